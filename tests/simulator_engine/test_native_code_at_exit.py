"""The evaluator's whole-matrix shortcuts that give up the interpreter lock, on daemon threads when the program ends."""

from __future__ import annotations

import pytest

from exit_kit import exit_outcomes

_SETUP = """
import numpy as np
from tallowmere.simulator_engine import formula_runner as fr

T, N = 4, 20000  # a step of milliseconds: the exit lands inside one, which ends before the exit does
x = np.random.rand(T, N)
universe = np.ones((T, N))


class Ctx:
    features = [x]
    feature_index = {{"f0": 0}}
    universe = universe
    registry = None
    useful_signals = {{}}
    transform_pipeline = []
    metaparameters = {{}}
    registers = None


def make():
    return {make}


def step(state):
    {step}
"""

CASES = {
    "rank": ("Ctx()", "fr._evaluate_simple_rank_fast({'type': 'rotation', 'node': 'latitudinal_rank', "
             "'children': [{'type': 'feature', 'node': 'f0'}]}, state)"),
    "roster veil": ("Ctx()", "fr._evaluate_leaf_fast({'type': 'feature', 'node': 'f0'}, state)"),
}


@pytest.mark.parametrize("make, step", CASES.values(), ids=list(CASES))
def test_a_program_that_ends_while_daemon_threads_evaluate_exits_cleanly(make, step):
    assert exit_outcomes(_SETUP.format(make=make, step=step)) == [(0, "")] * 3
