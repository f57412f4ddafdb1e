"""Boolean rotations: streaming against the references, the truth tables
with signed zeros, a missing input giving NaN even where the other input
would settle the result, and false as +0.0."""

from __future__ import annotations

import math
import pathlib
import sys

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st
from hypothesis.extra import numpy as hnp

import tallowmere.functions.rotations.batch_references.comparison.boolean as refs
from tallowmere.functions.rotations.comparison import boolean as bl

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from elementwise_kit import ODD_NANS, assert_bits, direct, row, special_panel, stream  # noqa: E402

nan, inf = math.nan, math.inf


def truth_panel(seed):
    data, universe = special_panel(seed)
    rng = np.random.default_rng(seed)
    data[rng.random(data.shape) < 0.3] = 0.0
    data[rng.random(data.shape) < 0.15] = -0.0
    return data, universe


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_streaming_equals_reference(seed):
    (a, universe), (b, _) = truth_panel(seed), truth_panel(seed + 10)
    N = a.shape[1]
    assert_bits(stream(bl.ComparisonNot(N_alloc=N), a, universe=universe),
                refs.comparison_not_batch_reference(None, a, universe))
    for cls, ref in [(bl.ComparisonAnd, refs.comparison_and_batch_reference),
                     (bl.ComparisonOr, refs.comparison_or_batch_reference)]:
        assert_bits(stream(cls(N_alloc=N), a, b, universe=universe), ref(None, a, b, universe))


cells = hnp.arrays(np.float64, (4, 5), elements=st.one_of(st.floats(), st.sampled_from([0.0, -0.0])))


@settings(max_examples=60, deadline=None)
@given(a=cells, b=cells)
def test_streaming_equals_reference_on_generated_rows(a, b):
    assert_bits(stream(bl.ComparisonNot(), a), refs.comparison_not_batch_reference(None, a))
    assert_bits(stream(bl.ComparisonAnd(), a, b), refs.comparison_and_batch_reference(None, a, b))
    assert_bits(stream(bl.ComparisonOr(), a, b), refs.comparison_or_batch_reference(None, a, b))


def test_not():
    assert_bits(row(bl.ComparisonNot(), [0.0, -0.0, 1.0, -1.0, 2.5, 1e-300, nan, inf]),
                [1.0, 1.0, 0.0, 0.0, 0.0, 0.0, nan, nan])


@pytest.mark.parametrize("a,b,and_,or_", [
    (1.0, 1.0, 1.0, 1.0), (3.0, -2.0, 1.0, 1.0), (-0.0, 5.0, 0.0, 1.0), (0.0, -0.0, 0.0, 0.0),
    (-0.0, -0.0, 0.0, 0.0), (0.0, 0.5, 0.0, 1.0), (1e-300, 1e-300, 1.0, 1.0),
    (0.0, nan, nan, nan), (nan, 0.0, nan, nan), (1.0, nan, nan, nan), (nan, 1.0, nan, nan), (inf, 1.0, nan, nan),
])
def test_and_or(a, b, and_, or_):
    assert_bits(row(bl.ComparisonAnd(), [a], [b]), [and_])
    assert_bits(row(bl.ComparisonOr(), [a], [b]), [or_])


def test_hooks_read_values_not_masks():
    ones = [np.ones(4, np.uint8)] * 2
    _, out = direct(bl.ComparisonAnd(), [1.0, 0.0, inf, 1.0], [1.0, 1.0, 2.0, -0.0], masks=ones)
    assert_bits(out, [1.0, 0.0, 1.0, 0.0])                      # an infinity is true in a direct call
    _, out = direct(bl.ComparisonOr(), ODD_NANS, np.ones(4))
    assert_bits(out, [nan] * 4)
    _, out = direct(bl.ComparisonNot(), [-0.0, 3.0], masks=[np.ones(2, np.uint8)])
    assert_bits(out, [1.0, 0.0])
