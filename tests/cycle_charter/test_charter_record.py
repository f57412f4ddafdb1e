"""The era configuration record: required fields, the ordered construction
steps, round trips through mappings, and the typed readers."""

from __future__ import annotations

import dataclasses
import decimal
import pickle
import types

import pytest

import tallowmere.cycle_charter as cc
from tallowmere.simulator_engine._types import TransformStage

MAPPING = {1: {"instrument_ids": [1, 2]}, 2: {"instrument_ids": [1, 2, 3]}, 5: {"instrument_ids": [9]}}


def era(**overrides):
    base = dict(
        era_id=4, state="active", signal_is_start="2024-01-01", signal_os_start="2024-06-01",
        strategy_is_start="2024-09-01", strategy_os_start="2025-01-01", strategy_os_end="2025-03-01",
        base_rate=0.01, factor_model_version_ids=[1],
        pnl_engines=[{"name": "close", "registered_name": "close_to_close", "params": {"fee": 1, "keep": 0}}],
        signal_pools=[{"name": "alpha", "universes": {"1": {}, "2": {}}}],
        strategy_pools=[{"name": "alpha", "signal_pool_name": "alpha", "universes": {"2": {}}}],
        quality_score_preset="q", max_depth=5, max_node_count=50, annualization_factor=525600,
        returns_feature_hash="ret", useful_multiplier=1.0, strategy_useful_multiplier=1.5,
        tallow_price=0.2, allowed_cost_engines=[], era_universe_mapping=MAPPING,
    )
    base.update(overrides)
    return base


def build(**overrides):
    return cc.CycleCharter.from_dict(era(**overrides))


def test_required_fields_are_refused_in_declaration_order():
    with pytest.raises(TypeError) as info:
        cc.CycleCharter()
    assert str(info.value) == ("CycleCharter field 'era_id' is required (no DB default) "
                               "and must be explicitly provided")
    with pytest.raises(TypeError, match="^CycleCharter field 'era_id' is required"):
        cc.CycleCharter.from_dict({})
    partial = era()
    del partial["tallow_price"], partial["base_rate"]
    with pytest.raises(TypeError, match="^CycleCharter field 'base_rate' is required"):
        cc.CycleCharter.from_dict(partial)
    assert build(era_id=None).era_id is None  # only the sentinel counts as missing


def test_defaults_are_fresh_and_records_compare_by_value():
    a, b = build(), build()
    assert a == b and a is not b
    with pytest.raises(TypeError):
        hash(a)
    for name in ("cost_engines", "exempt_features", "evaluation_pnl_columns", "epoch_buffer_minutes_by_name"):
        assert getattr(a, name) is not getattr(b, name)
    assert a.exempt_features == {"rules": [], "individual": []}
    assert a.exempt_features["rules"] is not b.exempt_features["rules"]
    assert a.evaluation_pnl_columns == ["gross_returns"] and a.era_functions == frozenset()
    a.cost_engines.append("x")
    assert b.cost_engines == []
    assert a.feature_evaluation_config == cc.FeatureEvaluationConfig()
    a.state = "closed"  # fields stay assignable, unchecked
    assert a != b


def test_epoch_start_row():
    assert build().epoch_start_row == 20160
    assert build(frequency="4h").epoch_start_row == 84
    assert build(epoch_start_row=0, frequency="bogus").epoch_start_row == 0
    assert build(buffer_duration_minutes=0, frequency="1h").epoch_start_row == 0
    assert build(frequency=None).epoch_start_row == 20160


@pytest.mark.parametrize("field, value", [
    ("frequency", "1.5h"), ("frequency", "h"), ("frequency", "0m"), ("frequency", "-5m"),
    ("frequency", "2w"), ("frequency", "\ud800"), ("frequency", "5\udc80m"), ("buffer_duration_minutes", None), ("buffer_duration_minutes", "x"),
    ("buffer_duration_minutes", -60), ("buffer_duration_minutes", True),
    ("buffer_duration_minutes", float("nan")), ("buffer_duration_minutes", float("inf")),
    ("buffer_duration_minutes", float("-inf")), ("buffer_duration_minutes", decimal.Decimal("Infinity")),
])
def test_malformed_frequency_or_buffer_is_refused(field, value):
    with pytest.raises(ValueError, match=f"^CycleCharter {field} "):
        build(**{field: value})


