"""Event emission and scheduled prompts, delivered to real files, child processes and
a real loopback HTTP server."""

from __future__ import annotations

import errno
import json
import os
import pathlib
import resource
import signal
import stat
import sys
import time

import httpx
import pytest

from child_kit import nobody_ids, run_in_child
from sync.hostile import HostileServer, endless, outcome_of, trickle
from tallowmere import callbacks
from tallowmere.callbacks import emit_event, register_callback, run_due_callbacks


def stored(d) -> dict:
    return json.loads((pathlib.Path(d) / "callbacks.json").read_text())


def serialised(event) -> str:
    return json.dumps(event, sort_keys=True)


def write_registry(d, records):
    (pathlib.Path(d) / "callbacks.json").write_text(json.dumps({"callbacks": records, "audit_log": []}))


@pytest.fixture
def copy_script(tmp_path):
    """An executable that copies its standard input to the file named by its argument."""
    def make(exit_status=0):
        script = tmp_path / f"copy_stdin_{exit_status}.sh"
        script.write_text(f'#!/bin/sh\ncat > "$1"\nexit {exit_status}\n')
        script.chmod(0o755)
        return script
    return make


@pytest.fixture
def clock(monkeypatch):
    """Set the wall clock the registry reads: clock(t)."""
    def set_time(t):
        monkeypatch.setattr(time, "time", lambda: t)
    return set_time


# ------------------------------------------------------------------ events

def test_emit_without_callbacks_still_audits_and_writes(tmp_path):
    result = emit_event(data_dir=tmp_path, event_type="failure", severity=3, payload=None)
    assert list(result) == ["event_type", "severity", "timestamp", "payload", "callbacks_dispatched"]
    assert result["severity"] == "3" and result["payload"] == {} and result["callbacks_dispatched"] == 0
    (entry,) = stored(tmp_path)["audit_log"]
    assert (entry["action"], entry["event_type"], entry["callbacks_dispatched"]) == ("emit_event", "failure", 0)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"event_type": "explosion", "severity": "x"}, ValueError, "unsupported callback event_type: explosion"),
    # A lone surrogate is named as it is, not by its backslash escape.
    ({"event_type": "boom\ud800", "severity": "x"}, ValueError, "unsupported callback event_type: boom\ud800"),
    ({"event_type": "failure", "severity": "x", "payload": [1]}, TypeError, "payload must be a mapping"),
    ({"event_type": "failure", "severity": "x", "payload": {"v": object()}}, TypeError, None),
])
def test_bad_events_deliver_and_write_nothing(tmp_path, kwargs, error, message):
    log = tmp_path / "events.jsonl"
    register_callback(data_dir=tmp_path, callback_type="file", path=str(log))
    before = (tmp_path / "callbacks.json").read_text()
    with pytest.raises(error) as info:
        emit_event(data_dir=tmp_path, **kwargs)
    if message:
        assert str(info.value) == message
    assert (tmp_path / "callbacks.json").read_text() == before
    assert not log.exists()


def test_the_event_payload_is_a_copy(tmp_path):
    payload = {"code": "E1", "nested": {"a": 1}}
    result = emit_event(data_dir=tmp_path, event_type="failure", severity="fatal", payload=payload)
    payload["code"] = "changed"
    assert result["payload"]["code"] == "E1"
    assert result["payload"]["nested"] is payload["nested"]  # shallow


