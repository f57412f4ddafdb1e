"""The persistent submission queue: claim columns, predicates, deletes, the
leased claims (also between processes), quarantine of rows that cannot be
submitted, the dequeues, the transitions of a claimed row and the retry
accounting."""

from __future__ import annotations

import json
import logging
import os
import pathlib
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import tallowmere.quest_blueprints as qb

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from handle_fixtures import *  # noqa: E402,F401,F403
from handle_fixtures import GRAPH, Receipt, enqueue, payload_for, record_eval, reports, rows  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
QB_LOG = "tallowmere.quest_blueprints"


class MemoryLedger:
    """A ledger without a database connection: the handle's in-memory mode."""

    _conn = None
    _data_dir = None
    _db_path = None

    def __init__(self):
        self.calls = []
        self.items = []

    def dequeue_submission(self):
        return self.items.pop(0) if self.items else None

    def dequeue_retryable(self):
        raise OSError("retry table unreadable")

    def increment_retry(self, *args, **kw):
        self.calls.append(("increment_retry", args, kw))

    def enqueue_retry(self, *args, **kw):
        self.calls.append(("enqueue_retry", args, kw))


@pytest.fixture()
def memory_handle(make_handle, tmp_path):
    return make_handle(MemoryLedger(), data_dir=str(tmp_path))


def columns(tracker, table):
    if getattr(tracker._conn, "dialect", None) == "postgres":
        return dict(rows(tracker, "SELECT column_name, data_type FROM information_schema.columns "
                                  "WHERE table_schema = current_schema() AND table_name = ?", (table,)))
    return {r[1]: r[2] for r in rows(tracker, f"PRAGMA table_info({table})")}


def short_busy(tracker):
    tracker._conn.execute("PRAGMA busy_timeout = 50")


# ------------------------------------------------------------------ claim columns and predicates


def test_claim_columns_are_added_once(handle, ledger):
    qid, _ = enqueue(ledger)
    assert "in_flight_owner" not in columns(ledger, "submission_queue")
    assert handle._ensure_submission_claim_columns() is True and handle._ensure_retry_claim_columns() is True
    assert handle._submission_claim_columns_ready and handle._retry_claim_columns_ready
    for table in ("submission_queue", "submission_retry"):
        cols = columns(ledger, table)
        expected = "double precision" if getattr(ledger._conn, "dialect", None) == "postgres" else "REAL"
        assert cols["in_flight_owner"].lower() == "text" and cols["in_flight_at"] == expected
    assert rows(ledger, "SELECT in_flight_owner, in_flight_at FROM submission_queue") == [(None, None)]


def test_claim_columns_partly_present_or_failing(make_handle, sqlite_ledger):
    sqlite_ledger._conn.execute("ALTER TABLE submission_queue ADD COLUMN in_flight_owner TEXT")
    sqlite_ledger._conn.commit()
    h = make_handle(sqlite_ledger)
    assert h._ensure_submission_claim_columns() is True
    assert {"in_flight_owner", "in_flight_at"} <= set(columns(sqlite_ledger, "submission_queue"))
    sqlite_ledger._conn.execute("DROP TABLE submission_retry")
    sqlite_ledger._conn.commit()
    assert h._ensure_retry_claim_columns() is False and h._retry_claim_columns_ready is False
    assert len(reports(h, "submission_retry_claim_schema")) == 1 and h._submission_backoff


def test_claim_columns_added_by_another_process_meanwhile(make_handle, ledger, data_dir):
    # Another handle over the same ledger adds the columns between this one's
    # look at the table and its own additions: nothing failed.
    other = SearchTracker(data_dir)
    rival, h = make_handle(other), make_handle(ledger)
    look = h._persistent_table_columns

    def look_then_rival(table):
        cols = look(table)
        assert (rival._ensure_submission_claim_columns() if table == "submission_queue"
                else rival._ensure_retry_claim_columns())
        return cols

    h._persistent_table_columns = look_then_rival
    assert h._ensure_submission_claim_columns() is True and h._ensure_retry_claim_columns() is True
    assert h._submission_claim_columns_ready and h._retry_claim_columns_ready
    assert reports(h, "submission_queue_claim_schema") + reports(h, "submission_retry_claim_schema") == []
    assert not h._submission_backoff
    other.close()


def test_without_a_store_nothing_runs(memory_handle):
    assert memory_handle._ensure_submission_claim_columns() is True
    assert memory_handle._submission_claim_columns_ready is False
    assert memory_handle._delete_submission_queue_item(3) is True
    assert memory_handle._delete_claimed_submission_source({"_queue_id": 3}) is True


def test_table_columns_quote_the_name(handle, sqlite_ledger, make_handle):
    h = make_handle(sqlite_ledger)
    sqlite_ledger._conn.execute('CREATE TABLE "odd""name" (a INTEGER, b TEXT)')
    assert h._persistent_table_columns('odd"name') == {"a", "b"}
    assert h._persistent_table_columns("missing") == set()


def test_source_predicates(handle):
    p = {"eval_id": 1, "submission_type": "signal", "era_id": 2}
    assert handle._source_sql_predicates(p, "queue_id", 7) == (
        "queue_id=? AND eval_id=? AND eval_type=? AND era_id=?", [7, 1, "signal", 2])
    full = dict(p, _source_created_at=0.0, _source_payload_json="")
    clause, params = handle._source_sql_predicates(full, "retry_id", 3, True)
    assert clause == ("retry_id=? AND eval_id=? AND eval_type=? AND era_id=? AND created_at=? AND payload_json=? "
                      "AND in_flight_owner=?")
    assert params == [3, 1, "signal", 2, 0.0, "", handle._submission_owner]
    with pytest.raises(qb.RowSchemaError, match="missing keys: era_id"):
        handle._source_sql_predicates({"eval_id": 1, "submission_type": "signal"}, "queue_id", 7)


# ------------------------------------------------------------------ claims


@pytest.fixture()
def clock(monkeypatch):
    now = [time.time()]
    monkeypatch.setattr(qb, "_wall_clock", lambda: now[0])
    return now


def test_queue_claim_order_and_markers(handle, ledger):
    assert handle._peek_submission_payload() is None
    first, _ = enqueue(ledger, owner=handle._submission_owner)
    second, _ = enqueue(ledger)
    third, _ = enqueue(ledger)
    ledger._conn.execute("UPDATE submission_queue SET priority=1 WHERE queue_id=?", (third,))
    ledger._conn.commit()
    handle._submission_failures = 3
    p = handle._peek_submission_payload()
    assert p["_queue_id"] == third
    stored, created = rows(ledger, "SELECT payload_json, created_at FROM submission_queue WHERE queue_id=?",
                           (third,))[0]
    assert p["_source_payload_json"] == stored and p["_source_created_at"] == created
    assert handle._submission_failures == 3  # only an empty claim resets it
    handle._delete_claimed_submission_source(p)
    assert handle._peek_submission_payload()["_queue_id"] == first
    assert handle._peek_submission_payload()["_queue_id"] == first  # its own claim is taken again
    ledger._conn.execute("DELETE FROM submission_queue")
    ledger._conn.commit()
    assert handle._peek_submission_payload() is None and handle._submission_failures == 0



