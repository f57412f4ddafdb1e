"""Per-row cost of the elementary rotations beside the numpy ufunc alone,
the same contract in Python and numpy, and whole-matrix numpy and pandas
(see _elementwise_bench).

    PYTHONPATH=python python bench/bench_elementary.py
"""

from __future__ import annotations

import numpy as np

from _elementwise_bench import Case, main
from tallowmere.functions.rotations.numerical import elementary as el

CASES = [
    Case("numerical_abs", lambda n: el.NumericalAbs(N_alloc=n), lambda x, out: np.abs(x, out=out),
         pandas=lambda df: df.abs()),
    Case("numerical_sign", lambda n: el.NumericalSign(N_alloc=n), lambda x, out: np.sign(x, out=out)),
    Case("numerical_floor", lambda n: el.NumericalFloor(N_alloc=n), lambda x, out: np.floor(x, out=out)),
    Case("numerical_round", lambda n: el.NumericalRound(N_alloc=n, decimal_places=2),
         lambda x, out: np.round(x, 2, out=out), pandas=lambda df: df.round(2)),
    Case("numerical_reciprocal", lambda n: el.NumericalReciprocal(N_alloc=n),
         lambda x, out: np.reciprocal(x, out=out), pandas=lambda df: 1.0 / df),
]

if __name__ == "__main__":
    main("Elementary rotations", CASES)
