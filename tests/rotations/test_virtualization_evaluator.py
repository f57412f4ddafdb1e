"""The virtualization rotations through the operator store and the evaluator:
two batches with the states carried between them continue one batch (the
states carry no "count", so the later batch blanks its warm-up rows again)."""

from __future__ import annotations

import pathlib
import sys

import numpy as np
import pytest

from tallowmere.simulator_engine import formula_runner as fr

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from virtualization_kit import panel, stream  # noqa: E402

from tallowmere.operator_vault import build_default_store

N = 7


def lit(kind, value):
    return {"type": kind, "node": value}


# Literal children in schema order: max_structures, transformation_expression, ...
NODES = {
    "duo_gap_affinity": [lit("int", 5), lit("string", "longitudinal_mean(x, 3)"), lit("int", 6), lit("float", 0.5)],
    "best_n_affine_bundle": [lit("int", 7), lit("string", "longitudinal_zscore(x, 4)"), lit("int", 2), lit("int", 6)],
    "plain_duo_combos": [lit("int", 21), lit("string", "longitudinal_max(x, 3)")],
}


def graph(name):
    return {"type": "rotation", "node": name,
            "children": [{"type": "feature", "node": "x"}, {"type": "feature", "node": "v"}] + NODES[name]}


@pytest.mark.parametrize("name", list(NODES))
def test_two_batches_equal_one_and_the_operator_stepped_by_hand(name):
    space, values, universe = panel(5, T=60, N=N)
    store = build_default_store().with_shape(N_alloc=N)

    def run(rows, states=None):
        ctx = fr.EvaluationContext((space[rows], values[rows]), {"x": 0, "v": 1}, registry=store,
                                   universe=universe[rows])
        return fr.evaluate(graph(name), ctx, states)

    whole, _ = run(slice(None))
    first, states = run(slice(0, 23))
    second, _ = run(slice(23, None), states)
    warm = fr._compute_graph_warmup_rows(graph(name), store)
    np.testing.assert_array_equal(first, whole[:23])
    assert "count" not in states["root"] and np.isnan(second[:warm]).all()
    np.testing.assert_array_equal(second[warm:], whole[23 + warm:])
    assert list(states) == ["root"] and {"head", "slots", "children"} <= set(states["root"])
    assert np.isfinite(whole).mean() > 0.2

    params = dict(zip([p["name"] for p in store.get_entry(name).param_schema if not p["name"].startswith("data")],
                      [n["node"] for n in NODES[name]]))
    op = store.create_instance(name, **params)
    by_hand = stream(op, np.where(universe == 0, np.nan, space), np.where(universe == 0, np.nan, values), universe)
    np.testing.assert_array_equal(whole[warm:], by_hand[warm:])

