// The window state `_RollingWindowState` and the paired-window delta
// operators on `_DualSpanDeltaBase`: the kernels reachable from Python,
// the window's methods, and the operators' step and state hooks.
//
// A delta step runs both windows' updates, both statistics and the delta in
// one release of the interpreter lock, straight from C++, whenever the
// instance's windows are this module's own window objects and its class
// keeps the base's `_compute_stat`; otherwise it goes through the same
// methods by attribute, as documented. Every array is checked against the
// instance's sizes first.
#pragma once

#include <pybind11/pybind11.h>
#include <pthread.h>
#include <pythread.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"
#include "kernels/dual_span_kernels.hpp"
#include "kernels/delta_kernels.hpp"
#include "py/instance_hooks.hpp"

namespace dual_span_module {

using ds::Kind;

// Compared by identity with Py_TYPE, so an instance of a subclass does not count as the module's
// own window. It then goes through its attributes, where its overridden methods take effect.
inline PyTypeObject* g_window_type = nullptr;   // _RollingWindowState
inline py::handle g_delta_base;                 // _DualSpanDeltaBase
// Compared by pointer with what the type lookup of _compute_stat finds. A subclass that overrides
// the method yields another object and leaves the native road.
inline PyObject* g_own_compute_stat = nullptr;  // its _compute_stat

// Names of one window's arrays in messages.
struct Labels {
    // The label sets are filled by position, so a new member has to go into each of them at the
    // same place. read_win also cuts the first three characters off the ring label to name the
    // window in its capacity message: "_w1.ring" gives "_w1".
    const char *ring, *valid_ring, *nobs, *rsum, *rsumsq, *sorted_data, *sorted_lens;
};
constexpr Labels kKernelLabels{"ring", "valid_ring", "nobs", "rsum", "rsumsq", "sorted_data", "sorted_lens"};
constexpr Labels kStateLabels{"ring", "valid_ring", "nobs", "running_sum", "running_sum_sq", "sorted_data",
                              "sorted_lens"};
constexpr Labels kW1Labels{"_w1.ring", "_w1.valid_ring", "_w1.nobs", "_w1.running_sum", "_w1.running_sum_sq",
                           "_w1.sorted_data", "_w1.sorted_lens"};
constexpr Labels kW2Labels{"_w2.ring", "_w2.valid_ring", "_w2.nobs", "_w2.running_sum", "_w2.running_sum_sq",
                           "_w2.sorted_data", "_w2.sorted_lens"};

// Serialises the calls that read or step one window. A window's kernels run
// without the interpreter lock, and two threads updating one window at once
// both wrote the same ring row and advanced once (a lost step, counts that no
// longer match the ring, a state its own set_state refused). The window's
// slots are fixed, so it cannot carry a lock of its own: the lock is one of a
// small table, chosen by the window's address (windows sharing one only wait
// for each other). Re-entrant on its owner; owner and depth are only touched
// with the interpreter lock held, and a thread that must wait does so with
// the interpreter lock released. Taken innermost (after an operator's step
// lock), two of them in table order, and never held across Python code that
// could step another window.
struct WindowLockSlot {
    pthread_mutex_t lock;
    // Thread identifier of the holder, 0 while the slot is free. take compares it with the calling
    // thread to tell a nested guard from a lock that has to be waited for.
    unsigned long owner;
    // Number of guards the owner has open on this slot. The mutex is unlocked when the count falls
    // to 0, so an inner guard going out of scope leaves the outer one's protection in place.
    long depth;
};
constexpr size_t kWindowLocks = 64;

// The function-local statics set up the table and register the fork handler once, on the first
// call, and later calls only return the pointer. Registering the handler on each call would stack
// up copies of it for every fork.
inline WindowLockSlot* window_locks() {
    static WindowLockSlot slots[kWindowLocks];
    static const bool ready = [] {
        for (WindowLockSlot& s : slots) {
            pthread_mutex_init(&s.lock, nullptr);
            s.owner = 0;
            s.depth = 0;
        }
        // In a child forked while another thread held one, it starts free
        // (the holder does not exist there); the forking thread keeps its own.
        pthread_atfork(nullptr, nullptr, [] {
            const unsigned long me = PyThread_get_thread_ident();
            for (WindowLockSlot& s : slots) {
                // Only the forking thread lives on in the child, so a slot it owns has a holder
                // that will still release it. Resetting that slot as well would make the pending
                // release act on a count of 0.
                if (s.owner == me) continue;
                pthread_mutex_init(&s.lock, nullptr);
                s.owner = 0;
                s.depth = 0;
            }
        });
        return true;
    }();
    (void)ready;
    return slots;
}

// The slot depends only on the object's address, so it stays the same for the window's lifetime.
// The shifts drop the low bits that alignment keeps equal. Address 0x1000 gives 256 ^ 4 = 260,
// slot 4; address 0x1040 gives 260 ^ 4 = 256, slot 0.
inline size_t window_lock_index(PyObject* w) {
    const auto a = reinterpret_cast<uintptr_t>(w);
    return static_cast<size_t>((a >> 4) ^ (a >> 10)) % kWindowLocks;
}

// Scoped ownership of one or two slots. Construction, release and destruction read or write owner
// and depth, so they belong where the interpreter lock is held. Copying is disabled because a copy
// would release the same slots a second time.
class WindowGuard {
public:
    explicit WindowGuard(PyObject* w) : WindowGuard(w, nullptr) {}
    // Both windows of a pair (the same one twice, or two sharing a lock, take it once).
    WindowGuard(PyObject* w, PyObject* other) {
        size_t i = window_lock_index(w);
        size_t j = other ? window_lock_index(other) : i;
        // Taking the lower slot first gives all pairs one order. With slots 9 and 4, the pairs (A,
        // B) and (B, A) both take 4 and then 9, so two threads stepping the same windows in
        // opposite roles cannot each hold the slot the other waits for.
        if (j < i) std::swap(i, j);
        take(i);
        // Two windows in the same slot are recorded once, so held_ is 1 and release lowers the
        // depth once.
        if (j != i) take(j);
    }
    ~WindowGuard() { release(); }
    WindowGuard(const WindowGuard&) = delete;
    WindowGuard& operator=(const WindowGuard&) = delete;

    // Callable before the scope ends, for the roads that go on into Python code. It sets held_ to
    // 0, so the destructor that runs later finds nothing left to release.
    void release() {
        for (int k = held_ - 1; k >= 0; --k) {
            WindowLockSlot& s = window_locks()[at_[k]];
            if (--s.depth == 0) {
                s.owner = 0;
                pthread_mutex_unlock(&s.lock);
            }
        }
        held_ = 0;
    }

private:
    void take(size_t i) {
        WindowLockSlot& s = window_locks()[i];
        const unsigned long me = PyThread_get_thread_ident();
        // Read under the interpreter lock, so the value cannot change during the test. If it names
        // this thread, the mutex is already held here, and locking it again would block the thread
        // on itself.
        if (s.owner == me) {
            ++s.depth;
        } else {
            // The uncontended case takes the mutex without giving up the interpreter lock. When
            // another thread has it, waiting must happen with the interpreter lock released: the
            // holder needs that lock back to finish its step and unlock, so both threads would
            // stand still otherwise.
            if (pthread_mutex_trylock(&s.lock) != 0) {
                tmn::unlocked nogil;
                pthread_mutex_lock(&s.lock);
            }
            // Reached after the inner block has ended and the interpreter lock is held again,
            // which is what makes these plain writes visible to other threads in order.
            s.owner = me;
            s.depth = 1;
        }
        at_[held_++] = i;
    }

