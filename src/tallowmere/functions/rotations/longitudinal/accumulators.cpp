// Accumulator rotations: rolling sum, mean, deviation and friends that keep a
// ring of the last `window` samples per instrument plus running sums, so a
// step costs the same whatever the window.
//
// `compute` is a raw fastcall method that runs the class's kernel straight
// from C++; the named drivers and `_dispatch_*` functions are the same steps
// reachable from Python. Every array a kernel touches is checked against the
// instance's sizes first: a restored or hand-edited state can at worst be
// refused, never read or written out of bounds.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernels/accumulator_kernels.hpp"
#include "py/instance_hooks.hpp"
#include "py/lane_fixed.hpp"
#include "py/module_entry.hpp"
#include "py/npy.hpp"
#include "py/ordinary_error.hpp"
#include "py/pyobj.hpp"
#include "py/rotation_lane.hpp"
#include "py/step_lock.hpp"

namespace py = pybind11;
using tmn::acc::Stat;

namespace {

// Provides eight rolling statistics as Python classes over shared ring-buffer kernels. A step
// takes slot `_head` modulo window, runs the kernel on the instance's arrays, and only then raises
// `_head` and `_count`, the latter stopping at the window. compute reaches the kernel through
// native_step and checked_step; the Python drivers join at native_step, or call a foreign kernel
// themselves. The evaluator's lane instead binds an instance once, counts in C and writes both
// counters back at commit. Module load fills the global names, kernels and drivers that these
// paths compare by identity.
constexpr long long kMaxWindow = 10080;
constexpr const char* kRefModule = "tallowmere.functions.rotations.batch_references.longitudinal.accumulators";

// Attribute names interned once at module load, so a step creates no strings for its lookups. The
// references are kept for the life of the process.
struct Names {
    PyObject *window, *head, *count, *ring, *valid_ring, *running_sum, *running_sum_sq, *nobs,
        *scalar, *name, *sum_driver, *sum_scalar_driver, *var_driver, *advance_window;
};
Names names;

// Plain handles have no destructor: each is given a reference at load that is not dropped, so
// nothing here touches Python objects during interpreter shutdown.
py::handle g_np;
py::handle g_number;  // numbers.Number
py::handle g_acc_base, g_sum_base, g_var_base;
// The drivers as defined here; a subclass that overrides one gets its own
// driver called from `compute`.
PyObject* g_drivers[3] = {nullptr, nullptr, nullptr};
// The base's _advance_window; a subclass or an instance that replaces it
// has its own called at the end of every step, as the drivers promise.
PyObject* g_advance = nullptr;

// Both places must be checked, since a method assigned on the instance is invisible to a lookup on
// its type. The comparison is by identity with the function stored at load, so even a wrapper that
// merely forwards to it counts as a replacement.
bool advance_replaced(PyObject* self) {
    return _PyType_Lookup(Py_TYPE(self), names.advance_window) != g_advance ||
           tmn::instance_shadows(self, {names.advance_window});
}

// Whether the driver compute calls on `self` is not this module's: its class
// or the instance's own dictionary (found first by attribute lookup) holds
// another.
bool driver_replaced(PyObject* self, PyObject* driver_name, int which) {
    // `which` is 0 for the sum driver, 1 for the scalar sum and 2 for the variance driver, the
    // order in which g_drivers is filled. _PyType_Lookup returns a borrowed reference and sets no
    // error when the name is absent, so its result is only compared, never released.
    return _PyType_Lookup(Py_TYPE(self), driver_name) != g_drivers[which] ||
           tmn::instance_shadows(self, {driver_name});
}

// The method's return value is dropped; an exception raised in it leaves the step, after the
// kernel has already written its row.
void call_advance(PyObject* self) {
    PyObject* r = PyObject_CallMethodNoArgs(self, names.advance_window);
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

PyObject* intern(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw py::error_already_set();
    return o;
}

// Python's remainder takes the sign of the divisor, so -1 % 20 gives 19 where C gives -1. It also
// works on integers of any size.
py::object py_mod(py::handle a, py::handle b) {
    PyObject* r = PyNumber_Remainder(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object getattr_i(py::handle obj, PyObject* attr) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), attr);
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

void setattr_i(PyObject* obj, PyObject* attr, PyObject* value) {
    if (PyObject_SetAttr(obj, attr, value) != 0) throw py::error_already_set();
}

// Returns an owned reference. A step relies on this: an array stays alive while the kernel writes
// to its buffer with the interpreter lock released, even if another thread rebinds the attribute
// meanwhile.
tmn::ref attr_ref(PyObject* obj, PyObject* attr) {
    PyObject* v = PyObject_GetAttr(obj, attr);
    if (!v) throw py::error_already_set();
    return tmn::ref::steal(v);
}

tmn::ref mod_ref(PyObject* a, PyObject* b) {
    PyObject* r = PyNumber_Remainder(a, b);
    if (!r) throw py::error_already_set();
    return tmn::ref::steal(r);
}

// v + 1, Python's addition.
tmn::ref plus_one(PyObject* v) {
    static PyObject* one = PyLong_FromLong(1);  // immortal small integer
    PyObject* r = PyNumber_Add(v, one);
    if (!r) throw py::error_already_set();
    return tmn::ref::steal(r);
}

// These strings complete the `_dispatch_` names in error messages, so they have to agree with the
// names in dispatch_defs.
const char* stat_name(Stat s) {
    switch (s) {
        case Stat::Sum: return "sum";
        case Stat::Mean: return "mean";
        case Stat::SumDivideScalar: return "sum_divide_scalar";
        case Stat::Std: return "std";
        case Stat::Zscore: return "zscore";
        case Stat::Tstat: return "tstat";
        case Stat::MeanOverVar: return "mean_over_var";
        case Stat::InverseStd: return "inverse_std";
    }
    return "";
}

// ---------------------------------------------------------------- kernels

struct Buffers {
    // The pointers are borrowed from arrays that the caller keeps alive. ring and valid hold W
    // rows of N entries, one row per time slot, while the others hold one entry per instrument.
    // rsumsq is null for the sum family, whose kernels do not take it.
    const double* x;
    double* ring;
    uint8_t* valid;
    double* rsum;
    double* rsumsq;
    int64_t* nobs;
    double* out;
    double scalar;
};

// Turns the run-time statistic into one of the compiled kernel instances. The interpreter lock is
// released for the whole switch, so only raw buffers may be used here, and sizes must have been
// checked beforehand. Sum and Mean pass a fixed 1.0 as the scalar; SumDivideScalar alone passes
// the caller's.
void run_kernel(Stat s, const Buffers& b, int64_t N, int64_t W, int64_t pos, int64_t count) {
    using namespace tmn::acc;
    tmn::unlocked nogil;
    switch (s) {
        case Stat::Sum: sum_step<Stat::Sum>(b.x, b.ring, b.valid, b.rsum, b.nobs, b.out, N, W, pos, count, 1.0); break;
        case Stat::Mean: sum_step<Stat::Mean>(b.x, b.ring, b.valid, b.rsum, b.nobs, b.out, N, W, pos, count, 1.0); break;
        case Stat::SumDivideScalar: sum_step<Stat::SumDivideScalar>(b.x, b.ring, b.valid, b.rsum, b.nobs, b.out, N, W, pos, count, b.scalar); break;
        case Stat::Std: variance_step<Stat::Std>(b.x, b.ring, b.valid, b.rsum, b.rsumsq, b.nobs, b.out, N, W, pos, count); break;
        case Stat::Zscore: variance_step<Stat::Zscore>(b.x, b.ring, b.valid, b.rsum, b.rsumsq, b.nobs, b.out, N, W, pos, count); break;
        case Stat::Tstat: variance_step<Stat::Tstat>(b.x, b.ring, b.valid, b.rsum, b.rsumsq, b.nobs, b.out, N, W, pos, count); break;
        case Stat::MeanOverVar: variance_step<Stat::MeanOverVar>(b.x, b.ring, b.valid, b.rsum, b.rsumsq, b.nobs, b.out, N, W, pos, count); break;
        case Stat::InverseStd: variance_step<Stat::InverseStd>(b.x, b.ring, b.valid, b.rsum, b.rsumsq, b.nobs, b.out, N, W, pos, count); break;
    }
}

const char* type_label(int t) {
    switch (t) {
        case NPY_FLOAT64: return "float64";
        case NPY_UINT8: return "uint8";
        case NPY_INT64: return "int64";
        default: return "?";
    }
}

// Describes what was received for an error message: a list gives "a list", and a float32 array of
// five entries gives "float32 array of shape (5,)".
std::string describe(PyObject* o) {
    if (!PyArray_Check(o)) return std::string("a ") + Py_TYPE(o)->tp_name;
    return tmn::str(py::handle(reinterpret_cast<PyObject*>(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(o))))) +
           " array of shape " + tmn::repr(py::handle(o).attr("shape"));
}

std::string op_label(PyObject* self);

// Names the kernel or operator in messages; built only when one is raised.
struct Who {
    // One of the two pointers is set: self for a step on an instance, fname for a direct kernel
    // call. text() falls back to fname when self is null, so fname must be valid then. Both are
    // borrowed and must outlive the call that uses them.
    PyObject* self;
    const std::string* fname;
    std::string text() const { return self ? op_label(self) : *fname; }
};

// An array's element type, rank, layout and writeability as the kernels need
// them. `what` names it in the message; `who` is the kernel or operator.
PyArrayObject* typed(PyObject* o, int type, int ndim, bool writeable, const Who& who,
                     const char* what) {
    // Two error types are kept apart here. An object without the buffer protocol, such as a list,
    // raises TypeError; one that exposes a buffer, such as bytes, raises ValueError.
    if (!PyArray_Check(o)) {
        if (!PyObject_CheckBuffer(o))
            tmn::raise(PyExc_TypeError, who.text() + ": " + what + " must be a numpy array; got " +
                                            describe(o));
        tmn::raise(PyExc_ValueError, who.text() + ": " + what + " must be a numpy array; got " + describe(o));
    }
    PyArrayObject* a = reinterpret_cast<PyArrayObject*>(o);
    // The type number alone is not enough, because a byte-swapped float64 array reports the same
    // number as a native one. Contiguity and alignment matter because the kernel is given only a
    // data pointer, with no strides.
    if (PyArray_TYPE(a) != type || !PyArray_ISNOTSWAPPED(a) || PyArray_NDIM(a) != ndim ||
        !PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a))
        tmn::raise(PyExc_ValueError, who.text() + ": " + what + " must be a C-contiguous " +
                                         type_label(type) + " array of " + std::to_string(ndim) +
                                         " dimension(s); got " + describe(o));
    if (writeable && !PyArray_ISWRITEABLE(a))
        tmn::raise(PyExc_ValueError, who.text() + ": " + what + " must be writeable");
    return a;
}

