// Depth bound for walks over caller-supplied nested payloads (graphs, state
// trees). The interpreter's own recursion check is kept, and a fixed cap on
// top bounds the C++ stack whatever the interpreter's limit is set to, so a
// self-containing or absurdly deep payload ends in RecursionError.
#pragma once

#include <pybind11/pybind11.h>

#include "py/pyobj.hpp"

namespace tmn {

namespace py = pybind11;

inline constexpr int kMaxPayloadDepth = 2000;

class NestingGuard {
public:
    explicit NestingGuard(const char* where) : guard_(where) {
        if (++depth() > kMaxPayloadDepth) {
            --depth();
            PyErr_Format(PyExc_RecursionError, "maximum nesting depth exceeded%s", where);
            throw py::error_already_set();
        }
    }
    ~NestingGuard() { --depth(); }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

private:
    static int& depth() {
        thread_local int d = 0;
        return d;
    }
    RecursionGuard guard_;
};

}  // namespace tmn
