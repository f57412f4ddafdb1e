// Helpers for building ordinary Python classes from C++ and for raising
// Python exceptions with exact messages.
//
// Classes here are real Python classes (created through `type`,
// `types.new_class` or `dataclasses.make_dataclass`): subclassable from
// Python, with a __dict__ and any Python bases. Their methods are C++
// functions bound with py::is_method so that they take `self`.
#pragma once

#include <pybind11/pybind11.h>
#include <pthread.h>

#include "py/pyref.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>

namespace tmn {

namespace py = pybind11;

// pybind11 treats functions named __init__ / __setstate__ as constructors of
// its own instances (and would write into our plain Python objects), so such
// methods are registered under a neutral internal name.
inline const char* pybind_safe_name(const char* name) {
    if (std::string(name) == "__init__") return "init";
    if (std::string(name) == "__setstate__") return "setstate";
    return name;
}

inline py::module_ builtins() { return py::module_::import("builtins"); }

// A str as UTF-8; lone surrogates (from undecodable file names, say) are
// shown as backslash escapes instead of failing the message they are part of.
inline std::string utf8_text(py::handle s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (p) return std::string(p, static_cast<size_t>(n));
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    PyObject* b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "backslashreplace");
    if (!b) throw py::error_already_set();
    std::string out(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return out;
}

// str(obj) as std::string.
inline std::string str(py::handle obj) { return utf8_text(py::str(obj)); }

// The repr of a Python object as std::string (what Python messages show).
inline std::string repr(py::handle obj) { return utf8_text(py::repr(obj)); }

// The bare type name of an object, as `type(obj).__name__`.
inline std::string type_name(py::handle obj) {
    return utf8_text(py::str(py::type::handle_of(obj).attr("__name__")));
}

// Raise `exc_type(message)` as a Python exception from C++.
[[noreturn]] inline void raise(py::handle exc_type, const std::string& message) {
    PyErr_SetObject(exc_type.ptr(), py::str(message).ptr());
    throw py::error_already_set();
}

// Raise with an already-built exception instance (e.g. one carrying extra fields).
[[noreturn]] inline void raise_instance(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// A namespace dict that places the class in `module` (for __module__ / pickling).
inline py::dict class_namespace(const py::module_& module, const char* doc = nullptr) {
    py::dict ns;
    ns["__module__"] = module.attr("__name__");
    if (doc) ns["__doc__"] = py::str(doc);
    return ns;
}

namespace detail {

// BaseException pickles as type(self)(*self.args), which an __init__ of
// other parameters refuses or garbles (its message is the only arg). Such
// an exception is rebuilt as copy rebuilds an object instead: __new__ with
// its args (kept by BaseException without calling __init__), then its
// attributes.
inline PyObject* exception_reduce(PyObject*, PyObject* self) {
    PyObject* args = PyObject_GetAttrString(self, "args");
    if (!args) return nullptr;
    if (!PyTuple_Check(args)) {
        Py_DECREF(args);
        PyErr_SetString(PyExc_TypeError, "an exception's args must be a tuple");
        return nullptr;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    PyObject* newargs = PyTuple_New(n + 1);
    if (!newargs) {
        Py_DECREF(args);
        return nullptr;
    }
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(self));
    Py_INCREF(cls);
    PyTuple_SET_ITEM(newargs, 0, cls);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(args, i);
        Py_INCREF(item);
        PyTuple_SET_ITEM(newargs, i + 1, item);
    }
    Py_DECREF(args);
    PyObject* state = PyObject_GenericGetDict(self, nullptr);
    PyObject* copyreg = state ? PyImport_ImportModule("copyreg") : nullptr;
    PyObject* newobj = copyreg ? PyObject_GetAttrString(copyreg, "__newobj__") : nullptr;
    Py_XDECREF(copyreg);
    if (!newobj) {
        Py_DECREF(newargs);
        Py_XDECREF(state);
        return nullptr;
    }
    return Py_BuildValue("(NNN)", newobj, newargs, state);
}

inline PyMethodDef exception_reduce_def = {"__reduce__", exception_reduce, METH_O,
                                           "Pickled as its args and attributes, without calling __init__."};

inline bool derives_from_exception(py::tuple bases) {
    for (py::handle b : bases)
        if (PyType_Check(b.ptr()) &&
            PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(b.ptr()), reinterpret_cast<PyTypeObject*>(PyExc_BaseException)))
            return true;
    return false;
}

}  // namespace detail

