"""Process control of the local supervisor: pid file, probes, start and stop
of a real serve child in its own session."""

from __future__ import annotations

import importlib.metadata
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import pytest

from tallowmere.local_runner import supervisor
from runner_kit import PYTHON, HealthServer, free_port, gone, serve_pids, wait_until


@pytest.mark.parametrize("content, pid", [
    (" 4242 \n", 4242), ("+17", 17), ("0", 0), ("-7", -7), ("abc", None), ("", None), ("  \n", None),
    ("4_2", None), ("١٢", None), ("12 34", None), ("99999999999999", None),
])
def test_read_pid(tmp_path, content, pid):
    path = tmp_path / "serve.pid"
    path.write_text(content, encoding="utf-8")
    assert supervisor._read_pid(path) == pid


def test_read_pid_missing_or_undecodable(tmp_path):
    assert supervisor._read_pid(tmp_path / "none.pid") is None
    (tmp_path / "bad.pid").write_bytes(b"\xff\xfe12")
    assert supervisor._read_pid(tmp_path / "bad.pid") is None
    assert supervisor._read_pid(tmp_path) is None  # a directory: an OS error, no pid


@pytest.mark.parametrize("make", [
    pytest.param(lambda p: p.symlink_to("/dev/zero"), id="link-to-dev-zero"),
    pytest.param(lambda p: os.mkfifo(p), id="fifo-without-writer"),
    pytest.param(lambda p: p.write_text("1" + " " * 4096), id="large-regular-file"),
])
def test_read_pid_reads_only_a_small_regular_file(tmp_path, make):
    path = tmp_path / "serve.pid"
    make(path)
    # Each would exhaust memory or block a whole read; none is a pid.
    assert supervisor._read_pid(path) is None
    assert supervisor._read_pid(str(path) + "\0x") is None


def test_read_pid_follows_a_link_to_a_pid_file(tmp_path):
    (tmp_path / "real.pid").write_text("4242")
    (tmp_path / "serve.pid").symlink_to(tmp_path / "real.pid")
    assert supervisor._read_pid(tmp_path / "serve.pid") == 4242


@pytest.mark.parametrize("pid, alive", [(None, False), (0, False), (-1, False), (2**40, False)])
def test_process_alive_never_signals_non_pids(pid, alive):
    assert supervisor._process_alive(pid) is alive


def test_process_alive_own_and_ended():
    assert supervisor._process_alive(os.getpid()) is True
    p = subprocess.Popen([PYTHON, "-c", "pass"])
    p.wait()
    assert supervisor._process_alive(p.pid) is False


def test_health_probe_over_http():
    port = free_port()
    assert supervisor._check_serve_health(port) is False  # nothing listens
    for status, healthy in ((200, True), (503, False)):
        server = HealthServer(port, status)
        try:
            assert supervisor._check_serve_health(port=port, timeout=2.0) is healthy
        finally:
            server.close()


@pytest.mark.parametrize("port", [0, 65536, 2**64, -2**64, "http"])
def test_health_probe_of_no_port_is_unhealthy(port):
    assert supervisor._check_serve_health(port=port, timeout=0.5) is False


@pytest.mark.parametrize("answer, at_once, healthy", [
    (b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + b"X: " + b"a" * 200, 0, False),  # trickled past the time-out
    (b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + b"X: " + b"a" * 200, 17, True),  # the status line in time
    (b"HTTP/1.0 200\r\n\r\n", 99, True),
    (b"HTTP/1.1 2000 OK\r\n\r\n", 99, False),
    (b"HTTP/1.1 503 Service Unavailable\r\n\r\n", 99, False),
    (b"SSH-2.0-OpenSSH_9.2\r\n", 99, False),
])
def test_health_probe_is_bounded_as_a_whole(answer, at_once, healthy):
    """A server that answers a byte at a time cannot hold the probe past its
    time-out: the time-out bounds the whole exchange, not each read."""
    import socket

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    done = threading.Event()

    def trickle():
        conn, _ = listener.accept()
        with conn:
            conn.recv(1024)
            conn.sendall(answer[:at_once])
            for i in range(at_once, len(answer)):
                if done.wait(0.2):
                    return
                conn.sendall(answer[i:i + 1])
            done.wait(30)

    server = threading.Thread(target=trickle, daemon=True)
    server.start()
    try:
        t0 = time.monotonic()
        assert supervisor._check_serve_health(port=listener.getsockname()[1], timeout=1.0) is healthy
        assert time.monotonic() - t0 < 10  # the trickle alone lasts 40 s
    finally:
        done.set()
        server.join(10)
        listener.close()


