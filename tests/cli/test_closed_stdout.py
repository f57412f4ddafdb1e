"""A command whose stdout's reader has gone (`tallowmere ... | head`)."""

from __future__ import annotations

import os
import sys

import pytest

from tallowmere.cli import EXIT_STDOUT_LOST, main


@pytest.mark.parametrize("buffering", [1, -1], ids=["line-buffered", "block-buffered"])
@pytest.mark.parametrize("command", [
    ["db", "migrate", "--from", "{tmp}/missing.db", "--to", "dbname=x"],  # its first line, before the migration
    ["local", "stop"],
])
def test_a_closed_stdout_ends_the_command_as_sigpipe_would_without_a_traceback(tmp_path, monkeypatch, buffering,
                                                                                command):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("TALLOWMERE_DB_URL", raising=False)
    read_end, write_end = os.pipe()
    os.close(read_end)  # every write into the pipe fails with EPIPE
    with os.fdopen(write_end, "w", buffering=buffering, encoding="utf-8") as stream:
        # Set here, not in a fixture: the test's own output capture replaces sys.stdout for the call.
        monkeypatch.setattr(sys, "stdout", stream)
        try:
            assert main([arg.format(tmp=tmp_path) for arg in command]) == EXIT_STDOUT_LOST
            stream.flush()  # the interpreter's last flush: what the buffer held goes nowhere
        finally:
            monkeypatch.setattr(sys, "stdout", sys.__stdout__)


@pytest.mark.parametrize("command", [
    ["db", "migrate", "--from", "{tmp}/missing.db", "--to", "dbname=x"],
    ["local", "stop"],
])
def test_a_stdout_that_takes_no_more_ends_with_one_line_not_a_traceback(tmp_path, monkeypatch, capsys, command):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("TALLOWMERE_DB_URL", raising=False)
    with open("/dev/full", "w", encoding="utf-8") as stream:  # every write fails with ENOSPC
        monkeypatch.setattr(sys, "stdout", stream)
        try:
            assert main([arg.format(tmp=tmp_path) for arg in command]) == 1
            stream.flush()
        finally:
            monkeypatch.setattr(sys, "stdout", sys.__stdout__)
    err = capsys.readouterr().err
    assert "error: the output could not be written (No space left on device)" in err
    assert "Traceback" not in err


def test_an_oserror_of_the_command_itself_is_not_taken_for_stdout(monkeypatch):
    import argparse

    def handler(args):
        raise PermissionError(13, "Permission denied")

    parser = argparse.ArgumentParser()
    parser.set_defaults(handler=handler)
    monkeypatch.setattr("tallowmere.cli.build_parser", lambda: parser)
    with pytest.raises(PermissionError):
        main([])
