// The module's calls: search, status and the worker hooks; direct
// submission and polling with the primitives the search threads share; the
// ledger management calls.
#include <climits>
#include <cmath>

#include "foundations.hpp"
#include "running.hpp"

namespace tmn::blueprints::run {

namespace {

// ------------------------------------------------------------------ errors

[[noreturn]] void search_error(const char* code, const char* advice, py::object message) {
    py::object st = M("SearchStatus")(py::arg("running") = false);
    raise_instance(M("SearchError")(code, advice, message, st));
}
[[noreturn]] void search_error(const char* code, const char* advice, const char* message) {
    search_error(code, advice, py::str(message));
}

void set_module_active(bool active) {
    Hold h(M("_search_active_lock"));
    mod().attr(pyname("_search_active")) = py::bool_(active);
}

// Sets the module's flag for a new start and gives that start's activation,
// which its handle carries: an earlier handle that stops later finds the
// flags taken over and leaves them to this search.
py::object claim_search_activation() {
    Hold h(M("_search_active_lock"));
    py::object last = M_or_none("_search_activation");
    py::object token = (last.is_none() ? py::object(py::int_(0)) : last) + py::int_(1);
    mod().attr(pyname("_search_activation")) = token;
    mod().attr(pyname("_search_active")) = py::bool_(true);
    return token;
}

py::object runtime_attr(py::handle runtime, const char* name) {
    return runtime.is_none() ? py::object(py::none()) : attr_or_none(runtime, name);
}

bool callable(py::handle o) { return !o.is_none() && PyCallable_Check(o.ptr()); }

// ------------------------------------------------------------------ search

void end_earlier_searches() {
    py::object handles = M("_active_handles");
    for (py::handle h_ : py::list(handles)) {
        py::object h = borrow(h_);
        try {
            if (flag(h, "_stopped")) {
                handles.attr(pyname("discard"))(h);
                continue;
            }
            py::object abort = attr_or_none(h, "_abort_for_replacement");
            if (callable(abort))
                abort();
            else
                h.attr(pyname("stop"))(py::arg("join_timeout") = 2.0);
            handles.attr(pyname("discard"))(h);
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            log("warning", "Failed to stop previous search handle: %s", e.value());
            try {
                A(h, "_stop_event").attr(pyname("set"))();
            } catch (py::error_already_set& e2) {
                if (!ordinary(e2)) throw;
                log("warning", "Failed to signal previous search handle: %s", e2.value());
            }
        }
    }
}

// The start-up sync; true when it ran to its end (the sync value 1.0).
bool startup_sync(py::object sm) {
    // A manager that cannot say whether it needs a sync (onboarding's local
    // one) gets none.
    if (sm.is_none() || !callable(attr_or_none(sm, "needs_sync")) || !callable(attr_or_none(sm, "sync"))) return false;
    py::object SyncError = py::module_::import("tallowmere.sync").attr(pyname("SyncError"));
    try {
        if (!truthy(sm.attr(pyname("needs_sync"))())) return true;
        double pause = 0.5;
        for (int attempt = 1;; ++attempt) {
            try {
                sm.attr(pyname("sync"))();
                return true;
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ConnectionError)) throw;
                if (attempt >= 11) break;
            }
            // A pause between attempts, doubling up to 5 s: an unreachable
            // platform is not hammered eleven times in a row.
            py::object clock = M_or_none("time");
            (clock.is_none() ? lib().time : clock).attr(pyname("sleep"))(pause);
            pause = std::min(pause * 2.0, 5.0);
        }
        raise(SyncError, "Data sync failed after multiple retries. Check network and try again.");
    } catch (py::error_already_set& e) {
        if (!ordinary(e) || e.matches(SyncError)) throw;
        raise_from(SyncError, "Data sync failed before search startup. Check network and try again.", e);
    }
}

