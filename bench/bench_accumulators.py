"""Per-row cost of the accumulator rotations.

Each operator is driven row by row through the rotation call contract
(`op(row, context=ctx)`), beside its kernel called directly (`_dispatch_*`
with prepared arrays) and beside whole-matrix pandas rolling and bottleneck
move_* over the same data (their cost divided by the row count).

    PYTHONPATH=python python bench/bench_accumulators.py
"""

from __future__ import annotations

import time

import numpy as np
import pandas as pd

from tallowmere.functions.rotations.longitudinal import accumulators as acc

try:
    import bottleneck as bn
except ImportError:  # optional
    bn = None

WINDOW = 20
OPS = [
    ("LongitudinalSum", "_dispatch_sum", False),
    ("LongitudinalMean", "_dispatch_mean", False),
    ("LongitudinalStd", "_dispatch_std", True),
    ("LongitudinalZscore", "_dispatch_zscore", True),
    ("LongitudinalTstat", "_dispatch_tstat", True),
    ("LongitudinalMeanOverVar", "_dispatch_mean_over_var", True),
    ("LongitudinalInverseStd", "_dispatch_inverse_std", True),
    ("LongitudinalSumDivideScalar", "_dispatch_sum_divide_scalar", False),
]


class Ctx:
    def __init__(self, veil):
        self.roster_veil = veil
        self.current_day_index = 0


def best(fn, repeat=3):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def contract(cls, data, ctx):
    T, N = data.shape
    op = getattr(acc, cls)(WINDOW, N)

    def run():
        for t in range(T):
            ctx.current_day_index = t
            op(data[t], context=ctx)
    return best(run) / T


def kernel(name, var, data):
    T, N = data.shape
    f = getattr(acc, name)
    ring = np.zeros((WINDOW, N))
    valid = np.zeros((WINDOW, N), np.uint8)
    rsum, rsq, nobs, out = np.zeros(N), np.zeros(N), np.zeros(N, np.int64), np.empty(N)
    rows = [np.ascontiguousarray(r) for r in data]

    def run():
        count = 0
        for t in range(T):
            pos = t % WINDOW
            if var:
                f(rows[t], ring, valid, rsum, rsq, nobs, out, N, WINDOW, pos, count)
            elif name == "_dispatch_sum_divide_scalar":
                f(rows[t], ring, valid, rsum, nobs, out, N, WINDOW, pos, count, 2.0)
            else:
                f(rows[t], ring, valid, rsum, nobs, out, N, WINDOW, pos, count)
            count = min(count + 1, WINDOW)
    return best(run) / T


def main():
    print(f"window {WINDOW}; microseconds per row")
    for N, T in [(500, 4000), (5000, 1000)]:
        rng = np.random.default_rng(0)
        data = rng.normal(size=(T, N))
        data[rng.random((T, N)) < 0.1] = np.nan
        ctx = Ctx(np.ones((T, N), np.uint8))
        df = pd.DataFrame(data)
        ref = {
            "pandas sum": best(lambda: df.rolling(WINDOW, min_periods=1).sum()) / T,
            "pandas mean": best(lambda: df.rolling(WINDOW, min_periods=1).mean()) / T,
            "pandas std": best(lambda: df.rolling(WINDOW, min_periods=2).std()) / T,
        }
        if bn is not None:
            ref["bottleneck move_sum"] = best(lambda: bn.move_sum(data, WINDOW, min_count=1, axis=0)) / T
            ref["bottleneck move_mean"] = best(lambda: bn.move_mean(data, WINDOW, min_count=1, axis=0)) / T
            ref["bottleneck move_std"] = best(lambda: bn.move_std(data, WINDOW, min_count=2, axis=0, ddof=1)) / T
        print(f"\nN={N}, T={T}")
        print(f"{'operator':30s} {'contract':>10s} {'kernel':>10s} {'ratio':>7s}")
        for cls, name, var in OPS:
            c = contract(cls, data, ctx) * 1e6
            k = kernel(name, var, data) * 1e6
            print(f"{cls:30s} {c:10.2f} {k:10.2f} {c / k:7.2f}")
        for label, v in ref.items():
            print(f"{label:30s} {v * 1e6:10.2f}")


if __name__ == "__main__":
    main()
