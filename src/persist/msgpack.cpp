// MessagePack value tree, writer, reader and host conversions.
#include "persist/msgpack.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/platform.hpp"

namespace lvx::msgpack {

// ===========================================================================
// Value tree

Value Value::of_bool(bool b) {
    Value v;
    v.type = Type::Boolean;
    v.boolean = b;
    return v;
}
// Every non-negative integer is held in u with negative left false; Writer::put and to_host read u
// in that case and read i only when negative is set.
Value Value::of_uint(std::uint64_t x) {
    Value v;
    v.type = Type::Integer;
    v.u = x;
    return v;
}
Value Value::of_int(std::int64_t x) {
    // Non-negative values go through of_uint so that negative is set only for x < 0: of_int(5) is
    // the same value as of_uint(5), and of_int(-5) keeps -5 in i.
    if (x >= 0) return of_uint(static_cast<std::uint64_t>(x));
    Value v;
    v.type = Type::Integer;
    v.negative = true;
    v.i = x;
    return v;
}
Value Value::of_f64(double x) {
    Value v;
    v.type = Type::Float64;
    v.f64 = x;
    return v;
}
Value Value::of_str(std::string_view s) {
    Value v;
    v.type = Type::String;
    v.bytes.assign(s);
    return v;
}
// Stored exactly like of_str; only the type differs, and the type picks the bin header instead of
// the str header when the value is written.
Value Value::of_bin(std::string_view s) {
    Value v;
    v.type = Type::Binary;
    v.bytes.assign(s);
    return v;
}
Value Value::array() {
    Value v;
    v.type = Type::Array;
    return v;
}
Value Value::map() {
    Value v;
    v.type = Type::Map;
    return v;
}
// A map keeps keys and values interleaved in items, key first, so entry k sits at items[2k] and
// items[2k+1]; the reader fills maps in the same order.
void Value::push_entry(Value k, Value v) {
    items.push_back(std::move(k));
    items.push_back(std::move(v));
}

// ===========================================================================
// Writer

Writer::Writer() = default;
// Releases a buffer that finish never handed out; after finish, bytes_ is null and this does
// nothing.
Writer::~Writer() { Py_XDECREF(bytes_); }

// Makes room for n more bytes past len_. The new capacity is the largest of 256, the exact need
// and twice the old capacity (clamped near the top): with cap_ 256, len_ 250 and n 9 it becomes
// 512, so many small writes cause few reallocations.
void Writer::grow(std::size_t n) {
    const std::size_t limit = static_cast<std::size_t>(PY_SSIZE_T_MAX) - 1;
    // Written as n > limit - len_ so that len_ + n cannot wrap; a request beyond the largest host
    // bytes size fails as an allocation failure.
    if (n > limit - len_) throw std::bad_alloc();
    std::size_t want = std::max<std::size_t>({std::size_t{256}, len_ + n, cap_ > limit / 2 ? limit : cap_ * 2});
    if (bytes_ == nullptr) {
        // The first allocation creates an uninitialised bytes object of the full capacity; len_
        // tracks how much of it is real output.
        bytes_ = check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(want)));
    } else if (_PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(want)) < 0) {
        // On failure, _PyBytes_Resize has already released the object and cleared the pointer, so
        // the writer is reset to empty before the host error propagates, and the destructor has
        // nothing left to free.
        bytes_ = nullptr;
        data_ = nullptr;
        len_ = cap_ = 0;
        throw PyErrorSet{};
    }
    // The resize may move the storage, so the raw write pointer is refreshed every time.
    data_ = PyBytes_AS_STRING(bytes_);
    cap_ = want;
}

// Writes the marker and then the low width bytes of v, most significant first: put_be(0xcd,
// 0x1234, 2) yields cd 12 34. reserve(9) covers the widest case, one marker plus eight bytes.
void Writer::put_be(std::uint8_t marker, std::uint64_t v, int width) {
    reserve(9);
    char* out = data_ + len_;
    out[0] = static_cast<char>(marker);
    for (int k = 0; k < width; ++k) out[1 + k] = static_cast<char>(v >> (8 * (width - 1 - k)));
    len_ += static_cast<std::size_t>(1 + width);
}

