// The public entry points: rehearse_alpha (a signal) and simulate_strategy
// (a strategy). Each normalises the universe id and checks the pool id on
// the caller's thread, then returns a SimulationHandle at once.
#include "common.hpp"

#include <array>
#include <string>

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

// The ten parameters, in order; the third is the pool parameter.
constexpr int kParams = 10;

// Binds a call as the interpreter binds the published signature's
// parameters (the pool id also by position), refusing bad arguments in the
// interpreter's words: a generic "incompatible function arguments" text named
// no wrong keyword and quoted the whole graph.
std::array<py::object, kParams> bind_call(const char* fname, const char* pool_param, py::args args,
                                          py::kwargs kwargs) {
    const std::array<const char*, kParams> names{{"graph", "universe_id", pool_param, "metaparameters",
                                                  "include_correlation", "include_mi", "record",
                                                  "return_series", "return_weights", "fail_fast"}};
    const std::string f(fname);
    const Py_ssize_t n = py::len(args);
    if (n > kParams)
        raise(PyExc_TypeError, f + "() takes from 1 to " + std::to_string(kParams) +
                                   " positional arguments but " + std::to_string(n) + " were given");
    std::array<py::object, kParams> values;
    for (Py_ssize_t i = 0; i < n; ++i) values[i] = borrow(args[i]);
    for (auto item : kwargs) {
        int idx = -1;
        for (int i = 0; i < kParams; ++i)
            if (str_eq(item.first, names[i])) idx = i;
        if (idx < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, item.first.ptr());
            throw py::error_already_set();
        }
        if (values[idx]) raise(PyExc_TypeError, f + "() got multiple values for argument '" + names[idx] + "'");
        values[idx] = borrow(item.second);
    }
    if (!values[0]) raise(PyExc_TypeError, f + "() missing 1 required positional argument: 'graph'");
    const std::array<py::object, kParams> defaults{{py::none(), py::str(DEFAULT_VALID_UNIVERSE_ID), py::none(),
                                                    py::none(), py::bool_(true), py::bool_(true),
                                                    py::bool_(true), py::bool_(false), py::bool_(false),
                                                    py::bool_(true)}};
    for (int i = 1; i < kParams; ++i)
        if (!values[i]) values[i] = defaults[i];
    return values;
}

py::object start_bound(const char* fname, const char* pool_param, const char* expression_type,
                       const char* pool_kind, py::args args, py::kwargs kwargs) {
    auto v = bind_call(fname, pool_param, std::move(args), std::move(kwargs));
    return start(v[0], v[1], v[2], pool_param, expression_type, pool_kind, v[3], v[4], v[5], v[6], v[7], v[8],
                 v[9]);
}

py::object rehearse_alpha(py::args args, py::kwargs kwargs) {
    return start_bound("rehearse_alpha", "signal_pool_id", "SIGNAL", "signal", std::move(args), std::move(kwargs));
}

py::object simulate_strategy(py::args args, py::kwargs kwargs) {
    return start_bound("simulate_strategy", "strategy_pool_id", "STRATEGY", "strategy", std::move(args),
                       std::move(kwargs));
}

template <typename F>
py::object entry_function(py::module_& m, F f, const char* name, const char* doc) {
    py::cpp_function cf(f, py::name(name));
    py::dict annotations;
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
    rehearse.attr("__signature__") = m.attr("_pool_v2_signature")("signal_pool_id");
    strategy.attr("__signature__") = m.attr("_pool_v2_signature")("strategy_pool_id");
}

}  // namespace tmn::sim
