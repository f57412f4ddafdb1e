// Shared pieces of the store migration: references bound at module
// initialisation, the cursor that closes on every way out, and the SQL layer
// that the copies, the guards and the verification build on.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "py/pyhelpers.hpp"

namespace tmn::upgrader {

namespace py = pybind11;
using namespace pybind11::literals;

// Process-lifetime references, filled once by the module's initialisation.
struct Refs {
    PyObject* module = nullptr;
    PyObject* TableReport = nullptr;
    PyObject* MigrateReport = nullptr;
    PyObject* RowStream = nullptr;
    PyObject* runtime_reset_columns = nullptr;  // frozenset
    PyObject* bootstrap_row = nullptr;          // ("schema_version", "1")
    PyObject* sqlite3 = nullptr;
    PyObject* os_path = nullptr;
};
Refs& refs();

inline py::object mattr(const char* name) { return py::handle(refs().module).attr(name); }
inline py::object os_path() { return py::reinterpret_borrow<py::object>(refs().os_path); }

// Raises SystemExit once the interpreter has begun to exit with a migration
// still running (on a daemon thread): the migration then ends at its next
// batch of rows or table, while the interpreter is whole (driver.cpp).
void stop_if_exiting();

// Rows per fetch of the batched source read; also the executemany size of
// the tables without a key.
constexpr long kBatchRows = 500;

// obj.close() on a way out that another error is taking: the close's own
// error is dropped so the first one reaches the caller, and an error being
// raised meanwhile is kept as it was.
inline void close_quietly(py::handle obj) {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    try {
        obj.attr("close")();
    } catch (py::error_already_set&) {
    }
    PyErr_Restore(t, v, tb);
}

// A cursor opened on a connection and closed on every way out. close() on
// the normal path lets a failing close propagate; the destructor, which runs
// while another error is on its way out, swallows the close's own error so
// the first one reaches the caller.
class OwnedCursor {
public:
    explicit OwnedCursor(py::handle conn) : cur_(conn.attr("cursor")()) {}
    // Takes over a cursor already opened (the one conn.execute returns).
    struct Adopt {};
    OwnedCursor(py::object cursor, Adopt) : cur_(std::move(cursor)) {}
    ~OwnedCursor() {
        if (!closed_) close_quietly(cur_);
    }
    OwnedCursor(const OwnedCursor&) = delete;
    OwnedCursor& operator=(const OwnedCursor&) = delete;

    py::object& get() { return cur_; }
    py::object execute(const std::string& sql) { return cur_.attr("execute")(py::str(sql)); }
    py::object execute(const std::string& sql, py::handle params) {
        return cur_.attr("execute")(py::str(sql), params);
    }
    void close() {
        closed_ = true;
        cur_.attr("close")();
    }

private:
    py::object cur_;
    bool closed_ = false;
};

// Calls `f` on the way out of a scope unless dismissed; `f` must not throw.
template <typename F>
class Finally {
public:
    explicit Finally(F f) : f_(std::move(f)) {}
    ~Finally() {
        if (armed_) f_();
    }
    void dismiss() { armed_ = false; }

private:
    F f_;
    bool armed_ = true;
};

// The first column of a fetched row as a host int; no row or NULL is 0.
py::object first_int_or_zero(py::handle row);

// ------------------------------------------------------------------ SQL layer (sql.cpp)

std::string quote_ident(py::handle identifier);
std::string quoted_list(py::handle columns);  // quoted names joined by ", "
py::list sqlite_columns(py::handle conn, py::handle table);
py::list postgres_columns(py::handle pg_cursor, py::handle table);
py::tuple resolve_columns(py::handle src_conn, py::handle dst_conn, py::handle table);
std::string build_insert_sql(py::handle table, py::handle columns, py::handle on_conflict);
py::list read_table_rows(py::handle cursor, py::handle table, py::handle columns, py::handle order_by);
py::object stream_rows(py::handle src_conn, py::handle table, py::handle columns);
// Calls `body` with every batch of a stream (a list of source rows), then
// `for_each_row` with each row of every batch as a tuple. The stream is
// closed, so its source cursor too, when the body fails.
template <typename Body>
void for_each_batch(py::object stream, Body&& body);
template <typename Body>
void for_each_row(py::object stream, Body&& body);
// The rows of one batch as a list of tuples, in their order.
py::list batch_tuples(py::handle batch);

// ------------------------------------------------------------------ copies (copy.cpp)

py::object copy_serial_pk_table(py::object src_conn, py::object dst_conn, py::object table, py::object pk_col,
                                py::object unique_keys, py::object mode, py::object psycopg2);
py::object copy_no_pk_table(py::object src_conn, py::object dst_conn, py::object table, py::object psycopg2);
py::object copy_text_pk_table(py::object src_conn, py::object dst_conn, py::object table, py::object pk_col,
                              py::object mode, py::object psycopg2);
py::str execute_with_savepoint(py::object dst_conn, py::object sql, py::object row, py::object psycopg2);
void truncate_all(py::object dst_conn, py::object tables);
// Sets the key's sequence to the table's highest key, or to `issued` (keys
// the source handed out) when that is higher; with `only_past_highest`, only
// in that case. The value set, or None.
py::object advance_serial(py::object dst_conn, py::object table, py::object pk_col, py::object issued,
                          bool only_past_highest);

// ------------------------------------------------------------------ guards (guards.cpp)

void refuse_resume_on_no_pk_tables(py::object dst_conn, py::object tables);
void refuse_if_destination_non_empty(py::object dst_conn, py::object tables);
bool has_only_bootstrap_metadata(py::object cur);

// ------------------------------------------------------------------ verification (verify.cpp)

void verify_table(py::object src_conn, py::object dst_conn, py::object report);
py::str hash_table(py::object rows);

// ------------------------------------------------------------------ registration

void register_records(py::module_& m);
void register_sql(py::module_& m);
void register_copies(py::module_& m);
void register_guards(py::module_& m);
void register_verify(py::module_& m);
void register_driver(py::module_& m);
void register_report(py::module_& m);

// ------------------------------------------------------------------ template bodies

inline py::object row_tuple(PyObject* row) {
    return PyTuple_CheckExact(row) ? borrow(row) : steal(PySequence_Tuple(row));
}

template <typename Body>
void for_each_batch(py::object stream, Body&& body) {
    try {
        while (true) {
            PyObject* b = PyIter_Next(stream.ptr());
            if (!b) {
                if (PyErr_Occurred()) throw py::error_already_set();
                break;
            }
            body(steal(b));
        }
    } catch (...) {
        close_quietly(stream);
        throw;
    }
}

template <typename Body>
void for_each_row(py::object stream, Body&& body) {
    for_each_batch(std::move(stream), [&](py::object batch) {
        py::object fast = steal(PySequence_Fast(batch.ptr(), "a batch of rows must be a sequence"));
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) body(row_tuple(PySequence_Fast_GET_ITEM(fast.ptr(), i)));
    });
}

}  // namespace tmn::upgrader
