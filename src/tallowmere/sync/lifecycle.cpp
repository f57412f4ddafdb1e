// The manager's life: consumer counting, the poll thread and the era
// monitor, the consumers' coalesced sync requests, verification and repair,
// and the removal of old era directories.
#include <cmath>
#include <iterator>

#include "common.hpp"
#include "py/exit_park.hpp"

namespace tmn::sync {

namespace {

const char* const TRANSITION_REFUSAL = "Sync is in era transition mode — request_for_sync rejected";
const char* const NOT_RUNNING = "Sync thread is not running. Call start() or acquire() first.";

py::object thread(py::object target, py::tuple args = py::tuple(), py::object name = py::none()) {
    return lib().threading.attr("Thread")(py::arg("target") = target, py::arg("args") = args,
                                          py::arg("name") = name, py::arg("daemon") = true);
}

py::object cls_of(py::handle self) { return borrow(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))); }

// ------------------------------------------------------------------ consumer counting

void persist_consumer_count(py::object self) {
    write_text_in_place(A(self, "_consumer_count_path"), str_of(A(self, "_consumer_count")),
                        "Failed to persist consumer count: %s");
}

// The ledger purge an era advance still owes (its process ended after the
// commit), done before a consumer works on the new era: a search that starts
// would otherwise claim the old era's queued submissions. Only while no one
// holds the sync lock; a holder is a sync pass, which completes it first, or
// a transition, which purges anew.
void complete_owed_purge_when_free(py::object self) {
    Lib& l = lib();
    if (!exists(join(A(self, "_data_dir"), ERA_PURGE_RECORD))) return;
    py::object fh;
    try {
        fh = builtins().attr("open")(A(self, "_flock_path"), "a+b");
        track_short_hold(fh);
        l.fcntl.attr("flock")(fh.attr("fileno")(), l.fcntl.attr("LOCK_EX") | l.fcntl.attr("LOCK_NB"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) {
            // Known to the fork handler, a handle left open is never collected.
            if (fh) {
                try {
                    close_short_hold(fh);
                } catch (py::error_already_set&) {
                }
            }
            throw;
        }
        log("debug", "Left the owed ledger purge to the holder of the sync lock: %s", e.value());
        if (fh) close_short_hold(fh);
        return;
    }
    try {
        complete_owed_purge(self);
    } catch (...) {
        close_short_hold(fh);
        throw;
    }
    close_short_hold(fh);  // closing gives the lock up
}

void acquire(py::object self) {
    Hold hold(A(self, "_consumer_lock"));
    complete_owed_purge_when_free(self);
    set(self, "_consumer_count", A(self, "_consumer_count") + py::int_(1));
    set(self, "_own_acquisitions", A(self, "_own_acquisitions") + py::int_(1));
    A(self, "_persist_consumer_count")();
    if (!truthy(A(self, "_running")) && !truthy(A(self, "_consumer_lifecycle_started"))) {
        A(self, "_start_internal")();
        set(self, "_consumer_lifecycle_started", py::bool_(true));
    }
}

void release(py::object self) {
    Hold registry(A(cls_of(self), "_class_lock"));
    Hold hold(A(self, "_consumer_lock"));
    const long long own = to_ll(A(self, "_own_acquisitions"));
    // A count below zero (read so from the file) is not counted down, but the
    // last of this manager's own consumers still stops it.
    const bool counted = compare(A(self, "_consumer_count"), py::int_(0), Py_GT);
    if (!counted && own <= 0) return;
    if (counted) {
        set(self, "_consumer_count", A(self, "_consumer_count") - py::int_(1));
        A(self, "_persist_consumer_count")();
    }
    if (own > 0) set(self, "_own_acquisitions", py::int_(own - 1));
    // A count inherited from the file never drops to zero here: the last of
    // this manager's own consumers stops it too.
    if (!(counted && eq(A(self, "_consumer_count"), py::int_(0))) && own != 1) return;
    A(self, "_stop_internal")();
    set(self, "_consumer_lifecycle_started", py::bool_(false));
    py::object instances = A(cls_of(self), "_instances");
    py::str key = canonical_dir(A(self, "_data_dir"));
    // Only this manager's own entry: a manager built directly never evicts the registered one.
    if (instances.attr("get")(key).is(self)) instances.attr("pop")(key, py::none());
}

py::object consumer_count(py::object self) { return A(self, "_consumer_count"); }

// A consumer given back by a finaliser (a simulation or search handle
// collected without its own release), its era callback removed first. The
// cycle collector runs on whatever thread allocates, also one inside this
// manager's acquire(), release() or era-callback bookkeeping, whose locks are
// not re-entrant: taken there, that thread waited for itself for good (and
// every later consumer with it). When one of them is held now, the work goes
// to a short thread of its own; when none is, it is done here at once.
bool finalizer_locks_free(py::object self) {
    py::object locks[] = {A(cls_of(self), "_class_lock"), A(self, "_consumer_lock"), A(self, "_era_callbacks_lock")};
    size_t taken = 0;
    for (py::object& lock : locks) {
        if (!truthy(lock.attr("acquire")(false))) break;
        ++taken;
    }
    const bool all = taken == std::size(locks);
    while (taken > 0) locks[--taken].attr("release")();
    return all;
}

void finalizer_release(py::object self, py::object callback, bool release_count) {
    py::cpp_function work([self, callback, release_count]() {
        try {
            if (!callback.is_none()) A(self, "unregister_era_callback")(callback);
            if (release_count) A(self, "release")();
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            log("warning", "Failed to release the sync manager of a dropped handle: %s", e.value());
        }
    });
    if (finalizer_locks_free(self)) {
        work();
        return;
    }
    try {
        thread(work, py::tuple(), py::str("sync_finalizer_release")).attr("start")();
    } catch (py::error_already_set& e) {
        // No thread at interpreter exit: the count is left, never waited for.
        if (!ordinary(e)) throw;
        log("debug", "Failed to start the release of a dropped handle: %s", e.value());
    }
}

// ------------------------------------------------------------------ threads

void start_sync_thread(py::object self) {
    // Each start has its own stop event: a poll loop that outlived the join
    // of an earlier stop keeps seeing its own event set and ends.
    set(self, "_stop_event", lib().threading.attr("Event")());
    set(self, "_running", py::bool_(true));
    py::object t = thread(A(self, "_poll_loop"));
    set(self, "_sync_thread", t);
    start_marked_thread(self, t, "_sync_thread", "_running");
}

void start(py::object self) {
    if (truthy(A(self, "_running"))) fail(lib().StateError, py::str("SyncManager already running"));
    A(self, "_start_sync_thread")();
}

void start_internal(py::object self) {
    Lib& l = lib();
    A(self, "_start_sync_thread")();
    if (A(self, "_era_thread").is_none()) {
        set(self, "_era_thread",
            l.EraThread(py::arg("server_url") = A(self, "_server_url"), py::arg("get_token") = A(self, "_get_token"),
                        py::arg("sync_manager") = self, py::arg("era_poll_interval_s") = A(self, "_poll_interval"),
                        py::arg("kill_searches_fn") = A(self, "_kill_fn"),
                        py::arg("restart_searches_fn") = A(self, "_restart_fn")));
    }
    try {
        A(self, "_era_thread").attr("start")();
    } catch (py::error_already_set& e) {
        if (!e.matches(l.StateError)) throw;
    }
}

py::object current_era_or_zero(py::handle self) {
    py::object manifest = A(self, "_manifest");
    return manifest.is_none() ? py::object(py::int_(0)) : A(manifest, "era_id");
}

void kill_fn(py::object self) { A(self, "_notify_era_callbacks")("kill", current_era_or_zero(self)); }

void restart_fn(py::object self) { A(self, "_notify_era_callbacks")("restart", current_era_or_zero(self)); }

// The "*.tmp" sweep of a stop, made only while no process holds the sync
// lock: another process's partial downloads are not taken from under it.
void sweep_when_free(py::object self) {
    Lib& l = lib();
    py::object fh;
    try {
        fh = builtins().attr("open")(A(self, "_flock_path"), "a+b");
        track_short_hold(fh);
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        log("debug", "Failed to clean up tmp files: %s", e.value());
        return;
    }
    try {
        try {
            l.fcntl.attr("flock")(fh.attr("fileno")(), l.fcntl.attr("LOCK_EX") | l.fcntl.attr("LOCK_NB"));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            log("debug", "Skipped the tmp file clean-up: the sync lock is held: %s", e.value());
            close_short_hold(fh);
            return;
        }
        try {
            purge_tmp(A(self, "_data_dir"), true, "Failed to clean up tmp files: %s");
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            log("debug", "Failed to clean up tmp files: %s", e.value());
        }
    } catch (...) {
        close_short_hold(fh);
        throw;
    }
    close_short_hold(fh);  // closing gives the lock up
}

void stop_internal(py::object self) {
    Lib& l = lib();
    A(self, "_stop_event").attr("set")();
    py::object era_thread = A(self, "_era_thread");
    if (!era_thread.is_none()) {
        attempt(era_thread.attr("stop"), "warning", "Failed to stop era thread: %s");
        set(self, "_era_thread", py::none());
    }
    // A stop from inside a transition of this thread (an era callback it
    // called) cannot wait for that transition, which holds the cross-process
    // lock: it waited 10 s for itself, and then for good for a sync that had
    // taken the sync lock and waited for the cross-process lock. It goes on;
    // the poll thread ends at its next look at its stop event.
    const bool own_transition = sync_pass_on_this_thread(self);
    for (int k = 0; !own_transition && k < 100 && truthy(A(self, "_in_transition")); ++k)
        l.time.attr("sleep")(0.1);
    {
        // A stop from inside a sync pass of this thread (a log handler or the
        // token getter it called) cannot wait for that pass: it goes on, and
        // the pass ends when the call returns.
        py::object lock = A(self, "_sync_lock");
        if (!own_transition && !sync_pass_on_this_thread(lock)) Hold wait_for_sync(lock);
    }
    py::object t = A(self, "_sync_thread");
    if (!own_transition && !t.is_none() && !t.is(l.threading.attr("current_thread")())) t.attr("join")(30.0);
    set(self, "_running", py::bool_(false));
    set(self, "_consumer_lifecycle_started", py::bool_(false));
    set(self, "_sync_thread", py::none());
    // The cross-process lock is waited for within a bound, as the transition
    // is above: its holder (a transition, a repair) may be inside an era
    // callback or a token getter that asks for a manager, which waits for
    // the registry lock the release that called this stop holds; waiting for
    // good hung both. A holder kept past the bound closes the descriptor
    // itself when it gives the lock up, and the sweep below leaves its files.
    py::object flock_lock = A(self, "_flock_lock");
    const bool flock_held = truthy(flock_lock.attr("acquire")(
        py::arg("timeout") = A(lib().module, "_STOP_FLOCK_WAIT_SECONDS")));
    if (flock_held) {
        // A descriptor of this very thread's own outer hold is left to that hold.
        try {
            if (to_ll(A(self, "_flock_depth")) == 0) {
                py::object fd = A(self, "_flock_fd");
                if (!fd.is_none()) {
                    attempt(fd.attr("close"), "debug", "Failed to close file descriptor: %s");
                    set(self, "_flock_fd", py::none());
                }
            }
        } catch (...) {
            flock_lock.attr("release")();
            throw;
        }
        flock_lock.attr("release")();
    }
    sweep_when_free(self);
}

void stop(py::object self) {
    if (truthy(A(self, "_running"))) A(self, "_stop_internal")();
}

bool is_alive(py::object self) {
    py::object t = A(self, "_sync_thread");
    return !t.is_none() && truthy(t.attr("is_alive")());
}

py::object status(py::object self) { return A(self, "_status_message"); }

// ------------------------------------------------------------------ sync requests

enum class Marker { Absent, Live, Stale, LivePid };

// Whether a marker `age` seconds old (now minus its modification time) has
// outlived any transition that could still be writing it. A marker stamped
// over a minute ahead of the clock was written before the wall clock was set
// back: judged by the signed age it stayed fresh, and refused every request,
// for as long as the step. NaN (no readable time) stays fresh.
bool marker_aged_out(double age) { return std::fabs(age) > 60.0; }

// A marker whose process is gone (or that holds no pid and is old) is left
// over from a process that ended during a transition. `raw` gets the bytes
// judged, `pid_text` their text (undecodable bytes shown replaced): bytes
// that are no text hold no pid either, and are judged by age as such.
Marker transition_marker(py::handle path, py::object& raw, py::object& pid_text) {
    Lib& l = lib();
    if (!exists(path)) return Marker::Absent;
    try {
        raw = read_whole(path, false);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileNotFoundError)) return Marker::Absent;
        if (ordinary(e)) return Marker::Live;
        throw;
    }
    pid_text = raw.attr("decode")("utf-8", "replace").attr("strip")();
    long long pid = 0;
    try {
        pid = to_ll(raw.attr("decode")("utf-8").attr("strip")());
    } catch (py::error_already_set& e) {
        if (!(e.matches(PyExc_ValueError) || e.matches(PyExc_OverflowError))) throw;
        try {
            py::object mtime = l.os_path.attr("getmtime")(path);
            double age = PyFloat_AsDouble(l.time.attr("time")().ptr()) - PyFloat_AsDouble(mtime.ptr());
            return marker_aged_out(age) ? Marker::Stale : Marker::Live;
        } catch (py::error_already_set& gone) {
            if (gone.matches(PyExc_FileNotFoundError)) return Marker::Absent;
            throw;
        }
    }
    if (pid <= 0) return Marker::Stale;
    try {
        l.os.attr("kill")(pid, 0);
    } catch (py::error_already_set& e) {
        // A pid beyond the system's range names no process at all.
        if (e.matches(PyExc_ProcessLookupError) || e.matches(PyExc_OverflowError)) return Marker::Stale;
        if (e.matches(PyExc_PermissionError)) return Marker::LivePid;
        throw;
    }
    return Marker::LivePid;
}

