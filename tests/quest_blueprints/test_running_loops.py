"""The polling and submission loops of a quiet handle over a real ledger, each
run on a thread of its own; the loops' interruptible waits are counted, not
timed: the wait that ends a test sets the handle's stop event."""

from __future__ import annotations

import contextlib
import os
import pathlib
import shutil
import sqlite3
import sys
import threading
import time
import types

import pytest

import tallowmere.quest_blueprints as qb

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from handle_fixtures import *  # noqa: E402,F401,F403
from handle_fixtures import Receipt, enqueue, instant_waits, rows  # noqa: E402
from tallowmere.quest_ledger import SearchTracker  # noqa: E402
from tallowmere.submit import SubmissionRejectedError  # noqa: E402

# The module's own status request, before any test replaces it.
POLL_STATUS = qb._poll_status_internal


@pytest.fixture()
def waits(monkeypatch):
    """The interruptible wait returns at once; the second one sets the stop event."""
    return instant_waits(monkeypatch, 2)


def run_on_thread(target):
    t = threading.Thread(target=target, daemon=True)
    t.start()
    t.join(30)
    assert not t.is_alive()


def accept(handle, ledger, monkeypatch, submission_id):
    """One queued submission sent and accepted: pending in the ledger and in memory."""
    enqueue(ledger, owner=handle._submission_owner)
    monkeypatch.setattr(qb, "_submit_signal_payload", lambda payload: Receipt(submission_id))
    handle._submit_payload(handle._dequeue_submission_payload())
    assert submission_id in handle._pending_submissions


def test_a_status_the_ledger_refuses_keeps_the_polling_back_off_it_opened(handle, ledger, monkeypatch, waits):
    # The pass polls the ledger's submission, then one that only the handle
    # holds: the ledger refuses its status, which opens the polling back-off.
    # The loop reset that back-off after every returned poll, applied or not,
    # so the refusing ledger was written to again at every cycle.
    accept(handle, ledger, monkeypatch, "S-known")
    handle._pending_submissions["S-unknown"] = {"submission_id": "S-unknown", "submission_type": "signal",
                                                "eval_id": 1, "era_id": 1, "sim_id": None}
    polled = []
    monkeypatch.setattr(qb, "_poll_status_internal",
                        lambda sid: polled.append(sid) or types.SimpleNamespace(status="is_validating"))
    run_on_thread(handle._polling_loop_inner)
    assert polled == ["S-known", "S-unknown"]
    assert handle._errors[-1] == ("polling update_submission_status failed (ValueError): "
                                  "submission_id='S-unknown' not found")
    assert handle._polling_backoff_seconds == 10.0 and handle._polling_backoff_until > 0.0
    assert set(handle._pending_submissions) == {"S-known", "S-unknown"}


def test_an_applied_status_ends_the_polling_back_off(handle, ledger, monkeypatch, waits):
    accept(handle, ledger, monkeypatch, "S-known")
    handle._polling_backoff_seconds, handle._polling_backoff_until = 40.0, 0.0
    monkeypatch.setattr(qb, "_poll_status_internal", lambda sid: types.SimpleNamespace(status="found"))
    run_on_thread(handle._polling_loop_inner)
    assert (handle._polling_backoff_seconds, handle._polling_backoff_until) == (5.0, 0.0)
    assert handle._pending_submissions == {} and handle._submission_accepted == 1


@pytest.mark.parametrize("status_code, details, settled", [
    (401, {"reason": "token_expired"}, False),
    (403, {"reason": "banned", "ban_expiry": 1893456000.0}, False),
    (403, {"reason": "forbidden"}, True),
    (404, {"reason": "not_found"}, True),
    (408, {"reason": "request_timeout"}, False),
    (429, {"reason": "rate_limited"}, False),
    (302, {"reason": "moved"}, False),
    (308, {}, False),
], ids=["401", "403-ban", "403", "404", "408", "429", "302", "308"])
def test_a_poll_refused_to_the_asker_leaves_the_submission_pending(handle, ledger, monkeypatch, waits, status_code,
                                                                    details, settled):
    # A refused login, a ban, a redirect, a timed-out request or a rate limit
    # answers for the asker, not the submission: it backs off like a transport
    # failure. Settled as rejected, an accepted submission lost its later
    # status (found, useful, paid) for good.
    accept(handle, ledger, monkeypatch, "S-known")

    def refused(sid):
        raise SubmissionRejectedError(status_code, details.get("reason", ""), details)

    monkeypatch.setattr(qb, "_poll_status_internal", refused)
    run_on_thread(handle._polling_loop_inner)
    status = rows(ledger, "SELECT status, rejection_reason FROM submission_status WHERE submission_id='S-known'")
    if settled:
        assert status == [("is_rejected", details["reason"])] and handle._submission_rejected == 1
        assert handle._errors[-1] == f"poll {status_code}: S-known {details['reason']}"
        assert handle._pending_submissions == {}
    else:
        # A redirect lasts until the server URL is mended: the pass says so.
        said = ([f"poll deferred: the signal service answered with a redirect: "
                 f"{SubmissionRejectedError(status_code, details.get('reason', ''), details)}"]
                if status_code < 400 else [])
        assert status == [("pending", None)] and handle._submission_rejected == 0 and handle._errors == said
        assert set(handle._pending_submissions) == {"S-known"}
        assert handle._polling_backoff_seconds == 10.0 and handle._polling_backoff_until > 0.0


