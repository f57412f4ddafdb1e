"""The records inside a whole era configuration built from a plain payload."""

from __future__ import annotations

import copy

import pytest

import tallowmere.cycle_charter as cc

pytestmark = pytest.mark.skipif(not hasattr(cc, "CycleCharter"), reason="the era record is bound by the module core")

MAPPING = {1: {"instrument_ids": [1, 2, 3]}, "2": {"instrument_ids": [2, 3]}, 3: {"instrument_ids": [7]}}


def era(**overrides):
    d = {name: None for name in cc._required_cycle_charter_field_names()}
    d.update(
        era_id=3, state="active", factor_model_version_ids=[], allowed_cost_engines=[],
        pnl_engines=[{"name": "gross"}], cost_engines=[{"name": "fees", "params": {"bps": 1}}],
        signal_pools=[{"name": "alpha", "universes": {"1": None, "2": {"signal_is_thresholds": {"sharpe_min": 1}}}},
                      {"name": "beta", "universes": {"2": None}}],
        strategy_pools=[{"name": "s", "signal_pool_name": "alpha", "universes": {"2": None}}],
        era_universe_mapping=MAPPING, universe_rules={"large": {"rule_id": 1}, "mid": {"rule_id": "2"}},
    )
    d.update(overrides)
    return d


def test_plain_payload_becomes_typed_records():
    payload = era()
    before = copy.deepcopy(payload)
    r = cc.coerce_cycle_charter_at_consumer_boundary(payload)
    alpha, beta = r.signal_pools
    assert isinstance(alpha, cc.SignalPoolConfig) and alpha.universes[2].signal_is_thresholds.sharpe_min == 1
    assert (alpha.valid_universe_rule_id, beta.valid_universe_rule_id) == (1, 2)
    assert r.strategy_pools == [cc.StrategyPoolConfig("s", "alpha", {2: cc.PoolUniverseConfig()})]
    assert r.pnl_engines == [cc.PnlEngineConfig("gross", "gross")]
    assert r.cost_engines == [cc.CostEngineConfig("fees", "fees", {"bps": 1})]
    assert cc.valid_universe_ids_for_signal_pools(r) == ["large", "mid"]
    assert cc.universe_rule_id_for_valid_universe_id(r, "mid") == 2
    assert payload == before
    assert cc._SIGNAL_POOL_CONFIG_ERA_UNIVERSE_MAPPING.get() is None


def test_era_mapping_reset_after_a_failed_derivation():
    bad = era(signal_pools=[{"name": "alpha", "universes": {"1": None, "3": None}}], strategy_pools=[])
    with pytest.raises(ValueError, match="^CycleCharter signal pool 'alpha' universe_rule_id 3 must be a strict subset"):
        cc.coerce_cycle_charter_at_consumer_boundary(bad)
    assert cc._SIGNAL_POOL_CONFIG_ERA_UNIVERSE_MAPPING.get() is None


def test_carried_derived_field_checked_at_the_boundary():
    pools = [{"name": "alpha", "universes": {"1": None}, "valid_universe_rule_id": 1}]
    r = cc.coerce_cycle_charter_at_consumer_boundary(era(signal_pools=pools, strategy_pools=[]))
    assert r.signal_pools[0].valid_universe_rule_id == 1
    # the record recomputes the field from its own mapping, whatever the producer carried
    pools[0]["valid_universe_rule_id"] = 9
    r = cc.coerce_cycle_charter_at_consumer_boundary(era(signal_pools=pools, strategy_pools=[]))
    assert r.signal_pools[0].valid_universe_rule_id == 1


def test_missing_fields_reported_before_anything_is_built():
    d = era()
    del d["tallow_price"], d["state"]
    with pytest.raises(cc.MissingCycleCharterFieldsError) as err:
        cc.coerce_cycle_charter_at_consumer_boundary(d)
    assert err.value.missing == ("state", "tallow_price") and err.value.era_id == 3


def test_allowlist_names_of_a_built_era():
    r = cc.coerce_cycle_charter_at_consumer_boundary(era(allowed_pnl_engines=[{"name": "gross", "overrides": {"k": 1}}]))
    assert cc.allowed_pnl_engine_names(r) == ["gross"]
    assert r.pnl_engines[0].params == {"k": 1}