def test_empty_lists_for_null_steps():
    record = build(allowed_pnl_engines=None, liquidity_metric_configs=None, column_threshold_rules=None,
                   custom_stat_threshold_rules=None, weight_quality_rules=None, liquidity_features=None,
                   transform_pipeline=None, cost_engines=None)
    for name in ("allowed_pnl_engines", "liquidity_metric_configs", "column_threshold_rules",
                 "custom_stat_threshold_rules", "weight_quality_rules", "liquidity_features",
                 "transform_pipeline", "cost_engines"):
        assert getattr(record, name) == []


def test_round_trip_through_to_dict():
    record = build(
        liquidity_features=["adv", {"feature_name": "vol", "feature_hash": "h"}],
        allowed_pnl_engines=[{"name": "close_to_close", "overrides": {"fee": 2}}],
        transform_pipeline=[{"name": "normalization", "options": ["z", "rank"], "default": "z",
                             "per_pool_default": {"alpha": "rank"}}],
        allowed_normalization=["z", "rank"],
        feature_evaluation_config={"quantile": {"n_buckets": 7}},
    )
    assert cc.CycleCharter.from_dict(record.to_dict()) == record
    assert type(record).__module__ == "tallowmere.cycle_charter"
    assert pickle.loads(pickle.dumps(record)) == record
    data = record.to_dict()
    assert list(data) == [f.name for f in dataclasses.fields(cc.CycleCharter)]
    assert data["signal_pools"][0]["name"] == "alpha" and isinstance(data["signal_pools"][0], dict)
    assert data["pnl_engines"][0]["params"] == {"fee": 2, "keep": 0}
    assert data["exempt_features"] == {"rules": [], "individual": []}
    assert data["era_functions"] == frozenset()
    data["exempt_features"]["rules"].append("x")
    data["era_universe_mapping"][1]["instrument_ids"].append(99)
    assert record.exempt_features["rules"] == [] and MAPPING[1]["instrument_ids"] == [1, 2]


def test_from_dict_refusals():
    with pytest.raises(TypeError, match="^CycleCharter.from_dict requires a dict, got SimpleNamespace$"):
        cc.CycleCharter.from_dict(types.SimpleNamespace(**era()))
    with pytest.raises(ValueError) as info:
        cc.CycleCharter.from_dict({**era(), "pools": [], "zz": 1})
    assert str(info.value) == "CycleCharter.from_dict received unknown keys ['pools', 'zz']"
    pools = cc.CycleCharter.from_dict(era(signal_pools=tuple(era()["signal_pools"]))).signal_pools
    assert isinstance(pools, list) and isinstance(pools[0], cc.SignalPoolConfig)
    with pytest.raises(ValueError, match=r"^CycleCharter signal_pools\[0\] must be a SignalPoolConfig"):
        cc.CycleCharter.from_dict(era(signal_pools='[{"name": "alpha"}]'))


@pytest.mark.parametrize("make, message", [
    (lambda: cc.CycleCharter.from_dict({**era(), 1: "x", "zz": 2}),
     "CycleCharter.from_dict received unknown keys ['zz', 1]"),
    (lambda: cc.CycleCharter.from_db_row({**era(), 1: "x", "zz": 2}),
     "CycleCharter.from_db_row received unknown keys ['zz', 1]"),
    (lambda: build(feature_evaluation_config={1: {}, "zz": {}}),
     "CycleCharter feature_evaluation_config dict has unknown sub-config keys ['zz', 1]; expected fields are "
     "['boundedness', 'icir', 'quantile', 'redundancy', 'stationarity']"),
    (lambda: build(feature_evaluation_config={"icir": {1: 2, "zz": 3}}),
     "CycleCharter feature_evaluation_config.icir dict has unknown keys ['zz', 1]; expected fields are "
     "['rolling_window_multiplier']"),
    (lambda: build(transform_pipeline=[{"name": "n", "options": [None, "x"],
                                        "per_pool_default": {"a": "w", "b": None}}], **TWO_POOLS),
     "CycleCharter transform_pipeline stage 'n' per_pool_default['a'] = 'w' is not in stage options "
     "['x', None]"),
], ids=["from_dict", "from_db_row", "evaluation-keys", "evaluation-sub-keys", "stage-options"])
def test_refusals_list_keys_of_mixed_kinds(make, message):
    # Names that do not order against each other are listed by their printed
    # forms; the refusal stays the ValueError it is (it was a TypeError of the sort).
    with pytest.raises(ValueError) as info:
        make()
    assert str(info.value) == message


