"""Group extraction for the collection rotations (host module stand-in).

The fill and rank modules import both names when they load; their kernels
find groups themselves, so nothing on the per-row path calls these. They
are the plain-numpy statement of what a group is, for callers that want a
row's groups as index arrays:

- slots whose group ids compare equal as float64 values form a group (0.0
  and -0.0 are one group; negative and fractional ids are ordinary ids);
- a NaN id is no group, and with ``negative_is_group=False`` neither is an
  id below zero;
- groups come in the order of their first slot, members in slot order.

Both take O(N log N) per row: one stable sort of the ids.
"""

from __future__ import annotations

import numpy as np

__all__ = ["extract_groups", "extract_groups_with_nan_data"]


def _row(a, N):
    a = np.asarray(a, dtype=np.float64)
    if a.ndim != 1:
        raise ValueError(f"expected a one-dimensional row; got shape {a.shape}")
    if N is None:
        return a
    N = int(N)
    if not 0 <= N <= a.shape[0]:
        raise ValueError(f"N={N} out of range [0, {a.shape[0]}]")
    return a[:N]


def extract_groups(group_ids, N=None, *, negative_is_group=True):
    """[(group id, int64 array of member slots)] of the first N slots."""
    g = _row(group_ids, N)
    has = ~np.isnan(g)
    if not negative_is_group:
        has &= ~(g < 0)
    slots = np.flatnonzero(has)
    if slots.size == 0:
        return []
    ids = g[slots] + 0.0  # folds -0.0 onto 0.0
    order = np.argsort(ids, kind="stable")
    slots, ids = slots[order], ids[order]
    starts = np.flatnonzero(np.r_[True, ids[1:] != ids[:-1]])
    ends = np.r_[starts[1:], slots.size]
    groups = [(float(ids[s]), slots[s:e]) for s, e in zip(starts, ends)]
    groups.sort(key=lambda item: item[1][0])
    return groups


def extract_groups_with_nan_data(values, group_ids, N=None, *, negative_is_group=True):
    """[(group id, member slots, members whose value is not NaN)]: as
    extract_groups, with each group's members that have a value."""
    g = _row(group_ids, N)
    x = _row(values, g.shape[0])
    return [(gid, members, members[~np.isnan(x[members])])
            for gid, members in extract_groups(g, negative_is_group=negative_is_group)]
