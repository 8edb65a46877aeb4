// MessagePack byte writer: appends values to a growable buffer that becomes
// a bytes object. Every value is written in its smallest form (str8 for
// 32..255-byte strings, Float64 for every float).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "module/core.hpp"
#include "platform/platform.hpp"

namespace lvx::msgpack {

// A length that MessagePack cannot represent (2**32 or more) marks the
// writer as failed; `finish` then raises the RuntimeError of
// `raise_write_error` instead of returning partial bytes.
class Writer {
public:
    Writer();
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void put_nil() { put_byte(0xc0); }
    void put_bool(bool b) { put_byte(b ? 0xc3 : 0xc2); }
    void put_uint(std::uint64_t v);
    void put_int(std::int64_t v);
    void put_f32(float v);
    void put_f64(double v);
    void put_str(std::string_view s);
    void put_bin(std::string_view s);
    void put_ext(std::int8_t type, std::string_view s);
    void put_array_header(std::size_t n);
    void put_map_header(std::size_t n);

    // Writes a host object (see msgpack.hpp for the rules). Throws
    // PyErrorSet with the exception of a failing str(), RecursionError or
    // MemoryError.
    void put_host(PyObject* obj);

    std::size_t size() const noexcept { return len_; }
    bool failed() const noexcept { return failed_; }

    // The bytes written, as a new bytes object (the writer is left empty).
    Ref finish();

    // Replaces the header of the array or map written at `at` with `old_n`
    // elements by one with `new_n` < `old_n` (a list that shrank while it was
    // written), moving what follows.
    void rewrite_header(std::size_t at, std::size_t old_n, std::size_t new_n, bool map);

private:
    friend struct HostWriter;
    // put_str, inlined into the host writer.
    inline void put_str_inline(std::string_view s);
    void put_byte(std::uint8_t b) {
        reserve(1);
        data_[len_++] = static_cast<char>(b);
    }
    void reserve(std::size_t n) {
        if (cap_ - len_ < n) grow(n);
    }
    void grow(std::size_t n);
    void put_be(std::uint8_t marker, std::uint64_t v, int width);
    void put_header(std::uint8_t fix_base, std::size_t fix_max, std::uint8_t m16, std::uint8_t m32, std::size_t n);

    PyObject* bytes_ = nullptr;  // owned; capacity `cap_`
    char* data_ = nullptr;
    std::size_t len_ = 0;
    std::size_t cap_ = 0;
    bool failed_ = false;
};

namespace detail {

// memcpy for the short strings that dominate keys and ids, without a call.
LVX_ALWAYS_INLINE void copy_bytes(char* dst, const char* src, std::size_t n) noexcept {
    if (n >= 8 && n <= 16) {
        std::uint64_t a, b;
        std::memcpy(&a, src, 8);
        std::memcpy(&b, src + n - 8, 8);
        std::memcpy(dst, &a, 8);
        std::memcpy(dst + n - 8, &b, 8);
    } else if (n >= 4 && n < 8) {
        std::uint32_t a, b;
        std::memcpy(&a, src, 4);
        std::memcpy(&b, src + n - 4, 4);
        std::memcpy(dst, &a, 4);
        std::memcpy(dst + n - 4, &b, 4);
    } else if (n < 4) {
        for (std::size_t k = 0; k < n; ++k) dst[k] = src[k];
    } else {
        std::memcpy(dst, src, n);
    }
}

}  // namespace detail

namespace detail {

// Writers into a buffer with room reserved (9 bytes for a number or header,
// 5 + n for a string of n bytes); each returns the position after what it
// wrote.

inline char* write_be(char* out, std::uint8_t marker, std::uint64_t v, int width) noexcept {
    out[0] = static_cast<char>(marker);
    for (int k = 0; k < width; ++k) out[1 + k] = static_cast<char>(v >> (8 * (width - 1 - k)));
    return out + 1 + width;
}

// An integer in its smallest form.
LVX_ALWAYS_INLINE char* write_int(char* out, std::int64_t v) noexcept {
    const auto bits = static_cast<std::uint64_t>(v);
    if (v >= -32 && v < 128) {
        *out = static_cast<char>(bits);
        return out + 1;
    }
    if (v >= 0) {
        if (v <= 0xff) return write_be(out, 0xcc, bits, 1);
        if (v <= 0xffff) return write_be(out, 0xcd, bits, 2);
        if (v <= 0xffffffffll) return write_be(out, 0xce, bits, 4);
        return write_be(out, 0xcf, bits, 8);
    }
    if (v >= -128) return write_be(out, 0xd0, bits, 1);
    if (v >= -32768) return write_be(out, 0xd1, bits, 2);
    if (v >= -2147483648ll) return write_be(out, 0xd2, bits, 4);
    return write_be(out, 0xd3, bits, 8);
}

LVX_ALWAYS_INLINE char* write_f64(char* out, double d) noexcept {
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    bits = platform::bswap64(bits);
    out[0] = static_cast<char>(0xcb);
    std::memcpy(out + 1, &bits, 8);
    return out + 9;
}

// The 16-bit (marker m16) or 32-bit (marker m16 + 1) header of an array or
// map of 16 ... 2**32 - 1 elements.
inline char* write_header(char* out, std::size_t n, std::uint8_t m16) noexcept {
    if (n <= 0xffff) return write_be(out, m16, n, 2);
    return write_be(out, static_cast<std::uint8_t>(m16 + 1), n, 4);
}

// A string of at most 2**32 - 1 bytes.
LVX_ALWAYS_INLINE char* write_str(char* out, std::string_view s) noexcept {
    const std::size_t n = s.size();
    if (n <= 31) {
        *out++ = static_cast<char>(0xa0 + n);
    } else if (n <= 0xff) {
        out[0] = static_cast<char>(0xd9);
        out[1] = static_cast<char>(n);
        out += 2;
    } else if (n <= 0xffff) {
        out[0] = static_cast<char>(0xda);
        out[1] = static_cast<char>(n >> 8);
        out[2] = static_cast<char>(n);
        out += 3;
    } else {
        out[0] = static_cast<char>(0xdb);
        out[1] = static_cast<char>(n >> 24);
        out[2] = static_cast<char>(n >> 16);
        out[3] = static_cast<char>(n >> 8);
        out[4] = static_cast<char>(n);
        out += 5;
    }
    if (n <= 16) {
        copy_bytes(out, s.data(), n);
    } else if (n <= 32) {
        std::memcpy(out, s.data(), 16);
        std::memcpy(out + n - 16, s.data() + n - 16, 16);
    } else {
        std::memcpy(out, s.data(), n);
    }
    return out + n;
}

}  // namespace detail

LVX_ALWAYS_INLINE void Writer::put_str_inline(std::string_view s) {
    const std::size_t n = s.size();
    // Header and bytes under one capacity check.
    reserve(n + 5);
    if (n > 0xffffffffu) {
        failed_ = true;
        return;
    }
    len_ = static_cast<std::size_t>(detail::write_str(data_ + len_, s) - data_);
}

// The encoders' failure message (after "msgpack encode: ").
inline constexpr const char* kWriteError = "error while writing multi-byte MessagePack value";
[[noreturn]] void raise_write_error();

}  // namespace lvx::msgpack
