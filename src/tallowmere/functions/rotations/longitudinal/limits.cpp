// Limit rotations: sixteen stateful operators that keep a few values per
// instrument slot instead of a window (previous output, previous input,
// previous second input, a started flag) and from them hold, pass, blend or
// rescale each new value: band limits and a dead band, rate limits, lag
// blends with a fixed or bucket-chosen weight, and two-input limits driven by
// the relative move of a second series.
//
// A missing input (NaN, in a two-input operator either input) gives NaN, and
// the step still runs with 0 in place of each missing value: the slot's
// state moves as for an input of 0, and a missing first input starts the
// slot at 0. The platform's operators do the same, so a held reference that
// a gap sets to 0 stays 0 here as there. The dead band alone leaves the slot
// as it was. `window` is checked and kept but no result depends on it.
//
// The classes, schemas and registry are built here; the steps and the
// module-level step functions are in limits/steps.cpp.
#include <pybind11/pybind11.h>

#include <limits>
#include <string>
#include <vector>

#include "limits/limits.hpp"
#include "py/module_entry.hpp"
#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"
#include "py/rotation_family.hpp"
#include "py/state_staging.hpp"
#include "py/step_lock.hpp"

namespace py = pybind11;
namespace fam = tmn::family;
namespace stg = tmn::staging;
namespace lr = tmn::limit_rotations;

