// MovingTallyRoot: the rolling-statistic reductions' shared base. Per row it
// takes each signal's P&L into a ring of the last `window` values with a
// running sum and sum of squares; once warm it asks the subclass for one
// statistic per signal (`compute_stat`) and turns the statistics into
// normalised signal weights. State access, the checkpoint file and capacity
// growth live here too, so subclasses supply only the statistic and a name.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>

#include "reduction_kernels.hpp"
#include "reduction_support.hpp"

namespace py = pybind11;
using namespace tmn::redpy;
namespace red = tmn::red;

namespace {

const char* const kLogger = "tallowmere.functions.reductions.moving_tally_root";

py::handle g_reduction_error;
py::handle g_base_call;
py::handle g_abstract;
py::handle g_magic;
uint32_t g_version = 1;

std::string reduction_name(py::handle self) {
    return py::str(self.attr("_reduction_name")).cast<std::string>();
}

// __call__(filtration_input, output=None, signal_pnl=None)
py::object mtr_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const params[] = {"filtration_input", "output", "signal_pnl"};
    py::handle self(args[0]);
    PyObject* a[3];
    bind_args("__call__", args + 1, nargs - 1, kwnames, params, 3, 1, a);
    if (!a[2] || a[2] == Py_None)
        tmn::raise(g_reduction_error,
                   "Stateful reduction '" + reduction_name(self) + "' requires signal_pnl array");

    // Everything is checked before the window changes, so a bad row leaves
    // the state as it was.
    py::object x = input_f64(a[0], 2, "filtration_input");
    const npy_intp rows = dim(x, 0), cols = dim(x, 1);
    py::object pnl = input_f64(a[2], 1, "signal_pnl");
    if (dim(pnl, 0) < rows)
        tmn::raise(PyExc_IndexError, "signal_pnl has " + std::to_string(dim(pnl, 0)) +
                                         " entries; the row has " + std::to_string(rows) +
                                         " signals");
    py::object buf = state_array(self, "_pnl_buffer", 2);
    py::object sum = state_array(self, "_running_sum", 1);
    py::object sumsq = state_array(self, "_running_sum_sq", 1);
    if (rows > dim(buf, 0) || rows > dim(sum, 0) || rows > dim(sumsq, 0))
        tmn::raise(PyExc_IndexError, "the row has " + std::to_string(rows) +
                                         " signals; the reduction holds " +
                                         std::to_string(std::min(dim(buf, 0), dim(sum, 0))));
    const long long W = attr_ll(self, "window");
    if (W < 1) tmn::raise(PyExc_ValueError, "Window must be >= 1, got " + std::to_string(W));
    const long long head = attr_ll(self, "_head");
    const long long count = attr_ll(self, "_row_count");
    const long long slot = red::ring_slot(head, W);
    if (slot >= dim(buf, 1))
        tmn::raise(PyExc_ValueError, "_pnl_buffer has " + std::to_string(dim(buf, 1)) +
                                         " columns; window is " + std::to_string(W));
    py::object out = output_vec(a[1], cols);

    const long long new_count = count + 1;
    red::ring_push(f64(buf), dim(buf, 1), slot, rows, f64(pnl), f64(sum), f64(sumsq),
                   new_count > W, nullptr);
    self.attr("_head") = py::int_(head + 1);
    self.attr("_row_count") = py::int_(new_count);

    if (new_count < W) {
        double* o = f64(out);
        const npy_intp n = dim(out, 0);
        for (npy_intp j = 0; j < n; ++j) o[j] = red::kNaN;
        return out;
    }
    return py::reinterpret_borrow<py::object>(g_base_call)(self, py::handle(a[0]), out,
                                                           py::handle(a[2]));
}

