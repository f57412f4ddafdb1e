// FiltrationInstance binds a filter tree and an operator store; calling it
// runs the tree over the useful signals through the host's filter-tree
// evaluation, imported at call time so loading this module loads nothing else.
#include <pybind11/pybind11.h>

#include <string>

#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"

namespace py = pybind11;

namespace {

void init(py::object self, py::object filter_tree, py::object store) {
    py::setattr(self, "_filter_tree", filter_tree);
    py::setattr(self, "_store", store);
}

constexpr const char* kHostModule = "tallowmere.functions.filtrations_evaluation";

// `from <host> import resolve_filtrations`, failing as that statement fails:
// a host without the name is an ImportError (not an AttributeError) that
// names the module and its file, with `name`, `path` and `name_from` set.
py::object resolve_filtrations() {
    static const char* const kName = "resolve_filtrations";
    py::module_ host = py::module_::import(kHostModule);
    PyObject* fn = PyObject_GetAttrString(host.ptr(), kName);
    if (fn) return py::reinterpret_steal<py::object>(fn);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    // A submodule of that name imported but not bound on its package.
    const std::string full = std::string(kHostModule) + "." + kName;
    PyObject* sub = PyImport_GetModule(py::str(full).ptr());
    if (sub) return py::reinterpret_steal<py::object>(sub);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object path = py::reinterpret_steal<py::object>(PyModule_GetFilenameObject(host.ptr()));
    if (!path) PyErr_Clear();
    py::str name(kName), module(kHostModule);
    py::object message;
    if (!path || !PyUnicode_Check(path.ptr())) {
        path = py::none();
        message = py::str("cannot import name {!r} from {!r} (unknown location)").format(name, module);
    } else {
        py::object spec = py::getattr(host, "__spec__", py::none());
        const bool initializing = !spec.is_none() && tmn::truthy(py::getattr(spec, "_initializing", py::bool_(false)));
        message = py::str(initializing ? "cannot import name {!r} from partially initialized module {!r} "
                                         "(most likely due to a circular import) ({!s})"
                                       : "cannot import name {!r} from {!r} ({!s})")
                      .format(name, module, path);
    }
    py::dict kw;
    kw["name"] = module;
    kw["path"] = path;
    py::object error = py::reinterpret_borrow<py::object>(PyExc_ImportError)(message, **kw);
    if (PyObject_SetAttrString(error.ptr(), "name_from", name.ptr()) != 0) PyErr_Clear();
    PyErr_SetObject(PyExc_ImportError, error.ptr());
    throw py::error_already_set();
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
