"""The host operator modules through the operator store and the evaluator:
one graph per module, on the native lane and off it, against the whole-matrix
references of the universe-masked features."""

from __future__ import annotations

import pathlib
import sys

import numpy as np
import pytest

from tallowmere.operator_vault import build_default_store
from tallowmere.simulator_engine import formula_runner as fr

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from collection_kit import Rising, assert_bits_equal, panel, reference  # noqa: E402
from host_kit import assert_close  # noqa: E402


def rot(name, *children):
    return {"type": "rotation", "node": name, "children": list(children)}


def feat(name):
    return {"type": "feature", "node": name}


def lit(value):
    return {"type": "float", "node": value}


# (operator, its inputs among x, y, g, the literal parameters in schema order)
GRAPHS = [
    ("latitudinal_resize_long_short", "x", {"scaledsize_long": 1.5, "scaledsize_short": 0.5}),
    ("latitudinal_percentile_linear", "x", {"percentile": 0.3}),
    ("latitudinal_median_ratio", "x", {}),
    ("latitudinal_median_delta", "x", {}),
    ("latitudinal_amgm_rank_delta", "xy", {}),
    ("latitudinal_zscore", "x", {}),
    ("latitudinal_regression_error", "xy", {}),
    ("collection_clip_percentile_linear_greater", "xg", {"p": 0.8}),
    ("collection_skewness", "xg", {}),
    ("collection_demean", "xg", {}),
    ("collection_regression_beta", "xyg", {}),
]


@pytest.fixture(scope="module")
def era():
    x, y, g, universe = panel(31, T=40, N=23)
    g[np.isinf(g)] = np.nan
    store = build_default_store("rotation").with_shape(N_alloc=x.shape[1])
    return {"x": x, "y": y, "g": g, "universe": universe, "store": store}


def evaluate(era, graph, lane=True):
    ctx = fr.EvaluationContext((era["x"], era["y"], era["g"]), {"x": 0, "y": 1, "g": 2}, registry=era["store"],
                               universe=era["universe"])
    if not lane:
        ctx._native_rotation_lane = False
    weights, states = fr.evaluate(graph, ctx)
    assert states == {}
    return np.asarray(weights)


@pytest.mark.parametrize("name, inputs, params", GRAPHS, ids=[g[0] for g in GRAPHS])
def test_module_through_store_and_evaluator(era, name, inputs, params):
    graph = rot(name, *map(feat, inputs), *map(lit, params.values()))
    got = evaluate(era, graph)
    assert_bits_equal(evaluate(era, graph, lane=False), got)
    universe = era["universe"]
    veiled = [np.where(universe == 0, np.nan, era[k]) for k in inputs]
    op = era["store"].create_instance(name, **params)
    want = (reference(op, *veiled, universe=universe) if name.startswith("collection_")
            else op.batch_reference(*veiled, universe=universe))
    assert np.isfinite(got).sum() > got.size // 10
    assert_close(got, want)


def test_nested_graph_in_two_batches(era):
    """zscore(regression_error(demean(x, g), y, g)) and its batches."""
    graph = rot("latitudinal_zscore",
                rot("collection_regression_error", rot("collection_demean", feat("x"), feat("g")), feat("y"),
                    feat("g")))
    whole = evaluate(era, graph)
    half = {k: era[k][:17] for k in ("x", "y", "g", "universe")}
    rest = {k: era[k][17:] for k in ("x", "y", "g", "universe")}
    parts = [evaluate({**part, "store": era["store"]}, graph) for part in (half, rest)]
    assert_bits_equal(np.vstack(parts), whole)
    assert np.isfinite(whole).sum() > whole.size // 4


