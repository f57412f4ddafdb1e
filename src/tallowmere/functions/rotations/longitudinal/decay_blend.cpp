// Exponentially weighted rotations: mean, variance and bias-corrected
// deviation per instrument, with the decay given by a span, a half-life or
// alpha itself. Each slot keeps decayed sums (skip and renormalise): a
// missing value ages the history but adds nothing, so the mean of a slot's
// first valid value is that value and no warm-up correction is needed.
//
// `compute` is a raw fastcall method that runs the class's kernel from C++;
// the `_dispatch_*` functions are the same kernels reachable from Python.
// Every array a kernel touches is checked against N before the interpreter
// lock is released, so a hand-edited or restored state can be refused but
// never read or written out of bounds.
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kernels/decay_blend_kernels.hpp"
#include "py/module_entry.hpp"
#include "py/npy.hpp"
#include "py/row_kernel_args.hpp"
#include "py/pyobj.hpp"
#include "py/step_lock.hpp"

namespace py = pybind11;
namespace ka = tmn::kargs;
using namespace pybind11::literals;
using tmn::kargs::Who;

namespace {

// Handed over as a string and used only inside batch_reference calls, so building the classes does
// not look the reference functions up.
constexpr const char* kRefModule =
    "tallowmere.functions.rotations.batch_references.longitudinal.decay_blend";
// -ln 2, the nearest double: numerator of the half-life exponent.
constexpr double kNegLn2 = -0.6931471805599453;
// One constant feeds the constructors' default, the schema default and the registry factories'
// default, so the three cannot drift apart.
constexpr double kDefaultAlpha = 0.5;

// Attribute names as interned Python strings, for the lookups compute makes on each row. The
// module entry fills the struct by position, and since the fields share one type, a changed field
// order would compile and silently read the wrong attribute.
struct Names {
    PyObject *S, *Q, *Z, *count, *n_alloc, *alpha, *lambda;
};
// Null until the module entry has run, so it must be filled before the first compute.
Names names;

// Handles do not count references. The module entry stores released objects here, so each keeps
// its reference for the life of the process and no destructor touches Python after the interpreter
// has shut down.
py::handle g_np, g_base, g_var_base;

// ---------------------------------------------------------------- alpha

// The window as the signed 32-bit integer the alpha formulas take: an
// integer as it is, a real number truncated toward zero.
int32_t window_i32(py::handle window, const char* fname) {
    PyObject* o = window.ptr();
    long long v = 0;
    // Anything with __index__ takes this branch, NumPy integers and bools included, so True counts
    // as 1.
    if (PyIndex_Check(o)) {
        PyObject* idx = PyNumber_Index(o);
        if (!idx) throw py::error_already_set();
        int overflow = 0;
        v = PyLong_AsLongLongAndOverflow(idx, &overflow);
        Py_DECREF(idx);
        // -1 is also a legitimate value, so only a pending Python error tells failure from a
        // window of -1.
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        // On overflow the call returns -1 without setting an exception. Saturating here keeps a
        // huge integer from passing as -1 and lets the range check below refuse it.
        if (overflow) v = overflow > 0 ? std::numeric_limits<long long>::max()
                                       : std::numeric_limits<long long>::min();
    } else if (Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_float) {
        const double d = ka::as_f64(o);
        // Both tests must come before the cast: converting a NaN or an infinity to an integer is
        // undefined behaviour in C++.
        if (std::isnan(d)) tmn::raise(PyExc_ValueError, "cannot convert float NaN to integer");
        if (std::isinf(d)) tmn::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
        // 9.7 becomes 9 and -0.5 becomes 0.
        const double t = std::trunc(d);
        // 9.0e18 lies below 2^63 (about 9.22e18), so the cast is reached only by values a long
        // long can hold. The saturated ones are far outside 32 bits and are refused next.
        v = t < -9.0e18 ? std::numeric_limits<long long>::min()
                        : t > 9.0e18 ? std::numeric_limits<long long>::max() : static_cast<long long>(t);
    } else {
        tmn::raise(PyExc_TypeError, std::string(fname) + "(): window must be an integer; got " +
                                        Py_TYPE(o)->tp_name);
    }
    // The one range check for both branches. 2147483647 passes and 2147483648 raises
    // OverflowError, where a bare cast would wrap to a negative window.
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        tmn::raise(PyExc_OverflowError, std::string(fname) + "(): window " + tmn::str(window) +
                                            " does not fit a signed 32-bit integer");
    return static_cast<int32_t>(v);
}

// 2 / (window + 1); the sum is formed in 64 bits so no window overflows it.
double alpha_from_span(py::object window) {
    const int32_t w = window_i32(window, "_alpha_from_span");
    // A window of 9 gives 2 / 10 = 0.2. The largest window, 2147483647, gives a divisor of 2^31,
    // which 32 bits could not hold. A window of -1 divides by 0.0 and gives infinity, outside the
    // (0, 1] that base_init accepts.
    return 2.0 / static_cast<double>(static_cast<int64_t>(w) + 1);
}

// 1 - exp(-ln 2 / window).
double alpha_from_halflife(py::object window) {
    const int32_t w = window_i32(window, "_alpha_from_halflife");
    // A window of 1 gives 1 - 0.5 = 0.5, and a window of 2 about 0.293, so that lambda squared is
    // one half. A window of 0 does not fail here: the exponent is -infinity, exp gives 0 and alpha
    // comes out as 1.
    return 1.0 - std::exp(kNegLn2 / static_cast<double>(w));
}

// ---------------------------------------------------------------- kernels

enum class Kind { Mean, Var, Std };

// Checks every array against N, then runs the kernel without the lock.
// Q is used by the variances, count by the deviation only.
template <Kind K>
void checked_run(PyObject* x, PyObject* S, PyObject* Q, PyObject* Z, PyObject* count,
                 PyObject* out, int64_t N, double alpha, double lambda, const Who& who) {
    using ka::need_len;
    using ka::typed;
    // Types are checked even when N is 0, so a wrong array is refused whatever the slot count. x
    // is the only array later read through a const pointer.
    PyArrayObject* ax = typed(x, NPY_FLOAT64, 1, false, who, "x");
    PyArrayObject* aS = typed(S, NPY_FLOAT64, 1, true, who, "S");
    // Q and count are looked at only for the kinds that use them. Callers pass null for the
    // others, and the null array pointer makes the length check and the data access below skip
    // them too.
    PyArrayObject* aQ = K != Kind::Mean ? typed(Q, NPY_FLOAT64, 1, true, who, "Q") : nullptr;
    PyArrayObject* aZ = typed(Z, NPY_FLOAT64, 1, true, who, "Z");
    PyArrayObject* ac = K == Kind::Std ? typed(count, NPY_INT64, 1, true, who, "count") : nullptr;
    PyArrayObject* ao = typed(out, NPY_FLOAT64, 1, true, who, "out");
    // With no slots there is nothing to compute, and lengths are not compared. From here on N is
    // positive.
    if (N <= 0) return;
    need_len(ax, N, who, "x");
    need_len(aS, N, who, "S");
    if (aQ) need_len(aQ, N, who, "Q");
    need_len(aZ, N, who, "Z");
    if (ac) need_len(ac, N, who, "count");
    need_len(ao, N, who, "out");
    // Raw pointers are taken while the lock is still held, because nothing past the unlock may use
    // the Python API. The caller must keep the arrays alive until this function returns.
    const double* px = ka::data<const double>(ax);
    double* pS = ka::data<double>(aS);
    double* pQ = aQ ? ka::data<double>(aQ) : nullptr;
    double* pZ = ka::data<double>(aZ);
    int64_t* pc = ac ? ka::data<int64_t>(ac) : nullptr;
    double* po = ka::data<double>(ao);
    // The lock is released until the end of the scope, so the kernel call has to stay the last
    // thing here, and code needing Python belongs above this line.
    tmn::unlocked nogil;
    if constexpr (K == Kind::Mean) {
        tmn::ewm::mean_step(px, pS, pZ, po, N, alpha, lambda);
    } else {
        // One kernel serves both kinds. For Var the flag is false and pc is null, so count must
        // not be touched in that instantiation.
        tmn::ewm::variance_step<K == Kind::Std>(px, pS, pQ, pZ, pc, po, N, alpha, lambda);
    }
}

// The order of each list fixes the positions in dispatch's array a: inserting a name shifts every
// later index there. The trailing underscore in lambda_ is needed because lambda is a Python
// keyword, which could not be passed by name.
constexpr const char* kMeanParams[] = {"x", "S", "Z", "out", "N", "alpha", "lambda_"};
constexpr const char* kVarParams[] = {"x", "S", "Q", "Z", "out", "N", "alpha", "lambda_"};
constexpr const char* kStdParams[] = {"x", "S", "Q", "Z", "count", "out", "N", "alpha", "lambda_"};

// Binds the Python arguments, converts N, alpha and lambda, and leaves the rest to checked_run.
// Results go into out and the state arrays, so the return value is None. alpha and lambda are
// taken as given: unlike base_init, nothing here checks their range or that they sum to 1.
template <Kind K>
tmn::ref dispatch(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const char* fname = K == Kind::Mean ? "_dispatch_decay_blend_mean"
                        : K == Kind::Var ? "_dispatch_ewm_var"
                                         : "_dispatch_ewm_std";
    const Who who{nullptr, fname};
    // Sized for the longest list, the nine parameters of Std. Mean fills seven entries and Var
    // eight.
    PyObject* a[9];
    if constexpr (K == Kind::Mean) {
        tmn::bind_args(fname, args, nargs, kwnames, kMeanParams, 7, 7, a);
        checked_run<K>(a[0], a[1], nullptr, a[2], nullptr, a[3],
                       ka::as_i64(a[4], who, "N"), ka::as_f64(a[5]),
                       ka::as_f64(a[6]), who);
    } else if constexpr (K == Kind::Var) {
        // Q sits at index 2, which moves Z to 3 and out to 4. For Mean they are at 2 and 3.
        tmn::bind_args(fname, args, nargs, kwnames, kVarParams, 8, 8, a);
        checked_run<K>(a[0], a[1], a[2], a[3], nullptr, a[4],
                       ka::as_i64(a[5], who, "N"), ka::as_f64(a[6]),
                       ka::as_f64(a[7]), who);
    } else {
        tmn::bind_args(fname, args, nargs, kwnames, kStdParams, 9, 9, a);
        checked_run<K>(a[0], a[1], a[2], a[3], a[4], a[5],
                       ka::as_i64(a[6], who, "N"), ka::as_f64(a[7]),
                       ka::as_f64(a[8]), who);
    }
    return tmn::ref::borrow(Py_None);
}

// Needs static storage, since a CPython function object keeps a pointer to its PyMethodDef instead
// of a copy. The docstring part before "--" is what Python shows as the text signature.
PyMethodDef dispatch_defs[] = {
    TMN_FASTCALL_DEF("_dispatch_decay_blend_mean", dispatch<Kind::Mean>,
                     "_dispatch_decay_blend_mean(x, S, Z, out, N, alpha, lambda_)\n--\n\n"
                     "One row of the exponentially weighted mean over N slots, in place."),
    TMN_FASTCALL_DEF("_dispatch_ewm_var", dispatch<Kind::Var>,
                     "_dispatch_ewm_var(x, S, Q, Z, out, N, alpha, lambda_)\n--\n\n"
                     "One row of the exponentially weighted variance over N slots, in place."),
    TMN_FASTCALL_DEF("_dispatch_ewm_std", dispatch<Kind::Std>,
                     "_dispatch_ewm_std(x, S, Q, Z, count, out, N, alpha, lambda_)\n--\n\n"
                     "One row of the bias-corrected exponentially weighted deviation over N "
                     "slots, in place."),
};

// ---------------------------------------------------------------- compute

// The instance's own arrays, read afresh each row so that arrays installed
// by set_state or grown by resize are used from the next row on.
template <Kind K>
tmn::ref compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // After binding, a[0] is the instance, a[1] the args tuple whose first item is the row x, and
    // a[4] the output buffer.
    PyObject* a[6];
    tmn::rkargs::bind_compute(args, nargs, kwnames, a);
    PyObject* const self = a[0];
    // Taken before any attribute is read. _reset and the variance resize take the same guard, so
    // the arrays, _n_alloc and the kernel's run belong to one step.
    tmn::StepGuard step(self);
    const Who who{a[0], nullptr};
    // The refs own their arrays until compute returns. Without them, another thread rebinding
    // self._S while the interpreter lock is released could free memory the kernel is still
    // writing.
    const tmn::ref x = ka::item_ref(a[1], 0);
    const tmn::ref S = ka::get_ref(self, names.S);
    const tmn::ref Z = ka::get_ref(self, names.Z);
    const tmn::ref Q = K != Kind::Mean ? ka::get_ref(self, names.Q) : tmn::ref();
    const tmn::ref count = K == Kind::Std ? ka::get_ref(self, names.count) : tmn::ref();
    const tmn::ref n = ka::get_ref(self, names.n_alloc);
    const double alpha = ka::as_f64(ka::get_ref(self, names.alpha).get());
    const double lambda = ka::as_f64(ka::get_ref(self, names.lambda).get());
    // The slot count is the instance's _n_alloc, not the N the caller passes, so x and the output
    // buffer must hold at least that many values or the row is refused.
    checked_run<K>(x.get(), S.get(), Q.get(), Z.get(), count.get(), a[4],
                   ka::as_i64(n.get(), who, "_n_alloc"), alpha, lambda, who);
    return ka::zero_ref();
}

