"""The supervisor's HTTP service over real loopback HTTP: the state-change
guard, the CORS and private-network layers, bodies, the degraded build,
run() and stop_supervisor()."""

from __future__ import annotations

import os
import pathlib
import signal
import sys

import httpx
import pytest

from tallowmere.local_runner import daemon_keeper, supervisor
from runner_kit import SupervisorProcess, gone, wait_until

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from web_kit import raw_head, serving  # noqa: E402

GUARD = supervisor.SUPERVISOR_CSRF_HEADER
PNA = "access-control-allow-private-network"
ALLOWED = "http://localhost:3000"
FOREIGN = "https://evil.example"


class RecordingRunner:
    """Stands in for SupervisorState behind the routes (the seam the routes
    are built on): records each call, answers fixed mappings."""

    def __init__(self):
        self.calls = []

    def _answer(self, call, **extra):
        self.calls.append(call)
        return {"running": call == "start", "healthy": False, "pid": None, "port": 1, **extra}

    def serve_status(self):
        return self._answer("status")

    def start_serve(self):
        return self._answer("start", action="started")

    def stop_serve(self):
        return self._answer("stop", action="stopped")


@pytest.fixture()
def app_server(tmp_path):
    app = supervisor.create_app(tmp_path / "data")
    runner = RecordingRunner()
    app.state.runner = runner
    with serving(app) as url:
        with httpx.Client(base_url=url, trust_env=False, timeout=10) as client:
            yield client, runner


@pytest.mark.parametrize("path, call", [("/serve/start", "start"), ("/serve/stop", "stop")])
@pytest.mark.parametrize("headers, code, detail, pna", [
    ({GUARD: "1"}, 200, None, False),
    ({"origin": ALLOWED, GUARD: "1"}, 200, None, True),
    ({"origin": "http://127.0.0.1:3101", GUARD.lower(): "1"}, 200, None, True),
    ({"origin": "https://tallowmere.com", GUARD: "1"}, 200, None, True),
    ({}, 403, "missing local runner guard header", False),
    ({GUARD: "0"}, 403, "missing local runner guard header", False),
    ({GUARD: "11"}, 403, "missing local runner guard header", False),
    ({"origin": ALLOWED}, 403, "missing local runner guard header", True),
    ({"origin": FOREIGN, GUARD: "1"}, 403, "origin not allowed", False),
    ({"origin": FOREIGN}, 403, "origin not allowed", False),
    ({"origin": "", GUARD: "1"}, 403, "origin not allowed", False),
    ({"origin": "http://localhost:3000/", GUARD: "1"}, 403, "origin not allowed", False),
    ({"origin": "HTTP://LOCALHOST:3000", GUARD: "1"}, 403, "origin not allowed", False),
    ({"origin": "http://localhost", GUARD: "1"}, 403, "origin not allowed", False),
    ({"origin": "null", GUARD: "1"}, 403, "origin not allowed", False),
])
def test_state_change_guard(app_server, path, call, headers, code, detail, pna):
    client, runner = app_server
    r = client.post(path, headers=headers)
    assert r.status_code == code
    if code == 200:
        assert runner.calls == [call] and r.json()["action"] in ("started", "stopped")
    else:
        assert r.json() == {"detail": detail} and runner.calls == []
    assert (r.headers.get(PNA) == "true") is pna


@pytest.mark.parametrize("origin", [None, FOREIGN, ALLOWED])
def test_health_and_status_need_no_guard(app_server, origin):
    client, runner = app_server
    headers = {"origin": origin} if origin else {}
    health = client.get("/healthz", headers=headers)
    assert health.status_code == 200
    assert list(health.json()) == ["ok", "version", "port"]
    assert health.json() == {"ok": True, "version": supervisor._package_version(), "port": supervisor.SUPERVISOR_PORT}
    status = client.get("/status", headers=headers)
    assert list(status.json()) == ["supervisor", "serve"]
    assert status.json()["serve"] == {"running": False, "healthy": False, "pid": None, "port": 1}
    assert runner.calls == ["status"]
    assert (health.headers.get(PNA) == "true") is (origin == ALLOWED)


