"""Whole-matrix references of the shift rotations.

Each function takes the operator instance (for its ``window``) and ``data``,
a (T, N) matrix of one series per instrument slot, and returns the (T, N)
float64 matrix that a fresh instance called once per row would produce.
``universe`` (optional, (T, N)) blanks the slots outside the day's universe
as the call contract does; a slot is inside where the value is finite and
non-zero. Infinite inputs count as missing, as they do through the call.

The lag returns row t - window (NaN for the first ``window`` rows). The
forward fill repeats an instrument's last valid value for at most
``window`` consecutive missing rows. The fill operators keep their window
as state only: what they return is the input itself, NaN where it is
missing.
"""

from __future__ import annotations

import numpy as np

from .accumulators import _as_series, _finish

__all__ = [
    "longitudinal_shift_batch_reference",
    "longitudinal_ffill_batch_reference",
    "longitudinal_fill_mean_batch_reference",
    "longitudinal_fill_median_batch_reference",
]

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


def longitudinal_fill_mean_batch_reference(op, data, universe=None):
    return _finish(_as_series(data), universe)


def longitudinal_fill_median_batch_reference(op, data, universe=None):
    return _finish(_as_series(data), universe)
