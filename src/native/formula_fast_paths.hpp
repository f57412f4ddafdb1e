// Whole-matrix shortcuts of the evaluator (module formula_runner).
#pragma once

#include <pybind11/pybind11.h>

namespace tmn {

namespace py = pybind11;

inline void register_fast_paths(py::module_& m) { (void)m; }

}  // namespace tmn
