"""A search builds, steps, snapshots and restores operators for hours: every
catalog rotation, on its ordinary calls and on the calls it refuses, leaves
the references of the rows, the context and the state it was given as they
were (a missing release in native code grows them by one a call)."""

from __future__ import annotations

import pathlib
import sys
import warnings

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from catalog_kit import N, ROTATIONS, Ctx, arity, make  # noqa: E402

ROUNDS = 4


def _cycle(name, rows, ctx, state):
    op = make(name)
    op(*rows, context=ctx)
    op.get_state()
    other = make(name)
    other.set_state(state)
    other(*rows, context=ctx)
    for refused in (lambda: op(*rows, *rows, *rows, context=ctx),
                    lambda: other.set_state({"bogus": rows[0]}),
                    lambda: other(*[np.ones(N + 3)] * len(rows), context=ctx)):
        try:
            refused()
        except Exception:  # each is allowed to refuse; the references are what is checked
            pass


@pytest.mark.parametrize("name", ROTATIONS)
def test_calls_and_refusals_keep_no_references(name):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        op = make(name)
        rows = [np.random.default_rng(0).standard_normal(N) for _ in range(arity(op))]
        ctx = Ctx()
        op(*rows, context=ctx)
        state = op.get_state()
        del op
        _cycle(name, rows, ctx, state)  # first-call caches settle
        watched = [*rows, ctx, ctx.roster_veil, state, *state.values()]
        before = [sys.getrefcount(o) for o in watched]
        for _ in range(ROUNDS):
            _cycle(name, rows, ctx, state)
        after = [sys.getrefcount(o) for o in watched]
    assert after == before
