// The ledger's file format: tables, indexes, column migrations and schema
// version in both dialects, and the table creation that brings any ledger
// database to the current layout.
#include <memory>

#include "common.hpp"

namespace tmn::ledger {

namespace {

std::string table_ddl(const char* name, const std::vector<const char*>& cols) {
    std::string s = std::string("CREATE TABLE IF NOT EXISTS ") + name + " (\n";
    for (size_t i = 0; i < cols.size(); ++i) {
        s += "    ";
        s += cols[i];
        if (i + 1 < cols.size()) s += ",";
        s += "\n";
    }
    s += ")";
    return s;
}

const char* const kInstanceCol = "instance_id INTEGER REFERENCES instances(id)";
const char* const kAuthorCol = "author_id INTEGER REFERENCES authors(id)";

std::vector<const char*> eval_columns(bool strategy) {
    std::vector<const char*> c = {"eval_id INTEGER PRIMARY KEY AUTOINCREMENT", "timestamp REAL NOT NULL",
                                  "era_id INTEGER NOT NULL", "pool_id TEXT NOT NULL"};
    if (strategy) {
        c.push_back("strategy_pool_id TEXT NOT NULL");
        c.push_back("signal_pool_id TEXT NOT NULL");
    }
    for (const char* x :
         {"graph_json TEXT NOT NULL", "tree_depth INTEGER NOT NULL", "rotation_families_json TEXT",
          "passed_thresholds INTEGER NOT NULL", "sharpe REAL NOT NULL", "returns REAL NOT NULL",
          "turnover REAL NOT NULL", "drawdown REAL NOT NULL", "delta_exposure REAL NOT NULL",
          "max_weight REAL NOT NULL", "quality_score REAL NOT NULL", "correlation REAL NOT NULL",
          "per_column_stats_json TEXT", "rejection_reason TEXT", "universe_id TEXT NOT NULL",
          "metaparameters TEXT NOT NULL", "submitted INTEGER NOT NULL DEFAULT 0", "liquidity_metrics_json TEXT"})
        c.push_back(x);
    if (strategy) c.push_back("referenced_signal_ids_json TEXT");
    for (const char* x : {"source TEXT NOT NULL DEFAULT 'search'", "expression_elapsed_seconds REAL",
                          "is_correlation REAL", "is_pnl_mi REAL", "agent_is_pnl_mi REAL", "is_weights_mi REAL",
                          "failure_reason TEXT", "failure_detail TEXT", kInstanceCol, kAuthorCol})
        c.push_back(x);
    return c;
}

std::vector<const char*> fn_usage_columns(const char* eval_table) {
    static std::string sig = "eval_id INTEGER NOT NULL REFERENCES signal_evaluations(eval_id)";
    static std::string strat = "eval_id INTEGER NOT NULL REFERENCES strategy_evaluations(eval_id)";
    const char* ref = std::string(eval_table) == "signal_evaluations" ? sig.c_str() : strat.c_str();
    return {ref, "function_name TEXT NOT NULL", "rotation_family TEXT", "function_family TEXT",
            "function_subfamily TEXT"};
}

std::vector<const char*> feat_usage_columns(const char* eval_table) {
    static std::string sig = "eval_id INTEGER NOT NULL REFERENCES signal_evaluations(eval_id)";
    static std::string strat = "eval_id INTEGER NOT NULL REFERENCES strategy_evaluations(eval_id)";
    const char* ref = std::string(eval_table) == "signal_evaluations" ? sig.c_str() : strat.c_str();
    return {ref, "feature_name TEXT NOT NULL", "feature_family TEXT", "feature_subfamily TEXT"};
}

const char* const kSubstatusPartialIndex =
    "CREATE INDEX IF NOT EXISTS idx_substatus_signal_pool ON submission_status(signal_pool_id) "
    "WHERE signal_pool_id IS NOT NULL";

// Beyond the index list: dequeue_retryable takes the oldest due row, which an
// index on the creation time finds without scanning the table.
const char* const kRetryCreatedIndex = "CREATE INDEX IF NOT EXISTS idx_retry_created ON submission_retry(created_at)";

// Also beyond the list: the search handle lists the submissions not yet final,
// oldest first, at every poll pass and under its write lock. Those are few,
// while final rows pile up over months; without this index each pass scanned
// and sorted every submission the ledger ever kept. Partial, so a final row
// costs it nothing.
const char* const kPendingStatusIndex =
    "CREATE INDEX IF NOT EXISTS idx_substatus_pending ON submission_status(submitted_at) WHERE finalized_at IS NULL";

// Also beyond the list: the history takes the newest rows of an era, of
// the passed ones, of a pool or of a source, in timestamp order. With only
// the single-column (or settings) indexes the database found every matching
// row and sorted them all to return the first page (the time grew with the
// ledger, not the page; the analytics read a pool's newest rows at every
// report); these give the rows in timestamp order within the filter, so the
// LIMIT stops the walk.
const char* const kHistoryOrderIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_signal_era_timestamp ON signal_evaluations(era_id, timestamp)",
    "CREATE INDEX IF NOT EXISTS idx_signal_passed_timestamp ON signal_evaluations(passed_thresholds, timestamp)",
    "CREATE INDEX IF NOT EXISTS idx_strategy_era_timestamp ON strategy_evaluations(era_id, timestamp)",
    "CREATE INDEX IF NOT EXISTS idx_strategy_passed_timestamp ON strategy_evaluations(passed_thresholds, timestamp)",
    "CREATE INDEX IF NOT EXISTS idx_signal_pool_timestamp ON signal_evaluations(pool_id, timestamp)",
    "CREATE INDEX IF NOT EXISTS idx_signal_source_timestamp ON signal_evaluations(source, timestamp)",
    "CREATE INDEX IF NOT EXISTS idx_strategy_pool_timestamp ON strategy_evaluations(pool_id, timestamp)",
    "CREATE INDEX IF NOT EXISTS idx_strategy_strategy_pool_timestamp ON strategy_evaluations(strategy_pool_id, "
    "timestamp)",
    "CREATE INDEX IF NOT EXISTS idx_strategy_signal_pool_timestamp ON strategy_evaluations(signal_pool_id, timestamp)",
    "CREATE INDEX IF NOT EXISTS idx_strategy_source_timestamp ON strategy_evaluations(source, timestamp)",
};

py::tuple pair(const char* a, const char* b) { return py::make_tuple(a, b); }

}  // namespace

