// The ticks module's numpy translation unit: the module-level kernels, the
// operators' `compute` hooks and the checks of a state before it is
// restored. Every array a kernel touches is checked against N, W and `pos`
// before the interpreter lock is released, so a crafted state or argument
// is refused, never read or written out of bounds.
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "kernels/tick_kernels.hpp"
#include "py/kernel_args.hpp"
#include "py/lane_fixed.hpp"
#include "py/lane_window.hpp"
#include "py/pyhelpers.hpp"
#include "py/rotation_lane.hpp"
#include "py/state_staging.hpp"
#include "py/step_lock.hpp"
#include "ticks.hpp"

namespace tmn::ticks {

namespace ka = tmn::kargs;
using ka::Who;

namespace {

// How a kernel parameter is checked: a read-only row, a writeable vector of
// floats or counts, a ring of values or flags, the output row.
enum class Role { In, F64, I64, RingF64, RingU8, Out };

// The role follows from the parameter name alone, so the exact names are tested before the suffix:
// "valid_ring" also ends in "_ring" and would otherwise be taken for a ring of doubles. A name
// that matches nothing falls through to F64, so a new integer or flag array must be listed here or
// it is checked against the wrong element type.
Role role_of(const std::string& name) {
    if (name == "x" || name == "seeded") return Role::In;
    if (name == "out") return Role::Out;
    if (name == "valid_ring" || name == "delta_valid_ring") return Role::RingU8;
    // The length test comes first because the subtraction is unsigned and would wrap for a short
    // name. For "gain_ring", nine characters long, the comparison starts at index 4 and finds
    // "_ring". The bare name "ring" is too short for this test and has its own line.
    if (name.size() > 5 && name.compare(name.size() - 5, 5, "_ring") == 0) return Role::RingF64;
    if (name == "ring") return Role::RingF64;
    if (name == "nobs" || name == "delta_nobs" || name == "nan_count" || name == "inf_count" ||
        name == "gain_count" || name == "loss_count")
        return Role::I64;
    return Role::F64;
}

// This is the capacity of the fixed arrays in Views and InstanceArrays. Pct has the longest list
// and fills all 14 slots. The loops that fill these arrays run to the size of the list without
// comparing it to this bound, so a longer list needs a larger value here.
constexpr int kMaxArrays = 14;

// Parameters of each kernel: its arrays, N, W, pos, count (and kind_code).
constexpr size_t param_count(Op op) {
    // The count must be known at compile time because dispatch sizes its argument array with it.
    // The default of 12 covers the operators with one accumulator: six shared arrays, the
    // accumulator and `out` make 8, and N, W, pos and count make 12. Pct has 14 arrays, those four
    // and kind_code, which gives 19.
    switch (op) {
        case Op::NullsSum: return 8;
        case Op::Pct: return 19;
        case Op::Ratio:
        case Op::Net: return 13;
        case Op::Turnover: return 14;
        case Op::Rsi: return 17;
        default: return 12;
    }
}

// `arrays`, `roles` and `attrs` run in parallel: index k means the same parameter in all three,
// and also in Views::p and InstanceArrays::objs. `params` starts with the same names and then goes
// on with the scalars.
struct OpInfo {
    const char* kernel;
    std::vector<const char*> arrays;  // array parameters in kernel order, `out` last
    bool kind;                        // kind_code after count
    std::vector<const char*> params;  // every parameter, for binding
    std::vector<Role> roles;
    std::vector<PyObject*> attrs;     // the instance attribute of each array (null: x, out)
};

// The table is built on the first call, not at load time, because the attribute names it interns
// are Python strings and need a running interpreter. The static local is initialised once and
// later calls return the same table.
std::array<OpInfo, kOpCount>& infos() {
    static std::array<OpInfo, kOpCount> table = [] {
        std::array<OpInfo, kOpCount> t;
        auto set = [&t](Op op, const char* kernel, std::vector<const char*> arrays, bool kind) {
            OpInfo& i = t[static_cast<int>(op)];
            i.kernel = kernel;
            // After this move the parameter `arrays` must not be read again, so the rest of the
            // lambda works from `i.arrays`.
            i.arrays = std::move(arrays);
            i.kind = kind;
            i.params = i.arrays;
            for (const char* p : {"N", "W", "pos", "count"}) i.params.push_back(p);
            if (kind) i.params.push_back("kind_code");
            // dispatch views `params` as a C array of exactly param_count entries, so a shorter
            // list would be read past its end. For NullsSum, 4 arrays and 4 scalars must give 8.
            // Throwing leaves the static table uninitialised, and the next call tries to build it
            // again.
            if (i.params.size() != param_count(op)) throw std::logic_error("tick kernel table out of step");
            for (const char* a : i.arrays) {
                i.roles.push_back(role_of(a));
                const std::string n(a);
                // An instance keeps an array under the parameter name with a leading underscore,
                // so "valid_ring" is read from `_valid_ring`. `x` and `out` belong to the step and
                // not to the instance, and the null entry marks them for instance_arrays and
                // lane_bind.
                i.attrs.push_back(n == "x" || n == "out" ? nullptr : ka::intern(("_" + n).c_str()));
            }
        };
        // These six names take positions 0 to 5 in the operators built with `delta`, and
        // run_kernel addresses them by those numbers. The operator's own arrays start at 6 and
        // `out` follows them, at 7, 8 or 9 depending on how many there are.
        const char* delta_base[] = {"x", "delta_ring", "valid_ring", "prev_value", "has_prev", "nobs"};
        auto delta = [&](std::initializer_list<const char*> own) {
            std::vector<const char*> v(std::begin(delta_base), std::end(delta_base));
            v.insert(v.end(), own);
            v.push_back("out");
            return v;
        };
        set(Op::NullsSum, "_dispatch_nulls_sum", {"x", "valid_ring", "nobs", "out"}, false);
        set(Op::Pct, "_dispatch_tick_pct",
            {"x", "ring", "valid_ring", "nobs", "delta_ring", "delta_valid_ring", "delta_nobs", "prev_value",
             "has_prev", "up_count", "down_count", "running_sum", "running_abs_sum", "out"},
            true);
        set(Op::CountUp, "_dispatch_count_upticks", delta({"up_count"}), false);
        set(Op::CountDown, "_dispatch_count_downticks", delta({"down_count"}), false);
        set(Op::SumUp, "_dispatch_sum_upticks", delta({"sum_up"}), false);
        set(Op::SumDown, "_dispatch_sum_downticks", delta({"sum_down"}), false);
        set(Op::Ratio, "_dispatch_count_ratiotick", delta({"up_count", "down_count"}), false);
        set(Op::Net, "_dispatch_count_nettick", delta({"up_count", "down_count"}), false);
        set(Op::Turnover, "_dispatch_turnover_rate", delta({"sum_abs_change", "nan_count", "inf_count"}), false);
        set(Op::Rsi, "_dispatch_rsi",
            {"x", "valid_ring", "prev_value", "has_prev", "nobs", "gain_ring", "loss_ring", "avg_gain", "avg_loss",
             "seeded", "gain_count", "loss_count", "out"},
            false);
        return t;
    }();
    return table;
}

const OpInfo& info(Op op) { return infos()[static_cast<int>(op)]; }

std::string text(int64_t v) { return std::to_string(v); }

// A ring the kernels address as W rows of N slots: at least W * N cells.
void need_cells(PyArrayObject* a, int64_t W, int64_t N, const Who& who, const char* what) {
    // Dividing the size avoids the product W * N, which could overflow for a huge W. With 10 cells
    // and N = 3 the quotient is 3, so W = 3 passes with 9 cells and W = 4 is refused. N must be
    // positive, which the caller tests. The total number of cells is compared here, not the two
    // dimensions.
    const npy_intp size = PyArray_SIZE(a);
    if (W > size / N)
        ka::fail(PyExc_ValueError, who, std::string(what) + " must hold at least " + text(W) + " rows of " + text(N) +
                                            " slots; got " + ka::describe(reinterpret_cast<PyObject*>(a)));
}

// The pointers are borrowed from the arrays and keep nothing alive. Whoever holds a Views must
// also hold the array objects for as long as a kernel may use it.
struct Views {
    void* p[kMaxArrays];
};

// Every array of `op` checked (element type, rank, layout, writeability and,
// when there is work, size) before any is touched.
Views checked(const OpInfo& op, PyObject* const* objs, int64_t N, int64_t W, int64_t pos, int64_t count,
              const Who& who) {
    // The limits on the window, position and count matter once there are columns to process. With
    // N at zero or below, the arrays are still checked for type, rank and writeability, but not
    // for size.
    if (N > 0) {
        ka::need_window(W, who);
        ka::need_pos(pos, W, who);
        ka::need_count(count, W, who);
    }
    Views v;
    for (size_t k = 0; k < op.arrays.size(); ++k) {
        const char* what = op.arrays[k];
        PyArrayObject* a = nullptr;
        // The number after the element type is the required rank, 1 for vectors and 2 for rings,
        // and the flag after it asks for a writeable array. Only the In role passes false, so a
        // read-only input row is accepted.
        switch (op.roles[k]) {
            case Role::In: a = ka::typed(objs[k], NPY_FLOAT64, 1, false, who, what); break;
            case Role::F64:
            case Role::Out: a = ka::typed(objs[k], NPY_FLOAT64, 1, true, who, what); break;
            case Role::I64: a = ka::typed(objs[k], NPY_INT64, 1, true, who, what); break;
            case Role::RingF64: a = ka::typed(objs[k], NPY_FLOAT64, 2, true, who, what); break;
            case Role::RingU8: a = ka::typed(objs[k], NPY_UINT8, 2, true, who, what); break;
        }
        if (N > 0) {
            if (op.roles[k] == Role::RingF64 || op.roles[k] == Role::RingU8)
                need_cells(a, W, N, who, what);
            else
                ka::need_len(a, N, who, what);
        }
        v.p[k] = PyArray_DATA(a);
    }
    return v;
}

// The cast is unchecked, so T has to agree with the role that `checked` tested at position k:
// double for In, F64, RingF64 and Out, int64_t for I64 and uint8_t for RingU8.
template <typename T>
T* at(const Views& v, int k) {
    return static_cast<T*>(v.p[k]);
}

// The kernel of `op` over checked views (touches no Python object).
void run_kernel(Op op, const Views& v, int64_t N, int64_t W, int64_t pos, int64_t count, int32_t kind) {
    using namespace tmn::tick;
    // The numbers given to `at` are positions in the array lists that `infos` builds. Reordering a
    // list there without renumbering here still compiles, and hands a kernel the wrong array.
    switch (op) {
        case Op::NullsSum:
            nulls_sum(at<double>(v, 0), at<uint8_t>(v, 1), at<int64_t>(v, 2), at<double>(v, 3), N, W, pos, count);
            break;
        case Op::Pct: {
            // Views 1 to 12 fill the struct in table order. The input row at 0 and the output row
            // at 13 are passed separately.
            const PctArrays a{at<double>(v, 1),  at<uint8_t>(v, 2), at<int64_t>(v, 3), at<double>(v, 4),
                              at<uint8_t>(v, 5), at<int64_t>(v, 6), at<double>(v, 7), at<double>(v, 8),
                              at<double>(v, 9),  at<double>(v, 10), at<double>(v, 11), at<double>(v, 12)};
            tick_pct(at<double>(v, 0), a, at<double>(v, 13), N, W, pos, count, kind);
            break;
        }
        case Op::CountUp:
        case Op::CountDown:
        case Op::Ratio:
        case Op::Net: {
            // The four counting operators share views 0 to 5. CountUp and CountDown keep one
            // count, at view 6, with the output at 7, and pass null for the count they lack. Ratio
            // and Net keep both counts, at 6 and 7, so their output moves to 8.
            const double* x = at<double>(v, 0);
            double* d = at<double>(v, 1);
            uint8_t* vr = at<uint8_t>(v, 2);
            double *pv = at<double>(v, 3), *hp = at<double>(v, 4);
            int64_t* nobs = at<int64_t>(v, 5);
            if (op == Op::CountUp)
                count_ticks<Count::Up>(x, d, vr, pv, hp, nobs, at<double>(v, 6), nullptr, at<double>(v, 7), N, W,
                                       pos, count);
            else if (op == Op::CountDown)
                count_ticks<Count::Down>(x, d, vr, pv, hp, nobs, nullptr, at<double>(v, 6), at<double>(v, 7), N, W,
                                         pos, count);
            else if (op == Op::Ratio)
                count_ticks<Count::Ratio>(x, d, vr, pv, hp, nobs, at<double>(v, 6), at<double>(v, 7),
                                          at<double>(v, 8), N, W, pos, count);
            else
                count_ticks<Count::Net>(x, d, vr, pv, hp, nobs, at<double>(v, 6), at<double>(v, 7), at<double>(v, 8),
                                        N, W, pos, count);
            break;
        }
        case Op::SumUp:
        case Op::SumDown: {
            // Both instantiations have the same signature, so a function pointer picks the variant
            // and one call serves both. View 6 is the operator's sum and view 7 the output.
            auto step = op == Op::SumUp ? &sum_ticks<false> : &sum_ticks<true>;
            step(at<double>(v, 0), at<double>(v, 1), at<uint8_t>(v, 2), at<double>(v, 3), at<double>(v, 4),
                 at<int64_t>(v, 5), at<double>(v, 6), at<double>(v, 7), N, W, pos, count);
            break;
        }
        case Op::Turnover: {
            const TurnoverArrays a{at<double>(v, 1), at<uint8_t>(v, 2), at<double>(v, 3),  at<double>(v, 4),
                                   at<int64_t>(v, 5), at<double>(v, 6), at<int64_t>(v, 7), at<int64_t>(v, 8)};
            turnover_rate(at<double>(v, 0), a, at<double>(v, 9), N, W, pos, count);
            break;
        }
        case Op::Rsi: {
            // `seeded` (view 9) is handed over and left alone.
            const RsiArrays a{at<uint8_t>(v, 1), at<double>(v, 2),  at<double>(v, 3),  at<int64_t>(v, 4),
                              at<double>(v, 5),  at<double>(v, 6),  at<double>(v, 7),  at<double>(v, 8),
                              at<int64_t>(v, 10), at<int64_t>(v, 11)};
            rsi(at<double>(v, 0), a, at<double>(v, 12), N, W, pos, count);
            break;
        }
    }
}

// The kernel of `op` over checked views, without the interpreter lock.
void run(Op op, const Views& v, int64_t N, int64_t W, int64_t pos, int64_t count, int32_t kind) {
    // The lock stays released for the lifetime of `nogil`, so nothing in this scope may use the
    // Python API. The raw pointers in `v` remain valid because the callers keep the arrays
    // referenced until this returns.
    tmn::unlocked nogil;
    run_kernel(op, v, N, W, pos, count, kind);
}

int32_t kind_value(PyObject* o, const Who& who, const char* what) {
    const int64_t k = ka::as_i64(o, who, what);
    // The range is tested before narrowing because the cast could turn a wrong value into a valid
    // one: 4294967296 would become 0, which is a variant of its own.
    if (k < std::numeric_limits<int32_t>::min() || k > std::numeric_limits<int32_t>::max())
        ka::fail(PyExc_OverflowError, who, std::string(what) + " does not fit a signed 32-bit integer");
    return static_cast<int32_t>(k);
}

// ---------------------------------------------------------------- module kernels

template <Op K>
tmn::ref dispatch(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // A module-level kernel takes its whole state from the caller and changes the arrays in place.
    // `pos` arrives already reduced to a row of the ring, and no counter is advanced here, so
    // moving on to the next row is left to the caller.
    const OpInfo& op = info(K);
    const Who who{nullptr, op.kernel};
    constexpr size_t P = param_count(K);
    PyObject* a[P];
    // The cast turns the vector's storage into a reference to an array of P names, which holds
    // because the table refuses a list whose length differs from param_count. Arguments land in
    // `a` in that order, so its first n entries can be passed to `checked` as they are.
    ka::bind(op.kernel, *reinterpret_cast<const char* const(*)[P]>(op.params.data()), args, nargs, kwnames, a);
    const size_t n = op.arrays.size();
    const int64_t N = ka::as_i64(a[n], who, "N"), W = ka::as_i64(a[n + 1], who, "W"),
                  pos = ka::as_i64(a[n + 2], who, "pos"), count = ka::as_i64(a[n + 3], who, "count");
    // Without a kind_code the argument array ends at index n + 3, so index n + 4 may be read only
    // when `op.kind` is set.
    const int32_t kind = op.kind ? kind_value(a[n + 4], who, "kind_code") : 0;
    const Views v = checked(op, a, N, W, pos, count, who);
    run(K, v, N, W, pos, count, kind);
    return tmn::ref::borrow(Py_None);
}

// ---------------------------------------------------------------- compute

struct Names {
    PyObject *window, *head, *count, *kind_code, *total, *n_alloc;
};

const Names& names() {
    static const Names n{ka::intern("window"), ka::intern("_head"), ka::intern("_count"),
                         ka::intern("_kind_code"), ka::intern("_total_deltas_seen"), ka::intern("_n_alloc")};
    return n;
}

// The instance's arrays in kernel order, with `x` and `out` given.
struct InstanceArrays {
    // `hold` owns the references to the instance's attributes, and `objs` has plain pointers to
    // the same objects. They point at the Python objects and not into `hold`, so they stay right
    // when the struct is moved. The `hold` entries of `x` and `out` stay empty, and the caller
    // keeps those two alive.
    tmn::ref hold[kMaxArrays];
    PyObject* objs[kMaxArrays];
};

InstanceArrays instance_arrays(const OpInfo& op, PyObject* self, PyObject* x, PyObject* out) {
    InstanceArrays r;
    for (size_t k = 0; k < op.arrays.size(); ++k) {
        if (op.attrs[k]) {
            r.hold[k] = ka::get_ref(self, op.attrs[k]);
            r.objs[k] = r.hold[k].get();
        } else {
            // A null attribute stands for one of two names, so anything other than "x" is the
            // output row.
            r.objs[k] = std::string(op.arrays[k]) == "x" ? x : out;
        }
    }
    return r;
}

// What a step of `K` reads from the instance, checked, with `x` and `out`
// given: the ring counters, the variant, the RSI's count of deltas and the
// arrays in kernel order.
template <Op K>
struct StepReads {
    ka::Counters c;
    // This stays 0 for operators other than Pct, and `total` stays 0 for operators other than Rsi,
    // because their instances are not asked for these attributes.
    int32_t kind = 0;
    int64_t total = 0;
    InstanceArrays arrs;
    Views v;

