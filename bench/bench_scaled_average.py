"""Per-row cost of the weighted-average rotations.

Each operator runs row by row through the rotation call contract
(`op(row, ..., context=ctx)`) and its kernel alone (`_dispatch_*` from a
Python loop on prepared arrays), beside whole-matrix peers, their time
divided by the row count: pandas rolling with a compiled (numba) weighted
mean per window, the same statistic as the linear operators; and
bottleneck's moving mean over the same window, the nearest statistic it
has. The bucketed operators use buckets 1..N in random order (effective
windows from 2 to the window). Candidates run interleaved after a warm-up
round; figures are medians.

    PYTHONPATH=python python bench/bench_scaled_average.py
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from _row_bench import medians, panel, table, through_contract
from tallowmere.functions.rotations.longitudinal import scaled_average as sa

try:
    import bottleneck as bn
except ImportError:  # optional
    bn = None

WINDOW = 20


def linear_weighted_mean(values):
    # the value k rows back weighs WINDOW - k; missing values drop out
    n = len(values)
    num = 0.0
    den = 0.0
    for j in range(n):
        v = values[j]
        if v == v:
            w = WINDOW - (n - 1 - j)
            num += w * v
            den += w
    return num / den if den > 0 else np.nan


def kernel(name, data, buckets):
    T, N = data.shape
    f = getattr(sa, name)
    rows = [np.ascontiguousarray(r) for r in data]
    brows = [np.ascontiguousarray(r) for r in buckets]
    ring, valid = np.zeros((WINDOW, N)), np.zeros((WINDOW, N), np.uint8)
    wsum, rsum, wvalid = np.zeros(N), np.zeros(N), np.zeros(N)
    pic, nobs, out = np.zeros(N, np.int64), np.zeros(N, np.int64), np.empty(N)

    def run():
        count = 0
        for t in range(T):
            pos = t % WINDOW
            if name == "_dispatch_linear_decay":
                f(rows[t], ring, valid, wsum, rsum, wvalid, pic, nobs, out, N, WINDOW, pos, count, 210.0)
            elif name == "_dispatch_linear_scaled_average_raw":
                f(rows[t], ring, valid, wsum, rsum, wvalid, pic, nobs, out, N, WINDOW, pos, count)
            elif name == "_dispatch_bucket_linear":
                f(rows[t], brows[t], ring, valid, pic, nobs, out, N, WINDOW, 2, pos, count)
            else:
                f(rows[t], brows[t], ring, valid, pic, nobs, out, N, WINDOW, 2, pos, count, 2.0)
            count = min(count + 1, WINDOW)
    return run


OPS = [("LongitudinalLinearDecay", "_dispatch_linear_decay", 1),
       ("LongitudinalLinearScaledAverageRaw", "_dispatch_linear_scaled_average_raw", 1),
       ("LongitudinalBucketLinearScaledAverage", "_dispatch_bucket_linear", 2),
       ("LongitudinalBucketExpScaledAverage", "_dispatch_bucket_exp", 2)]


def main():
    print(f"window {WINDOW}; microseconds per row; medians of 7 interleaved rounds")
    for N, T in [(500, 4000), (5000, 1000)]:
        data = panel(T, N)
        rng = np.random.default_rng(1)
        buckets = np.array([rng.permutation(N) + 1.0 for _ in range(T)])
        df = pd.DataFrame(data)
        runs = {"pandas rolling weighted mean (numba)": lambda: df.rolling(WINDOW, min_periods=1).apply(
            linear_weighted_mean, raw=True, engine="numba")}
        peers = ["pandas rolling weighted mean (numba)"]
        if bn is not None:
            runs["bottleneck move_mean"] = lambda: bn.move_mean(data, WINDOW, min_count=1, axis=0)
            peers.append("bottleneck move_mean")
        for cls, kname, arity in OPS:
            mats = (data,) if arity == 1 else (data, buckets)
            runs[f"{cls} contract"] = through_contract((lambda c: lambda n: c(WINDOW, n))(getattr(sa, cls)), *mats)
            runs[f"{cls} kernel"] = kernel(kname, data, buckets)
        per_row = {k: v / T for k, v in medians(runs).items()}
        table(f"N={N}, T={T}", per_row, peers)


if __name__ == "__main__":
    main()
