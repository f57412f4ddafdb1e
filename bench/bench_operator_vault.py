"""The operator store as the evaluator's registry, against a plain registry.

Peer: `tallowmere._runtime.local_registry`, which calls the same operator
classes with the given parameters and `N_alloc` and checks nothing. The store
validates every operator's parameters against its schema, adds the shape
keywords, reconciles the reductions' constructor parameters and checks
every saved state before restoring it. Measured, interleaved, warmed, as
medians of the repeats:

1. create_instance of a rolling operator (store vs peer vs the bare class);
2. the 10-node signal graph
       clip_both_sides(tstat(rank(zscore(mean(close, 5), 20)), 10), 0.05)
   validated, then run by batch orchestration over a verified on-disk era
   in 1 and in 16 batches, states carried through the registry's restore;
3. the strategy graph scaled_by_churn(filtration(gt(is_sharpe, 0.5)), 5)
   over four signals, evaluated batch by batch with states carried.

    PYTHONPATH=python python bench/bench_operator_vault.py [T] [N] [repeats]
"""

from __future__ import annotations

import functools
import hashlib
import os
import statistics
import sys
import tempfile
import time
import types
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from tallowmere._runtime.feature_files import LocalBacktester, write_feature_file  # noqa: E402
from tallowmere._runtime.filter_entries import add_filter_entries  # noqa: E402
from tallowmere._runtime.local_registry import LocalEntry, LocalRegistry  # noqa: E402
from tallowmere.functions.reductions.scaled_by_churn import ScaledByChurnReduction  # noqa: E402
from tallowmere.operator_vault import build_default_store  # noqa: E402
from tallowmere.simulator_engine import dag_inspector as di  # noqa: E402
from tallowmere.simulator_engine import formula_runner  # noqa: E402
from tallowmere.simulator_engine import lot_conductor as lc  # noqa: E402
from tallowmere.simulator_engine._types import ExpressionType, Manifest, UsefulSignal  # noqa: E402


def rot(name, *children):
    return {"type": "rotation", "node": name, "children": list(children)}


def lit(kind, value):
    return {"type": kind, "node": value}


def signal_graph():
    return rot("latitudinal_clip_percentile_linear_both_sides",
               rot("longitudinal_tstat",
                   rot("latitudinal_rank",
                       rot("longitudinal_zscore",
                           rot("longitudinal_mean", {"type": "feature", "node": "close"}, lit("int", 5)),
                           lit("int", 20))),
                   lit("int", 10)),
               lit("float", 0.05))


def strategy_graph():
    gt = {"type": "filtration", "node": "gt", "children": [lit("string", "is_sharpe"), lit("float", 0.5)]}
    return {"type": "reduction", "node": "scaled_by_churn",
            "children": [{"type": "filtration", "node": "filtration", "children": [gt]}, lit("int", 5)]}


def peer_registry(store, n_alloc):
    """The same classes, parameters passed as given (the evaluator's config)."""
    entries = []
    for name in ("longitudinal_mean", "longitudinal_zscore", "longitudinal_tstat", "latitudinal_rank",
                 "latitudinal_clip_percentile_linear_both_sides"):
        e = store.get_entry(name)
        entries.append(LocalEntry(name, "rotation", e.factory, e.param_schema, e.stateful))
    entries.append(LocalEntry("scaled_by_churn", "reduction",
                              functools.partial(ScaledByChurnReduction, invert=True, A=3),
                              store.get_entry("scaled_by_churn").param_schema, True))
    return LocalRegistry(entries, n_alloc)


def median_times(cases, repeats):
    """{name: median seconds}, the cases interleaved in every repeat after one warm-up round."""
    times = {name: [] for name in cases}
    for r in range(repeats + 1):
        for name, fn in cases.items():
            t0 = time.perf_counter()
            fn()
            if r:
                times[name].append(time.perf_counter() - t0)
    return {name: statistics.median(ts) for name, ts in times.items()}


