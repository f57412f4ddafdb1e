"""Tick rotations: streaming steps against their whole-matrix references,
known values, the sums rebuilt after an extreme value, state and growth,
the module-level kernels, the family registry and the evaluator."""

from __future__ import annotations

import math
import pathlib
import sys
import threading

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import tallowmere.functions.rotations.batch_references.longitudinal.ticks as refs
from tallowmere.functions.rotations.longitudinal import ticks as tk

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from window_kit import (Store, assert_same, blanked, catalog_vault, evaluator_kit, generated_panels,  # noqa: E402
                        random_panel, same_state, stream)

NAMES = list(tk.TICK_ROTATIONS)
VARIANTS = [n for n in NAMES if hasattr(tk.TICK_ROTATIONS[n]["factory"](1, 1), "_kind")]
DELTA = [n for n in NAMES if n not in VARIANTS and n != "longitudinal_nulls_sum"]
nan = math.nan


def make(name, window, n):
    return tk.TICK_ROTATIONS[name]["factory"](window, n)


def reference(op, x, universe=None):
    if hasattr(op, "_kind"):
        return refs.longitudinal_tick_variant_batch_reference(op, x, op._kind, universe)
    return getattr(refs, op._name + "_batch_reference")(op, x, universe)


def series(name, window, values):
    return stream(make(name, window, 1), np.array(values, dtype=float).reshape(-1, 1))[:, 0]


# ------------------------------------------------------------ streaming equals reference

@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("window", [1, 2, 7, 100])
@pytest.mark.parametrize("seed", [0, 1])
def test_streaming_equals_reference_bit_for_bit(name, window, seed):
    x, universe = random_panel(seed)
    op = make(name, window, x.shape[1])
    got = stream(op, x, universe)
    if seed == 0:  # through the operator's own batch_reference, blanked here
        want = blanked(op.batch_reference(x), universe)
    else:
        want = reference(op, x, universe)
    assert_same(got, want)
    # The index needs a gain and a loss in one window; one row holds one change.
    assert np.isfinite(got).any() or (name, window) == ("longitudinal_rsi", 1)


@settings(max_examples=120, deadline=None)
@given(data=generated_panels, window=st.integers(1, 6), name=st.sampled_from(NAMES))
def test_streaming_equals_reference_on_generated_series(data, window, name):
    op = make(name, window, data.shape[1])
    assert_same(stream(op, data), reference(op, data))


# ------------------------------------------------------------ known values

