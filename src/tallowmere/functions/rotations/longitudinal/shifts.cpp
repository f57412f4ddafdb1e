// Shift rotations: four per-instrument operators over a window of rows. The
// lag returns each instrument's value of `window` rows earlier; the forward
// fill repeats the last valid value for at most `window` missing rows; the
// fill-mean and fill-median operators keep each instrument's last `window`
// rows as state (a running sum and count, or the ring of inputs) and return
// their input, NaN where it is missing: the platform's operators fill
// nothing from the window, so neither do these.
//
// `compute` is a raw fastcall method that runs the class's kernel straight
// from C++; the `_dispatch_*` functions are the kernels reachable from
// Python. Every array a kernel touches is checked against N and W first, and
// a restored state is checked whole before anything changes, so a crafted
// state can at worst be refused.
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kernels/shift_kernels.hpp"
#include "py/kernel_args.hpp"
#include "py/longitudinal_bind.hpp"
#include "py/module_entry.hpp"
#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"
#include "py/rotation_family.hpp"
#include "py/state_staging.hpp"
#include "py/step_lock.hpp"

namespace py = pybind11;
namespace sk = tmn::shift;
namespace ka = tmn::kargs;
namespace fam = tmn::family;
using tmn::kargs::Who;

namespace {

// The single object that fam::batch_reference_method builds from this path is put on all four
// classes as batch_reference.
constexpr const char* kRefModule = "tallowmere.functions.rotations.batch_references.longitudinal.shifts";

// Attribute names interned once at module load, so the per-row compute methods do not build a
// string for each lookup. The struct is filled by position in the module body: a field added or
// moved here needs the same change in that initialiser, or a method will read the wrong attribute.
struct Names {
    PyObject *window, *head, *count, *ring, *last_valid, *has_valid, *gap_count, *valid_flags, *running_sum,
        *valid_count;
};
Names names;

// A plain handle does no reference counting. The module body takes a reference for it that is not
// given back, so no static destructor touches a Python object after the interpreter has shut down.
py::handle g_np;
// The four operator classes, for the cooperative constructor calls.
py::handle g_shift, g_ffill, g_mean, g_median;

// The dtype string is looked up as an attribute of numpy, so it must be the name of a scalar type
// such as "uint8". The shape may be an integer or a tuple, and both are used below.
py::object np_full(py::object shape, py::object fill, const char* dtype) {
    return g_np.attr("full")(shape, fill, g_np.attr(dtype));
}

// ---------------------------------------------------------------- checked kernels

// A ring of W slots of N entries, one after another from the start of a
// row-major matrix: at least W * N elements.
PyArrayObject* ring_of(PyObject* o, int64_t W, int64_t N, const Who& who, const char* what) {
    PyArrayObject* a = ka::typed(o, NPY_FLOAT64, 2, true, who, what);
    // Dividing the size avoids computing W * N, which could overflow int64 for a huge W. The floor
    // loses nothing: with 10 elements and N = 3 the quotient is 3, so W = 3 (9 elements) passes
    // and W = 4 (12) is refused. The N > 0 test comes first to keep the division from running on
    // zero.
    if (N > 0 && W > static_cast<int64_t>(PyArray_SIZE(a)) / N)
        ka::fail(PyExc_ValueError, who,
                 std::string(what) + " must hold at least W * N elements (W=" + std::to_string(W) +
                     ", N=" + std::to_string(N) + "); got " + ka::describe(o));
    return a;
}

// W and pos matter only once a kernel indexes the ring, and the callers below return before that
// when N is not positive, so an empty universe skips both checks.
void window_args(int64_t N, int64_t W, int64_t pos, const Who& who) {
    if (N <= 0) return;
    ka::need_window(W, who);
    ka::need_pos(pos, W, who);
}

// The three arrays and the two ring coordinates are all checked before the kernel writes its first
// element, so a refused call leaves the ring and the output as they were. Both shift_compute and
// _dispatch_shift come through here.
void shift_checked(PyObject* x, PyObject* ring, PyObject* out, int64_t N, int64_t W, int64_t pos, int64_t count,
                   const Who& who) {
    window_args(N, W, pos, who);
    const double* xp = ka::data<double>(ka::vector_arg(x, NPY_FLOAT64, false, N, who, "x"));
    double* op = ka::data<double>(ka::vector_arg(out, NPY_FLOAT64, true, N, who, "out"));
    double* rp = ka::data<double>(ring_of(ring, W, N, who, "ring"));
    // Placed after the array checks on purpose: with no instruments a wrong array is still
    // reported, and only the kernel is skipped.
    if (N <= 0) return;
    // Declared after the last check, because the checks work on Python objects and can raise,
    // while the kernel gets nothing but raw pointers and integers. Keep anything that uses the
    // Python API above this line.
    tmn::unlocked nogil;
    sk::shift_step(xp, rp, op, N, W, pos, count);
}

// Here W is a limit on the gap and sizes no array, so there is no window_args call. The state is
// three vectors of N entries, each with its own element type, and the kernel updates them in
// place.
void ffill_checked(PyObject* x, PyObject* last_valid, PyObject* has_valid, PyObject* gap_count, PyObject* out,
                   int64_t N, int64_t W, const Who& who) {
    const double* xp = ka::data<double>(ka::vector_arg(x, NPY_FLOAT64, false, N, who, "x"));
    double* lp = ka::data<double>(ka::vector_arg(last_valid, NPY_FLOAT64, true, N, who, "last_valid"));
    uint8_t* hp = ka::data<uint8_t>(ka::vector_arg(has_valid, NPY_UINT8, true, N, who, "has_valid"));
    int64_t* gp = ka::data<int64_t>(ka::vector_arg(gap_count, NPY_INT64, true, N, who, "gap_count"));
    double* op = ka::data<double>(ka::vector_arg(out, NPY_FLOAT64, true, N, who, "out"));
    if (N <= 0) return;
    tmn::unlocked nogil;
    sk::ffill_step(xp, lp, hp, gp, op, N, W);
}

// Two W by N matrices, the values and their flags, share the same slot numbering, and running_sum
// and valid_count summarise them per instrument. The count is float64, like the flags it adds up,
// so an int64 array is the wrong type here.
void fill_mean_checked(PyObject* x, PyObject* ring, PyObject* flags, PyObject* rsum, PyObject* vcount,
                       PyObject* out, int64_t N, int64_t W, int64_t pos, int64_t count, const Who& who) {
    window_args(N, W, pos, who);
    const double* xp = ka::data<double>(ka::vector_arg(x, NPY_FLOAT64, false, N, who, "x"));
    double* sp = ka::data<double>(ka::vector_arg(rsum, NPY_FLOAT64, true, N, who, "running_sum"));
    double* cp = ka::data<double>(ka::vector_arg(vcount, NPY_FLOAT64, true, N, who, "valid_count"));
    double* op = ka::data<double>(ka::vector_arg(out, NPY_FLOAT64, true, N, who, "out"));
    double* rp = ka::data<double>(ring_of(ring, W, N, who, "ring"));
    double* fp = ka::data<double>(ring_of(flags, W, N, who, "valid_flags"));
    if (N <= 0) return;
    tmn::unlocked nogil;
    sk::fill_mean_step(xp, rp, fp, sp, cp, op, N, W, pos, count);
}

// The kernel takes neither W nor a count. W is needed here only to check pos and the size of the
// ring, and that check is all that bounds the slot the kernel addresses.
void fill_median_checked(PyObject* x, PyObject* ring, PyObject* out, int64_t N, int64_t W, int64_t pos,
                         const Who& who) {
    window_args(N, W, pos, who);
    const double* xp = ka::data<double>(ka::vector_arg(x, NPY_FLOAT64, false, N, who, "x"));
    double* op = ka::data<double>(ka::vector_arg(out, NPY_FLOAT64, true, N, who, "out"));
    double* rp = ka::data<double>(ring_of(ring, W, N, who, "ring"));
    if (N <= 0) return;
    tmn::unlocked nogil;
    sk::fill_median_step(xp, rp, op, N, pos);
}

// ---------------------------------------------------------------- module-level kernels

constexpr const char* kShiftParams[] = {"x", "ring", "out", "N", "W", "pos", "count"};
// The order is the index into the bound argument array: in dispatch_ffill, N is a[5] and W is
// a[6]. Moving a name means moving the index with it.
constexpr const char* kFfillParams[] = {"x", "last_valid", "has_valid", "gap_count", "out", "N", "W"};
constexpr const char* kMeanParams[] = {"x", "ring", "valid_flags", "running_sum", "valid_count",
                                       "out", "N", "W", "pos", "count"};

// Binding spreads positional and keyword arguments over `a` in the order of kShiftParams, and the
// array length must equal the number of names. The integer conversions are arguments of one call,
// whose evaluation order C++ leaves open, so when several are bad the one reported is not fixed.
tmn::ref dispatch_shift(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Who who{nullptr, "_dispatch_shift"};
    PyObject* a[7];
    ka::bind(who.fname, kShiftParams, args, nargs, kwnames, a);
    shift_checked(a[0], a[1], a[2], ka::as_i64(a[3], who, "N"), ka::as_i64(a[4], who, "W"),
                  ka::as_i64(a[5], who, "pos"), ka::as_i64(a[6], who, "count"), who);
    return tmn::ref::borrow(Py_None);
}

tmn::ref dispatch_ffill(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Who who{nullptr, "_dispatch_ffill"};
    PyObject* a[7];
    ka::bind(who.fname, kFfillParams, args, nargs, kwnames, a);
    ffill_checked(a[0], a[1], a[2], a[3], a[4], ka::as_i64(a[5], who, "N"), ka::as_i64(a[6], who, "W"), who);
    return tmn::ref::borrow(Py_None);
}

tmn::ref dispatch_fill_mean(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Who who{nullptr, "_dispatch_fill_mean"};
    // One slot for each name in kMeanParams: six arrays, then four integers.
    PyObject* a[10];
    ka::bind(who.fname, kMeanParams, args, nargs, kwnames, a);
    fill_mean_checked(a[0], a[1], a[2], a[3], a[4], a[5], ka::as_i64(a[6], who, "N"), ka::as_i64(a[7], who, "W"),
                      ka::as_i64(a[8], who, "pos"), ka::as_i64(a[9], who, "count"), who);
    return tmn::ref::borrow(Py_None);
}

// Shares the shift's parameter list, since both take one ring and the same four integers.
tmn::ref dispatch_fill_median(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Who who{nullptr, "_dispatch_fill_median"};
    PyObject* a[7];
    ka::bind(who.fname, kShiftParams, args, nargs, kwnames, a);
    // The conversion still runs, before any array is looked at, so count goes through the same
    // treatment as in _dispatch_shift although the result is dropped.
    ka::as_i64(a[6], who, "count");  // accepted, not used
    fill_median_checked(a[0], a[1], a[2], ka::as_i64(a[3], who, "N"), ka::as_i64(a[4], who, "W"),
                        ka::as_i64(a[5], who, "pos"), who);
    return tmn::ref::borrow(Py_None);
}

// ---------------------------------------------------------------- compute

tmn::ref shift_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const ka::ComputeRef call = ka::compute_ref(args, nargs, kwnames);
    // Taken before the counters are read and held until the return, so reading head, writing the
    // ring and advancing the counters form one step. The kernel runs in the unlocked section,
    // where another thread could otherwise start on the same instance.
    tmn::StepGuard step(call.self);
    const ka::Counters c = ka::counters_ref(call.self, names.window, names.head, names.count);
    // An owning reference keeps the array alive while the kernel writes through its raw pointer,
    // even if the attribute is replaced meanwhile.
    const tmn::ref ring = ka::get_ref(call.self, names.ring);
    // The remainder turns head into a slot number: with W = 3, a head of 7 means slot 1. The count
    // goes along because the lag is NaN until W rows have been stored.
    shift_checked(call.x.get(), ring.get(), call.out, call.N, c.W, c.head % c.W, c.count, call.who);
    // Reached only when the step succeeded. A refused argument throws before this, so head and
    // count still describe the rows the ring really holds and the caller can repeat the row.
    ka::advance_ref(call.self, c, names.head, names.count);
    return ka::zero_ref();
}

