"""Per-row cost of the logarithmic rotations.

Each operator is driven row by row through the rotation call contract
(`op(row, context=ctx)`), beside its kernels alone (`_dispatch_update` and
the output kernel called from a Python loop with prepared arrays), and
beside whole-matrix peers over the same (positive) data divided by the row
count: the exponential of bottleneck's moving sum or mean of the logs, and
the same through pandas' rolling sum or mean.

    PYTHONPATH=python python bench/bench_logarithmic.py
"""

from __future__ import annotations

import numpy as np
import pandas as pd

import bottleneck as bn
from _window_bench import SIZES, WINDOW, contract_runner, median_per_row, panel
from tallowmere.functions.rotations.longitudinal import logarithmic as lg

W = WINDOW


def kernel_runner(output, data):
    T, N = data.shape
    rows = [np.ascontiguousarray(r) for r in data]
    out_kernel = getattr(lg, output)
    out = np.empty(N)

    def run():
        ring = np.zeros((W, N))
        valid, zero, sign = np.zeros((W, N), np.uint8), np.zeros((W, N), np.uint8), np.zeros((W, N), np.int8)
        zc, nc, nobs, rsl = np.zeros(N), np.zeros(N), np.zeros(N, np.int64), np.zeros(N)
        count = 0
        for t in range(T):
            lg._dispatch_update(rows[t], ring, valid, zero, sign, zc, nc, nobs, rsl, N, W, t % W, count)
            out_kernel(rows[t], zc, nc, nobs, rsl, out, N, W)
            count = min(count + 1, W)
    return run


def main():
    cases = [
        ("LongitudinalProduct", "_dispatch_product_output",
         {"bn": lambda d: lambda: np.exp(bn.move_sum(np.log(d), W, min_count=1, axis=0)),
          "pandas": lambda d: lambda: np.exp(pd.DataFrame(np.log(d)).rolling(W, min_periods=1).sum())}),
        ("LongitudinalGeoMean", "_dispatch_geo_mean_output",
         {"bn": lambda d: lambda: np.exp(bn.move_mean(np.log(d), W, min_count=1, axis=0)),
          "pandas": lambda d: lambda: np.exp(pd.DataFrame(np.log(d)).rolling(W, min_periods=1).mean())}),
    ]
    print(f"Logarithmic rotations; window {W}; microseconds per row (median of interleaved rounds)")
    for N, T in SIZES:
        data = np.abs(panel(N, T)) * 0.1 + 0.95       # positive values around 1
        print(f"\nN={N}, T={T}")
        for name, output, peers in cases:
            runners = {"contract": contract_runner(getattr(lg, name), data), "kernel": kernel_runner(output, data)}
            runners.update({k: f(data) for k, f in peers.items()})
            got = median_per_row(runners, T)
            rest = "  ".join(f"{k} {v:.2f} ({got['contract'] / v:.2f}x)" for k, v in got.items()
                             if k not in ("contract", "kernel"))
            print(f"{name:24s} contract {got['contract']:8.2f} kernel {got['kernel']:8.2f}  {rest}")


if __name__ == "__main__":
    main()