def test_queue_claims_walk_the_priority_index(make_handle, sqlite_ledger):
    """Every claim's head is read in the order of the priority index, also past
    the row whose send last failed: ranking those rows first in the ORDER BY
    itself read and sorted the whole queue at each claim."""
    ids = [enqueue(sqlite_ledger)[0] for _ in range(5)]
    sqlite_ledger._conn.execute("UPDATE submission_queue SET priority=1 WHERE queue_id IN (?, ?)", (ids[1], ids[3]))
    sqlite_ledger._conn.commit()
    real = sqlite_ledger._conn
    selects = []

    class Conn:
        def __getattr__(self, name):
            return getattr(real, name)

        def execute(self, sql, params=()):
            if sql.startswith("SELECT") and "FROM submission_queue" in sql and "ORDER BY" in sql:
                selects.append((sql, tuple(params)))
            return real.execute(sql, params)

    sqlite_ledger._conn = Conn()
    try:
        heads = []
        for after in (None, (1, ids[1]), (1, ids[3]), (0, ids[2]), (0, ids[4])):
            h = make_handle(sqlite_ledger)
            h._queue_resend_after = after
            heads.append(h._peek_submission_payload()["_queue_id"])
    finally:
        sqlite_ledger._conn = real
    # claim order 1, 3, 0, 2, 4; past the last row the order starts again
    # (at the one row no other handle holds)
    assert heads == [ids[1], ids[3], ids[0], ids[4], ids[2]]
    assert len(selects) == 6
    for sql, params in selects:
        plan = " | ".join(r[3] for r in real.execute("EXPLAIN QUERY PLAN " + sql, params).fetchall())
        assert "idx_subq_priority" in plan and "TEMP B-TREE" not in plan, plan

@pytest.mark.parametrize("age, taken", [(299.0, False), (300.0, False), (301.0, True), (None, True)])
def test_lease_of_another_handle(make_handle, ledger, clock, age, taken):
    a, b = make_handle(ledger), make_handle(ledger)
    qid, _ = enqueue(ledger)
    assert a._peek_submission_payload()["_queue_id"] == qid
    if age is None:
        ledger._conn.execute("UPDATE submission_queue SET in_flight_at=NULL")
        ledger._conn.commit()
    else:
        clock[0] += age
    p = b._peek_submission_payload()
    assert (p is not None) is taken
    owner = rows(ledger, "SELECT in_flight_owner FROM submission_queue")[0][0]
    assert owner == (b if taken else a)._submission_owner
    if taken:
        # the first handle's claim is gone: it can no longer delete or move the row
        stale = dict(p, _queue_id=qid)
        assert a._delete_submission_queue_payload(stale) is False
        with pytest.raises(RuntimeError, match="^claimed submission_queue row stale or missing$"):
            a._defer_claimed_queue_payload(stale)


def test_finished_rows_are_deleted_not_handed_out(handle, ledger):
    qid, _ = enqueue(ledger)
    handle._finished_queue_ids.add(qid)
    assert handle._peek_submission_payload() == {}
    assert handle._finished_queue_ids == set() and rows(ledger, "SELECT COUNT(*) FROM submission_queue") == [(0,)]


@pytest.mark.parametrize("stored", ["", "{not json", "[1, 2]", json.dumps({"eval_id": 1, "submission_type": "signal"})])
def test_unsubmittable_rows_are_quarantined(handle, ledger, make_handle, stored):
    eval_id = record_eval(ledger)
    ledger._conn.execute("INSERT INTO submission_queue (eval_id, eval_type, pool_id, payload_json, era_id, "
                         "created_at) VALUES (?, 'signal', 'core', ?, 1, 1.0)", (eval_id, stored))
    ledger._conn.commit()
    good, _ = enqueue(ledger)
    assert handle._peek_submission_payload() == {}
    assert handle._peek_submission_payload()["_queue_id"] == good  # the claim goes on
    assert len(reports(handle, "payload_json decode")) == 1 and not handle._submission_backoff
    handle._delete_claimed_submission_source(handle._peek_submission_payload())
    for h in (handle, make_handle(ledger)):
        assert h._peek_submission_payload() is None  # never claimed again
    assert rows(ledger, "SELECT payload_json, in_flight_owner FROM submission_queue") == [(stored, "quarantined")]
    assert len(reports(handle, "payload_json decode")) == 1


def test_quarantine_over_claim_columns_another_implementation_added(handle, ledger):
    """Claim columns added as the four-byte REAL of PostgreSQL (as a ledger
    that another implementation prepared has them): the quarantine's claim
    time must fit, or the undecodable row stays at the head of the queue and
    nothing behind it is ever claimed."""
    ledger._conn.execute("ALTER TABLE submission_queue ADD COLUMN in_flight_owner TEXT")
    ledger._conn.execute("ALTER TABLE submission_queue ADD COLUMN in_flight_at REAL")
    ledger._conn.commit()
    ledger.enqueue_submission(record_eval(ledger), "signal", "[1, 2]", 1)
    good, _ = enqueue(ledger)
    assert handle._dequeue_submission_payload()["_queue_id"] == good
    assert rows(ledger, "SELECT in_flight_owner FROM submission_queue WHERE queue_id<>?", (good,)) == [
        ("quarantined",)]
    assert len(reports(handle, "payload_json decode")) == 1 and not reports(handle, "dequeue_submission")


def test_claim_lost_between_select_and_update(handle, sqlite_ledger, make_handle):
    h = make_handle(sqlite_ledger)
    enqueue(sqlite_ledger)
    h._ensure_submission_claim_columns()
    real = sqlite_ledger._conn

    class Interleaving:
        """Another owner's claim lands between the claim's SELECT and UPDATE."""

        def __getattr__(self, name):
            return getattr(real, name)

        def execute(self, sql, params=()):
            if sql.startswith("UPDATE submission_queue\nSET in_flight_owner"):
                real.execute("UPDATE submission_queue SET in_flight_owner='other', in_flight_at=?",
                             (time.time(),))
            return real.execute(sql, params)

    h._tracker._conn = Interleaving()
    try:
        assert h._peek_submission_payload() is None
    finally:
        h._tracker._conn = real
    assert reports(h, "claim_submission_queue") == [
        "submission claim_submission_queue failed (RuntimeError): submission_queue claim lost"]
    assert rows(sqlite_ledger, "SELECT in_flight_owner FROM submission_queue") == [(None,)]  # rolled back