// compute_weights(filtration_input, signal_pnl)
py::object mtr_compute_weights(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const params[] = {"filtration_input", "signal_pnl"};
    py::handle self(args[0]);
    PyObject* a[2];
    bind_args("compute_weights", args + 1, nargs - 1, kwnames, params, 2, 2, a);
    py::object x = input_f64(a[0], 2, "filtration_input");
    const npy_intp rows = dim(x, 0), cols = dim(x, 1);
    const long long W = attr_ll(self, "window");
    py::object count_obj = self.attr("_row_count");
    const long long count = as_ll(count_obj);
    const long long filled = std::min(W, count);

    py::object stats = state_array(self, "_stats", 1);
    if (rows > dim(stats, 0))
        tmn::raise(PyExc_IndexError, "the row has " + std::to_string(rows) +
                                         " signals; _stats holds " + std::to_string(dim(stats, 0)));
    std::fill_n(f64(stats), dim(stats, 0), 0.0);
    py::object pcw = self.attr("_prev_combined_weight");
    self.attr("compute_stat")(stats, py::int_(rows), py::int_(filled), self.attr("_running_sum"),
                              self.attr("_running_sum_sq"), pcw, py::handle(a[0]), count_obj);

    if (py::bool_(self.attr("updates_prev_combined_weight"))) {
        py::object p = state_array(self, "_prev_combined_weight", 2);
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
    if (rows <= 0) return py::none();
    py::object w = state_array(self, "_weights", 1);
    if (rows > dim(w, 0))
        tmn::raise(PyExc_IndexError, "the row has " + std::to_string(rows) +
                                         " signals; _weights holds " + std::to_string(dim(w, 0)));
    const bool invert = py::bool_(self.attr("_invert"));
    red::weights_from_stats(f64(stats), rows, invert, f64(w));
    return py::none();
}

void mtr_init(py::object self, py::object window, py::object invert, py::object n_alloc,
              py::object A, py::kwargs kwargs) {
    if (window < py::int_(1))
        tmn::raise(PyExc_ValueError, "Window must be >= 1, got " + tmn::str(window));
    py::object base = py::module_::import("tallowmere.functions.reductions.base").attr("ReductionBase");
    py::dict kw;
    kw["A"] = A;
    kw["N_alloc"] = n_alloc;
    for (auto item : kwargs) kw[item.first] = item.second;
    base.attr("__init__")(self, **kw);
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
    self.attr("_prev_combined_weight") = new_f64({a, n}, red::kNaN);
    self.attr("_stats") = new_f64({a}, 0.0);
}

void mtr_cold_start(py::object self) {
    self.attr("_row_count") = py::int_(0);
    self.attr("_head") = py::int_(0);
    self.attr("_pnl_buffer").attr("fill")(0.0);
    self.attr("_running_sum").attr("fill")(0.0);
    self.attr("_running_sum_sq").attr("fill")(0.0);
    self.attr("_prev_combined_weight").attr("fill")(red::kNaN);
}

py::dict mtr_get_state(py::object self) {
    py::dict s;
    s["A"] = self.attr("A");
    s["head"] = self.attr("_head");
    s["count"] = self.attr("_row_count");
    s["window"] = self.attr("window");
    s["invert"] = self.attr("_invert");
    s["pnl_buffer"] = copy_array(self.attr("_pnl_buffer"));
    s["running_sum"] = copy_array(self.attr("_running_sum"));
    s["running_sum_sq"] = copy_array(self.attr("_running_sum_sq"));
    s["prev_combined_weight"] = copy_array(self.attr("_prev_combined_weight"));
    return s;
}

// Every value is checked against this instance's shapes before any field
// changes: an array the row call would index out of bounds never gets in.
void mtr_set_state(py::object self, py::object state) {
    py::object sa = state[py::str("A")];
    py::object A = self.attr("A");
    if (sa.not_equal(A))
        tmn::raise(PyExc_ValueError,
                   "State A=" + tmn::str(sa) + " does not match current A=" + tmn::str(A));
    const npy_intp a = static_cast<npy_intp>(as_ll(A));
    const npy_intp w = static_cast<npy_intp>(attr_ll(self, "window"));
    const npy_intp n = static_cast<npy_intp>(attr_ll(self, "N_alloc"));
    py::object count = checked_state_counter(state, "count");
    py::object head = checked_state_counter(state, "head");
    py::object pb = checked_state_array(state, "pnl_buffer", {a, w});
    py::object rs = checked_state_array(state, "running_sum", {a});
    py::object rq = checked_state_array(state, "running_sum_sq", {a});
    py::object pc = checked_state_array(state, "prev_combined_weight", {a, n});
    self.attr("_row_count") = count;
    self.attr("_head") = head;
    self.attr("_pnl_buffer") = pb;
    self.attr("_running_sum") = rs;
    self.attr("_running_sum_sq") = rq;
    self.attr("_prev_combined_weight") = pc;
}

py::bytes mtr_serialize(py::object self) {
    std::string out;
    append_i32(out, pack_i32(self.attr("_row_count")));
    append_i32(out, pack_i32(self.attr("_head")));
    append_array(out, self.attr("_pnl_buffer"));
    append_array(out, self.attr("_running_sum"));
    append_array(out, self.attr("_running_sum_sq"));
    append_array(out, self.attr("_prev_combined_weight"));
    return py::bytes(out);
}

void mtr_deserialize(py::object self, py::object data) {
    py::buffer b = py::reinterpret_borrow<py::buffer>(data);
    py::buffer_info info = b.request();
    PayloadReader r{static_cast<const char*>(info.ptr), static_cast<long long>(info.size * info.itemsize)};
    const npy_intp a = static_cast<npy_intp>(attr_ll(self, "A"));
    const npy_intp w = static_cast<npy_intp>(attr_ll(self, "window"));
    const npy_intp n = static_cast<npy_intp>(attr_ll(self, "N_alloc"));
    long long c[2];
    r.counters(2, c);
    self.attr("_row_count") = py::int_(c[0]);
    self.attr("_head") = py::int_(c[1]);
    self.attr("_pnl_buffer") = r.block("pnl_buffer", {a, w});
    self.attr("_running_sum") = r.block("running_sum", {a});
    self.attr("_running_sum_sq") = r.block("running_sum_sq", {a});
    self.attr("_prev_combined_weight") = r.block("prev_combined_weight", {a, n});
}

void mtr_checkpoint(py::object self, py::object utility) {
    if (utility.is_none()) return;
    const std::string path = path_text(utility);
    py::object payload = self.attr("_serialize_state")();
    const uint32_t A = pack_u32(self.attr("A"));
    const uint32_t N = pack_u32(self.attr("N_alloc"));
    write_checkpoint(path, py::reinterpret_borrow<py::bytes>(g_magic), g_version, A, N, payload,
                     {attr_ll(self, "window")});
}

bool mtr_recover(py::object self, py::object utility) {
    RecoverSpec spec{py::reinterpret_borrow<py::bytes>(g_magic), g_version, kLogger, {}, 0};
    if (!utility.is_none()) {
        const long long a = attr_ll(self, "A"), w = attr_ll(self, "window"),
                        n = attr_ll(self, "N_alloc");
        spec.windows = {w};
        spec.expected_len = 8 + 8 * a * (w + 2 + n);
    }
    return recover_checkpoint(self, utility, spec);
}

void mtr_resize(py::object self, py::object new_n) {
    py::object cur = self.attr("N_alloc");
    if (py::bool_(new_n <= cur))
        tmn::raise(PyExc_ValueError, "resize() only supports growth. Current N_alloc=" +
                                         tmn::str(cur) + ", requested=" + tmn::str(new_n) + ".");
    const npy_intp a = static_cast<npy_intp>(attr_ll(self, "A"));
    const npy_intp nn = static_cast<npy_intp>(as_ll(new_n));
    // The wider matrix is built before the capacity changes, so a failed
    // allocation leaves both as they were.
    py::object fresh = new_f64({a, nn}, red::kNaN);
    py::object old = input_f64(self.attr("_prev_combined_weight"), 2, "_prev_combined_weight");
    const npy_intp rows = std::min(a, dim(old, 0)), cols = std::min(nn, dim(old, 1));
    for (npy_intp k = 0; k < rows; ++k)
        std::copy(f64(old) + k * dim(old, 1), f64(old) + k * dim(old, 1) + cols, f64(fresh) + k * nn);
    self.attr("N_alloc") = py::int_(as_ll(new_n));
    self.attr("_prev_combined_weight") = fresh;
}

py::object prop(py::object getter, const char* doc, py::object setter = py::none()) {
    return tmn::builtins().attr("property")(getter, setter, py::none(), doc ? py::object(py::str(doc)) : py::object(py::none()));
}

}  // namespace

