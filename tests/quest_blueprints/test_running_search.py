"""Live searches on the fixture era against the loopback stand-in: the road
of a submission from the queue to a polled status, the scripted outcomes of
the signal service, stop and replacement, era events, the supervisor, and
the analytics read while the search writes."""

from __future__ import annotations

import contextlib
import copy
import gc
import json
import os
import pathlib
import pickle
import shutil
import signal
import sqlite3
import sys
import threading
import time
import weakref

import pytest

import tallowmere.bot_enrolment as enrol
import tallowmere.quest_blueprints as qb

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from thread_kit import refuse_threads  # noqa: E402
from running_fixtures import (  # noqa: E402,F401
    GRAPH, Idle, forget_runtime, onboarded, payload, platform, queue_submission, record_evaluation,
    rows, search_threads,
    sqlite_backend, state, wait_for)


@pytest.fixture()
def idle():
    t = Idle()
    yield t
    t.release.set()


def status_row(tracker, eval_id):
    got = rows(tracker, "SELECT submission_id, status, finalized_at FROM submission_status WHERE eval_id=?", (eval_id,))
    return got[0] if got else None


def queue_rows(tracker):
    return rows(tracker, "SELECT queue_id, priority, in_flight_owner FROM submission_queue ORDER BY queue_id")


def retry_rows(tracker):
    return rows(tracker, "SELECT retry_id, retry_count, retry_after, last_rejection_reason FROM submission_retry")


# ------------------------------------------------------------------ end to end

def test_random_weighted_runs_end_to_end(onboarded, state, ledger_backend):
    tracker = onboarded.search_tracker
    eid, _ = queue_submission(tracker)  # one passing submission is certain to travel the whole road
    handle = qb.search(qb.random_weighted, n_jobs=2)
    try:
        names = [t.name for t in handle._worker_threads]
        assert names == ["worker_0", "worker_1"] and all(t.daemon for t in handle._worker_threads)
        assert handle._supervisor_thread.name == "supervisor" and handle._era_thread.name == "era_thread"
        wait_for(lambda: handle.status().total_evaluated >= 3, timeout=60)
        row = wait_for(lambda: status_row(tracker, eid), timeout=20)
        wait_for(lambda: (status_row(tracker, eid) or (0, 0, None))[2] is not None, timeout=20)
        assert state.received_keys and all(k.startswith("sigsubmit-") for k in state.received_keys)
        # The polling thread stores the status before it counts it.
        st = wait_for(lambda: (lambda s: s if s.submission_accepted >= 1 else None)(qb.status()), timeout=5)
        assert st.running and st.n_jobs == 2 and st.sync_progress == 1.0
        assert rows(tracker, "SELECT COUNT(*) FROM submission_status WHERE submission_id=?", (row[0],))[0][0] == 1
    finally:
        t0 = time.monotonic()
        handle.stop()
    assert time.monotonic() - t0 < 12
    wait_for(lambda: not search_threads(), timeout=5)
    assert qb._search_active is False and tracker._search_active is False
    with pytest.raises(qb.SearchError):
        qb.status()


def test_a_stopped_searchs_counts_agree_with_its_ledger(onboarded, state, ledger_backend):
    tracker = onboarded.search_tracker
    earlier = search_threads()
    handle = qb.search(qb.random_weighted, n_jobs=2)
    try:
        wait_for(lambda: (lambda s: s.total_found >= 3 and s.submission_accepted >= 1)(handle.status()), timeout=90)
    finally:
        handle.stop(join_timeout=60.0)  # the threads end however loaded the host is
    assert not search_threads(besides=earlier)
    st = handle.status()
    assert st.running is False
    (evaluated,), = rows(tracker, "SELECT COUNT(*) FROM signal_evaluations")
    (submitted,), = rows(tracker, "SELECT COUNT(*) FROM signal_evaluations WHERE submitted=1")
    statuses = dict(rows(tracker, "SELECT status, COUNT(*) FROM submission_status GROUP BY status"))
    # A pass whose evaluation the stop overtook is counted, not recorded: one at most per worker.
    assert evaluated == tracker.get_evaluation_count() <= st.total_evaluated <= evaluated + 2
    assert st.total_found == submitted == sum(statuses.values())
    assert st.submission_accepted == statuses.get("found", 0)
    assert st.submission_pending == len(handle._pending_submissions) == statuses.get("pending", 0) + statuses.get(
        "is_validating", 0)
    assert (st.submission_queued, st.submission_rejected, st.submission_discarded) == (0, 0, 0)


def test_a_graph_expanding_past_the_bound_costs_the_search_one_refused_row(onboarded, sqlite_backend):
    # add(x, x) nested 60 deep is 61 dicts standing for 2 ** 61 nodes. The
    # evaluator refuses it; writing its failure row expanded it (hours, then
    # gigabytes) while the worker waited, and the next graph never came.
    huge = GRAPH
    for _ in range(60):
        huge = {"type": "rotation", "node": "add", "children": [huge, huge]}

    runs = []

    def template(ctx):
        # One run only: the worker starts the template again 50 ms after it
        # ends, which may come before stop() on a busy machine.
        runs.append(ctx)
        if len(runs) == 1:
            yield huge
            yield GRAPH

    handle = qb.search(template, n_jobs=1)
    try:
        wait_for(lambda: handle.status().total_evaluated >= 2, timeout=60)
    finally:
        handle.stop()
    graphs = [json.loads(g) for (g,) in rows(onboarded.search_tracker, "SELECT graph_json FROM signal_evaluations")]
    assert graphs == [GRAPH]


def test_the_readme_path_register_then_search(platform, state, tmp_path, monkeypatch, sqlite_backend):
    """Onboarding's local set-up as a user meets it: register against the
    platform, and search() bootstraps the runtime from the cached login."""
    saved = dict(enrol._config)
    monkeypatch.chdir(tmp_path)
    try:
        enrol._config["data_dir"] = str(tmp_path / "data")
        enrol.configure(server_url=platform.api_url)
        forget_runtime()
        enrol.register(qb_invite())
        handle = qb.search(qb.random_weighted, n_jobs=2)
        try:
            assert (tmp_path / "data" / "tracking.db").exists()
            wait_for(lambda: handle.status().total_evaluated >= 1, timeout=60)
        finally:
            handle.stop()
        assert not search_threads() or wait_for(lambda: not search_threads(), timeout=5)
    finally:
        rt = getattr(qb, "_library_runtime", None)
        if rt is not None:
            rt.close()
        forget_runtime()
        enrol._config.clear()
        enrol._config.update(saved)


def qb_invite():
    from tallowmere._platform_standin import DEFAULT_INVITE_CODE

    return DEFAULT_INVITE_CODE


# ------------------------------------------------------------------ scripted outcomes

def run_one(onboarded, state, idle, answer, *, route="submit", wait=None):
    tracker = onboarded.search_tracker
    eid, qid = queue_submission(tracker)
    state.script_signal_answers(answer, route=route)
    handle = qb.search(idle, n_jobs=1)
    wait_for(wait or (lambda: handle._submission_failures or handle._submission_backoff or handle._submission_discarded
                      or retry_rows(tracker) or status_row(tracker, eid)), timeout=15)
    time.sleep(0.2)
    return handle, tracker, eid, qid


@pytest.mark.parametrize("answer", [{"drop": True}, {"status": 503},
                                    {"status": 500, "raw": b"<html>busy</html>", "headers": {"content-type": "text/html"}},
                                    # not judged: discarded as refused, these passing submissions were lost
                                    {"status": 429, "body": {"reason": "rate_limited"}},
                                    {"status": 408, "body": {"reason": "request_timeout"}}],
                         ids=["transport", "503", "html-500", "429", "408"])
def test_transport_failures_back_off_and_keep_the_row(onboarded, state, idle, answer, ledger_backend):
    handle, tracker, eid, qid = run_one(onboarded, state, idle, answer, wait=lambda: handle_backoff())
    try:
        st = handle.status()
        assert st.submission_backoff is True and st.submission_discarded == 0
        assert handle._submission_backoff_seconds == 10.0
        assert queue_rows(tracker) == [(qid, 1, None)] and status_row(tracker, eid) is None
    finally:
        handle.stop()


def handle_backoff():
    h = qb._active_search_handle
    return h is not None and h._submission_backoff


def test_401_goes_to_the_retry_table_and_is_resent_under_its_key(onboarded, state, idle, ledger_backend):
    tracker = onboarded.search_tracker
    handle, tracker, eid, qid = run_one(onboarded, state, idle, {"status": 401, "body": {"reason": "unauthorized"}},
                                        wait=lambda: status_row(onboarded.search_tracker, eid_of(onboarded)))
    try:
        # The retry row was due at once: sent again, accepted, recorded once.
        assert queue_rows(tracker) == [] and retry_rows(tracker) == []
        keys = state.received_keys[-2:]
        assert keys[0] == keys[1] and [e["answered_by"] for e in state.key_log[-2:]] == ["script", "service"]
        assert handle.status().submission_discarded == 0
    finally:
        handle.stop()