// There is no ring here, so no head or count to read or advance: the progress of each instrument
// lies in its own gap_count, which the kernel updates.
tmn::ref ffill_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const ka::ComputeRef call = ka::compute_ref(args, nargs, kwnames);
    tmn::StepGuard step(call.self);
    const int64_t W = ka::window_ref(call.self, names.window);
    const tmn::ref last = ka::get_ref(call.self, names.last_valid), has = ka::get_ref(call.self, names.has_valid),
               gap = ka::get_ref(call.self, names.gap_count);
    ffill_checked(call.x.get(), last.get(), has.get(), gap.get(), call.out, call.N, W, call.who);
    return ka::zero_ref();
}

tmn::ref fill_mean_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const ka::ComputeRef call = ka::compute_ref(args, nargs, kwnames);
    tmn::StepGuard step(call.self);
    const ka::Counters c = ka::counters_ref(call.self, names.window, names.head, names.count);
    // All four state arrays are fetched and held before the kernel starts, since it changes them
    // together and they must keep describing the same rows.
    const tmn::ref ring = ka::get_ref(call.self, names.ring), flags = ka::get_ref(call.self, names.valid_flags),
               rsum = ka::get_ref(call.self, names.running_sum), vcount = ka::get_ref(call.self, names.valid_count);
    fill_mean_checked(call.x.get(), ring.get(), flags.get(), rsum.get(), vcount.get(), call.out, call.N, c.W,
                      c.head % c.W, c.count, call.who);
    ka::advance_ref(call.self, c, names.head, names.count);
    return ka::zero_ref();
}