py::object search_started(py::object tmpl, py::object n_jobs) {
    py::module_ m = mod();
    bool authed = truthy(M("_is_authed")(m));
    py::object boot_error = py::none();
    if (!authed) {
        boot_error = M("_bootstrap_runtime_from_cached_auth")(m);
        authed = truthy(M("_is_authed")(m));
    }
    if (!authed) {
        if (!boot_error.is_none()) {
            py::object detail = str_of(boot_error).attr(pyname("strip"))();
            py::object msg = py::str("Runtime bootstrap failed after authentication.");
            if (truthy(detail)) msg = join_str({msg, py::str(" "), detail});
            search_error("RUNTIME_BOOTSTRAP_FAILED",
                         "Inspect the data sync/runtime bootstrap error, then rerun register() or login(private_key).", msg);
        }
        search_error("AUTH_ERROR", "Run register() or login(private_key) first.",
                     "Not authenticated. Run register() or login(private_key) first.");
    }
    M("_check_memory")();
    M("_check_disk")();
    if (!PyCallable_Check(tmpl.ptr())) raise(PyExc_TypeError, "Template must be callable accepting SearchContext");
    // The workers call the template on their own threads and iterate what it
    // gives: an async def's coroutine or async generator yields nothing there,
    // and every run failed at once, over and over, as a sandbox violation.
    {
        py::module_ inspect = py::module_::import("inspect");
        if (truthy(inspect.attr(pyname("iscoroutinefunction"))(tmpl)) ||
            truthy(inspect.attr(pyname("isasyncgenfunction"))(tmpl)))
            raise(PyExc_TypeError,
                  "Template must be a plain function or generator accepting SearchContext, not an async function");
    }
    // Below 1 is the count's own error whatever kind of number it is (0.5, -2.0, False).
    {
        py::int_ one(1);
        const int below = PyObject_RichCompareBool(n_jobs.ptr(), one.ptr(), Py_LT);
        if (below < 0) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            PyErr_Clear();  // not comparable with a number (a text, Decimal("NaN")): the type error below
        } else if (below) {
            raise(PyExc_ValueError, "n_jobs must be >= 1");
        }
    }
    // A count of threads: an integer (numpy's included), not a bool, a float or a text,
    // which would fail later inside the handle with a cast error of its own.
    if (PyBool_Check(n_jobs.ptr()) || !PyIndex_Check(n_jobs.ptr()))
        raise(PyExc_TypeError, "n_jobs must be an integer, got " + tmn::type_name(n_jobs));
    n_jobs = py::reinterpret_steal<py::object>(PyNumber_Index(n_jobs.ptr()));
    if (!n_jobs) throw py::error_already_set();
    if (compare(n_jobs, py::int_(1), Py_LT)) raise(PyExc_ValueError, "n_jobs must be >= 1");
    py::object data_dir = M("_bot_enrolment_data_dir")();
    if (data_dir.is_none())
        search_error("DATA_DIR_REQUIRED", "Set tallowmere.bot_enrolment._config['data_dir'] before calling search().",
                     "data_dir is required to start a search.");
    py::object runtime = M_or_none("_library_runtime");
    end_earlier_searches();
    py::object cores = lib().os.attr(pyname("cpu_count"))();
    if (!cores.is_none() && compare(n_jobs, cores, Py_GT)) {
        log("warning", "%s",
            join_str({py::str("n_jobs="), str_of(n_jobs), py::str(" exceeds available cores ("), str_of(cores),
                      py::str("). Using n_jobs="), str_of(cores), py::str(".")}));
        n_jobs = cores;
    }
    try {
        M("inject_heartbeat")();
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        log("warning", "%s", join_str({py::str("Heartbeat injection failed: "), error_text(e.value())}));
    }
    py::object sm = runtime_attr(runtime, "sync_manager");
    const bool synced = startup_sync(sm);
    py::object vocab_dir = lib().os_path.attr(pyname("expanduser"))(data_dir);
    py::object uid = runtime_attr(runtime, "valid_universe_id");
    if (uid.is_none() || !truthy(uid))
        search_error("VALID_UNIVERSE_UNAVAILABLE", "Configure valid_universe_id before searching.",
                     "search() requires a target valid_universe_id so vocabulary lookup is scoped to one universe.");
    py::object raw = runtime_attr(runtime, "vocabulary_raw");
    py::object vocabulary = is_mapping(raw) ? raw : py::object(py::none());
    try {
        py::object obfuscation = py::module_::import("tallowmere.obfuscation");
        if (vocabulary.is_none()) {
            py::object r = obfuscation.attr(pyname("load_vocabulary"))(vocab_dir, uid);
            if (is_mapping(r))
                vocabulary = r;
            else
                log("warning", "load_vocabulary returned non-dict payload: %s", py::str(type_name(r)));
        }
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        log("warning", "Failed to load vocabulary via load_vocabulary: %s", e.value());
    }
    py::object vocabulary_json = vocabulary.is_none() ? py::object(py::none()) : dumps(vocabulary);
    py::object tracker = runtime_attr(runtime, "search_tracker");
    if (tracker.is_none())
        search_error("SEARCH_TRACKER_UNAVAILABLE", "Run get_db_info() and reinitialize the database before searching.",
                     "SearchTracker unavailable: runtime did not provide a tracker. Run get_db_info() and reinitialize the "
                     "database before searching.");
    auto tracker_active = [&](bool active, const char* fmt) {
        try {
            tracker.attr(pyname("set_search_active"))(active);
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            log("warning", fmt, e.value());
        }
    };
    // The activation first: a stop of an earlier handle that overlaps this
    // start then leaves the ledger's flag, set next, to this search.
    py::object activation = claim_search_activation();
    tracker_active(true, "Failed to set search active: %s");
    py::object era_cfg = runtime_attr(runtime, "search_cycle_charter");
    if (era_cfg.is_none()) {
        set_module_active(false);
        tracker_active(false, "Failed to clear search active after missing era config: %s");
        search_error("CYCLE_CHARTER_UNAVAILABLE", "Run register() or login(private_key) again after data sync completes.",
                     "search() requires synced era config before expressions can be generated.");
    }
    py::object obf = py::none();
    py::object OM = M_or_none("ObfuscationManager");
    if (!OM.is_none()) {
        try {
            obf = OM(vocabulary_json, A(era_cfg, "era_id"), uid);
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            obf = py::none();
            if (!vocabulary_json.is_none()) log("warning", "Failed to instantiate ObfuscationManager: %s", e.value());
        }
    }
    if (obf.is_none()) {
        set_module_active(false);
        search_error("VOCABULARY_UNAVAILABLE",
                     "Vocabulary data not found. Run search() after data sync completes, or ensure the per-universe "
                     "vocabulary.json exists in your data directory.",
                     "search() requires vocabulary data to validate and generate expressions.");
    }
    py::object evaluator = runtime_attr(runtime, "evaluator");
    if (evaluator.is_none()) {
        set_module_active(false);
        search_error("BACKTESTER_UNAVAILABLE", "Run register() or login(private_key) again after data sync completes.",
                     "search() requires a usable private evaluation runtime/backtester.");
    }
    py::object auth = runtime_attr(runtime, "auth_proxy");
    py::dict kw;
    kw["template"] = tmpl;
    kw["n_jobs"] = n_jobs;
    kw["tracker"] = tracker;
    kw["sync_mgr"] = sm;
    kw["bt"] = evaluator;
    kw["obf"] = obf;
    kw["era_cfg"] = era_cfg;
    kw["auth_mock"] = auth;
    kw["data_dir"] = data_dir;
    py::object handle;
    try {
        handle = steal(PyObject_Call(M("_SearchHandleImpl").ptr(), py::tuple().ptr(), kw.ptr()));
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        // No search runs: the management calls must not stay refused.
        set_module_active(false);
        tracker_active(false, "Failed to set search inactive: %s");
        throw;
    }
    if (synced) set(handle, "_sync_progress", py::float_(1.0));
    {
        Hold h(M("_search_active_lock"));
        set(handle, "_search_activation", activation);
        m.attr(pyname("_active_search_handle")) = handle;
    }
    M("_active_handles").attr(pyname("add"))(handle);
    return handle;
}

