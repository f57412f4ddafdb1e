"""Whole-matrix references of the elementary rotations.

Each function takes the operator instance (the rounding operator for its
``_factor``) and ``data``, a (T, N) matrix, and returns the (T, N) float64
matrix of the rows a fresh instance would produce; ``universe`` (optional)
blanks the slots outside the day's universe as the call contract does.
"""

from __future__ import annotations

import numpy as np

from .._elementwise import elementwise

__all__ = [
    "numerical_abs_batch_reference",
    "numerical_neg_batch_reference",
    "numerical_sign_batch_reference",
    "numerical_ceil_batch_reference",
    "numerical_floor_batch_reference",
    "numerical_round_batch_reference",
    "numerical_reciprocal_batch_reference",
    "numerical_frac_batch_reference",
]


def round_half_away(p):
    """Halfway cases away from zero (C round), exactly: numpy rounds them to even."""
    a = np.abs(p)
    f = np.floor(a)
    return np.copysign(np.where(a - f >= 0.5, f + 1.0, f), p)


def numerical_abs_batch_reference(op, data, universe=None):
    return elementwise(np.abs, universe, data)


def numerical_neg_batch_reference(op, data, universe=None):
    return elementwise(np.negative, universe, data)


def numerical_sign_batch_reference(op, data, universe=None):
    """1.0, -1.0, and +0.0 for either zero."""
    return elementwise(lambda x: np.where(x > 0, 1.0, np.where(x < 0, -1.0, 0.0)), universe, data)


def numerical_ceil_batch_reference(op, data, universe=None):
    return elementwise(np.ceil, universe, data)


def numerical_floor_batch_reference(op, data, universe=None):
    return elementwise(np.floor, universe, data)


def numerical_round_batch_reference(op, data, universe=None):
    f = float(op._factor)
    return elementwise(lambda x: round_half_away(f * x) / f, universe, data)


def numerical_reciprocal_batch_reference(op, data, universe=None):
    return elementwise(lambda x: np.where(x == 0, np.nan, 1.0 / x), universe, data)


def numerical_frac_batch_reference(op, data, universe=None):
    return elementwise(lambda x: x - np.floor(x), universe, data)
