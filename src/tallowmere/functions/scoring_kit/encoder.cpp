// NaNSafeEncoder: a json.JSONEncoder whose encode() first rewrites the value
// into strict-JSON material: non-finite reals become None, numpy scalars and
// arrays plain values, dataclass instances mappings of their fields.
#include "common.hpp"

#include <cmath>

namespace tmn::scoring {

namespace {

py::object sanitize(py::handle obj);

// hasattr(obj, "__dataclass_fields__"): only AttributeError means absent.
bool is_record(py::handle obj) {
    static PyObject* absent = tmn::builtins().attr("object")().release().ptr();
    return tmn::attr_or(obj, "__dataclass_fields__", absent).ptr() != absent;
}

py::object sanitize_pairs(py::handle obj, py::handle items_fn) {
    // An exact dict is walked through a snapshot of its items, as items() would give.
    py::object pairs = PyDict_CheckExact(obj.ptr()) ? tmn::steal(PyDict_Items(obj.ptr()))
                                                    : tmn::steal(PyObject_CallNoArgs(items_fn.ptr()));
    py::dict out;
    for (py::handle item : pairs) {
        auto [key, value] = tmn::unpack2(item);
        py::object clean = sanitize(value);
        if (PyDict_SetItem(out.ptr(), key.ptr(), clean.ptr()) != 0) throw py::error_already_set();
    }
    return out;
}

py::object sanitize_sequence(py::handle obj) {
    py::object items = tmn::steal(PySequence_List(obj.ptr()));
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    py::list out(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object clean = sanitize(PyList_GET_ITEM(items.ptr(), i));
        PyList_SET_ITEM(out.ptr(), i, clean.release().ptr());
    }
    return out;
}

py::object finite_or_none(double v) {
    if (!std::isfinite(v)) return py::none();
    return tmn::steal(PyFloat_FromDouble(v));
}

// The first rule that matches decides; the order is part of the behaviour
// (a value with a callable items() is a mapping even when it is a list).
py::object sanitize(py::handle obj) {
    PyObject* o = obj.ptr();
    // Exact builtins that no rule below changes.
    if (o == Py_None || PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyBool_Check(o)) return tmn::borrow(obj);
    if (PyFloat_Check(o)) {
        if (!std::isfinite(PyFloat_AS_DOUBLE(o))) return py::none();
        return tmn::borrow(obj);
    }
    // Self-containing or very deep values end in RecursionError.
    tmn::RecursionGuard guard(" while sanitizing a value for JSON");
    py::object items = tmn::attr_or_none(obj, "items");
    if (!items.is_none() && PyCallable_Check(items.ptr())) return sanitize_pairs(obj, items);
    if (PyList_Check(o) || PyTuple_Check(o)) return sanitize_sequence(obj);
    const Refs& r = refs();
    if (tmn::is_instance(obj, r.np_integer)) return tmn::steal(PyNumber_Long(o));
    if (tmn::is_instance(obj, r.np_floating)) {
        double v = PyFloat_AsDouble(o);
        if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return finite_or_none(v);
    }
    if (tmn::is_instance(obj, r.np_bool)) return py::bool_(tmn::truthy(obj));
    if (tmn::is_instance(obj, r.np_ndarray)) return sanitize(obj.attr("tolist")());
    if (is_record(obj)) return sanitize(tmn::steal(PyObject_CallOneArg(r.asdict, o)));
    return tmn::borrow(obj);
}

}  // namespace

void register_encoder(py::module_& m) {
    py::object base = py::module_::import("json").attr("JSONEncoder");
    py::dict ns = tmn::class_namespace(
        m, "JSON encoder for evaluation results: encode() writes NaN and both infinities as null, numpy "
           "scalars and arrays as plain numbers, booleans and lists, and dataclass instances as objects "
           "of their fields. Only encode() sanitises; the incremental iterencode() path gets default() alone.");
    ns["encode"] = carried_method(
        m, "NaNSafeEncoder", "encode",
        [](py::object self, py::object o) {
            py::object clean = self.attr("_sanitize")(o);
            return tmn::steal(PyObject_CallFunctionObjArgs(refs().json_encode, self.ptr(), clean.ptr(), nullptr));
        },
        py::arg("o"));
    ns["default"] = carried_method(
        m, "NaNSafeEncoder", "default",
        [](py::object self, py::object obj) {
            if (is_record(obj)) return tmn::steal(PyObject_CallOneArg(refs().asdict, obj.ptr()));
            return tmn::steal(PyObject_CallFunctionObjArgs(refs().json_default, self.ptr(), obj.ptr(), nullptr));
        },
        py::arg("obj"));
    ns["_sanitize"] = carried_method(
        m, "NaNSafeEncoder", "_sanitize", [](py::object, py::object obj) { return sanitize(obj); }, py::arg("obj"));
    tmn::make_class(m, "NaNSafeEncoder", py::make_tuple(base), ns);
}

}  // namespace tmn::scoring
