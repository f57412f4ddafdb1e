// The MACD operators on `_MacdBase`: the kernels reachable from Python, the
// constructors and the step and state hooks of the four classes.
//
// A step runs the MACD update and the class's own kernel in one release of
// the interpreter lock whenever the class keeps the base's `_update_macd`;
// a class that replaces it has it called first, by attribute, and its
// `_macd_buf` read afterwards. The state groups are the base's accumulators
// and row count, the signal line's sums, and the sign window of the
// histogram count; a restore checks every group it takes before it changes
// anything.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"
#include "kernels/dual_span_kernels.hpp"

namespace dual_span_module {

inline py::handle g_macd_base;                 // _MacdBase
// Kept as a bare pointer because macd_compute compares it by identity with what the type lookup
// finds on the instance's class. A subclass that defines its own method yields a different
// pointer, and the combined native step is then not taken.
inline PyObject* g_own_update_macd = nullptr;  // its _update_macd

// What a class keeps beyond the base: nothing, the signal sums, or the
// signal sums and the sign window.
enum class Extra { None, Signal, Count };
// What a class outputs per row.
enum class Out { Macd, SignalLine, Histogram, SignCount };

// SignalLine and Histogram both fall through to Extra::Signal, since both keep the signal sums and
// nothing more. Being constexpr, the result can serve as the argument of the state hooks, which
// are templates over Extra.
constexpr Extra extra_of(Out k) {
    return k == Out::Macd ? Extra::None : k == Out::SignCount ? Extra::Count : Extra::Signal;
}

// ---------------------------------------------------------------- checked arrays

struct MacdArrays {
    // Owning references behind the raw pointers below. They keep the buffers alive while the
    // interpreter lock is released, when another thread could rebind the attributes. They stay
    // empty where the arrays are held elsewhere, as the arguments of dispatch_pair are.
    tmn::ref hold[5];
    double *S_slow, *Z_slow, *S_fast, *Z_fast, *buf;
    double alpha_slow, lambda_slow, alpha_fast, lambda_fast;
};

// Reads the arrays from the instance afresh at each step, so arrays put in place by a resize or by
// an assignment are picked up. Each one is checked as a writeable float64 vector against N before
// its pointer is kept. A failed check or conversion throws, and callers run no kernel until this
// has returned.
inline MacdArrays read_macd(PyObject* self, int64_t N, const Who& who) {
    MacdArrays m;
    PyObject* const keys[5] = {names.S_slow, names.Z_slow, names.S_fast, names.Z_fast, names.macd_buf};
    const char* const what[5] = {"_S_slow", "_Z_slow", "_S_fast", "_Z_fast", "_macd_buf"};
    double* p[5];
    for (int k = 0; k < 5; ++k) {
        m.hold[k] = ka::get_ref(self, keys[k]);
        p[k] = ptr<double>(ka::vector_arg(m.hold[k].get(), NPY_FLOAT64, true, N, who, what[k]));
    }
    // The order here must match `keys` and `what` above, since the index alone ties an attribute
    // to its pointer.
    m.S_slow = p[0], m.Z_slow = p[1], m.S_fast = p[2], m.Z_fast = p[3], m.buf = p[4];
    m.alpha_slow = as_f64(ka::get_ref(self, names.alpha_slow).get());
    m.lambda_slow = as_f64(ka::get_ref(self, names.lambda_slow).get());
    m.alpha_fast = as_f64(ka::get_ref(self, names.alpha_fast).get());
    m.lambda_fast = as_f64(ka::get_ref(self, names.lambda_fast).get());
    return m;
}

// Touches raw memory and doubles only, no Python object, which is what lets callers run it with
// the interpreter lock released. Callers reach it after checking the arrays and with N above 0.
inline void pair_nogil(const MacdArrays& m, const double* x, int64_t N) {
    ds::macd_pair_update(x, m.S_slow, m.Z_slow, m.S_fast, m.Z_fast, m.buf, N, m.alpha_slow, m.lambda_slow,
                         m.alpha_fast, m.lambda_fast);
}

// The signal line's counterpart of MacdArrays, with the same rule: the pointers are valid as long
// as `hold` keeps the two arrays alive.
struct SignalArrays {
    tmn::ref hold[2];
    double *S, *Z;
    double alpha, lambda;
};

// Called after the MACD update when that goes through the `_update_macd` attribute, so it sees
// whatever the hook left in these attributes. On the native path it runs before anything has
// changed.
inline SignalArrays read_signal(PyObject* self, int64_t N, const Who& who) {
    SignalArrays s;
    s.hold[0] = ka::get_ref(self, names.S_signal);
    s.hold[1] = ka::get_ref(self, names.Z_signal);
    s.S = ptr<double>(ka::vector_arg(s.hold[0].get(), NPY_FLOAT64, true, N, who, "_S_signal"));
    s.Z = ptr<double>(ka::vector_arg(s.hold[1].get(), NPY_FLOAT64, true, N, who, "_Z_signal"));
    s.alpha = as_f64(ka::get_ref(self, names.alpha_signal).get());
    s.lambda = as_f64(ka::get_ref(self, names.lambda_signal).get());
    return s;
}

// A ring of H rows by N columns, one row per step. `pos` is the row to be written next and `count`
// the number of rows written so far, capped at H. The struct is a snapshot: advancing it means
// writing next_pos() and next_count() back to the instance.
struct SignWindow {
    tmn::ref hold[4];
    double *signs, *rsum;
    uint8_t* valid;
    int64_t* vcount;
    int64_t H, pos, count;
    // Wraps at the end of the ring: with H = 3, pos 2 is followed by 0. H must be above 0, or the
    // remainder is undefined.
    int64_t next_pos() const { return (pos + 1) % H; }
    // Stops at H once the ring is full: with H = 3, count runs 0, 1, 2, 3 and then stays at 3
    // while pos keeps cycling.
    int64_t next_count() const { return count < H ? count + 1 : H; }
};

inline SignWindow read_sign_window(PyObject* self, int64_t N, const Who& who) {
    SignWindow w;
    // H is read and checked first because the limits for pos and count depend on it, as do the row
    // count of both rings and the remainder in next_pos().
    w.H = ka::attr_i64(self, names.window_hist, who, "_window_hist");
    ka::need_window(w.H, who);
    w.pos = ka::attr_i64(self, names.hist_pos, who, "_hist_pos");
    ka::need_pos(w.pos, w.H, who);
    w.count = ka::attr_i64(self, names.hist_count, who, "_hist_count");
    ka::need_count(w.count, w.H, who, "_hist_count");
    PyObject* const keys[4] = {names.hist_sign_ring, names.hist_valid_ring, names.hist_running_sum,
                               names.hist_valid_count};
    for (int k = 0; k < 4; ++k) w.hold[k] = ka::get_ref(self, keys[k]);
    // The kernel addresses cells by row and column, so both rings must be exactly H by N; a ring
    // with other dimensions would be indexed wrongly. With N = 0 there are no cells to touch and
    // table() leaves the shape unchecked.
    w.signs = ptr<double>(table(w.hold[0].get(), NPY_FLOAT64, true, w.H, N, who, "_hist_sign_ring"));
    w.valid = ptr<uint8_t>(table(w.hold[1].get(), NPY_UINT8, true, w.H, N, who, "_hist_valid_ring"));
    w.rsum = ptr<double>(ka::vector_arg(w.hold[2].get(), NPY_FLOAT64, true, N, who, "_hist_running_sum"));
    w.vcount = ptr<int64_t>(ka::vector_arg(w.hold[3].get(), NPY_INT64, true, N, who, "_hist_valid_count"));
    return w;
}

// ---------------------------------------------------------------- module kernels

constexpr const char* kPairParams[] = {"x",      "S_slow",     "Z_slow",      "S_fast",     "Z_fast",     "macd_out",
                                       "alpha_slow", "lambda_slow", "alpha_fast", "lambda_fast", "N"};

// The pair update as a plain function over the caller's arrays. Slots 1 to 5 of `a` are the
// arrays, in the order of kPairParams, so the same index gives both the argument and the name used
// in an error. `m.hold` stays empty because the caller keeps its arguments alive for the length of
// the call. It counts no row; that is left to update_macd and macd_compute.
tmn::ref dispatch_pair(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Who who{nullptr, "_dispatch_macd_pair_update"};
    PyObject* a[11];
    ka::bind(who.fname, kPairParams, args, nargs, kwnames, a);
    const int64_t N = ka::as_i64(a[10], who, "N");
    MacdArrays m;
    const double* x = ptr<double>(ka::vector_arg(a[0], NPY_FLOAT64, false, N, who, "x"));
    double* p[5];
    for (int k = 0; k < 5; ++k) p[k] = ptr<double>(ka::vector_arg(a[1 + k], NPY_FLOAT64, true, N, who, kPairParams[1 + k]));
    m.S_slow = p[0], m.Z_slow = p[1], m.S_fast = p[2], m.Z_fast = p[3], m.buf = p[4];
    m.alpha_slow = as_f64(a[6]), m.lambda_slow = as_f64(a[7]), m.alpha_fast = as_f64(a[8]),
    m.lambda_fast = as_f64(a[9]);
    // With nothing to update the lock is not released and the kernel is not entered, but the
    // status is still 0.
    if (N > 0) {
        tmn::unlocked nogil;
        pair_nogil(m, x, N);
    }
    return ka::zero_ref();
}

constexpr const char* kSignalParams[] = {"macd_in", "S_signal", "Z_signal", "out", "alpha_signal", "lambda_signal", "N"};

// One body serves both kernels because they take the same arguments; the flag picks the kernel and
// the name shown in errors. Each instantiation has its own static `who`, so the two names do not
// mix.
template <bool Histogram>
tmn::ref dispatch_signal(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Who who{nullptr, Histogram ? "_dispatch_histogram" : "_dispatch_signal_line"};
    PyObject* a[7];
    ka::bind(who.fname, kSignalParams, args, nargs, kwnames, a);
    const int64_t N = ka::as_i64(a[6], who, "N");
    const double* m = ptr<double>(ka::vector_arg(a[0], NPY_FLOAT64, false, N, who, "macd_in"));
    double* S = ptr<double>(ka::vector_arg(a[1], NPY_FLOAT64, true, N, who, "S_signal"));
    double* Z = ptr<double>(ka::vector_arg(a[2], NPY_FLOAT64, true, N, who, "Z_signal"));
    double* out = ptr<double>(ka::vector_arg(a[3], NPY_FLOAT64, true, N, who, "out"));
    const double alpha = as_f64(a[4]), lambda = as_f64(a[5]);
    if (N > 0) {
        tmn::unlocked nogil;
        if constexpr (Histogram)
            ds::histogram(m, S, Z, out, N, alpha, lambda);
        else
            ds::signal_line(m, S, Z, out, N, alpha, lambda);
    }
    return ka::zero_ref();
}

constexpr const char* kSignSumParams[] = {"macd_in",    "S_signal",         "Z_signal",     "hist_sign_ring",
                                          "hist_valid_ring", "hist_running_sum", "hist_valid_count", "out",
                                          "alpha_signal", "lambda_signal", "N", "window_hist", "hist_pos",
                                          "hist_count"};

// Takes the ring position and row count by value and does not advance them. Whoever calls it must
// move both on after a status of 0, as late_output does; otherwise the next call is given the same
// row again.
tmn::ref dispatch_sign_sum(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Who who{nullptr, "_dispatch_histogram_sign_sum"};
    PyObject* a[14];
    ka::bind(who.fname, kSignSumParams, args, nargs, kwnames, a);
    const int64_t N = ka::as_i64(a[10], who, "N"), H = ka::as_i64(a[11], who, "window_hist");
    const int64_t pos = ka::as_i64(a[12], who, "hist_pos"), count = ka::as_i64(a[13], who, "hist_count");
    // The window and position matter once there are columns to write, so an empty call is not
    // refused for them. table() follows the same rule for the ring shapes.
    if (N > 0) {
        ka::need_window(H, who);
        ka::need_pos(pos, H, who);
    }
    const double* m = ptr<double>(ka::vector_arg(a[0], NPY_FLOAT64, false, N, who, "macd_in"));
    double* S = ptr<double>(ka::vector_arg(a[1], NPY_FLOAT64, true, N, who, "S_signal"));
    double* Z = ptr<double>(ka::vector_arg(a[2], NPY_FLOAT64, true, N, who, "Z_signal"));
    double* signs = ptr<double>(table(a[3], NPY_FLOAT64, true, H, N, who, "hist_sign_ring"));
    uint8_t* valid = ptr<uint8_t>(table(a[4], NPY_UINT8, true, H, N, who, "hist_valid_ring"));
    double* rsum = ptr<double>(ka::vector_arg(a[5], NPY_FLOAT64, true, N, who, "hist_running_sum"));
    int64_t* vcount = ptr<int64_t>(ka::vector_arg(a[6], NPY_INT64, true, N, who, "hist_valid_count"));
    double* out = ptr<double>(ka::vector_arg(a[7], NPY_FLOAT64, true, N, who, "out"));
    const double alpha = as_f64(a[8]), lambda = as_f64(a[9]);
    if (N > 0) {
        tmn::unlocked nogil;
        ds::histogram_sign_sum(m, S, Z, signs, valid, rsum, vcount, out, N, alpha, lambda, H, pos, count);
    }
    return ka::zero_ref();
}

// ---------------------------------------------------------------- constructors

// A span's smoothing factor 2 / (span + 1) and its decay factor 1 - alpha
// (from the stored alpha).
inline void set_factors(py::handle self, const char* alpha_attr, const char* lambda_attr, py::handle span) {
    // A span of 9 gives alpha = 2 / 10 = 0.2 and a decay factor of 0.8. The smallest permitted
    // span, 1, gives alpha = 1 and a decay factor of 0. The divisor cannot be zero because
    // check_span has already refused values below 1.
    const double alpha = 2.0 / (as_f64(span.ptr()) + 1.0);
    self.attr(alpha_attr) = py::float_(alpha);
    self.attr(lambda_attr) = py::float_(1.0 - alpha);
}

void macd_base_init(py::object self, py::object window, py::object n_alloc, py::object fast_window,
                    py::object window_fast, py::kwargs kwargs) {
    // The alias wins whenever it is given, even if `fast_window` was given too. Both spans are
    // checked before the parent constructor runs, so a refused span leaves the instance without
    // any of these attributes.
    py::object fast = window_fast.is_none() ? fast_window : window_fast;
    check_span("Window ", window);
    check_span("fast_window ", fast);
    py::dict kw(kwargs);
    kw["N_alloc"] = n_alloc;
    // The class and instance are spelled out because a C++ function has no enclosing Python class
    // from which a bare super() could find them. The remaining keywords travel on with `N_alloc`
    // added. The steps read `_n_alloc`, which is not set in this constructor itself.
    tmn::builtins().attr("super")(g_macd_base, self).attr("__init__")(**kw);
    self.attr("window") = window;
    self.attr("_fast_window") = fast;
    set_factors(self, "_alpha_slow", "_lambda_slow", window);
    set_factors(self, "_alpha_fast", "_lambda_fast", fast);
    // The accumulators must start at zero because updates build on what they hold. `_macd_buf`
    // needs no starting value: it is the output of the pair update.
    for (const char* key : {"_S_slow", "_Z_slow", "_S_fast", "_Z_fast"}) self.attr(key) = zeros(n_alloc, "float64");
    self.attr("_macd_buf") = empty_f64(n_alloc);
    self.attr("_count") = py::int_(0);
}

// The signal window after its alias (`window_signal` when given), checked
// after the base's own checks.
void macd_signal_init(py::object self, py::object window, py::object n_alloc, py::object fast_window,
                      py::object signal_window, py::object window_fast, py::object window_signal) {
    py::object signal = window_signal.is_none() ? signal_window : window_signal;
    // The base constructor is called on the class itself with `self` passed by hand. Since it runs
    // before the signal check, a call with both a bad `window` and a bad `signal_window` reports
    // the bad `window`.
    g_macd_base.attr("__init__")(self, window, n_alloc, fast_window, py::arg("window_fast") = window_fast);
    check_span("signal_window ", signal);
    self.attr("_signal_window") = signal;
    set_factors(self, "_alpha_signal", "_lambda_signal", signal);
    self.attr("_S_signal") = zeros(n_alloc, "float64");
    self.attr("_Z_signal") = zeros(n_alloc, "float64");
}

void macd_count_init(py::object self, py::object window, py::object n_alloc, py::object fast_window,
                     py::object signal_window, py::object window_hist, py::object window_fast,
                     py::object window_signal) {
    // Follows the order of macd_signal_init: alias, base constructor, then this class's own
    // checks. Both remaining spans are checked before any signal or ring attribute is set. The
    // bound on `window_hist` also limits the rings to 10080 rows.
    py::object signal = window_signal.is_none() ? signal_window : window_signal;
    g_macd_base.attr("__init__")(self, window, n_alloc, fast_window, py::arg("window_fast") = window_fast);
    check_span("signal_window ", signal);
    check_span("window_hist ", window_hist);
    self.attr("_signal_window") = signal;
    self.attr("_window_hist") = window_hist;
    set_factors(self, "_alpha_signal", "_lambda_signal", signal);
    self.attr("_S_signal") = zeros(n_alloc, "float64");
    self.attr("_Z_signal") = zeros(n_alloc, "float64");
    // Rows are steps and columns are slots, the layout read_sign_window and macd_resize rely on.
    // The dtypes have to stay as they are here, since the steps ask for float64 signs, uint8
    // flags, float64 sums and int64 counts and refuse others.
    py::tuple shape = py::make_tuple(window_hist, n_alloc);
    self.attr("_hist_sign_ring") = zeros(shape, "float64");
    self.attr("_hist_valid_ring") = zeros(shape, "uint8");
    self.attr("_hist_running_sum") = zeros(n_alloc, "float64");
    self.attr("_hist_valid_count") = zeros(n_alloc, "int64");
    // An empty window has position and count both 0, which satisfies the rule of check_sign_window
    // that the two agree until the ring is full.
    self.attr("_hist_pos") = py::int_(0);
    self.attr("_hist_count") = py::int_(0);
}

// ---------------------------------------------------------------- steps

constexpr const char* kMacdXParam[] = {"self", "x"};

// Updates the averages and `_macd_buf` for one row, then counts the row. Everything is read and
// checked before the kernel runs, so a refused `x` or array leaves both the accumulators and
// `_count` as they were. The method writes no class output; macd_compute does that from
// `_macd_buf`.
tmn::ref update_macd(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    ka::bind("_update_macd", kMacdXParam, args, nargs, kwnames, a);
    PyObject* const self = a[0];
    tmn::StepGuard step(self);
    const Who who{a[0], nullptr};
    const int64_t N = nonneg(ka::get_ref(self, names.op_n_alloc).get(), who, "_n_alloc");
    const double* x = ptr<double>(ka::vector_arg(a[1], NPY_FLOAT64, false, N, who, "x"));
    const MacdArrays m = read_macd(self, N, who);
    if (!g_late.macd_pair.is_own()) {
        // The update kernel the module binds now, then the row count.
        auto at = [&](PyObject* name) { return ka::get(py::handle(self), name); };
        // The rebound kernel receives the array objects checked above, not their pointers, and the
        // factors and N as the instance's own Python objects. The argument order is that of
        // kPairParams.
        py::object status = g_late.macd_pair.call(
            {a[1], m.hold[0].get(), m.hold[1].get(), m.hold[2].get(), m.hold[3].get(), m.hold[4].get(),
             at(names.alpha_slow), at(names.lambda_slow), at(names.alpha_fast), at(names.lambda_fast),
             at(names.op_n_alloc)});
        // The row is counted whatever status came back, and that status is handed on unchanged for
        // the caller to judge.
        add_one(self, names.op_count);
        return tmn::ref::steal(status.release().ptr());
    }
    // With no slots there is nothing to compute, yet the row still counts.
    if (N > 0) {
        tmn::unlocked nogil;
        pair_nogil(m, x, N);
    }
    add_one(self, names.op_count);
    return ka::zero_ref();
}

// The output kernel of a class, by the name compute looks it up under
// (none for the MACD line, which copies `_macd_buf`).
template <Out K>
const tmn::LateBound* out_kernel() {
    if constexpr (K == Out::SignalLine) return &g_late.signal_line;
    if constexpr (K == Out::Histogram) return &g_late.histogram;
    if constexpr (K == Out::SignCount) return &g_late.sign_sum;
    return nullptr;
}

// The MACD line has no output kernel to rebind, so a null entry counts as the module's own and
// keeps that class eligible for the native path.
template <Out K>
bool own_out_kernel() {
    const tmn::LateBound* k = out_kernel<K>();
    return !k || k->is_own();
}

// A class's output through the kernel the module binds now, after the
// row's MACD update; a status other than 0 is the step's, before the sign
// window advances.
template <Out K>
[[gnu::cold, gnu::noinline]] tmn::ref late_output(PyObject* self, PyObject* out, int64_t N, const Who& who) {
    auto at = [&](PyObject* name) { return ka::get(py::handle(self), name); };
    // Read from the instance at this point, after the update hook has run, so that arrays or
    // factors the hook replaced are the ones passed on.
    const py::object buf = at(names.macd_buf), S = at(names.S_signal), Z = at(names.Z_signal),
                     alpha = at(names.alpha_signal), lambda = at(names.lambda_signal), n = at(names.op_n_alloc);
    if constexpr (K != Out::SignCount) {
        return late_status(out_kernel<K>()->call({buf, S, Z, out, alpha, lambda, n}));
    } else {
        // Checks the window before the kernel sees it and fixes the position and count from which
        // the next ones are derived. The kernel itself gets the attributes as Python objects.
        // Because `w` was taken before the call, the values written below do not depend on what
        // the kernel may do to `_hist_pos` or `_hist_count`.
        const SignWindow w = read_sign_window(self, N, who);
        py::object status = out_kernel<K>()->call(
            {buf, S, Z, at(names.hist_sign_ring), at(names.hist_valid_ring), at(names.hist_running_sum),
             at(names.hist_valid_count), out, alpha, lambda, n, at(names.window_hist), at(names.hist_pos),
             at(names.hist_count)});
        if (nonzero(status)) return tmn::ref::steal(status.release().ptr());
        set_i64(self, names.hist_pos, w.next_pos());
        set_i64(self, names.hist_count, w.next_count());
        return ka::zero_ref();
    }
}

// One row of an output over the arrays read: the averages' update first
// when x is given (the base's own `_update_macd`).
template <Out K>
void macd_row(const MacdArrays& m, const SignalArrays& s, const SignWindow& w, const double* x, double* out,
              int64_t N) {
    // A null `x` means `_macd_buf` already holds this row, filled through the `_update_macd`
    // attribute; updating again would apply the row twice. The members of `s` and `w` are read
    // only in the branches whose class filled them. Runs without the interpreter lock.
    if (x) pair_nogil(m, x, N);
    if constexpr (K == Out::Macd)
        std::memcpy(out, m.buf, static_cast<size_t>(N) * sizeof(double));
    else if constexpr (K == Out::SignalLine)
        ds::signal_line(m.buf, s.S, s.Z, out, N, s.alpha, s.lambda);
    else if constexpr (K == Out::Histogram)
        ds::histogram(m.buf, s.S, s.Z, out, N, s.alpha, s.lambda);
    else
        ds::histogram_sign_sum(m.buf, s.S, s.Z, w.signs, w.valid, w.rsum, w.vcount, out, N, s.alpha, s.lambda,
                               w.H, w.pos, w.count);
}

// A subclass's own `_update_macd(x)`: its status when not 0, else none.
[[gnu::cold, gnu::noinline]] inline tmn::ref hooked_update_macd(PyObject* self, PyObject* x) {
    // The status is judged as an integer, but the object itself is returned, so the caller of
    // compute sees exactly what the hook gave. An empty ref stands for success and tests false in
    // macd_compute.
    py::object status = ka::get(self, names.update_macd)(py::handle(x));
    if (status_of(status) != 0) return tmn::ref::steal(status.release().ptr());
    return tmn::ref();
}

// One step: update the averages, write the class's output into `out`, then advance the counters.
// On the native path both kernels run in a single release of the lock. Otherwise the update goes
// through the attribute, and the output then comes either from the native kernel over the
// refreshed `_macd_buf` or from late_output.
template <Out K>
tmn::ref macd_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const ka::ComputeRef call = ka::compute_ref(args, nargs, kwnames);
    PyObject* const self = call.self;
    tmn::StepGuard step(self);
    const Who& who = call.who;
    // Natively while the class keeps the base's `_update_macd` and the module
    // its own kernels; else through `_update_macd` by attribute and the
    // kernel the module binds now.
    const bool own_out = own_out_kernel<K>();
    // The lookup walks the type and its bases, not the instance's own dictionary. All three
    // conditions are needed: if only the output kernel was rebound, the base's `_update_macd` is
    // still called by attribute, and late_output then calls the rebound kernel.
    const bool own = _PyType_Lookup(Py_TYPE(self), names.update_macd) == g_own_update_macd &&
                     g_late.macd_pair.is_own() && own_out;
    const int64_t N = nonneg(ka::get_ref(self, names.op_n_alloc).get(), who, "_n_alloc");
    const double* x = nullptr;
    // Filled completely by read_macd on the native path. On the other path only `m.buf` is set and
    // the remaining pointers are indeterminate, which holds up because macd_row touches them only
    // when `x` is not null.
    MacdArrays m;
    tmn::ref buf;
    if (own) {
        x = ptr<double>(ka::vector_arg(call.x.get(), NPY_FLOAT64, false, N, who, "x"));
        m = read_macd(self, N, who);
    } else {
        // The hook gets `x` as the caller gave it. If it resolves to the base's method, that
        // method takes a StepGuard on the same object inside this one, so the guard has to allow
        // nesting. A nonzero status ends the step before any output is written.
        tmn::ref status = hooked_update_macd(self, call.x.get());
        if (status) return status;
        if (!own_out) return late_output<K>(self, call.out, N, who);
        // Fetched after the hook, which may have bound a new array to `_macd_buf`. `buf` owns the
        // reference that keeps `m.buf` valid until the function returns.
        buf = ka::get_ref(self, names.macd_buf);
        m.buf = ptr<double>(ka::vector_arg(buf.get(), NPY_FLOAT64, true, N, who, "_macd_buf"));
    }
    // On the native path nothing has been changed yet. The output buffer, signal sums and sign
    // window are all checked before the kernels run, so a refusal leaves the accumulators and
    // counters as they were.
    double* out = ptr<double>(ka::vector_arg(call.out, NPY_FLOAT64, true, N, who, "output_buf"));
    // Value-initialised so that classes without these groups pass null pointers and zeros to
    // macd_row. Such a `w` has H = 0, so next_pos() must not be called on it; the write-back below
    // is limited to SignCount for that reason.
    SignalArrays s{};
    SignWindow w{};
    if constexpr (K != Out::Macd) s = read_signal(self, N, who);
    if constexpr (K == Out::SignCount) w = read_sign_window(self, N, who);
    if (N > 0) {
        tmn::unlocked nogil;
        macd_row<K>(m, s, w, x, out, N);
    }
    // On the other path the row has been counted already if the base's `_update_macd` ran; adding
    // one here as well would count it twice.
    if (own) add_one(self, names.op_count);
    if constexpr (K == Out::SignCount) {
        // Written after the kernel, from the same snapshot it was given, so the row just filled
        // and the new position agree. Both move on even when N is 0.
        set_i64(self, names.hist_pos, w.next_pos());
        set_i64(self, names.hist_count, w.next_count());
    }
    return ka::zero_ref();
}

