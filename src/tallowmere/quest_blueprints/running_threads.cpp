// The search handle's threads from start to stop: start-up, the supervisor,
// stop and release, workers, the era thread and era events, the replacement
// abort, the status report, the submission and polling loops, and waits.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "foundations.hpp"
#include "handle.hpp"
#include "parts.hpp"
#include "py/exit_park.hpp"
#include "running.hpp"

namespace tmn::blueprints::run {

namespace {

constexpr int THRESHOLD_FALLBACK = 10;
constexpr double WORKER_JOIN_SECONDS = 5.0;
constexpr int WORKER_RUN_LIMIT = 20;

int failure_threshold() {
    py::object v = M_or_none("_INFRASTRUCTURE_FAILURE_THRESHOLD");
    return v.is_none() ? THRESHOLD_FALLBACK : v.cast<int>();
}
double constant(const char* name, double fallback) {
    py::object v = M_or_none(name);
    return v.is_none() ? fallback : v.cast<double>();
}

bool event_set(py::handle ev) { return truthy(ev.attr(pyname("is_set"))()); }
bool stop_set(py::handle self) { return event_set(A(self, "_stop_event")); }
bool running(py::handle self) { return flag(self, "_running"); }
bool replacement_abort_requested(py::handle self) { return truthy(A(self, "_replacement_abort_requested")()); }
bool alive(py::handle t) { return truthy(t.attr(pyname("is_alive"))()); }

void interruptible_wait_(py::handle ev, double timeout);
py::object start_worker(py::object self, py::object worker_id, const std::string& name);
py::object era_change_lock(py::object self);

// ------------------------------------------------------------------ interruptible waits

bool interruptible_wait(py::object stop_event, py::object timeout) {
    // The deadline in the interpreter's arithmetic: a timeout that is no
    // number (None, a text) or too large for a float fails as the sum does.
    // The handle's monotonic clock, as its back-off windows are.
    py::object host_clock = lib().time.attr(pyname("monotonic"));
    py::object clock = attr_or(mod(), "_monotonic_clock", host_clock);
    py::object deadline = steal(PyNumber_Add(clock().ptr(), timeout.ptr()));
    // A threading.Event is waited on for the time that is left: it wakes at
    // once when set. Polled every 50 ms instead, the supervisor, era and
    // polling threads each took the interpreter lock 20 times a second. On a
    // clock other than the host's the time left says nothing of the host's
    // seconds: that wait is sliced as the plain sleep is.
    const bool waitable = is_instance(stop_event, lib().threading.attr(pyname("Event")));
    const bool host_seconds = clock.is(host_clock);
    while (true) {
        if (event_set(stop_event)) break;
        py::object now = clock();
        if (!compare(now, deadline, Py_LT)) break;
        if (waitable) {
            // At most a minute at a time: a lock's wait refuses a timeout past its own bound.
            const double left = steal(PyNumber_Float(steal(PyNumber_Subtract(deadline.ptr(), now.ptr())).ptr())).cast<double>();
            stop_event.attr(pyname("wait"))(host_seconds ? std::min(left, 60.0) : 0.05);
        } else
            sleep(0.05);
    }
    return event_set(stop_event);
}

void interruptible_wait_(py::handle ev, double timeout) {
    A(mod().attr(pyname("_SearchHandleImpl")), "_interruptible_wait")(ev, timeout);
}

// ------------------------------------------------------------------ evaluation processes

// The evaluator's worker processes, an optional operation of the runtime's
// evaluator: started with the workers (the module's _EVALUATION_PROCESSES
// turns them off), supervised every cycle, stopped with the search. A
// failure is logged; the workers then evaluate in this process.
void evaluation_processes(py::handle self, const char* op, py::handle arg = py::handle()) {
    py::object bt = attr_or_none(self, "_backtester");
    if (bt.is_none()) return;
    py::object fn = attr_or_none(bt, op);
    if (fn.is_none() || !PyCallable_Check(fn.ptr())) return;
    try {
        if (arg) fn(arg);
        else fn();
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        log("warning", "Evaluation processes: %s failed: %s", py::str(op), e.value());
    }
}

// The evaluator is the runtime's, shared by every search of the process, and
// a start replaces whatever processes it ran: they belong to the handle that
// started them last (its owner id, by evaluator). A handle whose processes
// another has since replaced leaves them alone when it stops or is collected,
// also one whose abort raised partway and so never counted as stopped.
py::object process_owner_key(py::handle self) {
    py::object bt = attr_or_none(self, "_backtester");
    if (bt.is_none()) return py::none();
    return steal(PyLong_FromVoidPtr(bt.ptr()));
}

py::object process_owners() {
    py::object owners = M_or_none("_evaluation_process_owners");
    if (owners.is_none()) {
        owners = py::dict();
        mod().attr(pyname("_evaluation_process_owners")) = owners;
    }
    return owners;
}

void start_processes(py::object self) {
    py::object key = process_owner_key(self);
    if (key.is_none()) return;
    process_owners()[key] = A(self, "_submission_owner");
    evaluation_processes(self, "start_worker_processes", A(self, "_n_jobs"));
}

void stop_processes(py::object self) {
    py::object key = process_owner_key(self);
    if (key.is_none()) return;
    py::object owners = process_owners();
    py::object owner = owners.attr(pyname("get"))(key);
    // A handle whose construction failed early has no owner id, and started none.
    if (!owner.is_none() && !owner.equal(attr_or_none(self, "_submission_owner"))) return;
    evaluation_processes(self, "stop_worker_processes");
    if (!owner.is_none()) owners.attr(pyname("pop"))(key, py::none());
}

// ------------------------------------------------------------------ ledger checkpoints
//
// A SQLite ledger's commits go to its write-ahead log; the commit that fills
// the log past its bound copies it back into the file and syncs that, under
// the ledger's write lock (60-130 ms at every 10,000 pages, about once a
// second at four jobs), and every worker's next row waited for it. While a
// search runs, a thread of its own copies the log back every 0.2 s through a
// connection of its own without the lock (a passive checkpoint: commits go on
// meanwhile), and once the log holds CHECKPOINT_RESTART_PAGES pages copies
// what is left under the lock (10-20 ms), so the next commit starts the log
// afresh before it reaches the commits' own bound (about 2,000 pages come a
// pass at four jobs). Nothing written changes; anything this thread leaves,
// the commits' own checkpoint does.
constexpr double CHECKPOINT_INTERVAL = 0.2;
constexpr long long CHECKPOINT_RESTART_PAGES = 6000;

// The ledger file's path when the search's ledger is a SQLite file whose
// write lock is the search's; None otherwise (PostgreSQL, a stand-in).
py::object sqlite_ledger_path(py::handle self) {
    py::object tracker = attr_or_none(self, "_tracker");
    if (tracker.is_none()) return py::none();
    py::object path = attr_or_none(tracker, "_db_path");
    py::object conn = attr_or_none(tracker, "_conn");
    if (!PyUnicode_Check(path.ptr()) || conn.is_none()) return py::none();
    py::object real = attr_or_none(conn, "_real_conn");
    if (!is_instance(real, py::module_::import("sqlite3").attr(pyname("Connection")))) return py::none();
    if (!attr_or_none(conn, "_txn_lock").is(attr_or_none(self, "_tracker_write_lock"))) return py::none();
    return path;
}

// lock.acquire(timeout=seconds), released when it goes: a stop never waits
// on a checkpoint that waits for the lock.
class TimedHold {
public:
    TimedHold(py::handle lock, double seconds) : lock_(borrow(lock)) {
        held_ = truthy(lock_.attr(pyname("acquire"))(py::arg("timeout") = seconds));
    }
    ~TimedHold() {
        if (!held_) return;
        PyObject *exc_type, *exc_value, *exc_tb;
        PyErr_Fetch(&exc_type, &exc_value, &exc_tb);
        PyObject* r = PyObject_CallMethodNoArgs(lock_.ptr(), pyname("release").ptr());
        if (r) Py_DECREF(r);
        else PyErr_WriteUnraisable(lock_.ptr());
        PyErr_Restore(exc_type, exc_value, exc_tb);
    }
    explicit operator bool() const { return held_; }
    TimedHold(const TimedHold&) = delete;
    TimedHold& operator=(const TimedHold&) = delete;

private:
    py::object lock_;
    bool held_ = false;
};

void ledger_checkpoint_loop(py::object self) {
    py::object path = sqlite_ledger_path(self);
    if (path.is_none()) return;
    py::object lock = A(self, "_tracker_write_lock");
    py::object stop_event = A(self, "_stop_event");
    py::object own;
    try {
        // Opened read-write, never created: a file gone meanwhile is no new empty ledger.
        // Quoted from the file system's own bytes: a name that is no UTF-8
        // (surrogate escapes) has no UTF-8 text to quote.
        py::object abs = lib().os_path.attr(pyname("abspath"))(path);
        py::object raw = py::module_::import("os").attr(pyname("fsencode"))(abs);
        py::object uri = py::str("file:") + py::module_::import("urllib.parse").attr(pyname("quote"))(raw) +
                         py::str("?mode=rw");
        own = py::module_::import("sqlite3").attr(pyname("connect"))(uri, py::arg("uri") = true,
                                                                      py::arg("isolation_level") = py::none(),
                                                                      py::arg("check_same_thread") = false);
        const py::str sql("PRAGMA wal_checkpoint(PASSIVE)");
        // (busy, pages in the log, pages copied back); -1 pages outside WAL mode.
        auto checkpoint = [&] { return py::tuple(own.attr(pyname("execute"))(sql).attr(pyname("fetchone"))()); };
        while (!truthy(stop_event.attr(pyname("wait"))(CHECKPOINT_INTERVAL)) && running(self)) {
            py::tuple r = checkpoint();
            if (r.size() == 3 && PyLong_Check(r[1].ptr()) && r[1].cast<long long>() >= CHECKPOINT_RESTART_PAGES) {
                TimedHold held(lock, CHECKPOINT_INTERVAL);
                if (held) checkpoint();
            }
        }
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) {
            if (own) own.attr(pyname("close"))();
            throw;
        }
        log("debug", "Ledger checkpoints left to its commits: %s", e.value());
    }
    if (!own) return;
    try {
        own.attr(pyname("close"))();
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
    }
}

void start_ledger_checkpoints(py::object self) {
    try {
        if (sqlite_ledger_path(self).is_none()) return;
        py::object t = thread(A(self, "_ledger_checkpoint_loop"), py::tuple(), "ledger_checkpoint");
        set(self, "_checkpoint_thread", t);
        t.attr(pyname("start"))();
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        log("debug", "Ledger checkpoints left to its commits: %s", e.value());
    }
}

// ------------------------------------------------------------------ start-up

void start_all_threads(py::object self) {
    if (!attr_or_none(self, "_fatal_error").is_none()) return;
    if (A(self, "_backtester").is_none()) {
        log("warning", "Backtester unavailable during search startup; handle will remain running without worker threads.");
        return;
    }
    // Known to the process before any thread runs: the analytics a worker's
    // context reads find the live handle there and serialise their reads on
    // the shared ledger connection with the handle's own statements.
    M("_active_handles").attr(pyname("add"))(self);
    py::object sup = thread(A(self, "_supervisor_loop"), py::tuple(), "supervisor");
    set(self, "_supervisor_thread", sup);
    sup.attr(pyname("start"))();
    long long n = 0;
    {
        // Era events wait until the workers are recorded: a restart delivered
        // once the callback was registered (the sync manager's era monitor asks
        // at once when it starts) started its set, and start-up then added its
        // own beside it, 2 x n_jobs workers for the rest of the search.
        Hold era_events(era_change_lock(self));
        py::object sync = A(self, "_sync_mgr");
        if (!sync.is_none()) {
            try {
                sync.attr(pyname("acquire"))();
                under_lock(self, [&] { set(self, "_sync_registration_held", py::bool_(true)); });
                sync.attr(pyname("register_era_callback"))(A(self, "_on_era_change"));
            } catch (py::error_already_set& e) {
                if (!ordinary(e)) throw;
                log("warning", "Failed to acquire sync manager: %s", e.value());
            }
        }
        // Each thread is published once started: the supervisor, running
        // already, took one set but not yet started for a thread that had
        // exited, counted a failure and started a second one beside it.
        py::object era;
        try {
            era = A(self, "_build_era_thread")();
            era.attr(pyname("start"))();
            set(self, "_era_thread", era);
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            // One built whose start failed is kept, never to be started
            // here: the supervisor finds it dead and starts a new one. Left
            // unpublished, the search ran without an era thread for good.
            if (era) set(self, "_era_thread", era);
            log("warning", "Failed to start era thread: %s", e.value());
        }
        py::object sub = thread(A(self, "_submission_loop"), py::tuple(), "submission_thread");
        sub.attr(pyname("start"))();
        set(self, "_submission_thread", sub);
        py::object poll = thread(A(self, "_polling_loop"), py::tuple(), "polling_thread");
        poll.attr(pyname("start"))();
        set(self, "_polling_thread", poll);
        start_ledger_checkpoints(self);
        n = A(self, "_n_jobs").cast<long long>();
        // One worker gains nothing from a process of its own, only the exchanges
        // (measured 1.03-1.15x the evaluations a second in this process, 2 or 4 cores).
        if (n > 1 && truthy(M_or_none("_EVALUATION_PROCESSES")))
            start_processes(self);
        for (long long i = 0; i < n; ++i) start_worker(self, py::int_(i), "worker_" + std::to_string(i));
        // Until here the supervisor leaves the workers alone: it would count the
        // ones not yet recorded as dead and start more than n_jobs.
        set(self, "_workers_recorded", py::bool_(true));
    }
    if (n > 0) A(self, "_worker_start_event").attr(pyname("wait"))(0.5);
}

// ------------------------------------------------------------------ supervisor

py::object infrastructure_failure(py::object self) {
    A(self, "_set_fatal_error")("INFRASTRUCTURE_FAILURE", "register()", "Background infrastructure failed permanently");
    return py::none();
}

// One component restart of steps 6 and 7: an exited thread is a failure of
// its component; a new one starts while the component is not degraded.
void supervise_component(py::object self, const char* field, const char* degraded, const char* component,
                         const char* message, const char* name, const char* body) {
    py::object t = A(self, field);
    if (t.is_none() || flag(self, degraded)) return;
    try {
        if (alive(t)) return;
        py::object err = py::handle(PyExc_RuntimeError)(message);
        A(self, "_record_background_failure")(component, "thread restart", err, true);
        if (!flag(self, degraded)) {
            py::object nt = thread(A(self, body), py::tuple(), name);
            set(self, field, nt);
            nt.attr(pyname("start"))();
        }
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        A(self, "_record_background_failure")(component, "thread restart", e.value(), true);
    }
}

// A failed restart is counted towards the search's end; its cause is logged,
// or ten of them ended the search as "Background infrastructure failed
// permanently" with nothing anywhere saying what had failed.
void restart_failed(const char* fmt, py::error_already_set& e) { log("warning", fmt, e.value()); }

// Adds one to the counter field (or the local count) and says whether the
// threshold is reached.
bool count_failure(py::object self, const char* field) {
    const long long seen = A(self, field).cast<long long>();
    if (seen == std::numeric_limits<long long>::max()) {
        // One more is 2**63 as a Python int (no wrap to a negative count),
        // which reaches any threshold.
        set(self, field, tmn::steal(PyNumber_Add(py::int_(seen).ptr(), py::int_(1).ptr())));
        return true;
    }
    const long long v = seen + 1;
    set(self, field, py::int_(v));
    return v >= failure_threshold();
}

// Workers that have run and ended leave the list: kept there, every
// replacement added one for good (a template that yields nothing, or fails,
// ends its worker within a second or so), and the list, which every cycle
// walks and stop joins, grew without bound for as long as the search ran. A
// worker not yet started, or still starting, stays: it is listed before its
// start (its id is set a moment before it counts as started).
bool ended(py::handle t) {
    py::object started = attr_or_none(t, "_started");
    return !started.is_none() && event_set(started) && !alive(t);
}

void forget_ended_workers(py::object self) {
    py::object threads = A(self, "_worker_threads");
    for (py::handle t : handle::copy_list(threads)) {
        if (!ended(t)) continue;
        try {
            threads.attr(pyname("remove"))(t);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;  // taken off meanwhile
        }
    }
}

void supervisor_loop_inner(py::object self) {
    long long worker_failures = 0;
    const double interval = constant("SUPERVISOR_HEALTH_CHECK_INTERVAL", 0.5);
    while (!stop_set(self) && running(self)) {
        interruptible_wait_(A(self, "_stop_event"), interval);
        if (stop_set(self) || !running(self)) break;
        evaluation_processes(self, "supervise_worker_processes");
        // Not while an era event replaces the workers: between its emptying of
        // the list and its last start the cycle counted the set as short and
        // added workers of its own, and n_jobs too many ran from then on. Held
        // for this step only (an era event may come from the sync manager,
        // which the later steps call).
        bool gave_up = false;
        if (flag(self, "_workers_recorded")) {
            TimedHold era_event_over(era_change_lock(self), 0.0);
            if (era_event_over) {
                forget_ended_workers(self);
                try {
                    long long n_alive = 0;
                    for (py::handle t : handle::copy_list(A(self, "_worker_threads")))
                        if (alive(t)) ++n_alive;
                    const long long dead = A(self, "_n_jobs").cast<long long>() - n_alive;
                    if (dead > 0)
                        M("_restart_worker")(self, dead);
                    else
                        M("_spawn_worker")(self, -1);
                    worker_failures = 0;
                } catch (py::error_already_set& e) {
                    if (!ordinary(e)) throw;
                    restart_failed("Worker restart failed: %s", e);
                    gave_up = ++worker_failures >= failure_threshold();
                }
            }
        }
        if (gave_up) {
            infrastructure_failure(self);
            return;
        }
        // A stop or a fatal error that came while the cycle ran (a worker
        // restart or probe can take a while) ended the threads looked at
        // next: rebuilt, they ran on after the stop, and the submission and
        // polling threads were counted as failures of the stopped search.
        if (stop_set(self) || !running(self)) break;
        py::object era = A(self, "_era_thread");
        if (!era.is_none()) {
            try {
                if (!alive(era)) {
                    py::object nt = A(self, "_build_era_thread")();
                    set(self, "_era_thread", nt);
                    nt.attr(pyname("start"))();
                    set(self, "_era_failures", py::int_(0));
                }
            } catch (py::error_already_set& e) {
                if (!ordinary(e)) throw;
                restart_failed("Era thread restart failed: %s", e);
                if (count_failure(self, "_era_failures")) {
                    infrastructure_failure(self);
                    return;
                }
            }
        }
        if (stop_set(self) || !running(self)) break;
        py::object sync = A(self, "_sync_mgr");
        // A sync manager without a poll thread to watch (onboarding's local
        // one) is not supervised.
        if (!sync.is_none() && !attr_or_none(sync, "is_alive").is_none()) {
            try {
                if (!truthy(sync.attr(pyname("is_alive"))())) {
                    // Only for the registration this handle still holds, looked
                    // at and restarted under the lock a stop or abort takes it
                    // back with: a cycle that overlapped one restarted the poll
                    // thread of a manager with no consumer left, and the next
                    // search's acquire, finding it running, started no era monitor.
                    Hold registration(A(self, "_lock"));
                    if (flag(self, "_sync_registration_held") && !stop_set(self)) {
                        py::object start = attr_or_none(sync, "start");
                        if (!start.is_none() && PyCallable_Check(start.ptr())) {
                            try {
                                start();
                            } catch (py::error_already_set& e) {
                                // A manager whose poll thread died while it still
                                // counts itself running refuses start(); its own
                                // internal start brings the thread back.
                                if (!e.matches(py::module_::import("tallowmere.sync").attr(pyname("StateError")))) throw;
                                sync.attr(pyname("_start_internal"))();
                            }
                        } else {
                            sync.attr(pyname("_start_internal"))();
                        }
                        set(self, "_sync_failures", py::int_(0));
                    }
                }
            } catch (py::error_already_set& e) {
                if (!ordinary(e)) throw;
                restart_failed("Sync manager restart failed: %s", e);
                if (count_failure(self, "_sync_failures")) {
                    infrastructure_failure(self);
                    return;
                }
            }
        }
        if (stop_set(self) || !running(self)) break;
        supervise_component(self, "_submission_thread", "_submission_degraded", "submission", "submission_thread exited",
                            "submission_thread", "_submission_loop");
        if (stop_set(self) || !running(self)) break;
        supervise_component(self, "_polling_thread", "_polling_degraded", "polling", "polling_thread exited",
                            "polling_thread", "_polling_loop");
    }
}

void supervisor_loop(py::object self) {
    try {
        A(self, "_supervisor_loop_inner")();
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        log_with_traceback("error", "supervisor_loop_crashed", e);
    }
}

// ------------------------------------------------------------------ module search state

// The search-active flags belong to the search() start that set them, whose
// activation the handle carries. Once a newer start has set them again, a
// stop or abort of this handle leaves them alone: one whose abort failed
// during that start (it stays unstopped) or one that overlapped it cleared
// them under the newer search, and the management calls and the ledger's
// deletes ran while it searched. A handle built outside search() carries
// none and clears them, as before. Called holding _search_active_lock.
bool newer_search_holds_flags(py::handle self) {
    py::object mine = attr_or_none(self, "_search_activation");
    if (mine.is_none() || !truthy(M_or_none("_search_active"))) return false;
    return !mine.equal(M_or_none("_search_activation"));
}

// Whether the ledger's search flag is the newer search's to clear: it is when
// that search runs on this handle's ledger (while it is still being built,
// the runtime's, which its start flagged).
bool newer_search_holds_tracker(py::handle self) {
    Hold h(M("_search_active_lock"));
    if (!newer_search_holds_flags(self)) return false;
    py::object current = M_or_none("_active_search_handle");
    py::object theirs = (!current.is_none() && !current.is(self))
                            ? attr_or_none(current, "_tracker")
                            : attr_or_none(M_or_none("_library_runtime"), "search_tracker");
    return theirs.is_none() || theirs.is(attr_or_none(self, "_tracker"));
}

void clear_tracker_search(py::object self, const char* failure_fmt) {
    try {
        if (newer_search_holds_tracker(self)) return;
        A(self, "_tracker").attr(pyname("set_search_active"))(false);
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        log("warning", failure_fmt, e.value());
    }
}

void clear_module_search(py::object self) {
    Hold h(M("_search_active_lock"));
    if (!newer_search_holds_flags(self)) mod().attr(pyname("_search_active")) = py::bool_(false);
    if (M_or_none("_active_search_handle").is(self)) mod().attr(pyname("_active_search_handle")) = py::none();
}

// Unregister the era callback, then give back the registration start-up took.
void detach_sync(py::object self) {
    py::object sync = A(self, "_sync_mgr");
    if (sync.is_none()) return;
    sync.attr(pyname("unregister_era_callback"))(A(self, "_on_era_change"));
    if (take_sync_registration(self)) sync.attr(pyname("release"))();
}

void drain_queue(py::object self) {
    py::object q = A(self, "_submission_queue");
    py::object empty = attr_or(self, "_queue_empty", lib().queue_empty);
    while (true) {
        try {
            q.attr(pyname("get_nowait"))();
        } catch (py::error_already_set& e) {
            if (e.matches(empty)) return;
            throw;
        }
    }
}

// ------------------------------------------------------------------ stop and release

// A stop called on one of the handle's own threads (a template that stops
// its search) waits for the others: joining itself raised and left the
// search half stopped, its flags and sync registration held.
void join_other(py::handle t, py::handle timeout) {
    if (t.is_none() || t.is(lib().threading.attr(pyname("current_thread"))())) return;
    try {
        t.attr(pyname("join"))(timeout);
    } catch (py::error_already_set& e) {
        // A worker whose start an interrupt cut short before it ran
        // ("cannot join thread before it is started") has nothing to wait for.
        if (!e.matches(PyExc_RuntimeError) || alive(t)) throw;
    }
}

// The join time-out as the threads' join takes it, settled before stop
// changes anything: NaN, text or an infinite wait failed in the first join,
// with the threads told to stop but the ledger's and the module's search
// flags and the sync registration still held. A wait longer than a lock
// accepts is the longest one it does.
py::object join_seconds(py::handle timeout) {
    if (timeout.is_none()) return py::none();
    double d = PyFloat_AsDouble(timeout.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();  // an integer past a float: a wait without end, or none at all
            d = compare(timeout, py::int_(0), Py_GT) ? HUGE_VAL : 0.0;
        } else if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise(PyExc_TypeError, "join_timeout must be a number of seconds or None, not " + type_name(timeout));
        } else
            throw py::error_already_set();
    }
    if (std::isnan(d)) raise(PyExc_ValueError, "join_timeout must be a number of seconds, not NaN");
    const double most = lib().threading.attr(pyname("TIMEOUT_MAX")).cast<double>();
    return py::float_(std::min(d, most));
}