def test_file_and_shell_deliveries_receive_the_serialised_event(tmp_path, mode, copy_script, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    out = tmp_path / "stdin_copy"
    register_callback(data_dir=tmp_path, callback_type="file", path="~/events/log.jsonl")
    register_callback(data_dir=tmp_path, callback_type="shell", command=[str(copy_script(exit_status=1)), str(out)],
                      allow_command_execution=True)
    payload = {"message": "caf\u00e9 \U0001f600", "n": 1e-05, "whole": 12.0}
    first = emit_event(data_dir=tmp_path, event_type="failure", severity="fatal", payload=payload)
    assert first["callbacks_dispatched"] == 2  # the failing exit status still counts
    event = {k: first[k] for k in ("event_type", "severity", "timestamp", "payload")}
    assert out.read_text() == serialised(event)  # no trailing newline on stdin
    assert out.read_text().isascii() and '"event_type": "failure", "payload": {' in out.read_text()
    second = emit_event(data_dir=tmp_path, event_type="stalled_download", severity="warn")
    log = tmp_path / "home" / "events" / "log.jsonl"
    lines = log.read_text().splitlines(keepends=True)
    assert lines[0] == serialised(event) + "\n"
    assert json.loads(lines[1])["event_type"] == "stalled_download" and len(lines) == 2
    assert second["callbacks_dispatched"] == 2
    assert mode(log) == 0o600 and mode(log.parent) == 0o700


@pytest.mark.parametrize("dir_mode", [0o755, 0o750, 0o1777])
def test_a_file_callback_in_an_existing_directory_leaves_its_mode(tmp_path, mode, dir_mode):
    # The directory the user chose for the file (home, a shared folder, /tmp):
    # only the file is made private, never the place it is in.
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(dir_mode)
    register_callback(data_dir=tmp_path / "state", callback_type="file", path=shared / "events.jsonl")
    emit_event(data_dir=tmp_path / "state", event_type="failure", severity="fatal")
    assert mode(shared) == dir_mode and mode(shared / "events.jsonl") == 0o600
    assert json.loads((shared / "events.jsonl").read_text())["event_type"] == "failure"


def test_a_file_callback_at_a_device_leaves_its_mode(tmp_path, mode):
    # Events discarded into a null device: made 0600 by root, /dev/null was
    # closed to every other user. Only a regular file is narrowed.
    if os.geteuid() != 0:
        pytest.skip("making a device node needs root (CI runs as root)")
    null = tmp_path / "null"
    os.mknod(null, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    null.chmod(0o666)
    register_callback(data_dir=tmp_path / "state", callback_type="file", path=null)
    assert emit_event(data_dir=tmp_path / "state", event_type="failure", severity="fatal")["callbacks_dispatched"] == 1
    assert mode(null) == 0o666


@pytest.mark.parametrize("planted, by_nobody", [("link", True), ("file", True), ("fifo", True), ("link", False)])
def test_a_file_callback_never_writes_through_a_name_another_user_planted(tmp_path, mode, planted, by_nobody):
    # /tmp-like: anyone may create the name first, as a link to a file of
    # ours, a file of their own, or a FIFO that would hold the delivery.
    if os.geteuid() != 0:
        pytest.skip("planting a name as another uid needs root (CI runs as root)")
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    ours = tmp_path / "ours.conf"
    ours.write_text("keep\n")
    ours.chmod(0o644)
    events = shared / "events.jsonl"
    if planted == "link":
        events.symlink_to(ours)
    elif planted == "file":
        events.write_text("")
        events.chmod(0o666)
    else:
        os.mkfifo(events, 0o666)
    if by_nobody:
        os.chown(events, *nobody_ids(), follow_symlinks=False)
    register_callback(data_dir=tmp_path / "state", callback_type="file", path=events)
    outcome = outcome_of(lambda: emit_event(data_dir=tmp_path / "state", event_type="failure", severity="fatal"))
    if not by_nobody:  # a link of our own is followed, as before
        assert outcome["callbacks_dispatched"] == 1 and mode(ours) == 0o600
        assert json.loads(ours.read_text().splitlines()[1])["event_type"] == "failure"
        return
    assert isinstance(outcome, PermissionError if planted != "fifo" else OSError)
    assert ours.read_text() == "keep\n" and mode(ours) == 0o644
    if planted == "file":
        assert events.read_text() == "" and mode(events) == 0o666


def test_a_file_delivery_cut_short_by_a_write_error_leaves_no_partial_line(tmp_path):
    # A line half-written when the file cannot grow (full disk, quota, a size
    # limit) would run into the next event's line and spoil both.
    log = tmp_path / "events.jsonl"
    log.write_text('{"kept": 1}\n')
    register_callback(data_dir=tmp_path / "state", callback_type="file", path=log)
    limit = log.stat().st_size + 100

    def prepare():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))

    with pytest.raises(OSError) as refused:
        run_in_child(emit_event, data_dir=tmp_path / "state", event_type="failure", severity="fatal",
                     payload={"message": "x" * 1000}, prepare=prepare, drop=False)
    assert refused.value.errno == errno.EFBIG
    assert log.read_text() == '{"kept": 1}\n'
    emit_event(data_dir=tmp_path / "state", event_type="failure", severity="fatal")
    assert [json.loads(line) for line in log.read_text().splitlines()][1]["event_type"] == "failure"


def test_a_program_name_is_looked_up_on_the_search_path(tmp_path):
    out = tmp_path / "copied"
    register_callback(data_dir=tmp_path, callback_type="shell", command=["sh", "-c", 'cat > "$0"', str(out)],
                      allow_command_execution=True)
    emit_event(data_dir=tmp_path, event_type="broken_algorithm", severity="error")
    assert json.loads(out.read_text())["event_type"] == "broken_algorithm"


def test_no_shell_ever_reads_the_argv_or_the_event(tmp_path):
    # Metacharacters in the stored argv or in the event's fields stay text: no shell reads either.
    script = tmp_path / "record.py"
    script.write_text("import json, sys\n"
                      "open(sys.argv[1], 'w').write(json.dumps([sys.argv[2:], sys.stdin.read()]))\n")
    out, planted = tmp_path / "seen.json", tmp_path / "planted"
    argv = ["$(touch {0})".format(planted), "a; touch {0}".format(planted), "`touch {0}`".format(planted), "*"]
    register_callback(data_dir=tmp_path, callback_type="shell", command=[sys.executable, str(script), str(out), *argv],
                      allow_command_execution=True)
    payload = {"message": "x'; touch {0}; echo '$(touch {0})".format(planted)}
    emit_event(data_dir=tmp_path, event_type="failure", severity="fatal", payload=payload)
    seen_argv, stdin = json.loads(out.read_text())
    assert seen_argv == argv and json.loads(stdin)["payload"] == payload
    assert not planted.exists()


