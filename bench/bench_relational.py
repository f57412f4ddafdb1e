"""Per-row cost of the relational comparisons beside the numpy ufunc alone,
the same contract in Python and numpy, and whole-matrix numpy and pandas
(see _elementwise_bench).

    PYTHONPATH=python python bench/bench_relational.py
"""

from __future__ import annotations

import numpy as np

from _elementwise_bench import Case, main
from tallowmere.functions.rotations.comparison import relational as rl

CASES = [
    Case("comparison_lt", lambda n: rl.ComparisonLt(N_alloc=n), lambda a, b, out: np.less(a, b, out=out), arity=2,
         pandas=lambda a, b: (a < b).astype(float).where(a.notna() & b.notna())),
    Case("comparison_ne", lambda n: rl.ComparisonNe(N_alloc=n), lambda a, b, out: np.not_equal(a, b, out=out),
         arity=2, pandas=lambda a, b: (a != b).astype(float).where(a.notna() & b.notna())),
]

if __name__ == "__main__":
    main("Relational comparisons", CASES)
