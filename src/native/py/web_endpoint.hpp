// Web-framework endpoints from C++: a Python-level function around a C++
// callable, with the __signature__, annotations, __name__ and __doc__ that
// the framework reads to bind parameters (path, body, the request object),
// to check the answer against its return annotation and to describe the
// operation. Such endpoints are plain (not coroutine) callables, so the
// framework runs each call on its worker pool, off the event loop.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

#include "pyobj.hpp"

namespace tmn {

namespace py = pybind11;

struct EndpointParam {
    const char* name;
    py::object annotation;
};

// `fn` takes the parameters in order; the function is also stored on `module`
// under `name`. A none return annotation leaves the answer undeclared.
inline py::object web_endpoint(py::module_& module, const char* name, const char* doc,
                               std::vector<EndpointParam> params, py::object return_annotation,
                               py::cpp_function fn) {
    py::module_ inspect = py::module_::import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::object kind = Parameter.attr("POSITIONAL_OR_KEYWORD");
    py::dict ann;
    py::list sig_params;
    for (const EndpointParam& p : params) {
        ann[py::str(p.name)] = p.annotation;
        sig_params.append(Parameter(py::str(p.name), kind, py::arg("annotation") = p.annotation));
    }
    py::object ret = inspect.attr("Signature").attr("empty");
    if (!return_annotation.is_none()) {
        ann["return"] = return_annotation;
        ret = return_annotation;
    }
    py::object f = annotated_function(fn, name, module.attr("__name__"), doc, ann);
    f.attr("__signature__") = inspect.attr("Signature")(sig_params, py::arg("return_annotation") = ret);
    module.attr(name) = f;
    return f;
}

// module.NAME = dotted.NAME for each name: the names a module takes from
// another when it loads (a missing one fails the load).
inline void take_names(py::module_& module, const char* dotted, std::initializer_list<const char*> names) {
    py::module_ from = py::module_::import(dotted);
    for (const char* n : names) module.attr(n) = from.attr(n);
}

// `typing_form[args]`, e.g. dict[str, Any] or Optional[str], as the
// framework's annotations and models need them.
inline py::object subscript(py::handle generic, py::handle args) {
    PyObject* r = PyObject_GetItem(generic.ptr(), args.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace tmn
