"""Era configuration records: declarations, defaults, immutability, errors."""

from __future__ import annotations

import contextvars
import dataclasses
import math

import pytest

import tallowmere.cycle_charter as cc
from tallowmere.utils.constants import MINUTES_PER_YEAR


def test_sentinels_and_required_factory():
    assert cc._req() is cc._REQUIRED
    assert cc._REQUIRED is not cc._MISSING
    assert cc._REQUIRED != None and cc._MISSING != None  # noqa: E711
    assert cc.dataclass_field_missing is dataclasses.MISSING


def test_module_constants():
    assert MINUTES_PER_YEAR == 525600
    assert cc._SIMULATOR_RUNTIME_FIELDS == ("max_features_per_signal", "max_signals_per_strategy", "N_alloc", "T", "P")
    assert cc._EXPLICIT_YAML_IDENTITY_FIELDS == frozenset({"frequency"})
    assert cc._DEFAULT_BUFFER_DURATION_MINUTES == 20160
    assert list(cc._THRESHOLD_RULE_TYPES) == [
        "liquidity_metric_configs", "column_threshold_rules", "custom_stat_threshold_rules", "weight_quality_rules"]
    assert list(cc._THRESHOLD_RULE_TYPES.values()) == [
        cc.LiquidityMetricConfig, cc.ColumnThresholdRule, cc.CustomStatThresholdRule, cc.WeightQualityRule]
    assert cc._POOL_UNIVERSE_THRESHOLD_KEYS == tuple(f.name for f in dataclasses.fields(cc.PoolUniverseConfig))
    assert cc._POOL_REMOVED_PNL_MI_KEYS == ("is_mi_threshold", "strategy_is_mi_threshold")
    assert len(cc._SIGNAL_POOL_CONFIG_INPUT_FIELD_NAMES) == 12
    assert "valid_universe_rule_id" not in cc._SIGNAL_POOL_CONFIG_INPUT_FIELD_NAMES
    assert cc._SIGNAL_POOL_CONFIG_DERIVED_FIELD_NAMES == frozenset({"valid_universe_rule_id"})
    assert cc._STRATEGY_POOL_CONFIG_INPUT_FIELD_NAMES == frozenset(
        f.name for f in dataclasses.fields(cc.StrategyPoolConfig))
    assert len(cc._STRATEGY_POOL_CONFIG_INPUT_FIELD_NAMES) == 13
    assert list(cc._FEATURE_EVALUATION_SUB_CONFIGS.items()) == [
        ("boundedness", cc.BoundednessConfig), ("stationarity", cc.StationarityConfig), ("icir", cc.IcirConfig),
        ("quantile", cc.QuantileConfig), ("redundancy", cc.RedundancyConfig)]
    with pytest.raises(KeyError):
        cc._THRESHOLD_RULE_TYPES["sharpe_rules"]


def test_context_variable_defaults_to_none_and_resets_with_its_token():
    var = cc._SIGNAL_POOL_CONFIG_ERA_UNIVERSE_MAPPING
    assert isinstance(var, contextvars.ContextVar)
    assert var.name == "signal_pool_config_era_universe_mapping"
    assert var.get() is None
    token = var.set({1: {"instrument_ids": [1]}})
    try:
        assert var.get() == {1: {"instrument_ids": [1]}}
    finally:
        var.reset(token)
    assert var.get() is None


def test_threshold_set_defaults_are_unbounded_and_fresh():
    a, b = cc.ThresholdSet(), cc.ThresholdSet()
    assert a.sharpe_min == -math.inf and a.abs_weight_sum_mean_min == -math.inf
    assert a.turnover_max == a.max_weight_max == a.delta_exposure_max == math.inf
    assert a == b
    a.column_threshold_rules.append("x")
    assert b.column_threshold_rules == []
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.sharpe_min = 0.0
    assert dataclasses.replace(b, sharpe_min=0.5).sharpe_min == 0.5


