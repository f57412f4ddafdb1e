"""The signal client against the platform stand-in over real loopback HTTP
(and HTTPS with a test authority): submissions, idempotency, scripted
failures, batches, status queries and polling."""

from __future__ import annotations

import gzip
import hashlib
import json
import logging
import math
import socket
import time
import tracemalloc
import types
import zlib

import numpy as np
import pytest

from sync.hostile import HostileServer, canned, endless, outcome_of, trickle

from tallowmere import submit
from tallowmere.signal_types import BatchSubmitItemResult, StatusResult, SubmitResult
from tallowmere.submit import SignalClientResponseError, SignalServiceClient

from .conftest import GRAPH, fields, signal_requests

BAN = "2030-01-01T00:00:00Z"


def _canonical_key(body):
    text = json.dumps({k: v for k, v in body.items() if k != "idempotency_key"}, sort_keys=True,
                      separators=(",", ":"), allow_nan=False)
    return "sigsubmit-" + hashlib.sha256(text.encode()).hexdigest()


def test_accepted_submission_and_resubmission(client, state, token):
    first = client.submit_signal(GRAPH, "hltop100", **fields(is_pnl_mi=1))
    assert isinstance(first, SubmitResult)
    assert first.status_code == 202 and first.error is None
    assert first.submission_id.startswith("sub_") and first.pool_id == first.signal_pool_id == "core"
    assert first.strategy_pool_id is None and first.body["status"] == "pending"

    [request] = signal_requests(state, "submit")
    sent = json.loads(request.body)
    assert list(sent) == ["graph", "universe_id", "signal_pool_id", "is_stats", "is_pnl_mi",
                          "expression_elapsed_seconds", "idempotency_key"]
    assert sent["is_pnl_mi"] == 1.0 and isinstance(sent["is_pnl_mi"], float)
    key = sent["idempotency_key"]
    assert key == request.headers["idempotency-key"] == _canonical_key(sent)
    assert request.headers["authorization"] == f"Bearer {token}"
    assert request.headers["content-type"] == "application/json"

    # The same content (an int MI as its float, the graph's keys in another
    # order) sends the same key, and the service creates nothing new.
    reordered = {"root": dict(reversed(list(GRAPH["root"].items())))}
    again = client.submit_signal(reordered, "hltop100", **fields(is_pnl_mi=1.0, metaparameters=None))
    assert again.submission_id == first.submission_id and again.status_code == 202
    assert state.received_keys == [key, key] and len(state.submissions) == 1
    other = client.submit_signal(GRAPH, "hltop100", **fields(is_pnl_mi=1.0, search_state={}))
    assert other.submission_id != first.submission_id
    assert json.loads(signal_requests(state, "submit")[-1].body)["search_state"] == {}
    assert len(set(state.received_keys)) == 2 and len(state.submissions) == 2


def test_given_keys_are_sent_as_text(client, state):
    assert client.submit_signal(GRAPH, "hltop100", **fields(idempotency_key=7)).status_code == 202
    assert client.submit_signal(GRAPH, "hltop100", **fields(idempotency_key="")).status_code == 202
    first, second = signal_requests(state, "submit")
    assert json.loads(first.body)["idempotency_key"] == "7" and first.headers["idempotency-key"] == "7"
    assert json.loads(second.body)["idempotency_key"] == "" and "idempotency-key" not in second.headers
    assert state.received_keys == ["7", None]


@pytest.mark.parametrize("changes, error, message", [
    ({"signal_pool_id": ""}, ValueError, "signal_pool_id must be a non-empty string"),
    ({"is_stats": {"sharpe": 1.0, "is_pnl_mi_values": [0.1]}}, ValueError, "must not contain MI contract fields"),
    ({"metaparameters": {"winsorization": math.nan}}, ValueError, "Out of range float values"),
    ({"is_stats": {"sharpe": np.float64(math.nan)}}, ValueError, "Out of range float values"),
    ({"metaparameters": {"stages": {"a", "b"}}}, TypeError, "not JSON serializable"),
])
def test_refused_submissions_send_nothing(client, state, changes, error, message):
    with pytest.raises(error, match=message):
        client.submit_signal(GRAPH, "hltop100", **fields(**changes))
    assert signal_requests(state, "submit") == []


SUBMIT_FAILURES = [
    ({"drop": True}, 0, None),
    ({"status": 401, "body": {"reason": "unauthorized"}}, 401, "unauthorized"),
    ({"status": 403, "body": {"reason": "banned", "details": {"ban_expiry": BAN}, "ban_expiry": BAN}}, 403, "banned"),
    ({"status": 404, "body": {}}, 404, "http_404"),
    ({"status": 409, "body": {"reason": "idempotency_key_reused"}}, 409, "idempotency_key_reused"),
    ({"status": 422, "body": {"reason": "", "error": "is_stats must be an object"}}, 422,
     "is_stats must be an object"),
    ({"status": 500, "body": {"error": "internal"}}, 500, "internal"),
    ({"status": 502, "raw": b""}, 502, "http_502"),
    ({"status": 503, "raw": b"  <html>Service Unavailable</html>\n"}, 503, "<html>Service Unavailable</html>"),
    ({"status": 504, "raw": b" \r\n\t "}, 504, "http_504"),
    ({"status": 429, "raw": b"slow down"}, 429, "slow down"),
]


@pytest.mark.parametrize("answer, status, error", SUBMIT_FAILURES)
def test_submission_failures_are_results(client, state, answer, status, error):
    state.script_signal_answers(answer, route="submit")
    result = client.submit_signal(GRAPH, "hltop100", **fields())
    assert result.status_code == status
    assert (result.submission_id, result.pool_id, result.signal_pool_id, result.strategy_pool_id) == (None,) * 4
    if status == 0:
        assert result.body is None and result.error
    elif "body" in answer:
        assert result.body == answer["body"] and result.error == error
    else:
        assert result.error == error
        assert result.body == {"error": error, "raw_body_preview": answer["raw"].decode().strip(),
                               "status_code": status}
    # The retry carries the same key, reaches the service and creates one submission.
    retried = client.submit_signal(GRAPH, "hltop100", **fields())
    assert retried.status_code == 202
    assert client.submit_signal(GRAPH, "hltop100", **fields()).submission_id == retried.submission_id
    assert len(state.submissions) == 1
    assert [e["answered_by"] for e in state.key_log] == ["script", "service", "service"]
    assert len(set(state.received_keys)) == 1 and len(state.received_keys) == 3


