"""The search module's calls without a running search: the submission
contract, answers turned into receipts and errors, direct submission and
polling against the stand-in, the worker hooks, the ledger management calls
and the refusals of search()."""

from __future__ import annotations

import fractions
import inspect
import logging
import math
import pathlib
import sys
import threading
import time
import types

import pytest

import tallowmere.quest_blueprints as qb
from tallowmere.signal_types import StatusResult, SubmitResult
from tallowmere.submit import SubmissionReceipt, SubmissionRejectedError

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from running_fixtures import GRAPH, Idle, onboarded, platform, state  # noqa: F401


def contract(**changes):
    kw = {"graph": GRAPH, "universe_id": "hltop100", "signal_pool_id": "core", "is_stats": {"sharpe": 1.2},
          "is_pnl_mi": 0.01, "expression_elapsed_seconds": 0.5}
    for k, v in changes.items():
        if v is KeyError:
            kw.pop(k)
        else:
            kw[k] = v
    return kw


@pytest.mark.parametrize("changes, message", [
    ({"is_mi": 1.0, "signal_pool_id": KeyError}, "is_mi is no longer supported; provide is_pnl_mi as a scalar"),
    ({"is_pnl_mi_values": [1]}, "is_pnl_mi_values is no longer supported; provide is_pnl_mi as a scalar"),
    ({"signal_pool_id": KeyError}, "signal_pool_id is required"),
    ({"signal_pool_id": ""}, "signal_pool_id must be a non-empty string"),
    ({"is_stats": KeyError}, "is_stats is required"),
    ({"is_stats": [1]}, "is_stats must be a dict"),
    ({"is_stats": {"a": {"is_mi_values": 1}}}, "is_stats must not contain MI contract fields"),
    ({"is_stats": {"a": [1.0, math.nan]}}, "is_stats values must be finite numbers"),
    ({"is_pnl_mi": True}, "is_pnl_mi must be a finite scalar number"),
    ({"expression_elapsed_seconds": 5}, "expression_elapsed_seconds must be a positive float"),
    ({"expression_elapsed_seconds": 0.0}, "expression_elapsed_seconds must be a positive float"),
    ({"expression_elapsed_seconds": math.inf}, "expression_elapsed_seconds must be a positive float"),
    ({"expression_elapsed_seconds": KeyError}, "expression_elapsed_seconds is required"),
])
def test_the_contract_refuses_in_order(changes, message):
    with pytest.raises(ValueError) as e:
        qb._validate_submit_contract_kwargs(contract(**changes))
    assert str(e.value) == message


def test_projection_defaults_and_required_names():
    kw = contract(is_pnl_mi=0, eval_id=3, era_id=1)
    out = qb._submit_kwargs_from_payload(kw, qb._SIGNAL_SUBMIT_KWARGS)
    assert list(out) == list(qb._SIGNAL_SUBMIT_KWARGS)
    assert out["metaparameters"] is None and out["idempotency_key"] is None and "eval_id" not in out
    with pytest.raises(ValueError, match="^graph is required$"):
        qb._submit_kwargs_from_payload(contract(graph=KeyError), qb._SIGNAL_SUBMIT_KWARGS)


@pytest.mark.parametrize("result, kind, message", [
    (SubmitResult(status_code=0, body=None, error=""), ConnectionError, "transport error during signal submission"),
    (SubmitResult(status_code=0, body=None, error="refused"), ConnectionError, "refused"),
    (SubmitResult(status_code=503, body=None, error="x"), ConnectionError, "Server error 503 during signal submission"),
    (SubmitResult(status_code=499, body=None, error=None), SubmissionRejectedError, "499: unknown"),
    (SubmitResult(status_code=302, body=None, error="moved"), SubmissionRejectedError, "302: moved"),
    (SubmitResult(status_code=201, body={}, submission_id=""), qb.SubmissionProtocolError,
     "signal submission response missing required submission_id"),
    # ids no ledger binds: their recording would fail at every flush
    *[(SubmitResult(status_code=201, body={}, submission_id=sid), qb.SubmissionProtocolError,
       f"signal submission response has an unusable submission_id ({type(sid).__name__})")
      for sid in (["s", 1], {"id": "s"}, 2**64, True, "s\ud800")],
])
def test_answers_become_receipts_or_errors(result, kind, message):
    with pytest.raises(kind) as e:
        qb._result_to_receipt(result, "signal", SubmissionReceipt, SubmissionRejectedError)
    assert str(e.value) == message and type(e.value) is kind


def test_rejection_details_are_the_body_itself():
    body = {"reason": "nope", "ban_expiry": 5}
    with pytest.raises(SubmissionRejectedError) as e:
        qb._result_to_receipt(SubmitResult(status_code=404, body=body, error="nope"), "signal",
                              SubmissionReceipt, SubmissionRejectedError)
    assert e.value.details is body and e.value.body is body
    assert qb._details_from_body(["x"]) is None
    ok = qb._result_to_receipt(SubmitResult(status_code=202, body={}, submission_id="s1"), "signal",
                               SubmissionReceipt, SubmissionRejectedError)
    assert ok == SubmissionReceipt("s1")
    for sid in (7, 2**63 - 1, "Köln-7"):
        assert qb._result_to_receipt(SubmitResult(status_code=201, body={}, submission_id=sid), "signal",
                                     SubmissionReceipt, SubmissionRejectedError) == SubmissionReceipt(sid)


