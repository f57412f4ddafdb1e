"""Whole-matrix references of the logarithmic rotations.

Each function takes the operator instance (for its ``window``) and ``data``,
a (T, N) matrix of one series per instrument slot, and returns the (T, N)
float64 matrix that a fresh instance called once per row would produce.
``universe`` (optional, (T, N)) blanks the slots outside the day's universe
as the call contract does; a slot is inside where the value is finite and
non-zero.

The window of row t is rows t - window + 1 to t. Its product is the sign
(odd count of negative values: negative) times the exponential of the sum
of the log magnitudes of its finite non-zero values, 0.0 when it holds a
zero; the geometric mean divides that sum by the count of its finite
values. Either is a number only where the current value is finite and
strictly positive. The log sum is rebuilt with one cumulative sum over
"retire the value leaving the window, admit the new one", the streaming
order of operations; numpy's ``log`` and ``exp`` may differ from the C
library's in the last place.
"""

from __future__ import annotations

import numpy as np

from .. import _libm
from .accumulators import _as_series, _counts, _finish, _running

__all__ = [
    "longitudinal_product_batch_reference",
    "longitudinal_geo_mean_batch_reference",
]


def _log_window(op, data, universe, geo):
    x = _as_series(data)
    w = int(op.window)
    finite = ~np.isnan(x)
    nonzero = finite & (x != 0.0)
    with np.errstate(all="ignore"):
        logs = _libm.log(np.abs(np.where(nonzero, x, 1.0)))
        log_sum = _running(logs, nonzero, w)
        nobs = _counts(finite, w)
        zeros = _counts(finite & (x == 0.0), w)
        negatives = _counts(finite & (x < 0.0), w)
        exponent = log_sum / nobs.astype(np.float64) if geo else log_sum
        signed = np.where(negatives % 2 == 1, -1.0, 1.0) * _libm.exp(exponent)
        out = np.where(zeros > 0, 0.0, signed)
    out = np.where((nobs >= 1) & finite & (x > 0.0), out, np.nan)
    return _finish(out, universe)


def longitudinal_product_batch_reference(op, data, universe=None):
    return _log_window(op, data, universe, geo=False)


def longitudinal_geo_mean_batch_reference(op, data, universe=None):
    return _log_window(op, data, universe, geo=True)
