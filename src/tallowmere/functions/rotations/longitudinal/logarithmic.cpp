// Logarithmic rotations: the rolling product and geometric mean of one input
// over the last `window` rows, per instrument, at a cost per row that does
// not depend on the window. The window keeps the log magnitude of every
// value with its validity, zero and sign flags, and per-instrument running
// sums and counts adjusted as values enter and leave; the product is the
// sign times the exponential of the log sum, zero when a zero is inside.
//
// `compute` is a raw fastcall method; `_dispatch_update` and the two output
// kernels are reachable from Python. Every array a kernel touches is checked
// against N and W first, and a restored state is checked whole (flags,
// counts and the slots the window has not reached) before anything changes.
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "kernels/logarithmic_kernels.hpp"
#include "py/instance_hooks.hpp"
#include "py/kernel_args.hpp"
#include "py/longitudinal_bind.hpp"
#include "py/module_entry.hpp"
#include "py/pyobj.hpp"
#include "py/rotation_family.hpp"
#include "py/state_staging.hpp"
#include "py/step_lock.hpp"

namespace py = pybind11;
namespace lk = tmn::logwin;
namespace ka = tmn::kargs;
namespace fam = tmn::family;
using tmn::kargs::Who;

namespace {

constexpr const char* kRefModule = "tallowmere.functions.rotations.batch_references.longitudinal.logarithmic";

struct Names {
    PyObject *window, *head, *count, *n_alloc, *ring, *valid_ring, *zero_ring, *sign_ring, *zero_count, *neg_count,
        *nobs, *running_sum_log, *do_update;
};
// Null until the module's init fills it, which happens before any class exists whose methods read
// it.
Names names;

// Plain handles whose references are taken in the init and never given back, so no destructor
// touches Python objects after the interpreter has shut down.
py::handle g_np;
py::handle g_base;
PyObject* g_do_update = nullptr;  // the base's own _do_update

// ---------------------------------------------------------------- checked kernels

template <typename T>
T* table(PyObject* o, int type, int64_t W, int64_t N, const Who& who, const char* what) {
    // Each table must be writeable and two-dimensional. The shape is compared only when there are
    // instruments, so with N of zero or less the caller must not index the result.
    PyArrayObject* a = ka::typed(o, type, 2, true, who, what);
    if (N > 0) ka::need_shape(a, W, N, who, what);
    return ka::data<T>(a);
}

// Borrowed pointers: whoever builds a Window keeps the arrays alive, through the hold array for an
// instance or through the call's own arguments for _dispatch_update.
struct Window {
    PyObject *ring, *valid_ring, *zero_ring, *sign_ring, *zero_count, *neg_count, *nobs, *running_sum_log;
};

// Shared by the instance path and _dispatch_update. All nine arrays are checked before the first
// write, so a refusal leaves the window untouched. Problems are reported as exceptions and the
// return value is 0; head and count are left to the caller.
int64_t update_checked(PyObject* x, const Window& w, int64_t N, int64_t W, int64_t pos, int64_t count,
                       const Who& who) {
    if (N > 0) {
        // W and pos come first because the table shapes are compared with W and pos picks the row
        // of the ring that is overwritten.
        ka::need_window(W, who);
        ka::need_pos(pos, W, who);
    }
    const double* xp = ka::data<double>(ka::vector_arg(x, NPY_FLOAT64, false, N, who, "x"));
    double* ring = table<double>(w.ring, NPY_FLOAT64, W, N, who, "ring");
    uint8_t* valid = table<uint8_t>(w.valid_ring, NPY_UINT8, W, N, who, "valid_ring");
    uint8_t* zero = table<uint8_t>(w.zero_ring, NPY_UINT8, W, N, who, "zero_ring");
    int8_t* sign = table<int8_t>(w.sign_ring, NPY_INT8, W, N, who, "sign_ring");
    double* zc = ka::data<double>(ka::vector_arg(w.zero_count, NPY_FLOAT64, true, N, who, "zero_count"));
    double* nc = ka::data<double>(ka::vector_arg(w.neg_count, NPY_FLOAT64, true, N, who, "neg_count"));
    int64_t* nobs = ka::data<int64_t>(ka::vector_arg(w.nobs, NPY_INT64, true, N, who, "nobs"));
    double* rsl = ka::data<double>(ka::vector_arg(w.running_sum_log, NPY_FLOAT64, true, N, who, "running_sum_log"));
    // Without instruments the types have been checked but no lengths, and there is nothing to
    // enter.
    if (N <= 0) return 0;
    // Only plain pointers and numbers are used from here on, as the interpreter lock is released
    // until the return.
    tmn::unlocked nogil;
    lk::update_step(xp, ring, valid, zero, sign, zc, nc, nobs, rsl, N, W, pos, count);
    return 0;
}

template <bool Geo>
void output_checked(PyObject* x, PyObject* zero_count, PyObject* neg_count, PyObject* nobs, PyObject* rsl,
                    PyObject* out, int64_t N, const Who& who) {
    // The output needs just the current row and the per-instrument sums and counts, never the
    // rings, which keeps its cost free of the window length. Only out has to be writeable. The
    // sums must already include the current row, so this runs after the update.
    const double* xp = ka::data<double>(ka::vector_arg(x, NPY_FLOAT64, false, N, who, "x"));
    const double* zc = ka::data<double>(ka::vector_arg(zero_count, NPY_FLOAT64, false, N, who, "zero_count"));
    const double* nc = ka::data<double>(ka::vector_arg(neg_count, NPY_FLOAT64, false, N, who, "neg_count"));
    const int64_t* np_ = ka::data<int64_t>(ka::vector_arg(nobs, NPY_INT64, false, N, who, "nobs"));
    const double* sp = ka::data<double>(ka::vector_arg(rsl, NPY_FLOAT64, false, N, who, "running_sum_log"));
    double* op = ka::data<double>(ka::vector_arg(out, NPY_FLOAT64, true, N, who, "out"));
    if (N <= 0) return;
    tmn::unlocked nogil;
    lk::output_step<Geo>(xp, zc, nc, np_, sp, op, N);
}

Window instance_window(PyObject* self, tmn::ref (&hold)[8]) {
    // The order must be that of Window's fields, because the result is filled by position. The
    // hold array owns the references, so it has to outlive the returned Window.
    PyObject* const attrs[8] = {names.ring,       names.valid_ring, names.zero_ring, names.sign_ring,
                                names.zero_count, names.neg_count,  names.nobs,      names.running_sum_log};
    for (int k = 0; k < 8; ++k) hold[k] = ka::get_ref(self, attrs[k]);
    return Window{hold[0].get(), hold[1].get(), hold[2].get(), hold[3].get(),
                  hold[4].get(), hold[5].get(), hold[6].get(), hold[7].get()};
}

int64_t capacity(PyObject* self, const Who& who) {
    const int64_t n = ka::attr_i64(self, names.n_alloc, who, "_n_alloc");
    // update_checked treats a count below one as an empty row and returns 0, so a negative
    // capacity would pass unnoticed and do_update would still advance the counters.
    if (n < 0) ka::fail(PyExc_ValueError, who, "_n_alloc " + std::to_string(n) + " is negative");
    return n;
}

// _do_update: the row enters every instrument's window; head and count
// advance only when the kernel succeeds.
int64_t do_update(PyObject* self, PyObject* x) {
    // log_compute already holds a guard on the same instance when it calls this directly, while a
    // call from Python arrives without one; both routes have to work.
    tmn::StepGuard step(self);
    const Who who{self, nullptr};
    // Window, head and count are read together once, and advance_ref later works from this same
    // reading.
    const ka::Counters c = ka::counters_ref(self, names.window, names.head, names.count);
    tmn::ref hold[8];
    const Window w = instance_window(self, hold);
    // The slot is the head modulo the window: with a window of 4 and a head of 6 the row goes into
    // slot 2. The count passed is the fill level before this row.
    const int64_t rc = update_checked(x, w, capacity(self, who), c.W, c.head % c.W, c.count, who);
    // A non-zero code leaves head and count as they were, and so does an exception, which never
    // reaches advance_ref.
    if (rc != 0) return rc;
    ka::advance_ref(self, c, names.head, names.count);
    return 0;
}

// ---------------------------------------------------------------- module-level kernels

constexpr const char* kUpdateParams[] = {"x",         "ring",      "valid_ring", "zero_ring", "sign_ring",
                                         "zero_count", "neg_count", "nobs",       "running_sum_log",
                                         "N",          "W",         "pos",        "count"};
// The position of a name here is its index in dispatch_output's argument array, so the two change
// together.
constexpr const char* kOutputParams[] = {"x", "zero_count", "neg_count", "nobs", "running_sum_log", "out", "N", "W"};

tmn::ref dispatch_update(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Who who{nullptr, "_dispatch_update"};
    // One entry for each name in kUpdateParams; 1 to 8 are the window's arrays in the order of
    // Window's fields, and 9 to 12 are the integers.
    PyObject* a[13];
    ka::bind(who.fname, kUpdateParams, args, nargs, kwnames, a);
    const Window w{a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]};
    // The slot and the fill level are the caller's own, and nothing is advanced: a caller stepping
    // row by row must keep its own head and count. C++ leaves the order of these conversions open,
    // so with two bad integers either may be the one reported.
    return ka::i64_ref(update_checked(a[0], w, ka::as_i64(a[9], who, "N"), ka::as_i64(a[10], who, "W"),
                                     ka::as_i64(a[11], who, "pos"), ka::as_i64(a[12], who, "count"), who));
}

