// Skewness, kurtosis and k-th moment rotations: each instrument keeps a ring
// of its last `window` samples with a validity flag per entry and running
// power sums, so skewness and kurtosis cost the same per step for any
// window; the k-th moment rescans its window for orders other than 2.
//
// `compute` is a raw fastcall method that runs the class's kernel straight
// from C++; the `_dispatch_*` functions are the same steps reachable from
// Python. Every array a kernel touches is checked against the instance's
// sizes first, so a restored or hand-edited state can be refused but never
// read or written out of bounds.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>

#include "kernels/deep_cumulant_kernels.hpp"
#include "py/longitudinal_bind.hpp"
#include "py/module_entry.hpp"
#include "py/npy.hpp"
#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"
#include "py/step_lock.hpp"

namespace py = pybind11;
namespace ka = tmn::kargs;
using tmn::kargs::intern;
using tmn::lbind::key_tuple;
using tmn::lbind::np_zeros;
using tmn::family::read_only;
using tmn::kargs::Who;

namespace {

// Joined with an operator's name plus "_batch_reference" when the classes are built, so the
// functions in that module have to follow the same naming.
constexpr const char* kRefModule =
    "tallowmere.functions.rotations.batch_references.longitudinal.deep_cumulants";
// The kernel takes k as a 32-bit integer and its floor is k + 1.
constexpr long long kMaxOrder = INT32_MAX - 1;

// The values index kInfo, kSumNames, kSumAttrs, dispatch_defs, compute_defs and g_cls. Adding or
// moving an operator means changing the rows of those tables in step, because nothing ties a row
// to its operator except its position. kOps is no operator: it sizes the tables and ends the
// loops.
enum Op { Skew, Kurt, Moment, StdSkew, StdKurt, kOps };

// One operator's fixed facts. `name` is also the registry key and the stem of the factory and
// batch reference names. `nsums` decides how many sum arrays are allocated, reset, checked and
// passed to the kernel, and where the arguments after them sit in a `_dispatch_*` call.
struct OpInfo {
    const char* cls;
    const char* name;
    const char* kernel;
    int nsums;
    int min_periods;
    const char* doc;
};

// The moment's 0 for min_periods is a placeholder that no class reads: its floor depends on k, so
// its class computes the property from `_k` instead.
const OpInfo kInfo[kOps] = {
    {"LongitudinalSkewness", "longitudinal_skewness", "_dispatch_skewness", 3, 3,
     "Rolling population (biased) skewness over window W. O(1) per ticker."},
    {"LongitudinalKurtosis", "longitudinal_kurtosis", "_dispatch_kurtosis", 4, 4,
     "Rolling population (biased) Fisher excess kurtosis over window W. O(1) per ticker."},
    {"LongitudinalMoment", "longitudinal_moment", "_dispatch_moment", 2, 0,
     "Rolling k-th centered moment over window W. O(W) scan per ticker.\n\n"
     "moment(k) = mean((x - mean(x))**k) over valid samples in the window."},
    {"LongitudinalStdSkewness", "longitudinal_std_skewness", "_dispatch_std_skewness", 3, 3,
     "Standardized skewness: skewness / sqrt(6/nobs). O(1) per ticker."},
    {"LongitudinalStdKurtosis", "longitudinal_std_kurtosis", "_dispatch_std_kurtosis", 4, 4,
     "Standardized kurtosis: excess_kurtosis / sqrt(24/nobs). O(1) per ticker.\n\n"
     "The kurtosis is already the Fisher excess (m4/m2^2 - 3), so the standardised form "
     "does not subtract 3 again."},
};

// Attribute names interned once while the module loads, so that `compute` can look up the
// instance's fields at each step without building strings. `sum_k` stands apart from `sums`
// because the moment's second sum lives in `_sum_k`, not `_sum_2`.
struct Names {
    PyObject *window, *head, *count, *n_alloc, *ring, *valid_ring, *nobs, *k;
    PyObject* sums[4];
    PyObject* sum_k;
};
Names names;

// These are plain handles that own a reference taken at module load and not given back. A static
// py::object would instead drop its reference in a destructor at process exit, when the
// interpreter may already be gone.
py::handle g_np;
py::handle g_base;
// Filled one operator at a time as the classes are made. The constructors read it when they are
// called, not when they are defined, so they find their own class here although it is made after
// them.
py::handle g_cls[kOps];

// ---------------------------------------------------------------- kernels

// The arguments of one step: x, ring, valid_ring, the operator's sums (s1..,
// or s1 and sk), nobs and out, then the sizes.
struct Step {
    // The pointers are borrowed. Whoever fills a Step has to hold references to the arrays until
    // checked_step returns, since the kernel works on their buffers without the interpreter lock.
    PyObject* x;
    PyObject* ring;
    PyObject* valid;
    PyObject* sums[4];
    PyObject* nobs;
    PyObject* out;
    // N is the number of instrument slots and W the number of rows in the ring. `pos` is the row
    // for this step, in [0, W), and `count` is the fill level, in [0, W].
    int64_t N, W, pos, count;
    // Read for the moment only; the other operators leave it 0.
    int32_t k;
};

// Argument names for error messages, in the order the kernels take the sums. Only the first
// `nsums` entries of a row are used, so the null entries are not reached.
const char* const kSumNames[kOps][4] = {
    {"s1", "s2", "s3", nullptr}, {"s1", "s2", "s3", "s4"}, {"s1", "sk", nullptr, nullptr},
    {"s1", "s2", "s3", nullptr}, {"s1", "s2", "s3", "s4"},
};

// Checks every array of the step against N, W and pos, then runs the kernel
// with the interpreter lock released.
void checked_step(Op op, const Step& a, const Who& who) {
    using namespace tmn::kargs;
    // `typed` runs for every array even when N is 0; only the range and shape checks below are
    // skipped then, as there is no slot to touch.
    const int ns = kInfo[op].nsums;
    PyArrayObject* x = typed(a.x, NPY_FLOAT64, 1, false, who, "x");
    PyArrayObject* ring = typed(a.ring, NPY_FLOAT64, 2, true, who, "ring");
    PyArrayObject* valid = typed(a.valid, NPY_UINT8, 2, true, who, "valid_ring");
    PyArrayObject* sums[4] = {};
    for (int j = 0; j < ns; ++j) sums[j] = typed(a.sums[j], NPY_FLOAT64, 1, true, who, kSumNames[op][j]);
    PyArrayObject* nobs = typed(a.nobs, NPY_INT64, 1, true, who, "nobs");
    PyArrayObject* out = typed(a.out, NPY_FLOAT64, 1, true, who, "out");
    const int64_t N = a.N, W = a.W;
    if (N > 0) {
        // W is checked before pos and count because their allowed ranges are stated in terms of
        // it.
        if (W < 1) tmn::raise(PyExc_ValueError, who.text() + ": W must be at least 1; got " + std::to_string(W));
        // The position is a row index, so W itself is already outside: with W = 5 the valid rows
        // are 0 to 4.
        if (a.pos < 0 || a.pos >= W)
            tmn::raise(PyExc_ValueError, who.text() + ": pos " + std::to_string(a.pos) +
                                             " out of range [0, " + std::to_string(W) + ")");
        // Unlike pos, the fill level may equal W, which is the state of a full window.
        if (a.count < 0 || a.count > W)
            tmn::raise(PyExc_ValueError, who.text() + ": count " + std::to_string(a.count) +
                                             " out of range [0, " + std::to_string(W) + "]");
        need_len(x, N, who, "x");
        // Rows are window positions and columns are instruments, so entry (r, i) sits at r * N + i
        // in the buffer.
        need_shape(ring, W, N, who, "ring");
        need_shape(valid, W, N, who, "valid_ring");
        for (int j = 0; j < ns; ++j) need_len(sums[j], N, who, kSumNames[op][j]);
        need_len(nobs, N, who, "nobs");
        need_len(out, N, who, "out");
    }
    // Raw pointers are taken while the interpreter lock is still held; past the release below,
    // only these and plain integers are used.
    const tmn::cumul::Ring r{ka::data<double>(ring), ka::data<uint8_t>(valid), ka::data<int64_t>(nobs),
                             N, W, a.pos, a.count};
    const double* xp = ka::data<const double>(x);
    double* op_out = ka::data<double>(out);
    double* s[4] = {};
    for (int j = 0; j < ns; ++j) s[j] = ka::data<double>(sums[j]);
    using tmn::cumul::power_sum_step;
    using tmn::cumul::PowerSums;
    // Everything that can raise a Python exception has to come before this line, because raising
    // needs the interpreter lock. The lock is taken back when `nogil` leaves scope at the end of
    // the function.
    tmn::unlocked nogil;
    // The number of sums and the standardised flag are template arguments, so the choice is made
    // once per step and not once per instrument. Skew and StdSkew differ only in that flag, as do
    // Kurt and StdKurt.
    switch (op) {
        case Skew: power_sum_step<3, false>(xp, r, PowerSums<3>{s[0], s[1], s[2], nullptr}, op_out); break;
        case StdSkew: power_sum_step<3, true>(xp, r, PowerSums<3>{s[0], s[1], s[2], nullptr}, op_out); break;
        case Kurt: power_sum_step<4, false>(xp, r, PowerSums<4>{s[0], s[1], s[2], s[3]}, op_out); break;
        case StdKurt: power_sum_step<4, true>(xp, r, PowerSums<4>{s[0], s[1], s[2], s[3]}, op_out); break;
        // For the moment, s[0] is s1 and s[1] is sk, following its row in kSumNames.
        case Moment: tmn::cumul::moment_step(xp, r, s[0], s[1], op_out, a.k); break;
        default: break;
    }
}

const char* const kPowerParams[] = {"x", "ring", "valid_ring", "s1", "s2", "s3", "nobs", "out",
                                    "N", "W", "pos", "count"};
const char* const kKurtParams[] = {"x", "ring", "valid_ring", "s1", "s2", "s3", "s4", "nobs",
                                   "out", "N", "W", "pos", "count"};
const char* const kMomentParams[] = {"x", "ring", "valid_ring", "s1", "sk", "nobs", "out",
                                     "N", "W", "pos", "count", "k"};

// Turns the positional or keyword arguments into a Step. It leaves the window position to the
// caller: unlike `compute` it has no instance, so pos and count come in as arguments and are not
// advanced.
template <Op O>
tmn::ref dispatch(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    using tmn::lbind::as_index;
    const char* fname = kInfo[O].kernel;
    const Who who{nullptr, fname};
    const int ns = kInfo[O].nsums;
    const char* const* params = O == Moment ? kMomentParams : (ns == 4 ? kKurtParams : kPowerParams);
    // This has to equal the length of the chosen parameter list: three arrays, `nsums` sums, nobs,
    // out and four sizes, plus k for the moment. That gives 12 for skewness (3 + 3 + 2 + 4), 13
    // for kurtosis and 12 for the moment (3 + 2 + 2 + 4 + 1).
    const int K = O == Moment ? 12 : (ns == 4 ? 13 : 12);
    // Sized for the longest list, kurtosis with 13; the other operators leave the last entry unset
    // and do not read it.
    PyObject* a[13];
    tmn::lbind::bind_args(fname, params, K, K, args, nargs, kwnames, a);
    Step s{};
    s.x = a[0];
    s.ring = a[1];
    s.valid = a[2];
    for (int j = 0; j < ns; ++j) s.sums[j] = a[3 + j];
    // Everything after the sums shifts with their number. For the moment, with two sums, nobs is
    // a[5], out a[6], N a[7], W a[8], pos a[9], count a[10] and k a[11].
    s.nobs = a[3 + ns];
    s.out = a[4 + ns];
    s.N = as_index(a[5 + ns], who, "N");
    s.W = as_index(a[6 + ns], who, "W");
    s.pos = as_index(a[7 + ns], who, "pos");
    s.count = as_index(a[8 + ns], who, "count");
    s.k = O == Moment ? tmn::lbind::as_i32(a[9 + ns], who, "k") : 0;
    checked_step(O, s, who);
    return ka::zero_ref();
}

// Python function objects keep a pointer to their PyMethodDef and do not copy it, so these tables
// need static lifetime. The name in a row should equal the `kernel` entry of kInfo, which error
// messages use.
PyMethodDef dispatch_defs[kOps] = {
    TMN_FASTCALL_DEF("_dispatch_skewness", dispatch<Skew>,
                     "_dispatch_skewness(x, ring, valid_ring, s1, s2, s3, nobs, out, N, W, pos, count)\n--\n\n"
                     "One rolling-skewness step over N instrument slots, in place; returns 0."),
    TMN_FASTCALL_DEF("_dispatch_kurtosis", dispatch<Kurt>,
                     "_dispatch_kurtosis(x, ring, valid_ring, s1, s2, s3, s4, nobs, out, N, W, pos, count)\n--\n\n"
                     "One rolling excess-kurtosis step over N instrument slots, in place; returns 0."),
    TMN_FASTCALL_DEF("_dispatch_moment", dispatch<Moment>,
                     "_dispatch_moment(x, ring, valid_ring, s1, sk, nobs, out, N, W, pos, count, k)\n--\n\n"
                     "One rolling k-th centred moment step over N instrument slots, in place; returns 0."),
    TMN_FASTCALL_DEF("_dispatch_std_skewness", dispatch<StdSkew>,
                     "_dispatch_std_skewness(x, ring, valid_ring, s1, s2, s3, nobs, out, N, W, pos, count)\n--\n\n"
                     "One standardised-skewness step over N instrument slots, in place; returns 0."),
    TMN_FASTCALL_DEF("_dispatch_std_kurtosis", dispatch<StdKurt>,
                     "_dispatch_std_kurtosis(x, ring, valid_ring, s1, s2, s3, s4, nobs, out, N, W, pos, count)\n--\n\n"
                     "One standardised-kurtosis step over N instrument slots, in place; returns 0."),
};

// ---------------------------------------------------------------- compute

// compute(args, nan_masks, combined_nan_mask, output_buf, N): one step of the
// instance's kernel over all `_n_alloc` slots; the window advances only
// after the kernel has run.
template <Op O>
tmn::ref compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    using tmn::lbind::as_index;
    PyObject* a[5];
    tmn::lbind::bind_compute(args, nargs, kwnames, a);
    PyObject* const self = args[0];
    // Held from before the first attribute is read until both counters are written, so the sizes,
    // the arrays and the position used here belong to one step.
    tmn::StepGuard step(self);
    const Who who{self, nullptr};
    // Owned references: the attributes could be rebound while the kernel runs without the
    // interpreter lock, and these keep the objects alive until the method returns.
    const tmn::ref window = ka::get_ref(self, names.window), head_obj = ka::get_ref(self, names.head),
                   count_obj = ka::get_ref(self, names.count), n_obj = ka::get_ref(self, names.n_alloc);
    const int64_t W = as_index(window.get(), who, "window");
    const int64_t head = as_index(head_obj.get(), who, "_head");
    const int64_t count = as_index(count_obj.get(), who, "_count");
    // Tested before the conversion so that an instance without a slot count gets a message that
    // says so, not a complaint about an integer.
    if (n_obj.get() == Py_None) tmn::raise(PyExc_ValueError, who.text() + ": _n_alloc is not set");
    const int64_t N = as_index(n_obj.get(), who, "_n_alloc");
    // This has to come before `head % W`, which would divide by zero for a window of 0.
    if (W < 1 || W > tmn::family::kMaxWindow)
        tmn::raise(PyExc_ValueError, who.text() + ": window " + std::to_string(W) +
                                         " out of valid range [1, 10080]");
    // INT64_MAX is refused because the step ends by storing head + 1, which would overflow. A
    // negative head would give a negative remainder and so a negative row.
    if (head < 0 || head == INT64_MAX)
        tmn::raise(PyExc_ValueError, who.text() + ": _head " + std::to_string(head) + " out of range [0, " +
                                         std::to_string(INT64_MAX) + ")");
    if (count < 0 || count > W)
        tmn::raise(PyExc_ValueError, who.text() + ": _count " + std::to_string(count) +
                                         " out of range [0, " + std::to_string(W) + "]");
    // The operators take a single input array, the first entry of `args`. The masks and the N
    // passed by the caller are not used here; the slot count is the instance's own `_n_alloc`.
    const tmn::ref x = ka::item_ref(a[0], 0);
    const tmn::ref ring = ka::get_ref(self, names.ring), valid = ka::get_ref(self, names.valid_ring),
                   nobs = ka::get_ref(self, names.nobs);
    tmn::ref sums[4];
    Step s{};
    s.x = x.get();
    s.ring = ring.get();
    s.valid = valid.get();
    for (int j = 0; j < kInfo[O].nsums; ++j) {
        // The second sum of the moment is `_sum_k`; for the other operators sum j is `_sum_`
        // followed by j + 1. This choice has to agree with kSumAttrs, which names the arrays when
        // they are allocated and reset.
        sums[j] = ka::get_ref(self, O == Moment && j == 1 ? names.sum_k : names.sums[j]);
        s.sums[j] = sums[j].get();
    }
    s.nobs = nobs.get();
    s.out = a[3];
    s.N = N;
    s.W = W;
    // head counts steps without wrapping, and the remainder gives the row to use: with W = 5, head
    // 7 maps to row 2, the row last used at head 2.
    s.pos = head % W;
    s.count = count;
    if constexpr (O == Moment) {
        const tmn::ref k = ka::get_ref(self, names.k);
        s.k = tmn::lbind::as_i32(k.get(), who, "_k");
    }
    // If a check raises here, head and count keep their old values, so the instance still stands
    // at the same step.
    checked_step(O, s, who);
    ka::set_i64(self, names.head, head + 1);
    // The fill level grows by one per step and then stays at the window size: with W = 5 it goes
    // 4, 5, 5. This keeps count equal to min(head, W), the relation validate_state demands of a
    // restored state.
    ka::set_i64(self, names.count, std::min(count + 1, W));
    return ka::zero_ref();
}

