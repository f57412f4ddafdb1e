"""Whole-matrix references of the group median and percentile rotations
(any id that is not NaN is a group; q outside [0, 1] selects an end)."""

from __future__ import annotations

import math

import numpy as np

from tallowmere.functions.rotations.batch_references.collection._groups import Groups, Stats

__all__ = [
    "collection_median_batch_reference",
    "collection_percentile_linear_batch_reference",
    "collection_percentile_nearest_batch_reference",
]


def _fraction(op, percentile):
    """`op._q` as the group operators read it at every row: a real number
    (a string is refused, not parsed), and for a percentile not NaN. The
    median reads it too, but only where it has one (its row form has none)."""
    if not percentile and not hasattr(op, "_q"):
        return None
    q = op._q
    if isinstance(q, (str, bytes, bytearray)):
        raise TypeError(f"must be real number, not {type(q).__name__}")
    q = float(q)
    if percentile and math.isnan(q):
        raise ValueError(f"Rotation '{op._name}': q must be a number; got nan")
    return q


def _quantile(op, x, g, statistic):
    groups = Groups(g, negative_is_group=True)
    st = Stats(groups, x)
    return groups.scatter(st.broadcast(np.where(st.count == 1, st.at(0), statistic(st))))


def _position(st, q):
    last = np.maximum(st.count - 1, 0).astype(np.float64)
    # held to [0, last] by comparisons, as the operators hold it: a position
    # of -0.0 (q = -0.0) stays -0.0, which np.clip would make 0.0
    p = last * q
    p = np.where(p >= 0.0, p, 0.0)
    p = np.where(p > last, last, p)
    low = np.floor(p).astype(np.int64)
    return low, p - low


def collection_median_batch_reference(op, x, g):
    _fraction(op, percentile=False)
    return _quantile(op, x, g, Stats.median)


def collection_percentile_linear_batch_reference(op, x, g):
    def linear(st):
        low, f = _position(st, _fraction(op, percentile=True))
        high = np.minimum(low + 1, st.count - 1)
        return (1.0 - f) * st.at(low) + f * st.at(high)
    return _quantile(op, x, g, linear)


def collection_percentile_nearest_batch_reference(op, x, g):
    def nearest(st):
        low, f = _position(st, _fraction(op, percentile=True))
        r = np.where(f < 0.5, low, np.where(f > 0.5, low + 1, np.where(low % 2 == 0, low, low + 1)))
        return st.at(np.clip(r, 0, np.maximum(st.count - 1, 0)))
    return _quantile(op, x, g, nearest)
