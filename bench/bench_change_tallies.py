"""Per-row cost of the change-statistic rotations.

Each operator is driven row by row through the rotation call contract
(`op(row, context=ctx)`), and its statistic kernel is called alone on
prepared change rows (`_dispatch_pct_change_*` from a Python loop), beside
the same statistic over the whole matrix: the percentage changes against the
row `window` earlier, then pandas rolling or bottleneck move_* over them,
their time divided by the row count. Candidates run interleaved after a
warm-up round; figures are medians.

    PYTHONPATH=python python bench/bench_change_tallies.py
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from _interleave import medians, panel, through_contract
from tallowmere.functions.rotations.longitudinal import change_tallies as ct

try:
    import bottleneck as bn
except ImportError:  # optional
    bn = None

WINDOW = 20
OPS = [
    ("LongitudinalPctChangeMean", "mean"),
    ("LongitudinalPctChangeStd", "std"),
    ("LongitudinalPctChangeMin", "min"),
    ("LongitudinalPctChangeMax", "max"),
    ("LongitudinalPctChangeMedian", "median"),
]


def changes(data):
    base = data[:-WINDOW]
    with np.errstate(all="ignore"):
        return np.where(base == 0.0, np.nan, (data[WINDOW:] - base) / base)


def kernel_alone(stat, data):
    """The statistic kernel over the change rows (rings kept by the loop)."""
    pct_rows = [np.ascontiguousarray(r) for r in changes(data)]
    N = data.shape[1]
    zeros = np.zeros(N)

    def run():
        ring = np.full((WINDOW, N), np.nan)
        nobs = np.zeros(N, np.int64)
        s, q, out = np.zeros(N), np.zeros(N), np.empty(N)
        sorted_data, lens = np.zeros((N, WINDOW)), np.zeros(N, np.int64)
        code = {"min": 0, "max": 1}.get(stat, 2)
        for c, pct in enumerate(pct_rows):
            pos, full = c % WINDOW, c >= WINDOW
            evicted = ring[pos].copy() if full else zeros
            ring[pos] = pct
            if stat == "mean":
                ct._dispatch_pct_change_mean(pct, evicted, full, s, nobs, out, WINDOW, WINDOW, N)
            elif stat == "std":
                ct._dispatch_pct_change_std(pct, evicted, full, s, q, nobs, out, WINDOW, WINDOW, N)
            else:
                ct._dispatch_pct_change_sorted(pct, evicted, full, sorted_data, lens, out, WINDOW, N, code)
    return run


def whole_matrix(data):
    df = pd.DataFrame(data)

    def pandas_run(stat, **kw):
        return lambda: getattr(df.pct_change(WINDOW, fill_method=None).rolling(WINDOW, min_periods=1), stat)(**kw)
    peers = {f"pandas {stat}": pandas_run(stat) for stat in ("mean", "min", "max", "median")}
    peers["pandas std"] = lambda: df.pct_change(WINDOW, fill_method=None).rolling(WINDOW, min_periods=2).std()
    if bn is not None:
        for stat, f in [("mean", bn.move_mean), ("min", bn.move_min), ("max", bn.move_max),
                        ("median", bn.move_median)]:
            peers[f"bottleneck {stat}"] = (lambda f: lambda: f(changes(data), WINDOW, min_count=1, axis=0))(f)
        peers["bottleneck std"] = lambda: bn.move_std(changes(data), WINDOW, min_count=2, axis=0, ddof=1)
    return peers


def main():
    print(f"window {WINDOW}; microseconds per row (medians of interleaved runs)")
    for N, T in [(500, 2000), (5000, 300)]:
        data = panel(T, N)
        candidates = whole_matrix(data)
        for cls, stat in OPS:
            candidates[cls] = through_contract(lambda n, c=getattr(ct, cls): c(WINDOW, n), data)
            candidates[cls + " kernel"] = kernel_alone(stat, data)
        t = {label: v / T * 1e6 for label, v in medians(candidates, rounds=5 if N == 500 else 3).items()}
        print(f"\nN={N}, T={T}")
        print(f"{'operator':30s} {'contract':>9s} {'kernel':>9s} {'bottleneck':>11s} {'pandas':>9s} "
              f"{'/bn':>6s} {'/pd':>6s}")
        for cls, stat in OPS:
            c, bnt, pdt = t[cls], t.get(f"bottleneck {stat}", float("nan")), t[f"pandas {stat}"]
            print(f"{cls:30s} {c:9.2f} {t[cls + ' kernel']:9.2f} {bnt:11.2f} {pdt:9.2f} "
                  f"{c / bnt:6.2f} {c / pdt:6.2f}")


if __name__ == "__main__":
    main()
