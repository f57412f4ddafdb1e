// MovingTallyRoot: the rolling-statistic reductions' shared base. Per row it
// takes each signal's P&L into a ring of the last `window` values with a
// running sum and sum of squares; once warm it asks the subclass for one
// statistic per signal (`compute_stat`) and turns the statistics into
// normalised signal weights. State access, the checkpoint file and capacity
// growth live here too, so subclasses supply only the statistic and a name.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>

#include "py/pyref.hpp"
#include "py/reduction_state.hpp"

namespace py = pybind11;
using namespace tmn::redpy;
namespace red = tmn::red;

namespace {

// Two entry points share the instance's attributes. The row call validates its arguments, pushes
// the P&L into the ring, advances `_head` and `_row_count`, and answers with NaN until `window`
// rows have been counted, after which it hands the row to the base call. The weights method reads
// the running sums, lets `compute_stat` fill `_stats` in place and writes `_weights`, so a row's
// push has to come before its weights. Where a subclass asks for it, the row is saved as the
// previous weights after `compute_stat` has read the old ones.
ReductionModule g{"tallowmere.functions.reductions.moving_tally_root"};
py::handle g_abstract;

// Saved state, in the order get_state, the payload and cold start use.
const StateLayout kLayout{
    {{"A", "A"}, {"head", "_head"}, {"count", "_row_count"}, {"window", "window"},
     {"invert", "_invert"}},
    {{"count", "_row_count"}, {"head", "_head"}},
    {{"pnl_buffer", "_pnl_buffer", 0.0},
     {"running_sum", "_running_sum", 0.0},
     {"running_sum_sq", "_running_sum_sq", 0.0},
     {"prev_combined_weight", "_prev_combined_weight", red::kNaN}},
    {"window"},
    [](py::handle self) -> std::vector<std::vector<npy_intp>> {
        // Shapes are listed in the same order as the arrays above and must stay in step with them.
        // With A=3, window=5 and N_alloc=10 they are (3, 5), (3), (3) and (3, 10).
        const npy_intp a = static_cast<npy_intp>(attr_ll(self, "A"));
        const npy_intp w = static_cast<npy_intp>(attr_ll(self, "window"));
        const npy_intp n = static_cast<npy_intp>(attr_ll(self, "N_alloc"));
        return {{a, w}, {a}, {a}, {a, n}};
    }};

// Goes through the attribute so that a subclass's name is used; the base's own property only calls
// the abstract-method callout.
std::string reduction_name(py::handle self) {
    return py::str(self.attr("_reduction_name")).cast<std::string>();
}

// __call__(filtration_input, output=None, signal_pnl=None)
tmn::ref mtr_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* self = args[0];
    PyObject* a[3];
    bind_row_call(args, nargs, kwnames, a);
    // The signature makes signal_pnl optional, but leaving it out and passing None are both
    // refused here.
    if (!a[2] || a[2] == Py_None)
        tmn::raise(g.error,
                   "Stateful reduction '" + reduction_name(self) + "' requires signal_pnl array");

    // Everything is checked before the window changes, so a bad row leaves
    // the state as it was.
    const tmn::ref xr = input_f64_ref(a[0], 2, "filtration_input");
    PyObject* x = xr.get();
    const npy_intp rows = dim(x, 0), cols = dim(x, 1);
    const tmn::ref pnlr = input_f64_ref(a[2], 1, "signal_pnl");
    PyObject* pnl = pnlr.get();
    // A longer signal_pnl is accepted, since ring_push is told to take `rows` entries.
    if (dim(pnl, 0) < rows)
        tmn::raise(PyExc_IndexError, "signal_pnl has " + std::to_string(dim(pnl, 0)) +
                                         " entries; the row has " + std::to_string(rows) +
                                         " signals");
    const tmn::ref bufr = state_array_ref(self, "_pnl_buffer", 2);
    const tmn::ref sumr = state_array_ref(self, "_running_sum", 1);
    const tmn::ref sumsqr = state_array_ref(self, "_running_sum_sq", 1);
    PyObject* buf = bufr.get();
    PyObject* sum = sumr.get();
    PyObject* sumsq = sumsqr.get();
    // The row may hold fewer signals than the state was allocated for, but not more.
    if (rows > dim(buf, 0) || rows > dim(sum, 0) || rows > dim(sumsq, 0))
        tmn::raise(PyExc_IndexError, "the row has " + std::to_string(rows) +
                                         " signals; the reduction holds " +
                                         std::to_string(std::min(dim(buf, 0), dim(sum, 0))));
    const long long W = attr_ll(self, "window");
    // `window` is an ordinary instance attribute that can change after construction, so its range
    // and, below, its fit to the buffer's columns are checked again on each row.
    if (W < 1) tmn::raise(PyExc_ValueError, "Window must be >= 1, got " + std::to_string(W));
    const long long head = attr_ll(self, "_head");
    const long long count = attr_ll(self, "_row_count");
    const long long slot = red::ring_slot(head, W);
    if (slot >= dim(buf, 1))
        tmn::raise(PyExc_ValueError, "_pnl_buffer has " + std::to_string(dim(buf, 1)) +
                                         " columns; window is " + std::to_string(W));
    // Signals are the rows of the input; the output has one entry per column.
    tmn::ref out = output_vec_ref(a[1], cols);