tmn::ref fill_median_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const ka::ComputeRef call = ka::compute_ref(args, nargs, kwnames);
    tmn::StepGuard step(call.self);
    const ka::Counters c = ka::counters_ref(call.self, names.window, names.head, names.count);
    const tmn::ref ring = ka::get_ref(call.self, names.ring);
    fill_median_checked(call.x.get(), ring.get(), call.out, call.N, c.W, c.head % c.W, call.who);
    ka::advance_ref(call.self, c, names.head, names.count);
    return ka::zero_ref();
}

// ---------------------------------------------------------------- construction and reset

void begin(py::handle cls, py::object self, py::object window, py::object n_alloc) {
    tmn::lbind::begin_family_init(cls, self, window, n_alloc, py::kwargs());
}

// The two belong together: head says where the next row goes and count how much of the ring has
// been reached, so setting only one would leave them contradicting each other.
void counters_to_zero(py::object self) {
    self.attr("_head") = py::int_(0);
    self.attr("_count") = py::int_(0);
}

void shift_init(py::object self, py::object window, py::object n_alloc) {
    begin(g_shift, self, window, n_alloc);
    // Slots are the rows of the matrix and instruments its columns. The zeros are not emitted as
    // lagged values, because the step returns NaN while count is below the window.
    self.attr("_ring") = np_full(py::make_tuple(window, n_alloc), py::float_(0.0), "float64");
    counters_to_zero(self);
}

