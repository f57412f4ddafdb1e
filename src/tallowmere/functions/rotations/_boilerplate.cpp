// RotationBase: the root class of every rotation operator and its per-step
// call contract. The class is an ordinary Python class (only base: object)
// so that operator families can subclass it from Python or C++, add
// attributes freely and mix in Python bases.
//
// __call__ runs once per graph node per time row, so it is a raw fastcall
// entry point that talks to numpy buffers directly; `compute` stays an
// attribute lookup so subclasses override it.
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "py/module_entry.hpp"
#include "py/instance_copy.hpp"
#include "py/npy.hpp"
#include "py/ordinary_error.hpp"
#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"
#include "py/pyref.hpp"
#include "py/rotation_lane.hpp"
#include "py/step_lock.hpp"
#include "kernels/rowops.hpp"

namespace py = pybind11;

namespace {

using tmn::kNaN;

struct Names {
    PyObject* name;
    PyObject* arity;
    PyObject* n_alloc;
    PyObject* output_buf;
    PyObject* combined_nan_buf;
    PyObject* roster_veil;
    PyObject* current_day_index;
    PyObject* compute;
    PyObject* context;
    PyObject* call;
};
Names names;

// Module-lifetime references, deliberately never released: destroying them
// after interpreter shutdown would touch a dead runtime.
py::handle g_arity_error;
py::handle g_shape_error;
py::handle g_abstract_method_required;
py::handle g_np_asarray;

std::string text(py::handle obj) { return tmn::str(obj); }

std::string prefix(py::handle name) { return "Rotation '" + text(name) + "'"; }

py::object getattr_interned(py::handle obj, PyObject* attr) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), attr);
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

void setattr_interned(py::handle obj, PyObject* attr, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), attr, value.ptr()) != 0) throw py::error_already_set();
}

// Inputs that are not ndarrays (lists, scalars) are viewed through
// np.asarray so that their shape can be reported like an array's.
py::object as_array(py::handle obj) {
    if (PyArray_Check(obj.ptr())) return py::reinterpret_borrow<py::object>(obj);
    return py::reinterpret_borrow<py::object>(g_np_asarray)(obj);
}

std::string shape_text(py::handle arr) {
    return py::repr(py::getattr(arr, "shape")).cast<std::string>();
}

// ---------------------------------------------------------- exclusion row
//
// Step 12 writes 1 - row[:n] with numpy's arithmetic in the row's own
// element type, then its unsafe cast to uint8. That rule is computed here
// for every bool, integer and binary float mask; numpy itself is asked only
// for other element types (and byte orders) and for float rows whose cast
// would raise numpy's floating-point error flags (NaN, infinities, results
// beyond the 32-bit range): there numpy's error settings decide the warning
// or error, so it keeps the last word.
//
// Integers wrap: the low byte of 1 - x, whatever the width. Floats take the
// difference in their own precision (half precision rounds through single,
// as numpy does), then the cast truncates to a 32-bit integer and keeps its
// low byte; the module checks at import that numpy's cast agrees on this
// machine (g_cast_model) and otherwise keeps only differences in (-1, 256),
// where every platform's cast is defined, and asks numpy for the rest.

bool g_cast_model = false;

inline bool quiet(double d) { return d > -2147483649.0 && d < 2147483648.0; }
inline bool portable(double d) { return d > -1.0 && d < 256.0; }

template <class T>
inline T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Difference 1 - x in the element type's own precision, as a double.
template <class T>
inline double float_difference(const char* p) {
    if constexpr (std::is_same_v<T, _Float16>) {
        const _Float16 d = static_cast<_Float16>(1.0f - static_cast<float>(load<_Float16>(p)));
        return static_cast<double>(static_cast<float>(d));
    } else {
        return static_cast<double>(static_cast<T>(1) - load<T>(p));
    }
}

template <class T>
void integer_exclusion(const char* row, npy_intp s1, uint8_t* out, npy_intp n) {
    for (npy_intp j = 0; j < n; ++j)
        out[j] = static_cast<uint8_t>(1u - static_cast<uint8_t>(load<T>(row + j * s1)));
}

// False when numpy must take the row (nothing is then relied on in out).
template <class T>
bool float_exclusion(const char* row, npy_intp s1, uint8_t* out, npy_intp n) {
    for (npy_intp j = 0; j < n; ++j) {
        const double d = float_difference<T>(row + j * s1);
        if (!(g_cast_model ? quiet(d) : portable(d))) return false;
        out[j] = static_cast<uint8_t>(static_cast<int32_t>(d));
    }
    return true;
}

// Native exclusion row for the mask's element type; false when the type or
// the row is numpy's to compute.
bool native_exclusion(PyArrayObject* mask, npy_intp idx, npy_intp n, uint8_t* out) {
    if (!PyArray_ISNOTSWAPPED(mask)) return false;
    const char* row = static_cast<const char*>(PyArray_DATA(mask)) + idx * PyArray_STRIDE(mask, 0);
    const npy_intp s1 = PyArray_STRIDE(mask, 1);
    switch (PyArray_TYPE(mask)) {
        case NPY_BOOL:
            // numpy reads any non-zero byte of a bool array as True (a view
            // of other bytes), so 1 - row is 0 there, never the byte's wrap.
            for (npy_intp j = 0; j < n; ++j) out[j] = static_cast<uint8_t>(row[j * s1] == 0);
            return true;
        case NPY_UINT8:
            if (s1 == 1)
                tmn::one_minus(reinterpret_cast<const uint8_t*>(row), out, n);
            else
                integer_exclusion<uint8_t>(row, s1, out, n);
            return true;
        case NPY_INT8: integer_exclusion<int8_t>(row, s1, out, n); return true;
        case NPY_INT16: integer_exclusion<int16_t>(row, s1, out, n); return true;
        case NPY_UINT16: integer_exclusion<uint16_t>(row, s1, out, n); return true;
        case NPY_INT32: integer_exclusion<int32_t>(row, s1, out, n); return true;
        case NPY_UINT32: integer_exclusion<uint32_t>(row, s1, out, n); return true;
        case NPY_INT64: integer_exclusion<int64_t>(row, s1, out, n); return true;
        case NPY_UINT64: integer_exclusion<uint64_t>(row, s1, out, n); return true;
        case NPY_FLOAT16: return float_exclusion<_Float16>(row, s1, out, n);
        case NPY_FLOAT32: return float_exclusion<float>(row, s1, out, n);
        case NPY_FLOAT64:
            // A contiguous row (the universe itself as the veil) in one pass
            // without a branch per entry.
            if (s1 == static_cast<npy_intp>(sizeof(double)) && PyArray_ISALIGNED(mask))
                return tmn::f64_exclusion(reinterpret_cast<const double*>(row), out, n,
                                          g_cast_model ? -2147483649.0 : -1.0, g_cast_model ? 2147483648.0 : 256.0);
            return float_exclusion<double>(row, s1, out, n);
        default: return false;
    }
}

