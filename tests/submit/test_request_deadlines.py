"""The whole-request deadline of the signal client's requests, over its own
library client and over the search's shared connections: a deadline that
passes while the connection opens, one watcher thread in place of a thread
per request, an exit with deadlines pending or passing, and a forked
child's own watch. All but the first run in a child interpreter of their
own, so its thread counts are its requests' alone."""

from __future__ import annotations

import importlib
import json
import os
import pathlib
import subprocess
import sys
import time
import types

import pytest

import host_probes
import tallowmere

from child_kit import reaped
from sync.hostile import HostileServer, canned, outcome_of, trickle

# Run again on the sanitizers' build: the exit-time parking of a waiting
# request lives in a header that several modules share.
pytestmark = pytest.mark.native

CHILD = r"""
import json, os, sys, threading, time, types, warnings
from tallowmere import bot_enrolment, submit
import tallowmere.quest_blueprints as qb

url, transport, scenario = sys.argv[1:4]


class Token:
    def get_token(self):
        return "secret"


bot_enrolment._config["server_url"] = url
qb._auth = Token()
own = submit.SignalServiceClient(url, "secret", timeout=10.0)


def status(name):
    client = own if transport == "own" else qb._build_signal_service_client(timeout=10.0)
    result = client.get_signal_status(name)
    return [result.status_code, result.error]


def threads():
    return [len(os.listdir("/proc/self/task")), threading.active_count()]


if scenario == "threads":
    before = threads()
    submit._REQUEST_DEADLINE_SECONDS = 5.0
    answers = [status("quick") for _ in range(100)]
    print(json.dumps(before + threads() + [answers.count([200, None])]), flush=True)
    submit._REQUEST_DEADLINE_SECONDS = 60.0
    for _ in range(4):
        threading.Thread(target=status, args=("stalled",), daemon=True).start()
    sys.stdin.readline()  # all four are at the server
    print(json.dumps(threads()), flush=True)
    # The interpreter exits with the four deadlines pending.

if scenario in ("exit", "dripping"):
    # The interpreter finalizes well before the deadlines pass (seconds
    # against the moments it takes to get there), and they pass while it
    # does; or the answer's bytes keep arriving while it does.
    submit._REQUEST_DEADLINE_SECONDS = 3.0 if scenario == "exit" else 60.0
    armed = time.monotonic()
    for _ in range(2):
        threading.Thread(target=status, args=("stalled" if scenario == "exit" else "dripping",), daemon=True).start()
    sys.stdin.readline()  # both are at the server


    class SlowTeardown:
        # Dropped with its module once the interpreter finalizes (not with
        # this one: the requests' frames keep its globals).
        def __del__(self, sleep=time.sleep, clock=time.monotonic, until=armed + 4.0):
            sleep(max(0.0, until - clock()))


    sys.modules["slow_teardown"] = types.ModuleType("slow_teardown")
    sys.modules["slow_teardown"].teardown = SlowTeardown()

if scenario == "fork":
    assert status("quick") == [200, None]  # this process's watcher runs
    submit._REQUEST_DEADLINE_SECONDS = 0.3
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # a process with threads forks
        pid = os.fork()
    if pid == 0:
        code = 3  # the request raised
        try:
            late = [0, f"Request to {url}/signals/status/slow exceeded its deadline of 0.3 s"]
            code = 0 if status("slow") == late else 1
        finally:
            os._exit(code)
    print("parent", status("slow"), flush=True)
    for _ in range(400):
        done, code = os.waitpid(pid, os.WNOHANG)
        if done:
            print("child exit", os.waitstatus_to_exitcode(code), flush=True)
            break
        time.sleep(0.05)
    else:
        os.kill(pid, 9)
        print("child hung", flush=True)
"""

TRANSPORTS = ["own", "shared"]


def child(url, transport, scenario):
    env = dict(os.environ)
    package_root = str(pathlib.Path(tallowmere.__file__).resolve().parent.parent)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    return subprocess.Popen([sys.executable, "-c", CHILD, url, transport, scenario], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=host_probes.child_pythonpath(env))


def running_child(url, transport, scenario):
    return reaped(child(url, transport, scenario))


def _line(proc):
    line = proc.stdout.readline()
    assert line, proc.stderr.read()
    return line


def hostile_routes(hostile):
    hostile.routes["/signals/status/quick"] = canned(200, b'{"status": "pending"}')
    hostile.routes["/signals/status/slow"] = trickle()
    hostile.routes["/signals/status/stalled"] = trickle(interval=120.0)  # the head, then silence
    hostile.routes["/signals/status/dripping"] = trickle(interval=0.2)


