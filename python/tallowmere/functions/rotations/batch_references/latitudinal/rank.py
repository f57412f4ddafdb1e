"""Whole-matrix references of the row rank rotations.

`latitudinal_rank` ranks the values inside each row's universe: the k-th
smallest of n gets k / (n - 1) (the evaluator's simple-rank shortcut),
equal values the mean of their positions, a lone value 0.5. The signed
rank and the AM-GM rank delta are the group references with the whole row
as one group.
"""

from __future__ import annotations

import numpy as np

from tallowmere.functions.rotations.batch_references.collection import rank as _group
from tallowmere.functions.rotations.batch_references.latitudinal import finish, prepare
from tallowmere.functions.rotations.batch_references.latitudinal._whole_row import one_group

__all__ = [
    "latitudinal_amgm_rank_delta_batch_reference",
    "latitudinal_posneg_rank_batch_reference",
    "latitudinal_rank_batch_reference",
    "rank_row",
]


def rank_row(x: np.ndarray, valid: np.ndarray, out: np.ndarray) -> None:
    """Write the ranks of x[valid] scaled onto [0, 1] into out; NaN elsewhere."""
    out[:] = np.nan
    idx = np.flatnonzero(valid)
    n = idx.size
    if n == 0:
        return
    if n == 1:
        out[idx] = 0.5
        return
    v = x[idx]
    order = np.argsort(v, kind="mergesort")
    s = v[order]
    starts = np.flatnonzero(np.r_[True, s[1:] != s[:-1]])
    counts = np.diff(np.r_[starts, n])
    positions = np.empty(n)
    positions[order] = np.repeat(starts + (counts - 1) / 2.0, counts)
    out[idx] = positions / (n - 1)


def latitudinal_rank_batch_reference(op, data, universe=None):
    x = prepare(data)
    inside = np.ones(x.shape, dtype=bool) if universe is None else np.asarray(universe) != 0
    out = np.empty_like(x)
    for t in range(x.shape[0]):
        rank_row(x[t], ~np.isnan(x[t]) & inside[t], out[t])
    return finish(out, universe)


latitudinal_posneg_rank_batch_reference = one_group(_group.collection_posneg_rank_batch_reference)
latitudinal_amgm_rank_delta_batch_reference = one_group(_group.collection_amgm_rank_delta_batch_reference)
