"""The local server's store stand-in: its tables on SQLite and PostgreSQL, the path helpers and the driver loader."""

from __future__ import annotations

import fcntl
import os
import sqlite3
import threading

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


def test_postgres_store_sets_up_while_another_session_writes(pg_database, monkeypatch):
    """Once its columns and indexes are there, a set-up takes no table lock: it waited for every
    open transaction on a ledger or store table, and the statements behind it waited for it."""
    with store.PostgresStore(pg_database) as s:
        s.migrate()
    # What an older database lacks is still added.
    pg_exec(pg_database, "ALTER TABLE submission_retry DROP COLUMN author_id",
            "DROP INDEX idx_gui_results_created")
    with store.PostgresStore(pg_database) as s:
        s.migrate()
    # A waiting set-up fails after two seconds instead of hanging the test.
    monkeypatch.setenv("PGOPTIONS", "-c lock_timeout=2000")
    writer = psycopg2.connect(pg_database)
    try:
        with writer.cursor() as cur:
            cur.execute("UPDATE submission_retry SET retry_count = 0")
            cur.execute("SELECT COUNT(*) FROM gui_results")
            # The bootstrap row there already is not written again (its insert waited for this row).
            cur.execute("UPDATE metadata SET value = value WHERE key = 'schema_version'")
        with store.PostgresStore(pg_database) as s:
            s.migrate()
    finally:
        writer.rollback()
        writer.close()
    assert pg_rows(pg_database, "SELECT indexname FROM pg_indexes WHERE indexname IN "
                                "('idx_gui_results_created', 'idx_submission_retry_author_id') ORDER BY 1") == [
        ("idx_gui_results_created",), ("idx_submission_retry_author_id",)]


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


def _sqlite_tables(path):
    conn = sqlite3.connect(path)
    try:
        return {r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
    finally:
        conn.close()


def test_sqlite_store_on_a_fresh_file_then_the_ledger(tmp_path, monkeypatch):
    monkeypatch.delenv("TALLOWMERE_DB_URL", raising=False)
    path = store.resolve_sqlite_db_path(str(tmp_path))
    with store.SqliteStore(path) as s:
        s.migrate()
    assert _sqlite_tables(path) == set(store.STORE_TABLES)
    SearchTracker(str(tmp_path)).close()
    assert set(ALL_TABLE_NAMES) <= _sqlite_tables(path)
    conn = sqlite3.connect(path)
    assert {"instance_id", "author_id"} <= {r[1] for r in conn.execute("PRAGMA table_info(sims)")}
    assert conn.execute("SELECT key, value FROM metadata").fetchall() == [("schema_version", "1")]
    conn.close()


def test_sqlite_store_failed_setup_leaves_no_table(tmp_path, monkeypatch):
    path = store.resolve_sqlite_db_path(str(tmp_path))
    monkeypatch.setattr(store, "_BOOTSTRAP_SQL", "INSERT INTO no_such_table VALUES ({p}, {p})")
    with store.SqliteStore(path) as s:
        with pytest.raises(sqlite3.OperationalError, match="no_such_table"):
            s.migrate()
    assert _sqlite_tables(path) == set()


def test_sqlite_store_waits_for_the_ledgers_directory_lock(tmp_path, monkeypatch):
    monkeypatch.delenv("TALLOWMERE_DB_URL", raising=False)
    SearchTracker(str(tmp_path)).close()
    path = store.resolve_sqlite_db_path(str(tmp_path))
    fd = os.open(str(tmp_path), os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(fd, fcntl.LOCK_EX)  # what a ledger opening the directory holds
    done, errors = threading.Event(), []

    def open_store():
        try:
            with store.SqliteStore(path) as s:
                s.migrate()
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)
        done.set()

    worker = threading.Thread(target=open_store)
    worker.start()
    try:
        assert not done.wait(0.3)
        assert "metadata" not in _sqlite_tables(path)
    finally:
        fcntl.flock(fd, fcntl.LOCK_UN)
        os.close(fd)
        worker.join(30)
    assert done.is_set() and errors == []
    assert "metadata" in _sqlite_tables(path)


def test_paths_and_driver_loader(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    assert store.default_db_path() == os.path.join(str(tmp_path), ".tallowmere", "tracking.db")
    assert store.resolve_sqlite_db_path("~/d") == os.path.join(str(tmp_path), "d", "tracking.db")
    assert store.resolve_sqlite_db_path(tmp_path) == str(tmp_path / "tracking.db")
    driver, dict_cursor = store._load_psycopg2()
    assert driver is psycopg2 and driver.errors.UniqueViolation and dict_cursor is psycopg2.extras.RealDictCursor
