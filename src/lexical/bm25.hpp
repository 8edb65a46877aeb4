// Bm25Index payload: the term dictionary and compressed posting lists.
//
// Layout (all immutable once built):
//   - TermTable maps each term to a dense id (open addressing over one
//     character arena, no per-term allocation).
//   - The postings of term t are the bytes [starts[t], starts[t + 1]) of
//     `postings`: blocks of up to kPostingBlock (document, frequency) pairs,
//     each block a two-byte header (field widths) followed by the document
//     gaps and then the frequencies minus one, each in the fewest whole
//     bytes that hold every value of the block (bm25_postings.hpp). A term's
//     document frequency is its number of postings, so a search recomputes
//     the IDF from it with the build's formula.
//   - A posting's contribution is ((k1 + 1) * tf) / (norm(dl) + tf) * idf,
//     where norm(dl) = ((dl * b) / max(avgdl, 1e-9) + (1 - b)) * k1 depends on the
//     document's length. Documents are grouped by length into classes; for
//     every class and small frequency the quotient is computed once at build
//     time, with the same operations in the same order as the formula, so a
//     search multiplies one table entry by the IDF. Larger frequencies divide
//     at search time.
// That is one to two bytes per posting for common terms and at most 8 for
// the rarest, plus two or four bytes per document, the small tables and the
// dictionary.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "module/core.hpp"
#include "platform/platform.hpp"

namespace lvx::lexical {

// Okapi BM25 parameters of every index.
inline constexpr double kBm25K1 = 1.5;
inline constexpr double kBm25B = 0.75;

// The two halves of the 128-bit product of a and b, xor-ed.
inline std::uint64_t mix64(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t hi;
    const std::uint64_t lo = platform::mul128(a, b, &hi);
    return lo ^ hi;
}

// IDF of a term found in df of n documents: ln((n - df + 0.5) / (df + 0.5) + 1).
inline double bm25_idf(std::uint64_t n, std::uint64_t df) noexcept {
    const double nd = static_cast<double>(n);
    const double d = static_cast<double>(df);
    return std::log((nd - d + 0.5) / (d + 0.5) + 1.0);
}

// Hash map from term text to a dense id (0, 1, 2, ... in insertion order).
// Each slot holds the term's first 16 bytes and its length next to part of
// its hash, so looking up a term of at most 16 bytes touches one slot and
// nothing else. The hash is keyed with a seed drawn for every table.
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

    // One entry. `doc` and `local` belong to the build: the last document
    // that contained the term, and where that document's entry for it is.
    struct alignas(32) Slot {
        std::uint64_t head[2];
        std::uint32_t tag;
        std::uint32_t id1;  // id + 1; 0 marks an empty slot
        std::uint32_t doc;
        std::uint32_t local;
    };
    static constexpr std::uint32_t kNoDoc = UINT32_MAX;

    TermTable();

    // Key of any term.
    Key key(std::string_view term) const noexcept;
    // Key of a term followed by at least 16 readable bytes (a token of
    // for_each_token); equal to key(term).
    Key key_padded(std::string_view term) const noexcept {
        const std::size_t n = term.size();
        const std::uint64_t h0 = platform::load_le64(term.data()) & low_bytes_mask(n);
        const std::uint64_t h1 = n <= 8 ? 0 : platform::load_le64(term.data() + 8) & low_bytes_mask(n - 8);
        return make_key(n, h0, h1, n <= 16 ? short_hash(n, h0, h1) : long_hash(term.data(), n));
    }
    // Id of `term`, or kNone.
    std::uint32_t find(std::string_view term) const noexcept;
    // The slot of `term`, added (with doc = kNoDoc) when absent. The
    // reference is valid until the next call. Throws std::length_error past
    // kMaxTerms.
    Slot& intern(std::string_view term, const Key& key) {
        Slot* const at = locate(term, key);
        return at->id1 != 0 ? *at : add(at, term, key);
    }
    // Hints the processor to fetch the slot where a lookup of `key` starts.
    void prefetch(const Key& key) const noexcept { platform::prefetch(&slots_[key.hash & mask_]); }

    std::size_t size() const noexcept { return starts_.size() - 1; }
    std::string_view term(std::uint32_t id) const noexcept {
        return {chars_.data() + starts_[id], static_cast<std::size_t>(starts_[id + 1] - starts_[id])};
    }
    // Releases spare capacity once no more terms will be added.
    void compact();

private:
    static std::uint64_t low_bytes_mask(std::size_t n) noexcept {
        return n >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1;
    }
    static Key make_key(std::size_t n, std::uint64_t h0, std::uint64_t h1, std::uint64_t hash) noexcept {
        const auto len = static_cast<std::uint32_t>(n < 255 ? n : 255);
        return {hash, {h0, h1}, static_cast<std::uint32_t>(hash & 0xFFFFFF) | (len << 24)};
    }
    // Hash of a term of n <= 16 bytes from its zero-padded words.
    std::uint64_t short_hash(std::size_t n, std::uint64_t h0, std::uint64_t h1) const noexcept {
        const std::uint64_t r = mix64(h0 ^ seed_, h1 ^ seed2_ ^ n);
        // The low bits pick the slot: fold the high half in.
        return r ^ (r >> 29) ^ (r >> 47);
    }
    std::uint64_t long_hash(const char* p, std::size_t n) const noexcept;

    // Slot holding the term, or the empty slot where it would go.
    Slot* locate(std::string_view term, const Key& key) const noexcept {
        for (std::uint64_t i = key.hash & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.id1 == 0 ||
                (s.tag == key.tag && s.head[0] == key.head[0] && s.head[1] == key.head[1] &&
                 (term.size() <= 16 || this->term(s.id1 - 1) == term))) {
                return const_cast<Slot*>(&s);
            }
        }
    }
    Slot& add(Slot* at, std::string_view term, const Key& key);
    void grow();

    std::string chars_;                  // every term, back to back
    std::vector<std::uint64_t> starts_;  // term id -> offset in chars_; size() + 1 entries
    std::vector<std::uint32_t> hashes_;  // term id -> low 32 bits of its hash, for growing
    std::vector<Slot> slots_;
    std::uint64_t mask_ = 0;
    std::uint64_t seed_;
    std::uint64_t seed2_;
};

// Postings per block.
inline constexpr std::size_t kPostingBlock = 128;

struct Bm25Payload final : IndexPayload {
    std::uint64_t n_docs = 0;
    double avgdl = 0.0;
    TermTable terms;
    std::vector<std::uint64_t> starts;    // terms.size() + 1 byte offsets into `postings`
    std::vector<std::uint32_t> df;        // postings per term
    std::vector<std::uint8_t> postings;   // blocks (bm25_postings.hpp)
    // Length class of every document: 16-bit when there are at most 65536
    // distinct lengths, else 32-bit (one of the two is empty).
    std::vector<std::uint16_t> doc_class16;
    std::vector<std::uint32_t> doc_class32;
    std::uint32_t n_classes = 0;
    // norm[c]: ((dl * b) / max(avgdl, 1e-9) + (1 - b)) * k1 for the length of class c.
    std::vector<double> norm;
    // quotient[(c << tf_shift) + tf - 1] = ((k1 + 1) * tf) / (norm[c] + tf)
    // for 1 <= tf <= 2^tf_shift.
    unsigned tf_shift = 0;
    std::vector<double> quotient;
};

}  // namespace lvx::lexical
