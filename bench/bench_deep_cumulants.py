"""Per-row cost of the skewness, kurtosis and k-th moment rotations.

Each operator is driven row by row through the rotation call contract
(`op(row, context=ctx)`) and its kernel is called alone (`_dispatch_*` from a
Python loop with prepared arrays), beside whole-matrix pandas rolling
skew / kurt / var and bottleneck move_var over the same data, their time
divided by the row count. pandas' skewness and kurtosis are the
bias-corrected sample forms, the same single pass of power sums; the order-2
moment is the population variance, as bottleneck's move_var(ddof=0).
Candidates run interleaved after a warm-up round; figures are medians.

    PYTHONPATH=python python bench/bench_deep_cumulants.py
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from _interleave import medians, panel, through_contract
from tallowmere.functions.rotations.longitudinal import deep_cumulants as dc

try:
    import bottleneck as bn
except ImportError:  # optional
    bn = None

WINDOW = 20
OPS = [
    ("LongitudinalSkewness", "_dispatch_skewness", 3, None),
    ("LongitudinalStdSkewness", "_dispatch_std_skewness", 3, None),
    ("LongitudinalKurtosis", "_dispatch_kurtosis", 4, None),
    ("LongitudinalStdKurtosis", "_dispatch_std_kurtosis", 4, None),
    ("LongitudinalMoment", "_dispatch_moment", 2, 2),
    ("LongitudinalMoment", "_dispatch_moment", 2, 3),
]


def maker(cls, k):
    c = getattr(dc, cls)
    return (lambda n: c(WINDOW, n)) if k is None else (lambda n: c(WINDOW, n, k=k))


def kernel_alone(name, nsums, k, data):
    T, N = data.shape
    f = getattr(dc, name)
    rows = [np.ascontiguousarray(r) for r in data]

    def run():
        ring, valid = np.zeros((WINDOW, N)), np.zeros((WINDOW, N), np.uint8)
        sums = [np.zeros(N) for _ in range(nsums)]
        nobs, out = np.zeros(N, np.int64), np.empty(N)
        extra = () if k is None else (k,)
        count = 0
        for t in range(T):
            f(rows[t], ring, valid, *sums, nobs, out, N, WINDOW, t % WINDOW, count, *extra)
            count = min(count + 1, WINDOW)
    return run


def main():
    print(f"window {WINDOW}; microseconds per row (medians of interleaved runs)")
    for N, T in [(500, 2000), (5000, 300)]:
        data = panel(T, N)
        df = pd.DataFrame(data)
        candidates = {
            "pandas rolling skew": lambda: df.rolling(WINDOW, min_periods=3).skew(),
            "pandas rolling kurt": lambda: df.rolling(WINDOW, min_periods=4).kurt(),
            "pandas rolling var(ddof=0)": lambda: df.rolling(WINDOW, min_periods=1).var(ddof=0),
        }
        if bn is not None:
            candidates["bottleneck move_var(ddof=0)"] = lambda: bn.move_var(data, WINDOW, min_count=1, axis=0)
        labels = []
        for cls, kernel, nsums, k in OPS:
            label = cls if k is None else f"{cls} k={k}"
            labels.append(label)
            candidates[label + " contract"] = through_contract(maker(cls, k), data)
            candidates[label + " kernel"] = kernel_alone(kernel, nsums, k, data)
        t = {label: v / T * 1e6 for label, v in medians(candidates, rounds=5 if N == 500 else 3).items()}
        print(f"\nN={N}, T={T}")
        print(f"{'operator':32s} {'contract':>10s} {'kernel':>10s}")
        for label in labels:
            print(f"{label:32s} {t[label + ' contract']:10.2f} {t[label + ' kernel']:10.2f}")
        for label in [c for c in candidates if not c.endswith(("contract", "kernel"))]:
            print(f"{label:32s} {t[label]:10.2f}")


if __name__ == "__main__":
    main()
