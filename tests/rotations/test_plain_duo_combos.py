"""plain_duo_combos: every pair of valid instruments as a virtual instrument."""

from __future__ import annotations

import pathlib
import sys

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st
from hypothesis.extra import numpy as hnp

from tallowmere.functions.rotations.batch_references.virtualization import plain_duo_combos as ref
from tallowmere.functions.rotations.virtualization import base
from tallowmere.functions.rotations.virtualization.plain_duo_combos import PlainDuoCombos

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from virtualization_kit import assert_same, hook_masks, mean_child, panel, stream  # noqa: E402


def make(max_structures=28, expression="x", N=8, **kw):
    return PlainDuoCombos(max_structures=max_structures, transformation_expression=expression, N_alloc=N, **kw)


def test_class_and_module():
    import tallowmere.functions.rotations.virtualization.plain_duo_combos as mod
    assert PlainDuoCombos.__mro__[1] is base.VirtualizationBase
    assert (PlainDuoCombos._name, PlainDuoCombos.arity) == ("plain_duo_combos", 2)
    assert PlainDuoCombos.__doc__ == "Enumerate every currently valid unordered native pair."
    assert [k for k in vars(PlainDuoCombos) if callable(getattr(PlainDuoCombos, k)) and not k.startswith("__")] == [
        "_valid_columns", "_refresh_active_structures"]
    assert mod.VirtualStructure is base.VirtualStructure and not hasattr(mod, "MAX_VIRTUAL_STRUCTURES")
    assert make().stateful is True


@pytest.mark.parametrize("expression, child", [("x", None), ("longitudinal_mean(x, 4)", mean_child(4))])
@pytest.mark.parametrize("seed", [0, 1])
def test_streaming_equals_reference_bit_for_bit(expression, child, seed):
    space, values, universe = panel(seed)
    got = stream(make(expression=expression), space, values, universe)
    assert_same(got, ref.plain_duo_combos_batch_reference(make(), space, values, universe, child=child))
    assert np.isfinite(got).mean() > 0.5


@settings(max_examples=60, deadline=None)
@given(values=hnp.arrays(np.float64, st.tuples(st.integers(1, 12), st.integers(1, 6)),
                         elements=st.sampled_from([np.nan, np.inf, -2.5, 0.0, 1.0, 3.25, 1e6])),
       outside=st.floats(0.0, 0.5), seed=st.integers(0, 10))
