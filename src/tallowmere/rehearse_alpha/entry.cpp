// The public entry points: rehearse_alpha (a signal) and simulate_strategy
// (a strategy). Each normalises the universe id and checks the pool id on
// the caller's thread, then returns a SimulationHandle at once.
#include "common.hpp"

namespace tmn::sim {

namespace {

py::object start(py::object graph, py::object universe_id, py::object pool_id, const char* pool_field,
                 const char* expression_type, const char* pool_kind, py::object metaparameters,
                 py::object include_correlation, py::object include_mi, py::object record, py::object return_series,
                 py::object return_weights, py::object fail_fast) {
    py::object universe = mattr("_resolve_simulation_universe_id")(universe_id);
    py::object pool = mattr("_validate_selected_pool_id")(pool_id, pool_field);
    py::dict kw;
    kw["graph"] = graph;
    kw["universe_id"] = universe;
    kw["expression_type"] = expression_type;
    kw["metaparameters"] = metaparameters;
    kw["include_correlation"] = include_correlation;
    kw["include_mi"] = include_mi;
    kw["record"] = record;
    kw["return_series"] = return_series;
    kw["return_weights"] = return_weights;
    kw["selected_pool_id"] = pool;
    kw["selected_pool_kind"] = pool_kind;
    kw["fail_fast"] = fail_fast;
    return mattr("SimulationHandle")(**kw);
}

py::object rehearse_alpha(py::object graph, py::object universe_id, py::object signal_pool_id,
                          py::object metaparameters, py::object include_correlation, py::object include_mi,
                          py::object record, py::object return_series, py::object return_weights,
                          py::object fail_fast) {
    return start(graph, universe_id, signal_pool_id, "signal_pool_id", "SIGNAL", "signal", metaparameters,
                 include_correlation, include_mi, record, return_series, return_weights, fail_fast);
}

py::object simulate_strategy(py::object graph, py::object universe_id, py::object strategy_pool_id,
                             py::object metaparameters, py::object include_correlation, py::object include_mi,
                             py::object record, py::object return_series, py::object return_weights,
                             py::object fail_fast) {
    return start(graph, universe_id, strategy_pool_id, "strategy_pool_id", "STRATEGY", "strategy", metaparameters,
                 include_correlation, include_mi, record, return_series, return_weights, fail_fast);
}

template <typename F>
py::object entry_function(py::module_& m, F f, const char* name, const char* pool_param, const char* doc) {
    py::cpp_function cf(f, py::name(name), py::arg("graph"), py::arg("universe_id") = DEFAULT_VALID_UNIVERSE_ID,
                        py::arg(pool_param) = py::none(), py::arg("metaparameters") = py::none(),
                        py::arg("include_correlation") = true, py::arg("include_mi") = true,
                        py::arg("record") = true, py::arg("return_series") = false,
                        py::arg("return_weights") = false, py::arg("fail_fast") = true);
    py::dict annotations;
    annotations["return"] = m.attr("SimulationHandle");
    py::object fn = annotated_function(cf, name, m.attr("__name__"), doc, annotations);
    m.attr(name) = fn;
    return fn;
}

}  // namespace

void bind_entry(py::module_& m) {
    py::object rehearse = entry_function(m, &rehearse_alpha, "rehearse_alpha", "signal_pool_id",
                                         "Evaluate a signal expression graph. Returns SimulationHandle immediately.");
    py::object strategy = entry_function(m, &simulate_strategy, "simulate_strategy", "strategy_pool_id",
                                         "Evaluate a strategy expression graph. Returns SimulationHandle immediately.");
    rehearse.attr("__signature__") = m.attr("_pool_v2_signature")("signal_pool_id");
    strategy.attr("__signature__") = m.attr("_pool_v2_signature")("strategy_pool_id");
}

}  // namespace tmn::sim