@pytest.mark.parametrize("reason, stored", [
    ({"code": "expired", "n": 2}, '{"code": "expired", "n": 2}'),
    (["token", 1], '["token", 1]'),
    ("bad\ud800token", "bad\\ud800token"),
    ("bad\x00token", "bad\\x00token"),
])
def test_a_rejection_reason_that_is_no_storable_text_keeps_its_retry(onboarded, state, idle, reason, stored,
                                                                   sqlite_backend):
    # A structured or unencodable reason failed the retry row's write, and the
    # submission was in neither table any more.
    until = time.time() + 3600
    ban = {"status": 403, "body": {"reason": reason, "ban_expiry": until}}
    handle, tracker, eid, qid = run_one(onboarded, state, idle, ban, wait=lambda: retry_rows(onboarded.search_tracker)
                                        or handle_errors())
    try:
        assert handle.status().errors == []
        assert [r[1:] for r in retry_rows(tracker)] == [(0, pytest.approx(until), stored)]
        assert queue_rows(tracker) == []
    finally:
        handle.stop()


def test_an_integer_submission_id_is_polled_as_its_text(onboarded, state, idle, sqlite_backend):
    # The ledger keeps the id as its digits; the in-memory pending entry kept
    # the integer, and every poll of it failed on the status request.
    handle, tracker, eid, qid = run_one(onboarded, state, idle, {"status": 201, "body": {"submission_id": 17}},
                                        wait=lambda: status_row(onboarded.search_tracker, eid_of(onboarded)))
    try:
        polls = []
        wait_for(lambda: polls.append(handle.status().last_poll_time) or len(set(polls) - {None}) >= 3)
        assert rows(tracker, "SELECT submission_id FROM submission_status") == [("17",)]
        assert [e for e in handle.status().errors if e.startswith("poll failed")] == []
    finally:
        handle.stop()


def handle_errors():
    h = qb._active_search_handle
    return h is not None and h.status().errors


def eid_of(runtime):
    got = rows(runtime.search_tracker, "SELECT MAX(eval_id) FROM signal_evaluations")
    return got[0][0]


def test_a_ban_is_due_at_its_expiry(onboarded, state, idle, sqlite_backend):
    until = time.time() + 3600
    ban = {"status": 403, "body": {"reason": "banned", "details": {"ban_expiry": until}, "ban_expiry": until}}
    handle, tracker, eid, qid = run_one(onboarded, state, idle, ban, wait=lambda: retry_rows(onboarded.search_tracker))
    try:
        assert retry_rows(tracker)[0][2] == pytest.approx(until)
    finally:
        handle.stop()


def test_the_stand_ins_ban_waits_in_the_retry_table_until_its_expiry(onboarded, state, idle, ledger_backend):
    import tallowmere.bot_enrolment as enrol

    address = enrol._auth_manager.wallet_address
    state.ban(address, "2030-01-01T00:00:00Z")
    try:
        tracker = onboarded.search_tracker
        queue_submission(tracker)
        handle = qb.search(idle, n_jobs=1)
        try:
            wait_for(lambda: retry_rows(tracker), timeout=15)
            # Due at the expiry as epoch seconds, not held as text for ever.
            assert [r[1:] for r in retry_rows(tracker)] == [(0, 1893456000.0, "banned")]
            assert queue_rows(tracker) == []
            assert handle.status().submission_discarded == 0
        finally:
            handle.stop()
    finally:
        state.unban(address)


@pytest.mark.parametrize("answer, text", [
    ({"status": 404, "body": {"reason": "not_here"}}, "submission 404: not_here"),
    ({"status": 403, "body": {"reason": "forbidden"}}, "submission 403: forbidden"),
    ({"status": 201, "body": {}}, "submission failed: signal submission response missing required submission_id"),
    # an id the ledger cannot bind, recorded at no flush, held up every later submission
    ({"status": 201, "body": {"submission_id": ["s", 1]}},
     "submission failed: signal submission response has an unusable submission_id (list)"),
    ({"status": 201, "body": {"submission_id": "s\ud800"}},
     "submission failed: signal submission response has an unusable submission_id (str)"),
])
def test_final_rejections_are_counted_and_deleted(onboarded, state, idle, answer, text, sqlite_backend):
    handle, tracker, eid, qid = run_one(onboarded, state, idle, answer,
                                        wait=lambda: qb._active_search_handle._submission_discarded)
    try:
        st = handle.status()
        assert (st.submission_discarded, st.submission_rejected) == (1, 1) and text in st.errors
        assert queue_rows(tracker) == [] and status_row(tracker, eid) is None
    finally:
        handle.stop()


class FastClock:
    """The module's monotonic clock running `speed` times the host's, without
    a jump when the speed changes: back-off windows of minutes pass in seconds."""

    def __init__(self, speed):
        self.speed, self.real, self.value = speed, time.monotonic(), time.monotonic()

    def __call__(self):
        now = time.monotonic()
        self.value += (now - self.real) * self.speed
        self.real = now
        return self.value

    def set_speed(self, speed):
        self()
        self.speed = speed


def test_every_answer_class_in_one_search_loses_and_doubles_no_acceptance(onboarded, state, idle, monkeypatch,
                                                                         ledger_backend):
    # One search through every kind of answer, on the submitting and on the
    # polling side: what the service accepted is recorded once, what it
    # refused for good is counted and gone, and everything else is sent
    # again under its key until the service answers it.
    clock = FastClock(40.0)
    monkeypatch.setattr(qb, "_monotonic_clock", clock)
    tracker = onboarded.search_tracker
    before = set(state.submissions)
    eids = [queue_submission(tracker)[0] for _ in range(10)]
    refusals = [{"status": 404, "body": {"reason": "gone"}}, {"status": 403, "body": {"reason": "forbidden"}},
                {"status": 201, "body": {}}]
    state.script_signal_answers(
        {"status": 429, "body": {"reason": "slow_down"}}, {"drop": True}, refusals[0],
        {"status": 503, "raw": b"<html>busy</html>", "headers": {"content-type": "text/html"}},
        {"status": 401, "body": {"reason": "unauthorized"}}, refusals[1],
        {"status": 408, "body": {"reason": "request_timeout"}}, refusals[2],
        {"status": 200, "raw": b"not json", "headers": {"content-type": "application/json"}},
        # Cut off after the service accepted: the resend under the same key
        # is answered with the same submission.
        {"cut_at": 5}, {"cut_at": 0}, route="submit")
    state.script_signal_answers({"drop": True}, {"status": 502}, {"status": 429}, {"status": 401}, route="status")
    handle = qb.search(idle, n_jobs=1)
    try:
        def settled():
            local = rows(tracker, "SELECT status, finalized_at FROM submission_status")
            left = rows(tracker, "SELECT (SELECT COUNT(*) FROM submission_queue) + (SELECT COUNT(*) FROM submission_retry)")
            return left[0][0] == 0 and len(local) == 7 and all(r[0] == "found" and r[1] is not None for r in local)

        wait_for(settled, timeout=60)
        clock.set_speed(1.0)
        st = handle.status()
    finally:
        clock.set_speed(1.0)
        handle.stop()
    local = rows(tracker, "SELECT submission_id, eval_id FROM submission_status")
    assert {r[0] for r in local} == set(state.submissions) - before
    assert len({r[1] for r in local}) == 7 and {r[1] for r in local} < set(eids)
    assert (st.submission_discarded, st.submission_rejected, st.submission_accepted) == (3, 3, 7)
    assert sorted(e for e in st.errors if e.startswith("submission ")) == [
        "submission 403: forbidden", "submission 404: gone",
        "submission failed: signal submission response missing required submission_id"]
    assert not handle._pending_submissions and not handle._pending_receipts_by_queue_id


# ------------------------------------------------------------------ polled statuses

def test_polled_statuses_reach_the_ledger(onboarded, state, idle, sqlite_backend):
    tracker = onboarded.search_tracker
    eids = [queue_submission(tracker)[0] for _ in range(3)]
    handle = qb.search(idle, n_jobs=1)
    try:
        subs = []
        # Pinned as soon as recorded, before the stand-in's own verdict: the
        # third stays pending until its poll is rejected.
        for e, pin in zip(eids, [("useful", {}), ("paid", {"payment": {"usdc": 2.5}}), ("pending", {})]):
            sub = wait_for(lambda e=e: status_row(tracker, e))[0]
            state.set_submission_status(sub, pin[0], **pin[1])
            subs.append(sub)
        wait_for(lambda: all(status_row(tracker, e)[2] is not None for e in eids[:2]), timeout=20)
        # "paid" is final for the ledger: the search polls it no more and
        # counts it neither way.
        wait_for(lambda: set(handle._pending_submissions) == {subs[2]}, timeout=5)
        st = handle.status()
        assert (st.submission_accepted, st.submission_rejected) == (1, 0)
        state.script_signal_answers({"status": 404, "body": {"reason": "gone"}}, route="status")
        wait_for(lambda: status_row(tracker, eids[2])[2] is not None, timeout=10)
        st = handle.status()
        assert st.submission_accepted == 1 and st.submission_rejected == 1 and not handle._pending_submissions
        assert "poll 404: " + subs[2] + " gone" in st.errors
        assert [status_row(tracker, e)[1] for e in eids] == ["useful", "paid", "is_rejected"]
        assert st.last_poll_time > time.time() - 5
    finally:
        handle.stop()