def test_a_missing_program_reaches_the_caller_unaudited(tmp_path):
    register_callback(data_dir=tmp_path, callback_type="shell", command=[str(tmp_path / "absent")],
                      allow_command_execution=True)
    with pytest.raises(FileNotFoundError):
        emit_event(data_dir=tmp_path, event_type="failure", severity="fatal")
    assert [e["action"] for e in stored(tmp_path)["audit_log"]] == ["register_callback"]


def test_webhook_delivery_posts_the_event_with_its_headers(tmp_path, webhook):
    register_callback(data_dir=tmp_path, callback_type="webhook", url=webhook.url("/hook"),
                      headers={"X-Hook-Token": "t0k3n"})
    register_callback(data_dir=tmp_path, callback_type="webhook", url=webhook.url("/hook"))
    result = emit_event(data_dir=tmp_path, event_type="degraded_submission", severity="warn",
                        payload={"id": 7})
    assert result["callbacks_dispatched"] == 2
    with_headers, plain = webhook.requests
    body = json.loads(with_headers["raw"])
    assert list(body) == ["event_type", "severity", "timestamp", "payload"]
    assert body == {k: result[k] for k in body}
    assert with_headers["headers"]["x-hook-token"] == "t0k3n"
    assert with_headers["headers"]["content-type"] == "application/json"
    assert set(plain["headers"]) <= {"host", "accept", "accept-encoding", "connection", "user-agent",
                                     "content-length", "content-type"}


def test_a_loopback_webhook_never_goes_through_a_proxy_of_the_environment(tmp_path, webhook, monkeypatch):
    # Plain HTTP is allowed for loopback only: a proxy would carry the token off the machine in the clear.
    import http.server
    import threading

    seen = []

    class Proxy(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            seen.append((self.path, self.headers.get("X-Hook-Token")))
            self.send_response(502)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    proxy = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Proxy)
    threading.Thread(target=proxy.serve_forever, daemon=True).start()
    try:
        for name in ("HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"):
            monkeypatch.setenv(name, f"http://127.0.0.1:{proxy.server_port}")
        for name in ("NO_PROXY", "no_proxy"):
            monkeypatch.delenv(name, raising=False)
        register_callback(data_dir=tmp_path, callback_type="webhook", url=webhook.url("/hook"),
                          headers={"X-Hook-Token": "t0k3n"})
        assert emit_event(data_dir=tmp_path, event_type="failure", severity="fatal")["callbacks_dispatched"] == 1
    finally:
        proxy.shutdown()
        proxy.server_close()
    assert seen == [] and webhook.requests[0]["headers"]["x-hook-token"] == "t0k3n"


def test_the_first_failed_delivery_ends_the_emission(tmp_path, webhook):
    first, second = tmp_path / "first.jsonl", tmp_path / "second.jsonl"
    write_registry(tmp_path, [
        {"type": "file", "path": str(first)},
        {"type": "webhook", "url": webhook.url("/fail")},
        {"type": "file", "path": str(second)},
    ])
    before = (tmp_path / "callbacks.json").read_text()
    with pytest.raises(httpx.HTTPStatusError):
        emit_event(data_dir=tmp_path, event_type="failure", severity="fatal")
    assert len(first.read_text().splitlines()) == 1 and not second.exists()
    assert len(webhook.requests) == 1
    assert (tmp_path / "callbacks.json").read_text() == before


@pytest.mark.parametrize("value", [float("nan"), float("inf"), -float("inf")])
def test_an_event_a_webhook_cannot_encode_reaches_no_callback(tmp_path, webhook, value):
    # httpx refuses NaN and Infinity in a JSON body; the file form writes them as bare tokens.
    log = tmp_path / "first.jsonl"
    write_registry(tmp_path, [{"type": "file", "path": str(log)}, {"type": "webhook", "url": webhook.url("/hook")}])
    before = (tmp_path / "callbacks.json").read_text()
    with pytest.raises(ValueError, match="JSON compliant"):
        emit_event(data_dir=tmp_path, event_type="degraded_submission", severity="warn", payload={"sharpe": value})
    assert not log.exists() and webhook.requests == []
    assert (tmp_path / "callbacks.json").read_text() == before
    # Without an enabled webhook the same event goes out with its token.
    write_registry(tmp_path, [{"type": "file", "path": str(log)},
                              {"type": "webhook", "url": webhook.url("/hook"), "enabled": False}])
    assert emit_event(data_dir=tmp_path, event_type="degraded_submission", severity="warn",
                      payload={"sharpe": value})["callbacks_dispatched"] == 1
    assert json.dumps(value) in log.read_text()


def nested(depth):
    value = 1
    for _ in range(depth):
        value = [value]
    return value


