// Tick rotations: seventeen operators over the movement of one input from
// row to row, each a window of the last `window` rows per instrument slot:
// the count of missing values; counts of up and down ticks, their net value
// and ratio; window sums of the values reported on positive or negative
// rows; eight percentage, sum-ratio and net-sum variants over one kernel;
// the relative strength index from the window's relative changes; and the
// turnover rate, the mean relative absolute change.
//
// The classes stand on the accumulators' `_AccumulatorBase` (window ring,
// validity and step counters, the longitudinal state protocol). `compute`
// runs the class's kernel from C++; the `_dispatch_*` functions are the same
// kernels reachable from Python (ticks/steps.cpp).
#include <pybind11/pybind11.h>

#include <limits>
#include <string>
#include <vector>

#include "py/module_entry.hpp"
#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"
#include "py/rotation_family.hpp"
#include "py/state_staging.hpp"
#include "py/step_lock.hpp"
#include "ticks/ticks.hpp"

namespace py = pybind11;
namespace fam = tmn::family;
namespace stg = tmn::staging;
using tmn::ticks::Op;

namespace {

constexpr const char* kRefModule = "tallowmere.functions.rotations.batch_references.longitudinal.ticks";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Plain handles rather than owning objects: module initialisation gives each one a reference that
// is not released again, so no destructor here touches Python objects when statics are torn down.
// They are null until initialisation assigns them, and the hooks below read them at call time.
py::handle g_np, g_acc_base, g_mixin, g_delta_base, g_pct_base;

// `shape` may be a plain capacity, giving a vector, or a tuple, giving a ring. `dtype` is looked
// up as an attribute of numpy, so it has to be a name numpy exports, such as "uint8".
py::object np_full(py::object shape, py::object fill, const char* dtype) {
    return g_np.attr("full")(shape, fill, g_np.attr(dtype));
}

py::object zeros(py::object shape, const char* dtype) { return np_full(shape, py::int_(0), dtype); }

// Rows of the window come first and instrument slots second. Both are read back from the instance,
// so the accumulator base's constructor must have run before this is called.
py::object ring_shape(py::handle self) { return py::make_tuple(self.attr("window"), self.attr("_n_alloc")); }

// Writes through the existing array instead of binding a new one, so whoever already holds a
// reference to that array sees the reset values too.
void fill(py::handle self, const char* attr, py::object value) { self.attr(attr).attr("fill")(value); }

py::object property(py::cpp_function getter) { return fam::read_only(getter); }

// The value is captured by the getter and the instance is ignored, so one returned property can be
// put on several classes, as `two` is below.
py::object constant(int v, const char* name) {
    return property(py::cpp_function([v](py::object) { return v; }, py::name(name)));
}

// Binds the operator into the hook by value. Staged values are passed on to the operator's own
// check, the same one that `rsi_set_state` calls directly.
py::object validator(Op op) {
    return tmn::method_object(
        "_validate_state",
        [op](py::object self, py::dict staged) { tmn::ticks::validate_staged(op, self, staged); },
        py::arg("state"));
}

// ---------------------------------------------------------------- _TickDeltaBase

void delta_init(py::object self, py::object window, py::object n_alloc, py::kwargs kwargs) {
    // Must come first: `ring_shape` below reads `window` and `_n_alloc`, which are set by this
    // call.
    g_acc_base.attr("__init__")(self, window, n_alloc, **kwargs);
    self.attr("_prev_value") = np_full(n_alloc, py::float_(kNaN), "float64");
    // The flag is needed besides the NaN in `_prev_value`: NaN there can mean either that no row
    // has come yet or that the previous row was missing, and only the flag tells the two apart.
    self.attr("_has_prev") = zeros(n_alloc, "float64");
    self.attr("_delta_ring") = zeros(ring_shape(self), "float64");
}

void delta_reset(py::object self) {
    // Operators' own `_reset` hooks take this guard and then call here, where it is taken a second
    // time on the same instance. It therefore has to nest.
    tmn::StepGuard step(self);
    g_acc_base.attr("_reset")(self);
    // These three values repeat the ones `delta_init` starts with. If one changes, the other has
    // to follow, or a reset instance would differ from a new one.
    fill(self, "_prev_value", py::float_(kNaN));
    fill(self, "_has_prev", py::float_(0.0));
    fill(self, "_delta_ring", py::float_(0.0));
}

// One of a delta operator's own attributes: a per-instrument array (a
// vector or a ring of the window's rows) of `dtype`, or a step counter
// ("counter"), with its value after construction and reset.
struct Own {
    // The attribute name with its leading underscore; the state keys name the same thing without
    // it.
    const char* attr;
    const char* dtype;
    bool ring;
    // Used for float arrays only. Counters and int64 arrays start at 0 whatever is written here.
    double start;