void stop(py::object self, py::object join_timeout) {
    if (flag(self, "_stopped")) return;
    join_timeout = join_seconds(join_timeout);
    // A template that stops its own search calls this inside its sandbox;
    // the stop's I/O (the sync manager's consumer count, the receipt
    // journal) is the search's own, and was refused there.
    found::SandboxLift lift;
    under_lock(self, [&] {
        set(self, "_running", py::bool_(false));
        set(self, "_submission_backoff", py::bool_(false));
        set(self, "_submission_backoff_until", py::float_(0.0));
    });
    A(self, "_stop_event").attr(pyname("set"))();
    try {
        A(self, "_submission_wakeup").attr(pyname("set"))();
    } catch (py::error_already_set& e) {
        if (!(e.matches(PyExc_AttributeError) || e.matches(PyExc_RuntimeError) || e.matches(PyExc_ReferenceError))) throw;
        log("warning", "Failed to wake submission thread during stop: %s", e.value());
    }
    A(self, "_flush_pending_receipt_finalizations")();
    const py::float_ worker_wait(WORKER_JOIN_SECONDS);
    for (const char* f : {"_supervisor_thread", "_era_thread"}) join_other(A(self, f), join_timeout);
    // Copies here and below: the supervisor, which may still run, takes ended
    // workers off the list, and a removal under a walk skipped the next worker.
    for (py::handle t : handle::copy_list(A(self, "_worker_threads"))) join_other(t, worker_wait);
    py::object released = attr_or_none(self, "_released_workers");
    if (!released.is_none())
        for (py::handle t : py::list(released)) join_other(t, worker_wait);
    stop_processes(self);
    for (const char* f : {"_submission_thread", "_polling_thread"}) join_other(A(self, f), join_timeout);
    join_other(attr_or_none(self, "_checkpoint_thread"), join_timeout);
    A(self, "_flush_pending_receipt_finalizations")();
    try {
        detach_sync(self);
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        log("warning", "Failed to release sync manager during stop: %s", e.value());
    }
    try {
        drain_queue(self);
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        log("warning", "Failed to drain submission queue during stop: %s", e.value());
    }
    A(self, "_update_submission_counts")();
    under_lock(self, [&] { set(self, "_submission_queued", py::int_(0)); });
    clear_tracker_search(self, "Failed to set search inactive: %s");
    set(self, "_stopped", py::bool_(true));
    clear_module_search(self);
}

