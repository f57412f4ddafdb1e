"""SearchContext._derive_rejection_reason on a table of statistics."""

from __future__ import annotations

from types import SimpleNamespace

import pytest

from tallowmere import quest_blueprints as qb
from tallowmere.cycle_charter import ColumnThresholdRule

from .context_fixtures import THRESHOLDS

NAN = float("nan")


def ctx(thresholds=THRESHOLDS, cycle_charter=None):
    return qb.SearchContext({}, "u", {"s": "x"}, 3, object(), None, None, thresholds=dict(thresholds),
                            cycle_charter=cycle_charter)


def era(**fields):
    return SimpleNamespace(era_id=1, **fields)


def stats(**over):
    base = dict(passed=True, sharpe=2.0, turnover=0.3, delta_exposure=0.1, max_weight=0.1, abs_weight_sum_mean=1.0,
                weight_quality_metrics={}, liquidity_metrics={}, custom_stats={}, correlation=None)
    base.update(over)
    return SimpleNamespace(**base)


def failed(**entry):
    return dict(entry, passed=False)


@pytest.mark.parametrize("over, reason", [
    ({}, None),
    ({"sharpe": 1.0, "turnover": 0.6}, None),
    ({"abs_weight_sum_mean": float("-inf")}, "abs_weight_sum_mean_below_min"),
    ({"sharpe": NAN}, None),
    ({"sharpe": None}, None),
    ({"sharpe": 0.5, "turnover": 9.0}, "gross_returns_sharpe_below_min"),
    ({"turnover": 0.61}, "turnover_exceeded"),
    ({"delta_exposure": 0.3}, "delta_exposure_exceeded"),
    ({"max_weight": 0.3}, "max_weight_exceeded"),
    ({"max_weight": True}, "max_weight_exceeded"),
    ({"weight_quality_metrics": {"ok": {"passed": True}, "a": failed(), "b": failed(value=2)}}, "invalid_weights"),
    ({"weight_quality_metrics": {"concentration": failed(value=2), "a": failed()}},
     "weight_quality_concentration_exceeded"),
    ({"weight_quality_metrics": {"w": failed(value=None)}, "liquidity_metrics": {"adv": failed(value=1, min=5)}},
     "invalid_weights"),
    ({"liquidity_metrics": {"adv": failed(value=5, min=10)}}, "liquidity_adv_below_min"),
    ({"liquidity_metrics": {"adv": failed(value=50, max=20)}}, "liquidity_adv_above_max"),
    ({"liquidity_metrics": {"adv": failed(value=15, min=10, max=20)}}, "liquidity_adv_below_min"),
    ({"liquidity_metrics": {"adv": failed(min=0)}}, "liquidity_adv_below_min"),
    ({"liquidity_metrics": {"adv": {"passed": True, "value": 500, "max": 1}, "x": "no"}}, None),
    ({"custom_stats": {"c": failed(value=9, max=3)}}, "custom_stat_c_above_max"),
    ({"custom_stats": {"c": failed(value=1, min=3)}, "correlation": 0.9}, "custom_stat_c_below_min"),
    ({"custom_stats": {"c": failed(value=4, min=3, max=5)}, "passed": False}, "custom_stat_c_below_min"),
    ({"correlation": 0.9}, "correlation_exceeded"),
    ({"correlation": 0.9, "passed": False}, "correlation_exceeded"),
    ({"correlation": 0.7}, None),
    ({"correlation": "0.9"}, None),
    ({"passed": False}, "gross_returns_sharpe_below_min"),
    ({"weight_quality_metrics": "not a mapping", "custom_stats": None}, None),
])
def test_reasons(over, reason):
    assert ctx()._derive_rejection_reason(stats(**over)) == reason


def test_absent_attributes_take_their_defaults():
    # Absent statistics compare as 0.0, absent flags as passed.
    assert ctx()._derive_rejection_reason(SimpleNamespace()) == "gross_returns_sharpe_below_min"
    assert ctx(dict(THRESHOLDS, sharpe_min=0.0))._derive_rejection_reason(SimpleNamespace()) is None


@pytest.mark.parametrize("missing, over, outcome", [
    ("sharpe_min", {"sharpe": None}, ValueError),
    ("turnover_max", {"sharpe": 0.5}, "gross_returns_sharpe_below_min"),
    ("correlation_max", {"correlation": None}, None),
    ("correlation_max", {"correlation": 0.1}, ValueError),
])
def test_thresholds_are_required_only_when_read(missing, over, outcome):
    thresholds = {k: v for k, v in THRESHOLDS.items() if k != missing}
    c = ctx(thresholds)
    if outcome is ValueError:
        with pytest.raises(ValueError, match=missing):
            c._derive_rejection_reason(stats(**over))
    else:
        assert c._derive_rejection_reason(stats(**over)) == outcome


def test_abs_weight_sum_mean_bound_is_inclusive():
    c = ctx(dict(THRESHOLDS, abs_weight_sum_mean_min=0.5))
    assert c._derive_rejection_reason(stats(abs_weight_sum_mean=0.5)) == "abs_weight_sum_mean_below_min"
    assert c._derive_rejection_reason(stats(abs_weight_sum_mean=0.51)) is None


@pytest.mark.parametrize("cycle_charter, reason", [
    (era(column_threshold_rules=[]), "gross_returns_sharpe_below_min"),
    (era(column_threshold_rules=None), "gross_returns_sharpe_below_min"),
    (era(column_threshold_rules=[{"column": "net_returns", "stat": "sortino"}, {"column": "x"}]),
     "net_returns_sortino_below_min"),
    (era(column_threshold_rules=[{}]), "gross_returns_sharpe_below_min"),
    # Mended: a mapping era configuration is read by key, typed rules by field.
    ({"column_threshold_rules": [{"column": "net_returns", "stat": "calmar"}]}, "net_returns_calmar_below_min"),
    ({}, "gross_returns_sharpe_below_min"),
    (era(column_threshold_rules=[ColumnThresholdRule(column="net_returns", stat="sharpe", min=1.0)]),
     "net_returns_sharpe_below_min"),
])
def test_column_rule_attribution(cycle_charter, reason):
    assert ctx(cycle_charter=cycle_charter)._derive_rejection_reason(stats(passed=False)) == reason


def test_a_rule_sequence_that_yields_nothing():
    class Empty:
        def __bool__(self):
            return True

        def __iter__(self):
            return iter(())

    era_config = era(column_threshold_rules=Empty())
    assert ctx(cycle_charter=era_config)._derive_rejection_reason(stats(passed=False)) == "gross_returns_sharpe_below_min"


def test_incomparable_bounds_propagate():
    with pytest.raises(TypeError):
        ctx()._derive_rejection_reason(stats(liquidity_metrics={"adv": failed(value="5", min=10)}))
