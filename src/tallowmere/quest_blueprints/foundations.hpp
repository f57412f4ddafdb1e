// Shared pieces of the foundations: the module slot, module globals read at
// the moment of use, and the registration steps of the foundation units.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "py/pyhelpers.hpp"

namespace tmn::blueprints::found {

namespace py = pybind11;
using namespace pybind11::literals;

// The search module being (or last) initialised. Its globals are read at each
// use so that a value a caller or test sets there takes effect.
PyObject*& module_ptr();
inline py::module_ module_obj() { return py::reinterpret_borrow<py::module_>(module_ptr()); }

// A module global by name; a missing one is the NameError Python would give.
py::object global(const char* name);
// A module global, or `dflt` when the module has no such name.
py::object global_or(const char* name, py::handle dflt);
void set_global(const char* name, py::handle value);

// The module logger's method `level` called printf-style.
void log(const char* level, const char* fmt, std::initializer_list<py::handle> args);

// The native object first bound under `name`, so hot paths call the C++ body
// directly while the module still holds it and follow a rebinding otherwise.
void remember_original(const char* name, py::handle obj);
bool is_original(const char* name, py::handle obj);

// A fresh SearchStatus(running=False), the status of start-up refusals.
py::object bare_status();
// SearchError(code, advice, message, status) built through the module's class.
[[noreturn]] void raise_search_error(const std::string& code, const std::string& advice, py::handle message,
                                     py::handle status);

// `with lock:` for a Python lock object: acquired here, released on every exit.
class LockHold {
public:
    explicit LockHold(py::handle lock);
    ~LockHold();
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;

private:
    py::object lock_;
};

// The calling thread's template-sandbox mark taken off for the scope, and put
// back at its end: the search's own work that template code calls (the
// context's evaluate: the runtime's reads, the sync request, the ledger) is
// not the template's direct I/O. A thread without the mark is left alone.
class SandboxLift {
public:
    SandboxLift();
    ~SandboxLift();
    SandboxLift(const SandboxLift&) = delete;
    SandboxLift& operator=(const SandboxLift&) = delete;

private:
    py::object ident_;  // set while lifted
};

// Registration steps, in load order.
void register_setup(py::module_& m);       // imports, constants, state, logger, errors, records
void register_sandbox(py::module_& m);     // the template sandbox
void register_rows(py::module_& m);        // payload rows: serialisation, key test, pool ids, loader
void register_vocab(py::module_& m);       // the vocabulary contract for templates
void register_guards(py::module_& m);      // start-up guards, management access, disk, back-off, nudges
void register_era(py::module_& m);         // era configuration access, universe id, thresholds
void register_metrics(py::module_& m);     // metric access, ledger statistics, number checks
void register_runtime(py::module_& m);     // pipeline, metaparameters, runtime calls, MI, client factory

}  // namespace tmn::blueprints::found

namespace tmn::blueprints::found {

// getattr(o, name, dflt): only AttributeError means absent.
py::object getattr_or(py::handle o, py::handle name, py::handle dflt);
// getattr(bt, name) (a new reference, or null with the error set). A
// statistic of the runtime's backtest result is read on its `stats` by the
// class's __getattr__ once the ordinary lookup has failed and made an
// AttributeError; where that is all that lookup would do (an exact result of
// the runtime's class, with its own __getattr__ and object's
// __getattribute__), the same lookups run here without the miss's error.
PyObject* backtest_attr(PyObject* o, PyObject* name);
// getattr(bt, name, dflt) by backtest_attr: only AttributeError means absent.
py::object stat_or(py::handle bt, py::handle name, py::handle dflt);
// True for the not-found error of the onboarding module itself (not of a
// module that onboarding imports).
bool is_missing_onboarding(py::error_already_set& e);

// A non-empty value of the string type.
inline bool is_nonempty_str(py::handle v) { return PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) > 0; }
// A number: exactly the integer or the float type (no bool, no subclass).
inline bool is_number(py::handle v) { return PyLong_CheckExact(v.ptr()) || PyFloat_CheckExact(v.ptr()); }
// `mapping.get(key, dflt)` for a dict (subclasses through their own lookup).
py::object mapping_get(py::handle mapping, py::handle key, py::handle dflt);

// Era configuration reads shared by the era, metric and runtime units.
py::object cycle_charter_raw_dict(py::handle cycle_charter);
py::object cycle_charter_lookup(py::handle cycle_charter, py::handle name, py::handle dflt);
py::object cycle_charter_field(py::handle cycle_charter, py::handle name, py::handle dflt);
py::object pool_field(py::handle pool, py::handle name, py::handle dflt);
py::object pool_id_from_config_entry(py::handle pool);
py::object selected_signal_pool_from_cycle_charter(py::handle cycle_charter, py::handle signal_pool_id);
py::object search_threshold_or_default(py::handle thresholds, py::handle name, py::handle dflt);

// Number checks shared by the metric and runtime units.
bool is_finite_number(py::handle value);
py::object finite_optional_number(py::handle value);
py::object finite_number_or_default(py::handle value, py::handle dflt);
py::object primary_evaluation_pnl_column(py::handle cycle_charter);

}  // namespace tmn::blueprints::found
