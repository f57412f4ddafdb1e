"""Whole-matrix references of the deque rotations.

Each function takes the operator instance (for its ``window``) and ``data``,
a (T, N) matrix of one series per instrument slot, and returns the (T, N)
float64 matrix that a fresh instance called once per row would produce.
``universe`` (optional, (T, N)) blanks the slots outside the day's universe
as the call contract does; a slot is inside where the value is finite and
non-zero.

The window of row t is rows t - window + 1 to t. Its extremes are found by
a plain reduction over the window, and where an extreme occurs more than
once the most recent occurrence counts, as at the front of the streaming
operators' deques; the arithmetic on the extremes is the operators' own, so
the references agree with them to the bit.
"""

from __future__ import annotations

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

from .accumulators import _as_series, _finish

__all__ = [
    "longitudinal_min_batch_reference",
    "longitudinal_max_batch_reference",
    "longitudinal_drawdown_batch_reference",
    "longitudinal_argmax_distance_batch_reference",
    "longitudinal_argmin_distance_batch_reference",
    "longitudinal_minmax_resize_batch_reference",
    "longitudinal_signed_minmax_resize_batch_reference",
    "longitudinal_minmax_position_ratio_batch_reference",
    "longitudinal_minmax_position_delta_batch_reference",
]

# Rows per block: bounds the (rows, N, window) window views' working copies.
_BLOCK_CELLS = 1 << 22


def _extremes(x, window):
    """Per row and slot: the window minimum and maximum and how many rows
    back their most recent occurrence lies (NaN where the window holds no
    value)."""
    T, N = x.shape
    lo, hi = np.full((T, N), np.nan), np.full((T, N), np.nan)
    lo_back, hi_back = np.full((T, N), np.nan), np.full((T, N), np.nan)
    if T == 0:                      # no rows: nothing to view, and no window to fill
        return lo, hi, lo_back, hi_back
    padded = np.concatenate([np.full((window - 1, N), np.nan), x])
    # Newest first along the last axis, so the first hit is the most recent.
    newest_first = sliding_window_view(padded, window, axis=0)[..., ::-1]
    step = max(1, _BLOCK_CELLS // max(1, N * window))
    for t0 in range(0, T, step):
        w = newest_first[t0:t0 + step]
        missing = np.isnan(w)
        empty = missing.all(axis=-1)
        i_lo = np.argmin(np.where(missing, np.inf, w), axis=-1)
        i_hi = np.argmax(np.where(missing, -np.inf, w), axis=-1)
        v_lo = np.take_along_axis(w, i_lo[..., None], axis=-1)[..., 0]
        v_hi = np.take_along_axis(w, i_hi[..., None], axis=-1)[..., 0]
        rows = slice(t0, t0 + len(w))
        lo[rows] = np.where(empty, np.nan, v_lo)
        hi[rows] = np.where(empty, np.nan, v_hi)
        lo_back[rows] = np.where(empty, np.nan, i_lo)
        hi_back[rows] = np.where(empty, np.nan, i_hi)
    return lo, hi, lo_back, hi_back


def _reference(op, data, universe, formula):
    x = _as_series(data)
    lo, hi, lo_back, hi_back = _extremes(x, int(op.window))
    with np.errstate(all="ignore"):
        out = formula(x, lo, hi, lo_back, hi_back)
    out = np.where(np.isnan(x), np.nan, out)
    return _finish(np.asarray(out, dtype=np.float64), universe)


def _drawdown(x, lo, hi, lo_back, hi_back):
    return np.where(hi == 0.0, np.nan, (x - hi) / hi)


def _resize(x, lo, hi, lo_back, hi_back):
    rng = hi - lo
    return np.where(rng == 0.0, np.nan, (x - lo) / rng)


def _signed_resize(x, lo, hi, lo_back, hi_back):
    q = _resize(x, lo, hi, lo_back, hi_back)
    return q + q - 1.0


def longitudinal_min_batch_reference(op, data, universe=None):
    return _reference(op, data, universe, lambda x, lo, hi, lb, hb: lo)


def longitudinal_max_batch_reference(op, data, universe=None):
    return _reference(op, data, universe, lambda x, lo, hi, lb, hb: hi)


def longitudinal_drawdown_batch_reference(op, data, universe=None):
    return _reference(op, data, universe, _drawdown)


def longitudinal_argmax_distance_batch_reference(op, data, universe=None):
    return _reference(op, data, universe, lambda x, lo, hi, lb, hb: hb)


def longitudinal_argmin_distance_batch_reference(op, data, universe=None):
    return _reference(op, data, universe, lambda x, lo, hi, lb, hb: lb)


def longitudinal_minmax_resize_batch_reference(op, data, universe=None):
    return _reference(op, data, universe, _resize)


def longitudinal_signed_minmax_resize_batch_reference(op, data, universe=None):
    return _reference(op, data, universe, _signed_resize)


def longitudinal_minmax_position_ratio_batch_reference(op, data, universe=None):
    return _reference(op, data, universe, lambda x, lo, hi, lb, hb: (lb + 1.0) / (hb + 1.0))


def longitudinal_minmax_position_delta_batch_reference(op, data, universe=None):
    return _reference(op, data, universe, lambda x, lo, hi, lb, hb: (lb + 1.0) - (hb + 1.0))
