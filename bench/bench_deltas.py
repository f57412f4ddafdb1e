"""Per-row cost of the delta rotations.

Each operator is driven row by row through the rotation call contract
(`op(row, context=ctx)`), beside its kernel alone (`_dispatch_*` called from
a Python loop with prepared arrays), and beside whole-matrix peers over the
same data divided by the row count: bottleneck's moving windows and pandas'
rolling and shifted operations for the same statistic.

    PYTHONPATH=python python bench/bench_deltas.py
"""

from __future__ import annotations

import numpy as np
import pandas as pd

import bottleneck as bn
from _window_bench import WINDOW, contract_runner, report
from tallowmere.functions.rotations.longitudinal import deltas as dl

W = WINDOW


def kernel_runner(name, data):
    """The kernel alone over prepared arrays; the lookback kernels get the
    row of `W` steps earlier as `compute` would hand it."""
    T, N = data.shape
    rows = [np.ascontiguousarray(r) for r in data]
    kernel = getattr(dl, name)
    out = np.empty(N)

    def run():
        ring, valid, nobs = np.zeros((W, N)), np.zeros((W, N), np.uint8), np.zeros(N, np.int64)
        rsum, srt, lens = np.zeros(N), np.zeros((N, W)), np.zeros(N, np.int64)
        count = 0
        for t in range(T):
            pos = t % W
            if name == "_dispatch_mean_delta":
                kernel(rows[t], ring, valid, rsum, nobs, out, N, W, pos, count)
            elif name == "_dispatch_sorted_delta":
                kernel(rows[t], ring, valid, nobs, srt, lens, out, N, W, pos, count, 2)
            elif name == "_dispatch_median_delta":
                kernel(rows[t], ring, valid, nobs, out, N, W, pos, count)
            else:
                old = ring[pos].copy()
                ring[pos] = rows[t]
                kernel(rows[t], old, out, N)
            count = min(count + 1, W)
    return run


def frame(d):
    return pd.DataFrame(d)


CASES = [
    ("LongitudinalPctChange", lambda d: kernel_runner("_dispatch_pct_change", d),
     {"numpy": lambda d: lambda: (d[W:] - d[:-W]) / d[:-W],
      "pandas": lambda d: lambda: frame(d).pct_change(W, fill_method=None)}),
    ("LongitudinalDifference", lambda d: kernel_runner("_dispatch_difference", d),
     {"numpy": lambda d: lambda: d[W:] - d[:-W], "pandas": lambda d: lambda: frame(d).diff(W)}),
    ("LongitudinalLogReturn", lambda d: kernel_runner("_dispatch_log_return", d),
     {"numpy": lambda d: lambda: np.log(d[W:] / d[:-W]),
      "pandas": lambda d: lambda: np.log(frame(d) / frame(d).shift(W))}),
    ("LongitudinalLog1pAbsDiff", lambda d: kernel_runner("_dispatch_log1p_abs_diff", d),
     {"numpy": lambda d: lambda: np.log1p(np.abs(d[W:] - d[:-W]))}),
    ("LongitudinalSignedLog1pDiff", lambda d: kernel_runner("_dispatch_signed_log1p_diff", d),
     {"numpy": lambda d: lambda: (lambda x: np.sign(x) * np.log1p(np.abs(x)))(d[W:] - d[:-W])}),
    ("LongitudinalMeanDelta", lambda d: kernel_runner("_dispatch_mean_delta", d),
     {"bn": lambda d: lambda: d - bn.move_mean(d, W, min_count=1, axis=0),
      "pandas": lambda d: lambda: d - frame(d).rolling(W, min_periods=1).mean().values}),
    ("LongitudinalMedianDelta", lambda d: kernel_runner("_dispatch_sorted_delta", d),
     {"bn": lambda d: lambda: d - bn.move_median(d, W, min_count=1, axis=0),
      "pandas": lambda d: lambda: d - frame(d).rolling(W, min_periods=1).median().values}),
    ("LongitudinalMinDelta", lambda d: kernel_runner("_dispatch_sorted_delta", d),
     {"bn": lambda d: lambda: d - bn.move_min(d, W, min_count=1, axis=0),
      "pandas": lambda d: lambda: d - frame(d).rolling(W, min_periods=1).min().values}),
    ("LongitudinalMaxDelta", lambda d: kernel_runner("_dispatch_sorted_delta", d),
     {"bn": lambda d: lambda: d - bn.move_max(d, W, min_count=1, axis=0),
      "pandas": lambda d: lambda: d - frame(d).rolling(W, min_periods=1).max().values}),
    ("(direct scan) _dispatch_median_delta", lambda d: kernel_runner("_dispatch_median_delta", d), {}),
]


def main():
    cases = []
    for cls_name, kernel, peers in CASES:
        cls = getattr(dl, cls_name, None)
        contract = (lambda d, c=cls: contract_runner(c, d)) if cls else kernel
        build = {"contract": contract, "kernel": kernel}
        build.update(peers)
        cases.append((cls_name, build))
    with np.errstate(all="ignore"):
        report("Delta rotations", cases)


if __name__ == "__main__":
    main()
