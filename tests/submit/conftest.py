"""The platform stand-in on loopback with a signed-up wallet, and a signal
client of its API carrying the wallet's token."""

from __future__ import annotations

import pytest

from tallowmere import auth
from tallowmere._platform_standin import DEFAULT_INVITE_CODE, PlatformState, StandinServer, build_fixture_era
from tallowmere.submit import SignalServiceClient

KEY = "0x" + "3c" * 32
GRAPH = {"root": {"type": "rotation", "node": "longitudinal_mean",
                  "children": [{"type": "feature", "node": "feature_returns_perp_d31a72"},
                               {"type": "int", "node": 20}]}}


def fields(**changes):
    """Keyword arguments of one valid submission (the fixture era's pool "core")."""
    kw = {"signal_pool_id": "core", "is_stats": {"sharpe": 1.5, "turnover": 0.2}, "is_pnl_mi": 0.2,
          "expression_elapsed_seconds": 0.5}
    kw.update(changes)
    return kw


@pytest.fixture(scope="session")
def era1(tmp_path_factory):
    return build_fixture_era(tmp_path_factory.mktemp("era1"), era_id=1, T=40, N=6,
                             features=("feature_returns_perp_d31a72",),
                             modules={"backtester_module": b"\x7fELF b", "vault_module": b"\x7fELF v"})


@pytest.fixture()
def state(era1):
    st = PlatformState()
    st.publish_era(era1)
    return st


@pytest.fixture()
def standin(state):
    with StandinServer(state, api_tls=True) as server:
        yield server


@pytest.fixture()
def token(standin):
    manager = auth.AuthManager(KEY, standin.api_url, invite_code=DEFAULT_INVITE_CODE)
    manager.authenticate()
    return manager.get_token()


@pytest.fixture()
def client(standin, token):
    c = SignalServiceClient(standin.api_url, token, timeout=10.0)
    yield c
    c.close()


def signal_requests(state, route):
    """The requests the stand-in received on one signal route, in order."""
    return [r for r in state.requests if r.server == "api" and f"/signals/{route}" in r.path]