    size_t at_[2] = {0, 0};
    int held_ = 0;
};

// Whether the calling thread holds the lock of `w`'s calls.
inline bool window_lock_held(PyObject* w) {
    return window_locks()[window_lock_index(w)].owner == PyThread_get_thread_ident();
}

// "mean" .. "median" as a Kind, -1 for anything else.
inline int kind_of(PyObject* k) {
    // The position of a word is its Kind value, and compute_stat's method table relies on the same
    // numbering: "min" gives 2, "max" 3, "median" 4. Reordering the words without the enumeration
    // and that table would select another statistic.
    static const char* const words[] = {"mean", "std", "min", "max", "median"};
    if (!PyUnicode_Check(k)) return -1;
    for (int i = 0; i < 5; ++i)
        if (PyUnicode_CompareWithASCIIString(k, words[i]) == 0) return i;
    return -1;
}

// Names the statistics that need an ordering of the values rather than running sums. The -1 of an
// unknown kind gives false, so delta_base_init builds such a window without the cache.
inline bool keeps_sorted(int kind) {
    return kind == int(Kind::Min) || kind == int(Kind::Max) || kind == int(Kind::Median);
}

inline int kind_or_fail(PyObject* k, const Who& who) {
    const int kind = kind_of(k);
    if (kind < 0)
        ka::fail(PyExc_ValueError, who, "unknown statistic kind " + tmn::repr(py::handle(k)) +
                                            "; expected 'mean', 'std', 'min', 'max' or 'median'");
    return kind;
}

// ---------------------------------------------------------------- checked window arrays

struct RingArrays {
    // Plain pointers into arrays owned elsewhere. Whoever fills this must keep the array objects
    // referenced for as long as a kernel uses it: Win does so through hold, the module functions
    // through their arguments.
    double* ring = nullptr;
    uint8_t* valid = nullptr;
    double* rsum = nullptr;
    double* rsumsq = nullptr;
    int64_t* nobs = nullptr;
};

inline RingArrays ring_arrays(PyObject* ring, PyObject* valid, PyObject* rsum, PyObject* rsumsq, PyObject* nobs,
                              int64_t N, int64_t W, const Who& who, const Labels& L) {
    RingArrays r;
    // Ring tables have one row per step and one column per slot, so slot j of row r sits at r * N
    // + j: with N = 4, row 2 and slot 1 are at index 9. The sorted cache is laid out the other way
    // round, with slot j's values starting at j * W.
    r.ring = ptr<double>(table(ring, NPY_FLOAT64, true, W, N, who, L.ring));
    r.valid = ptr<uint8_t>(table(valid, NPY_UINT8, true, W, N, who, L.valid_ring));
    r.rsum = ptr<double>(ka::vector_arg(rsum, NPY_FLOAT64, true, N, who, L.rsum));
    r.rsumsq = ptr<double>(ka::vector_arg(rsumsq, NPY_FLOAT64, true, N, who, L.rsumsq));
    r.nobs = ptr<int64_t>(ka::vector_arg(nobs, NPY_INT64, true, N, who, L.nobs));
    return r;
}

inline void ring_position(int64_t N, int64_t W, int64_t pos, int64_t count, const Who& who) {
    // With no slots the callers skip the kernel, so W, pos and count are not examined here and an
    // empty call is not refused because of them.
    if (N <= 0) return;
    ka::need_window(W, who);
    ka::need_pos(pos, W, who);
    ka::need_count(count, W, who);
}

// One window state object, its fields read and checked against each other
// (and against the operator's capacity when `expect_n` >= 0).
struct Win {
    // References to the arrays behind the pointers, so that another thread replacing an attribute
    // cannot free one while a kernel runs. The order is ring, valid_ring, running_sum,
    // running_sum_sq, nobs, sorted_data, sorted_lens; late_update passes them on by position. The
    // last two stay empty without the cache.
    tmn::ref hold[7];
    int64_t W = 0, N = 0, head = 0, count = 0;
    bool sorted = false;
    RingArrays a;
    double* sd = nullptr;
    int64_t* sl = nullptr;