// Writes 1 - row[:n] of a 2-D mask at row `idx` into the exclusion buffer.
void fill_exclusion(py::handle mask_obj, npy_intp idx, npy_intp n, py::handle ex_obj,
                    py::handle name) {
    PyArrayObject* mask = tmn::as_pyarray(mask_obj);
    uint8_t* out = static_cast<uint8_t*>(PyArray_DATA(tmn::as_pyarray(ex_obj)));
    // A plain array's row is always (columns,); an array subclass may index
    // to another shape (a matrix row is 1 x N), so its row is checked as
    // indexed before its memory is read.
    const bool plain = PyArray_CheckExact(mask_obj.ptr());
    if (plain && native_exclusion(mask, idx, n, out)) return;
    py::object row = as_array(mask_obj[py::int_(idx)]);
    PyArrayObject* r = tmn::as_pyarray(row);
    if (PyArray_NDIM(r) != 1)
        tmn::raise(g_shape_error, prefix(name) + " expects universe row shape (" +
                                      std::to_string(n) + ",), got " + shape_text(row));
    if (PyArray_DIM(r, 0) < n)
        tmn::raise(g_shape_error, prefix(name) + " universe row length " +
                                      std::to_string(PyArray_DIM(r, 0)) + " is smaller than N=" +
                                      std::to_string(n));
    if (!plain && native_exclusion(mask, idx, n, out)) return;
    py::object head = row[py::slice(0, n, 1)];
    py::dict kw;
    kw["out"] = ex_obj;
    kw["casting"] = "unsafe";
    py::module_::import("numpy").attr("subtract")(1, head, **kw);
}

// Whether numpy's unsafe float cast is the truncation to a 32-bit integer
// whose low byte is kept, for differences that raise no error flag: probed
// with numpy itself, error flags raising, over values that tell the common
// cast implementations apart.
bool probe_cast_model() {
    py::module_ np = py::module_::import("numpy");
    const double probe[] = {0.0, 1.0, 0.5, -0.5, 1.75, 2.0, -1.0, -254.5, 255.0, 256.0, 300.7,
                            -300.7, 65535.0, 70000.25, -70000.25, 1e9, -1e9, 2147483000.0,
                            -2147483000.0};
    const size_t count = sizeof probe / sizeof probe[0];
    for (const char* dtype : {"float64", "float32"}) {
        py::list values;
        for (double v : probe) values.append(v);
        py::object arr = np.attr("array")(values, np.attr(dtype));
        py::object out = np.attr("zeros")(count, np.attr("uint8"));
        py::dict kw;
        kw["out"] = out;
        kw["casting"] = "unsafe";
        try {
            py::object state = np.attr("errstate")(py::arg("all") = "raise");
            state.attr("__enter__")();
            try {
                np.attr("subtract")(1, arr, **kw);
            } catch (...) {
                state.attr("__exit__")(py::none(), py::none(), py::none());
                throw;
            }
            state.attr("__exit__")(py::none(), py::none(), py::none());
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FloatingPointError)) throw;
            return false;
        }
        PyArrayObject* a = tmn::as_pyarray(arr);
        const uint8_t* got = static_cast<const uint8_t*>(PyArray_DATA(tmn::as_pyarray(out)));
        for (size_t j = 0; j < count; ++j) {
            const char* p = static_cast<const char*>(PyArray_DATA(a)) + j * PyArray_STRIDE(a, 0);
            const double d = std::strcmp(dtype, "float64") == 0 ? float_difference<double>(p)
                                                                 : float_difference<float>(p);
            if (!quiet(d) || got[j] != static_cast<uint8_t>(static_cast<int32_t>(d))) return false;
        }
    }
    return true;
}

// Converts one validated input (already an ndarray: the very array whose
// shape was checked) to the float64, C-contiguous, infinity-free form that
// compute receives. The caller's array is never written. Operator families
// take their inputs as writable buffers although they only read them, so a
// read-only array (a view of a memory-mapped file, say) is handed over as a
// private copy rather than refused by compute.
py::object convert_input(py::handle obj, npy_intp n, py::handle name) {
    py::object arr;
    bool converted = false;
    PyArrayObject* pa = tmn::as_pyarray(obj);
    if (PyArray_TYPE(pa) == NPY_FLOAT64 && PyArray_ISNOTSWAPPED(pa) && PyArray_IS_C_CONTIGUOUS(pa) &&
        PyArray_ISALIGNED(pa) && PyArray_ISWRITEABLE(pa)) {
        arr = py::reinterpret_borrow<py::object>(obj);
    } else {
        PyObject* c = PyArray_FROMANY(obj.ptr(), NPY_FLOAT64, 0, 0,
                                      NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED |
                                          NPY_ARRAY_FORCECAST | NPY_ARRAY_ENSURECOPY);
        if (!c) throw py::error_already_set();
        arr = py::reinterpret_steal<py::object>(c);
        converted = true;
        // Converting an ndarray keeps its shape; anything else would leave
        // compute a vector of another length than the one checked.
        PyArrayObject* ca = tmn::as_pyarray(arr);
        if (PyArray_NDIM(ca) != 1 || PyArray_DIM(ca, 0) != n)
            tmn::raise(g_shape_error, prefix(name) + " expects input shape (" + std::to_string(n) +
                                          ",), got " + shape_text(arr));
    }
    const double* p = static_cast<const double*>(PyArray_DATA(tmn::as_pyarray(arr)));
    if (!tmn::any_inf(p, n)) return arr;
    if (!converted) {
        py::object copy = tmn::npy_empty_f64(n);
        tmn::copy_inf_to_nan(p, static_cast<double*>(PyArray_DATA(tmn::as_pyarray(copy))), n);
        return copy;
    }
    tmn::inf_to_nan(static_cast<double*>(PyArray_DATA(tmn::as_pyarray(arr))), n);
    return arr;
}

int return_code(py::handle result) {
    PyObject* idx = PyNumber_Index(result.ptr());
    if (!idx) throw py::error_already_set();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
    Py_DECREF(idx);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || v > std::numeric_limits<int32_t>::max() ||
        v < std::numeric_limits<int32_t>::min()) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
        throw py::error_already_set();
    }
    return static_cast<int>(v);
}

// An exact int compares directly; anything else goes through Python's !=.
bool count_differs(py::handle arity, npy_intp nargs) {
    if (PyLong_CheckExact(arity.ptr())) {
        int overflow = 0;
        long long a = PyLong_AsLongLongAndOverflow(arity.ptr(), &overflow);
        return overflow != 0 || a != nargs;
    }
    py::object given = py::reinterpret_steal<py::object>(PyLong_FromSsize_t(nargs));
    int ne = PyObject_RichCompareBool(given.ptr(), arity.ptr(), Py_NE);
    if (ne < 0) throw py::error_already_set();
    return ne != 0;
}

