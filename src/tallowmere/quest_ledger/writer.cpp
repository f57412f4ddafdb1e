// WriterThread: records queued evaluations in batches from a background
// thread, one transaction per batch, with a disk guard and one retry.
#include <chrono>

#include "common.hpp"
#include "py/error_text.hpp"
#include "py/exit_park.hpp"
#include "py/expansion.hpp"

namespace tmn::ledger {

namespace {

py::object get_item(py::handle item, const char* key, py::handle dflt) {
    if (is_dict(item)) {
        PyObject* r = PyDict_GetItemWithError(item.ptr(), pyname(key).ptr());
        if (r) return borrow(r);
        if (PyErr_Occurred()) throw py::error_already_set();
        return borrow(dflt);
    }
    return parked_method(item, "get", key, dflt);
}

bool is_ordinary_error(py::error_already_set& e) { return e.matches(PyExc_Exception); }

void log_warning(const char* fmt, py::handle arg) {
    parked_method(refs().logger, "warning", fmt, arg);
}

void writer_init(py::object self, py::object tracker, py::object queue, py::object search_status,
                 py::object stop_workers_callback) {
    self.attr("_tracker") = tracker;
    self.attr("_queue") = queue;
    self.attr("_status") = search_status;
    self.attr("_stop_workers") = stop_workers_callback;
    self.attr("_stop_event") = py::module_::import("threading").attr("Event")();
    self.attr("_thread") = py::none();
}

void writer_start(py::object self) {
    py::object thread =
        py::module_::import("threading").attr("Thread")("target"_a = self.attr("_run"), "daemon"_a = true);
    self.attr("_thread") = thread;
    try {
        thread.attr("start")();
    } catch (py::error_already_set&) {
        // Refused by the OS: a stop has no thread to join (joining this one
        // failed, "cannot join thread before it is started").
        self.attr("_thread") = py::none();
        throw;
    }
}

void writer_stop(py::object self) {
    self.attr("_stop_event").attr("set")();
    py::object thread = self.attr("_thread");
    // From the writer's own thread (its stop-workers callback stopping the
    // whole search) there is nothing to wait for: the join raised "cannot join
    // current thread", which ended the thread before its final drain and flush.
    if (thread.is_none() || thread.is(py::module_::import("threading").attr("current_thread")())) return;
    thread.attr("join")("timeout"_a = 5.0);
}

py::list drain_queue(py::object self, py::object final_drain) {
    py::list items;
    py::object q = self.attr("_queue");
    if (!truthy(final_drain)) {
        py::object get_nowait = q.attr("get_nowait");
        while (true) {
            try {
                items.append(parked(get_nowait, py::tuple()));
            } catch (py::error_already_set& e) {
                if (!is_ordinary_error(e)) throw;
                break;
            }
        }
        return items;
    }
    // Items put just before the stop may reach the taker a little later (an
    // inter-process queue hands them to a feeder thread first): wait briefly.
    using clock = std::chrono::steady_clock;
    auto t0 = clock::now();
    auto idle_deadline = t0 + std::chrono::milliseconds(50);
    auto hard_deadline = t0 + std::chrono::seconds(1);
    py::object get = q.attr("get");
    py::dict timeout;
    timeout["timeout"] = 0.02;
    while (clock::now() < hard_deadline) {
        try {
            items.append(parked(get, py::tuple(), timeout));
            idle_deadline = clock::now() + std::chrono::milliseconds(50);
        } catch (py::error_already_set& e) {
            if (!is_ordinary_error(e)) throw;
            if (clock::now() >= idle_deadline) break;
        }
    }
    return items;
}

// `absorb_callback_error`: a failing callback is logged and the stop still
// set (after a failed write); without it the failure goes to the caller (the
// disk guard, which logs it and writes the batch after all).
void fatal(py::object self, const char* code, const char* advice, py::object error_entry,
           bool absorb_callback_error) {
    py::object status = self.attr("_status");
    status.attr("error_code") = code;
    status.attr("recovery_advice") = advice;
    status.attr("running") = false;
    if (!error_entry.is_none()) status.attr("errors").attr("append")(error_entry);
    // A callback that fails must not end the writer's thread: the stop would
    // then never be set, and what the final drain takes never flushed.
    try {
        parked(self.attr("_stop_workers"), py::tuple());
    } catch (py::error_already_set& e) {
        if (!absorb_callback_error || !is_ordinary_error(e)) throw;
        log_warning("Stop-workers callback failed: %s", e.value());
    }
    self.attr("_stop_event").attr("set")();
}

void flush(py::object self, py::object batch) {
    py::object db_path = self.attr("_tracker").attr("_db_path");
    if (truthy(db_path)) {
        try {
            py::object directory = parked_method(parked_import("os.path"), "dirname", db_path);
            if (!truthy(directory)) directory = py::str(".");
            py::object free = parked_method(parked_import("shutil"), "disk_usage", directory).attr("free");
            if (compare(free, mattr("_DISK_THRESHOLD"), Py_LT)) {
                fatal(self, "DISK_FULL", "Free disk space or run delete_evaluations() to remove old data.", py::none(),
                      false);
                return;
            }
        } catch (py::error_already_set& e) {
            if (!is_ordinary_error(e)) throw;
            log_warning("Disk space check failed: %s", e.value());
        }
    }
    try {
        parked_method(self, "_do_write", batch);
        return;
    } catch (py::error_already_set& e) {
        if (!is_ordinary_error(e)) throw;
    }
    parked_method(parked_import("time"), "sleep", 0.5);
    try {
        parked_method(self, "_do_write", batch);
    } catch (py::error_already_set& e) {
        if (!is_ordinary_error(e)) throw;
        fatal(self, "DATABASE_ERROR", "Check database file permissions and disk space.",
              tmn::join_str({py::str("Database write failed: "), tmn::error_text(e.value())}), true);
    }
}

void run(py::object self) {
    // The flush interval is measured on the monotonic clock: on the wall
    // clock a step back held the batch (unwritten, lost in a crash) for as
    // long as the step.
    using clock = std::chrono::steady_clock;
    py::list batch;
    auto last_flush = clock::now();
    py::object event = self.attr("_stop_event");
    while (!truthy(parked_method(event, "is_set"))) {
        for (py::handle it : parked_method(self, "_drain_queue")) batch.append(it);
        auto t = clock::now();
        if (batch.size() >= 100 || (!batch.empty() && t - last_flush >= std::chrono::seconds(2))) {
            parked_method(self, "_flush", batch);
            batch = py::list();
            last_flush = clock::now();
            continue;
        }
        // Parked if the interpreter ends the thread while it waits: exit does
        // not wait for this daemon thread, and one woken at finalisation
        // must not unwind through this frame (a crash at exit).
        steal(tmn::parked_call(event.attr("wait").ptr(), py::make_tuple(0.1).ptr(), nullptr));
    }
    py::dict final_drain;
    final_drain["final"] = true;
    for (py::handle it : parked(self.attr("_drain_queue"), py::tuple(), final_drain)) batch.append(it);
    if (!batch.empty()) parked_method(self, "_flush", batch);
}

// One batch, one transaction. Inside a transaction someone else opened on the
// shared connection the batch runs under a savepoint instead of a refused BEGIN.
void do_write(py::object self, py::object batch) {
    py::object conn = self.attr("_tracker").attr("_conn");
    HeldLock held(txn_lock(conn));
    static unsigned long counter = 0;
    std::string savepoint;
    auto undo = [&] {
        if (savepoint.empty()) {
            execute(conn, "ROLLBACK");
        } else {
            execute(conn, "ROLLBACK TO SAVEPOINT " + savepoint);
            execute(conn, "RELEASE SAVEPOINT " + savepoint);
        }
    };
    try {
        if (truthy(conn.attr("in_transaction"))) {
            savepoint = "tm_writer_" + std::to_string(++counter);
            execute(conn, "SAVEPOINT " + savepoint);
        } else {
            // On SQLite the batch takes the write lock at its start: a deferred
            // BEGIN would read first (a strategy item's reference check) and then
            // fail at once with "database is locked", without the busy wait, when
            // another connection committed in between.
            execute(conn, is_postgres(conn) ? "BEGIN" : "BEGIN IMMEDIATE");
        }
    } catch (py::error_already_set& e) {
        // Refused, the statement opened nothing; an interrupt raised as it
        // returned has let it run, and what it opened must not stay.
        if (!is_ordinary_error(e)) {
            try {
                if (!savepoint.empty() || truthy(conn.attr("in_transaction"))) undo();
            } catch (py::error_already_set&) {
            }
        }
        throw;
    }
    try {
        for (py::handle it : batch) parked_method(self, "_write_evaluation", conn, it);
        if (!savepoint.empty()) execute(conn, "RELEASE SAVEPOINT " + savepoint);
        execute(conn, "COMMIT");
    } catch (py::error_already_set&) {
        // Any failure, an interrupt included: the batch's rows must not stay
        // in a transaction that the next write on the shared connection
        // would commit.
        try {
            undo();
        } catch (py::error_already_set& e) {
            if (!is_ordinary_error(e)) throw;
            log_warning("ROLLBACK failed during evaluation batch write: %s", e.value());
        }
        throw;
    }
}

void write_evaluation(py::object, py::object conn, py::object item) {
    bool strategy = str_eq(get_item(item, "type", py::str("signal")), "strategy");
    py::object graph = get_item(item, "graph", py::dict());
    py::object stats = get_item(item, "stats", py::none());
    py::object era_id = get_item(item, "era_id", py::int_(1));
    py::object passed = get_item(item, "passed_thresholds", py::bool_(true));
    py::object universe_id = get_item(item, "universe_id", py::str(""));
    py::object meta = get_item(item, "metaparameters", py::dict());
    py::object function_families = get_item(item, "function_families", py::none());
    py::object feature_families = get_item(item, "feature_families", py::none());
    py::object per_column = get_item(item, "per_column_stats", py::none());
    py::object reason = get_item(item, "rejection_reason", py::none());
    py::object source = get_item(item, "source", py::str("search"));

    // Stored as given, but a fractional era SQLite kept as a REAL in the
    // INTEGER column where PostgreSQL rounded it (2.5 became era 3).
    check_whole(era_id, "era_id");
    // The recording's bound on the tree a graph expands to, measured without
    // walking it: one that shares subgraphs (g = add(x, x), repeated) was
    // walked and encoded at every use, for hours past the evaluator's bound,
    // with the connection's lock held, so that every other operation on the
    // ledger, and its close, waited as long.
    const std::string oversized = tmn::too_many_nodes_message(tmn::measure_expansion(graph, tmn::graph_dict_children));
    if (!oversized.empty()) value_error(oversized);

    GraphShape shape = graph_shape(graph);
    long depth = shape.depth;
    py::list functions = shape.functions, features = shape.features;
    py::list families = collect_rotation_families(functions, function_families);
    py::object meta_json = truthy(meta) ? dumps(meta) : py::object(py::str("{}"));
    require_finite_metaparameters(meta, meta_json);
    py::object pcs_json = per_column.is_none() ? py::none() : dumps(per_column);
    py::object liq = stats.attr("liquidity_metrics");
    py::object liq_json = liq.is_none() ? py::none() : dumps(liq);

    std::vector<py::object> vals = {py::float_(now()), era_id, dumps(graph), py::int_(depth), dumps(families),
                                    py::int_(truthy(passed) ? 1 : 0)};
    for (py::object& v : stat_values(stats)) vals.push_back(std::move(v));
    const std::pair<const char*, py::handle> texts[] = {
        {"universe_id", universe_id}, {"rejection_reason", reason}, {"source", source}};
    for (const auto& [name, v] : texts) check_text_value(v, name);
    vals.insert(vals.end(), {pcs_json, reason, universe_id, meta_json, py::int_(0), liq_json, source,
                             metric_value(get_item(item, "expression_elapsed_seconds", py::none()),
                                          "expression_elapsed_seconds")});
    std::string cols =
        "timestamp, era_id, graph_json, tree_depth, rotation_families_json, passed_thresholds, sharpe, returns, "
        "turnover, drawdown, delta_exposure, max_weight, quality_score, correlation, per_column_stats_json, "
        "rejection_reason, universe_id, metaparameters, submitted, liquidity_metrics_json, source, "
        "expression_elapsed_seconds";
    py::object pool_id = get_item(item, "pool_id", py::none());
    py::object signal_pool_id = get_item(item, "signal_pool_id", py::none());
    std::string table, fn_table, feat_table;
    if (strategy) {
        py::object refs_ = get_item(item, "referenced_signal_ids", py::list());
        py::object sp = get_item(item, "strategy_pool_id", py::none());
        py::object strategy_pool = validate_pool_id_required(truthy(sp) ? sp : pool_id, py::str("strategy_pool_id"));
        py::object signal_pool = validate_pool_id_required(signal_pool_id, py::str("signal_pool_id"));
        check_strategy_signal_pool_references(conn, strategy_pool, signal_pool, refs_);
        cols += ", pool_id, referenced_signal_ids_json, strategy_pool_id, signal_pool_id";
        vals.insert(vals.end(), {strategy_pool, dumps(refs_), strategy_pool, signal_pool});
        table = "strategy_evaluations";
        fn_table = "strategy_function_usage";
        feat_table = "strategy_feature_usage";
    } else {
        py::object pool = validate_pool_id_required(truthy(pool_id) ? pool_id : signal_pool_id, py::str("pool_id"));
        cols += ", pool_id";
        vals.push_back(pool);
        table = "signal_evaluations";
        fn_table = "signal_function_usage";
        feat_table = "signal_feature_usage";
    }
    std::string sql = "INSERT INTO " + table + " (" + cols + ") VALUES (" + placeholders(vals.size(), ", ") + ")";
    py::object eval_id = execute(conn, sql, to_tuple(vals)).attr("lastrowid");
    insert_usage_rows(conn, eval_id, functions, features, fn_table, feat_table, function_families, feature_families);
}

}  // namespace

void register_writer(py::module_& m) {
    py::dict ns = class_namespace(m, "Writer thread for batched DB writes.");
    ns["__init__"] = method_object("__init__", &writer_init, py::arg("tracker"), py::arg("queue"),
                                   py::arg("search_status"), py::arg("stop_workers_callback"));
    ns["start"] = method_object("start", &writer_start);
    ns["stop"] = method_object("stop", &writer_stop);
    ns["_run"] = method_object("_run", &run);
    ns["_drain_queue"] = method_object("_drain_queue", &drain_queue, py::arg("final") = false);
    ns["_flush"] = method_object("_flush", &flush, py::arg("batch"));
    ns["_do_write"] = method_object("_do_write", &do_write, py::arg("batch"));
    ns["_write_evaluation"] = method_object("_write_evaluation", &write_evaluation, py::arg("conn"), py::arg("item"));
    make_class(m, "WriterThread", py::make_tuple(tmn::builtins().attr("object")), ns);
}

}  // namespace tmn::ledger
