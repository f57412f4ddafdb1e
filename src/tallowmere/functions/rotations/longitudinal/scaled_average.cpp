// Weighted-average rotations: linearly weighted rolling means, and bucketed
// linear or exponential weighted means whose window length follows a second,
// bucket input. Every instrument keeps a ring of its last `window` values
// with a validity flag per slot, a count of valid slots and a per-instrument
// fill count; the linear operators add running sums that make a row O(1) per
// instrument, the bucketed ones recompute their mean from the ring.
//
// `compute` is a raw fastcall method that runs the class's kernel from C++;
// the `_dispatch_*` functions are the same kernels reachable from Python.
// Every array a kernel touches is checked against N and the window, and the
// ring position against the window, before the interpreter lock is released:
// a restored or hand-edited state can be refused, never read or written out
// of bounds.
#include <pybind11/pybind11.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "kernels/scaled_average_kernels.hpp"
#include "py/module_entry.hpp"
#include "py/npy.hpp"
#include "py/ordinary_error.hpp"
#include "py/row_kernel_args.hpp"
#include "py/pyobj.hpp"
#include "py/step_lock.hpp"

namespace py = pybind11;
namespace ka = tmn::kargs;
using tmn::kargs::as_i64;
using tmn::kargs::need_len;
using tmn::kargs::typed;
using tmn::kargs::Who;
using tmn::wavg::BucketMode;

