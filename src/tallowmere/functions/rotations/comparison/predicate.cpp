// Missing-value predicates and pasteurize. The four predicates tell
// missing, infinite and finite values apart on the bit pattern and give NaN
// for a missing value (so is_null never says 1.0); pasteurize lets its value
// input through where its gate input is present and non-zero. The masks
// are not read.
#include <pybind11/pybind11.h>

#include "kernels/elementwise_kernels.hpp"
#include "py/elementwise_bind.hpp"
#include "py/module_entry.hpp"

namespace py = pybind11;
namespace ew = tmn::ew;

namespace {

// on_finite, on_infinite: the predicate's truth for a present value.
template <int OnFinite, int OnInfinite>
void predicate_pass(const double* const* in, const uint8_t* const*, double* out, Py_ssize_t n, double) {
    ew::predicate_step(in[0], out, n, OnFinite, OnInfinite);
}

void pasteurize_pass(const double* const* in, const uint8_t* const*, double* out, Py_ssize_t n, double) {
    ew::pasteurize_step(in[0], in[1], out, n);
}

template <int OnFinite, int OnInfinite>
tmn::ref predicate_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return ew::tested_pass<1, predicate_pass<OnFinite, OnInfinite>>(args, nargs, kwnames, nullptr);
}

tmn::ref pasteurize_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return ew::tested_pass<2, pasteurize_pass>(args, nargs, kwnames, nullptr);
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

TMN_MODULE(predicate, m) {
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
    const tmn::KernelBinder binders[] = {
        &ew::bind_pass<predicate_pass<0, 0>, 1, false>, &ew::bind_pass<predicate_pass<1, 1>, 1, false>,
        &ew::bind_pass<predicate_pass<1, 0>, 1, false>, &ew::bind_pass<predicate_pass<0, 1>, 1, false>,
        &ew::bind_pass<pasteurize_pass, 2, false>};
    for (int k = 0; k < 5; ++k)
        if (tmn::register_lane_kernel(&compute_defs[k], binders[k]) != 0) throw py::error_already_set();
}