PyMethodDef compute_defs[kOps] = {
    TMN_FASTCALL_DEF("compute", compute<Skew>, "compute(args, nan_masks, combined_nan_mask, output_buf, N)"),
    TMN_FASTCALL_DEF("compute", compute<Kurt>, "compute(args, nan_masks, combined_nan_mask, output_buf, N)"),
    TMN_FASTCALL_DEF("compute", compute<Moment>, "compute(args, nan_masks, combined_nan_mask, output_buf, N)"),
    TMN_FASTCALL_DEF("compute", compute<StdSkew>, "compute(args, nan_masks, combined_nan_mask, output_buf, N)"),
    TMN_FASTCALL_DEF("compute", compute<StdKurt>, "compute(args, nan_masks, combined_nan_mask, output_buf, N)"),
};

// ---------------------------------------------------------------- classes

void base_init(py::object self, py::object window, py::object n_alloc, py::kwargs kwargs) {
    // Runs first because the family's own setup and its handling of the arguments come before any
    // array is sized from window and n_alloc.
    tmn::lbind::begin_family_init(g_base, self, window, n_alloc, kwargs);
    // One row per window position and one column per instrument, the layout that checked_step
    // requires of both rings.
    self.attr("_ring") = np_zeros(py::make_tuple(window, n_alloc), "float64");
    self.attr("_valid_ring") = np_zeros(py::make_tuple(window, n_alloc), "uint8");
    self.attr("_nobs") = np_zeros(n_alloc, "int64");
    self.attr("_head") = py::int_(0);
    self.attr("_count") = py::int_(0);
}