    // Both new counters are worked out before ring_push writes, so a failure here leaves the sums
    // and the counters agreeing.
    const long long new_count = next_count(count, "_row_count");
    const long long new_head = next_count(head, "_head");
    // The flag tells ring_push that the slot already holds a value from W rows back, which must
    // leave the sums. With W=3, rows 1 to 3 pass false and row 4 is the first to pass true.
    red::ring_push(f64(buf), dim(buf, 1), slot, rows, f64(pnl), f64(sum), f64(sumsq),
                   new_count > W, nullptr);
    set_attr_ll(self, "_head", new_head);
    set_attr_ll(self, "_row_count", new_count);

    // Warm-up rows have already been counted and stored by this point. With W=3, rows 1 and 2
    // return NaN and row 3 is the first to reach the base.
    if (new_count < W) return nan_row_ref(std::move(out));
    return forward_to_base_ref(g, self, a, out.get());
}

// compute_weights(filtration_input, signal_pnl)
tmn::ref mtr_compute_weights(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* self = args[0];
    PyObject* a[2];
    bind_compute_weights(args, nargs, kwnames, a);
    const tmn::ref xr = input_f64_ref(a[0], 2, "filtration_input");
    PyObject* x = xr.get();
    const npy_intp rows = dim(x, 0), cols = dim(x, 1);
    const long long W = attr_ll(self, "window");
    // The Python object is kept beside its C value because compute_stat receives the attribute
    // itself as row_count.
    const tmn::ref count_obj = attr_ref(self, "_row_count");
    const long long count = as_ll(count_obj.get());
    // Number of ring columns that hold real values: with W=20, a count of 7 gives 7 and a count of
    // 50 gives 20.
    const long long filled = std::min(W, count);

    const tmn::ref statsr = state_array_ref(self, "_stats", 1);
    PyObject* stats = statsr.get();
    if (rows > dim(stats, 0))
        tmn::raise(PyExc_IndexError, "the row has " + std::to_string(rows) +
                                         " signals; _stats holds " + std::to_string(dim(stats, 0)));
    // Clears the whole array, not just the first `rows` entries, so a signal that compute_stat
    // leaves untouched reads as 0 rather than as an earlier row's value.
    std::fill_n(f64(stats), dim(stats, 0), 0.0);
    const tmn::ref pcw = attr_ref(self, "_prev_combined_weight");
    {
        // The arguments in order, then the method, as a call through the
        // attribute would take them.
        const tmn::ref rows_obj = tmn::ref::steal(PyLong_FromLongLong(rows));
        if (!rows_obj) throw py::error_already_set();
        const tmn::ref filled_obj = tmn::ref::steal(PyLong_FromLongLong(filled));
        if (!filled_obj) throw py::error_already_set();
        const tmn::ref running_sum = attr_ref(self, "_running_sum");
        const tmn::ref running_sum_sq = attr_ref(self, "_running_sum_sq");
        const tmn::ref stat = attr_ref(self, "compute_stat");
        // The order must match compute_stat's parameters after self. `rows` goes in as A, so the
        // statistic covers this row's signals, not the allocated capacity. The filtration input is
        // the caller's object, not the converted `x`, so an implementation converts it itself.
        PyObject* call[] = {stats, rows_obj.get(), filled_obj.get(), running_sum.get(), running_sum_sq.get(),
                            pcw.get(), a[0], count_obj.get()};
        PyObject* r = PyObject_Vectorcall(stat.get(), call, 8, nullptr);
        if (!r) throw py::error_already_set();
        // The return value is dropped; results come back through `stats`.
        Py_DECREF(r);
    }

    // This has to follow compute_stat, which would otherwise compare the row with itself. The
    // array is fetched afresh, as compute_stat may have replaced the attribute.
    if (attr_true(self, "updates_prev_combined_weight")) {
        const tmn::ref pr = state_array_ref(self, "_prev_combined_weight", 2);
        PyObject* p = pr.get();
        // Fewer rows than stored are fine and leave the remaining rows as they were, but the
        // column count must match exactly.
        if (rows > dim(p, 0) || cols != dim(p, 1))
            tmn::raise(PyExc_ValueError, "could not store the row's weights of shape (" +
                                             std::to_string(rows) + ", " + std::to_string(cols) +
                                             ") into _prev_combined_weight of shape " +
                                             shape_text(arr(p)));
        const double* xs = f64(x);
        double* pd = f64(p);
        for (npy_intp k = 0; k < rows; ++k)
            std::copy(xs + k * cols, xs + (k + 1) * cols, pd + k * dim(p, 1));
    }
    // With no signals compute_stat has still been called, but `_weights` is left alone.
    if (rows <= 0) return tmn::ref::borrow(Py_None);
    const tmn::ref wr = state_array_ref(self, "_weights", 1);
    PyObject* w = wr.get();
    if (rows > dim(w, 0))
        tmn::raise(PyExc_IndexError, "the row has " + std::to_string(rows) +
                                         " signals; _weights holds " + std::to_string(dim(w, 0)));
    const bool invert = attr_true(self, "_invert");
    red::weights_from_stats(f64(stats), rows, invert, f64(w));
    return tmn::ref::borrow(Py_None);
}