def test_locked_database_during_a_claim(make_handle, sqlite_ledger, caplog):
    h = make_handle(sqlite_ledger)
    enqueue(sqlite_ledger)
    h._ensure_submission_claim_columns()
    short_busy(sqlite_ledger)
    other = sqlite3.connect(sqlite_ledger._db_path, isolation_level=None)
    other.execute("BEGIN IMMEDIATE")
    try:
        with caplog.at_level(logging.WARNING, QB_LOG):
            assert h._peek_submission_payload() is None
            assert h._delete_submission_queue_item(1) is False
    finally:
        other.execute("ROLLBACK")
        other.close()
    assert [r for r in caplog.records if r.getMessage().startswith("ROLLBACK failed during dequeue_submission: ")]
    assert len(reports(h, "dequeue_submission")) == 1 and len(reports(h, "delete_submission_queue")) == 1
    assert h._tracker_write_lock.acquire(blocking=False)
    h._tracker_write_lock.release()


def put_retry(tracker, eval_id=None, count=0, after=None, created=None, extra=None):
    eval_id = eval_id or record_eval(tracker)
    payload = payload_for(eval_id, **(extra or {}))
    rid = tracker.enqueue_retry(eval_id, "signal", qb._serialize_submission_payload(payload), 1, "http_401",
                                retry_after=after)
    tracker._conn.execute("UPDATE submission_retry SET retry_count=?, created_at=COALESCE(?, created_at) "
                          "WHERE retry_id=?", (count, created, rid))
    tracker._conn.commit()
    return rid


def test_retry_claim(handle, ledger, clock):
    assert handle._peek_retry_payload() is None
    put_retry(ledger, after=clock[0] + 1.0)
    put_retry(ledger, count=5)
    assert handle._peek_retry_payload() is None
    late = put_retry(ledger, created=100.0, after=clock[0])
    early = put_retry(ledger, created=50.0, extra={"_queue_id": 3, "retry_id": 99})
    p = handle._peek_retry_payload()
    assert p["retry_id"] == early and "_queue_id" not in p
    assert (p["retry_count"], p["retry_after"], p["_source_created_at"]) == (0, None, 50.0)
    handle._delete_claimed_submission_source(p)
    assert handle._peek_retry_payload()["retry_id"] == late


def test_retry_claims_go_on_past_the_last_failed_send(handle, ledger):
    # Asked apart from the plain order (ranked first in one ORDER BY, on
    # PostgreSQL each claim sorted every claimable row); past the last row
    # the order starts again. The handle may take its own claims again.
    a, b, c = (put_retry(ledger, created=at) for at in (10.0, 20.0, 30.0))
    heads = []
    for after in (None, (10.0, a), (20.0, b), (30.0, c), (20.0, a)):
        handle._retry_resend_after = after
        heads.append(handle._peek_retry_payload()["retry_id"])
    assert heads == [a, b, c, a, b]


@pytest.mark.parametrize("age, taken", [(299.0, False), (300.0, False), (300.5, True), (None, True)])
def test_lease_of_another_handle_on_a_retry_row(make_handle, ledger, clock, age, taken):
    # The retry claim has its own statements; its lease is the queue's: strict
    # at 300 s, and a claim without a time is no claim.
    a, b = make_handle(ledger), make_handle(ledger)
    rid = put_retry(ledger)
    assert a._peek_retry_payload()["retry_id"] == rid
    assert a._peek_retry_payload()["retry_id"] == rid  # its own claim is taken again
    if age is None:
        ledger._conn.execute("UPDATE submission_retry SET in_flight_at=NULL")
        ledger._conn.commit()
    else:
        clock[0] += age
    p = b._peek_retry_payload()
    assert (p is not None) is taken
    holder = b if taken else a
    assert rows(ledger, "SELECT in_flight_owner FROM submission_retry") == [(holder._submission_owner,)]
    if taken:
        with pytest.raises(RuntimeError, match="^claimed submission_retry row was not updated$"):
            a._update_claimed_retry_payload(dict(p), "{}", "http_401", 1, None)


@pytest.mark.parametrize("table", ["submission_queue", "submission_retry"])
def test_a_postgres_claim_holds_its_row_from_select_to_update(make_handle, pg_database, monkeypatch, data_dir, table):
    """On PostgreSQL the claim's BEGIN serialises nothing. Between the claim's
    SELECT and UPDATE another process tries to take the row, send it and give
    it back rejected; unless the SELECT held the row, the UPDATE then claimed it
    again with what the SELECT had read: the same attempt sent twice."""
    monkeypatch.setenv("TALLOWMERE_DB_URL", postgres_url(pg_database))
    mine, theirs = SearchTracker(data_dir), SearchTracker(data_dir)
    try:
        h, other = make_handle(mine), make_handle(theirs)
        retry = table == "submission_retry"
        peek = "_peek_retry_payload" if retry else "_peek_submission_payload"
        if retry:
            put_retry(mine)
        else:
            enqueue(mine)
        h._ensure_submission_claim_columns()
        h._ensure_retry_claim_columns()
        real, meanwhile = mine._conn, []

        class Interleaving:
            def __getattr__(self, name):
                return getattr(real, name)

            def execute(self, sql, params=None):
                if sql.startswith(f"UPDATE {table}\nSET in_flight_owner"):
                    p = getattr(other, peek)()
                    meanwhile.append(p)
                    if p:
                        other._enqueue_retry_payload(p, "http_401")
                return real.execute(sql, params)

        mine._conn = Interleaving()
        try:
            p = getattr(h, peek)()
        finally:
            mine._conn = real
        assert meanwhile == [None]  # the held row was passed over, not waited for
        assert p is not None and reports(h, f"claim_{table}") == []
        if retry:
            assert p["retry_count"] == 0
        assert rows(mine, f"SELECT in_flight_owner FROM {table}") == [(h._submission_owner,)]
        h._enqueue_retry_payload(p, "http_401")
        assert rows(mine, "SELECT retry_count, in_flight_owner FROM submission_retry") == [(int(retry), None)]
    finally:
        mine.close()
        theirs.close()


def test_unsubmittable_retry_rows_are_quarantined(handle, ledger):
    rid = put_retry(ledger)
    ledger._conn.execute("UPDATE submission_retry SET payload_json='[]' WHERE retry_id=?", (rid,))
    ledger._conn.commit()
    assert handle._peek_retry_payload() == {}
    assert handle._peek_retry_payload() is None
    assert rows(ledger, "SELECT in_flight_owner FROM submission_retry") == [("quarantined",)]