def test_for_simulator_test():
    a = cc.CycleCharter.for_simulator_test(max_features_per_signal=0, max_signals_per_strategy=None,
                                           N_alloc=3, T=4, P=5)
    b = cc.CycleCharter.for_simulator_test(max_features_per_signal=1, max_signals_per_strategy=2,
                                           N_alloc=3, T=4, P=5)
    assert (a.max_features_per_signal, a.max_signals_per_strategy, a.N_alloc, a.T, a.P) == (0, None, 3, 4, 5)
    assert a.pnl_engines is None and a.era_id is None and a.epoch_start_row is None
    assert a.transform_pipeline == [] and a.cost_engines is not b.cost_engines
    with pytest.raises(TypeError):
        cc.CycleCharter.for_simulator_test(1, 2, 3, 4, 5)


def test_iter_universes():
    record = build(era_universes=[{"universe_rule_id": v} for v in (3, "7", True, 0, "0", 2.0, "-4")]
                   + [{}, types.SimpleNamespace(universe_rule_id=9)])
    assert list(record.iter_universes()) == [3, 7, 0, 9]


# ------------------------------------------------------------------ pools

def test_signal_pools_are_rebuilt_under_the_era_mapping():
    given = cc._coerce_signal_pool_config("t", {"name": "alpha", "universes": {"1": {}, "2": {}}})
    strategy = cc._coerce_strategy_pool_config("t", {"name": "s", "signal_pool_name": "alpha"})
    record = cc.CycleCharter(**{**era(), "signal_pools": [given], "strategy_pools": [strategy]})
    assert record.signal_pools[0] is not given and record.signal_pools[0].valid_universe_rule_id == 2
    assert record.strategy_pools[0] is strategy
    unmapped = cc.CycleCharter(**{**era(), "signal_pools": [given], "strategy_pools": [],
                                  "era_universe_mapping": None})
    assert unmapped.signal_pools[0].valid_universe_rule_id is None
    assert build(signal_pools=None, strategy_pools=None).signal_pools == []


@pytest.mark.parametrize("overrides, message", [
    ({"signal_pools": [{"name": "alpha", "universes": {"1": {}}}, {"name": "alpha", "universes": {"1": {}}}]},
     "CycleCharter duplicate signal pool name 'alpha'"),
    ({"strategy_pools": [{"name": "s", "signal_pool_name": "alpha"}, {"name": "s", "signal_pool_name": "alpha"}]},
     "CycleCharter duplicate strategy pool name 's'"),
    ({"strategy_pools": [{"name": "s", "signal_pool_name": "beta"}]},
     "CycleCharter strategy pool 's' signal_pool_name 'beta' does not resolve to a signal pool in this era"),
    ({"strategy_pools": [{"name": "s", "signal_pool_name": "alpha", "universes": {"1": {}, "2": {}, "5": {}}}]},
     "CycleCharter strategy pool 's' universes [5] must be a subset of linked signal pool 'alpha' universes"),
])
def test_pool_model_refusals(overrides, message):
    with pytest.raises(ValueError) as info:
        build(**overrides)
    assert str(info.value) == message


