"""Per-row cost of the host rotation modules: the group forms (collection
clip, moments, normalize, regression) and the row forms (latitudinal fill,
quantile, ratio, spread, rank, normalize, regression).

Each operator is stepped row by row through the rotation call contract
(`op(*rows, context=ctx)`). Peers compute the same statistic: for the group
forms pandas' `groupby([row, id]).transform` over the whole (T, N) matrix,
divided by T, with 20 groups whose ids stay the same on every row (as
sector numbers do) or are drawn afresh per row; for the row forms the numpy
expression of the statistic on one row, once per row. Every candidate of one
line runs interleaved (bench/_row_bench.py: warm-up round, medians over
rounds).

    PYTHONPATH=python python bench/bench_host_grouped.py
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _row_bench import medians, panel, through_contract  # noqa: E402

from tallowmere.functions.rotations.batch_references.latitudinal.rank import rank_row  # noqa: E402
from tallowmere.functions.rotations.collection import clip, moments, normalize, regression  # noqa: E402
from tallowmere.functions.rotations.latitudinal import normalize as lat_normalize  # noqa: E402
from tallowmere.functions.rotations.latitudinal import quantile as lat_quantile  # noqa: E402
from tallowmere.functions.rotations.latitudinal import rank as lat_rank  # noqa: E402
from tallowmere.functions.rotations.latitudinal import ratio as lat_ratio  # noqa: E402
from tallowmere.functions.rotations.latitudinal import regression as lat_regression  # noqa: E402
from tallowmere.functions.rotations.latitudinal import spread as lat_spread  # noqa: E402

T = 200
P = 0.05


# ------------------------------------------------------------ group forms


def pandas_peer(kind, x, y, g):
    T_, N = x.shape
    keys = [np.repeat(np.arange(T_), N), g.ravel()]
    if kind == "beta":
        both = ~np.isnan(x) & ~np.isnan(y)
        a, b = np.where(both, x, np.nan).ravel(), np.where(both, y, np.nan).ravel()
        frame = pd.DataFrame({"t": keys[0], "g": keys[1], "a": a, "b": b, "ab": a * b, "bb": b * b})

        def run():
            m = frame.groupby(["t", "g"])[["a", "b", "ab", "bb"]].transform("mean")
            return (m["ab"] - m["a"] * m["b"]) / (m["bb"] - m["b"] * m["b"])
        return run
    frame = pd.DataFrame({"t": keys[0], "g": keys[1], "x": x.ravel()})

    def run():
        by = frame.groupby(["t", "g"])["x"]
        v = frame["x"]
        if kind in ("mean", "std", "max", "skew"):
            return by.transform(kind)
        if kind == "demean":
            return v - by.transform("mean")
        if kind == "zscore":
            return (v - by.transform("mean")) / by.transform("std")
        if kind == "minmax":
            lo = by.transform("min")
            return (v - lo) / (by.transform("max") - lo)
        lo, hi = by.transform("quantile", P), by.transform("quantile", 1 - P)  # the clipped band
        return v.clip(lo, hi)
    return run


GROUPED = [
    ("collection_mean", moments.CollectionMean, "mean"),
    ("collection_std", moments.CollectionStd, "std"),
    ("collection_max", moments.CollectionMax, "max"),
    ("collection_skewness", moments.CollectionSkewness, "skew"),
    ("collection_demean", normalize.CollectionDemean, "demean"),
    ("collection_zscore", normalize.CollectionZscore, "zscore"),
    ("collection_minmax_resize", normalize.CollectionMinmaxResize, "minmax"),
    ("collection_clip_percentile_linear_both_sides", clip.CollectionClipPercentileLinearBothSides, "clip"),
    ("collection_regression_beta", regression.CollectionRegressionBeta, "beta"),
]


def grouped_table(n, fixed):
    rng = np.random.default_rng(n)
    x, y = panel(T, n, seed=n), panel(T, n, seed=n + 1)
    g = (np.tile(rng.integers(0, 20, size=n), (T, 1)) if fixed else rng.integers(0, 20, size=(T, n))).astype(
        np.float64)
    lines = []
    for label, cls, kind in GROUPED:
        mats = (y, x, g) if cls.arity == 3 else (x, g)
        us = {k: v / T * 1e6 for k, v in medians({
            "contract": through_contract(lambda N, c=cls: c(N_alloc=N), *mats),
            "pandas": pandas_peer(kind, x, y, g)}, rounds=5).items()}
        lines.append(f"| {label} | {n} | 20{' fixed' if fixed else ''} | {us['contract']:.1f} | "
                     f"{us['pandas']:.1f} | {us['contract'] / us['pandas']:.2f} |")
    return lines


# -------------------------------------------------------------- row forms


def numpy_rows(fn, mats):
    rows = [[m[t] for m in mats] for t in range(mats[0].shape[0])]

    def run():
        for r in rows:
            fn(*r)
    return run


def _valid(x, stat):
    return np.where(np.isnan(x), np.nan, stat)


def _rank(x):
    out = np.empty_like(x)
    rank_row(x, ~np.isnan(x), out)
    return out


def _beta(y, x):
    both = ~np.isnan(x) & ~np.isnan(y)
    a, b = y[both], x[both]
    mb = b.mean()
    beta = ((a - a.mean()) * (b - mb)).sum() / ((b - mb) ** 2).sum()
    return np.where(both, beta, np.nan)


ROWS = [
    ("latitudinal_zscore", lat_normalize.LatitudinalZscore,
     lambda x: (x - np.nanmean(x)) / np.nanstd(x, ddof=1)),
    ("latitudinal_demean", lat_normalize.LatitudinalDemean, lambda x: x - np.nanmean(x)),
    ("latitudinal_minmax_resize", lat_normalize.LatitudinalMinmaxResize,
     lambda x: (x - np.nanmin(x)) / (np.nanmax(x) - np.nanmin(x))),
    ("latitudinal_mean_ratio", lat_ratio.LatitudinalMeanRatio, lambda x: x / np.nanmean(x)),
    ("latitudinal_median_delta", lat_spread.LatitudinalMedianDelta, lambda x: x - np.nanmedian(x)),
    ("latitudinal_percentile_linear", lat_quantile.LatitudinalPercentileLinear,
     lambda x: _valid(x, np.nanquantile(x, 0.5))),
    ("latitudinal_rank", lat_rank.LatitudinalRank, _rank),
    ("latitudinal_regression_beta", lat_regression.LatitudinalRegressionBeta, _beta),
]


def row_table(n):
    x, y = panel(T, n, seed=n), panel(T, n, seed=n + 1)
    lines = []
    for label, cls, fn in ROWS:
        mats = (y, x) if cls.arity == 2 else (x,)
        us = {k: v / T * 1e6 for k, v in medians({
            "contract": through_contract(lambda N, c=cls: c(N_alloc=N), *mats),
            "numpy": numpy_rows(fn, mats)}, rounds=5).items()}
        lines.append(f"| {label} | {n} | {us['contract']:.1f} | {us['numpy']:.1f} | "
                     f"{us['contract'] / us['numpy']:.2f} |")
    return lines


def main():
    print("| operator | N | groups | contract | pandas | contract / pandas |")
    print("|---|---:|---:|---:|---:|---:|")
    for n in (500, 5000):
        for fixed in (True, False):
            for line in grouped_table(n, fixed):
                print(line, flush=True)
    print()
    print("| operator | N | contract | numpy row | contract / numpy |")
    print("|---|---:|---:|---:|---:|")
    for n in (500, 5000):
        for line in row_table(n):
            print(line, flush=True)


if __name__ == "__main__":
    main()