@pytest.mark.parametrize("table, column", [
    ("submission_queue", "payload_json"),
    ("submission_queue", "eval_type"),
    ("submission_retry", "payload_json"),
    ("submission_retry", "last_rejection_reason"),
])
def test_a_stored_text_that_is_not_utf8_is_quarantined(make_handle, sqlite_ledger, table, column):
    # SQLite keeps whatever bytes another tool wrote as TEXT, and the driver
    # refuses to fetch such a row at all: the claim failed on it every time,
    # and the good row behind it was never taken.
    ledger, retry = sqlite_ledger, table == "submission_retry"
    handle = make_handle(ledger)
    bad = put_retry(ledger) if retry else enqueue(ledger)[0]
    id_col = "retry_id" if retry else "queue_id"
    ledger._conn.execute(f"UPDATE {table} SET {column}=CAST(x'ff7b22' AS TEXT) WHERE {id_col}=?", (bad,))
    ledger._conn.commit()
    good = put_retry(ledger) if retry else enqueue(ledger)[0]
    peek = handle._peek_retry_payload if retry else handle._peek_submission_payload
    assert peek() == {}
    assert peek()[id_col if retry else "_queue_id"] == good
    (report,) = reports(handle, "payload_json decode")
    assert "Could not decode to UTF-8" in report and not reports(handle, "dequeue_retryable" if retry else
                                                                 "dequeue_submission")
    assert not handle._submission_backoff
    assert rows(ledger, f"SELECT in_flight_owner FROM {table} WHERE {id_col}=?", (bad,)) == [("quarantined",)]
    assert peek()[id_col if retry else "_queue_id"] == good  # the bad row is never claimed again


def test_rows_whose_evaluation_was_deleted_are_dropped_not_sent(handle, ledger):
    # The ledger's evaluation deletes (between searches) leave queued rows
    # behind. Sent, such a row's acceptance could never be recorded, and that
    # refusal held up every later submission of every search on the ledger.
    orphan, _ = enqueue(ledger)
    orphan_retry = put_retry(ledger, created=1.0)
    kept, _ = enqueue(ledger)
    kept_retry = put_retry(ledger, created=2.0)
    assert ledger.delete_evaluations(keep_last=2).signal_rows_deleted == 2
    assert handle._peek_submission_payload() == {}
    assert handle._peek_submission_payload()["_queue_id"] == kept
    assert handle._peek_retry_payload() == {}
    assert handle._peek_retry_payload()["retry_id"] == kept_retry
    assert rows(ledger, "SELECT queue_id FROM submission_queue") == [(kept,)]
    assert rows(ledger, "SELECT retry_id FROM submission_retry") == [(kept_retry,)]
    assert handle._errors == [
        f"submission_queue row {orphan} dropped: its evaluation (eval_id=1) is gone from the ledger",
        f"submission_retry row {orphan_retry} dropped: its evaluation (eval_id=2) is gone from the ledger"]


CLAIMER = textwrap.dedent("""
    import json, os, sys, time
    sys.path.insert(0, {here!r})
    from handle_fixtures import child_handle
    from tallowmere.quest_ledger import SearchTracker
    tracker = SearchTracker({data!r})
    h = child_handle(tracker, {era!r})
    h._ensure_submission_claim_columns()
    while not os.path.exists({go!r}):
        time.sleep(0.005)
    taken, empty = [], 0
    while empty < 5:
        p = h._peek_submission_payload()
        if not p:
            empty += 1
            continue
        empty = 0
        taken.append(p["_queue_id"])
        assert h._delete_claimed_submission_source(p)
    print(json.dumps(taken))
""")


RETRY_CLAIMER = (CLAIMER.replace("_ensure_submission_claim_columns", "_ensure_retry_claim_columns")
                 .replace("_peek_submission_payload", "_peek_retry_payload").replace('p["_queue_id"]', 'p["retry_id"]'))

# (code of a claiming process, rows made, how one is made, claim columns, peek, row id, table)
CLAIMED_TABLES = {
    "queue": (CLAIMER, 120, lambda ledger: enqueue(ledger)[0], "_ensure_submission_claim_columns",
              "_peek_submission_payload", "_queue_id", "submission_queue"),
    "retry": (RETRY_CLAIMER, 60, lambda ledger: put_retry(ledger), "_ensure_retry_claim_columns",
              "_peek_retry_payload", "retry_id", "submission_retry"),
}


@pytest.mark.parametrize("table", sorted(CLAIMED_TABLES))
def test_two_processes_and_two_threads_never_share_a_row(ledger_backend, ledger, make_handle, data_dir,
                                                          handle_era, tmp_path, table):
    claimer, count, make_row, ensure_columns, peek, id_key, table_name = CLAIMED_TABLES[table]
    ids = {make_row(ledger) for _ in range(count)}
    getattr(make_handle(ledger), ensure_columns)()
    go = str(tmp_path / "go")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(pathlib.Path(qb.__file__).parent.parent), env.get("PYTHONPATH", "")])
    code = claimer.format(here=str(HERE), data=data_dir, era=str(handle_era.root), go=go)
    children = [subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True, env=env) for _ in range(2)]
    local = [make_handle(ledger), make_handle(ledger)]
    taken_here = [[], []]

    def drain(i):
        empty = 0
        while empty < 5:
            p = getattr(local[i], peek)()
            if not p:
                empty += 1
                continue
            empty = 0
            taken_here[i].append(p[id_key])
            assert local[i]._delete_claimed_submission_source(p)

    time.sleep(1.0)  # let the children reach the start line
    pathlib.Path(go).touch()
    threads = [threading.Thread(target=drain, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    outs = [c.communicate(timeout=120) for c in children]
    for t in threads:
        t.join(60)
    for c, (out, err) in zip(children, outs):
        assert c.returncode == 0, err
    claimed = [q for lst in [json.loads(out) for out, _ in outs] + taken_here for q in lst]
    assert sorted(claimed) == sorted(ids)  # every row once, none twice
    assert rows(ledger, f"SELECT COUNT(*) FROM {table_name}") == [(0,)]


RETRIER = textwrap.dedent("""
    import json, os, sys, time
    sys.path.insert(0, {here!r})
    from handle_fixtures import child_handle
    from tallowmere.quest_ledger import SearchTracker
    tracker = SearchTracker({data!r})
    h = child_handle(tracker, {era!r})
    h._ensure_retry_claim_columns()
    while not os.path.exists({go!r}):
        time.sleep(0.005)
    seen, empty = [], 0
    while empty < 20:
        p = h._peek_retry_payload()
        if not p:
            empty += 1
            time.sleep(0.01)
            continue
        empty = 0
        seen.append([p["retry_id"], p["retry_count"]])
        h._enqueue_retry_payload(p, "http_401")
    print(json.dumps({{"seen": seen, "exhausted": h._submission_discarded,
                      "failed": [e for e in h._errors if " failed (" in e]}}))
""")


def test_retry_accounting_across_processes(ledger_backend, ledger, make_handle, data_dir, handle_era, tmp_path):
    # Three processes take turns on the same retry rows, each rejected
    # attempt given back with its count raised: every row is sent once at
    # each count 0 to 4 and exhausted exactly once, whoever holds it.
    ids = {put_retry(ledger) for _ in range(30)}
    make_handle(ledger)._ensure_retry_claim_columns()
    go = str(tmp_path / "go")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(pathlib.Path(qb.__file__).parent.parent), env.get("PYTHONPATH", "")])
    code = RETRIER.format(here=str(HERE), data=data_dir, era=str(handle_era.root), go=go)
    children = [subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True, env=env) for _ in range(3)]
    time.sleep(1.0)  # let the children reach the start line
    pathlib.Path(go).touch()
    outs = [c.communicate(timeout=120) for c in children]
    results = []
    for c, (out, err) in zip(children, outs):
        assert c.returncode == 0, err
        results.append(json.loads(out))
    attempts = sorted(tuple(a) for r in results for a in r["seen"])
    assert attempts == sorted((rid, count) for rid in ids for count in range(5))
    assert sum(r["exhausted"] for r in results) == len(ids)
    assert [e for r in results for e in r["failed"] if "enqueue_retry" in e] == []
    assert rows(ledger, "SELECT COUNT(*) FROM submission_retry") == [(0,)]


