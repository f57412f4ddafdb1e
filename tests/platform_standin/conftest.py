"""A fixture era served by the stand-in on loopback, and a signed-up wallet."""

from __future__ import annotations

import httpx
import pytest

from tallowmere import auth
from tallowmere._platform_standin import DEFAULT_INVITE_CODE, PlatformState, StandinServer, build_fixture_era

KEY = "0x" + "5a" * 32


@pytest.fixture(scope="session")
def era1(tmp_path_factory):
    """A small fixture era (read-only: tests that change eras build their own)."""
    return build_fixture_era(tmp_path_factory.mktemp("era1"), era_id=1, T=40, N=6,
                             features=("feature_returns_perp_d31a72", "feature_volume_spot_2f93b6"), n_found_signals=2,
                             modules={"backtester_module": b"\x7fELF backtester", "vault_module": b"\x7fELF era"})


@pytest.fixture()
def state(era1):
    st = PlatformState()
    st.publish_era(era1)
    return st


@pytest.fixture()
def standin(state, monkeypatch):
    with StandinServer(state) as server:
        monkeypatch.setenv("SSL_CERT_FILE", server.ca_file)
        yield server


@pytest.fixture()
def manager(standin):
    am = auth.AuthManager(KEY, standin.api_url, invite_code=DEFAULT_INVITE_CODE)
    am.authenticate()
    return am


@pytest.fixture()
def api(standin, manager):
    """An httpx client of the platform API carrying the wallet's token."""
    with httpx.Client(base_url=standin.api_url, headers={"Authorization": f"Bearer {manager.get_token()}"},
                      timeout=10.0) as client:
        yield client
