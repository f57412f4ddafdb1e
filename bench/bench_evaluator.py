"""Evaluator row loop against the same loop written in pure Python.

A 10-node signal graph of stateless and rolling operators built on
RotationBase, over T=10000 rows and N=500 instrument slots:

    add(rolling_mean(neg(close), 20), mul(volume, add(close, volume)))

Both loops call the same operator instances with the same arguments (fresh
copies of the children's rows and the context), so the difference is the
evaluator's own per-row bookkeeping.

    PYTHONPATH=python python bench/bench_evaluator.py [T] [N]
"""

from __future__ import annotations

import sys
import time

import numpy as np

from tallowmere.functions.rotations._boilerplate import RotationBase
from tallowmere.simulator_engine.formula_runner import EvaluationContext, evaluate


class Neg(RotationBase):
    _name = "neg"
    arity = 1

    def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
        np.negative(args[0], out=output_buf)
        return 0


class Add(RotationBase):
    _name = "add"
    arity = 2

    def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
        np.add(args[0], args[1], out=output_buf)
        return 0


class Mul(RotationBase):
    _name = "mul"
    arity = 2

    def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
        np.multiply(args[0], args[1], out=output_buf)
        return 0


class RollingMean(RotationBase):
    """Mean of the last `window` rows, kept as a ring and a running sum."""

    _name = "rolling_mean"
    arity = 1

    def __init__(self, window=20, N_alloc=None, **kw):
        super().__init__(N_alloc=N_alloc)
        self.window = int(window)
        self._ring = None
        self._sum = None
        self._count = 0

    @property
    def stateful(self):
        return True

    def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
        x = args[0]
        if self._ring is None:
            self._ring = np.zeros((self.window, N))
            self._sum = np.zeros(N)
        slot = self._count % self.window
        self._sum -= self._ring[slot]
        self._ring[slot] = x
        self._sum += x
        self._count += 1
        if self._count < self.window:
            output_buf[:] = np.nan
        else:
            np.divide(self._sum, self.window, out=output_buf)
        return 0

    def get_state(self):
        return {"count": self._count, "window": self.window}


class Entry:
    def __init__(self, cls, schema=None, stateful=False):
        self.cls, self.param_schema, self.stateful, self.family = cls, schema, stateful, ""


class Registry:
    def __init__(self):
        self.entries = {"neg": Entry(Neg), "add": Entry(Add), "mul": Entry(Mul),
                        "rolling_mean": Entry(RollingMean, [{"name": "window", "type": "int"}], True)}

    def has(self, name):
        return name in self.entries

    def get_entry(self, name):
        return self.entries[name]

    def has_factory(self, name):
        return False

    def create_instance(self, name, **kw):
        return self.entries[name].cls(**kw)


def graph():
    f = lambda n: {"type": "feature", "node": n}  # noqa: E731
    r = lambda n, *c: {"type": "rotation", "node": n, "children": list(c)}  # noqa: E731
    return r("add", r("rolling_mean", r("neg", f("close")), {"type": "int", "node": 20}),
             r("mul", f("volume"), r("add", f("close"), f("volume"))))


def python_loop(features, index, T, N):
    """The same evaluation as a plain Python loop over the same operators."""
    ctx = EvaluationContext(features, index)
    ctx.roster_veil = np.ones((T, N), dtype=np.uint8)
    neg, add1, mul, add2, rm = Neg(), Add(), Mul(), Add(), RollingMean(window=20)
    close, volume = features
    regs = np.zeros((10, N))
    out = np.zeros((T, N))
    for t in range(T):
        ctx.current_day_index = t
        regs[0] = close[t]
        regs[1] = neg(regs[0].copy(), context=ctx)
        regs[2] = 20.0
        regs[3] = rm(regs[1].copy(), context=ctx)
        regs[4] = volume[t]
        regs[5] = close[t]
        regs[6] = volume[t]
        regs[7] = add2(regs[5].copy(), regs[6].copy(), context=ctx)
        regs[8] = mul(regs[4].copy(), regs[7].copy(), context=ctx)
        regs[9] = add1(regs[3].copy(), regs[8].copy(), context=ctx)
        out[t] = regs[9]
    out[:19] = np.nan
    return out


def main():
    T = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    N = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    rng = np.random.default_rng(0)
    features = (rng.normal(size=(T, N)), rng.normal(size=(T, N)) + 2.0)
    index = {"close": 0, "volume": 1}

    best_eval = best_py = float("inf")
    for _ in range(3):
        ctx = EvaluationContext(features, index, registry=Registry())
        t0 = time.perf_counter()
        weights, _ = evaluate(graph(), ctx)
        best_eval = min(best_eval, time.perf_counter() - t0)
        t0 = time.perf_counter()
        ref = python_loop(features, index, T, N)
        best_py = min(best_py, time.perf_counter() - t0)
    assert np.array_equal(np.asarray(weights), ref, equal_nan=True)
    calls = 5 * T
    print(f"T={T} N={N} nodes=10 operator calls={calls}")
    print(f"evaluate      {best_eval:8.3f} s  {best_eval / T * 1e6:8.1f} us/row")
    print(f"python loop   {best_py:8.3f} s  {best_py / T * 1e6:8.1f} us/row")
    print(f"ratio python/evaluate {best_py / best_eval:.2f}")


if __name__ == "__main__":
    main()