// N_alloc as a machine integer; a value that is no integer, or one no
// buffer could have, gets an error naming the field.
npy_intp capacity(py::handle n_alloc, py::handle name) {
    PyObject* idx = PyNumber_Index(n_alloc.ptr());
    if (!idx) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        tmn::raise(PyExc_TypeError,
                   prefix(name) + " N_alloc must be an integer; got " + tmn::type_name(n_alloc));
    }
    py::object held = py::reinterpret_steal<py::object>(idx);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || v < 0 || v > std::numeric_limits<npy_intp>::max() / 8)
        tmn::raise(PyExc_ValueError,
                   prefix(name) + " N_alloc must lie in [0, " +
                       std::to_string(std::numeric_limits<npy_intp>::max() / 8) + "]; got " + text(held));
    return static_cast<npy_intp>(v);
}

// `compute` receives the instance's buffers and may do anything to them;
// the base reads and writes N entries of both afterwards, so it checks them
// again rather than trust a pointer taken before the call.
void require_intact(py::handle buf, int type_num, npy_intp n, const char* what, py::handle name) {
    if (tmn::is_vec_buffer(buf, type_num, n)) return;
    tmn::raise(PyExc_RuntimeError, prefix(name) + " compute left " + what +
                                       " no longer a writeable C-contiguous vector of N=" +
                                       std::to_string(n) + " entries; got shape " + shape_text(buf));
}

// The eighteen steps of one call, shared by the ordinary call and the
// evaluator's native lane. `Src` supplies the data inputs and the output's
// destination:
//   nargs()                    number of data inputs
//   first_ndim(), first_len()  rank and length of the first input (step 2)
//   fits(k, N), shape(k)       whether input k is (N,), and its shape text
//   convert(k, N)              input k as compute receives it (step 6)
//   inputs(n), masks(n)        the lists handed to compute, with n entries
//   n_object(N)                N as a Python integer
//   call_compute(args)         the instance's compute with (self, ...)
//   finish(out, ex, N)         steps 16-18; the step's return value
template <class Src>
py::object step_core(py::handle self, Src& src, py::handle context) {
    // One step at a time per instance: its buffers and state are shared by
    // every caller of this instance.
    tmn::StepGuard step(self);
    const npy_intp nargs = src.nargs();

    // 1. Arity.
    py::object name = getattr_interned(self, names.name);
    py::object arity = getattr_interned(self, names.arity);
    if (count_differs(arity, nargs))
        tmn::raise(g_arity_error, prefix(name) + " expects " + text(arity) + " data args, got " +
                                      std::to_string(nargs));

    // 2. Lazy sizing from the first input.
    py::object n_alloc = getattr_interned(self, names.n_alloc);
    if (n_alloc.is_none()) {
        if (nargs == 0)
            tmn::raise(PyExc_ValueError,
                       prefix(name) + " cannot infer N_alloc without a data input");
        if (src.first_ndim() != 1)
            tmn::raise(g_shape_error, prefix(name) + " expects input shape (N,), got " + src.shape(0));
        const npy_intp n0 = src.first_len();
        n_alloc = py::int_(n0);
        setattr_interned(self, names.n_alloc, n_alloc);
        setattr_interned(self, names.output_buf, tmn::npy_empty_f64(n0));
    }

    // 3. Capacity as a machine integer.
    const npy_intp N = capacity(n_alloc, name);

    // 4. Output buffer.
    py::object out = getattr_interned(self, names.output_buf);
    if (!tmn::is_vec_buffer(out, NPY_FLOAT64, N)) {
        out = tmn::npy_empty_f64(N);
        setattr_interned(self, names.output_buf, out);
    }

    // 5. Every input shape is checked before any is converted.
    for (npy_intp k = 0; k < nargs; ++k)
        if (!src.fits(k, N))
            tmn::raise(g_shape_error, prefix(name) + " expects input shape (" + std::to_string(N) +
                                          ",), got " + src.shape(k));

    // 6. Conversion.
    PyObject* inputs = src.inputs(nargs);
    for (npy_intp k = 0; k < nargs; ++k) src.convert(k, N, name);

    // 7-11. Context and the universe row.
    py::object veil = py::none();
    if (!context.is_none()) veil = getattr_interned(context, names.roster_veil);
    if (context.is_none() || veil.is_none())
        tmn::raise(PyExc_ValueError, prefix(name) + " requires context with roster_veil, got None");
    veil = as_array(veil);
    PyArrayObject* pv = tmn::as_pyarray(veil);
    if (PyArray_NDIM(pv) != 2)
        tmn::raise(g_shape_error,
                   prefix(name) + " expects roster_veil shape (T, N), got " + shape_text(veil));
    if (PyArray_DIM(pv, 1) < N)
        tmn::raise(g_shape_error, prefix(name) + " roster_veil columns " +
                                      std::to_string(PyArray_DIM(pv, 1)) + " are smaller than N=" +
                                      std::to_string(N));
    py::object index_obj = getattr_interned(context, names.current_day_index);
    long long idx;
    int overflow = 0;
    if (PyLong_CheckExact(index_obj.ptr())) {
        idx = PyLong_AsLongLongAndOverflow(index_obj.ptr(), &overflow);
    } else {
        PyObject* as_int = PyNumber_Index(index_obj.ptr());
        if (!as_int) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            tmn::raise(PyExc_TypeError, prefix(name) + ": current_day_index must be an integer; got " +
                                            tmn::type_name(index_obj));
        }
        idx = PyLong_AsLongLongAndOverflow(as_int, &overflow);
        Py_DECREF(as_int);
    }
    if (idx == -1 && PyErr_Occurred()) throw py::error_already_set();
    const npy_intp rows = PyArray_DIM(pv, 0);
    if (overflow != 0 || idx < 0 || idx >= rows)
        tmn::raise(PyExc_IndexError, prefix(name) + ": current_day_index " + text(index_obj) +
                                         " is out of bounds for roster_veil with " +
                                         std::to_string(rows) + " rows");

    // 12. Exclusion buffer: 1 outside the universe, 0 inside.
    py::object ex = getattr_interned(self, names.combined_nan_buf);
    if (!tmn::is_vec_buffer(ex, NPY_UINT8, N)) {
        ex = tmn::npy_zeros_u8(N);
        setattr_interned(self, names.combined_nan_buf, ex);
    }
    fill_exclusion(veil, static_cast<npy_intp>(idx), N, ex, name);

    // 13. One NaN mask per converted input.
    PyObject* nan_masks = src.masks(nargs, N);
    for (npy_intp k = 0; k < nargs; ++k) {
        uint8_t* mp = static_cast<uint8_t*>(
            PyArray_DATA(reinterpret_cast<PyArrayObject*>(PyList_GET_ITEM(nan_masks, k))));
        const double* xp = static_cast<const double*>(
            PyArray_DATA(reinterpret_cast<PyArrayObject*>(PyList_GET_ITEM(inputs, k))));
        tmn::nan_mask(xp, mp, N);
    }

    // 14. The operator's own hook, found by attribute lookup.
    PyObject* call_args[] = {self.ptr(), inputs, nan_masks, ex.ptr(), out.ptr(), src.n_object(N)};
    PyObject* res = src.call_compute(call_args);
    if (!res) throw py::error_already_set();
    py::object result = py::reinterpret_steal<py::object>(res);
    const int code = return_code(result);
    require_intact(out, NPY_FLOAT64, N, "output_buf", name);
    require_intact(ex, NPY_UINT8, N, "combined_nan_mask", name);

    // 15. A failure code: all-NaN output and a warning, no exception.
    if (code != 0) {
        double* o = static_cast<double*>(PyArray_DATA(tmn::as_pyarray(out)));
        for (npy_intp i = 0; i < N; ++i) o[i] = kNaN;
        std::string msg = prefix(name) + " internal error, outputting NaN";
        if (PyErr_WarnEx(PyExc_UserWarning, msg.c_str(), 1) != 0) throw py::error_already_set();
    }

    // 16-17. Blank outside the universe (as compute left the mask) and
    // wherever the value is not finite; 18. the caller's copy.
    return src.finish(out, ex, N);
}

