// The surface an operator registry offers the engine, as typing Protocols.
// The contract bodies only run when a registry class derives from a contract
// and leaves an operation out; they then name the missing operation.
#include <pybind11/pybind11.h>

#include "py/pyobj.hpp"

namespace py = pybind11;

namespace {

// The leading space matters, as this text is joined straight onto the operation's name.
const char* const kSuffix = " must be implemented by a concrete registry adapter";

// Leaves by exception on every path. The name goes through Python's format protocol with an empty
// spec, as in an f-string, so an object that is not a str is accepted too; if its formatting
// raises, that error reaches the caller instead of the RuntimeError.
[[noreturn]] void protocol_method_required(py::object method_name) {
    PyObject* t = PyObject_Format(method_name.ptr(), py::str("").ptr());
    if (!t) throw py::error_already_set();
    // Joined as Python text: a name may hold a lone surrogate, which has no UTF-8 form.
    py::object msg = py::reinterpret_steal<py::object>(t) + py::str(kSuffix);
    // The Python error must be set before the throw, because error_already_set takes over whatever
    // error is pending when it is constructed.
    PyErr_SetObject(PyExc_RuntimeError, msg.ptr());
    throw py::error_already_set();
}

// Adds the contract's name to the operation: required("has") raises "DirectoryContract.has must be
// implemented by a concrete registry adapter".
[[noreturn]] void required(const char* op) {
    protocol_method_required(py::str(std::string("DirectoryContract.") + op));
}

}  // namespace

PYBIND11_MODULE(_directory_contracts, m) {
    m.doc() = "Structural contracts of the operator registry the engine is given.";
    py::module_ typing = py::module_::import("typing");
    m.attr("Any") = typing.attr("Any");
    m.attr("NoReturn") = typing.attr("NoReturn");
    py::object Protocol = typing.attr("Protocol");
    m.attr("Protocol") = Protocol;

    m.def("_protocol_method_required", &protocol_method_required, py::arg("method_name"),
          "Raise the RuntimeError for a registry operation that a concrete registry did not provide.");

    py::dict ops;
    // The bodies need no return statement despite their declared result types, since required
    // never returns. The first parameter is the instance, so the named arguments begin with the
    // one after it.
    ops["has"] = tmn::method_object("has", [](py::object, py::object) -> bool { required("has"); },
                                    py::arg("name"));
    ops["get_entry"] = tmn::method_object("get_entry", [](py::object, py::object) -> py::object {
        required("get_entry");
    }, py::arg("name"));
    ops["get_function_version"] = tmn::method_object("get_function_version", [](py::object, py::object) -> int {
        required("get_function_version");
    }, py::arg("name"));
    ops["has_state"] = tmn::method_object("has_state", [](py::object, py::object) -> bool {
        required("has_state");
    }, py::arg("name"));
    ops["has_factory"] = tmn::method_object("has_factory", [](py::object, py::object) -> bool {
        required("has_factory");
    }, py::arg("name"));
    // Extra keywords are accepted, so a call that passes them still reaches the RuntimeError
    // rather than failing on its arguments.
    ops["create_instance"] = tmn::method_object("create_instance", [](py::object, py::object, py::kwargs) -> py::object {
        required("create_instance");
    }, py::arg("name"));
    ops["create_instance_from_state"] = tmn::method_object(
        "create_instance_from_state",
        [](py::object, py::object, py::object, py::kwargs) -> py::object { required("create_instance_from_state"); },
        py::arg("name"), py::arg("state"));
    tmn::make_protocol(m, "DirectoryContract", py::make_tuple(Protocol), ops, py::dict(),
                       "The operations the evaluator and graph validation call on an operator registry.");

    py::dict ann;
    // The annotations are given as strings, not as type objects.
    ann["name"] = "str";
    ann["type"] = "str";
    ann["default"] = "Any";
    ann["min"] = "Any";
    ann["max"] = "Any";
    ann["variadic"] = "bool";
    // The reverse of DirectoryContract: annotated fields and no methods.
    tmn::make_protocol(m, "ParamProtocol", py::make_tuple(Protocol), py::dict(), ann,
                       "The fields read from each parameter record of a registry entry's schema.");
}
