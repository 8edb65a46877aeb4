// Shared plumbing of every module function: owned references, the error
// marker, argument kinds and function signatures, registration, and result
// conversions.
//
// A function body is a plain C++ function `PyObject* body(const XArgs&)` over
// a struct of its typed arguments; it returns a new reference. When it (or
// anything it calls) sets a Python exception it throws `PyErrorSet`; the
// function boundary turns that back into a NULL return, `std::bad_alloc` into
// MemoryError and any other C++ exception into the module's internal-failure
// exception.
//
// Beside this header: `binder.cpp` reads the arguments of every call (the
// one source of "argument '...': " messages), `host_read.hpp` reads fields of
// host records under a policy its names state, `keys.hpp` declares every
// record key once, and `module.cpp` registers the functions in the order of
// `function_table.hpp`. Algorithms and formats live outside the module, in
// the interpreter-free core library.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "module/function_table.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace lvx {

// ---------------------------------------------------------------------------
// Errors

// Thrown after a Python exception has been set.
struct PyErrorSet {};

[[noreturn]] inline void throw_error_set() { throw PyErrorSet{}; }

// Sets `type` with `message` and throws.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// Raises the module's internal-failure exception (derived from BaseException).
[[noreturn]] void raise_internal(const std::string& message);
PyObject* internal_failure_type();  // borrowed; created on first use; NULL with error set on failure

inline PyObject* check(PyObject* p) {
    if (p == nullptr) throw PyErrorSet{};
    return p;
}
inline int check_status(int status) {
    if (status < 0) throw PyErrorSet{};
    return status;
}

// Takes the pending exception, normalised, as one object (NULL if none) and
// clears it; `restore_raised_exception` sets it again (stealing it).
inline PyObject* take_raised_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}
inline void restore_raised_exception(PyObject* exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    if (exc == nullptr) return;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
    Py_INCREF(type);
    PyErr_Restore(type, exc, PyException_GetTraceback(exc));
#endif
}

// `__qualname__` of the object's type, or "<failed to extract type name>".
std::string type_name(PyObject* obj);

// TypeError "'{type}' object cannot be converted to '{target}'" (no prefix).
[[noreturn]] void raise_cannot_convert(PyObject* obj, const char* target);

// Keeps the cyclic garbage collector off while a function builds many new
// objects that cannot be garbage yet (its passes over the young generation
// would otherwise dominate); the collector's state at entry is restored on
// every exit.
class GcPause {
public:
    GcPause() noexcept : was_enabled_(PyGC_Disable() != 0) {}
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    bool was_enabled_;
};

// ---------------------------------------------------------------------------
// Owned reference

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    // Takes over a new reference (may be NULL).
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    // Takes over a new reference returned by the C API; NULL throws PyErrorSet.
    static Ref checked(PyObject* p) {
        if (p == nullptr) throw PyErrorSet{};
        return Ref(p);
    }
    // Adds a reference to a borrowed pointer (may be NULL).
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------
// Function declarations
//
// Each function is declared once, beside its body, which receives a struct of
// typed arguments:
//
//     struct WeightedArgs {
//         ListArg vector_results;
//         ListArg bm25_results;
//         double weight;
//     };
//     PyObject* score_fusion_weighted(const WeightedArgs& a);
//
//     LVX_FUNCTION(score_fusion_weighted, score_fusion_weighted,
//                  "Merge vector + BM25 results ...",
//                  param<&WeightedArgs::vector_results>("vector_results"),
//                  param<&WeightedArgs::bm25_results>("bm25_results"),
//                  param<&WeightedArgs::weight>("weight", 0.7));
//
// A parameter's argument kind follows from its member's type, so a body
// cannot read an argument as something it was not converted to. The text
// signature line that opens the docstring is derived from the parameters, and
// the registration order is the table in module/function_table.hpp.

enum class Kind : std::uint8_t {
    Text,          // str (subclasses too), read as UTF-8
    Bytes,         // bytes (subclasses too)
    Float,         // float, or anything with __float__ / __index__
    NonNegInt,     // int or __index__, 0 <= v < 2**64
    SignedInt,     // int or __index__, 64-bit signed
    List,          // list (subclasses too)
    Dict,          // dict (subclasses too)
    OptionalDict,  // None or dict (subclasses too)
    SeqText,       // any sequence except str; items as Text
    SeqFloat,      // any sequence except str; items as Float
    Bm25Index,
    SymbolIndex,
};

// Argument types of the kinds whose C++ type is not a plain value. Objects
// are borrowed from the caller for the duration of the call. A str argument
// is a std::string_view of its UTF-8 form (valid for the call), a float a
// double, the integers std::uint64_t / std::int64_t, and the sequences
// std::vector<std::string> / std::vector<double>.
struct BytesArg {
    std::string_view bytes;
};
struct ListArg {
    PyObject* obj = nullptr;
};
struct DictArg {
    PyObject* obj = nullptr;
};
struct OptionalDictArg {
    PyObject* obj = nullptr;  // NULL for None
};
struct Bm25IndexArg {
    PyObject* obj = nullptr;
};
struct SymbolIndexArg {
    PyObject* obj = nullptr;
};