@pytest.mark.parametrize("verdict, reason, failure", [
    ({"rejection_reason": {"code": "sharpe", "limit": 1.0}, "failure_reason": ["is_sharpe"]},
     '{"code": "sharpe", "limit": 1.0}', '["is_sharpe"]'),
    ({"rejection_reason": 7, "failure_reason": "is_\ud800sharpe", "failure_detail": "nul\x00here"},
     "7", "is_\\ud800sharpe"),
    ({"rejection_reason": "sharpe\x00below"}, "sharpe\\x00below", None),
], ids=["structured", "number-and-surrogate", "nul"])
def test_a_verdict_whose_reasons_are_no_storable_text_still_reaches_the_ledger(onboarded, state, idle, verdict,
                                                                               reason, failure, ledger_backend):
    # Refused by the text columns, the verdict was never applied: the
    # submission stayed pending and was polled at every pass for good.
    tracker = onboarded.search_tracker
    eid = queue_submission(tracker)[0]
    state.judge_with = lambda submission: {"status": "pending"}
    handle = qb.search(idle, n_jobs=1)
    try:
        sub = wait_for(lambda: status_row(tracker, eid))[0]
        # As JSON text with its escapes: a lone surrogate is no UTF-8 a server sends otherwise.
        body = json.dumps({"submission_id": sub, "status": "is_rejected", **verdict}).encode()
        state.script_signal_answers({"status": 200, "raw": body, "headers": {"content-type": "application/json"}},
                                    route="status")
        wait_for(lambda: status_row(tracker, eid)[2] is not None, timeout=10)
        assert rows(tracker, "SELECT status, rejection_reason FROM submission_status") == [("is_rejected", reason)]
        assert rows(tracker, "SELECT failure_reason FROM signal_evaluations WHERE eval_id=?", (eid,)) == [(failure,)]
        # The polling thread settles its own counts a step after the ledger's row.
        wait_for(lambda: not handle._pending_submissions, timeout=10)
        st = handle.status()
        assert st.submission_rejected == 1
        assert [e for e in st.errors if "update_submission_status" in e] == []
    finally:
        handle.stop()


def test_a_refused_poll_whose_reason_holds_a_nul_is_still_finalised(onboarded, state, idle, sqlite_backend):
    tracker = onboarded.search_tracker
    eid = queue_submission(tracker)[0]
    state.judge_with = lambda submission: {"status": "pending"}
    handle = qb.search(idle, n_jobs=1)
    try:
        sub = wait_for(lambda: status_row(tracker, eid))[0]
        state.script_signal_answers({"status": 404, "body": {"reason": "gone\x00"}}, route="status")
        wait_for(lambda: status_row(tracker, eid)[2] is not None, timeout=10)
        assert rows(tracker, "SELECT status, rejection_reason FROM submission_status") == [("is_rejected", "gone\\x00")]
        assert "poll 404: " + sub + " gone\\x00" in handle.status().errors
    finally:
        handle.stop()


# ------------------------------------------------------------------ stop and replacement

def test_stop_is_bounded_and_ends_every_thread(onboarded, idle, sqlite_backend):
    handle = qb.search(idle, n_jobs=2)
    assert len(search_threads()) >= 6
    idle.release.set()
    t0 = time.monotonic()
    handle.stop(join_timeout=2.0)
    assert time.monotonic() - t0 < 3.0
    wait_for(lambda: not search_threads(), timeout=3)

    class Probe(threading.Event):
        def __init__(self):
            super().__init__()
            self.touched = []

        def set(self):
            self.touched.append("set")
            super().set()

        def join(self, timeout=None):
            self.touched.append("join")

        def is_alive(self):
            return True

    # A second stop returns at once: it neither signals nor joins again.
    probe = Probe()
    handle._stop_event, handle._submission_wakeup = probe, probe
    handle._worker_threads.append(probe)
    handle.stop()
    assert probe.touched == [] and handle._stopped


@pytest.mark.parametrize("outcome", ["accepted", "transport"])
def test_a_send_that_outlives_the_stops_join_is_the_last_one(onboarded, state, idle, monkeypatch, outcome,
                                                             ledger_backend):
    # The submission thread goes on after stop only with work that is in
    # memory alone: the send in flight is settled once (recorded, or its row
    # deferred), and no queued row is claimed or sent after the stop.
    tracker = onboarded.search_tracker
    queued = [queue_submission(tracker) for _ in range(3)]
    entered, release, sent = threading.Event(), threading.Event(), []
    real = qb._submit_signal_payload

    def held_first(p):
        sent.append(p.get("_queue_id"))
        if len(sent) == 1:
            entered.set()
            release.wait(10)
            if outcome == "transport":
                raise ConnectionError("connection reset")
        return real(p)

    monkeypatch.setattr(qb, "_submit_signal_payload", held_first)
    handle = qb.search(idle, n_jobs=1)
    try:
        assert entered.wait(15)
        handle.stop(join_timeout=0.1)
    finally:
        release.set()
    handle._submission_thread.join(10)
    assert not handle._submission_thread.is_alive()
    first = sent[0]
    assert sent == [first]
    left = [(q, prio, owner) for q, prio, owner in queue_rows(tracker)]
    others = [(q, 0, None) for _, q in queued if q != first]
    if outcome == "accepted":
        assert left == others
        eid = next(e for e, q in queued if q == first)
        assert rows(tracker, "SELECT COUNT(*), MIN(status) FROM submission_status WHERE eval_id=?", (eid,)) == [
            (1, "pending")]
    else:
        assert sorted(left) == sorted(others + [(first, 1, None)])
        assert rows(tracker, "SELECT COUNT(*) FROM submission_status") == [(0,)]


@pytest.mark.parametrize("join_timeout", [float("inf"), 1e308, 10 ** 400], ids=["inf", "1e308", "int-past-float"])
def test_stop_with_an_endless_join_timeout_completes(onboarded, idle, sqlite_backend, join_timeout):
    handle = qb.search(idle, n_jobs=1)
    idle.release.set()
    handle.stop(join_timeout=join_timeout)
    assert handle._stopped and qb._search_active is False and qb._active_search_handle is None
    wait_for(lambda: not search_threads(), timeout=5)


@pytest.mark.parametrize("join_timeout, error, text", [
    (float("nan"), ValueError, "join_timeout must be a number of seconds, not NaN"),
    ("2", TypeError, "join_timeout must be a number of seconds or None, not str"),
])
def test_stop_refuses_an_unusable_join_timeout_before_it_stops_anything(onboarded, idle, sqlite_backend,
                                                                         join_timeout, error, text):
    handle = qb.search(idle, n_jobs=1)
    with pytest.raises(error) as got:
        handle.stop(join_timeout=join_timeout)
    assert str(got.value) == text
    assert handle._running and not handle._stop_event.is_set() and qb._search_active is True
    idle.release.set()
    handle.stop(join_timeout=2.0)
    assert handle._stopped and qb._search_active is False


def test_a_running_search_copies_its_ledgers_log_back_into_the_file(onboarded, idle, sqlite_backend, tmp_path):
    # The commits copy the write-ahead log back only once it holds 10,000
    # pages; while a search runs its own thread does so within a second, so
    # a row just recorded is in the ledger's file alone (copied without its log).
    tracker = onboarded.search_tracker
    earlier = search_threads()
    handle = qb.search(idle, n_jobs=1)
    try:
        assert [t.name for t in search_threads(besides=earlier)].count("ledger_checkpoint") == 1
        eid = record_evaluation(tracker)

        def in_the_file():
            snapshot = tmp_path / "copy.db"
            shutil.copyfile(tracker._db_path, snapshot)
            try:
                with contextlib.closing(sqlite3.connect(snapshot)) as c:
                    return c.execute("SELECT COUNT(*) FROM signal_evaluations WHERE eval_id=?", (eid,)).fetchone()[0]
            except sqlite3.DatabaseError:  # copied halfway through a checkpoint's writes
                return 0
            finally:
                for suffix in ("", "-wal", "-shm"):
                    pathlib.Path(str(snapshot) + suffix).unlink(missing_ok=True)

        wait_for(in_the_file, timeout=5)
    finally:
        handle.stop(join_timeout=60.0)  # the threads end however loaded the host is
    assert not search_threads(besides=earlier)


@pytest.mark.parametrize("end", ["stop", "replacement"])
def test_a_submission_the_service_trickles_its_answer_to_ends_at_the_deadline(onboarded, idle, monkeypatch, end,
                                                                              sqlite_backend):
    # A byte every 20 ms never trips the connection's 30 s read time-out: the
    # signal client's whole-request deadline ends the request, so the stop
    # ends every thread (the payload stays queued for a later search) and a
    # new search, whose abort waits for the request, starts (the aborted
    # handle's own row is dropped).
    from sync.hostile import HostileServer, outcome_of, trickle
    from tallowmere import submit

    monkeypatch.setattr(submit, "_REQUEST_DEADLINE_SECONDS", 1.0, raising=False)
    tracker = onboarded.search_tracker
    with HostileServer() as hostile:
        hostile.routes["/signals/submit"] = trickle()
        monkeypatch.setitem(enrol._config, "server_url", hostile.url)
        handle = qb.search(idle, n_jobs=1)
        eid, qid = queue_submission(tracker, owner=handle._submission_owner)
        handle._submission_wakeup.set()
        wait_for(lambda: "/signals/submit" in hostile.paths, timeout=10)
        if end == "stop":
            handle.stop(join_timeout=0.1)
        else:
            second = outcome_of(lambda: qb.search(idle, n_jobs=1))
            assert handle._stopped and qb._active_search_handle is second
            second.stop(join_timeout=0.1)
        wait_for(lambda: not search_threads(), timeout=10)
    assert [q for q, _, _ in queue_rows(tracker)] == ([qid] if end == "stop" else [])
    assert status_row(tracker, eid) is None and hostile.paths.count("/signals/submit") == 1


