"""Sending one claimed payload from a quiet handle over a real ledger: where
the payload waits after an outcome that is no answer of the service."""

from __future__ import annotations

import pathlib
import sys
import time
import types

import pytest

import tallowmere.bot_enrolment as enrol
import tallowmere.quest_blueprints as qb
from tallowmere.auth import AuthError
from tallowmere.submit import SubmissionRejectedError

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from handle_fixtures import *  # noqa: E402,F401,F403
from handle_fixtures import Receipt, enqueue, payload_for, record_eval, rows  # noqa: E402


def expired_session():
    raise AuthError("Not authenticated: the session expired and could not be renewed", reason="not_authenticated")


@pytest.mark.parametrize("server_url, cause, source", [
    ("http://signals.example.com", "bearer tokens require HTTPS", "queue"),  # plain HTTP off this machine
    ("https://signals.example.com:abc", "Invalid port", "retry"),  # no port httpx takes
])
def test_a_server_url_the_client_refuses_keeps_the_payload_and_says_why(handle, ledger, monkeypatch, server_url,
                                                                        cause, source):
    # The client is built from the settings before anything is sent: its
    # refusal is no verdict on the submission, which was counted discarded
    # and its row deleted, so a mistyped URL lost every passing submission
    # of the search.
    monkeypatch.setitem(enrol._config, "server_url", server_url)
    monkeypatch.setattr(enrol, "_auth_manager", types.SimpleNamespace(get_token=lambda: "tok"))
    monkeypatch.setattr(qb, "_library_runtime", None, raising=False)
    monkeypatch.setattr(qb, "_auth", None, raising=False)
    with pytest.raises(Exception) as refused:  # a direct call still gets the constructor's error
        qb._build_signal_service_client()
    qid, _ = enqueue(ledger, owner=handle._submission_owner)
    real_submit = qb._submit_signal_payload
    if source == "retry":
        # A 401 first moves the submission to the retry table.
        def unauthorized(payload):
            raise SubmissionRejectedError(401, "unauthorized", {})

        monkeypatch.setattr(qb, "_submit_signal_payload", unauthorized)
        handle._submit_payload(handle._dequeue_submission_payload())
        monkeypatch.setattr(qb, "_submit_signal_payload", real_submit)
    dequeue = handle._dequeue_submission_payload if source == "queue" else handle._dequeue_retry_payload
    handle._submit_payload(dequeue())
    assert (handle._submission_discarded, handle._submission_rejected) == (0, 0)
    assert handle._submission_backoff is True
    assert handle._errors[-1].startswith("submission deferred: the signal service client could not be built: ")
    assert cause in handle._errors[-1] and str(refused.value) in handle._errors[-1]
    kept_then_sent_when_mended(handle, ledger, monkeypatch, source, qid, dequeue, "client_settings_refused")


def kept_then_sent_when_mended(handle, ledger, monkeypatch, source, qid, dequeue, reason):
    """The deferred row is kept unclaimed (a retry row with `reason`), and once
    the cause is mended the same row is sent and recorded."""
    if source == "queue":
        assert rows(ledger, "SELECT queue_id, priority, in_flight_owner FROM submission_queue") == [(qid, 1, None)]
    else:
        assert rows(ledger, "SELECT retry_count, last_rejection_reason, in_flight_owner FROM submission_retry") == [
            (0, reason, None)]
        ledger._conn.execute("UPDATE submission_retry SET retry_after=NULL")
        ledger._conn.commit()
    # Mended: the same row is sent and recorded.
    monkeypatch.setattr(qb, "_submit_signal_payload", lambda payload: Receipt("S-mended"))
    handle._submit_payload(dequeue())
    assert rows(ledger, "SELECT submission_id, status FROM submission_status") == [("S-mended", "pending")]
    assert rows(ledger, "SELECT COUNT(*) FROM submission_queue") == [(0,)]
    assert rows(ledger, "SELECT COUNT(*) FROM submission_retry") == [(0,)]


def test_a_payload_the_submit_call_refuses_is_still_discarded(handle, ledger, monkeypatch):
    # Only the client's construction is marked: a refusal of the payload
    # itself (its contract) ends the submission as before.
    def refuses(payload):
        raise ValueError("is_pnl_mi must be a finite scalar number")

    monkeypatch.setattr(qb, "_submit_signal_payload", refuses)
    enqueue(ledger, owner=handle._submission_owner)
    handle._submit_payload(handle._dequeue_submission_payload())
    assert (handle._submission_discarded, handle._submission_rejected) == (1, 1)
    assert handle._errors[-1] == "submission failed: is_pnl_mi must be a finite scalar number"
    assert rows(ledger, "SELECT COUNT(*) FROM submission_queue") == [(0,)]

