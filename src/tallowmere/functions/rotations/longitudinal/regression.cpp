// Regression rotations: two-input operators over a trailing window per
// instrument (covariance, correlation, the least-squares family, projection
// and neutralisation, ratio of means, co-skewness and co-kurtosis, the
// forward estimate, ratios of the two inputs' extremes, the AM-GM rank
// delta) and the one-input lagged-difference slope.
//
// This is the module's numpy C-API unit: the kernels' entry points
// (`_dispatch_*`), the operators' raw fastcall `compute`, the helper
// methods that work on the arrays, the checks of a restored state and the
// family registry. Every array a kernel touches is checked against the
// instance's window and capacity first, and every index that comes from a
// state is checked or kept in range, so a restored or hand-edited state can
// be refused but never read or written out of bounds. The classes are built
// in regression/classes.cpp, their state operations in regression/state.cpp.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernels/regression_kernels.hpp"
#include "kernels/rowops.hpp"
#include "py/instance_hooks.hpp"
#include "py/kernel_args.hpp"
#include "py/lane_fixed.hpp"
#include "py/lane_window.hpp"
#include "py/longitudinal_bind.hpp"
#include "py/module_entry.hpp"
#include "py/npy.hpp"
#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"
#include "py/rotation_family.hpp"
#include "py/rotation_lane.hpp"
#include "py/step_lock.hpp"
#include "regression/module.hpp"

namespace py = pybind11;
namespace ka = tmn::kargs;
namespace rg = tmn::regress;

namespace tmn::regression {

namespace {

using tmn::kargs::Who;

// The switch lists the element types the state tables use; the return after it answers for a value
// outside those cases, so the function yields a type number on each path.
int npy_type(Dt dt) {
    switch (dt) {
        case Dt::F64: return NPY_FLOAT64;
        case Dt::U8: return NPY_UINT8;
        case Dt::I64: return NPY_INT64;
        case Dt::I32: return NPY_INT32;
    }
    return NPY_FLOAT64;
}

// Attribute names as Python strings, made once at module start so that a step looks attributes up
// without building strings. The four arrays run parallel to the field tables: base[k] is the
// attribute of kBase[k], so one index such as RingARaw picks both the name and the array.
struct Names {
    PyObject *window, *head, *count, *n_alloc, *stat_code, *total_window, *window_fwd, *delay_ring,
        *delay_head, *delay_count, *reciprocal, *evict_insert, *compute, *regression_stat;
    PyObject* base[kBaseFields];
    PyObject* sorted[kSortedFields];
    PyObject* deques[kDequeFields];
    PyObject* slope[kSlopeFields];
};
// Filled in the module's start-up before the classes are defined. Nearly every function here looks
// attributes up through it, so none of them can run earlier.
Names names;

// Null until native_method is first asked for the insert; from then on it owns one reference that
// is not given back, so the address own_insert compares with stays the same.
PyObject* g_evict_insert = nullptr;  // _TwoInputBase._evict_and_insert as defined here
PyObject* g_regression_stat = nullptr;  // _TwoInputBase._compute_regression_stat as defined here

// ---------------------------------------------------------------- checked arrays

// One array of the state as a kernel addresses it; with `sized`, also its
// shape against N and W.
PyArrayObject* field_array(PyObject* o, const Field& f, int64_t N, int64_t W, bool sized, const Who& who,
                           const char* what) {
    // A state array is asked for as writable here, also where a caller goes on to read it only.
    // Vec fields have one dimension, the others two.
    PyArrayObject* a = ka::typed(o, npy_type(f.dt), f.ax == Ax::Vec ? 1 : 2, true, who, what);
    if (!sized) return a;
    // Vec holds one entry per instrument. WN has a row per ring position and a column per
    // instrument, so position p of instrument i is entry p * N + i; NW is turned round, each
    // instrument owning a row of W entries.
    switch (f.ax) {
        case Ax::Vec: ka::need_len(a, N, who, what); break;
        case Ax::WN: ka::need_shape(a, W, N, who, what); break;
        case Ax::NW: ka::need_shape(a, N, W, who, what); break;
    }
    // With `sized` false only type, dimensions and layout have been checked, so the caller must
    // not index the array by N or W.
    return a;
}

// A set of state arrays indexed by the same enumerators as its field table. `hold` owns the
// references and `arr` points at the arrays. The kernel entry points fill `arr` alone, since the
// arguments of the running call keep those arrays alive.
template <size_t K>
struct Group {
    tmn::ref hold[K];
    PyArrayObject* arr[K] = {};
    template <typename T>
    T* p(size_t k) const {
        // The cast is unchecked: T has to be the element type that the field table gives for entry
        // k, which field_array has compared with the array's own type.
        return ka::data<T>(arr[k]);
    }
};

// The arrays of `fields` taken from the instance's attributes.
template <size_t K>
Group<K> instance_group(PyObject* self, const Field (&fields)[K], PyObject* const (&attrs)[K], int64_t N,
                        int64_t W) {
    const Who who{self, nullptr};
    Group<K> g;
    for (size_t k = 0; k < K; ++k) {
        // The reference is held as long as the group is. If the attribute is replaced while a
        // kernel runs without the interpreter lock, the buffer the kernel works on still exists.
        g.hold[k] = ka::get_ref(self, attrs[k]);
        g.arr[k] = field_array(g.hold[k].get(), fields[k], N, W, true, who, fields[k].attr);
    }
    return g;
}

// The arrays of `fields` from a mapping of staged state entries.
template <size_t K>
Group<K> staged_group(py::dict staged, const Field (&fields)[K], int64_t N, int64_t W) {
    const Who who{nullptr, "State"};
    Group<K> g;
    for (size_t k = 0; k < K; ++k) {
        // Indexing the dict gives a new reference; release hands it over and steal takes it
        // without counting again, so the group ends up with exactly one.
        g.hold[k] = tmn::ref::steal(py::object(staged[fields[k].key]).release().ptr());
        g.arr[k] = field_array(g.hold[k].get(), fields[k], N, W, true, who, fields[k].key);
    }
    return g;
}

// Zeroed arrays of `fields` for (N, W), placed in `staged`.
template <size_t K>
Group<K> fresh_group(py::dict staged, const Field (&fields)[K], int64_t N, int64_t W) {
    Group<K> g;
    for (size_t k = 0; k < K; ++k) {
        const Field& f = fields[k];
        // For N = 3 and W = 5 a WN field becomes 5 by 3, an NW field 3 by 5 and a Vec field has
        // length 3. The second entry is ignored for Vec, since one dimension is passed below.
        npy_intp dims[2] = {f.ax == Ax::NW ? N : (f.ax == Ax::WN ? W : N), f.ax == Ax::NW ? W : N};
        PyObject* a = PyArray_ZEROS(f.ax == Ax::Vec ? 1 : 2, dims, npy_type(f.dt), 0);
        if (!a) throw py::error_already_set();
        // The group takes the reference PyArray_ZEROS returned, and the assignment into `staged`
        // adds one of its own, so the array outlives the group as part of the staged state.
        g.hold[k] = tmn::ref::steal(a);
        g.arr[k] = reinterpret_cast<PyArrayObject*>(a);
        staged[f.key] = py::handle(a);
    }
    return g;
}

using BaseGroup = Group<kBaseFields>;

// The pointers are matched to the members by position. Many share the type double*, so two of them
// swapped would still compile and would quietly mix up the sums.
rg::PairState pair_state(const BaseGroup& g) {
    return {g.p<double>(RingA), g.p<double>(RingB),  g.p<uint8_t>(ValidPair), g.p<double>(SumA),
            g.p<double>(SumB),  g.p<double>(SumSqA), g.p<double>(SumSqB),     g.p<double>(SumAB),
            g.p<double>(SumAB2), g.p<double>(SumAB3), g.p<double>(SumB3),     g.p<int64_t>(NobsPair)};
}

// The first input's own ring, flags, sum and count, kept apart from the pair arrays: a value
// counts here even where the other input is missing. The sorted window is not set; sorted_input
// adds it for the operators that need it.
rg::InputState input_a(const BaseGroup& g) {
    return {g.p<double>(RingARaw), g.p<uint8_t>(ValidA), g.p<double>(SumAInd), g.p<int64_t>(NobsA)};
}

rg::InputState input_b(const BaseGroup& g) {
    return {g.p<double>(RingBRaw), g.p<uint8_t>(ValidB), g.p<double>(SumBInd), g.p<int64_t>(NobsB)};
}

// Works on a copy of the input state and adds the pointers to its sorted window. `b` picks the
// second input's arrays, so it has to agree with the input state handed in.
rg::InputState sorted_input(rg::InputState s, const Group<kSortedFields>& g, bool b) {
    s.sorted = g.p<double>(b ? SortedB : SortedA);
    s.lens = g.p<int64_t>(b ? SortedBLens : SortedALens);
    return s;
}

// The part of the base arrays that the statistics from covariance to neutralisation are computed
// from. The rings are not among them, so the output step reads running sums and does not go over
// the window again.
rg::PairSums pair_sums(const BaseGroup& g) {
    return {g.p<double>(SumA), g.p<double>(SumB), g.p<double>(SumSqA), g.p<double>(SumSqB), g.p<double>(SumAB),
            g.p<int64_t>(NobsPair)};
}

rg::PowerSums power_sums(const BaseGroup& g) {
    return {pair_sums(g), g.p<double>(SumAB2), g.p<double>(SumAB3), g.p<double>(SumB3)};
}

// Relies on the enumerators lying in the order steps, front, back, size for each input. From ATs
// or BTs the offsets 1, 2 and 3 reach the three int32 vectors, while the step numbers are int64.
// Reordering the deque table breaks this without a compile error.
rg::Deque deque_of(const Group<kDequeFields>& g, bool b) {
    const size_t o = b ? BTs : ATs;
    return {g.p<int64_t>(o), g.p<int32_t>(o + 1), g.p<int32_t>(o + 2), g.p<int32_t>(o + 3)};
}

// Input rows are asked for without write access, where out_row below demands it.
PyArrayObject* in_row(PyObject* o, int64_t N, const Who& who, const char* what) {
    PyArrayObject* a = ka::typed(o, NPY_FLOAT64, 1, false, who, what);
    ka::need_len(a, N, who, what);
    return a;
}

PyArrayObject* out_row(PyObject* o, int64_t N, const Who& who, const char* what) {
    PyArrayObject* a = ka::typed(o, NPY_FLOAT64, 1, true, who, what);
    ka::need_len(a, N, who, what);
    return a;
}

const double* cdata(PyArrayObject* a) { return ka::data<const double>(a); }

// The slope step clears its output before it reads the row, so a caller
// handing one buffer as the row and the output (an instance's own output
// buffer fed back as its input) steps a copy of the row.
const double* slope_row(PyArrayObject* x, PyArrayObject* out, int64_t N, std::vector<double>& copy) {
    // The copy lives in the caller's vector because the returned pointer may point into it; the
    // vector must therefore outlive the kernel call. Without an overlap nothing is copied and the
    // row's own data is used.
    const double* xp = cdata(x);
    if (N > 0 && tmn::doubles_overlap(xp, ka::data<const double>(out), N)) {
        copy.assign(xp, xp + N);
        xp = copy.data();
    }
    return xp;
}

// Entry `i` of the `args` sequence handed to compute (an index error when
// there are fewer rows).
py::object item(PyObject* seq, Py_ssize_t i) { return py::reinterpret_steal<py::object>(ka::item_ref(seq, i).release()); }

// The number of instrument slots the instance's arrays were made for. The steps take their size
// from here and not from the N argument of compute, and check each row and buffer against it.
int64_t capacity(PyObject* self) {
    const Who who{self, nullptr};
    const tmn::ref n = ka::get_ref(self, names.n_alloc);
    // None is refused with a message of its own, before the conversion to an integer could raise a
    // less telling error.
    if (n.get() == Py_None) ka::fail(PyExc_ValueError, who, "_n_alloc is not set");
    const int64_t N = ka::as_i64(n.get(), who, "_n_alloc");
    if (N < 0) ka::fail(PyExc_ValueError, who, "_n_alloc must be non-negative; got " + std::to_string(N));
    return N;
}

// A step of an instance: its capacity and ring counters.
struct StepOf {
    int64_t N;
    ka::Counters c;
    // The head goes on counting steps and is not wrapped; only the ring row is. With head 7 and
    // window 5 the step writes row 2. The window has to be positive for the remainder to exist.
    rg::Window window() const { return {N, c.W, c.head % c.W, c.count}; }
};

// Reads the counters before the capacity, so an instance with both wrong reports its window, head
// or count first.
StepOf step_of(PyObject* self) {
    StepOf s;
    s.c = ka::counters_ref(self, names.window, names.head, names.count);
    s.N = capacity(self);
    return s;
}

// The instance's own `_evict_and_insert` runs natively; a subclass's own, or
// one set on the instance itself (found first by attribute lookup), is
// honoured through Python.
bool own_insert(PyObject* self) {
    // Compared by identity on the type, without binding a method. A subclass that merely inherits
    // the insert still finds the same object and stays on the native path; one that defines its
    // own finds another.
    return _PyType_Lookup(Py_TYPE(self), names.evict_insert) == g_evict_insert &&
           !tmn::instance_shadows(self, {names.evict_insert});
}

// Likewise the statistic of the stat-code operators and the forward estimate.
bool own_stat(PyObject* self) {
    // While this holds, the statistic can be computed together with the insert, without a Python
    // call in between.
    return _PyType_Lookup(Py_TYPE(self), names.regression_stat) == g_regression_stat &&
           !tmn::instance_shadows(self, {names.regression_stat});
}

// The operators whose step ends in `_compute_regression_stat` with their code.
constexpr bool stat_coded(Op o) { return static_cast<int>(o) <= static_cast<int>(Op::Neutralization); }

py::object zero() { return ka::zero(); }

// Fills the six slots with self, args, nan_masks, combined_nan_mask, output_buf and N. The slots
// are borrowed from the caller's argument array.
void bind_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject* (&a)[6]) {
    // The usual call passes everything by position and is copied straight over. Keywords or
    // another number of arguments go through the general binder, which also raises the errors.
    if (nargs == 6 && !kwnames) {
        for (int i = 0; i < 6; ++i) a[i] = args[i];
        return;
    }
    ka::bind("compute", ka::kComputeParams, args, nargs, kwnames, a);
}


// ---------------------------------------------------------------- steps

// One compute(args, nan_masks, combined_nan_mask, output_buf, N) call: its
// arguments bound, the instance's step lock held, and its data rows taken
// (an index error when there are fewer than the operator reads).
struct Call {
    // The borrowed arguments in the order of the signature, self first. The steps use slots 0, 1
    // and 4; the masks and N are accepted but not read.
    PyObject* a[6];
    PyObject* self;
    Who who;
    // Optional because the lock needs self, which is known only after the arguments are bound. It
    // is released when the Call goes out of scope, so it also covers writing the counters back.
    std::optional<tmn::StepGuard> guard;
    tmn::ref x, y;

