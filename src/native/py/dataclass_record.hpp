// Plain mutable records built with dataclasses.make_dataclass: every field has
// a default, and list or mapping fields a factory, so each record gets fresh
// containers. The class is bound on the module under its name.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace tmn {

struct FieldSpec {
    const char* name;
    pybind11::object type;
    pybind11::object value;    // a plain default
    pybind11::object factory;  // or a factory for a fresh container per record
};

inline pybind11::object make_record(pybind11::module_& m, const char* name, const char* doc,
                                    const std::vector<FieldSpec>& specs) {
    namespace py = pybind11;
    using namespace pybind11::literals;
    py::module_ dc = py::module_::import("dataclasses");
    py::object field = dc.attr("field");
    py::list fields;
    for (const FieldSpec& s : specs) {
        py::object spec = s.factory ? field("default_factory"_a = s.factory) : field("default"_a = s.value);
        fields.append(py::make_tuple(s.name, s.type, spec));
    }
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    ns["__doc__"] = doc;
    py::object cls = dc.attr("make_dataclass")(name, fields, "namespace"_a = ns, "eq"_a = true,
                                               "module"_a = m.attr("__name__"));
    m.attr(name) = cls;
    return cls;
}

}  // namespace tmn