// type(name, bases, ns) with __qualname__ set; the class is also stored on `module`.
// An exception class with an __init__ of its own pickles and copies whole.
inline py::object make_class(py::module_& module, const char* name, py::tuple bases, py::dict ns) {
    if (!ns.contains("__module__")) ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = py::str(name);
    if (ns.contains("__init__") && !ns.contains("__reduce__") && detail::derives_from_exception(bases)) {
        PyObject* f = PyCFunction_NewEx(&detail::exception_reduce_def, nullptr, nullptr);
        if (!f) throw py::error_already_set();
        PyObject* m = PyInstanceMethod_New(f);
        Py_DECREF(f);
        if (!m) throw py::error_already_set();
        ns["__reduce__"] = py::reinterpret_steal<py::object>(m);
    }
    py::object cls = builtins().attr("type")(py::str(name), bases, ns);
    module.attr(name) = cls;
    return cls;
}

// A typing.Protocol (or other class built by metaclass) whose namespace is
// complete before the class exists, so typing records every member as part
// of the protocol; `bases` names Protocol itself or protocols it extends.
// The class is also stored on `module`.
inline py::object make_protocol(py::module_& module, const char* name, py::tuple bases,
                                py::dict members, py::dict annotations, const char* doc) {
    py::dict ns = members;
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = py::str(name);
    ns["__doc__"] = py::str(doc);
    ns["__annotations__"] = annotations;
    py::cpp_function body([ns](py::dict target) { target.attr("update")(ns); });
    py::object cls = py::module_::import("types").attr("new_class")(py::str(name), bases, py::dict(), body);
    module.attr(name) = cls;
    return cls;
}

// An exception class deriving from `base` (Exception, ValueError, ...).
inline py::object make_exception(py::module_& module, const char* name, py::handle base,
                                 const char* doc = nullptr) {
    py::dict ns = class_namespace(module, doc);
    return make_class(module, name, py::make_tuple(base), ns);
}

// A captureless lambda as its function pointer, anything else as it is.
// pybind11 compiles its call machinery once per distinct callable type: for
// a lambda that is once per lambda, for a function pointer once per
// signature, so the helpers below bind lambdas through their pointers.
template <typename F>
decltype(auto) as_function(F&& f) {
    using D = std::decay_t<F>;
    if constexpr (std::is_class_v<D>) {
        using Ptr = py::detail::function_signature_t<D>*;
        if constexpr (std::is_convertible_v<D, Ptr>) return static_cast<Ptr>(f);
        else return std::forward<F>(f);
    } else {
        return std::forward<F>(f);
    }
}

// Attach a C++ callable as an instance method `cls.name(self, ...)`.
template <typename F, typename... Extra>
void def_method(py::handle cls, const char* name, F&& f, const Extra&... extra) {
    py::cpp_function cf(as_function(std::forward<F>(f)), py::name(pybind_safe_name(name)), py::is_method(cls),
                        py::sibling(py::getattr(cls, name, py::none())), extra...);
    py::setattr(cls, name, cf);
}

// A read-only property backed by a C++ getter taking `self`.
template <typename F>
void def_property_readonly(py::handle cls, const char* name, F&& getter) {
    py::cpp_function fget(as_function(std::forward<F>(getter)), py::is_method(cls));
    py::setattr(cls, name, builtins().attr("property")(fget));
}

// A classmethod `cls.name(cls, ...)`; the C++ callable receives the class first.
template <typename F, typename... Extra>
void def_classmethod(py::handle cls, const char* name, F&& f, const Extra&... extra) {
    py::cpp_function cf(as_function(std::forward<F>(f)), py::name(name), extra...);
    py::setattr(cls, name, builtins().attr("classmethod")(cf));
}

// A staticmethod `cls.name(...)`.
template <typename F, typename... Extra>
void def_staticmethod(py::handle cls, const char* name, F&& f, const Extra&... extra) {
    py::cpp_function cf(as_function(std::forward<F>(f)), py::name(name), extra...);
    py::setattr(cls, name, builtins().attr("staticmethod")(cf));
}

// ---------------------------------------------------------------- native __init__

