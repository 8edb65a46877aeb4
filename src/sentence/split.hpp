// Sentence splitting with no interpreter types: a split falls at the white
// space after ".", "!" or "?", and pieces shorter than min_chars (UTF-8
// bytes, after trimming) are folded into the sentence before them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/platform.hpp"
#include "text/unicode.hpp"

namespace lvx::sentence {

namespace detail {

inline bool is_sentence_mark(char c) noexcept { return c == '.' || c == '!' || c == '?'; }

// The first sentence mark in [p, end), or end.
inline const char* next_mark(const char* p, const char* end) noexcept {
#if defined(LVX_HAVE_BYTE_MASK16)
    for (; end - p >= 16; p += 16) {
        const unsigned mask = platform::mask16_equal_any(p, '.', '!', '?');
        if (mask != 0) return p + platform::ctz32(mask);
    }
#endif
    while (p < end && !is_sentence_mark(*p)) ++p;
    return p;
}

// Collects the sentences: the last one stays pending (as a view into the
// text, or in `merged` once something was folded into it) until the next
// sentence starts, so that merges append in place.
template <class Emit>
class Sentences {
public:
    Sentences(std::uint64_t min_chars, Emit& emit) : min_chars_(min_chars), emit_(emit) {}

    void add_piece(std::string_view piece) {
        piece = text::trim_white_space(piece);
        if (piece.empty()) return;
        if (piece.size() < min_chars_ && has_pending_) {
            if (!merging_) {
                merged_.assign(pending_);
                merging_ = true;
            }
            merged_.push_back(' ');
            merged_.append(piece);
            return;
        }
        flush();
        pending_ = piece;
        has_pending_ = true;
    }

    void flush() {
        if (!has_pending_) return;
        emit_(merging_ ? std::string_view(merged_) : pending_);
        has_pending_ = false;
        merging_ = false;
    }

private:
    std::uint64_t min_chars_;
    Emit& emit_;
    std::string_view pending_;
    std::string merged_;
    bool has_pending_ = false;
    bool merging_ = false;
};

}  // namespace detail

// Calls emit(sentence) for each sentence of `text` in order. A sentence view
// is valid only during its call.
template <class Emit>
void for_each_sentence(std::string_view text, std::uint64_t min_chars, Emit&& emit) {
    if (text::trim_white_space(text).empty()) return;
    detail::Sentences<std::remove_reference_t<Emit>> sentences(min_chars, emit);
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* start = begin;
    // A split falls at white space right after a mark. The marks are ASCII,
    // so the byte before the white space is the whole previous character.
    for (const char* p = detail::next_mark(begin, end); p + 1 < end; p = detail::next_mark(p + 1, end)) {
        if (text::white_space_at(p + 1, end) != 0) {
            sentences.add_piece(std::string_view(start, static_cast<std::size_t>(p + 1 - start)));
            start = p + 1;
        }
    }
    sentences.add_piece(std::string_view(start, static_cast<std::size_t>(end - start)));
    sentences.flush();
}

}  // namespace lvx::sentence
