"""Era configuration access, the search universe id and the thresholds."""

from __future__ import annotations

import decimal
import enum
import math
import types

import numpy as np
import pytest

import tallowmere.cycle_charter as cc
import tallowmere.quest_blueprints as qb
from tallowmere.errors import SdkRuntimeNotReadyError


def charter_record(**overrides):
    base = dict(
        era_id=4, state="active", signal_is_start="2024-01-01", signal_os_start="2024-06-01",
        strategy_is_start="2024-09-01", strategy_os_start="2025-01-01", strategy_os_end="2025-03-01",
        base_rate=0.01, factor_model_version_ids=[1], pnl_engines=[],
        signal_pools=[{"name": "alpha", "universes": {"1": {}}}, {"name": "beta", "universes": {"1": {}}}],
        strategy_pools=[], quality_score_preset="q", max_depth=5, max_node_count=50, annualization_factor=525600,
        returns_feature_hash="ret", useful_multiplier=1.0, strategy_useful_multiplier=1.5, tallow_price=0.2,
        allowed_cost_engines=[], era_universe_mapping={1: {"instrument_ids": [1]}},
    )
    base.update(overrides)
    return cc.CycleCharter.from_dict(base)


class Obj:
    def __init__(self, _data=None, **attrs):
        if _data is not None:
            self._data = _data
        self.__dict__.update(attrs)


# ------------------------------------------------------------------ era configuration access


def test_lookup_field_and_raw_dict_forms():
    assert qb._cycle_charter_lookup(None, "x", 5) == 5 and qb._cycle_charter_field(None, "x", 5) == 5
    mapping = {"k": None}
    assert qb._cycle_charter_field(mapping, "k", 5) is None
    assert qb._cycle_charter_field(mapping, "absent", 5) == 5
    assert qb._cycle_charter_raw_dict(mapping) is mapping
    obj = Obj(_data={"k": "raw"}, k=None)
    assert qb._cycle_charter_field(obj, "k") == "raw" and qb._cycle_charter_lookup(obj, "k", 1) is None
    assert qb._cycle_charter_raw_dict(obj) is obj._data
    assert qb._cycle_charter_raw_dict(Obj(_data=[1])) == {}
    record = charter_record()
    assert qb._cycle_charter_raw_dict(record) == {}
    pools = qb._cycle_charter_field(record, "signal_pools")
    assert [p.name for p in pools] == ["alpha", "beta"] and pools is record.signal_pools
    assert qb._cycle_charter_field(record, "no_such_field", "d") == "d"


def test_pool_readers():
    assert qb._pool_field({"a": None}, "a", 1) is None and qb._pool_field({}, "a", 1) == 1
    assert qb._pool_field(None, "a", 2) == 2 and qb._pool_field(Obj(a=3), "a") == 3
    for pool in ({"name": ""}, {"name": 3}, {"id": "x"}, None, Obj()):
        assert qb._pool_id_from_config_entry(pool) is None
    assert qb._pool_id_from_config_entry({"name": " a "}) == " a "
    assert qb._pool_id_from_config_entry(Obj(name="n")) == "n"


def test_signal_pools_and_selection():
    a, b = {"name": "a"}, {"name": "b"}
    cfg = {"signal_pools": (a, b)}
    got = qb._signal_pools_from_cycle_charter(cfg)
    assert got == [a, b] and type(got) is list and got[0] is a
    assert qb._signal_pools_from_cycle_charter({"signal_pools": {"a": a}}) == []
    assert qb._selected_signal_pool_from_cycle_charter(cfg, "b") is b
    for pool_id in ("zz", None, ""):
        assert qb._selected_signal_pool_from_cycle_charter(cfg, pool_id) is a
    assert qb._selected_signal_pool_from_cycle_charter({}, "a") is None
    record = charter_record()
    assert qb._selected_signal_pool_from_cycle_charter(record, "beta").name == "beta"


@pytest.mark.parametrize("cfg, expected", [
    ({"signal_pool_id": "cfg", "signal_pools": [{"name": "a"}]}, "cfg"),
    ({"signal_pool_id": "", "signal_pools": [{"name": "a"}]}, "a"),
    ({"signal_pool_id": 3, "signal_pools": [{"name": ""}, {"name": "b"}]}, "b"),
    ({"signal_pools": [{"name": None}]}, None),
    (None, None),
    (Obj(signal_pools=[], _data={"signal_pools": [{"name": "raw"}]}), "raw"),
    (Obj(_data={"signal_pool_id": "hidden"}), None),
])
def test_first_signal_pool_id(cfg, expected):
    assert qb._first_signal_pool_id_from_cycle_charter(cfg) == expected


