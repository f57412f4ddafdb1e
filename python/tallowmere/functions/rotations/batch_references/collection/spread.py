"""Whole-matrix references of the group spread rotations (any id that is not NaN is a group)."""

from __future__ import annotations

import numpy as np

from tallowmere.functions.rotations.batch_references.collection._groups import Groups, Stats

__all__ = [
    "collection_max_delta_batch_reference",
    "collection_mean_max_range_batch_reference",
    "collection_mean_median_range_batch_reference",
    "collection_mean_min_max_delta_range_batch_reference",
    "collection_median_delta_batch_reference",
    "collection_median_max_range_batch_reference",
    "collection_min_delta_batch_reference",
    "collection_min_max_range_batch_reference",
    "collection_min_max_sum_range_batch_reference",
    "collection_min_mean_range_batch_reference",
    "collection_min_median_range_batch_reference",
]


def _delta(x, g, stat_of):
    groups = Groups(g, negative_is_group=True)
    st = Stats(groups, x)
    return groups.scatter(st.v - stat_of(st)[st.of])


def _range(x, g, value_of):
    groups = Groups(g, negative_is_group=True)
    st = Stats(groups, x)
    with np.errstate(invalid="ignore", divide="ignore"):
        return groups.scatter(st.broadcast(value_of(st)))


def _over(num, den):
    return np.where(den == 0, np.nan, num / np.where(den == 0, 1.0, den))


def collection_median_delta_batch_reference(op, x, g):
    return _delta(x, g, Stats.median)


def collection_min_delta_batch_reference(op, x, g):
    return _delta(x, g, lambda st: st.min)


def collection_max_delta_batch_reference(op, x, g):
    return _delta(x, g, lambda st: st.max)


def collection_min_max_range_batch_reference(op, x, g):
    return _range(x, g, lambda st: st.max - st.min)


def collection_mean_max_range_batch_reference(op, x, g):
    return _range(x, g, lambda st: st.max - st.mean)


def collection_min_mean_range_batch_reference(op, x, g):
    return _range(x, g, lambda st: st.mean - st.min)


def collection_min_median_range_batch_reference(op, x, g):
    return _range(x, g, lambda st: st.median() - st.min)


def collection_mean_median_range_batch_reference(op, x, g):
    return _range(x, g, lambda st: st.mean - st.median())


def collection_median_max_range_batch_reference(op, x, g):
    return _range(x, g, lambda st: st.max - st.median())


def collection_mean_min_max_delta_range_batch_reference(op, x, g):
    return _range(x, g, lambda st: _over(st.max - st.min, st.mean))


def collection_min_max_sum_range_batch_reference(op, x, g):
    return _range(x, g, lambda st: _over(st.max - st.min, st.sum))