    // Compares the text, not the pointers, since two equal string literals need not share an
    // address.
    bool counter() const { return std::string(dtype) == "counter"; }
    // The Python type follows the storage: for the relative strength index `_gain_count` (int64)
    // gives the integer 0, while `_gain_ring` (float64, start NaN) gives a float NaN.
    // Construction, reset and growth all take their fill from here, which keeps the three in step.
    py::object value() const {
        if (counter() || std::string(dtype) == "int64") return py::int_(0);
        return py::float_(start);
    }
};

// The `_resize_extra` hooks this module defines, each with the arrays it
// grows (none for the base's).
std::vector<std::pair<PyObject*, std::vector<Own>>> g_own_growth;

// The arrays the instance's `_resize_extra` grows when the hook is one of
// this module's, else null (a hook of the caller's own).
const std::vector<Own>* own_growth(py::handle self) {
    // Created once and kept for the life of the process, so later calls skip building the string.
    static PyObject* name = PyUnicode_InternFromString("_resize_extra");
    // Returns a new reference, which is dropped as soon as the membership test is done and before
    // either error or result is looked at, so no path leaks it.
    PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!dict) throw py::error_already_set();
    const int in_instance = PyDict_Contains(dict, name);
    Py_DECREF(dict);
    if (in_instance < 0) throw py::error_already_set();
    // A hook set on the instance itself takes precedence over the class's in ordinary attribute
    // lookup, so it counts as the caller's own even if the class still carries one of this
    // module's.
    if (in_instance) return nullptr;
    // Walks the class and its bases and returns a borrowed reference. A subclass that does not
    // override the hook therefore finds the very object registered here, and one that does finds
    // its own.
    PyObject* hook = _PyType_Lookup(Py_TYPE(self.ptr()), name);
    // Matched by identity. The base's no-op hook has an entry with an empty list, so it yields a
    // non-null pointer: "nothing more to grow" stays distinct from "unknown hook", which is null.
    for (const auto& entry : g_own_growth)
        if (entry.first == hook) return &entry.second;
    return nullptr;
}

// Growth of every per-instrument array. Every array this module grows, the
// subclass's own among them when it keeps this module's `_resize_extra`, is
// made before any is replaced, so a failed allocation leaves the instance
// as it was; a `_resize_extra` of another's runs once the base arrays are in
// place and before the new capacity is recorded, and when it raises the base
// arrays are put back.
void delta_resize(py::object self, py::object new_n) {
    tmn::StepGuard step(self);
    py::object old = self.attr("_n_alloc");
    // Runs before the first allocation, so a refused capacity costs nothing and changes nothing.
    fam::check_growth(old, new_n);
    const std::vector<Own>* own = own_growth(self);
    std::vector<std::pair<const char*, py::object>> grown_arrays;
    // Made without copying the old contents, unlike the arrays below, which go through
    // `fam::grown`; its elements are undefined until something writes them.
    grown_arrays.emplace_back("_output_buf", g_np.attr("empty")(new_n, g_np.attr("float64")));
    // The last value of each pair is for the new slots and matches what construction gives, so an
    // added instrument starts with no previous row: `_prev_value` NaN and `_has_prev` 0.
    const std::pair<const char*, py::object> base[] = {
        {"_ring", py::float_(0.0)},       {"_valid_ring", py::int_(0)},    {"_nobs", py::int_(0)},
        {"_delta_ring", py::float_(0.0)}, {"_prev_value", py::float_(kNaN)}, {"_has_prev", py::float_(0.0)}};
    for (const auto& [attr, value] : base)
        grown_arrays.emplace_back(attr, fam::grown(self.attr(attr), old, new_n, value));
    // With a known hook the subclass's arrays join the same batch and the hook itself is not
    // called. Counters are skipped because they hold one number for the instance, not one per
    // instrument.
    if (own)
        for (const Own& o : *own)
            if (!o.counter()) grown_arrays.emplace_back(o.attr, fam::grown(self.attr(o.attr), old, new_n, o.value()));
    // Holds references to the old arrays, not copies. That is enough to undo the step, because the
    // next loop rebinds the attributes and leaves the old arrays' contents alone.
    std::vector<std::pair<const char*, py::object>> before;
    for (const auto& [attr, arr] : grown_arrays) before.emplace_back(attr, self.attr(attr));
    for (auto& [attr, arr] : grown_arrays) self.attr(attr) = arr;
    if (!own) {
        try {
            // While this runs, the base arrays already have `new_n` slots but `_n_alloc` still
            // reads `old`. A hook should size its arrays from its arguments, not from the
            // attribute.
            self.attr("_resize_extra")(old, new_n);
        } catch (py::error_already_set&) {
            // The capacity stays the old one, so the base arrays must too:
            // grown rings under the old count would be read out of line.
            py::error_scope keep;
            for (auto& [attr, arr] : before) self.attr(attr) = arr;
            throw;
        }
    }
    // Written last, so an exception from the checks, the allocations or the hook leaves the old
    // capacity on record.
    self.attr("_n_alloc") = new_n;
}