# ------------------------------------------------------------------ direct calls against the stand-in

def test_submit_signal_and_poll_status(onboarded, state):
    receipt = qb.submit_signal(GRAPH, "hltop100", "core", {"sharpe": 1.4}, 0.01, 0.3)
    assert receipt.submission_id.startswith("sub_")
    first = qb.poll_status(receipt.submission_id)
    assert first.submission_id == receipt.submission_id and first.status == "pending"
    for _ in range(3):
        last = qb.poll_status(receipt.submission_id)
    assert last.status == "found"
    with pytest.raises(SubmissionRejectedError) as e:
        qb.poll_status("sub_unknown")
    assert e.value.status_code == 404
    assert len(state.submissions) >= 1


@pytest.mark.parametrize("answer, kind, text", [
    ({"drop": True}, ConnectionError, None),
    ({"status": 503}, ConnectionError, "Server error 503 during signal submission"),
    # An HTML body of a 500 is no result record the client can give: it is a
    # transport failure for the search, which backs off and resends.
    ({"status": 500, "raw": b"<html>oops</html>", "headers": {"content-type": "text/html"}}, ConnectionError, None),
    ({"status": 401, "body": {"reason": "unauthorized"}}, SubmissionRejectedError, "401: unauthorized"),
])
def test_scripted_answers_of_a_direct_submission(onboarded, state, answer, kind, text):
    state.script_signal_answers(answer, route="submit")
    with pytest.raises(kind) as e:
        qb.submit_signal(GRAPH, "hltop100", "core", {"sharpe": 1.4}, 0.01, 0.3)
    assert type(e.value) is kind
    if text:
        assert str(e.value) == text


@pytest.mark.parametrize("route, answer, kind, check", [
    # A 2xx answer the client cannot read is worth retrying, not a refusal:
    # the search's threads back off and resend instead of discarding.
    ("submit", {"status": 200, "body": [1, 2]}, ConnectionError, lambda e, sid: "Non-object JSON" in str(e)),
    ("submit", {"status": 200, "raw": b"not json"}, ConnectionError, lambda e, sid: "Malformed JSON" in str(e)),
    ("submit", {"status": 200, "body": {"submission_id": ""}}, qb.SubmissionProtocolError,
     lambda e, sid: str(e) == "signal submission response missing required submission_id"),
    ("submit", {"status": 201, "body": {"submission_id": 5.5}}, qb.SubmissionProtocolError,
     lambda e, sid: "unusable submission_id (float)" in str(e)),
    ("submit", {"status": 302, "headers": {"location": "http://127.0.0.1:9/"}}, SubmissionRejectedError,
     lambda e, sid: e.status_code == 302),
    ("submit", {"status": 429, "body": {"reason": "slow", "retry_after": 3}}, SubmissionRejectedError,
     lambda e, sid: (e.status_code, e.reason, e.details["retry_after"]) == (429, "slow", 3)),
    ("status", {"drop": True}, ConnectionError, lambda e, sid: str(e) != ""),
    ("status", {"status": 503}, ConnectionError, lambda e, sid: str(e) == f"Server error 503 while polling {sid}"),
    ("status", {"status": 200, "body": [1]}, ConnectionError, lambda e, sid: "Non-object JSON" in str(e)),
    # The client makes a 4xx body that is no object an error mapping: the
    # rejection's details are that mapping itself.
    ("status", {"status": 404, "body": "gone"}, SubmissionRejectedError,
     lambda e, sid: e.status_code == 404 and e.details is e.body and e.body["raw_body_preview"] == '"gone"'),
    ("status", {"status": 200, "body": {"status": None, "payment": 2}}, None,
     lambda st, sid: (st.submission_id, st.status, st.is_stats, st.payment) == (sid, None, {}, 2)),
])
def test_service_answers_over_http_become_receipts_statuses_or_errors(onboarded, state, route, answer, kind, check):
    sid = qb.submit_signal(GRAPH, "hltop100", "core", {"sharpe": 1.1}, 0.01, 0.2).submission_id
    state.script_signal_answers(answer, route=route)

    def call():
        if route == "submit":
            return qb.submit_signal(GRAPH, "hltop100", "core", {"sharpe": 1.2}, 0.01, 0.2)
        return qb.poll_status(sid)

    if kind is None:
        assert check(call(), sid)
    else:
        with pytest.raises(kind) as e:
            call()
        assert type(e.value) is kind and check(e.value, sid)