def test_a_poll_without_a_login_backs_off_instead_of_renewing_it_for_every_submission(handle, ledger, monkeypatch,
                                                                                       waits):
    # Each status request reads the token, and an expired session's token
    # read is a renewal round trip to the platform: a pass made one per
    # pending submission, every second, and listed a "poll failed" for each.
    import tallowmere.bot_enrolment as enrol
    from tallowmere.auth import AuthError

    accept(handle, ledger, monkeypatch, "S-1")
    accept(handle, ledger, monkeypatch, "S-2")
    renewals = []

    def expired_session():
        renewals.append(1)
        raise AuthError("Not authenticated: the session expired and could not be renewed", reason="not_authenticated")

    monkeypatch.setitem(enrol._config, "server_url", "http://127.0.0.1:9")
    monkeypatch.setattr(enrol, "_auth_manager", types.SimpleNamespace(get_token=expired_session))
    monkeypatch.setattr(qb, "_library_runtime", None, raising=False)
    monkeypatch.setattr(qb, "_auth", None, raising=False)
    monkeypatch.setattr(qb, "_poll_status_internal", POLL_STATUS)
    run_on_thread(handle._polling_loop_inner)
    assert len(renewals) == 1 and handle._errors == []
    assert handle._polling_backoff_seconds == 10.0 and handle._polling_backoff_until > 0.0
    assert set(handle._pending_submissions) == {"S-1", "S-2"}


def test_a_poll_with_a_server_url_the_client_refuses_backs_off_and_says_so_once(handle, ledger, monkeypatch, waits):
    # Every status request of a pass built a client the settings refuse: a
    # "poll failed" per pending submission every second, with no back-off.
    import tallowmere.bot_enrolment as enrol

    accept(handle, ledger, monkeypatch, "S-1")
    accept(handle, ledger, monkeypatch, "S-2")
    monkeypatch.setitem(enrol._config, "server_url", "http://signals.example.com")
    monkeypatch.setattr(enrol, "_auth_manager", types.SimpleNamespace(get_token=lambda: "tok"))
    monkeypatch.setattr(qb, "_library_runtime", None, raising=False)
    monkeypatch.setattr(qb, "_auth", None, raising=False)
    monkeypatch.setattr(qb, "_poll_status_internal", POLL_STATUS)
    run_on_thread(handle._polling_loop_inner)
    assert len(handle._errors) == 1
    assert handle._errors[0].startswith("poll deferred: the signal service client could not be built: bearer tokens")
    assert handle._polling_backoff_seconds == 10.0 and handle._polling_backoff_until > 0.0
    assert set(handle._pending_submissions) == {"S-1", "S-2"}
    assert rows(ledger, "SELECT status FROM submission_status ORDER BY submission_id") == [("pending",), ("pending",)]

def test_a_metric_the_service_sent_as_no_number_is_recorded_as_missing(handle, ledger, monkeypatch, waits):
    # The ledger refuses a metric that is no number for its REAL columns; the
    # status must still be applied, with that metric missing and the others kept.
    accept(handle, ledger, monkeypatch, "S-known")
    monkeypatch.setattr(qb, "_poll_status_internal", lambda sid: types.SimpleNamespace(
        status="found", is_correlation="n/a", is_pnl_mi="0.5", agent_is_pnl_mi=0.25, is_weights_mi=[1]))
    run_on_thread(handle._polling_loop_inner)
    assert handle._pending_submissions == {} and handle._submission_accepted == 1
    assert rows(ledger, "SELECT status FROM submission_status WHERE submission_id = 'S-known'") == [("found",)]
    assert rows(ledger, "SELECT is_correlation, is_pnl_mi, agent_is_pnl_mi, is_weights_mi FROM signal_evaluations") == [
        (None, 0.5, 0.25, None)]