void ffill_init(py::object self, py::object window, py::object n_alloc) {
    // The range comes first, compared as passed, as in every shift class:
    // 0.5 or 10080.5 is out of range before it is a fraction. No array is
    // sized by the limit: a fractional or bool one in range is refused
    // here, as the other classes' ring allocation refuses it, not at the
    // first row (nor by set_state).
    tmn::family::check_window(window);
    tmn::family::check_row_count_window(window);
    begin(g_ffill, self, window, n_alloc);
    // The element types here must stay those that ffill_checked asks for: float64, uint8 and
    // int64.
    self.attr("_last_valid") = np_full(n_alloc, py::float_(sk::kNaN), "float64");
    self.attr("_has_valid") = np_full(n_alloc, py::int_(0), "uint8");
    self.attr("_gap_count") = np_full(n_alloc, py::int_(0), "int64");
}

// The all-zero start already satisfies fill_mean_validate: unflagged slots hold 0.0, and a count
// of 0 equals the number of flags.
void mean_init(py::object self, py::object window, py::object n_alloc) {
    begin(g_mean, self, window, n_alloc);
    py::object shape = py::make_tuple(window, n_alloc);
    self.attr("_ring") = np_full(shape, py::float_(0.0), "float64");
    self.attr("_valid_flags") = np_full(shape, py::float_(0.0), "float64");
    self.attr("_running_sum") = np_full(n_alloc, py::float_(0.0), "float64");
    self.attr("_valid_count") = np_full(n_alloc, py::float_(0.0), "float64");
    counters_to_zero(self);
}

