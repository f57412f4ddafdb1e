// Check records and the check-plugin base: CheckOutcome (equality ignores
// timing evidence), EvaluationCheckPlugin (subclassable; keyword-only
// attributes) and BaseEvaluationConfig, the settings every pipeline shares.
#include <array>

#include "common.hpp"
#include "py/annotation_names.hpp"

namespace tmn::scoring {

namespace {

// Keys are matched exactly, so a timing value stored under a name missing here takes part in
// equality, and two otherwise identical runs would then compare unequal.
const char* const kTimingKeys[] = {"small_elapsed_s", "small_time_s", "large_elapsed_s", "large_time_s",
                                   "median_us",       "p99_us",       "throughput_per_sec"};

// A mutable dataclass of the module: `fields` as make_dataclass takes them,
// methods of its own in `ns` (the generated ones do not replace them).
py::object make_record(py::module_& m, const char* name, const char* doc, py::list fields, py::dict ns) {
    // ns refers to the caller's own dict, so these entries are written into it; each record needs
    // a dict of its own.
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    ns["__doc__"] = doc;
    py::object cls = py::module_::import("dataclasses")
                          .attr("make_dataclass")(name, fields, "namespace"_a = ns, "module"_a = m.attr("__name__"));
    m.attr(name) = cls;
    return cls;
}

// One default object serves all instances, so this suits immutable values; dataclasses refuses a
// list or dict here with ValueError.
py::object default_value(py::object v) { return py::module_::import("dataclasses").attr("field")("default"_a = v); }

// The builtin is called anew for each instance, so appending to one config's skip_checks leaves
// other configs unchanged.
py::object default_factory(const char* builtin) {
    return py::module_::import("dataclasses").attr("field")("default_factory"_a = tmn::builtins().attr(builtin));
}

// ------------------------------------------------------------------ CheckOutcome

// The evidence without its timing entries; an evidence that is not a
// mapping fails while its items are read.
py::dict untimed_evidence(py::handle outcome) {
    py::object items = outcome.attr("evidence").attr("items")();
    py::dict out;
    for (py::handle item : items) {
        auto [key, value] = tmn::unpack2(item);
        // Filtering into a new dict leaves the outcome's evidence untouched: {"small_time_s": 0.4,
        // "rows": 50} yields {"rows": 50}. The values are shared, not copied.
        if (!tmn::contains(refs().timing_keys, key)) out[key] = value;
    }
    return out;
}

// A foreign type gives NotImplemented, so Python tries the other operand's comparison before
// falling back to identity. Status is compared first; when it differs, the evidence is never read,
// so a malformed evidence raises only between outcomes of equal status.
py::object outcome_eq(py::object self, py::object other) {
    if (!tmn::is_instance(other, refs().check_outcome))
        return tmn::borrow(Py_NotImplemented);
    py::object differs = tmn::steal(PyObject_RichCompare(self.attr("status").ptr(), other.attr("status").ptr(), Py_NE));
    if (tmn::truthy(differs)) return py::bool_(false);
    py::dict mine = untimed_evidence(self);
    py::dict theirs = untimed_evidence(other);
    return tmn::steal(PyObject_RichCompare(mine.ptr(), theirs.ptr(), Py_EQ));
}

// Equal outcomes must hash equally, and equality skips details and timings, so the hash rests on
// status alone. Outcomes with the same status but different evidence collide and are told apart by
// outcome_eq. Changing status while an outcome sits in a set or serves as a dict key breaks its
// lookup.
py::int_ outcome_hash(py::object self) {
    Py_hash_t h = PyObject_Hash(self.attr("status").ptr());
    if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
    return py::int_(static_cast<long long>(h));
}

void register_check_outcome(py::module_& m) {
    py::list fields;
    // The one field without a default has to come first: dataclasses rejects a required field that
    // follows a defaulted one.
    fields.append(py::make_tuple("status", "str"));
    fields.append(py::make_tuple("details", "str", default_value(py::str(""))));
    fields.append(py::make_tuple("evidence", "dict[str, Any]", default_factory("dict")));
    py::dict ns;
    ns["__eq__"] = carried_method(m, "CheckOutcome", "__eq__", &outcome_eq, py::arg("other"));
    // Python makes a class that defines __eq__ without __hash__ unhashable, so the two must be
    // supplied together.
    ns["__hash__"] = carried_method(m, "CheckOutcome", "__hash__", &outcome_hash);
    py::object cls = make_record(
        m, "CheckOutcome",
        "Result of one evaluation check. Equality compares the status and the evidence outside the timing "
        "keys of _TIMING_EVIDENCE_KEYS (details are ignored), so two runs of one check compare equal although "
        "their timings differ; the hash is the status's.",
        fields, ns);
    // The extra reference belongs to refs(), keeping the raw pointer valid after cls goes out of
    // scope. outcome_eq depends on it for its type test.
    refs().check_outcome = cls.inc_ref().ptr();
}

// ------------------------------------------------------------------ EvaluationCheckPlugin

const std::array<const char*, 4> kPluginAttrs = {"name", "check_number", "data_type", "default_mode"};

// __init__(self, *, name=None, check_number=None, data_type=None,
// default_mode=None): a given value (0 and "" included) is stored on the
// instance; None leaves the subclass body's or the class's value in force.
py::object plugin_init(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // nargs counts positional arguments including self, so 1 means that the caller passed keywords
    // at most.
    if (nargs != 1)
        tmn::raise(PyExc_TypeError, "EvaluationCheckPlugin.__init__() takes 1 positional argument but " +
                                        std::to_string(nargs) + " were given");
    std::array<PyObject*, 4> given = {nullptr, nullptr, nullptr, nullptr};
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        // The array's size, 4, marks "no match", as valid slots run from 0 to 3.
        size_t slot = kPluginAttrs.size();
        for (size_t k = 0; k < kPluginAttrs.size(); ++k)
            if (PyUnicode_CompareWithASCIIString(key, kPluginAttrs[k]) == 0) slot = k;
        if (slot == kPluginAttrs.size())
            tmn::raise_instance(py::handle(PyExc_TypeError)(tmn::join_str(
                {py::str("EvaluationCheckPlugin.__init__() got an unexpected keyword argument "), tmn::repr_of(key)})));
        // Keyword values follow the positional ones in kwnames order: with self alone, the first
        // keyword's value is args[1]. The pointers are borrowed from the call.
        given[slot] = args[nargs + i];
    }
    // Storing starts after all keywords have been recognised, so an unknown one leaves the
    // instance unchanged. A setter that fails here does not undo the attributes stored before it.
    for (size_t k = 0; k < kPluginAttrs.size(); ++k)
        if (given[k] && given[k] != Py_None)
            if (PyObject_SetAttrString(args[0], kPluginAttrs[k], given[k]) != 0) throw py::error_already_set();
    return py::none();
}

void register_plugin(py::module_& m) {
    // Python function objects keep a pointer to their PyMethodDef, so it must outlive this call;
    // hence static.
    static PyMethodDef init_def = TMN_FASTCALL_DEF(
        "__init__", plugin_init,
        "Store the check attributes given as keywords (name, check_number, data_type, default_mode); "
        "None keeps the class's value.");
    py::dict ns = tmn::class_namespace(
        m, "Base of every evaluation check. A concrete check sets name, check_number, data_type and "
           "default_mode as keywords of the base construction or in its class body, and overrides validate.");
    // These are class attributes, found by normal lookup whenever plugin_init stored nothing on
    // the instance.
    ns["name"] = "";
    ns["check_number"] = 0;
    ns["data_type"] = py::none();
    ns["default_mode"] = "mandatory";
    ns["__init__"] = tmn::fastcall_method(&init_def);
    ns["validate"] = carried_method(
        m, "EvaluationCheckPlugin", "validate",
        [](py::object, py::object, py::object, py::object) -> py::object {
            // The base can be constructed; it is calling validate without an override that reaches
            // the abstract hook.
            return tmn::steal(PyObject_CallOneArg(refs().abstract_hook, py::str("EvaluationCheckPlugin.validate").ptr()));
        },
        py::arg("instance"), py::arg("synthetic_data"), py::arg("config"));
    // The default ignores its arguments, so a check that needs no runtime context can leave it
    // alone.
    ns["set_runtime_context"] = carried_method(
        m, "EvaluationCheckPlugin", "set_runtime_context", [](py::object, py::object, py::object) { return py::none(); },
        py::arg("config"),
        py::arg("cached_bars") = py::none());
    tmn::make_class(m, "EvaluationCheckPlugin", py::make_tuple(tmn::builtins().attr("object")), ns);
}

// ------------------------------------------------------------------ BaseEvaluationConfig

void register_config(py::module_& m) {
    auto value = [](py::object v) { return default_value(v); };
    py::list fields;
    // Every field here has a default, so fields added by a derived dataclass need defaults too,
    // unless they are keyword-only.
    fields.append(py::make_tuple("mode", "Optional[str]", value(py::none())));
    fields.append(py::make_tuple("skip_checks", "list[int]", default_factory("list")));
    fields.append(py::make_tuple("info_checks", "list[int]", default_factory("list")));
    fields.append(py::make_tuple("speed_small_T", "int", value(py::int_(50))));
    fields.append(py::make_tuple("speed_small_N", "int", value(py::int_(20))));
    fields.append(py::make_tuple("speed_small_limit_s", "float", value(py::float_(2.0))));
    fields.append(py::make_tuple("speed_large_T", "int", value(py::int_(200))));
    fields.append(py::make_tuple("speed_large_N", "int", value(py::int_(50))));
    fields.append(py::make_tuple("speed_large_limit_s", "float", value(py::float_(10.0))));
    fields.append(py::make_tuple("T", "int", value(py::int_(0))));
    fields.append(py::make_tuple("seed", "int", value(py::int_(42))));
    fields.append(py::make_tuple("_progress_callback", "Optional[Callable]", value(py::none())));
    // With an empty namespace the generated equality stays in force: it compares every field, the
    // callback included, and leaves instances unhashable.
    make_record(m, "BaseEvaluationConfig",
                "Settings every evaluation pipeline shares: mode, skipped and informational checks, the two speed "
                "benchmarks, the number of time rows and the random seed. Pipelines extend it with fields of "
                "their own.",
                fields, py::dict());
}

}  // namespace

void register_records(py::module_& m) {
    // Field types are given as text, such as "Optional[str]", which typing.get_type_hints resolves
    // through the class's module.
    tmn::bind_typing_names(m, {"Any", "Callable", "Optional"});
    py::list keys;
    for (const char* k : kTimingKeys) keys.append(py::str(k));
    py::object frozen = tmn::builtins().attr("frozenset")(keys);
    m.attr("_TIMING_EVIDENCE_KEYS") = frozen;
    // Comparisons read this reference rather than the module attribute, so rebinding
    // _TIMING_EVIDENCE_KEYS from Python does not change equality.
    refs().timing_keys = frozen.inc_ref().ptr();
    register_check_outcome(m);
    register_plugin(m);
    register_config(m);
}

}  // namespace tmn::scoring
