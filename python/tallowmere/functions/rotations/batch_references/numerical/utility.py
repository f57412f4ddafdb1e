"""Whole-matrix reference of the utility rotations: ``numerical_affine``,
``_a * x + _b`` (two roundings), NaN where the input is missing or the result
not finite; ``universe`` (optional) blanks the slots outside the day's
universe as the call contract does."""

from __future__ import annotations

from .._elementwise import elementwise

__all__ = ["numerical_affine_batch_reference"]


def numerical_affine_batch_reference(op, data, universe=None):
    a, b = float(op._a), float(op._b)
    return elementwise(lambda x: a * x + b, universe, data)
