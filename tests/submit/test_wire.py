"""URL joining, percent-encoding, response parsing, the request path and
the transport, down to the bytes: unusual bodies come from `transport=`
objects here; everything else runs over real HTTP in test_client.py."""

from __future__ import annotations

import json
import logging

import httpx
import pytest

from tallowmere import submit
from tallowmere.submit import SignalClientResponseError, SignalServiceClient, SubmissionRejectedError


@pytest.mark.parametrize("base, endpoint, joined", [
    ("http://127.0.0.1:9///", "//signals/submit", "http://127.0.0.1:9/signals/submit"),
    ("http://h/api", "signals/batch", "http://h/api/signals/batch"),
    ("http://h/", "", "http://h/"),
    ("", "/signals/submit", "/signals/submit"),
    ("http://h", "signals/status/x?a=b c", "http://h/signals/status/x?a=b c"),
    ("http://h//a//", "b//c", "http://h//a/b//c"),
])
def test_join_url(base, endpoint, joined):
    assert submit._join_url(base, endpoint) == joined


@pytest.mark.parametrize("value, encoded", [
    ("", ""), ("AZaz09-._~", "AZaz09-._~"), ("a/b c", "a%2Fb%20c"), ("%+!*():", "%25%2B%21%2A%28%29%3A"),
    ("é", "%C3%A9"), ("😀", "%F0%9F%98%80"),
])
def test_percent_encode(value, encoded):
    assert submit._percent_encode(value) == encoded


@pytest.mark.parametrize("value, error", [
    (b"abc", AttributeError), (None, AttributeError), (7, AttributeError), ("\ud800", UnicodeEncodeError),
])
def test_percent_encode_refuses_what_is_not_text(value, error):
    with pytest.raises(error):
        submit._percent_encode(value)


URL = "http://127.0.0.1:9/signals/submit"


def _parse(status, body):
    return submit._parse_response_json(status, body, URL, operation="signals/submit")


@pytest.mark.parametrize("body, kind", [
    (b"", "Malformed"), (b"{", "Malformed"), (b"\x80abc", "Malformed"), (b"\xff\xfe{", "Malformed"),
    (b"\xff\xfe\x00\x00{\x00\x00\x00\x00\x00\x11\x00", "Malformed"), (b"[" * 100_000, "Malformed"),
    (b"1" * 5000, "Malformed"), (b"[]", "Non-object"), (b"null", "Non-object"), (b'"text"', "Non-object"),
    (b"3.5", "Non-object"),
])
@pytest.mark.parametrize("status", [200, 502])
def test_unusable_bodies(caplog, body, kind, status):
    caplog.set_level(logging.WARNING, logger="tallowmere.submit")
    with pytest.raises(SignalClientResponseError) as info:
        _parse(status, body)
    exc = info.value
    assert str(exc) == f"{kind} JSON response from {URL} for signals/submit"
    assert (exc.status_code, exc.url, exc.raw_body, exc.raw_body_preview) == (status, URL, body, body[:512])
    assert (exc.__cause__ is not None) == (kind == "Malformed")
    [record] = caplog.records
    assert record.levelno == logging.WARNING and record.name == "tallowmere.submit"
    assert record.getMessage() == (f"{kind} JSON response from {URL} status={status} operation=signals/submit "
                                   f"raw_body={body[:512]!r}")
    assert (record.status_code, record.url, record.operation, record.raw_body_preview) == (
        status, URL, "signals/submit", body[:512])


def test_preview_is_512_bytes_of_a_long_body(caplog):
    body = b"<html>" + b"x" * 1994
    with pytest.raises(SignalClientResponseError) as info:
        _parse(503, body)
    assert len(body) == 2000 and info.value.raw_body == body and info.value.raw_body_preview == body[:512]
    assert caplog.records[0].raw_body_preview == body[:512]
    assert isinstance(info.value.__cause__, json.JSONDecodeError)


@pytest.mark.parametrize("body, parsed", [
    (b'{"error": "x", "reason": "y"}', {"error": "x", "reason": "y"}),
    ('{"a": 1}'.encode("utf-16"), {"a": 1}), (b"\xef\xbb\xbf{}", {}), (b'{"a": 1, "a": 2}', {"a": 2}),
    (b'{"a": NaN}', None),
])
def test_usable_bodies(body, parsed):
    got = _parse(200, body)
    if parsed is None:
        assert got["a"] != got["a"]
    else:
        assert got == parsed


