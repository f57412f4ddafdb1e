// Reading helpers shared by the search context and the random-weighted
// template: Python's comparisons as booleans and a mapping's own `get`.
#pragma once

#include <pybind11/pybind11.h>

#include "py/pyhelpers.hpp"

namespace tmn::blueprints::cx {

namespace py = pybind11;

// Python's `a < b`, `a > b`, `a <= b` (plain rich comparison, no identity shortcut).
inline bool cmp(py::handle a, py::handle b, int op) { return truthy(steal(PyObject_RichCompare(a.ptr(), b.ptr(), op))); }
inline bool lt(py::handle a, py::handle b) { return cmp(a, b, Py_LT); }
inline bool gt(py::handle a, py::handle b) { return cmp(a, b, Py_GT); }
inline bool le(py::handle a, py::handle b) { return cmp(a, b, Py_LE); }

// `d.get(key, dflt)`: a plain dict directly, anything else through its own get.
inline py::object get(py::handle d, const char* key, py::handle dflt) {
    if (PyDict_CheckExact(d.ptr())) {
        PyObject* r = PyDict_GetItemWithError(d.ptr(), py::str(key).ptr());
        if (r) return borrow(r);
        if (PyErr_Occurred()) throw py::error_already_set();
        return borrow(dflt);
    }
    return d.attr(pyname("get"))(key, dflt);
}

}  // namespace tmn::blueprints::cx
