"""Batch orchestration throughput: rows per second over a verified on-disk era.

A 10-node signal graph of native operators over T rows and N instrument slots,
read from Arrow feature files checked against their SHA-256 digests, evaluated
in one batch and in several batches with the operator states carried over:

    latitudinal_mean(longitudinal_tstat(longitudinal_zscore(longitudinal_std(
        longitudinal_mean(close, 5), 20), 10), 30))

    PYTHONPATH=python python bench/bench_lot_conductor.py [T] [N]
"""

from __future__ import annotations

import hashlib
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from tallowmere._runtime.feature_files import LocalBacktester, write_feature_file
from tallowmere._runtime.local_registry import LocalEntry as Entry
from tallowmere._runtime.local_registry import LocalRegistry as Registry
from tallowmere.functions.rotations.latitudinal.moments import LatitudinalMean
from tallowmere.functions.rotations.longitudinal import accumulators as acc
from tallowmere.simulator_engine import formula_runner
from tallowmere.simulator_engine import lot_conductor as lc
from tallowmere.simulator_engine._types import ExpressionType, Manifest


WINDOW = [{"name": "window", "type": "int"}]


def registry(n_alloc):
    entries = [Entry(n, "rotation", getattr(acc, c), WINDOW, True) for n, c in (
        ("longitudinal_mean", "LongitudinalMean"), ("longitudinal_std", "LongitudinalStd"),
        ("longitudinal_zscore", "LongitudinalZscore"), ("longitudinal_tstat", "LongitudinalTstat"))]
    entries.append(Entry("latitudinal_mean", "rotation", LatitudinalMean, [], False))
    return Registry(entries, n_alloc)


def op(name, child, window=None):
    children = [child] + ([{"type": "int", "node": window}] if window is not None else [])
    return {"type": "rotation", "node": name, "children": children}


GRAPH = op("latitudinal_mean", op("longitudinal_tstat", op("longitudinal_zscore", op(
    "longitudinal_std", op("longitudinal_mean", {"type": "feature", "node": "close"}, 5), 20), 10), 30))


def main() -> None:
    T = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    N = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    rng = np.random.default_rng(5)
    close = rng.normal(size=(T, N))
    close[rng.random((T, N)) < 0.01] = np.nan
    universe = np.ones((T, N))
    universe[:, ::17] = 0.0
    reg = registry(N)
    with tempfile.TemporaryDirectory() as tmp:
        d = Path(tmp) / "era1" / "universe_top"
        d.mkdir(parents=True)
        t0 = time.perf_counter()
        write_feature_file(d / "close.arrow", close)
        digest = hashlib.sha256((d / "close.arrow").read_bytes()).hexdigest()
        print(f"T={T} N={N}: feature file {(d / 'close.arrow').stat().st_size / 1e6:.0f} MB written in "
              f"{time.perf_counter() - t0:.2f} s")
        manifest = Manifest({"close": {"sha256": digest}})
        results = {}
        for batches in (1, 4, 16):
            t_batch = -(-T // batches)
            plan = lc.SearchPlan(1, t_batch, batches, 0, 0, ExpressionType.SIGNAL, T, 1, N)
            c = lc.LotConductor(plan, manifest=manifest, backtester=LocalBacktester(), formula_runner=formula_runner,
                                base_data_dir=tmp, era_id=1, universe_rule_id="top")
            t0 = time.perf_counter()
            res = c.evaluate(GRAPH, ExpressionType.SIGNAL, registry=reg, universe=universe)
            dt = time.perf_counter() - t0
            results[batches] = res.weights
            print(f"{batches:>3} batches of {t_batch:>6} rows: {dt:7.2f} s, {T / dt:9.0f} rows/s")
        same = all(np.array_equal(results[1], w, equal_nan=True) for w in results.values())
        print(f"batched results identical to one batch: {same}")
        if not same:
            # A later batch blanks the graph's warm-up less the largest count
            # its restored states hold, and a count stops at its window: rows
            # after a batch start can be NaN where one batch has values.
            one = results[1]
            for batches, w in results.items():
                both = ~np.isnan(one) & ~np.isnan(w)
                agree = np.array_equal(one[both], w[both])
                only_batched = int((np.isnan(w) & ~np.isnan(one)).any(axis=1).sum())
                only_one = int((np.isnan(one) & ~np.isnan(w)).any(axis=1).sum())
                if batches > 1:
                    print(f"{batches:>3} batches: values equal where both have one: {agree}; rows with NaN only "
                          f"in the batches: {only_batched}; only in one batch: {only_one}")


if __name__ == "__main__":
    main()
