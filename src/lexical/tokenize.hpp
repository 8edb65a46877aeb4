// The white-space tokenizer shared by index construction and query scoring.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"
#include "text/unicode.hpp"

namespace lvx::lexical {

// Lower-cases text (full Unicode mapping) into `buffer` and appends to
// `tokens` views into `buffer` of every white-space separated piece, in text
// order. The views stay valid until `buffer` is next modified.
void tokenize(std::string_view text, std::string& buffer, std::vector<std::string_view>& tokens);

// Convenience form returning owned tokens.
std::vector<std::string> tokenize(std::string_view text);

// Readable bytes that follow every token passed by for_each_token, so that a
// token's first 16 bytes can be loaded as whole words.
inline constexpr std::size_t kTokenSlack = 16;

namespace detail {

using text::is_ascii;

// Lower-cases a text that has non-ASCII characters into `buffer` (resized to
// the lowered length plus kTokenSlack zero bytes); returns the lowered length.
std::size_t lower_with_slack(std::string_view text, std::string& buffer);

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// Eight ASCII bytes (byte i of the text in bits 8i..8i+7): lower-cases A-Z
// into `lower` and returns a bit per byte (bit i for byte i) set where the
// byte is white space (tab, LF, VT, FF, CR or space). No byte has its high
// bit set, so the per-byte additions never carry into the next byte.
inline unsigned ascii_word(std::uint64_t w, std::uint64_t& lower) noexcept {
    const std::uint64_t ge_a = w + kOnes * (0x80 - 'A');
    const std::uint64_t ge_after_z = w + kOnes * (0x80 - 'Z' - 1);
    lower = w | (((ge_a & ~ge_after_z) & kHigh) >> 2);
    const std::uint64_t x = w ^ (kOnes * 0x20);
    const std::uint64_t space = ~(x + kOnes * 0x7F);
    const std::uint64_t ge_tab = w + kOnes * (0x80 - 0x09);
    const std::uint64_t ge_after_cr = w + kOnes * (0x80 - 0x0E);
    const std::uint64_t ws = (space | (ge_tab & ~ge_after_cr)) & kHigh;
    // Gather the eight high bits into the top byte, byte i to bit 56 + i.
    return static_cast<unsigned>(((ws >> 7) * 0x0102040810204080ULL) >> 56);
}

}  // namespace detail

// Calls f(std::string_view token) for every token of `text` (as `tokenize`
// cuts them), in text order. Tokens are views into `buffer`, each followed by
// at least kTokenSlack readable bytes of the buffer.
template <class F>
void for_each_token(std::string_view text, std::string& buffer, F&& f) {
    if (!detail::is_ascii(text)) {
        const std::size_t n = detail::lower_with_slack(text, buffer);
        text::split_white_space(std::string_view(buffer.data(), n), f);
        return;
    }
    const std::size_t n = text.size();
    // Whole 64-byte blocks plus the slack; bytes past n read as white space.
    const std::size_t padded = (n + 63) / 64 * 64;
    if (buffer.size() < padded + kTokenSlack) buffer.resize(padded + kTokenSlack);
    const char* const in = text.data();
    char* const out = buffer.data();
    bool inside = false;  // the previous byte belongs to a token
    std::size_t start = 0;
    for (std::size_t base = 0; base < n; base += 64) {
        std::uint64_t ws = 0;
        if (base + 64 <= n) {
            for (unsigned k = 0; k < 8; ++k) {
                std::uint64_t lower;
                ws |= static_cast<std::uint64_t>(detail::ascii_word(platform::load_le64(in + base + 8 * k), lower)) << (8 * k);
                platform::store_le64(out + base + 8 * k, lower);
            }
        } else {
            char tail[64];
            std::memset(tail, ' ', sizeof tail);
            std::memcpy(tail, in + base, n - base);
            for (unsigned k = 0; k < 8; ++k) {
                std::uint64_t lower;
                ws |= static_cast<std::uint64_t>(detail::ascii_word(platform::load_le64(tail + 8 * k), lower)) << (8 * k);
                platform::store_le64(out + base + 8 * k, lower);
            }
        }
        // Boundaries: a token starts at a non-white byte after a white one
        // and ends at a white byte after a non-white one.
        const std::uint64_t prev_ws = (ws << 1) | (inside ? 0 : 1);
        std::uint64_t edges = (ws ^ prev_ws);
        while (edges != 0) {
            const std::size_t at = base + static_cast<std::size_t>(std::countr_zero(edges));
            edges &= edges - 1;
            if (!inside) {
                start = at;
                inside = true;
            } else {
                f(std::string_view(out + start, at - start));
                inside = false;
            }
        }
    }
    if (inside) f(std::string_view(out + start, n - start));
}

}  // namespace lvx::lexical
