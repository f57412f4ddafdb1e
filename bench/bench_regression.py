"""Per-row cost of the regression rotations.

Each operator is driven row by row through the rotation call contract
(`op(a_row, b_row, context=ctx)`) and its kernels are called alone (the
module's `_dispatch_*` functions from a Python loop with prepared arrays),
beside whole-matrix peers that compute the same statistic over the (T, N)
matrices, their time divided by the row count: pandas rolling cov / corr /
var (the sample moments over the pairs), bottleneck move_mean / move_min /
move_max / move_rank over each input (the ratios divide the two results;
move_rank's rank is a different scale, the same windowed work), and for the
slope the sum of its W lagged differences in numpy. Candidates run
interleaved after a warm-up round; figures are medians.

    PYTHONPATH=python python bench/bench_regression.py
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from _interleave import Ctx, medians, panel
from tallowmere.functions.rotations.longitudinal import regression as rg

try:
    import bottleneck as bn
except ImportError:  # optional
    bn = None

WINDOW = 20


def contract(cls, a, b, **kw):
    T, N = a.shape
    ctx = Ctx(np.ones((T, N), np.uint8))
    ra, rb = [np.ascontiguousarray(r) for r in a], [np.ascontiguousarray(r) for r in b]
    one = cls is rg.LongitudinalSlope

    def run():
        op = cls(WINDOW, N, **kw)
        for t in range(T):
            ctx.current_day_index = t
            if one:
                op(ra[t], context=ctx)
            else:
                op(ra[t], rb[t], context=ctx)
    return run


def kernel_loop(cls, a, b, step):
    """`step(op, arrays, t, pos, count, out)` once per row on a fresh
    instance's own arrays."""
    T, N = a.shape
    ra, rb = [np.ascontiguousarray(r) for r in a], [np.ascontiguousarray(r) for r in b]

    def run():
        op = cls(WINDOW, N)
        arrays = {k: getattr(op, "_" + k) for k in type(op)._STATE_KEYS if k not in ("head", "count")}
        out = np.empty(N)
        count = 0
        for t in range(T):
            step(op, arrays, ra[t], rb[t], t, t % WINDOW, count, out)
            count = min(count + 1, WINDOW)
    return run


def pair_kernels(code):
    keys = [k for k in rg._TwoInputBase._ARRAY_KEYS]

    def step(op, m, x, y, t, pos, count, out):
        N = x.shape[0]
        rg._dispatch_two_input_evict_insert(x, y, *[m[k] for k in keys], N, WINDOW, pos, count)
        rg._dispatch_regression_stat_output(x, y, m["sum_a"], m["sum_b"], m["sum_sq_a"], m["sum_sq_b"],
                                            m["sum_ab"], m["nobs_pair"], out, N, code)
    return step


def evict_only(op, m, x, y, t, pos, count, out):
    rg._dispatch_two_input_evict_insert(x, y, *[m[k] for k in rg._TwoInputBase._ARRAY_KEYS], x.shape[0],
                                        WINDOW, pos, count)


def owscan(mode):
    def step(op, m, x, y, t, pos, count, out):
        rg._two_input_compute_owscan(op, [x, y], out, x.shape[0], mode)
    return step


DEQUE = ["ring_a_raw", "ring_b_raw", "valid_a_ring", "valid_b_ring", "sum_a_ind", "sum_b_ind", "nobs_a", "nobs_b",
         *[f"extreme_{s}_deq_{k}" for s in "ab" for k in ("ts", "front", "back", "size")]]
AMGM = ["ring_a_raw", "ring_b_raw", "valid_a_ring", "valid_b_ring", "sum_a_ind", "sum_b_ind", "nobs_a", "nobs_b",
        "sorted_a", "sorted_b", "sorted_a_lens", "sorted_b_lens"]


def extreme(code):
    def step(op, m, x, y, t, pos, count, out):
        rg._dispatch_composite_extreme_ratio_deque_update(x, y, *[m[k] for k in DEQUE], out, x.shape[0], WINDOW,
                                                          pos, count, t, code)
    return step


def amgm(op, m, x, y, t, pos, count, out):
    rg._dispatch_amgm_rank_delta_sorted_update(x, y, *[m[k] for k in AMGM], out, x.shape[0], WINDOW, pos, count)


