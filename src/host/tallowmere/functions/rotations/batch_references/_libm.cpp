// The C library's transcendental functions over whole arrays, for the
// whole-matrix references. numpy answers log, exp, log1p, power and the
// trigonometric functions with SIMD code of its own on some processors
// (AVX-512), which can differ from the C library in the last bit; the row
// kernels call the C library, so a reference that is to give the row calls'
// bits on every host calls it too. Each function takes an array-like,
// computes in float64 and returns a new C-contiguous float64 array of the
// input's shape (power: of the two inputs' broadcast shape).
#include <pybind11/pybind11.h>

#include <cmath>

#include "py/npy.hpp"
#include "tallowmere/_host_native/install.hpp"

namespace host_batch_references_libm {

namespace py = pybind11;

namespace {

using Unary = double (*)(double);

// A C-contiguous float64 copy-or-view of `x` (owned reference).
py::object as_f64(py::handle x) {
    PyObject* a = PyArray_FROMANY(x.ptr(), NPY_FLOAT64, 0, 0, NPY_ARRAY_IN_ARRAY);
    if (!a) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(a);
}

py::object empty_like(PyArrayObject* a) {
    PyObject* out = PyArray_SimpleNew(PyArray_NDIM(a), PyArray_DIMS(a), NPY_FLOAT64);
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

py::object unary(Unary f, py::handle x) {
    py::object in = as_f64(x);
    auto* a = tmn::as_pyarray(in);
    py::object out = empty_like(a);
    const npy_intp n = PyArray_SIZE(a);
    const auto* src = static_cast<const double*>(PyArray_DATA(a));
    auto* dst = static_cast<double*>(PyArray_DATA(tmn::as_pyarray(out)));
    {
        py::gil_scoped_release nogil;
        for (npy_intp i = 0; i < n; ++i) dst[i] = f(src[i]);
    }
    return out;
}

struct Named {
    const char* name;
    Unary f;
};

// numpy's names; the functions the row kernels call.
const Named kUnary[] = {
    {"log", [](double v) { return std::log(v); }},     {"log1p", [](double v) { return std::log1p(v); }},
    {"exp", [](double v) { return std::exp(v); }},     {"sin", [](double v) { return std::sin(v); }},
    {"cos", [](double v) { return std::cos(v); }},     {"tan", [](double v) { return std::tan(v); }},
    {"arcsin", [](double v) { return std::asin(v); }}, {"arccos", [](double v) { return std::acos(v); }},
    {"arctan", [](double v) { return std::atan(v); }}, {"sinh", [](double v) { return std::sinh(v); }},
    {"cosh", [](double v) { return std::cosh(v); }},   {"tanh", [](double v) { return std::tanh(v); }},
    {"arcsinh", [](double v) { return std::asinh(v); }}, {"arccosh", [](double v) { return std::acosh(v); }},
    {"arctanh", [](double v) { return std::atanh(v); }},
};

py::object power(py::handle base, py::handle exponent) {
    py::object np = py::module_::import("numpy");
    py::tuple both = np.attr("broadcast_arrays")(as_f64(base), as_f64(exponent));
    py::object b = as_f64(both[0]), e = as_f64(both[1]);  // broadcast views made contiguous
    auto* ab = tmn::as_pyarray(b);
    auto* ae = tmn::as_pyarray(e);
    py::object out = empty_like(ab);
    const npy_intp n = PyArray_SIZE(ab);
    if (PyArray_SIZE(ae) != n) throw py::value_error("power: the broadcast inputs differ in size");
    const auto* pb = static_cast<const double*>(PyArray_DATA(ab));
    const auto* pe = static_cast<const double*>(PyArray_DATA(ae));
    auto* dst = static_cast<double*>(PyArray_DATA(tmn::as_pyarray(out)));
    {
        py::gil_scoped_release nogil;
        for (npy_intp i = 0; i < n; ++i) dst[i] = std::pow(pb[i], pe[i]);
    }
    return out;
}

}  // namespace

void install(py::module_& m) {
    m.doc() = "The C library's transcendental functions over float64 arrays, as the row kernels compute them.";
    for (const Named& u : kUnary) {
        const Unary f = u.f;
        m.def(u.name, [f](py::handle x) { return unary(f, x); }, py::arg("x"));
    }
    m.def("power", &power, py::arg("base"), py::arg("exponent"));
}

const host_native::Registered registered{"tallowmere.functions.rotations.batch_references._libm", &install};

}  // namespace host_batch_references_libm