def test_a_body_that_is_not_bytes_is_not_converted():
    with pytest.raises(TypeError):
        _parse(200, 12)


@pytest.mark.parametrize("status, answer, reason, details", [
    (422, {"reason": "", "error": "bad field"}, "bad field", None),
    (404, {}, "http_404", None),
    (401, {"reason": "unauthorized", "details": None}, "unauthorized", None),
    (403, {"reason": "banned", "details": {"ban_expiry": "2030"}}, "banned", {"ban_expiry": "2030"}),
    (409, {"reason": 0, "error": [], "details": [1]}, "http_409", [1]),
    (400, {"reason": {"code": 7}}, {"code": 7}, None),
])
def test_raise_submission_rejected(status, answer, reason, details):
    with pytest.raises(SubmissionRejectedError) as info:
        submit._raise_submission_rejected(status, answer)
    exc = info.value
    assert (exc.status_code, exc.reason, exc.details, exc.body) == (status, reason, details, answer)
    assert exc.body is answer
    assert str(exc) == f"{status}: {reason}"


def test_error_classes_are_built_by_their_documented_signatures():
    exc = SubmissionRejectedError(401, "unauthorized")
    assert (exc.details, exc.body, str(exc)) == (None, None, "401: unauthorized")
    exc = SubmissionRejectedError(status_code=403, reason="banned", details={"ban_expiry": "x"}, body={"a": 1})
    assert exc.details == {"ban_expiry": "x"} and exc.body == {"a": 1}
    with pytest.raises(TypeError):
        SignalClientResponseError("m", 500, "u", b"")
    exc = SignalClientResponseError("m", status_code=500, url="u", raw_body=b"y" * 600)
    assert str(exc) == "m" and len(exc.raw_body_preview) == 512
    assert issubclass(SubmissionRejectedError, Exception) and issubclass(SignalClientResponseError, Exception)


class Recorder:
    """A transport callback answering from a queue and keeping what it got."""

    def __init__(self, *answers):
        self.answers = list(answers)
        self.calls = []

    def __call__(self, method, url, headers, body):
        self.calls.append((method, url, dict(headers), body))
        return self.answers.pop(0)


def _request(method, body, recorder, *, endpoint="signals/submit", server_url="http://127.0.0.1:9/"):
    tokens = []

    def get_token():
        tokens.append(1)
        return "tok-1"

    result = submit._request_json(method, endpoint, get_token, server_url, body, recorder)
    assert len(tokens) == 1
    return result


@pytest.mark.parametrize("body, key_header", [
    ({"idempotency_key": "sigsubmit-abc", "x": 1}, "sigsubmit-abc"),
    ({"idempotency_key": 7}, "7"),
    ({"idempotency_key": ""}, None), ({"idempotency_key": None}, None), ({"idempotency_key": False}, None),
    ({"x": 1}, None), ([{"idempotency_key": "k"}], None),
])
def test_request_headers_and_body(body, key_header):
    recorder = Recorder((200, b"{}"))
    assert _request("POST", body, recorder) == (200, {})
    method, url, headers, sent = recorder.calls[0]
    assert (method, url) == ("POST", "http://127.0.0.1:9/signals/submit")
    expected = {"Authorization": "Bearer tok-1", "Content-Type": "application/json"}
    if key_header is not None:
        expected["Idempotency-Key"] = key_header
    assert headers == expected and list(headers) == list(expected)
    assert sent == json.dumps(body).encode("utf-8")


def test_request_body_uses_the_default_json_form():
    recorder = Recorder((200, b"{}"))
    _request("POST", {"b": 30.0, "a": float("nan"), "é": [1, float("inf")]}, recorder)
    assert recorder.calls[0][3] == b'{"b": 30.0, "a": NaN, "\\u00e9": [1, Infinity]}'
    with pytest.raises(TypeError):
        _request("POST", {"a": {1, 2}}, Recorder((200, b"{}")))


def test_get_request_has_only_the_token():
    recorder = Recorder((200, b'{"status": "pending"}'))
    assert _request("GET", None, recorder, endpoint="signals/status/x") == (200, {"status": "pending"})
    assert recorder.calls[0][2:] == ({"Authorization": "Bearer tok-1"}, None)


@pytest.mark.parametrize("status", [200, 201, 299])
def test_success_statuses(status):
    assert _request("GET", None, Recorder((status, b'{"error": "e"}'))) == (status, {"error": "e"})