def test_the_catalog_store_has_the_rotations_and_the_simulation_store_the_transforms(era):
    import importlib

    from tallowmere import _onsite_reshapers as reshapers
    from tallowmere.functions.rotations.latitudinal import fill, normalize, rank

    # the module itself: onboarding rebinds the package attribute to its entry function
    simulation = importlib.import_module("tallowmere.rehearse_alpha")._build_obfuscated_store(None)
    for name, rotation, transform in (("latitudinal_demean", normalize.LatitudinalDemean, reshapers.LatitudinalDemean),
                                      ("latitudinal_resize", fill.LatitudinalResize, reshapers.LatitudinalResize),
                                      ("latitudinal_rank", rank.LatitudinalRank, reshapers.LatitudinalRank)):
        assert era["store"].get_entry(name).factory is rotation
        assert simulation.get_entry(name).factory is transform


@pytest.mark.parametrize("how", ["property", "float conversion"])
@pytest.mark.parametrize("module, cls, attr, start, step", [
    ("latitudinal.quantile", "LatitudinalPercentileLinear", "_q", 0.0, 0.15),
    ("latitudinal.fill", "LatitudinalResizeLongShort", "_scaledsize_short", 1.0, 1.0),
    ("collection.clip", "CollectionClipBySide", "_max_limit_long", 0.05, 0.05),
    ("collection.clip", "CollectionLimitExtremeStd", "_k", 0.0, 0.25),
])
def test_a_parameter_read_otherwise_at_each_row_gives_the_same_rows_in_either_lane(module, cls, attr, start, step,
                                                                                   how):
    # compute reads its parameters at every row; the kernel lane read them
    # once for the whole evaluation.
    import importlib

    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "simulator_engine"))
    from evaluator_kit import Entry, TestRegistry

    base = getattr(importlib.import_module(f"tallowmere.functions.rotations.{module}"), cls)

    def make(**_):
        if how == "property":
            rising = Rising(start, step)
            return type("Rising" + cls, (base,), {attr: property(lambda self: float(rising),
                                                                 lambda self, v: None)})(N_alloc=4)
        op = base(N_alloc=4)
        setattr(op, attr, Rising(start, step))
        return op

    x = np.linspace(-2.0, 2.0, 24).reshape(6, 4)
    g = np.tile([1.0, 1.0, 2.0, 2.0], (6, 1))
    node = rot("op", feat("x"), feat("g")) if base.arity == 2 else rot("op", feat("x"))
    rows = []
    for lane in (True, False):
        ctx = fr.EvaluationContext((x, g), {"x": 0, "g": 1}, universe=np.ones_like(x),
                                   registry=TestRegistry([Entry("op", "rotation", make)]))
        ctx._native_rotation_lane = lane
        ctx._collect_node_outputs = True
        rows.append(fr.evaluate(node, ctx).node_outputs["root"])
    assert np.isfinite(rows[1]).sum() >= 12
    assert_bits_equal(rows[0], rows[1])


def test_a_kind_read_otherwise_at_each_row_gives_the_same_rows_in_either_lane():
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "simulator_engine"))
    from evaluator_kit import Entry, TestRegistry
    from tallowmere.functions.rotations.latitudinal import quantile

    kinds = (quantile.LatitudinalMedian._which, quantile.LatitudinalPercentileNearest._which)
    reads = iter(range(1000))
    alternating = type("Alternating", (quantile.LatitudinalPercentileNearest,),
                       {"_which": property(lambda self: kinds[next(reads) % 2])})
    x = np.linspace(-2.0, 2.0, 24).reshape(6, 4)
    rows = []
    for lane in (True, False):
        ctx = fr.EvaluationContext((x,), {"x": 0}, universe=np.ones_like(x),
                                   registry=TestRegistry([Entry("op", "rotation",
                                                                lambda **_: alternating(N_alloc=4, percentile=0.1))]))
        ctx._native_rotation_lane = lane
        ctx._collect_node_outputs = True
        rows.append(fr.evaluate(rot("op", feat("x")), ctx).node_outputs["root"])
    assert_bits_equal(rows[0], rows[1])
