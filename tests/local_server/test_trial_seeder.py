"""The local server's fixture simulation: one fixed, passing result."""

from __future__ import annotations

import dataclasses

import pytest

from tallowmere.local_server import trial_seeder

GRAPH = {"root": {"type": "feature", "node": "close"}}


def test_fixed_passing_result():
    handle = trial_seeder.rehearse_alpha(GRAPH, "hltop100", "pool", record=False, metaparameters={"a": 1},
                                         include_mi=False, anything_else=3)
    result = handle.result()
    assert isinstance(handle, trial_seeder.E2ESimulationHandle)
    assert isinstance(result, trial_seeder.E2ESimulationResult)
    assert result.passed is True and result.rejection_reason is None and result.mi_passed is True
    assert result.stats == {"is_sharpe": 0.873, "is_returns_pct": 0.024, "is_turnover_pct": 0.118,
                            "max_drawdown_pct": 0.052, "quality_score": 0.8742}
    assert list(result.stats) == ["is_sharpe", "is_returns_pct", "is_turnover_pct", "max_drawdown_pct",
                                  "quality_score"]
    assert result.per_column_stats == {"gross_returns_sharpe": 0.873}
    assert result.portfolio_returns == [{"date": "2026-05-17", "is_pnl": 0.001}, {"date": "2026-05-18", "is_pnl": 0.004},
                                        {"date": "2026-05-19", "is_pnl": 0.006}]
    assert (result.is_correlation, result.is_pnl_mi, result.expression_elapsed_seconds) == (0.2, 0.4, 0.25)
    assert result.resolved_metaparameters == {"winsorization": "clip_0_05", "neutralization": "market_demean",
                                              "normalization": "rescale"}
    assert [f.name for f in dataclasses.fields(result)] == [
        "stats", "per_column_stats", "portfolio_returns", "passed", "is_correlation", "is_pnl_mi", "mi_passed",
        "rejection_reason", "expression_elapsed_seconds", "resolved_metaparameters"]
    assert handle.result() is result
    other = trial_seeder.rehearse_alpha(graph=GRAPH, universe_id="u", signal_pool_id="p", record=False).result()
    assert other is not result
    for name in ("stats", "per_column_stats", "portfolio_returns", "resolved_metaparameters"):
        assert getattr(other, name) is getattr(result, name)  # shared constants
    assert trial_seeder.E2ESimulationResult().stats is result.stats


@pytest.mark.parametrize("args, options, message", [
    ((GRAPH, "u", "p"), {}, "E2E local-server fixture must not record via runtime"),
    ((GRAPH, "u", "p"), {"record": None}, "E2E local-server fixture must not record via runtime"),
    ((GRAPH, "u", "p"), {"record": 0}, "E2E local-server fixture must not record via runtime"),
    ((GRAPH, "u", "p"), {"record": True}, "E2E local-server fixture must not record via runtime"),
    (({}, "u", "p"), {}, "graph is required"),
    ((None, "u", "p"), {"record": False}, "graph is required"),
    ((GRAPH, "", "p"), {"record": False}, "universe_id is required"),
    ((GRAPH, None, ""), {"record": False}, "universe_id is required"),
    ((GRAPH, "u", ""), {"record": False}, "signal_pool_id is required"),
])
def test_refusals_in_order(args, options, message):
    with pytest.raises(ValueError) as err:
        trial_seeder.rehearse_alpha(*args, **options)
    assert str(err.value) == message


def test_argument_binding():
    with pytest.raises(TypeError):
        trial_seeder.rehearse_alpha(GRAPH, "u", "p", False)
    with pytest.raises(TypeError):
        trial_seeder.rehearse_alpha(GRAPH, "u", record=False)