namespace {

// Dotted path handed to `reference_function` together with a function name built from the class's
// `_name` plus "_batch_reference".
constexpr const char* kRefModule =
    "tallowmere.functions.rotations.batch_references.longitudinal.scaled_average";

// Attribute names as Python strings, made once at module set-up so that a `compute` call needs no
// new string for its lookups. The initialiser in the module body fills the members by position, so
// the two orders must stay the same: a swapped pair would still compile and read the wrong
// attribute.
struct Names {
    PyObject *window, *head, *count, *ring, *valid_ring, *per_inst_count, *nobs, *weighted_sum,
        *running_sum_raw, *weighted_valid_sum, *window_min, *scaling_factor, *sum_weights, *n_alloc;
};
Names names;

// Bare handles whose references are released into them at module set-up and not given back. A
// static `py::object` would instead drop its reference during process exit, when the interpreter
// may already be gone.
py::handle g_np, g_base, g_mixin_set_state;

// Compile-time choice of operator. `dispatch` and `compute` are instantiated once per value, and
// `if constexpr` keeps only the argument layout which that operator uses.
enum class Op { LinearDecay, LinearRaw, BucketLinear, BucketExp };

// ---------------------------------------------------------------- kernels

struct Ring {
    // Row-major, one row per slot and one column per instrument: slot r of instrument i is element
    // r * N + i, the same addressing as in `validate_state`.
    double* ring;
    uint8_t* valid;
    // Rows taken in so far per instrument; a restored state must keep it between 0 and the global
    // fill level.
    int64_t* pic;
    // Valid slots per instrument, which has to equal the number of set flags in that instrument's
    // column.
    int64_t* nobs;
};

// The shared ring state as the kernels address it: rows of exactly N slots,
// W of them, and pos one of those rows.
Ring checked_ring(PyObject* ring, PyObject* valid, PyObject* pic, PyObject* nobs, int64_t N,
                  int64_t W, int64_t pos, const Who& who) {
    // All four are asked for as writeable, because a step stores the new row and updates the
    // counts in place.
    PyArrayObject* ar = typed(ring, NPY_FLOAT64, 2, true, who, "ring");
    PyArrayObject* av = typed(valid, NPY_UINT8, 2, true, who, "valid_ring");
    PyArrayObject* ap = typed(pic, NPY_INT64, 1, true, who, "pic");
    PyArrayObject* an = typed(nobs, NPY_INT64, 1, true, who, "nobs");
    // With no instruments there is no element to address, so shapes, window and position are
    // looked at only for a positive N. Types and dimensions are checked in either case.
    if (N > 0) {
        // Tested before `pos`, since for a W below 1 the range [0, W) is empty and each position
        // would be blamed for a bad window.
        if (W < 1) tmn::raise(PyExc_ValueError, who.text() + ": W must be at least 1; got " + std::to_string(W));
        if (pos < 0 || pos >= W)
            tmn::raise(PyExc_ValueError, who.text() + ": pos " + std::to_string(pos) +
                                             " out of range [0, " + std::to_string(W) + ")");
        ka::need_shape(ar, W, N, who, "ring");
        ka::need_shape(av, W, N, who, "valid_ring");
        need_len(ap, N, who, "pic");
        need_len(an, N, who, "nobs");
    }
    return {ka::data<double>(ar), ka::data<uint8_t>(av), ka::data<int64_t>(ap), ka::data<int64_t>(an)};
}

// Serves inputs and outputs alike and returns a const pointer. The `writeable` flag is what
// entitles a caller to cast the const away, so a cast may only go with a call that passed true.
const double* checked_row(PyObject* o, int64_t N, bool writeable, const Who& who, const char* what) {
    PyArrayObject* a = typed(o, NPY_FLOAT64, 1, writeable, who, what);
    if (N > 0) need_len(a, N, who, what);
    return ka::data<const double>(a);
}

// a = x, ring, valid_ring, wsum, rsum_raw, wvalid, pic, nobs, out
void run_linear(PyObject* const* a, int64_t N, int64_t W, int64_t pos, int64_t count,
                const Who& who) {
    const double* x = checked_row(a[0], N, false, who, "x");
    double* wsum = const_cast<double*>(checked_row(a[3], N, true, who, "wsum"));
    double* rsum = const_cast<double*>(checked_row(a[4], N, true, who, "rsum_raw"));
    double* wvalid = const_cast<double*>(checked_row(a[5], N, true, who, "wvalid"));
    double* out = const_cast<double*>(checked_row(a[8], N, true, who, "out"));
    // The ring arrays sit at 1, 2, 6 and 7 here but at 2 to 5 in `run_bucket`; both call sites
    // build their argument array in the order given above each function.
    const Ring r = checked_ring(a[1], a[2], a[6], a[7], N, W, pos, who);
    // Comes after the last check because raising a Python exception needs the interpreter lock.
    // From here to the end of the function no Python object may be touched; the kernel works on
    // raw pointers, and the caller's references keep the arrays alive.
    tmn::unlocked nogil;
    tmn::wavg::linear_step(x, r.ring, r.valid, wsum, rsum, wvalid, r.pic, r.nobs, out, N, W, pos, count);
}

// a = x, buckets, ring, valid_ring, pic, nobs, out
template <BucketMode M>
void run_bucket(PyObject* const* a, int64_t N, int64_t W, int64_t window_min, int64_t pos,
                int64_t count, double scaling_factor, const Who& who) {
    const double* x = checked_row(a[0], N, false, who, "x");
    const double* b = checked_row(a[1], N, false, who, "buckets");
    double* out = const_cast<double*>(checked_row(a[6], N, true, who, "out"));
    // `pos` and W are verified here against the ring's real shape, so a direct `_dispatch_*` call
    // with arbitrary integers passes the same bounds checks as `compute`.
    const Ring r = checked_ring(a[2], a[3], a[4], a[5], N, W, pos, who);
    tmn::unlocked nogil;
    tmn::wavg::bucket_step<M>(x, b, r.ring, r.valid, r.pic, r.nobs, out, N, W, window_min, pos,
                              count, scaling_factor);
}

// window_min as the kernel reads it: one beyond 64 bits is outside [1, W]
// like any other, so it makes every bucket row unusable.
int64_t window_min_value(PyObject* o, const Who& who) {
    // Only `compute` reads the value through this helper; `dispatch` converts its `window_min`
    // argument with `as_i64` like the other integers.
    bool overflow = false;
    const int64_t v = ka::index_value(o, who, "window_min", &overflow);
    return overflow ? 0 : v;
}

// The order is a contract with `dispatch`, which picks its values by index: arrays at 0 to 8, then
// N, W, pos and count at 9 to 12. `sum_weights` comes last so that both linear forms share those
// indices.
constexpr const char* kLinearDecayParams[] = {"x",   "ring", "valid_ring", "wsum", "rsum_raw",
                                              "wvalid", "pic", "nobs",     "out",  "N",
                                              "W",   "pos",  "count",      "sum_weights"};
// Same positions as the decay list, but the sixth parameter has another keyword name, `wvalid_sum`
// instead of `wvalid`. Callers that pass keywords depend on the difference.
constexpr const char* kLinearRawParams[] = {"x",          "ring", "valid_ring", "wsum", "rsum_raw",
                                            "wvalid_sum", "pic",  "nobs",       "out",  "N",
                                            "W",          "pos",  "count"};
// One list for both bucket forms. The linear form binds only the first 12 names, which is why
// `scaling_factor` has to stay last.
constexpr const char* kBucketParams[] = {"x",   "buckets", "ring", "valid_ring", "pic",
                                         "nobs", "out",    "N",    "W",          "window_min",
                                         "pos", "count",   "scaling_factor"};

// Python entry to a kernel with all state passed in by the caller. It takes no step lock and
// advances no head or count: the caller supplies `pos` and `count` for the row and does the
// bookkeeping after it.
template <Op K>
tmn::ref dispatch(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Sized for the longest signature, the 14 parameters of the linear decay form.
    PyObject* a[14];
    if constexpr (K == Op::LinearDecay || K == Op::LinearRaw) {
        const bool decay = K == Op::LinearDecay;
        const char* fname = decay ? "_dispatch_linear_decay" : "_dispatch_linear_scaled_average_raw";
        const Who who{nullptr, fname};
        tmn::bind_args(fname, args, nargs, kwnames, decay ? kLinearDecayParams : kLinearRawParams,
                       decay ? 14 : 13, decay ? 14 : 13, a);
        if (decay) ka::as_f64(a[13]);  // converted, takes no part
        run_linear(a, as_i64(a[9], who, "N"), as_i64(a[10], who, "W"), as_i64(a[11], who, "pos"),
                   as_i64(a[12], who, "count"), who);
    } else {
        // Same condition as the template argument, kept as a value so that names and argument
        // counts can be picked by plain expressions.
        const bool exp = K == Op::BucketExp;
        const char* fname = exp ? "_dispatch_bucket_exp" : "_dispatch_bucket_linear";
        const Who who{nullptr, fname};
        tmn::bind_args(fname, args, nargs, kwnames, kBucketParams, exp ? 13 : 12, exp ? 13 : 12, a);
        constexpr BucketMode M = K == Op::BucketExp ? BucketMode::Exponential : BucketMode::Linear;
        // For the linear form a[12] has not been bound and must not be read; the conditional
        // passes 0.0 in its place.
        run_bucket<M>(a, as_i64(a[7], who, "N"), as_i64(a[8], who, "W"),
                      as_i64(a[9], who, "window_min"), as_i64(a[10], who, "pos"),
                      as_i64(a[11], who, "count"), exp ? ka::as_f64(a[12]) : 0.0, who);
    }
    // The result row is written into `out`; the return value is just the integer 0.
    return ka::zero_ref();
}

// Python function objects keep a pointer to their PyMethodDef rather than a copy, so these tables
// have static storage and must outlive the module's functions.
PyMethodDef dispatch_defs[] = {
    TMN_FASTCALL_DEF("_dispatch_linear_decay", dispatch<Op::LinearDecay>,
                     "_dispatch_linear_decay(x, ring, valid_ring, wsum, rsum_raw, wvalid, pic, nobs, "
                     "out, N, W, pos, count, sum_weights)\n--\n\n"
                     "One row of the linearly weighted mean over N instruments, in place."),
    TMN_FASTCALL_DEF("_dispatch_linear_scaled_average_raw", dispatch<Op::LinearRaw>,
                     "_dispatch_linear_scaled_average_raw(x, ring, valid_ring, wsum, rsum_raw, "
                     "wvalid_sum, pic, nobs, out, N, W, pos, count)\n--\n\n"
                     "One row of the linearly weighted mean over N instruments, in place."),
    TMN_FASTCALL_DEF("_dispatch_bucket_linear", dispatch<Op::BucketLinear>,
                     "_dispatch_bucket_linear(x, buckets, ring, valid_ring, pic, nobs, out, N, W, "
                     "window_min, pos, count)\n--\n\n"
                     "One row of the bucketed weighted mean, windows along a straight line."),
    TMN_FASTCALL_DEF("_dispatch_bucket_exp", dispatch<Op::BucketExp>,
                     "_dispatch_bucket_exp(x, buckets, ring, valid_ring, pic, nobs, out, N, W, "
                     "window_min, pos, count, scaling_factor)\n--\n\n"
                     "One row of the bucketed weighted mean, windows along an exponential curve."),
};

// ---------------------------------------------------------------- compute

// The instance's ring position: its window, `_head` modulo the window and
// the fill level, each checked; `advance` moves on after a row.
struct Position {
    // After `position` returns: W in [1, 10080], pos in [0, W), count in [0, W]. The kernels take
    // all three as given.
    int64_t W, pos, count;
    // Kept so that `advance` can add one in Python arithmetic once the head has outgrown 64 bits.
    tmn::ref head;  // the head as an exact integer
    bool small;     // head + 1 fits 64 bits
    // The head as a machine integer; `advance` uses it only while `small` is true.
    long long h;
};

// `head` (a non-negative Python integer) modulo W; *h is head itself and
// *small says whether head + 1 still fits 64 bits. A head beyond 64 bits
// takes Python's remainder.
int64_t head_mod(PyObject* head, int64_t W, long long* h, bool* small) {
    // On overflow the C API call returns -1 without setting an exception, while a real failure
    // returns -1 with one set. That is why the next test asks for both the value and a pending
    // error.
    int overflow = 0;
    *h = PyLong_AsLongLongAndOverflow(head, &overflow);
    if (*h == -1 && PyErr_Occurred()) throw py::error_already_set();
    *small = overflow == 0 && *h < LLONG_MAX;
    // The ordinary path, with no Python arithmetic: head 25 in a window of 10 gives slot 5.
    if (overflow == 0) return *h % W;
    const tmn::ref window = ka::i64_ref(W);
    const tmn::ref r = tmn::ref::steal(PyNumber_Remainder(head, window.get()));
    if (!r) throw py::error_already_set();
    // The remainder is below W and so fits easily, however large the head was.
    return PyLong_AsLongLong(r.get());
}

// Reads the counters afresh from the instance's attributes on each row, since Python code may have
// set them between two steps. Nothing is written here, so a refusal leaves the instance as it was.
Position position(PyObject* self, const Who& who) {
    const int64_t W = ka::attr_i64(self, names.window, who, "window");
    if (W < 1 || W > tmn::family::kMaxWindow)
        tmn::raise(PyExc_ValueError, who.text() + ": window " + std::to_string(W) +
                                         " out of valid range [1, 10080]");
    // A bool also offers `__index__`, so it has to be excluded by name; otherwise True would pass
    // as head 1.
    const tmn::ref head_obj = ka::get_ref(self, names.head);
    if (PyBool_Check(head_obj.get()) || !PyIndex_Check(head_obj.get()))
        tmn::raise(PyExc_TypeError, who.text() + ": _head must be an integer; got " +
                                        Py_TYPE(head_obj.get())->tp_name);
    // Turns integer-like objects into a plain Python integer of any size. Having the slot does not
    // mean the conversion succeeds, so an object may still refuse here with its own error.
    tmn::ref head = tmn::ref::steal(PyNumber_Index(head_obj.get()));
    if (!head) throw py::error_already_set();
    // The sign is tested by a Python comparison because the head may not fit a machine integer at
    // this point. The comparison returns -1 when it fails, hence the separate check.
    const tmn::ref zero = ka::zero_ref();
    const int negative = PyObject_RichCompareBool(head.get(), zero.get(), Py_LT);
    if (negative < 0) throw py::error_already_set();
    if (negative)
        tmn::raise(PyExc_ValueError, who.text() + ": _head must be non-negative; got " + tmn::str(head.get()));
    // `head` is moved into the result, so the code below must go through `p.head`. pos, h and
    // small are placeholders until `head_mod` fills them in.
    Position p{W, 0, 0, std::move(head), false, 0};
    p.pos = head_mod(p.head.get(), W, &p.h, &p.small);
    p.count = ka::attr_i64(self, names.count, who, "_count");
    if (p.count < 0 || p.count > W)
        tmn::raise(PyExc_ValueError, who.text() + ": _count " + std::to_string(p.count) +
                                         " out of range [0, " + std::to_string(W) + "]");
    return p;
}

// Called once the kernel has returned, so a row refused by a check moves neither counter. The head
// is stored unreduced: `validate_state` expects count to be the smaller of head and window, and a
// head of 12 wrapped to 2 in a window of 5 would call for a count of 2 instead of 5.
void advance(PyObject* self, const Position& p) {
    tmn::ref next;
    if (p.small) {
        next = tmn::ref::steal(PyLong_FromLongLong(p.h + 1));
    } else {
        const tmn::ref one = tmn::ref::steal(PyLong_FromLong(1));
        if (!one) throw py::error_already_set();
        next = tmn::ref::steal(PyNumber_Add(p.head.get(), one.get()));
    }
    // The new head is built and checked before either attribute is set, so a failed allocation
    // leaves both counters alone.
    if (!next) throw py::error_already_set();
    ka::set_ref(self, names.head, next.get());
    // The fill level stops at the window: with W = 5 it goes 3, 4, 5, 5.
    ka::set_i64(self, names.count, p.count < p.W ? p.count + 1 : p.W);
}

// One row of an operator: read and check the counters, collect the state arrays, run the kernel on
// them in place, then advance. The arrays are looked up on each call, so arrays replaced between
// steps are picked up.
template <Op K>
tmn::ref compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Slot 0 is the instance and slots 1 to 5 are the documented parameters in order. Only the
    // inputs (1) and the output buffer (4) are used below; missing values are not taken from the
    // masks.
    PyObject* a[6];
    tmn::rkargs::bind_compute(args, nargs, kwnames, a);
    PyObject* const self = a[0];
    // The kernel runs without the interpreter lock, so another thread could otherwise enter a step
    // on the same instance between reading the head and advancing it, and both would write the
    // same slot.
    tmn::StepGuard step(self);
    const Who who{a[0], nullptr};
    const Position p = position(self, who);
    // The row length is the allocated capacity, not the N argument, so the inputs and the output
    // buffer are checked against `_n_alloc`.
    const int64_t N = ka::attr_i64(self, names.n_alloc, who, "_n_alloc");
    const tmn::ref x = ka::item_ref(a[1], 0);
    // These are owned references, held until the function ends: even if another thread rebinds an
    // attribute while the kernel runs unlocked, the memory behind the raw pointers stays alive.
    const tmn::ref ring = ka::get_ref(self, names.ring), valid = ka::get_ref(self, names.valid_ring),
                   pic = ka::get_ref(self, names.per_inst_count), nobs = ka::get_ref(self, names.nobs);
    if constexpr (K == Op::LinearDecay || K == Op::LinearRaw) {
        const tmn::ref wsum = ka::get_ref(self, names.weighted_sum),
                       rsum = ka::get_ref(self, names.running_sum_raw),
                       wvalid = ka::get_ref(self, names.weighted_valid_sum);
        if constexpr (K == Op::LinearDecay)
            ka::as_f64(ka::get_ref(self, names.sum_weights).get());  // takes no part
        // Must follow the order `run_linear` expects. The entries are borrowed from the references
        // above.
        PyObject* arrs[] = {x.get(), ring.get(), valid.get(), wsum.get(), rsum.get(),
                            wvalid.get(), pic.get(), nobs.get(), a[4]};
        run_linear(arrs, N, p.W, p.pos, p.count, who);
    } else {
        // The second input holds the bucket of each instrument for this row, as float64 like the
        // values.
        const tmn::ref b = ka::item_ref(a[1], 1);
        const int64_t wmin = window_min_value(ka::get_ref(self, names.window_min).get(), who);
        PyObject* arrs[] = {x.get(), b.get(), ring.get(), valid.get(), pic.get(), nobs.get(), a[4]};
        if constexpr (K == Op::BucketExp) {
            const double s = ka::as_f64(ka::get_ref(self, names.scaling_factor).get());
            run_bucket<BucketMode::Exponential>(arrs, N, p.W, wmin, p.pos, p.count, s, who);
        } else {
            run_bucket<BucketMode::Linear>(arrs, N, p.W, wmin, p.pos, p.count, 0.0, who);
        }
    }
    // Reached only when the kernel call has not thrown. Had the head moved first, a refused row
    // would leave a slot counted but not written.
    advance(self, p);
    return ka::zero_ref();
}

