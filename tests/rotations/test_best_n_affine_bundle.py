"""best_n_affine_bundle: one correlation-weighted basket per valid centre.
The rolling history and the state it shares with duo_gap_affinity are in
test_virtualization_history.py."""

from __future__ import annotations

import pathlib
import sys

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from tallowmere.functions.rotations.batch_references.virtualization import best_n_affine_bundle as ref
from tallowmere.functions.rotations.virtualization import base
from tallowmere.functions.rotations.virtualization import best_n_affine_bundle as mod
from tallowmere.functions.rotations.virtualization.best_n_affine_bundle import BestNAffineBundle

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from virtualization_kit import assert_same, designed_window, feed, hook_masks, mean_child, panel, stream  # noqa: E402


def make(max_structures=8, expression="x", corr_window=6, K=2, N=8, **kw):
    return BestNAffineBundle(max_structures=max_structures, transformation_expression=expression,
                             corr_window=corr_window, K=K, N_alloc=N, **kw)


def test_class_and_module():
    assert BestNAffineBundle.__mro__[1] is base.VirtualizationBase
    assert (BestNAffineBundle._name, BestNAffineBundle.arity) == ("best_n_affine_bundle", 2)
    assert BestNAffineBundle.__doc__ == "Build one correlation-weighted basket per valid center instrument."
    assert mod.MAX_CORR_WINDOW == 10080 and mod.MAX_CORRELATION_CANDIDATE_SCANS == base.MAX_VIRTUAL_STRUCTURES
    from tallowmere.functions.rotations.virtualization.duo_gap_affinity import DuoGapAffinity
    # Less the cache copyreg puts on a class at the first copy or pickle of
    # one of its instances: whether an earlier test made one is no layout.
    assert [k for k in vars(BestNAffineBundle) if k != "__slotnames__"] == [
        k for k in vars(DuoGapAffinity) if k != "__slotnames__"]


