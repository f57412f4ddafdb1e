// The ratio and range families on the rolling-stat window: the window base
// (ring, sums, counts and, where the class asks, sorted windows), its
// statistics by the three routes (running sums; a dense, sorted or masked
// window for the order statistics), the fused kernels of the order-statistic
// ratios and of the ranges, and the fourteen classes.
//
// Registered classes step in one kernel call per row. The general path
// (insert, statistic, quotient or difference, finalise, through the
// instance's methods) is fused into one kernel for the running-sum ratios
// too; only classes that replace a hook or ask for an order statistic
// without sorted windows run it method by method. The fused sorted steps
// call a replaced `_finalize` after their kernel.
#include <cstdint>
#include <string>

#include "kernels/span_kernels.hpp"
#include "py/instance_hooks.hpp"
#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"
#include "py/rotation_family.hpp"
#include "py/step_lock.hpp"
#include "support.hpp"

namespace tmn::span {

namespace {

// The window base's own hooks: an override sends a step down the general path.
PyObject* window_hooks[3] = {nullptr, nullptr, nullptr};

// ---------------------------------------------------------------- median functions

// The median along `axis` of an array with no missing values, sorted once:
// the middle entry for an odd W, (lower + upper) * 0.5 for an even one.
py::object fast_median(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* fname, int axis) {
    // `args` and `kwnames` are the raw fastcall arguments, which `bind` matches to these two names
    // and leaves in `a`, in the order of `kParams`. `fname` differs between the two callers so
    // that an error names the function that was called.
    static const char* const kParams[] = {"arr", "W"};
    const Who who{nullptr, fname};
    PyObject* a[2];
    bind(fname, kParams, args, nargs, kwnames, a);
    const int64_t W = as_i64(a[1], who, "W");
    py::module_ np = numpy();
    py::object arr = np.attr("asarray")(py::handle(a[0]));
    if (py::cast<int>(arr.attr("ndim")) != 2)
        fail(PyExc_ValueError, who, "arr must be two-dimensional; got shape " + tmn::repr(arr.attr("shape")));
    py::dict kw;
    kw["axis"] = axis;
    // `np.sort` returns a new array, so the caller's window keeps its order. That matters when
    // `compute_stat` passes a view of the live ring: sorting in place would tear rows apart from
    // their slots.
    py::object sorted = np.attr("sort")(arr, **kw);
    // The bound is the real extent of the sorted axis, not `W`. The caller must pass a `W` equal
    // to the number of entries along the axis, or the entry picked is not the middle one.
    const int64_t size = py::cast<int64_t>(py::tuple(sorted.attr("shape"))[axis]);
    // Floor division without negating W, which overflows for the lowest W.
    const int64_t mid = W / 2 - (W % 2 != 0 && W < 0 ? 1 : 0);
    const bool odd = W % 2 != 0;
    // Both middle indices are checked first, because a negative index would silently count from
    // the end in numpy. W = 4 checks 1 and 2, W = 5 checks 2 (twice), and W = 0 checks -1 and so
    // raises.
    for (int64_t r : {odd ? mid : mid - 1, mid})
        if (r < 0 || r >= size)
            tmn::raise(PyExc_IndexError, "index " + std::to_string(r) + " is out of bounds for axis " +
                                             std::to_string(axis) + " with size " + std::to_string(size));
    // Along axis 0 the result is the whole row `sorted[r]`; along axis 1 it is the column
    // `sorted[:, r]`. Either way there is one value per series.
    auto pick = [&](int64_t r) -> py::object {
        if (axis == 0) return sorted[py::int_(r)];
        return sorted[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(r))];
    };
    if (odd) return pick(mid);
    return (pick(mid - 1) + pick(mid)) * py::float_(0.5);
}

py::object fast_median_axis0(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return fast_median(args, nargs, kwnames, "_fast_median_axis0", 0);
}

py::object fast_median_axis1(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return fast_median(args, nargs, kwnames, "_fast_median_axis1", 1);
}

// ---------------------------------------------------------------- kernels

// The sorted insert and the fused steps share the window's arrays, by
// parameter index: x, ring, valid_ring, running_sum, running_sum_sq, nobs,
// sorted_data, sorted_lens, then (fused) out.
void run_sorted_insert(const KernelArgs& a) {
    // The indices 0 to 7 are the positions of the array parameters in `kSortedInsertParams`; N, W,
    // pos and count travel as plain members. Reordering the table without changing the indices
    // would hand the kernel the wrong arrays.
    sorted_step<true>(a.p<double>(0), a.p<double>(1), a.p<uint8_t>(2), a.p<double>(3), a.p<double>(4),
                      a.p<int64_t>(5), a.p<double>(6), a.p<int64_t>(7), a.N, a.W, a.pos, a.count);
}

// The kernel is a template argument, so each runner below is a plain function that fits `RunFn`.
// `Code` is an empty pack for the mean-delta kernel, which takes no code, and a single integer for
// the other two.
template <auto Kernel, typename... Code>
void fused_step(const KernelArgs& a, Code... code) {
    Kernel(a.p<double>(0), a.p<double>(1), a.p<uint8_t>(2), a.p<double>(3), a.p<double>(4), a.p<int64_t>(5),
           a.p<double>(6), a.p<int64_t>(7), a.p<double>(8), a.N, a.W, a.pos, a.count, code...);
}

void run_ratio_full(const KernelArgs& a) { fused_step<ratio_sorted_full>(a, a.code); }
void run_range_full(const KernelArgs& a) { fused_step<range_sorted_full>(a, a.code); }
void run_mean_delta_range(const KernelArgs& a) { fused_step<mean_delta_max_min_range>(a); }

// This kernel numbers its arrays for itself: 0 sorted data, 1 lengths, 2 output.
// `compute_sorted_stat` fills the same three slots by hand, so the two must change together.
void run_stat_output(const KernelArgs& a) {
    stat_sorted_output(a.p<double>(0), a.p<int64_t>(1), a.p<double>(2), a.N, a.W, a.code);
}

constexpr Param kSortedInsertParams[] = {
    {"x", Kind::Vec, F, false},       {"ring", Kind::Table, F},         {"valid_ring", Kind::Table, U},
    {"running_sum", Kind::Vec, F},    {"running_sum_sq", Kind::Vec, F}, {"nobs", Kind::Vec, I},
    {"sorted_data", Kind::TableT, F}, {"sorted_lens", Kind::Vec, I},    {"N", Kind::N},
    {"W", Kind::W},                   {"pos", Kind::Pos},               {"count", Kind::Count}};
// The three fused kernels share this list, and `fused_step` reads it by position: x is 0, the
// window's seven arrays are 1 to 7 and `out` is 8. A new array parameter put before `out` shifts
// the index of everything after it.
#define TMN_SPAN_FUSED_PARAMS                                                                             \
    {"x", Kind::Vec, F, false}, {"ring", Kind::Table, F}, {"valid_ring", Kind::Table, U},                 \
        {"running_sum", Kind::Vec, F}, {"running_sum_sq", Kind::Vec, F}, {"nobs", Kind::Vec, I},          \
        {"sorted_data", Kind::TableT, F}, {"sorted_lens", Kind::Vec, I}, {"out", Kind::Vec, F},           \
        {"N", Kind::N}, {"W", Kind::W}, {"pos", Kind::Pos}, {"count", Kind::Count}
constexpr Param kRatioFullParams[] = {TMN_SPAN_FUSED_PARAMS, {"stat_code", Kind::Code}};
constexpr Param kRangeFullParams[] = {TMN_SPAN_FUSED_PARAMS, {"range_code", Kind::Code}};
constexpr Param kMeanDeltaRangeParams[] = {TMN_SPAN_FUSED_PARAMS};
#undef TMN_SPAN_FUSED_PARAMS
// The order here has to agree with the indices in `run_stat_output`.
constexpr Param kStatOutputParams[] = {{"sorted_data", Kind::TableT, F, false},
                                       {"sorted_lens", Kind::Vec, I, false},
                                       {"out", Kind::Vec, F},
                                       {"N", Kind::N},
                                       {"W", Kind::W},
                                       {"stat_code", Kind::Code}};

// The string is the name under which the kernel appears in `window_kernel_defs`.
constexpr KernelSpec kSortedInsert =
    kernel_spec("_dispatch_rolling_stat_sorted_insert", kSortedInsertParams, &run_sorted_insert);
constexpr KernelSpec kRatioFull = kernel_spec("_dispatch_rolling_ratio_sorted_full", kRatioFullParams, &run_ratio_full);
constexpr KernelSpec kRangeFull = kernel_spec("_dispatch_rolling_range_sorted_full", kRangeFullParams, &run_range_full);
constexpr KernelSpec kMeanDeltaRange =
    kernel_spec("_dispatch_rolling_mean_delta_max_min_range", kMeanDeltaRangeParams, &run_mean_delta_range);
constexpr KernelSpec kStatOutput =
    kernel_spec("_dispatch_rolling_stat_sorted_output", kStatOutputParams, &run_stat_output);

// The kernels the steps and the window's methods look up by name.
LateKernel g_sorted_insert{&kSortedInsert}, g_ratio_full{&kRatioFull}, g_range_full{&kRangeFull},
    g_mean_delta{&kMeanDeltaRange}, g_stat_output{&kStatOutput};

// `add_window_kernels` hands out the addresses of these entries, so the table needs static storage
// and must not be rebuilt or moved.
PyMethodDef window_kernel_defs[] = {
    TMN_FASTCALL_DEF("_fast_median_axis0", fast_median_axis0,
                     "_fast_median_axis0(arr, W)\n--\n\nMedian along axis 0 of a dense (W, N) window."),
    TMN_FASTCALL_DEF("_fast_median_axis1", fast_median_axis1,
                     "_fast_median_axis1(arr, W)\n--\n\nMedian along axis 1 of a dense (N, W) window."),
    TMN_SPAN_KERNEL(kSortedInsert,
                    "_dispatch_rolling_stat_sorted_insert(x, ring, valid_ring, running_sum, running_sum_sq, nobs, "
                    "sorted_data, sorted_lens, N, W, pos, count)\n--\n\n"
                    "Evict and insert one row, keeping sums, sums of squares, counts and sorted windows."),
    TMN_SPAN_KERNEL(kRatioFull,
                    "_dispatch_rolling_ratio_sorted_full(x, ring, valid_ring, running_sum, running_sum_sq, nobs, "
                    "sorted_data, sorted_lens, out, N, W, pos, count, stat_code)\n--\n\n"
                    "One step, then x over the window minimum (0), maximum (1) or median (other codes)."),
    TMN_SPAN_KERNEL(kRangeFull,
                    "_dispatch_rolling_range_sorted_full(x, ring, valid_ring, running_sum, running_sum_sq, nobs, "
                    "sorted_data, sorted_lens, out, N, W, pos, count, range_code)\n--\n\n"
                    "One step, then a difference of window statistics (range codes 0 to 6)."),
    TMN_SPAN_KERNEL(kStatOutput,
                    "_dispatch_rolling_stat_sorted_output(sorted_data, sorted_lens, out, N, W, stat_code)\n--\n\n"
                    "The minimum (0), maximum (1) or median (other codes) of each sorted window."),
    TMN_SPAN_KERNEL(kMeanDeltaRange,
                    "_dispatch_rolling_mean_delta_max_min_range(x, ring, valid_ring, running_sum, running_sum_sq, "
                    "nobs, sorted_data, sorted_lens, out, N, W, pos, count)\n--\n\n"
                    "One step, then mean - (max - min) * 0.5."),
};

// ---------------------------------------------------------------- the window base

// The fused steps over the sorted window, and the running ratios over the
// sums, as the compute and the kernel lane run them.
using RunFn = void (*)(const KernelArgs&);

// Field order fixes the kernel's argument slots: x takes slot 0, the seven arrays listed take 1 to
// 7, and the output goes to slot 8, as `fused_step` expects. The 7 and the 8 are the field count
// and the output slot, and both change if an array is added.
LaneSpec sorted_spec(RunFn run, int32_t code) {
    return {{{names.ring, WN, F},
             {names.valid_ring, WN, U},
             {names.running_sum, Vn, F},
             {names.running_sum_sq, Vn, F},
             {names.nobs, Vn, I},
             {names.sorted_data, NW, F},
             {names.sorted_lens, Vn, I}},
            7, 8, run, true, code};
}

// The same layout without the sorted arrays: five fields in slots 1 to 5 and the output in slot 6,
// where `run_running_ratio` reads it. A step through this spec leaves the sorted windows
// untouched, so it suits only instances that do not keep them.
LaneSpec running_spec(RunFn run) {
    return {{{names.ring, WN, F}, {names.valid_ring, WN, U}, {names.running_sum, Vn, F},
             {names.running_sum_sq, Vn, F}, {names.nobs, Vn, I}},
            5, 6, run, false};
}

// The window's arrays, and the output buffer after them unless `out` is
// false (an insert writes no output).
StepCall sorted_call(const ComputeCall& c, bool out = true) {
    // Only the field list and the output slot are used here, so the runner and the code are
    // placeholders. `KernelArgs::kMax` as the slot stands for no output.
    const LaneSpec spec = sorted_spec(nullptr, 0);
    return step_call(c, spec.fields, spec.n_fields, out ? spec.out_at : KernelArgs::kMax);
}

StepCall running_call(const ComputeCall& c, bool out = true) {
    const LaneSpec spec = running_spec(nullptr);
    return step_call(c, spec.fields, spec.n_fields, out ? spec.out_at : KernelArgs::kMax);
}

// The flag is read through the instance at each call, so a subclass or an instance may change it
// and the routes below follow.
bool keeps_sorted(py::handle self) { return tmn::truthy(get(self, names.maintain)); }

// Puts one row into the window but leaves head and count alone; `_finalize` moves them afterwards.
// Between the two calls the window already holds the new row while `_count` still excludes it,
// which is why `eff_count_of` adds one.
py::object insert_current(py::object self, py::object x) {
    // `general_step` gets here while the compute already holds a guard on the same instance, so
    // the guard has to allow nested use within a step.
    tmn::StepGuard step(self);
    ComputeCall c{self, x, nullptr, Who{self.ptr(), nullptr}};
    // Three routes: a kernel rebound in the module, the built-in sorted insert, or the ring and
    // sums alone. Only the sorted insert can be rebound, so the last route does not look for a
    // replacement.
    if (keeps_sorted(self) && !is_own(g_sorted_insert)) {
        call_kernel(g_sorted_insert, c, step_of(self, c.who));
    } else if (keeps_sorted(self)) {
        // The temporary `StepCall` lives until the end of the full expression, so it outlasts the
        // kernel run that uses its arguments.
        run_unlocked(run_sorted_insert, sorted_call(c, false).a);
    } else {
        run_unlocked([](const KernelArgs& a) {
            ring_step<true>(a.p<double>(0), a.p<double>(1), a.p<uint8_t>(2), a.p<double>(3), a.p<double>(4),
                            a.p<int64_t>(5), a.N, a.W, a.pos, a.count);
        }, running_call(c, false).a);
    }
    return py::int_(0);
}

// Every name other than "min" and "max" maps to the median code. A caller that may hold some other
// statistic has to test it with `is_order_stat` first, as the ratio step does.
int32_t sorted_code(py::handle name) {
    if (tmn::str_eq(name, "min")) return 0;
    if (tmn::str_eq(name, "max")) return 1;
    return 2;
}

// Reads the minimum, maximum or median straight from the sorted windows. The kernel writes into
// the instance's scratch vector, so no output buffer has to be supplied by the caller.
py::object compute_sorted_stat(py::object self, py::object stat_name) {
    tmn::StepGuard step(self);
    const Who who{self.ptr(), nullptr};
    const Step s = step_of(self, who);
    Field sorted = mat_field(self, names.sorted_data, F, s.N, s.W, who);
    Field lens = vec_field(self, names.sorted_lens, I, s.N, who);
    Field scratch = vec_field(self, names.stat_scratch, F, s.N, who);
    // A rebound kernel gets the same arrays by way of the instance, with the scratch vector as its
    // output. There is no input row at this point, hence the `None` for x.
    if (!is_own(g_stat_output)) {
        call_kernel(g_stat_output, ComputeCall{self, py::none(), scratch.hold.ptr(), who}, s,
                    LateInts{sorted_code(stat_name)});
        return scratch.hold.attr("copy")();
    }
    KernelArgs a;
    // Slots follow `run_stat_output`: sorted data, lengths, output.
    a.v[0] = sorted.v;
    a.v[1] = lens.v;
    a.v[2] = scratch.v;
    a.N = s.N;
    a.W = s.W;
    a.code = sorted_code(stat_name);
    run_unlocked(run_stat_output, a);
    // The copy is essential, since the next call overwrites the scratch vector. In `max - min`
    // over a window with maximum 9 and minimum 2 the result is 7; without copies both operands
    // would be the same buffer and the difference would be 0.
    return scratch.hold.attr("copy")();
}

py::object masked_window(py::object self) {
    py::module_ np = numpy();
    // The ring with NaN in each slot whose valid flag is 0, so that numpy's nan-aware reductions
    // skip those entries. It is a new array; the ring is not changed.
    return np.attr("where")(self.attr("_valid_ring").attr("__ne__")(0), self.attr("_ring"), py::float_(kNaN));
}

// While the window is filling, only the first `eff_count` rows count: with window 5 and
// `eff_count` 3, rows 0 to 2. Once full, the whole ring is returned. Neither result is a copy, and
// the rows are in ring order rather than time order, which does not matter to a minimum, maximum
// or median.
py::object active_window(py::object self, py::object eff_count) {
    py::object ring = self.attr("_ring");
    if (eff_count < self.attr("window")) return ring[py::slice(py::none(), eff_count, py::none())];
    return ring;
}

// The number of rows in the window in mid-step: the stored count plus the row just inserted,
// capped at the window. With window 5, a count of 2 gives 3 and a count of 5 gives 5. After
// `_finalize` the same sum would be one too high during warm-up.
py::object eff_count_of(py::object self) {
    py::object window = self.attr("window");
    py::object next = py::object(self.attr("_count")) + py::int_(1);
    return window < next ? window : next;
}

// The window counts as dense only if each series has a valid value in every active row. With 3
// active rows, counts of 3, 3, 3 give the rows, while 3, 3, 2 give `None`. This test is what lets
// `compute_stat` use plain `min`, `max` and the fast median, none of which skips NaN.
py::object dense_active_window(py::object self) {
    py::object eff = eff_count_of(self);
    py::object all_full = numpy().attr("all")(self.attr("_nobs").attr("__eq__")(eff));
    if (tmn::truthy(all_full)) return py::make_tuple(self.attr("_active_window")(eff), eff);
    return py::make_tuple(py::none(), eff);
}

// Ends a step by moving the ring counters on. It has to run once per step and last, because the
// insert and the kernels use the current position and count.
py::object window_finalize(py::object self) {
    tmn::StepGuard step(self);
    advance(self, step_of(self, Who{self.ptr(), nullptr}));
    return py::none();
}

py::object nan_vector(py::handle self) { return full(get(self, names.n_alloc), py::float_(kNaN), "float64"); }

// The statistic of the window as it stands in the middle of a step.
py::object compute_stat(py::object self, py::object name) {
    // Valid between the insert and `_finalize`. Mean, sum and std come from the running sums; the
    // order statistics try the dense window, then the sorted windows, then a masked copy.
    tmn::StepGuard step(self);
    py::module_ np = numpy();
    py::object nobs = self.attr("_nobs");
    py::object f64 = np.attr("float64");
    // Series without valid values divide by 1 instead of 0. The quotient has no meaning there, and
    // `general_step` masks it through its test on `_nobs`.
    py::object safe = np.attr("where")(np.attr("greater")(nobs, 0), nobs, 1).attr("astype")(f64);
    py::object rsum = self.attr("_running_sum");
    if (tmn::str_eq(name, "mean")) return rsum / safe;
    // This is the instance's own running-sum array, not a copy. Callers may read it in arithmetic
    // but must not write to it or keep it past the step.
    if (tmn::str_eq(name, "sum")) return rsum;
    // Sample standard deviation from the sums, with divisor n - 1. For 1, 2, 3 the sum is 6 and
    // the sum of squares 14; the mean is 2, so the variance is (14 - 3 * 2 * 2) / 2 = 1 and the
    // result is 1.
    if (tmn::str_eq(name, "std")) {
        py::object mean = rsum / safe;
        py::object n = nobs.attr("astype")(f64);
        py::object more = np.attr("greater")(nobs, 1);
        // The divisor is replaced by 1 where fewer than two values are valid, which avoids
        // dividing by 0 or -1. Those entries become NaN in the return below.
        py::object d = np.attr("where")(more, nobs - py::int_(1), 1).attr("astype")(f64);
        py::object var = (py::object(self.attr("_running_sum_sq")) - (n * mean) * mean) / d;
        // Rounding in the running sums can leave a constant series with a tiny negative variance.
        // Clamping at zero gives it a deviation of 0 instead of a NaN from the square root.
        var = np.attr("maximum")(var, 0.0);
        return np.attr("where")(more, np.attr("sqrt")(var), py::float_(kNaN));
    }
    const bool order = tmn::str_eq(name, "min") || tmn::str_eq(name, "max") || tmn::str_eq(name, "median");
    // An unknown statistic gives NaN for every series rather than an error.
    if (!order) return nan_vector(self);
    // Through the instance, so that a replaced route is the one taken.
    py::tuple dense = self.attr("_dense_active_window")();
    py::dict axis0;
    axis0["axis"] = 0;
    if (!dense[0].is_none()) {
        py::object w = dense[0];
        if (tmn::str_eq(name, "min")) return w.attr("min")(**axis0);
        if (tmn::str_eq(name, "max")) return w.attr("max")(**axis0);
        // The fast median is looked up in the module, so a function rebound there is the one
        // called. `dense[1]` is the number of active rows and thus the right `W` for the slice,
        // also during warm-up.
        return py::module_::import("tallowmere.functions.rotations.longitudinal.span_kernels")
            .attr("_fast_median_axis0")(w, dense[1]);
    }
    // With missing values present the sorted windows still answer directly; the masked copy is
    // needed only when the instance does not keep them.
    if (keeps_sorted(self)) return self.attr("_compute_sorted_stat")(name);
    py::object masked = self.attr("_masked_window")();
    py::module_ warnings = py::module_::import("warnings");
    // numpy warns when a series has no valid value at all, which is ordinary here and yields NaN.
    // The context manager is entered and left by hand, so both the normal path and the exception
    // path must call `__exit__`, or the changed filters would stay in force.
    py::object quiet = warnings.attr("catch_warnings")();
    quiet.attr("__enter__")();
    py::object result;
    try {
        warnings.attr("simplefilter")("ignore", py::module_::import("builtins").attr("RuntimeWarning"));
        const char* fn = tmn::str_eq(name, "min") ? "nanmin" : tmn::str_eq(name, "max") ? "nanmax" : "nanmedian";
        result = np.attr(fn)(masked, **axis0);
    } catch (...) {
        quiet.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    quiet.attr("__exit__")(py::none(), py::none(), py::none());
    return result;
}

// ---------------------------------------------------------------- steps

template <Running S>
void run_running_ratio(const KernelArgs& a) {
    // Slot 6 is the output, in line with `running_spec`. The sum of squares is passed for every
    // statistic, which keeps it current whichever ratio is computed.
    running_ratio_full<S>(a.p<double>(0), a.p<double>(1), a.p<uint8_t>(2), a.p<double>(3), a.p<double>(4),
                          a.p<int64_t>(5), a.p<double>(6), a.N, a.W, a.pos, a.count);
}

// The class keeps the window base's three hooks and the instance replaces
// none of them in its own dictionary (where attribute lookup finds it first).
bool own_hooks(py::handle self) {
    PyTypeObject* t = Py_TYPE(self.ptr());
    // `_PyType_Lookup` returns the object stored in the class without binding it, so identity with
    // the saved hook is a reliable test. A bound method fetched from the instance would be a new
    // object each time and never compare equal.
    return _PyType_Lookup(t, names.insert_current) == window_hooks[0] &&
           _PyType_Lookup(t, names.compute_stat) == window_hooks[1] && _PyType_Lookup(t, names.finalize) == window_hooks[2] &&
           !tmn::instance_shadows(self.ptr(), {names.insert_current, names.compute_stat, names.finalize});
}

// The class keeps the window base's `_finalize` and the instance does not
// replace it: the fused steps may then advance the ring counters natively.
bool own_finalize(py::handle self) {
    return _PyType_Lookup(Py_TYPE(self.ptr()), names.finalize) == window_hooks[2] &&
           !tmn::instance_shadows(self.ptr(), {names.finalize});
}

// A fused step over the sorted window. The kernel updates the window and
// writes the output; the step then ends through `_finalize`, natively when
// it is the base's own, else by calling the replacement. A kernel rebound
// in the module is called in the module's own's place, and a status other
// than 0 it returns is the step's, before the window advances.
py::object fused_sorted_step(const ComputeCall& c, const LaneSpec& spec, const LateKernel& kernel) {
    if (!is_own(kernel)) {
        py::object status = call_kernel(kernel, c, step_of(c.self, c.who), LateInts{spec.code});
        if (failed(status)) return status;
        get(c.self, names.finalize)();
        return py::int_(0);
    }
    // `spec_step` covers both halves of the step, kernel and counters, so nothing may call
    // `_finalize` after it.
    if (own_finalize(c.self)) return spec_step(c, spec);
    {
        // The inner scope ends the life of the `StepCall` before the replaced `_finalize` runs, so
        // its contents are released before arbitrary Python code may alter the instance's arrays.
        StepCall k = step_call(c, spec.fields, spec.n_fields, spec.out_at);
        // `step_call` is given only the fields and the output slot, so the code that selects the
        // statistic has to be set separately.
        k.a.code = spec.code;
        run_unlocked(spec.run, k.a);
    }
    get(c.self, names.finalize)();
    return py::int_(0);
}

// numpy's floating-point warnings off for the general path's arithmetic.
struct QuietFloat {
    // Keeps the `errstate` object alive from constructor to destructor, since the same object that
    // was entered has to be exited.
    py::object state;
    QuietFloat() {
        py::dict kw;
        // Ratios over a zero statistic and arithmetic on NaN are expected on this path. Only the
        // warnings are silenced: the infinities and NaNs still come out as results.
        kw["divide"] = "ignore";
        kw["invalid"] = "ignore";
        state = numpy().attr("errstate")(**kw);
        state.attr("__enter__")();
    }
    ~QuietFloat() {
        // A destructor that throws ends the program, so a Python error while restoring the state
        // is dropped here.
        try {
            state.attr("__exit__")(py::none(), py::none(), py::none());
        } catch (py::error_already_set&) {
        }
    }
};

// The general path, method by method: insert, `result(stat)` for the valid
// slots (current value present, at least `need` valid values), finalise.
template <typename Result>
py::object general_step(const ComputeCall& c, int need, Result result) {
    py::object self = py::reinterpret_borrow<py::object>(c.self);
    py::module_ np = numpy();
    get(self, names.insert_current)(c.x);
    // Each statistic is fetched through the instance, so a replaced `_compute_stat` is honoured.
    // The insert above has already run, so the current row is part of every statistic.
    auto stat = [&](const char* n) { return get(self, names.compute_stat)(n); };
    py::object value;
    {
        // The scope covers the quotient or difference alone; the caller's floating-point settings
        // are back before the output is written and `_finalize` is called.
        QuietFloat quiet;
        value = result(stat);
    }
    // `_nobs` is read after the insert and so includes the current value. With `need` 2, a series
    // that gets its first valid value now has a count of 1 and stays NaN.
    py::object valid = np.attr("logical_and")(np.attr("logical_not")(np.attr("isnan")(c.x)),
                                              np.attr("greater_equal")(self.attr("_nobs"), need));
    // Assigning through the ellipsis fills the caller's buffer in place.
    py::handle(c.out)[py::ellipsis()] = np.attr("where")(valid, value, py::float_(kNaN));
    get(self, names.finalize)();
    return py::int_(0);
}

// The running ratio's kernel for a statistic of the sums.
RunFn running_run(py::handle stat) {
    // Any name other than "mean" and "sum" gets the std kernel, so callers must have passed
    // `is_running_stat` first.
    return tmn::str_eq(stat, "mean")  ? run_running_ratio<Running::Mean>
           : tmn::str_eq(stat, "sum") ? run_running_ratio<Running::Sum>
                                      : run_running_ratio<Running::Std>;
}

// Together with `is_running_stat` this splits the known names into two disjoint sets. A name in
// neither set takes the general path and ends as NaN.
bool is_order_stat(py::handle stat) {
    return tmn::str_eq(stat, "min") || tmn::str_eq(stat, "max") || tmn::str_eq(stat, "median");
}

bool is_running_stat(py::handle stat) {
    return tmn::str_eq(stat, "mean") || tmn::str_eq(stat, "sum") || tmn::str_eq(stat, "std");
}

// The position in this list is the range code passed to the fused kernel, so the order must not
// change. "mean_delta_max_min" is absent on purpose of dispatch: its class has a compute of its
// own.
constexpr const char* kRangeKinds[] = {"max_min",    "mean_max",    "mean_min",
                                       "min_median", "median_max",  "median_mean",
                                       "min_max_sum_delta_input"};

// The fused range code of the instance's kind, or -1.
int32_t range_code(py::handle self) {
    // The fused range kernel reads the sorted windows, so an instance that does not keep them gets
    // -1 whatever its kind, and with it the general path.
    if (!keeps_sorted(self)) return -1;
    py::object kind = get(self, names.range_kind);
    for (int32_t code = 0; code < 7; ++code)
        if (tmn::str_eq(kind, kRangeKinds[code])) return code;
    return -1;
}

// One step of a ratio. Order statistics on sorted windows and running statistics without them each
// have a fused kernel; every other combination goes through `general_step`.
py::object ratio_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const ComputeCall c = compute_call(args, nargs, kwnames);
    // The guard is taken before the flag and the statistic name are read, so the choice of path
    // and the step itself fall under the same guard.
    tmn::StepGuard step(c.self);
    const bool sorted = keeps_sorted(c.self);
    py::object stat = get(c.self, names.stat_name);
    if (sorted && is_order_stat(stat)) return fused_sorted_step(c, sorted_spec(run_ratio_full, sorted_code(stat)), g_ratio_full);
    // An instance that keeps sorted windows but asks for a running statistic must not come this
    // way, since the running kernel would leave its sorted windows behind. It takes the general
    // path, whose insert updates both.
    if (!sorted && is_running_stat(stat) && own_hooks(c.self)) return spec_step(c, running_spec(running_run(stat)));
    // A sample deviation needs two valid values, the other statistics one.
    const bool sd = tmn::str_eq(stat, "std");
    return general_step(c, sd ? 2 : 1, [&](auto st) { return c.x / st(tmn::str(stat).c_str()); });
}

py::object range_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const ComputeCall c = compute_call(args, nargs, kwnames);
    tmn::StepGuard step(c.self);
    const int32_t code = range_code(c.self);
    if (code >= 0) return fused_sorted_step(c, sorted_spec(run_range_full, code), g_range_full);
    py::object kind = get(c.self, names.range_kind);
    // The return type is spelled out because the branches produce different pybind11 expression
    // types. Each `st` call is a full statistic, so "max_min" makes two calls, and both see the
    // same window because nothing is inserted in between.
    return general_step(c, 1, [&](auto st) -> py::object {
        auto is = [&](const char* k) { return tmn::str_eq(kind, k); };
        if (is("max_min")) return st("max") - st("min");
        if (is("mean_max")) return st("mean") - st("max");
        if (is("mean_min")) return st("mean") - st("min");
        if (is("min_median")) return st("min") - st("median");
        if (is("median_max")) return st("median") - st("max");
        if (is("median_mean")) return st("median") - st("mean");
        // With mean 5, maximum 9 and minimum 2 this is 5 - 7 / 2 = 1.5. The registered class for
        // this kind uses `mean_delta_compute`; the branch serves other subclasses of the range
        // base that name the kind.
        if (is("mean_delta_max_min")) return st("mean") - (st("max") - st("min")) / py::float_(2.0);
        if (is("min_max_sum_delta_input")) return (st("max") + st("min")) - c.x * py::float_(0.5);
        return nan_vector(c.self);
    });
}

