"""The cross-sectional rank stand-in against the evaluator's simple-rank shortcut."""

from __future__ import annotations

import math

import numpy as np
import pytest

from tallowmere.functions.rotations.latitudinal.rank import LatitudinalRank
from tallowmere.operator_vault import build_default_store
from tallowmere.simulator_engine import formula_runner as fr

NAN = math.nan


class Ctx:
    def __init__(self, universe):
        self.roster_veil = universe
        self.current_day_index = 0


def rows(matrix, universe=None):
    """The operator called once per row, as the row loop calls it."""
    m = np.asarray(matrix, dtype=np.float64)
    u = np.ones(m.shape, np.uint8) if universe is None else np.asarray(universe, np.uint8)
    op = LatitudinalRank(N_alloc=m.shape[1])
    ctx = Ctx(u)
    out = []
    for t in range(m.shape[0]):
        ctx.current_day_index = t
        out.append(np.array(op(m[t], context=ctx)))
    return np.array(out)


@pytest.mark.parametrize("row, want", [
    ([3.0, NAN, 1.0, 2.0], [1.0, NAN, 0.0, 0.5]),
    ([NAN, 7.0, NAN], [NAN, 0.5, NAN]),
    ([NAN, NAN], [NAN, NAN]),
    ([4.0], [0.5]),
    ([2.0, 2.0, 1.0], [0.75, 0.75, 0.0]),
    ([0.0, -0.0, 5.0, np.inf], [0.25, 0.25, 1.0, NAN]),  # infinite input is missing; equal values share a position
])
def test_rows(row, want):
    np.testing.assert_array_equal(rows([row])[0], want)


def test_slots_outside_the_universe_do_not_count():
    got = rows([[3.0, 1.0, 2.0]], universe=[[1, 0, 1]])[0]
    np.testing.assert_array_equal(got, [1.0, NAN, 0.0])


def test_stand_in_agrees_with_the_shortcut_through_the_store():
    rng = np.random.default_rng(9)
    T, N = 40, 7
    x = rng.normal(size=(T, N))
    x[rng.random((T, N)) < 0.15] = NAN
    universe = np.ones((T, N))
    universe[:10, 2] = 0.0
    store = build_default_store("rotation").with_shape(N_alloc=N)
    graph = {"type": "rotation", "node": "latitudinal_rank", "children": [{"type": "feature", "node": "x"}]}
    ctx = fr.EvaluationContext((x,), {"x": 0}, registry=store, universe=universe)
    assert fr._can_use_simple_rank_fast_path(graph, ctx, None)  # the store carries no replacement factory
    shortcut = fr._evaluate_simple_rank_fast(graph, ctx)
    np.testing.assert_array_equal(np.asarray(fr.evaluate(graph, ctx)), shortcut)
    np.testing.assert_array_equal(rows(np.where(universe == 0, NAN, x), universe), shortcut)


def test_ties_fall_back_to_the_operator():
    x = np.array([[1.0, 1.0, 3.0], [2.0, 1.0, 3.0]])
    store = build_default_store("rotation").with_shape(N_alloc=3)
    graph = {"type": "rotation", "node": "latitudinal_rank", "children": [{"type": "feature", "node": "x"}]}
    ctx = fr.EvaluationContext((x,), {"x": 0}, registry=store)
    assert fr._evaluate_simple_rank_fast(graph, ctx) is None
    np.testing.assert_array_equal(np.asarray(fr.evaluate(graph, ctx)), [[0.25, 0.25, 1.0], [0.5, 0.0, 1.0]])
