// The era configuration: its records, the record itself and its loaders.
#include <pybind11/pybind11.h>

#include "cycle_charter_core.hpp"
#include "cycle_charter_records.hpp"
#include "pyobj.hpp"

namespace py = pybind11;

PYBIND11_MODULE(cycle_charter, m) {
    m.doc() = "Era configuration records, the era configuration and its loaders.";
    // The component records come first: the era configuration is built on them.
    tmn::register_cycle_charter_records(m);
    tmn::charter::register_cycle_charter_core(m);
}
