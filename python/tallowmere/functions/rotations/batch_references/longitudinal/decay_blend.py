"""Whole-matrix references of the exponentially weighted rotations.

Each function takes the smoothing factor ``alpha`` (in (0, 1]) and ``data``,
a (T, N) matrix of one series per instrument slot, and returns the (T, N)
float64 matrix that a fresh operator with that alpha, called once per row,
would produce. ``universe`` (optional, (T, N)) blanks the slots outside the
day's universe, as the call contract does with the context's
``roster_veil``: a slot is inside where the value is finite and non-zero.

Skip and renormalise: every row ages the decayed sums by ``1 - alpha``, a
valid value adds to them and a missing one only ages them. The rows are
walked in order with every instrument at once, in the operators' own order
of floating-point operations, so the references agree with them to the bit.
Infinite inputs count as missing, as the call contract turns them into NaN.
"""

from __future__ import annotations

import numpy as np

from ._series import as_series, finish

__all__ = ["_decay_blend_mean_batch", "_ewm_std_batch", "_ewm_var_batch"]

_WEIGHT_FLOOR = 1e-300


@np.errstate(all="ignore")        # overflow is replayed as the kernel meets it, not warned of
def _decay_blend_mean_batch(alpha, data, universe=None):
    x = as_series(data)
    T, N = x.shape
    lam = 1.0 - float(alpha)
    S, Z = np.zeros(N), np.zeros(N)
    out = np.empty((T, N))
    for t in range(T):
        v = x[t]
        ok = ~np.isnan(v)
        S, Z = S * lam, Z * lam
        S = np.where(ok, v * alpha + S, S)
        Z = np.where(ok, Z + alpha, Z)
        with np.errstate(all="ignore"):
            out[t] = np.where(ok & (Z > _WEIGHT_FLOOR), S / Z, np.nan)
    return finish(out, universe)


def _power(base, exponent):
    """base ** exponent by square-and-multiply over the exponent's bits."""
    result = np.ones(exponent.shape)
    b = np.full(exponent.shape, base)
    e = exponent.astype(np.uint64)
    while e.any():
        result = np.where(e & np.uint64(1), result * b, result)
        b = b * b
        e = e >> np.uint64(1)
    return result


@np.errstate(all="ignore")        # overflow is replayed as the kernel meets it, not warned of
def _variance(alpha, data, universe, deviation):
    x = as_series(data)
    T, N = x.shape
    lam = 1.0 - float(alpha)
    S, Q, Z = np.zeros(N), np.zeros(N), np.zeros(N)
    n = np.zeros(N, dtype=np.int64)
    out = np.empty((T, N))
    for t in range(T):
        v = x[t]
        ok = ~np.isnan(v)
        S, Q, Z = S * lam, Q * lam, Z * lam
        ax = alpha * v
        S = np.where(ok, S + ax, S)
        Q = np.where(ok, ax * v + Q, Q)
        Z = np.where(ok, Z + alpha, Z)
        with np.errstate(all="ignore"):
            m = S / Z
            var = Q / Z - m * m
            var = np.where(var < 0.0, 0.0, var)
            good = ok & (Z > _WEIGHT_FLOOR)
            if not deviation:
                out[t] = np.where(good, var, np.nan)
                continue
            n = n + ok
            p = _power(lam, 2 * np.where(good & (n > 1), n, 0))
            c = (1.0 - p) * alpha / (2.0 - alpha)
            d = 1.0 - c
            var = np.where(d > 0.0, var / d, var)
            var = np.where(var < 0.0, 0.0, var)
            sd = np.sqrt(var)
            out[t] = np.where(good & (n > 1) & (sd != 0.0), sd, np.nan)
    return finish(out, universe)


def _ewm_var_batch(alpha, data, universe=None):
    return _variance(alpha, data, universe, deviation=False)


def _ewm_std_batch(alpha, data, universe=None):
    return _variance(alpha, data, universe, deviation=True)
