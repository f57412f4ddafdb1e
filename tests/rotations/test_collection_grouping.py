"""Grouping at the sizes where a row's few members are ordered by counted
places (or an insertion sort) and where the radix sort takes over: every
group operator against its batch reference, bit for bit."""

from __future__ import annotations

import pathlib
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from collection_kit import assert_bits_equal, operators, panel, reference, stream  # noqa: E402

OPS = [op for module in ("fill", "quantile", "rank", "ratio", "spread") for op in operators(module)
       if op[0] != "collection_fill_input_matrix"]  # no groups


def sized_panel(seed, N):
    x, y, g, universe = panel(seed, T=16, N=N)
    rng = np.random.default_rng(seed + 100)
    g[9] = np.round(rng.normal(size=N), 1)  # continuous ids with ties
    g[10] = rng.normal(size=N)
    g[10, ::3] = 0.0
    g[10, 1::3] = -0.0  # signed zeros: one group
    g[11] = np.where(rng.random(N) < 0.5, 5.5, -5.5)  # two groups, a negative one
    g[12] = rng.normal(size=N)
    g[12, rng.random(N) < 0.3] = np.nan
    return x, y, g, universe


# 63 and 64 members take the short path whenever no id is missing; 65 and
# 130 the radix sort on such rows.
@pytest.mark.parametrize("N", [1, 2, 63, 64, 65, 130])
@pytest.mark.parametrize("name, cls, params", OPS, ids=[n for n, _, _ in OPS])
def test_group_operators_equal_the_reference_across_sizes(name, cls, params, N):
    x, y, g, universe = sized_panel(N, N)
    op = cls(N_alloc=N)
    mats = (x, y, g) if op.arity == 3 else (x, g)
    assert_bits_equal(stream(op, *mats, universe=universe), reference(op, *mats, universe=universe))
    assert_bits_equal(op.batch_reference(*mats), reference(op, *mats))