// Clears the arrays in place, so references held elsewhere stay attached to the instance's state.
// Flags, nobs and head have to be cleared together: a flag left set would mark an old sample as
// part of the new window.
void base_reset(py::object self) {
    tmn::StepGuard step(self);
    self.attr("_ring").attr("fill")(0.0);
    self.attr("_valid_ring").attr("fill")(0);
    self.attr("_nobs").attr("fill")(0);
    self.attr("_head") = py::int_(0);
    self.attr("_count") = py::int_(0);
}

// Attribute names of the sums, in the same order as kSumNames. Both the allocation and the reset
// read this table.
const char* const kSumAttrs[kOps][4] = {
    {"_sum_1", "_sum_2", "_sum_3", nullptr}, {"_sum_1", "_sum_2", "_sum_3", "_sum_4"},
    {"_sum_1", "_sum_k", nullptr, nullptr},  {"_sum_1", "_sum_2", "_sum_3", nullptr},
    {"_sum_1", "_sum_2", "_sum_3", "_sum_4"},
};

// Called after the base constructor, which sets up the rings. The sums start at zero to match an
// empty ring with no flag set.
void init_sums(Op op, py::object self, py::object n_alloc) {
    for (int j = 0; j < kInfo[op].nsums; ++j) self.attr(kSumAttrs[op][j]) = np_zeros(n_alloc, "float64");
}

