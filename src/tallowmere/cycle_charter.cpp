// The era configuration: its records, the record itself and its loaders.
#include <pybind11/pybind11.h>

#include "cycle_charter/units.hpp"

namespace py = pybind11;

PYBIND11_MODULE(cycle_charter, m) {
    m.doc() = "Era configuration records, the era configuration and its loaders.";
    // The component records come first: the era configuration is built on them.
    tmn::charter_units::register_records(m);
    tmn::charter_units::register_core(m);
}
