// Shared pieces of the ledger module: references bound once at module
// initialisation, statement helpers, JSON helpers, record construction and the
// write unit that undoes a failed operation without touching a caller's work.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "py/exit_park.hpp"
#include "py/pyhelpers.hpp"

namespace tmn::ledger {

namespace py = pybind11;
using namespace pybind11::literals;

// Process-lifetime references, filled by the module's initialisation (the
// module and its imports live for the whole process, so borrowed pointers held
// by a new reference each are never released).
struct Refs {
    PyObject* module = nullptr;
    PyObject* json_encode = nullptr;                // the default JSON form
    PyObject* json_c_make_encoder = nullptr;        // json's C encoder factory, or null
    PyObject* json_default = nullptr;               // the default encoder's default()
    PyObject* json_encode_string = nullptr;         // encode_basestring_ascii
    PyObject* json_encode_compact = nullptr;        // "," and ":" separators
    PyObject* json_encode_compact_sorted = nullptr;  // compact, sorted keys, no NaN
    PyObject* json_loads = nullptr;
    PyObject* json_scan = nullptr;                  // a decoder's scan_once
    PyObject* logger = nullptr;
    PyObject* empty_tuple = nullptr;
    PyObject* mapping_abc = nullptr;
    PyObject* conn_wrapper_type = nullptr;           // _ConnWrapper
};
Refs& refs();

// ------------------------------------------------------------------ module

// The statistic columns of an evaluation row, in table order.
inline constexpr const char* kStatNames[] = {"sharpe",         "returns",   "turnover",      "drawdown",
                                             "delta_exposure", "max_weight", "quality_score", "correlation"};

inline py::module_ module_obj() { return py::reinterpret_borrow<py::module_>(refs().module); }
inline py::object mattr(const char* name) { return module_obj().attr(pyname(name)); }

// Wall-clock seconds since the Unix epoch, as the system clock gives them.
inline double now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// ------------------------------------------------------------------ errors

[[noreturn]] inline void value_error(const std::string& msg) { tmn::raise(PyExc_ValueError, msg); }

// era_id > 0, and a whole number within the INTEGER columns' range. A float
// such as 2.5 or inf passed the comparison and was bound as it came: SQLite
// kept it as a REAL in the INTEGER column while PostgreSQL rounded 2.5 into
// era 3 (and refused inf), and an era transition to 2.5 kept no era at all,
// purging every evaluation. An int past 64 bits failed the SQLite driver
// part way through a transition, its purge left uncommitted on the
// connection. Other values go on to the driver as before.
void check_era_id(py::handle era_id);

// A value for an id or count column that is one real number (a float,
// np.float32, a 0-d array) must be a finite whole number: SQLite stored 2.5
// as a REAL in the INTEGER column while PostgreSQL rounded it, so a queued
// submission of evaluation 2.5 named evaluation 3 there.
void check_whole(py::handle v, const char* name);

// A filter value compared with an INTEGER column (an era or evaluation id),
// as it is bound: None, an int (a bool too), a numpy integer or a real number
// unchanged; a text that spells an integer, and a whole Decimal or Fraction,
// the int it stands for; another Decimal or Fraction a float that matches
// nothing. Other text is a ValueError "<name> must be an integer, got
// <repr>", anything else but bytes a TypeError "<name> must be <expected>,
// not <type>", before any statement. PostgreSQL refused text that reads as
// no integer ('abc', '3.0') with a raw driver error where SQLite matched
// nothing or its number, and took a Decimal that SQLite's driver refused.
py::object integer_filter(py::object v, const char* name, const char* expected = "an integer or None");

// A value written to (or matched against) an INTEGER column that is neither
// None nor a real number: a text must spell an integer (ValueError "<name>
// must be an integer, got <repr>"), with `in_range` an int or integer text
// must fit in 64 bits (ValueError "<name> must be below 2**63, got <value>"),
// and a Decimal or Fraction is a TypeError "<name> must be an integer, not
// <type>". PostgreSQL took a Decimal that SQLite's driver refused; 'abc' was
// stored as text in the INTEGER column on SQLite and a raw driver error on
// PostgreSQL; an int past 64 bits an OverflowError on one and an
// out-of-range error on the other.
void check_integer_value(py::handle v, const char* name, bool in_range = true);

// A filter value compared with a TEXT column (a universe id): None or text,
// else a TypeError "<name> must be text or None, not <type>". PostgreSQL has
// no text = integer operator and failed in the driver, where SQLite compared
// the number's text.
void check_text_filter(py::handle v, const char* name);

// A metaparameter filter value that is a number of no int, float or numpy
// type (a Decimal, a Fraction, a complex): a TypeError naming its type.
// SQLite's driver refused to bind a Decimal (sqlite3.ProgrammingError) where
// the PostgreSQL adapter's JSON encoder failed on it.
void check_metaparameter_filter_value(py::handle v);

// Whether `v` is one real number (a float, np.float32, a 0-d array) with a
// fractional part.
bool has_fraction(py::handle v);

inline void check_closed(py::handle self) {
    if (truthy(self.attr(pyname("_closed")))) tmn::raise(PyExc_OSError, "SearchTracker is closed");
}

// True when the error is an instance of `cls` (a class or tuple of classes).
inline bool error_is(py::error_already_set& e, py::handle cls) { return e.matches(cls); }

// ------------------------------------------------------------------ statements

// What a statement's parameters are turned into before its driver sees them.
// kNumpyScalars, for every ledger statement: a number that is neither int nor
// float but has the buffer protocol (a numpy scalar: np.int64, np.float32)
// becomes the int or float it converts to; the SQLite driver binds such an
// object as a blob of its raw bytes (an era id 3 stored as 8 bytes no filter
// finds again), and the PostgreSQL driver cannot adapt it. Under this rule
// and the next, bytes are refused with a TypeError.
// kPlainSubclasses, for the PostgreSQL adapter: a float, int (bool included)
// or Decimal subclass becomes a plain float, int or Decimal, inside lists and
// tuples too, which become plain lists and tuples; psycopg2 writes a float
// into the statement text as its repr(), a Decimal as its str() and an int as
// its int(), a subclass's own (numpy's float64 gives "np.float64(0.5)"), a
// bool as a boolean, and a list or tuple item by item the same way.
// kNanAsNull, for the PostgreSQL adapter: a float NaN is bound as NULL, as
// the SQLite driver binds it; PostgreSQL kept the NaN, so the same calls
// stored None on one backend and nan on the other, and COALESCE(?, column)
// kept the stored value on SQLite but overwrote it on PostgreSQL.
enum BindRules : unsigned { kNumpyScalars = 1u, kPlainSubclasses = 2u, kNanAsNull = 4u };

// `params` with `rules` applied to each value of a tuple or list (anything
// else is bound as given). Unchanged, the parameters come back as they came;
// changed, as a tuple.
// A value for a REAL column: an int (a bool too) or another number type
// (Decimal, Fraction) as its float, which the column makes of it anyway;
// anything else as given. Bound as they came, an int beyond 64 bits and a
// Decimal were refused by SQLite's driver and stored by PostgreSQL, a bool
// stored by SQLite and refused by PostgreSQL, and a Fraction refused by both.
py::object real_value(py::object v);

// Whether `v` is None, a number, or a text that reads as one: what a REAL
// column stores alike on both backends.
using tmn::numeric_or_none;

// A value for one of the optional REAL columns (a server metric, an elapsed
// time): None, or the float of a number or of a text that spells one. SQLite
// kept any other text ('n/a') or bytes as they came in the REAL column, and a
// numeric text that is no SQL literal ('1_000', 'inf') as text too, while
// PostgreSQL refused the first and read the last as its number: a ValueError
// "<name> must be a number, got <value>" on both, before anything is written.
py::object metric_value(py::object v, const char* name);

// A value for a text column that is a list, tuple or mapping (a JSON array
// or object): SQLite's driver refused to bind it, while PostgreSQL stored an
// array as its literal text ('{5}') and reported success. A ValueError
// "<name> must be text, got <value>".
void check_not_array(py::handle v, const char* name);

// check_not_array, and bytes refused alike: a text column of the
// evaluation tables took them as a blob on SQLite, while the PostgreSQL
// adapter refuses every bytes value.
void check_text_value(py::handle v, const char* name);

py::object bindable_params(py::handle params, unsigned rules);

// callable(*args, **kwargs) where the call may give up the interpreter lock
// (a statement, a commit, a lock, a sleep): a daemon thread (the batch
// writer, a search worker) that is in one when the interpreter exits is
// parked there, not unwound through the ledger's frames, whose objects would
// be released without the lock (a crash at exit). `kwargs` may be null.
inline py::object parked(py::handle callable, py::handle args, py::handle kwargs = py::handle()) {
    PyObject* r = tmn::parked_call(callable.ptr(), args.ptr(), kwargs.ptr());
    if (!r) throw py::error_already_set();
    return steal(r);
}
// A module imported where such a thread may be: the first import of one runs
// its code and reads its file, giving the lock up as a call does.
inline py::object parked_import(const char* name) {
    PyObject* r = tmn::parked_at_exit([&] { return PyImport_ImportModule(name); });
    if (!r) throw py::error_already_set();
    return steal(r);
}
template <typename... A>
py::object parked_method(py::handle obj, const char* name, A&&... args) {
    return parked(obj.attr(pyname(name)), py::make_tuple(std::forward<A>(args)...));
}

// A read's parameters with every int beyond 64 bits as the REAL that SQLite
// makes of such an integer literal (the nearest double, an infinity past the
// double range), or null when there is none. The SQLite driver refuses to
// bind such an int (OverflowError) where PostgreSQL compares it exactly: an
// era id of 2**63 matches no row there, and a metaparameter of 10**30 the
// member stored as 1e30, which SQLite's json_extract also reads as a REAL.
py::object wide_ints_as_real(py::handle params);
bool is_read_statement(const std::string& sql);
inline bool is_postgres(py::handle conn);

// A metaparameter filter's value (the parameter after a "$." path) as the
// JSON text it is compared as: compact, non-ASCII escaped, as SQLite's
// json_extract gives back an array or object member of the recorded text and
// as the PostgreSQL adapter reads it into jsonb; None, which matches nothing,
// when it holds a NaN or an infinity, which no recorded metaparameter holds
// and jsonb does not read.
py::object filter_json_text(py::handle value);

// Whether a text in a JSON value (a key, a value, an item at any depth) holds
// a NUL or a surrogate code point, whose escapes jsonb refuses.
bool holds_text_jsonb_refuses(py::handle v);

// For SQLite, a statement's parameters with the member path of each
// json_extract(<column>, ?) in SQLite's spelling of the recorded keys; null
// when nothing changes. A comparison ("= ?") with a list, tuple or mapping
// (PostgreSQL compares it as JSON: a filter {"lags": [1, 2]} failed here with
// a ProgrammingError, and as stored text missed [1.0, 2]) becomes
// tallowmere_json_member_equals(<column>, ?, ?) in `sql`, with the path as
// given and the value as its filter_json_text: PostgreSQL's comparison of JSON
// values, which every ledger SQLite connection offers
// (json_member_equals_function).
py::object json_filter_values(std::string& sql, py::handle params);
py::object json_member_equals_function();
// tallowmere_json_member_value(document, path), for metaparameter filters
// whose path holds a key that reads as an array position.
py::object json_member_value_function();

inline py::object execute(py::handle conn, const std::string& sql, py::handle params) {
    py::object bound = bindable_params(params, kNumpyScalars);
    std::string rewritten;
    const std::string* text = &sql;
    if (sql.find("json_extract(") != std::string::npos && !is_postgres(conn)) {
        rewritten = sql;
        if (py::object as_json = json_filter_values(rewritten, bound)) {
            bound = as_json;
            text = &rewritten;
        }
    }
    try {
        return parked_method(conn, "execute", py::str(*text), bound);
    } catch (py::error_already_set& e) {
        // The driver binds before it runs anything: the read has not begun.
        if (!e.matches(PyExc_OverflowError) || !is_read_statement(sql) || is_postgres(conn)) throw;
        py::object wide = wide_ints_as_real(bound);
        if (!wide) throw;
        return parked_method(conn, "execute", py::str(*text), wide);
    }
}
inline py::object execute(py::handle conn, const std::string& sql) { return parked_method(conn, "execute", py::str(sql)); }
inline py::object fetchone(py::handle cursor) { return parked_method(cursor, "fetchone"); }
inline py::object fetchall(py::handle cursor) { return parked_method(cursor, "fetchall"); }

// First column of the row a statement returns, or None without a row.
inline py::object scalar(py::handle conn, const std::string& sql, py::handle params) {
    py::object row = fetchone(execute(conn, sql, params));
    if (row.is_none()) return py::none();
    return borrow(row[py::int_(0)]);
}

inline bool is_postgres(py::handle conn) {
    // The SQLite wrapper answers unknown names from its connection, which has
    // no dialect: read only its own attributes instead of raising and catching.
    if (reinterpret_cast<PyObject*>(Py_TYPE(conn.ptr())) == refs().conn_wrapper_type) {
        PyObject** dict = _PyObject_GetDictPtr(conn.ptr());
        PyObject* d = (dict && *dict) ? PyDict_GetItem(*dict, pyname("dialect").ptr()) : nullptr;
        return d && str_eq(d, "postgres");
    }
    py::object d = attr_or_none(conn, "dialect");
    return !d.is_none() && str_eq(d, "postgres");
}

inline py::object item(py::handle seq, Py_ssize_t i) {
    if (PyTuple_Check(seq.ptr())) {
        if (i < PyTuple_GET_SIZE(seq.ptr())) return borrow(PyTuple_GET_ITEM(seq.ptr(), i));
    }
    return steal(PySequence_GetItem(seq.ptr(), i));
}

// "?" placeholders joined by `sep` ("," in IN lists, ", " in VALUES lists).
inline std::string placeholders(size_t n, const char* sep) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (i) out += sep;
        out += '?';
    }
    return out;
}

