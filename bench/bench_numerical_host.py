"""Per-row cost of the two-input arithmetic, clip / null / replace and affine
rotations beside the numpy expression alone per row, the same contract in
Python and numpy, and whole-matrix numpy and pandas (see _elementwise_bench).

    PYTHONPATH=python python bench/bench_numerical_host.py
"""

from __future__ import annotations

import numpy as np

from _elementwise_bench import Case, main
from tallowmere.functions.rotations.numerical import clip as cl
from tallowmere.functions.rotations.numerical import combine as cb
from tallowmere.functions.rotations.numerical import utility as ut


def _floor_divide(a, b, out):
    with np.errstate(all="ignore"):
        np.floor_divide(a, b, out=out)


CASES = [
    Case("numerical_add", lambda n: cb.NumericalAdd(N_alloc=n), lambda a, b, out: np.add(a, b, out=out), arity=2,
         pandas=lambda x, y: x + y),
    Case("numerical_divide", lambda n: cb.NumericalDivide(N_alloc=n), lambda a, b, out: np.divide(a, b, out=out),
         arity=2, pandas=lambda x, y: x / y),
    Case("numerical_floor_divide", lambda n: cb.NumericalFloorDivide(N_alloc=n), _floor_divide, arity=2,
         pandas=lambda x, y: x // y),
    Case("numerical_maximum", lambda n: cb.NumericalMaximum(N_alloc=n), lambda a, b, out: np.maximum(a, b, out=out),
         arity=2, pandas=lambda x, y: np.maximum(x, y)),
    Case("numerical_power", lambda n: cb.NumericalPower(N_alloc=n), lambda a, b, out: np.power(a, b, out=out),
         arity=2, pandas=lambda x, y: x ** y),
    Case("numerical_clip", lambda n: cl.NumericalClip(lower=-0.5, upper=1.5, N_alloc=n),
         lambda x, out: np.clip(x, -0.5, 1.5, out=out), pandas=lambda df: df.clip(-0.5, 1.5)),
    Case("numerical_null_outside_range", lambda n: cl.NumericalNullOutsideRange(N_alloc=n),
         lambda x, out: np.copyto(out, np.where((x < -1.0) | (x > 1.0), np.nan, x)),
         pandas=lambda df: df.where((df >= -1.0) & (df <= 1.0))),
    Case("numerical_replace_value", lambda n: cl.NumericalReplaceValue(target=0.0, replacement=1.0, N_alloc=n),
         lambda x, out: np.copyto(out, np.where(x == 0.0, 1.0, x)), pandas=lambda df: df.mask(df == 0.0, 1.0)),
    Case("numerical_fill_null", lambda n: cl.NumericalFillNull(fill_value=0.0, N_alloc=n),
         lambda x, out: np.copyto(out, np.nan_to_num(x, nan=0.0)), pandas=lambda df: df.fillna(0.0)),
    Case("numerical_affine", lambda n: ut.NumericalAffine(a=1.5, b=-0.25, N_alloc=n),
         lambda x, out: np.add(np.multiply(x, 1.5, out=out), -0.25, out=out), pandas=lambda df: df * 1.5 - 0.25),
]

if __name__ == "__main__":
    main("Two-input arithmetic, clip and affine rotations", CASES)
