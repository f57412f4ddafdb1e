// SearchTracker: construction and lifecycle, identity, the database report,
// deletions and the era purge.
#include <memory>

#include "common.hpp"

namespace tmn::ledger {

py::tuple driver_errors(py::handle conn) {
    py::object sqlite_error = py::module_::import("sqlite3").attr("Error");
    if (is_postgres(conn)) {
        py::object driver = attr_or_none(conn, "_psycopg2");
        if (!driver.is_none()) return py::make_tuple(sqlite_error, driver.attr("Error"));
    }
    return py::make_tuple(sqlite_error);
}

namespace {

void tracker_init(py::object self, py::object data_dir, py::object identity) {
    if (!truthy(data_dir)) value_error("data_dir must not be empty");
    py::module_ os_path = py::module_::import("os.path");
    if (!truthy(os_path.attr("isdir")(data_dir)))
    {
        // Joined as Python text: a name whose bytes are no UTF-8 is shown as it is.
        PyErr_SetObject(PyExc_OSError, join_str({py::str("Directory does not exist: "), str_of(data_dir)}).ptr());
        throw py::error_already_set();
    }
    self.attr("_data_dir") = data_dir;
    py::object url = mattr("_postgres_db_url_from_env")();
    self.attr("_db_url") = url;
    // The file's path is fixed now: the connection stays on this file when
    // the program changes directory, and so must the size report and the
    // free-space checks that name it (the directory text stays as given).
    py::object db_path = py::none();
    if (url.is_none()) {
        db_path = os_path.attr("join")(data_dir, "tracking.db");
        if (!truthy(os_path.attr("isabs")(db_path)))
            db_path = os_path.attr("join")(py::module_::import("os").attr("getcwd")(), db_path);
    }
    self.attr("_db_path") = db_path;
    self.attr("_closed") = false;
    self.attr("_search_active") = false;
    self.attr("_identity") = identity;
    py::object conn;
    // A SQLite ledger is opened, reset when old and brought to the current
    // schema by one opener of its directory at a time.
    std::unique_ptr<LedgerDirectoryLock> opening;
    if (!url.is_none()) {
        conn = mattr("_PostgresConnWrapper")(url);
    } else {
        opening = std::make_unique<LedgerDirectoryLock>(db_path);
        // A file refused is refused before the connection's settings, whose
        // journal-mode switch is a write to it.
        py::object raw = open_sqlite_tracker_connection(
            db_path, [&](py::handle c) { refuse_newer_ledger(c, db_path); });
        try {
            raw = reset_pre_pool_redesign_if_needed(db_path, raw);
        } catch (...) {
            try {
                raw.attr("close")();
            } catch (py::error_already_set&) {
            }
            throw;
        }
        conn = mattr("_ConnWrapper")(raw);
    }
    self.attr("_conn") = conn;
    // A construction that fails here must not leave its connection open.
    try {
        create_tables(self);
    } catch (...) {
        try {
            conn.attr("close")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    // A ledger dropped without close() (the runtime a later login replaces,
    // say) closes its connection as it is collected. Left to the driver's own
    // clean-up, SQLite kept the file's descriptor open for as long as any
    // other connection of the process held the file: one more per dropped
    // ledger. Not at exit: work that ends then may still write through it.
    py::object finalizer = py::module_::import("weakref").attr("finalize")(self, conn.attr("close"));
    finalizer.attr("atexit") = false;
}

void tracker_close(py::object self) {
    if (truthy(self.attr("_closed"))) return;
    self.attr("_closed") = true;
    try {
        // The connection is shared by the ledger's threads: a write unit (or
        // the batch writer's batch) another thread has in progress holds the
        // connection's transaction lock, and ends before the connection goes
        // (on SQLite, a connection closed under a statement being compiled
        // crashed the process). Operations not yet begun refuse from here on.
        py::object conn = self.attr("_conn");
        HeldLock unit_in_progress(txn_lock(conn));
        conn.attr("close")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::handle(refs().logger).attr("warning")("Error closing database connection: %s", e.value());
    }
}

// ------------------------------------------------------------------ report

py::object get_db_info(py::object self) {
    check_closed(self);
    py::object db_path = self.attr("_db_path");
    py::object size = py::int_(0);
    py::module_ os_path = py::module_::import("os.path");
    if (!db_path.is_none() && truthy(db_path) && truthy(os_path.attr("exists")(db_path)))
        size = os_path.attr("getsize")(db_path);
    py::dict row_counts;
    for (py::handle t : mattr("_DB_INFO_TABLES")) row_counts[t] = count_where(self, tmn::str(t), "", py::tuple());
    py::dict passed_counts;
    for (const char* t : {"signal_evaluations", "strategy_evaluations"})
        passed_counts[t] = count_where(self, t, "passed_thresholds=1", py::tuple());
    return make_rec("DatabaseInfo", {size, row_counts["signal_evaluations"], row_counts["strategy_evaluations"],
                                     passed_counts["signal_evaluations"], passed_counts["strategy_evaluations"],
                                     row_counts, passed_counts});
}

// ------------------------------------------------------------------ deletion

void validate_management_eval_type(py::handle eval_type) {
    if (eval_type.is_none()) return;
    if (is_str(eval_type) && (str_eq(eval_type, "signal") || str_eq(eval_type, "strategy"))) return;
    value_error("eval_type must be 'signal', 'strategy', or None, got '" + tmn::str(eval_type) + "'.");
}

py::list eval_table_triplets(py::handle eval_type) {
    return filter_by_eval_type(eval_type, mattr("_SIGNAL_TABLES"), mattr("_STRATEGY_TABLES"));
}

// Ids are deleted in chunks, so any number of them stays below the database's
// cap on bound parameters; the caller's transaction makes the chunks one unit.
constexpr size_t kDeleteChunk = 500;

// Returns how many evaluation rows the deletes removed. On PostgreSQL,
// where BEGIN IMMEDIATE takes no lock, rows selected for deletion may be
// gone by the time the delete runs (another ledger deleted them and
// committed meanwhile): they are not this call's to count.
size_t delete_eval_ids(py::handle conn, py::handle id_list, py::handle eval_table, py::handle fn_table,
                       py::handle feat_table) {
    py::list ids;
    for (py::handle i : id_list) ids.append(i);
    size_t removed = 0;
    for (size_t start = 0; start < ids.size(); start += kDeleteChunk) {
        size_t stop = std::min(ids.size(), start + kDeleteChunk);
        py::object chunk = steal(PyList_GetSlice(ids.ptr(), static_cast<Py_ssize_t>(start), static_cast<Py_ssize_t>(stop)));
        std::string in = placeholders(stop - start, ",");
        py::object cur;
        for (py::handle table : {fn_table, feat_table, eval_table})
            cur = execute(conn, "DELETE FROM " + tmn::str(table) + " WHERE eval_id IN (" + in + ")", chunk);
        py::object rc = attr_or_none(cur, "rowcount");
        long n = rc.is_none() ? -1 : rc.cast<long>();
        removed += n >= 0 ? static_cast<size_t>(n) : stop - start;
    }
    return removed;
}

void reindex_evaluation_tables(py::object self, py::object eval_table, py::object fn_table, py::object feat_table) {
    py::object conn = self.attr("_conn");
    // Not on PostgreSQL, whose vacuum reclaims the deleted entries. There a
    // rebuild locks the table against writes and each index exclusively
    // until the deletion commits: another search that had read the table in
    // its open transaction (its planner locks every index) and then wrote to
    // it waited for the rebuild while the rebuild waited for it, and the
    // server ended one of the two with "deadlock detected".
    if (is_postgres(conn)) return;
    py::dict table_indexes = mattr("_TABLE_INDEXES");
    for (py::handle table : {eval_table, fn_table, feat_table}) {
        py::object names = table_indexes.attr("get")(table, py::list());
        for (py::handle name : names) execute(conn, "REINDEX " + tmn::str(name));
    }
}

py::object first_column(py::handle cursor) {
    py::list out;
    for (py::handle row : fetchall(cursor)) out.append(row[py::int_(0)]);
    return out;
}

// The deletions and the era purge, one at a time on PostgreSQL, as SQLite's
// write lock has them. A plain BEGIN let two overlap: the later one waited
// for rows the earlier one had deleted, while the earlier one's index rebuild
// waited for the later one's table lock, and the server ended one of them
// with "deadlock detected" (a deletion reported as failed). The later one now
// waits at its start, then counts and selects what the earlier one left.
constexpr long kDeletionLockSpace = 0x746C6465;  // "tlde"

void serialise_deletions(py::handle conn) {
    if (is_postgres(conn)) execute(conn, "SELECT pg_advisory_xact_lock(?, 0)", py::make_tuple(kDeletionLockSpace));
}

template <typename Body>
py::object guarded_delete(py::object self, const char* failure_prefix, Body&& body) {
    py::object conn = self.attr("_conn");
    py::tuple errors = driver_errors(conn);
    try {
        return in_unit(conn, true, true, body);
    } catch (py::error_already_set& e) {
        if (!e.matches(errors)) throw;
        raise_from(PyExc_OSError, failure_prefix + tmn::str(e.value()), e);
    }
}

void refuse_while_searching(py::handle self) {
    if (truthy(self.attr("_search_active"))) tmn::raise(PyExc_RuntimeError, tmn::str(mattr("_DELETE_ACTIVE_ERROR")));
}

// Both deletions: for each selected family, `select_ids(table, remaining)`
// gives the ids to delete (None to skip the family); usage rows go with them.
template <typename Select>
py::object delete_by(py::object self, py::object eval_type, const char* failure_prefix, Select&& select_ids) {
    return guarded_delete(self, failure_prefix, [&]() {
        py::object conn = self.attr("_conn");
        serialise_deletions(conn);
        py::object deleted[2] = {py::int_(0), py::int_(0)};
        py::object remaining[2] = {count_where(self, "signal_evaluations", "", py::tuple()),
                                   count_where(self, "strategy_evaluations", "", py::tuple())};
        for (py::handle triple : eval_table_triplets(eval_type)) {
            py::object table = triple[py::int_(0)];
            int k = str_eq(table, "signal_evaluations") ? 0 : 1;
            py::object ids = select_ids(conn, tmn::str(table), remaining[k]);
            if (ids.is_none()) continue;
            size_t removed = 0;
            if (py::len(ids) > 0) {
                removed = delete_eval_ids(conn, ids, table, triple[py::int_(1)], triple[py::int_(2)]);
                reindex_evaluation_tables(self, table, triple[py::int_(1)], triple[py::int_(2)]);
            }
            remaining[k] = scalar(conn, "SELECT COUNT(*) FROM " + tmn::str(table), py::tuple());
            deleted[k] = py::int_(removed);
        }
        return make_rec("DeleteResult", {deleted[0], deleted[1], remaining[0], remaining[1]});
    });
}

// `v` (at least 0) as a count: an int as it is; a finite number of another
// kind (float, Decimal, Fraction, numpy) as the int it equals, or a value
// error when it has a fraction; anything else (an infinity) as it is.
py::object whole_count(py::object v, const char* name) {
    if (PyLong_Check(v.ptr())) return v;
    if (PyIndex_Check(v.ptr()) && !PyObject_CheckBuffer(v.ptr())) return steal(PyNumber_Index(v.ptr()));
    PyObject* n = PyNumber_Long(v.ptr());
    if (!n) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
            !PyErr_ExceptionMatches(PyExc_TypeError))
            throw py::error_already_set();
        PyErr_Clear();
        return v;
    }
    py::object whole = steal(n);
    if (!compare(whole, v, Py_EQ)) value_error(std::string(name) + " must be a whole number, got " + tmn::str(v) + ".");
    return whole;
}

py::object delete_evaluations(py::object self, py::object eval_type, py::object keep_last) {
    check_closed(self);
    refuse_while_searching(self);
    if (!compare(keep_last, py::int_(0), Py_GE)) value_error("keep_last must be >= 0, got " + tmn::str(keep_last) + ".");
    // A count of rows: 2.5 left a fractional LIMIT, which SQLite refused
    // (the deletion failed on a "datatype mismatch") and PostgreSQL rounded.
    // So did a Decimal or a Fraction, which SQLite's driver cannot bind at
    // all; a whole one is the int it stands for.
    keep_last = whole_count(keep_last, "keep_last");
    validate_management_eval_type(eval_type);
    return delete_by(self, eval_type, "Failed to delete evaluations: ",
                     [&](py::handle conn, const std::string& table, py::handle total) -> py::object {
                         py::object to_delete = total - keep_last;
                         if (compare(to_delete, py::int_(0), Py_LE)) return py::none();
                         return first_column(execute(conn, "SELECT eval_id FROM " + table + " ORDER BY eval_id ASC LIMIT ?",
                                                     py::make_tuple(to_delete)));
                     });
}

py::object delete_failed_evaluations(py::object self, py::object eval_type) {
    check_closed(self);
    refuse_while_searching(self);
    validate_management_eval_type(eval_type);
    return delete_by(self, eval_type, "Failed to delete failed evaluations: ",
                     [](py::handle conn, const std::string& table, py::handle) -> py::object {
                         return first_column(execute(conn, "SELECT eval_id FROM " + table + " WHERE passed_thresholds = 0"));
                     });
}

// Ids only ever grow: no sqlite_sequence row is deleted, so rows kept by the
// purge never name an evaluation recorded after it.
void handle_era_transition(py::object self, py::object new_era_id, py::object previous_era_id) {
    check_closed(self);
    check_era_id(new_era_id);
    if (!previous_era_id.is_none()) {
        check_era_id(previous_era_id);
        if (!compare(previous_era_id, new_era_id, Py_LT))
            value_error("previous_era_id (" + tmn::str(previous_era_id) + ") must be < new_era_id (" +
                        tmn::str(new_era_id) + ")");
    }
    // Bound as the ints they equal: SQLite's driver cannot bind a Decimal.
    py::list kept;
    kept.append(whole_count(new_era_id, "era_id"));
    if (!previous_era_id.is_none()) kept.append(whole_count(previous_era_id, "era_id"));
    py::object conn = self.attr("_conn");
    in_unit(conn, false, true, [&]() {
        serialise_deletions(conn);
        for (py::handle triple : {mattr("_SIGNAL_TABLES"), mattr("_STRATEGY_TABLES")}) {
            py::object table = triple[py::int_(0)];
            py::object ids = first_column(execute(
                conn,
                "SELECT eval_id FROM " + tmn::str(table) + " WHERE era_id NOT IN (" + placeholders(kept.size(), ",") + ")",
                kept));
            if (py::len(ids) > 0) delete_eval_ids(conn, ids, table, triple[py::int_(1)], triple[py::int_(2)]);
        }
        py::tuple one = py::make_tuple(kept[0]);
        execute(conn, "DELETE FROM submission_queue WHERE era_id != ?", one);
        execute(conn, "DELETE FROM submission_retry WHERE era_id != ?", one);
        py::list terminal = tmn::sorted(mattr("TERMINAL_STATUSES"));
        py::list params;
        params.append(kept[0]);
        for (py::handle s : terminal) params.append(s);
        execute(conn,
                "DELETE FROM submission_status WHERE era_id != ? AND status IN (" +
                    placeholders(terminal.size(), ",") + ")",
                params);
        return py::object(py::none());
    });
}

}  // namespace

void register_tracker(py::module_& m, py::dict& ns) {
    ns["__init__"] = method_object(
        "__init__", &tracker_init, py::arg("data_dir"), py::arg("identity") = py::none(),
        py::doc("Open the ledger of data_dir, an existing directory (else OSError \"Directory does not exist\"): its "
                "tracking.db, made when missing, or the PostgreSQL database TALLOWMERE_DB_URL names. identity is "
                "recorded with the rows written (set_identity changes it). close() when done."));
    ns["set_identity"] = method_object("set_identity",
                                       [](py::object self, py::object identity) { self.attr("_identity") = identity; },
                                       py::arg("identity"));
    ns["current_identity"] =
        tmn::builtins().attr("property")(py::cpp_function([](py::object self) { return self.attr("_identity"); }));
    ns["_identity_columns"] = method_object("_identity_columns", [](py::object self) {
        auto [cols, vals] = identity_columns(self);
        return py::make_tuple(cols, vals);
    });
    ns["_check_closed"] = method_object("_check_closed", [](py::object self) { check_closed(self); });
    ns["close"] = method_object("close", &tracker_close);
    // A copy would share the open connection with a closed flag of its own:
    // closing the copy left this ledger with a dead connection it still took
    // for open. Refused, as the connection itself is.
    ns["__reduce_ex__"] = method_object(
        "__reduce_ex__",
        [](py::object self, py::object) -> py::object {
            tmn::raise(PyExc_TypeError, "cannot pickle '" + tmn::type_name(self) + "' object");
        },
        py::arg("protocol"));
    ns["set_search_active"] = method_object("set_search_active", [](py::object self, py::object active) {
        check_closed(self);
        self.attr("_search_active") = active;
    }, py::arg("active"));
    ns["_create_tables"] = method_object("_create_tables", [](py::object self) { create_tables(self); });
    ns["get_db_info"] = method_object("get_db_info", read_op<&get_db_info>);
    ns["_reindex_evaluation_tables"] = method_object("_reindex_evaluation_tables", &reindex_evaluation_tables,
                                                     py::arg("eval_table"), py::arg("fn_table"), py::arg("feat_table"));
    ns["delete_evaluations"] = method_object("delete_evaluations", &delete_evaluations,
                                             py::arg("eval_type") = py::none(), py::arg("keep_last") = 50000);
    ns["delete_failed_evaluations"] =
        method_object("delete_failed_evaluations", &delete_failed_evaluations, py::arg("eval_type") = py::none());
    ns["handle_era_transition"] = method_object("handle_era_transition", &handle_era_transition,
                                                py::arg("new_era_id"), py::arg("previous_era_id") = py::none());

    m.def("_validate_management_eval_type", [](py::object t) { validate_management_eval_type(t); },
          py::arg("eval_type"), "Accept None, 'signal' or 'strategy' for the deletions.");
    m.def("_eval_table_triplets", [](py::object t) { return eval_table_triplets(t); }, py::arg("eval_type"),
          "The (evaluation, function usage, feature usage) table triples of an evaluation type.");
    m.def("_delete_eval_ids",
          [](py::object conn, py::object ids, py::object e, py::object f, py::object g) {
              delete_eval_ids(conn, ids, e, f, g);
          },
          py::arg("conn"), py::arg("id_list"), py::arg("eval_table"), py::arg("fn_table"), py::arg("feat_table"),
          "Delete evaluations and their usage rows, without committing.");
}

}  // namespace tmn::ledger
