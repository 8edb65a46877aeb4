// The term dictionary of a BM25 index.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace lvx::lexical {

// The two halves of the 128-bit product of a and b, xor-ed.
inline std::uint64_t mix64(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t hi;
    const std::uint64_t lo = platform::mul128(a, b, &hi);
    return lo ^ hi;
}

namespace detail {

// The mask keeping the first n bytes of a little-endian word.
constexpr std::uint64_t low_bytes_mask(std::size_t n) noexcept {
    return n >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1;
}

// kHeadMasks[n]: the masks keeping the first n bytes of two words.
inline constexpr auto kHeadMasks = [] {
    std::array<std::array<std::uint64_t, 2>, 17> masks{};
    for (std::size_t n = 0; n <= 16; ++n) masks[n] = {low_bytes_mask(n), n <= 8 ? 0 : low_bytes_mask(n - 8)};
    return masks;
}();

}  // namespace detail

// Hash map from term text to a dense id (0, 1, 2, ... in insertion order).
// Each slot holds the term's first 16 bytes and its length next to part of
// its hash, so looking up a term of at most 16 bytes touches one slot and
// nothing else. A longer term's slot holds its first 8 bytes and where its
// bytes start in the arena, which a lookup compares directly. The hash is
// keyed with a seed drawn for every table.
class TermTable {
public:
    static constexpr std::uint32_t kNone = UINT32_MAX;
    // Largest number of terms a table holds.
    static constexpr std::uint32_t kMaxTerms = UINT32_MAX >> 1;

    // A term's hash and inline bytes, computed once and reusable for lookups.
    struct Key {
        std::uint64_t hash;
        std::uint64_t head[2];  // first 16 bytes, zero padded
        std::uint32_t tag;      // low 24 bits of the hash, min(length, 255) above
    };
    // The keys of the hash, drawn for every table.
    struct Seeds {
        std::uint64_t k0;
        std::uint64_t k1;
    };

    // One entry. `doc` and `tf` belong to the build: the last document that
    // contained the term, and how often it did so far.
    struct alignas(32) Slot {
        // The first 16 bytes, zero padded; for a term of more than 16 bytes,
        // the first 8 and then its offset in the arena.
        std::uint64_t head[2];
        std::uint32_t tag;
        std::uint32_t id1;  // id + 1; 0 marks an empty slot
        std::uint32_t doc;
        std::uint32_t tf;
    };
    static constexpr std::uint32_t kNoDoc = UINT32_MAX;

    TermTable();

    // What keying and prefetching read of the table, copied out, so that a
    // loop keying many tokens keeps it in registers: stores of the keys
    // could otherwise be taken to change the table. Valid until the table
    // next grows.
    class Keyer {
    public:
        // Key of a term followed by at least 16 readable bytes (a token of
        // for_each_token); equal to TermTable::key(term).
        Key key_padded(std::string_view term) const noexcept {
            // Token lengths vary from one token to the next: the head is
            // masked by a table lookup rather than by branches on the length.
            const std::size_t n = term.size();
            const auto& mask = detail::kHeadMasks[n < 16 ? n : 16];
            const std::uint64_t h0 = platform::load_le64(term.data()) & mask[0];
            const std::uint64_t h1 = platform::load_le64(term.data() + 8) & mask[1];
            return make_key(n, h0, h1, n <= 16 ? short_hash(seeds_, n, h0, h1) : long_hash(seeds_, term.data(), n));
        }
        // Hints the processor to fetch the slot where a lookup of `key` starts.
        void prefetch(const Key& key) const noexcept { platform::prefetch(slots_ + (key.hash & mask_)); }

    private:
        friend class TermTable;
        Keyer(Seeds seeds, const Slot* slots, std::uint64_t mask) noexcept : seeds_(seeds), slots_(slots), mask_(mask) {}
        Seeds seeds_;
        const Slot* slots_;
        std::uint64_t mask_;
    };
    Keyer keyer() const noexcept { return {seeds_, slots_.data(), mask_}; }

    // What lookups read of the table, copied out like a Keyer, for a caller
    // that may write the slots it finds. Valid until the next term is added.
    class Finder {
    public:
        // Slot holding the term, or the empty slot where it would go.
        Slot* locate(std::string_view term, const Key& key) const noexcept {
            for (std::uint64_t i = key.hash & mask_;; i = (i + 1) & mask_) {
                Slot& s = slots_[i];
                if (s.id1 == 0 || (s.tag == key.tag && s.head[0] == key.head[0] &&
                                   (term.size() <= 16 ? s.head[1] == key.head[1] : holds_long(s, term)))) {
                    return &s;
                }
            }
        }
        Slot* slots() const noexcept { return slots_; }

