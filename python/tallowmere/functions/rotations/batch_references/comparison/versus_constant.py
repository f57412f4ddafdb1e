"""Whole-matrix references of the comparisons with a constant.

Each function takes the operator instance (for its ``_value``) and
``data``, a (T, N) matrix, and returns the (T, N) float64 matrix of truth
values (1.0, 0.0, NaN where the value is missing) a fresh instance would
produce; ``universe`` (optional) blanks the slots outside the day's
universe as the call contract does.
"""

from __future__ import annotations

import operator

from .._elementwise import elementwise, truth

RELATIONS = {"eq": operator.eq, "ne": operator.ne, "gt": operator.gt,
             "lt": operator.lt, "ge": operator.ge, "le": operator.le}

__all__ = [f"comparison_{r}_scalar_batch_reference" for r in RELATIONS]


def _reference(rel):
    def reference(op, data, universe=None):
        c = float(op._value)
        return elementwise(lambda x: truth(RELATIONS[rel](x, c)), universe, data)
    reference.__name__ = reference.__qualname__ = f"comparison_{rel}_scalar_batch_reference"
    reference.__doc__ = f"1.0 where the value {rel} the constant, else 0.0."
    return reference


for _rel in RELATIONS:
    globals()[f"comparison_{_rel}_scalar_batch_reference"] = _reference(_rel)
