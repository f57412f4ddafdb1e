"""The group forms of the cross-sectional clip, moment, normalisation and
regression rotations (host modules under tallowmere.functions.rotations.collection)."""

from __future__ import annotations

import pathlib
import sys

import numpy as np
import pytest

from tallowmere.functions.rotations.collection import clip, moments, normalize, regression
from tallowmere.functions.rotations.latitudinal import clip as lat_clip
from tallowmere.functions.rotations.latitudinal import moments as lat_moments
from tallowmere.functions.rotations.latitudinal import normalize as lat_normalize
from tallowmere.functions.rotations.latitudinal import regression as lat_regression

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from collection_kit import NAN, assert_bits_equal, panel, reference, row, stream  # noqa: E402
from host_kit import COLLECTION, assert_close, build, check_classes, operators  # noqa: E402

OPS = operators(COLLECTION)


@pytest.mark.parametrize("module", COLLECTION)
def test_classes_follow_their_catalog_rows(module):
    check_classes(module, arity_of_zero_rows=2)  # the percentile rows: values and group ids


@pytest.mark.parametrize("seed", [5, 6])
@pytest.mark.parametrize("name, cls", OPS, ids=[n for n, _ in OPS])
def test_streaming_equals_reference(name, cls, seed):
    """Group ids with NaN, infinities, negatives, -0.0, fractions and ids one
    step apart; values with NaN, infinities, zeros of both signs and ties."""
    x, y, g, universe = panel(seed)
    mats = (x, y, g) if cls.arity == 3 else (x, g)
    op = build(cls, name, x.shape[1])
    got = stream(op, *mats, universe=universe)
    assert np.isfinite(got).sum() > x.size // 10
    assert_close(got, reference(op, *mats, universe=universe))
    assert_close(op.batch_reference(*mats), reference(op, *mats))


# Each group form beside its cross-sectional sibling, with the same parameters.
PAIRS = [(c, lat_clip, c.__name__.replace("Collection", "Latitudinal")) for c in
         (clip.CollectionClipBySide, clip.CollectionLimitExtremeStd, clip.CollectionRetainPercentileNearestLesser,
          clip.CollectionClipPercentileLinearBothSides, clip.CollectionRemovePercentileLinearGreater)]
PAIRS += [(getattr(moments, n), lat_moments, n.replace("Collection", "Latitudinal"))
          for n in ("CollectionKurtosis", "CollectionMax", "CollectionCountPosNeg", "CollectionNormL2")]
PAIRS += [(getattr(normalize, n), lat_normalize, n.replace("Collection", "Latitudinal"))
          for n in ("CollectionDemean", "CollectionZscore", "CollectionMinmaxResize")]
PAIRS += [(getattr(regression, n), lat_regression, n.replace("Collection", "Latitudinal"))
          for n in ("CollectionCorrelation", "CollectionRegressionError", "CollectionRegressionAlpha")]


@pytest.mark.parametrize("cls, sibling_module, sibling", PAIRS, ids=[c.__name__ for c, _, _ in PAIRS])
def test_each_group_is_its_own_row(cls, sibling_module, sibling):
    """Every group's outputs are, to the bit, the cross-sectional operator's
    on a row of the group's members alone; a NaN or negative id has none."""
    rng = np.random.default_rng(len(cls.__name__))
    N = 60
    x = rng.normal(size=N)
    x[rng.random(N) < 0.1] = NAN
    y = x + rng.normal(size=N)
    g = rng.choice([0.0, -0.0, 1.0, 2.5, 4.0, -1.0, NAN], size=N)
    op = build(cls, cls._name, N)
    values = (y, x) if cls.arity == 3 else (x,)
    got = row(op, *values, g)
    other = getattr(sibling_module, sibling)
    params = {key: vars(op)[attr] for attr, key in (("_p", "p"), ("_k", "k"), ("_max_limit_long", "max_limit_long"),
                                                      ("_max_limit_short", "max_limit_short")) if attr in vars(op)}
    assert np.isnan(got[np.isnan(g) | (g < 0)]).all()
    for gid in (0.0, 1.0, 2.5, 4.0):
        members = np.flatnonzero(g == gid)
        want = row(other(N_alloc=members.size, **params), *(v[members] for v in values))
        assert_bits_equal(got[members], want)


@pytest.mark.parametrize("cls, given, want", [
    (clip.CollectionClipPercentileLinearBothSides, {}, 0.05),
    (clip.CollectionClipPercentileLinearBothSides, {"p": None, "percentile": None}, 0.05),  # the store's defaults
    (clip.CollectionRemovePercentileNearestGreater, {}, 0.95),
    (clip.CollectionRetainPercentileLinearLesser, {}, 0.05),
    (clip.CollectionRemovePercentileNearestGreater, {"p": 0.7}, 0.7),
    (clip.CollectionRemovePercentileNearestGreater, {"p": 0.7, "percentile": 0.6}, 0.6),  # percentile wins
    (clip.CollectionClipPercentileNearestBothSides, {"p": 0.0}, 0.0),  # 0 is a value
    (clip.CollectionRetainPercentileLinearLesser, {"percentile": "0.25"}, 0.25),
])
def test_percentile_choice(cls, given, want):
    op = cls(N_alloc=3, **given)
    assert op._p == want and isinstance(op._p, float)


