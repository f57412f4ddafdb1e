// MeritScalerReduction: combines A signals' weight rows into one weight
// vector per time row, weighting each signal by its merit, the rolling
// Sharpe ratio of its P&L over `_W_s` rows divided by its average turnover
// over `_W_t` rows. Both windows are rings with running sums; the state can
// be taken as a mapping and saved to a checksummed checkpoint file.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>

#include "reduction_kernels.hpp"
#include "reduction_support.hpp"

namespace py = pybind11;
using namespace tmn::redpy;
namespace red = tmn::red;

namespace {

const char* const kLogger = "tallowmere.functions.reductions.merit_scaler";

py::handle g_reduction_error;
py::handle g_base_call;
py::handle g_magic;
uint32_t g_version = 1;

long long min_periods_of(long long ws, long long wt) {
    const long long m = ws - 1;
    return (wt > m ? wt : m) + 1;
}

std::string count_text(long long n) { return std::to_string(n); }

// __call__(filtration_input, output=None, signal_pnl=None)
py::object ms_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const params[] = {"filtration_input", "output", "signal_pnl"};
    py::handle self(args[0]);
    PyObject* a[3];
    bind_args("__call__", args + 1, nargs - 1, kwnames, params, 3, 1, a);
    py::object x = input_f64(a[0], 2, "filtration_input");
    const npy_intp rows = dim(x, 0), cols = dim(x, 1);
    if (rows == 1) {
        py::object out = output_vec(a[1], cols);
        std::copy(f64(x), f64(x) + cols, f64(out));
        return out;
    }
    if (!a[2] || a[2] == Py_None)
        tmn::raise(g_reduction_error, "Stateful reduction 'merit_scaler' requires signal_pnl array");

    // Every shape and index is checked before any window changes.
    const long long A = attr_ll(self, "A");
    const long long ws = attr_ll(self, "_W_s"), wt = attr_ll(self, "_W_t");
    if (ws < 1 || wt < 1) tmn::raise(PyExc_ValueError, "Window must be >= 1");
    if (rows != A)
        tmn::raise(PyExc_IndexError, "filtration_input has " + count_text(rows) +
                                         " rows; the reduction has A=" + count_text(A) + " signals");
    py::object pnl = input_f64(a[2], 1, "signal_pnl");
    if (dim(pnl, 0) < A)
        tmn::raise(PyExc_IndexError, "signal_pnl has " + count_text(dim(pnl, 0)) +
                                         " entries; the reduction has A=" + count_text(A) +
                                         " signals");
    py::object pbuf = state_array(self, "_pnl_buffer", 2);
    py::object sum = state_array(self, "_running_sum", 1);
    py::object sumsq = state_array(self, "_running_sum_sq", 1);
    py::object tbuf = state_array(self, "_turnover_buffer", 2);
    py::object tsum = state_array(self, "_running_turnover_sum", 1);
    py::object prev = state_array(self, "_prev_weights", 2);
    py::object old_pnl = state_array(self, "_old_pnl", 1);
    py::object turn = state_array(self, "_turnover", 1);
    py::object old_turn = state_array(self, "_old_turnover", 1);
    for (py::handle v : {sum, sumsq, tsum, old_pnl, turn, old_turn})
        if (dim(v, 0) < A) tmn::raise(PyExc_IndexError, "a per-signal state vector holds fewer than A entries");
    if (dim(pbuf, 0) < A || dim(tbuf, 0) < A || dim(prev, 0) < A)
        tmn::raise(PyExc_IndexError, "a state matrix holds fewer than A rows");
    if (cols > dim(prev, 1))
        tmn::raise(PyExc_IndexError, "filtration_input has " + count_text(cols) +
                                         " columns; N_alloc is " + count_text(dim(prev, 1)));
    const long long count = attr_ll(self, "_row_count") + 1;
    const long long sh = attr_ll(self, "_sharpe_head"), th = attr_ll(self, "_turnover_head");
    const long long s_slot = red::ring_slot(sh, ws), t_slot = red::ring_slot(th, wt);
    if (s_slot >= dim(pbuf, 1) || t_slot >= dim(tbuf, 1))
        tmn::raise(PyExc_ValueError, "ring buffers do not match the windows");
    py::object out = output_vec(a[1], cols);

