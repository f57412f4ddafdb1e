"""Per-row cost of the rolling order statistics (median, quantiles, rank).

Each operator is driven row by row through the rotation call contract
(`op(row, context=ctx)`), beside its `compute` hook alone ("kernel") and
whole-matrix peers over the same data
divided by the row count: bottleneck's `move_median` and `move_rank` and
pandas' rolling median, quantile and rank for the same statistic.
bottleneck's `move_rank` maps the rank onto [-1, 1] and pandas' rank counts
from 1 with ties averaged, so those peers do the same work on a different
scale; pandas' rolling quantile interpolates linearly, as the linear
quantile does ("nearest" for the nearest rank, which rounds ties otherwise).

    PYTHONPATH=python python bench/bench_longitudinal_quantile.py
"""

from __future__ import annotations

import numpy as np
import pandas as pd

import bottleneck as bn
from _window_bench import WINDOW, contract_runner, report
from tallowmere.functions.rotations.longitudinal import quantile as qm

W = WINDOW


def compute_runner(make, data):
    """The operator's `compute` hook alone, on prepared rows and masks."""
    T, N = data.shape
    rows = [[np.ascontiguousarray(r)] for r in data]
    masks = [[np.isnan(r[0]).astype(np.uint8)] for r in rows]
    out, ex = np.empty(N), np.zeros(N, np.uint8)

    def run():
        op = make(W, N)
        for t in range(T):
            op.compute(rows[t], masks[t], ex, out, N)
    return run


def rolling(d):
    return pd.DataFrame(d).rolling(W, min_periods=1)


CASES = [
    ("LongitudinalMedian", qm.LongitudinalMedian,
     {"bn move_median": lambda d: lambda: bn.move_median(d, W, min_count=1, axis=0),
      "pandas": lambda d: lambda: rolling(d).median()}),
    ("LongitudinalQuantileLinear (0.3)", lambda w, n: qm.LongitudinalQuantileLinear(w, n, quantile=0.3),
     {"pandas": lambda d: lambda: rolling(d).quantile(0.3)}),
    ("LongitudinalQuantileNearest (0.3)", lambda w, n: qm.LongitudinalQuantileNearest(w, n, quantile=0.3),
     {"pandas": lambda d: lambda: rolling(d).quantile(0.3, interpolation="nearest")}),
    ("LongitudinalRank", qm.LongitudinalRank,
     {"bn move_rank": lambda d: lambda: bn.move_rank(d, W, min_count=1, axis=0),
      "pandas": lambda d: lambda: rolling(d).rank()}),
]


def main():
    cases = [(name, {"contract": lambda d, c=cls: contract_runner(c, d), "kernel": lambda d, c=cls: compute_runner(c, d),
                     **peers}) for name, cls, peers in CASES]
    with np.errstate(all="ignore"):
        report("Rolling order statistics", cases)


if __name__ == "__main__":
    main()
