// The single hook through which a base-class method that concrete classes
// must override fails when the base version is reached.
#include <pybind11/pybind11.h>

#include "py/pyobj.hpp"

namespace py = pybind11;

namespace {

const char* const kSuffix = " must be implemented by a concrete function-domain class";

[[noreturn]] void abstract_method_required(py::object method_name) {
    // format(value, "") leaves text unchanged and renders numbers as usual.
    PyObject* text = PyObject_Format(method_name.ptr(), py::str("").ptr());
    if (!text) throw py::error_already_set();
    py::str msg = py::reinterpret_steal<py::str>(text) + py::str(kSuffix);
    PyErr_SetObject(PyExc_RuntimeError, msg.ptr());
    throw py::error_already_set();
}

}  // namespace

PYBIND11_MODULE(_base_callouts, m) {
    m.doc() = "The abstract-method hook shared by operator base classes.";
    py::object no_return = py::module_::import("typing").attr("NoReturn");
    m.attr("NoReturn") = no_return;
    py::dict ann;
    ann["method_name"] = tmn::builtins().attr("str");
    ann["return"] = no_return;
    py::object hook = tmn::annotated_function(
        py::cpp_function(&abstract_method_required, py::name("abstract_method_required"), py::arg("method_name")), "abstract_method_required",
        m.attr("__name__"), "Raise RuntimeError naming the method that a concrete class must implement.", ann);
    hook.attr("__signature__") = tmn::make_signature({"method_name"}, ann);
    m.attr("abstract_method_required") = hook;
}