def test_an_event_nested_near_the_encoders_limit_reaches_every_callback_or_none(tmp_path, webhook):
    # The webhook's body was encoded again at its post, deeper in httpx's
    # calls than the test made before the first delivery: a few depths just
    # short of the limit passed the test, reached the file, then failed there.
    limit = next(depth for depth in range(100, 100_000, 100) if _too_deep(depth))
    limit = next(depth for depth in range(limit - 100, limit + 1) if _too_deep(depth))
    log = tmp_path / "first.jsonl"
    write_registry(tmp_path, [{"type": "file", "path": str(log)}, {"type": "webhook", "url": webhook.url("/hook")}])
    outcomes = set()
    for depth in range(limit - 40, limit + 5):
        lines, posts, registry = (log.read_text().count("\n") if log.exists() else 0, len(webhook.requests),
                                  (tmp_path / "callbacks.json").read_text())
        try:
            emit_event(data_dir=tmp_path, event_type="failure", severity="fatal", payload={"v": nested(depth)})
        except RecursionError:
            assert (log.read_text().count("\n") if log.exists() else 0, len(webhook.requests)) == (lines, posts)
            assert (tmp_path / "callbacks.json").read_text() == registry
            outcomes.add("none")
        else:
            assert (log.read_text().count("\n"), len(webhook.requests)) == (lines + 1, posts + 1)
            outcomes.add("every")
    assert outcomes == {"none", "every"}


def _too_deep(depth):
    try:
        json.dumps(nested(depth))
    except RecursionError:
        return True
    return False


@pytest.mark.parametrize("value", ["Bearer s3cr3t\n", "Bearer s3cr3t\r\nX-Other: 1", "s3cr3t\x00", " s3cr3t",
                                   "s3cr3t\t"])
def test_a_header_value_that_cannot_go_out_is_refused_without_its_text(tmp_path, webhook, value):
    # Registration refuses such a value; a registry written before it did
    # (or by hand) may still hold one.
    register_callback(data_dir=tmp_path, callback_type="webhook", url=webhook.url("/hook"),
                      headers={"Authorization": "placeholder"})
    registry = json.loads((tmp_path / "callbacks.json").read_text())
    registry["callbacks"][0]["headers"]["Authorization"] = value
    (tmp_path / "callbacks.json").write_text(json.dumps(registry))
    with pytest.raises(httpx.LocalProtocolError) as info:
        emit_event(data_dir=tmp_path, event_type="failure", severity="fatal")
    assert "'Authorization'" in str(info.value) and "s3cr3t" not in str(info.value)
    assert webhook.requests == []


@pytest.mark.parametrize("userinfo, secret", [("hook:pa%24s", "pa%24s"), ("t0k3n", "t0k3n"), ("t0k3n:", "t0k3n")])
def test_a_status_error_never_shows_the_credentials_of_the_webhook_url(tmp_path, webhook, userinfo, secret):
    # The search logs this error's text when its failure event is not delivered.
    register_callback(data_dir=tmp_path, callback_type="webhook",
                      url=webhook.url("/fail").replace("://", f"://{userinfo}@"))
    with pytest.raises(httpx.HTTPStatusError) as info:
        emit_event(data_dir=tmp_path, event_type="failure", severity="fatal")
    text = str(info.value)
    assert secret not in text and info.value.__context__ is None and info.value.__cause__ is None
    assert text.startswith(f"Server error '503 Service Unavailable' for url "
                           f"'http://[secure]@127.0.0.1:{webhook.port}/[secure]'\n")
    assert info.value.response.status_code == 503 and str(info.value.request.url) == webhook.url("/fail").replace(
        "://", f"://{userinfo}@")
    assert webhook.requests[-1]["headers"]["authorization"].startswith("Basic ")


@pytest.mark.parametrize("userinfo, secret, basic", [
    ("hook:pa%24s", "pa%24s", "hook:pa$s"), ("t0k3n", "t0k3n", "t0k3n:"), ("t0k3n:", "t0k3n", "t0k3n:")])
def test_the_credentials_of_a_webhook_url_reach_no_log(tmp_path, webhook, caplog, userinfo, secret, basic):
    # httpx logs every request's URL at INFO level.
    import base64
    import logging

    register_callback(data_dir=tmp_path, callback_type="webhook",
                      url=webhook.url("/hook").replace("://", f"://{userinfo}@"))
    with caplog.at_level(logging.DEBUG):
        assert emit_event(data_dir=tmp_path, event_type="failure", severity="fatal")["callbacks_dispatched"] == 1
    assert "HTTP Request: POST" in caplog.text
    assert secret not in caplog.text and secret.replace("%24", "$") not in caplog.text
    expected = "Basic " + base64.b64encode(basic.encode()).decode()
    assert webhook.requests[-1]["headers"]["authorization"] == expected


@pytest.fixture
def failing_hook():
    """web_kit.failing_webhook: (port, seen) of a hook that answers every POST with an error."""
    from web_kit import failing_webhook

    with failing_webhook() as hook:
        yield hook


