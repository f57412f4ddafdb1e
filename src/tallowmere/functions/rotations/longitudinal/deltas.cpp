// Delta rotations: nine operators that compare each instrument's current
// value with its own history. Five lookback operators relate it to the value
// `window` rows earlier (percentage change, difference, log return, log1p of
// the absolute and of the signed change); four window operators subtract a
// rolling statistic of the last `window` rows (mean from a running sum;
// median, minimum and maximum from a sorted copy of each window).
//
// `compute` is a raw fastcall method that runs the class's kernel straight
// from C++; the `_dispatch_*` functions are the kernels reachable from
// Python. Every array a kernel touches is checked against the instance's
// sizes first, so a restored or hand-edited state can at worst be refused.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kernels/delta_kernels.hpp"
#include "py/instance_hooks.hpp"
#include "py/kernel_args.hpp"
#include "py/module_entry.hpp"
#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"
#include "py/pyref.hpp"
#include "py/rotation_family.hpp"
#include "py/rotation_lane.hpp"
#include "py/state_staging.hpp"
#include "py/step_lock.hpp"

namespace py = pybind11;
namespace dk = tmn::delta;
namespace ka = tmn::kargs;
namespace fam = tmn::family;
using dk::Change;
using ka::Who;

namespace {

using fam::kMaxWindow;
// Dotted path handed to `fam::batch_reference_method` at module init; the one method object made
// from it becomes `batch_reference` on all nine operator classes.
constexpr const char* kRefModule = "tallowmere.functions.rotations.batch_references.longitudinal.deltas";

// Attribute names interned once at module init and used for every lookup by the native steps. The
// struct is filled by position, so a field added or moved here needs the same change in the
// initialiser in `TMN_MODULE`, or a step would read another attribute.
struct Names {
    PyObject *window, *head, *count, *total_steps, *ring, *valid_ring, *nobs, *running_sum,
        *sorted_data, *sorted_lens, *stat_code, *n_alloc, *get_lookback, *insert, *lookback_ready,
        *rebuild_sorted;
};
Names names;

// Plain handles have no destructor, so nothing is decref'd at static destruction, when the
// interpreter may already be gone. Each one is given its own reference during module init and
// keeps it for the life of the process.
py::handle g_np;
py::handle g_lookback_base, g_acc_base, g_sorted_base;
// _LookbackBase's own hooks; a subclass that replaces one takes the general path.
PyObject* g_hooks[3] = {nullptr, nullptr, nullptr};
// _SortedDeltaBase's own _rebuild_sorted; a restore without sorted windows
// runs a replacement of it.
PyObject* g_rebuild_hook = nullptr;

py::object np_zeros(py::object shape, const char* dtype) { return g_np.attr("zeros")(shape, g_np.attr(dtype)); }

// Python arithmetic on counters of any integer kind.
py::object py_mod(py::handle a, py::handle b) { return tmn::steal(PyNumber_Remainder(a.ptr(), b.ptr())); }
py::object plus_one(py::handle a) { return tmn::steal(PyNumber_Add(a.ptr(), py::int_(1).ptr())); }

// Asks for a one-dimensional array of the given type. The length is compared with N only when N is
// positive, so a call for zero instruments still has its types checked but may pass an array of
// any length.
PyArrayObject* vec(PyObject* o, int type, bool writeable, int64_t N, const Who& who, const char* what) {
    PyArrayObject* a = ka::typed(o, type, 1, writeable, who, what);
    if (N > 0) ka::need_len(a, N, who, what);
    return a;
}

// The two-dimensional counterpart of `vec`, always asking for a writeable array because the
// kernels update their tables in place. The caller gives the axis order: rings are (W, N), sorted
// windows are (N, W).
PyArrayObject* table(PyObject* o, int type, int64_t rows, int64_t cols, const Who& who, const char* what) {
    PyArrayObject* a = ka::typed(o, type, 2, true, who, what);
    if (rows > 0 && cols > 0) ka::need_shape(a, rows, cols, who, what);
    return a;
}

// W is checked first because `pos` and `count` only have a meaning relative to it. With no
// instruments nothing is checked, as the kernels are then not run at all.
void window_args(int64_t N, int64_t W, int64_t pos, int64_t count, const Who& who) {
    if (N <= 0) return;
    ka::need_window(W, who);
    ka::need_pos(pos, W, who);
    ka::need_count(count, W, who);
}

// ---------------------------------------------------------------- lookback kernels

template <Change K>
void run_lookback(const double* x, const double* old, double* out, int64_t N) {
    // The pointers were checked while Python was still locked out. From here to the end of the
    // scope only raw memory may be used, never a Python object.
    tmn::unlocked nogil;
    dk::lookback<K>(x, old, out, N);
}

// Checks x, old and out against N, then runs the kernel.
template <Change K>
void checked_lookback(PyObject* x, PyObject* old, PyObject* out, int64_t N, const Who& who) {
    // x and old may be read-only, out must be writeable. All three are checked before the kernel
    // writes its first value, so a bad array leaves `out` as it was. With N of zero or less the
    // function ends after the type checks and `out` is not touched.
    PyArrayObject* xa = vec(x, NPY_FLOAT64, false, N, who, "x");
    PyArrayObject* oa = vec(old, NPY_FLOAT64, false, N, who, "old");
    PyArrayObject* ua = vec(out, NPY_FLOAT64, true, N, who, "out");
    if (N > 0) run_lookback<K>(ka::data<double>(xa), ka::data<double>(oa), ka::data<double>(ua), N);
}

// Gives each instantiation of `dispatch_lookback` the Python name it reports in errors. The empty
// string after the switch is only reached by a value outside the five listed changes.
template <Change K>
constexpr const char* change_name() {
    switch (K) {
        case Change::PctChange: return "_dispatch_pct_change";
        case Change::Difference: return "_dispatch_difference";
        case Change::LogReturn: return "_dispatch_log_return";
        case Change::Log1pAbsDiff: return "_dispatch_log1p_abs_diff";
        case Change::SignedLog1pDiff: return "_dispatch_signed_log1p_diff";
    }
    return "";
}

// The order here fixes the indices used on the bound array: `dispatch_lookback` reads x from a[0]
// and N from a[3]. The other parameter lists work the same way, so a reordered name needs its
// index changed too.
constexpr const char* kLookbackParams[] = {"x", "old", "out", "N"};

template <Change K>
tmn::ref dispatch_lookback(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Being a static inside a template, this is one `Who` per change, each with its own function
    // name. Its instance pointer is null because a module-level kernel has no rotation object
    // behind it.
    static const Who who{nullptr, change_name<K>()};
    PyObject* a[4];
    ka::bind(who.fname, kLookbackParams, args, nargs, kwnames, a);
    checked_lookback<K>(a[0], a[1], a[2], ka::as_i64(a[3], who, "N"), who);
    return tmn::ref::borrow(Py_None);
}

// ---------------------------------------------------------------- window kernels

constexpr const char* kMeanParams[] = {"x", "ring", "valid_ring", "rsum", "nobs", "out", "N", "W", "pos", "count"};
// The scan keeps no running sum, so every argument after `valid_ring` sits one place earlier than
// in the mean list: `out` is a[4] here and a[5] there.
constexpr const char* kScanParams[] = {"x", "ring", "valid_ring", "nobs", "out", "N", "W", "pos", "count"};
// The sorted kernel takes one code for its statistic, while the scans have one function for each
// statistic.
constexpr const char* kSortedParams[] = {"x",   "ring", "valid_ring", "nobs", "sorted_data", "sorted_lens",
                                         "out", "N",    "W",          "pos",  "count",       "stat_code"};

// Bare pointers into arrays owned elsewhere. Whoever asks for a `Ring` must keep the three array
// objects alive for as long as it is used.
struct Ring {
    double* ring;
    uint8_t* valid;
    int64_t* nobs;
};

// Both tables are laid out one row per step and one column per instrument, so the newest row is
// contiguous. Braced initialisation evaluates left to right, so a call with several bad arrays
// reports the ring first, then the validity ring, then `nobs`.
Ring checked_ring(PyObject* ring, PyObject* valid, PyObject* nobs, int64_t N, int64_t W, const Who& who) {
    return Ring{ka::data<double>(table(ring, NPY_FLOAT64, W, N, who, "ring")),
                ka::data<uint8_t>(table(valid, NPY_UINT8, W, N, who, "valid_ring")),
                ka::data<int64_t>(vec(nobs, NPY_INT64, true, N, who, "nobs"))};
}

void mean_step(PyObject* x, PyObject* ring, PyObject* valid, PyObject* rsum, PyObject* nobs, PyObject* out,
               int64_t N, int64_t W, int64_t pos, int64_t count, const Who& who) {
    // Shared by `_dispatch_mean_delta` and the class's `compute`. `pos` is the ring row to replace
    // and `count` the fill level before this step. The function never advances the counters; that
    // is left to the caller once it has returned.
    window_args(N, W, pos, count, who);
    const double* xp = ka::data<double>(vec(x, NPY_FLOAT64, false, N, who, "x"));
    double* rp = ka::data<double>(vec(rsum, NPY_FLOAT64, true, N, who, "rsum"));
    double* op = ka::data<double>(vec(out, NPY_FLOAT64, true, N, who, "out"));
    const Ring r = checked_ring(ring, valid, nobs, N, W, who);
    if (N <= 0) return;
    // The step writes the window means into out before it subtracts them
    // from x: one buffer as both (an instance's own output buffer fed back as
    // its input) steps a copy of the row.
    std::vector<double> x_copy;
    if (tmn::doubles_overlap(xp, op, N)) {
        // The copy is made while no state has changed yet, so a failed allocation leaves the ring,
        // sum and output as they were. The vector is declared outside the `if` because `xp` points
        // into it until the kernel ends.
        x_copy.assign(xp, xp + N);
        xp = x_copy.data();
    }
    tmn::unlocked nogil;
    dk::mean_delta_step(xp, r.ring, r.valid, rp, r.nobs, op, N, W, pos, count);
}

tmn::ref dispatch_mean(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Who who{nullptr, "_dispatch_mean_delta"};
    PyObject* a[10];
    ka::bind(who.fname, kMeanParams, args, nargs, kwnames, a);
    // The integers are converted here, before `mean_step` looks at any array, so a bad N or W is
    // reported ahead of a bad buffer.
    mean_step(a[0], a[1], a[2], a[3], a[4], a[5], ka::as_i64(a[6], who, "N"), ka::as_i64(a[7], who, "W"),
              ka::as_i64(a[8], who, "pos"), ka::as_i64(a[9], who, "count"), who);
    return tmn::ref::borrow(Py_None);
}

void sorted_step(PyObject* x, PyObject* ring, PyObject* valid, PyObject* nobs, PyObject* sorted,
                 PyObject* lens, PyObject* out, int64_t N, int64_t W, int64_t pos, int64_t count,
                 int64_t code, const Who& who) {
    // The kernel takes a 32-bit code, and the cast at the end would wrap silently. For example
    // 4294967296 would become 0 and run as a minimum instead of being refused.
    if (code < std::numeric_limits<int32_t>::min() || code > std::numeric_limits<int32_t>::max())
        ka::fail(PyExc_OverflowError, who, "stat_code does not fit a signed 32-bit integer");
    window_args(N, W, pos, count, who);
    const double* xp = ka::data<double>(vec(x, NPY_FLOAT64, false, N, who, "x"));
    // The shape is the reverse of the ring's: one row per instrument with room for W values, of
    // which `sorted_lens` says how many are in use. Each instrument's window is thus contiguous
    // and can be kept in order by itself.
    double* sp = ka::data<double>(table(sorted, NPY_FLOAT64, N, W, who, "sorted_data"));
    int64_t* lp = ka::data<int64_t>(vec(lens, NPY_INT64, true, N, who, "sorted_lens"));
    double* op = ka::data<double>(vec(out, NPY_FLOAT64, true, N, who, "out"));
    const Ring r = checked_ring(ring, valid, nobs, N, W, who);
    if (N <= 0) return;
    tmn::unlocked nogil;
    dk::sorted_delta_step(xp, r.ring, r.valid, r.nobs, sp, lp, op, N, W, pos, count, static_cast<int32_t>(code));
}

tmn::ref dispatch_sorted(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Who who{nullptr, "_dispatch_sorted_delta"};
    PyObject* a[12];
    ka::bind(who.fname, kSortedParams, args, nargs, kwnames, a);
    // `a` follows `kSortedParams`: seven arrays, then five integers, with `stat_code` last.
    sorted_step(a[0], a[1], a[2], a[3], a[4], a[5], a[6], ka::as_i64(a[7], who, "N"), ka::as_i64(a[8], who, "W"),
                ka::as_i64(a[9], who, "pos"), ka::as_i64(a[10], who, "count"),
                ka::as_i64(a[11], who, "stat_code"), who);
    return tmn::ref::borrow(Py_None);
}

template <dk::Stat S>
constexpr const char* scan_name() {
    return S == dk::Stat::Median ? "_dispatch_median_delta"
           : S == dk::Stat::Min  ? "_dispatch_min_delta"
                                 : "_dispatch_max_delta";
}

template <dk::Stat S>
tmn::ref dispatch_scan(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The statistic is a template argument, so it is not passed from Python; the function name
    // alone selects it. Unlike the sorted step, this one reads its answer from the ring columns
    // and needs no sorted arrays.
    static const Who who{nullptr, scan_name<S>()};
    PyObject* a[9];
    ka::bind(who.fname, kScanParams, args, nargs, kwnames, a);
    const int64_t N = ka::as_i64(a[5], who, "N"), W = ka::as_i64(a[6], who, "W"),
                  pos = ka::as_i64(a[7], who, "pos"), count = ka::as_i64(a[8], who, "count");
    window_args(N, W, pos, count, who);
    const double* xp = ka::data<double>(vec(a[0], NPY_FLOAT64, false, N, who, "x"));
    double* op = ka::data<double>(vec(a[4], NPY_FLOAT64, true, N, who, "out"));
    const Ring r = checked_ring(a[1], a[2], a[3], N, W, who);
    if (N <= 0) return tmn::ref::borrow(Py_None);
    // Taken before anything changes: a failed allocation is a MemoryError
    // with the ring untouched, never a row of NaN.
    std::vector<double> scratch(S == dk::Stat::Median ? static_cast<size_t>(W) : 0);
    tmn::unlocked nogil;
    dk::scan_delta_step(xp, r.ring, r.valid, r.nobs, op, N, W, pos, count, S, scratch.data());
    return tmn::ref::borrow(Py_None);
}

// ---------------------------------------------------------------- lookback operators

void lookback_init(py::object self, py::object window, py::object n_alloc, py::kwargs kwargs) {
    // Runs before any attribute is set, so a refused window raises without a half-built ring on
    // the instance.
    fam::check_window(window);
    py::dict kw(kwargs);
    kw["N_alloc"] = n_alloc;
    // `super` is given `_LookbackBase` itself, not the type of `self`. For an operator class the
    // lookup then goes on after the base in the method order; with the instance's own type it
    // would come back to this function and recurse.
    tmn::builtins().attr("super")(g_lookback_base, self).attr("__init__")(**kw);
    self.attr("window") = window;
    // One row per step and one column per instrument. The zeros are placeholders that are never
    // used as past values: the operator only becomes ready once every row has been overwritten.
    self.attr("_ring") = np_zeros(py::make_tuple(window, n_alloc), "float64");
    self.attr("_head") = py::int_(0);
    self.attr("_count") = py::int_(0);
    self.attr("_total_steps") = py::int_(0);
}

py::object get_lookback(py::object self) {
    // `_head` counts steps without wrapping, so its remainder is the row due to be overwritten
    // next, which is the oldest. With window 3 and head 5 this is row 2, written at step 2, three
    // rows back.
    py::object row = py_mod(py::getattr(self, "_head"), py::getattr(self, "window"));
    // Indexing gives a view of the ring. Without the copy, the `_insert` that follows would
    // overwrite the old values with the current ones and every change would come out as zero.
    return self.attr("_ring")[row].attr("copy")();
}

void insert(py::object self, py::object x) {
    // `compute` holds the guard of the same instance when it calls this hook on the general path,
    // so the guard has to allow nesting.
    tmn::StepGuard step(self);
    py::object window = self.attr("window");
    py::object head = self.attr("_head");
    // The row is written before the head moves, so `_get_lookback` and `_insert` refer to the same
    // row within a step. A caller that wants the old value must therefore ask for it first.
    self.attr("_ring")[py_mod(head, window)] = x;
    self.attr("_head") = plus_one(head);
    py::object c = plus_one(self.attr("_count"));
    // The fill level stops at the window while the head goes on growing: with window 3 the counts
    // run 1, 2, 3, 3. `_validate_state` relies on exactly this relation.
    self.attr("_count") = c > window ? window : c;
    self.attr("_total_steps") = plus_one(self.attr("_total_steps"));
}

void lookback_reset(py::object self) {
    // The ring is cleared in place and keeps its array object. All three counters must go back
    // together, since a state whose head and total differ is refused on restore.
    tmn::StepGuard step(self);
    self.attr("_ring").attr("fill")(0.0);
    self.attr("_head") = py::int_(0);
    self.attr("_count") = py::int_(0);
    self.attr("_total_steps") = py::int_(0);
}

// The counters move together: the fill level follows the step count and
// the two step counters are one.
void lookback_validate(py::object self, py::dict staged) {
    // Takes the staged entries, not the attributes, so a bad state can be refused while the
    // instance is unchanged. The expected count is the smaller of head and window: with window 5,
    // head 2 needs count 2 and head 7 needs count 5.
    py::object window = self.attr("window");
    py::object head = staged["head"], count = staged["count"], total = staged["total_steps"];
    py::object expect = head < window ? head : window;
    if (!count.equal(expect))
        tmn::raise(PyExc_ValueError, "State key 'count' is " + tmn::str(count) + "; expected " +
                                         tmn::str(expect) + " for head " + tmn::str(head) + " and window " +
                                         tmn::str(window));
    // `_insert` and the native step raise both counters by one and `_reset` clears both, so they
    // can only differ in a state that no step sequence produced. Readiness is taken from the total
    // and the row from the head; a mismatch would relate x to the wrong row.
    if (!total.equal(head))
        tmn::raise(PyExc_ValueError, "State key 'total_steps' is " + tmn::str(total) + "; expected " +
                                         tmn::str(head) + ", the value of 'head'");
}

// A subclass's own ring handling: the documented sequence of hooks.
template <Change K>
[[gnu::cold, gnu::noinline]] void hooked_lookback(PyObject* self_obj, PyObject* x_obj, PyObject* out_obj, int64_t N,
                                                  const Who& who) {
    // The order matters: the old row is fetched before `_insert` replaces it, and readiness is
    // asked after, when the total already includes this step. With window 3 the fourth step sees a
    // total of 4 and is the first to give values.
    const py::handle self(self_obj), x(x_obj);
    py::object old = ka::get(self, names.get_lookback)();
    ka::get(self, names.insert)(x);
    if (tmn::truthy(ka::get(self, names.lookback_ready)))
        checked_lookback<K>(x.ptr(), old.ptr(), out_obj, N, who);
    else
        py::handle(out_obj).attr("fill")(py::float_(dk::kNaN));
}

// Whether the row may run the base's hooks natively: the class keeps all
// three and the instance replaces neither method in its own dictionary
// (where attribute lookup finds it first; `_lookback_ready` is read-only).
bool own_hooks(PyObject* self) {
    // `_PyType_Lookup` walks the method order without running descriptors, so `_lookback_ready` is
    // compared as the property object itself and is not evaluated. Equality is by identity: even a
    // replacement that behaves the same sends the row down the general path.
    PyTypeObject* t = Py_TYPE(self);
    return _PyType_Lookup(t, names.get_lookback) == g_hooks[0] && _PyType_Lookup(t, names.insert) == g_hooks[1] &&
           _PyType_Lookup(t, names.lookback_ready) == g_hooks[2] &&
           !tmn::instance_shadows(self, {names.get_lookback, names.insert});
}

template <Change K>
tmn::ref lookback_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Native form of the hook sequence. Everything that can be refused is checked first, then the
    // kernel updates ring and output, and the counters are written last. A step refused by a check
    // therefore leaves the instance as it was and can be repeated.
    const ka::ComputeRef call = ka::compute_ref(args, nargs, kwnames);
    // Taken before the counters are read and held until they are written back, so the row chosen
    // from the head still belongs to this step when the kernel writes it.
    tmn::StepGuard step(call.self);
    PyObject* const self = call.self;
    const Who& who = call.who;
    const int64_t N = call.N;
    PyObject* const out_obj = call.out;
    // The hooks do their own counting through `_insert`, so this path returns without touching the
    // counters. Advancing them below as well would count the step twice.
    if (!own_hooks(self)) {
        hooked_lookback<K>(self, call.x.get(), out_obj, N, who);
        return ka::zero_ref();
    }
    const ka::Counters c = ka::counters_ref(self, names.window, names.head, names.count);
    const int64_t total = ka::attr_i64(self, names.total_steps, who, "_total_steps");
    // The largest 64-bit value is refused because the step needs `total + 1`, which would overflow
    // a signed integer.
    if (total < 0 || total == std::numeric_limits<int64_t>::max())
        ka::fail(PyExc_ValueError, who, "_total_steps " + std::to_string(total) + " out of range");
    // This reference keeps the array alive while the interpreter lock is released, even if another
    // thread rebinds `_ring` on the instance.
    const tmn::ref ring_obj = ka::get_ref(self, names.ring);
    double* ring = ka::data<double>(table(ring_obj.get(), NPY_FLOAT64, c.W, N, who, "ring"));
    const double* xp = ka::data<double>(vec(call.x.get(), NPY_FLOAT64, false, N, who, "x"));
    PyArrayObject* out = vec(out_obj, NPY_FLOAT64, true, N, who, "out");
    double* op = ka::data<double>(out);
    const int64_t out_len = PyArray_DIM(out, 0);
    // `total + 1` is the step count after this row, so the test equals `_lookback_ready` asked
    // after `_insert`. With window 3, a total of 2 gives 3 > 3, not ready, and a total of 3 gives
    // 4 > 3, ready.
    const bool ready = total + 1 > c.W;
    {
        tmn::unlocked nogil;
        // The kernel gets the row to be replaced: with head 7, window 5 and N 4 it is row 2,
        // starting at element 8. Nothing else here stores x, so this one call both reads the old
        // values and puts the new ones in their place.
        if (N > 0) dk::lookback_step<K>(xp, ring + (c.head % c.W) * N, op, N, ready);
        // The general path fills the whole buffer with NaN during warm-up, so the native path also
        // covers what lies beyond N. With N 3 and a buffer of 5, this writes elements 3 and 4.
        // Once ready, both paths leave the tail alone.
        if (!ready)
            for (int64_t i = N > 0 ? N : 0; i < out_len; ++i) op[i] = dk::kNaN;
    }
    // Reached only when the kernel has run. Both counters must move in the same step, or
    // `_validate_state` would refuse the state saved from this instance.
    ka::advance_ref(self, c, names.head, names.count);
    ka::set_i64(self, names.total_steps, total + 1);
    return ka::zero_ref();
}