    StepReads(PyObject* self, PyObject* x, PyObject* out, int64_t N, const Who& who) {
        const Names& nm = names();
        // The counters come first because the checks of the arrays depend on the window, position
        // and count. The remainder below is taken whatever N is, so the window has to be nonzero
        // by then.
        c = ka::counters_ref(self, nm.window, nm.head, nm.count);
        if (K == Op::Pct) kind = kind_value(ka::get_ref(self, nm.kind_code).get(), who, "_kind_code");
        if (K == Op::Rsi) {
            total = ka::attr_i64(self, nm.total, who, "_total_deltas_seen");
            // The largest value is refused along with negative ones because compute stores this
            // count plus one, which would overflow.
            if (total < 0 || total == std::numeric_limits<int64_t>::max())
                ka::fail(PyExc_ValueError, who, "_total_deltas_seen " + text(total) + " out of range");
        }
        // The arrays are stored in the member before the views are taken, so that the references
        // outlive the raw pointers into them.
        arrs = instance_arrays(info(K), self, x, out);
        v = checked(info(K), arrs.objs, N, c.W, c.head % c.W, c.count, who);
    }
};

template <Op K>
tmn::ref compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const ka::ComputeRef call = ka::compute_ref(args, nargs, kwnames);
    // The guard is taken before any counter is read and lives until the function returns. It has
    // to span the whole step because `run` gives up the interpreter lock between reading the
    // counters and writing them back.
    tmn::StepGuard step(call.self);
    const Names& nm = names();
    // All reads and checks happen in this constructor. If one of them throws, no kernel has run
    // and the instance's arrays and counters are as they were.
    const StepReads<K> r(call.self, call.x.get(), call.out, call.N, call.who);
    // The kernel sees the counters as they stood before this row: with a window of 3 and a head of
    // 7 it works on ring row 1 with a count of 3. Advancing them first would point it at the wrong
    // row.
    run(K, r.v, call.N, r.c.W, r.c.head % r.c.W, r.c.count, r.kind);
    ka::advance_ref(call.self, r.c, nm.head, nm.count);
    if (K == Op::Rsi) ka::set_i64(call.self, nm.total, r.total + 1);
    return ka::i64_ref(0);
}

// ---------------------------------------------------------------- kernel lane
//
// For the evaluator's kernel lane (py/rotation_lane.hpp) an instance is bound
// once per evaluation with what compute reads and checks at every step (its
// output buffer standing in for the row until a step points both at the
// lane's rows); an instance compute would refuse is not bound. The ring
// counters and the RSI's count advance in C and are written back as compute
// writes them.

template <Op K>
struct Lane {
    // The strong reference keeps the instance alive until its counters are written back. `r` is a
    // pointer because StepReads has no default constructor and is built only after the lane
    // exists.
    tmn::ref self;
    std::unique_ptr<StepReads<K>> r;
    size_t x_at = 0, out_at = 0;
    int64_t N = 0, steps = 0;
};

// Runs one row with no checks of its own, relying on those made when the lane was bound. Two views
// are pointed at this row's input and output, while the others keep referring to the instance's
// own arrays, which therefore change in place as the lane runs. No Python object is touched.
template <Op K>
int lane_step(void* data, const double* const* in, const uint8_t* const*, const uint8_t*, double* out, Py_ssize_t) {
    Lane<K>& l = *static_cast<Lane<K>*>(data);
    StepReads<K>& r = *l.r;
    // The const_cast is needed because a view is an untyped pointer. The input has the read-only
    // role and a kernel must not write through it.
    r.v.p[l.x_at] = const_cast<double*>(in[0]);
    r.v.p[l.out_at] = out;
    run_kernel(K, r.v, l.N, r.c.W, r.c.head % r.c.W, r.c.count, r.kind);
    ++r.c.head;
    // The count grows by one per row and stops at the window: for W = 3 it goes 0, 1, 2, 3, 3. The
    // head is not wrapped and keeps counting, and the remainder is taken where a row is needed.
    // The RSI's state check depends on this, since it compares the head with the number of steps
    // seen.
    r.c.count = r.c.count + 1 < r.c.W ? r.c.count + 1 : r.c.W;
    ++r.total;
    ++l.steps;
    return 0;
}

// Until this runs, the instance's counters lag behind its arrays, which the steps have already
// changed in place. Only the scalars need writing back, and the number of steps taken goes along
// with them.
template <Op K>
int lane_commit(void* data) {
    Lane<K>& l = *static_cast<Lane<K>*>(data);
    const Names& nm = names();
    return ka::lane_write_back(l.steps, [&] {
        ka::set_i64(l.self.get(), nm.head, l.r->c.head);
        ka::set_i64(l.self.get(), nm.count, l.r->c.count);
        if (K == Op::Rsi) ka::set_i64(l.self.get(), nm.total, l.r->total);
    });
}

// Returns 1 when the lane is bound, 0 when the instance is left to the ordinary step, and -1 with
// a Python error set when the evaluation must stop. Operators here take one input, so another
// number of arguments is declined.
template <Op K>
int lane_bind(PyObject* instance, Py_ssize_t nargs, Py_ssize_t n, tmn::BoundKernel* out) {
    if (nargs != 1 || n < 1) return 0;
    // The window and the variant are read once for the lane: only a value no
    // later row could read otherwise (py/lane_fixed.hpp).
    const Names& nm = names();
    if (!tmn::lane_window_fixed(instance, nm.window) || (K == Op::Pct && !tmn::lane_fixed_value(instance, nm.kind_code)))
        return 0;
    auto l = std::make_unique<Lane<K>>();
    try {
        const Who who{instance, nullptr};
        l->self = tmn::ref::borrow(instance);
        l->N = n;
        const tmn::ref buf = ka::get_ref(instance, ka::intern("_output_buf"));
        // The buffer is checked in both roles, as input row and as writeable output, so it must be
        // a one-dimensional float64 array with room for n entries. The two pointers taken from it
        // are replaced in lane_step before a kernel sees them.
        l->r = std::make_unique<StepReads<K>>(instance, buf.get(), buf.get(), n, who);
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they are the kind that
        // gets past this test. Restoring the error makes it pending again, which the -1 result
        // needs.
        if (!e.matches(PyExc_Exception)) {  // an interrupt or exit ends the evaluation
            e.restore();
            return -1;
        }
        return 0;  // the ordinary step raises it again
    }
    // lane_step increments the head and the total without testing for overflow. Starting at or
    // below a quarter of the 64-bit range leaves more room than any real number of rows could use
    // up.
    constexpr int64_t room = std::numeric_limits<int64_t>::max() >> 2;
    if (l->r->c.head > room || l->r->total > room) return 0;
    const OpInfo& op = info(K);
    // The conditional yields a reference, so the assignment writes to whichever of the two members
    // was chosen. For NullsSum this gives x_at = 0 and out_at = 3, and for Rsi 0 and 12.
    for (size_t k = 0; k < op.arrays.size(); ++k)
        if (!op.attrs[k]) (std::string(op.arrays[k]) == "x" ? l->x_at : l->out_at) = k;
    out->step = &lane_step<K>;
    out->commit = &lane_commit<K>;
    out->release = [](void* data) { delete static_cast<Lane<K>*>(data); };
    out->cost = 2.0;
    // Ownership passes to `out` here, and the release callback deletes the lane later. This is
    // done last so that an earlier return still frees the lane through the unique_ptr.
    out->data = l.release();
    return 1;
}


#define TMN_TICK_COMPUTE(op) \
    TMN_FASTCALL_DEF("compute", compute<op>, "compute(args, nan_masks, combined_nan_mask, output_buf, N)")
// Entries are looked up by the numeric value of Op, so they must stand in the order of its
// enumerators. register_lanes and compute_def hand out the addresses of these entries, which is
// why the table has static storage.
PyMethodDef compute_defs[kOpCount] = {
    TMN_TICK_COMPUTE(Op::NullsSum), TMN_TICK_COMPUTE(Op::Pct),   TMN_TICK_COMPUTE(Op::CountUp),
    TMN_TICK_COMPUTE(Op::CountDown), TMN_TICK_COMPUTE(Op::SumUp), TMN_TICK_COMPUTE(Op::SumDown),
    TMN_TICK_COMPUTE(Op::Ratio),    TMN_TICK_COMPUTE(Op::Net),   TMN_TICK_COMPUTE(Op::Turnover),
    TMN_TICK_COMPUTE(Op::Rsi),
};
#undef TMN_TICK_COMPUTE

// This table is indexed by Op as well and needs the same order. The name in an entry should equal
// the one in `infos`, which is used for binding and errors. In a docstring, the text before the
// "--" line is what CPython exposes as the signature, so it has to start with the function's name
// and keep that layout.
PyMethodDef kernel_defs[kOpCount] = {
    TMN_FASTCALL_DEF("_dispatch_nulls_sum", dispatch<Op::NullsSum>,
                     "_dispatch_nulls_sum(x, valid_ring, nobs, out, N, W, pos, count)\n--\n\n"
                     "One step of the rolling count of missing values, in place."),
    TMN_FASTCALL_DEF("_dispatch_tick_pct", dispatch<Op::Pct>,
                     "_dispatch_tick_pct(x, ring, valid_ring, nobs, delta_ring, delta_valid_ring, delta_nobs, "
                     "prev_value, has_prev, up_count, down_count, running_sum, running_abs_sum, out, N, W, pos, "
                     "count, kind_code)\n--\n\n"
                     "One step of the tick percentage, sum-ratio and net-sum variants; kind_code 0 to 7 selects "
                     "the output, any other gives NaN."),
    TMN_FASTCALL_DEF("_dispatch_count_upticks", dispatch<Op::CountUp>,
                     "_dispatch_count_upticks(x, delta_ring, valid_ring, prev_value, has_prev, nobs, up_count, out, "
                     "N, W, pos, count)\n--\n\nOne step of the rolling count of rises, in place."),
    TMN_FASTCALL_DEF("_dispatch_count_downticks", dispatch<Op::CountDown>,
                     "_dispatch_count_downticks(x, delta_ring, valid_ring, prev_value, has_prev, nobs, down_count, "
                     "out, N, W, pos, count)\n--\n\nOne step of the rolling count of falls, in place."),
    TMN_FASTCALL_DEF("_dispatch_sum_upticks", dispatch<Op::SumUp>,
                     "_dispatch_sum_upticks(x, delta_ring, valid_ring, prev_value, has_prev, nobs, sum_up, out, N, "
                     "W, pos, count)\n--\n\nOne step of the window sum of the values, reported on positive rows."),
    TMN_FASTCALL_DEF("_dispatch_sum_downticks", dispatch<Op::SumDown>,
                     "_dispatch_sum_downticks(x, delta_ring, valid_ring, prev_value, has_prev, nobs, sum_down, out, "
                     "N, W, pos, count)\n--\n\nOne step of the window sum of the absolute values, reported on "
                     "negative rows."),
    TMN_FASTCALL_DEF("_dispatch_count_ratiotick", dispatch<Op::Ratio>,
                     "_dispatch_count_ratiotick(x, delta_ring, valid_ring, prev_value, has_prev, nobs, up_count, "
                     "down_count, out, N, W, pos, count)\n--\n\nOne step of the rise count over the fall count."),
    TMN_FASTCALL_DEF("_dispatch_count_nettick", dispatch<Op::Net>,
                     "_dispatch_count_nettick(x, delta_ring, valid_ring, prev_value, has_prev, nobs, up_count, "
                     "down_count, out, N, W, pos, count)\n--\n\nOne step of the rise count less the fall count."),
    TMN_FASTCALL_DEF("_dispatch_turnover_rate", dispatch<Op::Turnover>,
                     "_dispatch_turnover_rate(x, delta_ring, valid_ring, prev_value, has_prev, nobs, "
                     "sum_abs_change, nan_count, inf_count, out, N, W, pos, count)\n--\n\n"
                     "One step of the mean relative absolute change."),
    TMN_FASTCALL_DEF("_dispatch_rsi", dispatch<Op::Rsi>,
                     "_dispatch_rsi(x, valid_ring, prev_value, has_prev, nobs, gain_ring, loss_ring, avg_gain, "
                     "avg_loss, seeded, gain_count, loss_count, out, N, W, pos, count)\n--\n\n"
                     "One step of the relative strength index over the window's relative changes."),
};

// ---------------------------------------------------------------- staged states

[[noreturn]] void state_error(const std::string& msg) { tmn::raise(PyExc_ValueError, msg); }

// A staged entry (a C-contiguous copy of the instance's element type and shape).
struct Window {
    // W is the instance's own window, N is the width of the staged flags ring, and count is the
    // staged number of filled rows. The later checks measure the other entries against these
    // three.
    int64_t W, N, count;
};

// A staged ring (W rows of N) or per-instrument vector (N), its shape
// confirmed: the protocol stages an entry to the shape of the attribute it
// replaces, and an attribute replaced by hand may have any shape, or be no
// array at all.
template <typename T>
const T* staged_data(py::dict staged, const char* key, const Window& w) {
    // The key decides the shape: one containing "ring" must have W rows of N, and any other is a
    // vector of N, marked by -1. The element type comes from T, so the caller's template argument
    // is part of the check.
    const bool ring = std::string(key).find("ring") != std::string::npos;
    const int type = std::is_same_v<T, double> ? NPY_FLOAT64 : std::is_same_v<T, int64_t> ? NPY_INT64 : NPY_UINT8;
    return ka::staged<T>(staged, key, type, ring ? w.W : -1, w.N);
}

// head, count and the validity ring common to every tick state.
Window check_window_state(py::handle self, py::dict staged, const char* flags_key, const char* nobs_key) {
    const Who who{self.ptr(), nullptr};
    Window w;
    w.W = ka::instance_window(self, names().window);
    // The fill level is checked first because the loop below uses the count to tell filled rows
    // from unfilled ones.
    tmn::staging::fill_level(staged["head"], staged["count"], ka::py_i64(w.W));
    w.count = ka::as_i64(staged["count"].ptr(), who, "count");
    static const Who state_who{nullptr, "State"};
    // N can only be read from the array itself, so its rank is confirmed to be 2 before the second
    // dimension is taken. The staged_data calls that follow then hold both entries to that N.
    w.N = PyArray_DIM(ka::typed(py::object(staged[flags_key]).ptr(), NPY_UINT8, 2, false, state_who, flags_key), 1);
    const uint8_t* f = staged_data<uint8_t>(staged, flags_key, w);
    const int64_t* nobs = staged_data<int64_t>(staged, nobs_key, w);
    for (int64_t i = 0; i < w.N; ++i) {
        // The loop walks one column down the ring. With W = 4 and a count of 2, flags may be set
        // in rows 0 and 1 but not in 2 and 3, and their sum must equal nobs for that column.
        // Adding the flags up counts them correctly because values above 1 have already been
        // refused.
        int64_t n = 0;
        for (int64_t r = 0; r < w.W; ++r) {
            const uint8_t v = f[r * w.N + i];
            if (v > 1) state_error(std::string("State key '") + flags_key + "' must hold only 0 and 1");
            if (v != 0 && r >= w.count)
                state_error(std::string("State key '") + flags_key + "' flags slots beyond the filled count");
            n += v;
        }
        if (n != nobs[i])
            state_error(std::string("State key '") + nobs_key + "' does not match the flags of '" + flags_key + "'");
    }
    return w;
}

// `key` (a float count per instrument) equals the number of flagged cells
// of `ring` that `pick` selects.
template <typename Pick>
void check_count(py::dict staged, const Window& w, const char* key, const char* ring_key, const uint8_t* flags,
                 Pick&& pick) {
    const double* counted = staged_data<double>(staged, key, w);
    const double* ring = staged_data<double>(staged, ring_key, w);
    // For a column of 1.5, -2.0 and 0.0 with all flags set, a test for d > 0 gives 1 and a test
    // for d < 0 gives 1, while the zero enters neither count. The walk can cover the full window
    // because flags beyond the filled rows were refused earlier. Exact comparison is right here,
    // since counts of this size are represented exactly as doubles.
    for (int64_t i = 0; i < w.N; ++i) {
        int64_t n = 0;
        for (int64_t r = 0; r < w.W; ++r) {
            const int64_t c = r * w.N + i;
            n += flags[c] != 0 && pick(ring[c]) ? 1 : 0;
        }
        if (!(counted[i] == static_cast<double>(n)))
            state_error(std::string("State key '") + key + "' does not match the entries of '" + ring_key + "'");
    }
}

// `pick` receives the cell's index and not its value, so a caller can combine the flags with a
// ring. `ring_key` is used for the message alone.
void check_int_count(py::dict staged, const Window& w, const char* key, const char* ring_key,
                     const std::function<bool(int64_t)>& pick) {
    const int64_t* counted = staged_data<int64_t>(staged, key, w);
    for (int64_t i = 0; i < w.N; ++i) {
        int64_t n = 0;
        for (int64_t r = 0; r < w.W; ++r) n += pick(r * w.N + i) ? 1 : 0;
        if (counted[i] != n)
            state_error(std::string("State key '") + key + "' does not match the entries of '" + ring_key + "'");
    }
}

// Flagged cells of `ring` hold what `ok` accepts; `unflagged` (when given)
// says what a written but unflagged cell may hold.
template <typename Ok>
void check_cells(py::dict staged, const Window& w, const char* ring_key, const uint8_t* flags, Ok&& ok,
                 const char* what, bool (*unflagged)(double) = nullptr) {
    const double* ring = staged_data<double>(staged, ring_key, w);
    for (int64_t r = 0; r < w.count; ++r)
        for (int64_t i = 0; i < w.N; ++i) {
            const int64_t c = r * w.N + i;
            // A flagged cell must satisfy `ok`. An unflagged one is tested only when a second
            // predicate is given, and otherwise may hold anything. Rows from `count` upwards are
            // not looked at.
            if (flags[c] != 0 ? !ok(ring[c]) : (unflagged && !unflagged(ring[c])))
                state_error(std::string("State key '") + ring_key + "' " + what);
        }
}

bool is_nan(double d) { return tmn::bits_isnan(d); }
bool present(double d) { return !tmn::bits_isnan(d); }
bool no_tick(double d) { return tmn::bits_isnan(d) || d == 0.0; }

void check_count_state(Op op, py::handle self, py::dict staged) {
    const Window w = check_window_state(self, staged, "valid_ring", "nobs");
    const uint8_t* flags = staged_data<uint8_t>(staged, "valid_ring", w);
    // Both rules apply to the counting operators: a flagged NaN is refused, and so is an unflagged
    // 2.0, while an unflagged 0.0 or NaN passes because it is neither a rise nor a fall.
    check_cells(staged, w, "delta_ring", flags, present, "holds NaN in a flagged slot or a tick in an unflagged one",
                no_tick);
    // The conditions are written as exclusions so that Ratio and Net, which keep both counts, pass
    // through both checks, while CountUp and CountDown are asked only for the count they have.
    if (op != Op::CountDown) check_count(staged, w, "up_count", "delta_ring", flags, [](double d) { return d > 0.0; });
    if (op != Op::CountUp) check_count(staged, w, "down_count", "delta_ring", flags, [](double d) { return d < 0.0; });
}

}  // namespace

