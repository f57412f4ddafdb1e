// Clip, null and replace rotations: each present value bounded, blanked or
// replaced by the operator's fixed parameters, one value at a time. Every
// operator has one data input; a missing input (its mask byte set) gives
// NaN, except in `numerical_fill_null`, which writes its fill value there.
//
// The parameters are the catalog's, taken as keywords and kept as floats in
// "_" + name, read again at every call. Two of them stand for others when
// given: `limit` makes the clip range [-limit, limit], and `threshold`
// replaces the bound of `clip_above` / `clip_below`. The evaluator's kernel
// lane reads them once per evaluation, where no later row could read them
// otherwise.
#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

#include "kernels/elementwise_kernels.hpp"
#include "py/elementwise_bind.hpp"
#include "tallowmere/_host_native/install.hpp"

namespace host_numerical_clip {

namespace py = pybind11;
namespace ew = tmn::ew;
using ew::ClipOp;
using ew::KeywordParam;

namespace {

// Where a parameter goes in the kernel's bounds; the last three apply only
// when given (not None) and come after the parameters they stand for.
enum class Role { Lower, Upper, Target, With, Limit, UpperInstead, LowerInstead };

struct OpSpec {
    const char* cls;
    const char* name;
    ClipOp op;
    int count;
    KeywordParam params[3];
    Role roles[3];
};

constexpr KeywordParam kLower{"lower", -1.0, false}, kUpper{"upper", 1.0, false},
    kThreshold{"threshold", 0.0, false}, kReplacement{"replacement", 0.0, false}, kTarget{"target", 0.0, false};
constexpr Role L = Role::Lower, U = Role::Upper, T = Role::Target, R = Role::With;

// The module's operators in the catalog's order.
const OpSpec kOps[] = {
    {"NumericalClip", "numerical_clip", ClipOp::Clip, 3, {kLower, kUpper, {"limit", 0.0, true}}, {L, U, Role::Limit}},
    {"NumericalClipAbove", "numerical_clip_above", ClipOp::ClipAbove, 2,
     {{"upper_bound", 0.8, false}, {"threshold", 0.0, true}}, {U, Role::UpperInstead}},
    {"NumericalClipBelow", "numerical_clip_below", ClipOp::ClipBelow, 2,
     {{"lower_bound", 0.2, false}, {"threshold", 0.0, true}}, {L, Role::LowerInstead}},
    {"NumericalClipThenSignedLog1p", "numerical_clip_then_signed_log1p", ClipOp::ClipThenSignedLog1p, 2,
     {kLower, kUpper}, {L, U}},
    {"NumericalFillNull", "numerical_fill_null", ClipOp::FillNull, 1, {{"fill_value", 0.0, false}}, {R}},
    {"NumericalNullAbove", "numerical_null_above", ClipOp::NullAbove, 1, {kThreshold}, {U}},
    {"NumericalNullBelow", "numerical_null_below", ClipOp::NullBelow, 1, {kThreshold}, {L}},
    {"NumericalNullInsideRange", "numerical_null_inside_range", ClipOp::NullInsideRange, 2, {kLower, kUpper}, {L, U}},
    {"NumericalNullOutsideRange", "numerical_null_outside_range", ClipOp::NullOutsideRange, 2, {kLower, kUpper},
     {L, U}},
    {"NumericalNullOutsideThenSignedLog1p", "numerical_null_outside_then_signed_log1p",
     ClipOp::NullOutsideThenSignedLog1p, 2, {kLower, kUpper}, {L, U}},
    {"NumericalReplaceAbove", "numerical_replace_above", ClipOp::ReplaceAbove, 2, {kThreshold, kReplacement}, {U, R}},
    {"NumericalReplaceBelow", "numerical_replace_below", ClipOp::ReplaceBelow, 2, {kThreshold, kReplacement}, {L, R}},
    {"NumericalReplaceInsideRange", "numerical_replace_inside_range", ClipOp::ReplaceInsideRange, 3,
     {kLower, kUpper, kReplacement}, {L, U, R}},
    {"NumericalReplaceOutsideRange", "numerical_replace_outside_range", ClipOp::ReplaceOutsideRange, 3,
     {kLower, kUpper, kReplacement}, {L, U, R}},
    {"NumericalReplaceValue", "numerical_replace_value", ClipOp::ReplaceValue, 2, {kTarget, kReplacement}, {T, R}},
    {"NumericalReplaceWithNull", "numerical_replace_with_null", ClipOp::ReplaceWithNull, 1, {kTarget}, {T}},
};
constexpr int kCount = sizeof(kOps) / sizeof(kOps[0]);

ew::KeywordInit g_init[kCount];

// The kernel's bounds from the instance's parameters as they are now.
ew::ClipParams read_params(int k, PyObject* self) {
    const OpSpec& spec = kOps[k];
    ew::ClipParams p{tmn::kNaN, tmn::kNaN, tmn::kNaN, tmn::kNaN};
    for (int j = 0; j < spec.count; ++j) {
        const tmn::ref v = tmn::kargs::get_ref(self, g_init[k].attrs[static_cast<size_t>(j)]);
        if (spec.params[j].optional && v.get() == Py_None) continue;
        const double d = tmn::kargs::as_f64(v.get());
        switch (spec.roles[j]) {
            case Role::Lower: case Role::LowerInstead: p.lower = d; break;
            case Role::Upper: case Role::UpperInstead: p.upper = d; break;
            case Role::Target: p.target = d; break;
            case Role::With: p.with = d; break;
            case Role::Limit: p.lower = -d; p.upper = d; break;
        }
    }
    return p;
}

template <int K>
tmn::ref clip_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return ew::masked_compute_with(
        args, nargs, kwnames, [](PyObject* self) { return read_params(K, self); },
        [](const ew::MaskedRow& row, Py_ssize_t n, const ew::ClipParams& p) {
            ew::clip_step(kOps[K].op, row.x.f64(), row.mask.mask(), row.out.out(), n, p);
        });
}

template <int K>
int clip_lane_step(void* data, const double* const* in, const uint8_t* const* masks, const uint8_t*, double* out,
                   Py_ssize_t n) {
    ew::clip_step(kOps[K].op, in[0], masks[0], out, n, *static_cast<const ew::ClipParams*>(data));
    return 0;
}

// The kernel-lane binder: the parameters as the hook reads them; any it
// would refuse, or could read otherwise at a later row (a subclass's
// property, an object converting itself), keep the ordinary step.
template <int K>
int clip_lane(PyObject* self, Py_ssize_t nargs, Py_ssize_t n, tmn::BoundKernel* out) {
    if (nargs != 1 || n < 1) return 0;
    for (int j = 0; j < kOps[K].count; ++j)
        if (!ew::lane_fixed_value(self, g_init[K].attrs[static_cast<size_t>(j)])) return 0;
    std::unique_ptr<ew::ClipParams> p;
    try {
        p = std::make_unique<ew::ClipParams>(read_params(K, self));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {  // an interrupt or exit ends the evaluation
            e.restore();
            return -1;
        }
        return 0;
    }
    out->data = p.release();
    out->step = &clip_lane_step<K>;
    out->release = [](void* d) { delete static_cast<ew::ClipParams*>(d); };
    out->needs_masks = 1;
    return 1;
}

template <int K>
py::object clip_init(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    g_init[K].run(args, nargs, kwnames);
    return py::none();
}

template <int... K>
void define_classes(py::module_& m, py::handle base, std::integer_sequence<int, K...>) {
    static PyMethodDef computes[] = {TMN_FASTCALL_DEF(
        "compute", clip_compute<K>,
        "compute(self, args, nan_masks, combined_nan_mask, output_buf, N)\n--\n\n"
        "Fills output_buf[:N] from args[0] and the parameters; returns 0.")...};
    static PyMethodDef inits[] = {TMN_FASTCALL_DEF("__init__", clip_init<K>, nullptr)...};
    const tmn::KernelBinder binders[] = {&clip_lane<K>...};
    for (int k = 0; k < kCount; ++k) {
        g_init[k].params = kOps[k].params;
        g_init[k].count = kOps[k].count;
        g_init[k].init(base, "Keeps each parameter as a float in '_' + its name, then runs the base constructor.");
        inits[k].ml_doc = g_init[k].doc.c_str();
        ew::op_class(m, base, kOps[k].cls, kOps[k].name, 1, &computes[k], &inits[k]);
        if (tmn::register_lane_kernel(&computes[k], binders[k]) != 0) throw py::error_already_set();
    }
}

}  // namespace

void install(py::module_& m) {
    m.doc() =
        "Clip, null and replace rotations: each present value clipped to a range or a one-sided bound "
        "(optionally followed by the signed log1p), a missing value filled, values beyond a threshold, "
        "inside or outside a range, or equal to a target blanked or replaced. Tests beyond a threshold "
        "are strict; range tests include both bounds.";
    py::object base = tmn::family::rotation_base(m);
    define_classes(m, base, std::make_integer_sequence<int, kCount>{});
}

const host_native::Registered registered{"tallowmere.functions.rotations.numerical.clip", &install};

}  // namespace host_numerical_clip
