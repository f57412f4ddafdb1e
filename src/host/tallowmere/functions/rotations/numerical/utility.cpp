// Utility rotations: `numerical_affine`, a * x + b for every present value
// (two roundings, no fused multiply-add), NaN where the input is missing.
// The module's other catalog entries are not provided.
#include <pybind11/pybind11.h>

#include "kernels/elementwise_kernels.hpp"
#include "py/elementwise_bind.hpp"

namespace py = pybind11;
namespace ew = tmn::ew;

namespace {

const ew::KeywordParam kAffineParams[] = {{"a", 1.0, false}, {"b", 0.0, false}};
ew::KeywordInit g_affine{kAffineParams, 2};

struct Coefficients {
    double a, b;
};

tmn::ref affine_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return ew::masked_compute_with(
        args, nargs, kwnames,
        [](PyObject* self) {
            return Coefficients{ew::param(self, g_affine.attrs[0]), ew::param(self, g_affine.attrs[1])};
        },
        [](const ew::MaskedRow& row, Py_ssize_t n, const Coefficients& c) {
            ew::affine_step(row.x.f64(), row.mask.mask(), row.out.out(), n, c.a, c.b);
        });
}

py::object affine_init(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    g_affine.run(args, nargs, kwnames);
    return py::none();
}

PyMethodDef compute_def = TMN_FASTCALL_DEF("compute", affine_compute,
                                           "compute(self, args, nan_masks, combined_nan_mask, output_buf, N)\n--\n\n"
                                           "Fills output_buf[:N] with _a * args[0] + _b; returns 0.");
PyMethodDef init_def = TMN_FASTCALL_DEF("__init__", affine_init, nullptr);

}  // namespace

PYBIND11_MODULE(utility, m) {
    tmn::import_numpy();
    m.doc() = "Utility rotations: the affine map a * x + b of each present value.";
    py::object base = tmn::family::rotation_base(m);
    g_affine.init(base, "Keeps a and b as floats in _a and _b, then runs the base constructor.");
    init_def.ml_doc = g_affine.doc.c_str();
    ew::op_class(m, base, "NumericalAffine", "numerical_affine", 1, &compute_def, &init_def);
}