// Picks the shortest unsigned form: 200 becomes cc c8, 70000 becomes ce 00 01 11 70, and values
// below 128 are written as the positive fixint byte itself.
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
    // Non-negative values share put_uint's encodings, so 5 encodes the same whether it arrives
    // signed or unsigned.
    if (v >= 0) return put_uint(static_cast<std::uint64_t>(v));
    // These are the two's-complement bits. put_be keeps only the low width bytes, which for a
    // value inside that width's signed range is its exact encoding: -100 gives d0 9c.
    const auto bits = static_cast<std::uint64_t>(v);
    if (v >= -32) {
        // The range -32..-1 fits the negative fixint byte, which is the low byte itself: -1 is ff
        // and -32 is e0.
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

// Reinterprets the float's bit pattern as an integer so that put_be can emit it most significant
// byte first, after marker ca.
void Writer::put_f32(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    put_be(0xca, bits, 4);
}

void Writer::put_f64(double v) {
    // Writes marker cb and the eight byte-swapped bits of the double directly, under the same
    // single capacity check as put_be.
    reserve(9);
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    bits = platform::bswap64(bits);
    char* out = data_ + len_;
    out[0] = static_cast<char>(0xcb);
    std::memcpy(out + 1, &bits, 8);
    len_ += 9;
}

// Shared by arrays and maps. Counts up to fix_max fit in the marker (fix_base + n); larger counts
// follow m16 or m32 as 16- or 32-bit values, so an array of 20 gets dc 00 14. A count past 32 bits
// writes nothing and sets failed_, which finish reports.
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

namespace {

// memcpy for the short strings that dominate keys and ids, without a call.
inline void copy_bytes(char* dst, const char* src, std::size_t n) noexcept {
    // Two overlapping 8-byte windows cover any length from 8 to 16; for n = 12, bytes 4..7 are
    // written twice with the same values. Both loads happen before either store.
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

}  // namespace

// Inlined into the host conversion's string path; put_str is the out-of-line entry for other
// callers.
LVX_ALWAYS_INLINE void Writer::put_str_inline(std::string_view s) {
    const std::size_t n = s.size();
    // Header and bytes under one capacity check.
    reserve(n + 5);
    char* out = data_ + len_;
    // fixstr holds lengths up to 31 in the marker. Longer strings use str8, str16 or str32 with a
    // big-endian length, so a 40-byte string starts d9 28.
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
        // A string longer than 32 bits writes nothing and marks the writer failed; finish then
        // raises instead of returning bytes.
        failed_ = true;
        return;
    }
    if (n <= 16) {
        copy_bytes(out, s.data(), n);
    } else if (n <= 32) {
        std::memcpy(out, s.data(), 16);
        std::memcpy(out + n - 16, s.data() + n - 16, 16);
    } else {
        std::memcpy(out, s.data(), n);
    }
    // The new length is measured from the write pointer, which already sits past whichever header
    // size was chosen.
    len_ = static_cast<std::size_t>(out + n - data_);
}

void Writer::put_str(std::string_view s) { put_str_inline(s); }

// Binary data has no fixed-size form, so even an empty payload takes two bytes, c4 00. The header
// and the payload are reserved separately.
void Writer::put_bin(std::string_view s) {
    const std::size_t n = s.size();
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
    // The copy is skipped for an empty payload, whose data pointer need not point at any storage.
    if (n != 0) std::memcpy(data_ + len_, s.data(), n);
    len_ += n;
}

// Payloads of exactly 1, 2, 4, 8 or 16 bytes use the fixext markers, where the length is implied.
// Any other size, zero included, gets ext8/16/32 with an explicit length, so 3 bytes of type 5
// become c7 03 05 followed by the payload.
void Writer::put_ext(std::int8_t type, std::string_view s) {
    const std::size_t n = s.size();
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
    // The type byte follows the header in both forms.
    put_byte(static_cast<std::uint8_t>(type));
    reserve(n);
    if (n != 0) std::memcpy(data_ + len_, s.data(), n);
    len_ += n;
}

namespace {
// Byte size of the array or map header that put_header writes for n elements: 1 up to 15, 3 up to
// 65535, otherwise 5.
std::size_t header_size(std::size_t n) { return n <= 15 ? 1 : n <= 0xffff ? 3 : 5; }
}  // namespace

void Writer::rewrite_header(std::size_t at, std::size_t old_n, std::size_t new_n, bool map) {
    // Only ever called with new_n < old_n (a list that shrank while it was
    // written), so the new header is never longer than the old one.
    const std::size_t old_size = header_size(old_n);
    const std::size_t new_size = header_size(new_n);
    // Everything written after the old header, i.e. the elements already emitted.
    const std::size_t body = len_ - at - old_size;
    // When the count drops across a size boundary, the elements move left to close the gap. If 20
    // were announced (3-byte header) but 10 written (1-byte header), the body shifts down by 2 and
    // 9a is written at at.
    if (new_size != old_size) std::memmove(data_ + at + new_size, data_ + at + old_size, body);
    // len_ is pointed at the header so that the normal header writer overwrites it in place.
    // Capacity already covers it, because the old, longer output fit.
    len_ = at;
    if (map) {
        put_map_header(new_n);
    } else {
        put_array_header(new_n);
    }
    // Restores the length to the new header plus the moved body.
    len_ = at + new_size + body;
}

// Encodes a value tree recursively, with children in items order. A map announces its pair count
// and then emits keys and values alternately, as they are stored.
void Writer::put(const Value& v) {
    switch (v.type) {
        case Type::Nil: put_nil(); break;
        case Type::Boolean: put_bool(v.boolean); break;
        case Type::Integer:
            if (v.negative) {
                put_int(v.i);
            } else {
                put_uint(v.u);
            }
            break;
        case Type::Float32: put_f32(v.f32); break;
        case Type::Float64: put_f64(v.f64); break;
        case Type::String: put_str(v.bytes); break;
        case Type::Binary: put_bin(v.bytes); break;
        case Type::Extension: put_ext(v.ext_type, v.bytes); break;
        case Type::Array:
            put_array_header(v.items.size());
            for (const Value& item : v.items) put(item);
            break;
        case Type::Map:
            put_map_header(v.map_size());
            for (const Value& item : v.items) put(item);
            break;
    }
}

Ref Writer::finish() {
    // An oversized string, binary, extension or container count has set failed_ earlier; finish
    // raises instead of returning partial output.
    if (failed_) raise_write_error();
    // Nothing was ever written, so no buffer exists and an empty bytes object is returned.
    if (bytes_ == nullptr) return Ref::checked(PyBytes_FromStringAndSize("", 0));
    // Shrinks the over-allocated buffer to the bytes actually written before handing it out.
    if (_PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(len_)) < 0) {
        bytes_ = nullptr;
        data_ = nullptr;
        len_ = cap_ = 0;
        throw PyErrorSet{};
    }
    // Ownership of the bytes object passes to the caller and the writer is cleared, so its
    // destructor will not release the object.
    Ref out = Ref::steal(bytes_);
    bytes_ = nullptr;
    data_ = nullptr;
    len_ = cap_ = 0;
    return out;
}

void raise_write_error() { raise(PyExc_RuntimeError, std::string("msgpack encode: ") + kWriteError); }

// Turns one value tree into one bytes object; size overflows surface as a RuntimeError from
// finish.
Ref encode(const Value& v) {
    Writer w;
    w.put(v);
    return w.finish();
}

// ===========================================================================
// Host -> MessagePack
//
// One set of rules drives two sinks: the value-tree builder and the direct
// writer. A sink offers nil/boolean/integer/f64/str and begin/end for arrays
// and maps; `end_*` receives the number of elements actually written, which
// is smaller than the announced one only when a list shrank during the walk.