template <bool Geo>
tmn::ref dispatch_output(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Each instantiation has its own static, so the two functions report errors under their own
    // names.
    static const Who who{nullptr, Geo ? "_dispatch_geo_mean_output" : "_dispatch_product_output"};
    PyObject* a[8];
    ka::bind(who.fname, kOutputParams, args, nargs, kwnames, a);
    const int64_t N = ka::as_i64(a[6], who, "N");
    ka::as_i64(a[7], who, "W");  // accepted, not used
    output_checked<Geo>(a[0], a[1], a[2], a[3], a[4], a[5], N, who);
    return ka::zero_ref();
}

// ---------------------------------------------------------------- compute

// Whether the row may take the base's update directly: the class keeps the
// base's `_do_update` and the instance replaces it in none of its own
// attributes (where attribute lookup would find it first).
bool own_update(PyObject* self) {
    // The type lookup yields the plain function found first along the class hierarchy, not a bound
    // method, so comparing addresses is enough. A subclass that defines _do_update yields another
    // object and goes through the hook.
    return _PyType_Lookup(Py_TYPE(self), names.do_update) == g_do_update &&
           !tmn::instance_shadows(self, {names.do_update});
}

// Enters the row into the window first and then writes the output from the updated sums. Product
// and geometric mean differ only in the output step that Geo selects.
template <bool Geo>
tmn::ref log_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const ka::ComputeRef call = ka::compute_ref(args, nargs, kwnames);
    tmn::StepGuard step(call.self);
    PyObject* const self = call.self;
    // The output buffer is checked before the row enters the window: a call
    // refused for it must not leave the row counted, or a retry counts it twice.
    ka::vector_arg(call.out, NPY_FLOAT64, true, capacity(self, call.who), call.who, "out");
    int64_t rc;
    if (own_update(self)) {
        // Skips attribute lookup and a Python call for the common case; the effect is that of
        // calling the base's _do_update.
        rc = do_update(self, call.x.get());
    } else {
        // An update hook of a subclass or of the instance itself.
        const tmn::ref hook = ka::get_ref(self, names.do_update);
        // A null result means that the hook raised, and the pending Python error is passed on as
        // it is.
        const tmn::ref r = tmn::ref::steal(PyObject_CallOneArg(hook.get(), call.x.get()));
        if (!r) throw py::error_already_set();
        // The hook answers by the same convention as the base method: an integer, with 0 for
        // success.
        rc = ka::as_i64(r.get(), call.who, "_do_update()");
    }
    // A non-zero code goes back to the caller with the output buffer unwritten.
    if (rc != 0) return ka::i64_ref(rc);
    // The output covers the instance's capacity: the row must hold that many entries.
    const int64_t N = capacity(self, call.who);
    const tmn::ref zc = ka::get_ref(self, names.zero_count), nc = ka::get_ref(self, names.neg_count),
                   nobs = ka::get_ref(self, names.nobs), rsl = ka::get_ref(self, names.running_sum_log);
    output_checked<Geo>(call.x.get(), zc.get(), nc.get(), nobs.get(), rsl.get(), call.out, N, call.who);
    return ka::zero_ref();
}

