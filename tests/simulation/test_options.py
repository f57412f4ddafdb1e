"""Entry points and their published signatures, universe and pool rules,
tracking statistics, the era's simulation options, transform stages."""

from __future__ import annotations

import enum
import inspect
import math
import sys
import types

import numpy as np
import pytest

from tallowmere import rehearse_alpha as ra
from tallowmere.errors import SdkRuntimeNotReadyError
from tallowmere.local_server import index_backstops
from tallowmere.quest_ledger import BacktestStats
from tallowmere.simulator_engine._types import TransformStage

from .sim_kit import POOL, charter, graph, make_world, stats


@pytest.fixture()
def world(tmp_path):
    w = make_world(tmp_path)
    yield w
    ra.init_rehearse_alpha(None, None, None, None, None, None)


# ------------------------------------------------------------------ entry points

def test_published_signatures():
    for fn, pool in ((ra.rehearse_alpha, "signal_pool_id"), (ra.simulate_strategy, "strategy_pool_id")):
        sig = inspect.signature(fn)
        assert list(sig.parameters) == ["graph", "universe_id", pool, "metaparameters", "include_correlation",
                                        "include_mi", "record", "return_series", "return_weights", "fail_fast"]
        p = sig.parameters
        assert p["universe_id"].default == "hltop100" and p[pool].kind is inspect.Parameter.KEYWORD_ONLY
        assert p[pool].default is inspect.Parameter.empty and p["fail_fast"].default is True
        assert sig.return_annotation is inspect.Signature.empty
        assert fn.__annotations__["return"] is ra.SimulationHandle
    assert ra.rehearse_alpha.__doc__ == "Evaluate a signal expression graph. Returns SimulationHandle immediately."


def test_entry_points_build_the_handle(world):
    h = ra.rehearse_alpha(graph(), signal_pool_id=POOL)
    assert (h._universe_id, h._expression_type, h._selected_pool_id, h._selected_pool_kind) == (
        "hltop100", "SIGNAL", POOL, "signal")
    h.result()
    h = ra.simulate_strategy({"type": "filtration", "node": "f"}, " hltop100 ", "strat")
    assert (h._universe_id, h._expression_type, h._selected_pool_id, h._selected_pool_kind) == (
        "hltop100", "STRATEGY", "strat", "strategy")
    h.result()
    with pytest.raises(TypeError):
        ra.rehearse_alpha()
    with pytest.raises(TypeError):
        ra.rehearse_alpha(graph(), signal_pool_id=POOL, nope=1)


@pytest.mark.parametrize("fn, args, kwargs, message", [
    (ra.rehearse_alpha, (), {}, "missing 1 required positional argument: 'graph'"),
    (ra.rehearse_alpha, tuple(range(11)), {}, "takes from 1 to 10 positional arguments but 11 were given"),
    (ra.rehearse_alpha, ({},), {"graph": {}}, "got multiple values for argument 'graph'"),
    (ra.rehearse_alpha, ({}, "hltop100", POOL, None), {"metaparameters": {}},
     "got multiple values for argument 'metaparameters'"),
    (ra.rehearse_alpha, ({},), {"signal_pool_ids": POOL}, "got an unexpected keyword argument 'signal_pool_ids'"),
    (ra.simulate_strategy, ({},), {"signal_pool_id": POOL}, "got an unexpected keyword argument 'signal_pool_id'"),
    (ra.effective_simulation_options, (), {}, "missing 1 required positional argument: 'cycle_charter'"),
    (ra.effective_simulation_options, ({"era_id": 1}, {}), {}, "takes 1 positional argument but 2 were given"),
    (ra.effective_simulation_options, ({},), {"cycle_charter": {}},
     "got multiple values for argument 'cycle_charter'"),
    (ra.effective_simulation_options, (), {"charter": {"era_id": 1}}, "got an unexpected keyword argument 'charter'"),
])
def test_bad_arguments_are_named_as_the_interpreter_names_them(fn, args, kwargs, message):
    # The binder's generic refusal named no wrong keyword and quoted the whole
    # graph; a mistyped pool keyword must be told plainly.
    with pytest.raises(TypeError) as ei:
        fn(*args, **kwargs)
    assert str(ei.value) == fn.__name__ + "() " + message


class _OwnStr(str):
    """Text whose str() tells of other text (it was taken for the universe id)."""

    def __str__(self):
        return "other"

    def strip(self, chars=None):
        return "other"


