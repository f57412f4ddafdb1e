// Rolling order statistics: the median, a quantile (linear interpolation or
// nearest rank, at `quantile`) and the time-series rank of each instrument's
// current value among the valid values of its last `window` rows, the
// current row included.
//
// The window is the delta family's sorted window: `_SortedQuantileBase`
// derives from `_SortedDeltaBase` and keeps its ring, flags, counts and
// sorted rows, its state mapping (the same seven keys, checked as a whole
// before anything is restored, sorted rows rebuilt when a state lacks them),
// its growth and its reset; only the statistic read off the sorted row
// differs. A missing current value gives NaN and enters nothing; the value
// written `window` rows earlier leaves first.
#include <pybind11/pybind11.h>

#include <string>

#include "kernels/window_quantile_kernels.hpp"
#include "py/kernel_args.hpp"
#include "py/longitudinal_bind.hpp"
#include "py/pyobj.hpp"
#include "py/pyref.hpp"
#include "py/rotation_family.hpp"
#include "py/step_lock.hpp"
#include "tallowmere/_host_native/install.hpp"

namespace host_longitudinal_quantile {

namespace py = pybind11;
namespace ka = tmn::kargs;
namespace fam = tmn::family;
namespace wq = tmn::wquant;
using ka::Who;
using wq::WindowStat;

namespace {

constexpr const char* kRefModule = "tallowmere.functions.rotations.batch_references.longitudinal.quantile";

struct Names {
    PyObject *window, *head, *count, *ring, *valid_ring, *nobs, *sorted_data, *sorted_lens, *quantile;
};
Names names;

py::handle g_sorted_delta_base, g_base;

// A quantile as the kernels may read it: a real number in [0, 1].
double checked_quantile(py::handle value, const Who* who) {
    const double q = ka::as_f64(value.ptr());
    if (!(q >= 0.0 && q <= 1.0)) {
        const std::string what = "quantile must lie in [0, 1]; got " + tmn::repr(value);
        if (who) ka::fail(PyExc_ValueError, *who, what);
        tmn::raise(PyExc_ValueError, what);
    }
    return q;
}

PyArrayObject* vec(py::handle o, int type, bool writeable, int64_t N, const Who& who, const char* what) {
    return ka::vector_arg(o.ptr(), type, writeable, N, who, what);
}

PyArrayObject* table(py::handle o, int type, int64_t rows, int64_t cols, const Who& who, const char* what) {
    PyArrayObject* a = ka::typed(o.ptr(), type, 2, true, who, what);
    if (rows > 0 && cols > 0) ka::need_shape(a, rows, cols, who, what);
    return a;
}

// One step: the instance's window arrays checked against its sizes, the
// kernel with the interpreter lock released, then the counters advanced.
template <WindowStat S>
py::object quantile_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const ka::ComputeCall call = ka::compute_call(args, nargs, kwnames);
    tmn::StepGuard step(call.self);
    const Who& who = call.who;
    const ka::Counters c = ka::ring_counters(call.self, names.window, names.head, names.count);
    const bool at_quantile = S == WindowStat::QuantileLinear || S == WindowStat::QuantileNearest;
    const double q = at_quantile ? checked_quantile(ka::get(call.self, names.quantile), &who) : 0.0;
    const int64_t N = call.N, W = c.W;
    py::object ring = ka::get(call.self, names.ring), valid = ka::get(call.self, names.valid_ring),
               nobs = ka::get(call.self, names.nobs), sorted = ka::get(call.self, names.sorted_data),
               lens = ka::get(call.self, names.sorted_lens);
    const double* xp = ka::data<double>(vec(call.x, NPY_FLOAT64, false, N, who, "x"));
    double* op = ka::data<double>(vec(call.out, NPY_FLOAT64, true, N, who, "out"));
    double* rp = ka::data<double>(table(ring, NPY_FLOAT64, W, N, who, "ring"));
    uint8_t* vp = ka::data<uint8_t>(table(valid, NPY_UINT8, W, N, who, "valid_ring"));
    int64_t* np_ = ka::data<int64_t>(vec(nobs, NPY_INT64, true, N, who, "nobs"));
    double* sp = ka::data<double>(table(sorted, NPY_FLOAT64, N, W, who, "sorted_data"));
    int64_t* lp = ka::data<int64_t>(vec(lens, NPY_INT64, true, N, who, "sorted_lens"));
    if (N > 0) {
        tmn::unlocked nogil;
        wq::quantile_step(xp, rp, vp, np_, sp, lp, op, N, W, c.head % W, c.count, S, q);
    }
    ka::advance(call.self, c, names.head, names.count);
    return ka::zero();
}

// The sorted window's own restore and growth, holding the step lock so that
// neither meets a step half done.
void locked_set_state(py::object self, py::object state) {
    tmn::StepGuard step(self);
    tmn::builtins().attr("super")(g_base, self).attr("set_state")(state);
}

void locked_resize(py::object self, py::object new_n_alloc) {
    tmn::StepGuard step(self);
    tmn::builtins().attr("super")(g_base, self).attr("resize")(new_n_alloc);
}

#define TMN_COMPUTE(stat)                                                                                \
    TMN_FASTCALL_DEF("compute", quantile_compute<WindowStat::stat>,                                      \
                     "compute(self, args, nan_masks, combined_nan_mask, output_buf, N)\n--\n\n"           \
                     "One step of every instrument's window; returns 0.")
PyMethodDef compute_defs[] = {TMN_COMPUTE(Median), TMN_COMPUTE(QuantileLinear), TMN_COMPUTE(QuantileNearest),
                              TMN_COMPUTE(Rank)};
#undef TMN_COMPUTE

struct OpSpec {
    const char* cls;
    const char* name;
    const char* doc;
    WindowStat stat;
};

// In the catalog's order.
const OpSpec kOps[] = {
    {"LongitudinalMedian", "longitudinal_median", "Rolling median of the window's valid values.",
     WindowStat::Median},
    {"LongitudinalQuantileLinear", "longitudinal_quantile_linear",
     "Rolling quantile at `quantile` of the window's valid values, interpolated linearly between ranks.",
     WindowStat::QuantileLinear},
    {"LongitudinalQuantileNearest", "longitudinal_quantile_nearest",
     "Rolling quantile at `quantile` of the window's valid values, at the nearest rank (ties to the even rank).",
     WindowStat::QuantileNearest},
    {"LongitudinalRank", "longitudinal_rank",
     "Time-series rank of the current value in its window: the valid values below it over their count less one.",
     WindowStat::Rank},
};

}  // namespace

