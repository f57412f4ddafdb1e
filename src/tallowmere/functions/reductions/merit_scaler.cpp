// MeritScalerReduction: combines A signals' weight rows into one weight
// vector per time row, weighting each signal by its merit, the rolling
// Sharpe ratio of its P&L over `_W_s` rows divided by its average turnover
// over `_W_t` rows. Both windows are rings with running sums; the state can
// be taken as a mapping and saved to a checksummed checkpoint file.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <limits>
#include <string>

#include "py/pyref.hpp"
#include "py/reduction_state.hpp"

namespace py = pybind11;
using namespace tmn::redpy;
namespace red = tmn::red;

namespace {

// Module-wide record shared by the functions below. The module entry fills it through
// bind_reduction_base and bind_checkpoint_values before any instance can exist.
ReductionModule g{"tallowmere.functions.reductions.merit_scaler"};
// The class's own min_periods property and its name; a subclass that
// replaces the property decides the cold rows through its own.
PyObject* g_min_periods = nullptr;
PyObject* g_min_periods_name = nullptr;

// True while the row just counted is a cold row: count < min_periods.
bool cold_row(PyObject* self, long long count, long long ws, long long wt) {
    // Fast path: while the type still resolves min_periods to this class's own property, the bound
    // is computed natively. count <= max(W_t, W_s - 1) is the same test as count < max(W_s - 1,
    // W_t) + 1.
    if (_PyType_Lookup(Py_TYPE(self), g_min_periods_name) == g_min_periods)
        return count <= std::max(wt, ws - 1);  // W_s >= 1 here, so no overflow
    // A subclass's min_periods may be any Python object, so the comparison is left to Python, and
    // an error raised by it is passed on.
    const tmn::ref mp = attr_ref(self, "min_periods");
    const tmn::ref c = tmn::ref::steal(PyLong_FromLongLong(count));
    if (!c) throw py::error_already_set();
    const int lt = PyObject_RichCompareBool(c.get(), mp.get(), Py_LT);
    if (lt < 0) throw py::error_already_set();
    return lt != 0;
}

// Saved state, in the order get_state, the payload and cold start use.
const StateLayout kLayout{
    {{"A", "A"}, {"W_s", "_W_s"}, {"W_t", "_W_t"}, {"sharpe_head", "_sharpe_head"},
     {"turnover_head", "_turnover_head"}, {"count", "_row_count"}},
    {{"count", "_row_count"}, {"sharpe_head", "_sharpe_head"}, {"turnover_head", "_turnover_head"}},
    {{"pnl_buffer", "_pnl_buffer", 0.0},
     {"running_sum", "_running_sum", 0.0},
     {"running_sum_sq", "_running_sum_sq", 0.0},
     {"turnover_buffer", "_turnover_buffer", 0.0},
     {"running_turnover_sum", "_running_turnover_sum", 0.0},
     {"prev_weights", "_prev_weights", red::kNaN}},
    {"_W_s", "_W_t"},
    [](py::handle self) -> std::vector<std::vector<npy_intp>> {
        // Shapes are listed in the order of the array entries above, from pnl_buffer to
        // prev_weights, and the two must stay in step. With A=3, W_s=60, W_t=20 and N_alloc=10
        // they are {3,60}, {3}, {3}, {3,20}, {3} and {3,10}.
        const npy_intp a = static_cast<npy_intp>(attr_ll(self, "A"));
        const npy_intp ws = static_cast<npy_intp>(attr_ll(self, "_W_s"));
        const npy_intp wt = static_cast<npy_intp>(attr_ll(self, "_W_t"));
        const npy_intp n = static_cast<npy_intp>(attr_ll(self, "N_alloc"));
        return {{a, ws}, {a}, {a}, {a, wt}, {a}, {a, n}};
    }};

// The first warm row, max(W_s - 1, W_t) + 1, as a host integer: windows set
// by hand at an end of the int64 range must not overflow on the way.
py::int_ min_periods_of(long long ws, long long wt) {
    // The 128-bit type covers both ends: W_s - 1 at the smallest int64 and the final + 1 at the
    // largest. For ordinary windows of 60 and 20 the result is max(59, 20) + 1 = 60.
    const __int128 m = static_cast<__int128>(ws) - 1;
    const __int128 first = (wt > m ? static_cast<__int128>(wt) : m) + 1;
    // The one value above the int64 range, reached when W_t is the int64 maximum, still fits an
    // unsigned 64-bit integer.
    PyObject* v = first > std::numeric_limits<long long>::max()
                      ? PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(first))
                      : PyLong_FromLongLong(static_cast<long long>(first));
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(v);
}