    // The lock is taken before the rows and any state are read, so two threads stepping one
    // instance do not mix their reads and writes.
    Call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, int rows) {
        bind_compute(args, nargs, kwnames, a);
        self = a[0];
        who = Who{a[0], nullptr};
        guard.emplace(self);
        x = ka::item_ref(a[1], 0);
        // A one-input operator passes 1, and y then stays null. Its code must not touch c.y.
        if (rows > 1) y = ka::item_ref(a[1], 1);
    }
    PyObject* out() const { return a[4]; }
};

// A two-input step on the instance's own arrays: its counters and base
// arrays, and the rows and output buffer checked against them.
struct TwoInputStep {
    // The order of the members matters: they are initialised as declared, and the arrays and rows
    // below are checked against s.N and s.c.W.
    StepOf s;
    BaseGroup g;
    // Here x is args[0] and y is args[1]. In the regression's terms that is the reverse: the first
    // input is the dependent variable Y and the second the regressor X.
    PyArrayObject *x, *y, *out;

    // All checks happen during construction, and a failed one throws. Once a TwoInputStep exists,
    // a kernel can run on it without checking further, and up to then nothing in the instance has
    // changed.
    TwoInputStep(const Call& c, PyObject* x_obj, PyObject* y_obj)
        : s(step_of(c.self)), g(instance_group(c.self, kBase, names.base, s.N, s.c.W)),
          x(in_row(x_obj, s.N, c.who, "args[0]")), y(in_row(y_obj, s.N, c.who, "args[1]")),
          out(out_row(c.out(), s.N, c.who, "output_buf")) {}
    rg::Window window() const { return s.window(); }
    double* output() const { return ka::data<double>(out); }
    // Writes attributes, so it needs the interpreter lock and comes after the unlocked block.
    // Until it runs, the instance still has the old head and count although its arrays already
    // hold the new row.
    void advance(PyObject* self) const { ka::advance_ref(self, s.c, names.head, names.count); }
};

// The output of a two-input step from the window as it stands; `cur` is
// the ring row this step wrote.
template <Op O>
void pair_output(const double* x, const double* y, const BaseGroup& g, double* out, int64_t N, int64_t cur) {
    // The mean ratio uses each input's own sum and count, not the pair sums, so a value with no
    // partner at its step still counts towards its own mean.
    if constexpr (O == Op::MeanRatio) {
        rg::mean_ratio_output(x, y, input_a(g), input_b(g), out, N);
    } else if constexpr (O == Op::Coskewness || O == Op::Cokurtosis) {
        // The flags handed over are those of the row written in this step, at cur * N. They tell
        // which instruments have a complete pair now, while the sums cover the whole window.
        rg::comoment_output<O == Op::Cokurtosis>(g.p<uint8_t>(ValidPair) + cur * N, power_sums(g), out, N);
    } else {
        // Gives 0 for covariance up to 8 for neutralisation, known at compile time, so the kernel
        // is instantiated for one statistic and does not choose per instrument.
        constexpr int code = static_cast<int>(O) - static_cast<int>(Op::Covariance);
        rg::stat_output<code>(x, y, pair_sums(g), out, N);
    }
}

// The output alone, after an insert done elsewhere (a subclass's own
// `_evict_and_insert`); the current row is the one before `_head`.
template <Op O>
void output_after_insert(const Call& c, PyObject* x_obj, PyObject* y_obj) {
    // Capacity, window, head and arrays are read anew here, after the insert. That insert was
    // arbitrary Python and may have replaced any of them, so nothing checked earlier is reused.
    const int64_t N = capacity(c.self);
    const int64_t W = ka::window_ref(c.self, names.window);
    const int64_t head = ka::attr_i64(c.self, names.head, c.who, "_head");
    BaseGroup g = instance_group(c.self, kBase, names.base, N, W);
    PyArrayObject* x = in_row(x_obj, N, c.who, "args[0]");
    PyArrayObject* y = in_row(y_obj, N, c.who, "args[1]");
    PyArrayObject* out = out_row(c.out(), N, c.who, "output_buf");
    tmn::unlocked nogil;
    // The insert must have moved the head on. With head 8 and window 5 the row just written is 7
    // mod 5 = 2; with head 5 it is row 4.
    pair_output<O>(cdata(x), cdata(y), g, ka::data<double>(out), N, rg::wrap(head - 1, W));
}

// The pair sums that an operator's statistic combines, which a repair of
// the running sums sums again together (rg::repair_pair).
constexpr uint8_t sums_of(Op o) {
    // Sums that are combined in one formula have to be rebuilt as a set. Renewing one and leaving
    // another with its accumulated rounding would make their difference less accurate, not more.
    constexpr uint8_t moments = rg::kSa | rg::kSb | rg::kSqa | rg::kSqb | rg::kSab;
    switch (o) {
        // Covariance uses neither sum of squares, so a repair need not rebuild them.
        case Op::Covariance: return rg::kSa | rg::kSb | rg::kSab;
        case Op::Coskewness: return moments | rg::kSab2;
        case Op::Cokurtosis: return rg::kAllPairSums;
        case Op::MeanRatio:
        case Op::Extreme:
        case Op::Amgm:
        // None of these outputs reads a pair sum. The mean ratio uses the separate sums of each
        // input, and the other three do not step through evict_insert at all.
        case Op::Slope: return 0;
        default: return moments;  // the least-squares family and the forward estimate
    }
}

// One step of a two-input operator: the pair (x, lag) enters the window,
// then the output is computed at the current (x, y), in one release of the
// interpreter lock. `lag` is y itself except for the forward estimate.
template <Op O>
void pair_step(const Call& c, const TwoInputStep& st, const double* lag) {
    // Taken before the step, so position and count describe the window the pair is about to enter.
    const rg::Window w = st.window();
    {
        tmn::unlocked nogil;
        // The insert must come first, since the output belongs to the window that includes this
        // step's pair. With a lag the lagged row enters the sums, but the output below still uses
        // the current st.y: the fit comes from old values and is evaluated at the present one.
        rg::evict_insert(cdata(st.x), lag ? lag : cdata(st.y), pair_state(st.g), input_a(st.g), input_b(st.g), w,
                         sums_of(O));
        pair_output<O>(cdata(st.x), cdata(st.y), st.g, st.output(), st.s.N, w.pos);
    }
    // Outside the block above, because it sets Python attributes and so needs the interpreter lock
    // back.
    st.advance(c.self);
}

// `_evict_and_insert(x, lagged)` of a subclass that has its own.
[[gnu::cold, gnu::noinline]] void hooked_insert(PyObject* self, PyObject* x, PyObject* lagged) {
    // Looked up on the instance, so a version set on the instance itself is found before that of
    // its class. If the class keeps the native insert, the same call reaches evict_insert_impl.
    ka::get(self, names.evict_insert)(py::handle(x), py::handle(lagged));
}

// The rows and the output buffer that the output after a subclass's insert
// reads, refused before that insert (or the delay line) changes anything.
void precheck_rows(const Call& c) {
    // The arrays found here are dropped on purpose. Only the exceptions matter, and the Python
    // code that runs next could make a kept pointer stale.
    const int64_t N = capacity(c.self);
    in_row(c.x.get(), N, c.who, "args[0]");
    in_row(c.y.get(), N, c.who, "args[1]");
    out_row(c.out(), N, c.who, "output_buf");
}

// A step whose statistic is a subclass's own `_compute_regression_stat`:
// the pair (x, lagged) enters the window through `_evict_and_insert`, then
// the hook's result at the current (x, y) is the step's result.
[[gnu::cold, gnu::noinline]] tmn::ref hooked_stat_step(const Call& c, PyObject* lagged, int code) {
    // The nested call may reach the native insert, which takes the instance's step lock again. The
    // lock held by Call therefore has to admit the thread that already owns it.
    hooked_insert(c.self, c.x.get(), lagged);
    py::object r = ka::get(c.self, names.regression_stat)(py::handle(c.x.get()), py::handle(c.y.get()),
                                                           py::handle(c.out()), py::int_(code));
    // Whatever the hook returns becomes the result of compute; it is not replaced by the zero that
    // the native path returns.
    return tmn::ref::steal(r.release().ptr());
}

// There are three ways through. An overridden statistic sends both insert and statistic through
// Python. The native insert allows the single unlocked step. An overridden insert alone runs in
// Python, and the output is then computed natively from the arrays it left.
template <Op O>
tmn::ref pair_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Call c(args, nargs, kwnames, 2);
    if constexpr (stat_coded(O)) {
        if (!own_stat(c.self)) {
            // The rows are checked before the hook runs, because the insert changes the sums and a
            // failure after it would leave a step half done.
            precheck_rows(c);
            return hooked_stat_step(c, c.y.get(), static_cast<int>(O));
        }
    }
    if (own_insert(c.self)) {
        pair_step<O>(c, TwoInputStep(c, c.x.get(), c.y.get()), nullptr);
    } else {
        precheck_rows(c);
        hooked_insert(c.self, c.x.get(), c.y.get());
        // Reached only when no statistic is overridden, so the output can come straight from the
        // kernel.
        output_after_insert<O>(c, c.x.get(), c.y.get());
    }
    return ka::zero_ref();
}

