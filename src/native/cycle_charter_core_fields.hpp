// The declared fields of the era configuration record, in declaration order.
#pragma once

#include <cstddef>

namespace tmn::charter {

// Holds two constant tables describing a Python-style configuration record: one row per field with
// its name, type text and default, and a separate list of names that may be read dynamically. Each
// default is a kind tag plus, for the number and text kinds, a payload in the row; the other kinds
// carry no payload, so whoever reads the rows must build the value from the tag. Both accessors
// hand back a pointer to static storage and write the length through their argument. The tables
// are linked by spelling alone, so renaming a field means editing both.
enum class Default {
    // Required rows also follow rows with defaults, as state follows schema_version. A Python
    // dataclass rejects a field without a default in that position, which is why this kind is a
    // default factory and not a missing default.
    Required,   // default factory _req: the producer must supply it
    // Rows of this kind have Any or Optional[...] as their type text, so None fits the declared
    // type.
    None,
    // The value is in FieldSpec::i, for example 24 for closing_timeout_hours.
    Int,
    Float,
    Str,
    False,
    // Fresh matters because a list shared between records would let a change made through one show
    // up in the others.
    List,       // a fresh empty list
    Dict,       // a fresh empty dict
    FrozenSet,  // a fresh empty frozenset
    Buffer,     // _DEFAULT_BUFFER_DURATION_MINUTES
    // Carries no payload: the row gives only this tag, so the per-name minutes have to come from
    // the code that interprets it.
    EpochBuffers,
    Exempt,     // {"rules": [], "individual": []}
    // A list holding one column name, unlike correlation_pnl_column, which is a Str row with the
    // bare text.
    EvalColumns,  // ["gross_returns"]
    FeatureEval,  // a fresh FeatureEvaluationConfig
};

// One row of the table, filled by position, so the member order is part of the table's format:
// inserting or swapping members changes what the existing rows mean. Trailing members may be left
// out and then take the initialisers below.
struct FieldSpec {
    const char* name;
    // Annotation kept as plain text; the compiler does not check it against kind, so the two must
    // be kept in step by hand.
    const char* type;
    Default kind;
    // Read it only when kind is Int. In Float and Str rows the 0 here is just a filler to reach
    // the later members.
    long long i = 0;
    // Meaningful only for Float. The row for is_weight writes 0 and then 0.25, giving i = 0 and f
    // = 0.25; a whole number put in the fourth place by mistake would land in i and leave f at
    // 0.0.
    double f = 0.0;
    // Set by the Str rows and null in the others, so check kind before using it as text.
    const char* s = nullptr;
};

// The previous value of n is ignored and overwritten. The returned rows live until the process
// ends and must not be freed by the caller.
inline const FieldSpec* field_specs(std::size_t& n) {
    using D = Default;
    // Static so that the returned pointer stays valid after the call. Row order is the declaration
    // order, so moving a row changes the order of the fields.
    static const FieldSpec specs[] = {
        {"era_id", "int", D::Required},
        {"schema_version", "int", D::Int, 1},
        {"state", "str", D::Required},
        {"created_at", "Any", D::None},
        {"activated_at", "Any", D::None},
        {"closing_at", "Any", D::None},
        {"next_closing_at", "Any", D::None},
        {"closed_at", "Any", D::None},
        {"preparation_started_at", "Any", D::None},
        {"preparation_completed_at", "Any", D::None},
        {"migration_started_at", "Any", D::None},
        {"migration_completed_at", "Any", D::None},
        {"seeding_started_at", "Any", D::None},
        {"seeding_cancelled_at", "Any", D::None},
        {"stability_confirmed_at", "Any", D::None},
        {"archive_requested_at", "Any", D::None},
        {"archive_completed_at", "Any", D::None},
        {"purge_requested_at", "Any", D::None},
        {"purge_completed_at", "Any", D::None},
        {"restore_requested_at", "Any", D::None},
        {"restore_completed_at", "Any", D::None},
        {"retain_pnl_weights", "bool", D::False},
        {"closing_timeout_hours", "int", D::Int, 24},
        {"market_id", "Any", D::None},
        {"frequency", "str", D::Str, 0, 0.0, "1m"},
        {"signal_is_start", "Any", D::Required},
        {"signal_os_start", "Any", D::Required},
        {"strategy_is_start", "Any", D::Required},
        {"strategy_os_start", "Any", D::Required},
        {"strategy_os_end", "Any", D::Required},
        {"base_rate", "float", D::Required},
        {"is_weight", "float", D::Float, 0, 0.25},
        {"os_weight", "float", D::Float, 0, 0.75},
        {"factor_model_version_ids", "list", D::Required},
        {"pnl_engines", "list", D::Required},
        {"cost_engines", "list", D::List},
        {"booksize", "float", D::Float, 0, 1000000.0},
        {"pnl_column_count", "Any", D::None},
        {"pnl_column_mapping", "dict", D::Dict},
        {"signal_pools", "List[SignalPoolConfig]", D::Required},
        {"strategy_pools", "List[StrategyPoolConfig]", D::Required},
        {"correlation_similarity_method", "str", D::Str, 0, 0.0, "pearson"},
        {"quality_score_preset", "str", D::Required},
        {"objective_function_preset", "str", D::Str, 0, 0.0, "classic"},
        {"min_found_signals", "int", D::Int, 100},
        {"max_depth", "int", D::Required},
        {"max_node_count", "int", D::Required},
        {"buffer_duration_minutes", "int", D::Buffer},
        {"epoch_buffer_minutes_by_name", "Dict[str, int]", D::EpochBuffers},
        {"max_feature_depth", "int", D::Int, 10},
        {"signal_shift", "int", D::Int, 5},
        {"strategy_shift", "int", D::Int, 5},
        {"annualization_factor", "int", D::Required},
        {"liquidity_metric_configs", "List[LiquidityMetricConfig]", D::List},
        {"liquidity_features", "list", D::List},
        {"custom_stat_configs", "list", D::List},
        {"transform_pipeline", "list", D::List},
        {"metaparameter_migration", "Any", D::None},
        {"returns_feature_hash", "str", D::Required},
        {"liquidity_feature_hashes", "list", D::List},
        {"exempt_features", "dict", D::Exempt},
        {"migration_source_era_ids", "list", D::List},
        {"universe_rules", "List[Dict[str, Any]]", D::List},
        {"era_universes", "list", D::List},
        {"aggregation_cleanup_mode", "str", D::Str, 0, 0.0, "auto"},
        {"feature_sharpe_transform_pipeline", "list", D::List},
        {"redundancy_ranking_metric", "str", D::Str, 0, 0.0, "sharpe"},
        {"is_current_historical", "bool", D::False},
        {"max_expression_generation_seconds", "float", D::Float, 0, 10.0},
        {"max_expression_length", "int", D::Int, 10240},
        {"turnover_max", "Any", D::None},
        {"delta_exposure_max", "Any", D::None},
        {"max_weight_max", "Any", D::None},
        {"column_threshold_rules", "List[ColumnThresholdRule]", D::List},
        {"weight_quality_rules", "List[WeightQualityRule]", D::List},
        {"custom_stat_threshold_rules", "List[CustomStatThresholdRule]", D::List},
        {"evaluation_pnl_columns", "list", D::EvalColumns},
        {"epoch_start_row", "Optional[int]", D::None},
        {"trait_roster", "list", D::List},
        {"era_functions", "Any", D::FrozenSet},
        {"universe_feature", "str", D::Str, 0, 0.0, ""},
        {"max_rotations", "int", D::Int, 10},
        {"max_filtrations", "int", D::Int, 5},
        {"max_reductions", "int", D::Int, 5},
        {"evaluation_pnl_column", "Any", D::None},
        {"correlation_pnl_column", "str", D::Str, 0, 0.0, "gross_returns"},
        {"mi_pnl_column", "str", D::Str, 0, 0.0, "gross_returns"},
        {"useful_multiplier", "float", D::Required},
        {"strategy_useful_multiplier", "float", D::Required},
        {"tallow_price", "float", D::Required},
        {"era_feature_mapping", "dict", D::Dict},
        {"feature_hashes", "list", D::List},
        {"era_universe_mapping", "dict", D::Dict},
        {"selected_epochs", "list", D::List},
        {"allowed_universes", "list", D::List},
        {"allowed_winsorization", "list", D::List},
        {"allowed_neutralization", "list", D::List},
        {"allowed_normalization", "list", D::List},
        {"allowed_pnl_engines", "List[PnlEngineAllowlistEntry]", D::List},
        {"allowed_cost_engines", "list", D::Required},
        {"column_labels", "list", D::List},
        {"feature_evaluation_config", "FeatureEvaluationConfig", D::FeatureEval},
        {"start_ts", "Any", D::None},
        {"end_ts", "Any", D::None},
        {"checkpoint_interval_minutes", "Any", D::None},
        {"data_dir", "Any", D::None},
        {"max_features_per_signal", "Any", D::None},
        {"max_signals_per_strategy", "Any", D::None},
        {"N_alloc", "Any", D::None},
        {"T", "Any", D::None},
        {"P", "Any", D::None},
        {"pool_id", "Optional[str]", D::None},
        {"universe_tag", "Optional[str]", D::None},
        {"stage_data", "Optional[dict]", D::None},
        {"factor_epoch", "Optional[str]", D::None},
        {"epoch", "Optional[str]", D::None},
        {"factor_model", "Optional[Any]", D::None},
        {"factor_model_version_id", "Optional[Any]", D::None},
        {"aggregation_input_plan", "Optional[Any]", D::None},
        {"input_plan", "Optional[Any]", D::None},
    };
    // Counts the rows from the array itself, so adding a row needs no other edit. This works only
    // while specs is an array here; on a pointer the division would give a wrong count.
    n = sizeof(specs) / sizeof(specs[0]);
    return specs;
}

// Names a caller may read by a run-time name (the field enum), in order.
inline const char* const* dynamic_field_names(std::size_t& n) {
    // The order is this list's own and not that of the specs: signal_shift comes before base_rate
    // here but after it there, so an index into one table must not be used in the other. Each name
    // must match a spec row exactly, and the compiler does not check that.
    static const char* const names[] = {
        "era_id", "market_id", "frequency", "signal_is_start", "signal_os_start",
        "strategy_is_start", "strategy_os_start", "strategy_os_end", "signal_shift",
        "strategy_shift", "useful_multiplier", "strategy_useful_multiplier", "tallow_price",
        "base_rate", "is_weight", "os_weight", "is_current_historical", "buffer_duration_minutes",
        "epoch_buffer_minutes_by_name", "liquidity_features", "transform_pipeline", "cost_engines",
        "pnl_engines", "era_feature_mapping", "feature_hashes", "factor_model_version_ids",
        "era_universe_mapping", "universe_rules", "migration_source_era_ids",
        "metaparameter_migration", "era_universes", "signal_pools", "strategy_pools",
        "returns_feature_hash", "aggregation_input_plan", "input_plan", "start_ts", "end_ts",
        "selected_epochs", "max_expression_generation_seconds", "max_node_count", "max_depth",
        "max_feature_depth", "evaluation_pnl_column", "correlation_pnl_column", "mi_pnl_column",
    };
    // The list has no null terminator, so this count is the only way for a caller to know where it
    // ends.
    n = sizeof(names) / sizeof(names[0]);
    return names;
}

}  // namespace tmn::charter
