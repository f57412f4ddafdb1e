// Small helpers of the era configuration records (module cycle_charter).
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "py/module_entry.hpp"
#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"

namespace tmn::charter_rec {

namespace py = pybind11;
using namespace pybind11::literals;

// The module object, set once at init; it lives for the whole process.
// Records, coercions and constants are looked up on it at call time, since
// several are bound later in the init (the era record) or rebound by tests.
struct CharterRecordsModule;
inline PyObject*& module_slot() { return tmn::module_slot<CharterRecordsModule>(); }
inline py::object mattr(const char* name) { return py::getattr(module_slot(), name); }

// The generic Python-object helpers (borrow, truthy, contains, is_dict,
// dict_get, dict_has, attr_or, raise_from, field_names...) come from the
// enclosing namespace; only names of this module's own are declared here.
inline bool isinstance_of(py::handle o, py::handle cls) { return is_instance(o, cls); }

// The (key, value) pairs of a dict, each held by the result. Looping over a
// dict directly hands out borrowed pairs, and the loops' bodies run Python
// code (a key's __eq__ or __hash__, a value's __hash__) that may change the
// caller's dict and free the pair in use.
inline std::vector<std::pair<py::object, py::object>> dict_pairs(py::handle d) {
    std::vector<std::pair<py::object, py::object>> out;
    out.reserve(static_cast<size_t>(PyDict_GET_SIZE(d.ptr())));
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(d.ptr(), &pos, &k, &v)) out.emplace_back(borrow(k), borrow(v));
    return out;
}

// A dict's value under `key`, or an object's attribute; `dflt` when absent.
inline py::object entry_field(py::handle entry, const char* key, py::handle dflt) {
    if (is_dict(entry)) {
        PyObject* r = PyDict_GetItemWithError(entry.ptr(), py::str(key).ptr());
        if (!r) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return borrow(dflt);
        }
        return borrow(r);
    }
    return attr_or(entry, key, dflt);
}

// The UTF-8 bytes of a text with any lone surrogate kept as its code unit,
// for the path segment checks: the printable form (tmn::str) escapes a
// surrogate with a backslash, which those checks would take for a separator.
inline std::string segment_bytes(py::handle text) {
    py::object bytes = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(py::str(text).ptr(), "utf-8", "surrogatepass"));
    if (!bytes) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

// The interpreter's integer conversion: a plain int stays itself, anything
// else goes through int(x) (decimal text, floats truncated, bools to 0/1).
// A Decimal holding more integer digits than the interpreter converts from
// text is refused as that text is, with a ValueError: int() of such a
// Decimal (a payload's 1E+999999999) would build the number digit by digit,
// for minutes or until memory ran out.
inline void refuse_oversized_decimal(py::handle o) {
    // A plain pointer under the interpreter lock, not a guarded static: the
    // first use imports decimal, which lets other threads run, and one that
    // reached a guarded static's initialisation then waited for it holding
    // the interpreter lock (both threads stuck for good).
    static PyObject* decimal_type = nullptr;
    if (!decimal_type) {
        py::object made = py::module_::import("decimal").attr("Decimal");
        if (!decimal_type) decimal_type = made.release().ptr();
    }
    if (!is_instance(o, decimal_type) || !truthy(py::handle(o).attr("is_finite")())) return;
    long long limit = py::int_(py::module_::import("sys").attr("get_int_max_str_digits")()).cast<long long>();
    if (limit <= 0) return;  // the interpreter's own limit is off
    long long digits = py::int_(py::handle(o).attr("adjusted")()).cast<long long>() + 1;
    if (digits > limit)
        raise(PyExc_ValueError, "Exceeds the limit (" + std::to_string(limit) +
                                    " digits) for integer conversion: the Decimal has " + std::to_string(digits) +
                                    " integer digits");
}

inline py::object host_int(py::handle o) {
    if (PyLong_CheckExact(o.ptr())) return borrow(o);
    refuse_oversized_decimal(o);
    return builtins().attr("int")(o);
}

// The printed form of a value in a refusal. A value nested deeper than the
// interpreter's repr follows (a list in a list, thousands deep) is named by
// its type instead, so the refusal is still the error it reports rather
// than the repr's RecursionError.
inline std::string shown(py::handle obj) {
    PyObject* r = PyObject_Repr(obj.ptr());
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_RecursionError)) throw py::error_already_set();
        PyErr_Clear();
        return "<" + type_name(obj) + " nested too deeply to show>";
    }
    return utf8_text(py::reinterpret_steal<py::object>(r));
}

// Keys in messages: mixed kinds that do not order fall back to repr order.
inline py::list sorted_list(py::handle items) { return sorted_or_by_repr(items); }
inline std::string sorted_repr(py::handle items) { return shown(sorted_list(items)); }

inline py::object dataclasses_mod() { return py::module_::import("dataclasses"); }

// cls(**kwargs) without copying the keywords.
inline py::object call_kw(py::handle cls, py::dict kwargs) {
    PyObject* r = PyObject_Call(cls.ptr(), py::tuple().ptr(), kwargs.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

inline py::object frozenset_of(py::handle items) { return builtins().attr("frozenset")(items); }

// Frozen-record field write that goes around the frozen __setattr__.
inline void force_setattr(py::handle obj, const char* name, py::handle value) {
    if (PyObject_GenericSetAttr(obj.ptr(), py::str(name).ptr(), value.ptr()) < 0)
        throw py::error_already_set();
}

}  // namespace tmn::charter_rec