// ---------------------------------------------------------------- window operators

tmn::ref mean_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const ka::ComputeRef call = ka::compute_ref(args, nargs, kwnames);
    tmn::StepGuard step(call.self);
    const ka::Counters c = ka::counters_ref(call.self, names.window, names.head, names.count);
    // Owned references, held to the end of the function because `mean_step` works on raw pointers
    // with the interpreter lock released.
    const tmn::ref ring = ka::get_ref(call.self, names.ring), valid = ka::get_ref(call.self, names.valid_ring),
                   rsum = ka::get_ref(call.self, names.running_sum), nobs = ka::get_ref(call.self, names.nobs);
    // Passes the row about to be replaced and the fill level before this row is added. Any refusal
    // leaves by exception, so the advance below is skipped and the counters still describe the
    // ring.
    mean_step(call.x.get(), ring.get(), valid.get(), rsum.get(), nobs.get(), call.out, call.N, c.W, c.head % c.W,
              c.count, call.who);
    ka::advance_ref(call.self, c, names.head, names.count);
    return ka::zero_ref();
}

tmn::ref sorted_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const ka::ComputeRef call = ka::compute_ref(args, nargs, kwnames);
    tmn::StepGuard step(call.self);
    const ka::Counters c = ka::counters_ref(call.self, names.window, names.head, names.count);
    // Read from the instance at each step, so ordinary attribute lookup picks the statistic: the
    // three operator classes share this function and differ only in their `_stat_code`.
    const int64_t code = ka::attr_i64(call.self, names.stat_code, call.who, "_stat_code");
    const tmn::ref ring = ka::get_ref(call.self, names.ring), valid = ka::get_ref(call.self, names.valid_ring),
                   nobs = ka::get_ref(call.self, names.nobs), sorted = ka::get_ref(call.self, names.sorted_data),
                   lens = ka::get_ref(call.self, names.sorted_lens);
    sorted_step(call.x.get(), ring.get(), valid.get(), nobs.get(), sorted.get(), lens.get(), call.out, call.N, c.W,
                c.head % c.W, c.count, code, call.who);
    ka::advance_ref(call.self, c, names.head, names.count);
    return ka::zero_ref();
}

