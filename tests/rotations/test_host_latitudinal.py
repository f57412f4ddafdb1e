"""The row forms of the group operators and the row normalisation and
regression rotations (host modules under tallowmere.functions.rotations.latitudinal)."""

from __future__ import annotations

import math
import pathlib
import sys

import numpy as np
import pytest

from tallowmere import _onsite_reshapers
from tallowmere.functions.rotations.latitudinal import normalize, quantile, rank, regression

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from collection_kit import NAN, Ctx, row, stream  # noqa: E402
from host_kit import LATITUDINAL, assert_close, build, check_classes, operators, row_panel  # noqa: E402

OPS = operators(LATITUDINAL)


@pytest.mark.parametrize("module", LATITUDINAL)
def test_classes_follow_their_catalog_rows(module):
    check_classes(module)


@pytest.mark.parametrize("seed", [3, 4])
@pytest.mark.parametrize("name, cls", OPS, ids=[n for n, _ in OPS])
def test_streaming_equals_reference(name, cls, seed):
    x, y, universe = row_panel(seed)
    mats = (x, y)[: cls.arity]
    op = build(cls, name, x.shape[1])
    got = stream(op, *mats, universe=universe)
    assert np.isfinite(got).sum() > x.size // 4
    assert_close(got, op.batch_reference(*mats, universe=universe))


def out_of(name, *vectors, **params):
    cls = dict(OPS)[name]
    return row(cls(N_alloc=len(vectors[0]), **params), *vectors)


def test_a_grouping_kept_from_the_last_row_is_not_used_once_the_workspace_grew():
    """A row with the ids of the last one grouped reuses its grouping; a
    binding for longer rows in between grows the workspace that grouping
    pointed into (a use after free under the sanitizers)."""
    from tallowmere.functions.rotations._boilerplate import _kernel_lane_eligible

    cls = dict(OPS)["latitudinal_min_max_range"]
    small, big = cls(N_alloc=4), cls(N_alloc=4096)
    assert np.array_equal(row(small, [1.0, 5.0, 2.0, 3.0]), [4.0] * 4)
    assert _kernel_lane_eligible(big, Ctx(np.ones((1, 4096), np.uint8)), 1, 4096)
    assert np.array_equal(row(small, [2.0, -1.0, 7.0, 0.0]), [8.0] * 4)