@pytest.mark.parametrize("call, message", [
    (lambda: qb.submit_signal(GRAPH, "hltop100", "core", {"sharpe": 1.4}, 0.01, 5),
     "expression_elapsed_seconds must be a positive float"),
    (lambda: qb.submit_signal(GRAPH, "hltop100", "core", {"sharpe": [1.0, math.nan]}, 0.01, 0.3),
     "is_stats values must be finite numbers"),
    (lambda: qb.submit_signal(GRAPH, "hltop100", "", {"sharpe": 1.4}, 0.01, 0.3),
     "signal_pool_id must be a non-empty string"),
    (lambda: qb._submit_signal_payload({**contract(), "is_mi": 0.2}),
     "is_mi is no longer supported; provide is_pnl_mi as a scalar"),
    (lambda: qb._submit_signal_payload(contract(universe_id=KeyError)), "universe_id is required"),
])
def test_a_payload_refused_here_sends_nothing(onboarded, state, monkeypatch, call, message):
    closed = []
    real = qb._build_signal_service_client

    def counting(*a, **kw):
        client = real(*a, **kw)
        close = client.close
        client.close = lambda: (closed.append(1), close())[1]
        return client

    monkeypatch.setattr(qb, "_build_signal_service_client", counting)
    sent = len(state.requests_to("*signals/submit"))
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == message and closed == [1]
    assert len(state.requests_to("*signals/submit")) == sent


def test_a_direct_submission_sent_twice_is_one_submission(onboarded, state):
    # The body's idempotency key: the service answers the repeat with the
    # first submission, whose status the poll then reads.
    before = len(state.submissions)
    first = qb.submit_signal(GRAPH, "hltop100", "core", {"sharpe": 1.7}, 0.02, 0.4, search_state={"n": 1})
    again = qb.submit_signal(GRAPH, "hltop100", "core", {"sharpe": 1.7}, 0.02, 0.4, search_state={"n": 1})
    other = qb.submit_signal(GRAPH, "hltop100", "core", {"sharpe": 1.7}, 0.02, 0.4, search_state={"n": 2})
    assert first == again and other != first
    assert len(state.submissions) == before + 2
    assert qb.poll_status(again.submission_id).submission_id == first.submission_id


@pytest.mark.parametrize("route", ["submit", "status"])
def test_a_service_that_answers_too_late_is_a_transport_failure(onboarded, state, monkeypatch, route):
    receipt = qb.submit_signal(GRAPH, "hltop100", "core", {"sharpe": 1.8}, 0.03, 0.5)
    real = qb._build_signal_service_client
    monkeypatch.setattr(qb, "_build_signal_service_client", lambda timeout=30.0: real(timeout=0.3))
    body = {"submission_id": "late"} if route == "submit" else {"status": "found"}
    state.script_signal_answers({"delay": 5.0, "status": 200, "body": body}, route=route)
    with pytest.raises(ConnectionError) as e:
        if route == "submit":
            qb.submit_signal(GRAPH, "hltop100", "core", {"sharpe": 1.9}, 0.03, 0.5)
        else:
            qb.poll_status(receipt.submission_id)
    assert type(e.value) is ConnectionError and "timed out" in str(e.value)


@pytest.mark.parametrize("call", ["submit", "poll"])
def test_an_answer_whose_coding_cannot_be_undone_is_a_transport_failure(monkeypatch, call):
    # The library client (the one requests take through a proxy) refuses a
    # body labelled gzip that is not: no result record exists for it, and the
    # submission thread would discard the submission as a failure of its own.
    from sync.hostile import HostileServer, canned
    from tallowmere.submit import SignalServiceClient

    with HostileServer() as hostile:
        for route in ("submit", "status/s1"):
            hostile.routes[f"/signals/{route}"] = canned(200, b"not gzip", headers=("Content-Encoding: gzip",))
        monkeypatch.setattr(qb, "_build_signal_service_client",
                            lambda timeout=30.0: SignalServiceClient(hostile.url, "token", timeout=10.0))
        with pytest.raises(ConnectionError) as e:
            if call == "submit":
                qb.submit_signal(GRAPH, "hltop100", "core", {"sharpe": 1.4}, 0.01, 0.3)
            else:
                qb.poll_status("s1")
    assert type(e.value) is ConnectionError and "decompressing" in str(e.value)
    assert type(e.value.__cause__).__name__ == "DecodingError"


def test_no_server_configured_comes_before_the_contract(onboarded, monkeypatch):
    import tallowmere.bot_enrolment as enrol

    monkeypatch.setitem(enrol._config, "server_url", "https://api.tallowmere.invalid")
    with pytest.raises(ConnectionError, match="^No submission server configured$"):
        qb.submit_signal(GRAPH, "hltop100", "", {}, 0.0, 5)


def test_every_call_closes_its_client(onboarded, state, monkeypatch):
    closed = []
    real = qb._build_signal_service_client

    def counting(*a, **kw):
        client = real(*a, **kw)
        close = client.close
        client.close = lambda: (closed.append(1), close())[1]
        return client

    monkeypatch.setattr(qb, "_build_signal_service_client", counting)
    with pytest.raises(ValueError):
        qb.submit_signal(GRAPH, "hltop100", "core", {"sharpe": 1.0}, 0.01, 5)
    with pytest.raises(SubmissionRejectedError):
        qb.poll_status("sub_none")
    assert closed == [1, 1]
    # An id that is no text, or text with no UTF-8 form, is refused as it is
    # encoded into the path: never sent as its str() ("None", "5").
    polls = len(state.requests_to("*signals/status*"))
    for sid, error in ((None, AttributeError), (5, AttributeError), ("\ud800", UnicodeEncodeError)):
        with pytest.raises(error):
            qb.poll_status(sid)
    assert closed == [1] * 5 and len(state.requests_to("*signals/status*")) == polls


