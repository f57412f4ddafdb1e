// numpy's C API for per-row paths, where pybind11's array wrappers cost
// more than the work they wrap. Include this in exactly one translation unit
// per module (every module is one TU) and call tmn::import_numpy() first
// thing in the module's init.
#pragma once

#include <Python.h>
#include <numpy/arrayobject.h>

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>

namespace tmn {

namespace py = pybind11;

inline void import_numpy() {
    if (_import_array() < 0) throw py::error_already_set();
}

// New uninitialised C-contiguous 1-D arrays (owned references as py::object).
inline py::object npy_empty_f64(npy_intp n) {
    PyObject* a = PyArray_SimpleNew(1, &n, NPY_FLOAT64);
    if (!a) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(a);
}

inline py::object npy_empty_u8(npy_intp n) {
    PyObject* a = PyArray_SimpleNew(1, &n, NPY_UINT8);
    if (!a) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(a);
}

inline py::object npy_zeros_u8(npy_intp n) {
    PyObject* a = PyArray_ZEROS(1, &n, NPY_UINT8, 0);
    if (!a) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(a);
}

inline PyArrayObject* as_pyarray(py::handle h) { return reinterpret_cast<PyArrayObject*>(h.ptr()); }

// A 1-D, C-contiguous, aligned, writeable array of `type_num` with n entries.
inline bool is_vec_buffer(py::handle h, int type_num, npy_intp n) {
    if (!PyArray_Check(h.ptr())) return false;
    PyArrayObject* a = as_pyarray(h);
    return PyArray_NDIM(a) == 1 && PyArray_DIM(a, 0) == n && PyArray_TYPE(a) == type_num &&
           PyArray_ISCARRAY(a);
}

}  // namespace tmn
