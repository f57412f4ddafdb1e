"""Per-row cost of the comparisons with a constant beside the numpy ufunc
alone, the same contract in Python and numpy, and whole-matrix numpy and
pandas (see _elementwise_bench).

    PYTHONPATH=python python bench/bench_versus_constant.py
"""

from __future__ import annotations

import numpy as np

from _elementwise_bench import Case, main
from tallowmere.functions.rotations.comparison import versus_constant as vc

CASES = [
    Case("comparison_gt_scalar", lambda n: vc.ComparisonGtScalar(0.5, N_alloc=n),
         lambda x, out: np.greater(x, 0.5, out=out), pandas=lambda df: (df > 0.5).astype(float).where(df.notna())),
    Case("comparison_eq_scalar", lambda n: vc.ComparisonEqScalar(0.0, N_alloc=n),
         lambda x, out: np.equal(x, 0.0, out=out), pandas=lambda df: (df == 0.0).astype(float).where(df.notna())),
]

if __name__ == "__main__":
    main("Comparisons with a constant", CASES)
