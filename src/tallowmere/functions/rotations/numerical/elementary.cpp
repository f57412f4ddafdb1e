// Elementary rotations: absolute value, negation, sign, ceiling, floor,
// rounding to decimal places, reciprocal and fractional part of each present
// value. Only the rounding operator has a parameter (`decimal_places`, held
// as `_decimal_places` and the factor 10^places as `_factor`, which compute
// reads at every call).
#include <pybind11/pybind11.h>

#include <cmath>

#include "kernels/elementwise_kernels.hpp"
#include "py/elementwise_bind.hpp"
#include "py/module_entry.hpp"

namespace py = pybind11;
namespace ew = tmn::ew;
using ew::ElementaryOp;

namespace {

// These three pointers stay null until the module init fills them, and the references they hold
// are not released afterwards. Code that runs at call time can therefore use them without counting
// references.
PyObject* g_factor = nullptr;
PyObject* g_places = nullptr;
PyObject* g_base_init = nullptr;

// Gives the shared step the signature that both the compute entry and the lane binder take as a
// template argument. The operator is fixed at compile time, so each one has its own function.
// There is one input, hence index 0 for values and mask alike.
template <ElementaryOp Op>
void elementary_pass(const double* const* in, const uint8_t* const* masks, double* out, Py_ssize_t n, double factor) {
    ew::elementary_step(Op, in[0], masks[0], out, n, factor);
}

template <ElementaryOp Op>
tmn::ref elementary_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Only rounding names an attribute to read; the other operators pass null in its place.
    return ew::masked_pass<elementary_pass<Op>>(args, nargs, kwnames, Op == ElementaryOp::Round ? g_factor : nullptr);
}

template <ElementaryOp Op>
int lane(PyObject* self, Py_ssize_t nargs, Py_ssize_t n, tmn::BoundKernel* out) {
    // The binder takes the address of g_factor, not its value: a template argument must be known
    // at compile time, while the name is interned only at module init.
    if constexpr (Op == ElementaryOp::Round)
        return ew::bind_pass<elementary_pass<Op>, 1, true, &g_factor>(self, nargs, n, out);
    else
        return ew::bind_pass<elementary_pass<Op>, 1, true>(self, nargs, n, out);
}

// NumericalRound(N_alloc=None, decimal_places=0, **kwargs): the base
// constructor first, then the places by the integer conversion (2.9 is 2,
// "3" is 3) and the factor 10.0 ** places (inf from 309 places on, 0.0
// from -324 down: every output NaN then).
py::object round_init(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ew::CtorArgs c = ew::bind_ctor(args, nargs, kwnames, "N_alloc", "decimal_places");
    PyObject* self = args[0];
    ew::base_init(g_base_init, self, c.first, c.extra);
    // An omitted decimal_places arrives as null and becomes 0. The temporary integer lives until
    // the end of this statement, long enough for the conversion, which returns a new reference.
    PyObject* places = PyNumber_Long(c.second ? c.second : py::int_(0).ptr());
    if (!places) throw py::error_already_set();
    tmn::kargs::set(self, g_places, py::reinterpret_steal<py::object>(places));
    // The factor is derived from the attribute as it reads back, so a subclass that alters the
    // value on assignment gets a matching factor.
    PyObject* stored = PyObject_GetAttr(self, g_places);
    if (!stored) throw py::error_already_set();
    // Takes over the new reference, so it is dropped on return and also when the conversion below
    // throws.
    const py::object held = py::reinterpret_steal<py::object>(stored);
    const double p = tmn::kargs::to_float(stored).cast<double>();
    // With decimal_places=2.9 the stored places are 2 and the factor 100.0; with -2 the factor is
    // 0.01. It is computed only here, so assigning `_decimal_places` later leaves `_factor` as it
    // was.
    tmn::kargs::set(self, g_factor, py::float_(std::pow(10.0, p)));
    return py::none();
}

