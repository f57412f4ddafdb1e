"""How a backtest's metrics travel through SearchContext.evaluate into the
recorded row, the rejection reason and the queued payload: metrics reported
only per PnL column of a non-default primary column, and an MI that the
runtime computes for the search's pool."""

from __future__ import annotations

import json
from types import SimpleNamespace

import pytest

from .context_fixtures import (ERA, THRESHOLDS, ScriptedRuntime, Stats, graph, handle_parts, rows,  # noqa: F401
                               scripted_context, tracker)

NET_ERA = dict(ERA, evaluation_pnl_columns=["net_returns", "gross_returns"])


def per_column_only(**over):
    """Statistics whose return metrics exist only per column; the bare keys
    and the default column's keys carry values that must not be picked."""
    base = dict(per_column_stats={"net_returns_sharpe": 1.5, "net_returns_returns": 0.2,
                                  "net_returns_drawdown": 0.05, "net_returns_quality_score": 0.7,
                                  "sharpe": 9.0, "gross_returns_sharpe": 0.1},
                avg_turnover=0.3, margin=0.01, long_count=3, short_count=4, delta_exposure=0.0, max_weight=0.1,
                correlation=float("nan"), is_pnl_mi=0.5, liquidity_metrics={"adv": {"passed": True}},
                custom_stats=None, passed=True, factor_pnl=(0.1,))
    base.update(over)
    return SimpleNamespace(**base)


ROW = ("rejection_reason, sharpe, returns, turnover, drawdown, quality_score, correlation, liquidity_metrics_json, "
       "is_pnl_mi")


@pytest.mark.parametrize("over, reason, sharpe_min", [
    ({}, None, 1.0),
    # The primary column's Sharpe (1.5) is judged, not the bare key's 9.0.
    ({}, "gross_returns_sharpe_below_min", 2.0),
    ({"avg_turnover": 0.7}, "turnover_exceeded", 1.0),
])
def test_per_column_metrics_of_the_primary_column(tracker, over, reason, sharpe_min):
    parts = handle_parts()
    ctx = scripted_context(tracker, ScriptedRuntime(backtest=per_column_only(**over)), cycle_charter=NET_ERA,
                           thresholds=dict(THRESHOLDS, sharpe_min=sharpe_min), **parts)
    result = ctx.evaluate(graph())
    assert (result is None) is (reason is not None)
    turnover = over.get("avg_turnover", 0.3)
    assert rows(tracker, f"SELECT {ROW} FROM signal_evaluations") == [
        (reason, 1.5, 0.2, turnover, 0.05, 0.7, 0.0, '{"adv": {"passed": true}}', 0.5)]
    if reason is None:
        assert result.stats["fitness"] == 0.7 and result.stats["sharpe"] == 1.5 and result.factor_pnl == [0.1]
        payload = json.loads(rows(tracker, "SELECT payload_json FROM submission_queue")[0][0])
        assert payload["is_stats"] == result.stats and payload["is_pnl_mi"] == 0.5


class MiRuntime(ScriptedRuntime):
    """A scripted runtime that also computes the MI, noting its arguments."""

    def __init__(self, mi, **kw):
        super().__init__(**kw)
        self.mi, self.mi_calls = mi, []

    def compute_mi_per_pool(self, *args):
        self.mi_calls.append(args)
        return self.mi


MI_ERA = dict(ERA, signal_pool_id="core", signal_pools=[
    {"name": "other", "mi_pnl_column": "gross_returns"},
    {"name": "core", "mi_pnl_column": "net_returns", "found_signal_ids": ["s1", "s2"]}])


@pytest.mark.parametrize("reported, mi, mi_threshold, outcome", [
    # Without a usable score of its own the runtime computes it for the search's pool.
    (dict(is_pnl_mi=float("nan"), agent_is_pnl_mi=0.9), (0.4, True), 0.35, (None, 0.4, 0.9, None, None)),
    (dict(is_pnl_mi=None), (0.1, 0), 1,
     ("pnl_mi_below_threshold", 0.1, 0.1, "pnl_mi", "is_pnl_mi=0.1 < threshold=1")),
    (dict(is_pnl_mi=True), (float("inf"), True), 0.0,
     ("missing_is_pnl_mi", None, None, "missing_is_pnl_mi", "BacktestStats.is_pnl_mi must be a finite scalar number")),
])
def test_an_mi_computed_by_the_runtime(tracker, reported, mi, mi_threshold, outcome):
    bt = MiRuntime(mi, backtest=Stats(**reported))
    parts = handle_parts()
    ctx = scripted_context(tracker, bt, cycle_charter=MI_ERA, thresholds=dict(THRESHOLDS, mi_threshold=mi_threshold),
                           **parts)
    result = ctx.evaluate(graph())
    assert bt.mi_calls == [("core", "net_returns", ["s1", "s2"], mi_threshold)]
    assert bt.mi_calls[0][2] is not MI_ERA["signal_pools"][1]["found_signal_ids"]
    assert rows(tracker, "SELECT rejection_reason, is_pnl_mi, agent_is_pnl_mi, failure_reason, failure_detail, "
                         "pool_id FROM signal_evaluations") == [outcome + ("core",)]
    if outcome[0] is None:
        assert result.mi_score == 0.4 and result.mi_passed is True
        payload = json.loads(rows(tracker, "SELECT payload_json FROM submission_queue")[0][0])
        assert payload["is_pnl_mi"] == 0.4 and payload["signal_pool_id"] == "core"
    else:
        assert result is None and rows(tracker, "SELECT COUNT(*) FROM submission_queue") == [(0,)]
