"""Reduction code that gives up the interpreter lock, on daemon threads when the program ends."""

from __future__ import annotations

import pytest

from exit_kit import exit_outcomes

_SETUP = """
import itertools
import os
from tallowmere.functions.reductions import _ringsum
from tallowmere.functions.reductions.scaled_by_churn import ScaledByChurnReduction

data = bytes(1 << 21)  # a step of milliseconds: the exit lands inside one, which ends before the exit does
names = itertools.count()


def make():
    return ScaledByChurnReduction(3, False, 1000, 2), os.path.join({folder!r}, str(next(names)))


def step(state):
    {step}
"""

STEPS = {"ringsum": "_ringsum._ringsum(data)", "checkpoint": "state[0].checkpoint(state[1])",
         "recover": "state[0].checkpoint(state[1]); state[0].recover(state[1])"}


@pytest.mark.parametrize("step", STEPS.values(), ids=list(STEPS))
def test_a_program_that_ends_while_daemon_threads_reduce_exits_cleanly(step, tmp_path):
    assert exit_outcomes(_SETUP.format(folder=str(tmp_path), step=step)) == [(0, "")] * 3
