"""Per-row cost of the deque rotations.

Each operator is driven row by row through the rotation call contract
(`op(row, context=ctx)`), beside its kernels alone (`_dispatch_update` and
the output kernel called from a Python loop with prepared arrays), and beside
bottleneck's and pandas' moving windows over the whole matrix (divided by the
row count) computing the same statistic.

    PYTHONPATH=python python bench/bench_deques.py
"""

from __future__ import annotations

import numpy as np
import pandas as pd

import bottleneck as bn
from _window_bench import WINDOW, contract_runner, report
from tallowmere.functions.rotations.longitudinal import deques as dq

W = WINDOW


def kernel_runner(op_cls, output, data):
    T, N = data.shape
    rows = [np.ascontiguousarray(r) for r in data]
    out = np.empty(N)

    def run():
        op = op_cls(W, N)
        win = [op._ring, op._nan_ring, op._nan_count, op._per_inst_count, op._min_deq_ts, op._min_deq_front,
               op._min_deq_back, op._min_deq_size, op._max_deq_ts, op._max_deq_front, op._max_deq_back,
               op._max_deq_size]
        mn = [op._min_deq_ts, op._min_deq_front, op._min_deq_size]
        mx = [op._max_deq_ts, op._max_deq_front, op._max_deq_size]
        kernel = getattr(dq, output)
        count = 0
        for t in range(T):
            x = rows[t]
            dq._dispatch_update(x, *win, N, W, t % W, t, count)
            count = min(count + 1, W)
            if output in ("_dispatch_min_output",):
                kernel(x, op._ring, op._nan_count, op._per_inst_count, *mn, out, N, W)
            elif output in ("_dispatch_max_output", "_dispatch_drawdown"):
                kernel(x, op._ring, op._nan_count, op._per_inst_count, *mx, out, N, W)
            elif output.endswith("minmax_resize"):
                kernel(x, op._ring, op._nan_count, op._per_inst_count, *mn, *mx, out, N, W)
            elif output == "_dispatch_argmin_distance":
                kernel(x, op._nan_count, op._per_inst_count, *mn, out, N, W, t)
            elif output == "_dispatch_argmax_distance":
                kernel(x, op._nan_count, op._per_inst_count, *mx, out, N, W, t)
            else:
                kernel(x, op._nan_count, op._per_inst_count, *mn, *mx, out, N, W, t)
    return run


def bn_extremes(data):
    return bn.move_min(data, W, min_count=1, axis=0), bn.move_max(data, W, min_count=1, axis=0)


PEERS = {
    "LongitudinalMin": {"bn": lambda d: lambda: bn.move_min(d, W, min_count=1, axis=0),
                        "pandas": lambda d: lambda: pd.DataFrame(d).rolling(W, min_periods=1).min()},
    "LongitudinalMax": {"bn": lambda d: lambda: bn.move_max(d, W, min_count=1, axis=0),
                        "pandas": lambda d: lambda: pd.DataFrame(d).rolling(W, min_periods=1).max()},
    "LongitudinalDrawdown": {
        "bn": lambda d: lambda: (lambda m: (d - m) / m)(bn.move_max(d, W, min_count=1, axis=0)),
        "pandas": lambda d: lambda: (lambda m: (d - m) / m)(pd.DataFrame(d).rolling(W, min_periods=1).max().values)},
    "LongitudinalArgmaxDistance": {"bn": lambda d: lambda: bn.move_argmax(d, W, min_count=1, axis=0)},
    "LongitudinalArgminDistance": {"bn": lambda d: lambda: bn.move_argmin(d, W, min_count=1, axis=0)},
    "LongitudinalMinmaxResize": {
        "bn": lambda d: lambda: (lambda lo, hi: (d - lo) / (hi - lo))(*bn_extremes(d))},
    "LongitudinalSignedMinmaxResize": {
        "bn": lambda d: lambda: (lambda lo, hi: 2.0 * (d - lo) / (hi - lo) - 1.0)(*bn_extremes(d))},
    "LongitudinalMinmaxPositionRatio": {
        "bn": lambda d: lambda: (bn.move_argmin(d, W, min_count=1, axis=0) + 1.0)
        / (bn.move_argmax(d, W, min_count=1, axis=0) + 1.0)},
    "LongitudinalMinmaxPositionDelta": {
        "bn": lambda d: lambda: bn.move_argmin(d, W, min_count=1, axis=0) - bn.move_argmax(d, W, min_count=1, axis=0)},
}
KERNELS = {
    "LongitudinalMin": "_dispatch_min_output", "LongitudinalMax": "_dispatch_max_output",
    "LongitudinalDrawdown": "_dispatch_drawdown", "LongitudinalArgmaxDistance": "_dispatch_argmax_distance",
    "LongitudinalArgminDistance": "_dispatch_argmin_distance", "LongitudinalMinmaxResize": "_dispatch_minmax_resize",
    "LongitudinalSignedMinmaxResize": "_dispatch_signed_minmax_resize",
    "LongitudinalMinmaxPositionRatio": "_dispatch_position_ratio",
    "LongitudinalMinmaxPositionDelta": "_dispatch_position_delta",
}


def main():
    cases = []
    for cls_name, peers in PEERS.items():
        cls = getattr(dq, cls_name)
        build = {"contract": lambda d, c=cls: contract_runner(c, d),
                 "kernel": lambda d, c=cls, k=KERNELS[cls_name]: kernel_runner(c, k, d)}
        build.update(peers)
        cases.append((cls_name, build))
    report("Deque rotations", cases)


if __name__ == "__main__":
    main()
