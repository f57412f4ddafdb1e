"""Whole-matrix references of the clip operators (percentile bands and bounds,
deviation and sign-sum limits)."""

from __future__ import annotations

import numpy as np

from tallowmere.functions.rotations.batch_references.latitudinal import (
    finish,
    prepare,
    quiet,
    sequential_sum,
    take,
)

__all__ = [
    "batch_reference_clip",
    "batch_reference_clip_by_side",
    "batch_reference_clip_percentile_linear_both_sides",
    "batch_reference_clip_percentile_nearest_both_sides",
    "batch_reference_limit_extreme_std",
    "batch_reference_one_side_percentile",
    "batch_reference_remove_percentile_linear_both_sides",
    "batch_reference_remove_percentile_nearest_both_sides",
    "batch_reference_retain_percentile_linear_both_sides",
    "batch_reference_retain_percentile_nearest_both_sides",
]


def _insertion(a, lo, hi):
    for i in range(lo + 1, hi + 1):
        v = a[i]
        j = i - 1
        while j >= lo and a[j] > v:
            a[j + 1] = a[j]
            j -= 1
        a[j + 1] = v


def _heap(a, lo, hi):
    def sift(root, end):
        while True:
            child = 2 * (root - lo) + 1 + lo
            if child > end:
                return
            if child + 1 <= end and a[child] < a[child + 1]:
                child += 1
            if not a[root] < a[child]:
                return
            a[root], a[child] = a[child], a[root]
            root = child

    for start in range(lo + (hi - lo - 1) // 2, lo - 1, -1):
        sift(start, hi)
    for end in range(hi, lo, -1):
        a[lo], a[end] = a[end], a[lo]
        sift(lo, end - 1)


def _introsort(a, lo, hi, depth):
    while hi - lo > 16:
        if depth == 0:
            _heap(a, lo, hi)
            return
        depth -= 1
        mid = lo + (hi - lo) // 2
        if a[lo] > a[mid]:
            a[lo], a[mid] = a[mid], a[lo]
        if a[lo] > a[hi]:
            a[lo], a[hi] = a[hi], a[lo]
        if a[mid] > a[hi]:
            a[mid], a[hi] = a[hi], a[mid]
        a[mid], a[hi - 1] = a[hi - 1], a[mid]
        pivot = a[hi - 1]
        i, j = lo, hi - 1
        while True:
            i += 1
            while a[i] < pivot:
                i += 1
            j -= 1
            while a[j] > pivot:
                j -= 1
            if i >= j:
                break
            a[i], a[j] = a[j], a[i]
        a[i], a[hi - 1] = a[hi - 1], a[i]
        _introsort(a, i + 1, hi, depth)
        hi = i - 1
    _insertion(a, lo, hi)


def _row_sort(values):
    """The valid values in the order the row kernel's sort leaves them. Only
    the places of 0.0 and -0.0, which compare equal, depend on the algorithm."""
    a = [float(v) for v in values]
    m = len(a)
    if m >= 2:
        depth, k = 0, m
        while k > 1:
            k >>= 1
            depth += 1
        _introsort(a, 0, m - 1, 2 * depth)
    return a


def _sorted(x):
    valid = ~np.isnan(x)
    s = np.sort(x, axis=1)
    # A row holding zeros of both signs is sorted as the row call sorts it, so
    # that a zero bound has the sign the row call gives it.
    zero = valid & (x == 0.0)
    mixed = (zero & np.signbit(x)).any(axis=1) & (zero & ~np.signbit(x)).any(axis=1)
    for t in np.flatnonzero(mixed):
        kept = _row_sort(x[t][valid[t]])
        s[t, : len(kept)] = kept
    return s, valid.sum(axis=1).astype(np.int64), valid


def _fraction(op):
    """The percentile fraction, refused outside [0, 1] as the row call refuses it."""
    p = float(op._p)
    if not (0.0 <= p <= 1.0):
        raise ValueError(f"Rotation '{op._name}' percentile must be within [0, 1], got {p!r}")
    return p


def _linear(s, m, q):
    """Value at fraction q of each row's m sorted valid values (NaN when m is 0)."""
    pos = (m - 1).astype(np.float64) * q
    i = np.maximum(np.floor(pos), 0).astype(np.int64)
    at_end = i >= m - 1
    frac = pos - i
    lo = take(s, np.minimum(i, m - 1))
    hi = take(s, np.minimum(i + 1, m - 1))
    with np.errstate(invalid="ignore"):
        mix = lo * (1.0 - frac) + hi * frac
    out = np.where(at_end | (frac == 0.0), lo, mix)
    return np.where(m > 0, out, np.nan)


def _nearest_index(q, m):
    t = q * (m - 1).astype(np.float64)
    i = np.trunc(t).astype(np.int64)
    frac = t - i
    i = np.where(frac > 0.5, i + 1, np.where(frac == 0.5, (i + 1) & ~np.int64(1), i))
    return np.clip(i, 0, np.maximum(m - 1, 0))


def _bound(s, m, q, nearest):
    if nearest:
        return np.where(m > 0, take(s, _nearest_index(q, m)), np.nan)
    return _linear(s, m, q)


def _both_sides(op, data, mode, nearest, universe):
    x = prepare(data)
    p = _fraction(op)
    s, m, valid = _sorted(x)
    lower = _bound(s, m, p, nearest)[:, None]
    upper = _bound(s, m, 1.0 - p, nearest)[:, None]
    if mode == "clip":
        out = np.where(x < lower, lower, np.where(x > upper, upper, x))
    else:
        out = np.where((x < lower) | (x > upper), np.nan, x)
    out = np.where(valid, out, np.nan)
    return finish(out, universe)


def batch_reference_remove_percentile_linear_both_sides(op, data, universe=None):
    return _both_sides(op, data, "remove", False, universe)


def batch_reference_remove_percentile_nearest_both_sides(op, data, universe=None):
    return _both_sides(op, data, "remove", True, universe)


def batch_reference_clip_percentile_linear_both_sides(op, data, universe=None):
    return _both_sides(op, data, "clip", False, universe)


def batch_reference_clip_percentile_nearest_both_sides(op, data, universe=None):
    return _both_sides(op, data, "clip", True, universe)


def batch_reference_retain_percentile_linear_both_sides(op, data, universe=None):
    return _both_sides(op, data, "retain", False, universe)


def batch_reference_retain_percentile_nearest_both_sides(op, data, universe=None):
    return _both_sides(op, data, "retain", True, universe)


def batch_reference_one_side_percentile(op, data, universe=None):
    x = prepare(data)
    p = _fraction(op)
    s, m, valid = _sorted(x)
    if op._method == "linear":
        pos = p * (m - 1).astype(np.float64)
        lo = np.clip(np.trunc(pos).astype(np.int64), 0, np.maximum(m - 1, 0))
        hi = np.minimum(lo + 1, m - 1)
        frac = pos - lo
        with np.errstate(invalid="ignore"):
            bound = take(s, lo) * (1.0 - frac) + take(s, hi) * frac
    else:
        bound = take(s, _nearest_index(p, m))
    b = np.where(m > 0, bound, np.nan)[:, None]
    greater = op._side == "greater"
    if op._mode == "remove":
        keep = x <= b if greater else x >= b
        out = np.where(keep, x, np.nan)
    elif op._mode == "clip":
        beyond = x > b if greater else x < b
        out = np.where(beyond, b, x)
    else:
        keep = x >= b if greater else x <= b
        out = np.where(keep, x, np.nan)
    return finish(np.where(valid, out, np.nan), universe)


def batch_reference_limit_extreme_std(op, data, universe=None):
    x = prepare(data)
    k = float(op._k)
    valid = ~np.isnan(x)
    c = valid.sum(axis=1)
    s = sequential_sum(np.where(valid, x, 0.0))
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = s / c
        d = np.where(valid, x - mean[:, None], 0.0)
        dev = np.sqrt(sequential_sum(d * d) / (c - 1))
    half = dev * k
    upper = (mean + half)[:, None]
    lower = (mean - half)[:, None]
    limited = np.where(x < lower, lower, np.where(x > upper, upper, x))
    out = np.where((c >= 2)[:, None], limited, x)
    return finish(np.where(valid, out, np.nan), universe)


def _sign_bounds(x, valid, limit_long, limit_short):
    neg = sequential_sum(np.where(valid & (x < 0.0), x, 0.0))
    pos = sequential_sum(np.where(valid & (x > 0.0), x, 0.0))
    return (neg * limit_short)[:, None], (pos * limit_long)[:, None]


def batch_reference_clip(op, data, universe=None):
    x = prepare(data)
    lim = float(op._max_limit)
    valid = ~np.isnan(x)
    lower, upper = _sign_bounds(x, valid, lim, lim)
    out = np.where(x < lower, lower, np.where(x > upper, upper, x))
    return finish(np.where(valid, out, np.nan), universe)


def batch_reference_clip_by_side(op, data, universe=None):
    x = prepare(data)
    valid = ~np.isnan(x)
    lower, upper = _sign_bounds(x, valid, float(op._max_limit_long), float(op._max_limit_short))
    raised = np.where(x < lower, lower, x)
    out = np.where(raised > upper, upper, raised)
    return finish(np.where(valid, out, np.nan), universe)


for _name in __all__:
    globals()[_name] = quiet(globals()[_name])
del _name