namespace {

// Each nested list or dict conversion holds one guard. Deeply nested host data therefore hits the
// host's recursion limit and raises through PyErrorSet instead of exhausting the C stack. The
// destructor leaves the level even when an exception unwinds.
class RecursionGuard {
public:
    RecursionGuard() {
        if (Py_EnterRecursiveCall(" while converting an object to MessagePack") != 0) throw PyErrorSet{};
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// UTF-8 of a str with each lone surrogate replaced by three U+FFFD (the
// result of writing surrogates in their three-byte form and decoding that
// with replacement).
std::string utf8_replacing_surrogates(PyObject* s) {
    // Encodes each code point by hand; the reserve is only a lower bound of one byte per code
    // point. An "a" followed by a lone U+D800 becomes 61 plus three copies of the replacement's
    // three bytes, ten bytes in all.
    std::string out;
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        const Py_UCS4 cp = PyUnicode_READ(kind, data, k);
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else if (cp >= 0xd800 && cp <= 0xdfff) {
            out.append("\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        }
    }
    return out;
}

// UTF-8 of a str, or false (error cleared) when it holds lone surrogates.
inline bool utf8_view(PyObject* s, std::string_view& out) {
    // A compact ASCII str stores exactly its UTF-8 bytes, so the view points at them with no
    // conversion.
    if (PyUnicode_IS_COMPACT_ASCII(s)) {
        out = std::string_view(static_cast<const char*>(PyUnicode_DATA(s)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(s)));
        return true;
    }
    Py_ssize_t n = 0;
    // PyUnicode_AsUTF8AndSize keeps the UTF-8 form inside the str, so the view stays valid as long
    // as s lives. Any failure, such as a lone surrogate, is cleared and reported as false.
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (p == nullptr) {
        PyErr_Clear();
        return false;
    }
    out = std::string_view(p, static_cast<std::size_t>(n));
    return true;
}

// First filters on the last dotted part of tp_name with plain string compares, and only then reads
// the type's __name__ and __module__ attributes. A failed lookup or a non-str attribute counts as
// no match, with the error cleared.
bool is_numpy_bool(PyTypeObject* t) {
    const char* name = t->tp_name;
    const char* dot = std::strrchr(name, '.');
    const char* last = dot != nullptr ? dot + 1 : name;
    if (std::strcmp(last, "bool") != 0 && std::strcmp(last, "bool_") != 0) return false;
    auto attr_is = [t](const char* attr, std::initializer_list<const char*> wanted) {
        Ref v = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), attr));
        if (!v || !PyUnicode_Check(v.get())) {
            PyErr_Clear();
            return false;
        }
        for (const char* w : wanted) {
            if (PyUnicode_CompareWithASCIIString(v.get(), w) == 0) return true;
        }
        return false;
    };
    return attr_is("__name__", {"bool_", "bool"}) && attr_is("__module__", {"numpy"});
}

template <class Sink>
void convert(PyObject* o, Sink& sink);

// Rule 8: the text of str(), lone surrogates replaced.
template <class Sink>
void convert_printed(PyObject* o, Sink& sink) {
    // The str result is held in s for the whole call, because the view may point into it.
    Ref s = Ref::checked(PyObject_Str(o));
    std::string_view view;
    if (utf8_view(s.get(), view)) {
        sink.str(view);
    } else {
        // str() output that holds lone surrogates goes through the by-hand encoder.
        sink.str(utf8_replacing_surrogates(s.get()));
    }
}

// Exact str, float, int in the signed 64-bit range, None and bool: written
// without running host code, so the caller need not hold a reference while
// they are converted. False (nothing written) for anything else.
// Out of line: keeps the string temporary out of the frames of the
// recursive conversion.
template <class Sink>
LVX_NOINLINE void convert_lone_surrogates(PyObject* o, Sink& sink) {
    sink.str(utf8_replacing_surrogates(o));
}

template <class Sink>
LVX_ALWAYS_INLINE bool convert_scalar(PyObject* o, Sink& sink) {
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyUnicode_Type) {
        std::string_view view;
        if (utf8_view(o, view)) {
            sink.str(view);
        } else {
            convert_lone_surrogates(o, sink);
        }
        return true;
    }
    if (t == &PyFloat_Type) {
        sink.f64(PyFloat_AS_DOUBLE(o));
        return true;
    }
    if (t == &PyLong_Type) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        // An int outside the signed 64-bit range reports overflow without setting an error.
        // Returning false sends it to convert, which falls back to a double or to its decimal
        // text.
        if (overflow != 0) return false;
        sink.integer(v);
        return true;
    }
    if (o == Py_None) {
        sink.nil();
        return true;
    }
    if (t == &PyBool_Type) {
        sink.boolean(o == Py_True);
        return true;
    }
    return false;
}

template <class Sink>
void convert_list(PyObject* list, Sink& sink) {
    RecursionGuard guard;
    // The announced count is the size at entry. The loop also stops when the list shrinks under
    // it: with n0 = 5 and a callback that removes two items while item 1 converts, items 0 to 2
    // are written, k ends at 3 and end_array learns 3 of 5. Items appended during the walk are
    // ignored.
    const Py_ssize_t n0 = PyList_GET_SIZE(list);
    const auto token = sink.begin_array(static_cast<std::size_t>(n0));
    Py_ssize_t k = 0;
    while (k < n0 && k < PyList_GET_SIZE(list)) {
        PyObject* item = PyList_GET_ITEM(list, k);
        if (PyFloat_CheckExact(item)) {
            // A run of floats (embeddings) runs no host code.
            const Py_ssize_t end = std::min(n0, PyList_GET_SIZE(list));
            // f64_run reads the list's item array directly and returns how many leading exact
            // floats it wrote, at least one because item is one. The bound uses the current size
            // in case the list has shrunk.
            k += static_cast<Py_ssize_t>(sink.f64_run(&PyList_GET_ITEM(list, k), static_cast<std::size_t>(end - k)));
            continue;
        }
        // k is advanced before converting, so it counts the element being written.
        ++k;
        if (convert_scalar(item, sink)) continue;
        // Host callbacks run by the conversion may drop the list's reference.
        Ref hold = Ref::borrow(item);
        convert(item, sink);
    }
    sink.end_array(token, static_cast<std::size_t>(n0), static_cast<std::size_t>(k));
}

// A large dict reserves output for all its entries from the size of its
// first entries.
inline constexpr Py_ssize_t kSampleEntries = 16;

