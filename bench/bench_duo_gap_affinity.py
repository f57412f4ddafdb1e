"""Per-row cost of duo_gap_affinity (corr_window 60, threshold 0.7, 50
structures, identity child) beside pandas' DataFrame.corr over the same
window (the same statistic: Pearson over the rows where both columns are
finite, for every pair) and numpy's corrcoef (no missing-value handling).

    PYTHONPATH=python python bench/bench_duo_gap_affinity.py
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _virtualization_bench import ROWS, factor_panel, per_row_ms, refused, runners  # noqa: E402

from tallowmere.functions.rotations.virtualization.duo_gap_affinity import DuoGapAffinity  # noqa: E402

W = 60


def peers(space, warm):
    windows = [space[t + 1 - W:t + 1] for t in range(warm, warm + ROWS)]
    frames = [pd.DataFrame(w) for w in windows]

    def pandas_corr():
        for f in frames:
            f.corr()

    def numpy_corrcoef():
        for w in windows:
            np.corrcoef(w, rowvar=False)
    return {"pandas": pandas_corr, "numpy": numpy_corrcoef}


def main():
    print("| operator | N | contract ms | hook ms | pandas corr ms | numpy corrcoef ms | contract / pandas |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for n in (500, 5000):
        space, values = factor_panel(W + ROWS + 1, n, seed=n)

        def make():
            return DuoGapAffinity(max_structures=50, transformation_expression="x", corr_window=W,
                                  correlation_threshold=0.7, N_alloc=n)
        error = refused(make, space, values, W - 1) if n > 1000 else None
        if error:
            print(f"| duo_gap_affinity | {n} | refused: {error} | | | | |")
            continue
        contract, hook = runners(make, space, values, W - 1)
        ms = per_row_ms({"contract": contract, "hook": hook, **peers(space, W - 1)}, ROWS)
        print(f"| duo_gap_affinity | {n} | {ms['contract']:.2f} | {ms['hook']:.2f} | {ms['pandas']:.2f} | "
              f"{ms['numpy']:.2f} | {ms['contract'] / ms['pandas']:.2f} |", flush=True)


if __name__ == "__main__":
    main()
