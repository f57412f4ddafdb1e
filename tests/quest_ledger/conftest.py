"""Ledger fixtures: every case can run on SQLite and on the PostgreSQL test server."""

from __future__ import annotations

import pathlib
import sys

import pytest

from tallowmere.quest_ledger import SearchTracker


sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from ledger_kit import postgres_url  # noqa: E402


@pytest.fixture(params=["sqlite", "postgres"])
def ledger_backend(request, monkeypatch):
    """The backend of the ledgers a test opens: TALLOWMERE_DB_URL set or unset."""
    if request.param == "postgres":
        dsn = request.getfixturevalue("pg_database")
        monkeypatch.setenv("TALLOWMERE_DB_URL", postgres_url(dsn))
    else:
        monkeypatch.delenv("TALLOWMERE_DB_URL", raising=False)
    return request.param


@pytest.fixture
def sqlite_only(monkeypatch):
    monkeypatch.delenv("TALLOWMERE_DB_URL", raising=False)


@pytest.fixture
def data_dir(tmp_path):
    d = tmp_path / "data"
    d.mkdir()
    return str(d)


@pytest.fixture
def ledger(ledger_backend, data_dir):
    tracker = SearchTracker(data_dir)
    yield tracker
    tracker.close()


@pytest.fixture
def sqlite_ledger(sqlite_only, data_dir):
    tracker = SearchTracker(data_dir)
    yield tracker
    tracker.close()