inline std::string join(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// A SQL identifier in double quotes, inner double quotes doubled.
inline std::string quote_identifier(const std::string& name) {
    std::string q = "\"";
    for (char ch : name) {
        if (ch == '"') q += '"';
        q += ch;
    }
    return q + "\"";
}

inline py::tuple to_tuple(const std::vector<py::object>& values) {
    py::tuple t(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(i), values[i].inc_ref().ptr());
    }
    return t;
}

// ------------------------------------------------------------------ JSON

// The default JSON form (json.dumps with no options).
py::object dumps(py::handle v);
inline py::object dumps_compact(py::handle v) {
    return steal(PyObject_CallOneArg(refs().json_encode_compact, v.ptr()));
}

// json.loads (NaN and the infinities accepted). Texts that start with a
// value and hold nothing after it go straight to the C scanner; anything else
// takes json.loads itself, so results and errors are exactly its own.
py::object loads(py::handle text);

// A ledger JSON column: NULL or the empty text is absent (None), else decoded.
inline py::object loads_column(py::handle v) {
    if (v.is_none()) return py::none();
    if (PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) == 0) return py::none();
    return loads(v);
}

// ------------------------------------------------------------------ records

// A record built from field values in declaration order, without running the
// generated __init__ (the hot query paths build thousands); `names` is the
// tuple of the class's field names. The result equals cls(*values).
py::object fast_record(py::handle cls, py::handle names, const std::vector<py::object>& values);