    const double* xp = f64(x);
    double* pp = f64(prev);
    const npy_intp ldp = dim(prev, 1);
    red::ring_push(f64(pbuf), dim(pbuf, 1), s_slot, A, f64(pnl), f64(sum), f64(sumsq), count > ws,
                   f64(old_pnl));
    double* t = f64(turn);
    std::fill_n(t, A, 0.0);
    if (count > 1) red::row_turnover(xp, cols, pp, ldp, A, cols, t);
    red::ring_push(f64(tbuf), dim(tbuf, 1), t_slot, A, t, f64(tsum), nullptr, count > wt,
                   f64(old_turn));
    for (long long k = 0; k < A; ++k) std::copy(xp + k * cols, xp + (k + 1) * cols, pp + k * ldp);
    self.attr("_row_count") = py::int_(count);
    self.attr("_sharpe_head") = py::int_(sh + 1);
    self.attr("_turnover_head") = py::int_(th + 1);

    if (count < min_periods_of(ws, wt)) {
        double* o = f64(out);
        const npy_intp n = dim(out, 0);
        for (npy_intp j = 0; j < n; ++j) o[j] = red::kNaN;
        return out;
    }
    return py::reinterpret_borrow<py::object>(g_base_call)(self, py::handle(a[0]), out,
                                                           py::handle(a[2]));
}

// compute_weights(filtration_input, signal_pnl)
py::object ms_compute_weights(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const params[] = {"filtration_input", "signal_pnl"};
    py::handle self(args[0]);
    PyObject* a[2];
    bind_args("compute_weights", args + 1, nargs - 1, kwnames, params, 2, 2, a);
    py::object x = input_f64(a[0], 2, "filtration_input");
    const npy_intp rows = dim(x, 0);
    const long long count = attr_ll(self, "_row_count");
    const long long s_filled = std::min(attr_ll(self, "_W_s"), count);
    const long long t_filled = std::min(attr_ll(self, "_W_t"), count);
    if (rows == 0) return py::none();
    py::object sum = input_f64(self.attr("_running_sum"), 1, "_running_sum");
    py::object sumsq = input_f64(self.attr("_running_sum_sq"), 1, "_running_sum_sq");
    py::object tsum = input_f64(self.attr("_running_turnover_sum"), 1, "_running_turnover_sum");
    py::object w = state_array(self, "_weights", 1);
    if (dim(sum, 0) < rows || dim(sumsq, 0) < rows || dim(tsum, 0) < rows || dim(w, 0) < rows)
        tmn::raise(PyExc_IndexError, "filtration_input has " + count_text(rows) +
                                         " rows; the reduction holds fewer signals");
    red::merit_weights(rows, s_filled, t_filled, f64(sum), f64(sumsq), f64(tsum), f64(w));
    return py::none();
}

void ms_init(py::object self, py::object sharpe_window, py::object turnover_window,
             py::object n_alloc, py::object A, py::kwargs kwargs) {
    if (py::bool_(sharpe_window <= py::int_(0)) || py::bool_(turnover_window <= py::int_(0)))
        tmn::raise(PyExc_ValueError, "Window must be >= 1");
    py::object base = py::module_::import("tallowmere.functions.reductions.base").attr("ReductionBase");
    py::dict kw;
    kw["A"] = A;
    kw["N_alloc"] = n_alloc;
    for (auto item : kwargs) kw[item.first] = item.second;
    base.attr("__init__")(self, **kw);
    const npy_intp a = static_cast<npy_intp>(as_ll(A));
    const npy_intp n = static_cast<npy_intp>(as_ll(n_alloc));
    const npy_intp ws = static_cast<npy_intp>(as_ll(sharpe_window));
    const npy_intp wt = static_cast<npy_intp>(as_ll(turnover_window));
    self.attr("_W_s") = py::int_(ws);
    self.attr("_W_t") = py::int_(wt);
    self.attr("_pnl_buffer") = new_f64({a, ws}, 0.0);
    self.attr("_sharpe_head") = py::int_(0);
    self.attr("_running_sum") = new_f64({a}, 0.0);
    self.attr("_running_sum_sq") = new_f64({a}, 0.0);
    self.attr("_turnover_buffer") = new_f64({a, wt}, 0.0);
    self.attr("_turnover_head") = py::int_(0);
    self.attr("_running_turnover_sum") = new_f64({a}, 0.0);
    self.attr("_prev_weights") = new_f64({a, n}, red::kNaN);
    self.attr("_row_count") = py::int_(0);
    self.attr("_old_pnl") = new_f64({a}, 0.0);
    self.attr("_turnover") = new_f64({a}, 0.0);
    self.attr("_old_turnover") = new_f64({a}, 0.0);
}

