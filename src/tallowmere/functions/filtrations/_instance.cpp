// FiltrationInstance binds a filter tree and an operator store; calling it
// runs the tree over the useful signals through the host's filter-tree
// evaluation, imported at call time so loading this module loads nothing else.
#include <pybind11/pybind11.h>

#include <string>

#include "py/pyobj.hpp"

namespace py = pybind11;

namespace {

void init(py::object self, py::object filter_tree, py::object store) {
    py::setattr(self, "_filter_tree", filter_tree);
    py::setattr(self, "_store", store);
}

constexpr const char* kHostModule = "tallowmere.functions.filtrations_evaluation";

// `from <host> import resolve_filtrations`: a host without the name is an
// ImportError, as the import statement reports it, not an AttributeError.
py::object resolve_filtrations() {
    py::module_ host = py::module_::import(kHostModule);
    PyObject* fn = PyObject_GetAttrString(host.ptr(), "resolve_filtrations");
    if (fn) return py::reinterpret_steal<py::object>(fn);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    tmn::raise(PyExc_ImportError,
               std::string("cannot import name 'resolve_filtrations' from '") + kHostModule + "'");
}

py::object call(py::object self, py::object useful_signals) {
    py::object resolve = resolve_filtrations();
    py::object result =
        resolve(useful_signals, py::getattr(self, "_filter_tree"), py::getattr(self, "_store"));
    return py::getattr(result, "passing_ids");
}

}  // namespace

PYBIND11_MODULE(_instance, m) {
    py::dict ns = tmn::class_namespace(
        m, "A filter tree bound to an operator store; call it with the useful signals.");
    ns["__init__"] =
        tmn::method_object("__init__", &init, py::arg("filter_tree"), py::arg("store"));
    ns["__call__"] = tmn::method_object("__call__", &call, py::arg("useful_signals"));
    tmn::make_class(m, "FiltrationInstance", py::make_tuple(), ns);
}