// The record classes and their field-name tuples, by class name.
std::map<std::string, std::pair<PyObject*, PyObject*>>& record_registry();
inline py::handle record_class(const char* name) { return record_registry().at(name).first; }
inline py::handle record_names(const char* name) { return record_registry().at(name).second; }
inline py::object make_rec(const char* name, const std::vector<py::object>& values) {
    auto& e = record_registry().at(name);
    return fast_record(e.first, e.second, values);
}

// ------------------------------------------------------------------ write units

// The connection's operation lock (the SQLite wrapper's or the PostgreSQL
// adapter's; None for any other connection): write units and the batch
// writer hold it while their transaction is open, and a read holds it for
// its statements (on PostgreSQL from seeing no transaction open to ending the
// one it began, so a read on one thread never rolls back a write another
// thread has in progress on the shared connection); close waits for it.
// Re-entrant: a unit may run inside another.
py::object txn_lock(py::handle conn);

// Holds a lock (or nothing, for None) until release() or destruction.
class HeldLock {
public:
    HeldLock() = default;
    explicit HeldLock(py::object lock) { acquire(std::move(lock)); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    ~HeldLock() { release(); }
    void acquire(py::object lock);
    void release();

private:
    py::object lock_;
};

// One writing operation. When no transaction is open the operation owns the
// one it starts (optionally with BEGIN IMMEDIATE) and a failure rolls it back;
// inside a caller's transaction it works under a savepoint, and a failure
// rolls back to the savepoint only, so the caller's earlier work stays.
class WriteUnit {
public:
    WriteUnit(py::handle conn, bool begin_immediate);
    // Success: release the savepoint; with `commit`, then commit the connection.
    void finish(bool commit);
    // Failure: undo this operation's statements; ordinary errors of the undo
    // are logged, an interrupt or exit it raises is passed on.
    void undo();
    bool owned() const { return owned_; }

private:
    HeldLock held_;
    py::object conn_;
    bool owned_;
    bool began_;
    std::string savepoint_;
    bool done_ = false;
};

// Run `body` inside a write unit; returns body's result.
template <typename F>
py::object in_unit(py::handle conn, bool begin_immediate, bool commit, F&& body) {
    WriteUnit unit(conn, begin_immediate);
    py::object result;
    try {
        result = body();
    } catch (...) {
        unit.undo();
        throw;
    }
    unit.finish(commit);
    return result;
}

// ------------------------------------------------------------------ operations' own transactions

// On PostgreSQL every statement outside a transaction begins one, reads
// included. A transaction an operation began is ended with it: a read's
// always, a write's when it fails (a failed write has undone its own work; what
// is left is the reads before it). Left open, the connection sits idle in
// transaction, holding the table locks another ledger's schema set-up waits
// for, and a long-lived reader pins an old snapshot. A transaction someone
// else opened (a caller's, a savepoint the caller holds, the ledger's own
// write) is left alone. SQLite's reads begin no transaction.

// The connection when `self` is an open PostgreSQL ledger, else None.
py::object open_pg_conn(py::handle self);

// Roll back; an ordinary error of the rollback is dropped for the one being
// raised, an interrupt or exit it raises is passed on instead.
void end_quietly(py::handle conn);

// The connection's lock of an open SQLite ledger, else None.
py::object open_sqlite_lock(py::handle self);

template <typename F>
auto own_transaction(py::handle self, bool read, F&& body) -> decltype(body()) {
    py::object conn = open_pg_conn(self);
    if (conn.is_none()) {
        // On SQLite the operation's statements run under the connection's
        // lock too, so a close on another thread waits for them.
        HeldLock held(open_sqlite_lock(self));
        return body();
    }
    HeldLock held(txn_lock(conn));
    if (truthy(conn.attr("in_transaction"))) return body();
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            if (read) conn.attr("rollback")();
        } else {
            auto r = body();
            // Nothing was written: rolling back keeps all there is to keep.
            if (read) conn.attr("rollback")();
            return r;
        }
    } catch (...) {
        end_quietly(conn);
        throw;
    }
}

