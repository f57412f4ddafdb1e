"""Whole-matrix form of the rolling-statistic reductions (one window of P&L
per signal, statistic -> signed weights -> combined row)."""

from __future__ import annotations

import numpy as np

from . import _common


def rolling_reference(stat, all_filtration_data, all_output_data, all_signal_pnl_data, window, invert):
    if window < 1:
        raise ValueError(f"Window must be >= 1, got {window}")
    x, pnl = _common.as_inputs(all_filtration_data, all_signal_pnl_data)
    t_len, a, n = x.shape
    out = _common.output_for(all_output_data, t_len, n)
    count = np.arange(1, t_len + 1)
    filled = np.minimum(count, window)[:, None].astype(np.float64)
    with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
        s = _common.window_sums(pnl, window)
        q = _common.window_sums(pnl * pnl, window)
        stats = stat(s, q, filled, x, window)
        weights = _common.normalise_signed(stats, invert)
        combined = _common.combine(weights, x)
    combined[count < window] = np.nan
    out[...] = combined
    return out


def swing_stat(s, q, filled, x, window):
    finite = np.isfinite(s) & np.isfinite(q)
    _, var = _common.sample_variance(s, q, filled)
    return np.where(~finite | ~np.isfinite(var), np.nan, np.where(var <= 0, 0.0, np.sqrt(np.maximum(var, 0))))


def payoff_stat(s, q, filled, x, window):
    finite = np.isfinite(s) & np.isfinite(q)
    mean, var = _common.sample_variance(s, q, filled)
    sd = np.where(var > 0, np.sqrt(np.maximum(var, 0)), 0.0)
    ratio = np.where(sd > 0, mean / np.where(sd > 0, sd, 1.0), 0.0)
    return np.where(finite & np.isfinite(var), ratio, 0.0)


def churn_stat(s, q, filled, x, window):
    stats = _common.row_turnover(x)
    # The first warm row compares with the never-set previous row (NaN),
    # except with window 1, where it is row 1 and the turnover is 0.
    if x.shape[0] >= window:
        stats[window - 1] = 0.0 if window == 1 else np.nan
    return stats
