// The submission tables: pool ids of submissions, the queue, attempts, status
// rows with their placeholder sims rows, status updates, the retry table and
// the counts over all of them.
#include <cstdint>

#include "common.hpp"

namespace tmn::ledger {

py::object count_where(py::handle self, const std::string& table, const std::string& where_clause,
                       py::handle params) {
    std::string sql = "SELECT COUNT(*) FROM " + table;
    if (!where_clause.empty()) sql += " WHERE " + where_clause;
    py::object row = fetchone(execute(self.attr("_conn"), sql, params));
    return steal(PyNumber_Long(item(row, 0).ptr()));
}

namespace {

// ------------------------------------------------------------------ pool ids

py::object payload_field_from_json(py::handle payload_json, py::handle keys) {
    py::object decoded;
    try {
        decoded = loads(payload_json);
    } catch (py::error_already_set& e) {
        // Nesting deeper than the parser follows is no readable payload either.
        if (!e.matches(py::module_::import("json").attr("JSONDecodeError")) && !e.matches(PyExc_RecursionError))
            throw;
        return py::none();
    }
    if (!is_dict(decoded)) return py::none();
    for (py::handle k : keys) {
        py::object v = dict_get(decoded, k);
        if (!v.is_none()) return v;
    }
    return py::none();
}

py::object submission_pool_id_from_payload(py::handle payload_json, py::handle eval_type) {
    if (str_eq(eval_type, "signal")) return payload_field_from_json(payload_json, py::make_tuple("pool_id", "signal_pool_id"));
    return payload_field_from_json(payload_json, py::make_tuple("strategy_pool_id", "pool_id"));
}

py::object signal_pool_id_from_payload(py::handle payload_json) {
    return payload_field_from_json(payload_json, py::make_tuple("signal_pool_id", "pool_id"));
}

// One pool column of an evaluation row (the signal table has only pool_id).
py::object evaluation_column(py::handle conn, py::handle eval_id, py::handle eval_type, const char* strategy_column) {
    std::string sql = str_eq(eval_type, "signal")
                          ? std::string("SELECT pool_id FROM signal_evaluations WHERE eval_id=?")
                          : std::string("SELECT ") + strategy_column + " FROM strategy_evaluations WHERE eval_id=?";
    py::list params;
    params.append(eval_id);
    return scalar(conn, sql, params);
}

py::object evaluation_pool_id(py::handle conn, py::handle eval_id, py::handle eval_type) {
    return evaluation_column(conn, eval_id, eval_type, "pool_id");
}

py::object evaluation_signal_pool_id(py::handle conn, py::handle eval_id, py::handle eval_type) {
    return evaluation_column(conn, eval_id, eval_type, "signal_pool_id");
}

py::object submission_pool_id(py::handle conn, py::handle eval_id, py::handle eval_type, py::handle payload_json,
                              py::handle pool_id) {
    if (!pool_id.is_none()) return borrow(pool_id);
    if (truthy(payload_json)) {
        py::object p = submission_pool_id_from_payload(payload_json, eval_type);
        if (!p.is_none()) return p;
    }
    return evaluation_pool_id(conn, eval_id, eval_type);
}

// The pool id of a queue or retry row, which nothing validates further (a
// missing one is left to the table's NOT NULL rule); one from the payload
// may be any JSON value.
py::object row_pool_id(py::handle conn, py::handle eval_id, py::handle eval_type, py::handle payload_json,
                       py::handle pool_id) {
    py::object pool = submission_pool_id(conn, eval_id, eval_type, payload_json, pool_id);
    check_not_array(pool, "pool_id");
    return pool;
}

py::object submission_signal_pool_id(py::handle conn, py::handle eval_id, py::handle eval_type,
                                     py::handle payload_json, py::handle signal_pool_id) {
    if (!signal_pool_id.is_none()) return borrow(signal_pool_id);
    if (truthy(payload_json)) {
        py::object p = signal_pool_id_from_payload(payload_json);
        if (!p.is_none()) return p;
    }
    if (str_eq(eval_type, "signal")) return py::none();
    return evaluation_signal_pool_id(conn, eval_id, eval_type);
}

// ------------------------------------------------------------------ claims

// Whether the search handle has added its claim columns to `table`. Columns
// are never dropped again, so a table found with them is remembered; on SQLite
// an absence is remembered until the schema changes (its schema cookie).
bool has_claim_columns(py::handle self, py::handle conn, const char* table) {
    py::object known = attr_or_none(self, "_claim_tables");
    if (known.is_none()) {
        known = py::dict();
        self.attr("_claim_tables") = known;
    }
    py::str key(table);
    py::object seen = dict_get(known, key);
    if (!seen.is_none() && seen.ptr() == Py_True) return true;
    bool pg = is_postgres(conn);
    py::object cookie = py::none();
    if (!pg) {
        cookie = scalar(conn, "PRAGMA schema_version", py::tuple());
        if (!seen.is_none() && compare(seen, cookie, Py_EQ)) return false;
    }
    bool present;
    if (pg) {
        py::object rows = fetchall(execute(conn,
                                           "SELECT column_name FROM information_schema.columns WHERE table_schema = "
                                           "current_schema() AND table_name = ? AND column_name IN "
                                           "('in_flight_owner', 'in_flight_at')",
                                           py::make_tuple(table)));
        present = py::len(rows) == 2;
    } else {
        py::set cols = sqlite_table_columns(conn, key);
        present = cols.contains(py::str("in_flight_owner")) && cols.contains(py::str("in_flight_at"));
    }
    known[key] = present ? py::object(py::bool_(true)) : cookie;
    return present;
}

// Take the head row of `select` (which ends in its ORDER BY ... LIMIT 1) and
// delete it, as one unit: under BEGIN IMMEDIATE on SQLite, with the row
// locked (and locked rows skipped) on PostgreSQL. Rows under a live claim of
// the search handle are passed over when the claim columns exist.
py::object take_head(py::handle self, const char* table, const char* id_column, const std::string& columns,
                     const std::string& where, py::list params, const std::string& order) {
    py::object conn = self.attr("_conn");
    bool pg = is_postgres(conn);
    WriteUnit unit(conn, !pg);
    try {
        std::vector<std::string> conds;
        if (!where.empty()) conds.push_back(where);
        if (has_claim_columns(self, conn, table)) {
            conds.emplace_back("(in_flight_owner IS NULL OR in_flight_at IS NULL OR in_flight_at < ?)");
            params.append(now() - mattr("_CLAIM_LEASE_SECONDS").cast<double>());
        }
        std::string sql = "SELECT " + columns + " FROM " + table;
        if (!conds.empty()) sql += " WHERE " + join(conds, " AND ");
        sql += " ORDER BY " + order + " LIMIT 1";
        if (pg) sql += " FOR UPDATE SKIP LOCKED";
        py::object row = fetchone(execute(conn, sql, params));
        if (row.is_none()) {
            unit.undo();
            return py::none();
        }
        execute(conn, std::string("DELETE FROM ") + table + " WHERE " + id_column + "=?", py::make_tuple(item(row, 0)));
        unit.finish(true);
        return row;
    } catch (...) {
        unit.undo();
        throw;
    }
}

std::vector<py::object> row_values(py::handle row) {
    std::vector<py::object> v;
    for (py::handle x : row) v.push_back(borrow(x));
    return v;
}

// ------------------------------------------------------------------ queue

py::object insert_row(py::handle self, const std::string& table, std::vector<std::string> cols,
                      std::vector<py::object> vals, bool commit) {
    auto [id_cols, id_vals] = identity_columns(self);
    for (py::handle c : id_cols) cols.push_back(tmn::str(c));
    for (py::handle v : id_vals) vals.push_back(borrow(v));
    std::string sql =
        "INSERT INTO " + table + " (" + join(cols, ", ") + ") VALUES (" + placeholders(cols.size(), ", ") + ")";
    py::object conn = self.attr("_conn");
    return in_unit(conn, false, commit, [&]() { return py::object(execute(conn, sql, to_tuple(vals)).attr("lastrowid")); });
}

py::object queue_insert(py::object self, py::object eval_id, py::object eval_type, py::object payload_json,
                        py::object era_id, py::object pool_id, int priority) {
    check_whole(eval_id, "eval_id");
    check_whole(era_id, "era_id");
    py::object pool = row_pool_id(self.attr("_conn"), eval_id, eval_type, payload_json, pool_id);
    return insert_row(self, "submission_queue",
                      {"eval_id", "eval_type", "pool_id", "payload_json", "era_id", "priority", "created_at"},
                      {eval_id, eval_type, pool, payload_json, era_id, py::int_(priority), py::float_(now())}, true);
}

py::object enqueue_submission(py::object self, py::object eval_id, py::object eval_type, py::object payload_json,
                              py::object era_id, py::object pool_id) {
    check_closed(self);
    validate_eval_type_strict(eval_type);
    if (!truthy(payload_json)) value_error("payload_json must not be empty");
    check_era_id(era_id);
    check_not_array(payload_json, "payload_json");
    return queue_insert(self, eval_id, eval_type, payload_json, era_id, pool_id, 0);
}

py::object requeue_submission(py::object self, py::object eval_id, py::object eval_type, py::object payload_json,
                              py::object era_id, py::object pool_id) {
    check_closed(self);
    validate_eval_type_strict(eval_type);
    check_not_array(payload_json, "payload_json");
    return queue_insert(self, eval_id, eval_type, payload_json, era_id, pool_id, 1);
}

py::object dequeue_submission(py::object self) {
    check_closed(self);
    py::object row = take_head(self, "submission_queue", "queue_id",
                               "queue_id, eval_id, eval_type, pool_id, payload_json, era_id, priority, created_at", "",
                               py::list(), "priority DESC, queue_id ASC");
    if (row.is_none()) return row;
    return make_rec("SubmissionQueueItem", row_values(row));
}

// ------------------------------------------------------------------ attempts

py::object record_submission_attempt_started(py::object self, py::object eval_id, py::object eval_type,
                                             py::object idempotency_key, py::object era_id, py::object payload_json,
                                             py::object pool_id) {
    check_closed(self);
    validate_eval_type_strict(eval_type);
    if (idempotency_key.is_none() || !truthy(idempotency_key)) value_error("idempotency_key must not be empty");
    if (!truthy(payload_json)) value_error("payload_json must not be empty");
    check_era_id(era_id);
    check_integer_value(era_id, "era_id");
    check_whole(eval_id, "eval_id");
    check_not_array(payload_json, "payload_json");
    py::str key(idempotency_key);
    py::object conn = self.attr("_conn");
    py::object pool = validate_pool_id_required(submission_pool_id(conn, eval_id, eval_type, payload_json, pool_id),
                                                py::str("pool_id"));
    std::vector<std::string> cols = {"eval_id",         "eval_type", "pool_id",     "idempotency_key",
                                     "era_id",          "payload_json", "started_at"};
    std::vector<py::object> vals = {eval_id, eval_type, pool, key, era_id, payload_json, py::float_(now())};
    auto [id_cols, id_vals] = identity_columns(self);
    for (py::handle c : id_cols) cols.push_back(tmn::str(c));
    for (py::handle v : id_vals) vals.push_back(borrow(v));
    std::string head = "INSERT INTO submission_attempts (" + join(cols, ", ") + ") VALUES (" +
                       placeholders(cols.size(), ", ") + ")";
    py::tuple params = to_tuple(vals);
    return in_unit(conn, false, true, [&]() -> py::object {
        if (is_postgres(conn)) {
            return execute(conn,
                           head + " ON CONFLICT (idempotency_key) DO UPDATE SET idempotency_key = "
                                  "EXCLUDED.idempotency_key",
                           params)
                .attr("lastrowid");
        }
        // Only a repeated key is absorbed; any other constraint still fails.
        py::object cur = execute(conn, head + " ON CONFLICT(idempotency_key) DO NOTHING", params);
        py::object rc = attr_or_none(cur, "rowcount");
        if (!rc.is_none() && compare(rc, py::int_(0), Py_GT)) return cur.attr("lastrowid");
        py::object row = fetchone(
            execute(conn, "SELECT attempt_id FROM submission_attempts WHERE idempotency_key=?", py::make_tuple(key)));
        if (row.is_none())
            tmn::raise(PyExc_RuntimeError,
                       "submission_attempts row missing after INSERT OR IGNORE for idempotency_key=" + tmn::repr(key));
        return item(row, 0);
    });
}

// ------------------------------------------------------------------ status rows

// A submission or sim id given as an integer, as its digits. SQLite's text
// affinity stored and matched such an id as its digits; PostgreSQL stored the
// digits too but refused to compare the text column with an integer, so a
// status recorded under submission id 77 could never be updated or looked up
// there. A bool is the integer it is, as SQLite binds it. A list or tuple
// SQLite's driver refused, while PostgreSQL stored a list as its array
// literal ('{x}') and took a tuple for the text it held: ('x',) recorded,
// looked up and updated the status of submission x.
py::object text_id(py::object v, const char* name) {
    check_not_array(v, name);
    if (!PyLong_Check(v.ptr())) return v;
    return steal(PyLong_Type.tp_repr(v.ptr()));
}

py::str synthetic_sim_id(py::handle eval_id, py::handle eval_type) {
    return py::str("search-" + tmn::str(eval_type) + "-" + tmn::str(eval_id));
}

void ensure_sim_parent(py::handle conn, py::handle sim_id_given, py::handle era_id) {
    if (sim_id_given.is_none() || !truthy(sim_id_given)) value_error("sim_id must not be empty");
    py::object sim_id = text_id(borrow(sim_id_given), "sim_id");
    if (!fetchone(execute(conn, "SELECT 1 FROM sims WHERE id=?", py::make_tuple(sim_id))).is_none()) return;
    py::tuple cols = mattr("_SIM_INSERT_COLUMNS");
    std::vector<std::string> names;
    for (py::handle c : cols) names.push_back(tmn::str(c));
    std::string sql = "INSERT INTO sims (" + join(names, ", ") + ") VALUES (" + placeholders(names.size(), ", ") +
                      ") ON CONFLICT(id) DO NOTHING";
    py::object era = era_id.is_none() ? py::none() : steal(PyNumber_Long(era_id.ptr()));
    double t = now();
    py::object N = py::none();
    execute(conn, sql,
            py::make_tuple(sim_id, "{}", era, 0, N, "unknown", "[]", "{}", "{}", "unknown", "{}", "submitted", 0.0, t, N,
                           N, N, N));
}

bool is_terminal(py::handle status) { return contains(mattr("TERMINAL_STATUSES"), status); }

void check_status(py::handle status) {
    py::object valid = mattr("VALID_STATUSES");
    if (!contains(valid, status))
        value_error("status must be one of " + tmn::repr(valid) + ", got '" + tmn::str(status) + "'");
}

struct StatusArgs {
    py::object eval_id, eval_type, submission_id, era_id, sim_id, initial_status, pool_id, signal_pool_id;
};

// Checks shared by both record operations; fills in the synthetic sim id.
void status_prechecks(py::object self, StatusArgs& a) {
    check_closed(self);
    validate_eval_type_strict(a.eval_type);
    if (a.submission_id.is_none() || !truthy(a.submission_id)) value_error("submission_id must not be empty");
    a.submission_id = text_id(a.submission_id, "submission_id");
    check_status(a.initial_status);
    // A fractional era: SQLite kept 2.5 in the INTEGER column, PostgreSQL
    // rounded it to 3, and the placeholder sims row took 2.
    check_whole(a.era_id, "era_id");
    // Emptiness is judged on the value given: a sim id of 0 (or False) is
    // empty like 0.0, and gets the synthetic id rather than the digits "0".
    if (a.sim_id.is_none() || !truthy(a.sim_id)) a.sim_id = synthetic_sim_id(a.eval_id, a.eval_type);
    else a.sim_id = text_id(a.sim_id, "sim_id");
    // Stored as given for a signal submission (only a strategy's is validated).
    check_not_array(a.signal_pool_id, "signal_pool_id");
}

// Placeholder sims row, pools and the status insert; returns its cursor.
py::object insert_status_row(py::object self, py::handle conn, const StatusArgs& a) {
    check_whole(a.eval_id, "eval_id");
    ensure_sim_parent(conn, a.sim_id, a.era_id);
    py::object pool = validate_pool_id_required(submission_pool_id(conn, a.eval_id, a.eval_type, py::none(), a.pool_id),
                                                py::str("pool_id"));
    py::object signal_pool = submission_signal_pool_id(conn, a.eval_id, a.eval_type, py::none(), a.signal_pool_id);
    if (str_eq(a.eval_type, "strategy")) signal_pool = validate_pool_id_required(signal_pool, py::str("signal_pool_id"));
    double t = now();
    std::vector<std::string> cols = {"eval_id", "eval_type", "pool_id", "signal_pool_id", "submission_id",
                                     "sim_id",  "era_id",    "status",  "submitted_at"};
    std::vector<py::object> vals = {a.eval_id, a.eval_type, pool,           signal_pool,   a.submission_id,
                                    a.sim_id,  a.era_id,    a.initial_status, py::float_(t)};
    // finalized_at stays empty whatever the initial status: only a status
    // update finalises a row, so a row recorded as terminal is still polled.
    auto [id_cols, id_vals] = identity_columns(self);
    for (py::handle c : id_cols) cols.push_back(tmn::str(c));
    for (py::handle v : id_vals) vals.push_back(borrow(v));
    std::string sql = "INSERT INTO submission_status (" + join(cols, ", ") + ") VALUES (" +
                      placeholders(cols.size(), ", ") + ")";
    return execute(conn, sql, to_tuple(vals));
}

py::object record_submission(py::object self, py::object eval_id, py::object eval_type, py::object submission_id,
                             py::object era_id, py::object sim_id, py::object initial_status, py::object pool_id,
                             py::object signal_pool_id) {
    StatusArgs a{eval_id, eval_type, submission_id, era_id, sim_id, initial_status, pool_id, signal_pool_id};
    status_prechecks(self, a);
    py::object conn = self.attr("_conn");
    return in_unit(conn, false, true, [&]() { return py::object(insert_status_row(self, conn, a).attr("lastrowid")); });
}

// The once-only rule on PostgreSQL: a plain BEGIN takes no lock, so two
// connections could both find a simulation id unused and both insert a status
// row. A transaction-scoped advisory lock keyed by the id (the two-key space,
// apart from the store's single-key schema lock) makes the check and the
// insert one step per id; ids of one hash merely wait for each other.
constexpr long kOnceLockSpace = 0x746C7362;  // "tlsb"

long once_lock_key(py::handle sim_id) {
    std::uint32_t h = 2166136261u;  // FNV-1a over the id's UTF-8 text
    for (unsigned char ch : tmn::str(sim_id)) h = (h ^ ch) * 16777619u;
    return static_cast<long>(static_cast<std::int32_t>(h));
}

py::object record_submission_once(py::object self, py::object eval_id, py::object eval_type,
                                  py::object submission_id, py::object era_id, py::object sim_id,
                                  py::object initial_status, py::object pool_id, py::object signal_pool_id) {
    StatusArgs a{eval_id, eval_type, submission_id, era_id, sim_id, initial_status, pool_id, signal_pool_id};
    status_prechecks(self, a);
    std::string table = str_eq(a.eval_type, "signal") ? "signal_evaluations" : "strategy_evaluations";
    py::object conn = self.attr("_conn");
    WriteUnit unit(conn, true);
    try {
        if (is_postgres(conn))
            execute(conn, "SELECT pg_advisory_xact_lock(?, ?)",
                    py::make_tuple(kOnceLockSpace, once_lock_key(a.sim_id)));
        if (!fetchone(execute(conn, "SELECT 1 FROM submission_status WHERE sim_id=? LIMIT 1", py::make_tuple(a.sim_id)))
                 .is_none())
            value_error("sim_id=" + tmn::repr(a.sim_id) + " already submitted");
        py::tuple key = py::make_tuple(a.eval_id);
        if (fetchone(execute(conn, "SELECT eval_id FROM " + table + " WHERE eval_id=?", key)).is_none())
            value_error("eval_id=" + tmn::str(a.eval_id) + " not found in " + table);
        py::object cur = insert_status_row(self, conn, a);
        execute(conn, "UPDATE " + table + " SET submitted=1 WHERE eval_id=?", key);
        py::object status_id = cur.attr("lastrowid");
        unit.finish(unit.owned());
        return status_id;
    } catch (...) {
        unit.undo();
        throw;
    }
}

// ------------------------------------------------------------------ status updates

py::object update_submission_status(py::object self, py::object submission_id, py::object status,
                                    py::object is_stats_json, py::object payment_json, py::object rejection_reason,
                                    py::object payment_usdc, py::object useful_flag, py::object signal_pool_id,
                                    py::object is_correlation, py::object is_pnl_mi, py::object agent_is_pnl_mi,
                                    py::object is_weights_mi, py::object failure_reason, py::object failure_detail) {
    check_closed(self);
    check_status(status);
    submission_id = text_id(submission_id, "submission_id");
    py::object conn = self.attr("_conn");
    py::object row = fetchone(execute(conn, "SELECT status_id, eval_id, eval_type FROM submission_status WHERE submission_id=?",
                                      py::make_tuple(submission_id)));
    if (row.is_none()) value_error("submission_id='" + tmn::str(submission_id) + "' not found");
    py::object eval_id = item(row, 1);
    py::object eval_type = item(row, 2);
    if (!str_eq(eval_type, "strategy")) signal_pool_id = py::none();
    double t = now();
    py::list terminal = tmn::sorted(mattr("TERMINAL_STATUSES"));
    py::object flag = useful_flag.is_none() ? py::none() : py::object(py::int_(truthy(useful_flag) ? 1 : 0));
    py::object finalized = is_terminal(status) ? py::object(py::float_(t)) : py::none();
    py::object usdc = py::none();
    if (!payment_usdc.is_none()) {
        if (!is_str(payment_usdc) && !PyNumber_Check(payment_usdc.ptr()))
            value_error("payment_usdc must be a number, got " + tmn::repr(payment_usdc));
        usdc = steal(PyNumber_Float(payment_usdc.ptr()));
    }
    // The service's metrics go on to the evaluation row's REAL columns. A text
    // such as "n/a" SQLite kept as text there, while PostgreSQL refused the
    // whole update, so that submission's status could never be applied.
    const std::pair<const char*, py::handle> metrics[] = {
        {"is_correlation", is_correlation}, {"is_pnl_mi", is_pnl_mi},
        {"agent_is_pnl_mi", agent_is_pnl_mi}, {"is_weights_mi", is_weights_mi}};
    for (const auto& [name, v] : metrics)
        if (!numeric_or_none(v)) value_error(std::string(name) + " must be a number, got " + tmn::repr(v));
    const std::pair<const char*, py::handle> texts[] = {
        {"is_stats_json", is_stats_json}, {"payment_json", payment_json}, {"rejection_reason", rejection_reason},
        {"signal_pool_id", signal_pool_id}, {"failure_reason", failure_reason}};
    for (const auto& [name, v] : texts) check_not_array(v, name);
    // The four go through COALESCE(?, column), which on PostgreSQL takes no
    // number for a text column: the whole update failed there, while SQLite
    // stored the number's text.
    for (size_t i = 0; i < 4; ++i) {
        PyObject* v = texts[i].second.ptr();
        if (v != Py_None && !PyUnicode_Check(v) && PyNumber_Check(v))
            value_error(std::string(texts[i].first) + " must be text, got " + tmn::repr(texts[i].second));
    }
    std::string sql =
        "UPDATE submission_status SET status=?, last_polled_at=?, finalized_at=COALESCE(?, finalized_at), "
        "is_stats_json=COALESCE(?, is_stats_json), payment_json=COALESCE(?, payment_json), "
        "payment_usdc=COALESCE(?, payment_usdc), useful_flag=COALESCE(?, useful_flag), "
        "rejection_reason=COALESCE(?, rejection_reason), signal_pool_id=COALESCE(?, signal_pool_id) "
        "WHERE submission_id=? AND status NOT IN (" +
        placeholders(terminal.size(), ", ") + ")";
    py::list params;
    params.append(status);
    params.append(py::float_(t));
    params.append(finalized);
    params.append(is_stats_json);
    params.append(payment_json);
    params.append(usdc);
    params.append(flag);
    params.append(rejection_reason);
    params.append(signal_pool_id);
    params.append(submission_id);
    for (py::handle s : terminal) params.append(s);
    return in_unit(conn, false, true, [&]() {
        py::object cur = execute(conn, sql, params);
        py::object rc = attr_or_none(cur, "rowcount");
        bool updated = !rc.is_none() && compare(rc, py::int_(0), Py_GT);
        if (updated)
            update_eval_server_metrics(self, eval_id, eval_type, is_correlation, is_pnl_mi, is_weights_mi,
                                       failure_reason, failure_detail, agent_is_pnl_mi, signal_pool_id,
                                       py::bool_(false));
        return py::object(py::bool_(updated));
    });
}

// ------------------------------------------------------------------ pending rows

const char* const kStatusColumns =
    "status_id, eval_id, eval_type, pool_id, signal_pool_id, submission_id, sim_id, era_id, status, submitted_at, "
    "last_polled_at, finalized_at, is_stats_json, payment_json, payment_usdc, useful_flag, rejection_reason";

py::list get_pending_submissions(py::object self) {
    check_closed(self);
    py::list out;
    // Rows of one submitted_at go oldest row first. PostgreSQL walked such
    // ties in the order of their row versions, which every status update
    // (each poll) moves, so the list changed order without any new row and
    // differed from SQLite's; SQLite's index already yields this order.
    py::object rows = fetchall(execute(self.attr("_conn"), std::string("SELECT ") + kStatusColumns +
                                                               " FROM submission_status WHERE finalized_at IS NULL "
                                                               "ORDER BY submitted_at ASC, status_id ASC"));
    for (py::handle row : rows) out.append(make_rec("PendingSubmission", row_values(row)));
    return out;
}

py::object get_submission_for_sim(py::object self, py::object sim_id) {
    check_closed(self);
    sim_id = text_id(sim_id, "sim_id");
    py::object row = fetchone(execute(self.attr("_conn"),
                                      std::string("SELECT ") + kStatusColumns +
                                          " FROM submission_status WHERE sim_id=? ORDER BY status_id DESC LIMIT 1",
                                      py::make_tuple(sim_id)));
    if (row.is_none()) return py::none();
    const char* keys[] = {"status_id", "eval_id", "eval_type", "pool_id",  "signal_pool_id", "submission_id",
                          "sim_id",    "era_id",  "status"};
    const char* rest[] = {"submitted_at", "last_polled_at", "finalized_at", "is_stats_json",
                          "payment_json", "payment_usdc",   "useful_flag",  "rejection_reason"};
    py::dict out;
    for (int i = 0; i < 9; ++i) out[keys[i]] = item(row, i);
    out["last_status"] = item(row, 8);
    for (int i = 0; i < 8; ++i) out[rest[i]] = item(row, 9 + i);
    return out;
}

// ------------------------------------------------------------------ retry table

const char* const kDueRule = "retry_count < 5 AND (retry_after IS NULL OR retry_after <= ?)";
const char* const kDueRuleByAge = "+retry_count < 5 AND (+retry_after IS NULL OR +retry_after <= ?)";

// A retry time: None, a number, or a text that reads as one (taken as that
// number). Anything else SQLite kept as text or a blob, which no comparison
// with the clock finds due (the row was never taken again), while PostgreSQL
// refused it.
py::object retry_time(py::object v) {
    if (!numeric_or_none(v)) value_error("retry_after must be a number, got " + tmn::repr(v));
    if (is_str(v)) return steal(PyFloat_FromString(v.ptr()));
    return v.is_none() ? v : real_value(v);
}

py::object retry_insert(py::object self, py::object eval_id, py::object eval_type, py::object pool,
                        py::object payload_json, py::object era_id, py::object retry_count, py::object reason,
                        py::object retry_after) {
    check_whole(eval_id, "eval_id");
    std::vector<std::string> cols = {"eval_id", "eval_type", "pool_id", "payload_json", "era_id", "retry_count",
                                     "last_rejection_reason", "retry_after", "created_at"};
    std::vector<py::object> vals = {eval_id, eval_type, pool, payload_json, era_id, retry_count, reason, retry_after,
                                    py::float_(now())};
    auto [id_cols, id_vals] = identity_columns(self);
    for (py::handle c : id_cols) cols.push_back(tmn::str(c));
    for (py::handle v : id_vals) vals.push_back(borrow(v));
    std::string sql = "INSERT INTO submission_retry (" + join(cols, ", ") + ") VALUES (" +
                      placeholders(cols.size(), ", ") + ")";
    return execute(self.attr("_conn"), sql, to_tuple(vals)).attr("lastrowid");
}

py::object enqueue_retry(py::object self, py::object eval_id, py::object eval_type, py::object payload_json,
                         py::object era_id, py::object rejection_reason, py::object retry_after, py::object pool_id) {
    check_closed(self);
    validate_eval_type_strict(eval_type);
    if (!truthy(payload_json)) value_error("payload_json must not be empty");
    if (!truthy(rejection_reason)) value_error("rejection_reason must not be empty");
    check_not_array(payload_json, "payload_json");
    check_not_array(rejection_reason, "rejection_reason");
    check_whole(era_id, "era_id");
    // Before the pool lookup, which binds it too.
    check_whole(eval_id, "eval_id");
    py::object after = retry_time(retry_after);
    py::object conn = self.attr("_conn");
    py::object pool = row_pool_id(conn, eval_id, eval_type, payload_json, pool_id);
    return in_unit(conn, false, true, [&]() {
        return retry_insert(self, eval_id, eval_type, pool, payload_json, era_id, py::int_(0), rejection_reason,
                            after);
    });
}

py::object dequeue_retryable(py::object self) {
    check_closed(self);
    py::list params;
    params.append(now());
    // The unary plus keeps SQLite's planner from serving the due rule from
    // idx_retry_after and sorting: it walks idx_retry_created to the first due row.
    py::object row = take_head(self, "submission_retry", "retry_id",
                               "retry_id, eval_id, eval_type, pool_id, payload_json, era_id, retry_count, "
                               "last_rejection_reason, retry_after, created_at",
                               kDueRuleByAge, params, "created_at ASC");
    if (row.is_none()) return row;
    return make_rec("SubmissionRetryItem", row_values(row));
}

// The evaluation's retry row is replaced. SQLite's write lock, taken at the
// deletion, makes a second replacement wait and then delete the first's new
// row. A plain BEGIN on PostgreSQL does not: the second's deletion, its view
// taken before the first committed, missed the new row, and both insertions
// stayed (two rows of one submission, each sent). A transaction-scoped
// advisory lock per evaluation, in a space of its own, orders them as SQLite
// does.
constexpr long kRetryLockSpace = 0x746C7274;  // "tlrt"

void increment_retry(py::object self, py::object retry_id, py::object eval_id, py::object eval_type,
                     py::object payload_json, py::object era_id, py::object rejection_reason, py::object retry_count,
                     py::object retry_after, py::object pool_id) {
    check_closed(self);
    check_whole(eval_id, "eval_id");
    check_whole(retry_count, "retry_count");
    check_whole(era_id, "era_id");
    check_not_array(payload_json, "payload_json");
    check_not_array(rejection_reason, "rejection_reason");
    py::object after = retry_time(retry_after);
    py::object conn = self.attr("_conn");
    py::object pool = row_pool_id(conn, eval_id, eval_type, payload_json, pool_id);
    // The deletion and the insertion stand or fall together.
    in_unit(conn, false, true, [&]() {
        if (is_postgres(conn))
            execute(conn, "SELECT pg_advisory_xact_lock(?, ?)",
                    py::make_tuple(kRetryLockSpace, once_lock_key(py::str(tmn::str(eval_type) + ":" +
                                                                          tmn::str(eval_id)))));
        execute(conn, "DELETE FROM submission_retry WHERE eval_id=? AND eval_type=?", py::make_tuple(eval_id, eval_type));
        retry_insert(self, eval_id, eval_type, pool, payload_json, era_id, retry_count + py::int_(1), rejection_reason,
                     after);
        return py::object(py::none());
    });
}

// The rows the deletion removed: another connection may add rows between the
// count and the deletion (neither database holds the table for the count),
// and the deletion takes those too.
py::object removed_rows(py::handle cursor, py::object counted) {
    py::object rc = attr_or_none(cursor, "rowcount");
    if (!rc.is_none() && compare(rc, py::int_(0), Py_GE)) return rc;
    return counted;
}

py::object clear_retry_queue(py::object self, py::object era_id) {
    check_closed(self);
    era_id = integer_filter(era_id, "era_id");
    py::object conn = self.attr("_conn");
    return in_unit(conn, false, true, [&]() {
        if (era_id.is_none()) {
            py::object n = count_where(self, "submission_retry", "", py::tuple());
            return removed_rows(execute(conn, "DELETE FROM submission_retry"), n);
        }
        // An int past 64 bits is no value of the column: nothing to remove
        // (SQLite's driver refused to bind it where PostgreSQL deleted nothing).
        if (PyLong_Check(era_id.ptr())) {
            int overflow = 0;
            PyLong_AsLongLongAndOverflow(era_id.ptr(), &overflow);
            if (overflow) return py::object(py::int_(0));
        }
        py::tuple p = py::make_tuple(era_id);
        py::object n = count_where(self, "submission_retry", "era_id=?", p);
        return removed_rows(execute(conn, "DELETE FROM submission_retry WHERE era_id=?", p), n);
    });
}

py::object get_retry_counts(py::object self, py::object era_id) {
    check_closed(self);
    era_id = integer_filter(era_id, "era_id");
    double t = now();
    py::object retrying, ready;
    if (era_id.is_none()) {
        retrying = count_where(self, "submission_retry", "", py::tuple());
        ready = count_where(self, "submission_retry", kDueRule, py::make_tuple(t));
    } else {
        retrying = count_where(self, "submission_retry", "era_id=?", py::make_tuple(era_id));
        ready = count_where(self, "submission_retry", std::string("era_id=? AND ") + kDueRule, py::make_tuple(era_id, t));
    }
    return make_rec("RetryCounts", {retrying, ready});
}

// ------------------------------------------------------------------ counts

py::object get_submission_counts(py::object self, py::object era_id, py::object discarded_count) {
    check_closed(self);
    era_id = integer_filter(era_id, "era_id");
    bool all = era_id.is_none();
    auto with_era = [&](std::string clause, py::list params) {
        if (!all) {
            clause = clause.empty() ? "era_id=?" : clause + " AND era_id=?";
            params.append(era_id);
        }
        return std::make_pair(clause, params);
    };
    auto count = [&](const char* table, const char* clause, std::initializer_list<const char*> values) {
        py::list params;
        for (const char* v : values) params.append(v);
        auto [c, p] = with_era(clause, params);
        return count_where(self, table, c, p);
    };
    py::object queued = count("submission_queue", "", {});
    py::object pending = count("submission_status", "finalized_at IS NULL", {});
    py::object accepted = count("submission_status", "status IN (?, ?)", {"found", "useful"});
    py::object rejected = count("submission_status", "status IN (?, ?, ?)", {"is_rejected", "not_useful", "os_failed"});
    py::object retrying = count("submission_retry", "", {});
    py::object total = queued + pending + accepted + rejected + retrying;
    return make_rec("SubmissionCounts", {queued, pending, accepted, rejected, retrying, discarded_count, total});
}

}  // namespace

void register_submissions(py::module_& m, py::dict& ns) {
    auto N = py::none();
    m.def("_payload_field_from_json", [](py::object p, py::object k) { return payload_field_from_json(p, k); },
          py::arg("payload_json"), py::arg("keys"), "The first non-null field of `keys` in a JSON object text.");
    m.def("_submission_pool_id_from_payload",
          [](py::object p, py::object t) { return submission_pool_id_from_payload(p, t); }, py::arg("payload_json"),
          py::arg("eval_type"), "The pool id a submission payload names.");
    m.def("_signal_pool_id_from_payload", [](py::object p) { return signal_pool_id_from_payload(p); },
          py::arg("payload_json"), "The signal pool id a submission payload names.");
    m.def("_evaluation_pool_id", [](py::object c, py::object i, py::object t) { return evaluation_pool_id(c, i, t); },
          py::arg("conn"), py::arg("eval_id"), py::arg("eval_type"), "The pool column of an evaluation row.");
    m.def("_evaluation_signal_pool_id",
          [](py::object c, py::object i, py::object t) { return evaluation_signal_pool_id(c, i, t); }, py::arg("conn"),
          py::arg("eval_id"), py::arg("eval_type"), "The signal pool column of an evaluation row.");
    m.def("_submission_pool_id",
          [](py::object c, py::object i, py::object t, py::object p, py::object pool) {
              return submission_pool_id(c, i, t, p, pool);
          },
          py::arg("conn"), py::arg("eval_id"), py::arg("eval_type"), py::arg("payload_json") = N,
          py::arg("pool_id") = N, "The pool id of a submission: argument, payload, then evaluation row.");
    m.def("_submission_signal_pool_id",
          [](py::object c, py::object i, py::object t, py::object p, py::object, py::object sig) {
              return submission_signal_pool_id(c, i, t, p, sig);
          },
          py::arg("conn"), py::arg("eval_id"), py::arg("eval_type"), py::arg("payload_json") = N,
          py::arg("pool_id") = N, py::arg("signal_pool_id") = N,
          "The signal pool id of a submission: argument, payload, then a strategy's evaluation row.");
    m.def("_synthetic_submission_sim_id", [](py::object i, py::object t) { return synthetic_sim_id(i, t); },
          py::arg("eval_id"), py::arg("eval_type"), "The sim id of a submission made by a search.");
    m.def("_ensure_submission_sim_parent", [](py::object c, py::object s, py::object e) { ensure_sim_parent(c, s, e); },
          py::arg("conn"), py::arg("sim_id"), py::arg("era_id") = N,
          "Insert the placeholder sims row of a sim id when none exists; commits nothing.");

    ns["_count_where"] = method_object(
        "_count_where",
        [](py::object self, py::object table, py::object where, py::object params) {
            return own_transaction(self, true, [&]() { return count_where(self, tmn::str(table), tmn::str(where), params); });
        },
        py::arg("table"), py::arg("where_clause") = "", py::arg("params") = py::tuple());
    ns["enqueue_submission"] = method_object("enqueue_submission", write_op<&enqueue_submission>, py::arg("eval_id"),
                                             py::arg("eval_type"), py::arg("payload_json"), py::arg("era_id"),
                                             py::arg("pool_id") = N);
    ns["requeue_submission"] = method_object("requeue_submission", write_op<&requeue_submission>, py::arg("eval_id"),
                                             py::arg("eval_type"), py::arg("payload_json"), py::arg("era_id"),
                                             py::arg("pool_id") = N);
    ns["dequeue_submission"] = method_object("dequeue_submission", &dequeue_submission);
    ns["record_submission_attempt_started"] = method_object(
        "record_submission_attempt_started", write_op<&record_submission_attempt_started>, py::arg("eval_id"),
        py::arg("eval_type"), py::arg("idempotency_key"), py::arg("era_id"), py::arg("payload_json"),
        py::arg("pool_id") = N);
    ns["record_submission"] = method_object("record_submission", &record_submission, py::arg("eval_id"),
                                            py::arg("eval_type"), py::arg("submission_id"), py::arg("era_id"),
                                            py::arg("sim_id") = N, py::arg("initial_status") = "pending",
                                            py::arg("pool_id") = N, py::arg("signal_pool_id") = N);
    ns["record_submission_once_and_mark_submitted"] = method_object(
        "record_submission_once_and_mark_submitted", &record_submission_once, py::arg("eval_id"), py::arg("eval_type"),
        py::arg("submission_id"), py::arg("era_id"), py::arg("sim_id") = N, py::arg("initial_status") = "pending",
        py::arg("pool_id") = N, py::arg("signal_pool_id") = N);
    ns["update_submission_status"] = method_object(
        "update_submission_status", write_op<&update_submission_status>, py::arg("submission_id"), py::arg("status"),
        py::arg("is_stats_json") = N, py::arg("payment_json") = N, py::arg("rejection_reason") = N,
        py::arg("payment_usdc") = N, py::arg("useful_flag") = N, py::arg("signal_pool_id") = N,
        py::arg("is_correlation") = N, py::arg("is_pnl_mi") = N, py::arg("agent_is_pnl_mi") = N,
        py::arg("is_weights_mi") = N, py::arg("failure_reason") = N, py::arg("failure_detail") = N);
    ns["get_pending_submissions"] = method_object(
        "get_pending_submissions", read_op<&get_pending_submissions>,
        py::doc("Submissions whose status is not final yet, as PendingSubmission records."));
    ns["get_submission_for_sim"] = method_object("get_submission_for_sim", read_op<&get_submission_for_sim>, py::arg("sim_id"));
    ns["enqueue_retry"] = method_object("enqueue_retry", write_op<&enqueue_retry>, py::arg("eval_id"), py::arg("eval_type"),
                                        py::arg("payload_json"), py::arg("era_id"), py::arg("rejection_reason"),
                                        py::arg("retry_after") = N, py::arg("pool_id") = N);
    ns["dequeue_retryable"] = method_object("dequeue_retryable", &dequeue_retryable);
    ns["increment_retry"] = method_object("increment_retry", write_op<&increment_retry>, py::arg("retry_id"), py::arg("eval_id"),
                                          py::arg("eval_type"), py::arg("payload_json"), py::arg("era_id"),
                                          py::arg("rejection_reason"), py::arg("retry_count"),
                                          py::arg("retry_after") = N, py::arg("pool_id") = N);
    ns["clear_retry_queue"] = method_object("clear_retry_queue", &clear_retry_queue, py::arg("era_id") = N);
    ns["get_retry_counts"] = method_object("get_retry_counts", read_op<&get_retry_counts>, py::arg("era_id") = N);
    ns["get_submission_counts"] = method_object("get_submission_counts", read_op<&get_submission_counts>,
                                                py::arg("era_id") = N, py::arg("discarded_count") = 0,
                                                py::doc("SubmissionCounts (queued, pending, accepted, rejected, "
                                                        "retrying, discarded, total) of the ledger's submissions, "
                                                        "of era_id when given; discarded is the "
                                                        "discarded_count passed in, which the ledger does not "
                                                        "keep."));
}

}  // namespace tmn::ledger