[[noreturn]] void size_error(const Who& who, const char* what, const std::string& want,
                             PyObject* o) {
    tmn::raise(PyExc_ValueError, who.text() + ": " + what + " must have " + want + "; got " + describe(o));
}

// A longer array passes unless exact is set: with N = 300 a buffer of 500 entries is accepted. The
// caller must already have established that the array has one dimension.
void need_len(PyArrayObject* a, int64_t n, bool exact, const Who& who, const char* what) {
    const npy_intp d = PyArray_DIM(a, 0);
    if (exact ? d != n : d < n)
        size_error(who, what, (exact ? "exactly " : "at least ") + std::to_string(n) + " entries",
                   reinterpret_cast<PyObject*>(a));
}

// Here a larger table is not acceptable. The kernel knows only W and N, so it can place slot 2
// only at element 2 * N: for N = 300 that is 600, while in a table 500 wide the slot begins at
// 1000. A wider table would mix instruments and slots.
void need_table(PyArrayObject* a, int64_t W, int64_t N, const Who& who, const char* what) {
    if (PyArray_DIM(a, 0) != W || PyArray_DIM(a, 1) != N)
        size_error(who, what, "shape (" + std::to_string(W) + ", " + std::to_string(N) + ")",
                   reinterpret_cast<PyObject*>(a));
}

// Checks the arrays of one step against N, W and pos, then runs the kernel.
// `arrs` = x, ring, valid_ring, rsum, [rsumsq], nobs, out.
void checked_step(Stat s, PyObject* const* arrs, int64_t N, int64_t W, int64_t pos,
                  int64_t count, double scalar, const Who& who) {
    // The list has seven entries for a variance statistic and six otherwise. The running index k
    // takes up the difference: without rsumsq, nobs is read from position 4 and out from 5; with
    // it, they move to 5 and 6.
    const bool var = tmn::acc::is_variance(s);
    int k = 0;
    PyArrayObject* x = typed(arrs[k++], NPY_FLOAT64, 1, false, who, "x");
    PyArrayObject* ring = typed(arrs[k++], NPY_FLOAT64, 2, true, who, "ring");
    PyArrayObject* valid = typed(arrs[k++], NPY_UINT8, 2, true, who, "valid_ring");
    PyArrayObject* rsum = typed(arrs[k++], NPY_FLOAT64, 1, true, who, "rsum");
    PyArrayObject* rsumsq = var ? typed(arrs[k++], NPY_FLOAT64, 1, true, who, "rsumsq") : nullptr;
    PyArrayObject* nobs = typed(arrs[k++], NPY_INT64, 1, true, who, "nobs");
    PyArrayObject* out = typed(arrs[k++], NPY_FLOAT64, 1, true, who, "out");
    // Types, ranks and layout are checked whatever N is, while the size and position checks apply
    // only when there is at least one instrument to process.
    if (N > 0) {
        if (W < 1) tmn::raise(PyExc_ValueError, who.text() + ": W must be at least 1; got " + std::to_string(W));
        // pos selects the ring row to be written, so W itself is already out of range: a window of
        // 20 has slots 0 to 19.
        if (pos < 0 || pos >= W)
            tmn::raise(PyExc_ValueError, who.text() + ": pos " + std::to_string(pos) +
                                             " out of range [0, " + std::to_string(W) + ")");
        need_len(x, N, false, who, "x");
        need_table(ring, W, N, who, "ring");
        need_table(valid, W, N, who, "valid_ring");
        need_len(rsum, N, false, who, "rsum");
        if (rsumsq) need_len(rsumsq, N, false, who, "rsumsq");
        need_len(nobs, N, false, who, "nobs");
        need_len(out, N, false, who, "out");
    }
    // The kernels read the row again after writing results (its flags come
    // last), so a caller handing one buffer as x and out (an instance's own
    // output buffer fed back as its input) steps a copy of the row.
    const double* xp = static_cast<const double*>(PyArray_DATA(x));
    const double* op = static_cast<const double*>(PyArray_DATA(out));
    // Declared outside the branch because xp may point into it until run_kernel has returned.
    std::vector<double> x_copy;
    if (tmn::doubles_overlap(xp, op, N)) {
        x_copy.assign(xp, xp + N);
        xp = x_copy.data();
    }
    Buffers b{xp,
              static_cast<double*>(PyArray_DATA(ring)),
              static_cast<uint8_t*>(PyArray_DATA(valid)),
              static_cast<double*>(PyArray_DATA(rsum)),
              rsumsq ? static_cast<double*>(PyArray_DATA(rsumsq)) : nullptr,
              static_cast<int64_t*>(PyArray_DATA(nobs)),
              static_cast<double*>(PyArray_DATA(out)),
              scalar};
    // Reached only after the checks above have passed, so a refused step has changed neither the
    // ring nor the sums.
    run_kernel(s, b, N, W, pos, count);
}