template <class Sink>
void convert_dict(PyObject* dict, Sink& sink) {
    RecursionGuard guard;
    const Py_ssize_t n0 = PyDict_GET_SIZE(dict);
    const auto token = sink.begin_map(static_cast<std::size_t>(n0));
    Py_ssize_t pos = 0;
    Py_ssize_t seen = 0;
    PyObject* key;
    PyObject* value;
    for (;;) {
        // Checked before every step, as host dict iteration does: a change in size while an
        // earlier entry was being converted raises RuntimeError.
        if (PyDict_GET_SIZE(dict) != n0) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        if (!PyDict_Next(dict, &pos, &key, &value)) break;
        // Catches keys replaced at equal size, which would let iteration yield more entries than
        // were announced.
        if (++seen > n0) raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
        // Fires once, just before the 17th entry, and only for dicts of more than 64 entries; the
        // 16 completed entries serve as the sample.
        if (seen == kSampleEntries + 1 && n0 > 4 * kSampleEntries) sink.expect_more(token, kSampleEntries, static_cast<std::size_t>(n0));
        // Scalar keys and values are written without taking references. As soon as either needs
        // convert, which can run host code, the objects are held first.
        if (convert_scalar(key, sink)) {
            if (convert_scalar(value, sink)) continue;
            Ref v = Ref::borrow(value);
            convert(v.get(), sink);
            continue;
        }
        Ref k = Ref::borrow(key);
        Ref v = Ref::borrow(value);
        convert(k.get(), sink);
        convert(v.get(), sink);
    }
    // The count is normally n0, since any change in size has already raised above.
    sink.end_map(token, static_cast<std::size_t>(n0), static_cast<std::size_t>(seen));
}

// Objects that are not of an exact built-in type: the rules in order.
template <class Sink>
void convert_general(PyObject* o, Sink& sink) {
    PyTypeObject* t = Py_TYPE(o);
    // Tested first, so a numpy boolean is written as a MessagePack boolean rather than by the
    // integer or float rules below.
    if (is_numpy_bool(t)) {
        const int truth = PyObject_IsTrue(o);
        if (truth >= 0) return sink.boolean(truth != 0);
        PyErr_Clear();
    }
    PyNumberMethods* nb = t->tp_as_number;
    // int subclasses and objects with __index__ are converted through the index protocol when the
    // result fits in 64 signed bits. An error is cleared, and overflow falls through to the float
    // rule.
    if (PyLong_Check(o) || (nb != nullptr && nb->nb_index != nullptr)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
        } else if (overflow == 0) {
            return sink.integer(v);
        }
    }
    // float subclasses and objects offering __float__ or __index__ become a double, including an
    // int subclass too large for 64 bits. If this conversion fails too, the error is cleared and
    // the later rules apply.
    if (PyFloat_Check(o) || (nb != nullptr && (nb->nb_float != nullptr || nb->nb_index != nullptr))) {
        const double d = PyFloat_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
        } else {
            return sink.f64(d);
        }
    }
    // A str subclass holding lone surrogates falls through to its str() text, where they are
    // replaced.
    if (PyUnicode_Check(o)) {
        std::string_view view;
        if (utf8_view(o, view)) return sink.str(view);
    }
    // list and dict subclasses walk their storage the same way as the exact types.
    if (PyList_Check(o)) return convert_list(o, sink);
    if (PyDict_Check(o)) return convert_dict(o, sink);
    convert_printed(o, sink);
}

template <class Sink>
void convert(PyObject* o, Sink& sink) {
    // Exact built-in types are dispatched here without reaching the general rules; anything else,
    // subclasses included, goes to convert_general.
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyUnicode_Type) {
        std::string_view view;
        if (utf8_view(o, view)) return sink.str(view);
        return sink.str(utf8_replacing_surrogates(o));
    }
    if (t == &PyFloat_Type) return sink.f64(PyFloat_AS_DOUBLE(o));
    if (t == &PyLong_Type) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        // An int beyond 64 signed bits becomes a double when it fits, so 2**64 is written as
        // 1.8446744073709552e19. One too large for a double raises OverflowError, which is
        // cleared, and the int is written as its decimal text.
        if (overflow == 0) return sink.integer(v);
        const double d = PyLong_AsDouble(o);
        if (!(d == -1.0 && PyErr_Occurred())) return sink.f64(d);
        PyErr_Clear();
        return convert_printed(o, sink);
    }
    if (o == Py_None) return sink.nil();
    if (t == &PyBool_Type) return sink.boolean(o == Py_True);
    if (t == &PyDict_Type) return convert_dict(o, sink);
    if (t == &PyList_Type) return convert_list(o, sink);
    convert_general(o, sink);
}

// Builds a Value tree from the conversion events. Map keys and values each take one slot,
// alternately, which gives the key-first layout of push_entry.
struct TreeSink {
    Value root;
    // Only the innermost container ever gains elements. Emplacing into it can move its own items,
    // but never the outer Values these pointers refer to.
    std::vector<Value*> open;  // containers being filled, innermost last

    Value& slot() {
        // With nothing open, the event fills the root: either a top-level scalar or the outermost
        // container.
        if (open.empty()) return root;
        return open.back()->items.emplace_back();
    }
    void nil() { slot() = Value::nil(); }
    void boolean(bool b) { slot() = Value::of_bool(b); }
    void integer(long long v) { slot() = Value::of_int(v); }
    void f64(double d) { slot() = Value::of_f64(d); }
    void str(std::string_view s) {
        Value& v = slot();
        v.type = Type::String;
        v.bytes.assign(s);
    }
    // The token and counts are unused. The tree holds exactly the elements written, so a list that
    // shrank needs no repair.
    int begin_array(std::size_t) {
        Value& v = slot();
        v.type = Type::Array;
        open.push_back(&v);
        return 0;
    }
    void end_array(int, std::size_t, std::size_t) { open.pop_back(); }
    int begin_map(std::size_t) {
        Value& v = slot();
        v.type = Type::Map;
        open.push_back(&v);
        return 0;
    }
    void end_map(int, std::size_t, std::size_t) { open.pop_back(); }
    void expect_more(int, std::size_t, std::size_t) {}
    // Stops at the first element that is not an exact float and returns how many it took.
    std::size_t f64_run(PyObject* const* items, std::size_t n) {
        std::size_t k = 0;
        for (; k < n && PyFloat_CheckExact(items[k]); ++k) f64(PyFloat_AS_DOUBLE(items[k]));
        return k;
    }
};

}  // namespace

