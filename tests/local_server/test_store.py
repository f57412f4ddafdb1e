"""The local server's store stand-in: its tables on SQLite and PostgreSQL, the path helpers and the driver loader."""

from __future__ import annotations

import os
import sqlite3

import psycopg2
import pytest

from tallowmere.local_server import store
from tallowmere.local_server.store_upgrader import ALL_TABLE_NAMES
from tallowmere.quest_ledger import SearchTracker

from migration_kit import pg_exec, pg_rows


def test_postgres_store_creates_every_migrated_table(pg_database):
    for _ in range(2):  # a second run finds everything in place
        with store.PostgresStore(pg_database, data_dir="/data") as s:
            assert s.data_dir == "/data"
            s.migrate()
    tables = {r[0] for r in pg_rows(pg_database, "SELECT table_name FROM information_schema.tables "
                                                 "WHERE table_schema = current_schema()")}
    assert tables == set(ALL_TABLE_NAMES)
    assert pg_rows(pg_database, "SELECT key, value FROM metadata") == [("schema_version", "1")]
    cols = {r[0] for r in pg_rows(pg_database, "SELECT column_name FROM information_schema.columns "
                                               "WHERE table_name = 'gui_results'")}
    assert {"job_id", "instance_id", "author_id"} <= cols


def test_postgres_store_upgrades_an_older_schema(pg_database):
    with store.PostgresStore(pg_database) as s:
        s.migrate()
    pg_exec(pg_database, "ALTER TABLE signal_evaluations DROP COLUMN is_pnl_mi",
            "ALTER TABLE saved_expressions DROP COLUMN author_id", "DELETE FROM metadata")
    with store.PostgresStore(pg_database) as s:
        s.migrate()
    assert pg_rows(pg_database, "SELECT COUNT(*) FROM information_schema.columns WHERE "
                                "(table_name, column_name) IN (('signal_evaluations', 'is_pnl_mi'), "
                                "('saved_expressions', 'author_id'))") == [(2,)]
    assert pg_rows(pg_database, "SELECT key, value FROM metadata") == [("schema_version", "1")]


def test_postgres_store_errors(pg_database):
    with pytest.raises(psycopg2.OperationalError):
        store.PostgresStore(pg_database + "_missing")
    s = store.PostgresStore(pg_database)
    s.close()
    s.close()


def test_sqlite_store_beside_the_ledger(tmp_path, monkeypatch):
    monkeypatch.delenv("TALLOWMERE_DB_URL", raising=False)
    SearchTracker(str(tmp_path)).close()
    path = store.resolve_sqlite_db_path(str(tmp_path))
    for _ in range(2):
        with store.SqliteStore(path) as s:
            s.migrate()
    conn = sqlite3.connect(path)
    names = {r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
    assert set(ALL_TABLE_NAMES) <= names
    assert conn.execute("SELECT key, value FROM metadata").fetchall() == [("schema_version", "1")]
    assert "author_id" in {r[1] for r in conn.execute("PRAGMA table_info(saved_expressions)")}
    conn.close()
    # The ledger still opens its file with the store's tables in it.
    SearchTracker(str(tmp_path)).close()


def test_paths_and_driver_loader(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    assert store.default_db_path() == os.path.join(str(tmp_path), ".tallowmere", "tracking.db")
    assert store.resolve_sqlite_db_path("~/d") == os.path.join(str(tmp_path), "d", "tracking.db")
    assert store.resolve_sqlite_db_path(tmp_path) == str(tmp_path / "tracking.db")
    driver, dict_cursor = store._load_psycopg2()
    assert driver is psycopg2 and driver.errors.UniqueViolation and dict_cursor is psycopg2.extras.RealDictCursor
