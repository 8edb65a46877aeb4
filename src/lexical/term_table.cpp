// TermTable: open addressing with linear probing; slots hold part of the
// hash, the length and the first 16 bytes of their term, so most lookups are
// settled without touching the character arena.
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "lexical/term_table.hpp"
#include "text/hash.hpp"

namespace lvx::lexical {
namespace {

inline std::uint64_t mum(std::uint64_t a, std::uint64_t b) noexcept { return mix64(a, b); }

constexpr std::uint64_t kP0 = 0xa0761d6478bd642fULL;
constexpr std::uint64_t kP1 = 0xe7037ed1a0b428dbULL;
constexpr std::uint64_t kP2 = 0x8ebc6af09c88c6e3ULL;

// A different seed for every table, derived from the process's secret table
// key, so that colliding term sets cannot be prepared in advance.
std::uint64_t fresh_seed(const void* salt) noexcept {
    static std::atomic<std::uint64_t> counter{0};
    const text::HashKey& key = text::hash_key();
    const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
    return mum(key.k[0] ^ n ^ kP0, (reinterpret_cast<std::uintptr_t>(salt) + n) ^ key.k[1]);
}

// The seeds of a new table.
TermTable::Seeds fresh_seeds(const void* salt) noexcept {
    const std::uint64_t k0 = fresh_seed(salt);
    return {k0, mum(k0 ^ kP2, kP1)};
}

constexpr std::size_t kInitialSlots = 1024;

// n empty slots.
platform::LargeArray<TermTable::Slot> empty_slots(std::size_t n) {
    platform::LargeArray<TermTable::Slot> slots(n);
    std::memset(static_cast<void*>(slots.data()), 0, n * sizeof(TermTable::Slot));
    return slots;
}

}  // namespace

TermTable::TermTable()
    : starts_{0}, slots_(empty_slots(kInitialSlots)), mask_(kInitialSlots - 1), seeds_(fresh_seeds(this)) {}

std::uint64_t TermTable::long_hash(Seeds seeds, const char* p, std::size_t n) noexcept {
    // 16 bytes at a time, then the last 16 bytes (overlapping).
    std::uint64_t h = seeds.k0;
    std::size_t i = 0;
    // Both factors of every product depend on the seeds: no block of input
    // can cancel one of them without knowing the seeds.
    using platform::load_le64;
    for (; i + 16 < n; i += 16) h = mum(load_le64(p + i) ^ seeds.k1, load_le64(p + i + 8) ^ h);
    const std::uint64_t r = mum(mum(load_le64(p + n - 16) ^ seeds.k1, load_le64(p + n - 8) ^ h) ^ kP1, n ^ seeds.k1);
    return r ^ (r >> 29) ^ (r >> 47);
}

TermTable::Key TermTable::key(std::string_view s) const noexcept {
    char head[16] = {};
    std::memcpy(head, s.data(), s.size() < 16 ? s.size() : 16);
    const std::uint64_t h0 = platform::load_le64(head), h1 = platform::load_le64(head + 8);
    return make_key(s.size(), h0, h1, s.size() <= 16 ? short_hash(seeds_, s.size(), h0, h1) : long_hash(seeds_, s.data(), s.size()));
}

std::uint32_t TermTable::find(std::string_view term) const noexcept {
    const std::uint32_t id1 = Finder(*this).locate(term, key(term))->id1;
    return id1 == 0 ? kNone : id1 - 1;
}

TermTable::Slot& TermTable::add(Slot* at, std::string_view term, const Key& key) {
    if (size() >= kMaxTerms) throw std::length_error("too many distinct terms");
    const auto id = static_cast<std::uint32_t>(size());
    const std::uint64_t offset = chars_.size();
    chars_.append(term);
    starts_.push_back(chars_.size());
    hashes_.push_back(static_cast<std::uint32_t>(key.hash));
    *at = Slot{{key.head[0], term.size() <= 16 ? key.head[1] : offset}, key.tag, id + 1, kNoDoc, 0};
    // Keep the load factor at most one half.
    if (size() * 2 > slots_.size()) {
        grow();
        at = finder().locate(term, key);
    }
    return *at;
}

std::uint64_t TermTable::slot_index(std::uint32_t id) const noexcept {
    // At most 2^32 slots: the hash's low 32 bits pick where the probe starts.
    std::uint64_t i = hashes_[id] & mask_;
    while (slots_[i].id1 != id + 1) i = (i + 1) & mask_;
    return i;
}

void TermTable::grow() {
    // At most 2^32 slots (kMaxTerms at load one half): 32 hash bits pick one.
    platform::LargeArray<Slot> next = empty_slots(slots_.size() * 2);
    const std::uint64_t mask = next.size() - 1;
    // A slot's tag holds the low 24 bits of its hash: enough to place it
    // in a table of up to 2^24 slots without reading the hash list.
    const bool tag_bits_suffice = mask <= 0xFFFFFF;
    for (std::size_t k = 0; k < slots_.size(); ++k) {
        const Slot& s = slots_[k];
        if (s.id1 == 0) continue;
        std::uint64_t i = (tag_bits_suffice ? s.tag : hashes_[s.id1 - 1]) & mask;
        while (next[i].id1 != 0) i = (i + 1) & mask;
        next[i] = s;
    }
    retired_ = std::move(slots_);
    slots_ = std::move(next);
    mask_ = mask;
}

void TermTable::compact() {
    chars_.shrink_to_fit();
    starts_.shrink_to_fit();
    std::vector<std::uint32_t>().swap(hashes_);
    retired_.reset();
}

}  // namespace lvx::lexical