std::string count_text(long long n) { return std::to_string(n); }

// __call__(filtration_input, output=None, signal_pnl=None)
tmn::ref ms_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* self = args[0];
    PyObject* a[3];
    bind_row_call(args, nargs, kwnames, a);
    const tmn::ref xr = input_f64_ref(a[0], 2, "filtration_input");
    PyObject* x = xr.get();
    const npy_intp rows = dim(x, 0), cols = dim(x, 1);
    // A lone signal needs no weighting: its row is copied out unchanged. This comes before the P&L
    // test, so signal_pnl may be missing, and neither the rings nor the row count advance.
    if (rows == 1) {
        tmn::ref out = output_vec_ref(a[1], cols);
        std::copy(f64(x), f64(x) + cols, f64(out.get()));
        return out;
    }
    if (!a[2] || a[2] == Py_None)
        tmn::raise(g.error, "Stateful reduction 'merit_scaler' requires signal_pnl array");

    // Every shape and index is checked before any window changes. `A` is the
    // signal capacity the store gave the reduction: a filtration that passes
    // fewer signals hands over fewer rows, row k stays signal slot k, and only
    // the first `a_rows` slots advance.
    const long long A = attr_ll(self, "A");
    const long long ws = attr_ll(self, "_W_s"), wt = attr_ll(self, "_W_t");
    // Both windows are used as ring lengths below, and cold_row relies on W_s being at least 1
    // when it subtracts one.
    if (ws < 1 || wt < 1) tmn::raise(PyExc_ValueError, "Window must be >= 1");
    if (rows > A)
        tmn::raise(PyExc_IndexError, "filtration_input has " + count_text(rows) +
                                         " rows; the reduction has A=" + count_text(A) + " signals");
    const tmn::ref pnlr = input_f64_ref(a[2], 1, "signal_pnl");
    PyObject* pnl = pnlr.get();
    const long long a_rows = rows;
    if (dim(pnl, 0) < a_rows)
        tmn::raise(PyExc_IndexError, "signal_pnl has " + count_text(dim(pnl, 0)) +
                                         " entries; the row has " + count_text(a_rows) + " signals");
    // The rings, running sums and previous weights are the lasting state. `_old_pnl`, `_turnover`
    // and `_old_turnover` are scratch vectors kept on the instance, which is why kLayout does not
    // list them.
    const tmn::ref pbufr = state_array_ref(self, "_pnl_buffer", 2);
    const tmn::ref sumr = state_array_ref(self, "_running_sum", 1);
    const tmn::ref sumsqr = state_array_ref(self, "_running_sum_sq", 1);
    const tmn::ref tbufr = state_array_ref(self, "_turnover_buffer", 2);
    const tmn::ref tsumr = state_array_ref(self, "_running_turnover_sum", 1);
    const tmn::ref prevr = state_array_ref(self, "_prev_weights", 2);
    const tmn::ref old_pnlr = state_array_ref(self, "_old_pnl", 1);
    const tmn::ref turnr = state_array_ref(self, "_turnover", 1);
    const tmn::ref old_turnr = state_array_ref(self, "_old_turnover", 1);
    PyObject* pbuf = pbufr.get();
    PyObject* sum = sumr.get();
    PyObject* sumsq = sumsqr.get();
    PyObject* tbuf = tbufr.get();
    PyObject* tsum = tsumr.get();
    PyObject* prev = prevr.get();
    PyObject* old_pnl = old_pnlr.get();
    PyObject* turn = turnr.get();
    PyObject* old_turn = old_turnr.get();
    // The kernels below write through raw pointers for `a_rows` signals, so every vector and
    // matrix must be long enough before the first write.
    for (PyObject* v : {sum, sumsq, tsum, old_pnl, turn, old_turn})
        if (dim(v, 0) < a_rows)
            tmn::raise(PyExc_IndexError, "a per-signal state vector holds fewer entries than the row has signals");
    if (dim(pbuf, 0) < a_rows || dim(tbuf, 0) < a_rows || dim(prev, 0) < a_rows)
        tmn::raise(PyExc_IndexError, "a state matrix holds fewer rows than the row has signals");
    // Each signal's row is later copied into `_prev_weights`, whose width is the instrument
    // capacity.
    if (cols > dim(prev, 1))
        tmn::raise(PyExc_IndexError, "filtration_input has " + count_text(cols) +
                                         " columns; N_alloc is " + count_text(dim(prev, 1)));
    // The advanced counter and heads are worked out here but stored only after the pushes, so an
    // error raised by these helpers leaves the state as it was.
    const long long count = next_count(attr_ll(self, "_row_count"), "_row_count");
    const long long sh = attr_ll(self, "_sharpe_head"), th = attr_ll(self, "_turnover_head");
    const long long next_sh = next_count(sh, "_sharpe_head"), next_th = next_count(th, "_turnover_head");
    // The slots come from the heads before they advance: this row is written at the current head
    // and the next row at the following one.
    const long long s_slot = red::ring_slot(sh, ws), t_slot = red::ring_slot(th, wt);
    // Catches a window attribute that no longer agrees with its buffer, which would put the write
    // outside the matrix.
    if (s_slot >= dim(pbuf, 1) || t_slot >= dim(tbuf, 1))
        tmn::raise(PyExc_ValueError, "ring buffers do not match the windows");
    // Obtained before the first push, so an unusable `output` argument fails without a
    // half-advanced window.
    tmn::ref out = output_vec_ref(a[1], cols);

    const double* xp = f64(x);
    double* pp = f64(prev);
    const npy_intp ldp = dim(prev, 1);
    // `count` already includes this row, so count > ws means the slot holds a value that must
    // leave the sums. With W_s=3, rows 1 to 3 fill empty slots and row 4 is the first to replace
    // one.
    red::ring_push(f64(pbuf), dim(pbuf, 1), s_slot, a_rows, f64(pnl), f64(sum), f64(sumsq), count > ws,
                   f64(old_pnl));
    double* t = f64(turn);
    // The first row has no predecessor and `_prev_weights` still holds NaN, so its turnover is
    // recorded as 0. That placeholder takes a slot in the ring, which is why warm-up lasts until
    // count exceeds W_t: row W_t + 1 overwrites it.
    std::fill_n(t, a_rows, 0.0);
    if (count > 1) red::row_turnover(xp, cols, pp, ldp, a_rows, cols, t);
    red::ring_push(f64(tbuf), dim(tbuf, 1), t_slot, a_rows, t, f64(tsum), nullptr, count > wt,
                   f64(old_turn));
    // Must follow row_turnover, which needs the previous row's weights. The source is packed by
    // `cols` while the target is strided by its capacity: with 8 columns and a capacity of 10,
    // signal 2 is read from offset 16 and written at offset 20.
    for (long long k = 0; k < a_rows; ++k) std::copy(xp + k * cols, xp + (k + 1) * cols, pp + k * ldp);
    // Stored before the weights are computed, because ms_compute_weights reads `_row_count` back
    // from the instance.
    set_attr_ll(self, "_row_count", count);
    set_attr_ll(self, "_sharpe_head", next_sh);
    set_attr_ll(self, "_turnover_head", next_th);

    // Cold while count < min_periods, max(W_s - 1, W_t) + 1.
    if (cold_row(self, count, ws, wt)) return nan_row_ref(std::move(out));
    // This row's own P&L and turnover are already in the sums, so they count towards the weights
    // applied to it.
    return forward_to_base_ref(g, self, a, out.get());
}

