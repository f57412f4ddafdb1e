// LongitudinalStateMixin: the state protocol of the longitudinal rotation
// families. A class declares its state in class attributes and the mixin
// turns them into get_state / set_state / resize / checkpoint / recover:
//   _STATE_KEYS          keys saved and restored, in order; key k names `_k`
//   _ARRAY_KEYS          per-instrument arrays (instrument axis last)
//   _CORE_ARRAY_KEYS     the family base's own arrays (grown like _ARRAY_KEYS)
//   _RESIZE_FILL_VALUES  optional {key: fill of new instrument slots}
//   _GROWTH_DEFAULTS     optional {key: fill}, for keys _RESIZE_FILL_VALUES
//                        leaves out; 0 for a key named by neither. A class
//                        whose published declarations name no fill (as the
//                        platform's do) still gives its new slots their
//                        constructed value through it.
//   _STEP_COUNTER_LIMIT  largest restorable "head" / "total_steps" (None: any)
//
// Restores are all-or-nothing: every entry is checked and converted before
// any attribute changes, so a refused state leaves the instance as it was.
// Arrays are restored in place (views and kernels keep their buffers) and
// must keep the constructed shape and element kind, because the kernels
// index them by the instance's own sizes.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "py/module_entry.hpp"
#include "py/pyobj.hpp"
#include "py/step_lock.hpp"

namespace py = pybind11;

namespace {

py::handle g_np;
py::handle g_ndarray;
py::handle g_state_key_error;

bool is_array(py::handle obj) { return py::isinstance(obj, g_ndarray); }

py::tuple class_keys(py::handle self, const char* attr) {
    py::object v = py::getattr(py::type::handle_of(self), attr, py::tuple());
    return py::tuple(v);
}

std::string attr_name(py::handle key) { return "_" + tmn::str(key); }

std::string key_repr(py::handle key) { return tmn::repr(key); }

std::string shape_text(py::handle arr) { return tmn::repr(arr.attr("shape")); }

// Python integers and numpy integers; bool is a distinct kind of value here.
bool is_integer(py::handle v) {
    if (PyBool_Check(v.ptr())) return false;
    if (PyLong_Check(v.ptr())) return true;
    return py::isinstance(v, g_np.attr("integer"));
}

// Converts a state's array entry to the dtype and shape of the attribute it
// replaces, refusing anything that would change the kernels' view of it.
py::object staged_array(py::handle key, py::handle current, py::handle value) {
    py::object arr = g_np.attr("asarray")(value);
    py::object want = current.attr("dtype");
    const std::string want_kind = tmn::str(want.attr("kind"));
    const std::string got_kind = tmn::str(arr.attr("dtype").attr("kind"));
    bool ok = false;
    if (want_kind == "f") {
        ok = got_kind == "f" || got_kind == "i" || got_kind == "u" || got_kind == "b";
    } else if (want_kind == "i" || want_kind == "u" || want_kind == "b") {
        ok = got_kind == "i" || got_kind == "u" || got_kind == "b";
    }
    if (!ok)
        tmn::raise(PyExc_ValueError, "State key " + key_repr(key) + " has dtype " +
                                         tmn::str(arr.attr("dtype")) + "; expected " +
                                         tmn::str(want));
    if (!arr.attr("shape").equal(current.attr("shape")))
        tmn::raise(PyExc_ValueError, "State key " + key_repr(key) + " has shape " +
                                         shape_text(arr) + "; expected " + shape_text(current));
    if ((want_kind == "i" || want_kind == "u") && got_kind != "b" &&
        py::int_(arr.attr("size")).cast<long long>() > 0) {
        // Integer entries must fit the constructed element type exactly.
        py::object info = g_np.attr("iinfo")(want);
        py::object lo = arr.attr("min")();
        py::object hi = arr.attr("max")();
        if (lo < info.attr("min") || hi > info.attr("max"))
            tmn::raise(PyExc_ValueError, "State key " + key_repr(key) + " holds values outside " +
                                             tmn::str(want) + " range");
    }
    py::dict kw;
    kw["dtype"] = want;
    kw["order"] = "C";
    kw["copy"] = true;
    return g_np.attr("array")(arr, **kw);
}

py::object staged_integer(py::handle self, py::handle key, py::handle value) {
    if (!is_integer(value))
        tmn::raise(PyExc_TypeError, "State key " + key_repr(key) + " must be an integer; got " +
                                        tmn::type_name(value));
    py::int_ v(py::reinterpret_borrow<py::object>(value));
    const std::string k = tmn::str(key);
    if ((k == "head" || k == "count" || k == "total_steps") && v < py::int_(0))
        tmn::raise(PyExc_ValueError,
                   "State key " + key_repr(key) + " must be non-negative; got " + tmn::str(v));
    // The step counters go to the kernels as signed 64-bit integers and
    // each step adds one: a restored counter leaves room for that step. A
    // family that keeps them as Python integers says so with a limit of None.
    if (k == "head" || k == "total_steps") {
        py::object limit = py::getattr(py::type::handle_of(self), "_STEP_COUNTER_LIMIT", py::none());
        if (!limit.is_none() && v > limit)
            tmn::raise(PyExc_ValueError, "State key " + key_repr(key) + " must lie in [0, " + tmn::str(limit) +
                                             "]; got " + tmn::str(v));
    }
    if (k == "count") {
        py::object window = py::getattr(self, "window", py::none());
        if (is_integer(window) && v > window)
            tmn::raise(PyExc_ValueError, "State key 'count' must lie in [0, " + tmn::str(window) +
                                             "]; got " + tmn::str(v));
    }
    return std::move(v);
}

py::dict get_state(py::object self) {
    tmn::StepGuard step(self);  // a snapshot never catches a step half done
    py::dict out;
    for (py::handle key : class_keys(self, "_STATE_KEYS")) {
        py::object v = py::getattr(self, py::str(attr_name(key)).ptr());
        if (is_array(v)) {
            out[key] = v.attr("copy")();
        } else if (is_integer(v)) {
            out[key] = py::int_(v);
        } else {
            out[key] = v;
        }
    }
    return out;
}

void set_state(py::object self, py::object state) {
    tmn::StepGuard step(self);
    if (!py::isinstance(state, py::module_::import("collections.abc").attr("Mapping")))
        tmn::raise(PyExc_TypeError, "State must be a mapping; got " + tmn::type_name(state));
    py::tuple keys = class_keys(self, "_STATE_KEYS");
    py::dict staged;
    for (py::handle key : keys) {
        if (!state.contains(key)) {
            PyErr_SetObject(g_state_key_error.ptr(), key.ptr());
            throw py::error_already_set();
        }
        py::object value = state[key];
        py::object current = py::getattr(self, py::str(attr_name(key)).ptr(), py::none());
        if (is_array(current)) {
            staged[key] = staged_array(key, current, value);
        } else if (is_integer(current)) {
            staged[key] = staged_integer(self, key, value);
        } else if (is_array(value)) {
            staged[key] = value.attr("copy")();
        } else {
            staged[key] = value;
        }
    }
    // A family may check relations between entries (ring counts against
    // flags, position against fill) before anything is committed.
    py::object check = py::getattr(self, "_validate_state", py::none());
    if (!check.is_none()) check(staged);
    for (py::handle key : keys) {
        py::str name(attr_name(key));
        py::object current = py::getattr(self, name.ptr(), py::none());
        if (is_array(current)) {
            g_np.attr("copyto")(current, staged[key]);
        } else {
            py::setattr(self, name, staged[key]);
        }
    }
}

// A capacity as a machine integer, or the error naming `what`.
long long capacity_value(py::handle v, const char* what) {
    if (!is_integer(v))
        tmn::raise(PyExc_TypeError, std::string(what) + " must be an integer; got " + tmn::type_name(v));
    py::int_ n(py::reinterpret_borrow<py::object>(v));
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow < 0 || (overflow == 0 && x < 0))
        tmn::raise(PyExc_ValueError, std::string(what) + " must be non-negative; got " + tmn::str(n));
    if (overflow > 0)
        tmn::raise(PyExc_ValueError, std::string(what) + " " + tmn::str(n) + " is too large");
    return x;
}