    // Where this step writes, and the counters after it.
    int64_t pos() const { return head % W; }
    // head counts steps and is not wrapped; only pos() reduces it to a row. With W = 5 and head 12
    // this step writes row 2, and the stored head becomes 13.
    int64_t next_head() const { return head + 1; }
    // Rows holding data after the step, which stops growing at W: with W = 5, a count of 3 becomes
    // 4, 4 becomes 5, and 5 stays 5.
    int64_t next_count() const { return count + 1 < W ? count + 1 : W; }
};

// Takes a snapshot, so callers hold the window's lock from here until advance; a step in between
// would leave the counters and the ring contents of different steps. Pass -1 for expect_n when
// there is no operator capacity to compare with.
inline Win read_win(PyObject* w, const Who& who, const Labels& L, int64_t expect_n) {
    Win v;
    v.W = ka::attr_i64(w, names.window, who, "window");
    // W has to be validated before anything else uses it, because pos() divides by it.
    ka::need_window(v.W, who);
    v.N = ka::attr_i64(w, names.n_alloc, who, "n_alloc");
    if (v.N < 0) ka::fail(PyExc_ValueError, who, "n_alloc " + std::to_string(v.N) + " is negative");
    if (expect_n >= 0 && v.N != expect_n)
        ka::fail(PyExc_ValueError, who, std::string(L.ring).substr(0, 3) + " holds " + std::to_string(v.N) +
                                            " slots; the operator has N_alloc=" + std::to_string(expect_n));
    v.head = nonneg(ka::get_ref(w, names.head).get(), who, "head");
    v.count = ka::attr_i64(w, names.count, who, "count");
    ka::need_count(v.count, v.W, who);
    PyObject* const keys[5] = {names.ring, names.valid_ring, names.running_sum, names.running_sum_sq, names.nobs};
    for (int k = 0; k < 5; ++k) v.hold[k] = ka::get_ref(w, keys[k]);
    v.a = ring_arrays(v.hold[0].get(), v.hold[1].get(), v.hold[2].get(), v.hold[3].get(), v.hold[4].get(), v.N,
                      v.W, who, L);
    // use_sorted may be any Python object, so its truth test can run code and raise. The result -1
    // means an exception is already set, and it is passed on instead of being read as true.
    const int sorted = PyObject_IsTrue(ka::get_ref(w, names.use_sorted).get());
    if (sorted < 0) throw py::error_already_set();
    v.sorted = sorted != 0;
    if (v.sorted) {
        v.hold[5] = ka::get_ref(w, names.sorted_data);
        v.hold[6] = ka::get_ref(w, names.sorted_lens);
        v.sd = ptr<double>(table(v.hold[5].get(), NPY_FLOAT64, true, v.N, v.W, who, L.sorted_data));
        v.sl = ptr<int64_t>(ka::vector_arg(v.hold[6].get(), NPY_INT64, true, v.N, who, L.sorted_lens));
    }
    return v;
}

// The row update of one window, without the interpreter lock held.
inline void update_nogil(const Win& v, const double* x) {
    // The kernels get the position and count from before the step. Nothing in the Python object's
    // counters changes here; that is left to advance, once the interpreter lock is back.
    if (v.N <= 0) return;
    if (v.sorted)
        ds::update_ring_sorted(x, v.a.ring, v.a.valid, v.a.rsum, v.a.rsumsq, v.a.nobs, v.sd, v.sl, v.N, v.W,
                               v.pos(), v.count);
    else
        ds::update_ring(x, v.a.ring, v.a.valid, v.a.rsum, v.a.rsumsq, v.a.nobs, v.N, v.W, v.pos(), v.count);
}

// Writes the counters derived from the snapshot, not from a fresh read, so they match the row the
// kernel has just filled. Call it after the update has succeeded and with the interpreter lock
// held; an exception before it leaves head and count at the old step.
inline void advance(PyObject* w, const Win& v) {
    set_i64(w, names.head, v.next_head());
    set_i64(w, names.count, v.next_count());
}

// One window's statistic of `kind` into `out`, read from the window as it
// stands (head and count as given); `scratch` holds W values for a median
// without the sorted cache.
inline void statistic_nogil(const Win& v, int kind, double* out, int64_t head, int64_t count, double* scratch) {
    const int64_t N = v.N, W = v.W;
    if (N <= 0) return;
    switch (Kind(kind)) {
        // Mean and deviation come from the running sums and counts alone, so head, count and
        // scratch play no part in them and no ring row is read.
        case Kind::Mean: ds::mean_from_sums(v.a.rsum, v.a.nobs, out, N); return;
        case Kind::Std: ds::std_from_sums(v.a.rsum, v.a.rsumsq, v.a.nobs, out, N); return;
        default: break;
    }
    // The kernels' own code for the remaining statistics, which differs from the Kind value: Min 2
    // becomes 0, Max 3 becomes 1, Median 4 becomes 2.
    const int32_t code = kind == int(Kind::Min) ? 0 : kind == int(Kind::Max) ? 1 : 2;
    const int64_t eff = count < W ? count : W;
    // The sorted cache already reflects the last update, so this branch needs neither head nor the
    // row count. The ring scans below need both to know which rows hold data.
    if (v.sorted)
        ds::sorted_stat_output(v.sd, v.sl, out, N, W, code);
    else if (code == 0)
        ds::extreme_scan<false>(v.a.ring, v.a.valid, out, N, W, head, eff);
    else if (code == 1)
        ds::extreme_scan<true>(v.a.ring, v.a.valid, out, N, W, head, eff);
    else
        ds::median_scan(v.a.ring, v.a.valid, out, N, W, head, eff, scratch);
}

// The fused step's view of one window (its ring row of this step).
inline ds::Side side(const Win& v) {
    return ds::side_of(v.a.ring, v.a.valid, v.a.rsum, v.a.rsumsq, v.a.nobs, v.N, v.W, v.pos(), v.count);
}

// Reads the sums as they are, so both windows must have been updated first. Anything other than
// mean is treated as a pair of deviations, and callers come here only for those two pairs.
inline void delta_pair(bool mean, const double* x, const Win& a, const Win& b, double* out, int64_t N) {
    if (mean)
        ds::delta_mean_mean(x, a.a.rsum, a.a.nobs, b.a.rsum, b.a.nobs, out, N);
    else
        ds::delta_std_std(x, a.a.rsum, a.a.rsumsq, a.a.nobs, b.a.rsum, b.a.rsumsq, b.a.nobs, out, N);
}

inline bool needs_scratch(const Win& v, int kind) { return !v.sorted && kind == int(Kind::Median); }

// ---------------------------------------------------------------- kernels by name

// The update kernel of a window, by its flag.
inline const tmn::LateBound& update_kernel(const Win& v) { return v.sorted ? g_late.update_sorted : g_late.update; }

// The whole-window kernel of a statistic: the sorted cache's output, or a
// scan of the ring for the minimum and maximum; none for the running sums'
// statistics and for a median without the cache.
inline const tmn::LateBound* whole_kernel(const Win& v, int kind) {
    if (!keeps_sorted(kind)) return nullptr;
    if (v.sorted) return &g_late.sorted_stat;
    if (kind == int(Kind::Min)) return &g_late.min_scan;
    if (kind == int(Kind::Max)) return &g_late.max_scan;
    return nullptr;
}

// A null kernel means that the statistic has no name in the module that could be rebound, so it
// counts as the module's own. A false result therefore also guarantees that whole_kernel is not
// null, which window_whole uses when it dereferences the pointer.
inline bool own_whole_kernel(const Win& v, int kind) {
    const tmn::LateBound* k = whole_kernel(v, kind);
    return !k || k->is_own();
}

// The window's row update through the kernel the module binds now.
[[gnu::cold, gnu::noinline]] inline py::object late_update(const Win& v, py::handle x) {
    const py::int_ N(v.N), W(v.W), pos(v.pos()), count(v.count);
    py::handle h[7];
    // hold[5] and hold[6] are empty references without the cache, so only five handles are filled
    // in that case. The calls below pass everything by position in the order of the update
    // parameter lists.
    for (int k = 0; k < (v.sorted ? 7 : 5); ++k) h[k] = v.hold[k].get();
    if (v.sorted) return g_late.update_sorted.call({x, h[0], h[1], h[2], h[3], h[4], h[5], h[6], N, W, pos, count});
    return g_late.update.call({x, h[0], h[1], h[2], h[3], h[4], N, W, pos, count});
}

// A whole-window statistic through the kernel the module binds now.
[[gnu::cold, gnu::noinline]] inline void late_whole(const tmn::LateBound& k, const Win& v, int kind, py::handle out) {
    const py::int_ N(v.N), W(v.W);
    // The two kinds of kernel take different tails: the cache's output needs the statistic code,
    // while a ring scan is already specific to its statistic and needs head and the number of
    // filled rows instead.
    if (v.sorted) {
        const py::int_ code(kind == int(Kind::Min) ? 0 : kind == int(Kind::Max) ? 1 : 2);
        k.call({v.hold[5].get(), v.hold[6].get(), out, N, W, code});
    } else {
        k.call({v.hold[0].get(), v.hold[1].get(), out, N, W, py::int_(v.head),
                py::int_(v.count < v.W ? v.count : v.W)});
    }
}

// ---------------------------------------------------------------- module kernels

constexpr const char* kUpdateParams[] = {"x", "ring", "valid_ring", "rsum", "rsumsq", "nobs", "N", "W", "pos", "count"};
// The order fixes the indexes used in dispatch_update. The two cache arrays come before the
// integers, which moves N, W, pos and count up by two places.
constexpr const char* kUpdateSortedParams[] = {"x",           "ring",        "valid_ring", "rsum", "rsumsq", "nobs",
                                               "sorted_data", "sorted_lens", "N",          "W",    "pos",    "count"};

// One body serves both update functions. The Sorted flag is resolved at compile time, so the plain
// version has no slots for the cache arguments and reads no index past its ten.
template <bool Sorted>
tmn::ref dispatch_update(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Who who{nullptr, Sorted ? "_dispatch_update_ring_sorted" : "_dispatch_update_ring"};
    constexpr int K = Sorted ? 12 : 10;
    PyObject* a[K];
    if constexpr (Sorted)
        ka::bind(who.fname, kUpdateSortedParams, args, nargs, kwnames, a);
    else
        ka::bind(who.fname, kUpdateParams, args, nargs, kwnames, a);
    // Shift of the integer arguments caused by the two cache arrays: N is a[6] in the plain form
    // and a[8] in the sorted one.
    const int o = Sorted ? 2 : 0;
    const int64_t N = ka::as_i64(a[6 + o], who, "N"), W = ka::as_i64(a[7 + o], who, "W"),
                  pos = ka::as_i64(a[8 + o], who, "pos"), count = ka::as_i64(a[9 + o], who, "count");
    ring_position(N, W, pos, count, who);
    const double* x = ptr<double>(ka::vector_arg(a[0], NPY_FLOAT64, false, N, who, "x"));
    const RingArrays r = ring_arrays(a[1], a[2], a[3], a[4], a[5], N, W, who, kKernelLabels);
    double* sd = nullptr;
    int64_t* sl = nullptr;
    if constexpr (Sorted) {
        sd = ptr<double>(table(a[6], NPY_FLOAT64, true, N, W, who, "sorted_data", true));
        sl = ptr<int64_t>(ka::vector_arg(a[7], NPY_INT64, true, N, who, "sorted_lens"));
    }
    // With N = 0 the arguments have still been checked, but no kernel runs and the status is zero
    // as after a normal step.
    if (N > 0) {
        tmn::unlocked nogil;
        if constexpr (Sorted)
            ds::update_ring_sorted(x, r.ring, r.valid, r.rsum, r.rsumsq, r.nobs, sd, sl, N, W, pos, count);
        else
            ds::update_ring(x, r.ring, r.valid, r.rsum, r.rsumsq, r.nobs, N, W, pos, count);
    }
    return ka::zero_ref();
}

constexpr const char* kSortedStatParams[] = {"sorted_data", "sorted_lens", "out", "N", "W", "stat_code"};

tmn::ref dispatch_sorted_stat(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Who who{nullptr, "_dispatch_sorted_stat_output"};
    PyObject* a[6];
    ka::bind(who.fname, kSortedStatParams, args, nargs, kwnames, a);
    const int64_t N = ka::as_i64(a[3], who, "N"), W = ka::as_i64(a[4], who, "W");
    const int64_t code = ka::as_i64(a[5], who, "stat_code");
    // The code is narrowed to 32 bits for the kernel. Without this test 4294967297 would be cut to
    // 1 and quietly select the maximum.
    if (code < INT32_MIN || code > INT32_MAX)
        ka::fail(PyExc_OverflowError, who, "stat_code does not fit a signed 32-bit integer");
    if (N > 0) ka::need_window(W, who);
    const double* sd = ptr<double>(table(a[0], NPY_FLOAT64, false, N, W, who, "sorted_data", true));
    const int64_t* sl = ptr<int64_t>(ka::vector_arg(a[1], NPY_INT64, false, N, who, "sorted_lens"));
    double* out = ptr<double>(ka::vector_arg(a[2], NPY_FLOAT64, true, N, who, "out"));
    if (N > 0) {
        tmn::unlocked nogil;
        ds::sorted_stat_output(sd, sl, out, N, W, static_cast<int32_t>(code));
    }
    return ka::zero_ref();
}

constexpr const char* kScanParams[] = {"ring", "valid_ring", "out", "N", "W", "head", "eff_count"};

// Minimum and maximum share the parameter list and the checks; the flag picks the reported name
// and the comparison of the scan.
template <bool Max>
tmn::ref dispatch_scan(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Who who{nullptr, Max ? "_dispatch_max_scan" : "_dispatch_min_scan"};
    PyObject* a[7];
    ka::bind(who.fname, kScanParams, args, nargs, kwnames, a);
    const int64_t N = ka::as_i64(a[3], who, "N"), W = ka::as_i64(a[4], who, "W");
    const int64_t head = ka::as_i64(a[5], who, "head"), eff = ka::as_i64(a[6], who, "eff_count");
    if (N > 0) {
        ka::need_window(W, who);
        if (head < 0) ka::fail(PyExc_ValueError, who, "head " + std::to_string(head) + " is negative");
        // The ring has W rows, so a larger count would describe rows that do not exist.
        if (eff > W)
            ka::fail(PyExc_ValueError, who, "eff_count " + std::to_string(eff) + " exceeds W=" + std::to_string(W));
    }
    const double* ring = ptr<double>(table(a[0], NPY_FLOAT64, false, W, N, who, "ring"));
    const uint8_t* valid = ptr<uint8_t>(table(a[1], NPY_UINT8, false, W, N, who, "valid_ring"));
    double* out = ptr<double>(ka::vector_arg(a[2], NPY_FLOAT64, true, N, who, "out"));
    if (N > 0) {
        tmn::unlocked nogil;
        ds::extreme_scan<Max>(ring, valid, out, N, W, head, eff);
    }
    return ka::zero_ref();
}

// The three delta kernels, checked; shared by the module functions and the
// documented (attribute-by-attribute) road of compute.
inline void checked_mean_mean(PyObject* x, PyObject* rsum1, PyObject* nobs1, PyObject* rsum2, PyObject* nobs2,
                              PyObject* out, int64_t N, const Who& who) {
    const double* px = ptr<double>(ka::vector_arg(x, NPY_FLOAT64, false, N, who, "x"));
    const double* s1 = ptr<double>(ka::vector_arg(rsum1, NPY_FLOAT64, false, N, who, "rsum1"));
    const int64_t* n1 = ptr<int64_t>(ka::vector_arg(nobs1, NPY_INT64, false, N, who, "nobs1"));
    const double* s2 = ptr<double>(ka::vector_arg(rsum2, NPY_FLOAT64, false, N, who, "rsum2"));
    const int64_t* n2 = ptr<int64_t>(ka::vector_arg(nobs2, NPY_INT64, false, N, who, "nobs2"));
    double* po = ptr<double>(ka::vector_arg(out, NPY_FLOAT64, true, N, who, "out"));
    // Tested after the array checks, so a wrong type or length is reported even when there are no
    // slots. From here on only the raw pointers are used, and the caller keeps the arrays
    // referenced until this returns.
    if (N <= 0) return;
    tmn::unlocked nogil;
    ds::delta_mean_mean(px, s1, n1, s2, n2, po, N);
}

inline void checked_std_std(PyObject* x, PyObject* rsum1, PyObject* rsumsq1, PyObject* nobs1, PyObject* rsum2,
                            PyObject* rsumsq2, PyObject* nobs2, PyObject* out, int64_t N, const Who& who) {
    const double* px = ptr<double>(ka::vector_arg(x, NPY_FLOAT64, false, N, who, "x"));
    const double* s1 = ptr<double>(ka::vector_arg(rsum1, NPY_FLOAT64, false, N, who, "rsum1"));
    const double* q1 = ptr<double>(ka::vector_arg(rsumsq1, NPY_FLOAT64, false, N, who, "rsumsq1"));
    const int64_t* n1 = ptr<int64_t>(ka::vector_arg(nobs1, NPY_INT64, false, N, who, "nobs1"));
    const double* s2 = ptr<double>(ka::vector_arg(rsum2, NPY_FLOAT64, false, N, who, "rsum2"));
    const double* q2 = ptr<double>(ka::vector_arg(rsumsq2, NPY_FLOAT64, false, N, who, "rsumsq2"));
    const int64_t* n2 = ptr<int64_t>(ka::vector_arg(nobs2, NPY_INT64, false, N, who, "nobs2"));
    double* po = ptr<double>(ka::vector_arg(out, NPY_FLOAT64, true, N, who, "out"));
    if (N <= 0) return;
    tmn::unlocked nogil;
    ds::delta_std_std(px, s1, q1, n1, s2, q2, n2, po, N);
}

// The statistics stand in for the sums of the other two kernels and arrive already computed. The
// counts are still needed next to them, so they must belong to the same step.
inline void checked_two_stats(PyObject* x, PyObject* stat1, PyObject* nobs1, PyObject* stat2, PyObject* nobs2,
                              PyObject* out, int64_t N, const Who& who) {
    const double* px = ptr<double>(ka::vector_arg(x, NPY_FLOAT64, false, N, who, "x"));
    const double* s1 = ptr<double>(ka::vector_arg(stat1, NPY_FLOAT64, false, N, who, "stat1"));
    const int64_t* n1 = ptr<int64_t>(ka::vector_arg(nobs1, NPY_INT64, false, N, who, "nobs1"));
    const double* s2 = ptr<double>(ka::vector_arg(stat2, NPY_FLOAT64, false, N, who, "stat2"));
    const int64_t* n2 = ptr<int64_t>(ka::vector_arg(nobs2, NPY_INT64, false, N, who, "nobs2"));
    double* po = ptr<double>(ka::vector_arg(out, NPY_FLOAT64, true, N, who, "out"));
    if (N <= 0) return;
    tmn::unlocked nogil;
    ds::delta_two_stats(px, s1, n1, s2, n2, po, N);
}

constexpr const char* kMeanMeanParams[] = {"x", "rsum1", "nobs1", "rsum2", "nobs2", "out", "N", "W1", "W2"};
constexpr const char* kStdStdParams[] = {"x",     "rsum1",   "rsumsq1", "nobs1", "rsum2", "rsumsq2",
                                         "nobs2", "out",     "N",       "W1",    "W2"};
constexpr const char* kTwoStatsParams[] = {"x", "stat1", "nobs1", "stat2", "nobs2", "out", "N", "W1", "W2"};

// W1 and W2 take no part; they must still be integers.
inline int64_t delta_n(PyObject* const* tail, const Who& who) {
    // Converted only for the error a non-integer raises; the value is dropped. The tail starts at
    // N, followed by W1 and W2.
    ka::as_i64(tail[1], who, "W1");
    ka::as_i64(tail[2], who, "W2");
    return ka::as_i64(tail[0], who, "N");
}

tmn::ref dispatch_mean_mean(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Who who{nullptr, "_dispatch_delta_mean_mean"};
    PyObject* a[9];
    ka::bind(who.fname, kMeanMeanParams, args, nargs, kwnames, a);
    // delta_n is evaluated before the function body starts, so a bad N, W1 or W2 is reported ahead
    // of a bad array. The tail begins at a[6], where the parameter list has N.
    checked_mean_mean(a[0], a[1], a[2], a[3], a[4], a[5], delta_n(a + 6, who), who);
    return ka::zero_ref();
}

tmn::ref dispatch_std_std(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Who who{nullptr, "_dispatch_delta_std_std"};
    PyObject* a[11];
    ka::bind(who.fname, kStdStdParams, args, nargs, kwnames, a);
    // The two sums of squares move the tail to a[8], two places later than in the mean pair.
    checked_std_std(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], delta_n(a + 8, who), who);
    return ka::zero_ref();
}