// Indexed by position in the module entry: 0 is Mean, 1 is Var, 2 is Std. All share the Python
// name compute because each class receives just one of them.
PyMethodDef compute_defs[] = {
    TMN_FASTCALL_DEF("compute", compute<Kind::Mean>, "compute(args, nan_masks, combined_nan_mask, output_buf, N)"),
    TMN_FASTCALL_DEF("compute", compute<Kind::Var>, "compute(args, nan_masks, combined_nan_mask, output_buf, N)"),
    TMN_FASTCALL_DEF("compute", compute<Kind::Std>, "compute(args, nan_masks, combined_nan_mask, output_buf, N)"),
};

// ---------------------------------------------------------------- classes

py::object zeros(py::handle n, const char* dtype) { return g_np.attr("zeros")(n, g_np.attr(dtype)); }

// The explicit form super(cls, self) is needed because the form without arguments relies on a
// __class__ cell, which a function written in C++ does not have.
py::object super_of(py::handle cls, py::handle self) {
    return tmn::builtins().attr("super")(cls, self);
}

// Window first, then alpha; nothing is allocated before both pass. An alpha
// that is not a number is outside (0, 1] as well.
void base_init(py::object self, py::object window, py::object n_alloc, py::object alpha,
               py::object min_periods, py::kwargs kwargs) {
    tmn::family::check_window(window);
    // The negation matters for NaN, which compares false both ways. Testing for alpha <= 0 or
    // alpha > 1 instead would let it through. Alpha 1 is allowed and makes lambda 0, so each row
    // drops the whole history.
    if (!(alpha > py::float_(0.0) && alpha <= py::float_(1.0)))
        tmn::raise(PyExc_ValueError, "Alpha " + tmn::str(alpha) + " out of valid range (0, 1]");
    py::dict kw(kwargs);
    kw["N_alloc"] = n_alloc;
    // Continues along the instance's method resolution order after _DecayBlendBase, so the mixin
    // comes before the rotation base. window, alpha and min_periods are not forwarded.
    super_of(g_base, self).attr("__init__")(**kw);
    self.attr("window") = window;
    self.attr("_alpha") = alpha;
    // In doubles whatever alpha's type: a float32 alpha would otherwise give
    // a float32 lambda, so lambda + alpha != 1 and the weights Z settle
    // visibly away from 1 (a saved state the restore then refuses).
    self.attr("_lambda") = py::float_(1.0 - ka::as_f64(alpha.ptr()));
    self.attr("_min_periods") = min_periods;
    // The dtype must stay float64, the type checked_run demands for S and Z.
    self.attr("_S") = zeros(n_alloc, "float64");
    self.attr("_Z") = zeros(n_alloc, "float64");
}

