"""The fixture era's market: the same bytes from the same seed, a null era
with the same features and noise, and the structure the returns are made of."""

from __future__ import annotations

import numpy as np
import pytest

from tallowmere._platform_standin import build_fixture_era
from tallowmere._platform_standin import fixture as fx
from tallowmere._platform_standin import market as mk


def digests(era):
    return {rel: f.sha256 for rel, f in era.files.items()}


@pytest.fixture(scope="module")
def pair(tmp_path_factory):
    """A planted era and its null era (same seed and size)."""
    root = tmp_path_factory.mktemp("market")
    return (build_fixture_era(root / "planted", T=300, N=20),
            build_fixture_era(root / "null", T=300, N=20, planted=False))


def test_an_era_is_the_same_bytes_from_its_seed(pair, tmp_path):
    planted, _ = pair
    again = build_fixture_era(tmp_path / "again", T=300, N=20)
    assert digests(again) == digests(planted)
    other = build_fixture_era(tmp_path / "other", T=300, N=20, data_seed=1)
    assert not set(digests(other).items()) & {
        (rel, sha) for rel, sha in digests(planted).items() if rel.startswith("features/") and "vocabulary" not in rel}


def test_the_null_era_has_the_same_features_and_noise_and_no_effect(pair):
    planted, null = pair
    returns = planted.feature_path(mk.RETURNS)
    derived = planted.feature_path("feature_volatility_realized_perp_5d92e1")  # made from the returns
    differ = {rel for rel, sha in digests(planted).items() if digests(null)[rel] != sha}
    assert {returns, derived} <= differ and not {r for r in differ if r.startswith("features/")} - {
        returns, derived, planted.vocabulary_path}
    assert null.effects == {} and set(planted.effects) == {e.name for e in mk.PLANTED_EFFECTS}
    # The same noise: the returns differ by the effects alone, a small part of their variance.
    r_planted, r_null = planted.matrix(returns), null.matrix(returns)
    ok = np.isfinite(r_planted)
    assert np.array_equal(ok, np.isfinite(r_null))
    assert 0.99 < np.corrcoef(r_planted[ok], r_null[ok])[0, 1] < 1.0


def test_the_structure_of_the_market(pair):
    era, _ = pair
    mask = era.matrix(f"roster_veils/{era.universe}/roster_veil.arrow")
    entering = (mask[0] == 0) & (mask[-1] == 1)
    leaving = (mask[0] == 1) & (mask[-1] == 0)
    assert entering.sum() == leaving.sum() == 2  # a tenth of the slots each way
    groups = era.matrix(era.feature_path(fx.GROUP_FEATURE_ID))
    inside = mask == 1
    assert np.isnan(groups[~inside]).all() and set(np.unique(groups[inside])) == {1.0, 2.0, 3.0, 4.0, 5.0}
    assert all(len(set(groups[inside[:, j], j])) == 1 for j in range(era.N))  # a slot keeps its sector
    volume = era.matrix(era.feature_path("feature_volume_spot_2f93b6"))
    assert 0.005 < np.isnan(volume[inside]).mean() < 0.02 and (volume[inside & np.isfinite(volume)] > 0).all()
    # One regime change: volatility steps up by half; fat tails throughout.
    r = era.matrix(era.feature_path(mk.RETURNS))
    cut = int(mk.REGIME_ROW_SHARE * era.T)
    ratio = np.nanstd(r[cut:]) / np.nanstd(r[:cut])
    assert 1.3 < ratio < 1.7
    z = r[np.isfinite(r)] / np.nanstd(r)
    assert np.mean(z ** 4) > 4.0  # a normal's kurtosis is 3
