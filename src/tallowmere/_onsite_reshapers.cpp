// Weight transforms of the local transform pipeline: stateless callables on
// one cross-section of weights (rank, side clip, demean, unit-gross resize)
// and the liquidity top-bucket rescaling, which takes the liquidity row of
// the same step as a second input. The simulation registers them as
// latitudinal "transform" rotations; they are not rotations of the rotation
// base and never consult the universe.
//
// Every call copies the weights, so the caller's arrays are never written,
// and returns that fresh float64 array in the input's shape.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "py/npy.hpp"
#include "py/fastcall_args.hpp"
#include "py/lane_fixed.hpp"
#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"
#include "py/pyref.hpp"
#include "py/rotation_lane.hpp"
#include "kernels/rowops.hpp"
#include "kernels/transform_kernels.hpp"

namespace py = pybind11;
namespace xf = tmn::xform;
using tmn::steal;

namespace {

PyObject* g_tail_shapes = nullptr;  // the module's _TAIL_SHAPES; our own reference, kept if the name is rebound
PyObject* g_isnan = nullptr;
PyObject* g_logical_not = nullptr;

// ------------------------------------------------------------------ arrays

// np.asarray(values, dtype=float64).copy(): a fresh C-ordered float64 array
// of the same shape that shares nothing with the argument.
py::object as_row_array(PyObject* values) {
    if (PyArray_CheckExact(values)) {
        PyArrayObject* a = reinterpret_cast<PyArrayObject*>(values);
        if (PyArray_TYPE(a) == NPY_FLOAT64 && PyArray_ISNOTSWAPPED(a))
            return steal(PyArray_NewCopy(a, NPY_CORDER));
    }
    return steal(PyArray_FromAny(values, PyArray_DescrFromType(NPY_FLOAT64), 0, 0,
                                 NPY_ARRAY_ENSUREARRAY | NPY_ARRAY_ENSURECOPY | NPY_ARRAY_CARRAY |
                                     NPY_ARRAY_FORCECAST,
                                 nullptr));
}

// np.asarray(values, dtype=...) for reading: contiguous, aligned, native.
py::object as_input(PyObject* values, int type_num) {
    return steal(PyArray_FromAny(values, PyArray_DescrFromType(type_num), 0, 0,
                                 NPY_ARRAY_ENSUREARRAY | NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST, nullptr));
}

PyArrayObject* arr(py::handle h) { return reinterpret_cast<PyArrayObject*>(h.ptr()); }
double* f64(py::handle h) { return static_cast<double*>(PyArray_DATA(arr(h))); }
npy_intp size_of(py::handle h) { return PyArray_SIZE(arr(h)); }

std::string shape_text(py::handle h) {
    const int nd = PyArray_NDIM(arr(h));
    std::string s = "(";
    for (int d = 0; d < nd; ++d) {
        s += std::to_string(PyArray_DIM(arr(h), d));
        if (nd == 1 || d + 1 < nd) s += ",";
        if (d + 1 < nd) s += " ";
    }
    return s + ")";
}

void require_row(py::handle a, const char* what) {
    if (PyArray_NDIM(arr(a)) != 1)
        tmn::raise(PyExc_ValueError, std::string(what) + " must be one-dimensional, got shape " + shape_text(a));
}

// The weight and liquidity rows are read slot by slot together; `a` is a row.
// The refusal is numpy's own text, each shape followed by a blank.
void require_same_length(py::handle a, py::handle b) {
    if (PyArray_NDIM(arr(b)) != 1 || PyArray_DIM(arr(a), 0) != PyArray_DIM(arr(b), 0))
        tmn::raise(PyExc_ValueError, "operands could not be broadcast together with shapes " + shape_text(a) + " " +
                                         shape_text(b) + " ");
}

// ------------------------------------------------------------------ call arguments

// args[0] is the instance; a call through the class without one is refused
// before any argument is read.
void require_instance(Py_ssize_t nargs) {
    if (nargs < 1) tmn::raise(PyExc_TypeError, "__call__() needs an instance");
}

py::object weights_arg(PyObject* const* a, Py_ssize_t nargs, PyObject* kwnames) {
    require_instance(nargs);
    static const char* const names[2] = {"weights", "context"};
    PyObject* slots[2];
    tmn::bind_args("__call__", a + 1, nargs - 1, kwnames, names, 2, 1, slots);
    return as_row_array(slots[0]);
}

double as_double(py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

py::object py_float(py::handle v) { return steal(PyNumber_Float(v.ptr())); }

// ------------------------------------------------------------------ cross-sectional transforms

py::object rank_call(PyObject* const* a, Py_ssize_t nargs, PyObject* kwnames) {
    py::object row = weights_arg(a, nargs, kwnames);
    double* p = f64(row);
    const npy_intp n = size_of(row);
    {
        tmn::unlocked nogil;
        xf::rank_row(p, n);
    }
    return row;
}

py::object clip_call(PyObject* const* a, Py_ssize_t nargs, PyObject* kwnames) {
    py::object row = weights_arg(a, nargs, kwnames);
    const double limit = as_double(steal(PyObject_GetAttrString(a[0], "max_limit")));
    double* p = f64(row);
    const npy_intp n = size_of(row);
    {
        tmn::unlocked nogil;
        std::vector<double> scratch(static_cast<std::size_t>(n));
        xf::clip_row(p, n, limit, scratch.data());
    }
    return row;
}

py::object demean_call(PyObject* const* a, Py_ssize_t nargs, PyObject* kwnames) {
    py::object row = weights_arg(a, nargs, kwnames);
    double* p = f64(row);
    const npy_intp n = size_of(row);
    {
        tmn::unlocked nogil;
        std::vector<double> scratch(static_cast<std::size_t>(n));
        xf::demean_row(p, n, scratch.data());
    }
    return row;
}

// Always to unit gross exposure: the keywords (the catalog passes
// `scaledsize`) are kept and read by nothing, as on the platform.
py::object resize_call(PyObject* const* a, Py_ssize_t nargs, PyObject* kwnames) {
    py::object row = weights_arg(a, nargs, kwnames);
    double* p = f64(row);
    const npy_intp n = size_of(row);
    {
        tmn::unlocked nogil;
        std::vector<double> scratch(static_cast<std::size_t>(n));
        xf::resize_row(p, n, scratch.data());
    }
    return row;
}

// ------------------------------------------------------------------ liquidity buckets

py::object bucket_target_gross(py::object top_bucket_weight, py::object bucket_count, py::object tail_decay,
                               py::object tail_shape) {
    const double top = as_double(py_float(top_bucket_weight));
    py::object n_buckets = steal(PyNumber_Long(bucket_count.ptr()));
    const double decay = as_double(py_float(tail_decay));
    py::object shape = steal(PyObject_Str(tail_shape.ptr()));

    if (!(top > 0.0 && top <= 1.0)) tmn::raise(PyExc_ValueError, "top_bucket_weight must lie in (0, 1]");
    if (tmn::compare(n_buckets, py::int_(1), Py_LT)) tmn::raise(PyExc_ValueError, "bucket_count must be >= 1");
    if (!tmn::contains(g_tail_shapes, shape))
        tmn::raise(PyExc_ValueError, "tail_shape must be one of " + tmn::repr(g_tail_shapes));
    xf::TailShape kind = xf::TailShape::Equal;
    if (tmn::str_eq(shape, "exponential")) {
        kind = xf::TailShape::Exponential;
        if (!(decay > 0.0 && decay <= 1.0))
            tmn::raise(PyExc_ValueError, "tail_decay must lie in (0, 1] for exponential tails");
    } else if (tmn::str_eq(shape, "linear")) {
        kind = xf::TailShape::Linear;
        if (!(decay >= 0.0 && decay <= 1.0))
            tmn::raise(PyExc_ValueError, "tail_decay must lie in [0, 1] for linear tails");
    }
    // A count beyond any array size is refused as numpy refuses that shape,
    // not with the C conversion's OverflowError.
    npy_intp n = PyLong_AsSsize_t(n_buckets.ptr());
    if (n == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        tmn::raise(PyExc_ValueError, "Maximum allowed dimension exceeded");
    }
    py::object targets = steal(PyArray_ZEROS(1, &n, NPY_FLOAT64, 0));
    xf::bucket_targets(top, n, decay, kind, f64(targets));
    return targets;
}

py::object liquidity_bucket_weights(py::object weights, py::object liquidity, py::object target_bucket_gross,
                                    py::object active_mask) {
    py::object w = as_input(weights.ptr(), NPY_FLOAT64);
    py::object liq = as_input(liquidity.ptr(), NPY_FLOAT64);
    py::object target = as_input(target_bucket_gross.ptr(), NPY_FLOAT64);
    require_row(w, "weights");
    require_row(liq, "liquidity");
    require_row(target, "target_bucket_gross");
    require_same_length(w, liq);
    py::object mask;
    if (!active_mask.is_none()) {
        mask = as_input(active_mask.ptr(), NPY_BOOL);
        require_row(mask, "active_mask");
        require_same_length(w, mask);
    }
    npy_intp n = PyArray_DIM(arr(w), 0);
    py::object out = steal(PyArray_ZEROS(1, &n, NPY_FLOAT64, 0));
    const double* wp = f64(w);
    const double* lp = f64(liq);
    const double* tp = f64(target);
    const npy_intp nb = size_of(target);
    const std::uint8_t* mp = mask ? static_cast<const std::uint8_t*>(PyArray_DATA(arr(mask))) : nullptr;
    double* op = f64(out);
    {
        tmn::unlocked nogil;
        xf::bucket_weights(wp, lp, mp, n, tp, nb, op);
    }
    return out;
}

py::object top_bucket_call(PyObject* const* a, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[3] = {"weights", "liquidity_feature", "context"};
    PyObject* slots[3];
    require_instance(nargs);
    tmn::bind_args("__call__", a + 1, nargs - 1, kwnames, names, 3, 2, slots);
    py::object row = as_row_array(slots[0]);
    py::object liq = as_input(slots[1], NPY_FLOAT64);
    require_row(row, "weights");
    require_same_length(row, liq);
    py::object target = steal(PyObject_GetAttrString(a[0], "target_bucket_gross"));
    // Slots whose weight is NaN are not bucketed; the rest is the module function's.
    npy_intp n = PyArray_DIM(arr(row), 0);
    py::object active = steal(PyArray_SimpleNew(1, &n, NPY_BOOL));
    auto* ap = static_cast<std::uint8_t*>(PyArray_DATA(arr(active)));
    const double* rp = f64(row);
    const double* lp = f64(liq);
    for (npy_intp i = 0; i < n; ++i) ap[i] = !std::isnan(rp[i]) && !std::isnan(lp[i]);
    return liquidity_bucket_weights(row, liq, target, active);
}

// ------------------------------------------------------------------ kernel lane
//
// The evaluator's kernel lane (py/rotation_lane.hpp) runs the four row
// transforms without a call: the row copied into the node's register, the
// kernel in place, the parameter read once per evaluation where no later
// call could read another (py/lane_fixed.hpp).

enum class RowKind { Rank, Clip, Demean, Resize };

struct RowBinding {
    RowKind kind;
    double limit = 0.0;
    std::vector<double> scratch;
};

// Clip, demean and resize are a few element passes and a pairwise sum over
// the row, run once per row of every evaluation: each is built whole (its
// sums inlined) for the baseline ISA and for AVX2, the same IEEE operations
// in the same order on wider lanes, so the same bits (no FMA is enabled).
TMN_LANE_CLONES __attribute__((flatten)) void clip_lane(const double* in, double* out, xf::i64 n, double limit,
                                                        double* scratch) {
    std::memcpy(out, in, static_cast<std::size_t>(n) * sizeof(double));
    xf::clip_row(out, n, limit, scratch);
}

TMN_LANE_CLONES __attribute__((flatten)) void demean_lane(const double* in, double* out, xf::i64 n,
                                                          double* scratch) {
    xf::demean_into(in, out, n, scratch);
}

TMN_LANE_CLONES __attribute__((flatten)) void resize_lane(const double* in, double* out, xf::i64 n,
                                                          double* scratch) {
    xf::resize_into(in, out, n, scratch);
}

int row_kernel(void* data, const double* const* inputs, const std::uint8_t* const*, const std::uint8_t*, double* out,
               Py_ssize_t n) {
    auto& b = *static_cast<RowBinding*>(data);
    switch (b.kind) {
        case RowKind::Resize: resize_lane(inputs[0], out, n, b.scratch.data()); break;
        case RowKind::Demean: demean_lane(inputs[0], out, n, b.scratch.data()); break;
        case RowKind::Clip: clip_lane(inputs[0], out, n, b.limit, b.scratch.data()); break;
        case RowKind::Rank:
            std::memcpy(out, inputs[0], static_cast<std::size_t>(n) * sizeof(double));
            xf::rank_row(out, n);
            break;
    }
    return 0;
}

void row_release(void* data) { delete static_cast<RowBinding*>(data); }

template <RowKind K>
int row_bind(PyObject* instance, Py_ssize_t nargs, Py_ssize_t n, tmn::BoundKernel* out) {
    if (nargs != 1) return 0;
    // A limit the call would read otherwise at a later row keeps the call.
    tmn::ref limit;
    if constexpr (K == RowKind::Clip) {
        static PyObject* const name = PyUnicode_InternFromString("max_limit");
        limit = tmn::lane_fixed_value(instance, name);
        if (!limit || limit.get() == Py_None) return 0;
    }
    try {
        auto b = std::make_unique<RowBinding>();
        b->kind = K;
        if constexpr (K == RowKind::Clip) b->limit = as_double(limit.get());
        b->scratch.resize(static_cast<std::size_t>(n));
        out->data = b.release();
        out->step = &row_kernel;
        out->release = &row_release;
        out->cost = K == RowKind::Rank ? 16.0 : 3.0;
        return 1;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {  // an interrupt or exit ends the evaluation
            e.restore();
            return -1;
        }
        // The call itself raises this, at the row where it is made.
        return 0;
    }
}

// ------------------------------------------------------------------ classes

void keep_kwargs(py::object self, py::kwargs kwargs) { self.attr("kwargs") = steal(PyDict_Copy(kwargs.ptr())); }

void clip_init(py::object self, py::object max_limit, py::kwargs /*ignored*/) {
    self.attr("max_limit") = py_float(max_limit);
}

void top_bucket_init(py::object self, py::object top_bucket_weight, py::object bucket_count,
                     py::object tail_shape, py::object tail_decay, py::kwargs /*ignored*/) {
    self.attr("target_bucket_gross") = bucket_target_gross(top_bucket_weight, bucket_count, tail_decay, tail_shape);
}

py::object transform_class(py::module_& m, const char* name, py::handle base, py::object init, PyMethodDef* call) {
    py::dict ns = tmn::class_namespace(m);
    ns["__init__"] = init;
    ns["__call__"] = tmn::fastcall_method(call);
    return tmn::make_class(m, name, py::make_tuple(base), ns);
}

PyMethodDef g_rank_call = TMN_FASTCALL_DEF("__call__", rank_call, nullptr);
PyMethodDef g_clip_call = TMN_FASTCALL_DEF("__call__", clip_call, nullptr);
PyMethodDef g_demean_call = TMN_FASTCALL_DEF("__call__", demean_call, nullptr);
PyMethodDef g_resize_call = TMN_FASTCALL_DEF("__call__", resize_call, nullptr);
PyMethodDef g_top_bucket_call = TMN_FASTCALL_DEF("__call__", top_bucket_call, nullptr);

constexpr const char* kModuleDoc =
    "Weight transforms of the local transform pipeline.\n\n"
    "LatitudinalRank, LatitudinalClipTransform, LatitudinalDemean and LatitudinalResize take one\n"
    "weight row; NaN marks a slot without weight and stays NaN, infinities are valid weights.\n"
    "LatitudinalResize scales to unit gross exposure; its keywords are kept in `kwargs` and change\n"
    "nothing. PushWeightsTopBucket takes the weight row and the liquidity row of the same step and\n"
    "returns 0.0 for every slot it does not bucket, NaN weights included; with bucket_count 1 its\n"
    "result's gross exposure is top_bucket_weight, not 1. Every transform returns a new float64\n"
    "array and keeps no state (get_state() is None).";

}  // namespace

PYBIND11_MODULE(_onsite_reshapers, m) {
    tmn::import_numpy();
    m.doc() = kModuleDoc;
    py::module_ np = py::module_::import("numpy");
    g_isnan = py::object(np.attr("isnan")).release().ptr();
    g_logical_not = py::object(np.attr("logical_not")).release().ptr();

    py::tuple shapes = py::make_tuple("exponential", "linear", "equal");
    m.attr("_TAIL_SHAPES") = shapes;
    g_tail_shapes = shapes.release().ptr();

    m.def("_as_row", [](py::object values) { return as_row_array(values.ptr()); },
          "values as a new float64 array of the same shape, sharing no memory with them.", py::arg("values"));
    m.def("_valid", [](py::object values) {
              return py::reinterpret_borrow<py::object>(g_logical_not)(py::reinterpret_borrow<py::object>(g_isnan)(values));
          },
          "True where an entry is not NaN.", py::arg("values"));
    m.def("_bucket_target_gross", &bucket_target_gross,
          "Target gross share of each liquidity bucket, most liquid first: top_bucket_weight, then\n"
          "the rest of 1 over the tail by its shape. One bucket holds top_bucket_weight alone.",
          py::arg("top_bucket_weight"), py::arg("bucket_count") = 5, py::arg("tail_decay") = 0.5,
          py::arg("tail_shape") = "exponential");
    m.def("_liquidity_bucket_weights", &liquidity_bucket_weights,
          "Weights rescaled so that each liquidity bucket's gross equals its target; slots that are\n"
          "inactive, have no finite liquidity or lie in a bucket without gross come out 0.0.",
          py::arg("weights"), py::arg("liquidity"), py::arg("target_bucket_gross"),
          py::arg("active_mask") = py::none());

    py::dict ns = tmn::class_namespace(m);
    ns["stateful"] = py::bool_(false);
    ns["get_state"] = tmn::method_object("get_state", [](py::object) { return py::none(); });
    py::object base = tmn::make_class(m, "_StatelessTransform", py::make_tuple(tmn::builtins().attr("object")), ns);

    const std::pair<PyMethodDef*, tmn::KernelBinder> lanes[] = {{&g_rank_call, &row_bind<RowKind::Rank>},
                                                                {&g_clip_call, &row_bind<RowKind::Clip>},
                                                                {&g_demean_call, &row_bind<RowKind::Demean>},
                                                                {&g_resize_call, &row_bind<RowKind::Resize>}};
    for (const auto& [def, binder] : lanes)
        if (tmn::register_lane_kernel(def, binder) != 0) throw py::error_already_set();

    transform_class(m, "LatitudinalRank", base, tmn::method_object("__init__", &keep_kwargs), &g_rank_call);
    transform_class(m, "LatitudinalClipTransform", base,
                    tmn::method_object("__init__", &clip_init, py::arg("max_limit") = 0.01), &g_clip_call);
    transform_class(m, "LatitudinalDemean", base, tmn::method_object("__init__", &keep_kwargs), &g_demean_call);
    transform_class(m, "LatitudinalResize", base, tmn::method_object("__init__", &keep_kwargs), &g_resize_call);
    transform_class(m, "PushWeightsTopBucket", base,
                    tmn::method_object("__init__", &top_bucket_init, py::arg("top_bucket_weight") = 0.6,
                                       py::arg("bucket_count") = 5, py::arg("tail_shape") = "exponential",
                                       py::arg("tail_decay") = 0.5),
                    &g_top_bucket_call);
}
