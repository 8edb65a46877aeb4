// The hash store file's digests, image, header and on-disk search (see
// hash_store_format.hpp).
#include "persist/hash_store_format.hpp"

#include <algorithm>
#include <cstring>

#include "persist/hash_store_io.hpp"
#include "platform/platform.hpp"
#include "text/unicode.hpp"

namespace lvx::persist::hash_store {
namespace {

// Value of each byte as a hex digit, -1 for bytes that are not one.
constexpr std::array<std::int8_t, 256> kHexValue = [] {
    std::array<std::int8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        t[c] = c >= '0' && c <= '9' ? static_cast<std::int8_t>(c - '0')
               : c >= 'a' && c <= 'f' ? static_cast<std::int8_t>(c - 'a' + 10)
               : c >= 'A' && c <= 'F' ? static_cast<std::int8_t>(c - 'A' + 10)
                                      : std::int8_t{-1};
    }
    return t;
}();

// An entry as two big-endian halves: integer order is byte order.
struct SortKey {
    std::uint64_t hi, lo;
    bool operator<(const SortKey& o) const noexcept { return hi < o.hi || (hi == o.hi && lo < o.lo); }
};

SortKey sort_key(const Entry& e) noexcept {
    SortKey k{0, 0};
    for (std::size_t i = 0; i < 8; ++i) {
        k.hi = k.hi << 8 | e[i];
        k.lo = k.lo << 8 | e[8 + i];
    }
    return k;
}

void store_key(const SortKey& k, std::uint8_t* out) noexcept {
    for (std::size_t i = 0; i < 8; ++i) {
        out[i] = static_cast<std::uint8_t>(k.hi >> (56 - 8 * i));
        out[8 + i] = static_cast<std::uint8_t>(k.lo >> (56 - 8 * i));
    }
}

// Ascending order. Large inputs are first distributed by their top 16 bits
// (digests are evenly spread), then each small bucket is sorted.
void sort_keys(std::vector<SortKey>& keys) {
    constexpr std::size_t kBuckets = std::size_t{1} << 16;
    if (keys.size() < kBuckets) {
        std::sort(keys.begin(), keys.end());
        return;
    }
    std::vector<std::size_t> start(kBuckets + 1, 0);
    for (const SortKey& k : keys) ++start[(k.hi >> 48) + 1];
    for (std::size_t b = 0; b < kBuckets; ++b) start[b + 1] += start[b];
    std::vector<SortKey> out(keys.size());
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (const SortKey& k : keys) out[next[k.hi >> 48]++] = k;
    for (std::size_t b = 0; b < kBuckets; ++b) {
        std::sort(out.begin() + static_cast<std::ptrdiff_t>(start[b]),
                  out.begin() + static_cast<std::ptrdiff_t>(start[b + 1]));
    }
    keys.swap(out);
}

}  // namespace

bool decode_hex_digest(std::string_view s, Entry& out) noexcept {
    s = text::trim_white_space(s);
    if (s.size() != 2 * kEntrySize) return false;
    int bad = 0;
    for (std::size_t i = 0; i < kEntrySize; ++i) {
        const auto c0 = static_cast<unsigned char>(s[2 * i]);
        const int hi = c0 == '+' ? 0 : kHexValue[c0];
        const int lo = kHexValue[static_cast<unsigned char>(s[2 * i + 1])];
        bad |= hi | lo;  // negative when either is not a digit
        out[i] = static_cast<std::uint8_t>(static_cast<unsigned>(hi) << 4 | static_cast<unsigned>(lo));
    }
    return bad >= 0;
}

bool build_image(const std::vector<std::string>& hashes, std::string& image, std::size_t& valid) {
    std::vector<SortKey> entries;
    entries.reserve(hashes.size());
    Entry e;
    for (const std::string& h : hashes) {
        if (decode_hex_digest(h, e)) entries.push_back(sort_key(e));
    }
    valid = entries.size();
    if (entries.size() > UINT32_MAX) return false;
    // Lexicographic byte order; equal digests are identical, so the sort
    // needs no stability.
    sort_keys(entries);

    const auto n = static_cast<std::uint32_t>(entries.size());
    image.assign(kHeaderSize + kEntrySize * entries.size(), '\0');
    std::memcpy(image.data(), kMagic, 4);
    for (int i = 0; i < 4; ++i) image[4 + i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    auto* at = reinterpret_cast<std::uint8_t*>(image.data()) + kHeaderSize;
    for (const SortKey& k : entries) {
        store_key(k, at);
        at += kEntrySize;
    }
    return true;
}

std::optional<std::uint32_t> read_header(const std::uint8_t* header, std::size_t size) noexcept {
    if (size < kHeaderSize || std::memcmp(header, kMagic, 4) != 0) return std::nullopt;
    return platform::load_le32(header + 4);
}

namespace {

// Ranges of at most this many entries are read with one pread and searched
// in memory (4 KiB).
constexpr std::uint64_t kSearchWindow = 256;

// Binary search of the n entries after the header for target. The entries
// are read with positioned reads, never mapped, so a file that shrinks or
// changes under the search reads as unreadable or as a miss instead of
// faulting.
Probe search_entries(io::File& file, std::uint64_t n, const Entry& target) {
    std::uint64_t lo = 0, hi = n;
    std::uint8_t window[kSearchWindow * kEntrySize];
    std::uint64_t window_lo = 0, window_hi = 0;  // entries held in `window`
    while (lo < hi) {
        if (window_hi == window_lo && hi - lo <= kSearchWindow) {
            const std::size_t bytes = static_cast<std::size_t>(hi - lo) * kEntrySize;
            std::size_t got = 0;
            if (file.read_at(window, bytes, kHeaderSize + lo * kEntrySize, got) || got != bytes) {
                return Probe::Unreadable;
            }
            window_lo = lo;
            window_hi = hi;
        }
        const std::uint64_t mid = lo + (hi - lo) / 2;
        const std::uint8_t* entry;
        std::uint8_t single[kEntrySize];
        if (mid >= window_lo && mid < window_hi) {
            entry = window + (mid - window_lo) * kEntrySize;
        } else {
            std::size_t got = 0;
            if (file.read_at(single, kEntrySize, kHeaderSize + mid * kEntrySize, got) || got != kEntrySize) {
                return Probe::Unreadable;
            }
            entry = single;
        }
        const int c = std::memcmp(entry, target.data(), kEntrySize);
        if (c == 0) return Probe::Found;
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return Probe::Missing;
}

}  // namespace

Probe probe_file(std::string_view path, const Entry& target) {
    // Non-blocking: a pipe at the path must not block the probe (it reads as
    // empty, hence unreadable); regular files ignore the flag.
    io::File file;
    if (io::File::open_read(path, file, /*nonblocking=*/true)) return Probe::Unreadable;
    io::File::Info info;
    if (file.info(info) || info.size < kHeaderSize) return Probe::Unreadable;
    std::uint8_t header[kHeaderSize];
    std::size_t got = 0;
    if (file.read_at(header, kHeaderSize, 0, got) || got != kHeaderSize) return Probe::Unreadable;
    if (std::memcmp(header, kMagic, 4) != 0) return Probe::Unreadable;
    const std::uint64_t n = platform::load_le32(header + 4);
    if (info.size < kHeaderSize + kEntrySize * n) return Probe::Unreadable;
    return search_entries(file, n, target);
}

}  // namespace lvx::persist::hash_store