def test_stop_ends_a_poll_the_service_trickles_its_answer_to(onboarded, idle, monkeypatch, sqlite_backend):
    # Accepted by the stand-in, then polled at a service that answers a byte
    # every 20 ms: the deadline ends the poll, the stop ends every thread and
    # the submission is not finalised.
    from sync.hostile import HostileServer, trickle
    from tallowmere import submit

    monkeypatch.setattr(submit, "_REQUEST_DEADLINE_SECONDS", 1.0, raising=False)
    tracker = onboarded.search_tracker
    handle = qb.search(idle, n_jobs=1)
    eid, _ = queue_submission(tracker, owner=handle._submission_owner)
    handle._submission_wakeup.set()
    sub = wait_for(lambda: status_row(tracker, eid))[0]
    with HostileServer() as hostile:
        hostile.routes["/signals/status/" + sub] = trickle()
        monkeypatch.setitem(enrol._config, "server_url", hostile.url)
        wait_for(lambda: "/signals/status/" + sub in hostile.paths, timeout=10)
        handle.stop(join_timeout=0.1)
        wait_for(lambda: not search_threads(), timeout=10)
    assert status_row(tracker, eid)[2] is None  # not final


def test_stop_waits_five_seconds_for_a_busy_worker(onboarded, sqlite_backend):
    done = threading.Event()

    def busy(ctx):
        time.sleep(6.5)
        done.set()
        return None

    handle = qb.search(busy, n_jobs=1)
    t0 = time.monotonic()
    handle.stop(join_timeout=0.1)
    took = time.monotonic() - t0
    assert 4.9 <= took < 6.0 and not done.is_set() and handle._stopped
    assert qb._search_active is False
    # The worker that outlived the stop is not left to the next test.
    assert done.wait(5)
    wait_for(lambda: not any(t.is_alive() for t in handle._worker_threads), timeout=5)


@pytest.mark.parametrize("caller", ["worker", "supervisor"])
def test_a_stop_on_one_of_the_handles_own_threads_stops_the_search(onboarded, sqlite_backend, monkeypatch, caller):
    outcome, handle = [], None

    def stop_here():
        try:
            handle.stop(join_timeout=1.0)
            outcome.append(threading.current_thread().name)
        except Exception as exc:
            outcome.append(exc)

    started = threading.Event()  # search() has returned the handle

    def template(ctx):
        if caller == "worker" and started.wait(10):  # the worker may run before search() returns
            stop_here()
        return iter(())

    if caller == "supervisor":
        monkeypatch.setattr(qb, "_spawn_worker", lambda h, i: started.wait(10) and stop_here())
    handle = qb.search(template, n_jobs=1)
    started.set()
    try:
        wait_for(lambda: outcome, timeout=15)
        assert outcome[0] in ("worker_0", "supervisor") and handle._stopped
        assert qb._search_active is False and qb._active_search_handle is None
    finally:
        handle.stop()


def test_a_new_search_aborts_the_old_one_at_once(onboarded, idle, state, ledger_backend):
    tracker = onboarded.search_tracker
    first = qb.search(idle, n_jobs=2)
    own_eid, _ = queue_submission(tracker, owner=first._submission_owner)
    other_eid, other_qid = queue_submission(tracker, owner="someone-else")
    # A claim this handle holds on another owner's row.
    with first._tracker_write_lock:
        assert first._ensure_submission_claim_columns()
        tracker._conn.execute("UPDATE submission_queue SET in_flight_owner=?, in_flight_at=? WHERE queue_id=?",
                              (first._submission_owner, time.time(), other_qid))
        tracker._conn.commit()
    first._submission_wakeup.clear()
    t0 = time.monotonic()
    second = qb.search(idle, n_jobs=1)
    took = time.monotonic() - t0
    try:
        assert first._stopped and first._replacement_abort_requested() and not first._running
        # The abort joins its background threads with the workers, but keeps them off its list of workers.
        assert [t.name for t in first._worker_threads] == ["worker_0", "worker_1"]
        assert qb._active_search_handle is second and first not in qb._active_handles
        # The other owner's row stays, handed back; the handle's own row is gone.
        left = rows(tracker, "SELECT eval_id, in_flight_owner FROM submission_queue")
        assert (other_eid, None) in left or status_row(tracker, other_eid) is not None
        assert all(e != own_eid for e, _ in left)
        assert took < 5
    finally:
        idle.release.set()
        second.stop()


@pytest.mark.parametrize("ending", ["stop", "abort"])
def test_an_earlier_handle_that_ends_late_leaves_the_newer_search_its_flags(onboarded, idle, sqlite_backend, ending):
    # The new search's abort of the first handle fails partway (it stays
    # unstopped, only signalled); when that handle ends later, the search
    # running now is still the one the management calls and the ledger's
    # deletes are refused for.
    tracker = onboarded.search_tracker
    first = qb.search(idle, n_jobs=1)

    def refused():
        raise RuntimeError("counts unavailable")

    first._update_submission_counts = refused
    second = qb.search(idle, n_jobs=1)
    try:
        assert not first._stopped and qb._active_search_handle is second and second._running
        del first._update_submission_counts
        first.stop() if ending == "stop" else first._abort_for_replacement()
        assert first._stopped and qb._active_search_handle is second
        assert qb._search_active is True and tracker._search_active is True
        with pytest.raises(RuntimeError, match="while a search is running"):
            qb.get_db_info()
    finally:
        idle.release.set()
        second.stop()
    assert qb._search_active is False and tracker._search_active is False and qb._active_search_handle is None


def test_a_search_handle_refuses_to_be_copied(onboarded, idle, sqlite_backend):
    # A copy shared the search's threads and events: its collection set the
    # stop event and ended the workers of the search still in use.
    handle = qb.search(idle, n_jobs=1)
    try:
        for copier in (copy.copy, copy.deepcopy, pickle.dumps):
            with pytest.raises(TypeError, match=f"^cannot pickle '{type(handle).__name__}' object$"):
                copier(handle)
        gc.collect()
        assert not handle._stop_event.is_set() and all(t.is_alive() for t in handle._worker_threads)
    finally:
        idle.release.set()
        handle.stop()


def test_two_searches_started_at_once_leave_one_running(onboarded, idle, sqlite_backend):
    handles, barrier = [], threading.Barrier(2)

    def start():
        barrier.wait()
        handles.append(qb.search(idle, n_jobs=1))

    starters = [threading.Thread(target=start) for _ in range(2)]
    for t in starters:
        t.start()
    for t in starters:
        t.join()
    try:
        running = [h for h in handles if h._running]
        assert len(handles) == 2 and running == [qb._active_search_handle]
        assert set(qb._active_handles) == set(running)
        wait_for(lambda: [t.name for t in search_threads()].count("supervisor") == 1, timeout=5)
    finally:
        idle.release.set()
        for h in handles:
            h.stop()


def test_an_abort_waits_for_an_accepted_submission_and_records_it(onboarded, state, idle, sqlite_backend):
    tracker = onboarded.search_tracker
    first = qb.search(idle, n_jobs=1)
    state.add_fault("*signals/submit", body_delay=1.5, times=1)
    before = len(state.received_keys)
    eid, _ = queue_submission(tracker, owner=first._submission_owner)
    first._submission_wakeup.set()
    wait_for(lambda: len(state.received_keys) > before, timeout=10)
    second = qb.search(idle, n_jobs=1)
    try:
        row = status_row(tracker, eid)
        assert row is not None and row[1] == "pending"
        with state.lock:
            assert [s.submission_id for s in state.submissions.values() if s.key == state.received_keys[-1]] == [row[0]]
        assert not list(pathlib.Path(tracker._data_dir).glob("**/receipt*/*.json"))
    finally:
        second.stop()


@pytest.mark.parametrize("answer", [{"delay": 1.5, "drop": True},
                                    {"delay": 1.5, "status": 401, "body": {"reason": "unauthorized"}}],
                         ids=["transport", "401"])
def test_an_abort_hands_back_another_searchs_row_it_was_sending(onboarded, state, idle, answer, ledger_backend):
    # The row was left by an earlier search (a stop leaves its rows for the
    # next one). The search sending it is replaced while the request is in
    # flight, and the answer leaves the row to be sent again: the abort hands
    # back the other searches' rows it holds, but the sending thread's drop
    # deleted this one, and that passing submission was never sent.
    tracker = onboarded.search_tracker
    first = qb.search(idle, n_jobs=1)
    state.script_signal_answers(answer, route="submit")
    before = len(state.received_keys)
    eid, qid = queue_submission(tracker)  # another owner's
    first._submission_wakeup.set()
    wait_for(lambda: len(state.received_keys) > before, timeout=10)
    second = qb.search(idle, n_jobs=1)
    try:
        row = wait_for(lambda: status_row(tracker, eid), timeout=15)
        assert row[1] == "pending" and queue_rows(tracker) == [] and retry_rows(tracker) == []
        keys = state.received_keys[before:]
        assert len(keys) == 2 and keys[0] == keys[1]
        assert first.status().submission_discarded == 0
    finally:
        second.stop()