// compute_weights(filtration_input, signal_pnl)
tmn::ref ms_compute_weights(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* self = args[0];
    PyObject* a[2];
    bind_compute_weights(args, nargs, kwnames, a);
    const tmn::ref xr = input_f64_ref(a[0], 2, "filtration_input");
    const npy_intp rows = dim(xr.get(), 0);
    const long long count = attr_ll(self, "_row_count");
    // Number of rows actually held by each window. With windows of 60 and 20 and 45 rows counted,
    // these are 45 and 20. A partly filled window can occur when a subclass lowers min_periods or
    // this method is called directly.
    const long long s_filled = std::min(attr_ll(self, "_W_s"), count);
    const long long t_filled = std::min(attr_ll(self, "_W_t"), count);
    // With no signals in the row, `_weights` is left as it was.
    if (rows == 0) return tmn::ref::borrow(Py_None);
    const tmn::ref sumr = input_f64_ref(attr_ref(self, "_running_sum").get(), 1, "_running_sum");
    const tmn::ref sumsqr = input_f64_ref(attr_ref(self, "_running_sum_sq").get(), 1, "_running_sum_sq");
    const tmn::ref tsumr =
        input_f64_ref(attr_ref(self, "_running_turnover_sum").get(), 1, "_running_turnover_sum");
    const tmn::ref wr = state_array_ref(self, "_weights", 1);
    PyObject* sum = sumr.get();
    PyObject* sumsq = sumsqr.get();
    PyObject* tsum = tsumr.get();
    PyObject* w = wr.get();
    // merit_weights works on raw pointers for `rows` signals, so each vector is checked first.
    // Longer vectors are fine: slots past the row are not passed on.
    if (dim(sum, 0) < rows || dim(sumsq, 0) < rows || dim(tsum, 0) < rows || dim(w, 0) < rows)
        tmn::raise(PyExc_IndexError, "filtration_input has " + count_text(rows) +
                                         " rows; the reduction holds fewer signals");
    red::merit_weights(rows, s_filled, t_filled, f64(sum), f64(sumsq), f64(tsum), f64(w));
    return tmn::ref::borrow(Py_None);
}

