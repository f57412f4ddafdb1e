// The era configuration: its records, the record itself and its loaders.
#include <pybind11/pybind11.h>

#include "cycle_charter/units.hpp"
#include "py/annotation_names.hpp"
#include "py/module_entry.hpp"

namespace py = pybind11;

// The logging library and the constants module are bound as `from module
// import name` binds them; a dependency that fails to load fails this load
// with its own error.
TMN_MODULE(cycle_charter, m) {
    m.doc() = "Era configuration records, the era configuration and its loaders.";
    // The component records come first: the era configuration is built on them.
    tmn::charter_units::register_records(m);
    tmn::charter_units::register_core(m);
    tmn::bind_typing_names(m, {"Any"});
}
