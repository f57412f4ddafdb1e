"""Submission tables: pool ids, queue, attempts, status rows and updates, retries, counts; real concurrency."""

from __future__ import annotations

import datetime
import multiprocessing as mp
import os
import threading
import time

import pytest
from ledger_kit import dequeue_all, record_signal, record_strategy, rows

import tallowmere.quest_ledger as ql
from tallowmere.quest_ledger import SearchTracker


# ---------------------------------------------------------------- pool ids

DEEP = "[" * 100_000 + "]" * 100_000

@pytest.mark.parametrize("payload, eval_type, pool, signal_pool", [
    ('{"signal_pool_id": "p1"}', "signal", "p1", "p1"),
    ('{"pool_id": "a", "signal_pool_id": "b"}', "signal", "a", "b"),
    ('{"pool_id": "a", "signal_pool_id": "b"}', "strategy", "a", "b"),
    ('{"pool_id": null, "signal_pool_id": "b"}', "signal", "b", "b"),
    ('{"pool_id": "", "signal_pool_id": "b"}', "signal", "", "b"),
    ('{"strategy_pool_id": "s", "pool_id": "a"}', "strategy", "s", "a"),
    ("[1]", "signal", None, None),
    ("not json", "signal", None, None),
    (DEEP, "signal", None, None),  # nested past the parser: unreadable like malformed text
])
def test_pool_ids_from_payload(payload, eval_type, pool, signal_pool):
    assert ql._submission_pool_id_from_payload(payload, eval_type) == pool
    assert ql._signal_pool_id_from_payload(payload) == signal_pool


def test_pool_ids_from_arguments_and_rows(ledger):
    sig = record_signal(ledger, pool_id="p1")
    strat = record_strategy(ledger, [sig], strategy_pool_id="sp", signal_pool_id="p1")
    c = ledger._conn
    assert ql._submission_pool_id(c, sig, "signal", '{"pool_id": "x"}', pool_id="") == ""
    assert ql._submission_pool_id(c, sig, "signal", "") == "p1"
    assert ql._submission_pool_id(c, strat, "strategy") == "sp"
    assert ql._submission_signal_pool_id(c, strat, "strategy") == "p1"
    assert ql._submission_signal_pool_id(c, sig, "signal", pool_id="p1") is None
    assert ql._submission_pool_id(c, 999, "signal") is None


def test_a_payload_nested_past_the_parser_takes_the_pool_of_its_evaluation(ledger):
    sig = record_signal(ledger, pool_id="p1")
    ledger.enqueue_submission(sig, "signal", DEEP, 1)
    ledger.enqueue_retry(sig, "signal", DEEP, 1, "rate limited")
    assert ledger.dequeue_submission().pool_id == "p1"
    assert ledger.dequeue_retryable().pool_id == "p1"


# ---------------------------------------------------------------- queue

def test_queue_order_and_records(ledger):
    eid = record_signal(ledger)
    ids = [ledger.enqueue_submission(eid, "signal", f'{{"signal_pool_id": "p1", "n": {i}}}', 1) for i in range(3)]
    rq1 = ledger.requeue_submission(eid, "signal", "", 0, pool_id="p1")
    rq2 = ledger.requeue_submission(eid, "signal", "x", 1, pool_id="p1")
    taken = [ledger.dequeue_submission() for _ in range(5)]
    assert [t.queue_id for t in taken] == [rq1, rq2, *ids]
    first = taken[2]
    assert first == ql.SubmissionQueueItem(first.queue_id, eid, "signal", "p1", '{"signal_pool_id": "p1", "n": 0}', 1, 0,
                                           first.created_at)
    assert ledger.dequeue_submission() is None
    assert not ledger._conn.in_transaction


@pytest.mark.parametrize("args, msg", [
    ((1, "Signal", "{}", 1), "^eval_type must be 'signal' or 'strategy'$"),
    ((1, "signal", "", 0), "^payload_json must not be empty$"),
    ((1, "signal", "{}", -1), "^era_id must be > 0$"),
])
def test_enqueue_errors(ledger, args, msg):
    with pytest.raises(ValueError, match=msg):
        ledger.enqueue_submission(*args)