// ---------------------------------------------------------------- state

constexpr const char* kBaseArrays[] = {"S_slow", "Z_slow", "S_fast", "Z_fast"};
// These names do double duty: bare, they are the keys of a saved state; with a leading underscore,
// the attributes. Renaming one changes the state format as well as the attribute.
constexpr const char* kSignalArrays[] = {"S_signal", "Z_signal"};
constexpr const char* kSignArrays[] = {"hist_sign_ring", "hist_valid_ring", "hist_running_sum", "hist_valid_count"};

// Turns a state key into its attribute, so "S_slow" reads `_S_slow`.
inline py::object attr_of(py::handle self, const char* key) { return self.attr((std::string("_") + key).c_str()); }

// The arrays are copied because later steps write into them in place and would otherwise alter the
// saved state. The counters need no copy, since a step binds a new number to the attribute.
// `_macd_buf` and the factors are not part of the state.
template <Extra E>
py::dict macd_get_state(py::object self) {
    tmn::StepGuard step(self);
    py::dict st;
    for (const char* key : kBaseArrays) st[key] = copy_of(attr_of(self, key));
    st["count"] = self.attr("_count");
    if constexpr (E != Extra::None)
        for (const char* key : kSignalArrays) st[key] = copy_of(attr_of(self, key));
    if constexpr (E == Extra::Count) {
        for (const char* key : kSignArrays) st[key] = copy_of(attr_of(self, key));
        st["hist_pos"] = self.attr("_hist_pos");
        st["hist_count"] = self.attr("_hist_count");
    }
    return st;
}