def test_a_status_body_without_fields(monkeypatch):
    class Client:
        def get_signal_status(self, sid):
            return StatusResult(status_code=200, body=None)

        def close(self):
            pass

    monkeypatch.setattr(qb, "_build_signal_service_client", lambda *a, **k: Client())
    st = qb._poll_status_internal("s9")
    assert (st.submission_id, st.status, st.is_stats, st.payment, st.failure_detail) == ("s9", "is_validating", {}, None, None)


class ScriptedClient:
    def __init__(self, result):
        self.result, self.closed = result, 0

    def get_signal_status(self, sid):
        return self.result

    def close(self):
        self.closed += 1


@pytest.mark.parametrize("result, kind, message", [
    (StatusResult(status_code=0, body=None, error=""), ConnectionError, "transport error while polling s1"),
    (StatusResult(status_code=0, body=None, error="reset"), ConnectionError, "reset"),
    (StatusResult(status_code=503, body=None, error="x"), ConnectionError, "Server error 503 while polling s1"),
    (StatusResult(status_code=302, body=None, error=None), SubmissionRejectedError, "302: unknown"),
    (StatusResult(status_code=-1, body=None, error=None), SubmissionRejectedError, "-1: unknown"),
])
def test_poll_answers_become_errors(monkeypatch, result, kind, message):
    client = ScriptedClient(result)
    monkeypatch.setattr(qb, "_build_signal_service_client", lambda *a, **k: client)
    with pytest.raises(kind) as e:
        qb.poll_status("s1")
    assert str(e.value) == message and type(e.value) is kind and client.closed == 1


def test_a_status_field_present_as_null_stays_null(monkeypatch):
    client = ScriptedClient(StatusResult(status_code=200, body={"status": None, "is_stats": None, "payment": 3}))
    monkeypatch.setattr(qb, "_build_signal_service_client", lambda *a, **k: client)
    st = qb.poll_status("s1")
    assert (st.status, st.is_stats, st.payment, st.rejection_reason) == (None, None, 3, None)


# ------------------------------------------------------------------ worker hooks

def fake_handle(**kw):
    started = []
    h = types.SimpleNamespace(_stopped=False, _running=True, _stop_event=threading.Event(), _worker_threads=[],
                              _worker_loop=lambda wid: started.append(wid))
    h.__dict__.update(kw)
    return h, started


def test_spawn_and_restart_workers():
    h, started = fake_handle()
    assert qb._spawn_worker(h, -1) is None and h._worker_threads == []
    qb._spawn_worker(h, 3)
    assert [t.name for t in h._worker_threads] == ["worker_3"] and h._worker_threads[0].daemon
    h._worker_threads[:] = [threading.Thread() for _ in range(4)]
    qb._restart_worker(h, 3)
    new = h._worker_threads[4:]
    for t in new:
        t.join(1)
    assert [t.name for t in new] == ["worker_restart_0", "worker_restart_1", "worker_restart_2"]
    assert sorted(started) == [3, 4, 6, 8]
    for ended in ({"_stopped": True}, {"_running": False}):
        h2, s2 = fake_handle(**ended)
        qb._spawn_worker(h2, 1)
        qb._restart_worker(h2, 2)
        assert h2._worker_threads == []


@pytest.mark.parametrize("call, kind, text", [
    (lambda: qb._SearchHandleImpl._interruptible_wait(threading.Event(), None), TypeError,
     "unsupported operand type(s) for +: 'float' and 'NoneType'"),
    (lambda: qb._SearchHandleImpl._interruptible_wait(threading.Event(), "1"), TypeError,
     "unsupported operand type(s) for +: 'float' and 'str'"),
    (lambda: qb._SearchHandleImpl._interruptible_wait(threading.Event(), 10**400), OverflowError,
     "int too large to convert to float"),
    (lambda: qb._restart_worker(fake_handle()[0], 2.0), TypeError, "'float' object cannot be interpreted as an integer"),
    (lambda: qb._restart_worker(fake_handle()[0], "2"), TypeError, "'str' object cannot be interpreted as an integer"),
])
def test_a_timeout_or_count_that_is_no_number_fails_as_the_interpreter_does(call, kind, text):
    with pytest.raises(kind) as e:
        call()
    assert str(e.value) == text


def test_a_restart_count_past_64_bits_starts_workers_until_the_handle_stops():
    class StopsAtTwo(list):
        def append(self, t):
            super().append(t)
            if len(self) == 2:
                h._stop_event.set()

    h, started = fake_handle(_worker_threads=StopsAtTwo())
    qb._restart_worker(h, 10**30)
    assert [t.name for t in h._worker_threads] == ["worker_restart_0", "worker_restart_1"]


