// Result records: the shallow record copy and the dict-kind check for list
// items; field reads live in module/host_read.hpp.
#pragma once

#include "module/core.hpp"
#include "module/host_read.hpp"
#include "module/keys.hpp"

namespace lvx {

// New plain dict with the same keys and values in the source's order.
// Insertion failures propagate (PyErrorSet); a source that changes size
// during the copy raises the internal-failure exception.
Ref copy_pydict(PyObject* src);

// The dict-kind check for elements of a list argument: TypeError
// "'{type}' object cannot be converted to 'PyDict'" without the prefix.
inline void require_dict_item(PyObject* item) {
    if (!PyDict_Check(item)) raise_cannot_convert(item, "PyDict");
}

}  // namespace lvx