@pytest.mark.parametrize("given, expected", [
    (None, "hltop100"), ("", "hltop100"), ("   ", "hltop100"), (" HLtop ", "HLtop"), ("a.b", "a.b"),
    ("a b", "a b"), ("...", "..."), (7, "7"), (_OwnStr(" hl "), "hl"),
])
def test_universe_ids(given, expected):
    got = ra._resolve_simulation_universe_id(given)
    assert got == expected and type(got) is str


@pytest.mark.parametrize("given", [".", "..", " .. ", "a/b", "a\\b", "a\0b", _OwnStr("../x")])
def test_unsafe_universe_ids(given):
    with pytest.raises(ValueError) as err:
        ra._resolve_simulation_universe_id(given)
    assert str(err.value) == "universe_id must be a single safe path segment, got " + repr(given)


def test_the_universe_id_is_checked_before_the_pool_id():
    with pytest.raises(ValueError, match="single safe path segment"):
        ra.rehearse_alpha(graph(), "..")
    for bad in (None, "", 5):
        with pytest.raises(ValueError, match="^signal_pool_id must be a non-empty string$"):
            ra.rehearse_alpha(graph(), signal_pool_id=bad)
    assert ra._validate_selected_pool_id("  ", "x") == "  "
    assert [ra._selected_pool_field_name(t) for t in ("SIGNAL", None, "strategy", "STRATEGY")] == [
        "signal_pool_id", "signal_pool_id", "signal_pool_id", "strategy_pool_id"]


# ------------------------------------------------------------------ rule ids and pools

@pytest.mark.parametrize("value, expected", [
    (4, 4), ("4", 4), (" 4 ", 4), ("004", 4), (0, None), (-2, None), ("0", None), ("+4", None), ("-4", None),
    ("4.0", None), (4.0, None), (True, None), (False, None), (None, None), ("", None), ("9" * 5000, None),
])
def test_coerce_int_rule_id(value, expected):
    assert ra._coerce_int_rule_id(value) == expected


def test_universe_rule_ids_and_pool_thresholds():
    cc = {"universe_rules": {"hltop100": {"rule_id": "4"}, "zero": {"rule_id": 0}}}
    assert ra._resolve_universe_rule_id_for_sdk(cc, "hltop100") == 4
    assert ra._resolve_universe_rule_id_for_sdk(cc, "HLTOP100") is None
    assert ra._resolve_universe_rule_id_for_sdk(cc, "zero") is None
    assert ra._resolve_universe_rule_id_for_sdk({}, "hltop100") is None
    for retired in ({}, None):
        with pytest.raises(SdkRuntimeNotReadyError):
            ra._resolve_universe_rule_id_for_sdk(dict(cc, universes=retired), "hltop100")
    entry = {"signal_is_thresholds": {}}
    pool = {"universes": {4: entry}}
    assert ra._resolve_pool_universe_thresholds(pool, 4) is entry
    assert ra._resolve_pool_universe_thresholds(pool, 5) == {} and ra._resolve_pool_universe_thresholds(pool, None) == {}
    for universes in (None, [], {}):
        assert ra._resolve_pool_universe_thresholds({"universes": universes}, 4) == {}
    for key in ("hltop100", "4", True, 0):
        with pytest.raises(SdkRuntimeNotReadyError):
            ra._resolve_pool_universe_thresholds({"universes": {4: entry, key: entry}}, 4)


def test_pool_selection():
    cc = {"signal_pools": [{"name": "core", "v": 1}, {"name": "alt"}, {"name": "core", "v": 2}]}
    assert ra._selected_pool_config(cc, "SIGNAL", "core")["v"] == 2
    assert ra._selected_pool_config(era_cfg=cc, expression_type="SIGNAL", selected_pool_id="alt") == {"name": "alt"}
    assert ra._resolve_universe_rule_id_for_sdk(era_cfg={"universe_rules": {"u": {"rule_id": 3}}}, universe_id="u") == 3
    with pytest.raises(ValueError) as err:
        ra._selected_pool_config(cc, "SIGNAL", "x")
    assert str(err.value) == ("Unknown signal_pool_id 'x'. Available signal_pools: ['core', 'alt']. Valid "
                              "signal_pool_id values include: core, alt")
    for bad in ({}, {"signal_pools": []}, {"signal_pools": {"core": {}}}):
        with pytest.raises(ValueError, match="^cycle_charter must contain a 'signal_pools' key with at least one"):
            ra._selected_pool_config(bad, "SIGNAL", "core")
    with pytest.raises(ValueError, match="'strategy_pools'"):
        ra._selected_pool_config(cc, "STRATEGY", "core")
    for bad in ({}, {"signal_pool_name": ""}, {"signal_pool_name": 3}):
        with pytest.raises(ValueError) as err:
            ra._strategy_signal_pool_id(bad, "s1")
        assert str(err.value) == "Strategy pool 's1' must declare a linked signal pool via signal_pool_name."


