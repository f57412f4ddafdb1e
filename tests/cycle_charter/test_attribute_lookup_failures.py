"""The era configuration's shape checks (ids that must be iterable, a rule
map that must offer items()): a lookup that fails with an interrupt, an exit
or a failing property reaches the caller instead of being reported as the
wrong shape."""

from __future__ import annotations

import pytest

import tallowmere.cycle_charter as cc
from interrupt_kit import FAILURES, armed, failing_read


def pool(name, rule_id):
    p = cc.SignalPoolConfig(name)
    object.__setattr__(p, "valid_universe_rule_id", rule_id)
    return p


@pytest.mark.parametrize("exc", FAILURES)
def test_a_failing_lookup_is_not_a_shape_error(exc):
    # was: ValueError "... instrument_ids must be an iterable of ids; got ..."
    ids = armed(failing_read(object, "__iter__", exc))
    with pytest.raises(exc):
        cc._instrument_ids_from_mapping_entry("L", {"instrument_ids": ids})
    # was: ValueError "valid_universe_id requires a named universe rule ..."
    rules = armed(failing_read(object, "items", exc))
    with pytest.raises(exc):
        cc.valid_universe_id_for_signal_pool({"signal_pools": [pool("a", 3)], "universe_rules": rules}, "a")


def test_the_plain_shapes_answer_as_before():
    with pytest.raises(ValueError, match=r"^CycleCharter L instrument_ids must be an iterable of ids; got int$"):
        cc._instrument_ids_from_mapping_entry("L", {"instrument_ids": 5})
    era = {"signal_pools": [pool("a", 3)], "universe_rules": [{"rule_id": 3}]}
    with pytest.raises(ValueError, match=r"^valid_universe_id requires a named universe rule for rule_id=3$"):
        cc.valid_universe_id_for_signal_pool(era, "a")
    assert cc.valid_universe_id_for_signal_pool({**era, "universe_rules": {"large": {"rule_id": 3}}}, "a") == "large"
