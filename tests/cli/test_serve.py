"""``tallowmere serve``: what it refuses before it listens."""

from __future__ import annotations

import asyncio
import contextlib
import os
import pathlib
import signal
import socket
import subprocess
import sys
import urllib.request

import pytest
import uvicorn

import tallowmere
from disk_kit import failing_output
from pipe_kit import blocked_writing, end_child, fill_stdout_pipe
from tallowmere.cli import main
from web_kit import free_port


@pytest.mark.parametrize("make", ["file", "fifo", "link to a file", "under a file"])
def test_a_data_directory_that_is_no_directory_is_refused_before_serving(tmp_path, monkeypatch, capsys, make):
    served = []
    monkeypatch.setattr(uvicorn, "run", lambda app, **kw: served.append(kw))
    path = tmp_path / "data"
    if make == "file":
        path.write_text("x")
    elif make == "fifo":
        os.mkfifo(path)
    elif make == "under a file":  # no directory can be made there, so no era ever synced
        (tmp_path / "file").write_text("x")
        path = tmp_path / "file" / "data"
    else:
        (tmp_path / "target").write_text("x")
        path.symlink_to(tmp_path / "target")
    assert main(["serve", "--port", "5", "--data-dir", str(path)]) == 2
    out, err = capsys.readouterr()
    assert (served, out, err) == ([], "", f"error: the data directory {path} is not a directory\n")


def test_a_relative_data_directory_under_a_removed_working_directory_is_refused(tmp_path, monkeypatch, capsys):
    """The server's runtime made it absolute, which failed: the command ended in a traceback."""
    served = []
    monkeypatch.setattr(uvicorn, "run", lambda app, **kw: served.append(kw))
    gone = tmp_path / "gone"
    gone.mkdir()
    monkeypatch.chdir(gone)
    gone.rmdir()
    assert main(["serve", "--port", "5", "--data-dir", "data"]) == 2
    out, err = capsys.readouterr()
    assert (served, out, err) == ([], "", "error: the data directory data is relative to a working directory that "
                                          "no longer exists; pass an absolute --data-dir\n")


@pytest.mark.parametrize("make", ["missing", "missing under a missing parent", "directory", "link to a directory"])
def test_a_data_directory_that_is_or_may_become_a_directory_is_served(tmp_path, make):
    """Only what can never hold an era is refused: a missing directory is served (503 until an era is synced)."""
    from tallowmere.cli.serve import not_a_directory

    path = tmp_path / "data"
    if make == "missing under a missing parent":
        path = tmp_path / "parent" / "data"
    elif make == "directory":
        path.mkdir()
    elif make == "link to a directory":
        (tmp_path / "target").mkdir()
        path.symlink_to(tmp_path / "target")
    assert not not_a_directory(str(path))


async def in_a_running_loop(fn):
    return fn()


@pytest.mark.parametrize("caller", ["plain", "running loop"])
def test_a_port_already_taken_fails_without_saying_it_listens(tmp_path, capsys, caller):
    """The listening line came before the bind: it stood above uvicorn's "address already in use".
    Called inside a running event loop (a notebook's), the server failed in asyncio.run() instead."""
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        args = ["serve", "--port", str(port), "--data-dir", str(tmp_path), "--log-level", "critical"]
        code = main(args) if caller == "plain" else asyncio.run(in_a_running_loop(lambda: main(args)))
    out, err = capsys.readouterr()
    assert (code, out) == (3, "")
    assert err.splitlines()[-1] == (f"error: the local server could not start on http://127.0.0.1:{port} "
                                    "(the server's log above says why)")


def serve_child(data_dir, port, stdout, command=("serve", "--data-dir", "{dir}"), **popen):
    """`tallowmere serve` (or `command`) as the shell starts it, its stdout on `stdout`."""
    import subprocess
    import sys

    import tallowmere

    package_root = os.path.dirname(os.path.dirname(os.path.abspath(tallowmere.__file__)))
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    env.update(HOME=str(data_dir), PYTHONPATH=os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p))
    return subprocess.Popen([sys.executable, "-m", "tallowmere.cli", *(a.format(dir=data_dir) for a in command),
                             "--port", str(port)], stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                            text=True, env=env, **popen)


def get_healthz(port) -> int:
    import urllib.request

    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(f"http://127.0.0.1:{port}/healthz", timeout=30) as r:
        return r.status


