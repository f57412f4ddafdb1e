// Which instance parameters a kernel lane may read once for a whole
// evaluation. A hook reads its parameters afresh at every row; the lane
// reads them when it binds the instance, so it may take only a value that
// no later row could read otherwise.
#pragma once

#include <Python.h>

#include "py/pyref.hpp"

namespace tmn {

// The attribute `name` of `self` for the lane (a new reference), or null
// when the hook could read another value at a later row: a descriptor of the
// class gives it (a subclass's property), or it is no float, plain integer,
// bool or None, so its own conversion runs at every call. Null too when
// reading it fails (the hook raises that again). None passes, for the
// parameters that may be absent.
inline tmn::ref lane_fixed_value(PyObject* self, PyObject* name) {
    PyObject* d = _PyType_Lookup(Py_TYPE(self), name);
    if (d && Py_TYPE(d)->tp_descr_get) return tmn::ref();
    PyObject* v = PyObject_GetAttr(self, name);
    if (!v) {
        PyErr_Clear();
        return tmn::ref();
    }
    tmn::ref held = tmn::ref::steal(v);
    if (!PyFloat_Check(v) && !PyLong_CheckExact(v) && !PyBool_Check(v) && v != Py_None) return tmn::ref();
    return held;
}

}  // namespace tmn
