// Quantile rotations within groups of instruments: every member with a
// value gets its group's median, or its percentile at the fraction `q` by
// linear interpolation or by nearest rank (ties to the even rank).
//
// Any id that is not NaN is a group. A fraction outside [0, 1] selects the
// group's minimum or maximum; a NaN fraction is refused. Everything runs
// with the interpreter lock held.
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>

#include "py/collection_bind.hpp"
#include "py/module_entry.hpp"
#include "py/pyobj.hpp"
#include "py/rotation_lane.hpp"
#include "py/step_lock.hpp"

namespace py = pybind11;
namespace cb = tmn::collbind;
namespace ka = tmn::kargs;
namespace coll = tmn::coll;
using cb::Who;

namespace {

py::handle g_base;
PyObject* g_which_name = nullptr;
PyObject* g_q_name = nullptr;
PyObject* g_ensure_scratch = nullptr;  // the class's own _ensure_scratch

constexpr cb::Scratch kScratch[] = {{"_scratch_values", NPY_FLOAT64}, {"_scratch_visited", NPY_INT8}};

void quantile_init(py::object self, py::object n_alloc, py::object q, py::kwargs kwargs) {
    cb::base_init(g_base, self, n_alloc, kwargs);
    ka::set(self, g_q_name, q);
    cb::set_empty_scratch(self, kScratch);
}

tmn::ref quantile_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const cb::RowCall c(args, nargs, kwnames, 2, cb::kGroupedRows, true);
    const int which = cb::as_i32(ka::get_ref(c.self(), g_which_name).get(), c.who, "_which");
    const double q = ka::as_f64(ka::get_ref(c.self(), g_q_name).get());
    if (which != coll::QMedian && std::isnan(q))
        tmn::raise(PyExc_ValueError, c.who.text() + ": q must be a number; got nan");
    coll::quantile_groups(c.in[0], c.in[1], c.out, c.N, which, q, cb::workspace());
    return ka::zero_ref();
}

// Kernel lane: the kind and fraction read once, where compute would read
// the same at every row (py/lane_fixed.hpp); the scratch arrays grown once
// (collection_bind.hpp).
struct LaneQuantile {
    int which;
    double q;
};

int lane_step(void* data, const double* const* in, const uint8_t* const*, const uint8_t*, double* out, Py_ssize_t n) {
    const auto& k = *static_cast<const LaneQuantile*>(data);
    coll::quantile_groups(in[0], in[1], out, n, k.which, k.q, cb::workspace());
    return 0;
}

int lane_bind(PyObject* instance, Py_ssize_t nargs, Py_ssize_t n, tmn::BoundKernel* out) {
    if (nargs != 2 || n < 1) return 0;
    LaneQuantile k{};
    const tmn::ref which = tmn::lane_fixed_value(instance, g_which_name);
    const tmn::ref q = tmn::lane_fixed_value(instance, g_q_name);
    if (!which || !q) return 0;
    try {
        const Who who{instance, nullptr};
        k.which = cb::as_i32(which.get(), who, "_which");
        k.q = ka::as_f64(q.get());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {  // an interrupt or exit ends the evaluation
            e.restore();
            return -1;
        }
        return 0;  // the ordinary step raises it again
    }
    if ((k.which != coll::QMedian && std::isnan(k.q)) || !cb::ensure_scratch_for_lane(instance, g_ensure_scratch, n))
        return PyErr_Occurred() ? -1 : 0;
    out->data = new LaneQuantile(k);
    out->step = &lane_step;
    out->release = [](void* data) { delete static_cast<LaneQuantile*>(data); };
    out->cost = 8.0;
    return 1;
}

}  // namespace

TMN_MODULE(quantile, m) {
    tmn::import_numpy();
    m.doc() =
        "Quantile rotations within groups of instruments: the group median and the group percentile "
        "at a fraction q, by linear interpolation or by nearest rank.";
    py::object base = cb::import_bases(m);
    g_base = base.inc_ref();
    g_which_name = ka::intern("_which");
    g_q_name = ka::intern("_q");

    py::dict ns = tmn::class_namespace(m);
    ns["arity"] = 2;
    ns["_which"] = 0;
    ns["__init__"] = tmn::method_object("__init__", &quantile_init, py::arg("N_alloc") = py::none(),
                                        py::arg("q") = 0.5);
    ns["_ensure_scratch"] = cb::ensure_scratch_member<kScratch>(
        "_ensure_scratch(N)\n--\n\nGrow the scratch arrays to N entries when they are shorter.");
    static PyMethodDef compute_def =
        TMN_FASTCALL_DEF("compute", quantile_compute,
                         "compute(args, nan_masks, combined_nan_mask, output_buf, N)\n--\n\n"
                         "Write each valid member's group statistic for the first N slots; returns 0.");
    ns["compute"] = tmn::fastcall_method(&compute_def);
    g_ensure_scratch = PyInstanceMethod_GET_FUNCTION(py::object(ns["_ensure_scratch"]).ptr());
    Py_INCREF(g_ensure_scratch);
    py::object quantile_base = tmn::make_class(m, "_CollectionQuantileBase", py::make_tuple(base), ns);

    struct Op {
        int which;
        const char *name, *cls, *doc;
    };
    const Op ops[] = {
        {coll::QMedian, "collection_median", "CollectionMedian",
         "Group median given to every member with a value (q is accepted and not used)."},
        {coll::QLinear, "collection_percentile_linear", "CollectionPercentileLinear",
         "Group percentile at the fraction q, interpolated linearly between neighbouring ranks."},
        {coll::QNearest, "collection_percentile_nearest", "CollectionPercentileNearest",
         "Group percentile at the fraction q by nearest rank, a tie going to the even rank."},
    };
    const py::object reference = cb::batch_reference_method("_batch_ref_2");
    for (const Op& op : ops) cb::which_class(m, quantile_base, op.cls, op.name, op.which, op.doc, reference);
    if (tmn::register_lane_kernel(&compute_def, &lane_bind) != 0) throw py::error_already_set();
}