KNOWN = [
    ("longitudinal_nulls_sum", 3, [1, nan, nan, 2, 3, 4], [0, nan, nan, 2, 1, 0]),
    ("longitudinal_nulls_sum", 1, [1, nan, 3], [0, nan, 0]),
    ("longitudinal_count_upticks", 3, [1, 2, 3, 2, 2, 5], [nan, 1, 2, 2, 1, 1]),
    ("longitudinal_count_downticks", 3, [1, 2, 3, 2, 2, 5], [nan, 0, 0, 1, 1, 1]),
    ("longitudinal_count_upticks", 2, [1, 2, 3, nan, 5, 4, 4, 6], [nan, 1, 2, nan, nan, 0, 0, 1]),
    ("longitudinal_count_downticks", 3, [1, 2, 3, nan, 5, 4, 4, 6], [nan, 0, 0, nan, 0, 1, 1, 1]),
    ("longitudinal_count_upticks", 3, [5, nan, nan, 7, 8], [nan, nan, nan, nan, 1]),
    ("longitudinal_count_upticks", 2, [3, 3, 3], [nan, 0, 0]),
    ("longitudinal_count_downticks", 1, [1, 2, 1, 2], [nan, 0, 1, 0]),
    ("longitudinal_sum_upticks", 3, [1, -2, 3, 4], [1, 0, 2, 5]),
    ("longitudinal_sum_downticks", 3, [1, -2, 3, 4], [0, 3, 0, 0]),
    ("longitudinal_sum_upticks", 2, [0, nan, 2], [0, nan, 2]),
    ("longitudinal_count_nettick", 3, [10, 11, 12, 11, 11, nan, 12, 13, 12], [nan, 1, 2, 1, 0, nan, 0, 1, 0]),
    ("longitudinal_count_ratiotick", 3, [10, 11, 12, 11, 11, nan, 12, 13, 12],
     [nan, nan, nan, 2, 1, nan, nan, nan, 1]),
    ("longitudinal_count_nettick", 1, [1, 2, 2, 1], [nan, 1, 0, -1]),
    ("longitudinal_count_ratiotick", 1, [1, 2, 2, 1], [nan, nan, nan, 0]),
    ("longitudinal_rsi", 2, [100, 125, 100, 125], [nan, nan, 100 - 100 / 2.25, 100 - 100 / 2.25]),
    ("longitudinal_rsi", 1, [100, 125, 100, 125], [nan] * 4),
    ("longitudinal_rsi", 3, [1, 2, 3, 4], [nan] * 4),
    ("longitudinal_rsi", 3, [100, 0, 5, 4, 5], [nan, nan, nan, nan, 100 - 100 / (0.25 / 0.2 + 1)]),
    ("longitudinal_turnover_rate", 2, [100, 125, 100, 125], [nan, 0.25, 0.225, 0.225]),
    ("longitudinal_turnover_rate", 3, [10, nan, 12, 12, 12, 12, 12], [nan, nan, nan, nan, nan, 0.0, 0.0]),
    ("longitudinal_turnover_rate", 2, [0, 0, 1, 1, 1], [nan, nan, nan, nan, 0.0]),
    ("longitudinal_count_upticks_pct", 3, [1, 2, 3, 2, 2], [nan, 0.5, 2 / 3, 2 / 3, 1 / 3]),
    ("longitudinal_count_downticks_pct", 3, [1, 2, 3, 2, 2], [nan, 0, 0, 1 / 3, 1 / 3]),
    ("longitudinal_count_nettick_pct", 3, [1, 2, 3, 2, 2], [nan, 0.5, 2 / 3, 1 / 3, 0]),
    ("longitudinal_sum_nettick", 3, [1, 2, 3, 2, 2], [1, 3, 6, 7, 7]),
    ("longitudinal_sum_ratiotick", 3, [1, 2, 3, 2, 2], [nan] * 5),
    ("longitudinal_sum_upticks_pct", 3, [1, -2, 3], [1, 0, 2 / 6]),
    ("longitudinal_sum_nettick_pct", 3, [1, -2, -3], [1, -1, -1]),
    ("longitudinal_sum_ratiotick", 3, [1, -2, -3], [nan, 0, 0]),
    ("longitudinal_sum_downticks_pct", 3, [1, -2, -3], [0, 1, 1]),
    ("longitudinal_count_upticks_pct", 3, [1, nan, 3, 4], [nan, nan, nan, 0.5]),
    ("longitudinal_sum_upticks_pct", 3, [1, nan, 3, 4], [1, nan, 1, 1]),
    ("longitudinal_sum_upticks_pct", 3, [0, 0, 0], [nan] * 3),
    ("longitudinal_count_upticks_pct", 3, [0, 0, 0], [nan, 0, 0]),
    ("longitudinal_count_upticks", 3, [1, 2, 3, nan, 5, 4, 4, 6], [nan, 1, 2, nan, 1, 0, 0, 1]),
    ("longitudinal_count_downticks", 2, [1, 2, 3, nan, 5, 4, 4, 6], [nan, 0, 0, nan, nan, 1, 1, 0]),
    ("longitudinal_count_upticks", 1, [1, 2, 1, 2], [nan, 1, 0, 1]),
    ("longitudinal_sum_downticks_pct", 3, [1, -2, 3], [0, 1, 0]),
    ("longitudinal_sum_nettick", 3, [1, -2, 3], [1, -3, 2]),
    ("longitudinal_sum_nettick_pct", 3, [1, -2, 3], [1, -1, 1 / 3]),
    ("longitudinal_sum_upticks_pct", 3, [1, -2, -3], [1, 0, 0]),
    ("longitudinal_sum_nettick", 3, [1, -2, -3], [1, -3, -6]),
    ("longitudinal_sum_upticks_pct", 3, [1, -2, 0], [1, 0, 0]),
    ("longitudinal_sum_downticks_pct", 3, [1, -2, 0], [0, 1, 0]),
    ("longitudinal_sum_nettick", 3, [1, -2, 0], [1, -3, 0]),
    ("longitudinal_sum_nettick_pct", 3, [1, -2, 0], [1, -1, 0]),
    ("longitudinal_sum_ratiotick", 3, [1, -2, 0], [nan, 0, nan]),
    ("longitudinal_count_downticks_pct", 3, [1, nan, 3, 4], [nan, nan, nan, 0]),
    ("longitudinal_count_nettick_pct", 3, [1, nan, 3, 4], [nan, nan, nan, 0.5]),
    ("longitudinal_sum_nettick", 3, [0, 0, 0], [0, 0, 0]),
    ("longitudinal_sum_downticks_pct", 3, [0, 0, 0], [nan] * 3),
    ("longitudinal_sum_nettick_pct", 3, [0, 0, 0], [nan] * 3),
    ("longitudinal_sum_ratiotick", 3, [0, 0, 0], [nan] * 3),
    ("longitudinal_turnover_rate", 3, [100, 125, 100], [nan, 0.25, 0.225]),
]


