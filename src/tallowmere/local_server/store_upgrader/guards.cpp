// The guards run inside the destination transaction before any row is
// copied: the emptiness check of a "default" run and the no-key check of a
// "resume" run.
#include "common.hpp"

namespace tmn::upgrader {

namespace {

// The name is spliced in through quote_ident because SQL cannot bind an identifier as a parameter.
// The count stays a Python object, so callers can compare it and print it in their error text.
py::object count_rows(OwnedCursor& cur, py::handle table) {
    cur.execute("SELECT COUNT(*) FROM " + quote_ident(table));
    return first_int_or_zero(cur.get().attr("fetchone")());
}

}  // namespace

// Runs its query on the caller's cursor, which discards any result still pending there, so fetch
// what you need first. The single row must equal the bootstrap pair in both key and value.
bool has_only_bootstrap_metadata(py::object cur) {
    cur.attr("execute")("SELECT key, value FROM metadata ORDER BY key");
    py::list rows = py::list(cur.attr("fetchall")());
    // An empty table gives false, as do two or more rows; this also guards rows[0] below.
    if (rows.size() != 1) return false;
    py::object pair = row_tuple(rows[0].ptr());
    return compare(pair, py::handle(refs().bootstrap_row), Py_EQ);
}

// Without a key, a row that is already present cannot be recognised, so a second copy would
// duplicate it. Nothing here checks for keys: the caller must pass only keyless tables.
void refuse_resume_on_no_pk_tables(py::object dst_conn, py::object tables) {
    OwnedCursor cur(dst_conn);
    for (py::handle table : tables) {
        py::object count = count_rows(cur, table);
        if (compare(count, py::int_(0), Py_GT))
            tmn::raise(PyExc_RuntimeError, "--resume cannot safely reload no-PK table '" + tmn::str(table) + "' (" +
                                               tmn::str(count) + " rows already present). Use --replace instead.");
    }
    cur.close();
}

void refuse_if_destination_non_empty(py::object dst_conn, py::object tables) {
    OwnedCursor cur(dst_conn);
    for (py::handle table : tables) {
        py::object count = count_rows(cur, table);
        if (!compare(count, py::int_(0), Py_GT)) continue;
        // The order matters: the extra query runs only for a non-empty metadata table, and reusing
        // the cursor is fine because the count has already been fetched.
        if (is_str(table) && str_eq(table, "metadata") && has_only_bootstrap_metadata(cur.get())) continue;
        tmn::raise(PyExc_RuntimeError, "Destination table '" + tmn::str(table) + "' already contains " +
                                           tmn::str(count) +
                                           " rows. Use --resume to skip existing rows or --replace to overwrite.");
    }
    cur.close();
}

void register_guards(py::module_& m) {
    m.def("_refuse_resume_on_no_pk_tables", &refuse_resume_on_no_pk_tables, py::arg("dst_conn"), py::arg("tables"),
          "Refuse a resuming run when a table without a key already holds rows.");
    m.def("_refuse_if_destination_non_empty", &refuse_if_destination_non_empty, py::arg("dst_conn"),
          py::arg("tables"),
          "Refuse a default run at the first destination table holding rows (bootstrap metadata excepted).");
    m.def("_has_only_bootstrap_metadata", &has_only_bootstrap_metadata, py::arg("cur"),
          "Whether the destination metadata table holds exactly the bootstrap row; the cursor stays open.");
}

}  // namespace tmn::upgrader
