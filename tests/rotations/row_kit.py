"""Running a rotation row by row through its call contract, for the
longitudinal family tests (importable as row_kit)."""

from __future__ import annotations

import numpy as np


class Ctx:
    """The call context the evaluator hands a rotation: universe mask and row."""

    def __init__(self, veil):
        self.roster_veil = veil
        self.current_day_index = 0


def stream(op, *mats, universe=None, start=0):
    """op(row, ..., context=ctx) for the rows start.. of the (T, N) inputs
    `mats`, stacked; `universe` (T, N) is inside where finite and non-zero."""
    T, N = mats[0].shape
    veil = np.ones((T, N), np.uint8) if universe is None else \
        (np.isfinite(universe) & (universe != 0)).astype(np.uint8)
    ctx = Ctx(veil)
    rows = []
    for t in range(start, T):
        ctx.current_day_index = t
        rows.append(op(*[m[t] for m in mats], context=ctx))
    return np.array(rows).reshape(T - start, N)
