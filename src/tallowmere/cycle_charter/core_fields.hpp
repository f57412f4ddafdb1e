// The fields of the era configuration record that callers may read by a
// run-time name (the members of CycleCharterField), in declaration order.
#pragma once

#include <cstddef>

namespace tmn::charter {

// Names a caller may read by a run-time name (the field enum), in order.
inline const char* const* dynamic_field_names(std::size_t& n) {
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
    n = sizeof(names) / sizeof(names[0]);
    return names;
}

}  // namespace tmn::charter