@pytest.fixture()
def clocks(monkeypatch):
    """The module's clocks, far from the host's: the monotonic one at 1000 s, the wall one a year ahead."""
    import time

    now = types.SimpleNamespace(mono=1000.0, wall=time.time() + 365 * 86400.0)
    monkeypatch.setattr(qb, "_monotonic_clock", lambda: now.mono)
    monkeypatch.setattr(qb, "_wall_clock", lambda: now.wall)
    return now


def test_the_loops_back_off_on_the_clocks_the_handle_reads(handle, ledger, monkeypatch, waits, clocks):
    # The failure accounting opened its windows on the module's clocks and
    # the loops read the host's: a window opened at 1000 s had ended at
    # once, and one opened on a clock ahead of the host's never ended.
    accept(handle, ledger, monkeypatch, "S-1")

    def down(sid):
        raise ConnectionError("down")

    monkeypatch.setattr(qb, "_poll_status_internal", down)
    run_on_thread(handle._polling_loop_inner)
    assert handle._polling_backoff_until == 1005.0
    # Inside the window no pass is made; once the clock passes it, one is.
    polled = []
    monkeypatch.setattr(qb, "_poll_status_internal", lambda sid: polled.append(sid) or types.SimpleNamespace(
        status="is_validating"))
    handle._stop_event.clear()
    waits.count, waits.stop_at = 0, 3
    run_on_thread(handle._polling_loop_inner)
    assert polled == []
    clocks.mono = 1005.0
    handle._stop_event.clear()
    waits.count, waits.stop_at = 0, 2
    run_on_thread(handle._polling_loop_inner)
    assert polled == ["S-1"] and handle._last_poll_time == clocks.wall

    # A transport failure of a send: the window and the retry row's due time.
    monkeypatch.setattr(qb, "_submission_backoff_sleep", lambda seconds: None)
    handle._stop_event.clear()
    enqueue(ledger, owner=handle._submission_owner)
    monkeypatch.setattr(qb, "_submit_signal_payload", down)
    handle._submission_backoff_seconds = 5.0
    handle._submit_payload(handle._dequeue_submission_payload())
    assert handle._submission_backoff and handle._submission_backoff_until == 1005.0 + 5.0


def test_an_interruptible_wait_ends_on_the_module_clock():
    import time

    ticks = iter(range(0, 10**6, 100))
    saved = qb._monotonic_clock
    qb._monotonic_clock = lambda: float(next(ticks))
    try:
        t0 = time.monotonic()
        assert qb._SearchHandleImpl._interruptible_wait(threading.Event(), 250.0) is False
        assert time.monotonic() - t0 < 1.0
    finally:
        qb._monotonic_clock = saved


def test_a_refused_token_spaces_the_retries_by_the_back_off(handle, ledger, monkeypatch, clocks):
    # A 401 moved the submission to the retry table due at once: the drain
    # sent it again at once, with the same token, and the sixth refusal within
    # a second discarded it as exhausted before the token could be renewed.
    enqueue(ledger, owner=handle._submission_owner)
    sends = []

    def refused(payload):
        sends.append(payload["idempotency_key"])
        raise SubmissionRejectedError(401, "unauthorized", {})

    monkeypatch.setattr(qb, "_submit_signal_payload", refused)
    monkeypatch.setattr(qb, "SUBMISSION_POLL_INTERVAL", 0.01)  # an idle cycle's wait
    real_flush = handle._flush_pending_receipt_finalizations

    def cycles(n=8):
        """Run the submission loop until the n-th receipt flush (each cycle makes one, each take another)."""
        count = []

        def flush():
            count.append(1)
            if len(count) >= n:
                handle._stop_event.set()
            return real_flush()

        monkeypatch.setattr(handle, "_flush_pending_receipt_finalizations", flush)
        handle._stop_event.clear()
        run_on_thread(handle._submission_loop_inner)

    cycles()
    assert len(sends) == 1 and handle._submission_backoff and handle._submission_backoff_until == 1005.0
    assert rows(ledger, "SELECT retry_count, retry_after, last_rejection_reason FROM submission_retry") == [
        (0, None, "unauthorized")]
    clocks.mono = 1005.0  # the window has passed: one more send, refused again, and a window twice as long
    cycles()
    assert len(sends) == 2 and handle._submission_backoff_until == 1015.0
    assert rows(ledger, "SELECT retry_count FROM submission_retry") == [(1,)]
    # Renewed, the token is taken: the same submission, under the same key.
    monkeypatch.setattr(qb, "_submit_signal_payload", lambda payload: sends.append(payload["idempotency_key"])
                        or Receipt("S-renewed"))
    clocks.mono = 1015.0
    cycles()
    assert len(sends) == 3 and len(set(sends)) == 1
    assert rows(ledger, "SELECT submission_id, status FROM submission_status") == [("S-renewed", "pending")]
    assert rows(ledger, "SELECT COUNT(*) FROM submission_retry") == [(0,)]
    assert (handle._submission_discarded, handle._submission_backoff) == (0, False)