void median_init(py::object self, py::object window, py::object n_alloc) {
    begin(g_median, self, window, n_alloc);
    // This ring has no flags beside it, so NaN itself marks an empty slot, and
    // fill_median_validate insists on it for slots not yet reached.
    self.attr("_ring") = np_full(py::make_tuple(window, n_alloc), py::float_(sk::kNaN), "float64");
    counters_to_zero(self);
}

// Calls ndarray.fill, which keeps the array object, its shape and its type. A reset therefore
// needs no window or row count and works on whatever size the arrays have now.
void fill_in_place(py::object self, const char* attr, py::object value) { self.attr(attr).attr("fill")(value); }

void shift_reset(py::object self) {
    // The same guard on the same instance as in shift_compute. Without it a reset could clear the
    // ring while an unlocked kernel is writing to it, or zero the counters between a step and its
    // advance.
    tmn::StepGuard step(self);
    fill_in_place(self, "_ring", py::float_(0.0));
    counters_to_zero(self);
}

void ffill_reset(py::object self) {
    tmn::StepGuard step(self);
    fill_in_place(self, "_last_valid", py::float_(sk::kNaN));
    fill_in_place(self, "_has_valid", py::int_(0));
    fill_in_place(self, "_gap_count", py::int_(0));
}

void mean_reset(py::object self) {
    tmn::StepGuard step(self);
    // The sum and the count are cleared together with the ring and flags they summarise; leaving
    // one out would carry old rows into the new run.
    for (const char* a : {"_ring", "_valid_flags", "_running_sum", "_valid_count"})
        fill_in_place(self, a, py::float_(0.0));
    counters_to_zero(self);
}

void median_reset(py::object self) {
    tmn::StepGuard step(self);
    // NaN rather than 0.0, since a zero would count as a stored value in a ring that has no flags.
    fill_in_place(self, "_ring", py::float_(sk::kNaN));
    counters_to_zero(self);
}

// ---------------------------------------------------------------- restore checks

// A staged entry's data, as the state protocol converted it (a C-contiguous
// copy of the constructed element type and shape).

int64_t dim(py::dict s, const char* key, int axis) {
    // Takes the size from the staged entry itself, not from the instance, so the loops below are
    // bounded by the array they index. For a ring, axis 0 is the slots and axis 1 the instruments.
    return py::tuple(py::object(s[key]).attr("shape"))[axis].cast<int64_t>();
}

// Serves as the whole check for the shift, and runs first in the mean and median checks, which go
// on to use count as a slot boundary.
void counters_validate(py::object self, py::dict s) {
    tmn::staging::fill_level(s["head"], s["count"], self.attr("window"));
}

void ffill_validate(py::object self, py::dict s) {
    // The limit comes from the instance being restored, not from the state, so gap_count is judged
    // against the window that will be applied to it.
    const int64_t W = ka::instance_window(self, names.window);
    const int64_t n = dim(s, "has_valid", 0);
    const uint8_t* has = ka::staged<uint8_t>(s, "has_valid", NPY_UINT8, -1, n);
    const int64_t* gap = ka::staged<int64_t>(s, "gap_count", NPY_INT64, -1, n);
    for (int64_t i = 0; i < n; ++i) {
        // The element type is unsigned, so this one comparison rules out everything but 0 and 1.
        if (has[i] > 1) ka::refuse_state("'has_valid' must hold 0 or 1", i);
        // W itself is allowed: it is the count of an instrument whose fill limit is used up. With
        // W = 2 the values 0, 1 and 2 pass, while -1 and 3 are refused.
        if (gap[i] < 0 || gap[i] > W) ka::refuse_state("'gap_count' must lie in [0, " + std::to_string(W) + "]", i);
    }
}

