"""Whole-matrix references of the row regression rotations: the window
regression's formulas over each row's pairs (both values present), the sums
one pair at a time in slot order,

    var = (sum x^2 - (n m) m) / (n - 1),  cov = (sum ab - (n m_a) m_b) / (n - 1),

y (the first input) regressed on x (the second)."""

from __future__ import annotations

import numpy as np

from tallowmere.functions.rotations.batch_references.latitudinal import finish, prepare, sequential_sum

__all__ = [
    "latitudinal_correlation_batch_reference",
    "latitudinal_covariance_batch_reference",
    "latitudinal_regression_alpha_batch_reference",
    "latitudinal_regression_beta_batch_reference",
    "latitudinal_regression_error_batch_reference",
    "latitudinal_regression_r_squared_batch_reference",
    "latitudinal_regression_y_est_batch_reference",
]


def _fit(y_data, x_data):
    """Per row: the pair mask, the values and every statistic, as (T, 1) columns."""
    a, b = prepare(y_data), prepare(x_data)
    if a.shape != b.shape:
        raise ValueError(f"y and x must have one shape; got {a.shape} and {b.shape}")
    both = ~np.isnan(a) & ~np.isnan(b)
    za, zb = np.where(both, a, 0.0), np.where(both, b, 0.0)
    n = both.sum(axis=1).astype(np.float64)[:, None]
    sa, sb = sequential_sum(za)[:, None], sequential_sum(zb)[:, None]
    sqa, sqb, sab = (sequential_sum(p)[:, None] for p in (za * za, zb * zb, za * zb))
    with np.errstate(invalid="ignore", divide="ignore"):
        ma, mb, d1 = sa / n, sb / n, n - 1.0
        cov = (sab - (n * ma) * mb) / d1
        va = np.maximum((sqa - (n * ma) * ma) / d1, 0.0)
        vb = np.maximum((sqb - (n * mb) * mb) / d1, 0.0)
        d = np.sqrt(va) * np.sqrt(vb)
        beta = np.where(vb > 0.0, cov / vb, np.nan)
        c = cov / d
    stats = {"covariance": cov, "correlation": np.where(d > 0.0, c, np.nan), "beta": beta,
             "alpha": ma - mb * beta, "r_squared": np.where(d > 0.0, c * c, np.nan)}
    return a, b, both & (n >= 2), stats


def _out(value, defined, universe):
    return finish(np.where(defined, value, np.nan), universe)


def _statistic(key):
    def reference(op, y, x, universe=None):
        a, b, defined, s = _fit(y, x)
        return _out(np.broadcast_to(s[key], a.shape), defined, universe)

    reference.__doc__ = f"The row {key.replace('_', ' ')} of y on x at every slot with both values."
    return reference


latitudinal_covariance_batch_reference = _statistic("covariance")
latitudinal_correlation_batch_reference = _statistic("correlation")
latitudinal_regression_beta_batch_reference = _statistic("beta")
latitudinal_regression_alpha_batch_reference = _statistic("alpha")
latitudinal_regression_r_squared_batch_reference = _statistic("r_squared")


def latitudinal_regression_y_est_batch_reference(op, y, x, universe=None):
    a, b, defined, s = _fit(y, x)
    return _out(s["beta"] * b + s["alpha"], defined, universe)


def latitudinal_regression_error_batch_reference(op, y, x, universe=None):
    a, b, defined, s = _fit(y, x)
    return _out(a - (s["beta"] * b + s["alpha"]), defined, universe)
