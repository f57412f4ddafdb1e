"""Store migration: rows per second of each copy strategy and the verification's time and peak memory.

A tracking database of 100,000 signal evaluations (written by the ledger, then
multiplied inside SQLite) with one function- and one feature-usage row each is
copied into a private PostgreSQL database. Each case runs the migration's copy
and a peer, interleaved round by round after a warm-up, each inside its own
destination transaction that is rolled back; figures are medians.

- no-key tables: `_copy_no_pk_table` against psycopg2 `executemany` of the
  same rows, read beforehand, in batches of 500;
- serial-key, text-key and savepoint copies: one statement per row as the
  migration specifies; their peer is the same statements from a plain loop
  over rows read beforehand (figures only);
- verification of signal_evaluations: `_verify_table` against the plain form
  (both sides read whole, `json.dumps` of each list, one SHA-256), each in a
  child process of its own that reports its peak RSS growth.

    PYTHONPATH=python python bench/bench_store_upgrader.py [--evaluations N] [--rounds R]

PostgreSQL: TALLOWMERE_TEST_PG_DSN, else a private cluster from tools/pg-test-cluster.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import uuid

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "local_server"))
sys.path.insert(0, str(ROOT / "bench"))

import psycopg2  # noqa: E402

from _interleave import medians  # noqa: E402
from migration_kit import amplify_signals, build_tracking_db  # noqa: E402
from tallowmere.local_server import store_upgrader as up  # noqa: E402
from tallowmere.local_server.store import PostgresStore  # noqa: E402


def open_source(path):
    conn = sqlite3.connect(path, isolation_level=None)
    conn.row_factory = sqlite3.Row
    conn.execute("BEGIN")
    return conn


def build_source(tmp, evaluations):
    data_dir = os.path.join(tmp, "data")
    os.mkdir(data_dir)
    db = build_tracking_db(data_dir, signals=9)
    conn = sqlite3.connect(db)
    conn.execute("DELETE FROM signal_function_usage")
    conn.execute("DELETE FROM signal_feature_usage")
    conn.commit()
    conn.close()
    amplify_signals(db, evaluations - 9)
    conn = sqlite3.connect(db)
    # Enough rows for the per-row copies of the text-key and savepoint paths.
    conn.execute("INSERT INTO sims (id, graph_json, universe_id, status, created_at) "
                 "SELECT 'bench-sim-' || eval_id, graph_json, universe_id, 'done', timestamp "
                 "FROM signal_evaluations WHERE eval_id <= 20000")
    conn.execute("INSERT INTO submission_attempts (eval_id, eval_type, pool_id, idempotency_key, era_id, "
                 "payload_json, started_at) SELECT eval_id, 'signal', pool_id, 'key-' || eval_id, era_id, '{}', "
                 "timestamp FROM signal_evaluations WHERE eval_id > 2 AND eval_id <= 20000")
    conn.commit()
    conn.close()
    return db


def rows_of(src, table, columns):
    return [tuple(r) for b in up._stream_rows(src, table, columns) for r in b]


def in_rolled_back(dst, fn):
    def run():
        try:
            return fn()
        finally:
            dst.rollback()
    return run


def copy_case(src, dst, table, copy, sql_for_peer, per_row, rounds):
    copied, _ = up._resolve_columns(src, dst, table)
    rows = rows_of(src, table, copied)
    sql = sql_for_peer(copied)

    def peer():
        with dst.cursor() as cur:
            if per_row:
                for r in rows:
                    cur.execute(sql, r)
            else:
                for i in range(0, len(rows), 500):
                    cur.executemany(sql, rows[i:i + 500])

    t = medians({"ours": in_rolled_back(dst, copy), "peer": in_rolled_back(dst, peer)}, rounds=rounds)
    return len(rows), t


VERIFY_CHILD = r"""
import hashlib, json, os, resource, sqlite3, sys, time
import psycopg2, psutil
from tallowmere.local_server import store_upgrader as up
db, dsn, how = sys.argv[1:4]
src = sqlite3.connect(db, isolation_level=None); src.row_factory = sqlite3.Row
dst = psycopg2.connect(dsn)
columns, _ = up._resolve_columns(src, dst, "signal_evaluations")
base = psutil.Process().memory_info().rss
t0 = time.perf_counter()
if how == "ours":
    report = up.TableReport("signal_evaluations", columns_copied=columns)
    up._verify_table(src, dst, report)
    ok = report.verified()
else:
    s = up._read_table_rows(src.cursor(), "signal_evaluations", columns, None)
    d = up._read_table_rows(dst.cursor(), "signal_evaluations", columns, None)
    digest = lambda rows: hashlib.sha256(json.dumps([list(r) for r in rows], sort_keys=True,
                                                    default=str).encode()).hexdigest()
    ok = len(s) == len(d) and digest(s) == digest(d)
