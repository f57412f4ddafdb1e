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
from _window_bench import WINDOW, contract_runner, report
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


def positive(run_on):
    """A runner over the panel made positive (values around 1), as the
    product and geometric mean are defined on positive inputs."""
    return lambda d: run_on(np.abs(d) * 0.1)


def log_peer(reduce):
    return positive(lambda d: lambda: np.exp(reduce(np.log(d))))


CASES = [
    ("LongitudinalProduct", "_dispatch_product_output",
     {"bn": log_peer(lambda l: bn.move_sum(l, W, min_count=1, axis=0)),
      "pandas": log_peer(lambda l: pd.DataFrame(l).rolling(W, min_periods=1).sum())}),
    ("LongitudinalGeoMean", "_dispatch_geo_mean_output",
     {"bn": log_peer(lambda l: bn.move_mean(l, W, min_count=1, axis=0)),
      "pandas": log_peer(lambda l: pd.DataFrame(l).rolling(W, min_periods=1).mean())}),
]


def main():
    cases = []
    for cls_name, output, peers in CASES:
        build = {"contract": positive(lambda d, c=getattr(lg, cls_name): contract_runner(c, d)),
                 "kernel": positive(lambda d, k=output: kernel_runner(k, d))}
        build.update(peers)
        cases.append((cls_name, build))
    with np.errstate(all="ignore"):
        report("Logarithmic rotations", cases)


if __name__ == "__main__":
    main()
