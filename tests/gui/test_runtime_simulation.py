"""The GUI runtime over the real simulation module, on the fixture era synced
from the platform stand-in and injected as onboarding injects it: a backtest
job over HTTP completes with the runtime's statistics."""

from __future__ import annotations

import os
import time

import pytest

ra = pytest.importorskip("tallowmere.rehearse_alpha", reason="the simulation module is not built in this tree")

from tallowmere import auth  # noqa: E402
from tallowmere._platform_standin import DEFAULT_INVITE_CODE, PlatformState, StandinServer, build_fixture_era  # noqa: E402
from tallowmere._runtime import runtime_module_sources  # noqa: E402
from tallowmere.gui.runtime import GuiRuntime  # noqa: E402

KEY = "0x" + "5e" * 32
FEATURE = "feature_volume_spot_2f93b6"


def graph():
    mean = {"type": "rotation", "node": "longitudinal_mean",
            "children": [{"type": "feature", "node": FEATURE}, {"type": "int", "node": 5}]}
    return {"type": "rotation", "node": "latitudinal_rank", "children": [mean]}


@pytest.fixture()
def injected(tmp_path, monkeypatch):
    from tallowmere import bot_enrolment

    era = build_fixture_era(tmp_path / "era1", modules=runtime_module_sources())
    state = PlatformState()
    state.publish_era(era)
    with StandinServer(state) as server:
        monkeypatch.setenv("SSL_CERT_FILE", server.ca_file)
        wallet = auth.AuthManager(KEY, server.api_url, invite_code=DEFAULT_INVITE_CODE)
        wallet.authenticate()
        monkeypatch.setitem(bot_enrolment._config, "data_dir", str(tmp_path / "data"))
        monkeypatch.setitem(bot_enrolment._config, "server_url", server.api_url)
        bot_enrolment._propagate_auth(wallet, True)
        try:
            yield era
        finally:
            tracker = ra._search_tracker
            ra.init_rehearse_alpha(None, None, None, None, None, None)
            if tracker is not None:
                tracker.close()


def test_backtest_job_on_the_real_simulation(injected, gui_client):
    rt = GuiRuntime()
    try:
        client = gui_client(rt)
        job = client.post("/backtest/run", json={"graph_dict": graph(), "era_id": "1"}).json()
        deadline = time.monotonic() + 120
        while (status := client.get(f"/backtest/{job['id']}/status").json())["status"] not in (
                "completed", "failed", "cancelled"):
            assert time.monotonic() < deadline
            time.sleep(0.05)
        assert status["status"] == "completed", status
        result = client.get(f"/backtest/{job['id']}/result").json()
        assert isinstance(result["statistics"]["sharpe"], float)
        assert result["correlation_score"] == result["statistics"]["correlation"]
        assert isinstance(result["threshold_results"]["passed"], bool)
        assert isinstance(result["per_column_stats"]["gross_returns_sharpe"], float)
        assert all(isinstance(v, list) for v in result["pnl_matrix"].values())
        assert client.get("/era/current").json()["era_id"] == injected.era_id
        assert sorted(client.get("/era/features").json()["features"]) == sorted(injected.feature_names)
        assert "longitudinal_mean" in {f["name"] for f in client.get("/era/functions").json()["functions"]}
    finally:
        rt.close()