py::object mean_delta_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const ComputeCall c = compute_call(args, nargs, kwnames);
    tmn::StepGuard step(c.self);
    // There is no general path here, so the class has to keep sorted windows, as its registration
    // sets. The code 0 is a filler, because this kernel takes none.
    return fused_sorted_step(c, sorted_spec(run_mean_delta_range, 0), g_mean_delta);
}

// Kernel lane: the computes' fused and running paths; the general path
// (a subclass's hooks, an unknown statistic or kind), a replaced
// `_finalize` and a rebound fused kernel stay ordinary.
int ratio_lane(PyObject* instance, Py_ssize_t nargs, Py_ssize_t n, tmn::BoundKernel* out) {
    // Returns 0 to leave the step to the ordinary compute and -1 with a Python error set;
    // otherwise the result is that of `bind_lane`. An ordinary exception while reading attributes
    // is swallowed, since the compute reads the same attributes and meets it again.
    try {
        py::handle self(instance);
        const bool sorted = keeps_sorted(self);
        py::object stat = get(self, names.stat_name);
        // Stricter than the test in `ratio_compute`: the lane does not call back into Python for a
        // replaced `_finalize` or a rebound kernel, so both must be the built-in ones.
        if (sorted && is_order_stat(stat) && own_finalize(self) && is_own(g_ratio_full))
            return bind_lane(instance, nargs, n, sorted_spec(run_ratio_full, sorted_code(stat)), out);
        // `own_hooks` already includes the check on `_finalize`.
        if (!sorted && is_running_stat(stat) && own_hooks(self))
            return bind_lane(instance, nargs, n, running_spec(running_run(stat)), out);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {  // an interrupt or exit ends the evaluation
            e.restore();
            return -1;
        }
    }
    return 0;
}

