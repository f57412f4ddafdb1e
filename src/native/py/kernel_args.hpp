// Argument handling for kernels and per-step methods that run straight from
// a raw fastcall entry point: binding positional and keyword arguments to a
// fixed parameter list, machine integers, and the numpy array checks that
// stand between Python objects and a kernel's raw pointers.
//
// Messages name the kernel ("_dispatch_update: ring must ...") or the
// operator ("Rotation 'longitudinal_min': ..."); the operator's label is
// built only when an error is raised. Includes the numpy C API: use it in a
// module's one numpy translation unit.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <string>

#include "py/npy.hpp"
#include "py/pyobj.hpp"

namespace tmn::kargs {

namespace py = pybind11;

// Who a message is about: an operator instance, or a kernel by name.
struct Who {
    PyObject* self = nullptr;
    const char* fname = nullptr;

    std::string text() const {
        if (!self) return fname;
        PyObject* n = PyObject_GetAttrString(self, "_name");
        if (!n) {
            PyErr_Clear();
            return "Rotation";
        }
        py::object name = py::reinterpret_steal<py::object>(n);
        return "Rotation '" + tmn::str(name) + "'";
    }
};

[[noreturn]] inline void fail(PyObject* type, const Who& who, const std::string& what) {
    tmn::raise(type, who.text() + ": " + what);
}

// Binds a call's arguments to `params`, each given once, by position or by
// name; all K are required.
template <size_t K>
void bind(const char* fname, const char* const (&params)[K], PyObject* const* args,
          Py_ssize_t nargs, PyObject* kwnames, PyObject* (&slot)[K]) {
    for (size_t i = 0; i < K; ++i) slot[i] = nullptr;
    const std::string f(fname);
    if (static_cast<size_t>(nargs) > K)
        tmn::raise(PyExc_TypeError, f + "() takes exactly " + std::to_string(K) +
                                        " arguments (" + std::to_string(nargs) + " given)");
    for (Py_ssize_t i = 0; i < nargs; ++i) slot[i] = args[i];
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        size_t hit = K;
        for (size_t i = 0; i < K; ++i)
            if (PyUnicode_CompareWithASCIIString(key, params[i]) == 0) {
                hit = i;
                break;
            }
        if (hit == K)
            tmn::raise(PyExc_TypeError,
                       f + "() got an unexpected keyword argument '" + tmn::str(key) + "'");
        if (slot[hit])
            tmn::raise(PyExc_TypeError, f + "() got multiple values for argument '" + params[hit] + "'");
        slot[hit] = args[nargs + j];
    }
    for (size_t i = 0; i < K; ++i)
        if (!slot[i])
            tmn::raise(PyExc_TypeError,
                       f + "() missing required argument '" + params[i] + "'");
}

// A Python or numpy integer (not bool) as int64.
inline int64_t as_i64(PyObject* o, const Who& who, const char* what) {
    if (PyBool_Check(o) || (!PyLong_Check(o) && !PyIndex_Check(o)))
        fail(PyExc_TypeError, who, std::string(what) + " must be an integer; got " + Py_TYPE(o)->tp_name);
    PyObject* idx = PyNumber_Index(o);
    if (!idx) throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
    Py_DECREF(idx);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0)
        fail(PyExc_OverflowError, who, std::string(what) + " does not fit a signed 64-bit integer");
    return v;
}

inline const char* type_label(int t) {
    switch (t) {
        case NPY_FLOAT64: return "float64";
        case NPY_UINT8: return "uint8";
        case NPY_INT64: return "int64";
        case NPY_INT32: return "int32";
        default: return "?";
    }
}

inline std::string describe(PyObject* o) {
    if (!PyArray_Check(o)) return std::string("a ") + Py_TYPE(o)->tp_name;
    PyArrayObject* a = reinterpret_cast<PyArrayObject*>(o);
    return tmn::str(py::handle(reinterpret_cast<PyObject*>(PyArray_DESCR(a)))) + " array of shape " +
           tmn::repr(py::handle(o).attr("shape"));
}

