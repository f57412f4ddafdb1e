// Calls into Python that a daemon thread may be blocked in when the
// interpreter finalizes (a template's own code, a request waiting for its
// answer). CPython 3.12 ends such a thread with a forced unwind once it next
// takes the interpreter lock; unwinding through frames that hold Python
// objects would release them without the lock, a crash at exit. The thread
// is parked for good instead, as later interpreters do with it; the process
// is exiting. Only raw calls go through here, so no frame that holds a
// Python object lies between the interpreter and the catch.
#pragma once

#include <Python.h>

#include <chrono>
#include <exception>
#include <thread>

namespace tmn {

//
// The forced unwind is a foreign exception without a C++ object: catching
// it by reference binds a reference to nothing (undefined behaviour), so it
// is told apart by having no std::exception_ptr, and an ordinary C++
// exception goes on as it came.
template <typename F>
PyObject* parked_at_exit(F&& call) {
    try {
        return call();
    } catch (...) {
        if (std::current_exception()) throw;
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
}

// callable(*args, **kwargs) as such a call: a new reference, or null with the
// error set. `kwargs` may be null.
inline PyObject* parked_call(PyObject* callable, PyObject* args, PyObject* kwargs) {
    return parked_at_exit([&] { return PyObject_Call(callable, args, kwargs); });
}

// next(iterator) as such a call: a new reference, or null at the end or with
// the error set.
inline PyObject* parked_next(PyObject* iterator) {
    return parked_at_exit([&] { return PyIter_Next(iterator); });
}

}  // namespace tmn