@pytest.mark.parametrize("answer, kind", [
    ({"status": 500, "raw": b"oops"}, "Malformed"), ({"status": 501, "raw": b""}, "Malformed"),
    ({"status": 505, "raw": b"<html>"}, "Malformed"), ({"status": 200, "raw": b"[]"}, "Non-object"),
    ({"status": 202, "raw": b"not json"}, "Malformed"), ({"status": 302, "raw": b"null"}, "Non-object"),
])
def test_unusable_submission_answers_raise(client, state, standin, answer, kind, caplog):
    state.script_signal_answers(answer, route="submit")
    with pytest.raises(SignalClientResponseError) as info:
        client.submit_signal(GRAPH, "hltop100", **fields())
    url = standin.api_url + "/signals/submit"
    assert str(info.value) == f"{kind} JSON response from {url} for signals/submit"
    assert info.value.status_code == answer["status"] and info.value.raw_body == answer["raw"]
    [warning] = [r for r in caplog.records if r.name == "tallowmere.submit"]
    assert warning.url == url and warning.operation == "signals/submit"


@pytest.mark.parametrize("body, submission_id", [({}, None), ({"submission_id": "sub_x"}, "sub_x")])
def test_success_without_a_submission_id(client, state, body, submission_id):
    state.script_signal_answers({"status": 201, "body": body}, route="submit")
    result = client.submit_signal(GRAPH, "hltop100", **fields())
    assert (result.status_code, result.submission_id, result.pool_id, result.error, result.body) == (
        201, submission_id, None, None, body)


def test_transport_failures(state, token):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    refused = SignalServiceClient(f"http://127.0.0.1:{port}", token, timeout=2.0)
    for result in (refused.submit_signal(GRAPH, "hltop100", **fields()),
                   refused.submit_signals_batch([{"a": 1}]), refused.get_signal_status("sub_1")):
        assert result.status_code == 0 and result.body is None and result.error
    batch = refused.submit_signals_batch([{"a": 1}])
    assert (batch.accepted, batch.failed, batch.results) == (0, 0, [])
    assert batch.results is not refused.submit_signals_batch([]).results
    refused.close()


@pytest.mark.parametrize("timeout", [math.inf, 1e308, 2 ** 64], ids=["inf", "1e308", "2**64"])
def test_a_time_out_past_a_sockets_bound_waits_the_longest_one_does(standin, state, token, timeout):
    client = SignalServiceClient(standin.api_url, token, timeout=timeout)
    state.script_signal_answers({"status": 200, "body": {"status": "found"}}, route="status")
    result = client.get_signal_status("sub_1")
    client.close()
    assert (result.status_code, result.status, result.error) == (200, "found", None)


@pytest.mark.parametrize("timeout, error, text", [
    (math.nan, ValueError, "timeout must be a number of seconds, not NaN"),
    (-1.0, ValueError, "timeout must not be negative, got -1.0"),
    ("5", TypeError, "timeout must be a number of seconds or None, not str"),
])
def test_an_unusable_time_out_is_refused_when_the_client_is_built(standin, timeout, error, text):
    with pytest.raises(error) as got:
        SignalServiceClient(standin.api_url, "token", timeout=timeout)
    assert str(got.value) == text


@pytest.mark.parametrize("behaviour, error", [
    (trickle(), "Request to {url} exceeded its deadline of 0.5 s"),
    (trickle(head_too=True), "Request to {url} exceeded its deadline of 0.5 s"),
    (endless(b"x" * 65536, total=64 << 20), "Response from {url} exceeds 1048576 bytes"),
])
def test_a_service_that_never_finishes_its_answer_is_a_transport_failure(monkeypatch, behaviour, error):
    # Each byte comes well within the per-read time-out: only the bounds of
    # the whole request end it.
    monkeypatch.setattr(submit, "_REQUEST_DEADLINE_SECONDS", 0.5, raising=False)
    monkeypatch.setattr(submit, "_MAX_RESPONSE_BYTES", 1 << 20, raising=False)
    with HostileServer() as hostile:
        client = SignalServiceClient(hostile.url, "token", timeout=10.0)
        for path, call in (("/signals/status/s1", lambda: client.get_signal_status("s1")),
                           ("/signals/submit", lambda: client.submit_signal(GRAPH, "hltop100", **fields()))):
            hostile.routes[path] = behaviour
            result = outcome_of(call)
            assert (result.status_code, result.body, result.error) == (0, None, error.format(url=hostile.url + path))
        assert hostile.sent[0] < 32 << 20
        client.close()


def test_a_compressed_answer_is_decoded_once():
    body = gzip.compress(b'{"status": "paid"}', mtime=0)
    with HostileServer() as hostile:
        hostile.routes["/signals/status/s1"] = canned(200, body, headers=("Content-Encoding: gzip",))
        client = SignalServiceClient(hostile.url, "token", timeout=10.0)
        result = client.get_signal_status("s1")
        client.close()
    assert (result.status_code, result.status, result.error) == (200, "paid", None)


def _zstd(data):
    import zstandard
    return zstandard.ZstdCompressor().compress(data)


@pytest.mark.parametrize("coding, encode", [
    ("zstd", _zstd),
    ("deflate, gzip", lambda b: gzip.compress(zlib.compress(b), mtime=0)),
    ("gzip, identity, gzip", lambda b: gzip.compress(gzip.compress(b, mtime=0), mtime=0)),
])
def test_stacked_and_zstd_codings_are_decoded(coding, encode):
    pytest.importorskip("zstandard")
    answer = {"status": "paid", "failure_detail": "x" * 300_000}
    with HostileServer() as hostile:
        hostile.routes["/signals/status/s1"] = canned(200, encode(json.dumps(answer).encode()),
                                                      headers=(f"Content-Encoding: {coding}",))
        client = SignalServiceClient(hostile.url, "token", timeout=10.0)
        result = client.get_signal_status("s1")
        client.close()
    assert (result.status_code, result.body, result.error) == (200, answer, None)


@pytest.mark.parametrize("coding, encode", [
    ("zstd", _zstd),
    ("gzip, gzip", lambda b: gzip.compress(gzip.compress(b, mtime=0), mtime=0)),
])
def test_a_compressed_answer_past_the_cap_is_refused_before_it_is_decoded_whole(monkeypatch, coding, encode):
    # A few kilobytes that stand for 32 MiB: the cap must end them near its own
    # size, not after the whole body has been decoded in one step.
    pytest.importorskip("zstandard")
    bomb = encode(bytes(32 << 20))
    assert len(bomb) < 64 << 10
    monkeypatch.setattr(submit, "_MAX_RESPONSE_BYTES", 1 << 20)
    with HostileServer() as hostile:
        hostile.routes["/signals/status/s1"] = canned(200, bomb, headers=(f"Content-Encoding: {coding}",))
        client = SignalServiceClient(hostile.url, "token", timeout=10.0)
        tracemalloc.start()
        try:
            result = client.get_signal_status("s1")
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
            client.close()
    assert result.status_code == 0 and result.error.endswith(f"exceeds {1 << 20} bytes")
    assert peak < 16 << 20


