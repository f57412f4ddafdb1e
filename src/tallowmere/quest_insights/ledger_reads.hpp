// Reads on a ledger's connection, which the ledger shares with every
// thread that uses it: each runs under the write lock of every running search
// that records into that ledger, then the connection's transaction lock, then
// the ledger's analytics lock, and on PostgreSQL inside a savepoint when
// the calling thread has a transaction open, so a failing read
// never aborts work another caller has open on the connection; a transaction
// the read itself began is ended with it.
#pragma once

#include <atomic>

#include "common.hpp"

namespace tmn::insights {

class LedgerReads {
public:
    // `conn` is the ledger's connection, or None for a ledger without one.
    LedgerReads(py::handle tracker, py::object conn);

    // body() under the locks and, on PostgreSQL, the savepoint.
    template <typename F>
    py::object run(F&& body) {
        return locked([&]() {
            return guarded([&](const std::string& savepoint) {
                if (!savepoint.empty()) conn_.attr("execute")(savepoint);
                return py::object(body());
            });
        });
    }

    // The first row of one statement on the connection (None without a row).
    // On PostgreSQL the savepoint travels with the statement, one round trip.
    py::object fetchone(const py::str& sql, py::handle params) {
        return locked([&]() {
            return guarded([&](const std::string& savepoint) {
                py::object text = savepoint.empty() ? py::object(sql) : py::object(join_str({py::str(savepoint + "; "), sql}));
                return py::object(conn_.attr("execute")(text, params).attr("fetchone")());
            });
        });
    }

private:
    template <typename F>
    py::object locked(F&& body) {
        size_t held = 0;
        try {
            for (; held < locks_.size(); ++held) locks_[held].attr("acquire")();
            py::object r = body();
            release(held);
            return r;
        } catch (...) {
            release(held);
            throw;
        }
    }

    void release(size_t held);

    // body(savepoint statement or "") on SQLite, or on PostgreSQL with the
    // undo that keeps a caller's open transaction usable when the read fails.
    template <typename F>
    py::object guarded(F&& body) {
        if (!pg_) return body(std::string());
        // On a closed connection the read itself reports the ledger's error.
        if (truthy(tmn::attr_or(conn_, "closed", py::bool_(false)))) return body(std::string());
        const bool open = truthy(conn_.attr("in_transaction"));
        const std::string sp = "tm_insights_" + std::to_string(++counter());
        try {
            py::object r = body(open ? "SAVEPOINT " + sp : std::string());
            if (open)
                conn_.attr("execute")("RELEASE SAVEPOINT " + sp);
            else if (truthy(conn_.attr("in_transaction")))
                // The read began this transaction and nothing else is in it:
                // left open, it would hold its table locks for good (an
                // analytics-only ledger never commits) and another ledger's
                // schema set-up on the database would wait for it.
                conn_.attr("rollback")();
            return r;
        } catch (py::error_already_set&) {
            try {
                if (open)
                    conn_.attr("execute")("ROLLBACK TO SAVEPOINT " + sp + "; RELEASE SAVEPOINT " + sp);
                else
                    conn_.attr("rollback")();
            } catch (py::error_already_set&) {
                // The read's own error is the one the caller gets.
            }
            throw;
        }
    }

    static std::atomic<unsigned long>& counter();

    py::object conn_;
    bool pg_ = false;
    std::vector<py::object> locks_;
};

}  // namespace tmn::insights
