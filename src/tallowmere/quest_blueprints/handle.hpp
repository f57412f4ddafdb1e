// The search handle's private helpers, shared by handle.cpp (state,
// per-era set-up, failure accounting, nudge), handle_journal.cpp (receipt
// journal and finalisation) and handle_queue.cpp (the leased claims over the
// ledger's queue and retry tables).
//
// Everything the handle uses of its siblings (records, errors, constants,
// payload helpers, the other areas' methods) is looked up on the module or
// on the handle at each use, so a rebinding by the host or a test takes
// effect at once.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <utility>

#include "py/error_text.hpp"
#include "py/pyhelpers.hpp"

namespace tmn::blueprints::handle {

namespace py = pybind11;

struct ModuleTag;

inline py::module_ mod() { return py::reinterpret_borrow<py::module_>(tmn::module_slot<ModuleTag>()); }
inline py::object mattr(const char* name) { return mod().attr(pyname(name)); }
inline py::object mattr_or_none(const char* name) { return tmn::attr_or_none(mod(), name); }
inline long long as_ll(py::handle o) { return tmn::clamp_ll(py::int_(py::reinterpret_borrow<py::object>(o))); }

// The module's logger when the foundations have set one, else the logger of
// the module's name (the same object).
py::object logger();
template <typename... A>
void log_warning(const char* fmt, A&&... args) {
    logger().attr(pyname("warning"))(fmt, std::forward<A>(args)...);
}

// Clocks, looked up on the module at each reading so a test can inject one.
double wall_now();
double mono_now();

// Ordinary errors: every Exception subclass; interrupts and exit requests pass.
// Runs f and returns the exception instance of an ordinary error it raised,
// None when it succeeded.
template <typename F>
py::object catch_ordinary(F&& f) {
    try {
        f();
        return py::none();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return e.value();
    } catch (const py::builtin_exception& e) {
        e.set_error();
        py::error_already_set fetched;
        return fetched.value();
    }
}

// catch_ordinary for a body that runs in an open transaction: an interrupt or
// exit request that ends the body runs `undo` (the rollback) before it goes on
// up, so it leaves no transaction open on the shared connection, where it kept
// every other writer of the ledger out and the next writer's BEGIN refused.
// A failing undo gives way to the interrupt, the error the caller gets.
template <typename F, typename U>
py::object catch_ordinary_or_undo(F&& f, U&& undo) {
    try {
        return catch_ordinary(std::forward<F>(f));
    } catch (py::error_already_set&) {
        try {
            undo();
        } catch (py::error_already_set&) {
        }
        throw;
    }
}

// Whether the connection has a transaction open (one that says nothing is
// taken to have one: its rollback is then only refused and logged).
inline bool open_transaction(py::handle conn) {
    return tmn::truthy(tmn::attr_or(conn, "in_transaction", py::bool_(true)));
}

// Raise an exception instance again (its traceback travels with it).
[[noreturn]] inline void reraise(py::handle exc) { tmn::raise_instance(exc); }

// A Python lock (threading.Lock / RLock) held for a scope. The acquire blocks
// with the interpreter lock released, as any Python caller's would.
class Held {
public:
    explicit Held(py::object lock) : lock_(std::move(lock)) {
        static PyObject* name = PyUnicode_InternFromString("acquire");
        tmn::steal(PyObject_CallMethodNoArgs(lock_.ptr(), name));
    }
    ~Held() { release(); }
    void release() {
        if (!lock_) return;
        py::object l = std::move(lock_);
        lock_ = py::object();
        static PyObject* name = PyUnicode_InternFromString("release");
        try {
            tmn::steal(PyObject_CallMethodNoArgs(l.ptr(), name));
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("releasing a search handle lock");
        }
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    py::object lock_;
};

inline Held state_lock(py::handle self) { return Held(self.attr(pyname("_lock"))); }
inline Held write_lock(py::handle self) { return Held(self.attr(pyname("_tracker_write_lock"))); }

// The handle's failure report (a method, so the running area and tests see
// every call).
inline void report(py::handle self, const char* component, const char* operation, py::handle exc, bool backoff) {
    self.attr(pyname("_record_background_failure"))(component, operation, exc, py::bool_(backoff));
}
// A runtime error instance with a message, for reports of conditions that
// raise nothing themselves.
inline py::object runtime_error(const char* message) {
    return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(message);
}

// Reads through a mapping's own get(): absent keys read as None.
inline py::object get(py::handle mapping, const char* key) { return mapping.attr(pyname("get"))(key); }
inline bool present(py::handle mapping, const char* key) { return !get(mapping, key).is_none(); }

// A new list of the sequence's items: py::list(l) of a list is that list, so
// what a loop over it takes out or adds changes the original under it.
inline py::list copy_list(py::handle seq) {
    return py::reinterpret_steal<py::list>(tmn::steal(PySequence_List(seq.ptr())).release());
}

// A new dict with the mapping's items (py::dict(d) would share a dict).
inline py::dict copy_dict(py::handle mapping) {
    return py::reinterpret_steal<py::dict>(tmn::steal(PyObject_CallOneArg(
        reinterpret_cast<PyObject*>(&PyDict_Type), mapping.ptr())).release());
}

// A relative data directory is the one under the working directory the
// search was built in (`_working_dir_at_start`): a later os.chdir of the
// user's program must not move the receipt journal or the callbacks away
// from the ledger, whose file is open already. A "~" path counts as
// absolute; anything that is not text is returned as it is.
inline py::object anchored_dir(py::handle self, py::object dir) {
    py::object base = tmn::attr_or_none(self, "_working_dir_at_start");
    if (base.is_none() || !tmn::is_str(dir) || !tmn::truthy(dir)) return dir;
    py::object os_path = py::module_::import("os").attr(pyname("path"));
    py::object expanded = os_path.attr(pyname("expanduser"))(dir);
    if (tmn::truthy(os_path.attr(pyname("isabs"))(expanded))) return dir;
    return os_path.attr(pyname("join"))(base, expanded);
}

inline bool persistent(py::handle self) { return tmn::truthy(self.attr(pyname("_tracker_uses_persistent_store"))); }
inline py::object conn_of(py::handle self) { return self.attr(pyname("_tracker")).attr(pyname("_conn")); }
inline py::object exec(py::handle conn, const std::string& sql, py::object params = py::tuple()) {
    return conn.attr(pyname("execute"))(sql, params);
}
inline py::object exec0(py::handle conn, const char* sql) { return conn.attr(pyname("execute"))(sql); }
inline long long rowcount(py::handle cursor) { return cursor.attr(pyname("rowcount")).cast<long long>(); }

// A read of the handle's own on the shared ledger connection, under the write
// lock. On PostgreSQL a read outside a transaction begins one, which keeps its
// table locks (another process's schema set-up waits on them) until something
// commits; a read that began one ends it. The connection's operation lock is
// held as well, so that end never falls on a ledger write another thread has
// begun meanwhile. A failing read leaves the ending to recover_connection.
template <typename F>
void read_on_ledger(py::handle self, F&& body) {
    Held held = write_lock(self);
    py::object conn = conn_of(self);
    py::object operation_lock = tmn::attr_or_none(conn, "_txn_lock");  // PostgreSQL only
    std::optional<Held> operation;
    if (!operation_lock.is_none()) operation.emplace(operation_lock);
    const bool began = operation && !tmn::truthy(conn.attr(pyname("in_transaction")));
    body(conn);
    if (began) conn.attr(pyname("rollback"))();
}

// "ROLLBACK" after a failed transaction: a failure of the SQLite driver's
// class is logged with `fmt` (one "%s"); any other failure propagates.
void rollback_logged(py::handle conn, const char* fmt);

// After a failed plain statement (no transaction of the handle's own open):
// on PostgreSQL the error leaves the shared connection's transaction aborted,
// and every later statement of every user of that connection would fail until
// a rollback; SQLite keeps no such state, so nothing is done there.
void recover_connection(py::handle self);

// Whether the evaluation row a payload names (its `eval_id` in the table of
// its `submission_type`) is gone from the ledger: deleted since it was queued
// (the ledger's evaluation deletes leave queued rows behind). The recording
// marks that row, so such a submission can never be recorded the usual way.
// False also when the lookup itself fails (the connection is recovered).
bool evaluation_row_gone(py::handle self, py::handle payload);

// Method tables of the handle class, filled by each translation unit.
void add_core_methods(py::dict& ns);
void add_journal_methods(py::dict& ns);
void add_queue_methods(py::dict& ns);

}  // namespace tmn::blueprints::handle
