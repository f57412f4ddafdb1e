"""Whole-matrix references of the cross-sectional moment statistics."""

from __future__ import annotations

import numpy as np

from tallowmere.functions.rotations.batch_references.latitudinal import (
    finish,
    prepare,
    quiet,
    sequential_sum,
)

__all__ = [
    "batch_reference_count_non_nulls",
    "batch_reference_count_non_zeros_non_nulls",
    "batch_reference_count_pos_neg",
    "batch_reference_kurtosis",
    "batch_reference_max",
    "batch_reference_mean",
    "batch_reference_min",
    "batch_reference_modulus_sum",
    "batch_reference_norm_l1",
    "batch_reference_norm_l2",
    "batch_reference_skewness",
    "batch_reference_squared_sum",
    "batch_reference_std",
    "batch_reference_sum",
]


def _broadcast(x, valid, stat, defined, universe):
    out = np.where(valid & defined[:, None], stat[:, None], np.nan)
    return finish(out, universe)


def _frame(data):
    x = prepare(data)
    valid = ~np.isnan(x)
    n = valid.sum(axis=1)
    return x, valid, n


def _total(x, valid, f=lambda v: v):
    return sequential_sum(np.where(valid, f(np.where(valid, x, 0.0)), 0.0))


def batch_reference_mean(op, data, universe=None):
    x, valid, n = _frame(data)
    with np.errstate(invalid="ignore", divide="ignore"):
        return _broadcast(x, valid, _total(x, valid) / n, n >= 1, universe)


def batch_reference_sum(op, data, universe=None):
    x, valid, n = _frame(data)
    return _broadcast(x, valid, _total(x, valid), n >= 1, universe)


def _deviations(x, valid, n):
    with np.errstate(invalid="ignore", divide="ignore"):
        m = _total(x, valid) / n
    return np.where(valid, x - m[:, None], 0.0)


def batch_reference_std(op, data, universe=None):
    x, valid, n = _frame(data)
    d = _deviations(x, valid, n)
    with np.errstate(invalid="ignore", divide="ignore"):
        r = np.sqrt(sequential_sum(d * d) / (n - 1))
    return _broadcast(x, valid, r, n >= 2, universe)


def batch_reference_skewness(op, data, universe=None):
    x, valid, n = _frame(data)
    d = _deviations(x, valid, n)
    dd = d * d
    m2 = sequential_sum(dd)
    m3 = sequential_sum(d * dd)
    with np.errstate(invalid="ignore", divide="ignore"):
        a2, a3 = m2 / n, m3 / n
        f = np.sqrt((n - 1).astype(np.float64) * n) / (n - 2)
        r = (a3 / (a2 * np.sqrt(a2))) * f
    return _broadcast(x, valid, r, (n >= 3) & (m2 != 0.0), universe)


def batch_reference_kurtosis(op, data, universe=None):
    x, valid, n = _frame(data)
    d = _deviations(x, valid, n)
    dd = d * d
    m2 = sequential_sum(dd)
    m4 = sequential_sum((dd * d) * d)
    nf = n.astype(np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        a2, a4 = m2 / nf, m4 / nf
        g2 = a4 / (a2 * a2) - 3.0
        f = (nf - 1) / ((nf - 2) * (nf - 3))
        r = (g2 * (nf + 1) + 6.0) * f
    return _broadcast(x, valid, r, (n >= 4) & (m2 != 0.0), universe)


def _first_equal(x, valid, r):
    """The first valid value in slot order that equals r: of 0.0 and -0.0 the
    one met first stays, as the row scan keeps it."""
    at = np.argmax(valid & (x == r[:, None]), axis=1) if x.shape[1] else np.zeros(len(r), np.intp)
    first = np.take_along_axis(x, at[:, None], axis=1)[:, 0] if x.shape[1] else r
    return np.where(r == 0.0, first, r)


def batch_reference_max(op, data, universe=None):
    x, valid, n = _frame(data)
    r = np.where(valid, x, -np.inf).max(axis=1, initial=-np.inf)
    return _broadcast(x, valid, _first_equal(x, valid, r), n >= 1, universe)


def batch_reference_min(op, data, universe=None):
    x, valid, n = _frame(data)
    r = np.where(valid, x, np.inf).min(axis=1, initial=np.inf)
    return _broadcast(x, valid, _first_equal(x, valid, r), n >= 1, universe)


def batch_reference_count_non_nulls(op, data, universe=None):
    x, valid, n = _frame(data)
    return _broadcast(x, valid, n.astype(np.float64), n >= 1, universe)


def batch_reference_count_non_zeros_non_nulls(op, data, universe=None):
    x, valid, n = _frame(data)
    nz = (valid & (x != 0.0)).sum(axis=1).astype(np.float64)
    return _broadcast(x, valid, nz, n >= 1, universe)


def batch_reference_count_pos_neg(op, data, universe=None):
    x, valid, n = _frame(data)
    p = (valid & (x > 0.0)).sum(axis=1)
    q = (valid & (x < 0.0)).sum(axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        r = (p - q).astype(np.float64) / (p + q).astype(np.float64)
    return _broadcast(x, valid, r, (p + q) >= 1, universe)


def batch_reference_norm_l1(op, data, universe=None):
    x, valid, n = _frame(data)
    return _broadcast(x, valid, _total(x, valid, np.abs), n >= 1, universe)


def batch_reference_modulus_sum(op, data, universe=None):
    return batch_reference_norm_l1(op, data, universe)


def batch_reference_squared_sum(op, data, universe=None):
    x, valid, n = _frame(data)
    return _broadcast(x, valid, _total(x, valid, lambda v: v * v), n >= 1, universe)


def batch_reference_norm_l2(op, data, universe=None):
    x, valid, n = _frame(data)
    return _broadcast(x, valid, np.sqrt(_total(x, valid, lambda v: v * v)), n >= 1, universe)


for _name in __all__:
    globals()[_name] = quiet(globals()[_name])
del _name
