// Deque rotations: nine rolling-window operators on one base that keeps, per
// instrument, a ring of the last `window` values and monotonic minimum and
// maximum deques of absolute steps, so the window's extremes and where they
// lie are read at the deques' fronts in amortised constant time.
//
// `compute` is a raw fastcall method that runs the window update and the
// output kernel in one release of the interpreter lock; `_do_update` and the
// `_dispatch_*` functions are the same steps reachable from Python. Every
// array is checked against the window and instrument count before a kernel
// runs, and a restored state is checked whole against the ring before it
// replaces anything. The nine take the evaluator's kernel lane.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "kernels/deque_kernels.hpp"
#include "py/instance_hooks.hpp"
#include "py/kernel_args.hpp"
#include "py/lane_fixed.hpp"
#include "py/lane_window.hpp"
#include "py/module_entry.hpp"
#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"
#include "py/rotation_family.hpp"
#include "py/rotation_lane.hpp"
#include "py/state_staging.hpp"
#include "py/step_lock.hpp"

namespace py = pybind11;
namespace dq = tmn::deque;
namespace ka = tmn::kargs;
namespace fam = tmn::family;
using ka::Who;

namespace {

using fam::kMaxWindow;
// Passed to fam::batch_reference_method once at module init; the single method built from it is
// shared by the nine operator classes as `batch_reference`.
constexpr const char* kRefModule = "tallowmere.functions.rotations.batch_references.longitudinal.deques";

// State keys in their saved order; each names the attribute "_" + key.
constexpr const char* kStateKeys[] = {
    "ring",         "nan_ring",      "nan_count",     "head",         "count",
    "per_inst_count", "min_deq_ts",  "min_deq_front", "min_deq_back", "min_deq_size",
    "max_deq_ts",   "max_deq_front", "max_deq_back",  "max_deq_size"};
// Published on the base as `_ARRAY_KEYS`: the ring and the eight deque arrays. It is a subset of
// kStateKeys, without nan_ring, nan_count, per_inst_count and the two counters, so a walk that
// must cover the whole state needs kStateKeys instead.
constexpr const char* kArrayKeys[] = {"ring",         "min_deq_ts",    "min_deq_front",
                                      "min_deq_back", "min_deq_size",  "max_deq_ts",
                                      "max_deq_front", "max_deq_back", "max_deq_size"};
// The order in which resize replaces the arrays.
constexpr const char* kResizeOrder[] = {"ring",         "nan_ring",      "nan_count",    "min_deq_ts",
                                        "min_deq_front", "min_deq_back", "min_deq_size", "max_deq_ts",
                                        "max_deq_front", "max_deq_back", "max_deq_size", "per_inst_count"};

// The window's arrays in the update kernel's parameter order.
enum Arr { Ring, NanRing, NanCount, Seen, MinTs, MinFront, MinBack, MinSize, MaxTs, MaxFront, MaxBack, MaxSize, kArrs };
// Indexed by Arr, as kArrSpecs is, so the three must keep the same order. The names serve in error
// messages, as keys into the staged dictionary in set_state, and, with an underscore in front, as
// the interned attribute names in `names.arr`.
constexpr const char* kArrNames[kArrs] = {"ring",         "nan_ring",      "nan_count",    "per_inst_count",
                                          "min_deq_ts",   "min_deq_front", "min_deq_back", "min_deq_size",
                                          "max_deq_ts",   "max_deq_front", "max_deq_back", "max_deq_size"};
// The NumPy element type and number of dimensions that window_array demands before a raw pointer
// is taken.
struct ArrSpec {
    int type;
    int ndim;
};
// In Arr order. These types must agree with dtype_of, which base_init allocates by, and the
// two-dimensional entries with is_table; otherwise a freshly built instance would be refused at
// its first step. nan_count is float64 although it counts, while per_inst_count is int64.
constexpr ArrSpec kArrSpecs[kArrs] = {
    {NPY_FLOAT64, 2}, {NPY_UINT8, 2}, {NPY_FLOAT64, 1}, {NPY_INT64, 1}, {NPY_INT64, 2}, {NPY_INT32, 1},
    {NPY_INT32, 1},   {NPY_INT32, 1}, {NPY_INT64, 2},   {NPY_INT32, 1}, {NPY_INT32, 1}, {NPY_INT32, 1}};

// Attribute names interned once at module init, so that a step looks attributes up without
// building strings. `arr` follows Arr and holds the underscored names, such as "_ring".
struct Names {
    PyObject *window, *head, *count, *n_alloc, *name, *output_buf, *do_update, *min_periods;
    PyObject* arr[kArrs];
};
Names names;

// Plain handles with no destructor: each keeps one reference that is never given back, so nothing
// touches a reference count at process exit, when the interpreter may already be gone.
py::handle g_np;
py::handle g_base;
PyObject* g_do_update = nullptr;  // _DequeBase._do_update as defined here

// Whether the step may run the base's update natively: the class keeps it
// and the instance does not replace it in its own dictionary.
bool own_update(PyObject* self) {
    // _PyType_Lookup walks the method resolution order and returns the stored object unbound, so
    // an identity test tells whether a subclass has overridden the method. The instance dictionary
    // needs its own test, because a plain function on the class is shadowed by an instance
    // attribute of the same name.
    return _PyType_Lookup(Py_TYPE(self), names.do_update) == g_do_update &&
           !tmn::instance_shadows(self, {names.do_update});
}

// Checked raw pointers to a window's arrays; `hold` keeps them alive while a
// kernel runs without the interpreter lock.
struct Window {
    tmn::ref hold[kArrs];
    // Borrowed pointers: from `hold` for an instance's window, or from the caller's arguments in
    // dispatch_update, where `hold` stays empty and the arguments live as long as the call. The
    // typed pointers below are set by fill_pointers and mean nothing before it has run.
    PyArrayObject* arr[kArrs];
    double* ring;
    uint8_t* nan_ring;
    double* nan_count;
    int64_t* seen;
    dq::Deque mn, mx;
};

// Must follow window_array on each entry: the element types named here are the ones kArrSpecs
// demands, and nothing in this function checks them again.
void fill_pointers(Window& w) {
    w.ring = ka::data<double>(w.arr[Ring]);
    w.nan_ring = ka::data<uint8_t>(w.arr[NanRing]);
    w.nan_count = ka::data<double>(w.arr[NanCount]);
    w.seen = ka::data<int64_t>(w.arr[Seen]);
    w.mn = dq::Deque{ka::data<int64_t>(w.arr[MinTs]), ka::data<int32_t>(w.arr[MinFront]),
                     ka::data<int32_t>(w.arr[MinBack]), ka::data<int32_t>(w.arr[MinSize])};
    w.mx = dq::Deque{ka::data<int64_t>(w.arr[MaxTs]), ka::data<int32_t>(w.arr[MaxFront]),
                     ka::data<int32_t>(w.arr[MaxBack]), ka::data<int32_t>(w.arr[MaxSize])};
}

// One array of the window: its type, and for N > 0 its shape, (W, N) or at
// least N entries.
PyArrayObject* window_array(PyObject* o, int k, int64_t W, int64_t N, const Who& who) {
    // The fourth argument is true for arrays a kernel writes, such as the window and the output
    // row, and false for those it merely reads, such as x.
    PyArrayObject* a = ka::typed(o, kArrSpecs[k].type, kArrSpecs[k].ndim, true, who, kArrNames[k]);
    // With N = 0 the shape goes unchecked, and the steps and dispatch functions then run no
    // kernel. Otherwise a table must match (W, N), since the kernels are told N and W but no
    // separate row length, while a one-dimensional array may be longer than N.
    if (N > 0) {
        if (kArrSpecs[k].ndim == 2)
            ka::need_shape(a, W, N, who, kArrNames[k]);
        else
            ka::need_len(a, N, who, kArrNames[k]);
    }
    return a;
}

// Looks the arrays up afresh for each call, because resize replaces them with larger ones.
// Returning the struct by value is sound: its raw pointers lead into the NumPy buffers that `hold`
// keeps alive, not into the struct itself.
Window instance_window(PyObject* self, int64_t W, int64_t N) {
    const Who who{self, nullptr};
    Window w;
    for (int k = 0; k < kArrs; ++k) {
        w.hold[k] = ka::get_ref(self, names.arr[k]);
        w.arr[k] = window_array(w.hold[k].get(), k, W, N, who);
    }
    fill_pointers(w);
    return w;
}

// The row may be longer than N but not shorter; the kernels are given N as the number of
// instruments to read.
PyArrayObject* input_row(PyObject* x, int64_t N, const Who& who) {
    PyArrayObject* a = ka::typed(x, NPY_FLOAT64, 1, false, who, "x");
    ka::need_len(a, N, who, "x");
    return a;
}

PyArrayObject* output_row(PyObject* out, int64_t N, const Who& who) {
    PyArrayObject* a = ka::typed(out, NPY_FLOAT64, 1, true, who, "out");
    ka::need_len(a, N, who, "out");
    return a;
}

// ---------------------------------------------------------------- outputs

enum class Out {
    // Worked on the window 3, 1, 4, 2 with 2 the newest: the minimum 1 lies two steps back and the
    // maximum 4 one step back. Drawdown is (2 - 4) / 4 = -0.5, the argmax distance 1, the argmin
    // distance 2, the resize (2 - 1) / (4 - 1) = 1/3 and the signed resize 2/3 - 1 = -1/3. Counted
    // from one the distances are 3 and 2, so the position ratio is 1.5 and the delta 1.
    Min,
    Max,
    Drawdown,
    ArgmaxDistance,
    ArgminDistance,
    MinmaxResize,
    SignedMinmaxResize,
    PositionRatio,
    PositionDelta
};

// These four are computed from step numbers alone. Their Python signatures therefore take
// `current_ts` and no ring, while the other five take the ring and no step.
constexpr bool is_distance(Out k) {
    return k == Out::ArgmaxDistance || k == Out::ArgminDistance || k == Out::PositionRatio ||
           k == Out::PositionDelta;
}
// Written by exclusion, as reads_max is, so an operator added to Out counts as reading both deques
// until it is listed here. dispatch_output asks for a deque's arguments on the strength of these
// two, so they must agree with the parameter lists in out_params.
constexpr bool reads_min(Out k) { return k != Out::Max && k != Out::Drawdown && k != Out::ArgmaxDistance; }
constexpr bool reads_max(Out k) { return k != Out::Min && k != Out::ArgminDistance; }

template <Out K>
void output(const double* x, const double* ring, const dq::DequeView& mn, const dq::DequeView& mx,
            double* out, int64_t N, int64_t W, const dq::RowOf& row, int64_t now) {
    using dq::Distance;
    using dq::Extreme;
    // The choice is made at compile time, leaving one direct kernel call per operator. The extreme
    // kernels read values from the ring and need `row` to turn an absolute step into a ring row;
    // the distance kernels get `now` instead. The final branch is PositionDelta.
    if constexpr (K == Out::Min) dq::extreme_output<Extreme::Min>(x, ring, mn, mx, out, N, W, row);
    else if constexpr (K == Out::Max) dq::extreme_output<Extreme::Max>(x, ring, mn, mx, out, N, W, row);
    else if constexpr (K == Out::Drawdown) dq::extreme_output<Extreme::Drawdown>(x, ring, mn, mx, out, N, W, row);
    else if constexpr (K == Out::MinmaxResize) dq::extreme_output<Extreme::Resize>(x, ring, mn, mx, out, N, W, row);
    else if constexpr (K == Out::SignedMinmaxResize)
        dq::extreme_output<Extreme::SignedResize>(x, ring, mn, mx, out, N, W, row);
    else if constexpr (K == Out::ArgminDistance) dq::distance_output<Distance::Argmin>(x, mn, mx, out, N, W, now);
    else if constexpr (K == Out::ArgmaxDistance) dq::distance_output<Distance::Argmax>(x, mn, mx, out, N, W, now);
    else if constexpr (K == Out::PositionRatio) dq::distance_output<Distance::Ratio>(x, mn, mx, out, N, W, now);
    else dq::distance_output<Distance::Delta>(x, mn, mx, out, N, W, now);
}

// ---------------------------------------------------------------- kernels

constexpr const char* kUpdateParams[] = {
    "x",           "ring",          "nan_ring",     "nan_count",     "per_inst_count", "min_deq_ts",
    "min_deq_front", "min_deq_back", "min_deq_size", "max_deq_ts",   "max_deq_front",  "max_deq_back",
    "max_deq_size", "N",            "W",            "pos",           "abs_ts",         "count"};

// The update kernel for callers that hold the arrays themselves. Integers and array types are
// checked even when N is 0, but the window, position, count, step and lengths matter just when
// there is an instrument to process, so an empty call passes with any W.
tmn::ref dispatch_update(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Who who{nullptr, "_dispatch_update"};
    PyObject* a[18];
    ka::bind(who.fname, kUpdateParams, args, nargs, kwnames, a);
    const int64_t N = ka::as_i64(a[13], who, "N"), W = ka::as_i64(a[14], who, "W"),
                  pos = ka::as_i64(a[15], who, "pos"), now = ka::as_i64(a[16], who, "abs_ts"),
                  count = ka::as_i64(a[17], who, "count");
    PyArrayObject* x = ka::typed(a[0], NPY_FLOAT64, 1, false, who, "x");
    Window w;
    if (N > 0) {
        ka::need_window(W, who);
        ka::need_pos(pos, W, who);
        ka::need_count(count, W, who);
        if (now < 0) ka::fail(PyExc_ValueError, who, "abs_ts must be non-negative; got " + std::to_string(now));
        ka::need_len(x, N, who, "x");
    }
    // Relies on kUpdateParams listing the window arrays right after x in Arr order. A change to
    // one order without the other would check and pass an array under another's name.
    for (int k = 0; k < kArrs; ++k) w.arr[k] = window_array(a[1 + k], k, W, N, who);
    fill_pointers(w);
    if (N > 0) {
        const double* xp = ka::data<double>(x);
        // The interpreter lock is released until the end of this block. The raw pointers are taken
        // beforehand and no Python object is touched inside; the block closes before zero_ref,
        // which needs the lock back.
        tmn::unlocked nogil;
        dq::update(xp, w.ring, w.nan_ring, w.nan_count, w.seen, w.mn, w.mx, N, W, pos, now, count);
    }
    return ka::zero_ref();
}

// The parameter list of an output kernel, named after the deque(s) it reads.
struct OutParams {
    const char* fname;
    const char* const* params;
    size_t count;
};

// The order in these lists is the positional argument order seen from Python and matches the
// signature text in kernel_defs. dispatch_output finds its arguments by name, so reordering a list
// alters how callers pass them, not how they are read.
constexpr const char* kMinParams[] = {"x", "ring", "nan_count", "per_inst_count", "min_deq_ts",
                                      "min_deq_front", "min_deq_size", "out", "N", "W"};
constexpr const char* kMaxParams[] = {"x", "ring", "nan_count", "per_inst_count", "max_deq_ts",
                                      "max_deq_front", "max_deq_size", "out", "N", "W"};
constexpr const char* kBothParams[] = {"x", "ring", "nan_count", "per_inst_count", "min_deq_ts",
                                       "min_deq_front", "min_deq_size", "max_deq_ts", "max_deq_front",
                                       "max_deq_size", "out", "N", "W"};
constexpr const char* kArgminParams[] = {"x", "nan_count", "per_inst_count", "min_deq_ts", "min_deq_front",
                                         "min_deq_size", "out", "N", "W", "current_ts"};
constexpr const char* kArgmaxParams[] = {"x", "nan_count", "per_inst_count", "max_deq_ts", "max_deq_front",
                                         "max_deq_size", "out", "N", "W", "current_ts"};
constexpr const char* kPositionParams[] = {"x", "nan_count", "per_inst_count", "min_deq_ts",
                                           "min_deq_front", "min_deq_size", "max_deq_ts",
                                           "max_deq_front", "max_deq_size", "out", "N", "W",
                                           "current_ts"};

// Returns a reference to the array rather than a pointer, so its length survives in the type and
// dispatch_output can size its argument slots with sizeof.
template <Out K>
constexpr auto& out_params() {
    if constexpr (K == Out::Min) return kMinParams;
    else if constexpr (K == Out::Max || K == Out::Drawdown) return kMaxParams;
    else if constexpr (K == Out::MinmaxResize || K == Out::SignedMinmaxResize) return kBothParams;
    else if constexpr (K == Out::ArgminDistance) return kArgminParams;
    else if constexpr (K == Out::ArgmaxDistance) return kArgmaxParams;
    else return kPositionParams;
}

// The same names as in kernel_defs, given to Who and to ka::bind so that an argument error can
// name the function that was called.
template <Out K>
constexpr const char* out_fname() {
    switch (K) {
        case Out::Min: return "_dispatch_min_output";
        case Out::Max: return "_dispatch_max_output";
        case Out::Drawdown: return "_dispatch_drawdown";
        case Out::ArgmaxDistance: return "_dispatch_argmax_distance";
        case Out::ArgminDistance: return "_dispatch_argmin_distance";
        case Out::MinmaxResize: return "_dispatch_minmax_resize";
        case Out::SignedMinmaxResize: return "_dispatch_signed_minmax_resize";
        case Out::PositionRatio: return "_dispatch_position_ratio";
        case Out::PositionDelta: return "_dispatch_position_delta";
    }
    return "";
}

// A linear search by name that gives null for a name not in the list. dispatch_output avoids that
// case by asking for `ring`, `current_ts` and the deque arrays only when K's list has them. The
// string comparisons cost something, but compute does not come this way.
template <size_t K>
PyObject* param(const char* const (&params)[K], PyObject* const (&slot)[K], const char* name) {
    for (size_t i = 0; i < K; ++i)
        if (std::string(params[i]) == name) return slot[i];
    return nullptr;
}

template <Out K>
tmn::ref dispatch_output(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Who who{nullptr, out_fname<K>()};
    constexpr auto& params = out_params<K>();
    constexpr size_t P = sizeof(params) / sizeof(params[0]);
    PyObject* a[P];
    ka::bind(who.fname, params, args, nargs, kwnames, a);
    const int64_t N = ka::as_i64(param(params, a, "N"), who, "N");
    const int64_t W = ka::as_i64(param(params, a, "W"), who, "W");
    // Zero for the operators that read values; `output` does not pass it on for them.
    const int64_t now = is_distance(K) ? ka::as_i64(param(params, a, "current_ts"), who, "current_ts") : 0;
    if (N > 0) ka::need_window(W, who);
    PyArrayObject* x = ka::typed(param(params, a, "x"), NPY_FLOAT64, 1, false, who, "x");
    PyArrayObject* out = ka::typed(param(params, a, "out"), NPY_FLOAT64, 1, true, who, "out");
    // Passed for a uniform signature; the outputs read neither.
    ka::typed(param(params, a, "nan_count"), NPY_FLOAT64, 1, false, who, "nan_count");
    ka::typed(param(params, a, "per_inst_count"), NPY_INT64, 1, false, who, "per_inst_count");
    PyArrayObject* ring = nullptr;
    if (!is_distance(K)) {
        ring = ka::typed(param(params, a, "ring"), NPY_FLOAT64, 2, false, who, "ring");
        if (N > 0) ka::need_shape(ring, W, N, who, "ring");
    }
    // Checks the three arrays of one deque and wraps them. `back` is not among them because an
    // output needs just the front entry, where the window's extreme lies, and the size.
    auto deque = [&](bool min) {
        const char* ts_name = min ? "min_deq_ts" : "max_deq_ts";
        const char* front_name = min ? "min_deq_front" : "max_deq_front";
        const char* size_name = min ? "min_deq_size" : "max_deq_size";
        PyArrayObject* ts = ka::typed(param(params, a, ts_name), NPY_INT64, 2, false, who, ts_name);
        PyArrayObject* front = ka::typed(param(params, a, front_name), NPY_INT32, 1, false, who, front_name);
        PyArrayObject* size = ka::typed(param(params, a, size_name), NPY_INT32, 1, false, who, size_name);
        if (N > 0) {
            ka::need_shape(ts, W, N, who, ts_name);
            ka::need_len(front, N, who, front_name);
            ka::need_len(size, N, who, size_name);
        }
        return dq::DequeView{ka::data<int64_t>(ts), ka::data<int32_t>(front), ka::data<int32_t>(size)};
    };
    // Null pointers stand in for the deque that K does not read. That holds as long as reads_min
    // and reads_max name each deque the chosen kernel looks at.
    const dq::DequeView none{nullptr, nullptr, nullptr};
    const dq::DequeView mn = reads_min(K) ? deque(true) : none;
    const dq::DequeView mx = reads_max(K) ? deque(false) : none;
    if (N > 0) {
        ka::need_len(x, N, who, "x");
        ka::need_len(out, N, who, "out");
        const double* xp = ka::data<double>(x);
        const double* rp = ring ? ka::data<double>(ring) : nullptr;
        double* op = ka::data<double>(out);
        tmn::unlocked nogil;
        // The signatures of the ring-reading outputs carry no current step, so the row has to be
        // found without one. The instance step and the lane know the head and pass RowOf::at
        // instead.
        output<K>(xp, rp, mn, mx, op, N, W, dq::RowOf::unknown(W), now);
    }
    return ka::zero_ref();
}

// ---------------------------------------------------------------- steps

int64_t capacity(PyObject* self) {
    // Gives do_update its N, since the Python signature of `_do_update` has no instrument count.
    return ka::attr_i64(self, names.n_alloc, Who{self, nullptr}, "_n_alloc");
}

// The update of one step over N instruments; with `K` also the output
// kernel in the same release of the interpreter lock.
template <bool WithOutput, Out K>
void step(PyObject* self, PyObject* x_obj, PyObject* out_obj, int64_t N) {
    const Who who{self, nullptr};
    // Read once, so the update, the output and the advance at the end work from the same head,
    // count and window.
    const ka::Counters c = ka::counters_ref(self, names.window, names.head, names.count);
    Window w = instance_window(self, c.W, N);
    PyArrayObject* x = input_row(x_obj, N, who);
    // The row, the output buffer and the window arrays are all checked before the update, so a
    // refused argument leaves the window and the counters as they were.
    PyArrayObject* out = WithOutput ? output_row(out_obj, N, who) : nullptr;
    if (N > 0) {
        const double* xp = ka::data<double>(x);
        double* op = WithOutput ? ka::data<double>(out) : nullptr;
        tmn::unlocked nogil;
        // Before the advance, head is the absolute number of this step and head % W its ring row:
        // with W = 5 and head = 12 the new values go to row 2 as step 12. The output below uses
        // the same head, because it describes the window that includes this step.
        dq::update(xp, w.ring, w.nan_ring, w.nan_count, w.seen, w.mn, w.mx, N, c.W, c.head % c.W, c.head,
                   c.count);
        if constexpr (WithOutput)
            output<K>(xp, w.ring, dq::view(w.mn), dq::view(w.mx), op, N, c.W, dq::RowOf::at(c.head, c.W),
                      c.head);
    }
    // Runs after the lock is taken back, and also when N is 0, so an empty step still moves the
    // counters. It must come last, since the kernels above need the head as it was.
    ka::advance_ref(self, c, names.head, names.count);
}

// The output kernel alone, over the window as it stands (after an update
// that a subclass performed its own way).
template <Out K>
void output_only(PyObject* self, PyObject* x_obj, PyObject* out_obj, int64_t N) {
    const Who who{self, nullptr};
    const ka::Counters c = ka::counters_ref(self, names.window, names.head, names.count);
    Window w = instance_window(self, c.W, N);
    PyArrayObject* x = input_row(x_obj, N, who);
    PyArrayObject* out = output_row(out_obj, N, who);
    // Returns after the checks, so wrong array types are reported for an empty step too.
    if (N <= 0) return;
    // The subclass's update is expected to have advanced the head, so the step just stored is one
    // behind it. With W = 5 and head now 13, the output is for step 12 in row 2, the same pair
    // that `step` uses before its advance.
    const int64_t now = c.head - 1;
    const double* xp = ka::data<double>(x);
    double* op = ka::data<double>(out);
    tmn::unlocked nogil;
    output<K>(xp, w.ring, dq::view(w.mn), dq::view(w.mx), op, N, c.W, dq::RowOf::at(now, c.W), now);
}

// A subclass's own update: true when its result code is not 0.
[[gnu::cold, gnu::noinline]] bool hooked_update(PyObject* self, PyObject* x) {
    py::object code = ka::get(self, names.do_update)(py::handle(x));
    // Compared with Python's own `!=`, so integers, NumPy integers and False behave as numbers do.
    // An override that returns None counts as not 0, and compute then reports 1 without writing an
    // output.
    PyObject* differs = PyObject_RichCompare(code.ptr(), py::int_(0).ptr(), Py_NE);
    if (!differs) throw py::error_already_set();
    return tmn::truthy(py::reinterpret_steal<py::object>(differs));
}

template <Out K>
tmn::ref compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const ka::ComputeRef call = ka::compute_ref(args, nargs, kwnames);
    tmn::StepGuard guard(call.self);  // re-entered when called from the base's step
    // The common path: update and output share one release of the lock. An overridden update may
    // run any Python code, so it takes the longer path below, where the output needs a release of
    // its own.
    if (own_update(call.self)) {
        step<true, K>(call.self, call.x.get(), call.out, call.N);
        return ka::zero_ref();
    }
    // An update of a subclass or of the instance itself: honour it and its result code. The row and
    // the output buffer the output reads are refused before it runs.
    input_row(call.x.get(), call.N, call.who);
    output_row(call.out, call.N, call.who);
    if (hooked_update(call.self, call.x.get())) {
        // Whatever non-zero code the update gave, the caller sees 1, and the output kernel is not
        // run.
        PyObject* one = PyLong_FromLong(1);
        if (!one) throw py::error_already_set();
        return tmn::ref::steal(one);
    }
    // Reads the counters and arrays from the instance again, since the hook may have advanced or
    // replaced them.
    output_only<K>(call.self, call.x.get(), call.out, call.N);
    return ka::zero_ref();
}

