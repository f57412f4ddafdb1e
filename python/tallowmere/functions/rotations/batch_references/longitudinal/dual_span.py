"""Whole-matrix references of the paired-window delta and MACD rotations.

Each function takes the operator instance (for its windows and smoothing
factors) and ``data``, a (T, N) matrix of one series per instrument slot,
and returns the (T, N) float64 matrix that a fresh instance called once per
row would produce. ``universe`` (optional, (T, N)) blanks the slots outside
the day's universe as the call contract does; a slot is inside where the
value is finite and non-zero. Infinite inputs count as missing, as the call
contract turns them into NaN.

Paired-window deltas: the statistic of the valid values of rows
t - window + 1 .. t minus that of rows t - window2 + 1 .. t. Counts, sums
and sums of squares are kept row by row in the streaming order (retire the
row leaving the window, admit the new one), and summed afresh from the
window where they stop being finite, as the operators do; minimum, maximum
and median come from the sorted valid values of each window. The MACD
family walks the rows in order with every instrument at once, in the
operators' own order of floating-point operations. Both agree with the
streaming operators to the bit.
"""

from __future__ import annotations

import numpy as np

from ._series import as_series, finish
from .deltas import _rolling_order_statistic

_DELTAS = {
    "longitudinal_dual_span_delta_mean": ("mean", "mean"),
    "longitudinal_dual_span_delta_median": ("median", "median"),
    "longitudinal_dual_span_delta_min": ("min", "min"),
    "longitudinal_dual_span_delta_max": ("max", "max"),
    "longitudinal_dual_span_delta_std": ("std", "std"),
    "longitudinal_dual_span_delta_mean_median": ("mean", "median"),
    "longitudinal_dual_span_delta_min_mean": ("min", "mean"),
    "longitudinal_dual_span_delta_max_mean": ("max", "mean"),
    "longitudinal_dual_span_delta_min_median": ("min", "median"),
    "longitudinal_dual_span_delta_max_median": ("max", "median"),
}

__all__ = [name + "_batch_reference" for name in _DELTAS] + [
    "longitudinal_macd_batch_reference",
    "longitudinal_macd_signal_line_batch_reference",
    "longitudinal_macd_signal_line_delta_batch_reference",
    "longitudinal_macd_signal_line_delta_count_batch_reference",
]

_WEIGHT_FLOOR = 1e-300


# ------------------------------------------------------------ window statistics

def _window_sums(x, w):
    """(count, sum, sum of squares) of each row's window, (T, N) each."""
    with np.errstate(all="ignore"):
        return _replayed_sums(x, w)


def _replayed_sums(x, w):
    T, N = x.shape
    valid = ~np.isnan(x)
    ring = np.zeros((w, N))
    flags = np.zeros((w, N), dtype=bool)
    s, q, n = np.zeros(N), np.zeros(N), np.zeros(N, dtype=np.int64)
    S, Q, C = np.empty((T, N)), np.empty((T, N)), np.empty((T, N), dtype=np.int64)
    for t in range(T):
        pos = t % w
        if t >= w:
            f, old = flags[pos], ring[pos]
            s = np.where(f, s - old, s)
            q = np.where(f, q - old * old, q)
            n = n - f
        v, ok = x[t], valid[t]
        ring[pos] = np.where(ok, v, 0.0)
        flags[pos] = ok
        s = np.where(ok, s + v, s)
        q = np.where(ok, v * v + q, q)
        n = n + ok
        for j in np.flatnonzero(~(np.isfinite(s) & np.isfinite(q))):
            a = b = 0.0
            for r in range(w):
                if flags[r, j]:
                    u = ring[r, j]
                    a += u
                    b = u * u + b
            if not np.isfinite(s[j]):
                s[j] = a
            if not np.isfinite(q[j]):
                q[j] = b
        S[t], Q[t], C[t] = s, q, n
    return C, S, Q


def _deviation(s, q, c):
    m = s / c
    v = (q - (c * m) * m) / (c - 1.0)
    return np.sqrt(np.where(v < 0.0, 0.0, v))


def _statistic(x, w, kind, sums):
    count, s, q = sums
    c = count.astype(np.float64)
    if kind == "mean":
        return s / np.where(c > 0.0, c, 1.0)
    if kind == "std":
        return np.where(c > 1.0, _deviation(s, q, c), np.nan)
    return _rolling_order_statistic(x, w, kind)


