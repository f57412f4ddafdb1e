// Argument binding for raw fastcall entry points (METH_FASTCALL |
// METH_KEYWORDS) and the object helpers their hot paths share: who a message
// names, integer and float conversion with clear errors, interned attribute
// access and the items of the call contract's sequences. No numpy here:
// kernel_args.hpp adds the array checks for a module's numpy translation
// unit.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "py/pyobj.hpp"

namespace tmn {

namespace py = pybind11;

// How a binder words its refusals. The families were written against
// different interpreters' texts and their callers match them, so each keeps
// its own wording; the binding itself is one.
struct ArgWording {
    enum Count { kFromTo, kAtMost, kExactly };
    Count count;
    bool colon;  // "missing required argument: 'x'" rather than "... argument 'x'"
};

// The interpreter's text for a Python signature with `self` (counted in the
// numbers it gives).
constexpr ArgWording kSignatureWording{ArgWording::kFromTo, true};

// Binds positional and keyword arguments of a fastcall entry (self already
// removed) to `params`, each given once; the first `nreq` are required and
// missing optional ones are left null.
void bind_args_worded(const ArgWording& wording, const char* fname, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames, const char* const* params, int nparams,
                      int nreq, PyObject** out);

// The same in the interpreter's own words.
inline void bind_args(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      const char* const* params, int nparams, int nreq, PyObject** out) {
    bind_args_worded(kSignatureWording, fname, args, nargs, kwnames, params, nparams, nreq, out);
}

// A method's arguments: out[0] the instance, then `params` bound as above.
inline void bind_method_args(const ArgWording& wording, const char* fname, PyObject* const* args,
                             Py_ssize_t nargs, PyObject* kwnames, const char* const* params, int nparams,
                             int nreq, PyObject** out) {
    if (nargs < 1) raise(PyExc_TypeError, std::string(fname) + "() needs an instance");
    out[0] = args[0];
    bind_args_worded(wording, fname, args + 1, nargs - 1, kwnames, params, nparams, nreq, out + 1);
}

// The parameters of every operator's compute hook after `self`.
constexpr const char* kComputeArgs[] = {"args", "nan_masks", "combined_nan_mask", "output_buf", "N"};

// compute(self, args, nan_masks, combined_nan_mask, output_buf, N): `a` gets
// the instance and the five, by position (the call contract's road, which
// takes no lookups) or by name.
inline void bind_compute_worded(const ArgWording& wording, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames, PyObject** a) {
    if (nargs == 6 && !kwnames) {
        for (int i = 0; i < 6; ++i) a[i] = args[i];
        return;
    }
    bind_method_args(wording, "compute", args, nargs, kwnames, kComputeArgs, 5, 5, a);
}

namespace kargs {

// Who a message is about: an operator instance, or a kernel by name. The
// operator's label is built only when an error is raised.
struct Who {
    PyObject* self = nullptr;
    const char* fname = nullptr;