def test_one_poll_pass_settles_each_answer_as_it_comes(handle, monkeypatch, waits):
    # Refusals are finalised with the first non-empty of the error's reason
    # and its details' "error"; an unexpected error is noted and the pass
    # goes on; a transport failure backs off and leaves the rest for later.
    answers = {
        "S-reason": SubmissionRejectedError(404, "not_found", {"error": "gone"}),
        "S-details": SubmissionRejectedError(404, "", {"error": "gone"}),
        "S-no-mapping": SubmissionRejectedError(410, "", "gone"),
        "S-empty": SubmissionRejectedError(409, "", {"error": ""}),
        "S-odd": KeyError("odd"),
        "S-down": ConnectionError("down"),
        "S-later": None,
    }
    for sid in answers:
        handle._pending_submissions[sid] = {"submission_id": sid, "submission_type": "signal", "eval_id": 1,
                                            "era_id": 1, "sim_id": None}
    polled, finalised = [], []

    def poll(sid):
        polled.append(sid)
        raise answers[sid]

    monkeypatch.setattr(qb, "_poll_status_internal", poll)
    monkeypatch.setattr(handle, "_finalize_pending_error",
                        lambda p, code, reason: finalised.append((p["submission_id"], code, reason)))
    run_on_thread(handle._polling_loop_inner)
    assert polled == list(answers)[:-1]
    assert finalised == [("S-reason", 404, "not_found"), ("S-details", 404, "gone"), ("S-no-mapping", 410, "unknown"),
                         ("S-empty", 409, "unknown")]
    assert handle._errors == ["poll failed: 'odd'"]
    assert handle._polling_backoff_seconds == 10.0 and handle._polling_backoff_until > 0.0


class Unprintable(Exception):
    def __str__(self):
        raise ValueError("no text")


def test_a_poll_error_without_a_text_is_noted_and_the_pass_goes_on(handle, monkeypatch, waits):
    # Its note takes the placeholder the interpreter prints for it; the next
    # submission of the pass is still asked about (its transport failure ends the pass).
    for sid in ("S-odd", "S-down"):
        handle._pending_submissions[sid] = {"submission_id": sid, "submission_type": "signal", "eval_id": 1,
                                            "era_id": 1, "sim_id": None}
    polled = []

    def poll(sid):
        polled.append(sid)
        raise Unprintable() if sid == "S-odd" else ConnectionError("down")

    monkeypatch.setattr(qb, "_poll_status_internal", poll)
    run_on_thread(handle._polling_loop_inner)
    assert polled == ["S-odd", "S-down"]
    assert handle._errors == ["poll failed: <exception str() failed>"]


def test_a_submission_whose_polls_always_fail_in_transit_holds_up_no_other(handle, ledger, monkeypatch):
    # The service answers one submission's status with a server error (or a
    # body no parser reads) every time. The pass still ends and backs off at
    # that failure, but the next pass begins after it: begun from the
    # pending list's head each time, the oldest submission's failure ended
    # every pass before the others were asked, and their statuses never
    # reached the ledger.
    accept(handle, ledger, monkeypatch, "S-broken")
    accept(handle, ledger, monkeypatch, "S-fine")
    handle._pending_submissions["S-later"] = {"submission_id": "S-later", "submission_type": "signal",
                                              "eval_id": 1, "era_id": 1, "sim_id": None}
    polled = []

    def poll(sid):
        polled.append(sid)
        if sid == "S-broken":
            raise ConnectionError("Server error 500 while polling S-broken")
        return types.SimpleNamespace(status="found" if sid == "S-fine" else "is_validating")

    def wait(stop_event, timeout):  # each cycle's wait outlasts the back-off window
        handle._polling_backoff_until = 0.0
        if len(polled) >= 6:
            stop_event.set()
        return stop_event.is_set()

    monkeypatch.setattr(qb, "_poll_status_internal", poll)
    monkeypatch.setattr(qb._SearchHandleImpl, "_interruptible_wait", staticmethod(wait))
    run_on_thread(handle._polling_loop_inner)
    assert polled[:6] == ["S-broken", "S-fine", "S-later", "S-broken", "S-later", "S-broken"]
    assert rows(ledger, "SELECT submission_id, status FROM submission_status ORDER BY submission_id") == [
        ("S-broken", "pending"), ("S-fine", "found")]
    assert "S-fine" not in handle._pending_submissions and handle._submission_accepted == 1


