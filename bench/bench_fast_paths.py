"""The evaluator's whole-matrix shortcuts beside bottleneck and pandas.

Longitudinal mean, std and z-score chains (one rolling kernel call per
rotation, leaf blanking included) and the simple rank shortcut, over
T = 100000 rows and N = 500 (and a smaller N), beside bottleneck.move_mean /
move_std and pandas rolling(...).mean() / .std() on the same data; the
z-score's peers are composed as (x - mean) / std. Every candidate is warmed
and the runs are interleaved; figures are medians.

    PYTHONPATH=python python bench/bench_fast_paths.py [--rows T]

Set TALLOWMERE_FAST_PATH_THREADS to let the rolling kernel use several
threads (column blocks; identical results).
"""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np
import pandas as pd

from tallowmere.simulator_engine import formula_runner as fr

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _row_bench import medians  # noqa: E402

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


def run(T, N):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(T, N))
    x[rng.random((T, N)) < 0.01] = np.nan
    universe = np.ones((T, N))
    ctx = Ctx(x, universe)
    df = pd.DataFrame(x)
    chains = {
        "mean": rot("longitudinal_mean", leaf()),
        "std": rot("longitudinal_std", leaf()),
        "zscore": rot("longitudinal_zscore", leaf()),
        "zscore(mean)": rot("longitudinal_zscore", rot("longitudinal_mean", leaf())),
    }
    # Every candidate, peers included, is warmed and then run once per round
    # in turn; the figures are medians, so pandas' first cold run counts for
    # nothing and every ratio compares runs made under the same load.
    candidates = {f"shortcut {k}": (lambda g=g: fr._evaluate_longitudinal_fast(g, ctx)) for k, g in chains.items()}
    candidates["kernel std alone"] = lambda: fr._rolling_longitudinal_fast(x, WINDOW, "longitudinal_std")
    candidates["pandas mean"] = lambda: df.rolling(WINDOW).mean()
    candidates["pandas std"] = lambda: df.rolling(WINDOW).std(ddof=0)
    candidates["pandas zscore"] = lambda: (df - df.rolling(WINDOW).mean()) / df.rolling(WINDOW).std(ddof=0)
    if bn is not None:
        candidates["bottleneck mean"] = lambda: bn.move_mean(x, WINDOW, axis=0)
        candidates["bottleneck std"] = lambda: bn.move_std(x, WINDOW, axis=0)
        candidates["bottleneck zscore"] = lambda: (x - bn.move_mean(x, WINDOW, axis=0)) / bn.move_std(x, WINDOW, axis=0)
    rank_graph = {"type": "rotation", "node": "latitudinal_rank", "children": [leaf()]}
    xr = x + np.arange(N) * 1e-9  # no ties
    rctx = Ctx(xr, universe)
    dfr = pd.DataFrame(xr)
    candidates["shortcut rank"] = lambda: fr._evaluate_simple_rank_fast(rank_graph, rctx)
    candidates["pandas rank"] = lambda: dfr.rank(axis=1)
    t = medians(candidates, rounds=5)
    print(f"\nT={T}, N={N}, window {WINDOW}; seconds, medians of 5 interleaved runs "
          "(ratio = shortcut / reference)")
    print(f"{'path':22s} {'seconds':>9s} {'/pandas':>8s} {'/bottleneck':>12s}")
    # The reference of each chain: the same statistic; the two-rotation
    # chain against its two steps.
    refs = {"mean": ("mean",), "std": ("std",), "zscore": ("zscore",), "zscore(mean)": ("mean", "zscore")}
    for label in chains:
        s_ = t[f"shortcut {label}"]
        p = sum(t[f"pandas {k}"] for k in refs[label])
        b = sum(t[f"bottleneck {k}"] for k in refs[label]) if bn is not None else None
        bt = f"{s_ / b:12.2f}" if b else f"{'-':>12s}"
        print(f"{label:22s} {s_:9.3f} {s_ / p:8.2f} {bt}")
    k = t["kernel std alone"]
    print(f"{'kernel std alone':22s} {k:9.3f} {k / t['pandas std']:8.2f} "
          + (f"{k / t['bottleneck std']:12.2f}" if bn else ""))
    r = t["shortcut rank"]
    print(f"{'rank':22s} {r:9.3f} {r / t['pandas rank']:8.2f} (vs pandas rank(axis=1))")
    for label, v in t.items():
        if not label.startswith("shortcut") and label != "kernel std alone":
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
