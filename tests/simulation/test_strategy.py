"""A filtration strategy over the era's useful signals, end to end: signals
simulated and recorded first, then a strategy whose filter keeps some of
them, through the real sync, vault, graph validator and ledger.

The local runtime evaluates signal graphs only, so the strategy's book is
kept here (`StrategyBook`): the equal-weight book of the useful signals the
filter keeps, backtested on their recorded PnL with the runtime's own
statistics, correlation and MI."""

from __future__ import annotations

import numpy as np
import pytest

from tallowmere import rehearse_alpha as ra
from tallowmere._runtime import backtest as rbt

from .conftest import lit, onboarding_keywords, signal_graph

SIGNAL_POOL, STRATEGY_POOL = "core", "core_strategies"


def flt(name, *children):
    return {"type": "filtration", "node": name, "children": list(children)}


def strategy_graph(min_sharpe):
    """flat_scaler(filtration(gt("is_is_sharpe", min_sharpe)))."""
    return {"type": "reduction", "node": "flat_scaler",
            "children": [flt("filtration", flt("gt", lit("string", "is_is_sharpe"), lit("float", min_sharpe)))]}


def kept_by(graph, metadata):
    gt = graph["children"][0]["children"][0]
    field, bound = gt["children"][0]["node"], gt["children"][1]["node"]
    return [sid for sid, meta in metadata.items() if meta[field] > bound]


class StrategyBook:
    """The runtime's evaluator for signals; strategies are books of useful signals."""

    def __init__(self, evaluator, metadata, pnl):
        self._evaluator, self._metadata, self._pnl = evaluator, metadata, pnl
        self.latest = None

    def __getattr__(self, name):
        return getattr(self._evaluator, name)

    def evaluate_expression(self, graph, **kw):
        return kept_by(graph, self._metadata)

    def run_backtest(self, graph, **kw):
        kept = kept_by(graph, self._metadata)
        columns = {c: np.mean([self._pnl[s][c] for s in kept], axis=0) for c in ("gross_returns", "net_returns")}
        per_column = {f"{c}_sharpe": rbt.annualized_sharpe(v[1:], 365) for c, v in columns.items()}
        stats = rbt.BacktestStats(sharpe=per_column["gross_returns_sharpe"], abs_weight_sum_mean=1.0,
                                  max_weight=1.0 / len(kept))
        self.latest = columns
        return rbt.BacktestResult(stats=stats, per_column_stats=per_column, factor_pnl=columns["gross_returns"],
                                  portfolio_returns=columns)

    def correlate_per_pool(self, *, pool_name, pnl_arrays, pnl_column=None, threshold=None):
        col = pnl_column or "gross_returns"
        return rbt.pnl_correlation(self.latest[col], [a[col] for a in pnl_arrays], 1)

    def compute_mi_per_pool(self, pool_name, pnl_column=None, pool_signals=None, threshold=None):
        col = pnl_column or "gross_returns"
        score = rbt.pnl_mi(self.latest[col], [self._pnl[s][col] for s in pool_signals or ()], 365, 1)
        return score, score >= (threshold if threshold is not None else -np.inf)


def test_a_filtration_strategy_over_the_useful_signals(runtime):
    results = [ra.rehearse_alpha(signal_graph(window=w), signal_pool_id=SIGNAL_POOL, return_series=True).result()
               for w in (3, 5, 8)]
    rows = sorted(runtime.search_tracker.get_evaluation_history(era_id=1, eval_type="signal"),
                  key=lambda r: r.eval_id)
    assert len(rows) == 3
    metadata = {str(r.eval_id): {"signal_id": str(r.eval_id), "signal_pool_id": SIGNAL_POOL,
                                 "is_is_sharpe": res.stats.sharpe} for r, res in zip(rows, results)}
    pnl = {str(r.eval_id): res.portfolio_returns for r, res in zip(rows, results)}
    useful = list(metadata)
    bound = sorted(m["is_is_sharpe"] for m in metadata.values())[0]  # keeps the two best signals
    book = StrategyBook(runtime.evaluator, metadata, pnl)
    ra.init_rehearse_alpha(**dict(onboarding_keywords(runtime.auth, runtime), backtester=book,
                                  useful_signals=useful, useful_signal_metadata=metadata,
                                  correlate_per_pool=book.correlate_per_pool,
                                  compute_mi_per_pool=book.compute_mi_per_pool))
    h = ra.simulate_strategy(strategy_graph(bound), strategy_pool_id=STRATEGY_POOL)
    res = h.result()
    assert h.status().phase == "complete"
    assert (res.pool_id, res.pool_kind, res.signal_pool_id, res.strategy_pool_id) == (
        STRATEGY_POOL, "strategy", SIGNAL_POOL, STRATEGY_POOL)
    kept = kept_by(strategy_graph(bound), metadata)
    assert len(kept) == 2
    np.testing.assert_allclose(res.factor_pnl, np.mean([pnl[s]["gross_returns"] for s in kept], axis=0))
    assert res.is_correlation == 0.0 and res.mi_score is not None  # the strategy pool lists no found strategies
    (row,) = runtime.search_tracker.get_evaluation_history(era_id=1, eval_type="strategy")
    assert row.strategy_pool_id == STRATEGY_POOL and row.signal_pool_id == SIGNAL_POOL
    assert row.referenced_signal_ids == useful


def test_a_strategy_refuses_a_signal_graph_and_an_unknown_pool(runtime):
    with pytest.raises(ValueError, match="^Strategy graph must contain at least one filtration node"):
        ra.simulate_strategy(signal_graph(), strategy_pool_id=STRATEGY_POOL).result()
    with pytest.raises(ValueError, match="^Unknown strategy_pool_id 'nope'. Available strategy_pools: "
                                         r"\['core_strategies'\]"):
        ra.simulate_strategy(strategy_graph(0.0), strategy_pool_id="nope").result()
