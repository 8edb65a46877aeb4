// Reading values out of host dicts: the one place that decides what a missing,
// unreadable or mistyped field becomes.
//
// Lookups go straight to the dict's own storage (no __getitem__/__missing__
// of a subclass). A lookup still runs host code when a stored key's hash
// equals the field's (that key's __eq__), and that code may raise: a lookup's
// name says whether such an exception propagates (`lookup_or_raise`) or counts
// as a missing field (`lookup_or_missing`).
//
// Value readers (`*_or_empty`, `*_or`, `optional_*`) never raise and never
// leave an exception set: a value of the wrong type or one that fails to
// convert reads as the stated default or as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "module/core.hpp"

namespace lvx {

// A str read out of a record: holds a reference to the str so that `view`
// stays valid whatever happens to the record afterwards.
struct TextRef {
    Ref owner;
    std::string_view view;
};

// --- lookups ---------------------------------------------------------------

// Value under key, held; empty when missing. An exception raised by the
// lookup (or by creating the key) propagates as PyErrorSet.
inline Ref lookup_or_raise(PyObject* dict, PyObject* key) {
    PyObject* v = PyDict_GetItemWithError(dict, key);
    if (v == nullptr && PyErr_Occurred()) throw PyErrorSet{};
    return Ref::borrow(v);
}
inline Ref lookup_or_raise(PyObject* dict, const Key& key) { return lookup_or_raise(dict, key.get()); }

// Value under key, held; empty when missing, when the lookup raised or when
// the key could not be created (the exception is cleared).
inline Ref lookup_or_missing(PyObject* dict, PyObject* key) noexcept {
    PyObject* v = PyDict_GetItemWithError(dict, key);
    if (v == nullptr && PyErr_Occurred()) PyErr_Clear();
    return Ref::borrow(v);
}
inline Ref lookup_or_missing(PyObject* dict, const Key& key) noexcept {
    PyObject* k;
    try {
        k = key.get();
    } catch (const PyErrorSet&) {
        PyErr_Clear();
        return {};
    }
    return lookup_or_missing(dict, k);
}

// --- values ----------------------------------------------------------------

// The text of a compact ASCII str (PyUnicode_IS_COMPACT_ASCII), whose
// characters follow its header.
inline std::string_view compact_ascii_view(PyObject* s) noexcept {
    return {reinterpret_cast<const char*>(reinterpret_cast<const PyASCIIObject*>(s) + 1), static_cast<std::size_t>(PyUnicode_GET_LENGTH(s))};
}

// UTF-8 text of a str (subclasses too), or false (error cleared) when it
// holds lone surrogates. ASCII strings are read in place; any other may
// create an exception, and so start a garbage collection: hold `s`.
inline bool known_str_utf8(PyObject* s, std::string_view& out) noexcept {
    if (PyUnicode_IS_COMPACT_ASCII(s)) {
        out = compact_ascii_view(s);
        return true;
    }
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (p == nullptr) {
        PyErr_Clear();
        return false;
    }
    out = std::string_view(p, static_cast<std::size_t>(n));
    return true;
}

// UTF-8 text of `value` when it is a str that encodes as UTF-8; false (and
// nothing set) otherwise.
inline bool str_utf8(PyObject* value, std::string_view& out) noexcept {
    return value != nullptr && PyUnicode_Check(value) && known_str_utf8(value, out);
}

// UTF-8 text of `value` when it is a str (subclasses too) that encodes as
// UTF-8, else "" (NULL too). The view is valid while `value` lives.
inline std::string_view str_view_or_empty(PyObject* value) noexcept {
    std::string_view out;
    str_utf8(value, out);
    return out;
}

// The same, holding the str.
inline TextRef str_or_empty(Ref value) noexcept {
    TextRef out;
    if (str_utf8(value.get(), out.view)) out.owner = std::move(value);
    return out;
}

// Float conversion: exact float fast path, otherwise the interpreter's
// conversion (__float__, __index__). Absent (error cleared) when it fails.
std::optional<double> float_of(PyObject* value) noexcept;
inline std::optional<double> optional_float(const Ref& value) noexcept {
    return value ? float_of(value.get()) : std::nullopt;
}
inline double float_or(const Ref& value, double fallback) noexcept {
    return optional_float(value).value_or(fallback);
}

// Integer conversion through __index__: the value when it fits, absent (error
// cleared) when there is no value, it does not convert or it does not fit.
std::optional<std::uint64_t> optional_u64_index(const Ref& value) noexcept;
std::optional<std::int64_t> optional_i64_index(const Ref& value) noexcept;

// --- forgiving field reads (missing, failing lookup and mistyped alike) ----

inline TextRef str_field_or_empty(PyObject* dict, const Key& key) noexcept {
    return str_or_empty(lookup_or_missing(dict, key));
}
inline std::optional<double> optional_f64_field(PyObject* dict, const Key& key) noexcept {
    return optional_float(lookup_or_missing(dict, key));
}
inline std::optional<double> optional_f64_field(PyObject* dict, PyObject* key) noexcept {
    return optional_float(lookup_or_missing(dict, key));
}
// "score" as a float, 0.0 when it does not read.
double score_field_or_zero(PyObject* dict) noexcept;

}  // namespace lvx