void mtr_init(py::object self, py::object window, py::object invert, py::object n_alloc,
              py::object A, py::kwargs kwargs) {
    // The comparison is Python's own, as `window` is still an arbitrary object, and it runs before
    // the base sets anything up.
    if (window < py::int_(1))
        tmn::raise(PyExc_ValueError, "Window must be >= 1, got " + tmn::str(window));
    init_reduction_base(self, A, n_alloc, kwargs);
    const npy_intp a = static_cast<npy_intp>(as_ll(A));
    const npy_intp n = static_cast<npy_intp>(as_ll(n_alloc));
    const npy_intp w = static_cast<npy_intp>(as_ll(window));
    self.attr("window") = window;
    self.attr("_invert") = invert;
    self.attr("_pnl_buffer") = new_f64({a, w}, 0.0);
    self.attr("_head") = py::int_(0);
    self.attr("_row_count") = py::int_(0);
    self.attr("_running_sum") = new_f64({a}, 0.0);
    self.attr("_running_sum_sq") = new_f64({a}, 0.0);
    // NaN stands for "no previous row"; zeros would look like real weights. The fill values here
    // match those in kLayout, so a cold start gives the same state as a new instance.
    self.attr("_prev_combined_weight") = new_f64({a, n}, red::kNaN);
    // Scratch space, absent from kLayout because compute_weights clears it before each use.
    self.attr("_stats") = new_f64({a}, 0.0);
}

}  // namespace

TMN_MODULE(moving_tally_root, m) {
    tmn::import_numpy();
    m.doc() = "Base of the rolling-statistic reductions.";
    // Released into a raw handle that the lambdas below use for as long as the class lives.
    g_abstract = tmn::import_name("tallowmere.functions._base_callouts", "abstract_method_required").release();
    py::object base = bind_reduction_base(m, g);
    m.attr("abstract_method_required") = py::handle(g_abstract);
    bind_checkpoint_values(m, g);

    py::dict ns = tmn::class_namespace(
        m,
        "Rolling-statistic reduction base: keeps each signal's last `window` P&L values "
        "with running sums and weights the signals by a statistic of them "
        "(`compute_stat`, supplied by subclasses), optionally inverted.");
    ns["__init__"] = tmn::method_object("__init__", &mtr_init, py::arg("window"), py::arg("invert"),
                                        py::arg("N_alloc"), py::arg("A"));
    ns["stateful"] = property_of(py::cpp_function([](py::object) { return true; }));
    // Off by default; a statistic that compares rows has to override it, or the previous weights
    // stay NaN.
    ns["updates_prev_combined_weight"] =
        property_of(py::cpp_function([](py::object) { return false; }),
                    "Whether this reduction updates prev_combined_weight after compute_stat.");
    ns["min_periods"] = property_of(
        py::cpp_function([](py::object self) { return self.attr("window"); }), nullptr,
        read_only_setter("min_periods"));
    ns["_reduction_name"] = property_of(py::cpp_function([](py::object) {
        return py::reinterpret_borrow<py::object>(g_abstract)("MovingTallyRoot._reduction_name");
    }));
    // Static because Python keeps a pointer to the method definition instead of copying it.
    static PyMethodDef call_def = TMN_FASTCALL_DEF(
        "__call__", mtr_call, "__call__(filtration_input, output=None, signal_pnl=None)");
    ns["__call__"] = tmn::fastcall_method(&call_def);
    static PyMethodDef cw_def = TMN_FASTCALL_DEF("compute_weights", mtr_compute_weights,
                                                 "compute_weights(filtration_input, signal_pnl)");
    ns["compute_weights"] = tmn::fastcall_method(&cw_def);
    // Takes self plus the eight arguments that mtr_compute_weights passes by position, so the two
    // lists must change together.
    ns["compute_stat"] = tmn::method_object(
        "compute_stat",
        [](py::object, py::object, py::object, py::object, py::object, py::object, py::object,
           py::object, py::object) {
            py::reinterpret_borrow<py::object>(g_abstract)("MovingTallyRoot.compute_stat");
        },
        py::arg("stats"), py::arg("A"), py::arg("filled"), py::arg("running_sum"),
        py::arg("running_sum_sq"), py::arg("prev_combined_weight"), py::arg("filtration_input"),
        py::arg("row_count"));
    add_state_methods(ns, kLayout, g, "_prev_combined_weight",
                      "Reset all rolling-stat state to fresh-instance defaults.",
                      {"reset_state", "_cold_start", "get_state", "set_state", "checkpoint",
                       "recover", "resize", "_serialize_state", "_deserialize_state"});
    tmn::make_class(m, "MovingTallyRoot", py::make_tuple(base), ns);
}