@pytest.mark.parametrize("name,window,values,expected", KNOWN)
def test_known_values(name, window, values, expected):
    np.testing.assert_allclose(series(name, window, values), np.array(expected, dtype=float), rtol=1e-15,
                               atol=0, equal_nan=True)


def test_a_zero_change_counts_as_an_observation_but_as_no_tick():
    op = make("longitudinal_count_upticks", 3, 1)
    stream(op, np.array([[2.0], [2.0]]))
    assert op._nobs[0] == 1 and op._up_count[0] == 0.0 and op._valid_ring[1, 0] == 1


# ------------------------------------------------------------ sums after an extreme value

@pytest.mark.parametrize("name, values, alive", [
    # two finite values whose sum overflows
    ("longitudinal_sum_upticks", [1e308, 1e308, 1.0, 2.0, 3.0, 4.0], 4),
    ("longitudinal_sum_nettick", [1e308, 1e308, 1.0, 2.0, 3.0, 4.0], 4),
    # a relative change over a tiny base: an infinite gain
    ("longitudinal_rsi", [1e-300, 1e10, 5.0, 4.0, 5.0, 4.0, 5.0], 3),
    # two relative changes whose sum overflows
    ("longitudinal_turnover_rate", [1e-300, 1e7, 1e-300, 1e7, 2e7, 3e7, 4e7], 5),
])
def test_running_sums_come_back_once_the_extreme_value_has_left(name, values, alive):
    op = make(name, 2, 2)
    x = np.column_stack([values, np.arange(1.0, len(values) + 1)])
    got = stream(op, x)
    assert np.isfinite(got[-alive:, 0]).all(), got[:, 0]
    assert_same(got, reference(op, x))
    np.testing.assert_array_equal(got[:, 1], stream(make(name, 2, 1), x[:, 1:])[:, 0])


def test_sum_rebuilt_from_the_ring_when_handed_an_infinity_directly():
    # The call contract turns infinities into NaN; the kernel on its own takes them.
    ring, valid, prev, has_prev = np.zeros((2, 1)), np.zeros((2, 1), np.uint8), np.full(1, nan), np.zeros(1)
    nobs, acc, out = np.zeros(1, np.int64), np.zeros(1), np.empty(1)
    for t, v in enumerate([math.inf, 2.0, 4.0]):
        tk._dispatch_sum_upticks(np.array([v]), ring, valid, prev, has_prev, nobs, acc, out, 1, 2, t % 2, min(t, 2))
    assert acc[0] == 6.0 and out[0] == 6.0


# ------------------------------------------------------------ state

def fed(name, window=3, n=3, rows=7, seed=3):
    x, _ = random_panel(seed, T=rows, N=n)
    op = make(name, window, n)
    stream(op, x)
    return op


@pytest.mark.parametrize("name", NAMES)
def test_restored_state_continues_exactly(name):
    op = fed(name)
    state = op.get_state()
    assert list(state) == list(type(op)._STATE_KEYS)
    twin = make(name, 3, 3)
    twin.set_state(state)
    same_state(twin.get_state(), state)
    x, _ = random_panel(9, T=9, N=3)
    assert_same(stream(twin, x), stream(op, x))
    x[0, 0] = 5.0
    stream(op, x[:1])
    assert not np.shares_memory(state["valid_ring"], op._valid_ring)


