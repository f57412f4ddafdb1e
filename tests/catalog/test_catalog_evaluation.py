"""Every operator the default store builds, as a graph names it.

Each rotation goes through graph validation and the evaluator with all its
catalog parameters given as literals at their catalog defaults (a parameter
whose default is null takes a value of its own); the parameters with listed
ranges are accepted at their bounds and refused beyond them, by the store and
by the operator's class alike.
"""

from __future__ import annotations

import math
import types

import numpy as np
import pytest

from tallowmere._operator_roster import OPERATOR_ROSTER
from tallowmere._runtime.filter_entries import add_filter_entries
from tallowmere.operator_vault import build_default_store
from tallowmere.simulator_engine import dag_inspector as di
from tallowmere.simulator_engine import formula_runner
from tallowmere.simulator_engine._types import ExpressionType

T, N = 40, 6
REQUIRED = {"window": 5, "transformation_expression": "longitudinal_mean(x, 3)", "max_structures": N * (N - 1) // 2}
# Values for the parameters whose catalog default is null.
NULL_FILL = {"int": 3, "float": 0.2, "limit": 1.0, "limit_neg": 1.0, "limit_pos": 1.0, "threshold": 0.0,
             "max_group": 2.0}
# decimal_places defaults to 0, which graph validation refuses as no positive
# integer; tiers is a list of tiers that the catalog types as a float.
NOT_AS_GRAPHS = {"numerical_round", "latitudinal_liquidity_tiers"}

STORE = add_filter_entries(build_default_store().with_shape(N_alloc=N, A=2))
ROTATIONS = [n for n in STORE.list_by_function_type("rotation")
             if STORE.get_entry(n).factory is not None and n not in NOT_AS_GRAPHS]


def literal_value(p):
    if p["name"] in REQUIRED:
        return REQUIRED[p["name"]]
    if p["default"] is None:
        return NULL_FILL.get(p["name"], NULL_FILL[p["type"]])
    return p["default"]


def graph(name):
    data = [p for p in STORE.get_entry(name).param_schema if p["type"] == "data"]
    children = [{"type": "feature", "node": f"f{i % 2}"} for i in range(len(data))]
    if name.startswith("collection_"):
        children[-1] = {"type": "feature", "node": "group"}
    children += [{"type": p["type"], "node": literal_value(p)} for p in OPERATOR_ROSTER[name]["param_schema"]]
    return {"type": "rotation", "node": name, "children": children}


@pytest.fixture(scope="module")
def features():
    rng = np.random.default_rng(11)
    f0 = rng.normal(size=(T, N)) * 2.0
    f0[rng.random((T, N)) < 0.05] = np.nan
    return {"f0": f0, "f1": np.abs(rng.normal(size=(T, N))) + 0.5, "group": np.floor(rng.random((T, N)) * 2.0)}


def test_every_built_rotation_validates_and_evaluates_at_its_defaults(features):
    assert len(ROTATIONS) == 406
    charter = types.SimpleNamespace(max_depth=8, max_node_count=40, buffer_duration_minutes=240)
    inspector = di.DagInspector(STORE, set(features), {"mean"},
                                di.ValidatorConfig(charter, {"sharpe": "float"}, ["gross_returns"]))
    columns = {k: i for i, k in enumerate(features)}
    for name in ROTATIONS:
        g = graph(name)
        assert inspector.validate(g, ExpressionType.SIGNAL) is g
        ctx = formula_runner.EvaluationContext(tuple(features.values()), columns, registry=STORE)
        weights = np.asarray(formula_runner.evaluate(g, ctx, None)[0])
        assert weights.shape == (T, N) and weights.dtype == np.float64, name


# (operator, parameter): every parameter of the catalog that lists a range.
RANGED = [(n, p) for n, e in OPERATOR_ROSTER.items() for p in e["param_schema"] if "min" in p or "max" in p]


def beyond(p, bound):
    if p["type"] == "int":
        return p[bound] - 1 if bound == "min" else p[bound] + 1
    return math.nextafter(p[bound], -math.inf if bound == "min" else math.inf)


@pytest.mark.parametrize("name, param", RANGED, ids=[f"{n}.{p['name']}" for n, p in RANGED])
def test_listed_ranges_hold_for_store_and_class(name, param):
    # One slot: best_n_affine_bundle takes no fewer structures than slots, so
    # its max_structures reaches the listed minimum 1 only there.
    store = STORE.with_shape(N_alloc=1)
    base = {p["name"]: literal_value(p) for p in OPERATOR_ROSTER[name]["param_schema"] if "default" not in p}
    cls = store.get_entry(name).factory
    for bound in ("min", "max"):
        if bound not in param:
            continue
        at = dict(base, **{param["name"]: param[bound]})
        store.create_instance(name, **at)
        cls(N_alloc=1, **at)
        out = dict(base, **{param["name"]: beyond(param, bound)})
        with pytest.raises(ValueError):
            store.create_instance(name, **out)
        with pytest.raises(ValueError):
            cls(N_alloc=1, **out)