def test_untyped_pool_entries_are_refused_and_context_is_restored():
    typed = cc._coerce_signal_pool_config("t", {"name": "alpha", "universes": {"1": {}}})
    sentinel = object()
    token = cc._SIGNAL_POOL_CONFIG_ERA_UNIVERSE_MAPPING.set(sentinel)
    try:
        with pytest.raises(ValueError) as info:
            cc.CycleCharter(**{**era(), "signal_pools": [typed, {"name": "b"}], "strategy_pools": []})
        assert str(info.value).startswith("CycleCharter signal_pools[1] must be a SignalPoolConfig instance; "
                                          "got dict. Producers")
        assert "tallowmere.cycle_charter._coerce_signal_pool_config" in str(info.value)
        assert cc._SIGNAL_POOL_CONFIG_ERA_UNIVERSE_MAPPING.get() is sentinel
        with pytest.raises(ValueError, match=r"^CycleCharter strategy_pools\[0\] must be a StrategyPoolConfig "
                                             r"instance; got dict\..*_coerce_strategy_pool_config"):
            cc.CycleCharter(**{**era(), "signal_pools": [typed], "strategy_pools": [{"name": "s"}]})
        with pytest.raises(ValueError, match="is missing from era_universe_mapping"):
            cc.CycleCharter(**{**era(), "signal_pools": [typed], "strategy_pools": [], "era_universe_mapping": {}})
        assert cc._SIGNAL_POOL_CONFIG_ERA_UNIVERSE_MAPPING.get() is sentinel
    finally:
        cc._SIGNAL_POOL_CONFIG_ERA_UNIVERSE_MAPPING.reset(token)


# ------------------------------------------------------------------ engines

def engines(record):
    return [(e.name, e.registered_name, e.params, e.columns) for e in record.pnl_engines]


ENGINES = [{"name": "a", "registered_name": "close_to_close", "params": {"x": 1, "n": {"k": 1}}, "columns": ["c"]},
           {"name": "vwap", "registered_name": "vwap_impl"}]


@pytest.mark.parametrize("allow, expected", [
    ([{"name": "close_to_close", "overrides": {"x": 2, "n": {"j": 2}}}],
     [("a", "close_to_close", {"x": 2, "n": {"j": 2}}, ["c"]), ("vwap", "vwap_impl", {}, [])]),
    ([{"name": "vwap", "overrides": {"y": 1}}],
     [("a", "close_to_close", {"x": 1, "n": {"k": 1}}, ["c"]), ("vwap", "vwap_impl", {"y": 1}, [])]),
    ([{"name": "open_to_open", "overrides": {"z": 1}}, {"name": "open_to_open", "overrides": {"z": 2}}],
     [("a", "close_to_close", {"x": 1, "n": {"k": 1}}, ["c"]), ("vwap", "vwap_impl", {}, []),
      ("open_to_open", "open_to_open", {"z": 2}, [])]),
])
def test_allowlist_overrides_merge_into_engines(allow, expected):
    assert engines(build(pnl_engines=ENGINES, allowed_pnl_engines=allow)) == expected


def test_allowlist_without_overrides_keeps_the_engine_list():
    record = build(pnl_engines=ENGINES, allowed_pnl_engines=[{"name": "vwap"}])
    listed = record.pnl_engines
    record._apply_pnl_engine_allowlist_overrides()
    assert record.pnl_engines is listed
    only = build(pnl_engines=None, allowed_pnl_engines=[{"name": "vwap", "overrides": {"q": 1}}])
    assert engines(only) == [("vwap", "vwap", {"q": 1}, [])]
    before = engines(only)
    only._apply_pnl_engine_allowlist_overrides()
    assert engines(only) == before


def test_merged_engines_own_their_params_and_columns():
    # A caller that edits the allowlist's overrides, or the engine it was merged
    # into, afterwards must not reach the params the record's engines compute with.
    given = cc.PnlEngineConfig("a", "close_to_close", {"x": 1}, ["c"])
    nested = {"k": 1}
    record = build(pnl_engines=[given], allowed_pnl_engines=[
        {"name": "close_to_close", "overrides": {"n": nested}}, {"name": "vwap", "overrides": {"y": 1}}])
    merged, appended = record.pnl_engines
    entry_close, entry_vwap = record.allowed_pnl_engines
    assert merged.params == {"x": 1, "n": {"k": 1}} and appended.params == {"y": 1}
    for owned, source in ((merged.params, given.params), (merged.params, entry_close.overrides),
                          (appended.params, entry_vwap.overrides), (merged.columns, given.columns)):
        assert owned is not source
    entry_close.overrides["x"] = 99
    entry_vwap.overrides["y"] = 99
    given.params["x"] = 99
    given.columns.append("d")
    assert engines(record) == [("a", "close_to_close", {"x": 1, "n": {"k": 1}}, ["c"]),
                               ("vwap", "vwap", {"y": 1}, [])]
    assert merged.params["n"] is nested  # the merge is one level deep: values are shared


