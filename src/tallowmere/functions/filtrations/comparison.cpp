// Comparison filter leaves: each tests one prepared metadata field of every
// signal in the pool against constants from the leaf's parameters and
// returns the set of passing signal ids. Values are compared with Python's
// own semantics (ints exactly, NaN never passes), so the leaves branch on
// the kind of each value rather than on a declared field type.
#include <pybind11/pybind11.h>

#include <cmath>
#include <utility>

#include "pyobj.hpp"

namespace py = pybind11;

namespace {

constexpr double kEqTolerance = 1e-12;

py::object steal(PyObject* p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}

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

// `sid, v = pair` with the interpreter's unpacking errors.
std::pair<py::object, py::object> unpack(PyObject* pair) {
    if ((PyTuple_CheckExact(pair) || PyList_CheckExact(pair)) && Py_SIZE(pair) == 2) {
        PyObject* a = PySequence_Fast_GET_ITEM(pair, 0);
        PyObject* b = PySequence_Fast_GET_ITEM(pair, 1);
        return {py::reinterpret_borrow<py::object>(a), py::reinterpret_borrow<py::object>(b)};
    }
    PyObject* it = PyObject_GetIter(pair);
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            tmn::raise(PyExc_TypeError,
                       "cannot unpack non-iterable " + tmn::type_name(pair) + " object");
        }
        throw py::error_already_set();
    }
    py::object iter = steal(it);
    py::object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* x = PyIter_Next(it);
        if (!x) {
            if (PyErr_Occurred()) throw py::error_already_set();
            tmn::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " +
                                             std::to_string(i) + ")");
        }
        items[i] = steal(x);
    }
    PyObject* extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        tmn::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {std::move(items[0]), std::move(items[1])};
}

void add(py::handle result, py::handle sid) {
    if (PySet_Add(result.ptr(), sid.ptr()) < 0) throw py::error_already_set();
}

bool compare(PyObject* a, PyObject* b, int op) {
    int r = PyObject_RichCompareBool(a, b, op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

template <int Op>
py::object ordered(py::object prepared_field, py::object params) {
    py::object value = get_item(params, "value");
    py::object threshold = steal(PyFloat_FromDouble(to_double(value.ptr())));
    py::list pairs = read_pairs(prepared_field);
    py::object result = steal(PySet_New(nullptr));
    for (py::handle pair : pairs) {
        auto [sid, v] = unpack(pair.ptr());
        // Plain rich comparison (no identity shortcut), so a NaN never passes.
        py::object r = steal(PyObject_RichCompare(v.ptr(), threshold.ptr(), Op));
        int truth = PyObject_IsTrue(r.ptr());
        if (truth < 0) throw py::error_already_set();
        if (truth) add(result, sid);
    }
    return result;
}

py::object between(py::object prepared_field, py::object params) {
    py::object low = steal(PyFloat_FromDouble(to_double(get_item(params, "low").ptr())));
    py::object high = steal(PyFloat_FromDouble(to_double(get_item(params, "high").ptr())));
    py::list pairs = read_pairs(prepared_field);
    py::object result = steal(PySet_New(nullptr));
    for (py::handle pair : pairs) {
        auto [sid, v] = unpack(pair.ptr());
        py::object lo = steal(PyObject_RichCompare(low.ptr(), v.ptr(), Py_LE));
        int ok = PyObject_IsTrue(lo.ptr());
        if (ok < 0) throw py::error_already_set();
        if (!ok) continue;
        py::object hi = steal(PyObject_RichCompare(v.ptr(), high.ptr(), Py_LE));
        ok = PyObject_IsTrue(hi.ptr());
        if (ok < 0) throw py::error_already_set();
        if (ok) add(result, sid);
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
        auto [sid, v] = unpack(pair.ptr());
        if (!(PyUnicode_CheckExact(sid.ptr()) || sid.is_none()))
            tmn::raise(PyExc_TypeError, "Expected str, got " + tmn::type_name(sid));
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
            pass = compare(x, want, Equal ? Py_EQ : Py_NE);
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
            tmn::raise(PyExc_TypeError, "Expected list, got " + tmn::type_name(raw));
        allowed = py::reinterpret_borrow<py::list>(raw);
    } else {
        allowed.append(raw);
    }
    for (py::handle pair : pairs) {
        auto [sid, v] = unpack(pair.ptr());
        PyObject* x = v.ptr();
        bool pass = false;
        if (PyList_Check(x)) {
            for (py::handle a : allowed) {
                int r = PySequence_Contains(x, a.ptr());
                if (r < 0) throw py::error_already_set();
                if (r) {
                    pass = true;
                    break;
                }
            }
        } else if (PyUnicode_Check(x)) {
            int r = PySequence_Contains(allowed.ptr(), x);
            if (r < 0) throw py::error_already_set();
            pass = r == 1;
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