namespace {

// Import path from which the reference functions are looked up. For the two-input operators the
// function's name is the operator's `_name` plus "_batch_reference", so
// "longitudinal_limit_dependent" needs `longitudinal_limit_dependent_batch_reference` there.
constexpr const char* kRefModule = "tallowmere.functions.rotations.batch_references.longitudinal.limits";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The float64 state arrays. The order matters: `set_state` and `resize` build their staged arrays
// in parallel to this list and keep the started flags as a fourth entry, because the flags are
// uint8 and start at 0, not NaN.
constexpr const char* kArrays[] = {"_prev_output", "_prev_input", "_prev_aux_input"};

// Plain handles, not objects, so nothing is decremented when the process tears down its statics,
// by which time the interpreter may be gone. The module body gives each one a reference that is
// never dropped, and must do so before an operator is constructed.
py::handle g_np, g_base;

// ---------------------------------------------------------------- _LimitBase

void base_init(py::object self, py::object window, py::object n_alloc, py::kwargs kwargs) {
    // The window is checked before any attribute is set, so a refused window leaves no half-filled
    // state on the object.
    fam::check_window(window);
    py::dict kw(kwargs);
    // `N_alloc` is a named parameter and therefore absent from `kwargs`; it is put back so that
    // the rotation base receives it by keyword. `window` is not handed up, it is only stored here.
    kw["N_alloc"] = n_alloc;
    // `super` is given `g_base` explicitly, not the type of `self`. With an operator's own type it
    // would resolve to this same constructor again and recurse without end.
    tmn::builtins().attr("super")(g_base, self).attr("__init__")(**kw);
    self.attr("window") = window;
    // Each pass of the loop makes a separate array, so the three never share storage. NaN marks a
    // slot without a value yet.
    for (const char* a : kArrays) self.attr(a) = g_np.attr("full")(n_alloc, kNaN, g_np.attr("float64"));
    self.attr("_initialized") = g_np.attr("zeros")(n_alloc, g_np.attr("uint8"));
}

// Fills in place, so the array objects stay the same and no new state array has to be allocated.
// It takes no guard itself: `recover` and `_reset` hold one when they call it.
void clear(py::handle self) {
    for (const char* a : kArrays) self.attr(a).attr("fill")(kNaN);
    self.attr("_initialized").attr("fill")(0);
}

py::dict get_state(py::object self) {
    // The guard covers all four copies, so they are taken within one guarded section. Because
    // copies are returned, later steps do not change a saved state, and editing the returned
    // dict's arrays does not touch the operator.
    tmn::StepGuard step(self);
    py::dict out;
    out["prev_output"] = self.attr("_prev_output").attr("copy")();
    out["prev_input"] = self.attr("_prev_input").attr("copy")();
    out["prev_aux_input"] = self.attr("_prev_aux_input").attr("copy")();
    out["initialized"] = self.attr("_initialized").attr("copy")();
    return out;
}

// Checked whole, then restored: a missing "prev_input" takes the previous
// outputs, a missing "prev_aux_input" NaN; a scalar fills its array.
void set_state(py::object self, py::object state) {
    // `recover` calls this while it already holds a guard on the same object, so the guard has to
    // stay re-enterable for one owner.
    tmn::StepGuard step(self);
    stg::require_mapping(state);
    py::str ko("prev_output"), ki("prev_input"), ka("prev_aux_input"), kf("initialized");
    py::object out_v = stg::item(state, ko);
    // The fallback is the raw value of "prev_output", not the operator's current array. A state
    // with prev_output 5.0 and no "prev_input" therefore restores 5.0 into both arrays.
    py::object in_v = tmn::contains(state, ki) ? stg::item(state, ki) : out_v;
    py::object aux_v = tmn::contains(state, ka) ? stg::item(state, ka) : py::object(py::float_(kNaN));
    py::object flags_v = stg::item(state, kf);
    // All four values are staged before the first write below. An error while staging, or in the
    // flag check, leaves the operator's state as it was. The first three entries follow the order
    // of `kArrays`.
    py::object staged[] = {stg::broadcast_array(ko, self.attr("_prev_output"), out_v),
                           stg::broadcast_array(ki, self.attr("_prev_input"), in_v),
                           stg::broadcast_array(ka, self.attr("_prev_aux_input"), aux_v),
                           stg::broadcast_array(kf, self.attr("_initialized"), flags_v)};
    // `initial=0` gives the maximum a value when there are no slots; numpy raises on the maximum
    // of an empty array otherwise. Flags of 0 and 1 pass, while a single 2 refuses the whole
    // state.
    if (py::object(staged[3].attr("max")(py::arg("initial") = 0)) > py::int_(1))
        tmn::raise(PyExc_ValueError, "State key 'initialized' must hold only 0 and 1");
    // Copies into the existing arrays instead of rebinding the attributes, so any holder of these
    // arrays sees the restored values.
    for (int k = 0; k < 3; ++k) g_np.attr("copyto")(self.attr(kArrays[k]), staged[k]);
    g_np.attr("copyto")(self.attr("_initialized"), staged[3]);
}

// The saved state of this operator's name, else (nothing stored, a failing
// read, a refused state) the state cleared in place and false. It clears
// itself rather than through `_reset`, so a subclass's or an instance's own
// `_reset` is not what a failed recovery runs; interrupts and exits pass.
bool recover(py::object self, py::object utility) {
    tmn::StepGuard step(self);
    try {
        // The lookup key is `_name`, the same string that keys the registry. Changing an
        // operator's name therefore makes recovery look under a different key.
        py::object state = utility.attr("read")(self.attr("_name"));
        if (!state.is_none()) {
            // Goes through the attribute, so a subclass that overrides `set_state` has its own
            // version run. If that raises an ordinary exception, control reaches the clearing
            // below.
            self.attr("set_state")(state);
            return true;
        }
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit derive from BaseException but not from Exception, so
        // they are rethrown here and the clearing below is skipped.
        if (!e.matches(PyExc_Exception)) throw;
    }
    // Reached in two ways: the read returned None, or an ordinary exception was swallowed above.
    // Either way the slots end up as after construction, with NaN values and flags at 0.
    clear(self);
    return false;
}

// All-or-nothing: every grown array is made before any is replaced, so a
// failed allocation leaves the arrays and the capacity as they were.
void resize(py::object self, py::object new_n) {
    tmn::StepGuard step(self);
    py::object old = self.attr("_n_alloc");
    // Capacity is checked before anything is allocated, against the value still stored on the
    // object.
    fam::check_growth(old, new_n);
    py::object grown[4];
    // The fill value is what a fresh slot holds, NaN here and 0 for the flags, so added slots look
    // the same as slots made by the constructor.
    for (int k = 0; k < 3; ++k) grown[k] = fam::grown(self.attr(kArrays[k]), old, new_n, py::float_(kNaN));
    grown[3] = fam::grown(self.attr("_initialized"), old, new_n, py::int_(0));
    // The output buffer is replaced, not grown: its old contents are not carried over and `empty`
    // leaves the new one uninitialised. It is allocated here, ahead of the assignments, because
    // this allocation can fail too.
    py::object out = g_np.attr("empty")(new_n, g_np.attr("float64"));
    // From here on there are only attribute assignments. Moving an allocation below this line
    // would allow a failure to leave arrays of different lengths. `_n_alloc` is set last, once the
    // arrays have the new size.
    for (int k = 0; k < 3; ++k) self.attr(kArrays[k]) = grown[k];
    self.attr("_initialized") = grown[3];
    self.attr("_output_buf") = out;
    self.attr("_n_alloc") = new_n;
}

// ---------------------------------------------------------------- operators

// An operator parameter: its name, default and how the constructor keeps it
// ('f' as a float, 'i' as an integer, 'x' accepted and not used).
struct Param {
    const char* name;
    py::object dflt;
    char kind;
};

// One row of the operator table. `params` drives the constructor, while the registry takes its
// parameters from the schema that `schema` names, so names and defaults must agree in both places.
// A null `doc` selects one of two texts composed in the module body, chosen by `arity`.
struct OpSpec {
    const char* cls;
    const char* name;
    int arity;
    std::vector<Param> params;
    const char* schema;
    const char* doc;
    int min_periods;
};

// Runs the base constructor, then keeps the parameters: integers first, then
// floats, each as `_<name>`; the dead band's `limit_pos` and `limit_neg` are
// both the limit, whatever was passed.
void init_op(const OpSpec& spec, py::object self, py::object window, py::object n_alloc,
             std::initializer_list<py::handle> values) {
    // Calls the base constructor's function directly with empty keywords. The operators declare no
    // catch-all, so unlike `_LimitBase` they refuse an unknown keyword.
    base_init(self, window, n_alloc, py::kwargs());
    // `values` runs parallel to `spec.params`: entry k is the argument for parameter k, so the
    // constructor lambdas must pass them in table order.
    const std::vector<py::handle> v(values);
    // For the linear bucket blend this sets `_bucket_count` first, then `_factor` and
    // `_factor_min`, so with several bad arguments the integer's error is the one raised.
    // Conversion is Python's own: a bucket_count of 10.7 is kept as 10, and no range is checked
    // here.
    for (char kind : {'i', 'f'})
        for (size_t k = 0; k < spec.params.size(); ++k) {
            if (spec.params[k].kind != kind) continue;
            const char* conv = kind == 'i' ? "int" : "float";
            self.attr(("_" + std::string(spec.params[k].name)).c_str()) = tmn::builtins().attr(conv)(v[k]);
        }
    // Must follow the loop above, since `_limit` exists only once the 'f' pass has run. For the
    // same reason the kind 'x' works only in an operator that also has a `limit` parameter.
    for (const Param& p : spec.params)
        if (p.kind == 'x') self.attr(("_" + std::string(p.name)).c_str()) = self.attr("_limit");
}

// pybind11 needs a fixed signature, hence one lambda per parameter count. Each captures `spec` by
// value because the table is a local of the module body, while the methods live as long as their
// classes.
py::object constructor(const OpSpec& spec) {
    const std::vector<Param>& p = spec.params;
    auto a = [&](size_t k) { return py::arg(p[k].name) = p[k].dflt; };
    switch (p.size()) {
        case 1:
            return tmn::method_object(
                "__init__",
                [spec](py::object self, py::object w, py::object n, py::object p0) { init_op(spec, self, w, n, {p0}); },
                py::arg("window"), py::arg("N_alloc"), a(0));
        case 2:
            return tmn::method_object(
                "__init__",
                [spec](py::object self, py::object w, py::object n, py::object p0, py::object p1) {
                    init_op(spec, self, w, n, {p0, p1});
                },
                py::arg("window"), py::arg("N_alloc"), a(0), a(1));
        case 3:
            return tmn::method_object(
                "__init__",
                [spec](py::object self, py::object w, py::object n, py::object p0, py::object p1, py::object p2) {
                    init_op(spec, self, w, n, {p0, p1, p2});
                },
                py::arg("window"), py::arg("N_alloc"), a(0), a(1), a(2));
        // Taken to mean exactly four parameters, as the exponential bucket blend has. A fifth
        // would be dropped from the signature, and an operator with none would index past the end
        // of `p`, so either needs a case of its own.
        default:
            return tmn::method_object(
                "__init__",
                [spec](py::object self, py::object w, py::object n, py::object p0, py::object p1, py::object p2,
                       py::object p3) { init_op(spec, self, w, n, {p0, p1, p2, p3}); },
                py::arg("window"), py::arg("N_alloc"), a(0), a(1), a(2), a(3));
    }
}

// batch_reference(data, <extra>=None) of the two-input operators.
py::object two_input_reference(const char* extra) {
    // The function's name is read from `self` at call time, so one method object can serve several
    // classes. `extra` only sets the keyword under which callers pass the second series; left out,
    // it reaches the reference function as None.
    return tmn::method_object(
        "batch_reference",
        [](py::object self, py::object data, py::object more) {
            return fam::reference_function(kRefModule, tmn::str(self.attr("_name")) + "_batch_reference")(self, data,
                                                                                                          more);
        },
        py::arg("data"), py::arg(extra) = py::none());
}

// ---------------------------------------------------------------- schemas

py::dict facts(const char* type, py::object lo, py::object hi, py::object dflt) {
    // A null `py::object`, which is not the same as Python's None, leaves its key out. The facts
    // for `limit` thus come out as type "float", min 0.0 and default 1.0, with no "max" key.
    py::dict d;
    d["type"] = type;
    if (lo) d["min"] = lo;
    if (hi) d["max"] = hi;
    if (dflt) d["default"] = dflt;
    return d;
}

py::dict schema(std::initializer_list<std::pair<const char*, py::dict>> entries) {
    py::dict s = fam::window_schema();  // a `window` mapping of its own
    // Insertion order counts: `window` comes first, then the entries as written, and the registry
    // loop passes the factory its parameters in that order.
    for (const auto& [name, f] : entries) s[name] = f;
    return s;
}

}  // namespace

