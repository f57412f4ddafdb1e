"""Whole-matrix references of the boolean rotations.

Each function takes the operator instance and its input(s) as (T, N)
matrices and returns the (T, N) float64 matrix of truth values a fresh
instance would produce: a value is false where it equals zero (either
sign), a missing value in any input gives NaN; ``universe`` (optional)
blanks the slots outside the day's universe as the call contract does.
"""

from __future__ import annotations

from .._elementwise import elementwise, truth

__all__ = ["comparison_not_batch_reference", "comparison_and_batch_reference", "comparison_or_batch_reference"]


def comparison_not_batch_reference(op, data, universe=None):
    return elementwise(lambda a: truth(a == 0), universe, data)


def comparison_and_batch_reference(op, left, right, universe=None):
    return elementwise(lambda a, b: truth((a != 0) & (b != 0)), universe, left, right)


def comparison_or_batch_reference(op, left, right, universe=None):
    return elementwise(lambda a, b: truth((a != 0) | (b != 0)), universe, left, right)
