// MessagePack reader: the byte walk shared by every decoder. No host objects.
//
// `read_head` holds the marker table: it reads the marker and fixed-size
// fields of one value. `Cursor` adds the nesting budget on top, and `walk`
// drives a visitor over one whole value (skipping, building host objects,
// building a value tree): all of them read bytes the same way.
//
// Reading takes the first value of a byte string and ignores what follows;
// 0xc1 reads as nil. A nesting budget of 1024 units bounds the depth: every
// value costs 1, the payload of a string or extension 2 more, the bytes of a
// binary 1 more, the elements of an array or map 1 more (siblings share the
// budget left at their parent). Declared lengths never decide how much memory
// is reserved beyond what the input can hold: an array of n elements needs n
// more bytes, a map of n entries 2n.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/platform.hpp"

namespace lvx::msgpack {

enum class Type : std::uint8_t { Nil, Boolean, Integer, Float32, Float64, String, Binary, Array, Map, Extension };

inline constexpr int kBudget = 1024;

struct Integer {
    bool negative = false;
    std::uint64_t u = 0;  // when !negative
    std::int64_t i = 0;   // when negative
};

// The head of a value: its marker and fixed-size fields, not its payload.
struct Head {
    Type type = Type::Nil;
    bool boolean = false;
    std::int8_t ext = 0;
    std::uint32_t n = 0;  // payload length or element count
    Integer integer;
    float f32 = 0.0f;
    double f64 = 0.0;
};

// Units a value of this type costs (itself plus its payload or elements).
inline int cost_of(Type t) noexcept {
    switch (t) {
        case Type::String:
        case Type::Extension: return 3;
        case Type::Binary:
        case Type::Array:
        case Type::Map: return 2;
        default: return 1;
    }
}

inline std::uint64_t load_be(const std::uint8_t* p, int width) noexcept {
    std::uint64_t v = 0;
    for (int k = 0; k < width; ++k) v = (v << 8) | p[k];
    return v;
}

// Reads the head at p and advances p past it. False at the end of the input
// or when the head runs past it.
LVX_ALWAYS_INLINE bool read_head(const std::uint8_t*& p, const std::uint8_t* end, Head& h) noexcept {
    if (p >= end) return false;
    const std::uint8_t m = *p++;
    std::uint64_t v = 0;
    auto fixed = [&](int width) {
        if (static_cast<std::size_t>(end - p) < static_cast<std::size_t>(width)) return false;
        v = load_be(p, width);
        p += width;
        return true;
    };
    if (m <= 0x7f) {
        h.type = Type::Integer;
        h.integer = Integer{false, m, 0};
        return true;
    }
    if (m >= 0xe0) {
        h.type = Type::Integer;
        h.integer = Integer{true, 0, static_cast<std::int8_t>(m)};
        return true;
    }
    if (m <= 0x8f) {
        h.type = Type::Map;
        h.n = m & 0x0f;
        return true;
    }
    if (m <= 0x9f) {
        h.type = Type::Array;
        h.n = m & 0x0f;
        return true;
    }
    if (m <= 0xbf) {
        h.type = Type::String;
        h.n = m & 0x1f;
        return true;
    }
    switch (m) {
        case 0xc0:
        case 0xc1: h.type = Type::Nil; return true;
        case 0xc2:
        case 0xc3:
            h.type = Type::Boolean;
            h.boolean = m == 0xc3;
            return true;
        case 0xc4:
        case 0xc5:
        case 0xc6:
            if (!fixed(m == 0xc4 ? 1 : m == 0xc5 ? 2 : 4)) return false;
            h.type = Type::Binary;
            h.n = static_cast<std::uint32_t>(v);
            return true;
        case 0xc7:
        case 0xc8:
        case 0xc9:
            if (!fixed(m == 0xc7 ? 1 : m == 0xc8 ? 2 : 4)) return false;
            h.n = static_cast<std::uint32_t>(v);
            if (!fixed(1)) return false;
            h.type = Type::Extension;
            h.ext = static_cast<std::int8_t>(static_cast<std::uint8_t>(v));
            return true;
        case 0xca: {
            if (!fixed(4)) return false;
            const auto bits = static_cast<std::uint32_t>(v);
            std::memcpy(&h.f32, &bits, 4);
            h.type = Type::Float32;
            return true;
        }
        case 0xcb:
            if (!fixed(8)) return false;
            std::memcpy(&h.f64, &v, 8);
            h.type = Type::Float64;
            return true;
        case 0xcc:
        case 0xcd:
        case 0xce:
        case 0xcf:
            if (!fixed(1 << (m - 0xcc))) return false;
            h.type = Type::Integer;
            h.integer = Integer{false, v, 0};
            return true;
        case 0xd0:
        case 0xd1:
        case 0xd2:
        case 0xd3: {
            const int w = 1 << (m - 0xd0);
            if (!fixed(w)) return false;
            // Sign-extend the w-byte two's complement value.
            const int shift = 64 - 8 * w;
            const auto s = static_cast<std::int64_t>(v << shift) >> shift;
            h.type = Type::Integer;
            h.integer = s < 0 ? Integer{true, 0, s} : Integer{false, static_cast<std::uint64_t>(s), 0};
            return true;
        }
        case 0xd4:
        case 0xd5:
        case 0xd6:
        case 0xd7:
        case 0xd8:
            if (!fixed(1)) return false;
            h.type = Type::Extension;
            h.n = 1u << (m - 0xd4);
            h.ext = static_cast<std::int8_t>(static_cast<std::uint8_t>(v));
            return true;
        case 0xd9:
        case 0xda:
        case 0xdb:
            if (!fixed(m == 0xd9 ? 1 : m == 0xda ? 2 : 4)) return false;
            h.type = Type::String;
            h.n = static_cast<std::uint32_t>(v);
            return true;
        case 0xdc:
        case 0xdd:
            if (!fixed(m == 0xdc ? 2 : 4)) return false;
            h.type = Type::Array;
            h.n = static_cast<std::uint32_t>(v);
            return true;
        default:  // 0xde, 0xdf: every other marker is handled above
            if (!fixed(m == 0xde ? 2 : 4)) return false;
            h.type = Type::Map;
            h.n = static_cast<std::uint32_t>(v);
            return true;
    }
}

// True when `s` is valid UTF-8.
bool is_valid_utf8(std::string_view s) noexcept;

// A position in borrowed bytes.
//
// Each read consumes one value and takes the budget that value may use
// (kBudget for a top-level value). Reads return false when the value is
// malformed: truncated, over budget, or of another type than asked for; the
// position is then unspecified and the whole read should be treated as
// failed.
class Cursor {
public:
    explicit Cursor(std::string_view data) noexcept
        : p_(reinterpret_cast<const std::uint8_t*>(data.data())), end_(p_ + data.size()) {}