// A method `Fn(self, ...)` whose own transaction ends with it; `read_op<&fn>`
// and `write_op<&fn>` have fn's parameters, so its bound signature stays.
template <auto Fn, bool Read>
struct OwnTransaction;
template <typename R, typename... A, R (*Fn)(py::object, A...), bool Read>
struct OwnTransaction<Fn, Read> {
    static R call(py::object self, A... a) {
        return own_transaction(self, Read, [&]() -> R { return Fn(self, a...); });
    }
};
template <auto Fn>
constexpr auto read_op = &OwnTransaction<Fn, true>::call;
template <auto Fn>
constexpr auto write_op = &OwnTransaction<Fn, false>::call;

// ------------------------------------------------------------------ registration

void register_records(py::module_& m);
void register_schema(py::module_& m);
void register_adapters(py::module_& m);
void register_sqlite_file(py::module_& m);
void register_recording(py::module_& m, py::dict& tracker_ns);
void register_submissions(py::module_& m, py::dict& tracker_ns);
void register_queries(py::module_& m, py::dict& tracker_ns);
void register_tracker(py::module_& m, py::dict& tracker_ns);
void register_writer(py::module_& m);

// ------------------------------------------------------------------ shared across units

// Recording (recording.cpp), used by the batch writer and the submission tables.
py::object validate_pool_id_required(py::object value, py::object field_name);
void validate_eval_type_strict(py::handle eval_type);
void validate_eval_type(py::handle eval_type);
// Value error for metaparameters whose JSON text holds NaN or Infinity.
void require_finite_metaparameters(py::handle metaparameters, py::handle meta_json);
void check_strategy_signal_pool_references(py::handle conn, py::handle strategy_pool_id,
                                           py::handle signal_pool_id, py::handle referenced_signal_ids);
