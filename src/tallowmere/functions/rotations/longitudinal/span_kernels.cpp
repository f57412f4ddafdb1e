// Window-kernel rotations: 22 one-input operators whose work per row grows
// with the window, on one ring-buffer base (`_OwBase`). The deviation family
// (mean and median absolute deviations from the rolling mean or median, and
// |x| over its rolling mean |x|), the ratio and range families (the current
// value over a window statistic, differences of window statistics) and the
// change trackers (level before, age of and jump at the last change).
//
// This is the module's entry and its one numpy unit: the checked array
// views that every other unit takes its raw pointers from are defined here,
// and nothing else in the module calls numpy's C API. The classes, kernels
// and state protocol live in span_kernels/.
#include <pybind11/pybind11.h>

#include <string>

#include "py/module_entry.hpp"
#include "py/npy.hpp"
#include "py/pyobj.hpp"
#include "py/rotation_family.hpp"
#include "span_kernels/support.hpp"

namespace py = pybind11;

namespace tmn::span {

namespace {

int npy_type(Elem e) {
    switch (e) {
        case Elem::F64: return NPY_FLOAT64;
        case Elem::U8: return NPY_UINT8;
        case Elem::I64: return NPY_INT64;
    }
    return NPY_NOTYPE;
}

const char* elem_label(Elem e) {
    switch (e) {
        case Elem::F64: return "float64";
        case Elem::U8: return "uint8";
        case Elem::I64: return "int64";
    }
    return "?";
}

}  // namespace

bool is_array(PyObject* o) { return PyArray_Check(o); }

std::string describe(PyObject* o) {
    if (!PyArray_Check(o)) return std::string("a ") + Py_TYPE(o)->tp_name;
    PyArrayObject* a = reinterpret_cast<PyArrayObject*>(o);
    return tmn::str(py::handle(reinterpret_cast<PyObject*>(PyArray_DESCR(a)))) + " array of shape " +
           tmn::repr(py::handle(o).attr("shape"));
}

View typed(PyObject* o, Elem elem, int ndim, bool writeable, const Who& who, const char* what) {
    if (!PyArray_Check(o)) fail(PyExc_TypeError, who, std::string(what) + " must be a numpy array; got " + describe(o));
    PyArrayObject* a = reinterpret_cast<PyArrayObject*>(o);
    if (PyArray_TYPE(a) != npy_type(elem) || !PyArray_ISNOTSWAPPED(a) || PyArray_NDIM(a) != ndim ||
        !PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a))
        fail(PyExc_ValueError, who, std::string(what) + " must be a C-contiguous " + elem_label(elem) + " array of " +
                                        std::to_string(ndim) + " dimension(s); got " + describe(o));
    if (writeable && !PyArray_ISWRITEABLE(a)) fail(PyExc_ValueError, who, std::string(what) + " must be writeable");
    View v;
    v.data = PyArray_DATA(a);
    v.rows = PyArray_DIM(a, 0);
    v.cols = ndim == 2 ? PyArray_DIM(a, 1) : 1;
    return v;
}

// {"factory": the class by its module-level name, looked up at each call,
// built with (window, N_alloc), further keywords ignored; "schema": schema}.
// A class rebound in the module is what the factory builds from then on.
py::dict registry_row(py::module_& m, const std::string& cls_name, const std::string& name, py::handle schema) {
    py::object globals = py::reinterpret_borrow<py::object>(PyModule_GetDict(m.ptr()));
    py::str key(cls_name);
    py::dict row;
    row["factory"] = py::cpp_function(
        [globals, key](py::object window, py::object n_alloc, py::kwargs) {
            PyObject* cls = PyDict_GetItemWithError(globals.ptr(), key.ptr());
            if (!cls) {
                if (!PyErr_Occurred())
                    PyErr_Format(PyExc_NameError, "name '%U' is not defined", key.ptr());
                throw py::error_already_set();
            }
            return py::reinterpret_borrow<py::object>(cls)(window, n_alloc);
        },
        py::name((name + "_factory").c_str()), py::arg("window"), py::arg("N_alloc"));
    row["schema"] = schema;
    return row;
}

}  // namespace tmn::span

