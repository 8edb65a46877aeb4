// _lorvex_msgpack_probe: a test-only extension module (built beside
// lorvex_native, never installed) with entry points into the MessagePack
// value tree. They let the tests check the tree path against the direct
// host<->bytes path and write the value kinds no host object produces
// (Binary, Float32, Extension).
#include "persist/msgpack_tree.hpp"

namespace {

template <class F>
PyObject* guarded(F&& f) noexcept {
    try {
        return f();
    } catch (const lvx::PyErrorSet&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

// bytes -> (host object, bytes written back from the value tree), or None
// when the read fails.
PyObject* probe_decode(PyObject*, PyObject* data) {
    return guarded([&]() -> PyObject* {
        if (!PyBytes_Check(data)) lvx::raise_cannot_convert(data, "PyBytes");
        const std::string_view bytes(PyBytes_AS_STRING(data), static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
        std::optional<lvx::msgpack::Value> value = lvx::msgpack::decode(bytes);
        if (!value) return lvx::none().release();
        lvx::Ref written = lvx::msgpack::encode(*value);
        lvx::Ref host = lvx::msgpack::to_host(*value);
        return lvx::make_tuple(std::move(host), std::move(written)).release();
    });
}

// host object -> bytes through the value tree.
PyObject* probe_encode(PyObject*, PyObject* obj) {
    return guarded([&]() -> PyObject* { return lvx::msgpack::encode(lvx::msgpack::from_host(obj)).release(); });
}

PyMethodDef probe_methods[] = {
    {"decode", probe_decode, METH_O, "bytes -> (host object, bytes written back from the value tree), or None."},
    {"encode", probe_encode, METH_O, "host object -> bytes through the value tree."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef probe_module = {
    PyModuleDef_HEAD_INIT, "_lorvex_msgpack_probe", "Test-only entry points into the MessagePack value tree.", -1,
    probe_methods,         nullptr,                 nullptr,                                                     nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__lorvex_msgpack_probe() { return PyModule_Create(&probe_module); }
