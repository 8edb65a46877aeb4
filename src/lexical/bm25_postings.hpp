// Posting blocks of a Bm25Index: up to kPostingBlock (document, frequency)
// pairs each.
//
// A block is: one byte G (bits per document gap), one byte F (bits per
// frequency), then the gaps packed in G-bit fields, then the frequencies
// minus one packed in F-bit fields, each run padded to whole bytes. Fields
// are little-endian within the byte stream (field i starts at bit i * width).
// The gap of a posting is its document minus (previous document + 1), the
// first posting of a term counting from document 0, so a term present in
// consecutive documents has gaps of 0. A term's blocks follow one another;
// the last one holds the remainder. G and F are at most 32.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lexical/bm25.hpp"
#include "lexical/tokenize.hpp"

namespace lvx::lexical {

// Bits needed for v (0 for 0).
inline unsigned bit_width32(std::uint32_t v) noexcept { return static_cast<unsigned>(std::bit_width(v)); }

inline std::size_t packed_bytes(std::size_t count, unsigned bits) noexcept { return (count * bits + 7) / 8; }

// Bytes of one block of `count` postings with the given widths.
inline std::size_t block_bytes(std::size_t count, unsigned gap_bits, unsigned tf_bits) noexcept {
    return 2 + packed_bytes(count, gap_bits) + packed_bytes(count, tf_bits);
}

// Writes `count` values of `bits` bits each at `out`, which holds
// packed_bytes(count, bits) zero bytes followed by at least 8 writable bytes.
inline void pack_bits(std::uint8_t* out, const std::uint32_t* values, std::size_t count, unsigned bits) noexcept {
    if (bits == 0) return;
    char* const base = reinterpret_cast<char*>(out);
    std::size_t bit = 0;
    for (std::size_t i = 0; i < count; ++i, bit += bits) {
        char* const at = base + (bit >> 3);
        detail::store_word(at, detail::load_word(at) | (static_cast<std::uint64_t>(values[i]) << (bit & 7)));
    }
}

// Reads `count` fields of `bits` bits from `in` into out[0..count). At least
// 8 bytes must be readable past the packed fields.
inline void unpack_bits(const std::uint8_t* in, std::uint32_t* out, std::size_t count, unsigned bits) noexcept {
    if (bits == 0) {
        for (std::size_t i = 0; i < count; ++i) out[i] = 0;
        return;
    }
    const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
    const char* const base = reinterpret_cast<const char*>(in);
    std::size_t bit = 0;
    for (std::size_t i = 0; i < count; ++i, bit += bits) {
        out[i] = static_cast<std::uint32_t>((detail::load_word(base + (bit >> 3)) >> (bit & 7)) & mask);
    }
}

// Decodes a term's postings block by block: after next(), docs()[0..size())
// are the documents of the block and tfs() their frequencies.
class PostingCursor {
public:
    PostingCursor(const std::uint8_t* data, std::uint32_t count) noexcept : at_(data), left_(count) {}

    // Decodes the next block; false when none is left.
    bool next() noexcept {
        if (left_ == 0) return false;
        n_ = left_ < kPostingBlock ? left_ : static_cast<std::uint32_t>(kPostingBlock);
        left_ -= n_;
        const unsigned gap_bits = at_[0];
        tf_bits_ = at_[1];
        at_ += 2;
        unpack_bits(at_, docs_, n_, gap_bits);
        at_ += packed_bytes(n_, gap_bits);
        std::uint32_t next_doc = next_doc_;
        for (std::uint32_t i = 0; i < n_; ++i) {
            docs_[i] += next_doc;
            next_doc = docs_[i] + 1;
        }
        next_doc_ = next_doc;
        unpack_bits(at_, tfs_, n_, tf_bits_);
        at_ += packed_bytes(n_, tf_bits_);
        return true;
    }
    std::uint32_t size() const noexcept { return n_; }
    const std::uint32_t* docs() const noexcept { return docs_; }
    // Frequencies minus one.
    const std::uint32_t* tfs_minus_1() const noexcept { return tfs_; }
    // Whether every frequency of the block is 1.
    bool all_single() const noexcept { return tf_bits_ == 0; }

private:
    const std::uint8_t* at_;
    std::uint32_t left_;
    std::uint32_t n_ = 0;
    std::uint32_t next_doc_ = 0;
    unsigned tf_bits_ = 0;
    std::uint32_t docs_[kPostingBlock];
    std::uint32_t tfs_[kPostingBlock];
};

}  // namespace lvx::lexical