@pytest.mark.parametrize("source", ["queue", "retry"])
def test_an_abort_leaves_the_row_of_a_receipt_still_to_record_for_the_replay(onboarded, state, idle, source,
                                                                             ledger_backend):
    # The service accepted the submission but the ledger refused its record:
    # the receipt waits in the journal beside its claimed row. The new
    # search's abort of the old one keeps that row, so the new search's
    # replay finds it and records the submission the service has.
    tracker = onboarded.search_tracker
    first = qb.search(idle, n_jobs=1)
    accepted = []

    def refused(p, receipt):
        accepted.append(receipt.submission_id)
        raise RuntimeError("ledger refused the record")

    first._record_submission_and_delete_queue = refused
    if source == "queue":
        eid, _ = queue_submission(tracker, owner=first._submission_owner)
    else:
        eid = record_evaluation(tracker)
        text = json.dumps(payload(eid, first._submission_owner, search_state={"n": time.time()}), sort_keys=True)
        with first._tracker_write_lock:
            tracker.enqueue_retry(eid, "signal", text, 1, "unauthorized", pool_id="core")
    first._submission_wakeup.set()
    wait_for(lambda: first._pending_receipts_by_queue_id, timeout=15)
    own_eid, _ = queue_submission(tracker, owner=first._submission_owner)  # unsent: the abort deletes it
    second = qb.search(idle, n_jobs=1)
    try:
        row = wait_for(lambda: status_row(tracker, eid), timeout=15)
        assert row[:2] == (accepted[0], "pending")
        assert [e for e, in rows(tracker, "SELECT eval_id FROM submission_queue")] == []
        assert rows(tracker, "SELECT COUNT(*) FROM submission_retry")[0][0] == 0
        assert not list(pathlib.Path(tracker._data_dir).glob("**/receipt*/*.json"))
        assert status_row(tracker, own_eid) is None
    finally:
        second.stop()


# ------------------------------------------------------------------ workers, era events, fatal errors

def endless(ctx):
    while True:
        yield {"type": "feature", "node": "feature_returns_perp_d31a72"}
        time.sleep(0.01)


def test_kill_ends_the_workers_of_its_generation(onboarded, sqlite_backend):
    handle = qb.search(endless, n_jobs=2)
    try:
        old = list(handle._worker_threads)
        t0 = time.monotonic()
        handle._on_era_change("kill", 1)
        assert time.monotonic() - t0 < 3.0 and not any(t.is_alive() for t in old)
        handle._on_era_change("restart", 1)
        assert [t.name for t in handle._worker_threads] == ["worker_0", "worker_1"]
        wait_for(lambda: all(t.is_alive() for t in handle._worker_threads), timeout=3)
    finally:
        handle.stop()


@pytest.mark.parametrize("hook, name", [(lambda h: qb._restart_worker(h, 1), "worker_restart_0"),
                                        (lambda h: qb._spawn_worker(h, 7), "worker_7")], ids=["restart", "spawn"])
def test_a_worker_started_before_a_kill_but_scheduled_after_it_ends_with_it(onboarded, sqlite_backend, monkeypatch,
                                                                           hook, name):
    # The supervisor's replacement belongs to the set current at its start.
    # One that first ran after an era kill took the next set's place and ran
    # on past the kill, untracked, beside the workers of the era's restart.
    handle = qb.search(endless, n_jobs=1)
    scheduled = threading.Event()
    real_run = threading.Thread.run

    def late_run(thread):
        if thread.name == name:
            scheduled.wait(30)
        real_run(thread)

    monkeypatch.setattr(threading.Thread, "run", late_run)
    try:
        hook(handle)
        late = next(t for t in handle._worker_threads if t.name == name)
        killed = handle._worker_generation_event
        killer = threading.Thread(target=handle._on_era_change, args=("kill", 1))
        killer.start()
        wait_for(killed.is_set, timeout=10)
        scheduled.set()
        killer.join(30)
        late.join(3.0)
        assert not late.is_alive()
    finally:
        scheduled.set()
        handle.stop()


def test_stop_waits_for_a_worker_a_kill_left_busy(onboarded, sqlite_backend, monkeypatch):
    ready, busy, saw_stopped = threading.Event(), threading.Event(), []
    handle = None

    def evaluate(ctx, graph):
        # The handle is known once search() has returned; a worker the
        # supervisor starts after the kill evaluates nothing of note.
        ready.wait(20)
        if threading.current_thread().name != "worker_0":
            return
        # Outlasts the kill's 5 s wait, then runs until stop or 3 s.
        busy.set()
        deadline = time.monotonic() + 8.0
        while not handle._stop_event.is_set() and time.monotonic() < deadline:
            time.sleep(0.01)
        end = time.monotonic() + 3.0
        while time.monotonic() < end and not handle._stopped:
            time.sleep(0.01)
        saw_stopped.append(handle._stopped)

    monkeypatch.setattr(qb.SearchContext, "evaluate", evaluate)
    handle = qb.search(endless, n_jobs=1)
    ready.set()
    try:
        assert busy.wait(20)
        worker = handle._worker_threads[0]
        handle._on_era_change("kill", 1)
        assert worker.is_alive() and handle._worker_threads == []
    finally:
        handle.stop(join_timeout=1.0)
    assert not worker.is_alive() and saw_stopped == [False]


@pytest.mark.parametrize("events", [("restart", "restart"), ("kill", "restart")])
def test_era_events_at_once_leave_one_set_of_workers(onboarded, sqlite_backend, events):
    handle = qb.search(endless, n_jobs=2)
    try:
        callers = [threading.Thread(target=handle._on_era_change, args=(e, 1)) for e in events]
        for t in callers:
            t.start()
        for t in callers:
            t.join()

        def workers():
            return sorted(t.name for t in search_threads() if t.name.startswith("worker_"))

        # The restart starts its workers once the killed ones have ended; a
        # loaded machine (the sanitizer build on few cores) took over 15 s.
        wait_for(lambda: workers() == ["worker_0", "worker_1"], timeout=60)
        time.sleep(1.5)  # supervisor cycles: it starts nobody
        assert workers() == ["worker_0", "worker_1"]
        assert all(t.is_alive() for t in handle._worker_threads) and len(handle._worker_threads) == 2
    finally:
        handle.stop()


def test_an_era_restart_the_supervisor_looks_in_on_leaves_one_set_of_workers(onboarded, sqlite_backend,
                                                                             monkeypatch):
    # A supervisor cycle between the restart's emptying of the list and its
    # last start counted the set as short and added workers of its own.
    monkeypatch.setattr(qb, "SUPERVISOR_HEALTH_CHECK_INTERVAL", 0.02)
    handle = qb.search(endless, n_jobs=2)
    try:
        caller = threading.Thread(target=handle._on_era_change, args=("restart", 1), name="era-events")
        start = threading.Thread.start

        def slow_start(t):
            start(t)
            if threading.current_thread() is caller:
                time.sleep(0.3)  # the restart's starts take their time; the supervisor looks in meanwhile

        monkeypatch.setattr(threading.Thread, "start", slow_start)
        caller.start()
        caller.join(30)
        monkeypatch.setattr(threading.Thread, "start", start)
        time.sleep(0.5)  # supervisor cycles
        assert [t.name for t in handle._worker_threads if t.is_alive()] == ["worker_0", "worker_1"]
        wait_for(lambda: sorted(t.name for t in search_threads() if t.name.startswith("worker_")) ==
                 ["worker_0", "worker_1"], timeout=30)  # the replaced set has ended
    finally:
        handle.stop()


def test_an_era_restart_during_the_start_leaves_one_set_of_workers(onboarded, sqlite_backend, monkeypatch):
    # The era callback is registered before the workers start: a restart
    # delivered between the two started its set, and the start then added
    # its own workers to the new list beside them.
    real_start = threading.Thread.start
    starter = threading.current_thread()
    events = []

    def start(t):
        real_start(t)
        if t.name == "worker_0" and threading.current_thread() is starter and not events:
            handle = next(iter(qb._active_handles))
            caller = threading.Thread(target=handle._on_era_change, args=("restart", 1), name="era-events")
            events.append(caller)
            real_start(caller)
            caller.join(0.5)  # done at once when it does not wait for the start

    monkeypatch.setattr(threading.Thread, "start", start)
    handle = qb.search(endless, n_jobs=2)
    monkeypatch.setattr(threading.Thread, "start", real_start)
    try:
        events[0].join(30)
        assert not events[0].is_alive()
        assert [t.name for t in handle._worker_threads] == ["worker_0", "worker_1"]
        wait_for(lambda: sorted(t.name for t in search_threads() if t.name.startswith("worker_")) ==
                 ["worker_0", "worker_1"], timeout=30)  # the replaced set has ended
        assert all(t.is_alive() for t in handle._worker_threads)
    finally:
        handle.stop()


@pytest.mark.parametrize("starter", ["search", "restart", "era restart"])
def test_a_worker_whose_start_is_interrupted_is_still_waited_for(onboarded, sqlite_backend, monkeypatch, starter):
    # Ctrl-C while a worker starts: the thread runs, but start() raised.
    # Untracked, it evaluated on past stop into the interpreter's exit.
    real_start = threading.Thread.start
    cut = []

    def start(thread):
        real_start(thread)
        if thread.name.startswith("worker_") and not cut:
            cut.append(thread)
            raise KeyboardInterrupt

    handle = None
    if starter == "search":
        monkeypatch.setattr(threading.Thread, "start", start)
        with pytest.raises(KeyboardInterrupt):
            qb.search(endless, n_jobs=1)
        monkeypatch.undo()
        # search() returned no handle: the start stopped the one it made.
    else:
        handle = qb.search(endless, n_jobs=1)
        monkeypatch.setattr(threading.Thread, "start", start)
        with pytest.raises(KeyboardInterrupt):
            if starter == "restart":
                qb._restart_worker(handle, 1)
            else:
                handle._on_era_change("restart", 1)
        monkeypatch.undo()
    try:
        assert cut and (handle is None or cut[0] in handle._worker_threads)
    finally:
        if handle is not None:
            handle.stop(join_timeout=1.0)
    assert not cut[0].is_alive()