// The NumPy C API is reached through a table of function pointers that must be loaded first, so
// this has to run before anything here that creates or inspects an array.
void import_numpy_api() { tmn::import_numpy(); }

const char* kernel_name(Op op) { return info(op).kernel; }

// The result points into a static table, so the caller must not free it and may keep it for the
// life of the process.
PyMethodDef* kernel_def(Op op) { return &kernel_defs[static_cast<int>(op)]; }

PyMethodDef* compute_def(Op op) { return &compute_defs[static_cast<int>(op)]; }

void register_lanes() {
    // Binder i is registered for compute_defs[i], so this list has to follow the same order. Two
    // swapped entries would still compile and would run one operator's kernel on another's
    // instance.
    const tmn::KernelBinder binders[kOpCount] = {
        &lane_bind<Op::NullsSum>, &lane_bind<Op::Pct>,   &lane_bind<Op::CountUp>, &lane_bind<Op::CountDown>,
        &lane_bind<Op::SumUp>,    &lane_bind<Op::SumDown>, &lane_bind<Op::Ratio>, &lane_bind<Op::Net>,
        &lane_bind<Op::Turnover>, &lane_bind<Op::Rsi>};
    for (int i = 0; i < kOpCount; ++i)
        if (tmn::register_lane_kernel(&compute_defs[i], binders[i]) != 0) throw py::error_already_set();
}