@pytest.mark.parametrize("status", [199, 300, 404, 500])
def test_other_statuses_are_rejections(status):
    with pytest.raises(SubmissionRejectedError) as info:
        _request("GET", None, Recorder((status, b'{"reason": "r"}')))
    assert info.value.status_code == status and info.value.reason == "r"


def test_the_body_is_parsed_before_the_status():
    with pytest.raises(SignalClientResponseError) as info:
        _request("GET", None, Recorder((500, b"<html>")))
    assert info.value.status_code == 500


def test_the_url_is_checked_before_the_token_is_read():
    tokens = []
    with pytest.raises(ValueError, match="bearer tokens require HTTPS"):
        submit._request_json("GET", "signals/status/x", lambda: tokens.append(1), "http://example.com", None,
                             Recorder())
    assert tokens == []


def test_repeated_urls_meet_the_rule_and_url_class_bound_now(monkeypatch):
    # A search sends to the same URLs again and again: a URL the rule passed
    # once, then refuses, is refused; one it refuses stays refused each time.
    url = "http://127.0.0.1:9/signals/status/x"
    for _ in range(2):
        assert _request("GET", None, Recorder((200, b"{}")), endpoint="signals/status/x") == (200, {})
    seen = []

    def refuse(u):
        seen.append(u)
        raise ValueError(f"refused {u}")

    monkeypatch.setattr(submit, "validate_bearer_transport_url", refuse)
    for _ in range(2):
        with pytest.raises(ValueError, match="refused http://127.0.0.1:9/signals/status/x"):
            _request("GET", None, Recorder((200, b"{}")), endpoint="signals/status/x")
    with pytest.raises(ValueError, match="refused http://127.0.0.1:9/base/"):
        SignalServiceClient("http://127.0.0.1:9/base/", "tok", transport=object())
    assert seen == [url, url, "http://127.0.0.1:9/base/"]
    monkeypatch.undo()
    parsed = []

    class URL(httpx.URL):
        def __init__(self, u):
            parsed.append(u)
            super().__init__(u)

    client, fake = _client(*[Response(200, content=b'{"status": "found"}') for _ in range(4)])
    client.get_signal_status("a")
    monkeypatch.setattr(submit.httpx, "URL", URL)
    client.get_signal_status("a")
    client.get_signal_status("a")
    assert set(parsed) == {"http://127.0.0.1:9/base/signals/status/a"}
    assert [c[1] for c in fake.calls[:3]] == ["/base/signals/status/a"] * 3


@pytest.mark.parametrize("answer, error", [((200,), ValueError), ((200, b"{}", 1), ValueError), (None, TypeError)])
def test_a_transport_answer_must_be_a_pair(answer, error):
    with pytest.raises(error):
        _request("GET", None, Recorder(answer))


# -- transport objects: supplied clients and their response objects --------

class Response:
    def __init__(self, status_code, **attrs):
        self.status_code = status_code
        for name, value in attrs.items():
            setattr(self, name, value)


class FakeClient:
    """A supplied client: post/get (and, optionally, request) returning canned responses."""

    def __init__(self, *responses, with_request=False):
        self.responses = list(responses)
        self.calls = []
        self.closed = 0
        if with_request:
            self.request = lambda method, path, **kw: self._answer(method, path, kw)

    def _answer(self, method, path, kw):
        self.calls.append((method, path, kw))
        return self.responses.pop(0)

    def post(self, path, *, json, headers):
        return self._answer("POST", path, {"json": json, "headers": headers})

    def get(self, path, *, headers):
        return self._answer("GET", path, {"headers": headers})

    def close(self):
        self.closed += 1


def _client(*responses, **kw):
    fake = FakeClient(*responses, **kw)
    return SignalServiceClient("http://127.0.0.1:9/base/", "tok", transport=fake), fake


def test_a_supplied_client_gets_the_raw_path_and_the_decoded_body():
    client, fake = _client(Response(202, content=b'{"submission_id": "s1"}'),
                           Response(200, content=b'{"status": "found"}'))
    result = client.submit_signal({"root": {}}, "u", signal_pool_id="core", is_stats={}, is_pnl_mi=1,
                                  expression_elapsed_seconds=1.0, idempotency_key="k")
    assert (result.status_code, result.submission_id) == (202, "s1")
    method, path, kw = fake.calls[0]
    assert (method, path) == ("POST", "/base/signals/submit")
    assert kw["json"] == {"graph": {"root": {}}, "universe_id": "u", "signal_pool_id": "core", "is_stats": {},
                          "is_pnl_mi": 1.0, "expression_elapsed_seconds": 1.0, "idempotency_key": "k"}
    assert kw["headers"]["Idempotency-Key"] == "k"
    assert client.get_signal_status("a/b c?é").status == "found"
    assert fake.calls[1][:2] == ("GET", "/base/signals/status/a%2Fb%20c%3F%C3%A9")
    assert "json" not in fake.calls[1][2]


