// Per-row helpers that stand in for pybind11's object and lock types. A
// module listed in TALLOWMERE_LEAN_PYBIND11 compiles pybind11 at -Og, and
// GCC inlines none of it into release code: a per-row path that holds a
// py::object or releases the lock with py::gil_scoped_release pays an
// out-of-line call for each, where these compile to the bare reference
// count and lock calls.
#pragma once

#include <Python.h>

#include <utility>

#include "py/exit_park.hpp"

namespace tmn {

// An owned reference: decremented when it goes, handed on by release().
class ref {
public:
    ref() noexcept = default;
    static ref steal(PyObject* o) noexcept { return ref(o); }
    static ref borrow(PyObject* o) noexcept {
        Py_XINCREF(o);
        return ref(o);
    }
    ref(ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    ref& operator=(ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = p_;
            p_ = other.p_;
            other.p_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ref(const ref&) = delete;
    ref& operator=(const ref&) = delete;
    ~ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // The reference, now the caller's.
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }

private:
    explicit ref(PyObject* o) noexcept : p_(o) {}
    PyObject* p_ = nullptr;
};

// The interpreter lock released for a scope, taken back when it ends
// (what py::gil_scoped_release does by default). A daemon thread that takes
// it back while the interpreter exits is ended by the interpreter with a
// forced unwind, which from this destructor ended the process
// ("terminate called without an active exception", a kernel running on a
// daemon thread at exit): the thread is parked there instead.
class unlocked {
public:
    unlocked() noexcept : state_(PyEval_SaveThread()) {}
    ~unlocked() {
        parked_at_exit([this]() -> PyObject* {
            PyEval_RestoreThread(state_);
            return nullptr;
        });
    }
    unlocked(const unlocked&) = delete;
    unlocked& operator=(const unlocked&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace tmn
