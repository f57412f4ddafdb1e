"""Per-row cost of the paired-window delta and MACD rotations.

Each operator is driven row by row through the rotation call contract
(`op(row, context=ctx)`), beside its kernels alone (the module's
`_dispatch_*` functions called from a Python loop with prepared arrays: both
window updates and the delta, or the MACD update and the operator's own
kernel), and beside whole-matrix peers over the same data divided by the row
count: bottleneck's moving windows and pandas' rolling and exponentially
weighted statistics, the same statistic for both windows and subtracted.

    PYTHONPATH=python python bench/bench_dual_span.py
"""

from __future__ import annotations

import numpy as np
import pandas as pd

import bottleneck as bn
from _window_bench import WINDOW, contract_runner, report
from tallowmere.functions.rotations.longitudinal import dual_span as ds

W1, W2 = WINDOW, 5
SORTED = ("min", "max", "median")


def delta_kernels(kinds, data):
    """Both windows' updates and the delta, one Python call each per row."""
    T, N = data.shape
    rows = [np.ascontiguousarray(r) for r in data]
    out = np.empty(N)
    k1, k2 = kinds

    def window(w, kind):
        return dict(ring=np.zeros((w, N)), valid=np.zeros((w, N), np.uint8), rsum=np.zeros(N), rsq=np.zeros(N),
                    nobs=np.zeros(N, np.int64), srt=np.zeros((N, w)), lens=np.zeros(N, np.int64), w=w,
                    sorted=kind in SORTED, stat=np.empty(N))

    def feed(s, x, t):
        pos, count = t % s["w"], min(t, s["w"])
        if s["sorted"]:
            ds._dispatch_update_ring_sorted(x, s["ring"], s["valid"], s["rsum"], s["rsq"], s["nobs"], s["srt"],
                                            s["lens"], N, s["w"], pos, count)
        else:
            ds._dispatch_update_ring(x, s["ring"], s["valid"], s["rsum"], s["rsq"], s["nobs"], N, s["w"], pos, count)

    def statistic(s, kind):
        if kind in SORTED:
            ds._dispatch_sorted_stat_output(s["srt"], s["lens"], s["stat"], N, s["w"], SORTED.index(kind))
        else:
            np.divide(s["rsum"], np.maximum(s["nobs"], 1), out=s["stat"])

    def run():
        a, b = window(W1, k1), window(W2, k2)
        for t in range(T):
            x = rows[t]
            feed(a, x, t)
            feed(b, x, t)
            if kinds == ("mean", "mean"):
                ds._dispatch_delta_mean_mean(x, a["rsum"], a["nobs"], b["rsum"], b["nobs"], out, N, W1, W2)
            elif kinds == ("std", "std"):
                ds._dispatch_delta_std_std(x, a["rsum"], a["rsq"], a["nobs"], b["rsum"], b["rsq"], b["nobs"], out,
                                           N, W1, W2)
            else:
                statistic(a, k1)
                statistic(b, k2)
                ds._dispatch_delta_two_stats(x, a["stat"], a["nobs"], b["stat"], b["nobs"], out, N, W1, W2)
    return run


def macd_kernels(kind, data):
    T, N = data.shape
    rows = [np.ascontiguousarray(r) for r in data]
    op = ds.LongitudinalMacdSignalLineDeltaCount(W1, N)
    a_s, l_s, a_f, l_f = op._alpha_slow, op._lambda_slow, op._alpha_fast, op._lambda_fast
    a_g, l_g, H = op._alpha_signal, op._lambda_signal, op._window_hist

    def run():
        acc = [np.zeros(N) for _ in range(6)]
        macd, out = np.empty(N), np.empty(N)
        signs, valid = np.zeros((H, N)), np.zeros((H, N), np.uint8)
        rsum, vcount = np.zeros(N), np.zeros(N, np.int64)
        for t in range(T):
            ds._dispatch_macd_pair_update(rows[t], acc[0], acc[1], acc[2], acc[3], macd, a_s, l_s, a_f, l_f, N)
            if kind == "signal":
                ds._dispatch_signal_line(macd, acc[4], acc[5], out, a_g, l_g, N)
            elif kind == "histogram":
                ds._dispatch_histogram(macd, acc[4], acc[5], out, a_g, l_g, N)
            elif kind == "count":
                ds._dispatch_histogram_sign_sum(macd, acc[4], acc[5], signs, valid, rsum, vcount, out, a_g, l_g, N,
                                                H, t % H, min(t, H))
    return run


