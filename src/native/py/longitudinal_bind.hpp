// Binding helpers of the longitudinal operator modules that keep their own
// words: integers converted as those modules always have (bool accepted,
// "value too large to convert to int"), fastcall binding worded "takes at
// most", the state restore that derives missing entries and the first steps
// of a family base's constructor. The array checks, `Who` and the interned
// attribute access are kernel_args.hpp's, the window rule, factories and
// references rotation_family.hpp's. Includes the numpy C API through
// kernel_args.hpp: use it in a module's one numpy translation unit.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "py/fastcall_args.hpp"
#include "py/kernel_args.hpp"
#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"
#include "py/rotation_family.hpp"

namespace tmn {
namespace lbind {

namespace py = pybind11;
using kargs::Who;

// How these modules word a refused call: "takes at most K arguments (n
// given)", "missing required argument 'p'".
constexpr ArgWording kWording{ArgWording::kAtMost, false};

inline void set_int(py::handle obj, PyObject* attr, int64_t v) { kargs::set(obj, attr, kargs::py_i64(v)); }

inline py::tuple key_tuple(std::initializer_list<const char*> ks) {
    py::tuple t(ks.size());
    size_t i = 0;
    for (const char* k : ks) t[i++] = py::str(k);
    return t;
}

inline py::object np_zeros(py::object shape, const char* dtype) {
    py::module_ np = py::module_::import("numpy");
    return np.attr("zeros")(shape, np.attr(dtype));
}

// An integer argument (anything with __index__, bool included), as a signed
// 64-bit count. (kargs::as_i64 refuses bool and words an overflow its own way.)
inline int64_t as_index(PyObject* o, const Who& who, const char* what) {
    bool overflow = false;
    const int64_t v = kargs::index_value(o, who, what, &overflow, /*allow_bool=*/true);
    if (overflow) kargs::fail(PyExc_OverflowError, who, std::string(what) + " value too large to convert to int");
    return v;
}

inline int32_t as_i32(PyObject* o, const Who& who, const char* what) {
    const int64_t v = as_index(o, who, what);
    if (v < INT32_MIN || v > INT32_MAX)
        kargs::fail(PyExc_OverflowError, who, std::string(what) + " value too large to convert to int");
    return static_cast<int32_t>(v);
}

inline bool as_truth(PyObject* o) {
    const int r = PyObject_IsTrue(o);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Binds fastcall arguments to `params` by position or by name; the first
// `nreq` are required, later ones stay null when not given.
inline void bind_args(const char* fname, const char* const* params, int nparams, int nreq,
                      PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slot) {
    bind_args_worded(kWording, fname, args, nargs, kwnames, params, nparams, nreq, slot);
}

// compute(self, args, nan_masks, combined_nan_mask, output_buf, N): the five
// arguments after the instance, by position (the call contract's road) or
// by name.
inline void bind_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** a) {
    PyObject* all[6];
    bind_compute_worded(kWording, args, nargs, kwnames, all);
    for (int i = 0; i < 5; ++i) a[i] = all[1 + i];
}

// A registry factory (rotation_family.hpp) refusing calls in these
// modules' words.
inline py::object make_factory(const std::string& name, py::object cls, std::vector<std::string> params,
                               size_t nreq, std::vector<py::object> defaults, size_t npos) {
    return family::make_factory(name, std::move(cls), std::move(params), nreq, std::move(defaults), npos,
                                family::FactoryWords::kAtMost);
}

// set_state of a class whose state may lack entries the instance can derive
// from the rest (`derived`): a mapping without all of them gets them from
// `derive(state)`, which returns false when the state cannot give them; then
// they are the instance's current values, for the protocol to refuse the
// state with its own message. The protocol of the next class in the MRO of
// `cls` then checks and commits everything at once.
inline void restore_deriving(py::handle cls, py::object self, py::object state,
                             std::initializer_list<const char*> derived,
                             const std::function<bool(py::handle state, py::dict& into)>& derive) {
    tmn::StepGuard guard(self);  // the instance's current values may stand in for derived ones
    py::object mapping = py::module_::import("collections.abc").attr("Mapping");
    bool complete = true;
    if (tmn::is_instance(state, mapping))
        for (const char* key : derived) complete = complete && tmn::contains(state, py::str(key));
    if (!complete) {
        py::dict full;
        for (py::handle key : state) full[key] = state[key];
        bool ok = false;
        try {
            ok = derive(state, full);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        if (!ok)
            for (const char* key : derived) full[key] = self.attr((std::string("_") + key).c_str());
        state = full;
    }
    tmn::builtins().attr("super")(cls, self).attr("set_state")(state);
}

// The first steps of every family base's constructor: the window check,
// then the constructors after `cls` in the MRO (the state protocol, then
// RotationBase) with N_alloc by name and the further options, then `window`.
inline void begin_family_init(py::handle cls, py::object self, py::object window, py::object n_alloc,
                              py::kwargs kwargs) {
    family::check_window(window);
    py::dict kw(kwargs);
    kw["N_alloc"] = n_alloc;
    tmn::builtins().attr("super")(cls, self).attr("__init__")(**kw);
    self.attr("window") = window;
}

}  // namespace lbind
}  // namespace tmn
