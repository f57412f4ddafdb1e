"""Scalar readers, era limits, node budget and depth cap of the random-weighted template."""

from __future__ import annotations

import math
from types import SimpleNamespace

import pytest

from tallowmere import quest_blueprints as qb

NAN = float("nan")
INF = float("inf")


@pytest.mark.parametrize("value, expected", [
    (NAN, False), (INF, False), (-INF, False), (0, True), (-0.0, True), (1e308, True), ("abc", True),
    (None, True), (True, True),
])
def test_is_finite_number(value, expected):
    assert qb._random_weighted_is_finite_number(value) is expected


@pytest.mark.parametrize("value, default, expected", [
    (True, 5.0, 1.0), (" 2.5 ", 0.0, 2.5), ("inf", 7.0, 7.0), (None, 3.0, 3.0), (10 ** 400, 4.0, 4.0),
    (NAN, 9.0, 9.0), ([1], "d", "d"),
])
def test_float_reader(value, default, expected):
    assert qb._random_weighted_float(value, default) == expected


def test_float_reader_returns_the_default_as_given():
    assert math.isnan(qb._random_weighted_float("x", NAN))
    marker = object()
    assert qb._random_weighted_float(None, marker) is marker


@pytest.mark.parametrize("value, expected", [
    (True, "d"), (False, "d"), (2.9, 2), (-2.9, -2), ("12", 12), ("1.5", "d"), (NAN, "d"), (INF, "d"),
    (10 ** 30, 10 ** 30), (" -4 ", -4),
])
def test_int_reader(value, expected):
    assert qb._random_weighted_int(value, "d") == expected


@pytest.mark.parametrize("value, expected", [(0, 9), (-5, 9), ("7", 7), (7.9, 7), (0.5, 9), (True, 9)])
def test_positive_int_reader(value, expected):
    assert qb._random_weighted_positive_int(value, 9) == expected


@pytest.mark.parametrize("value, expected", [
    (5000, 1000.0), (1000.0, 1000.0), (-3, -1.0), (-1.0, -1.0), (-0.5, -0.5), ("0.25", 0.25), (INF, 0.0),
    (-INF, 0.0), (NAN, 0.0), (None, 0.0), ("a", 0.0), (True, 1.0),
])
def test_safe_yield_rate(value, expected):
    result = qb._random_weighted_safe_yield_rate(value)
    assert result == expected and type(result) is float


def test_readers_refuse_a_wrong_argument_count():
    with pytest.raises(TypeError):
        qb._random_weighted_float(1.0)
    with pytest.raises(TypeError):
        qb._random_weighted_is_finite_number(1, 2)


def test_yield_cap_is_read_from_the_module(monkeypatch):
    monkeypatch.setattr(qb, "_RANDOM_WEIGHTED_MAX_ABS_YIELD_RATE", 2.0)
    assert qb._random_weighted_safe_yield_rate(50) == 2.0


# ------------------------------------------------------------------ era limits

def ctx_with(**attrs):
    return SimpleNamespace(**attrs)


def era(**fields):
    return SimpleNamespace(**fields)


@pytest.mark.parametrize("ctx, node_limit, buffer", [
    (SimpleNamespace(), 100, 20160),
    (ctx_with(cycle_charter=None, _cycle_charter=era(max_node_count=50)), 50, 20160),
    (ctx_with(cycle_charter=era(), _cycle_charter=era(max_node_count=500)), 500, 20160),
    (ctx_with(cycle_charter=era(max_node_count=70), _cycle_charter=era(max_node_count=500)), 70, 20160),
    (ctx_with(cycle_charter=era(max_node_count=None), _cycle_charter=era(max_node_count=500)), 100, 20160),
    (ctx_with(_cycle_charter=era(max_node_count=5000, buffer_duration_minutes=1440)), 1000, 1440),
    (ctx_with(_cycle_charter=era(max_node_count=1000, buffer_duration_minutes=100000)), 1000, 100000),
    (ctx_with(_cycle_charter=era(max_node_count=1, buffer_duration_minutes=0)), 1, 20160),
    (ctx_with(_cycle_charter=era(max_node_count=-3)), 100, 20160),
    (ctx_with(_cycle_charter=era(max_node_count=True)), 100, 20160),
    (ctx_with(_cycle_charter={"max_node_count": 5, "buffer_duration_minutes": 10}), 100, 20160),
])
def test_node_and_buffer_limits(ctx, node_limit, buffer):
    assert qb._random_weighted_node_limit(ctx) == node_limit
    assert qb._random_weighted_buffer_duration_limit(ctx) == buffer


@pytest.mark.parametrize("buffer, depth, expected", [
    (20160, 6, 3360), (20160, 1, 20160), (20160, 7, 2880), (20160, 4, 5040), (20160, None, 20160),
    (20160, 0, 20160), (20160, -2, 20160), (5, 6, 1),
])
def test_window_limit(buffer, depth, expected):
    ctx = ctx_with(_cycle_charter=era(buffer_duration_minutes=buffer))
    assert qb._random_weighted_window_limit(ctx, depth) == expected


