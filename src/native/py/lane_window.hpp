// The lane_fixed rule for a window that the constructor keeps as given: a
// numpy integer converts to the same index at every row as well, so it may
// take the lane too. Includes the numpy C API: use it in a module's one numpy
// translation unit.
#pragma once

#include "py/lane_fixed.hpp"
#include "py/npy.hpp"

namespace tmn {

inline bool lane_window_fixed(PyObject* self, PyObject* name) {
    if (lane_fixed_value(self, name)) return true;
    PyObject* d = _PyType_Lookup(Py_TYPE(self), name);
    if (d && Py_TYPE(d)->tp_descr_get) return false;
    PyObject* v = PyObject_GetAttr(self, name);
    if (!v) {
        PyErr_Clear();
        return false;
    }
    const bool integer = PyArray_IsScalar(v, Integer);
    Py_DECREF(v);
    return integer;
}

}  // namespace tmn
