"""Whole-matrix reference of the equal-weight reduction."""

from __future__ import annotations

import numpy as np

from . import _common


def flat_scaler_batch_reference(all_filtration_data, all_output_data, all_signal_pnl_data):
    """(T, A, N) weights -> (T, N): every signal weighs 1/A; P&L is not read."""
    x, _ = _common.as_inputs(all_filtration_data)
    t_len, a, n = x.shape
    out = _common.output_for(all_output_data, t_len, n)
    if a == 0:
        out[...] = np.nan
        return out
    out[...] = _common.combine(np.full((t_len, a), 1.0 / a), x)
    return out


flat_scaler = flat_scaler_batch_reference