class CountedWakeup(threading.Event):
    """The submission wake-up event, its waits recorded."""

    def __init__(self):
        super().__init__()
        self.waits = []

    def wait(self, timeout=None):
        self.waits.append(timeout)
        return super().wait(0)


@pytest.mark.parametrize("stopped", [True, False], ids=["after-stop", "running"])
def test_wake_up_copies_without_rows_are_used_up_without_a_wait_each(handle, ledger, monkeypatch, stopped):
    # With a ledger store the in-memory entries only wake the thread; a drain
    # that used one up made progress. Each cost a wait of the poll interval,
    # so the entries queued during a back-off kept the thread half a second
    # apiece after a stop, and stop() waited its whole join time-out.
    sent = []
    monkeypatch.setattr(qb, "_submit_signal_payload", lambda payload: sent.append(payload) or Receipt("S1"))
    if stopped:
        qid, _ = enqueue(ledger, owner=handle._submission_owner)
    handle._submission_wakeup = CountedWakeup()
    for i in range(6):
        handle._submission_queue.put({"eval_id": i, "submission_type": "signal", "era_id": 1})
    if stopped:
        handle._stop_event.set()
        run_on_thread(handle._submission_loop)
        # Nothing claimed or sent after the stop; the queued row stays.
        assert sent == [] and rows(ledger, "SELECT queue_id FROM submission_queue") == [(qid,)]
        assert handle._submission_wakeup.waits == []
    else:
        def stop_on_idle(timeout=None):
            # The cycle's own wait before the drain, then an idle wait: only
            # once the entries are used up.
            CountedWakeup.wait(handle._submission_wakeup, timeout)
            if handle._submission_queue.qsize() == 0:
                handle._stop_event.set()
            return False

        handle._submission_wakeup.wait = stop_on_idle
        run_on_thread(handle._submission_loop_inner)
        assert len(handle._submission_wakeup.waits) <= 2
    assert handle._submission_queue.qsize() == 0


def test_the_ledger_checkpoints_run_in_a_data_directory_whose_name_is_no_utf8(make_handle, monkeypatch, tmp_path):
    # The checkpoint connection is opened by URI; a name that is no UTF-8
    # (surrogate escapes) once failed the quoting, so the thread quietly ended
    # and the write-ahead log was copied back only by the commits.
    monkeypatch.delenv("TALLOWMERE_DB_URL", raising=False)
    data = os.fsdecode(os.path.join(os.fsencode(str(tmp_path)), b"caf\xe9 ?#%41"))
    os.mkdir(data)
    tracker = SearchTracker(data)
    try:
        tracker._conn.execute("CREATE TABLE filler(x)")
        tracker._conn.execute("INSERT INTO filler VALUES (1)")
        tracker._conn.commit()
        # The handle's own directory is another: its log lines name only that one.
        handle = make_handle(tracker, data_dir=str(tmp_path))
        handle._running = True
        loop = threading.Thread(target=handle._ledger_checkpoint_loop)
        loop.start()

        def in_the_file():
            copy = tmp_path / "copy.db"
            shutil.copyfile(tracker._db_path, copy)
            try:
                with contextlib.closing(sqlite3.connect(copy)) as c:
                    return c.execute("SELECT COUNT(*) FROM sqlite_master WHERE name='filler'").fetchone()[0]
            except sqlite3.DatabaseError:  # copied halfway through a checkpoint's writes
                return 0
            finally:
                copy.unlink()

        try:
            deadline = time.monotonic() + 5
            while not in_the_file():
                assert loop.is_alive() and time.monotonic() < deadline
                time.sleep(0.05)
        finally:
            handle._stop_event.set()
            loop.join(5)
    finally:
        tracker.close()
