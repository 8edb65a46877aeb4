/*
 * Out-of-line half of the Unicode text layer: UTF-8 decoding in both directions, white-space
 * trimming and collapsing, and full lower-casing. decode_utf8 is the one forward decoder, and
 * decode_utf8_backward re-decodes forward from a candidate start, so both accept the same
 * sequences. Trimming, the Final_Sigma test and append_lower are built on these two and on the
 * property tables reached through record.
 */
#include "text/unicode.hpp"

namespace lvx::text {

// Needs p < end, since s[0] is read without a check. Lead bytes C0, C1 and F5 and up, overlong
// three- and four-byte forms, and surrogates all fall through to U+FFFD. Example: E2 80 A8 gives
// (2 << 12) | (0 << 6) | 0x28 = U+2028, and p moves 3.
char32_t decode_utf8(const char*& p, const char* end) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(p);
    const auto* e = reinterpret_cast<const unsigned char*>(end);
    const unsigned c0 = s[0];
    if (c0 < 0x80) {
        ++p;
        return c0;
    }
    // The bounds test comes first, so a sequence cut off by end counts as malformed and is never
    // read past end.
    auto cont = [&](std::ptrdiff_t i) { return s + i < e && (s[i] & 0xC0) == 0x80; };
    if (c0 >= 0xC2 && c0 < 0xE0 && cont(1)) {
        p += 2;
        return ((c0 & 0x1F) << 6) | (s[1] & 0x3F);
    }
    if (c0 >= 0xE0 && c0 < 0xF0 && cont(1) && cont(2)) {
        const char32_t cp = ((c0 & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F);
        if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
            p += 3;
            return cp;
        }
    } else if (c0 >= 0xF0 && c0 < 0xF5 && cont(1) && cont(2) && cont(3)) {
        const char32_t cp = ((c0 & 0x07) << 18) | ((s[1] & 0x3F) << 12) | ((s[2] & 0x3F) << 6) | (s[3] & 0x3F);
        if (cp >= 0x10000 && cp < 0x110000) {
            p += 4;
            return cp;
        }
    }
    ++p;
    return 0xFFFD;
}

// At most three continuation bytes are stepped over. The sequence is accepted only if decoding
// from q stops exactly at p. Example: for C3 A9 with p after A9, q reaches C3, which decodes to
// U+00E9; r equals p, so p moves to C3.
char32_t decode_utf8_backward(const char*& p, const char* begin) noexcept {
    const char* q = p - 1;
    int back = 1;
    while (q > begin && back < 4 && (static_cast<unsigned char>(*q) & 0xC0) == 0x80) {
        --q;
        ++back;
    }
    const char* r = q;
    const char32_t cp = decode_utf8(r, p);
    if (r == p) {
        p = q;
        return cp;
    }
    // Not a well-formed sequence ending at p: step back a single byte.
    --p;
    return 0xFFFD;
}

std::size_t white_space_at_slow(const char* p, const char* end) noexcept {
    const char* q = p;
    const char32_t cp = decode_utf8(q, end);
    return is_white_space(cp) ? static_cast<std::size_t>(q - p) : 0;
}

// The end is trimmed by decoding backward, because the last byte of a multi-byte space does not
// identify it on its own. Input that is all white space gives an empty view.
std::string_view trim_white_space(std::string_view s) noexcept {
    const char* b = s.data();
    const char* e = b + s.size();
    std::size_t w;
    while (b < e && (w = white_space_at(b, e)) != 0) b += w;
    while (e > b) {
        const char* q = e;
        const char32_t cp = decode_utf8_backward(q, b);
        if (!is_white_space(cp)) break;
        e = q;
    }
    return {b, static_cast<std::size_t>(e - b)};
}

std::string collapse_white_space(std::string_view s) {
    std::string out;
    // The output never outgrows the input: each gap of one or more bytes becomes one space, and
    // leading or trailing gaps become none.
    out.reserve(s.size());
    split_white_space(s, [&](std::string_view piece) {
        if (!out.empty()) out.push_back(' ');
        out.append(piece);
    });
    return out;
}

namespace {

bool is_cased(char32_t cp) noexcept { return has_flag(cp, kCased); }
bool is_case_ignorable(char32_t cp) noexcept { return has_flag(cp, kCaseIgnorable); }

// Final_Sigma: a capital sigma preceded by a cased character (case-ignorable
// characters skipped) and not followed by one (case-ignorable skipped).
bool final_sigma(const char* begin, const char* at, const char* after, const char* end) noexcept {
    const char* p = at;
    char32_t c = 0;
    bool found = false;
    while (p > begin) {
        c = decode_utf8_backward(p, begin);
        if (!is_case_ignorable(c)) {
            found = true;
            break;
        }
    }
    // If only case-ignorable characters lie before the sigma, the scan reaches the start with
    // found false, so the sigma is not final.
    if (!found || !is_cased(c)) return false;
    p = after;
    while (p < end) {
        c = decode_utf8(p, end);
        if (!is_case_ignorable(c)) return !is_cased(c);
    }
    return true;
}

}  // namespace

bool append_lower(std::string& out, std::string_view s) {
    const char* const begin = s.data();
    const char* const end = begin + s.size();
    bool well_formed = true;
    // Characters that lower-casing leaves as they are, non-ASCII ones and
    // malformed bytes alike, are copied a run at a time; A-Z are lowered in
    // the copy (no byte of another character is in that range).
    const char* run = begin;
    const auto copy_run = [&](const char* to) {
        const std::size_t old = out.size();
        const auto n = static_cast<std::size_t>(to - run);
        out.append(run, n);
        char* const copied = out.data() + old;
        for (std::size_t i = 0; i < n; ++i) copied[i] = ascii_lower(copied[i]);
    };
    const char* p = begin;
    while (p < end) {
        p = find_non_ascii(p, end);
        if (p == end) break;
        const char* const at = p;
        const char32_t cp = decode_utf8(p, end);
        // A genuine U+FFFD takes three bytes, so a one-byte U+FFFD means a malformed byte. That
        // byte stays in the run and is copied unchanged.
        if (cp == 0xFFFD && p - at == 1) {
            well_formed = false;
            continue;
        }
        if (cp == 0x03A3) {
            copy_run(at);
            append_utf8(out, final_sigma(begin, at, p, end) ? 0x03C2 : 0x03C3);
            run = p;
            continue;
        }
        bool special = false;
        for (unsigned i = 0; i < ucd_data::kSpecialLowerCount; ++i) {
            const auto& sl = ucd_data::kSpecialLower[i];
            if (sl.cp == cp) {
                copy_run(at);
                for (unsigned j = 0; j < sl.len; ++j) append_utf8(out, sl.lower[j]);
                special = true;
                break;
            }
        }
        if (special) {
            run = p;
            continue;
        }
        const char32_t lower = simple_lower(cp);
        // A character that maps to itself stays in the pending run rather than being copied on its
        // own.
        if (lower != cp) {
            copy_run(at);
            append_utf8(out, lower);
            run = p;
        }
    }
    // Flushes the tail. If no character changed, this copies all of s in one append.
    copy_run(end);
    return well_formed;
}

}  // namespace lvx::text