// Flags are 0.0 or 1.0, a flagged slot holds a finite value and an unflagged
// one 0.0, the slots the window has not reached are unflagged, and each
// instrument's count is the number of its flags.
void fill_mean_validate(py::object self, py::dict s) {
    counters_validate(self, s);
    const int64_t W = dim(s, "ring", 0), n = dim(s, "ring", 1);
    const int64_t count = py::int_(s["count"]).cast<int64_t>();
    // The entries have the shapes of the attributes they replace, which
    // need not agree with the ring's when one was replaced by hand.
    const double* ring = ka::staged<double>(s, "ring", NPY_FLOAT64, W, n);
    const double* flags = ka::staged<double>(s, "valid_flags", NPY_FLOAT64, W, n);
    const double* vcount = ka::staged<double>(s, "valid_count", NPY_FLOAT64, -1, n);
    for (int64_t i = 0; i < n; ++i) {
        double marked = 0.0;
        for (int64_t p = 0; p < W; ++p) {
            // Row-major position of slot p for instrument i: with n = 3, slot 2 of instrument 1 is
            // element 7. The outer loop runs over instruments so that the flags of each can be
            // added up and compared once.
            const double f = flags[p * n + i], v = ring[p * n + i];
            // A NaN flag differs from both numbers and is refused here as well, so the tests below
            // can take f as exactly 0.0 or 1.0.
            if (f != 0.0 && f != 1.0) ka::refuse_state("'valid_flags' must hold 0.0 or 1.0", i);
            // A NaN value also compares unequal to 0.0, so a missing row must be stored as 0.0
            // with its flag down, not as NaN.
            if (f == 0.0 && v != 0.0) ka::refuse_state("'ring' holds a value in a slot 'valid_flags' marks empty", i);
            if (f == 1.0 && !std::isfinite(v)) ka::refuse_state("'ring' holds a non-finite value marked valid", i);
            // Rows fill the slots from 0 upwards, so with W = 4 and count = 2 a flag in slot 2 or
            // 3 is impossible. Once count has reached W this test no longer refuses anything.
            if (f == 1.0 && p >= count) ka::refuse_state("'valid_flags' marks a slot the window has not reached", i);
            marked += f;
        }
        // Exact comparison is right for these doubles: a sum of zeros and ones has no rounding at
        // any realistic window size. A NaN count is unequal to every number and is refused too.
        if (vcount[i] != marked)
            ka::refuse_state("'valid_count' is " + tmn::str(py::float_(vcount[i])) + " where 'valid_flags' marks " +
                       std::to_string(static_cast<int64_t>(marked)),
                   i);
    }
}

// Slots the window has not reached hold NaN, as they were constructed.
void fill_median_validate(py::object self, py::dict s) {
    counters_validate(self, s);
    const int64_t W = dim(s, "ring", 0), n = dim(s, "ring", 1);
    const int64_t count = py::int_(s["count"]).cast<int64_t>();
    const double* ring = ka::staged<double>(s, "ring", NPY_FLOAT64, W, n);
    // Starts at the first unreached slot, so a full ring is not scanned at all. Reached slots are
    // left alone, since NaN is legitimate there for a missing row.
    for (int64_t p = count; p < W; ++p)
        for (int64_t i = 0; i < n; ++i)
            if (!std::isnan(ring[p * n + i])) ka::refuse_state("'ring' holds a value in a slot the window has not reached", i);
}

// ---------------------------------------------------------------- method tables

#define TMN_COMPUTE(fn) TMN_FASTCALL_DEF("compute", fn, "compute(args, nan_masks, combined_nan_mask, output_buf, N)")
// The order must match the specs table in the module body, which picks its entry by index. The
// table is static because CPython's method objects keep a pointer to their PyMethodDef instead of
// a copy.
PyMethodDef compute_defs[] = {TMN_COMPUTE(shift_compute), TMN_COMPUTE(ffill_compute), TMN_COMPUTE(fill_mean_compute),
                              TMN_COMPUTE(fill_median_compute)};
#undef TMN_COMPUTE

