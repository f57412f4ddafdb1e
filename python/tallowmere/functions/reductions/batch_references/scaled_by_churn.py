"""Whole-matrix reference of the reduction "scaled_by_churn"."""

from __future__ import annotations

from ._rolling import churn_stat, rolling_reference


def scaled_by_churn(all_filtration_data, all_output_data, all_signal_pnl_data, window=20, invert=False):
    """(T, A, N) weights and (T, A) P&L -> (T, N) combined weights."""
    return rolling_reference(churn_stat, all_filtration_data, all_output_data, all_signal_pnl_data,
                             window, invert)
