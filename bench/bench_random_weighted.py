"""The random-weighted template and SearchContext.evaluate on the fixture era.

1. Generation: graphs per second that `random_weighted` yields on the fixture
   era's vocabulary and runtime registry, at maximum depths 2 to 6 (each graph's
   depth is drawn from 2 to that bound), and of `_build_random_signal_expression`
   at exactly that depth, against the per-graph time of `evaluate`.
2. Evaluation: `SearchContext.evaluate` over a fixed set of template graphs,
   beside the peer: the same runtime calls (`evaluate_expression`, then
   `run_backtest`) and the same ledger writes (the evaluation row, and the
   queue row of each pass) made directly. Both sides write to a SQLite ledger
   of their own. Interleaved rounds after a warm-up, medians.

    PYTHONPATH=python python bench/bench_random_weighted.py
"""

from __future__ import annotations

import json
import math
import pathlib
import random
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from _fixture_runtime import fixture_runtime  # noqa: E402
from _interleave import medians  # noqa: E402

from tallowmere import quest_blueprints as qb  # noqa: E402
from tallowmere.quest_ledger import BacktestStats, SearchTracker  # noqa: E402

GRAPHS = 48


def context(rt, tracker, depth):
    cc = rt.search_cycle_charter
    pool = qb._first_signal_pool_id_from_cycle_charter(cc)
    meta = qb._resolve_search_metaparameters_from_cycle_charter(cc, pool)
    return qb.SearchContext(qb._normalize_template_vocabulary(rt.vocabulary_raw), rt.valid_universe_id, meta, depth,
                            tracker, None, rt.evaluator, None, cc)


def finite_or_zero(v):
    return float(v) if isinstance(v, (int, float)) and math.isfinite(v) else 0.0


def peer_step(rt, tracker, ctx, adapted=False):
    """The runtime calls and ledger writes of one evaluation, made directly: the
    same evaluation row (statistics, per-column statistics, metric keywords)
    and, for a pass, the same queue row. `adapted` makes the runtime calls
    through the module's call adaptation, as `evaluate` does."""
    ev, meta, universe = rt.evaluator, ctx._metaparameters, rt.valid_universe_id
    th = ctx._thresholds
    pipeline = None

    def runtime(op, graph):
        if adapted:
            return qb._call_backtester_with_transform_context(ev, op, graph, meta, pipeline, universe)
        return getattr(ev, op)(graph, metaparameters=meta, transform_pipeline=pipeline, universe_id=universe)

    def step(graph):
        nonlocal pipeline
        pipeline = qb._era_transform_pipeline_config(ctx._cycle_charter)  # once per evaluation, as evaluate does
        t0 = time.monotonic()
        runtime("evaluate_expression", graph)
        elapsed = time.monotonic() - t0
        bt = runtime("run_backtest", graph)
        # The row holds a finite number or 0.0, as evaluate writes it: a graph
        # without a found signal to correlate with reports no correlation.
        stats = BacktestStats(**{k: finite_or_zero(getattr(bt, k)) for k in (
            "sharpe", "returns", "turnover", "drawdown", "delta_exposure", "max_weight", "quality_score",
            "correlation")})
        corr = bt.correlation
        passed = (bt.passed and bt.sharpe >= th["sharpe_min"] and bt.turnover <= th["turnover_max"]
                  and bt.delta_exposure <= th["delta_exposure_max"] and bt.max_weight <= th["max_weight_max"]
                  and not (isinstance(corr, (int, float)) and corr > th["correlation_max"])
                  and bt.is_pnl_mi >= th["mi_threshold"])
        eval_id = tracker.record_signal_evaluation(
            graph, stats, 1, passed, universe, ctx._metaparams_for_db, "core",
            rejection_reason=None if passed else "gross_returns_sharpe_below_min",
            per_column_stats=dict(bt.per_column_stats), expression_elapsed_seconds=elapsed,
            is_correlation=bt.correlation, is_pnl_mi=bt.is_pnl_mi, agent_is_pnl_mi=bt.is_pnl_mi)
        if passed:
            payload = {"eval_id": eval_id, "submission_type": "signal", "graph": graph, "universe_id": universe,
                       "signal_pool_id": "core", "is_stats": {m: getattr(bt, m) for m in qb._REQUIRED_BACKTEST_METRICS},
                       "is_pnl_mi": bt.is_pnl_mi, "metaparameters": ctx._metaparams_for_db, "search_state": {},
                       "era_id": 1, "expression_elapsed_seconds": elapsed}
            tracker.enqueue_submission(eval_id, "signal", qb._serialize_submission_payload(payload), 1)
    return step


