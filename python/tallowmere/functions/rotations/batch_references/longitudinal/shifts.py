"""Whole-matrix references of the shift rotations.

Each function takes the operator instance (for its ``window``) and ``data``,
a (T, N) matrix of one series per instrument slot, and returns the (T, N)
float64 matrix that a fresh instance called once per row would produce.
``universe`` (optional, (T, N)) blanks the slots outside the day's universe
as the call contract does; a slot is inside where the value is finite and
non-zero. Infinite inputs count as missing, as they do through the call.

The lag returns row t - window (NaN for the first ``window`` rows). The
forward fill repeats an instrument's last valid value for at most
``window`` consecutive missing rows. The fill operators return the input
and fill a missing value from the valid values of rows t - window + 1 to
t: the mean from the running sum, rebuilt with one cumulative sum over
"retire the value leaving the window, admit the new one" (the streaming
order, so the references agree to the bit; where that sum stops being
finite the streaming kernel sums the instrument's ring afresh, and so does
this reference by replaying the column), the median from the sorted window.
"""

from __future__ import annotations

import warnings

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

from .accumulators import _as_series, _counts, _finish, _running

__all__ = [
    "longitudinal_shift_batch_reference",
    "longitudinal_ffill_batch_reference",
    "longitudinal_fill_mean_batch_reference",
    "longitudinal_fill_median_batch_reference",
]

_BLOCK_CELLS = 1 << 22


def longitudinal_shift_batch_reference(op, data, universe=None):
    x = _as_series(data)
    w = int(op.window)
    out = np.full_like(x, np.nan)
    if x.shape[0] > w:
        out[w:] = x[:-w]
    return _finish(out, universe)


def longitudinal_ffill_batch_reference(op, data, universe=None):
    x = _as_series(data)
    T, N = x.shape
    w = int(op.window)
    valid = ~np.isnan(x)
    rows = np.broadcast_to(np.arange(T)[:, None], (T, N))
    last = np.maximum.accumulate(np.where(valid, rows, -1), axis=0)
    seen = last >= 0
    filled = x[np.where(seen, last, 0), np.arange(N)[None, :]]
    out = np.where(valid, x, np.where(seen & (rows - last <= w), filled, np.nan))
    return _finish(out, universe)


def _replayed_sum(column, valid, window):
    """The streaming running sum of one column, step by step, with the sum
    rebuilt from the ring (in slot order) whenever it stops being finite."""
    ring = np.zeros(window)
    flags = np.zeros(window)
    rs = 0.0
    out = np.empty(column.shape[0])
    for t, v in enumerate(column):
        pos = t % window
        if t >= window:
            rs -= ring[pos] * flags[pos]
        if valid[t]:
            ring[pos], flags[pos] = v, 1.0
            rs += v
        else:
            ring[pos], flags[pos] = 0.0, 0.0
        if not np.isfinite(rs):
            rs = 0.0
            for p in range(window):
                if flags[p] != 0.0:
                    rs += ring[p]
        out[t] = rs
    return out


def longitudinal_fill_mean_batch_reference(op, data, universe=None):
    x = _as_series(data)
    w = int(op.window)
    valid = ~np.isnan(x)
    with np.errstate(all="ignore"):
        rsum = _running(x, valid, w)
        for j in np.flatnonzero((~np.isfinite(rsum)).any(axis=0)):
            rsum[:, j] = _replayed_sum(x[:, j], valid[:, j], w)
        n = _counts(valid, w)
        mean = np.where(n > 0, rsum / n.astype(np.float64), np.nan)
    return _finish(np.where(valid, x, mean), universe)


def longitudinal_fill_median_batch_reference(op, data, universe=None):
    x = _as_series(data)
    T, N = x.shape
    w = int(op.window)
    padded = np.concatenate([np.full((w - 1, N), np.nan), x])
    windows = sliding_window_view(padded, w, axis=0)
    median = np.empty((T, N))
    step = max(1, _BLOCK_CELLS // max(1, N * w))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)        # all-NaN windows give NaN
        for t0 in range(0, T, step):
            median[t0:t0 + step] = np.nanmedian(windows[t0:t0 + step], axis=-1)
    return _finish(np.where(np.isnan(x), median, x), universe)
