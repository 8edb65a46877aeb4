// Helpers shared by the corpus payload functions.
#pragma once

#include <string_view>

#include "module/core.hpp"
#include "module/keys.hpp"

namespace lvx::lexical {

inline Ref empty_str() { return Ref::checked(PyUnicode_New(0, 0)); }

// New corpus document {"id": id, "text": text, "metadata": metadata}.
inline Ref corpus_document(const Ref& id, const Ref& text, const Ref& metadata) {
    Ref doc = new_dict();
    dict_set(doc.get(), keys::id.get(), id);
    dict_set(doc.get(), keys::text.get(), text);
    dict_set(doc.get(), keys::metadata.get(), metadata);
    return doc;
}

}  // namespace lvx::lexical
