"""The evaluator's whole-matrix shortcuts beside bottleneck and pandas.

Longitudinal mean, std and z-score chains (one rolling kernel call per
rotation, leaf blanking included) and the simple rank shortcut, over
T = 100000 rows and N = 500 (and a smaller N), beside bottleneck.move_mean /
move_std and pandas rolling(...).mean() / .std() on the same data.

    PYTHONPATH=python python bench/bench_fast_paths.py [--rows T]

Set TALLOWMERE_FAST_PATH_THREADS to let the rolling kernel use several
threads (column blocks; identical results).
"""

from __future__ import annotations

import argparse
import os
import time

import numpy as np
import pandas as pd

from tallowmere.simulator_engine import formula_runner as fr

try:
    import bottleneck as bn
except ImportError:  # optional
    bn = None

WINDOW = 20


class Ctx:
    def __init__(self, x, universe):
        self.features = [x]
        self.feature_index = {"close": 0}
        self.universe = universe
        self.registry = None
        self.useful_signals = {}
        self.transform_pipeline = []
        self.metaparameters = {}
        self.registers = None


def leaf():
    return {"type": "feature", "node": "close"}


def rot(name, child):
    return {"type": "rotation", "node": name, "children": [child, {"type": "int", "node": WINDOW}]}


def best(fn, repeat=3):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def run(T, N):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(T, N))
    x[rng.random((T, N)) < 0.01] = np.nan
    universe = np.ones((T, N))
    ctx = Ctx(x, universe)
    df = pd.DataFrame(x)
    print(f"\nT={T}, N={N}, window {WINDOW}; seconds (ratio = shortcut / reference)")
    ref = {
        "pandas mean": best(lambda: df.rolling(WINDOW).mean(), 1),
        "pandas std": best(lambda: df.rolling(WINDOW).std(ddof=0), 1),
    }
    if bn is not None:
        ref["bottleneck mean"] = best(lambda: bn.move_mean(x, WINDOW, axis=0))
        ref["bottleneck std"] = best(lambda: bn.move_std(x, WINDOW, axis=0))
    chains = {
        "mean": rot("longitudinal_mean", leaf()),
        "std": rot("longitudinal_std", leaf()),
        "zscore": rot("longitudinal_zscore", leaf()),
        "zscore(mean)": rot("longitudinal_zscore", rot("longitudinal_mean", leaf())),
    }
    print(f"{'path':22s} {'seconds':>9s} {'/pandas':>8s} {'/bottleneck':>12s}")
    for label, graph in chains.items():
        s = best(lambda: fr._evaluate_longitudinal_fast(graph, ctx))
        kind = "std" if label in ("std", "zscore") else "mean"
        steps = 2 if label == "zscore(mean)" else 1
        p = ref[f"pandas {kind}"] * steps
        b = ref.get(f"bottleneck {kind}")
        bt = f"{s / (b * steps):12.2f}" if b else f"{'-':>12s}"
        print(f"{label:22s} {s:9.3f} {s / p:8.2f} {bt}")
    k = best(lambda: fr._rolling_longitudinal_fast(x, WINDOW, "longitudinal_std"))
    print(f"{'kernel std alone':22s} {k:9.3f} {k / ref['pandas std']:8.2f} "
          + (f"{k / ref['bottleneck std']:12.2f}" if bn else ""))
    rank_graph = {"type": "rotation", "node": "latitudinal_rank", "children": [leaf()]}
    xr = x + np.arange(N) * 1e-9  # no ties
    rctx = Ctx(xr, universe)
    r = best(lambda: fr._evaluate_simple_rank_fast(rank_graph, rctx), 1)
    pr = best(lambda: pd.DataFrame(xr).rank(axis=1), 1)
    print(f"{'rank':22s} {r:9.3f} {r / pr:8.2f} (vs pandas rank(axis=1))")
    for label, v in ref.items():
        print(f"{label:22s} {v:9.3f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100000)
    args = ap.parse_args()
    print("threads:", os.environ.get("TALLOWMERE_FAST_PATH_THREADS", "1"))
    for N in (500, 50):
        run(args.rows, N)


if __name__ == "__main__":
    main()
