"""Pipeline-option and engine-definition fallbacks of tallowmere.local_server.index_backstops."""

from __future__ import annotations

import collections.abc
import copy
import json
import os
import subprocess
import sys
import textwrap
import types

import pytest

import tallowmere
import tallowmere.cycle_charter as cc
from tallowmere.local_server import index_backstops as ib
from tallowmere.simulator_engine._types import TransformStage

MAPPING = {1: {"instrument_ids": [1, 2]}}


def era_fields(**overrides):
    base = dict(
        era_id=4, state="active", signal_is_start="2024-01-01", signal_os_start="2024-06-01",
        strategy_is_start="2024-09-01", strategy_os_start="2025-01-01", strategy_os_end="2025-03-01",
        base_rate=0.01, factor_model_version_ids=[1],
        pnl_engines=[{"name": "close", "registered_name": "close_to_close", "params": {}}],
        signal_pools=[{"name": "alpha", "universes": {"1": {}}}],
        strategy_pools=[{"name": "alpha", "signal_pool_name": "alpha", "universes": {"1": {}}}],
        quality_score_preset="q", max_depth=5, max_node_count=50, annualization_factor=525600,
        returns_feature_hash="ret", useful_multiplier=1.0, strategy_useful_multiplier=1.5,
        tallow_price=0.2, allowed_cost_engines=[], era_universe_mapping=MAPPING,
    )
    base.update(overrides)
    return base


def plain(**fields):
    """A plain-mapping era configuration with every field the fallbacks read."""
    base = {"transform_pipeline": [], "allowed_winsorization": [], "allowed_neutralization": [],
            "allowed_normalization": [], "allowed_pnl_engines": [], "allowed_cost_engines": []}
    base.update(fields)
    return base


PIPELINE = [
    {"name": "winsorization", "options": ["clip_0_01", "clip_0_05", "factor_neutralization"],
     "default": "clip_0_01",
     "option_configs": {"clip_0_05": {"rotation": "latitudinal_clip", "max_limit": 0.05}}},
    {"name": "scaling", "options": ["x"]},
    {"name": "neutralization", "options": ["market_demean", "factor_neutralization"], "default": None,
     "option_configs": {"market_demean": {"composite": [
         {"name": "latitudinal_demean"}, {"name": "latitudinal_clip", "config": {"max_limit": 0.1}}],
         "rotation": 7, "weight": 2}}},
    {"name": "normalization", "options": ["rescale", 5]},
    {"name": "winsorization", "options": ["clip_0_1"]},
]


def test_v1_options_from_a_mapping_and_from_a_cycle_charter():
    mapping = plain(transform_pipeline=copy.deepcopy(PIPELINE), allowed_winsorization=["clip_0_05", "clip_0_1"])
    snapshot = copy.deepcopy(mapping)
    out = ib.build_v1_pipeline_options(mapping)
    assert mapping == snapshot
    assert list(out) == ["winsorization", "neutralization", "normalization"]
    assert [(e["stage"], e["option_id"], e["available_in_v1"]) for e in out["winsorization"]] == [
        ("winsorization", "clip_0_01", False), ("winsorization", "clip_0_05", True),
        ("winsorization", "factor_neutralization", False), ("winsorization", "clip_0_1", True)]
    clip = out["winsorization"][1]
    assert clip == {"stage": "winsorization", "option_id": "clip_0_05", "display_label": "Fixed 0.05 Clip",
                    "rotation_sequence": [{"name": "latitudinal_clip", "params": {"max_limit": 0.05}}],
                    "params": {"max_limit": 0.05}, "required_features": 0, "available_in_v1": True,
                    "available_in_v2": True}
    assert list(clip) == ["stage", "option_id", "display_label", "rotation_sequence", "params",
                          "required_features", "available_in_v1", "available_in_v2"]
    assert clip["params"] is not clip["rotation_sequence"][0]["params"]
    first = out["winsorization"][0]
    assert first["rotation_sequence"] == [{"name": "clip_0_01", "params": {}}] and first["params"] == {}
    (demean,) = out["neutralization"]  # the retired option is never listed
    assert demean["rotation_sequence"] == [{"name": "latitudinal_demean", "params": {}},
                                           {"name": "latitudinal_clip", "params": {"max_limit": 0.1}}]
    assert demean["params"] == {"weight": 2} and demean["available_in_v1"] is True
    assert [e["option_id"] for e in out["normalization"]] == ["rescale", "5"]
    assert out["normalization"][1]["display_label"] == "5"

    stages = [TransformStage(**s) for s in copy.deepcopy(PIPELINE)]
    record = cc.CycleCharter.from_dict(era_fields(
        transform_pipeline=copy.deepcopy(PIPELINE)[:1] + copy.deepcopy(PIPELINE)[2:],
        allowed_winsorization=["clip_0_01", "clip_0_05", "factor_neutralization", "clip_0_1"]))
    from_record = ib.build_v1_pipeline_options(record)
    assert [e["option_id"] for e in from_record["winsorization"]] == [
        "clip_0_01", "clip_0_05", "factor_neutralization", "clip_0_1"]
    assert from_record["neutralization"] == out["neutralization"]
    assert ib.build_v1_pipeline_options(types.SimpleNamespace(
        transform_pipeline=stages, allowed_winsorization=[], allowed_neutralization=[],
        allowed_normalization=[]))["normalization"] == out["normalization"]