void reset_sums(Op op, py::object self) {
    tmn::StepGuard step(self);
    base_reset(self);
    // The sums have to go to zero along with the flags cleared by base_reset; otherwise totals of
    // forgotten samples would carry over into the next window.
    for (int j = 0; j < kInfo[op].nsums; ++j) self.attr(kSumAttrs[op][j]).attr("fill")(0.0);
}

bool is_order(py::handle k) {
    // bool is a subclass of int in Python, so without the first test True would pass as order 1.
    // The index test admits integer types that are not int, such as NumPy integers.
    return !PyBool_Check(k.ptr()) && !PyFloat_Check(k.ptr()) &&
           (PyLong_Check(k.ptr()) || PyIndex_Check(k.ptr()));
}

// k is an integer from 1 to kMaxOrder; a larger one would overflow the
// kernel's 32-bit order and floor.
py::int_ checked_order(py::handle k) {
    if (!is_order(k))
        tmn::raise(PyExc_ValueError, "Parameter k must be an integer >= 1, got " + tmn::str(k));
    // The value stays a Python integer through both comparisons, so an order too big for any C
    // type is still compared correctly and gets the proper message.
    py::int_ v(tmn::steal(PyNumber_Index(k.ptr())));
    if (v < py::int_(1))
        tmn::raise(PyExc_ValueError, "Parameter k must be an integer >= 1, got " + tmn::str(k));
    if (v > py::int_(kMaxOrder))
        tmn::raise(PyExc_ValueError, "Parameter k must be an integer <= " + std::to_string(kMaxOrder) +
                                         ", got " + tmn::str(k));
    return v;
}