// The position in this table is the `compute_def` index used by the class tables in the module
// body (0 and 1 linear, 2 and 3 bucketed), so entries may not be reordered on their own.
PyMethodDef compute_defs[] = {
    TMN_FASTCALL_DEF("compute", compute<Op::LinearDecay>, "compute(args, nan_masks, combined_nan_mask, output_buf, N)"),
    TMN_FASTCALL_DEF("compute", compute<Op::LinearRaw>, "compute(args, nan_masks, combined_nan_mask, output_buf, N)"),
    TMN_FASTCALL_DEF("compute", compute<Op::BucketLinear>, "compute(args, nan_masks, combined_nan_mask, output_buf, N)"),
    TMN_FASTCALL_DEF("compute", compute<Op::BucketExp>, "compute(args, nan_masks, combined_nan_mask, output_buf, N)"),
};

// ---------------------------------------------------------------- state

[[noreturn]] void state_error(const std::string& message) { tmn::raise(PyExc_ValueError, message); }

// Relations between restored entries that the kernels rely on, checked
// before anything is committed: the fill level follows the row count; flags
// are 0 or 1, a missing slot holds 0.0 and a valid one a finite value; each
// instrument's valid count matches its flags, its fill count lies within the
// global fill level and no slot older than its fill count is flagged.
void validate_state(py::object self, py::dict staged) {
    const Who who{self.ptr(), nullptr};
    // The relations below need all six entries, so with one absent there is nothing to compare and
    // the function returns without a verdict.
    for (const char* k : {"ring", "valid_ring", "per_inst_count", "nobs", "head", "count"})
        if (!staged.contains(k)) return;
    if (staged.contains("scaling_factor")) {
        py::object s = staged["scaling_factor"];
        const double v = PyFloat_AsDouble(s.ptr());
        // -1.0 is both the error marker and a possible value; only a pending exception tells them
        // apart. A genuine -1.0 goes on to the range test and is refused there.
        if (v == -1.0 && PyErr_Occurred()) {
            // An interrupt or exit raised by a __float__ is no such refusal.
            if (!tmn::clear_ordinary_error()) throw py::error_already_set();
            tmn::raise(PyExc_TypeError, "State key 'scaling_factor' must be a real number; got " +
                                            tmn::type_name(s));
        }
        // Written as a negated comparison so that NaN, for which each ordering test is false, is
        // refused too.
        if (!(v >= 0.0))
            state_error("State key 'scaling_factor' must be non-negative; got " + tmn::repr(s));
    }
    py::object window = self.attr("window");
    const int64_t W = as_i64(window.ptr(), who, "window");
    py::object head = staged["head"], count = staged["count"];
    // The smaller of the two, compared as Python objects so that a head beyond 64 bits works: with
    // window 10, head 7 expects a count of 7 and head 25 a count of 10.
    py::object expect = head < window ? head : window;
    if (!count.equal(expect))
        state_error("State key 'count' is " + tmn::str(count) + "; expected " + tmn::str(expect) +
                    " for head " + tmn::str(head) + " and window " + tmn::str(window));
    const int64_t c = as_i64(count.ptr(), who, "count");
    long long h = 0;
    bool small = false;
    // The guard keeps a window of 0 from dividing by zero.
    const int64_t hmod = W > 0 ? head_mod(head.ptr(), W, &h, &small) : 0;

    // The temporary object ends with this statement, but `staged` still holds its own reference,
    // so the array pointers stay valid for the rest of the function.
    PyArrayObject* ring = typed(py::object(staged["ring"]).ptr(), NPY_FLOAT64, 2, false, who, "ring");
    PyArrayObject* valid = typed(py::object(staged["valid_ring"]).ptr(), NPY_UINT8, 2, false, who, "valid_ring");
    PyArrayObject* pic = typed(py::object(staged["per_inst_count"]).ptr(), NPY_INT64, 1, false, who, "per_inst_count");
    PyArrayObject* nobs = typed(py::object(staged["nobs"]).ptr(), NPY_INT64, 1, false, who, "nobs");
    // The instrument count is taken from the columns of `valid_ring`, and the other three arrays
    // have to agree with it.
    const int64_t N = PyArray_DIM(valid, 1);
    ka::need_shape(ring, W, N, who, "ring");
    ka::need_shape(valid, W, N, who, "valid_ring");
    if (PyArray_DIM(pic, 0) != N || PyArray_DIM(nobs, 0) != N)
        state_error("State keys 'per_inst_count' and 'nobs' must have " + std::to_string(N) + " entries");
    const double* rv = ka::data<const double>(ring);
    const uint8_t* fv = ka::data<const uint8_t>(valid);
    const int64_t* pv = ka::data<const int64_t>(pic);
    const int64_t* nv = ka::data<const int64_t>(nobs);
    // Done before the ring scan, which compares slot ages with these counts.
    for (int64_t i = 0; i < N; ++i)
        if (pv[i] < 0 || pv[i] > c)
            state_error("State key 'per_inst_count' must lie in [0, " + std::to_string(c) + "]; got " +
                        std::to_string(pv[i]));
    // Tallies the flags per instrument during the scan, so the ring is walked once, row by row in
    // memory order.
    std::vector<int64_t> counted(static_cast<size_t>(N), 0);
    for (int64_t r = 0; r < W; ++r) {
        // The last written slot has age 0 and the next one to be overwritten has age W - 1. With W
        // = 5 and hmod = 3, slot 2 gives 0 and slot 3 gives -1, which the second modulo turns into
        // 4; C++ remainders keep the sign of the dividend.
        const int64_t age = ((hmod - 1 - r) % W + W) % W;  // rows since slot r was written
        for (int64_t i = 0; i < N; ++i) {
            const uint8_t f = fv[r * N + i];
            const double v = rv[r * N + i];
            if (f > 1) state_error("State key 'valid_ring' holds a flag other than 0 or 1");
            // NaN differs from 0.0 as well, so a missing slot that still holds NaN is refused.
            if (f == 0 && v != 0.0)
                state_error("State key 'ring' holds a value in a slot that 'valid_ring' marks missing");
            if (f == 1 && !std::isfinite(v))
                state_error("State key 'ring' holds a value that is not finite in a valid slot");
            // An instrument with a fill count of 2 may have flags only at ages 0 and 1.
            if (f == 1 && age >= pv[i])
                state_error("State key 'valid_ring' flags a slot older than 'per_inst_count' rows");
            counted[static_cast<size_t>(i)] += f;
        }
    }
    // Can run only after the full scan, when each column has been counted to the end.
    for (int64_t i = 0; i < N; ++i)
        if (counted[static_cast<size_t>(i)] != nv[i])
            state_error("State key 'nobs' does not match the flags of 'valid_ring'");
}

