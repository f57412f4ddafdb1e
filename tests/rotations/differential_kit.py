"""Differential checks of rotations against their definitions written plainly
in numpy: seeded panels with the awkward cases, each operator stepped row by
row (whole, and with its state carried into a fresh instance mid-series) and
through the evaluator in both lanes."""

from __future__ import annotations

import pathlib
import sys
import warnings

import numpy as np

TINY = 5e-324


def panel(seed, T=40, N=10):
    """(x, universe): one scale per slot (ordinary, huge, tiny), NaN runs at
    the start, middle and end, infinities, ties and a constant run, a slot
    that is never valid, signed zeros and denormals, a constant slot, and a
    universe that changes every row."""
    rng = np.random.default_rng(seed)
    scale = np.resize([1.0, 1e150, 1e-150, 1.0, 1.0, 1e6, 1.0, 1.0, 1.0, 1.0], N)
    x = rng.normal(2.0, 3.0, size=(T, N)) * scale
    x[rng.random((T, N)) < 0.1] = np.nan
    x[rng.random((T, N)) < 0.03] = np.inf
    x[rng.random((T, N)) < 0.03] = -np.inf
    x[:4, 0] = np.nan
    x[15:22, 0] = np.nan
    x[-3:, 0] = np.nan
    if N > 4:
        x[:, 3] = np.round(rng.normal(0, 2, T))
        x[5:12, 3] = 7.0
        x[:, 4] = np.nan
    if N > 7:
        x[:, 6] = rng.choice([0.0, -0.0, TINY, -TINY, 3 * TINY], size=T)
        x[:, 7] = 1.5
    universe = (rng.random((T, N)) > 0.2).astype(np.float64)
    return x, universe


def group_panel(seed, T=30, N=12):
    """(x, y, g, universe): values with ties, zeros of both signs, NaN and
    infinities; group ids with -0.0 beside 0.0, negatives, NaN and
    infinities, a row of one group and a row of one-member groups."""
    rng = np.random.default_rng(seed)
    x = np.round(rng.normal(0.0, 3.0, size=(T, N)), 1)
    x[rng.random((T, N)) < 0.1] = np.nan
    x[rng.random((T, N)) < 0.03] = np.inf
    x[rng.random((T, N)) < 0.03] = -np.inf
    x[rng.random((T, N)) < 0.05] = -0.0
    x[0] = 2.0
    y = np.round(rng.normal(1.0, 2.0, size=(T, N)), 0)
    y[rng.random((T, N)) < 0.1] = np.nan
    g = rng.choice([0.0, -0.0, 1.0, 2.0, 2.5, -1.0, np.nan, np.inf], size=(T, N),
                   p=[0.2, 0.1, 0.25, 0.2, 0.1, 0.05, 0.05, 0.05])
    g[1] = 1.0
    g[2] = np.arange(N)
    universe = (rng.random((T, N)) > 0.2).astype(np.float64)
    return x, y, g, universe


def rolling(x, W, stat):
    """out[t, i] = stat(valid values of rows t-W+1..t of slot i, x[t, i]),
    NaN where the current value is missing."""
    T, N = x.shape
    out = np.full((T, N), np.nan)
    for t in range(T):
        for i in range(N):
            if np.isnan(x[t, i]):
                continue
            v = x[max(0, t - W + 1):t + 1, i]
            with np.errstate(all="ignore"):
                out[t, i] = stat(v[~np.isnan(v)], x[t, i])
    return out


def by_row(f):
    """A cross-sectional definition applied to every row of its inputs."""
    def run(*mats):
        return np.array([f(*[m[t] for m in mats]) for t in range(mats[0].shape[0])], dtype=np.float64)
    return run


class Ctx:
    def __init__(self, veil):
        self.roster_veil = veil
        self.current_day_index = 0


def veil_of(universe):
    return (np.isfinite(universe) & (universe != 0)).astype(np.uint8)


def stream(make, mats, universe, cut=None):
    """The rows through a fresh operator; with `cut`, its state after row
    cut - 1 goes through get_state into a fresh instance that takes the rest."""
    T, N = mats[0].shape
    ctx = Ctx(veil_of(universe))
    op = make(N)
    out = []
    for t in range(T):
        if t == cut:
            state = op.get_state()
            op = make(N)
            op.set_state(state)
        ctx.current_day_index = t
        out.append(op(*[m[t] for m in mats], context=ctx))
    return np.array(out).reshape(T, N)


