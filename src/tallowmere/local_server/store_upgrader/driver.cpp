// The migration driver, the archive of the source and the SQLite file of a
// data directory.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <optional>

#include "common.hpp"

namespace tmn::upgrader {

// A migration on a daemon thread when the interpreter exits: the thread was
// ended by the interpreter the next time it took the lock, inside the
// driver's or a database module's native code, and its frames unwound
// without the lock (a segmentation fault at exit). At exit, while the
// interpreter is whole, each running migration's current statement is
// cancelled and every migration ends at its next batch of rows or table with
// SystemExit (a thread ends on it quietly), its transaction discarded; the
// exit waits for them a few seconds. Only the process that loaded the module
// has its migrations.
namespace {

std::atomic<bool> g_exiting{false};
constexpr double kExitWaitSeconds = 5.0;
constexpr const char* kExitMessage = "the interpreter is exiting: the migration was stopped and nothing committed";

// The destination connection and the thread of one migration, listed while
// it runs.
class Running {
public:
    explicit Running(py::handle dst)
        : entry_(py::make_tuple(dst, py::module_::import("threading").attr("current_thread")())) {
        mattr("_running_migrations").attr("append")(entry_);
    }
    ~Running() {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        try {
            mattr("_running_migrations").attr("remove")(entry_);
        } catch (py::error_already_set&) {
        }
        PyErr_Restore(t, v, tb);
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

private:
    py::object entry_;
};

void stop_migrations_at_exit(long long loaded_in) {
    if (static_cast<long long>(getpid()) != loaded_in) return;
    g_exiting = true;
    py::list running(mattr("_running_migrations"));
    for (py::handle entry : running) {
        try {
            entry[py::int_(0)].attr("cancel")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    // Joined, not only unlisted: the thread is out of the driver's frames.
    py::object monotonic = py::module_::import("time").attr("monotonic");
    const double until = monotonic().cast<double>() + kExitWaitSeconds;
    for (py::handle entry : running) {
        const double left = until - monotonic().cast<double>();
        if (left <= 0.0) break;
        try {
            entry[py::int_(1)].attr("join")(left);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
}

}  // namespace

void stop_if_exiting() {
    if (g_exiting.load()) tmn::raise_instance(py::reinterpret_borrow<py::object>(PyExc_SystemExit)(kExitMessage));
}

namespace {

const char* const kSidecars[] = {"-wal", "-shm"};

// Paths stay the interpreter's text: a name whose bytes are no UTF-8 holds
// lone surrogates, and a UTF-8 copy of it (escaped) names another file.
py::str cat(py::handle text, const std::string& tail) {
    return py::reinterpret_steal<py::str>(steal(PyUnicode_Concat(text.ptr(), py::str(tail).ptr())).release());
}

bool lexists(py::handle path) { return truthy(os_path().attr("lexists")(path)); }

py::tuple probe_sidecars(py::handle sqlite_path) {
    py::list present;
    for (const char* suffix : kSidecars)
        if (lexists(cat(sqlite_path, suffix))) present.append(suffix);
    return py::tuple(present);
}

// The interpreter's wall clock, not time(2): glibc's time() reads the coarse
// clock, which can lag a second boundary behind what the caller's
// time.time() already shows (and a test can pin time.time).
std::string utc_stamp() {
    const double seconds = py::module_::import("time").attr("time")().cast<double>();
    std::time_t now = static_cast<std::time_t>(std::floor(seconds));
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

// An archive name none of whose three files (main, "-wal", "-shm") exists.
bool archive_name_free(py::handle name) {
    if (lexists(name)) return false;
    for (const char* suffix : kSidecars)
        if (lexists(cat(name, suffix))) return false;
    return true;
}

// Moves `src` to `dst` unless `dst` exists; false when it does. A hard link
// fails rather than replace, so an archive that another run made in the same
// second is never overwritten; where the file system has no hard links the
// move falls back to a rename after an existence test.
bool move_no_replace(py::handle src, py::handle dst) {
    py::module_ os = py::module_::import("os");
    try {
        os.attr("link")(src, dst);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileExistsError)) return false;
        if (!e.matches(PyExc_OSError)) throw;
        const int err = py::cast<int>(e.value().attr("errno"));
        if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EXDEV && err != EMLINK && err != ENOSYS)
            throw;
        if (lexists(dst)) return false;
        os.attr("rename")(src, dst);
        return true;
    }
    os.attr("unlink")(src);
    return true;
}

void touch_empty(py::handle path) {
    py::module_ os = py::module_::import("os");
    // O_CREAT without O_TRUNC: a file of that name keeps its content.
    py::object fd = os.attr("open")(path, py::int_(O_WRONLY | O_CREAT), py::int_(0644));
    os.attr("close")(fd);
    os.attr("utime")(path);
}

// ROLLBACK on the source; its database's own errors are of no concern, since
// nothing is ever written there.
void source_rollback(py::handle src_conn) {
    try {
        src_conn.attr("execute")("ROLLBACK");
    } catch (py::error_already_set& e) {
        if (!e.matches(py::handle(refs().sqlite3).attr("Error"))) throw;
    }
}

void run_guard(py::handle dst_conn, py::handle mode) {
    if (str_eq(mode, "default"))
        refuse_if_destination_non_empty(borrow(dst_conn), mattr("ALL_TABLE_NAMES"));
    else if (str_eq(mode, "resume"))
        refuse_resume_on_no_pk_tables(borrow(dst_conn), mattr("TABLES_NO_PK"));
    else
        truncate_all(borrow(dst_conn), mattr("ALL_TABLE_NAMES"));
}

void copy_tables(py::object src, py::object dst, py::object mode, py::object psycopg2, py::list tables) {
    auto entry = [](py::handle e, Py_ssize_t i) { return steal(PySequence_GetItem(e.ptr(), i)); };
    for (py::handle e : mattr("TABLES_IDENTITY"))
        tables.append(copy_serial_pk_table(src, dst, entry(e, 0), entry(e, 1), entry(e, 2), mode, psycopg2));
    for (py::handle e : mattr("TABLES_TEXT_PK"))
        tables.append(copy_text_pk_table(src, dst, entry(e, 0), entry(e, 1), mode, psycopg2));
    for (py::handle e : mattr("TABLES_SERIAL_PK"))
        tables.append(copy_serial_pk_table(src, dst, entry(e, 0), entry(e, 1), entry(e, 2), mode, psycopg2));
    for (py::handle t : mattr("TABLES_NO_PK")) tables.append(copy_no_pk_table(src, dst, borrow(t), psycopg2));
}

void verify_and_judge(py::handle src, py::handle dst, py::handle report) {
    py::list tables = report.attr("tables");
    for (py::handle tr : tables) verify_table(borrow(src), borrow(dst), borrow(tr));
    if (truthy(report.attr("verified")())) return;
    std::string names;
    for (py::handle tr : tables) {
        if (truthy(tr.attr("verified")())) continue;
        if (!names.empty()) names += ", ";
        names += tmn::str(tr.attr("table"));
    }
    // The run's report rides on the error, so a caller can show which tables
    // differ and how; the destination is rolled back all the same.
    py::object err = py::handle(PyExc_RuntimeError)(py::str("Migration verification failed for tables: " + names));
    err.attr("report") = report;
    tmn::raise_instance(err);
}

py::object open_source(py::handle sqlite_path) {
    py::handle sqlite3 = refs().sqlite3;
    py::object conn = sqlite3.attr("connect")(sqlite_path, "isolation_level"_a = py::none(), "timeout"_a = 5.0);
    try {
        conn.attr("row_factory") = sqlite3.attr("Row");
        conn.attr("execute")("PRAGMA wal_checkpoint(TRUNCATE)").attr("close")();
        // The write reservation gives every table's read one state of the file.
        conn.attr("execute")("BEGIN IMMEDIATE").attr("close")();
    } catch (...) {
        close_quietly(conn);
        throw;
    }
    return conn;
}

// A file without one table of the tracking database (an empty file,
// /dev/null, /dev/zero, another program's database) is no source: read as one,
// it would "verify" as 16 empty tables.
void require_tracking_tables(py::handle src_conn, py::handle sqlite_path) {
    py::object cur = src_conn.attr("execute")("SELECT name FROM sqlite_master WHERE type = 'table'");
    py::list names = py::list(cur.attr("fetchall")());
    cur.attr("close")();
    py::set present;
    for (py::handle row : names) present.add(row_tuple(row.ptr())[py::int_(0)]);
    for (py::handle table : mattr("ALL_TABLE_NAMES"))
        if (present.contains(table)) return;
    tmn::raise(PyExc_RuntimeError, "Source is not a tracking database (it holds none of the tracking tables): " +
                                       tmn::str(sqlite_path));
}

// A ledger file a later release laid out holds columns this release's
// destination schema lacks: copied, they would be left behind (and with the
// archive, moved out of use), and the destination would pass for complete.
void refuse_later_schema(py::handle src_conn, py::handle sqlite_path) {
    py::object cur = src_conn.attr("execute")("PRAGMA user_version");
    py::object row = cur.attr("fetchone")();
    cur.attr("close")();
    if (row.is_none()) return;
    py::object found = row_tuple(row.ptr())[py::int_(0)];
    py::object known = py::module_::import("tallowmere.quest_ledger").attr("_POOL_V2_SCHEMA_VERSION");
    if (!compare(found, known, Py_GT)) return;
    tmn::raise(PyExc_RuntimeError, "Source sqlite database has schema version " + tmn::str(found) +
                                       ", newer than this release knows (" + tmn::str(known) +
                                       "); migrate it with that release or a later one: " + tmn::str(sqlite_path));
}

py::str archive_locked(const py::str& source, py::object source_sidecars);

// The last connection to close a file in write-ahead mode folds the log in
// and removes it; after the migration's own connection has closed, a log
// still there means another connection or process has the file open (a
// ledger of a GUI or a script, which takes no pid file). Moved aside under
// it, the file would take that connection's later writes into the archive,
// out of sight of the destination and of the fresh file at the old name,
// while it reported them recorded. The ledger refuses its own old-file reset
// by the same sign. SQLite keeps the log beside the file a symbolic link
// names, so it is looked for there too.
void refuse_if_open_elsewhere(const py::str& source) {
    const py::str real = py::module_::import("os.path").attr("realpath")(source);
    if (!lexists(cat(source, "-wal")) && !lexists(cat(real, "-wal"))) return;
    tmn::raise(PyExc_OSError, "Source sqlite database is still open in another connection or process, whose "
                              "later writes would go into the archive: " +
                                  tmn::str(source) + " (close that, then move the file aside)");
}

py::str archive_source_impl(py::object sqlite_path, py::object source_sidecars, bool refuse_open) {
    const py::str source = py::module_::import("os").attr("fsdecode")(sqlite_path);
    // Moved under the ledger's own directory lock, as the ledger moves an old
    // file aside: an opener that came between the moves connected to a fresh
    // file at the old name beside the old -wal and -shm, which SQLite then
    // took for that file's own.
    py::object lock = py::module_::import("tallowmere.quest_ledger").attr("_DirectoryLock")(source);
    lock.attr("__enter__")();
    try {
        // Under the lock, so no opener comes between the look and the moves.
        if (refuse_open) refuse_if_open_elsewhere(source);
        py::str archived = archive_locked(source, source_sidecars);
        lock.attr("__exit__")(py::none(), py::none(), py::none());
        return archived;
    } catch (...) {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        try {
            lock.attr("__exit__")(py::none(), py::none(), py::none());
        } catch (py::error_already_set&) {
        }
        PyErr_Restore(t, v, tb);
        throw;
    }
}

py::str archive_source(py::object sqlite_path, py::object source_sidecars) {
    return archive_source_impl(sqlite_path, source_sidecars, false);
}

py::str archive_locked(const py::str& source, py::object source_sidecars) {
    const py::str base = cat(source, ".migrated-" + utc_stamp());
    // A name taken already (an archive of the same second, or of a clock set
    // back) gets the next free numeric suffix: an archive is never overwritten.
    py::str archived = base;
    for (long n = 1;; ++n) {
        if (archive_name_free(archived) && move_no_replace(source, archived)) break;
        archived = cat(base, "." + std::to_string(n));
    }
    py::set expected;
    if (!source_sidecars.is_none())
        for (py::handle s : source_sidecars) expected.add(s);
    for (const char* suffix : kSidecars) {
        const py::str side = cat(source, suffix);
        const py::str target = cat(archived, suffix);
        if (lexists(side)) {
            if (!move_no_replace(side, target))
                tmn::raise(PyExc_FileExistsError, "Archive file appeared meanwhile: " + tmn::str(target));
        } else if (expected.contains(py::str(suffix))) {
            touch_empty(target);
        }
    }
    return archived;
}

py::object migrate(py::object sqlite_path, py::object postgres_url, py::object mode, py::object archive,
                   py::object data_dir) {
    if (!is_str(mode) || !(str_eq(mode, "default") || str_eq(mode, "resume") || str_eq(mode, "replace")))
        tmn::raise(PyExc_ValueError, "Unknown migrate mode: " + tmn::str(mode));
    // The path as text from here on: the side-file probe and the archive build
    // names from its text, and a bytes path's repr ("b'...'") names no file,
    // so its archive failed after the commit.
    sqlite_path = py::module_::import("os").attr("fsdecode")(sqlite_path);
    py::object path = os_path();
    if (!truthy(path.attr("exists")(sqlite_path)))
        tmn::raise(PyExc_FileNotFoundError, "Source sqlite database not found: " + tmn::str(sqlite_path));
    const py::str source = sqlite_path;
    py::object data_root = (!data_dir.is_none() && truthy(data_dir))
                               ? py::object(py::module_::import("os").attr("fspath")(data_dir))
                               : py::object(path.attr("dirname")(path.attr("abspath")(source)));
    py::object pid_file = path.attr("join")(data_root, "background.pid");
    if (truthy(path.attr("lexists")(pid_file)))
        tmn::raise(PyExc_RuntimeError,
                   "Refusing to migrate while background worker is running. Stop it first. PID file present: " +
                       tmn::str(pid_file));
    py::tuple source_sidecars = probe_sidecars(source);
    py::object psycopg2 = steal(PySequence_GetItem(mattr("_load_psycopg2")().ptr(), 0));

    // The source is judged before the destination is touched at all.
    py::object src = open_source(sqlite_path);
    try {
        require_tracking_tables(src, sqlite_path);
        refuse_later_schema(src, sqlite_path);
    } catch (...) {
        close_quietly(src);
        throw;
    }
    py::object dst;
    try {
        // As the ledger connects: a driver error shows no password.
        dst = py::module_::import("tallowmere.quest_ledger").attr("_postgres_connect")(psycopg2, postgres_url);
        dst.attr("autocommit") = false;
    } catch (...) {
        if (dst) close_quietly(dst);
        close_quietly(src);
        throw;
    }

    py::object report = py::handle(refs().MigrateReport)("mode"_a = mode);
    std::optional<Running> running;  // listed in the try below, so a failure to list closes both
    auto release_both = [&]() {
        try {
            source_rollback(src);
        } catch (py::error_already_set&) {
        }
        close_quietly(src);
        close_quietly(dst);
    };
    try {
        running.emplace(dst);
        // The schema set-up is the first step of the one destination
        // transaction, so a run that fails leaves no schema and no bootstrap
        // row behind: the destination is as it was before the run.
        py::object store = mattr("PostgresStore")(postgres_url, "data_dir"_a = tmn::str_of(data_root),
                                                  "connection"_a = dst);
        store.attr("migrate")();
        store.attr("close")();
        run_guard(dst, mode);
        copy_tables(src, dst, mode, psycopg2, report.attr("tables"));
        verify_and_judge(src, dst, report);
        dst.attr("commit")();
    } catch (py::error_already_set& e) {
        // An ordinary error undoes the destination's work (a failing rollback
        // takes the error's place); an interruption (KeyboardInterrupt,
        // SystemExit) only closes, which discards the transaction as well.
        if (e.matches(PyExc_Exception)) {
            try {
                dst.attr("rollback")();
            } catch (...) {
                release_both();
                throw;
            }
        }
        release_both();
        stop_if_exiting();  // the statement the exit cancelled: its error is the exit's
        throw;
    } catch (...) {
        try {
            dst.attr("rollback")();
        } catch (py::error_already_set&) {
        }
        release_both();
        throw;
    }
    source_rollback(src);
    src.attr("close")();
    dst.attr("close")();

    if (truthy(archive) && truthy(report.attr("verified")())) {
        try {
            report.attr("archived_path") = archive_source_impl(sqlite_path, source_sidecars, true);
        } catch (py::error_already_set& e) {
            // The destination is committed by now: the error carries the
            // verified report, so a caller can tell a failed archive from a
            // failed migration (whose rerun would find the destination full).
            if (PyObject_SetAttrString(e.value().ptr(), "report", report.ptr()) != 0) PyErr_Clear();
            throw;
        }
    }
    return report;
}

}  // namespace

void register_driver(py::module_& m) {
    m.attr("_running_migrations") = py::list();
    const long long loaded_in = static_cast<long long>(getpid());
    m.def("_stop_migrations_at_exit", [loaded_in]() { stop_migrations_at_exit(loaded_in); },
          "End the migrations still running in this process (on daemon threads) while the interpreter is whole.");
    py::module_::import("atexit").attr("register")(m.attr("_stop_migrations_at_exit"));
    m.def("migrate_sqlite_to_postgres", &migrate, py::kw_only(), py::arg("sqlite_path"), py::arg("postgres_url"),
          py::arg("mode") = "default", py::arg("archive_source") = false, py::arg("data_dir") = py::none(),
          "Copy the SQLite tracking database into PostgreSQL in one transaction, verify every table by row count "
          "and content digest, commit, and archive the source when asked; returns the MigrateReport.");
    m.def("_archive_source", &archive_source, py::arg("sqlite_path"), py::arg("source_sidecars") = py::none(),
          "Move the SQLite file and its -wal and -shm files to '<path>.migrated-<UTC stamp>'; the archived path.");
    m.def(
        "default_sqlite_path",
        [](py::object data_dir) -> py::object {
            py::object default_db_path = py::module_::import("tallowmere.local_server.store").attr("default_db_path");
            if (!data_dir.is_none() && !(is_str(data_dir) && py::len(data_dir) == 0))
                return mattr("resolve_sqlite_db_path")(data_dir);
            return default_db_path();
        },
        py::arg("data_dir"), "The SQLite tracking database of a data directory; the default one for none or ''.");
}

}  // namespace tmn::upgrader
