"""File writes that give up the interpreter lock, on daemon threads when the program ends.

These steps also call into Python from native frames that hold Python objects; a thread ended inside one
of those calls can still crash the exit (a fault of its own), so what is asserted here is that no exit
aborts from a lock-release scope."""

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
