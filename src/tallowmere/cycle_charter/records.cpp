// Component records of the era configuration.
#include "records.hpp"
#include "units.hpp"

void tmn::charter_units::register_records(pybind11::module_& m) { tmn::register_cycle_charter_records(m); }