tmn::ref dispatch_two_stats(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Who who{nullptr, "_dispatch_delta_two_stats"};
    PyObject* a[9];
    ka::bind(who.fname, kTwoStatsParams, args, nargs, kwnames, a);
    checked_two_stats(a[0], a[1], a[2], a[3], a[4], a[5], delta_n(a + 6, who), who);
    return ka::zero_ref();
}

// ---------------------------------------------------------------- _RollingWindowState

inline const Who kWindowWho{nullptr, "_RollingWindowState"};

// Sets each attribute that read_win later requires. The flags start at zero, so a row not yet
// written carries no valid value. For a window of 20 and 500 slots the ring has shape (20, 500)
// and the sorted table (500, 20).
void window_init(py::object self, py::object window, py::object n_alloc, py::object use_sorted) {
    self.attr("window") = window;
    self.attr("n_alloc") = n_alloc;
    py::tuple shape = py::make_tuple(window, n_alloc);
    self.attr("ring") = zeros(shape, "float64");
    self.attr("valid_ring") = zeros(shape, "uint8");
    self.attr("nobs") = zeros(n_alloc, "int64");
    self.attr("running_sum") = zeros(n_alloc, "float64");
    self.attr("running_sum_sq") = zeros(n_alloc, "float64");
    self.attr("use_sorted") = use_sorted;
    const bool sorted = tmn::truthy(use_sorted);
    // Without the cache both attributes exist but are None. read_win looks at them only when
    // use_sorted is true, so the flag and the two arrays have to be changed together.
    self.attr("sorted_data") = sorted ? zeros(py::make_tuple(n_alloc, window), "float64") : py::none();
    self.attr("sorted_lens") = sorted ? zeros(n_alloc, "int64") : py::none();
    self.attr("head") = py::int_(0);
    self.attr("count") = py::int_(0);
}

