"""duo_gap_affinity: pairs selected by rolling correlation. The rolling
history and the state it shares with best_n_affine_bundle are in
test_virtualization_history.py."""

from __future__ import annotations

import pathlib
import sys

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from tallowmere.functions.rotations.batch_references.virtualization import duo_gap_affinity as ref
from tallowmere.functions.rotations.virtualization import base
from tallowmere.functions.rotations.virtualization import duo_gap_affinity as mod
from tallowmere.functions.rotations.virtualization.duo_gap_affinity import DuoGapAffinity

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from virtualization_kit import assert_same, designed_window, feed, hook_masks, mean_child, panel, stream  # noqa: E402


def make(max_structures=4, expression="x", corr_window=6, threshold=0.5, N=8, **kw):
    return DuoGapAffinity(max_structures=max_structures, transformation_expression=expression,
                          corr_window=corr_window, correlation_threshold=threshold, N_alloc=N, **kw)


def keys(structures):
    return [s.key for s in structures]


def test_class_and_module():
    assert DuoGapAffinity.__mro__[1] is base.VirtualizationBase
    assert (DuoGapAffinity._name, DuoGapAffinity.arity) == ("duo_gap_affinity", 2)
    assert DuoGapAffinity.__doc__ == "Select high-correlation pairs from a rolling space-input window."
    assert [k for k in vars(DuoGapAffinity) if not k.startswith("__") and k not in ("_name", "arity")] == [
        "_validate_history_allocation", "_ensure_history_width", "_append_history", "_history_window",
        "_pearson_pair", "_current_valid_columns", "_refresh_active_structures", "get_state", "set_state",
        "_validate_state_history", "min_periods", "resize"]
    assert mod.MAX_CORR_WINDOW == 10080
    assert mod.MAX_CORRELATION_CANDIDATE_SCANS == mod.MAX_VIRTUAL_STRUCTURES == base.MAX_VIRTUAL_STRUCTURES
    assert mod.VirtualStructure is base.VirtualStructure and mod.VirtualizationBase is base.VirtualizationBase
    with pytest.raises(TypeError):
        DuoGapAffinity(3, "x")


@pytest.mark.parametrize("kw, message", [
    ({"unmap_policy": "other"}, "duo_gap_affinity unmap_policy must be proportional"),
    ({"corr_window": 60.0}, "duo_gap_affinity corr_window must be > 1"),
    ({"corr_window": True}, "duo_gap_affinity corr_window must be > 1"),
    ({"corr_window": np.int64(60)}, "duo_gap_affinity corr_window must be > 1"),
    ({"corr_window": "60"}, "duo_gap_affinity corr_window must be > 1"),
    ({"corr_window": 1}, "duo_gap_affinity corr_window must be > 1"),
    ({"corr_window": 10081}, "duo_gap_affinity corr_window must be <= 10080"),
    ({"threshold": np.nan}, "duo_gap_affinity correlation_threshold must be finite and between 0.0 and 1.0"),
    ({"threshold": np.inf}, "duo_gap_affinity correlation_threshold must be finite"),
    ({"threshold": -0.5}, "duo_gap_affinity correlation_threshold must be finite"),
    ({"threshold": 1.5}, "duo_gap_affinity correlation_threshold must be finite"),
    ({"threshold": None}, "duo_gap_affinity correlation_threshold must be finite"),
])
def test_constructor_checks(kw, message):
    with pytest.raises(ValueError, match=f"^{message}"):
        make(**kw)


def test_constructor_stores_and_hands_on(monkeypatch):
    op = make(corr_window=10080, threshold=1, N=None)
    assert op.corr_window == 10080 and op.correlation_threshold == 1.0
    assert type(op.correlation_threshold) is np.float64
    assert make(threshold=0.0).correlation_threshold == 0.0 and op._corr_history.shape == (10080, 0)
    with pytest.raises(ValueError, match="could not convert"):
        make(threshold="high")
    seen = {}
    original = base.VirtualizationBase.__init__

    def spy(self, **kw):
        seen.update(kw)
        original(self, **kw)
    monkeypatch.setattr(base.VirtualizationBase, "__init__", spy)
    make(N=5, extra="kept")
    assert list(seen) == ["max_structures", "transformation_expression", "N_alloc", "unmap_policy",
                          "child_factories", "child_rotations", "extra"]
    assert seen["N_alloc"] == 5 and seen["extra"] == "kept"


