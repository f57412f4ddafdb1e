"""Fixtures of the sync tests: a small fixture era served by the platform
stand-in on loopback (API over HTTP, object store over HTTPS with the test
authority), a signed-up wallet's token getter, and empty data directories."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys

import pytest
from child_kit import eventually  # noqa: F401  (the sync tests import it from here)

from tallowmere import auth
from tallowmere._platform_standin import DEFAULT_INVITE_CODE, PlatformState, StandinServer, build_fixture_era

KEY = "0x" + "6b" * 32
FEATURES = ("feature_returns_perp_d31a72", "feature_volume_spot_2f93b6", "feature_funding_perp_84e0c1")
MODULES = {"backtester_module": b"\x7fELF backtester module", "vault_module": b"\x7fELF era data module"}
SETTINGS = ("TALLOWMERE_SYNC_HTTP_TIMEOUT_SECONDS", "TALLOWMERE_SYNC_HTTP_TIMEOUT", "TALLOWMERE_SYNC_HTTP_RETRIES",
            "TALLOWMERE_SYNC_HTTP_CHUNK_BYTES", "TALLOWMERE_SYNC_MAX_CONCURRENCY",
            "TALLOWMERE_SYNC_PARALLEL_TIMEOUT_SECONDS", "TALLOWMERE_SYNC_PUBLIC_DOWNLOAD_BASE_URL")


def small_era(root, era_id=1, **kw):
    settings = dict(era_id=era_id, T=40, N=6, features=FEATURES, modules=MODULES)
    settings.update(kw)
    return build_fixture_era(root, **settings)


@pytest.fixture(autouse=True)
def _sync_settings_unset(monkeypatch):
    for name in SETTINGS:
        monkeypatch.delenv(name, raising=False)


@pytest.fixture(scope="session")
def era1(tmp_path_factory):
    """Era 1 of the fixture (read-only: tests that change an era build their own)."""
    return small_era(tmp_path_factory.mktemp("era1"))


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
def token(standin):
    """The token getter of a signed-up wallet."""
    am = auth.AuthManager(KEY, standin.api_url, invite_code=DEFAULT_INVITE_CODE)
    am.authenticate()
    return am.get_token


@pytest.fixture()
def data_dir(tmp_path) -> pathlib.Path:
    d = tmp_path / "data"
    d.mkdir()
    return d


@pytest.fixture()
def make_manager(standin, token):
    from tallowmere.sync import SyncManager

    def make(directory, cls=SyncManager, **kw):
        return cls(str(directory), standin.api_url, token, **kw)

    return make


@pytest.fixture()
def manager(make_manager, data_dir):
    return make_manager(data_dir)


def tree(directory) -> dict:
    """Relative path -> bytes of every regular file below directory."""
    root = pathlib.Path(directory)
    return {p.relative_to(root).as_posix(): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


def era_files(fixture) -> dict:
    return {rel: fixture.read(rel) for rel in fixture.files}


def requests_since(state, mark, server=None):
    return [r for r in state.requests[mark:] if server is None or r.server == server]


def kill_after_move(code, *args):
    """Run `code` in a child process with these arguments until it prints the
    line "moved ..." (it has done what the test stops it after), then SIGKILL it."""
    child = subprocess.Popen(
        [sys.executable, "-c", code, *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
    try:
        line = child.stdout.readline()
        assert line.startswith("moved "), line + child.stderr.read()
    finally:
        child.kill()
        child.wait(30)
