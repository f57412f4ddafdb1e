// Checked access to numpy arrays from C++.
//
// Kernels that write into caller-supplied arrays must never receive a
// converted copy (pybind11's array_t would silently make one), so arrays are
// taken as py::array and checked here for dtype, dimensions, shape and
// layout before any pointer is handed to a kernel.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "pyobj.hpp"

namespace tmn {

namespace py = pybind11;

inline bool is_ndarray(py::handle obj) { return py::isinstance<py::array>(obj); }

template <typename T>
inline bool has_dtype(const py::array& a) {
    return a.dtype().is(py::dtype::of<T>());
}

inline bool is_c_contiguous(const py::array& a) {
    return (a.flags() & py::array::c_style) != 0;
}

inline bool is_writeable(const py::array& a) {
    return a.writeable();
}

// Shape as Python prints it: "(3,)", "(2, 5)".
inline std::string shape_repr(const py::array& a) {
    return py::repr(py::getattr(a, "shape")).cast<std::string>();
}

// A new uninitialised C-contiguous 1-D array of n elements.
template <typename T>
inline py::array_t<T> empty_1d(py::ssize_t n) {
    return py::array_t<T>(n);
}

// A new zero-filled C-contiguous 1-D array.
template <typename T>
inline py::array_t<T> zeros_1d(py::ssize_t n) {
    py::array_t<T> out(n);
    if (n > 0) std::fill_n(out.mutable_data(), n, T(0));
    return out;
}

template <typename T>
inline py::array_t<T> filled_1d(py::ssize_t n, T value) {
    py::array_t<T> out(n);
    if (n > 0) std::fill_n(out.mutable_data(), n, value);
    return out;
}

// A 2-D C-contiguous array of (rows, cols).
template <typename T>
inline py::array_t<T> empty_2d(py::ssize_t rows, py::ssize_t cols) {
    return py::array_t<T>({rows, cols});
}

// Require `obj` to be a C-contiguous 1-D array of T with exactly n entries
// (n < 0: any length). Raises `exc` with "<what> must be ..." otherwise.
template <typename T>
inline py::array require_vec(py::handle obj, py::ssize_t n, const std::string& what,
                             bool writeable = false, py::handle exc = PyExc_ValueError) {
    if (!is_ndarray(obj)) raise(exc, what + " must be a numpy array; got " + type_name(obj));
    py::array a = py::reinterpret_borrow<py::array>(obj);
    if (!has_dtype<T>(a))
        raise(exc, what + " must have dtype " + str(py::dtype::of<T>()) + "; got " + str(a.dtype()));
    if (a.ndim() != 1) raise(exc, what + " must be one-dimensional; got shape " + shape_repr(a));
    if (n >= 0 && a.shape(0) != n)
        raise(exc, what + " must have " + std::to_string(n) + " entries; got shape " + shape_repr(a));
    if (!is_c_contiguous(a)) raise(exc, what + " must be C-contiguous");
    if (writeable && !is_writeable(a)) raise(exc, what + " must be writeable");
    return a;
}

// Require a C-contiguous 2-D array of T with the given shape (-1: any).
template <typename T>
inline py::array require_mat(py::handle obj, py::ssize_t rows, py::ssize_t cols,
                             const std::string& what, bool writeable = false,
                             py::handle exc = PyExc_ValueError) {
    if (!is_ndarray(obj)) raise(exc, what + " must be a numpy array; got " + type_name(obj));
    py::array a = py::reinterpret_borrow<py::array>(obj);
    if (!has_dtype<T>(a))
        raise(exc, what + " must have dtype " + str(py::dtype::of<T>()) + "; got " + str(a.dtype()));
    if (a.ndim() != 2) raise(exc, what + " must be two-dimensional; got shape " + shape_repr(a));
    if ((rows >= 0 && a.shape(0) != rows) || (cols >= 0 && a.shape(1) != cols))
        raise(exc, what + " has shape " + shape_repr(a) + "; expected (" +
                       (rows >= 0 ? std::to_string(rows) : std::string("T")) + ", " +
                       (cols >= 0 ? std::to_string(cols) : std::string("N")) + ")");
    if (!is_c_contiguous(a)) raise(exc, what + " must be C-contiguous");
    if (writeable && !is_writeable(a)) raise(exc, what + " must be writeable");
    return a;
}

template <typename T>
inline T* data_ptr(py::array& a) {
    return static_cast<T*>(a.mutable_data());
}

template <typename T>
inline const T* cdata_ptr(const py::array& a) {
    return static_cast<const T*>(a.data());
}

}  // namespace tmn
