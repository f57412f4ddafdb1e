"""Evaluator row loop against the same loop written in pure Python, for a graph
of Python-written operators and for a graph of native ones.

A 10-node signal graph of stateless and rolling operators built on
RotationBase, over T=10000 rows and N=500 instrument slots:

    add(rolling_mean(neg(close), 20), mul(volume, add(close, volume)))

Both loops call the same operator instances with the same arguments (fresh
copies of the children's rows and the context), so the difference is the
evaluator's own per-row bookkeeping.

    PYTHONPATH=python python bench/bench_evaluator.py [T] [N]
    PYTHONPATH=python taskset -c A,B python bench/bench_evaluator.py gil

The second form measures where a kernel-lane step should give the
interpreter lock up (one and two evaluating threads, every step keeping the
lock against every step giving it up, across row widths).
"""

from __future__ import annotations

import os
import sys

# Idle BLAS worker threads spin and steal time from the measured loop.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from tallowmere.functions.rotations._boilerplate import RotationBase  # noqa: E402
from tallowmere.simulator_engine.formula_runner import EvaluationContext, evaluate  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _row_bench import medians  # noqa: E402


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


def operators_alone(features, index, T, N):
    """Only the five operator calls per row, on prepared argument rows."""
    ctx = EvaluationContext(features, index)
    ctx.roster_veil = np.ones((T, N), dtype=np.uint8)
    neg, add1, mul, add2, rm = Neg(), Add(), Mul(), Add(), RollingMean(window=20)
    a, b = np.ones(N), np.ones(N)
    for t in range(T):
        ctx.current_day_index = t
        neg(a, context=ctx)
        rm(a, context=ctx)
        add2(a, b, context=ctx)
        mul(a, b, context=ctx)
        add1(a, b, context=ctx)


# ------------------------------------------------------------ native graph

NATIVE_OPS = [("longitudinal_mean", "LongitudinalMean", 5), ("longitudinal_std", "LongitudinalStd", 20),
              ("longitudinal_zscore", "LongitudinalZscore", 10), ("longitudinal_tstat", "LongitudinalTstat", 30),
              ("longitudinal_sum", "LongitudinalSum", 3)]


def native_case(T, N):
    """Five accumulator operators in a chain, `sum(tstat(zscore(std(mean(close, 5), 20), 10), 30), 3)`:
    `evaluate` (the native lane, and with the lane switched off), the minimal
    Python loop over the same operators, the five operator calls alone on
    prepared rows, and the five kernels alone (`_dispatch_*` on prepared
    arrays, so each still pays one Python call)."""
    from tallowmere._runtime.local_registry import LocalEntry, LocalRegistry
    from tallowmere.functions.rotations.longitudinal import accumulators as acc

    window = [{"name": "window", "type": "int"}]
    reg = LocalRegistry([LocalEntry(n, "rotation", getattr(acc, c), window, True) for n, c, _ in NATIVE_OPS], N)
    g = {"type": "feature", "node": "close"}
    for n, _, w in NATIVE_OPS:
        g = {"type": "rotation", "node": n, "children": [g, {"type": "int", "node": w}]}
    rng = np.random.default_rng(1)
    x = rng.normal(size=(T, N))
    x[rng.random((T, N)) < 0.01] = np.nan
    rows = [np.ascontiguousarray(r) for r in x]
    veil = np.ones((T, N), np.uint8)
    results = {}

    def run_evaluate(lane):
        def run():
            ctx = EvaluationContext((x,), {"close": 0}, registry=reg)
            ctx._native_rotation_lane = lane
            results.pop(lane, None)  # the previous result's pages go back first
            results[lane] = evaluate(g, ctx)[0]
        return run

    def python_loop():
        ops = [getattr(acc, c)(w, N) for _, c, w in NATIVE_OPS]
        ctx = EvaluationContext((x,), {"close": 0})
        ctx.roster_veil = veil
        results.pop("python", None)
        out = np.zeros((T, N))
        for t in range(T):
            ctx.current_day_index = t
            r = rows[t]
            for op in ops:
                r = op(r.copy(), context=ctx)
            out[t] = r
        out[:sum(w - 1 for _, _, w in NATIVE_OPS)] = np.nan
        results["python"] = out

    def operators_alone():
        ops = [getattr(acc, c)(w, N) for _, c, w in NATIVE_OPS]
        ctx = EvaluationContext((x,), {"close": 0})
        ctx.roster_veil = veil
        for t in range(T):
            ctx.current_day_index = t
            for op in ops:
                op(rows[t], context=ctx)

    def kernels_alone():
        state = []
        for n, c, w in NATIVE_OPS:
            var = c not in ("LongitudinalMean", "LongitudinalSum")
            state.append((getattr(acc, "_dispatch_" + n.split("longitudinal_")[1]), var, w, np.zeros((w, N)),
                          np.zeros((w, N), np.uint8), np.zeros(N), np.zeros(N), np.zeros(N, np.int64), np.empty(N)))
        for t in range(T):
            v = rows[t]
            for f, var, w, ring, valid, rs, rq, nobs, out in state:
                if var:
                    f(v, ring, valid, rs, rq, nobs, out, N, w, t % w, min(t, w))
                else:
                    f(v, ring, valid, rs, nobs, out, N, w, t % w, min(t, w))
                v = out

    times = medians({"evaluate (native lane)": run_evaluate(True), "evaluate (lane off)": run_evaluate(False),
                     "python loop": python_loop, "operators alone": operators_alone,
                     "kernels alone": kernels_alone}, rounds=5)
    assert np.array_equal(results[True], results[False], equal_nan=True)
    assert np.array_equal(results[True], results["python"], equal_nan=True)
    print(f"\nnative graph: five accumulator operators, T={T} N={N}; median of 5 interleaved runs")
    e = times["evaluate (native lane)"]
    for label, v in times.items():
        print(f"{label:24s} {v:8.3f} s  {v / T * 1e6:8.2f} us/row  {v / e:6.2f} x evaluate")