// The forward estimate: the current X goes into the delay ring and the X of
// `_window_fwd` steps ago (NaN until there is one) is paired with the
// current Y; the estimate is the fit's value at the current X. A total
// window below 2 passes Y through where both inputs are present.
// The forward estimate's step through a subclass's own `_evict_and_insert`
// or `_compute_regression_stat`: the lagged X (Y itself without a delay)
// enters through the insert, and the statistic's result is the step's.
template <class Shift>
[[gnu::cold, gnu::noinline]] tmn::ref hooked_forward(const Call& c, int64_t N, int64_t f, Shift& shift_delay) {
    // Without a delay the second row itself enters the window. Borrowing adds a reference, so both
    // cases leave an owned object here.
    py::object lagged = py::reinterpret_borrow<py::object>(c.y.get());
    if (f > 0) {
        // A new array for each step and not a shared scratch buffer, since the subclass's insert
        // receives the object and may keep it.
        lagged = tmn::npy_empty_f64(N);
        // The delay ring and its counters move on before the insert is called. If the subclass's
        // insert then raises, the delay line has already taken this step's row.
        shift_delay(ka::data<double>(reinterpret_cast<PyArrayObject*>(lagged.ptr())));
    }
    // An overridden statistic takes over the whole step, insert included. Otherwise only the
    // insert goes through Python and the estimate is computed natively below.
    if (!own_stat(c.self)) return hooked_stat_step(c, lagged.ptr(), static_cast<int>(rg::YEst));
    hooked_insert(c.self, c.x.get(), lagged.ptr());
    output_after_insert<Op::YEst>(c, c.x.get(), c.y.get());
    return ka::zero_ref();
}

// The total window below 2: the forward estimate passes Y through.
bool below_two(PyObject* self) {
    // Compared as Python objects, so a total window of another number type, or one wider than 64
    // bits, is still judged by its value.
    const tmn::ref total = ka::get_ref(self, names.total_window);
    const tmn::ref two = tmn::ref::steal(PyLong_FromLong(2));
    if (!two) throw py::error_already_set();
    const int r = PyObject_RichCompareBool(total.get(), two.get(), Py_LT);
    // A comparison can itself raise, which is reported as a negative number. Treating that as true
    // would hide the error.
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Checks come first, then the delay line moves, then the pair enters the window. The order matters
// because the delay ring is overwritten in place and an error after that could not be undone.
tmn::ref forward_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Call c(args, nargs, kwnames, 2);
    const Who& who = c.who;
    const int64_t N = capacity(c.self);
    // This branch changes neither the window nor the delay line and moves no counter; it only
    // needs the two rows and the output buffer.
    if (below_two(c.self)) {
        PyArrayObject* x = in_row(c.x.get(), N, who, "args[0]");
        PyArrayObject* y = in_row(c.y.get(), N, who, "args[1]");
        PyArrayObject* out = out_row(c.out(), N, who, "output_buf");
        {
            tmn::unlocked nogil;
            rg::pass_through(cdata(x), cdata(y), ka::data<double>(out), N);
        }
        return ka::zero_ref();
    }
    const int64_t f = ka::attr_i64(c.self, names.window_fwd, who, "_window_fwd");
    // Checked before f is used as a divisor, a row count or a bound for the delay count. Zero is
    // allowed and means no delay.
    if (f < 0 || f > 10080) ka::fail(PyExc_ValueError, who, "_window_fwd " + std::to_string(f) + " out of range [0, 10080]");
    const tmn::ref ring_obj = ka::get_ref(c.self, names.delay_ring);
    PyArrayObject* ring = ka::typed(ring_obj.get(), NPY_FLOAT64, 2, true, who, "_delay_ring");
    // A delay of 0 still has a ring of one row, which the native step neither reads nor writes.
    ka::need_shape(ring, std::max<int64_t>(1, f), N, who, "_delay_ring");
    const int64_t dhead = ka::attr_i64(c.self, names.delay_head, who, "_delay_head");
    const int64_t dcount = ka::attr_i64(c.self, names.delay_count, who, "_delay_count");
    // The largest value is refused too, since the step stores dhead + 1.
    if (dhead < 0 || dhead == std::numeric_limits<int64_t>::max())
        ka::fail(PyExc_ValueError, who, "_delay_head " + std::to_string(dhead) + " out of range");
    // With no delay the stored count plays no part, so it is not checked.
    if (f > 0) ka::need_count(dcount, f, who, "_delay_count");
    PyArrayObject* y = in_row(c.y.get(), N, who, "args[1]");
    // The row about to be reused is the oldest one. With f = 3 and dhead = 7 it is row 1, last
    // written when dhead was 4, three steps ago. The test on f avoids a remainder by zero.
    double* row = ka::data<double>(ring) + (f > 0 ? dhead % f : 0) * N;
    // With f = 3 the steps that find 0, 1 or 2 rows stored have no lagged value and pair NaN; the
    // fourth step is the first to read a stored row.
    const bool ready = dcount >= f;
    // The lagged X of this step (NaN before the delay is full); the current
    // X takes its place in the delay ring.
    auto shift_delay = [&](double* lagged) {
        // Each slot is read before it is overwritten, so one pass both delivers the old value and
        // stores the new one. The second input is what gets delayed.
        const double* yp = cdata(y);
        for (int64_t i = 0; i < N; ++i) {
            lagged[i] = ready ? row[i] : rg::kNaN;
            row[i] = yp[i];
        }
        // Setting attributes needs the interpreter lock, so this function must not be called from
        // an unlocked block. The count stops at f while the head keeps growing.
        ka::set_i64(c.self, names.delay_head, dhead + 1);
        ka::set_i64(c.self, names.delay_count, std::min(dcount + 1, f));
    };
    // One overridden method is enough to leave the native path. The rows are checked first,
    // because hooked_forward moves the delay line before anything else looks at them.
    if (!own_insert(c.self) || !own_stat(c.self)) {
        precheck_rows(c);
        return hooked_forward(c, N, f, shift_delay);
    }
    // Built before shift_delay runs, so a wrong array, row or buffer is refused while the delay
    // ring is still untouched.
    const TwoInputStep st(c, c.x.get(), c.y.get());
    // Kept per thread, so a step normally allocates nothing. The pointer taken from it is used
    // only within this call.
    thread_local std::vector<double> scratch;
    const double* lag = nullptr;
    if (f > 0) {
        scratch.resize(static_cast<size_t>(N));
        shift_delay(scratch.data());
        lag = scratch.data();
    }
    // A null lag makes pair_step use the second row itself, which is the case f = 0.
    pair_step<Op::YEst>(c, st, lag);
    return ka::zero_ref();
}

// The extreme ratios: both inputs' windows and deques advance, then the
// ratio of the fronts.
tmn::ref extreme_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Call c(args, nargs, kwnames, 2);
    // The pair rings and pair sums are checked along with the other base arrays but not used: the
    // extremes come from each input's own ring, flags, count and deque.
    const TwoInputStep st(c, c.x.get(), c.y.get());
    Group<kDequeFields> d = instance_group(c.self, kDeques, names.deques, st.s.N, st.s.c.W);
    // Read before the interpreter lock is released. Code 0 selects the minimum and any other value
    // the maximum.
    const bool min = ka::attr_i64(c.self, names.stat_code, c.who, "_stat_code") == 0;
    {
        tmn::unlocked nogil;
        // Takes both the ring row and the head itself. The deques hold step numbers that are not
        // wrapped, which is how an entry that has left the window can be told from a newer one in
        // the same ring row.
        rg::extreme_deque_step(min, cdata(st.x), cdata(st.y), input_a(st.g), input_b(st.g), deque_of(d, false),
                               deque_of(d, true), st.output(), st.window(), st.s.c.head);
    }
    st.advance(c.self);
    return ka::zero_ref();
}

tmn::ref amgm_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Call c(args, nargs, kwnames, 2);
    const TwoInputStep st(c, c.x.get(), c.y.get());
    // Each instrument has a row of W places per input with the valid values in ascending order,
    // and a length saying how many are in use. Both change in place along with the rings.
    Group<kSortedFields> sg = instance_group(c.self, kSorted, names.sorted, st.s.N, st.s.c.W);
    {
        tmn::unlocked nogil;
        rg::amgm_step(cdata(st.x), cdata(st.y), sorted_input(input_a(st.g), sg, false),
                      sorted_input(input_b(st.g), sg, true), st.output(), st.window());
    }
    // The arrays already hold the new row by now; moving the counters last makes the step count as
    // done.
    st.advance(c.self);
    return ka::zero_ref();
}

tmn::ref slope_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // A single row is read, so args may hold just one entry.
    const Call c(args, nargs, kwnames, 1);
    const StepOf s = step_of(c.self);
    Group<kSlopeFields> ring = instance_group(c.self, kSlope, names.slope, s.N, s.c.W);
    const tmn::ref lags = ka::get_ref(c.self, names.reciprocal);
    PyArrayObject* recip = ka::typed(lags.get(), NPY_FLOAT64, 1, false, c.who, "_reciprocal_lags");
    // One factor per ring position is needed. The vector is only read, and it is not part of the
    // state arrays, so its length is checked here separately.
    ka::need_len(recip, s.c.W, c.who, "_reciprocal_lags");
    PyArrayObject* x = in_row(c.x.get(), s.N, c.who, "args[0]");
    PyArrayObject* out = out_row(c.out(), s.N, c.who, "output_buf");
    std::vector<double> row_copy;
    // row_copy has to stay in this scope until the kernel has finished, since xp may point into
    // it.
    const double* xp = slope_row(x, out, s.N, row_copy);
    {
        tmn::unlocked nogil;
        rg::slope_step(xp, ring.p<double>(SlopeValues), ring.p<uint8_t>(SlopeFlags), cdata(recip),
                       ka::data<double>(out), s.N, s.c.W, s.c.head % s.c.W, s.c.count);
    }
    ka::advance_ref(c.self, s.c, names.head, names.count);
    return ka::zero_ref();
}

#define TMN_COMPUTE(fn) TMN_FASTCALL_DEF("compute", fn, "compute(args, nan_masks, combined_nan_mask, output_buf, N)")
// The position in the table is the value of Op: compute_method, instance_sums and register_lanes
// all convert between the two. A new operator has to be added at the same place here and in the
// enumeration. The table is static because Python method objects keep pointers to its entries.
PyMethodDef compute_defs[kOps] = {
    TMN_COMPUTE(pair_compute<Op::Covariance>),  TMN_COMPUTE(pair_compute<Op::Correlation>),
    TMN_COMPUTE(pair_compute<Op::Beta>),        TMN_COMPUTE(pair_compute<Op::Alpha>),
    TMN_COMPUTE(pair_compute<Op::YEst>),        TMN_COMPUTE(pair_compute<Op::Error>),
    TMN_COMPUTE(pair_compute<Op::RSquared>),    TMN_COMPUTE(pair_compute<Op::Projection>),
    TMN_COMPUTE(pair_compute<Op::Neutralization>), TMN_COMPUTE(pair_compute<Op::MeanRatio>),
    TMN_COMPUTE(pair_compute<Op::Coskewness>),  TMN_COMPUTE(pair_compute<Op::Cokurtosis>),
    TMN_COMPUTE(forward_compute),               TMN_COMPUTE(extreme_compute),
    TMN_COMPUTE(amgm_compute),                  TMN_COMPUTE(slope_compute),
};
#undef TMN_COMPUTE

// ---------------------------------------------------------------- kernel lane
//
// For the evaluator's kernel lane (py/rotation_lane.hpp) an instance is bound
// once per evaluation with the reads and checks its compute makes at every
// step; an instance the compute would treat otherwise (a subclass's own
// `_evict_and_insert`, a refused size or counter) is not bound and keeps the
// ordinary step. The forward estimate, with its delay ring, stays ordinary.
// The ring counters advance in C and go back into the instance as the
// compute's advance writes them.

