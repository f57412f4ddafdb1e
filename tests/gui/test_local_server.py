"""The local server application (what ``tallowmere serve`` runs) over real
loopback HTTP: the Host and Origin guard, the body limit while reading, the
answer to a body that is not text, and the era routes without a synced era."""

from __future__ import annotations

import asyncio
import json
import os
import signal
import socket
import subprocess
import sys
import textwrap
import time
import urllib.parse

import httpx
import pytest

from tallowmere.local_server import app as local_app
from web_kit import raw_head, serving

GRAPH = {"root": {"type": "feature", "node": "close"}}


class RecordingRuntime:
    def __init__(self):
        self.calls = []

    def submit_simulation(self, graph, expression_type, universe_id):
        self.calls.append("submit")
        return "job-1"

    def get_job_status(self, job_id):
        return {"id": job_id, "status": "queued", "progress": 0.0, "created_at": 0.0}

    def cancel_job(self, job_id):
        self.calls.append("cancel")
        return True

    def get_cycle_charter(self):
        self.calls.append("charter")
        return {"era_id": "1"}


@pytest.fixture()
def server():
    """(base URL, runtime) of the local server application over a recording runtime."""
    rt = RecordingRuntime()
    with serving(local_app.create_app(runtime=rt)) as url:
        yield url, rt


def wait_serving(proc, url):
    """Until the server child at `url` answers its health check (it must not have ended)."""
    deadline = time.monotonic() + 60
    while True:
        assert proc.poll() is None and time.monotonic() < deadline
        try:
            call(url, "GET", "/healthz")
            return
        except httpx.TransportError:
            time.sleep(0.05)


def call(url, method, path, **kwargs):
    with httpx.Client(base_url=url, trust_env=False, timeout=30) as client:
        return client.request(method, path, **kwargs)


@pytest.mark.parametrize("host, code", [
    (None, 200), ("localhost", 200), ("LOCALHOST:17320", 200), ("127.0.0.2:80", 200), ("[::1]:17320", 200),
    ("localhost:", 200), ("[::1]:", 200),
    ("evil.example", 421), ("evil.example:17320", 421), ("127.0.0.1.nip.io", 421), ("localhost.evil", 421),
    ("", 421), ("localhost:17320/evil.example", 421), ("[::1]evil.example", 421), ("127.0.0.1:+80", 421),
])
def test_only_loopback_host_names_are_answered(server, host, code):
    url, rt = server
    headers = {} if host is None else {"host": host}
    for method, path, body in (("GET", "/healthz", None), ("POST", "/backtest/run", {"graph_dict": GRAPH, "era_id": "1"})):
        r = call(url, method, path, headers=headers, json=body)
        assert r.status_code == code, (method, r.text)
    if code == 421:  # a page whose name was rebound to 127.0.0.1 reaches nothing
        assert "is not a loopback name" in r.json()["detail"] and rt.calls == []


@pytest.mark.parametrize("method, path, origin, code", [
    ("POST", "/backtest/run", None, 200),
    ("POST", "/backtest/run", "http://localhost:3000", 200),
    ("POST", "/backtest/run", "https://app.tallowmere.com", 200),
    ("POST", "/backtest/run", "https://evil.example", 403),
    ("POST", "/backtest/run", "http://localhost:3000/", 403),
    ("POST", "/backtest/run", "null", 403),
    ("DELETE", "/backtest/job-1", "http://127.0.0.1:8080", 403),
    ("DELETE", "/backtest/job-1", "http://127.0.0.1:3101", 200),
    ("GET", "/era/current", "https://evil.example", 200),  # reads change nothing
])
def test_state_changes_refuse_a_foreign_origin(server, method, path, origin, code):
    url, rt = server
    headers = {} if origin is None else {"origin": origin}
    body = {"graph_dict": GRAPH, "era_id": "1"} if method == "POST" else None
    r = call(url, method, path, headers=headers, json=body)
    assert r.status_code == code, r.text
    if code == 403:
        assert r.json() == {"detail": "origin not allowed"} and rt.calls == []


