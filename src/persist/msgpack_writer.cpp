// MessagePack byte writer.
#include "persist/msgpack_writer.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <string>

namespace lvx::msgpack {

Writer::Writer() = default;
// Releases the buffer of a writer that was never finished. finish leaves bytes_ null, so this then
// does nothing.
Writer::~Writer() { Py_XDECREF(bytes_); }

// The new capacity is the largest of 256, len_ + n and twice the current capacity (capped near
// PY_SSIZE_T_MAX). With cap 256, len 250 and n 9, the buffer grows to 512.
void Writer::grow(std::size_t n) {
    const std::size_t limit = static_cast<std::size_t>(PY_SSIZE_T_MAX) - 1;
    if (n > limit - len_) throw std::bad_alloc();
    std::size_t want = std::max<std::size_t>({std::size_t{256}, len_ + n, cap_ > limit / 2 ? limit : cap_ * 2});
    if (bytes_ == nullptr) {
        bytes_ = check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(want)));
    } else if (_PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(want)) < 0) {
        // On failure _PyBytes_Resize has already released the object and set the error, so the
        // writer is reset to empty before throwing.
        bytes_ = nullptr;
        data_ = nullptr;
        len_ = cap_ = 0;
        throw PyErrorSet{};
    }
    data_ = PyBytes_AS_STRING(bytes_);
    cap_ = want;
    // A large output is written once, front to back: large pages save most
    // of its page faults.
    if (want >= platform::kLargePageMinBytes) platform::advise_large_pages(data_ + len_, want - len_);
}

// Writes the marker, then `width` bytes of v with the most significant first, under one 9-byte
// reservation. Width 2 with v = 0x1234 gives marker, 0x12, 0x34.
void Writer::put_be(std::uint8_t marker, std::uint64_t v, int width) {
    reserve(9);
    char* out = data_ + len_;
    out[0] = static_cast<char>(marker);
    for (int k = 0; k < width; ++k) out[1 + k] = static_cast<char>(v >> (8 * (width - 1 - k)));
    len_ += static_cast<std::size_t>(1 + width);
}

void Writer::put_uint(std::uint64_t v) {
    if (v < 128) {
        put_byte(static_cast<std::uint8_t>(v));
    } else if (v <= 0xff) {
        put_be(0xcc, v, 1);
    } else if (v <= 0xffff) {
        put_be(0xcd, v, 2);
    } else if (v <= 0xffffffffu) {
        put_be(0xce, v, 4);
    } else {
        put_be(0xcf, v, 8);
    }
}

void Writer::put_int(std::int64_t v) {
    if (v >= 0) return put_uint(static_cast<std::uint64_t>(v));
    // bits is the two's complement of v, so its low bytes are the encoding. -1 becomes the single
    // byte 0xff, and -100 becomes 0xd0 0x9c.
    const auto bits = static_cast<std::uint64_t>(v);
    if (v >= -32) {
        put_byte(static_cast<std::uint8_t>(bits));
    } else if (v >= -128) {
        put_be(0xd0, bits, 1);
    } else if (v >= -32768) {
        put_be(0xd1, bits, 2);
    } else if (v >= std::numeric_limits<std::int32_t>::min()) {
        put_be(0xd2, bits, 4);
    } else {
        put_be(0xd3, bits, 8);
    }
}

void Writer::put_f32(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    put_be(0xca, bits, 4);
}

void Writer::put_f64(double v) {
    // Swaps the bit pattern once and copies it in a single memcpy instead of put_be's shift loop.
    reserve(9);
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    bits = platform::bswap64(bits);
    char* out = data_ + len_;
    out[0] = static_cast<char>(0xcb);
    std::memcpy(out + 1, &bits, 8);
    len_ += 9;
}

// A count up to fix_max is one byte, fix_base + n, so an array of 3 is 0x93. A count of 2**32 or
// more writes nothing and marks the writer failed.
void Writer::put_header(std::uint8_t fix_base, std::size_t fix_max, std::uint8_t m16, std::uint8_t m32, std::size_t n) {
    if (n <= fix_max) {
        put_byte(static_cast<std::uint8_t>(fix_base + n));
    } else if (n <= 0xffff) {
        put_be(m16, n, 2);
    } else if (n <= 0xffffffffu) {
        put_be(m32, n, 4);
    } else {
        failed_ = true;
    }
}

