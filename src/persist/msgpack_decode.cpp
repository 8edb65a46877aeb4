// MessagePack bytes -> host objects: a visitor of the byte walk.
#include <cstring>

#include "persist/msgpack.hpp"
#include "text/bytes.hpp"

namespace lvx::msgpack {

namespace {

// Equality of two short byte strings of length n, without a call for n <= 16.
inline bool same_bytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) noexcept {
    if (n >= 8 && n <= 16) {
        std::uint64_t a0, a1, b0, b1;
        std::memcpy(&a0, a, 8);
        std::memcpy(&b0, b, 8);
        std::memcpy(&a1, a + n - 8, 8);
        std::memcpy(&b1, b + n - 8, 8);
        return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }
    if (n >= 4 && n < 8) {
        std::uint32_t a0, a1, b0, b1;
        std::memcpy(&a0, a, 4);
        std::memcpy(&b0, b, 4);
        std::memcpy(&a1, a + n - 4, 4);
        std::memcpy(&b1, b + n - 4, 4);
        return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }
    if (n < 4) {
        for (std::size_t k = 0; k < n; ++k) {
            if (a[k] != b[k]) return false;
        }
        return true;
    }
    return std::memcmp(a, b, n) == 0;
}

}  // namespace

Ref host_str(const std::uint8_t* p, std::size_t n) {
    if (text::is_ascii(std::string_view(reinterpret_cast<const char*>(p), n))) {
        PyObject* a = check(PyUnicode_New(static_cast<Py_ssize_t>(n), 127));
        if (n != 0) std::memcpy(PyUnicode_DATA(a), p, n);
        return Ref::steal(a);
    }
    PyObject* s = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(p), static_cast<Py_ssize_t>(n), nullptr);
    if (s == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw PyErrorSet{};
        PyErr_Clear();
        s = check(PyUnicode_FromStringAndSize("", 0));
    }
    return Ref::steal(s);
}


// Short string keys, and short string values (types, relation names, ids),
// repeat across records: one str per distinct text is shared within a read. A direct-mapped cache: a colliding key replaces the
// slot's entry, so every lookup costs the same whatever the keys.
struct Reader::KeyCache {
    static constexpr std::size_t kSlots = 512;
    static constexpr std::size_t kMaxLen = 64;
    struct Slot {
        const std::uint8_t* p = nullptr;
        std::size_t n = 0;
        PyObject* str = nullptr;  // owned
    };
    Slot slots[kSlots];

    // The str of a key of at most kMaxLen bytes (borrowed from the cache).
    PyObject* get(const std::uint8_t* p, std::size_t n) {
        Slot& slot = slots[hash(p, n)];
        if (slot.str != nullptr && slot.n == n && same_bytes(slot.p, p, n)) return slot.str;
        Ref s = host_str(p, n);
        Py_XDECREF(slot.str);
        slot.p = p;
        slot.n = n;
        slot.str = s.release();
        return slot.str;
    }
    ~KeyCache() {
        for (Slot& s : slots) Py_XDECREF(s.str);
    }
    // Cheap hash of a short key: its length and its first and last bytes.
    static std::size_t hash(const std::uint8_t* p, std::size_t n) noexcept {
        std::uint64_t a = 0, b = 0;
        if (n >= 8) {
            std::memcpy(&a, p, 8);
            std::memcpy(&b, p + n - 8, 8);
        } else if (n >= 4) {
            std::uint32_t x, y;
            std::memcpy(&x, p, 4);
            std::memcpy(&y, p + n - 4, 4);
            a = x;
            b = y;
        } else if (n > 0) {
            a = p[0] | (std::uint64_t{p[n / 2]} << 8) | (std::uint64_t{p[n - 1]} << 16);
        }
        std::uint64_t h = (a * 0x9e3779b97f4a7c15ull) ^ ((b + n) * 0xc2b2ae3d27d4eb4full);
        h ^= h >> 31;
        return static_cast<std::size_t>(h) & (kSlots - 1);
    }
};

Reader::~Reader() { delete keys_; }

namespace {

// A new dict with room for n entries, so that filling it never resizes it
// (n is bounded by the input: a map of n entries takes at least 2n bytes).
// The interpreters whose headers declare the presizing constructor use it;
// the others grow the dict as it fills.
Ref dict_for(std::uint32_t n) {
#if PY_VERSION_HEX < 0x030E0000 && !defined(Py_LIMITED_API) && !defined(LVX_PUBLIC_API_ONLY)
    if (n > 5) return Ref::checked(_PyDict_NewPresized(static_cast<Py_ssize_t>(n)));
#else
    (void)n;
#endif
    return new_dict();
}

// Builds host objects.
struct HostBuilder {
    Reader::KeyCache*& keys;

    using Result = Ref;
    using Array = Ref;
    using Map = Ref;
    static Ref fail() noexcept { return {}; }
    static Ref nil() { return none(); }
    static Ref boolean(bool b) { return to_py_bool(b); }
    static Ref integer(const Integer& v) { return v.negative ? to_py_int(v.i) : to_py_uint(v.u); }
    static Ref f32(float f) { return to_py_float(static_cast<double>(f)); }
    static Ref f64(double d) { return to_py_float(d); }
    // Short values (types, relation names, ids) repeat much like keys do.
    Ref str(const std::uint8_t* p, std::size_t n) {
        if (n > kSharedValueBytes) return host_str(p, n);
        return key_str(p, n);
    }
    static constexpr std::size_t kSharedValueBytes = 16;
    Ref key_str(const std::uint8_t* p, std::size_t n) {
        if (n > Reader::KeyCache::kMaxLen) return host_str(p, n);
        if (keys == nullptr) keys = new Reader::KeyCache();
        return Ref::borrow(keys->get(p, n));
    }
    static Ref bin(const std::uint8_t* p, std::size_t n) {
        return to_py_bytes(std::string_view(reinterpret_cast<const char*>(p), n));
    }
    static Ref ext(std::int8_t, const std::uint8_t*, std::size_t) { return none(); }
    static Ref begin_array(std::uint32_t n) { return new_list(static_cast<Py_ssize_t>(n)); }
    static void set(Ref& list, std::uint32_t k, Ref&& item) { PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), item.release()); }
    static Ref end_array(Ref& list) { return std::move(list); }
    static Ref begin_map(std::uint32_t n) { return dict_for(n); }
    static void set(Ref& dict, Ref&& key, Ref&& value) { check_status(PyDict_SetItem(dict.get(), key.get(), value.get())); }
    static Ref end_map(Ref& dict) { return std::move(dict); }
};

}  // namespace

Ref Reader::read_host(int budget) {
    HostBuilder v{keys_};
    return walk(*this, v, budget);
}

}  // namespace lvx::msgpack
