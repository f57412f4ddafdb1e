// tallowmere.local_server.store_upgrader: the one-way copy of the local
// tracking database (the ledger's tables and the local server's own) from its
// SQLite file into PostgreSQL, in one destination transaction, with every
// table verified by row count and content digest before the commit.
#include <pybind11/pybind11.h>

#include "store_upgrader/common.hpp"
#include "py/module_entry.hpp"
#include "py/quiet_arguments.hpp"

namespace py = pybind11;
namespace u = tmn::upgrader;

namespace {

py::tuple strs(std::initializer_list<const char*> names) {
    py::tuple t(names.size());
    size_t i = 0;
    for (const char* n : names) PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(i++), py::str(n).release().ptr());
    return t;
}

py::tuple keyed(const char* table, const char* key, py::tuple unique_keys) {
    return py::make_tuple(table, key, unique_keys);
}

void register_constants(py::module_& m) {
    // Every migrated table is in exactly one list; the list decides how it is
    // copied, and the order of the lists and entries is the copy order (the
    // identity tables first, as everything refers to them; the usage tables
    // last, as they refer to the evaluations).
    py::tuple identity = py::make_tuple(keyed("instances", "id", strs({"instance_key"})),
                                        keyed("authors", "id", strs({"author_key"})));
    py::tuple text_pk = py::make_tuple(py::make_tuple("metadata", "key"), py::make_tuple("sims", "id"),
                                       py::make_tuple("saved_expressions", "id"),
                                       py::make_tuple("gui_results", "job_id"));
    py::tuple serial_pk = py::make_tuple(
        keyed("signal_evaluations", "eval_id", strs({})), keyed("strategy_evaluations", "eval_id", strs({})),
        keyed("submission_queue", "queue_id", strs({})),
        keyed("submission_attempts", "attempt_id", strs({"idempotency_key"})),
        keyed("submission_status", "status_id", strs({"submission_id"})),
        keyed("submission_retry", "retry_id", strs({})));
    py::tuple no_pk =
        strs({"signal_function_usage", "signal_feature_usage", "strategy_function_usage", "strategy_feature_usage"});
    py::list all;
    for (py::tuple group : {identity, text_pk, serial_pk})
        for (py::handle e : group) all.append(e[py::int_(0)]);
    for (py::handle t : no_pk) all.append(t);

    m.attr("TABLES_IDENTITY") = identity;
    m.attr("TABLES_TEXT_PK") = text_pk;
    m.attr("TABLES_SERIAL_PK") = serial_pk;
    m.attr("TABLES_NO_PK") = no_pk;
    m.attr("ALL_TABLE_NAMES") = py::tuple(all);
    // The claim columns a running search adds to the queue and retry tables.
    py::object reset = tmn::builtins().attr("frozenset")(strs({"in_flight_owner", "in_flight_at"}));
    m.attr("RUNTIME_RESET_COLUMNS") = reset;
    u::refs().runtime_reset_columns = reset.inc_ref().ptr();
    py::tuple bootstrap = strs({"schema_version", "1"});
    m.attr("_BOOTSTRAP_METADATA_ROW") = bootstrap;
    u::refs().bootstrap_row = bootstrap.inc_ref().ptr();
}

}  // namespace

// The store's names are bound as `from module import name` binds them: a
// missing name is that statement's ImportError and a store module that fails
// to load fails this load with its own error.
TMN_MODULE(store_upgrader, m) {
    m.doc() = "Store migration: the tracking database from SQLite into PostgreSQL, verified table by table.";
    u::Refs& r = u::refs();
    r.module = m.ptr();
    r.sqlite3 = py::module_::import("sqlite3").inc_ref().ptr();
    r.os_path = py::module_::import("os.path").inc_ref().ptr();

    for (const char* name : {"PostgresStore", "_load_psycopg2", "resolve_sqlite_db_path"})
        m.attr(name) = tmn::import_name("tallowmere.local_server.store", name);

    register_constants(m);
    u::register_records(m);
    u::register_sql(m);
    u::register_copies(m);
    u::register_guards(m);
    u::register_verify(m);
    u::register_driver(m);
    u::register_report(m);
    // Its migration takes the PostgreSQL URL, password included.
    tmn::quiet_arguments(m);
}