bool swallowed(py::error_already_set& e) {
    return e.matches(PyExc_AttributeError) || e.matches(PyExc_RuntimeError) || e.matches(PyExc_OSError) ||
           e.matches(PyExc_ReferenceError);
}

void finalizer(py::object self) {
    try {
        A(self, "_stop_event").attr(pyname("set"))();
        set(self, "_running", py::bool_(false));
        // A stopped or replaced handle has already stopped its processes;
        // those running now are a newer search's.
        if (!flag(self, "_stopped")) stop_processes(self);
        py::object sync = A(self, "_sync_mgr");
        if (!sync.is_none()) {
            try {
                // No lock here: a finaliser may run on a thread that holds it,
                // the manager's own locks included (its finaliser release
                // never waits for those).
                const bool held = flag(self, "_sync_registration_held");
                if (held) set(self, "_sync_registration_held", py::bool_(false));
                py::object via = attr_or_none(sync, "_finalizer_release");
                if (!via.is_none()) {
                    via(A(self, "_on_era_change"), py::bool_(held));
                } else {
                    sync.attr(pyname("unregister_era_callback"))(A(self, "_on_era_change"));
                    if (held) sync.attr(pyname("release"))();
                }
            } catch (py::error_already_set& e) {
                if (!swallowed(e)) throw;
            }
        }
    } catch (py::error_already_set& e) {
        if (!swallowed(e)) throw;
    }
}