// In each text the line before the "--" marker is the signature, which CPython splits off as
// __text_signature__; the rest becomes the docstring. Changing a parameter means changing it here
// as well as in the name lists above.
PyMethodDef kernel_defs[] = {
    TMN_FASTCALL_DEF("_dispatch_shift", dispatch_shift,
                     "_dispatch_shift(x, ring, out, N, W, pos, count)\n--\n\n"
                     "out = the row stored in slot pos (NaN while count < W); x takes its place."),
    TMN_FASTCALL_DEF("_dispatch_ffill", dispatch_ffill,
                     "_dispatch_ffill(x, last_valid, has_valid, gap_count, out, N, W)\n--\n\n"
                     "Forward fill of at most W consecutive missing values, in place."),
    TMN_FASTCALL_DEF("_dispatch_fill_mean", dispatch_fill_mean,
                     "_dispatch_fill_mean(x, ring, valid_flags, running_sum, valid_count, out, N, W, pos, count)"
                     "\n--\n\nOne running-sum window step; out is x (NaN where missing)."),
    TMN_FASTCALL_DEF("_dispatch_fill_median", dispatch_fill_median,
                     "_dispatch_fill_median(x, ring, out, N, W, pos, count)\n--\n\n"
                     "One ring step; out is x (NaN where missing)."),
};
// Runs parallel to kernel_defs. The registration loop takes its length from that table, so a
// kernel added there without a name here would make the loop read past the end of this array.
constexpr const char* kKernelNames[] = {"_dispatch_shift", "_dispatch_ffill", "_dispatch_fill_mean",
                                        "_dispatch_fill_median"};

const char* const kFfillDoc =
    "Forward fill with limit=window (per S8).\n"
    "\n"
    "    Emits last_valid on NaN input only while gap_count < window since the\n"
    "    last valid observation; otherwise NaN. Mirrors polars\n"
    "    `forward_fill(limit=window)` and the reference rolling_ffill.\n"
    "\n"
    "    State: last_valid (float64) + has_valid (uint8) + gap_count (int64).\n"
    "    ";

}  // namespace