// The ordinary call: inputs are whatever the caller passed, each viewed as
// an array once (the shape check, the conversion and compute all see that
// one array: an object's __array__ may answer differently each time).
struct CallSource {
    PyObject* const* data;
    npy_intp count;
    std::vector<py::object> arrays;
    py::list in_list, mask_list;
    py::object n_obj;

    CallSource(PyObject* const* d, npy_intp n) : data(d), count(n), arrays(static_cast<size_t>(n)) {}
    py::object& array_of(npy_intp k) {
        py::object& a = arrays[static_cast<size_t>(k)];
        if (!a) a = as_array(data[k]);
        return a;
    }
    npy_intp nargs() const { return count; }
    int first_ndim() { return PyArray_NDIM(tmn::as_pyarray(array_of(0))); }
    npy_intp first_len() { return PyArray_DIM(tmn::as_pyarray(array_of(0)), 0); }
    bool fits(npy_intp k, npy_intp N) {
        PyArrayObject* pa = tmn::as_pyarray(array_of(k));
        return PyArray_NDIM(pa) == 1 && PyArray_DIM(pa, 0) == N;
    }
    std::string shape(npy_intp k) { return shape_text(array_of(k)); }
    PyObject* inputs(npy_intp n) {
        in_list = py::list(n);
        return in_list.ptr();
    }
    void convert(npy_intp k, npy_intp N, py::handle name) {
        PyList_SET_ITEM(in_list.ptr(), k, convert_input(array_of(k), N, name).release().ptr());
    }
    PyObject* masks(npy_intp n, npy_intp N) {
        mask_list = py::list(n);
        for (npy_intp k = 0; k < n; ++k) PyList_SET_ITEM(mask_list.ptr(), k, tmn::npy_empty_u8(N).release().ptr());
        return mask_list.ptr();
    }
    PyObject* n_object(npy_intp N) {
        n_obj = py::reinterpret_steal<py::object>(PyLong_FromSsize_t(N));
        return n_obj.ptr();
    }
    static PyObject* call_compute(PyObject* const* args) {
        return PyObject_VectorcallMethod(names.compute, args, 6 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }
    py::object finish(py::handle out, py::handle ex, npy_intp N) {
        double* o = static_cast<double*>(PyArray_DATA(tmn::as_pyarray(out)));
        const uint8_t* e = static_cast<const uint8_t*>(PyArray_DATA(tmn::as_pyarray(ex)));
        py::object copy = tmn::npy_empty_f64(N);
        tmn::blank_and_copy(o, static_cast<double*>(PyArray_DATA(tmn::as_pyarray(copy))), e, N);
        return copy;
    }
};

py::object rotation_step(py::handle self, PyObject* const* data, npy_intp nargs,
                         py::handle context) {
    CallSource src(data, nargs);
    return step_core(self, src, context);
}

// ------------------------------------------------------------ native lane
//
// The evaluator's rows are plain float64 vectors of its width n; the lane
// keeps, per graph node, the list of inputs, the list of NaN masks and N as
// an integer, and hands them to compute again on the next row when compute
// kept no reference to them (a reference it kept makes the next row build
// new ones, as the ordinary call always does). Inputs are private copies of
// the rows, as the evaluator's own are.

struct LaneObject {
    PyObject_HEAD
    PyObject* instance;
    PyObject* compute;  // the class's compute member when the lane was opened
    PyObject* inputs;  // list or NULL
    PyObject* masks;   // list or NULL
    PyObject* n_obj;   // int or NULL
};

PyTypeObject* g_lane_type = nullptr;
PyObject* g_call_member = nullptr;  // RotationBase.__call__ as stored in the class

void lane_dealloc(PyObject* o) {
    auto* l = reinterpret_cast<LaneObject*>(o);
    Py_XDECREF(l->instance);
    Py_XDECREF(l->compute);
    Py_XDECREF(l->inputs);
    Py_XDECREF(l->masks);
    Py_XDECREF(l->n_obj);
    PyTypeObject* type = Py_TYPE(o);
    type->tp_free(o);
    Py_DECREF(type);
}

// A list of `n` vectors of `type_num` that nobody but the lane holds, or NULL.
bool reusable(PyObject* list, npy_intp n, int type_num, npy_intp len) {
    if (!list || Py_REFCNT(list) != 1 || !PyList_CheckExact(list) || PyList_GET_SIZE(list) != n) return false;
    for (npy_intp k = 0; k < n; ++k) {
        PyObject* a = PyList_GET_ITEM(list, k);
        if (Py_REFCNT(a) != 1 || !PyArray_CheckExact(a) || !tmn::is_vec_buffer(a, type_num, len) ||
            !PyArray_CHKFLAGS(reinterpret_cast<PyArrayObject*>(a), NPY_ARRAY_OWNDATA))
            return false;
    }
    return true;
}

PyObject* fresh_vectors(npy_intp n, int type_num, npy_intp len) {
    py::list l(n);
    for (npy_intp k = 0; k < n; ++k) {
        PyObject* a = PyArray_SimpleNew(1, &len, type_num);
        if (!a) throw py::error_already_set();
        PyList_SET_ITEM(l.ptr(), k, a);
    }
    return l.release().ptr();
}


// What a native compute member is called through with the instance first:
// an instance method's C function, or a native method descriptor itself (a
// function-like object that binds like a function); nullptr for anything
// else, Python functions included.
PyObject* native_target(PyObject* member) {
    if (PyInstanceMethod_Check(member)) {
        PyObject* f = PyInstanceMethod_GET_FUNCTION(member);
        return PyCFunction_Check(f) ? f : nullptr;
    }
    if (PyFunction_Check(member) || !PyType_HasFeature(Py_TYPE(member), Py_TPFLAGS_METHOD_DESCRIPTOR)) return nullptr;
    return PyVectorcall_Function(member) ? member : nullptr;
}
struct LaneSource {
    LaneObject* lane;
    const double* const* rows;
    npy_intp count, width;
    double* dst;