// ------------------------------------------------------------------ workers

// with _template_sandbox(): f()
template <typename F>
py::object sandboxed(F&& f) {
    py::object cm = M("_template_sandbox")();
    cm.attr(pyname("__enter__"))();
    py::object r;
    try {
        r = f();
    } catch (py::error_already_set& e) {
        // An error raised in C code without a Python frame between (iter() of
        // a number, a builtin map's function) has no traceback: passed as a
        // null handle, the exit itself failed, the thread stayed in the
        // sandbox and the worker ended as crashed instead of counting a run.
        py::object tb = e.trace() ? py::object(e.trace()) : py::object(py::none());
        cm.attr(pyname("__exit__"))(e.type(), e.value(), tb);
        throw;
    }
    cm.attr(pyname("__exit__"))(py::none(), py::none(), py::none());
    return r;
}

py::object generation_event(py::object self) {
    py::object ev = attr_or_none(self, "_worker_generation_event");
    if (!ev.is_none()) return ev;
    under_lock(self, [&] {
        ev = attr_or_none(self, "_worker_generation_event");
        if (ev.is_none()) {
            ev = new_event();
            set(self, "_worker_generation_event", ev);
        }
    });
    return ev;
}

// The generation a worker belongs to is fixed when the worker is created:
// read at the worker's own start, a worker started just before an era event
// would take the next generation's event and outlive its kill.
py::object start_worker(py::object self, py::object worker_id, const std::string& name) {
    py::object w = thread(A(self, "_worker_loop"), py::make_tuple(worker_id), name);
    w.attr(pyname("_worker_generation")) = generation_event(self);
    start_tracked_worker(A(self, "_worker_threads"), w);
    return w;
}

// Workers an era event no longer tracks; stop still waits for them, or one
// busy in an evaluation would write to the ledger after stop returned.
void release_workers(py::object self) {
    py::list threads = handle::copy_list(A(self, "_worker_threads"));
    under_lock(self, [&] {
        py::object released = attr_or_none(self, "_released_workers");
        py::list kept;
        if (!released.is_none())
            for (py::handle t : py::list(released))
                if (alive(t)) kept.append(t);
        for (py::handle t : threads)
            if (alive(t)) kept.append(t);
        set(self, "_released_workers", kept);
    });
}

// A worker ends before its next element once the search is stopping, its
// generation was killed by an era event, or a fatal error is stored.
bool worker_should_end(py::handle self, py::handle generation) {
    return stop_set(self) || event_set(generation) || !attr_or_none(self, "_fatal_error").is_none();
}

py::object new_context(py::object self) {
    py::dict kw;
    kw["vocab"] = A(self, "_vocab");
    kw["universe"] = A(self, "_search_universe_id");
    kw["metaparams"] = A(self, "_metaparameters");
    kw["depth"] = A(self, "_max_depth");
    kw["tracker"] = A(self, "_tracker");
    kw["sync_mgr"] = A(self, "_sync_mgr");
    kw["bt"] = A(self, "_backtester");
    kw["thresholds"] = A(self, "_thresholds");
    kw["cycle_charter"] = A(self, "_cycle_charter");
    kw["fatal_callback"] = A(self, "_set_fatal_error");
    kw["submission_queue"] = A(self, "_submission_queue");
    kw["tracker_write_lock"] = A(self, "_tracker_write_lock");
    kw["submission_wakeup"] = A(self, "_submission_wakeup");
    kw["stop_event"] = A(self, "_stop_event");
    kw["submission_owner"] = A(self, "_submission_owner");
    kw["replacement_abort_event"] = A(self, "_replacement_abort_event");
    return steal(PyObject_Call(M("SearchContext").ptr(), py::tuple().ptr(), kw.ptr()));
}

void bump(py::object self, const char* field) {
    under_lock(self, [&] { set(self, field, A(self, field) + py::int_(1)); });
}

// Drops its object's reference as a parked call when its scope ends. That
// last release runs the template's own code (a generator's finally on its
// close), so it runs inside the template's sandbox, as its calls do; not
// while an error unwinds the worker (the generator has ended in its own,
// sandboxed, step then).
class ParkedRelease {
public:
    explicit ParkedRelease(py::object& o) : o_(o) {}
    ~ParkedRelease() {
        PyObject* p = o_.release().ptr();
        if (!p) return;
        PyObject *exc_type, *exc_value, *exc_tb;
        PyErr_Fetch(&exc_type, &exc_value, &exc_tb);
        py::object scope;
        if (std::uncaught_exceptions() == 0) {
            try {
                py::object cm = M("_template_sandbox")();
                cm.attr(pyname("__enter__"))();
                scope = std::move(cm);
            } catch (py::error_already_set& e) {
                e.discard_as_unraisable("entering the template sandbox to release the template's iterator");
            }
        }
        tmn::parked_at_exit([p]() -> PyObject* {
            Py_DECREF(p);
            return nullptr;
        });
        if (scope) {
            try {
                scope.attr(pyname("__exit__"))(py::none(), py::none(), py::none());
            } catch (py::error_already_set& e) {
                e.discard_as_unraisable("leaving the template sandbox after releasing the template's iterator");
            }
        }
        PyErr_Restore(exc_type, exc_value, exc_tb);
    }
    ParkedRelease(const ParkedRelease&) = delete;
    ParkedRelease& operator=(const ParkedRelease&) = delete;

private:
    py::object& o_;
};

