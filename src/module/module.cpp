// Module initialisation: the two index classes, the declared functions in the
// order of the function table (each with its derived docstring), and the
// per-process internal-failure exception.
#include <array>
#include <string>

#include "module/core.hpp"

namespace lvx {

namespace {

// Declared functions by their slot in the function table, and the method
// definitions made from them when the module is created.
struct Slot {
    // Null until a Registrar for this slot's name runs; the module cannot be created while any
    // slot stays null.
    const FunctionSpec* function = nullptr;
    FastCallWithKeywords entry_point = nullptr;
    bool duplicate = false;
};
// Static arrays: each PyMethodDef points at the docstring text in g_docs, and the function objects
// keep pointing at both, so they must live as long as the process.
std::array<Slot, kFunctionTable.size()> g_slots{};
std::array<PyMethodDef, kFunctionTable.size()> g_method_defs{};
std::array<std::string, kFunctionTable.size()> g_docs{};

// "name(p1, p2=default)\n--\n\n" followed by the summary.
std::string docstring(const FunctionSpec& fn) {
    // Builds the signature in the text-signature form the interpreter reads (name, parameter list,
    // a line of two dashes, a blank line); for a spec f with parameters a and k defaulting to Int
    // 3, the text starts "f(a, k=3)\n--\n\n".
    std::string doc = fn.name;
    doc += '(';
    for (std::size_t i = 0; i < fn.params.size(); ++i) {
        const Param& p = fn.params[i];
        if (i > 0) doc += ", ";
        doc += p.name;
        switch (p.def.tag) {
            case Default::Tag::None:
                break;
            case Default::Tag::Float: {
                // 'r' gives the shortest repr that reads back to the same double, and
                // Py_DTSF_ADD_DOT_0 writes a whole number such as 2 as 2.0; the buffer comes from
                // the interpreter's allocator and is freed with PyMem_Free.
                char* repr = PyOS_double_to_string(p.def.f, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
                if (repr == nullptr) throw PyErrorSet{};
                doc += '=';
                doc += repr;
                PyMem_Free(repr);
                break;
            }
            case Default::Tag::Int:
                doc += '=' + std::to_string(p.def.i);
                break;
            case Default::Tag::Text:
                doc += "=\"";
                doc += p.def.s;
                doc += '"';
                break;
            case Default::Tag::Null:
                doc += "=None";
                break;
        }
    }
    doc += ")\n--\n\n";
    doc += fn.summary;
    return doc;
}

// --- index classes -------------------------------------------------------------

struct IndexObject {
    // Each index instance owns its payload, which index_dealloc deletes.
    PyObject_HEAD
    IndexPayload* payload;
};

// Created on the first module creation and reused afterwards; slot 0 is Bm25Index and slot 1
// SymbolIndex, matching index_type.
PyTypeObject* g_index_types[2] = {nullptr, nullptr};

// A tp_new that always raises means instances cannot be made from the host; they come only from
// new_index_object.
PyObject* bm25_new(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "No constructor defined for Bm25Index");
    return nullptr;
}

PyObject* symbol_new(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "No constructor defined for SymbolIndex");
    return nullptr;
}

void index_dealloc(PyObject* self) {
    // The type is read before the object's memory is freed; each instance of a type made by
    // PyType_FromSpec holds a reference to it, which is released last.
    PyTypeObject* tp = Py_TYPE(self);
    delete reinterpret_cast<IndexObject*>(self)->payload;
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyType_Slot bm25_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&bm25_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&index_dealloc)},
    {0, nullptr},
};
PyType_Slot symbol_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&symbol_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&index_dealloc)},
    {0, nullptr},
};
PyType_Spec bm25_spec = {"lorvex_native.Bm25Index", sizeof(IndexObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, bm25_slots};
PyType_Spec symbol_spec = {"lorvex_native.SymbolIndex", sizeof(IndexObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, symbol_slots};

// --- module ----------------------------------------------------------------------

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "lorvex_native",
    "",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The created module, cached so that a repeated initialisation returns it, together with the
// interpreter it belongs to.
PyObject* g_module = nullptr;
PyInterpreterState* g_interpreter = nullptr;
PyObject* g_internal_failure = nullptr;

// Appends name to __all__ (creating it on first use), then sets the attribute.
void add_to_module(PyObject* module, const char* name, PyObject* value) {
    // An AttributeError means __all__ does not exist yet, so it is created as an empty list; any
    // other error propagates.
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrorSet{};
        PyErr_Clear();
        all = new_list();
        check_status(PyModule_AddObjectRef(module, "__all__", all.get()));
    }
    Ref name_obj = Ref::checked(PyUnicode_FromString(name));
    check_status(PyList_Append(all.get(), name_obj.get()));
    check_status(PyObject_SetAttrString(module, name, value));
}

PyObject* create_module() {
    Ref module = Ref::checked(PyModule_Create(&g_module_def));
    // The classes are created with a dotted name so that they carry the
    // module as __module__; their type name itself is the bare class name.
    PyType_Spec* specs[2] = {&bm25_spec, &symbol_spec};
    const char* names[2] = {"Bm25Index", "SymbolIndex"};
    for (int i = 0; i < 2; ++i) {
        if (g_index_types[i] == nullptr) {
            g_index_types[i] = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(specs[i])));
            g_index_types[i]->tp_name = names[i];
        }
        add_to_module(module.get(), names[i], reinterpret_cast<PyObject*>(g_index_types[i]));
    }
    // Each function records this name as its module.
    Ref module_name = Ref::checked(PyModule_GetNameObject(module.get()));
    for (std::size_t i = 0; i < kFunctionTable.size(); ++i) {
        const Slot& slot = g_slots[i];
        // A slot left empty or filled twice aborts the import with an ImportError naming the table
        // entry.
        if (slot.function == nullptr || slot.duplicate) {
            raise(PyExc_ImportError, "lorvex_native: function '" + std::string(kFunctionTable[i]) +
                                         (slot.duplicate ? "' is declared twice" : "' has no declaration"));
        }
        // g_docs[i] is filled before g_method_defs[i] takes a pointer into it.
        g_docs[i] = docstring(*slot.function);
        g_method_defs[i] = PyMethodDef{slot.function->name,
                                       reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(slot.entry_point)),
                                       METH_FASTCALL | METH_KEYWORDS, g_docs[i].c_str()};
        Ref fn = Ref::checked(PyCFunction_NewEx(&g_method_defs[i], nullptr, module_name.get()));
        add_to_module(module.get(), slot.function->name, fn.get());
    }
    return module.release();
}

}  // namespace

