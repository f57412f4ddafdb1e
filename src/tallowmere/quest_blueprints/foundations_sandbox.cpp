// The template sandbox: while a worker thread runs template code, the
// process-wide file-open, SQLite-connect and URL-open entry points refuse to
// work for that thread. It guards against a template's accidental direct I/O;
// it is not containment: templates run in-process with the user's rights, a
// thread started inside the block is not sandboxed, and a nested block's exit
// unguards the outer one.

#include "foundations.hpp"

namespace tmn::blueprints::found {

namespace {

// Interned name objects, held as raw owned pointers that this code does not release, so they stay
// valid for the life of the process and no destructor runs at interpreter shutdown.
struct SandboxNames {
    PyObject *lock, *threads, *active, *original_open, *original_sqlite_connect, *original_urllib_urlopen, *ident;
};

// Built on the first call, with the interpreter lock held. If interning throws, the static stays
// unset and the next call tries again.
const SandboxNames& sn() {
    static const SandboxNames n = [] {
        auto s = [](const char* t) {
            PyObject* p = PyUnicode_InternFromString(t);
            if (!p) throw py::error_already_set();
            return p;
        };
        // Filled by position: the order here must match the member order above, or a guard would
        // silently look up the wrong global.
        return SandboxNames{s("_template_sandbox_lock"),  s("_template_sandbox_threads"),
                            s("_template_sandbox_active"), s("_original_open"),
                            s("_original_sqlite_connect"), s("_original_urllib_urlopen"),
                            s("_ident")};
    }();
    return n;
}

// A module global by interned name (borrowed); a missing one is a NameError.
PyObject* global_ref(PyObject* name) {
    // Null means either a missing key or a failed lookup; PyErr_Occurred tells them apart, so a
    // real error is not replaced by a NameError.
    PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(module_ptr()), name);
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        throw py::error_already_set();
    }
    return v;
}

// The sandbox lock held for one short step.
class Held : public LockHold {
public:
    // Looks the lock up by name at each construction, so a rebound lock is followed.
    // register_setup makes it a plain threading.Lock, which is not reentrant: a thread inside one
    // Held must not build a second.
    Held() : LockHold(global_ref(sn().lock)) {}
};

// Yields the same integer as Python's threading.get_ident(), which scope_enter stores; the
// membership tests depend on the two agreeing.
py::object thread_ident() { return steal(PyLong_FromUnsignedLong(PyThread_get_thread_ident())); }

bool sandbox_active_native() {
    py::object ident = thread_ident();
    Held hold;
    // Returns 1 for present, 0 for absent and -1 with an exception set, which is what a container
    // that is not a set gives.
    int r = PySet_Contains(global_ref(sn().threads), ident.ptr());
    if (r < 0) {
        // A rebound non-set container: the membership test as Python spells it.
        PyErr_Clear();
        return contains(global_ref(sn().threads), ident);
    }
    return r != 0;
}

py::object template_sandbox_active(PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs != 0 || (kwnames && PyTuple_GET_SIZE(kwnames)))
        raise(PyExc_TypeError, "_template_sandbox_active() takes no arguments");
    return py::bool_(sandbox_active_native());
}

// The object registered as _template_sandbox_active, compared on every
// guarded call so that a rebinding is followed without a lookup by name.
PyObject*& native_active_fn() {
    // A raw pointer that owns the reference taken in register_sandbox. Null until then.
    static PyObject* f = nullptr;
    return f;
}

// Takes the native path while the module global is still the registered function. A replacement is
// called instead, and the truth of its result decides.
bool sandbox_active() {
    PyObject* f = global_ref(sn().active);
    if (f == native_active_fn()) return sandbox_active_native();
    return truthy(steal(PyObject_CallNoArgs(f)));
}

// Formats the operation as an f-string would, so "sqlite" gives "forbidden sqlite access from
// search template". The exception class is read from the module global at raise time, so a
// rebinding is followed.
[[noreturn]] void raise_violation(py::handle operation) {
    py::str text = py::str(steal(PyObject_Format(operation.ptr(), py::str("").ptr())));
    py::object msg = py::str("forbidden ") + text + py::str(" access from search template");
    raise_instance(global("TemplateSandboxViolation")(msg));
}

void raise_template_sandbox_violation(py::object operation) { raise_violation(operation); }

