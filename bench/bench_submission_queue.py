"""Claims per second of the search handle's leased queue claim on SQLite.

A ledger file holds 10000 queued submissions. The handle's claim
(`_peek_submission_payload`: BEGIN IMMEDIATE, the lease-aware SELECT, the
guarded UPDATE, COMMIT, then the decode and the markers) runs beside a bare
sqlite3 loop on its own connection to the same file running the same SELECT
and UPDATE in BEGIN IMMEDIATE and decoding the payload. Two patterns:

- "head": the same head row claimed again and again (a handle reclaims its
  own rows), the claim transaction alone;
- "walk": each claim followed by the owner-bound DELETE of the claimed row,
  the same statement on both sides, so successive claims walk the queue.

The table is refilled to 10000 rows between rounds (untimed). Every candidate
is warmed, then both run once per round in turn; the figures are medians.
Also the latency of the durable receipt-journal append (write, fsync,
rename, directory fsync) and of its compaction.

    PYTHONPATH=python python bench/bench_submission_queue.py [data-dir]
"""

from __future__ import annotations

import json
import os
import pathlib
import sqlite3
import statistics
import sys
import tempfile
import time
import uuid

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "quest_blueprints"))
os.environ.pop("TALLOWMERE_DB_URL", None)

import tallowmere.quest_blueprints as qb  # noqa: E402
from tallowmere.quest_ledger import SearchTracker  # noqa: E402

from handle_fixtures import Receipt, child_handle, payload_for, record_eval  # noqa: E402

QUEUED = 10000
BATCH = 200
ROUNDS = 9

SELECT = ("SELECT queue_id, eval_id, eval_type, payload_json, era_id, priority, created_at\n"
          "FROM submission_queue\nWHERE in_flight_owner IS NULL\nOR in_flight_owner = ?\n"
          "OR in_flight_at IS NULL\nOR in_flight_at < ?\nORDER BY priority DESC, queue_id ASC\nLIMIT 1")
UPDATE = ("UPDATE submission_queue\nSET in_flight_owner=?, in_flight_at=?\nWHERE queue_id=?\n"
          "AND (in_flight_owner IS NULL\nOR in_flight_owner=?\nOR in_flight_at IS NULL\nOR in_flight_at < ?)")
DELETE = ("DELETE FROM submission_queue\nWHERE queue_id=? AND eval_id=? AND eval_type=? AND era_id=? "
          "AND created_at=? AND payload_json=?\nAND (in_flight_owner IS NULL OR in_flight_owner=?)")


def bare_claim(conn, owner):
    now = time.time()
    cutoff = now - 300.0
    conn.execute("BEGIN IMMEDIATE")
    row = conn.execute(SELECT, (owner, cutoff)).fetchone()
    if row is None:
        conn.execute("COMMIT")
        return None
    if conn.execute(UPDATE, (owner, now, row[0], owner, cutoff)).rowcount != 1:
        conn.execute("ROLLBACK")
        return None
    conn.execute("COMMIT")
    payload = json.loads(row[3])
    payload.update(_queue_id=row[0], _source_created_at=row[6], _source_payload_json=row[3])
    return payload


def bare_delete(conn, owner, p):
    cur = conn.execute(DELETE, (p["_queue_id"], p["eval_id"], p["submission_type"], p["era_id"],
                                p["_source_created_at"], p["_source_payload_json"], owner))
    conn.commit()
    return cur.rowcount == 1


def refill(tracker, eval_id, text):
    missing = QUEUED - tracker._conn.execute("SELECT COUNT(*) FROM submission_queue").fetchone()[0]
    now = time.time()
    tracker._conn.executemany(
        "INSERT INTO submission_queue (eval_id, eval_type, pool_id, payload_json, era_id, created_at) "
        "VALUES (?, 'signal', 'core', ?, 1, ?)", [(eval_id, text, now)] * missing)
    tracker._conn.commit()


def rates(handle, bare, owner, tracker, eval_id, text):
    """{pattern: (handle claims/s, bare claims/s)}, medians over interleaved rounds."""
    def h_head():
        for _ in range(BATCH):
            handle._peek_submission_payload()

    def b_head():
        for _ in range(BATCH):
            bare_claim(bare, owner)

    def h_walk():
        for _ in range(BATCH):
            handle._delete_claimed_submission_source(handle._peek_submission_payload())

    def b_walk():
        for _ in range(BATCH):
            bare_delete(bare, owner, bare_claim(bare, owner))

    out = {}
    for pattern, cands in (("head", (h_head, b_head)), ("walk", (h_walk, b_walk))):
        times = ([], [])
        for r in range(ROUNDS + 1):
            for i, run in enumerate(cands):
                refill(tracker, eval_id, text)
                t0 = time.perf_counter()
                run()
                if r:  # the first round warms up
                    times[i].append(time.perf_counter() - t0)
        out[pattern] = tuple(BATCH / statistics.median(t) for t in times)
    return out


def journal_latency(handle, n=200):
    p = {"_queue_id": 1, "eval_id": 1, "submission_type": "signal", "era_id": 1, "graph": {"type": "feature"}}
    append, compact = [], []
    for i in range(n):
        t0 = time.perf_counter()
        key = handle._append_receipt_journal(p, Receipt(f"sub-{i}"))
        t1 = time.perf_counter()
        handle._rewrite_receipt_journal_without(key)
        t2 = time.perf_counter()
        append.append(t1 - t0)
        compact.append(t2 - t1)
    return statistics.median(append), statistics.median(compact)


def main():
    from tallowmere._platform_standin import build_fixture_era

    base = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="bench-subq-"))
    era = build_fixture_era(base / "era", T=40, N=4)
    data = base / "data"
    data.mkdir(exist_ok=True)
    tracker = SearchTracker(str(data))
    handle = child_handle(tracker, era.root)
    handle._ensure_submission_claim_columns()
    eval_id = record_eval(tracker)
    owner = str(uuid.uuid4())
    text = qb._serialize_submission_payload(payload_for(eval_id, owner=owner))
    bare = sqlite3.connect(tracker._db_path, check_same_thread=False)
    # the ledger's own connection settings, so both sides sync alike
    for pragma in ("PRAGMA journal_mode=WAL", "PRAGMA foreign_keys=ON", "PRAGMA synchronous=NORMAL"):
        bare.execute(pragma)
    print(f"ledger: {tracker._db_path}; {QUEUED} queued rows; {BATCH} claims per run; {ROUNDS} rounds")
    for pattern, (h, b) in rates(handle, bare, owner, tracker, eval_id, text).items():
        print(f"{pattern:5s} handle {h:8.0f} claims/s   bare sqlite3 {b:8.0f} claims/s   ratio {h / b:.2f}")
    a, c = journal_latency(handle)
    print(f"durable journal append {a * 1e3:.3f} ms (median), compaction {c * 1e3:.3f} ms")
    bare.close()
    tracker.close()


if __name__ == "__main__":
    main()
