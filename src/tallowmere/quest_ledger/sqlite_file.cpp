// The SQLite ledger file: opening it with the ledger's settings, probing its
// tables, and moving aside a file older than the pool redesign.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>

#include "common.hpp"
#include "py/pyref.hpp"

namespace tmn::ledger {

LedgerDirectoryLock::LedgerDirectoryLock(py::handle db_path) {
    py::module_ os = py::module_::import("os");
    py::object dir = os.attr("path").attr("dirname")(db_path);
    if (!truthy(dir)) dir = py::str(".");
    py::object raw = os.attr("fsencode")(dir);
    std::string path(PyBytes_AS_STRING(raw.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr())));
    // A NUL ends the C path early: the directory named up to it is another one.
    if (path.find('\0') != std::string::npos) return;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    int rc, err;
    while (true) {
        {
            tmn::unlocked nogil;
            rc = ::flock(fd, LOCK_EX);
            err = errno;
        }
        if (rc == 0 || err != EINTR) break;
        if (PyErr_CheckSignals() < 0) {
            ::close(fd);
            throw py::error_already_set();
        }
    }
    if (rc != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
}

LedgerDirectoryLock::~LedgerDirectoryLock() {
    if (fd_ < 0) return;
    // Unlocked explicitly, not by the close alone: a process forked meanwhile
    // (a multiprocessing child) shares the open file, and the lock would last
    // as long as its copy of the descriptor.
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

namespace {

void configure_tracker_connection(py::handle conn, py::handle db_path) {
    py::object row = fetchone(execute(conn, "PRAGMA journal_mode=WAL"));
    bool ok = !row.is_none() && py::len(row) > 0 && is_str(row[py::int_(0)]) &&
              tmn::str(row[py::int_(0)]) == "wal";
    if (!ok) {
        std::string mode = (!row.is_none() && py::len(row) > 0) ? tmn::str(row[py::int_(0)]) : "unknown";
        tmn::raise(PyExc_OSError, "WAL mode failed to activate (got '" + mode + "'). Check that '" +
                                      tmn::str(db_path) + "' is on a local filesystem with write access.");
    }
    execute(conn, "PRAGMA foreign_keys=ON");
    execute(conn, "PRAGMA synchronous=NORMAL");
    // A search commits one evaluation after another: checkpointing every
    // 10,000 pages rather than SQLite's 1,000 copies a page written by many
    // commits back once, not once per 1,000 pages of them. Durability is
    // the same (each commit is in the write-ahead log when it returns).
    execute(conn, "PRAGMA wal_autocheckpoint=10000");
}

}  // namespace

py::object open_sqlite_tracker_connection(py::object db_path, const std::function<void(py::handle)>& before_settings) {
    py::object sqlite3 = py::module_::import("sqlite3");
    py::object conn = sqlite3.attr("connect")(db_path, "check_same_thread"_a = false);
    // Closed when a setting fails (no descriptor left for the write-ahead
    // log, say): a connection is in a reference cycle of its own, and one
    // dropped open held the ledger's file until a garbage collection.
    try {
        if (before_settings) before_settings(conn);
        configure_tracker_connection(conn, db_path);
        // Metaparameter filters on a list, mapping or boolean compare through it.
        conn.attr("create_function")("tallowmere_json_member_equals", 3, json_member_equals_function(),
                                     "deterministic"_a = true);
        conn.attr("create_function")("tallowmere_json_member_value", 2, json_member_value_function(),
                                     "deterministic"_a = true);
    } catch (...) {
        try {
            conn.attr("close")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    return conn;
}

bool sqlite_table_exists(py::handle conn, py::handle table) {
    py::object row =
        fetchone(execute(conn, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", py::make_tuple(table)));
    return !row.is_none();
}

py::set sqlite_table_columns(py::handle conn, py::handle table) {
    py::set cols;
    for (py::handle row : execute(conn, "PRAGMA table_info(" + quote_identifier(tmn::str(table)) + ")"))
        cols.add(row[py::int_(1)]);
    return cols;
}

namespace {

struct Requirement {
    const char* table;
    std::vector<const char*> columns;
};

const std::vector<Requirement>& pool_requirements() {
    static const std::vector<Requirement> r = {
        {"signal_evaluations", {"pool_id"}},
        {"strategy_evaluations", {"pool_id", "strategy_pool_id", "signal_pool_id"}},
        {"submission_queue", {"pool_id"}},
        {"submission_status", {"pool_id", "signal_pool_id"}},
        {"submission_retry", {"pool_id"}},
    };
    return r;
}

bool needs_reset(py::handle conn) {
    for (const Requirement& req : pool_requirements()) {
        py::str table(req.table);
        if (!sqlite_table_exists(conn, table)) continue;
        py::set cols = sqlite_table_columns(conn, table);
        for (const char* c : req.columns)
            if (!cols.contains(py::str(c))) return true;
    }
    return false;
}

py::object queue_count(py::handle conn) {
    if (!sqlite_table_exists(conn, py::str("submission_queue"))) return py::int_(0);
    py::object error = py::module_::import("sqlite3").attr("Error");
    try {
        py::object row = fetchone(execute(conn, "SELECT COUNT(*) FROM submission_queue"));
        if (row.is_none()) return py::int_(0);
        return borrow(row[py::int_(0)]);
    } catch (py::error_already_set& e) {
        if (!e.matches(error)) throw;
        return py::int_(0);
    }
}

void archive(py::object db_path, py::object dropped_queue_count) {
    py::module_ os_path = py::module_::import("os.path");
    py::object move = py::module_::import("shutil").attr("move");
    // Names stay the interpreter's text: a data directory named by bytes that
    // are no UTF-8 holds lone surrogates, and a UTF-8 copy (escaped) would
    // name a file in a directory that does not exist.
    const py::str path = str_of(db_path);
    auto with = [](py::handle text, const std::string& tail) { return join_str({text, py::str(tail)}); };
    const py::str base = with(path, ".pre-pool-redesign");
    py::str target = base;
    if (truthy(os_path.attr("lexists")(target))) {
        long secs = static_cast<long>(now());
        target = with(base, "." + std::to_string(secs));
        // A second reset within the same second must not overwrite the first archive.
        for (int n = 1; truthy(os_path.attr("lexists")(target)); ++n)
            target = with(base, "." + std::to_string(secs) + "." + std::to_string(n));
    }
    move(db_path, target);
    for (const char* suffix : {"-wal", "-shm"}) {
        py::str companion = with(path, suffix);
        if (truthy(os_path.attr("lexists")(companion))) move(companion, with(target, suffix));
    }
    py::handle(refs().logger)
        .attr("info")("Archived pre-pool-redesign SQLite tracker database at %s; dropped %d pre-redesign queued item(s).",
                      target, dropped_queue_count);
}

// OSError "The ledger database <path><rest>".
[[noreturn]] void refuse_ledger(py::handle db_path, const std::string& rest) {
    PyErr_SetObject(PyExc_OSError, join_str({py::str("The ledger database "), str_of(db_path), py::str(rest)}).ptr());
    throw py::error_already_set();
}

}  // namespace

void refuse_newer_ledger(py::handle raw_conn, py::handle db_path) {
    // A file a later release laid out: opening it would add this release's
    // tables and columns to it and record the older version over its own,
    // and that release would then take its file for one it must upgrade again.
    py::object found = scalar(raw_conn, "PRAGMA user_version", py::tuple());
    py::object known = mattr("_POOL_V2_SCHEMA_VERSION");
    if (found.is_none() || !compare(found, known, Py_GT)) return;
    refuse_ledger(db_path, " has schema version " + tmn::str(found) + ", newer than this release knows (" +
                               tmn::str(known) + "); upgrade tallowmere to open it.");
}

py::object reset_pre_pool_redesign_if_needed(py::object db_path, py::object raw_conn) {
    if (!needs_reset(raw_conn)) return raw_conn;
    py::object count = queue_count(raw_conn);
    py::object error = py::module_::import("sqlite3").attr("Error");
    try {
        execute(raw_conn, "PRAGMA wal_checkpoint(FULL)");
    } catch (py::error_already_set& e) {
        if (!e.matches(error)) throw;
    }
    raw_conn.attr("close")();
    // The last connection to close folds the write-ahead log in and removes
    // it; a log still there means another connection has the file open (an
    // older release's search or server still running). Moved aside under it,
    // the file would take that connection's later writes with it into the
    // archive, out of the new ledger's sight. SQLite keeps the log beside the
    // file a symbolic link names, so it is looked for there too.
    py::module_ os_path = py::module_::import("os.path");
    if (truthy(os_path.attr("lexists")(join_str({str_of(db_path), py::str("-wal")}))) ||
        truthy(os_path.attr("lexists")(join_str({str_of(os_path.attr("realpath")(db_path)), py::str("-wal")}))))
        refuse_ledger(db_path, " predates the pool redesign and is still open in another connection or process; "
                               "close that, then open the ledger again.");
    archive(db_path, count);
    return open_sqlite_tracker_connection(db_path);
}

void register_sqlite_file(py::module_& m) {
    // The same lock for the local store, which opens and sets up its tables in
    // the ledger's file: one lock, so the two can never come to differ.
    {
        py::dict ns = class_namespace(
            m, "The ledger's exclusive lock on the directory of a SQLite file, held from entering to leaving.");
        ns["__init__"] = method_object("__init__", [](py::object self, py::object db_path) {
            self.attr("_db_path") = db_path;
            self.attr("_held") = py::none();
        }, py::arg("db_path"));
        ns["__enter__"] = method_object("__enter__", [](py::object self) {
            if (!self.attr("_held").is_none()) tmn::raise(PyExc_RuntimeError, "the directory lock is held already");
            auto lock = std::make_unique<LedgerDirectoryLock>(self.attr("_db_path"));
            // Unlocked when the capsule goes: at the exit, or with the object.
            self.attr("_held") = py::capsule(lock.get(), [](void* p) { delete static_cast<LedgerDirectoryLock*>(p); });
            lock.release();
            return self;
        });
        ns["__exit__"] = method_object("__exit__", [](py::object self, py::object, py::object, py::object) {
            self.attr("_held") = py::none();
            return false;
        }, py::arg("exc_type") = py::none(), py::arg("exc") = py::none(), py::arg("tb") = py::none());
        make_class(m, "_DirectoryLock", py::make_tuple(tmn::builtins().attr("object")), ns);
    }
    m.def("_open_sqlite_tracker_connection", [](py::object db_path) { return open_sqlite_tracker_connection(db_path); },
          py::arg("db_path"),
          "Open the ledger's SQLite file in WAL mode with foreign keys on.");
    m.def("_sqlite_table_exists", [](py::object c, py::object t) { return sqlite_table_exists(c, t); },
          py::arg("conn"), py::arg("table_name"), "Whether the database has a table of that name.");
    m.def("_sqlite_table_columns", [](py::object c, py::object t) { return sqlite_table_columns(c, t); },
          py::arg("conn"), py::arg("table_name"), "The set of a table's column names.");
    m.def("_sqlite_needs_pre_pool_redesign_reset", [](py::object c) { return needs_reset(c); }, py::arg("conn"),
          "Whether the database is a ledger older than the pool redesign.");
    m.def("_sqlite_pre_redesign_queue_count", [](py::object c) { return queue_count(c); }, py::arg("conn"),
          "Rows of submission_queue, or 0.");
    m.def("_archive_pre_pool_redesign_sqlite_db", &archive, py::arg("db_path"), py::arg("dropped_queue_count"),
          "Move the ledger file and its companions to the archive names.");
    m.def("_reset_pre_pool_redesign_sqlite_db_if_needed", &reset_pre_pool_redesign_if_needed, py::arg("db_path"),
          py::arg("raw_conn"), "Archive an old ledger file and return a connection to a fresh one.");
}

}  // namespace tmn::ledger