    private:
        friend class TermTable;
        Finder(const TermTable& table) noexcept
            : table_(&table), slots_(table.slots_.data()), mask_(table.mask_), chars_(table.chars_.data()) {}
        // Whether a slot whose tag and first 8 bytes match a term of more
        // than 16 bytes holds that term. Equal tags mean equal lengths below
        // 255.
        bool holds_long(const Slot& s, std::string_view term) const noexcept {
            const std::size_t n = term.size();
            if (n >= 255) return table_->term(s.id1 - 1) == term;
            // The first 8 bytes matched already; the rest is compared a word
            // at a time, the last word overlapping, without a call for the
            // common terms of at most 32 bytes.
            const char* const a = chars_ + s.head[1];
            const char* const b = term.data();
            using platform::load_le64;
            std::uint64_t diff = (load_le64(a + 8) ^ load_le64(b + 8)) |
                                 (load_le64(a + n - 16) ^ load_le64(b + n - 16)) |
                                 (load_le64(a + n - 8) ^ load_le64(b + n - 8));
            if (n > 32) [[unlikely]] diff |= static_cast<std::uint64_t>(std::memcmp(a + 16, b + 16, n - 32) != 0);
            return diff == 0;
        }
        const TermTable* table_;
        Slot* slots_;
        std::uint64_t mask_;
        const char* chars_;
    };
    Finder finder() noexcept { return Finder(*this); }

    // Key of any term.
    Key key(std::string_view term) const noexcept;
    // Id of `term`, or kNone.
    std::uint32_t find(std::string_view term) const noexcept;
    // The slot of `term`, added (with doc = kNoDoc) when absent. The
    // reference is valid until the next call. Throws std::length_error past
    // kMaxTerms.
    Slot& intern(std::string_view term, const Key& key) {
        Slot* const at = finder().locate(term, key);
        return at->id1 != 0 ? *at : add(at, term, key);
    }
    // Adds `term` at `at`, the empty slot a Finder of this table located
    // for it, and returns its slot (valid until the next term is added),
    // which a growth of the table may have moved.
    Slot& add(Slot* at, std::string_view term, const Key& key);
    // Where in the slot array the term of id `id` is; until compact().
    std::uint64_t slot_index(std::uint32_t id) const noexcept;
    std::size_t size() const noexcept { return starts_.size() - 1; }
    std::string_view term(std::uint32_t id) const noexcept {
        return {chars_.data() + starts_[id], static_cast<std::size_t>(starts_[id + 1] - starts_[id])};
    }
    // The slot array that the last growth replaced, for the caller to reuse
    // as memory (empty when there is none or it was taken). Kept until then
    // or until the next growth.
    bool has_retired() const noexcept { return retired_.data() != nullptr; }
    platform::LargeArray<Slot> take_retired() noexcept { return std::move(retired_); }
    // Releases spare capacity once no more terms will be added.
    void compact();

private:
    static Key make_key(std::size_t n, std::uint64_t h0, std::uint64_t h1, std::uint64_t hash) noexcept {
        const auto len = static_cast<std::uint32_t>(n < 255 ? n : 255);
        return {hash, {h0, h1}, static_cast<std::uint32_t>(hash & 0xFFFFFF) | (len << 24)};
    }
    // Hash of a term of n <= 16 bytes from its zero-padded words.
    static std::uint64_t short_hash(Seeds seeds, std::size_t n, std::uint64_t h0, std::uint64_t h1) noexcept {
        const std::uint64_t r = mix64(h0 ^ seeds.k0, h1 ^ seeds.k1 ^ n);
        // The low bits pick the slot: fold the high half in.
        return r ^ (r >> 29) ^ (r >> 47);
    }
    static std::uint64_t long_hash(Seeds seeds, const char* p, std::size_t n) noexcept;

    void grow();

    std::string chars_;                  // every term, back to back
    std::vector<std::uint64_t> starts_;  // term id -> offset in chars_; size() + 1 entries
    std::vector<std::uint32_t> hashes_;  // term id -> low 32 bits of its hash, for growing
    platform::LargeArray<Slot> slots_;
    platform::LargeArray<Slot> retired_;
    std::uint64_t mask_ = 0;
    Seeds seeds_;
};

}  // namespace lvx::lexical
