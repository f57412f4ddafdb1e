"""Whole-matrix references of the group rank rotations (negative ids are no group)."""

from __future__ import annotations

import numpy as np

from tallowmere.functions.rotations.batch_references.collection._groups import Groups

__all__ = [
    "collection_amgm_rank_delta_batch_reference",
    "collection_posneg_rank_batch_reference",
    "collection_rank_batch_reference",
]


def collection_rank_batch_reference(op, x, g):
    groups = Groups(g, negative_is_group=False)
    return groups.scatter(groups.ranks(groups.member_values(x)))


def collection_posneg_rank_batch_reference(op, x, g):
    groups = Groups(g, negative_is_group=False)
    v = groups.member_values(x)
    pos = groups.ranks(np.where(v > 0, v, np.nan))
    neg = groups.ranks(np.where(v <= 0, np.abs(v), np.nan))
    return groups.scatter(np.where(v > 0, pos, -neg))


def collection_amgm_rank_delta_batch_reference(op, x, y, g):
    groups = Groups(g, negative_is_group=False)
    rx = groups.ranks(groups.member_values(x))
    ry = groups.ranks(groups.member_values(y))
    return groups.scatter(np.sqrt(rx * ry) - (rx + ry) * 0.5)
