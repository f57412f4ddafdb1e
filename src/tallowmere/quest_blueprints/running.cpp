// Submission, polling, the search threads and the entry points: the methods
// added to the search handle class and the module's public calls.
#include "handle.hpp"
#include "parts.hpp"
#include "running.hpp"

namespace tmn::blueprints {

namespace run {

namespace {
PyObject* g_module = nullptr;
Lib* g_lib = nullptr;
}  // namespace

py::module_ mod() { return py::reinterpret_borrow<py::module_>(g_module); }
Lib& lib() { return *g_lib; }

void init_lib(py::module_& m) {
    g_module = m.ptr();
    // Never destroyed: daemon threads may still use these at interpreter exit.
    g_lib = new Lib();
    g_lib->threading = py::module_::import("threading");
    g_lib->time = py::module_::import("time");
    g_lib->json = py::module_::import("json");
    try {
        g_lib->resource = py::module_::import("resource");
    } catch (py::error_already_set&) {
        g_lib->resource = py::none();
    }
    g_lib->os = py::module_::import("os");
    g_lib->os_path = py::module_::import("os.path");
    g_lib->queue_empty = py::module_::import("queue").attr(pyname("Empty"));
    g_lib->weakref_set = py::module_::import("weakref").attr(pyname("WeakSet"));
    g_lib->Mapping = py::module_::import("collections.abc").attr(pyname("Mapping"));
}

void log_with_traceback(const char* level, const char* message, py::error_already_set& e) {
    M("logger").attr(level)(message, py::arg("exc_info") = e.value());
}

// The handle's own clocks (the module's, which a host or test may replace):
// the failure accounting opens the back-off windows on them, and a window
// read on another clock ended at once or never.
double monotonic() { return handle::mono_now(); }
double wall() { return handle::wall_now(); }
void sleep(double seconds) { lib().time.attr(pyname("sleep"))(seconds); }

py::object thread(py::object target, py::tuple args, const std::string& name) {
    return lib().threading.attr(pyname("Thread"))(py::arg("target") = target, py::arg("args") = args,
                                          py::arg("name") = py::str(name), py::arg("daemon") = true);
}

void start_tracked_worker(py::handle threads, py::handle w) {
    threads.attr(pyname("append"))(w);
    try {
        w.attr(pyname("start"))();
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        threads.attr(pyname("remove"))(w);
        throw;
    }
}

bool is_mapping(py::handle o) { return is_dict(o) || is_instance(o, lib().Mapping); }

py::object get(py::handle mapping, const char* key, py::handle dflt) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject* r = PyDict_GetItemWithError(mapping.ptr(), py::str(key).ptr());
        if (r) return borrow(r);
        if (PyErr_Occurred()) throw py::error_already_set();
        return borrow(dflt);
    }
    return mapping.attr(pyname("get"))(key, dflt);
}

py::object storable_text(py::object v) {
    if (v.is_none()) return v;
    if (!PyUnicode_Check(v.ptr())) {
        try {
            v = dumps(v);
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            v = py::str(v);
        }
    }
    if (!PyUnicode_AsUTF8AndSize(v.ptr(), nullptr)) {
        // A lone surrogate (a JSON "\ud800") has no UTF-8 form to store.
        PyErr_Clear();
        v = v.attr(pyname("encode"))("utf-8", "backslashreplace").attr(pyname("decode"))("utf-8");
    }
    // Nor has either database a text holding a NUL (a JSON "\u0000").
    const int nul = PySequence_Contains(v.ptr(), py::str("\x00", 1).ptr());
    if (nul < 0) throw py::error_already_set();
    if (nul) v = v.attr(pyname("replace"))(py::str("\x00", 1), "\\x00");
    return v;
}

std::pair<py::object, py::object> rejection_reason(py::handle exc) {
    py::object details = attr_or_none(exc, "details");
    if (!is_mapping(details)) details = py::dict();
    py::object reason = attr_or_none(exc, "reason");
    if (reason.is_none() || !truthy(reason)) {
        py::object err = get(details, "error");
        reason = (!err.is_none() && truthy(err)) ? err : py::object(py::str("unknown"));
    }
    // The service may answer with a structured reason; the retry and status
    // rows hold text, and a value they cannot bind would lose the submission.
    reason = storable_text(reason);
    return {details, reason};
}

py::object dumps(py::handle o) { return lib().json.attr(pyname("dumps"))(o); }

bool take_sync_registration(py::handle self) {
    bool held = false;
    Hold h(A(self, "_lock"));
    held = flag(self, "_sync_registration_held");
    if (held) set(self, "_sync_registration_held", py::bool_(false));
    return held;
}

}  // namespace run

void init_running(pybind11::module_& m) {
    run::init_lib(m);
    // The handle class comes from the handle area's init; the methods of the
    // running search are added onto it.
    py::object cls = attr_or_none(m, "_SearchHandleImpl");
    if (!cls.is_none()) {
        run::init_submission(m, cls);
        run::init_threads(m, cls);
    }
    run::init_entry(m);
}

}  // namespace tmn::blueprints
