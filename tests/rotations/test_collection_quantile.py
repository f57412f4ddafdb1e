"""Group median and percentile rotations (tallowmere.functions.rotations.collection.quantile)."""

from __future__ import annotations

import math
import pathlib
import sys

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tallowmere.functions.rotations.collection import quantile as qm

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from collection_kit import NAN, Ctx, assert_bits_equal, operators, panel, reference, row, stream  # noqa: E402

OPS = operators("quantile")
MEDIAN, LINEAR, NEAREST = qm.CollectionMedian, qm.CollectionPercentileLinear, qm.CollectionPercentileNearest


def test_classes():
    assert [(c._name, c._which) for _, c, _ in OPS] == [
        ("collection_median", 0), ("collection_percentile_linear", 1), ("collection_percentile_nearest", 2)]
    base = qm._CollectionQuantileBase
    assert base.arity == 2 and base._which == 0 and not hasattr(base, "_name")
    op = LINEAR(4, "anything")
    assert op._q == "anything" and op._scratch_values.shape == (0,)
    with pytest.raises(TypeError):
        LINEAR(4, 0.5, 1)


@pytest.mark.parametrize("seed", [7, 8])
@pytest.mark.parametrize("q", [0.0, 0.25, 0.5, 0.9, 1.0, -0.5, 3.0])
@pytest.mark.parametrize("name, cls, params", OPS, ids=[n for n, _, _ in OPS])
def test_streaming_equals_reference(name, cls, params, q, seed):
    x, _, g, universe = panel(seed)
    op = cls(x.shape[1], q)
    got = stream(op, x, g, universe=universe)
    assert np.isfinite(got).sum() > x.size // 4
    assert_bits_equal(got, reference(op, x, g, universe=universe))
    assert_bits_equal(op.batch_reference(x, g), reference(op, x, g))


WORKED = ([4.0, 1.0, NAN, 3.0, 2.0, 7.0], [1, 1, 1, 1, 1, NAN])


@pytest.mark.parametrize("cls, q, stat", [
    (MEDIAN, 0.5, 2.5), (MEDIAN, 0.9, 2.5), (LINEAR, 0.25, 1.75), (NEAREST, 0.5, 3.0), (NEAREST, 0.25, 2.0),
    (LINEAR, 0.0, 1.0), (LINEAR, 1.0, 4.0), (NEAREST, 0.0, 1.0), (NEAREST, 1.0, 4.0),
])
def test_worked_example(cls, q, stat):
    np.testing.assert_array_equal(row(cls(6, q), *WORKED), [stat, stat, NAN, stat, stat, NAN])


@pytest.mark.parametrize("values, cls, q, stat", [
    ([5.0], NEAREST, 0.3, 5.0), ([5.0], LINEAR, 0.3, 5.0),
    ([2.0, 6.0], MEDIAN, 0.5, 4.0), ([2.0, 6.0], LINEAR, 0.25, 3.0), ([2.0, 6.0], NEAREST, 0.5, 2.0),
    ([5.0, 1.0, 3.0], MEDIAN, 0.5, 3.0), ([5.0, 1.0, 3.0], NEAREST, 0.5, 3.0),
    ([1.0, 2.0, 3.0, 4.0], NEAREST, 0.5, 3.0), ([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], NEAREST, 0.5, 3.0),
    # a fraction outside [0, 1] selects the group's ends, also for the linear percentile
    ([1.0, 2.0, 3.0], NEAREST, -2.0, 1.0), ([1.0, 2.0, 3.0], NEAREST, 1e300, 3.0),
    ([1.0, 2.0, 3.0], LINEAR, -0.1, 1.0), ([1.0, 2.0, 3.0], LINEAR, 7.0, 3.0),
    ([1.0, 2.0, 3.0], LINEAR, math.inf, 3.0), ([1.0, 2.0, 3.0], NEAREST, -math.inf, 1.0),
])
def test_statistics(values, cls, q, stat):
    np.testing.assert_array_equal(row(cls(len(values), q), values, [0.0] * len(values)), [stat] * len(values))