def test_preflight_and_not_found_carry_private_network_answer(app_server):
    client, runner = app_server
    r = client.options("/serve/start", headers={
        "origin": ALLOWED, "access-control-request-method": "POST",
        "access-control-request-headers": GUARD, "access-control-request-private-network": "true"})
    assert r.status_code == 200 and runner.calls == []
    assert r.headers[PNA] == "true"
    assert r.headers["access-control-allow-origin"] == ALLOWED
    assert GUARD.lower() in r.headers["access-control-allow-headers"].lower()
    foreign = client.options("/serve/start", headers={
        "origin": FOREIGN, "access-control-request-method": "POST", "access-control-request-headers": GUARD})
    assert foreign.status_code == 400 and PNA not in foreign.headers
    missing = client.get("/nowhere", headers={"origin": ALLOWED})
    assert missing.status_code == 404 and missing.headers[PNA] == "true"


def test_a_waiting_start_holds_a_worker_not_the_event_loop(app_server):
    import threading
    import time

    client, runner = app_server
    release = threading.Event()

    def slow_start():
        release.wait(10)
        return {"action": "started"}

    runner.start_serve = slow_start
    waiting = threading.Thread(target=lambda: client.post("/serve/start", headers={GUARD: "1"}))
    waiting.start()
    time.sleep(0.2)
    t0 = time.monotonic()
    assert client.get("/healthz").status_code == 200 and client.get("/status").status_code == 200
    assert time.monotonic() - t0 < 2.0 and waiting.is_alive()
    release.set()
    waiting.join(10)


def test_apps_own_their_state(tmp_path):
    a, b = supervisor.create_app(tmp_path / "a"), supervisor.create_app(str(tmp_path / "b"))
    assert a.state.runner.data_dir == (tmp_path / "a").resolve()
    assert b.state.runner.data_dir == (tmp_path / "b").resolve()
    assert a.title == "tallowmere-local-runner-supervisor" and a.version == supervisor._package_version()
    assert supervisor.app.title == "tallowmere-local-runner-supervisor"