// Streams conversion events straight into a Writer's buffer, writing through its data_ and len_
// for the hot cases.
struct HostWriter {
    Writer& w;
    void nil() { w.put_nil(); }
    void boolean(bool b) { w.put_bool(b); }
    void integer(long long v) {
        // 0..127 is the single positive fixint byte, which skips put_int's range tests.
        if (v >= 0 && v < 128) {
            w.put_byte(static_cast<std::uint8_t>(v));
        } else {
            w.put_int(v);
        }
    }
    // Produces the same bytes as Writer::put_f64.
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
            // One capacity check covers up to 512 doubles of 9 bytes each, 4608 bytes. With 1000
            // floats and a str at index 700, the first block writes 0..511, the second writes
            // 512..699 and stops, and 700 is returned.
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
            // Counts only the doubles actually written, not the whole reserved block.
            w.len_ += 9 * (k - start);
            // A non-float ended the block early, so the run is over.
            if (k < stop) break;
        }
        return k;
    }
    // The token is the output offset of the header, which end_array needs in order to rewrite it.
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
        // per is the average number of bytes per entry so far, rounded down, plus one, measured
        // from the map's header. With the header at 0 and 803 bytes after 16 entries of a
        // 1000-entry map: per = 51, rest = 984, want = 50184 + 6273 = 56457 bytes.
        const std::size_t per = (w.len_ - at) / done + 1;
        const std::size_t rest = total - done;
        // Skips the reservation when the estimate would pass 2^40 bytes. The test divides instead
        // of multiplying, so per * rest cannot overflow.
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

// The tree form: the whole host object is converted first, and the tree can then be encoded or
// inspected.
Value from_host(PyObject* obj) {
    TreeSink sink;
    convert(obj, sink);
    return std::move(sink.root);
}

// The streaming form: no intermediate tree is built.
void Writer::put_host(PyObject* obj) {
    HostWriter sink{*this};
    convert(obj, sink);
}

Ref encode_host(PyObject* obj) {
    Writer w;
    w.put_host(obj);
    return w.finish();
}

// ===========================================================================
// UTF-8 validation

bool is_valid_utf8(std::string_view s) noexcept {
    // Accepts well-formed UTF-8 only: shortest forms, no surrogate code points and nothing above
    // U+10FFFF.
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        if (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            // Skips eight ASCII bytes at once when no high bit is set in the word.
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
        // Lead bytes c0 and c1 could only start overlong two-byte forms, so they fall to the
        // rejecting else below along with other invalid leads.
        if (c >= 0xc2 && c <= 0xdf) {
            need = 1;
        } else if (c >= 0xe0 && c <= 0xef) {
            need = 2;
            // After e0 the second byte must be at least a0 to be a shortest form; after ed it is
            // capped at 9f to exclude the surrogate range.
            if (c == 0xe0) lo = 0xa0;
            if (c == 0xed) hi = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            need = 3;
            // After f0 the second byte must be at least 90 to avoid overlong forms; after f4 it is
            // capped at 8f so nothing exceeds U+10FFFF.
            if (c == 0xf0) lo = 0x90;
            if (c == 0xf4) hi = 0x8f;
        } else {
            return false;
        }
        // The lead and all need continuation bytes must be present: e2 82 at the end gives need 2
        // with only 2 bytes left, so the result is false.
        if (static_cast<std::size_t>(end - p) <= need) return false;
        // The second byte gets the narrowed range; later ones only need the 10xxxxxx pattern.
        if (p[1] < lo || p[1] > hi) return false;
        for (std::size_t k = 2; k <= need; ++k) {
            if ((p[k] & 0xc0) != 0x80) return false;
        }
        p += need + 1;
    }
    return true;
}

// ===========================================================================
// Reader

namespace {

// The head of a value: its marker and fixed-size fields, not its payload.
struct Head {
    Type type = Type::Nil;
    bool boolean = false;
    Integer integer;
    float f32 = 0.0f;
    double f64 = 0.0;
    // Every length and count form is at most 32 bits, so uint32 holds them without loss.
    std::uint32_t n = 0;  // payload length or element count
    std::int8_t ext = 0;
};

// Big-endian unsigned load of width bytes: 01 02 gives 0x0102.
inline std::uint64_t load_be(const std::uint8_t* p, int width) noexcept {
    std::uint64_t v = 0;
    for (int k = 0; k < width; ++k) v = (v << 8) | p[k];
    return v;
}

// Units a value of this type costs (itself plus its payload or elements).
inline int cost_of(Type t) noexcept {
    // Children receive by value the budget left after their parent's charge, so siblings do not
    // share it and the budget limits weighted nesting depth. Starting from 10, five nested empty
    // arrays are accepted; a sixth drives the budget to -2 and fails.
    switch (t) {
        case Type::String:
        case Type::Extension: return 3;
        case Type::Binary:
        case Type::Array:
        case Type::Map: return 2;
        default: return 1;
    }
}

}  // namespace

// A direct-mapped cache of host str objects for short map keys, one per slot. A colliding key
// simply replaces the slot's entry.
struct Reader::KeyCache {
    // A power of two, so hash can reduce its result with a mask.
    static constexpr std::size_t kSlots = 512;
    static constexpr std::size_t kMaxLen = 64;
    struct Slot {
        // Points at the key bytes in the input. Lookups compare contents, so an equal key at
        // another position still hits.
        const std::uint8_t* p = nullptr;
        std::size_t n = 0;
        PyObject* str = nullptr;  // owned
    };
    Slot slots[kSlots];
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
            // Keys under 4 bytes mix their first, middle and last byte, so n = 3 uses bytes 0, 1
            // and 2. An empty key hashes only its length.
            a = p[0] | (std::uint64_t{p[n / 2]} << 8) | (std::uint64_t{p[n - 1]} << 16);
        }
        // Multiplies both halves by odd constants, folds the high bits down and keeps the low 9
        // bits for the 512 slots.
        std::uint64_t h = (a * 0x9e3779b97f4a7c15ull) ^ ((b + n) * 0xc2b2ae3d27d4eb4full);
        h ^= h >> 31;
        return static_cast<std::size_t>(h) & (kSlots - 1);
    }
};

// Deletes the cache, which is created only when the first key is cached; deleting it releases
// every str it holds.
Reader::~Reader() { delete keys_; }

// Hands out the next n input bytes and advances, or fails and leaves the position unchanged.
bool Reader::take(std::size_t n, const std::uint8_t*& out) noexcept {
    if (remaining() < n) return false;
    out = p_;
    p_ += n;
    return true;
}