# (what follows host:port in the registered URL, userinfo or "", the shown URL's tail, status line, secrets)
WEBHOOK_SECRETS = [
    ("path token", "/services/T0/B0/XXsecretXX", "", "/[secure]", "500 Internal Server Error", ["XXsecretXX"]),
    ("discord path", "/api/webhooks/12/tok404en", "", "/[secure]", "404 Not Found", ["tok404en", "/12/"]),
    ("query token", "/hook?token=q404tok", "", "/[secure]", "404 Not Found", ["q404tok", "token="]),
    ("query on the root", "?token=rootq", "", "/[secure]", "500 Internal Server Error", ["rootq"]),
    ("both", "/h/p4th?sig=qu3ry", "", "/[secure]", "500 Internal Server Error", ["p4th", "qu3ry"]),
    ("userinfo too", "/h/p4th?sig=qu3ry", "hook:pa55", "/[secure]", "500 Internal Server Error",
     ["p4th", "qu3ry", "pa55"]),
    ("no path", "", "", "", "500 Internal Server Error", []),
    ("no path, userinfo", "/", "t0k3n", "/", "500 Internal Server Error", ["t0k3n"]),
]


@pytest.mark.parametrize("case, tail, userinfo, shown_tail, status, secrets", WEBHOOK_SECRETS,
                         ids=[c[0] for c in WEBHOOK_SECRETS])
def test_a_failed_webhook_never_shows_its_path_query_or_credentials(tmp_path, failing_hook, caplog, case, tail,
                                                                    userinfo, shown_tail, status, secrets):
    # Hooks carry their secret in the path (Slack, Discord) or the query; the search logs this
    # error's text when its failure event is not delivered, and httpx logs every request's URL.
    import logging

    port, seen = failing_hook
    at = f"{userinfo}@" if userinfo else ""
    url = f"http://{at}127.0.0.1:{port}{tail}"
    register_callback(data_dir=tmp_path, callback_type="webhook", url=url)
    with caplog.at_level(logging.DEBUG), pytest.raises(httpx.HTTPStatusError) as info:
        emit_event(data_dir=tmp_path, event_type="failure", severity="fatal")
    shown = f"http://{'[secure]@' if userinfo else ''}127.0.0.1:{port}{shown_tail}"
    kind = "Client" if status.startswith("4") else "Server"
    assert str(info.value) == (f"{kind} error '{status}' for url '{shown}'\nFor more information check: "
                               f"https://developer.mozilla.org/en-US/docs/Web/HTTP/Status/{status[:3]}")
    assert info.value.__context__ is None and info.value.__cause__ is None
    assert info.value.response.status_code == int(status[:3])
    assert str(info.value.request.url) == str(httpx.URL(url))  # the error's request is the hook as stored
    assert seen == [httpx.URL(url).raw_path.decode()]  # the hook was sent its whole path and query
    assert f"HTTP Request: POST {shown} " in caplog.text
    registry = (tmp_path / "callbacks.json").read_text()
    assert stored(tmp_path)["callbacks"][0]["url"] == url
    audit = json.dumps(stored(tmp_path)["audit_log"])
    for secret in secrets:
        assert secret not in str(info.value) and secret not in repr(info.value) and secret not in caplog.text
        assert secret not in audit and secret in registry


def test_a_redirect_from_a_webhook_shows_neither_url_s_secret(tmp_path, failing_hook):
    port, _ = failing_hook
    register_callback(data_dir=tmp_path, callback_type="webhook", url=f"http://127.0.0.1:{port}/moved/s3cr3t")
    with pytest.raises(httpx.HTTPStatusError) as info:
        emit_event(data_dir=tmp_path, event_type="failure", severity="fatal")
    assert str(info.value).startswith(f"Redirect response '302 Found' for url 'http://127.0.0.1:{port}/[secure]'\n"
                                      f"Redirect location: 'https://127.0.0.1:{port}/[secure]'\n")
    assert "s3cr3t" not in str(info.value)


def test_a_redirect_to_a_location_httpx_cannot_parse_shows_no_secret(tmp_path, failing_hook, caplog):
    # httpx refuses such an answer itself, naming the fault and not the location.
    import logging

    port, _ = failing_hook
    register_callback(data_dir=tmp_path, callback_type="webhook", url=f"http://127.0.0.1:{port}/movedbad/s3cr3t")
    with caplog.at_level(logging.DEBUG), pytest.raises(httpx.HTTPError) as info:
        emit_event(data_dir=tmp_path, event_type="failure", severity="fatal")
    assert "s3cr3t" not in str(info.value)
    assert not [r for r in caplog.records if r.name == "httpx" and "s3cr3t" in r.getMessage()]


def test_a_refused_webhook_connection_never_shows_its_url(tmp_path, caplog):
    import logging
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # closed again: nothing listens there
    register_callback(data_dir=tmp_path, callback_type="webhook",
                      url=f"http://hook:pa55@127.0.0.1:{port}/services/T0/XXsecretXX?token=qt0k")
    with caplog.at_level(logging.DEBUG), pytest.raises(httpx.ConnectError) as info:
        emit_event(data_dir=tmp_path, event_type="failure", severity="fatal")
    for secret in ("XXsecretXX", "qt0k", "pa55"):
        assert secret not in str(info.value) and secret not in caplog.text