struct Lane {
    // Keeps the instance alive as long as the lane is bound. Each group below holds references to
    // its arrays too, and a group the operator does not use stays empty.
    tmn::ref self;
    StepOf s;
    BaseGroup g;
    Group<kDequeFields> d;
    Group<kSortedFields> sg;
    Group<kSlopeFields> ring;
    // Owns the array that `recip` points into, so the two have to be set together.
    tmn::ref recip_hold;
    const double* recip = nullptr;
    bool min = false;
    // The number of rows stepped since binding, which lane_commit hands to the write-back.
    int64_t steps = 0;

    // The same movement as an ordinary step, without a Python attribute. The head grows by one and
    // the count stops at the window: with W = 5 a count of 4 becomes 5 and then stays 5.
    void advance() {
        ++s.c.head;
        s.c.count = s.c.count + 1 < s.c.W ? s.c.count + 1 : s.c.W;
        ++steps;
    }
};

// One row of the evaluation for one operator. It works from what lane_bind checked once and
// repeats no check, so the arrays, window and capacity must not change while the lane is bound.
// The mask arguments are not used.
template <Op O>
int lane_step(void* data, const double* const* in, const uint8_t* const*, const uint8_t*, double* out, Py_ssize_t) {
    Lane& l = *static_cast<Lane*>(data);
    // A copy from before the row is counted; advance at the end changes the counters but not this
    // value.
    const rg::Window w = l.s.window();
    const int64_t N = l.s.N;
    if constexpr (O == Op::Slope) {
        rg::slope_step(in[0], l.ring.p<double>(SlopeValues), l.ring.p<uint8_t>(SlopeFlags), l.recip, out, N, w.W,
                       w.pos, w.count);
    } else if constexpr (O == Op::Extreme) {
        // As in the ordinary step, the deques need the unwrapped head besides the ring row in w.
        rg::extreme_deque_step(l.min, in[0], in[1], input_a(l.g), input_b(l.g), deque_of(l.d, false),
                               deque_of(l.d, true), out, w, l.s.c.head);
    } else if constexpr (O == Op::Amgm) {
        rg::amgm_step(in[0], in[1], sorted_input(input_a(l.g), l.sg, false), sorted_input(input_b(l.g), l.sg, true),
                      out, w);
    } else {
        // The same two calls as pair_step, with in[1] as the second input in both, since no
        // operator bound here has a delay.
        rg::evict_insert(in[0], in[1], pair_state(l.g), input_a(l.g), input_b(l.g), w, sums_of(O));
        pair_output<O>(in[0], in[1], l.g, out, N, w.pos);
    }
    l.advance();
    return 0;
}

// Writes back only the two counters. The arrays belong to the instance and were changed in place,
// so until this runs the instance's head and count lag behind its arrays.
int lane_commit(void* data) {
    Lane& l = *static_cast<Lane*>(data);
    return ka::lane_write_back(l.steps, [&] {
        ka::set_i64(l.self.get(), names.head, l.s.c.head);
        ka::set_i64(l.self.get(), names.count, l.s.c.count);
    });
}

// Takes back the ownership given up at the end of lane_bind and drops the references to the
// instance and its arrays.
void lane_release(void* data) { delete static_cast<Lane*>(data); }

// The lane reads the window once when it binds, compute at every row
// (py/lane_window.hpp).
template <Op O>
int lane_bind(PyObject* instance, Py_ssize_t nargs, Py_ssize_t n, tmn::BoundKernel* out) {
    // The return value has three meanings: 1 for bound, 0 for leaving the instance to its ordinary
    // compute, and -1 for a raised Python error that has to end the evaluation.
    constexpr bool slope = O == Op::Slope;
    if (nargs != (slope ? 1 : 2) || n < 1 || !tmn::lane_window_fixed(instance, names.window)) return 0;
    // The choice between minimum and maximum is read once for the whole evaluation, so it must be
    // a value that cannot change from row to row.
    if (O == Op::Extreme && !tmn::lane_fixed_value(instance, names.stat_code)) return 0;
    auto l = std::make_unique<Lane>();
    try {
        PyObject* const self = instance;
        const Who who{instance, nullptr};
        l->self = tmn::ref::borrow(self);
        l->s = step_of(self);
        const int64_t N = l->s.N, W = l->s.c.W;
        // The evaluation's row length has to equal the capacity, since the kernels run over all N
        // slots. The limit on the head leaves ample room, so that adding one per row cannot
        // overflow.
        if (N != n || l->s.c.head > (std::numeric_limits<int64_t>::max() >> 2)) return 0;
        if constexpr (slope) {
            l->ring = instance_group(self, kSlope, names.slope, N, W);
            l->recip_hold = ka::get_ref(self, names.reciprocal);
            PyArrayObject* recip = ka::typed(l->recip_hold.get(), NPY_FLOAT64, 1, false, who, "_reciprocal_lags");
            ka::need_len(recip, W, who, "_reciprocal_lags");
            l->recip = cdata(recip);
        } else {
            l->g = instance_group(self, kBase, names.base, N, W);
            // Neither the extreme ratio nor the AM-GM operator steps through `_evict_and_insert`,
            // so an override of it is not asked about for them.
            if constexpr (O == Op::Extreme) {
                l->d = instance_group(self, kDeques, names.deques, N, W);
                l->min = ka::attr_i64(self, names.stat_code, who, "_stat_code") == 0;
            } else if constexpr (O == Op::Amgm) {
                l->sg = instance_group(self, kSorted, names.sorted, N, W);
            } else if (!own_insert(self) || (stat_coded(O) && !own_stat(self))) {
                // An overridden insert or statistic is Python code that has to run at every row,
                // which the lane does not do.
                return 0;
            }
        }
    } catch (py::error_already_set& e) {
        // Ordinary errors are swallowed here because the instance is left unbound.
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they are put back and
        // passed on.
        if (!e.matches(PyExc_Exception)) {  // an interrupt or exit ends the evaluation
            e.restore();
            return -1;
        }
        return 0;  // the ordinary step raises it again
    }
    out->step = &lane_step<O>;
    out->commit = &lane_commit;
    out->release = &lane_release;
    // The AM-GM step is rated by its window, as it works on sorted windows; the others get the
    // same figure whatever the window.
    out->cost = O == Op::Amgm ? static_cast<double>(l->s.c.W) : 4.0;
    // Ownership moves to the bound kernel last, after everything that can fail. On the earlier
    // returns the unique_ptr frees the lane itself.
    out->data = l.release();
    return 1;
}

}  // namespace

// Ties the lane binder of each listed operator to its entry in compute_defs by the entry's
// address. The fold runs them in order, and the first failure throws, leaving the later ones
// unregistered.
template <Op... Os>
void register_lanes() {
    ((tmn::register_lane_kernel(&compute_defs[static_cast<int>(Os)], &lane_bind<Os>) != 0
          ? throw py::error_already_set()
          : void()),
     ...);
}