void ms_cold_start(py::object self) {
    self.attr("_row_count") = py::int_(0);
    self.attr("_sharpe_head") = py::int_(0);
    self.attr("_turnover_head") = py::int_(0);
    for (const char* f : {"_pnl_buffer", "_running_sum", "_running_sum_sq", "_turnover_buffer",
                          "_running_turnover_sum"})
        self.attr(f).attr("fill")(0.0);
    self.attr("_prev_weights").attr("fill")(red::kNaN);
}

py::dict ms_get_state(py::object self) {
    py::dict s;
    s["A"] = self.attr("A");
    s["W_s"] = self.attr("_W_s");
    s["W_t"] = self.attr("_W_t");
    s["sharpe_head"] = self.attr("_sharpe_head");
    s["turnover_head"] = self.attr("_turnover_head");
    s["count"] = self.attr("_row_count");
    s["pnl_buffer"] = copy_array(self.attr("_pnl_buffer"));
    s["running_sum"] = copy_array(self.attr("_running_sum"));
    s["running_sum_sq"] = copy_array(self.attr("_running_sum_sq"));
    s["turnover_buffer"] = copy_array(self.attr("_turnover_buffer"));
    s["running_turnover_sum"] = copy_array(self.attr("_running_turnover_sum"));
    s["prev_weights"] = copy_array(self.attr("_prev_weights"));
    return s;
}

// Every value is checked against this instance's windows and capacities
// before any field changes.
void ms_set_state(py::object self, py::object state) {
    py::object sa = state[py::str("A")];
    py::object A = self.attr("A");
    if (sa.not_equal(A))
        tmn::raise(PyExc_ValueError,
                   "State A=" + tmn::str(sa) + " does not match current A=" + tmn::str(A));
    const npy_intp a = static_cast<npy_intp>(as_ll(A));
    const npy_intp ws = static_cast<npy_intp>(attr_ll(self, "_W_s"));
    const npy_intp wt = static_cast<npy_intp>(attr_ll(self, "_W_t"));
    const npy_intp n = static_cast<npy_intp>(attr_ll(self, "N_alloc"));
    py::object count = checked_state_counter(state, "count");
    py::object sh = checked_state_counter(state, "sharpe_head");
    py::object th = checked_state_counter(state, "turnover_head");
    py::object pb = checked_state_array(state, "pnl_buffer", {a, ws});
    py::object rs = checked_state_array(state, "running_sum", {a});
    py::object rq = checked_state_array(state, "running_sum_sq", {a});
    py::object tb = checked_state_array(state, "turnover_buffer", {a, wt});
    py::object ts = checked_state_array(state, "running_turnover_sum", {a});
    py::object pw = checked_state_array(state, "prev_weights", {a, n});
    self.attr("_row_count") = count;
    self.attr("_sharpe_head") = sh;
    self.attr("_turnover_head") = th;
    self.attr("_pnl_buffer") = pb;
    self.attr("_running_sum") = rs;
    self.attr("_running_sum_sq") = rq;
    self.attr("_turnover_buffer") = tb;
    self.attr("_running_turnover_sum") = ts;
    self.attr("_prev_weights") = pw;
}

py::bytes ms_serialize(py::object self) {
    std::string out;
    append_i32(out, pack_i32(self.attr("_row_count")));
    append_i32(out, pack_i32(self.attr("_sharpe_head")));
    append_i32(out, pack_i32(self.attr("_turnover_head")));
    for (const char* f : {"_pnl_buffer", "_running_sum", "_running_sum_sq", "_turnover_buffer",
                          "_running_turnover_sum", "_prev_weights"})
        append_array(out, self.attr(f));
    return py::bytes(out);
}