@pytest.mark.parametrize("name, value, error", [
    ("_MAX_RESPONSE_BYTES", 1e6, None), ("_MAX_RESPONSE_BYTES", 10**30, None),
    ("_MAX_RESPONSE_BYTES", math.inf, None), ("_MAX_RESPONSE_BYTES", np.int64(100), None),
    ("_REQUEST_DEADLINE_SECONDS", 10**400, None), ("_REQUEST_DEADLINE_SECONDS", math.inf, None),
    ("_MAX_RESPONSE_BYTES", None, "_MAX_RESPONSE_BYTES must be a number of bytes, not NoneType"),
    ("_REQUEST_DEADLINE_SECONDS", "5", "_REQUEST_DEADLINE_SECONDS must be a number of seconds, not str"),
])
def test_request_bounds_set_as_any_number(monkeypatch, name, value, error):
    # "No cap" as a huge int or infinity, a cap written 1e6: bounds as a user
    # sets them; anything else names the bound (it was pybind11's "Unable to cast").
    monkeypatch.setattr(submit, name, value)
    with HostileServer() as hostile:
        hostile.routes["/signals/status/s1"] = canned(200, b'{"status": "paid"}')
        client = SignalServiceClient(hostile.url, "token", timeout=10.0)
        try:
            if error is None:
                assert client.get_signal_status("s1").status == "paid"
            else:
                with pytest.raises(TypeError, match=error):
                    client.get_signal_status("s1")
                assert hostile.paths == []
        finally:
            client.close()


from interrupt_kit import FloatRaising  # noqa: E402


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_an_interrupt_converting_the_time_out_ends_the_construction(exc):
    # A number that takes no float form goes to the HTTP client as it is; an
    # interrupt or exit raised by its conversion was dropped there.
    with pytest.raises(exc):
        SignalServiceClient("http://127.0.0.1:9", "token", timeout=FloatRaising(exc))
    SignalServiceClient("http://127.0.0.1:9", "token", timeout=FloatRaising(ArithmeticError)).close()


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_an_interrupt_reading_a_request_bound_is_no_refusal(monkeypatch, exc):
    # A number that does not convert (a complex one) is refused by name; an
    # interrupt or exit raised by its conversion was turned into that TypeError.
    with HostileServer() as hostile:
        hostile.routes["/signals/status/s1"] = canned(200, b'{"status": "paid"}')
        client = SignalServiceClient(hostile.url, "token", timeout=10.0)
        try:
            monkeypatch.setattr(submit, "_REQUEST_DEADLINE_SECONDS", FloatRaising(exc))
            with pytest.raises(exc):
                client.get_signal_status("s1")
            monkeypatch.setattr(submit, "_REQUEST_DEADLINE_SECONDS", FloatRaising(ArithmeticError))
            with pytest.raises(TypeError, match="_REQUEST_DEADLINE_SECONDS must be a number of seconds"):
                client.get_signal_status("s1")
            assert hostile.paths == []
        finally:
            client.close()