def test_empty_attribute_pools_versus_raw_pools():
    obj = Obj(signal_pools=[], _data={"signal_pools": [{"name": "raw"}]})
    assert qb._signal_pools_from_cycle_charter(obj) == []
    assert qb._first_signal_pool_id_from_cycle_charter(obj) == "raw"


# ------------------------------------------------------------------ universe id


@pytest.mark.parametrize("value, expected", [
    (12, 12), (12.9, 12), (" 12 ", 12), (-0.5, 0), (True, 1), (-1, None), (None, None), ("1.5", None), ([1], None),
    (math.nan, None), ("0", 0),
])
def test_coerce_search_rule_id(value, expected):
    assert qb._coerce_search_rule_id(value) == expected


def test_coerce_infinite_rule_id_propagates_overflow():
    with pytest.raises(OverflowError):
        qb._coerce_search_rule_id(math.inf)


@pytest.mark.parametrize("entry, expected", [
    ({"rule_id": 0}, None), ({"rule_id": 0, "universe_rule_id": 4}, 4), (Obj(universe_rule_id=3), 3),
    ({"rule_id": "0"}, 0), (Obj(rule_id=7), 7),
])
def test_rule_id_from_universe_entry(entry, expected):
    assert qb._search_rule_id_from_universe_entry(entry) == expected


def test_candidates():
    cfg = {"universes": {"A": {"rule_id": 5}, "default": {"rule_id": 1}, 7: {"rule_id": 2}},
           "universe_rules": {"A": {"rule_id": 5}, "B": {"universe_rule_id": "x"}}}
    assert qb._search_universe_candidates_from_cycle_charter(cfg) == [("A", 5), ("7", 2), ("B", None)]
    listed = {"universes": [{"id": "", "name": "A", "rule_id": 1}, Obj(id="R"), {"id": 3}, {"id": "A", "rule_id": 2}]}
    assert qb._search_universe_candidates_from_cycle_charter(listed) == [("A", 1), ("A", 2)]
    assert qb._search_universe_candidates_from_cycle_charter({"universes": ({"id": "A"},)}) == []
    obj = Obj(universe_rules={"attr": {"rule_id": 1}}, _data={"universe_rules": {"raw": {"rule_id": 2}}})
    assert qb._search_universe_candidates_from_cycle_charter(obj) == [("raw", 2)]



class _Universe(str, enum.Enum):
    TOP = "hltop100"


class _OwnStrName(str):
    def __str__(self):
        return "other"


@pytest.mark.parametrize("key, name", [
    (_Universe.TOP, "hltop100"),    # str() gives '_Universe.TOP', a universe the era does not have
    (_OwnStrName("hl"), "hl"),
    (np.str_("hl"), "hl"),
    ("hl", "hl"),
    (7, "7"),
])
def test_a_text_key_names_its_universe_as_it_stands(key, name):
    for field in ("universes", "universe_rules"):
        got = qb._search_universe_candidates_from_cycle_charter({field: {key: {"rule_id": 5}}})
        assert got == [(name, 5)] and type(got[0][0]) is str
        derived = qb._derive_search_universe_id({field: {key: {"rule_id": 5}}}, "cfg")
        assert derived == name and type(derived) is str


TWO = {"universes": {"A": {"rule_id": 1}, "B": {"rule_id": 2}}}
TWICE = {"universes": [{"id": "A", "rule_id": 1}, {"id": "A", "rule_id": 2}]}