Registrar::Registrar(const FunctionSpec* function, FastCallWithKeywords entry_point) noexcept {
    // Static initialisation order across files is unspecified; the slots are
    // constant-initialised, so filling them here is safe.
    Slot& slot = g_slots[function_slot(function->name)];
    // A second registration for the same name marks the slot as duplicate, which create_module
    // then rejects; the later function still replaces the earlier one.
    slot.duplicate = slot.function != nullptr;
    slot.function = function;
    slot.entry_point = entry_point;
}

PyObject* internal_failure_type() {
    if (g_internal_failure == nullptr) {
        // Created once per process and derived from BaseException, so an `except Exception` in
        // host code does not catch it.
        g_internal_failure = PyErr_NewExceptionWithDoc("lorvex_native.InternalFailure",
                                                       "A broken invariant inside the native module.",
                                                       PyExc_BaseException, nullptr);
    }
    return g_internal_failure;
}

void raise_internal(const std::string& message) {
    PyObject* t = internal_failure_type();
    // When the type itself cannot be created, the error from that attempt stays set instead;
    // either way the caller sees PyErrorSet.
    if (t != nullptr) PyErr_SetString(t, message.c_str());
    throw PyErrorSet{};
}

PyObject* new_index_object(IndexKind kind, std::unique_ptr<IndexPayload> payload) {
    PyTypeObject* tp = index_type(kind);
    // The payload stays owned by the unique_ptr until the allocation succeeds, so a failing
    // allocation still frees it.
    auto* obj = reinterpret_cast<IndexObject*>(check(tp->tp_alloc(tp, 0)));
    obj->payload = payload.release();
    return reinterpret_cast<PyObject*>(obj);
}

// No type check: the caller must pass an object made by new_index_object.
const IndexPayload* index_payload(PyObject* obj) noexcept { return reinterpret_cast<IndexObject*>(obj)->payload; }

// IndexKind::Bm25 maps to slot 0; every other kind maps to slot 1.
PyTypeObject* index_type(IndexKind kind) noexcept { return g_index_types[kind == IndexKind::Bm25 ? 0 : 1]; }

}  // namespace lvx

PyMODINIT_FUNC PyInit_lorvex_native(void) {
    PyInterpreterState* interp = PyInterpreterState_Get();
    // A repeated initialisation in the same interpreter gets the cached module with a new
    // reference; another interpreter is refused because the module's state is global to the
    // process.
    if (lvx::g_module != nullptr) {
        if (interp != lvx::g_interpreter) {
            PyErr_SetString(PyExc_ImportError, "lorvex_native cannot be loaded in more than one interpreter per process");
            return nullptr;
        }
        Py_INCREF(lvx::g_module);
        return lvx::g_module;
    }
    try {
        PyObject* m = lvx::create_module();
        lvx::g_module = m;
        lvx::g_interpreter = interp;
        Py_INCREF(m);  // the cache keeps its own reference
        return m;
    } catch (const lvx::PyErrorSet&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    } catch (...) {
        PyErr_SetString(PyExc_ImportError, "lorvex_native: initialisation failed");
        return nullptr;
    }
}
