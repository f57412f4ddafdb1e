// Reads on a ledger's connection, which the ledger shares with every
// thread that uses it: each runs under the write lock of every running search
// that records into that ledger, then the ledger's analytics lock, and on
// PostgreSQL inside a savepoint when a transaction is open, so a failing read
// never aborts work another caller has open on the connection.
#pragma once

#include <atomic>

#include "common.hpp"

namespace tmn::insights {

class LedgerReads {
public:
    // `conn` is the ledger's connection, or None for a ledger without one.
    LedgerReads(py::handle tracker, py::object conn);

    template <typename F>
    py::object run(F&& body) {
        size_t held = 0;
        try {
            for (; held < locks_.size(); ++held) locks_[held].attr("acquire")();
            py::object r = pg_ ? guarded(body) : py::object(body());
            release(held);
            return r;
        } catch (...) {
            release(held);
            throw;
        }
    }

private:
    void release(size_t held);

    template <typename F>
    py::object guarded(F&& body) {
        bool open;
        std::string sp = "tm_insights_" + std::to_string(++counter());
        try {
            open = truthy(conn_.attr("in_transaction"));
            if (open) conn_.attr("execute")("SAVEPOINT " + sp);
        } catch (py::error_already_set&) {
            // A closed connection or an aborted transaction: the read itself
            // reports the ledger's own error.
            return body();
        }
        try {
            py::object r = body();
            if (open) conn_.attr("execute")("RELEASE SAVEPOINT " + sp);
            return r;
        } catch (py::error_already_set&) {
            try {
                if (open) {
                    conn_.attr("execute")("ROLLBACK TO SAVEPOINT " + sp);
                    conn_.attr("execute")("RELEASE SAVEPOINT " + sp);
                } else {
                    conn_.attr("rollback")();
                }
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