// `_normalized_index_sql`: trimmed, white space collapsed, upper case.
py::str normalized_index_sql(py::handle sql) {
    if (sql.is_none() || !truthy(sql)) return py::str("");
    // Kept in a plain pointer set under the interpreter lock, not a guarded
    // static: compiling runs Python code, which can hand the lock to another
    // thread, and one that then reached a guarded static's initialisation
    // would wait for it holding the interpreter lock (both threads stuck).
    static PyObject* sub = nullptr;
    if (!sub) {
        py::object made = py::module_::import("re").attr("compile")(R"(\s+)").attr("sub");
        if (!sub) sub = made.release().ptr();
    }
    py::object s = py::str(sql).attr("strip")();
    return py::handle(sub)(" ", s).attr("upper")();
}

namespace {

// The stored form of a CREATE INDEX statement lacks IF NOT EXISTS; the
// comparison leaves it out on both sides so an index already in its partial
// form is kept.
py::str without_if_not_exists(py::handle normalized) {
    return py::str(normalized).attr("replace")("IF NOT EXISTS ", "");
}

void ensure_substatus_partial_index(py::handle c) {
    py::object row = fetchone(execute(c,
                                      "SELECT sql\n"
                                      "             FROM sqlite_master\n"
                                      "            WHERE type='index'\n"
                                      "              AND name='idx_substatus_signal_pool'"));
    if (!row.is_none()) {
        py::str stored = without_if_not_exists(normalized_index_sql(item(row, 0)));
        py::str wanted = without_if_not_exists(normalized_index_sql(py::str(kSubstatusPartialIndex)));
        if (!compare(stored, wanted, Py_EQ)) execute(c, "DROP INDEX IF EXISTS idx_substatus_signal_pool");
    }
    execute(c, kSubstatusPartialIndex);
}

// Another process opening the same older ledger may add the column between
// the look at the table and this statement; SQLite then answers "duplicate
// column name", and the column being there is all this step wants.
void add_column_unless_added_meanwhile(py::handle conn, py::handle table, const std::string& quoted,
                                       py::handle col, py::handle decl) {
    try {
        execute(conn, "ALTER TABLE " + quoted + " ADD COLUMN " + tmn::str(col) + " " + tmn::str(decl));
    } catch (py::error_already_set& e) {
        if (!e.matches(py::module_::import("sqlite3").attr("OperationalError"))) throw;
        if (!sqlite_table_columns(conn, table).contains(col)) throw;
    }
}

void sqlite_ensure_columns(py::handle conn, py::handle table_columns) {
    for (py::handle table : py::reinterpret_borrow<py::object>(table_columns)) {
        py::object columns = table_columns[table];
        if (!sqlite_table_exists(conn, table)) continue;
        py::set present = sqlite_table_columns(conn, table);
        std::string quoted = quote_identifier(tmn::str(table));
        for (py::handle pair : columns) {
            py::object col = pair[py::int_(0)];
            py::object decl = pair[py::int_(1)];
            if (present.contains(col)) continue;
            add_column_unless_added_meanwhile(conn, table, quoted, col, decl);
        }
    }
}

}  // namespace

