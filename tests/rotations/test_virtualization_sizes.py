"""The three virtualization rotations through the call contract at the edges
of size, against their whole-matrix references: no, one and two instruments,
windows longer than the series, a capacity that grows and shrinks in the
middle of a series (with states taken on either side of the change), and
children of other families, each restarted when a new virtual instrument
takes over a slot."""

from __future__ import annotations

import copy
import re
import pathlib
import sys

import numpy as np
import pytest

from tallowmere.functions.rotations.batch_references.virtualization import best_n_affine_bundle as bn_ref
from tallowmere.functions.rotations.batch_references.virtualization import duo_gap_affinity as dg_ref
from tallowmere.functions.rotations.batch_references.virtualization import plain_duo_combos as pd_ref
from tallowmere.functions.rotations.virtualization.best_n_affine_bundle import BestNAffineBundle
from tallowmere.functions.rotations.virtualization.duo_gap_affinity import DuoGapAffinity
from tallowmere.functions.rotations.virtualization.plain_duo_combos import PlainDuoCombos

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from virtualization_kit import Ctx, mean_child, panel, stream  # noqa: E402


def make(kind, N, expression="x", max_structures=15, corr_window=4):
    if kind == "duo_gap_affinity":
        return DuoGapAffinity(max_structures=max_structures, transformation_expression=expression,
                              corr_window=corr_window, correlation_threshold=0.3, N_alloc=N)
    if kind == "best_n_affine_bundle":
        return BestNAffineBundle(max_structures=max_structures, transformation_expression=expression, K=1,
                                 corr_window=corr_window, N_alloc=N)
    return PlainDuoCombos(max_structures=max_structures, transformation_expression=expression, N_alloc=N)


REFERENCE = {
    "duo_gap_affinity": dg_ref.duo_gap_affinity_batch_reference,
    "best_n_affine_bundle": bn_ref.best_n_affine_bundle_batch_reference,
    "plain_duo_combos": pd_ref.plain_duo_combos_batch_reference,
}
KINDS = list(REFERENCE)


def same(a, b):
    return np.array_equal(np.asarray(a), np.asarray(b), equal_nan=True)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("T, N", [(1, 0), (4, 0), (1, 1), (6, 1), (2, 2), (6, 2), (6, 3)])
@pytest.mark.parametrize("corr_window", [2, 3, 7])
@pytest.mark.parametrize("expression, child", [("x", None), ("longitudinal_mean(x, 2)", mean_child(2))])
def test_few_instruments_and_windows_longer_than_the_series(kind, T, N, corr_window, expression, child):
    rng = np.random.default_rng(10 * T + N)
    space, values = rng.normal(size=(T, N)), rng.normal(size=(T, N))
    got = stream(make(kind, N, expression, max_structures=4, corr_window=corr_window), space, values)
    want = REFERENCE[kind](make(kind, N, expression, max_structures=4, corr_window=corr_window), space, values,
                           child=child)
    assert got.shape == (T, N) and same(got, want)
    if kind != "plain_duo_combos" and corr_window > T:
        assert np.isnan(got).all()  # the history never fills


T_SERIES = 30


def capacity(t):
    """Four instruments, two more join at row 10, the last leaves at row 20."""
    return 4 if t < 10 else (6 if t < 20 else 5)


def run(op, space, values, universe, start, stop, out):
    """Rows start to stop - 1 of a series whose capacity follows `capacity`;
    the instance is resized on the row at which the capacity changes."""
    for t in range(start, stop):
        n = capacity(t)
        if op._n_alloc != n:
            assert op.resize(n) is True
        ctx = Ctx((universe[:, :n] != 0).astype(np.uint8))
        ctx.current_day_index = t
        out[t, :n] = op(space[t, :n], values[t, :n], context=ctx)
    return out


