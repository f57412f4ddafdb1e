// The native host modules in one extension. A host module is a stand-in of
// a platform module, not a deliverable; built one extension each, their
// pybind11 code, the shared table headers and the links cost a cold build
// about 145 CPU-s, most of it the same code again in every unit. Each dotted
// name stays a Python module of its own (python/tallowmere/<path>.py) that
// calls _install(__name__); the module's classes and functions are made on
// that module object, so their __module__, pickling and docstrings are those
// of the dotted name. The sources are listed in cmake/host_modules.cmake.
#include <pybind11/pybind11.h>

#include <string>

#include "py/npy.hpp"
#include "tallowmere/_host_native/install.hpp"

namespace host_native {

namespace py = pybind11;

namespace {

// What each module's install added to its module, by dotted name: a module
// imported again (its sys.modules entry dropped) gets the same objects, as
// an extension module's single-phase init gives them, and no second set of
// classes. Kept for the process's lifetime.
PyObject* installed() {
    static PyObject* made = PyDict_New();
    if (!made) throw py::error_already_set();
    return made;
}

void install_module(const std::string& name) {
    const Entry* entry = nullptr;
    for (const Entry& e : entries())
        if (name == e.name) entry = &e;
    if (!entry) throw py::import_error("no native host module is named '" + name + "'");
    PyObject* module = PyDict_GetItemString(PyImport_GetModuleDict(), name.c_str());  // borrowed
    if (!module || !PyModule_Check(module))
        throw py::import_error("native host module '" + name + "' is installed into its module while it is imported");
    py::dict ns = py::reinterpret_borrow<py::dict>(PyModule_GetDict(module));
    PyObject* earlier = PyDict_GetItemString(installed(), name.c_str());  // borrowed
    if (earlier) {
        if (PyDict_Update(ns.ptr(), earlier) < 0) throw py::error_already_set();
        return;
    }
    const py::dict before(ns.attr("copy")());
    py::module_ m = py::reinterpret_borrow<py::module_>(module);
    entry->install(m);
    py::dict added;
    for (auto kv : ns) {
        PyObject* was = PyDict_GetItemWithError(before.ptr(), kv.first.ptr());  // borrowed
        if (!was && PyErr_Occurred()) throw py::error_already_set();
        if (was != kv.second.ptr()) added[kv.first] = kv.second;
    }
    if (PyDict_SetItemString(installed(), name.c_str(), added.ptr()) < 0) throw py::error_already_set();
}

}  // namespace

}  // namespace host_native

PYBIND11_MODULE(_host_native, m) {
    tmn::import_numpy();
    m.doc() = "The native host modules' code; each is installed into the module of its dotted name.";
    m.def("_install", &host_native::install_module, pybind11::arg("name"),
          "Make the classes and functions of the native host module `name` on its module in sys.modules.");
}
