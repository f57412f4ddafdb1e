"""Per-row cost of the collection rotations (group fill, rank, ratio, quantile, spread).

Each operator is stepped row by row through the rotation call contract
(`op(x_row, g_row, context=ctx)`) and, as "compute", through its own
`compute` with prepared arrays (the kernel entry point a caller can reach).
Peers over the whole (T, N) matrix, their time divided by T: bottleneck's
row statistic where all instruments form one group (the same statistic),
and pandas' groupby-transform over (row, group) keys with 20 groups. Every
candidate of one table runs interleaved (bench/_interleave.py: warm-up
round, medians over rounds).

    PYTHONPATH=python python bench/bench_collection.py
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _interleave import Ctx, medians, panel  # noqa: E402

from tallowmere.functions.rotations.collection import fill, quantile, rank, ratio, spread  # noqa: E402

try:
    import bottleneck as bn
except ImportError:  # optional peer
    bn = None

T = 200
OPS = [
    ("fill_mean", fill.CollectionFillMean, "mean"),
    ("fill_median", fill.CollectionFillMedian, "median"),
    ("resize", fill.CollectionResize, None),
    ("rank", rank.CollectionRank, "rank"),
    ("posneg_rank", rank.CollectionPosnegRank, None),
    ("mean_ratio", ratio.CollectionMeanRatio, "mean"),
    ("std_ratio", ratio.CollectionStdRatio, "std"),
    ("median_ratio", ratio.CollectionMedianRatio, "median"),
    ("median", quantile.CollectionMedian, "median"),
    ("percentile_linear", quantile.CollectionPercentileLinear, None),
    ("median_delta", spread.CollectionMedianDelta, "median"),
    ("min_max_range", spread.CollectionMinMaxRange, "max"),
]


def contract(cls, x, g):
    ctx = Ctx(np.ones(x.shape, np.uint8))
    xs, gs = list(x), list(g)

    def run():
        op = cls(N_alloc=x.shape[1])
        for t in range(x.shape[0]):
            ctx.current_day_index = t
            op(xs[t], gs[t], context=ctx)
    return run


def compute(cls, x, g):
    n = x.shape[1]
    op = cls(N_alloc=n)
    out = np.empty(n)
    rows = [[x[t], g[t]] for t in range(x.shape[0])]

    def run():
        for args in rows:
            op.compute(args, None, None, out, n)
    return run


BN = {"mean": "nanmean", "median": "nanmedian", "std": "nanstd", "max": "nanmax", "rank": "nanrankdata"}


def bottleneck_row(stat, x):
    fn = getattr(bn, BN[stat])
    return lambda: fn(x, axis=1)


def pandas_groups(stat, x, g):
    T, N = x.shape
    frame = pd.DataFrame({"t": np.repeat(np.arange(T), N), "g": g.ravel(), "x": x.ravel()})
    by = frame.groupby(["t", "g"])["x"]
    if stat == "rank":
        return lambda: by.rank(pct=True)
    return lambda: by.transform(stat)


def table(n, groups, fixed):
    """`groups` ids drawn per row, or once for all rows when `fixed` (as
    sector numbers are): a row whose ids repeat the last row's reuses its
    grouping."""
    rng = np.random.default_rng(n)
    x = panel(T, n, seed=n)
    if groups == 1:
        g = np.zeros((T, n))
    elif fixed:
        g = np.tile(rng.integers(0, groups, size=n).astype(np.float64), (T, 1))
    else:
        g = rng.integers(0, groups, size=(T, n)).astype(np.float64)
    lines = []
    for label, cls, stat in OPS:
        cands = {"contract": contract(cls, x, g), "compute": compute(cls, x, g)}
        if stat and groups == 1 and bn is not None:
            cands["bottleneck"] = bottleneck_row(stat, x)
        if stat and groups > 1:
            cands["pandas"] = pandas_groups(stat, x, g)
        us = {k: v / T * 1e6 for k, v in medians(cands, rounds=5).items()}
        peer = us.get("bottleneck", us.get("pandas"))
        ratio_txt = f"{us['contract'] / peer:.2f}" if peer else ""
        layout = f"{groups}" + (" fixed" if fixed else "")
        lines.append(f"| {label} | {n} | {layout} | {us['contract']:.1f} | {us['compute']:.1f} | "
                     f"{us.get('bottleneck', float('nan')):.1f} | {us.get('pandas', float('nan')):.1f} | {ratio_txt} |")
    return lines


def main():
    print("| operator | N | groups | contract | compute | bottleneck | pandas | contract / peer |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for n in (500, 5000):
        for groups, fixed in ((1, True), (20, True), (20, False), (n, False)):
            for line in table(n, groups, fixed):
                print(line, flush=True)


if __name__ == "__main__":
    main()