def slope(op, m, x, y, t, pos, count, out):
    rg._dispatch_slope_update(x, m["ring"], m["valid_ring"], op._reciprocal_lags, out, x.shape[0], WINDOW, pos,
                              count)


def numpy_slope(a):
    out = np.zeros_like(a)
    for i in range(1, WINDOW + 1):
        lagged = np.full_like(a, np.nan)
        lagged[i:] = a[:-i]
        out += np.nan_to_num((a - lagged) / i)
    return out


OPS = [
    ("LongitudinalCovariance", pair_kernels(0)),
    ("LongitudinalCorrelation", pair_kernels(1)),
    ("LongitudinalRegressionBeta", pair_kernels(2)),
    ("LongitudinalRegressionYEst", pair_kernels(4)),
    ("LongitudinalRegressionRSquared", pair_kernels(6)),
    ("LongitudinalForwardRegressionYEst", None),
    ("LongitudinalCompositeMeanRatio", evict_only),
    ("LongitudinalCoskewness", owscan("coskewness")),
    ("LongitudinalCokurtosis", owscan("cokurtosis")),
    ("LongitudinalCompositeMinRatio", extreme(0)),
    ("LongitudinalCompositeMaxRatio", extreme(1)),
    ("LongitudinalAmgmOrderDelta", amgm),
    ("LongitudinalSlope", slope),
]


def peers(a, b):
    da, db = pd.DataFrame(a), pd.DataFrame(b)
    p = {
        "pandas rolling cov": lambda: da.rolling(WINDOW, min_periods=2).cov(db),
        "pandas rolling corr": lambda: da.rolling(WINDOW, min_periods=2).corr(db),
        "pandas cov / var (beta)": lambda: da.rolling(WINDOW, min_periods=2).cov(db) / db.rolling(
            WINDOW, min_periods=2).var(),
        "pandas mean / mean": lambda: da.rolling(WINDOW, min_periods=1).mean() / db.rolling(
            WINDOW, min_periods=1).mean(),
        "pandas min / min": lambda: da.rolling(WINDOW, min_periods=1).min() / db.rolling(WINDOW, min_periods=1).min(),
        "numpy lagged differences (slope)": lambda: numpy_slope(a),
    }
    if bn is not None:
        p["bn move_mean / move_mean"] = lambda: bn.move_mean(a, WINDOW, min_count=1, axis=0) / bn.move_mean(
            b, WINDOW, min_count=1, axis=0)
        p["bn move_min / move_min"] = lambda: bn.move_min(a, WINDOW, min_count=1, axis=0) / bn.move_min(
            b, WINDOW, min_count=1, axis=0)
        p["bn move_max / move_max"] = lambda: bn.move_max(a, WINDOW, min_count=1, axis=0) / bn.move_max(
            b, WINDOW, min_count=1, axis=0)
        p["bn move_rank x2"] = lambda: (bn.move_rank(a, WINDOW, min_count=1, axis=0),
                                        bn.move_rank(b, WINDOW, min_count=1, axis=0))
    return p


def main():
    print(f"window {WINDOW}; microseconds per row (medians of interleaved runs)")
    for N, T in [(500, 1500), (5000, 200)]:
        a, b = panel(T, N, seed=0), panel(T, N, seed=1)
        candidates = dict(peers(a, b))
        for name, kernel in OPS:
            cls = getattr(rg, name)
            kw = {"window_fwd": 5} if name == "LongitudinalForwardRegressionYEst" else {}
            candidates[name + " contract"] = contract(cls, a, b, **kw)
            if kernel is not None:
                candidates[name + " kernel"] = kernel_loop(cls, a, b, kernel)
        t = {k: v / T * 1e6 for k, v in medians(candidates, rounds=5 if N == 500 else 3).items()}
        print(f"\nN={N}, T={T}")
        print(f"{'operator':36s} {'contract':>10s} {'kernel':>10s}")
        for name, _ in OPS:
            k = t.get(name + " kernel")
            print(f"{name:36s} {t[name + ' contract']:10.2f} {'' if k is None else f'{k:10.2f}'}")
        for label in [c for c in candidates if not c.endswith(("contract", "kernel"))]:
            print(f"{label:36s} {t[label]:10.2f}")


if __name__ == "__main__":
    main()
