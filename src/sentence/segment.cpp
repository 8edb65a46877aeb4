// segment_text: the sentences of a text (split.hpp) as a list of str.
#include <string_view>

#include "module/core.hpp"
#include "sentence/split.hpp"

namespace lvx::sentence {
namespace {

// min_chars is compared with the byte length of each trimmed piece, so for multi-byte text it
// counts UTF-8 bytes, not characters. A value of 0 merges nothing.
struct SegmentTextArgs {
    std::string_view text;
    std::uint64_t min_chars;
};

// Each sentence becomes a str inside the callback, because the view may point into the merge
// buffer that the next piece changes. Empty or all-white-space text gives an empty list.
PyObject* segment_text(const SegmentTextArgs& args) {
    Ref out = new_list();
    for_each_sentence(args.text, args.min_chars,
                      [&](std::string_view sentence) { list_append(out.get(), to_py(sentence)); });
    return out.release();
}

LVX_FUNCTION(segment_text, segment_text,
             "Split text into sentences, merging fragments shorter than `min_chars` into\n"
             "the preceding sentence.\n"
             "\n"
             "Mirrors `sentence_window.segment_text()` exactly.\n"
             "The Python version uses `re.split(r\"(?<=[.!?])\\s+\", text)`.\n"
             "The native regular-expression engine has no look-behind, so the split is done by hand:\n"
             "scan for [.!?] followed by whitespace and split at the whitespace boundary.",
             param<&SegmentTextArgs::text>("text"),
             param<&SegmentTextArgs::min_chars>("min_chars"));

}  // namespace
}  // namespace lvx::sentence
