"""Cost of coercing producers' pool lists and deriving valid universes.

    PYTHONPATH=python python bench/bench_cycle_charter_records.py

A producer payload of 20 signal pools, each with 5 nested universes carrying
threshold sets with rules, coerced outside and inside an era universe
mapping (1000 instruments in the largest universe), plus the engine-list
normalisation of 10 engine mappings.
"""

from __future__ import annotations

import time

import tallowmere.cycle_charter as cc


def per_call(fn, n):
    fn()
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - t0) / n)
    return best


def main():
    thresholds = {
        "sharpe_min": 0.5,
        "column_threshold_rules": [{"column": "gross_returns", "stat": "sharpe", "min": 0.1}],
        "weight_quality_rules": [{"metric": "max_abs_weight", "max": 0.1}],
    }
    universe = {k: thresholds for k in cc._POOL_UNIVERSE_THRESHOLD_KEYS}
    pools = [{"name": f"pool-{i}", "universes": {str(r): universe for r in range(1, 6)}} for i in range(20)]
    mapping = {r: {"instrument_ids": list(range(1000 // r))} for r in range(1, 6)}
    engines = [{"name": f"e{i}", "registered_name": f"e{i}", "params": {"k": i}, "columns": ["a"]} for i in range(10)]
    var = cc._SIGNAL_POOL_CONFIG_ERA_UNIVERSE_MAPPING

    def under_mapping():
        token = var.set(mapping)
        try:
            cc._coerce_signal_pools_kwarg("P", pools)
        finally:
            var.reset(token)

    rows = [
        ("20 pools, no mapping", per_call(lambda: cc._coerce_signal_pools_kwarg("P", pools), 200)),
        ("20 pools, derivation", per_call(under_mapping, 100)),
        ("one derivation, 5 universes", per_call(
            lambda: cc._derive_signal_pool_valid_universe_rule_id("p", mapping, mapping), 2000)),
        ("10 engine mappings", per_call(
            lambda: cc._normalize_engine_list(engines, record_cls=cc.PnlEngineConfig, kind="pnl_engines"), 5000)),
    ]
    for name, seconds in rows:
        print(f"{name:32s} {seconds * 1e6:10.1f} us")


if __name__ == "__main__":
    main()
