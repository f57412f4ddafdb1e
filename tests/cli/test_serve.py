"""``tallowmere serve``: what it refuses before it listens."""

from __future__ import annotations

import os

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