void base_reset(py::object self) {
    tmn::StepGuard step(self);
    // Filling in place keeps the array objects and their length, so a reset changes no allocation.
    self.attr("_S").attr("fill")(0.0);
    self.attr("_Z").attr("fill")(0.0);
}

void var_base_init(py::object self, py::object window, py::object n_alloc, py::object alpha,
                   py::object min_periods, py::kwargs kwargs) {
    // Runs first so that a refused window or alpha raises before Q and count are allocated.
    g_base.attr("__init__")(self, window, n_alloc, alpha, "min_periods"_a = min_periods, **kwargs);
    self.attr("_Q") = zeros(n_alloc, "float64");
    self.attr("_count") = zeros(n_alloc, "int64");
}

void var_base_reset(py::object self) {
    // base_reset takes the guard on the same object again, so this relies on the guard being
    // reentrant. Holding it across both parts keeps a row from running with S and Z cleared but Q
    // and count still old.
    tmn::StepGuard step(self);
    g_base.attr("_reset")(self);
    self.attr("_Q").attr("fill")(0.0);
    self.attr("_count").attr("fill")(0);
}

// Growth goes through the state protocol; Q and count are grown here only
// for a subclass that leaves them out of _ARRAY_KEYS.
void var_base_resize(py::object self, py::object new_n_alloc) {
    tmn::StepGuard guard(self);
    // Read before the parent's resize, after which _n_alloc may already be the new size and the
    // count of old slots to copy would be lost.
    py::object old = self.attr("_n_alloc");
    super_of(g_var_base, self).attr("resize")(new_n_alloc);
    // Read from the instance's class, so a subclass's own _ARRAY_KEYS decides. The variance and
    // deviation classes built below list both Q and count, and the loop then skips both.
    py::tuple keys(py::type::handle_of(self).attr("_ARRAY_KEYS"));
    const std::pair<const char*, const char*> extra[] = {{"Q", "float64"}, {"count", "int64"}};
    for (const auto& [key, dtype] : extra) {
        if (keys.contains(key)) continue;
        const std::string name = std::string("_") + key;
        py::object grown = zeros(new_n_alloc, dtype);
        // Growing from 3 to 5 slots copies [0:3] and leaves slots 3 and 4 at zero, which means no
        // history. When _n_alloc was None the slice is [0:0] and nothing is copied.
        py::object head = py::slice(py::int_(0), old.is_none() ? py::object(py::int_(0)) : old, py::none());
        grown[head] = self.attr(name.c_str())[head];
        self.attr(name.c_str()) = grown;
    }
}

