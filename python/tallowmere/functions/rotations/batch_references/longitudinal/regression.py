"""Whole-matrix references of the regression rotations.

Each two-input function takes the operator instance (for its ``window`` and,
for the forward estimate, ``_total_window`` and ``_window_fwd``) and ``a``
and ``b``, (T, N) matrices of the first input (A, the dependent variable Y)
and the second (B, the regressor X); the slope takes one ``data`` matrix.
Each returns the (T, N) float64 matrix that a fresh instance called once per
row would produce. ``universe`` (optional, (T, N)) blanks the slots outside
the day's universe, as the call contract does with the context's
``roster_veil``: a slot is inside where the value is finite and non-zero.
Infinite inputs count as missing, as the call contract turns them into NaN.

The running sums follow the operators' order of operations ("retire what
leaves the window, admit what enters", 0.0 for a missing entry) through one
cumulative sum, and repeat the kernels' repair: where one of a slot's sums
is not finite after a step (an overflowing product in or leaving the
window), that sum restarts from its window, oldest row first, while the
slot's finite sums keep running; when a sum that the statistic combines
restarts finite (the value has left the window), all the sums it combines
restart there together. The moments are then formed
in the kernels' order, so the references agree with the operators to the
bit:

    var = (sum x^2 - (n m) m) / (n - 1),  cov = (sum ab - (n m_a) m_b) / (n - 1)

and the co-moments, with population divisors, from the running power sums.
"""

from __future__ import annotations

import numpy as np

from ._series import as_series, finish
from .accumulators import _counts, _running
from .deques import _extremes

__all__ = [
    "longitudinal_covariance_batch_reference",
    "longitudinal_correlation_batch_reference",
    "longitudinal_regression_beta_batch_reference",
    "longitudinal_regression_alpha_batch_reference",
    "longitudinal_regression_y_est_batch_reference",
    "longitudinal_regression_error_batch_reference",
    "longitudinal_regression_r_squared_batch_reference",
    "longitudinal_forward_regression_y_est_batch_reference",
    "longitudinal_slope_batch_reference",
    "longitudinal_vector_projection_batch_reference",
    "longitudinal_vector_neutralization_batch_reference",
    "longitudinal_composite_mean_ratio_batch_reference",
    "longitudinal_composite_min_ratio_batch_reference",
    "longitudinal_composite_max_ratio_batch_reference",
    "longitudinal_amgm_order_delta_batch_reference",
    "longitudinal_coskewness_batch_reference",
    "longitudinal_cokurtosis_batch_reference",
]


def _inputs(a, b):
    x, y = as_series(a, "a"), as_series(b, "b")
    if x.shape != y.shape:
        raise ValueError(f"a and b must have one shape; got {x.shape} and {y.shape}")
    return x, y


def _first_bad(columns, start):
    bad = np.zeros(columns[0].shape[0] - start, dtype=bool)
    for c in columns:
        bad |= ~np.isfinite(c[start:])
    found = np.flatnonzero(bad)
    return int(start + found[0]) if found.size else None


def _sums(arrays, valid, window):
    """Running window sums of each array of ``arrays`` over the ``valid``
    entries, with the kernels' repair: where a slot's sum is not finite
    after a step, that sum restarts from its window."""
    with np.errstate(all="ignore"):
        sums = [_running(v, valid, window) for v in arrays]
    for s, v in zip(sums, arrays):
        for j in np.flatnonzero(~np.isfinite(s).all(axis=0)):
            col = s[:, j]
            t = _first_bad([col], 0)
            while t is not None:
                start = max(0, t - window + 1)
                with np.errstate(all="ignore"):
                    col[t:] = _running(v[start:, j:j + 1], valid[start:, j:j + 1], window)[t - start:, 0]
                t = _first_bad([col], t + 1)
    return sums


# The pair sums each statistic combines, by name, as the kernels sum them
# again together.
_MOMENTS = ("sa", "sb", "sqa", "sqb", "sab")
_COMBINED = {"covariance": ("sa", "sb", "sab"), "moments": _MOMENTS, "coskewness": _MOMENTS + ("sab2",),
             "cokurtosis": _MOMENTS + ("sab2", "sab3", "sb3")}


def _pair_sums(arrays, valid, window, together):
    """``_sums`` of the pair sums, with the kernels' joint repair: at a step
    where a slot's sum of ``together`` (indexes into ``arrays``) is not finite
    and its restart from the window is, every sum of ``together`` restarts
    there too."""
    with np.errstate(all="ignore"):
        sums = [_running(v, valid, window) for v in arrays]
    broken = np.zeros(valid.shape[1], dtype=bool)
    for s in sums:
        broken |= ~np.isfinite(s).all(axis=0)
    for j in np.flatnonzero(broken):
        cols = [s[:, j] for s in sums]
        t = _first_bad(cols, 0)
        while t is not None:
            start = max(0, t - window + 1)
            with np.errstate(all="ignore"):
                fresh = [_running(v[start:, j:j + 1], valid[start:, j:j + 1], window)[t - start:, 0]
                         for v in arrays]
            recovered = any(not np.isfinite(cols[k][t]) and np.isfinite(fresh[k][0]) for k in together)
            for k, (c, f) in enumerate(zip(cols, fresh)):
                if (recovered and k in together) or not np.isfinite(c[t]):
                    c[t:] = f
            t = _first_bad(cols, t + 1)
    return sums


