"""Group ratio rotations (tallowmere.functions.rotations.collection.ratio)."""

from __future__ import annotations

import math
import pathlib
import sys

import numpy as np
import pytest

from tallowmere.functions.rotations.collection import ratio

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from collection_kit import NAN, assert_bits_equal, operators, panel, reference, row, stream  # noqa: E402

OPS = operators("ratio")
MEDIAN = {"collection_median_ratio": 4, "collection_mean_median_ratio": 9, "collection_median_max_ratio": 10,
          "collection_min_median_ratio": 11}
MADE = {"collection_mean_ratio": 0, "collection_sum_ratio": 1, "collection_min_ratio": 2, "collection_max_ratio": 3,
        "collection_std_ratio": 5, "collection_mean_max_ratio": 6, "collection_min_max_ratio": 7,
        "collection_min_mean_ratio": 8, "collection_sum_by_side_ratio": 12, "collection_mean_by_side_ratio": 13}


def test_classes():
    assert {n for n, _, _ in OPS} == set(MEDIAN) | set(MADE)
    for name, cls, _ in OPS:
        assert cls._name == name and cls.arity == 2 and cls.__module__ == ratio.__name__
        assert getattr(ratio, cls.__name__) is cls and cls.__qualname__ == cls.__name__
        assert issubclass(cls, ratio.RotationBase)
        assert issubclass(cls, ratio._CollectionMedianRatioBase) == (name in MEDIAN)
        if name in MEDIAN:
            assert cls._which == MEDIAN[name]
    names = list(vars(ratio))
    assert names.index("CollectionMinMedianRatio") < names.index("CollectionMeanRatio")
    base = ratio._CollectionMedianRatioBase
    assert (base._which, base.arity) == (4, 2) and not hasattr(base, "_name")


def test_factory_arguments(monkeypatch):
    seen = []
    monkeypatch.setattr(ratio, "make_collection_rotation", lambda *a: seen.append(a) or "made")
    assert ratio._make_collection_ratio_rotation("Cls", "op_name", 7) == "made"
    assert seen == [(ratio.RotationBase, "tallowmere.functions.rotations.collection.ratio", "Cls", "op_name", 2,
                     ratio._compute_inner_2, 7, ratio._batch_reference_2)]
    with pytest.raises(TypeError):
        ratio._make_collection_ratio_rotation("Cls", "op_name")


@pytest.mark.parametrize("seed", [5, 6])
@pytest.mark.parametrize("name, cls, params", OPS, ids=[n for n, _, _ in OPS])
def test_streaming_equals_reference(name, cls, params, seed):
    x, _, g, universe = panel(seed)
    op = cls(N_alloc=x.shape[1])
    got = stream(op, x, g, universe=universe)
    assert np.isfinite(got).sum() > x.size // 4
    assert_bits_equal(got, reference(op, x, g, universe=universe))
    assert_bits_equal(op.batch_reference(x, g), reference(op, x, g))


def out_of(name, values, ids=None):
    ids = [1.0] * len(values) if ids is None else ids
    cls = dict((n, c) for n, c, _ in OPS)[name]
    return row(cls(len(values)), values, ids)


@pytest.mark.parametrize("values, want", [
    ([2.0, 4.0], {"mean": [2 / 3, 4 / 3], "std": [2 / math.sqrt(2), 4 / math.sqrt(2)], "min_max": [0.5, 0.5],
                  "sum": [1 / 3, 2 / 3], "max": [0.5, 1.0], "min": [1.0, 2.0]}),
    ([-2.0, 1.0, 3.0], {"sum_by_side": [2.0] * 3, "mean_by_side": [1.0] * 3}),
    ([1.0, 2.0, 3.0, 10.0], {"median": [0.4, 0.8, 1.2, 4.0], "mean_median": [1.6] * 4, "median_max": [0.25] * 4,
                             "min_median": [0.4] * 4}),
    ([-3.0, 0.0, 3.0], {"median": [NAN] * 3, "mean_median": [NAN] * 3, "min_median": [NAN] * 3,
                        "median_max": [0.0] * 3}),
    ([-4.0, -2.0], {"median_max": [1.5, 1.5]}),
    ([1.0, 3.0], {"sum_by_side": [NAN, NAN], "mean_by_side": [NAN, NAN]}),
    ([-1.0, -3.0], {"mean_by_side": [0.0, 0.0], "sum_by_side": [0.0, 0.0]}),
])
def test_ratios(values, want):
    for kind, expected in want.items():
        np.testing.assert_allclose(out_of(f"collection_{kind}_ratio", values), expected, rtol=1e-15, err_msg=kind)