int range_lane(PyObject* instance, Py_ssize_t nargs, Py_ssize_t n, tmn::BoundKernel* out) {
    try {
        const int32_t code = range_code(instance);
        // A code of -1 (no sorted windows or a kind outside `kRangeKinds`) falls through to 0, the
        // ordinary step.
        if (code >= 0 && own_finalize(instance) && is_own(g_range_full)) return bind_lane(instance, nargs, n, sorted_spec(run_range_full, code), out);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {  // an interrupt or exit ends the evaluation
            e.restore();
            return -1;
        }
    }
    return 0;
}

int mean_delta_lane(PyObject* instance, Py_ssize_t nargs, Py_ssize_t n, tmn::BoundKernel* out) {
    try {
        // No statistic or kind is examined, because this compute always runs the one kernel.
        if (!own_finalize(instance) || !is_own(g_mean_delta)) return 0;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {  // an interrupt or exit ends the evaluation
            e.restore();
            return -1;
        }
        return 0;  // the ordinary step raises it again
    }
    return bind_lane(instance, nargs, n, sorted_spec(run_mean_delta_range, 0), out);
}

#define TMN_SPAN_COMPUTE(fn) TMN_FASTCALL_DEF("compute", fn, "compute(args, nan_masks, combined_nan_mask, output_buf, N)")
// Positions matter: `define_window_stats` takes entries 0, 1 and 2 for the ratio, range and
// mean-delta computes, and `register_window_lanes` pairs the same positions with their binders.
PyMethodDef window_compute_defs[] = {TMN_SPAN_COMPUTE(ratio_compute), TMN_SPAN_COMPUTE(range_compute),
                                     TMN_SPAN_COMPUTE(mean_delta_compute)};