namespace {

// ---------------------------------------------------------------- helper methods

// The sums the statistic of an instance's class combines, told by its
// compute; all of them for a class with a compute of its own.
uint8_t instance_sums(PyObject* self) {
    // Looks at the class, not the instance. A subclass that inherits compute finds the same method
    // and gets the same answer as its base.
    PyObject* m = _PyType_Lookup(Py_TYPE(self), names.compute);
    if (m && PyInstanceMethod_Check(m)) {
        // The class holds compute as an instance method wrapped round a C function; the function's
        // definition pointer is what identifies the operator. Anything of another make falls
        // through to the end.
        PyObject* f = PyInstanceMethod_GET_FUNCTION(m);
        if (PyCFunction_Check(f)) {
            const PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(f)->m_ml;
            for (int k = 0; k < kOps; ++k)
                if (def == &compute_defs[k]) return sums_of(static_cast<Op>(k));
        }
    }
    // The cautious answer for a compute of unknown content: it may read any of the sums, so a
    // repair renews them all together.
    return rg::kAllPairSums;
}

// The insert as Python sees it, used by subclasses that call up to it and by the steps that go
// through hooks. It does the first half of pair_step and moves the counters, but writes no output.
void evict_insert_impl(py::object self, py::object a, py::object b) {
    tmn::StepGuard guard(self);
    const Who who{self.ptr(), nullptr};
    const StepOf s = step_of(self.ptr());
    BaseGroup g = instance_group(self.ptr(), kBase, names.base, s.N, s.c.W);
    PyArrayObject* x = in_row(a.ptr(), s.N, who, "a");
    PyArrayObject* y = in_row(b.ptr(), s.N, who, "b");
    // Worked out before the lock is released, since it inspects Python objects.
    const uint8_t together = instance_sums(self.ptr());
    {
        tmn::unlocked nogil;
        rg::evict_insert(cdata(x), cdata(y), pair_state(g), input_a(g), input_b(g), s.window(), together);
    }
    // The caller's output step finds the new row by going back one from the head, so the head has
    // to be moved here.
    ka::advance(self, s.c, names.head, names.count);
}

// Checks the range before narrowing. A plain cast would turn 2**32 into 0, and a stat_code of 0
// selects the minimum.
int32_t as_i32(PyObject* o, const Who& who, const char* what) {
    const int64_t v = ka::as_i64(o, who, what);
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        ka::fail(PyExc_OverflowError, who, std::string(what) + " does not fit a signed 32-bit integer");
    return static_cast<int32_t>(v);
}

// A statistic's code: any integer names one, and every one outside 0 to 8
// (wider than 32 bits included) gives NaN throughout, never an error.
int32_t stat_code_of(PyObject* o, const Who& who) {
    // An integer too wide for 64 bits is reported through the flag and not raised. It then takes
    // the same path as 9 or -3: all become -1, which the run-time kernel answers with NaN.
    bool overflow = false;
    const int64_t v = ka::index_value(o, who, "stat_code", &overflow);
    return overflow || v < 0 || v > rg::Neutralization ? -1 : static_cast<int32_t>(v);
}

// Computes a statistic from the window as it stands and changes no state, so it can be called
// repeatedly between steps. The current rows are needed as well as the sums, because some
// statistics are evaluated at them.
py::object regression_stat_impl(py::object self, py::object a, py::object b, py::object out_obj, py::object code) {
    tmn::StepGuard guard(self);
    const Who who{self.ptr(), nullptr};
    const int64_t N = capacity(self.ptr());
    BaseGroup g = instance_group(self.ptr(), kBase, names.base, N, ka::instance_window(self, names.window));
    PyArrayObject* x = in_row(a.ptr(), N, who, "a");
    PyArrayObject* y = in_row(b.ptr(), N, who, "b");
    PyArrayObject* out = out_row(out_obj.ptr(), N, who, "output_buf");
    const int32_t c = stat_code_of(code.ptr(), who);
    {
        tmn::unlocked nogil;
        // The code is a run-time value here, unlike in pair_output, where it is a template
        // argument.
        rg::stat_output(c, cdata(x), cdata(y), pair_sums(g), ka::data<double>(out), N);
    }
    return zero();
}

// Returns seven new arrays of length N, in the order in which pair_stats takes its output
// pointers. The window is read to check the array shapes; the figures themselves come from the
// running sums.
py::tuple compute_stats_impl(py::object self) {
    tmn::StepGuard guard(self);
    const int64_t N = capacity(self.ptr());
    BaseGroup g = instance_group(self.ptr(), kBase, names.base, N, ka::instance_window(self, names.window));
    py::object r[7];
    // The raw pointers are collected while the interpreter lock is held, so the unlocked block
    // below touches plain memory only.
    double* p[7];
    for (int k = 0; k < 7; ++k) {
        r[k] = tmn::npy_empty_f64(N);
        p[k] = ka::data<double>(reinterpret_cast<PyArrayObject*>(r[k].ptr()));
    }
    {
        tmn::unlocked nogil;
        rg::pair_stats(pair_sums(g), N, p[0], p[1], p[2], p[3], p[4], p[5], p[6]);
    }
    return py::make_tuple(r[0], r[1], r[2], r[3], r[4], r[5], r[6]);
}

// Zero means minimum and anything else maximum, the same rule as in the extreme step and its lane.
bool is_min(py::handle self) {
    return ka::as_i64(ka::get(self, names.stat_code).ptr(), Who{self.ptr(), nullptr}, "_stat_code") == 0;
}

// The deques rebuilt through the instance's own `_push_extreme_deque` (a
// class's or an instance's that replaces the module's): emptied, then the
// last `_count` steps pushed oldest first, a's value before b's at each.
[[gnu::cold, gnu::noinline]] void rebuild_deques_by_hook(py::object self, const StepOf& s, const BaseGroup& g) {
    // The four arrays of both inputs are handed to the hook as Python objects, so the native group
    // the caller has already checked is not used for pushing.
    py::object deq[kDequeFields];
    for (size_t k = 0; k < kDequeFields; ++k) {
        deq[k] = ka::get(self, names.deques[k]);
        // Emptying sets every entry to zero. A size of zero is what makes a deque empty; the step
        // numbers left behind it then do not matter.
        deq[k].attr("fill")(0);
    }
    const py::object ring_a = ka::get(self, names.base[RingARaw]), ring_b = ka::get(self, names.base[RingBRaw]);
    const py::object push = self.attr("_push_extreme_deque");
    const int64_t N = s.N, W = s.c.W;
    // Runs over the steps still in the window. With head 7, count 5 and W 5 these are steps 2 to
    // 6, lying in ring rows 2, 3, 4, 0 and 1. Oldest first is needed, because a later value
    // decides which earlier ones stay.
    for (int64_t t = s.c.head - s.c.count; t < s.c.head; ++t) {
        const int64_t pos = rg::wrap(t, W);
        for (int64_t i = 0; i < N; ++i) {
            const int64_t c = pos * N + i;
            // Read at each push: a hook may write the rings it is handed.
            if (g.p<uint8_t>(ValidA)[c] != 0)
                push(deq[ATs], deq[AFront], deq[ABack], deq[ASize], ring_a, t, i, g.p<double>(RingARaw)[c]);
            if (g.p<uint8_t>(ValidB)[c] != 0)
                push(deq[BTs], deq[BFront], deq[BBack], deq[BSize], ring_b, t, i, g.p<double>(RingBRaw)[c]);
        }
    }
}

// Builds both deques again from each input's own ring and flags. The rings are taken as correct;
// the old content of the deques does not matter.
void rebuild_deques_impl(py::object self) {
    tmn::StepGuard guard(self);
    const StepOf s = step_of(self.ptr());
    BaseGroup g = instance_group(self.ptr(), kBase, names.base, s.N, s.c.W);
    Group<kDequeFields> d = instance_group(self.ptr(), kDeques, names.deques, s.N, s.c.W);
    // Checked before the native rebuild, because a replaced push may keep other entries than the
    // native one, and the rebuilt deques have to match what it would have produced.
    if (!own_hook(self, Native::PushExtremeDeque)) return rebuild_deques_by_hook(self, s, g);
    // The attribute is read while the interpreter lock is still held; the rest of the function
    // runs without it.
    const bool min = is_min(self);
    tmn::unlocked nogil;
    rg::rebuild_deque(min, g.p<double>(RingARaw), g.p<uint8_t>(ValidA), deque_of(d, false), s.N, s.c.W, s.c.head,
                      s.c.count);
    rg::rebuild_deque(min, g.p<double>(RingBRaw), g.p<uint8_t>(ValidB), deque_of(d, true), s.N, s.c.W, s.c.head,
                      s.c.count);
}

// Appends step t (value val) to instrument i's deque of one input.
void push_deque_impl(py::object self, py::object ts, py::object front, py::object back, py::object size,
                     py::object ring_obj, py::object t_obj, py::object i_obj, py::object val_obj) {
    tmn::StepGuard guard(self);
    const Who who{self.ptr(), nullptr};
    const int64_t W = ka::instance_window(self, names.window);
    PyArrayObject* ts_a = ka::typed(ts.ptr(), NPY_INT64, 2, true, who, "deq_ts");
    // The number of slots is taken from the array handed in and not from the instance, as the
    // arrays need not be the instance's own. The other arrays are then held to the same N.
    const int64_t N = PyArray_DIM(ts_a, 1);
    ka::need_shape(ts_a, W, N, who, "deq_ts");
    PyArrayObject* fa = ka::typed(front.ptr(), NPY_INT32, 1, true, who, "deq_front");
    PyArrayObject* ba = ka::typed(back.ptr(), NPY_INT32, 1, true, who, "deq_back");
    PyArrayObject* sa = ka::typed(size.ptr(), NPY_INT32, 1, true, who, "deq_size");
    for (auto [arr, what] : {std::pair{fa, "deq_front"}, std::pair{ba, "deq_back"}, std::pair{sa, "deq_size"}})
        ka::need_len(arr, N, who, what);
    PyArrayObject* ring = ka::typed(ring_obj.ptr(), NPY_FLOAT64, 2, false, who, "ring");
    ka::need_shape(ring, W, N, who, "ring");
    const int64_t t = ka::as_i64(t_obj.ptr(), who, "t");
    // Steps count from 0, as abs_ts of the deque kernel; the window's
    // arithmetic on a step far below 0 would overflow.
    if (t < 0) ka::fail(PyExc_ValueError, who, "t " + std::to_string(t) + " out of range");
    const int64_t i = ka::as_i64(i_obj.ptr(), who, "i");
    // Negative instrument numbers are refused, not counted from the end as Python indexing would.
    if (i < 0 || i >= N)
        tmn::raise(PyExc_IndexError, who.text() + ": instrument " + std::to_string(i) + " out of range [0, " +
                                         std::to_string(N) + ")");
    const double v = PyFloat_AsDouble(val_obj.ptr());
    // The conversion reports failure by returning -1.0, which is also a valid value. Only the
    // pending error tells the two apart.
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    const rg::Deque d{ka::data<int64_t>(ts_a), ka::data<int32_t>(fa), ka::data<int32_t>(ba), ka::data<int32_t>(sa)};
    // The front is left alone: entries leave the window at the steps.
    double extreme = 0.0;
    const tmn::deque::RowOf row = tmn::deque::RowOf::unknown(W);
    // The kernel also reports an extreme through its last argument, which is not used here; the
    // call is made for its change to the deque.
    if (is_min(self))
        rg::deque_advance<true>(d, i, N, W, cdata(ring), row, t, false, true, v, extreme);
    else
        rg::deque_advance<false>(d, i, N, W, cdata(ring), row, t, false, true, v, extreme);
}

// _two_input_compute_owscan(self, args, output_buf, N, compute_fn_name):
// the pair enters through the instance's `_evict_and_insert`; then the
// co-moment from the running sums or the extreme ratio from a scan of the
// pair rings, over the first N slots.
constexpr const char* kOwscanParams[] = {"self", "args", "output_buf", "N", "compute_fn_name"};

py::object owscan(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[5];
    ka::bind("_two_input_compute_owscan", kOwscanParams, args, nargs, kwnames, a);
    py::handle self(a[0]);
    const Who who{self.ptr(), nullptr};
    tmn::StepGuard guard(self);
    // Both rows are held by their own references from here on, so the insert may change or drop
    // the sequence they came from.
    py::object x_obj = item(a[1], 0), y_obj = item(a[1], 1);
    // Converted before the insert, so an argument that is no string is refused while the window is
    // still unchanged.
    const std::string mode = tmn::str(a[4]);
    const int64_t n = ka::as_i64(a[3], who, "N");
    auto need_slots = [&](int64_t N) {
        if (n < 0 || n > N)
            ka::fail(PyExc_ValueError, who, "N " + std::to_string(n) + " out of range [0, " + std::to_string(N) + "]");
    };
    // The rows, the output buffer and N are refused before the pair enters
    // the window: a refused call leaves the instance as it was.
    {
        // These values are limited to this block. The insert that follows can be a subclass's own,
        // so capacity, rows and buffer are read and checked a second time after it.
        const int64_t N = capacity(self.ptr());
        need_slots(N);
        in_row(x_obj.ptr(), N, who, "args[0]");
        in_row(y_obj.ptr(), N, who, "args[1]");
        out_row(a[2], N, who, "output_buf");
    }
    ka::get(self, names.evict_insert)(x_obj, y_obj);
    const int64_t N = capacity(self.ptr());
    need_slots(N);
    const int64_t W = ka::instance_window(self, names.window);
    const int64_t head = ka::as_i64(ka::get(self, names.head).ptr(), who, "_head");
    BaseGroup g = instance_group(self.ptr(), kBase, names.base, N, W);
    PyArrayObject* x = in_row(x_obj.ptr(), N, who, "args[0]");
    PyArrayObject* y = in_row(y_obj.ptr(), N, who, "args[1]");
    PyArrayObject* out = out_row(a[2], N, who, "output_buf");
    double* op = ka::data<double>(out);
    const int64_t cur = rg::wrap(head - 1, W);
    // The co-moments are ready in the running sums. The ratios go over the pair rings instead,
    // where a step counts only if both inputs were valid, unlike the deque operators, which treat
    // each input by itself.
    const bool kurt = mode == "cokurtosis", scan = mode == "min_ratio" || mode == "max_ratio";
    // An unknown name is not an error: the pair has entered the window, the output buffer is left
    // as it was and 0 is returned.
    if (mode != "coskewness" && !kurt && !scan) return zero();
    tmn::unlocked nogil;
    if (!scan) {
        if (kurt)
            rg::comoment_output<true>(g.p<uint8_t>(ValidPair) + cur * N, power_sums(g), op, n);
        else
            rg::comoment_output<false>(g.p<uint8_t>(ValidPair) + cur * N, power_sums(g), op, n);
        return zero();
    }
    if (mode == "max_ratio")
        rg::scan_ratio<true>(g.p<double>(RingA), g.p<double>(RingB), g.p<uint8_t>(ValidPair),
                             g.p<int64_t>(NobsPair), op, n, N, W);
    else
        rg::scan_ratio<false>(g.p<double>(RingA), g.p<double>(RingB), g.p<uint8_t>(ValidPair),
                              g.p<int64_t>(NobsPair), op, n, N, W);
    rg::blank_missing(cdata(x), cdata(y), op, N);
    return zero();
}

// ---------------------------------------------------------------- kernels

// The arguments of one kernel call after binding: arrays are checked for
// type and layout always, and against N and W when N > 0 (a kernel with no
// slots touches nothing).
struct Bound {
    Who who;
    // Borrowed from the slot array in the calling function, so a Bound must not outlive that
    // function's locals.
    PyObject* const* slot;
    int64_t N = 0, W = 0;