// Accepts Python integers and objects with `__index__`, such as numpy integers; a float raises a
// TypeError naming the argument. A value beyond 64 bits raises Python's OverflowError. As -1 is
// both a legal value and the error result, PyErr_Occurred decides which it was.
int64_t as_i64(PyObject* o, const Who& who, const char* what) {
    if (!PyLong_Check(o)) {
        if (!PyIndex_Check(o) || PyBool_Check(o))
            tmn::raise(PyExc_TypeError, who.text() + ": " + what + " must be an integer; got " +
                                            Py_TYPE(o)->tp_name);
    }
    PyObject* idx = PyNumber_Index(o);
    if (!idx) throw py::error_already_set();
    long long v = PyLong_AsLongLong(idx);
    Py_DECREF(idx);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// -1.0 can be a real value, so it counts as a failure only when Python also has an error set.
double as_f64(PyObject* o) {
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// Binds fastcall arguments to parameter names (positional or keyword).
template <size_t K>
void bind_args(const std::string& fname, const char* const (&params)[K], PyObject* const* args,
               Py_ssize_t nargs, PyObject* kwnames, PyObject* (&slot)[K]) {
    // Slots hold borrowed references taken from the call's own arguments, so they are valid only
    // during that call. Clearing them first lets null mean "not given" in the duplicate and
    // completeness checks below.
    for (size_t i = 0; i < K; ++i) slot[i] = nullptr;
    if (static_cast<size_t>(nargs) > K)
        tmn::raise(PyExc_TypeError, fname + "() takes exactly " + std::to_string(K) +
                                        " positional arguments (" + std::to_string(nargs) +
                                        " given)");
    for (Py_ssize_t i = 0; i < nargs; ++i) slot[i] = args[i];
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        size_t hit = K;
        // A plain scan is enough, as the parameter lists used here have at most eleven names. hit
        // staying at K means that no name matched.
        for (size_t i = 0; i < K; ++i)
            if (PyUnicode_CompareWithASCIIString(key, params[i]) == 0) { hit = i; break; }
        if (hit == K)
            tmn::raise(PyExc_TypeError, fname + "() got an unexpected keyword argument '" +
                                            tmn::str(key) + "'");
        // Catches a parameter given both by position and by keyword, as when x is the first
        // positional argument and is also passed as x=.
        if (slot[hit])
            tmn::raise(PyExc_TypeError,
                       fname + "() got multiple values for argument '" + params[hit] + "'");
        // In the fastcall convention keyword values follow the positional ones in the same array.
        // With nargs = 8, the first keyword's value is args[8] and the second's is args[9].
        slot[hit] = args[nargs + j];
    }
    // There are no defaults: a slot left empty is an error, and the message reports the number of
    // arguments that were filled.
    size_t given = 0;
    for (size_t i = 0; i < K; ++i) given += slot[i] != nullptr;
    if (given != K)
        tmn::raise(PyExc_TypeError, fname + "() takes exactly " + std::to_string(K) +
                                        " positional arguments (" + std::to_string(given) +
                                        " given)");
}

// The order is more than documentation. bind_args fills slots in this order, and dispatch hands
// the leading slots straight to checked_step as its array list.
constexpr const char* kSumParams[] = {"x", "ring", "valid_ring", "rsum", "nobs", "out",
                                      "N", "W", "pos", "count"};
constexpr const char* kScalarParams[] = {"x", "ring", "valid_ring", "rsum", "nobs", "out",
                                         "N", "W", "pos", "count", "scalar"};
// rsumsq sits between rsum and nobs, as checked_step expects, which moves N from slot 6 to slot 7
// compared with the sum kernels.
constexpr const char* kVarParams[] = {"x", "ring", "valid_ring", "rsum", "rsumsq", "nobs",
                                      "out", "N", "W", "pos", "count"};

template <Stat S>
tmn::ref dispatch(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The name is a local that fname points to, so it must stay alive until checked_step has
    // returned.
    const std::string name = std::string("_dispatch_") + stat_name(S);
    const Who fname{nullptr, &name};
    if constexpr (tmn::acc::is_variance(S)) {
        PyObject* a[11];
        bind_args(name, kVarParams, args, nargs, kwnames, a);
        checked_step(S, a, as_i64(a[7], fname, "N"), as_i64(a[8], fname, "W"),
                     as_i64(a[9], fname, "pos"), as_i64(a[10], fname, "count"), 0.0, fname);
    } else if constexpr (S == Stat::SumDivideScalar) {
        PyObject* a[11];
        bind_args(name, kScalarParams, args, nargs, kwnames, a);
        // Separate declarations are evaluated in this order, so when several integers are bad, N
        // is reported before W, pos and count, and the scalar is converted last.
        const int64_t N = as_i64(a[6], fname, "N"), W = as_i64(a[7], fname, "W"),
                      pos = as_i64(a[8], fname, "pos"), count = as_i64(a[9], fname, "count");
        checked_step(S, a, N, W, pos, count, as_f64(a[10]), fname);
    } else {
        PyObject* a[10];
        bind_args(name, kSumParams, args, nargs, kwnames, a);
        checked_step(S, a, as_i64(a[6], fname, "N"), as_i64(a[7], fname, "W"),
                     as_i64(a[8], fname, "pos"), as_i64(a[9], fname, "count"), 1.0, fname);
    }
    // The results are in the caller's arrays. A direct kernel call has no instance, so advancing
    // the ring position and count is left to the caller.
    return tmn::ref::borrow(Py_None);
}

// The table must have static storage, since Python keeps pointers to its entries. Its order is
// shared with kDispatchStats, g_kernels, compute_defs and kLaneBinders, which are matched by index
// alone; a new entry has to take the same place in each.
PyMethodDef dispatch_defs[] = {
    TMN_FASTCALL_DEF("_dispatch_sum", dispatch<Stat::Sum>,
                     "_dispatch_sum(x, ring, valid_ring, rsum, nobs, out, N, W, pos, count)\n--\n\n"
                     "One rolling-sum step over N instruments, in place."),
    TMN_FASTCALL_DEF("_dispatch_mean", dispatch<Stat::Mean>,
                     "_dispatch_mean(x, ring, valid_ring, rsum, nobs, out, N, W, pos, count)\n--\n\n"
                     "One rolling-mean step over N instruments, in place."),
    TMN_FASTCALL_DEF("_dispatch_std", dispatch<Stat::Std>,
                     "_dispatch_std(x, ring, valid_ring, rsum, rsumsq, nobs, out, N, W, pos, count)\n--\n\n"
                     "One rolling sample-deviation step, in place."),
    TMN_FASTCALL_DEF("_dispatch_zscore", dispatch<Stat::Zscore>,
                     "_dispatch_zscore(x, ring, valid_ring, rsum, rsumsq, nobs, out, N, W, pos, count)\n--\n\n"
                     "One rolling z-score step, in place."),
    TMN_FASTCALL_DEF("_dispatch_tstat", dispatch<Stat::Tstat>,
                     "_dispatch_tstat(x, ring, valid_ring, rsum, rsumsq, nobs, out, N, W, pos, count)\n--\n\n"
                     "One rolling mean / deviation step, in place."),
    TMN_FASTCALL_DEF("_dispatch_mean_over_var", dispatch<Stat::MeanOverVar>,
                     "_dispatch_mean_over_var(x, ring, valid_ring, rsum, rsumsq, nobs, out, N, W, pos, count)\n--\n\n"
                     "One rolling mean / variance step, in place."),
    TMN_FASTCALL_DEF("_dispatch_inverse_std", dispatch<Stat::InverseStd>,
                     "_dispatch_inverse_std(x, ring, valid_ring, rsum, rsumsq, nobs, out, N, W, pos, count)\n--\n\n"
                     "One rolling 1 / deviation step, in place."),
    TMN_FASTCALL_DEF("_dispatch_sum_divide_scalar", dispatch<Stat::SumDivideScalar>,
                     "_dispatch_sum_divide_scalar(x, ring, valid_ring, rsum, nobs, out, N, W, pos, count, scalar)\n--\n\n"
                     "One rolling sum / scalar step, in place."),
};
// Maps a kernel's index back to its statistic: entry 2 is Std because dispatch_defs[2] is
// `_dispatch_std`. The scalar sum comes last, at index 7.
constexpr Stat kDispatchStats[] = {Stat::Sum,    Stat::Mean,        Stat::Std,        Stat::Zscore,
                                   Stat::Tstat,  Stat::MeanOverVar, Stat::InverseStd, Stat::SumDivideScalar};
PyObject* g_kernels[8] = {};

// Matches by identity, so a Python wrapper around one of the kernels gives -1 and is called like
// any foreign function.
int kernel_index(py::handle f) {
    for (int i = 0; i < 8; ++i)
        if (g_kernels[i] == f.ptr()) return i;
    return -1;
}

// ---------------------------------------------------------------- drivers

std::string op_label(PyObject* self) {
    // This runs while another error is being worded, so a missing `_name` is cleared and replaced
    // by a general label instead of hiding the real problem.
    PyObject* n = PyObject_GetAttr(self, names.name);
    if (!n) {
        PyErr_Clear();
        return "Rotation";
    }
    py::object name = py::reinterpret_steal<py::object>(n);
    return "Rotation '" + tmn::str(name) + "'";
}

// One step of the instance's own kernel: reads the ring position from the
// instance, runs the kernel and advances the window only after it returned.
void native_step(PyObject* self, Stat s, PyObject* x, PyObject* out, PyObject* n_obj,
                 double scalar) {
    // There are two routes. When window, head and count are Python integers, the arithmetic below
    // is done in C; otherwise the first branch uses Python's own operations. Both pass through
    // checked_step and must store the same counters.
    const bool var = tmn::acc::is_variance(s);
    const tmn::ref window = attr_ref(self, names.window);
    const tmn::ref head = attr_ref(self, names.head);
    const tmn::ref count_obj = attr_ref(self, names.count);
    const tmn::ref ring = attr_ref(self, names.ring);
    const tmn::ref valid = attr_ref(self, names.valid_ring);
    const tmn::ref rsum = attr_ref(self, names.running_sum);
    // Left empty for the sum family, whose instances have no `_running_sum_sq`; reading it there
    // would raise an AttributeError.
    const tmn::ref rsumsq = var ? attr_ref(self, names.running_sum_sq) : tmn::ref();
    const tmn::ref nobs = attr_ref(self, names.nobs);

    if (!PyLong_Check(window.get()) || !PyLong_Check(head.get()) || !PyLong_Check(count_obj.get())) {
        // Unusual values (numpy integers, floats) take the general path.
        const Who who{self, nullptr};
        const int64_t W = as_i64(window.get(), who, "window");
        const int64_t N = as_i64(n_obj, who, "N");
        if (W < 1) tmn::raise(PyExc_ValueError, who.text() + ": window must be at least 1");
        as_i64(head.get(), who, "_head");  // an integer, before it is reduced to a slot
        // Reduces the head to a ring slot: head 23 with window 20 gives slot 3, the row holding
        // the oldest sample once the ring is full.
        const tmn::ref pos_obj = mod_ref(head.get(), window.get());
        const int64_t pos = as_i64(pos_obj.get(), who, "pos");
        const int64_t count = as_i64(count_obj.get(), who, "_count");
        // A fill count off [0, W] would overwrite counted slots without
        // retiring them.
        if (count < 0 || count > W)
            tmn::raise(PyExc_ValueError, who.text() + ": _count " + std::to_string(count) +
                                             " out of range [0, " + std::to_string(W) + "]");
        // rsumsq is empty for a sum, so nobs fills its place just to keep this list free of nulls.
        // The call below then uses arrs_sum, and arrs is passed only for a variance.
        PyObject* arrs[] = {x, ring.get(), valid.get(), rsum.get(), var ? rsumsq.get() : nobs.get(),
                            nobs.get(), out};
        PyObject* arrs_sum[] = {x, ring.get(), valid.get(), rsum.get(), nobs.get(), out};
        checked_step(s, var ? arrs : arrs_sum, N, W, pos, count, scalar, who);
        // A replacement takes over the whole update: neither `_head` nor `_count` is written here
        // once it has been called.
        if (advance_replaced(self)) return call_advance(self);
        const tmn::ref next = plus_one(head.get());
        setattr_i(self, names.head, next.get());
        // The count stops at the window: with window 20, a count of 19 becomes 20, and the next
        // step computes 21 and stores the window instead.
        const tmn::ref c = plus_one(count_obj.get());
        const int over = PyObject_RichCompareBool(c.get(), window.get(), Py_GT);
        if (over < 0) throw py::error_already_set();
        setattr_i(self, names.count, over ? window.get() : c.get());
        return;
    }
    const long long W = PyLong_AsLongLong(window.get());
    if (W == -1 && PyErr_Occurred()) throw py::error_already_set();
    int overflow = 0;
    // The head grows by one per step and is not wrapped, so it may exceed 64 bits. The overflow
    // flag reports that without raising, whereas window, count and N raise if they do not fit.
    long long h = PyLong_AsLongLongAndOverflow(head.get(), &overflow);
    if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
    const long long count = PyLong_AsLongLong(count_obj.get());
    if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
    const long long N = PyLong_AsLongLong(n_obj);
    if (N == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Checked again although the constructor has a range check, because `window` is an ordinary
    // attribute and can be reassigned later.
    if (W < 1 || W > kMaxWindow)
        tmn::raise(PyExc_ValueError, op_label(self) + ": window " + std::to_string(W) +
                                         " out of valid range [1, 10080]");
    long long pos;
    // A head beyond 64 bits is reduced by Python's remainder, whose result fits again: 2**64 with
    // window 20 gives slot 16.
    if (overflow != 0) {
        const tmn::ref p = mod_ref(head.get(), window.get());
        pos = PyLong_AsLongLong(p.get());
    } else {
        if (h < 0)
            tmn::raise(PyExc_ValueError, op_label(self) + ": _head must be non-negative; got " +
                                             std::to_string(h));
        pos = h % W;
    }
    if (count < 0 || count > W)
        tmn::raise(PyExc_ValueError, op_label(self) + ": _count " + std::to_string(count) +
                                         " out of range [0, " + std::to_string(W) + "]");
    // The two lists differ in length and layout, so the choice must agree with checked_step, which
    // decides from the same statistic whether to read an rsumsq entry.
    if (var) {
        PyObject* arrs[] = {x, ring.get(), valid.get(), rsum.get(), rsumsq.get(), nobs.get(), out};
        checked_step(s, arrs, N, W, pos, count, scalar, Who{self, nullptr});
    } else {
        PyObject* arrs[] = {x, ring.get(), valid.get(), rsum.get(), nobs.get(), out};
        checked_step(s, arrs, N, W, pos, count, scalar, Who{self, nullptr});
    }
    // Comes after checked_step, which throws when it refuses the arrays, so a refused step leaves
    // the counters where they were and can be repeated.
    if (advance_replaced(self)) return call_advance(self);
    // h + 1 would overflow a signed 64-bit integer at LLONG_MAX, and h does not hold the real head
    // after an overflow. In both cases the addition is done on the Python object.
    const tmn::ref next = (overflow != 0 || h == LLONG_MAX) ? plus_one(head.get())
                                                            : tmn::ref::steal(PyLong_FromLongLong(h + 1));
    setattr_i(self, names.head, next.get());
    const tmn::ref c = tmn::ref::steal(PyLong_FromLongLong(std::min(count + 1, W)));
    setattr_i(self, names.count, c.get());
}

// Returns a new reference in both branches. The quick branch borrows the item from an exact list
// and must add its own reference. An empty list falls through to PySequence_GetItem, which raises
// the IndexError; tuples and other sequences go there too.
PyObject* first_input(PyObject* seq) {
    if (PyList_CheckExact(seq) && PyList_GET_SIZE(seq) > 0) {
        PyObject* x = PyList_GET_ITEM(seq, 0);
        Py_INCREF(x);
        return x;
    }
    PyObject* x = PySequence_GetItem(seq, 0);
    if (!x) throw py::error_already_set();
    return x;
}

// Generic driver: `dispatch_func` may be any callable taking the kernel's
// positional arguments; our own kernels run without the Python round trip.
py::object driver(py::object self, Stat family, py::object args, py::object output_buf,
                  py::object N, py::object dispatch_func, py::object scalar) {
    // The lock is held from reading the input until the window has advanced, so two threads cannot
    // use the same ring slot.
    tmn::StepGuard step(self);
    py::object x = py::reinterpret_steal<py::object>(first_input(args.ptr()));
    const int k = kernel_index(dispatch_func);
    if (k >= 0) {
        const Stat s = kDispatchStats[k];
        // family stands for a group, not for one statistic: the sum driver also accepts the Mean
        // kernel, and the variance driver accepts any variance kernel. The scalar sum fits only
        // its own driver, since no other driver supplies a scalar.
        if (tmn::acc::is_variance(s) != tmn::acc::is_variance(family) ||
            (s == Stat::SumDivideScalar) != (family == Stat::SumDivideScalar))
            tmn::raise(PyExc_TypeError, op_label(self.ptr()) + ": kernel _dispatch_" +
                                            stat_name(s) + " does not fit this driver");
        // Turns a numpy integer into a Python integer before native_step reads it; a float has no
        // `__index__` and raises a TypeError.
        PyObject* n_int = PyNumber_Index(N.ptr());
        if (!n_int) throw py::error_already_set();
        py::object n_obj = py::reinterpret_steal<py::object>(n_int);
        native_step(self.ptr(), s, x.ptr(), output_buf.ptr(), n_obj.ptr(),
                    family == Stat::SumDivideScalar ? as_f64(scalar.ptr()) : 1.0);
        return py::int_(0);
    }
    // From here on the kernel is a foreign callable. It receives the arrays exactly as the
    // instance holds them, without the checks of checked_step, and its return value is ignored.
    py::object window = getattr_i(self, names.window);
    py::object pos = py_mod(getattr_i(self, names.head), window);
    py::object count = getattr_i(self, names.count);
    py::object ring = getattr_i(self, names.ring), valid = getattr_i(self, names.valid_ring),
               rsum = getattr_i(self, names.running_sum), nobs = getattr_i(self, names.nobs);
    // The argument order follows kVarParams, kScalarParams and kSumParams, so a callable with the
    // signature of one of our kernels can stand in for it.
    if (tmn::acc::is_variance(family)) {
        dispatch_func(x, ring, valid, rsum, getattr_i(self, names.running_sum_sq), nobs,
                      output_buf, N, window, pos, count);
    } else if (family == Stat::SumDivideScalar) {
        dispatch_func(x, ring, valid, rsum, nobs, output_buf, N, window, pos, count, scalar);
    } else {
        dispatch_func(x, ring, valid, rsum, nobs, output_buf, N, window, pos, count);
    }
    // Runs only if the callable returned normally. Looking the method up on the instance lets a
    // subclass's or the instance's own version take effect.
    self.attr("_advance_window")();
    return py::int_(0);
}

// ---------------------------------------------------------------- compute

constexpr const char* kComputeParams[] = {"self", "args", "nan_masks", "combined_nan_mask",
                                          "output_buf", "N"};

// A driver a subclass put in place of ours, called as ours would be (out of
// line: the base classes' step never takes this road).
[[gnu::noinline, gnu::cold]] tmn::ref replaced_driver(PyObject* self, PyObject* const* a, PyObject* driver_name,
                                                      Stat S) {
    // An ordinary lookup yields a bound method, or whatever the instance's dictionary holds, so
    // self is not passed again in the calls below.
    py::object drv = getattr_i(py::handle(self), driver_name);
    int ki = 0;
    // Finds the kernel object that belongs to S, as a replacement driver expects a callable it can
    // run or pass on to the original driver.
    for (int i = 0; i < 8; ++i)
        if (kDispatchStats[i] == S) ki = i;
    py::object kernel = py::reinterpret_borrow<py::object>(g_kernels[ki]);
    // Slots follow kComputeParams: 1 is args, 4 is output_buf and 5 is N. The two mask arguments
    // in slots 2 and 3 are not part of the driver's signature and are not forwarded.
    py::object args_obj = py::reinterpret_borrow<py::object>(a[1]);
    py::object out_obj = py::reinterpret_borrow<py::object>(a[4]);
    py::object n_obj = py::reinterpret_borrow<py::object>(a[5]);
    py::object r = S == Stat::SumDivideScalar
                       ? drv(args_obj, out_obj, n_obj, kernel, getattr_i(py::handle(self), names.scalar))
                       : drv(args_obj, out_obj, n_obj, kernel);
    return tmn::ref::steal(r.release().ptr());
}

template <Stat S>
tmn::ref compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[6];
    // The usual call has six positional values, self included, and skips name matching. A call
    // with keywords or another argument count goes through bind_args, which also raises the errors
    // for wrong calls.
    if (nargs == 6 && !kwnames) {
        for (int i = 0; i < 6; ++i) a[i] = args[i];
    } else {
        bind_args("compute", kComputeParams, args, nargs, kwnames, a);
    }
    PyObject* const self = a[0];
    tmn::StepGuard step(self);  // re-entered when called from the base's step
    // Settled at compile time for each statistic. The number must agree with the order of
    // g_drivers, because driver_replaced compares the driver found with that entry.
    constexpr int which = S == Stat::SumDivideScalar ? 1 : (tmn::acc::is_variance(S) ? 2 : 0);
    PyObject* driver_name = which == 0 ? names.sum_driver
                            : which == 1 ? names.sum_scalar_driver
                                         : names.var_driver;
    const double scalar_default = 1.0;
    if (driver_replaced(self, driver_name, which)) {
        // A subclass or the instance replaced the driver: honour it.
        return replaced_driver(self, a, driver_name, S);
    }
    double scalar = scalar_default;
    if constexpr (S == Stat::SumDivideScalar) {
        // Read at every step, so assigning a new `_scalar` takes effect on the next row.
        const tmn::ref sc = attr_ref(self, names.scalar);
        scalar = as_f64(sc.get());
    }
    const tmn::ref x = tmn::ref::steal(first_input(a[1]));
    PyObject* n_obj = a[5];
    tmn::ref n_owned;
    // n_owned lives outside the branch because n_obj borrows from it until native_step has
    // finished.
    if (!PyLong_Check(n_obj)) {
        n_owned = tmn::ref::steal(PyNumber_Index(n_obj));
        if (!n_owned) throw py::error_already_set();
        n_obj = n_owned.get();
    }
    native_step(self, S, x.get(), a[4], n_obj, scalar);
    // 0 is the result of a completed step; failures leave as exceptions, not as another code.
    static PyObject* zero = PyLong_FromLong(0);
    return tmn::ref::borrow(zero);
}

// The addresses of these entries matter twice: Python's method objects point at them, and lane
// kernels are registered under them at the end of module load.
PyMethodDef compute_defs[] = {
    TMN_FASTCALL_DEF("compute", compute<Stat::Sum>, "compute(args, nan_masks, combined_nan_mask, output_buf, N)"),
    TMN_FASTCALL_DEF("compute", compute<Stat::Mean>, "compute(args, nan_masks, combined_nan_mask, output_buf, N)"),
    TMN_FASTCALL_DEF("compute", compute<Stat::Std>, "compute(args, nan_masks, combined_nan_mask, output_buf, N)"),
    TMN_FASTCALL_DEF("compute", compute<Stat::Zscore>, "compute(args, nan_masks, combined_nan_mask, output_buf, N)"),
    TMN_FASTCALL_DEF("compute", compute<Stat::Tstat>, "compute(args, nan_masks, combined_nan_mask, output_buf, N)"),
    TMN_FASTCALL_DEF("compute", compute<Stat::MeanOverVar>, "compute(args, nan_masks, combined_nan_mask, output_buf, N)"),
    TMN_FASTCALL_DEF("compute", compute<Stat::InverseStd>, "compute(args, nan_masks, combined_nan_mask, output_buf, N)"),
    TMN_FASTCALL_DEF("compute", compute<Stat::SumDivideScalar>, "compute(args, nan_masks, combined_nan_mask, output_buf, N)"),
};

// ---------------------------------------------------------------- kernel lane
//
// For the evaluator's kernel lane (py/rotation_lane.hpp) an instance is bound
// once per evaluation: the same values native_step reads at every step, with
// the same checks; an instance whose values native_step would treat in any
// other way (a replaced driver, numpy integers, a refused size) is not bound
// and keeps the ordinary step. Ring position and fill count advance in C and
// go back into the instance when the lane closes.

struct LaneBinding {
    // The owned references keep alive the arrays whose buffers b points into. b.x and b.out stay
    // null, since the lane hands input and output over with each row. head and count are private
    // copies that run ahead of the instance's attributes until lane_commit, and steps counts the
    // rows not yet written back.
    tmn::ref self, ring, valid, rsum, rsumsq, nobs;
    Buffers b{};
    Stat s = Stat::Sum;
    int64_t W = 0, head = 0, count = 0, steps = 0;
};

template <Stat S>
int lane_kernel(void* data, const double* const* inputs, const uint8_t* const*, const uint8_t*, double* out,
                Py_ssize_t n) {
    using namespace tmn::acc;
    // Repeats native_step's arithmetic without its checks, which lane_bind made once for the whole
    // run. The mask arguments go unnamed because the kernel does not need them, as needs_masks
    // tells the lane.
    auto& k = *static_cast<LaneBinding*>(data);
    const int64_t pos = k.head % k.W;
    if constexpr (is_variance(S))
        variance_step<S>(inputs[0], k.b.ring, k.b.valid, k.b.rsum, k.b.rsumsq, k.b.nobs, out, n, k.W, pos, k.count);
    else
        sum_step<S>(inputs[0], k.b.ring, k.b.valid, k.b.rsum, k.b.nobs, out, n, k.W, pos, k.count,
                    S == Stat::SumDivideScalar ? k.b.scalar : 1.0);
    // head is not wrapped here, so the value committed is the one that ordinary steps would have
    // stored. With W = 20, head 39 uses slot 19 and head 40 uses slot 0 again.
    ++k.head;
    k.count = std::min(k.count + 1, k.W);
    ++k.steps;
    return 0;
}

template <Stat S>
int lane_kernel_ends(void* data, const double* const* rows, const uint8_t* excl, double* out, double* dst,
                     Py_ssize_t n) {
    using namespace tmn::acc;
    // Does the same step through the kernel variant that also takes excl and dst. It works on the
    // same binding as lane_kernel, so head, count and steps have to move in exactly the same way
    // in both.
    auto& k = *static_cast<LaneBinding*>(data);
    const int64_t pos = k.head % k.W;
    if constexpr (is_variance(S))
        variance_step_ends<S>(rows[0], k.b.ring, k.b.valid, k.b.rsum, k.b.rsumsq, k.b.nobs, out, n, k.W, pos,
                              k.count, excl, dst);
    else
        sum_step_ends<S>(rows[0], k.b.ring, k.b.valid, k.b.rsum, k.b.nobs, out, n, k.W, pos, k.count,
                         S == Stat::SumDivideScalar ? k.b.scalar : 1.0, excl, dst);
    ++k.head;
    k.count = std::min(k.count + 1, k.W);
    ++k.steps;
    return 0;
}

int lane_commit(void* data) {
    auto& k = *static_cast<LaneBinding*>(data);
    // With no rows since the last commit the attributes are left alone. steps returns to 0 only
    // once both values are stored, so a second commit straight after a successful one does
    // nothing. A failure returns -1 with the Python error set.
    if (k.steps == 0) return 0;
    PyObject* head = PyLong_FromLongLong(k.head);
    if (!head) return -1;
    int rc = PyObject_SetAttr(k.self.get(), names.head, head);
    Py_DECREF(head);
    if (rc != 0) return -1;
    PyObject* count = PyLong_FromLongLong(k.count);
    if (!count) return -1;
    rc = PyObject_SetAttr(k.self.get(), names.count, count);
    Py_DECREF(count);
    if (rc == 0) k.steps = 0;
    return rc;
}

// Frees the binding and drops its references, which requires the interpreter lock. It does not
// write the counters back: lane_commit must come first if the rows are to count.
void lane_release(void* data) { delete static_cast<LaneBinding*>(data); }

// An array as native_step's checks accept it, else null (the ordinary step
// then raises its own message).
PyArrayObject* lane_array(PyObject* o, int type, int ndim) {
    // Applies the tests of typed() with writeability required, but reports failure by null alone,
    // without setting a Python error.
    if (!PyArray_Check(o)) return nullptr;
    PyArrayObject* a = reinterpret_cast<PyArrayObject*>(o);
    if (PyArray_TYPE(a) != type || !PyArray_ISNOTSWAPPED(a) || PyArray_NDIM(a) != ndim ||
        !PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a) || !PyArray_ISWRITEABLE(a))
        return nullptr;
    return a;
}

