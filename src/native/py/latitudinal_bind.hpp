// Binding helpers shared by the latitudinal operator modules: argument
// parsing for the fastcall `compute` hook, checked float64 row views and the
// percentile-fraction check. Requires npy.hpp to be included first.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "py/npy.hpp"
#include "py/pyobj.hpp"
#include "py/pyref.hpp"

namespace tmn {
namespace latbind {

namespace py = pybind11;

// compute(self, args, nan_masks, combined_nan_mask, output_buf, N): five
// parameters after the instance, by position or by name.
struct ComputeArgs {
    PyObject* self = nullptr;
    PyObject* args = nullptr;
    PyObject* nan_masks = nullptr;
    PyObject* combined_nan_mask = nullptr;
    PyObject* output_buf = nullptr;
    PyObject* N = nullptr;
};

inline ComputeArgs parse_compute(PyObject* const* a, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[5] = {"args", "nan_masks", "combined_nan_mask", "output_buf",
                                         "N"};
    if (nargs < 1) tmn::raise(PyExc_TypeError, "compute() needs an instance");
    PyObject* slots[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    const Py_ssize_t npos = nargs - 1;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (npos > 5)
        tmn::raise(PyExc_TypeError, "compute() takes 6 positional arguments but " +
                                        std::to_string(nargs) + " were given");
    for (Py_ssize_t i = 0; i < npos; ++i) slots[i] = a[1 + i];
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        int found = -1;
        for (int s = 0; s < 5; ++s)
            if (PyUnicode_CompareWithASCIIString(key, names[s]) == 0) found = s;
        if (found < 0)
            tmn::raise(PyExc_TypeError,
                       "compute() got an unexpected keyword argument '" + tmn::str(key) + "'");
        if (slots[found])
            tmn::raise(PyExc_TypeError, std::string("compute() got multiple values for argument '") +
                                            names[found] + "'");
        slots[found] = a[nargs + k];
    }
    for (int s = 0; s < 5; ++s)
        if (!slots[s])
            tmn::raise(PyExc_TypeError,
                       std::string("compute() missing required argument: '") + names[s] + "'");
    return ComputeArgs{a[0], slots[0], slots[1], slots[2], slots[3], slots[4]};
}

// A C-contiguous, aligned, one-dimensional float64 array in native byte
// order; writable unless the caller only reads it.
struct F64Row {
    double* data;
    npy_intp size;
};

inline F64Row f64_row(PyObject* obj, const char* what, bool writable = true) {
    if (!PyArray_Check(obj))
        tmn::raise(PyExc_ValueError, std::string(what) + " must be a numpy float64 array; got " +
                                         tmn::type_name(obj));
    PyArrayObject* a = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_TYPE(a) != NPY_FLOAT64 || PyArray_NDIM(a) != 1 || !PyArray_IS_C_CONTIGUOUS(a) ||
        !PyArray_ISALIGNED(a) || !PyArray_ISNOTSWAPPED(a))
        tmn::raise(PyExc_ValueError,
                   std::string(what) + " must be a C-contiguous one-dimensional float64 array");
    if (writable && !PyArray_ISWRITEABLE(a))
        tmn::raise(PyExc_ValueError, std::string(what) + " must be writable");
    return F64Row{static_cast<double*>(PyArray_DATA(a)), PyArray_DIM(a, 0)};
}

// The first data vector of `args` (an IndexError for an empty sequence).
inline tmn::ref item_ref(PyObject* seq, Py_ssize_t i) {
    PyObject* v = PySequence_GetItem(seq, i);
    if (!v) throw py::error_already_set();
    return tmn::ref::steal(v);
}

inline py::object item(PyObject* seq, Py_ssize_t i) {
    return py::reinterpret_steal<py::object>(item_ref(seq, i).release());
}

inline std::int64_t as_count(PyObject* n) {
    PyObject* idx = PyNumber_Index(n);
    if (!idx) throw py::error_already_set();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
    Py_DECREF(idx);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) tmn::raise(PyExc_OverflowError, "N does not fit a signed 64-bit integer");
    return v;
}

// N may never reach past any buffer a kernel reads or writes.
inline void require_fits(std::int64_t n, npy_intp size, const char* what) {
    if (n > static_cast<std::int64_t>(size))
        tmn::raise(PyExc_ValueError, "N=" + std::to_string(n) + " exceeds the " +
                                         std::to_string(size) + " entries of " + what);
}

inline double attr_double(PyObject* self, const char* name) {
    PyObject* v = PyObject_GetAttrString(self, name);
    if (!v) throw py::error_already_set();
    double d = PyFloat_AsDouble(v);
    Py_DECREF(v);
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

inline std::string op_name(py::handle self) {
    py::object name = py::getattr(self, "_name", py::none());
    if (name.is_none()) return tmn::str(py::type::handle_of(self).attr("__name__"));
    return tmn::str(name);
}

inline std::string float_text(double v) { return tmn::repr(py::float_(v)); }

// Percentile fractions are positions between the smallest (0) and the largest
// (1) valid value; anything else would address outside the sorted values.
inline void require_fraction(PyObject* self, double p) {
    if (!(p >= 0.0 && p <= 1.0))
        tmn::raise(PyExc_ValueError, "Rotation '" + op_name(self) +
                                         "' percentile must be within [0, 1], got " +
                                         float_text(p));
}

inline void require_fraction(py::handle self, double p) { require_fraction(self.ptr(), p); }

inline py::object py_float(py::handle v) {
    PyObject* f = PyNumber_Float(v.ptr());
    if (!f) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(f);
}

inline tmn::ref zero_ref() { return tmn::ref::steal(PyLong_FromLong(0)); }

inline py::object zero() { return py::reinterpret_steal<py::object>(zero_ref().release()); }

// str(o), as py::str(attribute) converts it (bytes become their repr).
inline tmn::ref str_ref(PyObject* o) {
    PyObject* s = PyObject_Str(o);
    if (!s) throw py::error_already_set();
    return tmn::ref::steal(s);
}

// a == b by Python's comparison.
inline bool equal(PyObject* a, PyObject* b) {
    const int r = PyObject_RichCompareBool(a, b, Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace latbind
}  // namespace tmn
