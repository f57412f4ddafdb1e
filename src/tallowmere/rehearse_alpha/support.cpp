// The facilities bound at load and the small helpers every unit uses.
#include "common.hpp"

namespace tmn::sim {

// Holds the Python objects and the module pointer that the other helpers depend on, so init_lib
// must run before any of them. Module attributes are read and written by name at call time, which
// lets a replaced attribute take effect at once. The Lib object is allocated once and never
// deleted, so its Python references are not released during exit, when the interpreter may already
// be gone.
Lib& lib() {
    static Lib* l = new Lib();
    return *l;
}

// The slot stores a bare pointer without taking a reference, so the module must outlive its users.
// time_monotonic is captured as a function, so later patching of time.monotonic is not seen here;
// os_path is the module itself, so patches to its attributes are.
void init_lib(py::module_& m) {
    module_slot<ModuleTag>() = m.ptr();
    Lib& l = lib();
    auto imp = [](const char* name) { return py::object(py::module_::import(name)); };
    l.threading = imp("threading");
    l.time_monotonic = imp("time").attr("monotonic");
    l.importlib = imp("importlib");
    l.sys_modules = imp("sys").attr("modules");
    l.os_path = imp("os").attr("path");
    l.dataclasses = imp("dataclasses");
    l.inspect = imp("inspect");
    l.types = imp("types");
    l.Mapping = imp("collections.abc").attr("Mapping");
}

py::module_ module() { return py::reinterpret_borrow<py::module_>(module_slot<ModuleTag>()); }

py::object mattr(const char* name) { return steal(PyObject_GetAttrString(module_slot<ModuleTag>(), name)); }

void mset(const char* name, py::handle value) {
    if (PyObject_SetAttrString(module_slot<ModuleTag>(), name, value.ptr()) < 0) throw py::error_already_set();
}

void log(const char* level, const char* fmt, std::initializer_list<py::handle> args) {
    log_with(mattr("logger"), level, fmt, args);
}

// The first nreq parameters are the required ones. An optional argument that was not given stays a
// null object, distinct from an explicit None, and the caller must fill it in. For 6 required of
// 25, passing 26 gives "takes from 6 to 25 positional arguments but 26 were given".
std::vector<py::object> bind_worded(const char* fname, const char* const* params, int nparams, int nreq,
                                    const py::args& args, const py::kwargs& kwargs) {
    const std::string f(fname);
    const Py_ssize_t n = py::len(args);
    if (n > nparams) {
        // "takes 1 positional argument" when nothing is optional, as the interpreter words it.
        const std::string takes = nreq == nparams ? std::to_string(nparams) + " positional argument" +
                                                        (nparams == 1 ? "" : "s")
                                                  : "from " + std::to_string(nreq) + " to " + std::to_string(nparams) +
                                                        " positional arguments";
        raise(PyExc_TypeError, f + "() takes " + takes + " but " + std::to_string(n) + (n == 1 ? " was" : " were") +
                                   " given");
    }
    std::vector<py::object> values(static_cast<size_t>(nparams));
    for (Py_ssize_t i = 0; i < n; ++i) values[static_cast<size_t>(i)] = borrow(args[i]);
    for (auto item : kwargs) {
        int idx = -1;
        for (int i = 0; i < nparams && idx < 0; ++i)
            if (str_eq(item.first, params[i])) idx = i;
        if (idx < 0) {
            // Named as Python text: a lone surrogate shows as it is, not by its escape.
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, item.first.ptr());
            throw py::error_already_set();
        }
        // Keywords are bound after positionals, so a filled slot means the argument was given both
        // ways.
        if (values[idx]) raise(PyExc_TypeError, f + "() got multiple values for argument '" + params[idx] + "'");
        values[idx] = borrow(item.second);
    }
    // Worded as the interpreter words it: 'a', 'a' and 'b', 'a', 'b', and 'c'.
    std::vector<std::string> absent;
    // This check waits until both kinds of argument are bound, since a keyword can satisfy a
    // required parameter.
    for (int i = 0; i < nreq; ++i)
        if (!values[i]) absent.push_back("'" + std::string(params[i]) + "'");
    if (!absent.empty()) {
        std::string names;
        for (size_t i = 0; i < absent.size(); ++i) {
            if (i > 0) names += absent.size() == 2 ? " and " : (i + 1 == absent.size() ? ", and " : ", ");
            names += absent[i];
        }
        raise(PyExc_TypeError, f + "() missing " + std::to_string(absent.size()) + " required positional argument" +
                                   (absent.size() > 1 ? "s" : "") + ": " + names);
    }
    return values;
}

void fail(py::handle cls, py::handle message) { raise_instance(borrow(cls)(message)); }

// The caught exception's value is passed along as the cause of the new one.
void fail_from(py::handle cls, py::handle message, py::error_already_set& cause) {
    raise_instance_from(borrow(cls)(message), cause.value());
}

}  // namespace tmn::sim