@pytest.mark.parametrize("name, params, values, want", [
    ("latitudinal_fill_mean", {}, [1.0, NAN, 4.0], [1.0, 2.5, 4.0]),
    ("latitudinal_fill_median", {}, [1.0, NAN, 4.0, 10.0], [1.0, 4.0, 4.0, 10.0]),
    ("latitudinal_resize", {"scaledsize": 2.0}, [1.0, -3.0, NAN], [0.5, -1.5, NAN]),
    ("latitudinal_shift_short_only", {}, [1.0, -3.0, -1.0], [0.0, -0.75, -0.25]),
    ("latitudinal_median", {}, [3.0, 1.0, NAN, 2.0], [2.0, 2.0, NAN, 2.0]),
    ("latitudinal_percentile_linear", {"percentile": 0.25}, [4.0, 1.0, 3.0, 2.0, 5.0], [2.0] * 5),
    ("latitudinal_percentile_nearest", {"percentile": 2.0}, [4.0, 1.0, 3.0], [4.0] * 3),  # an end of the row
    ("latitudinal_mean_ratio", {}, [2.0, 4.0], [2 / 3, 4 / 3]),
    ("latitudinal_min_median_ratio", {}, [1.0, 2.0, 3.0, 10.0], [0.4] * 4),
    ("latitudinal_sum_by_side_ratio", {}, [-2.0, 1.0, 3.0], [2.0] * 3),
    # the group spreads' worked example: values 1, 2, 3, 10
    ("latitudinal_median_delta", {}, [1.0, 2.0, 3.0, 10.0, NAN], [-1.5, -0.5, 0.5, 7.5, NAN]),
    ("latitudinal_max_delta", {}, [1.0, 2.0, 3.0, 10.0], [-9.0, -8.0, -7.0, 0.0]),
    ("latitudinal_mean_median_range", {}, [1.0, 2.0, 3.0, 10.0], [1.5] * 4),
    ("latitudinal_mean_min_max_delta_range", {}, [1.0, 2.0, 3.0, 10.0], [2.25] * 4),
    ("latitudinal_min_max_sum_range", {}, [-1.0, 1.0], [NAN, NAN]),
    ("latitudinal_posneg_rank", {}, [3.0, -1.0, 0.0, 1.0, -5.0], [1.0, -2 / 3, -1 / 3, 0.5, -1.0]),
    ("latitudinal_rank", {}, [3.0, NAN, 1.0, 2.0], [1.0, NAN, 0.0, 0.5]),
    ("latitudinal_rank", {}, [2.0, 2.0, 1.0], [0.75, 0.75, 0.0]),
    ("latitudinal_demean", {}, [1.0, NAN, 2.0, 6.0], [-2.0, NAN, -1.0, 3.0]),
    ("latitudinal_demean", {}, [NAN, 5.0], [NAN, 0.0]),
    ("latitudinal_zscore", {}, [1.0, 2.0, 3.0, 4.0, NAN], [-1.5 / math.sqrt(5 / 3), -0.5 / math.sqrt(5 / 3),
                                                          0.5 / math.sqrt(5 / 3), 1.5 / math.sqrt(5 / 3), NAN]),
    ("latitudinal_zscore", {}, [2.0, 2.0, 2.0], [NAN] * 3),  # no spread
    ("latitudinal_zscore", {}, [NAN, 7.0], [NAN, NAN]),  # one value
    ("latitudinal_minmax_resize", {}, [4.0, 2.0, 3.0, 5.0, NAN], [2 / 3, 0.0, 1 / 3, 1.0, NAN]),
    ("latitudinal_minmax_resize", {}, [3.0, 3.0, NAN], [NAN] * 3),
])
def test_one_input_rows(name, params, values, want):
    np.testing.assert_allclose(out_of(name, values, **params), want, rtol=1e-15)


# (2, 1), (4, 2), (7, 3), with a slot missing its y and one missing its x.
Y = [2.0, 4.0, 7.0, NAN, 5.0]
X = [1.0, 2.0, 3.0, 9.0, NAN]


@pytest.mark.parametrize("name, y, x, want", [
    ("latitudinal_covariance", Y, X, [2.5, 2.5, 2.5, NAN, NAN]),
    ("latitudinal_regression_beta", Y, X, [2.5, 2.5, 2.5, NAN, NAN]),
    ("latitudinal_regression_alpha", Y, X, [-2 / 3, -2 / 3, -2 / 3, NAN, NAN]),
    ("latitudinal_regression_y_est", Y, X, [11 / 6, 13 / 3, 41 / 6, NAN, NAN]),
    ("latitudinal_regression_error", Y, X, [1 / 6, -1 / 3, 1 / 6, NAN, NAN]),
    ("latitudinal_correlation", [1.0, 2.0, 3.0], [1.0, 2.0, 3.0], [1.0] * 3),
    ("latitudinal_regression_r_squared", [1.0, 2.0, 3.0], [3.0, 2.0, 1.0], [1.0] * 3),
    # x without spread: the covariance alone is defined
    ("latitudinal_covariance", [1.0, 2.0, 3.0], [5.0, 5.0, 5.0], [0.0] * 3),
    ("latitudinal_regression_beta", [1.0, 2.0, 3.0], [5.0, 5.0, 5.0], [NAN] * 3),
    # y without spread: slope 0, correlation undefined
    ("latitudinal_regression_y_est", [4.0, 4.0, 4.0], [1.0, 2.0, 3.0], [4.0] * 3),
    ("latitudinal_correlation", [4.0, 4.0, 4.0], [1.0, 2.0, 3.0], [NAN] * 3),
    ("latitudinal_covariance", [1.0, NAN], [1.0, 2.0], [NAN, NAN]),  # one pair
    # ranks 1/2, 1 of the first input, 2/3, 1/3, 1 of the second
    ("latitudinal_amgm_rank_delta", [1.0, 2.0, NAN], [2.0, 1.0, 3.0],
     [math.sqrt(1 / 3) - 7 / 12, math.sqrt(1 / 3) - 2 / 3, NAN]),
])
def test_two_input_rows(name, y, x, want):
    np.testing.assert_allclose(out_of(name, y, x), want, rtol=1e-14, atol=1e-15)


