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

LVX_ALWAYS_INLINE void Writer::put_str_inline(std::string_view s) {
    const std::size_t n = s.size();
    // Header and bytes under one capacity check.
    reserve(n + 5);
    char* out = data_ + len_;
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
    } else if (n <= 0xffffffffu) {
        out[0] = static_cast<char>(0xdb);
        out[1] = static_cast<char>(n >> 24);
        out[2] = static_cast<char>(n >> 16);
        out[3] = static_cast<char>(n >> 8);
        out[4] = static_cast<char>(n);
        out += 5;
    } else {
        failed_ = true;
        return;
    }
    if (n <= 16) {
        detail::copy_bytes(out, s.data(), n);
    } else if (n <= 32) {
        std::memcpy(out, s.data(), 16);
        std::memcpy(out + n - 16, s.data() + n - 16, 16);
    } else {
        std::memcpy(out, s.data(), n);
    }
    len_ = static_cast<std::size_t>(out + n - data_);
}

// The encoders' failure message (after "msgpack encode: ").
inline constexpr const char* kWriteError = "error while writing multi-byte MessagePack value";
[[noreturn]] void raise_write_error();

}  // namespace lvx::msgpack
