// Binding helpers shared by the longitudinal operator modules: argument
// binding for fastcall kernels, checked typed views of the arrays a kernel
// touches, the window check, registry factories and the whole-matrix
// reference call. Requires npy.hpp to be included first.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "py/npy.hpp"
#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"

namespace tmn {
namespace lbind {

namespace py = pybind11;

constexpr long long kMaxWindow = 10080;

// ---------------------------------------------------------------- objects

inline PyObject* intern(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw py::error_already_set();
    return o;
}

inline py::object getattr_i(py::handle obj, PyObject* attr) {
    return tmn::steal(PyObject_GetAttr(obj.ptr(), attr));
}

inline void set_int(py::handle obj, PyObject* attr, int64_t v) {
    py::object o = tmn::steal(PyLong_FromLongLong(v));
    if (PyObject_SetAttr(obj.ptr(), attr, o.ptr()) != 0) throw py::error_already_set();
}

inline py::tuple key_tuple(std::initializer_list<const char*> ks) {
    py::tuple t(ks.size());
    size_t i = 0;
    for (const char* k : ks) t[i++] = py::str(k);
    return t;
}

inline py::object read_only(py::cpp_function getter) { return tmn::builtins().attr("property")(getter); }

inline py::object np_zeros(py::object shape, const char* dtype) {
    py::module_ np = py::module_::import("numpy");
    return np.attr("zeros")(shape, np.attr(dtype));
}

// The first data row of `args` (a list from the call contract, or any
// sequence), as a new reference.
inline py::object first_input(PyObject* seq) {
    if (PyList_CheckExact(seq) && PyList_GET_SIZE(seq) > 0)
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(seq, 0));
    return tmn::steal(PySequence_GetItem(seq, 0));
}

// "Rotation '<name>'" for an operator, else the kernel's own name.
inline std::string op_label(py::handle self) {
    PyObject* n = PyObject_GetAttrString(self.ptr(), "_name");
    if (!n) {
        PyErr_Clear();
        return "Rotation";
    }
    py::object name = py::reinterpret_steal<py::object>(n);
    return "Rotation '" + tmn::str(name) + "'";
}

// Who a message names: an operator instance or a module-level kernel. The
// text is built only when an error is raised.
struct Who {
    PyObject* self;
    const char* fname;
    std::string text() const { return self ? op_label(self) : std::string(fname); }
};

inline const char* type_label(int t) {
    switch (t) {
        case NPY_FLOAT64: return "float64";
        case NPY_UINT8: return "uint8";
        case NPY_INT64: return "int64";
        default: return "?";
    }
}

inline std::string describe(PyObject* o) {
    if (!PyArray_Check(o)) return std::string("a ") + Py_TYPE(o)->tp_name;
    PyObject* d = reinterpret_cast<PyObject*>(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(o)));
    return tmn::str(py::handle(d)) + " array of shape " + tmn::repr(py::handle(o).attr("shape"));
}

// The array `o` as a kernel reads it: element type, rank, C layout, native
// byte order, alignment and (for outputs) writeability.
inline PyArrayObject* typed(PyObject* o, int type, int ndim, bool writeable, const Who& who,
                            const char* what) {
    if (!PyArray_Check(o))
        tmn::raise(PyExc_TypeError,
                   who.text() + ": " + what + " must be a numpy array; got " + describe(o));
    PyArrayObject* a = reinterpret_cast<PyArrayObject*>(o);
    if (PyArray_TYPE(a) != type || !PyArray_ISNOTSWAPPED(a) || PyArray_NDIM(a) != ndim ||
        !PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a))
        tmn::raise(PyExc_ValueError, who.text() + ": " + what + " must be a C-contiguous " +
                                         type_label(type) + " array of " + std::to_string(ndim) +
                                         " dimension(s); got " + describe(o));
    if (writeable && !PyArray_ISWRITEABLE(a))
        tmn::raise(PyExc_ValueError, who.text() + ": " + what + " must be writeable");
    return a;
}

template <typename T>
inline T* data_of(PyArrayObject* a) {
    return static_cast<T*>(PyArray_DATA(a));
}

[[noreturn]] inline void size_error(const Who& who, const char* what, const std::string& want,
                                    PyArrayObject* a) {
    tmn::raise(PyExc_ValueError, who.text() + ": " + what + " must have " + want + "; got " +
                                     describe(reinterpret_cast<PyObject*>(a)));
}

// A vector of at least n entries.
inline void need_len(PyArrayObject* a, int64_t n, const Who& who, const char* what) {
    if (PyArray_DIM(a, 0) < n) size_error(who, what, "at least " + std::to_string(n) + " entries", a);
}

// A matrix of exactly (rows, cols), or with `min_rows`, of at least `rows`
// rows of exactly `cols` entries.
inline void need_shape(PyArrayObject* a, int64_t rows, int64_t cols, const Who& who,
                       const char* what, bool min_rows = false) {
    const npy_intp r = PyArray_DIM(a, 0), c = PyArray_DIM(a, 1);
    if (c != cols || (min_rows ? r < rows : r != rows))
        size_error(who, what,
                   std::string(min_rows ? "at least " : "") + "shape (" + std::to_string(rows) +
                       ", " + std::to_string(cols) + ")",
                   a);
}

// An integer argument (anything with __index__), as a signed 64-bit count.
inline int64_t as_i64(PyObject* o, const Who& who, const char* what) {
    if (!PyLong_Check(o) && !PyIndex_Check(o))
        tmn::raise(PyExc_TypeError,
                   who.text() + ": " + what + " must be an integer; got " + Py_TYPE(o)->tp_name);
    PyObject* idx = PyNumber_Index(o);
    if (!idx) throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
    Py_DECREF(idx);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow)
        tmn::raise(PyExc_OverflowError, who.text() + ": " + what + " value too large to convert to int");
    return v;
}