KILLED_CLAIMER = textwrap.dedent("""
    import os, sys, time
    sys.path.insert(0, {here!r})
    from handle_fixtures import child_handle
    import tallowmere.quest_blueprints as qb
    from tallowmere.quest_ledger import SearchTracker
    qb._wall_clock = lambda: {claimed_at!r}
    tracker = SearchTracker({data!r})
    h = child_handle(tracker, {era!r})

    class HeldInTheClaim:  # the claim's UPDATE runs, then this process is killed before its COMMIT
        def __init__(self, conn):
            self._real = conn

        def __getattr__(self, name):
            return getattr(self._real, name)

        def execute(self, sql, params=()):
            cur = self._real.execute(sql, params)
            if sql.startswith("UPDATE submission_queue\\nSET in_flight_owner"):
                print("claiming", flush=True)
                time.sleep(120)
            return cur

    if {mid_claim!r}:
        tracker._conn = HeldInTheClaim(tracker._conn)
    assert h._peek_submission_payload()
    print("claimed", flush=True)
    time.sleep(120)
""")


@pytest.mark.parametrize("mid_claim, age, taken", [
    (False, 299.0, False), (False, 301.0, True),  # a committed claim lapses after the 300 s lease only
    (True, 0.0, True),                            # an uncommitted one dies with its process
], ids=["claimed-299s", "claimed-301s", "killed-in-the-claim"])
def test_a_claimer_killed_with_its_claim_releases_the_row_as_the_lease_says(ledger_backend, ledger, make_handle,
                                                                            data_dir, handle_era, clock, mid_claim,
                                                                            age, taken):
    qid, _ = enqueue(ledger)
    here = make_handle(ledger)
    here._ensure_submission_claim_columns()
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(pathlib.Path(qb.__file__).parent.parent), env.get("PYTHONPATH", "")])
    code = KILLED_CLAIMER.format(here=str(HERE), data=data_dir, era=str(handle_era.root), claimed_at=clock[0],
                                 mid_claim=mid_claim)
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=env)
    try:
        line = child.stdout.readline()
        assert line.strip() == ("claiming" if mid_claim else "claimed"), child.stderr.read() if not line else line
    finally:
        child.kill()
        child.wait(10)
    clock[0] += age
    got = []
    assert bool(wait_until(lambda: got.append(here._peek_submission_payload()) or got[-1],
                           timeout=30 if taken else 0)) is taken
    p = got[-1]
    owner, at = rows(ledger, "SELECT in_flight_owner, in_flight_at FROM submission_queue WHERE queue_id=?", (qid,))[0]
    if taken:
        assert p["_queue_id"] == qid and (owner, at) == (here._submission_owner, clock[0])
    else:
        assert owner not in (None, here._submission_owner) and at == clock[0] - age


# ------------------------------------------------------------------ deletes and lookups


def test_deletes(handle, ledger, make_handle):
    assert handle._delete_submission_queue_item(None) is True
    assert handle._delete_claimed_submission_source({"eval_id": 1}) is True
    handle._ensure_submission_claim_columns()
    mine, _ = enqueue(ledger)
    theirs, _ = enqueue(ledger)
    ledger._conn.execute("UPDATE submission_queue SET in_flight_owner='other', in_flight_at=1 WHERE queue_id=?",
                         (theirs,))
    ledger._conn.commit()
    assert handle._delete_submission_queue_item(mine) is True
    assert handle._delete_submission_queue_item(mine) is False
    assert handle._delete_submission_queue_item(theirs) is False  # stale, but another owner's
    assert handle._errors == []
    p = handle._peek_retry_payload() or {}
    rid = put_retry(ledger)
    p = handle._peek_retry_payload()
    assert handle._delete_claimed_submission_source(dict(p, _queue_id=theirs)) is True  # the retry id decides
    assert rows(ledger, "SELECT COUNT(*) FROM submission_retry WHERE retry_id=?", (rid,)) == [(0,)]
    assert handle._delete_claimed_submission_source({"_queue_id": theirs, "eval_id": 1}) is False
    assert len(reports(handle, "delete_submission_queue")) == 1  # the payload check failed


def test_a_failed_statement_leaves_the_connection_usable(handle, ledger):
    """On PostgreSQL a failed statement aborts the shared connection's
    transaction: the handle rolls it back, so the next statement of anyone
    on the connection works."""
    enqueue(ledger)
    p = handle._peek_submission_payload()
    assert handle._delete_submission_queue_payload(dict(p, eval_id="not-a-number")) is False
    assert rows(ledger, "SELECT COUNT(*) FROM submission_queue") == [(1,)]
    assert handle._delete_claimed_submission_source(p) is True


def test_changed_row_is_not_deleted(handle, ledger):
    enqueue(ledger)
    p = handle._peek_submission_payload()
    ledger._conn.execute("UPDATE submission_queue SET payload_json = payload_json || ' '")
    ledger._conn.commit()
    assert handle._delete_submission_queue_payload(p) is False
    assert rows(ledger, "SELECT COUNT(*) FROM submission_queue") == [(1,)]