// ---------------------------------------------------------------- base

void base_init(py::object self, py::object window, py::object n_alloc, py::kwargs kwargs) {
    // Runs before any attribute is set here, with g_base telling it which class the family starts
    // from.
    tmn::lbind::begin_family_init(g_base, self, window, n_alloc, kwargs);
    // One row per window slot and one column per instrument, the layout that update_checked asks
    // for and base_validate walks.
    py::object shape = py::make_tuple(window, n_alloc);
    // The element types below have to be those the checked kernels ask for, or the first update is
    // refused. The zero and negative counts are float64 although they hold whole numbers; nobs is
    // int64.
    auto zeros = [](py::object shp, const char* dtype) { return g_np.attr("zeros")(shp, g_np.attr(dtype)); };
    // All zeros is the empty window: each slot is unmarked with no flag, no sign and a log of 0.0,
    // which is the form base_validate demands of an invalid slot.
    self.attr("_ring") = zeros(shape, "float64");
    self.attr("_valid_ring") = zeros(shape, "uint8");
    self.attr("_zero_ring") = zeros(shape, "uint8");
    self.attr("_sign_ring") = zeros(shape, "int8");
    self.attr("_zero_count") = zeros(n_alloc, "float64");
    self.attr("_neg_count") = zeros(n_alloc, "float64");
    self.attr("_nobs") = zeros(n_alloc, "int64");
    self.attr("_running_sum_log") = zeros(n_alloc, "float64");
    self.attr("_head") = py::int_(0);
    self.attr("_count") = py::int_(0);
}

