// Paired-window delta and MACD rotations.
//
// Ten operators subtract a rolling statistic (mean, median, minimum,
// maximum or sample deviation) of the last `window2` rows from one of the
// last `window` rows, each window kept by a `_RollingWindowState` (a value
// ring with validity flags, running sums and, for order statistics, each
// slot's valid values in ascending order). Four operators are built on a
// fast and a slow skip-and-renormalize exponential average: the MACD line,
// its signal line, the histogram and the rolling count of the histogram's
// signs.
//
// `compute` of every operator is a raw fastcall method that runs its kernels
// from C++; the `_dispatch_*` functions are the same kernels reachable from
// Python. Every array a kernel touches, and every ring position, is checked
// against the instance's sizes before the interpreter lock is released, so a
// restored or hand-edited state can be refused but never read or written out
// of bounds.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

#include "dual_span/common.hpp"
#include "dual_span/macd.hpp"
#include "dual_span/windows.hpp"
#include "py/module_entry.hpp"
#include "py/ordinary_error.hpp"
#include "py/rotation_family.hpp"
#include "py/rotation_lane.hpp"
#include "py/row_kernel_args.hpp"

namespace py = pybind11;
namespace ka = tmn::kargs;
namespace fam = tmn::family;
using namespace dual_span_module;

