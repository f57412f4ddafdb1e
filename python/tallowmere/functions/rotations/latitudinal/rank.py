"""Cross-sectional rank (host module stand-in).

Only `latitudinal_rank` is provided here: the evaluator's simple-rank shortcut
fixes what it computes. The module's other two catalog operators,
`latitudinal_posneg_rank` and `latitudinal_amgm_rank_delta`, are not provided;
their store entries stay without a factory.
"""

from __future__ import annotations

import numpy as np

from tallowmere.functions.rotations._boilerplate import RotationBase

__all__ = ["LatitudinalRank", "rank_row"]


def rank_row(x: np.ndarray, valid: np.ndarray, out: np.ndarray) -> None:
    """Write the ranks of x[valid] scaled onto [0, 1] into out; NaN elsewhere.

    With n valid values the k-th smallest (from 0) gets k / (n - 1), a lone
    valid value 0.5. Equal values share the mean of their positions, so the
    result does not depend on the order of the instrument slots.
    """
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


class LatitudinalRank(RotationBase):
    """Rank of each instrument's value among the row's valid values, scaled onto [0, 1]."""

    _name = "latitudinal_rank"
    arity = 1

    def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
        x = np.asarray(args[0][:N], dtype=np.float64)
        # Slots outside the universe do not take part, as in the shortcut,
        # which ranks the universe-masked matrix.
        valid = ~np.isnan(x) & (np.asarray(combined_nan_mask[:N]) == 0)
        rank_row(x, valid, output_buf[:N])
        return 0
