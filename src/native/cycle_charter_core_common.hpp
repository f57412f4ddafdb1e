// Small helpers shared by the era configuration core (module cycle_charter).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "pyobj.hpp"

namespace tmn::charter {

namespace py = pybind11;
using namespace pybind11::literals;

// The module object, set once at init. The module lives for the whole
// process, so a borrowed pointer is enough. Names of the module (records,
// coercions, constants) are looked up at call time: several of them are
// defined by other parts of the init, and tests may rebind `log`.
inline PyObject*& module_slot() {
    static PyObject* m = nullptr;
    return m;
}
inline py::handle mod() { return module_slot(); }
inline py::object mattr(const char* name) { return py::getattr(mod(), name); }

inline bool is_dict(py::handle o) { return PyDict_Check(o.ptr()); }
inline bool is_str(py::handle o) { return PyUnicode_Check(o.ptr()); }
inline bool is_list_or_tuple(py::handle o) { return PyList_Check(o.ptr()) || PyTuple_Check(o.ptr()); }
inline bool is_bool(py::handle o) { return PyBool_Check(o.ptr()); }
inline bool is_int_not_bool(py::handle o) { return PyLong_Check(o.ptr()) && !PyBool_Check(o.ptr()); }

inline bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

inline bool isinstance_of(py::handle o, py::handle cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

inline bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

inline py::object sorted(py::handle it) { return builtins().attr("sorted")(it); }
inline std::string sorted_repr(py::handle it) { return tmn::repr(sorted(it)); }
inline py::object to_list(py::handle it) { return builtins().attr("list")(it); }
inline py::object to_int(py::handle o) { return builtins().attr("int")(o); }

// The attribute `name` of `o`, or None when it has none. Only the missing
// attribute error counts as absent; anything else the read raises passes.
inline py::object attr_or_none(py::handle o, const char* name) {
    PyObject* r = PyObject_GetAttrString(o.ptr(), name);
    if (!r) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return py::none();
        }
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(r);
}

// d.get(key) for a real dict (no user code runs for str keys).
inline py::object dict_get(py::handle d, const char* key) {
    PyObject* r = PyDict_GetItemString(d.ptr(), key);
    if (!r) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(r);
}
inline bool dict_has(py::handle d, const char* key) {
    py::str k(key);
    int r = PyDict_Contains(d.ptr(), k.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// A mapping's value, or an object's attribute, under `key`; None when absent.
inline py::object entry_value(py::handle entry, const char* key) {
    if (is_dict(entry)) return dict_get(entry, key);
    return attr_or_none(entry, key);
}

// True when the error is an instance of one of the given exception types.
inline bool error_is(py::error_already_set& e, PyObject* t1, PyObject* t2 = nullptr) {
    return e.matches(t1) || (t2 && e.matches(t2));
}

// Raise `exc_type(message)` with `cause` as its __cause__.
[[noreturn]] inline void raise_from(py::handle exc_type, const std::string& message,
                                    py::error_already_set& cause) {
    py::object exc = exc_type(py::str(message));
    py::object value = cause.value();
    PyException_SetCause(exc.ptr(), value.inc_ref().ptr());  // steals the reference
    raise_instance(exc);
}

// The field names of a dataclass type (or instance), in declaration order.
inline py::list field_names(py::handle cls_or_obj) {
    py::list names;
    py::object fields = py::module_::import("dataclasses").attr("fields")(cls_or_obj);
    for (py::handle f : fields) names.append(f.attr("name"));
    return names;
}

inline py::object structured_log() { return mattr("log"); }

}  // namespace tmn::charter