def test_retry_exhaustion_finalises_only_its_own_submission(handle, ledger):
    eval_id = record_eval(ledger)
    ledger.record_submission(eval_id, "signal", "accepted-elsewhere", 1, sim_id="s", pool_id="core")
    p = payload_for(eval_id)
    assert handle._retry_exhausted_submission_id(p) is None
    assert handle._retry_exhausted_submission_id(dict(p, submission_id="")) is None
    assert handle._retry_exhausted_submission_id(dict(p, submission_id="mine")) == "mine"


def test_update_submission_counts(handle):
    handle._submission_queue.put({})
    handle._retry_queue.append({})
    handle._pending_submissions["x"] = {}
    handle._update_submission_counts()
    assert (handle._submission_queued, handle._submission_retrying, handle._submission_pending) == (1, 1, 1)

    class NoSize:
        def qsize(self):
            raise NotImplementedError

    handle._submission_queue = NoSize()
    handle._update_submission_counts()
    assert handle._submission_queued == 0 and handle._submission_retrying == 1


# ------------------------------------------------------------------ dequeues


def test_dequeue_gives_way_to_abort_and_pending_receipts(handle, ledger, monkeypatch):
    enqueue(ledger)
    handle._replacement_abort_event.set()
    assert handle._dequeue_submission_payload() is None
    handle._replacement_abort_event.clear()
    monkeypatch.setattr(handle, "_flush_pending_receipt_finalizations", lambda: False)
    assert handle._dequeue_submission_payload() is None and handle._dequeue_retry_payload() is None
    assert rows(ledger, "SELECT COUNT(*) FROM submission_queue") == [(1,)]


def test_dequeue_with_a_store(handle, ledger):
    qid, _ = enqueue(ledger)
    handle._submission_queue.put({"wake": 1})
    p = handle._dequeue_submission_payload()
    assert p["_queue_id"] == qid and handle._submission_queue.qsize() == 0
    handle._stop_event.set()
    handle._delete_claimed_submission_source(p)
    enqueue(ledger)
    assert handle._dequeue_submission_payload() is None
    handle._stop_event.clear()
    handle._submission_degraded = True
    assert handle._dequeue_submission_payload() is None
    handle._submission_degraded = False
    now = time.time()
    handle._retry_queue.extend([{"retry_after": now + 60}, {"n": 2}, {"retry_after": now - 1}])
    put_retry(ledger)
    assert handle._dequeue_retry_payload() == {"n": 2}
    assert handle._submission_retrying == 2
    assert handle._dequeue_retry_payload() == {"retry_after": now - 1}
    assert handle._dequeue_retry_payload()["retry_id"]


@pytest.mark.parametrize("table", ["submission_queue", "submission_retry"])
@pytest.mark.parametrize("own", [True, False], ids=["own-row", "another-searchs-row"])
def test_dequeue_drops_a_claim_when_an_abort_comes(handle, ledger, monkeypatch, own, table):
    # The handle's own row goes, as the abort deletes its unsent work; a row
    # another search queued is handed back unclaimed for the next search.
    owner = handle._submission_owner if own else "someone"
    retry = table == "submission_retry"
    if retry:
        put_retry(ledger, extra={OWNER_KEY: owner})
    else:
        enqueue(ledger, owner=owner)
    claim = "_peek_retry_payload" if retry else "_peek_submission_payload"
    real = getattr(handle, claim)

    def claim_then_abort():
        p = real()
        assert p
        handle._replacement_abort_event.set()
        return p

    monkeypatch.setattr(handle, claim, claim_then_abort)
    dequeue = handle._dequeue_retry_payload if retry else handle._dequeue_submission_payload
    assert dequeue() is None
    assert rows(ledger, f"SELECT in_flight_owner, in_flight_at FROM {table}") == ([] if own else [(None, None)])


def test_dequeue_without_a_store(memory_handle, caplog):
    from tallowmere.quest_ledger import SubmissionQueueItem

    ledger = memory_handle._tracker
    text = json.dumps({"eval_id": 1, "submission_type": "signal", "era_id": 1})
    mapping = {"eval_id": 2, "submission_type": "signal", "era_id": 1}
    ledger.items = [mapping, SubmissionQueueItem(7, 1, "signal", "core", text, 1, 0, 1.0),
                    SubmissionQueueItem(8, 1, "signal", "core", "", 1, 0, 1.0)]
    got = memory_handle._dequeue_submission_payload()
    assert got == mapping and got is not mapping
    assert memory_handle._dequeue_submission_payload()["_queue_id"] == 7
    memory_handle._submission_queue.put({"mem": 1})
    assert memory_handle._dequeue_submission_payload() == {"mem": 1}  # the undecodable item was dropped
    assert len(reports(memory_handle, "payload_json decode")) == 1
    assert memory_handle._dequeue_submission_payload() is None
    memory_handle._retry_queue.append({"due": 1})
    assert memory_handle._dequeue_retry_payload() == {"due": 1}
    assert len(reports(memory_handle, "dequeue_retryable")) == 1


def test_payload_from_tracker_item(memory_handle):
    from tallowmere.quest_ledger import SubmissionQueueItem, SubmissionRetryItem

    base = {"eval_id": 1, "submission_type": "signal", "era_id": 1}
    keep = SubmissionQueueItem(7, 1, "signal", "core", json.dumps(dict(base, _queue_id=3)), 1, 0, 1.0)
    assert memory_handle._payload_from_tracker_item(keep)["_queue_id"] == 3
    retry = SubmissionRetryItem(4, 1, "signal", "core", json.dumps(base), 1, 0, "r", None, 1.0)
    assert memory_handle._payload_from_tracker_item(retry) == base
    with pytest.raises(qb.RowSchemaError):
        memory_handle._payload_from_tracker_item(SubmissionQueueItem(7, 1, "signal", "core", "{}", 1, 0, 1.0))


def test_in_memory_work(memory_handle, caplog):
    assert memory_handle._has_in_memory_submission_work() is False
    memory_handle._retry_queue.append({"retry_after": time.time() + 600})
    assert memory_handle._has_in_memory_submission_work() is True

    class NoSize:
        def qsize(self):
            raise NotImplementedError("no size")

    memory_handle._submission_queue = NoSize()
    memory_handle._retry_queue.clear()
    with caplog.at_level(logging.DEBUG, QB_LOG):
        assert memory_handle._has_in_memory_submission_work() is False
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
        (logging.DEBUG, "Submission queue size unavailable: NotImplementedError")]


# ------------------------------------------------------------------ transitions


