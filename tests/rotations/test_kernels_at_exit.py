"""Rotation kernels that give up the interpreter lock, on daemon threads when the program ends."""

from __future__ import annotations

import pytest

from exit_kit import exit_outcomes

_STEP = """
import numpy as np
from tallowmere.functions.rotations.latitudinal import normalisation as nm
from tallowmere.functions.rotations.longitudinal import change_tallies as ct
from tallowmere.functions.rotations.longitudinal import deltas as dl
from tallowmere.functions.rotations.longitudinal import quantile as qm
from tallowmere.functions.rotations.longitudinal import span_kernels as sk

N = {n}  # a step of milliseconds: the exit lands inside one, which ends before the exit does


def make():
    op = {op}
    return op, np.random.rand(N), np.empty(N)


def compute(op, x, out, inputs=1):
    op.compute([x] * inputs, [], None, out, N)
"""

CASES = {
    "span window": (200000, "sk.LongitudinalMeanRatio(5, N)", "compute(*state)"),
    "span change": (200000, "sk.LongitudinalPrevChangeValue(5, N)", "compute(*state)"),
    "change tally hook": (200000, "ct.LongitudinalPctChangeStd(5, N)", "state[0]._compute_pct_change(state[1])"),
    "sorted rebuild": (200000, "dl.LongitudinalMedianDelta(5, N)", "state[0]._rebuild_sorted()"),
    "quantile": (200000, "qm.LongitudinalMedian(5, N)", "compute(*state)"),
    "liquidity tiers": (20000, "nm.LatitudinalLiquidityTiers(N, [{'percent': 0.5, 'weight': 0.75}])",
                        "compute(*state, inputs=2)"),
}


@pytest.mark.parametrize("n, op, step", CASES.values(), ids=list(CASES))
def test_a_program_that_ends_while_daemon_threads_step_a_kernel_exits_cleanly(n, op, step):
    setup = _STEP.format(n=n, op=op) + f"\n\ndef step(state):\n    {step}\n"
    assert exit_outcomes(setup) == [(0, "")] * 3