template <class T>
struct KindOf;  // undefined: a member of another type is a compile error
template <> struct KindOf<std::string_view> { static constexpr Kind value = Kind::Text; };
template <> struct KindOf<BytesArg> { static constexpr Kind value = Kind::Bytes; };
template <> struct KindOf<double> { static constexpr Kind value = Kind::Float; };
template <> struct KindOf<std::uint64_t> { static constexpr Kind value = Kind::NonNegInt; };
template <> struct KindOf<std::int64_t> { static constexpr Kind value = Kind::SignedInt; };
template <> struct KindOf<ListArg> { static constexpr Kind value = Kind::List; };
template <> struct KindOf<DictArg> { static constexpr Kind value = Kind::Dict; };
template <> struct KindOf<OptionalDictArg> { static constexpr Kind value = Kind::OptionalDict; };
template <> struct KindOf<std::vector<std::string>> { static constexpr Kind value = Kind::SeqText; };
template <> struct KindOf<std::vector<double>> { static constexpr Kind value = Kind::SeqFloat; };
template <> struct KindOf<Bm25IndexArg> { static constexpr Kind value = Kind::Bm25Index; };
template <> struct KindOf<SymbolIndexArg> { static constexpr Kind value = Kind::SymbolIndex; };

// A converted argument, before it is stored into the body's struct. Which
// members are meaningful depends on the kind: text (Text), bytes (Bytes),
// f (Float), u (NonNegInt), i (SignedInt), obj (List, Dict, OptionalDict
// with NULL for None, the index kinds), texts (SeqText), floats (SeqFloat).
struct Arg {
    PyObject* obj = nullptr;
    std::string_view text;
    std::string_view bytes;
    double f = 0.0;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    std::vector<std::string> texts;
    std::vector<double> floats;
};

struct Default {
    enum class Tag : std::uint8_t { None, Float, Int, Text, Null } tag = Tag::None;
    double f = 0.0;
    std::int64_t i = 0;
    const char* s = nullptr;
};

struct Param {
    const char* name;
    Kind kind;
    Default def;                           // tag None: required
    void (*store)(void* args, Arg& value);  // moves the value into its member

    bool required() const noexcept { return def.tag == Default::Tag::None; }
};

namespace detail {

template <auto Member>
struct MemberOf;
template <class S, class T, T S::*M>
struct MemberOf<M> {
    using Struct = S;
    using Type = T;
};

template <class T>
T take(Arg& a) {
    if constexpr (std::is_same_v<T, std::string_view>) {
        return a.text;
    } else if constexpr (std::is_same_v<T, BytesArg>) {
        return BytesArg{a.bytes};
    } else if constexpr (std::is_same_v<T, double>) {
        return a.f;
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return a.u;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return a.i;
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        return std::move(a.texts);
    } else if constexpr (std::is_same_v<T, std::vector<double>>) {
        return std::move(a.floats);
    } else {
        return T{a.obj};
    }
}

template <auto M>
void store(void* args, Arg& value) {
    using Info = MemberOf<M>;
    static_cast<typename Info::Struct*>(args)->*M = take<typename Info::Type>(value);
}

template <class F>
struct BodyOf;
template <class S>
struct BodyOf<PyObject* (*)(const S&)> {
    using Args = S;
};

}  // namespace detail

// A parameter bound to a member of the argument struct S.
template <class S>
struct TypedParam {
    Param param;
};

// A required parameter.
template <auto M>
constexpr TypedParam<typename detail::MemberOf<M>::Struct> param(const char* name) {
    using T = typename detail::MemberOf<M>::Type;
    return {Param{name, KindOf<T>::value, Default{}, &detail::store<M>}};
}

// A parameter with a default: a number for a float or signed integer, a
// string literal for a str, nullptr (None) for an optional dict.
template <auto M, class D>
constexpr TypedParam<typename detail::MemberOf<M>::Struct> param(const char* name, D value) {
    using T = typename detail::MemberOf<M>::Type;
    Default def;
    if constexpr (std::is_same_v<T, double>) {
        static_assert(std::is_arithmetic_v<D>, "a float parameter takes a numeric default");
        def = Default{Default::Tag::Float, static_cast<double>(value), 0, nullptr};
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        static_assert(std::is_integral_v<D>, "a signed integer parameter takes an integer default");
        def = Default{Default::Tag::Int, 0.0, static_cast<std::int64_t>(value), nullptr};
    } else if constexpr (std::is_same_v<T, std::string_view>) {
        static_assert(std::is_same_v<D, const char*>, "a str parameter takes a string literal default");
        def = Default{Default::Tag::Text, 0.0, 0, value};
    } else {
        static_assert(std::is_same_v<T, OptionalDictArg> && std::is_null_pointer_v<D>,
                      "only floats, signed integers, str and optional dicts have defaults");
        def = Default{Default::Tag::Null, 0.0, 0, nullptr};
    }
    return {Param{name, KindOf<T>::value, def, &detail::store<M>}};
}

using Invoke = PyObject* (*)(std::span<const Param> params, std::span<Arg> values);

