// Component records of the era configuration (module cycle_charter).
#pragma once

#include <pybind11/pybind11.h>

namespace tmn {

namespace py = pybind11;

inline void register_cycle_charter_records(py::module_& m) { (void)m; }

}  // namespace tmn