elapsed = time.perf_counter() - t0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps({"seconds": elapsed, "peak_mb": (peak - base) / 2**20, "verified": ok}))
"""


def verify_case(db, dsn, rounds):
    env = dict(os.environ)
    out = {"ours": [], "plain": []}
    for _ in range(rounds):
        for how in out:
            res = subprocess.run([sys.executable, "-c", VERIFY_CHILD, db, dsn, how], capture_output=True,
                                 text=True, env=env, check=True)
            out[how].append(json.loads(res.stdout))
    return {how: {"seconds": statistics.median(r["seconds"] for r in v),
                  "peak_mb": statistics.median(r["peak_mb"] for r in v),
                  "verified": all(r["verified"] for r in v)} for how, v in out.items()}


def pg_server():
    dsn = os.environ.get("TALLOWMERE_TEST_PG_DSN")
    if dsn:
        return dsn, None
    tmp = tempfile.mkdtemp(prefix="tallowmere-pg-")
    out = subprocess.run([str(ROOT / "tools" / "pg-test-cluster"), "start", tmp], check=True, capture_output=True,
                         text=True)
    return out.stdout.strip(), tmp


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--evaluations", type=int, default=100_000)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    os.environ.pop("TALLOWMERE_DB_URL", None)
    server, cluster = pg_server()
    name = "bench_" + uuid.uuid4().hex[:12]
    admin = psycopg2.connect(server)
    admin.autocommit = True
    admin.cursor().execute(f'CREATE DATABASE "{name}"')
    dsn = " ".join(p for p in server.split() if not p.startswith("dbname=")) + f" dbname={name}"
    tmp = tempfile.mkdtemp(prefix="bench-upgrader-")
    try:
        db = build_source(tmp, args.evaluations)
        with PostgresStore(dsn) as store:
            store.migrate()
        src = open_source(db)
        dst = psycopg2.connect(dsn)
        results = []

        def insert(table, clause=None):
            return lambda cols: up._build_insert_sql(table, cols, clause)

        def serial(table, pk, mode="default", unique=()):
            return lambda: up._copy_serial_pk_table(src_conn=src, dst_conn=dst, table=table, pk_col=pk,
                                                    unique_keys=unique, mode=mode, psycopg2=psycopg2)

        # Everything refers to the identity tables: those are committed first.
        for table, pk, unique in up.TABLES_IDENTITY:
            serial(table, pk, unique=unique)()
        dst.commit()
        n, t = copy_case(src, dst, "signal_evaluations", serial("signal_evaluations", "eval_id"),
                         insert("signal_evaluations"), True, args.rounds)
        results.append(("serial key, one statement per row (signal_evaluations)", n, t))
        n, t = copy_case(src, dst, "sims", lambda: up._copy_text_pk_table(
            src_conn=src, dst_conn=dst, table="sims", pk_col="id", mode="default", psycopg2=psycopg2),
            insert("sims"), True, args.rounds)
        results.append(("text key, one statement per row (sims)", n, t))
        # The savepoint path: each row under its own savepoint (resume with unique keys).
        n, t = copy_case(src, dst, "submission_attempts",
                         serial("submission_attempts", "attempt_id", "resume", ("idempotency_key",)),
                         insert("submission_attempts"), True, args.rounds)
        results.append(("serial key with savepoints (submission_attempts, resume)", n, t))

        # The usage tables refer to the evaluations: those are committed once.
        serial("signal_evaluations", "eval_id")()
        dst.commit()
        for table in ("signal_function_usage", "signal_feature_usage"):
            n, t = copy_case(src, dst, table, lambda table=table: up._copy_no_pk_table(
                src_conn=src, dst_conn=dst, table=table, psycopg2=psycopg2), insert(table), False, args.rounds)
            results.append((f"no key, executemany per 500 ({table})", n, t))
        src.rollback()
        src.close()
        dst.close()
        verify = verify_case(db, dsn, args.rounds)

        print(f"{args.evaluations} evaluations; medians of {args.rounds} interleaved rounds after a warm-up")
        print("| copy | rows | ours, rows/s | peer, rows/s | ratio |")
        print("|---|---:|---:|---:|---:|")
        for label, n, t in results:
            print(f"| {label} | {n} | {n / t['ours']:.0f} | {n / t['peer']:.0f} | {t['peer'] / t['ours']:.2f} |")
        print()
        print("| verification of signal_evaluations | seconds | peak RSS growth, MB | verified |")
        print("|---|---:|---:|---|")
        for how, r in verify.items():
            label = "`_verify_table`" if how == "ours" else "both sides whole, json.dumps, one digest"
            print(f"| {label} | {r['seconds']:.2f} | {r['peak_mb']:.0f} | {r['verified']} |")
    finally:
        admin.cursor().execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
        admin.close()
        shutil.rmtree(tmp, ignore_errors=True)
        if cluster:
            subprocess.run([str(ROOT / "tools" / "pg-test-cluster"), "stop", cluster], check=False)
            shutil.rmtree(cluster, ignore_errors=True)


if __name__ == "__main__":
    main()
