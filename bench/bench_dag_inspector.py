"""Cost of graph validation and of the universe-mask projections.

    PYTHONPATH=python python bench/bench_dag_inspector.py

Validates a signal graph and a strategy graph of typical size, a wide graph
near the node limit and a very deep graph refused at the root; projects
weights and returns for a 3000-of-5000 instrument mask.
"""

from __future__ import annotations

import time
import types

import numpy as np

from tallowmere.roster_veil import build_mask, project_returns, project_weights
from tallowmere.simulator_engine import dag_inspector as di
from tallowmere.simulator_engine._types import ExpressionType as ET


def best_per_call(fn, n, repeat=3):
    fn()
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - t0) / n)
    return best


def row(name, type_, **kw):
    return {"name": name, "type": type_, **kw}


def entry(function_type, rows, stateful=False, **extra):
    return types.SimpleNamespace(function_type=function_type, stateful=stateful, param_schema=rows, **extra)


ENTRIES = {
    "sma": entry("rotation", [row("x", "data"), row("window", "int", min=1, max=10080)], stateful=True),
    "add": entry("rotation", [row("a", "data"), row("b", "data")]),
    "neg": entry("rotation", [row("x", "data")]),
    "wsum": entry("reduction", [row("filter", "filtration"), row("x", "data"), row("window", "int")],
                  stateful=True, window_range=(1, 500)),
    "filtration": entry("filtration", [row("filter", "filtration")]),
    "and_": entry("filtration", [row("a", "filtration"), row("rest", "filtration", variadic=True)]),
    "gt": entry("filtration", [row("field", "string"), row("value", "float")]),
}


class Registry:
    def has(self, name):
        return name in ENTRIES

    def get_entry(self, name):
        return ENTRIES[name]


def feat():
    return {"type": "feature", "node": "close"}


def sma(child, w):
    return {"type": "rotation", "node": "sma", "children": [child, {"type": "int", "node": w}]}


def add(a, b):
    return {"type": "rotation", "node": "add", "children": [a, b]}


def balanced(levels):
    return sma(feat(), 5) if levels == 0 else add(balanced(levels - 1), balanced(levels - 1))


def main():
    charter = types.SimpleNamespace(max_depth=20, max_node_count=5000, buffer_duration_minutes=10 ** 6)
    cfg = di.ValidatorConfig(charter, {"sharpe": "float"}, ["gross_returns"])
    insp = di.DagInspector(Registry(), {"close"}, {"mean"}, cfg)

    signal = add(sma(sma(feat(), 10), 20), sma(feat(), 30))
    gt = {"type": "filtration", "node": "gt",
          "children": [{"type": "string", "node": "is_sharpe"}, {"type": "float", "node": 0.5}]}
    strategy = {"type": "reduction", "node": "wsum", "children": [
        {"type": "filtration", "node": "filtration", "children": [
            {"type": "filtration", "node": "and_", "children": [gt, gt]}]},
        signal, {"type": "int", "node": 20}]}
    wide = balanced(9)  # 512 sma leaves: 2559 nodes, depth 11
    deep = feat()
    for _ in range(100_000):
        deep = {"type": "rotation", "node": "neg", "children": [deep]}

    def refused():
        try:
            insp.validate(deep, ET.SIGNAL)
        except di.GraphStructureError as exc:
            assert str(exc).startswith("Graph depth 100000 exceeds"), exc

    print("| case | nodes | us per validation |")
    print("|---|---:|---:|")
    print(f"| signal graph | 8 | {best_per_call(lambda: insp.validate(signal, ET.SIGNAL), 20000) * 1e6:.1f} |")
    print(f"| strategy graph | 17 | {best_per_call(lambda: insp.validate(strategy, ET.STRATEGY), 20000) * 1e6:.1f} |")
    print(f"| balanced signal graph | 2559 | {best_per_call(lambda: insp.validate(wide, ET.SIGNAL), 50) * 1e6:.0f} |")
    print(f"| 100000-level chain, refused at the root | 100001 | {best_per_call(refused, 5) * 1e6:.0f} |")

    rng = np.random.default_rng(0)
    valid_ids = list(range(5000))
    native_ids = sorted(rng.choice(5000, 3000, replace=False).tolist())
    era = types.SimpleNamespace(era_universe_mapping={1: {"instrument_ids": native_ids},
                                                      2: {"instrument_ids": valid_ids}})
    mask = build_mask(1, 2, era)
    w = rng.normal(size=(250, 3000))
    r = rng.normal(size=(250, 5000))
    print()
    print("| operation | shape | ms per call |")
    print("|---|---|---:|")
    print(f"| build_mask | 3000 of 5000 | {best_per_call(lambda: build_mask(1, 2, era), 50) * 1e3:.2f} |")
    print(f"| project_weights | (250, 3000) -> (250, 5000) | {best_per_call(lambda: project_weights(w, mask), 50) * 1e3:.2f} |")
    print(f"| project_returns | (250, 3000) x (250, 5000) | {best_per_call(lambda: project_returns(w, r, mask), 50) * 1e3:.2f} |")


if __name__ == "__main__":
    main()
