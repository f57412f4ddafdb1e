"""Per-row cost of the boolean rotations beside the numpy ufunc alone, the
same contract in Python and numpy, and whole-matrix numpy and pandas (see
_elementwise_bench).

    PYTHONPATH=python python bench/bench_boolean.py
"""

from __future__ import annotations

import numpy as np

from _elementwise_bench import Case, main
from tallowmere.functions.rotations.comparison import boolean as bl

CASES = [
    Case("comparison_not", lambda n: bl.ComparisonNot(N_alloc=n), lambda a, out: np.logical_not(a, out=out),
         pandas=lambda a: (a == 0).astype(float).where(a.notna())),
    Case("comparison_and", lambda n: bl.ComparisonAnd(N_alloc=n), lambda a, b, out: np.logical_and(a, b, out=out),
         arity=2, pandas=lambda a, b: ((a != 0) & (b != 0)).astype(float).where(a.notna() & b.notna())),
    Case("comparison_or", lambda n: bl.ComparisonOr(N_alloc=n), lambda a, b, out: np.logical_or(a, b, out=out),
         arity=2, pandas=lambda a, b: ((a != 0) | (b != 0)).astype(float).where(a.notna() & b.notna())),
]

if __name__ == "__main__":
    main("Boolean rotations", CASES)