namespace {

// Reads the head at p (p < end guaranteed by the caller's check) and
// advances p past it. False when the head runs past the end.
inline bool read_head(const std::uint8_t*& p, const std::uint8_t* end, Head& h) noexcept {
    if (p >= end) return false;
    const std::uint8_t m = *p++;
    auto fixed = [&](int width, std::uint64_t& v) {
        if (static_cast<std::size_t>(end - p) < static_cast<std::size_t>(width)) return false;
        v = load_be(p, width);
        p += width;
        return true;
    };
    std::uint64_t v = 0;
    // Positive fixint: the marker itself is the value, 0 to 127.
    if (m <= 0x7f) {
        h.type = Type::Integer;
        h.integer = Integer{false, m, 0};
        return true;
    }
    // Negative fixint: the marker read as int8, so ff is -1 and e0 is -32.
    if (m >= 0xe0) {
        h.type = Type::Integer;
        h.integer = Integer{true, 0, static_cast<std::int8_t>(m)};
        return true;
    }
    // fixmap, fixarray and fixstr carry their count or length in the marker's low 4, 4 and 5 bits.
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
        // c1, which the format leaves unused, is read as nil.
        case 0xc1:
            h.type = Type::Nil;
            return true;
        case 0xc2:
        case 0xc3:
            h.type = Type::Boolean;
            h.boolean = m == 0xc3;
            return true;
        case 0xc4:
        case 0xc5:
        case 0xc6: {
            const int w = m == 0xc4 ? 1 : m == 0xc5 ? 2 : 4;
            if (!fixed(w, v)) return false;
            h.type = Type::Binary;
            h.n = static_cast<std::uint32_t>(v);
            return true;
        }
        case 0xc7:
        case 0xc8:
        case 0xc9: {
            // ext8/16/32: the length comes first, then the signed type byte.
            const int w = m == 0xc7 ? 1 : m == 0xc8 ? 2 : 4;
            if (!fixed(w, v)) return false;
            h.n = static_cast<std::uint32_t>(v);
            std::uint64_t type_byte;
            if (!fixed(1, type_byte)) return false;
            h.type = Type::Extension;
            h.ext = static_cast<std::int8_t>(static_cast<std::uint8_t>(type_byte));
            return true;
        }
        case 0xca: {
            if (!fixed(4, v)) return false;
            const auto bits = static_cast<std::uint32_t>(v);
            std::memcpy(&h.f32, &bits, 4);
            h.type = Type::Float32;
            return true;
        }
        case 0xcb: {
            if (!fixed(8, v)) return false;
            // load_be has already assembled the big-endian bytes into a number, so its bit pattern
            // is the double.
            std::memcpy(&h.f64, &v, 8);
            h.type = Type::Float64;
            return true;
        }
        case 0xcc:
        case 0xcd:
        case 0xce:
        case 0xcf: {
            // Width 1, 2, 4 or 8 for cc, cd, ce and cf.
            const int w = 1 << (m - 0xcc);
            if (!fixed(w, v)) return false;
            h.type = Type::Integer;
            h.integer = Integer{false, v, 0};
            return true;
        }
        case 0xd0:
        case 0xd1:
        case 0xd2:
        case 0xd3: {
            const int w = 1 << (m - 0xd0);
            if (!fixed(w, v)) return false;
            // Sign-extend the w-byte two's complement value.
            const int shift = 64 - 8 * w;
            // Shifting the w-byte value to the top and back arithmetically extends its sign: d0 ff
            // gives v = 0xff, shift 56 and s = -1.
            const auto s = static_cast<std::int64_t>(v << shift) >> shift;
            h.type = Type::Integer;
            // A non-negative signed encoding is stored as unsigned, so 5 reads the same from 05,
            // cc 05 or d0 05.
            h.integer = s < 0 ? Integer{true, 0, s} : Integer{false, static_cast<std::uint64_t>(s), 0};
            return true;
        }
        case 0xd4:
        case 0xd5:
        case 0xd6:
        case 0xd7:
        case 0xd8: {
            std::uint64_t type_byte;
            if (!fixed(1, type_byte)) return false;
            h.type = Type::Extension;
            // fixext sizes 1, 2, 4, 8 and 16 for d4 to d8. Only the type byte is read here; the
            // payload is left for the caller.
            h.n = 1u << (m - 0xd4);
            h.ext = static_cast<std::int8_t>(static_cast<std::uint8_t>(type_byte));
            return true;
        }
        case 0xd9:
        case 0xda:
        case 0xdb: {
            const int w = m == 0xd9 ? 1 : m == 0xda ? 2 : 4;
            if (!fixed(w, v)) return false;
            h.type = Type::String;
            h.n = static_cast<std::uint32_t>(v);
            return true;
        }
        case 0xdc:
        case 0xdd:
            if (!fixed(m == 0xdc ? 2 : 4, v)) return false;
            h.type = Type::Array;
            h.n = static_cast<std::uint32_t>(v);
            return true;
        case 0xde:
        case 0xdf:
            if (!fixed(m == 0xde ? 2 : 4, v)) return false;
            h.type = Type::Map;
            h.n = static_cast<std::uint32_t>(v);
            return true;
        default:
            return false;  // unreachable: every byte is handled above
    }
}

// Reads a head and charges its cost; `budget` becomes the budget of the
// elements of an array or map.
inline bool read_charged(const std::uint8_t*& p, const std::uint8_t* end, Head& h, int& budget) noexcept {
    if (!read_head(p, end, h)) return false;
    budget -= cost_of(h.type);
    // True only when the head was complete and the charge left the budget non-negative.
    return budget >= 0;
}

// Skips one value (used by well_formed and Reader::skip).
bool skip_value(const std::uint8_t*& p, const std::uint8_t* end, int budget) noexcept {
    // On success, p sits just past the value. Payload types skip h.n bytes after a bounds check;
    // an array skips n values and a map 2n, each with this level's remaining budget.
    Head h;
    if (!read_charged(p, end, h, budget)) return false;
    switch (h.type) {
        case Type::String:
        case Type::Binary:
        case Type::Extension:
            if (static_cast<std::size_t>(end - p) < h.n) return false;
            p += h.n;
            return true;
        case Type::Array:
            for (std::uint32_t k = 0; k < h.n; ++k) {
                if (!skip_value(p, end, budget)) return false;
            }
            return true;
        case Type::Map:
            for (std::uint32_t k = 0; k < h.n; ++k) {
                if (!skip_value(p, end, budget) || !skip_value(p, end, budget)) return false;
            }
            return true;
        default:
            return true;
    }
}

