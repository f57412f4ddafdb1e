// The locks behind every read the engine makes on a ledger's connection.
#include "ledger_reads.hpp"

#include <unistd.h>

namespace tmn::insights {

namespace {

// One analytics lock per ledger object, made on first use: the reads of every
// engine over that ledger take it, one statement or query at a time.
//
// A process forked while a thread read (os.fork, a multiprocessing "fork"
// child) kept that ledger's lock held for ever, and the child's next
// analysis of it waited without end instead of failing on the inherited
// connection, which it may not use. The locks belong to the process that
// made them: the child makes its own.
py::object ledger_lock(py::handle tracker) {
    static PyObject* locks = nullptr;
    static PyObject* guard = nullptr;
    static PyObject* fallback = nullptr;
    static long owner = 0;
    py::module_ threading = py::module_::import("threading");
    const long pid = static_cast<long>(::getpid());
    if (!locks || owner != pid) {
        // Making the three runs Python code, where another thread's first
        // read may make its own; only the first set stored is ever used, or
        // the two threads would hold different locks for one ledger.
        py::object made_locks = py::module_::import("weakref").attr("WeakKeyDictionary")();
        py::object made_guard = threading.attr("Lock")();
        py::object made_fallback = threading.attr("RLock")();
        if (!locks || owner != pid) {
            // The parent's set is left as it was: a reference to it may be
            // all that keeps its objects alive for a caller still returning.
            locks = made_locks.release().ptr();
            guard = made_guard.release().ptr();
            fallback = made_fallback.release().ptr();
            owner = pid;
        }
    }
    py::handle g(guard);
    g.attr("acquire")();
    try {
        py::object existing;
        try {
            // Looking a ledger up already takes a weak reference to it.
            existing = py::handle(locks).attr("get")(tracker);
            if (existing.is_none()) {
                existing = threading.attr("RLock")();
                py::handle(locks).attr("__setitem__")(tracker, existing);
            }
        } catch (py::error_already_set& e) {
            // A ledger that cannot be weakly referenced (or hashed) shares one lock.
            if (!e.matches(PyExc_TypeError)) throw;
            existing = borrow(fallback);
        }
        g.attr("release")();
        return existing;
    } catch (...) {
        g.attr("release")();
        throw;
    }
}

}  // namespace

std::atomic<unsigned long>& LedgerReads::counter() {
    static std::atomic<unsigned long> c{0};
    return c;
}

LedgerReads::LedgerReads(py::handle tracker, py::object conn) : conn_(std::move(conn)) {
    for (py::handle h : active_handles_snapshot()) {
        if (truthy(tmn::attr_or(h, "_stopped", py::bool_(false)))) continue;
        if (tmn::attr_or_none(h, "_tracker").ptr() != tracker.ptr()) continue;
        py::object lock = tmn::attr_or_none(h, "_tracker_write_lock");
        if (!lock.is_none()) locks_.push_back(lock);
    }
    if (!conn_.is_none()) {
        pg_ = str_eq(tmn::attr_or_none(conn_, "dialect"), "postgres");
        // Then the lock under which the ledger's own writes and reads use the
        // connection (on PostgreSQL without it a read's savepoint lands in
        // another thread's write, whose commit then drops it, and the failed
        // release leaves the connection aborted for every later write). It
        // comes before the analytics lock, on SQLite too: a search reads its
        // statistics holding it (it is the search's write lock), and a read
        // that took the analytics lock first and then waited for it, while
        // that search waited for the analytics lock, waited for good.
        py::object txn = tmn::attr_or_none(conn_, "_txn_lock");
        if (!txn.is_none()) locks_.push_back(txn);
    }
    locks_.push_back(ledger_lock(tracker));
}

void LedgerReads::release(size_t held) {
    while (held > 0) {
        try {
            locks_[--held].attr("release")();
        } catch (py::error_already_set&) {
        }
    }
}

}  // namespace tmn::insights
