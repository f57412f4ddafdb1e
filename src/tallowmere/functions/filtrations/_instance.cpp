// FiltrationInstance binds a filter tree and an operator store; calling it
// runs the tree over the useful signals through the host's filter-tree
// evaluation, imported at call time so loading this module loads nothing else.
#include <pybind11/pybind11.h>

#include "py/pyobj.hpp"

namespace py = pybind11;

namespace {

void init(py::object self, py::object filter_tree, py::object store) {
    py::setattr(self, "_filter_tree", filter_tree);
    py::setattr(self, "_store", store);
}

py::object call(py::object self, py::object useful_signals) {
    py::object resolve = py::module_::import("tallowmere.functions.filtrations_evaluation")
                             .attr("resolve_filtrations");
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