// An array entry like the attribute it restores; a single value is spread
// over every slot.
inline py::object stage_array(py::handle state, const char* key, py::handle current) {
    py::str k(key);
    py::object value = g_np.attr("asarray")(tmn::staging::item(state, k));
    // A plain number such as 0.0 has no dimensions and is widened to the attribute's shape:
    // (n_alloc,) for a sum, (window_hist, n_alloc) for a ring. Anything with a dimension goes to
    // the staging check in its own shape.
    if (py::int_(value.attr("ndim")).cast<int>() == 0)
        value = g_np.attr("broadcast_to")(value, current.attr("shape"));
    return tmn::staging::array(k, current, value);
}

// The sign window of a saved state against the running sums and counts it
// carries: flags 0 or 1, signs -1, 0 or 1 (0 where not valid), no flag in a
// row not yet written, sums and counts that are those of the valid cells.
inline void check_sign_window(py::dict st, int64_t H, int64_t N) {
    // Both casts rely on converted_integer having put Python integers within range into the staged
    // state.
    const int64_t pos = st["hist_pos"].cast<int64_t>(), count = st["hist_count"].cast<int64_t>();
    // Rows fill from 0 upwards, so a part-filled ring has its next row at `count`: with H = 5 and
    // count 3, pos must be 3. After the fifth row, count is 5 and pos has wrapped to 0; from then
    // on pos may be any row.
    if (count < H && pos != count)
        tmn::raise(PyExc_ValueError, "State key 'hist_pos' is " + std::to_string(pos) + "; expected " +
                                         std::to_string(count) + ", the value of 'hist_count', until the window "
                                         "of " + std::to_string(H) + " rows is full");
    if (N <= 0) return;
    const Who sw{nullptr, "State"};
    const double* signs = ptr<double>(table(st["hist_sign_ring"].ptr(), NPY_FLOAT64, false, H, N, sw, "hist_sign_ring"));
    const uint8_t* valid = ptr<uint8_t>(table(st["hist_valid_ring"].ptr(), NPY_UINT8, false, H, N, sw, "hist_valid_ring"));
    const double* rsum = ptr<double>(ka::vector_arg(st["hist_running_sum"].ptr(), NPY_FLOAT64, false, N, sw, "hist_running_sum"));
    const int64_t* vcount = ptr<int64_t>(ka::vector_arg(st["hist_valid_count"].ptr(), NPY_INT64, false, N, sw, "hist_valid_count"));
    int64_t at = 0;
    // Indexed by the code sign_window_fault returns, so the order must follow that function's
    // codes. Entry 0 is a placeholder, as 0 means no fault. `at` comes back from the same call and
    // is passed on with the message.
    static const char* const faults[] = {
        "", "'hist_valid_ring' holds a flag other than 0 or 1",
        "'hist_sign_ring' holds a value other than -1, 0 or 1, or a sign where 'hist_valid_ring' marks none",
        "'hist_valid_ring' marks a sign in a row not yet written",
        "'hist_running_sum' is not the sum of the valid signs",
        "'hist_valid_count' is not the number of valid signs"};
    if (const int f = ds::sign_window_fault(signs, valid, rsum, vcount, N, H, count, &at))
        ka::refuse_state(faults[f], at);
}