// The pid of a process killed in a transition is taken by another process in
// time (a restarted container gives its processes the same pids, this one's
// included): judged by its pid alone, such a marker refused every request for
// as long as that process lived. A transition holds the sync lock from just
// after writing the marker to removing it (and writes it again once it holds
// the lock), so a marker older than a minute while no process holds the lock
// is left over. The lock is taken here, without waiting, until the marker is
// removed: a transition that takes it afterwards writes its own. An empty
// `probe` with a true result: no lock file, so nobody holds the lock.
bool left_over_despite_pid(py::handle self, py::handle marker, py::object& probe) {
    Lib& l = lib();
    double age = 0.0;
    try {
        py::object mtime = l.os_path.attr("getmtime")(marker);
        age = PyFloat_AsDouble(l.time.attr("time")().ptr()) - PyFloat_AsDouble(mtime.ptr());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
    if (!marker_aged_out(age)) return false;
    py::object fd;
    try {
        fd = l.os.attr("open")(A(self, "_flock_path"),
                               l.os.attr("O_RDONLY") | l.os.attr("O_CLOEXEC") | l.os.attr("O_NONBLOCK"));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileNotFoundError)) return true;
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
    // A file object, so that the fork handler can close it in a child while
    // a close here afterwards (the child of a fork made on this thread) does
    // nothing twice.
    py::object fh;
    try {
        fh = builtins().attr("open")(fd, "rb", py::arg("buffering") = 0);
    } catch (...) {
        l.os.attr("close")(fd);
        throw;
    }
    track_short_hold(fh);
    try {
        l.fcntl.attr("flock")(fd, l.fcntl.attr("LOCK_EX") | l.fcntl.attr("LOCK_NB"));
    } catch (py::error_already_set& e) {
        close_short_hold(fh);
        if (!e.matches(PyExc_OSError)) throw;
        return false;  // held: a transition may be running, or waiting behind a sync
    }
    probe = fh;
    return true;
}