@pytest.mark.parametrize("n", [1, 7, 9, 128, 129, 300, 1031])
def test_demean_is_the_weight_transforms_to_the_bit(n):
    """Pairwise summation changes blocking at 8 and 128 values: the row form
    sums as numpy's mean does, as the transform does."""
    rng = np.random.default_rng(n)
    x = rng.normal(size=n) * 10.0 ** rng.integers(-3, 4, size=n)
    x[rng.random(n) < 0.2] = NAN
    got = out_of("latitudinal_demean", x)
    want = _onsite_reshapers.LatitudinalDemean()(x)
    np.testing.assert_array_equal(got.view(np.uint64), want.view(np.uint64))


def test_universe_rules():
    """Outputs outside the universe are NaN; their values still count in the
    row's statistics, except for the scaled rank, which ranks the universe."""
    x = np.array([[1.0, 2.0, 30.0, 4.0]])
    inside = np.array([[1, 1, 0, 1]], np.uint8)
    n = x.shape[1]
    mean_ratio = stream(dict(OPS)["latitudinal_mean_ratio"](N_alloc=n), x, universe=inside)
    np.testing.assert_allclose(mean_ratio, [[4 / 37, 8 / 37, NAN, 16 / 37]])
    ranks = stream(rank.LatitudinalRank(N_alloc=n), x, universe=inside)
    np.testing.assert_array_equal(ranks, [[0.0, 0.5, NAN, 1.0]])


def test_construction():
    op = quantile.LatitudinalPercentileLinear(percentile="0.25", unused=1)  # float conversion; other keywords pass
    assert op._q == 0.25 and op._n_alloc is None
    assert quantile.LatitudinalPercentileNearest(N_alloc=3)._q == 0.5
    with pytest.raises(ValueError, match="percentile must be a number; got nan"):
        quantile.LatitudinalPercentileLinear(percentile=NAN)
    with pytest.raises(TypeError, match="keyword-only"):
        quantile.LatitudinalPercentileLinear(4, 0.3)
    with pytest.raises(TypeError, match="multiple values for argument 'N_alloc'"):
        quantile.LatitudinalPercentileLinear(4, N_alloc=4)


def test_compute_contract():
    op = normalize.LatitudinalZscore(N_alloc=3)
    x, out = np.array([1.0, 2.0, 3.0]), np.full(4, 9.0)
    assert op.compute([x], None, None, out, 3) == 0
    np.testing.assert_allclose(out, [-1.0, 0.0, 1.0, 9.0])  # slots from N on are not written
    assert op.compute(args=[x], nan_masks=None, combined_nan_mask=None, output_buf=out, N=0) == 0
    with pytest.raises(ValueError, match="at least 4 entries"):
        op.compute([x], None, None, out, 4)
    with pytest.raises(ValueError, match="C-contiguous"):
        op.compute([x[::-1]], None, None, out, 3)
    with pytest.raises(ValueError, match="writeable"):
        ro = np.zeros(3)
        ro.flags.writeable = False
        op.compute([x], None, None, ro, 3)
    with pytest.raises(ValueError, match="combined_nan_mask"):
        rank.LatitudinalRank(N_alloc=3).compute([x], None, np.zeros(3), out, 3)  # not the uint8 exclusion row
    with pytest.raises(IndexError):
        regression.LatitudinalCovariance(N_alloc=3).compute([x], None, None, out, 3)
    op._which = 7
    with pytest.raises(ValueError, match="_which 7 names no operator"):
        op.compute([x], None, None, out, 3)


def test_batch_reference_is_imported_at_the_call(monkeypatch):
    from tallowmere.functions.rotations.batch_references.latitudinal import ratio as ref
    op = dict(OPS)["latitudinal_std_ratio"](N_alloc=2)
    monkeypatch.setattr(ref, "latitudinal_std_ratio_batch_reference", lambda *a, **k: (a, k))
    assert op.batch_reference(1, universe=2) == ((op, 1), {"universe": 2})