void resize(py::object self, py::object new_n_alloc) {
    tmn::StepGuard step(self);
    const long long n = capacity_value(new_n_alloc, "new_N_alloc");
    py::object old_obj = py::getattr(self, "_n_alloc", py::none());
    const long long old = old_obj.is_none() ? 0 : capacity_value(old_obj, "_n_alloc");
    if (!old_obj.is_none() && n < old)
        tmn::raise(PyExc_ValueError, "Cannot shrink N_alloc from " + std::to_string(old) + " to " +
                                         std::to_string(n));
    py::object fills = py::getattr(py::type::handle_of(self), "_RESIZE_FILL_VALUES", py::dict());
    if (fills.is_none()) fills = py::dict();
    py::object defaults = py::getattr(py::type::handle_of(self), "_GROWTH_DEFAULTS", py::dict());
    if (defaults.is_none()) defaults = py::dict();
    // Core keys first, then the family's, each once.
    std::vector<py::object> keys;
    py::list seen;
    for (const char* attr : {"_CORE_ARRAY_KEYS", "_ARRAY_KEYS"}) {
        for (py::handle key : class_keys(self, attr)) {
            if (seen.contains(key)) continue;
            seen.append(key);
            keys.push_back(py::reinterpret_borrow<py::object>(key));
        }
    }
    std::vector<std::pair<py::str, py::object>> grown;
    for (const py::object& key : keys) {
        py::str name(attr_name(key));
        py::object arr = py::getattr(self, name.ptr(), py::none());
        if (!is_array(arr)) continue;
        py::tuple shape(arr.attr("shape"));
        if (shape.empty())
            tmn::raise(PyExc_ValueError, "State array " + key_repr(key) + " has no instrument axis");
        const long long last = capacity_value(shape[shape.size() - 1], "instrument axis");
        if (!old_obj.is_none() && last != old)
            tmn::raise(PyExc_ValueError, "State array " + key_repr(key) + " has shape " +
                                             shape_text(arr) + "; expected " +
                                             std::to_string(old) + " instrument slots");
        py::list new_shape;
        for (size_t d = 0; d + 1 < shape.size(); ++d) new_shape.append(shape[d]);
        new_shape.append(py::int_(n));
        py::object fill = fills.contains(key)      ? py::object(fills[key])
                          : defaults.contains(key) ? py::object(defaults[key])
                                                   : py::object(py::int_(0));
        py::object out = g_np.attr("full")(py::tuple(new_shape), fill, arr.attr("dtype"));
        py::tuple idx(shape.size());
        for (size_t d = 0; d + 1 < shape.size(); ++d) idx[d] = py::slice(py::none(), py::none(), py::none());
        idx[shape.size() - 1] = py::slice(py::none(), py::int_(last), py::none());
        out[idx] = arr;
        grown.emplace_back(name, out);
    }
    // The call contract's buffers follow the capacity so that a step after a
    // resize treats the rings as rows of the new width. Like the arrays they
    // are made before anything is replaced: a failed allocation leaves the
    // instance as it was, never grown with its old buffers.
    if (!py::getattr(self, "_output_buf", py::none()).is_none())
        grown.emplace_back(py::str("_output_buf"), g_np.attr("empty")(n, g_np.attr("float64")));
    if (!py::getattr(self, "_combined_nan_buf", py::none()).is_none())
        grown.emplace_back(py::str("_combined_nan_buf"), g_np.attr("zeros")(n, g_np.attr("uint8")));
    for (auto& [name, arr] : grown) py::setattr(self, name, arr);
    py::setattr(self, "_n_alloc", py::int_(n));
}