def test_strategy_linkage():
    pool = {"name": "s1", "signal_pool_name": "core", "found_signal_ids": [1, 2]}
    meta = {"u1": {"signal_pool_id": "core"}, "17": {"signal_pool_id": "alt", "signal_id": "sig17"}}
    ra._validate_strategy_useful_signal_pools("s1", {}, None, None)  # nothing injected: nothing checked
    ra._validate_strategy_useful_signal_pools("s1", pool, ["u1", "u9"], meta)
    with pytest.raises(ValueError) as err:
        ra._validate_strategy_useful_signal_pools("s1", pool, ["u1", 17], meta)
    assert str(err.value) == ("Strategy pool 's1' is linked to signal pool 'core', but useful signal 'sig17' belongs "
                              "to signal pool 'alt'. Strategies may only reference useful signals from the same pool.")
    with pytest.raises(ValueError, match="must declare a linked signal pool"):
        ra._validate_strategy_useful_signal_pools("s1", {}, [], None)
    listed = [{"graph_hash": "x", "signal_id": "late"}, {"signal_id": "x"}]
    assert ra._metadata_for_signal_ref("x", listed) is listed[0]
    assert ra._metadata_for_signal_ref(17, [{"signal_id": "17"}]) is None
    assert ra._signal_ref_label(5, {"id": 42}) == 42
    assert ra._strategy_referenced_signal_ids([5], {"5": {"id": 42}}, pool) == ["42"]
    assert ra._strategy_referenced_signal_ids([], None, pool) == ["1", "2"]
    assert ra._strategy_referenced_signal_ids(None, None, {}) == []


def test_a_useful_signal_of_another_pool_fails_a_strategy_run(world):
    world.inject(useful_signals=["u1"], useful_signal_metadata={"u1": {"signal_pool_id": "alt"}})
    h = ra.simulate_strategy({"type": "filtration", "node": "f"}, strategy_pool_id="strat")
    with pytest.raises(ValueError, match="belongs to signal pool 'alt'"):
        h.result()
    world.inject(useful_signals=[], useful_signal_pool=[])
    h = ra.simulate_strategy({"type": "filtration", "node": "f"}, strategy_pool_id="strat")
    with pytest.raises(ValueError, match="^No useful signals match the filtration criteria"):
        h.result()


# ------------------------------------------------------------------ tracking statistics

@pytest.mark.parametrize("value, expected", [
    (3, 3.0), (2.5, 2.5), (" 2.5 ", 2.5), (True, 1.0), (None, 0.0), ("", 0.0), ("abc", 0.0), ([], 0.0),
    ({}, 0.0), (math.nan, 0.0), (math.inf, 0.0), ("-inf", 0.0),
])
def test_tracking_metric(value, expected):
    assert ra._tracking_metric(value) == expected
    if expected == 0.0:
        assert ra._tracking_metric(value, -1.0) == -1.0 and ra._tracking_metric(value, default=None) is None


def test_tracking_metric_overflow():
    with pytest.raises(OverflowError):
        ra._tracking_metric(10 ** 400)


def test_build_tracking_stats():
    s = stats(avg_turnover=0.2, delta_exposure=float("nan"), max_weight="0.3", custom_stats=None)
    per_column = {"portfolio_returns_sharpe": "1.5", "portfolio_returns_returns": float("nan"),
                  "gross_returns_sharpe": 9.0}
    rec = ra._build_tracking_stats(s, per_column, {"evaluation_pnl_columns": ["portfolio_returns", "gross_returns"]})
    assert isinstance(rec, BacktestStats)
    assert (rec.sharpe, rec.returns, rec.turnover, rec.delta_exposure, rec.max_weight, rec.correlation) == (
        1.5, 0.0, 0.2, 0.0, 0.3, 0.0)
    assert rec.liquidity_metrics == s.liquidity_metrics and rec.liquidity_metrics is not s.liquidity_metrics
    assert rec.custom_stats == {}
    for cc in ({}, {"evaluation_pnl_columns": None}, {"evaluation_pnl_columns": []}):
        assert ra._build_tracking_stats(s, per_column, cc).sharpe == 9.0
    del s.custom_stats
    with pytest.raises(AttributeError):
        ra._build_tracking_stats(s, None, {})


# ------------------------------------------------------------------ options