# ------------------------------------------------------------------ liquidity features

class Attrs:
    def __init__(self, **kw):
        self.__dict__.update(kw)


def test_liquidity_features_of_every_shape():
    typed = cc.LiquidityFeature(feature_name="t", feature_hash="th")
    record = build(liquidity_features=[typed, "adv", "", {"feature_name": "v", "feature_hash": None, "x": 1},
                                       {"feature_name": 7}, {"feature_name": 0}, Attrs(feature_hash=12),
                                       Attrs(feature_name=7)])
    assert record.liquidity_features[0] is typed
    assert [(f.feature_name, f.feature_hash) for f in record.liquidity_features[1:]] == [
        ("adv", ""), ("", ""), ("v", ""), (7, ""), ("", ""), ("", "12"), ("7", "")]
    with pytest.raises(TypeError) as info:
        build(liquidity_features=["adv", None])
    assert str(info.value) == ("CycleCharter.liquidity_features[1] must be a LiquidityFeature, dict, str, or "
                               "object exposing feature_name/feature_hash; got NoneType")


# A text or a mapping in place of the list (a bare YAML name, a JSON object, a
# text column whose JSON did not parse) was walked as its characters or keys,
# and each became a feature of its own.
@pytest.mark.parametrize("value", ["adv", "[adv, vol]", {"feature_name": "adv", "feature_hash": "h"}])
def test_liquidity_features_must_be_a_list(value):
    with pytest.raises(TypeError) as info:
        build(liquidity_features=value)
    assert str(info.value) == f"CycleCharter.liquidity_features must be a list of entries; got {type(value).__name__}"


def test_liquidity_feature_key_lookup_errors_propagate():
    # A key that collides with "feature_name" and fails to compare: the
    # failure surfaces instead of reading as an absent name.
    class Clash:
        def __hash__(self):
            return hash("feature_name")

        def __eq__(self, other):
            raise ArithmeticError("no comparing")

    with pytest.raises(ArithmeticError, match="no comparing"):
        build(liquidity_features=[{Clash(): "x", "feature_hash": "h"}])


# ------------------------------------------------------------------ transform pipeline

def test_transform_pipeline_normalisation():
    stage = TransformStage(name="custom", options=["a"])
    record = build(transform_pipeline=[
        stage, {"name": "winsorization", "default": "clip"}, {"name": "x", "method": "m"},
        {"name": "y", "default": None, "method": "m"}, {"name": "z", "options": ["p", "q"], "default": "r"}])
    got = record.transform_pipeline
    assert got[0] is stage and all(isinstance(s, TransformStage) for s in got)
    assert [(s.options, s.default) for s in got[1:]] == [
        (["clip"], "clip"), (["m"], "m"), ([], None), (["p", "q"], "r")]
    with pytest.raises(TypeError) as info:
        build(transform_pipeline=[{"name": "a"}, {"name": "b"}, "normalization"])
    assert str(info.value) == ("CycleCharter transform_pipeline entries must be dicts or TransformStage "
                               "instances; entry 2 is str")
    with pytest.raises(ValueError, match="^CycleCharter transform_pipeline stage is missing required `name` key$"):
        build(transform_pipeline=[{"options": ["a"]}])


# Options written as one text were split into one-character option names.
@pytest.mark.parametrize("options", ["zscore", b"zscore"], ids=["str", "bytes"])
def test_transform_stage_options_must_be_a_list(options):
    with pytest.raises(ValueError) as info:
        build(transform_pipeline=[{"name": "normalization", "options": options, "default": "zscore"}])
    assert str(info.value) == ("CycleCharter transform_pipeline stage 'normalization' options must be a list of "
                               f"option names; got {type(options).__name__}")


TWO_POOLS = dict(signal_pools=[{"name": "a", "universes": {"1": {}}}, {"name": "b", "universes": {"1": {}}}],
                 strategy_pools=[])