namespace detail {

// A class's native __init__: a function-like object around the C++ function
// (a pybind11 function or a fastcall one). It binds like a Python function
// and calls straight through, and unlike a bare builtin it is seen by
// inspect and help(): `inspect.signature(cls)` and `help(cls)` read its
// `__signature__`, made on first request from the function's own
// parameter record (pybind11) or its signature text (fastcall).
struct NativeInit {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* func;
    PyObject* signature;
    PyObject* names;  // interned parameter names of a pybind11 function that can take them all by position
    int layout;       // 0 not yet looked at, 1 names set, -1 keywords go through the dispatcher
};

inline NativeInit* as_native_init(PyObject* o) { return reinterpret_cast<NativeInit*>(o); }

inline py::detail::function_record* pybind_record(PyObject* func);
inline PyObject* native_init_signature(PyObject* o, void*);

// pybind11 answers arguments that fit no overload with "init(): incompatible
// function arguments" and a dump of its records. A constructor called with a
// missing, surplus or unknown argument says so as a Python function would:
// "LongitudinalMean.__init__() missing a required argument: 'N_alloc'".
// Arguments that bind but fail a conversion keep pybind11's message.
constexpr const char kNativeInitRefused[] = "init(): incompatible function arguments";

// Whether `raised` is the dispatcher's refusal of the arguments.
inline bool native_init_refusal(PyObject* raised) {
    if (!PyErr_GivenExceptionMatches(raised, PyExc_TypeError)) return false;
    PyObject* text = PyObject_Str(raised);
    const char* t = text ? PyUnicode_AsUTF8(text) : nullptr;
    const bool refused = t && std::strncmp(t, kNativeInitRefused, sizeof(kNativeInitRefused) - 1) == 0;
    Py_XDECREF(text);
    PyErr_Clear();
    return refused;
}

// The pending error is the dispatcher's refusal: cleared then, kept otherwise.
inline bool native_init_refused() {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyObject* raised = PyErr_GetRaisedException();
    if (native_init_refusal(raised)) {
        Py_DECREF(raised);
        return true;
    }
    PyErr_SetRaisedException(raised);
    return false;
}

inline void native_init_argument_error(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObject* raised = PyErr_GetRaisedException();
    const bool dispatch = native_init_refusal(raised);
    if (!dispatch) {
        PyErr_SetRaisedException(raised);
        return;
    }
    try {
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        py::tuple pos(nargs);
        for (Py_ssize_t i = 0; i < nargs; ++i) pos[static_cast<size_t>(i)] = py::reinterpret_borrow<py::object>(args[i]);
        py::dict kw;
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t i = 0; i < nkw; ++i)
            kw[py::handle(PyTuple_GET_ITEM(kwnames, i))] = py::reinterpret_borrow<py::object>(args[nargs + i]);
        PyObject* sig = native_init_signature(self, nullptr);
        if (!sig) throw py::error_already_set();
        py::object signature = py::reinterpret_steal<py::object>(sig);
        try {
            signature.attr("bind")(*pos, **kw);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError)) throw;
            std::string owner = "__init__()";
            if (nargs > 0) {
                py::object q = py::reinterpret_steal<py::object>(PyType_GetQualName(Py_TYPE(args[0])));
                if (q) owner = utf8_text(q) + ".__init__()";
            }
            Py_DECREF(raised);
            PyErr_SetString(PyExc_TypeError, (owner + " " + utf8_text(py::str(e.value()))).c_str());
            return;
        }
    } catch (py::error_already_set&) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(raised);
}

// pybind11's dispatcher interns each parameter's name on every call that
// passes keywords. A single-overload function whose parameters are all
// named, positional-or-keyword and without *args / **kwargs binds keywords
// the same way as the same values by position, defaults filling the gaps:
// so they are put in place here by interned names made once. Whatever does
// not map plainly (an unknown, repeated or missing argument) goes to the
// dispatcher as given, for its own binding and errors.
inline bool native_init_layout(NativeInit* n) {
    if (n->layout == 0) {
        n->layout = -1;
        py::detail::function_record* r = pybind_record(n->func);
        if (!r || r->next || r->has_args || r->has_kwargs || r->is_new_style_constructor || r->nargs_pos != r->nargs ||
            r->nargs_pos_only > 0 || r->args.size() != r->nargs || r->nargs > 32)
            return false;
        PyObject* names = PyTuple_New(r->nargs);
        if (!names) {
            PyErr_Clear();
            return false;
        }
        for (size_t i = 0; i < r->nargs; ++i) {
            const char* name = r->args[i].name;
            PyObject* s = name && name[0] ? PyUnicode_InternFromString(name) : nullptr;
            if (!s) {
                PyErr_Clear();
                Py_DECREF(names);
                return false;
            }
            PyTuple_SET_ITEM(names, static_cast<Py_ssize_t>(i), s);
        }
        n->names = names;
        n->layout = 1;
    }
    return n->layout > 0;
}

