// FlatScalerReduction: every signal of the row gets the weight 1/A.
#include <climits>

#include "py/module_entry.hpp"
#include "py/pyref.hpp"
#include "py/reduction_support.hpp"

namespace py = pybind11;
using namespace tmn::redpy;

namespace {

// Writes the equal weight into the instance's `_weights` in place; the inherited per-row call then
// reads it from there. The divisor is the number of rows in this input, not the capacity `A`: 4
// rows give 0.25 each, even if `A` is 10.
tmn::ref flat_compute_weights(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* self = args[0];
    PyObject* a[2];
    bind_compute_weights(args, nargs, kwnames, a);
    static PyObject* const zero = PyLong_FromLong(0);  // immortal small integer
    // Only the shape is needed, so the matrix itself is never converted or read.
    PyObject* shape = PyObject_GetAttrString(a[0], "shape");
    if (!shape) throw py::error_already_set();
    const tmn::ref held_shape = tmn::ref::steal(shape);
    PyObject* first = PyObject_GetItem(shape, zero);
    if (!first) throw py::error_already_set();
    const tmn::ref rows_obj = tmn::ref::steal(first);
    const long long rows = as_ll(first);
    if (rows > INT_MAX || rows < INT_MIN)
        tmn::raise(PyExc_OverflowError, "value too large to convert to int");
    // Zero rows give infinity here, but the loop below then runs no times and nothing is stored.
    const double w = 1.0 / static_cast<double>(rows);
    const tmn::ref wv = state_array_ref(self, "_weights", 1);
    // Never writes past the end of `_weights`. If the vector is shorter than the row, the per-row
    // call raises IndexError afterwards; entries beyond the row keep their old values.
    const long long n = std::min<long long>(rows, dim(wv.get(), 0));
    double* p = f64(wv.get());
    for (long long i = 0; i < n; ++i) p[i] = w;
    return tmn::ref::borrow(Py_None);
}

}  // namespace

TMN_MODULE(flat_scaler, m) {
    tmn::import_numpy();
    py::object base = tmn::import_name("tallowmere.functions.reductions.base", "ReductionBase");
    m.attr("ReductionBase") = base;
    py::dict ns = tmn::class_namespace(m, "Equal-weight reduction: each of the A signals weighs 1/A.");
    static PyMethodDef cw = TMN_FASTCALL_DEF("compute_weights", flat_compute_weights,
                                             "compute_weights(filtration_input, signal_pnl)");
    ns["compute_weights"] = tmn::fastcall_method(&cw);
    tmn::make_class(m, "FlatScalerReduction", py::make_tuple(base), ns);
    m.def(
        "flat_scaler_batch_reference",
        [](py::object f, py::object o, py::object p) {
            // Resolved on each call, so this module loads without importing the batch references.
            return tmn::import_name("tallowmere.functions.reductions.batch_references.flat_scaler",
                                    "flat_scaler_batch_reference")(f, o, p);
        },
        py::arg("all_filtration_data"), py::arg("all_output_data"), py::arg("all_signal_pnl_data"),
        "Whole-matrix reference of the equal-weight reduction.");
}