def _dual_span(op, data, universe, kind1, kind2):
    x = as_series(data)
    w1, w2 = int(op.window), int(op._window2)
    sums1, sums2 = _window_sums(x, w1), _window_sums(x, w2)
    n1, n2 = sums1[0], sums2[0]
    present = ~np.isnan(x)
    with np.errstate(all="ignore"):
        if kind1 == kind2 == "std":
            c1, c2 = n1.astype(np.float64), n2.astype(np.float64)
            ok = present & (n1 >= 2) & (n2 >= 2)
            d = _deviation(sums1[1], sums1[2], c1) - _deviation(sums2[1], sums2[2], c2)
        elif kind1 == kind2 == "mean":
            ok = present & (n1 >= 1) & (n2 >= 1)
            d = sums1[1] / n1.astype(np.float64) - sums2[1] / n2.astype(np.float64)
        else:
            a, b = _statistic(x, w1, kind1, sums1), _statistic(x, w2, kind2, sums2)
            ok = present & (n1 >= 1) & (n2 >= 1) & ~np.isnan(a) & ~np.isnan(b)
            d = a - b
    return finish(np.where(ok, d, np.nan), universe)


def _delta_reference(name):
    kind1, kind2 = _DELTAS[name]

    def reference(op, data, universe=None):
        return _dual_span(op, data, universe, kind1, kind2)

    reference.__name__ = reference.__qualname__ = name + "_batch_reference"
    reference.__doc__ = f"{kind1} over ``window`` minus {kind2} over ``window2``."
    return reference


for _name in _DELTAS:
    globals()[_name + "_batch_reference"] = _delta_reference(_name)
del _name


# ------------------------------------------------------------ MACD

def _macd_rows(op, x):
    """The MACD value of every row, fast average minus slow average."""
    T, N = x.shape
    a_s, l_s = op._alpha_slow, op._lambda_slow
    a_f, l_f = op._alpha_fast, op._lambda_fast
    Ss, Zs, Sf, Zf = np.zeros(N), np.zeros(N), np.zeros(N), np.zeros(N)
    out = np.empty((T, N))
    for t in range(T):
        v = x[t]
        ok = ~np.isnan(v)
        Ss, Zs, Sf, Zf = Ss * l_s, Zs * l_s, Sf * l_f, Zf * l_f
        Ss = np.where(ok, a_s * v + Ss, Ss)
        Zs = np.where(ok, Zs + a_s, Zs)
        Sf = np.where(ok, Sf + v * a_f, Sf)
        Zf = np.where(ok, Zf + a_f, Zf)
        with np.errstate(all="ignore"):
            out[t] = np.where(ok & (Zs > _WEIGHT_FLOOR) & (Zf > _WEIGHT_FLOOR), Sf / Zf - Ss / Zs, np.nan)
    return out


def _signal_rows(op, macd):
    """Per row the signal line s and whether the row has one."""
    a, lam = op._alpha_signal, op._lambda_signal
    T, N = macd.shape
    S, Z = np.zeros(N), np.zeros(N)
    line, ok = np.empty((T, N)), np.empty((T, N), dtype=bool)
    for t in range(T):
        m = macd[t]
        present = ~np.isnan(m)
        S, Z = S * lam, Z * lam
        S = np.where(present, m * a + S, S)
        Z = np.where(present, Z + a, Z)
        with np.errstate(all="ignore"):
            line[t] = S / Z
        ok[t] = present & (Z > _WEIGHT_FLOOR)
    return line, ok


def longitudinal_macd_batch_reference(op, data, universe=None):
    return finish(_macd_rows(op, as_series(data)), universe)


def longitudinal_macd_signal_line_batch_reference(op, data, universe=None):
    line, ok = _signal_rows(op, _macd_rows(op, as_series(data)))
    return finish(np.where(ok, line, np.nan), universe)


def longitudinal_macd_signal_line_delta_batch_reference(op, data, universe=None):
    macd = _macd_rows(op, as_series(data))
    line, ok = _signal_rows(op, macd)
    with np.errstate(all="ignore"):
        return finish(np.where(ok, macd - line, np.nan), universe)


def longitudinal_macd_signal_line_delta_count_batch_reference(op, data, universe=None):
    """The sum of the histogram's signs over the last ``window_hist`` rows,
    on rows with a valid histogram."""
    macd = _macd_rows(op, as_series(data))
    line, ok = _signal_rows(op, macd)
    with np.errstate(all="ignore"):
        h = macd - line
    sign = np.where(ok & (h > 0.0), 1.0, np.where(ok & (h < 0.0), -1.0, 0.0))
    T = macd.shape[0]
    h = int(op._window_hist)
    csum = np.cumsum(np.vstack([np.zeros((1, macd.shape[1])), sign]), axis=0)
    counts = np.cumsum(np.vstack([np.zeros((1, macd.shape[1]), dtype=np.int64), ok]), axis=0)
    lo = np.maximum(np.arange(1, T + 1) - h, 0)
    total = csum[1:] - csum[lo]
    seen = counts[1:] - counts[lo]
    return finish(np.where(ok & (seen > 0), total, np.nan), universe)
