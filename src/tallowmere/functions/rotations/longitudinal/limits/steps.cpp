// The limits module's numpy translation unit: the stand-alone step
// functions (`_dispatch_*`, which release the interpreter lock for their
// loop) and the operators' `compute` hooks (which keep it, as their steps
// are a few operations per slot), with their kernel-lane binders. Every array is checked against the slot
// count before a step runs, so a crafted state or argument is refused,
// never read or written out of bounds.
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kernels/limit_kernels.hpp"
#include "limits.hpp"
#include "py/lane_fixed.hpp"
#include "py/rotation_lane.hpp"
#include "py/row_kernel_args.hpp"
#include "py/step_lock.hpp"

namespace tmn::limit_rotations {

namespace ka = tmn::kargs;
namespace rk = tmn::rkargs;
namespace lk = tmn::limits;
using tmn::kargs::Who;

namespace {

std::string text(int64_t v) { return std::to_string(v); }

// Checks the type and the single dimension on each call, but the length only for a positive n:
// with zero slots an array of any length passes, as no step will index it. The result is a bare
// pointer, so the caller has to hold its own reference to o for as long as it uses the data;
// compute does so with x_obj and b_obj, Reads with its four references.
PyArrayObject* vec(PyObject* o, int type, bool writeable, int64_t n, const Who& who, const char* what) {
    PyArrayObject* a = ka::typed(o, type, 1, writeable, who, what);
    if (n > 0) ka::need_len(a, n, who, what);
    return a;
}

double* f64(PyObject* o, bool writeable, int64_t n, const Who& who, const char* what) {
    return ka::data<double>(vec(o, NPY_FLOAT64, writeable, n, who, what));
}

// Serves only the init flags, which the steps take as mutable data, so a writeable array is asked
// for without a parameter to say otherwise.
uint8_t* u8(PyObject* o, int64_t n, const Who& who, const char* what) {
    return ka::data<uint8_t>(vec(o, NPY_UINT8, true, n, who, what));
}

// ---------------------------------------------------------------- step functions

struct KernelInfo {
    const char* name;
    bool two_inputs;
    // Python names of the trailing float parameters, in the order in which run_kernel receives
    // them as f1 and f2.
    const char* f1;
    const char* f2;  // null: one float parameter
};

// The position in this table is the k of run_kernel's switch, the K of dispatch<K> and the index
// into kernel_defs, so an entry can only move if all of them move with it. It is not an Op: index
// 8 is _dispatch_limit_dependent here, while Op 8 is kBucketLinear.
constexpr KernelInfo kKernels[kKernelCount] = {
    {"_dispatch_limit", false, "limit_val", nullptr},
    {"_dispatch_limit_change", false, "limit_val", nullptr},
    {"_dispatch_limit_target", false, "limit_val", nullptr},
    {"_dispatch_limit_change_target", false, "limit_val", "bound_val"},
    {"_dispatch_rate_limited", false, "bound_val", "change_val"},
    {"_dispatch_rate_limited_target", false, "bound_val", "change_val"},
    {"_dispatch_limit_change_sign_absolute", false, "limit_pos", "limit_neg"},
    {"_dispatch_lag_blend", false, "factor", nullptr},
    {"_dispatch_limit_dependent", true, "limit_val", nullptr},
    {"_dispatch_limit_dependent_change", true, "limit_val", nullptr},
    {"_dispatch_limit_dependent_target", true, "limit_val", nullptr},
    {"_dispatch_limit_dependent_change_target", true, "limit_val", "bound_val"},
    {"_dispatch_rate_limited_dependent", true, "bound_val", "change_val"},
    {"_dispatch_rate_limited_dependent_target", true, "bound_val", "change_val"},
};

// Maps a table index to its loop. Several indices share one loop and differ only in their Python
// name, such as 1 with 2 and 4 with 5. The arguments must already be checked by dispatch, as
// nothing is tested here.
void run_kernel(int k, const double* x, const double* b, double* prev, uint8_t* init, double* out, int64_t N,
                double f1, double f2) {
    // The lock stays released until the function returns, so nothing below may touch a Python
    // object; this is why the function takes plain pointers and numbers only.
    tmn::unlocked nogil;
    switch (k) {
        case 0: lk::k_limit(x, prev, init, out, N, f1); break;
        case 1:
        // One limit serves both directions here, so f1 is passed twice; index 6 calls the same
        // loop with f1 for upward and f2 for downward moves.
        case 2: lk::k_change_limit(x, prev, init, out, N, f1, f1); break;
        case 3: lk::k_limit_change_target(x, prev, init, out, N, f1, f2); break;
        case 4:
        // A null second input selects the form with fixed bounds; the default case passes b to the
        // same loop, and the bounds then scale with |b|.
        case 5: lk::k_rate_limited(x, nullptr, prev, init, out, N, f1, f2); break;
        case 6: lk::k_change_limit(x, prev, init, out, N, f1, f2); break;
        case 7: lk::k_lag_blend(x, prev, init, out, N, f1); break;
        case 8: lk::k_dependent_limit(x, b, prev, init, out, N, f1); break;
        case 9:
        // The false and 0.0 switch off the bound on the value itself; index 11 passes true and its
        // bound_val in f2.
        case 10: lk::k_dependent_change(x, b, prev, init, out, N, f1, false, 0.0); break;
        case 11: lk::k_dependent_change(x, b, prev, init, out, N, f1, true, f2); break;
        // Takes indices 12 and 13. A new table entry without a case of its own would land here as
        // well.
        default: lk::k_rate_limited(x, b, prev, init, out, N, f1, f2); break;
    }
}

// One body for all the step functions: the parameter list, the argument positions and the error
// texts come from the table entry of K, so a signature is changed in kKernels and its docstring
// rather than here.
template <int K>
tmn::ref dispatch(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    constexpr KernelInfo info = kKernels[K];
    const Who who{nullptr, info.name};
    // Eight is the longest list there is: two inputs, the four of prev, init, out and N, and two
    // floats, as for index 11. The shortest, as for index 0, has six. A third float parameter
    // would need both arrays enlarged.
    const char* params[8];
    int n = 0;
    if (info.two_inputs) {
        params[n++] = "a";
        params[n++] = "b";
    } else {
        params[n++] = "x";
    }
    for (const char* p : {"prev", "init", "out", "N"}) params[n++] = p;
    params[n++] = info.f1;
    if (info.f2) params[n++] = info.f2;
    if (nargs > n)
        tmn::raise(PyExc_TypeError, std::string(info.name) + "() takes " + text(n) + " positional arguments but " +
                                        text(nargs) + " were given");
    PyObject* a[8];
    tmn::bind_args(info.name, args, nargs, kwnames, params, n, n, a);
    // A second input pushes all later arguments one place along: N is a[4] with one input and a[5]
    // with two.
    const int o = info.two_inputs ? 1 : 0;
    // N is converted before the arrays because each length check below needs it.
    const int64_t N = ka::as_i64(a[4 + o], who, "N");
    const double f1 = ka::as_f64(a[5 + o]);
    const double f2 = info.f2 ? ka::as_f64(a[6 + o]) : 0.0;
    const double* x = f64(a[0], false, N, who, info.two_inputs ? "a" : "x");
    const double* b = info.two_inputs ? f64(a[1], false, N, who, "b") : nullptr;
    double* prev = f64(a[1 + o], true, N, who, "prev");
    uint8_t* init = u8(a[2 + o], N, who, "init");
    double* out = f64(a[3 + o], true, N, who, "out");
    // With N zero or negative the arrays have had their type and dimension checked but not their
    // length, so the loop must not run; the call still returns 0.
    if (N > 0) run_kernel(K, x, b, prev, init, out, N, f1, f2);
    return ka::zero_ref();
}

// Same order as kKernels. Python function objects keep the address of their PyMethodDef, so these
// entries have to stay in static storage and must not be copied to a temporary before use.
PyMethodDef kernel_defs[kKernelCount] = {
    TMN_FASTCALL_DEF("_dispatch_limit", dispatch<0>,
                     "_dispatch_limit(x, prev, init, out, N, limit_val)\n--\n\n"
                     "x bounded to +-limit_val, recorded in prev; NaN leaves the slot as it was."),
    TMN_FASTCALL_DEF("_dispatch_limit_change", dispatch<1>,
                     "_dispatch_limit_change(x, prev, init, out, N, limit_val)\n--\n\n"
                     "The output moves toward x by at most limit_val per row; a slot's first value passes."),
    TMN_FASTCALL_DEF("_dispatch_limit_target", dispatch<2>,
                     "_dispatch_limit_target(x, prev, init, out, N, limit_val)\n--\n\n"
                     "As _dispatch_limit_change."),
    TMN_FASTCALL_DEF("_dispatch_limit_change_target", dispatch<3>,
                     "_dispatch_limit_change_target(x, prev, init, out, N, limit_val, bound_val)\n--\n\n"
                     "The change bounded to +-limit_val, then the value to +-bound_val."),
    TMN_FASTCALL_DEF("_dispatch_rate_limited", dispatch<4>,
                     "_dispatch_rate_limited(x, prev, init, out, N, bound_val, change_val)\n--\n\n"
                     "x bounded to +-bound_val, approached by at most change_val per row."),
    TMN_FASTCALL_DEF("_dispatch_rate_limited_target", dispatch<5>,
                     "_dispatch_rate_limited_target(x, prev, init, out, N, bound_val, change_val)\n--\n\n"
                     "As _dispatch_rate_limited."),
    TMN_FASTCALL_DEF("_dispatch_limit_change_sign_absolute", dispatch<6>,
                     "_dispatch_limit_change_sign_absolute(x, prev, init, out, N, limit_pos, limit_neg)\n--\n\n"
                     "The output moves toward x by at most limit_pos up and limit_neg down per row."),
    TMN_FASTCALL_DEF("_dispatch_lag_blend", dispatch<7>,
                     "_dispatch_lag_blend(x, prev, init, out, N, factor)\n--\n\n"
                     "out = factor * x + (1 - factor) * previous output, from a slot's first value on."),
    TMN_FASTCALL_DEF("_dispatch_limit_dependent", dispatch<8>,
                     "_dispatch_limit_dependent(a, b, prev, init, out, N, limit_val)\n--\n\n"
                     "a bounded to +-|b| * limit_val, recorded in prev."),
    TMN_FASTCALL_DEF("_dispatch_limit_dependent_change", dispatch<9>,
                     "_dispatch_limit_dependent_change(a, b, prev, init, out, N, limit_val)\n--\n\n"
                     "The output moves toward a by at most |b| * limit_val per row."),
    TMN_FASTCALL_DEF("_dispatch_limit_dependent_target", dispatch<10>,
                     "_dispatch_limit_dependent_target(a, b, prev, init, out, N, limit_val)\n--\n\n"
                     "As _dispatch_limit_dependent_change."),
    TMN_FASTCALL_DEF("_dispatch_limit_dependent_change_target", dispatch<11>,
                     "_dispatch_limit_dependent_change_target(a, b, prev, init, out, N, limit_val, bound_val)\n--\n\n"
                     "The change bounded to +-|b| * limit_val, then the value to +-bound_val."),
    TMN_FASTCALL_DEF("_dispatch_rate_limited_dependent", dispatch<12>,
                     "_dispatch_rate_limited_dependent(a, b, prev, init, out, N, bound_val, change_val)\n--\n\n"
                     "a bounded to +-bound_val * |b|, approached by at most |b| * change_val per row."),
    TMN_FASTCALL_DEF("_dispatch_rate_limited_dependent_target", dispatch<13>,
                     "_dispatch_rate_limited_dependent_target(a, b, prev, init, out, N, bound_val, change_val)\n--\n\n"
                     "As _dispatch_rate_limited_dependent."),
};

// ---------------------------------------------------------------- compute

struct Names {
    PyObject *n_alloc, *prev_output, *prev_input, *prev_aux, *initialized, *limit, *bound, *change, *factor,
        *factor_min, *scaling_factor, *bucket_count;
};

const Names& names() {
    // Filled by position, so the strings must follow the declaration order of Names. The static is
    // built on the first call, not at load time, because interning needs a running interpreter;
    // the strings are then kept for the life of the process.
    static const Names n{ka::intern("_n_alloc"),        ka::intern("_prev_output"), ka::intern("_prev_input"),
                         ka::intern("_prev_aux_input"), ka::intern("_initialized"), ka::intern("_limit"),
                         ka::intern("_bound"),          ka::intern("_change"),      ka::intern("_factor"),
                         ka::intern("_factor_min"),     ka::intern("_scaling_factor"), ka::intern("_bucket_count")};
    return n;
}

// Rests on the order of Op: everything from kDependent on takes two inputs, and the two bucket
// operators before it are named one by one. An operator appended to the end of the enum counts as
// having two inputs.
constexpr bool two_inputs(int op) { return op == kBucketLinear || op == kBucketExp || op >= kDependent; }

// The temporary reference lives until the conversion is done, so the attribute's value cannot
// vanish in between.
double param(PyObject* self, PyObject* name) { return ka::as_f64(ka::get_ref(self, name).get()); }

// What a step reads from the instance: the slot count, the parameters and
// the state arrays (checked by `check`, after the inputs, as compute checks
// them).
template <int K>
struct Reads {
    int64_t n = 0;
    // Their meaning depends on K: p1 is the limit, the bound or the factor, p2 the change or the
    // smallest factor, p3 the scaling factor. Those an operator does not read stay at zero.
    double p1 = 0.0, p2 = 0.0, p3 = 0.0;
    int64_t buckets = 0;
    // Owning references to the state arrays. The pointers in s lead into these arrays, so they
    // must live as long as s is used; in a lane that is many rows.
    tmn::ref po, pi, pa, ini;
    lk::State s{};

