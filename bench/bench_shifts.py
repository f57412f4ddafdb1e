"""Per-row cost of the shift rotations.

Each operator is driven row by row through the rotation call contract
(`op(row, context=ctx)`), beside its kernel alone (`_dispatch_*` called from
a Python loop with prepared arrays), and beside whole-matrix peers over the
same data divided by the row count: pandas' shift, forward fill with a limit
and rolling mean and median used as fills, bottleneck's `push` (forward fill
with a limit) and moving mean and median.

    PYTHONPATH=python python bench/bench_shifts.py
"""

from __future__ import annotations

import numpy as np
import pandas as pd

import bottleneck as bn
from _window_bench import WINDOW, contract_runner, report
from tallowmere.functions.rotations.longitudinal import shifts as sh

W = WINDOW


def kernel_runner(name, data):
    T, N = data.shape
    rows = [np.ascontiguousarray(r) for r in data]
    kernel = getattr(sh, name)
    out = np.empty(N)

    def run():
        ring = np.zeros((W, N)) if name != "_dispatch_fill_median" else np.full((W, N), np.nan)
        flags, rsum, vcount = np.zeros((W, N)), np.zeros(N), np.zeros(N)
        last, has, gap = np.full(N, np.nan), np.zeros(N, np.uint8), np.zeros(N, np.int64)
        count = 0
        for t in range(T):
            pos = t % W
            if name == "_dispatch_ffill":
                kernel(rows[t], last, has, gap, out, N, W)
            elif name == "_dispatch_fill_mean":
                kernel(rows[t], ring, flags, rsum, vcount, out, N, W, pos, count)
            else:
                kernel(rows[t], ring, out, N, W, pos, count)
            count = min(count + 1, W)
    return run


def frame(d):
    return pd.DataFrame(d)


def filled(d, stat):
    return np.where(np.isnan(d), stat, d)


CASES = [
    ("LongitudinalShift", "_dispatch_shift",
     {"numpy": lambda d: lambda: d[:-W].copy(), "pandas": lambda d: lambda: frame(d).shift(W)}),
    ("LongitudinalFfill", "_dispatch_ffill",
     {"bn": lambda d: lambda: bn.push(d, n=W, axis=0), "pandas": lambda d: lambda: frame(d).ffill(limit=W)}),
    ("LongitudinalFillMean", "_dispatch_fill_mean",
     {"bn": lambda d: lambda: filled(d, bn.move_mean(d, W, min_count=1, axis=0)),
      "pandas": lambda d: lambda: frame(d).fillna(frame(d).rolling(W, min_periods=1).mean())}),
    ("LongitudinalFillMedian", "_dispatch_fill_median",
     {"bn": lambda d: lambda: filled(d, bn.move_median(d, W, min_count=1, axis=0)),
      "pandas": lambda d: lambda: frame(d).fillna(frame(d).rolling(W, min_periods=1).median())}),
]


def main():
    cases = []
    for cls_name, kernel, peers in CASES:
        build = {"contract": lambda d, c=getattr(sh, cls_name): contract_runner(c, d),
                 "kernel": lambda d, k=kernel: kernel_runner(k, d)}
        build.update(peers)
        cases.append((cls_name, build))
    with np.errstate(all="ignore"):
        report("Shift rotations", cases)


if __name__ == "__main__":
    main()