def wait_at_server(hostile, proc, path, count):
    limit = time.monotonic() + 30.0
    while hostile.paths.count(path) < count:
        assert time.monotonic() < limit and proc.poll() is None, proc.stderr.read()
        time.sleep(0.02)
    proc.stdin.write("\n")
    proc.stdin.flush()


# What opens each transport's connection.
CONNECTS = {"own": ("httpcore._backends.sync", "SyncBackend", "connect_tcp"),
            "shared": ("http.client", "HTTPConnection", "connect")}


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_deadline_past_before_the_socket_exists_shuts_it_down_once_it_does(monkeypatch, transport):
    # The deadline (at once) passes while the connection is being opened:
    # the socket is shut down as soon as the request watches it, so the
    # request never reaches the server.
    from tallowmere import bot_enrolment, submit
    import tallowmere.quest_blueprints as qb

    module, cls, name = CONNECTS[transport]
    owner = getattr(importlib.import_module(module), cls)
    real = getattr(owner, name)

    def slow_connect(*args, **kwargs):
        time.sleep(0.5)
        return real(*args, **kwargs)

    monkeypatch.setattr(owner, name, slow_connect)
    monkeypatch.setattr(submit, "_REQUEST_DEADLINE_SECONDS", 0.0, raising=False)
    monkeypatch.setattr(qb, "_auth", types.SimpleNamespace(get_token=lambda: "secret"), raising=False)
    for proxy in ("http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.delenv(proxy, raising=False)
    with HostileServer() as hostile:
        hostile.routes["/signals/status/s1"] = canned(200, b'{"status": "pending"}')
        monkeypatch.setitem(bot_enrolment._config, "server_url", hostile.url)
        client = (submit.SignalServiceClient(hostile.url, "secret", timeout=10.0) if transport == "own"
                  else qb._build_signal_service_client(timeout=10.0))
        result = outcome_of(lambda: client.get_signal_status("s1"))
    assert (result.status_code, result.error) == (
        0, f"Request to {hostile.url}/signals/status/s1 exceeded its deadline of 0.0 s")
    assert hostile.paths == []


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_pending_deadlines_share_one_watcher_thread_and_leave_the_exit_alone(transport):
    with HostileServer() as hostile:
        hostile_routes(hostile)
        with running_child(hostile.url, transport, "threads") as proc:
            before_native, before_python, after_native, after_python, answered = json.loads(_line(proc))
            wait_at_server(hostile, proc, "/signals/status/stalled", 4)
            pending_native, pending_python = json.loads(_line(proc))
            out, err = proc.communicate(timeout=30.0)
    # A hundred requests armed and disarmed start one thread, and no Python thread.
    assert answered == 100
    assert (after_native, after_python) == (before_native + 1, before_python)
    # Four requests in flight: their four threads and the one watcher.
    assert (pending_native, pending_python) == (before_native + 5, before_python + 4)
    assert (proc.returncode, out, err) == (0, "", "")


def exit_while_two_requests_wait(transport, scenario, path):
    """The exit code and output of the child's `scenario`, its two requests at the server."""
    with HostileServer() as hostile:
        hostile_routes(hostile)
        with running_child(hostile.url, transport, scenario) as proc:
            wait_at_server(hostile, proc, path, 2)
            out, err = proc.communicate(timeout=30.0)
    return proc.returncode, out, err


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_deadlines_passing_while_the_interpreter_finalizes_leave_the_exit_alone(transport):
    # The two requests' threads stay blocked: woken while the interpreter
    # finalizes, they would be ended mid-call and crash the process.
    assert exit_while_two_requests_wait(transport, "exit", "/signals/status/stalled") == (0, "", "")


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_requests_whose_answer_arrives_while_the_interpreter_finalizes_leave_the_exit_alone(transport):
    # Woken by the answer's bytes, the interpreter ended the two threads
    # through this module's frames, which released objects without the
    # interpreter lock (exit code -11).
    assert exit_while_two_requests_wait(transport, "dripping", "/signals/status/dripping") == (0, "", "")


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_forked_child_watches_its_own_deadlines(transport):
    with HostileServer() as hostile:
        hostile_routes(hostile)
        proc = child(hostile.url, transport, "fork")
        out, err = proc.communicate(timeout=60.0)
    late = [0, f"Request to {hostile.url}/signals/status/slow exceeded its deadline of 0.3 s"]
    assert out.splitlines() == [f"parent {late}", "child exit 0"], err
    assert (proc.returncode, err) == (0, "")
