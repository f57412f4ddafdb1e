"""The backtest's native steps that give up the interpreter lock, on daemon threads when the program ends."""

from __future__ import annotations

import pytest

from exit_kit import exit_outcomes

_SETUP = """
import numpy as np
from tallowmere._runtime import _backtest_core as core

rng = np.random.default_rng(7)
series = rng.standard_normal(400_000)  # a step of milliseconds: the exit lands inside one
pool = [rng.standard_normal(400_000) for _ in range(2)]


def make():
    return None


def step(state):
    {step}
"""

STEPS = {"correlation": "core.correlation(series, pool, 0)", "mi": "core.mi(series, pool, 252.0, 0)"}


@pytest.mark.parametrize("step", STEPS.values(), ids=list(STEPS))
def test_a_program_that_ends_while_daemon_threads_run_a_backtest_step_exits_cleanly(step):
    assert exit_outcomes(_SETUP.format(step=step)) == [(0, "")] * 3
