"""Whole-matrix references of the scalar arithmetic rotations.

Each function takes the operator instance (for its ``_scalar``) and
``data``, a (T, N) matrix, and returns the (T, N) float64 matrix of the
rows a fresh instance would produce. ``universe`` (optional, (T, N)) blanks
the slots outside the day's universe as the call contract does.
"""

from __future__ import annotations

import numpy as np

from .. import _libm
from .._elementwise import elementwise

__all__ = [
    "numerical_add_scalar_batch_reference",
    "numerical_subtract_scalar_batch_reference",
    "numerical_multiply_scalar_batch_reference",
    "numerical_divide_scalar_batch_reference",
    "numerical_power_scalar_batch_reference",
    "numerical_mod_scalar_batch_reference",
    "numerical_floor_divide_scalar_batch_reference",
    "numerical_max_scalar_batch_reference",
    "numerical_min_scalar_batch_reference",
]


def _with_scalar(op, data, universe, rule, divisor=False):
    s = float(op._scalar)
    if divisor and s == 0.0:  # a row of NaN, whatever the values
        return elementwise(lambda x: np.full_like(x, np.nan), None, data)
    return elementwise(lambda x: rule(x, s), universe, data)


def numerical_add_scalar_batch_reference(op, data, universe=None):
    return _with_scalar(op, data, universe, lambda x, s: x + s)


def numerical_subtract_scalar_batch_reference(op, data, universe=None):
    return _with_scalar(op, data, universe, lambda x, s: x - s)


def numerical_multiply_scalar_batch_reference(op, data, universe=None):
    return _with_scalar(op, data, universe, lambda x, s: x * s)


def numerical_divide_scalar_batch_reference(op, data, universe=None):
    return _with_scalar(op, data, universe, lambda x, s: x / s, divisor=True)


def numerical_mod_scalar_batch_reference(op, data, universe=None):
    """Truncated remainder (C fmod): the sign of the value."""
    return _with_scalar(op, data, universe, np.fmod, divisor=True)


def numerical_floor_divide_scalar_batch_reference(op, data, universe=None):
    """floor of the rounded quotient; NaN where the quotient is infinite."""
    def rule(x, s):
        q = x / s
        return np.where(np.isinf(q), np.nan, np.floor(q))
    return _with_scalar(op, data, universe, rule, divisor=True)


def numerical_power_scalar_batch_reference(op, data, universe=None):
    def rule(x, p):
        non_integral = np.isnan(p) or p != np.floor(p)
        # pow itself for every exponent (numpy takes sqrt for 0.5, and
        # sqrt(-0.0) is -0.0 where pow(-0.0, 0.5) is +0.0).
        return np.where((x < 0) & non_integral, np.nan, _libm.power(x, p))
    return _with_scalar(op, data, universe, rule)


def numerical_max_scalar_batch_reference(op, data, universe=None):
    """The value where it is greater than the scalar, else the scalar."""
    return _with_scalar(op, data, universe, lambda x, s: np.where(x > s, x, s))


def numerical_min_scalar_batch_reference(op, data, universe=None):
    return _with_scalar(op, data, universe, lambda x, s: np.where(x < s, x, s))
