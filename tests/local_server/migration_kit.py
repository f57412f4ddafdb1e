"""Tracking databases for the store migration tests (importable as migration_kit).

`build_tracking_db` writes a data directory's tracking.db with the real ledger
(every ledger table, NULLs, booleans, texts that collate differently) and the
local server's store (its three tables), and gives the queue and retry tables
the claim columns a running search adds.
"""

from __future__ import annotations

import os
import sqlite3
import time

from tallowmere.identity import resolve_identity_for_data_dir
from tallowmere.local_server.store import SqliteStore, resolve_sqlite_db_path
from tallowmere.local_server.store_upgrader import ALL_TABLE_NAMES
from tallowmere.quest_ledger import BacktestStats, SearchTracker

GRAPH = {"type": "rotation", "node": "longitudinal_mean",
         "children": [{"type": "rotation", "node": "latitudinal_rank", "children": [{"type": "feature",
                                                                                   "node": "close"}]},
                      {"type": "feature", "node": "volume"}]}
FAMILIES = {"longitudinal_mean": ("longitudinal", "mean"), "latitudinal_rank": ("latitudinal", "rank")}

# Texts whose order differs between byte-wise and locale collation, and NULLs
# (SQLite sorts NULL first, PostgreSQL last).
REASONS = [None, "Zebra", "apple", None, "élan", "Apple", "ßtraße", None, "zeta"]


def build_tracking_db(data_dir: str, *, signals: int = 9) -> str:
    """A tracking.db in `data_dir` written by the ledger and the store; returns its path."""
    os.environ.pop("TALLOWMERE_DB_URL", None)
    identity = resolve_identity_for_data_dir(data_dir)
    ledger = SearchTracker(data_dir)
    ledger.set_identity(identity)
    try:
        eids = []
        for i in range(signals):
            reason = REASONS[i % len(REASONS)]
            eids.append(ledger.record_signal_evaluation(
                GRAPH, BacktestStats(sharpe=0.25 * i, returns=-0.1 * i, turnover=1e-7 * i), 1 + i % 2,
                reason is None, "u1", {"window": i + 1}, "p1", function_families=FAMILIES,
                rejection_reason=reason))
        ledger.update_eval_server_metrics(eids[0], "signal", is_pnl_mi=0.5, failure_reason=None)
        sid = ledger.record_strategy_evaluation(GRAPH, BacktestStats(sharpe=0.5), 1, True, eids[:2], "u1",
                                                {"window": 3}, "sp1", "p1", function_families=FAMILIES)
        ledger.enqueue_submission(eids[0], "signal", '{"eval_id": "a"}', 1, pool_id="p1")
        ledger.enqueue_submission(sid, "strategy", '{"eval_id": "b"}', 1, pool_id="sp1")
        ledger.enqueue_retry(eids[1], "signal", "{}", 1, "rate limited", retry_after=time.time() + 60,
                             pool_id="p1")
        ledger.record_submission_attempt_started(eids[0], "signal", "key-1", 1, "{}", pool_id="p1")
        ledger.record_submission_attempt_started(eids[1], "signal", "key-2", 1, "{}", pool_id="p1")
        ledger.record_submission(eids[0], "signal", "sub-1", 1, sim_id="sim-1", pool_id="p1")
        ledger.record_submission(eids[1], "signal", "sub-2", 1, pool_id="p1")
        ledger.update_submission_status("sub-1", "useful", useful_flag=True, payment_usdc=1.25,
                                        is_stats_json='{"sharpe": 1}')
    finally:
        ledger.close()

    db_path = resolve_sqlite_db_path(data_dir)
    store = SqliteStore(db_path)
    try:
        store.migrate()
    finally:
        store.close()
    conn = sqlite3.connect(db_path)
    try:
        now = time.time()
        conn.executemany(
            "INSERT INTO saved_expressions (id, name, graph_json, universe_id, notes, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            [("e1", "first", "{}", None, "note", now, now), ("e2", "second", "{}", "u1", None, now, now + 1)])
        conn.executemany(
            "INSERT INTO gui_results (job_id, status, graph_json, era_id, result_json, created_at, completed_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            [("j1", "complete", "{}", 1, '{"ok": true}', now, now + 2), ("j2", "error", None, None, None, now,
                                                                          None)])
        for table in ("submission_queue", "submission_retry"):
            conn.execute(f"ALTER TABLE {table} ADD COLUMN in_flight_owner TEXT")
            conn.execute(f"ALTER TABLE {table} ADD COLUMN in_flight_at REAL")
            conn.execute(f"UPDATE {table} SET in_flight_owner = 'owner-1', in_flight_at = ?", (now,))
        conn.commit()
    finally:
        conn.close()
    return db_path


