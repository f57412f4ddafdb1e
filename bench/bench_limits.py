"""Per-row cost of the limit rotations.

Each operator is driven row by row through the rotation call contract
(`op(row, context=ctx)`), beside its step alone (`compute` called from a
Python loop with the operator's own buffers). The limit rotations carry a
state that depends on every earlier row, so whole-matrix peers exist only
for the lag blend (plain numpy over the lagged matrix); the module's
`_dispatch_limit` clip is timed beside numpy's `clip`.

    PYTHONPATH=python python bench/bench_limits.py
"""

from __future__ import annotations

import numpy as np

from _window_bench import WINDOW, Ctx, median_per_row, panel, SIZES, ROUNDS
from tallowmere.functions.rotations.longitudinal import limits as lm

W = WINDOW
NAMES = ["longitudinal_limit", "longitudinal_limit_change_target", "longitudinal_rate_limited",
         "longitudinal_limit_change_sign_absolute", "longitudinal_lag_blend", "longitudinal_bucket_exp_lag_blend",
         "longitudinal_limit_dependent_change", "longitudinal_rate_limited_dependent"]


def inputs(name, data):
    rows = [np.ascontiguousarray(r) for r in data]
    if lm.LIMITS_ROTATIONS[name]["arity"] == 1:
        return [[r] for r in rows]
    second = np.abs(data) if "dependent" in name else np.floor(np.abs(data - 10.0) * 4.0)
    return [[r, np.ascontiguousarray(s)] for r, s in zip(rows, second)]


def contract(name, data):
    T, N = data.shape
    ctx, rows = Ctx(np.ones((T, N), np.uint8)), inputs(name, data)

    def run():
        op = lm.LIMITS_ROTATIONS[name]["factory"](W, N, limit=0.05, bound=0.05, change=0.02)
        for t in range(T):
            ctx.current_day_index = t
            op(*rows[t], context=ctx)
    return run


def step(name, data):
    T, N = data.shape
    rows = inputs(name, data)

    def run():
        op = lm.LIMITS_ROTATIONS[name]["factory"](W, N, limit=0.05, bound=0.05, change=0.02)
        out = op._output_buf
        for t in range(T):
            op.compute(rows[t], None, None, out, N)
    return run


def clip_kernel(data):
    T, N = data.shape
    rows = [np.ascontiguousarray(r) for r in data]

    def run():
        prev, init, out = np.full(N, np.nan), np.zeros(N, np.uint8), np.empty(N)
        for t in range(T):
            lm._dispatch_limit(rows[t], prev, init, out, N, 10.0)
    return run


def main():
    print(f"Limit rotations; microseconds per row (median of {ROUNDS} interleaved rounds)")
    for N, T in SIZES:
        data = panel(N, T)
        print(f"\nN={N}, T={T}")
        print(f"{'operator':44s} {'contract':>9s} {'compute':>9s}  peer (us/row, contract/peer)")
        with np.errstate(all="ignore"):
            for name in NAMES:
                runners = {"contract": contract(name, data), "step": step(name, data)}
                if name == "longitudinal_lag_blend":
                    runners["numpy"] = lambda d=data: 0.5 * d[:-1] + 0.5 * d[1:]
                got = median_per_row(runners, T)
                peer = f"numpy {got['numpy']:.2f} ({got['contract'] / got['numpy']:.2f}x)" if "numpy" in got else ""
                print(f"{name:44s} {got['contract']:9.2f} {got['step']:9.2f}  {peer}")
            got = median_per_row({"kernel": clip_kernel(data), "numpy": lambda d=data: np.clip(d, -10.0, 10.0)}, T)
            print(f"{'_dispatch_limit (kernel) / numpy clip':44s} {got['kernel']:9.2f} {'':9s}  "
                  f"numpy {got['numpy']:.2f} ({got['kernel'] / got['numpy']:.2f}x)")


if __name__ == "__main__":
    main()
