"""Per-row cost of the exponentially weighted rotations.

Each operator runs row by row through the rotation call contract
(`op(row, context=ctx)`) and its kernel alone (`_dispatch_*` from a Python
loop on prepared arrays), beside pandas' exponentially weighted mean and
variance over the whole matrix (adjust=True, ignore_na=False: the same
weights), their time divided by the row count. pandas' deviation is the
nearest peer, not the same values: it corrects the bias by its normalised
weights (Z^2 / (Z^2 - sum w^2)), the operators by 1 - sum of the n valid
values' squared weights. Candidates run interleaved after a warm-up round;
figures are medians.

    PYTHONPATH=python python bench/bench_decay_blend.py
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from _row_bench import medians, panel, table, through_contract
from tallowmere.functions.rotations.longitudinal import decay_blend as db

SPAN = 20
OPS = [("LongitudinalDecayBlendSpan", "mean"), ("LongitudinalEwmVarSpan", "var"),
       ("LongitudinalEwmStdSpan", "std")]


def kernel(which, data):
    T, N = data.shape
    alpha = db._alpha_from_span(SPAN)
    lam = 1.0 - alpha
    rows = [np.ascontiguousarray(r) for r in data]
    S, Q, Z, out = np.zeros(N), np.zeros(N), np.zeros(N), np.empty(N)
    count = np.zeros(N, np.int64)

    def run():
        if which == "mean":
            for t in range(T):
                db._dispatch_decay_blend_mean(rows[t], S, Z, out, N, alpha, lam)
        elif which == "var":
            for t in range(T):
                db._dispatch_ewm_var(rows[t], S, Q, Z, out, N, alpha, lam)
        else:
            for t in range(T):
                db._dispatch_ewm_std(rows[t], S, Q, Z, count, out, N, alpha, lam)
    return run


def main():
    print(f"span {SPAN}; microseconds per row; medians of 7 interleaved rounds")
    for N, T in [(500, 4000), (5000, 1000)]:
        data = panel(T, N)
        df = pd.DataFrame(data)
        ewm = lambda: df.ewm(span=SPAN, adjust=True, ignore_na=False)  # noqa: E731
        runs = {
            "pandas ewm mean": lambda: ewm().mean(),
            "pandas ewm var(bias=True)": lambda: ewm().var(bias=True),
            "pandas ewm std": lambda: ewm().std(),
        }
        for cls, which in OPS:
            runs[f"{cls} contract"] = through_contract(
                (lambda c: lambda n: c(SPAN, n))(getattr(db, cls)), data)
            runs[f"{cls} kernel"] = kernel(which, data)
        per_row = {k: v / T for k, v in medians(runs).items()}
        table(f"N={N}, T={T}", per_row, ["pandas ewm mean", "pandas ewm var(bias=True)"])


if __name__ == "__main__":
    main()