void refuse_during_transition(py::object self) {
    Lib& l = lib();
    if (truthy(A(self, "_in_transition"))) fail(l.StateError, py::str(TRANSITION_REFUSAL));
    py::object marker = join(A(self, "_data_dir"), ".transition_lock");
    py::object raw = py::none(), pid_text = py::none();
    Marker state = transition_marker(marker, raw, pid_text);
    if (state == Marker::Absent) return;
    py::object probe = py::none();
    if (state == Marker::LivePid && !left_over_despite_pid(self, marker, probe))
        fail(l.StateError, py::str(TRANSITION_REFUSAL));
    if (state == Marker::Live) fail(l.StateError, py::str(TRANSITION_REFUSAL));
    try {
        // Removed only while it still holds what was judged stale.
        if (eq(read_whole(marker, false), raw)) l.os.attr("remove")(marker);
        if (state == Marker::LivePid)
            log("warning",
                "Removed the era transition marker %s: it names process %s, but no transition has held the sync lock "
                "for a minute",
                marker, pid_text);
        else
            log("warning", "Removed the era transition marker %s: process %s that wrote it is no longer running",
                marker, pid_text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) {
            if (!probe.is_none()) close_short_hold(probe);
            throw;
        }
        log("debug", "best-effort transition_lock cleanup failed for %s: %s", marker, e.value());
    }
    if (!probe.is_none()) close_short_hold(probe);  // closing gives the lock up
}