@pytest.mark.parametrize(
    "cls, kwargs, expected",
    [
        (cc.WeightQualityRule, {"metric": "m"},
         {"check": None, "params": {}, "max": None, "min": None, "category": "quality"}),
        (cc.ColumnThresholdRule, {"column": "gross_returns", "stat": "sharpe"}, {"max": None, "min": None}),
        (cc.CustomStatThresholdRule, {"stat": "s"}, {"max": None, "min": None}),
        (cc.LiquidityMetricConfig, {"name": "adv"},
         {"max": None, "min": None, "transform": None, "liquidity_feature": None, "transform_params": {},
          "target": "weights"}),
        (cc.LiquidityFeature, {}, {"feature_name": "", "feature_hash": ""}),
        (cc.PnlEngineConfig, {"name": "n", "registered_name": "r"}, {"params": {}, "columns": []}),
        (cc.CostEngineConfig, {"name": "n", "registered_name": "r"},
         {"params": {}, "breakdown": False, "required_features": [], "breakdown_labels": []}),
        (cc.PnlEngineAllowlistEntry, {"name": "n"}, {"overrides": {}}),
        (cc.BoundednessConfig, {}, {"lower": -1.0, "upper": 1.0}),
        (cc.StationarityConfig, {},
         {"sampling_method": "random", "sample_size": 10, "pass_rule": "all", "seed": None,
          "instrument_names": None, "filter_expression": None, "bucket_field": None}),
        (cc.IcirConfig, {}, {"rolling_window_multiplier": 4}),
        (cc.QuantileConfig, {},
         {"n_buckets": 10, "max_violations": 0, "sign_alignment_max_violations": 0, "min_horizons_to_pass": None}),
        (cc.RedundancyConfig, {},
         {"correlation_tests": [], "aggregation": "any", "ranking_metric": "sharpe", "nan_fill_value": 0.0,
          "min_overlap_pct": 0.5}),
    ],
)
def test_record_defaults_are_fresh_and_records_are_frozen(cls, kwargs, expected):
    a, b = cls(**kwargs), cls(**kwargs)
    for name, value in expected.items():
        assert getattr(a, name) == value, name
        if isinstance(value, (list, dict)):
            assert getattr(a, name) is not getattr(b, name), name
    assert a == b
    first = dataclasses.fields(cls)[0].name
    with pytest.raises(dataclasses.FrozenInstanceError):
        setattr(a, first, "changed")


@pytest.mark.parametrize(
    "cls, kwargs, missing",
    [
        (cc.ColumnThresholdRule, {"column": "c"}, "stat"),
        (cc.CustomStatThresholdRule, {}, "stat"),
        (cc.WeightQualityRule, {}, "metric"),
        (cc.LiquidityMetricConfig, {}, "name"),
        (cc.SignalPoolConfig, {}, "name"),
        (cc.StrategyPoolConfig, {"name": "s"}, "signal_pool_name"),
    ],
)
def test_missing_required_field_is_the_interpreters_type_error(cls, kwargs, missing):
    with pytest.raises(TypeError, match=f"missing 1 required positional argument: '{missing}'"):
        cls(**kwargs)


def test_records_keep_what_they_are_given():
    assert cc.LiquidityMetricConfig("adv", max="3").max == "3"
    rule = cc.ColumnThresholdRule("c", "s", 1.0, 2.0)  # positional in declaration order
    assert (rule.max, rule.min) == (1.0, 2.0)
    assert cc.LiquidityFeature("a", "h") == cc.LiquidityFeature("a", "h")
    assert cc.LiquidityFeature("a", "h") != cc.LiquidityFeature("a", "other")


def test_pool_universe_default_holds_four_distinct_equal_threshold_sets():
    u = cc.PoolUniverseConfig()
    sets = [getattr(u, k) for k in cc._POOL_UNIVERSE_THRESHOLD_KEYS]
    assert all(s == cc.ThresholdSet() for s in sets)
    assert len({id(s) for s in sets}) == 4


def test_signal_pool_defaults_outside_an_era():
    p = cc.SignalPoolConfig("alpha")
    assert p.universes == {} and p.universes is not cc.SignalPoolConfig("beta").universes
    assert (p.mi_pnl_column, p.correlation_pnl_column) == (2, 1)
    assert (p.is_correlation_threshold, p.os_correlation_threshold) == (0.7, 0.7)
    assert (p.is_pnl_mi_threshold, p.os_mi_threshold, p.is_weights_mi_threshold) == (0.0, 0.05, 0.0)
    assert (p.correlation_tampering_tolerance, p.pnl_mi_tampering_tolerance) == (0.01, 0.05)
    assert p.annualization_factor == MINUTES_PER_YEAR
    assert p.valid_universe_rule_id is None
    with pytest.raises(TypeError, match="unexpected keyword argument 'valid_universe_rule_id'"):
        cc.SignalPoolConfig("alpha", valid_universe_rule_id=3)
    assert [f.name for f in dataclasses.fields(p)][-1] == "valid_universe_rule_id"