def compare(label, run, store, peer, T, repeats):
    """run(registry, batches) on the store and the peer, in 1 and 16 batches."""
    same = all(np.array_equal(run(store, b), run(peer, b), equal_nan=True) for b in (1, 16))
    times = median_times({f"{reg} {b}": functools.partial(run, r, b)
                          for b in (1, 16) for reg, r in (("store", store), ("peer", peer))}, repeats)
    for b in (1, 16):
        s, p = times[f"store {b}"], times[f"peer {b}"]
        print(f"{label}, {b:>2} batches: store {s:.3f} s ({T / s:,.0f} rows/s), peer {p:.3f} s, "
              f"store/peer {s / p:.3f}")
    print(f"{label}: weights identical on store and peer: {same}")


def main() -> None:
    T = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
    N = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    rng = np.random.default_rng(3)
    close = 100.0 + np.cumsum(rng.normal(size=(T, N)), axis=0)
    close[rng.random((T, N)) < 0.01] = np.nan
    universe = np.ones((T, N))
    universe[: T // 2, ::13] = 0.0

    store = add_filter_entries(build_default_store().with_shape(N_alloc=N, A=3))
    peer = peer_registry(store, N)
    mean_cls = store.get_entry("longitudinal_mean").factory

    print(f"T={T} N={N}, medians of {repeats} interleaved repeats")
    k = 2000
    micro = median_times({
        "store": lambda: [store.create_instance("longitudinal_mean", window=5) for _ in range(k)],
        "peer": lambda: [peer.create_instance("longitudinal_mean", window=5) for _ in range(k)],
        "class": lambda: [mean_cls(window=5, N_alloc=N) for _ in range(k)],
    }, repeats)
    print(f"create_instance: store {micro['store'] / k * 1e6:.2f} us, peer {micro['peer'] / k * 1e6:.2f} us, "
          f"bare class {micro['class'] / k * 1e6:.2f} us; store/peer {micro['store'] / micro['peer']:.2f}")

    charter = types.SimpleNamespace(max_depth=8, max_node_count=40, buffer_duration_minutes=240)
    inspector = di.DagInspector(store, {"close"}, {"mean_close"},
                                di.ValidatorConfig(charter, {"sharpe": "float"}, ["gross_returns"]))
    m = 2000
    v = median_times({"validate": lambda: [inspector.validate(signal_graph(), ExpressionType.SIGNAL)
                                           for _ in range(m)]}, repeats)
    print(f"graph validation of the signal graph on the store: {v['validate'] / m * 1e6:.1f} us")

    with tempfile.TemporaryDirectory() as tmp:
        d = Path(tmp) / "era1" / "universe_top"
        d.mkdir(parents=True)
        write_feature_file(d / "close.arrow", close)
        manifest = Manifest({"close": {"sha256": hashlib.sha256((d / "close.arrow").read_bytes()).hexdigest()}})

        def conduct(registry, batches):
            t_batch = -(-T // batches)
            plan = lc.SearchPlan(1, t_batch, batches, 0, 0, ExpressionType.SIGNAL, T, 1, N)
            c = lc.LotConductor(plan, manifest=manifest, backtester=LocalBacktester(),
                                formula_runner=formula_runner, base_data_dir=tmp, era_id=1, universe_rule_id="top")
            return c.evaluate(signal_graph(), ExpressionType.SIGNAL, registry=registry, universe=universe).weights

        compare("signal graph", conduct, store, peer, T, repeats)

    weights = {f"s{i}": rng.normal(size=(T, N)) for i in range(4)}
    sharpe = {"s0": 1.0, "s1": 0.2, "s2": 0.9, "s3": 2.0}

    def strategy(registry, batches):
        size = -(-T // batches)
        states, out = None, []
        for start in range(0, T, size):
            rows = slice(start, min(start + size, T))
            signals = {sid: UsefulSignal(weights=w[rows], pnl=None, metadata={"is_sharpe": sharpe[sid]})
                       for sid, w in weights.items()}
            ctx = formula_runner.EvaluationContext((close[rows],), {"close": 0}, useful_signals=signals,
                                                   registry=registry)
            w, states = formula_runner.evaluate(strategy_graph(), ctx, states)
            out.append(w)
        return np.vstack(out)

    compare("strategy graph", strategy, store, peer, T, repeats)


if __name__ == "__main__":
    main()
