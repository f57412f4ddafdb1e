"""Per-row cost of the missing-value predicates and pasteurize beside the
numpy ufunc alone, the same contract in Python and numpy, and whole-matrix
numpy and pandas (see _elementwise_bench).

    PYTHONPATH=python python bench/bench_predicate.py
"""

from __future__ import annotations

import numpy as np

from _elementwise_bench import Case, main
from tallowmere.functions.rotations.comparison import predicate as pr

CASES = [
    Case("comparison_is_null", lambda n: pr.ComparisonIsNull(N_alloc=n), lambda x, out: np.isnan(x, out=out),
         pandas=lambda df: df.isna().astype(float)),
    Case("comparison_is_finite", lambda n: pr.ComparisonIsFinite(N_alloc=n), lambda x, out: np.isfinite(x, out=out),
         pandas=lambda df: df.notna().astype(float)),
    Case("comparison_pasteurize", lambda n: pr.ComparisonPasteurize(N_alloc=n),
         lambda a, b, out: np.copyto(out, np.where(b != 0, a, np.nan)), arity=2,
         pandas=lambda a, b: a.where(b.notna() & (b != 0))),
]

if __name__ == "__main__":
    main("Missing-value predicates and pasteurize", CASES)
