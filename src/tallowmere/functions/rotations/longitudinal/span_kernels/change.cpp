// The change trackers: per instrument slot the last valid value, the level
// before its most recent change, the step of that change and the valid
// inputs since; a missing input freezes the record. The window only bounds
// how old the last change may be for an output to be given.
#include <cmath>
#include <cstdint>

#include "kernels/span_kernels.hpp"
#include "py/instance_hooks.hpp"
#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"
#include "py/pyref.hpp"
#include "py/rotation_family.hpp"
#include "py/step_lock.hpp"
#include "support.hpp"

namespace tmn::span {

namespace {

// Both stay null until define_change stores the two method objects it has just built. own_hooks
// compares against them by identity, so they must be the very objects placed in the base class's
// namespace.
PyObject* change_hooks[2] = {nullptr, nullptr};  // _ChangeTrackingBase's _do_update and _finalize

// The class keeps the base's two hooks and the instance replaces neither in
// its own dictionary (where attribute lookup finds it first).
bool own_hooks(PyObject* self) {
    // The type lookup walks the method resolution order without binding descriptors, so it yields
    // the raw function object. An override anywhere between the instance's class and the base
    // yields a different pointer and turns the own path off.
    PyTypeObject* t = Py_TYPE(self);
    return _PyType_Lookup(t, names.do_update) == change_hooks[0] && _PyType_Lookup(t, names.finalize) == change_hooks[1] &&
           !tmn::instance_shadows(self, {names.do_update, names.finalize});
}

// ---------------------------------------------------------------- kernels

constexpr Param kUpdateParams[] = {{"x", Kind::Vec, F, false},
                                   {"per_inst_count", Kind::Vec, I},
                                   {"prev_value", Kind::Vec, F},
                                   {"last_change_value", Kind::Vec, F},
                                   {"last_change_timestep", Kind::Vec, I},
                                   {"steps_since_change", Kind::Vec, I},
                                   {"N", Kind::N},
                                   {"W", Kind::Int},
                                   {"current_timestep", Kind::Int}};
// The output kernels share one parameter list but for the record they read.
constexpr Param kValueOutputParams[] = {{"x", Kind::Vec, F, false},
                                        {"per_inst_count", Kind::Vec, I, false},
                                        {"last_change_value", Kind::Vec, F, false},
                                        {"last_change_timestep", Kind::Vec, I, false},
                                        {"out", Kind::Vec, F},
                                        {"N", Kind::N},
                                        {"W", Kind::Int},
                                        {"current_timestep", Kind::Int}};
// Positions differ from the value list: last_change_timestep is argument 2 here but argument 3
// there, because this list carries no last_change_value. run_output reads by position, so
// reordering either list means changing its indices too.
constexpr Param kStepsOutputParams[] = {{"x", Kind::Vec, F, false},
                                        {"per_inst_count", Kind::Vec, I, false},
                                        {"last_change_timestep", Kind::Vec, I, false},
                                        {"steps_since_change", Kind::Vec, I, false},
                                        {"out", Kind::Vec, F},
                                        {"N", Kind::N},
                                        {"W", Kind::Int},
                                        {"current_timestep", Kind::Int}};

// Pointers and integers are fetched by their position in kUpdateParams: W is entry 7 and
// current_timestep entry 8, while N, entry 6, arrives as a.N.
void run_update(const KernelArgs& a) {
    change_tracking_update(a.p<double>(0), a.p<int64_t>(1), a.p<double>(2), a.p<double>(3), a.p<int64_t>(4),
                           a.p<int64_t>(5), a.N, a.iv[7], a.iv[8]);
}

// An output over the kernel's arguments: the level before the change (not
// read by the step count), the step of the change, the valid inputs since
// (read by the step count only).
template <Change K>
void run_output(const KernelArgs& a) {
    // The choice is made at compile time because the two parameter lists put the records at
    // different positions. The record that an output does not read is passed as null.
    if constexpr (K == Change::TimestepsFrom)
        change_output<K>(a.p<double>(0), nullptr, a.p<int64_t>(2), a.p<int64_t>(3), a.p<double>(4), a.N, a.iv[6],
                         a.iv[7]);
    else
        change_output<K>(a.p<double>(0), a.p<double>(2), a.p<int64_t>(3), nullptr, a.p<double>(4), a.N, a.iv[6],
                         a.iv[7]);
}

constexpr KernelSpec kUpdate = kernel_spec("_dispatch_change_tracking_update", kUpdateParams, &run_update);
constexpr KernelSpec kValueOutput =
    kernel_spec("_dispatch_prev_change_value_output", kValueOutputParams, &run_output<Change::PrevValue>);
constexpr KernelSpec kStepsOutput =
    kernel_spec("_dispatch_timesteps_from_prev_change_output", kStepsOutputParams, &run_output<Change::TimestepsFrom>);
// The delta reuses the value output's parameter list, since both read the level before the change
// and the step it happened on; only the template argument differs.
constexpr KernelSpec kDeltaOutput =
    kernel_spec("_dispatch_prev_change_delta_output", kValueOutputParams, &run_output<Change::PrevDelta>);

// The kernels the steps look up by name: the update, then the three outputs
// in the order of the operators.
LateKernel g_update{&kUpdate};
// The order here is the index mapping in output_kernel; moving an entry without changing that
// mapping would run another operator's kernel.
LateKernel g_outputs[3] = {{&kValueOutput}, {&kStepsOutput}, {&kDeltaOutput}};

template <Change K>
const LateKernel& output_kernel() {
    // PrevValue maps to 0, TimestepsFrom to 1, and the remaining operator, PrevDelta, to 2.
    return g_outputs[K == Change::PrevValue ? 0 : K == Change::TimestepsFrom ? 1 : 2];
}

// add_change_kernels hands out pointers into this array, so it has to keep static storage. The
// part of each text before "--" is the signature that Python shows for the built-in.
PyMethodDef change_kernel_defs[] = {
    TMN_SPAN_KERNEL(kUpdate,
                    "_dispatch_change_tracking_update(x, per_inst_count, prev_value, last_change_value, "
                    "last_change_timestep, steps_since_change, N, W, current_timestep)\n--\n\n"
                    "Record a change of value per slot; a NaN input freezes the slot's record."),
    TMN_SPAN_KERNEL(kValueOutput,
                    "_dispatch_prev_change_value_output(x, per_inst_count, last_change_value, "
                    "last_change_timestep, out, N, W, current_timestep)\n--\n\n"
                    "The level before the last change, while that change is fewer than W steps old."),
    TMN_SPAN_KERNEL(kStepsOutput,
                    "_dispatch_timesteps_from_prev_change_output(x, per_inst_count, last_change_timestep, "
                    "steps_since_change, out, N, W, current_timestep)\n--\n\n"
                    "Valid inputs since the last change, while that change is fewer than W steps old."),
    TMN_SPAN_KERNEL(kDeltaOutput,
                    "_dispatch_prev_change_delta_output(x, per_inst_count, last_change_value, "
                    "last_change_timestep, out, N, W, current_timestep)\n--\n\n"
                    "x minus the level before the last change, while that change is fewer than W steps old."),
};

// ---------------------------------------------------------------- the base

int64_t current_step(py::handle self, const Who& who) {
    // The step number is read from the instance and checked before use. INT64_MAX is refused
    // because finalising stores now + 1, which would overflow. Negative values are refused too, so
    // a step can never equal the -1 that a slot without a change holds in last_change_timestep.
    const int64_t now = as_i64(get(self, names.current_timestep).ptr(), who, "_current_timestep");
    if (now < 0 || now == INT64_MAX)
        fail(PyExc_ValueError, who, "_current_timestep " + std::to_string(now) + " out of range");
    return now;
}

// Members follow the order of the update kernel's record arguments, 1 to 5.
struct Records {
    Field seen, prev, last_value, last_step, since;
};

// This reads attributes of a Python object, so it has to run before the interpreter lock is
// released. The braces evaluate from left to right, which fixes the field whose error is raised
// when several are unsuitable.
Records records(py::handle self, int64_t N, const Who& who) {
    return Records{vec_field(self, names.per_inst_count, I, N, who), vec_field(self, names.prev_value, F, N, who),
                   vec_field(self, names.last_change_value, F, N, who),
                   vec_field(self, names.last_change_timestep, I, N, who),
                   vec_field(self, names.steps_since_change, I, N, who)};
}

// It works only on raw pointers and plain integers, which is what lets callers run it with the
// interpreter lock released.
void update(const double* x, const Records& r, int64_t N, int64_t W, int64_t now) {
    change_tracking_update(x, r.seen.as<int64_t>(), r.prev.as<double>(), r.last_value.as<double>(),
                           r.last_step.as<int64_t>(), r.since.as<int64_t>(), N, W, now);
}

// This is the hook form of the update, for callers that go through the attribute. compute calls it
// while already holding a StepGuard on the same instance, for instance when the update kernel has
// been rebound, so the guard is taken twice on one thread.
py::object do_update(py::object self, py::object x) {
    tmn::StepGuard step(self);
    const Who who{self.ptr(), nullptr};
    const Step s = step_of(self, who);
    const int64_t now = current_step(self, who);
    // A rebound kernel may be any Python callable, so it is called with the lock held and its
    // result is returned as the status. The null stands for the output buffer, which an update
    // does not have.
    if (!is_own(g_update)) return call_kernel(g_update, ComputeCall{self, x, nullptr, who}, s, LateInts{0, now});
    const View xv = vec(x.ptr(), F, false, s.N, who, "x");
    const Records r = records(self, s.N, who);
    if (s.N > 0) {
        tmn::unlocked nogil;
        update(xv.as<double>(), r, s.N, s.W, now);
    }
    // Zero is the success status; compute stops the step when this hook returns a failing one.
    return py::int_(0);
}

// The caller passes the step number it read earlier, so update, output and finalise all work with
// the same `now`. Run it last: the following step reads now + 1 from the instance. The addition
// cannot overflow, since current_step has refused INT64_MAX.
void finalize_step(py::handle self, const Step& s, int64_t now) {
    advance(self, s);
    set(self, names.current_timestep, py_i64(now + 1));
}

// The hook form takes no arguments, so it reads the step data from the instance again. compute
// ignores its return value; only an exception stops the step here.
py::object change_finalize(py::object self) {
    tmn::StepGuard step(self);
    const Who who{self.ptr(), nullptr};
    finalize_step(self, step_of(self, who), current_step(self, who));
    return py::none();
}

// The arrays are refilled in place, not replaced. The values must agree with those in the base's
// __init__, so that a reset instance behaves like a new one: NaN for no level, -1 for no change, 0
// for the counts and the step.
void reset(py::object self) {
    tmn::StepGuard step(self);
    ow_reset(self);
    get(self, names.per_inst_count).attr("fill")(0);
    get(self, names.prev_value).attr("fill")(py::float_(kNaN));
    get(self, names.last_change_value).attr("fill")(py::float_(kNaN));
    get(self, names.last_change_timestep).attr("fill")(-1);
    get(self, names.steps_since_change).attr("fill")(0);
    set(self, names.current_timestep, py::int_(0));
}

// Update, output and finalise in one release of the interpreter lock; a
// subclass's or the instance's own `_do_update` or `_finalize` is called in
// its place, and a kernel rebound in the module in the module's own's (a
// status other than 0 that either step returns is the step's, at once).
template <Change K>
py::object compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The update must come before the output, which reads the records just written. Example with W
    // = 3 and inputs 5, 5, 8 at steps 0, 1, 2: the change is recorded at step 2 with 5 as the
    // level before it, so the value output is 5 and the delta is 8 - 5 = 3. With no further
    // change, outputs last through step 4; at step 5 the change is 5 - 2 = 3 steps old, which is
    // not fewer than W, and gives NaN.
    const ComputeCall c = compute_call(args, nargs, kwnames);
    tmn::StepGuard step(c.self);
    // This is decided once, before any hook runs, and governs both the update and the finalise. A
    // rebound update kernel also clears it, so that such a kernel is reached through the
    // `_do_update` hook.
    const bool own = own_hooks(c.self.ptr()) && is_own(g_update);
    if (!own) {
        py::object code = get(c.self, names.do_update)(c.x);
        // Returning here skips both the output and the finalise, so this call does not advance the
        // step number.
        if (failed(code)) return code;
    }
    // These are read after the hook, so whatever an overriding `_do_update` wrote to the instance
    // is what the output sees.
    const Step s = step_of(c.self, c.who);
    const int64_t now = current_step(c.self, c.who);
    if (!is_own(output_kernel<K>())) {
        // On the own path nothing has updated the records yet, so it happens here, before the
        // rebound output kernel is called. Otherwise the hook above has already done it, and a
        // second update would count the same input twice.
        if (own) {
            const View x = vec(c.x.ptr(), F, false, s.N, c.who, "x");
            const Records r = records(c.self, s.N, c.who);
            if (s.N > 0) {
                tmn::unlocked nogil;
                update(x.as<double>(), r, s.N, s.W, now);
            }
        }
        // This call runs Python code, so it stays outside the unlocked block. A failing status
        // returns before the finalise and leaves the step number to the caller's next attempt.
        py::object code = call_kernel(output_kernel<K>(), c, s, LateInts{0, now});
        if (failed(code)) return code;
        if (own)
            finalize_step(c.self, s, now);
        else
            get(c.self, names.finalize)();
        return py::int_(0);
    }
    const View x = vec(c.x.ptr(), F, false, s.N, c.who, "x");
    // The output buffer is checked before the update runs, so on the own path an unsuitable buffer
    // raises while the records are still untouched.
    const View out = vec(c.out, F, true, s.N, c.who, "output_buf");
    const Records r = records(c.self, s.N, c.who);
    if (s.N > 0) {
        tmn::unlocked nogil;
        // When the hook was called instead, the records already include this input and only the
        // output is left to compute.
        if (own) update(x.as<double>(), r, s.N, s.W, now);
        change_output<K>(x.as<double>(), r.last_value.as<double>(), r.last_step.as<int64_t>(),
                         r.since.as<int64_t>(), out.as<double>(), s.N, s.W, now);
    }
    // The own path finalises directly, with the step data already read; otherwise the attribute is
    // called, so that an override takes part.
    if (own)
        finalize_step(c.self, s, now);
    else
        get(c.self, names.finalize)();
    return py::int_(0);
}

// Kernel lane: the own path of compute (update, output, finalise), the
// records at 1-5, the output at 6, the current step at kNowAt.
template <Change K>
void lane_run(const KernelArgs& a) {
    // The step number is only read here; this function does not write the next one back to the
    // instance.
    const int64_t now = a.iv[kNowAt];
    change_tracking_update(a.p<double>(0), a.p<int64_t>(1), a.p<double>(2), a.p<double>(3), a.p<int64_t>(4),
                           a.p<int64_t>(5), a.N, a.W, now);
    // It reads records 3, 4 and 5 after the call above has written them, so the two calls cannot
    // be swapped.
    change_output<K>(a.p<double>(0), a.p<double>(3), a.p<int64_t>(4), a.p<int64_t>(5), a.p<double>(6), a.N, a.W, now);
}

// A return of 0 declines the lane and leaves the work to the ordinary compute; -1 means a Python
// error is set.
template <Change K>
int lane(PyObject* instance, Py_ssize_t nargs, Py_ssize_t n, tmn::BoundKernel* out) {
    try {
        // These are the conditions under which compute itself runs both kernels directly. If one
        // fails, Python code has to be called during the step, which the lane does not do.
        if (!own_hooks(instance) || !is_own(g_update) || !is_own(output_kernel<K>())) return 0;
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they are put back as
        // the current error and reported instead of being swallowed.
        if (!e.matches(PyExc_Exception)) {  // an interrupt or exit ends the evaluation
            e.restore();
            return -1;
        }
        return 0;  // the ordinary step raises it again
    }
    // The order of this list gives the pointer positions that lane_run uses: per_inst_count comes
    // first and is argument 1, steps_since_change comes fifth and is argument 5. Change both
    // together.
    return bind_lane(instance, nargs, n,
                     {{{names.per_inst_count, Vn, I},
                       {names.prev_value, Vn, F},
                       {names.last_change_value, Vn, F},
                       {names.last_change_timestep, Vn, I},
                       {names.steps_since_change, Vn, I}},
                      5, 6, &lane_run<K>, false, 0, true},
                     out);
}

#define TMN_SPAN_COMPUTE(K) TMN_FASTCALL_DEF("compute", compute<K>, "compute(args, nan_masks, combined_nan_mask, output_buf, N)")
// The order must match the binders in register_change_lanes and the ops table in define_change,
// since all three are matched by index.
PyMethodDef change_compute_defs[] = {TMN_SPAN_COMPUTE(Change::PrevValue), TMN_SPAN_COMPUTE(Change::TimestepsFrom),
                                     TMN_SPAN_COMPUTE(Change::PrevDelta)};
#undef TMN_SPAN_COMPUTE

}  // namespace