def _interrupt_after_thread(name, monkeypatch):
    real_start = threading.Thread.start

    def start(thread):
        real_start(thread)
        if thread.name == name:
            signal.raise_signal(signal.SIGINT)

    monkeypatch.setattr(threading.Thread, "start", start)


def _interrupt_after_vocabulary(monkeypatch):
    real = qb.ObfuscationManager

    def make(*args):
        obf = real(*args)
        signal.raise_signal(signal.SIGINT)
        return obf

    monkeypatch.setattr(qb, "ObfuscationManager", make)


@pytest.mark.parametrize("moment", ["vocabulary", "polling_thread", "worker_0"])
def test_ctrl_c_during_a_start_leaves_no_search_and_the_module_usable(onboarded, idle, sqlite_backend, monkeypatch,
                                                                      moment):
    # A notebook's interrupt is SIGINT in the main thread, at any moment of
    # the start: search() raised, so no search may run on without a handle.
    earlier = search_threads()
    if moment == "vocabulary":
        _interrupt_after_vocabulary(monkeypatch)
    else:
        _interrupt_after_thread(moment, monkeypatch)
    with pytest.raises(KeyboardInterrupt):
        qb.search(idle, n_jobs=1)
    monkeypatch.undo()
    wait_for(lambda: search_threads(besides=earlier) == [])  # stopped; the join is bounded
    assert qb._search_active is False and onboarded.search_tracker._search_active is False
    with pytest.raises(qb.SearchError) as e:
        qb.status()
    assert e.value.error_code == "NO_ACTIVE_SEARCH"
    qb.get_db_info()  # the management calls are not refused
    handle = qb.search(idle, n_jobs=1)
    try:
        assert [h for h in qb._active_handles if not h._stopped] == [handle]
    finally:
        idle.release.set()
        handle.stop()


def test_ctrl_c_during_a_start_whose_abort_of_the_earlier_search_failed_leaves_no_search(onboarded, idle,
                                                                                       sqlite_backend, monkeypatch):
    # The earlier handle's abort failed partway, so it stayed named active;
    # the interrupted start took that for "the earlier search was not ended
    # yet" and left the handle it was making searching where no stop could
    # reach it, with both flags set.
    first = qb.search(idle, n_jobs=1)

    def refused():
        raise RuntimeError("counts unavailable")

    first._update_submission_counts = refused
    earlier = search_threads()
    _interrupt_after_thread("polling_thread", monkeypatch)
    with pytest.raises(KeyboardInterrupt):
        qb.search(idle, n_jobs=1)
    monkeypatch.undo()
    del first._update_submission_counts
    try:
        wait_for(lambda: search_threads(besides=earlier) == [])  # stopped; the join is bounded
        assert qb._search_active is False and onboarded.search_tracker._search_active is False
        qb.get_db_info()  # the management calls are not refused
    finally:
        idle.release.set()
        first.stop()


@pytest.mark.parametrize("refused", ["supervisor", "submission_thread", "polling_thread", "worker_1"])
def test_a_thread_the_os_refuses_during_a_start_leaves_no_search_running(onboarded, idle, sqlite_backend,
                                                                         monkeypatch, refused):
    # Out of threads partway through a start: search() raised, and the
    # threads started before it (a worker recording into the ledger, the
    # evaluation processes) searched on where no stop could reach them.
    monkeypatch.setattr(qb, "_EVALUATION_PROCESSES", True)
    earlier = search_threads()
    refuse_threads(monkeypatch, lambda name: name == refused)
    with pytest.raises(RuntimeError, match="can't start new thread"):
        qb.search(idle, n_jobs=2)
    monkeypatch.undo()
    wait_for(lambda: search_threads(besides=earlier) == [])  # stopped; the join is bounded
    assert [h for h in qb._active_handles if not h._stopped] == []
    assert onboarded.evaluator._workers is None
    assert qb._search_active is False and onboarded.search_tracker._search_active is False
    handle = qb.search(idle, n_jobs=1)
    idle.release.set()
    handle.stop()


@pytest.mark.parametrize("end", ["replaced", "stopped at once"])
def test_an_era_thread_whose_start_is_refused_is_replaced_by_the_supervisor(onboarded, idle, sqlite_backend,
                                                                           monkeypatch, caplog, end):
    # The start goes on without it, and the supervisor finds the unstarted
    # thread dead and starts another; it was dropped, and the search ran
    # without an era thread for good. A stop before that joins around it.
    refused = []
    if end == "stopped at once":
        monkeypatch.setattr(qb, "SUPERVISOR_HEALTH_CHECK_INTERVAL", 60.0)

    def first_era_thread(name):
        if name == "era_thread" and not refused:
            refused.append(name)
            return True
        return False

    refuse_threads(monkeypatch, first_era_thread)
    handle = qb.search(idle, n_jobs=1)
    if end == "stopped at once":
        unstarted = handle._era_thread
        idle.release.set()
        handle.stop()
        assert handle._stopped and unstarted is not None and unstarted.ident is None
        return
    try:
        era = wait_for(lambda: handle._era_thread if handle._era_thread is not None and handle._era_thread.is_alive()
                       else None)
        assert era.name == "era_thread" and refused == ["era_thread"] and handle._era_failures == 0
    finally:
        idle.release.set()
        handle.stop()
    assert not era.is_alive()
    assert [r.getMessage() for r in caplog.records if r.getMessage().startswith("Failed to start era thread")] == [
        "Failed to start era thread: can't start new thread"]


def test_a_fatal_error_ends_the_workers_before_their_next_element(onboarded, sqlite_backend):
    handle = qb.search(endless, n_jobs=2)
    try:
        wait_for(lambda: handle.status().total_evaluated > 0, timeout=30)
        handle._set_fatal_error("DATABASE_ERROR", "advice", "boom")
        wait_for(lambda: not any(t.is_alive() for t in handle._worker_threads), timeout=10)
        with pytest.raises(qb.SearchError) as e:
            handle.status()
        assert e.value.error_code == "DATABASE_ERROR" and e.value.status.running is False
    finally:
        handle.stop()


def test_the_supervisor_restarts_a_dead_sync_thread_that_counts_itself_running(onboarded, idle, sqlite_backend):
    handle = qb.search(idle, n_jobs=1)
    sm = handle._sync_mgr
    try:
        wait_for(lambda: sm.is_alive(), timeout=5)
        sm._stop_event.set()  # the poll thread ends; the manager still says it runs
        wait_for(lambda: not sm._sync_thread.is_alive(), timeout=10)
        wait_for(lambda: sm.is_alive(), timeout=5)
        assert handle._sync_failures == 0 and handle._running
    finally:
        handle.stop()


def refused_thread(*_):
    raise RuntimeError("can't start new thread")


def kill_era_thread(handle, monkeypatch):
    monkeypatch.setattr(qb, "_era_thread_factory", refused_thread, raising=False)
    handle._era_thread = threading.Thread(target=lambda: None)  # never started: dead


def kill_sync_thread(handle, monkeypatch):
    monkeypatch.setattr(handle._sync_mgr, "is_alive", lambda: False)
    monkeypatch.setattr(handle._sync_mgr, "start", refused_thread)
    monkeypatch.setattr(handle._sync_mgr, "_start_internal", refused_thread, raising=False)


@pytest.mark.parametrize("fail, warning", [
    (lambda h, mp: mp.setattr(qb, "_spawn_worker", refused_thread), "Worker restart failed: can't start new thread"),
    (kill_era_thread, "Era thread restart failed: can't start new thread"),
    (kill_sync_thread, "Sync manager restart failed: can't start new thread"),
], ids=["workers", "era-thread", "sync-thread"])
def test_ten_failed_restarts_end_the_search_and_each_says_why(onboarded, idle, sqlite_backend, monkeypatch, caplog,
                                                               fail, warning):
    # The supervisor counted failed restarts silently: ten of them ended the
    # search as "Background infrastructure failed permanently", and nothing
    # anywhere said what had failed.
    monkeypatch.setattr(qb, "SUPERVISOR_HEALTH_CHECK_INTERVAL", 0.02)
    handle = qb.search(idle, n_jobs=1)
    try:
        with caplog.at_level("WARNING", logger="tallowmere.quest_blueprints"):
            fail(handle, monkeypatch)
            handle._supervisor_thread.join(10)
        assert not handle._supervisor_thread.is_alive()
        with pytest.raises(qb.SearchError) as e:
            handle.status()
        assert (e.value.error_code, e.value.recovery_advice, e.value.message) == (
            "INFRASTRUCTURE_FAILURE", "register()", "Background infrastructure failed permanently")
        assert [r.getMessage() for r in caplog.records if "restart failed" in r.getMessage()] == [warning] * 10
    finally:
        monkeypatch.undo()
        handle.stop(join_timeout=0.5)


@pytest.mark.parametrize("fail, field", [(kill_era_thread, "_era_failures"), (kill_sync_thread, "_sync_failures")],
                         ids=["era-thread", "sync-thread"])
