// Relational comparisons of two inputs, slot by slot: 1.0 where left stands
// in the relation to right, 0.0 where it does not, NaN where either value is
// missing (not equal included). Missing values are found on the bit
// pattern; the masks are not read.
#include <pybind11/pybind11.h>

#include "kernels/elementwise_kernels.hpp"
#include "py/elementwise_bind.hpp"
#include "py/module_entry.hpp"

namespace py = pybind11;
namespace ew = tmn::ew;
using ew::Relation;

namespace {

// The relation is a template argument, so every relation has a pass function of its own that
// `tested_pass` and `bind_pass` can take as a template argument. The trailing double goes unused,
// as both operands come from the inputs.
template <Relation R>
void relational_pass(const double* const* in, const uint8_t* const*, double* out, Py_ssize_t n, double) {
    ew::relational_step(R, in[0], in[1], out, n);
}

// The closing nullptr stands where versus_constant.cpp hands over an attribute name: no constant
// is read from the instance here.
template <Relation R>
tmn::ref relational_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return ew::tested_pass<2, relational_pass<R>>(args, nargs, kwnames, nullptr);
}

#define RELATIONAL_COMPUTE(r)                                                                   \
    TMN_FASTCALL_DEF("compute", relational_compute<Relation::r>,                                \
                     "compute(self, args, nan_masks, combined_nan_mask, output_buf, N)\n--\n\n" \
                     "Fills output_buf[:N] with args[0] compared to args[1]; returns 0.")

// The position is the key: entry k must match `classes[k]` and `binders[k]` below. Index 3, for
// example, is Ge in all three. The table outlives module loading because Python method objects
// keep pointing at their PyMethodDef.
PyMethodDef compute_defs[] = {RELATIONAL_COMPUTE(Lt), RELATIONAL_COMPUTE(Le), RELATIONAL_COMPUTE(Gt),
                              RELATIONAL_COMPUTE(Ge), RELATIONAL_COMPUTE(Eq), RELATIONAL_COMPUTE(Ne)};

}  // namespace

TMN_MODULE(relational, m) {
    tmn::import_numpy();
    m.doc() = "Binary relational comparison rotations: lt, le, gt, ge, eq, ne.";
    py::object base = tmn::family::rotation_base(m);
    const char* const classes[][2] = {
        {"ComparisonLt", "comparison_lt"}, {"ComparisonLe", "comparison_le"}, {"ComparisonGt", "comparison_gt"},
        {"ComparisonGe", "comparison_ge"}, {"ComparisonEq", "comparison_eq"}, {"ComparisonNe", "comparison_ne"},
    };
    for (int k = 0; k < 6; ++k) ew::op_class(m, base, classes[k][0], classes[k][1], 2, &compute_defs[k]);
    // Same order as `compute_defs`. Swapping two entries would still compile, but the kernel lane
    // would then answer a different relation than `compute` does for the same class.
    const tmn::KernelBinder binders[] = {
        &ew::bind_pass<relational_pass<Relation::Lt>, 2, false>, &ew::bind_pass<relational_pass<Relation::Le>, 2, false>,
        &ew::bind_pass<relational_pass<Relation::Gt>, 2, false>, &ew::bind_pass<relational_pass<Relation::Ge>, 2, false>,
        &ew::bind_pass<relational_pass<Relation::Eq>, 2, false>, &ew::bind_pass<relational_pass<Relation::Ne>, 2, false>};
    // A non-zero return is raised as the pending Python exception, so the import fails instead of
    // leaving a class without its lane.
    for (int k = 0; k < 6; ++k)
        if (tmn::register_lane_kernel(&compute_defs[k], binders[k]) != 0) throw py::error_already_set();
}