def test_interruptible_wait():
    wait = qb._SearchHandleImpl._interruptible_wait

    class Probe(threading.Event):
        # Records each wait's timeout; set_by_peer has another thread set it
        # once the wait began, so waking on the set is shown, not timed.
        def __init__(self, set_by_peer=False):
            super().__init__()
            self.set_by_peer, self.waits = set_by_peer, []

        def wait(self, timeout=None):
            self.waits.append(timeout)
            if self.set_by_peer:
                threading.Thread(target=self.set).start()
            return super().wait(timeout)

    ev = Probe()
    assert wait(ev, 0) is False and ev.waits == []  # a zero timeout does not wait at all
    # Set while waiting: one wait for the time left (not 50 ms slices) that the set ends.
    ev = Probe(set_by_peer=True)
    assert wait(ev, 60.0) is True
    assert len(ev.waits) == 1 and 0.05 < ev.waits[0] <= 60.0
    # Never set: it waits the timeout out, asking no wait for more than is left.
    ev = Probe()
    t0 = time.monotonic()
    assert wait(ev, 0.3) is False and time.monotonic() - t0 >= 0.3
    assert ev.waits and all(0 < w <= 0.3 for w in ev.waits)
    # A timeout past a lock's own bound, and a stop object that only answers is_set().
    ev = threading.Event()
    threading.Timer(0.1, ev.set).start()
    assert wait(ev, 1e300) is True

    class Flag:
        def __init__(self):
            self.calls = 0

        def is_set(self):
            self.calls += 1
            return self.calls > 3

    assert wait(Flag(), 10.0) is True


# ------------------------------------------------------------------ ledger management

def test_management_calls_refused_while_a_search_is_active(onboarded, monkeypatch):
    monkeypatch.setattr(qb, "_search_active", True)
    for call in (qb.get_db_info, qb.delete_evaluations, qb.delete_failed_evaluations):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == "Cannot delete evaluations while a search is running. Call handle.stop() first."
    monkeypatch.setattr(qb, "_search_active", False)
    info = qb.get_db_info()
    assert info.signal_evaluation_count == 0
    res = qb.delete_evaluations(keep_last=0)
    assert res.signal_rows_deleted == 0
    with pytest.raises(ValueError, match="keep_last must be >= 0"):
        qb.delete_evaluations(keep_last=-1)
    assert qb.delete_failed_evaluations("signal").signal_rows_deleted == 0


def test_management_calls_hand_their_arguments_to_a_ledger_of_their_own(onboarded, monkeypatch):
    import tallowmere.bot_enrolment as enrol

    calls = []

    class Ledger:
        def __init__(self, data_dir):
            calls.append("open")

        def delete_evaluations(self, **kw):
            calls.append(kw)
            return "deleted"

        def delete_failed_evaluations(self, **kw):
            calls.append(kw)
            raise KeyError("broken")

        def get_db_info(self, *args, **kw):
            calls.append((args, kw))
            return "info"

        def close(self):
            calls.append("close")

    monkeypatch.setattr(qb, "SearchTracker", Ledger, raising=False)
    assert qb.delete_evaluations() == "deleted"
    assert qb.delete_evaluations("signal", 0) == "deleted"
    with pytest.raises(KeyError):
        qb.delete_failed_evaluations(eval_type="strategy")
    assert qb.get_db_info() == "info"
    assert calls == ["open", {"eval_type": None, "keep_last": 50000}, "close",
                     "open", {"eval_type": "signal", "keep_last": 0}, "close",
                     "open", {"eval_type": "strategy"}, "close",
                     "open", ((), {}), "close"]
    monkeypatch.setitem(enrol._config, "data_dir", None)
    with pytest.raises(OSError) as e:
        qb.get_db_info()
    assert str(e.value) == "data_dir is required for search tracking database management."


def test_management_calls_on_either_backend(ledger_backend, onboarding_data_dir, monkeypatch):
    # A failed deletion leaves every row and closes its ledger; a PostgreSQL
    # URL's password shows nowhere in what the caller gets.
    import traceback

    from tallowmere.quest_ledger import BacktestStats, DeleteResult, SearchTracker

    if ledger_backend == "postgres":
        import os

        url = os.environ["TALLOWMERE_DB_URL"]
        monkeypatch.setenv("TALLOWMERE_DB_URL", url.replace("postgresql://postgres@", "postgresql://postgres:Pw0rdX@"))
    ledger = SearchTracker(str(onboarding_data_dir))
    stats = BacktestStats(sharpe=1.5, returns=0.1, turnover=0.3, drawdown=0.1, correlation=0.1)
    for i in range(6):
        ledger.record_signal_evaluation(GRAPH, stats, 1, i % 3 != 0, "hltop100", {"window": 5}, "core")
    ledger.close()
    info = qb.get_db_info()
    assert (info.signal_evaluation_count, info.signal_passed_count, info.strategy_evaluation_count) == (6, 4, 0)
    assert info.row_counts["signal_function_usage"] == 6
    assert (info.file_size_bytes > 0) == (ledger_backend == "sqlite")

    closed = []

    class FailsItsDeletes(SearchTracker):
        def __init__(self, data_dir):
            super().__init__(data_dir)
            real = self._conn.execute

            def execute(sql, params=()):
                if sql.startswith("DELETE FROM signal_evaluations"):
                    real("SELECT no_such_column FROM signal_evaluations")
                return real(sql, params)

            self._conn.__dict__["execute"] = execute

        def close(self):
            closed.append(1)
            super().close()

    monkeypatch.setattr(qb, "SearchTracker", FailsItsDeletes, raising=False)
    for call, prefix in ((lambda: qb.delete_evaluations(keep_last=1), "Failed to delete evaluations: "),
                         (qb.delete_failed_evaluations, "Failed to delete failed evaluations: ")):
        with pytest.raises(OSError) as e:
            call()
        assert str(e.value).startswith(prefix) and "Pw0rdX" not in "".join(traceback.format_exception(e.value))
    assert closed == [1, 1]
    monkeypatch.setattr(qb, "SearchTracker", None, raising=False)
    info = qb.get_db_info()
    assert (info.signal_evaluation_count, info.row_counts["signal_feature_usage"]) == (6, 6)

    assert qb.delete_failed_evaluations("signal") == DeleteResult(2, 0, 4, 0)
    assert qb.delete_evaluations("signal", 1) == DeleteResult(3, 0, 1, 0)
    info = qb.get_db_info()
    assert (info.signal_evaluation_count, info.signal_passed_count) == (1, 1)
    assert info.row_counts["signal_function_usage"] == info.row_counts["signal_feature_usage"] == 1


