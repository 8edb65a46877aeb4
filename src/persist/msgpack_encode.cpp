// Host object -> MessagePack bytes: the conversion rules driving the byte
// writer directly.
#include <algorithm>
#include <cstring>
#include <memory>

#include "persist/msgpack.hpp"
#include "persist/msgpack_convert.hpp"
#include "platform/platform.hpp"

namespace lvx::msgpack {

// The sink of the conversion: writes through a cursor of its own (the
// writer's buffer, position and end as plain members of the sink), so that
// every value costs one capacity check and no reloads through the writer;
// the writer's length is brought up to date before anything else uses the
// writer (growth, header rewrites, the end of the conversion).
struct HostWriter {
    Writer& w;
    char* base;
    char* out;
    char* end;

    // Record keys written before, by identity: each slot holds a reference
    // to its str (so that no other object can take its address while the
    // cache lives) and the key's encoding, padded to 16 bytes.
    struct KeySlot {
        PyObject* key = nullptr;  // owned
        std::uint32_t size = 0;   // bytes of the encoding
        std::uint32_t uses = 0;   // hits since it was stored, for replacement
        char bytes[16] = {};
    };
    static constexpr std::size_t kKeySlots = 128;
    static constexpr std::size_t kMaxKeyBytes = 15;
    // Until the first key is stored, `keys` is a shared table of empty slots
    // (never written: no key is found in it), so that a lookup need not test
    // for a missing table.
    static KeySlot no_keys[kKeySlots];
    std::unique_ptr<KeySlot[]> owned_keys;
    KeySlot* keys = no_keys;

    explicit HostWriter(Writer& writer) noexcept : w(writer) { load(); }
    ~HostWriter() {
        if (!owned_keys) return;
        for (std::size_t k = 0; k < kKeySlots; ++k) Py_XDECREF(owned_keys[k].key);
    }
    HostWriter(const HostWriter&) = delete;
    HostWriter& operator=(const HostWriter&) = delete;