void ms_deserialize(py::object self, py::object data) {
    py::buffer b = py::reinterpret_borrow<py::buffer>(data);
    py::buffer_info info = b.request();
    PayloadReader r{static_cast<const char*>(info.ptr), static_cast<long long>(info.size * info.itemsize)};
    const npy_intp a = static_cast<npy_intp>(attr_ll(self, "A"));
    const npy_intp ws = static_cast<npy_intp>(attr_ll(self, "_W_s"));
    const npy_intp wt = static_cast<npy_intp>(attr_ll(self, "_W_t"));
    const npy_intp n = static_cast<npy_intp>(attr_ll(self, "N_alloc"));
    long long c[3];
    r.counters(3, c);
    self.attr("_row_count") = py::int_(c[0]);
    self.attr("_sharpe_head") = py::int_(c[1]);
    self.attr("_turnover_head") = py::int_(c[2]);
    self.attr("_pnl_buffer") = r.block("pnl_buffer", {a, ws});
    self.attr("_running_sum") = r.block("running_sum", {a});
    self.attr("_running_sum_sq") = r.block("running_sum_sq", {a});
    self.attr("_turnover_buffer") = r.block("turnover_buffer", {a, wt});
    self.attr("_running_turnover_sum") = r.block("running_turnover_sum", {a});
    self.attr("_prev_weights") = r.block("prev_weights", {a, n});
}

void ms_checkpoint(py::object self, py::object utility) {
    if (utility.is_none()) return;
    const std::string path = path_text(utility);
    py::object payload = self.attr("_serialize_state")();
    const uint32_t A = pack_u32(self.attr("A"));
    const uint32_t N = pack_u32(self.attr("N_alloc"));
    write_checkpoint(path, py::reinterpret_borrow<py::bytes>(g_magic), g_version, A, N, payload,
                     {attr_ll(self, "_W_s"), attr_ll(self, "_W_t")});
}

bool ms_recover(py::object self, py::object utility) {
    RecoverSpec spec{py::reinterpret_borrow<py::bytes>(g_magic), g_version, kLogger, {}, 0};
    if (!utility.is_none()) {
        const long long a = attr_ll(self, "A"), ws = attr_ll(self, "_W_s"),
                        wt = attr_ll(self, "_W_t"), n = attr_ll(self, "N_alloc");
        spec.windows = {ws, wt};
        spec.expected_len = 12 + 8 * a * (ws + wt + n + 3);
    }
    return recover_checkpoint(self, utility, spec);
}

void ms_resize(py::object self, py::object new_n) {
    py::object cur = self.attr("N_alloc");
    if (py::bool_(new_n <= cur))
        tmn::raise(PyExc_ValueError, "resize() only supports growth. Current N_alloc=" +
                                         tmn::str(cur) + ", requested=" + tmn::str(new_n) + ".");
    const npy_intp a = static_cast<npy_intp>(attr_ll(self, "A"));
    const npy_intp nn = static_cast<npy_intp>(as_ll(new_n));
    // Built before the capacity changes, so a failed allocation changes nothing.
    py::object fresh = new_f64({a, nn}, red::kNaN);
    py::object old = input_f64(self.attr("_prev_weights"), 2, "_prev_weights");
    const npy_intp rows = std::min(a, dim(old, 0)), cols = std::min(nn, dim(old, 1));
    for (npy_intp k = 0; k < rows; ++k)
        std::copy(f64(old) + k * dim(old, 1), f64(old) + k * dim(old, 1) + cols, f64(fresh) + k * nn);
    self.attr("N_alloc") = py::int_(nn);
    self.attr("_prev_weights") = fresh;
}

py::object prop(py::object getter, py::object setter = py::none()) {
    return tmn::builtins().attr("property")(getter, setter);
}

}  // namespace