#undef TMN_SPAN_COMPUTE

// The closure keeps both pointers without owning them, so `family` must be a string literal and
// `attr` a name object that lives as long as the classes do.
py::object stat_reference(const char* family, PyObject* attr) {
    return tmn::method_object(
        "batch_reference",
        [family, attr](py::object self, py::object data) {
            // The reference function is imported when the method is called, not when the classes
            // are built, so its module is needed only by those who ask for the reference.
            const char* fname = "longitudinal_rolling_stat_batch_reference";
            py::module_ mod = py::module_::import(kRefModule);
            if (!py::hasattr(mod, fname))
                tmn::raise(PyExc_ImportError, std::string("cannot import name '") + fname + "' from '" + kRefModule + "'");
            // The statistic or kind is read from the instance, so one closure on the base serves
            // every subclass.
            return mod.attr(fname)(self, data, family, get(self, attr));
        },
        py::arg("data"));
}

}  // namespace

void register_window_lanes() {
    // The order must match `window_compute_defs`; a swapped pair would bind one family's lane to
    // another family's compute.
    const tmn::KernelBinder binders[] = {&ratio_lane, &range_lane, &mean_delta_lane};
    for (size_t i = 0; i < 3; ++i)
        if (tmn::register_lane_kernel(&window_compute_defs[i], binders[i]) != 0) throw py::error_already_set();
}

