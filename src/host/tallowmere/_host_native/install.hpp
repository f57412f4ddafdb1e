// How a native host module's source joins the host extension: its former
// module init becomes `install(m)`, run on the module object of its dotted
// name (the thin Python module of that name calls _install), and one
// `Registered` object names it:
//
//     namespace host_numerical_utility {
//     void install(py::module_& m) { ... }
//     const host_native::Registered registered{"tallowmere.functions.rotations.numerical.utility", &install};
//     }
//
// The sources of one extension compile as one unit: each keeps its whole
// code in a namespace of its own and leaves no macro defined.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace host_native {

namespace py = pybind11;

using Install = void (*)(py::module_& m);

struct Entry {
    const char* name;
    Install install;
};

// Filled during the extension's static initialisation, read only after it.
inline std::vector<Entry>& entries() {
    static std::vector<Entry> all;
    return all;
}

struct Registered {
    Registered(const char* name, Install install) { entries().push_back(Entry{name, install}); }
};

// Each module installed so far, by dotted name. A module imported again
// (its sys.modules entry dropped) is the module installed first, as with an
// extension module, not a second set of classes: the import returns what
// its module leaves in sys.modules. Kept for the process's lifetime.
inline PyObject* installed() {
    static PyObject* made = PyDict_New();
    if (!made) throw py::error_already_set();
    return made;
}

// _install(name): the module `name` (in sys.modules, being imported) made
// by its install, or replaced there by the one made before. A name this
// extension does not hold goes to the extension `next` when there is one.
inline void install_module(const std::string& name, const char* next) {
    const Entry* entry = nullptr;
    for (const Entry& e : entries())
        if (name == e.name) entry = &e;
    if (!entry) {
        if (next) {
            py::module_::import(next).attr("_install")(name);
            return;
        }
        throw py::import_error("no native host module is named '" + name + "'");
    }
    PyObject* modules = PyImport_GetModuleDict();                    // borrowed
    PyObject* module = PyDict_GetItemString(modules, name.c_str());  // borrowed
    if (!module || !PyModule_Check(module))
        throw py::import_error("native host module '" + name + "' is installed into its module while it is imported");
    if (PyObject* first = PyDict_GetItemString(installed(), name.c_str())) {  // borrowed
        if (PyDict_SetItemString(modules, name.c_str(), first) < 0) throw py::error_already_set();
        return;
    }
    py::module_ m = py::reinterpret_borrow<py::module_>(module);
    entry->install(m);
    if (PyDict_SetItemString(installed(), name.c_str(), module) < 0) throw py::error_already_set();
}

inline void define_install(py::module_& m, const char* next) {
    m.doc() = "Native host modules' code; each is installed into the module of its dotted name.";
    m.def(
        "_install", [next](const std::string& name) { install_module(name, next); }, py::arg("name"),
        "Make the classes and functions of the native host module `name` on its module in sys.modules.");
}

}  // namespace host_native