namespace {

// Every compute entry gets the same Python name and signature text; only the C function differs.
// The macro is undefined again right after the last table, so it exists for these tables alone.
#define TMN_COMPUTE(fn) \
    TMN_FASTCALL_DEF("compute", fn, "compute($self, args, nan_masks, combined_nan_mask, output_buf, N)\n--\n\n")

// CPython function objects keep a pointer to their PyMethodDef, so these tables have static
// storage and must never be copied into a shorter-lived object. There is no null terminator
// because the module body walks this one with a range-for instead of handing it to a call that
// scans for a sentinel.
PyMethodDef kernel_defs[] = {
    TMN_FASTCALL_DEF("_fast_median_axis0", ka::fast_median_axis0,
                     "_fast_median_axis0(arr, W)\n--\n\nMedian along axis 0 for dense (W, N) windows."),
    TMN_FASTCALL_DEF("_dispatch_update_ring", dispatch_update<false>,
                     "_dispatch_update_ring(x, ring, valid_ring, rsum, rsumsq, nobs, N, W, pos, count)\n--\n\n"
                     "One row into a window's ring and running sums, in place; returns 0."),
    TMN_FASTCALL_DEF("_dispatch_update_ring_sorted", dispatch_update<true>,
                     "_dispatch_update_ring_sorted(x, ring, valid_ring, rsum, rsumsq, nobs, sorted_data, "
                     "sorted_lens, N, W, pos, count)\n--\n\n"
                     "One row into a window's ring, running sums and sorted values, in place; returns 0."),
    TMN_FASTCALL_DEF("_dispatch_sorted_stat_output", dispatch_sorted_stat,
                     "_dispatch_sorted_stat_output(sorted_data, sorted_lens, out, N, W, stat_code)\n--\n\n"
                     "Minimum (stat_code 0), maximum (1) or median (any other) of each slot's sorted values; "
                     "returns 0."),
    TMN_FASTCALL_DEF("_dispatch_delta_mean_mean", dispatch_mean_mean,
                     "_dispatch_delta_mean_mean(x, rsum1, nobs1, rsum2, nobs2, out, N, W1, W2)\n--\n\n"
                     "Mean of window 1 minus mean of window 2 per slot; returns 0."),
    TMN_FASTCALL_DEF("_dispatch_delta_std_std", dispatch_std_std,
                     "_dispatch_delta_std_std(x, rsum1, rsumsq1, nobs1, rsum2, rsumsq2, nobs2, out, N, W1, W2)"
                     "\n--\n\nSample deviation of window 1 minus that of window 2 per slot; returns 0."),
    TMN_FASTCALL_DEF("_dispatch_min_scan", dispatch_scan<false>,
                     "_dispatch_min_scan(ring, valid_ring, out, N, W, head, eff_count)\n--\n\n"
                     "Smallest valid value of the eff_count rows written last before head; returns 0."),
    TMN_FASTCALL_DEF("_dispatch_max_scan", dispatch_scan<true>,
                     "_dispatch_max_scan(ring, valid_ring, out, N, W, head, eff_count)\n--\n\n"
                     "Largest valid value of the eff_count rows written last before head; returns 0."),
    TMN_FASTCALL_DEF("_dispatch_delta_two_stats", dispatch_two_stats,
                     "_dispatch_delta_two_stats(x, stat1, nobs1, stat2, nobs2, out, N, W1, W2)\n--\n\n"
                     "stat1 minus stat2 per slot where both windows hold a value; returns 0."),
    TMN_FASTCALL_DEF("_dispatch_macd_pair_update", dispatch_pair,
                     "_dispatch_macd_pair_update(x, S_slow, Z_slow, S_fast, Z_fast, macd_out, alpha_slow, "
                     "lambda_slow, alpha_fast, lambda_fast, N)\n--\n\n"
                     "One row of the slow and fast averages; macd_out gets fast minus slow; returns 0."),
    TMN_FASTCALL_DEF("_dispatch_signal_line", dispatch_signal<false>,
                     "_dispatch_signal_line(macd_in, S_signal, Z_signal, out, alpha_signal, lambda_signal, N)"
                     "\n--\n\nOne row of the signal line over the MACD values; returns 0."),
    TMN_FASTCALL_DEF("_dispatch_histogram", dispatch_signal<true>,
                     "_dispatch_histogram(macd_in, S_signal, Z_signal, out, alpha_signal, lambda_signal, N)"
                     "\n--\n\nOne row of the MACD value minus its signal line; returns 0."),
    TMN_FASTCALL_DEF("_dispatch_histogram_sign_sum", dispatch_sign_sum,
                     "_dispatch_histogram_sign_sum(macd_in, S_signal, Z_signal, hist_sign_ring, "
                     "hist_valid_ring, hist_running_sum, hist_valid_count, out, alpha_signal, lambda_signal, "
                     "N, window_hist, hist_pos, hist_count)\n--\n\n"
                     "One row of the signal line and the rolling sum of the histogram's signs; returns 0."),
};

// The class body picks these entries by number, 0 for update up to 4 for max_all, so inserting or
// reordering a row here silently rebinds methods there.
PyMethodDef window_defs[] = {
    TMN_FASTCALL_DEF("update", window_update,
                     "update($self, x)\n--\n\nFeed one row of N_alloc inputs into the window; returns 0."),
    TMN_FASTCALL_DEF("median", window_median,
                     "median($self, j)\n--\n\nCompute median over the valid subset of ticker j's window."),
    TMN_FASTCALL_DEF("median_all", window_whole<Kind::Median>,
                     "median_all($self, scratch)\n--\n\nThe median of every slot's window into scratch."),
    TMN_FASTCALL_DEF("min_all", window_whole<Kind::Min>,
                     "min_all($self, scratch)\n--\n\nThe minimum of every slot's window into scratch."),
    TMN_FASTCALL_DEF("max_all", window_whole<Kind::Max>,
                     "max_all($self, scratch)\n--\n\nThe maximum of every slot's window into scratch."),
};

// Entry 1 is more than a method: its address is what register_lanes registers delta_lane under,
// and both the base class and the mean operator install it as compute. Keep compute at index 1 or
// change all of those uses together.
PyMethodDef delta_defs[] = {
    TMN_FASTCALL_DEF("_compute_stat", compute_stat,
                     "_compute_stat($self, w, kind, scratch)\n--\n\nCompute stat for all tickers into scratch buffer."),
    TMN_COMPUTE(delta_compute),
};

// The order is relied on in three places. Entry 0 is the update hook; entries 1 to 4 must follow
// the order of the binders array in register_lanes; and the operator classes take 1 for the MACD
// line, 2 and 3 for the signal line and histogram, and 4 for the sign count.
PyMethodDef macd_defs[] = {
    TMN_FASTCALL_DEF("_update_macd", update_macd,
                     "_update_macd($self, x)\n--\n\n"
                     "Advance the slow and fast averages one row; _macd_buf gets the row's MACD; returns 0."),
    TMN_COMPUTE(macd_compute<Out::Macd>),
    TMN_COMPUTE(macd_compute<Out::SignalLine>),
    TMN_COMPUTE(macd_compute<Out::Histogram>),
    TMN_COMPUTE(macd_compute<Out::SignCount>),
};
#undef TMN_COMPUTE

// ---------------------------------------------------------------- kernel lane
//
// For the evaluator's kernel lane (py/rotation_lane.hpp) an instance is bound
// once per evaluation with what its compute reads and checks at every step
// (the operator's output buffer standing in for the row until a step points
// at the lane's rows); an instance the compute would step otherwise (a
// subclass's own hook, another kind of window, a refused value) is not
// bound. Counters advance in C and are written back as compute writes them.

// Counters this far below the limit cannot reach it before the rows run out.
constexpr int64_t kLaneRoom = kMaxCounter >> 2;

// What one bound delta operator carries from binding to release. The three py::object members own
// references, so the operator and both window objects stay alive while the lane works from raw
// pointers, and commit can still write to the windows even if the instance has had its attributes
// replaced.
struct DeltaLane {
    py::object self, w1, w2;
    DeltaStep d;
    // Rows stepped since binding, starting at zero whatever the windows' own counters say; commit
    // passes it on to lane_write_back.
    int64_t steps = 0;
};

// Runs one row through the bound step. The operators take a single input, so only in[0] is read,
// and the mask and length arguments stay unnamed because nothing here uses them. The row goes
// straight to the lane's out pointer, not to the instance's output buffer.
int delta_lane_step(void* data, const double* const* in, const uint8_t* const*, const uint8_t*, double* out,
                    Py_ssize_t) {
    DeltaLane& l = *static_cast<DeltaLane*>(data);
    l.d.run(in[0], out);
    // The counters move only after run, which therefore sees both windows as they stood before
    // this row. The list holds pointers so that the windows inside the lane advance and not copies
    // of them. Python attributes are untouched here; commit brings them up to date.
    for (Win* v : {&l.d.a, &l.d.b}) {
        v->count = v->next_count();
        v->head = v->next_head();
    }
    ++l.steps;
    return 0;
}

// Brings the Python window objects level with the C counters. Between binding and this call their
// head and count attributes still show the values from before the first step, so nothing should
// read them from Python in between.
int delta_lane_commit(void* data) {
    DeltaLane& l = *static_cast<DeltaLane*>(data);
    return ka::lane_write_back(l.steps, [&] {
        // Each Python window is paired with its C counterpart, w1 with a and w2 with b, matching
        // the order in which the binder passed them to DeltaStep. Swapping one side would store
        // one window's position in the other.
        for (auto [w, v] : {std::pair{l.w1.ptr(), &l.d.a}, std::pair{l.w2.ptr(), &l.d.b}}) {
            set_i64(w, names.head, v->head);
            set_i64(w, names.count, v->count);
        }
    });
}

// Tries to bind one delta instance. It returns 1 with out filled in, 0 with no Python error
// pending when the instance must take the ordinary step, or -1 with an error set when the
// evaluation has to stop. The other binder keeps the same three-way contract.
int delta_lane(PyObject* instance, Py_ssize_t nargs, Py_ssize_t n, tmn::BoundKernel* out) {
    if (nargs != 1 || n < 1) return 0;
    try {
        py::handle self(instance);
        const Who who{instance, nullptr};
        py::object w1 = ka::get(self, names.w1), w2 = ka::get(self, names.w2);
        // The same object serving as both windows is turned away because a and b each carry their
        // own copy of head and count. The copies would advance separately, and at commit the
        // second write would replace the first.
        if (!native_delta(instance, w1.ptr(), w2.ptr()) || w1.is(w2)) return 0;
        py::object buf = ka::get(self, names.output_buf);
        // The unique_ptr owns the lane through each early return and exception below. Plain new
        // with braces is used because DeltaLane is an aggregate, which make_unique, initialising
        // with parentheses, cannot build before C++20.
        auto l = std::unique_ptr<DeltaLane>(new DeltaLane{py::reinterpret_borrow<py::object>(self), w1, w2,
                                                          DeltaStep(instance, w1.ptr(), w2.ptr(), buf.ptr(), buf.ptr(), who)});
        // The lane calls step with rows of n values, so an instance sized for another N cannot be
        // bound. The heads must also leave room to grow: they may start no higher than a quarter
        // of kMaxCounter, since the step itself has no check for reaching the limit.
        if (l->d.N != n || l->d.a.head > kLaneRoom || l->d.b.head > kLaneRoom || !own_delta_kernels(l->d)) return 0;
        out->step = &delta_lane_step;
        out->commit = &delta_lane_commit;
        // Deleting the lane drops its three Python references, so this callback has to run with
        // the interpreter lock held, unlike the step, which touches no Python object of its own.
        out->release = [](void* data) { delete static_cast<DeltaLane*>(data); };
        // A weight for the lane, not a time. Means and deviations come from running sums, so their
        // work per slot does not depend on the window and they get a flat 2.0. Other pairs are
        // charged the longer window: spans of 20 and 5 give 20.0.
        out->cost = l->d.mean_pair || l->d.std_pair ? 2.0 : static_cast<double>(std::max(l->d.a.W, l->d.b.W));
        // Ownership passes to out only here, once nothing further can fail. From now on
        // out->release is what frees the lane; giving up the pointer earlier would leak it on a
        // later refusal.
        out->data = l.release();
        return 1;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {  // an interrupt or exit ends the evaluation
            // Catching error_already_set took the exception out of the interpreter, so it must be
            // put back before returning -1, or the caller would be told of a failure with no error
            // set. On the path that returns 0 it is dropped with e, leaving none pending.
            e.restore();
            return -1;
        }
        return 0;  // the ordinary step raises it again
    }
}

// The bound state of one MACD operator, with the kind fixed at compile time so that each step
// carries no branch on it. The members nest by kind: all kinds use m, all but the plain line also
// use s, and only the sign count uses w. Unused ones stay value-initialised.
template <Out K>
struct MacdLane {
    py::object self;
    MacdArrays m;
    SignalArrays s{};
    SignWindow w{};
    // op_count continues from the instance's own count while steps starts at zero: an instance at
    // 40 that is stepped three times ends with op_count 43 and steps 3.
    int64_t N = 0, op_count = 0, steps = 0;
};

// Steps one row for kind K, reading in[0] as the only input and writing the kind's result to out.
// The instance's counters in Python stay as they were until commit.
template <Out K>
int macd_lane_step(void* data, const double* const* in, const uint8_t* const*, const uint8_t*, double* out,
                   Py_ssize_t) {
    MacdLane<K>& l = *static_cast<MacdLane<K>*>(data);
    macd_row<K>(l.m, l.s, l.w, in[0], out, l.N);
    // Only the sign count keeps a ring of past rows and so has a position and a fill count to
    // move. They advance after macd_row, which needs the slot this row belongs in, not the next
    // one.
    if constexpr (K == Out::SignCount) {
        l.w.pos = l.w.next_pos();
        l.w.count = l.w.next_count();
    }
    ++l.op_count;
    ++l.steps;
    return 0;
}

// Stores the counters the steps advanced in C. op_count goes back for each kind; hist_pos and
// hist_count only for the sign count, since w was never read from the instance for the others and
// would write zeros.
template <Out K>
int macd_lane_commit(void* data) {
    MacdLane<K>& l = *static_cast<MacdLane<K>*>(data);
    return ka::lane_write_back(l.steps, [&] {
        set_i64(l.self.ptr(), names.op_count, l.op_count);
        if constexpr (K == Out::SignCount) {
            set_i64(l.self.ptr(), names.hist_pos, l.w.pos);
            set_i64(l.self.ptr(), names.hist_count, l.w.count);
        }
    });
}

template <Out K>
int macd_lane(PyObject* instance, Py_ssize_t nargs, Py_ssize_t n, tmn::BoundKernel* out) {
    // _PyType_Lookup searches the type and its bases without binding a method or consulting the
    // instance, returns a borrowed reference and sets no error. A subclass with its own
    // _update_macd therefore yields another pointer than the one saved at import, and its
    // instances keep the ordinary step, where that hook can run.
    if (nargs != 1 || n < 1 || _PyType_Lookup(Py_TYPE(instance), names.update_macd) != g_own_update_macd) return 0;
    // compute adds one to the count in Python's arithmetic: an int of any
    // other type, or one near the limit, keeps the ordinary step.
    PyObject* count = PyObject_GetAttr(instance, names.op_count);
    if (!count) {
        // The ordinary step raises an ordinary error again; an interrupt or
        // exit ends the evaluation here.
        return tmn::clear_ordinary_error() ? 0 : -1;
    }
    int overflow = 0;
    // All the refusals meet in one value. A bool or other int subclass is never converted and
    // gives -1, a too large int gives -1 with the overflow flag set, and a negative count is below
    // zero by itself, so the test on c covers them together with the room check.
    const long long c = PyLong_CheckExact(count) ? PyLong_AsLongLongAndOverflow(count, &overflow) : -1;
    Py_DECREF(count);
    if (c < 0 || overflow || c > kLaneRoom) {
        // A conversion may have left an error behind, and a return of 0 must not carry one.
        PyErr_Clear();
        return 0;
    }
    auto l = std::make_unique<MacdLane<K>>();
    try {
        py::handle self(instance);
        const Who who{instance, nullptr};
        l->self = py::reinterpret_borrow<py::object>(self);
        if (!g_late.macd_pair.is_own() || !own_out_kernel<K>()) return 0;
        // The size comes first because each reader below checks its arrays against it. It must
        // also equal n, the width of the rows the lane will pass.
        l->N = nonneg(ka::get(self, names.op_n_alloc).ptr(), who, "_n_alloc");
        if (l->N != n) return 0;
        py::object buf = ka::get(self, names.output_buf);
        // The result is dropped on purpose: the call is made for its checks alone, so that an
        // instance whose buffer would be refused is not bound. The steps write to the pointer the
        // lane gives them.
        ka::vector_arg(buf.ptr(), NPY_FLOAT64, true, l->N, who, "output_buf");
        l->m = read_macd(instance, l->N, who);
        // The template selects what is read. The plain line has no signal attributes to fetch and
        // only the sign count has a histogram window; asking for them on another kind would turn a
        // good instance into a refused one.
        if constexpr (K != Out::Macd) l->s = read_signal(instance, l->N, who);
        if constexpr (K == Out::SignCount) l->w = read_sign_window(instance, l->N, who);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {  // an interrupt or exit ends the evaluation
            e.restore();
            return -1;
        }
        return 0;  // the ordinary step raises it again
    }
    l->op_count = c;
    out->step = &macd_lane_step<K>;
    out->commit = &macd_lane_commit<K>;
    out->release = [](void* data) { delete static_cast<MacdLane<K>*>(data); };
    // Flat for all four kinds, because a row's work does not grow with the spans: the averages are
    // updated in place and the sign count is kept as a running sum, so no window is scanned.
    out->cost = 2.0;
    out->data = l.release();
    return 1;
}

// Ties each compute entry to the binder for it by the address of its PyMethodDef. The ten delta
// operators share one compute entry and thus one binder; the MACD kinds need one each, paired by
// position, so binder 0 goes with macd_defs[1] and binder 3 with macd_defs[4].
void register_lanes() {
    const tmn::KernelBinder binders[] = {&macd_lane<Out::Macd>, &macd_lane<Out::SignalLine>,
                                         &macd_lane<Out::Histogram>, &macd_lane<Out::SignCount>};
    // A non-zero result is turned into the exception already set in the interpreter, which makes
    // the import fail instead of leaving a module with some lanes missing.
    if (tmn::register_lane_kernel(&delta_defs[1], &delta_lane) != 0) throw py::error_already_set();
    for (size_t i = 0; i < 4; ++i)
        if (tmn::register_lane_kernel(&macd_defs[1 + i], binders[i]) != 0) throw py::error_already_set();
}

// A constant as a read-only property: the getter ignores the instance and returns the captured
// value. On the class itself the name gives the property object, not the value.
py::object property(bool value) {
    return fam::read_only(py::cpp_function([value](py::object) { return value; }));
}

// Kept apart from the bool version because the captured C++ type decides the Python one:
// min_periods must read as 1, where the other would give True.
py::object int_property(int value) {
    return fam::read_only(py::cpp_function([value](py::object) { return value; }));
}

// A schema field: "type" "int" with "min" 1 and "max" 10080 (a default
// when given), or ["int", "null"] with the default null.
py::dict bounded_field(py::object dflt = py::object()) {
    py::dict f;
    f["type"] = "int";
    f["min"] = 1;
    f["max"] = kMaxSpan;
    // This tests whether an object was passed at all, not whether it is truthy. A default of 0 or
    // None would still be stored, while omitting the argument leaves the key out, which is how
    // window comes to have no default.
    if (dflt) f["default"] = dflt;
    return f;
}

// Unlike bounded_field it states no min or max, so the schema alone puts no range on window_fast
// and window_signal.
py::dict alias_field() {
    py::dict f;
    py::list type;
    type.append("int");
    type.append("null");
    f["type"] = type;
    f["default"] = py::none();
    return f;
}

// One row per delta operator. kind1 is the statistic over window and kind2 the one over window2,
// and the result is the first minus the second. The pointers refer to string literals, so a row
// owns nothing.
struct DeltaSpec {
    const char* cls;
    const char* name;
    const char* kind1;
    const char* kind2;
    const char* doc;
};

// Both the class loop and the registry loop run over this table, so a new row yields a class and a
// registry entry at once. Two things are not driven by it: min_periods, raised by name for the
// deviation operator, and the mean operator's own compute entry.
constexpr DeltaSpec kDeltas[] = {
    {"LongitudinalDualSpanDeltaMean", "longitudinal_dual_span_delta_mean", "mean", "mean",
     "Rolling mean over window minus rolling mean over window2."},
    {"LongitudinalDualSpanDeltaMedian", "longitudinal_dual_span_delta_median", "median", "median",
     "Rolling median over window minus rolling median over window2."},
    {"LongitudinalDualSpanDeltaMin", "longitudinal_dual_span_delta_min", "min", "min",
     "Rolling minimum over window minus rolling minimum over window2."},
    {"LongitudinalDualSpanDeltaMax", "longitudinal_dual_span_delta_max", "max", "max",
     "Rolling maximum over window minus rolling maximum over window2."},
    {"LongitudinalDualSpanDeltaStd", "longitudinal_dual_span_delta_std", "std", "std",
     "Rolling sample deviation over window minus that over window2."},
    {"LongitudinalDualSpanDeltaMeanMedian", "longitudinal_dual_span_delta_mean_median", "mean", "median",
     "Rolling mean over window minus rolling median over window2."},
    {"LongitudinalDualSpanDeltaMinMean", "longitudinal_dual_span_delta_min_mean", "min", "mean",
     "Rolling minimum over window minus rolling mean over window2."},
    {"LongitudinalDualSpanDeltaMaxMean", "longitudinal_dual_span_delta_max_mean", "max", "mean",
     "Rolling maximum over window minus rolling mean over window2."},
    {"LongitudinalDualSpanDeltaMinMedian", "longitudinal_dual_span_delta_min_median", "min", "median",
     "Rolling minimum over window minus rolling median over window2."},
    {"LongitudinalDualSpanDeltaMaxMedian", "longitudinal_dual_span_delta_max_median", "max", "median",
     "Rolling maximum over window minus rolling median over window2."},
};

}  // namespace