def test_a_failure_count_at_the_largest_c_count_still_ends_the_search(onboarded, idle, sqlite_backend, monkeypatch,
                                                                      fail, field):
    # One more failure than 2**63 - 1 is 2**63, past the threshold: not a
    # wrapped negative count that let the search run on.
    monkeypatch.setattr(qb, "SUPERVISOR_HEALTH_CHECK_INTERVAL", 0.02)
    handle = qb.search(idle, n_jobs=1)
    try:
        setattr(handle, field, 2**63 - 1)
        fail(handle, monkeypatch)
        handle._supervisor_thread.join(10)
        assert not handle._supervisor_thread.is_alive()
        with pytest.raises(qb.SearchError) as e:
            handle.status()
        assert e.value.error_code == "INFRASTRUCTURE_FAILURE" and getattr(handle, field) == 2**63
    finally:
        monkeypatch.undo()
        handle.stop(join_timeout=0.5)


@pytest.mark.parametrize("ending", ["stop", "abort"])
def test_a_supervisor_cycle_that_overlaps_the_end_leaves_the_sync_manager_stopped(onboarded, idle, sqlite_backend,
                                                                                   monkeypatch, ending):
    # The supervisor is held in its worker probe while the search ends and
    # gives back its sync registration, then goes on to its sync step: it
    # restarted the poll thread of a manager with no consumer left, and the
    # next search's acquire, finding the manager running, started no era
    # monitor, so era transitions never reached that search.
    sm = onboarded.sync_manager
    handle = qb.search(idle, n_jobs=1)
    in_probe, go_on = threading.Event(), threading.Event()
    monkeypatch.setattr(qb, "_spawn_worker", lambda h, i: in_probe.set() or go_on.wait(10))
    assert in_probe.wait(5)
    handle.stop(join_timeout=0.1) if ending == "stop" else handle._abort_for_replacement()
    assert not sm.is_alive() and sm._consumer_count == 0
    go_on.set()
    handle._supervisor_thread.join(5)
    assert not handle._supervisor_thread.is_alive()
    assert not sm.is_alive() and not sm._running
    idle.release.set()
    monkeypatch.undo()
    second = qb.search(idle, n_jobs=1)
    try:
        assert sm.is_alive() and sm._era_thread is not None
    finally:
        second.stop()


def test_a_supervisor_cycle_that_overlaps_a_stop_restarts_nothing_and_reports_no_failure(onboarded, idle,
                                                                                        sqlite_backend, monkeypatch):
    # Held in its worker probe while the search stops, the supervisor went on
    # to find the threads the stop had ended: it rebuilt the era thread,
    # counted the ended submission and polling threads as failures of their
    # components (in the stopped search's errors and crash count) and started
    # them again after the stop had returned.
    handle = qb.search(idle, n_jobs=1)
    in_probe, go_on = threading.Event(), threading.Event()
    monkeypatch.setattr(qb, "_spawn_worker", lambda h, i: in_probe.set() or go_on.wait(10))
    assert in_probe.wait(5)
    idle.release.set()
    handle.stop(join_timeout=0.1)
    ended = {f: getattr(handle, f) for f in ("_era_thread", "_submission_thread", "_polling_thread")}
    wait_for(lambda: not any(t.is_alive() for t in ended.values()), timeout=5)
    go_on.set()
    handle._supervisor_thread.join(5)
    assert not handle._supervisor_thread.is_alive()
    assert {f: getattr(handle, f) for f in ended} == ended
    st = handle.status()
    assert st.errors == [] and st.crash_count == 0 and handle._submission_failures == handle._polling_failures == 0


@pytest.mark.parametrize("ending", ["stop", "abort"])
def test_an_evaluation_the_end_of_the_search_cut_short_is_not_recorded_as_failed(onboarded, idle, sqlite_backend,
                                                                                  monkeypatch, ending):
    # An evaluation in flight when the search ends fails because the search
    # ends (the replacement abort closes the evaluation processes under it):
    # that is no failure of the expression, and its "evaluate_exception" row
    # marked a graph failed in the ledger that no failure of its own had.
    tracker = onboarded.search_tracker
    started = threading.Event()

    def cut_short(ctx, graph):
        started.set()
        ctx._stop_event.wait(10)
        raise RuntimeError("The evaluation process 1 exited during evaluate: EOFError: closed")

    def template(ctx):
        yield GRAPH

    monkeypatch.setattr(qb.SearchContext, "evaluate", cut_short)
    handle = qb.search(template, n_jobs=1)
    assert started.wait(10)
    workers = list(handle._worker_threads)
    if ending == "stop":
        handle.stop()
    else:
        second = qb.search(idle, n_jobs=1)
    wait_for(lambda: not any(t.is_alive() for t in workers), timeout=10)
    try:
        assert rows(tracker, "SELECT COUNT(*) FROM signal_evaluations") == [(0,)]
    finally:
        if ending == "abort":
            idle.release.set()
            second.stop()


def test_a_pass_whose_queueing_fails_is_recorded_once(onboarded, sqlite_backend, monkeypatch, caplog):
    # The pass is in the ledger when its queue row is refused: the worker's
    # own row for a failed evaluation counted the graph twice, passed and failed.
    from context_fixtures import Stats

    tracker = onboarded.search_tracker
    done = threading.Event()

    def template(ctx):
        yield {"type": "rotation", "node": "numerical_signed_power", "children": GRAPH["children"]}
        done.set()
        ctx._stop_event.wait(30)

    def refuse(*args):
        raise RuntimeError("queue full")

    monkeypatch.setattr(qb, "_call_backtester_with_transform_context",
                        lambda bt, op, *rest: Stats(correlation=None) if op == "run_backtest" else None)
    monkeypatch.setattr(qb, "_submission_pnl_mi_from_backtest_or_compute", lambda *args: (0.5, True))
    monkeypatch.setattr(qb.SearchContext, "_derive_rejection_reason", lambda self, stats: None)
    monkeypatch.setattr(tracker, "enqueue_submission", refuse)
    handle = qb.search(template, n_jobs=1)
    try:
        assert done.wait(20)
    finally:
        handle.stop()
    assert rows(tracker, "SELECT passed_thresholds, rejection_reason FROM signal_evaluations") == [(1, None)]
    assert rows(tracker, "SELECT COUNT(*) FROM submission_queue") == [(0,)]
    assert "Expression evaluation failed: queue full" in [r.getMessage() for r in caplog.records]


def test_a_failed_construction_clears_both_flags(onboarded, monkeypatch, sqlite_backend):
    class Broken:
        def __init__(self, **kw):
            raise RuntimeError("no handle")

    monkeypatch.setattr(qb, "_SearchHandleImpl", Broken)
    with pytest.raises(RuntimeError, match="no handle"):
        qb.search(lambda ctx: None)
    assert qb._search_active is False and onboarded.search_tracker._search_active is False
    qb.get_db_info()  # management calls work again


def test_a_local_sync_manager_is_neither_synced_nor_supervised(onboarded, idle, monkeypatch, sqlite_backend):
    local = enrol._LocalRuntimeSyncManager(onboarded.sync_manager.get_manifest())
    monkeypatch.setattr(onboarded, "sync_manager", local)
    handle = qb.search(idle, n_jobs=1)
    try:
        time.sleep(1.2)
        st = handle.status()
        assert st.running and handle._sync_progress == 0.0 and handle._sync_failures == 0
    finally:
        handle.stop()


# ------------------------------------------------------------------ analytics during a live search

def test_yield_analysis_while_the_search_writes(onboarded, ledger_backend, monkeypatch):
    import tallowmere.quest_insights as qi

    monkeypatch.setattr(qi, "_singleton", None)  # the analytics keep the ledger of their first call
    record_evaluation(onboarded.search_tracker)
    handle = qb.search(endless, n_jobs=2)
    errors = []
    try:
        wait_for(lambda: handle.status().total_evaluated > 0, timeout=30)
        deadline = time.monotonic() + 3
        n = 0
        while time.monotonic() < deadline:
            try:
                res = qi.get_yield_analysis()
                n += 1
                assert res.total_evaluations >= 1
            except Exception as exc:  # reported below
                errors.append(exc)
        assert errors == [] and n > 0
        assert handle.status().running  # the search's own writes went on
        before = handle.status().total_evaluated
        wait_for(lambda: handle.status().total_evaluated > before, timeout=10)
    finally:
        handle.stop()


# ------------------------------------------------------------------ the submission thread's own paths

def test_a_payload_without_a_source_row_goes_back_to_one_place(onboarded, state, idle, sqlite_backend):
    tracker = onboarded.search_tracker
    handle = qb.search(idle, n_jobs=1)
    try:
        eid = record_evaluation(tracker)
        p = payload(eid, handle._submission_owner, search_state={"n": time.time()})
        state.script_signal_answers({"drop": True}, route="submit")
        handle._submit_payload(p)
        # Sent once more later from the ledger's queue, never also from memory.
        assert handle._submission_queue.qsize() == 0 and handle._retry_queue == []
        assert rows(tracker, "SELECT eval_id, priority FROM submission_queue") == [(eid, 1)]
        assert handle._submission_backoff is True
    finally:
        handle.stop()


def test_the_supervisor_starts_no_extra_workers_and_an_idle_thread_does_not_spin(onboarded, idle, sqlite_backend):
    handle = qb.search(idle, n_jobs=2)
    try:
        time.sleep(1.2)  # two supervisor cycles
        assert [t.name for t in handle._worker_threads] == ["worker_0", "worker_1"]
        # An in-memory retry that is not due yet is work the thread cannot
        # send: it waits for it instead of cycling without a pause.
        with handle._lock:
            handle._retry_queue.append(dict(payload(1, handle._submission_owner), retry_after=time.time() + 60,
                                            retry_count=0))
        handle._submission_wakeup.set()
        time.sleep(0.2)
        cpu = time.process_time()
        time.sleep(1.0)
        assert time.process_time() - cpu < 0.5
    finally:
        # The retry is not due for a minute: without it the thread ends at stop.
        with handle._lock:
            handle._retry_queue.clear()
        handle.stop(join_timeout=1.0)