// Feeds a row into the Pct arrays for its effect on them. The kernel's output goes to a scratch
// row that is dropped, and the result is a boolean mask that is true where x is not NaN. The head
// and count are read for the position but not advanced here.
py::object update_state(py::object self, py::object x_obj) {
    tmn::StepGuard step(self);
    const Who who{self.ptr(), nullptr};
    const Names& nm = names();
    const ka::Counters c = ka::ring_counters(self, nm.window, nm.head, nm.count);
    const int64_t N = ka::as_i64(ka::get(self, nm.n_alloc).ptr(), who, "_n_alloc");
    // This accepts anything NumPy can turn into a one-dimensional, contiguous float64 array. It
    // may return the caller's own array when that already fits, so the data is treated as
    // read-only. The new reference is handed to `x` at once so that a later throw releases it.
    PyObject* conv = PyArray_FROMANY(x_obj.ptr(), NPY_FLOAT64, 1, 1, NPY_ARRAY_CARRAY_RO);
    if (!conv) throw py::error_already_set();
    py::object x = py::reinterpret_steal<py::object>(conv);
    if (PyArray_DIM(reinterpret_cast<PyArrayObject*>(conv), 0) != N)
        ka::fail(PyExc_ValueError, who, "x must have exactly " + text(N) + " entries; got " + ka::describe(conv));
    py::object scratch = tmn::npy_empty_f64(N > 0 ? N : 0);
    InstanceArrays arrs = instance_arrays(info(Op::Pct), self.ptr(), x.ptr(), scratch.ptr());
    const Views v = checked(info(Op::Pct), arrs.objs, N, c.W, c.head % c.W, c.count, who);
    run(Op::Pct, v, N, c.W, c.head % c.W, c.count, 0);
    npy_intp n = N > 0 ? N : 0;
    py::object valid = tmn::steal(PyArray_SimpleNew(1, &n, NPY_BOOL));
    const double* xp = static_cast<const double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(conv)));
    npy_bool* vp = static_cast<npy_bool*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(valid.ptr())));
    for (npy_intp i = 0; i < n; ++i) vp[i] = tmn::bits_isnan(xp[i]) ? NPY_FALSE : NPY_TRUE;
    return valid;
}

