// SearchContext: what a template receives, and what the search does with
// every graph it yields: shape and vocabulary checks, the runtime's timed
// evaluation and its backtest, the rejection reason, correlation and MI,
// the recording of every outcome and the queueing of each pass for the
// submission thread. The module's functions are looked up at each use.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "context.hpp"
#include "foundations.hpp"
#include "parts.hpp"
#include "py/error_text.hpp"
#include "py/plain_snapshot.hpp"
#include "py/pyobj.hpp"

namespace tmn::blueprints {

namespace ctx {

namespace py = pybind11;
using namespace pybind11::literals;
using found::global;
using found::LockHold;
using cx::get;
using cx::gt;
using cx::le;
using cx::lt;

namespace {

// Whether the exit-time stop of the searches has run (park_after_exit_stop).
std::atomic<bool> exit_stop_done{false};
// The evaluations under way, on any thread (a template's own ones too).
std::atomic<long> evaluations_in_flight{0};

// Whether the calling thread's evaluation under way, or last ended, has
// recorded its graph: an error that leaves it after that (the queueing of a
// pass) needs no second row for the same graph.
thread_local bool graph_recorded = false;

// One evaluation counted from its entry, before the exit test: the exit
// then either sees it counted and waits for it, or it sees the exit and parks.
class EvaluationInFlight {
public:
    EvaluationInFlight() { evaluations_in_flight.fetch_add(1); }
    ~EvaluationInFlight() { leave(); }
    void leave() {
        if (counted_) evaluations_in_flight.fetch_sub(1);
        counted_ = false;
    }
    EvaluationInFlight(const EvaluationInFlight&) = delete;
    EvaluationInFlight& operator=(const EvaluationInFlight&) = delete;

private:
    bool counted_ = true;
};


const char* const kDatabaseAdvice = "Run get_db_info() to check database state. Consider restarting the search.";

// An integer or a float (a boolean counts as an integer).
bool is_num(py::handle v) { return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()); }

void warn(const char* fmt, py::handle arg) { found::log("warning", fmt, {arg}); }

// Runs `f`; an ordinary error is logged as the warning `fmt` and swallowed.
template <typename F>
void logged(const char* fmt, F&& f) {
    try {
        f();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        warn(fmt, e.value());
    }
}

py::object snapshot_class() {
    static PyObject* cls = nullptr;
    if (!cls) {
        py::module_ dc = py::module_::import("dataclasses");
        py::object field = dc.attr(pyname("field"));
        py::list fields;
        fields.append(py::make_tuple("total_evaluations", builtins().attr(pyname("int")), field("default"_a = 0)));
        fields.append(py::make_tuple("rows", builtins().attr(pyname("list")), field("default_factory"_a = builtins().attr(pyname("list")))));
        py::dict ns;
        py::object module = found::module_obj().attr(pyname("__name__"));
        ns["__qualname__"] = "_AnalyticsSnapshot";
        // make_dataclass sets __module__ from `module`, else from the calling
        // Python frame: whichever code first built a context.
        cls = dc.attr(pyname("make_dataclass"))("_AnalyticsSnapshot", fields, "namespace"_a = ns, "module"_a = module)
                  .release()
                  .ptr();
    }
    return borrow(cls);
}

// ------------------------------------------------------------------ construction

py::object build_quest_insights(py::handle tracker, py::handle cycle_charter) {
    if (cycle_charter.is_none()) return py::none();
    py::object pool_configs;
    try {
        py::module_ qi = py::module_::import("tallowmere.quest_insights");
        py::object resolve = qi.attr(pyname("_resolve_pool_configs"));
        py::object engine_cls = qi.attr(pyname("QuestInsights"));
        py::dict onboarding;
        onboarding["cycle_charter"] = cycle_charter;
        pool_configs = resolve(onboarding);
        if (!truthy(pool_configs)) return py::none();
        return engine_cls(tracker, pool_configs);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

// The statistics query of a snapshot, under the search's write lock when it
// has one: the ledger's one connection serves every thread of the search, and
// on PostgreSQL a read interleaved with another thread's write breaks that
// write's transaction (its savepoint vanishes, the transaction aborts).
py::object locked_stats(py::handle get_stats, py::handle lock) {
    if (!truthy(lock)) return get_stats();
    LockHold hold(lock);
    return get_stats();
}

void settle_deferred();

py::object analytics_snapshot(py::handle self, py::handle tracker, py::handle cycle_charter, py::handle lock) {
    // The calling worker's rejected row still in flight was recorded before
    // this template run began: the snapshot counts it.
    settle_deferred();
    py::object stats = py::none(), engine = py::none();
    py::object get_stats = attr_or(tracker, "get_search_stats", py::none());
    if (!get_stats.is_none() && PyCallable_Check(get_stats.ptr())) {
        logged("Failed to get search stats: %s", [&] { stats = locked_stats(get_stats, lock); });
    } else {
        engine = global("_build_quest_insights_from_cycle_charter")(tracker, cycle_charter);
        if (engine.is_none())
            found::log("warning",
                       "Failed to get search stats: tracker exposes no get_search_stats method and cycle_charter "
                       "has no usable signal_pools.",
                       {});
        else
            logged("Failed to get search stats: %s",
                   [&] { stats = locked_stats(engine.attr(pyname("get_search_stats")), lock); });
    }
    self.attr(pyname("_analytics_engine")) = engine;
    py::object result_cls = py::module_::import("tallowmere.quest_insights").attr(pyname("SearchStatsResult"));
    if (is_instance(stats, result_cls)) return stats;
    py::object total = py::int_(0);
    py::list rows;
    if (!stats.is_none()) {
        logged("Failed to read total_evaluations from stats: %s", [&] {
            py::object v = attr_or(stats, "total_evaluations", py::int_(0));
            if (PyLong_Check(v.ptr())) total = v;
        });
        logged("Failed to read rows from stats: %s", [&] {
            py::object v = attr_or(stats, "rows", py::list());
            // A new plain list: py::list(v) would hand back a list (or list
            // subclass) itself, which the ledger's result may change later.
            if (is_list_or_tuple(v)) rows = steal(PySequence_List(v.ptr()));
        });
    }
    return snapshot_class()("total_evaluations"_a = total, "rows"_a = rows);
}

py::object era_id_of(py::handle cycle_charter) {
    if (cycle_charter.is_none()) return py::int_(1);
    if (PyDict_Check(cycle_charter.ptr())) {
        py::object v = get(cycle_charter, "era_id", py::none());
        if (!truthy(v)) return py::int_(1);
        return steal(PyNumber_Long(v.ptr()));
    }
    return cycle_charter.attr(pyname("era_id"));
}

void init(py::object self, py::object vocab, py::object universe, py::object metaparams, py::object depth,
          py::object tracker, py::object sync_mgr, py::object bt, py::object thresholds, py::object cycle_charter,
          py::object fatal_callback, py::object submission_queue, py::object tracker_write_lock,
          py::object submission_wakeup, py::object stop_event, py::object submission_owner,
          py::object replacement_abort_event) {
    self.attr(pyname("_vocabulary")) = vocab;
    self.attr(pyname("_universe_id")) = universe;
    self.attr(pyname("_metaparameters")) = metaparams;
    self.attr(pyname("_max_depth")) = depth;
    self.attr(pyname("_tracker")) = tracker;
    self.attr(pyname("_sync_mgr")) = sync_mgr;
    self.attr(pyname("_backtester")) = bt;
    self.attr(pyname("_analytics")) = analytics_snapshot(self, tracker, cycle_charter, tracker_write_lock);
    self.attr(pyname("_thresholds")) = global("_resolve_search_thresholds")(thresholds, cycle_charter);
    self.attr(pyname("_cycle_charter")) = cycle_charter;
    self.attr(pyname("_fatal_callback")) = fatal_callback;
    self.attr(pyname("_submission_queue")) = submission_queue;
    self.attr(pyname("_submission_wakeup")) = submission_wakeup;
    self.attr(pyname("_tracker_write_lock")) = truthy(tracker_write_lock)
                                           ? tracker_write_lock
                                           : py::object(global("threading").attr(pyname("RLock"))());
    self.attr(pyname("_stop_event")) = stop_event;
    self.attr(pyname("_submission_owner")) = submission_owner;
    self.attr(pyname("_replacement_abort_event")) = replacement_abort_event;
    self.attr(pyname("_signal_pool_id")) = global("_first_signal_pool_id_from_cycle_charter")(cycle_charter);
    py::dict for_db;
    for (py::handle item : py::object(metaparams.attr(pyname("items"))())) {
        auto [key, value] = unpack2(item);  // as `for key, value in metaparams.items()`
        if (value.is_none()) for_db[key] = "none";
        else if (PyUnicode_CheckExact(value.ptr())) for_db[key] = value;
        else for_db[key] = str_of(value);
    }
    self.attr(pyname("_metaparams_for_db")) = for_db;
    self.attr(pyname("_era_id")) = era_id_of(cycle_charter);
}

py::object submission_cancelled(py::object self) {
    py::object stop = self.attr(pyname("_stop_event"));
    if (!stop.is_none()) {
        py::object r = stop.attr(pyname("is_set"))();
        if (truthy(r)) return r;
    }
    py::object abort = self.attr(pyname("_replacement_abort_event"));
    if (!abort.is_none()) return abort.attr(pyname("is_set"))();
    return py::bool_(false);
}

py::object refresh_analytics(py::object self) {
    // The template's own evaluations so far are in the ledger it reads.
    settle_deferred();
    py::object tracker = self.attr(pyname("_tracker"));
    py::object get_stats = attr_or(tracker, "get_search_stats", py::none());
    py::object stats;
    py::object lock = self.attr(pyname("_tracker_write_lock"));
    if (!get_stats.is_none() && PyCallable_Check(get_stats.ptr())) {
        stats = locked_stats(get_stats, lock);
    } else {
        if (self.attr(pyname("_analytics_engine")).is_none())
            self.attr(pyname("_analytics_engine")) =
                global("_build_quest_insights_from_cycle_charter")(tracker, self.attr(pyname("_cycle_charter")));
        py::object engine = self.attr(pyname("_analytics_engine"));
        if (engine.is_none())
            raise(PyExc_AttributeError,
                  "Cannot refresh analytics: tracker has no get_search_stats method and cycle_charter has no usable "
                  "signal_pools.");
        stats = locked_stats(engine.attr(pyname("get_search_stats")), lock);
    }
    self.attr(pyname("_analytics")) = stats;
    return stats;
}

// ------------------------------------------------------------------ recording

// The ledger call's keywords, in the order the recording gives them.
py::dict record_keywords(py::handle pool_id, py::handle rejection_reason, py::handle per_column_stats,
                         py::handle elapsed, py::handle metric_kwargs) {
    py::dict kw;
    kw["pool_id"] = pool_id;
    kw["rejection_reason"] = rejection_reason;
    kw["per_column_stats"] = per_column_stats;
    kw["expression_elapsed_seconds"] = elapsed;
    py::object kw_get = metric_kwargs.attr(pyname("get"));
    for (const char* key :
         {"is_correlation", "is_pnl_mi", "agent_is_pnl_mi", "is_weights_mi", "failure_reason", "failure_detail"})
        kw[key] = kw_get(key);
    return kw;
}

// ------------------------------------------------------------------ grouped recording
//
// Workers that record while another one holds the ledger write lock queue
// their rows; the next holder writes every queued row in one transaction
// (the ledger's record_signal_evaluations) and hands each its id or error,
// so several workers cost one commit and one lock hand-over instead of one
// each. A row with nobody queued beside it is recorded exactly as before,
// by record_signal_evaluation; so is every row of a ledger that offers no
// batch, or whose record_signal_evaluation is not its class's own.
//
// A search's worker thread does not wait for a rejected graph's row: it
// writes the row itself (with whatever else is queued) once its next
// graph's evaluation has returned, while its evaluation process runs that
// graph's backtest, or else before it queues another row or ends, so at
// most one row per worker is in flight and none is left behind by a worker
// that ended. Nobody is woken for a deferred row: the ledger's writer
// thread only writes rows that have waited longer than a worker's cycle
// (a template slow to yield its next graph). A pass waits for its row as
// before: its submission names the row.

struct PendingRecord {
    py::tuple args;
    py::dict kwargs;
    std::chrono::steady_clock::time_point queued;
    bool done = false;  // set under the queue's mutex
    py::object result, error;
};

// The mutex is held only for a few steps that never wait for the
// interpreter lock, so a thread may take it with the interpreter lock held.
struct RecordQueue {
    std::mutex mutex;
    std::condition_variable changed;  // a row done, or the writer asked to look
    std::vector<std::shared_ptr<PendingRecord>> pending;
    std::chrono::steady_clock::time_point last_queued;
    bool writer = false;  // a writer thread is running
};

// The queue of one ledger, kept beside it for as long as it lives. Only
// touched with the interpreter lock held, which serialises it.
std::shared_ptr<RecordQueue> record_queue(py::handle tracker) {
    static auto* queues = new std::unordered_map<PyObject*, std::pair<py::object, std::shared_ptr<RecordQueue>>>();
    static PyObject* weak_ref = py::object(py::module_::import("weakref").attr(pyname("ref"))).release().ptr();
    auto it = queues->find(tracker.ptr());
    if (it != queues->end() && py::object(it->second.first()).is(tracker)) return it->second.second;
    for (auto j = queues->begin(); j != queues->end();)  // drop the queues of ledgers gone
        if (py::object(j->second.first()).is_none()) j = queues->erase(j);
        else ++j;
    auto q = std::make_shared<RecordQueue>();
    (*queues)[tracker.ptr()] = {steal(PyObject_CallOneArg(weak_ref, tracker.ptr())), q};
    return q;
}

bool groups_records(py::handle tracker) {
    py::object batch = attr_or_none(tracker, "record_signal_evaluations");
    if (batch.is_none()) return false;
    py::object bound = attr_or_none(tracker, "record_signal_evaluation");
    PyObject* own = _PyType_Lookup(Py_TYPE(tracker.ptr()), py::str("record_signal_evaluation").ptr());
    return PyMethod_Check(bound.ptr()) && own && PyInstanceMethod_Check(own) &&
           PyMethod_GET_FUNCTION(bound.ptr()) == PyInstanceMethod_GET_FUNCTION(own);
}

// Marks `batch` done and wakes whoever waits for a row.
void mark_done(RecordQueue& queue, const std::vector<std::shared_ptr<PendingRecord>>& batch) {
    std::lock_guard<std::mutex> hold(queue.mutex);
    for (auto& r : batch) r->done = true;
    queue.changed.notify_all();
}

// The ledger's own record_signal_evaluation (the function its SearchTracker
// class holds), or null when the module has none.
PyObject* ledger_record_function() {
    // Held for the process's life, as the module that defines it.
    static PyObject* fn = [] {
        py::object cls = py::module_::import("tallowmere.quest_ledger").attr(pyname("SearchTracker"));
        PyObject* own = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()),
                                       pyname("record_signal_evaluation").ptr());
        if (!own || !PyInstanceMethod_Check(own)) return static_cast<PyObject*>(nullptr);
        PyObject* f = PyInstanceMethod_GET_FUNCTION(own);
        Py_INCREF(f);
        return f;
    }();
    return fn;
}

// The keywords a recording passes (record_keywords), in the ledger's
// parameter order after its six positional ones; null marks a parameter the
// recording leaves at its default.
constexpr const char* kRecordParameters[] = {"pool_id", nullptr /* function_families */,
                                             nullptr /* feature_families */, "per_column_stats",
                                             "rejection_reason", nullptr /* source */,
                                             "expression_elapsed_seconds", "is_correlation", "is_pnl_mi",
                                             "agent_is_pnl_mi", "is_weights_mi", "failure_reason", "failure_detail"};
constexpr Py_ssize_t kRecordKeywords = 10;

// The ledger's own method takes its arguments in its parameter order: given
// so, its binding matches no keyword by name (19 parameters looked up in the
// keywords for every row). The same call as by keywords, with the defaults
// the method declares (no families, source "search"); null when `bound` is
// not the ledger's own method or the keywords are not the recording's.
py::object positional_record_args(py::handle bound, const py::tuple& args, const py::dict& kwargs) {
    PyObject* own = ledger_record_function();
    if (!own || !PyMethod_Check(bound.ptr()) || PyMethod_GET_FUNCTION(bound.ptr()) != own) return py::object();
    if (PyTuple_GET_SIZE(args.ptr()) != 6 || PyDict_Size(kwargs.ptr()) != kRecordKeywords) return py::object();
    static PyObject* const search = PyUnicode_InternFromString("search");
    constexpr Py_ssize_t n = 6 + static_cast<Py_ssize_t>(std::size(kRecordParameters));
    py::tuple all(n);
    for (Py_ssize_t i = 0; i < 6; ++i) {
        PyObject* v = PyTuple_GET_ITEM(args.ptr(), i);
        Py_INCREF(v);
        PyTuple_SET_ITEM(all.ptr(), i, v);
    }
    for (size_t k = 0; k < std::size(kRecordParameters); ++k) {
        PyObject* v;
        if (!kRecordParameters[k]) {
            v = k == 5 ? search : Py_None;
        } else {
            v = PyDict_GetItemWithError(kwargs.ptr(), pyname(kRecordParameters[k]).ptr());
            if (!v) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return py::object();
            }
        }
        Py_INCREF(v);
        PyTuple_SET_ITEM(all.ptr(), 6 + static_cast<Py_ssize_t>(k), v);
    }
    return std::move(all);
}

void write_batch(py::handle tracker, const std::vector<std::shared_ptr<PendingRecord>>& batch) {
    if (batch.size() == 1) {
        auto& r = batch[0];
        try {
            py::object method = tracker.attr(pyname("record_signal_evaluation"));
            py::object positional = positional_record_args(method, r->args, r->kwargs);
            r->result = positional ? steal(PyObject_Call(method.ptr(), positional.ptr(), nullptr))
                                   : method(*r->args, **r->kwargs);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            r->error = e.value();
        }
        return;
    }
    static const char* const positional[] = {"graph", "stats", "era_id", "passed_thresholds", "universe_id",
                                             "metaparameters"};
    py::list items;
    for (auto& r : batch) {
        py::dict item(r->kwargs);
        for (int k = 0; k < 6; ++k) item[positional[k]] = r->args[k];
        items.append(item);
    }
    py::object results;
    py::object failure;
    try {
        results = tracker.attr(pyname("record_signal_evaluations"))(items);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = e.value();
    }
    for (size_t i = 0; i < batch.size(); ++i) {
        auto& r = batch[i];
        if (failure) {
            r->error = failure;
            continue;
        }
        py::object v = results[py::int_(i)];
        if (PyExceptionInstance_Check(v.ptr())) r->error = v;
        else r->result = v;
    }
}

// Writes every queued row of `queue`; the caller holds the write lock. A
// row is always marked done, with the error that stopped it if any.
void write_queued(py::handle tracker, RecordQueue& queue) {
    std::vector<std::shared_ptr<PendingRecord>> batch;
    {
        std::lock_guard<std::mutex> hold(queue.mutex);
        batch.swap(queue.pending);
    }
    if (batch.empty()) return;
    try {
        write_batch(tracker, batch);
    } catch (py::error_already_set& e) {
        for (auto& r : batch)
            if (!r->result && !r->error) r->error = e.value();
        mark_done(queue, batch);
        throw;
    }
    mark_done(queue, batch);
}

bool is_done(RecordQueue& queue, const PendingRecord& r) {
    std::lock_guard<std::mutex> hold(queue.mutex);
    return r.done;
}

void wait_done(RecordQueue& queue, const PendingRecord& r) {
    if (is_done(queue, r)) return;  // the usual case: no hand-over of the interpreter lock
    tmn::unlocked nogil;
    std::unique_lock<std::mutex> hold(queue.mutex);
    queue.changed.wait(hold, [&] { return r.done; });
}

// The writer thread of a queue: writes what has been queued for longer than
// kWriterGrace (a worker writes its own row well within it: waking a thread
// for every row cost more of the search's process than the row itself),
// and ends after a quarter of a second with nothing queued (the next
// deferred row starts another). It is not a daemon: an exiting interpreter
// waits for it, so it never wakes into a finalised one, and what it holds
// is written.
constexpr auto kWriterIdle = std::chrono::milliseconds(250);
constexpr auto kWriterGrace = std::chrono::milliseconds(50);

enum class Due { row, idle, look };

// Waits, without the interpreter lock, until a queued row is due (row);
// idle once the writer has been idle for kWriterIdle (it is then marked
// ended); look after kWriterIdle of rows written by their recorders, so the
// writer looks at the interpreter's exit between waits.
Due await_due_row(RecordQueue& queue) {
    tmn::unlocked nogil;
    std::unique_lock<std::mutex> hold(queue.mutex);
    const auto look_at = std::chrono::steady_clock::now() + kWriterIdle;
    while (true) {
        const auto now = std::chrono::steady_clock::now();
        if (queue.pending.empty()) {
            if (now - queue.last_queued >= kWriterIdle) {
                queue.writer = false;
                return Due::idle;
            }
            if (now >= look_at) return Due::look;
            queue.changed.wait_until(hold, std::min(queue.last_queued + kWriterIdle, look_at));
            continue;
        }
        auto oldest = queue.pending.front()->queued;
        for (auto& r : queue.pending) oldest = std::min(oldest, r->queued);
        if (now - oldest >= kWriterGrace) return Due::row;
        queue.changed.wait_until(hold, oldest + kWriterGrace);
    }
}

// Whether the interpreter is exiting: its main thread has ended and it waits
// for the threads that are no daemons, this writer among them.
bool interpreter_exiting() {
    return !truthy(py::module_::import("threading").attr(pyname("main_thread"))().attr(pyname("is_alive"))());
}

void writer_loop(py::object tracker, py::object lock, std::shared_ptr<RecordQueue> queue) {
    while (true) {
        // A search still running at exit records on without pause, and would
        // keep this writer, and with it the exit, waiting for good: it writes
        // what it holds and ends; the recorders then write their own rows.
        if (interpreter_exiting()) {
            try {
                LockHold held(lock);
                write_queued(tracker, *queue);
            } catch (py::error_already_set&) {
                // Rows keep their own errors.
            }
            std::lock_guard<std::mutex> hold(queue->mutex);
            queue->writer = false;
            queue->changed.notify_all();
            return;
        }
        const Due due = await_due_row(*queue);
        if (due == Due::idle) return;
        if (due == Due::look) continue;
        try {
            LockHold held(lock);
            write_queued(tracker, *queue);
        } catch (py::error_already_set& e) {
            // Rows keep their own errors; anything else ends this writer, and
            // the rows still queued are written by the next recorder.
            std::lock_guard<std::mutex> hold(queue->mutex);
            queue->writer = false;
            queue->changed.notify_all();
            return;
        }
    }
}

// False when no writer runs for the queue and none may start because the
// interpreter is exiting: the row is written by its recorder, as it is when
// the thread fails to start (the error is raised then).
bool start_writer(py::handle tracker, py::handle lock, const std::shared_ptr<RecordQueue>& queue) {
    {
        std::lock_guard<std::mutex> hold(queue->mutex);
        if (queue->writer) return true;
        queue->writer = true;
    }
    auto none_started = [&] {
        std::lock_guard<std::mutex> hold(queue->mutex);
        queue->writer = false;
    };
    if (interpreter_exiting()) {
        none_started();
        return false;
    }
    py::object t = borrow(tracker), l = borrow(lock);
    std::shared_ptr<RecordQueue> q = queue;
    py::cpp_function target([t, l, q]() { writer_loop(t, l, q); });
    try {
        py::module_::import("threading")
            .attr(pyname("Thread"))("target"_a = target, "name"_a = "ledger_writer", "daemon"_a = false)
            .attr(pyname("start"))();
    } catch (...) {
        none_started();  // the caller writes the row itself
        throw;
    }
    return true;
}

// The calling worker thread's row in flight (only set while deferring),
// with the context that recorded it.
struct Deferred {
    bool on = false;
    std::shared_ptr<RecordQueue> queue;
    std::shared_ptr<PendingRecord> row;
    py::object ctx, tracker, lock;
};
thread_local Deferred deferred;

// SQLite's primary result codes of a write the file system refused: the disk
// (or the file's size limit) full, an I/O error of the write, a ledger file
// this user may not write (read-only, or its -wal/-shm another user's) and a
// -wal or -shm file that could not be opened. Each lasts: the workers
// evaluated on with every row refused, and the search ended as a success.
constexpr long kSqliteReadonly = 8, kSqliteIoErr = 10, kSqliteFull = 13, kSqliteCantOpen = 14;

// True when a SQLite ledger's error is the file system refusing the write,
// which the driver reports as its own OperationalError, not as an OSError.
bool sqlite_write_refused(py::handle error) {
    py::object sqlite3 = py::module_::import("sqlite3");
    if (!PyErr_GivenExceptionMatches(error.ptr(), sqlite3.attr(pyname("Error")).ptr())) return false;
    py::object code = attr_or_none(error, "sqlite_errorcode");
    if (!PyLong_Check(code.ptr())) return false;
    const long primary = PyLong_AsLong(code.ptr()) & 0xFF;
    if (PyErr_Occurred()) throw py::error_already_set();
    return primary == kSqliteIoErr || primary == kSqliteFull || primary == kSqliteReadonly ||
           primary == kSqliteCantOpen;
}

// True when a recording's error means the ledger can record nothing more: an
// OSError (a closed ledger, the file system), the file system refusing a
// SQLite ledger's write (a full disk: every later write fails too while it
// lasts), a PostgreSQL server refusing writes in the same way, or a driver
// error of a PostgreSQL ledger whose server ended the session (that
// connection is never reopened). Going on would evaluate with
// nothing recorded.
bool ledger_write_lost(py::handle tracker, py::handle error) {
    if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_OSError)) return true;
    if (!PyErr_GivenExceptionMatches(error.ptr(), PyExc_Exception)) return false;
    try {
        if (sqlite_write_refused(error)) return true;
        py::object conn = attr_or_none(tracker, "_conn");
        if (conn.is_none() || !str_eq(attr_or_none(conn, "dialect"), "postgres")) return false;
        py::object driver = attr_or_none(conn, "_psycopg2");
        py::object real = attr_or_none(conn, "_real_conn");
        if (driver.is_none() || real.is_none()) return false;
        if (!PyErr_GivenExceptionMatches(error.ptr(), driver.attr(pyname("Error")).ptr())) return false;
        // The server refusing every write while it lasts, as a full disk
        // does a SQLite ledger: a database made read-only (an administrator,
        // a failover to a standby), a full disk, an I/O error.
        py::object code = attr_or_none(error, "pgcode");
        if (str_eq(code, "25006") || str_eq(code, "53100") || str_eq(code, "58030")) return true;
        py::object closed = attr_or_none(real, "closed");
        return !closed.is_none() && truthy(closed);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// Waits for the thread's row in flight. Its failure is handled as the
// worker's own recording would have been: a lost ledger (ledger_write_lost)
// is the search's fatal database error; any other error failed the graph's evaluation, which the
// worker then records as an evaluate_exception (logged if that fails too).
void settle_deferred() {
    if (!deferred.row) return;
    auto queue = std::move(deferred.queue);
    auto row = std::move(deferred.row);
    py::object self = std::move(deferred.ctx), tracker = std::move(deferred.tracker);
    py::object lock = std::move(deferred.lock);
    deferred = Deferred{deferred.on, nullptr, nullptr, py::object(), py::object(), py::object()};
    if (!is_done(*queue, *row)) {
        // Written here if the writer has not got to it (or has ended): a
        // worker never waits on a writer that waits on it.
        LockHold held(lock);
        write_queued(tracker, *queue);
    }
    wait_done(*queue, *row);
    if (!row->error) return;
    if (ledger_write_lost(tracker, row->error)) {
        py::object callback = self.attr(pyname("_fatal_callback"));
        if (truthy(callback))
            callback("DATABASE_ERROR", kDatabaseAdvice,
                     join_str({py::str("Database write failed after retry: "), error_text(row->error)}));
        return;
    }
    if (!PyErr_GivenExceptionMatches(row->error.ptr(), PyExc_Exception)) raise_instance(row->error);
    warn("Expression evaluation failed: %s", row->error);
    const bool was = deferred.on;
    deferred.on = false;  // this row is written before the worker goes on
    try {
        py::dict metrics;
        metrics["failure_reason"] = "evaluate_exception";
        metrics["failure_detail"] = error_text(row->error);
        self.attr(pyname("_safe_record"))("graph"_a = row->args[0], "passed_thresholds"_a = false,
                                  "rejection_reason"_a = "evaluate_exception", "tracking_metric_kwargs"_a = metrics);
    } catch (py::error_already_set& e) {
        deferred.on = was;
        if (!e.matches(PyExc_Exception)) throw;
        warn("Expression evaluation failure recording failed: %s", e.value());
        return;
    }
    deferred.on = was;
}

// The graph of a row written later, as it is now: the template goes on
// while the row waits and may change the very mapping it yielded (a graph
// built up in place). Other values than plain dicts and lists are kept, so
// no template code runs outside its sandbox.
py::object graph_snapshot(py::handle graph) { return plain_snapshot(graph); }

py::object record_grouped(py::handle self, py::handle tracker, py::handle lock, const py::tuple& args,
                          const py::dict& kwargs) {
    const bool defer = deferred.on && !truthy(args[3]);
    py::tuple row_args = args;
    if (defer) {
        py::list items(args);
        items[0] = graph_snapshot(args[0]);
        row_args = py::tuple(items);
    }
    auto queue = record_queue(tracker);
    auto mine = std::make_shared<PendingRecord>();
    mine->args = row_args;
    mine->kwargs = kwargs;
    mine->queued = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> hold(queue->mutex);
        queue->pending.push_back(mine);
        queue->last_queued = mine->queued;
    }
    // No writer at the interpreter's exit, and none where no thread starts
    // (the process is out of threads): the row is written now, as without
    // deferral, instead of being left in the queue with nobody to write it.
    bool writer = false;
    if (defer) {
        try {
            writer = start_writer(tracker, lock, queue);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    if (writer) {
        deferred.queue = queue;
        deferred.row = mine;
        deferred.ctx = borrow(self);
        deferred.tracker = borrow(tracker);
        deferred.lock = borrow(lock);
        return py::none();
    }
    {
        LockHold held(lock);
        write_queued(tracker, *queue);
    }
    wait_done(*queue, *mine);  // written by this thread, or by the writer meanwhile
    if (mine->error) raise_instance(mine->error);
    return mine->result;
}

py::object safe_record(py::object self, py::object graph, py::object passed, py::object rejection_reason,
                       py::object stats, py::object per_column_stats, py::object elapsed, py::object metric_kwargs) {
    try {
        if (stats.is_none()) stats = global("_BacktestStats")();
        if (metric_kwargs.is_none()) metric_kwargs = py::dict();
        py::object lock = self.attr(pyname("_tracker_write_lock"));
        py::object tracker = self.attr(pyname("_tracker"));
        if (groups_records(tracker)) {
            settle_deferred();
            py::object era_id = self.attr(pyname("_era_id")), universe = self.attr(pyname("_universe_id"));
            py::object metaparams = self.attr(pyname("_metaparams_for_db")), pool_id = self.attr(pyname("_signal_pool_id"));
            py::dict kw = record_keywords(pool_id, rejection_reason, per_column_stats, elapsed, metric_kwargs);
            return record_grouped(self, tracker, lock,
                                  py::make_tuple(graph, stats, era_id, passed, universe, metaparams), kw);
        }
        LockHold hold(lock);
        py::object era_id = self.attr(pyname("_era_id")), universe = self.attr(pyname("_universe_id"));
        py::object metaparams = self.attr(pyname("_metaparams_for_db")), pool_id = self.attr(pyname("_signal_pool_id"));
        py::dict kw = record_keywords(pool_id, rejection_reason, per_column_stats, elapsed, metric_kwargs);
        return tracker.attr(pyname("record_signal_evaluation"))(graph, stats, era_id, passed, universe, metaparams, **kw);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError) && !ledger_write_lost(attr_or_none(self, "_tracker"), e.value())) throw;
        py::object callback = self.attr(pyname("_fatal_callback"));
        if (truthy(callback))
            callback("DATABASE_ERROR", kDatabaseAdvice,
                     join_str({py::str("Database write failed after retry: "), error_text(e.value())}));
        return py::none();
    }
}

