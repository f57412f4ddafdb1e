// Comparison filter leaves: each tests one prepared metadata field of every
// signal in the pool against constants from the leaf's parameters and
// returns the set of passing signal ids. Values are compared with Python's
// own semantics (ints exactly, NaN never passes), so the leaves branch on
// the kind of each value rather than on a declared field type.
#include <pybind11/pybind11.h>

#include <cmath>
#include <utility>

#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"

namespace py = pybind11;

namespace {

constexpr double kEqTolerance = 1e-12;

using tmn::steal;
using tmn::truthy;

// A double taken unchanged; anything else through float conversion
// (ints and bools convert, strings and None are a TypeError).
double to_double(PyObject* obj) {
    if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
    double d = PyFloat_AsDouble(obj);
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

py::object get_item(py::handle params, const char* key) {
    return steal(PyObject_GetItem(params.ptr(), py::str(key).ptr()));
}

// The pairs of the prepared field, read once into a list.
py::list read_pairs(py::handle prepared_field) {
    py::object values = steal(PyObject_GetAttrString(prepared_field.ptr(), "values"));
    return py::reinterpret_steal<py::list>(steal(PySequence_List(values.ptr())).release());
}

// The interpreter's own wording for an argument of the wrong exact type: the
// type's C-level name (module-qualified for extension types, as
// "numpy.str_"), cut at 200 bytes.
[[noreturn]] void unexpected_type(const char* expected, py::handle obj) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", expected, Py_TYPE(obj.ptr())->tp_name);
    throw py::error_already_set();
}

void add(py::handle result, py::handle sid) {
    if (PySet_Add(result.ptr(), sid.ptr()) < 0) throw py::error_already_set();
}

template <int Op>
py::object ordered(py::object prepared_field, py::object params) {
    py::object value = get_item(params, "value");
    py::object threshold = steal(PyFloat_FromDouble(to_double(value.ptr())));
    py::list pairs = read_pairs(prepared_field);
    py::object result = steal(PySet_New(nullptr));
    for (py::handle pair : pairs) {
        auto [sid, v] = tmn::unpack2(pair);
        // Plain rich comparison (no identity shortcut), so a NaN never passes.
        py::object r = steal(PyObject_RichCompare(v.ptr(), threshold.ptr(), Op));
        if (truthy(r)) add(result, sid);
    }
    return result;
}

py::object between(py::object prepared_field, py::object params) {
    py::object low = steal(PyFloat_FromDouble(to_double(get_item(params, "low").ptr())));
    py::object high = steal(PyFloat_FromDouble(to_double(get_item(params, "high").ptr())));
    py::list pairs = read_pairs(prepared_field);
    py::object result = steal(PySet_New(nullptr));
    for (py::handle pair : pairs) {
        auto [sid, v] = tmn::unpack2(pair);
        py::object lo = steal(PyObject_RichCompare(low.ptr(), v.ptr(), Py_LE));
        if (!truthy(lo)) continue;
        py::object hi = steal(PyObject_RichCompare(v.ptr(), high.ptr(), Py_LE));
        if (truthy(hi)) add(result, sid);
    }
    return result;
}

// Kind-aware equality: booleans only against booleans, numbers within
// 1e-12 (infinities equal themselves), strings by equality, anything else
// never equal and never unequal.
template <bool Equal>
py::object equality(py::object prepared_field, py::object params) {
    py::object value = get_item(params, "value");
    PyObject* want = value.ptr();
    py::list pairs = read_pairs(prepared_field);
    py::object result = steal(PySet_New(nullptr));
    for (py::handle pair : pairs) {
        auto [sid, v] = tmn::unpack2(pair);
        if (!(PyUnicode_CheckExact(sid.ptr()) || sid.is_none()))
            unexpected_type("str", sid);
        PyObject* x = v.ptr();
        bool pass = false;
        if (PyBool_Check(x)) {
            if (PyBool_Check(want)) pass = (x == want) == Equal;
        } else if (PyLong_Check(x) || PyFloat_Check(x)) {
            const double dv = to_double(x);
            if (std::isnan(dv)) continue;
            const double dw = to_double(want);
            const double diff = std::fabs(dv - dw);
            pass = Equal ? (dv == dw || diff < kEqTolerance) : (dv != dw && diff >= kEqTolerance);
        } else if (PyUnicode_Check(x)) {
            pass = tmn::compare(x, want, Equal ? Py_EQ : Py_NE);
        }
        if (pass) add(result, sid);
    }
    return result;
}

py::object in_(py::object prepared_field, py::object params) {
    py::object fallback = params.attr("get")("value");
    py::object raw = params.attr("get")("values", fallback);
    py::list pairs = read_pairs(prepared_field);
    py::object result = steal(PySet_New(nullptr));
    if (raw.is_none()) {
        PyErr_SetObject(PyExc_KeyError, py::str("values").ptr());
        throw py::error_already_set();
    }
    py::list allowed;
    if (PyList_Check(raw.ptr())) {
        if (!PyList_CheckExact(raw.ptr()))
            unexpected_type("list", raw);
        allowed = py::reinterpret_borrow<py::list>(raw);
    } else {
        allowed.append(raw);
    }
    for (py::handle pair : pairs) {
        auto [sid, v] = tmn::unpack2(pair);
        PyObject* x = v.ptr();
        bool pass = false;
        if (PyList_Check(x)) {
            // Indexed afresh, each element held while it is tested, as the
            // interpreter iterates a list: an element's __eq__ may shrink the
            // caller's list under the loop.
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(allowed.ptr()); ++k) {
                py::object a = tmn::borrow(PyList_GET_ITEM(allowed.ptr(), k));
                if (tmn::contains(x, a)) {
                    pass = true;
                    break;
                }
            }
        } else if (PyUnicode_Check(x)) {
            pass = tmn::contains(allowed, x);
        }
        if (pass) add(result, sid);
    }
    return result;
}

}  // namespace

PYBIND11_MODULE(comparison, m) {
    m.def("_builtin_gt", &ordered<Py_GT>, py::arg("prepared_field"), py::arg("params"));
    m.def("_builtin_gte", &ordered<Py_GE>, py::arg("prepared_field"), py::arg("params"));
    m.def("_builtin_lt", &ordered<Py_LT>, py::arg("prepared_field"), py::arg("params"));
    m.def("_builtin_lte", &ordered<Py_LE>, py::arg("prepared_field"), py::arg("params"));
    m.def("_builtin_eq", &equality<true>, py::arg("prepared_field"), py::arg("params"));
    m.def("_builtin_neq", &equality<false>, py::arg("prepared_field"), py::arg("params"));
    m.def("_builtin_between", &between, py::arg("prepared_field"), py::arg("params"));
    m.def("_builtin_in_", &in_, py::arg("prepared_field"), py::arg("params"));
}
