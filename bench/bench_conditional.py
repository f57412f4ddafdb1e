"""Per-row cost of the conditional event rotations through the call
contract and through `compute` alone, beside numpy's and pandas' whole-matrix
selection over the same data divided by the row count.

    PYTHONPATH=python python bench/bench_conditional.py
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from _event_bench import report
from tallowmere.functions.rotations.event import conditional as cd


def when_then_numpy(c, a, b):
    return np.where(np.isnan(c) | np.isnan(a) | np.isnan(b), np.nan, np.where(c != 0.0, a, b))


def when_then_pandas(c, a, b):
    a, b, c = pd.DataFrame(a), pd.DataFrame(b), pd.DataFrame(c)
    return a.where(c != 0.0, b).where(c.notna() & a.notna() & b.notna())


def main():
    report("Conditional rotations", [
        ("EventWhenThen", ("level", "value", "sparse"), lambda n: cd.EventWhenThen(N_alloc=n),
         {"numpy": lambda m: lambda: when_then_numpy(*m), "pandas": lambda m: lambda: when_then_pandas(*m)}),
        ("EventHoldIfTrueElseZero", ("value", "level"), lambda n: cd.EventHoldIfTrueElseZero(N_alloc=n),
         {"numpy": lambda m: lambda: when_then_numpy(m[1], m[0], np.zeros_like(m[0]))}),
    ])


if __name__ == "__main__":
    main()