// ------------------------------------------------------------------ rejection reasons

py::object threshold(py::handle self, const char* name) {
    return global("_require_search_threshold")(self.attr(pyname("_thresholds")), name);
}

// The first failed entry of a metric mapping: (name, entry), or a null name.
std::pair<py::object, py::object> first_failed(py::handle metrics) {
    if (!PyDict_Check(metrics.ptr())) return {py::object(), py::object()};
    for (py::handle item : py::list(metrics.attr(pyname("items"))())) {
        py::object entry = item[py::int_(1)];
        if (PyDict_Check(entry.ptr()) && !truthy(get(entry, "passed", py::bool_(true))))
            return {item[py::int_(0)], entry};
    }
    return {py::object(), py::object()};
}

// "<prefix><name>_below_min" or "_above_max" of a failed bounded entry.
py::object bound_reason(const char* prefix, py::handle name, py::handle entry) {
    py::object lo = get(entry, "min", py::none()), hi = get(entry, "max", py::none());
    py::object value = get(entry, "value", py::int_(0));
    const char* side = "_below_min";
    if (!lo.is_none() && lt(value, lo)) side = "_below_min";
    else if (!hi.is_none() && gt(value, hi)) side = "_above_max";
    return join_str({py::str(prefix), str_of(name), py::str(side)});
}

