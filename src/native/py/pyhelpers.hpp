// Small checked wrappers around the Python object API, shared by modules
// that talk to Python objects directly instead of through pybind11 casts.
//
// Every wrapper turns a failed C call into py::error_already_set, so the
// Python exception (class, message, traceback) reaches the caller unchanged;
// none of them swallow an error except where the comment says which one.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>

#include "py/pyobj.hpp"

namespace tmn {

namespace py = pybind11;

// ------------------------------------------------------------------ references

// Take ownership of a new reference from a C API call; a null result means
// that call set an exception, which is raised here rather than later.
inline py::object steal(PyObject* p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}

// A new owning reference to a borrowed object.
inline py::object borrow(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

// A module kept for lookups at call time (names other parts of the init
// bind later, or tests rebind), set once at init. A module lives for the
// whole process, so a borrowed pointer is enough. One slot per Tag type.
template <typename Tag>
inline PyObject*& module_slot() {
    static PyObject* m = nullptr;
    return m;
}

// ------------------------------------------------------------------ names

// The interned str of an attribute or key name, made once per text and kept
// for the process. A lookup by a fresh str hashes it and misses the type's
// attribute cache (it holds interned names only); by this one it does
// neither. The interpreter lock must be held. Names are found by the text's
// address, then checked against the text, so a name that is not a literal
// stays correct; the table stops growing at a bound (a name beyond it is
// interned on every call, as the interpreter would intern it).
inline py::handle pyname(const char* s) {
    struct Slot { const char* key; const char* text; PyObject* str; };
    constexpr size_t kSlots = 2048, kMostNames = kSlots / 2;
    static Slot slots[kSlots];
    static size_t used = 0;
    size_t i = (reinterpret_cast<std::uintptr_t>(s) >> 3) * 0x9E3779B97F4A7C15ull >> 53;
    for (;; i = (i + 1) & (kSlots - 1)) {
        Slot& e = slots[i];
        if (e.key == s) {
            if (std::strcmp(e.text, s) == 0) return e.str;
            break;  // the same address holds another text now: the slot is taken over
        }
        if (!e.key) break;
    }
    PyObject* str = PyUnicode_InternFromString(s);
    if (!str) throw py::error_already_set();
    const char* text = PyUnicode_AsUTF8(str);  // the str's own copy, alive as long as it is
    if (!text) throw py::error_already_set();
    Slot& e = slots[i];
    if (!e.key) {
        if (used >= kMostNames) return str;  // its reference is kept, as every name's is
        ++used;
    }
    e = {s, text, str};  // a replaced name keeps its reference: a handle given out stays valid
    return str;
}

// ------------------------------------------------------------------ type tests
// Subclasses count, as with isinstance() on the builtin types.

inline bool is_dict(py::handle o) { return PyDict_Check(o.ptr()); }
inline bool is_str(py::handle o) { return PyUnicode_Check(o.ptr()); }
inline bool is_bool(py::handle o) { return PyBool_Check(o.ptr()); }
inline bool is_list_or_tuple(py::handle o) { return PyList_Check(o.ptr()) || PyTuple_Check(o.ptr()); }

// ------------------------------------------------------------------ protocols
// These run user code (__bool__, __instancecheck__, __contains__, __eq__...),
// which may raise; the result is only read once the call succeeded.

// bool(o).
// Whether `v` is None, a number, or a text that float() reads (what a
// database REAL column stores as a number on every backend).
inline bool numeric_or_none(py::handle v) {
    if (v.is_none()) return true;
    if (!PyUnicode_Check(v.ptr())) return PyNumber_Check(v.ptr()) != 0;
    PyObject* f = PyFloat_FromString(v.ptr());
    if (f) {
        Py_DECREF(f);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

inline bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// isinstance(o, cls); `cls` may be a tuple or an ABC.
inline bool is_instance(py::handle o, py::handle cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// `item in container`.
inline bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// `item in container` where an item that cannot be hashed (a list, a
// mapping) is in no set or dict: a lookup of a caller's name in a
// vocabulary refuses it as any unknown name, not by the TypeError.
inline bool contains_hashable(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r >= 0) return r != 0;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

// `key in node` for a node of a caller's nested payload (a graph, a state):
// one that supports no membership test at all (a number, None) is a
// TypeError saying what it must be, "<what> must be a mapping; got int",
// instead of the interpreter's "argument of type 'int' is not iterable".
inline bool node_contains(py::handle node, py::handle key, const std::string& what) {
    int r = PySequence_Contains(node.ptr(), key.ptr());
    if (r >= 0) return r != 0;
    PyTypeObject* t = Py_TYPE(node.ptr());
    const bool membership = (t->tp_as_sequence && t->tp_as_sequence->sq_contains) || t->tp_iter;
    if (membership || !PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    raise(PyExc_TypeError, what + " must be a mapping; got " + type_name(node));
}

// `a <op> b` as a bool (op is Py_LT, Py_EQ, ...). Like the interpreter's
// container checks, identical objects are equal here even when __eq__ says
// otherwise (a NaN equals itself); use PyObject_RichCompare for plain `==`.
inline bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// `o == s` for a text constant: a str is compared by its characters (no
// __eq__ of a str subclass runs); anything else follows Python's ==.
inline bool str_eq(py::handle o, const char* s) {
    if (PyUnicode_Check(o.ptr())) return PyUnicode_CompareWithASCIIString(o.ptr(), s) == 0;
    return compare(o, py::str(s), Py_EQ);
}

// `a, b = pair`, with the errors and messages the interpreter gives for a
// non-iterable or a wrong length. Exact tuples and lists of two are read
// without iterating; anything else is iterated at most three steps, so an
// endless iterator is rejected instead of drained.
inline std::pair<py::object, py::object> unpack2(py::handle pair) {
    PyObject* p = pair.ptr();
    if ((PyTuple_CheckExact(p) || PyList_CheckExact(p)) && Py_SIZE(p) == 2)
        return {borrow(PySequence_Fast_GET_ITEM(p, 0)), borrow(PySequence_Fast_GET_ITEM(p, 1))};
    PyObject* it = PyObject_GetIter(p);
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise(PyExc_TypeError, "cannot unpack non-iterable " + type_name(pair) + " object");
        }
        throw py::error_already_set();
    }
    py::object iter = steal(it);
    py::object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* x = PyIter_Next(it);
        if (!x) {
            if (PyErr_Occurred()) throw py::error_already_set();
            raise(PyExc_ValueError,
                  "not enough values to unpack (expected 2, got " + std::to_string(i) + ")");
        }
        items[i] = steal(x);
    }
    PyObject* extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {std::move(items[0]), std::move(items[1])};
}

// ------------------------------------------------------------------ numbers

// A host int as a machine integer, clamped to the machine range: for counts
// of rows or steps, where anything beyond it means "all of them".
inline long long clamp_ll(py::handle v) {
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return std::numeric_limits<long long>::max();
    if (overflow < 0) return std::numeric_limits<long long>::min();
    return x;
}

// ------------------------------------------------------------------ attributes

// o.name into *out (a new reference), or null with no error set when it has
// none. An absent attribute of an ordinary object makes no AttributeError
// (building one, its message formatted, costs more than the lookup); any
// other error is returned (-1) as it was raised.
inline int lookup_attr(PyObject* o, PyObject* name, PyObject** out) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(o, name, out);
#else
    return _PyObject_LookupAttr(o, name, out);
#endif
}

// hasattr(o, name) by an interned name, as the host's own hasattr() answers
// it: only AttributeError means absent. PyObject_HasAttr (pybind11's hasattr)
// clears any error, so a failing property, an interrupt or an exit raised by
// the lookup would read as "no such attribute".
inline bool has_attr(py::handle o, py::handle name) {
    PyObject* r = nullptr;
    if (lookup_attr(o.ptr(), name.ptr(), &r) < 0) throw py::error_already_set();
    Py_XDECREF(r);
    return r != nullptr;
}

// The same by the name's text.
inline bool has_attr(py::handle o, const char* name) { return has_attr(o, pyname(name)); }

// getattr(o, name, dflt) by an interned name. Only AttributeError means
// absent: any other error the lookup raises (a failing property, say)
// propagates.
inline py::object attr_or(py::handle o, py::handle name, py::handle dflt) {
    PyObject* r = nullptr;
    if (lookup_attr(o.ptr(), name.ptr(), &r) < 0) throw py::error_already_set();
    return r ? py::reinterpret_steal<py::object>(r) : borrow(dflt);
}

// The same by the name's text.
inline py::object attr_or(py::handle o, const char* name, py::handle dflt) {
    return attr_or(o, pyname(name), dflt);
}

// getattr(o, name, None), with the same rule as attr_or.
inline py::object attr_or_none(py::handle o, const char* name) { return attr_or(o, name, py::none()); }

// ------------------------------------------------------------------ real dicts
// For objects known to be dicts: no __getitem__/__contains__ override runs,
// but errors from hashing or comparing keys still propagate.

// d.get(key), None when absent.
inline py::object dict_get(py::handle d, py::handle key) {
    PyObject* r = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!r) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return borrow(r);
}
inline py::object dict_get(py::handle d, const char* key) { return dict_get(d, pyname(key)); }

// `key in d`.
inline bool dict_has(py::handle d, py::handle key) {
    int r = PyDict_Contains(d.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
inline bool dict_has(py::handle d, const char* key) { return dict_has(d, pyname(key)); }

// ------------------------------------------------------------------ text

// "".join(parts) of Python strings: messages built this way keep any text a
// key or value shows (lone surrogates included), which a round trip through
// UTF-8 std::string would refuse.
inline py::str join_str(std::initializer_list<py::handle> parts) {
    py::list l;
    for (py::handle p : parts) l.append(p);
    return py::reinterpret_steal<py::str>(steal(PyUnicode_Join(py::str("").ptr(), l.ptr())).release());
}

// str(o) and repr(o) as Python strings.
inline py::str str_of(py::handle o) { return py::reinterpret_steal<py::str>(steal(PyObject_Str(o.ptr())).release()); }
inline py::str repr_of(py::handle o) { return py::reinterpret_steal<py::str>(steal(PyObject_Repr(o.ptr())).release()); }

// ------------------------------------------------------------------ ordering

// sorted(items): a TypeError from items that do not order propagates.
inline py::object sorted(py::handle items) { return builtins().attr("sorted")(items); }

// sorted(items) for messages that list keys of any kind: items that cannot
// be ordered against each other (an int beside strs) are ordered by their
// repr instead of failing. Items are listed first, so a one-shot iterator
// survives the second attempt.
inline py::list sorted_or_by_repr(py::handle items) {
    py::list l = builtins().attr("list")(items);
    try {
        return builtins().attr("sorted")(l);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return builtins().attr("sorted")(l, py::arg("key") = builtins().attr("repr"));
    }
}

// ------------------------------------------------------------------ chaining

// Raise the exception instance `exc` as `raise exc from cause` would:
// `cause` becomes __cause__ (which also hides the context in tracebacks)
// and, with `as_context`, __context__ too, as inside an `except` block.
// Without it the context is whatever the interpreter finds being handled.
// Setting the error chains the context to an error the caller is handling,
// so the context is put in place after it.
[[noreturn]] inline void raise_instance_from(py::handle exc, py::handle cause, bool as_context = true) {
    PyException_SetCause(exc.ptr(), borrow(cause).release().ptr());  // steals
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    if (as_context && exc.ptr() != cause.ptr())
        PyException_SetContext(exc.ptr(), borrow(cause).release().ptr());  // steals
    throw py::error_already_set();
}

// Raise `exc_type(message)` from the error just caught.
[[noreturn]] inline void raise_from(py::handle exc_type, const std::string& message,
                                    py::error_already_set& cause, bool as_context = true) {
    py::object exc = exc_type(py::str(message));
    raise_instance_from(exc, cause.value(), as_context);
}

// ------------------------------------------------------------------ dataclasses

// The field names of a dataclass type or instance, in declaration order;
// with `init_only`, only those its __init__ takes. Read at every call, since
// a record class may be subclassed; the lookup function is fetched once and
// kept for the life of the process.
inline py::list field_names(py::handle cls_or_obj, bool init_only = false) {
    static PyObject* fields_fn =
        py::object(py::module_::import("dataclasses").attr("fields")).release().ptr();
    py::object fields = steal(PyObject_CallOneArg(fields_fn, cls_or_obj.ptr()));
    py::list names;
    for (py::handle f : fields)
        if (!init_only || truthy(f.attr("init"))) names.append(f.attr("name"));
    return names;
}

}  // namespace tmn