@pytest.mark.parametrize("cfg, configured, expected", [
    ({"universes": {"A": {"rule_id": 5}}}, "other", "A"),
    ({**TWO, "allowed_universes": [2]}, None, "B"),
    ({**TWO, "allowed_universes": ["2"]}, None, "B"),
    ({**TWO, "allowed_universes": (2,)}, "cfg", "cfg"),
    ({**TWO, "allowed_universes": [1, 2], "era_universes": [{"rule_id": 1}]}, None, "A"),
    ({**TWO, "allowed_universes": [1, 2]}, "cfg", "cfg"),
    ({"valid_universe_id": "V", "universe_id": "U", **TWO}, "cfg", "V"),
    ({"valid_universe_id": "", "universe_id": "U"}, "cfg", "U"),
    ({}, "cfg", "cfg"),
    # One name under two rule ids is two candidates: a narrowing that keeps both
    # matches it twice, which is not unique, and neither is the candidate list.
    ({**TWICE, "allowed_universes": [1, 2]}, "cfg", "cfg"),
    ({**TWICE, "allowed_universes": [1, 2], "era_universes": [{"rule_id": 2}]}, "cfg", "A"),
    (TWICE, "cfg", "cfg"),
])
def test_derive_search_universe_id(cfg, configured, expected):
    assert qb._derive_search_universe_id(cfg, configured) == expected


@pytest.mark.parametrize("cfg", [{}, TWO, None])
def test_derive_search_universe_id_refuses(cfg):
    with pytest.raises(SdkRuntimeNotReadyError) as info:
        qb._derive_search_universe_id(cfg)
    assert str(info.value) == "search era config does not define a universe id"


def test_era_universe_overrides_the_configured_one():
    assert qb._derive_search_universe_id({"universe_id": "era"}, configured_valid_universe_id="mine") == "era"


# ------------------------------------------------------------------ thresholds


def test_resolve_thresholds():
    given = {"sharpe_min": 1}
    resolved = qb._resolve_search_thresholds(given, {"thresholds": {"x": 1}})
    assert resolved == given and resolved is not given
    given["late"] = 2
    assert "late" not in resolved
    assert qb._resolve_search_thresholds({}, None) == {}
    assert qb._resolve_search_thresholds(None, {"thresholds": {"a": 1}}) == {"a": 1}
    assert qb._resolve_search_thresholds(None, Obj(thresholds={"b": 2})) == {"b": 2}


@pytest.mark.parametrize("thresholds, charter, message", [
    ([1], None, "SearchContext thresholds must be a dict"),
    (types.MappingProxyType({}), None, "SearchContext thresholds must be a dict"),
    (None, {}, "SearchContext thresholds must be provided"),
    (None, {"thresholds": [1]}, "SearchContext thresholds must be provided"),
    (None, Obj(), "SearchContext thresholds must be provided"),
    (None, Obj(thresholds=None), "SearchContext thresholds must be provided"),
    (None, None, "SearchContext thresholds must be provided"),
])
def test_resolve_thresholds_refusals(thresholds, charter, message):
    with pytest.raises(ValueError) as info:
        qb._resolve_search_thresholds(thresholds, charter)
    assert str(info.value) == message


def test_threshold_accessors():
    t = {"sharpe_min": 1, "nan": math.nan, "flag": True, "none": None}
    assert qb._require_search_threshold(t, "sharpe_min") == 1 and type(qb._require_search_threshold(t, "sharpe_min")) is int
    assert math.isnan(qb._require_search_threshold(t, "nan"))
    with pytest.raises(ValueError) as info:
        qb._require_search_threshold(t, "turnover_max")
    assert str(info.value) == "SearchContext thresholds missing required threshold 'turnover_max'"
    with pytest.raises(ValueError) as info:
        qb._require_search_threshold(t, "flag")
    assert str(info.value) == "SearchContext threshold 'flag' must be numeric"
    assert qb._search_threshold_or_default(t, "abs_weight_sum_mean_min", -math.inf) == -math.inf
    with pytest.raises(ValueError, match="^SearchContext threshold 'none' must be numeric$"):
        qb._search_threshold_or_default(t, "none", -math.inf)


@pytest.mark.parametrize("value, usable", [
    (math.inf, True), (-0.0, True), (10 ** 400, True),
    (np.float64(1.0), False), (np.int64(1), False), (decimal.Decimal("1"), False), ("1.5", False),
])
def test_a_threshold_is_a_plain_int_or_float(value, usable):
    # Handed back as stored when usable; any other numeric type is refused by name.
    if usable:
        assert qb._require_search_threshold({"sharpe_min": value}, "sharpe_min") is value
    else:
        with pytest.raises(ValueError, match="^SearchContext threshold 'sharpe_min' must be numeric$"):
            qb._search_threshold_or_default({"sharpe_min": value}, "sharpe_min", -math.inf)
