// The signal client's bounds of one HTTP request, shared by the transports
// that send its requests (the client's own library client, the search's
// shared connections): the whole-request deadline and the body cap, read
// from tallowmere.submit at every request, the socket watch of the deadline
// and the transport failures past either, worded as the client words them.
#pragma once

#include <pybind11/pybind11.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <string>

#include "py/deadline_watch.hpp"
#include "py/ordinary_error.hpp"
#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"

namespace tmn {

struct RequestBounds {
    double deadline_seconds;
    long long max_response_bytes;
};

// A bound as the user may set it: any int or float (a bool or a numpy
// scalar included); an int too large for a double is a span no clock
// reaches. Anything else is a TypeError that names the bound, where a plain
// cast failed with pybind11's "Unable to cast" and no name.
inline double request_bound(py::handle value, const char* name, const char* unit) {
    PyObject* v = value.ptr();
    if (PyLong_Check(v)) {
        const double d = PyLong_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            PyErr_Clear();
            return compare(value, py::int_(0), Py_LT) ? -HUGE_VAL : HUGE_VAL;
        }
        return d;
    }
    if (PyNumber_Check(v)) {
        const double d = PyFloat_AsDouble(v);
        if (!(d == -1.0 && PyErr_Occurred())) return d;
        // A complex number, say; an interrupt or exit raised by a __float__
        // is no such refusal.
        if (!clear_ordinary_error()) throw py::error_already_set();
    }
    raise(PyExc_TypeError, std::string(name) + " must be a number of " + unit + ", not " + type_name(value));
}

// The cap compares with whole byte counts: an int is taken exactly (past
// what a long long holds, it is none), a float's fraction dropped downwards
// (infinite or NaN: none).
inline long long byte_cap(py::handle value) {
    if (PyLong_Check(value.ptr())) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        return overflow > 0 ? LLONG_MAX : overflow < 0 ? LLONG_MIN : n;
    }
    const double cap = request_bound(value, "_MAX_RESPONSE_BYTES", "bytes");
    if (!(cap < 9.2e18)) return LLONG_MAX;
    if (cap < -9.2e18) return LLONG_MIN;
    return static_cast<long long>(std::floor(cap));
}

inline RequestBounds request_bounds(py::handle submit_module) {
    return {request_bound(submit_module.attr(pyname("_REQUEST_DEADLINE_SECONDS")), "_REQUEST_DEADLINE_SECONDS",
                          "seconds"),
            byte_cap(submit_module.attr(pyname("_MAX_RESPONSE_BYTES")))};
}

// Shut a socket of the request down too when its deadline passes (at once
// when it has). A closed socket has nothing left to shut down; a watch that
// fails (no descriptor left) is an OSError.
inline void watch_socket(RequestDeadline& deadline, py::handle sock) {
    py::object number = sock.attr(pyname("fileno"))();
    const long fd = PyLong_AsLong(number.ptr());
    if (fd == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (fd < 0 || fd > INT_MAX) return;
    if (const int err = deadline.watch_fd(static_cast<int>(fd))) {
        errno = err;
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
}

// The library client's read time-out: the request ran past its deadline.
inline py::object deadline_exceeded(py::handle httpx, py::handle url, double seconds) {
    return httpx.attr(pyname("ReadTimeout"))(join_str({py::str("Request to "), str_of(url),
                                                        py::str(" exceeded its deadline of "),
                                                        py::str("{:.1f}").format(seconds), py::str(" s")}));
}

// The library client's read error: the body grew past the cap.
inline py::object response_too_large(py::handle httpx, py::handle url, long long cap) {
    return httpx.attr(pyname("ReadError"))(join_str({py::str("Response from "), str_of(url), py::str(" exceeds "),
                                                     py::str(std::to_string(cap)), py::str(" bytes")}));
}

}  // namespace tmn