    npy_intp nargs() const { return count; }
    int first_ndim() const { return 1; }
    npy_intp first_len() const { return width; }
    bool fits(npy_intp, npy_intp N) const { return width == N; }
    std::string shape(npy_intp) const { return "(" + std::to_string(width) + ",)"; }
    PyObject* inputs(npy_intp n) {
        if (!reusable(lane->inputs, n, NPY_FLOAT64, width)) {
            PyObject* l = fresh_vectors(n, NPY_FLOAT64, width);
            Py_XSETREF(lane->inputs, l);
        }
        return lane->inputs;
    }
    void convert(npy_intp k, npy_intp N, py::handle) {
        double* p = static_cast<double*>(
            PyArray_DATA(reinterpret_cast<PyArrayObject*>(PyList_GET_ITEM(lane->inputs, k))));
        tmn::copy_inf_to_nan(rows[k], p, N);
    }
    PyObject* masks(npy_intp n, npy_intp N) {
        if (!reusable(lane->masks, n, NPY_UINT8, N)) {
            PyObject* l = fresh_vectors(n, NPY_UINT8, N);
            Py_XSETREF(lane->masks, l);
        }
        return lane->masks;
    }
    PyObject* n_object(npy_intp N) {
        if (!lane->n_obj || PyLong_AsSsize_t(lane->n_obj) != N) {
            PyObject* o = PyLong_FromSsize_t(N);
            if (!o) throw py::error_already_set();
            Py_XSETREF(lane->n_obj, o);
        }
        return lane->n_obj;
    }
    // The class's native function, called with the instance first, as the
    // method lookup would give it while the class still holds the member
    // seen when the lane was opened; any other member is looked up.
    PyObject* call_compute(PyObject* const* args) const {
        PyObject* member = _PyType_Lookup(Py_TYPE(lane->instance), names.compute);
        if (member == lane->compute) return PyObject_Vectorcall(native_target(member), args, 6, nullptr);
        return PyObject_VectorcallMethod(names.compute, args, 6 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }
    py::object finish(py::handle out, py::handle ex, npy_intp N) {
        double* o = static_cast<double*>(PyArray_DATA(tmn::as_pyarray(out)));
        const uint8_t* e = static_cast<const uint8_t*>(PyArray_DATA(tmn::as_pyarray(ex)));
        tmn::blank_and_copy(o, dst, e, N);
        return py::none();
    }
};

// The class keeps the base's __call__ and attribute lookup, its compute is
// a native function (a C++ method), not Python code, and the instance does
// not shadow it: `instance.compute` is that function bound to the instance.
// Returns the class's compute member, or nullptr.
PyObject* lane_compute(PyObject* instance) {
    PyTypeObject* type = Py_TYPE(instance);
    if (type->tp_getattro != PyObject_GenericGetAttr) return nullptr;
    if (_PyType_Lookup(type, names.call) != g_call_member) return nullptr;
    PyObject* compute = _PyType_Lookup(type, names.compute);
    PyObject* target = compute ? native_target(compute) : nullptr;
    if (!target) return nullptr;
    PyObject* bound = PyObject_GetAttr(instance, names.compute);
    if (!bound) {
        PyErr_Clear();
        return nullptr;
    }
    const bool own = PyMethod_Check(bound) && PyMethod_GET_SELF(bound) == instance &&
                     PyMethod_GET_FUNCTION(bound) == target;
    Py_DECREF(bound);
    return own ? compute : nullptr;
}

bool lane_eligible(PyObject* instance) { return lane_compute(instance) != nullptr; }

PyObject* lane_open(PyObject* instance) {
    PyObject* compute = lane_compute(instance);
    if (!compute) Py_RETURN_NONE;
    PyObject* o = g_lane_type->tp_alloc(g_lane_type, 0);
    if (!o) return nullptr;
    auto* l = reinterpret_cast<LaneObject*>(o);
    Py_INCREF(instance);
    l->instance = instance;
    Py_INCREF(compute);
    l->compute = compute;
    l->inputs = l->masks = l->n_obj = nullptr;
    return o;
}

// The C++ exception being handled as the Python error it stands for (at an
// entry point called from C): a Python error as it was, memory exhaustion
// as MemoryError, anything else as RuntimeError with its text.
void set_error_from_current() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        // A buffer longer than any vector can hold (rows of a huge N): as
        // little memory as a failed allocation, not a RuntimeError that
        // names a library routine.
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
}

int lane_step(PyObject* lane_obj, const double* const* rows, Py_ssize_t nargs, Py_ssize_t n,
              PyObject* context, double* dst) {
    if (Py_TYPE(lane_obj) != g_lane_type) {
        PyErr_SetString(PyExc_TypeError, "not a rotation lane");
        return -1;
    }
    auto* lane = reinterpret_cast<LaneObject*>(lane_obj);
    try {
        LaneSource src{lane, rows, nargs, n, dst};
        step_core(lane->instance, src, context);
        return 0;
    } catch (const std::exception&) {
        set_error_from_current();
    }
    return -1;
}

// ------------------------------------------------------------ kernel lane
//
// For a registered compute (or row callable), everything the eighteen steps
// look up is resolved once when the lane opens and checked exactly as the
// ordinary step checks it; anything the ordinary step would refuse, or hand
// to numpy, leaves the instance on the ordinary lane, whose step then
// raises or warns as it always does. The instance's step lock is held from
// open to close.

struct KernelEntry {
    PyMethodDef* def;
    tmn::KernelBinder binder;
};
std::vector<KernelEntry> g_kernels;

int register_kernel(PyMethodDef* def, tmn::KernelBinder binder) {
    if (!def || !binder) {
        PyErr_SetString(PyExc_ValueError, "a kernel needs its method definition and binder");
        return -1;
    }
    for (KernelEntry& e : g_kernels)
        if (e.def == def) {
            e.binder = binder;
            return 0;
        }
    g_kernels.push_back({def, binder});
    return 0;
}

// A registered compute: a native method, by its method definition, or a
// native function object of a type of its own, by that type.
tmn::KernelBinder binder_of(PyObject* member) {
    if (!member) return nullptr;
    const void* key = nullptr;
    if (PyInstanceMethod_Check(member)) {
        PyObject* f = PyInstanceMethod_GET_FUNCTION(member);
        if (!PyCFunction_Check(f)) return nullptr;
        key = reinterpret_cast<PyCFunctionObject*>(f)->m_ml;
    } else if (!PyFunction_Check(member) && PyType_HasFeature(Py_TYPE(member), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        key = Py_TYPE(member);
    } else {
        return nullptr;
    }
    for (const KernelEntry& e : g_kernels)
        if (e.def == key) return e.binder;
    return nullptr;
}

// Weighted entries from which a kernel step gives the interpreter lock up;
// the benchmark of the crossing sets it (`_kernel_nogil_entries`).
double g_kernel_nogil_entries = tmn::kKernelNoGilEntries;

struct KernelLane {
    py::object instance, lock_ref, name, veil, out, ex;
    tmn::StepLockObject* lock = nullptr;
    bool contract = false;  // a rotation's eighteen steps, else a row callable
    bool bound = false, closed = false, nogil = false;
    npy_intp veil_rows = 0;
    Py_ssize_t nargs = 0, n = 0;
    std::vector<double> inputs;
    std::vector<uint8_t> masks;
    std::vector<const double*> in_ptrs;
    std::vector<const uint8_t*> mask_ptrs;
    tmn::BoundKernel k;

    ~KernelLane() { finish(); }

    // Commit, free and unlock; the first error is returned (set), the rest run.
    int finish() {
        if (closed) return 0;
        closed = true;
        int rc = 0;
        if (bound) {
            if (k.commit && k.commit(k.data) != 0) rc = -1;
            if (k.release) {
                PyObject* exc = rc ? PyErr_GetRaisedException() : nullptr;
                k.release(k.data);
                if (exc) PyErr_SetRaisedException(exc);
            }
            bound = false;
        }
        if (lock && --lock->depth == 0) {
            lock->owner = 0;
            pthread_mutex_unlock(&lock->lock);
        }
        lock = nullptr;
        return rc;
    }
};

struct KernelLaneObject {
    PyObject_HEAD
    KernelLane* lane;
};

PyTypeObject* g_kernel_lane_type = nullptr;

void kernel_lane_dealloc(PyObject* o) {
    auto* k = reinterpret_cast<KernelLaneObject*>(o);
    if (k->lane) {
        PyObject* exc = PyErr_GetRaisedException();
        if (k->lane->finish() != 0) PyErr_WriteUnraisable(o);
        delete k->lane;
        PyErr_SetRaisedException(exc);
    }
    PyTypeObject* type = Py_TYPE(o);
    type->tp_free(o);
    Py_DECREF(type);
}

// The step lock, taken without waiting (a lock another thread holds leaves
// the instance on the ordinary lane, which waits per step).
bool take_lock(KernelLane& l) {
    l.lock_ref = tmn::instance_step_lock(l.instance.ptr());
    auto* s = reinterpret_cast<tmn::StepLockObject*>(l.lock_ref.ptr());
    const unsigned long me = PyThread_get_thread_ident();
    if (s->owner == me) {
        ++s->depth;
    } else {
        if (pthread_mutex_trylock(&s->lock) != 0) return false;
        s->owner = me;
        s->depth = 1;
    }
    l.lock = s;
    return true;
}

// Steps 1-5 and 7-12 of a rotation, checked statically; false when the
// ordinary step must run (it then raises or takes numpy's path).
bool prepare_contract(KernelLane& l, py::handle context) {
    PyObject* self = l.instance.ptr();
    l.name = getattr_interned(self, names.name);
    py::object arity = getattr_interned(self, names.arity);
    if (count_differs(arity, l.nargs)) return false;
    py::object n_alloc = getattr_interned(self, names.n_alloc);
    if (n_alloc.is_none()) return false;
    // A failed conversion leaves the row to the ordinary step, which raises
    // it again; an interrupt or exit raised by an __index__ ends the
    // evaluation here, as the retry would not raise it.
    PyObject* idx = PyNumber_Index(n_alloc.ptr());
    if (!idx) {
        if (!tmn::clear_ordinary_error()) throw py::error_already_set();
        return false;
    }
    const Py_ssize_t cap = PyLong_AsSsize_t(idx);
    Py_DECREF(idx);
    if (cap == -1 && PyErr_Occurred()) {
        if (!tmn::clear_ordinary_error()) throw py::error_already_set();
        return false;
    }
    if (cap != l.n) return false;
    l.out = getattr_interned(self, names.output_buf);
    if (!tmn::is_vec_buffer(l.out, NPY_FLOAT64, l.n)) return false;
    if (context.is_none()) return false;
    l.veil = getattr_interned(context, names.roster_veil);
    // Array subclasses take the ordinary step, which checks the row they index to.
    if (!PyArray_CheckExact(l.veil.ptr())) return false;
    PyArrayObject* pv = tmn::as_pyarray(l.veil);
    if (PyArray_NDIM(pv) != 2 || PyArray_DIM(pv, 1) < l.n || !PyArray_ISNOTSWAPPED(pv)) return false;
    l.veil_rows = PyArray_DIM(pv, 0);
    l.ex = getattr_interned(self, names.combined_nan_buf);
    if (!tmn::is_vec_buffer(l.ex, NPY_UINT8, l.n)) return false;
    return true;
}

PyObject* kernel_open(PyObject* instance, PyObject* context, Py_ssize_t nargs, Py_ssize_t n) {
    try {
        PyTypeObject* type = Py_TYPE(instance);
        tmn::KernelBinder binder = nullptr;
        bool contract = false;
        if (PyObject* compute = lane_compute(instance)) {
            binder = binder_of(compute);
            contract = true;
        } else if (type->tp_getattro == PyObject_GenericGetAttr) {
            binder = binder_of(_PyType_Lookup(type, names.call));
        }
        if (!binder || nargs < 1 || n < 0) Py_RETURN_NONE;
        auto lane = std::make_unique<KernelLane>();
        KernelLane& l = *lane;
        l.instance = py::reinterpret_borrow<py::object>(instance);
        l.contract = contract;
        l.nargs = nargs;
        l.n = n;
        if (contract) {
            if (!prepare_contract(l, context)) Py_RETURN_NONE;
            if (!take_lock(l)) Py_RETURN_NONE;
        }
        const int rc = binder(instance, nargs, n, &l.k);
        if (rc < 0) throw py::error_already_set();
        if (rc == 0) Py_RETURN_NONE;
        l.bound = true;
        const size_t cells = static_cast<size_t>(nargs) * static_cast<size_t>(n);
        l.in_ptrs.resize(static_cast<size_t>(nargs));
        if (contract) {
            l.inputs.resize(cells);
            for (Py_ssize_t k = 0; k < nargs; ++k) l.in_ptrs[k] = l.inputs.data() + k * n;
        }
        if (l.k.needs_masks) {
            l.masks.resize(cells);
            l.mask_ptrs.resize(static_cast<size_t>(nargs));
            for (Py_ssize_t k = 0; k < nargs; ++k) l.mask_ptrs[k] = l.masks.data() + k * n;
        }
        l.nogil = static_cast<double>(n) * l.k.cost >= g_kernel_nogil_entries;
        PyObject* o = g_kernel_lane_type->tp_alloc(g_kernel_lane_type, 0);
        if (!o) throw py::error_already_set();
        reinterpret_cast<KernelLaneObject*>(o)->lane = lane.release();
        return o;
    } catch (const std::exception&) {
        set_error_from_current();
    }
    return nullptr;
}

KernelLane* kernel_of(PyObject* o) {
    if (Py_TYPE(o) != g_kernel_lane_type) {
        PyErr_SetString(PyExc_TypeError, "not a kernel lane");
        return nullptr;
    }
    return reinterpret_cast<KernelLaneObject*>(o)->lane;
}

// f() with the interpreter lock given up. A kernel that throws (a buffer it
// could not allocate) is rethrown once the lock is back, never unwound past
// its return.
template <class F>
int without_lock(const F& f) {
    int code = 0;
    std::exception_ptr thrown;
    {
        tmn::unlocked nogil;
        try {
            code = f();
        } catch (...) {
            thrown = std::current_exception();
        }
    }
    if (thrown) std::rethrow_exception(thrown);
    return code;
}

int run_kernel(KernelLane& l, double* out, const uint8_t* ex) {
    const uint8_t* const* masks = l.k.needs_masks ? l.mask_ptrs.data() : nullptr;
    if (!l.nogil) return l.k.step(l.k.data, l.in_ptrs.data(), masks, ex, out, l.n);
    return without_lock([&] { return l.k.step(l.k.data, l.in_ptrs.data(), masks, ex, out, l.n); });
}

// Whether dst[0, n) shares memory with any input row (a fused step writes
// dst while it still reads them).
bool rows_overlap(const double* const* rows, Py_ssize_t nargs, const double* dst, Py_ssize_t n) {
    for (Py_ssize_t k = 0; k < nargs; ++k)
        if (tmn::doubles_overlap(rows[k], dst, n)) return true;
    return false;
}

// A kernel that takes the element passes in: 12, then 6 and 14-18 in one
// pass.
int kernel_step_ends(KernelLane& l, const double* const* rows, Py_ssize_t t, double* dst) {
    const Py_ssize_t n = l.n;
    uint8_t* ex = static_cast<uint8_t*>(PyArray_DATA(tmn::as_pyarray(l.ex)));
    if (!native_exclusion(tmn::as_pyarray(l.veil), static_cast<npy_intp>(t), n, ex)) return 1;
    double* out = static_cast<double*>(PyArray_DATA(tmn::as_pyarray(l.out)));
    const int code = !l.nogil ? l.k.step_ends(l.k.data, rows, ex, out, dst, n)
                              : without_lock([&] { return l.k.step_ends(l.k.data, rows, ex, out, dst, n); });
    if (code != 0) {
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = kNaN;
        std::string msg = prefix(l.name) + " internal error, outputting NaN";
        if (PyErr_WarnEx(PyExc_UserWarning, msg.c_str(), 1) != 0) return -1;
        tmn::blank_and_copy(out, dst, ex, n);
    }
    return 0;
}

int kernel_step_rows(PyObject* o, const double* const* rows, Py_ssize_t t, double* dst) {
    KernelLane* lp = kernel_of(o);
    if (!lp) return -1;
    KernelLane& l = *lp;
    if (l.closed) return 1;
    const Py_ssize_t n = l.n;
    if (!l.contract) {
        for (Py_ssize_t k = 0; k < l.nargs; ++k) l.in_ptrs[k] = rows[k];
        run_kernel(l, dst, nullptr);
        return 0;
    }
    if (t < 0 || t >= l.veil_rows) return 1;
    if (l.k.step_ends && !l.k.needs_masks && !rows_overlap(rows, l.nargs, dst, n))
        return kernel_step_ends(l, rows, t, dst);
    // 6. Inputs without infinities: a row that holds none is read where it
    // lies (the kernel only reads its inputs), one that does is copied with
    // them turned into NaN. 12. The exclusion row.
    for (Py_ssize_t k = 0; k < l.nargs; ++k) {
        if (!tmn::any_inf(rows[k], n)) {
            l.in_ptrs[k] = rows[k];
        } else {
            tmn::copy_inf_to_nan(rows[k], l.inputs.data() + k * n, n);
            l.in_ptrs[k] = l.inputs.data() + k * n;
        }
    }
    uint8_t* ex = static_cast<uint8_t*>(PyArray_DATA(tmn::as_pyarray(l.ex)));
    if (!native_exclusion(tmn::as_pyarray(l.veil), static_cast<npy_intp>(t), n, ex)) return 1;
    // 13. Masks, for kernels that read them.
    if (l.k.needs_masks)
        for (Py_ssize_t k = 0; k < l.nargs; ++k) tmn::nan_mask(l.in_ptrs[k], l.masks.data() + k * n, n);
    // 14-15.
    double* out = static_cast<double*>(PyArray_DATA(tmn::as_pyarray(l.out)));
    if (run_kernel(l, out, ex) != 0) {
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = kNaN;
        std::string msg = prefix(l.name) + " internal error, outputting NaN";
        if (PyErr_WarnEx(PyExc_UserWarning, msg.c_str(), 1) != 0) return -1;
    }
    // 16-18.
    tmn::blank_and_copy(out, dst, ex, n);
    return 0;
}

// The entry point: what a step throws is its error (a MemoryError for a
// kernel's buffers), reported as lane_step reports it.
int kernel_step(PyObject* o, const double* const* rows, Py_ssize_t t, double* dst) {
    try {
        return kernel_step_rows(o, rows, t, dst);
    } catch (const std::exception&) {
        set_error_from_current();
    }
    return -1;
}

int kernel_close(PyObject* o) {
    KernelLane* l = kernel_of(o);
    if (!l) return -1;
    return l->finish();
}

PyType_Slot kernel_lane_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(kernel_lane_dealloc)},
    {Py_tp_doc, const_cast<char*>("Per-node state of the evaluator's kernel lane.")},
    {0, nullptr}};