// The state protocol's resize, refusing a capacity that is not larger.
void protocol_resize(py::object self, py::object new_n) {
    tmn::StepGuard step(self);
    // A value that is not an integer skips the comparison and goes on to the mixin's `resize`,
    // which deals with it there. This version serves the missing-value count and the percentage
    // family; the delta operators use `delta_resize`.
    if (stg::is_integer(new_n)) fam::check_growth(self.attr("_n_alloc"), new_n);
    g_mixin.attr("resize")(self, new_n);
}

// ---------------------------------------------------------------- own arrays

py::object own_init(std::vector<Own> own) {
    // Takes the list by value and the closure keeps its own copy. The table it comes from is a
    // local of the module's initialisation and is gone by the time an instance is built.
    return tmn::method_object(
        "__init__",
        [own](py::object self, py::object window, py::object n_alloc) {
            // Passes only the two arguments on, so a finished operator refuses the extra keywords
            // that `_TickDeltaBase` itself accepts. It also sets `window` and `_n_alloc` for the
            // ring shapes below.
            g_delta_base.attr("__init__")(self, window, n_alloc);
            for (const Own& o : own) {
                // A counter is a plain Python integer on the instance, so it gets no shape or
                // dtype.
                if (o.counter()) {
                    self.attr(o.attr) = o.value();
                    continue;
                }
                // A ring is `window` rows by `n_alloc` slots, a vector just `n_alloc`. With window
                // 20 and 500 instruments, `_gain_ring` is 20 by 500 and `_avg_gain` has 500
                // elements.
                py::object shape = o.ring ? ring_shape(self) : py::object(n_alloc);
                self.attr(o.attr) = np_full(shape, o.value(), o.dtype);
            }
        },
        py::arg("window"), py::arg("N_alloc"));
}

py::object own_reset(std::vector<Own> own) {
    return tmn::method_object("_reset", [own](py::object self) {
        tmn::StepGuard step(self);
        // Resets the shared delta state first; the loop then handles only what this operator
        // added.
        g_delta_base.attr("_reset")(self);
        for (const Own& o : own) {
            // Integers cannot be changed in place, so a counter is rebound, while an array keeps
            // its identity and is filled.
            if (o.counter())
                self.attr(o.attr) = o.value();
            else
                fill(self, o.attr, o.value());
        }
    });
}

// `delta_resize` normally reads the registered list and does not call this hook. The body still
// matters when it is called directly, for instance by a subclass override that hands on to its
// parent after growing arrays of its own.
py::object own_resize_extra(std::vector<Own> own) {
    py::object hook = tmn::method_object(
        "_resize_extra",
        [own](py::object self, py::object old_n, py::object new_n) {
            std::vector<py::object> grown_arrays;  // all made before any is replaced
            for (const Own& o : own)
                if (!o.counter()) grown_arrays.push_back(fam::grown(self.attr(o.attr), old_n, new_n, o.value()));
            // Advances for arrays only. This loop and the one above must skip the same entries, or
            // an array would land under another's name.
            size_t k = 0;
            for (const Own& o : own)
                if (!o.counter()) self.attr(o.attr) = grown_arrays[k++];
        },
        py::arg("old_n"), py::arg("new_n"));
    // The extra reference keeps the hook alive for good. `own_growth` compares addresses, and a
    // freed hook's address could be taken by an unrelated object. The list may be moved here only
    // because the closure above already holds its copy.
    g_own_growth.emplace_back(hook.inc_ref().ptr(), std::move(own));
    return hook;
}

// ---------------------------------------------------------------- LongitudinalRsi state

