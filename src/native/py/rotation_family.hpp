// What every windowed rotation family builds the same way: the bases its
// module binds, the window range check of its constructors, the window
// parameter schema, its registry rows (factories that drop unknown keywords,
// and the schema) and the `batch_reference` method that defers to the
// family's reference module. No numpy C API here.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "py/module_entry.hpp"
#include "py/ordinary_error.hpp"
#include "py/pyobj.hpp"
#include "py/step_lock.hpp"

namespace tmn::family {

namespace py = pybind11;

constexpr long long kMaxWindow = 10080;

// numpy, imported and bound on the module `m` as `np`.
inline py::module_ bind_numpy(py::module_& m) {
    py::module_ np = py::module_::import("numpy");
    m.attr("np") = np;
    return np;
}

// The bases below are bound as `from module import name` binds them: a
// missing name is that statement's ImportError, and a module that fails to
// load fails the caller's load with its own error.

// `RotationBase`, imported and bound on the module `m`.
inline py::object rotation_base(py::module_& m) {
    py::object base = tmn::import_name("tallowmere.functions.rotations._boilerplate", "RotationBase");
    m.attr("RotationBase") = base;
    return base;
}

// `_AccumulatorBase` of the accumulators, imported and bound on the module `m`.
inline py::object accumulator_base(py::module_& m) {
    py::object base = tmn::import_name("tallowmere.functions.rotations.longitudinal.accumulators", "_AccumulatorBase");
    m.attr("_AccumulatorBase") = base;
    return base;
}

// `LongitudinalStateMixin`, the longitudinal state protocol, imported and
// bound on the module `m`.
inline py::object longitudinal_mixin(py::module_& m) {
    py::object mixin =
        tmn::import_name("tallowmere.functions.rotations.longitudinal._state", "LongitudinalStateMixin");
    m.attr("LongitudinalStateMixin") = mixin;
    return mixin;
}

// Compared as Python values, before anything is built: a value that cannot
// be compared with an integer raises the comparison's own TypeError.
inline void check_window(py::handle window) {
    if (window < py::int_(1) || window > py::int_(kMaxWindow))
        tmn::raise(PyExc_ValueError, "Window " + tmn::str(window) + " out of valid range [1, 10080]");
}

// check_window for a class whose window sizes no array, so that nothing
// else refuses a window its steps would refuse: an integer (a bool is none,
// though it compares as one; every numpy array has an index slot, yet only
// an integer one of no dimensions converts), then in range.
inline void check_row_count_window(py::handle window) {
    bool integral = !PyBool_Check(window.ptr()) && PyIndex_Check(window.ptr());
    if (integral) {
        PyObject* index = PyNumber_Index(window.ptr());
        // An __index__ that fails refuses the window; an interrupt or exit
        // it raises is not a refusal.
        if (index == nullptr && !tmn::clear_ordinary_error()) throw py::error_already_set();
        integral = index != nullptr;
        Py_XDECREF(index);
    }
    if (!integral)
        tmn::raise(PyExc_TypeError, "window must be an integer; got " + tmn::type_name(window));
    check_window(window);
}

// {"type": "int", "min": 1, "max": 10080}: the schema entry of a window
// parameter (a fresh dict, for a caller to add to).
inline py::dict window_facts() {
    py::dict facts;
    facts["type"] = "int";
    facts["min"] = 1;
    facts["max"] = kMaxWindow;
    return facts;
}

// {"window": {"type": "int", "min": 1, "max": 10080}}: required, no default.
inline py::dict window_schema() {
    py::dict schema;
    schema["window"] = window_facts();
    return schema;
}

// The raw fastcall function `def` as a function of the module `m`, bound
// there under `name` (by default its own).
inline py::object module_function(py::module_& m, PyMethodDef* def, const char* name = nullptr) {
    py::object f = tmn::fastcall_function(def);
    f.attr("__module__") = m.attr("__name__");
    m.attr(name ? name : def->ml_name) = f;
    return f;
}

// {"factory": cls(window, N_alloc), further keywords ignored; "schema": schema}.
inline py::dict registry_row(py::handle cls, const std::string& name, py::handle schema) {
    py::object c = py::reinterpret_borrow<py::object>(cls);
    py::dict row;
    row["factory"] = py::cpp_function(
        [c](py::object window, py::object n_alloc, py::kwargs) { return c(window, n_alloc); },
        py::name((name + "_factory").c_str()), py::arg("window"), py::arg("N_alloc"));
    row["schema"] = schema;
    return row;
}

// `from <module> import <fname>`, at the call, so that the operators load
// and run without the reference modules.
inline py::object reference_function(const std::string& module, const std::string& fname) {
    return tmn::import_name(module.c_str(), fname.c_str());
}

// batch_reference(data): `fname(self, data)` of `module`, imported at the
// call; the result is returned unchanged.
inline py::object reference_method(const std::string& module, const std::string& fname) {
    return tmn::method_object(
        "batch_reference",
        [module, fname](py::object self, py::object data) { return reference_function(module, fname)(self, data); },
        py::arg("data"));
}

// batch_reference(data): `<_name>_batch_reference(self, data)` of `module`,
// imported at the call; the result is returned unchanged.
inline py::object batch_reference_method(const char* module) {
    const std::string mod_name(module);
    return tmn::method_object(
        "batch_reference",
        [mod_name](py::object self, py::object data) {
            return reference_function(mod_name, tmn::str(self.attr("_name")) + "_batch_reference")(self, data);
        },
        py::arg("data"));
}

// The growth rule of `resize(new_N_alloc)`: an integer larger than the
// current capacity `current`, else the refusal every family words alike.
inline void check_growth(py::handle current, py::handle requested) {
    const bool integer = !PyBool_Check(requested.ptr()) &&
                         (PyLong_Check(requested.ptr()) || py::isinstance(requested, py::module_::import("numpy").attr("integer")));
    if (!integer) tmn::raise(PyExc_TypeError, "new_N_alloc must be an integer; got " + tmn::type_name(requested));
    if (!(py::reinterpret_borrow<py::object>(requested) > py::reinterpret_borrow<py::object>(current)))
        tmn::raise(PyExc_ValueError, "resize() only supports growth. Current N_alloc=" + tmn::str(current) +
                                         ", requested=" + tmn::str(requested) + ".");
}

// `arr` widened to `new_n` slots along its last axis: a new array of its
// element type filled with `fill`, the first `old_n` slots copied.
inline py::object grown(py::handle arr, py::handle old_n, py::handle new_n, py::handle fill) {
    py::list shape(arr.attr("shape"));
    shape[shape.size() - 1] = new_n;
    py::object out = py::module_::import("numpy").attr("full")(py::tuple(shape), fill, arr.attr("dtype"));
    out[py::make_tuple(py::ellipsis(), py::slice(py::none(), py::reinterpret_borrow<py::object>(old_n), py::none()))] =
        arr;
    return out;
}

inline py::object read_only(py::object getter) { return tmn::builtins().attr("property")(getter); }

// How a registry factory words a refusal: "takes at most K positional
// arguments (n given)" / "missing required argument 'p'", or the
// interpreter's "takes K positional arguments but n were given" / "missing
// required argument: 'p'". Each family keeps the words its callers match.
enum class FactoryWords { kAtMost, kInterpreter };

// A registry factory `name(p0, p1, ..., **ignored)`: each parameter by
// position or by name, the first `nreq` required, the others defaulting to
// `defaults` (one per optional parameter); a value given twice is a type
// error and every other keyword is dropped unread. Calls `cls` with the
// first `npos` values by position and the rest by name.
inline py::object make_factory(const std::string& name, py::object cls, std::vector<std::string> params,
                               size_t nreq, std::vector<py::object> defaults, size_t npos, FactoryWords words) {
    return py::cpp_function(
        [name, cls, params, nreq, defaults, npos, words](py::args args, py::kwargs kwargs) {
            const size_t K = params.size();
            const bool interpreter = words == FactoryWords::kInterpreter;
            if (args.size() > K) {
                const std::string n = std::to_string(args.size());
                tmn::raise(PyExc_TypeError,
                           !interpreter ? name + "() takes at most " + std::to_string(K) + " positional arguments (" +
                                              n + " given)"
                                        : name + "() takes " +
                                              (nreq == K ? std::to_string(K)
                                                         : "from " + std::to_string(nreq) + " to " + std::to_string(K)) +
                                              " positional arguments but " + n + " were given");
            }
            std::vector<py::object> v(K);
            for (size_t i = 0; i < args.size(); ++i) v[i] = args[i];
            for (size_t i = 0; i < K; ++i) {
                py::str key(params[i]);
                if (!kwargs.contains(key)) continue;
                if (v[i]) tmn::raise(PyExc_TypeError, name + "() got multiple values for argument '" + params[i] + "'");
                v[i] = kwargs[key];
            }
            for (size_t i = 0; i < K; ++i) {
                if (v[i]) continue;
                if (i < nreq)
                    tmn::raise(PyExc_TypeError, name + (interpreter ? "() missing required argument: '"
                                                                    : "() missing required argument '") +
                                                    params[i] + "'");
                v[i] = defaults[i - nreq];
            }
            py::tuple pos(npos);
            for (size_t i = 0; i < npos; ++i) pos[i] = v[i];
            py::dict kw;
            for (size_t i = npos; i < K; ++i) kw[py::str(params[i])] = v[i];
            return cls(*pos, **kw);
        },
        py::name(name.c_str()));
}

// checkpoint(utility) of a family that keeps its own state hooks:
// utility.write(_name, get_state()).
inline void checkpoint(py::object self, py::object utility) {
    tmn::StepGuard step(self);
    utility.attr("write")(self.attr("_name"), self.attr("get_state")());
}

// recover(utility): a missing checkpoint (None), or any error while reading
// or restoring it, leaves the operator reset (`_reset`) and answers false;
// interrupts and exits pass.
inline bool recover(py::object self, py::object utility) {
    tmn::StepGuard step(self);
    try {
        py::object state = utility.attr("read")(self.attr("_name"));
        if (state.is_none()) tmn::raise(PyExc_ValueError, "No checkpoint found");
        self.attr("set_state")(state);
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    self.attr("_reset")();
    return false;
}

// The two as method objects for a class namespace.
inline py::object checkpoint_method() { return tmn::method_object("checkpoint", &checkpoint, py::arg("utility")); }
inline py::object recover_method() { return tmn::method_object("recover", &recover, py::arg("utility")); }

}  // namespace tmn::family
