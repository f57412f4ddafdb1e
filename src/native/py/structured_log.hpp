// The structured (structlog) logger of a module.
//
// structlog left unconfigured prints every event, debug ones included, on
// standard output: a program that embeds the library and never heard of
// structlog found our events among its own output. The logger an event goes
// to is therefore chosen at each event: the configured logger factory's for
// the module's name once the program (or the command-line job) has
// configured structlog, exactly as structlog.get_logger(name) would use,
// and otherwise the standard-library logger of that name, which follows the
// program's logging set-up (and says nothing below a warning by default).
#pragma once

#include <cstring>

#include <pybind11/pybind11.h>

namespace tmn {

namespace py = pybind11;

namespace detail {

// getattr(the logger an event of the sink's name goes to now, attr), called
// as the sink's __getattr__ (args: the sink, the name). Only ordinary names
// are forwarded: copy, pickle and repr probes see the sink itself.
inline PyObject* log_sink_getattr(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyUnicode_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "__getattr__ takes one attribute name");
        return nullptr;
    }
    const char* attr = PyUnicode_AsUTF8(args[1]);
    if (!attr) return nullptr;
    if (std::strncmp(attr, "__", 2) == 0 || std::strcmp(attr, "_name") == 0) {
        PyErr_SetObject(PyExc_AttributeError, args[1]);
        return nullptr;
    }
    try {
        py::object name = py::reinterpret_borrow<py::object>(args[0]).attr("__dict__")["_name"];
        py::module_ structlog = py::module_::import("structlog");
        py::object target;
        if (py::bool_(structlog.attr("is_configured")()))
            target = structlog.attr("get_config")()["logger_factory"](name);
        else
            target = py::module_::import("logging").attr("getLogger")(name);
        return PyObject_GetAttr(target.ptr(), args[1]);
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

inline PyMethodDef log_sink_getattr_def = {"__getattr__", reinterpret_cast<PyCFunction>(&log_sink_getattr),
                                           METH_FASTCALL, "The current logger's attribute of that name."};

// The sink class, made once per extension module.
inline py::object log_sink_type() {
    static PyObject* type = nullptr;  // lives as long as the process
    if (!type) {
        py::dict ns;
        ns["__module__"] = "tallowmere";
        ns["__doc__"] = "The logger a module's structured events go to, chosen at each event.";
        py::object fn = py::reinterpret_steal<py::object>(PyCFunction_New(&log_sink_getattr_def, nullptr));
        if (!fn) throw py::error_already_set();
        PyObject* method = PyInstanceMethod_New(fn.ptr());
        if (!method) throw py::error_already_set();
        ns["__getattr__"] = py::reinterpret_steal<py::object>(method);
        type = py::module_::import("builtins").attr("type")("_ModuleLogSink", py::make_tuple(), ns).release().ptr();
    }
    return py::reinterpret_borrow<py::object>(type);
}

}  // namespace detail

// structlog's lazy logger for `name` bound with `initial` (as get_logger(name,
// **initial) makes it), over the sink above instead of the configured factory.
inline py::object structured_logger(py::handle name, const py::dict& initial = py::dict()) {
    py::module_ structlog = py::module_::import("structlog");
    py::object sink = detail::log_sink_type()();
    sink.attr("__dict__")["_name"] = name;
    return structlog.attr("wrap_logger")(sink, **initial);
}

}  // namespace tmn
