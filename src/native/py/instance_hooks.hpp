// Whether an instance replaces one of its class's hooks in its own
// dictionary. Attribute lookup finds such an entry before the class's method
// (the hooks are plain methods, not data descriptors), so a step that runs a
// hook's work natively when the class keeps the module's own method must
// also see that the instance does not shadow it.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <initializer_list>

namespace tmn {

// True when the instance dictionary of `self` holds any of `names`. An
// instance without a dictionary, or whose dictionary was never made, holds
// none. One dictionary fetch per call, not per row.
inline bool instance_shadows(PyObject* self, std::initializer_list<PyObject*> names) {
    PyObject** slot = _PyObject_GetDictPtr(self);
    if (!slot || !*slot || !PyDict_Check(*slot)) return false;
    for (PyObject* name : names) {
        const int has = PyDict_Contains(*slot, name);
        if (has < 0) throw pybind11::error_already_set();
        if (has) return true;
    }
    return false;
}

}  // namespace tmn
