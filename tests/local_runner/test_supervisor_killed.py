"""A supervisor process SIGKILLed part way through a start: the next
supervisor over the same data directory finds the directory's lock free,
takes up a serve child the killed one left through its pid file, and never
has two serve children over one directory."""

from __future__ import annotations

import logging
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from runner_kit import PACKAGE_ROOT, PYTHON, gone, serve_pids, wait_until

# The supervisor of argv[1] (data directory), on port argv[2], with the
# console script beside the interpreter argv[3]; it stops for good at the
# point argv[4] once it has made the file argv[5].
KILLED_START = """
    import os, pathlib, sys, time
    from tallowmere.local_runner import supervisor
    data_dir, port, exe, at, marker = sys.argv[1:6]
    supervisor.SIMULATION_PORT = int(port)
    sys.executable = exe
    state = supervisor.SupervisorState(data_dir)

    def stop_here():
        pathlib.Path(marker).touch()
        time.sleep(600)

    if at == "locked":  # holding the directory's lock, nothing spawned yet
        supervisor._serve_argv = lambda data_dir=None: stop_here()
    elif at == "spawned":  # the child spawned, its pid not yet written anywhere
        import subprocess
        real_popen = subprocess.Popen
        def popen(*args, **kwargs):
            real_popen(*args, **kwargs)
            stop_here()
        subprocess.Popen = popen
    elif at == "renaming":  # the child spawned, its pid in the sibling, not yet renamed
        real_replace = os.replace
        def replace(src, dst, *args, **kwargs):
            if os.fspath(dst) == os.fspath(state.pid_path):
                stop_here()
            return real_replace(src, dst, *args, **kwargs)
        os.replace = replace
    elif at == "waiting":  # the pid file in place, waiting for the child to answer
        probes = []
        def probe(*args, **kwargs):
            probes.append(1)
            if len(probes) > 1:
                stop_here()
            return False
        supervisor._check_serve_health = probe
    state.start_serve(wait_seconds=600)
"""


def kill_supervisor_at(supervised, at: str) -> None:
    """`at`, with "+swept": every "*.tmp" of the data directory is removed
    afterwards, as a sync run sweeps them."""
    at, _, swept = at.partition("+")
    marker = supervised.root / "stopped-here"
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (PACKAGE_ROOT, env.get("PYTHONPATH")) if p)
    child = subprocess.Popen(
        [PYTHON, "-c", textwrap.dedent(KILLED_START), str(supervised.data_dir), str(supervised.port),
         str(supervised.bin_dir / "python"), at, str(marker)],
        env=env, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while not marker.exists():
            assert child.poll() is None, child.stderr.read()
            assert time.monotonic() < deadline
            time.sleep(0.02)
        os.kill(child.pid, signal.SIGKILL)
        child.wait(30)
    finally:
        child.kill()
        child.wait()
        child.stderr.close()
    assert child.returncode == -signal.SIGKILL
    if swept:
        for tmp in supervised.data_dir.rglob("*.tmp"):
            tmp.unlink()


def siblings(state) -> list[str]:
    return [p.name for p in state.pid_path.parent.iterdir() if p.name.endswith(".tmp")]


@pytest.mark.parametrize("at, left_running", [("locked", False), ("renaming", True), ("waiting", True),
                                               ("spawned", True)])
def test_a_supervisor_killed_mid_start_is_followed_by_one_child(supervised, at, left_running):
    supervised.script("silent")
    argv = supervised.sup._serve_argv(supervised.data_dir)
    kill_supervisor_at(supervised, at)
    try:
        left = serve_pids(argv)
        assert len(left) == (1 if left_running else 0)
        state = supervised.state
        # The lock went with the killed process: a start is answered at once.
        done = {}
        starter = threading.Thread(target=lambda: done.update(start=state.start_serve(wait_seconds=0)),
                                   daemon=True)
        starter.start()
        starter.join(30)
        assert done["start"]["action"] == "starting"
        # A child the killed supervisor left is taken up, never joined by a second one.
        pid = supervised.pid()
        assert serve_pids(argv) == {pid} and (pid in left or not left)
        assert state.serve_status()["running"] is True and not siblings(state)
        assert state.stop_serve()["action"] == "stopped"
        assert wait_until(lambda: not serve_pids(argv), timeout=10)
        assert not state.pid_path.exists()
    finally:
        for pid in serve_pids(argv):
            os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize("at, action", [("locked", "not_running"), ("renaming", "stopped"), ("waiting", "stopped"),
                                        ("renaming+swept", "stopped")])
def test_a_stop_after_a_killed_start_reaches_the_child_it_left(supervised, at, action):
    supervised.script("silent")
    argv = supervised.sup._serve_argv(supervised.data_dir)
    kill_supervisor_at(supervised, at)
    try:
        state = supervised.state
        assert state.stop_serve()["action"] == action
        assert wait_until(lambda: not serve_pids(argv), timeout=10)
        assert not state.pid_path.exists() and not siblings(state)
    finally:
        for pid in serve_pids(argv):
            os.kill(pid, signal.SIGKILL)


def test_a_left_sibling_naming_no_serve_child_is_removed_and_not_taken_up(supervised):
    """A killed writer's sibling cut short, or naming a pid since reused by
    another program: removed, and that process is never signalled."""
    supervised.script("silent")
    state = supervised.state
    other = subprocess.Popen([PYTHON, "-c", "import time; time.sleep(60)"])
    try:
        state.pid_path.with_name(state.pid_path.name + ".999999.tmp").write_text(str(other.pid))
        state.pid_path.with_name(state.pid_path.name + ".999998.tmp").write_text("")
        assert state.stop_serve()["action"] == "not_running"
        assert other.poll() is None and not siblings(state) and not state.pid_path.exists()
    finally:
        other.kill()
        other.wait()


def test_of_several_serve_children_nothing_names_the_oldest_is_taken_up(supervised, caplog):
    """No pid file and no sibling: a stop finds this directory's serve
    children by their command line, ends the oldest, and reports the others,
    which it leaves running (not its own to end)."""
    supervised.script("silent")
    state = supervised.state
    argv = supervised.sup._serve_argv(supervised.data_dir)
    procs = []
    try:
        for _ in range(2):
            proc = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True, start_new_session=True)
            procs.append(proc)
            assert proc.stdout.readline().strip() == "silent"  # running the serve command
        with caplog.at_level(logging.WARNING, logger="tallowmere.local_runner.supervisor"):
            assert state.stop_serve()["action"] == "stopped"
        assert wait_until(lambda: serve_pids(argv) == {procs[1].pid}, timeout=10)
        assert f"took up pid {procs[0].pid}, left [{procs[1].pid}]" in caplog.text
        assert not state.pid_path.exists()
    finally:
        for proc in procs:
            proc.kill()
            proc.wait()
            proc.stdout.close()
