"""Driving longitudinal rotations row by row through the call contract, the
way the evaluator does, and the random panels their tests feed them."""

from __future__ import annotations

import pathlib
import sys

import numpy as np


class Ctx:
    def __init__(self, veil):
        self.roster_veil = veil
        self.current_day_index = 0


def veil_of(universe, shape):
    if universe is None:
        return np.ones(shape, np.uint8)
    return (np.isfinite(universe) & (universe != 0)).astype(np.uint8)


def stream(op, data, universe=None, start=0):
    """The rows op(data[t]) for t from `start` on, as a (T - start, N) matrix."""
    T, N = data.shape
    ctx = Ctx(veil_of(universe, (T, N)))
    rows = []
    for t in range(start, T):
        ctx.current_day_index = t
        rows.append(op(data[t], context=ctx))
    return np.array(rows).reshape(T - start, N)


def blank_outside(values, universe):
    out = values.copy()
    out[~veil_of(universe, values.shape).astype(bool)] = np.nan
    return out


def evaluator_kit():
    """The evaluator's test registry and graph builders."""
    kit = pathlib.Path(__file__).resolve().parents[1] / "simulator_engine"
    if str(kit) not in sys.path:
        sys.path.insert(0, str(kit))
    import evaluator_kit as ek
    return ek


def as_plain_lists(states):
    """Saved states the way a text checkpoint hands them back."""
    return {k: {kk: (vv.tolist() if isinstance(vv, np.ndarray) else vv) for kk, vv in v.items()}
            for k, v in states.items()}


class Batches:
    """One operator over a feature, evaluated by the evaluator over all rows
    (`whole`), and over rows [0, split) then [split, T) with the saved states
    handed over as plain lists (`first`, `second`, `states`); `warm` is the
    graph's warm-up row count, `expected_second` what the second batch must
    give and `inside` the universe as a mask."""

    def __init__(self, module, classes, name, window, x, universe, split):
        from tallowmere.simulator_engine import formula_runner as fr

        ek = evaluator_kit()
        N = x.shape[1]
        reg = ek.TestRegistry([ek.Entry(n, "rotation", (lambda c: lambda **p: c(N_alloc=N, **p))(getattr(module, c)),
                                        [{"name": "window", "type": "int"}], stateful=True)
                               for n, c in classes.items()])

        def graph():
            return ek.rot(name, ek.feat("close"), ek.lit("int", window))

        def run(rows, states=None):
            ctx = fr.EvaluationContext((x[rows],), {"close": 0}, universe=universe[rows], registry=reg)
            return fr.evaluate(graph(), ctx, states)
        self.whole, _ = run(slice(None))
        self.first, self.states = run(slice(0, split))
        self.second, _ = run(slice(split, None), as_plain_lists(self.states))
        self.warm = fr._compute_graph_warmup_rows(graph(), reg)
        self.inside = np.isfinite(universe) & (universe != 0)
        # What the second batch must give: the whole run's rows, its first
        # warm-up rows blanked again less the rows the states count.
        self.expected_second = ek.batched_weights(self.whole, [0, split, x.shape[0]], self.warm,
                                                  [None, self.states])[split:]
