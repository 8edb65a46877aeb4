/*
 * Copies a dict one entry at a time into a new plain dict; because each insertion can run a key's
 * __hash__ or __eq__, every step first checks that the source still has its starting size and has
 * not yielded more entries than it held.
 */
#include "module/records.hpp"

namespace lvx {

Ref copy_pydict(PyObject* src) {
    Ref out = new_dict();
    const Py_ssize_t size = PyDict_GET_SIZE(src);
    Py_ssize_t pos = 0;
    Py_ssize_t seen = 0;
    PyObject* key;
    PyObject* value;
    for (;;) {
        if (PyDict_GET_SIZE(src) != size) raise_internal("dictionary changed size during iteration");
        if (!PyDict_Next(src, &pos, &key, &value)) break;
        if (++seen > size) raise_internal("dictionary keys changed during iteration");
        // Hold both across the insertion: a key's __hash__/__eq__ may mutate src.
        Ref k = Ref::borrow(key);
        Ref v = Ref::borrow(value);
        check_status(PyDict_SetItem(out.get(), k.get(), v.get()));
    }
    return out;
}

}  // namespace lvx