PyType_Spec kernel_lane_spec = {"tallowmere.functions.rotations._boilerplate._KernelLane",
                                static_cast<int>(sizeof(KernelLaneObject)), 0, Py_TPFLAGS_DEFAULT,
                                kernel_lane_slots};

PyType_Slot lane_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(lane_dealloc)},
    {Py_tp_doc, const_cast<char*>("Per-node state of the evaluator's native rotation lane.")},
    {0, nullptr}};
PyType_Spec lane_spec = {"tallowmere.functions.rotations._boilerplate._NativeLane",
                         static_cast<int>(sizeof(LaneObject)), 0, Py_TPFLAGS_DEFAULT, lane_slots};

const tmn::RotationLaneApi g_lane_api = {tmn::kRotationLaneAbi, &lane_open,    &lane_step,  &register_kernel,
                                         &kernel_open,           &kernel_step, &kernel_close};

PyObject* rotation_call(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, "RotationBase.__call__() needs an instance");
        return nullptr;
    }
    PyObject* context = Py_None;
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < nkw; ++i) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, i);
            int eq = PyUnicode_Compare(key, names.context) == 0;
            if (!eq) {
                PyErr_Format(PyExc_TypeError,
                             "__call__() got an unexpected keyword argument '%U'", key);
                return nullptr;
            }
            context = args[nargs + i];
        }
    }
    try {
        py::object result = rotation_step(args[0], args + 1, nargs - 1, context);
        return result.release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

PyMethodDef rotation_call_def = {
    "__call__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(rotation_call)),
    METH_FASTCALL | METH_KEYWORDS,
    "__call__(*args, context=None)\n--\n\nRun one step over the row's data inputs and return a "
    "new float64 array of N entries."};

PyObject* intern(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw py::error_already_set();
    return o;
}

const char* const kDoc =
    "RotationBase -- call boilerplate for all rotation classes.\n\n"
    "The root class of every rotation operator. Rotation subclasses must set\n"
    "`_name` and `arity` as class attributes and implement `compute`. The\n"
    "constructor accepts `N_alloc=None` and further keywords, which are ignored.";

}  // namespace