# ------------------------------------------------------------------ search refusals

def test_status_without_a_search():
    with pytest.raises(qb.SearchError) as e:
        qb.status()
    assert e.value.error_code == "NO_ACTIVE_SEARCH"
    assert str(e.value) == "No active search. Call tallowmere.search(template) first to start one."
    assert e.value.status.error_code == "NO_ACTIVE_SEARCH" and e.value.status.running is False


def test_argument_refusals_after_the_resource_checks(onboarded, monkeypatch):
    with pytest.raises(TypeError, match="^Template must be callable accepting SearchContext$"):
        qb.search(object(), n_jobs=0)
    # Below 1 is the count error whatever kind of number it is.
    for n_jobs in (0, -(10 ** 30), 0.5, -2.0, float("-inf"), False, fractions.Fraction(1, 2)):
        with pytest.raises(ValueError, match="^n_jobs must be >= 1$"):
            qb.search(lambda ctx: None, n_jobs=n_jobs)
    monkeypatch.setattr(qb, "_check_disk", lambda: (_ for _ in ()).throw(
        qb.SearchError("DISK_FULL", "a", "m", qb.SearchStatus())))
    with pytest.raises(qb.SearchError) as e:
        qb.search(object())
    assert e.value.error_code == "DISK_FULL"


async def coroutine_template(ctx):
    return [GRAPH]


async def async_generator_template(ctx):
    yield GRAPH


class AsyncMethods:
    async def template(self, ctx):
        yield GRAPH


@pytest.mark.parametrize("template", [coroutine_template, async_generator_template, AsyncMethods().template],
                         ids=["async def", "async generator", "async method"])
def test_an_async_template_is_refused_before_anything_starts(onboarded, template):
    # An async program's habit: the workers call the template on their own
    # threads, and a coroutine or an async generator yields no graph there.
    # Each run failed at once as a "sandbox violation", over and over.
    with pytest.raises(TypeError) as e:
        qb.search(template, n_jobs=1)
    assert str(e.value) == ("Template must be a plain function or generator accepting SearchContext, "
                            "not an async function")
    assert qb._search_active is False and not [h for h in qb._active_handles if not h._stopped]


@pytest.mark.parametrize("n_jobs, kind", [("2", "str"), (1.5, "float"), (2.0, "float"), (True, "bool"), (None, "NoneType")])
def test_n_jobs_that_is_no_integer_is_refused(onboarded, n_jobs, kind):
    with pytest.raises(TypeError) as e:
        qb.search(lambda ctx: None, n_jobs=n_jobs)
    assert str(e.value) == f"n_jobs must be an integer, got {kind}"


def test_n_jobs_takes_any_integer_type(onboarded, monkeypatch):
    import numpy as np

    monkeypatch.setattr(qb, "_bot_enrolment_data_dir", lambda: None)   # the step after the argument checks
    with pytest.raises(qb.SearchError) as e:
        qb.search(lambda ctx: None, n_jobs=np.int64(2))
    assert e.value.error_code == "DATA_DIR_REQUIRED"


def test_only_a_missing_data_dir_is_refused(onboarded, monkeypatch):
    monkeypatch.setattr(onboarded, "valid_universe_id", "")   # the step after the data directory's
    for data_dir, code in ((None, "DATA_DIR_REQUIRED"), ("", "VALID_UNIVERSE_UNAVAILABLE")):
        monkeypatch.setattr(qb, "_bot_enrolment_data_dir", lambda: data_dir)
        with pytest.raises(qb.SearchError) as e:
            qb.search(lambda ctx: None)
        assert e.value.error_code == code


@pytest.mark.parametrize("missing, code", [
    ("valid_universe_id", "VALID_UNIVERSE_UNAVAILABLE"),
    ("search_tracker", "SEARCH_TRACKER_UNAVAILABLE"),
    ("search_cycle_charter", "CYCLE_CHARTER_UNAVAILABLE"),
    ("evaluator", "BACKTESTER_UNAVAILABLE"),
])
def test_missing_runtime_parts(onboarded, monkeypatch, missing, code):
    monkeypatch.setattr(onboarded, missing, None)
    with pytest.raises(qb.SearchError) as e:
        qb.search(lambda ctx: None)
    assert e.value.error_code == code and e.value.status.running is False
    assert qb._search_active is False
    tracker_flag = onboarded.search_tracker._search_active if onboarded.search_tracker else None
    if code == "CYCLE_CHARTER_UNAVAILABLE":
        assert tracker_flag is False