#define ELEMENTARY_COMPUTE(op)                                                                  \
    TMN_FASTCALL_DEF("compute", elementary_compute<ElementaryOp::op>,                           \
                     "compute(self, args, nan_masks, combined_nan_mask, output_buf, N)\n--\n\n" \
                     "Fills output_buf[:N] from args[0]; returns 0.")

// The order is shared with the class names and the lane binders in the module init, which pair
// entries by index. The array is static because the addresses of its entries are handed out at
// registration.
PyMethodDef compute_defs[] = {ELEMENTARY_COMPUTE(Abs),   ELEMENTARY_COMPUTE(Neg),        ELEMENTARY_COMPUTE(Sign),
                              ELEMENTARY_COMPUTE(Ceil),  ELEMENTARY_COMPUTE(Floor),      ELEMENTARY_COMPUTE(Round),
                              ELEMENTARY_COMPUTE(Reciprocal), ELEMENTARY_COMPUTE(Frac)};

PyMethodDef round_init_def = TMN_FASTCALL_DEF(
    "__init__", round_init,
    "__init__(self, N_alloc=None, decimal_places=0, **kwargs)\n--\n\n"
    "Runs the base constructor, then stores int(decimal_places) and the factor 10.0 ** places.");

}  // namespace

TMN_MODULE(elementary, m) {
    tmn::import_numpy();
    m.doc() =
        "Elementary rotations: absolute value, negation, sign, ceiling, floor, rounding to decimal "
        "places (halfway cases away from zero), reciprocal and fractional part of each instrument's "
        "value. Missing values are propagated through the input's precomputed NaN mask, never by "
        "testing the values, so that NaN propagation stays correct even when the kernels are built "
        "with floating-point optimisations that assume no NaN.";
    py::object base = tmn::family::rotation_base(m);
    g_factor = tmn::kargs::intern("_factor");
    g_places = tmn::kargs::intern("_decimal_places");
    // Looked up once at load, so replacing the base's `__init__` later does not change what
    // round_init calls.
    g_base_init = py::object(base.attr("__init__")).release().ptr();
    const char* const classes[][2] = {
        {"NumericalAbs", "numerical_abs"},   {"NumericalNeg", "numerical_neg"},
        {"NumericalSign", "numerical_sign"}, {"NumericalCeil", "numerical_ceil"},
        {"NumericalFloor", "numerical_floor"}, {"NumericalRound", "numerical_round"},
        {"NumericalReciprocal", "numerical_reciprocal"}, {"NumericalFrac", "numerical_frac"},
    };
    for (int k = 0; k < 8; ++k) {
        // Index 5 is Round in all three tables; moving it means changing this number too, or
        // another class would get the rounding constructor and schema.
        const bool round = k == 5;
        py::object cls = ew::op_class(m, base, classes[k][0], classes[k][1], 1, &compute_defs[k],
                                      round ? &round_init_def : nullptr);
        if (round) {
            py::dict facts;
            facts["type"] = "int";
            facts["default"] = 0;
            py::dict schema;
            schema["decimal_places"] = facts;
            cls.attr("_param_schema") = schema;
        }
    }
    // Entry k must be the binder of compute_defs[k]: a swapped pair would still compile, but the
    // lane would run a different operator from the class's own compute.
    const tmn::KernelBinder binders[] = {&lane<ElementaryOp::Abs>,  &lane<ElementaryOp::Neg>,
                                         &lane<ElementaryOp::Sign>, &lane<ElementaryOp::Ceil>,
                                         &lane<ElementaryOp::Floor>, &lane<ElementaryOp::Round>,
                                         &lane<ElementaryOp::Reciprocal>, &lane<ElementaryOp::Frac>};
    // The key is the address of the same definition that op_class received above. A nonzero result
    // is turned into the pending Python error, which makes the import fail.
    for (int k = 0; k < 8; ++k)
        if (tmn::register_lane_kernel(&compute_defs[k], binders[k]) != 0) throw py::error_already_set();
}