// The call's arguments by position into `out` (the function's parameter
// count), or false where the dispatcher must bind them itself.
inline bool native_init_by_position(NativeInit* n, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                    PyObject** out) {
    if (!native_init_layout(n)) return false;
    py::detail::function_record* r = pybind_record(n->func);
    const Py_ssize_t total = PyTuple_GET_SIZE(n->names);
    if (nargs > total) return false;
    for (Py_ssize_t i = 0; i < total; ++i) out[i] = i < nargs ? args[i] : nullptr;
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t at = -1;
        for (Py_ssize_t i = nargs; i < total && at < 0; ++i)
            if (PyTuple_GET_ITEM(n->names, i) == key) at = i;
        const Py_hash_t h = at < 0 ? PyObject_Hash(key) : 0;  // a str's hash is kept on it
        if (h == -1) {
            PyErr_Clear();
            return false;
        }
        for (Py_ssize_t i = nargs; i < total && at < 0; ++i) {
            PyObject* name = PyTuple_GET_ITEM(n->names, i);
            if (PyObject_Hash(name) != h) continue;
            const int eq = PyUnicode_Compare(name, key);
            if (eq == -1 && PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
            if (eq == 0) at = i;
        }
        if (at < 0 || out[at]) return false;
        out[at] = args[nargs + k];
    }
    for (Py_ssize_t i = nargs; i < total; ++i) {
        if (out[i]) continue;
        out[i] = r->args[static_cast<size_t>(i)].value.ptr();
        if (!out[i]) return false;
    }
    return true;
}

inline PyObject* native_init_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    NativeInit* n = as_native_init(self);
    PyObject* func = n->func;
    PyObject* r;
    PyObject* placed[32];
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0 &&
        native_init_by_position(n, args, PyVectorcall_NARGS(nargsf), kwnames, placed)) {
        r = PyObject_Vectorcall(func, placed, static_cast<size_t>(PyTuple_GET_SIZE(n->names)), nullptr);
        // A conversion the dispatcher refused ran no code of the function:
        // asked again as given, its message shows the call as it was made.
        if (!r && native_init_refused()) r = PyObject_Vectorcall(func, args, nargsf, kwnames);
    } else {
        r = PyObject_Vectorcall(func, args, nargsf, kwnames);
    }
    if (!r && PyErr_ExceptionMatches(PyExc_TypeError) && pybind_record(func))
        native_init_argument_error(self, args, nargsf, kwnames);
    return r;
}

inline void native_init_dealloc(PyObject* o) {
    Py_XDECREF(as_native_init(o)->func);
    Py_XDECREF(as_native_init(o)->signature);
    Py_XDECREF(as_native_init(o)->names);
    PyTypeObject* type = Py_TYPE(o);
    type->tp_free(o);
    Py_DECREF(type);
}

inline PyObject* native_init_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// The pybind11 record of a native function, or nullptr for any other.
inline py::detail::function_record* pybind_record(PyObject* func) {
    if (!PyCFunction_Check(func)) return nullptr;
    PyObject* self = PyCFunction_GET_SELF(func);
    if (!self || !py::detail::is_function_record_PyObject(self)) return nullptr;
    return py::detail::function_record_ptr_from_PyObject(self);
}

