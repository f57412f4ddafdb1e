"""File writes that give up the interpreter lock, on daemon threads when the program ends.

These steps also call into Python from native frames that hold Python objects. A thread ended inside one
of those calls is parked where the call is made (unwound, the frames would release their objects without
the lock, a segfault): the last test holds every exit to a clean one."""

from __future__ import annotations

import pytest

from exit_kit import exit_outcomes

_SETUP = """
import itertools
import pathlib
from tallowmere import _onsite_mode_guard as guard
from tallowmere import callbacks

names = itertools.count()


def make():
    return pathlib.Path({folder!r}, str(next(names)))


def step(path):
    {step}
"""

STEPS = {
    "private text": "guard.write_text_private(path, 'x' * 4096)",
    "touch": "guard.touch_private(path)",
    "event line": "callbacks._append_jsonl(path, {'event': 'x' * 4096})",
}


@pytest.mark.parametrize("step", STEPS.values(), ids=list(STEPS))
def test_a_program_that_ends_while_daemon_threads_write_files_exits_cleanly(step, tmp_path):
    outcomes = exit_outcomes(_SETUP.format(folder=str(tmp_path), step=step), runs=5)
    assert [status for status, err in outcomes if status == -6 or "terminate called" in err] == []


def test_a_program_that_ends_while_daemon_threads_call_python_from_native_frames_exits_cleanly(tmp_path):
    # The native step calls pathlib's mkdir, Python code, while its frame holds the path: the exit lands
    # inside that call in most runs (before, 2 of 3 runs ended in a segfault).
    step = "guard.ensure_private_dir(path / 'a' / 'b')"
    assert exit_outcomes(_SETUP.format(folder=str(tmp_path), step=step), runs=8) == [(0, "")] * 8
