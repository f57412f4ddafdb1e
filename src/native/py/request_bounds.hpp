// The signal client's bounds of one HTTP request, shared by the transports
// that send its requests (the client's own library client, the search's
// shared connections): the whole-request deadline and the body cap, read
// from tallowmere.submit at every request, the socket watch of the deadline
// and the transport failures past either, worded as the client words them.
#pragma once

#include <pybind11/pybind11.h>

#include <cerrno>
#include <climits>
#include <string>

#include "py/deadline_watch.hpp"
#include "py/pyhelpers.hpp"

namespace tmn {

struct RequestBounds {
    double deadline_seconds;
    long long max_response_bytes;
};

inline RequestBounds request_bounds(py::handle submit_module) {
    return {submit_module.attr(pyname("_REQUEST_DEADLINE_SECONDS")).cast<double>(),
            submit_module.attr(pyname("_MAX_RESPONSE_BYTES")).cast<long long>()};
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