Ref host_integer(const Integer& v) {
    return v.negative ? to_py_int(v.i) : to_py_uint(v.u);
}

inline bool is_ascii(const std::uint8_t* p, std::size_t n) noexcept {
    std::size_t k = 0;
    std::uint64_t acc = 0;
    for (; k + 8 <= n; k += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + k, 8);
        acc |= w;
    }
    for (; k < n; ++k) acc |= p[k];
    return (acc & 0x8080808080808080ull) == 0;
}

// A str from bytes; "" when they are not valid UTF-8.
Ref host_str(const std::uint8_t* p, std::size_t n) {
    // ASCII bytes are copied into a new compact ASCII str, bypassing the decoder.
    if (is_ascii(p, n)) {
        PyObject* a = check(PyUnicode_New(static_cast<Py_ssize_t>(n), 127));
        if (n != 0) std::memcpy(PyUnicode_DATA(a), p, n);
        return Ref::steal(a);
    }
    PyObject* s = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(p), static_cast<Py_ssize_t>(n), nullptr);
    if (s == nullptr) {
        // Only a decode error means invalid UTF-8, and it becomes an empty str; any other host
        // error, such as a failed allocation, propagates.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw PyErrorSet{};
        PyErr_Clear();
        s = check(PyUnicode_FromStringAndSize("", 0));
    }
    return Ref::steal(s);
}

}  // namespace

bool well_formed(std::string_view data) noexcept {
    const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
    // Only the first value is checked; any bytes after it are not examined.
    return skip_value(p, p + data.size(), kBudget);
}

// Classifies the next value from its marker alone, without consuming it or checking that the rest
// is present. The ranges follow read_head.
std::optional<Type> Reader::peek() const noexcept {
    if (p_ >= end_) return std::nullopt;
    const std::uint8_t m = *p_;
    if (m <= 0x7f || m >= 0xe0) return Type::Integer;
    if (m <= 0x8f) return Type::Map;
    if (m <= 0x9f) return Type::Array;
    if (m <= 0xbf) return Type::String;
    if (m <= 0xc1) return Type::Nil;
    if (m <= 0xc3) return Type::Boolean;
    if (m <= 0xc6) return Type::Binary;
    if (m <= 0xc9) return Type::Extension;
    if (m == 0xca) return Type::Float32;
    if (m == 0xcb) return Type::Float64;
    if (m <= 0xd3) return Type::Integer;
    if (m <= 0xd8) return Type::Extension;
    if (m <= 0xdb) return Type::String;
    if (m <= 0xdd) return Type::Array;
    return Type::Map;
}

bool Reader::read_array_header(std::uint32_t& n, int& budget) noexcept {
    Head h;
    // The caller's budget is charged, so the elements it reads next get what is left. On a type
    // mismatch the head has already been consumed.
    if (!read_charged(p_, end_, h, budget) || h.type != Type::Array) return false;
    n = h.n;
    return true;
}

bool Reader::read_map_header(std::uint32_t& n, int& budget) noexcept {
    Head h;
    if (!read_charged(p_, end_, h, budget) || h.type != Type::Map) return false;
    n = h.n;
    return true;
}

bool Reader::read_str(std::string_view& out, bool& valid, int budget) noexcept {
    Head h;
    const std::uint8_t* payload;
    // The view points into the input. Invalid UTF-8 is still returned, with valid set to false.
    if (!read_charged(p_, end_, h, budget) || h.type != Type::String || !take(h.n, payload)) return false;
    out = std::string_view(reinterpret_cast<const char*>(payload), h.n);
    valid = is_valid_utf8(out);
    return true;
}

bool Reader::read_int(Integer& out, int budget) noexcept {
    Head h;
    if (!read_charged(p_, end_, h, budget) || h.type != Type::Integer) return false;
    out = h.integer;
    return true;
}

bool Reader::skip(int budget) noexcept { return skip_value(p_, end_, budget); }

// Builds the tree in place; on failure, out holds whatever was read so far.
bool Reader::read_value(Value& out, int budget) {
    Head h;
    if (!read_charged(p_, end_, h, budget)) return false;
    out.type = h.type;
    const std::uint8_t* payload;
    switch (h.type) {
        case Type::Nil: return true;
        case Type::Boolean: out.boolean = h.boolean; return true;
        case Type::Integer:
            out.negative = h.integer.negative;
            out.u = h.integer.u;
            out.i = h.integer.i;
            return true;
        case Type::Float32: out.f32 = h.f32; return true;
        case Type::Float64: out.f64 = h.f64; return true;
        case Type::String:
        case Type::Binary:
        case Type::Extension:
            if (!take(h.n, payload)) return false;
            out.bytes.assign(reinterpret_cast<const char*>(payload), h.n);
            // Only strings record UTF-8 validity. ext_type is copied for every payload type and is
            // 0 unless the head was an extension.
            if (h.type == Type::String) out.valid_utf8 = is_valid_utf8(out.bytes);
            out.ext_type = h.ext;
            return true;
        case Type::Array:
        case Type::Map: {
            // A map counts both keys and values. A df header claiming 4294967295 pairs with 10
            // bytes left gives count 8589934590, which exceeds the remaining bytes, so the read
            // fails before reserving anything.
            const std::size_t count = h.type == Type::Map ? std::size_t{2} * h.n : h.n;
            // Every element takes at least one byte of input.
            if (count > remaining()) return false;
            out.items.reserve(count);
            for (std::size_t k = 0; k < count; ++k) {
                // Each element is appended before it is read, so a failure leaves a partial
                // element at the end.
                if (!read_value(out.items.emplace_back(), budget)) return false;
            }
            return true;
        }
    }
    return false;
}