    // Type of the next value; nullopt when no complete head follows.
    std::optional<Type> peek() const noexcept {
        const std::uint8_t* p = p_;
        Head h;
        if (!read_head(p, end_, h)) return std::nullopt;
        return h.type;
    }

    // Reads a head and charges its cost; on success `budget` becomes the
    // budget of the elements of an array or map.
    LVX_ALWAYS_INLINE bool head(Head& h, int& budget) noexcept {
        if (!read_head(p_, end_, h)) return false;
        budget -= cost_of(h.type);
        return budget >= 0;
    }

    // The next n bytes.
    LVX_ALWAYS_INLINE bool take(std::size_t n, const std::uint8_t*& out) noexcept {
        if (remaining() < n) return false;
        out = p_;
        p_ += n;
        return true;
    }

    // A Float64 element of an array whose elements have `budget`; false
    // (nothing read) when the next value is anything else.
    LVX_ALWAYS_INLINE bool f64_element(double& out, int budget) noexcept {
        if (budget < 1 || remaining() < 9 || *p_ != 0xcb) return false;
        std::uint64_t bits;
        std::memcpy(&bits, p_ + 1, 8);
        bits = platform::bswap64(bits);
        std::memcpy(&out, &bits, 8);
        p_ += 9;
        return true;
    }

    // Array header: on success `budget` becomes the budget of each element.
    bool read_array_header(std::uint32_t& n, int& budget) noexcept {
        Head h;
        if (!head(h, budget) || h.type != Type::Array) return false;
        n = h.n;
        return true;
    }
    // A String value (bytes borrowed from the input); `valid` tells whether
    // they are valid UTF-8.
    bool read_str(std::string_view& out, bool& valid, int budget) noexcept {
        Head h;
        const std::uint8_t* payload;
        if (!head(h, budget) || h.type != Type::String || !take(h.n, payload)) return false;
        out = std::string_view(reinterpret_cast<const char*>(payload), h.n);
        valid = is_valid_utf8(out);
        return true;
    }
    // An Integer value (any integer encoding).
    bool read_int(Integer& out, int budget) noexcept {
        Head h;
        if (!head(h, budget) || h.type != Type::Integer) return false;
        out = h.integer;
        return true;
    }
    // Any value, skipped.
    bool skip(int budget) noexcept;

