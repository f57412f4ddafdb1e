// The two translation units of module cycle_charter; each registers its half
// of the module, so a change to the records does not rebuild the core.
#pragma once

#include <pybind11/pybind11.h>

namespace tmn::charter_units {
void register_records(pybind11::module_& m);
void register_core(pybind11::module_& m);
}  // namespace tmn::charter_units