    std::string text() const;
};

[[noreturn]] inline void fail(PyObject* type, const Who& who, const std::string& what) {
    tmn::raise(type, who.text() + ": " + what);
}

// Binds a call's arguments to `params`, each given once, by position or by
// name; all K are required.
template <size_t K>
void bind(const char* fname, const char* const (&params)[K], PyObject* const* args, Py_ssize_t nargs,
          PyObject* kwnames, PyObject* (&slot)[K]) {
    constexpr ArgWording exactly{ArgWording::kExactly, false};
    bind_args_worded(exactly, fname, args, nargs, kwnames, params, static_cast<int>(K), static_cast<int>(K), slot);
}

// The parameters of every operator's compute hook, `self` first.
constexpr const char* kComputeParams[] = {"self", "args", "nan_masks", "combined_nan_mask",
                                          "output_buf", "N"};

// compute(self, args, nan_masks, combined_nan_mask, output_buf, N): the six
// arguments in order, `self` among them, by position or by name.
inline void bind_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject* (&a)[6]) {
    if (nargs == 6 && !kwnames) {
        for (int i = 0; i < 6; ++i) a[i] = args[i];
        return;
    }
    bind("compute", kComputeParams, args, nargs, kwnames, a);
}

// An integer (anything with __index__; bool only where `allow_bool`) as a
// signed 64-bit value; `overflow` tells one that does not fit (the value is
// then 0).
inline int64_t index_value(PyObject* o, const Who& who, const char* what, bool* overflow,
                           bool allow_bool = false) {
    if ((!allow_bool && PyBool_Check(o)) || (!PyLong_Check(o) && !PyIndex_Check(o)))
        fail(PyExc_TypeError, who, std::string(what) + " must be an integer; got " + Py_TYPE(o)->tp_name);
    PyObject* idx = PyNumber_Index(o);
    if (!idx) throw py::error_already_set();
    int over = 0;
    const long long v = PyLong_AsLongLongAndOverflow(idx, &over);
    Py_DECREF(idx);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    *overflow = over != 0;
    return over ? 0 : v;
}

// A Python or numpy integer (not bool) as int64.
inline int64_t as_i64(PyObject* o, const Who& who, const char* what) {
    bool overflow = false;
    const int64_t v = index_value(o, who, what, &overflow);
    if (overflow) fail(PyExc_OverflowError, who, std::string(what) + " does not fit a signed 64-bit integer");
    return v;
}

// A number as a C double (the float conversion of a real number; a text is refused).
inline double as_f64(PyObject* o) {
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    const double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// float(value): the host's float conversion, texts naming numbers included.
inline py::object to_float(PyObject* value) {
    PyObject* f = PyNumber_Float(value);
    if (!f) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(f);
}

inline PyObject* intern(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw py::error_already_set();
    return o;
}

inline tmn::ref get_ref(PyObject* obj, PyObject* interned) {
    PyObject* v = PyObject_GetAttr(obj, interned);
    if (!v) throw py::error_already_set();
    return tmn::ref::steal(v);
}

inline py::object get(py::handle obj, PyObject* interned) {
    return py::reinterpret_steal<py::object>(get_ref(obj.ptr(), interned).release());
}

inline void set(py::handle obj, PyObject* interned, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), interned, value.ptr()) != 0) throw py::error_already_set();
}

inline void set_ref(PyObject* obj, PyObject* interned, PyObject* value) {
    if (PyObject_SetAttr(obj, interned, value) != 0) throw py::error_already_set();
}

inline tmn::ref i64_ref(int64_t v) {
    PyObject* o = PyLong_FromLongLong(v);
    if (!o) throw py::error_already_set();
    return tmn::ref::steal(o);
}

inline py::object py_i64(int64_t v) { return py::reinterpret_steal<py::object>(i64_ref(v).release()); }

// obj.<interned> = v, a Python integer.
inline void set_i64(PyObject* obj, PyObject* interned, int64_t v) {
    const tmn::ref o = i64_ref(v);
    set_ref(obj, interned, o.get());
}

// Item k of `args` or `nan_masks` (a list from the rotation base; any
// sequence from a direct caller), as a strong reference.
inline tmn::ref item_ref(PyObject* seq, Py_ssize_t k) {
    if (PyList_CheckExact(seq) && k < PyList_GET_SIZE(seq)) return tmn::ref::borrow(PyList_GET_ITEM(seq, k));
    PyObject* v = PySequence_GetItem(seq, k);
    if (!v) throw py::error_already_set();
    return tmn::ref::steal(v);
}

inline py::object item(PyObject* seq, Py_ssize_t k) {
    return py::reinterpret_steal<py::object>(item_ref(seq, k).release());
}

// args[0] of a compute call: the first data input.
inline py::object first_input(PyObject* seq) { return item(seq, 0); }

inline tmn::ref zero_ref() {
    static PyObject* z = PyLong_FromLong(0);  // immortal small integer
    return tmn::ref::borrow(z);
}

inline py::object zero() { return py::reinterpret_steal<py::object>(zero_ref().release()); }

}  // namespace kargs
}  // namespace tmn
