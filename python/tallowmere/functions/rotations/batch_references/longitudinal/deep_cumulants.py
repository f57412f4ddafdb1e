"""Whole-matrix references of the skewness, kurtosis and k-th moment rotations.

Each function takes the operator instance (for its ``window`` and, for the
moment, ``_k``) and ``data``, a (T, N) matrix of one series per instrument
slot, and returns the (T, N) float64 matrix that a fresh instance called
once per row would produce. ``universe`` (optional, (T, N)) blanks the slots
outside the day's universe as the call contract does: a slot is inside
where the value is finite and non-zero.

The running power sums follow the streaming order of operations ("evict the
sample leaving the window, admit the new one") through one cumulative sum,
and repeat the kernels' repair: where a sum turns NaN (an overflowing power
has left the window), the slot's sums restart from its window in time
order, all of them together (for the moment of an order other than 2, only
the sum that turned NaN). The moment's powers go through the C library's
``pow``, which the kernel calls; numpy's vectorised power may differ in the
last bit.
"""

from __future__ import annotations

import ctypes
import ctypes.util

import numpy as np

from .accumulators import _as_series, _counts, _finish, _running

__all__ = [
    "longitudinal_skewness_batch_reference",
    "longitudinal_kurtosis_batch_reference",
    "longitudinal_moment_batch_reference",
    "longitudinal_std_skewness_batch_reference",
    "longitudinal_std_kurtosis_batch_reference",
]

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.pow.restype = ctypes.c_double
_libm.pow.argtypes = [ctypes.c_double, ctypes.c_double]
_pow_elements = np.frompyfunc(_libm.pow, 2, 1)


def _cpow(values, exponent):
    values = np.asarray(values, dtype=np.float64)
    if values.size == 0:
        return values.copy()
    with np.errstate(all="ignore"):
        return _pow_elements(values, float(exponent)).astype(np.float64)


def _window_sums(powers, valid, window, together=True):
    """Running window sums of every array of ``powers`` over the valid entries.

    Where a slot's sum holds a NaN after a step, the slot's sums are summed
    again from the samples of its window, oldest first, and the running
    updates go on from there. ``together``: all of the slot's sums restart;
    otherwise only those holding a NaN, the others keep running.
    """
    with np.errstate(all="ignore"):
        sums = [_running(p, valid, window) for p in powers]
    groups = [list(range(len(sums)))] if together else [[i] for i in range(len(sums))]
    for group in groups:
        bad = np.zeros(valid.shape[1], dtype=bool)
        for i in group:
            bad |= np.isnan(sums[i]).any(axis=0)
        for j in np.flatnonzero(bad):
            ok = valid[:, j:j + 1]
            outs = [sums[i][:, j].copy() for i in group]
            t = _first_nan(outs, 0)
            while t is not None:
                start = max(0, t - window + 1)
                with np.errstate(all="ignore"):
                    for i, out in zip(group, outs):
                        col = powers[i][:, j:j + 1]
                        out[t:] = _running(col[start:], ok[start:], window)[t - start:, 0]
                t = _first_nan(outs, t + 1)
            for i, out in zip(group, outs):
                sums[i][:, j] = out
    return sums


def _first_nan(columns, start):
    hit = np.zeros(columns[0].shape[0], dtype=bool)
    for c in columns:
        hit |= np.isnan(c)
    hit[:start] = False
    found = np.flatnonzero(hit)
    return int(found[0]) if found.size else None


def _cumulant(op, data, universe, order, standardise):
    x = _as_series(data)
    valid = ~np.isnan(x)
    w = int(op.window)
    with np.errstate(all="ignore"):
        x2 = x * x
        x3 = x2 * x
        powers = [x, x2, x3] if order == 3 else [x, x2, x3, x * x3]
        s = _window_sums(powers, valid, w)
        n = _counts(valid, w)
        nf = n.astype(np.float64)
        mean = s[0] / nf
        m2 = s[1] / nf - mean * mean
        if order == 3:
            m3 = (s[2] / nf - ((3.0 * mean) * s[1]) / nf) + ((2.0 * mean) * mean) * mean
            stat = m3 / (m2 * np.sqrt(m2))
            scale = 6.0
        else:
            m4 = ((s[3] / nf - ((4.0 * mean) * s[2]) / nf) + (((6.0 * mean) * mean) * s[1]) / nf) \
                - (((3.0 * mean) * mean) * mean) * mean
            m4 = np.where(m4 < 0.0, 0.0, m4)
            stat = m4 / (m2 * m2) - 3.0
            scale = 24.0
        z = stat / np.sqrt(scale / nf) if standardise else stat
    ok = valid & (n >= order) & ~((m2 < 0.0) | (m2 == 0.0)) & np.isfinite(stat) & np.isfinite(z)
    return _finish(np.where(ok, z, np.nan), universe)


def longitudinal_skewness_batch_reference(op, data, universe=None):
    return _cumulant(op, data, universe, 3, False)


def longitudinal_std_skewness_batch_reference(op, data, universe=None):
    return _cumulant(op, data, universe, 3, True)


def longitudinal_kurtosis_batch_reference(op, data, universe=None):
    return _cumulant(op, data, universe, 4, False)


def longitudinal_std_kurtosis_batch_reference(op, data, universe=None):
    return _cumulant(op, data, universe, 4, True)


def longitudinal_moment_batch_reference(op, data, universe=None):
    x = _as_series(data)
    valid = ~np.isnan(x)
    T, N = x.shape
    w = int(op.window)
    k = int(op._k)
    floor = max(k + 1, 2)
    s1, sk = _window_sums([x, _cpow(np.where(valid, x, 0.0), k)], valid, w, together=k == 2)
    n = _counts(valid, w)
    nf = n.astype(np.float64)
    take = valid & (n >= floor)
    with np.errstate(all="ignore"):
        mean = s1 / nf
        if k == 2:
            m = sk / nf - mean * mean
            m = np.where(m < 0.0, 0.0, m)
        else:
            # Ring row j holds, at step t, the latest step s <= t with
            # s = j (mod W); the kernel adds the rows in that order.
            acc = np.zeros((T, N))
            t = np.arange(T)
            for j in range(w):
                s = t - (t - j) % w
                held = s >= 0
                rows = np.where(held, s, 0)
                use = take & held[:, None] & valid[rows]
                acc[use] = acc[use] + _cpow(x[rows][use] - mean[use], k)
            m = acc / nf
    return _finish(np.where(take & np.isfinite(m), m, np.nan), universe)
