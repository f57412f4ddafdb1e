// The era monitor of one manager: polls /era/current, logs announced
// closes, starts the transition when the era closes or a new one appears,
// and lets the searches resume when a close is called off.
#include "common.hpp"
#include "py/error_text.hpp"
#include "py/exit_park.hpp"

namespace tmn::sync {

namespace {

// The era id as a number when it reads as one. The platform may spell it as
// text ("8", which the transition's own checks accept as 8) and a held
// manifest keeps the value it was given: compared as they came, "8" and 8
// were two eras, so the era in place started a transition (the searches
// stopped and restarted, an "era_change" nudge sent) and a called-off close
// was taken for a new era. A value that is no number stays as it is.
py::object era_number(py::handle value) {
    if (value.is_none()) return py::none();
    PyObject* n = PyNumber_Long(value.ptr());
    if (n) return steal(n);
    if (!(PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
          PyErr_ExceptionMatches(PyExc_OverflowError)))
        throw py::error_already_set();
    PyErr_Clear();
    return borrow(value);
}

void era_thread_init(py::object self, py::object server_url, py::object get_token, py::object sync_manager,
                     py::object era_poll_interval_s, py::object kill_searches_fn, py::object restart_searches_fn) {
    lib().validate_bearer_transport_url(server_url);
    check_poll_interval(era_poll_interval_s, "era_poll_interval_s");
    set(self, "_server_url", server_url);
    set(self, "_get_token", get_token);
    set(self, "_sync_manager", sync_manager);
    set(self, "_poll_interval", era_poll_interval_s);
    set(self, "_kill_searches_fn", kill_searches_fn);
    set(self, "_restart_searches_fn", restart_searches_fn);
    set(self, "_thread", py::none());
    set(self, "_stop_event", lib().threading.attr("Event")());
    set(self, "_started", py::bool_(false));
    set(self, "_last_known_era_id", py::none());
    set(self, "_in_closing", py::bool_(false));
    set(self, "_transition_failed", py::bool_(false));
    set(self, "_last_transition_error", py::none());
}

void mark_transition_failed(py::object self, py::object context, py::object exc) {
    set(self, "_transition_failed", py::bool_(true));
    set(self, "_last_transition_error", cat({context, ": ", error_text(exc)}));
    log("warning", "Trigger era transition (%s) failed: %s", context, exc);
}

void clear_transition_failed(py::object self) {
    set(self, "_transition_failed", py::bool_(false));
    set(self, "_last_transition_error", py::none());
}

void announce(py::handle next_close) {
    log("info", "Scheduled close announced at %s. Continue normal operation.", next_close);
}

void trigger(py::object self, py::handle era_id) {
    A(A(self, "_sync_manager"), "trigger_era_transition")(
        py::arg("new_era_id") = era_id, py::arg("kill_searches_fn") = A(self, "_kill_searches_fn"),
        py::arg("restart_searches_fn") = A(self, "_restart_searches_fn"));
}

void closing_steps(py::object self, py::object era_id, py::object next_close) {
    set(self, "_in_closing", py::bool_(true));
    announce(next_close);
    try {
        trigger(self, era_id);
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        A(self, "_mark_transition_failed")("closing", e.value());
        // An attempt that sent the searches back to work is tried again at
        // the next poll rather than never while the era stays closing.
        if (truthy(attr_or(e.value(), "_searches_restarted", py::bool_(false))))
            set(self, "_in_closing", py::bool_(false));
        return;
    }
    A(self, "_clear_transition_failed")();
}

void new_era_steps(py::object self, py::object era_id) {
    py::object previous = era_number(A(self, "_last_known_era_id"));
    set(self, "_in_closing", py::bool_(false));
    try {
        trigger(self, era_id);
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        A(self, "_mark_transition_failed")("new era", e.value());
        return;
    }
    // A transition superseded on the way ends in a later era than the one
    // asked for. Recorded as the one asked for, the next poll took the era in
    // place for a new one and ran it again: the searches stopped and restarted
    // once more, every live file hashed again and a second nudge sent.
    py::object reached = era_id;
    py::object manifest = A(A(self, "_sync_manager"), "_manifest");
    if (!manifest.is_none()) {
        py::object held = era_number(A(manifest, "era_id"));
        if (PyLong_Check(held.ptr()) && PyLong_Check(era_id.ptr()) && compare(held, era_id, Py_GT)) reached = held;
    }
    set(self, "_last_known_era_id", reached);
    A(self, "_clear_transition_failed")();
    try {
        py::module_::import("tallowmere.bot_enrolment")
            .attr("update_nudge")("era_change", py::arg("new_era_id") = reached, py::arg("previous_era_id") = previous);
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        log("warning", "update_nudge call failed: %s", e.value());
    }
}

void cancelled_close_steps(py::object self) {
    log("info", "Era transition cancelled — resuming normal operation.");
    set(self, "_in_closing", py::bool_(false));
    py::object restart = A(self, "_restart_searches_fn");
    if (!restart.is_none()) attempt(restart, "warning", "Restart searches callback failed: %s");
}

void era_poll_once(py::object self) {
    Lib& l = lib();
    try {
        py::object token = A(self, "_get_token")();
        Triple answer = unpack3(A(l.module, "_http_get")(cat({A(self, "_server_url"), "/era/current"}), token,
                                                         py::arg("max_bytes") = STATUS_DOC_MAX_BYTES + 1));
        if (!eq(answer.status, py::int_(200))) return;
        py::object record = normalize_era_current(decode_status_doc(answer.body, "Era"));
        py::object era_id = era_number(get(record, "era_id"));
        py::object state = get(record, "state", py::str("active"));
        py::object next_close = get(record, "next_closing_at");
        if (text_eq(state, "active") && !next_close.is_none()) announce(next_close);
        py::object known = era_number(A(self, "_last_known_era_id"));
        bool in_closing = truthy(A(self, "_in_closing"));
        if (in_closing && text_eq(state, "active") && eq(era_id, known))
            cancelled_close_steps(self);
        else if (text_eq(state, "closing") && !in_closing)
            closing_steps(self, era_id, next_close);
        else if (!era_id.is_none() && !known.is_none() && !eq(era_id, known))
            new_era_steps(self, era_id);
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        log("warning", "Era poll failed: %s", e.value());
    }
}

void run_until(py::object self, py::object stop) {
    py::object poll = A(self, "_poll_once");
    poll();
    for (;;) {
        if (truthy(stop.attr("is_set")())) return;
        py::object interval = poll_wait_seconds(A(self, "_poll_interval"));
        // Parked if the interpreter ends the thread while it waits: a daemon
        // thread woken at finalisation (the manager's last consumer released
        // by a collected handle, say) must not unwind through this frame.
        steal(tmn::parked_call(stop.attr("wait").ptr(), py::make_tuple(interval).ptr(), nullptr));
        if (truthy(stop.attr("is_set")())) return;
        poll();
    }
}

void run(py::object self) { run_until(self, A(self, "_stop_event")); }

void era_start(py::object self) {
    Lib& l = lib();
    if (truthy(A(self, "_started"))) fail(l.StateError, py::str("EraThread already started"));
    // Every start has its own stop event: a thread still finishing a poll
    // after an earlier stop keeps its own set event and ends.
    py::object stop = l.threading.attr("Event")();
    set(self, "_stop_event", stop);
    set(self, "_started", py::bool_(true));
    py::object manifest = A(A(self, "_sync_manager"), "_manifest");
    if (!manifest.is_none()) set(self, "_last_known_era_id", era_number(A(manifest, "era_id")));
    py::cpp_function body([self, stop]() { run_until(self, stop); });
    py::object t = l.threading.attr("Thread")(py::arg("target") = body, py::arg("daemon") = true);
    set(self, "_thread", t);
    start_marked_thread(self, t, "_thread", "_started");
}

void era_stop(py::object self) {
    if (!truthy(A(self, "_started"))) return;
    A(self, "_stop_event").attr("set")();
    py::object t = A(self, "_thread");
    if (!t.is_none() && !t.is(lib().threading.attr("current_thread")())) t.attr("join")(10.0);
    set(self, "_started", py::bool_(false));
}

bool era_is_alive(py::object self) {
    py::object t = A(self, "_thread");
    return !t.is_none() && truthy(t.attr("is_alive")());
}

}  // namespace

void add_era_thread_methods(py::dict& ns) {
    ns["__init__"] = method_object("__init__", &era_thread_init, py::arg("server_url"), py::arg("get_token"),
                                   py::arg("sync_manager"), py::arg("era_poll_interval_s") = 600.0,
                                   py::arg("kill_searches_fn") = py::none(),
                                   py::arg("restart_searches_fn") = py::none());
    ns["start"] = method_object("start", &era_start, "Start the monitor thread.");
    ns["stop"] = method_object("stop", &era_stop, "Stop the monitor thread, waiting up to 10 seconds.");
    ns["is_alive"] = method_object("is_alive", &era_is_alive, "Whether the thread of the latest start runs.");
    ns["_run"] = method_object("_run", &run, "Body of the monitor thread.");
    ns["_poll_once"] = method_object("_poll_once", &era_poll_once, "One poll of /era/current and the action it calls for.");
    ns["_mark_transition_failed"] = method_object("_mark_transition_failed", &mark_transition_failed,
                                                  py::arg("context"), py::arg("exc"), "Record a failed transition.");
    ns["_clear_transition_failed"] =
        method_object("_clear_transition_failed", &clear_transition_failed, "Clear the failure record.");
}

}  // namespace tmn::sync