// A restored weight Z is a sum of decayed weights alpha * lambda**k over the
// valid rows seen, within [0, 1] whatever the values were (the allowance
// covers rounding): one outside, NaN included, would leave the slot's
// outputs wrong or NaN for good, since every row only scales it.
constexpr double kMaxWeight = 1.0 + 1e-9;

// With alpha 0.2 and each row valid, Z runs 0.2, 0.36, 0.488 and on towards 1, which is why 1 is
// the ceiling. A state without Z passes here.
void weights_validate_state(py::object, py::dict staged) {
    if (!staged.contains("Z")) return;
    py::object z = staged["Z"];
    // Both comparisons are false for NaN, so asking for the accepted range and negating it later
    // catches NaN as well.
    py::object ok = g_np.attr("logical_and")(g_np.attr("greater_equal")(z, 0.0),
                                             g_np.attr("less_equal")(z, kMaxWeight));
    if (py::bool_(ok.attr("all")())) return;
    // Reached only when some element failed, so index 0 exists. An empty Z has already returned
    // above, because all() of nothing is true.
    const py::object first = g_np.attr("flatnonzero")(g_np.attr("logical_not")(ok))[py::int_(0)];
    tmn::raise(PyExc_ValueError, "State key 'Z' holds " + tmn::str(z[first]) +
                                     ", not a weight in [0, 1] (instrument " + tmn::str(first) + ")");
}

