"""Timing shared by the window-rotation benchmarks: per-row cost of an
operator through the call contract and of its kernels alone, beside
whole-matrix peers (bottleneck, pandas) divided by the row count. Runs are
interleaved (contract, kernel, peers, again), the first round warms and is
dropped, and the medians are reported."""

from __future__ import annotations

import statistics
import time

import numpy as np

WINDOW = 20
SIZES = [(500, 2000), (5000, 300)]
ROUNDS = 7


class Ctx:
    def __init__(self, veil):
        self.roster_veil = veil
        self.current_day_index = 0


def panel(N, T, seed=0):
    rng = np.random.default_rng(seed)
    data = rng.normal(size=(T, N)) + 10.0
    data[rng.random((T, N)) < 0.1] = np.nan
    return data


def contract_runner(make, data):
    T, N = data.shape
    ctx = Ctx(np.ones((T, N), np.uint8))
    rows = [np.ascontiguousarray(r) for r in data]

    def run():
        op = make(WINDOW, N)
        for t in range(T):
            ctx.current_day_index = t
            op(rows[t], context=ctx)
    return run


def median_per_row(runners, T):
    """{label: median microseconds per row} over interleaved rounds."""
    times = {label: [] for label in runners}
    for r in range(ROUNDS + 1):
        for label, run in runners.items():
            t0 = time.perf_counter()
            run()
            if r:
                times[label].append(time.perf_counter() - t0)
    return {label: statistics.median(v) / T * 1e6 for label, v in times.items()}


def report(title, cases):
    """cases: [(name, {"contract": fn(data), "kernel": fn(data), peer: fn(data)...}), ...] built per size."""
    print(f"{title}; window {WINDOW}; microseconds per row (median of {ROUNDS} interleaved rounds)")
    for N, T in SIZES:
        data = panel(N, T)
        print(f"\nN={N}, T={T}")
        print(f"{'operator':36s} {'contract':>9s} {'kernel':>9s}  peers (us/row, contract/peer)")
        for name, build in cases:
            runners = {label: f(data) for label, f in build.items()}
            got = median_per_row(runners, T)
            peers = "  ".join(f"{k} {v:.2f} ({got['contract'] / v:.2f}x)" for k, v in got.items()
                              if k not in ("contract", "kernel"))
            print(f"{name:36s} {got['contract']:9.2f} {got['kernel']:9.2f}  {peers}")
