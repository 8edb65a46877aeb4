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

// Lower-cases a text that has non-ASCII characters (full Unicode mapping)
// into `buffer` and lays it out as lower_ascii_blocks does: the lowered
// bytes, spaces to the end of their last 64-byte block, kTokenSlack spaces,
// then the white-space bits of every block as a little-endian word. Bits
// are set for the bytes of every white-space character, found as
// text::split_white_space finds them. Returns the lowered length.
std::size_t lower_unicode_blocks(std::string_view text, std::string& buffer);

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// The eighth bits of the bytes of `marks` (the only bits they may have),
// gathered: bit i for byte i.
LVX_ALWAYS_INLINE unsigned gather_eighth_bits(std::uint64_t marks) noexcept {
    return static_cast<unsigned>(((marks >> 7) * 0x0102040810204080ULL) >> 56);
}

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
    return gather_eighth_bits(ws);
}

// 64 bytes of text: ors into `high` a value with bit 7 set when one of them
// is not ASCII; if none is, copies them to `out` with A-Z lower-cased and
// returns a bit per byte set where the byte is white space, a word at a time.
inline std::uint64_t ascii_block64_words(const char* in, char* out, std::uint64_t& high) noexcept {
    std::uint64_t ws = 0;
    for (unsigned k = 0; k < 8; ++k) {
        const std::uint64_t w = platform::load_le64(in + 8 * k);
        high |= w & kHigh;
        std::uint64_t lower;
        ws |= static_cast<std::uint64_t>(ascii_word(w, lower)) << (8 * k);
        platform::store_le64(out + 8 * k, lower);
    }
    return ws;
}

// Set bits of a 64-bit word, without the processor's population count
// instruction (not part of the baseline instruction set).
LVX_ALWAYS_INLINE unsigned bit_count64(std::uint64_t x) noexcept {
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<unsigned>((x * kOnes) >> 56);
}

// 64-byte blocks whose edges the tokenizer gathers before passing tokens
// on: the loop over a batch's tokens then ends (a branch that goes the other
// way at a varying count) once per batch rather than once per block.
inline constexpr std::size_t kEdgeBlocks = 8;

// Writes base + (the position of the lowest set bit of `bits`) for 8 set
// bits, lowest first, to pos[0..7], and clears them. With bit 63 forced on
// the lowest set bit is the same whenever there is one, and the count of
// trailing zeros never sees a zero word: slots past the last bit get junk.
// Written out by hand: not every compiler unrolls the loop, and the branch
// at its end would come back.
LVX_ALWAYS_INLINE void eight_positions(std::uint64_t& bits, std::size_t base, std::size_t* pos) noexcept {
    constexpr std::uint64_t kTop = std::uint64_t{1} << 63;
    std::uint64_t b = bits;
    pos[0] = base + static_cast<std::size_t>(platform::ctz64(b | kTop));
    b &= b - 1;
    pos[1] = base + static_cast<std::size_t>(platform::ctz64(b | kTop));
    b &= b - 1;
    pos[2] = base + static_cast<std::size_t>(platform::ctz64(b | kTop));
    b &= b - 1;
    pos[3] = base + static_cast<std::size_t>(platform::ctz64(b | kTop));
    b &= b - 1;
    pos[4] = base + static_cast<std::size_t>(platform::ctz64(b | kTop));
    b &= b - 1;
    pos[5] = base + static_cast<std::size_t>(platform::ctz64(b | kTop));
    b &= b - 1;
    pos[6] = base + static_cast<std::size_t>(platform::ctz64(b | kTop));
    b &= b - 1;
    pos[7] = base + static_cast<std::size_t>(platform::ctz64(b | kTop));
    b &= b - 1;
    bits = b;
}

// Writes base + i for every set bit i of `bits`, lowest first, to `pos` and
// returns how many there are. Positions are written 8 at a time and always
// past the count: up to 8 slots after the last are overwritten with junk.
// The only branches ask whether there are at least 16, 24, ... set bits.
LVX_ALWAYS_INLINE std::size_t edge_positions(std::uint64_t bits, std::size_t base, std::size_t* pos) noexcept {
    const std::size_t count = bit_count64(bits);
    eight_positions(bits, base, pos);
    eight_positions(bits, base, pos + 8);
    for (std::size_t i = 16; i <= count; i += 8) eight_positions(bits, base, pos + i);
    return count;
}

// The eighth bit of every byte of w that equals c, and no other bit.
LVX_ALWAYS_INLINE std::uint64_t bytes_equal(std::uint64_t w, unsigned char c) noexcept {
    const std::uint64_t x = w ^ (kOnes * c);  // zero where w has c
    return ~(((x & ~kHigh) + ~kHigh) | x) & kHigh;
}

// 64 bytes of any values, a word at a time: the white-space bits, `high`
// and `leads` of platform::white_space_bits64.
inline std::uint64_t white_space_bits64_words(const char* in, std::uint64_t& high, std::uint64_t& leads) noexcept {
    std::uint64_t ws = 0, top = 0, lead = 0;
    for (unsigned k = 0; k < 8; ++k) {
        const std::uint64_t w = platform::load_le64(in + 8 * k);
        // ascii_word sees the low seven bits of every byte; a byte whose
        // eighth bit is set is not white space whatever they are.
        const unsigned eighth = gather_eighth_bits(w & kHigh);
        std::uint64_t lower;
        ws |= static_cast<std::uint64_t>(ascii_word(w & ~kHigh, lower) & ~eighth & 0xFF) << (8 * k);
        top |= static_cast<std::uint64_t>(eighth) << (8 * k);
        const std::uint64_t l = bytes_equal(w, 0xC2) | bytes_equal(w, 0xE1) | bytes_equal(w, 0xE2) | bytes_equal(w, 0xE3);
        lead |= static_cast<std::uint64_t>(gather_eighth_bits(l)) << (8 * k);
    }
    high = top;
    leads = lead;
    return ws;
}