// ---------------------------------------------------------------- kernel lane
//
// For the evaluator's kernel lane (py/rotation_lane.hpp) an instance is bound
// once per evaluation with the counters and window arrays a step reads and
// checks (the arrays are stepped in place, as compute steps them); one whose
// class has its own update, or that compute would refuse, is not bound. The
// ring counters advance in C and are written back as compute writes them.

template <Out K>
struct Lane {
    // An owned reference, so the instance outlives the bound kernel and lane_commit still has
    // somewhere to write the counters.
    tmn::ref self;
    // A private copy. While the lane is stepping, `_head` and `_count` on the instance lag behind
    // it until lane_commit.
    ka::Counters c{};
    // Keeps the array buffers alive from bind to release; the steps write straight into them.
    Window w;
    int64_t steps = 0;
};

template <Out K>
int lane_step(void* data, const double* const* in, const uint8_t* const*, const uint8_t*, double* out,
              Py_ssize_t n) {
    // Does the work of step<true, K> without its checks: lane_bind made them for the n it was
    // given, so n must be that same number here. It touches no Python object and has no way to
    // fail, hence the constant 0.
    Lane<K>& l = *static_cast<Lane<K>*>(data);
    ka::Counters& c = l.c;
    Window& w = l.w;
    dq::update(in[0], w.ring, w.nan_ring, w.nan_count, w.seen, w.mn, w.mx, n, c.W, c.head % c.W, c.head, c.count);
    output<K>(in[0], w.ring, dq::view(w.mn), dq::view(w.mx), out, n, c.W, dq::RowOf::at(c.head, c.W), c.head);
    // Advances only after both kernels have used the old head. The count stops at the window, for
    // W = 5 going 3, 4, 5, 5, which keeps it equal to min(head, W), the relation set_state insists
    // on.
    ++c.head;
    c.count = c.count + 1 < c.W ? c.count + 1 : c.W;
    ++l.steps;
    return 0;
}