TMN_MODULE(_boilerplate, m) {
    tmn::import_numpy();
    m.doc() = "The rotation base class and its per-step call contract.";
    py::module_ np = py::module_::import("numpy");
    m.attr("np") = np;
    m.attr("warnings") = py::module_::import("warnings");
    g_abstract_method_required =
        tmn::import_name("tallowmere.functions._base_callouts", "abstract_method_required").release();
    g_arity_error = tmn::import_name("tallowmere.functions._pivot_faults", "RotationArityError").release();
    g_shape_error = tmn::import_name("tallowmere.functions._pivot_faults", "RotationShapeError").release();
    g_np_asarray = py::object(np.attr("asarray")).release();
    m.attr("abstract_method_required") = g_abstract_method_required;
    m.attr("RotationArityError") = g_arity_error;
    m.attr("RotationShapeError") = g_shape_error;
    m.attr("_NAN") = py::float_(kNaN);
    tmn::define_step_lock_type(m);

    names = Names{intern("_name"),        intern("arity"),       intern("_n_alloc"),
                  intern("_output_buf"),  intern("_combined_nan_buf"), intern("roster_veil"),
                  intern("current_day_index"), intern("compute"), intern("context"),
                  intern("__call__")};

    py::dict ns = tmn::class_namespace(m, kDoc);
    ns["batch_reference"] = py::none();
    ns["window"] = py::int_(0);

    ns["__init__"] = tmn::method_object(
        "__init__",
        [np](py::object self, py::object n_alloc, py::kwargs) {
            auto set = [&](const char* name, py::handle v) { py::setattr(self, tmn::pyname(name), v); };
            set(tmn::kStepLockAttr, tmn::new_step_lock());
            set("_n_alloc", n_alloc);
            set("warnings", py::list());
            if (!n_alloc.is_none()) {
                set("_output_buf", np.attr(tmn::pyname("empty"))(n_alloc, np.attr(tmn::pyname("float64"))));
                set("_combined_nan_buf", np.attr(tmn::pyname("zeros"))(n_alloc, np.attr(tmn::pyname("uint8"))));
            } else {
                set("_output_buf", py::none());
                set("_combined_nan_buf", py::none());
            }
        },
        py::arg("N_alloc") = py::none());
    ns["__call__"] = tmn::fastcall_method(&rotation_call_def);
    ns["compute"] = tmn::method_object(
        "compute",
        [](py::object, py::object, py::object, py::object, py::object, py::object) -> py::object {
            g_abstract_method_required(py::str("RotationBase.compute"));
            return py::int_(0);
        },
        py::arg("args"), py::arg("nan_masks"), py::arg("combined_nan_mask"), py::arg("output_buf"),
        py::arg("N"), py::doc("Rotation-specific computation. Subclasses MUST override."));
    ns["stateful"] = tmn::builtins().attr("property")(
        py::cpp_function([](py::object) { return false; }, py::name("stateful")));
    ns["get_state"] = tmn::method_object("get_state", [](py::object) { return py::dict(); });
    ns["set_state"] =
        tmn::method_object("set_state", [](py::object, py::object) {}, py::arg("state"));
    ns["checkpoint"] =
        tmn::method_object("checkpoint", [](py::object, py::object) {}, py::arg("utility"));
    ns["recover"] =
        tmn::method_object("recover", [](py::object, py::object) { return true; }, py::arg("utility"));
    ns["resize"] =
        tmn::method_object("resize", [](py::object, py::object) {}, py::arg("new_N_alloc"));
    ns["min_periods"] = tmn::builtins().attr("property")(
        py::cpp_function([](py::object) { return 0; }, py::name("min_periods")));
    ns["__copy__"] = tmn::forking_copy_method();

    g_call_member = ns["__call__"].ptr();
    Py_INCREF(g_call_member);  // module lifetime
    tmn::make_class(m, "RotationBase", py::make_tuple(), ns);

    // The evaluator's native lane (py/rotation_lane.hpp).
    g_cast_model = probe_cast_model();
    g_lane_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&lane_spec));
    if (!g_lane_type) throw py::error_already_set();
    m.attr("_NativeLane") = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(g_lane_type));
    g_kernel_lane_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kernel_lane_spec));
    if (!g_kernel_lane_type) throw py::error_already_set();
    m.attr("_KernelLane") =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(g_kernel_lane_type));
    PyObject* capsule = PyCapsule_New(const_cast<tmn::RotationLaneApi*>(&g_lane_api), tmn::kRotationLaneCapsule, nullptr);
    if (!capsule) throw py::error_already_set();
    m.attr("_ROTATION_LANE_API") = py::reinterpret_steal<py::object>(capsule);
    m.def("_native_lane_eligible", [](py::handle instance) { return lane_eligible(instance.ptr()); },
          py::arg("instance"),
          "Whether the evaluator runs this instance's steps in its native lane: its class keeps "
          "RotationBase.__call__, the default attribute lookup and a native compute.");
    m.def(
        "_kernel_lane_eligible",
        [](py::handle instance, py::handle context, Py_ssize_t nargs, Py_ssize_t n) {
            PyObject* lane = kernel_open(instance.ptr(), context.ptr(), nargs, n);
            if (!lane) throw py::error_already_set();
            py::object held = py::reinterpret_steal<py::object>(lane);
            if (held.is_none()) return false;
            if (kernel_close(lane) != 0) throw py::error_already_set();
            return true;
        },
        py::arg("instance"), py::arg("context"), py::arg("nargs"), py::arg("N"),
        "Whether the evaluator steps this instance in its kernel lane for rows of N entries with nargs "
        "data inputs and this context: a registered native kernel whose every lookup is resolved once "
        "per evaluation.");
    m.def(
        "_kernel_nogil_entries",
        [](py::object entries) {
            const double before = g_kernel_nogil_entries;
            if (!entries.is_none()) g_kernel_nogil_entries = entries.cast<double>();
            return before;
        },
        py::arg("entries") = py::none(),
        "The weighted row entries from which a kernel-lane step runs without the interpreter lock (for "
        "lanes opened afterwards); sets it when given, returns the value before.");

}
