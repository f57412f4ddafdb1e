// Boolean rotations: not, and, or of truth values read from float64 rows
// (false where a value equals zero, either sign; true elsewhere). A missing
// value in any input gives NaN, even where the other input alone would
// settle the result. Outputs are 1.0, +0.0 and NaN; the masks are not read.
#include <pybind11/pybind11.h>

#include "kernels/elementwise_kernels.hpp"
#include "py/elementwise_bind.hpp"

namespace py = pybind11;
namespace ew = tmn::ew;

namespace {

py::object not_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return ew::tested_compute<1>(args, nargs, kwnames, nullptr, [](const ew::TestedRow<1>& row, Py_ssize_t n, double) {
        ew::not_step(row.in[0].f64(), row.out.out(), n);
    });
}

template <bool And>
py::object binary_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return ew::tested_compute<2>(args, nargs, kwnames, nullptr, [](const ew::TestedRow<2>& row, Py_ssize_t n, double) {
        if (And)
            ew::and_step(row.in[0].f64(), row.in[1].f64(), row.out.out(), n);
        else
            ew::or_step(row.in[0].f64(), row.in[1].f64(), row.out.out(), n);
    });
}

#define BOOLEAN_DOC "compute(self, args, nan_masks, combined_nan_mask, output_buf, N)\n--\n\nFills output_buf[:N]; returns 0."

PyMethodDef compute_defs[] = {
    TMN_FASTCALL_DEF("compute", not_compute, BOOLEAN_DOC),
    TMN_FASTCALL_DEF("compute", binary_compute<true>, BOOLEAN_DOC),
    TMN_FASTCALL_DEF("compute", binary_compute<false>, BOOLEAN_DOC),
};

}  // namespace

PYBIND11_MODULE(boolean, m) {
    tmn::import_numpy();
    m.doc() = "Boolean comparison rotations: not, and, or.";
    py::object base = tmn::family::rotation_base(m);
    ew::op_class(m, base, "ComparisonNot", "comparison_not", 1, &compute_defs[0]);
    ew::op_class(m, base, "ComparisonAnd", "comparison_and", 2, &compute_defs[1]);
    ew::op_class(m, base, "ComparisonOr", "comparison_or", 2, &compute_defs[2]);
}
