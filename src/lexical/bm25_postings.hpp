// Posting blocks of a Bm25Index: up to kPostingBlock (document, frequency)
// pairs each.
//
// A block is one byte G (bytes per document gap: 0, 1, 2 or 4), one byte F
// (bytes per frequency minus one: 0, 1 or 4), then the gaps as G-byte
// little-endian integers, then the frequencies minus one as F-byte integers.
// The gap of a posting is its document minus (previous document + 1), the
// first posting of a term counting from document 0, so a term present in
// consecutive documents has gaps of 0; G = 0 means every gap of the block is
// 0 and F = 0 that every frequency is 1. A term's blocks follow one another;
// the last one holds the remainder.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "lexical/bm25_core.hpp"

namespace lvx::lexical {

// Bytes per field able to hold every value up to `max` (0 for 0).
inline unsigned field_bytes(std::uint32_t max) noexcept { return max == 0 ? 0 : max < 0x100 ? 1 : max < 0x10000 ? 2 : 4; }
inline unsigned tf_field_bytes(std::uint32_t max) noexcept { return max == 0 ? 0 : max < 0x100 ? 1 : 4; }

inline std::size_t block_bytes(std::size_t count, unsigned gap_bytes, unsigned tf_bytes) noexcept {
    return 2 + count * (gap_bytes + tf_bytes);
}

// Little-endian unsigned integer of W bytes at p.
template <unsigned W>
inline std::uint32_t load_field(const std::uint8_t* p) noexcept {
    if constexpr (W == 1) {
        return p[0];
    } else if constexpr (std::endian::native == std::endian::little) {
        std::conditional_t<W == 2, std::uint16_t, std::uint32_t> v;
        std::memcpy(&v, p, W);
        return v;
    } else {
        std::uint32_t v = 0;
        for (unsigned i = W; i-- > 0;) v = (v << 8) | p[i];
        return v;
    }
}

// Stores the low W bytes of v at p, little-endian.
template <unsigned W>
inline void store_field(std::uint8_t* p, std::uint32_t v) noexcept {
    if constexpr (W == 1) {
        p[0] = static_cast<std::uint8_t>(v);
    } else if constexpr (std::endian::native == std::endian::little) {
        const auto w = static_cast<std::conditional_t<W == 2, std::uint16_t, std::uint32_t>>(v);
        std::memcpy(p, &w, W);
    } else {
        for (unsigned i = 0; i < W; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

}  // namespace lvx::lexical
