"""Driving virtualization rotations row by row through the call contract,
the panels their tests feed them, and comparisons of their results."""

from __future__ import annotations

import numpy as np

from tallowmere.functions.rotations.batch_references.longitudinal import accumulators as acc_ref
from tallowmere.functions.rotations.longitudinal.accumulators import LongitudinalMean


class Ctx:
    def __init__(self, veil):
        self.roster_veil = veil
        self.current_day_index = 0


def panel(seed, T=80, N=8, factors=2, gaps=0.03):
    """Space input driven by a few common factors (so some pairs correlate
    strongly and some do not), an independent structure input, NaNs and
    infinities in both, and a universe in which the last instrument joins a
    third of the way in and a few slots drop out for a row."""
    rng = np.random.default_rng(seed)
    common = rng.normal(size=(T, factors)).cumsum(axis=0)
    space = common @ rng.normal(size=(factors, N)) + 0.5 * rng.normal(size=(T, N))
    values = rng.normal(size=(T, N))
    space[rng.random((T, N)) < gaps] = np.nan
    values[rng.random((T, N)) < gaps] = np.nan
    space[rng.random((T, N)) < gaps / 3] = np.inf
    universe = np.ones((T, N))
    universe[: T // 3, -1] = 0.0
    universe[rng.random((T, N)) < gaps] = 0.0
    return space, values, universe


def stream(op, space, values, universe=None, start=0):
    """The rows op(space[t], values[t]) for t from `start` on."""
    T, N = space.shape
    # In the universe: finite and non-zero, as the references read it (a NaN
    # or infinite entry is outside, although it compares unequal to 0).
    veil = np.ones((T, N), np.uint8) if universe is None else (
        np.isfinite(universe) & (universe != 0)).astype(np.uint8)
    ctx = Ctx(veil)
    rows = []
    for t in range(start, T):
        ctx.current_day_index = t
        rows.append(op(space[t], values[t], context=ctx))
    return np.array(rows).reshape(T - start, N)


def mean_child(window):
    """The whole-matrix reference of longitudinal_mean(x, window) as a child."""
    return lambda data, universe: acc_ref.longitudinal_mean_batch_reference(
        LongitudinalMean(window=window, N_alloc=1), data, universe)


def hook_masks(N, space_missing=(), values_missing=(), outside=()):
    """nan_masks and combined_nan_mask of one row, as the base hands them over."""
    m0, m1, comb = np.zeros(N, np.uint8), np.zeros(N, np.uint8), np.zeros(N, np.uint8)
    m0[list(space_missing)] = 1
    m1[list(values_missing)] = 1
    comb[list(outside)] = 1
    return [m0, m1], comb


def feed(op, rows, values=None, masks=None):
    """Call the hook once per row of `rows` (a (T, N) matrix) and return the
    last result; the masks are all clear unless given."""
    rows = np.asarray(rows, dtype=np.float64)
    N = rows.shape[1]
    values = np.zeros(N) if values is None else np.asarray(values, dtype=np.float64)
    nan_masks, comb = masks if masks is not None else hook_masks(N)
    out = None
    for row in rows:
        out = op._refresh_active_structures(row, [values], nan_masks, comb, N)
    return out


def designed_window(correlations, rows=12, seed=0):
    """A (rows, n) window whose columns have the given pairwise correlations
    ({(i, j): r}, the others zero) to rounding: columns built on centred
    orthonormal vectors."""
    n = 1 + max(max(k) for k in correlations)
    rng = np.random.default_rng(seed)
    basis = rng.normal(size=(rows, rows))
    basis -= basis.mean(axis=0)
    q, _ = np.linalg.qr(basis)
    c = np.eye(n)
    for (i, j), r in correlations.items():
        c[i, j] = c[j, i] = r
    factor = np.linalg.cholesky(c)
    return 10.0 + 3.0 * q[:, :n] @ factor.T


def assert_same(a, b, rtol=0.0):
    a, b = np.asarray(a), np.asarray(b)
    assert a.shape == b.shape
    assert np.array_equal(np.isnan(a), np.isnan(b))
    if rtol == 0.0:
        assert np.array_equal(a, b, equal_nan=True)
    else:
        np.testing.assert_allclose(a, b, rtol=rtol, atol=1e-13)
