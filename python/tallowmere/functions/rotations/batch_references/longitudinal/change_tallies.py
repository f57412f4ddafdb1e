"""Whole-matrix references of the change-statistic rotations.

Each function takes the operator instance (for its ``window``) and ``data``,
a (T, N) matrix of one series per instrument slot, and returns the (T, N)
float64 matrix that a fresh instance called once per row would produce.
``universe`` (optional, (T, N)) blanks the slots outside the day's universe
as the call contract does: a slot is inside where the value is finite and
non-zero.

Row t >= W carries the change (x[t] - x[t - W]) / x[t - W] (NaN over a zero
base), the operators' statistics run over the last W changes, and the first
W rows are NaN. The running sums of the mean and deviation follow the
streaming order through one cumulative sum, with the kernels' repair of a
slot whose sums turn NaN once an infinite change (or a change whose square
overflows) has left the window: both of its sums restart from its window.
"""

from __future__ import annotations

import numpy as np

from .accumulators import _as_series, _counts, _finish
from .deep_cumulants import _window_sums
from .deltas import _ZeroOrder

__all__ = [
    "longitudinal_pct_change_mean_batch_reference",
    "longitudinal_pct_change_std_batch_reference",
    "longitudinal_pct_change_min_batch_reference",
    "longitudinal_pct_change_max_batch_reference",
    "longitudinal_pct_change_median_batch_reference",
]


def _changes(data, window):
    x = _as_series(data)
    base = x[:-window] if window < x.shape[0] else x[:0]
    with np.errstate(all="ignore"):
        pct = np.where(base == 0.0, np.nan, (x[window:] - base) / base)
    return x.shape, pct


def _place(shape, window, stat, universe):
    out = np.full(shape, np.nan)
    out[window:] = stat
    return _finish(out, universe)


def _running(op, data, universe, deviation):
    w = int(op.window)
    shape, p = _changes(data, w)
    valid = ~np.isnan(p)
    n = _counts(valid, w)
    with np.errstate(all="ignore"):
        if not deviation:
            (s,) = _window_sums([p], valid, w)
            stat = np.where(valid & (n >= 1), s / n.astype(np.float64), np.nan)
        else:
            s, q = _window_sums([p, p * p], valid, w)
            nf = n.astype(np.float64)
            m = s / nf
            v = (q - (nf * m) * m) / (n - 1).astype(np.float64)
            d = np.sqrt(np.where(v < 0.0, 0.0, v))
            stat = np.where(valid & (n >= 2) & (d != 0.0), d, np.nan)
    return _place(shape, w, stat, universe)


def _sorted(op, data, universe, which):
    w = int(op.window)
    shape, p = _changes(data, w)
    C, N = p.shape
    if C == 0:
        return _place(shape, w, p, universe)
    padded = np.vstack([np.full((w - 1, N), np.nan), p])
    windows = np.sort(np.lib.stride_tricks.sliding_window_view(padded, w, axis=0), axis=-1)
    _ZeroOrder(p, w).settle(0, windows)         # which zero where, as the kernel's row holds them
    n = (~np.isnan(windows)).sum(axis=-1)
    at = lambda k: np.take_along_axis(windows, np.maximum(k, 0)[..., None], axis=-1)[..., 0]  # noqa: E731
    with np.errstate(all="ignore"):
        if which == "min":
            stat = windows[..., 0]
        elif which == "max":
            stat = at(n - 1)
        else:
            h = n // 2
            stat = np.where(n % 2 == 1, at(h), (at(h) + at(h - 1)) * 0.5)
    return _place(shape, w, np.where(~np.isnan(p) & (n >= 1), stat, np.nan), universe)


def longitudinal_pct_change_mean_batch_reference(op, data, universe=None):
    return _running(op, data, universe, False)


def longitudinal_pct_change_std_batch_reference(op, data, universe=None):
    return _running(op, data, universe, True)


def longitudinal_pct_change_min_batch_reference(op, data, universe=None):
    return _sorted(op, data, universe, "min")


def longitudinal_pct_change_max_batch_reference(op, data, universe=None):
    return _sorted(op, data, universe, "max")


def longitudinal_pct_change_median_batch_reference(op, data, universe=None):
    return _sorted(op, data, universe, "median")