@pytest.mark.parametrize("expression, child", [("x", None), ("longitudinal_mean(x, 4)", mean_child(4))])
@pytest.mark.parametrize("seed, threshold, cap", [(0, 0.5, 4), (1, 0.8, 2), (2, 0.0, 28)])
def test_streaming_equals_reference(expression, child, seed, threshold, cap):
    space, values, universe = panel(seed)
    got = stream(make(cap, expression, threshold=threshold), space, values, universe)
    # The structure values and the mapping back are exact; the correlations
    # decide only which pairs are chosen and how they are signed.
    assert_same(got, ref.duo_gap_affinity_batch_reference(make(cap, threshold=threshold), space, values, universe,
                                                          child=child))
    assert np.isfinite(got).mean() > 0.2


@settings(max_examples=40, deadline=None)
@given(seed=st.integers(0, 1000), W=st.integers(2, 20), cap=st.integers(1, 10),
       threshold=st.sampled_from([0.0, 0.3, 0.7, 0.95]), gaps=st.sampled_from([0.0, 0.1, 0.3]))
def test_streaming_equals_reference_on_generated_panels(seed, W, cap, threshold, gaps):
    space, values, universe = panel(seed, T=25, N=6, gaps=gaps)
    op = make(cap, corr_window=W, threshold=threshold, N=6)
    assert_same(stream(op, space, values, universe),
                ref.duo_gap_affinity_batch_reference(op, space, values, universe))


@pytest.mark.parametrize("rows", [3, 9, 40, 130, 300])
def test_pearson_pair_has_the_bits_of_the_numpy_formulation(rows):
    # mean, then sums of centred products, each the array library's own
    # reduction over the kept rows (its blocks of 8 and 128 included)
    rng = np.random.default_rng(rows)
    w = rng.normal(size=(rows, 2)) * rng.lognormal(0.0, 3.0, size=(rows, 2)) + 1e3
    w[rng.random(rows) < 0.1, 0] = np.nan
    keep = np.isfinite(w[:, 0]) & np.isfinite(w[:, 1])
    xc, yc = w[keep, 0] - np.mean(w[keep, 0]), w[keep, 1] - np.mean(w[keep, 1])
    want = np.sum(xc * yc) / np.sqrt(np.sum(xc * xc) * np.sum(yc * yc))
    assert DuoGapAffinity._pearson_pair(w, 0, 1) == want


def test_pearson_pair():
    rng = np.random.default_rng(3)
    w = rng.normal(size=(9, 4))
    w[2, 0] = np.nan
    w[5, 1] = np.inf
    keep = np.isfinite(w[:, 0]) & np.isfinite(w[:, 1])
    want = np.corrcoef(w[keep, 0], w[keep, 1])[0, 1]
    assert DuoGapAffinity._pearson_pair(w, 0, 1) == pytest.approx(want, rel=1e-14)
    assert DuoGapAffinity._pearson_pair(w, 0, 1) == DuoGapAffinity._pearson_pair(w, -4, -3)
    assert DuoGapAffinity._pearson_pair(w, 0, 1) == DuoGapAffinity._pearson_pair(w, 1, 0)
    w[:, 3] = 2.5
    assert np.isnan(DuoGapAffinity._pearson_pair(w, 0, 3))  # constant
    only_one = np.array([[1.0, 2.0], [np.nan, 3.0], [4.0, np.nan]])
    assert np.isnan(DuoGapAffinity._pearson_pair(only_one, 0, 1))  # one row where both are finite
    two = np.array([[1.0, 5.0, 3.0], [2.0, 4.0, 3.5]])
    assert abs(DuoGapAffinity._pearson_pair(two, 0, 1) + 1.0) < 1e-15
    assert abs(DuoGapAffinity._pearson_pair(two, 0, 2) - 1.0) < 1e-15
    with pytest.raises(IndexError):
        DuoGapAffinity._pearson_pair(two, 0, 3)


def test_selection_orders_by_score_only_when_there_are_too_many():
    # (0,1) .9, (1,2) .9, (2,3) .95 reach .88; the other pairs do not.
    c = {(0, 1): 0.9, (1, 2): 0.9, (2, 3): 0.95, (0, 2): 0.63564, (1, 3): 0.855, (0, 3): 0.60386}
    window = designed_window(c, rows=8)
    assert keys(feed(make(3, corr_window=8, threshold=0.88, N=4), window)) == [(0, 1), (1, 2), (2, 3)]
    assert keys(feed(make(2, corr_window=8, threshold=0.88, N=4), window))[0] == (2, 3)