class _PairWindow:
    """The eight pair sums and the count of (x, y) over the window: a step
    counts only where both values are present."""

    def __init__(self, x, y, window, combined):
        self.valid = ~np.isnan(x) & ~np.isnan(y)
        xs = np.where(self.valid, x, 0.0)
        ys = np.where(self.valid, y, 0.0)
        with np.errstate(all="ignore"):
            y2 = ys * ys
            products = {"sa": xs, "sb": ys, "sqa": xs * xs, "sqb": y2, "sab": xs * ys,
                        "sab2": xs * y2, "sab3": (xs * y2) * ys, "sb3": y2 * ys}
        together = [k for k, name in enumerate(products) if name in _COMBINED[combined]]
        for name, values in zip(products, _pair_sums(list(products.values()), self.valid, window, together)):
            setattr(self, name, values)
        self.n = _counts(self.valid, window)
        self.nf = self.n.astype(np.float64)


def _stat(op, x, y, universe, code, paired=None):
    """Statistic ``code`` of the window's pairs (x, paired) at the current
    (x, y); ``paired`` is y except for the forward estimate."""
    p = _PairWindow(x, y if paired is None else paired, int(op.window), "covariance" if code == 0 else "moments")
    with np.errstate(all="ignore"):
        nf = p.nf
        ma, mb, d1 = p.sa / nf, p.sb / nf, nf - 1.0
        cov = (p.sab - (nf * ma) * mb) / d1
        va = (p.sqa - (nf * ma) * ma) / d1
        vb = (p.sqb - (nf * mb) * mb) / d1
        va = np.where(va < 0.0, 0.0, va)
        vb = np.where(vb < 0.0, 0.0, vb)
        d = np.sqrt(va) * np.sqrt(vb)
        beta = np.where(vb > 0.0, cov / vb, np.nan)
        alpha = ma - mb * beta
        c = cov / d
        r = {0: lambda: cov,
             1: lambda: np.where(d > 0.0, c, np.nan),
             2: lambda: beta,
             3: lambda: alpha,
             4: lambda: beta * y + alpha,
             5: lambda: x - (beta * y + alpha),
             6: lambda: np.where(d > 0.0, c * c, np.nan),
             7: lambda: beta * y,
             8: lambda: x - beta * y}[code]()
    ok = (p.n >= 2) & ~np.isnan(x) & ~np.isnan(y)
    return finish(np.where(ok, r, np.nan), universe)


def _code_reference(code):
    def reference(op, a, b, universe=None):
        x, y = _inputs(a, b)
        return _stat(op, x, y, universe, code)
    return reference


longitudinal_covariance_batch_reference = _code_reference(0)
longitudinal_correlation_batch_reference = _code_reference(1)
longitudinal_regression_beta_batch_reference = _code_reference(2)
longitudinal_regression_alpha_batch_reference = _code_reference(3)
longitudinal_regression_y_est_batch_reference = _code_reference(4)
longitudinal_regression_error_batch_reference = _code_reference(5)
longitudinal_regression_r_squared_batch_reference = _code_reference(6)
longitudinal_vector_projection_batch_reference = _code_reference(7)
longitudinal_vector_neutralization_batch_reference = _code_reference(8)
for _name, _f in list(globals().items()):
    if _name.endswith("_batch_reference") and _f.__name__ == "reference":
        _f.__name__ = _f.__qualname__ = _name


def longitudinal_forward_regression_y_est_batch_reference(op, a, b, universe=None):
    """The fit of Y[s] on X[s - f] over the regression window, at the current
    X; Y itself (where X is present) for a total window below 2."""
    x, y = _inputs(a, b)
    if int(op._total_window) < 2:
        return finish(np.where(~np.isnan(x) & ~np.isnan(y), x, np.nan), universe)
    f = int(op._window_fwd)
    lagged = y
    if f > 0:
        lagged = np.full_like(y, np.nan)
        lagged[f:] = y[:-f]
    return _stat(op, x, y, universe, 4, paired=lagged)


