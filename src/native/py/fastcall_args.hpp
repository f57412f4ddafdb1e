// Argument binding for raw fastcall entry points (METH_FASTCALL |
// METH_KEYWORDS), with the interpreter's messages for a Python signature.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "py/pyobj.hpp"

namespace tmn {

namespace py = pybind11;

// Binds positional and keyword arguments of a fastcall entry (self already
// removed) to `params`; the first `nreq` are required. Missing optional
// parameters are left null.
inline void bind_args(const char* fname, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, const char* const* params, int nparams, int nreq,
                      PyObject** out) {
    for (int i = 0; i < nparams; ++i) out[i] = nullptr;
    if (nargs > nparams)
        raise(PyExc_TypeError, std::string(fname) + "() takes from " + std::to_string(nreq + 1) +
                                   " to " + std::to_string(nparams + 1) +
                                   " positional arguments but " + std::to_string(nargs + 1) +
                                   " were given");
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    if (kwnames) {
        const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nk; ++j) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, j);
            int found = -1;
            for (int i = 0; i < nparams; ++i)
                if (PyUnicode_CompareWithASCIIString(key, params[i]) == 0) found = i;
            if (found < 0)
                raise(PyExc_TypeError, std::string(fname) + "() got an unexpected keyword argument '" +
                                           py::str(key).cast<std::string>() + "'");
            if (out[found])
                raise(PyExc_TypeError, std::string(fname) + "() got multiple values for argument '" +
                                           params[found] + "'");
            out[found] = args[nargs + j];
        }
    }
    for (int i = 0; i < nreq; ++i)
        if (!out[i])
            raise(PyExc_TypeError, std::string(fname) + "() missing required argument: '" +
                                       params[i] + "'");
}

}  // namespace tmn
