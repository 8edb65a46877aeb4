// Host object -> MessagePack bytes: the conversion rules driving the byte
// writer directly.
#include <algorithm>
#include <cstring>

#include "persist/msgpack.hpp"
#include "persist/msgpack_convert.hpp"
#include "platform/platform.hpp"

namespace lvx::msgpack {

struct HostWriter {
    Writer& w;
    void nil() { w.put_nil(); }
    void boolean(bool b) { w.put_bool(b); }
    void integer(long long v) {
        if (v >= 0 && v < 128) {
            w.put_byte(static_cast<std::uint8_t>(v));
        } else {
            w.put_int(v);
        }
    }
    void f64(double d) {
        w.reserve(9);
        std::uint64_t bits;
        std::memcpy(&bits, &d, 8);
        bits = platform::bswap64(bits);
        char* out = w.data_ + w.len_;
        out[0] = static_cast<char>(0xcb);
        std::memcpy(out + 1, &bits, 8);
        w.len_ += 9;
    }
    void str(std::string_view s) { w.put_str_inline(s); }
    // Writes the leading exact floats of items[0..n) (at least one); returns
    // how many. Capacity is checked once per block.
    std::size_t f64_run(PyObject* const* items, std::size_t n) {
        constexpr std::size_t kBlock = 512;
        std::size_t k = 0;
        while (k < n) {
            const std::size_t stop = std::min(n, k + kBlock);
            w.reserve(9 * (stop - k));
            char* out = w.data_ + w.len_;
            const std::size_t start = k;
            for (; k < stop; ++k) {
                PyObject* o = items[k];
                if (Py_TYPE(o) != &PyFloat_Type) break;
                std::uint64_t bits;
                const double d = PyFloat_AS_DOUBLE(o);
                std::memcpy(&bits, &d, 8);
                bits = platform::bswap64(bits);
                out[0] = static_cast<char>(0xcb);
                std::memcpy(out + 1, &bits, 8);
                out += 9;
            }
            w.len_ += 9 * (k - start);
            if (k < stop) break;
        }
        return k;
    }
    std::size_t begin_array(std::size_t n) {
        const std::size_t at = w.size();
        w.put_array_header(n);
        return at;
    }
    void end_array(std::size_t at, std::size_t announced, std::size_t written) {
        if (written != announced) w.rewrite_header(at, announced, written, false);
    }
    // After `done` of `total` entries of the map begun at `at`: reserve room
    // for the rest at the average size so far (plus an eighth), so that a
    // large output grows once instead of doubling many times.
    void expect_more(std::size_t at, std::size_t done, std::size_t total) {
        const std::size_t per = (w.len_ - at) / done + 1;
        const std::size_t rest = total - done;
        if (per > (std::size_t{1} << 40) / rest) return;
        const std::size_t want = per * rest + per * rest / 8;
        w.reserve(want);
    }
    std::size_t begin_map(std::size_t n) {
        const std::size_t at = w.size();
        w.put_map_header(n);
        return at;
    }
    void end_map(std::size_t at, std::size_t announced, std::size_t written) {
        if (written != announced) w.rewrite_header(at, announced, written, true);
    }
};

void Writer::put_host(PyObject* obj) {
    HostWriter sink{*this};
    detail::convert(obj, sink);
}

Ref encode_host(PyObject* obj) {
    Writer w;
    w.put_host(obj);
    return w.finish();
}

}  // namespace lvx::msgpack
