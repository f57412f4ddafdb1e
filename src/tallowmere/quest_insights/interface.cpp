// The module-level analytics calls over the process's one lazily built engine.
#include "common.hpp"

namespace tmn::insights {

namespace {

py::object get_or_init() {
    py::object onboarding = py::module_::import("tallowmere.bot_enrolment");
    global("_require_registered_or_logged_in")(onboarding);
    py::object engine = global("_singleton");
    if (!engine.is_none()) return engine;
    auto parts = unpack2(global("_resolve_tracker_and_pools")(onboarding));
    set_global("_singleton", global("QuestInsights")(parts.first, parts.second));
    return global("_singleton");
}

// A call that binds `params`, takes the engine and hands every argument on
// by keyword to the engine method of the same name.
py::object forwarding_call(const char* name, const char* doc, std::vector<Param> params) {
    std::vector<std::string> keys;
    for (const Param& p : params) keys.push_back(p.name);
    std::string method = name;
    return native_function(name, name, doc, std::move(params), [keys, method](std::vector<py::object>& v) {
        py::object engine = global("_get_or_init")();
        py::dict kw;
        for (size_t i = 0; i < keys.size(); ++i) kw[py::str(keys[i])] = v[i];
        return steal(PyObject_Call(engine.attr(method.c_str()).ptr(), py::tuple().ptr(), kw.ptr()));
    });
}

}  // namespace

void register_interface(py::module_& m) {
    m.attr("_singleton") = py::none();
    m.def("_get_or_init", &get_or_init, "The process's analytics engine, built on first use.");
    for (const char* name : {"get_search_stats", "get_suggestions", "get_search_patterns", "get_search_velocity",
                             "get_yield_analysis", "get_correlation_patterns", "get_available_eras",
                             "get_available_universes", "get_available_aggregations"})
        m.attr(name) = forwarding_call(name, analysis_doc(name), analysis_params(name));
}

}  // namespace tmn::insights
