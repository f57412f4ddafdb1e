"""Fixtures shared by the search module's tests: the module, a ledger on
SQLite or on the PostgreSQL test server, onboarding's configuration pointed
at a data directory, and a per-era runtime bootstrapped from a fixture era
that the platform stand-in serves on loopback."""

from __future__ import annotations

import pathlib
import urllib.parse

import pytest

from era_kit import serving


@pytest.fixture()
def qb():
    """The search module."""
    import tallowmere.quest_blueprints as qb

    return qb


def postgres_url(dsn: str) -> str:
    """TALLOWMERE_DB_URL for a libpq keyword DSN of the test server."""
    parts = dict(p.split("=", 1) for p in dsn.split())
    query = urllib.parse.urlencode({k: parts[k] for k in ("host", "port") if k in parts})
    user = parts.get("user", "postgres")
    return f"postgresql://{user}@/{parts['dbname']}?{query}"


@pytest.fixture(params=["sqlite", "postgres"])
def ledger_backend(request, monkeypatch):
    """The backend of the ledgers a test opens: TALLOWMERE_DB_URL set or unset."""
    if request.param == "postgres":
        monkeypatch.setenv("TALLOWMERE_DB_URL", postgres_url(request.getfixturevalue("pg_database")))
    else:
        monkeypatch.delenv("TALLOWMERE_DB_URL", raising=False)
    return request.param


@pytest.fixture()
def onboarding_data_dir(tmp_path, monkeypatch):
    """Onboarding's _config["data_dir"] set to a fresh directory (restored afterwards)."""
    from tallowmere import bot_enrolment

    data = tmp_path / "data"
    data.mkdir()
    monkeypatch.setitem(bot_enrolment._config, "data_dir", str(data))
    return data


# ------------------------------------------------------------------ per-era runtime

KEY = "0x" + "5c" * 32


def rot(name, *children):
    return {"type": "rotation", "node": name, "children": list(children)}


def feat(name):
    return {"type": "feature", "node": name}


def lit(kind, value):
    return {"type": kind, "node": value}


@pytest.fixture(scope="session")
def fixture_era(tmp_path_factory):
    from tallowmere._platform_standin import build_fixture_era
    from tallowmere._runtime import runtime_module_sources

    return build_fixture_era(tmp_path_factory.mktemp("qb-era1"), modules=runtime_module_sources())


@pytest.fixture(scope="module")
def standin(fixture_era):
    """The loopback platform stand-in of one test module."""
    with serving(fixture_era) as server:
        yield server


@pytest.fixture(scope="module")
def wallet(standin):
    from tallowmere import auth
    from tallowmere._platform_standin import DEFAULT_INVITE_CODE

    am = auth.AuthManager(KEY, standin.api_url, invite_code=DEFAULT_INVITE_CODE)
    am.authenticate()
    return am


@pytest.fixture(scope="module")
def ready_runtime(wallet, standin, tmp_path_factory):
    """A bootstrapped runtime whose era vault is open and reconstructed."""
    from tallowmere._runtime import bootstrap_runtime

    data_dir = tmp_path_factory.mktemp("qb-ready") / "data"
    rt = bootstrap_runtime(wallet, {"data_dir": str(data_dir), "server_url": standin.api_url}, None)
    seed = pathlib.Path(rt.data_dir, "shuffle_seed.enc").read_bytes()
    rt.era_data.initialize(seed, wallet.wallet_secret, rt.era_id)
    rt.evaluator.init_reconstruction(shuffle_blob=seed, wallet_secret=wallet.wallet_secret, era_id=rt.era_id)
    yield rt
    rt.close()
