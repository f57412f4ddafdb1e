"""Relational comparisons: streaming against the references, exact IEEE
comparisons in the left-right order, NaN from either side (not equal
included), and the masks left unread."""

from __future__ import annotations

import math
import pathlib
import sys

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st
from hypothesis.extra import numpy as hnp

import tallowmere.functions.rotations.batch_references.comparison.relational as refs
from tallowmere.functions.rotations.comparison import relational as rl

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from elementwise_kit import ODD_NANS, assert_bits, row, special_panel, stream  # noqa: E402

nan, inf = math.nan, math.inf
RELS = ["lt", "le", "gt", "ge", "eq", "ne"]
CLASSES = {r: getattr(rl, f"Comparison{r.title()}") for r in RELS}


def check(rel, left, right, universe):
    op = CLASSES[rel](N_alloc=left.shape[1])
    got = stream(op, left, right, universe=universe)
    assert_bits(got, getattr(refs, f"comparison_{rel}_batch_reference")(op, left, right, universe))


@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("rel", RELS)
def test_streaming_equals_reference(rel, seed):
    (left, universe), (right, _) = special_panel(seed), special_panel(seed + 7)
    right[::3] = left[::3]                                       # equal pairs too
    check(rel, left, right, universe)


pairs = hnp.arrays(np.float64, (4, 5), elements=st.one_of(st.floats(), st.sampled_from([0.0, -0.0, 2.0])))


@settings(max_examples=60, deadline=None)
@given(left=pairs, right=pairs, rel=st.sampled_from(RELS))
def test_streaming_equals_reference_on_generated_rows(left, right, rel):
    check(rel, left, right, None)


@pytest.mark.parametrize("left,right,want", [
    (1.0, 2.0, [1.0, 1.0, 0.0, 0.0, 0.0, 1.0]),
    (2.0, 2.0, [0.0, 1.0, 0.0, 1.0, 1.0, 0.0]),
    (-0.0, 0.0, [0.0, 1.0, 0.0, 1.0, 1.0, 0.0]),
    (0.1 + 0.2, 0.3, [0.0, 0.0, 1.0, 1.0, 0.0, 1.0]),            # no tolerance
    (nan, 1.0, [nan] * 6), (1.0, nan, [nan] * 6), (nan, nan, [nan] * 6),
    (inf, 1.0, [nan] * 6),                                       # infinities arrive as NaN
])
def test_relations(left, right, want):
    got = [row(CLASSES[r](), [left], [right])[0] for r in RELS]
    assert_bits(np.array(got), np.array(want))


def test_direct_calls_compare_infinities_and_ignore_the_masks():
    left = np.concatenate([[-inf, inf, 1.0, 1.0], ODD_NANS])
    right = np.concatenate([[5.0, inf, 1.0, 2.0], [1.0] * 4])
    ones = [np.ones(8, np.uint8)] * 2
    for rel, want in [("lt", [1.0, 0.0, 0.0, 1.0]), ("eq", [0.0, 1.0, 1.0, 0.0])]:
        out = np.empty(8)
        assert CLASSES[rel]().compute([left, right], ones, np.ones(8, np.uint8), out, 8) == 0
        assert_bits(out, want + [nan] * 4)
        assert CLASSES[rel]().compute([right, left], None, None, out, 8) == 0
        assert_bits(out[4:], [nan] * 4)