constexpr const char* kXParam[] = {"self", "x"};

tmn::ref window_update(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Who who{nullptr, "_RollingWindowState.update"};
    PyObject* a[2];
    ka::bind("update", kXParam, args, nargs, kwnames, a);
    PyObject* const self = a[0];
    // Taken before the fields are read, so the position computed from head is still the next free
    // row when the kernel writes to it.
    WindowGuard guard(self);
    const Win v = read_win(self, who, kStateLabels, -1);
    // A wrong x is refused here, before any array is written, so the failed call leaves the window
    // at its previous step.
    const double* x = ptr<double>(ka::vector_arg(a[1], NPY_FLOAT64, false, v.N, who, "x"));
    if (!update_kernel(v).is_own()) {
        guard.release();  // the rebound kernel is Python code
        // An exception from the rebound kernel leaves the function before advance, so the counters
        // do not move. The original x object is handed over, not the pointer, because the kernel
        // receives Python arguments.
        py::object status = late_update(v, a[1]);
        advance(self, v);
        return tmn::ref::steal(status.release().ptr());
    }
    {
        tmn::unlocked nogil;
        update_nogil(v, x);
    }
    advance(self, v);
    return ka::zero_ref();
}

py::dict window_get_state(py::object self) {
    WindowGuard guard(self.ptr());
    py::dict st;
    for (const char* key : {"ring", "valid_ring", "nobs", "running_sum", "running_sum_sq"})
        st[key] = copy_of(self.attr(key));
    st["head"] = self.attr("head");
    st["count"] = self.attr("count");
    // The cache keys are present only when the window keeps one. A window with the cache can still
    // load a state that lacks them, because window_stage rebuilds both arrays from the ring.
    if (tmn::truthy(self.attr("use_sorted"))) {
        st["sorted_data"] = copy_of(self.attr("sorted_data"));
        st["sorted_lens"] = copy_of(self.attr("sorted_lens"));
    }
    return st;
}

// A saved window state checked against `self` and converted to its arrays,
// nothing of `self` changed: the arrays' types and shapes, the counters
// (count = min(head, window)), flags of 0 and 1 only, counts that are the
// number of flags, no NaN marked valid, no flag in a row not yet written;
// with the sorted cache, the cache as saved when it holds exactly the valid
// ring values, else rebuilt from the ring.
py::dict window_stage(py::handle self, py::handle state) {
    namespace stg = tmn::staging;
    stg::require_mapping(state);
    // Reading self first also verifies the receiving window, and gives the sizes and the cache
    // arrays that the state is measured against.
    const Win cur = read_win(self.ptr(), kWindowWho, kStateLabels, -1);
    py::dict st;
    for (const char* key : {"ring", "valid_ring", "nobs", "running_sum", "running_sum_sq"}) {
        py::str k(key);
        st[k] = stg::array(k, self.attr(key), stg::item(state, k));
    }
    py::str kh("head"), kc("count");
    py::int_ head = stg::integer(kh, stg::item(state, kh), 0, kMaxCounter);
    py::int_ count = stg::integer(kc, stg::item(state, kc), 0, cur.W);
    const int64_t h = head.cast<int64_t>(), c = count.cast<int64_t>();
    // Both counters move together from zero, so head determines count. With a window of 5, head 3
    // requires count 3 and head 12 requires count 5; any other pair would point the scans at the
    // wrong rows.
    if (c != (h < cur.W ? h : cur.W))
        tmn::raise(PyExc_ValueError, "State key 'count' is " + std::to_string(c) + "; expected " +
                                         std::to_string(h < cur.W ? h : cur.W) + " for head " + std::to_string(h) +
                                         " and window " + std::to_string(cur.W));
    st[kh] = head;
    st[kc] = count;
    const int64_t N = cur.N, W = cur.W;
    const Who sw{nullptr, "State"};
    const double* ring = ptr<double>(table(st["ring"].ptr(), NPY_FLOAT64, false, W, N, sw, "ring"));
    const uint8_t* valid = ptr<uint8_t>(table(st["valid_ring"].ptr(), NPY_UINT8, false, W, N, sw, "valid_ring"));
    const int64_t* nobs = ptr<int64_t>(ka::vector_arg(st["nobs"].ptr(), NPY_INT64, false, N, sw, "nobs"));
    int64_t at = 0;
    static const char* const faults[] = {"", "'valid_ring' holds a flag other than 0 or 1",
                                         "'ring' holds NaN where 'valid_ring' marks a value",
                                         "'nobs' is not the number of flags set in 'valid_ring'",
                                         "'valid_ring' marks a value in a row not yet written"};
    // ring_fault returns an index into the messages, 0 for no fault, and stores the place of the
    // fault in at. It gets the checked count c so that rows beyond it can be refused if they carry
    // a flag.
    if (const int f = N > 0 ? ds::ring_fault(ring, valid, nobs, N, W, c, &at) : 0) ka::refuse_state(faults[f], at);
    if (!cur.sorted) return st;
    py::str ks("sorted_data"), kl("sorted_lens");
    // Both keys are needed. If only one of them is in the state, it is ignored and the cache is
    // rebuilt, since the values and their lengths have meaning only together.
    const bool carried = tmn::contains(state, ks) && tmn::contains(state, kl);
    if (carried) {
        st[ks] = stg::array(ks, cur.hold[5].get(), stg::item(state, ks));
        st[kl] = stg::array(kl, cur.hold[6].get(), stg::item(state, kl));
    } else {
        st[ks] = zeros(py::handle(cur.hold[5].get()).attr("shape"), "float64");
        st[kl] = zeros(py::handle(cur.hold[6].get()).attr("shape"), "int64");
    }
    // With no slots there is nothing to compare or rebuild, and the staged arrays already have the
    // right shapes.
    if (N <= 0) return st;
    double* sd = ptr<double>(table(st[ks].ptr(), NPY_FLOAT64, true, N, W, sw, "sorted_data"));
    int64_t* sl = ptr<int64_t>(ka::vector_arg(st[kl].ptr(), NPY_INT64, true, N, sw, "sorted_lens"));
    if (carried) {
        std::vector<double> scratch(static_cast<size_t>(W));
        // A carried cache is compared with the ring instead of trusted, because later steps edit
        // it in place and would carry a wrong value along. A negative result means that no slot
        // differs.
        const int64_t bad = tmn::delta::sorted_mismatch(ring, valid, sd, sl, N, W, scratch.data());
        if (bad >= 0) ka::refuse_state("'sorted_data' and 'sorted_lens' do not hold the valid values of 'ring'", bad);
    } else {
        tmn::delta::rebuild_sorted(ring, valid, sd, sl, N, W);
    }
    return st;
}

// Expects the dictionary that window_stage made for this same window. The values are copied into
// the existing arrays, so the array objects keep their identity for anyone who holds them; only
// the counters are replaced as attributes.
void window_commit(py::handle self, py::dict st) {
    py::object copyto = g_np.attr("copyto");
    for (auto kv : st) {
        const std::string key = tmn::str(kv.first);
        if (key == "head" || key == "count") continue;
        copyto(self.attr(key.c_str()), kv.second);
    }
    self.attr("head") = st["head"];
    self.attr("count") = st["count"];
}

void window_set_state(py::object self, py::object state) {
    WindowGuard guard(self.ptr());
    // The stage runs to its end before the commit begins, so a refused state raises with the
    // window untouched. The guard spans both, which keeps a step from falling between the check
    // and the copy.
    window_commit(self, window_stage(self, state));
}

// Clears the arrays in place and keeps window and capacity. The counters have to go back together
// with the flags: a head left at its old value would no longer fit an empty ring.
void window_reset(py::object self) {
    WindowGuard guard(self.ptr());
    for (const char* key : {"ring", "valid_ring", "nobs", "running_sum", "running_sum_sq"})
        self.attr(key).attr("fill")(0);
    if (tmn::truthy(self.attr("use_sorted"))) {
        self.attr("sorted_data").attr("fill")(0.0);
        self.attr("sorted_lens").attr("fill")(0);
    }
    self.attr("head") = py::int_(0);
    self.attr("count") = py::int_(0);
}

