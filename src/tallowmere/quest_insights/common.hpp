// Shared pieces of the analytics module: the module slot, names read from the
// module at call time, interned attribute names, argument binding for the
// native functions that publish a signature, and the registration entry
// points of the module's units.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

#include "py/pyhelpers.hpp"

namespace tmn::insights {

namespace py = pybind11;
using namespace pybind11::literals;

// ------------------------------------------------------------------ module

// The module object being initialised or last initialised. Module-level
// names (enumerations, constants, the clock, helper functions a caller may
// rebind) are read from its dict at the moment of use.
PyObject*& module_ptr();
inline py::module_ module_obj() { return py::reinterpret_borrow<py::module_>(module_ptr()); }

// A module global by name; a missing one is the NameError Python would give.
py::object global(const char* name);
void set_global(const char* name, py::handle value);

// The native object originally bound under `name` (set at registration), so
// hot loops can call the C++ body directly while the module still holds it.
void remember_original(const char* name, py::handle obj);
bool is_original(const char* name, py::handle obj);

// ------------------------------------------------------------------ names

// Attribute and key names used on every record, interned once per process.
struct Names {
    PyObject *function_metadata, *functions, *feature_metadata, *features, *function_name, *feature_name,
        *function_family, *function_subfamily, *feature_family, *feature_subfamily, *per_column_stats, *sharpe,
        *returns, *turnover, *drawdown, *correlation, *passed_thresholds, *timestamp, *era_id, *submitted,
        *tree_depth, *value, *empty;
};
const Names& names();

// ------------------------------------------------------------------ calls

// getattr(o, name) with an interned name.
inline py::object attr(py::handle o, PyObject* name) { return steal(PyObject_GetAttr(o.ptr(), name)); }
// getattr(o, name, None): only AttributeError means absent.
inline py::object attr_or_none(py::handle o, PyObject* name) {
    PyObject* r = PyObject_GetAttr(o.ptr(), name);
    if (r) return py::reinterpret_steal<py::object>(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}
// A count as a Python int.
inline py::object ll(long long x) { return steal(PyLong_FromLongLong(x)); }

// `a == b` as Python evaluates it (no identity shortcut).
inline bool equals(py::handle a, py::handle b) {
    py::object r = steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
    return truthy(r);
}

// f(**kw) where kw keeps the order in which the pairs were added.
struct Kw {
    py::dict d;
    Kw& operator()(const char* k, py::handle v) {
        d[py::str(k)] = v;
        return *this;
    }
};
inline py::object call_kw(py::handle f, const Kw& kw) {
    return steal(PyObject_Call(f.ptr(), py::tuple().ptr(), kw.d.ptr()));
}

// mapping.get(key, dflt) for a dict: an exact dict is read directly, a
// subclass through its own get().
py::object dict_get_or(py::handle d, py::handle key, py::handle dflt);

// ------------------------------------------------------------------ signatures

// One parameter of a native function: positional or keyword, with a default
// when `dflt` is set.
struct Param {
    const char* name;
    py::object dflt;  // null: no default
};
inline Param req(const char* name) { return {name, py::object()}; }
inline Param opt(const char* name, py::object dflt) { return {name, std::move(dflt)}; }
inline Param none_opt(const char* name) { return {name, py::none()}; }

// The eleven filter parameters, each defaulting to None.
std::vector<Param> filter_params();
// The parameters (after the engine) and the documentation text of one
// analysis or listing, shared by the method and the module-level call.
std::vector<Param> analysis_params(const std::string& name);
const char* analysis_doc(const std::string& name);

using Body = std::function<py::object(std::vector<py::object>&)>;

// A Python-level function over `body` whose parameters are `params` (a
// method lists `self` first): binds positional and keyword arguments like a
// Python function, with the interpreter's TypeError texts, and publishes
// __signature__ and __defaults__ with the given defaults. `qualname` names it
// in errors and reprs.
py::object native_function(const char* name, const char* qualname, const char* doc, std::vector<Param> params,
                           Body body);

// ------------------------------------------------------------------ units

void register_table_probe(py::module_& m);  // _tracker_table_exists
void register_vocabulary(py::module_& m);   // enumerations, records, key maps
void register_usage(py::module_& m);        // usage items and values
void register_resolution(py::module_& m);   // auth gate, ledger, era configuration, pools
void register_engine(py::module_& m);       // QuestInsights
void register_interface(py::module_& m);    // _get_or_init and the module-level calls

// ------------------------------------------------------------------ engine parts

// Method bodies of the analyses; `v` holds self and the bound arguments in order.
py::object search_stats(std::vector<py::object>& v);
py::object suggestions(std::vector<py::object>& v);
py::object correlation_patterns(std::vector<py::object>& v);
py::object search_patterns(std::vector<py::object>& v);
py::object search_velocity(std::vector<py::object>& v);
py::object yield_analysis(std::vector<py::object>& v);

// module.time.time() as a float: the one clock reading of an analysis.
double clock_now();
// ValueError("<prefix><str(value)><suffix>").
[[noreturn]] void value_error_with(const char* prefix, py::handle value, const char* suffix);

// The search module's handles, as a list snapshot; [] without a search module.
py::list active_handles_snapshot();

}  // namespace tmn::insights