// The runtime refused a graph because the synced data moved to another era:
// the era's settings and the runtime are this handle's for its life, so every
// later graph would be refused too. The search ends with a fatal error, told
// once however many workers meet the refusal; a search already stopping is
// left to its stop.
void end_on_era_change(py::object self, py::handle error) {
    if (stop_set(self)) return;
    bool first = false;
    under_lock(self, [&] {
        first = !flag(self, "_era_change_reported");
        if (first) set(self, "_era_change_reported", py::bool_(true));
    });
    if (!first) return;
    A(self, "_set_fatal_error")("INFRASTRUCTURE_FAILURE", "register()",
                                join_str({py::str("The era changed while the search was running; start the search "
                                                  "again: "),
                                          error_text(error)}));
}

void worker_loop_inner(py::object self, py::object worker_id) {
    py::object generation = attr_or_none(lib().threading.attr(pyname("current_thread"))(), "_worker_generation");
    if (generation.is_none()) generation = generation_event(self);
    int runs = 0;
    py::object stop_event = A(self, "_stop_event");
    while (true) {
        if (event_set(stop_event) || runs >= WORKER_RUN_LIMIT || !running(self) || worker_should_end(self, generation))
            return;
        py::object ctx = new_context(self);
        try {
            // The template's own code may outlive the exit-time stop's wait
            // (one that never yields): its calls are parked at the exit. So
            // is the last release of what it returned, which runs its code
            // too (a generator's finally on its close).
            py::object tmpl = A(self, "_template");
            py::object produced, it;
            ParkedRelease release_produced(produced), release_it(it);
            produced = sandboxed([&] { return steal(tmn::parked_call(tmpl.ptr(), py::make_tuple(ctx).ptr(), nullptr)); });
            if (produced.is_none()) return;
            // iter() of what it returned runs its own __iter__: template code too.
            it = sandboxed([&] { return steal(tmn::parked_at_exit([&] { return PyObject_GetIter(produced.ptr()); })); });
            while (true) {
                py::object element = sandboxed([&]() -> py::object {
                    PyObject* x = tmn::parked_next(it.ptr());
                    if (!x) {
                        if (PyErr_Occurred()) throw py::error_already_set();
                        return py::object();
                    }
                    return steal(x);
                });
                if (!element) break;
                if (worker_should_end(self, generation)) return;
                forget_recorded_graph();
                try {
                    ctx.attr(pyname("evaluate"))(element);
                } catch (py::error_already_set& e) {
                    if (!ordinary(e)) throw;
                    if (runtime_era_left(e.value())) {
                        end_on_era_change(self, e.value());
                        return;
                    }
                    // A pass whose queueing failed is in the ledger already:
                    // a second, failed row would count the graph twice.
                    const bool recorded = evaluation_recorded_graph();
                    py::str detail = error_text(e.value());
                    log("warning", "Expression evaluation failed: %s", detail);
                    // One the search's end cut short (a replacement abort
                    // closes the evaluation processes under it) is no failure
                    // of the expression: recorded, the ledger held the graph
                    // as failed with a cause that was not its own.
                    if (worker_should_end(self, generation)) {
                        bump(self, "_total_evaluated");
                        return;
                    }
                    if (!recorded) {
                        try {
                            py::dict metrics;
                            metrics["failure_reason"] = "evaluate_exception";
                            metrics["failure_detail"] = detail;
                            ctx.attr(pyname("_safe_record"))(
                                py::arg("graph") = element, py::arg("passed_thresholds") = false,
                                py::arg("rejection_reason") = "evaluate_exception",
                                py::arg("tracking_metric_kwargs") = metrics);
                        } catch (py::error_already_set& r) {
                            if (!ordinary(r)) throw;
                            log_with_traceback("warning", "Expression evaluation failure recording failed", r);
                        }
                    }
                }
                bump(self, "_total_evaluated");
            }
            if (event_set(stop_event)) return;
            log("info", "%s", join_str({py::str("Template exhausted in worker "), str_of(worker_id),
                                        py::str(" \u2014 restarting")}));
            ++runs;
            if (truthy(stop_event.attr(pyname("wait"))(0.05))) return;
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            // A template that evaluates its graphs itself lets the refusal out of its run.
            if (runtime_era_left(e.value())) {
                end_on_era_change(self, e.value());
                return;
            }
            bump(self, "_crash_count");
            log("warning", "%s", join_str({py::str("Template sandbox violation in worker "), str_of(worker_id), py::str(": "),
                                           error_text(e.value())}));
            if (event_set(stop_event)) return;
            ++runs;
            stop_event.attr(pyname("wait"))(0.05);
        }
    }
}

void worker_loop(py::object self, py::object worker_id) {
    under_lock(self, [&] {
        set(self, "_worker_start_count", A(self, "_worker_start_count") + py::int_(1));
        if (compare(A(self, "_worker_start_count"), A(self, "_n_jobs"), Py_GE)) A(self, "_worker_start_event").attr(pyname("set"))();
    });
    // One worker records its rows itself: a writer thread would only take turns with it.
    if (compare(A(self, "_n_jobs"), py::int_(1), Py_GT)) begin_deferred_records();
    try {
        A(self, "_worker_loop_inner")(worker_id);
    } catch (py::error_already_set& e) {
        end_deferred_records();
        if (!ordinary(e)) throw;
        log_with_traceback("error", "worker_loop_crashed", e);
        return;
    } catch (...) {
        end_deferred_records();
        throw;
    }
    end_deferred_records();
}

// ------------------------------------------------------------------ era thread and era events

py::object build_era_thread(py::object self) {
    py::object factory = M_or_none("_era_thread_factory");
    if (!factory.is_none() && PyCallable_Check(factory.ptr())) return factory();
    return thread(A(self, "_era_loop"), py::tuple(), "era_thread");
}

void era_loop(py::object self) {
    py::object charter = attr_or_none(self, "_cycle_charter");
    py::object era_id = charter.is_none() ? py::object(py::int_(1)) : attr_or(charter, "era_id", py::int_(1));
    const double interval = constant("ERA_POLL_INTERVAL", 1.0);
    while (!stop_set(self) && running(self)) {
        if (truthy(A(mod().attr(pyname("_SearchHandleImpl")), "_interruptible_wait")(A(self, "_stop_event"), interval))) break;
        if (stop_set(self) || flag(self, "_stopped")) break;
        py::object sync = A(self, "_sync_mgr");
        py::object run = sync.is_none() ? py::object(py::none()) : attr_or_none(sync, "run_handle_era_transition");
        if (run.is_none() || !PyCallable_Check(run.ptr())) continue;
        if (flag(self, "_era_transition_triggered")) continue;
        try {
            py::object on_change = A(self, "_on_era_change");
            py::cpp_function kill([on_change, era_id]() { return on_change("kill", era_id); });
            py::cpp_function restart([on_change, era_id]() { return on_change("restart", era_id); });
            run(era_id, kill, restart);
            set(self, "_era_transition_triggered", py::bool_(true));
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            log("warning", "Era transition failed: %s", e.value());
            return;
        }
    }
}

py::object era_change_lock(py::object self) {
    py::object lk = attr_or_none(self, "_era_change_lock");
    if (!lk.is_none()) return lk;
    under_lock(self, [&] {
        lk = attr_or_none(self, "_era_change_lock");
        if (lk.is_none()) {
            lk = lib().threading.attr(pyname("RLock"))();
            set(self, "_era_change_lock", lk);
        }
    });
    return lk;
}

// Ends the current generation before its next element; workers created from
// here on belong to a new one.
void retire_generation(py::object self) {
    py::object old = generation_event(self);
    under_lock(self, [&] { set(self, "_worker_generation_event", new_event()); });
    old.attr(pyname("set"))();
}