@pytest.mark.parametrize("stage, extra, message", [
    ({"name": "n", "options": ["x"], "per_pool_default": {"a": "x"}}, TWO_POOLS,
     "CycleCharter transform_pipeline stage 'n' per_pool_default is missing pool_id(s) ['b']; "
     "every signal pool in era.signal_pools must be a key"),
    ({"name": "n", "options": ["x"], "per_pool_default": {"a": "x", "b": None, "c": "x"}}, TWO_POOLS,
     "CycleCharter transform_pipeline stage 'n' per_pool_default has unexpected pool_id(s) ['c']; "
     "keys must exactly match era.signal_pools names"),
    ({"name": "n", "options": ["y", "x", "y"], "per_pool_default": {"a": "x", "b": "w"}}, TWO_POOLS,
     "CycleCharter transform_pipeline stage 'n' per_pool_default['b'] = 'w' is not in stage options ['x', 'y']"),
    ({"name": "n", "per_pool_default": {"p": None}}, {"signal_pools": [], "strategy_pools": []},
     "CycleCharter transform_pipeline stage 'n' per_pool_default has unexpected pool_id(s) ['p']; "
     "keys must exactly match era.signal_pools names"),
    ({"name": "normalization", "options": ["a", "b", "a"]}, {"allowed_normalization": ["b"]},
     "CycleCharter transform_pipeline stage 'normalization' option(s) ['a', 'a'] not in "
     "allowed_normalization=['b']; violates V1 admin allowlist"),
    ({"name": "winsorization", "options": ["b"], "default": "c"}, {"allowed_winsorization": ["b"]},
     "CycleCharter transform_pipeline stage 'winsorization' default 'c' not in "
     "allowed_winsorization=['b']; violates V1 admin allowlist"),
])
def test_transform_pipeline_checks(stage, extra, message):
    with pytest.raises(ValueError) as info:
        build(transform_pipeline=[stage], **extra)
    assert str(info.value) == message


# Options, defaults and names written as lists or mappings: the refusal each
# would get as text, not the TypeError of hashing them; a name outside the
# governed stages, hashable or not, is checked against no allowlist.
@pytest.mark.parametrize("stage, extra, message", [
    ({"name": "n", "options": ["x"], "per_pool_default": {"a": "x", "b": ["x"]}}, TWO_POOLS,
     "CycleCharter transform_pipeline stage 'n' per_pool_default['b'] = ['x'] is not in stage options ['x']"),
    ({"name": "n", "options": [["x"], "y", ["x"]], "per_pool_default": {"a": "y", "b": "x"}}, TWO_POOLS,
     "CycleCharter transform_pipeline stage 'n' per_pool_default['b'] = 'x' is not in stage options ['y', ['x']]"),
    ({"name": "normalization", "options": ["b", {"k": 1}]}, {"allowed_normalization": ["b"]},
     "CycleCharter transform_pipeline stage 'normalization' option(s) [{'k': 1}] not in "
     "allowed_normalization=['b']; violates V1 admin allowlist"),
    ({"name": "winsorization", "options": ["b"], "default": ["b"]}, {"allowed_winsorization": ["b"]},
     "CycleCharter transform_pipeline stage 'winsorization' default ['b'] not in "
     "allowed_winsorization=['b']; violates V1 admin allowlist"),
    ({"name": "neutralization", "options": ["b"]}, {"allowed_neutralization": [["b"], "c"]},
     "CycleCharter transform_pipeline stage 'neutralization' option(s) ['b'] not in "
     "allowed_neutralization=[['b'], 'c']; violates V1 admin allowlist"),
])
def test_transform_pipeline_checks_of_unhashable_values(stage, extra, message):
    with pytest.raises(ValueError) as info:
        build(transform_pipeline=[stage], **extra)
    assert str(info.value) == message


def test_transform_pipeline_unhashable_values_that_are_members_pass():
    got = build(transform_pipeline=[
        {"name": ["normalization"], "options": ["q"]},
        {"name": "n", "options": [["x"], "y"], "per_pool_default": {"a": ["x"], "b": "y"}},
        {"name": "normalization", "options": [["p"]], "default": ["p"]}],
        allowed_normalization=[["p"], "z"], **TWO_POOLS).transform_pipeline
    assert [s.name for s in got] == [["normalization"], "n", "normalization"]


def test_transform_pipeline_checks_pass():
    build(transform_pipeline=[{"name": "n", "options": ["x"], "per_pool_default": {"a": "x", "b": None}},
                              {"name": "m", "per_pool_default": {}}, {"name": "k", "per_pool_default": "a"},
                              {"name": "normalization", "options": ["q"]}, {"name": "other", "options": ["q"]}],
          allowed_winsorization=["b"], **TWO_POOLS)


