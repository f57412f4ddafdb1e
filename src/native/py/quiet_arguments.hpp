// Argument errors that do not echo the arguments.
//
// When a call fits none of a pybind11 function's signatures, its TypeError
// lists the signatures and then "Invoked with: " and the repr of every
// argument. For functions handed private keys, wallet secrets, database URLs
// with passwords or webhook headers that text would carry the secret into
// logs and tracebacks. A module whose functions take such values calls
// quiet_arguments(m) at the end of its initialisation: its pybind11 functions
// (and the methods of the classes it defines) then answer the same refusal,
// same class and the same text up to the list of signatures, with each
// argument shown by its type name only. Valid calls, and the functions' own
// errors, are untouched.
#pragma once

#include <pybind11/pybind11.h>

#include "py/pyobj.hpp"

#include <cstring>
#include <string>

namespace tmn {

namespace quiet_detail {

namespace py = pybind11;

struct dispatcher_access : py::cpp_function {
    using py::cpp_function::dispatcher;
};

constexpr const char kInvokedWith[] = "\n\nInvoked with: ";

inline std::string type_name(PyObject* o) { return std::string("<") + Py_TYPE(o)->tp_name + ">"; }

// Whether `text` is this function's own refusal, not one raised by a
// function it called (whose types would not be these arguments').
inline bool is_own_refusal(const char* text, const py::detail::function_record& rec) {
    const size_t n = std::strlen(rec.name);
    if (std::strncmp(text, rec.name, n) != 0) return false;
    text += n;
    for (const char* form : {"(): incompatible function arguments.", "(): incompatible constructor arguments."})
        if (std::strncmp(text, form, std::strlen(form)) == 0) return true;
    return false;
}

// The dispatcher's refusal, if that is what is pending, cut at its dump of
// the call and ended with the arguments' types (the constructor's instance
// left out, as the dispatcher leaves it out).
inline void reword_refusal(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject* raised = PyErr_GetRaisedException();
    PyObject* exc_args = PyObject_GetAttrString(raised, "args");
    const char* text = nullptr;
    if (exc_args && PyTuple_Check(exc_args) && PyTuple_GET_SIZE(exc_args) == 1 &&
        PyUnicode_Check(PyTuple_GET_ITEM(exc_args, 0)))
        text = PyUnicode_AsUTF8(PyTuple_GET_ITEM(exc_args, 0));
    if (!text) PyErr_Clear();
    const py::detail::function_record* rec = py::detail::function_record_ptr_from_PyObject(self);
    const char* cut = text && rec && is_own_refusal(text, *rec) ? std::strstr(text, kInvokedWith) : nullptr;
    if (cut) {
        std::string msg(text, static_cast<size_t>(cut - text));
        msg += kInvokedWith;
        const size_t nargs = static_cast<size_t>(PyVectorcall_NARGS(nargsf));
        bool some = false;
        for (size_t i = rec && rec->is_constructor ? 1 : 0; i < nargs; ++i) {
            if (some) msg += ", ";
            some = true;
            msg += type_name(args[i]);
        }
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        if (nkw > 0) {
            msg += some ? "; kwargs: " : "kwargs: ";
            for (Py_ssize_t k = 0; k < nkw; ++k) {
                if (k) msg += ", ";
                const char* name = PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, k));
                if (!name) {
                    PyErr_Clear();
                    name = "?";
                }
                msg += name;
                msg += '=';
                msg += type_name(args[nargs + static_cast<size_t>(k)]);
            }
        }
        PyObject* text_obj = PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "replace");
        PyObject* new_args = text_obj ? PyTuple_Pack(1, text_obj) : nullptr;
        Py_XDECREF(text_obj);
        if (!new_args || PyObject_SetAttrString(raised, "args", new_args) < 0) {
            // The secret-bearing text must not survive a failure to replace it.
            Py_XDECREF(new_args);
            Py_XDECREF(exc_args);
            Py_DECREF(raised);
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "incompatible function arguments");
            return;
        }
        Py_DECREF(new_args);
    }
    Py_XDECREF(exc_args);
    PyErr_SetRaisedException(raised);
}

inline PyObject* quiet_dispatcher(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObject* r = dispatcher_access::dispatcher(self, args, nargsf, kwnames);
    if (!r) reword_refusal(self, args, nargsf, kwnames);
    return r;
}

inline PyCFunction as_meth(PyObject* (*f)(PyObject*, PyObject* const*, size_t, PyObject*)) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// A pybind11 function of this module gets the quiet dispatcher (its method
// table entry is read at each call). Another module's function is left to
// that module: its dispatcher is its own copy.
inline void quiet_function(PyObject* f) {
    if (PyInstanceMethod_Check(f)) f = PyInstanceMethod_GET_FUNCTION(f);
    if (Py_TYPE(f) == detail::native_init_type()) f = detail::as_native_init(f)->func;
    if (!PyCFunction_Check(f)) return;
    PyObject* self = PyCFunction_GET_SELF(f);
    if (!self || !py::detail::is_function_record_PyObject(self)) return;
    PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(f)->m_ml;
    if (def->ml_meth == as_meth(&dispatcher_access::dispatcher)) def->ml_meth = as_meth(&quiet_dispatcher);
}

inline void quiet_member(py::handle value) {
    PyObject* v = value.ptr();
    if (PyObject_TypeCheck(v, &PyStaticMethod_Type) || PyObject_TypeCheck(v, &PyClassMethod_Type)) {
        py::object inner = py::reinterpret_borrow<py::object>(value).attr("__func__");
        quiet_function(inner.ptr());
    } else if (PyObject_TypeCheck(v, &PyProperty_Type)) {
        for (const char* part : {"fget", "fset", "fdel"}) {
            py::object inner = py::reinterpret_borrow<py::object>(value).attr(part);
            quiet_function(inner.ptr());
        }
    } else {
        quiet_function(v);
    }
}

}  // namespace quiet_detail

// The pybind11 functions among the members of class `cls` (one made after
// its module's initialisation, on first use) refuse without quoting.
inline void quiet_arguments_of_class(pybind11::handle cls) {
    namespace py = pybind11;
    py::dict members(cls.attr("__dict__"));
    for (auto member : members) quiet_detail::quiet_member(member.second);
}

// Every pybind11 function of module `m`, at its top level and among the
// members of the classes it defines, refuses mismatched arguments without
// quoting them.
inline void quiet_arguments(pybind11::module_& m) {
    namespace py = pybind11;
    py::object name = m.attr("__name__");
    for (auto item : py::reinterpret_borrow<py::dict>(m.attr("__dict__"))) {
        py::handle value = item.second;
        if (PyType_Check(value.ptr())) {
            if (py::getattr(value, "__module__", py::none()).equal(name)) quiet_arguments_of_class(value);
        } else {
            quiet_detail::quiet_member(value);
        }
    }
}

}  // namespace tmn
