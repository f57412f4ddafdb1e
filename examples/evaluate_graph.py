"""Evaluate an expression graph over a small era stored in local data files.

Writes two feature files in the local era layout (Arrow IPC, checked by
SHA-256 against a manifest), then evaluates

    latitudinal_mean(longitudinal_zscore(longitudinal_mean(close, 5), 20))

in time batches sized for the host's memory, with operator states carried
from batch to batch, and prints a summary of the weights.

    python examples/evaluate_graph.py [T] [N]
"""

from __future__ import annotations

import dataclasses
import hashlib
import sys
import tempfile
from pathlib import Path

import numpy as np

from tallowmere._runtime.feature_files import LocalBacktester, write_feature_file
from tallowmere._runtime.local_registry import LocalEntry as Entry
from tallowmere._runtime.local_registry import LocalRegistry as Registry
from tallowmere.functions.rotations.latitudinal.moments import LatitudinalMean
from tallowmere.functions.rotations.longitudinal.accumulators import LongitudinalMean, LongitudinalZscore
from tallowmere.simulator_engine import formula_runner
from tallowmere.simulator_engine import lot_conductor as lc
from tallowmere.simulator_engine._types import ExpressionType, Manifest


@dataclasses.dataclass
class EraSizes:
    """The era configuration fields the search planner reads."""

    T: int
    N_alloc: int
    P: int = 1
    max_features_per_signal: int = 2
    max_signals_per_strategy: int = 1


def node(name, *children):
    return {"type": "rotation", "node": name, "children": list(children)}


def window(w):
    return {"type": "int", "node": w}


GRAPH = node("latitudinal_mean",
             node("longitudinal_zscore",
                  node("longitudinal_mean", {"type": "feature", "node": "close"}, window(5)), window(20)))


def main() -> None:
    T = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    N = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    rng = np.random.default_rng(11)
    close = 100.0 + np.cumsum(rng.normal(size=(T, N)), axis=0)
    close[rng.random((T, N)) < 0.01] = np.nan
    universe = np.ones((T, N))
    universe[: T // 2, N - 5:] = 0.0  # five instruments join halfway

    window_schema = [{"name": "window", "type": "int"}]
    registry = Registry([
        Entry("longitudinal_mean", "rotation", LongitudinalMean, window_schema, True),
        Entry("longitudinal_zscore", "rotation", LongitudinalZscore, window_schema, True),
        Entry("latitudinal_mean", "rotation", LatitudinalMean, [], False),
    ], N)

    with tempfile.TemporaryDirectory() as base:
        era_dir = Path(base) / "era7" / "universe_demo"
        era_dir.mkdir(parents=True)
        write_feature_file(era_dir / "close.arrow", close)
        manifest = Manifest({"close": {"sha256": hashlib.sha256((era_dir / "close.arrow").read_bytes()).hexdigest()}})

        plan = lc.compute_search_plan(ExpressionType.SIGNAL, EraSizes(T=T, N_alloc=N))
        # Ask for smaller batches than memory allows, to show states carried over.
        plan = plan._replace(t_batch=max(1, T // 4), num_batches=-(-T // max(1, T // 4)))
        conductor = lc.LotConductor(plan, manifest=manifest, backtester=LocalBacktester(),
                                    formula_runner=formula_runner, base_data_dir=base, era_id=7,
                                    universe_rule_id="demo")
        result = conductor.evaluate(GRAPH, ExpressionType.SIGNAL, registry=registry, universe=universe)

    w = result.weights
    valid = np.isfinite(w)
    print(f"evaluated {T} rows x {N} instruments in {plan.num_batches} batches of {plan.t_batch} rows")
    print(f"warm-up rows (all NaN): {int(np.argmax(valid.any(axis=1)))}")
    print(f"finite weights: {valid.mean():.1%}; mean {np.nanmean(w):+.4f}, std {np.nanstd(w):.4f}")
    print(f"carried operator states: {len(result.function_states)}")
    np.set_printoptions(precision=4, suppress=True)
    print("last row:", w[-1, :6], "...")


if __name__ == "__main__":
    main()