void install(py::module_& m) {
    m.doc() =
        "Rolling order statistics of each instrument's last `window` rows: the median, a quantile by "
        "linear interpolation or by nearest rank, and the time-series rank of the current value (the "
        "share of the other valid window values below it; equal values share the lowest rank). "
        "Missing values are left out of the window; a missing current value gives NaN.";
    fam::bind_numpy(m);
    fam::rotation_base(m);
    py::object sorted_delta_base =
        py::module_::import("tallowmere.functions.rotations.longitudinal.deltas").attr("_SortedDeltaBase");
    m.attr("_SortedDeltaBase") = sorted_delta_base;
    g_sorted_delta_base = sorted_delta_base.inc_ref();

    names = Names{ka::intern("window"),      ka::intern("_head"),        ka::intern("_count"),
                  ka::intern("_ring"),       ka::intern("_valid_ring"),  ka::intern("_nobs"),
                  ka::intern("_sorted_data"), ka::intern("_sorted_lens"), ka::intern("_quantile")};

    {
        py::dict ns = tmn::class_namespace(m, "Sorted window of each instrument for the rolling order statistics.");
        ns["__init__"] = tmn::method_object(
            "__init__",
            [](py::object self, py::object window, py::object n_alloc, py::kwargs) {
                py::handle(g_sorted_delta_base).attr("__init__")(self, window, n_alloc);
            },
            py::arg("window"), py::arg("N_alloc"));
        ns["set_state"] = tmn::method_object("set_state", &locked_set_state, py::arg("state"));
        ns["resize"] = tmn::method_object("resize", &locked_resize, py::arg("new_N_alloc"));
        ns["batch_reference"] = fam::batch_reference_method(kRefModule);
        g_base = tmn::make_class(m, "_SortedQuantileBase", py::make_tuple(sorted_delta_base), ns).release();
    }
    py::object base = py::reinterpret_borrow<py::object>(g_base);

    // The quantile operators take their fraction, checked before anything is
    // built; the kernels read it again at every step.
    py::object quantile_init = tmn::method_object(
        "__init__",
        [base](py::object self, py::object window, py::object n_alloc, py::object quantile, py::kwargs) {
            py::float_ q(checked_quantile(quantile, nullptr));
            base.attr("__init__")(self, window, n_alloc);
            ka::set(self, names.quantile, q);
        },
        py::arg("window"), py::arg("N_alloc"), py::arg("quantile") = 0.5);

    py::dict window_schema = fam::window_schema();
    py::dict quantile_schema = fam::window_schema();
    py::dict q_facts;
    q_facts["type"] = "float";
    q_facts["min"] = 0.0;
    q_facts["max"] = 1.0;
    q_facts["default"] = 0.5;
    quantile_schema["quantile"] = q_facts;
    m.attr("_WINDOW_SCHEMA") = window_schema;
    m.attr("_WINDOW_QUANTILE_SCHEMA") = quantile_schema;

    py::dict registry;
    for (size_t k = 0; k < sizeof(kOps) / sizeof(kOps[0]); ++k) {
        const OpSpec& op = kOps[k];
        const bool at_quantile = op.stat == WindowStat::QuantileLinear || op.stat == WindowStat::QuantileNearest;
        py::dict ns = tmn::class_namespace(m, op.doc);
        ns["_name"] = op.name;
        ns["arity"] = 1;
        ns["compute"] = tmn::fastcall_method(&compute_defs[k]);
        if (at_quantile) ns["__init__"] = quantile_init;
        // A rank needs a second valid value to stand against.
        if (op.stat == WindowStat::Rank)
            ns["min_periods"] = fam::read_only(py::cpp_function([](py::object) { return 2; }, py::name("min_periods")));
        py::object cls = tmn::make_class(m, op.cls, py::make_tuple(base), ns);
        const std::string fname = std::string(op.name) + "_factory";
        py::dict row;
        if (at_quantile) {
            row["factory"] = tmn::lbind::make_factory(fname, cls, {"window", "N_alloc", "quantile"}, 2,
                                                      {py::float_(0.5)}, 2);
            row["schema"] = quantile_schema;
        } else {
            row["factory"] = tmn::lbind::make_factory(fname, cls, {"window", "N_alloc"}, 2, {}, 2);
            row["schema"] = window_schema;
        }
        registry[op.name] = row;
    }
    m.attr("QUANTILE_ROTATIONS") = registry;
}

const host_native::Registered registered{"tallowmere.functions.rotations.longitudinal.quantile", &install};

}  // namespace host_longitudinal_quantile
