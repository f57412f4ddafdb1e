"""Whole-matrix references of the weighted-average rotations.

Each function takes the operator instance (for its ``window`` and, for the
bucketed operators, ``_window_min`` and ``_scaling_factor``) and ``data``, a
(T, N) matrix of one series per instrument slot (the bucketed operators also
``buckets``, a (T, N) matrix of bucket numbers), and returns the (T, N)
float64 matrix that a fresh instance called once per row would produce.
``universe`` (optional, (T, N)) blanks the slots outside the day's universe,
as the call contract does with the context's ``roster_veil``: a slot is
inside where the value is finite and non-zero.

The rows are walked in order with every instrument at once, in the
operators' own order of floating-point operations, so the references agree
with them to the bit. Infinite inputs count as missing, as the call contract
turns them into NaN.
"""

from __future__ import annotations

import math
import sys

import numpy as np

from ._series import as_series, finish

__all__ = [
    "longitudinal_linear_decay_batch_reference",
    "longitudinal_linear_scaled_average_raw_batch_reference",
    "longitudinal_bucket_linear_scaled_average_batch_reference",
    "longitudinal_bucket_exp_scaled_average_batch_reference",
]


@np.errstate(all="ignore")        # overflow is replayed as the kernel meets it, not warned of
def _linear(op, data, universe):
    """Running weighted sum S, plain sum R and valid weight V: each row lowers
    every present value's weight by one (S - R, V - valid count), then the
    new value enters with weight W; a full window first retires its oldest."""
    x = as_series(data)
    T, N = x.shape
    W = int(op.window)
    ring = np.zeros((W, N))
    valid = np.zeros((W, N), dtype=bool)
    wsum, rsum, wvalid = np.zeros(N), np.zeros(N), np.zeros(N)
    nobs = np.zeros(N, dtype=np.int64)
    out = np.empty((T, N))
    w1 = W + 1.0
    bound = sys.float_info.max / (w1 * w1)
    for t in range(T):
        p, v = t % W, x[t]
        ok = ~np.isnan(v)
        leaving = np.zeros(N, dtype=bool)
        if min(t, W) == W:
            n = nobs.astype(np.float64)
            old = ring[p].copy()
            leaving = valid[p] & ~(np.abs(old) <= bound)
            nobs = nobs - valid[p]
            wsum = np.where(ok, W * v + wsum, wsum) - rsum
            wvalid = np.where(ok, W + wvalid, wvalid) - n
            rsum = np.where(ok, rsum + v, rsum) - old
        else:
            wsum = wsum - rsum
            wvalid = wvalid - nobs
            wsum = np.where(ok, W * v + wsum, wsum)
            wvalid = np.where(ok, W + wvalid, wvalid)
            rsum = np.where(ok, rsum + v, rsum)
        nobs = nobs + ok
        ring[p] = np.where(ok, v, 0.0)
        valid[p] = ok
        _heal(ring, valid, wsum, rsum, p, leaving)
        with np.errstate(all="ignore"):
            out[t] = np.where(ok & (nobs > 0) & (wvalid > 0.0), wsum / wvalid, np.nan)
    return finish(out, universe)


def _heal(ring, valid, wsum, rsum, p, leaving):
    """Slots whose extreme value (beyond max / (W + 1)**2) left on this row,
    and slots whose S stopped being finite, have S and R summed afresh from
    the ring, oldest to newest (the slot j rows after the oldest weighs
    j + 1); a slot whose R alone stopped being finite has R summed afresh.
    In place, as the kernels do."""
    W = ring.shape[0]

    def resum(i):
        s = r = 0.0
        for j in range(W):
            row = (p + 1 + j) % W
            if valid[row, i]:
                u = float(ring[row, i])
                r += u
                s += float(j + 1) * u
        return s, r

    for i in np.flatnonzero(leaving):
        wsum[i], rsum[i] = resum(i)
    for i in np.flatnonzero(~np.isfinite(wsum) | ~np.isfinite(rsum)):
        s, r = resum(i)
        rsum[i] = r
        if not math.isfinite(wsum[i]):
            wsum[i] = s


def longitudinal_linear_decay_batch_reference(op, data, universe=None):
    return _linear(op, data, universe)


def longitudinal_linear_scaled_average_raw_batch_reference(op, data, universe=None):
    return _linear(op, data, universe)


def _round_half_away(v):
    whole = np.trunc(v)
    return whole + np.sign(v) * (np.abs(v - whole) >= 0.5)


def _effective_windows(b, K, W, window_min, scaling_factor=None):
    """Effective window per bucket of a usable row (K its bucket span);
    ``scaling_factor`` None for the linear mapping."""
    Wf, mf = float(W), float(window_min)
    if scaling_factor is None:
        v = ((mf - Wf) / K) * b + Wf
    else:
        s = float(scaling_factor)
        if not s > 0.0:
            return np.full(b.shape, W, dtype=np.int64)
        t = math.log(s)
        d = 1.0 - math.exp(-math.log(s))
        if d == 0.0 or math.isnan(d):
            return np.full(b.shape, W, dtype=np.int64)
        e = np.array([math.exp(-(t / K) * bi) for bi in b], dtype=np.float64)
        r = (1.0 - e) / d
        v = (1.0 - r) * (Wf - mf) + mf
    o = _round_half_away(v)
    o = np.where(np.isnan(o), Wf, o)
    return np.clip(o, mf, Wf).astype(np.int64)


@np.errstate(all="ignore")        # overflow is replayed as the kernel meets it, not warned of
def _bucket(op, data, buckets, universe, scaling_factor):
    x = as_series(data)
    if buckets is None:
        raise ValueError("the bucketed operators need buckets, a (T, N) matrix")
    bk = as_series(buckets, "buckets")
    if bk.shape != x.shape:
        raise ValueError(f"buckets must have shape {x.shape}; got {bk.shape}")
    T, N = x.shape
    W, window_min = int(op.window), int(op._window_min)
    ring = np.zeros((W, N))
    valid = np.zeros((W, N), dtype=bool)
    pic = np.zeros(N, dtype=np.int64)
    out = np.full((T, N), np.nan)
    for t in range(T):
        p, v, b = t % W, x[t], bk[t]
        ok = ~np.isnan(v) & ~np.isnan(b)
        pic = np.minimum(pic + 1, W)
        ring[p] = np.where(ok, v, 0.0)
        valid[p] = ok
        present = b[~np.isnan(b)]
        usable = (present.size > 0 and present.min() >= 1.0 and present.max() <= N
                  and 1 <= window_min <= W)
        if not usable:
            out[t] = np.where(ok, v, np.nan)  # an unusable bucket row passes the present values through
            continue
        K = math.trunc(present.max())
        o = _effective_windows(np.where(ok, b, 1.0), float(K), W, window_min, scaling_factor)
        cnt = np.minimum(pic, o)
        num, den = np.zeros(N), np.zeros(N)
        for k in range(W - 1, -1, -1):  # oldest first
            r = (p - k) % W
            use = (k < cnt) & valid[r]
            w = (o - k).astype(np.float64)
            num = num + np.where(use, w * ring[r], 0.0)
            den = den + np.where(use, w, 0.0)
        with np.errstate(all="ignore"):
            out[t] = np.where(ok, num / den, np.nan)
    return finish(out, universe)


def longitudinal_bucket_linear_scaled_average_batch_reference(op, data, buckets=None, universe=None):
    return _bucket(op, data, buckets, universe, None)


def longitudinal_bucket_exp_scaled_average_batch_reference(op, data, buckets=None, universe=None):
    return _bucket(op, data, buckets, universe, op._scaling_factor)
