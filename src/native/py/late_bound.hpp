// A module-level function that a module's operators look up by name at
// every call: while the module still binds its own function under that name
// they run it natively (and may take the kernel lane); a function rebound
// there is called in its place.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <initializer_list>

namespace tmn {

struct LateBound {
    PyObject* dict = nullptr;  // the module's namespace
    PyObject* name = nullptr;  // interned
    PyObject* own = nullptr;   // what the module bound there at load

    // Notes `fname` of `module`, once the module has bound its own function.
    void note(PyObject* module, const char* fname) {
        dict = PyModule_GetDict(module);
        name = PyUnicode_InternFromString(fname);
        if (!name) throw pybind11::error_already_set();
        own = PyObject_GetAttr(module, name);
        if (!own) throw pybind11::error_already_set();
    }

    // The function bound now (borrowed), or the NameError of an unbound name.
    PyObject* now() const {
        PyObject* fn = PyDict_GetItemWithError(dict, name);
        if (!fn) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
            throw pybind11::error_already_set();
        }
        return fn;
    }

    bool is_own() const { return now() == own; }

    // The function bound now, called with `args` by position.
    pybind11::object call(const pybind11::handle* args, size_t n) const {
        PyObject* argv[16];
        if (n > 16) {
            PyErr_SetString(PyExc_SystemError, "too many arguments for a late-bound call");
            throw pybind11::error_already_set();
        }
        for (size_t i = 0; i < n; ++i) argv[i] = args[i].ptr();
        PyObject* fn = now();
        Py_INCREF(fn);
        PyObject* r = PyObject_Vectorcall(fn, argv, n, nullptr);
        Py_DECREF(fn);
        if (!r) throw pybind11::error_already_set();
        return pybind11::reinterpret_steal<pybind11::object>(r);
    }
    pybind11::object call(std::initializer_list<pybind11::handle> args) const { return call(args.begin(), args.size()); }
};

}  // namespace tmn