void ms_init(py::object self, py::object sharpe_window, py::object turnover_window,
             py::object n_alloc, py::object A, py::kwargs kwargs) {
    // Compared as Python objects before any conversion or attribute is set, so a rejected window
    // leaves the instance without partial state.
    if (py::bool_(sharpe_window <= py::int_(0)) || py::bool_(turnover_window <= py::int_(0)))
        tmn::raise(PyExc_ValueError, "Window must be >= 1");
    init_reduction_base(self, A, n_alloc, kwargs);
    const npy_intp a = static_cast<npy_intp>(as_ll(A));
    const npy_intp n = static_cast<npy_intp>(as_ll(n_alloc));
    const npy_intp ws = static_cast<npy_intp>(as_ll(sharpe_window));
    const npy_intp wt = static_cast<npy_intp>(as_ll(turnover_window));
    self.attr("_W_s") = py::int_(ws);
    self.attr("_W_t") = py::int_(wt);
    // Each ring has one row per signal and one column per window slot, so memory grows with A
    // times the window. The zeros agree with the zero running sums, and these must change
    // together.
    self.attr("_pnl_buffer") = new_f64({a, ws}, 0.0);
    self.attr("_sharpe_head") = py::int_(0);
    self.attr("_running_sum") = new_f64({a}, 0.0);
    self.attr("_running_sum_sq") = new_f64({a}, 0.0);
    self.attr("_turnover_buffer") = new_f64({a, wt}, 0.0);
    self.attr("_turnover_head") = py::int_(0);
    self.attr("_running_turnover_sum") = new_f64({a}, 0.0);
    // NaN marks that no row has been seen yet. The first row skips the turnover calculation and
    // then overwrites its part of this matrix.
    self.attr("_prev_weights") = new_f64({a, n}, red::kNaN);
    self.attr("_row_count") = py::int_(0);
    // Work vectors for ms_call, allocated once here so that no new ones are needed for each time
    // row.
    self.attr("_old_pnl") = new_f64({a}, 0.0);
    self.attr("_turnover") = new_f64({a}, 0.0);
    self.attr("_old_turnover") = new_f64({a}, 0.0);
}

}  // namespace

