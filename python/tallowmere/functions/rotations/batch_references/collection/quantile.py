"""Whole-matrix references of the group median and percentile rotations
(any id that is not NaN is a group; q outside [0, 1] selects an end)."""

from __future__ import annotations

import numpy as np

from tallowmere.functions.rotations.batch_references.collection._groups import Groups, Stats

__all__ = [
    "collection_median_batch_reference",
    "collection_percentile_linear_batch_reference",
    "collection_percentile_nearest_batch_reference",
]


def _quantile(op, x, g, statistic):
    groups = Groups(g, negative_is_group=True)
    st = Stats(groups, x)
    return groups.scatter(st.broadcast(np.where(st.count == 1, st.at(0), statistic(st))))


def _position(st, q):
    last = np.maximum(st.count - 1, 0).astype(np.float64)
    p = np.clip(last * float(q), 0.0, last)
    low = np.floor(p).astype(np.int64)
    return low, p - low


def collection_median_batch_reference(op, x, g):
    return _quantile(op, x, g, Stats.median)


def collection_percentile_linear_batch_reference(op, x, g):
    def linear(st):
        low, f = _position(st, op._q)
        high = np.minimum(low + 1, st.count - 1)
        return (1.0 - f) * st.at(low) + f * st.at(high)
    return _quantile(op, x, g, linear)


def collection_percentile_nearest_batch_reference(op, x, g):
    def nearest(st):
        low, f = _position(st, op._q)
        r = np.where(f < 0.5, low, np.where(f > 0.5, low + 1, np.where(low % 2 == 0, low, low + 1)))
        return st.at(np.clip(r, 0, np.maximum(st.count - 1, 0)))
    return _quantile(op, x, g, nearest)
