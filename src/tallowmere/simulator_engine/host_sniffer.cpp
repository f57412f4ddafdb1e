// CPU and memory probes for resource planning. Each call asks the operating
// system anew; a failed probe is an error, never a guessed default.
#include <pybind11/pybind11.h>

#include <cmath>

#include "py/module_entry.hpp"
#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"

namespace py = pybind11;

namespace {

// Raise RuntimeError(message) from the pending probe error, as `raise ...
// from err` in its except block would: the probe's error is both the cause
// and the context.
[[noreturn]] void fail_from_pending(const char* message) {
    py::error_already_set cause;
    tmn::raise_from(PyExc_RuntimeError, message, cause);
}

bool ordinary_error_pending() { return PyErr_ExceptionMatches(PyExc_Exception) != 0; }

// RuntimeError(prefix + str(value)), joined as Python text: the value's text
// may hold a lone surrogate, which has no UTF-8 form and is shown as it is.
[[noreturn]] void fail_with_value(const char* prefix, py::handle value) {
    py::object msg = py::str(prefix) + py::str(value);
    PyErr_SetObject(PyExc_RuntimeError, msg.ptr());
    throw py::error_already_set();
}

// A NaN answer is below no bound, yet it is no count: it is refused with
// the answers out of range rather than handed to planners as a valid value.
bool is_nan(py::handle v) { return PyFloat_Check(v.ptr()) && std::isnan(PyFloat_AS_DOUBLE(v.ptr())); }

py::object get_cpu_count(py::module_ m) {
    // Reading `os` belongs to the probe: a module whose `os` was taken away
    // fails the probe like any other broken answer, not with a bare
    // AttributeError outside it.
    PyObject* os = PyObject_GetAttrString(m.ptr(), "os");
    PyObject* r = os ? PyObject_CallMethod(os, "cpu_count", nullptr) : nullptr;
    Py_XDECREF(os);
    if (!r) {
        if (ordinary_error_pending()) fail_from_pending("os.cpu_count() failed");
        throw py::error_already_set();
    }
    py::object n = py::reinterpret_steal<py::object>(r);
    if (n.is_none()) tmn::raise(PyExc_RuntimeError, "os.cpu_count() returned None");
    if (tmn::compare(n, py::int_(1), Py_LT) || is_nan(n))
        fail_with_value("os.cpu_count() returned invalid value: ", n);
    return n;
}

py::object get_available_memory_bytes(py::module_ m) {
    py::object ps = m.attr("psutil");
    if (ps.is_none()) tmn::raise(PyExc_RuntimeError, "psutil is not installed");
    PyObject* vm = PyObject_CallMethod(ps.ptr(), "virtual_memory", nullptr);
    PyObject* avail = vm ? PyObject_GetAttrString(vm, "available") : nullptr;
    Py_XDECREF(vm);
    if (!avail) {
        if (ordinary_error_pending()) fail_from_pending("psutil.virtual_memory() failed");
        throw py::error_already_set();
    }
    py::object v = py::reinterpret_steal<py::object>(avail);
    if (tmn::compare(v, py::int_(0), Py_LT) || is_nan(v))
        fail_with_value("psutil.virtual_memory().available returned negative value: ", v);
    return v;
}

}  // namespace

// A psutil that is installed but fails to import fails this load with its
// own error, not with an ImportError that callers take for "not installed".
TMN_MODULE(host_sniffer, m) {
    m.doc() = "CPU count and available memory of this machine, probed on every call.";
    m.attr("os") = py::module_::import("os");
    try {
        m.attr("psutil") = py::module_::import("psutil");
    } catch (py::error_already_set& e) {
        // Only a missing library is tolerated; any other import failure stops loading.
        if (!e.matches(PyExc_ImportError)) throw;
        m.attr("psutil") = py::none();
    }
    // The probes read `os` and `psutil` from the module at call time, so a
    // caller (or a test) may replace either attribute.
    py::handle self = m;
    m.def("get_cpu_count", [self]() { return get_cpu_count(py::reinterpret_borrow<py::module_>(self)); },
          "Number of CPU cores available for parallel computation (at least 1).");
    m.def("get_available_memory_bytes",
          [self]() { return get_available_memory_bytes(py::reinterpret_borrow<py::module_>(self)); },
          "Bytes of RAM currently available for allocation (at least 0).");
}