// The check comes before the target lookup, so a refused call does not touch the original.
// Otherwise the arguments pass through unchanged: nargs counts the positional ones, and the values
// for kwnames follow them in args.
py::object guarded(const char* operation, PyObject* target_name, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
    if (sandbox_active()) {
        py::object f = global("_raise_template_sandbox_violation");
        if (is_original("_raise_template_sandbox_violation", f)) raise_violation(py::str(operation));
        f(py::str(operation));
        // A rebound reporter that returned: the call is still refused.
        raise_violation(py::str(operation));
    }
    PyObject* target = global_ref(target_name);
    // The lookup gives a borrowed reference. Owning one keeps the target alive if the global is
    // rebound while the call runs.
    Py_INCREF(target);
    py::object keep = steal(target);
    return steal(PyObject_Vectorcall(target, args, static_cast<size_t>(nargs), kwnames));
}

py::object sandboxed_open(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded("filesystem", sn().original_open, args, nargs, kwnames);
}
py::object sandboxed_sqlite_connect(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded("sqlite", sn().original_sqlite_connect, args, nargs, kwnames);
}
// This target is None until install_template_sandbox_hooks stores the real urlopen, so the guard
// depends on that step; the other two targets are set at load.
py::object sandboxed_urllib_urlopen(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded("network", sn().original_urllib_urlopen, args, nargs, kwnames);
}

// Runs at each scope entry and may be repeated: the first run saves urlopen and puts the guards
// in, later runs put the guards back if something has replaced them.
void install_template_sandbox_hooks() {
    Held hold;
    py::module_ request = py::module_::import("urllib.request");
    py::object guard_open = global("_sandboxed_open");
    py::object guard_connect = global("_sandboxed_sqlite_connect");
    py::object guard_urlopen = global("_sandboxed_urllib_urlopen");
    py::object b = global("_builtins"), sq = global("_sqlite3");
    // A repeat run must not save urlopen again: by now it is normally the guard, and a guard that
    // is its own target would recurse without end.
    if (truthy(global("_template_sandbox_hooks_installed"))) {
        b.attr(pyname("open")) = guard_open;
        sq.attr(pyname("connect")) = guard_connect;
        if (!py::object(request.attr(pyname("urlopen"))).is(guard_urlopen)) request.attr(pyname("urlopen")) = guard_urlopen;
        return;
    }
    b.attr(pyname("open")) = guard_open;
    sq.attr(pyname("connect")) = guard_connect;
    // Saved before the next line overwrites it, for the same reason.
    set_global("_original_urllib_urlopen", request.attr(pyname("urlopen")));
    request.attr(pyname("urlopen")) = guard_urlopen;
    // Raised last, so that if an earlier step throws, the next call still takes the first-install
    // path.
    set_global("_template_sandbox_hooks_installed", py::bool_(true));
}

// The scope object returned by _template_sandbox().
py::object scope_enter(py::object self) {
    // Done before taking the lock, because the install takes the same lock, and before the thread
    // is marked, so the install's own import runs unguarded.
    global("_install_template_sandbox_hooks")();
    py::object ident = global("threading").attr(pyname("get_ident"))();
    {
        Held hold;
        global("_template_sandbox_threads").attr(pyname("add"))(ident);
    }
    // Kept on the scope object for scope_exit. Returning None means that "with ... as x" binds
    // None.
    self.attr(pyname("_ident")) = ident;
    return py::none();
}

// Removes the identifier saved at entry, not that of the calling thread, and does nothing if entry
// did not get as far as saving one. The exception arguments are ignored, and returning False lets
// an exception from the block propagate.
py::object scope_exit(py::object self, py::args) {
    py::object ident = attr_or(self, "_ident", py::none());
    if (!ident.is_none()) {
        Held hold;
        // discard, unlike remove, accepts an identifier that is already gone, as when two nested
        // scopes on one thread share a single set entry.
        global("_template_sandbox_threads").attr(pyname("discard"))(ident);
    }
    return py::bool_(false);
}

}  // namespace

// Unmarks the calling thread for the lifetime of the object. ident_ is set only when an entry was
// really removed, so a thread that was not sandboxed does not become so at the end. With two
// nested lifts, the inner one finds nothing and the outer one restores the mark.
SandboxLift::SandboxLift() {
    py::object ident = thread_ident();
    Held hold;
    PyObject* threads = global_ref(sn().threads);
    if (PySet_Check(threads)) {
        const int r = PySet_Discard(threads, ident.ptr());
        if (r < 0) throw py::error_already_set();
        if (r == 1) ident_ = ident;
        return;
    }
    // A rebound non-set container: its own membership test and discard.
    py::object container = borrow(threads);
    // A generic discard does not report whether it removed anything, so presence is tested first,
    // under the same lock.
    if (!contains(container, ident)) return;
    container.attr(pyname("discard"))(ident);
    ident_ = ident;
}

