"""Whole-matrix reference of the reduction "merit_scaler"."""

from __future__ import annotations

import numpy as np

from . import _common


def merit_scaler_batch_reference(all_filtration_data, all_output_data, all_signal_pnl_data,
                                 sharpe_window=60, turnover_window=60):
    """(T, A, N) weights and (T, A) P&L -> (T, N) combined weights.

    Each signal's merit is its rolling Sharpe ratio over ``sharpe_window``
    rows divided by its average turnover over ``turnover_window`` rows; the
    first max(sharpe_window - 1, turnover_window) rows are NaN. A single
    signal passes through unchanged.
    """
    if sharpe_window <= 0 or turnover_window <= 0:
        raise ValueError("Window must be >= 1")
    x, pnl = _common.as_inputs(all_filtration_data, all_signal_pnl_data)
    t_len, a, n = x.shape
    out = _common.output_for(all_output_data, t_len, n)
    if a == 1:
        out[...] = x[:, 0, :]
        return out
    count = np.arange(1, t_len + 1)
    with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
        s = _common.window_sums(pnl, sharpe_window)
        q = _common.window_sums(pnl * pnl, sharpe_window)
        sf = np.minimum(count, sharpe_window)[:, None].astype(np.float64)
        tf = np.minimum(count, turnover_window)[:, None].astype(np.float64)
        mean, var = _common.sample_variance(s, q, sf)
        finite = np.isfinite(s) & np.isfinite(q)
        pos_var = finite & np.isfinite(var) & (var > 0)
        sd = np.sqrt(np.where(pos_var, var, 1.0))
        sharpe = np.where(pos_var & (sd > 0), mean / sd, 0.0)
        avg_t = _common.window_sums(_common.row_turnover(x), turnover_window) / tf
        good = np.isfinite(sharpe) & (sharpe > 0)
        merit = np.where(good & (avg_t > 0), sharpe / np.where(avg_t > 0, avg_t, 1.0),
                         np.where(good, sharpe, 0.0))
        w = np.where(np.isfinite(merit) & (merit > 0), merit, 0.0)
        total = w.sum(axis=1, keepdims=True)
        ok = (total != 0) & np.isfinite(total)
        w = np.where(ok, w / np.where(ok, total, 1.0), 1.0 / a)
        combined = _common.combine(w, x)
    min_periods = max(sharpe_window - 1, turnover_window) + 1
    combined[count < min_periods] = np.nan
    out[...] = combined
    return out


merit_scaler = merit_scaler_batch_reference
