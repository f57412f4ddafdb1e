"""Whole-matrix references of the group ratio rotations (any id that is not NaN is a group)."""

from __future__ import annotations

import numpy as np

from tallowmere.functions.rotations.batch_references.collection._groups import Groups, Stats, sequential_sums

__all__ = [
    "collection_max_ratio_batch_reference",
    "collection_mean_by_side_ratio_batch_reference",
    "collection_mean_max_ratio_batch_reference",
    "collection_mean_median_ratio_batch_reference",
    "collection_mean_ratio_batch_reference",
    "collection_median_max_ratio_batch_reference",
    "collection_median_ratio_batch_reference",
    "collection_min_max_ratio_batch_reference",
    "collection_min_mean_ratio_batch_reference",
    "collection_min_median_ratio_batch_reference",
    "collection_min_ratio_batch_reference",
    "collection_std_ratio_batch_reference",
    "collection_sum_by_side_ratio_batch_reference",
    "collection_sum_ratio_batch_reference",
]


def _stats(x, g):
    groups = Groups(g, negative_is_group=True)
    return groups, Stats(groups, x)


def _quotient(num, den):
    """num / den, NaN where den is exactly 0."""
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(den == 0, np.nan, num / np.where(den == 0, 1.0, den))


def _per_value(x, g, stat_of):
    groups, st = _stats(x, g)
    return groups.scatter(_quotient(st.v, stat_of(st)[st.of]))


def _per_group(x, g, value_of):
    groups, st = _stats(x, g)
    return groups.scatter(st.broadcast(value_of(st)))


def _std(st):
    d = np.where(np.isnan(st.table), 0.0, st.table - st.mean[:, None])
    with np.errstate(invalid="ignore", divide="ignore"):
        std = np.sqrt(sequential_sums(d * d) / (st.count - 1))
    return np.where(st.count > 1, std, 0.0)


def collection_mean_ratio_batch_reference(op, x, g):
    return _per_value(x, g, lambda st: st.mean)


def collection_sum_ratio_batch_reference(op, x, g):
    return _per_value(x, g, lambda st: st.sum)


def collection_min_ratio_batch_reference(op, x, g):
    return _per_value(x, g, lambda st: st.min)


def collection_max_ratio_batch_reference(op, x, g):
    return _per_value(x, g, lambda st: st.max)


def collection_median_ratio_batch_reference(op, x, g):
    return _per_value(x, g, lambda st: st.median())


def collection_std_ratio_batch_reference(op, x, g):
    return _per_value(x, g, _std)


def collection_mean_max_ratio_batch_reference(op, x, g):
    return _per_group(x, g, lambda st: _quotient(st.mean, st.max))


def collection_min_max_ratio_batch_reference(op, x, g):
    return _per_group(x, g, lambda st: _quotient(st.min, st.max))


def collection_min_mean_ratio_batch_reference(op, x, g):
    return _per_group(x, g, lambda st: _quotient(st.min, st.mean))


def collection_mean_median_ratio_batch_reference(op, x, g):
    return _per_group(x, g, lambda st: _quotient(st.mean, st.median()))


def collection_median_max_ratio_batch_reference(op, x, g):
    return _per_group(x, g, lambda st: _quotient(st.median(), st.max))


def collection_min_median_ratio_batch_reference(op, x, g):
    return _per_group(x, g, lambda st: _quotient(st.min, st.median()))


def _side_counts(st):
    t = st.table
    return (t > 0).sum(axis=1), (t < 0).sum(axis=1)


def collection_sum_by_side_ratio_batch_reference(op, x, g):
    def value(st):
        P, M = st.side_sums()
        return _quotient(P, M)
    return _per_group(x, g, value)


def collection_mean_by_side_ratio_batch_reference(op, x, g):
    def value(st):
        P, M = st.side_sums()
        pc, nc = _side_counts(st)
        with np.errstate(invalid="ignore", divide="ignore"):
            pmean = np.where(pc > 0, P / np.maximum(pc, 1), 0.0)
            nmean = M / np.maximum(nc, 1)
        return np.where(nc > 0, _quotient(pmean, nmean), np.nan)
    return _per_group(x, g, value)