py::list get_found_file_paths(py::object self) {
    py::list out;
    py::object manifest = A(self, "_manifest");
    if (manifest.is_none()) return out;
    py::object data_dir = A(self, "_data_dir");
    for (py::handle item : A(manifest, "files").attr("items")()) {
        auto [path, info] = unpack2(item);
        py::object kind = get(info, "kind", py::str(""));
        if (!text_eq(kind, "found_signal_is_pnl") && !text_eq(kind, "found_strategy_is_pnl")) continue;
        py::str local = local_path(data_dir, path);
        if (exists(local)) out.append(local);
    }
    // Each time read once; the sort is stable, so equal times keep the manifest's order.
    py::dict times;
    for (py::handle p : out) times[p] = lib().os_path.attr("getmtime")(p);
    return builtins().attr("sorted")(out, py::arg("key") = times.attr("__getitem__"), py::arg("reverse") = true);
}

// Seconds for which a request answers from memory after a sync pass it led
// found nothing to do wrong: the poll thread and the era monitor watch for
// changes meanwhile, so a burst of requests (every passing evaluation of a
// search asks) costs one pass, not one each. Read from the module at each use.
double request_reuse_seconds() {
    py::object v = attr_or_none(lib().module, "_REQUEST_FOR_SYNC_REUSE_SECONDS");
    return v.is_none() ? 0.0 : v.cast<double>();
}

bool fresh_from_request(py::handle self) {
    py::object at = attr_or_none(self, "_request_synced_at");
    if (at.is_none()) return false;
    // A manifest replaced since (a poll, a repair, another sync) means a pass is due.
    if (!attr_or_none(self, "_request_synced_manifest").is(A(self, "_manifest"))) return false;
    const double age = lib().time.attr("monotonic")().cast<double>() - at.cast<double>();
    return age >= 0.0 && age < request_reuse_seconds();
}