// A restored count is a number of values seen: never negative.
void var_validate_state(py::object self, py::dict staged) {
    weights_validate_state(self, staged);
    if (!staged.contains("count")) return;
    py::object c = staged["count"];
    // The size test must precede min(), which raises on an empty array. A count that is not an
    // array is not judged here, but checked_run still checks its type before a deviation row uses
    // it.
    if (py::isinstance(c, g_np.attr("ndarray")) && py::bool_(c.attr("size")) &&
        py::bool_(c.attr("min")() < py::int_(0)))
        tmn::raise(PyExc_ValueError, "State key 'count' holds negative counts");
}

// Only a getter is passed, so assigning to the attribute from Python raises AttributeError.
py::object property(py::object getter) { return tmn::builtins().attr("property")(getter); }

// The lambda keeps the bare pointer fname, so callers must pass a string literal or other text
// that lives as long as the method. Passing the instance's _alpha lets span, half-life and alpha
// classes share one reference function.
py::object batch_reference_method(const char* fname) {
    return tmn::method_object(
        "batch_reference",
        [fname](py::object self, py::object data) {
            py::object f = tmn::family::reference_function(kRefModule, fname);
            return f(self.attr("_alpha"), data);
        },
        py::arg("data"));
}

// One row per public class. name serves as the _name attribute and as the key in classes. It must
// end in "_alpha" exactly when alpha_from is 'a', since the registry goes by the suffix and the
// constructor by the letter.
struct OpSpec {
    const char* cls;
    const char* name;
    const char* doc;
    Kind kind;
    char alpha_from;  // 's'pan, 'h'alf-life, 'a'lpha
};

}  // namespace

