"""Per-row cost of the tick rotations.

Each operator is driven row by row through the rotation call contract
(`op(row, context=ctx)`), beside its kernel alone (the module's `_dispatch_*`
function called from a Python loop with the operator's own arrays), and
beside whole-matrix peers over the same data divided by the row count:
bottleneck's moving sums and means and pandas' rolling sums of the same
flags and values.

    PYTHONPATH=python python bench/bench_ticks.py
"""

from __future__ import annotations

import inspect

import numpy as np
import pandas as pd

import bottleneck as bn
from _window_bench import WINDOW, contract_runner, report
from tallowmere.functions.rotations.longitudinal import ticks as tk

W = WINDOW


def kernel_runner(name, data):
    """The operator's kernel alone, over a fresh instance's arrays."""
    T, N = data.shape
    rows = [np.ascontiguousarray(r) for r in data]
    probe = tk.TICK_ROTATIONS[name]["factory"](W, N)
    kernel = getattr(tk, {"longitudinal_nulls_sum": "_dispatch_nulls_sum"}.get(
        name, "_dispatch_tick_pct" if hasattr(probe, "_kind") else "_dispatch_" + name[len("longitudinal_"):]))
    params = list(inspect.signature(kernel).parameters)
    arrays = params[1:params.index("N")]  # after x
    kind = [probe._kind_code] if "kind_code" in params else []

    def run():
        op = tk.TICK_ROTATIONS[name]["factory"](W, N)
        state = [op._output_buf if a == "out" else getattr(op, "_" + a) for a in arrays]
        count = 0
        for t in range(T):
            kernel(rows[t], *state, N, W, t % W, count, *kind)
            count = min(count + 1, W)
    return run


def frame(d):
    return pd.DataFrame(d)


def moving_sum(flags):
    return {"bn": lambda d: lambda: bn.move_sum(flags(d), W, min_count=1, axis=0),
            "pandas": lambda d: lambda: frame(flags(d)).rolling(W, min_periods=1).sum()}


def diff(d):
    return np.diff(d, axis=0, prepend=np.nan)


def rsi_peer(d):
    r = diff(d) / np.roll(d, 1, axis=0)
    g = bn.move_mean(np.where(r > 0, r, np.nan), W, min_count=1, axis=0)
    loss = bn.move_mean(np.where(r < 0, -r, np.nan), W, min_count=1, axis=0)
    return 100.0 - 100.0 / (1.0 + g / loss)


CASES = [
    ("longitudinal_nulls_sum", moving_sum(lambda d: np.isnan(d).astype(np.float64))),
    ("longitudinal_count_upticks", moving_sum(lambda d: (diff(d) > 0).astype(np.float64))),
    ("longitudinal_count_nettick", moving_sum(lambda d: np.sign(diff(d)))),
    ("longitudinal_count_ratiotick", {"bn": lambda d: lambda: bn.move_sum((diff(d) > 0) * 1.0, W, axis=0)
                                      / bn.move_sum((diff(d) < 0) * 1.0, W, axis=0)}),
    ("longitudinal_sum_upticks", moving_sum(lambda d: d)),
    ("longitudinal_sum_downticks", moving_sum(np.abs)),
    ("longitudinal_count_upticks_pct", {"bn": lambda d: lambda: bn.move_sum((diff(d) > 0) * 1.0, W, axis=0)
                                        / bn.move_sum(~np.isnan(d) * 1.0, W, axis=0)}),
    ("longitudinal_sum_nettick_pct", {"bn": lambda d: lambda: bn.move_sum(d, W, min_count=1, axis=0)
                                      / bn.move_sum(np.abs(d), W, min_count=1, axis=0)}),
    ("longitudinal_rsi", {"bn": lambda d: lambda: rsi_peer(d)}),
    ("longitudinal_turnover_rate",
     {"bn": lambda d: lambda: bn.move_mean(np.abs(diff(d) / np.roll(d, 1, axis=0)), W, min_count=1, axis=0),
      "pandas": lambda d: lambda: frame(d).pct_change(fill_method=None).abs().rolling(W, min_periods=1).mean()}),
]


def main():
    cases = []
    for name, peers in CASES:
        make = tk.TICK_ROTATIONS[name]["factory"]
        build = {"contract": lambda d, m=make: contract_runner(m, d), "kernel": lambda d, n=name: kernel_runner(n, d)}
        build.update(peers)
        cases.append((name, build))
    with np.errstate(all="ignore"):
        report("Tick rotations", cases)


if __name__ == "__main__":
    main()