// "count" as the state gives it: no computation reads it, and the MACD base
// keeps it unconverted, so an integral float (2.0) stays a float (an integer
// of any kind becomes a Python one, which never wraps). What is no integral
// number, or lies outside [0, 2**63 - 2], is refused.
inline py::object integral_count(py::handle value) {
    const py::str key("count");
    // Python floats, and NumPy's float64, which derives from them, pass the first test; the second
    // catches other NumPy widths such as float32.
    const bool real = PyFloat_Check(value.ptr()) || tmn::is_instance(value, g_np.attr("floating"));
    if (!real) return tmn::staging::integer(key, value, 0, kMaxCounter);  // as a Python integer
    const double v = py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
    // The finiteness test covers NaN and the infinities, the floor test fractions: 2.5 is refused,
    // 2.0 goes through.
    if (!std::isfinite(v) || v != std::floor(v))
        tmn::raise(PyExc_TypeError, tmn::staging::key_text(key) + " must be an integral number; got " + tmn::repr(value));
    if (v < 0 || v > static_cast<double>(kMaxCounter))
        tmn::raise(PyExc_ValueError, tmn::staging::key_text(key) + " must lie in [0, " + std::to_string(kMaxCounter) +
                                         "]; got " + tmn::repr(value));
    return py::reinterpret_borrow<py::object>(value);
}