def era_charter():
    from tallowmere._platform_standin.fixture import fixture_cycle_charter

    return fixture_cycle_charter(1, "hltop100", 40, 5)


def test_effective_options_are_the_eras_own_catalogs():
    cc = era_charter()
    cc["universe_rules"] = {"b": {"rule_id": "12", "market_id": 0}, "a": {"rule_id": 5, "market_id": 2,
                                                                          "pool_id": "3"}}
    cc["allowed_universes"] = []
    out = ra.effective_simulation_options(cc)
    assert ra.effective_simulation_options(cycle_charter=cc) == out
    assert list(out) == ["universe_options", "pipeline_options", "engine_definitions"]
    assert out["universe_options"] == [{"id": "a", "rule_id": 5, "market_id": 2, "pool_id": 3},
                                       {"id": "b", "rule_id": 12}]
    assert out["pipeline_options"] == index_backstops.build_v1_pipeline_options(cc)
    assert out["engine_definitions"] == index_backstops.build_engine_definitions(cc)


def test_both_shapes_of_the_era_configuration_give_one_result():
    from tallowmere.cycle_charter import CycleCharter

    cc = era_charter()
    assert ra.effective_simulation_options(CycleCharter.from_dict(cc)) == ra.effective_simulation_options(cc)
    assert ra.effective_simulation_options(cc)["universe_options"] == [{"id": "hltop100", "rule_id": 10,
                                                                        "market_id": 1}]