// The era's column threshold rules: a mapping's key, an object's attribute.
py::object column_rules(py::handle cycle_charter) {
    if (PyDict_Check(cycle_charter.ptr())) return get(cycle_charter, "column_threshold_rules", py::none());
    return attr_or(cycle_charter, "column_threshold_rules", py::none());
}

// A rule's field: a mapping's key, a record's attribute.
py::object rule_field(py::handle rule, const char* name, const char* dflt) {
    if (PyDict_Check(rule.ptr())) return get(rule, name, py::str(dflt));
    return attr_or(rule, name, py::str(dflt));
}

py::object derive_rejection_reason(py::object self, py::object stats) {
    py::object passed = attr_or(stats, "passed", py::bool_(true));
    py::float_ zero(0.0);
    {
        py::object sharpe = attr_or(stats, "sharpe", zero);
        py::object lo = threshold(self, "sharpe_min");
        if (is_num(sharpe) && lt(sharpe, lo)) return py::str("gross_returns_sharpe_below_min");
    }
    const char* upper_checks[][3] = {{"turnover", "turnover_max", "turnover_exceeded"},
                                     {"delta_exposure", "delta_exposure_max", "delta_exposure_exceeded"},
                                     {"max_weight", "max_weight_max", "max_weight_exceeded"}};
    for (auto& c : upper_checks) {
        py::object v = attr_or(stats, c[0], zero);
        py::object hi = threshold(self, c[1]);
        if (is_num(v) && gt(v, hi)) return py::str(c[2]);
    }
    {
        py::object v = attr_or(stats, "abs_weight_sum_mean", zero);
        py::object lo = global("_search_threshold_or_default")(self.attr(pyname("_thresholds")), "abs_weight_sum_mean_min",
                                                               py::float_(-HUGE_VAL));
        if (is_num(v) && le(v, lo)) return py::str("abs_weight_sum_mean_below_min");
    }
    {
        auto [name, entry] = first_failed(attr_or(stats, "weight_quality_metrics", py::dict()));
        if (name) {
            if (get(entry, "value", py::none()).is_none()) return py::str("invalid_weights");
            return join_str({py::str("weight_quality_"), str_of(name), py::str("_exceeded")});
        }
    }
    {
        auto [name, entry] = first_failed(attr_or(stats, "liquidity_metrics", py::dict()));
        if (name) return bound_reason("liquidity_", name, entry);
    }
    py::object custom = attr_or(stats, "custom_stats", py::dict());
    const bool custom_failed = static_cast<bool>(first_failed(custom).first);
    bool correlation_failed = false;
    {
        py::object corr = attr_or(stats, "correlation", py::none());
        if (is_num(corr)) correlation_failed = gt(corr, threshold(self, "correlation_max"));
    }
    if (!truthy(passed) && !custom_failed && !correlation_failed) {
        py::str fallback("gross_returns_sharpe_below_min");
        py::object cc = self.attr(pyname("_cycle_charter"));
        if (cc.is_none()) return std::move(fallback);
        if (!truthy(column_rules(cc))) return std::move(fallback);
        py::object it = steal(PyObject_GetIter(column_rules(cc).ptr()));
        PyObject* first = PyIter_Next(it.ptr());
        if (!first) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return std::move(fallback);
        }
        py::object rule = steal(first);
        return join_str({str_of(rule_field(rule, "column", "gross_returns")), py::str("_"),
                         str_of(rule_field(rule, "stat", "sharpe")), py::str("_below_min")});
    }
    {
        auto [name, entry] = first_failed(custom);
        if (name) return bound_reason("custom_stat_", name, entry);
    }
    if (correlation_failed) return py::str("correlation_exceeded");
    return py::none();
}

