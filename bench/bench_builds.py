"""Two builds of the package on the same per-row workloads, in one run.

Each build is a directory holding a `tallowmere` package (a work tree's
python/ after tools/devbuild, or an installed site-packages). One
interpreter per build prepares and warms every workload; then, round after
round, each workload runs in one interpreter and at once in the other (the
order alternating), best of three runs each. The figures are per-build
medians over the rounds, so a ratio compares runs made under the same
machine load.

    python bench/bench_builds.py BEFORE_DIR AFTER_DIR [ROUNDS]
"""

from __future__ import annotations

import json
import os
import statistics
import subprocess
import sys
import time

T, N, W = 2000, 500, 20


def workloads():
    """{label: run}; everything is built before the first timing."""
    import numpy as np

    from tallowmere._runtime import backtest as bt
    from tallowmere._runtime.local_registry import LocalEntry, LocalRegistry
    from tallowmere.functions.reductions.flat_scaler import FlatScalerReduction
    from tallowmere.functions.rotations._boilerplate import RotationBase
    from tallowmere.functions.rotations.collection import fill as cf
    from tallowmere.functions.rotations.collection import moments as cm
    from tallowmere.functions.rotations.latitudinal import moments as lm
    from tallowmere.functions.rotations.latitudinal import rank as lr
    from tallowmere.functions.rotations.latitudinal import ratio as lra
    from tallowmere.functions.rotations.longitudinal import change_tallies as ct
    from tallowmere.functions.rotations.longitudinal import accumulators as acc
    from tallowmere.functions.rotations.longitudinal import decay_blend as db
    from tallowmere.functions.rotations.longitudinal import deques as dq
    from tallowmere.functions.rotations.longitudinal import limits as lim
    from tallowmere.functions.rotations.longitudinal import regression as rg
    from tallowmere.functions.rotations.longitudinal import shifts as sh
    from tallowmere.functions.rotations.longitudinal import span_kernels as sk
    from tallowmere.functions.rotations.numerical import clip as nc
    from tallowmere.functions.rotations.numerical import transcendental as tr
    from tallowmere.simulator_engine.formula_runner import EvaluationContext, evaluate

    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from _row_bench import panel, through_contract

    x = panel(T, N)
    y = panel(T, N, seed=1)
    groups = np.tile(np.random.default_rng(2).integers(0, 20, size=N), (T, 1)).astype(np.float64)
    runs = {}

    # The evaluator's row loop over five native operators.
    chain = [("longitudinal_mean", "LongitudinalMean", 5), ("longitudinal_std", "LongitudinalStd", 20),
             ("longitudinal_zscore", "LongitudinalZscore", 10), ("longitudinal_tstat", "LongitudinalTstat", 30),
             ("longitudinal_sum", "LongitudinalSum", 3)]
    window = [{"name": "window", "type": "int"}]
    reg = LocalRegistry([LocalEntry(n, "rotation", getattr(acc, c), window, True) for n, c, _ in chain], N)
    graph = {"type": "feature", "node": "close"}
    for n, _, w in chain:
        graph = {"type": "rotation", "node": n, "children": [graph, {"type": "int", "node": w}]}

    def evaluate_chain():
        evaluate(graph, EvaluationContext((x,), {"close": 0}, registry=reg))
    runs["evaluate: 5 native operators"] = evaluate_chain

    # The rotation base's contract around a compute written in Python.
    class Negate(RotationBase):
        _name = "bench_negate"
        arity = 1

        def compute(self, args, nan_masks, combined_nan_mask, output_buf, n):
            np.negative(args[0], out=output_buf)
            return 0
    runs["rotation base: Python compute"] = through_contract(lambda n: Negate(N_alloc=n), x)

    def windowed(cls):
        return lambda n: cls(W, n)
    for label, make, mats in [
        ("longitudinal_mean", windowed(acc.LongitudinalMean), (x,)),
        ("longitudinal_std", windowed(acc.LongitudinalStd), (x,)),
        ("longitudinal_mean_ad_median", windowed(sk.LongitudinalMeanAdMedian), (x,)),
        ("longitudinal_max", windowed(dq.LongitudinalMax), (x,)),
        ("longitudinal_slope", windowed(rg.LongitudinalSlope), (x,)),
        ("longitudinal_ffill", windowed(sh.LongitudinalFfill), (x,)),
        ("longitudinal_decay_blend_span", lambda n: db.LongitudinalDecayBlendSpan(10.0, n), (x,)),
        ("numerical_log", lambda n: tr.NumericalLog(N_alloc=n), (x,)),
        ("latitudinal_mean", lambda n: lm.LatitudinalMean(N_alloc=n), (x,)),
        ("latitudinal_rank (host)", lambda n: lr.LatitudinalRank(N_alloc=n), (x,)),
        ("collection_mean (host)", lambda n: cm.CollectionMean(N_alloc=n), (x, groups)),
        ("latitudinal_median_ratio (host)", lambda n: lra.LatitudinalMedianRatio(N_alloc=n), (x,)),
        ("numerical_clip (host)", lambda n: nc.NumericalClip(N_alloc=n), (x,)),
        ("collection_resize", lambda n: cf.CollectionResize(N_alloc=n), (x, groups)),
        ("longitudinal_argmin_distance", windowed(dq.LongitudinalArgminDistance), (x,)),
        ("longitudinal_limit_change", lambda n: lim.LongitudinalLimitChange(W, n, limit=0.5), (x,)),
        ("longitudinal_pct_change_std", windowed(ct.LongitudinalPctChangeStd), (x,)),
    ]:
        runs[label] = through_contract(make, *mats)

    # A reduction over 50 signals, as the evaluator calls it.
    signals = np.random.default_rng(3).normal(size=(100, 50, N))
    pnl = np.random.default_rng(4).normal(size=(100, 50))

    def reduce_rows():
        r = FlatScalerReduction(A=50, N_alloc=N)
        for t in range(T):
            r(signals[t % 100], signal_pnl=pnl[t % 100])
    runs["flat_scaler reduction (A=50)"] = reduce_rows

    weights = np.where(np.isnan(x), np.nan, x - 10.0)
    returns = np.nan_to_num(y - 10.0) * 0.01

    def backtest():
        bt.run_backtest_matrix(weights, returns, columns=("gross_returns", "net_returns"),
                               primary="gross_returns", cost_rate=0.001, annualization=252.0)
    runs["backtest (native core)"] = backtest
    return runs