void on_era_change(py::object self, py::object event_type, py::object era_id) {
    (void)era_id;
    const bool kill = str_eq(event_type, "kill");
    if (!kill && !(str_eq(event_type, "restart") || str_eq(event_type, "abort"))) return;
    // One event at a time: a kill that forgot the list a concurrent restart
    // had just filled left those workers untracked (and the supervisor
    // started n_jobs more); two restarts at once started two sets.
    Hold hold(era_change_lock(self));
    if (kill) {
        retire_generation(self);
        // A kill delivered on a worker's own thread (its template or hook ran
        // the transition) waits for the others: joining itself raised, and
        // the kill ended with the list kept and nothing released.
        py::object me = lib().threading.attr(pyname("current_thread"))();
        for (py::handle t : handle::copy_list(A(self, "_worker_threads")))
            if (!t.is(me) && alive(t)) t.attr(pyname("join"))(WORKER_JOIN_SECONDS);
        release_workers(self);
        set(self, "_worker_threads", py::list());
        return;
    }
    if (flag(self, "_stopped") || stop_set(self) || !running(self)) return;
    // A fresh set replaces the tracked one, which ends as on a kill: left
    // running, a restart without a kill before it ran 2 x n_jobs workers.
    retire_generation(self);
    release_workers(self);
    set(self, "_worker_threads", py::list());
    set(self, "_worker_start_event", new_event());
    set(self, "_worker_start_count", py::int_(0));
    const long long n = A(self, "_n_jobs").cast<long long>();
    for (long long i = 0; i < n; ++i) start_worker(self, py::int_(i), "worker_" + std::to_string(i));
}

// ------------------------------------------------------------------ replacement abort

// The source rows of accepted submissions whose record is still pending, by
// table: each one's receipt waits in the journal, whose replay records it only
// while the row is there.
struct PendingSources {
    py::list queue, retry;
};

PendingSources pending_receipt_sources(py::object self) {
    PendingSources out;
    py::list keys;
    under_lock(self, [&] { keys = py::list(A(self, "_pending_receipts_by_queue_id")); });
    for (py::handle k : keys) {
        if (!PyTuple_Check(k.ptr()) || PyTuple_GET_SIZE(k.ptr()) != 2) continue;
        py::handle kind = PyTuple_GET_ITEM(k.ptr(), 0), id = PyTuple_GET_ITEM(k.ptr(), 1);
        if (id.is_none()) continue;
        if (str_eq(kind, "queue")) out.queue.append(id);
        else if (str_eq(kind, "retry")) out.retry.append(id);
    }
    return out;
}

// " AND <id> NOT IN (?, ...)" over the spared ids, empty without any.
std::string sparing(const char* id_col, const py::list& spared) {
    const size_t n = py::len(spared);
    if (n == 0) return std::string();
    std::string sql = std::string(" AND ") + id_col + " NOT IN (";
    for (size_t i = 0; i < n; ++i) sql += i ? ", ?" : "?";
    return sql + ")";
}

py::tuple params(py::handle first, const py::list& spared) {
    py::list all;
    all.append(first);
    for (py::handle id : spared) all.append(id);
    return py::tuple(all);
}

void delete_own_rows(py::object self) {
    py::object conn = A(A(self, "_tracker"), "_conn");
    py::object owner = A(self, "_submission_owner");
    // The owner member exactly as the payload serialiser writes it.
    py::object pattern =
        join_str({py::str("%"), dumps(py::str("_submission_owner")), py::str(": "), dumps(owner), py::str("%")});
    // A row whose accepted receipt is not yet recorded stays as it is, claim
    // included: deleted, the next search's replay would drop the receipt as
    // stale and the ledger would never record a submission the service has.
    const PendingSources pending = pending_receipt_sources(self);
    struct Table {
        const char* name;
        const char* id_col;
        const char* ensure;
        const py::list& spared;
    };
    for (const Table& t : {Table{"submission_queue", "queue_id", "_ensure_submission_claim_columns", pending.queue},
                           Table{"submission_retry", "retry_id", "_ensure_retry_claim_columns", pending.retry}}) {
        const bool claim_columns = truthy(A(self, t.ensure)());
        const std::string keep = sparing(t.id_col, t.spared);
        conn.attr(pyname("execute"))(std::string("DELETE FROM ") + t.name + " WHERE payload_json LIKE ?" + keep,
                                     params(pattern, t.spared));
        // Rows of other owners that this handle holds under a lease are
        // handed back, not deleted: they are someone else's work.
        if (claim_columns)
            conn.attr(pyname("execute"))(std::string("UPDATE ") + t.name +
                                             " SET in_flight_owner=NULL, in_flight_at=NULL WHERE in_flight_owner = ?" + keep,
                                         params(owner, t.spared));
    }
    conn.attr(pyname("commit"))();
}

void abort_for_replacement(py::object self) {
    if (flag(self, "_stopped")) return;
    A(self, "_replacement_abort_event_handle")().attr(pyname("set"))();
    A(self, "_stop_event").attr(pyname("set"))();
    try {
        A(self, "_submission_wakeup").attr(pyname("set"))();
    } catch (py::error_already_set& e) {
        if (!(e.matches(PyExc_AttributeError) || e.matches(PyExc_RuntimeError) || e.matches(PyExc_ReferenceError))) throw;
        log("warning", "Failed to wake replacement-aborted submission thread: %s", e.value());
    }
    under_lock(self, [&] {
        set(self, "_running", py::bool_(false));
        set(self, "_submission_degraded", py::bool_(true));
        set(self, "_polling_degraded", py::bool_(true));
        set(self, "_submission_backoff", py::bool_(false));
        set(self, "_submission_backoff_until", py::float_(0.0));
        set(self, "_polling_backoff_until", py::float_(0.0));
    });
    {
        Hold g1(A(self, "_submission_start_guard")());
        Hold g2(A(self, "_poll_start_guard")());
        Hold w(A(self, "_tracker_write_lock"));
        try {
            drain_queue(self);
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            log("warning", "Failed to drain replacement-aborted submission queue: %s", e.value());
        }
        if (truthy(A(self, "_tracker_uses_persistent_store"))) {
            try {
                delete_own_rows(self);
            } catch (py::error_already_set& e) {
                if (!ordinary(e)) throw;
                log("warning", "Failed to delete replacement-aborted persistent submissions: %s", e.value());
                // The next search goes on with this ledger: a refused delete
                // must not leave its connection in an aborted transaction.
                handle::recover_connection(self);
            }
        }
    }
    under_lock(self, [&] {
        A(self, "_retry_queue").attr(pyname("clear"))();
        A(self, "_pending_submissions").attr(pyname("clear"))();
    });
    // A copy: the background threads joined with the workers were appended
    // to the handle's own list of workers.
    py::list threads = handle::copy_list(A(self, "_worker_threads"));
    for (const char* f : {"_supervisor_thread", "_era_thread", "_submission_thread", "_polling_thread"}) threads.append(A(self, f));
    for (py::handle t : threads) {
        if (t.is_none()) continue;
        try {
            t.attr(pyname("join"))(0.05);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_RuntimeError)) throw;
        }
    }
    stop_processes(self);
    try {
        detach_sync(self);
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        log("warning", "Failed to release sync manager during replacement abort: %s", e.value());
    }
    clear_tracker_search(self, "Failed to set search inactive during replacement abort: %s");
    A(self, "_update_submission_counts")();
    set(self, "_stopped", py::bool_(true));
    clear_module_search(self);
}

// ------------------------------------------------------------------ status report

double memory_mb() {
    py::object res = lib().resource;
    if (res.is_none()) {
        log("warning", "Failed to get memory usage: %s", py::str("the resource module is unavailable"));
        return 1.0;
    }
    try {
        py::object usage = res.attr(pyname("getrusage"))(res.attr(pyname("RUSAGE_SELF")));
        return steal(PyNumber_Float(usage.attr(pyname("ru_maxrss")).ptr())).cast<double>() / 1024.0;
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        log("warning", "Failed to get memory usage: %s", e.value());
        return 1.0;
    }
}