// Relations between restored entries that the kernels rely on: the fill
// level follows the step count, each slot's count matches its flags, no row
// ahead of a filling window is flagged, and the order is one the
// constructor accepts.
void validate_state(py::object self, py::dict staged) {
    // Each group of checks runs only if the entries it compares are present in `staged`.
    py::object window = py::getattr(self, "window");
    const int64_t W = tmn::lbind::as_index(window.ptr(), Who{self.ptr(), nullptr}, "window");
    if (staged.contains("head") && staged.contains("count")) {
        // The step counter must fit the kernels' 64-bit positions.
        tmn::lbind::as_index(py::object(staged["head"]).ptr(), Who{self.ptr(), nullptr}, "state key 'head'");
        py::int_ head(staged["head"]), count(staged["count"]);
        // The expected fill level is min(head, W). With a window of 5, head 3 needs count 3 and
        // head 12 needs count 5.
        py::int_ expect = head < py::int_(W) ? head : py::int_(W);
        if (!count.equal(expect))
            tmn::raise(PyExc_ValueError, "State key 'count' is " + tmn::str(count) + "; expected " +
                                             tmn::str(expect) + " for head " + tmn::str(head) +
                                             " and window " + std::to_string(W));
    }
    if (staged.contains("valid_ring") && staged.contains("nobs")) {
        // The entries have the shapes of the attributes they replace, which
        // need not agree when one was replaced by hand: the walk confirms them.
        PyArrayObject* flags =
            ka::typed(py::object(staged["valid_ring"]).ptr(), NPY_UINT8, 2, false, Who{nullptr, "State"}, "valid_ring");
        // These sizes come from the staged array itself and hide the outer W, so the walk below
        // follows the real extent of the flags.
        const npy_intp W = PyArray_DIM(flags, 0), N = PyArray_DIM(flags, 1);
        const uint8_t* f = ka::data<const uint8_t>(flags);
        const int64_t* n = ka::staged<int64_t>(staged, "nobs", NPY_INT64, -1, N);
        // Without a staged count every row is taken as filled, and only the tally against nobs is
        // tested.
        const npy_intp filled = staged.contains("count") ? std::min<npy_intp>(W, staged["count"].cast<npy_intp>()) : W;
        for (npy_intp i = 0; i < N; ++i) {
            int64_t c = 0;
            for (npy_intp r = 0; r < W; ++r) {
                if (f[r * N + i] == 0) continue;
                // A filling window is written from row 0 upward, so rows from `filled` on have
                // held no sample yet. With W = 5 and count 3, a flag in row 3 or 4 is refused.
                if (r >= filled)
                    tmn::raise(PyExc_ValueError, "State key 'valid_ring' flags slots beyond the filled count");
                ++c;
            }
            // nobs is the number of valid samples in the window, so a column with flags 1, 0, 1
            // needs nobs 2. A different figure would give the statistics a wrong denominator.
            if (c != n[i])
                tmn::raise(PyExc_ValueError, "State key 'nobs' does not match the flags of 'valid_ring'");
        }
    }
    if (staged.contains("k")) {
        py::object k = staged["k"];
        // Compared as Python objects, before any narrowing to 32 bits, so a huge value is refused
        // here and cannot wrap into the valid range.
        if (k < py::int_(1) || k > py::int_(kMaxOrder))
            tmn::raise(PyExc_ValueError, "State key 'k' must lie in [1, " + std::to_string(kMaxOrder) +
                                             "]; got " + tmn::str(k));
    }
}

