// The table copies: serial keys (kept from the source, then the sequence set
// past them), text keys, tables without a key; the savepoint insert, the
// truncation of a replacing run and the sequence step.
#include <chrono>

#include "common.hpp"

namespace tmn::upgrader {

namespace {

py::object new_report(py::handle table, py::handle copied, py::handle dropped) {
    return py::handle(refs().TableReport)("table"_a = table, "columns_copied"_a = steal(PySequence_List(copied.ptr())),
                                          "columns_dropped"_a = dropped);
}

std::string conflict_clause(py::handle pk_col) { return "ON CONFLICT (" + quote_ident(pk_col) + ") DO NOTHING"; }

struct Counts {
    long long copied = 0;
    long long skipped = 0;
};

// One statement per row on one cursor: a row count of exactly 1 is a copied
// row, anything else (0 when the conflict clause skipped it) a skipped one.
Counts insert_each_row(py::handle src_conn, py::handle dst_conn, py::handle table, py::handle copied,
                       const std::string& sql) {
    Counts n;
    OwnedCursor cur(dst_conn);
    py::object execute = cur.get().attr("execute");
    py::str statement(sql);
    for_each_row(stream_rows(src_conn, table, copied), [&](py::object row) {
        execute(statement, row);
        py::object rc = cur.get().attr("rowcount");
        if (PyLong_Check(rc.ptr()) && PyLong_AsLongLong(rc.ptr()) == 1)
            ++n.copied;
        else
            ++n.skipped;
    });
    cur.close();
    return n;
}

// The highest key SQLite has handed out for a table keyed AUTOINCREMENT (its
// sqlite_sequence row), 0 when the file keeps none or an unreadable one.
py::object source_key_counter(py::handle src_conn, py::handle table) {
    OwnedCursor probe(src_conn.attr("execute")("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = "
                                               "'sqlite_sequence'"),
                      OwnedCursor::Adopt{});
    const bool kept = !probe.get().attr("fetchone")().is_none();
    probe.close();
    if (!kept) return py::int_(0);
    OwnedCursor cur(src_conn.attr("execute")("SELECT MAX(seq) FROM sqlite_sequence WHERE name = ?",
                                             py::make_tuple(table)),
                    OwnedCursor::Adopt{});
    py::object row = cur.get().attr("fetchone")();
    cur.close();
    py::object seq = row.is_none() ? py::object(py::none()) : steal(PySequence_GetItem(row.ptr(), 0));
    if (!PyLong_CheckExact(seq.ptr())) return py::int_(0);
    return seq;
}

void set_counts(py::handle report, const Counts& n) {
    report.attr("rows_copied") = py::int_(n.copied);
    report.attr("conflicts_skipped") = py::int_(n.skipped);
}

long long now_micros() {
    using namespace std::chrono;
    const double seconds = duration<double>(system_clock::now().time_since_epoch()).count();
    return static_cast<long long>(seconds * 1000000.0);
}

}  // namespace

py::str execute_with_savepoint(py::object dst_conn, py::object sql, py::object row, py::object psycopg2) {
    const std::string name = "sp_migrate_" + std::to_string(now_micros());
    OwnedCursor cur(dst_conn);
    cur.execute("SAVEPOINT " + name);
    try {
        cur.get().attr("execute")(sql, row);
    } catch (py::error_already_set& e) {
        py::object unique_violation = psycopg2.attr("errors").attr("UniqueViolation");
        if (!e.matches(unique_violation)) throw;
        cur.execute("ROLLBACK TO SAVEPOINT " + name);
        cur.execute("RELEASE SAVEPOINT " + name);
        cur.close();
        return py::str("conflict");
    }
    cur.execute("RELEASE SAVEPOINT " + name);
    cur.close();
    return py::str("ok");
}

py::object copy_serial_pk_table(py::object src_conn, py::object dst_conn, py::object table, py::object pk_col,
                                py::object unique_keys, py::object mode, py::object psycopg2) {
    auto [copied, dropped] = tmn::unpack2(resolve_columns(src_conn, dst_conn, table));
    py::object report = new_report(table, copied, dropped);
    if (py::len(copied) == 0) return report;
    const bool resume = str_eq(mode, "resume");
    Counts n;
    if (resume && truthy(unique_keys)) {
        // A collision on any unique column, not only the key, is undone to the
        // row's own savepoint, so the transaction goes on with the next row.
        py::str sql(build_insert_sql(table, copied, py::none()));
        for_each_row(stream_rows(src_conn, table, copied), [&](py::object row) {
            if (str_eq(execute_with_savepoint(dst_conn, sql, row, psycopg2), "ok"))
                ++n.copied;
            else
                ++n.skipped;
        });
    } else {
        py::object clause = resume ? py::object(py::str(conflict_clause(pk_col))) : py::object(py::none());
        n = insert_each_row(src_conn, dst_conn, table, copied, build_insert_sql(table, copied, clause));
    }
    set_counts(report, n);
    // Keys the file handed out once and no longer holds (deleted evaluations,
    // a drained queue) are never handed out again by SQLite; rows such as
    // submission statuses may still name them, so the destination's sequence
    // starts past them too.
    const bool copied_or_replaced = n.copied > 0 || str_eq(mode, "replace");
    py::object issued = source_key_counter(src_conn, table);
    if (copied_or_replaced || compare(issued, py::int_(0), Py_GT))
        report.attr("sequence_advanced_to") = advance_serial(dst_conn, table, pk_col, issued, !copied_or_replaced);
    return report;
}

py::object copy_text_pk_table(py::object src_conn, py::object dst_conn, py::object table, py::object pk_col,
                              py::object mode, py::object psycopg2) {
    (void)psycopg2;
    auto [copied, dropped] = tmn::unpack2(resolve_columns(src_conn, dst_conn, table));
    py::object report = new_report(table, copied, dropped);
    if (py::len(copied) == 0) return report;
    // A "default" run accepts a destination whose metadata holds the bootstrap
    // row, so that one table tolerates a key already present.
    const bool allow_bootstrap_metadata_conflict = str_eq(table, "metadata") && str_eq(mode, "default");
    py::object clause = (str_eq(mode, "resume") || allow_bootstrap_metadata_conflict)
                            ? py::object(py::str(conflict_clause(pk_col)))
                            : py::object(py::none());
    set_counts(report, insert_each_row(src_conn, dst_conn, table, copied, build_insert_sql(table, copied, clause)));
    return report;
}

py::object copy_no_pk_table(py::object src_conn, py::object dst_conn, py::object table, py::object psycopg2) {
    (void)psycopg2;
    auto [copied, dropped] = tmn::unpack2(resolve_columns(src_conn, dst_conn, table));
    py::object report = new_report(table, copied, dropped);
    if (py::len(copied) == 0) return report;
    py::str sql(build_insert_sql(table, copied, py::none()));
    long long rows = 0;
    OwnedCursor cur(dst_conn);
    py::object executemany = cur.get().attr("executemany");
    for_each_batch(stream_rows(src_conn, table, copied), [&](py::object batch) {
        py::list params = batch_tuples(batch);
        executemany(sql, params);
        rows += static_cast<long long>(PyList_GET_SIZE(params.ptr()));
    });
    cur.close();
    report.attr("rows_copied") = py::int_(rows);
    return report;
}

py::list batch_tuples(py::handle batch) {
    py::object fast = steal(PySequence_Fast(batch.ptr(), "a batch of rows must be a sequence"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    py::list out(n);
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(out.ptr(), i, row_tuple(PySequence_Fast_GET_ITEM(fast.ptr(), i)).release().ptr());
    return out;
}

void truncate_all(py::object dst_conn, py::object tables) {
    // The migration always names tables; an empty list has nothing to empty.
    if (py::len(tables) == 0) return;
    OwnedCursor cur(dst_conn);
    cur.execute("TRUNCATE " + quoted_list(tables) + " RESTART IDENTITY CASCADE");
    cur.close();
}

py::object advance_serial(py::object dst_conn, py::object table, py::object pk_col, py::object issued,
                          bool only_past_highest) {
    OwnedCursor cur(dst_conn);
    cur.execute("SELECT COALESCE(MAX(" + quote_ident(pk_col) + "), 0) FROM " + quote_ident(table));
    py::object highest = first_int_or_zero(cur.get().attr("fetchone")());
    const bool past = compare(issued, highest, Py_GT);
    if (past) highest = issued;
    if (!compare(highest, py::int_(0), Py_GT) || (only_past_highest && !past)) {
        cur.close();
        return py::none();
    }
    cur.execute("SELECT setval(pg_get_serial_sequence(%s, %s), %s, true)",
                py::make_tuple(tmn::str_of(table), tmn::str_of(pk_col), highest));
    cur.close();
    return highest;
}

void register_copies(py::module_& m) {
    m.def("_copy_serial_pk_table", &copy_serial_pk_table, py::kw_only(), py::arg("src_conn"), py::arg("dst_conn"),
          py::arg("table"), py::arg("pk_col"), py::arg("unique_keys"), py::arg("mode"), py::arg("psycopg2"),
          "Copy a table with a serial key, keeping the source's keys, then set its sequence past the highest.");
    m.def("_copy_text_pk_table", &copy_text_pk_table, py::kw_only(), py::arg("src_conn"), py::arg("dst_conn"),
          py::arg("table"), py::arg("pk_col"), py::arg("mode"), py::arg("psycopg2"),
          "Copy a table keyed by one text column, one statement per row.");
    m.def("_copy_no_pk_table", &copy_no_pk_table, py::kw_only(), py::arg("src_conn"), py::arg("dst_conn"),
          py::arg("table"), py::arg("psycopg2"), "Copy a table without a key, one executemany per batch of rows.");
    m.def("_execute_with_savepoint", &execute_with_savepoint, py::arg("dst_conn"), py::arg("sql"), py::arg("row"),
          py::arg("psycopg2"),
          "Insert one row under a savepoint of its own: 'ok', or 'conflict' after a unique violation was undone.");
    m.def("_truncate_all", &truncate_all, py::arg("dst_conn"), py::arg("tables"),
          "Empty the listed tables together, restarting their sequences and cascading to referring tables.");
    m.def(
        "_advance_serial",
        [](py::object dst_conn, py::object table, py::object pk_col) {
            return advance_serial(dst_conn, table, pk_col, py::int_(0), false);
        },
        py::arg("dst_conn"), py::arg("table"), py::arg("pk_col"),
        "Set the key's sequence to the highest key of the table; that key, or None when it is 0 or less.");
}

}  // namespace tmn::upgrader