// ------------------------------------------------------------------ evaluation

double monotonic() { return global("time").attr(pyname("monotonic"))().cast<double>(); }

// One pass over the entries, reading and hashing every name (an entry's
// error is raised before the node's): the answer of `node in {e["name"] for
// e in functions}`, as its comparisons would give it.
bool names_function_read(py::handle functions, py::handle node) {
    static PyObject* const key = PyUnicode_InternFromString("name");
    // An unhashable node fails once every name is read, as the set's
    // membership test would.
    const Py_hash_t h = PyObject_Hash(node.ptr());
    std::unique_ptr<py::error_already_set> node_error;
    if (h == -1) node_error = std::make_unique<py::error_already_set>();
    bool found = false;
    auto check = [&](PyObject* entry) {
        PyObject* name = PyObject_GetItem(entry, key);
        if (!name) throw py::error_already_set();
        const Py_hash_t nh = PyObject_Hash(name);
        int eq = 0;
        if (nh != -1 && !found && !node_error)
            eq = name == node.ptr() ? 1 : nh == h ? PyObject_RichCompareBool(name, node.ptr(), Py_EQ) : 0;
        Py_DECREF(name);
        if (nh == -1 || eq < 0) throw py::error_already_set();
        if (eq) found = true;
    };
    if (PyList_CheckExact(functions.ptr()) || PyTuple_CheckExact(functions.ptr())) {
        py::object seq = borrow(functions);  // held while entries are read: a name's hash may run code
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
            py::object entry = borrow(PySequence_Fast_GET_ITEM(seq.ptr(), i));
            check(entry.ptr());
        }
    } else {
        for (py::handle entry : functions) check(entry.ptr());
    }
    if (node_error) throw *node_error;
    return found;
}

