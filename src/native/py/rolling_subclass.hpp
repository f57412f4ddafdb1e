// Shared frame of the rolling-statistic reductions' modules: each defines one
// MovingTallyRoot subclass with a name, an optional switch for keeping the
// previous weight rows, and a native `compute_stat`.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "py/module_entry.hpp"
#include "py/pyref.hpp"
#include "py/reduction_support.hpp"

namespace tmn {
namespace redpy {

namespace py = pybind11;

struct StatArgs {
    tmn::ref stats;  // writeable float64 vector, at least A entries (unset when A <= 0)
    long long A;
    PyObject* filled;
    PyObject* running_sum;
    PyObject* running_sum_sq;
    PyObject* prev_combined_weight;
    PyObject* filtration_input;
    PyObject* row_count;
};

// Binds compute_stat's eight arguments; `A` must have an integer value and
// the statistics vector must hold A entries before anything is written.
inline StatArgs bind_stat_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const params[] = {"stats",          "A",
                                         "filled",         "running_sum",
                                         "running_sum_sq", "prev_combined_weight",
                                         "filtration_input", "row_count"};
    PyObject* a[8];
    bind_args("compute_stat", args + 1, nargs - 1, kwnames, params, 8, 8, a);
    if (!PyIndex_Check(a[1]))
        raise(PyExc_TypeError, "'" + type_name(a[1]) +
                                   "' object cannot be interpreted as an integer");
    StatArgs s{tmn::ref(), as_ll(a[1]), a[2], a[3], a[4], a[5], a[6], a[7]};
    if (s.A <= 0) return s;
    PyObject* st = a[0];
    if (!PyArray_Check(st) || PyArray_TYPE(arr(st)) != NPY_FLOAT64 ||
        PyArray_NDIM(arr(st)) != 1 || !PyArray_ISCARRAY(arr(st)))
        raise(PyExc_TypeError, "stats must be a writeable, C-contiguous float64 vector");
    if (PyArray_DIM(arr(st), 0) < s.A)
        raise(PyExc_IndexError, "stats has " + std::to_string(PyArray_DIM(arr(st), 0)) +
                                    " entries; A is " + std::to_string(s.A));
    s.stats = tmn::ref::borrow(st);
    return s;
}

// A per-signal input vector of at least `a` values.
inline tmn::ref signal_vec(PyObject* obj, long long a, const char* what) {
    tmn::ref v = input_f64_ref(obj, 1, what);
    if (dim(v.get(), 0) < a)
        raise(PyExc_IndexError, std::string(what) + " has " + std::to_string(dim(v.get(), 0)) +
                                    " entries; A is " + std::to_string(a));
    return v;
}

// compute_stat for a statistic of the running sums alone: `kernel` over the
// `filled` values once any are in. With none in, a signal whose sums are both
// finite divides its mean by zero (ZeroDivisionError); the others get `empty`.
using MomentKernel = void (*)(double*, int64_t, int64_t, const double*, const double*);

inline tmn::ref moment_stat(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                            MomentKernel kernel, double empty) {
    StatArgs s = bind_stat_args(args, nargs, kwnames);
    if (s.A <= 0) return tmn::ref::borrow(Py_None);
    const long long filled = as_ll(s.filled);
    const tmn::ref sum = signal_vec(s.running_sum, s.A, "running_sum");
    const tmn::ref sq = signal_vec(s.running_sum_sq, s.A, "running_sum_sq");
    double* st = f64(s.stats.get());
    if (filled == 0) {
        for (long long k = 0; k < s.A; ++k) {
            if (std::isfinite(f64(sum.get())[k]) && std::isfinite(f64(sq.get())[k]))
                raise(PyExc_ZeroDivisionError, "float division by zero");
            st[k] = empty;
        }
        return tmn::ref::borrow(Py_None);
    }
    kernel(st, s.A, filled, f64(sum.get()), f64(sq.get()));
    return tmn::ref::borrow(Py_None);
}

inline py::object define_rolling_subclass(py::module_& m, const char* cls_name,
                                          const char* reduction_name, const char* doc,
                                          PyMethodDef* stat_def, const char* updates_doc) {
    py::object root = import_name("tallowmere.functions.reductions.moving_tally_root", "MovingTallyRoot");
    py::dict ns = class_namespace(m, doc);
    py::object property = builtins().attr("property");
    py::str rname(reduction_name);
    ns["_reduction_name"] = property(py::cpp_function([rname](py::object) { return rname; }));
    if (updates_doc) {
        // Read at every warm row: a plain native getter, not a pybind11 function.
        static PyMethodDef getter = {
            "updates_prev_combined_weight",
            [](PyObject*, PyObject*) -> PyObject* { Py_RETURN_TRUE; }, METH_O, nullptr};
        ns["updates_prev_combined_weight"] =
            property(fastcall_function(&getter), py::none(), py::none(), py::str(updates_doc));
    }
    ns["compute_stat"] = fastcall_method(stat_def);
    return make_class(m, cls_name, py::make_tuple(root), ns);
}

}  // namespace redpy
}  // namespace tmn
