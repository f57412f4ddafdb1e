"""Per-row cost of the scalar arithmetic rotations beside the numpy ufunc
alone, the same contract in Python and numpy, and whole-matrix numpy and
pandas (see _elementwise_bench).

    PYTHONPATH=python python bench/bench_scale.py
"""

from __future__ import annotations

import numpy as np

from _elementwise_bench import Case, main
from tallowmere.functions.rotations.numerical import scale as sc

CASES = [
    Case("numerical_add_scalar", lambda n: sc.NumericalAddScalar(2.5, N_alloc=n),
         lambda x, out: np.add(x, 2.5, out=out), pandas=lambda df: df + 2.5),
    Case("numerical_max_scalar", lambda n: sc.NumericalMaxScalar(0.5, N_alloc=n),
         lambda x, out: np.maximum(x, 0.5, out=out), pandas=lambda df: df.clip(lower=0.5)),
    Case("numerical_divide_scalar", lambda n: sc.NumericalDivideScalar(3.0, N_alloc=n),
         lambda x, out: np.divide(x, 3.0, out=out), pandas=lambda df: df / 3.0),
    Case("numerical_floor_divide_scalar", lambda n: sc.NumericalFloorDivideScalar(0.3, N_alloc=n),
         lambda x, out: np.floor_divide(x, 0.3, out=out), pandas=lambda df: df // 0.3),
    Case("numerical_mod_scalar", lambda n: sc.NumericalModScalar(0.7, N_alloc=n),
         lambda x, out: np.fmod(x, 0.7, out=out), pandas=lambda df: df % 0.7),
    Case("numerical_power_scalar", lambda n: sc.NumericalPowerScalar(1.5, N_alloc=n),
         lambda x, out: np.power(x, 1.5, out=out), pandas=lambda df: df ** 1.5),
]

if __name__ == "__main__":
    main("Scalar arithmetic rotations", CASES)
