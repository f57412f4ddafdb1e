// Comparisons with a constant: 1.0 where the value stands in the relation
// to the operator's `_value` (fixed at construction, read again at every
// call), 0.0 where it does not, NaN where the value is missing. Missing
// values are found on the bit pattern; the masks are not read.
#include <pybind11/pybind11.h>

#include "kernels/elementwise_kernels.hpp"
#include "py/elementwise_bind.hpp"
#include "py/module_entry.hpp"

namespace py = pybind11;
namespace ew = tmn::ew;
using ew::Relation;

namespace {

// Interned "_value", null until the module body sets it. The lanes take the address of this
// variable as a template argument, since the string itself exists only at run time.
PyObject* g_value = nullptr;

// Has to be a namespace-scope object because `float_param_init` takes it as a template argument.
ew::FloatParam g_ctor{"value", 0.0, "_value", false};

// The row value is the left operand and `c` the right: under Gt, a value of 3.0 against a `c` of
// 2.0 gives 1.0.
template <Relation R>
void versus_pass(const double* const* in, const uint8_t* const*, double* out, Py_ssize_t n, double c) {
    ew::versus_constant_step(R, in[0], out, n, c);
}

template <Relation R>
tmn::ref versus_constant_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return ew::tested_pass<1, versus_pass<R>>(args, nargs, kwnames, g_value);
}

// Fixes the template arguments of `bind_pass`, leaving the plain binder signature for the table
// below. `&g_value` tells it which attribute supplies `c`.
template <Relation R>
int lane(PyObject* self, Py_ssize_t nargs, Py_ssize_t n, tmn::BoundKernel* out) {
    return ew::bind_pass<versus_pass<R>, 1, false, &g_value>(self, nargs, n, out);
}

#define VERSUS_COMPUTE(r)                                                                       \
    TMN_FASTCALL_DEF("compute", versus_constant_compute<Relation::r>,                           \
                     "compute(self, args, nan_masks, combined_nan_mask, output_buf, N)\n--\n\n" \
                     "Fills output_buf[:N] with args[0] compared to _value; returns 0.")

// The order is Eq, Ne, Gt, Lt, Ge, Le, not that of relational.cpp, where index 0 is Lt. `classes`
// and `binders` below must follow this one.
PyMethodDef compute_defs[] = {VERSUS_COMPUTE(Eq), VERSUS_COMPUTE(Ne), VERSUS_COMPUTE(Gt),
                              VERSUS_COMPUTE(Lt), VERSUS_COMPUTE(Ge), VERSUS_COMPUTE(Le)};

// One definition serves all six classes, as they differ only in the relation.
PyMethodDef init_def = TMN_FASTCALL_DEF("__init__", ew::float_param_init<g_ctor>,
                                        "__init__(self, value=0.0, N_alloc=None, **kwargs)\n--\n\n"
                                        "Runs the base constructor, then stores float(value) as _value.");

}  // namespace

TMN_MODULE(versus_constant, m) {
    tmn::import_numpy();
    m.doc() = "Scalar relational comparison rotations.";
    py::object base = tmn::family::rotation_base(m);
    // Both the attribute name and the constructor's base must be set before a class can be
    // instantiated or computed, hence ahead of the class loop.
    g_value = tmn::kargs::intern("_value");
    g_ctor.init(base);
    const char* const classes[][2] = {
        {"ComparisonEqScalar", "comparison_eq_scalar"}, {"ComparisonNeScalar", "comparison_ne_scalar"},
        {"ComparisonGtScalar", "comparison_gt_scalar"}, {"ComparisonLtScalar", "comparison_lt_scalar"},
        {"ComparisonGeScalar", "comparison_ge_scalar"}, {"ComparisonLeScalar", "comparison_le_scalar"},
    };
    // Arity is 1 because the constant lives on the instance and is not counted as an input.
    for (int k = 0; k < 6; ++k) ew::op_class(m, base, classes[k][0], classes[k][1], 1, &compute_defs[k], &init_def);
    const tmn::KernelBinder binders[] = {&lane<Relation::Eq>, &lane<Relation::Ne>, &lane<Relation::Gt>,
                                         &lane<Relation::Lt>, &lane<Relation::Ge>, &lane<Relation::Le>};
    for (int k = 0; k < 6; ++k)
        if (tmn::register_lane_kernel(&compute_defs[k], binders[k]) != 0) throw py::error_already_set();
}