// The sorted windows of an instance's own ring, checked against its sizes.
struct SortedArrays {
    // Owns the four arrays that the pointers below refer to, so the struct can outlive the handles
    // it was made from. The pointers are valid only as long as these references are held.
    py::object hold[4];
    double* ring;
    uint8_t* valid;
    double* sorted;
    int64_t* lens;
};

SortedArrays sorted_arrays(py::handle ring, py::handle valid, py::handle sorted, py::handle lens, int64_t W,
                           int64_t N, const Who& who) {
    SortedArrays s;
    // `rebuild_sorted` passes freshly fetched attributes that are temporaries and die at the end
    // of the call expression. Taking references here keeps the arrays alive for the kernel.
    s.hold[0] = py::reinterpret_borrow<py::object>(ring);
    s.hold[1] = py::reinterpret_borrow<py::object>(valid);
    s.hold[2] = py::reinterpret_borrow<py::object>(sorted);
    s.hold[3] = py::reinterpret_borrow<py::object>(lens);
    s.ring = ka::data<double>(table(ring.ptr(), NPY_FLOAT64, W, N, who, "ring"));
    s.valid = ka::data<uint8_t>(table(valid.ptr(), NPY_UINT8, W, N, who, "valid_ring"));
    s.sorted = ka::data<double>(table(sorted.ptr(), NPY_FLOAT64, N, W, who, "sorted_data"));
    s.lens = ka::data<int64_t>(vec(lens.ptr(), NPY_INT64, true, N, who, "sorted_lens"));
    return s;
}