TMN_MODULE(shifts, m) {
    // Loads NumPy's C API table, which the array calls in the kernels' checks go through. It has
    // to come before anything that could use an array.
    tmn::import_numpy();
    m.doc() =
        "Shift rotations: the lag of `window` rows, the forward fill of at most `window` missing "
        "rows, and two window fills that keep each instrument's last `window` rows as state "
        "and return their input (NaN where it is missing).";
    m.attr("math") = py::module_::import("math");
    py::module_ np = fam::bind_numpy(m);
    // The extra reference makes the global handle independent of the local np, which goes out of
    // scope when the module body ends.
    g_np = np.inc_ref();
    py::object rotation_base = fam::rotation_base(m);
    py::object mixin = fam::longitudinal_mixin(m);

    names = Names{ka::intern("window"),       ka::intern("_head"),        ka::intern("_count"),
                  ka::intern("_ring"),        ka::intern("_last_valid"),  ka::intern("_has_valid"),
                  ka::intern("_gap_count"),   ka::intern("_valid_flags"), ka::intern("_running_sum"),
                  ka::intern("_valid_count")};

    for (size_t i = 0; i < sizeof(kernel_defs) / sizeof(kernel_defs[0]); ++i) {
        fam::module_function(m, &kernel_defs[i], kKernelNames[i]);
    }

    py::object batch_ref = fam::batch_reference_method(kRefModule);
    py::object nan = py::float_(sk::kNaN);
    struct Spec {
        const char* cls;
        const char* name;
        const char* doc;
        void (*init)(py::object, py::object, py::object);
        void (*reset)(py::object);
        void (*validate)(py::object, py::dict);
        py::handle* slot;
    };
    // The position of a row matters: k also selects the compute_defs entry and the switch case
    // with the state keys. Reordering or inserting a row here requires the same change in both
    // places.
    const Spec specs[] = {
        {"LongitudinalShift", "longitudinal_shift", "Lag by W steps: output = ring[head-W].", shift_init,
         shift_reset, counters_validate, &g_shift},
        {"LongitudinalFfill", "longitudinal_ffill", kFfillDoc, ffill_init, ffill_reset, ffill_validate, &g_ffill},
        {"LongitudinalFillMean", "longitudinal_fill_mean", "Fill NaN with running mean over window W.", mean_init,
         mean_reset, fill_mean_validate, &g_mean},
        {"LongitudinalFillMedian", "longitudinal_fill_median", "Fill NaN with running median over window W.",
         median_init, median_reset, fill_median_validate, &g_median},
    };
    py::dict classes;
    for (size_t k = 0; k < 4; ++k) {
        const Spec& s = specs[k];
        py::dict ns = tmn::class_namespace(m, s.doc);
        ns["_name"] = s.name;
        ns["arity"] = 1;
        switch (k) {
            case 0:
                // The keys are the attribute names without their leading underscore. head and
                // count appear only among the state keys, because they are plain integers with no
                // entry per instrument.
                ns["_STATE_KEYS"] = py::make_tuple("ring", "head", "count");
                ns["_ARRAY_KEYS"] = py::make_tuple("ring");
                // Instruments added by growth have no history: NaN, never a
                // lagged 0.0. The class declares no _RESIZE_FILL_VALUES (as
                // the platform's), so the NaN is the mixin's default for it.
                ns["_GROWTH_DEFAULTS"] = py::dict(py::arg("ring") = nan);
                break;
            case 1: {
                ns["nan_transparent"] = true;
                // One tuple serves both purposes, because the whole state of this class consists
                // of per-instrument arrays.
                py::tuple keys = py::make_tuple("last_valid", "has_valid", "gap_count");
                ns["_STATE_KEYS"] = keys;
                ns["_ARRAY_KEYS"] = keys;
                ns["_RESIZE_FILL_VALUES"] = py::dict(py::arg("last_valid") = nan);
                break;
            }
            case 2:
                ns["_STATE_KEYS"] =
                    py::make_tuple("ring", "valid_flags", "running_sum", "valid_count", "head", "count");
                ns["_ARRAY_KEYS"] = py::make_tuple("ring", "valid_flags", "running_sum", "valid_count");
                break;
            default:
                ns["_STATE_KEYS"] = py::make_tuple("ring", "head", "count");
                ns["_ARRAY_KEYS"] = py::make_tuple("ring");
                // Columns added by growth must look as median_init would have made them. With 0.0
                // instead, a state saved before the window is full would be refused by
                // fill_median_validate.
                ns["_RESIZE_FILL_VALUES"] = py::dict(py::arg("ring") = nan);
        }
        ns["__init__"] = tmn::method_object("__init__", s.init, py::arg("window"), py::arg("N_alloc"));
        // The lag needs one row more than its window: with window = 2, rows one and two find count
        // at 0 and 1 and give NaN, and row three returns row one. The other operators can return a
        // value from the first row on. The addition is done on the Python object, so window is
        // read anew at each access.
        ns["min_periods"] = fam::read_only(
            k == 0 ? py::cpp_function([](py::object self) { return tmn::steal(PyNumber_Add(self.attr("window").ptr(), py::int_(1).ptr())); },
                                      py::name("min_periods"))
                   : py::cpp_function([](py::object) { return 1; }, py::name("min_periods")));
        ns["compute"] = tmn::fastcall_method(&compute_defs[k]);
        ns["batch_reference"] = batch_ref;
        ns["_reset"] = tmn::method_object("_reset", s.reset);
        ns["_validate_state"] = tmn::method_object("_validate_state", s.validate, py::arg("state"));
        // The mixin stands first, so its methods are found before those of the rotation base where
        // both define one.
        py::object cls = tmn::make_class(m, s.cls, py::make_tuple(mixin, rotation_base), ns);
        *s.slot = cls.inc_ref();
        classes[s.name] = cls;
    }

    py::dict schema = fam::window_schema();
    m.attr("_WINDOW_SCHEMA") = schema;
    py::dict registry;
    // The registry is keyed by the operator name, such as longitudinal_shift, and not by the class
    // name. Each row is given the same schema object that is published as _WINDOW_SCHEMA.
    for (auto item : classes) registry[item.first] = fam::registry_row(item.second, tmn::str(item.first), schema);
    m.attr("SHIFT_ROTATIONS") = registry;
}