py::object status(py::object self) {
    A(self, "_maybe_fire_discovery_rate_declining_nudge")();
    Hold h(A(self, "_lock"));
    py::object fatal = attr_or_none(self, "_fatal_error");
    py::object SearchStatus = M("SearchStatus");
    if (!fatal.is_none()) {
        py::object st = SearchStatus(py::arg("running") = false, py::arg("n_jobs") = A(self, "_n_jobs"),
                                     py::arg("total_evaluated") = A(self, "_total_evaluated"),
                                     py::arg("error_code") = A(fatal, "error_code"),
                                     py::arg("recovery_advice") = A(fatal, "recovery_advice"),
                                     py::arg("errors") = handle::copy_list(A(self, "_errors")),
                                     py::arg("crash_count") = A(self, "_crash_count"));
        raise_instance(M("SearchError")(A(fatal, "error_code"), A(fatal, "recovery_advice"), A(fatal, "message"), st));
    }
    // The clock _start_time was read from at construction (the module's, which a host may replace).
    const double elapsed = handle::mono_now() - A(self, "_start_time").cast<double>();
    const double total = A(self, "_total_evaluated").cast<double>();
    const double rate = elapsed > 0 ? total / elapsed * 3600.0 : 0.0;
    py::dict kw;
    kw["running"] = A(self, "_running");
    kw["n_jobs"] = A(self, "_n_jobs");
    kw["total_evaluated"] = A(self, "_total_evaluated");
    kw["total_found"] = A(self, "_total_found");
    kw["signals_per_hour"] = py::float_(rate);
    kw["elapsed_seconds"] = py::float_(elapsed);
    kw["memory_usage_mb"] = py::float_(memory_mb());
    kw["batch_tier"] = A(self, "_batch_tier");
    kw["t_batch"] = A(self, "_t_batch");
    kw["era"] = A(self, "_era");
    // A copy: py::list of a list is that list, and the caller owns the record.
    kw["errors"] = handle::copy_list(A(self, "_errors"));
    kw["crash_count"] = A(self, "_crash_count");
    kw["sync_progress"] = A(self, "_sync_progress");
    kw["error_code"] = py::none();
    kw["recovery_advice"] = py::none();
    for (const char* f : {"submission_queued", "submission_pending", "submission_accepted", "submission_rejected",
                          "submission_retrying", "submission_discarded", "submission_backoff", "last_poll_time"})
        kw[f] = A(self, (std::string("_") + f).c_str());
    return steal(PyObject_Call(SearchStatus.ptr(), py::tuple().ptr(), kw.ptr()));
}

// ------------------------------------------------------------------ submission loop

bool in_memory_work(py::object self) { return truthy(A(self, "_has_in_memory_submission_work")()); }

// After a stop no retry entry is sent: a due one is handed out and dropped.
// One not yet due (a ban's expiry, hours away) kept the thread cycling after
// the stop until it fell due, only to be dropped then; the thread outlived
// its search and ran this module's code into the interpreter's exit. Such
// entries are no work left; queued items and pending receipts still are.
bool work_left_after_stop(py::object self) {
    if (!in_memory_work(self)) return false;
    py::object size;
    py::object failed = handle::catch_ordinary([&] { size = A(self, "_submission_queue").attr(pyname("qsize"))(); });
    if (!failed.is_none() || compare(size, py::int_(0), Py_GT)) return true;
    py::list retries;
    bool receipts = false;
    under_lock(self, [&] {
        receipts = py::len(A(self, "_pending_receipts_by_queue_id")) > 0;
        retries = handle::copy_list(A(self, "_retry_queue"));
    });
    if (receipts) return true;
    const py::float_ now(wall());
    for (py::handle entry : retries) {
        py::object after = get(entry, "retry_after");
        bool due = true;
        handle::catch_ordinary([&] { due = after.is_none() || !compare(after, now, Py_GT); });
        if (due) return true;
    }
    return false;
}
bool keep_going(py::object self) { return !stop_set(self) || work_left_after_stop(self); }

// The in-memory queue's length, -1 when it cannot be read.
long long queued_in_memory(py::object self) {
    py::object size;
    py::object failed = handle::catch_ordinary([&] { size = A(self, "_submission_queue").attr(pyname("qsize"))(); });
    if (!failed.is_none() || !PyLong_Check(size.ptr())) return -1;
    const long long n = PyLong_AsLongLong(size.ptr());
    if (n == -1 && PyErr_Occurred()) PyErr_Clear();
    return n;
}

// A cycle that could send nothing although in-memory work remains waits on
// the wake-up event instead of spinning; new work wakes it at once.
void idle_wait(py::object self, double seconds) {
    py::object wake = A(self, "_submission_wakeup");
    wake.attr(pyname("clear"))();
    wake.attr(pyname("wait"))(std::max(0.0, std::min(seconds, constant("SUBMISSION_POLL_INTERVAL", 0.5))));
}

void submission_loop_inner(py::object self) {
    const double poll = constant("SUBMISSION_POLL_INTERVAL", 0.5);
    while (keep_going(self)) {
        if (flag(self, "_submission_degraded")) return;
        if (replacement_abort_requested(self)) return;
        if (!stop_set(self)) {
            if (!in_memory_work(self)) A(self, "_submission_wakeup").attr(pyname("wait"))(poll);
            A(self, "_submission_wakeup").attr(pyname("clear"))();
        }
        if (replacement_abort_requested(self)) return;
        if (stop_set(self) && !work_left_after_stop(self)) return;
        A(self, "_flush_pending_receipt_finalizations")();
        if (replacement_abort_requested(self)) return;
        double window = 0.0;
        under_lock(self, [&] {
            if (flag(self, "_submission_backoff")) {
                const double until = A(self, "_submission_backoff_until").cast<double>();
                const double now = monotonic();
                if (now < until)
                    window = until - now;
                else
                    set(self, "_submission_backoff", py::bool_(false));
            }
        });
        if (window > 0.0) {
            if (in_memory_work(self)) idle_wait(self, window);
            continue;
        }
        bool handled_any = false;
        const long long queued_before = queued_in_memory(self);
        while (keep_going(self)) {
            if (replacement_abort_requested(self)) break;
            bool handled = false;
            py::object p = A(self, "_dequeue_submission_payload")();
            if (!p.is_none()) {
                A(self, "_submit_payload")(p);
                handled = true;
                if (flag(self, "_submission_backoff")) break;
            }
            py::object r = A(self, "_dequeue_retry_payload")();
            if (!r.is_none() && !stop_set(self) && !replacement_abort_requested(self)) {
                A(self, "_submit_payload")(r);
                handled = true;
                if (flag(self, "_submission_backoff")) break;
            }
            if (!handled) break;
            handled_any = true;
        }
        // A drain that used up in-memory queue entries without sending made
        // progress: with a ledger store those entries only woke the thread,
        // and after a stop none of them claims a row. Waiting out the poll
        // interval after each, the thread took half a second per entry left
        // (one per pass queued during a back-off), and stop() waited its
        // whole join time-out for it.
        const long long queued_after = queued_in_memory(self);
        const bool used_queue = queued_before > 0 && queued_after >= 0 && queued_after < queued_before;
        if (!handled_any && !used_queue && in_memory_work(self) && !replacement_abort_requested(self))
            idle_wait(self, poll);
    }
}

void submission_loop(py::object self) {
    while (keep_going(self)) {
        if (flag(self, "_submission_degraded")) return;
        try {
            A(self, "_submission_loop_inner")();
            return;
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            A(self, "_record_background_failure")("submission", "loop", e.value(), true);
        }
        if (flag(self, "_submission_degraded")) return;
        M("_submission_backoff_sleep")(A(self, "_submission_backoff_seconds"));
    }
}

// ------------------------------------------------------------------ polling loop

bool asker_refused(py::handle err) {
    py::object code = A(err, "status_code");
    if (compare(code, py::int_(401), Py_EQ) || answer_for_later(code)) return true;
    return compare(code, py::int_(403), Py_EQ) && !get(rejection_reason(err).first, "ban_expiry").is_none();
}

// The pending list from just after the submission whose poll last failed in
// transit, that one last: a submission whose status the service answers with
// a server error (or a body no parser reads) every time ends each pass there,
// and begun from the head each time, the passes never reached the ones after
// it. Without that submission in the list, the order stays as it is.
py::list pass_order(py::object self, py::list pending) {
    py::object failed = attr_or_none(self, "_polling_resume_after");
    if (failed.is_none()) return pending;
    const size_t n = py::len(pending);
    for (size_t i = 0; i < n; ++i) {
        if (!get(pending[i], "submission_id").equal(failed)) continue;
        py::list order;
        for (size_t k = 1; k <= n; ++k) order.append(pending[(i + k) % n]);
        return order;
    }
    return pending;
}