void checkpoint(py::object self, py::object utility) {
    tmn::StepGuard step(self);
    utility.attr("write")(self.attr("_name"), self.attr("get_state")());
}

bool recover(py::object self, py::object utility) {
    tmn::StepGuard step(self);
    py::object state = utility.attr("read")(self.attr("_name"));
    if (state.is_none()) {
        py::object reset = py::getattr(self, "_reset", py::none());
        if (!reset.is_none()) reset();
        return false;
    }
    self.attr("set_state")(state);
    return true;
}

}  // namespace

TMN_MODULE(_state, m) {
    m.doc() = "State protocol shared by the longitudinal rotation families.";
    py::module_ np = py::module_::import("numpy");
    g_np = np.inc_ref();
    g_ndarray = py::object(np.attr("ndarray")).release();

    // The mapping's key error for a missing key, as the families' restores
    // name it (its one argument the key), and a value error like every
    // other refused state, worded as the protocol always worded it.
    {
        py::dict ns = tmn::class_namespace(
            m, "A saved state lacks a key: a KeyError carrying the key, and a ValueError like every other "
               "refused state.");
        ns["__str__"] = tmn::method_object("__str__", [](py::object self) {
            py::tuple args(self.attr("args"));
            return py::str("State is missing key " + (args.size() == 1 ? key_repr(args[0]) : tmn::repr(args)));
        });
        g_state_key_error = tmn::make_class(m, "StateKeyError",
                                            py::make_tuple(tmn::builtins().attr("KeyError"),
                                                           tmn::builtins().attr("ValueError")),
                                            ns)
                                .release();
    }

    py::dict ns = tmn::class_namespace(
        m, "Mixin giving longitudinal rotations their state operations from the class "
           "attributes _STATE_KEYS, _ARRAY_KEYS, _CORE_ARRAY_KEYS and _RESIZE_FILL_VALUES.");
    ns["_STATE_KEYS"] = py::tuple();
    ns["_ARRAY_KEYS"] = py::tuple();
    ns["_STEP_COUNTER_LIMIT"] = py::int_(0x7ffffffffffffffeLL);  // 2**63 - 2
    ns["stateful"] = tmn::builtins().attr("property")(
        py::cpp_function([](py::object) { return true; }, py::name("stateful")));
    ns["get_state"] = tmn::method_object("get_state", &get_state);
    ns["set_state"] = tmn::method_object("set_state", &set_state, py::arg("state"));
    ns["resize"] = tmn::method_object("resize", &resize, py::arg("new_N_alloc"));
    ns["checkpoint"] = tmn::method_object("checkpoint", &checkpoint, py::arg("utility"));
    ns["recover"] = tmn::method_object("recover", &recover, py::arg("utility"));
    tmn::make_class(m, "LongitudinalStateMixin", py::make_tuple(), ns);
}