// On PostgreSQL an ALTER TABLE ... ADD COLUMN IF NOT EXISTS takes the table's
// ACCESS EXCLUSIVE lock and a CREATE INDEX IF NOT EXISTS its SHARE lock even
// when the column or index is there: every opening waited for each other
// session's open transaction on any ledger table (a long read sufficed), and
// while it waited, every later statement on that table queued behind it. The
// catalog says what is there already; only what is missing is run.
// The local store's PostgreSQL set-up reads the same catalog and asks the
// same question (`_PG_CATALOG_COLUMNS_SQL`, `_PG_CATALOG_INDEXES_SQL`,
// `_pg_already_there`).
constexpr const char* kPgCatalogColumns =
    "SELECT table_name, column_name FROM information_schema.columns WHERE table_schema = current_schema()";
constexpr const char* kPgCatalogIndexes = "SELECT indexname FROM pg_indexes WHERE schemaname = current_schema()";

struct PgPresent {
    py::set columns;  // "table.column"
    py::set indexes;
};

PgPresent pg_present(py::handle c) {
    PgPresent p;
    for (py::handle row : fetchall(execute(c, kPgCatalogColumns, py::tuple())))
        p.columns.add(py::str(tmn::str(item(row, 0)) + "." + tmn::str(item(row, 1))));
    for (py::handle row : fetchall(execute(c, kPgCatalogIndexes, py::tuple()))) p.indexes.add(item(row, 0));
    return p;
}

