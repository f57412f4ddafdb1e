"""``tallowmere serve``: what it refuses before it listens."""

from __future__ import annotations

import asyncio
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
from tallowmere.cli import main


@pytest.mark.parametrize("make", ["file", "fifo", "link to a file"])
def test_a_data_directory_that_is_no_directory_is_refused_before_serving(tmp_path, monkeypatch, capsys, make):
    served = []
    monkeypatch.setattr(uvicorn, "run", lambda app, **kw: served.append(kw))
    path = tmp_path / "data"
    if make == "file":
        path.write_text("x")
    elif make == "fifo":
        os.mkfifo(path)
    else:
        (tmp_path / "target").write_text("x")
        path.symlink_to(tmp_path / "target")
    assert main(["serve", "--port", "5", "--data-dir", str(path)]) == 2
    out, err = capsys.readouterr()
    assert (served, out, err) == ([], "", f"error: the data directory {path} is not a directory\n")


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
