"""Missing-value predicates and pasteurize: streaming against the
references, missing, infinite and finite values told apart on the bit
pattern, NaN (never a truth value) for a missing input, and the gate."""

from __future__ import annotations

import math
import pathlib
import sys

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st
from hypothesis.extra import numpy as hnp

import tallowmere.functions.rotations.batch_references.comparison.predicate as refs
from tallowmere.functions.rotations.comparison import predicate as pr

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from elementwise_kit import ODD_NANS, assert_bits, direct, row, special_panel, stream  # noqa: E402

nan, inf = math.nan, math.inf
PREDICATES = {"is_null": pr.ComparisonIsNull, "is_not_null": pr.ComparisonIsNotNull,
              "is_finite": pr.ComparisonIsFinite, "is_not_finite": pr.ComparisonIsNotFinite}


@pytest.mark.parametrize("name", PREDICATES)
def test_streaming_equals_reference(name):
    data, universe = special_panel(3)
    op = PREDICATES[name](N_alloc=data.shape[1])
    want = getattr(refs, f"comparison_{name}_batch_reference")(op, data, universe)
    assert_bits(stream(op, data, universe=universe), want)
    # through the contract: never the other truth value
    present = want[~np.isnan(want)]
    assert set(present.tolist()) == ({0.0} if name in ("is_null", "is_not_finite") else {1.0})


def test_pasteurize_streaming_equals_reference():
    (values, universe), (gate, _) = special_panel(4), special_panel(5)
    gate[::4] = 0.0
    gate[1::4] = -0.0
    op = pr.ComparisonPasteurize(N_alloc=values.shape[1])
    assert_bits(stream(op, values, gate, universe=universe),
                refs.comparison_pasteurize_batch_reference(op, values, gate, universe))


cells = st.one_of(st.floats(), st.sampled_from([0.0, -0.0, 1e-310]))


@settings(max_examples=60, deadline=None)
@given(values=hnp.arrays(np.float64, (4, 5), elements=cells), gate=hnp.arrays(np.float64, (4, 5), elements=cells),
       name=st.sampled_from(list(PREDICATES)))
def test_streaming_equals_reference_on_generated_rows(values, gate, name):
    op = PREDICATES[name]()
    assert_bits(stream(op, values), getattr(refs, f"comparison_{name}_batch_reference")(op, values))
    op = pr.ComparisonPasteurize()
    assert_bits(stream(op, values, gate), refs.comparison_pasteurize_batch_reference(op, values, gate))


def test_the_hooks_tell_missing_infinite_and_finite_apart():
    x = np.concatenate([[3.5, 0.0, -0.0, 1e-310, 1e308, inf, -inf], ODD_NANS, [nan]])
    finite, infinite, missing = [0, 1, 2, 3, 4], [5, 6], list(range(7, 12))
    for name, (on_finite, on_infinite) in {"is_null": (0.0, 0.0), "is_not_null": (1.0, 1.0),
                                           "is_finite": (1.0, 0.0), "is_not_finite": (0.0, 1.0)}.items():
        result, out = direct(PREDICATES[name](), x, masks=[np.zeros(x.size, np.uint8)])
        assert result == 0
        want = np.empty(x.size)
        want[finite], want[infinite], want[missing] = on_finite, on_infinite, nan
        assert_bits(out, want)
        assert_bits(row(PREDICATES[name](), x[5:7]), [nan, nan])   # infinities arrive as NaN


@pytest.mark.parametrize("a,b,want", [
    (2.5, 1.0, 2.5), (2.5, -3.0, 2.5), (2.5, 1e-310, 2.5), (2.5, 0.0, nan), (2.5, -0.0, nan), (2.5, nan, nan),
    (-0.0, 1.0, -0.0), (nan, 1.0, nan), (nan, 0.0, nan),
])
def test_pasteurize(a, b, want):
    assert_bits(row(pr.ComparisonPasteurize(), [a], [b]), [want])


def test_pasteurize_hook_passes_infinities_and_the_value_bits():
    _, out = direct(pr.ComparisonPasteurize(), [inf, 2.5, -0.0], [1.0, inf, 5.0], masks=[np.ones(3, np.uint8)] * 2)
    assert_bits(out, [inf, 2.5, -0.0])
    _, out = direct(pr.ComparisonPasteurize(), ODD_NANS, np.ones(4))
    assert_bits(out, [nan] * 4)