inline int32_t as_i32(PyObject* o, const Who& who, const char* what) {
    const int64_t v = as_i64(o, who, what);
    if (v < INT32_MIN || v > INT32_MAX)
        tmn::raise(PyExc_OverflowError, who.text() + ": " + what + " value too large to convert to int");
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
    for (int i = 0; i < nparams; ++i) slot[i] = nullptr;
    if (nargs > nparams)
        tmn::raise(PyExc_TypeError, std::string(fname) + "() takes at most " +
                                        std::to_string(nparams) + " arguments (" +
                                        std::to_string(nargs) + " given)");
    for (Py_ssize_t i = 0; i < nargs; ++i) slot[i] = args[i];
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        int hit = -1;
        for (int i = 0; i < nparams; ++i)
            if (PyUnicode_CompareWithASCIIString(key, params[i]) == 0) hit = i;
        if (hit < 0)
            tmn::raise(PyExc_TypeError, std::string(fname) + "() got an unexpected keyword argument '" +
                                            tmn::str(key) + "'");
        if (slot[hit])
            tmn::raise(PyExc_TypeError, std::string(fname) + "() got multiple values for argument '" +
                                            params[hit] + "'");
        slot[hit] = args[nargs + j];
    }
    for (int i = 0; i < nreq; ++i)
        if (!slot[i])
            tmn::raise(PyExc_TypeError, std::string(fname) + "() missing required argument '" +
                                            params[i] + "'");
}

// compute(self, args, nan_masks, combined_nan_mask, output_buf, N): the five
// arguments after the instance, by position (the call contract's road) or
// by name.
inline void bind_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** a) {
    static const char* const params[] = {"args", "nan_masks", "combined_nan_mask", "output_buf", "N"};
    if (nargs < 1) tmn::raise(PyExc_TypeError, "compute() needs an instance");
    if (nargs == 6 && !kwnames) {
        for (int i = 0; i < 5; ++i) a[i] = args[1 + i];
        return;
    }
    bind_args("compute", params, 5, 5, args + 1, nargs - 1, kwnames, a);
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

// The window rule of every longitudinal family, checked before anything is
// allocated: compared as numbers, so a value that cannot be compared fails
// with the comparison's own error.
inline void check_window(py::handle window) {
    py::int_ lo(1), hi(kMaxWindow);
    if (window < lo || window > hi)
        tmn::raise(PyExc_ValueError, "Window " + tmn::str(window) + " out of valid range [1, 10080]");
}

// The first steps of every family base's constructor: the window check,
// then the constructors after `cls` in the MRO (the state protocol, then
// RotationBase) with N_alloc by name and the further options, then `window`.
inline void begin_family_init(py::handle cls, py::object self, py::object window, py::object n_alloc,
                              py::kwargs kwargs) {
    check_window(window);
    py::dict kw(kwargs);
    kw["N_alloc"] = n_alloc;
    tmn::builtins().attr("super")(cls, self).attr("__init__")(**kw);
    self.attr("window") = window;
}

// `from <module> import <fname>; return <fname>(self, data)`, imported at
// every call so that the operators load and run without the module.
inline py::object call_reference(const char* module, const std::string& fname, py::handle self,
                                 py::handle data) {
    py::module_ mod = py::module_::import(module);
    if (!py::hasattr(mod, fname.c_str()))
        tmn::raise(PyExc_ImportError,
                   "cannot import name '" + fname + "' from '" + module + "'");
    return mod.attr(fname.c_str())(self, data);
}

// The `batch_reference(data)` method bound to one reference function.
inline py::object reference_method(const char* module, std::string fname) {
    return tmn::method_object(
        "batch_reference",
        [module, fname](py::object self, py::object data) {
            return call_reference(module, fname, self, data);
        },
        py::arg("data"));
}

// A registry factory `name(p0, p1, ..., **ignored)`: each parameter by
// position or by name, the first `nreq` required, the others defaulting to
// `defaults` (aligned with the last parameters); every other keyword is
// dropped. Calls `cls` with the first `npos` values by position and the rest
// by name.
inline py::object make_factory(const std::string& name, py::object cls,
                               std::vector<std::string> params, size_t nreq,
                               std::vector<py::object> defaults, size_t npos) {
    return py::cpp_function(
        [name, cls, params, nreq, defaults, npos](py::args args, py::kwargs kwargs) {
            const size_t K = params.size();
            if (args.size() > K)
                tmn::raise(PyExc_TypeError, name + "() takes at most " + std::to_string(K) +
                                                " positional arguments (" +
                                                std::to_string(args.size()) + " given)");
            std::vector<py::object> v(K);
            for (size_t i = 0; i < args.size(); ++i) v[i] = args[i];
            for (size_t i = 0; i < K; ++i) {
                py::str key(params[i]);
                if (!kwargs.contains(key)) continue;
                if (v[i])
                    tmn::raise(PyExc_TypeError,
                               name + "() got multiple values for argument '" + params[i] + "'");
                v[i] = kwargs[key];
            }
            for (size_t i = 0; i < K; ++i) {
                if (v[i]) continue;
                if (i < nreq)
                    tmn::raise(PyExc_TypeError,
                               name + "() missing required argument '" + params[i] + "'");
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

}  // namespace lbind
}  // namespace tmn