// inspect.Signature of a pybind11 function from its parameter record: the
// annotated names and defaults, `*args` / `**kwargs` where it takes them,
// keyword-only parameters after a kw_only marker or *args; an unnamed
// parameter (no py::arg given) is positional-only, named self first. The
// record holds an entry for `*args` only when pybind11 added one.
inline py::object record_signature(const py::detail::function_record& r) {
    py::module_ inspect = py::module_::import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::object empty = Parameter.attr("empty");
    py::list params;
    const size_t nargs = r.nargs;
    const size_t var_pos = r.has_args ? r.nargs_pos : nargs;
    size_t j = 0;  // the next parameter record
    for (size_t i = 0; i < nargs; ++i) {
        if (i == var_pos) {
            if (j < r.args.size() && r.args[j].name && std::string(r.args[j].name) == "args" && !r.args[j].value)
                ++j;
            params.append(Parameter("args", Parameter.attr("VAR_POSITIONAL")));
            continue;
        }
        if (r.has_kwargs && i + 1 == nargs) {
            params.append(Parameter("kwargs", Parameter.attr("VAR_KEYWORD")));
            continue;
        }
        const py::detail::argument_record* a = j < r.args.size() ? &r.args[j++] : nullptr;
        const bool named = a && a->name && a->name[0];
        const std::string name = named ? a->name : (i == 0 ? "self" : "arg" + std::to_string(i));
        const char* kind = (!named || i < r.nargs_pos_only) ? "POSITIONAL_ONLY"
                           : i < r.nargs_pos               ? "POSITIONAL_OR_KEYWORD"
                                                           : "KEYWORD_ONLY";
        py::object dflt = named && a->value ? py::reinterpret_borrow<py::object>(a->value) : empty;
        params.append(Parameter(py::str(name), Parameter.attr(kind), py::arg("default") = dflt));
    }
    return inspect.attr("Signature")(params, py::arg("__validate_parameters__") = false);
}

inline PyObject* native_init_signature(PyObject* o, void*) {
    NativeInit* n = as_native_init(o);
    if (!n->signature) {
        try {
            py::detail::function_record* r = pybind_record(n->func);
            py::object sig;
            if (r) {
                sig = record_signature(*r);
            } else {
                py::module_ inspect = py::module_::import("inspect");
                try {
                    sig = inspect.attr("signature")(py::handle(n->func));
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_ValueError)) throw;
                    // No signature text: whatever the function accepts.
                    py::object P = inspect.attr("Parameter");
                    sig = inspect.attr("Signature")(py::make_tuple(
                        P("self", P.attr("POSITIONAL_ONLY")), P("args", P.attr("VAR_POSITIONAL")),
                        P("kwargs", P.attr("VAR_KEYWORD"))));
                }
            }
            n->signature = sig.release().ptr();
        } catch (py::error_already_set& e) {
            e.restore();
            return nullptr;
        } catch (const std::exception& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
            return nullptr;
        }
    }
    return Py_NewRef(n->signature);
}

inline PyObject* native_init_name(PyObject*, void*) { return PyUnicode_FromString("__init__"); }

// The function's own documentation: a pybind11 function's text without the
// signature lines pybind11 prepends, a fastcall function's as it is.
inline PyObject* native_init_doc(PyObject* o, void*) {
    PyObject* func = as_native_init(o)->func;
    if (py::detail::function_record* r = pybind_record(func)) {
        if (r->doc && r->doc[0]) return PyUnicode_FromString(r->doc);
        Py_RETURN_NONE;
    }
    return PyObject_GetAttrString(func, "__doc__");
}

inline PyTypeObject* native_init_type() {
    static PyTypeObject* type = nullptr;
    if (!type) {
        static PyGetSetDef getset[] = {
            {"__signature__", native_init_signature, nullptr, nullptr, nullptr},
            {"__name__", native_init_name, nullptr, nullptr, nullptr},
            {"__qualname__", native_init_name, nullptr, nullptr, nullptr},
            {"__doc__", native_init_doc, nullptr, nullptr, nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
        };
        static PyMemberDef members[] = {
            {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(NativeInit, vectorcall), Py_READONLY, nullptr},
            {nullptr, 0, 0, 0, nullptr},
        };
        static PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void*>(native_init_dealloc)},
            {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
            {Py_tp_descr_get, reinterpret_cast<void*>(native_init_get)},
            {Py_tp_getset, getset},
            {Py_tp_members, members},
            {0, nullptr},
        };
        static PyType_Spec spec = {"builtins.native_init", static_cast<int>(sizeof(NativeInit)), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
                                   slots};
        PyObject* t = PyType_FromSpec(&spec);
        if (!t) throw py::error_already_set();
        type = reinterpret_cast<PyTypeObject*>(t);  // for the module's lifetime
    }
    return type;
}