    std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - p_); }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

// ---------------------------------------------------------------------------
// The walk over one value.
//
// A visitor V declares `Result` (tested as a bool: false means the read
// failed), `Array` and `Map` (the containers being filled), and:
//   Result fail();
//   Result nil(); Result boolean(bool); Result integer(const Integer&);
//   Result f32(float); Result f64(double);
//   Result str(const std::uint8_t*, std::size_t);      // any string value
//   Result key_str(const std::uint8_t*, std::size_t);  // a string map key
//   Result bin(const std::uint8_t*, std::size_t);
//   Result ext(std::int8_t, const std::uint8_t*, std::size_t);
//   Array begin_array(std::uint32_t n); void set(Array&, std::uint32_t k, Result&&);
//   Result end_array(Array&);
//   Map begin_map(std::uint32_t n); void set(Map&, Result&& key, Result&& value);
//   Result end_map(Map&);
// A visitor may throw; the walk holds nothing that needs releasing.

template <class V>
LVX_ALWAYS_INLINE typename V::Result walk(Cursor& c, V& v, int budget);

template <class V>
typename V::Result walk_from(Cursor& c, V& v, const Head& h, int budget) {
    const std::uint8_t* payload;
    switch (h.type) {
        case Type::Nil: return v.nil();
        case Type::Boolean: return v.boolean(h.boolean);
        case Type::Integer: return v.integer(h.integer);
        case Type::Float32: return v.f32(h.f32);
        case Type::Float64: return v.f64(h.f64);
        case Type::String:
            if (!c.take(h.n, payload)) return v.fail();
            return v.str(payload, h.n);
        case Type::Binary:
            if (!c.take(h.n, payload)) return v.fail();
            return v.bin(payload, h.n);
        case Type::Extension:
            if (!c.take(h.n, payload)) return v.fail();
            return v.ext(h.ext, payload, h.n);
        case Type::Array: {
            const std::uint32_t n = h.n;  // a local: `h` may be reloaded after every visit
            if (n > c.remaining()) return v.fail();
            typename V::Array a = v.begin_array(n);
            for (std::uint32_t k = 0; k < n; ++k) {
                // Float64 elements (embeddings) without the general dispatch.
                double d;
                if (c.f64_element(d, budget)) {
                    v.set(a, k, v.f64(d));
                    continue;
                }
                typename V::Result item = walk(c, v, budget);
                if (!item) return v.fail();
                v.set(a, k, static_cast<typename V::Result&&>(item));
            }
            return v.end_array(a);
        }
        case Type::Map: {
            const std::uint32_t n = h.n;
            if (n > c.remaining() / 2) return v.fail();
            typename V::Map m = v.begin_map(n);
            for (std::uint32_t k = 0; k < n; ++k) {
                typename V::Result key = [&]() -> typename V::Result {
                    Head kh;
                    int key_budget = budget;
                    if (!c.head(kh, key_budget)) return v.fail();
                    if (kh.type != Type::String) return walk_from(c, v, kh, key_budget);
                    if (!c.take(kh.n, payload)) return v.fail();
                    return v.key_str(payload, kh.n);
                }();
                if (!key) return v.fail();
                typename V::Result value = walk(c, v, budget);
                if (!value) return v.fail();
                v.set(m, static_cast<typename V::Result&&>(key), static_cast<typename V::Result&&>(value));
            }
            return v.end_map(m);
        }
    }
    return v.fail();
}

// Inlined into walk_from: one call per value, not two.
template <class V>
LVX_ALWAYS_INLINE typename V::Result walk(Cursor& c, V& v, int budget) {
    Head h;
    if (!c.head(h, budget)) return v.fail();
    return walk_from(c, v, h, budget);
}

// True when the first value of `data` reads within the budget.
bool well_formed(std::string_view data) noexcept;

}  // namespace lvx::msgpack
