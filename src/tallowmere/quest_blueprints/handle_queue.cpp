// The persistent submission queue of the search handle: claim columns and the
// predicates that bind a statement to a claimed row, the leased claims of
// queue and retry rows, the deletes of a claimed row, the dequeues with their
// in-memory fallback, the transitions of a claimed row and the retry
// accounting. Several handles, processes and restarts share one ledger; every
// statement that changes a claimed row is bound to it exactly as claimed and to
// this handle's claim, so no row is worked on by two handles at once.
#include "handle.hpp"

#include <climits>
#include <cmath>
#include <string>
#include <vector>

namespace tmn::blueprints::handle {

namespace {

using tmn::truthy;

// A row whose stored payload cannot be submitted (it does not decode, or lacks
// a required key) is kept for inspection under this owner with a claim time
// that never goes stale, so no handle claims it again and the queue behind it
// moves on. The time fits a four-byte REAL, the claim column's type where
// another implementation added the columns on PostgreSQL: a larger one is out
// of range there, and the row would stay at the head of the queue.
constexpr const char* kQuarantineOwner = "quarantined";
constexpr double kQuarantineClaimAt = 1e38;

py::object owner_of(py::handle self) { return self.attr(pyname("_submission_owner")); }
double lease() { return mattr("SUBMISSION_QUEUE_LEASE_SECONDS").cast<double>(); }
bool is_postgres(py::handle conn) { return tmn::str_eq(tmn::attr_or_none(conn, "dialect"), "postgres"); }

// ------------------------------------------------------------------ the two tables

struct Table {
    const char* name;        // submission_queue / submission_retry
    const char* id_col;      // queue_id / retry_id
    const char* marker;      // _queue_id / retry_id
    const char* ready_flag;  // _submission_claim_columns_ready / _retry_claim_columns_ready
    const char* ensure;      // the ensure method's name
    const char* schema_op;   // failure label of the ensure
    const char* delete_op;   // failure label of the deletes
    const char* take_op;     // failure label of a failed claim transaction
    const char* lost_op;     // failure label of a lost claim
    const char* lost_msg;
    const char* rollback_fmt;
};

const Table kQueue{"submission_queue", "queue_id", "_queue_id", "_submission_claim_columns_ready",
                   "_ensure_submission_claim_columns", "submission_queue_claim_schema", "delete_submission_queue",
                   "dequeue_submission", "claim_submission_queue", "submission_queue claim lost",
                   "ROLLBACK failed during dequeue_submission: %s"};
const Table kRetry{"submission_retry", "retry_id", "retry_id", "_retry_claim_columns_ready",
                   "_ensure_retry_claim_columns", "submission_retry_claim_schema", "delete_submission_retry",
                   "dequeue_retryable", "claim_submission_retry", "submission_retry claim lost",
                   "ROLLBACK failed during dequeue_retryable: %s"};

// ------------------------------------------------------------------ claim columns

py::set persistent_table_columns(py::object self, py::object table_name) {
    py::object conn = conn_of(self);
    py::set out;
    if (is_postgres(conn)) {
        py::object rows = exec(conn,
                               "SELECT column_name FROM information_schema.columns WHERE table_schema = "
                               "current_schema() AND table_name = ?",
                               py::make_tuple(table_name))
                              .attr(pyname("fetchall"))();
        for (py::handle r : rows) out.add(r[py::int_(0)]);
        return out;
    }
    py::str quoted = tmn::join_str({py::str("\""), py::str(table_name).attr(pyname("replace"))("\"", "\"\""), py::str("\"")});
    py::object rows = exec0(conn, tmn::str(tmn::join_str({py::str("PRAGMA table_info("), quoted, py::str(")")})).c_str())
                          .attr(pyname("fetchall"))();
    for (py::handle r : rows) out.add(r[py::int_(1)]);
    return out;
}

bool ensure_claim_columns(py::handle self, const Table& t) {
    if (truthy(self.attr(t.ready_flag)) || !persistent(self)) return true;
    py::object failed = catch_ordinary([&] {
        Held held = write_lock(self);
        py::object conn = conn_of(self);
        py::set cols = self.attr(pyname("_persistent_table_columns"))(t.name);
        // PostgreSQL's REAL is 4 bytes: epoch seconds would lose a minute either way.
        const char* time_type = is_postgres(conn) ? "DOUBLE PRECISION" : "REAL";
        if (!cols.contains("in_flight_owner"))
            exec0(conn, (std::string("ALTER TABLE ") + t.name + " ADD COLUMN in_flight_owner TEXT").c_str());
        if (!cols.contains("in_flight_at"))
            exec0(conn, (std::string("ALTER TABLE ") + t.name + " ADD COLUMN in_flight_at " + time_type).c_str());
        conn.attr(pyname("commit"))();
    });
    if (failed.is_none()) {
        self.attr(t.ready_flag) = true;
        return true;
    }
    recover_connection(self);
    // A handle of another process over the same ledger may have added the
    // columns between the look and the addition ("duplicate column"): they
    // are there then, and nothing failed.
    bool added_meanwhile = false;
    catch_ordinary([&] {
        Held held = write_lock(self);
        py::set cols = self.attr(pyname("_persistent_table_columns"))(t.name);
        added_meanwhile = cols.contains("in_flight_owner") && cols.contains("in_flight_at");
    });
    recover_connection(self);
    if (added_meanwhile) {
        self.attr(t.ready_flag) = true;
        return true;
    }
    report(self, "submission", t.schema_op, failed, true);
    return false;
}

bool ensure_submission_claim_columns(py::object self) { return ensure_claim_columns(self, kQueue); }
bool ensure_retry_claim_columns(py::object self) { return ensure_claim_columns(self, kRetry); }

py::tuple source_sql_predicates(py::object self, py::object payload, py::object id_name, py::object source_id,
                                py::object require_owner) {
    const char* kind = tmn::str_eq(id_name, "queue_id") ? "submission_queue" : "submission_retry";
    mattr("_require_payload_typed_keys")(payload, kind, source_id);
    std::string clause = tmn::str(id_name) + "=? AND eval_id=? AND eval_type=? AND era_id=?";
    py::list params;
    params.append(source_id);
    params.append(payload[py::str("eval_id")]);
    params.append(payload[py::str("submission_type")]);
    params.append(payload[py::str("era_id")]);
    py::object created = get(payload, "_source_created_at");
    if (!created.is_none()) {
        clause += " AND created_at=?";
        params.append(created);
    }
    py::object stored = get(payload, "_source_payload_json");
    if (!stored.is_none()) {
        clause += " AND payload_json=?";
        params.append(stored);
    }
    if (truthy(require_owner)) {
        clause += " AND in_flight_owner=?";
        params.append(owner_of(self));
    }
    return py::make_tuple(clause, params);
}

std::pair<std::string, py::list> predicates(py::handle self, py::handle payload, const Table& t, py::handle id,
                                            bool require_owner) {
    py::tuple r = self.attr(pyname("_source_sql_predicates"))(payload, t.id_col, id, py::bool_(require_owner));
    return {tmn::str(r[0]), py::list(r[1])};
}

// ------------------------------------------------------------------ deletes

bool delete_item(py::handle self, const Table& t, py::object id) {
    if (id.is_none() || !persistent(self)) return true;
    long long deleted = 0;
    py::object failed = catch_ordinary([&] {
        Held held = write_lock(self);
        py::object conn = conn_of(self);
        deleted = rowcount(exec(conn,
                                std::string("DELETE FROM ") + t.name + " WHERE " + t.id_col +
                                    "=? AND (in_flight_owner IS NULL OR in_flight_owner=?)",
                                py::make_tuple(id, owner_of(self))));
        conn.attr(pyname("commit"))();
    });
    if (failed.is_none()) return deleted == 1;
    recover_connection(self);
    report(self, "submission", t.delete_op, failed, true);
    return false;
}

bool delete_submission_queue_item(py::object self, py::object id) { return delete_item(self, kQueue, id); }
bool delete_submission_retry_item(py::object self, py::object id) { return delete_item(self, kRetry, id); }

bool delete_payload(py::handle self, const Table& t, py::handle payload) {
    py::object id = get(payload, t.marker);
    if (id.is_none() || !persistent(self)) return true;
    long long deleted = 0;
    py::object failed = catch_ordinary([&] {
        auto [clause, params] = predicates(self, payload, t, id, false);
        params.append(owner_of(self));
        Held held = write_lock(self);
        py::object conn = conn_of(self);
        deleted = rowcount(exec(conn,
                                std::string("DELETE FROM ") + t.name + "\nWHERE " + clause +
                                    "\nAND (in_flight_owner IS NULL OR in_flight_owner=?)",
                                py::tuple(params)));
        conn.attr(pyname("commit"))();
    });
    if (failed.is_none()) return deleted == 1;
    recover_connection(self);
    report(self, "submission", t.delete_op, failed, true);
    return false;
}

bool delete_submission_queue_payload(py::object self, py::object payload) { return delete_payload(self, kQueue, payload); }
bool delete_submission_retry_payload(py::object self, py::object payload) { return delete_payload(self, kRetry, payload); }

py::object delete_claimed_submission_source(py::object self, py::object payload) {
    if (present(payload, "retry_id")) return self.attr(pyname("_delete_submission_retry_payload"))(payload);
    return self.attr(pyname("_delete_submission_queue_payload"))(payload);
}

// Only the payload's own submission: a retried payload was never accepted, so
// a lookup by evaluation, type and era could only find some other accepted
// submission of the same evaluation and finalise it by mistake.
py::object retry_exhausted_submission_id(py::object self, py::object payload) {
    (void)self;
    py::object own = get(payload, "submission_id");
    if (truthy(own)) return own;
    return py::none();
}

void update_submission_counts(py::object self) {
    py::object size = py::int_(0);
    py::object failed = catch_ordinary([&] { size = py::int_(self.attr(pyname("_submission_queue")).attr(pyname("qsize"))()); });
    (void)failed;
    Held held = state_lock(self);
    self.attr(pyname("_submission_queued")) = size;
    self.attr(pyname("_submission_pending")) = py::len(self.attr(pyname("_pending_submissions")));
    self.attr(pyname("_submission_retrying")) = py::len(self.attr(pyname("_retry_queue")));
}

// ------------------------------------------------------------------ claims

// Keeps a claimed row that must not be handed out, under the quarantine owner;
// false when that update itself failed (reported as a failed take).
bool quarantine(py::handle self, const Table& t, py::handle id, py::handle why) {
    long long changed = 0;
    py::object failed = catch_ordinary([&] {
        Held held = write_lock(self);
        py::object conn = conn_of(self);
        changed = rowcount(exec(conn,
                                std::string("UPDATE ") + t.name + " SET in_flight_owner=?, in_flight_at=? WHERE " +
                                    t.id_col + "=? AND in_flight_owner=?",
                                py::make_tuple(kQuarantineOwner, kQuarantineClaimAt, id, owner_of(self))));
        conn.attr(pyname("commit"))();
    });
    if (!failed.is_none()) {
        recover_connection(self);
        report(self, "submission", t.take_op, failed, true);
        return false;
    }
    if (changed == 1) report(self, "submission", "payload_json decode", why, false);
    return true;
}

// The claim's two statements, made once per table and dialect (the claim runs
// for every payload the submission thread takes). PostgreSQL's BEGIN locks
// nothing, so its SELECT locks the row it reads: unlocked, another process
// could claim, send and give the row back between this SELECT and UPDATE, and
// the UPDATE would then claim the row again with the contents read before
// (the same attempt sent twice). Rows another claimer holds are skipped.
//
// The rows after the one whose send last failed in transit come first (its
// place in the order and its id are the last three parameters), so one
// payload the service fails on every time is not the head of every claim.
// That is asked as its own statement (the `_after` forms), and the plain
// order only when it finds nothing: the same head as one ORDER BY ranking
// those rows first, but an ORDER BY on such a ranking is served by no index,
// so each claim read and sorted the whole table (a queue of 100k rows took
// 12 ms a claim, and draining it the square of its length). The unary plus
// keeps SQLite from serving the place condition from the priority index and
// sorting; it walks that index in claim order from the head instead.
struct ClaimSql {
    py::str select, select_after, update;
    py::str select_id, select_id_after, select_row;  // the head row's id alone; one row's claim columns by id
};

const ClaimSql& claim_sql(const Table& t, bool pg) {
    static ClaimSql* made[4] = {nullptr, nullptr, nullptr, nullptr};
    const int i = (&t == &kRetry ? 1 : 0) + (pg ? 2 : 0);
    if (!made[i]) {
        const std::string columns =
            i & 1 ? "retry_id, eval_id, eval_type, payload_json, era_id, retry_count, last_rejection_reason, "
                    "retry_after, created_at "
                  : "queue_id, eval_id, eval_type, payload_json, era_id, priority, created_at\n";
        const std::string from = i & 1 ? "FROM submission_retry " : "FROM submission_queue\n";
        const std::string claimable = i & 1 ? "(in_flight_owner IS NULL OR in_flight_owner = ? OR in_flight_at IS NULL OR "
                                              "in_flight_at < ?) "
                                            : "in_flight_owner IS NULL\nOR in_flight_owner = ?\n"
                                              "OR in_flight_at IS NULL\nOR in_flight_at < ?\n";
        const std::string where = i & 1 ? "WHERE retry_count < 5 AND (retry_after IS NULL OR retry_after <= ?) AND " +
                                              claimable
                                        : "WHERE " + claimable;
        const std::string where_after =
            i & 1 ? where + "AND (created_at > ? OR (created_at = ? AND retry_id > ?)) "
                  : "WHERE (" + claimable + ")\nAND (+priority < ? OR (+priority = ? AND +queue_id > ?))\n";
        const std::string order = i & 1 ? "ORDER BY created_at ASC LIMIT 1" : "ORDER BY priority DESC, queue_id ASC\nLIMIT 1";
        const std::string lock = pg ? " FOR UPDATE SKIP LOCKED" : "";
        const std::string id = std::string("SELECT ") + t.id_col + " " + from;
        const std::string select_row = "SELECT " + columns + from + "WHERE " + t.id_col + "=?";
        std::string update = std::string("UPDATE ") + t.name + "\nSET in_flight_owner=?, in_flight_at=?\nWHERE " +
                             t.id_col +
                             "=?\nAND (in_flight_owner IS NULL\nOR in_flight_owner=?\nOR in_flight_at IS NULL\n"
                             "OR in_flight_at < ?)";
        made[i] = new ClaimSql{py::str("SELECT " + columns + from + where + order + lock),
                               py::str("SELECT " + columns + from + where_after + order + lock),
                               py::str(update),
                               py::str(id + where + order + lock),
                               py::str(id + where_after + order + lock),
                               py::str(select_row)};
    }
    return *made[i];
}

// The claim's head row: the first after the place of the last failed send
// when there is one (`params` then ends in that place and id), else the
// first in the plain order. `plain` binds all but those three parameters.
py::object claim_head(py::handle execute, const py::str& plain, const py::str& after, const py::tuple& params) {
    const Py_ssize_t n = PyTuple_GET_SIZE(params.ptr());
    if (PyTuple_GET_ITEM(params.ptr(), n - 3) != Py_None) {
        py::object row = execute(after, params).attr(pyname("fetchone"))();
        if (!row.is_none()) return row;
    }
    return execute(plain, steal(PyTuple_GetSlice(params.ptr(), 0, n - 3))).attr(pyname("fetchone"))();
}

// Whether a claim failed because SQLite holds a stored text that is not
// UTF-8: the driver refuses to fetch such a row at all.
bool undecodable_text(py::handle exc) {
    py::object operational = py::module_::import("sqlite3").attr(pyname("OperationalError"));
    const int is = PyObject_IsInstance(exc.ptr(), operational.ptr());
    if (is < 0) throw py::error_already_set();
    return is && tmn::str(error_text(exc)).rfind("Could not decode to UTF-8", 0) == 0;
}

// Rolls back what a claim left open. An interrupt after the commit (or the
// lost claim's rollback) leaves nothing to undo.
auto open_claim_undo(py::handle self, const Table& t) {
    return [self, &t] {
        Held held = write_lock(self);
        py::object conn = conn_of(self);
        if (open_transaction(conn)) rollback_logged(conn, t.rollback_fmt);
    };
}

// A row with a stored text that is not UTF-8 (written by another tool, or
// damaged on disk) fails the claim's own fetch, before its payload can be
// looked at: it stayed at the head of its table, every later claim failed on
// it and nothing behind it was ever taken. It is quarantined as a payload
// that does not decode is. The head is found again by its id alone, and that
// row's own fetch must fail the same way, so a row that came to the head
// meanwhile is left alone. Empty when nothing was quarantined (the caller
// reports its failure), else what the claim hands out.
py::object quarantine_undecodable_head(py::handle self, const Table& t, const py::tuple& params, double now,
                                       double cutoff, py::handle why) {
    py::object owner = owner_of(self);
    py::object id;
    bool claimed = false;
    auto undo_open = open_claim_undo(self, t);
    py::object failed = catch_ordinary_or_undo([&] {
        Held held = write_lock(self);
        py::object conn = conn_of(self);
        py::object execute = conn.attr(pyname("execute"));
        const ClaimSql& sql = claim_sql(t, is_postgres(conn));
        execute("BEGIN IMMEDIATE");
        py::object head = claim_head(execute, sql.select_id, sql.select_id_after, params);
        if (!head.is_none()) {
            id = head[py::int_(0)];
            py::object refused =
                catch_ordinary([&] { execute(sql.select_row, py::make_tuple(id)).attr(pyname("fetchone"))(); });
            if (!refused.is_none() && undecodable_text(refused))
                claimed = rowcount(execute(sql.update, py::make_tuple(owner, now, id, owner, cutoff))) == 1;
        }
        execute(claimed ? "COMMIT" : "ROLLBACK");
    }, undo_open);
    if (!failed.is_none()) {
        undo_open();
        return py::object();
    }
    if (!claimed) return py::object();
    return quarantine(self, t, id, why) ? py::object(py::dict()) : py::object(py::none());
}

py::object peek(py::handle self, const Table& t) {
    const bool retry = &t == &kRetry;
    if (!truthy(self.attr(t.ready_flag)) && !truthy(self.attr(t.ensure)())) return py::none();
    const double now = wall_now();
    const double cutoff = now - lease();
    py::object owner = owner_of(self);
    py::object row;
    bool done = false;  // a result other than a claimed row was reached
    auto undo = [&] {
        Held held = write_lock(self);
        rollback_logged(conn_of(self), t.rollback_fmt);
    };
    auto undo_open = open_claim_undo(self, t);
    // (place, id) of the row whose send last failed in transit, or none.
    py::object after = tmn::attr_or_none(self, retry ? "_retry_resend_after" : "_queue_resend_after");
    py::object place = py::none(), after_id = py::none();
    if (PyTuple_Check(after.ptr()) && PyTuple_GET_SIZE(after.ptr()) == 2) {
        place = after[py::int_(0)];
        after_id = after[py::int_(1)];
    }
    const py::tuple params = retry ? py::tuple(py::make_tuple(now, owner, cutoff, place, place, after_id))
                                   : py::tuple(py::make_tuple(owner, cutoff, place, place, after_id));
    py::object failed = catch_ordinary_or_undo([&] {
        Held held = write_lock(self);
        py::object conn = conn_of(self);
        py::object execute = conn.attr(pyname("execute"));
        const ClaimSql& sql = claim_sql(t, is_postgres(conn));
        execute("BEGIN IMMEDIATE");
        row = claim_head(execute, sql.select, sql.select_after, params);
        if (row.is_none()) {
            execute("COMMIT");
            done = true;
            self.attr(pyname("_reset_background_failures"))("submission");
            return;
        }
        py::object claimed = execute(sql.update, py::make_tuple(owner, now, row[py::int_(0)], owner, cutoff));
        if (rowcount(claimed) != 1) {
            execute("ROLLBACK");
            done = true;
            report(self, "submission", t.lost_op, runtime_error(t.lost_msg), true);
            return;
        }
        execute("COMMIT");
    }, undo_open);
    if (!failed.is_none()) {
        undo();
        if (undecodable_text(failed)) {
            py::object handed = quarantine_undecodable_head(self, t, params, now, cutoff, failed);
            if (handed) return handed;
        }
        report(self, "submission", t.take_op, failed, true);
        return py::none();
    }
    if (done) return py::none();

    py::object id = row[py::int_(0)];
    if (!retry) {
        // Only the submission thread, which also claims, adds to the set: an
        // empty set needs no lock to be seen empty.
        py::object ids = self.attr(pyname("_finished_queue_ids"));
        bool finished = false;
        if (!PyAnySet_Check(ids.ptr()) || PySet_GET_SIZE(ids.ptr()) > 0) {
            Held held = state_lock(self);
            finished = tmn::contains(ids, id);
        }
        if (finished) {
            if (!truthy(self.attr(pyname("_delete_submission_queue_item"))(id))) return py::none();
            Held held = state_lock(self);
            self.attr(pyname("_finished_queue_ids")).attr(pyname("discard"))(id);
            return py::dict();
        }
    }
    py::object stored = row[py::int_(3)];
    py::object payload;
    py::object bad = catch_ordinary([&] {
        payload = mattr("_load_submission_payload")(stored);
        mattr("_require_payload_typed_keys")(payload, t.name, id);
    });
    if (!bad.is_none()) return quarantine(self, t, id, bad) ? py::object(py::dict()) : py::object(py::none());
    // A row whose evaluation was deleted since it was queued (the ledger's
    // evaluation deletes leave queued rows behind): sent, its acceptance could
    // not be recorded, as the recording marks that evaluation. It goes the way
    // of its evaluation instead, and the claim goes on.
    if (evaluation_row_gone(self, payload)) {
        if (!truthy(self.attr(retry ? "_delete_submission_retry_item" : "_delete_submission_queue_item")(id)))
            return py::none();
        self.attr(pyname("_append_error"))(py::str(std::string(t.name) + " row " + tmn::str(id) +
                                                   " dropped: its evaluation (eval_id=" +
                                                   tmn::str(payload[py::str("eval_id")]) + ") is gone from the ledger"));
        return py::dict();
    }
    if (retry) {
        if (tmn::contains(payload, py::str("_queue_id"))) payload.attr(pyname("pop"))("_queue_id");
        payload[py::str("retry_count")] = row[py::int_(5)];
        payload[py::str("retry_after")] = row[py::int_(7)];
        payload[py::str("retry_id")] = id;
        payload[py::str("_source_created_at")] = row[py::int_(8)];
    } else {
        payload[py::str("_queue_id")] = id;
        payload[py::str("_source_created_at")] = row[py::int_(6)];
    }
    payload[py::str("_source_payload_json")] = stored;
    return payload;
}

py::object peek_submission_payload(py::object self) { return peek(self, kQueue); }
py::object peek_retry_payload(py::object self) { return peek(self, kRetry); }

// ------------------------------------------------------------------ dequeues

py::object payload_from_tracker_item(py::object self, py::object item) {
    py::object queue_id = tmn::attr_or_none(item, "queue_id");
    py::object payload;
    py::object failed =
        catch_ordinary([&] { payload = mattr("_load_submission_payload")(tmn::attr_or_none(item, "payload_json")); });
    if (!failed.is_none()) {
        report(self, "submission", "payload_json decode", failed, false);
        return py::none();
    }
    mattr("_require_payload_typed_keys")(payload, "tracker_item", queue_id);
    if (!tmn::contains(payload, py::str("_queue_id")) && !queue_id.is_none()) payload[py::str("_queue_id")] = queue_id;
    return payload;
}

bool abort_requested(py::handle self) { return truthy(self.attr(pyname("_replacement_abort_requested"))()); }
py::object counted(py::handle self, py::object result) {
    self.attr(pyname("_update_submission_counts"))();
    return result;
}
py::object drop(py::handle self, py::handle payload) {
    self.attr(pyname("_drop_replacement_aborted_payload"))(payload);
    return py::none();
}

// Hands out a payload taken from the ledger's own dequeue or the in-memory
// structures, unless an abort came meanwhile.
py::object hand_out(py::handle self, py::object payload) {
    if (abort_requested(self)) return drop(self, payload);
    return counted(self, payload);
}

py::object take_due_retry_entry(py::handle self) {
    const double now = wall_now();
    py::object list = self.attr(pyname("_retry_queue"));
    // A copy: the removal below would free an entry the list holds the only
    // reference to before it is handed out.
    py::list snapshot = copy_list(list);
    for (py::handle entry : snapshot) {
        py::object after = get(entry, "retry_after");
        if (!after.is_none() && tmn::compare(after, py::float_(now), Py_GT)) continue;
        // Removed by identity: the replacement abort may clear the list from
        // another thread, and then nothing else must go.
        Held held = state_lock(self);
        Py_ssize_t n = PyList_GET_SIZE(list.ptr());
        for (Py_ssize_t i = 0; i < n; ++i)
            if (PyList_GET_ITEM(list.ptr(), i) == entry.ptr()) {
                if (PyList_SetSlice(list.ptr(), i, i + 1, nullptr) != 0) throw py::error_already_set();
                return tmn::borrow(entry);
            }
        return py::object();
    }
    return py::object();
}

py::object dequeue(py::handle self, bool retry) {
    if (abort_requested(self)) return counted(self, py::none());
    if (!truthy(self.attr(pyname("_flush_pending_receipt_finalizations"))())) return counted(self, py::none());
    const bool store = persistent(self);
    if (!store) {
        py::object item;
        py::object failed = catch_ordinary(
            [&] { item = self.attr(pyname("_tracker")).attr(retry ? "dequeue_retryable" : "dequeue_submission")(); });
        if (!failed.is_none()) {
            report(self, "submission", retry ? "dequeue_retryable" : "dequeue_submission", failed, true);
            item = py::none();
        }
        if (!item.is_none()) {
            if (PyObject_IsInstance(item.ptr(), py::module_::import("collections.abc").attr(pyname("Mapping")).ptr()) == 1)
                return hand_out(self, copy_dict(item));
            py::object payload = self.attr(pyname("_payload_from_tracker_item"))(item);
            if (!payload.is_none()) return hand_out(self, payload);
        }
    }
    if (retry) {
        py::object entry = take_due_retry_entry(self);
        if (entry) return hand_out(self, entry);
    } else {
        py::object entry;
        py::object failed = catch_ordinary([&] { entry = self.attr(pyname("_submission_queue")).attr(pyname("get_nowait"))(); });
        if (!failed.is_none()) {
            if (!tmn::is_instance(failed, self.attr(pyname("_queue_empty"))))
                log_warning("Failed to get from submission queue: %s", failed);
            entry = py::object();
        }
        // With a ledger store the in-memory copy only woke the thread; the row
        // in the ledger is what gets claimed.
        if (entry && !store) return hand_out(self, entry);
    }
    if (!store) return counted(self, py::none());
    const char* claim = retry ? "_peek_retry_payload" : "_peek_submission_payload";
    while (!truthy(self.attr(pyname("_stop_event")).attr(pyname("is_set"))())) {
        if (truthy(self.attr(pyname("_submission_degraded"))) || abort_requested(self)) break;
        py::object payload = self.attr(claim)();
        if (payload.is_none()) break;
        if (!truthy(payload)) continue;
        if (abort_requested(self)) {
            drop(self, payload);
            return counted(self, py::none());
        }
        self.attr(pyname("_reset_background_failures"))("submission");
        return counted(self, payload);
    }
    return counted(self, py::none());
}

py::object dequeue_submission_payload(py::object self) { return dequeue(self, false); }
py::object dequeue_retry_payload(py::object self) { return dequeue(self, true); }

bool has_in_memory_submission_work(py::object self) {
    py::object size;
    py::object failed = catch_ordinary([&] { size = self.attr(pyname("_submission_queue")).attr(pyname("qsize"))(); });
    if (failed.is_none()) {
        if (tmn::compare(size, py::int_(0), Py_GT)) return true;
    } else if (tmn::is_instance(failed, PyExc_NotImplementedError)) {
        logger().attr(pyname("debug"))("Submission queue size unavailable: %s", tmn::type_name(failed));
    } else {
        log_warning("Failed to inspect submission queue size: %s", tmn::type_name(failed));
    }
    Held held = state_lock(self);
    return py::len(self.attr(pyname("_retry_queue"))) > 0 || py::len(self.attr(pyname("_pending_receipts_by_queue_id"))) > 0;
}

// ------------------------------------------------------------------ transitions of a claimed row

struct Transition {
    const Table* table;
    const char* missing_msg;
    bool check_payload;  // the payload check before the lock
    bool check_columns;  // the claim-column check before the lock
    const char* stale_msg;
    const char* rollback_fmt;
};

const Transition kMove{&kQueue, "queue_id required to move submission_queue row to retry", true, false,
                       "claimed submission_queue row was not moved to retry", "ROLLBACK failed during retry-move: %s"};
const Transition kUpdate{&kRetry, "retry_id required to update submission_retry row", true, true,
                         "claimed submission_retry row was not updated",
                         "ROLLBACK failed during retry-payload update: %s"};
const Transition kRetryDefer{&kRetry, "retry_id required to defer submission_retry row", false, true,
                             "claimed submission_retry row stale or missing", "ROLLBACK failed during retry-defer: %s"};
const Transition kQueueDefer{&kQueue, "queue_id required to defer submission_queue row", false, true,
                             "claimed submission_queue row stale or missing", "ROLLBACK failed during queue-defer: %s"};

// The shared frame: marker, checks, one immediate transaction bound by the
// source predicates with the owner required, the row count of the statement
// that changes the source row, commit or rollback. `body` runs the member's
// statements and returns that statement's cursor.
template <typename Body>
void transition(py::handle self, const Transition& tr, py::handle payload, Body&& body) {
    const Table& t = *tr.table;
    py::object id = get(payload, t.marker);
    if (id.is_none()) tmn::raise(PyExc_ValueError, tr.missing_msg);
    if (tr.check_payload) mattr("_require_payload_typed_keys")(payload, t.name, id);
    if (tr.check_columns && !truthy(self.attr(t.ensure)()))
        tmn::raise(PyExc_RuntimeError, std::string(t.name) + " claim columns unavailable");
    Held held = write_lock(self);
    py::object conn = conn_of(self);
    auto undo = [&] {
        if (open_transaction(conn)) rollback_logged(conn, tr.rollback_fmt);
    };
    // Refused, the BEGIN opened nothing; interrupted as it returns, it did.
    py::object refused = catch_ordinary_or_undo([&] { exec0(conn, "BEGIN IMMEDIATE"); }, undo);
    if (!refused.is_none()) reraise(refused);
    py::object failed = catch_ordinary_or_undo(
        [&] {
            auto [clause, params] = predicates(self, payload, t, id, true);
            py::object cursor = body(conn, clause, params);
            if (rowcount(cursor) != 1) tmn::raise(PyExc_RuntimeError, tr.stale_msg);
            exec0(conn, "COMMIT");
        },
        undo);
    if (!failed.is_none()) {
        rollback_logged(conn, tr.rollback_fmt);
        reraise(failed);
    }
}

py::tuple with_clause(std::initializer_list<py::handle> head, const py::list& clause_params) {
    py::list all;
    for (py::handle h : head) all.append(h);
    for (py::handle h : clause_params) all.append(h);
    return py::tuple(all);
}

py::object move_claimed_queue_to_retry(py::object self, py::object payload, py::object payload_json,
                                       py::object rejection_reason, py::object retry_after) {
    py::object inserted;
    transition(self, kMove, payload, [&](py::handle conn, const std::string& clause, const py::list& params) {
        std::pair<py::object, py::object> pools =
            tmn::unpack2(mattr("_resolve_submission_pool_ids")(conn, payload));
        if (!truthy(pools.first)) tmn::raise(PyExc_ValueError, "pool_id must be a non-empty string");
        inserted = exec(conn,
                        "INSERT INTO submission_retry (eval_id, eval_type, pool_id, payload_json, era_id, "
                        "retry_count, last_rejection_reason, retry_after, created_at) VALUES (?, ?, ?, ?, ?, 0, ?, "
                        "?, ?)",
                        py::make_tuple(payload[py::str("eval_id")], payload[py::str("submission_type")], pools.first,
                                       payload_json, payload[py::str("era_id")], rejection_reason, retry_after,
                                       wall_now()));
        return exec(conn, "DELETE FROM submission_queue WHERE " + clause, py::tuple(params));
    });
    return inserted.attr(pyname("lastrowid"));
}

void update_claimed_retry_payload(py::object self, py::object payload, py::object payload_json,
                                  py::object rejection_reason, py::object retry_count, py::object retry_after) {
    transition(self, kUpdate, payload, [&](py::handle conn, const std::string& clause, const py::list& params) {
        return exec(conn,
                    "UPDATE submission_retry\nSET payload_json=?,\nretry_count=?,\nlast_rejection_reason=?,\n"
                    "retry_after=?,\ncreated_at=?,\nin_flight_owner=NULL,\nin_flight_at=NULL\nWHERE " +
                        clause,
                    with_clause({payload_json, retry_count, rejection_reason, retry_after, py::float_(wall_now())},
                                params));
    });
}

void defer_claimed_retry_payload(py::object self, py::object payload, py::object retry_after,
                                 py::object rejection_reason) {
    if (get(payload, "retry_id").is_none())
        tmn::raise(PyExc_ValueError, kRetryDefer.missing_msg);
    if (!truthy(self.attr(pyname("_ensure_retry_claim_columns"))()))
        tmn::raise(PyExc_RuntimeError, "submission_retry claim columns unavailable");
    py::object text = mattr("_serialize_submission_payload")(mattr("_submission_payload_for_storage")(payload));
    Transition checked = kRetryDefer;
    checked.check_columns = false;  // done above, before the text was made
    transition(self, checked, payload, [&](py::handle conn, const std::string& clause, const py::list& params) {
        return exec(conn,
                    "UPDATE submission_retry SET payload_json=?, last_rejection_reason=?, retry_after=?, "
                    "in_flight_owner=NULL, in_flight_at=NULL WHERE " +
                        clause,
                    with_clause({text, rejection_reason, retry_after}, params));
    });
}

void defer_claimed_queue_payload(py::object self, py::object payload) {
    transition(self, kQueueDefer, payload, [&](py::handle conn, const std::string& clause, const py::list& params) {
        return exec(conn,
                    "UPDATE submission_queue SET priority=1, in_flight_owner=NULL, in_flight_at=NULL WHERE " + clause,
                    py::tuple(params));
    });
}

// ------------------------------------------------------------------ retry accounting

bool finalize_retry_exhausted_payload(py::object self, py::object payload, py::object rejection_reason) {
    py::object failed = catch_ordinary([&] {
        py::object submission_id = self.attr(pyname("_retry_exhausted_submission_id"))(payload);
        if (!truthy(submission_id)) return;
        py::object reason = truthy(rejection_reason)
                                ? py::object(tmn::join_str({py::str("retry_exhausted: "), tmn::str_of(rejection_reason)}))
                                : py::object(py::str("retry_exhausted"));
        py::object tracker = self.attr(pyname("_tracker"));
        Held held = write_lock(self);
        py::module_::import("tallowmere.filing_state_alert")
            .attr(pyname("notify_submission_status"))(submission_id, "not_useful", py::arg("tracker") = tracker,
                                              py::arg("data_dir") = tmn::attr_or_none(tracker, "_data_dir"),
                                              py::arg("rejection_reason") = reason,
                                              py::arg("require_tracker") = true);
    });
    if (failed.is_none()) return true;
    report(self, "submission", "finalize_retry_exhausted", failed, true);
    return false;
}

// The earliest time of the next attempt as the claims compare it: epoch
// seconds. A ban's expiry may come as a date-time text ("2030-01-01T00:00:00Z",
// as the stand-in sends it); kept as text it was never due on SQLite (a text
// sorts after every number), refused by PostgreSQL's REAL column, and
// uncomparable in the in-memory list, so the submission never left its ban.
// A value that reads as no finite time is due at once, within the retry cap.
py::object due_time(py::object retry_after) {
    PyObject* p = retry_after.ptr();
    if (p == Py_None) return retry_after;
    double t = 0.0;
    bool read = false;
    if (PyFloat_Check(p) || (PyLong_Check(p) && !PyBool_Check(p))) {
        t = PyFloat_AsDouble(p);
        if (t == -1.0 && PyErr_Occurred()) PyErr_Clear();  // an integer past a double's range
        else read = true;
    } else if (PyUnicode_Check(p)) {
        py::object text = retry_after.attr(pyname("strip"))();
        py::object failed = catch_ordinary([&] {
            t = py::float_(text).cast<double>();
            read = true;
        });
        if (!failed.is_none()) {
            failed = catch_ordinary([&] {
                py::object dt = py::module_::import("datetime");
                py::str iso = text;
                if (tmn::str(iso).size() > 1 && (tmn::str(iso).back() == 'Z' || tmn::str(iso).back() == 'z'))
                    iso = py::str(tmn::str(iso).substr(0, tmn::str(iso).size() - 1) + "+00:00");
                py::object when = dt.attr(pyname("datetime")).attr(pyname("fromisoformat"))(iso);
                if (when.attr(pyname("tzinfo")).is_none())
                    when = when.attr(pyname("replace"))(py::arg("tzinfo") = dt.attr(pyname("timezone")).attr(pyname("utc")));
                t = when.attr(pyname("timestamp"))().cast<double>();
                read = true;
            });
        }
    }
    if (!read || !std::isfinite(t)) return py::none();
    return py::float_(t);
}

void enqueue_retry_payload(py::object self, py::object payload, py::object rejection_reason, py::object retry_after) {
    retry_after = due_time(retry_after);
    py::object count = get(payload, "retry_count");
    // The count taken to 64 bits; a count at its top (or past it) stays there
    // instead of overflowing into a negative one, and is exhausted.
    const long long counted = count.is_none() ? 0 : as_ll(count);
    const long long n = counted == LLONG_MAX ? counted : counted + 1;
    py::object stored = mattr("_serialize_submission_payload")(mattr("_submission_payload_for_storage")(payload));
    if (n >= 5) {
        if (!truthy(self.attr(pyname("_finalize_retry_exhausted_payload"))(payload, rejection_reason))) {
            self.attr(pyname("_update_submission_counts"))();
            return;
        }
        {
            Held held = state_lock(self);
            self.attr(pyname("_submission_discarded")) = as_ll(self.attr(pyname("_submission_discarded"))) + 1;
            self.attr(pyname("_submission_rejected")) = as_ll(self.attr(pyname("_submission_rejected"))) + 1;
        }
        self.attr(pyname("_append_error"))(tmn::join_str({py::str("submission retry exhausted: "), tmn::str_of(rejection_reason)}));
        self.attr(pyname("_delete_claimed_submission_source"))(payload);
        self.attr(pyname("_update_submission_counts"))();
        return;
    }
    const bool store = persistent(self);
    py::object tracker = self.attr(pyname("_tracker"));
    bool persisted = false;
    py::object failed = catch_ordinary([&] {
        py::object retry_id = get(payload, "retry_id");
        auto increment = [&](py::handle id) {
            Held held = write_lock(self);
            tracker.attr(pyname("increment_retry"))(id, payload[py::str("eval_id")], payload[py::str("submission_type")],
                                            stored, payload[py::str("era_id")], rejection_reason, n - 1,
                                            py::arg("retry_after") = retry_after);
        };
        if (!retry_id.is_none()) {
            if (store)
                self.attr(pyname("_update_claimed_retry_payload"))(payload, stored, rejection_reason, n, retry_after);
            else
                increment(retry_id);
            persisted = true;
        } else if (present(payload, "_queue_id") && store) {
            self.attr(pyname("_move_claimed_queue_to_retry"))(payload, stored, rejection_reason, retry_after);
            persisted = true;
        } else if (n == 1) {
            Held held = write_lock(self);
            tracker.attr(pyname("enqueue_retry"))(payload[py::str("eval_id")], payload[py::str("submission_type")], stored,
                                          payload[py::str("era_id")], rejection_reason,
                                          py::arg("retry_after") = retry_after);
            persisted = true;
        } else if (!store) {
            increment(py::none());
            persisted = true;
        }
    });
    if (!failed.is_none()) report(self, "submission", "enqueue_retry", failed, true);
    if (store && (persisted || present(payload, "_queue_id") || present(payload, "retry_id"))) {
        self.attr(pyname("_update_submission_counts"))();
        return;
    }
    py::dict entry = copy_dict(payload);
    entry["retry_count"] = n;
    entry["retry_after"] = retry_after;
    self.attr(pyname("_retry_queue")).attr(pyname("append"))(entry);
    self.attr(pyname("_submission_wakeup")).attr(pyname("set"))();
    self.attr(pyname("_update_submission_counts"))();
}

}  // namespace

void add_queue_methods(py::dict& ns) {
    ns["_persistent_table_columns"] =
        tmn::method_object("_persistent_table_columns", &persistent_table_columns, py::arg("table_name"));
    ns["_ensure_submission_claim_columns"] =
        tmn::method_object("_ensure_submission_claim_columns", &ensure_submission_claim_columns);
    ns["_ensure_retry_claim_columns"] = tmn::method_object("_ensure_retry_claim_columns", &ensure_retry_claim_columns);
    ns["_source_sql_predicates"] =
        tmn::method_object("_source_sql_predicates", &source_sql_predicates, py::arg("payload"), py::arg("id_name"),
                           py::arg("source_id"), py::arg("require_owner") = false);
    ns["_delete_submission_queue_item"] =
        tmn::method_object("_delete_submission_queue_item", &delete_submission_queue_item, py::arg("queue_id"));
    ns["_delete_submission_retry_item"] =
        tmn::method_object("_delete_submission_retry_item", &delete_submission_retry_item, py::arg("retry_id"));
    ns["_delete_submission_queue_payload"] =
        tmn::method_object("_delete_submission_queue_payload", &delete_submission_queue_payload, py::arg("payload"));
    ns["_delete_submission_retry_payload"] =
        tmn::method_object("_delete_submission_retry_payload", &delete_submission_retry_payload, py::arg("payload"));
    ns["_delete_claimed_submission_source"] = tmn::method_object(
        "_delete_claimed_submission_source", &delete_claimed_submission_source, py::arg("payload"));
    ns["_retry_exhausted_submission_id"] =
        tmn::method_object("_retry_exhausted_submission_id", &retry_exhausted_submission_id, py::arg("payload"));
    ns["_update_submission_counts"] = tmn::method_object("_update_submission_counts", &update_submission_counts);
    ns["_peek_submission_payload"] = tmn::method_object("_peek_submission_payload", &peek_submission_payload);
    ns["_peek_retry_payload"] = tmn::method_object("_peek_retry_payload", &peek_retry_payload);
    ns["_dequeue_submission_payload"] =
        tmn::method_object("_dequeue_submission_payload", &dequeue_submission_payload);
    ns["_dequeue_retry_payload"] = tmn::method_object("_dequeue_retry_payload", &dequeue_retry_payload);
    ns["_payload_from_tracker_item"] =
        tmn::method_object("_payload_from_tracker_item", &payload_from_tracker_item, py::arg("item"));
    ns["_has_in_memory_submission_work"] =
        tmn::method_object("_has_in_memory_submission_work", &has_in_memory_submission_work);
    ns["_move_claimed_queue_to_retry"] =
        tmn::method_object("_move_claimed_queue_to_retry", &move_claimed_queue_to_retry, py::arg("payload"),
                           py::arg("payload_json"), py::arg("rejection_reason"), py::arg("retry_after"));
    ns["_update_claimed_retry_payload"] = tmn::method_object(
        "_update_claimed_retry_payload", &update_claimed_retry_payload, py::arg("payload"), py::arg("payload_json"),
        py::arg("rejection_reason"), py::arg("retry_count"), py::arg("retry_after"));
    ns["_defer_claimed_retry_payload"] =
        tmn::method_object("_defer_claimed_retry_payload", &defer_claimed_retry_payload, py::arg("payload"),
                           py::arg("retry_after"), py::arg("rejection_reason"));
    ns["_defer_claimed_queue_payload"] =
        tmn::method_object("_defer_claimed_queue_payload", &defer_claimed_queue_payload, py::arg("payload"));
    ns["_enqueue_retry_payload"] =
        tmn::method_object("_enqueue_retry_payload", &enqueue_retry_payload, py::arg("payload"),
                           py::arg("rejection_reason"), py::arg("retry_after") = py::none());
    ns["_finalize_retry_exhausted_payload"] =
        tmn::method_object("_finalize_retry_exhausted_payload", &finalize_retry_exhausted_payload, py::arg("payload"),
                           py::arg("rejection_reason"));
}

}  // namespace tmn::blueprints::handle