py::list request_for_sync(py::object self) {
    Lib& l = lib();
    refuse_during_transition(self);
    if (!truthy(A(self, "_running"))) fail(l.StateError, py::str(NOT_RUNNING));
    if (fresh_from_request(self)) {
        // The pass's own listing (of the manifest fresh_from_request checked):
        // it resolves, checks and stats every found file, which costs as much
        // as the pass once found signals pile up.
        py::object listed = attr_or_none(self, "_request_found_paths");
        if (!listed.is_none()) return py::list(listed);
        return A(self, "_get_found_file_paths")();
    }
    // Called from inside a sync of this thread, a leader would wait on the
    // lock it holds and a follower for the end of its own caller's pass.
    refuse_nested_sync(A(self, "_sync_lock"));
    py::object event;
    bool leader = false;
    {
        Hold hold(A(self, "_coalescing_lock"));
        event = A(self, "_coalescing_event");
        if (event.is_none()) {
            event = l.threading.attr("Event")();
            set(event, "sync_error", py::none());
            set(self, "_coalescing_event", event);
            leader = true;
        }
    }
    if (!leader) {
        bool finished = truthy(event.attr("wait")(30.0));
        // A follower of a failed sync sees the leader's error, not a stale list.
        py::object err = attr_or_none(event, "sync_error");
        if (finished && !err.is_none()) raise_instance(err);
        return A(self, "_get_found_file_paths")();
    }
    py::object failure = py::none();
    bool interrupted = false;
    py::object synced_at = py::none();
    try {
        py::object lock = A(self, "_sync_lock");
        Hold sync_hold(lock);
        SyncPassMark mark(lock);
        set(self, "_request_synced_at", py::none());
        set(self, "_request_found_paths", py::none());
        locked_sync_pass(self);
        set(self, "_request_synced_manifest", A(self, "_manifest"));
        synced_at = l.time.attr("monotonic")();
        set(self, "_request_synced_at", synced_at);
    } catch (py::error_already_set& e) {
        failure = e.value();
        interrupted = !ordinary(e);
    }
    {
        Hold hold(A(self, "_coalescing_lock"));
        // An interrupt or exit request belongs to the leader's thread alone:
        // raised in its followers too, one Ctrl-C ended every worker thread
        // waiting on the sync. They get the listing, as after a sync that
        // did not finish in time.
        set(event, "sync_error", interrupted ? py::object(py::none()) : failure);
        event.attr("set")();
        set(self, "_coalescing_event", py::none());
    }
    if (!failure.is_none()) raise_instance(failure);
    py::list paths = A(self, "_get_found_file_paths")();
    // Kept for the reuse window only while it is still this pass's window
    // and manifest: a newer requested sync may have begun (after a poll
    // replaced the manifest) while this list was made, and answering its
    // window with this list gave the found files of the manifest before.
    if (attr_or_none(self, "_request_synced_at").is(synced_at) &&
        attr_or_none(self, "_request_synced_manifest").is(A(self, "_manifest")))
        set(self, "_request_found_paths", py::tuple(paths));
    return paths;
}

// ------------------------------------------------------------------ poll thread

py::list drain_repair_queue(py::handle self) {
    Hold hold(A(self, "_repair_lock"));
    py::object queue = A(self, "_repair_queue");
    py::list copy = builtins().attr("list")(queue);
    queue.attr("clear")();
    return copy;
}

// A repair that failed puts its paths back ahead of later reports.
void requeue(py::handle self, py::handle paths) {
    Hold hold(A(self, "_repair_lock"));
    py::object queue = A(self, "_repair_queue");
    if (PyList_SetSlice(queue.ptr(), 0, 0, paths.ptr()) < 0) throw py::error_already_set();
}

// Each drained path is repaired on its own, and only the failed ones go
// back: repaired in one call, a path that fails for good (a file the store
// no longer serves) came first again at every drain and ended the call
// before any path reported after it, which was then never repaired. The
// first failure is raised once the others had their turn; an interrupt
// puts back the path it stopped and those not tried yet.
void repair_drained(py::object self, py::list paths) {
    py::object repair = A(self, "repair");
    py::list failed;
    py::object first_error = py::none();
    const Py_ssize_t n = PyList_GET_SIZE(paths.ptr());
    for (Py_ssize_t k = 0; k < n; ++k) {
        py::object path = borrow(PyList_GET_ITEM(paths.ptr(), k));
        try {
            py::list one;
            one.append(path);
            repair(one);
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) {
                py::object rest = steal(PyList_GetSlice(paths.ptr(), k, n));
                failed.attr("extend")(rest);
                requeue(self, failed);
                throw;
            }
            failed.append(path);
            if (first_error.is_none()) first_error = e.value();
        }
    }
    if (first_error.is_none()) return;
    requeue(self, failed);
    raise_instance(first_error);
}

