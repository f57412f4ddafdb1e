// Metaparameters of the transform pipeline: an agent's per-stage option
// choices resolved against an era's pipeline (flat, for one pool, for several
// pools), checked, and brought into an order-independent canonical form.
// Refusals are the host's MetaparameterError; when that module cannot be
// imported, this one fails to load and callers take tallowmere._rehearse_atoms.
#include <pybind11/pybind11.h>

#include "py/pipeline_metaparams.hpp"

namespace py = pybind11;
namespace mp = tmn::metap;

namespace {

mp::Flavor g_flavor;

void define_module(py::module_& m) {
    m.doc() =
        "Resolution, validation and canonical form of transform-pipeline metaparameters.\n\n"
        "Resolved metaparameters are OrderedDicts from stage name to option, in pipeline order;\n"
        "per-pool results map each pool id to such a mapping. Refused choices raise the\n"
        "MetaparameterError of tallowmere.rehearse_atoms.errors.";
    m.attr("OrderedDict") = py::module_::import("collections").attr("OrderedDict");
    m.attr("MetaparameterError") =
        py::module_::import("tallowmere.rehearse_atoms.errors").attr("MetaparameterError");
    g_flavor.module = m.ptr();
    g_flavor.options_listed_first = false;
    g_flavor.per_pool_refusal_tail =
        ". The flat resolve_metaparameters cannot handle per-pool defaults -- call "
        "resolve_metaparameters_for_pool(agent, transform_pipeline, pool_id) for single-pool resolution "
        "or resolve_metaparameters_per_pool(agent, transform_pipeline, pool_ids) for per-pool resolution.";
    mp::define_resolvers(m, g_flavor, /*with_validator=*/true);
}

}  // namespace

#if PYBIND11_VERSION_MAJOR >= 3
// The entry imports the errors module before the bindings' own set-up, so a
// missing module fails the load with the interpreter's ModuleNotFoundError
// itself (what callers catch before turning to the fallback) rather than
// with the binding library's wrapped "initialization failed".
PYBIND11_MODULE_PYINIT(metaparameters)

PYBIND11_MODULE_EXEC(metaparameters_bindings, m) { define_module(m); }

static int pybind11_exec_metaparameters(PyObject* module) {
    PyObject* errors = PyImport_ImportModule("tallowmere.rehearse_atoms.errors");
    if (!errors) return -1;
    Py_DECREF(errors);
    return pybind11_exec_metaparameters_bindings(module);
}
#else
// Older binding libraries report any failed set-up as an ImportError of their
// own, which callers still catch.
PYBIND11_MODULE(metaparameters, m) { define_module(m); }
#endif
