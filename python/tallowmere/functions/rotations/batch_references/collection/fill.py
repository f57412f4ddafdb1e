"""Whole-matrix references of the group fill, resize and shift rotations."""

from __future__ import annotations

import numpy as np

from tallowmere.functions.rotations.batch_references.collection._groups import Groups, Stats

__all__ = [
    "collection_fill_mean_batch_reference",
    "collection_fill_median_batch_reference",
    "collection_resize_batch_reference",
    "collection_resize_by_side_batch_reference",
    "collection_resize_long_short_batch_reference",
    "collection_shift_long_only_batch_reference",
    "collection_shift_short_only_batch_reference",
]


def collection_fill_mean_batch_reference(op, x, g):
    """A missing value takes its group's mean; a negative id is a group."""
    groups = Groups(g, negative_is_group=True)
    st = Stats(groups, x)
    return groups.scatter(np.where(st.valid, st.v, st.mean[st.of]))


def collection_fill_median_batch_reference(op, x, g):
    """A missing value takes its group's median; a negative id is no group."""
    groups = Groups(g, negative_is_group=False)
    st = Stats(groups, x)
    return groups.scatter(np.where(st.valid, st.v, st.median()[st.of]))


def _sizing(x, g, negative_is_group):
    """The groups, each member's value and its group's positive sum P, sum
    of negative magnitudes M and sum of magnitudes A."""
    groups = Groups(g, negative_is_group=negative_is_group)
    st = Stats(groups, x)
    P, M = st.side_sums()
    return groups, st.v, P[st.of], M[st.of], st.abs_sum()[st.of]


def _out(groups, v, rule):
    return groups.scatter(np.where(np.isnan(v), np.nan, rule))


def collection_resize_batch_reference(op, x, g):
    groups, v, P, M, A = _sizing(x, g, False)
    with np.errstate(invalid="ignore", divide="ignore"):
        rule = np.where(A == 0, np.nan, v / A * op._scaledsize)
    return _out(groups, v, rule)


def collection_resize_by_side_batch_reference(op, x, g):
    groups, v, P, M, A = _sizing(x, g, False)
    half = op._scaledsize * 0.5
    with np.errstate(invalid="ignore", divide="ignore"):
        rule = np.where(v > 0, v / P * half, np.where(v < 0, v / M * half, np.nan))
    return _out(groups, v, rule)


def collection_resize_long_short_batch_reference(op, x, g):
    groups, v, P, M, A = _sizing(x, g, False)
    with np.errstate(invalid="ignore", divide="ignore"):
        rule = np.where(v > 0, v / P * op._scaledsize_long,
                        np.where(v < 0, -(np.abs(v) / M) * op._scaledsize_short,
                                 np.where((P != 0) & (M != 0), 0.0, np.nan)))
    return _out(groups, v, rule)


def collection_shift_long_only_batch_reference(op, x, g):
    groups, v, P, M, A = _sizing(x, g, True)
    with np.errstate(invalid="ignore", divide="ignore"):
        rule = np.where(v > 0, v / P, 0.0)
    return _out(groups, v, rule)


def collection_shift_short_only_batch_reference(op, x, g):
    groups, v, P, M, A = _sizing(x, g, True)
    with np.errstate(invalid="ignore", divide="ignore"):
        rule = np.where(v < 0, -(np.abs(v) / M), 0.0)
    return _out(groups, v, rule)