@pytest.mark.parametrize("exe, script", [
    ("/opt/py/bin/python3", "/opt/py/bin/tallowmere"),
    ("/opt/py/bin/PYTHON.EXE", "/opt/py/bin/tallowmere.exe"),
    ("/opt/py/bin/python.exe", "/opt/py/bin/tallowmere.exe"),
    ("/opt/py/bin/python.exec", "/opt/py/bin/tallowmere"),
    # A directory named by bytes that are no UTF-8: its escaped spelling named no script.
    ("/opt/d\udcff/bin/python3", "/opt/d\udcff/bin/tallowmere"),
])
def test_console_script_beside_interpreter(monkeypatch, exe, script):
    monkeypatch.setattr(sys, "executable", exe)
    assert supervisor._tallowmere_console_script() == script


def test_tilde_data_dir_resolves_under_home(tmp_path, monkeypatch):
    home = tmp_path / "home"
    home.mkdir()
    (tmp_path / "real").mkdir()
    (home / "link").symlink_to(tmp_path / "real")
    monkeypatch.setenv("HOME", str(home))
    state = supervisor.SupervisorState("~/link/tm")
    assert state.data_dir == (tmp_path / "real" / "tm").resolve()
    assert state.pid_path.parent.is_dir()
    argv = supervisor._serve_argv("~/link/tm")
    assert argv[1:5] == ["serve", "--port", str(supervisor.SIMULATION_PORT), "--data-dir"]
    assert argv[5] == str((tmp_path / "real" / "tm").resolve())
    assert supervisor._resolve_tallowmere_data_dir(None) == supervisor.default_data_dir()


def test_package_version_falls_back(monkeypatch):
    def missing(name):
        raise importlib.metadata.PackageNotFoundError(name)

    monkeypatch.setattr(importlib.metadata, "version", missing)
    assert supervisor._package_version() == "0.0.0"


@pytest.mark.parametrize("content", ["0", "-7"])
def test_non_positive_pid_is_stale_and_never_signalled(supervised, content):
    supervised.state.pid_path.write_text(content)
    status = supervised.state.serve_status()
    assert status == {"running": False, "healthy": False, "pid": int(content), "port": supervised.port}
    assert supervised.state.stop_serve() == {"running": False, "healthy": False, "pid": None,
                                             "port": supervised.port, "action": "stale"}
    assert not supervised.state.pid_path.exists()


@pytest.mark.parametrize("content", [None, "", "letters"])
def test_no_pid_stops_nothing_and_keeps_the_file(supervised, content):
    if content is not None:
        supervised.state.pid_path.write_text(content)
    assert supervised.state.stop_serve()["action"] == "not_running"
    assert supervised.state.pid_path.exists() is (content is not None)


def test_server_answering_elsewhere(supervised):
    server = HealthServer(supervised.port)
    try:
        assert supervised.state.serve_status() == {"running": True, "healthy": True, "pid": None,
                                                   "port": supervised.port}
        started = supervised.state.start_serve()
        assert started["action"] == "already_running" and started["healthy"] is True
        assert not supervised.state.pid_path.exists()
        assert not supervised.state.log_path.exists()  # nothing spawned, nothing opened
        assert supervised.state.stop_serve()["action"] == "not_running"
    finally:
        server.close()


def test_reused_pid_is_never_signalled(supervised):
    """A pid file whose process no longer runs our serve command (the pid was
    reused) answers "stale" and leaves that process alone."""
    other = subprocess.Popen([PYTHON, "-c", "import time; time.sleep(60)"])
    try:
        supervised.state.pid_path.write_text(str(other.pid))
        assert supervised.state.serve_status()["running"] is True
        assert supervised.state.stop_serve()["action"] == "stale"
        assert other.poll() is None
        assert not supervised.state.pid_path.exists()
    finally:
        other.kill()
        other.wait()