TMN_MODULE(limits, m) {
    // The numpy C API table has to be loaded before any C++ code calls through it, so this comes
    // first.
    lr::import_numpy_api();
    m.doc() =
        "Limit rotations: band limits that hold a reference while the input stays within a relative "
        "band around it, an absolute dead band, rate limits, lag blends with a fixed or bucket-chosen "
        "weight, and two-input limits driven by the relative move of a second series. Each operator "
        "keeps a previous output, input and second input and a started flag per instrument slot; a "
        "missing input yields NaN and moves the slot's state as an input of 0 (the dead band leaves "
        "it untouched). The module-level `_dispatch_*` "
        "functions are step functions over state the caller owns (value and change clipping); no "
        "operator calls them.";
    m.attr("math") = py::module_::import("math");
    py::module_ np = fam::bind_numpy(m);
    // The extra reference keeps numpy alive for the global handle after the local `np` goes out of
    // scope.
    g_np = np.inc_ref();
    py::object rotation_base = fam::rotation_base(m);

    for (int k = 0; k < lr::kKernelCount; ++k) {
        fam::module_function(m, lr::kernel_def(k), lr::kernel_name(k));
    }

    // _LimitBase
    {
        py::dict ns = tmn::class_namespace(
            m,
            "Base of the limit rotations: per instrument slot a previous output, previous input, previous "
            "second input (float64, NaN until seen) and a started flag (uint8), saved under "
            "\"prev_output\", \"prev_input\", \"prev_aux_input\" and \"initialized\". `window` is checked "
            "(1 to 10080) and kept, but no step reads it; further constructor keywords are handed to the "
            "rotation base, which ignores them.");
        ns["__init__"] = tmn::method_object("__init__", &base_init, py::arg("window"), py::arg("N_alloc"));
        ns["stateful"] = fam::read_only(py::cpp_function([](py::object) { return true; }, py::name("stateful")));
        // The default for the family. The lag blends replace it with 2 in their own namespaces;
        // the other operators inherit this one.
        ns["min_periods"] = fam::read_only(py::cpp_function([](py::object) { return 1; }, py::name("min_periods")));
        ns["get_state"] = tmn::method_object("get_state", &get_state);
        ns["set_state"] = tmn::method_object("set_state", &set_state, py::arg("state"));
        ns["checkpoint"] = fam::checkpoint_method();
        ns["recover"] = tmn::method_object("recover", &recover, py::arg("utility"));
        ns["resize"] = tmn::method_object("resize", &resize, py::arg("new_N_alloc"));
        ns["_reset"] = tmn::method_object("_reset", [](py::object self) {
            tmn::StepGuard step(self);
            clear(self);
        });
        // `release` hands the reference over to the global handle. This must precede the operator
        // loop, which uses `g_base` as the base class.
        g_base = tmn::make_class(m, "_LimitBase", py::make_tuple(rotation_base), ns).release();
    }

    // These Python floats are shared by several parameters and schemas, which works because floats
    // are immutable; the mappings that hold them are not shared between schemas.
    const py::object one = py::float_(1.0), ten = py::float_(10.0), half = py::float_(0.5), tenth = py::float_(0.1);
    const Param limit{"limit", one, 'f'}, bound{"bound", ten, 'f'}, change{"change", one, 'f'};
    const Param factor{"factor", half, 'f'}, factor_min{"factor_min", tenth, 'f'},
        buckets{"bucket_count", py::int_(10), 'i'};
    const char* unused_bound = " `bound` is kept as `_bound` and reaches only the whole-matrix reference.";
    // The position in this table is the operator's `lr::Op` value: the loop below casts the index
    // to choose the compute step and compares it with `kSignAbsolute`, `kBucketLinear` and
    // `kBucketExp`. Reordering or inserting a row without the same change to the enum would pair
    // classes with the wrong step.
    const std::vector<OpSpec> ops = {
        {"LongitudinalLimit", "longitudinal_limit", 1, {limit}, "_WINDOW_LIMIT_SCHEMA",
         "Holds the previous output while the input's relative move from it is at most `limit`; "
         "otherwise the input passes.", 1},
        {"LongitudinalLimitChange", "longitudinal_limit_change", 1, {limit}, "_WINDOW_LIMIT_SCHEMA",
         "Holds the previous output while the input's relative move from it is at most `limit`; "
         "otherwise the output moves one relative step of `limit` toward the input's side.", 1},
        {"LongitudinalLimitTarget", "longitudinal_limit_target", 1, {limit}, "_WINDOW_LIMIT_SCHEMA",
         "Holds the previous input while the input's relative move from it is at most `limit`; "
         "otherwise the input passes.", 1},
        {"LongitudinalLimitChangeTarget", "longitudinal_limit_change_target", 1, {limit, bound},
         "_WINDOW_LIMIT_BOUND_SCHEMA", nullptr, 1},
        {"LongitudinalRateLimited", "longitudinal_rate_limited", 1, {bound, change}, "_WINDOW_BOUND_CHANGE_SCHEMA",
         "Follows the input while its relative move from the previous output is within `bound`; "
         "beyond, the previous output is scaled by 1 + `change` or 1 - `change`.", 1},
        {"LongitudinalRateLimitedTarget", "longitudinal_rate_limited_target", 1, {bound, change},
         "_WINDOW_BOUND_CHANGE_SCHEMA",
         "Passes the input while its relative move from the previous input is within `bound`; "
         "beyond, the previous input scaled by 1 + `change` or 1 - `change`.", 1},
        {"LongitudinalLimitChangeSignAbsolute", "longitudinal_limit_change_sign_absolute", 1,
         {limit, {"limit_pos", py::none(), 'x'}, {"limit_neg", py::none(), 'x'}}, "_WINDOW_LIMIT_SCHEMA",
         "Dead band: holds the output until the input is more than `limit` away from it, then jumps "
         "to the input. `limit_pos` and `limit_neg` are accepted (callers pass them) and not used: "
         "both are set to `limit`, which applies on either side.", 1},
        {"LongitudinalLagBlend", "longitudinal_lag_blend", 1, {factor}, "_WINDOW_FACTOR_SCHEMA",
         "(1 - factor) * previous input + factor * input; NaN on a slot's first value.", 2},
        {"LongitudinalBucketLinearLagBlend", "longitudinal_bucket_linear_lag_blend", 2,
         {factor, factor_min, buckets}, "_WINDOW_BUCKET_LINEAR_LAG_SCHEMA",
         "Lag blend whose input weight the second input (the bucket) chooses per slot and row, on a "
         "line from `factor` at bucket 0 to `factor_min` at bucket `bucket_count` - 1; a bucket "
         "below 1 passes the input.", 2},
        {"LongitudinalBucketExpLagBlend", "longitudinal_bucket_exp_lag_blend", 2,
         {factor, factor_min, {"scaling_factor", py::float_(2.0), 'f'}, buckets}, "_WINDOW_BUCKET_EXP_LAG_SCHEMA",
         "Lag blend whose input weight the second input (the bucket) chooses per slot and row, on an "
         "exponential curve of base `scaling_factor` from `factor` at bucket 0 to `factor_min` at "
         "bucket `bucket_count` - 1; a bucket below 1 passes the input.", 2},
        {"LongitudinalLimitDependent", "longitudinal_limit_dependent", 2, {limit}, "_WINDOW_LIMIT_SCHEMA",
         "Holds the previous output while the second input moves by at most `limit` relative to its "
         "previous value; otherwise the first input passes.", 1},
        {"LongitudinalLimitDependentChange", "longitudinal_limit_dependent_change", 2, {limit},
         "_WINDOW_LIMIT_SCHEMA",
         "Holds the previous output while the second input moves by at most `limit` relative to its "
         "previous value; otherwise scales it by 1 + `limit` or 1 - `limit` by the move's direction.", 1},
        {"LongitudinalLimitDependentTarget", "longitudinal_limit_dependent_target", 2, {limit}, "_WINDOW_LIMIT_SCHEMA",
         "Holds the previous first input while the second input moves by at most `limit` relative to "
         "its previous value; otherwise the first input passes.", 1},
        {"LongitudinalLimitDependentChangeTarget", "longitudinal_limit_dependent_change_target", 2, {limit, bound},
         "_WINDOW_LIMIT_BOUND_SCHEMA", nullptr, 1},
        {"LongitudinalRateLimitedDependent", "longitudinal_rate_limited_dependent", 2, {bound, change},
         "_WINDOW_BOUND_CHANGE_SCHEMA",
         "Passes the first input while the second input moves by at most `bound` relative to its "
         "previous value; beyond, the previous output is scaled by 1 + `change` or 1 - `change`.", 1},
        {"LongitudinalRateLimitedDependentTarget", "longitudinal_rate_limited_dependent_target", 2, {bound, change},
         "_WINDOW_BOUND_CHANGE_SCHEMA",
         "Passes the first input while the second input moves by at most `bound` relative to its "
         "previous value; beyond, the previous first input scaled by 1 + `change` or 1 - `change`.", 1},
    };
    // Composed at run time because the sentence about `bound` is shared. `OpSpec::doc` is a bare
    // pointer, so the two rows concerned hold null and the loop picks the text, this one for arity
    // 1.
    const std::string change_target_doc =
        "Holds the previous input while the input's relative move from it is at most `limit`; "
        "otherwise the output is the previous input moved one relative step of `limit` toward the "
        "input's side." + std::string(unused_bound);
    const std::string dependent_change_target_doc =
        "Holds the previous first input while the second input moves by at most `limit` relative to "
        "its previous value; otherwise scales it by 1 + `limit` or 1 - `limit` by the move's "
        "direction." + std::string(unused_bound);

    py::object one_input_ref = fam::batch_reference_method(kRefModule);
    py::object bucket_ref = two_input_reference("buckets");
    py::object dependent_ref = two_input_reference("data_b");
    const py::object two = fam::read_only(py::cpp_function([](py::object) { return 2; }, py::name("min_periods")));
    for (size_t k = 0; k < ops.size(); ++k) {
        const OpSpec& op = ops[k];
        // Arity is enough to choose because just two rows have a null `doc`, one with one input
        // and one with two. A third such row would silently get one of these texts.
        std::string doc = op.doc ? op.doc : (op.arity == 1 ? change_target_doc : dependent_change_target_doc);
        doc += k == lr::kSignAbsolute ? " A missing input gives NaN and leaves the slot's state as it was."
                                      : " A missing input gives NaN and moves the slot's state as an input of 0.";
        py::dict ns = tmn::class_namespace(m, doc.c_str());
        ns["_name"] = op.name;
        ns["arity"] = op.arity;
        ns["__init__"] = constructor(op);
        ns["compute"] = tmn::fastcall_method(lr::compute_def(static_cast<lr::Op>(k)));
        const bool bucket = k == lr::kBucketLinear || k == lr::kBucketExp;
        // The two bucket blends name their second series `buckets`, the other two-input operators
        // `data_b`. The keyword is part of the Python signature, so a new two-input operator gets
        // `data_b` unless `bucket` is extended.
        ns["batch_reference"] = op.arity == 1 ? one_input_ref : (bucket ? bucket_ref : dependent_ref);
        if (op.min_periods == 2) ns["min_periods"] = two;
        tmn::make_class(m, op.cls, py::make_tuple(g_base), ns);
    }
    lr::register_lanes();

    // Parameter schemas, then the family registry. Each schema gets parameter
    // mappings of its own (as its own `window` mapping), so that a caller
    // that edits one schema's entry does not edit another schema with it.
    const py::object no;
    auto f = [&](py::object lo, py::object hi, py::object dflt) { return facts("float", lo, hi, dflt); };
    auto limit_f = [&] { return f(py::float_(0.0), no, one); };
    auto bound_f = [&] { return f(py::float_(0.0), no, ten); };
    auto change_f = [&] { return f(py::float_(0.0), no, one); };
    auto factor_f = [&] { return f(py::float_(0.0), py::float_(1.0), half); };
    auto factor_min_f = [&] { return f(py::float_(0.0), py::float_(1.0), tenth); };
    auto scaling_f = [&] { return f(py::float_(0.0), no, py::float_(2.0)); };
    auto buckets_f = [&] { return facts("int", py::int_(1), no, py::int_(10)); };
    py::dict schemas;
    // No row of the table names this schema; it is only published as a module attribute.
    schemas["_WINDOW_SCHEMA"] = schema({});
    schemas["_WINDOW_LIMIT_SCHEMA"] = schema({{"limit", limit_f()}});
    schemas["_WINDOW_LIMIT_BOUND_SCHEMA"] = schema({{"limit", limit_f()}, {"bound", bound_f()}});
    schemas["_WINDOW_BOUND_CHANGE_SCHEMA"] = schema({{"bound", bound_f()}, {"change", change_f()}});
    schemas["_WINDOW_FACTOR_SCHEMA"] = schema({{"factor", factor_f()}});
    schemas["_WINDOW_BUCKET_LINEAR_LAG_SCHEMA"] =
        schema({{"factor", factor_f()}, {"factor_min", factor_min_f()}, {"bucket_count", buckets_f()}});
    schemas["_WINDOW_BUCKET_EXP_LAG_SCHEMA"] = schema({{"factor", factor_f()},
                                                       {"factor_min", factor_min_f()},
                                                       {"scaling_factor", scaling_f()},
                                                       {"bucket_count", buckets_f()}});
    // Publishes the same dict objects that the registry rows refer to. An edit through the module
    // attribute therefore shows in the registry, and in each operator that names that schema.
    for (auto item : schemas) m.attr(item.first) = item.second;

    py::dict registry;
    for (const OpSpec& op : ops) {
        // The lookup raises KeyError when a row names a schema that was not built, so a misspelt
        // name stops the import.
        py::object s = schemas[op.schema];
        std::vector<std::string> params;
        std::vector<py::object> defaults;
        for (py::handle key : s) {
            const std::string name = tmn::str(key);
            // `window` is left out because it is common to the whole family. For the dead band
            // this leaves just `limit` with 1.0: `limit_pos` and `limit_neg` are not in its
            // schema, so the factory is not given them.
            if (name == "window") continue;
            params.push_back(name);
            // Each parameter needs a "default" fact, or this raises during import. The value is
            // read once here, so replacing a schema's default later does not alter this list.
            defaults.push_back(s[key]["default"]);
        }
        py::dict row;
        row["factory"] = lr::make_factory(std::string(op.name) + "_factory", m.attr(op.cls), params, defaults);
        row["schema"] = s;
        row["arity"] = op.arity;
        registry[op.name] = row;
    }
    m.attr("LIMITS_ROTATIONS") = registry;
}
