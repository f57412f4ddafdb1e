"""Processes of the submission road killed with SIGKILL at one instant: the
retry road's transactions (a refused submission moved from the queue to the
retry table, a retry row counted up, a connection failure deferring a retry
row), an acceptance of a submission taken from the retry table, and a replay
of several journalled acceptances. A fresh process on the same data
directory finds each submission in exactly one row, or recorded once, with
the state of before or after the transaction and never in between; nothing
is lost and no second row sends it twice."""

from __future__ import annotations

import os
import pathlib
import random
import sys
import textwrap

import pytest

import tallowmere.quest_blueprints as qb

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from handle_fixtures import *  # noqa: E402,F401,F403
from handle_fixtures import enqueue, rows, run_until_killed  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent

# The child claims the submission from the table of its scenario and hands it
# to one retry-road operation; the probe kills it when the operation's
# transaction sends the statement named by `at` (before it runs) or, for
# "committed", right after its COMMIT.
CHILD = textwrap.dedent("""
    import os, signal, sys
    sys.path.insert(0, {here!r})
    from handle_fixtures import child_handle, enqueue
    from tallowmere.quest_ledger import SearchTracker
    tracker = SearchTracker({data!r})
    h = child_handle(tracker, {era!r})
    scenario, at = {scenario!r}, {at!r}
    if scenario == "move":
        enqueue(tracker, eval_id=1, owner=h._submission_owner)
        p = h._peek_submission_payload()
    else:
        h._ensure_submission_claim_columns()
        h._ensure_retry_claim_columns()
        p = h._peek_retry_payload()
    assert p, "nothing claimed"

    def die():
        print("killed", flush=True)
        os.kill(os.getpid(), signal.SIGKILL)

    real = tracker._conn
    class Conn:
        def __getattr__(self, name):
            return getattr(real, name)
        def execute(self, sql, *params):
            if sql.lstrip().startswith(at):
                die()
            cur = real.execute(sql, *params)
            if at == "committed" and sql == "COMMIT":
                die()
            return cur
        def commit(self):
            real.commit()
            if at == "committed":
                die()
    tracker._conn = Conn()
    if scenario in ("move", "update"):
        h._enqueue_retry_payload(p, "refused again", None)
    else:
        h._defer_claimed_retry_payload(p, 123.0, "network_error")
    print("survived", flush=True)
""")


def _run_until_killed(code):
    child = run_until_killed(code)
    assert "killed" in child.stdout, child.stdout + child.stderr
    return child


def _source_rows(tracker):
    return {"queue": rows(tracker, "SELECT eval_id, priority FROM submission_queue"),
            "retry": rows(tracker, "SELECT eval_id, retry_count, last_rejection_reason, retry_after "
                                   "FROM submission_retry")}


def _expire_leases(tracker):
    for table in ("submission_queue", "submission_retry"):
        tracker._conn.execute(f"UPDATE {table} SET in_flight_at = in_flight_at - 301.0 "
                              "WHERE in_flight_owner IS NOT NULL")
    tracker._conn.commit()


# (scenario, where the kill lands, rows before, rows after the operation)
Q = {"queue": [(1, 0)], "retry": []}
CASES = [
    # between the retry row's insert and the queue row's delete
    ("move", "DELETE FROM submission_queue", Q, None),
    ("move", "committed", None, {"queue": [], "retry": [(1, 0, "refused again", None)]}),
    ("update", "committed", None, {"queue": [], "retry": [(1, 3, "refused again", None)]}),
    ("retry-defer", "committed", None, {"queue": [], "retry": [(1, 2, "network_error", 123.0)]}),
]


@pytest.mark.parametrize("scenario, at, before, after", CASES,
                         ids=[f"{s}-{a.split()[0].lower()}" for s, a, _, _ in CASES])
def test_a_retry_road_transaction_killed_leaves_one_row_of_before_or_after(sqlite_ledger, data_dir, make_handle,
                                                                          handle_era, scenario, at, before, after):
    from tallowmere.quest_ledger import SearchTracker

    tracker = sqlite_ledger
    if scenario == "move":
        from handle_fixtures import record_eval
        assert record_eval(tracker) == 1
    else:
        qid, payload = enqueue(tracker)
        tracker._conn.execute("DELETE FROM submission_queue")
        tracker._conn.commit()
        tracker.enqueue_retry(1, "signal", qb._serialize_submission_payload(payload), 1, "refused", pool_id="core")
        tracker._conn.execute("UPDATE submission_retry SET retry_count = 2")
        tracker._conn.commit()
    _run_until_killed(CHILD.format(here=str(HERE), data=data_dir, era=str(handle_era.root), scenario=scenario,
                                   at=at))
    fresh = SearchTracker(data_dir)
    try:
        assert _source_rows(fresh) == (before or after)
        # The dead child's claim holds until its lease is over; then a new
        # handle takes the submission again, from the one row that holds it.
        h = make_handle(fresh)
        h._ensure_submission_claim_columns()
        h._ensure_retry_claim_columns()
        _expire_leases(fresh)
        fresh._conn.execute("UPDATE submission_retry SET retry_after = NULL")
        fresh._conn.commit()
        taken = [p for p in (h._peek_submission_payload(), h._peek_retry_payload()) if p]
        assert [p["eval_id"] for p in taken] == [1]
        other = make_handle(fresh)  # no second row for another claimer to send
        assert other._peek_submission_payload() is None and other._peek_retry_payload() is None
    finally:
        fresh.close()


