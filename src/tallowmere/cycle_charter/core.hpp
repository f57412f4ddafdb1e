// The era configuration core of module cycle_charter: module basics, epochs,
// the record CycleCharter and its loaders. Registered after the component
// records, whose names it reads from the module at call time.
#pragma once

#include "core_common.hpp"
#include "core_epochs.hpp"
#include "core_loaders.hpp"
#include "core_record.hpp"
#include "py/structured_log.hpp"

namespace tmn::charter {

inline py::object required_sentinel() { return mattr("_REQUIRED"); }

// Names the component records may already have bound; bound here otherwise.
inline void register_basics(py::module_& m) {
    py::object object = builtins().attr("object");
    if (!py::hasattr(m, "_MISSING")) m.attr("_MISSING") = object();
    if (!py::hasattr(m, "log"))
        m.attr("log") = tmn::structured_logger(m.attr("__name__"));
    if (!py::hasattr(m, "_REQUIRED")) m.attr("_REQUIRED") = object();
    if (!py::hasattr(m, "_SIGNAL_POOL_CONFIG_ERA_UNIVERSE_MAPPING"))
        m.attr("_SIGNAL_POOL_CONFIG_ERA_UNIVERSE_MAPPING") = py::module_::import("contextvars").attr("ContextVar")(
            "signal_pool_config_era_universe_mapping", "default"_a = py::none());
    if (!py::hasattr(m, "_req")) m.def("_req", &required_sentinel, "Default factory of a required field.");
    if (!py::hasattr(m, "_SIMULATOR_RUNTIME_FIELDS"))
        m.attr("_SIMULATOR_RUNTIME_FIELDS") =
            py::make_tuple("max_features_per_signal", "max_signals_per_strategy", "N_alloc", "T", "P");
    if (!py::hasattr(m, "_EXPLICIT_YAML_IDENTITY_FIELDS"))
        m.attr("_EXPLICIT_YAML_IDENTITY_FIELDS") = builtins().attr("frozenset")(py::make_tuple("frequency"));
    if (!py::hasattr(m, "_DEFAULT_BUFFER_DURATION_MINUTES")) m.attr("_DEFAULT_BUFFER_DURATION_MINUTES") = 20160;
}

inline void register_constants(py::module_& m) {
    // Era YAML files ship inside the package: <package>/config/eras.
    py::object here = py::module_::import("pathlib").attr("Path")(m.attr("__file__")).attr("resolve")();
    m.attr("_ERAS_DIR") = py::object(here.attr("parent")).attr("joinpath")("config", "eras");
    m.attr("_UNIVERSE_RULE_COLUMNS") =
        py::make_tuple("rule_id", "name", "market_id", "metric_config", "top_n", "entry_days", "exit_days",
                       "min_history_days", "include_instruments", "exclude_instruments");
    m.attr("_TRANSFORM_CATEGORY_TO_FIELD") = allowlist_stage_fields();

    // The database pool the loaders take: structural only, nothing checks it.
    py::object protocol = py::module_::import("typing").attr("Protocol");
    py::dict members;
    members["__module__"] = m.attr("__name__");
    members["__qualname__"] = "_PoolLike";
    members["__doc__"] = "A database pool: blocking fetch/fetchrow with $1-style bound parameters.";
    auto noop = [](py::object, py::object, py::args) { return py::none(); };
    members["fetch"] = method_object("fetch", noop, py::arg("query"));
    members["fetchrow"] = method_object("fetchrow", noop, py::arg("query"));
    py::cpp_function body([members](py::dict ns) { ns.attr("update")(members); });
    m.attr("_PoolLike") =
        py::module_::import("types").attr("new_class")("_PoolLike", py::make_tuple(protocol), py::dict(), body);
}

inline void register_cycle_charter_core(py::module_& m) {
    module_slot() = m.ptr();
    register_basics(m);
    register_epochs(m);
    register_constants(m);
    register_record(m);
    register_loaders(m);
}

}  // namespace tmn::charter