// The order matters. NumPy's C API is loaded before any array is touched, names are interned
// before classes are built, both base classes exist before their operators, and the registry comes
// after all classes because its factories look them up by name.
TMN_MODULE(dual_span, m) {
    tmn::import_numpy();
    m.doc() =
        "Paired-window delta and MACD rotations: a rolling statistic (mean, median, minimum, maximum "
        "or sample deviation) of the last `window` rows minus one of the last `window2` rows, over "
        "each instrument's valid values; and the MACD line (fast minus slow skip-and-renormalize "
        "exponential average), its signal line, the histogram and the rolling count of the "
        "histogram's signs. Missing values are left out of every window and average and give NaN "
        "on their own row.";
    py::module_ np = fam::bind_numpy(m);
    m.attr("math") = py::module_::import("math");
    m.attr("warnings") = py::module_::import("warnings");
    py::object rotation_base = fam::rotation_base(m);
    // np is a local and gives up its reference when this function returns, so the global takes one
    // of its own, which is never released.
    g_np = np.inc_ref();
    intern_names();

    // The loop variable is a reference so that &def is the address of the table entry. A copy
    // would leave the function pointing at a dead local.
    for (PyMethodDef& def : kernel_defs) {
        fam::module_function(m, &def);
    }
    // Comes after the loop so that the kernels are already attributes of the module when it is
    // handed over.
    note_late_kernels(m.ptr());
    m.def(
        "_window_lock_held", [](py::handle w) { return window_lock_held(w.ptr()); }, py::arg("w"),
        "Whether the calling thread holds the lock that serialises the calls of window state `w` "
        "(lets a test see that a call runs under it).");
    // One object serves all the operator classes below; each gets it in its own namespace.
    py::object batch_ref = fam::batch_reference_method(kRefModule);

    // _RollingWindowState
    {
        py::dict ns = tmn::class_namespace(m, "Holds ring buffer + skip-and-renormalize accumulators for one window.");
        // With slots on a class whose base is object, instances have no __dict__, so setting a
        // name not listed here raises AttributeError. A new field of the window state needs an
        // entry in this tuple.
        ns["__slots__"] = py::make_tuple("window", "n_alloc", "ring", "valid_ring", "nobs", "running_sum",
                                         "running_sum_sq", "head", "count", "use_sorted", "sorted_data",
                                         "sorted_lens");
        ns["__init__"] = tmn::method_object("__init__", &window_init, py::arg("window"), py::arg("N_alloc"),
                                            py::arg("use_sorted") = false);
        ns["update"] = tmn::fastcall_method(&window_defs[0]);
        ns["get_state"] = tmn::method_object("get_state", &window_get_state);
        ns["set_state"] = tmn::method_object("set_state", &window_set_state, py::arg("state"));
        ns["reset"] = tmn::method_object("reset", &window_reset);
        ns["resize"] = tmn::method_object("resize", &window_resize, py::arg("new_N"));
        ns["_rebuild_sorted"] = tmn::method_object("_rebuild_sorted", &window_rebuild_sorted);
        // The default state of a class with slots, as protocol 2 and later
        // take it; protocols 0 and 1 refuse such a class unless it names its
        // own __getstate__, so the operators holding windows would not pickle.
        ns["__getstate__"] = tmn::method_object(
            "__getstate__", [object_getstate = py::object(tmn::builtins().attr("object").attr("__getstate__"))](
                                py::object self) { return object_getstate(self); });
        ns["median"] = tmn::fastcall_method(&window_defs[1]);
        ns["median_all"] = tmn::fastcall_method(&window_defs[2]);
        ns["min_all"] = tmn::fastcall_method(&window_defs[3]);
        ns["max_all"] = tmn::fastcall_method(&window_defs[4]);
        py::object cls = tmn::make_class(m, "_RollingWindowState", py::make_tuple(tmn::builtins().attr("object")), ns);
        // Releasing hands the reference to the global, which keeps the type alive for the life of
        // the process and leaves a plain pointer for type checks.
        g_window_type = reinterpret_cast<PyTypeObject*>(cls.release().ptr());
    }

    // Maps operator names to classes. The blocks below fill it and entry reads it, so a class has
    // to be stored before its registry entry is made.
    py::dict classes;

    // _DualSpanDeltaBase and the ten delta operators
    {
        py::dict ns = tmn::class_namespace(m, "Base for paired-window delta rotations: stat(W1) - stat(W2).");
        // Defaults for the base itself; each of the ten operators overrides both.
        ns["_stat_w1_kind"] = "mean";
        ns["_stat_w2_kind"] = "mean";
        ns["__init__"] = tmn::method_object("__init__", &delta_base_init, py::arg("window"), py::arg("N_alloc"),
                                            py::arg("window2") = 5);
        ns["stateful"] = property(true);
        ns["min_periods"] = int_property(1);
        ns["_compute_stat"] = tmn::fastcall_method(&delta_defs[0]);
        ns["compute"] = tmn::fastcall_method(&delta_defs[1]);
        ns["get_state"] = tmn::method_object("get_state", &delta_get_state);
        ns["set_state"] = tmn::method_object("set_state", &delta_set_state, py::arg("state"));
        ns["checkpoint"] = tmn::method_object("checkpoint", &fam::checkpoint, py::arg("utility"));
        ns["recover"] = tmn::method_object("recover", &fam::recover, py::arg("utility"));
        ns["_reset"] = tmn::method_object("_reset", &delta_reset);
        ns["resize"] = tmn::method_object("resize", &delta_resize, py::arg("new_N_alloc"));
        ns["_inst_ready"] = tmn::method_object("_inst_ready", &delta_inst_ready);
        // The pointer is borrowed from the namespace dict, so it gets a reference of its own.
        // Without it, replacing the class attribute from Python could free the function and let
        // another object take the same address, and identity tests against it would mislead.
        g_own_compute_stat = ns["_compute_stat"].ptr();
        Py_INCREF(g_own_compute_stat);
        g_delta_base = tmn::make_class(m, "_DualSpanDeltaBase", py::make_tuple(rotation_base), ns).release();
    }
    // The release above left the global as owner; this borrows a further reference for the
    // closures and base tuples made here.
    py::object delta_base = py::reinterpret_borrow<py::object>(g_delta_base);
    // One __init__ shared by the ten operators. It holds the base class by value, since it
    // outlives this function, and looks up the base's __init__ at each call, passing self
    // explicitly.
    py::object delta_init = tmn::method_object(
        "__init__",
        [delta_base](py::object self, py::object window, py::object n_alloc, py::object window2) {
            delta_base.attr("__init__")(self, window, n_alloc, window2);
        },
        py::arg("window"), py::arg("N_alloc"), py::arg("window2") = 5);
    for (const DeltaSpec& op : kDeltas) {
        py::dict ns = tmn::class_namespace(m, op.doc);
        ns["_name"] = op.name;
        ns["arity"] = 1;
        ns["_stat_w1_kind"] = op.kind1;
        ns["_stat_w2_kind"] = op.kind2;
        ns["__init__"] = delta_init;
        const std::string name(op.name);
        // The mean operator gets compute in its own namespace as well as by inheritance. It is the
        // same table entry, so the lane registration for that entry covers both.
        if (name == "longitudinal_dual_span_delta_mean") ns["compute"] = tmn::fastcall_method(&delta_defs[1]);
        // A sample deviation divides by one less than the number of values, so a single value
        // gives none and at least two are needed, against 1 in the base.
        if (name == "longitudinal_dual_span_delta_std") ns["min_periods"] = int_property(2);
        ns["batch_reference"] = batch_ref;
        classes[op.name] = tmn::make_class(m, op.cls, py::make_tuple(delta_base), ns);
    }

    // _MacdBase and the four MACD operators
    {
        py::dict ns = tmn::class_namespace(
            m, "Base for MACD rotations: skip-and-renormalize exponentially weighted averages internally.");
        ns["__init__"] = tmn::method_object("__init__", &macd_base_init, py::arg("window"), py::arg("N_alloc"),
                                            py::arg("fast_window") = 12, py::arg("window_fast") = py::none());
        ns["stateful"] = property(true);
        ns["min_periods"] = int_property(1);
        ns["_update_macd"] = tmn::fastcall_method(&macd_defs[0]);
        ns["get_state"] = tmn::method_object("get_state", &macd_get_state<Extra::None>);
        ns["set_state"] = tmn::method_object("set_state", &macd_set_state<Extra::None>, py::arg("state"));
        ns["checkpoint"] = tmn::method_object("checkpoint", &fam::checkpoint, py::arg("utility"));
        ns["recover"] = tmn::method_object("recover", &fam::recover, py::arg("utility"));
        ns["_reset"] = tmn::method_object("_reset", &macd_reset<Extra::None>);
        ns["resize"] = tmn::method_object("resize", &macd_resize<Extra::None>, py::arg("new_N_alloc"));
        ns["_inst_ready"] = tmn::method_object("_inst_ready", &macd_inst_ready);
        // Saved with its own reference for the identity test in macd_lane. It must be the very
        // object placed in the class, because a second wrapper around the same C function would
        // compare unequal and no MACD instance would ever be bound.
        g_own_update_macd = ns["_update_macd"].ptr();
        Py_INCREF(g_own_update_macd);
        g_macd_base = tmn::make_class(m, "_MacdBase", py::make_tuple(rotation_base), ns).release();
    }
    py::object macd_base = py::reinterpret_borrow<py::object>(g_macd_base);
    {
        py::dict ns = tmn::class_namespace(m);
        ns["_name"] = "longitudinal_macd";
        ns["arity"] = 1;
        ns["__init__"] = tmn::method_object(
            "__init__",
            [macd_base](py::object self, py::object window, py::object n_alloc, py::object fast_window,
                        py::object window_fast) {
                macd_base.attr("__init__")(self, window, n_alloc, fast_window, py::arg("window_fast") = window_fast);
            },
            py::arg("window"), py::arg("N_alloc"), py::arg("fast_window") = 12, py::arg("window_fast") = py::none());
        // The plain line adds no state to the base, so it inherits get_state, set_state, _reset
        // and resize unchanged and only supplies compute.
        ns["compute"] = tmn::fastcall_method(&macd_defs[1]);
        ns["batch_reference"] = batch_ref;
        classes["longitudinal_macd"] = tmn::make_class(m, "LongitudinalMacd", py::make_tuple(macd_base), ns);
    }
    // The signal line, the histogram and the sign count: their own sums on
    // top of the base's state.
    auto extend = [&](py::dict& ns, auto get_state, auto set_state, auto reset, auto resize) {
        // These have to be replaced as a set, all with the same Extra. A state saved with the
        // signal sums but restored, reset or resized by the base's version would leave those sums
        // out.
        ns["get_state"] = tmn::method_object("get_state", get_state);
        ns["set_state"] = tmn::method_object("set_state", set_state, py::arg("state"));
        ns["_reset"] = tmn::method_object("_reset", reset);
        ns["resize"] = tmn::method_object("resize", resize, py::arg("new_N_alloc"));
        ns["batch_reference"] = batch_ref;
    };
    const std::pair<const char*, const char*> signal_ops[] = {
        {"LongitudinalMacdSignalLine", "longitudinal_macd_signal_line"},
        {"LongitudinalMacdSignalLineDelta", "longitudinal_macd_signal_line_delta"}};
    for (int i = 0; i < 2; ++i) {
        py::dict ns = tmn::class_namespace(m);
        ns["_name"] = signal_ops[i].second;
        ns["arity"] = 1;
        // Positional order differs from LongitudinalMacd: the fourth argument is signal_window
        // here but window_fast there. Code that builds several of these classes should pass the
        // later arguments by keyword.
        ns["__init__"] = tmn::method_object("__init__", &macd_signal_init, py::arg("window"), py::arg("N_alloc"),
                                            py::arg("fast_window") = 12, py::arg("signal_window") = 9,
                                            py::arg("window_fast") = py::none(), py::arg("window_signal") = py::none());
        // i = 0 takes entry 2, the signal line, and i = 1 entry 3, the histogram. The two keep
        // identical state and differ only in what they write out, which is why one loop builds
        // both.
        ns["compute"] = tmn::fastcall_method(&macd_defs[2 + i]);
        extend(ns, &macd_get_state<Extra::Signal>, &macd_set_state<Extra::Signal>, &macd_reset<Extra::Signal>,
               &macd_resize<Extra::Signal>);
        classes[signal_ops[i].second] = tmn::make_class(m, signal_ops[i].first, py::make_tuple(macd_base), ns);
    }
    {
        py::dict ns = tmn::class_namespace(m);
        ns["_name"] = "longitudinal_macd_signal_line_delta_count";
        ns["arity"] = 1;
        ns["__init__"] = tmn::method_object("__init__", &macd_count_init, py::arg("window"), py::arg("N_alloc"),
                                            py::arg("fast_window") = 12, py::arg("signal_window") = 9,
                                            py::arg("window_hist") = 5, py::arg("window_fast") = py::none(),
                                            py::arg("window_signal") = py::none());
        ns["compute"] = tmn::fastcall_method(&macd_defs[4]);
        extend(ns, &macd_get_state<Extra::Count>, &macd_set_state<Extra::Count>, &macd_reset<Extra::Count>,
               &macd_resize<Extra::Count>);
        classes["longitudinal_macd_signal_line_delta_count"] =
            tmn::make_class(m, "LongitudinalMacdSignalLineDeltaCount", py::make_tuple(macd_base), ns);
    }

    // Parameter schemas
    py::dict window_window2;
    // This one dict is stored in the registry entry of all ten delta operators and as a module
    // attribute. Changing it through any of them changes it for all.
    window_window2["window"] = bounded_field();
    window_window2["window2"] = bounded_field(py::int_(5));
    // Each schema holds fields of its own: the MACD schemas repeat the
    // fields of the one before and add theirs.
    auto macd_fields = [](bool signal, bool hist) {
        py::dict d;
        d["window"] = bounded_field();
        d["fast_window"] = bounded_field(py::int_(12));
        d["window_fast"] = alias_field();
        if (signal) {
            // The defaults 12, 9 and 5 appear three times, in the __init__ signatures, in these
            // schemas and in the factory entries below. Nothing compares them, so a change must be
            // made in all three.
            d["signal_window"] = bounded_field(py::int_(9));
            d["window_signal"] = alias_field();
        }
        if (hist) d["window_hist"] = bounded_field(py::int_(5));
        return d;
    };
    py::dict macd = macd_fields(false, false);
    py::dict macd_signal = macd_fields(true, false);
    py::dict macd_count = macd_fields(true, true);
    m.attr("_WINDOW_WINDOW2_SCHEMA") = window_window2;
    m.attr("_MACD_SCHEMA") = macd;
    m.attr("_MACD_SIGNAL_SCHEMA") = macd_signal;
    m.attr("_MACD_SIGNAL_COUNT_SCHEMA") = macd_count;

    // The family registry. Its subfamily "macd" for the four MACD operators
    // is this module's own classification; the operator catalog files them
    // under "dual_span", and each table keeps its own.
    py::dict registry;
    auto entry = [&](const char* name, py::dict schema, const char* subfamily, std::vector<std::string> params,
                     std::vector<py::object> defaults, size_t npos) {
        py::dict e;
        // The defaults belong to the parameters after the first two, window and N_alloc, which
        // have none, so each call must pass exactly two fewer defaults than names: the sign count
        // gives seven names and five defaults. npos is the number of names ahead of the aliases
        // that default to None, 5 in that case.
        e["factory"] = tmn::rkargs::make_factory(std::string(name) + "_factory", classes[name], std::move(params), 2,
                                                 std::move(defaults), npos);
        e["schema"] = schema;
        e["subfamily"] = subfamily;
        registry[name] = e;
    };
    for (const DeltaSpec& op : kDeltas)
        entry(op.name, window_window2, "dual_span", {"window", "N_alloc", "window2"}, {py::int_(5)}, 3);
    entry("longitudinal_macd", macd, "macd", {"window", "N_alloc", "fast_window", "window_fast"},
          {py::int_(12), py::none()}, 3);
    for (const char* name : {"longitudinal_macd_signal_line", "longitudinal_macd_signal_line_delta"})
        entry(name, macd_signal, "macd",
              {"window", "N_alloc", "fast_window", "signal_window", "window_fast", "window_signal"},
              {py::int_(12), py::int_(9), py::none(), py::none()}, 4);
    entry("longitudinal_macd_signal_line_delta_count", macd_count, "macd",
          {"window", "N_alloc", "fast_window", "signal_window", "window_hist", "window_fast", "window_signal"},
          {py::int_(12), py::int_(9), py::int_(5), py::none(), py::none()}, 5);
    m.attr("DUAL_SPAN_ROTATIONS") = registry;
    // Last, when the classes and the registry are complete; an error thrown here still fails the
    // import.
    register_lanes();
}