def test_enqueue_without_any_pool_is_refused_by_the_table(ledger):
    with pytest.raises(Exception) as info:
        ledger.enqueue_submission(42, "signal", "not json", 1)
    assert "null" in str(info.value).lower() or "NOT NULL" in str(info.value)
    assert ledger.get_submission_counts().queued == 0


@pytest.mark.parametrize("write", [
    lambda t, e: t.enqueue_submission(e, "signal", '{"pool_id": [5]}', 1),
    lambda t, e: t.requeue_submission(e, "signal", "{}", 1, pool_id=["a"]),
    lambda t, e: t.enqueue_retry(e, "signal", '{"pool_id": {"a": 1}}', 1, "r"),
    lambda t, e: t.increment_retry(1, e, "signal", "{}", 1, "r", 0, pool_id=("a", "b")),
    lambda t, e: t.enqueue_submission(e, "signal", ["{}"], 1, pool_id="p1"),
    lambda t, e: t.requeue_submission(e, "signal", ("{}",), 1, pool_id="p1"),
    lambda t, e: t.record_submission_attempt_started(e, "signal", "k", 1, ["{}"], pool_id="p1"),
    lambda t, e: t.enqueue_retry(e, "signal", "{}", 1, ["why"], pool_id="p1"),
    lambda t, e: t.increment_retry(1, e, "signal", ["{}"], 1, "r", 0, pool_id="p1"),
], ids=["payload list", "argument list", "payload object", "argument tuple", "queued payload", "requeued payload",
        "attempt payload", "retry reason", "retry payload"])
def test_text_value_that_is_an_array_or_object_is_refused(ledger, write):
    # SQLite refused to bind it; PostgreSQL stored an array as its literal
    # text ('{5}') and reported success.
    eid = record_signal(ledger)
    old = ledger.enqueue_retry(eid, "signal", "{}", 1, "r", pool_id="p1")
    with pytest.raises(ValueError, match=r"^(pool_id|payload_json|rejection_reason) must be text, got "):
        write(ledger, eid)
    assert ledger._count_where("submission_attempts") == 0
    assert ledger.get_submission_counts().queued == 0
    assert rows(ledger, "SELECT retry_id, pool_id FROM submission_retry") == [(old, "p1")]


def test_claimed_rows_are_skipped(ledger):
    eid = record_signal(ledger)
    for table in ("submission_queue", "submission_retry"):
        ledger._conn.execute(f"ALTER TABLE {table} ADD COLUMN in_flight_owner TEXT")
        ledger._conn.execute(f"ALTER TABLE {table} ADD COLUMN in_flight_at REAL")
    ledger._conn.commit()
    a = ledger.enqueue_submission(eid, "signal", "{}", 1, pool_id="p1")
    b = ledger.enqueue_submission(eid, "signal", "{}", 1, pool_id="p1")
    c = ledger.enqueue_submission(eid, "signal", "{}", 1, pool_id="p1")
    now = time.time()
    ledger._conn.execute("UPDATE submission_queue SET in_flight_owner=?, in_flight_at=? WHERE queue_id=?", ("h", now, a))
    ledger._conn.execute("UPDATE submission_queue SET in_flight_owner=?, in_flight_at=? WHERE queue_id=?", ("h", now - 1000, b))
    r1 = ledger.enqueue_retry(eid, "signal", "{}", 1, "x", pool_id="p1")
    r2 = ledger.enqueue_retry(eid, "signal", "{}", 1, "x", pool_id="p1")
    ledger._conn.execute("UPDATE submission_retry SET in_flight_owner=?, in_flight_at=? WHERE retry_id=?", ("h", now, r1))
    ledger._conn.commit()
    assert [ledger.dequeue_submission().queue_id, ledger.dequeue_submission().queue_id] == [b, c]
    assert ledger.dequeue_submission() is None
    assert ledger.dequeue_retryable().retry_id == r2
    assert ledger.dequeue_retryable() is None


