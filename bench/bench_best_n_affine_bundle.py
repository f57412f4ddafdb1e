"""Per-row cost of best_n_affine_bundle (corr_window 60, K 2, one basket
per instrument, identity child) beside pandas' DataFrame.corr over the same
window (the correlations every centre ranks its peers by).

    PYTHONPATH=python python bench/bench_best_n_affine_bundle.py
"""

from __future__ import annotations

import sys
from pathlib import Path

import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _virtualization_bench import ROWS, factor_panel, per_row_ms, refused, runners  # noqa: E402

from tallowmere.functions.rotations.virtualization.best_n_affine_bundle import BestNAffineBundle  # noqa: E402

W = 60


def main():
    print("| operator | N | contract ms | hook ms | pandas corr ms | contract / pandas |")
    print("|---|---:|---:|---:|---:|---:|")
    for n in (500, 5000):
        space, values = factor_panel(W + ROWS + 1, n, seed=n)

        def make():
            return BestNAffineBundle(max_structures=n, transformation_expression="x", corr_window=W, K=2,
                                     N_alloc=n)
        error = refused(make, space, values, W - 1) if n > 1000 else None
        if error:
            print(f"| best_n_affine_bundle | {n} | refused: {error} | | | |")
            continue
        contract, hook = runners(make, space, values, W - 1)
        frames = [pd.DataFrame(space[t + 1 - W:t + 1]) for t in range(W - 1, W - 1 + ROWS)]

        def pandas_corr():
            for f in frames:
                f.corr()
        ms = per_row_ms({"contract": contract, "hook": hook, "pandas": pandas_corr}, ROWS)
        print(f"| best_n_affine_bundle | {n} | {ms['contract']:.2f} | {ms['hook']:.2f} | {ms['pandas']:.2f} | "
              f"{ms['contract'] / ms['pandas']:.2f} |", flush=True)


if __name__ == "__main__":
    main()