namespace sp = tmn::span;

TMN_MODULE(span_kernels, m) {
    tmn::import_numpy();
    m.doc() =
        "Longitudinal O(W) operations -- sub-family 6f.\n\n"
        "Rolling deviations (mean and median absolute deviation from the rolling mean or median, "
        "classic unscaled MAD), |x| over its rolling mean |x|, the current value over its window's "
        "mean, minimum, maximum, sum, median or deviation, differences of window statistics, and "
        "change tracking (the level before the last change, its age in valid steps and the jump).\n\n"
        "NaN rules: a NaN input is skipped and the statistics renormalise over the window's valid "
        "rows; a value is produced from one valid row on; a NaN current value gives NaN. Change "
        "tracking freezes on NaN input: the last valid value is kept for comparison.";
    m.attr("math") = py::module_::import("math");
    tmn::family::bind_numpy(m);
    py::object rotation_base = tmn::family::rotation_base(m);
    sp::make_names();

    // The median functions and kernels, in the order the module lists them.
    sp::KernelTable table;
    sp::add_window_kernels(table);
    sp::add_deviation_kernels(table);
    sp::add_change_kernels(table);
    static const char* const kOrder[] = {
        "_fast_median_axis0",
        "_fast_median_axis1",
        "_dispatch_ring_update",
        "_dispatch_rolling_stat_sorted_insert",
        "_dispatch_rolling_stat_sorted_insert_sum",
        "_dispatch_rolling_ratio_sorted_full",
        "_dispatch_rolling_range_sorted_full",
        "_dispatch_rolling_stat_sorted_output",
        "_dispatch_rolling_mean_delta_max_min_range",
        "_dispatch_mean_ad_median_sorted_output",
        "_dispatch_mean_ad_median_sorted_full",
        "_dispatch_median_ad_mean_sorted_output",
        "_dispatch_mean_ad_mean_output",
        "_dispatch_median_ad_median_full",
        "_dispatch_median_ad_median_sorted_full",
        "_dispatch_abs_div_mean_ratio",
        "_dispatch_change_tracking_update",
        "_dispatch_prev_change_value_output",
        "_dispatch_timesteps_from_prev_change_output",
        "_dispatch_prev_change_delta_output",
    };
    for (const char* name : kOrder)
        for (auto& [n, def] : table)
            if (std::string(n) == name) {
                tmn::family::module_function(m, def, name);
            }

    sp::note_deviation_kernels(m);
    sp::note_window_kernels(m);
    sp::note_change_kernels(m);

    py::object ow_base = sp::define_ow_base(m, rotation_base);
    py::dict classes;
    sp::define_deviation(m, ow_base, classes);
    sp::define_window_stats(m, ow_base, classes);
    sp::define_change(m, ow_base, classes);

    static const char* const kRegistry[] = {
        "longitudinal_mean_ad_mean",
        "longitudinal_mean_ad_median",
        "longitudinal_median_ad_mean",
        "longitudinal_median_ad_median",
        "longitudinal_abs_div_mean_ratio",
        "longitudinal_mean_ratio",
        "longitudinal_min_ratio",
        "longitudinal_max_ratio",
        "longitudinal_sum_ratio",
        "longitudinal_median_ratio",
        "longitudinal_std_ratio",
        "longitudinal_max_min_range",
        "longitudinal_mean_max_range",
        "longitudinal_mean_min_range",
        "longitudinal_min_median_range",
        "longitudinal_median_max_range",
        "longitudinal_median_mean_range",
        "longitudinal_mean_delta_max_min_range",
        "longitudinal_min_max_sum_delta_input_range",
        "longitudinal_prev_change_value",
        "longitudinal_timesteps_from_prev_change",
        "longitudinal_prev_change_delta",
    };
    py::dict schema = tmn::family::window_schema();
    m.attr("_WINDOW_SCHEMA") = schema;
    py::dict registry;
    for (const char* name : kRegistry)
        registry[name] = sp::registry_row(m, tmn::str(classes[name].attr("__name__")), name, schema);
    m.attr("OW_ROTATIONS") = registry;

    sp::register_deviation_lanes();
    sp::register_window_lanes();
    sp::register_change_lanes();
}