void note_window_kernels(py::module_& m) {
    for (LateKernel* k : {&g_sorted_insert, &g_ratio_full, &g_range_full, &g_mean_delta, &g_stat_output})
        note_late_kernel(m, *k);
}

void add_window_kernels(KernelTable& t) {
    // Each entry is keyed by its Python name and points into the static table, not at a copy.
    for (PyMethodDef& d : window_kernel_defs) t.emplace_back(d.ml_name, &d);
}

void define_window_stats(py::module_& m, py::handle ow_base, py::dict classes) {
    // One list drives both `__init__` and `_reset`, so an array added here is handled by the two
    // alike. `resize` has its own list below and needs a matching entry where one applies.
    const std::vector<ArraySpec> kWindowArrays = {kRingArray,   kValidArray,  kSumArray, kSumSqArray, kNobsArray,
                                                  kSortedArray, kLensArray, {"_stat_scratch", Dims::N, "float64", true}};
    py::object window_base;
    {
        py::dict ns = tmn::class_namespace(m, "Shared rolling-stat window for research ratio/range helpers.");
        // Off by default; the classes that need order statistics switch it on.
        ns["_maintain_sorted_window"] = false;
        // The scratch vector is left out of the state because its contents matter only within a
        // single `_compute_sorted_stat` call.
        ns["_STATE_KEYS"] = py::make_tuple("ring", "valid_ring", "running_sum", "running_sum_sq", "nobs",
                                           "sorted_data", "sorted_lens", "head", "count");
        ns["_ARRAY_KEYS"] = py::make_tuple("ring", "valid_ring", "running_sum", "running_sum_sq", "nobs");
        ns["__init__"] = arrays_init(kWindowArrays);
        ns["_insert_current"] = tmn::method_object("_insert_current", &insert_current, py::arg("x"));
        ns["_compute_sorted_stat"] =
            tmn::method_object("_compute_sorted_stat", &compute_sorted_stat, py::arg("stat_name"));
        ns["_masked_window"] = tmn::method_object("_masked_window", &masked_window);
        ns["_active_window"] = tmn::method_object("_active_window", &active_window, py::arg("eff_count"));
        ns["_dense_active_window"] = tmn::method_object("_dense_active_window", &dense_active_window);
        ns["_finalize"] = tmn::method_object("_finalize", &window_finalize);
        ns["_reset"] = arrays_reset(kWindowArrays);
        ns["resize"] = tmn::method_object(
            "resize",
            [](py::object self, py::object n) {
                // Sorted data and lengths belong to their series and must survive a resize. The
                // scratch vector carries nothing from one call to the next, so it needs no old
                // contents.
                resize_with(self, n,
                            {{names.sorted_data, Grow::Rows}, {names.sorted_lens, Grow::Rows},
                             {names.stat_scratch, Grow::Fresh}});
            },
            py::arg("new_N_alloc"));
        ns["_compute_stat"] = tmn::method_object("_compute_stat", &compute_stat, py::arg("stat_name"));
        // These must be the very objects that go into the class, because `own_hooks` and
        // `own_finalize` compare by identity. Wrapping a method again after this point would send
        // every instance down the slower paths.
        window_hooks[0] = ns["_insert_current"].ptr();
        window_hooks[1] = ns["_compute_stat"].ptr();
        window_hooks[2] = ns["_finalize"].ptr();
        // The extra references keep the hooks alive for the life of the process. Without them a
        // freed hook's address could be reused by another object and pass the identity test.
        for (PyObject* h : window_hooks) Py_INCREF(h);
        window_base = tmn::make_class(m, "_RollingStatWindowBase", py::make_tuple(ow_base), ns);
    }

    py::object ratio_base;
    {
        py::dict ns = tmn::class_namespace(m);
        ns["_stat_name"] = "mean";
        ns["compute"] = tmn::fastcall_method(&window_compute_defs[0]);
        ns["batch_reference"] = stat_reference("ratio", names.stat_name);
        ratio_base = tmn::make_class(m, "_RollingRatioBase", py::make_tuple(window_base), ns);
    }
    struct RatioSpec {
        const char *cls, *name, *stat;
        bool sorted;
    };
    // `sorted` is true for exactly the order statistics, so each registered class matches one of
    // the two fused branches in `ratio_compute`. A wrong flag would still compute, but through the
    // general path.
    const RatioSpec ratios[] = {
        {"LongitudinalMeanRatio", "longitudinal_mean_ratio", "mean", false},
        {"LongitudinalMinRatio", "longitudinal_min_ratio", "min", true},
        {"LongitudinalMaxRatio", "longitudinal_max_ratio", "max", true},
        {"LongitudinalSumRatio", "longitudinal_sum_ratio", "sum", false},
        {"LongitudinalMedianRatio", "longitudinal_median_ratio", "median", true},
        {"LongitudinalStdRatio", "longitudinal_std_ratio", "std", false},
    };
    for (const RatioSpec& r : ratios) {
        py::dict ns = tmn::class_namespace(m);
        ns["_stat_name"] = r.stat;
        if (r.sorted) ns["_maintain_sorted_window"] = true;
        // Agrees with the `need` of 2 that `ratio_compute` uses for "std"; the two must change
        // together.
        if (std::string(r.stat) == "std")
            ns["min_periods"] =
                tmn::family::read_only(py::cpp_function([](py::object) { return 2; }, py::name("min_periods")));
        classes[r.name] = op_class(m, r.cls, r.name, nullptr, ratio_base, ns);
    }

    py::object range_base;
    {
        py::dict ns = tmn::class_namespace(m);
        ns["_range_kind"] = "max_min";
        ns["compute"] = tmn::fastcall_method(&window_compute_defs[1]);
        ns["batch_reference"] = stat_reference("range", names.range_kind);
        range_base = tmn::make_class(m, "_RollingRangeBase", py::make_tuple(window_base), ns);
    }
    struct RangeSpec {
        const char *cls, *name, *kind;
    };
    const RangeSpec ranges[] = {
        {"LongitudinalMaxMinRange", "longitudinal_max_min_range", "max_min"},
        {"LongitudinalMeanMaxRange", "longitudinal_mean_max_range", "mean_max"},
        {"LongitudinalMeanMinRange", "longitudinal_mean_min_range", "mean_min"},
        {"LongitudinalMinMedianRange", "longitudinal_min_median_range", "min_median"},
        {"LongitudinalMedianMaxRange", "longitudinal_median_max_range", "median_max"},
        {"LongitudinalMedianMeanRange", "longitudinal_median_mean_range", "median_mean"},
        {"LongitudinalMeanDeltaMaxMinRange", "longitudinal_mean_delta_max_min_range", "mean_delta_max_min"},
        {"LongitudinalMinMaxSumDeltaInputRange", "longitudinal_min_max_sum_delta_input_range",
         "min_max_sum_delta_input"},
    };
    for (const RangeSpec& r : ranges) {
        py::dict ns = tmn::class_namespace(m);
        ns["_range_kind"] = r.kind;
        // Set for every kind, including those that involve the mean, because the fused range
        // kernels all take the sorted arrays.
        ns["_maintain_sorted_window"] = true;
        // This kind has no code in `kRangeKinds`, so the inherited compute would take the general
        // path; its own compute leads to the dedicated kernel.
        if (std::string(r.kind) == "mean_delta_max_min") ns["compute"] = tmn::fastcall_method(&window_compute_defs[2]);
        classes[r.name] = op_class(m, r.cls, r.name, nullptr, range_base, ns);
    }
}

}  // namespace tmn::span