// V from the restored rings: the k-th oldest of an instrument's c rows
// weighs W - c + 1 + k when its slot is valid.
void rebuild_weighted_valid_sum(py::object self) {
    // Reads the live attributes, not a staged mapping, so the restore must have been committed
    // before this is called.
    const Who who{self.ptr(), nullptr};
    py::object window = self.attr("window");
    const int64_t W = as_i64(window.ptr(), who, "window");
    long long h = 0;
    bool small = false;
    const int64_t hmod = head_mod(py::object(self.attr("_head")).ptr(), W, &h, &small);
    py::object vo = self.attr("_valid_ring"), po = self.attr("_per_inst_count"),
               wo = self.attr("_weighted_valid_sum");
    // The attributes are held in `vo`, `po` and `wo` for the whole function, which keeps these
    // pointers valid.
    PyArrayObject* valid = typed(vo.ptr(), NPY_UINT8, 2, false, who, "_valid_ring");
    const int64_t N = PyArray_DIM(valid, 1);
    ka::need_shape(valid, W, N, who, "_valid_ring");
    PyArrayObject* pic = typed(po.ptr(), NPY_INT64, 1, false, who, "_per_inst_count");
    PyArrayObject* wv = typed(wo.ptr(), NPY_FLOAT64, 1, true, who, "_weighted_valid_sum");
    need_len(pic, N, who, "_per_inst_count");
    need_len(wv, N, who, "_weighted_valid_sum");
    const uint8_t* f = ka::data<const uint8_t>(valid);
    const int64_t* pc = ka::data<const int64_t>(pic);
    double* out = ka::data<double>(wv);
    for (int64_t j = 0; j < N; ++j) {
        // Clamped to [0, W], since a larger count would walk round the ring and add some slots
        // twice.
        const int64_t c = pc[j] < 0 ? 0 : pc[j] > W ? W : pc[j];
        double v = 0.0;
        for (int64_t k = 0; k < c; ++k) {
            // Starts at the oldest of the c rows and ends at the newest, slot hmod - 1. With W =
            // 5, c = 3 and hmod = 3 the slots are 0, 1, 2 with weights 3, 4, 5, so V is 12 if all
            // are valid. The newest row weighs W whatever c is.
            const int64_t slot = ((hmod - c + k) % W + W) % W;
            if (f[slot * N + j] == 1) v += static_cast<double>(W - c + 1 + k);
        }
        // Written into the existing array, so the attribute keeps its identity. The terms are
        // whole numbers, and even a full window of 10080 sums to 50808240, which a double holds
        // exactly.
        out[j] = v;
    }
}

