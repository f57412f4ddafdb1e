"""Whole-matrix references of the window-kernel rotations.

Each function takes the operator instance (for its ``window``) and ``data``,
a (T, N) matrix of one series per instrument slot, and returns the (T, N)
float64 matrix that a fresh instance called once per row would produce.
``universe`` (optional, (T, N)) blanks the slots outside the day's universe
as the call contract does; a slot is inside where the value is finite and
non-zero. Infinite inputs count as missing, as the call contract makes them.

A window at row t holds the valid values of rows t - window + 1 to t. The
running sums (total, sum of squares, sum of absolute values) are rebuilt
with one cumulative sum over "retire the value leaving the window, admit
the new one", the streaming order of operations (a slot whose sum stops
being finite is replayed, with that sum summed afresh from its window as
the kernels do), and the mean absolute
deviation from the mean sums its terms in ring-row order (the row of time s
is s mod window), as the streaming scan does; so every reference but one
agrees with its operator to the bit. The exception is the mean absolute
deviation from the median: the operator keeps the window's total and the
sum of its lower half incrementally and takes their difference, the
reference sums |v - median| directly, so the two agree up to the rounding
those running sums carry (a few units in the last place of the window's
absolute values).

The order statistics come from each window's sorted valid values. Equal
values are interchangeable except for the sign of a zero: which of 0.0 and
-0.0 a window holds at a position follows the operators' order of removals
(the first value not less than the one leaving) and insertions (before the
values equal to it), so a column holding zeros of both signs is replayed
step by step. A deviation is one subtraction, the larger value minus the
smaller (not an absolute value: -0.0 - 0.0 stays -0.0), and equal
deviations keep the order of the window's values, as the operators'
selection reads them.

The ratio and range rotations share ``longitudinal_rolling_stat_batch_reference
(op, data, family, kind)`` ("ratio" with the statistic's name, "range" with
the range kind); ``longitudinal_<name>_batch_reference`` is that function for
one operator. The change trackers are derived from the positions of each
slot's valid values: a change is a valid value that differs from the
previous valid one.
"""

from __future__ import annotations

from bisect import bisect_left

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

from .accumulators import _as_series, _counts, _finish, _running

_RATIOS = ("mean", "min", "max", "sum", "median", "std")
_RANGES = ("max_min", "mean_max", "mean_min", "min_median", "median_max", "median_mean",
           "mean_delta_max_min", "min_max_sum_delta_input")

__all__ = [
    "longitudinal_mean_ad_mean_batch_reference",
    "longitudinal_mean_ad_median_batch_reference",
    "longitudinal_median_ad_mean_batch_reference",
    "longitudinal_median_ad_median_batch_reference",
    "longitudinal_abs_div_mean_ratio_batch_reference",
    "longitudinal_rolling_stat_batch_reference",
    *(f"longitudinal_{s}_ratio_batch_reference" for s in _RATIOS),
    *(f"longitudinal_{k}_range_batch_reference" for k in _RANGES),
    "longitudinal_prev_change_value_batch_reference",
    "longitudinal_timesteps_from_prev_change_batch_reference",
    "longitudinal_prev_change_delta_batch_reference",
]

_BLOCK_CELLS = 1 << 22


def _sums(values, valid, window):
    """Running window sums as the kernels keep them: the cumulative form, and
    where a sum stops being finite (finite values whose sum or square
    overflowed) the slot's stream replayed, that sum summed afresh from its
    valid ring cells in ring-row order after the step, as the kernels do."""
    with np.errstate(over="ignore", invalid="ignore"):  # the overflow being rebuilt
        out = _running(values, valid, window)
    with np.errstate(all="ignore"):
        for j in np.flatnonzero(~np.isfinite(out).all(axis=0)):
            ring = np.zeros(window)
            flags = np.zeros(window, dtype=bool)
            s = 0.0
            for t in range(values.shape[0]):
                pos = t % window
                if t >= window and flags[pos]:
                    s = s - ring[pos]
                ok = bool(valid[t, j])
                ring[pos] = values[t, j] if ok else 0.0
                flags[pos] = ok
                if ok:
                    s = s + values[t, j]
                if not np.isfinite(s):
                    s = 0.0
                    for r in range(window):
                        if flags[r]:
                            s += ring[r]
                out[t, j] = s
    return out


# ------------------------------------------------------------ windows

def _windows(x, w, start, stop):
    """(rows, N, w): the window of each row in [start, stop), oldest first,
    NaN before the first row."""
    padded = np.concatenate([np.full((w - 1, x.shape[1]), np.nan), x])
    return sliding_window_view(padded, w, axis=0)[start:stop]


