// SimulationHandle: one simulation run in the background. The constructor
// starts the pipeline thread and returns after a short handshake; status()
// and cancel() work from any thread; result() joins the thread, writes the
// deferred ledger record once and gives back the sync-manager hold.
//
// `_lock` (a plain threading.Lock, not re-entrant) guards the status, the
// cancel flag, the result, the error and the deferred record. It is never
// held across a call into the runtime, the sync manager's acquire or the
// phase callback; result() holds it while it writes the record and releases.
#include <unistd.h>

#include "common.hpp"
#include "py/plain_snapshot.hpp"

namespace tmn::sim {

namespace {

py::object monotonic() { return lib().time_monotonic(); }

py::object elapsed(py::handle self) {
    return steal(PyNumber_Subtract(monotonic().ptr(), self.attr("_start_time").ptr()));
}

py::object new_status(py::object phase, py::object progress, py::object message, py::object era_id,
                      py::object elapsed_s) {
    return mattr("SimulationStatus")(phase, progress, message, era_id, elapsed_s);
}

py::object cancelled_error() { return mattr("CancelledError")("Simulation cancelled"); }

// The status a cancel() leaves, with the era id and the elapsed time now;
// called with `_lock` held.
py::object cancelled_status(py::handle self) {
    return new_status(py::str("cancelled"), py::float_(0.0), py::str("Simulation cancelled by user."),
                      self.attr("_status").attr("era_id"), elapsed(self));
}

void init_handle(py::object self, py::object graph, py::object universe_id, py::object expression_type,
                 py::object metaparameters, py::object include_correlation, py::object include_mi, py::object record,
                 py::object return_series, py::object return_weights, py::object selected_pool_id,
                 py::object selected_pool_kind, py::object fail_fast) {
    // The run reads the graph and the metaparameters on its own thread, up
    // to the ledger row written at result(): a caller that reuses or edits
    // its mapping after the call (one graph changed between simulations)
    // must not change what this run validates, evaluates and records.
    self.attr("_graph") = plain_snapshot(graph);
    self.attr("_universe_id") = universe_id;
    self.attr("_universe_rule_id") = py::none();
    self.attr("_expression_type") = expression_type;
    self.attr("_metaparameters") = plain_snapshot(metaparameters);
    self.attr("_include_correlation") = include_correlation;
    self.attr("_include_mi") = include_mi;
    self.attr("_record") = record;
    self.attr("_return_series") = return_series;
    self.attr("_return_weights") = return_weights;
    self.attr("_selected_pool_id") = mattr("_validate_selected_pool_id")(
        selected_pool_id, mattr("_selected_pool_field_name")(expression_type));
    if (selected_pool_kind.is_none())
        selected_pool_kind = py::str(str_eq(expression_type, "STRATEGY") ? "strategy" : "signal");
    self.attr("_selected_pool_kind") = selected_pool_kind;
    self.attr("_fail_fast") = fail_fast;

    // An injected era configuration that offers no lookup is the run's error
    // (its first step reads it again and fails): the entry point still
    // returns the handle, whose result() and status report it.
    py::object charter = mattr("_cycle_charter");
    py::object era_id = py::int_(0);
    if (!charter.is_none()) {
        try {
            era_id = get_or(charter, "era_id", py::int_(0));
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
        }
    }
    py::object threading = lib().threading;
    self.attr("_lock") = threading.attr("Lock")();
    self.attr("_status") = new_status(py::str("syncing"), py::float_(0.0), py::str("Syncing data from server..."),
                                      era_id, py::float_(0.0));
    self.attr("_result") = py::none();
    self.attr("_error") = py::none();
    self.attr("_cancelled") = false;
    self.attr("_done_event") = threading.attr("Event")();
    self.attr("_start_time") = monotonic();
    self.attr("_acquired") = false;
    self.attr("_result_retrieved") = false;
    self.attr("_pipeline_acquired") = false;
    self.attr("_released") = false;
    self.attr("_pending_recording") = py::none();
    self.attr("_acquire_done") = threading.attr("Event")();
    self.attr("_post_acquire_gate") = threading.attr("Event")();
    self.attr("_thread_done") = threading.attr("Event")();
    py::object thread = threading.attr("Thread")(py::arg("target") = self.attr("_run_pipeline"),
                                                 py::arg("daemon") = true);
    self.attr("_thread") = thread;
    py::object running = py::getattr(module(), "_running_simulations", py::none());
    if (!running.is_none()) running.attr("add")(self);
    try {
        thread.attr("start")();
        self.attr("_acquire_done").attr("wait")(0.1);
    } catch (py::error_already_set&) {
        // Ctrl-C (a notebook's interrupt) once the thread may run: the caller
        // gets no handle, so the run is cancelled and let past its gate, to
        // end at its next stage instead of going on unseen to its end.
        self.attr("cancel")();
        self.attr("_post_acquire_gate").attr("set")();
        throw;
    }
    self.attr("_post_acquire_gate").attr("set")();
}

void update_status(py::object self, py::object phase, py::object progress, py::object message) {
    {
        LockHold hold(self.attr("_lock"));
        py::object era_id = self.attr("_status").attr("era_id");
        self.attr("_status") = new_status(phase, progress, message, era_id, elapsed(self));
    }
    py::object callback = mattr("_set_phase");
    if (callback.is_none()) return;
    try {
        call_parked(callback, py::make_tuple(phase));
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        log("warning", "Failed to set simulation phase '%s': %s", {phase, e.value()});
    }
}

void check_cancelled(py::object self) {
    LockHold hold(self.attr("_lock"));
    if (truthy(self.attr("_cancelled"))) raise_instance(cancelled_error());
}

// The thread's entry: the pipeline inside one guarded block, the
// cancellation and error handlers, and the final clause that publishes the
// acquire note and opens every event however the run ended.
void run_pipeline(py::object self) {
    bool acquired = false;
    auto final_clause = [&] {
        {
            LockHold hold(self.attr("_lock"));
            self.attr("_pipeline_acquired") = acquired;
        }
        self.attr("_acquire_done").attr("set")();
        self.attr("_post_acquire_gate").attr("set")();
        self.attr("_done_event").attr("set")();
        self.attr("_thread_done").attr("set")();  // the thread's last step: result() waits for it
    };
    try {
        try {
            run_pipeline_body(self, acquired);
            // A cancel() after the run's last check was overwritten by its
            // "complete": the status read "Results available." while result()
            // raised CancelledError. The run ends as the cancel left it.
            LockHold hold(self.attr("_lock"));
            if (truthy(self.attr("_cancelled")) && !str_eq(self.attr("_status").attr("phase"), "cancelled"))
                self.attr("_status") = cancelled_status(self);
        } catch (py::error_already_set& e) {
            // Every error ends the run visibly, also one whose text cannot be
            // had, an exit request or an interrupt (which then still ends the
            // thread): left unstored, result() returned None as for a success
            // and the status stayed at the stage the run had reached.
            const bool is_ordinary = ordinary(e);
            const bool cancelled = is_ordinary && e.matches(mattr("CancelledError"));
            py::object error = cancelled ? cancelled_error() : borrow(e.value());
            auto store = [&] {
                LockHold hold(self.attr("_lock"));
                self.attr("_error") = error;
            };
            try {
                if (cancelled)
                    update_status(self, py::str("cancelled"), py::float_(0.0),
                                  py::str("Simulation cancelled by user."));
                else
                    update_status(self, py::str("error"), py::float_(0.0), cat({"Error: ", error_text(error)}));
            } catch (...) {
                store();
                throw;
            }
            store();
            if (!is_ordinary) throw;
        }
    } catch (...) {
        final_clause();
        throw;
    }
    final_clause();
}

py::object status(py::object self) {
    LockHold hold(self.attr("_lock"));
    py::object s = self.attr("_status");
    return new_status(s.attr("phase"), s.attr("progress"), s.attr("message"), s.attr("era_id"), elapsed(self));
}

// Called with `_lock` held by result(). The hold goes back to the manager
// the thread acquired: a later injection (another login) may have replaced
// the module's, whose count this release would take down instead.
void do_release(py::object self) {
    if (truthy(self.attr("_pipeline_acquired")) && !truthy(self.attr("_released"))) {
        self.attr("_released") = true;
        py::object manager = attr_or_none(self, "_held_sync_manager");
        if (manager.is_none()) manager = mattr("_sync_manager");
        manager.attr("release")();
    }
}

py::object result(py::object self) {
    // The thread's end is waited for on an event it sets last, then joined.
    // Thread.join cut short by Ctrl-C (a notebook's interrupt) marks the
    // thread ended while it still runs: the next result() went on at once,
    // returned None, gave the sync hold back under the running pipeline, and
    // the run's record was never written.
    // Called on the run's own thread (from a phase callback or a runtime
    // callable) the wait could never end: the join refuses that call instead.
    py::object thread = self.attr("_thread");
    if (!lib().threading.attr("current_thread")().is(thread)) self.attr("_thread_done").attr("wait")();
    thread.attr("join")();
    LockHold hold(self.attr("_lock"));
    py::object error = self.attr("_error");
    if (!error.is_none()) {
        self.attr("_do_release")();
        raise_instance(error);
    }
    py::object pending = self.attr("_pending_recording");
    if (!pending.is_none()) {
        auto [expression_type, payload] = unpack2(pending);
        self.attr("_pending_recording") = py::none();
        py::object tracker = mattr("_search_tracker");
        const char* op = str_eq(expression_type, "SIGNAL") ? "record_signal_evaluation" : "record_strategy_evaluation";
        steal(PyObject_Call(tracker.attr(op).ptr(), py::tuple().ptr(), builtins().attr("dict")(payload).ptr()));
    }
    self.attr("_result_retrieved") = true;
    self.attr("_do_release")();
    return self.attr("_result");
}

void cancel(py::object self) {
    LockHold hold(self.attr("_lock"));
    if (str_eq(self.attr("_status").attr("phase"), "cancelled")) return;
    if (truthy(self.attr("_result_retrieved"))) return;
    self.attr("_cancelled") = true;
    self.attr("_pending_recording") = py::none();
    self.attr("_status") = cancelled_status(self);
    self.attr("_error") = cancelled_error();
    self.attr("_done_event").attr("set")();
}

// A handle dropped without result() still holds its consumer count on the
// sync manager, which would keep the manager's threads alive for good: give
// the hold back once when the handle is collected, to the manager the thread
// acquired (a later injection may have replaced the module's). `_released`
// makes it once only, whichever of result() and collection comes first.
void finalize(py::object self) {
    try {
        py::object pipeline_acquired = attr_or(self, "_pipeline_acquired", py::bool_(false));
        py::object released = attr_or(self, "_released", py::bool_(true));
        if (!truthy(pipeline_acquired) || truthy(released)) return;
        self.attr("_released") = true;
        py::object manager = attr_or_none(self, "_held_sync_manager");
        if (manager.is_none()) return;
        // The collector may run this on a thread inside the manager's own
        // acquire or release: the manager's finaliser release never waits there.
        py::object via = attr_or_none(manager, "_finalizer_release");
        if (via.is_none()) via = manager.attr("release");
        via();
    } catch (py::error_already_set& e) {
        try {
            log("warning", "Failed to release the sync manager of a dropped simulation: %s", {e.value()});
        } catch (py::error_already_set&) {
        }
    }
}

// A simulation still running when the interpreter exits (a script that ends
// without result()) is cancelled while the interpreter is whole, and its
// thread given a few seconds to leave at the next stage. Left running, the
// daemon thread was ended by the interpreter in the middle of the pipeline's
// native code (or a library's) at finalisation, which crashed the process.
// Nothing is lost: the run's record is written by result() only. Only the
// process whose simulations they are cancels them: the one that loaded the
// module, or a child forked from it, which forgets the parent's at the fork
// (below) and owns those it starts itself.
constexpr double EXIT_WAIT_SECONDS = 5.0;

long long& simulations_owner_pid() {
    static long long pid = static_cast<long long>(getpid());
    return pid;
}

void cancel_simulations_at_exit() {
    if (static_cast<long long>(getpid()) != simulations_owner_pid()) return;
    py::object running = py::getattr(module(), "_running_simulations", py::none());
    if (running.is_none()) return;
    py::list handles(running);
    for (py::handle h : handles) {
        try {
            if (truthy(h.attr("_thread").attr("is_alive")())) h.attr("cancel")();
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
        }
    }
    const double until = monotonic().cast<double>() + EXIT_WAIT_SECONDS;
    for (py::handle h : handles) {
        try {
            const double left = until - monotonic().cast<double>();
            if (left <= 0.0) break;
            h.attr("_thread").attr("join")(left);
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
        }
    }
}

// A process forked while simulations run (os.fork, a multiprocessing "fork"
// child) holds copies of the parent's handles, but none of their threads,
// and a copy of the shared data sync as it stood: a sync that a parent's
// run was leading is "in progress" here for ever (every run of the child
// waited 30 s for it and failed), and a lock that a parent's thread held at
// the fork stays held (the child's next run, or a copy's result(), waited
// without end). In the child the shared sync starts idle with fresh locks,
// and the parent's runs are not this process's: each copy holds no sync
// count and no record of the parent's (the parent gives back and records
// its own), has a fresh lock and events, and a copy of a run still going at
// the fork ends cancelled, so its result() raises at once. Those the child
// starts are its own, cancelled at its exit.
void forget_parent_simulations_after_fork() {
    simulations_owner_pid() = static_cast<long long>(getpid());
    try {
        py::object threading = lib().threading;
        py::object new_lock = threading.attr("Lock"), new_event = threading.attr("Event");
        mset("_sync_lock", new_lock());
        mset("_sync_event", new_event());
        mset("_sync_in_progress", py::bool_(false));
        mset("_sync_exception_cache", py::none());
        py::object running = py::getattr(module(), "_running_simulations", py::none());
        if (running.is_none()) return;
        for (py::handle h : py::list(running)) {
            const bool ended = truthy(h.attr("_thread_done").attr("is_set")());
            h.attr("_lock") = new_lock();
            h.attr("_released") = true;
            h.attr("_pending_recording") = py::none();
            if (!ended) {
                h.attr("_cancelled") = true;
                h.attr("_error") = cancelled_error();
                h.attr("_status") = new_status(py::str("cancelled"), py::float_(0.0),
                                               py::str("Simulation cancelled by user."),
                                               h.attr("_status").attr("era_id"), elapsed(h));
            }
            for (const char* name : {"_acquire_done", "_post_acquire_gate", "_done_event", "_thread_done"}) {
                py::object fresh = new_event();
                if (!ended || truthy(h.attr(name).attr("is_set")())) fresh.attr("set")();
                py::setattr(h, name, fresh);
            }
        }
        running.attr("clear")();
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("forgetting the parent's simulations in a forked child");
    }
}

}  // namespace

void bind_handle(py::module_& m) {
    m.attr("_running_simulations") = py::module_::import("weakref").attr("WeakSet")();
    simulations_owner_pid();  // the loading process's
    m.def("_cancel_simulations_at_exit", &cancel_simulations_at_exit);
    py::module_::import("atexit").attr("register")(m.attr("_cancel_simulations_at_exit"));
    py::module_::import("os").attr("register_at_fork")(
        py::arg("after_in_child") = py::cpp_function(&forget_parent_simulations_after_fork));
    py::dict ns = class_namespace(m, "Handle to a running simulation.");
    ns["__init__"] = method_object("__init__", &init_handle, py::arg("graph"), py::arg("universe_id"),
                                   py::arg("expression_type"), py::arg("metaparameters") = py::none(),
                                   py::arg("include_correlation") = true, py::arg("include_mi") = true,
                                   py::arg("record") = true, py::arg("return_series") = false,
                                   py::arg("return_weights") = false, py::arg("selected_pool_id") = py::none(),
                                   py::arg("selected_pool_kind") = py::none(), py::arg("fail_fast") = true);
    ns["_update_status"] = method_object("_update_status", &update_status, py::arg("phase"),
                                         py::arg("progress") = 0.0, py::arg("message") = "");
    py::object module_name = m.attr("__name__");
    ns["_check_cancelled"] = annotated_function(py::cpp_function(&check_cancelled), "_check_cancelled", module_name,
                                                "Check if cancelled and raise CancelledError if so.", py::dict(),
                                                "SimulationHandle._check_cancelled");
    ns["_run_pipeline"] = annotated_function(py::cpp_function(&run_pipeline), "_run_pipeline", module_name,
                                             "Execute the 10-phase pipeline in a background thread.", py::dict(),
                                             "SimulationHandle._run_pipeline");
    ns["status"] = method_object("status", &status,
                                 py::doc("The run's current SimulationStatus (phase, progress, message); "
                                         "callable from any thread."));
    ns["_do_release"] = annotated_function(py::cpp_function(&do_release), "_do_release", module_name,
                                           "Release sync_manager if it was acquired and not yet released.", py::dict(),
                                           "SimulationHandle._do_release");
    ns["result"] = method_object("result", &result,
                                 py::doc("Wait for the run to end and return its SimulationResult, recording it "
                                         "in the ledger once; raises the run's error when it failed or was "
                                         "cancelled."));
    ns["cancel"] = method_object("cancel", &cancel,
                                 py::doc("Ask the run to stop at its next check; a run not yet complete ends cancelled and its result() raises "
                                         "CancelledError."));
    ns["__del__"] = method_object("__del__", &finalize);
    // A copy would share the run's thread and lock but keep flags of its own:
    // its collection or result() gave the sync-manager hold back a second
    // time and its result() wrote the record again. Refused, as a thread is.
    ns["__reduce_ex__"] = method_object(
        "__reduce_ex__",
        [](py::object self, py::object) -> py::object {
            raise(PyExc_TypeError, "cannot pickle '" + type_name(self) + "' object");
        },
        py::arg("protocol"));
    make_class(m, "SimulationHandle", py::make_tuple(builtins().attr("object")), ns);
}

}  // namespace tmn::sim
