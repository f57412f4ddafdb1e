"""The value records users hand around (payload records, era configuration
records, plan records): a shallow copy, a deep copy and a pickle each come
back as an equal record of the same class; a frozen record stays frozen in
every copy; a deep copy or a pickle shares no list, mapping or array with
the original."""

from __future__ import annotations

import copy
import dataclasses
import pathlib
import pickle
import sys

import numpy as np
import pytest

import tallowmere.cycle_charter as cc
import tallowmere.functions._kinded_forms as kf
from tallowmere.simulator_engine.lot_conductor import BatchPlan, SearchPlan

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "cycle_charter"))
from test_charter_record import build  # noqa: E402

COPIES = {
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
    "pickle": lambda r: pickle.loads(pickle.dumps(r)),
    "pickle-protocol-2": lambda r: pickle.loads(pickle.dumps(r, 2)),
}
DEEP = ("deepcopy", "pickle", "pickle-protocol-2")


def records():
    era = build(liquidity_features=[{"feature_name": "vol", "feature_hash": "h"}],
                allowed_pnl_engines=[{"name": "close_to_close", "overrides": {"fee": 2}}])
    return {
        "WindowSpec": kf.WindowSpec(1, 9, 3, 5),
        "ParamSpec": kf.ParamSpec("window", "int", 3, 1, 9, False, kf.WindowSpec(1, 9, 3, None)),
        "StateArray": kf.StateArray(np.array([1.0, np.nan, -0.0])),
        "StateMapping": kf.StateMapping({"sum": kf.StateArray(np.arange(3.0)), "head": kf.StateScalar(2)}),
        "StateSequence": kf.StateSequence((kf.StateScalar(1), kf.StateArray(np.ones(2)))),
        "ConfigEntry": kf.ConfigEntry("longitudinal_mean", 1, {"window": [3, 4]}),
        "Metaparameters": kf.Metaparameters({"alpha": {"normalization": "z"}}),
        "FunctionResult": kf.FunctionResult("f1", {"w": np.arange(3.0), "meta": {"k": [1]}}),
        "TargetInstrumentEntry": kf.TargetInstrumentEntry({"instrument_ids": [1, 2]}),
        "CostResult": kf.CostResult(np.arange(3.0), {"fee": np.ones(3)}),
        "Evidence": kf.Evidence({"checks": [{"name": "x", "passed": True}]}),
        "StageData": kf.StageData({"a": np.arange(2.0)}, {"b": {"c": [1]}}, {"d": [1]}),
        "EraIndexManifest": kf.EraIndexManifest(2, "era_index", {"signal_is": {"rows": [0, 9]}}, {}),
        "CycleCharter": era,
        "SignalPoolConfig": era.signal_pools[0],
        "StrategyPoolConfig": era.strategy_pools[0],
        "PnlEngineConfig": era.pnl_engines[0],
        "PnlEngineAllowlistEntry": era.allowed_pnl_engines[0],
        "LiquidityFeature": era.liquidity_features[0],
        "FeatureEvaluationConfig": era.feature_evaluation_config,
        "ThresholdSet": cc.ThresholdSet(sharpe_min=1.0, column_threshold_rules=[
            cc.ColumnThresholdRule(column="gross", stat="sharpe", min=0.5)]),
        "SearchPlan": SearchPlan(*range(9)),
        "BatchPlan": BatchPlan(*range(6)),
    }


def same(a, b):
    """Equal values, arrays compared element by element (NaN equal to NaN)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and np.array_equal(a, b, equal_nan=True)
    if dataclasses.is_dataclass(a):
        return all(same(getattr(a, f.name), getattr(b, f.name)) for f in dataclasses.fields(a))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b or (a != a and b != b)


def containers(value, found=None):
    """id -> each list, mapping, set or array reachable from `value`."""
    found = {} if found is None else found
    if id(value) in found:
        return found
    if isinstance(value, (list, dict, set, np.ndarray)):
        found[id(value)] = value
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        for f in dataclasses.fields(value):
            containers(getattr(value, f.name), found)
    elif isinstance(value, dict):
        for v in value.values():
            containers(v, found)
    elif isinstance(value, (list, tuple, set, frozenset)):
        for v in value:
            containers(v, found)
    return found


@pytest.mark.parametrize("how", COPIES)
@pytest.mark.parametrize("kind", list(records()))
def test_a_copied_record_is_an_equal_record_of_its_class(kind, how):
    record = records()[kind]
    twin = COPIES[how](record)
    assert type(twin) is type(record) and same(twin, record)
    if how in DEEP:
        shared = set(containers(twin)) & set(containers(record))
        assert not shared, [type(containers(record)[i]).__name__ for i in shared]


FROZEN = [k for k, r in records().items()
          if dataclasses.is_dataclass(r) and type(r).__dataclass_params__.frozen]


@pytest.mark.parametrize("how", COPIES)
@pytest.mark.parametrize("kind", FROZEN)
def test_a_frozen_record_stays_frozen_in_every_copy(kind, how):
    twin = COPIES[how](records()[kind])
    name = dataclasses.fields(twin)[0].name
    before = getattr(twin, name)
    with pytest.raises(dataclasses.FrozenInstanceError):
        setattr(twin, name, "changed")
    with pytest.raises(dataclasses.FrozenInstanceError):
        delattr(twin, name)
    assert getattr(twin, name) is before


def test_a_deep_copied_era_keeps_the_pools_derived_universe_and_changes_apart():
    era = records()["CycleCharter"]
    for how in DEEP:
        twin = COPIES[how](era)
        assert [p.valid_universe_rule_id for p in twin.signal_pools] == [2]
        twin.pnl_engines[0].params["fee"] = 99
        twin.signal_pools[0].universes.clear()
        assert era.pnl_engines[0].params["fee"] == 2 and set(era.signal_pools[0].universes) == {1, 2}
