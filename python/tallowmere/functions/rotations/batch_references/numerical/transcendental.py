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

from .._elementwise import elementwise

ONE_THIRD = 0.3333333333333333  # the float64 nearest to 1/3, as the cube root uses


def _signed(f):
    return lambda x: np.where(x == 0, 0.0, np.copysign(f(np.abs(x)), x))


def _cot(x):
    t = np.tan(x)
    return np.where(t == 0, np.nan, 1.0 / t)


FUNCTIONS = {
    "numerical_exp": np.exp,
    "numerical_log": lambda x: np.where(x <= 0, np.nan, np.log(x)),
    "numerical_log1p": lambda x: np.where(x <= -1, np.nan, np.log1p(x)),
    "numerical_signed_log1p": _signed(np.log1p),
    "numerical_log1p_abs": lambda x: np.log1p(np.abs(x)),
    "numerical_sqrt": lambda x: np.where(x < 0, np.nan, np.sqrt(x)),
    "numerical_cbrt": _signed(lambda a: np.power(a, ONE_THIRD)),
    "numerical_sin": np.sin,
    "numerical_cos": np.cos,
    "numerical_tan": np.tan,
    "numerical_cot": _cot,
    "numerical_arcsin": lambda x: np.where(np.abs(x) > 1, np.nan, np.arcsin(x)),
    "numerical_arccos": lambda x: np.where(np.abs(x) > 1, np.nan, np.arccos(x)),
    "numerical_arctan": np.arctan,
    "numerical_sinh": np.sinh,
    "numerical_cosh": np.cosh,
    "numerical_tanh": np.tanh,
    "numerical_arctanh": lambda x: np.where(np.abs(x) >= 1, np.nan, np.arctanh(x)),
    "numerical_arcsinh": np.arcsinh,
    "numerical_arccosh": lambda x: np.where(x < 1, np.nan, np.arccosh(x)),
    "numerical_sigmoid": lambda x: 1.0 / (1.0 + np.exp(-x)),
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
    return elementwise(_signed(lambda a: np.power(a, p)), universe, data)