def test_the_workers_list_keeps_only_workers_that_have_not_ended(onboarded, sqlite_backend, monkeypatch):
    # Every replacement of an ended worker stayed in the list for good: with a
    # template whose worker ends at once, the list grew by one a cycle for as
    # long as the search ran, and every cycle walked it and stop joined it.
    monkeypatch.setattr(qb, "SUPERVISOR_HEALTH_CHECK_INTERVAL", 0.02)
    restarts = []
    restart = qb._restart_worker
    monkeypatch.setattr(qb, "_restart_worker", lambda h, n: restarts.append(n) or restart(h, n))
    handle = qb.search(lambda ctx: None, n_jobs=2)
    try:
        wait_for(lambda: len(restarts) >= 30, timeout=30)
        assert len(handle._worker_threads) <= 2
    finally:
        handle.stop()


def test_stop_ends_the_submission_thread_while_an_in_memory_retry_waits_for_its_time(onboarded, state, idle,
                                                                                     sqlite_backend):
    # No retry is sent after a stop; one not due for an hour kept the
    # submission thread cycling for that hour after stop() had returned.
    handle = qb.search(idle, n_jobs=1)
    sent = len(state.requests_to("*signals/submit"))
    try:
        eid = record_evaluation(onboarded.search_tracker)
        with handle._lock:
            handle._retry_queue.append(dict(payload(eid, handle._submission_owner), retry_after=time.time() + 3600,
                                            retry_count=1))
        handle._submission_wakeup.set()
        time.sleep(0.3)
    finally:
        handle.stop(join_timeout=2.0)
    assert not handle._submission_thread.is_alive()
    assert len(state.requests_to("*signals/submit")) == sent


@pytest.mark.parametrize("enabled, jobs", [(True, 2), (False, 2), (True, 1)])
def test_the_search_runs_the_evaluators_processes_while_it_lasts(onboarded, idle, monkeypatch, enabled, jobs,
                                                                  sqlite_backend):
    """Two or more workers evaluate in processes; a single worker in this one."""
    ev, calls = onboarded.evaluator, []
    monkeypatch.setattr(qb, "_EVALUATION_PROCESSES", enabled)
    for name in ("start_worker_processes", "supervise_worker_processes", "stop_worker_processes"):
        monkeypatch.setattr(ev, name, lambda *a, _n=name: calls.append((_n, a)))
    handle = qb.search(idle, n_jobs=jobs)
    try:
        wait_for(lambda: ("supervise_worker_processes", ()) in calls, timeout=10)
    finally:
        idle.release.set()
        handle.stop()
    started = [c for c in calls if c[0] == "start_worker_processes"]
    assert started == ([("start_worker_processes", (jobs,))] if enabled and jobs > 1 else [])
    assert calls[-1] == ("stop_worker_processes", ())


def test_an_evaluation_process_that_dies_is_started_again_while_the_search_runs(onboarded, monkeypatch,
                                                                               sqlite_backend):
    monkeypatch.setattr(qb, "_EVALUATION_PROCESSES", True)
    handle = qb.search(endless, n_jobs=2)
    try:
        workers = onboarded.evaluator._workers
        assert workers is not None, "the search runs no evaluation processes"
        before = wait_for(lambda: (lambda p: p if len(p) == 2 else None)(workers.pids), timeout=30)
        os.kill(before[0], signal.SIGKILL)
        after = wait_for(lambda: (lambda p: p if len(p) == 2 and before[0] not in p else None)(workers.pids),
                         timeout=30)
        assert before[1] in after and onboarded.evaluator._workers is workers
        evaluated = handle.status().total_evaluated
        wait_for(lambda: handle.status().total_evaluated > evaluated + 5, timeout=30)  # the search goes on
        assert handle.status().running
    finally:
        handle.stop()


def test_a_replaced_handle_once_collected_leaves_the_new_searchs_processes(onboarded, idle, monkeypatch,
                                                                           sqlite_backend):
    # The evaluator is the runtime's, shared by every search of the process:
    # the replaced handle's finaliser stopped the processes the new search
    # had just started, and the new one evaluated without them for good.
    ev, calls = onboarded.evaluator, []
    monkeypatch.setattr(qb, "_EVALUATION_PROCESSES", True)
    for name in ("start_worker_processes", "stop_worker_processes"):
        monkeypatch.setattr(ev, name, lambda *a, _n=name: calls.append(_n))
    first = qb.search(idle, n_jobs=2)
    threads = [first._supervisor_thread, first._era_thread, first._submission_thread, first._polling_thread,
               *first._worker_threads]
    second = qb.search(idle, n_jobs=2)
    try:
        for t in threads:
            t.join(10)
        collected = weakref.ref(first)
        del first, threads
        gc.collect()
        assert collected() is None
        assert calls == ["start_worker_processes", "stop_worker_processes", "start_worker_processes"]
    finally:
        idle.release.set()
        second.stop()


def test_a_replaced_handle_whose_abort_failed_leaves_the_new_searchs_processes(onboarded, idle, monkeypatch,
                                                                              sqlite_backend):
    # An abort that raises partway leaves the handle unstopped; once its
    # threads had ended and it was collected, its finaliser closed the
    # processes the newer search had started, for the rest of that search.
    import sqlite3

    ev = onboarded.evaluator
    monkeypatch.setattr(qb, "_EVALUATION_PROCESSES", True)
    first = qb.search(idle, n_jobs=2)
    assert ev._workers is not None, "the first search runs no evaluation processes"

    def counts_fail():
        raise sqlite3.OperationalError("disk I/O error")

    first._update_submission_counts = counts_fail
    threads = [first._supervisor_thread, first._era_thread, first._submission_thread, first._polling_thread,
               *first._worker_threads]
    second = qb.search(idle, n_jobs=2)
    try:
        assert first._stopped is False  # the abort raised before its end
        processes = ev._workers
        assert processes is not None and not processes._closed
        for t in threads:
            t.join(10)
            assert not t.is_alive()
        collected = weakref.ref(first)
        del first, threads
        gc.collect()
        assert collected() is None
        assert ev._workers is processes and not processes._closed
    finally:
        idle.release.set()
        second.stop()
    assert ev._workers is None


def test_a_search_without_the_evaluators_processes_still_searches(onboarded, monkeypatch, sqlite_backend):
    def refuse(n):
        raise RuntimeError("no processes here")

    monkeypatch.setattr(onboarded.evaluator, "start_worker_processes", refuse)
    handle = qb.search(qb.random_weighted, n_jobs=2)
    try:
        wait_for(lambda: handle.status().total_evaluated >= 3, timeout=60)
    finally:
        handle.stop()


@pytest.mark.parametrize("ledger_backend", ["postgres"], indirect=True)
def test_a_search_whose_ledger_server_dropped_the_connection_stops_with_its_database_error(
        onboarded, ledger_backend):
    # Every row after the loss failed with the driver's error, which the
    # search logged and went on from: it evaluated on, reporting a running
    # search, with nothing recorded.
    import os

    import psycopg2

    tracker = onboarded.search_tracker
    assert tracker._db_url is not None
    handle = qb.search(endless, n_jobs=2)
    try:
        wait_for(lambda: handle.status().total_evaluated > 0, timeout=30)
        admin = psycopg2.connect(os.environ["TALLOWMERE_DB_URL"])
        admin.autocommit = True
        with admin.cursor() as cur:
            cur.execute("SELECT pg_terminate_backend(%s)", (tracker._conn._real_conn.get_backend_pid(),))
        admin.close()

        def stopped():
            try:
                handle.status()
            except qb.SearchError as e:
                return e
            return None

        error = wait_for(stopped, timeout=30)
        assert error.error_code == "DATABASE_ERROR" and error.status.running is False
    finally:
        handle.stop()


def test_a_thread_still_starting_is_no_dead_thread_to_the_supervisor(onboarded, idle, sqlite_backend, monkeypatch,
                                                                     caplog):
    # The supervisor runs before the other threads start: it took a thread
    # set but not yet started for one that had exited, counted a failure and
    # started a second submission thread beside the first.
    monkeypatch.setattr(qb, "SUPERVISOR_HEALTH_CHECK_INTERVAL", 0.01)
    real_start = threading.Thread.start
    cycles = []

    def slow_start(self):
        if self.name in ("submission_thread", "polling_thread") and not cycles:
            cycles.append(self.name)
            time.sleep(0.3)  # the supervisor's cycles run meanwhile
        real_start(self)

    monkeypatch.setattr(threading.Thread, "start", slow_start)
    with caplog.at_level("WARNING", logger="tallowmere.quest_blueprints"):
        handle = qb.search(idle, n_jobs=1)
        try:
            time.sleep(0.1)
            names = [t.name for t in threading.enumerate() if t.name in ("submission_thread", "polling_thread")]
            assert sorted(names) == ["polling_thread", "submission_thread"]
            assert [r.getMessage() for r in caplog.records if "restart" in r.getMessage()] == []
            assert handle.status().errors == []
        finally:
            handle.stop(join_timeout=0.5)
