// Utility rotations: `numerical_affine`, a * x + b for every present value
// (two roundings, no fused multiply-add), NaN where the input is missing.
// The module's other catalog entries are not provided. It takes the
// evaluator's kernel lane, its coefficients read once per evaluation.
#include <pybind11/pybind11.h>

#include <memory>

#include "kernels/elementwise_kernels.hpp"
#include "py/elementwise_bind.hpp"
#include "tallowmere/_host_native/install.hpp"

namespace host_numerical_utility {

namespace py = pybind11;
namespace ew = tmn::ew;

namespace {

const ew::KeywordParam kAffineParams[] = {{"a", 1.0, false}, {"b", 0.0, false}};
ew::KeywordInit g_affine{kAffineParams, 2};

struct Coefficients {
    double a, b;
};

Coefficients coefficients(PyObject* self) {
    return Coefficients{ew::param(self, g_affine.attrs[0]), ew::param(self, g_affine.attrs[1])};
}

tmn::ref affine_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return ew::masked_compute_with(
        args, nargs, kwnames, &coefficients,
        [](const ew::MaskedRow& row, Py_ssize_t n, const Coefficients& c) {
            ew::affine_step(row.x.f64(), row.mask.mask(), row.out.out(), n, c.a, c.b);
        });
}

int affine_lane_step(void* data, const double* const* in, const uint8_t* const* masks, const uint8_t*, double* out,
                     Py_ssize_t n) {
    const auto* c = static_cast<const Coefficients*>(data);
    ew::affine_step(in[0], masks[0], out, n, c->a, c->b);
    return 0;
}

// Coefficients the hook would refuse, or could read otherwise at a later
// row (a subclass's property, an object converting itself), keep the
// ordinary step.
int affine_lane(PyObject* self, Py_ssize_t nargs, Py_ssize_t n, tmn::BoundKernel* out) {
    if (nargs != 1 || n < 1) return 0;
    for (PyObject* name : g_affine.attrs)
        if (!ew::lane_fixed_value(self, name)) return 0;
    std::unique_ptr<Coefficients> c;
    try {
        c = std::make_unique<Coefficients>(coefficients(self));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {  // an interrupt or exit ends the evaluation
            e.restore();
            return -1;
        }
        return 0;
    }
    out->data = c.release();
    out->step = &affine_lane_step;
    out->release = [](void* d) { delete static_cast<Coefficients*>(d); };
    out->needs_masks = 1;
    return 1;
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

void install(py::module_& m) {
    m.doc() = "Utility rotations: the affine map a * x + b of each present value.";
    py::object base = tmn::family::rotation_base(m);
    g_affine.init(base, "Keeps a and b as floats in _a and _b, then runs the base constructor.");
    init_def.ml_doc = g_affine.doc.c_str();
    ew::op_class(m, base, "NumericalAffine", "numerical_affine", 1, &compute_def, &init_def);
    if (tmn::register_lane_kernel(&compute_def, &affine_lane) != 0) throw py::error_already_set();
}

const host_native::Registered registered{"tallowmere.functions.rotations.numerical.utility", &install};

}  // namespace host_numerical_utility