void rebuild_sorted(py::object self) {
    tmn::StepGuard step(self);
    const Who who{self.ptr(), nullptr};
    const int64_t W = ka::as_i64(ka::get(self, names.window).ptr(), who, "window");
    // The width comes from `_n_alloc`, not from a caller's N, so every allocated instrument is
    // rebuilt, including ones that the last step did not cover.
    const int64_t N = ka::as_i64(ka::get(self, names.n_alloc).ptr(), who, "_n_alloc");
    if (N <= 0) return;
    ka::need_window(W, who);
    SortedArrays s = sorted_arrays(ka::get(self, names.ring), ka::get(self, names.valid_ring),
                                   ka::get(self, names.sorted_data), ka::get(self, names.sorted_lens), W, N, who);
    tmn::unlocked nogil;
    dk::rebuild_sorted(s.ring, s.valid, s.sorted, s.lens, N, W);
}

// The five ring entries, then the sorted windows: checked against the ring
// when the state carries them, else rebuilt from it; all before anything
// is restored.
void sorted_set_state(py::object self, py::object state) {
    // Works on a staged copy: entries are collected, validated and completed first, and only the
    // `copyto` loop starts to change the instance. A state refused before that leaves the running
    // windows intact.
    tmn::StepGuard guard(self);
    tmn::staging::require_mapping(state);
    const int64_t W = ka::instance_window(self, names.window);
    static constexpr const char* kRingKeys[] = {"ring", "valid_ring", "nobs", "head", "count"};
    py::dict staged = tmn::staging::entries(self, state, kRingKeys, W);
    // Called through the instance, so a subclass's own `_validate_state` applies here too.
    self.attr("_validate_state")(staged);
    // The marks must become booleans before indexing. As 8-bit integers NumPy would take them as
    // row numbers: a mark of 1 would select the whole of row 1 instead of one value.
    py::object valid_values = staged["ring"][staged["valid_ring"].attr("astype")(g_np.attr("bool_"))];
    // NaN compares false with everything and so has no place in a sorted window. A missing value
    // is expressed by a zero in `valid_ring`, and NaN under such a mark is accepted.
    if (py::bool_(g_np.attr("isnan")(valid_values).attr("any")()))
        tmn::raise(PyExc_ValueError, "State key 'ring' holds NaN where 'valid_ring' marks a value");
    // The two arrays only make sense as a pair, as the lengths say how much of each row counts. If
    // a state has just one of them, it is ignored and both are rebuilt.
    const bool carried = tmn::truthy(state.attr("__contains__")("sorted_data")) &&
                         tmn::truthy(state.attr("__contains__")("sorted_lens"));
    // The instance's current arrays serve as the pattern for the staged ones: carried entries are
    // staged against them, and rebuilt ones take their shapes.
    py::object sorted_now = ka::get(self, names.sorted_data), lens_now = ka::get(self, names.sorted_lens);
    py::str ks("sorted_data"), kl("sorted_lens");
    if (carried) {
        staged[ks] = tmn::staging::array(ks, sorted_now, tmn::staging::item(state, ks));
        staged[kl] = tmn::staging::array(kl, lens_now, tmn::staging::item(state, kl));
    } else {
        staged[ks] = np_zeros(sorted_now.attr("shape"), "float64");
        staged[kl] = np_zeros(lens_now.attr("shape"), "int64");
    }
    // The ring is (W, N), so its second axis is the number of instruments. With none there is
    // nothing to check or rebuild.
    const int64_t N = py::tuple(staged["ring"].attr("shape"))[1].cast<int64_t>();
    if (N > 0) {
        // There is no instance in this label: a wrong shape here is the fault of the state being
        // restored, and the error says so.
        const Who staged_who{nullptr, "State"};
        SortedArrays s = sorted_arrays(staged["ring"], staged["valid_ring"], staged[ks], staged[kl], W, N, staged_who);
        if (carried) {
            std::vector<double> scratch(static_cast<size_t>(W));
            // The result is the index of an instrument whose sorted row disagrees with its ring
            // column, or negative if all agree. Without this check a step could look for a
            // departing value that its sorted row does not hold.
            const int64_t bad = dk::sorted_mismatch(s.ring, s.valid, s.sorted, s.lens, N, W, scratch.data());
            if (bad >= 0)
                tmn::raise(PyExc_ValueError, "State keys 'sorted_data' and 'sorted_lens' do not hold the valid "
                                             "values of 'ring' (instrument " + std::to_string(bad) + ")");
        } else {
            dk::rebuild_sorted(s.ring, s.valid, s.sorted, s.lens, N, W);
        }
    }
    // Values are copied into the existing arrays, so references to them held elsewhere stay valid.
    // The attribute names are the state keys with an underscore in front, which is why a plain
    // list of keys is enough.
    for (const char* key : {"ring", "valid_ring", "nobs", "sorted_data", "sorted_lens"})
        g_np.attr("copyto")(py::getattr(self, (std::string("_") + key).c_str()), staged[key]);
    // The counters follow the arrays, which they describe: the head selects the row the next step
    // will replace. They must be set before a replaced `_rebuild_sorted` runs, so that it sees the
    // restored instance whole.
    self.attr("_head") = staged["head"];
    self.attr("_count") = staged["count"];
    // The windows rebuilt above are the base's; a subclass (or instance)
    // that replaces _rebuild_sorted has it run over the restored ring.
    if (!carried && (_PyType_Lookup(Py_TYPE(self.ptr()), names.rebuild_sorted) != g_rebuild_hook ||
                     tmn::instance_shadows(self.ptr(), {names.rebuild_sorted})))
        ka::get(self, names.rebuild_sorted)();
}