void base_reset(py::object self) {
    tmn::StepGuard step(self);
    // Clears the arrays in place rather than allocating new ones, which gives the state of a fresh
    // instance. An array added to base_init has to be added to this list too, or its old values
    // survive the reset.
    for (const char* a : {"_ring", "_valid_ring", "_zero_ring", "_sign_ring", "_zero_count", "_neg_count", "_nobs",
                          "_running_sum_log"})
        self.attr(a).attr("fill")(0);
    self.attr("_head") = py::int_(0);
    self.attr("_count") = py::int_(0);
}


// The counters move with the head, every slot is one of the four kinds the
// update writes (invalid, zero, negative, positive) with a finite log, the
// slots the window has not reached are empty, and each instrument's counts
// are those of its slots.
void base_validate(py::object self, py::dict s) {
    tmn::staging::fill_level(s["head"], s["count"], self.attr("window"));
    py::object ring_obj = s["ring"];
    // The window and the number of instruments are taken from the staged ring itself, and the
    // other entries are then measured against it.
    py::tuple shape(ring_obj.attr("shape"));
    const int64_t W = shape[0].cast<int64_t>(), n = shape[1].cast<int64_t>();
    const int64_t count = py::int_(s["count"]).cast<int64_t>();
    // Every entry has the shape of the attribute it replaces; they agree
    // with the ring's unless one was replaced by hand, which the walk refuses.
    const double* ring = ka::staged<double>(s, "ring", NPY_FLOAT64, W, n);
    const uint8_t* valid = ka::staged<uint8_t>(s, "valid_ring", NPY_UINT8, W, n);
    const uint8_t* zero = ka::staged<uint8_t>(s, "zero_ring", NPY_UINT8, W, n);
    const int8_t* sign = ka::staged<int8_t>(s, "sign_ring", NPY_INT8, W, n);
    // The per-instrument vectors have no window dimension, so -1 stands in the place of W.
    const double* zc = ka::staged<double>(s, "zero_count", NPY_FLOAT64, -1, n);
    const double* nc = ka::staged<double>(s, "neg_count", NPY_FLOAT64, -1, n);
    const int64_t* nobs = ka::staged<int64_t>(s, "nobs", NPY_INT64, -1, n);
    const double* rsl = ka::staged<double>(s, "running_sum_log", NPY_FLOAT64, -1, n);
    // Goes instrument by instrument and looks at every slot once, so the check costs W times n,
    // unlike a step.
    for (int64_t j = 0; j < n; ++j) {
        int64_t v_n = 0, z_n = 0, neg_n = 0;
        for (int64_t p = 0; p < W; ++p) {
            // Slots are stored row by row: with 4 instruments, slot 2 of instrument 1 is element 2
            // * 4 + 1 = 9.
            const int64_t k = p * n + j;
            // The flags decide the kind, not the stored log. An input of 1 has the log 0.0, the
            // same as an empty slot or a zero, and is told apart by valid 1, zero 0 and sign 1. An
            // input of -1 differs from it only in its sign of -1.
            const bool ok = valid[k] == 0   ? (zero[k] == 0 && sign[k] == 0 && ring[k] == 0.0)
                            : valid[k] != 1 ? false
                            : zero[k] == 1  ? (sign[k] == 0 && ring[k] == 0.0)
                                            : (zero[k] == 0 && (sign[k] == 1 || sign[k] == -1) &&
                                               std::isfinite(ring[k]));
            if (!ok) ka::refuse_state("'ring' slot " + std::to_string(p) + " is no value the update writes", j);
            // Until the window is full, rows fill the slots from 0 upward: with a window of 5 and
            // a count of 2, slots 2, 3 and 4 must be unmarked. An unmarked slot below the count is
            // accepted, as it stands for a row whose value was not usable.
            if (valid[k] != 0 && p >= count) ka::refuse_state("'valid_ring' marks a slot the window has not reached", j);
            // The test above has refused any flag other than 0 and 1, so adding the flags counts
            // the slots.
            v_n += valid[k];
            z_n += zero[k];
            neg_n += sign[k] < 0 ? 1 : 0;
        }
        if (nobs[j] != v_n) ka::refuse_state("'nobs' does not count the slots 'valid_ring' marks", j);
        // The count is stored as a double, but whole numbers of this size are exact in it, so
        // plain inequality is the right test.
        if (zc[j] != static_cast<double>(z_n)) ka::refuse_state("'zero_count' does not count the slots 'zero_ring' marks", j);
        if (nc[j] != static_cast<double>(neg_n)) ka::refuse_state("'neg_count' does not count the negative slots", j);
        // Only finiteness is asked for. The sum is not compared with the logs in the ring, because
        // adding and subtracting values row after row can leave rounding that a fresh sum would
        // not show.
        if (!std::isfinite(rsl[j])) ka::refuse_state("'running_sum_log' is not finite", j);
    }
}

