"""A filtration strategy over the era's useful signals, end to end through
the real sync, vault, graph validator, local runtime and ledger: the runtime
evaluates the strategy itself over the useful signals the era ships. The
ledger keeps a strategy's references as signal evaluations of its own, so a
recorded run names them (here: signals simulated first)."""

from __future__ import annotations

import numpy as np
import pytest

from tallowmere import rehearse_alpha as ra
from tallowmere._runtime import backtest as rbt
from tallowmere._runtime.feature_files import read_feature_file

from .conftest import lit, onboarding_keywords, signal_graph

SIGNAL_POOL, STRATEGY_POOL = "core", "core_strategies"


def flt(name, *children):
    return {"type": "filtration", "node": name, "children": list(children)}


def strategy_graph(min_sharpe, reduction="flat_scaler", *params):
    """reduction(filtration(gt("is_is_sharpe", min_sharpe)), *params)."""
    return {"type": "reduction", "node": reduction,
            "children": [flt("filtration", flt("gt", lit("string", "is_is_sharpe"), lit("float", min_sharpe))),
                         *params]}


def test_a_filtration_strategy_over_the_useful_signals(runtime):
    useful = runtime.evaluator.useful_signals()
    assert len(useful) == 3
    sharpes = {sid: meta["is_is_sharpe"] for sid, meta in useful.items()}
    bound = min(sharpes.values())  # keeps every signal but the weakest
    kept = sorted(sid for sid, s in sharpes.items() if s > bound)
    h = ra.simulate_strategy(strategy_graph(bound), strategy_pool_id=STRATEGY_POOL, return_series=True,
                             record=False)
    res = h.result()
    assert h.status().phase == "complete"
    assert (res.pool_id, res.pool_kind, res.signal_pool_id, res.strategy_pool_id) == (
        STRATEGY_POOL, "strategy", SIGNAL_POOL, STRATEGY_POOL)
    # The book is the mean of the kept signals' weights (the era's pipeline
    # over it), booked over the strategy in-sample epoch.
    meta = runtime.vocabulary_raw["metadata"]
    start, stop = meta["t_signal_is"], meta["t_signal_is"] + meta["t_strategy_is"]
    weights = np.mean([read_feature_file(f"{runtime.data_dir}/useful_signals/{sid}.arrow") for sid in kept], axis=0)
    centred = weights - np.nanmean(weights, axis=1, keepdims=True)
    book = centred / np.nansum(np.abs(centred), axis=1, keepdims=True)
    returns = read_feature_file(f"{runtime.data_dir}/features/hltop100/feature_returns_perp_d31a72.arrow")
    want, per_column, series, _ = rbt.run_backtest_matrix(
        book[start:stop], returns[start:stop], columns=("gross_returns", "net_returns"), primary="gross_returns",
        cost_rate=runtime.evaluator.cost_rate, annualization=365)
    assert res.stats.sharpe == pytest.approx(want.sharpe, rel=1e-6)
    np.testing.assert_allclose(res.factor_pnl, series["gross_returns"], atol=1e-12)
    assert res.is_correlation == 0.0 and res.mi_score == pytest.approx(res.stats.sharpe)  # no found strategies


def test_a_recorded_strategy_names_the_ledger_signals_it_references(runtime):
    for w in (3, 8):
        ra.rehearse_alpha(signal_graph(window=w), signal_pool_id=SIGNAL_POOL).result()
    refs = [str(r.eval_id) for r in runtime.search_tracker.get_evaluation_history(era_id=1, eval_type="signal")]
    ra.init_rehearse_alpha(**dict(onboarding_keywords(runtime.auth, runtime), useful_signals=refs,
                                  useful_signal_metadata={r: {"signal_id": r, "signal_pool_id": SIGNAL_POOL}
                                                          for r in refs}))
    res = ra.simulate_strategy(strategy_graph(-100.0), strategy_pool_id=STRATEGY_POOL).result()
    (row,) = runtime.search_tracker.get_evaluation_history(era_id=1, eval_type="strategy")
    assert (row.strategy_pool_id, row.signal_pool_id) == (STRATEGY_POOL, SIGNAL_POOL)
    assert sorted(row.referenced_signal_ids) == sorted(refs) and row.sharpe == pytest.approx(res.stats.sharpe)


def test_a_stateful_reduction_and_an_empty_filtration(runtime):
    res = ra.simulate_strategy(strategy_graph(-100.0, "merit_scaler", lit("int", 10)), strategy_pool_id=STRATEGY_POOL,
                               record=False).result()
    assert res.stats.live_rows > 0 and np.isfinite(res.stats.sharpe)
    with pytest.raises(Exception, match="Filtration returned 0 signals"):
        ra.simulate_strategy(strategy_graph(100.0), strategy_pool_id=STRATEGY_POOL, record=False).result()


def test_a_strategy_refuses_a_signal_graph_and_an_unknown_pool(runtime):
    with pytest.raises(ValueError, match="^Strategy graph must contain at least one filtration node"):
        ra.simulate_strategy(signal_graph(), strategy_pool_id=STRATEGY_POOL).result()
    with pytest.raises(ValueError, match="^Unknown strategy_pool_id 'nope'. Available strategy_pools: "
                                         r"\['core_strategies'\]"):
        ra.simulate_strategy(strategy_graph(0.0), strategy_pool_id="nope").result()