@pytest.mark.parametrize("given, want", [
    ({}, 0.01), ({"maxPercent": 0.3}, 0.3), ({"maxPercent": 0.3, "max_percent": 0.2}, 0.2),
    ({"maxPercent": 0.3, "max_percent": None}, 0.3),
])
def test_clip_limit_choice(given, want):
    assert clip.CollectionClip(N_alloc=3, **given)._max_limit == want


@pytest.mark.parametrize("p", [-0.1, 1.5, NAN])
def test_percentile_out_of_range_is_refused(p):
    with pytest.raises(ValueError, match="Rotation 'collection_clip_percentile_linear_greater' percentile must be "
                                         r"within \[0, 1\]"):
        clip.CollectionClipPercentileLinearGreater(percentile=p)
    op = clip.CollectionClipPercentileLinearGreater(N_alloc=2)
    op._p = p
    with pytest.raises(ValueError, match="within"):
        row(op, [1.0, 2.0], [0.0, 0.0])


@pytest.mark.parametrize("name, params, values, ids, want", [
    # the cross-sectional clip's worked example in group 1, a lone value in group 2.5
    ("collection_clip", {"max_percent": 0.5}, [3.0, 1.0, -2.0, -2.0, 0.0, 5.0], [1, 1, 1, 1, 1, 2.5],
     [2.0, 1.0, -2.0, -2.0, 0.0, 2.5]),
    ("collection_mean", {}, [1.0, 2.0, 3.0, 10.0, NAN], [0.0, -0.0, 7.0, 7.0, 7.0], [1.5, 1.5, 6.5, 6.5, NAN]),
    ("collection_count_non_nulls", {}, [1.0, NAN, 3.0], [-2.0, 4.0, 4.0], [NAN, NAN, 1.0]),  # negative id: no group
    ("collection_std", {}, [1.0, 2.0, 5.0], [NAN, 3.0, 3.0], [NAN, 2.1213203435596424, 2.1213203435596424]),
    ("collection_demean", {}, [1.0, 3.0, 10.0, 20.0], [1.0, 1.0, 2.0, 2.0], [-1.0, 1.0, -5.0, 5.0]),
    ("collection_minmax_resize", {}, [1.0, 3.0, 2.0, 7.0], [1.0, 1.0, 1.0, 2.0], [0.0, 1.0, 0.5, NAN]),
    ("collection_zscore", {}, [1.0, 3.0, 4.0], [1.0, 1.0, 2.0], [-0.7071067811865475, 0.7071067811865475, NAN]),
    # 1, 2, 3, 4, 5 in one group: the bound at 0.95 is 4.8
    ("collection_clip_percentile_linear_greater", {}, [5.0, 1.0, 4.0, 2.0, 3.0, 9.0], [0, 0, 0, 0, 0, NAN],
     [4.8, 1.0, 4.0, 2.0, 3.0, NAN]),
    ("collection_retain_percentile_linear_greater", {}, [5.0, 1.0, 4.0, 2.0, 3.0], [0] * 5, [5.0] + [NAN] * 4),
])
def test_group_rows(name, params, values, ids, want):
    cls = dict(OPS)[name]
    np.testing.assert_allclose(row(cls(N_alloc=len(values), **params), values, ids), want, rtol=1e-15)


def test_group_regression_rows():
    y = [2.0, 4.0, 7.0, 1.0, 2.0, 3.0]
    x = [1.0, 2.0, 3.0, 5.0, 5.0, 5.0]
    g = [1.0, 1.0, 1.0, 2.0, 2.0, NAN]
    beta = row(regression.CollectionRegressionBeta(N_alloc=6), y, x, g)
    cov = row(regression.CollectionCovariance(N_alloc=6), y, x, g)
    np.testing.assert_allclose(beta, [2.5, 2.5, 2.5, NAN, NAN, NAN])
    np.testing.assert_allclose(cov, [2.5, 2.5, 2.5, 0.0, 0.0, NAN])  # x without spread in group 2


def test_compute_contract():
    op = moments.CollectionMean(N_alloc=3)
    x, g, out = np.array([1.0, 2.0, 3.0]), np.zeros(3), np.full(4, 9.0)
    assert op.compute([x, g], None, None, out, 3) == 0
    np.testing.assert_array_equal(out, [2.0, 2.0, 2.0, 9.0])
    assert op.compute([x, g], None, None, out, -1) == 0
    with pytest.raises(ValueError, match="group ids must have at least 4 entries"):
        op.compute([np.zeros(4), g], None, None, out, 4)
    with pytest.raises(IndexError):
        op.compute([x], None, None, out, 3)
    with pytest.raises(TypeError, match="keyword-only"):
        clip.CollectionLimitExtremeStd(3, 2.0)
