"""Typed payload records and the feature-leaf walker: per-call cost.

Run: PYTHONPATH=python python bench/bench_kinded_forms.py
"""

from __future__ import annotations

import timeit

import numpy as np

from tallowmere.functions._kinded_forms import StageData, coerce_graph, coerce_state, states_equal
from tallowmere.simulator_engine._dag_aids import extract_feature_leaf_names


def graph(depth: int, fan: int) -> dict:
    if depth == 0:
        return {"type": "feature", "node": f"f{fan}"}
    return {"type": "rotation", "node": "add", "config": {"w": 3},
            "children": [graph(depth - 1, i) for i in range(fan)]}


def best_us(fn, number: int) -> float:
    return min(timeit.repeat(fn, number=number, repeat=3)) / number * 1e6


def main() -> None:
    g = graph(4, 3)  # 121 nodes
    typed = coerce_graph(g)
    state = {"count": 500, "sum": np.random.rand(5000), "sumsq": np.random.rand(5000), "ring": [np.zeros(5000)] * 4}
    stage = {"m": np.zeros((1000, 5000)), "n": {"a": np.zeros(1000), "b": 1}, "o": "x"}
    rows = [
        ("coerce_graph, 121-node mapping", lambda: coerce_graph(g), 2000),
        ("to_dict, 121-node typed tree", typed.to_dict, 2000),
        ("extract_feature_leaf_names, mapping", lambda: extract_feature_leaf_names(g), 5000),
        ("extract_feature_leaf_names, typed", lambda: extract_feature_leaf_names(typed), 5000),
        ("coerce_state, 4 keys / 7 arrays of 5000", lambda: coerce_state(state), 20000),
        ("states_equal, same payload", lambda: states_equal(state, state), 2000),
        ("StageData from_raw.slice_t.to_dict", lambda: StageData.from_raw(stage).slice_t(100, 200).to_dict(), 20000),
    ]
    print("| operation | us per call |\n|---|---:|")
    for name, fn, n in rows:
        print(f"| {name} | {best_us(fn, n):.1f} |")


if __name__ == "__main__":
    main()
