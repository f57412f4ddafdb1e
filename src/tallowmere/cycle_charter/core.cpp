// The era configuration record, its epochs and its loaders.
#include "core.hpp"
#include "units.hpp"

void tmn::charter_units::register_core(pybind11::module_& m) { tmn::charter::register_cycle_charter_core(m); }