# ------------------------------------------------------------------ research evaluation settings

def test_feature_evaluation_config_coercion():
    fec = cc._coerce_feature_evaluation_config
    default = cc.FeatureEvaluationConfig()
    assert fec("l", None) == default and fec("l", {}) == default and fec("l", {"quantile": None}) == default
    assert fec("l", default) is default
    got = fec("l", {"quantile": {"n_buckets": 7}})
    assert got.quantile.n_buckets == 7 and got.quantile.max_violations == 0 and got.icir == default.icir
    icir = cc.IcirConfig(rolling_window_multiplier=9)
    assert fec("l", {"icir": icir}).icir is icir
    tests = [{"method": "pearson", "type": "pnl"}, {"method": "spearman", "type": "weights"}]
    assert fec("l", {"redundancy": {"correlation_tests": tests}}).redundancy.correlation_tests is tests
    assert build(feature_evaluation_config={"boundedness": {"lower": 2.0, "upper": 1.0}}
                 ).feature_evaluation_config.boundedness.lower == 2.0


@pytest.mark.parametrize("entry, exc, message", [
    ([], TypeError, "CycleCharter feature_evaluation_config expects a dict or FeatureEvaluationConfig; got list"),
    ({"distribution": {}, "icir": 5}, ValueError,
     "CycleCharter feature_evaluation_config dict has unknown sub-config keys ['distribution']; expected fields "
     "are ['boundedness', 'icir', 'quantile', 'redundancy', 'stationarity']"),
    ({"boundedness": {"low": 1}, "redundancy": 3}, ValueError,
     "CycleCharter feature_evaluation_config.boundedness dict has unknown keys ['low']; expected fields are "
     "['lower', 'upper']"),
    ({"icir": 5}, TypeError, "CycleCharter feature_evaluation_config.icir expects a dict or IcirConfig; got int"),
    ({"icir": "QUANTILE"}, TypeError,
     "CycleCharter feature_evaluation_config.icir expects a dict or IcirConfig; got QuantileConfig"),
])
def test_feature_evaluation_config_refusals(entry, exc, message):
    if entry == {"icir": "QUANTILE"}:
        entry = {"icir": cc.QuantileConfig()}
    with pytest.raises(exc) as info:
        build(feature_evaluation_config=entry)
    assert str(info.value) == message


# ------------------------------------------------------------------ effective options

def test_effective_options():
    record = build(allowed_winsorization=["clip", "mad"], allowed_universes=[2, "7"],
                   allowed_pnl_engines=[{"name": "vwap"}, {"name": "close_to_close"}, {"name": "vwap"}])
    got = cc.effective_transform_options(record, category="winsorization")
    assert got == ["clip", "mad"] and got is not record.allowed_winsorization
    assert cc.effective_transform_options(record, category="normalization") == []
    with pytest.raises(ValueError) as info:
        cc.effective_transform_options(record, category="Normalization")
    assert str(info.value) == ("effective_transform_options category must be one of "
                               "['neutralization', 'normalization', 'winsorization']; got 'Normalization'")
    with pytest.raises(TypeError):
        cc.effective_transform_options(record, "winsorization")
    assert cc.effective_universe_rule_ids(record) == [2, "7"]
    from tallowmere.simulator_engine.pnl_engines.registry import PNL_ENGINE_REGISTRY as REG
    pnl = cc.effective_pnl_engines(record)
    assert list(pnl) == ["vwap", "close_to_close"] and pnl["vwap"] is REG["vwap"]
    mixed = types.SimpleNamespace(allowed_pnl_engines=["open_to_open", cc.PnlEngineAllowlistEntry(name="vwap")])
    assert list(cc.effective_pnl_engines(mixed)) == ["open_to_open", "vwap"]
    assert cc.effective_pnl_engines(build()) == {}
    with pytest.raises(KeyError) as info:
        cc.effective_pnl_engines(types.SimpleNamespace(allowed_pnl_engines=["nope"]))
    assert info.value.args[0] == ("era allowed_pnl_engines entry 'nope' is not registered in PNL_ENGINE_REGISTRY; "
                                  f"registered={sorted(REG)!r}")
