"""Store migration fixtures: a tracking database written by the real ledger and store, and a
fresh PostgreSQL database set up by the host store."""

from __future__ import annotations

import pathlib
import sqlite3
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from migration_kit import build_tracking_db  # noqa: E402


@pytest.fixture
def data_dir(tmp_path, monkeypatch):
    monkeypatch.delenv("TALLOWMERE_DB_URL", raising=False)
    d = tmp_path / "data"
    d.mkdir()
    return str(d)


@pytest.fixture
def tracking_db(data_dir):
    """tracking.db of `data_dir`, every migrated table holding rows."""
    return build_tracking_db(data_dir)


@pytest.fixture
def dest(pg_database):
    """DSN of a fresh database whose schema the host store has set up."""
    from tallowmere.local_server.store import PostgresStore

    store = PostgresStore(pg_database)
    store.migrate()
    store.close()
    return pg_database


@pytest.fixture
def pg_conn(dest):
    """A destination connection with a transaction open, rolled back afterwards."""
    import psycopg2

    conn = psycopg2.connect(dest)
    yield conn
    conn.rollback()
    conn.close()


@pytest.fixture
def src_conn(tmp_path):
    """A SQLite source connection opened the way the migration opens it."""
    conn = sqlite3.connect(str(tmp_path / "src.db"), isolation_level=None)
    conn.row_factory = sqlite3.Row
    conn.execute("PRAGMA synchronous=OFF")  # set-up inserts run one transaction each
    yield conn
    conn.close()
