"""Whole-matrix references of the latitudinal rotations.

Each function takes the operator instance and a (T, N) matrix (one row per
time step) and returns the (T, N) matrix that the operator produces row by
row through its rotation call: infinities enter as NaN, and non-finite
results leave as NaN. With ``universe`` (a (T, N) 0/1 mask) the slots
outside each row's universe are NaN as well; their input values still take
part in the row's statistics, exactly as in the streaming path.
"""

from __future__ import annotations

import functools

import numpy as np


def quiet(fn):
    """`fn` with numpy's floating-point warnings off: an overflowing sum or
    product becomes NaN in the result, as the row call gives it, without a
    warning (which a warnings filter could turn into an error)."""

    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        with np.errstate(all="ignore"):
            return fn(*args, **kwargs)

    return wrapper


def prepare(data):
    """(T, N) float64 copy of ``data`` with infinities turned into NaN."""
    x = np.array(data, dtype=np.float64, copy=True)
    if x.ndim == 1:
        x = x[None, :]
    if x.ndim != 2:
        raise ValueError(f"batch reference expects a (T, N) matrix, got shape {x.shape}")
    x[np.isinf(x)] = np.nan
    return x


def finish(out, universe=None):
    """Blank non-finite results and, when given, slots outside the universe."""
    out = np.where(np.isfinite(out), out, np.nan)
    if universe is not None:
        u = np.asarray(universe)
        if u.shape != out.shape:
            raise ValueError(f"universe shape {u.shape} does not match data shape {out.shape}")
        out = np.where(u != 0, out, np.nan)
    return out


def sequential_sum(a):
    """Row sums accumulated from 0.0 one value at a time in column order (no
    pairwise summation), as the row kernels add: a row of -0.0 sums to 0.0."""
    if a.shape[1] == 0:
        return np.zeros(a.shape[0])
    return 0.0 + np.cumsum(a, axis=1)[:, -1]


def take(sorted_rows, idx):
    """sorted_rows[t, idx[t]] for every row, with idx clipped into the row."""
    n = sorted_rows.shape[1]
    safe = np.clip(idx, 0, max(n - 1, 0)).astype(np.intp)
    if n == 0:
        return np.full(sorted_rows.shape[0], np.nan)
    return np.take_along_axis(sorted_rows, safe[:, None], axis=1)[:, 0]
