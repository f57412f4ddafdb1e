// Small helpers shared by the era configuration core (module cycle_charter).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "records_common.hpp"
#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"

namespace tmn::charter {

namespace py = pybind11;
using namespace pybind11::literals;

// The module object, set once at init: the core and the records it builds
// on are one module and keep it in one slot. Names of the module (records,
// coercions, constants) are looked up at call time: several of them are
// defined by other parts of the init, and tests may rebind `log`.
using charter_rec::module_slot;
using charter_rec::dict_pairs;
using charter_rec::shown;
inline py::handle mod() { return module_slot(); }
inline py::object mattr(const char* name) { return py::getattr(mod(), name); }

// The generic Python-object helpers (truthy, contains, is_dict, sorted,
// attr_or_none, dict_get, dict_has, field_names...) come from the enclosing
// namespace; only names of this module's own are declared here.
inline bool is_int_not_bool(py::handle o) { return PyLong_Check(o.ptr()) && !PyBool_Check(o.ptr()); }
inline bool isinstance_of(py::handle o, py::handle cls) { return is_instance(o, cls); }

// Keys in messages are listed in sorted order; keys of kinds that do not
// order against each other (an int key beside text keys) in the order of
// their printed forms, so the refusal is still the ValueError it reports.
inline std::string sorted_repr(py::handle it) { return shown(sorted_or_by_repr(it)); }
inline py::object to_list(py::handle it) { return builtins().attr("list")(it); }
inline py::object to_int(py::handle o) { return charter_rec::host_int(o); }

// A mapping's value, or an object's attribute, under `key`; None when absent.
inline py::object entry_value(py::handle entry, const char* key) {
    if (is_dict(entry)) return dict_get(entry, key);
    return attr_or_none(entry, key);
}

// True when the error is an instance of one of the given exception types.
inline bool error_is(py::error_already_set& e, PyObject* t1, PyObject* t2 = nullptr) {
    return e.matches(t1) || (t2 && e.matches(t2));
}

// Raise `exc_type(message)` with `cause` as its __cause__ only: the context
// is left to the interpreter, as these errors have always been raised.
[[noreturn]] inline void raise_from(py::handle exc_type, const std::string& message,
                                    py::error_already_set& cause) {
    tmn::raise_from(exc_type, message, cause, /*as_context=*/false);
}

inline py::object structured_log() { return mattr("log"); }

}  // namespace tmn::charter
