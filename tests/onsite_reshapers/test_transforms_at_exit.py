"""Row transforms that give up the interpreter lock, on daemon threads when the program ends."""

from __future__ import annotations

import pytest

from exit_kit import exit_outcomes

_SETUP = """
import numpy as np
from tallowmere import _onsite_reshapers as rs

N = {n}  # a step of milliseconds: the exit lands inside one, which ends before the exit does
w = np.random.rand(N)


def make():
    return {make}


def step(t):
    {step}
"""

CASES = {
    "rank": (200000, "rs.LatitudinalRank()", "t(w)"),
    "clip": (200000, "rs.LatitudinalClipTransform(max_limit=0.3)", "t(w)"),
    "liquidity buckets": (200000, "None", "rs._liquidity_bucket_weights(w, w, np.array([0.5, 0.5]), None)"),
}


@pytest.mark.parametrize("n, make, step", CASES.values(), ids=list(CASES))
def test_a_program_that_ends_while_daemon_threads_transform_rows_exits_cleanly(n, make, step):
    assert exit_outcomes(_SETUP.format(n=n, make=make, step=step)) == [(0, "")] * 3
