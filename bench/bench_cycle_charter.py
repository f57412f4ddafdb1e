"""Cost of building an era configuration and of the era load cache.

    PYTHONPATH=python python bench/bench_cycle_charter.py

Builds the example era from a mapping, loads it from its YAML file, and loads
an era through an in-memory pool with and without the cache.
"""

from __future__ import annotations

import time

import tallowmere.cycle_charter as cc


def per_call(fn, n):
    fn()
    t0 = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - t0) / n


class MemoryPool:
    def __init__(self, row, universes, rules, instruments):
        self.row, self.universes, self.rules, self.instruments = row, universes, rules, instruments

    def fetchrow(self, query, *args):
        return self.row

    def fetch(self, query, *args):
        if "era_universes" in query:
            return self.universes
        if "universe_rules" in query:
            return self.rules
        return self.instruments


def main():
    data = cc.CycleCharter.from_yaml(str(cc._ERAS_DIR / "era_1.yaml"))
    data = {**data, "state": "active"}
    row = {k: v for k, v in data.items() if k not in ("universe_rules", "era_universes", "era_universe_mapping")}
    pool = MemoryPool(
        {**row, "signal_pools": data["signal_pools"], "strategy_pools": data["strategy_pools"]},
        [{"era_id": 1, "universe_rule_id": r, "useful_multiplier": 1.0, "strategy_useful_multiplier": 1.5,
          "name": n, "era_market_id": 1, "rule_market_id": 1} for r, n in ((10, "top100"), (20, "top200"))],
        [{"rule_id": 10, "name": "top100", "market_id": 1, "metric_config": None, "top_n": 100, "entry_days": 1,
          "exit_days": 1, "min_history_days": 1, "include_instruments": [101, 102], "exclude_instruments": None},
         {"rule_id": 20, "name": "top200", "market_id": 1, "metric_config": None, "top_n": 200, "entry_days": 1,
          "exit_days": 1, "min_history_days": 1, "include_instruments": None, "exclude_instruments": None}],
        [{"instrument_id": i} for i in (101, 102, 103)],
    )
    rows = [
        ("from_dict (example era)", per_call(lambda: cc.CycleCharter.from_dict(data), 2000)),
        ("load_cycle_charter_from_yaml", per_call(lambda: cc.load_cycle_charter_from_yaml(1), 300)),
        ("load_cycle_charter, miss", per_call(lambda: cc.load_cycle_charter(1, pool=pool, refresh=True), 2000)),
        ("load_cycle_charter, hit", per_call(lambda: cc.load_cycle_charter(1, pool=pool), 20000)),
    ]
    for name, seconds in rows:
        print(f"{name:32s} {seconds * 1e6:10.1f} us")


if __name__ == "__main__":
    import logging

    import structlog

    structlog.configure(wrapper_class=structlog.make_filtering_bound_logger(logging.WARNING))
    main()