@pytest.mark.parametrize("source", ["queue", "retry"])
def test_a_send_without_a_login_keeps_the_payload_for_the_next_one(handle, ledger, monkeypatch, source):
    # The token is read before the request, so nothing reached the service;
    # the submission was counted discarded and its row deleted, and every
    # passing submission of the search was lost until the next login.
    monkeypatch.setitem(enrol._config, "server_url", "http://127.0.0.1:9")
    monkeypatch.setattr(enrol, "_auth_manager", types.SimpleNamespace(get_token=expired_session))
    monkeypatch.setattr(qb, "_library_runtime", None, raising=False)
    monkeypatch.setattr(qb, "_auth", None, raising=False)
    qid, _ = enqueue(ledger, owner=handle._submission_owner)
    if source == "retry":
        # A 401 first moves the submission to the retry table.
        real_submit = qb._submit_signal_payload

        def unauthorized(payload):
            raise SubmissionRejectedError(401, "unauthorized", {})

        monkeypatch.setattr(qb, "_submit_signal_payload", unauthorized)
        handle._submit_payload(handle._dequeue_submission_payload())
        monkeypatch.setattr(qb, "_submit_signal_payload", real_submit)
    claimed = (handle._dequeue_submission_payload() if source == "queue" else handle._dequeue_retry_payload())
    assert claimed is not None
    handle._submit_payload(claimed)
    assert (handle._submission_discarded, handle._submission_rejected) == (0, 0)
    assert handle._submission_backoff is True
    assert handle._errors[-1] == "submission deferred: Not authenticated. Run register() or login(private_key) first."
    if source == "queue":
        assert rows(ledger, "SELECT queue_id, priority, in_flight_owner FROM submission_queue") == [(qid, 1, None)]
    else:
        assert rows(ledger, "SELECT retry_count, last_rejection_reason, in_flight_owner FROM submission_retry") == [
            (0, "not_authenticated", None)]
    # Logged in again: the same row is sent and recorded.
    monkeypatch.setattr(qb, "_submit_signal_payload", lambda payload: Receipt("S-later"))
    if source == "retry":
        ledger._conn.execute("UPDATE submission_retry SET retry_after=NULL")
        ledger._conn.commit()
    again = handle._dequeue_submission_payload() if source == "queue" else handle._dequeue_retry_payload()
    handle._submit_payload(again)
    assert rows(ledger, "SELECT submission_id, status FROM submission_status") == [("S-later", "pending")]
    assert rows(ledger, "SELECT COUNT(*) FROM submission_queue") == [(0,)]
    assert rows(ledger, "SELECT COUNT(*) FROM submission_retry") == [(0,)]


@pytest.mark.parametrize("status_code, source", [(302, "queue"), (307, "retry"), (301, "queue")])
def test_a_redirected_send_keeps_the_payload_and_says_why(handle, ledger, monkeypatch, status_code, source):
    # The client follows no redirect, so the service never judged the
    # submission (a server URL on plain HTTP the platform sends on to HTTPS);
    # taken as a refusal, every passing submission was discarded and its row
    # deleted until the setting was mended.
    monkeypatch.setattr(qb, "_submission_backoff_sleep", lambda seconds: None)
    qid, _ = enqueue(ledger, owner=handle._submission_owner)

    def answers(code):
        def send(payload):
            raise SubmissionRejectedError(code, "moved", {})
        return send

    if source == "retry":
        monkeypatch.setattr(qb, "_submit_signal_payload", answers(401))
        handle._submit_payload(handle._dequeue_submission_payload())
    dequeue = handle._dequeue_submission_payload if source == "queue" else handle._dequeue_retry_payload
    monkeypatch.setattr(qb, "_submit_signal_payload", answers(status_code))
    handle._submit_payload(dequeue())
    assert (handle._submission_discarded, handle._submission_rejected) == (0, 0)
    assert handle._submission_backoff is True
    assert handle._errors[-1] == f"submission deferred: the signal service answered with a redirect: {status_code}: moved"
    kept_then_sent_when_mended(handle, ledger, monkeypatch, source, qid, dequeue, "redirected")


def test_two_rows_of_one_content_are_one_submission_without_an_error(handle, ledger, monkeypatch):
    # A finite template's graphs come again, and two evaluations of one graph
    # that took the same time (to the nanosecond, or on a coarse clock) make
    # one content: one key, and the service answers the second send with the
    # first's id, as the stand-in does. Its recording was reported as a
    # failure, counted as a crash and opened a back-off that held up every
    # later submission of the search.
    rows_of_one_content = [enqueue(ledger, owner=handle._submission_owner, expression_elapsed_seconds=0.25)
                           for _ in range(2)]
    answers = {}

    def service(payload):
        key = payload["idempotency_key"]
        return Receipt(answers.setdefault(key, f"S{len(answers)}"))

    monkeypatch.setattr(qb, "_submit_signal_payload", service)
    for _ in range(2):
        handle._submit_payload(handle._dequeue_submission_payload())
    assert len(answers) == 1
    (first_qid, first), (_, _) = rows_of_one_content
    assert rows(ledger, "SELECT submission_id, eval_id FROM submission_status") == [("S0", first["eval_id"])]
    assert rows(ledger, "SELECT COUNT(*) FROM submission_queue") == [(0,)]
    assert (handle._errors, handle._crash_count, handle._submission_backoff) == ([], 0, False)
    assert handle._pending_receipts_by_queue_id == {} and handle._read_receipt_journal() == []
    assert list(handle._pending_submissions) == ["S0"] and handle._total_found == 1
    assert handle._dequeue_submission_payload() is None


