"""Interleaved timing for the per-row benchmarks: every candidate runs once per
round, in turn, after one warm-up round; the figures are per-candidate
medians, so that a ratio compares runs made under the same machine load."""

from __future__ import annotations

import statistics
import time

import numpy as np


class Ctx:
    """The call context the evaluator hands a rotation: universe mask and row."""

    def __init__(self, veil):
        self.roster_veil = veil
        self.current_day_index = 0


def through_contract(make, data):
    """A run of a fresh operator over `data`, one `op(row, context=ctx)` per row."""
    T, N = data.shape
    ctx = Ctx(np.ones((T, N), np.uint8))
    rows = [np.ascontiguousarray(r) for r in data]

    def run():
        op = make(N)
        for t in range(T):
            ctx.current_day_index = t
            op(rows[t], context=ctx)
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
