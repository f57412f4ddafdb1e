// Shared pieces of the random-weighted template: calls through the module's
// own names (a rebinding takes effect at the next call; while the module
// still holds the native function it is called directly) and the native
// iterator class behind the template's generator and the analytics walk.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

#include "context.hpp"
#include "foundations.hpp"
#include "py/pyobj.hpp"

namespace tmn::blueprints::rw {

namespace py = pybind11;
using found::global;

// `name(*a)` through the module's binding of `name`.
template <typename Native, typename... A>
py::object call(const char* name, Native native, A&&... a) {
    py::object f = global(name);
    if (found::is_original(name, f)) return py::object(native(std::forward<A>(a)...));
    return f(std::forward<A>(a)...);
}

// Binds `fn` as the module function `name` and remembers it as the native body.
template <typename F, typename... Extra>
void def(py::module_& m, const char* name, F&& fn, const Extra&... extra) {
    m.def(name, std::forward<F>(fn), extra...);
    found::remember_original(name, m.attr(name));
}

inline void info(const char* fmt, std::initializer_list<py::handle> args) { found::log("info", fmt, args); }

inline bool is_text(py::handle v) { return PyUnicode_Check(v.ptr()); }

// True when the pending error is one of the interpreter's type, value or
// overflow errors; it is then cleared.
inline bool clear_if_conversion_error() {
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
        PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        return true;
    }
    return false;
}

using cx::get;
using cx::gt;
using cx::le;
using cx::lt;

// The native state behind one iterator object.
struct IterState {
    bool done = false;
    bool running = false;  // a step is under way (it may call back into Python)
    bool stepped = false;  // an item was handed out: the iterator stands between items
    virtual ~IterState() = default;
    // The next item, or a null object at the end.
    virtual py::object next() = 0;
};

// An instance of the iterator class `cls` driving `state`. The class is made
// by make_iter_class; the generator form adds send, throw and close.
py::object new_iterator(py::handle cls, std::unique_ptr<IterState> state);
py::object make_iter_class(py::module_& m, const char* name, const char* doc, bool generator);

// The registration steps of the template's units.
void register_readers(py::module_& m);    // scalar readers, era limits, node budget
void register_schema(py::module_& m);     // safety filter, schema, config children, bounds, windows, features
void register_analytics(py::module_& m);  // analytics rows and statistics, yield maps, weights, analyser

// Natives other units call.
py::object is_finite_number(py::handle v);
py::object to_float(py::handle v, py::handle dflt);
py::object to_int(py::handle v, py::handle dflt);
py::object positive_int(py::handle v, py::handle dflt);
py::object safe_yield_rate(py::handle v);
py::object buffer_duration_limit(py::handle ctx);
py::object window_limit(py::handle ctx, py::handle max_depth);
py::object node_limit(py::handle ctx);
py::object rotations_within_node_budget(py::handle rotations, py::handle node_limit);
py::object max_depth_within_node_budget(py::handle rotations, py::handle requested, py::handle node_limit);
py::object runtime_registry(py::handle ctx);
py::object function_safety(py::handle functions, py::handle log_reasons, py::handle window_limit,
                           py::handle node_limit, py::handle registry);
py::object safe_rotations(py::handle functions, py::handle window_limit, py::handle node_limit, py::handle registry);
py::object feature_specs(py::handle features);
py::object feature_names(py::handle features);
py::object yield_maps(py::handle analytics, py::handle function_names, py::handle feature_names);
py::object analytics_stats(py::handle analytics, py::handle allowed_functions, py::handle allowed_features);
py::object cum_weights(py::handle names, py::handle yield_map);
py::object build_expression(py::handle func_names, py::handle func_specs, py::handle func_weights,
                            py::handle feat_names, py::handle feat_weights, py::handle target_depth);

}  // namespace tmn::blueprints::rw
