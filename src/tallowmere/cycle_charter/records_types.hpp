// The immutable records of an era configuration, the missing-fields error
// and the module constants they need (module cycle_charter).
#pragma once

#include <cmath>
#include <limits>
#include <string>

#include "records_common.hpp"
#include "py/structured_log.hpp"

namespace tmn::charter_rec {

// ------------------------------------------------------------ declaration helpers

inline py::object fld_default(py::handle v) { return dataclasses_mod().attr("field")("default"_a = v); }
// Called once per constructed record, so two records never share one dict or list. dataclasses
// itself refuses a list or dict given as a plain default, so such fields must go through here.
// Freezing a record stops its attributes from being rebound; a dict or list held by it can still
// be changed in place.
inline py::object fld_factory(py::handle f) { return dataclasses_mod().attr("field")("default_factory"_a = f); }

// Collects the field tuples in the form make_dataclass takes. The call order is the order of the
// positional constructor arguments, and a required field added after one with a default makes
// make_dataclass raise a TypeError. The type texts become annotations; the generated constructor
// does not check values against them.
struct RecordBuilder {
    py::list fields;
    void required(const char* name, const char* type) { fields.append(py::make_tuple(name, type)); }
    // The one object `v` serves as the default of every instance, which suits the numbers, texts
    // and None passed here; containers belong in factory().
    void value(const char* name, const char* type, py::handle v) {
        fields.append(py::make_tuple(name, type, fld_default(v)));
    }
    void factory(const char* name, const char* type, py::handle f) {
        fields.append(py::make_tuple(name, type, fld_factory(f)));
    }
    // Takes a ready-made dataclasses field, for settings that value() and factory() do not offer,
    // such as init=False.
    void field(const char* name, const char* type, py::object spec) {
        fields.append(py::make_tuple(name, type, spec));
    }
};

// A frozen, field-by-field comparable record type, bound on the module.
inline py::object make_record(py::module_& m, const char* name, RecordBuilder& b, py::dict ns,
                              const char* doc) {
    // These entries go into the caller's own dict, so each record needs a namespace of its own, as
    // the callers below give it.
    ns["__module__"] = m.attr("__name__");
    // The generated repr prints the qualified name, so a record shows itself as, for example,
    // IcirConfig(rolling_window_multiplier=4).
    ns["__qualname__"] = name;
    ns["__doc__"] = doc;
    // With both frozen and eq set, dataclasses also generates a hash over the field values. A
    // record holding a dict or a list, such as a pool with its universes, therefore raises a
    // TypeError when it is hashed or used as a dict key. Equality holds between records of the
    // same class only.
    py::object cls = dataclasses_mod().attr("make_dataclass")(name, b.fields, "namespace"_a = ns,
                                                              "frozen"_a = true, "eq"_a = true,
                                                              "module"_a = m.attr("__name__"));
    // Later registration steps fetch the class from the module under this name, and pickle finds
    // it by module and name, so the attribute must match the class name.
    m.attr(name) = cls;
    return cls;
}

// ------------------------------------------------------------ path segments

// A pool name (or a strategy pool's link) must be usable as one directory
// name as given: text, not blank, no surrounding whitespace, no separator,
// not "." or "..".
inline py::object validate_pool_path_segment(py::object label, py::object value) {
    // Stays false for a value that is not text, so None or a number ends in the same ValueError as
    // a malformed name.
    bool ok = false;
    if (is_str(value)) {
        // The name's own characters: a str subclass's methods and text form
        // may tell of another name, while the name itself is what is kept.
        py::object exact = steal(PyUnicode_FromObject(value.ptr()));
        // The searches below work on bytes. That is sound in UTF-8, where the bytes of '/', '\'
        // and '.' do not occur inside the encoding of another character.
        std::string s = segment_bytes(exact);
        // Python's own strip() is used so that Unicode whitespace counts too, not just the ASCII
        // blanks.
        std::string stripped = segment_bytes(exact.attr("strip")());
        // A blank name strips to nothing, and " core" differs from its stripped form "core", so
        // both are refused, as are "a/b" and "..". A name such as "core.v2" or "my pool" passes,
        // since dots and blanks inside a name are allowed.
        ok = !stripped.empty() && s == stripped && s.find('/') == std::string::npos &&
             s.find('\\') == std::string::npos && s != "." && s != "..";
    }
    // The label names the record and the field at fault, as in "CycleCharter
    // StrategyPoolConfig.name must be ...".
    if (!ok) raise(PyExc_ValueError, "CycleCharter " + tmn::str(label) + " must be a non-empty single path segment");
    // Hands back the object it was given, not the exact copy made for the check, so a str subclass
    // keeps its type. The post-init callers below use the call for its exception and ignore the
    // result.
    return value;
}

// ------------------------------------------------------------ record checks

inline void engine_post_init(py::object self, const char* cls_name) {
    // The field is declared with an empty default, so leaving it out passes the generated
    // constructor and is refused here with a ValueError. An explicit None or empty text is refused
    // in the same way.
    if (!truthy(self.attr("registered_name")))
        raise(PyExc_ValueError, std::string(cls_name) + ".registered_name is required");
}

// Both names are checked for their form alone. Whether a signal pool with the linked name exists
// is not looked up here.
inline void strategy_pool_post_init(py::object self) {
    validate_pool_path_segment(py::str("StrategyPoolConfig.name"), self.attr("name"));
    validate_pool_path_segment(py::str("StrategyPoolConfig.signal_pool_name"), self.attr("signal_pool_name"));
}

// Reached from signal_pool_post_init with a mapping that is not None; the result is stored on the
// record unchanged.
py::object derive_valid_universe_rule_id(py::object pool_name, py::object universes, py::object mapping);

// Checks the name, then derives the valid universe from the era universe
// mapping in force in this context (none outside an era's construction).
inline void signal_pool_post_init(py::object self) {
    // Comes first so that a malformed name is reported before any derivation uses it.
    validate_pool_path_segment(py::str("SignalPoolConfig.name"), self.attr("name"));
    // The context variable has a default of None, so get() does not raise a LookupError when no
    // mapping was set.
    py::object mapping = mattr("_SIGNAL_POOL_CONFIG_ERA_UNIVERSE_MAPPING").attr("get")();
    py::object derived = py::none();
    if (!mapping.is_none())
        derived = derive_valid_universe_rule_id(self.attr("name"), self.attr("universes"), mapping);
    // A normal assignment would raise FrozenInstanceError. Since this runs after each
    // construction, dataclasses.replace derives the id anew from the mapping in force at that
    // moment: a copy made while none is set holds None, whatever the source record held. The field
    // also takes part in equality, so pools built from the same arguments under different mappings
    // can compare unequal.
    force_setattr(self, "valid_universe_rule_id", derived);
}

// ------------------------------------------------------------ missing-fields error

inline void missing_fields_error_init(py::object self, py::object era_id, py::object missing, py::object source) {
    // `missing` must be an iterable of names; a bare string would be split into its characters. A
    // tuple is kept as it is, and anything else is read once into a tuple, so a generator can be
    // passed too.
    py::object names = PyTuple_Check(missing.ptr()) ? missing : py::object(builtins().attr("tuple")(missing));
    // The parts are kept as attributes so that a handler can read them without parsing the
    // message.
    self.attr("era_id") = era_id;
    self.attr("missing") = names;
    self.attr("source") = source;
    // Only None counts as an unknown era, so an era_id of 0 is printed as 0. For the source any
    // empty value counts as unknown as well.
    std::string era_text = era_id.is_none() ? "<unknown>" : tmn::str(era_id);
    std::string source_text = (source.is_none() || !truthy(source)) ? "<unknown>" : tmn::str(source);
    // The names are shown as a list, which avoids a tuple's trailing comma. With
    // missing=("pools",) and era_id=7 the text begins "CycleCharter producer omitted required
    // fields ['pools'] (era_id=7, source=<unknown>)".
    std::string message = "CycleCharter producer omitted required fields " +
                          shown(builtins().attr("list")(names)) + " (era_id=" + era_text +
                          ", source=" + source_text +
                          "). Fix the producer to supply every required field; the consumer boundary no "
                          "longer pads silent defaults.";
    // Sets the exception's args to the finished message. Without this call str() of the error
    // would be built from the raw constructor arguments.
    py::handle(PyExc_TypeError).attr("__init__")(self, py::str(message));
}

// ------------------------------------------------------------ registration

inline void register_basics(py::module_& m) {
    py::object object = builtins().attr("object");
    // A bare object equals nothing but itself, so this marker, like _REQUIRED below, can be told
    // apart from every real value, None included. Test for them by identity; the two are distinct
    // objects.
    m.attr("_MISSING") = object();
    m.attr("log") = tmn::structured_logger(m.attr("__name__"));
    m.attr("_REQUIRED") = object();
    // A context variable gives each thread and each asyncio task its own current mapping, so eras
    // built side by side do not see each other's.
    m.attr("_SIGNAL_POOL_CONFIG_ERA_UNIVERSE_MAPPING") = py::module_::import("contextvars")
                                                             .attr("ContextVar")("signal_pool_config_era_universe_mapping",
                                                                                 "default"_a = py::none());
    // A field using this factory may be left out of the constructor call; the omission then
    // appears as the sentinel in the record instead of raising a TypeError. The lookup at call
    // time returns the module's current sentinel, which keeps identity tests valid.
    m.def("_req", []() { return mattr("_REQUIRED"); }, "Default factory of a required era field: the _REQUIRED sentinel.");
    m.attr("dataclass_field_missing") = dataclasses_mod().attr("MISSING");
    m.attr("_SIMULATOR_RUNTIME_FIELDS") =
        py::make_tuple("max_features_per_signal", "max_signals_per_strategy", "N_alloc", "T", "P");
    // The one-element tuple matters: frozenset of the bare text would hold its letters.
    m.attr("_EXPLICIT_YAML_IDENTITY_FIELDS") = frozenset_of(py::make_tuple("frequency"));
    // 14 days: 14 * 24 * 60 = 20160.
    m.attr("_DEFAULT_BUFFER_DURATION_MINUTES") = 20160;
}

// Must run before register_pools and register_pool_constants, which read these classes from the
// module.
inline void register_liquidity_and_thresholds(py::module_& m) {
    py::object dict_t = builtins().attr("dict"), list_t = builtins().attr("list");
    py::none none;
    {
        RecordBuilder b;
        b.value("feature_name", "str", py::str(""));
        b.value("feature_hash", "str", py::str(""));
        make_record(m, "LiquidityFeature", b, py::dict(), "A market-data feature used as a liquidity measure.");
    }
    {
        RecordBuilder b;
        b.required("name", "str");
        b.value("max", "float | None", none);
        b.value("min", "float | None", none);
        b.value("transform", "str | None", none);
        // Annotated as text, not as a LiquidityFeature record.
        b.value("liquidity_feature", "str | None", none);
        b.factory("transform_params", "dict", dict_t);
        b.value("target", "str", py::str("weights"));
        make_record(m, "LiquidityMetricConfig", b, py::dict(), "A liquidity metric definition and its bound.");
    }
    {
        RecordBuilder b;
        b.required("column", "str");
        b.required("stat", "str");
        b.value("max", "float | None", none);
        b.value("min", "float | None", none);
        make_record(m, "ColumnThresholdRule", b, py::dict(), "Per-PnL-column statistic threshold (e.g. column_sharpe < cap).");
    }
    {
        RecordBuilder b;
        b.required("stat", "str");
        b.value("max", "float | None", none);
        b.value("min", "float | None", none);
        make_record(m, "CustomStatThresholdRule", b, py::dict(),
                    "A bound on a custom statistic whose key has no column prefix.");
    }
    {
        RecordBuilder b;
        b.required("metric", "str");
        b.value("check", "str | None", none);
        b.factory("params", "dict", dict_t);
        b.value("max", "float | None", none);
        b.value("min", "float | None", none);
        b.value("category", "str", py::str("quality"));
        make_record(m, "WeightQualityRule", b, py::dict(),
                    "A weight-quality check: `metric` names the value, `check` the function computing it.");
    }
    {
        // A bound left out constrains nothing.
        const double inf = std::numeric_limits<double>::infinity();
        RecordBuilder b;
        // Lower bounds default to minus infinity and upper bounds to plus infinity: a sharpe of
        // -3.2 is still >= -inf. A NaN compares false even against these bounds.
        b.value("sharpe_min", "float", py::float_(-inf));
        b.value("turnover_max", "float", py::float_(inf));
        b.value("max_weight_max", "float", py::float_(inf));
        b.value("delta_exposure_max", "float", py::float_(inf));
        b.value("abs_weight_sum_mean_min", "float", py::float_(-inf));
        // The names of these four lists are also the keys of _THRESHOLD_RULE_TYPES; a new kind of
        // rule needs an entry in both places.
        b.factory("liquidity_metric_configs", "list", list_t);
        b.factory("column_threshold_rules", "list", list_t);
        b.factory("custom_stat_threshold_rules", "list", list_t);
        b.factory("weight_quality_rules", "list", list_t);
        make_record(m, "ThresholdSet", b, py::dict(), "The pass/fail bounds of one pool, universe and epoch.");
    }
}

inline void register_pools(py::module_& m) {
    py::object dict_t = builtins().attr("dict");
    // Read once at registration and stored as the default of both pool records, so a later change
    // of the constant does not reach them.
    py::object minutes_per_year = tmn::import_name("tallowmere.utils.constants", "MINUTES_PER_YEAR");
    py::object threshold_set = m.attr("ThresholdSet");
    {
        RecordBuilder b;
        // The class itself is the factory, so a set left out becomes a fresh ThresholdSet() with
        // infinite bounds and empty rule lists. The four field names are repeated in
        // _POOL_UNIVERSE_THRESHOLD_KEYS and must stay in step.
        b.factory("signal_is_thresholds", "ThresholdSet", threshold_set);
        b.factory("signal_os_thresholds", "ThresholdSet", threshold_set);
        b.factory("strategy_is_thresholds", "ThresholdSet", threshold_set);
        b.factory("strategy_os_thresholds", "ThresholdSet", threshold_set);
        make_record(m, "PoolUniverseConfig", b, py::dict(), "The four threshold sets of one pool universe.");
    }
    {
        RecordBuilder b;
        b.required("name", "str");
        b.factory("universes", "dict", dict_t);
        b.value("mi_pnl_column", "int | str", py::int_(2));
        b.value("correlation_pnl_column", "int | str", py::int_(1));
        b.value("is_correlation_threshold", "float", py::float_(0.7));
        b.value("os_correlation_threshold", "float", py::float_(0.7));
        b.value("is_pnl_mi_threshold", "float", py::float_(0.0));
        b.value("os_mi_threshold", "float", py::float_(0.05));
        b.value("correlation_tampering_tolerance", "float", py::float_(0.01));
        b.value("pnl_mi_tampering_tolerance", "float", py::float_(0.05));
        b.value("is_weights_mi_threshold", "float", py::float_(0.0));
        b.value("annualization_factor", "int", minutes_per_year);
        // Derived by the construction step; never a constructor argument.
        b.field("valid_universe_rule_id", "int | None",
                dataclasses_mod().attr("field")("default"_a = py::none(), "init"_a = false));
        py::dict ns;
        // The hook has to be in the namespace before the class is made: dataclasses decides while
        // generating __init__ whether to call __post_init__, so one attached afterwards would not
        // run.
        ns["__post_init__"] = method_object("__post_init__", &signal_pool_post_init);
        make_record(m, "SignalPoolConfig", b, ns, "One signal pool of an era.");
    }
    {
        RecordBuilder b;
        b.required("name", "str");
        b.required("signal_pool_name", "str");
        b.factory("universes", "dict", dict_t);
        b.value("mi_pnl_column", "int | str", py::int_(2));
        b.value("correlation_pnl_column", "int | str", py::int_(1));
        b.value("is_correlation_threshold", "float", py::float_(0.7));
        b.value("os_correlation_threshold", "float", py::float_(0.7));
        // The MI field names differ from those of SignalPoolConfig, which has is_pnl_mi_threshold
        // here, so keywords for one pool record cannot simply be passed to the other.
        b.value("strategy_is_pnl_mi_threshold", "float", py::float_(0.0));
        b.value("correlation_tampering_tolerance", "float", py::float_(0.01));
        b.value("pnl_mi_tampering_tolerance", "float", py::float_(0.05));
        b.value("strategy_is_weights_mi_threshold", "float", py::float_(0.0));
        b.value("strategy_os_weights_mi_threshold", "float", py::float_(0.0));
        b.value("annualization_factor", "int", minutes_per_year);
        py::dict ns;
        ns["__post_init__"] = method_object("__post_init__", &strategy_pool_post_init);
        make_record(m, "StrategyPoolConfig", b, ns, "One strategy pool, linked to one signal pool by name.");
    }
}

inline void register_engines(py::module_& m) {
    py::object dict_t = builtins().attr("dict"), list_t = builtins().attr("list");
    {
        RecordBuilder b;
        b.required("name", "str");
        b.value("registered_name", "str", py::str(""));
        b.factory("params", "dict", dict_t);
        b.factory("columns", "list", list_t);
        py::dict ns;
        // The lambda supplies the class name for the message, since both engine records share one
        // check.
        ns["__post_init__"] = method_object("__post_init__", [](py::object self) { engine_post_init(self, "PnlEngineConfig"); });
        make_record(m, "PnlEngineConfig", b, ns, "One PnL engine of an era.");
    }
    {
        RecordBuilder b;
        b.required("name", "str");
        b.value("registered_name", "str", py::str(""));
        b.factory("params", "dict", dict_t);
        b.value("breakdown", "bool", py::bool_(false));
        b.factory("required_features", "list", list_t);
        b.factory("breakdown_labels", "list", list_t);
        py::dict ns;
        ns["__post_init__"] = method_object("__post_init__", [](py::object self) { engine_post_init(self, "CostEngineConfig"); });
        make_record(m, "CostEngineConfig", b, ns, "One cost engine of an era.");
    }
    {
        RecordBuilder b;
        b.required("name", "str");
        b.factory("overrides", "dict", dict_t);
        py::dict ns;
        // Reads like the engine name it replaced as a plain string.
        ns["__str__"] = method_object("__str__", [](py::object self) { return py::str(self.attr("name")); });
        // Only str() gives the bare name: an entry named "fast" prints as fast, while its repr
        // still lists name and overrides. The generated equality compares records, so the entry is
        // not equal to the text "fast".
        make_record(m, "PnlEngineAllowlistEntry", b, ns, "One allowed PnL engine with its parameter overrides.");
    }
}

py::object coerce_feature_evaluation_config(py::object label, py::object entry);

inline void register_feature_evaluation(py::module_& m) {
    py::none none;
    {
        RecordBuilder b;
        b.value("lower", "float", py::float_(-1.0));
        b.value("upper", "float", py::float_(1.0));
        make_record(m, "BoundednessConfig", b, py::dict(), "In-range bounds of the boundedness metric.");
    }
    {
        RecordBuilder b;
        b.value("sampling_method", "str", py::str("random"));
        b.value("sample_size", "int", py::int_(10));
        b.value("pass_rule", "str", py::str("all"));
        b.value("seed", "int | None", none);
        b.value("instrument_names", "list | None", none);
        b.value("filter_expression", "str | None", none);
        b.value("bucket_field", "str | None", none);
        make_record(m, "StationarityConfig", b, py::dict(), "Sampling of the stationarity metric.");
    }
    {
        RecordBuilder b;
        b.value("rolling_window_multiplier", "int", py::int_(4));
        make_record(m, "IcirConfig", b, py::dict(), "Rolling window of the ICIR metric.");
    }
    {
        RecordBuilder b;
        b.value("n_buckets", "int", py::int_(10));
        b.value("max_violations", "int", py::int_(0));
        b.value("sign_alignment_max_violations", "int", py::int_(0));
        b.value("min_horizons_to_pass", "int | None", none);
        make_record(m, "QuantileConfig", b, py::dict(), "Buckets and tolerated violations of the quantile metric.");
    }
    {
        RecordBuilder b;
        b.factory("correlation_tests", "list", builtins().attr("list"));
        b.value("aggregation", "str", py::str("any"));
        b.value("ranking_metric", "str", py::str("sharpe"));
        b.value("nan_fill_value", "float", py::float_(0.0));
        b.value("min_overlap_pct", "float", py::float_(0.5));
        make_record(m, "RedundancyConfig", b, py::dict(), "Settings of the redundancy filter.");
    }
    {
        RecordBuilder b;
        // Each factory is the class bound at this moment, so the five records above must be
        // registered first, and rebinding a module name later does not change what is built here.
        // FeatureEvaluationConfig() thus holds a full tree of defaults, with
        // icir.rolling_window_multiplier equal to 4.
        b.factory("boundedness", "BoundednessConfig", m.attr("BoundednessConfig"));
        b.factory("stationarity", "StationarityConfig", m.attr("StationarityConfig"));
        b.factory("icir", "IcirConfig", m.attr("IcirConfig"));
        b.factory("quantile", "QuantileConfig", m.attr("QuantileConfig"));
        b.factory("redundancy", "RedundancyConfig", m.attr("RedundancyConfig"));
        py::dict ns;
        // Always the base record, also when reached through a subclass.
        ns["from_dict"] = builtins().attr("classmethod")(py::cpp_function(
            [](py::object, py::object data) {
                // The coercion is looked up when from_dict is called, so it may be bound after
                // this registration and a rebound one takes effect. The label is passed along as
                // the first argument, ahead of the data.
                return mattr("_coerce_feature_evaluation_config")(py::str("FeatureEvaluationConfig"), data);
            },
            py::name("from_dict"), py::arg("cls"), py::arg("data")));
        make_record(m, "FeatureEvaluationConfig", b, ns,
                    "Research evaluation settings of an era; all defaults override nothing.");
    }
}

inline void register_missing_fields_error(py::module_& m) {
    py::dict ns = class_namespace(m, "A producer payload lacks required era configuration fields.");
    // All three arguments are optional, and the empty tuple can be shared between calls because it
    // cannot change. Raised without arguments, the error reports an empty list and an unknown era
    // and source.
    ns["__init__"] = method_object("__init__", &missing_fields_error_init, py::arg("era_id") = py::none(),
                                   py::arg("missing") = py::tuple(), py::arg("source") = py::none());
    // Deriving from TypeError lets a handler for a constructor's missing-argument error catch this
    // one too.
    make_class(m, "MissingCycleCharterFieldsError", py::make_tuple(py::handle(PyExc_TypeError)), ns);
}

// Runs after the threshold, pool and feature evaluation records are registered; reading a class
// that is not yet bound raises an AttributeError and stops the init.
inline void register_pool_constants(py::module_& m) {
    // Maps each list field of ThresholdSet to the record class of that list's rules.
    py::dict rule_types;
    rule_types["liquidity_metric_configs"] = m.attr("LiquidityMetricConfig");
    rule_types["column_threshold_rules"] = m.attr("ColumnThresholdRule");
    rule_types["custom_stat_threshold_rules"] = m.attr("CustomStatThresholdRule");
    rule_types["weight_quality_rules"] = m.attr("WeightQualityRule");
    m.attr("_THRESHOLD_RULE_TYPES") = rule_types;
    m.attr("_POOL_UNIVERSE_THRESHOLD_KEYS") =
        py::make_tuple("signal_is_thresholds", "signal_os_thresholds", "strategy_is_thresholds", "strategy_os_thresholds");
    // Neither name is a field of the pool records above, whose constructors would reject them as
    // unexpected keywords.
    m.attr("_POOL_REMOVED_PNL_MI_KEYS") = py::make_tuple("is_mi_threshold", "strategy_is_mi_threshold");
    // Taken from the record itself, so the set follows the declaration when a field is added or
    // renamed.
    m.attr("_SIGNAL_POOL_CONFIG_INPUT_FIELD_NAMES") = frozenset_of(field_names(m.attr("SignalPoolConfig"), true));
    // Written by hand, so it must be kept equal to the fields declared with init=False.
    // StrategyPoolConfig declares none and has no such set.
    m.attr("_SIGNAL_POOL_CONFIG_DERIVED_FIELD_NAMES") = frozenset_of(py::make_tuple("valid_universe_rule_id"));
    m.attr("_STRATEGY_POOL_CONFIG_INPUT_FIELD_NAMES") = frozenset_of(field_names(m.attr("StrategyPoolConfig"), true));

    py::dict subs;  // in the order sub-configurations are coerced
    // The keys are the field names of FeatureEvaluationConfig, and each class is the one that
    // field's factory builds. A new sub-configuration has to be added to both.
    subs["boundedness"] = m.attr("BoundednessConfig");
    subs["stationarity"] = m.attr("StationarityConfig");
    subs["icir"] = m.attr("IcirConfig");
    subs["quantile"] = m.attr("QuantileConfig");
    subs["redundancy"] = m.attr("RedundancyConfig");
    m.attr("_FEATURE_EVALUATION_SUB_CONFIGS") = subs;
}

}  // namespace tmn::charter_rec
