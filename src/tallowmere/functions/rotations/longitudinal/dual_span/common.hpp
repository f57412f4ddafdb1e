// What the window and MACD halves of the dual_span module share: interned
// attribute names, checked array views, the range rule of every window and
// span and integer arithmetic on Python counters.
// Included by the module's one translation unit (dual_span.cpp), after the
// numpy C API.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "kernels/dual_span_kernels.hpp"
#include "py/kernel_args.hpp"
#include "py/late_bound.hpp"
#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"
#include "py/rotation_family.hpp"
#include "py/state_staging.hpp"
#include "py/step_lock.hpp"

namespace dual_span_module {

namespace py = pybind11;
namespace ka = tmn::kargs;
namespace ds = tmn::dual_span;
using ka::Who;

constexpr const char* kRefModule = "tallowmere.functions.rotations.batch_references.longitudinal.dual_span";
constexpr long long kMaxSpan = 10080;
constexpr long long kMaxCounter = 0x7ffffffffffffffeLL;  // room to advance

struct Names {
    // window state
    PyObject *window, *n_alloc, *ring, *valid_ring, *nobs, *running_sum, *running_sum_sq, *head, *count,
        *use_sorted, *sorted_data, *sorted_lens;
    // operators
    PyObject *op_n_alloc, *output_buf, *window2, *w1, *w2, *scratch1, *scratch2, *kind1, *kind2, *compute_stat,
        *update, *S_slow, *Z_slow, *S_fast, *Z_fast, *macd_buf, *op_count, *alpha_slow, *lambda_slow, *alpha_fast,
        *lambda_fast, *S_signal, *Z_signal, *alpha_signal, *lambda_signal, *window_hist, *hist_sign_ring,
        *hist_valid_ring, *hist_running_sum, *hist_valid_count, *hist_pos, *hist_count, *update_macd;
};
inline Names names;

inline void intern_names() {
    auto i = ka::intern;
    names = Names{i("window"),      i("n_alloc"),        i("ring"),           i("valid_ring"),
                  i("nobs"),        i("running_sum"),    i("running_sum_sq"), i("head"),
                  i("count"),       i("use_sorted"),     i("sorted_data"),    i("sorted_lens"),
                  i("_n_alloc"),    i("_output_buf"),    i("_window2"),       i("_w1"),
                  i("_w2"),         i("_scratch1"),      i("_scratch2"),      i("_stat_w1_kind"),
                  i("_stat_w2_kind"), i("_compute_stat"), i("update"),        i("_S_slow"),
                  i("_Z_slow"),     i("_S_fast"),        i("_Z_fast"),        i("_macd_buf"),
                  i("_count"),      i("_alpha_slow"),    i("_lambda_slow"),   i("_alpha_fast"),
                  i("_lambda_fast"), i("_S_signal"),     i("_Z_signal"),      i("_alpha_signal"),
                  i("_lambda_signal"), i("_window_hist"), i("_hist_sign_ring"), i("_hist_valid_ring"),
                  i("_hist_running_sum"), i("_hist_valid_count"), i("_hist_pos"), i("_hist_count"),
                  i("_update_macd")};
}

// The module's kernels, by the names the window's and the operators'
// methods look them up under at every call.
struct LateKernels {
    tmn::LateBound update, update_sorted, sorted_stat, min_scan, max_scan, mean_mean, std_std, two_stats, macd_pair,
        signal_line, histogram, sign_sum;
};
inline LateKernels g_late;

inline void note_late_kernels(PyObject* m) {
    const std::pair<tmn::LateBound*, const char*> all[] = {
        {&g_late.update, "_dispatch_update_ring"},          {&g_late.update_sorted, "_dispatch_update_ring_sorted"},
        {&g_late.sorted_stat, "_dispatch_sorted_stat_output"}, {&g_late.min_scan, "_dispatch_min_scan"},
        {&g_late.max_scan, "_dispatch_max_scan"},           {&g_late.mean_mean, "_dispatch_delta_mean_mean"},
        {&g_late.std_std, "_dispatch_delta_std_std"},       {&g_late.two_stats, "_dispatch_delta_two_stats"},
        {&g_late.macd_pair, "_dispatch_macd_pair_update"},  {&g_late.signal_line, "_dispatch_signal_line"},
        {&g_late.histogram, "_dispatch_histogram"},         {&g_late.sign_sum, "_dispatch_histogram_sign_sum"}};
    for (auto [k, name] : all) k->note(m, name);
}

// A status a rebound kernel returned that is not 0 (as the host compares).
inline bool nonzero(py::handle status) {
    const tmn::ref zero = ka::zero_ref();
    const int differs = PyObject_RichCompareBool(status.ptr(), zero.get(), Py_NE);
    if (differs < 0) throw py::error_already_set();
    return differs != 0;
}

// That status passed on when it is not 0, else 0.
inline tmn::ref late_status(py::object status) {
    return nonzero(status) ? tmn::ref::steal(status.release().ptr()) : ka::zero_ref();
}

inline py::handle g_np;

inline py::object zeros(py::handle shape, const char* dtype) { return g_np.attr("zeros")(shape, g_np.attr(dtype)); }
inline py::object empty_f64(py::handle n) { return g_np.attr("empty")(n, g_np.attr("float64")); }

// ---------------------------------------------------------------- arrays

// A matrix of exactly (rows, cols), or, with `min_rows`, at least `rows`
// rows of exactly `cols` entries (unchecked when there is nothing to touch).
inline PyArrayObject* table(PyObject* o, int type, bool writeable, int64_t rows, int64_t cols, const Who& who,
                            const char* what, bool min_rows = false) {
    PyArrayObject* a = ka::typed(o, type, 2, writeable, who, what);
    if (rows <= 0 || cols <= 0) return a;
    if (min_rows) {
        if (PyArray_DIM(a, 0) < rows || PyArray_DIM(a, 1) != cols)
            ka::fail(PyExc_ValueError, who, std::string(what) + " must have at least " + std::to_string(rows) +
                                                " rows of " + std::to_string(cols) + " entries; got " +
                                                ka::describe(o));
        return a;
    }
    ka::need_shape(a, rows, cols, who, what);
    return a;
}

template <typename T>
T* ptr(PyArrayObject* a) {
    return ka::data<T>(a);
}

inline double as_f64(PyObject* o) {
    const double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

inline int64_t nonneg(PyObject* o, const Who& who, const char* what) {
    const int64_t v = ka::as_i64(o, who, what);
    if (v < 0 || v > kMaxCounter)
        ka::fail(PyExc_ValueError, who, std::string(what) + " " + std::to_string(v) + " out of range");
    return v;
}

// ---------------------------------------------------------------- rules

// Window and span parameters: compared as given, before anything is built;
// `label` ends in a space ("Window ", "fast_window "). A value must lie
// within the bounds, so NaN (which no comparison holds for) is refused too.
inline void check_span(const char* label, py::handle value) {
    if (!(value >= py::int_(1)) || !(value <= py::int_(kMaxSpan)))
        tmn::raise(PyExc_ValueError, std::string(label) + tmn::str(value) + " out of valid range [1, 10080]");
}

// resize(new_N_alloc) of an operator: growth only, and an integer capacity.
inline void check_growth(py::handle current, py::handle requested) {
    if (requested <= current)
        tmn::raise(PyExc_ValueError, "resize() only supports growth. Current N_alloc=" + tmn::str(current) +
                                         ", requested=" + tmn::str(requested) + ".");
    if (!tmn::staging::is_integer(requested))
        tmn::raise(PyExc_TypeError, "resize() needs an integer capacity; got " + tmn::type_name(requested));
}

// `a` grown to `shape` with zeros, its old entries (the leading `old`
// entries, or columns with `columns`, or rows) copied.
inline py::object grown(py::handle a, py::object shape, py::handle old, bool columns) {
    py::object g = zeros(shape, tmn::str(a.attr("dtype")).c_str());
    py::object head = py::slice(py::none(), py::reinterpret_borrow<py::object>(old), py::none());
    if (columns)
        g[py::make_tuple(py::slice(py::none(), py::none(), py::none()), head)] = a;
    else
        g[head] = a;
    return g;
}

// `a <op> value` element by element (an array of bools for an array).
inline py::object elementwise(py::handle a, int op, double value) {
    return tmn::steal(PyObject_RichCompare(a.ptr(), py::float_(value).ptr(), op));
}

inline py::object copy_of(py::handle a) { return a.attr("copy")(); }

inline void set_i64(PyObject* obj, PyObject* attr, int64_t v) { ka::set_i64(obj, attr, v); }

// obj.attr += 1, in Python's arithmetic (the counter may be any integer).
inline void add_one(PyObject* obj, PyObject* attr) {
    static PyObject* const one = PyLong_FromLong(1);
    const tmn::ref v = ka::get_ref(obj, attr);
    const tmn::ref next = tmn::ref::steal(PyNumber_Add(v.get(), one));
    if (!next) throw py::error_already_set();
    ka::set_ref(obj, attr, next.get());
}

inline int status_of(py::handle r) {
    const int64_t v = ka::as_i64(r.ptr(), Who{nullptr, "compute"}, "status");
    return v == 0 ? 0 : (v > 0 ? 1 : -1);
}

// A mapping's value under `key`, with the mapping's own KeyError.
inline py::object item(py::handle state, const char* key) { return tmn::staging::item(state, py::str(key)); }

}  // namespace dual_span_module