SandboxLift::~SandboxLift() {
    if (!ident_) return;
    // Put back whatever ends the scope; a failure here must not escape a
    // destructor, nor replace an exception on its way out.
    PyObject *exc_type, *exc_value, *exc_tb;
    // Sets any pending exception aside, since the Python calls below must start with a clear error
    // indicator; PyErr_Restore hands it back on the way out.
    PyErr_Fetch(&exc_type, &exc_value, &exc_tb);
    try {
        Held hold;
        py::object threads = borrow(global_ref(sn().threads));
        if (PySet_Check(threads.ptr())) {
            if (PySet_Add(threads.ptr(), ident_.ptr()) < 0) throw py::error_already_set();
        } else {
            threads.attr(pyname("add"))(ident_);
        }
    } catch (py::error_already_set& e) {
        // Moves the error back into the interpreter so that WriteUnraisable can report and clear
        // it, with the thread identifier as context.
        e.restore();
        PyErr_WriteUnraisable(ident_.ptr());
    } catch (...) {
    }
    PyErr_Restore(exc_type, exc_value, exc_tb);
}

void register_sandbox(py::module_& m) {
    // The method definitions are static because a Python function object keeps a pointer to its
    // definition for as long as it lives.
    static PyMethodDef active_def = TMN_FASTCALL_DEF(
        "_template_sandbox_active", template_sandbox_active,
        "_template_sandbox_active()\n--\n\nTrue when the calling thread is inside a template sandbox scope.");
    static PyMethodDef open_def = TMN_FASTCALL_DEF(
        "_sandboxed_open", sandboxed_open,
        "_sandboxed_open(*args, **kwargs)\n--\n\nThe built-in open, refused for a sandboxed template thread.");
    static PyMethodDef connect_def =
        TMN_FASTCALL_DEF("_sandboxed_sqlite_connect", sandboxed_sqlite_connect,
                         "_sandboxed_sqlite_connect(*args, **kwargs)\n--\n\n"
                         "sqlite3.connect, refused for a sandboxed template thread.");
    static PyMethodDef urlopen_def =
        TMN_FASTCALL_DEF("_sandboxed_urllib_urlopen", sandboxed_urllib_urlopen,
                         "_sandboxed_urllib_urlopen(*args, **kwargs)\n--\n\n"
                         "urllib.request.urlopen, refused for a sandboxed template thread.");
    for (PyMethodDef* def : {&active_def, &open_def, &connect_def, &urlopen_def}) {
        py::object f = fastcall_function(def);
        m.attr(def->ml_name) = f;
        // The extra reference keeps the function alive after a rebinding. Without it, a new object
        // could get the same address and pass the pointer comparison in sandbox_active.
        if (def == &active_def) native_active_fn() = f.inc_ref().ptr();
    }

    m.def("_raise_template_sandbox_violation", &raise_template_sandbox_violation, py::arg("operation"),
          "Raise TemplateSandboxViolation for a refused operation.");
    // Remembered right after definition, so that guarded can tell this function from a later
    // replacement and raise directly without a Python call.
    remember_original("_raise_template_sandbox_violation", m.attr(pyname("_raise_template_sandbox_violation")));
    m.def("_install_template_sandbox_hooks", &install_template_sandbox_hooks,
          "Put the three guards in place of open, sqlite3.connect and urllib.request.urlopen.");

    py::dict ns = class_namespace(m, "Scope inside which the calling thread's file, SQLite and URL access is refused.");
    ns["__enter__"] = method_object("__enter__", &scope_enter);
    ns["__exit__"] = method_object("__exit__", &scope_exit);
    py::object scope_cls = builtins().attr(pyname("type"))(py::str("_TemplateSandboxScope"),
                                                   py::make_tuple(builtins().attr(pyname("object"))), ns);
    m.attr(pyname("_TemplateSandboxScope")) = scope_cls;
    // The lambda holds the class itself, so rebinding _TemplateSandboxScope does not change what
    // _template_sandbox() returns.
    m.def(
        "_template_sandbox", [scope_cls]() { return scope_cls(); },
        "A scope that sandboxes the calling thread: with _template_sandbox(): ...\n\n"
        "It refuses the thread's accidental direct file, SQLite and URL access while template code runs;\n"
        "it is not a security boundary (templates run in-process with the user's rights).");
}

}  // namespace tmn::blueprints::found