def amplify_signals(db_path: str, copies: int) -> None:
    """Adds `copies` rows to signal_evaluations and two usage rows each, copied from the first
    evaluation the ledger wrote, keys from the table's own sequence."""
    conn = sqlite3.connect(db_path)
    try:
        cols = [r[1] for r in conn.execute("PRAGMA table_info(signal_evaluations)") if r[1] != "eval_id"]
        first = conn.execute("SELECT MIN(eval_id) FROM signal_evaluations").fetchone()[0]
        insert = (f"INSERT INTO signal_evaluations ({', '.join(cols)}) "
                  f"SELECT {', '.join(cols)} FROM signal_evaluations WHERE eval_id = ?")
        start = conn.execute("SELECT MAX(eval_id) FROM signal_evaluations").fetchone()[0]
        for _ in range(copies):
            conn.execute(insert, (first,))
        conn.execute("INSERT INTO signal_function_usage (eval_id, function_name, rotation_family) "
                     "SELECT eval_id, 'longitudinal_mean', 'longitudinal' FROM signal_evaluations WHERE eval_id > ?",
                     (start,))
        conn.execute("INSERT INTO signal_feature_usage (eval_id, feature_name) "
                     "SELECT eval_id, 'close' FROM signal_evaluations WHERE eval_id > ?", (start,))
        conn.commit()
    finally:
        conn.close()


def sqlite_contents(db_path: str) -> dict:
    """Every migrated table's rows, ordered, read straight from the SQLite file."""
    conn = sqlite3.connect(db_path)
    try:
        out = {}
        for table in ALL_TABLE_NAMES:
            if conn.execute("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", (table,)).fetchone():
                out[table] = sorted(map(repr, conn.execute(f'SELECT * FROM "{table}"').fetchall()))
        return out
    finally:
        conn.close()


def pg_counts(dsn: str) -> dict:
    counts = ", ".join(f'(SELECT COUNT(*) FROM "{t}")' for t in ALL_TABLE_NAMES)
    return dict(zip(ALL_TABLE_NAMES, pg_rows(dsn, f"SELECT {counts}")[0]))


def sqlite_counts(db_path: str) -> dict:
    conn = sqlite3.connect(db_path)
    try:
        return {t: conn.execute(f'SELECT COUNT(*) FROM "{t}"').fetchone()[0] for t in ALL_TABLE_NAMES}
    finally:
        conn.close()


def pg_rows(dsn: str, sql: str, params=()) -> list:
    import psycopg2

    conn = psycopg2.connect(dsn)
    try:
        with conn.cursor() as cur:
            cur.execute(sql, params)
            return cur.fetchall()
    finally:
        conn.close()


def pg_exec(dsn: str, *statements) -> None:
    import psycopg2

    conn = psycopg2.connect(dsn)
    try:
        with conn.cursor() as cur:
            for st in statements:
                if isinstance(st, tuple):
                    cur.execute(*st)
                else:
                    cur.execute(st)
        conn.commit()
    finally:
        conn.close()


def postgres_url(dsn: str, password: str | None = None) -> str:
    """A postgresql:// URL for a libpq keyword DSN of the test server (its socket as the host parameter)."""
    import urllib.parse

    parts = dict(p.split("=", 1) for p in dsn.split())
    query = urllib.parse.urlencode({k: parts[k] for k in ("host", "port") if k in parts})
    user = parts.get("user", "postgres") + (f":{password}" if password else "")
    return f"postgresql://{user}@/{parts['dbname']}?{query}"