// The word of `stmt` that follows `marker` (up to the next blank or "("), or "".
std::string word_after(const std::string& stmt, const std::string& marker, size_t from = 0) {
    size_t at = stmt.find(marker, from);
    if (at == std::string::npos) return "";
    size_t begin = at + marker.size();
    size_t end = stmt.find_first_of(" (", begin);
    return stmt.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Whether a column or index statement names an object the catalog holds.
bool pg_already_there(const std::string& stmt, const PgPresent& p) {
    if (stmt.rfind("ALTER TABLE ", 0) == 0) {
        std::string table = word_after(stmt, "ALTER TABLE ");
        std::string column = word_after(stmt, " ADD COLUMN IF NOT EXISTS ");
        return !table.empty() && !column.empty() && p.columns.contains(py::str(table + "." + column));
    }
    std::string index = word_after(stmt, " INDEX IF NOT EXISTS ");
    return !index.empty() && p.indexes.contains(py::str(index));
}

// The local store's schema lock (local_server/store.py): every set-up of
// these tables on one PostgreSQL database, the store's and each ledger's,
// holds it until its commit. CREATE ... IF NOT EXISTS is no guard between
// transactions: two openers of a fresh database both find a table missing,
// and the later one fails on the catalog's unique index.
constexpr long long kSchemaLockId = 0x74616C6C;

void create_tables(py::object self) {
    py::object c = self.attr("_conn");
    bool pg = is_postgres(c);
    py::module_ m = module_obj();
    if (pg) execute(c, "SELECT pg_advisory_xact_lock(?)", py::make_tuple(kSchemaLockId));
    py::object ddls = m.attr(pg ? "_POSTGRES_SCHEMA_DDLS" : "_SCHEMA_DDLS");
    for (py::handle ddl : ddls) execute(c, tmn::str(ddl));
    py::module_ persona = py::module_::import("tallowmere._persona_layout");
    py::list fk_tables;
    for (py::handle t : m.attr("QUEST_LEDGER_FK_TABLES")) fk_tables.append(t);
    fk_tables.append("sims");
    std::unique_ptr<PgPresent> present;
    if (pg) present = std::make_unique<PgPresent>(pg_present(c));
    auto run = [&](py::handle stmt) {
        std::string text = tmn::str(stmt);
        if (present && pg_already_there(text, *present)) return;
        execute(c, text);
    };
    if (pg) {
        for (py::handle stmt : persona.attr("postgres_fk_column_statements")(fk_tables)) run(stmt);
        // The evaluation columns an older ledger lacks, as on SQLite: without
        // them the index list below failed the opening ("column source does
        // not exist"), and recording failed on every row.
        py::object to_postgres = persona.attr("_sqlite_to_postgres");
        py::dict migrations = m.attr("_SQLITE_EVAL_COLUMN_MIGRATIONS");
        for (auto kv : migrations)
            for (py::handle p : kv.second)
                run(py::str("ALTER TABLE " + tmn::str(kv.first) + " ADD COLUMN IF NOT EXISTS " +
                            tmn::str(p[py::int_(0)]) + " " + tmn::str(to_postgres(p[py::int_(1)]))));
    } else {
        persona.attr("sqlite_ensure_fk_columns")(c, fk_tables);
        sqlite_ensure_columns(c, m.attr("_SQLITE_EVAL_COLUMN_MIGRATIONS"));
    }
    for (py::handle stmt : m.attr("_SCHEMA_INDEXES")) run(stmt);
    for (py::handle stmt : persona.attr("fk_index_statements")(fk_tables)) run(stmt);
    run(py::str(kRetryCreatedIndex));
    for (const char* stmt : kHistoryOrderIndexes) run(py::str(stmt));
    run(py::str(kPendingStatusIndex));
    if (!pg) {
        ensure_substatus_partial_index(c);
        // Written only when it differs, which is the one step a current ledger
        // would still write: the write waits for any other connection's open
        // write transaction, and an opener failed with "database is locked"
        // once that outlasted the busy timeout (a long deletion elsewhere).
        py::object version = m.attr("_POOL_V2_SCHEMA_VERSION");
        if (!compare(scalar(c, "PRAGMA user_version", py::tuple()), version, Py_EQ))
            execute(c, "PRAGMA user_version = " + tmn::str(version));
    }
    if (truthy(c.attr("in_transaction"))) execute(c, "COMMIT");
}

void register_schema(py::module_& m) {
    py::module_ persona = py::module_::import("tallowmere._persona_layout");
    m.attr("INSTANCES_DDL_SQLITE") = persona.attr("INSTANCES_DDL_SQLITE");
    m.attr("AUTHORS_DDL_SQLITE") = persona.attr("AUTHORS_DDL_SQLITE");
    m.attr("QUEST_LEDGER_FK_TABLES") = persona.attr("QUEST_LEDGER_FK_TABLES");
    m.attr("fk_index_statements") = persona.attr("fk_index_statements");
    m.attr("postgres_fk_column_statements") = persona.attr("postgres_fk_column_statements");
    m.attr("sqlite_ensure_fk_columns") = persona.attr("sqlite_ensure_fk_columns");

    std::string sims = table_ddl(
        "sims", {"id TEXT PRIMARY KEY", "graph_json TEXT", "era_id INTEGER", "market_id INTEGER", "pool_id INTEGER",
                 "universe_id TEXT NOT NULL", "is_dates_json TEXT", "metaparameters_json TEXT",
                 "search_state_json TEXT", "frequency TEXT", "resolved_context_json TEXT", "status TEXT NOT NULL",
                 "progress REAL DEFAULT 0", "created_at REAL NOT NULL", "completed_at REAL", "stats_json TEXT",
                 "pnl_json TEXT", "error_msg TEXT", kInstanceCol, kAuthorCol});
    m.attr("_SIMS_DDL") = sims;

    std::vector<std::string> ddls = {
        tmn::str(persona.attr("INSTANCES_DDL_SQLITE")),
        tmn::str(persona.attr("AUTHORS_DDL_SQLITE")),
        sims,
        table_ddl("signal_evaluations", eval_columns(false)),
        table_ddl("strategy_evaluations", eval_columns(true)),
        table_ddl("signal_function_usage", fn_usage_columns("signal_evaluations")),
        table_ddl("signal_feature_usage", feat_usage_columns("signal_evaluations")),
        table_ddl("strategy_function_usage", fn_usage_columns("strategy_evaluations")),
        table_ddl("strategy_feature_usage", feat_usage_columns("strategy_evaluations")),
        table_ddl("submission_queue",
                  {"queue_id INTEGER PRIMARY KEY AUTOINCREMENT", "eval_id INTEGER NOT NULL", "eval_type TEXT NOT NULL",
                   "pool_id TEXT NOT NULL", "payload_json TEXT NOT NULL", "era_id INTEGER NOT NULL",
                   "priority INTEGER NOT NULL DEFAULT 0", "created_at REAL NOT NULL", kInstanceCol, kAuthorCol}),
        table_ddl("submission_attempts",
                  {"attempt_id INTEGER PRIMARY KEY AUTOINCREMENT", "eval_id INTEGER NOT NULL",
                   "eval_type TEXT NOT NULL", "pool_id TEXT NOT NULL", "idempotency_key TEXT NOT NULL",
                   "era_id INTEGER NOT NULL", "payload_json TEXT NOT NULL", "started_at REAL NOT NULL", kInstanceCol,
                   kAuthorCol}),
        table_ddl("submission_status",
                  {"status_id INTEGER PRIMARY KEY AUTOINCREMENT", "eval_id INTEGER NOT NULL",
                   "eval_type TEXT NOT NULL", "pool_id TEXT NOT NULL", "signal_pool_id TEXT",
                   "submission_id TEXT NOT NULL", "sim_id TEXT NOT NULL REFERENCES sims(id) ON DELETE CASCADE",
                   "era_id INTEGER NOT NULL", "status TEXT NOT NULL DEFAULT 'pending'", "submitted_at REAL NOT NULL",
                   "last_polled_at REAL", "finalized_at REAL", "is_stats_json TEXT", "payment_json TEXT",
                   "payment_usdc REAL", "useful_flag INTEGER", "rejection_reason TEXT", kInstanceCol, kAuthorCol}),
        table_ddl("submission_retry",
                  {"retry_id INTEGER PRIMARY KEY AUTOINCREMENT", "eval_id INTEGER NOT NULL", "eval_type TEXT NOT NULL",
                   "pool_id TEXT NOT NULL", "payload_json TEXT NOT NULL", "era_id INTEGER NOT NULL",
                   "retry_count INTEGER NOT NULL DEFAULT 0", "last_rejection_reason TEXT NOT NULL",
                   "retry_after REAL", "created_at REAL NOT NULL", kInstanceCol, kAuthorCol}),
    };
    // The same two substitutions as the identity tables' PostgreSQL forms.
    py::object to_postgres = persona.attr("_sqlite_to_postgres");
    py::list schema, pg_schema;
    for (const std::string& d : ddls) {
        schema.append(d);
        pg_schema.append(to_postgres(d));
    }
    m.attr("_SCHEMA_DDLS") = schema;
    m.attr("_POSTGRES_SCHEMA_DDLS") = pg_schema;

    struct Idx {
        const char* name;
        const char* table;
        const char* cols;
        bool unique;
    };
    const Idx idx[] = {
        {"idx_signal_era", "signal_evaluations", "era_id", false},
        {"idx_signal_timestamp", "signal_evaluations", "timestamp", false},
        {"idx_signal_passed", "signal_evaluations", "passed_thresholds", false},
        {"idx_signal_rejection", "signal_evaluations", "rejection_reason", false},
        {"idx_signal_settings", "signal_evaluations", "pool_id, universe_id, metaparameters", false},
        {"idx_signal_source", "signal_evaluations", "source", false},
        {"idx_strategy_era", "strategy_evaluations", "era_id", false},
        {"idx_strategy_timestamp", "strategy_evaluations", "timestamp", false},
        {"idx_strategy_passed", "strategy_evaluations", "passed_thresholds", false},
        {"idx_strategy_rejection", "strategy_evaluations", "rejection_reason", false},
        {"idx_strategy_pool", "strategy_evaluations", "pool_id", false},
        {"idx_strategy_settings", "strategy_evaluations", "strategy_pool_id, universe_id, metaparameters", false},
        {"idx_strategy_signal_pool", "strategy_evaluations", "signal_pool_id", false},
        {"idx_strategy_source", "strategy_evaluations", "source", false},
        {"idx_sig_fn_eval", "signal_function_usage", "eval_id", false},
        {"idx_sig_fn_name", "signal_function_usage", "function_name", false},
        {"idx_sig_feat_eval", "signal_feature_usage", "eval_id", false},
        {"idx_sig_feat_name", "signal_feature_usage", "feature_name", false},
        {"idx_meta_fn_eval", "strategy_function_usage", "eval_id", false},
        {"idx_meta_fn_name", "strategy_function_usage", "function_name", false},
        {"idx_meta_feat_eval", "strategy_feature_usage", "eval_id", false},
        {"idx_meta_feat_name", "strategy_feature_usage", "feature_name", false},
        {"idx_subq_pool", "submission_queue", "pool_id", false},
        {"idx_subq_created", "submission_queue", "created_at", false},
        {"idx_subq_priority", "submission_queue", "priority DESC, queue_id ASC", false},
        {"idx_subattempt_idempotency", "submission_attempts", "idempotency_key", true},
        {"idx_subattempt_eval", "submission_attempts", "eval_id, eval_type", false},
        {"idx_substatus_pool", "submission_status", "pool_id", false},
        {"idx_substatus_signal_pool", "submission_status", "signal_pool_id", false},
        {"idx_substatus_submission", "submission_status", "submission_id", true},
        {"idx_substatus_sim", "submission_status", "sim_id", false},
        {"idx_substatus_status", "submission_status", "status", false},
        {"idx_substatus_eval", "submission_status", "eval_id, eval_type", false},
        {nullptr, nullptr, nullptr, false},  // the partial index, entry 34
        {"idx_retry_pool", "submission_retry", "pool_id", false},
        {"idx_retry_era", "submission_retry", "era_id", false},
        {"idx_retry_after", "submission_retry", "retry_after", false},
    };
    py::list indexes;
    for (const Idx& i : idx) {
        if (!i.name) {
            indexes.append(kSubstatusPartialIndex);
            continue;
        }
        indexes.append(std::string(i.unique ? "CREATE UNIQUE INDEX IF NOT EXISTS " : "CREATE INDEX IF NOT EXISTS ") +
                       i.name + " ON " + i.table + "(" + i.cols + ")");
    }
    m.attr("_SCHEMA_INDEXES") = indexes;
    m.attr("_SUBSTATUS_SIGNAL_POOL_INDEX_SQL") = kSubstatusPartialIndex;
    m.attr("_RETRY_CREATED_INDEX_SQL") = kRetryCreatedIndex;
    m.attr("_PENDING_STATUS_INDEX_SQL") = kPendingStatusIndex;
    py::list history_order;
    for (const char* stmt : kHistoryOrderIndexes) history_order.append(stmt);
    m.attr("_HISTORY_ORDER_INDEXES_SQL") = history_order;
    m.attr("_PG_CATALOG_COLUMNS_SQL") = kPgCatalogColumns;
    m.attr("_PG_CATALOG_INDEXES_SQL") = kPgCatalogIndexes;
    m.def(
        "_pg_already_there",
        [](const std::string& stmt, py::set columns, py::set indexes) {
            return pg_already_there(stmt, PgPresent{std::move(columns), std::move(indexes)});
        },
        py::arg("stmt"), py::arg("columns"), py::arg("indexes"),
        "Whether a column or index statement names an object the catalog holds (columns as \"table.column\").");
    m.attr("_POOL_V2_SCHEMA_VERSION") = 2;

    py::list metric_cols;
    const std::pair<const char*, const char*> metrics[] = {
        {"is_correlation", "REAL"}, {"is_pnl_mi", "REAL"},      {"agent_is_pnl_mi", "REAL"},
        {"is_weights_mi", "REAL"},  {"failure_reason", "TEXT"}, {"failure_detail", "TEXT"}};
    for (const auto& p : metrics) metric_cols.append(pair(p.first, p.second));
    m.attr("_EVAL_METRIC_COLUMNS") = metric_cols;
    py::tuple metric_names(metric_cols.size());
    for (size_t i = 0; i < metric_cols.size(); ++i)
        PyTuple_SET_ITEM(metric_names.ptr(), static_cast<Py_ssize_t>(i),
                         py::object(metric_cols[i][py::int_(0)]).release().ptr());
    m.attr("_EVAL_METRIC_COLUMN_NAMES") = metric_names;

    auto migrations = [&](bool strategy) {
        py::list l;
        l.append(pair("rotation_families_json", "TEXT"));
        l.append(pair("per_column_stats_json", "TEXT"));
        l.append(pair("rejection_reason", "TEXT"));
        l.append(pair("submitted", "INTEGER NOT NULL DEFAULT 0"));
        l.append(pair("liquidity_metrics_json", "TEXT"));
        if (strategy) l.append(pair("referenced_signal_ids_json", "TEXT"));
        l.append(pair("source", "TEXT NOT NULL DEFAULT 'search'"));
        l.append(pair("expression_elapsed_seconds", "REAL"));
        for (py::handle p : metric_cols) l.append(p);
        return l;
    };
    py::dict mig;
    mig["signal_evaluations"] = migrations(false);
    mig["strategy_evaluations"] = migrations(true);
    m.attr("_SQLITE_EVAL_COLUMN_MIGRATIONS") = mig;

    m.attr("_SIGNAL_TABLES") = py::make_tuple("signal_evaluations", "signal_function_usage", "signal_feature_usage");
    m.attr("_STRATEGY_TABLES") =
        py::make_tuple("strategy_evaluations", "strategy_function_usage", "strategy_feature_usage");
    m.attr("_SIM_INSERT_COLUMNS") =
        py::make_tuple("id", "graph_json", "era_id", "market_id", "pool_id", "universe_id", "is_dates_json",
                       "metaparameters_json", "search_state_json", "frequency", "resolved_context_json", "status",
                       "progress", "created_at", "completed_at", "stats_json", "pnl_json", "error_msg");
    py::dict table_indexes;
    auto names = [](std::initializer_list<const char*> l) {
        py::list out;
        for (const char* s : l) out.append(s);
        return out;
    };
    table_indexes["signal_evaluations"] = names({"idx_signal_era", "idx_signal_timestamp", "idx_signal_passed",
                                                 "idx_signal_rejection", "idx_signal_settings", "idx_signal_source"});
    table_indexes["strategy_evaluations"] =
        names({"idx_strategy_era", "idx_strategy_timestamp", "idx_strategy_passed", "idx_strategy_rejection",
               "idx_strategy_pool", "idx_strategy_settings", "idx_strategy_signal_pool", "idx_strategy_source"});
    table_indexes["signal_function_usage"] = names({"idx_sig_fn_eval", "idx_sig_fn_name"});
    table_indexes["signal_feature_usage"] = names({"idx_sig_feat_eval", "idx_sig_feat_name"});
    table_indexes["strategy_function_usage"] = names({"idx_meta_fn_eval", "idx_meta_fn_name"});
    table_indexes["strategy_feature_usage"] = names({"idx_meta_feat_eval", "idx_meta_feat_name"});
    table_indexes["submission_status"] = names({"idx_substatus_signal_pool"});
    m.attr("_TABLE_INDEXES") = table_indexes;
    m.attr("_DB_INFO_TABLES") =
        names({"signal_evaluations", "strategy_evaluations", "signal_function_usage", "signal_feature_usage",
               "strategy_function_usage", "strategy_feature_usage", "submission_queue", "submission_attempts",
               "submission_status", "submission_retry"});

    m.def("_normalized_index_sql", [](py::object sql) { return normalized_index_sql(sql); }, py::arg("sql"),
          "Index statement text trimmed, with white space collapsed, in upper case.");
    m.def("_sqlite_ensure_columns", [](py::object conn, py::object tc) { sqlite_ensure_columns(conn, tc); },
          py::arg("conn"), py::arg("table_columns"), "Add the listed columns that existing SQLite tables lack.");
    m.def("_ensure_sqlite_substatus_signal_pool_partial_index", [](py::object c) { ensure_substatus_partial_index(c); },
          py::arg("c"), "Give idx_substatus_signal_pool its partial form on SQLite.");
}

}  // namespace tmn::ledger