def test_other_http_request_lines_keep_their_url(tmp_path, failing_hook, caplog):
    # Only the webhook's own line is masked: httpx's other requests (the sync's) log as they were.
    import logging

    port, _ = failing_hook
    register_callback(data_dir=tmp_path, callback_type="webhook", url=f"http://127.0.0.1:{port}/h/s3cr3t")
    with pytest.raises(httpx.HTTPStatusError):
        emit_event(data_dir=tmp_path, event_type="failure", severity="fatal")
    with caplog.at_level(logging.INFO, "httpx"):
        httpx.post(f"http://127.0.0.1:{port}/h/s3cr3t", trust_env=False)
    assert f"HTTP Request: POST http://127.0.0.1:{port}/h/s3cr3t " in caplog.text


def test_a_webhook_answer_is_never_read_past_its_head(tmp_path):
    # The body is of no use; one without end must not be read into memory.
    with HostileServer() as hostile:
        hostile.routes["/hook"] = endless(b"x" * 65536, 256 << 20)
        write_registry(tmp_path, [{"type": "webhook", "url": hostile.url + "/hook"}])
        outcome = outcome_of(lambda: emit_event(data_dir=tmp_path, event_type="failure", severity="fatal"))
        assert outcome["callbacks_dispatched"] == 1
    assert hostile.sent[0] < 64 << 20


def interim_answers_without_end(conn, stop, sent):
    while not stop.wait(0.002):
        try:
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        except OSError:
            return
        sent[0] += 1


@pytest.mark.parametrize("behaviour", ["trickled head", "interim answers"])
def test_a_webhook_that_never_finishes_its_answer_ends_by_the_deadline(tmp_path, monkeypatch, behaviour):
    # httpx bounds each read, not their sum: a head a byte at a time, or 100 Continue without end,
    # held the emission (and the search's fatal path that makes it) as long as the hook liked.
    monkeypatch.setattr(callbacks, "_WEBHOOK_DEADLINE_SECONDS", 0.5)
    after = tmp_path / "after.jsonl"
    with HostileServer() as hostile:
        hostile.routes["/hook"] = (trickle(head_too=True) if behaviour == "trickled head"
                                   else interim_answers_without_end)
        write_registry(tmp_path, [{"type": "webhook", "url": hostile.url + "/hook"},
                                  {"type": "file", "path": str(after)}])
        before = (tmp_path / "callbacks.json").read_text()
        outcome = outcome_of(lambda: emit_event(data_dir=tmp_path, event_type="failure", severity="fatal"),
                             limit=20)
        assert hostile.sent[0] > 0  # the hook was heard from, and still was at the deadline
    assert isinstance(outcome, httpx.TimeoutException), outcome
    assert not after.exists()
    assert (tmp_path / "callbacks.json").read_text() == before


@pytest.mark.parametrize("host", ["127.1", "localhost."])  # names the rule refuses that still reach this machine
def test_a_stored_url_the_transport_rule_refuses_never_gets_the_event_or_its_token(tmp_path, webhook, host):
    # Registration never stores such a URL; a record edited by hand (or older than the rule) must not
    # send its bearer token in the clear either, nor leave the callbacks ahead with the event alone.
    first = tmp_path / "first.jsonl"
    write_registry(tmp_path, [
        {"type": "file", "path": str(first)},
        {"type": "webhook", "url": f"http://{host}:{webhook.port}/hook", "headers": {"Authorization": "Bearer t0k"}},
    ])
    before = (tmp_path / "callbacks.json").read_text()
    with pytest.raises(ValueError) as info:
        emit_event(data_dir=tmp_path, event_type="failure", severity="fatal")
    assert str(info.value) == ("bearer tokens require HTTPS except explicit loopback transports; "
                               f"got scheme='http' host='{host}'")
    assert webhook.requests == [] and not first.exists()
    assert (tmp_path / "callbacks.json").read_text() == before


def test_a_refused_connection_reaches_the_caller(tmp_path, webhook):
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # closed again: nothing listens there
    write_registry(tmp_path, [{"type": "webhook", "url": f"http://127.0.0.1:{port}/"}])
    with pytest.raises(httpx.ConnectError):
        emit_event(data_dir=tmp_path, event_type="failure", severity="fatal")


def test_which_records_receive_events(tmp_path, copy_script):
    logs = [tmp_path / f"log{i}.jsonl" for i in range(7)]
    marker = tmp_path / "shell_ran"
    write_registry(tmp_path, [
        {"type": "file", "path": str(logs[0]), "enabled": False},
        {"type": "file", "path": str(logs[1])},                      # no "enabled": enabled
        {"type": "file", "path": str(logs[2]), "enabled": 0},
        {"type": "file", "path": str(logs[3]), "enabled": None},
        {"type": "shell", "command": [str(copy_script()), str(marker)], "allow_command_execution": "true"},
        {"type": "scheduled_improvement", "interval_seconds": 1, "prompt": "p", "path": str(logs[4])},
        {"type": "mystery", "path": str(logs[5])},
        {"path": str(logs[6])},
    ])
    result = emit_event(data_dir=tmp_path, event_type="failure", severity="fatal")
    assert result["callbacks_dispatched"] == 3
    assert [log.exists() for log in logs] == [False, True, True, True, False, False, False]
    assert not marker.exists()