def test_a_ledger_or_vocabulary_loader_that_fails_is_only_a_warning(onboarded, monkeypatch, caplog):
    """The ledger's search-active flag and the vocabulary file are best effort:
    their failures are logged and the start goes on to its next check."""
    import tallowmere.obfuscation as obfuscation

    flags = []

    def refusing(active):
        flags.append(active)
        raise RuntimeError("ledger says no")

    monkeypatch.setattr(onboarded.search_tracker, "set_search_active", refusing, raising=False)
    monkeypatch.setattr(onboarded, "vocabulary_raw", None, raising=False)
    monkeypatch.setattr(obfuscation, "load_vocabulary", lambda *a: (_ for _ in ()).throw(OSError("no file")))
    monkeypatch.setattr(onboarded, "search_cycle_charter", None)
    with caplog.at_level(logging.WARNING):
        with pytest.raises(qb.SearchError) as e:
            qb.search(lambda ctx: None)
    assert e.value.error_code == "CYCLE_CHARTER_UNAVAILABLE" and flags == [True, False]
    assert [r.getMessage() for r in caplog.records if r.name == qb.logger.name] == [
        "Failed to load vocabulary via load_vocabulary: no file",
        "Failed to set search active: ledger says no",
        "Failed to clear search active after missing era config: ledger says no"]
    assert qb._search_active is False


def test_startup_sync_retries_with_a_pause(onboarded, monkeypatch):
    from tallowmere.sync import SyncError

    sm = onboarded.sync_manager
    calls, pauses = [], []
    monkeypatch.setattr(qb, "time", types.SimpleNamespace(sleep=pauses.append, monotonic=time.monotonic, time=time.time))
    monkeypatch.setattr(sm, "needs_sync", lambda: True, raising=False)

    def failing():
        calls.append(1)
        raise ConnectionError("down")

    monkeypatch.setattr(sm, "sync", failing, raising=False)
    with pytest.raises(SyncError) as e:
        qb.search(lambda ctx: None)
    assert str(e.value) == "Data sync failed after multiple retries. Check network and try again."
    assert len(calls) == 11 and pauses == [0.5, 1.0, 2.0, 4.0] + [5.0] * 6
    assert qb._search_active is False

    monkeypatch.setattr(sm, "needs_sync", lambda: (_ for _ in ()).throw(KeyError("x")), raising=False)
    with pytest.raises(SyncError) as e:
        qb.search(lambda ctx: None)
    assert str(e.value) == "Data sync failed before search startup. Check network and try again."
    assert isinstance(e.value.__cause__, KeyError)


def messages(caplog):
    return [r.getMessage() for r in caplog.records]


def test_a_bootstrap_error_of_white_space_adds_nothing_to_the_message(monkeypatch):
    monkeypatch.setattr(qb, "_is_authed", lambda m: False)
    monkeypatch.setattr(qb, "_bootstrap_runtime_from_cached_auth", lambda m: RuntimeError("  \n "))
    with pytest.raises(qb.SearchError) as e:
        qb.search(lambda ctx: None)
    assert (e.value.error_code, str(e.value)) == ("RUNTIME_BOOTSTRAP_FAILED", "Runtime bootstrap failed after authentication.")
    monkeypatch.setattr(qb, "_bootstrap_runtime_from_cached_auth", lambda m: None)
    with pytest.raises(qb.SearchError) as e:
        qb.search(lambda ctx: None)
    assert e.value.error_code == "AUTH_ERROR" and e.value.status.running is False and e.value.status.error_code is None


def test_earlier_handles_are_ended_each_as_it_allows(onboarded, monkeypatch, caplog):
    class Stopped:
        _stopped = True

        def _abort_for_replacement(self):
            raise AssertionError("a stopped handle is only taken out")

    class WithoutAbort:
        _stopped = False
        _abort_for_replacement = None

        def __init__(self):
            self.stops = []

        def stop(self, **kw):
            self.stops.append(kw)

    class Unstoppable:
        _stopped = False

        def _abort_for_replacement(self):
            raise RuntimeError("abort failed")

        @property
        def _stop_event(self):
            raise RuntimeError("no event")

    stopped, without, unstoppable = Stopped(), WithoutAbort(), Unstoppable()
    for h in (stopped, without, unstoppable):
        qb._active_handles.add(h)
    monkeypatch.setattr(onboarded, "valid_universe_id", "")   # the start ends just after the earlier searches
    try:
        with caplog.at_level(logging.WARNING):
            with pytest.raises(qb.SearchError):
                qb.search(lambda ctx: None)
        assert set(qb._active_handles) == {unstoppable} and without.stops == [{"join_timeout": 2.0}]
        assert {"Failed to stop previous search handle: abort failed",
                "Failed to signal previous search handle: no event"} <= set(messages(caplog))
    finally:
        qb._active_handles.discard(unstoppable)