// An array of exactly this element type and rank, C-contiguous, aligned, in
// native byte order (and writeable where the kernel writes it).
inline PyArrayObject* typed(PyObject* o, int type, int ndim, bool writeable, const Who& who,
                            const char* what) {
    if (!PyArray_Check(o))
        fail(PyExc_TypeError, who, std::string(what) + " must be a numpy array; got " + describe(o));
    PyArrayObject* a = reinterpret_cast<PyArrayObject*>(o);
    if (PyArray_TYPE(a) != type || !PyArray_ISNOTSWAPPED(a) || PyArray_NDIM(a) != ndim ||
        !PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a))
        fail(PyExc_ValueError, who, std::string(what) + " must be a C-contiguous " + type_label(type) +
                                        " array of " + std::to_string(ndim) + " dimension(s); got " +
                                        describe(o));
    if (writeable && !PyArray_ISWRITEABLE(a)) fail(PyExc_ValueError, who, std::string(what) + " must be writeable");
    return a;
}

inline void need_len(PyArrayObject* a, int64_t n, const Who& who, const char* what) {
    if (PyArray_DIM(a, 0) < n)
        fail(PyExc_ValueError, who, std::string(what) + " must have at least " + std::to_string(n) +
                                        " entries; got " + describe(reinterpret_cast<PyObject*>(a)));
}

inline void need_shape(PyArrayObject* a, int64_t rows, int64_t cols, const Who& who, const char* what) {
    if (PyArray_DIM(a, 0) != rows || PyArray_DIM(a, 1) != cols)
        fail(PyExc_ValueError, who, std::string(what) + " must have shape (" + std::to_string(rows) +
                                        ", " + std::to_string(cols) + "); got " +
                                        describe(reinterpret_cast<PyObject*>(a)));
}

// A window length a kernel can index with: 1 <= W and small enough for the
// int32 slots of a deque.
inline void need_window(int64_t W, const Who& who) {
    if (W < 1 || W > std::numeric_limits<int32_t>::max())
        fail(PyExc_ValueError, who, "W must lie in [1, 2147483647]; got " + std::to_string(W));
}

inline void need_pos(int64_t pos, int64_t W, const Who& who) {
    if (pos < 0 || pos >= W)
        fail(PyExc_ValueError, who, "pos " + std::to_string(pos) + " out of range [0, " + std::to_string(W) + ")");
}

inline void need_count(int64_t count, int64_t W, const Who& who, const char* what = "count") {
    if (count < 0 || count > W)
        fail(PyExc_ValueError, who, std::string(what) + " " + std::to_string(count) + " out of range [0, " +
                                        std::to_string(W) + "]");
}

template <typename T>
T* data(PyArrayObject* a) {
    return static_cast<T*>(PyArray_DATA(a));
}

// A vector a kernel reads (or writes) N entries of: typed, and long enough
// when there is anything to touch.
inline PyArrayObject* vector_arg(PyObject* o, int type, bool writeable, int64_t N, const Who& who, const char* what) {
    PyArrayObject* a = typed(o, type, 1, writeable, who, what);
    if (N > 0) need_len(a, N, who, what);
    return a;
}

// The data of entry `key` of a state the protocol has staged (a C-contiguous
// copy of the constructed element type and shape), for a family's checks.
template <typename T>
const T* staged(py::handle state, const char* key, int type, int ndim) {
    static const Who who{nullptr, "State"};
    py::object v = py::reinterpret_borrow<py::object>(state)[key];
    return data<T>(typed(v.ptr(), type, ndim, false, who, key));
}

// A staged state refused for one instrument.
[[noreturn]] inline void refuse_state(const std::string& what, int64_t instrument) {
    tmn::raise(PyExc_ValueError, "State key " + what + " (instrument " + std::to_string(instrument) + ")");
}

// args[0] of a compute call: the list of converted inputs.
inline py::object first_input(PyObject* seq) {
    if (PyList_CheckExact(seq) && PyList_GET_SIZE(seq) > 0)
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(seq, 0));
    PyObject* x = PySequence_GetItem(seq, 0);
    if (!x) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(x);
}

inline py::object get(py::handle obj, PyObject* interned) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), interned);
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

inline void set(py::handle obj, PyObject* interned, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), interned, value.ptr()) != 0) throw py::error_already_set();
}

inline PyObject* intern(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw py::error_already_set();
    return o;
}