def test_origins_are_the_supervisors():
    from tallowmere.local_runner import supervisor

    assert local_app.ALLOWED_ORIGINS == supervisor.CORS_ALLOW_ORIGINS


def test_a_declared_body_over_the_limit_is_refused_before_it_is_sent(server):
    url, rt = server
    parts = urllib.parse.urlsplit(url)
    answer = raw_head(parts.hostname, parts.port,
                      b"POST /backtest/run HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      b"Content-Length: %d\r\n\r\n" % (200 * 1024 * 1024))
    assert answer.startswith(b"HTTP/1.1 413 ") and rt.calls == []


def test_a_streamed_body_stops_being_read_at_the_limit():
    """A body of unknown length is counted while it arrives: the read stops at
    the first chunk past the limit, and the routes never see it."""
    chunk = b"x" * 65536
    asked = []
    sent = []

    async def endless():
        asked.append(1)
        return {"type": "http.request", "body": chunk, "more_body": True}

    async def send(message):
        sent.append(message)

    async def never(scope, receive, send_):
        raise AssertionError("the routes were reached")

    scope = {"type": "http", "method": "POST", "path": "/backtest/run",
             "headers": [(b"host", b"127.0.0.1"), (b"content-type", b"application/json")]}
    asyncio.run(local_app.LoopbackGuard(never)(scope, endless, send))
    assert len(asked) == local_app.MAX_REQUEST_BODY_BYTES // len(chunk) + 1
    assert sent[0]["status"] == 413 and b"too large" in sent[1]["body"]


@pytest.mark.parametrize("declared", [b"\xb2", b"\xb9\xb2", "\u0663".encode("utf-8")])
def test_a_content_length_of_non_ascii_digits_is_no_crash(declared):
    """Only ASCII digits are a declared length; any other value leaves the
    limit to the read itself."""
    sent, bodies = [], []

    async def receive():
        return {"type": "http.request", "body": b"{}", "more_body": False}

    async def send(message):
        sent.append(message)

    async def routes(scope, receive_, send_):
        bodies.append((await receive_())["body"])
        await send_({"type": "http.response.start", "status": 200, "headers": []})
        await send_({"type": "http.response.body", "body": b""})

    scope = {"type": "http", "method": "POST", "path": "/backtest/run",
             "headers": [(b"host", b"127.0.0.1"), (b"content-length", declared)]}
    asyncio.run(local_app.LoopbackGuard(routes)(scope, receive, send))
    assert sent[0]["status"] == 200 and bodies == [b"{}"]


@pytest.mark.parametrize("body, content_type", [
    (b'{"graph_dict": {"\\udcff": 1}, "era_id": "1"}', "application/json"),
    (b'{"graph_dict": {"root": {"type": "feature", "node": "\\ud800x"}}, "era_id": "1"}', "application/json"),
    (b'{"graph_dict": {"\\udcff": 1}, "era_id": "1"}', None),  # the routes read it as JSON all the same
])
def test_a_lone_surrogate_is_a_clear_400(server, body, content_type):
    url, rt = server
    headers = {"content-type": content_type} if content_type else {}
    r = call(url, "POST", "/backtest/run", content=body, headers=headers)
    assert r.status_code == 400 and "lone surrogate" in r.json()["detail"] and rt.calls == []


@pytest.mark.parametrize("method, target, code, detail", [
    # A percent-encoded lone surrogate (UTF-8 ED A0 80) in the path or query:
    # each byte is decoded as U+FFFD, which an answer can carry.
    ("GET", "/backtest/%ED%A0%80/status", 404, "Job \ufffd\ufffd\ufffd not found"),
    ("DELETE", "/backtest/%ED%A0%80", 404, "Job \ufffd\ufffd\ufffd not found"),
    ("GET", "/backtest/job-1/status?x=%ED%A0%80", 200, None),
    ("GET", "/era/current?%ED%A0%80=1", 200, None),
    ("GET", "/%ED%A0%80", 404, "Not Found"),
])
def test_a_lone_surrogate_in_the_path_or_query_is_answered(server, method, target, code, detail):
    url, rt = server
    rt.cancel_job = lambda job_id: False
    rt.get_job_status = lambda job_id: ({"id": job_id, "status": "queued", "progress": 0.0, "created_at": 0.0}
                                        if job_id == "job-1" else None)
    r = call(url, method, target)
    assert r.status_code == code and (detail is None or r.json()["detail"] == detail), r.text

@pytest.mark.parametrize("body, detail", [
    (b'{"graph_dict": ' + b"[" * 100000 + b"]" * 100000 + b', "era_id": "1"}',
     "the request body is nested too deeply to be read as JSON"),
    (b'{"graph_dict": {"a": ' + b"9" * 5000 + b'}, "era_id": "1"}',
     "the request body cannot be read as JSON: Exceeds the limit (4300 digits) for integer string conversion"),
    (b'{"graph_dict": {}, "era_id": "\xff"}',
     "the request body is not UTF-8 text: 'utf-8' codec can't decode byte 0xff in position 30"),
])
def test_a_json_body_the_parser_cannot_take_says_why(server, body, detail):
    """These parse errors got the framework's bare "There was an error parsing the body"."""
    url, rt = server
    r = call(url, "POST", "/backtest/run", content=body, headers={"content-type": "application/json"})
    assert r.status_code == 400 and r.json()["detail"].startswith(detail) and rt.calls == [], r.text


def test_a_paired_surrogate_escape_is_ordinary_text(server):
    url, rt = server
    body = json.dumps({"graph_dict": {"root": {"type": "feature", "node": "\U0001f600"}}, "era_id": "1"})
    r = call(url, "POST", "/backtest/run", content=body.encode("ascii"), headers={"content-type": "application/json"})
    assert r.status_code == 200 and rt.calls == ["submit"]


@pytest.mark.parametrize("era_id, shown", [(b"1e999", "inf"), (b"-Infinity", "-inf"), (b"NaN", "nan")])
def test_a_refused_member_that_is_no_finite_number_is_a_422(server, era_id, shown):
    """The validation answer echoes the refused input; a non-finite one ended the request in a bare 500."""
    url, rt = server
    body = b'{"graph_dict": {"root": {"type": "feature", "node": "close"}}, "era_id": ' + era_id + b"}"
    r = call(url, "POST", "/backtest/run", content=body, headers={"content-type": "application/json"})
    assert r.status_code == 422 and rt.calls == []
    assert [(e["loc"], e["input"]) for e in r.json()["detail"]] == [(["body", "era_id"], shown)]


@pytest.mark.parametrize("body, content_type, shown", [
    (b"\xff\xfe", "text/plain", "\\xff\\xfe"),
    (b"a\xffb", "application/octet-stream", "a\\xffb"),
    (b"graph_dict=\xe9", "application/x-www-form-urlencoded", "graph_dict=\\xe9"),
])
def test_a_body_of_another_type_that_is_no_utf8_is_a_422(server, body, content_type, shown):
    """A body the routes do not read as JSON reaches the model as bytes, which the
    validation answer echoes: bytes that are no UTF-8 ended the request in a 500."""
    url, rt = server
    r = call(url, "POST", "/backtest/run", content=body, headers={"content-type": content_type})
    assert r.status_code == 422, r.text
    assert [(e["loc"], e["input"]) for e in r.json()["detail"]] == [(["body"], shown)] and rt.calls == []
    assert call(url, "GET", "/healthz").json() == {"ok": True}


@pytest.mark.parametrize("member", ["era_id", "graph_dict", "universe_id"])
@pytest.mark.parametrize("depth", [990, 1200])
def test_a_refused_member_nested_past_the_encoders_reach_is_a_422(server, member, depth):
    """Arrays nested about a thousand deep parse, but the validation answer that echoes them did
    not render: the request ended in a 500 or a reset connection. The answer says where and why."""
    url, rt = server
    body = {"graph_dict": {}, "era_id": "1"}
    body[member] = "@"
    text = json.dumps(body).replace('"@"', "[" * depth + "]" * depth)
    r = call(url, "POST", "/backtest/run", content=text.encode(), headers={"content-type": "application/json"})
    assert r.status_code == 422, r.text
    [error] = r.json()["detail"]
    assert error["loc"] == ["body", member] and error["msg"] and rt.calls == []
    assert call(url, "GET", "/healthz").json() == {"ok": True}


def test_stalled_and_vanished_clients_leave_the_others_served(server):
    """Connections that stall in their headers or their body, or go away mid-request, hold
    nobody else up; a kept-alive connection goes on after a refused request."""
    url, rt = server
    parts = urllib.parse.urlsplit(url)
    post = (b"POST /backtest/run HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Content-Length: 60\r\n\r\n{\"graph_dict\": ")
    held = [socket.create_connection((parts.hostname, parts.port), timeout=30) for _ in range(2)]
    try:
        held[0].sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.")
        held[1].sendall(post)
        for _ in range(5):
            with socket.create_connection((parts.hostname, parts.port), timeout=30) as gone:
                gone.sendall(post)
        with httpx.Client(base_url=url, trust_env=False, timeout=30) as client:
            answers = [client.post("/backtest/run", json=[]), client.get("/nowhere"),
                       client.post("/backtest/run", json={"graph_dict": GRAPH, "era_id": "1"})]
        assert [r.status_code for r in answers] == [422, 404, 200] and rt.calls == ["submit"]
    finally:
        for sock in held:
            sock.close()


@pytest.mark.parametrize("expression_type", ["signal", "strategy"])
def test_fixture_mode_answers_every_kind_of_backtest_with_the_fixed_passing_result(tmp_path, monkeypatch,
                                                                                  expression_type):
    monkeypatch.setenv(local_app.E2E_SIMULATION_ENV, "1")
    monkeypatch.setenv(local_app.SIGNAL_SERVICE_URL_ENV, "http://127.0.0.1:9/api")
    monkeypatch.setenv(local_app.FIXTURE_AUTH_ENV, "1")
    app = local_app.create_app(tmp_path)
    try:
        with serving(app) as url:
            job_id = call(url, "POST", "/backtest/run", json={"graph_dict": GRAPH, "era_id": "1",
                                                               "expression_type": expression_type}).json()["id"]
            app.state.runtime._jobs[job_id].future.result(timeout=30)
            status = call(url, "GET", f"/backtest/{job_id}/status").json()
            assert (status["status"], status["error"]) == ("completed", None)
            result = call(url, "GET", f"/backtest/{job_id}/result").json()
            assert result["correlation_score"] == 0.2 and result["statistics"]["is_sharpe"] == 0.873
            assert result["threshold_results"]["passed"] is True
    finally:
        app.state.runtime.close()


@pytest.mark.parametrize("charter", [b'{"era_id": "1", "signal_pools": [', b"\xff", b"[]", b'{"valid_universe_id": ".."}'])
def test_fixture_mode_over_a_damaged_data_directory_still_answers_backtests(tmp_path, monkeypatch, charter):
    # The fixture's pools and universe are its own: a half-written or unusable
    # era in the data directory fails the era routes only, never a backtest.
    from tallowmere import _runtime

    monkeypatch.setattr(_runtime, "_runtime", None)
    monkeypatch.setenv(local_app.E2E_SIMULATION_ENV, "1")
    monkeypatch.setenv(local_app.SIGNAL_SERVICE_URL_ENV, "http://127.0.0.1:9/api")
    monkeypatch.setenv(local_app.FIXTURE_AUTH_ENV, "1")
    (tmp_path / "cycle_charter.json").write_bytes(charter)
    app = local_app.create_app(tmp_path)
    try:
        with serving(app) as url:
            for expression_type in ("signal", "strategy"):
                job_id = call(url, "POST", "/backtest/run", json={"graph_dict": GRAPH, "era_id": "1",
                                                                   "expression_type": expression_type}).json()["id"]
                app.state.runtime._jobs[job_id].future.result(timeout=30)
                status = call(url, "GET", f"/backtest/{job_id}/status").json()
                assert (status["status"], status["error"]) == ("completed", None)
                assert call(url, "GET", f"/backtest/{job_id}/result").json()["statistics"]["is_sharpe"] == 0.873
            for path in ("/era/features", "/era/functions"):
                r = call(url, "GET", path)
                assert r.status_code == 503 and "The era's data is not usable" in r.json()["detail"], r.text
    finally:
        app.state.runtime.close()


def test_era_routes_without_a_synced_era_say_why_and_what_to_do(tmp_path):
    with serving(local_app.create_app(tmp_path)) as url:
        for path in ("/era/current", "/era/features", "/era/functions"):
            r = call(url, "GET", path)
            assert r.status_code == 503, r.text
            detail = r.json()["detail"]
            assert f"No era is synced in {tmp_path}" in detail and "cycle_charter.json is missing" in detail
            assert detail.endswith("tallowmere serve --data-dir ~/.tallowmere-local")
        assert call(url, "GET", "/healthz").json() == {"ok": True}



def test_era_routes_without_a_synced_era_in_a_directory_named_by_undecodable_bytes(tmp_path):
    """A name that is no UTF-8 (as `serve --data-dir` gets it from the shell) is shown with escapes;
    the 503 answer could not be rendered and the request ended in a 500 or a reset connection."""
    data_dir = os.fsdecode(os.fsencode(tmp_path) + b"/era-\xff")
    os.mkdir(data_dir)
    with serving(local_app.create_app(data_dir)) as url:
        for path in ("/era/current", "/era/features", "/era/functions"):
            r = call(url, "GET", path)
            assert r.status_code == 503, r.text
            assert f"No era is synced in {tmp_path}/era-\\xff: " in r.json()["detail"]


class _Answer:
    def __init__(self, detail):
        self.stats, self.failure_detail = {"note": detail}, detail


@pytest.mark.parametrize("fails", [True, False])
def test_a_job_whose_text_holds_undecodable_bytes_answers_with_escapes(tmp_path, fails):
    """A path that is no UTF-8 in a job's error or result (the error of a data directory so named): the
    answers could not be rendered, so every status or result request of that job ended in a 500."""
    from tallowmere.gui.runtime import GuiRuntime

    where = os.fsdecode(os.fsencode(tmp_path) + b"/era-\xff")

    def simulate(graph, universe_id, **options):
        if fails:
            raise RuntimeError(f"cannot read {where}")
        return type("Handle", (), {"result": lambda self: _Answer(f"read {where}")})()

    rt = GuiRuntime(data_dir=tmp_path, simulate=simulate, signal_pool_id="pool")
    with serving(local_app.create_app(runtime=rt)) as url:
        job = call(url, "POST", "/backtest/run", json={"graph_dict": GRAPH, "era_id": "1"}).json()["id"]
        rt.close(wait=True)  # the job has ended
        status = call(url, "GET", f"/backtest/{job}/status")
        result = call(url, "GET", f"/backtest/{job}/result")
    assert status.status_code == 200, status.text
    if fails:
        assert status.json()["error"] == f"cannot read {tmp_path}/era-\\xff"
    else:
        assert result.status_code == 200, result.text
        assert result.json()["statistics"]["note"] == result.json()["threshold_results"]["failure_detail"] == (
            f"read {tmp_path}/era-\\xff")


def test_era_routes_over_synced_files_holding_lone_surrogate_escapes(tmp_path, monkeypatch):
    from tallowmere import _runtime

    monkeypatch.setattr(_runtime, "_runtime", None)
    (tmp_path / "cycle_charter.json").write_text('{"era_id": "1", "valid_universe_id": "u", "note": "a\\udcff"}')
    (tmp_path / "features" / "u").mkdir(parents=True)
    (tmp_path / "features" / "u" / "vocabulary.json").write_text(
        '{"features": [{"name": "f\\udcff"}], "rotations": [{"name": "r", "doc": "d\\udcff"}]}')
    with serving(local_app.create_app(tmp_path)) as url:
        answers = [call(url, "GET", path) for path in ("/era/current", "/era/features", "/era/functions")]
    assert [r.status_code for r in answers] == [200, 200, 200], [r.text for r in answers]
    assert answers[0].json()["note"] == "a\\xff" and answers[1].json() == {"features": ["f\\xff"]}
    assert answers[2].json()["functions"][0]["doc"] == "d\\xff"


@pytest.mark.parametrize("charter, vocabulary, problem", [
    (b'{"era_id": "1", "valid_univ', None, "cycle_charter.json is not valid JSON (Unterminated string"),
    (b"\xff\xfe{}", None, "cycle_charter.json is not valid JSON ('utf-8' codec can't decode"),
    (b"[1, 2]", None, "cycle_charter.json holds no JSON object"),
    (b'{"era_id": "1", "valid_universe_id": "u"}', b'"features"', "vocabulary.json holds no JSON object"),
    # A universe id that would lead the vocabulary's path elsewhere, or is no text.
    (b'{"era_id": "1", "valid_universe_id": ".."}', b"{}", "cycle_charter.json names an unsafe universe id '..'"),
    (b'{"era_id": "1", "valid_universe_id": "u/../u"}', b"{}", "names an unsafe universe id 'u/../u'"),
    (b'{"era_id": "1", "valid_universe_id": "u\\u0000"}', b"{}", "names an unsafe universe id 'u\\x00'"),
    (b'{"era_id": "1", "valid_universe_id": 5}', b"{}", "names an unsafe universe id 5"),
    # Nested past what an answer's encoder walks (about 255 levels): the request ended in a bare 500.
    (b'{"a": ' + b"[" * 300 + b"]" * 300 + b"}", None, "cycle_charter.json is nested more than 128 levels deep"),
    (b'{"era_id": "1", "valid_universe_id": "u"}', b'{"rotations": [{"name": "r", "doc": ' + b"{\"a\": " * 300
     + b"1" + b"}" * 300 + b"}]}", "vocabulary.json is nested more than 128 levels deep"),
])
def test_era_routes_over_a_half_written_sync_say_why(tmp_path, monkeypatch, charter, vocabulary, problem):
    from tallowmere import _runtime

    monkeypatch.setattr(_runtime, "_runtime", None)
    (tmp_path / "cycle_charter.json").write_bytes(charter)
    if vocabulary is not None:
        (tmp_path / "features" / "u").mkdir(parents=True)
        (tmp_path / "features" / "u" / "vocabulary.json").write_bytes(vocabulary)
    with serving(local_app.create_app(tmp_path)) as url:
        for path in ("/era/features", "/era/functions") + (("/era/current",) if vocabulary is None else ()):
            r = call(url, "GET", path)
            assert r.status_code == 503, r.text
            assert f"The era's data is not usable: {tmp_path}" in r.json()["detail"] and problem in r.json()["detail"]


def test_era_routes_answer_a_synced_charter_nested_as_deep_as_allowed(tmp_path, monkeypatch):
    from tallowmere import _runtime

    monkeypatch.setattr(_runtime, "_runtime", None)
    (tmp_path / "cycle_charter.json").write_text('{"a": ' + "[" * 127 + "]" * 127 + "}")  # 128 levels
    with serving(local_app.create_app(tmp_path)) as url:
        r = call(url, "GET", "/era/current")
    assert r.status_code == 200, r.text
    assert r.text == '{"a":' + "[" * 127 + "]" * 127 + "}"

@pytest.mark.skipif(not os.path.isfile("/proc/self/mem"), reason="needs /proc/self/mem (Linux)")
@pytest.mark.parametrize("unreadable", ["cycle_charter.json", "vocabulary.json"])
def test_era_routes_over_a_synced_file_that_cannot_be_read_say_why(tmp_path, monkeypatch, unreadable):
    # /proc/self/mem is a regular file whose first bytes no read can give (EIO),
    # as a synced file another user left unreadable fails for a user who is not root.
    from tallowmere import _runtime

    monkeypatch.setattr(_runtime, "_runtime", None)
    charter, vocabulary = tmp_path / "cycle_charter.json", tmp_path / "features" / "u" / "vocabulary.json"
    vocabulary.parent.mkdir(parents=True)
    for path in (charter, vocabulary):
        if path.name == unreadable:
            path.symlink_to("/proc/self/mem")
    if unreadable != charter.name:
        charter.write_text('{"era_id": "1", "valid_universe_id": "u"}')
    with serving(local_app.create_app(tmp_path)) as url:
        for path in ("/era/features", "/era/functions") + (("/era/current",) if unreadable == charter.name else ()):
            r = call(url, "GET", path)
            assert r.status_code == 503, r.text
            assert f"The era's data is not usable: {tmp_path}" in r.json()["detail"]
            assert f"{unreadable} cannot be read (" in r.json()["detail"]
        if unreadable != charter.name:
            assert call(url, "GET", "/era/current").json() == {"era_id": "1", "valid_universe_id": "u"}


# `tallowmere serve` in fixture mode, whose backtests run until cancelled.
BLOCKING_SERVE = textwrap.dedent("""
    import sys, threading
    from tallowmere.local_server import trial_seeder

    class Blocking:
        def __init__(self):
            self.cancelled = threading.Event()
            print("running", flush=True)

        def cancel(self):
            print("cancelled", flush=True)
            self.cancelled.set()

        def result(self):
            self.cancelled.wait(600)
            raise RuntimeError("Simulation cancelled")

    trial_seeder.rehearse_alpha = lambda graph, universe_id, **options: Blocking()
    from tallowmere.cli import main
    sys.exit(main(["serve", "--port", sys.argv[1], "--data-dir", sys.argv[2]]))
""")


def test_an_interrupted_serve_cancels_its_running_backtest_and_exits(tmp_path):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    env = dict(os.environ, TALLOWMERE_LOCAL_SERVER_E2E_SIMULATION="1",
               TALLOWMERE_SIGNAL_SERVICE_URL="http://127.0.0.1:9/api", TALLOWMERE_LOCAL_SERVER_FIXTURE_AUTH="1")
    proc = subprocess.Popen([sys.executable, "-c", BLOCKING_SERVE, str(port), str(tmp_path)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        url = f"http://127.0.0.1:{port}"
        wait_serving(proc, url)
        assert call(url, "POST", "/backtest/run", json={"graph_dict": GRAPH, "era_id": "1"}).status_code == 200
        while proc.stdout.readline().strip() != "running":  # after the banner lines
            assert proc.poll() is None
        proc.send_signal(signal.SIGINT)
        # The backtest would run for ten minutes: the process ends because it was cancelled.
        assert proc.wait(timeout=120) == 0
        assert proc.stdout.read().split() == ["cancelled"]
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


# `tallowmere serve` whose stop waits one second for the requests in flight.
BRIEF_GRACE_SERVE = textwrap.dedent("""
    import sys
    from tallowmere.cli import main, serve
    serve.SHUTDOWN_GRACE_SECONDS = 1
    sys.exit(main(["serve", "--port", sys.argv[1], "--data-dir", sys.argv[2]]))
""")


@pytest.mark.parametrize("signum, codes", [(signal.SIGINT, (0,)), (signal.SIGTERM, (0, -signal.SIGTERM))],
                         ids=["SIGINT", "SIGTERM"])
def test_a_client_stalled_in_its_body_does_not_keep_serve_from_stopping(tmp_path, signum, codes):
    """A request whose headers came but whose body never ends was waited for without end: the server
    stopped accepting and never exited, on Ctrl-C and on the supervisor's SIGTERM alike."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    proc = subprocess.Popen([sys.executable, "-c", BRIEF_GRACE_SERVE, str(port), str(tmp_path)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    stalled = None
    try:
        url = f"http://127.0.0.1:{port}"
        wait_serving(proc, url)
        stalled = socket.create_connection(("127.0.0.1", port), timeout=30)
        # The server says "continue" once the request is being served and waits for its body.
        stalled.sendall(b"POST /backtest/run HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                        b"Content-Length: 100\r\nExpect: 100-continue\r\n\r\n")
        assert stalled.recv(4096).startswith(b"HTTP/1.1 100 ")
        stalled.sendall(b'{"graph_dict": ')
        proc.send_signal(signum)
        assert proc.wait(timeout=60) in codes
    finally:
        if stalled is not None:
            stalled.close()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