py::dict rsi_get_state(py::object self) {
    tmn::StepGuard step(self);
    py::dict out;
    // The keys come from the instance's class, so a subclass with its own `_STATE_KEYS` is
    // honoured. Each key stands for the attribute with an underscore in front: "avg_gain" reads
    // `_avg_gain`.
    for (py::handle key : py::tuple(py::type::handle_of(self).attr("_STATE_KEYS"))) {
        py::object v = self.attr(("_" + tmn::str(key)).c_str());
        // Arrays are copied so that later steps, which update them in place, cannot alter a
        // snapshot already handed out. Integers, numpy's included, come out as plain Python ones.
        if (py::isinstance(v, g_np.attr("ndarray")))
            out[key] = v.attr("copy")();
        else if (stg::is_integer(v))
            out[key] = py::int_(v);
        else
            out[key] = v;
    }
    return out;
}

// Every key is looked up, converted and checked before anything changes:
// a refused state leaves the instance as it was.
void rsi_set_state(py::object self, py::object state) {
    tmn::StepGuard step(self);
    stg::require_mapping(state);
    // Serves as the upper limit for `count`: with window 20, the limit passed for it is 20,
    // whereas the other integer keys are given only the largest 64-bit value.
    const long long W = py::int_(self.attr("window")).cast<long long>();
    py::dict staged;
    py::tuple keys(py::type::handle_of(self).attr("_STATE_KEYS"));
    for (py::handle key : keys) {
        py::object value = stg::item(state, key);
        // The attribute's present type decides how the incoming value is read: an array there
        // means the value is broadcast to it, otherwise it must be an integer of at least 0.
        py::object current = self.attr(("_" + tmn::str(key)).c_str());
        if (py::isinstance(current, g_np.attr("ndarray")))
            staged[key] = stg::broadcast_array(key, current, value);
        else
            staged[key] = stg::integer(key, value, 0, tmn::str(key) == "count" ? W : std::numeric_limits<long long>::max());
    }
    // Sits between the two loops on purpose. It needs the fully converted dictionary, and it is
    // the last point where refusing leaves the instance untouched.
    tmn::ticks::validate_staged(Op::Rsi, self, staged);
    // Arrays are copied into the existing storage, so their shape, dtype and identity stay as they
    // were; counters are simply rebound.
    for (py::handle key : keys) {
        const std::string attr = "_" + tmn::str(key);
        py::object current = self.attr(attr.c_str());
        if (py::isinstance(current, g_np.attr("ndarray")))
            g_np.attr("copyto")(current, staged[key]);
        else
            self.attr(attr.c_str()) = staged[key];
    }
}

// ---------------------------------------------------------------- registry order

struct OpClass {
    // The Python class name, looked up on the module once the classes exist; `name` beside it
    // becomes the registry key.
    const char* cls;
    const char* name;
};

// Registry order: each count and sum followed by its percentage variant.
constexpr OpClass kRegistry[] = {
    {"LongitudinalNullsSum", "longitudinal_nulls_sum"},
    {"LongitudinalCountUpticks", "longitudinal_count_upticks"},
    {"LongitudinalCountUpticksPct", "longitudinal_count_upticks_pct"},
    {"LongitudinalCountDownticks", "longitudinal_count_downticks"},
    {"LongitudinalCountDownticksPct", "longitudinal_count_downticks_pct"},
    {"LongitudinalSumUpticks", "longitudinal_sum_upticks"},
    {"LongitudinalSumUpticksPct", "longitudinal_sum_upticks_pct"},
    {"LongitudinalSumDownticks", "longitudinal_sum_downticks"},
    {"LongitudinalSumDownticksPct", "longitudinal_sum_downticks_pct"},
    {"LongitudinalCountRatiotick", "longitudinal_count_ratiotick"},
    {"LongitudinalCountNettick", "longitudinal_count_nettick"},
    {"LongitudinalCountNettickPct", "longitudinal_count_nettick_pct"},
    {"LongitudinalSumRatiotick", "longitudinal_sum_ratiotick"},
    {"LongitudinalSumNettick", "longitudinal_sum_nettick"},
    {"LongitudinalSumNettickPct", "longitudinal_sum_nettick_pct"},
    {"LongitudinalRsi", "longitudinal_rsi"},
    {"LongitudinalTurnoverRate", "longitudinal_turnover_rate"},
};

}  // namespace