// The grown arrays of a window state, by attribute name, built before
// anything is replaced; empty for the current capacity (which keeps the
// state as it is). A smaller capacity is refused.
std::vector<std::pair<const char*, py::object>> window_grown(py::handle self, py::handle new_n) {
    if (!tmn::staging::is_integer(new_n))
        tmn::raise(PyExc_TypeError, "resize() needs an integer capacity; got " + tmn::type_name(new_n));
    py::object old = self.attr("n_alloc");
    std::vector<std::pair<const char*, py::object>> out;
    // Returning no arrays is the signal for window_install to do nothing, so resizing to the
    // current capacity keeps the array objects.
    if (new_n.equal(old)) return out;
    if (new_n < old)
        tmn::raise(PyExc_ValueError, "A window cannot shrink from N_alloc=" + tmn::str(old) + " to " + tmn::str(new_n));
    py::object window = self.attr("window");
    py::object n = py::reinterpret_borrow<py::object>(new_n);
    // The flag is true for the two ring tables, whose capacity is the second axis, and false for
    // the arrays below, where the slots are the first axis.
    for (const char* key : {"ring", "valid_ring"})
        out.emplace_back(key, grown(self.attr(key), py::make_tuple(window, n), old, true));
    for (const char* key : {"running_sum", "running_sum_sq", "nobs"})
        out.emplace_back(key, grown(self.attr(key), n, old, false));
    if (tmn::truthy(self.attr("use_sorted"))) {
        out.emplace_back("sorted_data", grown(self.attr("sorted_data"), py::make_tuple(n, window), old, false));
        out.emplace_back("sorted_lens", grown(self.attr("sorted_lens"), n, old, false));
    }
    return out;
}

// The arrays and n_alloc must change under one hold of the window's lock, because read_win checks
// each array against n_alloc and would refuse a half-replaced window. Allocation has already
// happened in window_grown, so a lack of memory shows before the first replacement.
void window_install(py::handle self, std::vector<std::pair<const char*, py::object>>& g, py::handle new_n) {
    if (g.empty()) return;
    for (auto& [key, arr] : g) self.attr(key) = arr;
    self.attr("n_alloc") = new_n;
}

void window_resize(py::object self, py::object new_n) {
    WindowGuard guard(self.ptr());
    auto g = window_grown(self, new_n);
    window_install(self, g, new_n);
}

void window_rebuild_sorted(py::object self) {
    WindowGuard guard(self.ptr());
    const Win v = read_win(self.ptr(), kWindowWho, kStateLabels, -1);
    // Without the cache the pointers sd and sl are null, so the rebuild must not be reached.
    if (!v.sorted) tmn::raise(PyExc_ValueError, "_rebuild_sorted needs the sorted cache; use_sorted is false");
    if (v.N <= 0) return;
    tmn::unlocked nogil;
    tmn::delta::rebuild_sorted(v.a.ring, v.a.valid, v.sd, v.sl, v.N, v.W);
}

constexpr const char* kJParam[] = {"self", "j"};

tmn::ref window_median(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Who who{nullptr, "_RollingWindowState.median"};
    PyObject* a[2];
    ka::bind("median", kJParam, args, nargs, kwnames, a);
    WindowGuard guard(a[0]);
    const Win v = read_win(a[0], who, kStateLabels, -1);
    const int64_t j = ka::as_i64(a[1], who, "j");
    // Indexes do not wrap as in Python: with 4 slots, 0 to 3 are accepted and -1 raises
    // IndexError. The test also keeps the direct reads below inside the arrays.
    if (j < 0 || j >= v.N)
        tmn::raise(PyExc_IndexError, "instrument index " + std::to_string(j) + " out of range [0, " +
                                         std::to_string(v.N) + ")");
    double out = ds::kNaN;
    if (v.sorted) {
        // The stored length is limited to W, so the read stays inside the slot's own row of the
        // table. A length below 1 leaves the result at NaN.
        const int64_t len = v.sl[j] > v.W ? v.W : v.sl[j];
        if (len >= 1) out = ds::order_statistic(v.sd + j * v.W, len, 2);
    } else {
        // One instrument's column: its own pass over the ring rows.
        std::vector<double> scratch(static_cast<size_t>(v.W));
        const int64_t eff = v.count < v.W ? v.count : v.W;
        // With no filled rows there is no oldest row to ask for, and the loop below does not run;
        // the result stays NaN.
        const int64_t first = eff > 0 ? ds::oldest_row(v.head, v.W, eff) : 0;
        int64_t m = 0;
        for (int64_t k = 0; k < eff; ++k) {
            // Walks from the oldest row and wraps at the end of the ring: with W = 5, first = 3
            // and eff = 5 the rows are 3, 4, 0, 1, 2.
            const int64_t r = (first + k) % v.W;
            // Only flagged entries are collected, so m is the number of valid values, which may be
            // less than eff, and the sort covers just those m entries.
            if (v.a.valid[r * v.N + j] != 0) scratch[m++] = v.a.ring[r * v.N + j];
        }
        if (m > 0) {
            std::sort(scratch.begin(), scratch.begin() + m, tmn::delta::ascending);
            out = ds::order_statistic(scratch.data(), m, 2);
        }
    }
    PyObject* r = PyFloat_FromDouble(out);
    if (!r) throw py::error_already_set();
    return tmn::ref::steal(r);
}

// median_all, min_all, max_all (scratch): one statistic per slot into the
// caller's vector of at least n_alloc entries.
template <Kind K>
tmn::ref window_whole(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const params[] = {"self", "scratch"};
    static const Who who{nullptr, K == Kind::Median ? "_RollingWindowState.median_all"
                                  : K == Kind::Min  ? "_RollingWindowState.min_all"
                                                    : "_RollingWindowState.max_all"};
    PyObject* a[2];
    ka::bind(K == Kind::Median ? "median_all" : K == Kind::Min ? "min_all" : "max_all", params, args, nargs,
             kwnames, a);
    WindowGuard guard(a[0]);
    const Win v = read_win(a[0], who, kStateLabels, -1);
    double* out = ptr<double>(ka::vector_arg(a[1], NPY_FLOAT64, true, v.N, who, "scratch"));
    if (!own_whole_kernel(v, int(K))) {
        guard.release();  // the rebound kernel is Python code
        // The dereference relies on own_whole_kernel having returned false, which happens only for
        // an existing kernel. v still holds references to the arrays, so they outlive the released
        // guard.
        late_whole(*whole_kernel(v, int(K)), v, int(K), a[1]);
        return tmn::ref::borrow(Py_None);
    }
    // Only a median without the cache needs working space of W values; the other statistics get an
    // empty vector.
    std::vector<double> scratch(needs_scratch(v, int(K)) ? static_cast<size_t>(v.W) : 0);
    tmn::unlocked nogil;
    statistic_nogil(v, int(K), out, v.head, v.count, scratch.data());
    return tmn::ref::borrow(Py_None);
}

// ---------------------------------------------------------------- _DualSpanDeltaBase

void delta_base_init(py::object self, py::object window, py::object n_alloc, py::object window2, py::kwargs kwargs) {
    check_span("Window ", window);
    check_span("Window2 ", window2);
    py::dict kw(kwargs);
    // Set after the keyword arguments are copied, so the positional capacity wins over an N_alloc
    // among them.
    kw["N_alloc"] = n_alloc;
    // The two-argument form names the class explicitly, since there is no Python class body here
    // from which super() could take it. The search continues after _DualSpanDeltaBase in the
    // instance's own method order.
    tmn::builtins().attr("super")(g_delta_base, self).attr("__init__")(**kw);
    self.attr("window") = window;
    self.attr("_window2") = window2;
    // Holds the first window's statistic for pairs that go through the two-stat kernel. A step
    // fills it before reading it, so its initial contents do not matter.
    self.attr("_scratch1") = empty_f64(n_alloc);
    self.attr("_scratch2") = empty_f64(n_alloc);
    py::handle type(reinterpret_cast<PyObject*>(g_window_type));
    // The kinds are read during construction, so they must already be available on the class or
    // the instance. They decide whether each window gets a cache: a "mean" and "median" pair gives
    // one only to the second window.
    const bool s1 = keeps_sorted(kind_of(py::object(self.attr("_stat_w1_kind")).ptr()));
    const bool s2 = keeps_sorted(kind_of(py::object(self.attr("_stat_w2_kind")).ptr()));
    self.attr("_w1") = type(window, n_alloc, py::bool_(s1));
    self.attr("_w2") = type(window2, n_alloc, py::bool_(s2));
}