def test_a_record_without_its_field_is_a_key_error(tmp_path):
    write_registry(tmp_path, [{"type": "file"}])
    with pytest.raises(KeyError, match="path"):
        emit_event(data_dir=tmp_path, event_type="failure", severity="fatal")


def test_dispatch_serialises_before_any_delivery(tmp_path):
    log = tmp_path / "log.jsonl"
    with pytest.raises(TypeError):
        callbacks._dispatch_event({"payload": {1j: 1}}, [{"type": "file", "path": str(log)}])
    assert not log.exists()
    with pytest.raises(TypeError):
        callbacks._dispatch_event({"x": object()}, [])
    assert callbacks._dispatch_event({"x": 1}, [{"type": "scheduled_improvement"}, {"type": None}]) == 0


# ------------------------------------------------------------------ scheduled prompts

def scheduled(cid, interval, last_run_at=None, created_at=None, **extra):
    record = {"callback_id": cid, "type": "scheduled_improvement", "enabled": True, "interval_seconds": interval,
              "prompt": f"prompt {cid}", **extra}
    if last_run_at is not None:
        record["last_run_at"] = last_run_at
    if created_at is not None:
        record["created_at"] = created_at
    return record


@pytest.mark.parametrize("record, due", [
    (scheduled("a", 60, last_run_at=940.0), True),          # exactly one interval ago
    (scheduled("a", 60, last_run_at=940.5), False),         # 59.5 seconds ago
    (scheduled("a", 60, last_run_at=0, created_at=990.0), False),
    (scheduled("a", 60, last_run_at=0, created_at=900.0), True),
    (scheduled("a", 60), True),                             # neither time: due at once
    (scheduled("a", "60", last_run_at="940"), True),        # numbers in text are read
    (scheduled("a", 0), False),
    (scheduled("a", -5), False),
    (scheduled("a", None), False),
    (scheduled("a", float("nan")), False),
    (scheduled("a", 60, last_run_at=float("nan")), True),   # nothing to wait for: fires, then counts from now
    (scheduled("a", 60, last_run_at=1060.0), False),        # a minute ahead: still within the interval
    (scheduled("a", 60, last_run_at=1060.5), True),         # later: stamped before the clock was set back
    (scheduled("a", 60, last_run_at=0, created_at=1000.0 + 86400 * 365), True),
    (scheduled("a", 1e9, last_run_at=1e300), True),
    (scheduled("a", 60, enabled=False), False),
])
def test_when_a_prompt_is_due(tmp_path, clock, record, due):
    write_registry(tmp_path, [record])
    clock(1000.0)
    assert run_due_callbacks(data_dir=tmp_path) == {"events_emitted": int(due), "callbacks_dispatched": 0}


def test_a_run_with_nothing_due_leaves_the_file_untouched(tmp_path, clock):
    write_registry(tmp_path, [scheduled("a", 60, last_run_at=990.0)])
    os.utime(tmp_path / "callbacks.json", ns=(5_000_000_000, 5_000_000_000))
    clock(1000.0)
    run_due_callbacks(data_dir=tmp_path)
    assert (tmp_path / "callbacks.json").stat().st_mtime_ns == 5_000_000_000


def test_unconvertible_times_fail_even_when_not_due(tmp_path, clock):
    write_registry(tmp_path, [scheduled("a", 60, last_run_at="yesterday", enabled=True)])
    clock(1000.0)
    with pytest.raises(ValueError):
        run_due_callbacks(data_dir=tmp_path)


def test_due_prompts_reach_every_delivery_and_move_their_schedule(tmp_path, clock):
    logs = [tmp_path / "one.jsonl", tmp_path / "two.jsonl"]
    write_registry(tmp_path, [scheduled("a", 60, last_run_at=100.0), {"type": "file", "path": str(logs[0])},
                              scheduled("b", 30, last_run_at=100.0), {"type": "file", "path": str(logs[1])},
                              scheduled("c", 3600, last_run_at=100.0)])
    clock(1000.0)
    assert run_due_callbacks(data_dir=tmp_path) == {"events_emitted": 2, "callbacks_dispatched": 4}
    for log in logs:
        events = [json.loads(line) for line in log.read_text().splitlines()]
        assert [e["payload"] for e in events] == [{"prompt": "prompt a"}, {"prompt": "prompt b"}]
        assert {(e["event_type"], e["severity"], e["timestamp"]) for e in events} == {
            ("improvement_prompt", "info", 1000.0)}
    data = stored(tmp_path)
    assert [c.get("last_run_at") for c in data["callbacks"]] == [1000.0, None, 1000.0, None, 100.0]
    assert [(e["action"], e["callback_id"], e["event_type"]) for e in data["audit_log"]] == [
        ("run_due_callback", "a", "improvement_prompt"), ("run_due_callback", "b", "improvement_prompt")]
    assert run_due_callbacks(data_dir=tmp_path)["events_emitted"] == 0  # fired once per interval
    clock(1030.0)
    assert run_due_callbacks(data_dir=tmp_path)["events_emitted"] == 1