def test_v1_options_edge_cases():
    empty = {"winsorization": [], "neutralization": [], "normalization": []}
    assert ib.build_v1_pipeline_options(None) == empty
    assert ib.build_v1_pipeline_options(plain()) == empty
    case = [{"name": "Winsorization", "options": ["a"]}, {"name": "neutralization", "options": ["a", "a"]}]
    out = ib.build_v1_pipeline_options(plain(transform_pipeline=case,
                                             allowed_neutralization=["factor_neutralization"]))
    assert out["winsorization"] == [] and [e["available_in_v1"] for e in out["neutralization"]] == [True, True]
    # an option configuration given as pairs is copied as dict() reads it
    pairs = [{"name": "winsorization", "options": ["a"], "option_configs": {"a": [("rotation", "r"), ("k", 1)]}}]
    (entry,) = ib.build_v1_pipeline_options(plain(transform_pipeline=pairs))["winsorization"]
    assert entry["rotation_sequence"] == [{"name": "r", "params": {"k": 1}}]
    assert ib._rotation_sequence("a", {"composite": None, "k": 1}, "ctx") == [{"name": "a", "params": {"k": 1}}]
    assert ib._rotation_sequence("a", {"composite": [], "k": 1}, "ctx") == []
    assert ib._allowlist_for_stage(plain(allowed_neutralization=["factor_neutralization", 3]),
                                   "neutralization") == {"3"}


ST = "cycle_charter.transform_pipeline"