// The documented road, by attribute: each window's update, then the delta
// kernel of the pair or `_compute_stat` on both windows and the two-stat
// kernel.
[[gnu::cold, gnu::noinline]] inline tmn::ref delta_compute_by_attribute(const ka::ComputeRef& ref_call,
                                                                        py::handle w1, py::handle w2) {
    const Who& who = ref_call.who;
    struct {
        py::handle self, x;
        PyObject* out;
    } call{ref_call.self, ref_call.x.get(), ref_call.out};
    // Both windows are updated before either status is looked at. A status other than 0 is then
    // returned as the step's result, the first window's taking precedence, and no delta is
    // computed.
    py::object c1 = ka::get(w1, names.update)(call.x);
    py::object c2 = ka::get(w2, names.update)(call.x);
    if (status_of(c1) != 0) return tmn::ref::steal(c1.release().ptr());
    if (status_of(c2) != 0) return tmn::ref::steal(c2.release().ptr());
    py::object k1 = ka::get(call.self, names.kind1), k2 = ka::get(call.self, names.kind2);
    const int64_t N = ka::as_i64(ka::get(call.self, names.op_n_alloc).ptr(), who, "_n_alloc");
    // An unknown kind gives -1 here without an error and falls through to _compute_stat, so a
    // class that overrides that method can use kinds of its own. The native road refuses them in
    // DeltaStep.
    const int a = kind_of(k1.ptr()), b = kind_of(k2.ptr());
    auto w = [](py::handle win, PyObject* attr) { return ka::get(win, attr); };
    // A delta kernel rebound in the module: called with the step's arguments.
    auto late = [&](const tmn::LateBound& k, std::initializer_list<py::handle> arrays) {
        std::vector<py::handle> argv(arrays);
        const py::object n = ka::get(call.self, names.op_n_alloc), w1n = ka::get(call.self, names.window),
                         w2n = ka::get(call.self, names.window2);
        // Completes the parameter lists, which end in N, W1, W2. The vector holds bare handles;
        // the three objects above and the temporaries in the caller's expression keep them alive
        // until the kernel returns.
        argv.insert(argv.end(), {n, w1n, w2n});
        return k.call(argv.data(), argv.size());
    };
    if (a == int(Kind::Mean) && b == int(Kind::Mean) && !g_late.mean_mean.is_own()) {
        return late_status(late(g_late.mean_mean, {call.x, w(w1, names.running_sum), w(w1, names.nobs),
                                                   w(w2, names.running_sum), w(w2, names.nobs), call.out}));
    } else if (a == int(Kind::Std) && b == int(Kind::Std) && !g_late.std_std.is_own()) {
        return late_status(late(g_late.std_std, {call.x, w(w1, names.running_sum), w(w1, names.running_sum_sq),
                                                 w(w1, names.nobs), w(w2, names.running_sum),
                                                 w(w2, names.running_sum_sq), w(w2, names.nobs), call.out}));
    }
    if (a == int(Kind::Mean) && b == int(Kind::Mean)) {
        // The arrays fetched by w() are temporaries that live until the whole call ends, which
        // covers the time the kernel runs on their memory without the interpreter lock.
        checked_mean_mean(call.x.ptr(), w(w1, names.running_sum).ptr(), w(w1, names.nobs).ptr(),
                          w(w2, names.running_sum).ptr(), w(w2, names.nobs).ptr(), call.out, N, who);
    } else if (a == int(Kind::Std) && b == int(Kind::Std)) {
        checked_std_std(call.x.ptr(), w(w1, names.running_sum).ptr(), w(w1, names.running_sum_sq).ptr(),
                        w(w1, names.nobs).ptr(), w(w2, names.running_sum).ptr(), w(w2, names.running_sum_sq).ptr(),
                        w(w2, names.nobs).ptr(), call.out, N, who);
    } else {
        py::object s1 = ka::get(call.self, names.scratch1), s2 = ka::get(call.self, names.scratch2);
        // Looked up on the instance, so an override in a subclass or in the instance dictionary is
        // the one that runs. It must come after both updates, because it reads the windows as they
        // stand.
        py::object stat = ka::get(call.self, names.compute_stat);
        stat(w1, k1, s1);
        stat(w2, k2, s2);
        if (!g_late.two_stats.is_own())
            return late_status(late(g_late.two_stats, {call.x, s1, w(w1, names.nobs), s2, w(w2, names.nobs), call.out}));
        checked_two_stats(call.x.ptr(), s1.ptr(), w(w1, names.nobs).ptr(), s2.ptr(), w(w2, names.nobs).ptr(),
                          call.out, N, who);
    }
    return ka::zero_ref();
}

// One native step of a delta operator over its two own windows: the
// operator's kinds, capacity, row and output buffer, both windows and the
// scratch vectors read and checked in this order, as compute reads them.
struct DeltaStep {
    // Snapshots from before the step. They also own the references to the windows' arrays, so this
    // object has to outlive run.
    Win a, b;
    bool mean_pair = false, std_pair = false;
    int k1 = 0, k2 = 0;
    int64_t N = 0;
    const double* x = nullptr;
    double* out = nullptr;
    // Keep the operator's scratch arrays alive behind s1 and s2; empty for the mean and deviation
    // pairs, which do not use them.
    tmn::ref hold1, hold2;
    double *s1 = nullptr, *s2 = nullptr;
    std::vector<double> m1, m2;

    // Performs the step's checks and writes to no array, so an exception here leaves both windows,
    // the output and the counters as they were.
    DeltaStep(PyObject* self, PyObject* w1, PyObject* w2, PyObject* x_obj, PyObject* out_obj, const Who& who) {
        k1 = kind_or_fail(ka::get_ref(self, names.kind1).get(), who);
        k2 = kind_or_fail(ka::get_ref(self, names.kind2).get(), who);
        N = nonneg(ka::get_ref(self, names.op_n_alloc).get(), who, "_n_alloc");
        x = ptr<double>(ka::vector_arg(x_obj, NPY_FLOAT64, false, N, who, "x"));
        out = ptr<double>(ka::vector_arg(out_obj, NPY_FLOAT64, true, N, who, "output_buf"));
        a = read_win(w1, who, kW1Labels, N);
        b = read_win(w2, who, kW2Labels, N);
        mean_pair = k1 == int(Kind::Mean) && k2 == int(Kind::Mean);
        std_pair = k1 == int(Kind::Std) && k2 == int(Kind::Std);
        // The two matching pairs compute the delta straight from the sums. Other combinations,
        // mean with deviation included, need each statistic stored first, so only they require the
        // scratch vectors to be present and of the right size.
        if (!mean_pair && !std_pair) {
            hold1 = ka::get_ref(self, names.scratch1);
            hold2 = ka::get_ref(self, names.scratch2);
            s1 = ptr<double>(ka::vector_arg(hold1.get(), NPY_FLOAT64, true, N, who, "_scratch1"));
            s2 = ptr<double>(ka::vector_arg(hold2.get(), NPY_FLOAT64, true, N, who, "_scratch2"));
        }
        m1.resize(needs_scratch(a, k1) ? static_cast<size_t>(a.W) : 0);
        m2.resize(needs_scratch(b, k2) ? static_cast<size_t>(b.W) : 0);
    }

    // The row x into both windows and the delta into out (no Python object
    // touched); the counters are left for the caller to advance.
    void run(const double* xr, double* o) {
        if (N <= 0) return;
        // The single pass needs equal kinds, no cache to maintain and two different rings. If one
        // ring serves both windows, or either keeps the sorted cache, the updates run one after
        // the other below.
        if ((mean_pair || std_pair) && !a.sorted && !b.sorted && a.a.ring != b.a.ring) {
            // One pass over the slots for both windows and the delta.
            const ds::Side sa = side(a), sb = side(b);
            const bool broken = mean_pair ? ds::fused_pair_step<false>(xr, sa, sb, o, N)
                                          : ds::fused_pair_step<true>(xr, sa, sb, o, N);
            // On this result the sums of both windows are rebuilt from their rings. The delta
            // already in o came from the sums before that, so it is computed again.
            if (broken) {
                ds::heal_sums(a.a.ring, a.a.valid, a.a.rsum, a.a.rsumsq, N, a.W);
                ds::heal_sums(b.a.ring, b.a.valid, b.a.rsum, b.a.rsumsq, N, b.W);
                delta_pair(mean_pair, xr, a, b, o, N);
            }
        } else {
            update_nogil(a, xr);
            update_nogil(b, xr);
            if (mean_pair || std_pair) {
                delta_pair(mean_pair, xr, a, b, o, N);
            } else {
                // The new row is in the ring but the Python counters have not moved, so the later
                // values are passed. With a window of 5, head 3 and count 3, the statistic gets 4
                // and 4; the old values would describe the window without this step's row.
                statistic_nogil(a, k1, s1, a.next_head(), a.next_count(), m1.data());
                statistic_nogil(b, k2, s2, b.next_head(), b.next_count(), m2.data());
                ds::delta_two_stats(xr, s1, a.a.nobs, s2, b.a.nobs, o, N);
            }
        }
    }
};