// Ctrl-C (a notebook's interrupt) during a start: search() returns no
// handle, so no search may run on that none reaches, and the management
// calls must not stay refused. Once the earlier searches were ended (none is
// named active, or this start has claimed the flags, which it does after
// ending them: an earlier handle whose abort failed stays named), the handle
// this start was making, whose threads may run, is stopped and both flags
// are cleared; an interrupt before that leaves the earlier search as it was.
void undo_interrupted_start(bool claimed) {
    if (!claimed) {
        Hold h(M("_search_active_lock"));
        if (!M_or_none("_active_search_handle").is_none()) return;
    }
    for (py::handle h : py::list(M("_active_handles"))) {
        try {
            if (!flag(h, "_stopped")) h.attr(pyname("stop"))(py::arg("join_timeout") = 2.0);
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            log("warning", "Failed to stop an interrupted search: %s", e.value());
        }
    }
    set_module_active(false);
    py::object tracker = runtime_attr(M_or_none("_library_runtime"), "search_tracker");
    if (tracker.is_none()) return;
    try {
        tracker.attr(pyname("set_search_active"))(false);
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        log("warning", "Failed to set search inactive: %s", e.value());
    }
}

// One start at a time: two threads that started searches together each
// found no earlier search to end, and both searches ran on one ledger.
py::object search(py::object tmpl, py::object n_jobs) {
    // A template that starts a search calls this inside its sandbox; the
    // start's I/O (the per-era initialisation's seed file, the sync
    // manager's consumer count, the earlier search's abort) is the
    // search's own, and was refused there.
    found::SandboxLift lift;
    Hold h(M("_search_start_lock"));
    py::object activation = M_or_none("_search_activation");
    try {
        return search_started(tmpl, n_jobs);
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) undo_interrupted_start(!M_or_none("_search_activation").equal(activation));
        throw;
    }
}