namespace {

// Equality of two short byte strings of length n, without a call for n <= 16.
inline bool same_bytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) noexcept {
    // Overlapping front and back windows, as in copy_bytes, compare lengths 4 to 16 with two loads
    // per side.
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

PyObject* Reader::host_key(std::string_view bytes) {
    // The cache is created on first use and lives as long as the Reader.
    if (keys_ == nullptr) keys_ = new KeyCache();
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    KeyCache::Slot& slot = keys_->slots[KeyCache::hash(p, bytes.size())];
    // A hit needs a filled slot with the same length and bytes. The returned pointer is a borrowed
    // reference owned by the cache.
    if (slot.str != nullptr && slot.n == bytes.size() && same_bytes(slot.p, p, bytes.size())) return slot.str;
    // The str is built before the slot is touched, so a failure leaves the old entry intact.
    Ref s = host_str(p, bytes.size());
    Py_XDECREF(slot.str);
    slot.p = p;
    slot.n = bytes.size();
    slot.str = s.release();
    return slot.str;
}

// An empty Ref without a host error set means malformed, truncated or over-budget input; host
// errors are thrown as PyErrorSet.
Ref Reader::read_host(int budget) {
    Head h;
    if (!read_charged(p_, end_, h, budget)) return {};
    const std::uint8_t* payload;
    switch (h.type) {
        case Type::Nil: return none();
        case Type::Boolean: return to_py_bool(h.boolean);
        case Type::Integer: return host_integer(h.integer);
        case Type::Float32: return to_py_float(static_cast<double>(h.f32));
        case Type::Float64: return to_py_float(h.f64);
        case Type::String:
            if (!take(h.n, payload)) return {};
            return host_str(payload, h.n);
        case Type::Binary:
            if (!take(h.n, payload)) return {};
            return to_py_bytes(std::string_view(reinterpret_cast<const char*>(payload), h.n));
        case Type::Extension:
            // Extension payloads are skipped and read as None.
            if (!take(h.n, payload)) return {};
            return none();
        case Type::Array: {
            // Each element needs at least one byte, which bounds the size of the list preallocated
            // from the count.
            if (h.n > remaining()) return {};
            Ref list = new_list(static_cast<Py_ssize_t>(h.n));
            for (std::uint32_t k = 0; k < h.n; ++k) {
                // Float64 elements (embeddings) without the general dispatch;
                // a float costs 1 unit of the element budget.
                if (budget >= 1 && remaining() >= 9 && *p_ == 0xcb) {
                    std::uint64_t bits;
                    std::memcpy(&bits, p_ + 1, 8);
                    bits = platform::bswap64(bits);
                    double d;
                    std::memcpy(&d, &bits, 8);
                    p_ += 9;
                    list_set(list.get(), k, to_py_float(d));
                    continue;
                }
                Ref item = read_host(budget);
                if (!item) return {};
                list_set(list.get(), k, std::move(item));
            }
            return list;
        }
        case Type::Map: {
            // Each entry needs at least two bytes, one for the key and one for the value.
            if (h.n > remaining() / 2) return {};
            Ref dict = new_dict();
            for (std::uint32_t k = 0; k < h.n; ++k) {
                Ref key;
                // Short string keys repeat across records: share one str per
                // distinct key within this read.
                const std::uint8_t* q = p_;
                Head kh;
                // The head is read through copies of the position and the budget. A key that is
                // not a short string leaves p_ untouched, so read_host reads it from the start.
                int key_budget = budget;
                if (read_charged(q, end_, kh, key_budget) && kh.type == Type::String && kh.n <= KeyCache::kMaxLen) {
                    // A short string key whose payload runs past the end is malformed.
                    if (static_cast<std::size_t>(end_ - q) < kh.n) return {};
                    p_ = q + kh.n;
                    key = Ref::borrow(host_key(std::string_view(reinterpret_cast<const char*>(q), kh.n)));
                } else {
                    key = read_host(budget);
                    if (!key) return {};
                }
                Ref value = read_host(budget);
                if (!value) return {};
                // A repeated key keeps its last value. An unhashable key, such as an array, makes
                // PyDict_SetItem fail, and check_status reports the failure.
                check_status(PyDict_SetItem(dict.get(), key.get(), value.get()));
            }
            return dict;
        }
    }
    return {};
}

std::optional<Value> decode(std::string_view data) {
    Reader r(data);
    Value v;
    // Returns nullopt when the input is malformed, truncated or over budget; bytes after the first
    // value are ignored.
    if (!r.read_value(v, kBudget)) return std::nullopt;
    return v;
}

Ref decode_to_host(std::string_view data) {
    // The pause object is held for the whole read.
    const GcPause pause;
    Reader r(data);
    try {
        return r.read_host(kBudget);
    } catch (PyErrorSet&) {
        if (!well_formed(data)) {
            PyErr_Clear();
            return {};
        }
        throw;
    }
}

// ===========================================================================
// Value -> host

Ref to_host(const Value& v) {
    switch (v.type) {
        case Type::Nil:
        // Extensions map to None, as in Reader::read_host.
        case Type::Extension: return none();
        case Type::Boolean: return to_py_bool(v.boolean);
        case Type::Integer: return v.negative ? to_py_int(v.i) : to_py_uint(v.u);
        case Type::Float32: return to_py_float(static_cast<double>(v.f32));
        case Type::Float64: return to_py_float(v.f64);
        case Type::String:
            // A string the reader marked invalid becomes an empty str without being decoded.
            if (!v.valid_utf8) return Ref::checked(PyUnicode_FromStringAndSize("", 0));
            return host_str(reinterpret_cast<const std::uint8_t*>(v.bytes.data()), v.bytes.size());
        case Type::Binary: return to_py_bytes(v.bytes);
        case Type::Array: {
            Ref list = new_list(static_cast<Py_ssize_t>(v.items.size()));
            for (std::size_t k = 0; k < v.items.size(); ++k) list_set(list.get(), static_cast<Py_ssize_t>(k), to_host(v.items[k]));
            return list;
        }
        case Type::Map: {
            Ref dict = new_dict();
            // Pairs are inserted in order, so a repeated key keeps its last value.
            for (std::size_t k = 0; k < v.map_size(); ++k) {
                Ref key = to_host(v.key(k));
                Ref value = to_host(v.val(k));
                check_status(PyDict_SetItem(dict.get(), key.get(), value.get()));
            }
            return dict;
        }
    }
    return none();
}

}  // namespace lvx::msgpack