@pytest.mark.parametrize("stdout, code, last", [
    ("closed pipe", 141, "INFO:     Finished server process"),
    ("/dev/full", 1, "error: the output could not be written (No space left on device)"),
])
def test_a_banner_that_cannot_be_written_ends_the_server_without_a_traceback(tmp_path, stdout, code, last):
    """Raised inside the server's start-up, the write's error was logged as a traceback."""
    with failing_output(stdout) as target:
        child = serve_child(tmp_path, free_port(), target)
    _, err = child.communicate(timeout=60)
    assert (child.returncode, err.splitlines()[-1][:len(last)]) == (code, last), err
    assert "Traceback" not in err


SERVERS = pytest.mark.parametrize("command, banner", [
    (("serve", "--data-dir", "{dir}"), ["tallowmere local server listening on", "note: no era is synced"]),
    (("local", "start", "--foreground"), ["tallowmere local supervisor listening on"]),
], ids=["serve", "supervisor"])


@SERVERS
def test_a_reader_of_the_access_log_that_goes_away_ends_the_server_as_sigpipe_would(tmp_path, command, banner):
    """`tallowmere serve | head -1`: each request's log line then failed with a traceback."""
    import subprocess

    port = free_port()
    child = serve_child(tmp_path, port, subprocess.PIPE, command)
    try:
        assert [child.stdout.readline()[:len(line)] for line in banner] == banner
        child.stdout.close()
        assert get_healthz(port) == 200
        child.wait(timeout=60)
    finally:
        child.kill()
        err = child.communicate()[1]
    assert child.returncode == 141, err
    assert "Traceback" not in err and "Logging error" not in err


@SERVERS
@pytest.mark.parametrize("signum, code", [(signal.SIGINT, 0), (signal.SIGTERM, -signal.SIGTERM)], ids=["SIGINT", "SIGTERM"])
@pytest.mark.skipif(not os.path.exists("/proc/self/wchan"), reason="needs Linux's /proc/PID/wchan")
def test_a_stop_signal_ends_a_server_whose_stdout_pipe_is_full(tmp_path, command, banner, signum, code):
    """`tallowmere serve | less` left unread: the server's loop waited for good
    in the write of a request's access-log line, and no Ctrl-C or SIGTERM stopped it."""
    import threading

    port = free_port()
    child = serve_child(tmp_path, port, subprocess.PIPE, command)
    filler = None
    try:
        assert [child.stdout.readline()[:len(line)] for line in banner] == banner
        filler = fill_stdout_pipe(child.pid)
        def ask() -> None:  # its access-log line waits on the pipe, and the answer with it
            with contextlib.suppress(OSError):
                get_healthz(port)

        threading.Thread(target=ask, daemon=True).start()
        if not blocked_writing(child.pid):
            pytest.skip("this kernel does not show where a process waits")
        child.send_signal(signum)
        child.wait(timeout=60)
        err = child.stderr.read()
    finally:
        end_child(child, filler)
    assert child.returncode == code, err
    assert "Traceback" not in err and "Logging error" not in err


def started(child) -> list:
    """stderr up to uvicorn's line that it serves, which follows the bind."""
    said = []
    while not said or "Uvicorn running on" not in said[-1]:
        said.append(child.stderr.readline())
        assert said[-1], said
    return said


@pytest.mark.parametrize("command", [("serve", "--data-dir", "{dir}"), ("local", "start", "--foreground")])
def test_a_server_started_with_stdout_closed_serves(tmp_path, command):
    """`... >&-`: with no sys.stdout the server's log could not be configured (a traceback, or exit 2)."""
    import signal
    import subprocess

    port = free_port()
    child = serve_child(tmp_path, port, subprocess.DEVNULL, command, preexec_fn=lambda: os.close(1))
    try:
        said = started(child)
        assert get_healthz(port) == 200
        child.send_signal(signal.SIGTERM)
        err = "".join(said) + child.communicate(timeout=60)[1]
    finally:
        child.kill()
    assert child.returncode == -signal.SIGTERM, err
    assert "Traceback" not in err and "error" not in err


@SERVERS
def test_an_access_log_that_cannot_grow_is_said_once_and_the_server_goes_on(tmp_path, command, banner):
    import resource
    import signal
    import subprocess

    def small_files():  # in the child: writes past 2 KiB fail with EFBIG instead of a signal
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (2048, 2048))

    port = free_port()
    with open(tmp_path / "out.log", "w") as out:
        child = serve_child(tmp_path, port, out, command, preexec_fn=small_files)
    try:
        said = started(child)
        assert [get_healthz(port) for _ in range(80)] == [200] * 80  # some 60 bytes a line: past the limit
        child.send_signal(signal.SIGTERM)
        err = "".join(said) + child.communicate(timeout=60)[1]
    finally:
        child.kill()
    assert child.returncode == -signal.SIGTERM, err  # uvicorn raises the signal again once it has shut down
    notes = [line for line in err.splitlines() if line.startswith("note:")]
    assert notes == ["note: the access log on stdout cannot be written (File too large); serving on without it"]
    assert "Traceback" not in err and "Logging error" not in err


