// Private declarations of tallowmere.operator_vault: the module's own lookup
// table, message assembly and the set-up functions of its three parts.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"

namespace vault {

namespace py = pybind11;

struct VaultModule {};

// The module itself. Its constants and classes are read from it at call time,
// as module-level code would read its globals, so a caller that rebinds one
// (a test, a subclass of the store) is honoured.
inline py::handle module() { return tmn::module_slot<VaultModule>(); }
inline py::object global(const char* name) { return module().attr(tmn::pyname(name)); }

// The messages concatenate fixed pieces and values: a text is inserted as it
// is and any other value as str() prints it. Built as Python text, so names
// that UTF-8 cannot carry (lone surrogates) still reach the message intact.
inline py::str message(std::initializer_list<py::handle> parts) {
    py::list pieces;
    for (py::handle p : parts) pieces.append(PyUnicode_Check(p.ptr()) ? tmn::borrow(p) : py::object(py::str(p)));
    return tmn::steal(PyUnicode_Join(py::str("").ptr(), pieces.ptr()));
}

inline py::str text(const char* s) { return py::str(s); }

[[noreturn]] inline void raise(py::handle exc_type, py::handle msg) {
    PyErr_SetObject(exc_type.ptr(), msg.ptr());
    throw py::error_already_set();
}

// `a != b` in the interpreter's sense (a NaN differs from itself).
inline bool differs(py::handle a, py::handle b) {
    return tmn::truthy(tmn::steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE)));
}

void define_records(py::module_& m);   // errors, FunctionState, FunctionEntry, constants
void define_store(py::module_& m);     // OperatorVault
void define_catalog(py::module_& m);   // build_default_store and its readers

// The function types in their fixed order: the default store's type filter.
py::tuple function_types_filter();

}  // namespace vault
