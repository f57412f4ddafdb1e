// ReductionBase: the root of every reduction. Subclasses fill `_weights`
// (one weight per signal) in `compute_weights`; the per-row call turns those
// weights and the row's weight matrix into one instrument weight vector.
//
// The class is an ordinary Python class so reductions can be written in
// Python or C++; its per-row call is a raw fastcall entry point because it
// runs once per reduction node per time row.
#include <pybind11/pybind11.h>

#include <cmath>
#include <vector>

#include "kernels/reduction_kernels.hpp"
#include "py/instance_copy.hpp"
#include "py/module_entry.hpp"
#include "py/pyref.hpp"
#include "py/reduction_support.hpp"

namespace py = pybind11;
using namespace tmn::redpy;

namespace {

py::handle g_reduction_error;

// Thin wrapper over reduction_label, used by base_call to name the reduction in its error text.
std::string reduction_label_or_class(py::handle self) { return reduction_label(self); }

// __call__(filtration_input, output=None, signal_pnl=None)
tmn::ref base_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The order of these names fixes the slots of `a` below: a[0] is the row matrix, a[1] the
    // output and a[2] the P&L.
    static const char* const params[] = {"filtration_input", "output", "signal_pnl"};
    if (nargs < 1) tmn::raise(PyExc_TypeError, "__call__() missing 'self'");
    PyObject* self = args[0];
    PyObject* a[3];
    bind_args("__call__", args + 1, nargs - 1, kwnames, params, 3, 1, a);
    // An omitted signal_pnl becomes None here, because the vectorcall below must hand
    // compute_weights a real object in both slots.
    PyObject* pnl = a[2] ? a[2] : Py_None;

    // Tested before the arrays are converted or compute_weights runs, so a stateful reduction
    // called without P&L fails with its state and weights untouched.
    if (pnl == Py_None && attr_true(self, "stateful"))
        tmn::raise(g_reduction_error, "Stateful reduction '" + reduction_label_or_class(self) +
                                          "' requires signal_pnl array");

    const tmn::ref xr = input_f64_ref(a[0], 2, "filtration_input");
    PyObject* x = xr.get();
    const npy_intp rows = dim(x, 0), cols = dim(x, 1);
    tmn::ref out = output_vec_ref(a[1], cols);

    {
        // Looked up on the instance, so a subclass's compute_weights runs. It receives the
        // caller's original filtration object, not the converted array, and its return value is
        // dropped: the result travels through the `_weights` attribute.
        const tmn::ref fn = attr_ref(self, "compute_weights");
        PyObject* call[] = {a[0], pnl};
        PyObject* r = PyObject_Vectorcall(fn.get(), call, 2, nullptr);
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
    }

    // Fetched only after compute_weights has returned, since that call may fill the array in place
    // or bind a new one.
    const tmn::ref wr = input_f64_ref(attr_ref(self, "_weights").get(), 1, "_weights");
    PyObject* w = wr.get();
    // `_weights` is sized by the capacity A and may be longer than the row; only its first `rows`
    // entries count. A shorter one must stop here, because the copy below reads `rows` doubles
    // through a raw pointer.
    if (dim(w, 0) < rows)
        tmn::raise(PyExc_IndexError, "_weights has " + std::to_string(dim(w, 0)) +
                                         " entries; the row has " + std::to_string(rows) +
                                         " signals");
    double* o = f64(out.get());
    // With no signals no slot is covered, so the whole output is NaN. compute_weights has already
    // been called at this point.
    if (rows == 0) {
        for (npy_intp j = 0; j < cols; ++j) o[j] = tmn::red::kNaN;
        return out;
    }
    // Works on a copy so that the equal-weight fallback below never overwrites the instance's own
    // `_weights`.
    std::vector<double> wk(f64(w), f64(w) + rows);
    bool any_nan = false;
    for (double v : wk) any_nan = any_nan || std::isnan(v);
    // One NaN discards the whole set, not just its own entry: with 4 signals and weights {0.5,
    // NaN, 0.2, 0.3}, each of the four becomes 0.25.
    if (any_nan) {
        const double eq = 1.0 / static_cast<double>(rows);
        for (double& v : wk) v = eq;
    }
    // Scratch for combine_rows, one entry per instrument column.
    std::vector<double> seen(static_cast<size_t>(cols));
    const double* xp = f64(x);
    {
        // From here to the end of the block only raw double pointers are used, with no Python
        // calls. `xr` and `out` keep the arrays behind them alive, and the lock is back before
        // `out` is returned.
        const tmn::unlocked nogil;
        tmn::red::combine_rows(xp, cols, rows, cols, wk.data(), o, seen.data());
    }
    return out;
}

