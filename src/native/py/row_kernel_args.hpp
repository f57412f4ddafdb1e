// Binding helpers of the per-row kernel entry points of the weighted-average,
// exponentially weighted, limit and collection modules that word things their
// own way: the `compute` binding in the interpreter's words and the bases a
// longitudinal module binds. The array checks, conversions, `Who` and the
// interned attribute access are kernel_args.hpp's; the window rule,
// factories and references rotation_family.hpp's. Includes the numpy C API
// through kernel_args.hpp: use it in a module's one numpy translation unit.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "py/fastcall_args.hpp"
#include "py/kernel_args.hpp"
#include "py/pyobj.hpp"
#include "py/rotation_family.hpp"

namespace tmn::rkargs {

namespace py = pybind11;

// compute(self, args, nan_masks, combined_nan_mask, output_buf, N): five
// parameters after the instance, by position or by these names, refused in
// the interpreter's words. `a` gets the instance and the five, in that order.
inline void bind_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** a) {
    bind_compute_worded(kSignatureWording, args, nargs, kwnames, a);
}

// A registry factory (rotation_family.hpp) refusing calls in the
// interpreter's words.
inline py::object make_factory(const std::string& name, py::object cls, std::vector<std::string> params,
                               size_t nreq, std::vector<py::object> defaults, size_t npos) {
    return family::make_factory(name, std::move(cls), std::move(params), nreq, std::move(defaults), npos,
                                family::FactoryWords::kInterpreter);
}

// What a longitudinal family module imports when it is loaded, also set on
// the module: numpy as `np`, `RotationBase` and `LongitudinalStateMixin`.
struct Bases {
    py::object np, rotation_base, mixin;
};

inline Bases import_bases(py::module_& m) {
    py::object np = family::bind_numpy(m);
    py::object base = family::rotation_base(m);
    return Bases{np, base, family::longitudinal_mixin(m)};
}

}  // namespace tmn::rkargs
