// Typing-only contracts of operator instances. They are real typing.Protocol
// classes; their operation bodies only run when a class derives from a
// contract and leaves an operation out, and then fail loudly.
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "py/pyobj.hpp"

namespace py = pybind11;

namespace {

// Starts with a space because it is appended directly to "protocol.method".
const char* const kSuffix =
    " is a typing-only protocol method; concrete function instances must provide it";

// Builds the exception and returns it instead of raising, so Python callers can decide what to do
// with it, while fail() raises the same object for the operation bodies. For
// "ReductionSpecimenContract" and "reset_state" the text begins
// "ReductionSpecimenContract.reset_state is a typing-only protocol method".
py::object protocol_method_error(py::object protocol, py::object method) {
    auto text = [](py::handle v) {
        // Formatting goes through the argument's own __format__, so arguments need not be strings.
        // The result is a new reference, hence the steal below; null means a Python error is
        // already set and must be propagated.
        PyObject* t = PyObject_Format(v.ptr(), py::str("").ptr());
        if (!t) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(t);
    };
    py::str msg = text(protocol) + py::str(".") + text(method) + py::str(kSuffix);
    return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(msg);
}

// Being noreturn lets operation bodies declared to return py::object or bool consist of this call
// alone, with no return statement.
[[noreturn]] void fail(const char* protocol, const char* method) {
    tmn::raise_instance(protocol_method_error(py::str(protocol), py::str(method)));
}

}  // namespace

PYBIND11_MODULE(_specimen_contracts, m) {
    m.doc() = "Structural contracts that every operator instance satisfies (typing only).";
    py::module_ typing = py::module_::import("typing");
    py::object Protocol = typing.attr("Protocol");
    // The annotation texts below use these typing names, so binding them here lets a string such
    // as "List[str]" be evaluated against this module's namespace.
    m.attr("Protocol") = Protocol;
    m.attr("Any") = typing.attr("Any");
    m.attr("Callable") = typing.attr("Callable");
    m.attr("List") = typing.attr("List");
    m.attr("Optional") = typing.attr("Optional");

    m.def("_protocol_method_error", &protocol_method_error, py::arg("protocol"), py::arg("method"),
          "Build (without raising) the RuntimeError for a protocol operation that was reached.");

    // Points to a string literal, so the operation lambdas can capture the pointer by value and
    // still use it long after module initialisation has returned.
    const char* F = "FunctionSpecimenContract";
    py::object modname = m.attr("__name__");
    // Operations record their types as text, as the attribute members do.
    auto op = [&](const char* proto, const char* name, py::cpp_function f,
                  std::initializer_list<const char*> params, py::dict ann) {
        py::object fn = tmn::annotated_function(f, name, modname, nullptr, ann,
                                                (std::string(proto) + "." + name).c_str());
        // The parameter list includes self, which has no entry in ann, while ann also carries the
        // "return" key, which is not a parameter.
        fn.attr("__signature__") = tmn::make_signature(params, ann);
        return fn;
    };
    // Both sides stay text: {"return", "None"} stores the string "None", not the None object.
    auto ann = [](std::initializer_list<std::pair<const char*, const char*>> kv) {
        py::dict d;
        for (auto& p : kv) d[py::str(p.first)] = py::str(p.second);
        return d;
    };
    py::dict fmembers;
    // The return type is spelled out because the body never returns a value, and deduction would
    // make it void.
    fmembers["get_state"] = op(F, "get_state", py::cpp_function([F](py::object) -> py::object { fail(F, "get_state"); }, py::name("get_state"),
                                                                 py::arg("self")),
                               {"self"}, ann({{"return", "Any"}}));
    // Each parameter name appears in py::arg, in the signature list and as an annotation key; a
    // rename has to change all three together.
    fmembers["set_state"] = op(F, "set_state",
                               py::cpp_function([F](py::object, py::object) { fail(F, "set_state"); }, py::name("set_state"),
                                                py::arg("self"), py::arg("state")),
                               {"self", "state"}, ann({{"state", "Any"}, {"return", "None"}}));
    fmembers["checkpoint"] = op(F, "checkpoint",
                                py::cpp_function([F](py::object, py::object) { fail(F, "checkpoint"); }, py::name("checkpoint"),
                                                 py::arg("self"), py::arg("utility")),
                                {"self", "utility"}, ann({{"utility", "Any"}, {"return", "None"}}));
    fmembers["recover"] = op(F, "recover",
                             py::cpp_function([F](py::object, py::object) -> bool { fail(F, "recover"); }, py::name("recover"),
                                              py::arg("self"), py::arg("utility")),
                             {"self", "utility"}, ann({{"utility", "Any"}, {"return", "bool"}}));
    fmembers["resize"] = op(F, "resize",
                            py::cpp_function([F](py::object, py::object) { fail(F, "resize"); }, py::name("resize"),
                                             py::arg("self"), py::arg("new_N_alloc")),
                            {"self", "new_N_alloc"}, ann({{"new_N_alloc", "int"}, {"return", "None"}}));
    // Attribute members carry only a name and a type text, with no default value.
    py::dict fann;
    fann["stateful"] = "bool";
    fann["min_periods"] = "int";
    fann["warnings"] = "List[str]";
    fann["window"] = "int";
    // Kept in a variable because both narrower contracts below use it as a base.
    py::object function_contract =
        tmn::make_protocol(m, F, py::make_tuple(Protocol), fmembers, fann,
                           "Universal surface of every operator instance.");

    py::dict rann;
    rann["arity"] = "int";
    rann["_name"] = "str";
    rann["batch_reference"] = "Optional[Callable[..., Any]]";
    // Protocol is repeated as a direct base because a subclass of a protocol is otherwise an
    // ordinary class. It must come after function_contract, which already derives from it, or
    // Python cannot order the bases. The empty dict means this contract adds attributes but no
    // operations.
    tmn::make_protocol(m, "RotationSpecimenContract", py::make_tuple(function_contract, Protocol),
                       py::dict(), rann, "What every rotation instance adds to the universal contract.");

    const char* R = "ReductionSpecimenContract";
    py::dict dmembers;
    dmembers["reset_state"] =
        op(R, "reset_state", py::cpp_function([R](py::object) { fail(R, "reset_state"); }, py::name("reset_state"), py::arg("self")),
           {"self"}, ann({{"return", "None"}}));
    py::dict dann;
    dann["A"] = "int";
    dann["N_alloc"] = "int";
    dann["_weights"] = "Any";
    // Same base order as the rotation contract, here with one extra operation besides the
    // inherited ones.
    tmn::make_protocol(m, R, py::make_tuple(function_contract, Protocol), dmembers, dann,
                       "What every reduction instance adds to the universal contract.");
}