def test_groups_and_ties():
    # ids 0.0 and -0.0 are one group, 1.0 and 1.0000001 two
    np.testing.assert_array_equal(row(MEDIAN(4), [1.0, 3.0, 5.0, 9.0], [0.0, -0.0, 1.0, 1.0000001]),
                                  [2.0, 2.0, 5.0, 9.0])
    # equal values keep slot order: the rank picks the zero of the slot it lands on
    got = row(NEAREST(2, 0.0), [0.0, -0.0], [1, 1])
    assert math.copysign(1, got[0]) == 1.0
    got = row(NEAREST(2, 0.0), [-0.0, 0.0], [1, 1])
    assert math.copysign(1, got[0]) == -1.0
    assert np.isnan(row(MEDIAN(3), [1.0, 2.0, 3.0], [NAN, NAN, NAN])).all()
    # two middle values whose sum overflows: non-finite, so NaN
    assert np.isnan(row(MEDIAN(2), [1.7e308, 1.7e308], [1, 1])).all()
    # an instrument outside the universe still counts in its group
    got = MEDIAN(3)(np.array([1.0, 2.0, 9.0]), np.ones(3), context=Ctx(np.array([[1, 1, 0]], np.uint8)))
    np.testing.assert_array_equal(got, [2.0, 2.0, NAN])


def test_fraction_checks():
    x, g, out = np.ones(3), np.ones(3), np.zeros(3)
    for cls in (LINEAR, NEAREST):
        with pytest.raises(ValueError, match="q must be a number; got nan"):
            cls(3, math.nan).compute([x, g], None, None, out, 3)
    assert MEDIAN(3, math.nan).compute([x, g], None, None, out, 3) == 0  # the median does not use q
    for cls in (MEDIAN, LINEAR, NEAREST):
        with pytest.raises(TypeError):
            cls(3, "half").compute([x, g], None, None, out, 3)


def test_scratch_and_contract():
    op = NEAREST()
    out = np.full(6, 9.0)
    for n, want in ((4, 4), (6, 6), (2, 6)):
        assert op.compute([np.ones(n), np.ones(n)], None, None, out, n) == 0
        assert op._scratch_values.shape == op._scratch_visited.shape == (want,)
    out[:] = 9.0
    assert op.compute([np.ones(2), np.ones(2)], None, None, out, 0) == 0 and (out == 9.0).all()
    with pytest.raises(OverflowError):
        op._which = 2**31
        op.compute([np.ones(2), np.ones(2)], None, None, out, 2)


@settings(max_examples=80, deadline=None)
@given(st.lists(st.floats(-1e6, 1e6), min_size=1, max_size=30), st.floats(0.0, 1.0))
def test_linear_percentile_agrees_with_numpy(values, q):
    x = np.array(values)
    got = row(LINEAR(x.size, q), x, np.full(x.size, 2.0))
    want = np.percentile(x, q * 100.0, method="linear")
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-9)
    assert (got == got[0]).all()


@pytest.mark.parametrize("cls", [LINEAR, NEAREST])
def test_a_fraction_of_minus_zero_gives_the_rows_bits_whole(cls):
    # the position (m - 1) * -0.0 is -0.0; the linear rule's zero signs follow it
    x = np.array([[-0.0, 0.0, 2.0, NAN], [0.0, -0.0, 3.0, 1.0], [-0.0, -0.0, 1.0, 5.0]])
    g = np.zeros_like(x)
    op = cls(4, -0.0)
    assert_bits_equal(reference(op, x, g), stream(op, x, g))


@pytest.mark.parametrize("cls, q, error", [
    (LINEAR, math.nan, ValueError), (NEAREST, math.nan, ValueError),
    (MEDIAN, "0.5", TypeError), (LINEAR, "0.5", TypeError), (NEAREST, None, TypeError),
])
def test_whole_matrix_refuses_the_fractions_the_rows_refuse(cls, q, error):
    x, g = np.ones((2, 3)), np.ones((2, 3))
    op = cls(3, q)
    with pytest.raises(error) as from_rows:
        row(op, x[0], g[0])
    with pytest.raises(error) as from_whole:
        reference(op, x, g)
    if error is ValueError:
        assert str(from_whole.value) == str(from_rows.value)
