"""Whole-matrix references of the clip, null and replace rotations.

Each function takes the operator instance (for its parameters, read from
``_<name>``) and ``data``, a (T, N) matrix, and returns the (T, N) float64
matrix of the rows a fresh instance would produce; ``universe`` (optional)
blanks the slots outside the day's universe as the call contract does.
Missing (and infinite) values give NaN, except in ``numerical_fill_null``.
numpy's ``log1p`` may differ from the platform's in the last place.
"""

from __future__ import annotations

import numpy as np

from .. import _libm
from .._elementwise import elementwise
from ..longitudinal._series import as_series, finish


def _signed_log1p(x):
    return np.where(x == 0, 0.0, np.copysign(_libm.log1p(np.abs(x)), x))


def _range(op):
    """(lower, upper); a given ``limit`` stands for [-limit, limit]."""
    limit = getattr(op, "_limit", None)
    if limit is not None:
        return -float(limit), float(limit)
    return float(op._lower), float(op._upper)


def _bound(op, name):
    threshold = op._threshold
    return float(getattr(op, name) if threshold is None else threshold)


def _clipped(x, lo, hi):
    """The lower bound tested first: below it, lower; else above upper, upper."""
    return np.where(x < lo, lo, np.where(x > hi, hi, x))


def _outside(x, lo, hi):
    return (x < lo) | (x > hi)


def _inside(x, lo, hi):
    return (lo <= x) & (x <= hi)


RULES = {
    "numerical_clip": lambda op, x: _clipped(x, *_range(op)),
    "numerical_clip_above": lambda op, x: (lambda b: np.where(x > b, b, x))(_bound(op, "_upper_bound")),
    "numerical_clip_below": lambda op, x: (lambda b: np.where(x < b, b, x))(_bound(op, "_lower_bound")),
    "numerical_clip_then_signed_log1p": lambda op, x: _signed_log1p(_clipped(x, *_range(op))),
    "numerical_null_above": lambda op, x: np.where(x > op._threshold, np.nan, x),
    "numerical_null_below": lambda op, x: np.where(x < op._threshold, np.nan, x),
    "numerical_null_inside_range": lambda op, x: np.where(_inside(x, *_range(op)), np.nan, x),
    "numerical_null_outside_range": lambda op, x: np.where(_outside(x, *_range(op)), np.nan, x),
    "numerical_null_outside_then_signed_log1p":
        lambda op, x: np.where(_outside(x, *_range(op)), np.nan, _signed_log1p(x)),
    "numerical_replace_above": lambda op, x: np.where(x > op._threshold, op._replacement, x),
    "numerical_replace_below": lambda op, x: np.where(x < op._threshold, op._replacement, x),
    "numerical_replace_inside_range": lambda op, x: np.where(_inside(x, *_range(op)), op._replacement, x),
    "numerical_replace_outside_range": lambda op, x: np.where(_outside(x, *_range(op)), op._replacement, x),
    "numerical_replace_value": lambda op, x: np.where(x == op._target, op._replacement, x),
    "numerical_replace_with_null": lambda op, x: np.where(x == op._target, np.nan, x),
}

__all__ = ["numerical_fill_null_batch_reference"] + [f"{name}_batch_reference" for name in RULES]


def numerical_fill_null_batch_reference(op, data, universe=None):
    """Missing values take ``_fill_value``; present ones pass unchanged."""
    x = as_series(data)
    return finish(np.where(np.isnan(x), float(op._fill_value), x), universe)


def _reference(name):
    def reference(op, data, universe=None):
        return elementwise(lambda x: RULES[name](op, x), universe, data)
    reference.__name__ = reference.__qualname__ = f"{name}_batch_reference"
    return reference


for _name in RULES:
    globals()[f"{_name}_batch_reference"] = _reference(_name)