def test_selection_of_three_pairs_with_an_exact_tie():
    # Small integers about an exact mean: every sum is exact, so (0, 1) and
    # (1, 2) tie to the bit (|corr| 0.894), (2, 3) scores 0.969 and the other
    # pairs stay below 0.85.
    centred = np.array([[-2, 1, 2, -1], [2, 0, -2, 0], [-2, -1, 2, 1], [3, 1, -2, -2]], dtype=np.float64).T
    window = 10.0 + centred
    assert DuoGapAffinity._pearson_pair(window, 0, 1) == DuoGapAffinity._pearson_pair(window, 1, 2)
    for cap, want in [(2, [(2, 3), (0, 1)]), (3, [(0, 1), (1, 2), (2, 3)])]:
        assert keys(feed(make(cap, corr_window=4, threshold=0.85, N=4), window)) == want


def test_equal_scores_keep_column_order():
    w = designed_window({(0, 1): 0.9}, rows=8)
    x, y = w[:, 0], w[:, 1]
    noise = designed_window({(0, 1): 0.0, (1, 2): 0.0}, rows=8, seed=5)[:, 2]
    # Columns 0 and 2 are the same series: (0, 1) and (1, 2) tie exactly, (0, 2) scores 1.
    window = np.column_stack([x, y, x, noise])
    assert keys(feed(make(2, corr_window=8, threshold=0.5, N=4), window)) == [(0, 2), (0, 1)]
    window = np.column_stack([y, x, x, noise])  # (0, 1) and (0, 2) tie
    assert keys(feed(make(2, corr_window=8, threshold=0.5, N=4), window)) == [(1, 2), (0, 1)]


def test_pairs_holding_a_slot_come_first_and_no_new_slot_is_left():
    window = designed_window({(4, 5): 0.99, (0, 1): 0.9, (2, 3): 0.8}, rows=10)
    op = make(2, corr_window=10, threshold=0.5, N=6)
    op.slot_by_key = {(0, 1): 0, (2, 3): 1}
    assert keys(feed(op, window)) == [(0, 1)]   # (2, 3) held a slot but is not among the first two
    op = make(2, corr_window=10, threshold=0.5, N=6)
    got = feed(op, window)
    assert keys(got) == [(4, 5), (0, 1)]
    assert got[0].metadata["score"] == pytest.approx(0.99, abs=1e-12)
    assert list(got[0].metadata) == ["key", "score", "corr"] and got[0].metadata["key"] == (4, 5)


@pytest.mark.parametrize("x, y, weight", [
    ([1.0, 2.0, 3.0, 4.0], [1.0, 2.0, 3.0, 4.5], -1.0),          # positive: the difference
    ([1.0, 2.0, 3.0, 4.0], [4.0, 3.0, 2.0, 0.5], 1.0),           # negative: the sum
    ([1.0, -1.0, 1.0, -1.0], [1.0, 1.0, -1.0, -1.0], -1.0),      # exactly zero: the difference
    ([1.0, 2.0, 3.0, 4.0], [1.0, np.nan, 3.0, 4.5], 1.0),        # a gap in the window: the sum
    # an infinity (a hook called directly) leaves its row out of the
    # correlation but marks no missing step: the sign decides
    ([1.0, 2.0, 3.0, np.inf], [1.0, 2.1, 3.0, 4.5], -1.0),
])
def test_sign_of_the_right_leg(x, y, weight):
    window = np.column_stack([x, y])
    got = feed(make(5, corr_window=4, threshold=0.0, N=2), window, values=np.array([10.0, 3.0]))
    s, = got
    assert s.key == (0, 1) and s.legs == ((0, 1.0), (1, weight)) and s.value == 10.0 + weight * 3.0
    assert s.metadata["score"] == abs(s.metadata["corr"])


def test_pairs_need_two_finite_rows_and_no_constant_column():
    window = np.array([[1.0, 2.0, 7.0, 1.0], [np.nan, 3.0, 7.0, 2.0], [3.0, np.nan, 7.0, 3.5]])
    assert keys(feed(make(6, corr_window=3, threshold=0.0, N=4), window)) == [(0, 3), (1, 3)]


def test_masked_columns_take_no_part():
    window = designed_window({(0, 1): 0.95, (2, 3): 0.9}, rows=6)
    masks = hook_masks(4, values_missing=[0])
    assert keys(feed(make(4, corr_window=6, threshold=0.5, N=4), window, masks=masks)) == [(2, 3)]