// Every kernel the step runs is the one the module bound at load.
inline bool own_delta_kernels(const DeltaStep& d) {
    if (!update_kernel(d.a).is_own() || !update_kernel(d.b).is_own()) return false;
    if (d.mean_pair) return g_late.mean_mean.is_own();
    if (d.std_pair) return g_late.std_std.is_own();
    return own_whole_kernel(d.a, d.k1) && own_whole_kernel(d.b, d.k2) && g_late.two_stats.is_own();
}

// The windows compute steps natively: its own kind of window, and the
// base's `_compute_stat`, which the instance does not replace in its own
// dictionary (where attribute lookup finds it first).
inline bool native_delta(PyObject* self, PyObject* w1, PyObject* w2) {
    // The type lookup follows the class order without running descriptors and returns null without
    // an exception when nothing is found. It does not see the instance's own dictionary, which is
    // why that is tested separately.
    return Py_TYPE(w1) == g_window_type && Py_TYPE(w2) == g_window_type &&
           _PyType_Lookup(Py_TYPE(self), names.compute_stat) == g_own_compute_stat &&
           !tmn::instance_shadows(self, {names.compute_stat});
}

tmn::ref delta_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const ka::ComputeRef call = ka::compute_ref(args, nargs, kwnames);
    // Held for the whole step and taken before the window locks, the order that the other operator
    // methods follow as well. It keeps a resize or a restored state from coming between the reads
    // and the final counters.
    tmn::StepGuard step(call.self);
    // Own references, so the two window objects stay alive through the step even if the attributes
    // are assigned anew meanwhile.
    const tmn::ref w1 = ka::get_ref(call.self, names.w1), w2 = ka::get_ref(call.self, names.w2);
    if (!native_delta(call.self, w1.get(), w2.get())) return delta_compute_by_attribute(call, w1.get(), w2.get());
    WindowGuard windows(w1.get(), w2.get());
    DeltaStep d(call.self, w1.get(), w2.get(), call.x.get(), call.out, call.who);
    // Nothing has been written yet at this point, so the attribute road can start the same step
    // from the beginning without counting the row twice.
    if (!own_delta_kernels(d)) {
        windows.release();  // the documented road runs the windows' own methods, which lock them
        return delta_compute_by_attribute(call, w1.get(), w2.get());
    }
    {
        tmn::unlocked nogil;
        d.run(d.x, d.out);
    }
    // Both counters move only after run has finished for both windows, and after the block above
    // has taken the interpreter lock back.
    advance(w1.get(), d.a);
    advance(w2.get(), d.b);
    return ka::zero_ref();
}

constexpr const char* kStatParams[] = {"self", "w", "kind", "scratch"};

// _compute_stat(w, kind, scratch): mean and deviation from the window's
// running sums; minimum, maximum and median through the window's own
// whole-window methods.
// The whole-window method `name(scratch)` of the window `w`.
[[gnu::cold, gnu::noinline]] inline void whole_window_call(PyObject* w, PyObject* name, PyObject* scratch) {
    ka::get(w, name)(py::handle(scratch));
}

tmn::ref compute_stat(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[4];
    ka::bind("_compute_stat", kStatParams, args, nargs, kwnames, a);
    const Who who{a[0], nullptr};
    PyObject* const w = a[1];
    const int kind = kind_or_fail(a[2], who);
    // No guard is taken on this branch, because the window's method takes its own lock. Calling it
    // by name lets another window type supply its own version.
    if (keeps_sorted(kind)) {
        // Indexed by the Kind value. Mean 0 and Std 1 have no entry and cannot get here, since
        // keeps_sorted is false for them.
        static PyObject* methods[] = {nullptr, nullptr, ka::intern("min_all"), ka::intern("max_all"),
                                      ka::intern("median_all")};
        whole_window_call(w, methods[kind], a[3]);
        return tmn::ref::borrow(Py_None);
    }
    WindowGuard guard(w);
    const int64_t N = ka::attr_i64(w, names.n_alloc, who, "w.n_alloc");
    const tmn::ref rsum = ka::get_ref(w, names.running_sum), nobs = ka::get_ref(w, names.nobs);
    // Fetched only for the deviation. Its absence leaves q null, and that null selects the mean
    // further down.
    const tmn::ref rsumsq = kind == int(Kind::Std) ? ka::get_ref(w, names.running_sum_sq) : tmn::ref();
    const double* s = ptr<double>(ka::vector_arg(rsum.get(), NPY_FLOAT64, false, N, who, "w.running_sum"));
    const int64_t* n = ptr<int64_t>(ka::vector_arg(nobs.get(), NPY_INT64, false, N, who, "w.nobs"));
    const double* q = rsumsq ? ptr<double>(ka::vector_arg(rsumsq.get(), NPY_FLOAT64, false, N, who, "w.running_sum_sq")) : nullptr;
    double* out = ptr<double>(ka::vector_arg(a[3], NPY_FLOAT64, true, N, who, "scratch"));
    if (N <= 0) return tmn::ref::borrow(Py_None);
    tmn::unlocked nogil;
    if (q)
        ds::std_from_sums(s, q, n, out, N);
    else
        ds::mean_from_sums(s, n, out, N);
    return tmn::ref::borrow(Py_None);
}

py::dict delta_get_state(py::object self) {
    // Keeps a step of this operator from running between the two calls, so both saved windows
    // belong to the same step. Each window's method takes its own lock inside.
    tmn::StepGuard step(self);
    py::dict st;
    st["w1"] = self.attr("_w1").attr("get_state")();
    st["w2"] = self.attr("_w2").attr("get_state")();
    return st;
}

// Both windows are checked before either changes (for this module's own
// window objects; others are restored one after the other).
void delta_set_state(py::object self, py::object state) {
    tmn::StepGuard step(self);
    tmn::staging::require_mapping(state);
    py::object w1 = self.attr("_w1"), w2 = self.attr("_w2");
    py::object s1 = item(state, "w1");
    if (Py_TYPE(w1.ptr()) != g_window_type || Py_TYPE(w2.ptr()) != g_window_type) {
        w1.attr("set_state")(s1);
        w2.attr("set_state")(item(state, "w2"));
        return;
    }
    // One guard covers the checks and the copies of both windows, so no direct update of either
    // can slip in between. Stage and commit are called as functions here, not through set_state.
    WindowGuard windows(w1.ptr(), w2.ptr());
    py::dict a = window_stage(w1, s1);
    py::dict b = window_stage(w2, item(state, "w2"));
    window_commit(w1, a);
    window_commit(w2, b);
}

void delta_reset(py::object self) {
    tmn::StepGuard step(self);
    // Called by attribute, so windows of another type are cleared by their own method. The step
    // lock keeps compute from seeing one window cleared and the other not.
    self.attr("_w1").attr("reset")();
    self.attr("_w2").attr("reset")();
}

void delta_resize(py::object self, py::object new_n) {
    tmn::StepGuard step(self);
    check_growth(self.attr("_n_alloc"), new_n);
    py::object w1 = self.attr("_w1"), w2 = self.attr("_w2");
    if (Py_TYPE(w1.ptr()) == g_window_type && Py_TYPE(w2.ptr()) == g_window_type) {
        WindowGuard windows(w1.ptr(), w2.ptr());
        // All new arrays of both windows and the three buffers are built before the first one is
        // installed. A refused capacity or failed allocation therefore leaves the operator at its
        // old size.
        auto g1 = window_grown(w1, new_n);
        auto g2 = window_grown(w2, new_n);
        py::object out = empty_f64(new_n), s1 = empty_f64(new_n), s2 = empty_f64(new_n);
        window_install(w1, g1, new_n);
        window_install(w2, g2, new_n);
        self.attr("_output_buf") = out;
        self.attr("_scratch1") = s1;
        self.attr("_scratch2") = s2;
    } else {
        // Other window types offer only their own resize, so they grow one after the other, and an
        // exception from the second leaves the first already grown.
        w1.attr("resize")(new_n);
        w2.attr("resize")(new_n);
        self.attr("_output_buf") = empty_f64(new_n);
        self.attr("_scratch1") = empty_f64(new_n);
        self.attr("_scratch2") = empty_f64(new_n);
    }
    // Set last, after everything it describes. The next native step compares it with both windows'
    // n_alloc and with the lengths of the buffers.
    self.attr("_n_alloc") = new_n;
}

// A slot is ready once both windows hold at least one valid value for it. Counts of [3, 0, 2] and
// [1, 1, 0] give [True, False, False].
py::object delta_inst_ready(py::object self) {
    py::object n1 = self.attr("_w1").attr("nobs"), n2 = self.attr("_w2").attr("nobs");
    return elementwise(n1, Py_GE, 1.0) & elementwise(n2, Py_GE, 1.0);
}

}  // namespace dual_span_module
