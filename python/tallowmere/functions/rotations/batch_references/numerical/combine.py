"""Whole-matrix references of the two-input arithmetic rotations.

Each function takes the operator instance and its two inputs as (T, N)
matrices, left then right, and returns the (T, N) float64 matrix of the rows
a fresh instance would produce: the scalar rules with the right input in
place of the scalar, NaN where either input is missing (or infinite), where
a divisor is zero, and where the result is not finite; ``universe``
(optional) blanks the slots outside the day's universe as the call contract
does. numpy's ``power`` may differ from the platform's ``pow`` in the last
place; everything else is exact.
"""

from __future__ import annotations

import numpy as np

from .. import _libm
from .._elementwise import elementwise


def _floor_divide(a, b):
    q = a / b
    return np.where((b == 0) | np.isinf(q), np.nan, np.floor(q))


def _power(a, b):
    non_integral = np.isnan(b) | (b != np.floor(b))
    return np.where((a < 0) & non_integral, np.nan, _libm.power(a, b))


RULES = {
    "numerical_add": lambda a, b: a + b,
    "numerical_subtract": lambda a, b: a - b,
    "numerical_multiply": lambda a, b: a * b,
    "numerical_divide": lambda a, b: np.where(b == 0, np.nan, a / b),
    "numerical_floor_divide": _floor_divide,
    "numerical_mod": lambda a, b: np.where(b == 0, np.nan, np.fmod(a, b)),   # the sign of the left value
    "numerical_power": _power,
    # On equality (0.0 against -0.0 too) the right value.
    "numerical_maximum": lambda a, b: np.where(a > b, a, b),
    "numerical_minimum": lambda a, b: np.where(a < b, a, b),
}

__all__ = [f"{name}_batch_reference" for name in RULES]


def _reference(name):
    def reference(op, left, right, universe=None):
        return elementwise(RULES[name], universe, left, right)
    reference.__name__ = reference.__qualname__ = f"{name}_batch_reference"
    return reference


for _name in RULES:
    globals()[f"{_name}_batch_reference"] = _reference(_name)