def test_streaming_equals_reference_on_generated_panels(values, outside, seed):
    T, N = values.shape
    rng = np.random.default_rng(seed)
    universe = (rng.random((T, N)) >= outside).astype(float)
    space = np.where(rng.random((T, N)) < 0.2, np.nan, 1.0)
    op = make(max_structures=max(1, N * (N - 1) // 2), N=N)
    assert_same(stream(op, space, values, universe), ref.plain_duo_combos_batch_reference(op, space, values, universe))


def test_structures_of_one_row():
    op = make(max_structures=10, N=6)
    x = np.array([5.0, 1.0, 2.0, 7.0, 4.0, 3.0])
    masks, comb = hook_masks(6, space_missing=[1], values_missing=[3], outside=[4])
    got = op._refresh_active_structures(np.zeros(6), [x, np.full(6, 99.0)], masks, comb, 6)
    assert [s.key for s in got] == [(0, 2), (0, 5), (2, 5)]
    assert [s.value for s in got] == [3.0, 2.0, -1.0]
    assert got[0].legs == ((0, 1.0), (2, -1.0)) and got[0].metadata == {"key": (0, 2)}
    assert all(type(s) is base.VirtualStructure for s in got)


@pytest.mark.parametrize("limit, N, want", [(None, 5, [0, 1, 2, 3, 4]), (5, 5, [0, 1, 2, 3, 4]),
                                            (3, 10, [0, 1, 2]), (0, 5, []), (-2, 5, [])])
def test_structure_limit_caps_the_columns(limit, N, want):
    op = make(N=N)
    if limit is None:
        del op._structure_N_limit
    else:
        op._structure_N_limit = limit
    assert op._valid_columns(*hook_masks(N), N) == want
    assert op._valid_columns([], np.zeros(N, np.uint8), N) == want  # no input masks: the combined mask decides


def test_pair_count_against_max_structures():
    op = make(max_structures=10, N=6)
    masks, comb = hook_masks(6, space_missing=[5])
    assert len(op._refresh_active_structures(np.zeros(6), [np.arange(6.0)], masks, comb, 6)) == 10
    with pytest.raises(ValueError) as e:
        op._refresh_active_structures(np.zeros(6), [np.arange(6.0)], *hook_masks(6), 6)
    assert str(e.value) == "plain_duo_combos: active pair count K=15 exceeds max_structures=10"
    for n in (0, 1):  # no pair: nothing to build, whatever the cap
        assert op._refresh_active_structures(None, [np.arange(6.0)], *hook_masks(6, outside=range(n, 6)), 6) == []
    with pytest.raises(IndexError):
        op._refresh_active_structures(None, [], *hook_masks(6, outside=range(6)), 6)


def test_only_the_first_structure_input_is_read_and_nan_values_pass():
    op = make(N=4)
    a = op._refresh_active_structures(np.ones(4), [np.array([1.0, np.nan, 2.0, 4.0]), np.zeros(4)], *hook_masks(4), 4)
    b = op._refresh_active_structures(np.full(4, -7.0), [np.array([1.0, np.nan, 2.0, 4.0])], *hook_masks(4), 4)
    assert [s.key for s in a] == [s.key for s in b] and np.isnan(a[0].value) and a[1].value == -1.0


def test_an_override_of_valid_columns_takes_effect():
    class Odd(PlainDuoCombos):
        def _valid_columns(self, nan_masks, combined_nan_mask, N):
            return [1, 4]

    op = Odd(max_structures=3, transformation_expression="x", N_alloc=5)
    assert [s.key for s in op._refresh_active_structures(None, [np.arange(5.0)], *hook_masks(5), 5)] == [(1, 4)]


@pytest.mark.parametrize("columns", [[-1, 2], [0, -(2 ** 40)], [1, 5]])
def test_an_override_naming_a_column_outside_the_values_is_an_index_error(columns):
    class Stray(PlainDuoCombos):
        def _valid_columns(self, nan_masks, combined_nan_mask, N):
            return columns

    op = Stray(max_structures=3, transformation_expression="x", N_alloc=5)
    with pytest.raises(IndexError, match="out of bounds for axis 0 with size 5"):
        op._refresh_active_structures(None, [np.arange(5.0)], *hook_masks(5), 5)


@pytest.mark.parametrize("policy", ["other", "", None])
def test_unmap_policy_is_refused_before_the_base(policy, monkeypatch):
    called = []
    monkeypatch.setattr(base.VirtualizationBase, "__init__", lambda self, *a, **k: called.append(1))
    with pytest.raises(ValueError, match="^plain_duo_combos unmap_policy must be proportional$"):
        PlainDuoCombos(max_structures=3, transformation_expression="x", unmap_policy=policy)
    assert called == []


def test_everything_reaches_the_base_unchanged(monkeypatch):
    seen = {}
    monkeypatch.setattr(base.VirtualizationBase, "__init__", lambda self, *a, **k: seen.update(args=a, kw=k))
    PlainDuoCombos(3, "x", N_alloc=4, extra=1)
    assert seen == {"args": (3, "x"), "kw": {"unmap_policy": "proportional", "N_alloc": 4, "extra": 1}}


def test_all_pairs_are_bounded_before_they_are_built():
    # N instruments have N(N-1)/2 pairs: the cap on max_structures refuses a
    # cap that would let them exhaust memory, and the row refuses more pairs
    # than the cap before building any.
    with pytest.raises(ValueError, match="max_structures must be an integer between 1 and 262144"):
        make(max_structures=base.MAX_VIRTUAL_STRUCTURES + 1, N=1000)
    op = make(max_structures=base.MAX_VIRTUAL_STRUCTURES, N=1000)
    with pytest.raises(ValueError, match=r"K=499500 exceeds max_structures=262144$"):
        op._refresh_active_structures(None, [np.zeros(1000)], *hook_masks(1000), 1000)


def test_state_round_trip_and_restore_continue():
    space, values, universe = panel(4)
    op = make(expression="longitudinal_mean(x, 5)")
    first = stream(op, space[:30], values[:30], universe[:30])
    state = op.get_state()
    fresh = make(expression="longitudinal_mean(x, 5)")
    fresh.set_state(state)
    rest = stream(fresh, space, values, universe, start=30)
    whole = stream(make(expression="longitudinal_mean(x, 5)"), space, values, universe)
    assert_same(np.vstack([first, rest]), whole)