def test_a_prompt_is_due_without_any_delivery(tmp_path, clock):
    write_registry(tmp_path, [scheduled("a", 10, last_run_at=1.0)])
    clock(50.0)
    assert run_due_callbacks(data_dir=tmp_path) == {"events_emitted": 1, "callbacks_dispatched": 0}
    assert stored(tmp_path)["callbacks"][0]["last_run_at"] == 50.0


def test_many_due_prompts_find_their_stored_records_by_identity(tmp_path, clock, monkeypatch):
    # Every prompt read is counted as it is compared: finding each fired
    # prompt's record by a scan compared prompts about n * n / 2 times.
    compared = []

    class Prompt(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            compared.append(1)
            return str.__eq__(self, other)

    loads = json.loads

    def counted_loads(text, *args, **kwargs):
        data = loads(text, *args, **kwargs)
        for record in data.get("callbacks", []) if isinstance(data, dict) else []:
            if isinstance(record, dict) and "prompt" in record:
                record["prompt"] = Prompt(record["prompt"])
        return data

    n = 300
    write_registry(tmp_path, [scheduled(f"c{k}", 10, last_run_at=1.0) for k in range(n)])
    clock(50.0)
    monkeypatch.setattr(json, "loads", counted_loads)
    assert run_due_callbacks(data_dir=tmp_path) == {"events_emitted": n, "callbacks_dispatched": 0}
    monkeypatch.undo()
    assert [c["last_run_at"] for c in stored(tmp_path)["callbacks"]] == [50.0] * n
    assert len(compared) <= 4 * n


def test_a_failed_run_keeps_earlier_prompts_due(tmp_path, clock, webhook):
    # The endpoint fails its second request only: the second prompt's delivery.
    write_registry(tmp_path, [scheduled("a", 10, last_run_at=1.0), scheduled("b", 10, last_run_at=1.0),
                              {"type": "webhook", "url": webhook.url("/second-fails")}])
    before = (tmp_path / "callbacks.json").read_text()
    clock(50.0)
    with pytest.raises(httpx.HTTPStatusError):
        run_due_callbacks(data_dir=tmp_path)
    assert [json.loads(r["raw"])["payload"]["prompt"] for r in webhook.requests] == ["prompt a", "prompt b"]
    assert (tmp_path / "callbacks.json").read_text() == before   # both prompts due again
    assert run_due_callbacks(data_dir=tmp_path) == {"events_emitted": 2, "callbacks_dispatched": 2}
    assert [c["last_run_at"] for c in stored(tmp_path)["callbacks"][:2]] == [50.0, 50.0]


def test_registered_schedules_fire_through_the_public_interface(tmp_path, clock, copy_script):
    out = tmp_path / "prompt_seen"
    clock(1000.0)
    register_callback(data_dir=tmp_path, callback_type="scheduled_improvement", interval_seconds=60,
                      prompt="try a shorter window")
    register_callback(data_dir=tmp_path, callback_type="shell", command=[str(copy_script()), str(out)],
                      allow_command_execution=True)
    clock(1059.0)
    assert run_due_callbacks(data_dir=tmp_path)["events_emitted"] == 0
    clock(1060.0)
    assert run_due_callbacks(data_dir=tmp_path) == {"events_emitted": 1, "callbacks_dispatched": 1}
    assert json.loads(out.read_text())["payload"] == {"prompt": "try a shorter window"}


def test_documentation_lines():
    assert emit_event.__doc__ == "Synchronously dispatch an event to all enabled non-scheduled callbacks."
    assert run_due_callbacks.__doc__ == "Emit scheduled improvement prompts whose interval has elapsed."


def test_an_https_loopback_webhook_never_goes_through_a_proxy_of_the_environment(tmp_path, monkeypatch):
    # A proxy elsewhere would be asked for its own loopback: the hook is
    # reached on this machine (where the handshake fails: no TLS server).
    from web_kit import proxied_environment, recording_listener

    with recording_listener() as (proxy_port, proxied), recording_listener() as (port, reached):
        proxied_environment(monkeypatch, proxy_port)
        register_callback(data_dir=tmp_path, callback_type="webhook", url=f"https://localhost:{port}/hook",
                          headers={"X-Hook-Token": "t0k3n"})
        with pytest.raises(httpx.ConnectError):
            emit_event(data_dir=tmp_path, event_type="failure", severity="fatal")
    assert proxied == [] and reached and reached[0][:1] == b"\x16"  # a TLS handshake, sent directly