bool exact_int(PyObject* o, long long& v) {
    // Stricter than native_step, which also takes subclasses of int. A bool or another subclass is
    // turned down here, which sends the instance to the ordinary step. The return value gives the
    // verdict, so v may legitimately be -1.
    if (!PyLong_CheckExact(o)) return false;
    int overflow = 0;
    v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return overflow == 0;
}

template <Stat S>
int lane_bind(PyObject* instance, Py_ssize_t nargs, Py_ssize_t n, tmn::BoundKernel* out) {
    // Returns 1 when the instance is bound, 0 when it should keep the ordinary step, and -1 with a
    // Python error set. A 0 must leave no error behind, as the ordinary step then runs and raises
    // whatever is wrong in its own words.
    constexpr int which = S == Stat::SumDivideScalar ? 1 : (tmn::acc::is_variance(S) ? 2 : 0);
    PyObject* driver_name = which == 0 ? names.sum_driver : which == 1 ? names.sum_scalar_driver : names.var_driver;
    if (nargs < 1 || n < 1) return 0;
    try {
        // A replaced `_advance_window` rules the lane out as well, because the lane moves the
        // counters in C and would not call it.
        if (driver_replaced(instance, driver_name, which) || advance_replaced(instance)) return 0;
        // Held by a unique_ptr so that each early return below frees the binding together with the
        // references gathered so far.
        auto k = std::make_unique<LaneBinding>();
        k->s = S;
        k->self = tmn::ref::borrow(instance);
        // The lane reads the scalar and the window once; compute reads them
        // at every row, so a subclass's property (or a scalar whose own
        // conversion runs at each read) keeps the ordinary step.
        if (!tmn::lane_fixed_value(instance, names.window)) return 0;
        if constexpr (S == Stat::SumDivideScalar) {
            const tmn::ref sc = tmn::lane_fixed_value(instance, names.scalar);
            if (!sc) return 0;
            const double v = PyFloat_AsDouble(sc.get());
            if (v == -1.0 && PyErr_Occurred()) {
                // An integer too large for a float: the ordinary step
                // raises it again.
                if (!tmn::clear_ordinary_error()) return -1;
                return 0;
            }
            k->b.scalar = v;
        }
        long long W, head, count;
        // Each temporary reference lasts until the end of the condition; only the C values are
        // kept. The attributes are therefore not read again during the lane, and changes made to
        // them meanwhile have no effect on its rows.
        if (!exact_int(attr_ref(instance, names.window).get(), W) || !exact_int(attr_ref(instance, names.head).get(), head) ||
            !exact_int(attr_ref(instance, names.count).get(), count))
            return 0;
        // A head this close to the top would need Python's integers before the rows run out.
        if (W < 1 || W > kMaxWindow || head < 0 || head > (LLONG_MAX >> 2) || count < 0 || count > W) return 0;
        k->W = W;
        k->head = head;
        k->count = count;
        k->ring = attr_ref(instance, names.ring);
        k->valid = attr_ref(instance, names.valid_ring);
        k->rsum = attr_ref(instance, names.running_sum);
        if (tmn::acc::is_variance(S)) k->rsumsq = attr_ref(instance, names.running_sum_sq);
        k->nobs = attr_ref(instance, names.nobs);
        PyArrayObject* ring = lane_array(k->ring.get(), NPY_FLOAT64, 2);
        PyArrayObject* valid = lane_array(k->valid.get(), NPY_UINT8, 2);
        PyArrayObject* rsum = lane_array(k->rsum.get(), NPY_FLOAT64, 1);
        PyArrayObject* rsumsq = tmn::acc::is_variance(S) ? lane_array(k->rsumsq.get(), NPY_FLOAT64, 1) : nullptr;
        PyArrayObject* nobs = lane_array(k->nobs.get(), NPY_INT64, 1);
        if (!ring || !valid || !rsum || !nobs || (tmn::acc::is_variance(S) && !rsumsq)) return 0;
        // The size rules match those of checked_step: the two tables must be exactly W by n, while
        // the per-instrument rows may be longer. An instance allocated for 500 instruments is thus
        // not bound for a row of 300.
        if (PyArray_DIM(ring, 0) != W || PyArray_DIM(ring, 1) != n || PyArray_DIM(valid, 0) != W ||
            PyArray_DIM(valid, 1) != n || PyArray_DIM(rsum, 0) < n || PyArray_DIM(nobs, 0) < n ||
            (rsumsq && PyArray_DIM(rsumsq, 0) < n))
            return 0;
        k->b.ring = static_cast<double*>(PyArray_DATA(ring));
        k->b.valid = static_cast<uint8_t*>(PyArray_DATA(valid));
        k->b.rsum = static_cast<double*>(PyArray_DATA(rsum));
        k->b.rsumsq = rsumsq ? static_cast<double*>(PyArray_DATA(rsumsq)) : nullptr;
        k->b.nobs = static_cast<int64_t*>(PyArray_DATA(nobs));
        // Ownership passes to the lane, which gives the binding back through lane_release. This
        // has to stay after the last early return, since nothing in this function frees the
        // binding any more.
        out->data = k.release();
        out->step = &lane_kernel<S>;
        out->step_ends = &lane_kernel_ends<S>;
        out->commit = &lane_commit;
        out->release = &lane_release;
        out->needs_masks = 0;
        out->cost = tmn::acc::is_variance(S) ? 4.0 : 2.0;
        return 1;
    } catch (py::error_already_set& e) {
        // The lane calls this through a plain function pointer and looks at the return code, so
        // the exception is put back as Python's current error.
        e.restore();
        return -1;
    }
}

