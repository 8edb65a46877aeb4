/*
 * Turns host values into C++ numbers, reading each failure as absent with the exception cleared:
 * float_of converts floats, and both integer readers share index_of, which goes through __index__
 * before the range-checked conversion. score_field_or_zero chains the forgiving dict lookup with
 * float conversion.
 */
#include "module/host_read.hpp"

#include "module/keys.hpp"

namespace lvx {

std::optional<double> float_of(PyObject* value) noexcept {
    if (PyFloat_CheckExact(value)) return PyFloat_AS_DOUBLE(value);
    // Holds the value while its __float__ or __index__ runs host code.
    Ref hold = Ref::borrow(value);
    const double d = PyFloat_AsDouble(value);
    // -1.0 is also a valid result; only an error set marks a failure.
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
    // Negative values and those of 2^64 or more fail here and read as absent.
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