    // Reads the slot count only. The order of calls is constructor, read_params, check, step:
    // check uses the references that read_params takes, and step uses the pointers that check
    // fills in.
    Reads(PyObject* self, const Who& who) {
        const Names& nm = names();
        n = ka::attr_i64(self, nm.n_alloc, who, "_n_alloc");
        // vec tests a length only when n is above zero, so a negative count would slip past the
        // length checks if it were let through here.
        if (n < 0) tmn::raise(PyExc_ValueError, who.text() + ": _n_alloc must be non-negative; got " + text(n));
    }

    // The parameters first: a value that is no number fails before any slot changes.
    void read_params(PyObject* self, const Who& who) {
        const Names& nm = names();
        // The ranges lean on the order of Op: the first four operators, the sign operator and the
        // four from kDependent to kDependentChangeTarget have a single limit.
        if constexpr (K <= kLimitChangeTarget || K == kSignAbsolute ||
                      (K >= kDependent && K <= kDependentChangeTarget)) {
            p1 = param(self, nm.limit);
        } else if constexpr (K == kRateLimited || K == kRateLimitedTarget || K >= kRateDependent) {
            p1 = param(self, nm.bound);
            p2 = param(self, nm.change);
        } else {
            p1 = param(self, nm.factor);
            if constexpr (K != kLagBlend) {
                p2 = param(self, nm.factor_min);
                // The linear blend never looks up _scaling_factor; it is stepped with 1.0, so an
                // instance without that attribute still works.
                p3 = K == kBucketExp ? param(self, nm.scaling_factor) : 1.0;
                buckets = ka::attr_i64(self, nm.bucket_count, who, "_bucket_count");
            }
        }
        // The references are only taken here; type and length are tested in check.
        po = ka::get_ref(self, nm.prev_output);
        pi = ka::get_ref(self, nm.prev_input);
        pa = ka::get_ref(self, nm.prev_aux);
        ini = ka::get_ref(self, nm.initialized);
    }