void polling_loop_inner(py::object self) {
    const double interval = constant("POLLING_INTERVAL", 1.0);
    py::object Rejected = py::module_::import("tallowmere.submit").attr(pyname("SubmissionRejectedError"));
    py::object Auth = py::module_::import("tallowmere.auth").attr(pyname("AuthError"));
    while (true) {
        if (stop_set(self) || flag(self, "_polling_degraded") || replacement_abort_requested(self)) return;
        interruptible_wait_(A(self, "_stop_event"), interval);
        if (stop_set(self) || replacement_abort_requested(self)) return;
        if (monotonic() < A(self, "_polling_backoff_until").cast<double>()) continue;
        A(self, "_flush_pending_receipt_finalizations")();
        if (replacement_abort_requested(self)) return;
        under_lock(self, [&] { set(self, "_last_poll_time", py::float_(wall())); });
        for (py::handle payload_h : pass_order(self, py::list(A(self, "_pending_payloads")()))) {
            py::object payload = borrow(payload_h);
            if (stop_set(self) || replacement_abort_requested(self)) break;
            py::object result;
            enum { ok, conn, rejected, other } kind = ok;
            py::object err;
            {
                Hold guard(A(self, "_poll_start_guard")());
                if (replacement_abort_requested(self)) break;
                try {
                    result = M("_poll_status_internal")(get(payload, "submission_id"));
                } catch (py::error_already_set& e) {
                    if (!ordinary(e)) throw;
                    err = e.value();
                    kind = e.matches(PyExc_ConnectionError) ? conn : e.matches(Rejected) ? rejected : other;
                }
            }
            // A refused login (401), a ban until its expiry (403 with one), a
            // redirect (3xx), a timed-out request (408) or a rate limit (429)
            // refuses the asker, not the submission, as on the submitting
            // side: settled as rejected, every accepted submission of the pass
            // was lost to its later status (found, useful, paid) for good.
            if (kind == rejected && asker_refused(err)) {
                if (redirect_answer(A(err, "status_code")))
                    A(self, "_append_error")(join_str(
                        {py::str("poll deferred: the signal service answered with a redirect: "), error_text(err)}));
                kind = conn;
            }
            // No token to ask with (the session expired and its renewal was
            // refused): every request of the pass renewed the login again,
            // a round trip to the platform per pending submission each second.
            if (kind == other && is_instance(err, Auth)) kind = conn;
            // A client the settings refuse (a server URL a bearer token may
            // not be sent to) asks nothing either: the pass backs off and says
            // why once, rather than a failed poll per submission every second.
            if (kind == other && client_unbuilt(err)) {
                A(self, "_append_error")(join_str({py::str("poll deferred: the signal service client could not be built: "),
                                                   error_text(err)}));
                kind = conn;
            }
            if (replacement_abort_requested(self)) break;
            if (kind == conn) {
                under_lock(self, [&] {
                    const double delay = A(self, "_polling_backoff_seconds").cast<double>();
                    set(self, "_polling_backoff_seconds", py::float_(std::min(delay * 2.0, 300.0)));
                    set(self, "_polling_backoff_until", py::float_(monotonic() + delay));
                    set(self, "_polling_resume_after", get(payload, "submission_id"));
                });
                break;
            }
            if (kind == rejected) {
                A(self, "_finalize_pending_error")(payload, A(err, "status_code"), rejection_reason(err).second);
                continue;
            }
            if (kind == other) {
                A(self, "_append_error")(join_str({py::str("poll failed: "), error_text(err)}));
                continue;
            }
            // Only a status that reached the ledger ends the back-off: a failed
            // write has just opened one, which a reset here would cancel, and
            // the failing ledger was then written to again every second.
            const bool applied = truthy(A(self, "_apply_polled_status")(payload, result));
            if (replacement_abort_requested(self)) break;
            if (applied) under_lock(self, [&] {
                set(self, "_polling_backoff_seconds", py::float_(5.0));
                set(self, "_polling_backoff_until", py::float_(0.0));
            });
        }
    }
}

void polling_loop(py::object self) {
    while (!stop_set(self) && !flag(self, "_polling_degraded")) {
        try {
            A(self, "_polling_loop_inner")();
            return;
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            A(self, "_record_background_failure")("polling", "loop", e.value(), true);
        }
        if (flag(self, "_polling_degraded")) return;
        M("_submission_backoff_sleep")(A(self, "_polling_backoff_seconds"));
    }
}

// ------------------------------------------------------------------ interpreter exit

// A search still running when the interpreter exits (Ctrl-C, a script that
// ends without stop()) is stopped while the interpreter is whole, after the
// host's own threads have ended. Its daemon threads run this module's code:
// one still inside it when finalisation begins is ended by the interpreter in
// the middle of that code, and the references its frames then drop crash or
// hang the process. Only the process that loaded the module has its searches.
void stop_searches_at_exit(long long loaded_in) {
    if (static_cast<long long>(getpid()) != loaded_in) return;
    mark_exit_stop();
    py::object handles = M_or_none("_active_handles");
    if (handles.is_none()) {
        await_evaluations_at_exit(WORKER_JOIN_SECONDS);
        return;
    }
    // A further Ctrl-C (the user who pressed it once is often pressing it
    // again) cut this stop short in one of its waits, and the interpreter
    // then ended the search's threads inside this module's code, which could
    // crash the process. The stop's waits are bounded; Ctrl-C is ignored
    // until they are over. Only the main thread may change the handler.
    py::object signal = py::module_::import("signal");
    py::object sigint = signal.attr(pyname("SIGINT"));
    py::object previous;
    try {
        py::object prior = signal.attr(pyname("getsignal"))(sigint);
        signal.attr(pyname("signal"))(sigint, signal.attr(pyname("SIG_IGN")));
        previous = prior.is_none() ? signal.attr(pyname("SIG_DFL")) : prior;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    try {
        for (py::handle h : py::list(handles)) {
            try {
                if (flag(h, "_stopped")) continue;
                h.attr(pyname("stop"))();
            } catch (py::error_already_set& e) {
                if (!ordinary(e)) throw;
                log("warning", "Failed to stop search at exit: %s", e.value());
            }
        }
        // An evaluation still under way (a template's own thread, a worker
        // its stop did not wait out) would be ended by the interpreter
        // inside its native code.
        await_evaluations_at_exit(WORKER_JOIN_SECONDS);
    } catch (...) {
        if (previous) {
            py::error_scope keep;
            if (PyObject_CallMethod(signal.ptr(), "signal", "OO", sigint.ptr(), previous.ptr()) == nullptr) PyErr_Clear();
        }
        throw;
    }
    if (previous) signal.attr(pyname("signal"))(sigint, previous);
}

}  // namespace

void init_threads(py::module_& m, py::object cls) {
    m.attr(pyname("_EVALUATION_PROCESSES")) = py::bool_(true);
    const long long loaded_in = static_cast<long long>(getpid());
    m.def("_stop_searches_at_exit", [loaded_in]() { stop_searches_at_exit(loaded_in); });
    py::module_::import("atexit").attr(pyname("register"))(m.attr(pyname("_stop_searches_at_exit")));
    def_staticmethod(cls, "_interruptible_wait", &interruptible_wait, py::arg("stop_event"), py::arg("timeout"));
    def_method(cls, "_start_all_threads", &start_all_threads);
    def_method(cls, "_supervisor_loop", &supervisor_loop);
    def_method(cls, "_supervisor_loop_inner", &supervisor_loop_inner);
    def_method(cls, "stop", &stop, py::arg("join_timeout") = 2.0, py::doc("Stop all workers. Blocks until clean shutdown."));
    def_method(cls, "__del__", &finalizer);
    def_method(cls, "_worker_loop", &worker_loop, py::arg("worker_id"));
    def_method(cls, "_worker_loop_inner", &worker_loop_inner, py::arg("worker_id"));
    def_method(cls, "_build_era_thread", &build_era_thread);
    def_method(cls, "_era_loop", &era_loop);
    def_method(cls, "_ledger_checkpoint_loop", &ledger_checkpoint_loop);
    def_method(cls, "_on_era_change", &on_era_change, py::arg("event_type"), py::arg("era_id"));
    def_method(cls, "_abort_for_replacement", &abort_for_replacement);
    def_method(cls, "status", &status,
               py::doc("A snapshot of the search as a new SearchStatus. Raises SearchError once a fatal error "
                       "has ended the search (its code and recovery advice say what to do)."));
    def_method(cls, "_submission_loop", &submission_loop,
               py::doc("Submission thread: drains submission queue, sends to server."));
    def_method(cls, "_submission_loop_inner", &submission_loop_inner);
    def_method(cls, "_polling_loop", &polling_loop, py::doc("Polling thread: polls submission statuses."));
    def_method(cls, "_polling_loop_inner", &polling_loop_inner);
}

}  // namespace tmn::blueprints::run
