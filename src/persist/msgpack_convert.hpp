// Host object -> MessagePack: the conversion rules (listed in msgpack.hpp),
// written once for every sink. A sink offers nil/boolean/integer/f64/str,
// f64_run for a run of exact floats in a list, and begin/end for arrays and
// maps; `end_*` receives the number of elements actually written, which is
// smaller than the announced one only when a list shrank during the walk.
// Sinks: the byte writer (msgpack_encode.cpp) and the value tree of the
// test probe.
#pragma once

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "module/core.hpp"
#include "module/host_read.hpp"
#include "platform/platform.hpp"
#include "text/bytes.hpp"

// The layout of a dict's entries, declared by the interpreter's internal
// headers; 3.11 only (those of 3.12 do not compile as C++, and 3.13 changed
// the table).
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000 && !defined(Py_LIMITED_API) && !defined(LVX_PUBLIC_API_ONLY)
#define LVX_DICT_ENTRIES 1
#ifndef Py_BUILD_CORE
#define Py_BUILD_CORE 1
#include <internal/pycore_dict.h>
#undef Py_BUILD_CORE
#else
#include <internal/pycore_dict.h>
#endif
#else
#define LVX_DICT_ENTRIES 0
#endif

namespace lvx::msgpack::detail {

// A container counts as one level of the interpreter's recursion limit
// once it descends into a nested container or other object that is not a
// plain scalar; one made of scalars alone is a leaf and is not counted.
class RecursionGuard {
public:
    RecursionGuard() = default;
    ~RecursionGuard() {
        if (entered_) Py_LeaveRecursiveCall();
    }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;

    // Before converting a child that is not a plain scalar.
    LVX_ALWAYS_INLINE void descend() {
        if (!entered_) enter();
    }

private:
    LVX_NOINLINE void enter() {
        if (Py_EnterRecursiveCall(" while converting an object to MessagePack") != 0) throw PyErrorSet{};
        entered_ = true;
    }
    bool entered_ = false;
};

// A dict walk in iteration order: PyDict_Next, called without its wrapper
// where the interpreter exports the inner function. On 3.11 the walk over a
// combined table (every dict but an instance's shared-key one) reads the
// entries in place, as the inner function does, without a call per entry;
// where the table is, and how many entries it holds, is read again by
// `reload`, which the owner calls after anything that may have run host
// code (and so changed the dict).
class DictWalk {
public:
    explicit DictWalk(PyObject* dict) noexcept : dict_(dict) { reload(); }

    LVX_ALWAYS_INLINE bool next(PyObject*& key, PyObject*& value) noexcept {
#if LVX_DICT_ENTRIES
        if (unicode_ != nullptr) return step(unicode_, key, value);
        if (general_ != nullptr) return step(general_, key, value);
#endif
#if PY_VERSION_HEX < 0x030D0000 && !defined(Py_LIMITED_API) && !defined(LVX_PUBLIC_API_ONLY)
        return _PyDict_Next(dict_, &pos_, &key, &value, nullptr) != 0;
#else
        return PyDict_Next(dict_, &pos_, &key, &value) != 0;
#endif
    }