// The state protocol grows the ring arrays; the sorted windows (one row per
// instrument) grow here, prepared first so that a refused or failed resize
// leaves them as they were.
void sorted_resize(py::object self, py::object new_n_alloc) {
    tmn::StepGuard guard(self);
    py::object old = ka::get(self, names.n_alloc);
    py::object sorted = ka::get(self, names.sorted_data), lens = ka::get(self, names.sorted_lens);
    py::object grown_sorted, grown_lens;
    // Only growth, or an unchanged size, is prepared here. Anything else, such as a smaller or
    // non-integer size, goes straight to the base method, which decides whether to accept or
    // refuse it.
    if (tmn::staging::is_integer(new_n_alloc) && new_n_alloc >= old) {
        py::object rows = py::slice(py::none(), old, py::none());
        // Old rows are copied and the rest stay zero with length 0, which is an empty window.
        // Growing from 2 to 5 with window 4 gives a (5, 4) table whose rows 0 and 1 are the old
        // ones and rows 2 to 4 are empty.
        grown_sorted = np_zeros(py::make_tuple(new_n_alloc, self.attr("window")), "float64");
        grown_sorted[rows] = sorted;
        grown_lens = np_zeros(new_n_alloc, "int64");
        grown_lens[rows] = lens;
    }
    // The base may raise here. The grown arrays are still local at this point, so the instance
    // then keeps its old tables; they are attached only after the base has returned.
    tmn::builtins().attr("super")(g_sorted_base, self).attr("resize")(new_n_alloc);
    if (!grown_sorted) return;  // the protocol accepted what this could not grow: leave as it did
    ka::set(self, names.sorted_data, grown_sorted);
    ka::set(self, names.sorted_lens, grown_lens);
}

// ---------------------------------------------------------------- method tables

#define TMN_COMPUTE(fn) TMN_FASTCALL_DEF("compute", fn, "compute(args, nan_masks, combined_nan_mask, output_buf, N)")
// The position in this table is a contract: entries 0 to 4 match `lookback_ops`, 5 is the mean and
// 6 the sorted base, and `register_lanes` pairs its binders by the same index. Method objects keep
// pointers to these entries, so the table must have static storage.
PyMethodDef compute_defs[] = {
    TMN_COMPUTE(lookback_compute<Change::PctChange>),    TMN_COMPUTE(lookback_compute<Change::Difference>),
    TMN_COMPUTE(lookback_compute<Change::LogReturn>),    TMN_COMPUTE(lookback_compute<Change::Log1pAbsDiff>),
    TMN_COMPUTE(lookback_compute<Change::SignedLog1pDiff>), TMN_COMPUTE(mean_compute),
    TMN_COMPUTE(sorted_compute),
};
#undef TMN_COMPUTE

// ---------------------------------------------------------------- kernel lane
//
// For the evaluator's kernel lane (py/rotation_lane.hpp) an instance is bound
// once per evaluation with what its compute reads and checks at every step
// (its output buffer standing in for the row); one that compute would
// refuse, or step through a subclass's own hooks, is not bound. The
// counters advance in C and are written back as compute writes them.

enum class Family { Lookback, Mean, Sorted };

// One bound instance. `self` and `hold` own the references behind the raw pointers, and pointers
// that a family does not use stay null. `c` and `total` run ahead of the instance's own counters
// until a commit.
struct Lane {
    py::object self, hold[5];
    ka::Counters c{};
    int64_t N = 0, total = 0, steps = 0;
    int32_t code = 0;
    double *ring = nullptr, *rsum = nullptr, *sorted = nullptr;
    uint8_t* valid = nullptr;
    int64_t *nobs = nullptr, *lens = nullptr;
};