# An acceptance of a submission taken from the retry table, the child killed
# at one instant of its live path (the journal entry written to its temporary
# sibling, not yet renamed; the recording transaction at its COMMIT; the
# entry not yet removed after it). Two fresh handles replay what is
# journalled: the receipt reaches the ledger once, and the retry row is gone
# with it, or, when nothing was durable yet, stays to be sent again.
ACCEPTED = textwrap.dedent("""
    import sys
    sys.path.insert(0, {here!r})
    from handle_fixtures import child_handle, kill_in_live_path, Receipt
    from tallowmere.quest_ledger import SearchTracker
    tracker = SearchTracker({data!r})
    h = child_handle(tracker, {era!r})
    p = h._peek_retry_payload()
    assert p and p["retry_id"], p
    kill_in_live_path(tracker, {at!r})
    h._handle_submission_success(p, Receipt("accepted-r"))
    print("survived", flush=True)
""")


@pytest.mark.parametrize("at", ["append", "transaction", "committed"])
def test_an_accepted_retry_killed_on_its_way_to_the_ledger_is_recorded_once(sqlite_ledger, data_dir, make_handle,
                                                                            handle_era, at):
    from tallowmere.quest_ledger import SearchTracker

    qid, payload = enqueue(sqlite_ledger)
    sqlite_ledger._conn.execute("DELETE FROM submission_queue")
    sqlite_ledger._conn.commit()
    sqlite_ledger.enqueue_retry(1, "signal", qb._serialize_submission_payload(payload), 1, "http_401",
                                pool_id="core")
    _run_until_killed(ACCEPTED.format(here=str(HERE), data=data_dir, era=str(handle_era.root), at=at))
    fresh = SearchTracker(data_dir)
    try:
        first, second = make_handle(fresh), make_handle(fresh)
        for h in (first, second):
            assert h._flush_pending_receipt_finalizations() is True and h._errors == []
        recorded = rows(fresh, "SELECT submission_id, status FROM submission_status")
        left = _source_rows(fresh)
        if at == "append":
            assert recorded == [] and left == {"queue": [], "retry": [(1, 0, "http_401", None)]}
            assert rows(fresh, "SELECT submitted FROM signal_evaluations") == [(0,)]
        else:
            assert recorded == [("accepted-r", "pending")] and left == {"queue": [], "retry": []}
            assert rows(fresh, "SELECT submitted FROM signal_evaluations") == [(1,)]
        jd = pathlib.Path(data_dir, "submission_receipts_pending")
        assert not jd.exists() or not [n for n in os.listdir(jd) if n.endswith(".json")]
    finally:
        fresh.close()


# Four acceptances journalled by a process that died before recording them;
# a second process replays them and is killed at a seeded-random instant of
# that replay (at one of its recordings' COMMITs, or after one, with its
# entry not yet removed). Fresh handles then record every acceptance once.
JOURNALLED = textwrap.dedent("""
    import os, signal, sys
    sys.path.insert(0, {here!r})
    from handle_fixtures import child_handle, Receipt, enqueue
    from tallowmere.quest_ledger import SearchTracker
    tracker = SearchTracker({data!r})
    handles = [child_handle(tracker, {era!r}) for _ in range(4)]  # one claim each
    for _ in handles:
        enqueue(tracker)
    for i, h in enumerate(handles):
        h._append_receipt_journal_until_durable(h._peek_submission_payload(), Receipt(f"acc-{{i}}"))
    print("killed", flush=True)
    os.kill(os.getpid(), signal.SIGKILL)
""")

REPLAY_KILLED = textwrap.dedent("""
    import os, signal, sys
    sys.path.insert(0, {here!r})
    from handle_fixtures import child_handle
    from tallowmere.quest_ledger import SearchTracker
    tracker = SearchTracker({data!r})
    h = child_handle(tracker, {era!r})
    what, k = {what!r}, {k!r}
    seen = {{"COMMIT": 0, "remove": 0}}

    def reached(kind):
        seen[kind] += 1
        if kind == what and seen[kind] == k:
            print("killed", flush=True)
            os.kill(os.getpid(), signal.SIGKILL)

    real_remove = os.remove
    def remove(path, *a, **kw):
        if str(path).endswith(".json"):
            reached("remove")
        real_remove(path, *a, **kw)
    os.remove = remove
    real = tracker._conn
    class Conn:
        def __getattr__(self, name):
            return getattr(real, name)
        def execute(self, sql, *params):
            if sql == "COMMIT":
                reached("COMMIT")
            return real.execute(sql, *params)
    tracker._conn = Conn()
    h._flush_pending_receipt_finalizations()
    print("survived", flush=True)
""")

_INSTANTS = random.Random(41).sample([(what, k) for what in ("COMMIT", "remove") for k in range(1, 5)], 2)


@pytest.mark.parametrize("what, k", _INSTANTS)
def test_a_replay_of_several_receipts_killed_between_them_records_each_once(sqlite_ledger, data_dir, make_handle,
                                                                           handle_era, what, k):
    from tallowmere.quest_ledger import SearchTracker

    where = dict(here=str(HERE), data=data_dir, era=str(handle_era.root))
    _run_until_killed(JOURNALLED.format(**where))
    _run_until_killed(REPLAY_KILLED.format(what=what, k=k, **where))
    fresh = SearchTracker(data_dir)
    try:
        for h in (make_handle(fresh), make_handle(fresh)):
            assert h._flush_pending_receipt_finalizations() is True and h._errors == []
        assert rows(fresh, "SELECT submission_id, status FROM submission_status ORDER BY submission_id") == [
            (f"acc-{i}", "pending") for i in range(4)]
        assert _source_rows(fresh) == {"queue": [], "retry": []}
        assert rows(fresh, "SELECT submitted FROM signal_evaluations") == [(1,)] * 4
    finally:
        fresh.close()
