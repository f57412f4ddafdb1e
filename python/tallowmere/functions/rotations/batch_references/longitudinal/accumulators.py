"""Whole-matrix references of the accumulator rotations.

Each function takes the operator instance (for its ``window`` and, for the
scalar operator, ``_scalar``) and ``data``, a (T, N) matrix of one series per
instrument slot, and returns the (T, N) float64 matrix that a fresh instance
called once per row would produce. ``universe`` (optional, (T, N)) blanks the
slots outside the day's universe, as the call contract does with the
context's ``roster_veil``: a slot is inside where the value is finite and
non-zero.

The running sums are rebuilt with one cumulative sum over the interleaved
sequence "retire the value leaving the window, admit the new one", which is
the streaming operators' own order of operations, so the references agree
with them to the bit.
"""

from __future__ import annotations

import numpy as np

__all__ = [
    "longitudinal_sum_batch_reference",
    "longitudinal_mean_batch_reference",
    "longitudinal_std_batch_reference",
    "longitudinal_zscore_batch_reference",
    "longitudinal_tstat_batch_reference",
    "longitudinal_mean_over_var_batch_reference",
    "longitudinal_inverse_std_batch_reference",
    "longitudinal_sum_divide_scalar_batch_reference",
]


def _as_series(data):
    x = np.array(data, dtype=np.float64, copy=True)
    if x.ndim != 2:
        raise ValueError(f"data must be a (T, N) matrix; got shape {x.shape}")
    x[np.isinf(x)] = np.nan
    return x


def _running(values, valid, window):
    """Running window sums of ``values`` over the valid entries, in stream order."""
    T, N = values.shape
    admitted = np.where(valid, values, 0.0)
    retired = np.zeros_like(admitted)
    if T > window:
        retired[window:] = admitted[:-window]
    steps = np.empty((2 * T + 1, N), dtype=np.float64)
    steps[0] = 0.0
    steps[1::2] = -retired
    steps[2::2] = admitted
    return np.cumsum(steps, axis=0)[2::2]


def _counts(valid, window):
    c = np.cumsum(valid, axis=0, dtype=np.int64)
    out = c.copy()
    if valid.shape[0] > window:
        out[window:] -= c[:-window]
    return out


def _finish(out, universe):
    out[~np.isfinite(out)] = np.nan
    if universe is not None:
        u = np.asarray(universe, dtype=np.float64)
        if u.shape != out.shape:
            raise ValueError(f"universe must have shape {out.shape}; got {u.shape}")
        out[~(np.isfinite(u) & (u != 0.0))] = np.nan
    return out


def _sum_family(op, data, universe, kind):
    x = _as_series(data)
    valid = ~np.isnan(x)
    rsum = _running(x, valid, int(op.window))
    with np.errstate(all="ignore"):
        if kind == "sum":
            out = rsum
        elif kind == "mean":
            out = rsum / _counts(valid, int(op.window)).astype(np.float64)
        else:
            out = rsum / np.float64(op._scalar)
    out = np.where(valid, out, np.nan)
    return _finish(out, universe)


def _variance_family(op, data, universe, kind):
    x = _as_series(data)
    valid = ~np.isnan(x)
    w = int(op.window)
    rsum = _running(x, valid, w)
    with np.errstate(all="ignore"):
        rsumsq = _running(x * x, valid, w)
        n = _counts(valid, w)
        nf = n.astype(np.float64)
        mean = rsum / nf
        var = (rsumsq - (nf * mean) * mean) / (n - 1).astype(np.float64)
        var = np.where(var < 0.0, 0.0, var)
        sd = np.sqrt(var)
        if kind == "std":
            out, guard = sd, sd
        elif kind == "zscore":
            out, guard = (x - mean) / sd, sd
        elif kind == "tstat":
            out, guard = mean / sd, sd
        elif kind == "mean_over_var":
            out, guard = mean / var, var
        else:
            out, guard = 1.0 / sd, sd
    ok = valid & (n >= 2) & (guard > 0.0)
    return _finish(np.where(ok, out, np.nan), universe)


def longitudinal_sum_batch_reference(op, data, universe=None):
    return _sum_family(op, data, universe, "sum")


def longitudinal_mean_batch_reference(op, data, universe=None):
    return _sum_family(op, data, universe, "mean")


def longitudinal_sum_divide_scalar_batch_reference(op, data, universe=None):
    return _sum_family(op, data, universe, "scalar")


def longitudinal_std_batch_reference(op, data, universe=None):
    return _variance_family(op, data, universe, "std")


def longitudinal_zscore_batch_reference(op, data, universe=None):
    return _variance_family(op, data, universe, "zscore")


def longitudinal_tstat_batch_reference(op, data, universe=None):
    return _variance_family(op, data, universe, "tstat")


def longitudinal_mean_over_var_batch_reference(op, data, universe=None):
    return _variance_family(op, data, universe, "mean_over_var")


def longitudinal_inverse_std_batch_reference(op, data, universe=None):
    return _variance_family(op, data, universe, "inverse_std")
