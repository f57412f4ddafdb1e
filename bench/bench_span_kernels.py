"""Per-row cost of the window-kernel rotations.

Each operator is driven row by row through the rotation call contract
(`op(row, context=ctx)`), beside its step alone (the `_dispatch_*` kernels
called from a Python loop with prepared arrays; for the running-sum ratios,
which have no module kernel of their own, `compute` called directly), and
beside whole-matrix peers over the same data divided by the row count:
bottleneck's moving windows and pandas' rolling windows for the same
statistic, and numpy over sliding windows for the deviations neither offers.

    PYTHONPATH=python python bench/bench_span_kernels.py
"""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
from numpy.lib.stride_tricks import sliding_window_view

import bottleneck as bn
from _window_bench import WINDOW, contract_runner, report
from tallowmere.functions.rotations.longitudinal import span_kernels as sk

W = WINDOW


def arrays(N, kind):
    """Fresh window arrays for one kernel's argument list."""
    z = lambda *s: np.zeros(s)                                   # noqa: E731
    ring, valid = z(W, N), np.zeros((W, N), np.uint8)
    nobs, lens = np.zeros(N, np.int64), np.zeros(N, np.int64)
    if kind == "mean_ad_mean":
        return (ring, valid, z(N), nobs)
    if kind == "mean_ad_median":
        return (ring, valid, z(N), nobs, z(N, W), lens, z(N))
    if kind == "median_ad_mean":
        return (ring, valid, z(N), nobs, z(N, W), lens)
    if kind == "median_ad_median":
        return (z(N, W), np.zeros((N, W), np.uint8), nobs, z(N, W), lens)
    if kind == "abs_div":
        return (ring, z(W, N), valid, z(N), z(N), nobs)
    if kind in ("ratio", "range", "mean_delta"):
        return (ring, valid, z(N), z(N), nobs, z(N, W), lens)
    return (np.zeros(N, np.int64), np.full(N, np.nan), np.full(N, np.nan), np.full(N, -1, np.int64),
            np.zeros(N, np.int64))


def step(kind, x, a, out, N, pos, count, t, code):
    """One step of `kind` through its module kernels."""
    if kind == "mean_ad_mean":
        sk._dispatch_ring_update(x, *a, N, W, pos, count)
        sk._dispatch_mean_ad_mean_output(x, *a, out, N, W)
    elif kind == "mean_ad_median":
        sk._dispatch_mean_ad_median_sorted_full(x, *a, out, N, W, pos, count)
    elif kind == "median_ad_mean":
        sk._dispatch_rolling_stat_sorted_insert_sum(x, *a, N, W, pos, count)
        sk._dispatch_median_ad_mean_sorted_output(x, a[2], a[3], a[4], a[5], out, N, W)
    elif kind == "median_ad_median":
        sk._dispatch_median_ad_median_sorted_full(x, *a, out, N, W, pos, count)
    elif kind == "abs_div":
        sk._dispatch_abs_div_mean_ratio(x, *a, out, N, W, pos, count)
    elif kind == "ratio":
        sk._dispatch_rolling_ratio_sorted_full(x, *a, out, N, W, pos, count, code)
    elif kind == "range":
        sk._dispatch_rolling_range_sorted_full(x, *a, out, N, W, pos, count, code)
    elif kind == "mean_delta":
        sk._dispatch_rolling_mean_delta_max_min_range(x, *a, out, N, W, pos, count)
    else:
        sk._dispatch_change_tracking_update(x, *a, N, W, t)
        if kind == "value":
            sk._dispatch_prev_change_value_output(x, a[0], a[2], a[3], out, N, W, t)
        else:
            sk._dispatch_timesteps_from_prev_change_output(x, a[0], a[3], a[4], out, N, W, t)


def kernel_runner(kind, data, code=0):
    T, N = data.shape
    rows = [np.ascontiguousarray(r) for r in data]
    out = np.empty(N)

    def run():
        a = arrays(N, kind)
        for t in range(T):
            step(kind, rows[t], a, out, N, t % W, min(t, W), t, code)
    return run


def compute_runner(cls, data):
    """`compute` called directly: the step without the call contract."""
    T, N = data.shape
    rows = [np.ascontiguousarray(r) for r in data]
    out = np.empty(N)

    def run():
        op = cls(W, N)
        for t in range(T):
            op.compute([rows[t]], None, None, out, N)
    return run


def roll(d):
    return pd.DataFrame(d).rolling(W, min_periods=1)


def windows(d):
    padded = np.concatenate([np.full((W - 1, d.shape[1]), np.nan), d])
    return sliding_window_view(padded, W, axis=0)


def np_mean_ad(d, centre):
    w = windows(d)
    return np.nanmean(np.abs(w - centre(w)[..., None]), axis=-1)