def test_transition_markers_and_columns(handle, monkeypatch):
    p = {"eval_id": 1, "submission_type": "signal", "era_id": 1}
    for call, msg in [
        (lambda: handle._move_claimed_queue_to_retry(p, "{}", "r", None),
         "queue_id required to move submission_queue row to retry"),
        (lambda: handle._defer_claimed_queue_payload(dict(p, _queue_id=None)),
         "queue_id required to defer submission_queue row"),
        (lambda: handle._update_claimed_retry_payload(p, "{}", "r", 1, None),
         "retry_id required to update submission_retry row"),
        (lambda: handle._defer_claimed_retry_payload(p, None, "r"), "retry_id required to defer submission_retry row"),
    ]:
        with pytest.raises(ValueError, match=f"^{msg}$"):
            call()
    monkeypatch.setattr(handle, "_ensure_submission_claim_columns", lambda: False)
    with pytest.raises(RuntimeError, match="^submission_queue claim columns unavailable$"):
        handle._defer_claimed_queue_payload(dict(p, _queue_id=1))


def test_move_and_defer_of_queue_rows(handle, ledger, make_handle, clock):
    qid, _ = enqueue(ledger)
    handle._ensure_retry_claim_columns()
    p = handle._peek_submission_payload()
    stored = qb._serialize_submission_payload(qb._submission_payload_for_storage(p))
    rid = handle._move_claimed_queue_to_retry(p, stored, "http_401", 123.0)
    assert rows(ledger, "SELECT retry_id, retry_count, retry_after, created_at, in_flight_owner, payload_json "
                        "FROM submission_retry") == [(rid, 0, 123.0, clock[0], None, stored)]
    assert rows(ledger, "SELECT COUNT(*) FROM submission_queue") == [(0,)]
    assert p["_queue_id"] == qid and "retry_id" not in p
    with pytest.raises(RuntimeError, match="^claimed submission_queue row was not moved to retry$"):
        handle._move_claimed_queue_to_retry(p, stored, "http_401", None)
    assert rows(ledger, "SELECT COUNT(*) FROM submission_retry") == [(1,)]  # the second insert was rolled back

    enqueue(ledger)
    q = handle._peek_submission_payload()
    handle._defer_claimed_queue_payload(q)
    assert rows(ledger, "SELECT priority, in_flight_owner, in_flight_at, payload_json FROM submission_queue") == [
        (1, None, None, q["_source_payload_json"])]
    with pytest.raises(RuntimeError, match="^claimed submission_queue row stale or missing$"):
        handle._defer_claimed_queue_payload(q)
    lost = handle._peek_submission_payload()
    with pytest.raises(ValueError, match="^pool_id must be a non-empty string$"):
        handle._move_claimed_queue_to_retry(dict(lost, eval_id=5555, pool_id=""), "{}", "r", None)


def test_update_and_defer_of_retry_rows(handle, ledger, clock):
    rid = put_retry(ledger, count=3, created=10.0)
    p = handle._peek_retry_payload()
    p["idempotency_key"] = "sigsubmit-abc"
    clock[0] += 5
    handle._defer_claimed_retry_payload(p, 999.0, "network_error")
    stored = qb._serialize_submission_payload(qb._submission_payload_for_storage(p))
    assert rows(ledger, "SELECT retry_count, created_at, retry_after, last_rejection_reason, in_flight_owner, "
                        "payload_json FROM submission_retry") == [(3, 10.0, 999.0, "network_error", None, stored)]
    assert "retry_id" not in stored and "sigsubmit-abc" in stored
    clock[0] += 1000
    q = handle._peek_retry_payload()
    handle._update_claimed_retry_payload(q, "{\"x\": 1}", "http_401", 4, None)
    assert rows(ledger, "SELECT retry_id, retry_count, created_at, retry_after FROM submission_retry") == [
        (rid, 4, clock[0], None)]
    with pytest.raises(RuntimeError, match="^claimed submission_retry row was not updated$"):
        handle._update_claimed_retry_payload(q, "{}", "r", 5, None)


def test_locked_database_fails_a_transition(make_handle, sqlite_ledger):
    h = make_handle(sqlite_ledger)
    enqueue(sqlite_ledger)
    p = h._peek_submission_payload()
    short_busy(sqlite_ledger)
    other = sqlite3.connect(sqlite_ledger._db_path, isolation_level=None)
    other.execute("BEGIN IMMEDIATE")
    try:
        with pytest.raises(sqlite3.OperationalError, match="locked"):
            h._defer_claimed_queue_payload(p)
    finally:
        other.execute("ROLLBACK")
        other.close()
    assert h._tracker_write_lock.acquire(blocking=False)
    h._tracker_write_lock.release()
    h._defer_claimed_queue_payload(p)


# ------------------------------------------------------------------ retry accounting


def test_retries_move_through_the_retry_table(handle, ledger, clock):
    enqueue(ledger)
    p = handle._peek_submission_payload()
    handle._enqueue_retry_payload(p, "http_401")
    assert rows(ledger, "SELECT retry_count FROM submission_retry") == [(0,)]
    assert rows(ledger, "SELECT COUNT(*) FROM submission_queue") == [(0,)] and handle._retry_queue == []
    for expected in (1, 2, 3, 4):
        clock[0] += 1
        r = handle._peek_retry_payload()
        handle._enqueue_retry_payload(r, "http_403", retry_after=clock[0])
        assert rows(ledger, "SELECT retry_count, retry_after FROM submission_retry") == [(expected, clock[0])]
    r = handle._peek_retry_payload()
    handle._enqueue_retry_payload(r, "http_403")
    assert rows(ledger, "SELECT COUNT(*) FROM submission_retry") == [(0,)]
    assert (handle._submission_discarded, handle._submission_rejected) == (1, 1)
    assert handle._errors[-1] == "submission retry exhausted: http_403"


def test_exhaustion_with_its_own_submission_id(handle, ledger):
    eval_id = record_eval(ledger)
    ledger.record_submission(eval_id, "signal", "other-accepted", 1, sim_id="s1", pool_id="core")
    ledger.record_submission(eval_id, "signal", "mine", 1, sim_id="s2", pool_id="core")
    rid = put_retry(ledger, eval_id=eval_id, count=4)
    p = handle._peek_retry_payload()
    handle._enqueue_retry_payload(dict(p, submission_id="mine"), "")
    assert dict(rows(ledger, "SELECT submission_id, status FROM submission_status")) == {
        "other-accepted": "pending", "mine": "not_useful"}
    assert rows(ledger, "SELECT rejection_reason FROM submission_status WHERE submission_id='mine'") == [
        ("retry_exhausted",)]
    assert handle._errors[-1] == "submission retry exhausted: "
    assert rows(ledger, "SELECT COUNT(*) FROM submission_retry WHERE retry_id=?", (rid,)) == [(0,)]


