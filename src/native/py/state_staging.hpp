// Staging of a saved operator state before it is restored: every entry is
// converted to the element type and shape of the attribute it will replace
// (a fresh C-contiguous array in native byte order) or refused with an error
// naming the key, so that a restore can check the whole state and only then
// change the instance. Same rules and messages as the longitudinal state
// protocol's own restore.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "py/pyobj.hpp"

namespace tmn::staging {

namespace py = pybind11;

inline py::module_ numpy() { return py::module_::import("numpy"); }

inline std::string key_text(py::handle key) { return "State key " + tmn::repr(key); }

// Python and numpy integers; bool is not an integer here.
inline bool is_integer(py::handle v) {
    if (PyBool_Check(v.ptr())) return false;
    if (PyLong_Check(v.ptr())) return true;
    return py::isinstance(v, numpy().attr("integer"));
}

// `value` (any array-like) as a copy of `current`'s dtype and shape. Floats
// take numbers of any real kind; integers take integers only, within the
// element type's range. With `number_fills`, a single number fills the
// whole array (any other shape must still be the saved one).
inline py::object array(py::handle key, py::handle current, py::handle value, bool number_fills = false) {
    py::module_ np = numpy();
    py::object arr = np.attr("asarray")(value);
    if (number_fills && py::int_(arr.attr("ndim")).cast<int>() == 0)
        arr = np.attr("broadcast_to")(arr, current.attr("shape"));
    py::object want = current.attr("dtype");
    const std::string want_kind = tmn::str(want.attr("kind"));
    const std::string got_kind = tmn::str(arr.attr("dtype").attr("kind"));
    const bool integral = got_kind == "i" || got_kind == "u" || got_kind == "b";
    const bool ok = want_kind == "f" ? (integral || got_kind == "f") : integral;
    if (!ok)
        tmn::raise(PyExc_ValueError, key_text(key) + " has dtype " + tmn::str(arr.attr("dtype")) +
                                         "; expected " + tmn::str(want));
    if (!arr.attr("shape").equal(current.attr("shape")))
        tmn::raise(PyExc_ValueError, key_text(key) + " has shape " + tmn::repr(arr.attr("shape")) +
                                         "; expected " + tmn::repr(current.attr("shape")));
    if (want_kind != "f" && got_kind != "b" && py::int_(arr.attr("size")).cast<long long>() > 0) {
        py::object info = np.attr("iinfo")(want);
        if (arr.attr("min")() < info.attr("min") || arr.attr("max")() > info.attr("max"))
            tmn::raise(PyExc_ValueError, key_text(key) + " holds values outside " + tmn::str(want) + " range");
    }
    py::dict kw;
    kw["dtype"] = want;
    kw["order"] = "C";
    kw["copy"] = true;
    return np.attr("array")(arr, **kw);
}

// As `array`, for a state whose entries may be spread by numpy's
// broadcasting: a scalar or a one-element array fills the attribute, a row
// fills every row of a ring.
inline py::object broadcast_array(py::handle key, py::handle current, py::handle value) {
    py::module_ np = numpy();
    py::object arr = np.attr("asarray")(value);
    py::object shape = current.attr("shape");
    if (!py::object(arr.attr("shape")).equal(shape)) {
        try {
            arr = np.attr("broadcast_to")(arr, shape);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            tmn::raise(PyExc_ValueError,
                       key_text(key) + " has shape " + tmn::repr(arr.attr("shape")) + "; expected " + tmn::repr(shape));
        }
    }
    return array(key, current, arr);
}

// An integer entry within [lo, hi].
inline py::int_ integer(py::handle key, py::handle value, long long lo, long long hi) {
    if (!is_integer(value))
        tmn::raise(PyExc_TypeError, key_text(key) + " must be an integer; got " + tmn::type_name(value));
    py::int_ v(py::reinterpret_borrow<py::object>(value));
    if (v < py::int_(lo) || v > py::int_(hi))
        tmn::raise(PyExc_ValueError, key_text(key) + " must lie in [" + std::to_string(lo) + ", " +
                                         std::to_string(hi) + "]; got " + tmn::str(v));
    return v;
}

// The staged entry of an attribute: an array like the current one (filled
// by a single number with `number_fills`), or an integer within [lo, hi].
inline py::object entry(py::handle key, py::handle current, py::handle value, long long lo, long long hi,
                        bool number_fills = false) {
    if (py::isinstance(current, numpy().attr("ndarray"))) return array(key, current, value, number_fills);
    return integer(key, value, lo, hi);
}

inline void require_mapping(py::handle state) {
    if (!py::isinstance(state, py::module_::import("collections.abc").attr("Mapping")))
        tmn::raise(PyExc_TypeError, "State must be a mapping; got " + tmn::type_name(state));
}

// state[key] with the mapping's own KeyError when the key is missing.
inline py::object item(py::handle state, py::handle key) {
    PyObject* v = PyObject_GetItem(state.ptr(), key.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

// The entries `keys` of `state` staged against the attributes "_" + key of
// `self`, in order: a missing key is the mapping's KeyError; "count" lies in
// [0, window], other integers in [0, 2**63 - 2] (room to advance); with
// `number_fills` a single number fills an array entry.
template <typename Keys>
py::dict entries(py::handle self, py::handle state, const Keys& keys, long long window, bool number_fills = false) {
    py::dict staged;
    for (const char* key : keys) {
        py::str k(key);
        py::object value = item(state, k);
        py::object current = py::getattr(self, (std::string("_") + key).c_str());
        const long long hi = std::string(key) == "count" ? window : 0x7ffffffffffffffeLL;
        staged[k] = entry(k, current, value, 0, hi, number_fills);
    }
    return staged;
}

// A ring's fill level moves with its step count: a saved "count" must be
// min("head", window), as every state taken from a running instance is.
inline void fill_level(py::handle head, py::handle count, py::handle window) {
    py::object expect = head < window ? py::reinterpret_borrow<py::object>(head)
                                      : py::reinterpret_borrow<py::object>(window);
    if (!count.equal(expect))
        tmn::raise(PyExc_ValueError, "State key 'count' is " + tmn::str(count) + "; expected " +
                                         tmn::str(expect) + " for head " + tmn::str(head) + " and window " +
                                         tmn::str(window));
}

}  // namespace tmn::staging
