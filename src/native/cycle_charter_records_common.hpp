// Small helpers of the era configuration records (module cycle_charter).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "pyobj.hpp"

namespace tmn::charter_rec {

namespace py = pybind11;
using namespace pybind11::literals;

// The module object, set once at init; it lives for the whole process.
// Records, coercions and constants are looked up on it at call time, since
// several are bound later in the init (the era record) or rebound by tests.
inline PyObject*& module_slot() {
    static PyObject* m = nullptr;
    return m;
}
inline py::object mattr(const char* name) { return py::getattr(module_slot(), name); }

inline py::object borrow(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

inline bool is_dict(py::handle o) { return PyDict_Check(o.ptr()); }
inline bool is_str(py::handle o) { return PyUnicode_Check(o.ptr()); }
inline bool is_bool(py::handle o) { return PyBool_Check(o.ptr()); }
inline bool is_list_or_tuple(py::handle o) { return PyList_Check(o.ptr()) || PyTuple_Check(o.ptr()); }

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

inline bool dict_has(py::handle d, py::handle key) {
    int r = PyDict_Contains(d.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
inline bool dict_has(py::handle d, const char* key) { return dict_has(d, py::str(key)); }

// d.get(key) on a real dict; None when absent.
inline py::object dict_get(py::handle d, py::handle key) {
    PyObject* r = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!r) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return borrow(r);
}
inline py::object dict_get(py::handle d, const char* key) { return dict_get(d, py::str(key)); }

// The attribute `name` of `o`, or `dflt` when it has none. Only the missing
// attribute error counts as absent; anything else the read raises passes.
inline py::object attr_or(py::handle o, const char* name, py::handle dflt) {
    PyObject* r = PyObject_GetAttrString(o.ptr(), name);
    if (!r) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return borrow(dflt);
        }
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(r);
}

// A dict's value under `key`, or an object's attribute; `dflt` when absent.
inline py::object entry_field(py::handle entry, const char* key, py::handle dflt) {
    if (is_dict(entry)) {
        PyObject* r = PyDict_GetItemWithError(entry.ptr(), py::str(key).ptr());
        if (!r) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return borrow(dflt);
        }
        return borrow(r);
    }
    return attr_or(entry, key, dflt);
}

// The interpreter's integer conversion: a plain int stays itself, anything
// else goes through int(x) (decimal text, floats truncated, bools to 0/1).
inline py::object host_int(py::handle o) {
    if (PyLong_CheckExact(o.ptr())) return borrow(o);
    return builtins().attr("int")(o);
}

// Sorted list of the items; items that cannot be ordered against each
// other (an int key beside str keys) are ordered by their repr instead.
inline py::list sorted_list(py::handle items) {
    py::list l = builtins().attr("list")(items);
    try {
        return builtins().attr("sorted")(l);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return builtins().attr("sorted")(l, "key"_a = builtins().attr("repr"));
    }
}
inline std::string sorted_repr(py::handle items) { return tmn::repr(sorted_list(items)); }

// Raise `exc_type(message)` chained to `cause` (raise ... from cause).
[[noreturn]] inline void raise_from(py::handle exc_type, const std::string& message,
                                    py::error_already_set& cause) {
    py::object exc = exc_type(py::str(message));
    py::object value = cause.value();
    PyException_SetContext(exc.ptr(), value.inc_ref().ptr());  // steals
    PyException_SetCause(exc.ptr(), value.inc_ref().ptr());    // steals
    tmn::raise_instance(exc);
}

inline py::object dataclasses_mod() { return py::module_::import("dataclasses"); }

// Declared field names of a record type (or instance), in order. Read at
// each call (records may be subclassed); the lookup function is kept once.
inline py::list field_names(py::handle cls_or_obj, bool init_only = false) {
    static PyObject* fields_fn = py::object(dataclasses_mod().attr("fields")).release().ptr();  // lives with the process
    py::object fields = py::reinterpret_steal<py::object>(PyObject_CallOneArg(fields_fn, cls_or_obj.ptr()));
    if (!fields) throw py::error_already_set();
    py::list names;
    for (py::handle f : fields)
        if (!init_only || truthy(f.attr("init"))) names.append(f.attr("name"));
    return names;
}

// cls(**kwargs) without copying the keywords.
inline py::object call_kw(py::handle cls, py::dict kwargs) {
    PyObject* r = PyObject_Call(cls.ptr(), py::tuple().ptr(), kwargs.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

inline py::object frozenset_of(py::handle items) { return builtins().attr("frozenset")(items); }

// Frozen-record field write that goes around the frozen __setattr__.
inline void force_setattr(py::handle obj, const char* name, py::handle value) {
    if (PyObject_GenericSetAttr(obj.ptr(), py::str(name).ptr(), value.ptr()) < 0)
        throw py::error_already_set();
}

}  // namespace tmn::charter_rec