// Entry i belongs to compute_defs[i]. A different order here would run another statistic's kernel
// for a class without any error.
constexpr tmn::KernelBinder kLaneBinders[] = {&lane_bind<Stat::Sum>,        &lane_bind<Stat::Mean>,
                                              &lane_bind<Stat::Std>,        &lane_bind<Stat::Zscore>,
                                              &lane_bind<Stat::Tstat>,      &lane_bind<Stat::MeanOverVar>,
                                              &lane_bind<Stat::InverseStd>, &lane_bind<Stat::SumDivideScalar>};

// ---------------------------------------------------------------- classes

py::object np_zeros(py::object shape, const char* dtype) {
    // shape may be a tuple or a single integer, as numpy accepts both; dtype is the name of an
    // attribute of the numpy module.
    return g_np.attr("zeros")(shape, g_np.attr(dtype));
}

void acc_init(py::object self, py::object window, py::object n_alloc, py::kwargs kwargs) {
    // The range check compares values; something that is no number at all
    // (None, an array) has no place in it. Other numbers (a Decimal, a
    // Fraction) are compared like any, so one out of range is the range's
    // error, as in the sibling window families.
    if (!PyLong_Check(window.ptr()) && !PyFloat_Check(window.ptr()) && !PyArray_IsScalar(window.ptr(), Number) &&
        !py::isinstance(window, g_number))
        tmn::raise(PyExc_TypeError, "Window must be an integer; got " + tmn::type_name(window));
    py::int_ lo(1), hi(kMaxWindow);
    // Both ends are included, so 1 and 10080 pass while 0 and 10081 are refused. The comparisons
    // are Python's own, which lets the other number types through to be judged by value.
    if (window < lo || window > hi)
        tmn::raise(PyExc_ValueError,
                   "Window " + tmn::str(window) + " out of valid range [1, 10080]");
    py::dict kw(kwargs);
    kw["N_alloc"] = n_alloc;
    // Naming the class explicitly is needed because a function written in C++ has no implicit
    // class for super(). The search continues along the instance's own class order, after
    // `_AccumulatorBase`.
    tmn::builtins().attr("super")(g_acc_base, self).attr("__init__")(**kw);
    self.attr("window") = window;
    // One row per time slot and one column per instrument: window 20 with N_alloc 500 gives 20
    // rows of 500. Steps require the ring's width to equal N, so N_alloc has to match the rows
    // that will be fed.
    self.attr("_ring") = np_zeros(py::make_tuple(window, n_alloc), "float64");
    self.attr("_valid_ring") = np_zeros(py::make_tuple(window, n_alloc), "uint8");
    self.attr("_nobs") = np_zeros(n_alloc, "int64");
    self.attr("_head") = py::int_(0);
    self.attr("_count") = py::int_(0);
}

