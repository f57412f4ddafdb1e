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

#include "py/module_entry.hpp"
#include "rehearse_alpha/common.hpp"

namespace py = pybind11;
namespace sim = tmn::sim;

// The siblings' names are bound as `from module import name` binds them; a
// sibling that fails to load otherwise than with an ImportError fails this
// load with its own error, which is what onboarding then reports.
using tmn::import_name;

TMN_MODULE(rehearse_alpha, m) {
    m.doc() = "Background simulation of one signal or strategy graph on the synced era, judged against the "
              "selected pool's checks and recorded once in the ledger.";
    sim::init_lib(m);
    m.attr("logger") = py::module_::import("logging").attr("getLogger")("tallowmere.rehearse_alpha");
    m.attr("DEFAULT_VALID_UNIVERSE_ID") = sim::DEFAULT_VALID_UNIVERSE_ID;
    m.attr("SdkRuntimeNotReadyError") = import_name("tallowmere.errors", "SdkRuntimeNotReadyError");
    m.attr("EraError") = import_name("tallowmere.sync", "EraError");
    m.attr("SyncError") = import_name("tallowmere.sync", "SyncError");
    m.attr("_TrackingStats") = import_name("tallowmere.quest_ledger", "BacktestStats");
    m.attr("OperatorVault") = import_name("tallowmere.operator_vault", "OperatorVault");
    // The metaparameter functions: the sibling modules when both load, else
    // the combined module (whose absence fails the load). A module that
    // loads without one of the names counts as not loading, as for
    // `from ... import`.
    static const char* const kMetaNames[] = {"canonicalize", "resolve_metaparameters",
                                             "resolve_metaparameters_per_pool"};
    static const char* const kBoundNames[] = {"_canonicalize_metaparameters", "_resolve_metaparameters",
                                              "_resolve_metaparameters_per_pool", "_has_filtration_node"};
    py::object bound[4];
    try {
        for (int i = 0; i < 3; ++i)
            bound[i] = import_name("tallowmere.rehearse_atoms.metaparameters", kMetaNames[i]);
        bound[3] = import_name("tallowmere.rehearse_atoms.dag_outline", "has_filtration_node");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        // Taken as the fallback import names them: canonicalize, has_filtration_node, the resolvers.
        bound[0] = import_name("tallowmere._rehearse_atoms", kMetaNames[0]);
        bound[3] = import_name("tallowmere._rehearse_atoms", "has_filtration_node");
        for (int i = 1; i < 3; ++i) bound[i] = import_name("tallowmere._rehearse_atoms", kMetaNames[i]);
    }
    for (int i = 0; i < 4; ++i) m.attr(kBoundNames[i]) = bound[i];

    sim::bind_store(m);
    sim::bind_state(m);
    sim::bind_records(m);
    sim::bind_options(m);
    sim::bind_handle(m);
    sim::bind_entry(m);
    sim::bind_sync_state(m);
}