py::object module_status() {
    py::object handle;
    {
        Hold h(M("_search_active_lock"));
        handle = M_or_none("_active_search_handle");
    }
    if (handle.is_none()) {
        const char* advice = "Call tallowmere.search(template) first to start one.";
        py::object st = M("SearchStatus")(py::arg("running") = false, py::arg("error_code") = "NO_ACTIVE_SEARCH",
                                          py::arg("recovery_advice") = advice);
        raise_instance(M("SearchError")("NO_ACTIVE_SEARCH", advice,
                                        "No active search. Call tallowmere.search(template) first to start one.", st));
    }
    return handle.attr(pyname("status"))();
}

bool handle_ended(py::handle h) {
    return flag(h, "_stopped") || truthy(A(h, "_stop_event").attr(pyname("is_set"))()) || !flag(h, "_running");
}

// A worker belongs to the generation of workers current when it is created,
// as the handle's own starts have it. Left to read it at its own start, a
// replacement scheduled late, after an era kill had retired that generation,
// took the next one's and ran on past the kill, untracked, beside the set the
// era's restart started. A handle without generations is left as it is.
void bind_generation(py::handle handle, py::handle t) {
    py::object generation = attr_or_none(handle, "_worker_generation_event");
    if (!generation.is_none()) set(t, "_worker_generation", generation);
}

void spawn_worker(py::object handle, py::object worker_id) {
    if (compare(worker_id, py::int_(0), Py_LT)) return;
    if (handle_ended(handle)) return;
    py::object t = thread(A(handle, "_worker_loop"), py::make_tuple(worker_id), "worker_" + str(worker_id));
    bind_generation(handle, t);
    start_tracked_worker(A(handle, "_worker_threads"), t);
}

void restart_worker(py::object handle, py::object count) {
    if (handle_ended(handle)) return;
    // A count as range() takes it: an integer (a float or a text is the
    // interpreter's TypeError); one past 64 bits is more threads than any
    // start can make.
    py::object index = steal(PyNumber_Index(count.ptr()));
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow) n = overflow > 0 ? LLONG_MAX : 0;
    for (long long i = 0; i < n; ++i) {
        if (handle_ended(handle)) return;
        py::object threads = A(handle, "_worker_threads");
        py::object id = py::int_(static_cast<long long>(py::len(threads)) + i);
        py::object t = thread(A(handle, "_worker_loop"), py::make_tuple(id), "worker_restart_" + std::to_string(i));
        bind_generation(handle, t);
        start_tracked_worker(threads, t);
    }
}

// ------------------------------------------------------------------ direct submission and polling

bool exact_finite_float(py::handle v) {
    return PyFloat_CheckExact(v.ptr()) && std::isfinite(PyFloat_AS_DOUBLE(v.ptr())) && PyFloat_AS_DOUBLE(v.ptr()) > 0.0;
}

