// The guards of a search's start and of the management calls: the
// authentication probe and cached-login bootstrap, the memory and disk
// checks, onboarding's data directory, the management block and ledger
// access, the submission back-off sleep and the nudges.
#include "foundations.hpp"

namespace tmn::blueprints::found {

namespace {


// ------------------------------------------------------------------ start-up

bool is_authed(py::object mod) {
    // A module without the runtime, or a runtime without the authentication object, is simply not
    // authenticated; neither case is logged.
    py::object runtime = attr_or_none(mod, "_library_runtime");
    if (runtime.is_none()) return false;
    py::object auth = attr_or_none(runtime, "auth_proxy");
    if (auth.is_none()) return false;
    try {
        // Only the absence of an error counts: the returned token is dropped without being looked
        // at.
        auth.attr(pyname("get_token"))();
    } catch (py::error_already_set& e) {
        // These five types, subclasses included, are read as "not logged in". Anything else,
        // KeyboardInterrupt for one, goes through to the caller.
        if (!(e.matches(PyExc_AttributeError) || e.matches(PyExc_TypeError) || e.matches(PyExc_RuntimeError) ||
              e.matches(PyExc_OSError) || e.matches(PyExc_ValueError)))
            throw;
        log("debug", "auth probe get_token() raised: %s", {e.value()});
        return false;
    }
    return true;
}

// A bootstrap failure is returned as a value, not raised, so the caller decides what to do with
// it. None covers both success and the cases where nothing was attempted: onboarding not
// importable, no `_auth_manager`, or no callable bootstrap function.
py::object bootstrap_runtime_from_cached_auth(py::object /*mod*/) {
    py::object onboarding;
    try {
        onboarding = py::module_::import("tallowmere.bot_enrolment");
    } catch (py::error_already_set& e) {
        // Matching Exception lets KeyboardInterrupt and SystemExit, which do not derive from it,
        // still stop the program.
        if (!e.matches(PyExc_Exception)) throw;
        log("debug", "bot_enrolment import during auth bootstrap failed: %s", {e.value()});
        return py::none();
    }
    if (attr_or_none(onboarding, "_auth_manager").is_none()) return py::none();
    py::object ensure = attr_or_none(onboarding, "ensure_runtime_bootstrapped");
    if (ensure.is_none() || !PyCallable_Check(ensure.ptr())) return py::none();
    try {
        ensure("strict"_a = true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return e.value();
    }
    return py::none();
}

void check_memory() {
    py::object psutil;
    try {
        psutil = py::module_::import("psutil");
    } catch (py::error_already_set& e) {
        // Only a failed import skips the check; an error from psutil's own reading below is
        // outside this try and reaches the caller.
        if (!e.matches(PyExc_ImportError)) throw;
        log("warning", "psutil not installed \xE2\x80\x94 memory check skipped", {});
        return;
    }
    py::object available = psutil.attr(pyname("virtual_memory"))().attr(pyname("available"));
    // Bytes are divided by 2^30. With 3221225472 bytes available the figure is 3.0 and the search
    // is refused; exactly 4.0 passes, as the comparison is strict.
    py::object gb = steal(PyNumber_TrueDivide(available.ptr(), py::int_(1073741824).ptr()));
    if (compare(gb, py::float_(4.0), Py_LT)) {
        py::object msg = py::str("Not enough memory: requires 4.0 GB, available ") +
                         py::str(builtins().attr(pyname("format"))(gb, ".1f")) + py::str(" GB");
        raise_search_error("OUT_OF_MEMORY", "Run get_db_info() then delete_evaluations(). Reduce n_jobs if needed.",
                           msg, bare_status());
    }
}

void check_disk() {
    try {
        py::object home = global("os").attr(pyname("path")).attr(pyname("expanduser"))("~");
        py::object free = py::module_::import("shutil").attr(pyname("disk_usage"))(home).attr(pyname("free"));
        // Bytes are divided by 2^20, so 419430400 free bytes are 400 MB and refused, while exactly
        // 500 MB passes.
        py::object mb = steal(PyNumber_TrueDivide(free.ptr(), py::int_(1048576).ptr()));
        // NaN or a negative figure is a failed probe, not a full disk: it
        // passes with the warning instead of refusing with "-0 MB remaining".
        if (!compare(mb, py::float_(0.0), Py_GE))
            raise(PyExc_ValueError, "disk usage reported " + tmn::repr(free) + " free bytes");
        if (compare(mb, py::float_(500.0), Py_LT)) {
            py::object msg = py::str("Disk space critically low: ") +
                             py::str(builtins().attr(pyname("format"))(mb, ".0f")) + py::str(" MB remaining");
            raise_search_error("DISK_FULL",
                               "Run get_db_info() then delete_evaluations() or delete_failed_evaluations().", msg,
                               bare_status());
        }
    } catch (py::error_already_set& e) {
        // The DISK_FULL refusal is raised inside this same try, so SearchError has to be let
        // through here; otherwise a full disk would be logged as a failed probe and the search
        // would start.
        if (!e.matches(PyExc_Exception) || e.matches(global("SearchError"))) throw;
        log("warning", "Disk check failed: %s", {e.value()});
    }
}

py::object bot_enrolment_data_dir(py::object dflt) {
    py::object onboarding;
    try {
        onboarding = py::module_::import("tallowmere.bot_enrolment");
    } catch (py::error_already_set& e) {
        // Only the absence of onboarding itself gives the default. If onboarding exists but one of
        // its own imports is missing, that error is passed on.
        if (is_missing_onboarding(e)) return dflt;
        throw;
    }
    PyObject* config = PyObject_GetAttr(onboarding.ptr(), pyname("_config").ptr());
    if (!config) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        // A missing attribute is turned into the ImportError that Python's `from ... import
        // _config` would give, so callers handle one kind of error for both.
        raise(PyExc_ImportError, "cannot import name '_config' from 'tallowmere.bot_enrolment'");
    }
    return steal(config).attr(pyname("get"))("data_dir", dflt);
}

// ------------------------------------------------------------------ management

void raise_if_management_blocked() {
    bool active;
    {
        // The inner block limits the lock to reading the flag; it is released before the error
        // below is looked up and raised.
        LockHold hold(global("_search_active_lock"));
        active = truthy(global("_search_active"));
    }
    if (active) raise(PyExc_RuntimeError, utf8_text(global("_MANAGEMENT_ACTIVE_ERROR")));
}

py::object configured_tracking_data_dir() {
    // The lookup goes through the module global, so a rebound function is followed. It is called
    // without an argument, which makes its default None, and None becomes the OSError below.
    py::object data_dir = global("_bot_enrolment_data_dir")();
    if (data_dir.is_none()) raise(PyExc_OSError, "data_dir is required for search tracking database management.");
    return global("os").attr(pyname("path")).attr(pyname("expanduser"))(data_dir);
}

py::object new_management_tracker() {
    // The name on the package is preferred, so a class bound there is the one used; the ledger's
    // own module is the fallback when the package has none.
    py::object cls = attr_or_none(py::module_::import("tallowmere.quest_blueprints"), "SearchTracker");
    if (cls.is_none()) cls = py::module_::import("tallowmere.quest_ledger").attr(pyname("SearchTracker"));
    py::object data_dir = global("_configured_tracking_data_dir")();
    return cls(data_dir);
}

// Works like try/finally around one ledger method: the ledger is closed whether the method
// returned or raised, and only then is the result returned or the error raised again.
py::object call_management_tracker(py::object method_name, py::args args, py::kwargs kwargs) {
    py::object tracker = global("_new_management_tracker")();
    py::object result;
    py::object failure;  // the method's error, kept while close runs
    try {
        result = tracker.attr(method_name)(*args, **kwargs);
    } catch (py::error_already_set& e) {
        // Every Python error is caught here, KeyboardInterrupt too, so that close still runs; it
        // is raised again further down.
        failure = e.value();
    }
    py::object close = attr_or_none(tracker, "close");
    if (!close.is_none() && PyCallable_Check(close.ptr())) {
        try {
            close();
        } catch (py::error_already_set& e) {
            // When close fails as well, its error is the one raised and the method's error becomes
            // its context. PyException_SetContext takes over a reference, hence release() and not
            // ptr().
            if (failure) PyException_SetContext(e.value().ptr(), failure.release().ptr());
            throw;
        }
    }
    if (failure) raise_instance(failure);
    return result;
}

// ------------------------------------------------------------------ back-off, nudges

void submission_backoff_sleep(py::object seconds) {
    py::object s = builtins().attr(pyname("float"))(seconds);
    py::object cap = global("SUBMISSION_POLL_INTERVAL");
    // The smaller of the two values: with a cap of 5, 8 seconds become 5 and 3 stay 3. The cap is
    // read at each call, so a changed module value takes effect at once.
    py::object delay = compare(cap, s, Py_LT) ? cap : s;
    global("time").attr(pyname("sleep"))(delay);
}

void safe_update_nudge(py::object trigger, py::kwargs context) {
    try {
        // Import and attribute lookup are inside the try as well, so a missing onboarding module
        // is logged like a failing call.
        py::object update = py::module_::import("tallowmere.bot_enrolment").attr(pyname("update_nudge"));
        update(trigger, **context);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log("warning", "update_nudge call failed: %s", {e.value()});
    }
}

}  // namespace

// Some of these names are also looked up by this unit itself through global():
// `_bot_enrolment_data_dir`, `_configured_tracking_data_dir` and `_new_management_tracker`.
// Renaming one here without changing its lookup would give a NameError at the first management
// call.
void register_guards(py::module_& m) {
    m.def("_is_authed", &is_authed, py::arg("mod"),
          "True when the injected runtime's authentication object hands out a token without an error.");
    m.def("_bootstrap_runtime_from_cached_auth", &bootstrap_runtime_from_cached_auth, py::arg("mod"),
          "Bootstrap the runtime from the cached login; the error it raised, or None.");
    m.def("_check_memory", &check_memory, "Raise SearchError OUT_OF_MEMORY below 4.0 GB of available memory.");
    m.def("_check_disk", &check_disk, "Raise SearchError DISK_FULL below 500 MB free in the home file system.");
    m.def("_bot_enrolment_data_dir", &bot_enrolment_data_dir, py::arg("default") = py::none(),
          "Onboarding's configured data directory, as stored, or the default.");
    m.def("_raise_if_management_blocked", &raise_if_management_blocked,
          "Refuse ledger management while a search is running.");
    m.def("_configured_tracking_data_dir", &configured_tracking_data_dir,
          "The configured data directory with a leading ~ expanded.");
    m.def("_new_management_tracker", &new_management_tracker, "A new ledger on the configured data directory.");
    m.def("_call_management_tracker", &call_management_tracker, py::arg("method_name"),
          "Call one ledger method on a fresh ledger, which is closed afterwards.");
    m.def("_submission_backoff_sleep", &submission_backoff_sleep, py::arg("seconds"),
          "Sleep for the back-off, at most SUBMISSION_POLL_INTERVAL seconds.");
    m.def("_safe_update_nudge", &safe_update_nudge, py::arg("trigger"),
          "Pass a milestone to onboarding's update_nudge; a failure is logged, never raised.");
}

}  // namespace tmn::blueprints::found