def test_strategy_pool_defaults():
    p = cc.StrategyPoolConfig("s", "alpha")
    assert p.universes == {}
    assert (p.strategy_is_pnl_mi_threshold, p.strategy_is_weights_mi_threshold,
            p.strategy_os_weights_mi_threshold) == (0.0, 0.0, 0.0)
    assert p.annualization_factor == MINUTES_PER_YEAR
    assert not hasattr(p, "os_mi_threshold") and not hasattr(p, "valid_universe_rule_id")


BAD_SEGMENTS = [" a", "a ", "a/b", "a\\b", ".", "..", "", "   ", 7, None]


@pytest.mark.parametrize("name", BAD_SEGMENTS)
def test_pool_names_must_be_single_path_segments(name):
    with pytest.raises(ValueError) as err:
        cc.SignalPoolConfig(name)
    assert str(err.value) == "CycleCharter SignalPoolConfig.name must be a non-empty single path segment"
    with pytest.raises(ValueError, match="^CycleCharter StrategyPoolConfig.signal_pool_name must"):
        cc.StrategyPoolConfig("ok", name)


# A lone surrogate (JSON text, or a file name that is no UTF-8) is no separator.
@pytest.mark.parametrize("name", ["pool-01", "a b", "a\x00b", "...", "a\udcff", "\ud800"])
def test_acceptable_pool_names(name):
    assert cc.SignalPoolConfig(name).name == name
    assert cc._validate_pool_path_segment("L", name) is name


class Disguised(str):
    """A name whose own methods and text form tell of another name."""

    def __str__(self):
        return "safe"

    def strip(self, *chars):
        return "safe"

    def __contains__(self, part):
        return False

    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


# The check reads the name's own characters: its methods and its text form
# passed a name with a separator, and the name itself went on into paths.
@pytest.mark.parametrize("name, ok", [("a/b", False), ("..", False), (" a", False), ("a\\b", False), ("ok", True)])
def test_pool_name_check_reads_the_characters_of_a_str_subclass(name, ok):
    value = Disguised(name)
    if ok:
        assert cc._validate_pool_path_segment("L", value) is value
        return
    with pytest.raises(ValueError, match="^CycleCharter L must be a non-empty single path segment$"):
        cc._validate_pool_path_segment("L", value)
    with pytest.raises(ValueError, match="^CycleCharter SignalPoolConfig.name must"):
        cc.SignalPoolConfig(value)


def test_strategy_pool_reports_name_before_link():
    with pytest.raises(ValueError, match="^CycleCharter StrategyPoolConfig.name must"):
        cc.StrategyPoolConfig("a/b", "..")


@pytest.mark.parametrize(
    "cls, registered, message",
    [
        (cc.PnlEngineConfig, "", "PnlEngineConfig.registered_name is required"),
        (cc.CostEngineConfig, None, "CostEngineConfig.registered_name is required"),
    ],
)
def test_engine_records_require_registered_name(cls, registered, message):
    with pytest.raises(ValueError) as err:
        cls("n", registered)
    assert str(err.value) == message
    with pytest.raises(ValueError):
        cls("n")
    assert cls("", "r").name == ""  # only registered_name is checked


def test_allowlist_entry_string_form_is_its_name():
    assert str(cc.PnlEngineAllowlistEntry("fast", {"k": 1})) == "fast"
    e = cc.PnlEngineConfig("n", "r")
    with pytest.raises(dataclasses.FrozenInstanceError):
        e.params = {}