def test_degraded_build_when_state_fails(isolated):
    done = isolated("""
        from tallowmere.local_runner import paths
        def broken():
            raise OSError("no home")
        paths.default_data_dir = broken
        from fastapi.testclient import TestClient
        from tallowmere.local_runner import supervisor
        print(supervisor.app.title)
        print(TestClient(supervisor.app).get("/healthz").status_code)
        try:
            supervisor.create_app()
        except OSError as exc:
            print("create_app:", exc)
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:3] == ["tallowmere-local-runner-supervisor-degraded", "404", "create_app: no home"]


@pytest.mark.parametrize("host", ["0.0.0.0", "192.168.1.10", "::", "example.com", ""])
def test_run_refuses_non_loopback_hosts(host):
    with pytest.raises(ValueError, match="loopback"):
        supervisor.run(host=host, port=1)


def test_run_refuses_the_simulation_servers_port(monkeypatch):
    import uvicorn

    monkeypatch.setattr(uvicorn.Config, "bind_socket", lambda config: pytest.fail("bound"))
    with pytest.raises(ValueError) as got:
        supervisor.run(port=supervisor.SIMULATION_PORT)
    assert str(got.value) == (f"the supervisor cannot listen on port {supervisor.SIMULATION_PORT}: it is the local "
                              "simulation server's port (TALLOWMERE_LOCAL_RUNNER_SIMULATION_PORT); pick another one")


def test_run_prints_banner_serves_the_module_app_and_returns_zero(monkeypatch, capsys):
    import socket

    import uvicorn

    served = []

    def bind(config):  # the configured port may be taken on this host: a free one stands in
        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        return sock

    def run(server, sockets=None):
        served.append((server.config.app, server.config.host, server.config.port, server.config.log_level,
                       capsys.readouterr().out, [s.getsockname()[0] for s in sockets]))
        server.started = True

    monkeypatch.setattr(uvicorn.Config, "bind_socket", bind)
    monkeypatch.setattr(uvicorn.Server, "run", run)
    assert supervisor.run() == 0
    assert served == [("tallowmere.local_runner.supervisor:app", "127.0.0.1", 17319, "info",
                       "tallowmere local supervisor listening on http://127.0.0.1:17319\n", ["127.0.0.1"])]


def test_run_on_a_taken_port_fails_without_saying_it_listens(capsys):
    """The banner came before the bind: it stood above "address already in use"."""
    import socket

    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        with pytest.raises(SystemExit) as exit_:
            supervisor.run(port=taken.getsockname()[1], log_level="critical")
    assert (exit_.value.code, capsys.readouterr().out) == (3, "")


def test_stop_supervisor_is_the_facade_stop(tmp_path, monkeypatch):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    ctl = bin_dir / "systemctl"
    ctl.write_text("#!/bin/sh\necho inactive\nexit 3\n")
    ctl.chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))
    monkeypatch.setattr(sys, "platform", "linux")
    assert supervisor.stop_supervisor() == daemon_keeper.stop()
    assert supervisor.stop_supervisor()["action"] == "stop"


def test_supervisor_process_controls_a_real_serve_child(tmp_path):
    """run() with its defaults in a process of its own: banner, start and
    stop over HTTP; the child outlives the supervisor and a new supervisor
    takes it up through the pid file; run() returns 0 on SIGTERM."""
    sup = SupervisorProcess(tmp_path)
    try:
        assert sup.banner == f"tallowmere local supervisor listening on http://127.0.0.1:{sup.port}"
        with httpx.Client(base_url=sup.url, trust_env=False, timeout=60) as client:
            started = client.post("/serve/start", headers={GUARD: "1"}).json()
            assert started["action"] == "started" and started["healthy"] is True
            assert started["port"] == sup.simulation_port
            pid = started["pid"]
            assert client.get("/status").json()["serve"]["pid"] == pid
            # The real server, over a data directory with no era synced.
            assert httpx.get(f"http://127.0.0.1:{sup.simulation_port}/era/current", trust_env=False).status_code == 503
        # uvicorn ends the process with the signal it caught once it has shut down
        assert sup.terminate() in (0, -signal.SIGTERM)
        assert not gone(pid)  # its own session: the supervisor's end is not the child's
        assert httpx.get(f"http://127.0.0.1:{sup.simulation_port}/healthz", trust_env=False).status_code == 200
        again = SupervisorProcess(tmp_path, port=sup.port, simulation_port=sup.simulation_port)
        try:
            with httpx.Client(base_url=again.url, trust_env=False, timeout=60) as client:
                assert client.get("/status").json()["serve"]["pid"] is not None
                stopped = client.post("/serve/stop", headers={GUARD: "1"}).json()
            assert stopped["action"] == "stopped"
            assert gone(pid)
        finally:
            again.close()
    finally:
        sup.close()


def test_a_child_started_over_http_holds_none_of_the_supervisors_descriptors(supervised):
    """The serve child keeps only its standard streams (its output on the log):
    had it inherited the supervisor's listening socket, a new supervisor could
    not bind its port once this one ended; the request's connection, it would
    never close; the data directory's lock, every later start and stop would wait
    on it for as long as the child ran."""
    supervised.script("ignore_term")
    app = supervisor.create_app(supervised.data_dir)
    with serving(app) as url:
        with httpx.Client(base_url=url, trust_env=False, timeout=60) as client:
            started = client.post("/serve/start", headers={GUARD: "1"}).json()
            assert started["action"] == "started"
            pid = supervised.pid()

            def descriptors():
                return {int(fd): os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")}

            def sockets(fds):
                return [t for fd, t in fds.items() if fd >= 3 and t.startswith("socket:")]

            # Its own listener only, once it has closed the health probes' connections.
            assert wait_until(lambda: len(sockets(descriptors())) == 1), descriptors()
            fds = descriptors()
            log = str(app.state.runner.log_path)
            assert {fd: fds[fd] for fd in (1, 2)} == {1: log, 2: log}
            held = [t for fd, t in fds.items() if fd >= 3]
            assert all(t.startswith(("socket:", "anon_inode:", "pipe:")) for t in held), held
            # Another supervisor's stop is not held up by anything the child holds.
            other = supervisor.SupervisorState(supervised.data_dir)
            assert other.stop_serve()["action"] == "stopped"
            assert gone(pid)


@pytest.mark.parametrize("host, code", [
    (None, 200), ("localhost:{port}", 200), ("LOCALHOST:{port}", 200), ("[::1]:{port}", 200),
    ("127.0.0.2:{port}", 200),
    ("evil.example:{port}", 421), ("evil.example", 421), ("127.0.0.1.nip.io:{port}", 421),
    ("localhost.evil:{port}", 421), ("", 421),
    ("127.0.0.1:{other}", 421), ("localhost", 421), ("127.0.0.1:x{port}", 421), ("[::1", 421),
    # Bytes outside ASCII, which the server passes on: refused, not a decoding error (500).
    (b"\xff", 421), (b"127.0.0.1\xe9:{port}", 421), (b"[::1\xff]:{port}", 421),
])
def test_only_this_services_loopback_host_and_port_are_answered(app_server, host, code):
    """A page whose name was rebound to 127.0.0.1 sends its own name as Host:
    it neither reads the status nor starts anything, whatever its Origin."""
    client, runner = app_server
    port = client.base_url.port
    if isinstance(host, bytes):
        host = host.replace(b"{port}", str(port).encode())
    else:
        host = host if host is None else host.format(port=port, other=port + 1)
    headers = {} if host is None else {"host": host}
    answers = [client.get("/status", headers=headers),
               client.post("/serve/start", headers={**headers, GUARD: "1"}),
               client.options("/serve/start", headers={**headers, "origin": ALLOWED,
                                                        "access-control-request-method": "POST"})]
    assert [r.status_code for r in answers] == [code, code, 200 if code == 200 else code]
    if code == 421:
        assert all(r.json()["detail"].startswith("host not allowed: ") for r in answers)
        assert runner.calls == [] and all(PNA not in r.headers for r in answers)
    else:
        assert runner.calls == ["status", "start"]


def _raw_answer(client, request: bytes) -> bytes:
    return raw_head(client.base_url.host, client.base_url.port, request)


@pytest.mark.parametrize("path", ["/serve/stop", "/status", "/nowhere"])
def test_a_body_declared_past_the_limit_is_refused_before_it_is_sent(app_server, path):
    client, runner = app_server
    head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{client.base_url.port}\r\n{GUARD}: 1\r\n"
            f"Content-Length: {10 * 1024 ** 3}\r\n\r\n").encode()
    answer = _raw_answer(client, head)
    assert answer.startswith(b"HTTP/1.1 413 ") and b"connection: close" in answer.lower()
    assert runner.calls == []


def test_bodies_no_route_takes(app_server):
    client, runner = app_server
    limit = supervisor.MAX_REQUEST_BODY_BYTES
    fits = client.post("/serve/stop", headers={GUARD: "1"}, content=b"x" * limit)
    over = client.post("/serve/stop", headers={GUARD: "1"}, content=b"x" * (limit + 1))
    chunked = client.post("/serve/stop", headers={GUARD: "1"}, content=iter([b"{}"]))
    assert [fits.status_code, over.status_code, chunked.status_code] == [200, 413, 411]
    assert over.json()["detail"] == f"request body too large: no route takes a body, the limit is {limit} bytes"
    assert runner.calls == ["stop"]


def test_stalled_clients_leave_the_others_served(app_server):
    """Connections stalled in their headers or their body hold nobody else up."""
    import socket

    client, runner = app_server
    where = (client.base_url.host, client.base_url.port)
    host = f"Host: 127.0.0.1:{client.base_url.port}\r\n".encode()
    held = [socket.create_connection(where, timeout=10) for _ in range(3)]
    try:
        held[0].sendall(b"GET /status HTTP/1.1\r\nHost: 127.")
        held[1].sendall(b"POST /serve/stop HTTP/1.1\r\n" + host + GUARD.encode() + b": 1\r\nContent-Length: 100\r\n\r\n{")
        held[2].sendall(b"POST /serve/start HTTP/1.1\r\n" + host)
        answers = [client.get("/healthz"), client.get("/status"), client.post("/serve/start", headers={GUARD: "1"})]
        assert [r.status_code for r in answers] == [200, 200, 200]
        assert "start" in runner.calls
    finally:
        for sock in held:
            sock.close()


@pytest.mark.parametrize("length", ["", "Content-Length: 0\r\n", "Content-Length: 2\r\n"],
                         ids=["chunked", "chunked-length-0", "chunked-length-2"])
def test_a_chunked_body_is_refused_whatever_length_it_declares(app_server, length):
    """Beside a Content-Length the server frames the body by its chunks, so a
    small declared length must not let an unbounded chunked body through."""
    client, runner = app_server
    head = (f"POST /serve/stop HTTP/1.1\r\nHost: 127.0.0.1:{client.base_url.port}\r\n{GUARD}: 1\r\n{length}"
            "Transfer-Encoding: chunked\r\n\r\n").encode()
    answer = _raw_answer(client, head + b"2\r\n{}\r\n0\r\n\r\n")
    assert answer.startswith(b"HTTP/1.1 411 ") and b"connection: close" in answer.lower()
    assert runner.calls == []
