// Shared pieces of the scoring kit: references bound once at module
// initialisation, the structured-log call, argument type checks and the
// database routes that the queries and mock-data persistence share.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"

namespace tmn::scoring {

namespace py = pybind11;
using namespace pybind11::literals;

// Process-lifetime references, filled by the module's initialisation (the
// module and its imports live for the whole process).
struct Refs {
    PyObject* module = nullptr;
    PyObject* timing_keys = nullptr;       // _TIMING_EVIDENCE_KEYS
    PyObject* check_outcome = nullptr;     // CheckOutcome
    PyObject* abstract_hook = nullptr;     // _base_callouts.abstract_method_required
    PyObject* asdict = nullptr;            // dataclasses.asdict
    PyObject* json_encode = nullptr;       // json.JSONEncoder.encode
    PyObject* json_default = nullptr;      // json.JSONEncoder.default
    PyObject* json_loads = nullptr;
    PyObject* np_integer = nullptr;
    PyObject* np_floating = nullptr;
    PyObject* np_bool = nullptr;
    PyObject* np_ndarray = nullptr;
    PyObject* np_number = nullptr;
    PyObject* np_issubdtype = nullptr;
    PyObject* np_flatnonzero = nullptr;
    PyObject* np_default_rng = nullptr;
    PyObject* pd_dataframe = nullptr;
    PyObject* pd_timestamp = nullptr;
    PyObject* pd_nat = nullptr;            // pandas.NaT
    PyObject* coroutine_type = nullptr;    // _PoolCoroutine
};
Refs& refs();

inline py::str s(const char* text) { return py::str(text); }

inline py::module_ module_obj() { return py::reinterpret_borrow<py::module_>(refs().module); }
inline py::object mattr(const char* name) { return module_obj().attr(name); }

// ------------------------------------------------------------------ logging

// log.<level>(event, **fields) on the module's logger, looked up at each call
// so that a host that rebinds `log` is obeyed. Fields keep their order.
inline void emit(const char* level, const char* event, const py::dict& fields = py::dict()) {
    mattr("log").attr(level)(py::str(event), **fields);
}

// ------------------------------------------------------------------ methods

// A method of a class the host extends that, like a Python function, is
// itself again when read from the class: an extension can name it in its own
// body (`__hash__ = CheckOutcome.__hash__` beside an `__eq__` of its own,
// `default = NaNSafeEncoder.default` on another encoder) and it binds there.
// A plain instancemethod read from the class gave the bare builtin, which was
// then called without the instance.
template <class F, class... Args>
py::object carried_method(py::module_& m, const char* cls, const char* name, F&& f, const Args&... args) {
    py::cpp_function cf(tmn::as_function(std::forward<F>(f)), py::name(name), py::arg("self"), args...);
    return tmn::annotated_function(cf, name, m.attr("__name__"), nullptr, py::dict(),
                                   (std::string(cls) + "." + name).c_str());
}

// ------------------------------------------------------------------ arguments

// Typed arguments accept exactly their builtin type or None; anything else is
// "Argument 'x' has incorrect type (expected list, got tuple)".
void require_exact(py::handle value, PyTypeObject* type, const char* arg, const char* expected);

[[noreturn]] inline void value_error(py::str message) { tmn::raise_instance(py::handle(PyExc_ValueError)(message)); }

// list(items) as a new list.
inline py::list new_list(py::handle items) {
    return py::reinterpret_steal<py::list>(tmn::steal(PySequence_List(items.ptr())).release());
}

// ------------------------------------------------------------------ ordering

// Instrument identifiers sorted ascending as a new list. A set that mixes
// integers with texts has no common order: it is ordered integers first,
// then texts, instead of failing in the middle of a query.
py::list sorted_identifiers(py::handle items);

// ------------------------------------------------------------------ database

// Runs one coroutine to completion from synchronous code: on a fresh event
// loop of the calling thread, or, when that thread already runs a loop, on a
// fresh loop of a one-off worker thread that the caller waits for, without a
// time-out.
py::object run_coroutine(py::object coro);

// How a query turns fetched rows into its result (runs inside the coroutine
// on the pool route, with the connection open on the direct route).
using RowHandler = std::function<py::object(py::object rows)>;

struct QuerySpec {
    const char* label;          // "valid instruments" / "signal metadata"
    const char* success_event;
    const char* error_event;
    bool dict_cursor;
};

// The pool route: "%s" placeholders become "$1", "$2", ...; a coroutine awaits
// db_pool.fetch(text, *params) and hands the records to `handle`; the loop
// bridge runs it. Logs the success event with source "db_pool".
py::object pool_route(const QuerySpec& spec, py::handle db_pool, py::str query, py::tuple params,
                      RowHandler handle);

// The direct route: a short-lived psycopg2 connection from DATABASE_URL in
// autocommit, closed before returning or raising. Logs the success event with
// source "psycopg2".
py::object direct_route(const QuerySpec& spec, py::str query, py::tuple params, RowHandler handle);

// ------------------------------------------------------------------ registration

void register_records(py::module_& m);
void register_encoder(py::module_& m);
void register_validation(py::module_& m);
void register_database(py::module_& m);
void register_bundle(py::module_& m);
void register_instruments(py::module_& m);
void register_signal_metadata(py::module_& m);
void register_mock_data(py::module_& m);

}  // namespace tmn::scoring