def np_median_ad(d, centre):
    w = windows(d)
    return np.nanmedian(np.abs(w - centre(w)[..., None]), axis=-1)


MEAN = lambda w: np.nanmean(w, axis=-1)                         # noqa: E731
MEDIAN = lambda w: np.nanmedian(w, axis=-1)                     # noqa: E731

CASES = [
    ("LongitudinalMeanAdMean", lambda d: kernel_runner("mean_ad_mean", d),
     {"numpy": lambda d: lambda: np_mean_ad(d, MEAN)}),
    ("LongitudinalMeanAdMedian", lambda d: kernel_runner("mean_ad_median", d),
     {"numpy": lambda d: lambda: np_mean_ad(d, MEDIAN)}),
    ("LongitudinalMedianAdMean", lambda d: kernel_runner("median_ad_mean", d),
     {"numpy": lambda d: lambda: np_median_ad(d, MEAN)}),
    ("LongitudinalMedianAdMedian", lambda d: kernel_runner("median_ad_median", d),
     {"numpy": lambda d: lambda: np_median_ad(d, MEDIAN)}),
    ("LongitudinalAbsDivMeanRatio", lambda d: kernel_runner("abs_div", d),
     {"bn": lambda d: lambda: np.abs(d) / bn.move_mean(np.abs(d), W, min_count=1, axis=0),
      "pandas": lambda d: lambda: np.abs(d) / roll(np.abs(d)).mean().values}),
    ("LongitudinalMeanRatio", lambda d: compute_runner(sk.LongitudinalMeanRatio, d),
     {"bn": lambda d: lambda: d / bn.move_mean(d, W, min_count=1, axis=0),
      "pandas": lambda d: lambda: d / roll(d).mean().values}),
    ("LongitudinalMinRatio", lambda d: kernel_runner("ratio", d, 0),
     {"bn": lambda d: lambda: d / bn.move_min(d, W, min_count=1, axis=0),
      "pandas": lambda d: lambda: d / roll(d).min().values}),
    ("LongitudinalMaxRatio", lambda d: kernel_runner("ratio", d, 1),
     {"bn": lambda d: lambda: d / bn.move_max(d, W, min_count=1, axis=0),
      "pandas": lambda d: lambda: d / roll(d).max().values}),
    ("LongitudinalSumRatio", lambda d: compute_runner(sk.LongitudinalSumRatio, d),
     {"bn": lambda d: lambda: d / bn.move_sum(d, W, min_count=1, axis=0),
      "pandas": lambda d: lambda: d / roll(d).sum().values}),
    ("LongitudinalMedianRatio", lambda d: kernel_runner("ratio", d, 2),
     {"bn": lambda d: lambda: d / bn.move_median(d, W, min_count=1, axis=0),
      "pandas": lambda d: lambda: d / roll(d).median().values}),
    ("LongitudinalStdRatio", lambda d: compute_runner(sk.LongitudinalStdRatio, d),
     {"bn": lambda d: lambda: d / bn.move_std(d, W, min_count=2, axis=0, ddof=1),
      "pandas": lambda d: lambda: d / roll(d).std().values}),
    ("LongitudinalMaxMinRange", lambda d: kernel_runner("range", d, 0),
     {"bn": lambda d: lambda: bn.move_max(d, W, min_count=1, axis=0) - bn.move_min(d, W, min_count=1, axis=0),
      "pandas": lambda d: lambda: roll(d).max().values - roll(d).min().values}),
    ("LongitudinalMedianMeanRange", lambda d: kernel_runner("range", d, 5),
     {"bn": lambda d: lambda: bn.move_median(d, W, min_count=1, axis=0) - bn.move_mean(d, W, min_count=1, axis=0),
      "pandas": lambda d: lambda: roll(d).median().values - roll(d).mean().values}),
    ("LongitudinalMeanDeltaMaxMinRange", lambda d: kernel_runner("mean_delta", d),
     {"bn": lambda d: lambda: bn.move_mean(d, W, min_count=1, axis=0)
      - (bn.move_max(d, W, min_count=1, axis=0) - bn.move_min(d, W, min_count=1, axis=0)) * 0.5}),
    ("LongitudinalPrevChangeValue", lambda d: kernel_runner("value", d), {}),
    ("LongitudinalTimestepsFromPrevChange", lambda d: kernel_runner("steps", d), {}),
]


def main():
    cases = []
    for cls_name, kernel, peers in CASES:
        cls = getattr(sk, cls_name)
        build = {"contract": lambda d, c=cls: contract_runner(c, d), "kernel": kernel}
        build.update(peers)
        cases.append((cls_name, build))
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        report("Window-kernel rotations", cases)


if __name__ == "__main__":
    main()