BN = {"mean": bn.move_mean, "median": bn.move_median, "min": bn.move_min, "max": bn.move_max,
      "std": lambda d, w, **kw: bn.move_std(d, w, ddof=1, **kw)}


def bn_delta(kinds):
    k1, k2 = kinds
    return lambda d: lambda: BN[k1](d, W1, min_count=1, axis=0) - BN[k2](d, W2, min_count=1, axis=0)


def pandas_delta(kinds):
    def stat(frame, w, kind):
        roll = frame.rolling(w, min_periods=1)
        return roll.std(ddof=1) if kind == "std" else getattr(roll, kind)()
    return lambda d: lambda: stat(pd.DataFrame(d), W1, kinds[0]).values - stat(pd.DataFrame(d), W2, kinds[1]).values


def ewm(frame, span):
    return frame.ewm(span=span, adjust=True, ignore_na=False).mean()


def pandas_macd(kind):
    def run(d):
        frame = pd.DataFrame(d)
        macd = ewm(frame, 12) - ewm(frame, W1)
        if kind == "macd":
            return macd.values
        # pandas carries the last mean over a missing row; the operators' MACD
        # is missing there and the signal line skips it, so mask it to match.
        macd = macd.where(frame.notna())
        signal = ewm(macd, 9)
        if kind == "signal":
            return signal.values
        hist = macd - signal
        return hist.values if kind == "histogram" else np.sign(hist).rolling(5, min_periods=1).sum().values
    return lambda d: lambda: run(d)


def main():
    cases = []
    for name, (cls_name, kinds) in {
        "longitudinal_dual_span_delta_mean": ("LongitudinalDualSpanDeltaMean", ("mean", "mean")),
        "longitudinal_dual_span_delta_std": ("LongitudinalDualSpanDeltaStd", ("std", "std")),
        "longitudinal_dual_span_delta_median": ("LongitudinalDualSpanDeltaMedian", ("median", "median")),
        "longitudinal_dual_span_delta_min": ("LongitudinalDualSpanDeltaMin", ("min", "min")),
        "longitudinal_dual_span_delta_mean_median": ("LongitudinalDualSpanDeltaMeanMedian", ("mean", "median")),
        "longitudinal_dual_span_delta_max_mean": ("LongitudinalDualSpanDeltaMaxMean", ("max", "mean")),
    }.items():
        cls = getattr(ds, cls_name)
        cases.append((cls_name, {"contract": lambda d, c=cls: contract_runner(lambda w, n: c(w, n, W2), d),
                                 "kernel": lambda d, k=kinds: delta_kernels(k, d),
                                 "bn": bn_delta(kinds), "pandas": pandas_delta(kinds)}))
    for cls_name, kind in [("LongitudinalMacd", "macd"), ("LongitudinalMacdSignalLine", "signal"),
                           ("LongitudinalMacdSignalLineDelta", "histogram"),
                           ("LongitudinalMacdSignalLineDeltaCount", "count")]:
        cls = getattr(ds, cls_name)
        cases.append((cls_name, {"contract": lambda d, c=cls: contract_runner(lambda w, n: c(w, n), d),
                                 "kernel": lambda d, k=kind: macd_kernels(k, d), "pandas": pandas_macd(kind)}))
    with np.errstate(all="ignore"):
        report(f"Paired-window delta (window2 {W2}) and MACD (slow {W1}, fast 12, signal 9, window_hist 5) rotations",
               cases)


if __name__ == "__main__":
    main()