template <Out K>
int lane_commit(void* data) {
    // Writes back just the two counters, as a pair; the arrays were stepped in place and need
    // nothing. If head were stored without the arrays' steps, or the reverse, the next step would
    // land in the wrong ring row.
    Lane<K>& l = *static_cast<Lane<K>*>(data);
    return ka::lane_write_back(l.steps, [&] {
        ka::set_i64(l.self.get(), names.head, l.c.head);
        ka::set_i64(l.self.get(), names.count, l.c.count);
    });
}

// The lane reads the window once when it binds, compute at every row
// (py/lane_window.hpp).
template <Out K>
int lane_bind(PyObject* instance, Py_ssize_t nargs, Py_ssize_t n, tmn::BoundKernel* out) {
    // Returns 1 when bound, 0 to leave the instance to its ordinary step, and -1 with a Python
    // exception set. These operators take one input, and an empty row is left to compute.
    if (nargs != 1 || n < 1 || !tmn::lane_window_fixed(instance, names.window)) return 0;
    auto l = std::make_unique<Lane<K>>();
    try {
        if (!own_update(instance)) return 0;
        py::handle self(instance);
        l->self = tmn::ref::borrow(instance);
        l->c = ka::ring_counters(self, names.window, names.head, names.count);
        // Makes the same type and shape checks as compute, once for the whole run; an array that
        // does not fit n throws here and the instance stays unbound.
        l->w = instance_window(instance, l->c.W, n);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {  // an interrupt or exit ends the evaluation
            e.restore();
            return -1;
        }
        return 0;  // the ordinary step raises it again
    }
    // lane_step increments the head with no overflow check. Capping the starting value at a
    // quarter of the int64 range, about 2.3e18, leaves more steps than a run could take.
    if (l->c.head > (std::numeric_limits<int64_t>::max() >> 2)) return 0;
    out->step = &lane_step<K>;
    out->commit = &lane_commit<K>;
    // Deleting the Lane drops its references to the instance and the arrays, so this has to run
    // with the interpreter lock held.
    out->release = [](void* data) { delete static_cast<Lane<K>*>(data); };
    out->cost = 4.0;
    // Ownership passes to `out` only here, after the last early return; until then the unique_ptr
    // frees the Lane on each way out.
    out->data = l.release();
    return 1;
}

