// Two-input arithmetic rotations: the scalar arithmetic of the `scale`
// module with a second input row in place of the scalar, slot by slot. Each
// element keeps its scalar sibling's rule (a zero divisor gives NaN, floor
// division NaN for an infinite quotient, power NaN for a negative base under
// a non-integral exponent), and a slot is NaN wherever either input is
// missing, even where the other alone would settle the result. Missing
// values are read from the inputs' masks, as in every numerical module. The
// nine take the evaluator's kernel lane.
#include <pybind11/pybind11.h>

#include "kernels/elementwise_kernels.hpp"
#include "py/elementwise_bind.hpp"
#include "tallowmere/_host_native/install.hpp"

namespace host_numerical_combine {

namespace py = pybind11;
namespace ew = tmn::ew;
using ew::ScalarOp;

namespace {

template <ScalarOp Op>
tmn::ref combine_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return ew::masked_pair_compute(args, nargs, kwnames, [](const ew::MaskedPair& row, Py_ssize_t n) {
        ew::combine_step(Op, row.a.f64(), row.ma.mask(), row.b.f64(), row.mb.mask(), row.out.out(), n);
    });
}

template <ScalarOp Op>
void combine_pass(const double* const* in, const uint8_t* const* masks, double* out, Py_ssize_t n, double) {
    ew::combine_step(Op, in[0], masks[0], in[1], masks[1], out, n);
}

#define COMBINE_COMPUTE(op)                                                                     \
    TMN_FASTCALL_DEF("compute", combine_compute<ScalarOp::op>,                                  \
                     "compute(self, args, nan_masks, combined_nan_mask, output_buf, N)\n--\n\n" \
                     "Fills output_buf[:N] from args[0] and args[1]; returns 0.")

// In the catalog's order of the module's operators.
PyMethodDef compute_defs[] = {COMBINE_COMPUTE(Add),         COMBINE_COMPUTE(Divide),   COMBINE_COMPUTE(FloorDivide),
                              COMBINE_COMPUTE(Max),         COMBINE_COMPUTE(Min),      COMBINE_COMPUTE(Mod),
                              COMBINE_COMPUTE(Multiply),    COMBINE_COMPUTE(Power),    COMBINE_COMPUTE(Subtract)};
#define COMBINE_LANE(op) &ew::bind_pass<&combine_pass<ScalarOp::op>, 2, true>
const tmn::KernelBinder lane_binders[] = {COMBINE_LANE(Add),      COMBINE_LANE(Divide), COMBINE_LANE(FloorDivide),
                                          COMBINE_LANE(Max),      COMBINE_LANE(Min),    COMBINE_LANE(Mod),
                                          COMBINE_LANE(Multiply), COMBINE_LANE(Power),  COMBINE_LANE(Subtract)};
#undef COMBINE_LANE
#undef COMBINE_COMPUTE

}  // namespace

void install(py::module_& m) {
    m.doc() =
        "Two-input arithmetic rotations: add, subtract, multiply, divide, floor divide, modulo, power, "
        "maximum and minimum of two rows, slot by slot, with the per-element rules of the scalar "
        "forms. A slot is NaN wherever either input is missing.";
    py::object base = tmn::family::rotation_base(m);
    const char* const classes[][2] = {
        {"NumericalAdd", "numerical_add"},         {"NumericalDivide", "numerical_divide"},
        {"NumericalFloorDivide", "numerical_floor_divide"}, {"NumericalMaximum", "numerical_maximum"},
        {"NumericalMinimum", "numerical_minimum"}, {"NumericalMod", "numerical_mod"},
        {"NumericalMultiply", "numerical_multiply"}, {"NumericalPower", "numerical_power"},
        {"NumericalSubtract", "numerical_subtract"},
    };
    for (int k = 0; k < 9; ++k) {
        ew::op_class(m, base, classes[k][0], classes[k][1], 2, &compute_defs[k]);
        if (tmn::register_lane_kernel(&compute_defs[k], lane_binders[k]) != 0) throw py::error_already_set();
    }
}

const host_native::Registered registered{"tallowmere.functions.rotations.numerical.combine", &install};

}  // namespace host_numerical_combine
