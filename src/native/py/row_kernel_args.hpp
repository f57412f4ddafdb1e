// Checked arguments for the per-row kernel entry points of the longitudinal
// operator modules (weighted-average and exponentially weighted families):
// typed views of the arrays a kernel touches with their sizes checked before
// the interpreter lock is released, integer and float conversion with clear
// errors, the `compute` argument binding, the window rule and the call-time
// import of a whole-matrix reference. Requires npy.hpp to be included first.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "py/fastcall_args.hpp"
#include "py/npy.hpp"
#include "py/pyobj.hpp"

namespace tmn::rkargs {

namespace py = pybind11;

constexpr long long kMaxWindow = 10080;

inline PyObject* intern(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw py::error_already_set();
    return o;
}

inline py::object getattr_i(py::handle obj, PyObject* attr) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), attr);
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

inline void setattr_i(py::handle obj, PyObject* attr, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), attr, value.ptr()) != 0) throw py::error_already_set();
}

// "Rotation '<name>'" for an operator instance.
inline std::string op_label(py::handle self) {
    PyObject* n = PyObject_GetAttrString(self.ptr(), "_name");
    if (!n) {
        PyErr_Clear();
        return "Rotation";
    }
    py::object name = py::reinterpret_steal<py::object>(n);
    return "Rotation '" + tmn::str(name) + "'";
}

// Who a message names: an operator instance, or a kernel by its name. The
// text is built only when an error is raised.
struct Who {
    PyObject* self;
    const char* fname;
    std::string text() const { return self ? op_label(self) : std::string(fname); }
};

inline const char* type_label(int t) {
    switch (t) {
        case NPY_FLOAT64: return "float64";
        case NPY_UINT8: return "uint8";
        case NPY_INT64: return "int64";
        default: return "?";
    }
}

inline std::string describe(PyObject* o) {
    if (!PyArray_Check(o)) return std::string("a ") + Py_TYPE(o)->tp_name;
    PyObject* d = reinterpret_cast<PyObject*>(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(o)));
    return tmn::str(py::handle(d)) + " array of shape " + tmn::repr(py::handle(o).attr("shape"));
}

// The array `o` as a kernel addresses it: element type, rank, C layout,
// native byte order, alignment and, for what the kernel writes, writeability.
inline PyArrayObject* typed(PyObject* o, int type, int ndim, bool writeable, const Who& who,
                            const char* what) {
    if (!PyArray_Check(o))
        tmn::raise(PyExc_TypeError,
                   who.text() + ": " + what + " must be a numpy array; got " + describe(o));
    PyArrayObject* a = reinterpret_cast<PyArrayObject*>(o);
    if (PyArray_TYPE(a) != type || !PyArray_ISNOTSWAPPED(a) || PyArray_NDIM(a) != ndim ||
        !PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a))
        tmn::raise(PyExc_ValueError, who.text() + ": " + what + " must be a C-contiguous " +
                                         type_label(type) + " array of " + std::to_string(ndim) +
                                         " dimension(s); got " + describe(o));
    if (writeable && !PyArray_ISWRITEABLE(a))
        tmn::raise(PyExc_ValueError, who.text() + ": " + what + " must be writeable");
    return a;
}

template <typename T>
inline T* data_of(PyArrayObject* a) {
    return static_cast<T*>(PyArray_DATA(a));
}

[[noreturn]] inline void size_error(const Who& who, const char* what, const std::string& want,
                                    PyArrayObject* a) {
    tmn::raise(PyExc_ValueError, who.text() + ": " + what + " must have " + want + "; got " +
                                     describe(reinterpret_cast<PyObject*>(a)));
}

// A vector of at least n entries.
inline void need_len(PyArrayObject* a, int64_t n, const Who& who, const char* what) {
    if (PyArray_DIM(a, 0) < n) size_error(who, what, "at least " + std::to_string(n) + " entries", a);
}

// A ring of exactly W rows of N slots.
inline void need_table(PyArrayObject* a, int64_t W, int64_t N, const Who& who, const char* what) {
    if (PyArray_DIM(a, 0) != W || PyArray_DIM(a, 1) != N)
        size_error(who, what, "shape (" + std::to_string(W) + ", " + std::to_string(N) + ")", a);
}

// An integer (anything with __index__ but bool) as a signed 64-bit value;
// `overflow` tells one that does not fit (the value is then 0).
inline int64_t index_value(PyObject* o, const Who& who, const char* what, bool* overflow) {
    if (PyBool_Check(o) || (!PyLong_Check(o) && !PyIndex_Check(o)))
        tmn::raise(PyExc_TypeError,
                   who.text() + ": " + what + " must be an integer; got " + Py_TYPE(o)->tp_name);
    PyObject* idx = PyNumber_Index(o);
    if (!idx) throw py::error_already_set();
    int over = 0;
    const long long v = PyLong_AsLongLongAndOverflow(idx, &over);
    Py_DECREF(idx);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    *overflow = over != 0;
    return over ? 0 : v;
}

