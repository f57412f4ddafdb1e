// Shared declarations of tallowmere.rehearse_alpha: the facilities bound at
// load, lookups of the module's own attributes at call time (the injected
// collaborators and the helpers, which onboarding and tests rebind), message
// helpers, and the entry points of each translation unit.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "py/error_text.hpp"
#include "py/exit_park.hpp"
#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"
#include "py/text_concat.hpp"

namespace tmn::sim {

namespace py = pybind11;

struct ModuleTag {};

// Interpreter facilities, bound once at load and never destroyed.
struct Lib {
    py::object threading, time_monotonic, importlib, sys_modules, os_path, dataclasses, inspect, types;
    py::object Mapping;  // collections.abc.Mapping
};
Lib& lib();
void init_lib(py::module_& m);

inline constexpr const char* DEFAULT_VALID_UNIVERSE_ID = "hltop100";

// The module and its attributes, looked up at each use.
py::module_ module();
py::object mattr(const char* name);
void mset(const char* name, py::handle value);

// "".join of the text forms of the pieces.
constexpr auto cat = &concat_text;

// A list in the interpreter's printed form: "['a', 'b']" (repr of a list).
inline py::str list_repr(py::handle items) { return repr_of(builtins().attr("list")(items)); }

// Log through the module logger: logger.<level>(fmt, *args).
void log(const char* level, const char* fmt, std::initializer_list<py::handle> args);

// Binds a call's arguments to `params` as the interpreter binds a plain
// function's, refusing bad ones in its words (a keyword named as Python text);
// the first `nreq` are required, absent optional ones are left null.
std::vector<py::object> bind_worded(const char* fname, const char* const* params, int nparams, int nreq,
                                    const py::args& args, const py::kwargs& kwargs);

[[noreturn]] void fail(py::handle cls, py::handle message);
[[noreturn]] void fail_from(py::handle cls, py::handle message, py::error_already_set& cause);

// An error of the interpreter's ordinary exception family (Exception).
inline py::object import_module(const char* name) { return lib().importlib.attr("import_module")(name); }

inline bool ordinary(py::error_already_set& e) { return e.matches(PyExc_Exception); }

// isinstance(o, collections.abc.Mapping).
inline bool is_mapping(py::handle o) { return PyDict_Check(o.ptr()) || is_instance(o, lib().Mapping); }

// mapping.get(key, dflt) for any object with a get (a plain dict read directly).
inline py::object get_or(py::handle mapping, const char* key, py::handle dflt) {
    if (PyDict_CheckExact(mapping.ptr())) return dict_has(mapping, key) ? dict_get(mapping, key) : borrow(dflt);
    return mapping.attr("get")(key, dflt);
}
inline bool has_key(py::handle mapping, const char* key) { return contains(mapping, py::str(key)); }

// A threading.Lock held for a scope (the interpreter releases the GIL while
// it waits for the lock).
class LockHold {
public:
    explicit LockHold(py::handle lock) : lock_(borrow(lock)) { lock_.attr("acquire")(); }
    ~LockHold() {
        PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
        if (r) Py_DECREF(r); else PyErr_Clear();
    }
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;

private:
    py::object lock_;
};

// callable(*args, **kwargs) for a call the pipeline thread makes into a
// collaborator (the runtime, the sync manager, a caller's callable), which
// may still run once the exit handler has stopped waiting for the run: the
// thread is then parked there as the interpreter finalizes instead of being
// unwound through the pipeline's frames, which hold Python objects.
inline py::object call_parked(py::handle callable, py::tuple args = py::tuple(), py::dict kwargs = py::dict()) {
    return steal(tmn::parked_call(callable.ptr(), args.ptr(), kwargs.ptr()));
}

// The keywords shuffle_blob, wallet_secret and era_id of the vault and
// reconstruction calls.
inline py::dict seed_keywords(py::handle blob, py::handle wallet_secret, py::handle era_id) {
    py::dict kw;
    kw["shuffle_blob"] = blob;
    kw["wallet_secret"] = wallet_secret;
    kw["era_id"] = era_id;
    return kw;
}

// ------------------------------------------------------------------ units

void bind_state(py::module_& m);     // init_rehearse_alpha, era checks, seed file
void bind_store(py::module_& m);     // aliased operator store, local weight transforms
void bind_records(py::module_& m);   // CancelledError, SimulationStatus, SimulationResult
void bind_options(py::module_& m);   // pools, universes, tracking statistics, options, stages
void bind_handle(py::module_& m);    // SimulationHandle and its pipeline
void bind_entry(py::module_& m);     // rehearse_alpha, simulate_strategy, published signatures
void bind_sync_state(py::module_& m);  // the shared data-sync state (last, as at load)

// The pipeline body, run by SimulationHandle._run_pipeline inside its
// guarded block; `acquired` is the thread's note that it acquired the sync
// manager.
void run_pipeline_body(py::object self, bool& acquired);

}  // namespace tmn::sim