// `func` (called with the instance first) as a class's __init__.
inline py::object native_init(py::object func) {
    PyTypeObject* type = native_init_type();
    PyObject* o = type->tp_alloc(type, 0);
    if (!o) throw py::error_already_set();
    NativeInit* n = as_native_init(o);
    n->vectorcall = native_init_call;
    n->func = func.release().ptr();
    n->signature = nullptr;
    n->names = nullptr;
    n->layout = 0;
    return py::reinterpret_steal<py::object>(o);
}

}  // namespace detail

// A C++ callable as a method object for a class namespace that does not
// exist yet (types.new_class / make_dataclass bodies): an instancemethod
// around a pybind11 function, so it binds `self` like a Python function.
// Argument annotations in `args` name the parameters after `self`. An
// `__init__` becomes a native_init, so that the class shows its signature.
template <typename F, typename... Args>
py::object method_object(const char* name, F&& f, const Args&... args) {
    py::cpp_function cf = [&]() {
        if constexpr (sizeof...(Args) == 0)
            return py::cpp_function(as_function(std::forward<F>(f)), py::name(pybind_safe_name(name)));
        else
            return py::cpp_function(as_function(std::forward<F>(f)), py::name(pybind_safe_name(name)),
                                    py::arg("self"), args...);
    }();
    if (std::string(name) == "__init__") return detail::native_init(std::move(cf));
    PyObject* m = PyInstanceMethod_New(cf.ptr());
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

// A raw vectorcall-style method (METH_FASTCALL | METH_KEYWORDS) wrapped as an
// instancemethod: the cheapest way to put a hot C++ entry point on a Python
// class. `def` must have static storage duration. The C function receives the
// instance as args[0]. An `__init__` becomes a native_init (its signature is
// the text in its documentation).
inline py::object fastcall_method(PyMethodDef* def) {
    PyObject* f = PyCFunction_NewEx(def, nullptr, nullptr);
    if (!f) throw py::error_already_set();
    if (std::string(def->ml_name) == "__init__") return detail::native_init(py::reinterpret_steal<py::object>(f));
    PyObject* m = PyInstanceMethod_New(f);
    Py_DECREF(f);
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

// Exception-translating trampoline for raw fastcall entry points. Write the
// hot function as
//     py::object my_fn(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// (args[0] is `self` when used as a method; a function of a module whose
// per-row code avoids pybind11 returns a tmn::ref instead) and declare
//     static PyMethodDef def = TMN_FASTCALL_DEF("name", my_fn, "doc");
//     ns["name"] = tmn::fastcall_method(&def);      // a method on a class
//     m.attr("name") = tmn::fastcall_function(&def); // a module-level function
template <auto Fn>
PyObject* fastcall_trampoline(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                              PyObject* kwnames) {
    static_assert(std::is_invocable_v<decltype(Fn), PyObject* const*, Py_ssize_t, PyObject*>);
    try {
        if constexpr (std::is_same_v<decltype(Fn(args, 0, kwnames)), ref>)
            return Fn(args, PyVectorcall_NARGS(nargsf), kwnames).release();
        else
            return Fn(args, PyVectorcall_NARGS(nargsf), kwnames).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (const py::builtin_exception& e) {
        e.set_error();
        return nullptr;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

#define TMN_FASTCALL_DEF(name, fn, doc)                                                    \
    PyMethodDef {                                                                          \
        name,                                                                              \
            reinterpret_cast<PyCFunction>(                                                 \
                reinterpret_cast<void (*)(void)>(&::tmn::fastcall_trampoline<&fn>)),       \
            METH_FASTCALL | METH_KEYWORDS, doc                                             \
    }

inline py::object fastcall_function(PyMethodDef* def) {
    PyObject* f = PyCFunction_NewEx(def, nullptr, nullptr);
    if (!f) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(f);
}

namespace detail {

inline py::object native_function_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // args[0] is the native_function object; the rest go to the wrapped callable.
    PyObject* dict = PyObject_GenericGetDict(args[0], nullptr);
    if (!dict) throw py::error_already_set();
    py::object d = py::reinterpret_steal<py::object>(dict);
    PyObject* target = PyDict_GetItemString(d.ptr(), "__wrapped__");
    if (!target) {
        PyErr_SetString(PyExc_TypeError, "native function has no __wrapped__ callable");
        throw py::error_already_set();
    }
    PyObject* r = PyObject_Vectorcall(target, args + 1, static_cast<size_t>(nargs - 1), kwnames);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

inline py::object native_function_get(py::object self, py::object obj, py::object /*owner*/) {
    if (obj.is_none()) return self;
    return py::module_::import("types").attr("MethodType")(self, obj);
}

}  // namespace detail

// inspect.Signature of positional-or-keyword parameters `names`, each with
// its annotation from `annotations` when it has one (and the return's).
inline py::object make_signature(std::initializer_list<const char*> names, py::dict annotations) {
    py::module_ inspect = py::module_::import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::object kind = Parameter.attr("POSITIONAL_OR_KEYWORD");
    py::object empty = Parameter.attr("empty");
    py::list params;
    for (const char* n : names) {
        py::str key(n);
        py::object ann = annotations.contains(key) ? py::object(annotations[key]) : empty;
        params.append(Parameter(key, kind, py::arg("annotation") = ann));
    }
    py::str ret("return");
    py::object rann = annotations.contains(ret) ? py::object(annotations[ret]) : inspect.attr("Signature").attr("empty");
    return inspect.attr("Signature")(params, py::arg("return_annotation") = rann);
}

// The class of annotated_function objects, made once per module.
inline py::object native_function_class() {
    static PyObject* cls = nullptr;
    if (!cls) {
        static PyMethodDef call_def = TMN_FASTCALL_DEF("__call__", detail::native_function_call,
                                                       "Call the wrapped function.");
        py::dict ns;
        ns["__module__"] = py::str("builtins");
        ns["__qualname__"] = py::str("native_function");
        ns["__doc__"] = py::str("A native function with writable metadata; binds like a Python function.");
        ns["__call__"] = fastcall_method(&call_def);
        ns["__get__"] = method_object("__get__", &detail::native_function_get, py::arg("obj"),
                                      py::arg("owner") = py::none());
        ns["__repr__"] = method_object("__repr__", [](py::object self) {
            return py::str("<native function " + str(self.attr("__qualname__")) + ">");
        });
        cls = builtins().attr("type")(py::str("native_function"), py::make_tuple(builtins().attr("object")), ns)
                  .release().ptr();
    }
    return py::reinterpret_borrow<py::object>(cls);
}

// A Python-level callable around a C++ function whose metadata can be set:
// __name__, __qualname__, __module__, __doc__ (exactly as given, with no
// signature line), __annotations__, and __signature__ when the caller sets one.
// Stored on a class it binds `self` like a function, so `f` then takes self first.
inline py::object annotated_function(py::object f, const char* name, py::object module_name,
                                     const char* doc, py::dict annotations,
                                     const char* qualname = nullptr) {
    py::object obj = native_function_class()();
    obj.attr("__wrapped__") = f;
    obj.attr("__name__") = py::str(name);
    obj.attr("__qualname__") = py::str(qualname ? qualname : name);
    obj.attr("__module__") = module_name;
    obj.attr("__doc__") = doc ? py::object(py::str(doc)) : py::object(py::none());
    obj.attr("__annotations__") = annotations;
    return obj;
}

// True when the calling thread's stack is nearly used up. The interpreter's
// recursion limit counts levels, not bytes: a thread started with a small
// stack (threading.stack_size) runs out long before the limit when each
// level is a native frame of a graph walk. The floor keeps a reserve for
// raising the error and for the Python code one level may call.
inline bool stack_nearly_exhausted() {
    struct Floor {
        uintptr_t addr = 0;
        bool known = false;
    };
    thread_local Floor floor;
    if (!floor.known) {
        floor.known = true;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* low = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &low, &size) == 0 && low && size) {
                const size_t reserve = std::min<size_t>(size / 4, 256 * 1024);
                floor.addr = reinterpret_cast<uintptr_t>(low) + reserve;
            }
            pthread_attr_destroy(&attr);
        }
    }
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < floor.addr;
}

// Bounded recursion for walking untrusted nested payloads: RAII around
// Py_EnterRecursiveCall, plus a check of the stack actually left, so a
// self-containing or very deep input ends in RecursionError instead of a
// crashed process, whatever stack the calling thread was given.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) {
        if (stack_nearly_exhausted()) {
            PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
            throw py::error_already_set();
        }
        if (Py_EnterRecursiveCall(where) != 0) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace tmn