    // A key may sit in either of two slots picked by its address, so that
    // two keys of a record rarely compete for one slot.
    static std::size_t first_slot(PyObject* key) noexcept {
        return static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(key) >> 4) & (kKeySlots - 1);
    }
    static std::size_t second_slot(PyObject* key) noexcept {
        const auto p = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key) >> 4);
        return static_cast<std::size_t>((p * 0x9e3779b97f4a7c15ull) >> 57) & (kKeySlots - 1);
    }
    LVX_ALWAYS_INLINE void put_key(KeySlot& slot) {
        ++slot.uses;
        const std::uint32_t size = slot.size;
        reserve(16);
        // The cursor in a local: a store through it could change any member.
        char* o = out;
        std::memcpy(o, slot.bytes, 16);
        out = o + size;
    }
    LVX_ALWAYS_INLINE bool repeated_key(PyObject* key) {
        KeySlot& first = keys[first_slot(key)];
        if (first.key == key) {
            put_key(first);
            return true;
        }
        KeySlot& second = keys[second_slot(key)];
        if (second.key == key) {
            put_key(second);
            return true;
        }
        return new_key(key);
    }
    // A key not in the cache: a short ASCII str is written and stored in one
    // of its slots, unless both hold keys used since they were stored (those
    // lose a use instead, so that keys met once, such as those of a large
    // dict, do not push out the keys of records).
    LVX_NOINLINE bool new_key(PyObject* key) {
        if (Py_TYPE(key) != &PyUnicode_Type || !PyUnicode_IS_COMPACT_ASCII(key)) return false;
        const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(key));
        if (n > kMaxKeyBytes) return false;
        const std::string_view text(static_cast<const char*>(PyUnicode_DATA(key)), n);
        reserve(n + 1);
        out = detail::write_str(out, text);
        if (!owned_keys) {
            owned_keys = std::make_unique<KeySlot[]>(kKeySlots);
            keys = owned_keys.get();
        }
        KeySlot& first = keys[first_slot(key)];
        KeySlot& second = keys[second_slot(key)];
        KeySlot& slot = first.key == nullptr || (second.key != nullptr && first.uses <= second.uses) ? first : second;
        if (slot.key != nullptr) {
            if (slot.uses > 0) {
                --slot.uses;
                return true;
            }
            Py_DECREF(slot.key);
        }
        Py_INCREF(key);
        slot.key = key;
        slot.uses = 0;
        slot.size = static_cast<std::uint32_t>(n + 1);
        std::memset(slot.bytes, 0, sizeof slot.bytes);
        detail::write_str(slot.bytes, text);
        return true;
    }
    void load() noexcept {
        base = w.data_;
        out = base + w.len_;
        end = base + w.cap_;
    }
    void store() noexcept { w.len_ = static_cast<std::size_t>(out - base); }
    LVX_ALWAYS_INLINE void reserve(std::size_t n) {
        if (static_cast<std::size_t>(end - out) < n) grow(n);
    }
    LVX_NOINLINE void grow(std::size_t n) {
        store();
        w.grow(n);
        load();
    }
    std::size_t size() const noexcept { return static_cast<std::size_t>(out - base); }

    void nil() {
        reserve(1);
        *out++ = static_cast<char>(0xc0);
    }
    void boolean(bool b) {
        reserve(1);
        *out++ = static_cast<char>(b ? 0xc3 : 0xc2);
    }
    void integer(long long v) {
        reserve(9);
        out = detail::write_int(out, v);
    }
    void f64(double d) {
        reserve(9);
        out = detail::write_f64(out, d);
    }
    void str(std::string_view s) {
        const std::size_t n = s.size();
        reserve(n + 5);
        if (n > 0xffffffffu) {
            w.failed_ = true;
            return;
        }
        out = detail::write_str(out, s);
    }
    // Writes the leading exact floats of items[0..n) (at least one); returns
    // how many. Capacity is checked once per block.
    std::size_t f64_run(PyObject* const* items, std::size_t n) {
        constexpr std::size_t kBlock = 512;
        constexpr std::size_t kAhead = 16;  // floats loaded ahead of the one written
        std::size_t k = 0;
        while (k < n) {
            const std::size_t stop = std::min(n, k + kBlock);
            reserve(9 * (stop - k));
            char* o = out;
            // Items that have one kAhead places further: that one is loaded.
            const std::size_t ahead = std::max(k, n > kAhead ? std::min(stop, n - kAhead) : k);
            for (; k < ahead; ++k) {
                PyObject* item = items[k];
                platform::prefetch(items[k + kAhead]);
                if (Py_TYPE(item) != &PyFloat_Type) break;
                o = detail::write_f64(o, PyFloat_AS_DOUBLE(item));
            }
            if (k == ahead) {
                for (; k < stop; ++k) {
                    PyObject* item = items[k];
                    if (Py_TYPE(item) != &PyFloat_Type) break;
                    o = detail::write_f64(o, PyFloat_AS_DOUBLE(item));
                }
            }
            out = o;
            if (k < stop) break;
        }
        return k;
    }
    std::size_t begin_array(std::size_t n) { return begin(n, 0x90, 0xdc); }
    void end_array(std::size_t at, std::size_t announced, std::size_t written) {
        if (written != announced) rewrite(at, announced, written, false);
    }
    // After `done` of `total` entries of the map begun at `at`: reserve room
    // for the rest at the average size so far (plus an eighth), so that a
    // large output grows once instead of doubling many times.
    void expect_more(std::size_t at, std::size_t done, std::size_t total) {
        const std::size_t per = (size() - at) / done + 1;
        const std::size_t rest = total - done;
        if (per > (std::size_t{1} << 40) / rest) return;
        const std::size_t want = per * rest + per * rest / 8;
        reserve(want);
    }
    std::size_t begin_map(std::size_t n) { return begin(n, 0x80, 0xde); }
    void end_map(std::size_t at, std::size_t announced, std::size_t written) {
        if (written != announced) rewrite(at, announced, written, true);
    }

private:
    // Array or map header: fix form, 16-bit form (marker m16) or 32-bit form
    // (m16 + 1).
    LVX_ALWAYS_INLINE std::size_t begin(std::size_t n, std::uint8_t fix, std::uint8_t m16) {
        const std::size_t at = size();
        reserve(5);
        if (n <= 15) {
            *out++ = static_cast<char>(fix + n);
        } else if (n <= 0xffffffffu) {
            out = detail::write_header(out, n, m16);
        } else {
            w.failed_ = true;
        }
        return at;
    }
    LVX_NOINLINE void rewrite(std::size_t at, std::size_t announced, std::size_t written, bool map) {
        store();
        w.rewrite_header(at, announced, written, map);
        load();
    }
};

HostWriter::KeySlot HostWriter::no_keys[HostWriter::kKeySlots];

void Writer::put_host(PyObject* obj) {
    HostWriter sink(*this);
    detail::convert(obj, sink);
    sink.store();
}

Ref encode_host(PyObject* obj) {
    Writer w;
    w.put_host(obj);
    return w.finish();
}

}  // namespace lvx::msgpack
