// Identity tables (instances, authors) and the identity columns that name the
// client instance and the author of a row, for the ledger and the local
// server store that share one database. Callers hand in their connection and
// commit themselves; nothing here opens a connection or keeps state.
#include <pybind11/pybind11.h>

#include <string>

#include "py/pyhelpers.hpp"

namespace py = pybind11;

namespace {

const char* const kInstancesDdl =
    "CREATE TABLE IF NOT EXISTS instances (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    instance_key TEXT NOT NULL UNIQUE,\n"
    "    name TEXT,\n"
    "    hostname TEXT,\n"
    "    ip_address TEXT,\n"
    "    os TEXT,\n"
    "    os_version TEXT,\n"
    "    library_version TEXT,\n"
    "    created_at REAL NOT NULL\n"
    ")";

const char* const kAuthorsDdl =
    "CREATE TABLE IF NOT EXISTS authors (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    author_key TEXT NOT NULL UNIQUE,\n"
    "    name TEXT,\n"
    "    focus TEXT,\n"
    "    wallet_address TEXT UNIQUE,\n"
    "    email TEXT,\n"
    "    created_at REAL NOT NULL\n"
    ")";

// Plain substring replacement of every occurrence, left to right.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    std::string::size_type pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

std::string sqlite_to_postgres(const std::string& ddl) {
    return replace_all(replace_all(ddl, "INTEGER PRIMARY KEY AUTOINCREMENT", "SERIAL PRIMARY KEY"), "REAL",
                       "DOUBLE PRECISION");
}

py::list postgres_fk_column_statements(py::object tables) {
    py::list out;
    for (py::handle t : tables) {
        std::string name = tmn::str(t);
        out.append("ALTER TABLE " + name + " ADD COLUMN IF NOT EXISTS instance_id INTEGER REFERENCES instances(id)");
        out.append("ALTER TABLE " + name + " ADD COLUMN IF NOT EXISTS author_id INTEGER REFERENCES authors(id)");
    }
    return out;
}

py::list fk_index_statements(py::object tables) {
    py::list out;
    for (py::handle t : tables) {
        std::string name = tmn::str(t);
        out.append("CREATE INDEX IF NOT EXISTS idx_" + name + "_instance_id ON " + name + "(instance_id)");
        out.append("CREATE INDEX IF NOT EXISTS idx_" + name + "_author_id ON " + name + "(author_id)");
    }
    return out;
}

py::set table_columns(py::handle conn, const std::string& name) {
    py::object rows = conn.attr("execute")("PRAGMA table_info(" + name + ")").attr("fetchall")();
    py::set present;
    for (py::handle row : rows) present.add(py::str(row[py::int_(1)]));
    return present;
}

// Another process opening the same older database may add the column between
// the look and this statement ("duplicate column name"); it is there then,
// which is all that is wanted.
void add_fk_column(py::handle conn, const std::string& name, const char* column, const char* decl) {
    try {
        conn.attr("execute")("ALTER TABLE " + name + " ADD COLUMN " + column + " " + decl);
    } catch (py::error_already_set& e) {
        if (!e.matches(py::module_::import("sqlite3").attr("OperationalError"))) throw;
        if (!table_columns(conn, name).contains(py::str(column))) throw;
    }
}

// SQLite's ADD COLUMN has no IF NOT EXISTS: read the columns once per table,
// then add what is missing.
void sqlite_ensure_fk_columns(py::object conn, py::object tables) {
    for (py::handle t : tables) {
        std::string name = tmn::str(t);
        py::set present = table_columns(conn, name);
        if (!present.contains(py::str("instance_id")))
            add_fk_column(conn, name, "instance_id", "INTEGER REFERENCES instances(id)");
        if (!present.contains(py::str("author_id")))
            add_fk_column(conn, name, "author_id", "INTEGER REFERENCES authors(id)");
    }
}

}  // namespace

PYBIND11_MODULE(_persona_layout, m) {
    m.doc() = "Identity tables and identity columns of the local database.";
    m.attr("INSTANCES_DDL_SQLITE") = kInstancesDdl;
    m.attr("AUTHORS_DDL_SQLITE") = kAuthorsDdl;
    m.attr("INSTANCES_DDL_POSTGRES") = sqlite_to_postgres(kInstancesDdl);
    m.attr("AUTHORS_DDL_POSTGRES") = sqlite_to_postgres(kAuthorsDdl);
    py::list ledger_tables;
    for (const char* t : {"signal_evaluations", "strategy_evaluations", "submission_queue", "submission_attempts",
                          "submission_status", "submission_retry"})
        ledger_tables.append(t);
    py::list store_tables;
    for (const char* t : {"sims", "saved_expressions", "gui_results"}) store_tables.append(t);
    py::list all_tables;
    for (py::handle t : ledger_tables) all_tables.append(t);
    for (py::handle t : store_tables) all_tables.append(t);
    m.attr("QUEST_LEDGER_FK_TABLES") = ledger_tables;
    m.attr("STORE_FK_TABLES") = store_tables;
    m.attr("ALL_FK_TABLES") = all_tables;
    m.def("_sqlite_to_postgres", [](const std::string& ddl) { return sqlite_to_postgres(ddl); }, py::arg("ddl"),
          "The PostgreSQL form of a SQLite identity table statement.");
    m.def("postgres_fk_column_statements", &postgres_fk_column_statements, py::arg("tables"),
          "ALTER TABLE statements adding instance_id and author_id on PostgreSQL.");
    m.def("fk_index_statements", &fk_index_statements, py::arg("tables"),
          "CREATE INDEX statements for both identity columns of each table.");
    m.def("sqlite_ensure_fk_columns", &sqlite_ensure_fk_columns, py::arg("conn"), py::arg("tables"),
          "Add the identity columns that existing SQLite tables lack.");
}