// The linear operators' own restore: eight keys are required (a missing
// one is the mapping's KeyError), "weighted_valid_sum" may be absent and is
// then rebuilt from the restored rings. The state protocol checks and
// commits everything at once, so a refused state changes nothing. The
// step lock is held across the restore and the rebuild, so that no step
// runs between them on a V that does not belong to the restored rings.
void linear_set_state(py::object self, py::object state) {
    tmn::StepGuard step(self);
    if (!py::isinstance(state, py::module_::import("collections.abc").attr("Mapping")))
        tmn::raise(PyExc_TypeError, "State must be a mapping; got " + tmn::type_name(state));
    // Only the nine known keys are copied over, so other entries of the caller's mapping do not
    // reach the shared restore.
    py::dict full;
    for (const char* k : {"ring", "valid_ring", "per_inst_count", "nobs", "head", "count",
                          "weighted_sum", "running_sum_raw"}) {
        py::str key(k);
        if (!state.contains(key)) {
            // Raised with the key object itself as its argument, as a plain dict lookup would do.
            PyErr_SetObject(PyExc_KeyError, key.ptr());
            throw py::error_already_set();
        }
        full[key] = state[key];
    }
    const bool given = state.contains("weighted_valid_sum");
    // When the key is absent, a copy of the current array fills the place so that the mapping has
    // each entry of `_STATE_KEYS`. Its values belong to the old rings and count for nothing: the
    // rebuild below overwrites them.
    full["weighted_valid_sum"] =
        given ? py::object(state["weighted_valid_sum"]) : self.attr("_weighted_valid_sum").attr("copy")();
    // The mixin's function is called directly with the instance; going through `self.set_state`
    // would come back to this function and recurse.
    g_mixin_set_state(self, full);
    // Has to follow the commit, because it derives V from the live ring flags, head and fill
    // counts.
    if (!given) rebuild_weighted_valid_sum(self);
}