inline py::object py_i64(int64_t v) {
    PyObject* o = PyLong_FromLongLong(v);
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// The parameters of every operator's compute hook, `self` first.
constexpr const char* kComputeParams[] = {"self", "args", "nan_masks", "combined_nan_mask",
                                          "output_buf", "N"};

// One compute(args, nan_masks, combined_nan_mask, output_buf, N) call: the
// instance, the first data input, the output buffer and N. The common
// all-positional call takes no lookups; the masks are not read.
struct ComputeCall {
    py::handle self;
    py::object x;
    PyObject* out;
    int64_t N;
    Who who;
};

inline ComputeCall compute_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[6];
    if (nargs == 6 && !kwnames) {
        for (int i = 0; i < 6; ++i) a[i] = args[i];
    } else {
        bind("compute", kComputeParams, args, nargs, kwnames, a);
    }
    const Who who{a[0], nullptr};
    return ComputeCall{py::handle(a[0]), first_input(a[1]), a[4], as_i64(a[5], who, "N"), who};
}

// A ring step's position from the instance's counters: the window W in
// [1, 10080], head >= 0 (room left to advance) and count in [0, W].
struct Counters {
    int64_t W, head, count;
};

// The instance's window, as the kernels may index with it.
inline int64_t instance_window(py::handle self, PyObject* window_name) {
    const Who who{self.ptr(), nullptr};
    const int64_t W = as_i64(get(self, window_name).ptr(), who, "window");
    if (W < 1 || W > 10080)
        fail(PyExc_ValueError, who, "window " + std::to_string(W) + " out of valid range [1, 10080]");
    return W;
}

inline Counters ring_counters(py::handle self, PyObject* window_name, PyObject* head_name,
                              PyObject* count_name) {
    const Who who{self.ptr(), nullptr};
    Counters c;
    c.W = instance_window(self, window_name);
    c.head = as_i64(get(self, head_name).ptr(), who, "_head");
    if (c.head < 0 || c.head == std::numeric_limits<int64_t>::max())
        fail(PyExc_ValueError, who, "_head " + std::to_string(c.head) + " out of range");
    c.count = as_i64(get(self, count_name).ptr(), who, "_count");
    need_count(c.count, c.W, who, "_count");
    return c;
}

// After a step: head + 1 and count + 1 capped at the window.
inline void advance(py::handle self, const Counters& c, PyObject* head_name, PyObject* count_name) {
    set(self, head_name, py_i64(c.head + 1));
    set(self, count_name, py_i64(c.count + 1 < c.W ? c.count + 1 : c.W));
}

// _fast_median_axis0(arr, W): the column medians of a dense (W, N) window
// by one sort along the window axis, odd or even by the given W (which must
// index the sorted rows); NaN sorts last, so a column with missing values
// gives a value of the wrong rank or NaN.
inline py::object fast_median_axis0(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const params[] = {"arr", "W"};
    static const Who who{nullptr, "_fast_median_axis0"};
    PyObject* a[2];
    bind(who.fname, params, args, nargs, kwnames, a);
    const int64_t W = as_i64(a[1], who, "W");
    py::module_ np = py::module_::import("numpy");
    py::object arr = np.attr("asarray")(py::handle(a[0]), np.attr("float64"));
    if (py::int_(arr.attr("ndim")).cast<int>() != 2)
        fail(PyExc_ValueError, who, "arr must be two-dimensional; got shape " + tmn::repr(arr.attr("shape")));
    py::dict kw;
    kw["axis"] = 0;
    py::object sorted = np.attr("sort")(arr, **kw);
    const int64_t rows = py::tuple(sorted.attr("shape"))[0].cast<int64_t>();
    // Floor division, as the middle of an odd or even window.
    const int64_t mid = W >= 0 ? W / 2 : -((-W + 1) / 2);
    const bool odd = W % 2 != 0;
    for (int64_t r : {odd ? mid : mid - 1, mid})
        if (r < 0 || r >= rows)
            tmn::raise(PyExc_IndexError, "index " + std::to_string(r) + " is out of bounds for axis 0 with size " +
                                             std::to_string(rows));
    if (odd) return sorted[py::int_(mid)];
    return (sorted[py::int_(mid - 1)] + sorted[py::int_(mid)]) * py::float_(0.5);
}

}  // namespace tmn::kargs