def _comoment(op, a, b, universe, kurtosis):
    x, y = _inputs(a, b)
    p = _PairWindow(x, y, int(op.window), "cokurtosis" if kurtosis else "coskewness")
    with np.errstate(all="ignore"):
        nf = p.nf
        ma, mb = p.sa / nf, p.sb / nf
        va = (p.sqa - ma * (nf * ma)) / nf
        vb = (p.sqb - (nf * mb) * mb) / nf
        va = np.where(va < 0.0, 0.0, va)
        vb = np.where(vb < 0.0, 0.0, vb)
        mb2 = mb * mb
        if not kurtosis:
            den = vb * np.sqrt(va)
            m = (((mb2 * p.sa) + (p.sab2 - (2.0 * mb) * p.sab)) - ma * p.sqb) + (nf * ma) * mb2
        else:
            den = vb * (np.sqrt(vb) * np.sqrt(va))
            mb3 = mb2 * mb
            m = (((((3.0 * mb2) * p.sab + (p.sab3 - (3.0 * mb) * p.sab2)) - p.sa * mb3) - ma * p.sb3)
                 + ((3.0 * ma) * mb) * p.sqb) - ((2.0 * ma) * nf) * mb3
        r = m / nf / den
    ok = (p.n > 2) & p.valid & ~(den <= 0.0)
    return finish(np.where(ok, r, np.nan), universe)


def longitudinal_coskewness_batch_reference(op, a, b, universe=None):
    return _comoment(op, a, b, universe, False)


def longitudinal_cokurtosis_batch_reference(op, a, b, universe=None):
    return _comoment(op, a, b, universe, True)


def longitudinal_composite_mean_ratio_batch_reference(op, a, b, universe=None):
    """mean(A) / mean(B), each over that input's own present window values."""
    x, y = _inputs(a, b)
    w = int(op.window)
    va, vb = ~np.isnan(x), ~np.isnan(y)
    (sa,), (sb,) = _sums([x], va, w), _sums([y], vb, w)
    na, nb = _counts(va, w), _counts(vb, w)
    with np.errstate(all="ignore"):
        ma = sa / np.where(na > 0, na, 1).astype(np.float64)
        mb = sb / np.where(nb > 0, nb, 1).astype(np.float64)
        ratio = np.where(mb != 0.0, ma / mb, np.nan)
    ok = va & vb & (na >= 1) & (nb >= 1)
    return finish(np.where(ok, ratio, np.nan), universe)


def _windows(x, w):
    """(t, the rows of x in the window that ends at row t)."""
    for t in range(x.shape[0]):
        yield t, slice(max(0, t - w + 1), t + 1)


def _extreme_ratio(op, a, b, universe, largest):
    x, y = _inputs(a, b)
    # The operators keep each window's extreme in a monotone deque, where a
    # new value displaces the equal ones: of 0.0 and -0.0 the more recent.
    w = int(op.window)
    pick = 1 if largest else 0
    ea, eb = _extremes(x, w)[pick], _extremes(y, w)[pick]
    with np.errstate(all="ignore"):
        ok = ~np.isnan(x) & ~np.isnan(y) & (eb != 0.0)
        out = np.where(ok, ea / eb, np.nan)
    return finish(out, universe)


def longitudinal_composite_min_ratio_batch_reference(op, a, b, universe=None):
    return _extreme_ratio(op, a, b, universe, False)


def longitudinal_composite_max_ratio_batch_reference(op, a, b, universe=None):
    return _extreme_ratio(op, a, b, universe, True)


def longitudinal_amgm_order_delta_batch_reference(op, a, b, universe=None):
    """sqrt(ra rb) - (ra + rb) / 2 of the time-series ranks: the count of an
    input's present window values strictly below its current value, over the
    count of its present window values less one."""
    x, y = _inputs(a, b)
    out = np.full(x.shape, np.nan)
    with np.errstate(all="ignore"):
        for t, rows in _windows(x, int(op.window)):
            wa, wb = x[rows], y[rows]
            na, nb = (~np.isnan(wa)).sum(axis=0), (~np.isnan(wb)).sum(axis=0)
            ra = (wa < x[t]).sum(axis=0) / (na - 1)
            rb = (wb < y[t]).sum(axis=0) / (nb - 1)
            ok = ~np.isnan(x[t]) & ~np.isnan(y[t]) & (na > 1) & (nb > 1)
            out[t] = np.where(ok, np.sqrt(ra * rb) - (ra + rb) * 0.5, np.nan)
    return finish(out, universe)


def longitudinal_slope_batch_reference(op, data, universe=None):
    """sum over the lags i = 1 .. min(t, window) of (x[t] - x[t-i]) * (1/i),
    a missing lagged value contributing zero, summed in lag order; NaN where
    x[t] is missing."""
    x = as_series(data)
    T, N = x.shape
    w = int(op.window)
    reciprocal = np.asarray(op._reciprocal_lags, dtype=np.float64)
    valid = ~np.isnan(x)
    held = np.where(valid, x, 0.0)
    flag = valid.astype(np.float64)
    out = np.empty((T, N))
    with np.errstate(all="ignore"):
        for t in range(T):
            acc = np.zeros(N)
            for lag in range(1, min(t, w) + 1):
                acc = ((x[t] - held[t - lag]) * reciprocal[lag - 1]) * flag[t - lag] + acc
            out[t] = np.where(valid[t], acc, np.nan)
    return finish(out, universe)