@pytest.mark.parametrize("env, colours", [
    ({}, None),  # uvicorn's own choice: colour on a terminal
    ({"NO_COLOR": "1"}, False),
    ({"NO_COLOR": ""}, None),  # an empty NO_COLOR asks for nothing
    ({"TERM": "dumb"}, False),
    ({"TERM": "dumb", "NO_COLOR": "yes"}, False),
])
@pytest.mark.parametrize("command", [["serve", "--data-dir", "{dir}"], ["local", "start", "--foreground"]],
                         ids=["serve", "supervisor"])
def test_servers_log_without_colour_where_the_terminal_or_user_wants_none(monkeypatch, tmp_path, env, colours,
                                                                          command):
    """On a terminal the log lines carried colour codes whatever NO_COLOR or TERM=dumb said."""
    ran = []
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("NO_COLOR", raising=False)
    monkeypatch.setenv("TERM", "xterm")
    for name, value in env.items():
        monkeypatch.setenv(name, value)

    def run(server, sockets=None):
        ran.append(server.config.use_colors)
        server.started = True

    monkeypatch.setattr(uvicorn.Server, "run", run)
    assert main([arg.format(dir=tmp_path) for arg in command] + ["--port", str(free_port())]) == 0
    assert ran == [colours]


@pytest.mark.parametrize("command, banner", [(["serve", "--data-dir", "."], "tallowmere local server listening on"),
                                             (["local", "start", "--foreground"],
                                              "tallowmere local supervisor listening on")],
                         ids=["serve", "local start --foreground"])
def test_a_server_inside_a_running_event_loop_answers_and_stops_on_ctrl_c(tmp_path, command, banner):
    # A notebook's cell runs inside its kernel's event loop, which installs no
    # SIGINT handler of its own: Ctrl-C is a KeyboardInterrupt in the cell.
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    script = ("import asyncio, sys; from tallowmere.cli import main\n"
              "async def cell():\n    return main(sys.argv[1:])\n"
              "sys.exit(asyncio.new_event_loop().run_until_complete(cell()))")
    env = dict(os.environ, HOME=str(tmp_path))  # the supervisor keeps its state under the home directory
    package_root = str(pathlib.Path(tallowmere.__file__).resolve().parent.parent)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    proc = subprocess.Popen([sys.executable, "-c", script, *command, "--port", str(port)], cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        line = proc.stdout.readline()
        assert line.startswith(f"{banner} http://127.0.0.1:{port}"), line + proc.stderr.read()
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/healthz", timeout=10) as answer:
            assert answer.status == 200
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == 0, err
    assert "Application shutdown complete" in err and "never awaited" not in err


def test_what_the_server_raises_or_logs_carries_no_context_of_the_loop_check():
    """The server ran inside the handler of the check for a running event
    loop: every error it raised or logged (each refused accept under a file
    limit, each failed request) read "During handling of the above
    exception ... RuntimeError: no running event loop"."""
    from tallowmere.local_server.app import run_server

    class Server:
        def run(self, **kw):
            try:
                raise OSError(24, "Too many open files")
            except OSError as exc:
                self.logged_context = exc.__context__
            raise ValueError("start-up failed")

    server = Server()
    with pytest.raises(ValueError) as raised:
        run_server(server)
    assert raised.value.__context__ is None and server.logged_context is None


INTERRUPTED_IMPORT = """
import sys

class Interrupt:  # Ctrl-C as the supervisor's extension module imports its web framework
    def find_spec(self, name, path=None, target=None):
        if name == "fastapi":
            raise KeyboardInterrupt
        return None

sys.meta_path.insert(0, Interrupt())
from tallowmere.cli import main
sys.exit(main(sys.argv[1:]))
"""


def test_ctrl_c_while_an_extension_module_initialises_is_an_interruption_not_a_traceback(tmp_path):
    """The module's init reported the interrupt as the cause of "ImportError:
    initialization failed", and `local start --foreground` ended in a traceback."""
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(tallowmere.__file__)))
    env = dict(os.environ, HOME=str(tmp_path),
               PYTHONPATH=os.pathsep.join(p for p in (package_root, os.environ.get("PYTHONPATH")) if p))
    done = subprocess.run([sys.executable, "-c", INTERRUPTED_IMPORT, "local", "start", "--foreground", "--port",
                           str(free_port())], stdin=subprocess.DEVNULL, capture_output=True, text=True, env=env,
                          timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (130, "", "\ninterrupted by Ctrl-C\n")