void validate_contract(py::object kwargs) {
    auto has = [&](const char* k) { return contains(kwargs, py::str(k)); };
    auto fail = [](const std::string& msg) { raise(PyExc_ValueError, msg); };
    for (const char* retired : {"is_pnl_mi_values", "is_mi_values", "is_mi"})
        if (has(retired)) fail(std::string(retired) + " is no longer supported; provide is_pnl_mi as a scalar");
    if (!has("signal_pool_id")) fail("signal_pool_id is required");
    py::object pool = kwargs["signal_pool_id"];
    if (!is_str(pool) || !truthy(pool)) fail("signal_pool_id must be a non-empty string");
    if (!has("is_stats")) fail("is_stats is required");
    py::object stats = kwargs["is_stats"];
    if (!is_dict(stats)) fail("is_stats must be a dict");
    if (truthy(M("_has_disallowed_mi_contract_field")(stats))) fail("is_stats must not contain MI contract fields");
    if (truthy(M("_has_non_finite_number")(stats))) fail("is_stats values must be finite numbers");
    if (!has("is_pnl_mi")) fail("is_pnl_mi is required");
    if (!truthy(M("_is_finite_number")(kwargs["is_pnl_mi"]))) fail("is_pnl_mi must be a finite scalar number");
    if (!has("expression_elapsed_seconds")) fail("expression_elapsed_seconds is required");
    if (!exact_finite_float(kwargs["expression_elapsed_seconds"])) fail("expression_elapsed_seconds must be a positive float");
}

py::dict submit_kwargs_from_payload(py::object payload, py::object allowed) {
    py::dict data = py::dict(payload);
    M("_validate_submit_contract_kwargs")(data);
    py::object defaults = M("_SUBMIT_KWARG_DEFAULTS");
    py::dict out;
    for (py::handle name : allowed) {
        if (data.contains(name))
            out[name] = data[name];
        else if (contains(defaults, name))
            out[name] = defaults[name];
        else
            raise(PyExc_ValueError, str(name) + " is required");
    }
    return out;
}

bool usable_submission_id(py::handle sid) {
    if (PyLong_Check(sid.ptr())) {
        if (PyBool_Check(sid.ptr())) return false;
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(sid.ptr(), &overflow);
        return overflow == 0;
    }
    if (!PyUnicode_Check(sid.ptr())) return false;
    const int kind = PyUnicode_KIND(sid.ptr());
    if (kind == PyUnicode_1BYTE_KIND) return true;
    const void* data = PyUnicode_DATA(sid.ptr());
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(sid.ptr()); i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) return false;
    }
    return true;
}

py::object details_from_body(py::object body) { return is_mapping(body) ? body : py::object(py::none()); }

py::object result_to_receipt(py::object result, py::object submission_type, py::object Receipt, py::object Rejected) {
    py::object code = A(result, "status_code");
    py::object error = attr_or_none(result, "error");
    const bool has_error = !error.is_none() && truthy(error);
    if (compare(code, py::int_(0), Py_EQ))
        raise(PyExc_ConnectionError, has_error ? str(error) : "transport error during " + str(submission_type) + " submission");
    if (compare(code, py::int_(500), Py_GE))
        raise(PyExc_ConnectionError, "Server error " + str(code) + " during " + str(submission_type) + " submission");
    if (compare(code, py::int_(200), Py_LT) || compare(code, py::int_(299), Py_GT)) {
        py::object body = attr_or_none(result, "body");
        raise_instance(Rejected(code, has_error ? error : py::object(py::str("unknown")), details_from_body(body), body));
    }
    py::object sid = attr_or_none(result, "submission_id");
    if (sid.is_none() || !truthy(sid))
        raise(M("SubmissionProtocolError"), str(submission_type) + " submission response missing required submission_id");
    // The id is bound in the ledger and names the journal entry: an id no
    // database binds (a list, an integer past 64 bits, text with a lone
    // surrogate) would fail its recording at every flush, and the flush that
    // fails holds back every later submission of the search.
    if (!usable_submission_id(sid))
        raise(M("SubmissionProtocolError"), str(submission_type) + " submission response has an unusable submission_id (" +
                                                type_name(sid) + ")");
    return Receipt(sid);
}

// A client call: an unusable answer the client cannot turn into a result
// record is a transport failure here, so the search backs off and resends
// under the same idempotency key instead of discarding the submission. So is
// one whose content coding cannot be undone (a body labelled gzip that is
// not), which the library client refuses with its decoding error before the
// body is looked at.
template <typename F>
py::object client_call(F&& f) {
    try {
        return f();
    } catch (py::error_already_set& e) {
        py::object submit = py::module_::import("tallowmere.submit");
        if (!e.matches(submit.attr(pyname("SignalClientResponseError"))) &&
            !e.matches(submit.attr(pyname("httpx")).attr(pyname("DecodingError"))))
            throw;
        raise_from(PyExc_ConnectionError, str(e.value()), e);
    }
}