PYBIND11_MODULE(moving_tally_root, m) {
    tmn::import_numpy();
    m.doc() = "Base of the rolling-statistic reductions.";
    g_abstract = py::module_::import("tallowmere.functions._base_callouts")
                     .attr("abstract_method_required").cast<py::object>().release();
    py::module_ base_mod = py::module_::import("tallowmere.functions.reductions.base");
    py::object base = base_mod.attr("ReductionBase");
    g_reduction_error = base_mod.attr("ReductionError").cast<py::object>().release();
    m.attr("ReductionBase") = base;
    m.attr("ReductionError") = py::handle(g_reduction_error);
    m.attr("abstract_method_required") = py::handle(g_abstract);
    m.attr("_ringsum") = py::module_::import("tallowmere.functions.reductions._ringsum").attr("_ringsum");
    py::module_ sv = py::module_::import("tallowmere.functions.reductions._savepoint_values");
    m.attr("MAGIC") = sv.attr("REDUCTION_CHECKPOINT_MAGIC");
    m.attr("VERSION") = sv.attr("REDUCTION_CHECKPOINT_VERSION");
    g_magic = m.attr("MAGIC").cast<py::object>().release();
    g_version = static_cast<uint32_t>(as_ll(m.attr("VERSION")));
    g_base_call = base.attr("__call__").cast<py::object>().release();

    py::dict ns = tmn::class_namespace(
        m,
        "Rolling-statistic reduction base: keeps each signal's last `window` P&L values "
        "with running sums and weights the signals by a statistic of them "
        "(`compute_stat`, supplied by subclasses), optionally inverted.");
    ns["__init__"] = tmn::method_object("__init__", &mtr_init, py::arg("window"), py::arg("invert"),
                                        py::arg("N_alloc"), py::arg("A"));
    ns["stateful"] = prop(py::cpp_function([](py::object) { return true; }), nullptr);
    ns["updates_prev_combined_weight"] =
        prop(py::cpp_function([](py::object) { return false; }),
             "Whether this reduction updates prev_combined_weight after compute_stat.");
    ns["min_periods"] = prop(py::cpp_function([](py::object self) { return self.attr("window"); }),
                             nullptr, py::cpp_function([](py::object, py::object) {
                                 tmn::raise(PyExc_AttributeError, "min_periods is read-only");
                             }));
    ns["_reduction_name"] = prop(py::cpp_function([](py::object) {
                                     return py::reinterpret_borrow<py::object>(g_abstract)(
                                         "MovingTallyRoot._reduction_name");
                                 }),
                                 nullptr);
    static PyMethodDef call_def = TMN_FASTCALL_DEF(
        "__call__", mtr_call, "__call__(filtration_input, output=None, signal_pnl=None)");
    ns["__call__"] = tmn::fastcall_method(&call_def);
    static PyMethodDef cw_def = TMN_FASTCALL_DEF("compute_weights", mtr_compute_weights,
                                                 "compute_weights(filtration_input, signal_pnl)");
    ns["compute_weights"] = tmn::fastcall_method(&cw_def);
    ns["compute_stat"] = tmn::method_object(
        "compute_stat",
        [](py::object, py::object, py::object, py::object, py::object, py::object, py::object,
           py::object, py::object) {
            py::reinterpret_borrow<py::object>(g_abstract)("MovingTallyRoot.compute_stat");
        },
        py::arg("stats"), py::arg("A"), py::arg("filled"), py::arg("running_sum"),
        py::arg("running_sum_sq"), py::arg("prev_combined_weight"), py::arg("filtration_input"),
        py::arg("row_count"));
    ns["reset_state"] = tmn::method_object(
        "reset_state", [](py::object self) { self.attr("_cold_start")(); },
        "Reset all rolling-stat state to fresh-instance defaults.");
    ns["_cold_start"] = tmn::method_object("_cold_start", &mtr_cold_start);
    ns["get_state"] = tmn::method_object("get_state", &mtr_get_state);
    ns["set_state"] = tmn::method_object("set_state", &mtr_set_state, py::arg("state"));
    ns["checkpoint"] = tmn::method_object("checkpoint", &mtr_checkpoint, py::arg("utility"));
    ns["recover"] = tmn::method_object("recover", &mtr_recover, py::arg("utility"));
    ns["resize"] = tmn::method_object("resize", &mtr_resize, py::arg("new_N_alloc"));
    ns["_serialize_state"] = tmn::method_object("_serialize_state", &mtr_serialize);
    ns["_deserialize_state"] =
        tmn::method_object("_deserialize_state", &mtr_deserialize, py::arg("data"));
    tmn::make_class(m, "MovingTallyRoot", py::make_tuple(base), ns);
}