#define TMN_DEQUE_COMPUTE(K) \
    TMN_FASTCALL_DEF("compute", compute<K>, "compute(args, nan_masks, combined_nan_mask, output_buf, N)")
// Matched by index with `ops` and `binders` in the module init, so the three lists must keep one
// order; a swap would give a class another operator's compute or lane kernel. The array is static
// because Python function objects keep a pointer to their PyMethodDef instead of copying it.
PyMethodDef compute_defs[] = {
    TMN_DEQUE_COMPUTE(Out::Min),          TMN_DEQUE_COMPUTE(Out::Max),
    TMN_DEQUE_COMPUTE(Out::Drawdown),     TMN_DEQUE_COMPUTE(Out::ArgmaxDistance),
    TMN_DEQUE_COMPUTE(Out::ArgminDistance), TMN_DEQUE_COMPUTE(Out::MinmaxResize),
    TMN_DEQUE_COMPUTE(Out::SignedMinmaxResize), TMN_DEQUE_COMPUTE(Out::PositionRatio),
    TMN_DEQUE_COMPUTE(Out::PositionDelta),
};
#undef TMN_DEQUE_COMPUTE

// In each text, the first line followed by "--" and a blank line is the form from which CPython
// builds `__text_signature__`, so inspect can show the parameters; the rest becomes the docstring.
PyMethodDef kernel_defs[] = {
    TMN_FASTCALL_DEF("_dispatch_update", dispatch_update,
                     "_dispatch_update(x, ring, nan_ring, nan_count, per_inst_count, min_deq_ts, "
                     "min_deq_front, min_deq_back, min_deq_size, max_deq_ts, max_deq_front, "
                     "max_deq_back, max_deq_size, N, W, pos, abs_ts, count)\n--\n\n"
                     "Advance the ring and both deques by the step abs_ts (ring row pos), in place."),
    TMN_FASTCALL_DEF("_dispatch_min_output", dispatch_output<Out::Min>,
                     "_dispatch_min_output(x, ring, nan_count, per_inst_count, min_deq_ts, "
                     "min_deq_front, min_deq_size, out, N, W)\n--\n\nThe window minimum."),
    TMN_FASTCALL_DEF("_dispatch_max_output", dispatch_output<Out::Max>,
                     "_dispatch_max_output(x, ring, nan_count, per_inst_count, max_deq_ts, "
                     "max_deq_front, max_deq_size, out, N, W)\n--\n\nThe window maximum."),
    TMN_FASTCALL_DEF("_dispatch_drawdown", dispatch_output<Out::Drawdown>,
                     "_dispatch_drawdown(x, ring, nan_count, per_inst_count, max_deq_ts, "
                     "max_deq_front, max_deq_size, out, N, W)\n--\n\n(x - max) / max."),
    TMN_FASTCALL_DEF("_dispatch_argmax_distance", dispatch_output<Out::ArgmaxDistance>,
                     "_dispatch_argmax_distance(x, nan_count, per_inst_count, max_deq_ts, "
                     "max_deq_front, max_deq_size, out, N, W, current_ts)\n--\n\n"
                     "Steps since the window maximum."),
    TMN_FASTCALL_DEF("_dispatch_argmin_distance", dispatch_output<Out::ArgminDistance>,
                     "_dispatch_argmin_distance(x, nan_count, per_inst_count, min_deq_ts, "
                     "min_deq_front, min_deq_size, out, N, W, current_ts)\n--\n\n"
                     "Steps since the window minimum."),
    TMN_FASTCALL_DEF("_dispatch_minmax_resize", dispatch_output<Out::MinmaxResize>,
                     "_dispatch_minmax_resize(x, ring, nan_count, per_inst_count, min_deq_ts, "
                     "min_deq_front, min_deq_size, max_deq_ts, max_deq_front, max_deq_size, out, N, "
                     "W)\n--\n\n(x - min) / (max - min)."),
    TMN_FASTCALL_DEF("_dispatch_signed_minmax_resize", dispatch_output<Out::SignedMinmaxResize>,
                     "_dispatch_signed_minmax_resize(x, ring, nan_count, per_inst_count, min_deq_ts, "
                     "min_deq_front, min_deq_size, max_deq_ts, max_deq_front, max_deq_size, out, N, "
                     "W)\n--\n\n2 (x - min) / (max - min) - 1."),
    TMN_FASTCALL_DEF("_dispatch_position_ratio", dispatch_output<Out::PositionRatio>,
                     "_dispatch_position_ratio(x, nan_count, per_inst_count, min_deq_ts, "
                     "min_deq_front, min_deq_size, max_deq_ts, max_deq_front, max_deq_size, out, N, "
                     "W, current_ts)\n--\n\n1-based argmin distance / 1-based argmax distance."),
    TMN_FASTCALL_DEF("_dispatch_position_delta", dispatch_output<Out::PositionDelta>,
                     "_dispatch_position_delta(x, nan_count, per_inst_count, min_deq_ts, "
                     "min_deq_front, min_deq_size, max_deq_ts, max_deq_front, max_deq_size, out, N, "
                     "W, current_ts)\n--\n\n1-based argmin distance - 1-based argmax distance."),
};
// Index for index the names in kernel_defs; the module init passes both to module_function.
constexpr const char* kKernelNames[] = {
    "_dispatch_update",        "_dispatch_min_output",        "_dispatch_max_output",
    "_dispatch_drawdown",      "_dispatch_argmax_distance",   "_dispatch_argmin_distance",
    "_dispatch_minmax_resize", "_dispatch_signed_minmax_resize", "_dispatch_position_ratio",
    "_dispatch_position_delta"};