def main():
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="bench-rw-"))
    with fixture_runtime(tmp) as rt:
        for side in ("ctx", "peer", "adapted", "gen"):
            (tmp / side).mkdir()
        ctx_tracker, peer_tracker = SearchTracker(str(tmp / "ctx")), SearchTracker(str(tmp / "peer"))
        adapted_tracker = SearchTracker(str(tmp / "adapted"))
        gen_ctx = context(rt, SearchTracker(str(tmp / "gen")), 6)

        random.seed(7)
        gen = qb.random_weighted(gen_ctx)
        graphs = [next(gen) for _ in range(GRAPHS)]
        ctx = context(rt, ctx_tracker, 6)
        peer = peer_step(rt, peer_tracker, ctx)
        adapted = peer_step(rt, adapted_tracker, ctx, adapted=True)

        def run_ctx():
            for g in graphs:
                ctx.evaluate(g)

        def run_peer():
            for g in graphs:
                peer(g)

        def run_adapted():
            for g in graphs:
                adapted(g)

        m = medians({"evaluate": run_ctx, "peer": run_peer, "adapted": run_adapted}, rounds=15)
        per_graph = m["evaluate"] / GRAPHS
        passes = sum(ctx.evaluate(g) is not None for g in graphs)
        print(f"{GRAPHS} graphs, {passes} passes; per graph: evaluate {per_graph * 1e3:.3f} ms, "
              f"peer {m['peer'] / GRAPHS * 1e3:.3f} ms (ratio {m['evaluate'] / m['peer']:.3f}), "
              f"peer through the call adaptation {m['adapted'] / GRAPHS * 1e3:.3f} ms "
              f"(ratio {m['evaluate'] / m['adapted']:.3f})")

        # Accounting inside evaluate: the time spent in the runtime calls (with
        # their adaptation) and in the ledger writes, against the whole call.
        spent = {"runtime": 0.0, "ledger": 0.0}

        def timed(fn, key):
            def call(*a, **kw):
                t0 = time.perf_counter()
                try:
                    return fn(*a, **kw)
                finally:
                    spent[key] += time.perf_counter() - t0
            return call

        original = qb._call_backtester_with_transform_context
        qb._call_backtester_with_transform_context = timed(original, "runtime")
        ctx_tracker.record_signal_evaluation = timed(ctx_tracker.record_signal_evaluation, "ledger")
        ctx_tracker.enqueue_submission = timed(ctx_tracker.enqueue_submission, "ledger")
        total = 0.0
        for _ in range(10):
            for g in graphs:
                t0 = time.perf_counter()
                ctx.evaluate(g)
                total += time.perf_counter() - t0
        qb._call_backtester_with_transform_context = original
        inner = spent["runtime"] + spent["ledger"]
        print(f"inside evaluate: runtime calls {spent['runtime'] / total * 100:.1f} %, ledger writes "
              f"{spent['ledger'] / total * 100:.1f} %, the rest {(total - inner) / inner * 100:.2f} % of those two "
              f"({(total - inner) / (10 * GRAPHS) * 1e6:.0f} us per graph)")

        # Generation at each depth bound; graphs per second.
        vocab_ctx = {}
        n = 2000
        rows = []
        for depth in range(2, 7):
            c = context(rt, gen_ctx._tracker, depth)
            g = qb.random_weighted(c)
            next(g)
            vocab_ctx[depth] = g
            names = [s["name"] for s in qb._random_weighted_safe_rotations(
                c.vocabulary["functions"], 3360, 64, rt.evaluator.registry)]
            specs = {s["name"]: s for s in qb._random_weighted_safe_rotations(
                c.vocabulary["functions"], 3360, 64, rt.evaluator.registry)}
            feats = qb._random_weighted_feature_names(c.vocabulary["features"])
            fw = qb._random_weighted_cum_weights(names, {})
            few = qb._random_weighted_cum_weights(feats, {})

            def template(gen=g):
                for _ in range(n):
                    next(gen)

            def fixed(d=depth):
                for _ in range(n):
                    qb._build_random_signal_expression(names, specs, fw, feats, few, d)

            t = medians({"template": template, "fixed": fixed}, rounds=7)
            rows.append((depth, n / t["template"], n / t["fixed"], t["template"] / n / per_graph))
        for depth, tps, fps, share in rows:
            print(f"depth {depth}: random_weighted {tps:,.0f} graphs/s, builder at depth {depth} {fps:,.0f} graphs/s, "
                  f"generation / evaluate {share * 100:.3f} %")
        rt.close()


if __name__ == "__main__":
    main()