// The moment restores states without "sum_1" by summing the flagged ring
// entries of each slot.
void moment_set_state(py::object self, py::object state) {
    tmn::lbind::restore_deriving(g_cls[Moment], self, state, {"sum_1"}, [self](py::handle st, py::dict& into) {
        py::dict kw;
        kw["dtype"] = g_np.attr("float64");
        py::object ring = g_np.attr("asarray")(st["ring"], **kw);
        py::object flags = g_np.attr("asarray")(st["valid_ring"]);
        py::object shape = self.attr("_ring").attr("shape");
        py::object ring_shape = ring.attr("shape"), flags_shape = flags.attr("shape");
        // With a ring or flags of another shape than the instance's, nothing is derived and the
        // function reports false; a sum over them would not have one entry per slot.
        if (!ring_shape.equal(shape) || !flags_shape.equal(shape)) return false;
        // `__ne__` is called by name to get an elementwise array; pybind11's own comparison
        // helpers return a single bool. Unflagged entries count as 0.0, so a column 2, 9, 4 with
        // flags 1, 0, 1 sums to 6.
        py::object picked = g_np.attr("where")(flags.attr("__ne__")(0), ring, 0.0);
        into["sum_1"] = picked.attr("sum")(py::arg("axis") = 0);
        return true;
    });
}

}  // namespace