def test_two_threads_never_take_one_row(ledger):
    eid = record_signal(ledger)
    for _ in range(200):
        ledger.enqueue_submission(eid, "signal", "{}", 1, pool_id="p1")
    lock = threading.Lock()
    got = [[], []]

    def take(k):
        while True:
            with lock:
                item = ledger.dequeue_submission()
            if item is None:
                return
            got[k].append(item.queue_id)

    threads = [threading.Thread(target=take, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(got[0] + got[1]) == list(range(1, 201))


@pytest.mark.parametrize("which", ["queue", "retry"])
def test_two_processes_never_take_one_row(ledger, data_dir, which):
    eid = record_signal(ledger)
    for _ in range(200):
        if which == "queue":
            ledger.enqueue_submission(eid, "signal", "{}", 1, pool_id="p1")
        else:
            ledger.enqueue_retry(eid, "signal", "{}", 1, "r", pool_id="p1")
    ctx = mp.get_context("spawn")
    out = ctx.Queue()
    url = os.environ.get("TALLOWMERE_DB_URL")
    procs = [ctx.Process(target=dequeue_all, args=(data_dir, url, which, out)) for _ in range(3)]
    for p in procs:
        p.start()
    taken = [out.get(timeout=60) for _ in procs]
    for p in procs:
        p.join(30)
    ids = [i for chunk in taken for i in chunk]
    assert len(ids) == 200 and len(set(ids)) == 200


# ---------------------------------------------------------------- attempts

def test_attempt_per_idempotency_key(ledger):
    eid = record_signal(ledger, pool_id="p1")
    a = ledger.record_submission_attempt_started(eid, "signal", "k1", 1, '{"x": 1}')
    b = ledger.record_submission_attempt_started(eid + 1, "signal", "k1", 2, '{"x": 2}', pool_id="other")
    c = ledger.record_submission_attempt_started(eid, "signal", 12345, 1, "{}")
    assert a == b != c
    assert rows(ledger, "SELECT eval_id, pool_id, era_id, payload_json, idempotency_key FROM submission_attempts "
                        "ORDER BY attempt_id") == [(eid, "p1", 1, '{"x": 1}', "k1"), (eid, "p1", 1, "{}", "12345")]


@pytest.mark.parametrize("args, kw, msg", [
    ((1, "signal", "", 1, "{}"), {}, "^idempotency_key must not be empty$"),
    ((1, "signal", "k", 1, ""), {}, "^payload_json must not be empty$"),
    ((1, "signal", "k", 0, "{}"), {}, "^era_id must be > 0$"),
    ((1, "signal", "k", 1, "{}"), {"pool_id": ""}, "^pool_id must be a non-empty string$"),
    ((999, "signal", "k", 1, "{}"), {}, "^pool_id must be a non-empty string$"),
])
def test_attempt_errors(ledger, args, kw, msg):
    with pytest.raises(ValueError, match=msg):
        ledger.record_submission_attempt_started(*args, **kw)
    assert ledger.get_db_info().row_counts["submission_attempts"] == 0


def test_attempt_with_another_violation_raises_the_drivers_error(ledger):
    with pytest.raises(Exception) as info:
        ledger.record_submission_attempt_started(None, "signal", "k", 1, "{}", pool_id="p")
    assert type(info.value).__name__ in ("IntegrityError", "NotNullViolation")
    assert ledger.get_db_info().row_counts["submission_attempts"] == 0


# ---------------------------------------------------------------- status rows

def test_record_submission_and_placeholder(ledger):
    eid = record_signal(ledger)
    sid = ledger.record_submission(eid, "signal", "sub-1", 1)
    assert rows(ledger, "SELECT id, universe_id, status, era_id FROM sims") == [(f"search-signal-{eid}", "unknown", "submitted", 1)]
    rec = ledger.get_submission_for_sim(f"search-signal-{eid}")
    assert list(rec) == ["status_id", "eval_id", "eval_type", "pool_id", "signal_pool_id", "submission_id", "sim_id",
                         "era_id", "status", "last_status", "submitted_at", "last_polled_at", "finalized_at",
                         "is_stats_json", "payment_json", "payment_usdc", "useful_flag", "rejection_reason"]
    assert (rec["status_id"], rec["status"], rec["last_status"], rec["pool_id"], rec["signal_pool_id"]) == (
        sid, "pending", "pending", "p1", None)
    assert ledger.get_submission_for_sim("nope") is None
    with pytest.raises(ValueError, match=r"^status must be one of \['queued', 'pending', .*'useful_transition_failed'\], got 'done'$"):
        ledger.record_submission(eid, "signal", "sub-2", 1, initial_status="done")


def test_failed_record_submission_leaves_no_placeholder(ledger):
    with pytest.raises(ValueError, match="^pool_id must be a non-empty string$"):
        ledger.record_submission(777, "signal", "sub-x", 1)
    ledger._conn.commit()
    assert rows(ledger, "SELECT COUNT(*) FROM sims") == [(0,)]


@pytest.mark.parametrize("record", ["record_submission", "record_submission_once_and_mark_submitted"])
def test_terminal_initial_status_is_not_finalised(ledger, record):
    # Only a status update finalises, and none applies to a terminal row: a
    # row recorded as "found" stays pending (and counts as accepted too).
    eid = record_signal(ledger)
    getattr(ledger, record)(eid, "signal", "sub-1", 1, initial_status="found")
    assert rows(ledger, "SELECT status, finalized_at FROM submission_status") == [("found", None)]
    assert [p.submission_id for p in ledger.get_pending_submissions()] == ["sub-1"]
    counts = ledger.get_submission_counts()
    assert (counts.pending, counts.accepted, counts.total) == (1, 1, 2)
    assert ledger.update_submission_status("sub-1", "paid") is False
    assert rows(ledger, "SELECT status, finalized_at FROM submission_status") == [("found", None)]


def test_record_once(ledger):
    eid = record_signal(ledger)
    sid = ledger.record_submission_once_and_mark_submitted(eid, "signal", "s1", 1)
    assert rows(ledger, "SELECT submitted FROM signal_evaluations") == [(1,)]
    with pytest.raises(ValueError, match=f"^sim_id='search-signal-{eid}' already submitted$"):
        ledger.record_submission_once_and_mark_submitted(eid, "signal", "s2", 1)
    with pytest.raises(ValueError, match="^eval_id=55 not found in signal_evaluations$"):
        ledger.record_submission_once_and_mark_submitted(55, "signal", "s3", 1)
    with pytest.raises(Exception):
        ledger.record_submission_once_and_mark_submitted(eid, "signal", "s1", 1, sim_id="other")
    ledger._conn.commit()
    assert rows(ledger, "SELECT status_id FROM submission_status") == [(sid,)]
    assert rows(ledger, "SELECT COUNT(*) FROM sims") == [(1,)]


def test_record_once_inside_a_caller_transaction(sqlite_ledger):
    eid = record_signal(sqlite_ledger)
    c = sqlite_ledger._conn
    c.execute("INSERT INTO sims (id, universe_id, status, created_at) VALUES ('mine', 'u', 's', 1)")
    sqlite_ledger.record_submission_once_and_mark_submitted(eid, "signal", "s1", 1)
    assert c.in_transaction
    with pytest.raises(ValueError, match="already submitted"):
        sqlite_ledger.record_submission_once_and_mark_submitted(eid, "signal", "s2", 1)
    assert c.in_transaction
    c.rollback()
    assert rows(sqlite_ledger, "SELECT COUNT(*) FROM submission_status") == [(0,)]


def test_record_once_across_two_postgres_connections(pg_database, data_dir, monkeypatch):
    # SQLite's BEGIN IMMEDIATE makes the check and the insert one step; on
    # PostgreSQL a second connection must not slip in between them either.
    from ledger_kit import PauseAfter, overlapped, postgres_url

    monkeypatch.setenv("TALLOWMERE_DB_URL", postgres_url(pg_database))
    first, second = SearchTracker(data_dir), SearchTracker(data_dir)
    eid = record_signal(first)
    paused = first._conn = PauseAfter(first._conn, "FROM submission_status WHERE sim_id")

    def submit(name, tracker):
        try:
            return tracker.record_submission_once_and_mark_submitted(eid, "signal", name, 1)
        except ValueError as e:
            return str(e)

    # The second call either ends (the fault) or waits on the first's lock.
    out = dict(zip("ab", overlapped(paused, lambda: submit("a", first), lambda: submit("b", second), pg_database)))
    assert out == {"a": 1, "b": f"sim_id='search-signal-{eid}' already submitted"}
    assert rows(second, "SELECT submission_id FROM submission_status") == [("a",)]
    first.close()
    second.close()


def test_retry_increments_across_two_postgres_connections_leave_one_row(pg_database, data_dir, monkeypatch):
    # The second increment comes while the first has deleted the old row and
    # not yet inserted its own. It must replace the first's row, as SQLite's
    # write lock makes it; its deletion must not run on a view that misses it.
    from ledger_kit import PauseAfter, overlapped, postgres_url

    monkeypatch.setenv("TALLOWMERE_DB_URL", postgres_url(pg_database))
    first, second = SearchTracker(data_dir), SearchTracker(data_dir)
    try:
        eid = record_signal(first)
        old = first.enqueue_retry(eid, "signal", "{}", 1, "r", pool_id="p1")
        paused = first._conn = PauseAfter(first._conn, "DELETE FROM submission_retry")

        def increment(tracker, reason, count):
            return tracker.increment_retry(old, eid, "signal", "{}", 1, reason, count, pool_id="p1")

        assert overlapped(paused, lambda: increment(first, "first", 0), lambda: increment(second, "second", 1),
                          pg_database) == [None, None]
        assert rows(second, "SELECT retry_count, last_rejection_reason FROM submission_retry") == [(2, "second")]
    finally:
        first.close()
        second.close()


def test_integer_submission_and_sim_ids_are_their_digits(ledger):
    # SQLite stored and matched them as text; PostgreSQL stored the digits but
    # refused to compare its text columns with an integer, so the status row
    # could never be updated or found there.
    eid = record_signal(ledger)
    ledger.record_submission(eid, "signal", 77, 1, sim_id=5)
    ledger.record_submission_once_and_mark_submitted(eid, "signal", 78, 1, sim_id=6)
    with pytest.raises(ValueError, match="^sim_id='6' already submitted$"):
        ledger.record_submission_once_and_mark_submitted(eid, "signal", 79, 1, sim_id=6)
    assert ledger.update_submission_status(77, "found") is True
    assert ledger.get_submission_for_sim(5)["status"] == "found"
    assert ledger.get_submission_for_sim(6)["submission_id"] == "78"
    ql._ensure_submission_sim_parent(ledger._conn, 7, 1)
    ql._ensure_submission_sim_parent(ledger._conn, 7, 1)
    ledger._conn.commit()
    assert rows(ledger, "SELECT id FROM sims ORDER BY id") == [("5",), ("6",), ("7",)]



@pytest.mark.parametrize("record", ["record_submission", "record_submission_once_and_mark_submitted"])
@pytest.mark.parametrize("empty", [None, "", 0, False, 0.0])
def test_an_empty_sim_id_gets_the_synthetic_one(ledger, record, empty):
    # 0 and False are empty like 0.0: they were turned into the digits "0"
    # first, so a second evaluation's "once" submission was refused as the
    # first's.
    eid = record_signal(ledger)
    getattr(ledger, record)(eid, "signal", "sub-1", 1, sim_id=empty)
    assert rows(ledger, "SELECT sim_id FROM submission_status") == [(f"search-signal-{eid}",)]
    assert rows(ledger, "SELECT id FROM sims") == [(f"search-signal-{eid}",)]

def test_strategy_status_needs_a_signal_pool(ledger):
    sig = record_signal(ledger)
    strat = record_strategy(ledger, [sig])
    ledger.record_submission(strat, "strategy", "s1", 1)
    assert rows(ledger, "SELECT pool_id, signal_pool_id FROM submission_status") == [("sp1", "p1")]
    ledger._conn.execute("UPDATE strategy_evaluations SET signal_pool_id='' WHERE eval_id=?", (strat,))
    ledger._conn.commit()
    with pytest.raises(ValueError, match="^signal_pool_id must be a non-empty string$"):
        ledger.record_submission(strat, "strategy", "s2", 1, sim_id="x")


# ---------------------------------------------------------------- status updates

def test_status_updates_freeze_at_terminal(ledger):
    eid = record_signal(ledger)
    ledger.record_submission(eid, "signal", "s1", 1)
    assert ledger.update_submission_status("s1", "is_validating", payment_json='{"usdc": 1}', payment_usdc="12.5")
    assert ledger.update_submission_status("s1", "useful", useful_flag=0, is_pnl_mi=0.25, signal_pool_id="ignored")
    (st, polled, fin, pj, usdc, flag) = rows(
        ledger, "SELECT status, last_polled_at, finalized_at, payment_json, payment_usdc, useful_flag FROM submission_status")[0]
    assert (st, fin == polled, pj, usdc, flag) == ("useful", True, '{"usdc": 1}', 12.5, 0)
    assert ledger.update_submission_status("s1", "pending") is False
    assert rows(ledger, "SELECT status, last_polled_at FROM submission_status")[0] == ("useful", polled)
    assert rows(ledger, "SELECT is_pnl_mi FROM signal_evaluations") == [(0.25,)]
    with pytest.raises(ValueError, match="^submission_id='nope' not found$"):
        ledger.update_submission_status("nope", "found")
    with pytest.raises(ValueError, match="^status must be one of "):
        ledger.update_submission_status("s1", "done")


def test_status_update_strategy_pool_and_bad_payment(ledger):
    sig = record_signal(ledger)
    strat = record_strategy(ledger, [sig])
    ledger.record_submission(strat, "strategy", "s1", 1)
    with pytest.raises(ValueError):
        ledger.update_submission_status("s1", "found", payment_usdc="abc")
    assert rows(ledger, "SELECT status FROM submission_status") == [("pending",)]
    assert ledger.update_submission_status("s1", "os_passed", signal_pool_id="p7")
    assert rows(ledger, "SELECT signal_pool_id FROM submission_status") == [("p7",)]
    assert rows(ledger, "SELECT signal_pool_id FROM strategy_evaluations") == [("p7",)]


@pytest.mark.parametrize("metric", ["is_correlation", "is_pnl_mi", "agent_is_pnl_mi", "is_weights_mi"])
def test_status_update_with_a_metric_that_is_no_number(ledger, metric):
    # SQLite kept "n/a" as text in the evaluation's REAL column while
    # PostgreSQL refused the whole update: there the status never moved on.
    sig = record_signal(ledger)
    ledger.record_submission(sig, "signal", "s1", 1)
    with pytest.raises(ValueError, match=f"^{metric} must be a number, got 'n/a'$"):
        ledger.update_submission_status("s1", "found", **{metric: "n/a"})
    assert rows(ledger, "SELECT status, last_polled_at FROM submission_status") == [("pending", None)]
    assert rows(ledger, f"SELECT {metric} FROM signal_evaluations") == [(None,)]
    assert ledger.update_submission_status("s1", "found", **{metric: "0.25"})
    assert rows(ledger, f"SELECT {metric} FROM signal_evaluations") == [(0.25,)]


@pytest.mark.parametrize("field", ["is_stats_json", "payment_json", "rejection_reason", "signal_pool_id",
                                   "failure_reason"])
def test_status_update_with_an_array_for_a_text_value(ledger, field):
    sig = record_signal(ledger)
    strat = record_strategy(ledger, [sig])
    ledger.record_submission(strat, "strategy", "s1", 1)
    with pytest.raises(ValueError, match=f"^{field} must be text, got \\['a', 'b'\\]$"):
        ledger.update_submission_status("s1", "found", **{field: ["a", "b"]})
    assert rows(ledger, "SELECT status, signal_pool_id, rejection_reason FROM submission_status") == [("pending", "p1", None)]
    assert rows(ledger, "SELECT signal_pool_id, failure_reason FROM strategy_evaluations") == [("p1", None)]


def test_pending_list(ledger):
    eid = record_signal(ledger)
    for i in range(3):
        ledger.record_submission(eid, "signal", f"s{i}", 1, sim_id=f"sim{i}")
    ledger.update_submission_status("s1", "not_useful")
    pending = ledger.get_pending_submissions()
    assert [p.submission_id for p in pending] == ["s0", "s2"]
    assert isinstance(pending[0], ql.PendingSubmission) and pending[0].status == "pending"


def test_pending_rows_of_one_time_keep_their_order_through_polls(ledger):
    """Submissions of one submitted_at go oldest row first on both backends. PostgreSQL
    returned them in the order of their row versions, which each poll's status update moves:
    the list reordered without a new row, and differed from SQLite's."""
    eid = record_signal(ledger)
    for i in range(5):
        ledger.record_submission(eid, "signal", f"s{i}", 1, sim_id=f"sim{i}")
    ledger._conn.execute("UPDATE submission_status SET submitted_at = 100.0")
    ledger._conn.commit()
    for sub, status in [("s1", "pending"), ("s3", "is_validating"), ("s0", "os_validating")]:
        ledger.update_submission_status(sub, status)
    assert [p.submission_id for p in ledger.get_pending_submissions()] == ["s0", "s1", "s2", "s3", "s4"]


# ---------------------------------------------------------------- retry table

def test_retry_table(ledger):
    eid = record_signal(ledger)
    now = time.time()
    later = ledger.enqueue_retry(eid, "signal", "{}", 1, "r", retry_after=now + 3600, pool_id="p1")
    first = ledger.enqueue_retry(eid, "signal", "{}", 1, "r", pool_id="p1")
    exhausted = ledger.enqueue_retry(eid + 1, "signal", "{}", 1, "r", pool_id="p1")
    ledger._conn.execute("UPDATE submission_retry SET retry_count=5 WHERE retry_id=?", (exhausted,))
    ledger._conn.commit()
    assert ledger.get_retry_counts() == ql.RetryCounts(3, 1)
    item = ledger.dequeue_retryable()
    assert (item.retry_id, item.retry_count, item.last_rejection_reason, item.retry_after) == (first, 0, "r", None)
    assert ledger.dequeue_retryable() is None
    ledger.increment_retry(item.retry_id, eid, "signal", "{}", 1, "again", 4, pool_id="p1")
    assert rows(ledger, "SELECT retry_count, last_rejection_reason FROM submission_retry WHERE eval_id=?", (eid,)) == [(5, "again")]
    assert later not in [r[0] for r in rows(ledger, "SELECT retry_id FROM submission_retry")]
    assert ledger.clear_retry_queue(era_id=2) == 0
    assert ledger.clear_retry_queue() == 2
    with pytest.raises(ValueError, match="^rejection_reason must not be empty$"):
        ledger.enqueue_retry(eid, "signal", "{}", 1, "")


@pytest.mark.parametrize("retry_after", ["later", datetime.datetime(2030, 1, 1), b"1", [1.0]])
@pytest.mark.parametrize("op", ["enqueue", "increment"])
def test_retry_time_that_is_no_number_is_refused(ledger, op, retry_after):
    # SQLite kept such a value as text or a blob, which is never due: the row
    # stayed in the table untaken; PostgreSQL refused it.
    eid = record_signal(ledger)
    old = ledger.enqueue_retry(eid, "signal", "{}", 1, "r", pool_id="p1")
    with pytest.raises(ValueError, match=r"^retry_after must be a number, got "):
        if op == "enqueue":
            ledger.enqueue_retry(eid, "signal", "{}", 1, "r", retry_after=retry_after, pool_id="p1")
        else:
            ledger.increment_retry(old, eid, "signal", "{}", 1, "r", 0, retry_after=retry_after, pool_id="p1")
    assert rows(ledger, "SELECT retry_id, retry_count FROM submission_retry") == [(old, 0)]


def test_retry_time_given_as_numeric_text_is_that_number(ledger):
    eid = record_signal(ledger)
    ledger.enqueue_retry(eid, "signal", "{}", 1, "r", retry_after="12.5", pool_id="p1")
    ledger.enqueue_retry(eid, "signal", "{}", 1, "r", retry_after=f"{time.time() + 3600:.3f}", pool_id="p1")
    assert ledger.get_retry_counts() == ql.RetryCounts(2, 1)
    assert ledger.dequeue_retryable().retry_after == 12.5
    assert ledger.dequeue_retryable() is None


def test_clear_counts_a_row_added_after_its_count(ledger, data_dir):
    # Another connection adds a row between the count and the deletion: the
    # deletion removes it too, and the result says so.
    eid = record_signal(ledger)
    ledger.enqueue_retry(eid, "signal", "{}", 1, "r", pool_id="p1")
    other = SearchTracker(data_dir)
    real = ledger._conn.execute

    def execute(sql, *params):
        if sql.startswith("DELETE FROM submission_retry"):
            other.enqueue_retry(eid, "signal", "{}", 1, "late", pool_id="p1")
        return real(sql, *params)

    ledger._conn.execute = execute
    try:
        assert ledger.clear_retry_queue() == 2
    finally:
        ledger._conn.execute = real
        other.close()
    assert ledger.get_retry_counts() == ql.RetryCounts(0, 0)


def test_failed_increment_keeps_the_old_row(ledger):
    eid = record_signal(ledger)
    old = ledger.enqueue_retry(eid, "signal", "{}", 1, "r", pool_id="p1")
    with pytest.raises(Exception):
        ledger.increment_retry(old, eid, "signal", None, 1, "r", 1, pool_id="p1")
    ledger._conn.commit()
    assert rows(ledger, "SELECT retry_id, retry_count FROM submission_retry") == [(old, 0)]


@pytest.mark.parametrize("write", [
    lambda t, e: t.record_submission(e, "signal", "s1", 2.5),
    lambda t, e: t.record_submission_once_and_mark_submitted(e, "signal", "s1", 2.5),
    lambda t, e: t.requeue_submission(e, "signal", "{}", 2.5),
    lambda t, e: t.enqueue_retry(e, "signal", "{}", 2.5, "r"),
    lambda t, e: t.increment_retry(1, e, "signal", "{}", 2.5, "r", 0),
])
def test_fractional_era_of_a_submission_row_is_refused(ledger, write):
    # SQLite kept 2.5 in the INTEGER column, PostgreSQL rounded it to 3: the
    # row then belonged to no era on one backend and to era 3 on the other.
    eid = record_signal(ledger)
    with pytest.raises(ValueError, match=r"^era_id must be an integer, got 2\.5$"):
        write(ledger, eid)
    for table in ("submission_queue", "submission_status", "submission_retry", "sims"):
        assert ledger._count_where(table) == 0, table


# ---------------------------------------------------------------- counts

def test_submission_counts(ledger):
    eid = record_signal(ledger)
    ledger.enqueue_submission(eid, "signal", "{}", 1, pool_id="p1")
    ledger.enqueue_submission(eid, "signal", "{}", 0 + 2, pool_id="p1")
    for i, st in enumerate(["pending", "found", "is_rejected", "paid"]):
        ledger.record_submission(eid, "signal", f"s{i}", 1, sim_id=f"m{i}")
        if st != "pending":
            ledger.update_submission_status(f"s{i}", st)
    ledger.enqueue_retry(eid, "signal", "{}", 1, "r", pool_id="p1")
    assert ledger.get_submission_counts(discarded_count=5) == ql.SubmissionCounts(2, 1, 1, 1, 1, 5, 6)
    assert ledger.get_submission_counts(era_id=2) == ql.SubmissionCounts(1, 0, 0, 0, 0, 0, 1)
    assert ledger._count_where("submission_queue", "era_id=?", (1,)) == 1


@pytest.mark.parametrize("write", [
    lambda t, e: t.enqueue_submission(e, "signal", b'{"pool_id": "p1"}', 1),
    lambda t, e: t.requeue_submission(e, "signal", bytearray(b"{}"), 1, pool_id="p1"),
    lambda t, e: t.enqueue_submission(e, "signal", "{}", 1, pool_id=b"p1"),
    lambda t, e: t.record_submission_attempt_started(e, "signal", "k", 1, memoryview(b"{}"), pool_id="p1"),
    lambda t, e: t.enqueue_retry(e, "signal", "{}", 1, b"rate limited"),
    lambda t, e: t.record_submission(e, "signal", b"sub-1", 1),
    lambda t, e: t.record_submission(e, "signal", "sub-2", 1, sim_id=b"sim"),
    lambda t, e: t.update_submission_status("sub-0", "pending", payment_json=b"{}"),
])
def test_bytes_in_a_submission_text_column_are_refused(ledger, write):
    # SQLite stored them as blobs that no text comparison finds again (a status
    # update of "sub-1" did not find the row recorded with b"sub-1").
    e = record_signal(ledger)
    ledger.record_submission(e, "signal", "sub-0", 1)
    before = {t: rows(ledger, f"SELECT * FROM {t}") for t in
              ("submission_queue", "submission_attempts", "submission_retry", "submission_status")}
    with pytest.raises(TypeError, match="^ledger values must be text or numbers, not (bytes|bytearray|memoryview)$"):
        write(ledger, e)
    assert {t: rows(ledger, f"SELECT * FROM {t}") for t in before} == before
    assert ledger.enqueue_submission(e, "signal", '{"pool_id": "p1"}', 1) >= 1