@pytest.mark.parametrize(
    "charter,message",
    [
        ({}, "cycle_charter.transform_pipeline is required"),
        (plain(transform_pipeline="winsorization"), "cycle_charter.transform_pipeline must be a list"),
        (plain(transform_pipeline=[{"name": "x"}, {"options": []}]), f"{ST}[1].name is required"),
        (plain(transform_pipeline=[{"name": ""}]), f"{ST}[0].name must be a non-empty string"),
        (plain(transform_pipeline=[{"name": None}]), f"{ST}[0].name must be a non-empty string"),
        (plain(transform_pipeline=[{"name": "x"}, {"name": "normalization", "options": ["a"],
                                                   "option_configs": ["a"]}]),
         f"{ST}[1].option_configs must be a mapping"),
        ({"transform_pipeline": [{"name": "normalization", "options": []}]},
         "cycle_charter.allowed_normalization is required"),
        (plain(transform_pipeline=[{"name": "normalization"}]), f"{ST}[0].options is required"),
        (plain(transform_pipeline=[{"name": "normalization", "options": "ab"}]), f"{ST}[0].options must be a list"),
        (plain(transform_pipeline=[{"name": "normalization", "options": ["o"],
                                    "option_configs": {"o": {"composite": "x"}}}]),
         f"{ST}[0].option_configs['o'].composite must be a list"),
        (plain(transform_pipeline=[{"name": "normalization", "options": ["o"],
                                    "option_configs": {"o": {"composite": [{"name": "a"}, "b"]}}}]),
         f"{ST}[0].option_configs['o'].composite[1] must be a mapping"),
        (plain(transform_pipeline=[{"name": "normalization", "options": ["o"],
                                    "option_configs": {"o": {"composite": [{"config": {}}]}}}]),
         f"{ST}[0].option_configs['o'].composite[0].name is required"),
        (plain(transform_pipeline=[{"name": "normalization", "options": ["o"],
                                    "option_configs": {"o": {"composite": [{"name": "a", "config": 1}]}}}]),
         f"{ST}[0].option_configs['o'].composite[0].config must be a mapping"),
        (plain(transform_pipeline=[{"name": "normalization", "options": ["it's"],
                                    "option_configs": {"it's": {"rotation": None}}}]),
         f"{ST}[0].option_configs['it\\'s'].rotation must be a non-empty string"),
        (plain(transform_pipeline=[{"name": "normalization", "options": ["o"],
                                    "option_configs": {"o": {"rotation": ""}}}]),
         f"{ST}[0].option_configs['o'].rotation must be a non-empty string"),
    ],
)
def test_v1_option_refusals(charter, message):
    snapshot = copy.deepcopy(charter)
    with pytest.raises(ValueError) as info:
        ib.build_v1_pipeline_options(charter)
    assert str(info.value) == message
    assert charter == snapshot


def test_option_configuration_entries_that_are_not_pairs_fail_on_conversion():
    for bad in (None, 5, ["abc"]):
        with pytest.raises((TypeError, ValueError)):
            ib.build_v1_pipeline_options(plain(transform_pipeline=[
                {"name": "normalization", "options": ["o"], "option_configs": {"o": bad}}]))


# ---------------------------------------------------------------- field readers


def test_field_readers():
    assert ib._read_field({"k": None}, "k", "c") is None
    assert ib._read_field({}, "k", "c", default=0) == 0
    assert ib._read_field(None, "k", "c", default=None) is None
    with pytest.raises(ValueError, match="^c.items is required$"):
        ib._read_field({}, "items", "c")  # a mapping is never read by attribute
    with pytest.raises(ValueError, match="^c.k is required$"):
        ib._read_field(types.SimpleNamespace(), "k", "c")
    with pytest.raises(TypeError):
        ib._read_field({}, "k", "c", None)  # default is keyword-only

    class Record:
        @property
        def k(self):
            raise KeyError("inner")

    with pytest.raises(KeyError):
        ib._read_field(Record(), "k", "c")
    items = [1, 2]
    got = ib._required_list_field({"k": items}, "k", "c")
    assert got == items and got is not items
    assert ib._as_list((1, 2), "c") == [1, 2] and ib._as_list(iter("ab"), "c") == ["a", "b"]
    for bad in ("ab", b"ab", {"a": 1}, None, 5):
        with pytest.raises(ValueError, match="^c must be a list$"):
            ib._as_list(bad, "c")

    def failing():
        yield 1
        raise KeyError("iteration")

    with pytest.raises(KeyError):
        ib._as_list(failing(), "c")
    with pytest.raises(ValueError, match="^c.k must be a list$"):
        ib._required_list_field({"k": None}, "k", "c")
    inner = {"a": 1}
    assert ib._optional_mapping_field({"k": inner}, "k", "c") is inner
    assert ib._optional_mapping_field({"k": None}, "k", "c") == {}
    assert ib._optional_mapping_field({}, "k", "c") == {}
    with pytest.raises(ValueError, match="^c.k must be a mapping$"):
        ib._optional_mapping_field({"k": [1]}, "k", "c")
    assert ib._required_string_field({"k": "  "}, "k", "c") == "  "
    for bad in ("", None, 0, b"x", ["x"]):
        with pytest.raises(ValueError, match="^c.k must be a non-empty string$"):
            ib._required_string_field({"k": bad}, "k", "c")


