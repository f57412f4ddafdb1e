"""evaluate() over features and universes in every array layout: the same
weights, bit for bit, as their C-contiguous float64 copies, and the caller's
arrays untouched."""

from __future__ import annotations

import functools
import warnings

import numpy as np
import pytest

from layout_kit import FLOAT_LAYOUTS, broadcast_rows, same_bits
from tallowmere.operator_vault import build_default_store
from tallowmere.simulator_engine import formula_runner as fr

T, N = 24, 6


def leaf(name):
    return {"type": "feature", "node": name}


def rot(name, *children):
    return {"type": "rotation", "node": name, "children": list(children)}


def window(w):
    return {"type": "int", "node": w}


GRAPHS = {
    "leaf": leaf("close"),
    "rank": rot("latitudinal_rank", leaf("close")),
    "rolling": rot("longitudinal_zscore", rot("longitudinal_mean", leaf("close"), window(3)), window(5)),
    "row_loop": rot("latitudinal_mean", rot("longitudinal_max", rot("numerical_add", leaf("close"), leaf("volume")),
                                            window(3))),
}


@functools.cache
def store():
    return build_default_store().with_shape(N_alloc=N, A=2)


def era():
    rng = np.random.default_rng(11)
    close = rng.normal(10.0, 3.0, (T, N))
    close[rng.random((T, N)) < 0.05] = np.nan
    close[3, 2], close[7, 4] = np.inf, -np.inf
    volume = rng.normal(0.0, 1.0, (T, N))
    universe = np.ones((T, N))
    universe[rng.random((T, N)) < 0.15] = 0.0
    universe[5, 1] = np.nan
    return {"close": close, "volume": volume, "universe": universe}


def weights(graph, data):
    ctx = fr.EvaluationContext([data["close"], data["volume"]], {"close": 0, "volume": 1},
                               universe=data["universe"], registry=store())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        w, _ = fr.evaluate(graph, ctx)
    return np.asarray(w)


LAYOUTS = dict(FLOAT_LAYOUTS, broadcast=lambda x, tmp: broadcast_rows(x))


@pytest.mark.parametrize("graph", GRAPHS)
@pytest.mark.parametrize("target", ["close", "universe"])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_every_layout_gives_the_contiguous_copys_weights(graph, target, layout, tmp_path):
    data = era()
    given = LAYOUTS[layout](data[target], tmp_path)
    before = np.array(given, copy=True)
    if target == "universe" and layout == "object":
        with pytest.raises(TypeError):  # the finiteness test takes numbers only
            weights(GRAPHS[graph], dict(data, universe=given))
        return
    expected = weights(GRAPHS[graph], dict(data, **{target: np.array(given, dtype=np.float64, order="C")}))
    got = weights(GRAPHS[graph], dict(data, **{target: given}))
    assert same_bits(got, expected)
    assert np.asarray(given).tobytes() == before.tobytes()
