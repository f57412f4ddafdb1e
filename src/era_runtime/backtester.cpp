// Per-era backtester module of the local runtime (a host module of the
// platform's per-era runtime, not a deliverable). Onboarding loads it by file
// location from the data directory as `backtester`; its operations are the
// local runtime's Python engine, which the module hands itself to at import.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(backtester, m) {
    m.doc() = "Per-era backtester of the local runtime: feature reconstruction and the backtest engine.";
    py::module_::import("tallowmere._runtime.per_era").attr("bind_backtester_module")(m);
}
