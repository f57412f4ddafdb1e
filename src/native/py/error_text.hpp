// The text of a caught error, for the paths that report it and go on.
#pragma once

#include <pybind11/pybind11.h>

namespace tmn {

namespace py = pybind11;

// str(error); an error whose own str() fails (its __str__ raises, or its args
// do) gives the placeholder the interpreter's traceback prints for it, so
// the handler that logs, records or counts it does not fail in its turn
// with another error. A request to end or interrupt raised by that str()
// still propagates.
inline py::str error_text(py::handle error) {
    PyObject* text = PyObject_Str(error.ptr());
    if (text) return py::reinterpret_steal<py::str>(text);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return py::str("<exception str() failed>");
}

}  // namespace tmn