// ---------------------------------------------------------------- classes

py::object zeros(py::object shape, const char* dtype) { return g_np.attr("zeros")(shape, g_np.attr(dtype)); }

// The window is checked first, before the base constructors run and before it is used as an array
// dimension. A head of 0 makes the first row go to slot 0.
void base_init(py::object self, py::object window, py::object n_alloc, py::kwargs kwargs) {
    tmn::family::check_window(window);
    py::dict kw(kwargs);
    kw["N_alloc"] = n_alloc;
    // `super` gets the class explicitly because this is no method compiled in a class body. Naming
    // `g_base` rather than the instance's own type keeps the call from finding this initialiser
    // again in a subclass.
    tmn::builtins().attr("super")(g_base, self).attr("__init__")(**kw);
    self.attr("window") = window;
    self.attr("_ring") = zeros(py::make_tuple(window, n_alloc), "float64");
    self.attr("_valid_ring") = zeros(py::make_tuple(window, n_alloc), "uint8");
    self.attr("_per_inst_count") = zeros(n_alloc, "int64");
    self.attr("_nobs") = zeros(n_alloc, "int64");
    self.attr("_head") = py::int_(0);
    self.attr("_count") = py::int_(0);
}

// Clears the arrays in place instead of allocating new ones, so their shapes and any outside
// references to them stay as they are.
void base_reset(py::object self) {
    tmn::StepGuard step(self);
    self.attr("_ring").attr("fill")(0.0);
    self.attr("_valid_ring").attr("fill")(0);
    self.attr("_per_inst_count").attr("fill")(0);
    self.attr("_nobs").attr("fill")(0);
    self.attr("_head") = py::int_(0);
    self.attr("_count") = py::int_(0);
}

// Elementwise comparison: an array with a flag per instrument, true once its fill count has
// reached the window. The C API call is needed because pybind11's own `>=` reduces the result to a
// single bool, which an array of several entries refuses.
py::object inst_ready(py::object self) {
    PyObject* r = PyObject_RichCompare(self.attr("_per_inst_count").ptr(), self.attr("window").ptr(), Py_GE);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

void linear_init(py::object self, py::object window, py::object n_alloc, bool decay) {
    g_base.attr("__init__")(self, window, n_alloc);
    self.attr("_weighted_sum") = zeros(n_alloc, "float64");
    self.attr("_running_sum_raw") = zeros(n_alloc, "float64");
    self.attr("_weighted_valid_sum") = zeros(n_alloc, "float64");
    // W(W + 1) / 2, the weight of a full window: 15.0 for a window of 5. Only the decay class has
    // this attribute, and `compute` converts it without using the value, so the class's results do
    // not depend on it.
    if (decay) self.attr("_sum_weights") = window * (window + py::int_(1)) / py::float_(2.0);
}

// The base's `_reset` takes the step lock again while it is held here, which relies on the guard
// letting the same thread in twice. Holding it outside keeps a step from running between clearing
// the rings and clearing the sums.
void linear_reset(py::object self) {
    tmn::StepGuard step(self);
    g_base.attr("_reset")(self);
    self.attr("_weighted_sum").attr("fill")(0.0);
    self.attr("_running_sum_raw").attr("fill")(0.0);
    self.attr("_weighted_valid_sum").attr("fill")(0.0);
}

// `int()` truncates, so a `window_min` of 2.7 becomes 2, and the range test sees the converted
// value. The upper limit is the instance's own window, which is why the check comes after the base
// initialiser has accepted that window.
void bucket_init(py::object self, py::object window, py::object n_alloc, py::object window_min) {
    g_base.attr("__init__")(self, window, n_alloc);
    py::object wm = tmn::builtins().attr("int")(window_min);
    self.attr("_window_min") = wm;
    if (wm < py::int_(1) || wm > window)
        tmn::raise(PyExc_ValueError,
                   "window_min " + tmn::str(wm) + " must be in [1, " + tmn::str(window) + "]");
}

// A scaling factor that is not a number would leave the effective window
// undefined, so it is refused like a negative one.
void exp_init(py::object self, py::object window, py::object n_alloc, py::object window_min,
              py::object scaling_factor) {
    // Called directly as a C++ function, so the window and `window_min` rules are those of the
    // linear bucket form.
    bucket_init(self, window, n_alloc, window_min);
    py::object s = tmn::builtins().attr("float")(scaling_factor);
    self.attr("_scaling_factor") = s;
    if (!(s.cast<double>() >= 0.0)) tmn::raise(PyExc_ValueError, "scaling_factor must be non-negative");
}

// The classes are put together from namespace dicts, so Python's `property` is applied by hand
// instead of as a decorator.
py::object property(py::object getter) { return tmn::builtins().attr("property")(getter); }

// The name is captured by value, and the reference function is asked for only when
// `batch_reference` is called. Setting up this module therefore does not depend on the reference
// module.
py::object linear_reference(std::string fname) {
    return tmn::method_object(
        "batch_reference",
        [fname](py::object self, py::object data) {
            return tmn::family::reference_function(kRefModule, fname)(self, data);
        },
        py::arg("data"));
}

// Same deferral as the linear form with a second input. An omitted `buckets` is passed on as None
// and left to the reference function to deal with.
py::object bucket_reference(std::string fname) {
    return tmn::method_object(
        "batch_reference",
        [fname](py::object self, py::object data, py::object buckets) {
            return tmn::family::reference_function(kRefModule, fname)(self, data, buckets);
        },
        py::arg("data"), py::arg("buckets") = py::none());
}

}  // namespace