PYBIND11_MODULE(merit_scaler, m) {
    tmn::import_numpy();
    m.doc() = "Merit scaler reduction: signals weighted by rolling Sharpe ratio over turnover.";
    for (const char* dep : {"logging", "math", "os", "struct", "numpy"}) py::module_::import(dep);
    py::module_ base_mod = py::module_::import("tallowmere.functions.reductions.base");
    py::object base = base_mod.attr("ReductionBase");
    py::object err = base_mod.attr("ReductionError");
    m.attr("ReductionBase") = base;
    m.attr("ReductionError") = err;
    g_reduction_error = err.release();
    m.attr("_ringsum") = py::module_::import("tallowmere.functions.reductions._ringsum").attr("_ringsum");
    py::module_ sv = py::module_::import("tallowmere.functions.reductions._savepoint_values");
    py::object magic = sv.attr("REDUCTION_CHECKPOINT_MAGIC");
    m.attr("MAGIC") = magic;
    m.attr("VERSION") = sv.attr("REDUCTION_CHECKPOINT_VERSION");
    g_version = static_cast<uint32_t>(as_ll(m.attr("VERSION")));
    g_magic = magic.release();
    g_base_call = base.attr("__call__").cast<py::object>().release();

    py::dict ns = tmn::class_namespace(
        m,
        "Stateful reduction 'merit_scaler': weights each signal by its rolling Sharpe ratio "
        "over `sharpe_window` rows divided by its average turnover over `turnover_window` "
        "rows; NaN for the first max(sharpe_window - 1, turnover_window) counted rows.");
    ns["__init__"] = tmn::method_object("__init__", &ms_init, py::arg("sharpe_window"),
                                        py::arg("turnover_window"), py::arg("N_alloc"),
                                        py::arg("A"));
    ns["stateful"] = prop(py::cpp_function([](py::object) { return true; }));
    ns["window"] = prop(py::cpp_function([](py::object self) {
        py::object wt = self.attr("_W_t"), ws = self.attr("_W_s");
        return py::bool_(wt > ws) ? wt : ws;
    }));
    ns["min_periods"] = prop(
        py::cpp_function([](py::object self) {
            return py::int_(min_periods_of(attr_ll(self, "_W_s"), attr_ll(self, "_W_t")));
        }),
        py::cpp_function([](py::object, py::object) {
            tmn::raise(PyExc_AttributeError, "min_periods is read-only");
        }));
    static PyMethodDef call_def = TMN_FASTCALL_DEF(
        "__call__", ms_call, "__call__(filtration_input, output=None, signal_pnl=None)");
    ns["__call__"] = tmn::fastcall_method(&call_def);
    static PyMethodDef cw_def = TMN_FASTCALL_DEF("compute_weights", ms_compute_weights,
                                                 "compute_weights(filtration_input, signal_pnl)");
    ns["compute_weights"] = tmn::fastcall_method(&cw_def);
    ns["get_state"] = tmn::method_object("get_state", &ms_get_state);
    ns["set_state"] = tmn::method_object("set_state", &ms_set_state, py::arg("state"));
    ns["checkpoint"] = tmn::method_object("checkpoint", &ms_checkpoint, py::arg("utility"));
    ns["_cold_start"] = tmn::method_object("_cold_start", &ms_cold_start);
    ns["reset_state"] = tmn::method_object(
        "reset_state", [](py::object self) { self.attr("_cold_start")(); });
    ns["recover"] = tmn::method_object("recover", &ms_recover, py::arg("utility"));
    ns["_serialize_state"] = tmn::method_object("_serialize_state", &ms_serialize);
    ns["_deserialize_state"] =
        tmn::method_object("_deserialize_state", &ms_deserialize, py::arg("data"));
    ns["resize"] = tmn::method_object("resize", &ms_resize, py::arg("new_N_alloc"));
    tmn::make_class(m, "MeritScalerReduction", py::make_tuple(base), ns);

    m.def(
        "merit_scaler_batch_reference",
        [](py::object f, py::object o, py::object p, py::object sharpe_window,
           py::object turnover_window) {
            py::dict kw;
            kw["sharpe_window"] = sharpe_window;
            kw["turnover_window"] = turnover_window;
            return py::module_::import("tallowmere.functions.reductions.batch_references.merit_scaler")
                .attr("merit_scaler_batch_reference")(f, o, p, **kw);
        },
        py::arg("all_filtration_data"), py::arg("all_output_data"), py::arg("all_signal_pnl_data"),
        py::arg("sharpe_window") = 60, py::arg("turnover_window") = 60,
        "Whole-matrix reference of the merit scaler.");
}
