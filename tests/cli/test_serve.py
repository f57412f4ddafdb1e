"""``tallowmere serve``: what it refuses before it listens."""

from __future__ import annotations

import os
import socket

import pytest
import uvicorn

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


def test_a_port_already_taken_fails_without_saying_it_listens(tmp_path, capsys):
    """The listening line came before the bind: it stood above uvicorn's "address already in use"."""
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        code = main(["serve", "--port", str(port), "--data-dir", str(tmp_path), "--log-level", "critical"])
    out, err = capsys.readouterr()
    assert (code, out) == (3, "")
    assert err.splitlines()[-1] == (f"error: the local server could not start on http://127.0.0.1:{port} "
                                    "(the server's log above says why)")
