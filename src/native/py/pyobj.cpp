// The bodies of pyobj.hpp's class set-up, signature and error helpers,
// compiled once instead of in every module unit that includes the header
// (each module links this unit, so each still has its own copy and its own
// static state, such as the native_init type).
#include "py/pyobj.hpp"
#include "py/fastcall_args.hpp"

namespace tmn {

// Returns a copy of the text, because the buffer from PyUnicode_AsUTF8AndSize belongs to the str
// object. Only an encoding error leads to the second attempt; any other failure is thrown as it
// stands.
std::string utf8_text(py::handle s) {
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

std::string type_name(py::handle obj) {
    return utf8_text(py::str(py::type::handle_of(obj).attr("__name__")));
}

// PyErr_SetObject makes the error pending, and constructing error_already_set then takes it over,
// so the C++ exception carries it until a boundary such as fastcall_trampoline restores it.
[[noreturn]] void raise(py::handle exc_type, const std::string& message) {
    PyErr_SetObject(exc_type.ptr(), py::str(message).ptr());
    throw py::error_already_set();
}

// With a null doc no __doc__ key is written at all. make_class keeps a __module__ that is already
// present, so the one set here wins.
py::dict class_namespace(const py::module_& module, const char* doc) {
    py::dict ns;
    ns["__module__"] = module.attr("__name__");
    if (doc) ns["__doc__"] = py::str(doc);
    return ns;
}

namespace detail {
// Builds (copyreg.__newobj__, (cls, *args), __dict__). For an exception E whose args are ("x", 3),
// that is (__newobj__, (E, "x", 3), state), and loading it runs E.__new__(E, "x", 3) and then
// restores the attributes. The instance arrives as the second parameter because the function is
// METH_O and is bound by an instancemethod.
PyObject* exception_reduce(PyObject*, PyObject* self) {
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
    // PyTuple_SET_ITEM steals a reference and both the type and the items below are borrowed, so
    // each needs its own increment first.
    Py_INCREF(cls);
    PyTuple_SET_ITEM(newargs, 0, cls);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(args, i);
        Py_INCREF(item);
        PyTuple_SET_ITEM(newargs, i + 1, item);
    }
    Py_DECREF(args);
    // Each step runs only if the one before it succeeded, so the first failure leaves its Python
    // error pending and newobj null. The single check below then releases whatever was obtained.
    PyObject* state = PyObject_GenericGetDict(self, nullptr);
    PyObject* copyreg = state ? PyImport_ImportModule("copyreg") : nullptr;
    PyObject* newobj = copyreg ? PyObject_GetAttrString(copyreg, "__newobj__") : nullptr;
    Py_XDECREF(copyreg);
    if (!newobj) {
        Py_DECREF(newargs);
        Py_XDECREF(state);
        return nullptr;
    }
    // The N format hands over the references to newobj, newargs and state, so none of them is
    // released here.
    return Py_BuildValue("(NNN)", newobj, newargs, state);
}

}  // namespace detail
py::object make_class(py::module_& module, const char* name, py::tuple bases, py::dict ns) {
    if (!ns.contains("__module__")) ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = py::str(name);
    // The reducer is added only when the namespace defines its own __init__ and no __reduce__, so
    // a class that chooses its own pickling keeps it. One exception type among the bases is
    // enough.
    if (ns.contains("__init__") && !ns.contains("__reduce__") && detail::derives_from_exception(bases)) {
        PyObject* f = PyCFunction_NewEx(&detail::exception_reduce_def, nullptr, nullptr);
        if (!f) throw py::error_already_set();
        // A builtin function does not bind to an instance when it is read from a class. The
        // instancemethod wrapper supplies self, and it holds its own reference to f, hence the
        // release that follows.
        PyObject* m = PyInstanceMethod_New(f);
        Py_DECREF(f);
        if (!m) throw py::error_already_set();
        ns["__reduce__"] = py::reinterpret_steal<py::object>(m);
    }
    py::object cls = builtins().attr("type")(py::str(name), bases, ns);
    module.attr(name) = cls;
    return cls;
}

py::object make_protocol(py::module_& module, const char* name, py::tuple bases,
                         py::dict members, py::dict annotations, const char* doc) {
    // This is a second handle to the caller's dict, not a copy, so the keys set below also appear
    // in the dict that was passed as members.
    py::dict ns = members;
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = py::str(name);
    ns["__doc__"] = py::str(doc);
    ns["__annotations__"] = annotations;
    // types.new_class calls this body with the empty namespace before the metaclass runs. Filling
    // it there is what lets the metaclass see all members at creation; attributes set afterwards
    // would come too late for that.
    py::cpp_function body([ns](py::dict target) { target.attr("update")(ns); });
    py::object cls = py::module_::import("types").attr("new_class")(py::str(name), bases, py::dict(), body);
    module.attr(name) = cls;
    return cls;
}

py::object make_exception(py::module_& module, const char* name, py::handle base,
                          const char* doc) {
    py::dict ns = class_namespace(module, doc);
    // The namespace holds no __init__, so make_class adds no __reduce__ and the new class pickles
    // the way its base does.
    return make_class(module, name, py::make_tuple(base), ns);
}

namespace detail {
// Compares only the start of the message, since pybind11 appends its list of signatures; the minus
// one leaves the terminating null out of the comparison. The caller keeps its reference to raised
// and must have taken it out of the error indicator first, as the indicator is cleared here if the
// text cannot be read.
bool native_init_refusal(PyObject* raised) {
    if (!PyErr_GivenExceptionMatches(raised, PyExc_TypeError)) return false;
    PyObject* text = PyObject_Str(raised);
    const char* t = text ? PyUnicode_AsUTF8(text) : nullptr;
    const bool refused = t && std::strncmp(t, kNativeInitRefused, sizeof(kNativeInitRefused) - 1) == 0;
    Py_XDECREF(text);
    PyErr_Clear();
    return refused;
}

bool native_init_refused() {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    // Fetching the exception transfers ownership and empties the indicator. From here it is either
    // released, when it was a refusal, or handed back by PyErr_SetRaisedException, which steals
    // the reference.
    PyObject* raised = PyErr_GetRaisedException();
    if (native_init_refusal(raised)) {
        Py_DECREF(raised);
        return true;
    }
    PyErr_SetRaisedException(raised);
    return false;
}

// Called with a TypeError pending, and leaves an error pending on every path. A dispatcher refusal
// is tested by binding the same arguments to the function's signature: if that fails, the binding
// message replaces the refusal, and if it succeeds, the arguments had the right shape and the
// original error returns.
void native_init_argument_error(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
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
        // In a vectorcall the keyword values follow the positional ones. With nargs 2 and kwnames
        // ("a", "b"), the values are args[2] and args[3].
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t i = 0; i < nkw; ++i)
            kw[py::handle(PyTuple_GET_ITEM(kwnames, i))] = py::reinterpret_borrow<py::object>(args[nargs + i]);
        PyObject* sig = native_init_signature(self, nullptr);
        if (!sig) throw py::error_already_set();
        py::object signature = py::reinterpret_steal<py::object>(sig);
        try {
            signature.attr("bind")(*pos, **kw);
        } catch (py::error_already_set& e) {
            // Any other exception goes to the outer handler, which drops it so that the original
            // refusal is reported.
            if (!e.matches(PyExc_TypeError)) throw;
            std::string owner = "__init__()";
            // args[0] is the instance being initialised, so a subclass is named by its own type.
            // For a class Foo the result reads like "Foo.__init__() got an unexpected keyword
            // argument 'y'".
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
    // Reached when the arguments did bind or when the check itself failed. The call gives the
    // reference in raised back to the interpreter.
    PyErr_SetRaisedException(raised);
}

bool native_init_layout(NativeInit* n) {
    if (n->layout == 0) {
        // Recorded before any test, so each early return below settles the answer for good and
        // later calls do not examine the record again.
        n->layout = -1;
        py::detail::function_record* r = pybind_record(n->func);
        // Rules out functions without a record, overload chains, variadic, keyword-only or
        // positional-only parameters, and records that do not name every parameter. The limit of
        // 32 is the size of the placed array in native_init_call; raising one requires raising the
        // other.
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
            // Interning lets the usual keyword lookup succeed by comparing pointers. A null or
            // empty name gives up the whole layout, and releasing the partly filled tuple frees
            // the names made so far.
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

// Needs a non-null kwnames. Take parameters (self, a, b) with b defaulting to 5, called as (inst,
// a=1): out starts as inst, null, null; the keyword fills slot 1 and the default fills slot 2. The
// pointers in out are borrowed from args or the function record, and after a false return out may
// be half filled and must not be used.
bool native_init_by_position(NativeInit* n, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                             PyObject** out) {
    if (!native_init_layout(n)) return false;
    py::detail::function_record* r = pybind_record(n->func);
    const Py_ssize_t total = PyTuple_GET_SIZE(n->names);
    if (nargs > total) return false;
    for (Py_ssize_t i = 0; i < total; ++i) out[i] = i < nargs ? args[i] : nullptr;
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        // The search starts at nargs, so a keyword naming a parameter already given by position is
        // not found. For (inst, 1, a=2) it ends with at still -1, and the dispatcher reports the
        // clash.
        Py_ssize_t at = -1;
        for (Py_ssize_t i = nargs; i < total && at < 0; ++i)
            if (PyTuple_GET_ITEM(n->names, i) == key) at = i;
        // The hash is needed only when no name was the identical object. Python reserves -1 for a
        // failed hash, and the 0 used after a match cannot be mistaken for it.
        const Py_hash_t h = at < 0 ? PyObject_Hash(key) : 0;  // a str's hash is kept on it
        if (h == -1) {
            PyErr_Clear();
            return false;
        }
        for (Py_ssize_t i = nargs; i < total && at < 0; ++i) {
            PyObject* name = PyTuple_GET_ITEM(n->names, i);
            if (PyObject_Hash(name) != h) continue;
            const int eq = PyUnicode_Compare(name, key);
            // PyUnicode_Compare returns -1 both for "less than" and for an error, so the indicator
            // has to be consulted as well.
            if (eq == -1 && PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
            if (eq == 0) at = i;
        }
        // Refuses an unknown name, or a slot that an earlier keyword has already filled.
        if (at < 0 || out[at]) return false;
        out[at] = args[nargs + k];
    }
    for (Py_ssize_t i = nargs; i < total; ++i) {
        if (out[i]) continue;
        // A parameter without a default has a null value in the record, which means a required
        // argument was not given.
        out[i] = r->args[static_cast<size_t>(i)].value.ptr();
        if (!out[i]) return false;
    }
    return true;
}

// The type is created from a spec, so each instance owns a reference to it. The type is read
// before the memory is freed and released last. signature and names are null until first needed.
void native_init_dealloc(PyObject* o) {
    Py_XDECREF(as_native_init(o)->func);
    Py_XDECREF(as_native_init(o)->signature);
    Py_XDECREF(as_native_init(o)->names);
    PyTypeObject* type = Py_TYPE(o);
    type->tp_free(o);
    Py_DECREF(type);
}

// Reading through the class gives the object itself; reading through an instance gives a bound
// method, whose call passes that instance as args[0].
PyObject* native_init_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

py::object record_signature(const py::detail::function_record& r) {
    py::module_ inspect = py::module_::import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::object empty = Parameter.attr("empty");
    py::list params;
    const size_t nargs = r.nargs;
    // Without *args this equals nargs, an index the loop never reaches.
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
        // j advances separately from i because the *args slot may have no record of its own. Once
        // the records run out, a is null and the parameter counts as unnamed.
        const py::detail::argument_record* a = j < r.args.size() ? &r.args[j++] : nullptr;
        const bool named = a && a->name && a->name[0];
        // Unnamed parameters become "self" at index 0 and, for example, "arg2" at index 2. They
        // are positional-only, since no caller could pass them by keyword.
        const std::string name = named ? a->name : (i == 0 ? "self" : "arg" + std::to_string(i));
        const char* kind = (!named || i < r.nargs_pos_only) ? "POSITIONAL_ONLY"
                           : i < r.nargs_pos               ? "POSITIONAL_OR_KEYWORD"
                                                           : "KEYWORD_ONLY";
        py::object dflt = named && a->value ? py::reinterpret_borrow<py::object>(a->value) : empty;
        params.append(Parameter(py::str(name), Parameter.attr(kind), py::arg("default") = dflt));
    }
    // Validation is off because inspect would otherwise reject orders a C++ binding may have, such
    // as a parameter without a default after one that has one.
    return inspect.attr("Signature")(params, py::arg("__validate_parameters__") = false);
}

// Made once and cached in the object. A failure leaves the cache null, so the next request tries
// again. Exceptions are turned into a pending Python error and a null return, as the interpreter
// calls this as a C getter.
PyObject* native_init_signature(PyObject* o, void*) {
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
    // The caller gets its own reference while the object keeps the cached one.
    return Py_NewRef(n->signature);
}

PyObject* native_init_name(PyObject*, void*) { return PyUnicode_FromString("__init__"); }

// The function's own documentation: a pybind11 function's text without the
// signature lines pybind11 prepends, a fastcall function's as it is.
PyObject* native_init_doc(PyObject* o, void*) {
    PyObject* func = as_native_init(o)->func;
    if (py::detail::function_record* r = pybind_record(func)) {
        if (r->doc && r->doc[0]) return PyUnicode_FromString(r->doc);
        Py_RETURN_NONE;
    }
    return PyObject_GetAttrString(func, "__doc__");
}

// Built on first use and then shared. The method-descriptor flag lets the interpreter call an
// instance with self as the first argument without creating a bound method, which is valid only
// while native_init_get binds in the same way.
PyTypeObject* native_init_type() {
    static PyTypeObject* type = nullptr;
    if (!type) {
        static PyGetSetDef getset[] = {
            {"__signature__", native_init_signature, nullptr, nullptr, nullptr},
            {"__name__", native_init_name, nullptr, nullptr, nullptr},
            {"__qualname__", native_init_name, nullptr, nullptr, nullptr},
            {"__doc__", native_init_doc, nullptr, nullptr, nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
        };
        // PyType_FromSpec takes the vectorcall offset from this specially named member; it tells
        // the interpreter where each instance stores its function pointer.
        static PyMemberDef members[] = {
            {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(NativeInit, vectorcall), Py_READONLY, nullptr},
            {nullptr, 0, 0, 0, nullptr},
        };
        // PyVectorcall_Call unpacks a tuple-and-dict call and forwards it to the instance's
        // vectorcall pointer, so both call styles end in native_init_call.
        static PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void*>(native_init_dealloc)},
            {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
            {Py_tp_descr_get, reinterpret_cast<void*>(native_init_get)},
            {Py_tp_getset, getset},
            {Py_tp_members, members},
            {0, nullptr},
        };
        // Only native_init() makes one: an instance from the type itself
        // would hold no function for its call, signature or doc to read.
        static PyType_Spec spec = {"builtins.native_init", static_cast<int>(sizeof(NativeInit)), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
                                       Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                   slots};
        PyObject* t = PyType_FromSpec(&spec);
        if (!t) throw py::error_already_set();
        type = reinterpret_cast<PyTypeObject*>(t);  // for the module's lifetime
    }
    return type;
}

// Allocates through tp_alloc because the type cannot be instantiated from Python. The object takes
// over the reference to func, and vectorcall must be set before the object is called.
py::object native_init(py::object func) {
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
py::object fastcall_method(PyMethodDef* def) {
    PyObject* f = PyCFunction_NewEx(def, nullptr, nullptr);
    if (!f) throw py::error_already_set();
    // The builtin has no pybind11 record, so native_init_call passes its arguments straight
    // through and leaves its errors unchanged.
    if (std::string(def->ml_name) == "__init__") return detail::native_init(py::reinterpret_steal<py::object>(f));
    PyObject* m = PyInstanceMethod_New(f);
    Py_DECREF(f);
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

// Unlike fastcall_method this adds no binding wrapper, so args[0] is the caller's first argument.
// The function object keeps the def pointer, so def must outlive it.
py::object fastcall_function(PyMethodDef* def) {
    PyObject* f = PyCFunction_NewEx(def, nullptr, nullptr);
    if (!f) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(f);
}

namespace detail {
py::object native_function_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // args[0] is the native_function object; the rest go to the wrapped callable.
    PyObject* dict = PyObject_GenericGetDict(args[0], nullptr);
    if (!dict) throw py::error_already_set();
    py::object d = py::reinterpret_steal<py::object>(dict);
    // The lookup returns a borrowed reference from the instance dict, which annotated_function
    // fills.
    PyObject* target = PyDict_GetItemString(d.ptr(), "__wrapped__");
    if (!target) {
        PyErr_SetString(PyExc_TypeError, "native function has no __wrapped__ callable");
        throw py::error_already_set();
    }
    // Moving the start by one drops the function object and shifts the keyword values with it:
    // with nargs 3 and one keyword, args[3] becomes index 2 of the new array, just after the two
    // remaining positional values.
    PyObject* r = PyObject_Vectorcall(target, args + 1, static_cast<size_t>(nargs - 1), kwnames);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object native_function_get(py::object self, py::object obj, py::object /*owner*/) {
    if (obj.is_none()) return self;
    return py::module_::import("types").attr("MethodType")(self, obj);
}

}  // namespace detail
// For names x and y with annotations {"x": int, "return": str} the result is (x: int, y) -> str.
// Names without an annotation get inspect's empty marker, which differs from an annotation of
// None.
py::object make_signature(std::initializer_list<const char*> names, py::dict annotations) {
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

py::object native_function_class() {
    static PyObject* cls = nullptr;
    if (!cls) {
        // Static because the builtin made from it keeps a pointer to this definition.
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
        // Created through type, so instances have a __dict__ that holds __wrapped__ and the
        // writable metadata. The released reference keeps the class alive for later calls.
        cls = builtins().attr("type")(py::str("native_function"), py::make_tuple(builtins().attr("object")), ns)
                  .release().ptr();
    }
    return py::reinterpret_borrow<py::object>(cls);
}

py::object annotated_function(py::object f, const char* name, py::object module_name,
                              const char* doc, py::dict annotations,
                              const char* qualname) {
    py::object obj = native_function_class()();
    // native_function_call looks this attribute up on each call, and inspect.signature follows it
    // when no __signature__ is set.
    obj.attr("__wrapped__") = f;
    obj.attr("__name__") = py::str(name);
    obj.attr("__qualname__") = py::str(qualname ? qualname : name);
    obj.attr("__module__") = module_name;
    // None is stored explicitly; otherwise reading __doc__ would fall back to the text of the
    // native_function class.
    obj.attr("__doc__") = doc ? py::object(py::str(doc)) : py::object(py::none());
    obj.attr("__annotations__") = annotations;
    return obj;
}


// fastcall_args.hpp

void bind_args_worded(const ArgWording& wording, const char* fname, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames, const char* const* params, int nparams,
                      int nreq, PyObject** out) {
    // Null marks a parameter as not given. The checks below depend on it, and optional parameters
    // that stay null are left for the caller to handle. Filled slots are borrowed from args.
    for (int i = 0; i < nparams; ++i) out[i] = nullptr;
    const std::string f(fname);
    if (nargs > nparams) {
        // kFromTo counts self and the others do not. With nparams 2, nreq 1 and nargs 3 it says
        // "takes from 2 to 3 positional arguments but 4 were given", while kAtMost says "takes at
        // most 2 arguments (3 given)". Each case throws, so none falls through, and the copy below
        // cannot run past out.
        switch (wording.count) {
            case ArgWording::kFromTo:
                raise(PyExc_TypeError, f + "() takes from " + std::to_string(nreq + 1) + " to " +
                                           std::to_string(nparams + 1) + " positional arguments but " +
                                           std::to_string(nargs + 1) + " were given");
            case ArgWording::kAtMost:
                raise(PyExc_TypeError, f + "() takes at most " + std::to_string(nparams) + " arguments (" +
                                           std::to_string(nargs) + " given)");
            case ArgWording::kExactly:
                raise(PyExc_TypeError, f + "() takes exactly " + std::to_string(nparams) + " arguments (" +
                                           std::to_string(nargs) + " given)");
        }
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    const Py_ssize_t nk = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t j = 0; j < nk; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        int found = -1;
        for (int i = 0; i < nparams && found < 0; ++i)
            if (PyUnicode_CompareWithASCIIString(key, params[i]) == 0) found = i;
        if (found < 0) raise(PyExc_TypeError, f + "() got an unexpected keyword argument '" + str(key) + "'");
        // The slot may have been filled by position or by an earlier keyword; for a first
        // parameter a, the call (1, a=2) ends here.
        if (out[found])
            raise(PyExc_TypeError, f + "() got multiple values for argument '" + params[found] + "'");
        out[found] = args[nargs + j];
    }
    // Only the first nreq parameters are required, and the first one left empty is the one
    // reported.
    for (int i = 0; i < nreq; ++i)
        if (!out[i])
            raise(PyExc_TypeError,
                  f + (wording.colon ? "() missing required argument: '" : "() missing required argument '") +
                      params[i] + "'");
}

// Without an object the function name introduces the message; otherwise the object's _name does. A
// failed attribute lookup is cleared, so that the error being worded is not replaced by another.
std::string kargs::Who::text() const {
    if (!self) return fname;
    PyObject* n = PyObject_GetAttrString(self, "_name");
    if (!n) {
        PyErr_Clear();
        return "Rotation";
    }
    py::object name = py::reinterpret_steal<py::object>(n);
    return "Rotation '" + tmn::str(name) + "'";
}

}  // namespace tmn
