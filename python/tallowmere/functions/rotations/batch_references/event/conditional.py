"""Whole-matrix references of the conditional event rotations.

Each function takes the operator instance and its inputs as (T, N)
matrices, in the operator's input order, and returns the (T, N) float64
matrix of its row-by-row outputs. ``universe`` (optional, (T, N)) blanks
the slots outside the day's universe as the call contract does; a slot is
inside where the value is finite and non-zero. Infinite inputs count as
missing, as they do through the call. A condition is true where it is not
zero (either sign); a missing value in any input gives NaN.
"""

from __future__ import annotations

import numpy as np

from ..longitudinal.accumulators import _as_series, _finish

__all__ = ["event_when_then_batch_reference", "event_hold_if_true_else_zero_batch_reference"]


def event_when_then_batch_reference(op, condition, then_values, else_values, universe=None):
    c, t, e = (_as_series(m) for m in (condition, then_values, else_values))
    out = np.where(c == 0.0, e, t)
    return _finish(np.where(np.isnan(c) | np.isnan(t) | np.isnan(e), np.nan, out), universe)


def event_hold_if_true_else_zero_batch_reference(op, values, condition, universe=None):
    v, c = _as_series(values), _as_series(condition)
    out = np.where(c == 0.0, 0.0, v)
    return _finish(np.where(np.isnan(c) | np.isnan(v), np.nan, out), universe)