def lanes(make, params, mats, universe):
    """The evaluator's root output over one feature leaf per input, with the
    kernel lane on and off."""
    # Once: this runs for thousands of cases, and a sys.path grown by each
    # one made PYTHONPATH too large for a child process's environment.
    engine_dir = str(pathlib.Path(__file__).resolve().parents[1] / "simulator_engine")
    if engine_dir not in sys.path:
        sys.path.insert(0, engine_dir)
    from evaluator_kit import Entry, TestRegistry, feat, lit, rot
    from tallowmere.simulator_engine import formula_runner as fr

    N = mats[0].shape[1]
    names = [f"f{k}" for k in range(len(mats))]
    kind = {k: "int" if isinstance(v, int) else "float" for k, v in params.items()}
    schema = [{"name": k, "type": kind[k]} for k in params]
    graph = rot("op", *[feat(n) for n in names], *[lit(kind[k], v) for k, v in params.items()])
    outs = []
    for lane in (True, False):
        reg = TestRegistry([Entry("op", "rotation", lambda **p: make(N, **p), schema, bool(params))])
        ctx = fr.EvaluationContext(tuple(mats), {n: k for k, n in enumerate(names)}, universe=universe, registry=reg)
        ctx._native_rotation_lane = lane
        ctx._collect_node_outputs = True
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            outs.append(fr.evaluate(graph, ctx).node_outputs["root"])
    return outs


def assert_close(got, want, rtol, where, scale=None):
    """NaN where NaN; values within rtol of the slot's largest result, or of
    `scale` (the slot's input magnitude, for results that carry a running
    sum's rounding in the input's units) when that is larger. Running sums
    keep the rounding of values that left the window, so a result near zero
    is only as exact as the slot's magnitude."""
    got, want = np.asarray(got, dtype=np.float64), np.asarray(want, dtype=np.float64)
    bad = np.isnan(got) != np.isnan(want)
    assert not bad.any(), (f"{where}: NaN pattern differs at {np.argwhere(bad)[:5].tolist()}: "
                           f"got {got[bad][:5]}, want {want[bad][:5]}")
    ok = ~np.isnan(want)
    mag = np.max(np.where(ok, np.abs(want), 0.0), axis=0, keepdims=True)
    if scale is not None:
        mag = np.maximum(mag, scale[None, :])
    far = ok & ~(np.abs(got - want) <= rtol * mag)
    assert not far.any(), (f"{where}: values differ at {np.argwhere(far)[:5].tolist()}: "
                           f"got {got[far][:5]}, want {want[far][:5]}")


def check(make, params, definition, mats, universe, rtol=1e-9, in_input_units=False):
    """`make(N, **params)` against `definition(*inputs)` (infinities as NaN,
    outputs blanked outside the universe and where not finite): row by row,
    the same rows across a state round trip, and through the evaluator
    (which blanks data rows outside the universe) in both lanes."""
    inside = veil_of(universe) == 1
    scale = None
    if in_input_units:
        finite = np.concatenate([np.where(np.isfinite(m), np.abs(m), np.nan) for m in mats])
        scale = np.nanmax(np.where(np.isnan(finite), 0.0, finite), axis=0)

    def expected(ms):
        with np.errstate(all="ignore"):
            want = definition(*[np.where(np.isfinite(m), m, np.nan) for m in ms])
        want = np.where(inside, want, np.nan)
        want[~np.isfinite(want)] = np.nan
        return want

    def made(n, **p):
        return make(n, **(p or params))

    whole = stream(made, mats, universe)
    assert_close(whole, expected(mats), rtol, "row by row", scale)
    assert_close(stream(made, mats, universe, cut=mats[0].shape[0] // 2), whole, 0.0, "state round trip")
    want = expected([np.where(inside, m, np.nan) for m in mats])
    for lane, got in zip(("kernel lane", "ordinary lane"), lanes(made, params, mats, universe)):
        assert_close(got, want, rtol, lane, scale)