// ---------------------------------------------------------------- method tables

#define TMN_COMPUTE(fn) TMN_FASTCALL_DEF("compute", fn, "compute(args, nan_masks, combined_nan_mask, output_buf, N)")
// Product first, geometric mean second; the loop over specs in the init picks by the same index.
PyMethodDef compute_defs[] = {TMN_COMPUTE(log_compute<false>), TMN_COMPUTE(log_compute<true>)};
#undef TMN_COMPUTE

PyMethodDef kernel_defs[] = {
    TMN_FASTCALL_DEF("_dispatch_update", dispatch_update,
                     "_dispatch_update(x, ring, valid_ring, zero_ring, sign_ring, zero_count, neg_count, nobs, "
                     "running_sum_log, N, W, pos, count)\n--\n\nEnters one row into every instrument's window; "
                     "returns 0."),
    TMN_FASTCALL_DEF("_dispatch_product_output", dispatch_output<false>,
                     "_dispatch_product_output(x, zero_count, neg_count, nobs, running_sum_log, out, N, W)\n--\n\n"
                     "The signed window product where the current value is positive; returns 0."),
    TMN_FASTCALL_DEF("_dispatch_geo_mean_output", dispatch_output<true>,
                     "_dispatch_geo_mean_output(x, zero_count, neg_count, nobs, running_sum_log, out, N, W)\n--\n\n"
                     "The signed geometric mean of the window's finite values where the current value is "
                     "positive; returns 0."),
};
// Parallel to kernel_defs: the init loops over the size of that table and takes the name at the
// same index, so the two need the same order and length.
constexpr const char* kKernelNames[] = {"_dispatch_update", "_dispatch_product_output", "_dispatch_geo_mean_output"};

}  // namespace

