"""Shared pieces of the per-row operator benchmarks: the call context, a
run of an operator through the rotation call contract, interleaved timing
(one warm-up round, then every candidate once per round, in turn; medians,
so that ratios compare runs made under the same machine load) and panels."""

from __future__ import annotations

import statistics
import time

import numpy as np


class Ctx:
    """The call context the evaluator hands a rotation: universe mask and row."""

    def __init__(self, veil):
        self.roster_veil = veil
        self.current_day_index = 0


def through_contract(make, *mats):
    """A run of a fresh operator over the (T, N) inputs `mats`, one
    `op(row, ..., context=ctx)` per row."""
    T, N = mats[0].shape
    ctx = Ctx(np.ones((T, N), np.uint8))
    rows = [[np.ascontiguousarray(m[t]) for m in mats] for t in range(T)]

    def run():
        op = make(N)
        for t in range(T):
            ctx.current_day_index = t
            op(*rows[t], context=ctx)
    return run


def medians(candidates, rounds=7):
    """{label: median seconds of one run}, candidates = {label: run}."""
    for run in candidates.values():
        run()
    times = {label: [] for label in candidates}
    for _ in range(rounds):
        for label, run in candidates.items():
            t0 = time.perf_counter()
            run()
            times[label].append(time.perf_counter() - t0)
    return {label: statistics.median(v) for label, v in times.items()}


def panel(T, N, seed=0, nan_share=0.1):
    rng = np.random.default_rng(seed)
    data = rng.normal(10.0, 1.0, size=(T, N))
    data[rng.random((T, N)) < nan_share] = np.nan
    return data


def table(title, per_row, peers):
    """Prints microseconds per row and each candidate's ratio to `peers`
    (labels of per_row)."""
    print(f"\n{title}")
    print(f"{'candidate':44s} {'us/row':>9s} " + " ".join(f"{'/ ' + p:>22s}" for p in peers))
    for label, v in per_row.items():
        ratios = " ".join(f"{v / per_row[p]:22.2f}" for p in peers)
        print(f"{label:44s} {v * 1e6:9.2f} {ratios}")
