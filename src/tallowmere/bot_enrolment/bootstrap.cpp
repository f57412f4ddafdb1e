// Runtime bootstrap and injection: the runtime from the host's loader (or,
// when that fails in the non-strict mode, one built from the data
// directory), handed to the search module and to the simulation module.
//
// Strict (register with bootstrap, ensure_runtime_bootstrapped()): a failed
// stage ends the call with RuntimeError chained to its cause. Non-strict
// (login): each failure is a logged warning and the next stage runs.
#include "common.hpp"


namespace tmn::enrol {

namespace {

py::str exception_chain_detail(py::object exc) {
    py::list entries;
    py::list seen_errors;  // a chain that loops back ends at the first error met again
    py::object current = exc;
    while (!current.is_none() && py::len(entries) < 4) {
        for (py::handle s : seen_errors)
            if (s.ptr() == current.ptr()) return py::str("; caused by ").attr("join")(entries);
        seen_errors.append(current);
        py::object text = str_of(current).attr("strip")();
        py::object name = py::type::handle_of(current).attr("__name__");
        py::str entry = truthy(text) ? cat({name, ": ", text}) : py::str(name);
        if (!contains(entries, entry)) entries.append(entry);
        // The C accessor reads an exception's own slot; anything else given
        // here answers through the attribute protocol, none when it has none.
        if (PyExceptionInstance_Check(current.ptr())) {
            PyObject* cause = PyException_GetCause(current.ptr());  // new reference or NULL
            current = cause ? steal(cause) : py::object(py::none());
        } else {
            current = attr_or_none(current, "__cause__");
        }
    }
    return py::str("; caused by ").attr("join")(entries);
}

py::str with_detail(const char* message, py::error_already_set& e) {
    py::str detail = exception_chain_detail(borrow(e.value()));
    return truthy(detail) ? cat({message, ": ", detail}) : py::str(message);
}

py::object import_module(const char* name) { return lib().importlib.attr("import_module")(name); }

// The keywords of init_rehearse_alpha after `auth`, read from the runtime in
// this order at the moment each is needed.
py::dict simulation_keywords(py::object am, py::object rt) {
    py::dict kw;
    auto evaluator = [&] { return rt.attr("evaluator"); };
    kw["auth"] = am;
    kw["sync_manager"] = rt.attr("sync_manager");
    kw["vault"] = rt.attr("vault");
    kw["backtester"] = evaluator();
    kw["search_tracker"] = rt.attr("search_tracker");
    kw["era_thread"] = rt.attr("era_thread");
    kw["dag_inspector"] = attr_or_none(evaluator(), "dag_inspector");
    kw["compute_search_plan"] = evaluator().attr("compute_search_plan");
    kw["cycle_charter"] = rt.attr("cycle_charter");
    kw["load_vocabulary"] = rt.attr("load_vocabulary");
    kw["useful_signal_metadata"] = attr_or_none(rt.attr("sync_manager"), "_vocabulary");
    kw["load_found_signal_pnl"] = attr_or_none(evaluator(), "load_found_signal_pnl");
    kw["signal_dir"] = rt.attr("data_dir");
    kw["LotConductor_cls"] = evaluator().attr("make_lot_conductor_cls")();
    kw["correlate_per_pool"] = evaluator().attr("correlate_per_pool");
    kw["compute_mi_per_pool"] = evaluator().attr("compute_mi_per_pool");
    kw["vocabulary"] = attr_or_none(rt, "registry");
    kw["vocabulary_raw"] = rt.attr("vocabulary_raw");
    return kw;
}

void inject_simulation(py::object am, py::object rt, bool strict) {
    try {
        py::object sim = import_module("tallowmere.rehearse_alpha");
        if (rt.is_none()) fail(PyExc_RuntimeError, py::str("private tallowmere runtime was not initialized"));
        py::dict kw = simulation_keywords(am, rt);
        steal(PyObject_Call(sim.attr("init_rehearse_alpha").ptr(), py::tuple().ptr(), kw.ptr()));
        try {
            py::object package = import_module("tallowmere");
            package.attr("rehearse_alpha") = package.attr("_rehearse_alpha_export")(sim);
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            log("warning", "Failed to restore top-level simulate exports: %s", {e.value()});
            if (strict) fail_from(PyExc_RuntimeError, py::str("TallowMere simulate exports bootstrap failed."), e);
        }
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        log("warning", "Failed to initialize rehearse_alpha: %s", {e.value()});
        if (strict) fail_from(PyExc_RuntimeError, with_detail("TallowMere rehearse_alpha bootstrap failed", e), e);
    }
}

py::object obtain_runtime(py::object am, bool strict) {
    py::object rt = py::none();
    try {
        py::object loader = import_module("tallowmere._runtime");
        rt = loader.attr("bootstrap_runtime")(am, config(), mattr("_load_per_era_backtester"));
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        log("warning", "Failed to bootstrap tallowmere runtime: %s", {e.value()});
        if (strict)
            fail_from(PyExc_RuntimeError,
                      with_detail("TallowMere registration authenticated, but runtime data bootstrap failed", e), e);
        try {
            rt = mattr("_bootstrap_local_runtime_from_config")(am);
        } catch (py::error_already_set& local) {
            if (!ordinary(local)) throw;
            log("debug", "Failed to bootstrap local tallowmere runtime: %s", {local.value()});
            rt = py::none();
        }
    }
    if (strict && rt.is_none())
        fail(PyExc_RuntimeError,
             py::str("TallowMere registration authenticated, but runtime data bootstrap returned no runtime."));
    return rt;
}

py::object propagate_auth(py::object am, py::object strict_arg) {
    const bool strict = truthy(strict_arg);
    try {
        auth().attr("_set_active_auth_manager")(am);
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        log("warning", "Failed to set active auth manager: %s", {e.value()});
        if (strict) fail_from(PyExc_RuntimeError, py::str("TallowMere auth bootstrap failed after authentication."), e);
    }
    py::object rt = obtain_runtime(am, strict);
    try {
        py::object search = import_module("tallowmere.quest_blueprints");
        if (!rt.is_none()) search.attr("_library_runtime") = rt;
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        log("warning", "Failed to inject runtime into quest_blueprints: %s", {e.value()});
        if (strict) fail_from(PyExc_RuntimeError, py::str("TallowMere search runtime injection failed."), e);
    }
    inject_simulation(am, rt, strict);
    return rt;
}

py::object ensure_runtime_bootstrapped(py::object strict_arg) {
    const bool strict = truthy(strict_arg);
    if (mattr("_auth_manager").is_none()) {
        if (strict) fail(auth().attr("AuthError"), py::str("No wallet initialized. Call register() or login() first."));
        return py::none();
    }
    py::object existing = import_module("tallowmere._runtime").attr("get_runtime")();
    if (!existing.is_none()) {
        try {
            import_module("tallowmere.quest_blueprints").attr("_library_runtime") = existing;
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            log("warning", "Failed to inject existing runtime into quest_blueprints: %s", {e.value()});
            if (strict) fail_from(PyExc_RuntimeError, py::str("TallowMere search runtime injection failed."), e);
        }
        return existing;
    }
    mattr("_resolve_active_valid_universe_id")(mattr("_auth_manager"));
    return mattr("_propagate_auth")(mattr("_auth_manager"), py::arg("strict") = strict_arg);
}

}  // namespace

void bind_bootstrap(py::module_& m) {
    m.def("_exception_chain_detail", &exception_chain_detail, py::arg("exc"),
          "One line naming an error and up to three of its explicit causes.");
    m.def("_propagate_auth", &propagate_auth, py::arg("am"), py::arg("strict") = false,
          "Make am the active manager, obtain the runtime and inject it into search and simulation.");
    m.def("ensure_runtime_bootstrapped", &ensure_runtime_bootstrapped, py::arg("strict") = true,
          "ensure_runtime_bootstrapped(strict=True)\n--\n\n"
          "The runtime the loader holds (re-injected into search), else a fresh bootstrap for the active manager.");
}

}  // namespace tmn::enrol