TMN_MODULE(logarithmic, m) {
    // Has to come before anything that uses numpy's C API, which all the array checks do.
    tmn::import_numpy();
    m.doc() =
        "Logarithmic rotations: the rolling product and the rolling geometric mean of each "
        "instrument's last `window` values, from running sums of log magnitudes with counts of "
        "finite, zero and negative values.";
    py::module_ np = fam::bind_numpy(m);
    // Takes a reference of its own for the global handle, which base_init uses for every new
    // instance.
    g_np = np.inc_ref();
    py::object rotation_base = fam::rotation_base(m);
    py::object mixin = fam::longitudinal_mixin(m);

    // Filled by position in the order of Names' fields, and before the classes are made, since
    // their methods read attributes through it.
    names = Names{ka::intern("window"),     ka::intern("_head"),       ka::intern("_count"),
                  ka::intern("_n_alloc"),   ka::intern("_ring"),       ka::intern("_valid_ring"),
                  ka::intern("_zero_ring"), ka::intern("_sign_ring"),  ka::intern("_zero_count"),
                  ka::intern("_neg_count"), ka::intern("_nobs"),       ka::intern("_running_sum_log"),
                  ka::intern("_do_update")};

    for (size_t i = 0; i < sizeof(kernel_defs) / sizeof(kernel_defs[0]); ++i) {
        fam::module_function(m, &kernel_defs[i], kKernelNames[i]);
    }

    {
        py::dict ns = tmn::class_namespace(
            m, "Window of log magnitudes with running sums and counts of finite, zero and negative values.");
        // The keys are the attribute names without the leading underscore, and base_validate looks
        // its entries up under them. The ten keys are the two lists below plus head and count, so
        // a new state array belongs in two of the three tuples.
        ns["_STATE_KEYS"] = py::make_tuple("ring", "valid_ring", "zero_ring", "sign_ring", "running_sum_log",
                                           "zero_count", "neg_count", "nobs", "head", "count");
        ns["_ARRAY_KEYS"] = py::make_tuple("ring", "running_sum_log");
        ns["_CORE_ARRAY_KEYS"] =
            py::make_tuple("valid_ring", "zero_ring", "sign_ring", "zero_count", "neg_count", "nobs");
        ns["__init__"] = tmn::method_object("__init__", &base_init, py::arg("window"), py::arg("N_alloc"));
        // One finite value in the window is enough for an instrument to be ready.
        ns["min_periods"] = fam::read_only(py::cpp_function([](py::object) { return 1; }, py::name("min_periods")));
        ns["_do_update"] = tmn::method_object(
            "_do_update", [](py::object self, py::object x) { return do_update(self.ptr(), x.ptr()); }, py::arg("x"));
        ns["_reset"] = tmn::method_object("_reset", &base_reset);
        ns["_inst_ready"] = tmn::method_object("_inst_ready", [](py::object self) {
            // Compares element by element, which gives one flag per instrument. The threshold is
            // read through the instance, so a subclass that overrides min_periods is respected.
            return self.attr("_nobs").attr("__ge__")(self.attr("min_periods"));
        });
        ns["_validate_state"] = tmn::method_object("_validate_state", &base_validate, py::arg("state"));
        // Kept so that own_update can compare by identity: it must be the very object that goes
        // into the class. The namespace only lends its reference, hence the increment that
        // follows.
        g_do_update = ns["_do_update"].ptr();
        Py_INCREF(g_do_update);
        // Gives the reference to the global handle for good; begin_family_init needs the class
        // each time an instance is built.
        g_base = tmn::make_class(m, "_LogarithmicBase", py::make_tuple(mixin, rotation_base), ns).release();
    }
    py::object base = py::reinterpret_borrow<py::object>(g_base);

    struct Spec {
        const char* cls;
        const char* name;
        const char* doc;
    };
    // The order has to match compute_defs, because the loop index below picks the compute method:
    // swapping two rows here would give each class the other's output.
    const Spec specs[] = {
        {"LongitudinalProduct", "longitudinal_product",
         "Rolling product over window W. O(1) per ticker via exp(sum(log(|x|)))."},
        {"LongitudinalGeoMean", "longitudinal_geo_mean",
         "Rolling geometric mean over window W. O(1) per ticker via exp(mean(log(|x|)))."},
    };
    py::dict schema = fam::window_schema();
    m.attr("_WINDOW_SCHEMA") = schema;
    py::dict registry;
    py::object module = m;
    for (size_t k = 0; k < 2; ++k) {
        const Spec& s = specs[k];
        py::dict ns = tmn::class_namespace(m, s.doc);
        ns["_name"] = s.name;
        ns["arity"] = 1;
        ns["__init__"] = tmn::method_object(
            "__init__",
            [base](py::object self, py::object window, py::object n_alloc) {
                // Calls the base's constructor through the class object and passes self along. The
                // class accepts only window and N_alloc, so an extra keyword is refused here
                // although the base would take it.
                base.attr("__init__")(self, window, n_alloc);
            },
            py::arg("window"), py::arg("N_alloc"));
        // The entry is passed by address, so it has to be the static table element and not a copy
        // local to the loop.
        ns["compute"] = tmn::fastcall_method(&compute_defs[k]);
        ns["batch_reference"] = fam::batch_reference_method(kRefModule);
        tmn::make_class(m, s.cls, py::make_tuple(base), ns);
        // The factory finds its class in the module when it is called.
        const std::string cls_name = s.cls;
        py::dict row;
        row["factory"] = py::cpp_function(
            [module, cls_name](py::object window, py::object n_alloc, py::kwargs) {
                // Extra keyword arguments are accepted and dropped, unlike in the class's own
                // constructor, so a caller may pass parameters this rotation does not have.
                return module.attr(cls_name.c_str())(window, n_alloc);
            },
            py::name((std::string(s.name) + "_factory").c_str()), py::arg("window"), py::arg("N_alloc"));
        // Both rows and _WINDOW_SCHEMA share one dict object, so a change made through one of them
        // shows in all three.
        row["schema"] = schema;
        registry[s.name] = row;
    }
    m.attr("LOGARITHMIC_ROTATIONS") = registry;
}
