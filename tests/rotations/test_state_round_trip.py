"""A live instance's own snapshot restores, whatever rows brought it there,
and the restored instance goes on exactly as the live one: every stateful
catalog rotation, over rows of extreme values (sums that overflow, squares
that overflow, infinities, subnormals, signed zeros, NaN)."""

from __future__ import annotations

import copy
import pathlib
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from catalog_kit import STATEFUL, N, arity, make, same, step  # noqa: E402

EXTREMES = np.array([1e308, -1e308, 1e200, -1e200, 1e154, 1e-310, 0.0, -0.0, np.nan, np.inf, -np.inf,
                     1.0, 2.5, -3.0])
T, AHEAD = 16, 4


@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("name", STATEFUL)
def test_every_snapshot_of_a_live_instance_restores_and_continues_alike(name, seed):
    op = make(name)
    rng = np.random.default_rng(seed)
    panel = rng.choice(EXTREMES, size=(T + AHEAD, arity(op), N))
    panel[:2, :, 0] = 1e308  # two finite rows whose sum overflows
    for t in range(T):
        step(op, list(panel[t]))
        twin = make(name)
        twin.set_state(op.get_state())
        live = copy.deepcopy(op)
        for row in panel[t + 1:t + 1 + AHEAD]:
            np.testing.assert_array_equal(step(twin, list(row)), step(live, list(row)))
        assert same(twin.get_state(), live.get_state())