inline int64_t as_i64(PyObject* o, const Who& who, const char* what) {
    bool overflow = false;
    const int64_t v = index_value(o, who, what, &overflow);
    if (overflow)
        tmn::raise(PyExc_OverflowError,
                   who.text() + ": " + what + " does not fit a signed 64-bit integer");
    return v;
}

inline double as_f64(PyObject* o) {
    const double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// Entry `i` of the `args` sequence handed to compute.
inline py::object item(PyObject* seq, Py_ssize_t i) {
    if (PyList_CheckExact(seq) && PyList_GET_SIZE(seq) > i)
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(seq, i));
    PyObject* x = PySequence_GetItem(seq, i);
    if (!x) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(x);
}

// compute(self, args, nan_masks, combined_nan_mask, output_buf, N): five
// parameters after the instance, by position or by these names. `a` gets
// the instance and the five, in that order.
inline void bind_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** a) {
    static const char* const params[] = {"args", "nan_masks", "combined_nan_mask", "output_buf", "N"};
    if (nargs == 6 && !kwnames) {
        for (int i = 0; i < 6; ++i) a[i] = args[i];
        return;
    }
    if (nargs < 1) tmn::raise(PyExc_TypeError, "compute() needs an instance");
    a[0] = args[0];
    tmn::bind_args("compute", args + 1, nargs - 1, kwnames, params, 5, 5, a + 1);
}

// The window rule of the longitudinal families, checked before anything is
// allocated; compared as numbers, so a value that cannot be compared fails
// with the comparison's own error.
inline void check_window(py::handle window) {
    py::int_ lo(1), hi(kMaxWindow);
    if (window < lo || window > hi)
        tmn::raise(PyExc_ValueError, "Window " + tmn::str(window) + " out of valid range [1, 10080]");
}

// `from <module> import <fname>`, at call time, so that the operators load
// and run without the reference modules.
inline py::object reference_function(const char* module, const std::string& fname) {
    py::module_ mod = py::module_::import(module);
    if (!py::hasattr(mod, fname.c_str()))
        tmn::raise(PyExc_ImportError, "cannot import name '" + fname + "' from '" + module + "'");
    return mod.attr(fname.c_str());
}

// A registry factory `name(p0, p1, ..., **ignored)`: each parameter by
// position or by name, the first `nreq` required, the others defaulting to
// `defaults` (one per optional parameter); a value given twice is a type
// error and every other keyword is dropped unread. Calls `cls` with the
// first `npos` values by position and the rest by name.
inline py::object make_factory(const std::string& name, py::object cls,
                               std::vector<std::string> params, size_t nreq,
                               std::vector<py::object> defaults, size_t npos) {
    return py::cpp_function(
        [name, cls, params, nreq, defaults, npos](py::args args, py::kwargs kwargs) {
            const size_t K = params.size();
            if (args.size() > K)
                tmn::raise(PyExc_TypeError,
                           name + "() takes " +
                               (nreq == K ? std::to_string(K)
                                          : "from " + std::to_string(nreq) + " to " + std::to_string(K)) +
                               " positional arguments but " + std::to_string(args.size()) +
                               " were given");
            std::vector<py::object> v(K);
            for (size_t i = 0; i < args.size(); ++i) v[i] = args[i];
            for (size_t i = 0; i < K; ++i) {
                py::str key(params[i]);
                if (!kwargs.contains(key)) continue;
                if (v[i])
                    tmn::raise(PyExc_TypeError,
                               name + "() got multiple values for argument '" + params[i] + "'");
                v[i] = kwargs[key];
            }
            for (size_t i = 0; i < K; ++i) {
                if (v[i]) continue;
                if (i < nreq)
                    tmn::raise(PyExc_TypeError,
                               name + "() missing required argument: '" + params[i] + "'");
                v[i] = defaults[i - nreq];
            }
            py::tuple pos(npos);
            for (size_t i = 0; i < npos; ++i) pos[i] = v[i];
            py::dict kw;
            for (size_t i = npos; i < K; ++i) kw[py::str(params[i])] = v[i];
            return cls(*pos, **kw);
        },
        py::name(name.c_str()));
}

// What a longitudinal family module imports when it is loaded, also set on
// the module: numpy as `np`, `RotationBase` and `LongitudinalStateMixin`.
struct Bases {
    py::object np, rotation_base, mixin;
};

inline Bases import_bases(py::module_& m) {
    Bases b{py::module_::import("numpy"),
            py::module_::import("tallowmere.functions.rotations._boilerplate").attr("RotationBase"),
            py::module_::import("tallowmere.functions.rotations.longitudinal._state")
                .attr("LongitudinalStateMixin")};
    m.attr("np") = b.np;
    m.attr("RotationBase") = b.rotation_base;
    m.attr("LongitudinalStateMixin") = b.mixin;
    return b;
}

inline py::object zero() {
    static PyObject* z = PyLong_FromLong(0);
    return py::reinterpret_borrow<py::object>(z);
}

}  // namespace tmn::rkargs