void Writer::put_array_header(std::size_t n) { put_header(0x90, 15, 0xdc, 0xdd, n); }
void Writer::put_map_header(std::size_t n) { put_header(0x80, 15, 0xde, 0xdf, n); }

void Writer::put_str(std::string_view s) { put_str_inline(s); }

void Writer::put_bin(std::string_view s) {
    const std::size_t n = s.size();
    // Binary has no one-byte form, so even an empty payload takes the bin8 header with length 0.
    if (n <= 0xff) {
        put_be(0xc4, n, 1);
    } else if (n <= 0xffff) {
        put_be(0xc5, n, 2);
    } else if (n <= 0xffffffffu) {
        put_be(0xc6, n, 4);
    } else {
        failed_ = true;
        return;
    }
    reserve(n);
    if (n != 0) std::memcpy(data_ + len_, s.data(), n);
    len_ += n;
}

void Writer::put_ext(std::int8_t type, std::string_view s) {
    const std::size_t n = s.size();
    // Payloads of 1, 2, 4, 8 or 16 bytes take a marker with no length. Any other size, 0 included,
    // takes a 1-, 2- or 4-byte length. The type byte follows either header.
    switch (n) {
        case 1: put_byte(0xd4); break;
        case 2: put_byte(0xd5); break;
        case 4: put_byte(0xd6); break;
        case 8: put_byte(0xd7); break;
        case 16: put_byte(0xd8); break;
        default:
            if (n <= 0xff) {
                put_be(0xc7, n, 1);
            } else if (n <= 0xffff) {
                put_be(0xc8, n, 2);
            } else if (n <= 0xffffffffu) {
                put_be(0xc9, n, 4);
            } else {
                failed_ = true;
                return;
            }
    }
    put_byte(static_cast<std::uint8_t>(type));
    reserve(n);
    if (n != 0) std::memcpy(data_ + len_, s.data(), n);
    len_ += n;
}

namespace {
// The size of the header that put_header writes for n elements.
std::size_t header_size(std::size_t n) { return n <= 15 ? 1 : n <= 0xffff ? 3 : 5; }
}  // namespace

void Writer::rewrite_header(std::size_t at, std::size_t old_n, std::size_t new_n, bool map) {
    // Only ever called with new_n < old_n (a list that shrank while it was
    // written), so the new header is never longer than the old one.
    const std::size_t old_size = header_size(old_n);
    const std::size_t new_size = header_size(new_n);
    const std::size_t body = len_ - at - old_size;
    // When the header shrinks, the body moves left. For example, old_n 20 (3 bytes) to new_n 10 (1
    // byte) shifts it 2 bytes toward `at`.
    if (new_size != old_size) std::memmove(data_ + at + new_size, data_ + at + old_size, body);
    // len_ is set back to `at` so the header calls write in place, then restored to the end of the
    // moved body.
    len_ = at;
    if (map) {
        put_map_header(new_n);
    } else {
        put_array_header(new_n);
    }
    len_ = at + new_size + body;
}

Ref Writer::finish() {
    if (failed_) raise_write_error();
    // A writer that wrote nothing has no buffer and returns a new empty bytes object.
    if (bytes_ == nullptr) return Ref::checked(PyBytes_FromStringAndSize("", 0));
    // Trims the bytes object to the length written, then hands its reference to the result.
    if (_PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(len_)) < 0) {
        bytes_ = nullptr;
        data_ = nullptr;
        len_ = cap_ = 0;
        throw PyErrorSet{};
    }
    Ref out = Ref::steal(bytes_);
    bytes_ = nullptr;
    data_ = nullptr;
    len_ = cap_ = 0;
    return out;
}

void raise_write_error() { raise(PyExc_RuntimeError, std::string("msgpack encode: ") + kWriteError); }

}  // namespace lvx::msgpack