// "hist_pos" and "hist_count" converted to integers, as int() converts (a
// float is truncated, text spelling a whole number is parsed), then held to
// [lo, hi]: the kernel addresses ring rows by them.
inline py::int_ converted_integer(const char* key, py::handle value, long long lo, long long hi) {
    const py::str k(key);
    PyObject* v = PyNumber_Long(value.ptr());
    if (!v) {
        // Takes over the pending Python error so that it can be chained as the cause. A TypeError,
        // as from None, stays a TypeError. Other failures become a ValueError, including the
        // OverflowError that an infinite float raises.
        py::error_already_set e;
        tmn::raise_from(e.matches(PyExc_TypeError) ? PyExc_TypeError : PyExc_ValueError,
                        tmn::staging::key_text(k) + " does not convert to an integer: " + tmn::str(e.value()), e);
    }
    // The range applies to the converted value: 2.9 is judged as 2, and -0.5 truncates to 0 and
    // passes a lower bound of 0.
    return tmn::staging::integer(k, tmn::steal(v), lo, hi);
}

// Works in two phases: every entry is staged and checked in `st`, then `st` is written to the
// instance. An exception in the first phase leaves the object as it was, so a new check belongs
// above the writing loop.
template <Extra E>
void macd_set_state(py::object self, py::object state) {
    namespace stg = tmn::staging;
    tmn::StepGuard step(self);
    stg::require_mapping(state);
    py::dict st;
    for (const char* key : kBaseArrays) st[key] = stage_array(state, key, attr_of(self, key));
    st["count"] = integral_count(item(state, "count"));
    if constexpr (E != Extra::None)
        for (const char* key : kSignalArrays) st[key] = stage_array(state, key, attr_of(self, key));
    if constexpr (E == Extra::Count) {
        const Who who{self.ptr(), nullptr};
        // The window length comes from the instance, not from the state, so the saved rings are
        // held to this object's own window. It is checked before H - 1 serves as an upper bound.
        const int64_t H = ka::as_i64(self.attr("_window_hist").ptr(), who, "_window_hist");
        ka::need_window(H, who);
        for (const char* key : kSignArrays) st[key] = stage_array(state, key, attr_of(self, key));
        // The position is a row index and ends at H - 1, while the count is a number of rows and
        // may reach H.
        st["hist_pos"] = converted_integer("hist_pos", item(state, "hist_pos"), 0, H - 1);
        st["hist_count"] = converted_integer("hist_count", item(state, "hist_count"), 0, H);
        const int64_t N = ka::as_i64(self.attr("_n_alloc").ptr(), who, "_n_alloc");
        check_sign_window(st, H, N);
    }
    py::object copyto = g_np.attr("copyto");
    // Loops over the staged keys, so extra entries in the caller's mapping have no effect. Arrays
    // are copied into the existing buffers, which keeps references to them current; the three
    // counters are rebound instead.
    for (auto kv : st) {
        const std::string key = tmn::str(kv.first);
        const std::string attr = "_" + key;
        if (key == "count" || key == "hist_pos" || key == "hist_count")
            self.attr(attr.c_str()) = kv.second;
        else
            copyto(self.attr(attr.c_str()), kv.second);
    }
}

