// Shared plumbing of tallowmere.deployment: module globals looked up at call
// time, message building, the build errors and their chaining, child
// processes and the temporary directories of the builds.
//
// The module behaves like a Python module towards its callers: every name it
// uses (its own functions and constants, `cythonize`, `subprocess`, `sys`,
// `Path`, ...) is read from the module at each call, so a name a caller or a
// test rebinds is what the next call uses.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>

#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"

namespace tmn::deployment {

namespace py = pybind11;

struct ModuleTag {};

// The module's global `name`, as the module holds it now.
inline py::object g(const char* name) {
    return steal(PyObject_GetAttrString(module_slot<ModuleTag>(), name));
}

// Rebind a module global (only `_LAST_BUILT_WHEELS` changes after load).
inline void set_global(const char* name, py::handle value) {
    if (PyObject_SetAttrString(module_slot<ModuleTag>(), name, value.ptr()) != 0) throw py::error_already_set();
}

// Path(*parts) with the module's `Path`.
template <typename... A>
py::object path_of(A&&... parts) {
    return g("Path")(std::forward<A>(parts)...);
}

// `a / b` for path objects.
inline py::object join(py::handle a, py::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
inline py::object join(py::handle a, const char* b) { return join(a, py::str(b)); }

// Text built from Python pieces: paths and tags keep every character they
// hold (surrogate escapes of undecodable file names included).
inline py::str cat(std::initializer_list<py::handle> parts) { return join_str(parts); }

// [items...] as a new list.
inline py::list list_of(std::initializer_list<py::handle> items) {
    py::list out;
    for (py::handle item : items) out.append(item);
    return out;
}

// int(o) == value, for exit statuses.
inline bool int_is(py::handle o, long value) { return compare(o, py::int_(value), Py_EQ); }

// Raise a ready exception instance without implicit chaining: its context
// and cause are what the caller set, not whatever the interpreter happens
// to be handling.
[[noreturn]] inline void raise_ready(py::object exc) {
    PyErr_SetRaisedException(exc.release().ptr());
    throw py::error_already_set();
}

[[noreturn]] inline void raise_text(py::handle cls, py::handle message) {
    PyErr_SetObject(cls.ptr(), message.ptr());
    throw py::error_already_set();
}

[[noreturn]] inline void build_error(py::handle message) { raise_text(g("BuildError"), message); }

// BuildError(message) raised while `caught` is handled: the caught error
// stays attached as its context, not as an explicit cause.
[[noreturn]] inline void build_error_in(py::handle message, py::error_already_set& caught) {
    py::object exc = g("BuildError")(message);
    PyException_SetContext(exc.ptr(), caught.value().inc_ref().ptr());
    raise_ready(exc);
}

// BuildError(message) from `caught`: the caught error is its cause.
[[noreturn]] inline void build_error_from(py::handle message, py::error_already_set& caught) {
    py::object exc = g("BuildError")(message);
    PyException_SetContext(exc.ptr(), caught.value().inc_ref().ptr());
    PyException_SetCause(exc.ptr(), caught.value().inc_ref().ptr());
    raise_ready(exc);
}

// An ordinary error (the `Exception` family), as opposed to an interruption
// or exit request, which every handler of the module lets pass.
inline bool is_ordinary(py::error_already_set& e) { return e.matches(PyExc_Exception); }

// Run argv as a child process with the caller's directory, environment and
// standard streams, no shell and no time limit; its exit status.
inline py::object run_child(py::handle argv) { return g("subprocess").attr("run")(argv).attr("returncode"); }

// `version` when _validate_semver accepts it, else None.
inline py::object valid_or_none(py::handle version) {
    try {
        g("_validate_semver")(version);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return py::none();
    }
    return borrow(version);
}

// A new private temporary directory whose name begins with `prefix`.
inline py::object make_temp_dir(py::handle prefix) {
    return path_of(g("tempfile").attr("mkdtemp")(py::arg("prefix") = prefix));
}

// logger.<level>(format, args...).
template <typename... A>
void log(const char* level, const char* format, A&&... args) {
    g("logger").attr(level)(py::str(format), std::forward<A>(args)...);
}

// "-fPIC", "-I" + the interpreter's include directory and, when numpy can be
// imported, "-I" + numpy's: the include flags of both native builds.
py::list include_flags();

// Registration of each translation unit's module functions.
void register_versions(py::module_& m);
void register_discovery(py::module_& m);
void register_upgrade(py::module_& m);
void register_wheel_build(py::module_& m);
void register_wheel_staging(py::module_& m);
void register_wheel_compile(py::module_& m);
void register_packaging(py::module_& m);
void register_era_build(py::module_& m);
void register_era_staging(py::module_& m);
void register_toolchain(py::module_& m);
void register_verify(py::module_& m);
void register_rewrite(py::module_& m);

// Classes of the module (records.cpp), made before the functions.
void register_classes(py::module_& m);

}  // namespace tmn::deployment