// Stores the converted values into the body's argument struct and runs it.
template <auto Body>
PyObject* invoke(std::span<const Param> params, std::span<Arg> values) {
    typename detail::BodyOf<decltype(Body)>::Args args{};
    for (std::size_t i = 0; i < params.size(); ++i) params[i].store(&args, values[i]);
    return Body(args);
}

// The parameters of a body, in signature order; each must name a member of
// the body's own argument struct.
template <auto Body, class... S>
constexpr std::array<Param, sizeof...(S)> declare_params(TypedParam<S>... params) {
    using Args = typename detail::BodyOf<decltype(Body)>::Args;
    static_assert((std::is_same_v<S, Args> && ...), "a parameter names a member of another function's arguments");
    return {params.param...};
}

struct FunctionSpec {
    const char* name;
    const char* summary;  // the docstring after its text signature block
    std::span<const Param> params;
    Invoke invoke;
};

// Binds and converts the arguments of a fast-call-with-keywords call, runs the
// body and translates C++ exceptions. Never throws.
PyObject* call_function(const FunctionSpec& fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

using FastCallWithKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

template <const FunctionSpec* S>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_function(*S, args, nargs, kwnames);
}

// Places a declared function in its slot of the function table; the module
// registers the slots in table order and refuses to initialise with one empty.
struct Registrar {
    Registrar(const FunctionSpec* function, FastCallWithKeywords entry_point) noexcept;
};

// Declares a module function: its name, the body that runs it, the docstring
// after the signature line, and its parameters in signature order.
#define LVX_FUNCTION(name, body, summary, ...)                                                         \
    static_assert(::lvx::function_slot(#name) < ::lvx::kFunctionTable.size(),                          \
                  "'" #name "' is missing from the function table");                                  \
    constexpr auto lvx_params_##name = ::lvx::declare_params<&body>(__VA_ARGS__);                      \
    const ::lvx::FunctionSpec lvx_function_##name{#name, summary, lvx_params_##name, &::lvx::invoke<&body>}; \
    [[maybe_unused]] const ::lvx::Registrar lvx_registrar_##name{&lvx_function_##name,                  \
                                                                 &::lvx::entry<&lvx_function_##name>}

// ---------------------------------------------------------------------------
// Index objects (Bm25Index, SymbolIndex): opaque holders of a native payload.

enum class IndexKind { Bm25, Symbol };

struct IndexPayload {
    virtual ~IndexPayload() = default;
};

// Wraps the payload in a new index object of the given class.
PyObject* new_index_object(IndexKind kind, std::unique_ptr<IndexPayload> payload);
// The payload of an index object that has passed its argument check.
const IndexPayload* index_payload(PyObject* obj) noexcept;
PyTypeObject* index_type(IndexKind kind) noexcept;

// ---------------------------------------------------------------------------
// Result conversions (each returns a new reference or throws PyErrorSet)

inline Ref to_py(std::string_view s) {
    return Ref::checked(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
}
inline Ref to_py_float(double v) { return Ref::checked(PyFloat_FromDouble(v)); }
inline Ref to_py_int(std::int64_t v) { return Ref::checked(PyLong_FromLongLong(v)); }
inline Ref to_py_uint(std::uint64_t v) { return Ref::checked(PyLong_FromUnsignedLongLong(v)); }
inline Ref to_py_bool(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
inline Ref to_py_bytes(std::string_view s) {
    return Ref::checked(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
inline Ref none() { return Ref::borrow(Py_None); }

inline Ref new_list(Py_ssize_t n = 0) { return Ref::checked(PyList_New(n)); }
inline Ref new_dict() { return Ref::checked(PyDict_New()); }
// Appends (the list takes its own reference).
inline void list_append(PyObject* list, const Ref& item) { check_status(PyList_Append(list, item.get())); }
// Stores item at i of a new list (steals the Ref).
inline void list_set(PyObject* list, Py_ssize_t i, Ref item) { PyList_SET_ITEM(list, i, item.release()); }
inline void dict_set(PyObject* dict, PyObject* key, const Ref& value) {
    check_status(PyDict_SetItem(dict, key, value.get()));
}
inline void dict_set(PyObject* dict, const char* key, const Ref& value) {
    check_status(PyDict_SetItemString(dict, key, value.get()));
}
// Builds a tuple from references.
template <class... R>
Ref make_tuple(R... items) {
    Ref t = Ref::checked(PyTuple_New(sizeof...(R)));
    Py_ssize_t i = 0;
    ((PyTuple_SET_ITEM(t.get(), i++, items.release())), ...);
    return t;
}

// Text of a str as UTF-8 (valid while the str lives), or throws PyErrorSet
// (UnicodeEncodeError for lone surrogates).
std::string_view utf8_of(PyObject* str);

// Interned key object for a fixed key text, created once per process.
class Key {
public:
    explicit constexpr Key(const char* text) : text_(text) {}
    PyObject* get() const;  // borrowed; throws PyErrorSet on failure
    const char* text() const noexcept { return text_; }

private:
    const char* text_;
    mutable PyObject* obj_ = nullptr;
};

}  // namespace lvx