template <Family F, Change K>
int lane_step(void* data, const double* const* in, const uint8_t* const*, const uint8_t*, double* out, Py_ssize_t) {
    // Binding has already checked shapes, types and ranges, so a step does no checks and touches
    // no Python object. The arithmetic has to match the corresponding `compute`, since a rotation
    // may be stepped by either.
    Lane& l = *static_cast<Lane*>(data);
    const int64_t N = l.N, W = l.c.W, pos = l.c.head % W;
    if constexpr (F == Family::Lookback)
        dk::lookback_step<K>(in[0], l.ring + pos * N, out, N, l.total + 1 > W);
    else if constexpr (F == Family::Mean)
        dk::mean_delta_step(in[0], l.ring, l.valid, l.rsum, l.nobs, out, N, W, pos, l.c.count);
    else
        dk::sorted_delta_step(in[0], l.ring, l.valid, l.nobs, l.sorted, l.lens, out, N, W, pos, l.c.count, l.code);
    // The counters advance as `compute` would: the head without wrapping, the count up to W. With
    // window 3, a count of 2 becomes 3 and then stays there. `total` is raised for all families
    // but written back only for the lookback ones.
    ++l.c.head;
    l.c.count = l.c.count + 1 < W ? l.c.count + 1 : W;
    ++l.total;
    ++l.steps;
    return 0;
}

template <Family F>
int lane_commit(void* data) {
    // The arrays were changed in place during the steps, so only the counters are still behind.
    // Without this write-back the next `compute` would reuse an old head and overwrite the wrong
    // row.
    Lane& l = *static_cast<Lane*>(data);
    return ka::lane_write_back(l.steps, [&] {
        ka::set(l.self, names.head, ka::py_i64(l.c.head));
        ka::set(l.self, names.count, ka::py_i64(l.c.count));
        if (F == Family::Lookback) ka::set(l.self, names.total_steps, ka::py_i64(l.total));
    });
}


// Returns 1 when bound, 0 to leave the instance to its ordinary `compute`, and -1 with a Python
// error set. The default for K only fills the parameter for the mean and sorted families, whose
// steps do not use it.
template <Family F, Change K = Change::Difference>
int lane_bind(PyObject* instance, Py_ssize_t nargs, Py_ssize_t n, tmn::BoundKernel* out) {
    if (nargs != 1 || n < 1) return 0;
    // Owned by a smart pointer until the very end, so each early return and each exception drops
    // the references collected so far.
    auto l = std::make_unique<Lane>();
    try {
        // The lane never calls `_get_lookback` or `_insert`, so an instance that replaces a hook
        // must not be bound, or its replacement would be skipped without a sign.
        if (F == Family::Lookback && !own_hooks(instance)) return 0;
        py::handle self(instance);
        const Who who{instance, nullptr};
        l->self = py::reinterpret_borrow<py::object>(self);
        l->N = n;
        l->c = ka::ring_counters(self, names.window, names.head, names.count);
        const int64_t N = n, W = l->c.W;
        window_args(N, W, l->c.head % W, l->c.count, who);
        py::object buf = ka::get(self, ka::intern("_output_buf"));
        vec(buf.ptr(), NPY_FLOAT64, true, N, who, "out");
        l->hold[0] = ka::get(self, names.ring);
        if constexpr (F == Family::Lookback) {
            l->total = ka::as_i64(ka::get(self, names.total_steps).ptr(), who, "_total_steps");
            // Steps in the lane increment without an overflow test, so binding demands ample room:
            // the total may be at most a quarter of the 64-bit maximum. The head is held to the
            // same limit further down.
            if (l->total < 0 || l->total > (std::numeric_limits<int64_t>::max() >> 2)) return 0;
            l->ring = ka::data<double>(table(l->hold[0].ptr(), NPY_FLOAT64, W, N, who, "ring"));
        } else {
            l->hold[1] = ka::get(self, names.valid_ring);
            l->hold[2] = ka::get(self, names.nobs);
            if constexpr (F == Family::Mean) {
                l->hold[3] = ka::get(self, names.running_sum);
                l->rsum = ka::data<double>(vec(l->hold[3].ptr(), NPY_FLOAT64, true, N, who, "rsum"));
            } else {
                const int64_t code = ka::as_i64(ka::get(self, names.stat_code).ptr(), who, "_stat_code");
                // A code outside 32 bits is not reported here. The lane declines, and the ordinary
                // step then raises the OverflowError.
                if (code < std::numeric_limits<int32_t>::min() || code > std::numeric_limits<int32_t>::max()) return 0;
                l->code = static_cast<int32_t>(code);
                l->hold[3] = ka::get(self, names.sorted_data);
                l->hold[4] = ka::get(self, names.sorted_lens);
                l->sorted = ka::data<double>(table(l->hold[3].ptr(), NPY_FLOAT64, N, W, who, "sorted_data"));
                l->lens = ka::data<int64_t>(vec(l->hold[4].ptr(), NPY_INT64, true, N, who, "sorted_lens"));
            }
            const Ring r = checked_ring(l->hold[0].ptr(), l->hold[1].ptr(), l->hold[2].ptr(), N, W, who);
            l->ring = r.ring;
            l->valid = r.valid;
            l->nobs = r.nobs;
        }
    } catch (py::error_already_set& e) {
        // Ordinary exceptions only mean that this instance is not bound. KeyboardInterrupt and
        // SystemExit do not derive from Exception, and swallowing them would lose the user's
        // request to stop.
        if (!e.matches(PyExc_Exception)) {  // an interrupt or exit ends the evaluation
            e.restore();
            return -1;
        }
        return 0;  // the ordinary step raises it again
    }
    if (l->c.head > (std::numeric_limits<int64_t>::max() >> 2)) return 0;
    out->step = &lane_step<F, K>;
    out->commit = &lane_commit<F>;
    out->release = [](void* data) { delete static_cast<Lane*>(data); };
    out->cost = F == Family::Mean ? 2.0 : static_cast<double>(l->c.W);
    // Ownership passes to the caller in the last statement, after which nothing can fail. From
    // then on the `release` callback is what deletes the lane and drops its references.
    out->data = l.release();
    return 1;
}

// Binder i serves `compute_defs[i]`, so the two lists must keep the same order. A swapped pair
// would make the lane run another operator's kernel than `compute` does.
void register_lanes() {
    const tmn::KernelBinder binders[] = {
        &lane_bind<Family::Lookback, Change::PctChange>,    &lane_bind<Family::Lookback, Change::Difference>,
        &lane_bind<Family::Lookback, Change::LogReturn>,    &lane_bind<Family::Lookback, Change::Log1pAbsDiff>,
        &lane_bind<Family::Lookback, Change::SignedLog1pDiff>, &lane_bind<Family::Mean>,
        &lane_bind<Family::Sorted>};
    for (size_t i = 0; i < 7; ++i)
        if (tmn::register_lane_kernel(&compute_defs[i], binders[i]) != 0) throw py::error_already_set();
}