// ---------------------------------------------------------------- base methods

py::object np_zeros(py::object shape, const char* dtype) { return g_np.attr("zeros")(shape, g_np.attr(dtype)); }

// Turns a state key into its attribute, "ring" into "_ring".
std::string attr_of(const char* key) { return std::string("_") + key; }

// The keys stored as (window, instruments) tables. The others, apart from the two counters, have
// one entry per instrument.
bool is_table(const char* key) {
    const std::string k(key);
    return k == "ring" || k == "nan_ring" || k == "min_deq_ts" || k == "max_deq_ts";
}

// Falls back to int32, which is meant for the front, back and size of both deques. `head` and
// `count` would get it too, but base_init sets those as plain integers before it asks.
const char* dtype_of(const char* key) {
    const std::string k(key);
    if (k == "ring" || k == "nan_count") return "float64";
    if (k == "nan_ring") return "uint8";
    if (k == "per_inst_count" || k == "min_deq_ts" || k == "max_deq_ts") return "int64";
    return "int32";
}

void base_init(py::object self, py::object window, py::object n_alloc, py::kwargs kwargs) {
    // Checked before the base initialiser runs or an attribute is set, so a bad window leaves
    // nothing half built.
    fam::check_window(window);
    py::dict kw(kwargs);
    kw["N_alloc"] = n_alloc;
    // Both arguments of `super` are spelled out because the zero-argument form depends on a class
    // cell that Python creates only for functions compiled in a class body. Naming _DequeBase
    // rather than type(self) keeps subclasses from calling this initialiser again without end.
    tmn::builtins().attr("super")(g_base, self).attr("__init__")(**kw);
    self.attr("window") = window;
    for (const char* key : kStateKeys) {
        const std::string k(key);
        if (k == "head" || k == "count") {
            py::setattr(self, attr_of(key).c_str(), py::int_(0));
            continue;
        }
        // Zeros are a valid start: no value seen, no NaN counted and both deques of size 0. A
        // window of 5 with 3 instruments gives (5, 3) tables and vectors of length 3.
        py::object shape = is_table(key) ? py::object(py::make_tuple(window, n_alloc)) : n_alloc;
        py::setattr(self, attr_of(key).c_str(), np_zeros(shape, dtype_of(key)));
    }
}