def test_real_serve_child_start_status_stop(supervised):
    supervised.script("real")
    started = supervised.state.start_serve(wait_seconds=60)
    pid = supervised.pid()
    assert started == {"running": True, "healthy": True, "pid": pid, "port": supervised.port, "action": "started"}
    assert os.getsid(pid) == pid and os.getpgid(pid) == pid  # its own session and group
    assert supervised.state.pid_path.read_text() == str(pid)
    with open(f"/proc/{pid}/cmdline", "rb") as fh:
        assert fh.read().split(b"\0")[1:-1] == [os.fsencode(a) for a in supervisor._serve_argv(supervised.data_dir)]
    # Another supervisor over the same directory sees the same child.
    assert supervisor.SupervisorState(supervised.data_dir).serve_status()["pid"] == pid
    assert supervised.state.start_serve()["action"] == "already_running"
    stopped = supervised.state.stop_serve()
    assert stopped == {"running": False, "healthy": False, "pid": None, "port": supervised.port, "action": "stopped"}
    assert gone(pid) and not supervised.state.pid_path.exists()
    assert supervised.state.serve_status() == {"running": False, "healthy": False, "pid": None,
                                               "port": supervised.port}
    assert "listening on http://127.0.0.1:%d" % supervised.port in supervised.state.log_path.read_text()


def test_child_ignoring_sigterm_is_killed(supervised):
    supervised.script("ignore_term")
    assert supervised.state.start_serve(wait_seconds=30)["action"] == "started"
    pid = supervised.pid()
    t0 = time.monotonic()
    assert supervised.state.stop_serve()["action"] == "stopped"
    assert time.monotonic() - t0 >= 0.9  # SIGTERM got its second first
    assert gone(pid)
    assert supervised.state.serve_status()["running"] is False


def test_zero_wait_answers_starting_and_never_spawns_twice(supervised):
    supervised.script("silent")
    first = supervised.state.start_serve(wait_seconds=0)
    pid = supervised.pid()
    assert first == {"running": True, "healthy": False, "pid": pid, "port": supervised.port, "action": "starting"}
    # The child runs but has not answered: a second start waits for it rather
    # than starting another.
    again = supervised.state.start_serve(wait_seconds=0.3)
    assert again["action"] == "starting" and again["pid"] == pid
    # So does a new supervisor over the same directory.
    other = supervisor.SupervisorState(supervised.data_dir)
    assert other.start_serve(wait_seconds=0)["pid"] == pid
    assert other.stop_serve()["action"] == "stopped"
    assert gone(pid)


def test_stop_while_a_start_waits_does_not_wait_for_it(supervised):
    """A stop that comes while a start waits for its child to answer stops
    the child at once; it waited for the start's whole wait (10 s from the
    web route, without end for a long one)."""
    supervised.script("silent")
    started = {}
    starter = threading.Thread(target=lambda: started.update(result=supervised.state.start_serve(wait_seconds=3600)))
    starter.start()
    server = None
    try:
        assert wait_until(lambda: supervised.pid() is not None, timeout=30)  # spawned: the start waits now
        pid = supervised.pid()
        stopped = {}
        stopper = threading.Thread(target=lambda: stopped.update(result=supervised.state.stop_serve()))
        stopper.start()
        stopper.join(30)
        assert not stopper.is_alive(), "the stop waited for the start"
        assert stopped["result"]["action"] == "stopped" and gone(pid)
    finally:
        # Something answering on the port ends the start's wait.
        server = HealthServer(supervised.port)
        starter.join(30)
        if "stopper" in locals():
            stopper.join(30)
        server.close()
    assert started["result"]["action"] == "started" and not supervised.state.pid_path.exists()


def test_a_status_never_drops_the_handle_of_a_child_spawned_meanwhile(supervised):
    """A status call that finds the state's earlier child ended forgets that
    child only: a start that spawned the next child meanwhile (on another
    thread) keeps its handle, so that child is still reaped when it ends."""
    supervised.script("silent")
    assert supervised.state.start_serve(wait_seconds=0)["action"] == "starting"
    spawned_meanwhile = supervised.state._child

    class Ended:
        pid = 0

        def poll(self):
            supervised.state._child = spawned_meanwhile  # the other thread's spawn lands now
            return 0

    supervised.state._child = Ended()
    supervised.state.serve_status()
    assert supervised.state._child is spawned_meanwhile


