// The index object's payload: a BM25 index owned by a host object.
#pragma once

#include "lexical/bm25_core.hpp"
#include "module/core.hpp"

namespace lvx::lexical {

struct Bm25Payload final : IndexPayload, Bm25Index {};

}  // namespace lvx::lexical