# ------------------------------------------------------------------ copies the handle hands out or keeps


def kept_after_a_failed_recording(handle, ledger, monkeypatch):
    enqueue(ledger, owner=handle._submission_owner)
    payload = handle._dequeue_submission_payload()
    monkeypatch.setattr(qb, "_submit_signal_payload", lambda p: Receipt("S-copy"))

    def refuse(p, receipt):
        raise RuntimeError("ledger refused")

    monkeypatch.setattr(handle, "_record_submission_and_delete_queue", refuse)
    handle._submit_payload(payload)
    (kept, _receipt), = handle._pending_receipts_by_queue_id.values()
    return payload, kept


def kept_after_a_refused_requeue(handle, ledger, monkeypatch):
    payload = payload_for(record_eval(ledger), owner=handle._submission_owner)
    monkeypatch.setattr(qb, "_submit_signal_payload", lambda p: (_ for _ in ()).throw(ConnectionError("down")))
    monkeypatch.setattr(qb, "_submission_backoff_sleep", lambda seconds: None)
    monkeypatch.setattr(ledger, "requeue_submission", lambda *a, **kw: (_ for _ in ()).throw(OSError("full")))
    handle._submit_payload(payload)
    kept, = handle._retry_queue
    return payload, kept


def handed_to_the_poller(handle, ledger, monkeypatch):
    entry = {"submission_id": "S-poll", "submission_type": "signal", "eval_id": 7, "era_id": 1, "sim_id": None}
    handle._pending_submissions["S-poll"] = entry
    given, = [p for p in handle._pending_payloads() if p["submission_id"] == "S-poll"]
    return entry, given


@pytest.mark.parametrize("case", [kept_after_a_failed_recording, kept_after_a_refused_requeue, handed_to_the_poller],
                         ids=lambda f: f.__name__)
def test_a_copy_the_handle_keeps_or_hands_out_is_its_own_dict(handle, ledger, monkeypatch, case):
    # Each was the original dict: a change the caller or the poller made to
    # its payload changed the handle's pending entry or retry entry, and
    # the retry entry's keys were written into the caller's payload.
    original, copy = case(handle, ledger, monkeypatch)
    assert copy is not original
    assert {k: v for k, v in copy.items() if k in original} == original
    before = dict(original)
    copy["eval_id"] = "changed"
    assert original == before


class Unprintable(Exception):
    def __str__(self):
        raise ValueError("no text")


def test_a_submission_error_without_a_text_is_discarded_with_its_note(handle, ledger, monkeypatch):
    def refuses(payload):
        raise Unprintable()

    monkeypatch.setattr(qb, "_submit_signal_payload", refuses)
    enqueue(ledger, owner=handle._submission_owner)
    handle._submit_payload(handle._dequeue_submission_payload())
    assert (handle._submission_discarded, handle._submission_rejected) == (1, 1)
    assert handle._errors[-1] == "submission failed: <exception str() failed>"
    assert rows(ledger, "SELECT COUNT(*) FROM submission_queue") == [(0,)]


@pytest.mark.parametrize("source", ["queue", "retry"])
def test_payloads_the_service_always_fails_in_transit_hold_up_no_other(handle, ledger, monkeypatch, source):
    # The service answers two payloads with a server error every time (a
    # graph it chokes on). Handed back after each failure, the first of them
    # was the head of every later claim, and the payload behind it was never
    # sent while the search ran; the claims now go on past the row last
    # handed back, round the table.
    owner = handle._submission_owner
    if source == "queue":
        ids = [enqueue(ledger, owner=owner)[1]["eval_id"] for _ in range(3)]
        dequeue = handle._dequeue_submission_payload
    else:
        ids = []
        for _ in range(3):
            eid = record_eval(ledger)
            stored = qb._serialize_submission_payload(payload_for(eid, owner=owner))
            ledger.enqueue_retry(eid, "signal", stored, 1, "unauthorized", retry_after=None)
            ids.append(eid)
        ledger._conn.commit()
        dequeue = handle._dequeue_retry_payload
    bad, good = ids[:2], ids[2]
    sent = []

    def send(payload):
        sent.append(payload["eval_id"])
        if payload["eval_id"] in bad:
            raise ConnectionError("Server error 500 during signal submission")
        return Receipt("S-good")

    monkeypatch.setattr(qb, "_submit_signal_payload", send)
    monkeypatch.setattr(qb, "_submission_backoff_sleep", lambda seconds: None)
    clock = [time.time()]
    monkeypatch.setattr(qb, "_wall_clock", lambda: clock[0])
    for _ in range(5):
        handle._submit_payload(dequeue())
        clock[0] += 600.0  # the back-off has passed: each handed-back row is due again
    assert sent == [bad[0], bad[1], good, bad[0], bad[1]]
    assert rows(ledger, "SELECT eval_id, status FROM submission_status") == [(good, "pending")]
    table = "submission_queue" if source == "queue" else "submission_retry"
    assert sorted(r[0] for r in rows(ledger, f"SELECT eval_id FROM {table}")) == sorted(bad)