def corrupt(state, key, value):
    s = dict(state)
    s[key] = value(s[key]) if callable(value) else value
    return s


def shifted(a):
    b = a.copy()
    b.reshape(-1)[0] += 1
    return b


BAD_STATES = [
    ("longitudinal_count_upticks", "head", 2, "State key 'count' is 3; expected 2"),
    ("longitudinal_count_upticks", "nobs", shifted, "'nobs' does not match the flags of 'valid_ring'"),
    ("longitudinal_count_upticks", "up_count", shifted, "'up_count' does not match the entries of 'delta_ring'"),
    ("longitudinal_count_nettick", "delta_ring", lambda a: np.full_like(a, np.nan),
     "'delta_ring' holds NaN in a flagged slot"),
    ("longitudinal_count_upticks", "valid_ring", lambda a: a * 2, "must hold only 0 and 1"),
    ("longitudinal_count_upticks", "delta_ring", lambda a: a.astype(np.float32)[:2], "has shape"),
    ("longitudinal_count_upticks", "nobs", lambda a: a.astype(np.float64), "has dtype float64; expected int64"),
    ("longitudinal_nulls_sum", "count", 9, "must lie in"),
    ("longitudinal_sum_upticks", "delta_ring", lambda a: np.where(a == 0, a, np.nan), "holds NaN in a flagged slot"),
    ("longitudinal_turnover_rate", "nan_count", shifted, "'nan_count' does not match"),
    ("longitudinal_turnover_rate", "delta_ring", lambda a: -np.abs(a) - 1, "negative change"),
    ("longitudinal_rsi", "gain_count", shifted, "'gain_count' does not match"),
    ("longitudinal_rsi", "total_deltas_seen", 0, "'total_deltas_seen' is 0; expected 7"),
    ("longitudinal_rsi", "loss_ring", lambda a: np.where(np.isnan(a), 1.0, a), "unflagged slots|one positive entry"),
    ("longitudinal_rsi", "nobs", lambda a: np.array([1, 2]), "has shape"),
    ("longitudinal_count_upticks_pct", "delta_nobs", shifted, "'delta_nobs' does not match"),
    ("longitudinal_sum_nettick", "ring", lambda a: np.where(a == 0, a, np.nan), "'ring' holds NaN in a flagged"),
    ("longitudinal_sum_nettick", "down_count", shifted, "'down_count' does not match"),
]


@pytest.mark.parametrize("name, key, value, message", BAD_STATES)
def test_crafted_states_are_refused_and_change_nothing(name, key, value, message):
    op = fed(name)
    before = op.get_state()
    with pytest.raises((ValueError, TypeError), match=message):
        op.set_state(corrupt(before, key, value))
    same_state(op.get_state(), before)


def test_rsi_restore_is_all_or_nothing_and_broadcasts_scalars():
    op = fed("longitudinal_rsi")
    before = op.get_state()
    partial = dict(before)
    del partial["seeded"]
    partial["avg_gain"] = before["avg_gain"] + 1.0
    with pytest.raises(KeyError, match="seeded"):
        op.set_state(partial)
    same_state(op.get_state(), before)
    fresh = make("longitudinal_rsi", 3, 3).get_state()
    scalars = {k: (0 if isinstance(v, int) else (nan if k in ("prev_value", "gain_ring", "loss_ring") else 0))
               for k, v in fresh.items()}
    scalars["extra"] = "ignored"
    op.set_state(scalars)
    same_state(op.get_state(), fresh)
    op.set_state({k: (v.tolist() if isinstance(v, np.ndarray) else v) for k, v in before.items()})
    same_state(op.get_state(), before)