// Sets the attributes the per-row call and the subclasses rely on. N_alloc may be None, meaning no
// instrument capacity is set yet; both capacities are otherwise stored as plain ints that are zero
// or more.
void base_init(py::object self, py::object A, py::object n_alloc, py::kwargs kwargs) {
    const long long a = as_ll(A);
    if (a < 0) tmn::raise(PyExc_ValueError, "A must be >= 0, got " + std::to_string(a));
    if (!n_alloc.is_none() && as_ll(n_alloc) < 0)
        tmn::raise(PyExc_ValueError, "N_alloc must be >= 0, got " + tmn::str(n_alloc));
    self.attr("A") = py::int_(a);
    self.attr("N_alloc") = n_alloc.is_none() ? n_alloc : py::object(py::int_(as_ll(n_alloc)));
    // One zero per signal slot. base_call reads this vector, so a subclass has to fill at least as
    // many entries as the row has signals.
    self.attr("_weights") = new_f64({static_cast<npy_intp>(a)}, 0.0);
    // Every operator instance carries the warnings it has collected; a
    // reduction collects none, but callers read the list of any instance.
    self.attr("warnings") = py::list();
    self.attr("_extra_params") = py::dict(kwargs);
}

}  // namespace

TMN_MODULE(base, m) {
    tmn::import_numpy();
    m.doc() = "Base class and error class of the reductions.";
    py::object err = tmn::make_exception(
        m, "ReductionError", PyExc_RuntimeError,
        "A reduction was called without an input it needs (for a stateful reduction, the "
        "signals' profit and loss).");
    // The reference is given up on purpose: the global handle then keeps the class alive for every
    // later raise from base_call.
    g_reduction_error = err.release();

    py::dict ns = tmn::class_namespace(
        m,
        "Base of the reductions: keeps the signal capacity `A`, the instrument capacity "
        "`N_alloc` and the per-signal weight vector `_weights`. Subclasses implement "
        "`compute_weights(filtration_input, signal_pnl)`, which writes `_weights[:a]`; "
        "calling the instance combines the signals' weight rows with those weights "
        "(NaN entries of a row are left out; a slot no signal covers is NaN). NaN weights "
        "fall back to equal weights. `output` is optional: without it a new vector is "
        "returned.");
    // Class-level defaults of a reduction without memory. base_call reads `stateful` through the
    // instance, so a subclass that overrides it makes signal_pnl mandatory.
    ns["stateful"] = py::bool_(false);
    ns["window"] = py::int_(0);
    ns["min_periods"] = py::int_(0);
    ns["__init__"] = tmn::method_object("__init__", &base_init, py::kw_only(), py::arg("A"),
                                        py::arg("N_alloc"));
    // Static because the method object keeps a pointer to this definition for as long as it lives.
    static PyMethodDef call_def = TMN_FASTCALL_DEF("__call__", base_call,
                                                   "__call__(filtration_input, output=None, "
                                                   "signal_pnl=None): one time row.");
    ns["__call__"] = tmn::fastcall_method(&call_def);
    ns["compute_weights"] = tmn::method_object(
        "compute_weights",
        [](py::object self, py::object, py::object) {
            // Imported when called rather than when this module loads, so loading the base does
            // not depend on that module.
            py::module_::import("tallowmere.functions._base_callouts")
                .attr("abstract_method_required")("ReductionBase.compute_weights");
        },
        py::arg("filtration_input"), py::arg("signal_pnl"));
    // The state methods default to doing nothing: the state is an empty dict, set_state and
    // checkpoint ignore their argument, and recover reports success without looking at its own.
    ns["get_state"] = tmn::method_object("get_state", [](py::object) { return py::dict(); });
    ns["set_state"] = tmn::method_object("set_state", [](py::object, py::object) {},
                                         py::arg("state"));
    ns["checkpoint"] = tmn::method_object("checkpoint", [](py::object, py::object) {},
                                          py::arg("utility"));
    ns["recover"] = tmn::method_object("recover", [](py::object, py::object) { return true; },
                                       py::arg("utility"));
    ns["resize"] = tmn::method_object(
        "resize",
        [](py::object self, py::object n) {
            py::object cur = self.attr("N_alloc");
            // Capacity only grows. With N_alloc 10, resize(8) leaves 10 and resize(12) stores 12;
            // from None, the given value is taken as it is.
            if (cur.is_none() || as_ll(n) > as_ll(cur)) self.attr("N_alloc") = py::int_(as_ll(n));
        },
        py::arg("new_N_alloc"));
    ns["reset_state"] = tmn::method_object("reset_state", [](py::object) {});
    ns["__copy__"] = tmn::forking_copy_method();
    tmn::make_class(m, "ReductionBase", py::make_tuple(tmn::builtins().attr("object")), ns);
}
