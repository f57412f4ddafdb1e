// The numpy array checks that stand between Python objects and a kernel's
// raw pointers, for kernels and per-step methods that run straight from a
// raw fastcall entry point, with the ring counters those steps read; the
// binding, conversions and `Who` they use come from fastcall_args.hpp.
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
#include <utility>

#include "py/fastcall_args.hpp"
#include "py/npy.hpp"
#include "py/pyobj.hpp"
#include "py/pyref.hpp"

namespace tmn::kargs {

namespace py = pybind11;

inline const char* type_label(int t) {
    switch (t) {
        case NPY_FLOAT64: return "float64";
        case NPY_UINT8: return "uint8";
        case NPY_INT64: return "int64";
        case NPY_INT32: return "int32";
        case NPY_INT8: return "int8";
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

// A vector of at least n entries.
inline void need_len(PyArrayObject* a, int64_t n, const Who& who, const char* what) {
    if (PyArray_DIM(a, 0) < n)
        fail(PyExc_ValueError, who, std::string(what) + " must have at least " + std::to_string(n) +
                                        " entries; got " + describe(reinterpret_cast<PyObject*>(a)));
}

// A matrix of exactly (rows, cols), or with `min_rows`, of at least `rows`
// rows of exactly `cols` entries.
inline void need_shape(PyArrayObject* a, int64_t rows, int64_t cols, const Who& who, const char* what,
                       bool min_rows = false) {
    const npy_intp r = PyArray_DIM(a, 0), c = PyArray_DIM(a, 1);
    if (c != cols || (min_rows ? r < rows : r != rows))
        fail(PyExc_ValueError, who, std::string(what) + " must have " + (min_rows ? "at least " : "") + "shape (" +
                                        std::to_string(rows) + ", " + std::to_string(cols) + "); got " +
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

// The same for a check that walks the entry as a (rows, cols) matrix, or
// with rows < 0 as a vector of cols entries. The protocol stages an entry to
// the shape of the attribute it replaces, and an attribute replaced by hand
// may have any shape (or be no array at all), so a check that indexes by
// other sizes than the entry's own confirms them first.
template <typename T>
const T* staged(py::handle state, const char* key, int type, int64_t rows, int64_t cols) {
    static const Who who{nullptr, "State"};
    py::object v = py::reinterpret_borrow<py::object>(state)[key];
    PyArrayObject* a = typed(v.ptr(), type, rows < 0 ? 1 : 2, false, who, key);
    if (rows >= 0) {
        need_shape(a, rows, cols, who, key);
    } else if (PyArray_DIM(a, 0) != cols) {
        fail(PyExc_ValueError, who, std::string(key) + " must have " + std::to_string(cols) + " entries; got " +
                                        describe(reinterpret_cast<PyObject*>(a)));
    }
    return data<T>(a);
}

// A staged state refused for one instrument.
[[noreturn]] inline void refuse_state(const std::string& what, int64_t instrument) {
    tmn::raise(PyExc_ValueError, "State key " + what + " (instrument " + std::to_string(instrument) + ")");
}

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

// The same without pybind11 types, for a module whose per-row code avoids them.
struct ComputeRef {
    PyObject* self;
    tmn::ref x;
    PyObject* out;
    int64_t N;
    Who who;
};

inline ComputeRef compute_ref(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[6];
    bind_compute(args, nargs, kwnames, a);
    const Who who{a[0], nullptr};
    tmn::ref x = item_ref(a[1], 0);
    return ComputeRef{a[0], std::move(x), a[4], as_i64(a[5], who, "N"), who};
}

inline ComputeCall compute_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ComputeRef c = compute_ref(args, nargs, kwnames);
    return ComputeCall{py::handle(c.self), py::reinterpret_steal<py::object>(c.x.release()), c.out, c.N, c.who};
}

// A ring step's position from the instance's counters: the window W in
// [1, 10080], head >= 0 (room left to advance) and count in [0, W].
struct Counters {
    int64_t W, head, count;
};

// An integer attribute of `self`, converted as as_i64 does.
inline int64_t attr_i64(PyObject* self, PyObject* name, const Who& who, const char* what) {
    const tmn::ref v = get_ref(self, name);
    return as_i64(v.get(), who, what);
}

// The instance's window, as the kernels may index with it.
inline int64_t window_ref(PyObject* self, PyObject* window_name) {
    const Who who{self, nullptr};
    const int64_t W = attr_i64(self, window_name, who, "window");
    if (W < 1 || W > 10080)
        fail(PyExc_ValueError, who, "window " + std::to_string(W) + " out of valid range [1, 10080]");
    return W;
}

inline int64_t instance_window(py::handle self, PyObject* window_name) { return window_ref(self.ptr(), window_name); }

inline Counters counters_ref(PyObject* self, PyObject* window_name, PyObject* head_name, PyObject* count_name) {
    const Who who{self, nullptr};
    Counters c;
    c.W = window_ref(self, window_name);
    c.head = attr_i64(self, head_name, who, "_head");
    if (c.head < 0 || c.head == std::numeric_limits<int64_t>::max())
        fail(PyExc_ValueError, who, "_head " + std::to_string(c.head) + " out of range");
    c.count = attr_i64(self, count_name, who, "_count");
    need_count(c.count, c.W, who, "_count");
    return c;
}

inline Counters ring_counters(py::handle self, PyObject* window_name, PyObject* head_name,
                              PyObject* count_name) {
    return counters_ref(self.ptr(), window_name, head_name, count_name);
}

// After a step: head + 1 and count + 1 capped at the window.
inline void advance_ref(PyObject* self, const Counters& c, PyObject* head_name, PyObject* count_name) {
    set_i64(self, head_name, c.head + 1);
    set_i64(self, count_name, c.count + 1 < c.W ? c.count + 1 : c.W);
}

inline void advance(py::handle self, const Counters& c, PyObject* head_name, PyObject* count_name) {
    advance_ref(self.ptr(), c, head_name, count_name);
}

// A kernel lane's commit: the counters it ran in C for `steps` rows written
// back into the instance by `write`; 0 (steps cleared) or -1 with the
// Python error set (steps kept, so a later commit writes them again).
template <class Write>
int lane_write_back(int64_t& steps, Write&& write) {
    if (steps == 0) return 0;
    try {
        write();
    } catch (py::error_already_set& e) {
        e.restore();
        return -1;
    }
    steps = 0;
    return 0;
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
    // Floor division, as the middle of an odd or even window (no negation,
    // which overflows for the lowest W).
    const int64_t mid = W / 2 - (W % 2 != 0 && W < 0 ? 1 : 0);
    const bool odd = W % 2 != 0;
    for (int64_t r : {odd ? mid : mid - 1, mid})
        if (r < 0 || r >= rows)
            tmn::raise(PyExc_IndexError, "index " + std::to_string(r) + " is out of bounds for axis 0 with size " +
                                             std::to_string(rows));
    if (odd) return sorted[py::int_(mid)];
    return (sorted[py::int_(mid - 1)] + sorted[py::int_(mid)]) * py::float_(0.5);
}

}  // namespace tmn::kargs