TMN_MODULE(deep_cumulants, m) {
    // The NumPy C API works through a function table that has to be loaded before the first array
    // call.
    tmn::import_numpy();
    m.doc() =
        "Skewness and kurtosis rotations: rolling population skewness, Fisher excess kurtosis, "
        "their standardised forms and the rolling k-th centred moment. Every operator keeps, per "
        "instrument, a circular ring of the last W values with running power-sum accumulators "
        "and O(1) eviction (the k-th moment rescans its window, O(W)). A NaN sample skips its "
        "contribution to the sums (skip-and-renormalize): the validity of each ring slot is held "
        "in a uint8 ring and the per-instrument count of currently valid samples, nobs, in an "
        "int64 vector; eviction subtracts a slot only when that slot was valid and decrements "
        "nobs in the same step. The output is NaN when the current input is NaN, when nobs is "
        "below the operator's floor, or when the kernel's guard triggers (second central moment "
        "0, or a non-finite statistic). Moments are population moments with nobs as the "
        "denominator; the standardised forms divide by sqrt(6/nobs) (skewness) or sqrt(24/nobs) "
        "(excess kurtosis).";
    py::module_ np = tmn::family::bind_numpy(m);
    g_np = np.inc_ref();
    py::object rotation_base = tmn::family::rotation_base(m);
    py::object mixin = tmn::family::longitudinal_mixin(m);

    // The names have to be in place before any instance can step, since `compute` passes them
    // straight to the attribute lookups.
    names.window = intern("window");
    names.head = intern("_head");
    names.count = intern("_count");
    names.n_alloc = intern("_n_alloc");
    names.ring = intern("_ring");
    names.valid_ring = intern("_valid_ring");
    names.nobs = intern("_nobs");
    names.k = intern("_k");
    names.sums[0] = intern("_sum_1");
    names.sums[1] = intern("_sum_2");
    names.sums[2] = intern("_sum_3");
    names.sums[3] = intern("_sum_4");
    names.sum_k = intern("_sum_k");

    for (int op = 0; op < kOps; ++op) {
        tmn::family::module_function(m, &dispatch_defs[op], kInfo[op].kernel);
    }

    // _DeepCumulantBase
    {
        py::dict ns = tmn::class_namespace(
            m, "Base of the ring-buffer operators with power-sum accumulators.\n\n"
               "Skip-and-renormalize: the valid ring tracks per-slot validity, nobs the "
               "per-instrument count of currently valid window samples.");
        // Empty here because the base holds no sums of its own; each operator class below sets its
        // full lists.
        ns["_STATE_KEYS"] = py::tuple();
        ns["_ARRAY_KEYS"] = py::tuple();
        ns["_CORE_ARRAY_KEYS"] = key_tuple({"ring", "valid_ring", "nobs"});
        ns["_MIN_PERIODS"] = 1;
        ns["__init__"] = tmn::method_object("__init__", &base_init, py::arg("window"), py::arg("N_alloc"));
        // Reads `_MIN_PERIODS` through the instance, so an operator's own value takes precedence
        // over the base's 1.
        ns["min_periods"] = read_only(py::cpp_function(
            [](py::object self) { return self.attr("_MIN_PERIODS"); }, py::name("min_periods")));
        ns["_reset"] = tmn::method_object("_reset", &base_reset);
        ns["_validate_state"] = tmn::method_object("_validate_state", &validate_state, py::arg("state"));
        // The base has to exist before the loop below, which puts it in the bases of each operator
        // and whose constructors reach base_init through it.
        g_base = tmn::make_class(m, "_DeepCumulantBase", py::make_tuple(mixin, rotation_base), ns).release();
    }

    // The operators, in the order of the family's table.
    for (int i = 0; i < kOps; ++i) {
        const Op op = static_cast<Op>(i);
        const OpInfo& info = kInfo[op];
        py::dict ns = tmn::class_namespace(m, info.doc);
        ns["_name"] = info.name;
        ns["arity"] = 1;
        if (op == Moment) {
            // The order k is part of the state, because `_sum_k` and the ring only make sense
            // together with the order they were built for.
            ns["_STATE_KEYS"] = key_tuple({"ring", "valid_ring", "sum_1", "sum_k", "nobs", "head", "count", "k"});
            ns["_ARRAY_KEYS"] = key_tuple({"ring", "sum_1", "sum_k"});
            ns["__init__"] = tmn::method_object(
                "__init__",
                [](py::object self, py::object window, py::object n_alloc, py::object k) {
                    // A bad window is reported first, a bad order before anything is allocated.
                    tmn::family::check_window(window);
                    py::int_ order = checked_order(k);
                    // super() is given its class explicitly because a C++ function has no
                    // `__class__` cell for the short form. Naming the fixed class, not the type of
                    // self, also keeps a Python subclass from calling back into this same
                    // constructor.
                    tmn::builtins().attr("super")(g_cls[Moment], self).attr("__init__")(window, n_alloc);
                    self.attr("_k") = order;
                    init_sums(Moment, self, n_alloc);
                },
                py::arg("window"), py::arg("N_alloc"), py::arg("k") = 2);
            ns["min_periods"] = read_only(py::cpp_function(
                [](py::object self) {
                    // The floor is k + 1 samples, never less than 2: order 1 gives 2 and order 3
                    // gives 4.
                    py::object k1 = py::object(self.attr("_k")) + py::int_(1);
                    return k1 < py::int_(2) ? py::object(py::int_(2)) : k1;
                },
                py::name("min_periods")));
            ns["set_state"] = tmn::method_object("set_state", &moment_set_state, py::arg("state"));
        } else {
            ns["_MIN_PERIODS"] = info.min_periods;
            if (info.nsums == 3) {
                ns["_STATE_KEYS"] = key_tuple({"ring", "valid_ring", "sum_1", "sum_2", "sum_3", "nobs", "head", "count"});
                ns["_ARRAY_KEYS"] = key_tuple({"ring", "sum_1", "sum_2", "sum_3"});
            } else {
                ns["_STATE_KEYS"] =
                    key_tuple({"ring", "valid_ring", "sum_1", "sum_2", "sum_3", "sum_4", "nobs", "head", "count"});
                ns["_ARRAY_KEYS"] = key_tuple({"ring", "sum_1", "sum_2", "sum_3", "sum_4"});
            }
            ns["__init__"] = tmn::method_object(
                "__init__",
                [op](py::object self, py::object window, py::object n_alloc) {
                    // `op` is captured by value since this function outlives the loop pass that
                    // creates it.
                    tmn::builtins().attr("super")(g_cls[op], self).attr("__init__")(window, n_alloc);
                    init_sums(op, self, n_alloc);
                },
                py::arg("window"), py::arg("N_alloc"));
        }
        // Overrides the base's reset so that the sums are cleared too; reset_sums calls base_reset
        // itself for the rings and counters.
        ns["_reset"] = tmn::method_object("_reset", [op](py::object self) { reset_sums(op, self); });
        ns["compute"] = tmn::fastcall_method(&compute_defs[op]);
        ns["batch_reference"] =
            tmn::family::reference_method(kRefModule, std::string(info.name) + "_batch_reference");
        g_cls[op] = tmn::make_class(m, info.cls, py::make_tuple(g_base), ns).release();
    }

    // Parameter schemas and the family registry.
    py::dict window_schema = tmn::family::window_schema();
    py::dict window_k_schema = tmn::family::window_schema();
    py::dict k_facts;
    k_facts["type"] = "int";
    k_facts["min"] = 1;
    // The default order 2 is written separately here, in the constructor's argument and in the
    // factory's defaults; the three have to change together.
    k_facts["default"] = 2;
    window_k_schema["k"] = k_facts;
    m.attr("_WINDOW_SCHEMA") = window_schema;
    m.attr("_WINDOW_K_SCHEMA") = window_k_schema;

    // Sets the insertion order of the registry, and with it the order in which Python code
    // iterates over the operators.
    const Op order[] = {Skew, Kurt, Moment, StdSkew, StdKurt};
    py::dict registry;
    for (Op op : order) {
        // Borrowing adds a reference of its own, so the release at the end of the pass leaves the
        // one held by g_cls intact.
        py::object cls = py::reinterpret_borrow<py::object>(g_cls[op]);
        const std::string fname = std::string(kInfo[op].name) + "_factory";
        py::dict entry;
        if (op == Moment) {
            entry["factory"] = tmn::lbind::make_factory(fname, cls, {"window", "N_alloc", "k"}, 2,
                                                        {py::int_(2)}, 2);
            entry["schema"] = window_k_schema;
        } else {
            entry["factory"] = tmn::lbind::make_factory(fname, cls, {"window", "N_alloc"}, 2, {}, 2);
            entry["schema"] = window_schema;
        }
        registry[kInfo[op].name] = entry;
    }
    m.attr("DEEP_CUMULANT_ROTATIONS") = registry;
}
