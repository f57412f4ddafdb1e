"""Timing shared by the event-rotation benchmarks: operators of several
inputs driven row by row through the call contract, beside their compute
hook alone and whole-matrix peers divided by the row count; interleaved
rounds, medians per row (as in _window_bench)."""

from __future__ import annotations

import numpy as np

from _window_bench import SIZES, Ctx, median_per_row


def inputs(N, T, seed=0):
    """Values, a series of few levels (condition, trigger) and a sparse
    series (exit), each with NaN."""
    rng = np.random.default_rng(seed)
    value = rng.normal(size=(T, N)) + 10.0
    level = np.cumsum(rng.random((T, N)) < 0.1, axis=0) % 3 - 1.0
    sparse = (rng.random((T, N)) < 0.05).astype(np.float64)
    for m in (value, level, sparse):
        m[rng.random((T, N)) < 0.05] = np.nan
    return {"value": value, "level": level, "sparse": sparse}


def row_inputs(mats):
    return [[np.ascontiguousarray(m[t]) for m in mats] for t in range(mats[0].shape[0])]


def contract_runner(make, mats):
    T, N = mats[0].shape
    ctx = Ctx(np.ones((T, N), np.uint8))
    rows = row_inputs(mats)

    def run():
        op = make(N)
        for t in range(T):
            ctx.current_day_index = t
            op(*rows[t], context=ctx)
    return run


def compute_runner(make, mats):
    """The operator's compute hook called directly, without the call contract."""
    T, N = mats[0].shape
    rows = row_inputs(mats)
    mask = np.zeros(N, np.uint8)

    def run():
        op = make(N)
        out = np.empty(N)
        for t in range(T):
            op.compute(rows[t], None, mask, out, N)
    return run


def report(title, cases):
    """cases: [(name, input names, make(N), {peer: fn(mats) -> run})]."""
    print(f"{title}; microseconds per row (median of interleaved rounds)")
    for N, T in SIZES:
        pick = inputs(N, T)
        print(f"\nN={N}, T={T}")
        for name, which, make, peers in cases:
            mats = [pick[w] for w in which]
            runners = {"contract": contract_runner(make, mats), "compute": compute_runner(make, mats)}
            runners.update({k: f(mats) for k, f in peers.items()})
            with np.errstate(all="ignore"):
                got = median_per_row(runners, T)
            rest = "  ".join(f"{k} {v:.2f} ({got['contract'] / v:.2f}x)" for k, v in got.items()
                             if k not in ("contract", "compute"))
            print(f"{name:34s} contract {got['contract']:7.2f} compute {got['compute']:7.2f}  {rest}")