// The client is closed however the request ends; a failing close replaces the outcome.
// A client that cannot be built from the settings (a server URL a bearer token
// may not travel to, one httpx cannot parse) says nothing about the payload:
// its error goes on unchanged, marked, so the search's threads keep the
// submission and say why instead of discarding it as refused.
template <typename F>
py::object with_client(F&& f) {
    py::object client;
    try {
        client = M("_build_signal_service_client")();
    } catch (py::error_already_set& e) {
        if (ordinary(e)) mark_client_unbuilt(e.value());
        throw;
    }
    py::object r;
    try {
        r = f(client);
    } catch (py::error_already_set&) {
        py::object close = attr_or_none(client, "close");
        if (callable(close)) close();
        throw;
    }
    py::object close = attr_or_none(client, "close");
    if (callable(close)) close();
    return r;
}

py::object submit_signal_payload(py::object payload) {
    py::object submit = py::module_::import("tallowmere.submit");
    py::object Receipt = submit.attr(pyname("SubmissionReceipt")), Rejected = submit.attr(pyname("SubmissionRejectedError"));
    return with_client([&](py::object client) {
        py::dict kwargs = submit_kwargs_from_payload(payload, M("_SIGNAL_SUBMIT_KWARGS"));
        py::object result = client_call([&] {
            return steal(PyObject_Call(client.attr(pyname("submit_signal")).ptr(), py::tuple().ptr(), kwargs.ptr()));
        });
        return result_to_receipt(result, py::str("signal"), Receipt, Rejected);
    });
}

py::object poll_status_internal(py::object submission_id) {
    py::object submit = py::module_::import("tallowmere.submit");
    py::object Status = submit.attr(pyname("SubmissionStatus")), Rejected = submit.attr(pyname("SubmissionRejectedError"));
    return with_client([&](py::object client) {
        py::object result = client_call([&] { return client.attr(pyname("get_signal_status"))(submission_id); });
        py::object code = A(result, "status_code");
        py::object error = attr_or_none(result, "error");
        const bool has_error = !error.is_none() && truthy(error);
        if (compare(code, py::int_(0), Py_EQ))
            raise(PyExc_ConnectionError, has_error ? str(error) : "transport error while polling " + str(submission_id));
        if (compare(code, py::int_(500), Py_GE))
            raise(PyExc_ConnectionError, "Server error " + str(code) + " while polling " + str(submission_id));
        py::object body = attr_or_none(result, "body");
        if (compare(code, py::int_(200), Py_LT) || compare(code, py::int_(299), Py_GT))
            raise_instance(Rejected(code, has_error ? error : py::object(py::str("unknown")), details_from_body(body), body));
        py::object b = is_mapping(body) ? body : py::object(py::dict());
        py::dict kw;
        put(kw, "submission_id", submission_id);
        put(kw, "status", get(b, "status", py::str("is_validating")));
        put(kw, "is_stats", contains(b, py::str("is_stats")) ? py::object(b["is_stats"]) : py::object(py::dict()));
        for (const char* f : {"payment", "rejection_reason", "signal_pool_id", "is_correlation", "is_pnl_mi",
                              "agent_is_pnl_mi", "is_weights_mi", "failure_reason", "failure_detail"})
            put(kw, f, get(b, f));
        return call_kw(Status, py::tuple(), kw);
    });
}

py::object submit_signal(py::object graph, py::object universe_id, py::object signal_pool_id, py::object is_stats,
                         py::object is_pnl_mi, py::object elapsed, py::object metaparameters, py::object search_state) {
    py::dict payload;
    payload["graph"] = graph;
    payload["universe_id"] = universe_id;
    payload["signal_pool_id"] = signal_pool_id;
    payload["is_stats"] = is_stats;
    payload["is_pnl_mi"] = is_pnl_mi;
    payload["expression_elapsed_seconds"] = elapsed;
    payload["metaparameters"] = metaparameters;
    payload["search_state"] = search_state;
    return M("_submit_signal_payload")(payload);
}

// ------------------------------------------------------------------ ledger management

