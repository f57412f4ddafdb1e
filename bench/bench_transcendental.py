"""Per-row cost of the transcendental rotations beside the numpy ufunc
alone, the same contract in Python and numpy, and whole-matrix numpy and
pandas (see _elementwise_bench). The operators call the platform maths
library one value at a time; numpy's ufuncs may use vector routines.

    PYTHONPATH=python python bench/bench_transcendental.py
"""

from __future__ import annotations

import numpy as np

from _elementwise_bench import Case, main
from tallowmere.functions.rotations.numerical import transcendental as tr

CASES = [
    Case("numerical_exp", lambda n: tr.NumericalExp(N_alloc=n), lambda x, out: np.exp(x, out=out),
         pandas=lambda df: np.exp(df)),
    Case("numerical_log", lambda n: tr.NumericalLog(N_alloc=n), lambda x, out: np.log(x, out=out)),
    Case("numerical_sqrt", lambda n: tr.NumericalSqrt(N_alloc=n), lambda x, out: np.sqrt(x, out=out)),
    Case("numerical_sin", lambda n: tr.NumericalSin(N_alloc=n), lambda x, out: np.sin(x, out=out)),
    Case("numerical_tanh", lambda n: tr.NumericalTanh(N_alloc=n), lambda x, out: np.tanh(x, out=out)),
    Case("numerical_signed_power", lambda n: tr.NumericalSignedPower(0.5, N_alloc=n),
         lambda x, out: np.multiply(np.sign(x), np.power(np.abs(x), 0.5), out=out)),
]

if __name__ == "__main__":
    main("Transcendental rotations", CASES)
