"""A command whose stdout's reader has gone (`tallowmere ... | head`)."""

from __future__ import annotations

import copy
import io
import os
import sys

import pytest

from disk_kit import failing_output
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


def run_cli(args, home, stdout, extra_env, **popen):
    """The command as the shell runs it: a child with its stdout on `stdout`."""
    import subprocess

    import tallowmere

    package_root = os.path.dirname(os.path.dirname(os.path.abspath(tallowmere.__file__)))
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONUNBUFFERED", "TALLOWMERE_DB_URL")}
    env.update(HOME=str(home), PYTHONPATH=os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p),
               **extra_env)
    return subprocess.run([sys.executable, "-m", "tallowmere.cli", *args], stdin=subprocess.DEVNULL, stdout=stdout,
                          stderr=subprocess.PIPE, text=True, env=env, timeout=120, **popen)


@pytest.mark.parametrize("extra_env", [{}, {"PYTHONUNBUFFERED": "1"}], ids=["buffered", "unbuffered"])
@pytest.mark.parametrize("command", [
    ["db", "migrate", "--from", "{tmp}/missing.db", "--to", "dbname=x"],
    ["local", "stop"],
])
def test_a_full_stdout_of_the_real_command_is_one_line_whatever_its_buffering(tmp_path, extra_env, command):
    """An unbuffered stdout (python -u, PYTHONUNBUFFERED) holds no failed
    write to flush again, so the failure was taken for the command's own."""
    with open("/dev/full", "w") as full:
        out = run_cli([arg.format(tmp=tmp_path) for arg in command], tmp_path, full, extra_env)
    assert (out.returncode, out.stderr.splitlines()[-1:]) == (
        1, ["error: the output could not be written (No space left on device)"]), out.stderr
    assert "Traceback" not in out.stderr


@pytest.mark.parametrize("command, code, err", [
    (["db", "migrate", "--from", "{tmp}/missing.db", "--to", "dbname=x"], 1,
     "error: Source sqlite database not found: {tmp}/missing.db\n"),
    (["local", "stop"], 0, ""),
])
def test_a_command_started_with_stdout_closed_writes_nothing_and_goes_on(tmp_path, command, code, err):
    """`tallowmere ... >&-`: the interpreter has no sys.stdout, and print() writes nothing."""
    import subprocess

    out = run_cli([arg.format(tmp=tmp_path) for arg in command], tmp_path, subprocess.DEVNULL, {},
                  preexec_fn=lambda: os.close(1))
    assert (out.returncode, out.stderr) == (code, err.format(tmp=tmp_path))


@pytest.mark.parametrize("extra_env", [{}, {"PYTHONUNBUFFERED": "1"}], ids=["buffered", "unbuffered"])
@pytest.mark.parametrize("stdout, code, err", [
    ("closed pipe", EXIT_STDOUT_LOST, ""),
    ("/dev/full", 1, "error: the output could not be written (No space left on device)\n"),
])
@pytest.mark.parametrize("command", [["--help"], ["--version"], ["db", "migrate", "-h"]])
def test_help_and_version_whose_output_fails_end_as_any_command(tmp_path, extra_env, stdout, code, err, command):
    """Their write's error was dropped (exit 0) or met only at the interpreter's last flush (exit 120)."""
    with failing_output(stdout) as target:
        out = run_cli(command, tmp_path, target, extra_env)
    assert (out.returncode, out.stderr) == (code, err)


@pytest.mark.parametrize("command, code, out", [
    (["db", "migrate", "--from", "{tmp}/missing.db", "--to", "dbname=x"], 1,
     "Migrating {tmp}/missing.db -> dbname=x\n"),
    (["db", "migrate", "--bogus"], 2, ""),
])
def test_a_command_started_with_stderr_closed_keeps_its_errors_out_of_stdout(tmp_path, command, code, out):
    """`tallowmere ... 2>&-`: print(file=sys.stderr) with no sys.stderr writes to stdout."""
    import subprocess

    done = run_cli([arg.format(tmp=tmp_path) for arg in command], tmp_path, subprocess.PIPE, {},
                   preexec_fn=lambda: os.close(2))
    assert (done.returncode, done.stdout) == (code, out.format(tmp=tmp_path))


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy], ids=["copy", "deepcopy"])
def test_the_watched_stdout_copies_without_recursing(copier):
    # Code run by a command may copy sys.stdout; the copy is built before its
    # fields are, and its attribute lookups must not chase a missing stream.
    from tallowmere.cli import WatchedStdout

    watched = WatchedStdout(io.StringIO())
    watched.write("kept")
    twin = copier(watched)
    assert type(twin) is WatchedStdout and twin.failure is None and twin.getvalue() == "kept"
    with pytest.raises(AttributeError):
        WatchedStdout.__new__(WatchedStdout).stream