    // The entry points test this before running a kernel. An N of zero or below skips the size
    // checks and the kernel alike.
    bool sized() const { return N > 0; }
    PyArrayObject* field(size_t k, const Field& f, const char* name) const {
        return field_array(slot[k], f, N, W, sized(), who, name);
    }
    // Outputs ask for write access and inputs do not, so a read-only array can be passed as an
    // input row.
    PyArrayObject* row(size_t k, const char* name, bool write) const {
        PyArrayObject* a = ka::typed(slot[k], NPY_FLOAT64, 1, write, who, name);
        if (sized()) ka::need_len(a, N, who, name);
        return a;
    }
    int64_t i64(size_t k, const char* name) const { return ka::as_i64(slot[k], who, name); }
    // The ring step of the call: W, then pos and count at `at` and `at + 1`,
    // in range when there are slots.
    rg::Window window(size_t at) const {
        // Both numbers are converted even when there are no slots, so something that is no integer
        // is refused whatever N is. Only the ranges depend on there being slots.
        const rg::Window w{N, W, i64(at, "pos"), i64(at + 1, "count")};
        if (sized()) {
            ka::need_window(W, who);
            ka::need_pos(w.pos, W, who);
            ka::need_count(w.count, W, who);
        }
        return w;
    }
};

// A kernel call's arguments bound to `params`, with N (and W) read.
template <size_t K>
Bound bind_kernel(const char* fname, const char* const (&params)[K], PyObject* (&slot)[K], PyObject* const* args,
                  Py_ssize_t nargs, PyObject* kwnames, size_t n_at) {
    // Fills the caller's slot array; the Bound made next points into it.
    ka::bind(fname, params, args, nargs, kwnames, slot);
    Bound k{{nullptr, fname}, slot};
    k.N = k.i64(n_at, "N");
    // W is read only if the parameter after N bears that name. For the statistic kernel N is
    // followed by stat_code, so W stays 0, which does no harm as all its fields are vectors of
    // length N.
    if (n_at + 1 < K && std::string(params[n_at + 1]) == "W") k.W = k.i64(n_at + 1, "W");
    return k;
}

// The four numbers are argument slots, and the four Base values say which type and shape each is
// checked against. Both lists run ring, flags, sum, count and have to stay in step.
rg::InputState input_of(const Bound& k, size_t ring, size_t valid, size_t sum, size_t nobs, Base fr, Base fv,
                        Base fs, Base fn) {
    return {ka::data<double>(k.field(ring, kBase[fr], kBase[fr].key)),
            ka::data<uint8_t>(k.field(valid, kBase[fv], kBase[fv].key)),
            ka::data<double>(k.field(sum, kBase[fs], kBase[fs].key)),
            ka::data<int64_t>(k.field(nobs, kBase[fn], kBase[fn].key))};
}

// From the third name to nobs_pair the order is that of kBase, because the entry point below walks
// both with one index. A field added to kBase has to go in at the same place here.
constexpr const char* kEvictParams[] = {
    "a",         "b",         "ring_a",       "ring_b",       "valid_pair_ring", "ring_a_raw", "ring_b_raw",
    "valid_a_ring", "valid_b_ring", "sum_a",  "sum_b",        "sum_sq_a",        "sum_sq_b",   "sum_ab",
    "sum_ab2",   "sum_ab3",   "sum_b3",       "sum_a_ind",    "sum_b_ind",       "nobs_a",     "nobs_b",
    "nobs_pair", "N",         "W",            "pos",          "count"};

tmn::ref dispatch_evict(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[26];
    const Bound k = bind_kernel("_dispatch_two_input_evict_insert", kEvictParams, a, args, nargs, kwnames, 22);
    // Slot 24 is pos and the one after it count. They are checked before any array, since pos is
    // used to address rows of the rings.
    const rg::Window w = k.window(24);
    PyArrayObject* x = k.row(0, "a", false);
    PyArrayObject* y = k.row(1, "b", false);
    BaseGroup g;
    // Only the bare pointers are set; the arguments of the call own the arrays until it returns.
    for (size_t f = 0; f < kBaseFields; ++f) g.arr[f] = k.field(2 + f, kBase[f], kBase[f].key);
    if (k.sized()) {
        tmn::unlocked nogil;
        // This entry point is not told which statistic will follow, so a repair covers all the
        // pair sums.
        rg::evict_insert(cdata(x), cdata(y), pair_state(g), input_a(g), input_b(g), w, rg::kAllPairSums);
    }
    return ka::zero_ref();
}

constexpr const char* kStatParams[] = {"a",        "b",      "sum_a",     "sum_b", "sum_sq_a", "sum_sq_b",
                                       "sum_ab",   "nobs_pair", "out",    "N",     "stat_code"};

tmn::ref dispatch_stat(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[11];
    const Bound k = bind_kernel("_dispatch_regression_stat_output", kStatParams, a, args, nargs, kwnames, 9);
    const int32_t code = stat_code_of(a[10], k.who);
    PyArrayObject* x = k.row(0, "a", false);
    PyArrayObject* y = k.row(1, "b", false);
    // The order follows slots 2 to 7 and also the members of PairSums, which are filled by
    // position below. Changing one means changing all three.
    const Base sums[] = {SumA, SumB, SumSqA, SumSqB, SumAB, NobsPair};
    PyArrayObject* s[6];
    for (size_t j = 0; j < 6; ++j) s[j] = k.field(2 + j, kBase[sums[j]], kStatParams[2 + j]);
    PyArrayObject* out = k.row(8, "out", true);
    if (k.sized()) {
        const rg::PairSums p{cdata(s[0]), cdata(s[1]), cdata(s[2]), cdata(s[3]), cdata(s[4]),
                             ka::data<const int64_t>(s[5])};
        tmn::unlocked nogil;
        rg::stat_output(code, cdata(x), cdata(y), p, ka::data<double>(out), k.N);
    }
    return ka::zero_ref();
}

constexpr const char* kSlopeParams[] = {"x", "ring", "valid_ring", "reciprocal_lags", "out",
                                        "N", "W",    "pos",        "count"};

// A stateless form of the slope step: the caller owns the ring and the counters, and has to move
// pos and count on itself after each call.
tmn::ref dispatch_slope(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[9];
    const Bound k = bind_kernel("_dispatch_slope_update", kSlopeParams, a, args, nargs, kwnames, 5);
    const rg::Window w = k.window(7);
    PyArrayObject* x = k.row(0, "x", false);
    PyArrayObject* ring = k.field(1, kSlope[SlopeValues], "ring");
    PyArrayObject* valid = k.field(2, kSlope[SlopeFlags], "valid_ring");
    PyArrayObject* recip = ka::typed(a[3], NPY_FLOAT64, 1, false, k.who, "reciprocal_lags");
    if (k.sized()) ka::need_len(recip, k.W, k.who, "reciprocal_lags");
    PyArrayObject* out = k.row(4, "out", true);
    if (k.sized()) {
        std::vector<double> row_copy;
        // The row may share memory with the output here too, as both come from the caller.
        const double* xp = slope_row(x, out, k.N, row_copy);
        tmn::unlocked nogil;
        rg::slope_step(xp, ka::data<double>(ring), ka::data<uint8_t>(valid), cdata(recip),
                       ka::data<double>(out), k.N, k.W, w.pos, w.count);
    }
    return ka::zero_ref();
}

constexpr const char* kDequeParams[] = {
    "a",           "b",           "ring_a_raw", "ring_b_raw",  "valid_a_ring", "valid_b_ring", "sum_a_ind",
    "sum_b_ind",   "nobs_a",      "nobs_b",     "a_deq_ts",    "a_deq_front",  "a_deq_back",   "a_deq_size",
    "b_deq_ts",    "b_deq_front", "b_deq_back", "b_deq_size",  "out",          "N",            "W",
    "pos",         "count",       "abs_ts",     "stat_code"};

tmn::ref dispatch_extreme_deque(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[25];
    const Bound k = bind_kernel("_dispatch_composite_extreme_ratio_deque_update", kDequeParams, a, args, nargs,
                                kwnames, 19);
    const rg::Window w = k.window(21);
    // The step number without wrapping. An instance's own step passes its head here and the head
    // modulo the window as pos, so with a window of 5 step 12 goes with pos 2.
    const int64_t now = k.i64(23, "abs_ts");
    // Unlike the code of a statistic, one that does not fit 32 bits is an error here, as there is
    // no NaN answer to fall back on.
    const int32_t code = as_i32(a[24], k.who, "stat_code");
    if (k.sized() && (now < 0 || now == std::numeric_limits<int64_t>::max()))
        ka::fail(PyExc_ValueError, k.who, "abs_ts " + std::to_string(now) + " out of range");
    PyArrayObject* x = k.row(0, "a", false);
    PyArrayObject* y = k.row(1, "b", false);
    // The arguments alternate between the two inputs, so the first uses slots 2, 4, 6 and 8 and
    // the second 3, 5, 7 and 9.
    const rg::InputState ia = input_of(k, 2, 4, 6, 8, RingARaw, ValidA, SumAInd, NobsA);
    const rg::InputState ib = input_of(k, 3, 5, 7, 9, RingBRaw, ValidB, SumBInd, NobsB);
    Group<kDequeFields> d;
    // Slots 10 to 17 hold the four deque arrays of the first input and then those of the second,
    // in the order of kDeques that deque_of relies on.
    for (size_t f = 0; f < kDequeFields; ++f) d.arr[f] = k.field(10 + f, kDeques[f], kDequeParams[10 + f]);
    PyArrayObject* out = k.row(18, "out", true);
    if (k.sized()) {
        tmn::unlocked nogil;
        rg::extreme_deque_step(code == 0, cdata(x), cdata(y), ia, ib, deque_of(d, false), deque_of(d, true),
                               ka::data<double>(out), w, now);
    }
    return ka::zero_ref();
}

constexpr const char* kSortedParams[] = {
    "a",         "b",          "ring_a",     "ring_b",        "valid_pair_ring", "ring_a_raw",    "ring_b_raw",
    "valid_a_ring", "valid_b_ring", "sum_a", "sum_b",         "sum_sq_a",        "sum_sq_b",      "sum_ab",
    "sum_a_ind", "sum_b_ind",  "nobs_a",     "nobs_b",        "nobs_pair",       "sorted_a",      "sorted_b",
    "sorted_a_lens", "sorted_b_lens", "out", "N",             "W",               "pos",           "count",
    "stat_code"};

// Gives the same ratio as the deque kernel from sorted windows, so it needs no step number, only
// the ring row and the count.
tmn::ref dispatch_extreme_sorted(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[29];
    const Bound k = bind_kernel("_dispatch_composite_extreme_ratio_sorted_update", kSortedParams, a, args, nargs,
                                kwnames, 24);
    const rg::Window w = k.window(26);
    const int32_t code = as_i32(a[28], k.who, "stat_code");
    PyArrayObject* x = k.row(0, "a", false);
    PyArrayObject* y = k.row(1, "b", false);
    // Accepted for a uniform signature; neither read nor written.
    const Base unused[] = {RingA, RingB, ValidPair, SumA, SumB, SumSqA, SumSqB, SumAB, NobsPair};
    // The argument slot of each entry of `unused`, by position: slot 18, for instance, is
    // nobs_pair. Type and dimensions are still checked, but sizes are not, which is why N and W
    // are passed as 0.
    const size_t unused_at[] = {2, 3, 4, 9, 10, 11, 12, 13, 18};
    for (size_t j = 0; j < 9; ++j)
        field_array(a[unused_at[j]], kBase[unused[j]], 0, 0, false, k.who, kSortedParams[unused_at[j]]);
    rg::InputState ia = input_of(k, 5, 7, 14, 16, RingARaw, ValidA, SumAInd, NobsA);
    rg::InputState ib = input_of(k, 6, 8, 15, 17, RingBRaw, ValidB, SumBInd, NobsB);
    Group<kSortedFields> sg;
    // Slots 19 to 22 follow kSorted: the two sorted windows, then their two lengths.
    for (size_t f = 0; f < kSortedFields; ++f) sg.arr[f] = k.field(19 + f, kSorted[f], kSorted[f].key);
    PyArrayObject* out = k.row(23, "out", true);
    if (k.sized()) {
        ia = sorted_input(ia, sg, false);
        ib = sorted_input(ib, sg, true);
        tmn::unlocked nogil;
        rg::extreme_sorted_step(code == 0, cdata(x), cdata(y), ia, ib, ka::data<double>(out), w);
    }
    return ka::zero_ref();
}

constexpr const char* kAmgmParams[] = {
    "a",        "b",        "ring_a_raw",    "ring_b_raw",    "valid_a_ring", "valid_b_ring", "sum_a_ind",
    "sum_b_ind", "nobs_a",  "nobs_b",        "sorted_a",      "sorted_b",     "sorted_a_lens", "sorted_b_lens",
    "out",      "N",        "W",             "pos",           "count"};

// Stateless counterpart of amgm_compute. Nothing is read from an instance, so all rings, sums and
// sorted windows come in as arguments and are changed in place.
tmn::ref dispatch_amgm(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[19];
    const Bound k = bind_kernel("_dispatch_amgm_rank_delta_sorted_update", kAmgmParams, a, args, nargs, kwnames, 15);
    const rg::Window w = k.window(17);
    PyArrayObject* x = k.row(0, "a", false);
    PyArrayObject* y = k.row(1, "b", false);
    rg::InputState ia = input_of(k, 2, 4, 6, 8, RingARaw, ValidA, SumAInd, NobsA);
    rg::InputState ib = input_of(k, 3, 5, 7, 9, RingBRaw, ValidB, SumBInd, NobsB);
    Group<kSortedFields> sg;
    for (size_t f = 0; f < kSortedFields; ++f) sg.arr[f] = k.field(10 + f, kSorted[f], kSorted[f].key);
    PyArrayObject* out = k.row(14, "out", true);
    if (k.sized()) {
        ia = sorted_input(ia, sg, false);
        ib = sorted_input(ib, sg, true);
        tmn::unlocked nogil;
        rg::amgm_step(cdata(x), cdata(y), ia, ib, ka::data<double>(out), w);
    }
    return ka::zero_ref();
}

// The entries need static storage, since a Python function object made from a PyMethodDef keeps a
// pointer to it and does not copy it.
PyMethodDef kernel_defs[] = {
    TMN_FASTCALL_DEF("_dispatch_two_input_evict_insert", dispatch_evict,
                     "_dispatch_two_input_evict_insert(a, b, ring_a, ring_b, valid_pair_ring, ring_a_raw, "
                     "ring_b_raw, valid_a_ring, valid_b_ring, sum_a, sum_b, sum_sq_a, sum_sq_b, sum_ab, sum_ab2, "
                     "sum_ab3, sum_b3, sum_a_ind, sum_b_ind, nobs_a, nobs_b, nobs_pair, N, W, pos, count)\n--\n\n"
                     "One two-input ring step (ring row pos) over N instrument slots, in place; returns 0."),
    TMN_FASTCALL_DEF("_dispatch_regression_stat_output", dispatch_stat,
                     "_dispatch_regression_stat_output(a, b, sum_a, sum_b, sum_sq_a, sum_sq_b, sum_ab, nobs_pair, "
                     "out, N, stat_code)\n--\n\n"
                     "One of the nine regression statistics (0 covariance .. 8 neutralisation) into out; returns 0."),
    TMN_FASTCALL_DEF("_dispatch_slope_update", dispatch_slope,
                     "_dispatch_slope_update(x, ring, valid_ring, reciprocal_lags, out, N, W, pos, count)\n--\n\n"
                     "One lagged-difference slope step over N instrument slots, in place; returns 0."),
    TMN_FASTCALL_DEF("_dispatch_composite_extreme_ratio_deque_update", dispatch_extreme_deque,
                     "_dispatch_composite_extreme_ratio_deque_update(a, b, ring_a_raw, ring_b_raw, valid_a_ring, "
                     "valid_b_ring, sum_a_ind, sum_b_ind, nobs_a, nobs_b, a_deq_ts, a_deq_front, a_deq_back, "
                     "a_deq_size, b_deq_ts, b_deq_front, b_deq_back, b_deq_size, out, N, W, pos, count, abs_ts, "
                     "stat_code)\n--\n\n"
                     "One extreme-ratio step over monotonic deques (stat_code 0 minimum, else maximum); returns 0."),
    TMN_FASTCALL_DEF("_dispatch_composite_extreme_ratio_sorted_update", dispatch_extreme_sorted,
                     "_dispatch_composite_extreme_ratio_sorted_update(a, b, ring_a, ring_b, valid_pair_ring, "
                     "ring_a_raw, ring_b_raw, valid_a_ring, valid_b_ring, sum_a, sum_b, sum_sq_a, sum_sq_b, sum_ab, "
                     "sum_a_ind, sum_b_ind, nobs_a, nobs_b, nobs_pair, sorted_a, sorted_b, sorted_a_lens, "
                     "sorted_b_lens, out, N, W, pos, count, stat_code)\n--\n\n"
                     "One extreme-ratio step over sorted windows (stat_code 0 minimum, else maximum); returns 0."),
    TMN_FASTCALL_DEF("_dispatch_amgm_rank_delta_sorted_update", dispatch_amgm,
                     "_dispatch_amgm_rank_delta_sorted_update(a, b, ring_a_raw, ring_b_raw, valid_a_ring, "
                     "valid_b_ring, sum_a_ind, sum_b_ind, nobs_a, nobs_b, sorted_a, sorted_b, sorted_a_lens, "
                     "sorted_b_lens, out, N, W, pos, count)\n--\n\n"
                     "One AM-GM rank-delta step over sorted windows; returns 0."),
    TMN_FASTCALL_DEF("_two_input_compute_owscan", owscan,
                     "_two_input_compute_owscan(self, args, output_buf, N, compute_fn_name)\n--\n\n"
                     "Insert the step's pair, then the co-moment ('coskewness', 'cokurtosis') or the ratio of the "
                     "pair rings' extremes ('min_ratio', 'max_ratio'); returns 0."),
};

// ---------------------------------------------------------------- restored states

[[noreturn]] void fault(const rg::Fault& f) {
    // Turns a finding of the checks into a ValueError that names the state entry and the
    // instrument, so the place in a saved state can be found.
    tmn::raise(PyExc_ValueError, std::string("State key '") + f.key + "' " + f.problem + " (instrument " +
                                     std::to_string(f.instrument) + ")");
}

// A value that does not fit 64 bits makes the cast raise; it is not cut down.
int64_t staged_int(py::dict staged, const char* key) { return py::int_(staged[key]).cast<int64_t>(); }

void check_sorted(const BaseGroup& g, const Group<kSortedFields>& sg, int64_t N, int64_t W) {
    // Room for one instrument's window, used again for each instrument and for both inputs.
    std::vector<double> scratch(static_cast<size_t>(W));
    // A result of 0 or more is the number of an instrument whose sorted window disagrees with its
    // ring; a negative one means that all agree.
    int64_t i = tmn::delta::sorted_mismatch(g.p<double>(RingARaw), g.p<uint8_t>(ValidA), sg.p<double>(SortedA),
                                            sg.p<int64_t>(SortedALens), N, W, scratch.data());
    if (i >= 0) fault({"sorted_a", "does not hold the ascending valid values of 'ring_a_raw'", i});
    i = tmn::delta::sorted_mismatch(g.p<double>(RingBRaw), g.p<uint8_t>(ValidB), sg.p<double>(SortedB),
                                    sg.p<int64_t>(SortedBLens), N, W, scratch.data());
    if (i >= 0) fault({"sorted_b", "does not hold the ascending valid values of 'ring_b_raw'", i});
}

void check_deques(const BaseGroup& g, const Group<kDequeFields>& d, bool min, int64_t N, int64_t W, int64_t head,
                  int64_t count) {
    // The scratch deques have the shapes of the real ones: W * N step numbers and three vectors of
    // length N. The expected deques are built there and compared with the given ones, so the check
    // changes nothing in the state.
    std::vector<int64_t> ts(static_cast<size_t>(W * N));
    std::vector<int32_t> front(static_cast<size_t>(N)), back(static_cast<size_t>(N)), size(static_cast<size_t>(N));
    const rg::Deque scratch{ts.data(), front.data(), back.data(), size.data()};
    // The comparison depends on the direction. Deques that are right for a minimum do not match
    // those for a maximum, even over the same ring.
    auto mismatch = [&](const double* ring, const uint8_t* valid, const rg::Deque& given) {
        return min ? rg::deque_mismatch<true>(ring, valid, given, scratch, N, W, head, count)
                   : rg::deque_mismatch<false>(ring, valid, given, scratch, N, W, head, count);
    };
    int64_t i = mismatch(g.p<double>(RingARaw), g.p<uint8_t>(ValidA), deque_of(d, false));
    if (i >= 0) fault({"extreme_a_deq_ts", "does not hold the deque of the window of 'ring_a_raw'", i});
    i = mismatch(g.p<double>(RingBRaw), g.p<uint8_t>(ValidB), deque_of(d, true));
    if (i >= 0) fault({"extreme_b_deq_ts", "does not hold the deque of the window of 'ring_b_raw'", i});
}

}  // namespace