@pytest.mark.parametrize("name", NAMES)
def test_a_growth_whose_allocation_fails_leaves_the_instance_as_it_was(name, monkeypatch):
    # The k-th array that growth asks numpy for fails, for every k until the
    # growth goes through: each failure leaves every array, the capacity and
    # the buffers as they were, and the instance steps on like a twin that
    # never tried (its own snapshot restores).
    x, _ = random_panel(6, T=12, N=4)
    twin = make(name, 3, 4)
    stream(twin, x[:5])
    real = {f: getattr(np, f) for f in ("full", "empty", "zeros")}
    for k in range(1, 100):
        op = make(name, 3, 4)
        stream(op, x[:5])
        arrays = {a: v.shape for a, v in vars(op).items() if isinstance(v, np.ndarray)}
        calls = [0]

        def failing(f):
            def allocate(*args, **kwargs):
                calls[0] += 1
                if calls[0] == k:
                    raise MemoryError("no room")
                return real[f](*args, **kwargs)
            return allocate
        for f in real:
            monkeypatch.setattr(np, f, failing(f))
        try:
            op.resize(7)
        except MemoryError:
            pass
        else:
            break
        finally:
            for f in real:
                monkeypatch.setattr(np, f, real[f])
        assert op._n_alloc == 4, k
        assert {a: v.shape for a, v in vars(op).items() if isinstance(v, np.ndarray)} == arrays, k
        same_state(op.get_state(), twin.get_state())
        make(name, 3, 4).set_state(op.get_state())
        assert_same(stream(op, x[5:]), stream_twin(name, x))
    assert op._n_alloc == 7 and k > 1


@pytest.mark.parametrize("name", DELTA)
def test_a_growth_whose_own_extra_hook_raises_puts_the_base_arrays_back(name):
    # A subclass's own _resize_extra runs after the base arrays are grown;
    # when it raises, the capacity stays, and so must they: grown rings read
    # under the old count would give misaligned cells.
    class Refusing(type(make(name, 3, 4))):
        def _resize_extra(self, old_n, new_n):
            raise MemoryError("no room")

    x, _ = random_panel(7, T=12, N=4)
    op = Refusing(3, 4)
    stream(op, x[:5])
    arrays = {a: v.shape for a, v in vars(op).items() if isinstance(v, np.ndarray)}
    with pytest.raises(MemoryError, match="no room"):
        op.resize(7)
    assert op._n_alloc == 4
    assert {a: v.shape for a, v in vars(op).items() if isinstance(v, np.ndarray)} == arrays
    assert_same(stream(op, x[5:]), stream_twin(name, x))


def stream_twin(name, x):
    twin = make(name, 3, 4)
    stream(twin, x[:5])
    return stream(twin, x[5:])


@pytest.mark.parametrize("name", ["longitudinal_count_ratiotick", "longitudinal_rsi", "longitudinal_nulls_sum",
                                  "longitudinal_sum_ratiotick", "longitudinal_turnover_rate"])
def test_growth_keeps_old_instruments_and_starts_new_ones_fresh(name):
    x, _ = random_panel(5, T=20, N=5)
    op, whole = make(name, 4, 3), make(name, 4, 5)
    head = stream(op, x[:6, :3])
    stream(whole, x[:6])
    op.resize(5)
    assert op._n_alloc == 5 and op._output_buf.shape == (5,)
    tail = stream(op, x[6:])
    assert_same(tail[:, :3], stream(whole, x[6:])[:, :3])
    # New instruments start without history; the missing-value count takes
    # the window's earlier rows as missing for them.
    fresh = x[:, 3:].copy()
    if name == "longitudinal_nulls_sum":
        fresh[:6] = nan
        assert_same(tail[:, 3:], stream(make(name, 4, 2), fresh)[6:])
    else:
        assert_same(tail[:, 3:], stream(make(name, 4, 2), fresh[6:]))
    assert head.shape == (6, 3)
    for bad in (5, 4):
        with pytest.raises(ValueError, match=rf"^resize\(\) only supports growth. Current N_alloc=5, requested={bad}\.$"):
            op.resize(bad)
    with pytest.raises(TypeError):
        op.resize(6.0)
    assert op._n_alloc == 5


def test_reset_returns_every_entry_to_the_constructed_state_in_place():
    for name in NAMES:
        op = fed(name)
        arrays = {k: getattr(op, "_" + k) for k in op._STATE_KEYS if isinstance(getattr(op, "_" + k), np.ndarray)}
        op._reset()
        same_state(op.get_state(), make(name, 3, 3).get_state())
        assert all(getattr(op, "_" + k) is a for k, a in arrays.items())
        assert not op._ring.any()


