"""Collection rotations through the operator store and the evaluator."""

from __future__ import annotations

import pathlib
import sys

import numpy as np
import pytest

from tallowmere.functions.rotations.collection import fill, quantile, rank, ratio, spread
from tallowmere.operator_vault import build_default_store
from tallowmere.simulator_engine import formula_runner as fr

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from collection_kit import Rising, assert_bits_equal, panel, stream  # noqa: E402


def rot(name, *children):
    return {"type": "rotation", "node": name, "children": list(children)}


def feat(name):
    return {"type": "feature", "node": name}


def graph():
    """amgm_rank_delta(median_delta(fill_median(x, g), g), percentile_linear(x, g, 0.3), g) over ranks and ratios."""
    filled = rot("collection_fill_median", feat("x"), feat("g"))
    return rot("collection_std_ratio",
               rot("collection_amgm_rank_delta",
                   rot("collection_median_delta", filled, feat("g")),
                   rot("collection_percentile_linear", feat("y"), feat("g"), {"type": "float", "node": 0.3}),
                   feat("g")),
               rot("collection_resize", feat("g"), feat("g"), {"type": "float", "node": 2.0}))


def test_graph_in_two_batches_equals_one_and_the_rows():
    x, y, g, universe = panel(12, T=40, N=23)
    x[np.isinf(x)] = np.nan
    g[np.isinf(g)] = np.nan
    store = build_default_store("rotation").with_shape(N_alloc=x.shape[1])

    def run(rows, states=None):
        ctx = fr.EvaluationContext((x[rows], y[rows], g[rows]), {"x": 0, "y": 1, "g": 2}, registry=store,
                                   universe=universe[rows])
        return fr.evaluate(graph(), ctx, states)

    whole, whole_states = run(slice(None))
    first, states = run(slice(0, 17))
    second, _ = run(slice(17, None), states)
    assert whole_states == states == {}  # nothing is carried: every row stands alone
    assert_bits_equal(np.vstack([first, second]), whole)
    assert np.isfinite(whole).sum() > whole.size // 5

    # the same operators stepped by hand, row by row
    n = x.shape[1]
    inside = dict(universe=universe)
    x_in = np.where(universe == 0, np.nan, x)
    y_in = np.where(universe == 0, np.nan, y)
    g_in = np.where(universe == 0, np.nan, g)
    filled = stream(fill.CollectionFillMedian(n), x_in, g_in, **inside)
    delta = stream(spread.CollectionMedianDelta(n), filled, g_in, **inside)
    pct = stream(quantile.CollectionPercentileLinear(n, 0.3), y_in, g_in, **inside)
    amgm = stream(rank.CollectionAmgmRankDelta(n), delta, pct, g_in, **inside)
    sizes = stream(fill.CollectionResize(n, 2.0), g_in, g_in, **inside)
    assert_bits_equal(whole, stream(ratio.CollectionStdRatio(n), amgm, sizes, **inside))


def _rising_property(cls, attr, start, step):
    rising = Rising(start, step)
    return type("Rising" + cls.__name__, (cls,), {attr: property(lambda self: float(rising), lambda self, v: None)})


def _rows_in_both_lanes(make, low=-2.0):
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "simulator_engine"))
    from evaluator_kit import Entry, TestRegistry

    x = np.linspace(low, low + 4.0, 24).reshape(6, 4)
    x[::2, 1] = np.nan
    g = np.tile([1.0, 1.0, 2.0, 2.0], (6, 1))
    rows = []
    for lane in (True, False):
        ctx = fr.EvaluationContext((x, g), {"x": 0, "g": 1}, universe=np.ones_like(x),
                                   registry=TestRegistry([Entry("op", "rotation", lambda **_: make())]))
        ctx._native_rotation_lane = lane
        ctx._collect_node_outputs = True
        rows.append(fr.evaluate(rot("op", feat("x"), feat("g")), ctx).node_outputs["root"])
    return rows


@pytest.mark.parametrize("how", ["property", "float conversion"])
@pytest.mark.parametrize("cls, attr, start, step", [
    (quantile.CollectionPercentileLinear, "_q", 0.0, 0.15),
    (quantile.CollectionPercentileNearest, "_q", 0.0, 0.15),
    (fill.CollectionResize, "_scaledsize", 1.0, 1.0),
    (fill.CollectionResizeLongShort, "_scaledsize_short", 1.0, 1.0),
    (fill.CollectionFillInputMatrix, "_max_group", 1.0, 1.0),
])
def test_a_parameter_read_otherwise_at_each_row_gives_the_same_rows_in_either_lane(cls, attr, start, step, how):
    # compute reads its parameter at every row; the kernel lane read it once
    # for the whole evaluation.
    def make():
        if how == "property":
            return _rising_property(cls, attr, start, step)(N_alloc=4)
        op = cls(N_alloc=4)
        setattr(op, attr, Rising(start, step))
        return op

    assert_bits_equal(*_rows_in_both_lanes(make))


def test_a_kind_read_otherwise_at_each_row_gives_the_same_rows_in_either_lane():
    kinds = (ratio.CollectionMedianRatio._which, ratio.CollectionMeanMedianRatio._which)
    reads = iter(range(1000))
    alternating = type("Alternating", (ratio.CollectionMedianRatio,),
                       {"_which": property(lambda self: kinds[next(reads) % 2])})
    rows = _rows_in_both_lanes(lambda: alternating(N_alloc=4), low=1.0)
    assert np.isfinite(rows[1]).sum() >= 20
    assert_bits_equal(*rows)