# ---------------------------------------------------------------- engine definitions


def states(defs):
    return {e["registered_name"]: e["available_in_v1"] for group in defs.values() for e in group}


def test_engine_table_and_availability():
    none = ib.build_engine_definitions(None)
    assert list(none) == ["pnl", "cost"]
    assert [e["registered_name"] for e in none["pnl"]] == [
        "factor_decomposition", "liquidity_weighted_pnl_gross", "liquidity_weighted_pnl_idio"]
    assert [e["registered_name"] for e in none["cost"]] == ["fee_rate", "trading_cost"]
    assert not any(states(none).values())
    trading = none["cost"][1]
    assert list(trading) == ["registered_name", "name", "display_label", "engine_type", "default_params",
                             "required_liquidity_features", "column_labels", "breakdown_labels",
                             "warmup_metadata", "available_in_v1"]
    assert len(trading["default_params"]) == 13 and trading["default_params"]["volatility_lookback"] == 4032
    assert trading["warmup_metadata"] == {"lookback_param_keys": ["volatility_lookback", "adv_lookback"]}
    gross = none["pnl"][1]
    assert gross["default_params"] == {"liquidity_feature": "dollar_volume", "top_bucket_weight": 0.6,
                                       "bucket_count": 5, "tail_decay": 0.5}
    assert type(gross["default_params"]["bucket_count"]) is int
    assert gross["default_params"] is not none["pnl"][2]["default_params"]

    expected = {"factor_decomposition": True, "liquidity_weighted_pnl_gross": False,
                "liquidity_weighted_pnl_idio": False, "fee_rate": True, "trading_cost": False}
    mapping = plain(allowed_pnl_engines=[{"name": "factor_decomposition"}, {"name": "unknown_engine"}],
                    allowed_cost_engines=["fee_rate", "factor_decomposition "])
    assert states(ib.build_engine_definitions(mapping)) == expected
    record = cc.CycleCharter.from_dict(era_fields(
        allowed_pnl_engines=[{"name": "factor_decomposition", "overrides": {}}], allowed_cost_engines=["fee_rate"]))
    assert states(ib.build_engine_definitions(record)) == expected
    assert not any(states(ib.build_engine_definitions(plain())).values())  # empty allows nothing
    cased = plain(allowed_pnl_engines=[{"name": "Factor_Decomposition"}], allowed_cost_engines=["fee_rate "])
    assert not any(states(ib.build_engine_definitions(cased)).values())


_LIQUIDITY_WEIGHTED = {"liquidity_feature": "dollar_volume", "top_bucket_weight": 0.6, "bucket_count": 5,
                       "tail_decay": 0.5}
_TRADING_COST = {"rate": 0.001, "volatility_lookback": 4032, "adv_lookback": 4032, "impact_coefficient": 0.5,
                 "impact_exponent": 2.0, "spread_coefficient": 0.5, "single_trip_bid_ask_spread": 0.5,
                 "slippage_coefficient": 0.5, "taker_ratio": 1.0, "fixed_taker_fee_rate": 0.00025,
                 "fixed_maker_fee_rate": 0.0, "dollar_volume_feature": "dollar_volume",
                 "bid_ask_spread_feature": "bid_ask_spread"}
_TABLE = [
    # group, name, label, liquidity features, column labels, breakdown labels, warm-up, defaults
    ("pnl", "factor_decomposition", "Factor Decomposition", [], ["market", "residual"], [], {}, {}),
    ("pnl", "liquidity_weighted_pnl_gross", "Liquidity Weighted PNL Gross", ["dollar_volume"],
     ["liquidity_weighted_gross"], [], {}, _LIQUIDITY_WEIGHTED),
    ("pnl", "liquidity_weighted_pnl_idio", "Liquidity Weighted Idiosyncratic Returns", ["dollar_volume"],
     ["liquidity_weighted_idio"], [], {}, _LIQUIDITY_WEIGHTED),
    ("cost", "fee_rate", "Fee Rate", [], [], ["fee"], {}, {"rate": 0.001}),
    ("cost", "trading_cost", "Trading Cost", [], [], ["impact", "spread", "slippage", "fixed_fee"],
     {"lookback_param_keys": ["volatility_lookback", "adv_lookback"]}, _TRADING_COST),
]