def test_checkpoint_and_recover_through_a_utility():
    op = fed("longitudinal_count_nettick")
    store = Store()
    op.checkpoint(store)
    twin = make("longitudinal_count_nettick", 3, 3)
    assert twin.recover(store) is True
    same_state(twin.get_state(), op.get_state())
    assert make("longitudinal_count_nettick", 3, 3).recover(Store()) is False


def test_update_state_moves_the_state_as_compute_does():
    x, _ = random_panel(2, T=6, N=4)
    x[np.isinf(x)] = nan  # as the call contract hands them to compute
    a, b = make("longitudinal_sum_nettick_pct", 3, 4), make("longitudinal_sum_nettick_pct", 3, 4)
    for row in x:
        stream(a, row[None, :])
        valid = b._update_state(row)
        b._advance_window()
        assert valid.dtype == bool and valid.tolist() == (~np.isnan(row)).tolist()
    same_state(a.get_state(), b.get_state())
    with pytest.raises(ValueError, match="exactly 4 entries"):
        b._update_state(np.ones(3))


# ------------------------------------------------------------ classes and registry

def test_class_declarations():
    for name in NAMES:
        cls = type(make(name, 1, 1))
        assert cls._name == name and cls.arity == 1
        assert cls.__name__ == "".join(p.capitalize() for p in name.split("_"))
    codes = {tk.TICK_ROTATIONS[n]["factory"](1, 1)._kind_code for n in VARIANTS}
    assert codes == set(range(8)) and (tk._TickPctBase._kind, tk._TickPctBase._kind_code) == ("count_upticks_pct", 0)
    assert tk._TickDeltaBase._STATE_KEYS == () == tk._TickDeltaBase._ARRAY_KEYS
    assert not hasattr(tk._TickDeltaBase, "_name") and not hasattr(tk._TickPctBase, "arity")
    assert tk.LongitudinalCountRatiotick._STATE_KEYS == tk.LongitudinalCountNettick._STATE_KEYS
    assert "seeded" in tk.LongitudinalRsi._STATE_KEYS and "seeded" not in tk.LongitudinalRsi._ARRAY_KEYS
    assert "ring" in tk._TickPctBase._STATE_KEYS and "ring" not in tk.LongitudinalRsi._STATE_KEYS
    periods = {n: make(n, w, 1).min_periods for n in NAMES for w in (1, 10080)}
    assert {n for n, p in periods.items() if p == 1} == {
        "longitudinal_nulls_sum", "longitudinal_sum_upticks", "longitudinal_sum_downticks",
        "longitudinal_sum_upticks_pct", "longitudinal_sum_downticks_pct", "longitudinal_sum_ratiotick",
        "longitudinal_sum_nettick", "longitudinal_sum_nettick_pct"}
    assert periods["longitudinal_rsi"] == 3 and periods["longitudinal_turnover_rate"] == 2
    assert all(make(n, 2, 1).stateful for n in NAMES)


def test_constructors_take_window_and_capacity_only_the_family_bases_more():
    with pytest.raises(TypeError):
        tk.LongitudinalRsi(3, 2, 7)
    with pytest.raises(TypeError):
        tk.LongitudinalCountUpticks(window=3, N_alloc=2, arity=1)
    assert tk.LongitudinalSumNettick(3, 2, arity=1, anything="ignored")._n_alloc == 2
    assert tk._TickDeltaBase(3, 2, note=1)._delta_ring.shape == (3, 2)
    for window in (0, 10081):
        with pytest.raises(ValueError, match=rf"^Window {window} out of valid range \[1, 10080\]$"):
            make("longitudinal_rsi", window, 2)


def test_registry():
    assert len(NAMES) == 17 and NAMES[:3] == ["longitudinal_nulls_sum", "longitudinal_count_upticks",
                                              "longitudinal_count_upticks_pct"]
    assert NAMES[-2:] == ["longitudinal_rsi", "longitudinal_turnover_rate"]
    assert tk._WINDOW_SCHEMA == {"window": {"type": "int", "min": 1, "max": 10080}}
    for name, row in tk.TICK_ROTATIONS.items():
        assert list(row) == ["factory", "schema"] and row["schema"] is tk._WINDOW_SCHEMA
        assert row["factory"](window=2, N_alloc=3, extra="dropped")._name == name
    with pytest.raises(TypeError):
        tk.TICK_ROTATIONS["longitudinal_rsi"]["factory"](2, 3, 4)
    op = tk.TICK_ROTATIONS["longitudinal_sum_nettick_pct"]["factory"](2, 3)
    assert (type(op).__name__, op._kind, op._kind_code) == ("LongitudinalSumNettickPct", "sum_nettick_pct", 7)