TMN_MODULE(scaled_average, m) {
    // NumPy's C API table must be loaded before any array macro or type check in this module runs,
    // so this comes first.
    tmn::import_numpy();
    m.doc() =
        "Weighted-average rotations: linearly weighted rolling means (the value that entered k "
        "rows ago weighs window - k; missing values take neither weight nor value) and bucketed "
        "linear or exponential weighted means whose window length per instrument follows its "
        "bucket of the row, from nearly `window` for the lowest bucket down to `window_min` for "
        "the highest.";
    const tmn::rkargs::Bases bases = tmn::rkargs::import_bases(m);
    g_np = py::object(bases.np).release();
    py::object rotation_base = bases.rotation_base, mixin = bases.mixin;
    // Taken from the mixin class, not from an instance, so it is a plain function that needs the
    // instance as its first argument; `linear_set_state` calls it that way.
    g_mixin_set_state = py::object(mixin.attr("set_state")).release();

    using ka::intern;
    // Positional: the order has to match the declaration of `Names`.
    names = Names{intern("window"),          intern("_head"),         intern("_count"),
                  intern("_ring"),           intern("_valid_ring"),   intern("_per_inst_count"),
                  intern("_nobs"),           intern("_weighted_sum"), intern("_running_sum_raw"),
                  intern("_weighted_valid_sum"), intern("_window_min"), intern("_scaling_factor"),
                  intern("_sum_weights"),    intern("_n_alloc")};

    // Iterates by reference because the function objects are given the address of the static
    // entry; a loop copy would leave them with a dangling pointer.
    for (PyMethodDef& def : dispatch_defs) {
        tmn::family::module_function(m, &def);
    }

    // _ScaledAverageBase
    {
        py::dict ns = tmn::class_namespace(
            m, "Base of the weighted-average rotations: per instrument a ring of the last "
               "`window` values with a validity flag per slot, the count of valid slots and a "
               "fill count; globally the row count `_head` and the fill level `_count`.");
        // Empty on the base; each concrete class below sets its own keys. A key names the
        // attribute with a leading underscore, so "ring" stands for `_ring`.
        ns["_STATE_KEYS"] = py::tuple();
        ns["_ARRAY_KEYS"] = py::tuple();
        ns["_CORE_ARRAY_KEYS"] = py::make_tuple("ring", "valid_ring", "per_inst_count", "nobs");
        ns["_STEP_COUNTER_LIMIT"] = py::none();  // the row count is a Python integer here
        ns["__init__"] = tmn::method_object("__init__", &base_init, py::arg("window"), py::arg("N_alloc"));
        ns["min_periods"] = property(py::cpp_function([](py::object) { return 1; }, py::name("min_periods")));
        ns["_reset"] = tmn::method_object("_reset", &base_reset);
        ns["_inst_ready"] = tmn::method_object("_inst_ready", &inst_ready);
        // The hook through which the staged entries are checked; it is shared by the linear and
        // the bucketed classes, which is why `scaling_factor` is treated there as optional.
        ns["_validate_state"] = tmn::method_object("_validate_state", &validate_state, py::arg("state"));
        // The mixin stands before the rotation base, so its methods win where both define one.
        // `base_init` and the linear methods read `g_base` only when called, so setting it after
        // they were registered is fine.
        g_base = tmn::make_class(m, "_ScaledAverageBase", py::make_tuple(mixin, rotation_base), ns).release();
    }
    py::object base = py::reinterpret_borrow<py::object>(g_base);
    // The function object itself, which the bucketed classes put into their own namespace further
    // down; the linear classes define a `_reset` that calls it and then clears their sums.
    py::object base_reset_fn = base.attr("__dict__")["_reset"];

    // The first eight are the keys `linear_set_state` insists on; the last can be derived from the
    // rings.
    const py::tuple linear_keys = py::make_tuple("ring", "valid_ring", "per_inst_count", "nobs", "head",
                                                 "count", "weighted_sum", "running_sum_raw",
                                                 "weighted_valid_sum");
    // The state keys without `head` and `count`, which are integers and not arrays.
    const py::tuple linear_arrays = py::make_tuple("ring", "valid_ring", "per_inst_count", "nobs",
                                                   "weighted_sum", "running_sum_raw", "weighted_valid_sum");
    const py::tuple core_arrays = py::make_tuple("ring", "valid_ring", "per_inst_count", "nobs");

    struct Linear {
        const char* cls;
        const char* name;
        const char* doc;
        bool decay;
        // Index into `compute_defs`.
        int compute_def;
    };
    // Both rows end up in `run_linear` with the same arguments. They differ in class name,
    // registry name and whether `_sum_weights` exists.
    const Linear linears[] = {
        {"LongitudinalLinearDecay", "longitudinal_linear_decay",
         "Linearly weighted rolling mean: the value that entered k rows ago weighs window - k; "
         "the weighted sum of the valid values in the window divided by the sum of their "
         "weights. NaN on a row whose own value is missing.",
         true, 0},
        {"LongitudinalLinearScaledAverageRaw", "longitudinal_linear_scaled_average_raw",
         "Linearly weighted rolling mean, bit for bit the same as longitudinal_linear_decay: "
         "despite its name it returns the weighted sum of the valid values divided by the sum "
         "of their weights, not the undivided weighted sum.",
         false, 1},
    };
    py::dict classes;
    for (const Linear& op : linears) {
        py::dict ns = tmn::class_namespace(m, op.doc);
        ns["_name"] = op.name;
        ns["arity"] = 1;
        ns["_STATE_KEYS"] = linear_keys;
        ns["_ARRAY_KEYS"] = linear_arrays;
        // A local copy that the lambda captures by value. Capturing `op` by reference would
        // dangle, since the table is gone once module set-up returns while the method lives on.
        const bool decay = op.decay;
        // The trailing keyword arguments are accepted and dropped, so extra keywords in a call do
        // not raise here.
        ns["__init__"] = tmn::method_object(
            "__init__",
            [decay](py::object self, py::object window, py::object n_alloc, py::kwargs) {
                linear_init(self, window, n_alloc, decay);
            },
            py::arg("window"), py::arg("N_alloc"));
        ns["compute"] = tmn::fastcall_method(&compute_defs[op.compute_def]);
        ns["set_state"] = tmn::method_object("set_state", &linear_set_state, py::arg("state"));
        ns["batch_reference"] = linear_reference(std::string(op.name) + "_batch_reference");
        ns["_reset"] = tmn::method_object("_reset", &linear_reset);
        // Filed under the registry name, from which the factories further down fetch the class.
        classes[op.name] = tmn::make_class(m, op.cls, py::make_tuple(base), ns);
    }

    // Bucketed operators.
    struct Bucket {
        const char* cls;
        const char* name;
        const char* doc;
        // State keys the operator has beyond the six common ones. They are saved with the state,
        // so restoring it brings back these parameters too.
        py::tuple own_keys;
        // A ready-made method object, because the two initialisers take different parameters.
        py::object init;
        int compute_def;
    };
    const Bucket buckets[] = {
        {"LongitudinalBucketLinearScaledAverage", "longitudinal_bucket_linear_scaled_average",
         "Bucketed linearly weighted mean: an instrument's effective window falls along a "
         "straight line from nearly `window` (bucket 1) to `window_min` (the largest bucket of "
         "the row); weights 1 .. o over the last o rows. On a row whose buckets are unusable (none "
         "present, one below 1 or above the instrument count) each present value passes through.",
         py::make_tuple("window_min"),
         tmn::method_object(
             "__init__",
             [](py::object self, py::object window, py::object n_alloc, py::object window_min,
                py::kwargs) { bucket_init(self, window, n_alloc, window_min); },
             py::arg("window"), py::arg("N_alloc"), py::arg("window_min") = 2),
         2},
        {"LongitudinalBucketExpScaledAverage", "longitudinal_bucket_exp_scaled_average",
         "Bucketed exponentially weighted mean: as the linear bucketed mean, with the effective "
         "window along an exponential curve bent by `scaling_factor` (above 1 windows fall "
         "faster at low buckets, below 1 slower; 0 and 1 keep every window at `window`).",
         py::make_tuple("window_min", "scaling_factor"),
         tmn::method_object(
             "__init__",
             [](py::object self, py::object window, py::object n_alloc, py::object window_min,
                py::object scaling_factor, py::kwargs) {
                 exp_init(self, window, n_alloc, window_min, scaling_factor);
             },
             py::arg("window"), py::arg("N_alloc"), py::arg("window_min") = 2,
             py::arg("scaling_factor") = 2.0),
         3},
    };
    for (const Bucket& op : buckets) {
        py::dict ns = tmn::class_namespace(m, op.doc);
        ns["_name"] = op.name;
        ns["arity"] = 2;
        // Tuple concatenation. For the exponential class this gives the four arrays, `head`,
        // `count`, `window_min` and `scaling_factor`.
        ns["_STATE_KEYS"] = core_arrays + py::make_tuple("head", "count") + op.own_keys;
        // Only real arrays belong here; the two parameters in `own_keys` are scalars.
        ns["_ARRAY_KEYS"] = core_arrays;
        ns["__init__"] = op.init;
        ns["compute"] = tmn::fastcall_method(&compute_defs[op.compute_def]);
        ns["batch_reference"] = bucket_reference(std::string(op.name) + "_batch_reference");
        ns["_reset"] = base_reset_fn;
        classes[op.name] = tmn::make_class(m, op.cls, py::make_tuple(base), ns);
    }

    // Parameter schemas and the family registry.
    auto entry = [](const char* type, py::object min, py::object max, py::object dflt) {
        py::dict d;
        d["type"] = type;
        d["min"] = min;
        if (!max.is_none()) d["max"] = max;
        if (!dflt.is_none()) d["default"] = dflt;
        return d;
    };
    auto window_entry = [&] { return entry("int", py::int_(1), py::int_(tmn::family::kMaxWindow), py::none()); };
    py::dict window_schema, linear_schema, exp_schema;
    window_schema["window"] = window_entry();
    linear_schema["window"] = window_entry();
    // No maximum is given because the limit is the window chosen for the instance, which a fixed
    // schema cannot express; `bucket_init` enforces it.
    linear_schema["window_min"] = entry("int", py::int_(1), py::none(), py::int_(2));
    exp_schema["window"] = window_entry();
    exp_schema["window_min"] = entry("int", py::int_(1), py::none(), py::int_(2));
    exp_schema["scaling_factor"] = entry("float", py::float_(0.0), py::none(), py::float_(2.0));
    m.attr("_WINDOW_SCHEMA") = window_schema;
    m.attr("_WINDOW_BUCKET_LINEAR_SCHEMA") = linear_schema;
    m.attr("_WINDOW_BUCKET_EXP_SCHEMA") = exp_schema;

    using tmn::rkargs::make_factory;
    py::dict registry;
    // Each registry entry pairs a factory with its schema, under the same name as the class's
    // `_name`.
    auto add = [&](const char* name, py::object factory, py::dict schema) {
        py::dict e;
        e["factory"] = factory;
        e["schema"] = schema;
        registry[name] = e;
    };
    for (const Linear& op : linears)
        add(op.name, make_factory(std::string(op.name) + "_factory", classes[op.name], {"window", "N_alloc"}, 2, {}, 2),
            window_schema);
    // The default of 2 for `window_min` appears here, in the class's `__init__` and in the schema;
    // a change has to be made in all three places.
    add("longitudinal_bucket_linear_scaled_average",
        make_factory("longitudinal_bucket_linear_scaled_average_factory",
                     classes["longitudinal_bucket_linear_scaled_average"],
                     {"window", "N_alloc", "window_min"}, 2, {py::int_(2)}, 2),
        linear_schema);
    // As above for both defaults, 2 and 2.0, which are listed in the order of the last two
    // parameter names.
    add("longitudinal_bucket_exp_scaled_average",
        make_factory("longitudinal_bucket_exp_scaled_average_factory",
                     classes["longitudinal_bucket_exp_scaled_average"],
                     {"window", "N_alloc", "window_min", "scaling_factor"}, 2,
                     {py::int_(2), py::float_(2.0)}, 2),
        exp_schema);
    m.attr("SCALED_AVERAGE_ROTATIONS") = registry;
}
