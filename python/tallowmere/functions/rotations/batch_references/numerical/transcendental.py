"""Whole-matrix references of the transcendental rotations.

Each function takes the operator instance (the signed power for its
``_power``) and ``data``, a (T, N) matrix, and returns the (T, N) float64
matrix of the rows a fresh instance would produce; ``universe`` (optional)
blanks the slots outside the day's universe as the call contract does.
numpy's functions may differ from the platform's maths library, which the
operators call, in the last places; ``FUNCTIONS`` lists each operator's
function of one float64 array, in the order of the function codes.
"""

from __future__ import annotations

import numpy as np

from .. import _libm
from .._elementwise import elementwise

ONE_THIRD = 0.3333333333333333  # the float64 nearest to 1/3, as the cube root uses


def _signed(f):
    return lambda x: np.where(x == 0, 0.0, np.copysign(f(np.abs(x)), x))


def _cot(x):
    t = _libm.tan(x)
    return np.where(t == 0, np.nan, 1.0 / t)


FUNCTIONS = {
    "numerical_exp": _libm.exp,
    "numerical_log": lambda x: np.where(x <= 0, np.nan, _libm.log(x)),
    "numerical_log1p": lambda x: np.where(x <= -1, np.nan, _libm.log1p(x)),
    "numerical_signed_log1p": _signed(_libm.log1p),
    "numerical_log1p_abs": lambda x: _libm.log1p(np.abs(x)),
    "numerical_sqrt": lambda x: np.where(x < 0, np.nan, np.sqrt(x)),
    "numerical_cbrt": _signed(lambda a: _libm.power(a, ONE_THIRD)),
    "numerical_sin": _libm.sin,
    "numerical_cos": _libm.cos,
    "numerical_tan": _libm.tan,
    "numerical_cot": _cot,
    "numerical_arcsin": lambda x: np.where(np.abs(x) > 1, np.nan, _libm.arcsin(x)),
    "numerical_arccos": lambda x: np.where(np.abs(x) > 1, np.nan, _libm.arccos(x)),
    "numerical_arctan": _libm.arctan,
    "numerical_sinh": _libm.sinh,
    "numerical_cosh": _libm.cosh,
    "numerical_tanh": _libm.tanh,
    "numerical_arctanh": lambda x: np.where(np.abs(x) >= 1, np.nan, _libm.arctanh(x)),
    "numerical_arcsinh": _libm.arcsinh,
    "numerical_arccosh": lambda x: np.where(x < 1, np.nan, _libm.arccosh(x)),
    "numerical_sigmoid": lambda x: 1.0 / (1.0 + _libm.exp(-x)),
}

__all__ = ["FUNCTIONS", "numerical_signed_power_batch_reference"] + [f"{n}_batch_reference" for n in FUNCTIONS]


def _reference(name):
    f = FUNCTIONS[name]

    def reference(op, data, universe=None):
        return elementwise(f, universe, data)
    reference.__name__ = reference.__qualname__ = f"{name}_batch_reference"
    reference.__doc__ = f"{name} of every present value."
    return reference


for _name in FUNCTIONS:
    globals()[f"{_name}_batch_reference"] = _reference(_name)


def numerical_signed_power_batch_reference(op, data, universe=None):
    """sign(x) * |x| ** _power, +0.0 for a zero value."""
    p = float(op._power)
    return elementwise(_signed(lambda a: _libm.power(a, p)), universe, data)
