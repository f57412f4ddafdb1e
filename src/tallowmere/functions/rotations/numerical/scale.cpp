// Scalar arithmetic rotations: each present value combined with the
// operator's `_scalar`, fixed at construction and read again at every call.
// A missing input (its mask byte set) gives NaN without its value being
// read. The divisor operators answer a zero divisor with a row of NaN
// without looking at the input at all.
#include <pybind11/pybind11.h>

#include "kernels/elementwise_kernels.hpp"
#include "py/elementwise_bind.hpp"
#include "py/module_entry.hpp"

namespace py = pybind11;
namespace ew = tmn::ew;
using ew::Item;
using ew::ScalarOp;
using tmn::kargs::Who;

namespace {

PyObject* g_scalar = nullptr;  // "_scalar", interned

ew::FloatParam g_ctor{"scalar", 0.0, "_scalar", true};

constexpr bool is_divisor(ScalarOp op) {
    return op == ScalarOp::Divide || op == ScalarOp::Mod || op == ScalarOp::FloorDivide;
}

// The pass: a zero divisor (either sign; NaN is no zero) gives NaN everywhere.
template <ScalarOp Op>
void scale_pass(const double* const* in, const uint8_t* const* masks, double* out, Py_ssize_t n, double s) {
    if (is_divisor(Op) && s == 0.0)
        ew::fill_nan(out, n);
    else
        ew::scalar_step(Op, in[0], masks[0], out, n, s);
}

template <ScalarOp Op>
tmn::ref scale_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[6];
    tmn::kargs::bind_compute(args, nargs, kwnames, a);
    const Who who{a[0], nullptr};
    if constexpr (is_divisor(Op)) {
        // The zero-divisor guard looks at the output and the scalar only.
        ew::View out;
        out.take(a[4], Item::F64, true, who, "output_buf");
        if (ew::param(a[0], g_scalar) == 0.0) {  // either sign; NaN is no zero
            const Py_ssize_t n = ew::as_n(a[5]);
            if (n > 0) {
                out.need(n, who, "output_buf");
                ew::fill_nan(out.out(), n);
            }
            return tmn::kargs::zero_ref();
        }
    }
    ew::MaskedRow row;
    row.take(a, who);
    // N before the scalar: a refused N leaves the scalar unread (its
    // conversion may be the caller's own code).
    const Py_ssize_t n = ew::as_n(a[5]);
    const double s = ew::param(a[0], g_scalar);
    if (n > 0) {
        row.need(n, who);
        const double* in[1] = {row.x.f64()};
        const uint8_t* masks[1] = {row.mask.mask()};
        ew::NoGil nogil;
        scale_pass<Op>(in, masks, row.out.out(), n, s);
    }
    return tmn::kargs::zero_ref();
}

#define SCALE_COMPUTE(op)                                                                       \
    TMN_FASTCALL_DEF("compute", scale_compute<ScalarOp::op>,                                    \
                     "compute(self, args, nan_masks, combined_nan_mask, output_buf, N)\n--\n\n" \
                     "Fills output_buf[:N] from args[0] and the scalar; returns 0.")

PyMethodDef compute_defs[] = {SCALE_COMPUTE(Add),  SCALE_COMPUTE(Subtract),    SCALE_COMPUTE(Multiply),
                              SCALE_COMPUTE(Divide), SCALE_COMPUTE(Power),     SCALE_COMPUTE(Mod),
                              SCALE_COMPUTE(FloorDivide), SCALE_COMPUTE(Max), SCALE_COMPUTE(Min)};

template <ScalarOp Op>
int lane(PyObject* self, Py_ssize_t nargs, Py_ssize_t n, tmn::BoundKernel* out) {
    return ew::bind_pass<scale_pass<Op>, 1, true, &g_scalar>(self, nargs, n, out);
}

PyMethodDef init_def = TMN_FASTCALL_DEF("__init__", ew::float_param_init<g_ctor>,
                                        "__init__(self, scalar=0.0, N_alloc=None, **kwargs)\n--\n\n"
                                        "Stores float(scalar) as _scalar, then runs the base constructor.");

}  // namespace

TMN_MODULE(scale, m) {
    tmn::import_numpy();
    m.doc() =
        "Scalar arithmetic rotations: each instrument's value combined with a scalar fixed at "
        "construction (add, subtract, multiply, divide, power, modulo, floor divide, maximum, "
        "minimum). Missing values are propagated through the input's precomputed NaN mask, never "
        "by testing the values, so the result stays correct whatever the arithmetic does with NaN.";
    py::object base = tmn::family::rotation_base(m);
    g_scalar = tmn::kargs::intern("_scalar");
    g_ctor.init(base);
    const char* const classes[][2] = {
        {"NumericalAddScalar", "numerical_add_scalar"},
        {"NumericalSubtractScalar", "numerical_subtract_scalar"},
        {"NumericalMultiplyScalar", "numerical_multiply_scalar"},
        {"NumericalDivideScalar", "numerical_divide_scalar"},
        {"NumericalPowerScalar", "numerical_power_scalar"},
        {"NumericalModScalar", "numerical_mod_scalar"},
        {"NumericalFloorDivideScalar", "numerical_floor_divide_scalar"},
        {"NumericalMaxScalar", "numerical_max_scalar"},
        {"NumericalMinScalar", "numerical_min_scalar"},
    };
    for (int k = 0; k < 9; ++k) ew::op_class(m, base, classes[k][0], classes[k][1], 1, &compute_defs[k], &init_def);
    const tmn::KernelBinder binders[] = {
        &lane<ScalarOp::Add>, &lane<ScalarOp::Subtract>,    &lane<ScalarOp::Multiply>,
        &lane<ScalarOp::Divide>, &lane<ScalarOp::Power>,    &lane<ScalarOp::Mod>,
        &lane<ScalarOp::FloorDivide>, &lane<ScalarOp::Max>, &lane<ScalarOp::Min>};
    for (int k = 0; k < 9; ++k)
        if (tmn::register_lane_kernel(&compute_defs[k], binders[k]) != 0) throw py::error_already_set();
}