// Fills the existing arrays instead of making new ones, so views of them see the cleared values.
// The running sums belong to the derived classes, whose own `_reset` clears them after calling
// this one.
void acc_reset(py::object self) {
    tmn::StepGuard step(self);
    self.attr("_ring").attr("fill")(0.0);
    self.attr("_valid_ring").attr("fill")(0);
    self.attr("_nobs").attr("fill")(0);
    self.attr("_head") = py::int_(0);
    self.attr("_count") = py::int_(0);
}

// The overridable form of the update that native_step does itself, and the two must agree. With
// window 20, head 19 and count 19 become 20 and 20, and the next call gives 21 and 20.
void advance_window(py::object self) {
    tmn::StepGuard step(self);
    py::object head = getattr_i(self, names.head) + py::int_(1);
    setattr_i(self.ptr(), names.head, head.ptr());
    py::object c = getattr_i(self, names.count) + py::int_(1);
    py::object w = getattr_i(self, names.window);
    setattr_i(self.ptr(), names.count, (c > w ? w : c).ptr());
}

// Relations between restored entries that the kernels rely on: the fill
// level follows the step count, each instrument's count matches its flags,
// and no slot ahead of a filling window is flagged.
void validate_state(py::object self, py::dict staged) {
    // set_state calls this with the converted entries before it assigns any of them, so raising
    // here refuses the state and leaves the instance unchanged. Each relation is tested only when
    // the entries it needs are present.
    py::object window = py::getattr(self, "window", py::none());
    // A window built from a numpy integer steps like any other, so its
    // state is held to the same relation.
    const bool int_window = PyLong_Check(window.ptr()) || PyArray_IsScalar(window.ptr(), Integer);
    if (staged.contains("head") && staged.contains("count") && int_window) {
        py::object head = staged["head"], count = staged["count"];
        // The count has to be the smaller of head and window: head 7 with window 20 expects 7, and
        // head 23 expects 20.
        py::object expect = head < window ? head : window;
        if (!count.equal(expect))
            tmn::raise(PyExc_ValueError, "State key 'count' is " + tmn::str(count) +
                                             "; expected " + tmn::str(expect) + " for head " +
                                             tmn::str(head) + " and window " + tmn::str(window));
    }
    if (staged.contains("valid_ring") && staged.contains("nobs")) {
        // Casting to bool makes any non-zero flag count as one, and summing over axis 0 leaves one
        // total per instrument to compare with nobs. Flags 1, 0, 1 in one column require nobs = 2
        // there.
        py::object flags = staged["valid_ring"].attr("astype")(g_np.attr("bool_"));
        py::object counted = flags.attr("sum")(py::arg("axis") = 0);
        if (!py::bool_(g_np.attr("array_equal")(counted, staged["nobs"])))
            tmn::raise(PyExc_ValueError,
                       "State key 'nobs' does not match the flags of 'valid_ring'");
        if (staged.contains("count")) {
            py::object count = staged["count"];
            // Rows from count onwards have not been written while the window is filling: count 7
            // of 20 leaves slots 7 to 19. In a full window the slice is empty, and any() of
            // nothing is false.
            py::object tail = flags[py::slice(py::int_(count), py::none(), py::none())];
            if (py::bool_(tail.attr("any")()))
                tmn::raise(PyExc_ValueError,
                           "State key 'valid_ring' flags slots beyond the filled count");
        }
        // A flagged slot holds a row's value, and rows reach the kernels
        // with infinities made NaN, which is stored unflagged. The running
        // sums are not checked: two finite rows may overflow them (and an
        // infinite sum of squares less an infinite square is NaN); the live
        // instance carries such sums on, and so does its restored copy.
        if (staged.contains("ring") &&
            !py::bool_(g_np.attr("all")(g_np.attr("isfinite")(staged["ring"][flags]))))
            tmn::raise(PyExc_ValueError, "State key 'ring' holds a non-finite value in a flagged slot");
    }
}