def test_development_tree_modules_are_never_probed(tmp_path, monkeypatch):
    """Modules of the platform's development tree found on the path (the
    working directory, say) would run inside the client: they are not used."""
    for name in ("cycle_charter_v1_catalog", "src"):
        path = tmp_path / (name + ".py")
        path.write_text("raise RuntimeError('planted module imported')\n")
    (tmp_path / "simulator_engine").mkdir()
    (tmp_path / "simulator_engine" / "__init__.py").write_text("raise RuntimeError('planted module imported')\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    out = ra.effective_simulation_options(era_charter())
    assert out["pipeline_options"]["neutralization"]
    assert "cycle_charter_v1_catalog" not in sys.modules and "src" not in sys.modules


def test_universe_options():
    def opts(rules, allowed):
        return ra._universe_options({"universe_rules": rules, "allowed_universes": allowed})

    rules = {"b": {"rule_id": 1}, "a": {"rule_id": 2}, "B": {"rule_id": 3}}
    assert [o["id"] for o in opts(rules, None)] == ["B", "a", "b"]
    assert [o["id"] for o in opts({10: {"rule_id": 1}, 9: {"rule_id": 2}}, [])] == ["10", "9"]
    assert [o["rule_id"] for o in opts({"a": {"rule_id": 7}, "b": {"rule_id": 3}, "c": {"rule_id": 5}},
                                       ["7", 3, True, 0, None])] == [7, 3]
    assert opts({"x": {"rule_id": 0}, "y": {"rule_id": True}, "z": [1], "w": {}}, []) == []
    assert opts([("a", {"rule_id": 1})], []) == []
    assert len(opts({"a": {"rule_id": 1}, "b": {"rule_id": 1}}, [])) == 2


def test_universe_options_hold_plain_integers():
    class Rule(enum.IntEnum):
        TOP = 10
        MARKET = 2

    cc = era_charter()
    cc["universe_rules"] = {"hltop100": {"rule_id": Rule.TOP, "market_id": Rule.MARKET, "pool_id": Rule.TOP}}
    cc["allowed_universes"] = []
    (option,) = ra.effective_simulation_options(cc)["universe_options"]
    assert option == {"id": "hltop100", "rule_id": 10, "market_id": 2, "pool_id": 10}
    assert [type(option[k]) for k in ("rule_id", "market_id", "pool_id")] == [int, int, int]

    class Told(int):  # its own int() tells of another number; the option keeps the value
        def __int__(self):
            return 97

    cc["universe_rules"] = {"hltop100": {"rule_id": Told(10), "market_id": Told(2)}}
    cc["allowed_universes"] = [10]
    (option,) = ra.effective_simulation_options(cc)["universe_options"]
    assert option == {"id": "hltop100", "rule_id": 10, "market_id": 2}
    assert [type(option[k]) for k in ("rule_id", "market_id")] == [int, int]



class _Universe(str, enum.Enum):
    TOP = "hltop100"


@pytest.mark.parametrize("name, expected", [
    (_Universe.TOP, "hltop100"),  # str() gives '_Universe.TOP', which no simulation call resolves
    (_OwnStr("hl"), "hl"),
    (np.str_("hl"), "hl"),
    (10, "10"),
])
def test_a_universe_option_is_named_by_its_text_key_as_it_stands(name, expected):
    rules = {name: {"rule_id": 4}}
    (option,) = ra._universe_options({"universe_rules": rules, "allowed_universes": []})
    assert option == {"id": expected, "rule_id": 4} and type(option["id"]) is str
    if isinstance(name, str):
        assert ra._resolve_universe_rule_id_for_sdk({"universe_rules": rules}, option["id"]) == 4


# ------------------------------------------------------------------ stages and rescale

def test_stage_fields():
    stage = {"name": "normalization", "default": None}
    assert ra._stage_value(stage, "name") == "normalization"
    assert ra._stage_value(stage, "default", "x") is None and ra._stage_attr({}, key="name", default=3) == 3
    record = TransformStage(name="n", options=["a"], default="a") if _takes_options() else types.SimpleNamespace(
        name="n", default="a")
    assert ra._stage_value(record, "default") == "a" and ra._stage_value(types.SimpleNamespace(), "default", 1) == 1
    s = {"name": "normalization", "default": "rescale"}
    assert ra._resolved_stage_option(s, {"normalization": "latitudinal_rank"}) == "latitudinal_rank"
    assert ra._resolved_stage_option(s, {"normalization": None}) is None
    for meta in ({}, None, {"other": "x"}, [("normalization", "x")]):
        assert ra._resolved_stage_option(s, meta) == "rescale"


def _takes_options():
    try:
        TransformStage(name="n", options=["a"], default="a")
        return True
    except TypeError:
        return False


@pytest.mark.parametrize("option, config, expected", [
    ("rescale", None, True), ("l1_resize", None, True), ("RESCALE", None, False),
    ("latitudinal_rank", {"rotation": "l1_resize"}, True),
    ("x", {"rotation": "", "transform": "rescale"}, True),
    ("x", {"rotation": "latitudinal_rank", "transform": "rescale"}, False),
    ("market_demean", {"composite": ["latitudinal_clip", "rescale"]}, True),
    ("x", {"composite": [{"name": "latitudinal_clip"}, {"rotation": "latitudinal_resize"}]}, True),
    ("x", {"composite": ("l1_resize",)}, True),
    ("x", {"composite": [{"name": "latitudinal_clip", "rotation": "rescale"}]}, False),
    ("x", {"composite": "rescale"}, False), ("x", {"composite": {"rescale"}}, False), ("x", ["rescale"], False),
])
def test_option_uses_rescale(option, config, expected):
    assert ra._option_uses_rescale(option, config) is expected


def test_pipeline_applies_rescale():
    pipeline = [{"name": "neutralization", "default": "market_demean"},
                {"name": "normalization", "default": "latitudinal_resize"}]
    assert ra._pipeline_applies_rescale(pipeline, None) is True
    assert ra._pipeline_applies_rescale(pipeline, {"normalization": None}) is False
    assert ra._pipeline_applies_rescale(None, {}) is False and ra._pipeline_applies_rescale([], {}) is False
    composite = [{"name": "n", "default": "market_demean", "option_configs": {"market_demean": {"composite": ["rescale"]}}}]
    assert ra._pipeline_applies_rescale(composite, {}) is True
    assert ra._pipeline_applies_rescale(composite, {"n": "latitudinal_rank"}) is False


def test_finalize_rescaled_weights():
    np.testing.assert_array_equal(ra._finalize_rescaled_weights([[1, -3], [0, 0]]), [[0.25, -0.75], [0.0, 0.0]])
    v = ra._finalize_rescaled_weights([2, 2])
    assert v.shape == (2,) and list(v) == [0.5, 0.5]
    np.testing.assert_array_equal(ra._finalize_rescaled_weights([[np.nan, 1], [np.inf, -np.inf]]),
                                  [[0.0, 1.0], [0.0, 0.0]])
    assert ra._finalize_rescaled_weights(5).shape == () and math.isnan(ra._finalize_rescaled_weights(np.nan))
    cube = np.ones((2, 2, 2))
    cube[0, 0, 0] = np.nan
    out = ra._finalize_rescaled_weights(cube)
    assert out[0, 0, 0] == 0.0 and out[1, 1, 1] == 1.0
    assert ra._finalize_rescaled_weights(np.empty((0, 3))).shape == (0, 3)
    src = np.array([[1.0, 3.0], [2.0, 2.0]])
    t = ra._finalize_rescaled_weights(src.T)
    assert t.flags.c_contiguous and src[0, 0] == 1.0
