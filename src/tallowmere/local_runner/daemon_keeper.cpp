// tallowmere.local_runner.daemon_keeper: picks the per-OS installer of the
// supervisor service and forwards install, uninstall, status and stop to it.
// It holds no OS logic and no state; nothing is loaded until an operation runs.
#include <pybind11/pybind11.h>

#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"

namespace py = pybind11;

namespace {

// Maps a platform name to an installer module and calls the requested operation on it by attribute
// name. Both forward and stop resolve the module anew on each call, leaving any caching to
// Python's import system. The init function must set g_unsupported before a lookup can fail, since
// that is the class raised for an unmatched platform.
PyObject* g_unsupported = nullptr;

// None and the empty string both mean the running platform. Case is ignored: "Linux" is lowered
// and gives the linux installer.
py::object installer_for_platform(py::object platform) {
    py::object ident = platform;
    if (ident.is_none() || (PyUnicode_Check(ident.ptr()) && PyUnicode_GET_LENGTH(ident.ptr()) == 0))
        ident = py::module_::import("sys").attr("platform");
    // Checked before lower() is called, so a number gets a TypeError naming its type instead of an
    // AttributeError.
    if (!PyUnicode_Check(ident.ptr()))
        tmn::raise(PyExc_TypeError, "platform must be a string, got " + tmn::type_name(ident));
    py::str lowered = ident.attr("lower")();
    const std::string p = tmn::utf8_text(lowered);
    const char* name = nullptr;
    // rfind with position 0 is a prefix test: "linux2" gives linux and "win32" gives windows.
    // "darwin" and "cygwin" must match whole, as their "win" is not at the start.
    if (p == "darwin") name = "macos";
    else if (p.rfind("linux", 0) == 0) name = "linux";
    else if (p.rfind("win", 0) == 0) name = "windows";
    else if (p == "cygwin") name = "windows";
    if (!name)
        tmn::raise(g_unsupported, "TallowMere local runner does not yet support platform=" + tmn::repr(lowered) +
                                      "; supported: darwin, linux, win32, cygwin");
    return py::module_::import("importlib").attr("import_module")(
        std::string("tallowmere.local_runner.installers.") + name);
}

// An installer without the operation raises AttributeError here; only stop has a fallback.
py::object forward(const char* op) { return installer_for_platform(py::none()).attr(op)(); }

py::object stop() {
    py::object installer = installer_for_platform(py::none());
    // Looking the function up apart from calling it keeps the fallback to a missing stop: an
    // AttributeError raised while the installer's stop runs still reaches the caller.
    PyObject* fn = PyObject_GetAttrString(installer.ptr(), "stop");
    if (!fn) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        // The pending error must be cleared before status is called, as Python code must not be
        // run with an exception set.
        PyErr_Clear();
        return installer.attr("status")();  // nothing to stop through; report the state
    }
    return tmn::steal(fn)();
}

}  // namespace

PYBIND11_MODULE(daemon_keeper, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = "The supervisor as a background service of the running OS, through its per-OS installer.";
    py::object cls = tmn::make_exception(m, "UnsupportedPlatformError", PyExc_RuntimeError,
                                         "Raised when no per-OS installer matches the current platform.");
    // The extra reference keeps the class alive for g_unsupported even if the module's attribute
    // is rebound or deleted.
    g_unsupported = cls.inc_ref().ptr();
    m.def("installer_for_platform", &installer_for_platform, py::arg("platform") = py::none(),
          "The per-OS installer module for `platform` (default: the running platform).");
    m.def("install", [] { return forward("install"); }, "Install the supervisor service.");
    m.def("uninstall", [] { return forward("uninstall"); }, "Remove the supervisor service.");
    m.def("status", [] { return forward("status"); }, "Report the supervisor service's state.");
    m.def("stop", &stop, "Stop the supervisor service (OS-level deactivate). Idempotent.");
}