// Clears the arrays in place instead of building new ones, so the capacity reached by resize is
// kept. The guard keeps a reset from falling in the middle of a step.
void base_reset(py::object self) {
    tmn::StepGuard guard(self);
    for (const char* key : kStateKeys) {
        const std::string k(key);
        if (k == "head" || k == "count")
            py::setattr(self, attr_of(key).c_str(), py::int_(0));
        else
            py::getattr(self, attr_of(key).c_str()).attr("fill")(0);
    }
}

py::object do_update(py::object self, py::object x) {
    tmn::StepGuard guard(self);  // re-entered from compute; a direct call waits for a step in progress
    // Out::Min is a mere placeholder, since without an output the template never uses K. N is the
    // full capacity, so x needs at least that many entries. The 0 returned below is the code that
    // hooked_update reads as success when an override passes it on.
    step<false, Out::Min>(self.ptr(), x.ptr(), nullptr, capacity(self.ptr()));
    return py::int_(0);
}

// An elementwise comparison giving one flag per instrument: seen counts of 0, 1 and 2 with
// min_periods 2 give False, False, True. min_periods is looked up on the instance, so the classes
// that need two values are covered.
py::object inst_ready(py::object self) {
    PyObject* r = PyObject_RichCompare(ka::get(self, names.arr[Seen]).ptr(),
                                       ka::get(self, names.min_periods).ptr(), Py_GE);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::dict get_state(py::object self) {
    tmn::StepGuard guard(self);  // a snapshot never catches a step half done
    py::dict out;
    for (const char* key : kStateKeys) {
        py::object v = py::getattr(self, attr_of(key).c_str());
        // Arrays are copied because later steps write into them in place and would otherwise
        // change the snapshot. The counters are Python integers, which cannot change, and go in as
        // they are.
        out[key] = py::isinstance(v, g_np.attr("ndarray")) ? v.attr("copy")() : v;
    }
    return out;
}

// Every entry is converted and the whole window checked against the ring
// before the first attribute changes.
void set_state(py::object self, py::object state) {
    tmn::StepGuard guard(self);
    tmn::staging::require_mapping(state);
    // Taken from the instance and not from the state, which carries no window of its own; the
    // staged entries are measured against it.
    const int64_t W = ka::instance_window(self, names.window);
    py::dict staged = tmn::staging::entries(self, state, kStateKeys, W, /*number_fills=*/true);
    const int64_t head = staged["head"].cast<int64_t>(), count = staged["count"].cast<int64_t>();
    // The count follows from the head: with W = 5, head 3 requires count 3 and head 12 requires
    // count 5. A state that disagrees would misstate how much of the ring is filled.
    if (count != std::min(head, W))
        tmn::raise(PyExc_ValueError, "State key 'count' is " + std::to_string(count) + "; expected " +
                                         std::to_string(std::min(head, W)) + " for head " +
                                         std::to_string(head) + " and window " + std::to_string(W));
    Window w;
    for (int k = 0; k < kArrs; ++k) {
        // Takes a reference of its own while `staged` keeps another, so the entries are still
        // there for the copying loop at the end.
        w.hold[k] = tmn::ref::steal(py::object(staged[kArrNames[k]]).release().ptr());
        w.arr[k] = reinterpret_cast<PyArrayObject*>(w.hold[k].get());
    }
    // The staged ring sets the number of instruments, and the other arrays are then checked
    // against that width.
    const int64_t N = PyArray_DIM(w.arr[Ring], 1);
    const Who staged_who{nullptr, "State"};
    for (int k = 0; k < kArrs; ++k) window_array(w.hold[k].get(), k, W, N, staged_who);
    fill_pointers(w);
    // Goes beyond shapes: the kernels use the stored deque positions and steps without checking
    // them again, so the contents must fit the ring, head and count. A null `key` means no fault
    // was found.
    const dq::Fault f = dq::check_window(w.ring, w.nan_ring, w.nan_count, w.seen, w.mn, w.mx, N, W, head, count);
    if (f.key)
        tmn::raise(PyExc_ValueError, std::string("State key '") + f.key + "' " + f.problem + " (instrument " +
                                         std::to_string(f.instrument) + ")");
    for (const char* key : kStateKeys) {
        py::object current = py::getattr(self, attr_of(key).c_str());
        // Arrays are filled in place, so the instance keeps the same array objects; the two
        // counters are simply replaced.
        if (py::isinstance(current, g_np.attr("ndarray")))
            g_np.attr("copyto")(current, staged[key]);
        else
            py::setattr(self, attr_of(key).c_str(), staged[key]);
    }
}


// New arrays of the larger capacity are all built before any replaces the
// old, so a failure leaves the instance as it was.
void resize(py::object self, py::object new_n_alloc) {
    tmn::StepGuard guard(self);
    py::object old = ka::get(self, names.n_alloc);
    // An equal size is refused as well as a smaller one. The comparison is Python's own, on the
    // objects as given.
    if (new_n_alloc <= old)
        tmn::raise(PyExc_ValueError, "resize() only supports growth. Current N_alloc=" + tmn::str(old) +
                                         ", requested=" + tmn::str(new_n_alloc) + ".");
    py::object window = ka::get(self, names.window);
    py::list grown;
    for (const char* key : kResizeOrder) {
        py::object arr = py::getattr(self, attr_of(key).c_str());
        const bool table = is_table(key);
        py::object shape = table ? py::object(py::make_tuple(window, new_n_alloc)) : new_n_alloc;
        py::object fresh = g_np.attr("zeros")(shape, arr.attr("dtype"));
        // Existing instruments keep their columns and the new ones start as zeros. Growing from 3
        // to 8 with a window of 5 copies the (5, 3) ring into columns 0 to 2 of a (5, 8) one. The
        // head and count belong to all instruments together, so kResizeOrder leaves them out.
        py::object cols = py::slice(py::none(), old, py::none());
        if (table)
            fresh[py::make_tuple(py::slice(py::none(), py::none(), py::none()), cols)] = arr;
        else
            fresh[cols] = arr;
        grown.append(fresh);
    }
    // The last allocation, made before the first attribute is replaced. Its contents are
    // uninitialised, so nothing may read the buffer before an output has been written to it.
    py::object buf = g_np.attr("empty")(new_n_alloc, g_np.attr("float64"));
    size_t i = 0;
    for (const char* key : kResizeOrder) py::setattr(self, attr_of(key).c_str(), grown[i++]);
    ka::set(self, names.output_buf, buf);
    ka::set(self, names.n_alloc, new_n_alloc);
}

template <size_t K>
py::tuple key_tuple(const char* const (&keys)[K]) {
    py::tuple t(K);
    for (size_t i = 0; i < K; ++i) t[i] = py::str(keys[i]);
    return t;
}

}  // namespace

