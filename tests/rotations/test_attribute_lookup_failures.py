"""Attribute lookups of the event trade snapshot and the window kernels'
sorted-window rebuild: an interrupt, an exit or a failing property raised by
the lookup reaches the caller instead of reading as a missing attribute."""

from __future__ import annotations

import pytest

from interrupt_kit import FAILURES, armed, failing_read
from tallowmere.functions.rotations.event import trade as tr
from tallowmere.functions.rotations.longitudinal import span_kernels as sk


@pytest.mark.parametrize("exc", FAILURES)
def test_trade_snapshot_passes_on_a_failing_copy_lookup(exc):
    op = tr.EventTradeOnTriggerPeriods(2, N_alloc=3)
    kept = op._prev_trigger
    # A value whose `copy` lookup fails was stored as it is, the snapshot
    # then sharing it with the instance.
    op._prev_trigger = armed(failing_read(object, "copy", exc))
    with pytest.raises(exc):
        op.get_state()
    op._prev_trigger = kept
    assert op.get_state()["prev_trigger"] is not kept


@pytest.mark.parametrize("exc", FAILURES)
@pytest.mark.parametrize("attr", ["_sorted_data", "_valid_ring"])
def test_sorted_window_rebuild_passes_on_a_failing_lookup(exc, attr):
    # A failing lookup of a ring or sorted array read as "no sorted window",
    # and the rebuild silently left the stale sorted copy in place.
    cls = failing_read(sk.LongitudinalMedianRatio, attr, exc)
    op = cls(3, 2)
    op._ring[:, 0] = [2.0, 1.0, 2.0]
    op._valid_ring[:, 0] = 1
    op._sorted_data[:] = 9.0
    cls.armed = True
    with pytest.raises(exc):
        op._rebuild_sorted_window()
    op._rebuild_sorted_window()
    assert op._sorted_data.tolist() == [[1.0, 2.0, 2.0], [0.0, 0.0, 0.0]]