// Each entry pairs with the name at the same index in `kKernelNames`. The table must have static
// storage because the function objects built from it point back into it.
PyMethodDef kernel_defs[] = {
    TMN_FASTCALL_DEF("_fast_median_axis0", ka::fast_median_axis0,
                     "_fast_median_axis0(arr, W)\n--\n\nMedian along axis 0 for a dense (W, N) active window."),
    TMN_FASTCALL_DEF("_dispatch_pct_change", dispatch_lookback<Change::PctChange>,
                     "_dispatch_pct_change(x, old, out, N)\n--\n\n(x - old) / old per slot."),
    TMN_FASTCALL_DEF("_dispatch_difference", dispatch_lookback<Change::Difference>,
                     "_dispatch_difference(x, old, out, N)\n--\n\nx - old per slot."),
    TMN_FASTCALL_DEF("_dispatch_log_return", dispatch_lookback<Change::LogReturn>,
                     "_dispatch_log_return(x, old, out, N)\n--\n\nSign-keeping log(x / old) per slot."),
    TMN_FASTCALL_DEF("_dispatch_log1p_abs_diff", dispatch_lookback<Change::Log1pAbsDiff>,
                     "_dispatch_log1p_abs_diff(x, old, out, N)\n--\n\nlog1p(|x - old|) per slot."),
    TMN_FASTCALL_DEF("_dispatch_signed_log1p_diff", dispatch_lookback<Change::SignedLog1pDiff>,
                     "_dispatch_signed_log1p_diff(x, old, out, N)\n--\n\nsign(d) log1p(|d|), d = x - old."),
    TMN_FASTCALL_DEF("_dispatch_mean_delta", dispatch_mean,
                     "_dispatch_mean_delta(x, ring, valid_ring, rsum, nobs, out, N, W, pos, count)\n--\n\n"
                     "One rolling mean-delta step over N instruments, in place."),
    TMN_FASTCALL_DEF("_dispatch_median_delta", dispatch_scan<dk::Stat::Median>,
                     "_dispatch_median_delta(x, ring, valid_ring, nobs, out, N, W, pos, count)\n--\n\n"
                     "One median-delta step by a scan of each ring column."),
    TMN_FASTCALL_DEF("_dispatch_min_delta", dispatch_scan<dk::Stat::Min>,
                     "_dispatch_min_delta(x, ring, valid_ring, nobs, out, N, W, pos, count)\n--\n\n"
                     "One min-delta step by a scan of each ring column."),
    TMN_FASTCALL_DEF("_dispatch_max_delta", dispatch_scan<dk::Stat::Max>,
                     "_dispatch_max_delta(x, ring, valid_ring, nobs, out, N, W, pos, count)\n--\n\n"
                     "One max-delta step by a scan of each ring column."),
    TMN_FASTCALL_DEF("_dispatch_sorted_delta", dispatch_sorted,
                     "_dispatch_sorted_delta(x, ring, valid_ring, nobs, sorted_data, sorted_lens, out, N, W, "
                     "pos, count, stat_code)\n--\n\nOne step over the sorted windows; stat_code 0 min, 1 max, "
                     "else median."),
};
// Read by index in the loop that adds the module functions, whose bound is the size of
// `kernel_defs`. A kernel added there without a name here would read past the end of this list.
constexpr const char* kKernelNames[] = {
    "_fast_median_axis0",   "_dispatch_pct_change",   "_dispatch_difference",  "_dispatch_log_return",
    "_dispatch_log1p_abs_diff", "_dispatch_signed_log1p_diff", "_dispatch_mean_delta", "_dispatch_median_delta",
    "_dispatch_min_delta",  "_dispatch_max_delta",    "_dispatch_sorted_delta"};

}  // namespace

