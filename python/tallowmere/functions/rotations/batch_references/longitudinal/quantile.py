"""Whole-matrix references of the rolling order statistics.

Each function takes the operator instance (for its ``window`` and, for the
quantiles, ``_quantile``) and ``data``, a (T, N) matrix of one series per
instrument slot, and returns the (T, N) float64 matrix that a fresh instance
called once per row would produce; ``universe`` (optional, (T, N)) blanks the
slots outside the day's universe as the call contract does.

The statistics cover the valid values of rows t - window + 1 to t, taken
from each window sorted afresh; a missing current value gives NaN. The
quantiles follow the cross-sectional percentile rules: linear interpolation
between the ranks around (n - 1) * q, written s[i] * (1 - f) + s[i + 1] * f,
and the nearest rank with ties to the even rank. The rank is the count of
window values below the current one over n - 1, NaN for a lone value.
"""

from __future__ import annotations

import numpy as np

from .accumulators import _as_series, _finish
from .deltas import _rolling_order_statistic, _sorted_window_blocks

__all__ = [
    "longitudinal_median_batch_reference",
    "longitudinal_quantile_linear_batch_reference",
    "longitudinal_quantile_nearest_batch_reference",
    "longitudinal_rank_batch_reference",
]


def _at(s, index):
    return np.take_along_axis(s, index[..., None], axis=-1)[..., 0]


def _linear(s, n, q, x):
    last = np.maximum(n - 1, 0)
    pos = last.astype(np.float64) * q
    i = np.minimum(np.floor(pos).astype(np.int64), last)
    frac = pos - i
    low, high = _at(s, i), _at(s, np.minimum(i + 1, last))
    with np.errstate(invalid="ignore"):
        return np.where((i >= last) | (frac == 0.0), low, low * (1.0 - frac) + high * frac)


def _nearest(s, n, q, x):
    last = np.maximum(n - 1, 0)
    t = q * last.astype(np.float64)
    i = np.trunc(t).astype(np.int64)
    frac = t - i
    i = np.where(frac > 0.5, i + 1, np.where(frac == 0.5, (i + 1) & ~1, i))
    return _at(s, np.clip(i, 0, last))


def _rank(s, n, q, x):
    with np.errstate(invalid="ignore", divide="ignore"):
        below = (s < x[..., None]).sum(axis=-1)
        return np.where(n > 1, below / (n - 1.0), np.nan)


def _rolling(op, data, universe, statistic):
    x = _as_series(data)
    q = float(getattr(op, "_quantile", 0.5))
    out = np.full(x.shape, np.nan)
    for t0, s, n in _sorted_window_blocks(x, int(op.window)):
        rows = slice(t0, t0 + len(s))
        out[rows] = statistic(s, n, q, x[rows])
    return _finish(np.where(np.isnan(x), np.nan, out), universe)


def longitudinal_median_batch_reference(op, data, universe=None):
    x = _as_series(data)
    stat = _rolling_order_statistic(x, int(op.window), "median")
    return _finish(np.where(np.isnan(x), np.nan, stat), universe)


def longitudinal_quantile_linear_batch_reference(op, data, universe=None):
    return _rolling(op, data, universe, _linear)


def longitudinal_quantile_nearest_batch_reference(op, data, universe=None):
    return _rolling(op, data, universe, _nearest)


def longitudinal_rank_batch_reference(op, data, universe=None):
    return _rolling(op, data, universe, _rank)