def test_exhaustion_without_a_submission_leaves_others_alone(handle, ledger):
    eval_id = record_eval(ledger)
    ledger.record_submission(eval_id, "signal", "accepted-1", 1, sim_id="s1", pool_id="core")
    put_retry(ledger, eval_id=eval_id, count=4)
    handle._enqueue_retry_payload(handle._peek_retry_payload(), "http_401")
    assert rows(ledger, "SELECT status, finalized_at FROM submission_status") == [("pending", None)]
    assert rows(ledger, "SELECT COUNT(*) FROM submission_retry") == [(0,)]
    assert handle._submission_discarded == 1


@pytest.mark.parametrize("count", [2**63 - 1, 2**70, 1e300])
def test_a_count_at_the_top_of_64_bits_is_exhausted(handle, ledger, count):
    eval_id = record_eval(ledger)
    handle._enqueue_retry_payload(payload_for(eval_id, retry_count=count), "http_401")
    assert (handle._submission_discarded, handle._submission_rejected) == (1, 1)
    assert handle._errors[-1] == "submission retry exhausted: http_401" and handle._retry_queue == []
    assert rows(ledger, "SELECT COUNT(*) FROM submission_retry") == [(0,)]


def test_failed_finalisation_keeps_the_row(handle, ledger):
    rid = put_retry(ledger, count=4)
    p = handle._peek_retry_payload()
    handle._enqueue_retry_payload(dict(p, submission_id="unknown-id"), "http_401")
    assert len(reports(handle, "finalize_retry_exhausted")) == 1
    assert (handle._submission_discarded, handle._submission_rejected) == (0, 0)
    assert rows(ledger, "SELECT retry_id, in_flight_owner FROM submission_retry") == [(rid, handle._submission_owner)]
    assert not [e for e in handle._errors if e.startswith("submission retry exhausted")]


def test_retries_without_a_source_row(handle, ledger, monkeypatch):
    eval_id = record_eval(ledger)
    handle._enqueue_retry_payload(payload_for(eval_id), "http_403", retry_after=77.0)
    assert rows(ledger, "SELECT retry_count, retry_after FROM submission_retry") == [(0, 77.0)]
    handle._enqueue_retry_payload(payload_for(eval_id, retry_count=3), "http_401")
    assert [e["retry_count"] for e in handle._retry_queue] == [4]

    def broken(*a, **kw):
        raise OSError("disk")

    monkeypatch.setattr(ledger, "enqueue_retry", broken, raising=False)
    handle._retry_queue.clear()
    source = payload_for(eval_id)
    handle._enqueue_retry_payload(source, "http_401")
    assert len(reports(handle, "enqueue_retry")) == 1
    assert handle._retry_queue == [dict(source, retry_count=1, retry_after=None)]
    assert "retry_count" not in source and handle._submission_wakeup.is_set()


def test_a_due_in_memory_retry_is_handed_out_whole(handle, ledger):
    # The list holds the only reference to an entry the handle made itself.
    handle._enqueue_retry_payload(payload_for(record_eval(ledger), retry_count=1), "http_401")
    handle._enqueue_retry_payload(payload_for(record_eval(ledger), retry_count=1), "http_401", retry_after=2e9)
    got = handle._dequeue_retry_payload()
    assert got["retry_count"] == 2 and got["retry_after"] is None
    assert [e["retry_after"] for e in handle._retry_queue] == [2e9] and handle._dequeue_retry_payload() is None


@pytest.mark.parametrize("ban, due_at", [
    ("2020-01-01T00:00:00Z", 1577836800.0),        # the stand-in's form of a ban expiry
    ("2020-01-01T01:00:00+01:00", 1577836800.0),
    ("2020-01-01T00:00:00", 1577836800.0),         # no offset: UTC
    (" 1577836800.5 ", 1577836800.5),
    (1577836800, 1577836800.0),
    ("next tuesday", None), (float("inf"), None),  # no time: due at once
])
def test_a_ban_expiry_is_a_due_time_wherever_the_retry_waits(handle, ledger, ban, due_at):
    enqueue(ledger)
    handle._enqueue_retry_payload(handle._peek_submission_payload(), "banned", retry_after=ban)
    assert rows(ledger, "SELECT retry_count, retry_after FROM submission_retry") == [(0, due_at)]
    assert reports(handle, "enqueue_retry") == []
    # In the past (or none): claimed again, not left waiting for ever.
    assert handle._peek_retry_payload()["retry_after"] == due_at
    # The in-memory list compares it with the clock as well.
    handle._enqueue_retry_payload(payload_for(1, retry_count=1), "banned", retry_after=ban)
    assert handle._retry_queue[-1]["retry_after"] == due_at
    assert handle._dequeue_retry_payload()["retry_after"] == due_at


def test_retries_without_a_store(memory_handle):
    p = {"eval_id": 1, "submission_type": "signal", "era_id": 1, "retry_id": 4, "retry_count": 1}
    memory_handle._enqueue_retry_payload(p, "http_401", retry_after=5.0)
    (name, args, kw), = memory_handle._tracker.calls
    assert name == "increment_retry" and args[0] == 4 and args[-1] == 1 and kw == {"retry_after": 5.0}
    assert memory_handle._retry_queue[-1]["retry_count"] == 2


def test_a_failed_delete_of_a_replaced_handle_leaves_the_ledger_usable(make_handle, pg_database, monkeypatch,
                                                                      data_dir, caplog):
    # The replacement abort deletes the handle's rows on the ledger the next
    # search goes on using. A delete the server refuses (here its lock wait
    # times out) left that connection in an aborted transaction on
    # PostgreSQL, and every later call failed with "current transaction is
    # aborted".
    import psycopg2

    monkeypatch.setenv("TALLOWMERE_DB_URL", postgres_url(pg_database))
    tracker = SearchTracker(data_dir)
    try:
        h = make_handle(tracker)
        qid, _ = enqueue(tracker, owner=h._submission_owner)
        with tracker._conn._real_conn.cursor() as cur:
            cur.execute("SET lock_timeout = '50ms'")
        tracker._conn._real_conn.commit()
        locker = psycopg2.connect(pg_database)
        try:
            with locker.cursor() as cur:
                cur.execute("LOCK TABLE submission_queue IN ACCESS EXCLUSIVE MODE")
            with caplog.at_level(logging.WARNING, logger="tallowmere.quest_blueprints"):
                h._abort_for_replacement()
        finally:
            locker.rollback()
            locker.close()
        assert any("Failed to delete replacement-aborted persistent submissions" in r.getMessage()
                   for r in caplog.records)
        assert h._stopped is True
        assert rows(tracker, "SELECT queue_id FROM submission_queue") == [(qid,)]
        assert isinstance(record_eval(tracker), int)
        assert tracker.get_submission_counts() is not None
    finally:
        tracker.close()