def test_a_compressed_answer_cut_by_the_deadline_is_a_transport_failure(monkeypatch):
    # Without a length the body ends where the deadline shut the socket; the
    # decoder then refused the cut stream, an error in place of the result.
    pytest.importorskip("zstandard")
    frame = _zstd(bytes(range(256)) * 4096)

    def cut(conn, stop, sent):
        head = b"HTTP/1.1 200 OK\r\nContent-Encoding: zstd\r\nConnection: close\r\n\r\n"
        conn.sendall(head + frame[: len(frame) // 2])
        stop.wait(30.0)

    monkeypatch.setattr(submit, "_REQUEST_DEADLINE_SECONDS", 0.3)
    with HostileServer() as hostile:
        hostile.routes["/signals/status/s1"] = cut
        client = SignalServiceClient(hostile.url, "token", timeout=10.0)
        result = outcome_of(lambda: client.get_signal_status("s1"))
        client.close()
    assert (result.status_code, result.error) == (
        0, f"Request to {hostile.url}/signals/status/s1 exceeded its deadline of 0.3 s")


def test_base_url_with_a_path_reaches_exactly_the_joined_url(standin, state, token):
    client = SignalServiceClient(standin.api_url + "/api//", token)
    submitted = client.submit_signal(GRAPH, "hltop100", **fields())
    assert submitted.status_code == 202
    assert client.get_signal_status(submitted.submission_id).status == "pending"
    assert client.submit_signals_batch([]).status_code == 200
    assert [r.path for r in state.requests if "/signals/" in r.path] == [
        "/api/signals/submit", f"/api/signals/status/{submitted.submission_id}", "/api/signals/batch"]
    client.close()


def test_https_base_url_keeps_certificate_verification(standin, state, token, monkeypatch):
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    untrusted = SignalServiceClient(standin.api_https_url, token)
    result = untrusted.submit_signal(GRAPH, "hltop100", **fields())
    assert result.status_code == 0 and "CERTIFICATE_VERIFY_FAILED" in result.error
    assert signal_requests(state, "submit") == []
    monkeypatch.setenv("SSL_CERT_FILE", standin.ca_file)
    trusted = SignalServiceClient(standin.api_https_url, token)
    assert trusted.submit_signal(GRAPH, "hltop100", **fields()).status_code == 202
    for c in (untrusted, trusted):
        c.close()


def test_plain_http_base_urls_must_be_loopback(standin, token):
    for url in ("http://example.com", "http://10.0.0.1:8000", "ftp://127.0.0.1", "127.0.0.1:8000", ""):
        with pytest.raises(ValueError, match="bearer tokens require HTTPS except explicit loopback transports"):
            SignalServiceClient(url, token)
    shouting = SignalServiceClient(standin.api_url.replace("http://", "HTTP://"), token)
    assert shouting.submit_signal(GRAPH, "hltop100", **fields()).status_code == 202
    shouting.close()


def test_tokens_stay_out_of_logs_and_records(client, state, token, caplog):
    caplog.set_level(logging.DEBUG)
    state.script_signal_answers({"status": 503, "raw": b"<html>down</html>"}, {"status": 200, "raw": b"[]"},
                                {"drop": True}, {"status": 401, "body": {"reason": "unauthorized"}}, route="submit")
    seen = [client.submit_signal(GRAPH, "hltop100", **fields())]
    with pytest.raises(SignalClientResponseError) as info:
        client.submit_signal(GRAPH, "hltop100", **fields())
    seen += [info.value, info.value.raw_body]
    seen += [client.submit_signal(GRAPH, "hltop100", **fields()) for _ in range(3)]
    sid = seen[-1].submission_id
    seen += [client.get_signal_status(sid), client.submit_signals_batch([{"graph": GRAPH}])]
    assert any(r.name == "tallowmere.submit" for r in caplog.records)
    assert token not in caplog.text
    assert all(token not in repr(x) and token not in str(x) for x in seen)


@pytest.mark.parametrize("token, refused_by", [
    ("s3cr3t-token\n", {"own", "shared"}), ("s3cr3t-token\r\nX-Other: 1", {"own", "shared"}),
    ("s3cr3t\x00token", {"own", "shared"}), ("s3cr3t-token ", {"own"}), ("s3cr3t-token\t", {"own"}),
    # httpx encodes header values as ASCII, http.client as latin-1; either's
    # UnicodeEncodeError holds the whole value (a token saved with a BOM).
    ("\ufeffs3cr3t-token", {"own", "shared"}), ("s3cr3t-tok\u20acn", {"own", "shared"}),
    ("s3cr3t-tok\u00e9n", {"own"}),
])
@pytest.mark.parametrize("transport", ["own", "shared"])
def test_a_token_that_cannot_be_a_header_value_stays_out_of_the_result(monkeypatch, token, refused_by, transport):
    # The search's shared connections (http.client) send what only httpx refuses.
    import tallowmere.quest_blueprints as qb
    from tallowmere import bot_enrolment
    with HostileServer() as hostile:
        for route in ("submit", "batch", "status/s1"):
            hostile.routes[f"/signals/{route}"] = canned(200, b'{"status": "paid"}')
        monkeypatch.setitem(bot_enrolment._config, "server_url", hostile.url)
        monkeypatch.setattr(qb, "_auth", types.SimpleNamespace(get_token=lambda: token), raising=False)
        # A runtime an earlier login injected would lend its own token.
        monkeypatch.setattr(qb, "_library_runtime", None, raising=False)
        client = (SignalServiceClient(hostile.url, token, timeout=10.0) if transport == "own"
                  else qb._build_signal_service_client(timeout=10.0))
        results = [client.submit_signal(GRAPH, "hltop100", **fields()), client.submit_signals_batch([{"a": 1}]),
                   client.get_signal_status("s1")]
        # The refusal itself holds no trace of the value (the encoder's error
        # would, as its context).
        refused = []
        if transport in refused_by:
            with pytest.raises(submit.httpx.TransportError) as info:
                client._canonical_request("GET", "signals/status/s1")
            error = info.value
            while error is not None:
                refused += [repr(error)] if "s3cr3t" in repr(error) else []
                error = error.__context__
        client.close()
    if transport not in refused_by:
        assert [r.status_code for r in results] == [200, 200, 200]
        return
    assert hostile.paths == [] and refused == []
    for result in results:
        assert result.status_code == 0 and result.error.startswith("Illegal header value for Authorization")
        assert "s3cr3t" not in repr(result)


def _lane_client(transport, url, monkeypatch):
    """The client's own library client, or the search's shared connections."""
    import tallowmere.quest_blueprints as qb
    from tallowmere import bot_enrolment
    if transport == "own":
        return SignalServiceClient(url, "token", timeout=10.0)
    monkeypatch.setitem(bot_enrolment._config, "server_url", url)
    monkeypatch.setattr(qb, "_auth", types.SimpleNamespace(get_token=lambda: "token"), raising=False)
    monkeypatch.setattr(qb, "_library_runtime", None, raising=False)
    return qb._build_signal_service_client(timeout=10.0)


@pytest.mark.parametrize("status", [200, 404])
@pytest.mark.parametrize("transport", ["own", "shared"])
def test_an_answer_cut_short_of_its_length_is_a_transport_failure(monkeypatch, transport, status):
    # The body parses as it came (a JSON object and its line break of the
    # promised 40 bytes): only its declared length shows it is not whole.
    cut = (f"HTTP/1.1 {status} X\r\nContent-Length: 40\r\n\r\n" '{"status": "useful"}\n').encode()

    def send_cut(conn, stop, sent):
        conn.sendall(cut)

    with HostileServer() as hostile:
        hostile.routes["/signals/status/s1"] = send_cut
        client = _lane_client(transport, hostile.url, monkeypatch)
        result = outcome_of(lambda: client.get_signal_status("s1"))
        client.close()
    assert (result.status_code, result.status, result.body) == (0, None, None)
    assert result.error.startswith("peer closed connection without sending complete message body")
    assert "received 21 bytes, expected 40" in result.error


@pytest.mark.parametrize("interim", [b"HTTP/1.1 102 Processing\r\n\r\n",
                                     b"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\nLink: </b>\r\n\r\n"])
@pytest.mark.parametrize("transport", ["own", "shared"])
def test_interim_answers_are_passed_over_to_the_final_one(monkeypatch, transport, interim):
    final = [b'{"status": "useful"}', b'{"status": "paid"}']

    def answer(conn, stop, sent):
        body = final.pop(0)
        conn.sendall(interim + b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)

    with HostileServer() as hostile:
        hostile.routes["/signals/status/s1"] = answer
        client = _lane_client(transport, hostile.url, monkeypatch)
        # The second query reads its own answer, not one the first left behind.
        results = [outcome_of(lambda: client.get_signal_status("s1")) for _ in range(2)]
        client.close()
    assert [(r.status_code, r.status, r.error) for r in results] == [(200, "useful", None), (200, "paid", None)]


def _kept_response_class(monkeypatch):
    """The response class of the search's kept connections (one request made to reach it)."""
    with HostileServer() as hostile:
        hostile.routes["/signals/status/s1"] = lambda conn, stop, sent: conn.sendall(
            b'HTTP/1.1 200 OK\r\nContent-Length: 18\r\n\r\n{"status": "paid"}')
        client = _lane_client("shared", hostile.url, monkeypatch)
        client.get_signal_status("s1")
        cls = client._client._local.conn.response_class
        client.close()
    return cls


def _begun(cls, wire):
    """An answer of `cls` read from `wire` over a socket pair: what `begin`
    set, or the error it raised, and the body it then reads."""
    import http.client

    ours, theirs = socket.socketpair()
    with ours, theirs:
        theirs.sendall(wire)
        theirs.shutdown(socket.SHUT_WR)
        response = cls(ours, method="GET")
        try:
            response.begin()
        except Exception as exc:  # noqa: BLE001 - compared with the library's
            return type(exc), str(exc)
        head = vars(response.headers)
        head = dict(head, defects=[type(d) for d in head["defects"]],
                    _payload=[vars(p) for p in head["_payload"]] if isinstance(head["_payload"], list) else
                    head["_payload"])
        fields = {k: getattr(response, k, "unset") for k in
                  ("status", "code", "reason", "version", "chunked", "chunk_left", "will_close", "length")}
        lookups = [(response.headers.get(n), response.headers.get_all(n)) for n in ("content-length", "x-b", "c")]
        try:
            body = response.read()
        except Exception as exc:  # noqa: BLE001
            body = type(exc)
        return fields, head, lookups, isinstance(response.headers, http.client.HTTPMessage), body


_LONG = 65537
_HEADS = {
    "plain": b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-B: 1\r\nx-b:  2 \r\nC:\r\n\r\nok",
    "bare LF and tabs": b"HTTP/1.1 201  Made \nx-b:\t\t3\t\nContent-Length:  +2 \nConnection: Close\n\nok",
    "folded": b"HTTP/1.1 200 OK\r\nX-B: 1\r\n  more\r\nContent-Length: 2\r\n\r\nok",
    "stray CR": b"HTTP/1.1 200 OK\r\nX-B: 1\rContent-Length: 5\r\nC: 2\r\n\r\nok",
    "name with a space": b"HTTP/1.1 200 OK\r\nX-B: 1\r\nBad Name: 2\r\nContent-Length: 2\r\n\r\nok",
    "envelope lines": b"HTTP/1.1 200 OK\r\nFrom here\r\nX-B: 1\r\nFrom there\r\nContent-Length: 2\r\n\r\nok",
    "colon first": b"HTTP/1.1 200 OK\r\n: 1\r\nX-B: 2\r\nContent-Length: 2\r\n\r\nok",
    "latin-1": b"HTTP/1.1 200 OK\r\nX-B: caf\xe9\r\nC: \x00\r\nContent-Length: 2\r\n\r\nok",
    "first line folded": b"HTTP/1.1 200 OK\r\n X-B: 1\r\nContent-Length: 2\r\n\r\nok",
    "multipart": b"HTTP/1.1 200 OK\r\nContent-Type: Multipart/mixed; boundary=x\r\nContent-Length: 2\r\n\r\nok",
    "message": b"HTTP/1.1 200 OK\r\nContent-Type: message/rfc822\r\nContent-Length: 2\r\n\r\nok",
    "second type": b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\ncontent-type: multipart/x\r\n"
                   b"Content-Length: 2\r\n\r\nok",
    "head cut": b"HTTP/1.1 200 OK\r\nX-B: 1\r\nContent-Length: 2\r\n",
    "chunked": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\nContent-Length: 9\r\n\r\n2\r\nok\r\n0\r\n\r\n",
    "length words": b"HTTP/1.1 200 OK\r\nContent-Length: 2_0\r\nContent-Length: 2\r\n\r\n" + b"x" * 20,
    "length bad": b"HTTP/1.1 200 OK\r\nContent-Length: two\r\n\r\nok",
    "length negative": b"HTTP/1.1 200 OK\r\nContent-Length: -2\r\n\r\nok",
    "1.0 kept": b"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok",
    "1.0 keep-alive": b"HTTP/1.0 200 OK\r\nKeep-Alive: timeout=5\r\nContent-Length: 2\r\n\r\nok",
    "1.0 proxy": b"HTTP/1.0 200 OK\r\nProxy-Connection: keep-alive\r\n\r\nok",
    "0.9": b"HTTP/0.9 200 OK\r\n\r\nok",
    "no content": b"HTTP/1.1 204 Nothing\r\nContent-Length: 2\r\n\r\n",
    "continue first": b"HTTP/1.1 100 Continue\r\nX-A: 1\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
    "other protocol": b"HTTP/2.0 200 OK\r\n\r\nok",
    "not http": b"SSH-2.0-OpenSSH_9.6\r\n\r\n",
    "nothing": b"",
    "long header": b"HTTP/1.1 200 OK\r\nX-B: " + b"b" * _LONG + b"\r\n\r\n",
    "99 headers": b"HTTP/1.1 200 OK\r\n" + b"X-B: 1\r\n" * 99 + b"Content-Length: 2\r\n\r\nok",
    "100 headers": b"HTTP/1.1 200 OK\r\n" + b"X-B: 1\r\n" * 100 + b"\r\n",
}


@pytest.mark.parametrize("wire", list(_HEADS.values()), ids=list(_HEADS))
def test_the_kept_connections_read_an_answer_head_as_the_standard_library_does(monkeypatch, wire):
    # The kept connections read plain heads themselves; whatever a peer
    # sends, the answer's status, framing, header message (its fields in
    # order, duplicates, lookups, defects) and errors are the library's.
    import http.client

    cls = _kept_response_class(monkeypatch)
    assert cls.begin is not http.client.HTTPResponse.begin
    kept = _begun(cls, wire)
    assert kept == _begun(http.client.HTTPResponse, wire)


_USEFUL = b'{"status": "useful"}'


@pytest.mark.parametrize("wire, status_code, status", [
    # Failed exchanges: transport failures, never an answer or an escaping error.
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n14\r\n" + _USEFUL[:9], 0, None),
    (b"", 0, None),
    (b"SSH-2.0-OpenSSH_9.6\r\n\r\n", 0, None),
    # Whole answers however they are framed.
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n14\r\n" + _USEFUL + b"\r\n0\r\n\r\n", 200, "useful"),
    (b"HTTP/1.0 200 OK\r\n\r\n" + _USEFUL, 200, "useful"),
], ids=["chunked-cut", "no-answer", "not-http", "chunked", "until-close"])
@pytest.mark.parametrize("transport", ["own", "shared"])
def test_a_failed_exchange_is_a_transport_failure_and_the_next_request_is_whole(monkeypatch, transport, wire,
                                                                                 status_code, status):
    # The search's kept connections must come out of a broken exchange ready
    # for the next request, which is answered properly.
    def answer(conn, stop, sent):
        conn.sendall(wire)

    with HostileServer() as hostile:
        hostile.routes["/signals/status/s1"] = answer
        hostile.routes["/signals/status/s2"] = canned(200, b'{"status": "paid"}')
        client = _lane_client(transport, hostile.url, monkeypatch)
        first = outcome_of(lambda: client.get_signal_status("s1"))
        second = outcome_of(lambda: client.get_signal_status("s2"))
        client.close()
    assert (first.status_code, first.status) == (status_code, status)
    if status_code == 0:
        assert first.body is None and first.error
    assert (second.status_code, second.status, second.error) == (200, "paid", None)


@pytest.mark.parametrize("sid, segment", [
    (".", "%2E"), ("..", "%2E%2E"), ("../../submit", "..%2F..%2Fsubmit"), ("a/b c", "a%2Fb%20c"),
    ("?q=1#f", "%3Fq%3D1%23f"), ("%2E%2E", "%252E%252E"), ("x\\..", "x%5C.."), ("\u00e9", "%C3%A9"),
    ("...", "..."), ("", ""), ("a\r\nX-Injected: 1", "a%0D%0AX-Injected%3A%201"),
])
@pytest.mark.parametrize("transport", ["own", "shared"])
def test_a_status_identifier_is_one_path_segment_on_the_wire(monkeypatch, transport, sid, segment):
    # Whatever the identifier holds, the query (and its bearer token) goes to
    # its own status path and to no other route of the service.
    with HostileServer() as hostile:
        client = _lane_client(transport, hostile.url, monkeypatch)
        result = outcome_of(lambda: client.get_signal_status(sid))
        client.close()
    assert hostile.paths == ["/signals/status/" + segment]
    assert (result.status_code, result.error) == (404, "http_404")


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
@pytest.mark.parametrize("transport", ["own", "shared"])
def test_a_redirect_is_the_answer_and_its_target_never_sees_the_token(monkeypatch, transport, status):
    # The token travels to the configured service only: a redirect to
    # another origin (another loopback port here) is not followed but
    # answered as the rejection it is, with its own status.
    with HostileServer() as elsewhere, HostileServer() as hostile:
        for route, body in (("/signals/submit", b'{"reason": "moved"}'), ("/signals/status/s1", b"{}")):
            elsewhere.routes[route] = canned(200, b'{"submission_id": "s", "status": "found"}')
            hostile.routes[route] = canned(status, body, headers=[f"Location: {elsewhere.url}{route}"])
        client = _lane_client(transport, hostile.url, monkeypatch)
        submitted = outcome_of(lambda: client.submit_signal(GRAPH, "hltop100", **fields()))
        queried = outcome_of(lambda: client.get_signal_status("s1"))
        client.close()
    assert (submitted.status_code, submitted.error, submitted.submission_id) == (status, "moved", None)
    assert (queried.status_code, queried.error, queried.status) == (status, f"http_{status}", None)
    assert hostile.paths == ["/signals/submit", "/signals/status/s1"] and elsewhere.paths == []


@pytest.mark.parametrize("transport", ["own", "shared"])
def test_credentials_in_the_base_url_stay_out_of_unusable_answer_errors_and_logs(monkeypatch, caplog, transport):
    # The transport rule takes http://user:password@localhost; no request
    # carries them, and the warning and error of an unusable answer name
    # the URL that was requested, without them.
    with HostileServer() as hostile:
        hostile.routes["/signals/status/s1"] = canned(200, b"<html>gateway</html>")
        hostile.routes["/signals/submit"] = canned(200, b"[]")
        url = hostile.url.replace("://", "://svc:s3cr3t-pw@")
        client = _lane_client(transport, url, monkeypatch)
        with caplog.at_level(logging.DEBUG):
            errors = [outcome_of(lambda: client.get_signal_status("s1")),
                      outcome_of(lambda: client.submit_signal(GRAPH, "hltop100", **fields()))]
        client.close()
    assert [type(e) for e in errors] == [SignalClientResponseError] * 2
    assert [str(e).split(" JSON response from ")[0] for e in errors] == ["Malformed", "Non-object"]
    assert [e.url for e in errors] == [hostile.url + "/signals/status/s1", hostile.url + "/signals/submit"]
    shown = [str(e) for e in errors] + [r.getMessage() for r in caplog.records] + \
        [repr(vars(r)) for r in caplog.records if r.name == "tallowmere.submit"]
    assert len([r for r in caplog.records if r.name == "tallowmere.submit"]) == 2
    assert not [text for text in shown if "s3cr3t" in text]
    assert hostile.paths == ["/signals/status/s1", "/signals/submit"]


@pytest.mark.parametrize("key", ["k\r\nX-Injected: 1", "k\nX-Injected: 1", "k\r\n\r\nGET /signals/status/x HTTP/1.1"])
def test_a_given_key_that_would_split_its_header_line_is_never_sent(key):
    # A caller's key goes out as its text, but never as a header line of
    # its own (or a request of its own): the exchange fails before a byte
    # is sent, as a transport failure that names the key, not the token.
    with HostileServer() as hostile:
        hostile.routes["/signals/submit"] = canned(202, b'{"submission_id": "s"}')
        client = SignalServiceClient(hostile.url, "s3cr3t-token", timeout=10.0)
        result = outcome_of(lambda: client.submit_signal(GRAPH, "hltop100", **fields(idempotency_key=key)))
        client.close()
    assert (result.status_code, result.body) == (0, None) and result.error.startswith("Illegal header value")
    assert "s3cr3t" not in repr(result)
    assert hostile.paths == []


def test_batch(client, state):
    items = [dict(fields(), graph=GRAPH, universe_id="hltop100"),
             dict(fields(), graph=GRAPH, universe_id="hltop100"),
             dict(fields(signal_pool_id=""), graph=GRAPH, universe_id="hltop100", idempotency_key="own-key"),
             {"graph": GRAPH, "idempotency_key": None}]
    snapshot = json.dumps(items)
    result = client.submit_signals_batch(tuple(items))
    assert json.dumps(items) == snapshot  # the caller's mappings are not changed

    [request] = signal_requests(state, "batch")
    assert "idempotency-key" not in request.headers
    sent = json.loads(request.body)["signals"]
    assert sent[0]["idempotency_key"] == sent[1]["idempotency_key"] == _canonical_key(items[0])
    assert [s["idempotency_key"] for s in sent[2:]] == ["own-key", None]

    assert result.status_code == 200 and result.error is None
    assert (result.accepted, result.failed) == (2, 2)
    assert all(isinstance(r, BatchSubmitItemResult) for r in result.results)
    assert [r.index for r in result.results] == [0, 1, 2, 3]
    assert [r.status_code for r in result.results] == [202, 202, 422, 422]
    assert result.results[0].submission_id == result.results[1].submission_id == next(iter(state.submissions))
    assert result.results[0].signal_pool_id == "core" and result.results[0].error is None
    assert result.results[2].error == "invalid_submission" and result.results[2].submission_id is None
    assert len(state.submissions) == 1

    assert client.submit_signals_batch([]).accepted == 0
    assert json.loads(signal_requests(state, "batch")[-1].body) == {"signals": []}


@pytest.mark.parametrize("submissions, message", [
    ((x for x in [{}]), "submissions must be a list or tuple of dicts"),
    ({"a": {}}, "submissions must be a list or tuple of dicts"),
    ([{}, {}, "third"], "each batch submission must be a dict"),
])
def test_batch_argument_errors(client, state, submissions, message):
    with pytest.raises(ValueError) as info:
        client.submit_signals_batch(submissions)
    assert str(info.value) == message and signal_requests(state, "batch") == []


@pytest.mark.parametrize("answer, status, accepted, failed, n, error", [
    ({"status": 409, "body": {"reason": "batch_conflict"}}, 409, 0, 0, 0, "batch_conflict"),
    ({"status": 422, "body": {"error": "too_many", "results": [{"index": 0, "status_code": 422}]}},
     422, 0, 1, 1, "too_many"),
    ({"status": 200, "body": {"results": [{"status_code": 202}, {"status_code": 202}, {"status_code": 409},
                                          "skipped"]}}, 200, 2, 1, 3, None),
    ({"status": 200, "body": {"results": [{"status_code": 200}, {"status_code": 201}]}}, 200, 0, 2, 2, None),
    ({"status": 200, "body": {"accepted": 3, "results": [{}, {}]}}, 200, 3, -1, 2, None),
    ({"status": 200, "body": {"accepted": True, "failed": 5}}, 200, True, 5, 0, None),
    ({"status": 200, "body": {}}, 200, 0, 0, 0, None),
    ({"status": 404, "raw": b"not here"}, 404, 0, 0, 0, "not here"),
    ({"drop": True}, 0, 0, 0, 0, ...),
])
def test_batch_answers(client, state, answer, status, accepted, failed, n, error):
    state.script_signal_answers(answer, route="batch")
    result = client.submit_signals_batch([{"graph": GRAPH}])
    assert (result.status_code, result.accepted, result.failed, len(result.results)) == (
        status, accepted, failed, n)
    if error is ...:
        assert result.error and result.body is None
    else:
        assert result.error == error


def test_batch_item_bodies():
    item = SignalServiceClient._batch_item_result_from_body
    assert item({"index": 4, "status_code": 409, "body": ["not", "an", "object"]}) == BatchSubmitItemResult(
        index=4, status_code=409)
    assert item({"body": {"reason": "", "error": "e", "pool_id": "p"}}).error == "e"
    assert item({"body": {"reason": "r", "error": "e"}}).error == "r"
    assert item({"body": {"submission_id": "s", "strategy_pool_id": "sp"}}) == BatchSubmitItemResult(
        body={"submission_id": "s", "strategy_pool_id": "sp"}, submission_id="s", strategy_pool_id="sp")


@pytest.mark.parametrize("answer, kind", [({"status": 502, "raw": b""}, "Malformed"),
                                          ({"status": 200, "raw": b"[1]"}, "Non-object")])
def test_unusable_batch_answers_raise(client, state, answer, kind):
    state.script_signal_answers(answer, route="batch")
    with pytest.raises(SignalClientResponseError, match=kind):
        client.submit_signals_batch([])


def _submitted(client, **changes):
    result = client.submit_signal(GRAPH, "hltop100", **fields(**changes))
    assert result.status_code == 202
    return result.submission_id


def test_status_query(client, state):
    sid = _submitted(client)
    status = client.get_signal_status(sid)
    assert isinstance(status, StatusResult)
    assert (status.status_code, status.status, status.error) == (200, "pending", None)
    assert (status.pool_id, status.signal_pool_id, status.strategy_pool_id) == ("core", "core", None)
    assert status.is_stats == {"sharpe": 1.5, "turnover": 0.2} and status.payment is None
    assert status.body["submission_id"] == sid
    state.set_submission_status(sid, "paid", payment={"amount": 12.5}, extra_key="kept in the body")
    paid = client.get_signal_status(sid)
    assert paid.status == "paid" and paid.payment == {"amount": 12.5} and paid.body["extra_key"] == "kept in the body"
    assert not hasattr(paid, "extra_key")

    # An identifier with a slash and a space stays one path segment.
    state.submissions["a/b c"] = state.submissions[sid].__class__("a/b c", None, {}, state.submissions[sid].address, 0)
    assert client.get_signal_status("a/b c").body["submission_id"] == "a/b c"
    with pytest.raises(AttributeError):
        client.get_signal_status(b"sub_1")

    missing = client.get_signal_status("sub_missing")
    assert (missing.status_code, missing.status, missing.error) == (404, None, "not_found")
    assert missing.body == {"reason": "not_found", "details": {"submission_id": "sub_missing"}}
    assert client.get_signal_status("").status_code == 404


@pytest.mark.parametrize("sid", [".", ".."])
def test_a_dot_segment_identifier_stays_one_path_segment(client, state, sid):
    # A URL parser drops "." and ".." segments: the query would reach
    # "signals/status" or "signals" instead.
    known = _submitted(client)
    state.submissions[sid] = state.submissions[known].__class__(sid, None, {}, state.submissions[known].address, 0)
    status = client.get_signal_status(sid)
    assert (status.status_code, status.body["submission_id"]) == (200, sid)
    assert signal_requests(state, "status")[-1].path.endswith("/signals/status/" + sid)


@pytest.mark.parametrize("answer, status, error", [
    ({"drop": True}, 0, ...),
    ({"status": 401, "body": {"reason": "unauthorized"}}, 401, "unauthorized"),
    ({"status": 403, "body": {"reason": "banned", "ban_expiry": BAN}}, 403, "banned"),
    ({"status": 500, "body": {}}, 500, "http_500"),
    ({"status": 404, "raw": b"<html>404</html>"}, 404, "<html>404</html>"),
    ({"status": 410, "raw": b"   "}, 410, "http_410"),
    ({"status": 200, "body": {"pool_id": "core"}}, 200, None),
])
def test_status_failures_are_results(client, state, answer, status, error):
    state.script_signal_answers(answer, route="status")
    result = client.get_signal_status("sub_1")
    assert result.status_code == status and result.status is None
    if error is ...:
        assert result.error and result.body is None
    else:
        assert result.error == error


@pytest.mark.parametrize("answer", [{"status": 503, "raw": b"busy"}, {"status": 502, "raw": b""},
                                    {"status": 200, "raw": b"[]"}, {"status": 500, "raw": b"x"}])
def test_unusable_status_answers_raise(client, state, answer):
    state.script_signal_answers(answer, route="status")
    with pytest.raises(SignalClientResponseError) as info:
        client.get_signal_status("sub_1")
    assert info.value.status_code == answer["status"]


@pytest.mark.parametrize("verdict", ["useful", "found", "is_rejected", "os_failed"])
def test_polling_runs_to_the_verdict(client, state, verdict):
    state.judge_with = lambda sub: {"status": verdict}  # the service's verdict, whatever it evaluates
    sid = _submitted(client)
    final = client.poll_until_terminal(sid, timeout=10.0)
    assert final.status == verdict and final.status_code == 200
    assert len(signal_requests(state, "status")) == 3  # "pending", "is_validating", the verdict


class SleepLog:
    def __init__(self, monkeypatch):
        self.sleeps = []
        real = time.sleep

        def sleep(seconds):
            self.sleeps.append(seconds)
            real(seconds)

        monkeypatch.setattr(time, "sleep", sleep)


class PollClock:
    """The client's clock: time passes only in its sleeps (queries take none)."""

    def __init__(self, monkeypatch):
        self.now, self.sleeps = 1000.0, []
        monkeypatch.setattr(submit, "time", types.SimpleNamespace(monotonic=lambda: self.now, sleep=self.sleep))

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.now += seconds


@pytest.mark.parametrize("status", ["paid", "rejected", "pending", "is_validating"])
def test_statuses_that_do_not_end_polling(client, state, monkeypatch, status):
    sid = _submitted(client)
    state.set_submission_status(sid, status)
    clock = PollClock(monkeypatch)
    last = client.poll_until_terminal(sid, timeout=0.25)
    # Full intervals, then what is left before the deadline; the query made
    # at the deadline is the one returned.
    assert last.status == status and last.status_code == 200
    assert clock.sleeps == [0.1, 0.1, pytest.approx(0.05)] and clock.now == pytest.approx(1000.25)
    assert len(signal_requests(state, "status")) == 4


def test_polling_stops_at_once(client, state, monkeypatch):
    sid = _submitted(client)
    state.set_submission_status(sid, "os_passed")
    log = SleepLog(monkeypatch)
    assert client.poll_until_terminal(sid, timeout=30.0).status == "os_passed"
    state.set_submission_status(sid, "pending")
    for timeout in (0, -1.0):
        assert client.poll_until_terminal(sid, timeout=timeout).status == "pending"
    state.script_signal_answers({"drop": True}, route="status")
    assert client.poll_until_terminal(sid, timeout=30.0).status_code == 0
    assert len(signal_requests(state, "status")) == 4 and log.sleeps == []
    with pytest.raises(TypeError):
        client.poll_until_terminal(sid, timeout=None)
    assert len(signal_requests(state, "status")) == 4


def test_a_nan_timeout_is_refused_before_any_query(client, state, monkeypatch):
    # No clock reading reaches a NaN deadline and no sleep is shorter than
    # NaN: polling would query back to back for good.
    sid = _submitted(client)
    state.set_submission_status(sid, "pending")
    sleeps = []

    def sleep(seconds):
        sleeps.append(seconds)
        if len(sleeps) > 20:
            raise RuntimeError("still polling")

    monkeypatch.setattr(time, "sleep", sleep)
    with pytest.raises(ValueError, match="^timeout must be a number of seconds, not NaN$"):
        client.poll_until_terminal(sid, timeout=math.nan)
    assert signal_requests(state, "status") == [] and sleeps == []


class _OwnSum(float):
    def __radd__(self, other):
        return "soon"


@pytest.mark.parametrize("timeout, kind", [(1j, "complex"), (_OwnSum(1.0), "str")])
def test_a_timeout_whose_deadline_is_no_number_is_a_type_error_before_any_query(client, state, timeout, kind):
    sid = _submitted(client)
    state.set_submission_status(sid, "pending")
    with pytest.raises(TypeError, match=f"^timeout must be a number of seconds, not {kind}$"):
        client.poll_until_terminal(sid, timeout=timeout)
    assert signal_requests(state, "status") == []


def test_polling_goes_on_through_rejections_and_stops_on_unusable_answers(client, state):
    state.script_signal_answers({"status": 404, "body": {"reason": "not_found"}},
                                {"status": 503, "body": {"reason": "busy"}}, {"status": 200, "body": {}},
                                {"status": 503, "raw": b"busy"}, route="status")
    with pytest.raises(SignalClientResponseError):
        client.poll_until_terminal("sub_1", timeout=10.0)
    assert len(signal_requests(state, "status")) == 4
    state.script_signal_answers({"status": 200, "body": {"status": ["found"]}}, route="status")
    assert client.poll_until_terminal("sub_1", timeout=0).status == ["found"]


def _submit_once_with_bearer(base_url, state, token):
    """One accepted submission through a fresh client; the service saw the bearer token."""
    client = SignalServiceClient(base_url, token, timeout=10.0)
    try:
        result = client.submit_signal(GRAPH, "hltop100", **fields())
    finally:
        client.close()
    assert (result.status_code, result.error) == (202, None)
    assert signal_requests(state, "submit")[-1].headers["authorization"] == f"Bearer {token}"


def test_plain_http_to_loopback_never_goes_through_an_environment_proxy(standin, state, token, monkeypatch):
    # The bearer token would travel to the proxy in the clear; a loopback
    # platform is reached directly. The proxy here is a port nobody serves.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        dead = f"http://127.0.0.1:{s.getsockname()[1]}"
    for name in ("no_proxy", "NO_PROXY"):
        monkeypatch.delenv(name, raising=False)
    for name in ("http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.setenv(name, dead)
    _submit_once_with_bearer(standin.api_url, state, token)


def test_a_base_url_password_goes_neither_into_the_log_nor_over_the_bearer_header(standin, state, token, caplog):
    # httpx logged the URL whole and sent a Basic header made of the user
    # information in place of the bearer token.
    caplog.set_level(logging.DEBUG)
    base = standin.api_url.replace("http://", "http://reader:S3cretPw@")
    _submit_once_with_bearer(base, state, token)
    assert "S3cretPw" not in caplog.text and "HTTP Request: POST" in caplog.text


@pytest.mark.parametrize("host, bound", [("127.0.0.1", "127.0.0.1"), ("localhost", "127.0.0.1"), ("[::1]", "::1")])
def test_https_to_loopback_never_goes_through_an_environment_proxy(host, bound, standin, state, token, monkeypatch):
    # A proxy elsewhere would be asked for its own loopback, not this
    # machine's: the client connects to the loopback server itself (a bare
    # listener's handshake fails, a transport failure), and the trust store
    # of the environment still applies (the stand-in's HTTPS API).
    from web_kit import proxied_environment, recording_listener

    monkeypatch.setenv("SSL_CERT_FILE", standin.ca_file)
    with recording_listener() as (proxy_port, proxied), recording_listener(host=bound) as (port, reached):
        proxied_environment(monkeypatch, proxy_port)
        clients = [SignalServiceClient(url, token, timeout=10.0)
                   for url in (f"https://{host}:{port}", standin.api_https_url)]
        try:
            result = clients[0].get_signal_status("sub_1")
            assert clients[1].submit_signal(GRAPH, "hltop100", **fields()).status_code == 202
        finally:
            for client in clients:
                client.close()
    assert result.status_code == 0
    assert proxied == [] and reached and reached[0][:1] == b"\x16"  # a TLS handshake, sent directly
