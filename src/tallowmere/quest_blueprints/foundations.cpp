// The foundations of the search module: set-up, records, errors, vocabulary
// contract, payload rows, sandbox, guards, era settings and metrics.
#include "foundations.hpp"

#include <cstdint>
#include <map>

#include "parts.hpp"

namespace tmn::blueprints {

namespace found {

PyObject*& module_ptr() {
    static PyObject* m = nullptr;
    return m;
}

py::object global(const char* name) {
    PyObject* d = PyModule_GetDict(module_ptr());
    PyObject* v = PyDict_GetItemWithError(d, pyname(name).ptr());
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return borrow(v);
}

py::object global_or(const char* name, py::handle dflt) {
    PyObject* d = PyModule_GetDict(module_ptr());
    PyObject* v = PyDict_GetItemWithError(d, pyname(name).ptr());
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return borrow(dflt);
    }
    return borrow(v);
}

void set_global(const char* name, py::handle value) {
    if (PyModule_AddObjectRef(module_ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

void log(const char* level, const char* fmt, std::initializer_list<py::handle> args) {
    py::object method = global("logger").attr(level);
    py::list call_args;
    call_args.append(py::str(fmt));
    for (py::handle a : args) call_args.append(a);
    method(*py::tuple(call_args));
}

namespace {
std::map<std::string, PyObject*>& originals() {
    static std::map<std::string, PyObject*> o;
    return o;
}
// Bumped by every registration, so a remembered answer below is of the current table.
unsigned& originals_generation() {
    static unsigned g = 0;
    return g;
}
}  // namespace

void remember_original(const char* name, py::handle obj) {
    // Kept for the process; a later registration replaces the entry.
    originals()[name] = obj.inc_ref().ptr();
    ++originals_generation();
}

bool is_original(const char* name, py::handle obj) {
    // The table's answer per name, kept by the text's address (hot paths ask
    // with literals) and checked against the text, so a call builds no string
    // and searches no tree.
    struct Slot { const char* key; std::string text; PyObject* original; unsigned generation; };
    static Slot slots[256];
    Slot& e = slots[(reinterpret_cast<std::uintptr_t>(name) >> 3) * 0x9E3779B97F4A7C15ull >> 56];
    if (e.key != name || e.generation != originals_generation() || e.text != name) {
        auto it = originals().find(name);
        e.key = name;
        e.text = name;
        e.original = it == originals().end() ? nullptr : it->second;
        e.generation = originals_generation();
    }
    return e.original && e.original == obj.ptr();
}

namespace {
// A lookup's new reference, or `dflt` when it failed with AttributeError.
py::object found_or(PyObject* r, py::handle dflt) {
    if (r) return steal(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return borrow(dflt);
}
}  // namespace

py::object getattr_or(py::handle o, py::handle name, py::handle dflt) {
    return found_or(PyObject_GetAttr(o.ptr(), name.ptr()), dflt);
}

namespace {
// The runtime's backtest result type, its own __getattr__ and object's
// __getattribute__, taken once the runtime's module is loaded (held for the
// process: a reloaded module's class is another type, read the ordinary way).
struct ResultType {
    PyTypeObject* type = nullptr;
    PyObject *hook = nullptr, *generic = nullptr;
};

bool own_hook(PyObject* hook, PyObject* mod) {
    // sys.modules may hold a stand-in that is no module (PyModule_GetDict would raise).
    if (!PyModule_Check(mod) || !PyFunction_Check(hook) || PyFunction_GET_GLOBALS(hook) != PyModule_GetDict(mod))
        return false;
    PyObject* qualname = reinterpret_cast<PyFunctionObject*>(hook)->func_qualname;
    return qualname && PyUnicode_Check(qualname) &&
           PyUnicode_CompareWithASCIIString(qualname, "BacktestResult.__getattr__") == 0;
}

const ResultType& result_type() {
    static ResultType r;
    if (r.type) return r;
    PyObject* mod = PyImport_GetModule(pyname("tallowmere._runtime.backtest").ptr());
    if (!mod) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return r;  // not loaded: no object is of its type yet
    }
    py::object held = steal(mod);
    PyObject* cls = nullptr;
    if (lookup_attr(mod, pyname("BacktestResult").ptr(), &cls) < 0) throw py::error_already_set();
    if (!cls) return r;
    if (!PyType_Check(cls)) {
        Py_DECREF(cls);
        return r;
    }
    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(cls);
    PyObject* hook = _PyType_Lookup(t, pyname("__getattr__").ptr());  // borrowed, no error set
    PyObject* generic = _PyType_Lookup(&PyBaseObject_Type, pyname("__getattribute__").ptr());
    // Only the class's own hook, defined in its module, is the one the fast
    // path reproduces: one replaced before the first read must not be taken
    // for it (nothing is kept then, and every read goes the ordinary way).
    if (!hook || !generic || !own_hook(hook, mod)) {
        Py_DECREF(cls);
        return r;
    }
    Py_INCREF(hook);
    Py_INCREF(generic);
    r.hook = hook;
    r.generic = generic;
    r.type = t;  // its reference kept
    return r;
}
}  // namespace

PyObject* backtest_attr(PyObject* o, PyObject* name) {
    const ResultType& r = result_type();
    if (!r.type || Py_TYPE(o) != r.type || !PyUnicode_CheckExact(name)) return PyObject_GetAttr(o, name);
    PyObject* stats_name = pyname("stats").ptr();
    const bool dunder = PyUnicode_GET_LENGTH(name) >= 2 && PyUnicode_READ_CHAR(name, 0) == '_' &&
                        PyUnicode_READ_CHAR(name, 1) == '_';
    if (dunder || PyUnicode_Compare(name, stats_name) == 0 ||
        _PyType_Lookup(r.type, pyname("__getattr__").ptr()) != r.hook ||
        _PyType_Lookup(r.type, pyname("__getattribute__").ptr()) != r.generic)
        return PyObject_GetAttr(o, name);
    // The ordinary lookup, without the AttributeError of a miss.
    PyObject* found = _PyObject_GenericGetAttrWithDict(o, name, nullptr, 1);
    if (found || PyErr_Occurred()) return found;
    // What the class's __getattr__ does then: getattr(self.stats, name).
    PyObject* stats = _PyObject_GenericGetAttrWithDict(o, stats_name, nullptr, 1);
    if (!stats) {
        if (PyErr_Occurred()) return nullptr;
        return PyObject_GetAttr(o, name);  // no stats: the class's own answer
    }
    PyObject* v = PyObject_GetAttr(stats, name);
    Py_DECREF(stats);
    return v;
}

py::object stat_or(py::handle bt, py::handle name, py::handle dflt) {
    return found_or(backtest_attr(bt.ptr(), name.ptr()), dflt);
}

bool is_missing_onboarding(py::error_already_set& e) {
    if (!e.matches(PyExc_ModuleNotFoundError)) return false;
    py::object name = attr_or_none(e.value(), "name");
    return is_str(name) && str_eq(name, "tallowmere.bot_enrolment");
}

py::object bare_status() { return global("SearchStatus")("running"_a = false); }

void raise_search_error(const std::string& code, const std::string& advice, py::handle message, py::handle status) {
    py::object err = global("SearchError")(py::str(code), py::str(advice), message, status);
    raise_instance(err);
}

namespace {
PyObject* interned(const char* s) {
    PyObject* p = PyUnicode_InternFromString(s);
    if (!p) throw py::error_already_set();
    return p;
}
}  // namespace

LockHold::LockHold(py::handle lock) : lock_(borrow(lock)) {
    static PyObject* acquire = interned("acquire");
    steal(PyObject_CallMethodNoArgs(lock_.ptr(), acquire));
}

LockHold::~LockHold() {
    // A failed release (a lock rebound meanwhile) must not escape a destructor,
    // nor replace an exception on its way out.
    static PyObject* release = interned("release");
    PyObject *exc_type, *exc_value, *exc_tb;
    PyErr_Fetch(&exc_type, &exc_value, &exc_tb);
    PyObject* r = PyObject_CallMethodNoArgs(lock_.ptr(), release);
    if (r) Py_DECREF(r); else PyErr_WriteUnraisable(lock_.ptr());
    PyErr_Restore(exc_type, exc_value, exc_tb);
}

}  // namespace found

void init_foundations(pybind11::module_& m) {
    found::module_ptr() = m.ptr();
    found::register_setup(m);
    found::register_sandbox(m);
    found::register_rows(m);
    found::register_vocab(m);
    found::register_guards(m);
    found::register_era(m);
    found::register_metrics(m);
    found::register_runtime(m);
}

}  // namespace tmn::blueprints
