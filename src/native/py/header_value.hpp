// Header values that may hold a secret (a bearer token, a webhook's key):
// httpx and http.client refuse a value they cannot send with the value
// itself in their message, so callers refuse it first, without it.
// `sendable_header_value` is what h11, under httpx, accepts (empty, or no
// NUL, CR, LF, VT or FF and no white space at either end).
#pragma once

#include <Python.h>

namespace tmn {

// Whether a text holds what ends a header line on the wire (CR, LF) or a NUL:
// no transport can send it as it is.
inline bool splits_header_line(PyObject* text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == 0 || c == '\n' || c == '\r') return true;
    }
    return false;
}

inline bool sendable_header_value(PyObject* text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (n == 0) return true;
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == 0 || c == '\n' || c == '\r' || c == '\v' || c == '\f') return false;
    }
    auto blank = [](Py_UCS4 c) { return c == ' ' || c == '\t'; };
    return !blank(PyUnicode_READ(kind, data, 0)) && !blank(PyUnicode_READ(kind, data, n - 1));
}

}  // namespace tmn