void poll_once(py::object self) {
    if (truthy(A(self, "_in_transition"))) return;
    py::list drained = drain_repair_queue(self);
    // A repair that fails goes back to the head of the queue; were the version
    // check skipped after it, a repair that fails for good (a file the store no
    // longer serves) would keep the manager on its manifest for ever, though a
    // sync to the next version could also mend it. Its error is raised after.
    py::object repair_error = py::none();
    if (py::len(drained) > 0) {
        try {
            repair_drained(self, drained);
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            repair_error = e.value();
        }
    }
    auto finish = [&]() {
        if (!repair_error.is_none()) raise_instance(repair_error);
    };
    py::object lock = A(self, "_sync_lock");
    if (!truthy(lock.attr("acquire")(false))) return finish();
    try {
        SyncPassMark mark(lock);
        try {
            if (!truthy(A(self, "_in_transition")) && truthy(A(self, "needs_sync")()) &&
                !truthy(A(self, "_in_transition")))
                locked_sync_pass(self);
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            log("warning", "Poll once failed: %s", e.value());
        }
    } catch (...) {
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
    finish();
}

void poll_loop(py::object self) {
    py::object stop = A(self, "_stop_event");
    for (;;) {
        if (truthy(stop.attr("is_set")())) return;
        try {
            if (!truthy(A(self, "_in_transition"))) A(self, "_poll_once")();
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            log("warning", "Poll loop iteration failed: %s", e.value());
        }
        py::object interval = poll_wait_seconds(A(self, "_poll_interval"));
        // Parked if the interpreter ends the thread while it waits (as the
        // era monitor's wait).
        steal(tmn::parked_call(stop.attr("wait").ptr(), py::make_tuple(interval).ptr(), nullptr));
    }
}

// ------------------------------------------------------------------ verification and repair

py::object verify(py::object self) {
    Lib& l = lib();
    py::object result = l.VerifyResult();
    py::object manifest = A(self, "_manifest");
    if (manifest.is_none()) return result;
    py::object data_dir = A(self, "_data_dir");
    py::object platform = current_platform();
    py::object hash_file = A(l.module, "_sha256_file");
    py::object missing = A(result, "missing_files"), corrupted = A(result, "corrupted_files");
    for (py::handle item : A(manifest, "files").attr("items")()) {
        auto [path, info] = unpack2(item);
        py::object file_platform = get(info, "platform", py::str(""));
        if (is_module_kind(get(info, "kind", py::str(""))) && truthy(file_platform) && !eq(file_platform, platform))
            continue;
        py::str local = local_path(data_dir, path);
        if (!exists(local)) {
            missing.attr("append")(path);
            set(result, "valid", py::bool_(false));
            continue;
        }
        py::object size = get(info, "size_bytes", py::int_(0));
        py::object sha = get(info, "sha256", py::str(""));
        bool corrupt = false;
        // An entry without a size expects an empty file.
        if (!eq(l.os_path.attr("getsize")(local), size))
            corrupt = true;
        else if (truthy(sha) && !eq(hash_file(local), sha))
            corrupt = true;
        if (corrupt) {
            corrupted.attr("append")(path);
            set(result, "valid", py::bool_(false));
        }
    }
    return result;
}

// The staging file of a repaired path, removed first. Under the lock no
// download of it is under way: one found was left by a run that failed or a
// process that died, perhaps for another version of the file, and resumed
// its bytes would head the repaired file (with no digest to catch them).
void drop_stale_staging(py::handle data_dir, py::handle path) {
    py::object staging;
    try {
        staging = era_local_path(data_dir, path) + py::str(".tmp");
    } catch (py::error_already_set& e) {
        if (e.matches(lib().ManifestError)) return;  // the download refuses the entry itself
        throw;
    }
    try {
        lib().os.attr("remove")(staging);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

// Whether the manifest lists path. A path that cannot be hashed (a list, a
// mapping) names no entry: repair skips it and report_corruption refuses it
// like any other unlisted path, not by the mapping's TypeError.
bool listed(py::handle files, py::handle path) { return tmn::contains_hashable(files, path); }

py::object repair(py::object self, py::object corrupted_files) {
    A(self, "_acquire_flock")();
    py::object result;
    try {
        result = lib().SyncResult();
        py::object manifest = A(self, "_manifest");
        if (!manifest.is_none()) {
            set(result, "era_id", to_int(A(manifest, "era_id")));
            py::object files = A(manifest, "files");
            py::object download = A(self, "_download_file");
            py::object data_dir = A(self, "_data_dir");
            for (py::handle path : corrupted_files) {
                if (!listed(files, path)) continue;
                drop_stale_staging(data_dir, path);
                download(path, files[path], result);
            }
            A(self, "_persist_hash_cache")();
        }
    } catch (...) {
        A(self, "_release_flock")();
        throw;
    }
    A(self, "_release_flock")();
    return result;
}

void report_corruption(py::object self, py::object file_path) {
    Lib& l = lib();
    if (!truthy(A(self, "_running"))) fail(l.StateError, py::str(NOT_RUNNING));
    py::object manifest = A(self, "_manifest");
    if (!manifest.is_none() && !listed(A(manifest, "files"), file_path))
        fail(PyExc_ValueError, cat({"File not in manifest: ", file_path}));
    {
        Hold hold(A(self, "_repair_lock"));
        A(self, "_repair_queue").attr("append")(file_path);
    }
    thread(A(self, "_process_repair_queue")).attr("start")();
}

void process_repair_queue(py::object self) {
    py::list drained = drain_repair_queue(self);
    if (py::len(drained) == 0) return;
    try {
        repair_drained(self, drained);
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        log("warning", "Background repair failed: %s", e.value());
    }
}

// ------------------------------------------------------------------ old eras

// Bytes of the regular files below root (links followed for the size, not descended).
py::object tree_size(py::handle root) {
    Lib& l = lib();
    py::cpp_function raise_it([](py::object err) { raise_instance(err); });
    py::object total = py::int_(0);
    py::object stat_mod = py::module_::import("stat");
    for (py::handle level : l.os.attr("walk")(root, py::arg("onerror") = raise_it)) {
        py::object dirpath = borrow(PyTuple_GET_ITEM(level.ptr(), 0));
        for (py::handle name : borrow(PyTuple_GET_ITEM(level.ptr(), 2))) {
            py::object path = l.os_path.attr("join")(dirpath, name);
            py::object st;
            try {
                st = l.os.attr("stat")(path);
            } catch (py::error_already_set& e) {
                if (e.matches(PyExc_FileNotFoundError) && truthy(l.os_path.attr("islink")(path))) continue;
                throw;
            }
            if (truthy(stat_mod.attr("S_ISREG")(st.attr("st_mode")))) total = total + st.attr("st_size");
        }
    }
    return total;
}

py::object cleanup_old_eras(py::object self, bool keep_current) {
    Lib& l = lib();
    py::object freed = py::int_(0);
    py::object data_dir = A(self, "_data_dir");
    py::object current = py::none();
    py::object manifest = A(self, "_manifest");
    if (keep_current && !manifest.is_none()) {
        try {
            current = to_int(A(manifest, "era_id"));
        } catch (py::error_already_set& e) {
            if (!(e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError))) throw;
        }
    }
    py::list collected;
    for (py::handle name : l.os.attr("listdir")(data_dir)) {
        py::object full = l.os_path.attr("join")(data_dir, name);
        if (!truthy(l.os_path.attr("isdir")(full))) continue;
        py::object era = parse_era_directory_id(name);
        if (era.is_none()) continue;
        if (keep_current && !current.is_none() && eq(era, current)) continue;
        collected.append(full);
    }
    auto remove_tree = [&](py::handle dir) {
        py::object size = tree_size(dir);
        l.shutil.attr("rmtree")(dir);
        freed = freed + size;
    };
    for (py::handle dir : collected) remove_tree(dir);
    if (keep_current) return freed;
    for (const char* name : {"manifest.json", "shuffle_seed.enc"}) {
        py::object path = join(data_dir, name);
        if (!exists(path)) continue;
        freed = freed + l.os_path.attr("getsize")(path);
        l.os.attr("remove")(path);
    }
    // The era's data trees only; other directories of the data directory stay.
    for (const char* name : DATA_TREES) {
        py::object path = join(data_dir, name);
        if (truthy(l.os_path.attr("isdir")(path))) remove_tree(path);
    }
    return freed;
}

void schedule_cleanup(py::object self, bool keep_current) {
    Hold hold(A(self, "_cleanup_lock"));
    py::object running = A(self, "_cleanup_thread");
    if (!running.is_none() && truthy(running.attr("is_alive")())) return;
    py::object t = thread(A(self, "_cleanup_old_eras_background"), py::make_tuple(keep_current),
                          py::str("tallowmere-sync-cleanup"));
    set(self, "_cleanup_thread", t);
    t.attr("start")();
}

void cleanup_background(py::object self, bool keep_current) {
    try {
        py::object freed = A(self, "cleanup_old_eras")(py::arg("keep_current") = keep_current);
        if (truthy(freed)) log("info", "Old era cleanup completed: freed %s bytes", freed);
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        lib().logger.attr("warning")("Background old-era cleanup failed: %s", e.value(),
                                     py::arg("exc_info") = e.value());
    }
}

// ------------------------------------------------------------------ era callbacks

void register_era_callback(py::object self, py::object callback) {
    Hold hold(A(self, "_era_callbacks_lock"));
    A(self, "_era_callbacks").attr("append")(callback);
}

void unregister_era_callback(py::object self, py::object callback) {
    // Compared outside the lock: a callback's own __eq__ may register or
    // remove callbacks, and waited on this thread's hold of the lock.
    // An entry that another removal took meanwhile sends the search round
    // again: two removals of a consumer registered twice both found its
    // first entry, and the second removed nothing.
    for (;;) {
        py::list entries;
        {
            Hold hold(A(self, "_era_callbacks_lock"));
            entries =
                py::reinterpret_steal<py::list>(steal(PySequence_List(A(self, "_era_callbacks").ptr())).release());
        }
        py::object found;
        for (py::handle entry : entries) {
            // A bound method equals another binding of the same method to the same object.
            if (eq(entry, callback)) {
                found = borrow(entry);
                break;
            }
        }
        if (!found) return;
        Hold hold(A(self, "_era_callbacks_lock"));
        py::list callbacks = A(self, "_era_callbacks");
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(callbacks.ptr()); ++k) {
            if (PyList_GET_ITEM(callbacks.ptr(), k) == found.ptr()) {
                if (PySequence_DelItem(callbacks.ptr(), k) < 0) throw py::error_already_set();
                return;
            }
        }
    }
}

}  // namespace