def test_every_engine_entry_and_display_label_holds_its_documented_value():
    # The engines' defaults feed simulations whose callers read them as the
    # catalog's: a changed number, or an integer turned float, is a silent
    # change of every simulation that relies on the fallback.
    got = ib.build_engine_definitions(None)
    rows = [(g, e) for g in ("pnl", "cost") for e in got[g]]
    assert len(rows) == len(_TABLE)
    for (group, entry), (g, name, label, features, columns, breakdown, warmup, defaults) in zip(rows, _TABLE):
        assert group == g
        assert entry == {"registered_name": name, "name": name, "display_label": label, "engine_type": g,
                         "default_params": defaults, "required_liquidity_features": features,
                         "column_labels": columns, "breakdown_labels": breakdown, "warmup_metadata": warmup,
                         "available_in_v1": False}
        assert list(entry["default_params"]) == list(defaults)
        assert [type(v) for v in entry["default_params"].values()] == [type(v) for v in defaults.values()], name
    assert ib._DISPLAY_LABELS == {
        "clip_0_01": "Fixed 0.01 Clip", "clip_0_05": "Fixed 0.05 Clip", "clip_0_1": "Fixed 0.1 Clip",
        "push_weights_top_bucket_0_6_out_5_with_0_1_clip": "PushWeightsTopBucket0.6OutOf5With0.1Clip",
        "push_weights_top_bucket_0_8_out_5_with_0_1_clip": "PushWeightsTopBucket0.8OutOf5With0.1Clip",
        "market_demean": "Market Demean", "rescale": "Rescale"}
    assert ib._V1_PIPELINE_STAGE_NAMES == ("winsorization", "neutralization", "normalization")
    assert set(ib._RETIRED_PIPELINE_OPTIONS) == {("neutralization", "factor_neutralization")}
    # every labelled option shows its label as the entry's display label
    stage = {"name": "normalization", "options": list(ib._DISPLAY_LABELS)}
    labels = [e["display_label"] for e in ib.build_v1_pipeline_options(plain(transform_pipeline=[stage]))[
        "normalization"]]
    assert labels == list(ib._DISPLAY_LABELS.values())


def test_engine_results_are_fresh_copies():
    first = ib.build_engine_definitions(None)
    first["pnl"][1]["default_params"]["bucket_count"] = 99
    first["cost"].clear()
    again = ib.build_engine_definitions(None)
    assert again["pnl"][1]["default_params"]["bucket_count"] == 5 and len(again["cost"]) == 2
    assert ib._ENGINE_DEFINITIONS["pnl"][1]["default_params"]["bucket_count"] == 5
    assert "available_in_v1" not in ib._ENGINE_DEFINITIONS["pnl"][0]


P = "cycle_charter.allowed_pnl_engines"


@pytest.mark.parametrize(
    "charter,message",
    [
        ({"allowed_pnl_engines": []}, "cycle_charter.allowed_cost_engines is required"),
        ({"allowed_cost_engines": "fee_rate"}, "cycle_charter.allowed_pnl_engines is required"),
        (plain(allowed_cost_engines="fee_rate"), "cycle_charter.allowed_cost_engines must be a list"),
        (plain(allowed_pnl_engines="factor_decomposition"), f"{P} must be a list"),
        (plain(allowed_pnl_engines=[{"name": "a"}, {"name": "b"}, "factor_decomposition"]), f"{P}[2].name is required"),
        (plain(allowed_pnl_engines=[{"name": ""}]), f"{P}[0].name must be a non-empty value"),
        (plain(allowed_pnl_engines=[{"name": 0}]), f"{P}[0].name must be a non-empty value"),
    ],
)
def test_engine_refusals(charter, message):
    with pytest.raises(ValueError) as info:
        ib.build_engine_definitions(charter)
    assert str(info.value) == message