    LVX_ALWAYS_INLINE void reload() noexcept {
#if LVX_DICT_ENTRIES
        const auto* mp = reinterpret_cast<const PyDictObject*>(dict_);
        unicode_ = nullptr;
        general_ = nullptr;
        if (mp->ma_values != nullptr) return;
        PyDictKeysObject* keys = mp->ma_keys;
        entries_ = keys->dk_nentries;
        if (DK_IS_UNICODE(keys)) {
            unicode_ = DK_UNICODE_ENTRIES(keys);
        } else {
            general_ = DK_ENTRIES(keys);
        }
#endif
    }

private:
#if LVX_DICT_ENTRIES
    template <class Entry>
    LVX_ALWAYS_INLINE bool step(const Entry* entries, PyObject*& key, PyObject*& value) noexcept {
        for (Py_ssize_t i = pos_; i < entries_; ++i) {
            if (entries[i].me_value == nullptr) continue;
            key = entries[i].me_key;
            value = entries[i].me_value;
            pos_ = i + 1;
            return true;
        }
        return false;
    }
    const PyDictUnicodeEntry* unicode_ = nullptr;
    const PyDictKeyEntry* general_ = nullptr;
    Py_ssize_t entries_ = 0;
#endif
    PyObject* dict_;
    Py_ssize_t pos_ = 0;
};

// UTF-8 of a str with each lone surrogate replaced by three U+FFFD (the
// result of writing surrogates in their three-byte form and decoding that
// with replacement).
inline std::string utf8_replacing_surrogates(PyObject* s) {
    std::string out;
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        const Py_UCS4 cp = PyUnicode_READ(kind, data, k);
        if (cp >= 0xd800 && cp <= 0xdfff) {
            out.append("\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
        } else {
            text::append_utf8(out, static_cast<char32_t>(cp));
        }
    }
    return out;
}

inline bool is_numpy_bool(PyTypeObject* t) {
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

// The value of an exact int held in one digit (most ints met in practice),
// read without a call; false for any other int.
LVX_ALWAYS_INLINE bool one_digit_int(PyObject* o, long long& v) noexcept {
#if defined(Py_LIMITED_API) || defined(LVX_PUBLIC_API_ONLY)
    (void)o;
    (void)v;
    return false;
#elif PY_VERSION_HEX >= 0x030C0000
    const auto* l = reinterpret_cast<const PyLongObject*>(o);
    if (!PyUnstable_Long_IsCompact(l)) return false;
    v = PyUnstable_Long_CompactValue(l);
    return true;
#else
    const Py_ssize_t size = Py_SIZE(o);
    if (size < -1 || size > 1) return false;
    v = size == 0 ? 0 : size * static_cast<long long>(reinterpret_cast<const PyLongObject*>(o)->ob_digit[0]);
    return true;
#endif
}

template <class Sink>
void convert(PyObject* o, Sink& sink);

// Writes a str: its UTF-8, or with lone surrogates their replacement. False
// when it took the replacement, after a failed encoding that created an
// exception.
template <class Sink>
LVX_ALWAYS_INLINE bool write_str(PyObject* s, Sink& sink) {
    std::string_view view;
    if (known_str_utf8(s, view)) {
        sink.str(view);
        return true;
    }
    sink.str(utf8_replacing_surrogates(s));
    return false;
}

// `convert` for an object that convert_scalar turned down: containers first.
template <class Sink>
void convert_nonscalar(PyObject* o, Sink& sink);

// The last rule: the text of str(), lone surrogates replaced.
template <class Sink>
void convert_printed(PyObject* o, Sink& sink) {
    Ref s = Ref::checked(PyObject_Str(o));
    write_str(s.get(), sink);
}

// What convert_scalar did.
enum class Scalar {
    kNone,     // not a plain scalar: nothing written
    kWritten,  // written without running host code or allocating objects
    // Written, after the interpreter created (and dropped) an exception:
    // that allocation may start a garbage collection, whose callbacks may
    // change the containers being walked.
    kWrittenSlow,
};

// An exact str that is not ASCII: its UTF-8, or with lone surrogates their
// replacement. The str is held throughout: the failed encoding creates an
// exception, whose collection may drop the container's reference. Out of
// line: keeps the string temporary out of the frames of the recursive
// conversion.
template <class Sink>
LVX_NOINLINE Scalar convert_str_held(PyObject* o, Sink& sink) {
    const Ref hold = Ref::borrow(o);
    return write_str(o, sink) ? Scalar::kWritten : Scalar::kWrittenSlow;
}

// Exact str, float, int in the signed 64-bit range, None and bool: written
// without running host code (but see kWrittenSlow: a str is then held by
// its own conversion), so the caller need not hold a reference while they
// are converted.
template <class Sink>
LVX_ALWAYS_INLINE Scalar convert_scalar(PyObject* o, Sink& sink) {
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyUnicode_Type) {
        if (!PyUnicode_IS_COMPACT_ASCII(o)) return convert_str_held(o, sink);
        sink.str(compact_ascii_view(o));
        return Scalar::kWritten;
    }
    if (t == &PyFloat_Type) {
        sink.f64(PyFloat_AS_DOUBLE(o));
        return Scalar::kWritten;
    }
    if (t == &PyLong_Type) {
        long long v;
        if (!one_digit_int(o, v)) {
            int overflow = 0;
            v = PyLong_AsLongLongAndOverflow(o, &overflow);
            if (overflow != 0) return Scalar::kNone;
        }
        sink.integer(v);
        return Scalar::kWritten;
    }
    if (o == Py_None) {
        sink.nil();
        return Scalar::kWritten;
    }
    if (t == &PyBool_Type) {
        sink.boolean(o == Py_True);
        return Scalar::kWritten;
    }
    return Scalar::kNone;
}

// The items of a list from item k on, once one is not a plain scalar or a
// float run starts; returns the number of items written. Scalars run no
// host code, so the list cannot change while they are written: its size and
// items are read again only after a conversion that may have run some.
template <class Sink>
LVX_NOINLINE Py_ssize_t convert_list_rest(PyObject* list, Py_ssize_t n0, Py_ssize_t k, Sink& sink) {
    RecursionGuard guard;
    Py_ssize_t n = std::min(n0, PyList_GET_SIZE(list));
    PyObject** items = reinterpret_cast<PyListObject*>(list)->ob_item;
    while (k < n) {
        PyObject* item = items[k];
        if (PyFloat_CheckExact(item)) {
            // A run of floats (embeddings).
            k += static_cast<Py_ssize_t>(sink.f64_run(items + k, static_cast<std::size_t>(n - k)));
            continue;
        }
        ++k;
        const Scalar done = convert_scalar(item, sink);
        if (done == Scalar::kWritten) continue;
        if (done == Scalar::kNone) {
            // Host callbacks run by the conversion may drop the list's
            // reference.
            Ref hold = Ref::borrow(item);
            guard.descend();
            // The next record starts loading while this one is written.
            if (k < n) platform::prefetch(items[k]);
            convert_nonscalar(item, sink);
        }
        n = std::min(n0, PyList_GET_SIZE(list));
        items = reinterpret_cast<PyListObject*>(list)->ob_item;
    }
    return k;
}

template <class Sink>
void convert_list(PyObject* list, Sink& sink) {
    const Py_ssize_t n0 = PyList_GET_SIZE(list);
    const auto token = sink.begin_array(static_cast<std::size_t>(n0));
    PyObject* const* items = reinterpret_cast<PyListObject*>(list)->ob_item;
    // Lists of strs, ints and other plain scalars (ids, tags) are written by
    // this loop alone.
    Py_ssize_t k = 0;
    for (; k < n0; ++k) {
        PyObject* item = items[k];
        if (Py_TYPE(item) == &PyFloat_Type) break;
        const Scalar done = convert_scalar(item, sink);
        if (done == Scalar::kWritten) continue;
        if (done == Scalar::kWrittenSlow) ++k;
        break;
    }
    if (k < n0) k = convert_list_rest(list, n0, k, sink);
    sink.end_array(token, static_cast<std::size_t>(n0), static_cast<std::size_t>(k));
}

// A large dict reserves output for all its entries from the size of its
// first entries.
inline constexpr Py_ssize_t kSampleEntries = 16;

// Dicts of at most this many entries are taken for records, whose keys
// repeat from one record to the next: a sink may offer `repeated_key(key)`,
// which writes the key from a cache of its own and returns true, or returns
// false (nothing written) to have the key converted as usual.
inline constexpr Py_ssize_t kRecordEntries = 32;

// The entries of a dict in iteration order; returns how many were written.
// `kRecord`: a dict of at most kRecordEntries entries (its keys go through
// the sink's cache of record keys, and it is too small for a size estimate).
// The dict is checked for changes, and the walk reloaded, after each
// conversion that may have run host code (scalars run none).
template <bool kRecord, class Sink, class Token>
LVX_ALWAYS_INLINE Py_ssize_t convert_entries(PyObject* dict, Py_ssize_t n0, Token token, Sink& sink, RecursionGuard& guard) {
    DictWalk walk(dict);
    Py_ssize_t seen = 0;
    PyObject* key;
    PyObject* value;
    const auto check = [&] {
        if (PyDict_GET_SIZE(dict) != n0) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        walk.reload();
    };
    while (walk.next(key, value)) {
        if (++seen > n0) raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
        bool key_written = false;
        if constexpr (kRecord) {
            if constexpr (requires { sink.repeated_key(key); }) key_written = sink.repeated_key(key);
        } else {
            if (seen == kSampleEntries + 1 && n0 > 4 * kSampleEntries) sink.expect_more(token, kSampleEntries, static_cast<std::size_t>(n0));
        }
        // A str key that is not ASCII may start a collection (see Scalar),
        // whose callbacks may drop the entry: its value is held meanwhile.
        Ref value_held;
        if (!key_written && Py_TYPE(key) == &PyUnicode_Type && !PyUnicode_IS_COMPACT_ASCII(key)) value_held = Ref::borrow(value);
        const Scalar key_done = key_written ? Scalar::kWritten : convert_scalar(key, sink);
        if (key_done != Scalar::kNone) {
            const Scalar done = convert_scalar(value, sink);
            if (done == Scalar::kWritten && key_done == Scalar::kWritten) continue;
            if (done == Scalar::kNone) {
                Ref v = Ref::borrow(value);
                guard.descend();
                convert_nonscalar(v.get(), sink);
            }
            check();
            continue;
        }
        Ref k = Ref::borrow(key);
        Ref v = Ref::borrow(value);
        guard.descend();
        convert(k.get(), sink);
        convert(v.get(), sink);
        check();
    }
    return seen;
}

template <class Sink>
void convert_dict(PyObject* dict, Sink& sink) {
    RecursionGuard guard;
    const Py_ssize_t n0 = PyDict_GET_SIZE(dict);
    const auto token = sink.begin_map(static_cast<std::size_t>(n0));
    const Py_ssize_t seen = n0 <= kRecordEntries ? convert_entries<true>(dict, n0, token, sink, guard) : convert_entries<false>(dict, n0, token, sink, guard);
    sink.end_map(token, static_cast<std::size_t>(n0), static_cast<std::size_t>(seen));
}

// Objects that are not of an exact built-in type: the rules in order.
template <class Sink>
void convert_general(PyObject* o, Sink& sink) {
    PyTypeObject* t = Py_TYPE(o);
    if (is_numpy_bool(t)) {
        const int truth = PyObject_IsTrue(o);
        if (truth >= 0) return sink.boolean(truth != 0);
        PyErr_Clear();
    }
    PyNumberMethods* nb = t->tp_as_number;
    if (PyLong_Check(o) || (nb != nullptr && nb->nb_index != nullptr)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
        } else if (overflow == 0) {
            return sink.integer(v);
        }
    }
    if (PyFloat_Check(o) || (nb != nullptr && (nb->nb_float != nullptr || nb->nb_index != nullptr))) {
        const double d = PyFloat_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
        } else {
            return sink.f64(d);
        }
    }
    if (PyUnicode_Check(o)) {
        std::string_view view;
        if (known_str_utf8(o, view)) return sink.str(view);
    }
    if (PyList_Check(o)) return convert_list(o, sink);
    if (PyDict_Check(o)) return convert_dict(o, sink);
    convert_printed(o, sink);
}

template <class Sink>
void convert(PyObject* o, Sink& sink) {
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyUnicode_Type) {
        write_str(o, sink);
        return;
    }
    if (t == &PyFloat_Type) return sink.f64(PyFloat_AS_DOUBLE(o));
    if (t == &PyLong_Type) {
        long long v;
        if (one_digit_int(o, v)) return sink.integer(v);
        int overflow = 0;
        v = PyLong_AsLongLongAndOverflow(o, &overflow);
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

template <class Sink>
void convert_nonscalar(PyObject* o, Sink& sink) {
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyDict_Type) return convert_dict(o, sink);
    if (t == &PyList_Type) return convert_list(o, sink);
    convert(o, sink);
}

}  // namespace lvx::msgpack::detail
