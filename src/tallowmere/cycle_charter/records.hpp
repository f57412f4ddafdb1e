// Records of the era configuration (module cycle_charter): sentinels and
// constants, the immutable records an era is made of, the missing-fields
// error, the strict coercion of plain entries, valid-universe derivation
// and lookups, and the declared fields of the era record itself. Called
// first in the module init; the era record CycleCharter is bound later and
// is looked up on the module at call time.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdlib>
#include <string>

#include "records_coerce.hpp"
#include "records_common.hpp"
#include "records_types.hpp"
#include "py/pyobj.hpp"

namespace tmn {

namespace charter_rec {

// Declared fields of the era record, in declaration order. Default kinds:
// R required (factory `_req`), N None, B False, I int, F float, S str,
// L new list, D new dict, Z new frozenset, U the default buffer minutes,
// E new per-epoch buffer table, X new exempt-features table,
// C new ["gross_returns"], V new FeatureEvaluationConfig.
struct CharterFieldSpec {
    // These three texts become Python strings in charter_field_table. The name is the attribute
    // and constructor keyword of the finished record, so changing one changes what callers must
    // write.
    const char* name;
    // Annotation kept as text, for instance "int | None". Nothing here evaluates it or checks a
    // value against it, and the default is chosen by kind alone, so type and kind have to be kept
    // in agreement by hand.
    const char* type;
    // Selects a case of the switch in charter_field_table. A new letter needs a case there, or
    // building the table throws.
    char kind;
    // Text of the default, read for kinds I, F and S only. The other kinds ignore it, so their
    // rows carry an empty text.
    const char* value;
};

// Returns a pointer to the first row and passes the row count out through n, since a bare pointer
// carries no length. Row order is kept all the way into the Python table. A dataclass refuses a
// field without a default after one that has a default. Required fields such as state can still
// follow schema_version, because kind R also supplies a default factory.
inline const CharterFieldSpec* charter_field_specs(std::size_t& n) {
    // Static storage keeps the rows alive after the return, so callers may hold the pointer
    // without copying or freeing anything. The texts are literals and live as long as the program.
    static const CharterFieldSpec specs[] = {
        {"era_id", "int", 'R', ""},
        {"schema_version", "int", 'I', "1"},
        {"state", "str", 'R', ""},
        {"created_at", "Any", 'N', ""},
        {"activated_at", "Any", 'N', ""},
        {"closing_at", "Any", 'N', ""},
        {"next_closing_at", "Any", 'N', ""},
        {"closed_at", "Any", 'N', ""},
        {"preparation_started_at", "Any", 'N', ""},
        {"preparation_completed_at", "Any", 'N', ""},
        {"migration_started_at", "Any", 'N', ""},
        {"migration_completed_at", "Any", 'N', ""},
        {"seeding_started_at", "Any", 'N', ""},
        {"seeding_cancelled_at", "Any", 'N', ""},
        {"stability_confirmed_at", "Any", 'N', ""},
        {"archive_requested_at", "Any", 'N', ""},
        {"archive_completed_at", "Any", 'N', ""},
        {"purge_requested_at", "Any", 'N', ""},
        {"purge_completed_at", "Any", 'N', ""},
        {"restore_requested_at", "Any", 'N', ""},
        {"restore_completed_at", "Any", 'N', ""},
        {"retain_pnl_weights", "bool", 'B', ""},
        {"closing_timeout_hours", "int", 'I', "24"},
        {"market_id", "Any", 'N', ""},
        {"frequency", "str", 'S', "1m"},
        {"signal_is_start", "Any", 'R', ""},
        {"signal_os_start", "Any", 'R', ""},
        {"strategy_is_start", "Any", 'R', ""},
        {"strategy_os_start", "Any", 'R', ""},
        {"strategy_os_end", "Any", 'R', ""},
        {"base_rate", "float", 'R', ""},
        {"is_weight", "float", 'F', "0.25"},
        {"os_weight", "float", 'F', "0.75"},
        {"factor_model_version_ids", "list", 'R', ""},
        {"pnl_engines", "list", 'R', ""},
        {"cost_engines", "list", 'L', ""},
        {"booksize", "float", 'F', "1000000.0"},
        {"pnl_column_count", "Any", 'N', ""},
        {"pnl_column_mapping", "dict", 'D', ""},
        {"signal_pools", "list", 'R', ""},
        {"strategy_pools", "list", 'R', ""},
        {"correlation_similarity_method", "str", 'S', "pearson"},
        {"quality_score_preset", "str", 'R', ""},
        {"objective_function_preset", "str", 'S', "classic"},
        {"min_found_signals", "int", 'I', "100"},
        {"max_depth", "int", 'R', ""},
        {"max_node_count", "int", 'R', ""},
        {"buffer_duration_minutes", "int", 'U', ""},
        {"epoch_buffer_minutes_by_name", "dict", 'E', ""},
        {"max_feature_depth", "int", 'I', "10"},
        {"signal_shift", "int", 'I', "5"},
        {"strategy_shift", "int", 'I', "5"},
        {"annualization_factor", "int", 'R', ""},
        {"liquidity_metric_configs", "list", 'L', ""},
        {"liquidity_features", "list", 'L', ""},
        {"custom_stat_configs", "list", 'L', ""},
        {"transform_pipeline", "list", 'L', ""},
        {"metaparameter_migration", "Any", 'N', ""},
        {"returns_feature_hash", "str", 'R', ""},
        {"liquidity_feature_hashes", "list", 'L', ""},
        {"exempt_features", "dict", 'X', ""},
        {"migration_source_era_ids", "list", 'L', ""},
        {"universe_rules", "list", 'L', ""},
        {"era_universes", "list", 'L', ""},
        {"aggregation_cleanup_mode", "str", 'S', "auto"},
        {"feature_sharpe_transform_pipeline", "list", 'L', ""},
        {"redundancy_ranking_metric", "str", 'S', "sharpe"},
        {"is_current_historical", "bool", 'B', ""},
        {"max_expression_generation_seconds", "float", 'F', "10.0"},
        {"max_expression_length", "int", 'I', "10240"},
        {"turnover_max", "Any", 'N', ""},
        {"delta_exposure_max", "Any", 'N', ""},
        {"max_weight_max", "Any", 'N', ""},
        {"column_threshold_rules", "list", 'L', ""},
        {"weight_quality_rules", "list", 'L', ""},
        {"custom_stat_threshold_rules", "list", 'L', ""},
        {"evaluation_pnl_columns", "list", 'C', ""},
        {"epoch_start_row", "int | None", 'N', ""},
        {"trait_roster", "list", 'L', ""},
        {"era_functions", "Any", 'Z', ""},
        {"universe_feature", "str", 'S', ""},
        {"max_rotations", "int", 'I', "10"},
        {"max_filtrations", "int", 'I', "5"},
        {"max_reductions", "int", 'I', "5"},
        {"evaluation_pnl_column", "Any", 'N', ""},
        {"correlation_pnl_column", "str", 'S', "gross_returns"},
        {"mi_pnl_column", "str", 'S', "gross_returns"},
        {"useful_multiplier", "float", 'R', ""},
        {"strategy_useful_multiplier", "float", 'R', ""},
        {"tallow_price", "float", 'R', ""},
        {"era_feature_mapping", "dict", 'D', ""},
        {"feature_hashes", "list", 'L', ""},
        {"era_universe_mapping", "dict", 'D', ""},
        {"selected_epochs", "list", 'L', ""},
        {"allowed_universes", "list", 'L', ""},
        {"allowed_winsorization", "list", 'L', ""},
        {"allowed_neutralization", "list", 'L', ""},
        {"allowed_normalization", "list", 'L', ""},
        {"allowed_pnl_engines", "list", 'L', ""},
        {"allowed_cost_engines", "list", 'R', ""},
        {"column_labels", "list", 'L', ""},
        {"feature_evaluation_config", "FeatureEvaluationConfig", 'V', ""},
        {"start_ts", "Any", 'N', ""},
        {"end_ts", "Any", 'N', ""},
        {"checkpoint_interval_minutes", "Any", 'N', ""},
        {"data_dir", "Any", 'N', ""},
        {"max_features_per_signal", "Any", 'N', ""},
        {"max_signals_per_strategy", "Any", 'N', ""},
        {"N_alloc", "Any", 'N', ""},
        {"T", "Any", 'N', ""},
        {"P", "Any", 'N', ""},
        {"pool_id", "str | None", 'N', ""},
        {"universe_tag", "str | None", 'N', ""},
        {"stage_data", "dict | None", 'N', ""},
        {"factor_epoch", "str | None", 'N', ""},
        {"epoch", "str | None", 'N', ""},
        {"factor_model", "Any", 'N', ""},
        {"factor_model_version_id", "Any", 'N', ""},
        {"aggregation_input_plan", "Any", 'N', ""},
        {"input_plan", "Any", 'N', ""},
    };
    // Taken from the array itself, so adding or removing a row needs no count edited elsewhere.
    // This works only where specs is still an array; on the returned pointer the same expression
    // would measure the pointer.
    n = sizeof(specs) / sizeof(specs[0]);
    return specs;
}

// One (name, type text, dataclasses.field(...)) triple per declared field,
// ready for dataclasses.make_dataclass.
inline py::tuple charter_field_table(py::module_& m) {
    // Filled by the call on the next line, which has to run before n sizes the tuple and bounds
    // the loop.
    std::size_t n = 0;
    const CharterFieldSpec* specs = charter_field_specs(n);
    // The built-in types serve as factories themselves: calling list or dict without arguments
    // gives a new empty container. Dataclasses reject a list or dict given as a plain default,
    // because all instances would share it.
    py::object list_t = builtins().attr("list"), dict_t = builtins().attr("dict");
    py::object frozenset_t = builtins().attr("frozenset");
    // The outer dict and both inner lists are created inside the call. A rule appended to one
    // era's table therefore never shows up in another's, which a shared or shallowly copied
    // template would allow.
    py::object exempt = py::cpp_function(
        []() {
            py::dict d;
            d["rules"] = py::list();
            d["individual"] = py::list();
            return d;
        },
        py::name("_default_exempt_features"));
    // A function is needed because the list type as factory could only give an empty list. Each
    // call returns a separate one-element list, so an era may extend its own columns freely.
    py::object eval_columns = py::cpp_function(
        []() {
            py::list l;
            l.append("gross_returns");
            return l;
        },
        py::name("_default_evaluation_pnl_columns"));
    // The per-epoch buffer table is built by the epoch helpers, bound later.
    py::object epoch_buffers = py::cpp_function([]() { return mattr("_default_epoch_buffer_minutes_by_name")(); },
                                                py::name("_default_epoch_buffer_minutes_by_name"));
    // The tuple starts with n unset slots and the loop fills every one by index. If a step throws
    // midway, the partly filled tuple is released during unwinding and never reaches Python.
    py::tuple table(n);
    for (std::size_t i = 0; i < n; ++i) {
        const CharterFieldSpec& s = specs[i];
        py::object spec;
        // The cases split in two. fld_default stores one object that all era records share, so it
        // is used for None, bools, numbers and strings, which cannot be modified. fld_factory
        // stores a callable that makes the value per record, and it is the choice for containers
        // and the evaluation config. A new mutable kind belongs in the second group.
        switch (s.kind) {
            // The factory lets a record be constructed while required values are absent: such a
            // field receives the _REQUIRED marker, by which it can be recognised later. _req must
            // already be on the module, as the attribute lookup raises otherwise.
            case 'R': spec = fld_factory(m.attr("_req")); break;
            case 'N': spec = fld_default(py::none()); break;
            case 'B': spec = fld_default(py::bool_(false)); break;
            case 'I': spec = fld_default(py::int_(std::atoll(s.value))); break;
            case 'F': {
                // Not atof: under a user's LC_NUMERIC with a decimal comma "0.25" would read as 0.
                double v = PyOS_string_to_double(s.value, nullptr, nullptr);
                // -1.0 is both the error result and a legitimate number, so the Python error state
                // decides between them. With a null end pointer the whole text has to parse;
                // trailing characters raise ValueError, which is passed on here instead of
                // becoming a default.
                if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
                spec = fld_default(py::float_(v));
                break;
            }
            case 'S': spec = fld_default(py::str(s.value)); break;
            case 'L': spec = fld_factory(list_t); break;
            case 'D': spec = fld_factory(dict_t); break;
            case 'Z': spec = fld_factory(frozenset_t); break;
            // The constant is read once, while the table is built. Rebinding it on the module
            // afterwards does not alter the default already stored in the field.
            case 'U': spec = fld_default(m.attr("_DEFAULT_BUFFER_DURATION_MINUTES")); break;
            // Unlike U, this looks up its source each time the factory runs, so the helper may be
            // bound after the table but must exist before the first era record relies on this
            // default. The wrapper shares the helper's name but is not placed on the module here,
            // so it does not replace the helper.
            case 'E': spec = fld_factory(epoch_buffers); break;
            case 'X': spec = fld_factory(exempt); break;
            case 'C': spec = fld_factory(eval_columns); break;
            // The class acts as its own factory, so it must be constructible without arguments and
            // already be on the module at this point.
            case 'V': spec = fld_factory(m.attr("FeatureEvaluationConfig")); break;
            // Stops registration on a letter without a case, rather than putting an empty object
            // into the table.
            default: throw std::logic_error("unknown era field default kind");
        }
        // The row {"is_weight", "float", 'F', "0.25"} ends up as ("is_weight", "float", field with
        // default 0.25). Writing at index i preserves the declaration order, which in a dataclass
        // also sets the order of positional arguments.
        table[i] = py::make_tuple(s.name, s.type, spec);
    }
    return table;
}

// Exposes the C++ functions to Python. The py::arg texts are the keywords Python callers may use,
// so renaming one breaks them even if the C++ signature is unchanged. The only defaults used are
// None and false, so binding needs no record class to exist yet.
inline void register_functions(py::module_& m) {
    m.def("_validate_pool_path_segment", &validate_pool_path_segment, py::arg("label"), py::arg("value"));
    m.def("_validate_valid_universe_id_segment", &validate_valid_universe_id_segment, py::arg("valid_universe_id"));
    m.def("_coerce_rule_item", &coerce_rule_item, py::arg("record_cls"), py::arg("idx"), py::arg("kind"), py::arg("entry"));
    m.def("_coerce_threshold_rule_list", &coerce_threshold_rule_list, py::arg("field_name"), py::arg("entries"));
    m.def("_coerce_threshold_set", &coerce_threshold_set, py::arg("idx_label"), py::arg("entry"));
    m.def("_coerce_pool_universe", &coerce_pool_universe, py::arg("idx_label"), py::arg("entry"));
    m.def("_coerce_pool_universes_map", &coerce_pool_universes_map, py::arg("idx_label"), py::arg("raw"));
    m.def("_entry_value", &entry_value, py::arg("entry"), py::arg("key"));
    m.def("_entry_universe_rule_id", &entry_universe_rule_id, py::arg("entry"));
    m.def("_lookup_era_universe_mapping_entry", &lookup_era_universe_mapping_entry, py::arg("era_universe_mapping"),
          py::arg("rule_id"));
    m.def("_instrument_ids_from_mapping_entry", &instrument_ids_from_mapping_entry, py::arg("idx_label"), py::arg("entry"));
    m.def("_signal_pool_instrument_ids_for_universe_rule_id", &signal_pool_instrument_ids_for_universe_rule_id,
          py::arg("pool_name"), py::arg("era_universe_mapping"), py::arg("rule_id"));
    m.def("_derive_signal_pool_valid_universe_rule_id", &derive_valid_universe_rule_id, py::arg("pool_name"),
          py::arg("universes"), py::arg("era_universe_mapping"));
    // One reader serves both bindings below. The key is accepted as any object and turned into
    // text; the temporary holding that text lives until the full call expression ends, so the
    // pointer from c_str stays valid throughout entry_field.
    auto entry_reader = [](py::object entry, py::object key, py::object dflt) {
        return entry_field(entry, tmn::str(key).c_str(), dflt);
    };
    // This binding and the next differ only in their name and in the keyword of the first
    // argument, pool or rule. Leaving out the default passes None as the fallback.
    m.def("_pool_entry_value", entry_reader, py::arg("pool"), py::arg("key"), py::arg("default") = py::none());
    m.def("_rule_entry_value", entry_reader, py::arg("rule"), py::arg("key"), py::arg("default") = py::none());
    m.def("_validate_pool_name", &validate_pool_name, py::arg("idx_label"), py::arg("entry"));
    // The derived-field option is taken by its truth value, as Python reads a
    // flag: a bool parameter would refuse a text or a list with a TypeError.
    m.def(
        "_coerce_signal_pool_config",
        [](py::object label, py::object entry, py::object allow) {
            // The flag is reduced to a C++ bool before the call. By Python's truth rules an empty
            // list counts as false, while any non-empty text, even "false", counts as true.
            return coerce_signal_pool_config(label, entry, truthy(allow));
        },
        py::arg("idx_label"), py::arg("entry"), py::kw_only(), py::arg("allow_derived_fields") = false);
    m.def(
        "_coerce_signal_pools_kwarg",
        [](py::object prefix, py::object pools, py::object allow) {
            return coerce_signal_pools_kwarg(prefix, pools, truthy(allow));
        },
        py::arg("idx_label_prefix"), py::arg("signal_pools_kwarg"), py::kw_only(), py::arg("allow_derived_fields") = false);
    m.def("_rebuild_signal_pool_config_for_post_init", &rebuild_signal_pool_config_for_post_init, py::arg("pool"));
    m.def("_coerce_strategy_pool_config", &coerce_strategy_pool_config, py::arg("idx_label"), py::arg("entry"));
    m.def("_coerce_strategy_pools_kwarg", &coerce_strategy_pools_kwarg, py::arg("idx_label_prefix"),
          py::arg("strategy_pools_kwarg"));
    m.def("valid_universe_id_for_signal_pool", &valid_universe_id_for_signal_pool, py::arg("cycle_charter"),
          py::arg("signal_pool_id"), "The named valid universe id of one signal pool.");
    m.def("universe_rule_id_for_valid_universe_id", &universe_rule_id_for_valid_universe_id, py::arg("cycle_charter"),
          py::arg("valid_universe_id"), "The universe rule id that a named valid universe id stands for.");
    m.def("valid_universe_ids_for_signal_pools", &valid_universe_ids_for_signal_pools, py::arg("cycle_charter"),
          py::arg("signal_pool_ids") = py::none(),
          "The distinct valid universe ids of signal pools, in order of first appearance.");
    // Everything after kw_only must be named by the caller: entries may be positional, but
    // record_cls and kind may not, and having no defaults they cannot be left out.
    m.def("_normalize_engine_list", &normalize_engine_list, py::arg("entries"), py::kw_only(), py::arg("record_cls"),
          py::arg("kind"));
    m.def("_normalize_pnl_engine_allowlist", &normalize_pnl_engine_allowlist, py::arg("entries"));
    m.def("allowed_pnl_engine_names", &allowed_pnl_engine_names, py::arg("cycle_charter"),
          "The names of the era's allowed PnL engines, in order.");
    m.def("_coerce_feature_evaluation_config", &coerce_feature_evaluation_config, py::arg("idx_label"), py::arg("entry"));
    m.def("_coerce_feature_evaluation_sub_config", &coerce_feature_evaluation_sub_config, py::arg("idx_label"),
          py::arg("record_cls"), py::arg("entry"));
    // Tied to the R rows of the field table through their factory: what marks a field as required
    // is that its default yields the marker, not a separate list of names. Changing a row's kind
    // from R to another therefore also changes which fields count as required.
    m.def("_required_cycle_charter_field_names", &required_cycle_charter_field_names,
          "Names of the era record's fields whose default factory yields _REQUIRED.");
    m.def("_missing_required_yaml_fields", &missing_required_yaml_fields, py::arg("data"));
    m.def("_validate_required_yaml_fields", &validate_required_yaml_fields, py::arg("data"));
    m.def("coerce_cycle_charter_at_consumer_boundary", &coerce_cycle_charter_at_consumer_boundary,
          py::arg("cycle_charter"), "Turn any accepted era configuration payload into a CycleCharter (or None).");
}

}  // namespace charter_rec

// Binds every record, error, constant, context variable and coercion of
// the era configuration records, in the order the records rely on.
inline void register_cycle_charter_records(py::module_& m) {
    using namespace charter_rec;
    // Set before any registration, so code that reaches the module through the slot finds it from
    // the start. ptr() gives a borrowed pointer and no reference is taken here, so the slot does
    // not keep the module alive.
    module_slot() = m.ptr();
    register_basics(m);
    register_liquidity_and_thresholds(m);
    register_pools(m);
    register_engines(m);
    register_feature_evaluation(m);
    register_missing_fields_error(m);
    register_pool_constants(m);
    register_functions(m);
    // Has to stay behind the registrations: building the table reads _req,
    // _DEFAULT_BUFFER_DURATION_MINUTES and FeatureEvaluationConfig from the module, and a name not
    // yet bound would raise AttributeError. Only the table is published here; the era record class
    // is made from it later.
    m.attr("_CYCLE_CHARTER_FIELD_TABLE") = charter_field_table(m);
}

}  // namespace tmn
