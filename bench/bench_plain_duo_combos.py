"""Per-row cost of plain_duo_combos (every pair of valid instruments,
identity child) beside numpy computing all the pair differences of a row
(x[i] - x[j] for i < j), the values the virtual instruments carry.

    PYTHONPATH=python python bench/bench_plain_duo_combos.py
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _virtualization_bench import ROWS, factor_panel, per_row_ms, refused, runners  # noqa: E402

from tallowmere.functions.rotations.virtualization.base import MAX_VIRTUAL_STRUCTURES  # noqa: E402
from tallowmere.functions.rotations.virtualization.plain_duo_combos import PlainDuoCombos  # noqa: E402


def main():
    print("| operator | N | pairs | contract ms | hook ms | numpy pair differences ms | contract / numpy |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for n in (100, 500, 5000):
        space, values = factor_panel(ROWS + 1, n, seed=n)
        space[:] = 1.0  # every instrument valid
        pairs = n * (n - 1) // 2

        def make():
            return PlainDuoCombos(max_structures=min(pairs, MAX_VIRTUAL_STRUCTURES), transformation_expression="x",
                                  N_alloc=n)
        error = refused(make, space, values, 0)
        if error:
            print(f"| plain_duo_combos | {n} | {pairs} | refused: {error} | | | |")
            continue
        contract, hook = runners(make, space, values, 0)
        i, j = np.triu_indices(n, k=1)

        def numpy_pairs():
            for t in range(ROWS):
                values[t, i] - values[t, j]
        ms = per_row_ms({"contract": contract, "hook": hook, "numpy": numpy_pairs}, ROWS, rounds=3)
        print(f"| plain_duo_combos | {n} | {pairs} | {ms['contract']:.2f} | {ms['hook']:.2f} | {ms['numpy']:.3f} | "
              f"{ms['contract'] / ms['numpy']:.0f} |", flush=True)


if __name__ == "__main__":
    main()
