// The hash of every internal table keyed by caller-supplied bytes.
//
// Tables keyed by query tokens, symbol names, words of a text or member
// names of a payload must not let a caller choose keys that all land in one
// bucket. The standard library's string hashes have a fixed, public seed, so
// such keys can be computed offline. This hash mixes every 64-bit word of the
// input with a 256-bit key drawn once per process from the system's random
// source: each multiplication takes two operands that both depend on the key,
// so no input chosen without knowing the key collapses the state.
//
// Hash values differ from process to process (and between platforms); no
// table that uses them may let its iteration order reach a result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/platform.hpp"

namespace lvx::text {

struct HashKey {
    std::uint64_t k[4];
};

// Drawn on first use (thread-safe); never changes afterwards.
const HashKey& draw_hash_key() noexcept;

inline const HashKey& hash_key() noexcept {
    static const HashKey& key = draw_hash_key();
    return key;
}

namespace detail {

// The 128-bit product of a and b, folded to 64 bits (low half xor high half).
inline std::uint64_t fold_mul(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t hi;
    const std::uint64_t lo = platform::mul128(a, b, &hi);
    return lo ^ hi;
}

inline std::uint64_t read64(const unsigned char* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline std::uint64_t read32(const unsigned char* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace detail

// Keyed 64-bit hash of n bytes.
inline std::uint64_t hash_bytes(const void* data, std::size_t n) noexcept {
    using detail::fold_mul;
    using detail::read32;
    using detail::read64;
    const HashKey& key = hash_key();
    const auto* p = static_cast<const unsigned char*>(data);
    std::uint64_t state = key.k[0];
    std::uint64_t a = 0, b = 0;
    if (n <= 16) {
        // Two reads that together cover every byte (they overlap when n < 16).
        if (n >= 8) {
            a = read64(p);
            b = read64(p + n - 8);
        } else if (n >= 4) {
            a = read32(p);
            b = read32(p + n - 4);
        } else if (n > 0) {
            a = (std::uint64_t{p[0]} << 16) | (std::uint64_t{p[n >> 1]} << 8) | p[n - 1];
        }
    } else {
        std::size_t left = n;
        while (left > 16) {
            state = fold_mul(read64(p) ^ key.k[1], read64(p + 8) ^ state);
            p += 16;
            left -= 16;
        }
        // The last 16 bytes (overlapping the last block when n is not a multiple of 16).
        a = read64(p + left - 16);
        b = read64(p + left - 8);
    }
    return fold_mul(key.k[2] ^ static_cast<std::uint64_t>(n), fold_mul(a ^ key.k[1], b ^ state) ^ key.k[3]);
}

inline std::uint64_t hash_bytes(std::string_view s) noexcept { return hash_bytes(s.data(), s.size()); }

// Hasher for unordered containers keyed by std::string or std::string_view;
// transparent, so a std::string table can be searched with a string_view
// (together with std::equal_to<>).
struct ByteHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return static_cast<std::size_t>(hash_bytes(s)); }
};

}  // namespace lvx::text
