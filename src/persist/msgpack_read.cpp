// MessagePack reader: UTF-8 validation and the skipping walk.
#include "persist/msgpack_read.hpp"

namespace lvx::msgpack {

bool is_valid_utf8(std::string_view s) noexcept {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        // Fast path: when the next eight bytes all have their high bit clear, they are all ASCII
        // and are skipped together.
        if (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                p += 8;
                continue;
            }
        }
        const std::uint8_t c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t need;
        std::uint8_t lo = 0x80, hi = 0xbf;
        // Lead bytes 0x80 to 0xc1 and above 0xf4 fall to the final else and fail; 0xc2 to 0xdf
        // take one continuation byte.
        if (c >= 0xc2 && c <= 0xdf) {
            need = 1;
        } else if (c >= 0xe0 && c <= 0xef) {
            need = 2;
            // Narrowing the second byte's range rejects overlong forms after 0xe0 and 0xf0,
            // surrogates after 0xed, and code points past U+10FFFF after 0xf4.
            if (c == 0xe0) lo = 0xa0;
            if (c == 0xed) hi = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            need = 3;
            if (c == 0xf0) lo = 0x90;
            if (c == 0xf4) hi = 0x8f;
        } else {
            return false;
        }
        // The lead byte plus need continuation bytes must fit, so fewer than need + 1 bytes left
        // fails: 0xe2 with only one byte after it returns false.
        if (static_cast<std::size_t>(end - p) <= need) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (std::size_t k = 2; k <= need; ++k) {
            if ((p[k] & 0xc0) != 0x80) return false;
        }
        p += need + 1;
    }
    return true;
}

namespace {

// Visits a value without keeping anything.
struct Skipper {
    using Result = bool;
    // Empty containers: nothing is stored, but walk still checks every length and charges the
    // budget.
    struct Array {};
    struct Map {};
    static bool fail() noexcept { return false; }
    static bool nil() noexcept { return true; }
    static bool boolean(bool) noexcept { return true; }
    static bool integer(const Integer&) noexcept { return true; }
    static bool f32(float) noexcept { return true; }
    static bool f64(double) noexcept { return true; }
    static bool str(const std::uint8_t*, std::size_t) noexcept { return true; }
    static bool key_str(const std::uint8_t*, std::size_t) noexcept { return true; }
    static bool bin(const std::uint8_t*, std::size_t) noexcept { return true; }
    static bool ext(std::int8_t, const std::uint8_t*, std::size_t) noexcept { return true; }
    static Array begin_array(std::uint32_t) noexcept { return {}; }
    static void set(Array&, std::uint32_t, bool&&) noexcept {}
    static bool end_array(Array&) noexcept { return true; }
    static Map begin_map(std::uint32_t) noexcept { return {}; }
    static void set(Map&, bool&&, bool&&) noexcept {}
    static bool end_map(Map&) noexcept { return true; }
};

}  // namespace

// Advances the cursor past one whole value; false when it is truncated or exceeds budget.
bool Cursor::skip(int budget) noexcept {
    Skipper v;
    return walk(*this, v, budget);
}

// Bytes after the first value are not checked.
bool well_formed(std::string_view data) noexcept {
    Cursor c(data);
    return c.skip(kBudget);
}

}  // namespace lvx::msgpack