@pytest.mark.parametrize("then", ["start", "stop"])
def test_a_child_from_before_the_port_moved_is_still_this_directorys_server(supervised, monkeypatch, then):
    """The simulation port moves (the service reinstalled with other ports)
    while a child started on the old one runs. A new supervisor's stop ends
    that child; its start replaces it with one on the new port, never a second
    server over the same directory. Taken for a stranger, the child was never
    stopped, and a start left it running beside its successor."""
    supervised.script("silent")
    assert supervised.state.start_serve(wait_seconds=0)["action"] == "starting"
    old = supervised.pid()
    monkeypatch.setattr(supervisor, "SIMULATION_PORT", free_port())
    state = supervisor.SupervisorState(supervised.data_dir)
    if then == "start":
        started = state.start_serve(wait_seconds=0)
        assert started["pid"] == supervised.pid() != old and started["running"] is True
        assert gone(old)
        with open(f"/proc/{started['pid']}/cmdline", "rb") as fh:
            assert str(supervisor.SIMULATION_PORT).encode() in fh.read().split(b"\0")
    assert state.stop_serve()["action"] == "stopped"
    assert gone(old) and supervised.pid() is None


@pytest.mark.parametrize("then", ["start", "stop"])
def test_a_child_of_another_install_is_still_this_directorys_server(supervised, monkeypatch, tmp_path, then):
    """A supervisor of another environment (the venv made anew, the tool
    reinstalled elsewhere) finds the child an earlier install started over
    the same directory: its start waits for that child, its stop ends it.
    Taken for a stranger, the start ran a second server beside it and
    overwrote the pid file, and the stop answered "stale" and left it
    running where no stop could reach it."""
    from runner_kit import write_script

    supervised.script("silent")
    assert supervised.state.start_serve(wait_seconds=0)["action"] == "starting"
    old = supervised.pid()
    other_bin = tmp_path / "reinstalled" / "bin"
    write_script(other_bin, "silent")
    monkeypatch.setattr(sys, "executable", str(other_bin / "python"))
    state = supervisor.SupervisorState(supervised.data_dir)
    if then == "start":
        assert state.start_serve(wait_seconds=0)["pid"] == old
        assert state._child is None  # nothing spawned
    assert state.stop_serve()["action"] == "stopped"
    assert gone(old) and supervised.pid() is None


