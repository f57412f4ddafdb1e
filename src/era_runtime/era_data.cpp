// Per-era data module of the local runtime (a host module of the platform's
// per-era runtime, not a deliverable). Onboarding loads it by file location
// from the data directory as `era_data`; `initialize(seed, secret, era_id)`
// and the other vault operations come from the local runtime's Python vault,
// bound to the directory the module file lies in.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(era_data, m) {
    m.doc() = "Per-era data vault of the local runtime: initialize(seed, secret, era_id), init_if_needed(era_id).";
    py::module_::import("tallowmere._runtime.per_era").attr("bind_era_data_module")(m);
}
