"""Shared set-up of the virtualization benchmarks: operators brought to a
full history once, then timed over further rows through the rotation call
contract ("contract") and through their structure hook alone ("hook": the
history append, the correlation scan and the structures, without the child
rotations and the mapping back). Figures are per row, medians of
interleaved rounds (bench/_interleave.py)."""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _interleave import Ctx, medians  # noqa: E402

ROWS = 8  # timed rows per run, after the history is full


def factor_panel(T, N, seed=0):
    """A space input that a few common factors drive, and a structure input."""
    rng = np.random.default_rng(seed)
    common = rng.normal(size=(T, 3)).cumsum(axis=0)
    space = common @ rng.normal(size=(3, N)) + rng.normal(size=(T, N))
    space[rng.random((T, N)) < 0.01] = np.nan
    return space, rng.normal(size=(T, N))


def runners(make, space, values, warm):
    """(contract, hook): each run restores the state after `warm` rows and
    steps ROWS more."""
    T, N = space.shape
    ctx = Ctx(np.ones((T, N), np.uint8))
    op = make()
    for t in range(warm):
        ctx.current_day_index = t
        op(space[t], values[t], context=ctx)
    state = op.get_state()
    masks = [np.isnan(space[t]).astype(np.uint8) for t in range(T)]
    clear = np.zeros(N, np.uint8)

    def contract():
        o = make()
        o.set_state(state)
        for t in range(warm, warm + ROWS):
            ctx.current_day_index = t
            o(space[t], values[t], context=ctx)

    def hook():
        o = make()
        o.set_state(state)
        for t in range(warm, warm + ROWS):
            o._refresh_active_structures(space[t], [values[t]], [masks[t], clear], clear, N)
    return contract, hook


def refused(make, space, values, warm):
    """The error a full row raises, or None."""
    try:
        runners(make, space, values, warm + 1)
    except ValueError as exc:
        return str(exc)
    return None


def per_row_ms(candidates, rows, rounds=5):
    return {k: v / rows * 1e3 for k, v in medians(candidates, rounds=rounds).items()}
