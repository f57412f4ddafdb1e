"""Analytics fixtures: real ledgers on SQLite and PostgreSQL, a fixed clock and
stand-in onboarding and search modules in the module table."""

from __future__ import annotations

import importlib.util
import pathlib
import sys
import types
import weakref

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import tallowmere.quest_insights as qi  # noqa: E402
from tallowmere.quest_ledger import SearchTracker  # noqa: E402

from insights_kit import FixedClock, Token, onboarding_module, postgres_url  # noqa: E402


def _ledger_fixtures():
    """The ledger tests' own fixtures (backend, data directory, ledgers)."""
    path = pathlib.Path(__file__).resolve().parent.parent / "quest_ledger" / "conftest.py"
    spec = importlib.util.spec_from_file_location("_quest_ledger_fixtures", path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


_ledger = _ledger_fixtures()
ledger_backend = _ledger.ledger_backend
sqlite_only = _ledger.sqlite_only
data_dir = _ledger.data_dir
ledger = _ledger.ledger
sqlite_ledger = _ledger.sqlite_ledger


@pytest.fixture
def pg_ledger(monkeypatch, pg_database, data_dir):
    monkeypatch.setenv("TALLOWMERE_DB_URL", postgres_url(pg_database))
    tracker = SearchTracker(data_dir)
    yield tracker
    tracker.close()


@pytest.fixture
def clock(monkeypatch):
    """The analytics module's clock, fixed; tests move `clock.now`."""
    c = FixedClock(1_000_000.0)
    monkeypatch.setattr(qi, "time", c)
    return c


@pytest.fixture
def fresh_singleton(monkeypatch):
    monkeypatch.setattr(qi, "_singleton", None)


@pytest.fixture
def onboarding(monkeypatch, fresh_singleton, data_dir):
    """A logged-in onboarding module with the test's data directory."""
    mod = onboarding_module({"data_dir": data_dir}, Token())
    monkeypatch.setitem(sys.modules, "tallowmere.bot_enrolment", mod)
    return mod


@pytest.fixture
def search_module(monkeypatch):
    """A search module with an empty handle registry; tests add Handle objects
    (and keep references to them: the registry holds them weakly)."""
    mod = types.ModuleType("tallowmere.quest_blueprints")
    mod._active_handles = weakref.WeakSet()
    monkeypatch.setitem(sys.modules, "tallowmere.quest_blueprints", mod)
    return mod
