"""Vectorised helpers shared by the reductions' whole-matrix references.

Shapes: ``all_filtration_data`` is (T, A, N) (one weight row per signal and
time row), ``all_signal_pnl_data`` is (T, A) and the result is (T, N).
"""

from __future__ import annotations

import numpy as np


def as_inputs(all_filtration_data, all_signal_pnl_data=None):
    x = np.asarray(all_filtration_data, dtype=np.float64)
    if x.ndim != 3:
        raise ValueError(f"all_filtration_data must be (T, A, N); got shape {x.shape}")
    pnl = None
    if all_signal_pnl_data is not None:
        pnl = np.asarray(all_signal_pnl_data, dtype=np.float64)
        if pnl.shape != x.shape[:2]:
            raise ValueError(f"all_signal_pnl_data must be (T, A) = {x.shape[:2]}; got {pnl.shape}")
    return x, pnl


def output_for(all_output_data, t, n):
    if all_output_data is None:
        return np.empty((t, n), dtype=np.float64)
    out = np.asarray(all_output_data)
    if out.shape != (t, n) or out.dtype != np.float64:
        raise ValueError(f"all_output_data must be float64 of shape {(t, n)}; got {out.dtype} {out.shape}")
    return out


def window_sums(values, window):
    """Sum over the last ``window`` rows (fewer at the start), along axis 0."""
    cs = np.concatenate([np.zeros((1,) + values.shape[1:]), np.cumsum(values, axis=0)])
    t = values.shape[0]
    hi = np.arange(1, t + 1)
    lo = np.maximum(hi - window, 0)
    return cs[hi] - cs[lo]


def row_turnover(x):
    """L1 change of each signal's row from the previous time row; 0 at t = 0."""
    t = np.zeros(x.shape[:2])
    if x.shape[0] > 1:
        t[1:] = np.abs(x[1:] - x[:-1]).sum(axis=2)
    return t


def sample_variance(s, q, filled):
    mean = s / filled
    var = q / filled - mean * mean
    var = np.where(filled > 1, (var * filled) / np.maximum(filled - 1, 1), var)
    return mean, var


def combine(weights, x):
    """Weighted sum of the signals' rows, NaN entries left out; NaN where no
    signal has a value."""
    valid = ~np.isnan(x)
    terms = np.where(valid, weights[:, :, None] * np.where(valid, x, 0.0), 0.0)
    out = terms.sum(axis=1)
    out[~valid.any(axis=1)] = np.nan
    return out


def normalise_signed(stats, invert):
    """Statistic -> weight (reciprocal with ``invert``), normalised by the
    signed total; equal weights where the total is zero or not finite."""
    ok = np.isfinite(stats) & (stats != 0)
    with np.errstate(divide="ignore", invalid="ignore"):
        w = np.where(ok, (1.0 / np.where(ok, stats, 1.0)) if invert else stats, 0.0)
    total = w.sum(axis=1, keepdims=True)
    good = (total != 0) & np.isfinite(total)
    a = stats.shape[1]
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(good, w / np.where(good, total, 1.0), 1.0 / a)