long compute_tree_depth(py::handle graph);
py::list extract_names(py::handle graph, py::handle node_type);
// compute_tree_depth and both extract_names lists in one pass over the graph.
struct GraphShape {
    long depth = 0;
    py::list functions, features;
};
GraphShape graph_shape(py::handle graph);
py::list collect_rotation_families(py::handle functions, py::handle function_families);
void insert_usage_rows(py::handle conn, py::handle eval_id, py::handle functions, py::handle features,
                       const std::string& fn_table, const std::string& feat_table, py::handle function_families,
                       py::handle feature_families);
void check_stats_not_nan(py::handle stats);
// The statistic columns' values of `stats`, in kStatNames order; a NaN is refused.
std::vector<py::object> stat_values(py::handle stats);
py::object failure_detail_for_storage(py::handle value);
std::pair<py::tuple, py::tuple> identity_columns(py::handle self);
py::object update_eval_server_metrics(py::object self, py::object eval_id, py::object eval_type,
                                      py::object is_correlation, py::object is_pnl_mi, py::object is_weights_mi,
                                      py::object failure_reason, py::object failure_detail,
                                      py::object agent_is_pnl_mi, py::object signal_pool_id, py::object commit);

// Submission tables (submissions.cpp), used by the deletions and the report.
py::object count_where(py::handle self, const std::string& table, const std::string& where_clause,
                       py::handle params);