def panel_with_capacity(seed):
    space, values, universe = panel(seed, T=T_SERIES, N=6, gaps=0.1)
    universe[:, -1] = 1.0
    # What the capacity changes mean to the whole-matrix reference: slots
    # outside the capacity are outside the universe.
    outside = universe.copy()
    outside[:10, 4:] = 0.0
    outside[20:, 5] = 0.0
    return space, values, universe, outside


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("expression, child", [("x", None), ("longitudinal_mean(x, 3)", mean_child(3))])
@pytest.mark.parametrize("seed", [0, 1])
def test_capacity_growing_and_shrinking_in_the_series(kind, expression, child, seed):
    space, values, universe, outside = panel_with_capacity(seed)
    got = run(make(kind, 4, expression), space, values, universe, 0, T_SERIES, np.full((T_SERIES, 6), np.nan))
    want = REFERENCE[kind](make(kind, 6, expression), space, values, outside, child=child)
    assert same(got, want)
    assert np.isfinite(got[10:20, 4:]).any()  # the instruments that joined take part


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("expression", ["x", "longitudinal_std(x, 3)"])
def test_state_taken_on_either_side_of_a_capacity_change_continues_bit_for_bit(kind, expression):
    space, values, universe, _ = panel_with_capacity(5)
    whole = run(make(kind, 4, expression), space, values, universe, 0, T_SERIES, np.full((T_SERIES, 6), np.nan))
    assert np.isfinite(whole).any()
    for split in range(T_SERIES + 1):
        op = make(kind, 4, expression)
        out = run(op, space, values, universe, 0, split, np.full((T_SERIES, 6), np.nan))
        # The restored instance is built at the capacity the state was taken at.
        twin = make(kind, op._n_alloc, expression)
        twin.set_state(copy.deepcopy(op.get_state()))
        run(twin, space, values, universe, split, T_SERIES, out)
        assert same(out, whole), f"split at {split}"


def streamed_child(expression):
    """The batch form of the children that `expression` gives: a fresh chain
    of child rotations stepped over one column, as a new virtual instrument's
    slot must see it."""
    def batch(data, inside):
        children = PlainDuoCombos(max_structures=1, transformation_expression=expression, N_alloc=1)._children
        out = np.full(data.shape, np.nan)
        for t in range(data.shape[0]):
            ctx = Ctx(inside[t:t + 1].astype(np.uint8))
            y = data[t].copy()
            for c in children:
                y = c(y, context=ctx)
            out[t] = y
        return out
    return batch


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("expression", ["longitudinal_max(x, 3)", "longitudinal_zscore(longitudinal_mean(x, 2), 3)",
                                        "longitudinal_dual_span_delta_min(x, 3)"])
def test_children_of_other_families_start_fresh_for_each_new_virtual_instrument(kind, expression):
    # Few slots and short windows: pairs come and go, and a slot given up by
    # one virtual instrument is soon taken over by another.
    space, values, universe = panel(7, T=40, N=6, gaps=0.15)
    slots = {"duo_gap_affinity": 3, "best_n_affine_bundle": 6, "plain_duo_combos": 15}[kind]
    got = stream(make(kind, 6, expression, max_structures=slots, corr_window=3), space, values, universe)
    want = REFERENCE[kind](make(kind, 6, expression, max_structures=slots, corr_window=3), space, values, universe,
                           child=streamed_child(expression))
    assert same(got, want) and np.isfinite(got).any()


@pytest.mark.parametrize("kind", KINDS)
def test_non_finite_universe_entries_are_outside(kind):
    # NaN and infinite universe entries leave the instrument out of the row,
    # in the operator's mask as in the reference.
    space, values, universe = panel(9, T=25, N=5)
    rng = np.random.default_rng(9)
    universe[rng.random(universe.shape) < 0.1] = np.nan
    universe[rng.random(universe.shape) < 0.05] = np.inf
    got = stream(make(kind, 5), space, values, universe)
    assert same(got, REFERENCE[kind](make(kind, 5), space, values, universe))
    assert np.isnan(got[~np.isfinite(universe)]).all() and np.isfinite(got).any()


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("shape", [(3,), (1, 3), (3, 4), (4, 3), (3, 3, 1)])
def test_a_universe_of_another_shape_than_the_inputs_is_refused(kind, shape):
    # Three rows of three instruments: a universe vector would broadcast over
    # the rows for the valid columns and then blank whole rows.
    rng = np.random.default_rng(3)
    space, values = rng.normal(size=(3, 3)), rng.normal(size=(3, 3))
    with pytest.raises(ValueError, match=rf"^universe must have shape \(3, 3\); got {re.escape(str(shape))}$"):
        REFERENCE[kind](make(kind, 3, corr_window=2), space, values, np.ones(shape))
    assert same(REFERENCE[kind](make(kind, 3, corr_window=2), space, values, np.ones((3, 3))),
                REFERENCE[kind](make(kind, 3, corr_window=2), space, values))
