"""Validation and universe masks fed by a real era configuration record."""
import types

import numpy as np
import pytest

from tallowmere import cycle_charter as cc
from tallowmere.roster_veil import build_mask, project_weights
from tallowmere.simulator_engine import dag_inspector as di
from tallowmere.simulator_engine._types import ExpressionType as ET


def charter(**overrides):
    base = dict(
        era_id=4, state="active", signal_is_start="2024-01-01", signal_os_start="2024-06-01",
        strategy_is_start="2024-09-01", strategy_os_start="2025-01-01", strategy_os_end="2025-03-01",
        base_rate=0.01, factor_model_version_ids=[1],
        pnl_engines=[{"name": "close", "registered_name": "close_to_close", "params": {"fee": 1, "keep": 0}}],
        signal_pools=[{"name": "alpha", "universes": {"1": {}, "2": {}}}],
        strategy_pools=[{"name": "alpha", "signal_pool_name": "alpha", "universes": {"2": {}}}],
        quality_score_preset="q", max_depth=2, max_node_count=50, annualization_factor=525600,
        returns_feature_hash="ret", useful_multiplier=1.0, strategy_useful_multiplier=1.5,
        tallow_price=0.2, allowed_cost_engines=[],
        era_universe_mapping={1: {"instrument_ids": [30, 10]}, 2: {"instrument_ids": [10, 20, 30, 40]}},
    )
    base.update(overrides)
    return cc.CycleCharter.from_dict(base)


def test_peers_are_bound_at_load():
    assert di.CycleCharter is cc.CycleCharter
    from tallowmere.simulator_engine._directory_contracts import ParamProtocol
    assert di.ParamProtocol is ParamProtocol


def test_validator_config_reads_the_charter_limits():
    record = charter()
    cfg = di.ValidatorConfig(record, {"sharpe": "float"}, ["gross_returns"])
    assert (cfg.max_depth, cfg.max_node_count, cfg.buffer_duration_minutes) == (2, 50, 20160)
    registry = types.SimpleNamespace(
        has=lambda name: name == "neg",
        get_entry=lambda name: types.SimpleNamespace(function_type="rotation", stateful=False,
                                                     param_schema=[{"name": "x", "type": "data"}]))
    insp = di.DagInspector(registry, ["close"], ["mean"], cfg)
    leaf = {"type": "feature", "node": "close"}
    ok = {"type": "rotation", "node": "neg", "children": [{"type": "rotation", "node": "neg", "children": [leaf]}]}
    assert insp.validate(ok, ET.SIGNAL) is ok
    with pytest.raises(di.GraphStructureError, match="^Graph depth 3 exceeds limit 2$"):
        insp.validate({"type": "rotation", "node": "neg", "children": [ok]}, ET.SIGNAL)


def test_mask_from_the_charter_mapping():
    record = charter()
    mask = build_mask(1, 2, record)
    assert mask["pairs"] == ((0, 2), (1, 0))
    np.testing.assert_array_equal(project_weights([1.0, 2.0], mask), [2.0, np.nan, 1.0, np.nan])


@pytest.mark.parametrize("blocked", ["tallowmere.cycle_charter",
                                     "tallowmere.simulator_engine._directory_contracts"])
def test_a_failing_peer_import_fails_the_load(blocked):
    import os
    import subprocess
    import sys

    code = ("import sys; sys.modules[%r] = None\n"
            "try:\n    import tallowmere.simulator_engine.dag_inspector\n"
            "except ImportError:\n    print('refused')\n") % blocked
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)), timeout=120)
    assert out.stdout.strip() == "refused", out.stderr