// Sqlite file (sqlite_file.cpp), used by table creation.
bool sqlite_table_exists(py::handle conn, py::handle table);
py::set sqlite_table_columns(py::handle conn, py::handle table);
// `before_settings` runs on the fresh connection before any setting is made.
py::object open_sqlite_tracker_connection(py::object db_path,
                                          const std::function<void(py::handle)>& before_settings = {});
py::object reset_pre_pool_redesign_if_needed(py::object db_path, py::object raw_conn);
// Refuses a file whose schema version is above the one this release writes;
// it only reads.
void refuse_newer_ledger(py::handle raw_conn, py::handle db_path);

// An exclusive lock on the directory of a SQLite ledger file, held by its
// construction from the opening to the end of the schema set-up: an opener
// that finds the file older than the pool redesign moves it aside, and
// another opener's connection must not land on the file being moved; and a
// schema change by one opener fails another's PRAGMA table_info with
// "database schema has changed". Between processes (flock); no lock where
// the directory cannot be locked.
class LedgerDirectoryLock {
public:
    explicit LedgerDirectoryLock(py::handle db_path);
    ~LedgerDirectoryLock();
    LedgerDirectoryLock(const LedgerDirectoryLock&) = delete;
    LedgerDirectoryLock& operator=(const LedgerDirectoryLock&) = delete;

private:
    int fd_ = -1;
};

// The database drivers' base error classes that can reach `conn`: SQLite's,
// and psycopg2's on the PostgreSQL adapter.
py::tuple driver_errors(py::handle conn);

// Schema (schema.cpp), used by the constructor.
void create_tables(py::object self);

// Filters (queries.cpp), used by the deletions.
py::list filter_by_eval_type(py::handle eval_type, py::handle signal_item, py::handle strategy_item);

}  // namespace tmn::ledger
