"""Projections that give up the interpreter lock, on daemon threads when the program ends."""

from __future__ import annotations

import pytest

from exit_kit import exit_outcomes

_SETUP = """
import numpy as np
from tallowmere.roster_veil import project_returns, project_weights

ROWS = 200000  # a step of milliseconds: the exit lands inside one, which ends before the exit does
MASK = {{"input_width": 2, "output_width": 4, "pairs": ((0, 2), (1, 0))}}
w = np.random.rand(ROWS, 2)
r = np.random.rand(ROWS, 4)


def make():
    return None


def step(_):
    {step}
"""

STEPS = {"weights": "project_weights(w, MASK)", "returns": "project_returns(w, r, MASK)"}


@pytest.mark.parametrize("step", STEPS.values(), ids=list(STEPS))
def test_a_program_that_ends_while_daemon_threads_project_exits_cleanly(step):
    assert exit_outcomes(_SETUP.format(step=step)) == [(0, "")] * 3