@pytest.mark.parametrize("kw, message", [
    ({"K": 0}, "best_n_affine_bundle K must be a positive integer"),
    ({"K": -1}, "best_n_affine_bundle K must be a positive integer"),
    ({"K": 2.5}, "best_n_affine_bundle K must be a positive integer"),
    ({"K": "2"}, "best_n_affine_bundle K must be a positive integer"),
    ({"K": np.int64(2)}, "best_n_affine_bundle K must be a positive integer"),
    ({"corr_window": 60.0}, "best_n_affine_bundle corr_window must be > 1"),
    ({"corr_window": True}, "best_n_affine_bundle corr_window must be > 1"),
    ({"corr_window": 10081}, "best_n_affine_bundle corr_window must be <= 10080"),
    ({"max_structures": 5, "N": 10}, "best_n_affine_bundle max_structures must be >= N_alloc"),
    ({"K": 0, "corr_window": 1}, "best_n_affine_bundle K must be a positive integer"),
])
def test_constructor_checks(kw, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        make(**kw)


def test_constructor_accepts(monkeypatch):
    assert make(K=None).K == 2 and make(K=True).K == 1 and type(make(K=True).K) is int
    assert make(max_structures=10, N=10).max_structures == 10
    assert make(max_structures=5, N=None)._corr_history.shape == (6, 0)
    assert make(corr_window=10080, N=None).corr_window == 10080
    seen = {}
    monkeypatch.setattr(base.VirtualizationBase, "__init__", lambda self, **kw: seen.update(kw))
    make(unmap_policy="other", N=4, extra=1)  # this class hands the policy on unchecked
    assert seen["unmap_policy"] == "other" and seen["extra"] == 1 and "K" not in seen and "corr_window" not in seen


@pytest.mark.parametrize("expression, child", [("x", None), ("longitudinal_mean(x, 4)", mean_child(4))])
@pytest.mark.parametrize("seed, K, cap", [(0, 2, 8), (1, 1, 8), (2, 3, 12)])
def test_streaming_equals_reference(expression, child, seed, K, cap):
    space, values, universe = panel(seed)
    got = stream(make(cap, expression, K=K), space, values, universe)
    assert_same(got, ref.best_n_affine_bundle_batch_reference(make(cap, K=K), space, values, universe, child=child))
    assert np.isfinite(got).mean() > 0.5


@settings(max_examples=40, deadline=None)
@given(seed=st.integers(0, 1000), W=st.integers(2, 20), K=st.integers(1, 4), extra=st.integers(0, 6),
       gaps=st.sampled_from([0.0, 0.1, 0.3]))
def test_streaming_equals_reference_on_generated_panels(seed, W, K, extra, gaps):
    space, values, universe = panel(seed, T=25, N=6, gaps=gaps)
    op = make(6 + extra, corr_window=W, K=K, N=6)
    assert_same(stream(op, space, values, universe),
                ref.best_n_affine_bundle_batch_reference(op, space, values, universe))


def test_basket_of_one_centre():
    window = designed_window({(0, 1): 0.9, (0, 2): -0.8, (0, 3): 0.5, (1, 2): -0.72, (1, 3): 0.45,
                              (2, 3): -0.4}, rows=9)
    values = np.array([2.0, 3.0, 5.0, 7.0])
    op = make(4, corr_window=9, K=2, N=4)
    first = feed(op, window, values)[0]
    denom = 0.9 + 0.8
    assert first.key == (0, 1, 2)
    assert [c for c, _ in first.legs] == [0, 1, 2] and first.legs[0] == (0, 1.0)
    np.testing.assert_allclose([w for _, w in first.legs], [1.0, -0.9 / denom, 0.8 / denom], rtol=1e-12)
    assert sum(abs(w) for _, w in first.legs[1:]) == pytest.approx(1.0, abs=1e-15)
    assert first.value == pytest.approx(2.0 - 0.9 / denom * 3.0 + 0.8 / denom * 5.0, rel=1e-12)
    assert list(first.metadata) == ["key", "center", "peers", "scores", "legs"]
    assert first.metadata["center"] == 0 and first.metadata["peers"] == (1, 2)
    np.testing.assert_allclose(first.metadata["scores"], (0.9, -0.8), rtol=1e-12)
    assert first.metadata["legs"] == first.legs and first.metadata["key"] == first.key


def test_equal_absolute_correlations_prefer_the_lower_column():
    w = designed_window({(0, 1): 0.7}, rows=8)
    z = designed_window({(0, 1): 0.0, (1, 2): 0.0}, rows=8, seed=4)[:, 2]
    window = np.column_stack([w[:, 0], w[:, 1], z, -w[:, 1]])
    op = make(4, corr_window=8, K=1, N=4)
    first = feed(op, window)[0]
    assert first.key == (0, 1) and first.legs == ((0, 1.0), (1, -1.0))


def test_two_centres_one_key_and_the_free_slots():
    window = designed_window({(0, 1): 0.9}, rows=6)
    op = make(2, corr_window=6, K=1, N=2)
    both = feed(op, window, np.array([1.0, 4.0]))
    assert [(s.key, s.legs) for s in both] == [((0, 1), ((0, 1.0), (1, -1.0))), ((0, 1), ((1, 1.0), (0, -1.0)))]
    assert [s.value for s in both] == [-3.0, 3.0]
    op = make(2, corr_window=6, K=1, N=2)
    op.slot_by_key = {(7, 8): 0}  # one new slot left
    assert [s.metadata["center"] for s in feed(op, window)] == [0]
    op = make(2, corr_window=6, K=1, N=2)
    op.slot_by_key = {(0, 1): 0, (7, 8): 1}  # none left, but the key holds a slot
    assert [s.metadata["center"] for s in feed(op, window)] == [0, 1]


@pytest.mark.parametrize("max_structures", [0, -1, -2 ** 63])
def test_a_slot_count_below_the_held_keys_admits_only_held_keys(max_structures):
    # New slots left = max_structures - held keys, however far below zero (a
    # count set by hand at the bottom of the int64 range included).
    window = designed_window({(0, 1): 0.9, (2, 3): 0.8}, rows=6)
    op = make(4, corr_window=6, K=1, N=4)
    op.slot_by_key = {(2, 3): 0}
    op.max_structures = max_structures
    assert [s.key for s in feed(op, window)] == [(2, 3), (2, 3)]


def test_centres_without_a_basket():
    window = designed_window({(0, 1): 0.9, (2, 3): 0.8}, rows=6)
    assert feed(make(4, corr_window=6, K=3, N=4), window) != []
    masks = hook_masks(4, space_missing=[3])
    assert feed(make(4, corr_window=6, K=3, N=4), window, masks=masks) == []  # K + 1 valid columns needed
    window[:, 3] = 1.5  # constant: no correlation with it
    assert feed(make(4, corr_window=6, K=3, N=4), window) == []
    orthogonal = np.array([[1.0, 1.0, 1.0], [-1.0, 1.0, -1.0], [1.0, -1.0, -1.0], [-1.0, -1.0, 1.0]])
    assert feed(make(3, corr_window=4, K=1, N=3), orthogonal) == []  # every correlation exactly 0