    // Whether every parameter read_params takes is one no later row could
    // read otherwise (py/lane_fixed.hpp): only then may a lane read them once.
    static bool params_fixed(PyObject* self) {
        const Names& nm = names();
        auto fixed = [self](PyObject* name) { return static_cast<bool>(tmn::lane_fixed_value(self, name)); };
        // The branches have to match those of read_params. A parameter read there but left out
        // here could change between rows while a lane goes on using the value it read at binding.
        if constexpr (K <= kLimitChangeTarget || K == kSignAbsolute ||
                      (K >= kDependent && K <= kDependentChangeTarget)) {
            return fixed(nm.limit);
        } else if constexpr (K == kRateLimited || K == kRateLimitedTarget || K >= kRateDependent) {
            return fixed(nm.bound) && fixed(nm.change);
        } else if constexpr (K == kLagBlend) {
            return fixed(nm.factor);
        } else {
            return fixed(nm.factor) && fixed(nm.factor_min) && fixed(nm.bucket_count) &&
                   (K != kBucketExp || fixed(nm.scaling_factor));
        }
    }

    void check(const Who& who) {
        // All four arrays are demanded for every operator, also where its step uses two of them:
        // the lag blend, for example, touches only prev_input and the flags.
        s = lk::State{f64(po.get(), true, n, who, "_prev_output"), f64(pi.get(), true, n, who, "_prev_input"),
                      f64(pa.get(), true, n, who, "_prev_aux_input"), u8(ini.get(), n, who, "_initialized")};
    }
};

template <int K>
void step(const Reads<K>& r, const double* x, const double* b, double* out) {
    const lk::State& s = r.s;
    const int64_t n = r.n;
    const double p1 = r.p1, p2 = r.p2, p3 = r.p3;
    // K is a template argument, so each instantiation has one reachable case. These are other
    // functions than those run_kernel calls: kSignAbsolute steps through dead_band_step with one
    // parameter, while the step function at index 6 takes two.
    switch (K) {
        // The first flag of band_step is set for the target variants and the second for the change
        // variants.
        case kLimit: lk::band_step<false, false>(x, s, out, n, p1); break;
        case kLimitChange: lk::band_step<false, true>(x, s, out, n, p1); break;
        case kLimitTarget: lk::band_step<true, false>(x, s, out, n, p1); break;
        case kLimitChangeTarget: lk::band_step<true, true>(x, s, out, n, p1); break;
        case kRateLimited: lk::rate_step<false>(x, s, out, n, p1, p2); break;
        case kRateLimitedTarget: lk::rate_step<true>(x, s, out, n, p1, p2); break;
        case kSignAbsolute: lk::dead_band_step(x, s.prev_output, s.init, out, n, p1); break;
        case kLagBlend: lk::lag_blend_step(x, s.prev_input, s.init, out, n, p1); break;
        case kBucketLinear:
            lk::bucket_blend_step<false>(x, b, s.prev_input, s.init, out, n, p1, p2, p3, r.buckets);
            break;
        case kBucketExp: lk::bucket_blend_step<true>(x, b, s.prev_input, s.init, out, n, p1, p2, p3, r.buckets); break;
        // The flags run differently from band_step's: the first marks the change variants, and the
        // second is true for the variants that are not targets.
        case kDependent: lk::dependent_hold_step<false, true>(x, b, s, out, n, p1); break;
        case kDependentChange: lk::dependent_hold_step<true, true>(x, b, s, out, n, p1); break;
        case kDependentTarget: lk::dependent_hold_step<false, false>(x, b, s, out, n, p1); break;
        case kDependentChangeTarget: lk::dependent_hold_step<true, false>(x, b, s, out, n, p1); break;
        case kRateDependent: lk::rate_dependent_step<false>(x, b, s, out, n, p1, p2); break;
        default: lk::rate_dependent_step<true>(x, b, s, out, n, p1, p2); break;
    }
}

// Everything that can be refused is checked before step runs, and step itself reports no failure,
// so a call that raises leaves the state arrays as they were. The slot count comes from the
// instance's _n_alloc; the N argument is bound but not used.
template <int K>
tmn::ref compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[6];
    rk::bind_compute(args, nargs, kwnames, a);
    PyObject* const self = a[0];
    tmn::StepGuard guard(self);
    const Who who{a[0], nullptr};
    Reads<K> r(self, who);
    // These two references keep the input arrays alive for the raw pointers x and b taken from
    // them below.
    const tmn::ref x_obj = ka::item_ref(a[1], 0);
    const tmn::ref b_obj = two_inputs(K) ? ka::item_ref(a[1], 1) : tmn::ref();
    r.read_params(self, who);
    const double* x = f64(x_obj.get(), false, r.n, who, "args[0]");
    const double* b = two_inputs(K) ? f64(b_obj.get(), false, r.n, who, "args[1]") : nullptr;
    r.check(who);
    double* out = f64(a[4], true, r.n, who, "output_buf");
    step<K>(r, x, b, out);
    return ka::zero_ref();
}

// ---------------------------------------------------------------- kernel lane
//
// For the evaluator's kernel lane (py/rotation_lane.hpp) an instance is bound
// once per evaluation with what compute reads and checks at every step; an
// instance compute would refuse is not bound. The state is stepped in place,
// as compute steps it, so there is nothing to write back.

template <int K>
int lane_step(void* data, const double* const* in, const uint8_t* const*, const uint8_t*, double* out, Py_ssize_t) {
    // The data is the Reads<K> that lane_bind built. The masks and the row length are ignored; the
    // length can be, because lane_bind refuses an instance whose slot count differs from the
    // lane's.
    step<K>(*static_cast<const Reads<K>*>(data), in[0], two_inputs(K) ? in[1] : nullptr, out);
    return 0;
}

template <int K>
int lane_bind(PyObject* instance, Py_ssize_t nargs, Py_ssize_t n, tmn::BoundKernel* out) {
    // Returns 1 when bound, 0 to leave the instance to its ordinary compute, and -1 with a Python
    // error set to end the evaluation. The cheap refusals come first, before anything is
    // allocated.
    if (nargs != (two_inputs(K) ? 2 : 1) || n < 1 || !Reads<K>::params_fixed(instance)) return 0;
    std::unique_ptr<Reads<K>> r;
    try {
        PyObject* const self = instance;
        const Who who{instance, nullptr};
        r = std::make_unique<Reads<K>>(self, who);
        // lane_step runs over r->n slots whatever the lane's buffers hold, so the two counts have
        // to be equal.
        if (r->n != n) return 0;
        r->read_params(self, who);
        r->check(who);
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit derive from BaseException but not from Exception, so
        // this test is what tells them from ordinary errors. The error is put back because -1
        // promises one that is set.
        if (!e.matches(PyExc_Exception)) {  // an interrupt or exit ends the evaluation
            e.restore();
            return -1;
        }
        return 0;  // the ordinary step raises it again
    }
    out->step = &lane_step<K>;
    // Deleting the Reads drops its four array references, so the release has to run with the
    // interpreter lock held.
    out->release = [](void* data) { delete static_cast<Reads<K>*>(data); };
    // Ownership passes to the lane as the last step; up to here the unique_ptr frees the Reads on
    // each early return and exception.
    out->data = r.release();
    return 1;
}

template <int... K>
constexpr std::array<tmn::KernelBinder, sizeof...(K)> binders(std::integer_sequence<int, K...>) {
    // Expands in the order of the sequence, so the element at op is lane_bind<op>.
    return {&lane_bind<K>...};
}

#define TMN_LIMIT_COMPUTE(op) \
    TMN_FASTCALL_DEF("compute", compute<op>, "compute(args, nan_masks, combined_nan_mask, output_buf, N)")
// Must follow the order of Op, since compute_def and register_lanes both index it by operator. All
// entries carry the same Python name, so a swapped pair would show only in the results.
PyMethodDef compute_defs[kOpCount] = {
    TMN_LIMIT_COMPUTE(kLimit),           TMN_LIMIT_COMPUTE(kLimitChange),      TMN_LIMIT_COMPUTE(kLimitTarget),
    TMN_LIMIT_COMPUTE(kLimitChangeTarget), TMN_LIMIT_COMPUTE(kRateLimited),    TMN_LIMIT_COMPUTE(kRateLimitedTarget),
    TMN_LIMIT_COMPUTE(kSignAbsolute),    TMN_LIMIT_COMPUTE(kLagBlend),         TMN_LIMIT_COMPUTE(kBucketLinear),
    TMN_LIMIT_COMPUTE(kBucketExp),       TMN_LIMIT_COMPUTE(kDependent),        TMN_LIMIT_COMPUTE(kDependentChange),
    TMN_LIMIT_COMPUTE(kDependentTarget), TMN_LIMIT_COMPUTE(kDependentChangeTarget),
    TMN_LIMIT_COMPUTE(kRateDependent),   TMN_LIMIT_COMPUTE(kRateDependentTarget),
};
#undef TMN_LIMIT_COMPUTE

}  // namespace