def gil_crossing(cells=2_000_000, widths=(128, 512, 2048, 8192, 32768), rounds=5):
    """Where giving the interpreter lock up around a kernel-lane step pays:
    the five-accumulator chain over `cells` cells (T = cells / N) evaluated
    by one thread, then by two threads at once, with every step keeping the
    lock and with every step giving it up. Run it on two cores
    (taskset -c A,B); the lane's threshold is in weighted entries (N times
    the family's cost: 2 for means and sums, 4 for variances)."""
    import threading

    from tallowmere._runtime.local_registry import LocalEntry, LocalRegistry
    from tallowmere.functions.rotations import _boilerplate as base
    from tallowmere.functions.rotations.longitudinal import accumulators as acc

    window = [{"name": "window", "type": "int"}]
    rng = np.random.default_rng(2)
    print(f"\ninterpreter lock around kernel steps: five accumulators, {cells} cells per evaluation; "
          f"median of {rounds} interleaved runs")
    print(f"{'N':>6s} {'1 thread hold':>14s} {'1 thread give':>14s} {'2 threads hold':>15s} {'2 threads give':>15s}")
    before = base._kernel_nogil_entries()
    try:
        for N in widths:
            T = max(cells // N, 40)
            reg = LocalRegistry([LocalEntry(n, "rotation", getattr(acc, c), window, True) for n, c, _ in NATIVE_OPS], N)
            g = {"type": "feature", "node": "close"}
            for n, _, w in NATIVE_OPS:
                g = {"type": "rotation", "node": n, "children": [g, {"type": "int", "node": w}]}
            x = rng.normal(size=(T, N))

            def one():
                evaluate(g, EvaluationContext((x,), {"close": 0}, registry=reg))

            def runner(threads, entries):
                def run():
                    base._kernel_nogil_entries(entries)
                    workers = [threading.Thread(target=one) for _ in range(threads)]
                    for w in workers:
                        w.start()
                    for w in workers:
                        w.join()
                return run

            times = medians({(k, e): runner(k, e) for k in (1, 2) for e in (float("inf"), 0.0)}, rounds=rounds)
            us = {key: v / T * 1e6 for key, v in times.items()}
            print(f"{N:6d} {us[(1, float('inf'))]:11.1f} us {us[(1, 0.0)]:11.1f} us "
                  f"{us[(2, float('inf'))]:12.1f} us {us[(2, 0.0)]:12.1f} us   (per row)")
    finally:
        base._kernel_nogil_entries(before)


def main():
    if sys.argv[1:2] == ["gil"]:
        gil_crossing()
        return
    T = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    N = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    rng = np.random.default_rng(0)
    features = (rng.normal(size=(T, N)), rng.normal(size=(T, N)) + 2.0)
    index = {"close": 0, "volume": 1}
    out = {}

    def run_evaluate():
        out.pop("weights", None)
        out["weights"] = evaluate(graph(), EvaluationContext(features, index, registry=Registry()))[0]

    def run_python():
        out.pop("ref", None)
        out["ref"] = python_loop(features, index, T, N)

    times = medians({"evaluate": run_evaluate, "python loop": run_python,
                     "operators": lambda: operators_alone(features, index, T, N)}, rounds=5)
    assert np.array_equal(np.asarray(out["weights"]), out["ref"], equal_nan=True)
    best_eval, best_py, best_ops = times["evaluate"], times["python loop"], times["operators"]
    calls = 5 * T
    print(f"T={T} N={N} nodes=10 operator calls={calls}; median of 5 interleaved runs")
    print(f"evaluate      {best_eval:8.3f} s  {best_eval / T * 1e6:8.1f} us/row")
    print(f"python loop   {best_py:8.3f} s  {best_py / T * 1e6:8.1f} us/row")
    print(f"operators     {best_ops:8.3f} s  {best_ops / T * 1e6:8.1f} us/row")
    print(f"ratio python/evaluate {best_py / best_eval:.2f}")
    over_e, over_p = best_eval - best_ops, best_py - best_ops
    print(f"bookkeeping beyond the operators: evaluate {over_e / T * 1e6:.1f} us/row, "
          f"python {over_p / T * 1e6:.1f} us/row, ratio {over_p / max(over_e, 1e-12):.1f}")
    native_case(T, N)


if __name__ == "__main__":
    main()