TMN_MODULE(deltas, m) {
    // The NumPy C API works through a table that has to be loaded before its first use, so this
    // precedes everything that touches arrays.
    tmn::import_numpy();
    m.doc() =
        "Delta rotations: the percentage change, difference, log return and log1p of the absolute "
        "and of the signed change against the value `window` rows earlier, and the distance of "
        "the current value from the rolling mean, median, minimum or maximum of its last "
        "`window` rows. Missing values give NaN in the lookback operators and are left out of "
        "the window statistics.";
    m.attr("math") = py::module_::import("math");
    py::module_ np = fam::bind_numpy(m);
    g_np = np.inc_ref();
    py::object rotation_base = fam::rotation_base(m);
    py::object acc_base = fam::accumulator_base(m);
    py::object mixin = fam::longitudinal_mixin(m);
    g_acc_base = acc_base.inc_ref();

    // Filled by position in the field order of `Names`. The kernels and hooks look attributes up
    // through these pointers, so they must be in place before the first instance is used.
    names = Names{ka::intern("window"),       ka::intern("_head"),        ka::intern("_count"),
                  ka::intern("_total_steps"), ka::intern("_ring"),        ka::intern("_valid_ring"),
                  ka::intern("_nobs"),        ka::intern("_running_sum"), ka::intern("_sorted_data"),
                  ka::intern("_sorted_lens"), ka::intern("_stat_code"),   ka::intern("_n_alloc"),
                  ka::intern("_get_lookback"), ka::intern("_insert"),     ka::intern("_lookback_ready"),
                  ka::intern("_rebuild_sorted")};

    for (size_t i = 0; i < sizeof(kernel_defs) / sizeof(kernel_defs[0]); ++i) {
        fam::module_function(m, &kernel_defs[i], kKernelNames[i]);
    }

    py::object batch_ref = fam::batch_reference_method(kRefModule);
    // Adds what all operator classes have in common to the namespace given by the caller, then
    // creates the class with a single base. Entries of the same name already in `ns` are
    // overwritten.
    auto op_class = [&](const char* cls, const char* name, const char* doc, py::handle base, py::dict ns) {
        ns["__doc__"] = py::str(doc);
        ns["_name"] = name;
        ns["arity"] = 1;
        ns["batch_reference"] = batch_ref;
        return tmn::make_class(m, cls, py::make_tuple(base), ns);
    };
    // Collects the classes by their `_name`. A dict keeps insertion order, so the registry built
    // from it lists the operators in the order they are created below.
    py::dict classes;

    // _LookbackBase and the five lookback operators
    {
        py::dict ns = tmn::class_namespace(m,
                                           "Base for rotations that only need current value and W-step-ago value.\n\n"
                                           "Self-contained ring buffer -- does NOT inherit from _AccumulatorBase.");
        // State keys are the attribute names without the leading underscore. `_validate_state`
        // reads `head`, `count` and `total_steps` by these names.
        ns["_STATE_KEYS"] = py::make_tuple("ring", "head", "count", "total_steps");
        ns["_ARRAY_KEYS"] = py::make_tuple("ring");
        // Instruments added by growth have no value W rows back: NaN, which
        // every lookback gives NaN for, as a fresh instance does in its first
        // W rows, never a change against a 0.0 that was never seen. The class
        // declares no _RESIZE_FILL_VALUES; the NaN is the mixin's default for it.
        ns["_GROWTH_DEFAULTS"] = py::dict(py::arg("ring") = std::numeric_limits<double>::quiet_NaN());
        ns["__init__"] = tmn::method_object("__init__", &lookback_init, py::arg("window"), py::arg("N_alloc"));
        // A change needs the current row and the one `window` rows before it, so window 5 needs 6
        // rows.
        ns["min_periods"] = fam::read_only(py::cpp_function(
            [](py::object self) { return plus_one(self.attr("window")); }, py::name("min_periods")));
        // Strictly greater, because it is asked after `_insert` has counted the current row. With
        // window 5 a total of 5 means that the oldest row was still missing when the step began; 6
        // is the first ready step.
        ns["_lookback_ready"] = fam::read_only(py::cpp_function(
            [](py::object self) { return py::bool_(self.attr("_total_steps") > self.attr("window")); }, py::name("_lookback_ready")));
        ns["_get_lookback"] = tmn::method_object("_get_lookback", &get_lookback);
        ns["_insert"] = tmn::method_object("_insert", &insert, py::arg("x"));
        ns["_reset"] = tmn::method_object("_reset", &lookback_reset);
        ns["_validate_state"] = tmn::method_object("_validate_state", &lookback_validate, py::arg("state"));
        // These are borrowed from the namespace, hence the increments below. `own_hooks` compares
        // them by identity with what the type lookup finds, so they must be the same objects that
        // go into the class.
        g_hooks[0] = ns["_get_lookback"].ptr();
        g_hooks[1] = ns["_insert"].ptr();
        g_hooks[2] = ns["_lookback_ready"].ptr();
        for (PyObject* h : g_hooks) Py_INCREF(h);
        g_lookback_base = tmn::make_class(m, "_LookbackBase", py::make_tuple(mixin, rotation_base), ns).release();
    }
    py::object lookback_base = py::reinterpret_borrow<py::object>(g_lookback_base);
    // One initialiser shared by the five operator classes. It takes only the window and the
    // allocation size, while the base also accepts keyword arguments to pass on.
    py::object lookback_op_init = tmn::method_object(
        "__init__",
        [lookback_base](py::object self, py::object window, py::object n_alloc) {
            lookback_base.attr("__init__")(self, window, n_alloc);
        },
        py::arg("window"), py::arg("N_alloc"));
    struct OpSpec {
        const char* cls;
        const char* name;
        const char* doc;
    };
    const OpSpec lookback_ops[] = {
        {"LongitudinalPctChange", "longitudinal_pct_change", "Rolling percent change: (new - old) / old over window W."},
        {"LongitudinalDifference", "longitudinal_difference", "Rolling difference: new - old over window W."},
        {"LongitudinalLogReturn", "longitudinal_log_return", "Rolling log return: log(new / old) over window W."},
        {"LongitudinalLog1pAbsDiff", "longitudinal_log1p_abs_diff", "Rolling log1p(abs(new - old)) over window W."},
        {"LongitudinalSignedLog1pDiff", "longitudinal_signed_log1p_diff",
         "Rolling sign(diff) * log1p(abs(diff)) over window W."},
    };
    // The index ties each description to its kernel: entry i of `lookback_ops` gets
    // `compute_defs[i]`. A new operator has to be added at the same place in both.
    for (size_t i = 0; i < 5; ++i) {
        py::dict ns = tmn::class_namespace(m);
        ns["__init__"] = lookback_op_init;
        ns["compute"] = tmn::fastcall_method(&compute_defs[i]);
        const OpSpec& op = lookback_ops[i];
        classes[op.name] = op_class(op.cls, op.name, op.doc, lookback_base, ns);
    }

    // LongitudinalMeanDelta
    auto acc_init = [acc_base](py::object self, py::object window, py::object n_alloc) {
        acc_base.attr("__init__")(self, window, n_alloc);
    };
    {
        py::dict ns = tmn::class_namespace(m);
        // The running sum is part of the state because it is updated step by step, not recomputed.
        // Restoring a ring without its sum would shift every later mean.
        ns["_STATE_KEYS"] = py::make_tuple("ring", "valid_ring", "running_sum", "nobs", "head", "count");
        ns["_ARRAY_KEYS"] = py::make_tuple("ring", "running_sum");
        ns["__init__"] = tmn::method_object(
            "__init__",
            [acc_init](py::object self, py::object window, py::object n_alloc) {
                acc_init(self, window, n_alloc);
                self.attr("_running_sum") = np_zeros(n_alloc, "float64");
            },
            py::arg("window"), py::arg("N_alloc"));
        ns["compute"] = tmn::fastcall_method(&compute_defs[5]);
        ns["_reset"] = tmn::method_object("_reset", [acc_base](py::object self) {
            // The guard spans both parts of the reset. A step between them would find an empty
            // ring with the former sum still in place.
            tmn::StepGuard step(self);
            acc_base.attr("_reset")(self);
            self.attr("_running_sum").attr("fill")(0.0);
        });
        classes["longitudinal_mean_delta"] =
            op_class("LongitudinalMeanDelta", "longitudinal_mean_delta",
                     "Rolling mean delta: new - rolling_mean over window W.", acc_base, ns);
    }

    // _SortedDeltaBase and its three operators
    {
        py::dict ns = tmn::class_namespace(m, "Maintains per-ticker sorted valid values for median/min/max deltas.");
        ns["_STATE_KEYS"] =
            py::make_tuple("ring", "valid_ring", "nobs", "sorted_data", "sorted_lens", "head", "count");
        ns["_ARRAY_KEYS"] = py::make_tuple("ring");
        // Code 2 is the median and the default for the base; the operator classes below set their
        // own value over it.
        ns["_stat_code"] = 2;
        ns["__init__"] = tmn::method_object(
            "__init__",
            [acc_init](py::object self, py::object window, py::object n_alloc) {
                acc_init(self, window, n_alloc);
                self.attr("_sorted_data") = np_zeros(py::make_tuple(n_alloc, window), "float64");
                self.attr("_sorted_lens") = np_zeros(n_alloc, "int64");
            },
            py::arg("window"), py::arg("N_alloc"));
        ns["compute"] = tmn::fastcall_method(&compute_defs[6]);
        ns["_reset"] = tmn::method_object("_reset", [acc_base](py::object self) {
            // Ring and sorted windows have to be emptied as one step, since each sorted row must
            // hold exactly the valid values of its ring column. The lengths are what empties a
            // window; the data beyond them is not part of it.
            tmn::StepGuard step(self);
            acc_base.attr("_reset")(self);
            self.attr("_sorted_data").attr("fill")(0.0);
            self.attr("_sorted_lens").attr("fill")(0);
        });
        ns["_rebuild_sorted"] = tmn::method_object("_rebuild_sorted", &rebuild_sorted);
        // Kept with its own reference so that `sorted_set_state` can tell by identity whether a
        // subclass has replaced the method.
        g_rebuild_hook = ns["_rebuild_sorted"].ptr();
        Py_INCREF(g_rebuild_hook);
        ns["set_state"] = tmn::method_object("set_state", &sorted_set_state, py::arg("state"));
        ns["resize"] = tmn::method_object("resize", &sorted_resize, py::arg("new_N_alloc"));
        g_sorted_base = tmn::make_class(m, "_SortedDeltaBase", py::make_tuple(acc_base), ns).release();
    }
    const OpSpec sorted_ops[] = {
        {"LongitudinalMedianDelta", "longitudinal_median_delta", "Rolling median delta: new - rolling_median."},
        {"LongitudinalMinDelta", "longitudinal_min_delta", "Rolling min delta: new - rolling_min."},
        {"LongitudinalMaxDelta", "longitudinal_max_delta", "Rolling max delta: new - rolling_max."},
    };
    // In the order of `sorted_ops`: median 2, minimum 0, maximum 1. These classes define no
    // `compute` of their own; the inherited one reads the code, so a wrong number here would
    // silently give another statistic.
    const int stat_codes[] = {2, 0, 1};
    for (size_t i = 0; i < 3; ++i) {
        py::dict ns = tmn::class_namespace(m);
        ns["_stat_code"] = stat_codes[i];
        const OpSpec& op = sorted_ops[i];
        classes[op.name] = op_class(op.cls, op.name, op.doc, g_sorted_base, ns);
    }

    py::dict window_schema = fam::window_schema();
    m.attr("_WINDOW_SCHEMA") = window_schema;
    py::dict registry;
    // Each row is built from the class, its registered name and the one window schema that all
    // nine operators share.
    for (auto item : classes) registry[item.first] = fam::registry_row(item.second, tmn::str(item.first), window_schema);
    m.attr("DELTA_ROTATIONS") = registry;
    // A failed registration throws, which makes the import fail instead of leaving a module where
    // some operators have a lane and others do not.
    register_lanes();
}