def test_batch_reference_plumbing(monkeypatch):
    seen = []
    monkeypatch.setattr(refs, "longitudinal_tick_variant_batch_reference", lambda *a: seen.append(a) or "variant")
    monkeypatch.setattr(refs, "longitudinal_rsi_batch_reference", lambda *a: seen.append(a) or "rsi")
    op, rsi = make("longitudinal_sum_ratiotick", 2, 2), make("longitudinal_rsi", 2, 2)
    data = np.ones((3, 2))
    assert op.batch_reference(data) == "variant" and rsi.batch_reference(data=data) == "rsi"
    assert seen[0][0] is op and seen[0][2] == "sum_ratiotick" and seen[1] == (rsi, data)
    monkeypatch.delattr(refs, "longitudinal_rsi_batch_reference")
    with pytest.raises(ImportError, match="cannot import name 'longitudinal_rsi_batch_reference'"):
        rsi.batch_reference(data)


# ------------------------------------------------------------ kernels

def kernel_args(n=2, w=3):
    return dict(x=np.array([1.0, 2.0])[:n], delta_ring=np.zeros((w, n)), valid_ring=np.zeros((w, n), np.uint8),
                prev_value=np.full(n, nan), has_prev=np.zeros(n), nobs=np.zeros(n, np.int64),
                up_count=np.zeros(n), out=np.full(n, 7.0), N=n, W=w, pos=0, count=0)


@pytest.mark.parametrize("change, exc, message", [
    (dict(pos=3), ValueError, r"pos 3 out of range \[0, 3\)"),
    (dict(count=4), ValueError, r"count 4 out of range \[0, 3\]"),
    (dict(W=0), ValueError, "W must lie in"),
    (dict(N=3), ValueError, "must have at least 3 entries"),
    (dict(delta_ring=np.zeros((2, 2))), ValueError, "must hold at least 3 rows of 2 slots"),
    (dict(nobs=np.zeros(2)), ValueError, "C-contiguous int64"),
    (dict(out=np.full(4, 7.0)[::2]), ValueError, "C-contiguous float64"),
    (dict(valid_ring=[[0, 0]] * 3), TypeError, "must be a numpy array"),
    (dict(pos=1.0), TypeError, "pos must be an integer"),
])
def test_kernels_refuse_bad_arguments_before_writing(change, exc, message):
    a = kernel_args()
    a.update(change)
    with pytest.raises(exc, match=message):
        tk._dispatch_count_upticks(**a)
    assert (np.asarray(a["out"]) == 7.0).all() and np.isnan(a["prev_value"]).all()


def test_kernels_with_no_instruments_touch_nothing():
    a = kernel_args()
    a["N"] = 0
    tk._dispatch_count_upticks(**a)
    assert (a["out"] == 7.0).all() and np.isnan(a["prev_value"]).all()
    with pytest.raises(TypeError, match="missing required argument 'count'"):
        tk._dispatch_nulls_sum(np.ones(1), np.zeros((1, 1), np.uint8), np.zeros(1, np.int64), np.empty(1), 1, 1, 0)
    out = np.empty(1)
    rings = [a for _ in range(2) for a in (np.zeros((1, 1)), np.zeros((1, 1), np.uint8), np.zeros(1, np.int64))]
    tk._dispatch_tick_pct(np.ones(1), *rings, np.full(1, nan), *[np.zeros(1) for _ in range(5)], out, 1, 1, 0, 0,
                          kind_code=8)
    assert np.isnan(out[0])