@pytest.mark.parametrize("name", sorted(MEDIAN) + sorted(MADE))
def test_small_groups(name):
    one = {"collection_std_ratio": NAN, "collection_sum_by_side_ratio": NAN, "collection_mean_by_side_ratio": NAN}
    np.testing.assert_array_equal(out_of(name, [5.0]), [one.get(name, 1.0)])
    assert np.isnan(out_of(name, [0.0, 0.0, 0.0])).all()
    assert np.isnan(out_of(name, [NAN, NAN])).all()
    # a member without a value, first in its group, leaves the rest computed as usual
    got = out_of(name, [NAN, 2.0, 4.0, 7.0], [1.0, 1.0, 1.0, NAN])
    assert np.isnan(got[[0, 3]]).all() and (np.isfinite(got[1:3]).all() or name.endswith("by_side_ratio"))
    # ids -1.0 and 3.5 are groups like any other; 0.0 and -0.0 are one
    np.testing.assert_array_equal(out_of(name, [2.0, 4.0], [-1.0, -1.0]), out_of(name, [2.0, 4.0], [3.5, 3.5]))
    np.testing.assert_array_equal(out_of(name, [2.0, 4.0], [0.0, -0.0]), out_of(name, [2.0, 4.0]))


def test_kernel_contract():
    x, g = np.array([1.0, 2.0]), np.ones(2)
    out = np.full(3, 9.0)
    for which in (4, 9, 14, -1):
        assert ratio._compute_inner_2([x, g], out, which, 2) == 0 and (out == 9.0).all()
    assert ratio._compute_inner_2([x, g], out, 0, 0) == 0 and (out == 9.0).all()
    assert ratio._compute_inner_2(args=[x, g], output_buf=out, which=1, N=2) == 0
    np.testing.assert_array_equal(out, [1 / 3, 2 / 3, 9.0])
    with pytest.raises(ValueError, match="N must not be negative"):
        ratio._compute_inner_2([x, g], out, 0, -1)
    with pytest.raises(ValueError, match="at least 3 entries"):
        ratio._compute_inner_2([x, g], out, 0, 3)
    with pytest.raises(OverflowError):
        ratio._compute_inner_2([x, g], out, 2**40, 2)
    with pytest.raises(TypeError):
        ratio._compute_inner_2([x, g], out, 0)
    with pytest.raises(ValueError, match="C-contiguous"):
        ratio._compute_inner_2([x[::-1], g], out, 0, 2)


def test_median_ratio_base():
    op = ratio.CollectionMedianRatio()
    out = np.zeros(5)
    for n, want in ((3, 3), (5, 5), (2, 5)):
        op.compute([np.ones(n), np.ones(n)], None, None, out, n)
        assert op._scratch_values.shape == op._scratch_visited.shape == (want,)
    assert op.compute([np.ones(2), np.ones(2)], None, None, out, -3) == 0
    op._which = 7
    assert np.isnan(row(op, [1.0, 2.0], [1, 1])).all()
    with pytest.raises(TypeError):
        ratio.CollectionMeanMedianRatio(3, 4)


def test_batch_reference_delegates(monkeypatch):
    from tallowmere.functions.rotations.batch_references.collection import _helpers
    seen = []
    monkeypatch.setattr(_helpers, "_batch_ref_2", lambda op, mats: seen.append((op, mats)) or "r")
    a, b = ratio.CollectionStdRatio(2), ratio.CollectionMinMedianRatio(2)
    assert a.batch_reference(1, 2) == "r" and b.batch_reference(3, 4) == "r"
    assert ratio._batch_reference_2(a, 5, 6) == "r"
    assert seen == [(a, (1, 2)), (b, (3, 4)), (a, (5, 6))]
