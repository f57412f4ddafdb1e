"""Comparisons with a constant: streaming against the references, exact
IEEE comparisons (no tolerance, -0.0 equal to 0.0, NaN constants
unordered), missing values found on the bit pattern, and the constructor."""

from __future__ import annotations

import inspect
import math
import pathlib
import sys

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st
from hypothesis.extra import numpy as hnp

import tallowmere.functions.rotations.batch_references.comparison.versus_constant as refs
from tallowmere.functions.rotations.comparison import versus_constant as vc

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from elementwise_kit import ODD_NANS, assert_bits, direct, row, special_panel, stream  # noqa: E402

nan, inf = math.nan, math.inf
RELS = ["eq", "ne", "gt", "lt", "ge", "le"]
CLASSES = {r: getattr(vc, f"Comparison{r.title()}Scalar") for r in RELS}


def check(rel, value, data, universe):
    op = CLASSES[rel](value, N_alloc=data.shape[1])
    got = stream(op, data, universe=universe)
    assert_bits(got, getattr(refs, f"comparison_{rel}_scalar_batch_reference")(op, data, universe))


@pytest.mark.parametrize("value", [0.0, -0.0, 1.0, -2.5, 0.1, nan, inf, -inf])
@pytest.mark.parametrize("rel", RELS)
def test_streaming_equals_reference(rel, value):
    data, universe = special_panel(RELS.index(rel))
    data[5:9] = value                                # equal values, not only near ones
    check(rel, value, data, universe)


@settings(max_examples=60, deadline=None)
@given(data=hnp.arrays(np.float64, (4, 5), elements=st.one_of(st.floats(), st.sampled_from([0.0, -0.0, 1.0]))),
       value=st.one_of(st.floats(), st.sampled_from([0.0, -0.0, 1.0])), rel=st.sampled_from(RELS))
def test_streaming_equals_reference_on_generated_rows(data, value, rel):
    check(rel, value, data, None)


@pytest.mark.parametrize("rel,value,x,want", [
    ("gt", 0.0, [2.0, 0.0, -0.0, -1.0], [1.0, 0.0, 0.0, 0.0]),
    ("eq", 0.0, [-0.0], [1.0]), ("ne", 0.0, [-0.0], [0.0]),
    ("eq", 0.1, [0.1 + 2 ** -56, 0.1], [0.0, 1.0]),            # no tolerance
    *[(r, nan, [1.0, 0.0, nan], [1.0 if r == "ne" else 0.0] * 2 + [nan]) for r in RELS],
    ("lt", inf, [1e308], [1.0]), ("le", inf, [1.0], [1.0]), ("gt", inf, [1e308], [0.0]),
    ("ge", inf, [1.0], [0.0]), ("eq", inf, [1.0], [0.0]),
])
def test_comparisons(rel, value, x, want):
    assert_bits(row(CLASSES[rel](value), x), np.array(want))


def test_missing_values_come_from_the_values_not_the_masks():
    op = vc.ComparisonNeScalar(1.0)
    x = np.concatenate([ODD_NANS, [2.0, 1.0]])
    masks = [np.array([0, 0, 0, 0, 1, 1], np.uint8)]            # disagree with the values: ignored
    assert op.compute([x], masks, np.ones(6, np.uint8), out := np.empty(6), 6) == 0
    assert_bits(out, [nan, nan, nan, nan, 1.0, 0.0])
    _, out = direct(vc.ComparisonLtScalar(5.0), [-inf, inf], masks=None)   # direct calls compare infinities
    assert_bits(out, [1.0, 0.0])
    assert vc.ComparisonEqScalar().compute([x], None, None, np.empty(6), 6) == 0   # the masks are never read


def test_constructor_and_value():
    cls = vc.ComparisonLeScalar
    assert cls()._value == 0.0 and cls(3)._value == 3.0 and type(cls(3)._value) is float
    assert cls(" 3 ")._value == 3.0 and math.isnan(cls("nan")._value) and cls(b"-inf")._value == -inf
    assert cls(5)._value == cls(value=5)._value == 5.0
    op = cls(5, 100, extra=1)
    assert op._n_alloc == 100 and op._output_buf.shape == (100,)
    for bad, exc in [(None, TypeError), ("abc", ValueError)]:
        obj = cls.__new__(cls)
        with pytest.raises(exc):
            obj.__init__(bad, 3)
        assert obj._n_alloc == 3 and not hasattr(obj, "_value")   # the base constructor ran first
    with pytest.raises(TypeError):
        cls(1, 2, 3)
    params = list(inspect.signature(cls.__init__).parameters.values())
    assert [(p.name, p.default) for p in params[1:3]] == [("value", 0.0), ("N_alloc", None)]
    op = vc.ComparisonGtScalar(1.0)
    assert row(op, [2.0]).tolist() == [1.0]
    op._value = 3.0                                            # read at every call
    assert row(op, [2.0]).tolist() == [0.0]