def test_era_value_propagates_errors_other_than_a_missing_attribute():
    class Broken:
        @property
        def max_node_count(self):
            raise RuntimeError("boom")

    with pytest.raises(RuntimeError, match="boom"):
        qb._random_weighted_node_limit(ctx_with(_cycle_charter=Broken()))


def test_limits_follow_module_constants(monkeypatch):
    monkeypatch.setattr(qb, "_RANDOM_WEIGHTED_DEFAULT_MAX_NODE_COUNT", 7)
    monkeypatch.setattr(qb, "_RANDOM_WEIGHTED_HARD_MAX_NODE_COUNT", 5)
    assert qb._random_weighted_node_limit(SimpleNamespace()) == 5


# ------------------------------------------------------------------ node budget

def spec(name="r", data=1, config=0):
    return {"name": name, "data_params": [{}] * data, "config_children": [{}] * config}


def test_min_node_count_and_filter(caplog):
    assert qb._random_weighted_min_node_count({}) == 1
    wide = spec("wide", 2, 1)
    assert qb._random_weighted_min_node_count(wide) == 4
    assert qb._random_weighted_rotations_within_node_budget([wide], 4) == [wide]
    caplog.set_level("INFO", logger="tallowmere.quest_blueprints")
    assert qb._random_weighted_rotations_within_node_budget([wide, spec("ok", 1, 0)], 3) == [spec("ok", 1, 0)]
    assert [r.getMessage() for r in caplog.records] == [
        "random_weighted excluded wide from SIGNAL generation: minimum node count 4 exceeds node budget 3"]
    caplog.clear()
    qb._random_weighted_rotations_within_node_budget([{"data_params": [1, 2]}], 2)
    assert "excluded <unknown> from" in caplog.records[0].getMessage()


@pytest.mark.parametrize("rotations, requested, node_limit, expected", [
    ([spec(data=2, config=1)], 6, 100, 6),
    ([spec(data=2, config=1)], 6, 93, 5),
    ([spec(data=2, config=1)], 7, 100, 6),
    ([spec(data=2), spec(config=1)], 6, 93, 5),  # the two maxima come from different rotations
    ([spec(data=1)], 200, 1000, 128),
    ([spec(data=1)], 6, 2, 2),
    ([spec(data=1)], 1, 100, 1), ([spec(data=1)], 0, 100, 1), ([spec(data=1)], -4, 100, 1),
    ([], 6, 100, 1), ([spec(data=1)], 6, 1, 1),
])
def test_depth_within_node_budget(rotations, requested, node_limit, expected):
    assert qb._random_weighted_max_depth_within_node_budget(rotations, requested, node_limit) == expected


def test_worst_case_node_count():
    wide = [spec(data=2, config=1)]
    assert [qb._random_weighted_worst_case_node_count(wide, d, 1000) for d in range(1, 8)] == [1, 4, 10, 22, 46, 94, 190]
    assert qb._random_weighted_worst_case_node_count(wide, 7, 100) == 101
    assert qb._random_weighted_worst_case_node_count([], 1, 10) == 1
    assert qb._random_weighted_worst_case_node_count([], 0, 10) == 1
    with pytest.raises(ValueError):
        qb._random_weighted_worst_case_node_count([], 2, 10)
    # Without data inputs every level from 2 on counts the same: a depth far
    # beyond any tree answers at once instead of walking every level.
    assert qb._random_weighted_worst_case_node_count([spec(data=0, config=2)], 10 ** 18, 10) == 3
    assert qb._random_weighted_worst_case_node_count([spec(data=0)], 10 ** 18, 10) == 1


def test_tuning_constants():
    expected = {"DEFAULT_MAX_NODE_COUNT": 100, "HARD_MAX_NODE_COUNT": 1000, "DEFAULT_BUFFER_DURATION_MINUTES": 20160,
                "MAX_RECURSIVE_DEPTH": 128, "MAX_ANALYTICS_ROWS": 10000, "MAX_ANALYTICS_NAMES_PER_ROW": 64,
                "MAX_ANALYTICS_UNIQUE_NAMES": 4096, "MAX_ANALYTICS_WEIGHT": 1000000000, "MAX_ABS_YIELD_RATE": 1000.0,
                "MAX_ABS_CONFIG_INT": 1000000000, "MAX_ABS_CONFIG_FLOAT": 1e9, "MAX_DEPTH": 6,
                "DEFAULT_STATEFUL_WINDOW": 20}
    for name, value in expected.items():
        got = getattr(qb, "_RANDOM_WEIGHTED_" + name)
        assert got == value and type(got) is type(value), name