// The names of a list of plain-dict entries whose names are plain strings,
// with what tells that nothing changed since: the list, its entries and each
// entry dict's version (bumped by every change to that dict). Kept while
// those hold; the set then answers as a fresh read would, without touching
// every name of a vocabulary of hundreds on every graph.
struct NamesSnapshot {
    py::object list;
    std::vector<py::object> entries;
    std::vector<std::uint64_t> versions;
    py::object names;  // a set
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::uint64_t dict_version(PyObject* d) { return reinterpret_cast<PyDictObject*>(d)->ma_version_tag; }
#pragma GCC diagnostic pop

bool snapshot_holds(const NamesSnapshot& s, PyObject* functions) {
    if (s.list.ptr() != functions || PyList_GET_SIZE(functions) != static_cast<Py_ssize_t>(s.entries.size()))
        return false;
    PyObject** items = reinterpret_cast<PyListObject*>(functions)->ob_item;
    for (size_t i = 0; i < s.entries.size(); ++i)
        if (items[i] != s.entries[i].ptr() || dict_version(items[i]) != s.versions[i]) return false;
    return true;
}

// A snapshot of `functions`, or none when an entry is not a plain dict with a
// plain-string name (those are read every time).
std::unique_ptr<NamesSnapshot> take_snapshot(py::handle functions) {
    static PyObject* const key = PyUnicode_InternFromString("name");
    auto s = std::make_unique<NamesSnapshot>();
    s->list = borrow(functions);
    py::set names;
    // The length is read again and each entry held: a key of an entry whose
    // hash meets the name's runs its own == in the lookup, which may change
    // the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(functions.ptr()); ++i) {
        py::object held = borrow(PyList_GET_ITEM(functions.ptr(), i));
        PyObject* entry = held.ptr();
        if (!PyDict_CheckExact(entry)) return nullptr;
        PyObject* name = PyDict_GetItemWithError(entry, key);
        if (!name) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return nullptr;
        }
        if (!PyUnicode_CheckExact(name)) return nullptr;
        names.add(name);
        s->entries.push_back(borrow(entry));
        s->versions.push_back(dict_version(entry));
    }
    s->names = std::move(names);
    return s;
}