void register_change_lanes() {
    const tmn::KernelBinder binders[] = {&lane<Change::PrevValue>, &lane<Change::TimestepsFrom>,
                                         &lane<Change::PrevDelta>};
    // Each lane is registered under the address of the same method definition that define_change
    // builds compute from. A nonzero result means a Python error is pending, which is rethrown as
    // a C++ exception.
    for (size_t i = 0; i < 3; ++i)
        if (tmn::register_lane_kernel(&change_compute_defs[i], binders[i]) != 0) throw py::error_already_set();
}

void note_change_kernels(py::module_& m) {
    note_late_kernel(m, g_update);
    // Iterating by reference matters: output_kernel returns these same objects to the steps, so a
    // copy would not do.
    for (LateKernel& k : g_outputs) note_late_kernel(m, k);
}

// The table only offers the kernels. Module initialisation binds those whose names appear in its
// own order list, so a new kernel has to be added there as well.
void add_change_kernels(KernelTable& t) {
    for (PyMethodDef& d : change_kernel_defs) t.emplace_back(d.ml_name, &d);
}

// The base is built first, then the three operators on top of it. Each class is stored in
// `classes` under its operator name, where module initialisation looks it up for the registry, so
// this must run before the registry is filled.
void define_change(py::module_& m, py::handle ow_base, py::dict classes) {
    py::object base;
    {
        py::dict ns = tmn::class_namespace(
            m,
            "Base for prev_change_* rotations with freeze-on-NaN change detection.\n\n"
            "Keeps only scalar state per instrument: the last valid value, the level before the most\n"
            "recent change, the step of that change and the valid inputs since. The cold-start counter\n"
            "per_inst_count advances on every step whatever the input (up to the window). Outputs\n"
            "depend on how long ago the last change happened within the window: a change W or more\n"
            "steps old, or none at all, gives NaN.");
        ns["_STATE_KEYS"] = py::make_tuple("per_inst_count", "prev_value", "last_change_value", "last_change_timestep",
                                           "steps_since_change", "head", "count", "current_timestep");
        // These are the per-slot arrays only; head, count and current_timestep are state as well,
        // but belong to the whole instance.
        ns["_ARRAY_KEYS"] = py::make_tuple("per_inst_count", "prev_value", "last_change_value",
                                           "last_change_timestep", "steps_since_change");
        // What a new instrument slot starts with when the capacity grows.
        py::dict fills;
        // These fills repeat the starting values in __init__, so a slot added later begins like an
        // original one. -1 cannot be a real step, since steps start at 0.
        fills["prev_value"] = kNaN;
        fills["last_change_value"] = kNaN;
        fills["last_change_timestep"] = -1;
        ns["_GROWTH_FILL"] = fills;
        ns["__init__"] = tmn::method_object(
            "__init__",
            [](py::object self, py::object window, py::object n_alloc) {
                // The shared base state is set up before the records. The factory's window and
                // N_alloc arrive here unchanged through the operators' __init__.
                ow_init(self, window, n_alloc, py::kwargs());
                self.attr("_per_inst_count") = zeros(n_alloc, "int64");
                self.attr("_prev_value") = full(n_alloc, py::float_(kNaN), "float64");
                self.attr("_last_change_value") = full(n_alloc, py::float_(kNaN), "float64");
                self.attr("_last_change_timestep") = full(n_alloc, py::int_(-1), "int64");
                self.attr("_steps_since_change") = zeros(n_alloc, "int64");
                self.attr("_current_timestep") = py::int_(0);
            },
            py::arg("window"), py::arg("N_alloc"));
        // Two, because a change needs one value to compare with and a second that differs from it.
        ns["min_periods"] =
            tmn::family::read_only(py::cpp_function([](py::object) { return 2; }, py::name("min_periods")));
        ns["_do_update"] = tmn::method_object("_do_update", &do_update, py::arg("x"));
        ns["_finalize"] = tmn::method_object("_finalize", &change_finalize);
        ns["_reset"] = tmn::method_object("_reset", &reset);
        change_hooks[0] = ns["_do_update"].ptr();
        change_hooks[1] = ns["_finalize"].ptr();
        // The namespace dictionary goes away at the end of this block, so the hooks need
        // references of their own. Holding them also ensures that no other object can take over
        // the address and pass the identity test in own_hooks.
        for (PyObject* h : change_hooks) Py_INCREF(h);
        base = tmn::make_class(m, "_ChangeTrackingBase", py::make_tuple(ow_base), ns);
    }
    // The base is captured as an object, so rebinding `_ChangeTrackingBase` in the module does not
    // alter what the operators initialise. One function object serves all three classes.
    py::object init = tmn::method_object(
        "__init__", [base](py::object self, py::object window, py::object n_alloc) { base.attr("__init__")(self, window, n_alloc); },
        py::arg("window"), py::arg("N_alloc"));
    py::object reference = tmn::family::batch_reference_method(kRefModule);
    struct Spec {
        const char *cls, *name;
    };
    const Spec ops[] = {{"LongitudinalPrevChangeValue", "longitudinal_prev_change_value"},
                        {"LongitudinalTimestepsFromPrevChange", "longitudinal_timesteps_from_prev_change"},
                        {"LongitudinalPrevChangeDelta", "longitudinal_prev_change_delta"}};
    for (size_t i = 0; i < 3; ++i) {
        py::dict ns = tmn::class_namespace(m);
        ns["__init__"] = init;
        // The index ties the class to its compute instantiation; a row out of order would give an
        // operator another one's output.
        ns["compute"] = tmn::fastcall_method(&change_compute_defs[i]);
        ns["batch_reference"] = reference;
        classes[ops[i].name] = op_class(m, ops[i].cls, ops[i].name, nullptr, base, ns);
    }
}

}  // namespace tmn::span