def _blocks(x, w):
    step = max(1, _BLOCK_CELLS // max(1, x.shape[1] * w))
    for t0 in range(0, x.shape[0], step):
        yield t0, min(t0 + step, x.shape[0])


def _sorted_windows(x, w, t0, t1, replays=None):
    """Ascending windows (NaN last) and their valid counts; the columns of
    ``replays`` (column -> its replayed rows) take the streaming order."""
    s = np.sort(_windows(x, w, t0, t1), axis=-1)
    for j, rows in (replays or {}).items():
        for k in range(t1 - t0):
            row = next(rows)
            s[k, j, :len(row)] = row
            s[k, j, len(row):] = np.nan
    return s, (~np.isnan(s)).sum(axis=-1)


def _mixed_zero_columns(x):
    zero = x == 0.0
    return np.flatnonzero((zero & np.signbit(x)).any(axis=0) & (zero & ~np.signbit(x)).any(axis=0))


def _replayed_rows(column, w):
    """The streaming sorted window of one column after each step: the value
    written ``w`` steps ago leaves at the first place not less than it, the
    new one enters at the first place not less than it."""
    ring = [0.0] * w
    flags = [False] * w
    s = []
    for t, v in enumerate(column.tolist()):
        pos = t % w
        if t >= w and flags[pos]:
            k = bisect_left(s, ring[pos])
            if k < len(s):
                del s[k]
        if v != v:
            ring[pos], flags[pos] = 0.0, False
        else:
            ring[pos], flags[pos] = v, True
            s.insert(bisect_left(s, v), v)
        yield s


def _take(s, k):
    return np.take_along_axis(s, np.maximum(k, 0)[..., None], axis=-1)[..., 0]


def _median(s, n):
    upper = _take(s, n // 2)
    lower = _take(s, n // 2 - 1)
    return np.where(n % 2 == 1, upper, (upper + lower) * 0.5)


def _stat(op, data, statistic):
    """``statistic(sorted_windows, counts, rows)`` per block of rows, NaN
    where the window is empty."""
    x = _as_series(data)
    w = int(op.window)
    out = np.full(x.shape, np.nan)
    replays = {j: _replayed_rows(x[:, j], w) for j in _mixed_zero_columns(x)}
    with np.errstate(all="ignore"):
        for t0, t1 in _blocks(x, w):
            s, n = _sorted_windows(x, w, t0, t1, replays)
            out[t0:t1] = np.where(n > 0, statistic(s, n, slice(t0, t1)), np.nan)
    return x, out


# ------------------------------------------------------------ deviation family

def longitudinal_mean_ad_mean_batch_reference(op, data, universe=None):
    x = _as_series(data)
    T, N = x.shape
    w = int(op.window)
    valid = ~np.isnan(x)
    n = _counts(valid, w)
    out = np.full((T, N), np.nan)
    with np.errstate(all="ignore"):
        mean = _sums(x, valid, w) / n
        for t0, t1 in _blocks(x, w):
            win = _windows(x, w, t0, t1)
            t = np.arange(t0, t1)[:, None]
            acc = np.zeros((t1 - t0, N))
            for j in range(w):
                # ring row j holds the window entry of time t - w + 1 + k, k = (j - t - 1) mod w
                v = np.take_along_axis(win, ((j - t - 1) % w)[:, :, None].repeat(N, axis=1), axis=-1)[..., 0]
                acc = np.where(np.isnan(v), acc, acc + np.abs(v - mean[t0:t1]))
            out[t0:t1] = acc / n[t0:t1]
    return _finish(np.where(valid & (n > 0), out, np.nan), universe)


def longitudinal_mean_ad_median_batch_reference(op, data, universe=None):
    def mad(s, n, rows):
        m = _median(s, n)
        return np.nansum(np.abs(s - m[..., None]), axis=-1) / n
    x, out = _stat(op, data, mad)
    return _finish(np.where(np.isnan(x), np.nan, out), universe)


def _median_deviation(s, n, centre):
    c = centre[..., None]
    d = np.where(s < c, c - s, s - c)                          # NaN stays NaN
    return _median(np.sort(d, axis=-1, kind="stable"), n)     # and last


def longitudinal_median_ad_mean_batch_reference(op, data, universe=None):
    x = _as_series(data)
    w = int(op.window)
    valid = ~np.isnan(x)
    with np.errstate(all="ignore"):
        mean = _sums(x, valid, w) / _counts(valid, w)
    x, out = _stat(op, x, lambda s, n, rows: _median_deviation(s, n, mean[rows]))
    return _finish(np.where(valid, out, np.nan), universe)


def longitudinal_median_ad_median_batch_reference(op, data, universe=None):
    x, out = _stat(op, data, lambda s, n, rows: _median_deviation(s, n, _median(s, n)))
    return _finish(np.where(np.isnan(x), np.nan, out), universe)


def longitudinal_abs_div_mean_ratio_batch_reference(op, data, universe=None):
    x = _as_series(data)
    w = int(op.window)
    valid = ~np.isnan(x)
    a = np.abs(x)
    with np.errstate(all="ignore"):
        mean = _sums(a, valid, w) / _counts(valid, w)
        out = a / mean
    return _finish(np.where(valid & (mean != 0.0), out, np.nan), universe)


# ------------------------------------------------------------ ratio and range families

def longitudinal_rolling_stat_batch_reference(op, data, family, kind, universe=None):
    x = _as_series(data)
    w = int(op.window)
    valid = ~np.isnan(x)
    n = _counts(valid, w)
    rsum = _sums(x, valid, w)
    safe = np.where(n > 0, n, 1).astype(np.float64)
    stats = {}

    def ordered(name):
        if name not in stats:
            pick = {"min": lambda s, c, r: s[..., 0], "max": lambda s, c, r: _take(s, c - 1),
                    "median": lambda s, c, r: _median(s, c)}[name]
            stats[name] = _stat(op, x, pick)[1]
        return stats[name]

    with np.errstate(all="ignore"):
        mean = rsum / safe
        if family == "ratio":
            need = 2 if kind == "std" else 1
            if kind == "mean":
                denom = mean
            elif kind == "sum":
                denom = rsum
            elif kind == "std":
                var = (_sums(x * x, valid, w) - (n * mean) * mean) / np.where(n > 1, n - 1, 1)
                denom = np.sqrt(np.maximum(var, 0.0))
            elif kind in ("min", "max", "median"):
                denom = ordered(kind)
            else:
                raise ValueError(f"unknown ratio statistic {kind!r}")
            out = np.where(n >= need, x / denom, np.nan)
        elif family == "range":
            mn, mx = ordered("min"), ordered("max")
            med = ordered("median") if "median" in kind else None
            out = {"max_min": lambda: mx - mn, "mean_max": lambda: mean - mx, "mean_min": lambda: mean - mn,
                   "min_median": lambda: mn - med, "median_max": lambda: med - mx,
                   "median_mean": lambda: med - mean, "mean_delta_max_min": lambda: mean - (mx - mn) * 0.5,
                   "min_max_sum_delta_input": lambda: (mn + mx) - x * 0.5}[kind]()
        else:
            raise ValueError(f"unknown family {family!r}")
    return _finish(np.where(valid, out, np.nan), universe)


def _one(family, kind):
    def reference(op, data, universe=None):
        return longitudinal_rolling_stat_batch_reference(op, data, family, kind, universe)
    name = f"longitudinal_{kind}_{family}_batch_reference"
    reference.__name__ = reference.__qualname__ = name
    reference.__doc__ = f"``longitudinal_rolling_stat_batch_reference(op, data, {family!r}, {kind!r})``."
    return name, reference


for _family, _kinds in (("ratio", _RATIOS), ("range", _RANGES)):
    for _kind in _kinds:
        _name, _fn = _one(_family, _kind)
        globals()[_name] = _fn


# ------------------------------------------------------------ change tracking

def _changes(op, data):
    """Per row: the level before the slot's last change, the step of that
    change (-1: none yet) and the valid inputs since it."""
    x = _as_series(data)
    T, N = x.shape
    valid = ~np.isnan(x)
    t = np.arange(T)[:, None]
    last_valid = np.maximum.accumulate(np.where(valid, t, -1), axis=0)
    before = np.vstack([np.full((1, N), -1), last_valid[:-1]])       # last valid row before t
    cols = np.broadcast_to(np.arange(N), (T, N))
    prior = np.where(before >= 0, x[np.maximum(before, 0), cols], np.nan)
    change = valid & (before >= 0) & (x != prior)
    step = np.maximum.accumulate(np.where(change, t, -1), axis=0)
    level = np.where(step >= 0, prior[np.maximum(step, 0), cols], np.nan)
    seen = np.cumsum(valid, axis=0)
    since = seen - np.where(step >= 0, seen[np.maximum(step, 0), cols], 0)
    shown = valid & (step >= 0) & (t - step < int(op.window))
    return x, level, since, shown


def longitudinal_prev_change_value_batch_reference(op, data, universe=None):
    x, level, since, shown = _changes(op, data)
    return _finish(np.where(shown, level, np.nan), universe)


def longitudinal_timesteps_from_prev_change_batch_reference(op, data, universe=None):
    x, level, since, shown = _changes(op, data)
    return _finish(np.where(shown, since.astype(np.float64), np.nan), universe)


def longitudinal_prev_change_delta_batch_reference(op, data, universe=None):
    x, level, since, shown = _changes(op, data)
    return _finish(np.where(shown, x - level, np.nan), universe)