// Hands out a method built on the static table entry. The address of that entry is what the lane
// registration and instance_sums later recognise the operator by.
py::object compute_method(Op op) { return tmn::fastcall_method(&compute_defs[static_cast<int>(op)]); }

namespace {

// The module's own state helpers, kept for the module's lifetime, by
// name: a class or an instance that brings another has it called where the
// state operations would run the module's own.
struct Hook {
    // Both stay null until `kept` is first called for the helper.
    PyObject* name = nullptr;
    PyObject* method = nullptr;
};
// Sized by the last enumerator, so one added after RebuildSortedInputs needs this changed. The
// helpers that native_method does not pass through `kept` leave their entries empty.
Hook hooks[static_cast<int>(Native::RebuildSortedInputs) + 1];

// The caller builds a method object each time, but only the first is stored; later ones are
// dropped and the first is returned again. All classes thus share one object, which own_hook needs
// for its comparison by identity.
py::object kept(Native which, const char* name, py::object method) {
    Hook& h = hooks[static_cast<int>(which)];
    if (!h.method) {
        h.name = ka::intern(name);
        // The extra reference is not given back, so the object's address cannot be taken over by
        // another one later.
        h.method = method.inc_ref().ptr();
    }
    return py::reinterpret_borrow<py::object>(h.method);
}

}  // namespace

// Builds the sorted windows of both inputs from their rings and flags. Neither head nor count is
// read: the flags alone say which ring rows hold a value, and the order of the steps does not
// matter for sorting.
void rebuild_sorted_windows(py::handle self) {
    tmn::StepGuard guard(self);
    const int64_t N = capacity(self.ptr());
    const int64_t W = ka::instance_window(self, names.window);
    BaseGroup g = instance_group(self.ptr(), kBase, names.base, N, W);
    Group<kSortedFields> sg = instance_group(self.ptr(), kSorted, names.sorted, N, W);
    tmn::unlocked nogil;
    tmn::delta::rebuild_sorted(g.p<double>(RingARaw), g.p<uint8_t>(ValidA), sg.p<double>(SortedA),
                               sg.p<int64_t>(SortedALens), N, W);
    tmn::delta::rebuild_sorted(g.p<double>(RingBRaw), g.p<uint8_t>(ValidB), sg.p<double>(SortedB),
                               sg.p<int64_t>(SortedBLens), N, W);
}

// Used when the classes are defined, to give them their native helpers. Apart from the statistics
// tuple, each helper is one kept object, so that later lookups can tell it from a replacement.
py::object native_method(Native which) {
    switch (which) {
        case Native::EvictInsert:
            // Kept for the module's lifetime: compute compares the class's
            // method with it.
            if (!g_evict_insert)
                g_evict_insert =
                    tmn::method_object("_evict_and_insert", &evict_insert_impl, py::arg("a"), py::arg("b")).release().ptr();
            return py::reinterpret_borrow<py::object>(g_evict_insert);
        case Native::RegressionStat:
            // Kept for the module's lifetime: compute compares the class's
            // method with it.
            if (!g_regression_stat)
                g_regression_stat = tmn::method_object("_compute_regression_stat", &regression_stat_impl, py::arg("a"),
                                                       py::arg("b"), py::arg("output_buf"), py::arg("stat_code"))
                                        .release()
                                        .ptr();
            return py::reinterpret_borrow<py::object>(g_regression_stat);
        // A new object at each call is enough here, because nothing compares it with what a class
        // holds.
        case Native::ComputeStats: return tmn::method_object("_compute_stats", &compute_stats_impl);
        // This and the next case share one body under two names; each has its own entry, so
        // replacing one name does not affect the other.
        case Native::RebuildSortedExtrema:
            return kept(which, "_rebuild_sorted_extrema", tmn::method_object("_rebuild_sorted_extrema",
                                                  [](py::object self) { rebuild_sorted_windows(self); }));
        case Native::RebuildSortedInputs:
            return kept(which, "_rebuild_sorted_inputs", tmn::method_object("_rebuild_sorted_inputs",
                                                  [](py::object self) { rebuild_sorted_windows(self); }));
        case Native::RebuildExtremeDeques:
            return kept(which, "_rebuild_extreme_deques", tmn::method_object("_rebuild_extreme_deques", &rebuild_deques_impl));
        case Native::PushExtremeDeque:
            return kept(which, "_push_extreme_deque", tmn::method_object("_push_extreme_deque", &push_deque_impl, py::arg("deq_ts"),
                                                  py::arg("deq_front"), py::arg("deq_back"), py::arg("deq_size"),
                                                  py::arg("ring"), py::arg("t"), py::arg("i"), py::arg("val")));
    }
    return py::none();
}