def child() -> None:
    """Times the workload named on each input line (best of three runs) and
    answers with the seconds; the first line it writes lists the labels."""
    runs = workloads()
    for run in runs.values():
        run()
    print(json.dumps(list(runs)), flush=True)
    for line in sys.stdin:
        run = runs[line.strip()]
        best = float("inf")
        for _ in range(3):
            t0 = time.perf_counter()
            run()
            best = min(best, time.perf_counter() - t0)
        print(best, flush=True)


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child()
        return
    builds = {"before": os.path.abspath(sys.argv[1]), "after": os.path.abspath(sys.argv[2])}
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    here = os.path.dirname(os.path.abspath(__file__))
    procs = {b: subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child"], cwd=here, text=True,
                                 env=dict(os.environ, PYTHONPATH=path, OPENBLAS_NUM_THREADS="1"),
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE)
             for b, path in builds.items()}
    labels = [json.loads(p.stdout.readline()) for p in procs.values()][0]
    times: dict[str, dict[str, list[float]]] = {b: {label: [] for label in labels} for b in builds}
    try:
        for r in range(rounds):
            for i, label in enumerate(labels):
                order = list(builds) if (r + i) % 2 == 0 else list(builds)[::-1]
                for b in order:
                    procs[b].stdin.write(label + "\n")
                    procs[b].stdin.flush()
                    times[b][label].append(float(procs[b].stdout.readline()))
    finally:
        for p in procs.values():
            p.stdin.close()
            p.wait()
    print(f"T={T}, N={N}, window {W}; microseconds per row, median of {rounds} interleaved rounds")
    print("| workload | before | after | after / before |")
    print("|---|---:|---:|---:|")
    for label in labels:
        a, b = (statistics.median(times[k][label]) / T * 1e6 for k in ("before", "after"))
        print(f"| {label} | {a:.2f} | {b:.2f} | {b / a:.2f} |")


if __name__ == "__main__":
    main()
