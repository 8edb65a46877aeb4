// Byte-level helpers over UTF-8 text: ASCII tests and case mapping, the UTF-8
// encoder and hex digits. No interpreter types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace lvx::text {

inline constexpr char kHexDigits[] = "0123456789abcdef";

constexpr bool is_ascii_upper(unsigned char c) noexcept { return static_cast<unsigned char>(c - 'A') < 26u; }

// A-Z to a-z; every other byte unchanged.
constexpr unsigned char ascii_lower(unsigned char c) noexcept {
    return static_cast<unsigned char>(c + (is_ascii_upper(c) ? 32 : 0));
}
constexpr char ascii_lower(char c) noexcept {
    return static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
}

// Tab, LF, VT, FF, CR or space.
constexpr bool is_ascii_white_space(unsigned char c) noexcept { return c == 0x20 || (c >= 0x09 && c <= 0x0D); }

// The first byte of [p, end) of 0x80 or above, or end (read a word at a time).
inline const char* find_non_ascii(const char* p, const char* end) noexcept {
    for (; end - p >= 8; p += 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        if ((w & 0x8080808080808080ULL) != 0) break;
    }
    while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
    return p;
}

// Whether every byte is below 0x80 (read a word at a time).
inline bool is_ascii(std::string_view text) noexcept {
    const char* p = text.data();
    std::size_t n = text.size();
    std::uint64_t any = 0;
    for (; n >= 32; p += 32, n -= 32) {
        std::uint64_t w[4];
        std::memcpy(w, p, 32);
        any |= w[0] | w[1] | w[2] | w[3];
    }
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        any |= w;
    }
    for (; n > 0; ++p, --n) any |= static_cast<unsigned char>(*p);
    return (any & 0x8080808080808080ULL) == 0;
}

// Appends s with its ASCII letters lower-cased (other bytes unchanged).
inline void append_ascii_lower(std::string& out, std::string_view s) {
    const std::size_t at = out.size();
    out.resize(at + s.size());
    const auto* in = reinterpret_cast<const unsigned char*>(s.data());
    auto* o = reinterpret_cast<unsigned char*>(out.data() + at);
    for (std::size_t i = 0; i < s.size(); ++i) o[i] = ascii_lower(in[i]);
}

// Replaces out with s, ASCII letters lower-cased. Returns whether s is all
// ASCII, that is whether out is its full lower-case form.
inline bool ascii_lower_into(std::string& out, std::string_view s) {
    out.resize(s.size());
    const auto* in = reinterpret_cast<const unsigned char*>(s.data());
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    unsigned char any = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = in[i];
        any |= c;
        o[i] = ascii_lower(c);
    }
    return any < 0x80;
}

// Writes the UTF-8 form of a code point (at most 0x10FFFF) to out; returns
// its length, 1 to 4.
inline std::size_t encode_utf8(char32_t cp, char* out) noexcept {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

inline void append_utf8(std::string& out, char32_t cp) {
    char buf[4];
    out.append(buf, encode_utf8(cp, buf));
}

}  // namespace lvx::text