py::object batch_reference(py::object self, py::object data) {
    // The function name comes from the instance's `_name`, so `longitudinal_sum` leads to
    // `longitudinal_sum_batch_reference`. The module is imported on the call, and a missing name
    // is reported as an ImportError, as a from-import would do.
    const std::string fname = tmn::str(self.attr("_name")) + "_batch_reference";
    py::module_ mod = py::module_::import(kRefModule);
    if (!py::hasattr(mod, fname.c_str()))
        tmn::raise(PyExc_ImportError, "cannot import name '" + fname + "' from '" + kRefModule + "'");
    return mod.attr(fname.c_str())(self, data);
}

py::object property(py::object getter) { return tmn::builtins().attr("property")(getter); }

}  // namespace

// The rotation base and the state mixin are bound as `from module import
// name` binds them, and a host module that fails to load fails this load
// with its own error.
TMN_MODULE(accumulators, m) {
    // Has to come first, because numpy's C functions work through a table that this import fills.
    tmn::import_numpy();
    m.doc() =
        "Accumulator rotations: eight rolling operators (sum, mean, sample deviation, z-score, "
        "t-statistic, mean over variance, inverse deviation, sum over a scalar) with constant "
        "work per step. Each instrument keeps a circular ring of its last `window` samples and "
        "running accumulators from which the value leaving the window is removed; missing "
        "inputs are skipped and every statistic is normalised by the count of valid samples in "
        "the window.";
    py::module_ np = py::module_::import("numpy");
    m.attr("np") = np;
    g_np = np.inc_ref();
    g_number = py::object(py::module_::import("numbers").attr("Number")).release();
    py::object rotation_base =
        tmn::import_name("tallowmere.functions.rotations._boilerplate", "RotationBase");
    py::object mixin =
        tmn::import_name("tallowmere.functions.rotations.longitudinal._state", "LongitudinalStateMixin");
    m.attr("RotationBase") = rotation_base;
    m.attr("LongitudinalStateMixin") = mixin;

    // The values are matched to the fields of Names by position, so both lists must change
    // together. This must precede any step, since the lookups pass these pointers straight to
    // Python.
    names = Names{intern("window"),      intern("_head"),        intern("_count"),
                  intern("_ring"),       intern("_valid_ring"),  intern("_running_sum"),
                  intern("_running_sum_sq"), intern("_nobs"),    intern("_scalar"),
                  intern("_name"),       intern("_compute_sum_rotation"),
                  intern("_compute_sum_scalar_rotation"), intern("_compute_variance_rotation"),
                  intern("_advance_window")};

    // Kernel entry points, in their documented order.
    const char* order[] = {"_dispatch_sum", "_dispatch_mean", "_dispatch_std", "_dispatch_zscore",
                           "_dispatch_tstat", "_dispatch_mean_over_var", "_dispatch_inverse_std",
                           "_dispatch_sum_divide_scalar"};
    // The list above repeats the order of dispatch_defs. g_kernels keeps the reference given up by
    // release(), and kernel_index later recognises these very objects.
    for (int i = 0; i < 8; ++i) {
        py::object f = tmn::fastcall_function(&dispatch_defs[i]);
        f.attr("__module__") = m.attr("__name__");
        m.attr(order[i]) = f;
        g_kernels[i] = f.release().ptr();
    }

    // _AccumulatorBase
    {
        py::dict ns = tmn::class_namespace(m, "Base for Pattern 5 rotations with ring buffer + accumulators.");
        ns["_STATE_KEYS"] = py::tuple();
        ns["_ARRAY_KEYS"] = py::tuple();
        // resize grows these arrays along with the derived classes' `_ARRAY_KEYS`. ring is named
        // in both lists there, and resize handles a repeated key once.
        ns["_CORE_ARRAY_KEYS"] = py::make_tuple("ring", "valid_ring", "nobs");
        ns["__init__"] = tmn::method_object("__init__", &acc_init, py::arg("window"), py::arg("N_alloc"));
        ns["min_periods"] = property(py::cpp_function([](py::object) { return 1; }, py::name("min_periods")));
        ns["_reset"] = tmn::method_object("_reset", &acc_reset);
        ns["_inst_ready"] = tmn::method_object("_inst_ready", [](py::object self) {
            // The comparison runs per instrument and returns an array, not one truth value:
            // `_nobs` of [0, 1, 5] gives [False, True, True] with min_periods 1, and [False,
            // False, True] with 2.
            PyObject* r = PyObject_RichCompare(self.attr("_nobs").ptr(),
                                               self.attr("min_periods").ptr(), Py_GE);
            if (!r) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(r);
        });
        ns["_advance_window"] = tmn::method_object("_advance_window", &advance_window);
        // Taken from the namespace before the class is built, with a reference of its own, so that
        // advance_replaced can compare a later lookup with this exact object.
        g_advance = ns["_advance_window"].ptr();
        Py_INCREF(g_advance);
        ns["_validate_state"] = tmn::method_object("_validate_state", &validate_state, py::arg("state"));
        // The mixin stands before the rotation base, so its state methods win where both define
        // the same name.
        g_acc_base = tmn::make_class(m, "_AccumulatorBase", py::make_tuple(mixin, rotation_base), ns).release();
    }
    py::object acc_base = py::reinterpret_borrow<py::object>(g_acc_base);

    // _RunningSumAccumulatorBase
    {
        py::dict ns = tmn::class_namespace(m);
        // The running sum is saved with the ring instead of being added up again on restore, so a
        // restored instance continues from the same rounding as the original.
        ns["_STATE_KEYS"] = py::make_tuple("ring", "valid_ring", "running_sum", "nobs", "head", "count");
        // valid_ring and nobs are missing here because resize takes them from the inherited
        // `_CORE_ARRAY_KEYS`.
        ns["_ARRAY_KEYS"] = py::make_tuple("ring", "running_sum");
        ns["__init__"] = tmn::method_object(
            "__init__",
            [acc_base](py::object self, py::object window, py::object n_alloc) {
                // g_sum_base is still empty when this lambda is created and is filled once the
                // class exists below; it is read only when an instance is constructed.
                tmn::builtins().attr("super")(g_sum_base, self).attr("__init__")(window, n_alloc);
                self.attr("_running_sum") = np_zeros(n_alloc, "float64");
            },
            py::arg("window"), py::arg("N_alloc"));
        ns["_reset"] = tmn::method_object("_reset", [acc_base](py::object self) {
            // The base's `_reset` takes the same guard again, which it allows within a thread.
            // Holding it here as well keeps another step from running between clearing the ring
            // and clearing the sum.
            tmn::StepGuard step(self);
            acc_base.attr("_reset")(self);
            self.attr("_running_sum").attr("fill")(0.0);
        });
        ns["_compute_sum_rotation"] = tmn::method_object(
            "_compute_sum_rotation",
            [](py::object self, py::object args, py::object out, py::object N, py::object f) {
                // Stat::Sum only selects the group of kernels accepted; f decides what is
                // computed. The 1.0 fills the scalar parameter, which this group does not use.
                return driver(self, Stat::Sum, args, out, N, f, py::float_(1.0));
            },
            py::arg("args"), py::arg("output_buf"), py::arg("N"), py::arg("dispatch_func"));
        ns["_compute_sum_scalar_rotation"] = tmn::method_object(
            "_compute_sum_scalar_rotation",
            [](py::object self, py::object args, py::object out, py::object N, py::object f,
               py::object scalar) {
                return driver(self, Stat::SumDivideScalar, args, out, N, f, scalar);
            },
            py::arg("args"), py::arg("output_buf"), py::arg("N"), py::arg("dispatch_func"),
            py::arg("scalar"));
        // Positions 0 and 1 are the values of `which` used by compute and lane_bind. The extra
        // references keep the functions alive for comparison even if the class attributes are
        // replaced later.
        g_drivers[0] = ns["_compute_sum_rotation"].ptr();
        g_drivers[1] = ns["_compute_sum_scalar_rotation"].ptr();
        Py_INCREF(g_drivers[0]);
        Py_INCREF(g_drivers[1]);
        g_sum_base = tmn::make_class(m, "_RunningSumAccumulatorBase", py::make_tuple(acc_base), ns).release();
    }
    // _RunningVarianceAccumulatorBase
    {
        py::dict ns = tmn::class_namespace(m);
        ns["_STATE_KEYS"] = py::make_tuple("ring", "valid_ring", "running_sum", "running_sum_sq",
                                           "nobs", "head", "count");
        ns["_ARRAY_KEYS"] = py::make_tuple("ring", "running_sum", "running_sum_sq");
        ns["__init__"] = tmn::method_object(
            "__init__",
            [](py::object self, py::object window, py::object n_alloc) {
                tmn::builtins().attr("super")(g_var_base, self).attr("__init__")(window, n_alloc);
                self.attr("_running_sum") = np_zeros(n_alloc, "float64");
                self.attr("_running_sum_sq") = np_zeros(n_alloc, "float64");
            },
            py::arg("window"), py::arg("N_alloc"));
        // Overrides the base's 1, so `_inst_ready` turns true for an instrument only from its
        // second valid sample.
        ns["min_periods"] = property(py::cpp_function([](py::object) { return 2; }, py::name("min_periods")));
        ns["_reset"] = tmn::method_object("_reset", [acc_base](py::object self) {
            tmn::StepGuard step(self);
            acc_base.attr("_reset")(self);
            self.attr("_running_sum").attr("fill")(0.0);
            self.attr("_running_sum_sq").attr("fill")(0.0);
        });
        ns["_compute_variance_rotation"] = tmn::method_object(
            "_compute_variance_rotation",
            [](py::object self, py::object args, py::object out, py::object N, py::object f) {
                // Stat::Std stands for the whole variance group here; the z-score, t-statistic and
                // other variance kernels pass the driver's check as well.
                return driver(self, Stat::Std, args, out, N, f, py::float_(1.0));
            },
            py::arg("args"), py::arg("output_buf"), py::arg("N"), py::arg("dispatch_func"));
        g_drivers[2] = ns["_compute_variance_rotation"].ptr();
        Py_INCREF(g_drivers[2]);
        g_var_base = tmn::make_class(m, "_RunningVarianceAccumulatorBase", py::make_tuple(acc_base), ns).release();
    }

    // compute_def is an index into compute_defs, and variance selects the base class. The two must
    // agree: a variance kernel on the sum base would look for `_running_sum_sq`, which that base
    // does not create.
    struct OpSpec {
        const char* cls;
        const char* name;
        const char* doc;
        int compute_def;
        bool variance;
    };
    const OpSpec ops[] = {
        {"LongitudinalSum", "longitudinal_sum", "Rolling sum over window W. O(1) per ticker.", 0, false},
        {"LongitudinalMean", "longitudinal_mean", "Rolling mean over window W. O(1) per ticker.", 1, false},
        {"LongitudinalStd", "longitudinal_std", "Rolling population std.", 2, true},
        {"LongitudinalZscore", "longitudinal_zscore", "Rolling z-score: (x - mean) / std.", 3, true},
        {"LongitudinalTstat", "longitudinal_tstat", "Rolling t-statistic: mean / std.", 4, true},
        {"LongitudinalMeanOverVar", "longitudinal_mean_over_var", "Rolling mean / variance.", 5, true},
        {"LongitudinalInverseStd", "longitudinal_inverse_std", "Rolling 1 / std.", 6, true},
        {"LongitudinalSumDivideScalar", "longitudinal_sum_divide_scalar", "Rolling sum / scalar.", 7, false},
    };
    // A single function object serves the eight classes, since it finds its target through each
    // instance's `_name`.
    py::object batch_ref = tmn::method_object("batch_reference", &batch_reference, py::arg("data"));
    py::dict classes;
    for (const OpSpec& op : ops) {
        py::dict ns = tmn::class_namespace(m, op.doc);
        ns["_name"] = op.name;
        ns["arity"] = 1;
        if (op.compute_def == 7) {
            ns["__init__"] = tmn::method_object(
                "__init__",
                [](py::object self, py::object window, py::object n_alloc, py::object scalar) {
                    // Calls the base constructor directly and then stores the scalar as a Python
                    // float, so text such as "2.5" is converted at construction and not at every
                    // step.
                    g_sum_base.attr("__init__")(self, window, n_alloc);
                    self.attr("_scalar") = tmn::builtins().attr("float")(scalar);
                },
                py::arg("window"), py::arg("N_alloc"), py::arg("scalar") = 1.0);
        }
        ns["compute"] = tmn::fastcall_method(&compute_defs[op.compute_def]);
        ns["batch_reference"] = batch_ref;
        py::handle base = op.variance ? g_var_base : g_sum_base;
        // Kept by operator name so that the registry loop below can give each factory its class.
        classes[op.name] = tmn::make_class(m, op.cls, py::make_tuple(base), ns);
    }

    // Parameter schemas and the family registry.
    auto window_facts = [] {
        // Each call builds a new dict, so the two schemas do not share their window entry and
        // editing one leaves the other alone.
        py::dict d;
        d["type"] = "int";
        d["min"] = 1;
        d["max"] = kMaxWindow;
        return d;
    };
    py::dict window_schema;
    window_schema["window"] = window_facts();
    py::dict scalar_schema;
    scalar_schema["window"] = window_facts();
    py::dict scalar_facts;
    scalar_facts["type"] = "float";
    scalar_facts["default"] = 1.0;
    scalar_schema["scalar"] = scalar_facts;
    m.attr("_WINDOW_SCHEMA") = window_schema;
    m.attr("_WINDOW_SCALAR_SCHEMA") = scalar_schema;

    py::dict registry;
    for (const OpSpec& op : ops) {
        // An owned reference, captured by value in the factory below, so the class stays available
        // to it after this loop has ended.
        py::object cls = classes[op.name];
        py::dict entry;
        if (op.compute_def == 7) {
            entry["factory"] = py::cpp_function(
                [cls](py::object window, py::object n_alloc, py::object scalar, py::kwargs) {
                    return cls(window, n_alloc, scalar);
                },
                py::name("longitudinal_sum_divide_scalar_factory"), py::arg("window"),
                py::arg("N_alloc"), py::arg("scalar") = 1.0);
            entry["schema"] = scalar_schema;
        } else {
            // The trailing keywords parameter accepts and drops settings that the operator does
            // not take, so a caller can pass one common set of arguments to different factories.
            entry["factory"] = py::cpp_function(
                [cls](py::object window, py::object n_alloc, py::kwargs) { return cls(window, n_alloc); },
                py::name((std::string(op.name) + "_factory").c_str()), py::arg("window"),
                py::arg("N_alloc"));
            entry["schema"] = window_schema;
        }
        registry[op.name] = entry;
    }
    m.attr("ACCUMULATOR_ROTATIONS") = registry;

    // Ties each compute definition to its binder by the definition's address. A non-zero result
    // means a Python error is set, and it fails the module load.
    for (int i = 0; i < 8; ++i)
        if (tmn::register_lane_kernel(&compute_defs[i], kLaneBinders[i]) != 0) throw py::error_already_set();
}
