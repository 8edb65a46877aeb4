#include "module/host_read.hpp"

#include "module/keys.hpp"

namespace lvx {

Ref lookup_or_raise(PyObject* dict, PyObject* key) {
    PyObject* v = PyDict_GetItemWithError(dict, key);
    if (v == nullptr && PyErr_Occurred()) throw PyErrorSet{};
    return Ref::borrow(v);
}

Ref lookup_or_missing(PyObject* dict, PyObject* key) noexcept {
    PyObject* v = PyDict_GetItemWithError(dict, key);
    if (v == nullptr && PyErr_Occurred()) PyErr_Clear();
    return Ref::borrow(v);
}

Ref lookup_or_missing(PyObject* dict, const Key& key) noexcept {
    PyObject* k;
    try {
        k = key.get();
    } catch (const PyErrorSet&) {
        PyErr_Clear();
        return {};
    }
    return lookup_or_missing(dict, k);
}

namespace {

// False (nothing set) when value is not a str or has no UTF-8 form.
bool str_utf8(PyObject* value, std::string_view& out) noexcept {
    if (value == nullptr || !PyUnicode_Check(value)) return false;
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(value, &n);
    if (s == nullptr) {
        PyErr_Clear();
        return false;
    }
    out = std::string_view(s, static_cast<std::size_t>(n));
    return true;
}

}  // namespace

std::string_view str_view_or_empty(PyObject* value) noexcept {
    std::string_view out;
    str_utf8(value, out);
    return out;
}

TextRef str_or_empty(Ref value) noexcept {
    TextRef out;
    if (str_utf8(value.get(), out.view)) out.owner = std::move(value);
    return out;
}

std::optional<double> float_of(PyObject* value) noexcept {
    if (PyFloat_CheckExact(value)) return PyFloat_AS_DOUBLE(value);
    Ref hold = Ref::borrow(value);
    const double d = PyFloat_AsDouble(value);
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return d;
}

namespace {

Ref index_of(const Ref& value) noexcept {
    if (!value) return {};
    Ref index = Ref::steal(PyNumber_Index(value.get()));
    if (!index) PyErr_Clear();
    return index;
}

}  // namespace

std::optional<std::uint64_t> optional_u64_index(const Ref& value) noexcept {
    const Ref index = index_of(value);
    if (!index) return std::nullopt;
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(v);
}

std::optional<std::int64_t> optional_i64_index(const Ref& value) noexcept {
    const Ref index = index_of(value);
    if (!index) return std::nullopt;
    const long long v = PyLong_AsLongLong(index.get());
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
}

double score_field_or_zero(PyObject* dict) noexcept { return optional_f64_field(dict, keys::score).value_or(0.0); }

}  // namespace lvx