def test_feature_evaluation_config_defaults_and_from_dict():
    d = cc.FeatureEvaluationConfig()
    assert d.boundedness == cc.BoundednessConfig() and d.redundancy == cc.RedundancyConfig()
    assert d.redundancy.correlation_tests is not cc.FeatureEvaluationConfig().redundancy.correlation_tests
    assert cc.FeatureEvaluationConfig.from_dict(None) == d
    assert cc.FeatureEvaluationConfig.from_dict({}) == d
    assert cc.FeatureEvaluationConfig.from_dict(d) is d
    got = cc.FeatureEvaluationConfig.from_dict(data={"icir": {"rolling_window_multiplier": 8}, "quantile": None})
    assert got.icir.rolling_window_multiplier == 8 and got.quantile == cc.QuantileConfig()
    assert got.boundedness == cc.BoundednessConfig()
    assert cc.FeatureEvaluationConfig.from_dict({"icir": {"rolling_window_multiplier": "8"}}).icir \
        .rolling_window_multiplier == "8"
    sub = type("Sub", (cc.FeatureEvaluationConfig,), {})
    assert type(sub.from_dict({})) is cc.FeatureEvaluationConfig


@pytest.mark.parametrize(
    "data, exc, message",
    [
        ({"bogus": {}}, ValueError,
         "CycleCharter FeatureEvaluationConfig dict has unknown sub-config keys ['bogus']; expected fields are "
         "['boundedness', 'icir', 'quantile', 'redundancy', 'stationarity']"),
        ({"quantile": {"bogus": 1, "alpha": 2}}, ValueError,
         "CycleCharter FeatureEvaluationConfig.quantile dict has unknown keys ['alpha', 'bogus']; expected fields "
         "are ['max_violations', 'min_horizons_to_pass', 'n_buckets', 'sign_alignment_max_violations']"),
        ({"quantile": [1]}, TypeError,
         "CycleCharter FeatureEvaluationConfig.quantile expects a dict or QuantileConfig; got list"),
        ([1], TypeError, "CycleCharter FeatureEvaluationConfig expects a dict or FeatureEvaluationConfig; got list"),
        ({"boundedness": {"x": 1}, "icir": 3}, ValueError,
         "CycleCharter FeatureEvaluationConfig.boundedness dict has unknown keys ['x']; expected fields are "
         "['lower', 'upper']"),
    ],
)
def test_feature_evaluation_from_dict_refusals(data, exc, message):
    before = repr(data)
    with pytest.raises(exc) as err:
        cc.FeatureEvaluationConfig.from_dict(data)
    assert str(err.value) == message
    assert repr(data) == before


def test_feature_evaluation_sub_config_type_error_becomes_value_error():
    @dataclasses.dataclass(frozen=True)
    class Strict(cc.IcirConfig):
        def __post_init__(self):
            raise TypeError("bad multiplier")

    with pytest.raises(ValueError) as err:
        cc._coerce_feature_evaluation_sub_config("L.icir", Strict, {"rolling_window_multiplier": 2})
    assert str(err.value) == "CycleCharter L.icir cannot be coerced to Strict: bad multiplier"
    assert isinstance(err.value.__cause__, TypeError)


class TestMissingFieldsError:
    def test_defaults(self):
        e = cc.MissingCycleCharterFieldsError()
        assert (e.era_id, e.missing, e.source) == (None, (), None)
        assert str(e) == (
            "CycleCharter producer omitted required fields [] (era_id=<unknown>, source=<unknown>). Fix the "
            "producer to supply every required field; the consumer boundary no longer pads silent defaults.")

    @pytest.mark.parametrize(
        "args, kwargs, text",
        [
            ((7, ("base_rate", "state"), "dict"), {}, "['base_rate', 'state'] (era_id=7, source=dict)"),
            ((), {"era_id": 0, "missing": ["z", "a"], "source": ""}, "['z', 'a'] (era_id=0, source=<unknown>)"),
        ],
    )
    def test_message_and_attributes(self, args, kwargs, text):
        e = cc.MissingCycleCharterFieldsError(*args, **kwargs)
        assert isinstance(e, TypeError)
        assert isinstance(e.missing, tuple)
        assert str(e).startswith("CycleCharter producer omitted required fields " + text + ". Fix the producer")
        assert e.args == (str(e),)

    def test_caught_as_type_error_and_refuses_other_arguments(self):
        with pytest.raises(TypeError):
            raise cc.MissingCycleCharterFieldsError(1, ["a"], "dict")
        with pytest.raises(TypeError):
            cc.MissingCycleCharterFieldsError(1, (), None, "extra")
        with pytest.raises(TypeError):
            cc.MissingCycleCharterFieldsError(other=1)


def test_column_threshold_rule_documentation():
    assert cc.ColumnThresholdRule.__doc__ == "Per-PnL-column statistic threshold (e.g. column_sharpe < cap)."
