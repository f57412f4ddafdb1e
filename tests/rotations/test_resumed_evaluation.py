"""An evaluation split into time batches, each later batch restored from the
states the batch before returned, gives what one uninterrupted evaluation
gives: one stateful rotation of every family, split after its first row,
within its warm-up, just after it, mid-series and before its last row, over
rows with NaN and a slot that leaves the universe, so the saved states carry
NaN and partly filled windows."""

from __future__ import annotations

import pathlib
import sys
import warnings

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from catalog_kit import REQUIRED, STATEFUL, N, arity, make, one_per_module  # noqa: E402
from tallowmere._operator_roster import OPERATOR_ROSTER  # noqa: E402
from tallowmere.operator_vault import build_default_store  # noqa: E402
from tallowmere.simulator_engine import formula_runner as fr  # noqa: E402

T, WINDOW = 14, 4
SPLITS = [1, WINDOW - 2, WINDOW, T // 2, T - 1]
LEAVES = ("a", "b", "c")

_rng = np.random.default_rng(11)
X = _rng.standard_normal((len(LEAVES), T, N)).round(1) + 2.0
X[_rng.random(X.shape) < 0.2] = np.nan
UNIVERSE = np.ones((T, N))
UNIVERSE[3:7, 1] = 0.0
STORE = build_default_store().with_shape(N_alloc=N, A=2)


def graph(name):
    # The window goes in the node's config, so neither run blanks warm-up
    # rows and the batches must match the whole run row for row.
    names = [p["name"] for p in OPERATOR_ROSTER[name]["param_schema"]]
    config = {p["name"]: REQUIRED[p["name"]] for p in OPERATOR_ROSTER[name]["param_schema"]
              if p["name"] in REQUIRED and "default" not in p}
    if "window" in names:
        config["window"] = WINDOW
    leaves = [{"type": "feature", "node": leaf} for leaf in LEAVES[:arity(make(name))]]
    return {"type": "rotation", "node": name, "children": leaves, "config": config}


def evaluate(name, rows, states):
    ctx = fr.EvaluationContext(tuple(x[rows] for x in X), {leaf: i for i, leaf in enumerate(LEAVES)},
                               universe=UNIVERSE[rows], registry=STORE)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        weights, saved = fr.evaluate(graph(name), ctx, states)
    return np.asarray(weights), saved


@pytest.mark.parametrize("name", one_per_module(STATEFUL))
def test_a_resumed_evaluation_goes_on_as_the_uninterrupted_one(name):
    whole, _ = evaluate(name, slice(0, T), None)
    for k in SPLITS:
        _, saved = evaluate(name, slice(0, k), None)
        # Saved states travel as the raw mappings and as checkpoint records.
        for carried in (saved, {key: fr.FunctionState(name, data) for key, data in saved.items()}):
            rest, _ = evaluate(name, slice(k, T), carried)
            np.testing.assert_array_equal(rest, whole[k:], err_msg=f"split at row {k}")
