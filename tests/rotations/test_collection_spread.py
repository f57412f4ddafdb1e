"""Group spread rotations (tallowmere.functions.rotations.collection.spread)."""

from __future__ import annotations

import math
import pathlib
import sys

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tallowmere.functions.rotations.collection import spread

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from collection_kit import NAN, assert_bits_equal, operators, panel, reference, row, stream  # noqa: E402

OPS = operators("spread")
ORDER = ["median_delta", "min_delta", "max_delta", "min_max_range", "mean_max_range", "min_mean_range",
         "min_median_range", "mean_median_range", "median_max_range", "mean_min_max_delta_range",
         "min_max_sum_range"]
CLS = {n: c for n, c, _ in OPS}


def op_of(kind, n):
    return CLS[f"collection_{kind}"](n)


def test_classes():
    assert len(OPS) == 11
    made = [k for k in vars(spread) if k.startswith("Collection")]
    assert [getattr(spread, k)._name for k in made] == [f"collection_{k}" for k in ORDER]
    for name, cls, _ in OPS:
        assert cls.arity == 2 and cls.__module__ == spread.__name__ and issubclass(cls, spread.RotationBase)


@pytest.mark.parametrize("seed", [9, 10])
@pytest.mark.parametrize("name, cls, params", OPS, ids=[n for n, _, _ in OPS])
def test_streaming_equals_reference(name, cls, params, seed):
    x, _, g, universe = panel(seed)
    op = cls(N_alloc=x.shape[1])
    got = stream(op, x, g, universe=universe)
    assert np.isfinite(got).sum() > x.size // 4
    assert_bits_equal(got, reference(op, x, g, universe=universe))
    assert_bits_equal(op.batch_reference(x, g), reference(op, x, g))


WORKED = {
    "median_delta": [-1.5, -0.5, 0.5, 7.5], "min_delta": [0, 1, 2, 9], "max_delta": [-9, -8, -7, 0],
    "min_max_range": [9] * 4, "mean_max_range": [6] * 4, "min_mean_range": [3] * 4, "min_median_range": [1.5] * 4,
    "mean_median_range": [1.5] * 4, "median_max_range": [7.5] * 4, "mean_min_max_delta_range": [2.25] * 4,
    "min_max_sum_range": [0.5625] * 4,
}


@pytest.mark.parametrize("kind", ORDER)
def test_worked_example(kind):
    got = row(op_of(kind, 6), [1.0, 2.0, NAN, 3.0, 10.0, 4.0], [1, 1, 1, 1, 1, NAN])
    np.testing.assert_array_equal(got[[0, 1, 3, 4]], WORKED[kind])
    assert np.isnan(got[[2, 5]]).all()


@pytest.mark.parametrize("kind", ORDER)
def test_small_groups(kind):
    quotient = kind in ("mean_min_max_delta_range", "min_max_sum_range")
    np.testing.assert_array_equal(row(op_of(kind, 1), [5.0], [2]), [0.0])
    np.testing.assert_array_equal(row(op_of(kind, 1), [0.0], [2]), [NAN if quotient else 0.0])
    a, b = row(op_of(kind, 2), [1.0, 4.0], [2, 2])
    if kind == "median_delta":
        assert (a, b) == (-1.5, 1.5)
    if kind == "mean_median_range":
        assert a == b == 0.0
    if quotient:
        assert np.isnan(row(op_of(kind, 2), [-1.0, 1.0], [2, 2])).all()
        assert (row(op_of(kind, 2), [-1.0, -3.0], [2, 2]) < 0).all()
    assert np.isnan(row(op_of(kind, 2), [NAN, NAN], [2, 2])).all()
    assert np.isnan(row(op_of(kind, 2), [1.0, 2.0], [NAN, NAN])).all()
    # 0.0 and -0.0 are one group; one representable step apart are two
    np.testing.assert_array_equal(row(op_of(kind, 2), [1.0, 4.0], [0.0, -0.0]), row(op_of(kind, 2), [1.0, 4.0], [2, 2]))
    step = np.nextafter(2.0, 3.0)
    np.testing.assert_array_equal(row(op_of(kind, 2), [1.0, 4.0], [2.0, step]), row(op_of(kind, 2), [1.0, 4.0], [2, 3]))


def test_kernel_contract(monkeypatch):
    x, g = np.array([1.0, 2.0, 3.0]), np.ones(3)
    out = np.full(4, 9.0)
    assert spread._compute_inner_2([x, g], out, 1, 0) == 0 and (out == 9.0).all()
    assert spread._compute_inner_2([x, g], out, 3, -2) == 0 and (out == 9.0).all()
    with pytest.raises(ValueError, match="N must not be negative"):
        spread._compute_inner_2([x, g], out, 0, -2)
    assert spread._compute_inner_2([x, g], out, 11, 3) == 0 and np.isnan(out[:3]).all() and out[3] == 9.0
    assert spread._median_group_stat_py(x, g, out, 3, 0) is None
    np.testing.assert_array_equal(out[:3], [-1.0, 0.0, 1.0])
    with pytest.raises(ValueError, match="values must have at least 4"):
        spread._compute_inner_2([x, g], out, 3, 4)
    calls = []
    monkeypatch.setattr(spread, "_median_group_stat_py", lambda *a: calls.append(a))
    assert spread._compute_inner_2([x, g], out, 7, 3) == 0
    assert calls[0][0] is x and calls[0][1] is g and calls[0][2] is out and calls[0][3:] == (3, 7)
    assert spread._compute_inner_2([x, g], out, 3, 3) == 0 and len(calls) == 1


def test_factory_and_reference(monkeypatch):
    seen = []
    monkeypatch.setattr(spread, "make_collection_rotation", lambda *a: seen.append(a) or "made")
    assert spread._make_collection_spread_rotation("C", "c", 4) == "made"
    assert seen[0][1:5] == ("tallowmere.functions.rotations.collection.spread", "C", "c", 2)
    assert seen[0][5] is spread._compute_inner_2 and seen[0][6] == 4 and seen[0][7] is spread._batch_reference_2
    from tallowmere.functions.rotations.batch_references.collection import _helpers
    monkeypatch.setattr(_helpers, "_batch_ref_2", lambda op, mats: (op, mats))
    op = spread.CollectionMinDelta(2)
    assert op.batch_reference(1, 2) == (op, (1, 2))


@settings(max_examples=60, deadline=None)
@given(st.lists(st.tuples(st.one_of(st.just(math.nan), st.floats(-1e3, 1e3)),
                          st.sampled_from([0.0, -0.0, 1.0, -7.5, 1e-300, math.nan])), min_size=1, max_size=30),
       st.randoms(use_true_random=False))
def test_slot_order_does_not_matter(pairs, rnd):
    """The same (value, id) pairs in any slot order give each slot the same
    output (the ranges without the mean or sum exactly)."""
    perm = list(range(len(pairs)))
    rnd.shuffle(perm)
    x = np.array([p[0] for p in pairs])
    g = np.array([p[1] for p in pairs])
    for kind in ("median_delta", "min_delta", "max_delta", "min_max_range", "min_median_range", "median_max_range"):
        a = row(op_of(kind, x.size), x, g)
        b = row(op_of(kind, x.size), x[perm], g[perm])
        np.testing.assert_array_equal(a[perm], b)