TMN_MODULE(decay_blend, m) {
    tmn::import_numpy();
    m.doc() =
        "Exponentially weighted rotations: mean, variance and bias-corrected deviation per "
        "instrument, by span (alpha = 2 / (window + 1)), half-life (alpha = 1 - exp(-ln 2 / "
        "window)) or alpha itself. Every row ages each instrument's decayed sums by 1 - alpha; "
        "a valid value adds to them and a missing one only ages them, so missing values carry "
        "no weight and the output of a missing row is NaN.";
    const tmn::rkargs::Bases bases = tmn::rkargs::import_bases(m);
    // Set before any class is built, because the constructors and validators reach NumPy through
    // this handle.
    g_np = py::object(bases.np).release();
    py::object rotation_base = bases.rotation_base, mixin = bases.mixin;

    using ka::intern;
    names = Names{intern("_S"), intern("_Q"), intern("_Z"), intern("_count"),
                  intern("_n_alloc"), intern("_alpha"), intern("_lambda")};

    m.def("_alpha_from_span", &alpha_from_span, py::arg("window"),
          "Smoothing factor of a span: 2 / (window + 1).");
    m.def("_alpha_from_halflife", &alpha_from_halflife, py::arg("window"),
          "Smoothing factor of a half-life: 1 - exp(-ln 2 / window).");
    for (PyMethodDef& def : dispatch_defs) {
        tmn::family::module_function(m, &def);
    }

    // _DecayBlendBase
    {
        py::dict ns = tmn::class_namespace(
            m, "Base of the exponentially weighted rotations: window and alpha checks, the "
               "decayed sums S and Z per instrument.");
        // The shared base declares no state keys. Each concrete class replaces both tuples with
        // its own, and a key such as "S" stands for the attribute _S.
        ns["_STATE_KEYS"] = py::tuple();
        ns["_ARRAY_KEYS"] = py::tuple();
        ns["__init__"] = tmn::method_object("__init__", &base_init, py::arg("window"),
                                            py::arg("N_alloc"), py::arg("alpha"),
                                            py::arg("min_periods") = 1);
        ns["min_periods"] = property(py::cpp_function(
            [](py::object self) { return self.attr("_min_periods"); }, py::name("min_periods")));
        ns["_reset"] = tmn::method_object("_reset", &base_reset);
        ns["_validate_state"] =
            tmn::method_object("_validate_state", &weights_validate_state, py::arg("state"));
        // The mixin is listed first, so its methods win over those of the rotation base.
        g_base = tmn::make_class(m, "_DecayBlendBase", py::make_tuple(mixin, rotation_base), ns).release();
    }
    py::object base = py::reinterpret_borrow<py::object>(g_base);

    const OpSpec means[] = {
        {"LongitudinalDecayBlendSpan", "longitudinal_decay_blend_span",
         "Exponentially weighted mean, alpha from a span: 2 / (window + 1).", Kind::Mean, 's'},
        {"LongitudinalDecayBlendHalflife", "longitudinal_decay_blend_halflife",
         "Exponentially weighted mean, alpha from a half-life: 1 - exp(-ln 2 / window).",
         Kind::Mean, 'h'},
        {"LongitudinalDecayBlendAlpha", "longitudinal_decay_blend_alpha",
         "Exponentially weighted mean with a given alpha in (0, 1]; the window is checked and "
         "stored but takes no part.",
         Kind::Mean, 'a'},
    };
    const OpSpec variances[] = {
        {"LongitudinalEwmStdSpan", "longitudinal_ewm_std_span",
         "Bias-corrected exponentially weighted deviation, alpha from a span.", Kind::Std, 's'},
        {"LongitudinalEwmStdHalflife", "longitudinal_ewm_std_halflife",
         "Bias-corrected exponentially weighted deviation, alpha from a half-life.", Kind::Std, 'h'},
        {"LongitudinalEwmStdAlpha", "longitudinal_ewm_std_alpha",
         "Bias-corrected exponentially weighted deviation with a given alpha.", Kind::Std, 'a'},
        {"LongitudinalEwmVarSpan", "longitudinal_ewm_var_span",
         "Exponentially weighted variance (uncorrected), alpha from a span.", Kind::Var, 's'},
        {"LongitudinalEwmVarHalflife", "longitudinal_ewm_var_halflife",
         "Exponentially weighted variance (uncorrected), alpha from a half-life.", Kind::Var, 'h'},
        {"LongitudinalEwmVarAlpha", "longitudinal_ewm_var_alpha",
         "Exponentially weighted variance (uncorrected) with a given alpha.", Kind::Var, 'a'},
    };

    py::dict classes;
    // The operator's constructor: alpha from its window (or given), then the
    // family base named by `parent` with its min_periods.
    auto constructor = [](char alpha_from, py::handle parent, int min_periods) {
        // An owning reference, captured by the lambdas below so that the parent class lives as
        // long as the method.
        py::object p = py::reinterpret_borrow<py::object>(parent);
        if (alpha_from == 'a')
            return tmn::method_object(
                "__init__",
                [p, min_periods](py::object self, py::object window, py::object n_alloc,
                                 py::object alpha, py::kwargs) {
                    // min_periods is fixed by the class. Extra keywords from the caller are
                    // accepted but not passed on to the parent.
                    p.attr("__init__")(self, window, n_alloc, alpha, "min_periods"_a = min_periods);
                },
                py::arg("window"), py::arg("N_alloc"), py::arg("alpha") = kDefaultAlpha);
        // Any letter other than 'a' or 's' ends up as a half-life.
        auto from = alpha_from == 's' ? &alpha_from_span : &alpha_from_halflife;
        return tmn::method_object(
            "__init__",
            [p, min_periods, from](py::object self, py::object window, py::object n_alloc, py::kwargs) {
                // Alpha is derived before base_init checks the window, so the errors of window_i32
                // surface first. The parent still gets the window as given: 9.7 counts as 9 for
                // alpha only.
                py::float_ alpha(from(window));
                p.attr("__init__")(self, window, n_alloc, alpha, "min_periods"_a = min_periods);
            },
            py::arg("window"), py::arg("N_alloc"));
    };
    // compute_def has to point into the static table above, as the method object outlives this
    // call.
    auto op_namespace = [&](const OpSpec& op, py::tuple keys, PyMethodDef* compute_def) {
        py::dict ns = tmn::class_namespace(m, op.doc);
        ns["_name"] = op.name;
        ns["arity"] = 1;
        ns["_STATE_KEYS"] = keys;
        ns["_ARRAY_KEYS"] = keys;
        ns["compute"] = tmn::fastcall_method(compute_def);
        return ns;
    };
    for (const OpSpec& op : means) {
        py::dict ns = op_namespace(op, py::make_tuple("S", "Z"), &compute_defs[0]);
        ns["__init__"] = constructor(op.alpha_from, g_base, 1);
        ns["batch_reference"] = batch_reference_method("_decay_blend_mean_batch");
        classes[op.name] = tmn::make_class(m, op.cls, py::make_tuple(base), ns);
    }

    // _DecayBlendVarianceBase
    {
        py::dict ns = tmn::class_namespace(
            m, "Base of the exponentially weighted variances and deviations: adds the decayed "
               "sum of squares Q and the count of valid values per instrument.");
        ns["__init__"] = tmn::method_object("__init__", &var_base_init, py::arg("window"),
                                            py::arg("N_alloc"), py::arg("alpha"),
                                            py::arg("min_periods") = 1);
        ns["_reset"] = tmn::method_object("_reset", &var_base_reset);
        ns["resize"] = tmn::method_object("resize", &var_base_resize, py::arg("new_N_alloc"));
        ns["_validate_state"] =
            tmn::method_object("_validate_state", &var_validate_state, py::arg("state"));
        g_var_base = tmn::make_class(m, "_DecayBlendVarianceBase", py::make_tuple(base), ns).release();
    }
    py::object var_base = py::reinterpret_borrow<py::object>(g_var_base);
    for (const OpSpec& op : variances) {
        const bool deviation = op.kind == Kind::Std;
        // Both kinds carry the same keys, but only deviation rows hand count to the kernel. In a
        // variance class it stays as allocated or restored and is no tally of values seen.
        py::dict ns = op_namespace(op, py::make_tuple("S", "Q", "Z", "count"),
                                   &compute_defs[deviation ? 2 : 1]);
        // Bias correction needs at least two values, hence a min_periods of 2 for deviations and 1
        // for variances.
        ns["__init__"] = constructor(op.alpha_from, g_var_base, deviation ? 2 : 1);
        ns["batch_reference"] = batch_reference_method(deviation ? "_ewm_std_batch" : "_ewm_var_batch");
        classes[op.name] = tmn::make_class(m, op.cls, py::make_tuple(var_base), ns);
    }

    // Parameter schemas and the family registry.
    py::dict window_schema = tmn::family::window_schema();
    // A second call instead of reusing window_schema, because the alpha entry added below must not
    // appear in the schema of operators that take only a window.
    py::dict alpha_schema = tmn::family::window_schema();
    py::dict alpha_entry;
    alpha_entry["type"] = "float";
    // A closed lower bound standing in for the open end of (0, 1]. It is stricter than base_init,
    // which takes any alpha above 0.
    alpha_entry["min"] = 1e-15;
    alpha_entry["max"] = 1.0;
    alpha_entry["default"] = kDefaultAlpha;
    alpha_schema["alpha"] = alpha_entry;
    m.attr("_WINDOW_SCHEMA") = window_schema;
    m.attr("_WINDOW_ALPHA_SCHEMA") = alpha_schema;

    py::dict registry;
    // Each name must match an OpSpec name, since it is looked up in classes below. A new operator
    // needs a row in a table above and an entry here to be registered.
    const char* order[] = {"longitudinal_decay_blend_span", "longitudinal_decay_blend_halflife",
                           "longitudinal_decay_blend_alpha", "longitudinal_ewm_std_span",
                           "longitudinal_ewm_std_halflife", "longitudinal_ewm_std_alpha",
                           "longitudinal_ewm_var_span",     "longitudinal_ewm_var_halflife",
                           "longitudinal_ewm_var_alpha"};
    for (const char* name : order) {
        const std::string n(name);
        // The size test keeps size() - 6 from wrapping around on a short name.
        const bool with_alpha = n.size() > 6 && n.compare(n.size() - 6, 6, "_alpha") == 0;
        py::dict entry;
        std::vector<std::string> params = {"window", "N_alloc"};
        std::vector<py::object> defaults;
        if (with_alpha) {
            // The name and its default are added together: window-only factories get two
            // parameters and no defaults, alpha factories three and one.
            params.push_back("alpha");
            defaults.push_back(py::float_(kDefaultAlpha));
        }
        entry["factory"] = tmn::rkargs::make_factory(n + "_factory", classes[name], params, 2, defaults, 2);
        // Entries share these dicts with each other and with the module attributes, so changing
        // one in place changes it for all of them.
        entry["schema"] = with_alpha ? alpha_schema : window_schema;
        registry[name] = entry;
    }
    m.attr("DECAY_BLEND_ROTATIONS") = registry;
}
