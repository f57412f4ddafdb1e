// Whether a text can go out as an HTTP header value as it is: what h11, under
// httpx, accepts (empty, or no NUL, CR, LF, VT or FF, and no white space at
// either end). httpx refuses any other value with the value itself in its
// message; callers whose values may hold a secret refuse it first, without it.
#pragma once

#include <Python.h>

namespace tmn {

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
