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
std::string utf8_text(py::handle s);

// str(obj) as std::string.
inline std::string str(py::handle obj) { return utf8_text(py::str(obj)); }

// The repr of a Python object as std::string (what Python messages show).
inline std::string repr(py::handle obj) { return utf8_text(py::repr(obj)); }

// The bare type name of an object, as `type(obj).__name__`.
std::string type_name(py::handle obj);

// Raise `exc_type(message)` as a Python exception from C++.
[[noreturn]] void raise(py::handle exc_type, const std::string& message);

// Raise with an already-built exception instance (e.g. one carrying extra fields).
[[noreturn]] inline void raise_instance(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// A namespace dict that places the class in `module` (for __module__ / pickling).
py::dict class_namespace(const py::module_& module, const char* doc = nullptr);

namespace detail {

// BaseException pickles as type(self)(*self.args), which an __init__ of
// other parameters refuses or garbles (its message is the only arg). Such
// an exception is rebuilt as copy rebuilds an object instead: __new__ with
// its args (kept by BaseException without calling __init__), then its
// attributes.
PyObject* exception_reduce(PyObject*, PyObject* self);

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
py::object make_class(py::module_& module, const char* name, py::tuple bases, py::dict ns);

// A typing.Protocol (or other class built by metaclass) whose namespace is
// complete before the class exists, so typing records every member as part
// of the protocol; `bases` names Protocol itself or protocols it extends.
// The class is also stored on `module`.
py::object make_protocol(py::module_& module, const char* name, py::tuple bases,
                         py::dict members, py::dict annotations, const char* doc);

// An exception class deriving from `base` (Exception, ValueError, ...).
py::object make_exception(py::module_& module, const char* name, py::handle base,
                          const char* doc = nullptr);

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
PyObject* native_init_signature(PyObject* o, void*);

// pybind11 answers arguments that fit no overload with "init(): incompatible
// function arguments" and a dump of its records. A constructor called with a
// missing, surplus or unknown argument says so as a Python function would:
// "LongitudinalMean.__init__() missing a required argument: 'N_alloc'".
// Arguments that bind but fail a conversion keep pybind11's message.
constexpr const char kNativeInitRefused[] = "init(): incompatible function arguments";

// Whether `raised` is the dispatcher's refusal of the arguments.
bool native_init_refusal(PyObject* raised);

// The pending error is the dispatcher's refusal: cleared then, kept otherwise.
bool native_init_refused();

void native_init_argument_error(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames);

// pybind11's dispatcher interns each parameter's name on every call that
// passes keywords. A single-overload function whose parameters are all
// named, positional-or-keyword and without *args / **kwargs binds keywords
// the same way as the same values by position, defaults filling the gaps:
// so they are put in place here by interned names made once. Whatever does
// not map plainly (an unknown, repeated or missing argument) goes to the
// dispatcher as given, for its own binding and errors.
bool native_init_layout(NativeInit* n);

// The call's arguments by position into `out` (the function's parameter
// count), or false where the dispatcher must bind them itself.
bool native_init_by_position(NativeInit* n, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                             PyObject** out);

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

void native_init_dealloc(PyObject* o);

PyObject* native_init_get(PyObject* self, PyObject* obj, PyObject*);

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
py::object record_signature(const py::detail::function_record& r);

PyObject* native_init_signature(PyObject* o, void*);

PyObject* native_init_name(PyObject*, void*);

// The function's own documentation: a pybind11 function's text without the
// signature lines pybind11 prepends, a fastcall function's as it is.
PyObject* native_init_doc(PyObject* o, void*);

PyTypeObject* native_init_type();

// `func` (called with the instance first) as a class's __init__.
py::object native_init(py::object func);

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
py::object fastcall_method(PyMethodDef* def);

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

py::object fastcall_function(PyMethodDef* def);

namespace detail {

py::object native_function_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

py::object native_function_get(py::object self, py::object obj, py::object /*owner*/);

}  // namespace detail

// inspect.Signature of positional-or-keyword parameters `names`, each with
// its annotation from `annotations` when it has one (and the return's).
py::object make_signature(std::initializer_list<const char*> names, py::dict annotations);

// The class of annotated_function objects, made once per module.
py::object native_function_class();

// A Python-level callable around a C++ function whose metadata can be set:
// __name__, __qualname__, __module__, __doc__ (exactly as given, with no
// signature line), __annotations__, and __signature__ when the caller sets one.
// Stored on a class it binds `self` like a function, so `f` then takes self first.
py::object annotated_function(py::object f, const char* name, py::object module_name,
                              const char* doc, py::dict annotations,
                              const char* qualname = nullptr);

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
