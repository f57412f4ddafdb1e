"""Whole-matrix references of the delta rotations.

Each function takes the operator instance (for its ``window``) and ``data``,
a (T, N) matrix of one series per instrument slot, and returns the (T, N)
float64 matrix that a fresh instance called once per row would produce.
``universe`` (optional, (T, N)) blanks the slots outside the day's universe
as the call contract does; a slot is inside where the value is finite and
non-zero.

Lookback operators compare row t with row t - window (NaN for the first
``window`` rows). The window statistics cover the valid values of rows
t - window + 1 to t. The mean delta's running sum is rebuilt with one
cumulative sum over "retire the value leaving the window, admit the new
one", the streaming order of operations; where that sum is not finite the
streaming kernel sums the instrument's ring afresh, and so does this
reference (by replaying that column step by step). The median, minimum and
maximum are taken from the sorted valid values of each window; which of
two equal zeros of opposite sign a window holds at a position follows the
streaming operators' order of removals and insertions (``_ZeroOrder``
replays it for the columns holding zeros of both signs). Everything
but the logarithms agrees with the streaming operators to the bit; numpy's
``log`` and ``log1p`` may differ from the C library's in the last place.
"""

from __future__ import annotations

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

from .. import _libm
from .accumulators import _as_series, _counts, _finish, _running

__all__ = [
    "longitudinal_pct_change_batch_reference",
    "longitudinal_difference_batch_reference",
    "longitudinal_log_return_batch_reference",
    "longitudinal_log1p_abs_diff_batch_reference",
    "longitudinal_signed_log1p_diff_batch_reference",
    "longitudinal_mean_delta_batch_reference",
    "longitudinal_median_delta_batch_reference",
    "longitudinal_min_delta_batch_reference",
    "longitudinal_max_delta_batch_reference",
]

_BLOCK_CELLS = 1 << 22


# ------------------------------------------------------------ lookback changes

def _lookback(op, data, universe, change):
    x = _as_series(data)
    w = int(op.window)
    old = np.full_like(x, np.nan)
    if x.shape[0] > w:
        old[w:] = x[:-w]
    with np.errstate(all="ignore"):
        out = change(x, old)
    out = np.where(np.isnan(x) | np.isnan(old), np.nan, out)
    return _finish(np.asarray(out, dtype=np.float64), universe)


def _pct_change(x, o):
    return np.where(o == 0.0, np.nan, (x - o) / o)


def _log_return(x, o):
    r = x / o
    signed = np.where(r > 0.0, _libm.log(np.where(r > 0.0, r, 1.0)), -_libm.log(np.where(r < 0.0, -r, 1.0)))
    return np.where((o == 0.0) | (r == 0.0), np.nan, signed)


def _signed_log1p(x, o):
    d = x - o
    return np.where(d > 0.0, _libm.log1p(np.where(d > 0.0, d, 0.0)),
                    np.where(d < 0.0, -_libm.log1p(np.where(d < 0.0, -d, 0.0)), np.where(d == 0.0, 0.0, np.nan)))


def longitudinal_pct_change_batch_reference(op, data, universe=None):
    return _lookback(op, data, universe, _pct_change)


def longitudinal_difference_batch_reference(op, data, universe=None):
    return _lookback(op, data, universe, lambda x, o: x - o)


def longitudinal_log_return_batch_reference(op, data, universe=None):
    return _lookback(op, data, universe, _log_return)


def longitudinal_log1p_abs_diff_batch_reference(op, data, universe=None):
    return _lookback(op, data, universe, lambda x, o: _libm.log1p(np.abs(x - o)))


def longitudinal_signed_log1p_diff_batch_reference(op, data, universe=None):
    return _lookback(op, data, universe, _signed_log1p)


# ------------------------------------------------------------ mean delta

def _replayed_sum(column, valid, window):
    """The streaming running sum of one column, step by step, with the sum
    rebuilt from the ring (in ring-row order) whenever it stops being finite."""
    ring = np.zeros(window)
    flags = np.zeros(window, dtype=bool)
    rs = 0.0
    out = np.empty(column.shape[0])
    for t, v in enumerate(column):
        pos = t % window
        if t >= window and flags[pos]:
            rs -= ring[pos]
        if valid[t]:
            ring[pos], flags[pos] = v, True
            rs += v
            if not np.isfinite(rs):
                rs = 0.0
                for r in range(window):
                    if flags[r]:
                        rs += ring[r]
        else:
            flags[pos] = False
        out[t] = rs
    return out


