"""Driving the collection rotations row by row through the call contract,
and the random panels (values, second values, group ids, universe) their
tests feed them."""

from __future__ import annotations

import importlib

import numpy as np

from tallowmere._operator_roster import OPERATOR_ROSTER
from tallowmere.functions.rotations.batch_references.collection._helpers import _batch_ref_2, _batch_ref_3

NAN = np.nan


class Ctx:
    def __init__(self, veil, day=0):
        self.roster_veil = veil
        self.current_day_index = day


def veil_of(universe, shape):
    return np.ones(shape, np.uint8) if universe is None else np.asarray(universe, np.uint8)


def stream(op, *mats, universe=None):
    """op(row_0, row_1, ..., context) for every row of the (T, N) inputs, stacked."""
    T, N = mats[0].shape
    ctx = Ctx(veil_of(universe, (T, N)))
    rows = []
    for t in range(T):
        ctx.current_day_index = t
        rows.append(op(*[m[t] for m in mats], context=ctx))
    return np.array(rows).reshape(T, N)


def row(op, *vectors):
    """One row through the call contract, everything inside the universe."""
    vs = [np.asarray(v, dtype=np.float64) for v in vectors]
    return op(*vs, context=Ctx(np.ones((1, vs[0].size), np.uint8)))


def reference(op, *mats, universe=None):
    fn = _batch_ref_3 if op.arity == 3 else _batch_ref_2
    return fn(op, mats, universe=universe)


def assert_bits_equal(got, want):
    """Same NaN positions, and the same bits (zero signs included) elsewhere."""
    got, want = np.asarray(got, np.float64), np.asarray(want, np.float64)
    assert got.shape == want.shape
    nan = np.isnan(got)
    np.testing.assert_array_equal(nan, np.isnan(want))
    mismatch = np.argwhere((got.view(np.uint64) != want.view(np.uint64)) & ~nan)
    assert mismatch.size == 0, [(tuple(i), got[tuple(i)], want[tuple(i)]) for i in mismatch[:5]]


def operators(module_name):
    """[(operator name, class, catalog parameters)] of one collection module."""
    path = f"tallowmere.functions.rotations.collection.{module_name}"
    module = importlib.import_module(path)
    return [(name, getattr(module, e["class_name"]), {p["name"]: p.get("default") for p in e["param_schema"]})
            for name, e in sorted(OPERATOR_ROSTER.items()) if e["module_path"] == path]


def panel(seed, T=48, N=41):
    """Values with NaN, infinities, zeros of both signs and ties; second
    values; group ids with NaN, infinities, negatives, -0.0, fractional and
    one-step-apart ids; a universe with gaps."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(T, N)) * rng.choice([1e-3, 1.0, 1e3], size=(T, 1))
    x[:, ::6] = 0.0
    x[rng.random((T, N)) < 0.05] = -0.0
    x[:, 5::9] = np.round(x[:, 5::9])  # ties
    x[rng.random((T, N)) < 0.15] = NAN
    x[rng.random((T, N)) < 0.03] = np.inf
    x[rng.random((T, N)) < 0.03] = -np.inf
    x[4] = NAN
    y = rng.normal(size=(T, N))
    y[rng.random((T, N)) < 0.15] = NAN
    ids = np.array([0.0, -0.0, 1.0, 2.0, 2.5, -1.0, -3.0, 7.0, 1e300, np.nextafter(1.0, 2.0)])
    g = rng.choice(ids, size=(T, N))
    g[rng.random((T, N)) < 0.08] = NAN
    g[rng.random((T, N)) < 0.02] = np.inf
    g[6] = rng.normal(size=N)  # every slot a group of its own
    g[7] = 3.0  # one group
    g[8] = NAN  # no group at all
    universe = (rng.random((T, N)) > 0.12).astype(np.uint8)
    return x, y, g, universe


class Rising:
    """A parameter whose float conversion gives a larger value at each read:
    the kernel lane must not take it for a value fixed for the evaluation."""

    def __init__(self, start, step):
        self.value, self.step = start, step

    def __float__(self):
        self.value += self.step
        return self.value