TMN_MODULE(deques, m) {
    // Has to come before any use of the NumPy C API, such as PyArray_DIM in set_state, whose
    // function table is empty until it is loaded.
    tmn::import_numpy();
    m.doc() =
        "Deque rotations: rolling minimum and maximum, drawdown from the rolling maximum, steps "
        "since the window's minimum or maximum with their ratio and difference counted from one, "
        "and min-max rescaling to [0, 1] and [-1, 1]. Each instrument keeps a ring of its last "
        "`window` values and monotonic deques of the steps of the window's extremes, so a step "
        "costs amortised constant work whatever the window.";
    py::module_ np = fam::bind_numpy(m);
    g_np = np.inc_ref();
    py::object rotation_base = fam::rotation_base(m);

    names.window = ka::intern("window");
    names.head = ka::intern("_head");
    names.count = ka::intern("_count");
    names.n_alloc = ka::intern("_n_alloc");
    names.name = ka::intern("_name");
    names.output_buf = ka::intern("_output_buf");
    names.do_update = ka::intern("_do_update");
    names.min_periods = ka::intern("min_periods");
    // Filled in Arr order, so instance_window can fetch attribute k and check it against
    // kArrSpecs[k].
    for (int k = 0; k < kArrs; ++k) names.arr[k] = ka::intern(attr_of(kArrNames[k]).c_str());

    for (size_t i = 0; i < sizeof(kernel_defs) / sizeof(kernel_defs[0]); ++i) {
        fam::module_function(m, &kernel_defs[i], kKernelNames[i]);
    }

    // _DequeBase
    {
        py::dict ns = tmn::class_namespace(m, "Base for Pattern 5 variant rotations with ring buffer + monotonic deques.");
        ns["_STATE_KEYS"] = key_tuple(kStateKeys);
        ns["_ARRAY_KEYS"] = key_tuple(kArrayKeys);
        ns["__init__"] = tmn::method_object("__init__", &base_init, py::arg("window"), py::arg("N_alloc"));
        ns["stateful"] = fam::read_only(py::cpp_function([](py::object) { return true; }, py::name("stateful")));
        // The default, which seven of the operators inherit; the two min-max resizers replace it
        // with 2 further down.
        ns["min_periods"] = fam::read_only(py::cpp_function([](py::object) { return 1; }, py::name("min_periods")));
        ns["_inst_ready"] = tmn::method_object("_inst_ready", &inst_ready);
        ns["_do_update"] = tmn::method_object("_do_update", &do_update, py::arg("x"));
        // own_update compares with this pointer by identity. The extra reference keeps the object
        // alive even if the class attribute is later replaced, so its address cannot be reused by
        // another function and mistaken for it.
        g_do_update = ns["_do_update"].ptr();
        Py_INCREF(g_do_update);
        ns["_reset"] = tmn::method_object("_reset", &base_reset);
        ns["get_state"] = tmn::method_object("get_state", &get_state);
        ns["set_state"] = tmn::method_object("set_state", &set_state, py::arg("state"));
        ns["checkpoint"] = tmn::method_object("checkpoint", &fam::checkpoint, py::arg("utility"));
        ns["recover"] = tmn::method_object("recover", &fam::recover, py::arg("utility"));
        ns["resize"] = tmn::method_object("resize", &resize, py::arg("new_N_alloc"));
        g_base = tmn::make_class(m, "_DequeBase", py::make_tuple(rotation_base), ns).release();
    }
    py::object base = py::reinterpret_borrow<py::object>(g_base);

    struct OpSpec {
        const char* cls;
        const char* name;
        const char* doc;
        int min_periods;
    };
    // In registry order; compute_defs follows it.
    const OpSpec ops[] = {
        {"LongitudinalMin", "longitudinal_min",
         "Rolling minimum over window W via increasing monotonic deque. O(1) amortized.", 1},
        {"LongitudinalMax", "longitudinal_max",
         "Rolling maximum over window W via decreasing monotonic deque. O(1) amortized.", 1},
        {"LongitudinalDrawdown", "longitudinal_drawdown",
         "Drawdown: (x - max_W) / max_W. Always <= 0. NaN if max_W is NaN or zero.", 1},
        {"LongitudinalArgmaxDistance", "longitudinal_argmax_distance",
         "Number of timesteps since the most recent rolling max. Cast to float64.", 1},
        {"LongitudinalArgminDistance", "longitudinal_argmin_distance",
         "Number of timesteps since the most recent rolling min. Cast to float64.", 1},
        {"LongitudinalMinmaxResize", "longitudinal_minmax_resize",
         "(x - min_W) / (max_W - min_W). NaN if max == min or if min/max are NaN.", 2},
        {"LongitudinalSignedMinmaxResize", "longitudinal_signed_minmax_resize",
         "2 * ((x - min_W) / (max_W - min_W)) - 1. Normalized to [-1, 1]. NaN if max == min.", 2},
        {"LongitudinalMinmaxPositionRatio", "longitudinal_minmax_position_ratio",
         "1-based argmin_distance / 1-based argmax_distance.", 1},
        {"LongitudinalMinmaxPositionDelta", "longitudinal_minmax_position_delta",
         "1-based argmin_distance - 1-based argmax_distance.", 1},
    };
    // One initialiser shared by the nine classes. It takes exactly the window and N_alloc, without
    // the extra keywords the base accepts, and calls the base explicitly.
    py::object init = tmn::method_object(
        "__init__", [base](py::object self, py::object window, py::object n_alloc) { base.attr("__init__")(self, window, n_alloc); },
        py::arg("window"), py::arg("N_alloc"));
    py::object batch_ref = fam::batch_reference_method(kRefModule);
    // A range needs two values: with a single one the maximum equals the minimum and the resize is
    // NaN.
    py::object two = fam::read_only(py::cpp_function([](py::object) { return 2; }, py::name("min_periods")));
    py::dict classes;
    for (size_t i = 0; i < sizeof(ops) / sizeof(ops[0]); ++i) {
        const OpSpec& op = ops[i];
        py::dict ns = tmn::class_namespace(m, op.doc);
        ns["_name"] = op.name;
        ns["arity"] = 1;
        ns["__init__"] = init;
        // Any other value in the table is not applied: the class then inherits the base's 1, so an
        // operator needing 3 would need a property of its own here.
        if (op.min_periods == 2) ns["min_periods"] = two;
        ns["compute"] = tmn::fastcall_method(&compute_defs[i]);
        ns["batch_reference"] = batch_ref;
        classes[op.name] = tmn::make_class(m, op.cls, py::make_tuple(base), ns);
    }
    // Same order as compute_defs, since each binder is registered with the compute definition at
    // its index. A failed registration leaves a Python error set, which the loop throws so that
    // the import fails.
    const tmn::KernelBinder binders[] = {
        &lane_bind<Out::Min>,          &lane_bind<Out::Max>,          &lane_bind<Out::Drawdown>,
        &lane_bind<Out::ArgmaxDistance>, &lane_bind<Out::ArgminDistance>, &lane_bind<Out::MinmaxResize>,
        &lane_bind<Out::SignedMinmaxResize>, &lane_bind<Out::PositionRatio>, &lane_bind<Out::PositionDelta>};
    for (size_t i = 0; i < sizeof(binders) / sizeof(binders[0]); ++i)
        if (tmn::register_lane_kernel(&compute_defs[i], binders[i]) != 0) throw py::error_already_set();

    py::dict window_schema = fam::window_schema();
    m.attr("_WINDOW_SCHEMA") = window_schema;
    py::dict registry;
    // Keyed by the operator's name, which is also the class's `_name`; the rows are all given the
    // same window schema object.
    for (const OpSpec& op : ops) registry[op.name] = fam::registry_row(classes[op.name], op.name, window_schema);
    m.attr("DEQUE_ROTATIONS") = registry;
}
