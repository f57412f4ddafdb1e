"""Collection rotations through the operator store and the evaluator."""

from __future__ import annotations

import pathlib
import sys

import numpy as np

from tallowmere.functions.rotations.collection import fill, quantile, rank, ratio, spread
from tallowmere.operator_vault import build_default_store
from tallowmere.simulator_engine import formula_runner as fr

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from collection_kit import assert_bits_equal, panel, stream  # noqa: E402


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
