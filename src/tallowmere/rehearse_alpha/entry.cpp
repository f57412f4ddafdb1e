// The public entry points: rehearse_alpha (a signal) and simulate_strategy
// (a strategy). Each normalises the universe id and checks the pool id on
// the caller's thread, then returns a SimulationHandle at once.
#include "common.hpp"

#include <array>
#include <vector>

namespace tmn::sim {

namespace {

// Resolves the universe and pool through the module's own attributes, so a rebound helper takes
// effect on the next call. Both steps run before the handle is built: an error from either reaches
// the caller directly, with no pipeline thread started.
py::object start(py::object graph, py::object universe_id, py::object pool_id, const char* pool_field,
                 const char* expression_type, const char* pool_kind, py::object metaparameters,
                 py::object include_correlation, py::object include_mi, py::object record, py::object return_series,
                 py::object return_weights, py::object fail_fast) {
    py::object universe = mattr("_resolve_simulation_universe_id")(universe_id);
    // pool_field is the keyword the caller used, signal_pool_id or strategy_pool_id. The handle's
    // constructor validates the returned id a second time.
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
    // Construction starts the pipeline thread and waits at most 0.1 s for its acquire handshake,
    // so the handle usually comes back while the run is still going.
    return mattr("SimulationHandle")(**kw);
}

// Bound as the interpreter binds the published signature's parameters (the
// pool id also by position), refusing bad arguments in its words: a generic
// "incompatible function arguments" text named no wrong keyword and quoted
// the whole graph.
std::vector<py::object> bind_call(const char* fname, const char* pool_param, const py::args& args,
                                  const py::kwargs& kwargs) {
    // The order is a contract: start_bound reads the bound values by index and the defaults below
    // line up slot for slot, so a new parameter must be added in all three places.
    const std::array<const char*, 10> names{{"graph", "universe_id", pool_param, "metaparameters",
                                             "include_correlation", "include_mi", "record", "return_series",
                                             "return_weights", "fail_fast"}};
    std::vector<py::object> values = bind_worded(fname, names.data(), static_cast<int>(names.size()), 1, args, kwargs);
    // Slot 0 only keeps the indexes aligned, since graph is required and the loop starts at 1.
    const std::array<py::object, 10> defaults{{py::none(), py::str(DEFAULT_VALID_UNIVERSE_ID), py::none(), py::none(),
                                               py::bool_(true), py::bool_(true), py::bool_(true), py::bool_(false),
                                               py::bool_(false), py::bool_(true)}};
    // Only an absent argument is null here. An explicit None is a real object and stays:
    // universe_id=None reaches the resolver as None, not as "hltop100".
    for (size_t i = 1; i < values.size(); ++i)
        if (!values[i]) values[i] = defaults[i];
    return values;
}

// pool_param serves both as the accepted keyword and as the field name given to validation. For
// simulate_strategy(g, strategy_pool_id=p), v[2] is p and v[9] is the default True.
py::object start_bound(const char* fname, const char* pool_param, const char* expression_type,
                       const char* pool_kind, const py::args& args, const py::kwargs& kwargs) {
    auto v = bind_call(fname, pool_param, args, kwargs);
    return start(v[0], v[1], v[2], pool_param, expression_type, pool_kind, v[3], v[4], v[5], v[6], v[7], v[8],
                 v[9]);
}

py::object rehearse_alpha(py::args args, py::kwargs kwargs) {
    return start_bound("rehearse_alpha", "signal_pool_id", "SIGNAL", "signal", args, kwargs);
}

py::object simulate_strategy(py::args args, py::kwargs kwargs) {
    return start_bound("simulate_strategy", "strategy_pool_id", "STRATEGY", "strategy", args, kwargs);
}

template <typename F>
py::object entry_function(py::module_& m, F f, const char* name, const char* doc) {
    py::cpp_function cf(f, py::name(name));
    py::dict annotations;
    // Needs SimulationHandle already on the module, so bind_handle must run before bind_entry.
    annotations["return"] = m.attr("SimulationHandle");
    py::object fn = annotated_function(cf, name, m.attr("__name__"), doc, annotations);
    m.attr(name) = fn;
    return fn;
}

}  // namespace

void bind_entry(py::module_& m) {
    py::object rehearse = entry_function(m, &rehearse_alpha, "rehearse_alpha",
                                         "Evaluate a signal expression graph. Returns SimulationHandle immediately.");
    py::object strategy = entry_function(m, &simulate_strategy, "simulate_strategy",
                                         "Evaluate a strategy expression graph. Returns SimulationHandle immediately.");
    // The functions themselves take *args and **kwargs, so the named parameters are visible to
    // inspect.signature only through this attribute.
    rehearse.attr("__signature__") = m.attr("_pool_v2_signature")("signal_pool_id");
    strategy.attr("__signature__") = m.attr("_pool_v2_signature")("strategy_pool_id");
}

}  // namespace tmn::sim
