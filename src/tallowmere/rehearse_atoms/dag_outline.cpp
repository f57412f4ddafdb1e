// Structural questions about an expression graph given as nested mappings:
// is it a pure signal graph, and does it hold a filtration node anywhere.
// Nothing is validated or evaluated.
#include <pybind11/pybind11.h>

#include "py/pipeline_metaparams.hpp"

namespace py = pybind11;
namespace mp = tmn::metap;

namespace {

mp::Flavor g_flavor;

constexpr const char* kSignalDoc =
    "True when the node and every descendant reached through \"children\" have a type outside\n"
    "_SIGNAL_EXCLUDED_TYPES. Besides filtration, reduction, boolean and filter nodes, the\n"
    "\"float\" and \"string\" parameter leaves disqualify a graph: one such node anywhere under\n"
    "\"children\" makes it not a signal graph. A value that is not a dict is not a signal graph.";

}  // namespace

PYBIND11_MODULE(dag_outline, m) {
    m.doc() = "Graph shape checks: pure signal graphs and graphs that hold a filtration node.";
    py::object excluded = py::reinterpret_steal<py::object>(PyFrozenSet_New(
        py::make_tuple("filtration", "reduction", "boolean", "filter", "string", "float").ptr()));
    if (!excluded) throw py::error_already_set();
    m.attr("_SIGNAL_EXCLUDED_TYPES") = excluded;
    g_flavor.module = m.ptr();
    // Ours as well as the module's: rebinding the name must not free the set.
    g_flavor.excluded_types = excluded.release().ptr();
    mp::define_walks(m, g_flavor, kSignalDoc);
}