TMN_MODULE(merit_scaler, m) {
    tmn::import_numpy();
    m.doc() = "Merit scaler reduction: signals weighted by rolling Sharpe ratio over turnover.";
    // Imported only for the effect of loading them; the returned modules are not kept.
    for (const char* dep : {"logging", "math", "os", "struct", "numpy"}) py::module_::import(dep);
    // Has to come first: it supplies the base class for make_class below and takes `g`, through
    // which ms_call raises its errors and reaches the base call.
    py::object base = bind_reduction_base(m, g);
    bind_checkpoint_values(m, g);

    py::dict ns = tmn::class_namespace(
        m,
        "Stateful reduction 'merit_scaler': weights each signal by its rolling Sharpe ratio "
        "over `sharpe_window` rows divided by its average turnover over `turnover_window` "
        "rows; NaN for the first max(sharpe_window - 1, turnover_window) counted rows.");
    ns["__init__"] = tmn::method_object("__init__", &ms_init, py::arg("sharpe_window"),
                                        py::arg("turnover_window"), py::arg("N_alloc"),
                                        py::arg("A"));
    // Overrides the base's False, so the base's per-row call also insists on signal_pnl for this
    // class.
    ns["stateful"] = property_of(py::cpp_function([](py::object) { return true; }));
    ns["window"] = property_of(py::cpp_function([](py::object self) {
        py::object wt = self.attr("_W_t"), ws = self.attr("_W_s");
        // The longer of the two windows, compared as Python ints; on a tie it returns `_W_s`.
        return py::bool_(wt > ws) ? wt : ws;
    }));
    // Created once and kept for the life of the process, since cold_row looks the name up on every
    // multi-signal row.
    g_min_periods_name = PyUnicode_InternFromString("min_periods");
    if (!g_min_periods_name) throw py::error_already_set();
    ns["min_periods"] = property_of(
        py::cpp_function([](py::object self) {
            return min_periods_of(attr_ll(self, "_W_s"), attr_ll(self, "_W_t"));
        }),
        nullptr, read_only_setter("min_periods"));
    // Both method definitions are static because the method objects built from them keep pointing
    // at them.
    static PyMethodDef call_def = TMN_FASTCALL_DEF(
        "__call__", ms_call, "__call__(filtration_input, output=None, signal_pnl=None)");
    ns["__call__"] = tmn::fastcall_method(&call_def);
    static PyMethodDef cw_def = TMN_FASTCALL_DEF("compute_weights", ms_compute_weights,
                                                 "compute_weights(filtration_input, signal_pnl)");
    ns["compute_weights"] = tmn::fastcall_method(&cw_def);
    add_state_methods(ns, kLayout, g, "_prev_weights", nullptr,
                      {"get_state", "set_state", "checkpoint", "_cold_start", "reset_state",
                       "recover", "_serialize_state", "_deserialize_state", "resize"});
    // cold_row compares by identity, so this must be the very object that goes into the class. The
    // extra reference keeps the global pointer valid after `ns` is gone.
    g_min_periods = ns["min_periods"].ptr();
    Py_INCREF(g_min_periods);
    tmn::make_class(m, "MeritScalerReduction", py::make_tuple(base), ns);

    m.def(
        "merit_scaler_batch_reference",
        [](py::object f, py::object o, py::object p, py::object sharpe_window,
           py::object turnover_window) {
            // The windows are passed on by keyword, and the reference is imported only when this
            // function is called.
            py::dict kw;
            kw["sharpe_window"] = sharpe_window;
            kw["turnover_window"] = turnover_window;
            return tmn::import_name("tallowmere.functions.reductions.batch_references.merit_scaler",
                                    "merit_scaler_batch_reference")(f, o, p, **kw);
        },
        py::arg("all_filtration_data"), py::arg("all_output_data"), py::arg("all_signal_pnl_data"),
        py::arg("sharpe_window") = 60, py::arg("turnover_window") = 60,
        "Whole-matrix reference of the merit scaler.");
}
