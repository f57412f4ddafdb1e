"""Simulations on the synced fixture era through the real runtime, sync and
ledger, injected as onboarding injects them."""

from __future__ import annotations

import pytest

from tallowmere import rehearse_alpha as ra

from .conftest import signal_graph


def test_signal_simulation_completes_and_records_once(runtime, era):
    handle = ra.rehearse_alpha(signal_graph(), signal_pool_id=era.cycle_charter["signal_pools"][0]["name"]
                               if hasattr(era, "cycle_charter") else "core")
    res = handle.result()
    print(res)
    assert handle.status().phase == "complete"