def test_concurrent_starts_spawn_one_child(supervised):
    supervised.script("silent")
    results = []
    threads = [threading.Thread(target=lambda: results.append(supervised.state.start_serve(wait_seconds=0.2)))
               for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len({r["pid"] for r in results}) == 1
    assert wait_until(lambda: supervised.state.log_path.read_text().count("silent") == 1, timeout=5)
    assert supervised.state.stop_serve()["action"] == "stopped"


def test_child_that_ends_at_once_is_not_running(supervised):
    supervised.script("exit")
    result = supervised.state.start_serve(wait_seconds=0.5)
    assert result["action"] == "starting" and result["running"] is False and result["healthy"] is False
    assert result["pid"] == supervised.pid()  # the file names it until the next stop
    assert supervised.state.stop_serve()["action"] == "stale"


def test_stop_reaps_a_child_that_ended_by_itself(supervised):
    supervised.script("silent")
    assert supervised.state.start_serve(wait_seconds=0)["action"] == "starting"
    pid = supervised.pid()
    os.kill(pid, signal.SIGKILL)  # a crash, not a stop
    assert wait_until(lambda: gone(pid))
    assert supervised.state.stop_serve()["action"] == "stale"
    assert not os.path.exists(f"/proc/{pid}")  # reaped, not left a zombie
    assert not supervised.state.pid_path.exists()


@pytest.mark.parametrize("kind", ["silent", "ignore_term"])
def test_a_child_whose_state_was_dropped_is_reaped_by_the_state_that_stops_it(supervised, kind):
    """Another state object of this process (a rebuilt application) stops the
    child of one that is gone: the child, ours by parentage, ends reaped, not
    left a zombie until the process next starts a child."""
    supervised.script(kind)
    assert supervised.state.start_serve(wait_seconds=0)["action"] == "starting"
    pid = supervised.pid()
    said = "serving" if kind == "ignore_term" else "silent"  # SIGTERM's handler is in place
    assert wait_until(lambda: said in supervised.state.log_path.read_text(), timeout=10)
    supervised.state._child = None  # the state is dropped with its handle
    other = supervisor.SupervisorState(supervised.data_dir)
    assert other.stop_serve()["action"] == "stopped"
    assert not os.path.exists(f"/proc/{pid}")  # reaped, not a zombie
    assert not supervised.state.pid_path.exists()
    assert other.serve_status()["running"] is False


def test_own_child_under_another_command_line_is_stopped(supervised):
    """A console script that execs the tool under another name: the child's
    command line is not the argument list, yet the child this state spawned
    is stopped, not left running with no pid file naming it."""
    tool = supervised.bin_dir / "serve-tool.py"
    supervised.bin_dir.mkdir(parents=True, exist_ok=True)
    tool.write_text("import time\nprint('silent', flush=True)\ntime.sleep(120)\n")
    script = supervised.bin_dir / "tallowmere"
    script.write_text(f'#!/bin/sh\nexec "{PYTHON}" "{tool}" "$@"\n')
    script.chmod(0o755)
    assert supervised.state.start_serve(wait_seconds=0)["action"] == "starting"
    pid = supervised.pid()
    assert wait_until(lambda: supervised.state.log_path.read_text().count("silent") == 1, timeout=10)
    assert supervised.state.stop_serve()["action"] == "stopped"
    assert gone(pid) and not supervised.state.pid_path.exists()


def test_failure_after_spawn_takes_the_child_down(supervised, tmp_path):
    supervised.script("silent")
    blocker = tmp_path / "not_a_dir"
    blocker.write_text("")
    supervised.state.pid_path = blocker / "serve.pid"
    with pytest.raises(OSError):
        supervised.state.start_serve(wait_seconds=0)
    assert supervised.state._child is None
    assert wait_until(lambda: not _processes_running(supervisor._serve_argv(supervised.data_dir)))


def test_failed_pid_file_rename_leaves_no_file_aside(supervised):
    supervised.script("silent")
    supervised.state.pid_path.parent.mkdir(parents=True, exist_ok=True)
    supervised.state.pid_path.mkdir()  # the rename onto it fails
    with pytest.raises(IsADirectoryError):
        supervised.state.start_serve(wait_seconds=0)
    assert sorted(p.name for p in supervised.state.pid_path.parent.iterdir()) == ["serve.log", "serve.pid"]
    assert supervised.state._child is None


def test_missing_console_script_reaches_the_caller(supervised):
    with pytest.raises(FileNotFoundError):
        supervised.state.start_serve(wait_seconds=0)
    assert not supervised.state.pid_path.exists()
    assert supervised.state.log_path.exists()


def test_log_fifo_without_reader_fails_the_start_at_once(supervised):
    """A FIFO in the log's place that nobody reads must not hold the start (and
    the state's lock) for ever: the start fails, nothing is spawned, a stop still answers."""
    import errno

    supervised.script("silent")
    supervised.state.log_path.parent.mkdir(parents=True, exist_ok=True)
    os.mkfifo(supervised.state.log_path)
    outcome = {}

    def start():
        try:
            outcome["result"] = supervised.state.start_serve(wait_seconds=0)
        except OSError as exc:
            outcome["error"] = exc

    worker = threading.Thread(target=start, daemon=True)
    worker.start()
    worker.join(10)
    if worker.is_alive():  # release the blocked open so the thread can end
        os.close(os.open(supervised.state.log_path, os.O_RDONLY | os.O_NONBLOCK))
        worker.join(10)
        pytest.fail("the start blocked opening the log FIFO")
    assert outcome["error"].errno == errno.ENXIO
    assert outcome["error"].filename == str(supervised.state.log_path)
    assert supervised.state._child is None and not supervised.state.pid_path.exists()
    assert supervised.state.stop_serve()["action"] == "not_running"


def test_log_fifo_with_a_reader_gets_the_childs_output(supervised):
    supervised.script("silent")
    supervised.state.log_path.parent.mkdir(parents=True, exist_ok=True)
    os.mkfifo(supervised.state.log_path)
    reader = os.open(supervised.state.log_path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        assert supervised.state.start_serve(wait_seconds=0)["action"] == "starting"
        import select

        assert select.select([reader], [], [], 10)[0], "no output reached the FIFO"
        assert os.read(reader, 64).startswith(b"silent")
    finally:
        os.close(reader)


@pytest.mark.parametrize("wait, error", [
    (None, TypeError), ("5", TypeError), ([1], TypeError), (10 ** 400, OverflowError),
])
def test_wait_that_is_no_number_spawns_nothing(supervised, wait, error):
    """A refused wait fails before the spawn: no child runs behind the error."""
    supervised.script("silent")
    with pytest.raises(error):
        supervised.state.start_serve(wait_seconds=wait)
    assert supervised.state._child is None
    assert not supervised.state.pid_path.exists()
    assert not supervised.state.log_path.exists() or "silent" not in supervised.state.log_path.read_text()


def test_other_users_child(supervised):
    """A stop by another (unprivileged) user answers "permission_denied" and
    removes the pid file; its status shows the child running."""
    import tempfile

    from child_kit import run_in_child

    supervised.script("silent")
    data_dir = pathlib.Path(tempfile.mkdtemp(prefix="tm-runner-"))
    try:
        state = supervisor.SupervisorState(data_dir)
        supervised.state = state  # cleaned up with the fixture
        state.start_serve(wait_seconds=0)
        pid = supervised.pid()
        for p in (data_dir, state.pid_path.parent):
            p.chmod(0o777)
        state.pid_path.chmod(0o666)

        def as_nobody():
            other = supervisor.SupervisorState(data_dir)
            return other.serve_status()["running"], other.stop_serve()["action"]

        assert run_in_child(as_nobody) == (True, "permission_denied")
        assert not state.pid_path.exists()
        assert not gone(pid)
    finally:
        supervised.cleanup()
        import shutil
        shutil.rmtree(data_dir, ignore_errors=True)


def _processes_running(argv) -> bool:
    return bool(serve_pids(argv))


def _waits_for_flock_on(path: pathlib.Path) -> bool:
    """Whether some process waits for an flock on `path` (a "->" line of /proc/locks)."""
    inode = os.stat(path).st_ino
    with open("/proc/locks") as fh:
        return any("->" in line and "FLOCK" in line and line.split()[6].rsplit(":", 1)[-1] == str(inode)
                   for line in fh)


def _ended_pid() -> int:
    done = subprocess.run([PYTHON, "-c", "import os; print(os.getpid())"], capture_output=True, text=True,
                          check=True)
    return int(done.stdout)


@pytest.mark.parametrize("outer", ["start", "stop"])
def test_supervisors_of_one_directory_take_turns(supervised, monkeypatch, outer):
    """A second supervisor of the same data directory (another process, or
    another state object) that starts while the first is between reading the
    pid file and writing or removing it waits for the first: one child, and
    the pid file names it. Without that, two starts each spawned a child, and
    a stop of a stale pid removed the pid file a concurrent start had just
    written, leaving a server that no stop could reach."""
    supervised.script("silent")
    state = supervised.state
    other = supervisor.SupervisorState(supervised.data_dir)
    state.pid_path.write_text(str(_ended_pid()))  # left by a killed run
    real_argv = supervisor._serve_argv
    inner = {}
    calls = []

    def serve_argv(data_dir=None):
        # The first supervisor, between its read of the pid file and its
        # write (start) or removal (stop) of it: the second one starts now.
        if not calls:
            calls.append(1)
            worker = threading.Thread(target=lambda: inner.update(result=other.start_serve(wait_seconds=0)))
            worker.start()
            inner["thread"] = worker
            assert wait_until(lambda: not worker.is_alive() or _waits_for_flock_on(state.pid_path.parent),
                              timeout=30)
        return real_argv(data_dir)

    monkeypatch.setattr(supervisor, "_serve_argv", serve_argv)
    argv = real_argv(supervised.data_dir)
    try:
        first = state.start_serve(wait_seconds=0) if outer == "start" else state.stop_serve()
        inner["thread"].join(30)
        assert first["action"] == ("starting" if outer == "start" else "stale")
        pid = supervised.pid()
        assert pid is not None and inner["result"]["pid"] == pid
        assert serve_pids(argv) == {pid}
    finally:
        for pid in serve_pids(argv):
            os.kill(pid, signal.SIGKILL)
        if other._child is not None:
            other._child.wait(timeout=5)


@pytest.mark.parametrize("step, healthy_from, action", [
    (-3600.0, None, "starting"),  # stepped back: the wait still ends (it used to wait the hour out)
    (+3600.0, 2, "started"),      # stepped forward: the wait still probes the spawned child
])
def test_wait_for_the_child_ignores_wall_clock_steps(supervised, monkeypatch, step, healthy_from, action):
    supervised.script("exit")
    real_time = time.time
    reads = []

    def stepped_clock():
        reads.append(None)
        if len(reads) > 200:
            raise AssertionError("the start is still waiting on the wall clock")
        return real_time() + (step if len(reads) > 1 else 0.0)

    probes = []

    def probe():
        probes.append(None)
        return healthy_from is not None and len(probes) >= healthy_from

    monkeypatch.setattr(time, "time", stepped_clock)
    monkeypatch.setattr(supervisor, "_check_serve_health", probe)
    monkeypatch.setattr(supervisor, "WAKE_POLL_INTERVAL", 0.01)
    result = supervised.state.start_serve(wait_seconds=0.3 if healthy_from is None else 60)
    assert result["action"] == action
    assert len(probes) >= 2  # the probe before the spawn and at least one after it


@pytest.mark.parametrize("sweeps", [1, 4])
def test_a_pid_file_whose_temporary_is_swept_is_written_again(supervised, monkeypatch, sweeps):
    # A sync run sweeps every "*.tmp" below the data directory, also the pid
    # file's temporary between its write and its rename.
    supervised.script("silent")
    real_replace, seen = os.replace, []

    def replace(src, dst, *a, **kw):
        if str(src).endswith(".tmp") and pathlib.Path(dst) == supervised.state.pid_path:
            seen.append(src)
            if len(seen) <= sweeps:
                os.remove(src)
        return real_replace(src, dst, *a, **kw)

    monkeypatch.setattr(os, "replace", replace)
    supervised.state.start_serve(wait_seconds=0)
    child = supervised.state._child
    assert child is not None and len(seen) == sweeps + 1
    assert supervised.pid() == child.pid
    assert sorted(p.name for p in supervised.state.pid_path.parent.iterdir()) == ["serve.log", "serve.pid"]


def test_a_pid_file_swept_at_every_attempt_still_fails_the_start(supervised, monkeypatch):
    supervised.script("silent")
    real_replace, seen = os.replace, []

    def replace(src, dst, *a, **kw):
        if str(src).endswith(".tmp") and pathlib.Path(dst) == supervised.state.pid_path:
            seen.append(src)
            os.remove(src)
        return real_replace(src, dst, *a, **kw)

    monkeypatch.setattr(os, "replace", replace)
    with pytest.raises(FileNotFoundError):
        supervised.state.start_serve(wait_seconds=0)
    assert len(seen) == 5 and supervised.state._child is None
    assert sorted(p.name for p in supervised.state.pid_path.parent.iterdir()) == ["serve.log"]
    assert wait_until(lambda: not _processes_running(supervisor._serve_argv(supervised.data_dir)))


@pytest.fixture()
def umask_022():
    old = os.umask(0o022)
    yield
    os.umask(old)


def _mode(path) -> int:
    return os.stat(path).st_mode & 0o777


@pytest.mark.parametrize("removed", [False, True])
def test_pid_and_log_files_are_the_users_alone(supervised, umask_022, removed):
    """The log holds the child's output (paths, jobs, failures): neither it nor
    the pid file is readable by others, also when the runner's directory went
    missing after the state was built and a start makes it again."""
    import shutil

    supervised.script("silent")
    runner_dir = supervised.state.pid_path.parent
    if removed:
        shutil.rmtree(runner_dir)
    assert supervised.state.start_serve(wait_seconds=0)["action"] == "starting"
    assert supervised.pid() > 0
    assert [_mode(p) for p in (runner_dir, supervised.state.pid_path, supervised.state.log_path)] == [
        0o700, 0o600, 0o600]
    assert supervised.state.stop_serve()["action"] == "stopped"


def test_a_link_at_the_pid_files_aside_name_is_never_followed(supervised, tmp_path):
    supervised.script("silent")
    victim = tmp_path / "victim"
    victim.write_text("keep")
    runner_dir = supervised.state.pid_path.parent
    link = runner_dir / f"{supervised.state.pid_path.name}.{os.getpid()}.tmp"
    link.symlink_to(victim)
    assert supervised.state.start_serve(wait_seconds=0)["action"] == "starting"
    assert victim.read_text() == "keep" and not link.is_symlink()
    assert supervised.pid() == supervised.state._child.pid
    assert supervised.state.stop_serve()["action"] == "stopped"