def test_starts_one_after_another(onboarded, monkeypatch, caplog):
    import os

    monkeypatch.setattr(os, "cpu_count", lambda: 2)
    monkeypatch.setattr(qb, "inject_heartbeat", lambda: (_ for _ in ()).throw(RuntimeError("no beat")))
    template = Idle()
    with caplog.at_level(logging.WARNING):
        first = qb.search(template, n_jobs=5)
    assert first._n_jobs == 2
    assert {"n_jobs=5 exceeds available cores (2). Using n_jobs=2.",
            "Heartbeat injection failed: no beat"} <= set(messages(caplog))
    monkeypatch.setattr(onboarded, "sync_manager", None)
    second = qb.search(template)
    assert first._stopped and qb._active_search_handle is second and second._sync_progress == 0.0
    assert qb.status().running is True
    template.release.set()
    second.stop(join_timeout=5.0)
    with pytest.raises(qb.SearchError) as e:
        qb.status()
    assert e.value.error_code == "NO_ACTIVE_SEARCH"
    # The management calls work again once the search has stopped.
    assert qb.get_db_info().signal_evaluation_count >= 0
    assert qb.delete_failed_evaluations().signal_rows_deleted == 0


def test_startup_sync_that_recovers_or_is_not_needed(onboarded, monkeypatch):
    sm = onboarded.sync_manager
    calls = []
    monkeypatch.setattr(qb, "time", types.SimpleNamespace(sleep=lambda s: None, monotonic=time.monotonic, time=time.time))
    monkeypatch.setattr(sm, "needs_sync", lambda: True, raising=False)

    def recovers():
        calls.append(1)
        if len(calls) <= 10:
            raise ConnectionResetError("down")

    monkeypatch.setattr(sm, "sync", recovers, raising=False)
    template = Idle()
    template.release.set()
    handle = qb.search(template)
    assert len(calls) == 11 and handle._sync_progress == 1.0
    handle.stop(join_timeout=5.0)
    monkeypatch.setattr(sm, "needs_sync", lambda: False, raising=False)
    calls.clear()
    handle = qb.search(template)
    assert calls == [] and handle._sync_progress == 1.0
    handle.stop(join_timeout=5.0)


def test_vocabulary_sources(onboarded, monkeypatch, caplog):
    import tallowmere.obfuscation as obfuscation

    made = []

    class Refusing:
        def __init__(self, *args):
            made.append(args)
            raise RuntimeError("unusable")

    monkeypatch.setattr(qb, "ObfuscationManager", Refusing)
    # An empty mapping from the runtime is the vocabulary: no file is read.
    monkeypatch.setattr(onboarded, "vocabulary_raw", {}, raising=False)
    monkeypatch.setattr(obfuscation, "load_vocabulary", lambda *a: (_ for _ in ()).throw(AssertionError("read")))
    with caplog.at_level(logging.WARNING):
        with pytest.raises(qb.SearchError) as e:
            qb.search(lambda ctx: None)
    assert e.value.error_code == "VOCABULARY_UNAVAILABLE" and made == [("{}", onboarded.era_id, "hltop100")]
    assert "Failed to instantiate ObfuscationManager: unusable" in messages(caplog)
    # No vocabulary at all: the refusal of the manager is silent.
    caplog.clear()
    made.clear()
    monkeypatch.setattr(onboarded, "vocabulary_raw", "not a mapping", raising=False)
    monkeypatch.setattr(obfuscation, "load_vocabulary", lambda *a: ["x"])
    with caplog.at_level(logging.WARNING):
        with pytest.raises(qb.SearchError):
            qb.search(lambda ctx: None)
    assert made[0][0] is None and "load_vocabulary returned non-dict payload: list" in messages(caplog)
    assert not [m for m in messages(caplog) if "ObfuscationManager" in m]
    assert qb._search_active is False and onboarded.search_tracker._search_active is True
    monkeypatch.delattr(qb, "ObfuscationManager")
    with pytest.raises(qb.SearchError) as e:
        qb.search(lambda ctx: None)
    assert e.value.error_code == "VOCABULARY_UNAVAILABLE"


@pytest.mark.parametrize("name, text", [
    ("search", "(template, n_jobs=1)"),
    ("status", "()"),
    ("submit_signal", "(graph, universe_id, signal_pool_id, is_stats, is_pnl_mi, expression_elapsed_seconds, *, "
                      "metaparameters=None, search_state=None)"),
    ("poll_status", "(submission_id)"),
    ("delete_evaluations", "(eval_type=None, keep_last=50000)"),
    ("delete_failed_evaluations", "(eval_type=None)"),
    ("get_db_info", "()"),
    ("random_weighted", "(ctx)"),
    ("analyze_random_weighted", "(ctx)"),
])
def test_public_calls_show_their_parameters(name, text):
    fn = getattr(qb, name)
    assert str(inspect.signature(fn)) == text
    assert not fn.__doc__.startswith(name)   # the text signature is not part of the documentation


class Unprintable(Exception):
    def __str__(self):
        raise ValueError("no text")


def test_a_heartbeat_error_without_a_text_is_only_a_warning(onboarded, monkeypatch, caplog):
    monkeypatch.setattr(qb, "inject_heartbeat", lambda: (_ for _ in ()).throw(Unprintable()))
    template = Idle()
    with caplog.at_level(logging.WARNING):
        handle = qb.search(template, n_jobs=1)
    try:
        assert "Heartbeat injection failed: <exception str() failed>" in messages(caplog)
        assert qb._active_search_handle is handle
    finally:
        template.release.set()
        handle.stop(join_timeout=5.0)
