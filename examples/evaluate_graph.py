"""Evaluate an expression graph over a small era stored in local data files.

Writes two feature files in the local era layout (Arrow IPC, checked by
SHA-256 against a manifest), then evaluates

    latitudinal_mean(longitudinal_zscore(longitudinal_mean(close, 5), 20))

in time batches of a quarter of the rows (smaller than the host's memory
would allow, to show operator states carried from batch to batch), and
prints a summary of the weights.

    python examples/evaluate_graph.py [--rows T] [--instruments N]
"""

from __future__ import annotations

import argparse
import dataclasses
import hashlib
import tempfile
from pathlib import Path

import numpy as np

from tallowmere._runtime.feature_files import LocalBacktester, write_feature_file
from tallowmere.operator_vault import build_default_store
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


# The graph's rolling windows (5, then 20 over its output) leave the first
# (5 - 1) + (20 - 1) rows of every instrument without a value.
WARMUP_ROWS = (5 - 1) + (20 - 1)


def parse_args(argv=None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        description="Evaluate latitudinal_mean(longitudinal_zscore(longitudinal_mean(close, 5), 20)) "
                    "over a synthetic era stored as verified local data files, in time batches.")
    parser.add_argument("--rows", "-T", type=int, default=2000,
                        help="time rows of the synthetic era (default 2000)")
    parser.add_argument("--instruments", "-N", type=int, default=50,
                        help="instruments of the synthetic era (default 50; at least 6)")
    args = parser.parse_args(argv)
    if args.rows <= WARMUP_ROWS:
        parser.error(f"--rows must exceed the graph's warm-up of {WARMUP_ROWS} rows, got {args.rows}")
    if args.instruments < 6:
        parser.error(f"--instruments must be at least 6 (five join halfway), got {args.instruments}")
    return args


def main(argv=None) -> None:
    args = parse_args(argv)
    T, N = args.rows, args.instruments
    rng = np.random.default_rng(11)
    close = 100.0 + np.cumsum(rng.normal(size=(T, N)), axis=0)
    close[rng.random((T, N)) < 0.01] = np.nan
    universe = np.ones((T, N))
    universe[: T // 2, N - 5:] = 0.0  # five instruments join halfway

    # The operator store of every catalogued operator, sized for this era.
    registry = build_default_store().with_shape(N_alloc=N)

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
    rows_with_value = valid.any(axis=1)
    print(f"evaluated {T} rows x {N} instruments in {plan.num_batches} batches of {plan.t_batch} rows")
    if not rows_with_value.any():
        print("no row has a weight: every row is inside the graph's warm-up")
        return
    print(f"warm-up: the first {int(np.argmax(rows_with_value))} rows have no weight "
          f"(the rolling windows are still filling)")
    print(f"weights present in {valid.mean():.1%} of the (row, instrument) cells; "
          f"over them mean {np.nanmean(w):+.4f}, std {np.nanstd(w):.4f}")
    print(f"operator states carried from batch to batch: {len(result.function_states)}")
    np.set_printoptions(precision=4, suppress=True)
    print("weights of the first six instruments on the last row:", w[-1, :6])


if __name__ == "__main__":
    main()