def test_allowed_pnl_names():
    entries = [types.SimpleNamespace(name="a"), {"name": 7}, {"name": "a"}]
    assert ib._allowed_pnl_names(plain(allowed_pnl_engines=entries)) == {"a", "7"}


def test_rebinding_the_module_tables_leaves_the_fallbacks_theirs():
    # In a child: before the fix each table was read after the rebinding had
    # freed it (a segmentation fault, or another object in its place).
    code = textwrap.dedent(
        """
        import gc, json
        from tallowmere.local_server import index_backstops as ib
        charter = {"transform_pipeline": [{"name": "neutralization", "options": ["market_demean",
                   "factor_neutralization", "zz"]}], "allowed_neutralization": ["zz"],
                   "allowed_pnl_engines": [{"name": "fee_rate"}], "allowed_cost_engines": ["fee_rate"]}

        def run():
            try:
                ib._read_field({}, "k", "cycle_charter")
            except ValueError as exc:
                missing = str(exc)
            return [ib.build_v1_pipeline_options(charter), ib.build_engine_definitions(charter), missing]

        before = run()
        for name in ("_MISSING", "_V1_PIPELINE_STAGE_NAMES", "_RETIRED_PIPELINE_OPTIONS", "_DISPLAY_LABELS",
                     "_ENGINE_DEFINITIONS"):
            setattr(ib, name, None)
        gc.collect()
        churn = [({"pnl": i}, ("a", "b", str(i)), frozenset([i]), object()) for i in range(5000)]
        print(json.dumps([before, run()]))
        """
    )
    package_root = os.path.dirname(os.path.dirname(tallowmere.__file__))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env={**os.environ, "PYTHONPATH": package_root})
    assert done.returncode == 0, done.stderr
    before, after = json.loads(done.stdout)
    assert after == before
    assert before[2] == "cycle_charter.k is required"


class Fields(collections.abc.Mapping):
    """A mapping that is not a dict."""

    def __init__(self, **fields):
        self._fields = fields

    def __getitem__(self, key):
        return self._fields[key]

    def __iter__(self):
        return iter(self._fields)

    def __len__(self):
        return len(self._fields)


class NamedFields(Fields):
    name = "normalization"  # an attribute, never read from a mapping


def test_mappings_that_are_not_dicts_are_read_by_key():
    step = Fields(name="latitudinal_clip", config=types.MappingProxyType({"max_limit": 0.1}))
    stage = Fields(name="normalization", options=("rescale", "clipped"),
                   option_configs=types.MappingProxyType({"clipped": Fields(composite=[step], weight=2)}))
    era = Fields(transform_pipeline=(stage,), allowed_normalization=("clipped",),
                 allowed_pnl_engines=[Fields(name="factor_decomposition")], allowed_cost_engines=("fee_rate",))
    got = ib.build_v1_pipeline_options(era)["normalization"]
    assert [(e["option_id"], e["rotation_sequence"], e["params"], e["available_in_v1"]) for e in got] == [
        ("rescale", [{"name": "rescale", "params": {}}], {}, False),
        ("clipped", [{"name": "latitudinal_clip", "params": {"max_limit": 0.1}}], {"weight": 2}, True)]
    assert {k for k, v in states(ib.build_engine_definitions(era)).items() if v} == {"factor_decomposition",
                                                                                     "fee_rate"}
    for charter, message in [
        (Fields(transform_pipeline=[NamedFields(options=[])]), "cycle_charter.transform_pipeline[0].name is required"),
        (Fields(transform_pipeline=Fields(a=1)), "cycle_charter.transform_pipeline must be a list"),
        (Fields(transform_pipeline=[Fields(name="normalization", options=Fields(a=1))], allowed_normalization=[]),
         "cycle_charter.transform_pipeline[0].options must be a list"),
    ]:
        with pytest.raises(ValueError) as info:
            ib.build_v1_pipeline_options(charter)
        assert str(info.value) == message
    with pytest.raises(ValueError) as info:
        ib.build_engine_definitions(Fields(allowed_pnl_engines=[NamedFields()], allowed_cost_engines=[]))
    assert str(info.value) == "cycle_charter.allowed_pnl_engines[0].name is required"