namespace {

// The callback as the warning names it. A bound method's repr is its
// object's, which may itself fail (state already torn down): the type's name
// then stands in, so one consumer's failure never keeps the next from hearing.
py::object describe_callback(py::handle callback) {
    PyObject* text = PyObject_Repr(callback.ptr());
    if (text) return steal(text);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return py::str("<{} object>").format(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(callback.ptr()))).attr("__qualname__"));
}

}  // namespace

void notify_era_callbacks(py::object self, py::object event_type, py::object era_id) {
    py::list copy;
    {
        Hold hold(A(self, "_era_callbacks_lock"));
        copy = builtins().attr("list")(A(self, "_era_callbacks"));
    }
    for (py::handle callback : copy) {
        try {
            borrow(callback)(event_type, era_id);
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            lib().logger.attr("warning")("Era callback failed (%s): %s", describe_callback(callback), e.value(),
                                         py::arg("exc_info") = e.value());
        }
    }
}

void add_lifecycle_methods(py::dict& ns) {
    ns["acquire"] = method_object("acquire", &acquire, "Register a consumer; the first one starts the threads.");
    ns["release"] = method_object(
        "release", &release, "End one consumer's use; the last one stops the threads and leaves the registry.");
    ns["consumer_count"] = builtins().attr("property")(py::cpp_function(&consumer_count));
    ns["_finalizer_release"] =
        method_object("_finalizer_release", &finalizer_release, py::arg("callback") = py::none(),
                      py::arg("release") = true,
                      "Unregister callback and end one consumer's use from a finaliser, never waiting on this thread's own hold.");
    ns["_persist_consumer_count"] = method_object("_persist_consumer_count", &persist_consumer_count,
                                                  "Write the consumer count to .consumer_count.");
    ns["start"] = method_object("start", &start, "Start the poll thread (manifest-version polling only).");
    ns["_start_sync_thread"] = method_object("_start_sync_thread", &start_sync_thread, "Start the poll thread.");
    ns["_start_internal"] =
        method_object("_start_internal", &start_internal, "Start the poll thread and the era monitor.");
    ns["stop"] = method_object("stop", &stop, "Stop the background threads when they run.");
    ns["_stop_internal"] = method_object("_stop_internal", &stop_internal,
                                         "Stop both threads, after a sync or transition in progress.");
    ns["is_alive"] = method_object("is_alive", &is_alive, "Whether the poll thread runs.");
    ns["status"] = method_object("status", &status, "The progress text of an era transition, or None.");
    ns["_kill_fn"] = method_object("_kill_fn", &kill_fn, "Tell the era callbacks to stop their work.");
    ns["_restart_fn"] = method_object("_restart_fn", &restart_fn, "Tell the era callbacks to resume their work.");
    ns["request_for_sync"] =
        method_object("request_for_sync", &request_for_sync, "Cross-process sync trigger, returns file paths.");
    ns["_get_found_file_paths"] = method_object("_get_found_file_paths", &get_found_file_paths,
                                                "Get all found signal and strategy PnL file paths, ordered newest first.");
    ns["_poll_loop"] = method_object("_poll_loop", &poll_loop, "Body of the poll thread.");
    ns["_poll_once"] = method_object("_poll_once", &poll_once, "One cycle of the poll thread: repairs, then a sync when needed.");
    ns["verify"] = method_object("verify", &verify, "Check the local files against the manifest (size, SHA-256).");
    ns["repair"] = method_object("repair", &repair, py::arg("corrupted_files"),
                                 "Download the named manifest files again under the cross-process lock.");
    ns["report_corruption"] = method_object("report_corruption", &report_corruption, py::arg("file_path"),
                                            "Queue a damaged file for repair on a background thread.");
    ns["_process_repair_queue"] =
        method_object("_process_repair_queue", &process_repair_queue, "Body of a repair thread.");
    ns["cleanup_old_eras"] = method_object("cleanup_old_eras", &cleanup_old_eras, py::arg("keep_current") = true,
                                           "Delete non-current era directories, return bytes freed.");
    ns["_schedule_cleanup_old_eras"] =
        method_object("_schedule_cleanup_old_eras", &schedule_cleanup, py::arg("keep_current") = true,
                      "Run old-era cleanup on a daemon thread after foreground sync work.");
    ns["_cleanup_old_eras_background"] = method_object(
        "_cleanup_old_eras_background", &cleanup_background, py::arg("keep_current"), "Body of the cleanup thread.");
    ns["register_era_callback"] = method_object("register_era_callback", &register_era_callback,
                                                py::arg("callback"), "Register a callable(event_type, era_id).");
    ns["unregister_era_callback"] = method_object("unregister_era_callback", &unregister_era_callback,
                                                  py::arg("callback"), "Remove the first registration of callback.");
    ns["_notify_era_callbacks"] = method_object("_notify_era_callbacks", &notify_era_callbacks, py::arg("event_type"),
                                                py::arg("era_id"), "Call every registered era callback.");
}

}  // namespace tmn::sync
