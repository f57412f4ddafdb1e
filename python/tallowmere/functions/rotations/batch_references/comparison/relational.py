"""Whole-matrix references of the relational comparisons.

Each function takes the operator instance and its two inputs as (T, N)
matrices, left then right, and returns the (T, N) float64 matrix of truth
values (1.0, 0.0, NaN where either value is missing) a fresh instance would
produce; ``universe`` (optional) blanks the slots outside the day's
universe as the call contract does.
"""

from __future__ import annotations

from .._elementwise import elementwise, truth
from .versus_constant import RELATIONS

__all__ = [f"comparison_{r}_batch_reference" for r in ("lt", "le", "gt", "ge", "eq", "ne")]


def _reference(rel):
    def reference(op, left, right, universe=None):
        return elementwise(lambda a, b: truth(RELATIONS[rel](a, b)), universe, left, right)
    reference.__name__ = reference.__qualname__ = f"comparison_{rel}_batch_reference"
    reference.__doc__ = f"1.0 where left {rel} right, else 0.0."
    return reference


for _rel in ("lt", "le", "gt", "ge", "eq", "ne"):
    globals()[f"comparison_{_rel}_batch_reference"] = _reference(_rel)
