"""Whole-matrix references of the tick rotations.

Each function takes the operator instance (for its ``window``) and ``data``,
a (T, N) matrix of one series per instrument slot, and returns the (T, N)
float64 matrix that a fresh instance called once per row would produce; the
percentage variants share ``longitudinal_tick_variant_batch_reference``,
which also takes the variant's ``kind`` text. ``universe`` (optional,
(T, N)) blanks the slots outside the day's universe as the call contract
does; a slot is inside where the value is finite and non-zero. Infinite
inputs count as missing, as the call contract makes them.

A row's tick is its change from the previous row (the percentage variants
keep the changes beside the values), its relative change (relative
strength) or its absolute relative change with missing values taken as 0
(turnover rate); the up and down sums take the row values themselves. The
window holds the entries of the last ``window`` rows. Counts are moving
sums of flags; running sums are rebuilt with one cumulative sum over
"retire the entry leaving the window, admit the new one", the streaming
order of operations, so they agree with the operators to the bit. Where a
running sum is not finite after a row the streaming kernel sums that
instrument's ring column again; for such an instrument this reference
replays the stream row by row.
"""

from __future__ import annotations

import math

import numpy as np

from ._series import as_series, finish
from .accumulators import _counts, _running

__all__ = [
    "longitudinal_nulls_sum_batch_reference",
    "longitudinal_count_upticks_batch_reference",
    "longitudinal_count_downticks_batch_reference",
    "longitudinal_sum_upticks_batch_reference",
    "longitudinal_sum_downticks_batch_reference",
    "longitudinal_count_ratiotick_batch_reference",
    "longitudinal_count_nettick_batch_reference",
    "longitudinal_rsi_batch_reference",
    "longitudinal_turnover_rate_batch_reference",
    "longitudinal_tick_variant_batch_reference",
]

KINDS = ("count_upticks_pct", "count_downticks_pct", "count_nettick_pct", "sum_upticks_pct",
         "sum_downticks_pct", "sum_ratiotick", "sum_nettick", "sum_nettick_pct")


def _window(op):
    return int(op.window)


def _ticks(x):
    """Row-to-row changes: NaN on the first row and where either value is missing."""
    d = np.full_like(x, np.nan)
    d[1:] = x[1:] - x[:-1]
    return d


def _rolling_sum(values, entered, w):
    """Running window sums of `values` where `entered`, in stream order."""
    with np.errstate(invalid="ignore", over="ignore"):
        return _running(np.where(entered, values, 0.0), entered, w)


def _broken(*sums):
    """Instruments whose running sums stop being finite at some row."""
    return np.flatnonzero(np.any(np.stack([~np.isfinite(s) for s in sums]), axis=(0, 1)))


def _column_sum(ring, flags):
    """A ring column summed again, in ring row order."""
    s = 0.0
    for v, f in zip(ring, flags):
        if f:
            s = s + v
    return s


# ------------------------------------------------------------ missing values and tick counts

def longitudinal_nulls_sum_batch_reference(op, data, universe=None):
    x = as_series(data)
    w = _window(op)
    valid = ~np.isnan(x)
    rows = np.minimum(np.arange(1, x.shape[0] + 1), w).astype(np.float64)[:, None]
    out = np.where(valid, rows - _counts(valid, w), np.nan)
    return finish(out, universe)


