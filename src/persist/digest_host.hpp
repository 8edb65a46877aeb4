// The hex text of a digest as a host str.
#pragma once

#include <cstddef>
#include <cstdint>

#include "module/core.hpp"

namespace lvx::persist {

// A new str holding the 2n lower-case hex digits of in[0..n).
Ref hex_text(const std::uint8_t* in, std::size_t n);

}  // namespace lvx::persist
