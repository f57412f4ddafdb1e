"""Commands that print a path whose bytes are no UTF-8 (its text holds lone
surrogates), on the strict output streams of a UTF-8 locale."""

from __future__ import annotations

import io
import os
import sys

import pytest
import uvicorn

from tallowmere.cli import main


def strict_stream() -> io.TextIOWrapper:
    # What a UTF-8 locale other than C gives: surrogates are refused.
    return io.TextIOWrapper(io.BytesIO(), encoding="utf-8", errors="strict", write_through=True)


def written(stream: io.TextIOWrapper) -> str:
    return stream.buffer.getvalue().decode("utf-8")


@pytest.mark.parametrize("command, code, out_line, err_line", [
    (["db", "migrate", "--from", "{d}/\udcff.db", "--to", "dbname=x"], 1,
     "Migrating {d}/\\xff.db -> dbname=x", "error: Source sqlite database not found: {d}/"),
    (["serve", "--port", "5", "--data-dir", "{d}/\udcff"], 0,
     "tallowmere local server listening on http://127.0.0.1:5 (data directory {d}/\\xff)", None),
])
def test_a_path_of_undecodable_bytes_is_printed_escaped(tmp_path, monkeypatch, command, code, out_line, err_line):
    monkeypatch.setattr(uvicorn.Server, "run", lambda server, sockets=None: server.announce())
    monkeypatch.delenv("TALLOWMERE_DB_URL", raising=False)
    out, err = strict_stream(), strict_stream()
    monkeypatch.setattr(sys, "stdout", out)
    monkeypatch.setattr(sys, "stderr", err)
    d = os.fspath(tmp_path)
    assert main([arg.format(d=d) for arg in command]) == code
    assert written(out).splitlines()[0] == out_line.format(d=d)
    if err_line is not None:
        assert [line[:len(err_line.format(d=d))] for line in written(err).splitlines()] == [err_line.format(d=d)]