def _count_family(op, data, universe, kind):
    x = as_series(data)
    w = _window(op)
    d = _ticks(x)
    nobs = _counts(~np.isnan(d), w)
    up = _counts(d > 0.0, w).astype(np.float64)
    down = _counts(d < 0.0, w).astype(np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        out = {"up": up, "down": down, "net": up - down,
               "ratio": np.where(down != 0.0, up / np.where(down != 0.0, down, 1.0), np.nan)}[kind]
    out = np.where(np.isnan(x) | (nobs < 1), np.nan, out)
    return finish(out, universe)


def longitudinal_count_upticks_batch_reference(op, data, universe=None):
    return _count_family(op, data, universe, "up")


def longitudinal_count_downticks_batch_reference(op, data, universe=None):
    return _count_family(op, data, universe, "down")


def longitudinal_count_nettick_batch_reference(op, data, universe=None):
    return _count_family(op, data, universe, "net")


def longitudinal_count_ratiotick_batch_reference(op, data, universe=None):
    return _count_family(op, data, universe, "ratio")


# ------------------------------------------------------------ up and down sums

def _sum_replay(t, valid, w):
    """One instrument's running sum as the kernel keeps it, rebuilt from
    its ring whenever it is not finite."""
    ring, flags, s, out = [0.0] * w, [False] * w, 0.0, np.empty(len(t))
    for r in range(len(t)):
        pos = r % w
        if r >= w and flags[pos]:
            s = s - ring[pos]
        flags[pos], ring[pos] = bool(valid[r]), (float(t[r]) if valid[r] else 0.0)
        if valid[r]:
            s = s + ring[pos]
        if not math.isfinite(s):
            s = _column_sum(ring, flags)
        out[r] = s
    return out


def _sum_family(op, data, universe, down):
    x = as_series(data)
    w = _window(op)
    valid = ~np.isnan(x)
    t = np.abs(x) if down else x
    s = _rolling_sum(t, valid, w)
    for i in _broken(s):
        s[:, i] = _sum_replay(t[:, i], valid[:, i], w)
    side = (x < 0.0) if down else (x > 0.0)
    out = np.where(valid, np.where(side, s, 0.0), np.nan)
    return finish(out, universe)


def longitudinal_sum_upticks_batch_reference(op, data, universe=None):
    return _sum_family(op, data, universe, down=False)


def longitudinal_sum_downticks_batch_reference(op, data, universe=None):
    return _sum_family(op, data, universe, down=True)


# ------------------------------------------------------------ relative strength

def _rsi_values(x, g_sum, l_sum, gc, lc):
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        ml = l_sum / lc
        mg = g_sum / gc
        out = 100.0 - 100.0 / (mg / ml + 1.0)
    return np.where(np.isnan(x) | (gc < 1) | (lc < 1) | ~(ml > 0.0), np.nan, out)


def _rsi_replay(gain, loss, w):
    """One instrument's gain and loss sums as the kernel keeps them."""
    rings = {"g": [math.nan] * w, "l": [math.nan] * w}
    sums = {"g": 0.0, "l": 0.0}
    out = {"g": np.empty(len(gain)), "l": np.empty(len(gain))}
    for r in range(len(gain)):
        pos = r % w
        for k, series in (("g", gain), ("l", loss)):
            ring = rings[k]
            if r >= w and not math.isnan(ring[pos]):
                sums[k] = sums[k] - ring[pos]
            ring[pos] = float(series[r])
            if not math.isnan(ring[pos]):
                sums[k] = sums[k] + ring[pos]
        for k in ("g", "l"):
            if not math.isfinite(sums[k]):
                ring = rings[k]
                sums[k] = _column_sum(ring, [not math.isnan(v) for v in ring])
            out[k][r] = sums[k]
    return out["g"], out["l"]


def longitudinal_rsi_batch_reference(op, data, universe=None):
    x = as_series(data)
    w = _window(op)
    prev = np.full_like(x, np.nan)
    prev[1:] = x[:-1]
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        d = np.where(prev != 0.0, (x - prev) / np.where(prev != 0.0, prev, 1.0), np.nan)
    d[np.isnan(prev) | np.isnan(x)] = np.nan
    gain = np.where(d > 0.0, d, np.nan)
    loss = np.where(d < 0.0, -d, np.nan)
    g_sum = _rolling_sum(gain, d > 0.0, w)
    l_sum = _rolling_sum(loss, d < 0.0, w)
    for i in _broken(g_sum, l_sum):
        g_sum[:, i], l_sum[:, i] = _rsi_replay(gain[:, i], loss[:, i], w)
    gc = _counts(d > 0.0, w)
    lc = _counts(d < 0.0, w)
    return finish(_rsi_values(x, g_sum, l_sum, gc.astype(np.float64), lc.astype(np.float64)), universe)


# ------------------------------------------------------------ turnover rate

def longitudinal_turnover_rate_batch_reference(op, data, universe=None):
    x = as_series(data)
    w = _window(op)
    c = np.nan_to_num(x, nan=0.0)
    q = np.zeros_like(c)
    q[1:] = c[:-1]
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        d = np.where(q == 0.0, np.where(c - q == 0.0, np.nan, np.inf), np.abs(c - q) / np.abs(q))
    recorded = np.zeros(x.shape, dtype=bool)
    recorded[1:] = True
    d[~recorded] = np.nan
    finite = recorded & np.isfinite(d)
    s = _rolling_sum(d, finite, w)
    for i in _broken(s):
        s[:, i] = _sum_replay(d[:, i], finite[:, i], w)
    nobs = _counts(recorded, w)
    nans = _counts(recorded & np.isnan(d), w)
    infs = _counts(recorded & (d == np.inf), w)
    with np.errstate(divide="ignore", invalid="ignore"):
        out = np.where(infs > 0, np.inf, s / np.maximum(nobs, 1))
    out = np.where(np.isnan(x) | (nobs < 1) | (nans > 0), np.nan, out)
    return finish(out, universe)


# ------------------------------------------------------------ percentage variants

def longitudinal_tick_variant_batch_reference(op, data, kind, universe=None):
    if kind not in KINDS:
        raise ValueError(f"unknown tick variant {kind!r}; expected one of {', '.join(KINDS)}")
    x = as_series(data)
    w = _window(op)
    valid = ~np.isnan(x)
    d = _ticks(x)
    changed = ~np.isnan(d)
    n = _counts(valid, w)
    m = _counts(changed, w)
    up = _counts(changed & (d > 0.0), w).astype(np.float64)
    down = _counts(changed & (d < 0.0), w).astype(np.float64)
    S = _rolling_sum(x, valid, w)
    A = _rolling_sum(np.abs(x), valid, w)
    for i in _broken(S, A):
        S[:, i] = _sum_replay(x[:, i], valid[:, i], w)
        A[:, i] = _sum_replay(np.abs(x[:, i]), valid[:, i], w)
    nf = n.astype(np.float64)
    su = np.where(x > 0.0, S, 0.0)
    sd = np.where(x < 0.0, A, 0.0)
    with np.errstate(divide="ignore", invalid="ignore"):
        out = {"count_upticks_pct": up / nf, "count_downticks_pct": down / nf, "count_nettick_pct": (up - down) / nf,
               "sum_upticks_pct": su / A, "sum_downticks_pct": sd / A, "sum_ratiotick": su / sd,
               "sum_nettick": su - sd, "sum_nettick_pct": (su - sd) / A}[kind]
    blank = ~valid | (n < 1)
    if kind.startswith("count_"):
        blank |= m < 1
    return finish(np.where(blank, np.nan, out), universe)