bool own_hook(py::handle self, Native which) {
    const Hook& h = hooks[static_cast<int>(which)];
    // A helper that was never handed out cannot be compared with anything, so the native work is
    // chosen.
    if (!h.method || !h.name) return true;
    // The same rule as for the insert: the class must still hold the module's object and the
    // instance must not have one of its own under that name.
    return _PyType_Lookup(Py_TYPE(self.ptr()), h.name) == h.method && !tmn::instance_shadows(self.ptr(), {h.name});
}

// Checks a state before it is taken over, from the simple to the derived: the counters, each
// input's ring, the pairs and their sums, then the delay line, sorted windows and deques. Each
// stage relies on the earlier ones. Derived arrays that were not given are built from the rings
// and added to `staged`.
void complete_and_validate(Kind kind, py::handle self, py::dict staged, bool sorted_given, bool deques_given) {
    const int64_t W = ka::instance_window(self, names.window);
    const int64_t head = staged_int(staged, "head"), count = staged_int(staged, "count");
    // The count follows from the head: with a window of 5, head 3 needs count 3 and head 12 needs
    // count 5. Anything else would make the kernels treat rows as filled or empty wrongly.
    if (count != std::min(head, W))
        tmn::raise(PyExc_ValueError, "State key 'count' is " + std::to_string(count) + "; expected " +
                                         std::to_string(std::min(head, W)) + " for head " + std::to_string(head) +
                                         " and window " + std::to_string(W));
    if (kind == Kind::Slope) {
        // The number of slots is read off the ring itself; staged_group then holds all arrays of
        // the group to it.
        const int64_t N = PyArray_DIM(tmn::as_pyarray(py::object(staged["ring"])), 1);
        Group<kSlopeFields> ring = staged_group(staged, kSlope, N, W);
        // The slope keeps no count of valid values per instrument, so both the name and the
        // pointer for it are null.
        if (rg::Fault f = rg::check_ring("ring", "valid_ring", nullptr, ring.p<double>(SlopeValues),
                                         ring.p<uint8_t>(SlopeFlags), nullptr, N, W, count))
            fault(f);
        return;
    }
    // The column count of the first ring sets N, and every other base array has to agree with it
    // or is refused in the next line.
    const int64_t N = PyArray_DIM(tmn::as_pyarray(py::object(staged["ring_a"])), 1);
    BaseGroup g = staged_group(staged, kBase, N, W);
    const rg::InputState ia = input_a(g), ib = input_b(g);
    if (rg::Fault f = rg::check_ring("ring_a_raw", "valid_a_ring", "nobs_a", ia.ring, ia.valid, ia.nobs, N, W, count))
        fault(f);
    if (rg::Fault f = rg::check_ring("ring_b_raw", "valid_b_ring", "nobs_b", ib.ring, ib.valid, ib.nobs, N, W, count))
        fault(f);
    // Comes after the checks of both inputs, because the pairs are compared with the two single
    // rings and these must have been found consistent first.
    if (rg::Fault f = rg::check_pairs(pair_state(g), ia, ib, N, W, count)) fault(f);
    if (kind == Kind::Forward) {
        const Who who{nullptr, "State"};
        // The lag is a setting of the instance and not part of the state, so a state saved under
        // another lag is caught by the shape of its ring or by its count.
        const int64_t lag = ka::as_i64(ka::get(self, names.window_fwd).ptr(), Who{self.ptr(), nullptr}, "_window_fwd");
        PyArrayObject* ring = ka::typed(py::object(staged["delay_ring"]).ptr(), NPY_FLOAT64, 2, false, who, "delay_ring");
        ka::need_shape(ring, std::max<int64_t>(1, lag), N, who, "delay_ring");
        const int64_t dhead = staged_int(staged, "delay_head"), dcount = staged_int(staged, "delay_count");
        // The delay count obeys the same rule as the window's count: with lag 3, delay_head 2
        // needs 2 and delay_head 9 needs 3. With lag 0 it has to be 0.
        if (dcount != std::min(dhead, lag))
            tmn::raise(PyExc_ValueError, "State key 'delay_count' is " + std::to_string(dcount) + "; expected " +
                                             std::to_string(std::min(dhead, lag)) + " for delay_head " +
                                             std::to_string(dhead) + " and lag " + std::to_string(lag));
    }
    // The extreme ratios keep sorted windows in their state as well, although their compute works
    // on the deques alone.
    if (kind == Kind::Extreme || kind == Kind::Amgm) {
        if (sorted_given) {
            check_sorted(g, staged_group(staged, kSorted, N, W), N, W);
        } else {
            // Zeroed arrays are put into `staged` first and then filled in place, so the state is
            // complete without copying anything back.
            Group<kSortedFields> sg = fresh_group(staged, kSorted, N, W);
            tmn::delta::rebuild_sorted(ia.ring, ia.valid, sg.p<double>(SortedA), sg.p<int64_t>(SortedALens), N, W);
            tmn::delta::rebuild_sorted(ib.ring, ib.valid, sg.p<double>(SortedB), sg.p<int64_t>(SortedBLens), N, W);
        }
    }
    if (kind == Kind::Extreme) {
        // The direction comes from the instance, since the deques of a state do not say whether
        // they serve a minimum or a maximum.
        const bool min = is_min(self);
        if (deques_given) {
            check_deques(g, staged_group(staged, kDeques, N, W), min, N, W, head, count);
        } else {
            Group<kDequeFields> d = fresh_group(staged, kDeques, N, W);
            // The head is passed besides the count, because the deques store unwrapped step
            // numbers and must go on from the ones the next step will use.
            rg::rebuild_deque(min, ia.ring, ia.valid, deque_of(d, false), N, W, head, count);
            rg::rebuild_deque(min, ib.ring, ib.valid, deque_of(d, true), N, W, head, count);
        }
    }
}

}  // namespace tmn::regression

namespace reg = tmn::regression;

TMN_MODULE(regression, m) {
    // The numpy C-API works through a table of function pointers filled in here, so this has to
    // precede any use of an array.
    tmn::import_numpy();
    m.doc() =
        "Regression rotations: two-input operators over a trailing window of each instrument "
        "(rolling covariance, correlation, least-squares slope, intercept, prediction, residual and "
        "R-squared, vector projection and neutralisation, ratio of rolling means, co-skewness and "
        "co-kurtosis, the forward regression estimate, the ratio of the two inputs' rolling minima or "
        "maxima and the AM-GM delta of their time-series ranks) and the one-input lagged-difference "
        "slope. The first input is A (Y, the dependent variable), the second B (X, the regressor); a "
        "step counts towards an instrument's cross moments only where both inputs are valid. Cross "
        "moments come from running sums, so a step costs the same whatever the window.";
    py::module_ np = tmn::family::bind_numpy(m);
    py::object rotation_base = tmn::family::rotation_base(m);

    // The names are set before the classes are defined, so no helper method can run while they are
    // still null.
    reg::Names& n = reg::names;
    n.window = ka::intern("window");
    n.head = ka::intern("_head");
    n.count = ka::intern("_count");
    n.n_alloc = ka::intern("_n_alloc");
    n.stat_code = ka::intern("_stat_code");
    n.total_window = ka::intern("_total_window");
    n.window_fwd = ka::intern("_window_fwd");
    n.delay_ring = ka::intern("_delay_ring");
    n.delay_head = ka::intern("_delay_head");
    n.delay_count = ka::intern("_delay_count");
    n.reciprocal = ka::intern("_reciprocal_lags");
    n.evict_insert = ka::intern("_evict_and_insert");
    n.compute = ka::intern("compute");
    n.regression_stat = ka::intern("_compute_regression_stat");
    for (size_t k = 0; k < reg::kBaseFields; ++k) n.base[k] = ka::intern(reg::kBase[k].attr);
    for (size_t k = 0; k < reg::kSortedFields; ++k) n.sorted[k] = ka::intern(reg::kSorted[k].attr);
    for (size_t k = 0; k < reg::kDequeFields; ++k) n.deques[k] = ka::intern(reg::kDeques[k].attr);
    for (size_t k = 0; k < reg::kSlopeFields; ++k) n.slope[k] = ka::intern(reg::kSlope[k].attr);

    // Taken by reference on purpose: the function object keeps the address, and a copy would be
    // gone after the loop turn.
    for (PyMethodDef& def : reg::kernel_defs) {
        tmn::family::module_function(m, &def);
    }

    reg::Classes classes = reg::define_classes(m, rotation_base);

    py::dict window_schema = tmn::family::window_schema();
    // A function and not a single dict, so that the two spellings of the lag each get their own
    // copy and changing one leaves the other alone.
    auto lag_facts = [] {
        py::dict d = tmn::family::window_facts();
        d["default"] = 10;
        return d;
    };
    py::dict fwd_schema;
    // Copied, so that the forward estimate's window entry can be changed without affecting the
    // schema the other operators share.
    fwd_schema["window"] = window_schema["window"].attr("copy")();
    fwd_schema["window_fwd"] = lag_facts();
    fwd_schema["window_forward"] = lag_facts();
    m.attr("_WINDOW_SCHEMA") = window_schema;
    m.attr("_WINDOW_FWD_SCHEMA") = fwd_schema;

    // Python dicts keep the order of insertion, so this is also the order in which the registry
    // lists the operators.
    const char* const order[] = {
        "longitudinal_covariance",           "longitudinal_correlation",         "longitudinal_regression_beta",
        "longitudinal_regression_alpha",     "longitudinal_regression_y_est",    "longitudinal_regression_error",
        "longitudinal_regression_r_squared", "longitudinal_forward_regression_y_est", "longitudinal_slope",
        "longitudinal_vector_projection",    "longitudinal_vector_neutralization", "longitudinal_composite_mean_ratio",
        "longitudinal_composite_min_ratio",  "longitudinal_composite_max_ratio", "longitudinal_amgm_order_delta",
        "longitudinal_coskewness",           "longitudinal_cokurtosis"};
    py::dict registry;
    for (const char* name : order) {
        // A name missing among the defined classes throws here, which makes the import fail
        // instead of leaving a gap in the registry.
        py::object cls = classes.by_name.at(name);
        const std::string fname = std::string(name) + "_factory";
        const bool forward = std::string(name) == "longitudinal_forward_regression_y_est";
        py::dict entry;
        // Only the forward estimate takes more than the window; its lag
        // defaults to 10 here and to 1 in the class.
        entry["factory"] = forward ? tmn::lbind::make_factory(fname, cls, {"window", "N_alloc", "window_fwd", "window_forward"},
                                                              2, {py::int_(10), py::none()}, 3)
                                   : tmn::lbind::make_factory(fname, cls, {"window", "N_alloc"}, 2, {}, 2);
        // The schema dict itself is stored, not a copy, so all entries except the forward estimate
        // refer to the same object.
        entry["schema"] = forward ? fwd_schema : window_schema;
        entry["arity"] = cls.attr("arity");
        registry[name] = entry;
    }
    m.attr("REGRESSION_ROTATIONS") = registry;

    // The forward estimate is the one operator left out, so its steps keep going through its
    // compute. YEst, listed here, is the estimate without a delay.
    reg::register_lanes<reg::Op::Covariance, reg::Op::Correlation, reg::Op::Beta, reg::Op::Alpha, reg::Op::YEst, reg::Op::Error, reg::Op::RSquared,
                   reg::Op::Projection, reg::Op::Neutralization, reg::Op::MeanRatio, reg::Op::Coskewness, reg::Op::Cokurtosis,
                   reg::Op::Extreme, reg::Op::Amgm, reg::Op::Slope>();
}
