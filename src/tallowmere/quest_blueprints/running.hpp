// The running search's shared helpers: module lookups at each use, locks,
// clocks, threads and log lines. Everything works on Python objects; waits,
// sleeps and lock acquisitions are the interpreter's own, which release the
// interpreter lock while they block.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "py/error_text.hpp"
#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"
#include "foundations.hpp"

namespace tmn::blueprints::run {

namespace py = pybind11;

// The search module, for names looked up at each use (hooks, constants,
// records and the other areas' operations).
py::module_ mod();
inline py::object M(const char* name) { return steal(PyObject_GetAttr(mod().ptr(), pyname(name).ptr())); }
// A module attribute, none when absent.
inline py::object M_or_none(const char* name) { return attr_or_none(mod(), name); }

// Facilities bound once at load.
struct Lib {
    py::object threading, time, json, resource, os, os_path, queue_empty, weakref_set, Mapping;
};
Lib& lib();

inline py::object A(py::handle o, const char* name) { return steal(PyObject_GetAttr(o.ptr(), pyname(name).ptr())); }
inline void set(py::handle o, const char* name, py::handle v) {
    if (PyObject_SetAttr(o.ptr(), pyname(name).ptr(), v.ptr()) < 0) throw py::error_already_set();
}
// getattr(o, name, default) for a flag: absent reads as `dflt`.
inline bool flag(py::handle o, const char* name, bool dflt = false) {
    py::object v = attr_or(o, name, dflt ? Py_True : Py_False);
    return truthy(v);
}
inline bool is_none(py::handle o) { return o.is_none(); }

// An error these loops take up: an Exception, not a request to end or
// interrupt the process.
inline bool ordinary(py::error_already_set& e) { return e.matches(PyExc_Exception); }

// The mark on an error raised while the signal service client was built
// (before the payload or the service was reached): the settings refused it.
constexpr const char* kClientUnbuiltMark = "_signal_client_unbuilt";
inline void mark_client_unbuilt(py::handle error) {
    if (PyObject_SetAttrString(error.ptr(), kClientUnbuiltMark, Py_True) < 0) PyErr_Clear();  // an error without a __dict__
}
inline bool client_unbuilt(py::handle error) {
    PyObject* v = PyObject_GetAttrString(error.ptr(), kClientUnbuiltMark);
    if (!v) {
        PyErr_Clear();
        return false;
    }
    const bool marked = v == Py_True;
    Py_DECREF(v);
    return marked;
}

// logger.<level>(fmt, *args) through the module's logger.
template <typename... Args>
void log(const char* level, const char* fmt, Args&&... args) {
    M("logger").attr(level)(fmt, std::forward<Args>(args)...);
}
// logger.error(message, exc_info=exc): the traceback of an error caught here.
void log_with_traceback(const char* level, const char* message, py::error_already_set& e);

double monotonic();
double wall();
void sleep(double seconds);

// with lock: ... (acquire blocks without the interpreter lock).
using Hold = tmn::blueprints::found::LockHold;

// A daemon threading.Thread, not started.
py::object thread(py::object target, py::tuple args, const std::string& name);
// Appends worker `w` to `threads` and starts it. Listed before its start, so
// an interrupt during the start (Ctrl-C while the search starts) leaves no
// worker running that stop does not wait for (one that ran on into the
// interpreter's finalisation crashed the exit); a start that fails takes it
// off the list again.
void start_tracked_worker(py::handle threads, py::handle w);

// Mapping lookups on any mapping: payload.get(key) / payload.get(key, dflt).
py::object get(py::handle mapping, const char* key, py::handle dflt = py::none());
bool is_mapping(py::handle o);
// A new dict with the mapping's items: py::dict(d) of a dict is that dict, so
// a "copy" handed out (a pending entry to the poller, a payload kept for a
// later attempt) was the original, and a change to it changed the handle's.
inline py::object copy_dict(py::handle mapping) {
    return steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), mapping.ptr()));
}

// json.dumps(o) in the serialiser's default form.
py::object dumps(py::handle o);

// A keyword dict keyed by interned names (a Python callee matches those by
// identity) for a call through the interpreter's own PyObject_Call: pybind11's
// keyword collector looks up and calls `__contains__` on its dict for every
// keyword, which cost more than building the call (14 keywords at each poll).
inline void put(py::dict& kw, const char* name, py::handle value) {
    if (PyDict_SetItem(kw.ptr(), pyname(name).ptr(), value.ptr()) < 0) throw py::error_already_set();
}
inline py::object call_kw(py::handle callable, py::handle args, const py::dict& kw) {
    return steal(PyObject_Call(callable.ptr(), args.ptr(), kw.ptr()));
}

// Unstarted event / plain lock.
inline py::object new_event() { return lib().threading.attr(pyname("Event"))(); }
inline py::object new_lock() { return lib().threading.attr(pyname("Lock"))(); }

// A value of the service's for a text column: any other kind as its JSON
// text, a lone surrogate and a NUL escaped with a backslash (neither database
// stores them); None stays None.
py::object storable_text(py::object v);

// The status code as a C integer, 0 when it is none (or past a long).
inline long status_value(py::handle status_code) {
    PyObject* c = status_code.ptr();
    if (!PyLong_Check(c) || PyBool_Check(c)) return 0;
    const long v = PyLong_AsLong(c);
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
    }
    return v;
}

// A redirect (3xx): the client follows none, so the request never reached
// the service's handler (a server URL on plain HTTP that the platform sends
// on to HTTPS, a moved host). Taken as a refusal, every passing submission
// was discarded and every accepted one polled was settled as "is_rejected"
// for good until the setting was mended.
inline bool redirect_answer(py::handle status_code) {
    const long v = status_value(status_code);
    return v >= 300 && v < 400;
}

// An answer outside 200-499's verdicts: a redirect, or the service timed the
// request out (408) or limits the rate of the asker (429). It says nothing
// about the submission, which waits and is asked about again after the
// back-off.
inline bool answer_for_later(py::handle status_code) {
    const long v = status_value(status_code);
    return v == 408 || v == 429 || redirect_answer(status_code);
}

// The details of a service rejection (a mapping, else an empty one) and its
// reason: the error's own, else the details' "error", else "unknown".
std::pair<py::object, py::object> rejection_reason(py::handle exc);

// The areas of this file set.
void init_lib(py::module_& m);
void init_submission(py::module_& m, py::object cls);
void init_threads(py::module_& m, py::object cls);
void init_entry(py::module_& m);

// The handle's own helpers shared between the submission and thread units.
// Holding the handle's plain lock: run `f`.
template <typename F>
void under_lock(py::handle self, F&& f) {
    Hold h(A(self, "_lock"));
    f();
}
// Give back the sync manager registration that start-up took, at most once.
// Returns false when the handle holds none.
bool take_sync_registration(py::handle self);

}  // namespace tmn::blueprints::run