// Clears the state in place, keeping the same array objects and their capacity. Spans, factors and
// the output buffers are left alone.
template <Extra E>
void macd_reset(py::object self) {
    tmn::StepGuard step(self);
    for (const char* key : kBaseArrays) attr_of(self, key).attr("fill")(0.0);
    self.attr("_count") = py::int_(0);
    if constexpr (E != Extra::None)
        for (const char* key : kSignalArrays) attr_of(self, key).attr("fill")(0.0);
    if constexpr (E == Extra::Count) {
        // An integer zero suits the whole group, which mixes float64, uint8 and int64 arrays.
        // Flags, signs, sums and counts have to be cleared together to stay consistent with one
        // another.
        for (const char* key : kSignArrays) attr_of(self, key).attr("fill")(0);
        self.attr("_hist_pos") = py::int_(0);
        self.attr("_hist_count") = py::int_(0);
    }
}

// Growth only; every grown array is built before any is replaced.
template <Extra E>
void macd_resize(py::object self, py::object new_n) {
    tmn::StepGuard step(self);
    // The old capacity is read before anything changes, since it tells grown() how many leading
    // entries to copy. Growing from 3 to 5 keeps slots 0 to 2 and starts slots 3 and 4 at zero.
    py::object old = self.attr("_n_alloc");
    check_growth(old, new_n);
    std::vector<std::pair<std::string, py::object>> g;
    for (const char* key : kBaseArrays) g.emplace_back(std::string("_") + key, grown(attr_of(self, key), new_n, old, false));
    // The two buffers are made new without copying: they hold one row's results, not accumulated
    // state.
    g.emplace_back("_output_buf", empty_f64(new_n));
    g.emplace_back("_macd_buf", empty_f64(new_n));
    if constexpr (E != Extra::None)
        for (const char* key : kSignalArrays)
            g.emplace_back(std::string("_") + key, grown(attr_of(self, key), new_n, old, false));
    if constexpr (E == Extra::Count) {
        for (const char* key : {"hist_running_sum", "hist_valid_count"})
            g.emplace_back(std::string("_") + key, grown(attr_of(self, key), new_n, old, false));
        // Rings grow along their columns, so the copy takes every row of the old columns. The
        // number of rows is unchanged, and `_hist_pos` and `_hist_count` stay valid as they are.
        // New columns start with no valid signs, matching their zero sum and count.
        py::tuple shape = py::make_tuple(self.attr("_window_hist"), new_n);
        for (const char* key : {"hist_sign_ring", "hist_valid_ring"})
            g.emplace_back(std::string("_") + key, grown(attr_of(self, key), shape, old, true));
    }
    // The attributes are rebound to new arrays, so a reference taken before the resize still
    // points at the old one. `_n_alloc` follows last, once the arrays have the length that later
    // steps check against it.
    for (auto& [key, arr] : g) self.attr(key.c_str()) = arr;
    self.attr("_n_alloc") = new_n;
}

// A slot is ready when `_Z_slow` and `_Z_fast` both lie strictly above the floor; NaN in either
// makes it not ready. The `&` combines the two bool arrays slot by slot, which `&&` would not do.
py::object macd_inst_ready(py::object self) {
    return elementwise(self.attr("_Z_slow"), Py_GT, ds::kWeightFloor) &
           elementwise(self.attr("_Z_fast"), Py_GT, ds::kWeightFloor);
}

}  // namespace dual_span_module