void import_numpy_api() { tmn::import_numpy(); }

// No range check here or in the two getters below: k must lie in 0 to kKernelCount - 1, and op
// must be below kOpCount.
const char* kernel_name(int k) { return kKernels[k].name; }

PyMethodDef* kernel_def(int k) { return &kernel_defs[k]; }

PyMethodDef* compute_def(Op op) { return &compute_defs[op]; }

void register_lanes() {
    constexpr auto all = binders(std::make_integer_sequence<int, kOpCount>{});
    // A binder is registered under the address of its table entry, the same address compute_def
    // returns. A class built from a copy of the entry would not match it.
    for (int k = 0; k < kOpCount; ++k)
        if (tmn::register_lane_kernel(&compute_defs[k], all[k]) != 0) throw py::error_already_set();
}

py::object make_factory(const std::string& name, py::object cls, const std::vector<std::string>& params,
                        const std::vector<py::object>& defaults) {
    // The two constructor arguments lead the list, so params {"limit"} gives window, N_alloc,
    // limit. The defaults cover only the names after these two.
    std::vector<std::string> all{"window", "N_alloc"};
    all.insert(all.end(), params.begin(), params.end());
    return rk::make_factory(name, std::move(cls), std::move(all), 2, defaults, 2);
}

}  // namespace tmn::limit_rotations