// Nothing is written here: the function returns if the staged state is consistent and throws at
// the first mismatch. The window state is checked first in each case because the later checks use
// the W, N and count it confirms.
void validate_staged(Op op, py::handle self, py::dict staged) {
    switch (op) {
        case Op::NullsSum: check_window_state(self, staged, "valid_ring", "nobs"); break;
        case Op::CountUp:
        case Op::CountDown:
        case Op::Ratio:
        case Op::Net: check_count_state(op, self, staged); break;
        case Op::SumUp:
        case Op::SumDown: {
            const Window w = check_window_state(self, staged, "valid_ring", "nobs");
            check_cells(staged, w, "delta_ring", staged_data<uint8_t>(staged, "valid_ring", w), present,
                        "holds NaN in a flagged slot");
            break;
        }
        case Op::Turnover: {
            const Window w = check_window_state(self, staged, "valid_ring", "nobs");
            const uint8_t* flags = staged_data<uint8_t>(staged, "valid_ring", w);
            // Unlike the other rings, this one may hold NaN in a flagged slot, because such
            // changes are tallied separately. For flagged cells 0.5, NaN and kInf, nobs must be 3,
            // nan_count 1 and inf_count 1.
            check_cells(staged, w, "delta_ring", flags, [](double d) { return is_nan(d) || d >= 0.0; },
                        "holds a negative change in a flagged slot");
            const double* ring = staged_data<double>(staged, "delta_ring", w);
            check_int_count(staged, w, "nan_count", "delta_ring",
                            [&](int64_t c) { return flags[c] != 0 && is_nan(ring[c]); });
            check_int_count(staged, w, "inf_count", "delta_ring",
                            [&](int64_t c) { return flags[c] != 0 && ring[c] == tmn::tick::kInf; });
            break;
        }
        case Op::Rsi: {
            const Window w = check_window_state(self, staged, "valid_ring", "nobs");
            const uint8_t* flags = staged_data<uint8_t>(staged, "valid_ring", w);
            const double* gain = staged_data<double>(staged, "gain_ring", w);
            const double* loss = staged_data<double>(staged, "loss_ring", w);
            // A rise is kept as a positive entry in the gain ring and a fall as a positive entry
            // in the loss ring, with NaN in the other. A gain of 0.02 beside a NaN passes, while
            // 0.02 beside 0.01, or a gain of 0.0, is refused. Two NaNs are accepted even in a
            // flagged slot. The loop also covers unfilled rows, where the flags are 0 and both
            // rings must therefore hold NaN.
            for (int64_t c = 0; c < w.W * w.N; ++c) {
                const bool g = present(gain[c]), l = present(loss[c]);
                if ((g || l) && flags[c] == 0)
                    state_error("State keys 'gain_ring' and 'loss_ring' hold entries in unflagged slots");
                if ((g && l) || (g && !(gain[c] > 0.0)) || (l && !(loss[c] > 0.0)))
                    state_error("State keys 'gain_ring' and 'loss_ring' must hold one positive entry or NaN per slot");
            }
            check_int_count(staged, w, "gain_count", "gain_ring", [&](int64_t c) { return present(gain[c]); });
            check_int_count(staged, w, "loss_count", "loss_ring", [&](int64_t c) { return present(loss[c]); });
            const Who who{self.ptr(), nullptr};
            const int64_t head = ka::as_i64(staged["head"].ptr(), who, "head");
            const int64_t total = ka::as_i64(staged["total_deltas_seen"].ptr(), who, "total_deltas_seen");
            // A step advances the head and this total by one together, so they can differ only if
            // the state does not come from such steps.
            if (total != head)
                state_error("State key 'total_deltas_seen' is " + text(total) + "; expected " + text(head) +
                            ", the value of 'head'");
            break;
        }
        case Op::Pct: {
            const Window w = check_window_state(self, staged, "valid_ring", "nobs");
            // Pct keeps a second flags ring with its own count, for the changes. This call takes N
            // from that ring and its result is dropped. It is the staged_data call for `dflags`
            // below, made with `w`, that ties the second ring to the width of the first.
            check_window_state(self, staged, "delta_valid_ring", "delta_nobs");
            check_cells(staged, w, "ring", staged_data<uint8_t>(staged, "valid_ring", w), present,
                        "holds NaN in a flagged slot");
            const uint8_t* dflags = staged_data<uint8_t>(staged, "delta_valid_ring", w);
            check_cells(staged, w, "delta_ring", dflags, present, "holds NaN in a flagged slot");
            check_count(staged, w, "up_count", "delta_ring", dflags, [](double d) { return d > 0.0; });
            check_count(staged, w, "down_count", "delta_ring", dflags, [](double d) { return d < 0.0; });
            break;
        }
    }
}

}  // namespace tmn::ticks