// The same with the processor's vector instructions where there are any.
inline std::uint64_t white_space_bits64(const char* in, std::uint64_t& high, std::uint64_t& leads) noexcept {
#if defined(LVX_HAVE_WHITE_SPACE_BITS64)
    return platform::white_space_bits64(in, high, leads);
#else
    return white_space_bits64_words(in, high, leads);
#endif
}

// The same with the processor's vector instructions where there are any.
inline std::uint64_t ascii_block64(const char* in, char* out, std::uint64_t& high) noexcept {
#if defined(LVX_HAVE_ASCII_BLOCK64)
    return platform::ascii_lower_ws64(in, out, high);
#else
    return ascii_block64_words(in, out, high);
#endif
}

// The tokenizer's first pass over the n bytes at `in`, 64 at a time (the
// last block padded with spaces): returns a value with bit 7 set when one
// of them is not ASCII; if none is, writes them to `out` with A-Z
// lower-cased (rounded up to whole blocks) and the white-space bits of
// block k (ascii_block64) as a little-endian word at masks + 8k. Uses AVX2
// where the processor has it.
std::uint64_t lower_ascii_blocks(const char* in, std::size_t n, char* out, char* masks) noexcept;

}  // namespace detail

// Calls f(base, edges, n) for every token of `text` (as `tokenize` cuts
// them), in text order, in batches: the n tokens of a batch run from
// base + edges[2i] to base + edges[2i + 1]. Tokens lie in `buffer`, each
// followed by at least kTokenSlack readable bytes of it. A caller's loop over
// a batch keeps its state in locals, where one call per token would keep it
// in memory.
template <class F>
void for_each_token_batch(std::string_view text, std::string& buffer, F&& f) {
    // First pass: lower-case 64 bytes at a time into the buffer and keep
    // their white-space bits after it; a byte that is not ASCII sends the
    // whole text to full lower-casing, laid out the same way, before any
    // token is passed on.
    std::size_t n = text.size();
    std::size_t blocks = (n + 63) / 64;
    const std::size_t padded = blocks * 64;  // bytes past n read as white space
    const std::size_t need = padded + kTokenSlack + 8 * blocks;
    if (buffer.size() < need) buffer.resize(need);
    char* out = buffer.data();
    char* masks = out + padded + kTokenSlack;
    const std::uint64_t high = detail::lower_ascii_blocks(text.data(), n, out, masks);
    if ((high & detail::kHigh) != 0) {
        n = detail::lower_unicode_blocks(text, buffer);
        blocks = (n + 63) / 64;
        out = buffer.data();
        masks = out + blocks * 64 + kTokenSlack;
    }
    // Second pass, kEdgeBlocks blocks at a time: a token starts at a
    // non-white byte after a white one and ends at a white byte after a
    // non-white one. The positions of these edges are written out without a
    // branch per edge; they alternate start, end, start, ... once edges[0]
    // holds the start of a token still open before the batch (when `open`
    // is 1), so tokens are the pairs of consecutive slots.
    std::size_t edges[1 + 64 * detail::kEdgeBlocks + 8];
    std::uint64_t white_before = 1;  // the byte before the block is white space
    std::size_t open = 0;            // 1 when a token runs into the batch
    edges[0] = 0;
    for (std::size_t k = 0; k < blocks; k += detail::kEdgeBlocks) {
        const std::size_t end = k + detail::kEdgeBlocks < blocks ? k + detail::kEdgeBlocks : blocks;
        std::size_t total = open;
        for (std::size_t j = k; j < end; ++j) {
            const std::uint64_t ws = platform::load_le64(masks + 8 * j);
            total += detail::edge_positions(ws ^ ((ws << 1) | white_before), 64 * j, edges + total);
            white_before = ws >> 63;
        }
        const std::size_t pairs = total / 2;
        if (pairs > 0) f(static_cast<const char*>(out), static_cast<const std::size_t*>(edges), pairs);
        // A start left without an end (an odd total) opens the next batch;
        // otherwise the slot copied is junk and `open` is 0.
        edges[0] = edges[2 * pairs];
        open = total & 1;
    }
    // Only a text of whole blocks can end inside a token: the padding of a
    // partial block is white space.
    if (open != 0) {
        edges[1] = n;
        f(static_cast<const char*>(out), static_cast<const std::size_t*>(edges), std::size_t{1});
    }
}

// Calls f(std::string_view token) for every token of `text` (as `tokenize`
// cuts them), in text order. Tokens are views into `buffer`, each followed by
// at least kTokenSlack readable bytes of the buffer.
template <class F>
void for_each_token(std::string_view text, std::string& buffer, F&& f) {
    for_each_token_batch(text, buffer, [&](const char* base, const std::size_t* edges, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) f(std::string_view(base + edges[2 * i], edges[2 * i + 1] - edges[2 * i]));
    });
}

}  // namespace lvx::lexical