// Whether `node` is the "name" of an entry of `functions`, as membership of
// the set of those names answers it (every entry read and its name hashed,
// then the node's hash and equality), without building the set for every
// graph: the vocabulary names hundreds of functions.
bool names_function(py::handle functions, py::handle node) {
    // The interpreter lock guards it; never freed at exit (its references
    // would outlive the interpreter).
    static NamesSnapshot* kept = nullptr;
    if (!PyList_CheckExact(functions.ptr())) return names_function_read(functions, node);
    if (!kept || !snapshot_holds(*kept, functions.ptr())) {
        NamesSnapshot* fresh = take_snapshot(functions).release();
        if (!fresh) return names_function_read(functions, node);
        delete std::exchange(kept, fresh);
    }
    // Held here: the node's equality may run code that lets another thread
    // replace the snapshot.
    py::object names = kept->names;
    const int r = PySet_Contains(names.ptr(), node.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// A template that evaluates without end and never yields outlives the
// exit-time stop's wait, and would go on evaluating into the interpreter's
// finalisation, where the interpreter ends its thread in the middle of this
// module's native code (a crash at exit). Once that stop has run, such a
// thread is parked for good, without the interpreter lock: the process is
// exiting. The main thread (another exit handler, say) is never parked.
// An evaluation under way when the exit-time stop ran (a template's own
// thread that evaluates after its search was stopped) is waited for, there.
void park_after_exit_stop(EvaluationInFlight& in_flight) {
    if (!exit_stop_done.load()) return;
    py::module_ threading = py::module_::import("threading");
    if (threading.attr(pyname("current_thread"))().is(threading.attr(pyname("main_thread"))())) return;
    in_flight.leave();
    PyEval_SaveThread();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

py::object evaluate(py::object self, py::object graph) {
    EvaluationInFlight in_flight;
    park_after_exit_stop(in_flight);
    graph_recorded = false;
    // A template that evaluates its graphs itself calls this inside its
    // sandbox; the evaluation's own I/O (the runtime's file reads, the sync
    // request) is the search's, and was refused there.
    found::SandboxLift lift;
    py::object safe_record_fn = self.attr(pyname("_safe_record"));
    // Records the rejection with `kw` and answers None.
    auto reject = [&](py::handle reason, py::dict kw = py::dict()) -> py::object {
        kw["rejection_reason"] = reason;
        safe_record_fn(graph, false, **kw);
        graph_recorded = true;
        return py::none();
    };
    // 1. Shape: the root node mapping itself.
    {
        bool ok = PyDict_Check(graph.ptr()) && PyDict_Size(graph.ptr()) > 0 && contains(graph, py::str("type"));
        if (ok) {
            for (py::handle key : graph) {
                if (!(str_eq(key, "type") || str_eq(key, "node") || str_eq(key, "children"))) {
                    ok = false;
                    break;
                }
            }
        }
        if (!ok) return reject(py::str("invalid_input"));
    }
    // 2. Vocabulary, for a function root only.
    {
        py::object type = graph[py::str("type")];
        if (str_eq(type, "rotation") || str_eq(type, "filtration") || str_eq(type, "reduction")) {
            py::object functions = self.attr(pyname("_vocabulary")).attr(pyname("get"))("functions", py::list());
            if (truthy(functions) && !names_function(functions, get(graph, "node", py::str(""))))
                return reject(py::str("unknown_function"));
        }
    }
    py::object cc = self.attr(pyname("_cycle_charter"));
    py::object bt = self.attr(pyname("_backtester"));
    py::object metaparams = self.attr(pyname("_metaparameters"));
    py::object universe = self.attr(pyname("_universe_id"));
    // 3. The pipeline, derived once for both runtime calls.
    py::object pipeline = global("_era_transform_pipeline_config")(cc);
    auto runtime_call = [&](const char* op) {
        return global("_call_backtester_with_transform_context")(bt, op, graph, metaparams, pipeline, universe);
    };
    // 4-5. The runtime's evaluation, timed.
    const double start = monotonic();
    double elapsed_s;
    try {
        runtime_call("evaluate_expression");
        elapsed_s = monotonic() - start;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // The runtime's refusal once the synced era has moved past its own
        // says nothing of this graph, and every later graph meets it too:
        // unrecorded, it goes to the worker, which ends the search on it.
        if (runtime_era_left(e.value())) throw;
        elapsed_s = monotonic() - start;
        global("logger").attr(pyname("error"))("evaluate_expression_failed", "exc_info"_a = e.value());
        py::dict kw;
        kw["expression_elapsed_seconds"] = elapsed_s;
        return reject(py::str("evaluate_expression_failed"), kw);
    }
    // The worker's previous row, written while its evaluation process runs
    // this graph's backtest (asked for with the evaluation).
    settle_deferred();
    py::float_ elapsed(elapsed_s);
    // 6-7. The era's time limit; a breach is recorded after the backtest.
    py::object limit = py::none();
    if (PyDict_Check(cc.ptr())) limit = get(cc, "max_expression_generation_seconds", py::none());
    else if (!cc.is_none()) limit = attr_or(cc, "max_expression_generation_seconds", py::none());
    if (limit.is_none()) raise(PyExc_ValueError, "era config missing required field: max_expression_generation_seconds");
    py::object pending = py::none();
    if (gt(elapsed, limit)) {
        py::dict extra;
        extra["elapsed"] = elapsed;
        extra["threshold"] = limit;
        extra["rejection_reason"] = "expression_too_slow";
        global("logger").attr(pyname("warning"))("Expression rejected: timing breach", "extra"_a = extra);
        pending = py::str("expression_too_slow");
    }
    // 8-9. The backtest.
    py::object stats = py::none();
    try {
        stats = runtime_call("run_backtest");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (runtime_era_left(e.value())) throw;
        warn("Backtest failed: %s", e.value());
        pending = join_str({py::str("backtest_failed: "), error_text(e.value())});
        stats = py::none();
    }
    if (stats.is_none()) {
        py::dict failure;
        if (!pending.is_none()) {
            failure["failure_reason"] = pending;
            failure["failure_detail"] = pending;
        }
        py::dict kw;
        kw["expression_elapsed_seconds"] = elapsed;
        kw["tracking_metric_kwargs"] = failure;
        return reject(truthy(pending) ? pending : py::object(py::str("backtester_unavailable")), kw);
    }
    // 10. Statistics.
    py::object per_column = global("_normalize_per_column_stats")(attr_or(stats, "per_column_stats", py::dict()));
    auto [required, metric_reason] = unpack2(global("_collect_required_backtest_stats")(stats, cc));
    py::object metric_kwargs = global("_tracking_metric_kwargs_from_backtest")(stats);
    py::object tracking = py::none(), rejection_stats = py::none();
    if (metric_reason.is_none()) {
        tracking = global("_tracking_stats_from_backtest")(stats, required, per_column, cc);
        rejection_stats = global("_rejection_stats_from_backtest")(stats, tracking, required);
    }
    py::object per_column_or_none = truthy(per_column) ? per_column : py::object(py::none());
    auto recorded = [&](py::handle stats_kw, py::handle per_column_kw) {
        py::dict kw;
        kw["stats"] = stats_kw;
        kw["per_column_stats"] = per_column_kw;
        kw["expression_elapsed_seconds"] = elapsed;
        kw["tracking_metric_kwargs"] = metric_kwargs;
        return kw;
    };
    // 11. The timing breach, with the backtest's statistics.
    if (!pending.is_none()) {
        if (get(metric_kwargs, "failure_reason", py::none()).is_none()) metric_kwargs["failure_reason"] = pending;
        if (get(metric_kwargs, "failure_detail", py::none()).is_none())
            metric_kwargs["failure_detail"] = "Expression evaluation exceeded era limit";
        return reject(pending, recorded(tracking, per_column_or_none));
    }
    // 12. An unusable required metric.
    if (!metric_reason.is_none()) {
        py::dict kw = recorded(py::none(), per_column_or_none);
        kw.attr(pyname("pop"))("stats");
        return reject(metric_reason, kw);
    }
    py::object judged_per_column = tracking.is_none() ? py::object(py::none()) : per_column;
    // 13. Thresholds.
    {
        py::object reason = self.attr(pyname("_derive_rejection_reason"))(rejection_stats.is_none() ? stats : rejection_stats);
        if (!reason.is_none()) return reject(reason, recorded(tracking, judged_per_column));
    }
    // 14. Correlation, as the backtest reports it.
    {
        py::object corr = attr_or(stats, "correlation", py::none());
        if (is_num(corr) &&
            gt(corr, global("_require_search_threshold")(self.attr(pyname("_thresholds")), "correlation_max")))
            return reject(py::str("correlation_exceeded"), recorded(tracking, judged_per_column));
    }
    // 15. Fresh found-signal files for the MI; a failure is only logged.
    py::object sync_mgr = self.attr(pyname("_sync_mgr"));
    if (!sync_mgr.is_none()) logged("Failed to request sync files: %s", [&] { sync_mgr.attr(pyname("request_for_sync"))(); });
    // 16-19. Factor PnL and the MI check.
    py::object factor_pnl = global("_normalize_factor_pnl")(attr_or(stats, "factor_pnl", py::none()));
    py::object thresholds = self.attr(pyname("_thresholds"));
    py::object score, verdict;
    try {
        auto mi = unpack2(global("_submission_pnl_mi_from_backtest_or_compute")(bt, stats, cc,
                                                                               self.attr(pyname("_signal_pool_id")), thresholds));
        score = mi.first;
        verdict = mi.second;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        metric_kwargs["failure_reason"] = "missing_is_pnl_mi";
        metric_kwargs["failure_detail"] = error_text(e.value());
        return reject(py::str("missing_is_pnl_mi"), recorded(tracking, judged_per_column));
    }
    metric_kwargs["is_pnl_mi"] = score;
    if (get(metric_kwargs, "agent_is_pnl_mi", py::none()).is_none()) metric_kwargs["agent_is_pnl_mi"] = score;
    if (!truthy(verdict)) {
        py::object mi_threshold =
            global("_search_threshold_or_default")(thresholds, "mi_threshold", py::float_(-HUGE_VAL));
        metric_kwargs["failure_reason"] = "pnl_mi";
        metric_kwargs["failure_detail"] =
            join_str({py::str("is_pnl_mi="), str_of(score), py::str(" < threshold="), str_of(mi_threshold)});
        return reject(py::str("pnl_mi_below_threshold"), recorded(tracking, judged_per_column));
    }
    // 20-23. The pass: recorded unless the search is stopping.
    py::object result = global("BacktestResult")("expression"_a = graph, "passed"_a = true, "stats"_a = required,
                                                 "factor_pnl"_a = factor_pnl, "per_column_stats"_a = per_column,
                                                 "mi_score"_a = score, "mi_passed"_a = true, "submitted"_a = false);
    py::object cancelled = self.attr(pyname("_submission_cancelled"));
    if (truthy(cancelled())) return py::none();
    py::object eval_id = safe_record_fn(graph, true, "stats"_a = tracking, "per_column_stats"_a = per_column,
                                        "expression_elapsed_seconds"_a = elapsed,
                                        "tracking_metric_kwargs"_a = metric_kwargs);
    graph_recorded = true;
    if (truthy(cancelled())) return result;
    // A pass whose recording failed is not queued: a queued submission must
    // name its evaluation row, and the fatal error of the failed write
    // stops the search anyway.
    if (eval_id.is_none()) return result;
    // 25. The submission payload.
    py::dict payload;
    payload["eval_id"] = eval_id;
    payload["submission_type"] = "signal";
    payload["graph"] = graph;
    payload["universe_id"] = universe;
    payload["signal_pool_id"] = self.attr(pyname("_signal_pool_id"));
    payload["is_stats"] = required;
    payload["is_pnl_mi"] = score;
    payload["metaparameters"] = self.attr(pyname("_metaparams_for_db"));
    payload["search_state"] = py::dict();
    payload["era_id"] = self.attr(pyname("_era_id"));
    payload["expression_elapsed_seconds"] = elapsed;
    py::object owner = self.attr(pyname("_submission_owner"));
    if (!owner.is_none()) payload["_submission_owner"] = owner;
    // 26. Queue row, in-memory entry and wake-up, under the write lock.
    {
        LockHold hold(self.attr(pyname("_tracker_write_lock")));
        if (truthy(cancelled())) return result;
        py::object tracker = self.attr(pyname("_tracker"));
        if (truthy(global("_tracker_uses_persistent_store")(tracker)))
            tracker.attr(pyname("enqueue_submission"))(eval_id, payload["submission_type"],
                                               global("_serialize_submission_payload")(payload),
                                               self.attr(pyname("_era_id")));
        else
            tracker.attr(pyname("enqueue_submission"))(payload);
        if (truthy(cancelled())) return result;
        py::object queue = self.attr(pyname("_submission_queue"));
        if (!queue.is_none()) queue.attr(pyname("put"))(py::dict(payload));
        py::object wakeup = self.attr(pyname("_submission_wakeup"));
        if (!wakeup.is_none()) wakeup.attr(pyname("set"))();
    }
    return result;
}

py::object read_only_property(const char* attr, const char* name, const char* doc, bool deep_copy = false) {
    std::string attr_s(attr), message = std::string(name) + " is read-only";
    py::cpp_function fget([attr_s, deep_copy](py::object self) -> py::object {
        py::object v = self.attr(attr_s.c_str());
        if (deep_copy) return py::module_::import("copy").attr(pyname("deepcopy"))(v);
        return v;
    });
    py::cpp_function fset([message](py::object, py::object) { raise(PyExc_AttributeError, message); });
    return builtins().attr(pyname("property"))(fget, fset, py::none(), doc ? py::object(py::str(doc)) : py::object(py::none()));
}

}  // namespace

void register_context(py::module_& m) {
    py::dict ns = class_namespace(m, "Context passed to template functions.");
    ns["__init__"] = method_object(
        "__init__", &init, py::arg("vocab"), py::arg("universe"), py::arg("metaparams"), py::arg("depth"),
        py::arg("tracker"), py::arg("sync_mgr"), py::arg("bt"), py::arg("thresholds") = py::none(),
        py::arg("cycle_charter") = py::none(), py::arg("fatal_callback") = py::none(),
        py::arg("submission_queue") = py::none(), py::arg("tracker_write_lock") = py::none(),
        py::arg("submission_wakeup") = py::none(), py::arg("stop_event") = py::none(),
        py::arg("submission_owner") = py::none(), py::arg("replacement_abort_event") = py::none());
    ns["_submission_cancelled"] = method_object("_submission_cancelled", &submission_cancelled);
    ns["vocabulary"] =
        read_only_property("_vocabulary", "vocabulary", "Read-only vocabulary dict. Returns a fresh copy each time.", true);
    ns["universe_id"] = read_only_property("_universe_id", "universe_id", "Read-only search universe id.");
    ns["metaparameters"] =
        read_only_property("_metaparameters", "metaparameters", "Read-only resolved metaparameters.");
    ns["max_depth"] = read_only_property("_max_depth", "max_depth", "Read-only max expression tree depth.");
    ns["analytics"] = builtins().attr(pyname("property"))(
        py::cpp_function([](py::object self) { return self.attr(pyname("_analytics")); }), py::none(), py::none(),
        "Read-only analytics snapshot of the search ledger.");
    ns["_safe_record"] = method_object("_safe_record", &safe_record, py::arg("graph"), py::arg("passed_thresholds"),
                                       py::arg("rejection_reason") = py::none(), py::arg("stats") = py::none(),
                                       py::arg("per_column_stats") = py::none(),
                                       py::arg("expression_elapsed_seconds") = py::none(),
                                       py::arg("tracking_metric_kwargs") = py::none(),
                                       "Record evaluation via SearchTracker, catching DB errors.");
    ns["refresh_analytics"] = method_object("refresh_analytics", &refresh_analytics);
    ns["evaluate"] = method_object("evaluate", &evaluate, py::arg("expr_graph"),
                                   "Evaluate expression, track, enqueue if passing.");
    ns["_derive_rejection_reason"] = method_object("_derive_rejection_reason", &derive_rejection_reason,
                                                   py::arg("stats"));
    make_class(m, "SearchContext", py::make_tuple(builtins().attr(pyname("object"))), ns);
    m.def("_build_quest_insights_from_cycle_charter", &build_quest_insights, py::arg("tracker"),
          py::arg("cycle_charter"), "The analytics engine over the ledger for the era's signal pools, or None.");
    m.def(
        "_with_deferred_records",
        [](py::object fn) {
            const bool was = deferred.on;
            deferred.on = true;
            py::object result;
            try {
                result = fn();
            } catch (...) {
                deferred.on = was;
                settle_deferred();
                throw;
            }
            deferred.on = was;
            settle_deferred();
            return result;
        },
        py::arg("fn"),
        "fn() with the calling thread's rejected rows recorded as a search worker's are (without waiting: "
        "written at the thread's next recording, or by the ledger's writer thread once they have waited "
        "for a while); returns once the last is written.");
}

}  // namespace ctx

void mark_exit_stop() { ctx::exit_stop_done.store(true); }

void await_evaluations_at_exit(double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    tmn::unlocked nogil;
    while (ctx::evaluations_in_flight.load() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

bool runtime_era_left(pybind11::handle error) {
    PyObject* mod = PyImport_ImportModule("tallowmere.errors");
    if (!mod) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw pybind11::error_already_set();
        PyErr_Clear();  // no such class to match: the error is the expression's
        return false;
    }
    pybind11::object held = steal(mod);
    PyObject* cls = PyObject_GetAttrString(mod, "RuntimeEraChangedError");
    if (!cls) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw pybind11::error_already_set();
        PyErr_Clear();
        return false;
    }
    pybind11::object cls_held = steal(cls);
    return PyErr_GivenExceptionMatches(error.ptr(), cls) != 0;
}

void forget_recorded_graph() { ctx::graph_recorded = false; }
bool evaluation_recorded_graph() { return ctx::graph_recorded; }

void begin_deferred_records() { ctx::deferred.on = true; }

void end_deferred_records() {
    ctx::deferred.on = false;
    ctx::settle_deferred();
}

void init_context(pybind11::module_& m) { ctx::register_context(m); }

}  // namespace tmn::blueprints
