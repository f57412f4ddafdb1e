"""Whole-matrix references of the missing-value predicates and pasteurize.

Each function takes the operator instance and its input(s) as (T, N)
matrices and returns the (T, N) float64 matrix a fresh instance would
produce through the call contract; ``universe`` (optional) blanks the slots
outside the day's universe. The contract turns infinite inputs into missing
values, so every present value is finite here: is_finite gives the rows of
is_not_null, is_not_finite those of is_null.
"""

from __future__ import annotations

import numpy as np

from .._elementwise import elementwise, truth

__all__ = [
    "comparison_is_null_batch_reference",
    "comparison_is_not_null_batch_reference",
    "comparison_is_finite_batch_reference",
    "comparison_is_not_finite_batch_reference",
    "comparison_pasteurize_batch_reference",
]


def comparison_is_null_batch_reference(op, data, universe=None):
    """0.0 for a present value, NaN (never 1.0) for a missing one."""
    return elementwise(lambda x: truth(np.isnan(x)), universe, data)


def comparison_is_not_null_batch_reference(op, data, universe=None):
    return elementwise(lambda x: truth(~np.isnan(x)), universe, data)


def comparison_is_finite_batch_reference(op, data, universe=None):
    return elementwise(lambda x: truth(np.isfinite(x)), universe, data)


def comparison_is_not_finite_batch_reference(op, data, universe=None):
    return elementwise(lambda x: truth(~np.isfinite(x)), universe, data)


def comparison_pasteurize_batch_reference(op, values, gate, universe=None):
    """values where gate is present and non-zero, else NaN."""
    return elementwise(lambda a, b: np.where(b == 0, np.nan, a), universe, values, gate)
