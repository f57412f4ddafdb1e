"""Per-row cost of the accumulator rotations.

Each operator is driven row by row through the rotation call contract
(`op(row, context=ctx)`), beside its kernel called directly (`_dispatch_*`
with prepared arrays) and beside whole-matrix bottleneck move_* and pandas
rolling over the same data (their cost divided by the row count). Every
candidate is warmed, then run once per round in turn; figures are medians.
The z-score's whole-matrix peer is composed as `(x - move_mean) / move_std`.

    PYTHONPATH=python python bench/bench_accumulators.py
"""

from __future__ import annotations

import os
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _row_bench import Ctx, medians  # noqa: E402

from tallowmere.functions.rotations.longitudinal import accumulators as acc  # noqa: E402

try:
    import bottleneck as bn
except ImportError:  # optional
    bn = None

WINDOW = 20
OPS = [
    ("LongitudinalSum", "_dispatch_sum", False, "sum"),
    ("LongitudinalMean", "_dispatch_mean", False, "mean"),
    ("LongitudinalStd", "_dispatch_std", True, "std"),
    ("LongitudinalZscore", "_dispatch_zscore", True, "zscore"),
    ("LongitudinalTstat", "_dispatch_tstat", True, None),
    ("LongitudinalMeanOverVar", "_dispatch_mean_over_var", True, None),
    ("LongitudinalInverseStd", "_dispatch_inverse_std", True, None),
    ("LongitudinalSumDivideScalar", "_dispatch_sum_divide_scalar", False, None),
]


def contract(cls, rows, ctx):
    N = rows[0].shape[0]

    def run():
        op = getattr(acc, cls)(WINDOW, N)
        for t, row in enumerate(rows):
            ctx.current_day_index = t
            op(row, context=ctx)
    return run


def kernel(name, var, rows):
    N = rows[0].shape[0]
    f = getattr(acc, name)

    def run():
        ring = np.zeros((WINDOW, N))
        valid = np.zeros((WINDOW, N), np.uint8)
        rsum, rsq, nobs, out = np.zeros(N), np.zeros(N), np.zeros(N, np.int64), np.empty(N)
        count = 0
        for t, row in enumerate(rows):
            pos = t % WINDOW
            if var:
                f(row, ring, valid, rsum, rsq, nobs, out, N, WINDOW, pos, count)
            elif name == "_dispatch_sum_divide_scalar":
                f(row, ring, valid, rsum, nobs, out, N, WINDOW, pos, count, 2.0)
            else:
                f(row, ring, valid, rsum, nobs, out, N, WINDOW, pos, count)
            count = min(count + 1, WINDOW)
    return run


def peers(data):
    df = pd.DataFrame(data)
    out = {
        "pandas": {"sum": lambda: df.rolling(WINDOW, min_periods=1).sum(),
                   "mean": lambda: df.rolling(WINDOW, min_periods=1).mean(),
                   "std": lambda: df.rolling(WINDOW, min_periods=2).std(),
                   "zscore": lambda: (df - df.rolling(WINDOW, min_periods=2).mean())
                   / df.rolling(WINDOW, min_periods=2).std()}}
    if bn is not None:
        out["bottleneck"] = {
            "sum": lambda: bn.move_sum(data, WINDOW, min_count=1, axis=0),
            "mean": lambda: bn.move_mean(data, WINDOW, min_count=1, axis=0),
            "std": lambda: bn.move_std(data, WINDOW, min_count=2, axis=0, ddof=1),
            "zscore": lambda: (data - bn.move_mean(data, WINDOW, min_count=2, axis=0))
            / bn.move_std(data, WINDOW, min_count=2, axis=0, ddof=1)}
    return out


def main():
    print(f"window {WINDOW}; microseconds per row, medians of interleaved runs")
    for N, T in [(500, 4000), (5000, 1000)]:
        rng = np.random.default_rng(0)
        data = rng.normal(size=(T, N))
        data[rng.random((T, N)) < 0.1] = np.nan
        rows = [np.ascontiguousarray(r) for r in data]
        ctx = Ctx(np.ones((T, N), np.uint8))
        candidates = {}
        for cls, name, var, _ in OPS:
            candidates[("contract", cls)] = contract(cls, rows, ctx)
            candidates[("kernel", cls)] = kernel(name, var, rows)
        for lib, fns in peers(data).items():
            for stat, fn in fns.items():
                candidates[(lib, stat)] = fn
        t = {k: v / T * 1e6 for k, v in medians(candidates, rounds=7).items()}
        print(f"\nN={N}, T={T}")
        print(f"{'operator':30s} {'contract':>9s} {'kernel':>8s} {'bottleneck':>11s} {'pandas':>8s} "
              f"{'/kernel':>8s} {'/bottleneck':>12s}")
        for cls, _, _, stat in OPS:
            c, k = t[("contract", cls)], t[("kernel", cls)]
            b = t.get(("bottleneck", stat)) if stat else None
            p = t.get(("pandas", stat)) if stat else None
            bt = f"{b:11.2f}" if b else f"{'':11s}"
            pt = f"{p:8.2f}" if p else f"{'':8s}"
            rb = f"{c / b:12.2f}" if b else ""
            print(f"{cls:30s} {c:9.2f} {k:8.2f} {bt} {pt} {c / k:8.2f} {rb}")


if __name__ == "__main__":
    main()
