// Boolean rotations: not, and, or of truth values read from float64 rows
// (false where a value equals zero, either sign; true elsewhere). A missing
// value in any input gives NaN, even where the other input alone would
// settle the result. Outputs are 1.0, +0.0 and NaN; the masks are not read.
#include <pybind11/pybind11.h>

#include "kernels/elementwise_kernels.hpp"
#include "py/elementwise_bind.hpp"
#include "py/module_entry.hpp"

namespace py = pybind11;
namespace ew = tmn::ew;

namespace {

void not_pass(const double* const* in, const uint8_t* const*, double* out, Py_ssize_t n, double) {
    ew::not_step(in[0], out, n);
}

template <bool And>
void binary_pass(const double* const* in, const uint8_t* const*, double* out, Py_ssize_t n, double) {
    if (And)
        ew::and_step(in[0], in[1], out, n);
    else
        ew::or_step(in[0], in[1], out, n);
}

tmn::ref not_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return ew::tested_pass<1, not_pass>(args, nargs, kwnames, nullptr);
}

template <bool And>
tmn::ref binary_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return ew::tested_pass<2, binary_pass<And>>(args, nargs, kwnames, nullptr);
}

#define BOOLEAN_DOC "compute(self, args, nan_masks, combined_nan_mask, output_buf, N)\n--\n\nFills output_buf[:N]; returns 0."

PyMethodDef compute_defs[] = {
    TMN_FASTCALL_DEF("compute", not_compute, BOOLEAN_DOC),
    TMN_FASTCALL_DEF("compute", binary_compute<true>, BOOLEAN_DOC),
    TMN_FASTCALL_DEF("compute", binary_compute<false>, BOOLEAN_DOC),
};

}  // namespace

TMN_MODULE(boolean, m) {
    tmn::import_numpy();
    m.doc() = "Boolean comparison rotations: not, and, or.";
    py::object base = tmn::family::rotation_base(m);
    ew::op_class(m, base, "ComparisonNot", "comparison_not", 1, &compute_defs[0]);
    ew::op_class(m, base, "ComparisonAnd", "comparison_and", 2, &compute_defs[1]);
    ew::op_class(m, base, "ComparisonOr", "comparison_or", 2, &compute_defs[2]);
    const tmn::KernelBinder binders[] = {&ew::bind_pass<not_pass, 1, false>, &ew::bind_pass<binary_pass<true>, 2, false>,
                                         &ew::bind_pass<binary_pass<false>, 2, false>};
    for (int k = 0; k < 3; ++k)
        if (tmn::register_lane_kernel(&compute_defs[k], binders[k]) != 0) throw py::error_already_set();
}
