// Missing-value predicates and pasteurize. The four predicates tell
// missing, infinite and finite values apart on the bit pattern and give NaN
// for a missing value (so is_null never says 1.0); pasteurize lets its value
// input through where its gate input is present and non-zero. The masks
// are not read.
#include <pybind11/pybind11.h>

#include "kernels/elementwise_kernels.hpp"
#include "py/elementwise_bind.hpp"

namespace py = pybind11;
namespace ew = tmn::ew;

namespace {

// on_finite, on_infinite: the predicate's truth for a present value.
template <int OnFinite, int OnInfinite>
py::object predicate_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return ew::tested_compute<1>(args, nargs, kwnames, nullptr, [](const ew::TestedRow<1>& row, Py_ssize_t n, double) {
        ew::predicate_step(row.in[0].f64(), row.out.out(), n, OnFinite, OnInfinite);
    });
}

py::object pasteurize_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return ew::tested_compute<2>(args, nargs, kwnames, nullptr, [](const ew::TestedRow<2>& row, Py_ssize_t n, double) {
        ew::pasteurize_step(row.in[0].f64(), row.in[1].f64(), row.out.out(), n);
    });
}

#define PREDICATE_DOC "compute(self, args, nan_masks, combined_nan_mask, output_buf, N)\n--\n\n"

PyMethodDef compute_defs[] = {
    TMN_FASTCALL_DEF("compute", (predicate_compute<0, 0>), PREDICATE_DOC "Fills output_buf[:N]; returns 0."),
    TMN_FASTCALL_DEF("compute", (predicate_compute<1, 1>), PREDICATE_DOC "Fills output_buf[:N]; returns 0."),
    TMN_FASTCALL_DEF("compute", (predicate_compute<1, 0>), PREDICATE_DOC "Fills output_buf[:N]; returns 0."),
    TMN_FASTCALL_DEF("compute", (predicate_compute<0, 1>), PREDICATE_DOC "Fills output_buf[:N]; returns 0."),
    TMN_FASTCALL_DEF("compute", pasteurize_compute,
                     PREDICATE_DOC "Fills output_buf[:N] with args[0] gated by args[1]; returns 0."),
};

}  // namespace

PYBIND11_MODULE(predicate, m) {
    tmn::import_numpy();
    m.doc() = "Predicate comparison rotations: is_null, is_not_null, is_finite, is_not_finite, pasteurize.";
    py::object base = tmn::family::rotation_base(m);
    const struct {
        const char* cls;
        const char* name;
        int arity;
    } classes[] = {
        {"ComparisonIsNull", "comparison_is_null", 1},         {"ComparisonIsNotNull", "comparison_is_not_null", 1},
        {"ComparisonIsFinite", "comparison_is_finite", 1},     {"ComparisonIsNotFinite", "comparison_is_not_finite", 1},
        {"ComparisonPasteurize", "comparison_pasteurize", 2},
    };
    for (int k = 0; k < 5; ++k) ew::op_class(m, base, classes[k].cls, classes[k].name, classes[k].arity, &compute_defs[k]);
}
