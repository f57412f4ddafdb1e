// Background simulation of one signal or strategy expression graph on the
// synced era: the module state into which onboarding injects the per-era
// runtime (init_rehearse_alpha), the era checks, the seed file and the
// aliased operator store, the SimulationHandle with its pipeline thread, and
// the public entry points rehearse_alpha, simulate_strategy and
// effective_simulation_options.
//
// Every collaborator lives in a module variable read at the moment of use,
// so a re-injection (or a test's rebinding) is seen by the next step of a
// running simulation. The import reads no file, opens no connection and
// starts no thread.
#include <pybind11/pybind11.h>

#include "rehearse_alpha/common.hpp"

namespace py = pybind11;
namespace sim = tmn::sim;

PYBIND11_MODULE(rehearse_alpha, m) {
    m.doc() = "Background simulation of one signal or strategy graph on the synced era, judged against the "
              "selected pool's checks and recorded once in the ledger.";
    sim::init_lib(m);
    m.attr("logger") = py::module_::import("logging").attr("getLogger")("tallowmere.rehearse_alpha");
    m.attr("DEFAULT_VALID_UNIVERSE_ID") = sim::DEFAULT_VALID_UNIVERSE_ID;
    m.attr("SdkRuntimeNotReadyError") = py::module_::import("tallowmere.errors").attr("SdkRuntimeNotReadyError");
    py::module_ sync = py::module_::import("tallowmere.sync");
    m.attr("EraError") = sync.attr("EraError");
    m.attr("SyncError") = sync.attr("SyncError");
    m.attr("_TrackingStats") = py::module_::import("tallowmere.quest_ledger").attr("BacktestStats");
    m.attr("OperatorVault") = py::module_::import("tallowmere.operator_vault").attr("OperatorVault");
    // The metaparameter functions: the sibling modules when both load, else
    // the combined module (whose absence fails the load).
    try {
        py::module_ meta = py::module_::import("tallowmere.rehearse_atoms.metaparameters");
        py::object canonicalize = meta.attr("canonicalize");
        py::object resolve = meta.attr("resolve_metaparameters");
        py::object per_pool = meta.attr("resolve_metaparameters_per_pool");
        py::object has_filtration = py::module_::import("tallowmere.rehearse_atoms.dag_outline")
                                        .attr("has_filtration_node");
        m.attr("_canonicalize_metaparameters") = canonicalize;
        m.attr("_resolve_metaparameters") = resolve;
        m.attr("_resolve_metaparameters_per_pool") = per_pool;
        m.attr("_has_filtration_node") = has_filtration;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        py::module_ atoms = py::module_::import("tallowmere._rehearse_atoms");
        m.attr("_canonicalize_metaparameters") = atoms.attr("canonicalize");
        m.attr("_resolve_metaparameters") = atoms.attr("resolve_metaparameters");
        m.attr("_resolve_metaparameters_per_pool") = atoms.attr("resolve_metaparameters_per_pool");
        m.attr("_has_filtration_node") = atoms.attr("has_filtration_node");
    }

    sim::bind_store(m);
    sim::bind_state(m);
    sim::bind_records(m);
    sim::bind_options(m);
    sim::bind_handle(m);
    sim::bind_entry(m);
    sim::bind_sync_state(m);
}