TMN_MODULE(ticks, m) {
    // Comes first because code that uses numpy's C interface needs its function table loaded
    // beforehand.
    tmn::ticks::import_numpy_api();
    m.doc() =
        "Tick rotations: rolling counts of missing values; counts of up and down ticks (rises and "
        "falls from the previous row) with their net value and ratio; window sums of the values "
        "reported on positive or negative rows; eight percentage, sum-ratio and net-sum variants; "
        "the relative strength index over the window's relative changes; and the turnover rate, the "
        "mean relative absolute change over the window. Every operator keeps a ring of the last "
        "`window` rows per instrument with running counts and sums, so a step costs the same "
        "whatever the window.";
    m.attr("math") = py::module_::import("math");
    py::module_ np = fam::bind_numpy(m);
    g_np = np.inc_ref();
    py::object rotation_base = fam::rotation_base(m);
    py::object acc_base = fam::accumulator_base(m);
    g_acc_base = acc_base.inc_ref();
    // `release` hands the reference over to the global. Without it the temporary would drop it at
    // the end of the statement.
    g_mixin = tmn::import_name("tallowmere.functions.rotations.longitudinal._state", "LongitudinalStateMixin")
                  .release();

    // The operators are cast from plain integers, so their enumerators must run from 0 without
    // gaps up to `kOpCount`.
    for (int k = 0; k < tmn::ticks::kOpCount; ++k) {
        fam::module_function(m, tmn::ticks::kernel_def(static_cast<Op>(k)), tmn::ticks::kernel_name(static_cast<Op>(k)));
    }

    // One method object shared by the missing-value count and the delta operators. The percentage
    // family has its own, because its reference also needs to be told the variant.
    py::object batch_ref = fam::batch_reference_method(kRefModule);
    auto compute = [](Op op) { return tmn::fastcall_method(tmn::ticks::compute_def(op)); };
    // Adds the attributes common to finished operators and builds the class on `base`. The two
    // underscore bases bypass it and call `make_class` themselves, so they get no `_name` or
    // `arity` here.
    auto op_class = [&](const char* cls, const char* name, const char* doc, py::handle base, py::dict ns) {
        ns["__doc__"] = py::str(doc);
        ns["_name"] = name;
        ns["arity"] = 1;
        return tmn::make_class(m, cls, py::make_tuple(base), ns);
    };
    const py::object two = constant(2, "min_periods");

    // LongitudinalNullsSum
    {
        py::dict ns = tmn::class_namespace(m);
        // The accumulator's value ring is not among the keys, so a saved state holds validity, the
        // per-instrument counts and the two step counters, but no past values.
        ns["_STATE_KEYS"] = py::make_tuple("valid_ring", "nobs", "head", "count");
        ns["_ARRAY_KEYS"] = py::make_tuple("valid_ring", "nobs");
        ns["__init__"] = tmn::method_object(
            "__init__", [acc_base](py::object self, py::object window, py::object n_alloc) {
                acc_base.attr("__init__")(self, window, n_alloc);
            },
            py::arg("window"), py::arg("N_alloc"));
        ns["compute"] = compute(Op::NullsSum);
        ns["batch_reference"] = batch_ref;
        ns["resize"] = tmn::method_object("resize", &protocol_resize, py::arg("new_N_alloc"));
        ns["_validate_state"] = validator(Op::NullsSum);
        op_class("LongitudinalNullsSum", "longitudinal_nulls_sum",
                 "Rolling count of missing (NaN) values in window W. O(1) per ticker.\n\n"
                 "On a row with a value, the number of missing rows among the rows the window holds; "
                 "NaN on a missing row.",
                 acc_base, ns);
    }

    // _TickDeltaBase
    {
        py::dict ns = tmn::class_namespace(
            m,
            "Base for rotations that compute deltas between consecutive values.\n\n"
            "Keeps, per instrument, the previous input (`_prev_value`, NaN included), whether there is "
            "one (`_has_prev`, a 1.0 / 0.0 float flag) and a ring of one entry per row (`_delta_ring`); "
            "the accumulator base's validity ring, counts and step counters say which entries are in the "
            "window. Its value ring `_ring` grows with the capacity but no tick kernel uses it. Further "
            "constructor keywords are accepted and handed to the rotation base, which ignores them.");
        // Empty on the base itself; the operator loop further down gives each delta operator its
        // full lists.
        ns["_STATE_KEYS"] = py::tuple();
        ns["_ARRAY_KEYS"] = py::tuple();
        ns["__init__"] = tmn::method_object("__init__", &delta_init, py::arg("window"), py::arg("N_alloc"));
        ns["_reset"] = tmn::method_object("_reset", &delta_reset);
        ns["resize"] = tmn::method_object("resize", &delta_resize, py::arg("new_N_alloc"));
        ns["_resize_extra"] = tmn::method_object(
            "_resize_extra", [](py::object, py::object, py::object) {}, py::arg("old_n"), py::arg("new_n"),
            "Override in subclasses to resize additional arrays.");
        // Registering the no-op with an empty list lets `delta_resize` recognise it, so a class
        // that inherits it is resized in one batch without a Python call.
        g_own_growth.emplace_back(py::object(ns["_resize_extra"]).inc_ref().ptr(), std::vector<Own>());
        g_delta_base = tmn::make_class(m, "_TickDeltaBase", py::make_tuple(acc_base), ns).release();
    }

    // _TickPctBase
    py::object pct_keys = py::make_tuple("ring", "valid_ring", "nobs", "delta_ring", "delta_valid_ring", "delta_nobs",
                                         "prev_value", "has_prev", "up_count", "down_count", "running_sum",
                                         "running_abs_sum", "head", "count");
    {
        py::dict ns = tmn::class_namespace(
            m,
            "Base for research tick pct/sum-ratio variants.\n\n"
            "Keeps a ring of the window's values and a ring of its changes (each with validity and "
            "counts), the previous value, the up and down change counts and the running sum and "
            "absolute sum of the values. The variant that `compute` reports is `_kind_code` (0 to 7); "
            "`_kind` names it for the whole-matrix reference. Further constructor keywords are accepted "
            "and handed to the rotation base, which ignores them.");
        ns["_STATE_KEYS"] = pct_keys;
        // Takes the first twelve keys and drops "head" and "count", the step counters. This relies
        // on the order of `pct_keys`: a new array has to go before those two, and the 12 has to
        // grow with it.
        ns["_ARRAY_KEYS"] = py::tuple(pct_keys)[py::slice(0, 12, 1)];
        py::dict fills;
        // Names the state key without its underscore and repeats the constructor's start value,
        // because 0 would be a real previous price for a slot that has seen none.
        fills["prev_value"] = kNaN;
        ns["_RESIZE_FILL_VALUES"] = fills;
        // Class-level defaults that each variant replaces. Name and code must describe the same
        // variant, since the kernel goes by the code and the batch reference by the name.
        ns["_kind"] = "count_upticks_pct";
        ns["_kind_code"] = 0;
        ns["__init__"] = tmn::method_object(
            "__init__",
            [acc_base](py::object self, py::object window, py::object n_alloc, py::kwargs kwargs) {
                // Runs before the arrays are made, as `ring_shape` needs the window and capacity
                // it sets.
                acc_base.attr("__init__")(self, window, n_alloc, **kwargs);
                py::object rs = ring_shape(self);
                self.attr("_delta_ring") = zeros(rs, "float64");
                self.attr("_delta_valid_ring") = zeros(rs, "uint8");
                self.attr("_delta_nobs") = zeros(n_alloc, "int64");
                self.attr("_prev_value") = np_full(n_alloc, py::float_(kNaN), "float64");
                for (const char* a : {"_has_prev", "_up_count", "_down_count", "_running_sum", "_running_abs_sum"})
                    self.attr(a) = zeros(n_alloc, "float64");
            },
            py::arg("window"), py::arg("N_alloc"));
        // The default for the family; the three count variants below replace it with 2.
        ns["min_periods"] = constant(1, "min_periods");
        ns["_update_state"] = tmn::method_object("_update_state", &tmn::ticks::update_state, py::arg("x"));
        ns["compute"] = compute(Op::Pct);
        ns["_reset"] = tmn::method_object("_reset", [acc_base](py::object self) {
            tmn::StepGuard step(self);
            acc_base.attr("_reset")(self);
            // Together with the three fills below, this covers the nine arrays the constructor
            // adds. A further array would need a place in the constructor, here and in `pct_keys`.
            for (const char* a : {"_delta_ring", "_has_prev", "_up_count", "_down_count", "_running_sum",
                                  "_running_abs_sum"})
                fill(self, a, py::float_(0.0));
            fill(self, "_delta_valid_ring", py::int_(0));
            fill(self, "_delta_nobs", py::int_(0));
            fill(self, "_prev_value", py::float_(kNaN));
        });
        ns["batch_reference"] = tmn::method_object(
            "batch_reference",
            [](py::object self, py::object data) {
                // `_kind` is read from the instance at call time, so this one method serves the
                // eight variants.
                py::object ref = fam::reference_function(kRefModule, "longitudinal_tick_variant_batch_reference");
                return ref(self, data, self.attr("_kind"));
            },
            py::arg("data"));
        ns["resize"] = tmn::method_object("resize", &protocol_resize, py::arg("new_N_alloc"));
        ns["_validate_state"] = validator(Op::Pct);
        g_pct_base = tmn::make_class(m, "_TickPctBase", py::make_tuple(acc_base), ns).release();
    }
    struct Variant {
        const char* cls;
        const char* name;
        const char* kind;
        const char* doc;
    };
    // The position in this table is the `_kind_code` given to the kernel, so reordering rows would
    // make a class report another variant's result.
    const Variant variants[] = {
        {"LongitudinalCountUpticksPct", "longitudinal_count_upticks_pct", "count_upticks_pct",
         "Share of rises among the window's values: up changes / valid values in window W."},
        {"LongitudinalCountDownticksPct", "longitudinal_count_downticks_pct", "count_downticks_pct",
         "Share of falls among the window's values: down changes / valid values in window W."},
        {"LongitudinalCountNettickPct", "longitudinal_count_nettick_pct", "count_nettick_pct",
         "Net share of changes: (up changes - down changes) / valid values in window W."},
        {"LongitudinalSumUpticksPct", "longitudinal_sum_upticks_pct", "sum_upticks_pct",
         "On a positive row, the window's value sum over its absolute value sum; 0.0 otherwise."},
        {"LongitudinalSumDownticksPct", "longitudinal_sum_downticks_pct", "sum_downticks_pct",
         "On a negative row, the window's absolute value sum over itself (1.0); 0.0 otherwise."},
        {"LongitudinalSumRatiotick", "longitudinal_sum_ratiotick", "sum_ratiotick",
         "The positive-row sum over the negative-row sum of window W (0.0 on negative rows; a "
         "division by zero, NaN, on the others)."},
        {"LongitudinalSumNettick", "longitudinal_sum_nettick", "sum_nettick",
         "The window's value sum on a positive row, minus its absolute value sum on a negative row."},
        {"LongitudinalSumNettickPct", "longitudinal_sum_nettick_pct", "sum_nettick_pct",
         "Sum nettick over the window's absolute value sum."},
    };
    for (int code = 0; code < 8; ++code) {
        const Variant& v = variants[code];
        py::dict ns = tmn::class_namespace(m);
        ns["_kind"] = v.kind;
        ns["_kind_code"] = code;
        // Codes 0 to 2 count changes, and a change takes two rows. The sum variants work from the
        // values themselves and keep the base's minimum of 1.
        if (code < 3) ns["min_periods"] = two;
        op_class(v.cls, v.name, v.doc, g_pct_base, ns);
    }

    // The tick delta operators.
    struct DeltaOp {
        const char* cls;
        const char* name;
        const char* doc;
        Op op;
        // State keys this operator adds to the common ones, without underscores. Apart from "head"
        // and "count", each needs a matching entry in `own`, which is what creates the attribute.
        std::vector<const char*> keys;
        std::vector<Own> own;
        int min_periods;  // 0: the accumulator base's
    };
    // Defined once because the ratio and net operators need both while the plain counts need one;
    // the table stores copies.
    const Own up{"_up_count", "float64", false, 0.0}, down{"_down_count", "float64", false, 0.0};
    const std::vector<DeltaOp> delta_ops = {
        {"LongitudinalCountUpticks", "longitudinal_count_upticks",
         "Rolling count of positive changes in window W. O(1) per ticker.", Op::CountUp, {"up_count"}, {up}, 2},
        {"LongitudinalCountDownticks", "longitudinal_count_downticks",
         "Rolling count of negative changes in window W. O(1) per ticker.", Op::CountDown, {"down_count"}, {down}, 2},
        {"LongitudinalSumUpticks", "longitudinal_sum_upticks",
         "Rolling sum of positive changes in window W. O(1) per ticker.\n\n"
         "Each row's value is that row's tick: the output is the window sum of the values (negative ones "
         "included) on rows whose value is positive, 0.0 on the other rows with a value, NaN on missing rows.",
         Op::SumUp, {"sum_up"}, {{"_sum_up", "float64", false, 0.0}}, 0},
        {"LongitudinalSumDownticks", "longitudinal_sum_downticks",
         "Rolling sum of negative changes (as negative values) in window W.\n\n"
         "Each row's absolute value is that row's tick: the output is the window sum of the absolute values "
         "on rows whose value is negative, 0.0 on the other rows with a value, NaN on missing rows.",
         Op::SumDown, {"sum_down"}, {{"_sum_down", "float64", false, 0.0}}, 0},
        {"LongitudinalCountRatiotick", "longitudinal_count_ratiotick",
         "Rolling ratio of uptick count / downtick count in window W.", Op::Ratio, {"up_count", "down_count"},
         {up, down}, 2},
        {"LongitudinalCountNettick", "longitudinal_count_nettick",
         "Rolling net tick count (upticks - downticks) in window W.", Op::Net, {"up_count", "down_count"},
         {up, down}, 2},
        {"LongitudinalRsi", "longitudinal_rsi",
         "Relative strength index over the relative changes of window W: 100 - 100 / (1 + mean gain / "
         "mean loss), the means over the window's gains and losses. NaN until the window holds a gain "
         "and a loss.",
         Op::Rsi,
         {"avg_gain", "avg_loss", "gain_ring", "loss_ring", "gain_count", "loss_count", "head", "count",
          "total_deltas_seen", "seeded"},
         {{"_avg_gain", "float64", false, 0.0},
          {"_avg_loss", "float64", false, 0.0},
          {"_gain_ring", "float64", true, kNaN},
          {"_loss_ring", "float64", true, kNaN},
          {"_total_deltas_seen", "counter", false, 0.0},
          {"_seeded", "float64", false, 0.0},
          {"_gain_count", "int64", false, 0.0},
          {"_loss_count", "int64", false, 0.0}},
         3},
        {"LongitudinalTurnoverRate", "longitudinal_turnover_rate",
         "Turnover rate: the mean over window W of |x - previous| / |previous|, a missing value "
         "counting as 0. NaN while a 0 / 0 change is in the window; an infinite change (from a zero "
         "previous value) leaves the rotation as NaN too.",
         Op::Turnover, {"sum_abs_change", "nan_count", "inf_count"},
         {{"_sum_abs_change", "float64", false, 0.0},
          {"_nan_count", "int64", false, 0.0},
          {"_inf_count", "int64", false, 0.0}},
         2},
    };
    for (const DeltaOp& d : delta_ops) {
        py::dict ns = tmn::class_namespace(m);
        py::list keys;
        // Present in each delta operator's state and placed before its own keys. The count of up
        // ticks ends up with delta_ring, prev_value, has_prev, valid_ring, nobs, up_count, head,
        // count.
        for (const char* k : {"delta_ring", "prev_value", "has_prev", "valid_ring", "nobs"}) keys.append(k);
        py::list arrays;
        for (const char* k : {"delta_ring", "prev_value", "has_prev"}) arrays.append(k);
        for (const char* k : d.keys) {
            keys.append(k);
            const std::string s(k);
            // "seeded" is stored as an array yet is left out of this tuple. The index's own state
            // methods go by the attribute's real type, and growth goes by the `Own` list, so
            // neither depends on it.
            if (s != "head" && s != "count" && s != "total_deltas_seen" && s != "seeded") arrays.append(k);
        }
        // The relative strength index already lists "head" and "count" among its keys, at the
        // place it wants them; adding them again would duplicate both.
        if (d.op != Op::Rsi) {
            keys.append("head");
            keys.append("count");
        }
        ns["_STATE_KEYS"] = py::tuple(keys);
        ns["_ARRAY_KEYS"] = py::tuple(arrays);
        const std::vector<Own>& own = d.own;
        ns["__init__"] = own_init(own);
        // With 0 no property is set, and the accumulator base's own minimum is inherited.
        if (d.min_periods) ns["min_periods"] = constant(d.min_periods, "min_periods");
        ns["compute"] = compute(d.op);
        ns["batch_reference"] = batch_ref;
        ns["_reset"] = own_reset(own);
        ns["_resize_extra"] = own_resize_extra(own);
        ns["_validate_state"] = validator(d.op);
        // Only this operator replaces the state pair; the others keep the inherited one.
        if (d.op == Op::Rsi) {
            ns["get_state"] = tmn::method_object("get_state", &rsi_get_state);
            ns["set_state"] = tmn::method_object("set_state", &rsi_set_state, py::arg("state"));
        }
        op_class(d.cls, d.name, d.doc, g_delta_base, ns);
    }

    // The window schema and the family registry.
    py::dict window_schema = fam::window_schema();
    m.attr("_WINDOW_SCHEMA") = window_schema;
    py::dict registry;
    // Looks each class up by name, so this must follow the definitions; a misspelt row stops the
    // import with an attribute error. The rows share a single schema object, the one exported as
    // `_WINDOW_SCHEMA`.
    for (const OpClass& row : kRegistry) registry[row.name] = fam::registry_row(m.attr(row.cls), row.name, window_schema);
    m.attr("TICK_ROTATIONS") = registry;
    tmn::ticks::register_lanes();
}