py::object manage(py::object method, py::dict kwargs) {
    M("_raise_if_management_blocked")();
    return steal(PyObject_Call(M("_call_management_tracker").ptr(), py::make_tuple(method).ptr(), kwargs.ptr()));
}

}  // namespace

void init_entry(py::module_& m) {
    // The module shows no pybind11 signature lines (its docstrings are exact), so each
    // public call's doc leads with a text signature that inspect and help() read.
    m.attr(pyname("_search_start_lock")) = lib().threading.attr(pyname("RLock"))();
    m.def("search", &search, py::arg("template"), py::arg("n_jobs") = 1,
          "search(template, n_jobs=1)\n--\n\n"
          "Start a search: the template receives a SearchContext on each worker thread. Returns the running SearchHandle.");
    m.def("status", &module_status, "status()\n--\n\nThe SearchStatus of the search started last.");
    m.def("inject_heartbeat", []() {}, "inject_heartbeat()\n--\n\nA hook called once per search start; a host may rebind it.");
    m.def("_spawn_worker", &spawn_worker, py::arg("handle"), py::arg("worker_id"));
    m.def("_restart_worker", &restart_worker, py::arg("handle"), py::arg("count"));
    m.def("_validate_submit_contract_kwargs", &validate_contract, py::arg("kwargs"));
    m.def("_submit_kwargs_from_payload", &submit_kwargs_from_payload, py::arg("payload"), py::arg("allowed"));
    m.def("_details_from_body", &details_from_body, py::arg("body"));
    m.def("_result_to_receipt", &result_to_receipt, py::arg("result"), py::arg("submission_type"),
          py::arg("SubmissionReceipt"), py::arg("SubmissionRejectedError"));
    m.def("_submit_signal_payload", &submit_signal_payload, py::arg("payload"));
    m.def("_poll_status_internal", &poll_status_internal, py::arg("submission_id"));
    m.def("submit_signal", &submit_signal, py::arg("graph"), py::arg("universe_id"), py::arg("signal_pool_id"),
          py::arg("is_stats"), py::arg("is_pnl_mi"), py::arg("expression_elapsed_seconds"), py::kw_only(),
          py::arg("metaparameters") = py::none(), py::arg("search_state") = py::none(),
          "submit_signal(graph, universe_id, signal_pool_id, is_stats, is_pnl_mi, expression_elapsed_seconds, "
          "*, metaparameters=None, search_state=None)\n--\n\n"
          "Submit one signal to the signal service; returns its SubmissionReceipt.\n\n"
          "is_stats is a dict of the backtest statistics (a SimulationResult's stats is a BacktestStats "
          "record: pass its numeric fields as a dict), is_pnl_mi a finite number and "
          "expression_elapsed_seconds a positive float; a malformed argument is a ValueError, and a "
          "submission the service refuses raises SubmissionRejectedError, whose details hold the service's "
          "answer (for 422 invalid_submission, the field and what is wrong with it).");
    m.def("poll_status", [](py::object sid) { return M("_poll_status_internal")(sid); }, py::arg("submission_id"),
          "poll_status(submission_id)\n--\n\nThe service's SubmissionStatus of one submission.\n\n"
          "A query the service refuses raises SubmissionRejectedError (404 not_found for an id it does not "
          "know or that another wallet submitted).");
    m.def("delete_evaluations", [](py::object eval_type, py::object keep_last) {
              py::dict kw;
              kw["eval_type"] = eval_type;
              kw["keep_last"] = keep_last;
              return manage(py::str("delete_evaluations"), kw);
          },
          py::arg("eval_type") = py::none(), py::arg("keep_last") = 50000,
          "delete_evaluations(eval_type=None, keep_last=50000)\n--\n\n"
          "Prune the configured data directory's ledger to its newest keep_last evaluations per table.");
    m.def("delete_failed_evaluations", [](py::object eval_type) {
              py::dict kw;
              kw["eval_type"] = eval_type;
              return manage(py::str("delete_failed_evaluations"), kw);
          },
          py::arg("eval_type") = py::none(),
          "delete_failed_evaluations(eval_type=None)\n--\n\nDelete the evaluations that failed the thresholds.");
    m.def("get_db_info", []() { return manage(py::str("get_db_info"), py::dict()); },
          "get_db_info()\n--\n\nSize and row counts of the configured data directory's ledger.");
}

}  // namespace tmn::blueprints::run
