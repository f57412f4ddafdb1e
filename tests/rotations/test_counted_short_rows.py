"""The short-row counts (places counted instead of sorted, lower bounds
counted in packed compares) at the lengths around their block widths and
their 64-entry limit, on rows read from unaligned starts and rows of NaN or
signed zeros. The sanitizer build runs these to catch a block that reads or
writes past the row; every result is checked against the plain algorithm."""

from __future__ import annotations

import pathlib
import sys

import numpy as np
import pytest

import tallowmere.functions.rotations.batch_references.longitudinal.change_tallies as ct_refs
import tallowmere.functions.rotations.batch_references.longitudinal.span_kernels as sk_refs
from tallowmere.functions.rotations.collection import quantile, rank
from tallowmere.functions.rotations.longitudinal import change_tallies as ct
from tallowmere.functions.rotations.longitudinal import span_kernels as sk

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from collection_kit import NAN, Ctx, assert_bits_equal  # noqa: E402
from test_collection_row_algorithm import expected, posneg_rows, quantile_rows, rank_rows  # noqa: E402
from window_kit import stream  # noqa: E402

LENGTHS = [0, 1, 2, 3, 4, 5, 15, 16, 17, 63, 64, 65]


def unaligned(v):
    """v copied to a view that starts one entry into its buffer (8-byte
    aligned, not 16- or 32-byte aligned)."""
    buf = np.empty(len(v) + 1, np.float64)
    out = buf[1:]
    out[:] = v
    return out


def value_rows(n, rng):
    """Named rows of n values: distinct, tied, signed zeros, NaN, mixed."""
    distinct = rng.permutation(n).astype(float) - n / 2
    zeros = np.where(np.arange(n) % 2 == 0, 0.0, -0.0)
    mixed = distinct.copy()
    mixed[::3] = NAN
    mixed[1::5] = -0.0
    return {"distinct": distinct, "ties": np.round(distinct / 3), "zeros": zeros,
            "nan": np.full(n, NAN), "mixed": mixed, "one nan": np.where(np.arange(n) == n // 2, NAN, distinct)}


def id_rows(n, rng):
    """Group ids of n slots: one group, distinct fractional ids (sorted by
    comparison below 65 members), fractional ids with ties, signed zeros."""
    frac = rng.permutation(n) * 0.5 + 0.25
    return {"one group": np.ones(n), "distinct": frac, "ties": np.round(frac) + 0.5,
            "zeros": np.where(np.arange(n) % 3 == 0, -0.0, 0.0)}


GROUP_CASES = [
    ("rank", rank.CollectionRank, {}, rank_rows),
    ("posneg rank", rank.CollectionPosnegRank, {}, posneg_rows),
    ("median", quantile.CollectionMedian, {"q": 0.3}, quantile_rows(0, 0.3)),
    ("linear", quantile.CollectionPercentileLinear, {"q": 0.37}, quantile_rows(1, 0.37)),
]


@pytest.mark.parametrize("name, cls, kw, oracle", GROUP_CASES, ids=[c[0] for c in GROUP_CASES])
def test_group_places_at_the_block_edges(name, cls, kw, oracle):
    rng = np.random.default_rng(7)
    for n in LENGTHS:
        for xname, x in value_rows(n, rng).items():
            for gname, g in id_rows(n, rng).items():
                xu, gu = unaligned(x), unaligned(g)
                got = cls(**kw)(xu, gu, context=Ctx(np.ones((1, n), np.uint8)))
                assert_bits_equal(np.asarray(got).reshape(n), expected(oracle, x, g)), (n, xname, gname)


def panel(T, N, rng):
    """A panel whose columns are continuous, tied, signed zeros and NaN-heavy."""
    x = np.empty((T, N))
    x[:, 0] = rng.normal(10.0, 1.0, T)
    x[:, 1] = np.round(rng.normal(10.0, 1.0, T))
    x[:, 2] = np.where(np.arange(T) % 2 == 0, 0.0, -0.0)
    x[:, 3] = rng.normal(10.0, 1.0, T)
    x[rng.random(T) < 0.3, 3] = NAN
    x[T // 2] = NAN
    return x


SORTED_TALLIES = ["LongitudinalPctChangeMin", "LongitudinalPctChangeMax", "LongitudinalPctChangeMedian"]
CT_REFS = {"LongitudinalPctChangeMin": "longitudinal_pct_change_min",
           "LongitudinalPctChangeMax": "longitudinal_pct_change_max",
           "LongitudinalPctChangeMedian": "longitudinal_pct_change_median"}


@pytest.mark.parametrize("cls", SORTED_TALLIES)
@pytest.mark.parametrize("window", [1, 2, 3, 4, 5, 63, 64, 65])
def test_change_tally_lower_bounds_at_the_block_edges(cls, window):
    rng = np.random.default_rng(window)
    x = panel(2 * window + 12, 4, rng)
    op = getattr(ct, cls)(window, 4)
    got = stream(op, x)
    want = getattr(ct_refs, CT_REFS[cls] + "_batch_reference")(op, x, None)
    np.testing.assert_array_equal(got, want)


SPAN_SORTED = ["longitudinal_median_ad_median", "longitudinal_min_ratio", "longitudinal_median_ratio"]


@pytest.mark.parametrize("name", SPAN_SORTED)
@pytest.mark.parametrize("window", [1, 2, 3, 4, 5, 63, 64, 65])
def test_window_lower_bounds_at_the_block_edges(name, window):
    rng = np.random.default_rng(100 + window)
    x = panel(2 * window + 12, 4, rng)
    op = sk.OW_ROTATIONS[name]["factory"](window, 4)
    got = stream(op, x)
    want = getattr(sk_refs, name + "_batch_reference")(op, x, None)
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    np.testing.assert_array_equal(got[~np.isnan(got)], want[~np.isnan(want)])


def test_float_universe_rows_at_the_block_edges():
    # A float64 universe of only 0.0, -0.0 and 1.0 takes the compare-only
    # pass; any other value the general one. Either must exclude exactly the
    # slots whose 1 - value casts to a non-zero byte.
    rng = np.random.default_rng(3)
    for n in LENGTHS:
        for extra in (None, 0.5, 2.0, -1.0):
            u = rng.choice([0.0, -0.0, 1.0], n)
            if extra is not None and n:
                u[rng.integers(n)] = extra
            buf = np.empty((2, n + 1))
            veil = buf.reshape(-1)[1:2 * n + 1].reshape(2, n)  # rows start off a 16-byte boundary
            veil[:] = u
            inside = (np.trunc(1.0 - u) == 0).astype(np.uint8)
            x, g = unaligned(rng.normal(size=n)), unaligned(np.ones(n))
            got = rank.CollectionRank()(x, g, context=Ctx(veil))
            want = rank.CollectionRank()(x, g, context=Ctx(np.vstack([inside, inside])))
            assert_bits_equal(got, want), (n, extra)