def longitudinal_mean_delta_batch_reference(op, data, universe=None):
    x = _as_series(data)
    w = int(op.window)
    valid = ~np.isnan(x)
    with np.errstate(all="ignore"):
        rsum = _running(x, valid, w)
        for j in np.flatnonzero((valid & ~np.isfinite(rsum)).any(axis=0)):
            rsum[:, j] = _replayed_sum(x[:, j], valid[:, j], w)
        out = x - rsum / _counts(valid, w).astype(np.float64)
    return _finish(np.where(valid, out, np.nan), universe)


# ------------------------------------------------------------ sorted deltas

def _sorted_window_blocks(x, w):
    """(t0, s, n) for blocks of rows t0.. of the (T, N) matrix x (NaN
    missing): s[k, j] holds the values of rows t - w + 1 .. t of column j,
    t = t0 + k, ascending with NaN last, n[k, j] how many are valid."""
    T, N = x.shape
    if T == 0:                                  # no rows, no windows to view
        return
    w = max(1, min(w, T))                       # rows before the first are empty
    padded = np.concatenate([np.full((w - 1, N), np.nan), x])
    windows = sliding_window_view(padded, w, axis=0)
    step = max(1, _BLOCK_CELLS // max(1, N * w))
    zeros = _ZeroOrder(x, w)
    for t0 in range(0, T, step):
        s = np.sort(windows[t0:t0 + step], axis=-1)          # NaN last
        zeros.settle(t0, s)
        yield t0, s, (~np.isnan(s)).sum(axis=-1)


class _ZeroOrder:
    """Which zero, 0.0 or -0.0, stands at each place of the operators' sorted
    windows, where a plain sort may order the two either way. A new value
    goes before the values equal to it and a leaving one takes the first
    value not less than it, so the zeros of a window form a stack: a zero
    entering pushes its sign to the front, a zero leaving pops the front
    (whatever sign the ring held). Only columns holding zeros of both signs
    can differ from the sort; each is replayed row by row, blocks in order."""

    def __init__(self, x, w):
        zero = x == 0.0
        self.x, self.w, self.t = x, w, 0
        both = (zero & np.signbit(x)).any(axis=0) & (zero & ~np.signbit(x)).any(axis=0)
        self.stacks = {int(j): [] for j in np.flatnonzero(both)}

    def settle(self, t0, s):
        """Sets the zeros of s[k, j] (rows t0 + k, windows ascending with NaN
        last) to the streaming order's; blocks must come in row order."""
        if t0 != self.t:
            raise ValueError(f"blocks out of order: row {t0} after row {self.t}")
        w = self.w
        for j, stack in self.stacks.items():
            col = self.x[:, j]
            for k in range(len(s)):
                t = t0 + k
                if t >= w and col[t - w] == 0.0:
                    stack.pop()
                if col[t] == 0.0:
                    stack.append(-0.0 if np.signbit(col[t]) else 0.0)
                if stack:
                    row = s[k, j]
                    lo = int(np.count_nonzero(row < 0.0))
                    row[lo:lo + len(stack)] = stack[::-1]
        self.t = t0 + len(s)


@np.errstate(all="ignore")        # the middle pair of huge values overflows as the kernel's does
def _rolling_order_statistic(x, w, kind):
    """Minimum, maximum or median of the valid values of rows t - w + 1 .. t
    of the (T, N) matrix x (NaN missing), for every row t; NaN where none."""
    stat = np.full(x.shape, np.nan)
    for t0, s, n in _sorted_window_blocks(x, w):
        last = np.maximum(n - 1, 0)
        if kind == "min":
            v = s[..., 0]
        elif kind == "max":
            v = np.take_along_axis(s, last[..., None], axis=-1)[..., 0]
        else:
            upper = np.take_along_axis(s, (n // 2)[..., None], axis=-1)[..., 0]
            lower = np.take_along_axis(s, np.maximum(n // 2 - 1, 0)[..., None], axis=-1)[..., 0]
            v = np.where(n % 2 == 1, upper, (upper + lower) * 0.5)
        stat[t0:t0 + len(s)] = np.where(n > 0, v, np.nan)
    return stat


def _window_statistic(op, data, universe, kind):
    x = _as_series(data)
    stat = _rolling_order_statistic(x, int(op.window), kind)
    with np.errstate(all="ignore"):
        out = x - stat
    return _finish(np.where(np.isnan(x), np.nan, out), universe)


def longitudinal_median_delta_batch_reference(op, data, universe=None):
    return _window_statistic(op, data, universe, "median")


def longitudinal_min_delta_batch_reference(op, data, universe=None):
    return _window_statistic(op, data, universe, "min")


def longitudinal_max_delta_batch_reference(op, data, universe=None):
    return _window_statistic(op, data, universe, "max")
