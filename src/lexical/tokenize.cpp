#include "lexical/tokenize.hpp"

#include <cstdint>
#include <cstring>

#include "text/unicode.hpp"

namespace lvx::lexical {

namespace detail {

std::size_t lower_unicode_blocks(std::string_view text, std::string& buffer) {
    buffer.clear();
    const bool well_formed = text::append_lower(buffer, text);
    const std::size_t n = buffer.size();
    const std::size_t blocks = (n + 63) / 64;
    const std::size_t padded = blocks * 64;
    // The masks, then for every block the bits of the bytes where a white-
    // space character may start, while they are needed.
    buffer.resize(padded + kTokenSlack + 16 * blocks, ' ');
    char* const out = buffer.data();
    char* const masks = out + padded + kTokenSlack;
    char* const starts = masks + 8 * blocks;
    for (std::size_t k = 0; k < blocks; ++k) {
        std::uint64_t high, leads;
        platform::store_le64(masks + 8 * k, white_space_bits64(out + 64 * k, high, leads));
        platform::store_le64(starts + 8 * k, well_formed ? leads : high);
    }
    const char* const end = out + n;
    const auto mark = [masks](std::size_t from, std::size_t to, bool white) noexcept {
        for (std::size_t i = from; i < to; ++i) {
            char* const word = masks + 8 * (i / 64);
            const std::uint64_t bit = std::uint64_t{1} << (i % 64);
            const std::uint64_t bits = platform::load_le64(word);
            platform::store_le64(word, white ? bits | bit : bits & ~bit);
        }
    };
    if (well_formed) {
        // Every byte of 0x80 and above belongs to a whole character, and a
        // white-space character starts with C2, E1, E2 or E3.
        for (std::size_t k = 0; k < blocks; ++k) {
            for (std::uint64_t leads = platform::load_le64(starts + 8 * k); leads != 0; leads &= leads - 1) {
                const std::size_t at = 64 * k + static_cast<std::size_t>(platform::ctz64(leads));
                const std::size_t white = text::white_space_at(out + at, end);
                if (white != 0) mark(at, at + white, true);
            }
        }
        return n;
    }
    // Not UTF-8: the bytes of 0x80 and above, stepped over a character at
    // a time as split_white_space steps. A character that is white space
    // sets the bits of all its bytes; any other takes as many bytes as its
    // first says, none of them white space (ASCII bytes among them too).
    std::size_t next = 0;  // where the character after the last one stepped over starts
    for (std::size_t k = 0; k < blocks; ++k) {
        for (std::uint64_t high = platform::load_le64(starts + 8 * k); high != 0; high &= high - 1) {
            const std::size_t at = 64 * k + static_cast<std::size_t>(platform::ctz64(high));
            if (at < next) continue;
            std::size_t len = text::white_space_at(out + at, end);
            const bool white = len != 0;
            if (!white) {
                const auto lead = static_cast<unsigned char>(out[at]);
                len = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
                if (len > n - at) len = n - at;
            }
            mark(at, at + len, white);
            next = at + len;
        }
    }
    return n;
}

namespace {

template <class Block>
LVX_ALWAYS_INLINE std::uint64_t lower_blocks(const char* in, std::size_t n, char* out, char* masks, Block block) noexcept {
    std::uint64_t high = 0;
    const std::size_t blocks = (n + 63) / 64;
    for (std::size_t k = 0; k < blocks; ++k) {
        const std::size_t base = 64 * k;
        std::uint64_t ws;
        if (base + 64 <= n) {
            ws = block(in + base, out + base, high);
        } else {
            char tail[64];
            std::memset(tail, ' ', sizeof tail);
            std::memcpy(tail, in + base, n - base);
            ws = block(tail, out + base, high);
        }
        platform::store_le64(masks + 8 * k, ws);
    }
    return high;
}

#if defined(LVX_HAVE_ASCII_BLOCK64_AVX2)
LVX_TARGET("avx2") std::uint64_t lower_blocks_avx2(const char* in, std::size_t n, char* out, char* masks) noexcept {
    return lower_blocks(in, n, out, masks, [](const char* i, char* o, std::uint64_t& h) LVX_TARGET("avx2") {
        return platform::ascii_lower_ws64_avx2(i, o, h);
    });
}
#endif

}  // namespace

std::uint64_t lower_ascii_blocks(const char* in, std::size_t n, char* out, char* masks) noexcept {
#if defined(LVX_HAVE_ASCII_BLOCK64_AVX2)
    if (platform::x86_features().avx2) return lower_blocks_avx2(in, n, out, masks);
#endif
    return lower_blocks(in, n, out, masks, [](const char* i, char* o, std::uint64_t& h) { return ascii_block64(i, o, h); });
}

}  // namespace detail

void tokenize(std::string_view text, std::string& buffer, std::vector<std::string_view>& tokens) {
    for_each_token(text, buffer, [&](std::string_view token) { tokens.push_back(token); });
}

std::vector<std::string> tokenize(std::string_view text) {
    std::string buffer;
    std::vector<std::string_view> views;
    tokenize(text, buffer, views);
    return {views.begin(), views.end()};
}

}  // namespace lvx::lexical
