// The SQL layer under every table copy and check: quoting, the column lists
// of both sides, the insert statement, the complete ordered read and the
// batched source read.
#include "common.hpp"

namespace tmn::upgrader {

// Function-local static, so every caller shares one instance: register_sql stores the stream class
// here and stream_rows reads it back, while resolve_columns takes its reset columns from here.
Refs& refs() {
    static Refs r;
    return r;
}

// Two cases end in 0: no row at all, and a row whose first value is null, as an aggregate like MAX
// gives over an empty table. A row (7,) gives 7.
py::object first_int_or_zero(py::handle row) {
    if (row.is_none()) return py::int_(0);
    py::object v = steal(PySequence_GetItem(row.ptr(), 0));
    if (v.is_none()) return py::int_(0);
    return steal(PyNumber_Long(v.ptr()));
}

// A name a"b becomes "a""b". Going byte by byte is enough, as in UTF-8 the quote byte never occurs
// inside a longer character.
std::string quote_ident(py::handle identifier) {
    const std::string name = tmn::str(identifier);
    std::string q = "\"";
    for (char ch : name) {
        if (ch == '"') q += '"';
        q += ch;
    }
    return q + "\"";
}

// An empty sequence gives an empty string, which leaves no usable column list for an INSERT or an
// ordered SELECT, so callers need at least one column; verify_table returns early for that reason.
std::string quoted_list(py::handle columns) {
    std::string out;
    bool first = true;
    for (py::handle c : columns) {
        if (!first) out += ", ";
        first = false;
        out += quote_ident(c);
    }
    return out;
}

py::list sqlite_columns(py::handle conn, py::handle table) {
    OwnedCursor cur(conn.attr("execute")(py::str("PRAGMA table_info(" + quote_ident(table) + ")")),
                    OwnedCursor::Adopt{});
    py::list names;
    // Each table_info row starts with the column's index, so the name is the second value.
    for (py::handle row : cur.get().attr("fetchall")()) names.append(tmn::str_of(row[py::int_(1)]));
    cur.close();
    return names;
}

py::list postgres_columns(py::handle pg_cursor, py::handle table) {
    // Here the name is a value compared with the catalogue's text, so it is bound as it stands;
    // quoting it first would match nothing.
    pg_cursor.attr("execute")(
        "SELECT column_name FROM information_schema.columns WHERE table_schema = current_schema() "
        "AND table_name = %s ORDER BY ordinal_position",
        py::make_tuple(table));
    py::list names;
    for (py::handle row : pg_cursor.attr("fetchall")()) names.append(tmn::str_of(row[py::int_(0)]));
    return names;
}

// Both lists keep the source's order. With source columns id, a, b, destination columns b, id and
// b among the reset columns, the result is ([id], [a, b]). A table missing in the destination puts
// every source column in the second list.
py::tuple resolve_columns(py::handle src_conn, py::handle dst_conn, py::handle table) {
    py::list source = sqlite_columns(src_conn, table);
    py::list dest;
    {
        OwnedCursor cur(dst_conn);
        dest = postgres_columns(cur.get(), table);
        cur.close();
    }
    py::set present(dest);
    py::handle reset = refs().runtime_reset_columns;
    py::list copied, dropped;
    for (py::handle c : source) {
        if (present.contains(c) && !contains(reset, c))
            copied.append(c);
        else
            dropped.append(c);
    }
    return py::make_tuple(copied, dropped);
}

// Columns a and b of table t give INSERT INTO "t" ("a", "b") VALUES (%s, %s). The conflict clause
// is added verbatim after a blank, so it must already be complete SQL; None or an empty one adds
// nothing.
std::string build_insert_sql(py::handle table, py::handle columns, py::handle on_conflict) {
    std::string placeholders;
    for (py::handle c : columns) {
        (void)c;
        if (!placeholders.empty()) placeholders += ", ";
        placeholders += "%s";
    }
    std::string sql =
        "INSERT INTO " + quote_ident(table) + " (" + quoted_list(columns) + ") VALUES (" + placeholders + ")";
    if (!on_conflict.is_none() && truthy(on_conflict)) sql += " " + tmn::str(on_conflict);
    return sql;
}

// Without an order_by of its own the read sorts by all the selected columns, left to right. The
// whole table is held in memory, unlike with stream_rows.
py::list read_table_rows(py::handle cursor, py::handle table, py::handle columns, py::handle order_by) {
    const std::string cols = quoted_list(columns);
    const bool own_order = !order_by.is_none() && truthy(order_by);
    const std::string sql = "SELECT " + cols + " FROM " + quote_ident(table) + " ORDER BY " +
                            (own_order ? quoted_list(order_by) : cols);
    cursor.attr("execute")(py::str(sql));
    py::object rows = cursor.attr("fetchall")();
    py::list out;
    // normalise_rows and client_order read these rows through unchecked tuple macros, so each one
    // has to be a real tuple.
    for (py::handle row : rows) out.append(row_tuple(row.ptr()));
    return out;
}

// ------------------------------------------------------------------ batched read

namespace {

// The state only moves forward: created, streaming, finished. Closing an unread stream skips the
// middle one, and nothing leaves kFinished.
enum StreamState : long { kCreated = 0, kStreaming = 1, kFinished = 2 };

long stream_state(py::handle self) { return py::cast<long>(self.attr("_state")); }

// Ends the stream: its cursor, when it has one, is closed once. While an
// error is on its way out (`quiet`) a failing close is swallowed.
void finish_stream(py::handle self, bool quiet) {
    // State and cursor attribute are reset before the close, so if the close raises, a later
    // close() or the finaliser finds nothing left to close again.
    self.attr("_state") = py::int_(static_cast<long>(kFinished));
    py::object cur = self.attr("_cursor");
    self.attr("_cursor") = py::none();
    if (cur.is_none()) return;
    if (quiet)
        close_quietly(cur);
    else
        cur.attr("close")();
}

// Touches no database; it only keeps the connection referenced for the stream's lifetime.
void stream_init(py::object self, py::object src_conn, py::object sql) {
    self.attr("_src_conn") = src_conn;
    self.attr("_sql") = sql;
    self.attr("_cursor") = py::none();
    self.attr("_state") = py::int_(static_cast<long>(kCreated));
}

py::object stream_next(py::object self) {
    const long state = stream_state(self);
    if (state == kFinished) throw py::stop_iteration();
    try {
        // Checked before every batch, and inside the try, so that an exit raised here also closes
        // an open cursor.
        stop_if_exiting();
        if (state == kCreated) {
            self.attr("_state") = py::int_(static_cast<long>(kStreaming));
            // Stored on self before execute runs, so a failing SELECT still leaves the handler a
            // cursor to close.
            self.attr("_cursor") = self.attr("_src_conn").attr("cursor")();
            self.attr("_cursor").attr("execute")(self.attr("_sql"));
        }
        // Only an empty batch marks the end: 1200 rows in batches of 500 arrive as 500, 500 and
        // 200, and a fourth fetch finds nothing.
        py::object batch = self.attr("_cursor").attr("fetchmany")(kBatchRows);
        if (py::len(batch) > 0) return batch;
    } catch (...) {
        // Quiet, so that a failing close cannot replace the error being rethrown.
        finish_stream(self, true);
        throw;
    }
    // Outside the try, so an error from this close reaches the caller instead of running the
    // handler on a stream already finished.
    finish_stream(self, false);
    throw py::stop_iteration();
}

// Repeated calls do nothing, and next() afterwards raises StopIteration.
void stream_close(py::object self) {
    if (stream_state(self) != kFinished) finish_stream(self, false);
}

// Collection of a suspended stream closes its cursor; nothing may escape a
// finaliser, so an error of that close is dropped.
void stream_del(py::object self) {
    try {
        // The attribute is absent when __init__ never ran or failed early; there is then no cursor
        // to close.
        py::object state = tmn::attr_or_none(self, "_state");
        if (!state.is_none() && py::cast<long>(state) != kFinished) finish_stream(self, true);
    } catch (py::error_already_set&) {
    }
}

}  // namespace

// The SELECT has no ORDER BY, so callers must not rely on the order of the rows.
py::object stream_rows(py::handle src_conn, py::handle table, py::handle columns) {
    const std::string sql = "SELECT " + quoted_list(columns) + " FROM " + quote_ident(table);
    return py::handle(refs().RowStream)(src_conn, py::str(sql));
}

void register_sql(py::module_& m) {
    py::dict ns = tmn::class_namespace(
        m,
        "Lazy iterator over the rows of one source table, in batches of at most 500: the SELECT runs at the "
        "first next(), and the cursor is closed when the rows run out, on an error, on close() and when the "
        "iterator is collected.");
    ns["__init__"] = tmn::method_object("__init__", &stream_init, py::arg("src_conn"), py::arg("sql"));
    ns["__iter__"] = tmn::method_object("__iter__", [](py::object self) { return self; });
    ns["__next__"] = tmn::method_object("__next__", &stream_next);
    ns["close"] = tmn::method_object("close", &stream_close);
    ns["__del__"] = tmn::method_object("__del__", &stream_del);
    // refs() holds a bare pointer, so the extra reference, never given back, keeps the class alive
    // after this temporary is gone. stream_rows depends on this assignment having run.
    refs().RowStream = tmn::make_class(m, "_RowStream", py::make_tuple(tmn::builtins().attr("object")), ns)
                           .inc_ref()
                           .ptr();

    m.def("_quote_ident", [](py::object identifier) { return quote_ident(identifier); }, py::arg("identifier"),
          "The identifier as a delimited SQL name: in double quotes, inner double quotes doubled.");
    m.def("_sqlite_columns", &sqlite_columns, py::arg("conn"), py::arg("table"),
          "Column names of a SQLite table in declared order; none for a missing table.");
    m.def("_postgres_columns", &postgres_columns, py::arg("pg_cursor"), py::arg("table"),
          "Column names of a table of the current PostgreSQL schema in ordinal order; the cursor stays open.");
    m.def("_resolve_columns", &resolve_columns, py::arg("src_conn"), py::arg("dst_conn"), py::arg("table"),
          "(copied, dropped): the source columns the destination also has, less the claim columns, and the rest.");
    m.def(
        "_build_insert_sql",
        [](py::object table, py::object columns, py::object on_conflict) {
            return build_insert_sql(table, columns, on_conflict);
        },
        py::arg("table"), py::arg("columns"), py::arg("on_conflict"),
        "INSERT of one row of the given columns with %s placeholders, the conflict clause appended.");
    m.def("_read_table_rows", &read_table_rows, py::arg("cursor"), py::arg("table"), py::arg("columns"),
          py::arg("order_by"), "Every row of the given columns, ordered, as a list of tuples; the cursor stays open.");
    m.def("_stream_rows", &stream_rows, py::arg("src_conn"), py::arg("table"), py::arg("columns"),
          "A lazy iterator over the source table's rows in batches of at most 500.");
}

}  // namespace tmn::upgrader
