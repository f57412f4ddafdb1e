"""Timing shared by the event-rotation benchmarks: operators of several
inputs driven row by row through the call contract, beside their compute
hook or kernel alone and whole-matrix peers, interleaved and reported as
medians per row (see _window_bench)."""

from __future__ import annotations

import numpy as np

from _window_bench import SIZES, Ctx, median_per_row


def inputs(N, T, seed=0):
    """Values, a condition or trigger of few levels, and a sparse exit, with NaN."""
    rng = np.random.default_rng(seed)
    value = rng.normal(size=(T, N)) + 10.0
    level = np.cumsum(rng.random((T, N)) < 0.1, axis=0) % 3 - 1.0
    sparse = (rng.random((T, N)) < 0.05).astype(np.float64)
    for m in (value, level, sparse):
        m[rng.random((T, N)) < 0.05] = np.nan
    return value, level, sparse


def contract_runner(make, mats):
    T, N = mats[0].shape
    ctx = Ctx(np.ones((T, N), np.uint8))
    rows = [[np.ascontiguousarray(m[t]) for m in mats] for t in range(T)]

    def run():
        op = make(N)
        for t in range(T):
            ctx.current_day_index = t
            op(*rows[t], context=ctx)
    return run


def compute_runner(make, mats):
    """The operator's compute hook called directly, without the call contract."""
    T, N = mats[0].shape
    rows = [[np.ascontiguousarray(m[t]) for m in mats] for t in range(T)]
    mask = np.zeros(N, np.uint8)

    def run():
        op = make(N)
        out = np.empty(N)
        for t in range(T):
            op.compute(rows[t], None, mask, out, N)
    return run


def report(title, cases):
    """cases: [(name, inputs picked from (value, level, sparse), make, {peer: fn(mats)})]."""
    print(f"{title}; microseconds per row (median of interleaved rounds)")
    for N, T in SIZES:
        value, level, sparse = inputs(N, T)
        pick = {"value": value, "level": level, "sparse": sparse}
        print(f"\nN={N}, T={T}")
        for name, which, make, peers in cases:
            mats = [pick[w] for w in which]
            runners = {"contract": contract_runner(make, mats), "compute": compute_runner(make, mats)}
            runners.update({k: f(mats) for k, f in peers.items()})
            got = median_per_row(runners, T)
            rest = "  ".join(f"{k} {v:.2f} ({got['contract'] / v:.2f}x)" for k, v in got.items()
                             if k not in ("contract", "compute"))
            print(f"{name:34s} contract {got['contract']:7.2f} compute {got['compute']:7.2f}  {rest}")