def test_methods_without_a_request_operation():
    client, fake = _client(Response(200, content=b"{}"))
    with pytest.raises(ValueError) as info:
        client._canonical_request("PUT", "signals/x", {"a": 1})
    assert str(info.value) == "Unsupported HTTP method: PUT"
    with pytest.raises(ValueError, match="Unsupported HTTP method: post"):
        client._canonical_request("post", "signals/x")
    client, fake = _client(Response(200, content=b"{}"), with_request=True)
    assert client._canonical_request("PUT", "signals/x", {"a": 1}) == (200, {})
    assert fake.calls == [("PUT", "/base/signals/x", {"json": {"a": 1}, "headers": fake.calls[0][2]["headers"]})]


@pytest.mark.parametrize("response, content", [
    (Response(200, content=b'{"a": 1}'), b'{"a": 1}'),
    (Response(200, content='{"é": 1}'), '{"é": 1}'.encode()),
    (Response(200, content=None, text='{"b": 2}'), b'{"b": 2}'),
    (Response(200, text='{"c": 3}'), b'{"c": 3}'),
    (Response(200, json=lambda: {"d": "é"}), b'{"d": "\\u00e9"}'),
    (Response(200), b""),
])
def test_response_content(response, content):
    client, _ = _client()
    assert client._response_content(response) == content


def test_a_response_without_a_body_is_an_unusable_answer():
    client, _ = _client(Response(404), Response(200))
    result = client.get_signal_status("x")
    assert (result.status_code, result.error, result.body) == (
        404, "http_404", {"error": "http_404", "raw_body_preview": "", "status_code": 404})
    with pytest.raises(SignalClientResponseError, match="Malformed JSON response from "
                                                        "http://127.0.0.1:9/base/signals/status/x"):
        client.get_signal_status("x")


def _answer(status, content):
    return httpx.Response(status, content=content)


def _mock(*answers):
    """An httpx client whose transport answers with these (status, bytes)."""
    queue = list(answers)
    return httpx.Client(base_url="http://127.0.0.1:9",
                        transport=httpx.MockTransport(lambda request: _answer(*queue.pop(0))))


def test_byte_level_bodies_through_an_httpx_transport():
    client = SignalServiceClient("http://127.0.0.1:9/base", "tok", transport=_mock(
        (404, b"\xff\xfe{"), (200, '{"status": "os_passed"}'.encode("utf-32")),
        (503, ("  " + "x" * 509 + "\u00e9 and more").encode("utf-8")), (503, b"\xff\xfe{")))
    failed = client.get_signal_status("x")
    assert (failed.status_code, failed.status) == (404, None)
    assert failed.error == b"\xff\xfe{".decode("utf-8", "replace")
    assert client.get_signal_status("x").status == "os_passed"
    submitted = client.submit_signal({"root": {}}, "u", signal_pool_id="core", is_stats={}, is_pnl_mi=0.1,
                                     expression_elapsed_seconds=1.0)
    # A preview cut inside a UTF-8 character ends in U+FFFD; the result is trimmed.
    assert submitted.status_code == 503 and submitted.error == "x" * 509 + "\ufffd"
    with pytest.raises(SignalClientResponseError):
        client.get_signal_status("x")  # 503 is converted for submissions only


def test_close():
    client, fake = _client()
    client.close()
    client.close()
    assert fake.closed == 2 and client._client is fake
    bare = SignalServiceClient("http://127.0.0.1:9", "tok", transport=object())
    assert bare.close() is None
    own = SignalServiceClient("https://example.org/api", "tok")
    own.close()
    assert own._client.is_closed and own._base_url == "https://example.org/api"


def test_the_token_is_read_at_every_request():
    client, fake = _client(Response(200, content=b"{}"), Response(200, content=b"{}"))
    client.get_signal_status("a")
    client._jwt_token = "tok-2"
    client.get_signal_status("a")
    assert [c[2]["headers"]["Authorization"] for c in fake.calls] == ["Bearer tok", "Bearer tok-2"]