def test_compute_refuses_a_crafted_counter_before_the_step():
    op = fed("longitudinal_rsi")
    before = op.get_state()
    op._count = 99
    with pytest.raises(ValueError, match="_count 99 out of range"):
        op.compute([np.ones(3)], None, None, op._output_buf, 3)
    op._count = before["count"]
    same_state(op.get_state(), before)
    assert op.compute(args=[np.ones(3)], nan_masks=None, combined_nan_mask=None, output_buf=op._output_buf, N=3) == 0
    assert op._total_deltas_seen == before["total_deltas_seen"] + 1


# ------------------------------------------------------------ threads and the evaluator

def test_one_instance_stepped_from_four_threads_loses_no_step():
    n = 50_000
    op = make("longitudinal_count_nettick", 5, n)
    rows = np.random.default_rng(1).standard_normal((4, n))

    class Ctx:
        roster_veil = np.ones((1, n), np.uint8)
        current_day_index = 0

    ts = [threading.Thread(target=lambda k=k: [op(rows[k], context=Ctx()) for _ in range(20)]) for k in range(4)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(60)
    state = op.get_state()
    assert state["head"] == 80
    make("longitudinal_count_nettick", 5, n).set_state(state)  # the counts still match the ring


def test_evaluated_through_the_store_in_two_batches_with_states_carried():
    from tallowmere.simulator_engine import formula_runner as fr

    kit = evaluator_kit()
    x, universe = random_panel(17, T=48, N=6)
    store = catalog_vault(6)
    graph = lambda: kit.rot("longitudinal_rsi",  # noqa: E731
                            kit.rot("longitudinal_sum_nettick_pct", kit.feat("close"), kit.lit("int", 4)),
                            kit.lit("int", 6))

    def run(rows, states=None):
        ctx = fr.EvaluationContext((x[rows],), {"close": 0}, universe=universe[rows], registry=store)
        return fr.evaluate(graph(), ctx, states)

    whole, _ = run(slice(None))
    first, states = run(slice(0, 19))
    second, _ = run(slice(19, None), states)
    np.testing.assert_array_equal(np.vstack([first, second]), whole)
    assert np.isfinite(whole).any() and {s["count"] for s in states.values()} == {4, 6}


# ------------------------------------------------------------ what compute writes before the call blanks it

def raw(name, window, values):
    """compute's own output row by row: the call turns every non-finite
    output into NaN afterwards, which hides the infinities and which of NaN
    and infinity a step chose."""
    op, out = make(name, window, 1), []
    for v in values:
        assert op.compute([np.array([v], dtype=float)], None, None, op._output_buf, 1) == 0
        out.append(op._output_buf[0])
    return out


inf = math.inf


@pytest.mark.parametrize("name, window, values, expected", [
    # a change from 0 is infinite and stays in the window for W steps
    ("longitudinal_turnover_rate", 2, [0, 5, 6, 6], [nan, inf, inf, 0.1]),
    # a missing value counts as 0: 10 -> NaN is a change of 1, NaN -> 12 an infinite one
    ("longitudinal_turnover_rate", 3, [10, nan, 12, 13], [nan, nan, inf, inf]),
    # 0 -> 0 is a NaN change, which wins over the infinite one beside it
    ("longitudinal_turnover_rate", 3, [0, 0, 5, 6, 6, 6], [nan, nan, nan, nan, inf, 0.2 / 3]),
    ("longitudinal_turnover_rate", 2, [nan, 0, 1, 1], [nan, nan, nan, inf]),
    # the sum ratio over a window without a negative current value divides by 0
    ("longitudinal_sum_ratiotick", 3, [1, 2, 3], [inf, inf, inf]),
    ("longitudinal_sum_ratiotick", 3, [-3, 1], [0.0, -inf]),
    ("longitudinal_sum_ratiotick", 3, [1, -2, 0], [inf, 0.0, nan]),
    # the count ratio without a down tick is NaN itself, never an infinity
    ("longitudinal_count_ratiotick", 3, [1, 2, 3, 4], [nan, nan, nan, nan]),
    ("longitudinal_count_ratiotick", 2, [1, 2, 1, 2, 3], [nan, nan, 1.0, 1.0, nan]),
])
def test_non_finite_outputs_before_the_call_blanks_them(name, window, values, expected):
    got = raw(name, window, values)
    np.testing.assert_array_equal(np.array(got), np.array(expected, dtype=float))
    assert all(math.isnan(g) == math.isnan(e) for g, e in zip(got, expected))
