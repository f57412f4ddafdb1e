"""Delta rotations: streaming steps against their whole-matrix references,
the lookback ring, the running-sum and sorted windows, the direct-scan
kernels, state and the family registry."""

from __future__ import annotations

import math
import pathlib
import sys

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import tallowmere.functions.rotations.batch_references.longitudinal.deltas as refs
from tallowmere.functions.rotations.longitudinal import accumulators as acc
from tallowmere.functions.rotations.longitudinal import deltas as dl

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from window_kit import (Ctx, assert_same, check_streaming, evaluate_in_batches, evaluator_kit,  # noqa: E402
                        generated_panels, random_panel, check_instance_hooks, run_isolated, same_state,
                        steps_in_own_buffer, Store, stream)

OPS = [
    ("longitudinal_pct_change", "LongitudinalPctChange"),
    ("longitudinal_difference", "LongitudinalDifference"),
    ("longitudinal_log_return", "LongitudinalLogReturn"),
    ("longitudinal_log1p_abs_diff", "LongitudinalLog1pAbsDiff"),
    ("longitudinal_signed_log1p_diff", "LongitudinalSignedLog1pDiff"),
    ("longitudinal_mean_delta", "LongitudinalMeanDelta"),
    ("longitudinal_median_delta", "LongitudinalMedianDelta"),
    ("longitudinal_min_delta", "LongitudinalMinDelta"),
    ("longitudinal_max_delta", "LongitudinalMaxDelta"),
]
NAMES = [n for n, _ in OPS]
LOOKBACK = NAMES[:5]
SORTED = NAMES[6:]
# numpy's log and log1p against the C library's: one unit in the last place.
ULPS = {"longitudinal_log_return": 2, "longitudinal_log1p_abs_diff": 2, "longitudinal_signed_log1p_diff": 2}
nan = math.nan


def make(name, window, n):
    return getattr(dl, dict(OPS)[name])(window, n)


def series(name, window, values):
    return stream(make(name, window, 1), np.array(values, dtype=float).reshape(-1, 1))[:, 0]


# ------------------------------------------------------------ streaming equals reference

@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("window", [1, 2, 7, 100])
@pytest.mark.parametrize("seed", [0, 1])
def test_streaming_equals_batch_reference(name, window, seed):
    check_streaming(make(name, window, 9), refs, name, seed, ULPS.get(name, 0))


@pytest.mark.parametrize("name", SORTED + ["longitudinal_mean_delta"])
def test_long_windows_equal_the_reference(name):
    # Windows past 64 valid values take the halving search.
    x, universe = random_panel(4, T=400, N=5)
    x[:, 3] = np.round(x[:, 3] * 4.0) / 4.0                    # many ties
    op = make(name, 150, 5)
    assert_same(stream(op, x, universe), getattr(refs, name + "_batch_reference")(op, x, universe))
    assert op._nobs.max() > 64


@settings(max_examples=80, deadline=None)
@given(data=generated_panels, window=st.integers(1, 6), which=st.sampled_from(NAMES))
def test_streaming_equals_batch_on_generated_series(data, window, which):
    op = make(which, window, data.shape[1])
    assert_same(stream(op, data), getattr(refs, which + "_batch_reference")(op, data), ULPS.get(which, 0))


# ------------------------------------------------------------ known values

L2 = math.log(2.0)
EXPECTED = [
    ("longitudinal_difference", 1, [1, 2], [nan, 1.0]),
    ("longitudinal_difference", 3, [1, 2, 3, 4, 5, 9], [nan, nan, nan, 3.0, 3.0, 6.0]),
    ("longitudinal_difference", 1, [7, 5], [nan, -2.0]),
    ("longitudinal_difference", 2, [1, nan, 5, 6, 7], [nan, nan, 4.0, nan, 2.0]),
    ("longitudinal_pct_change", 1, [2, 3], [nan, 0.5]),
    ("longitudinal_pct_change", 1, [-2, -1], [nan, -0.5]),
    ("longitudinal_pct_change", 1, [0.0, 3, -0.0, 1], [nan, nan, -1.0, nan]),
    ("longitudinal_log_return", 1, [1, 2], [nan, L2]),
    ("longitudinal_log_return", 1, [1, -2], [nan, -L2]),
    ("longitudinal_log_return", 1, [-1, 3], [nan, -math.log(3.0)]),
    ("longitudinal_log_return", 1, [1, 0.0], [nan, nan]),
    ("longitudinal_log_return", 1, [0.0, 1], [nan, nan]),
    ("longitudinal_log1p_abs_diff", 1, [3, 1], [nan, math.log1p(2.0)]),
    ("longitudinal_signed_log1p_diff", 1, [3, 1], [nan, -math.log1p(2.0)]),
    ("longitudinal_signed_log1p_diff", 1, [2, 2], [nan, 0.0]),
    ("longitudinal_pct_change", 1, [1e-300, 1e300], [nan, nan]),        # overflows: blanked by the call
    # mean delta: the worked example, window 1, a constant series
    ("longitudinal_mean_delta", 3, [1, 2, 3, 4, nan, 6, 7], [0.0, 0.5, 1.0, 1.0, nan, 1.0, 0.5]),
    ("longitudinal_mean_delta", 1, [1, nan, 5], [0.0, nan, 0.0]),
    ("longitudinal_mean_delta", 4, [2.0] * 6, [0.0] * 6),
    ("longitudinal_mean_delta", 2, [3, nan, nan, 8], [0.0, nan, nan, 0.0]),
    # sorted deltas
    ("longitudinal_median_delta", 4, [1, 2, 3, 4], [0.0, 0.5, 1.0, 1.5]),
    ("longitudinal_min_delta", 4, [1, 2, 3, 4], [0.0, 1.0, 2.0, 3.0]),
    ("longitudinal_max_delta", 4, [1, 2, 3, 4], [0.0, 0.0, 0.0, 0.0]),
    ("longitudinal_median_delta", 3, [5, 1, 3], [0.0, -2.0, 0.0]),
    ("longitudinal_min_delta", 3, [5, 1, 3], [0.0, 0.0, 2.0]),
    ("longitudinal_max_delta", 3, [5, 1, 3], [0.0, -4.0, -2.0]),
    ("longitudinal_median_delta", 1, [4, nan, -2], [0.0, nan, 0.0]),
    ("longitudinal_median_delta", 3, [2, 2, 2, 9, 2], [0.0, 0.0, 0.0, 7.0, 0.0]),     # ties
    ("longitudinal_min_delta", 3, [1, 5, nan, 7], [0.0, 4.0, nan, 2.0]),
    ("longitudinal_max_delta", 2, [9, nan, nan, 4], [0.0, nan, nan, 0.0]),
    ("longitudinal_min_delta", 1, [4, nan, -2], [0.0, nan, 0.0]),
    ("longitudinal_max_delta", 1, [4, nan, -2], [0.0, nan, 0.0]),
]


@pytest.mark.parametrize("name,window,inputs,expected", EXPECTED)
def test_known_values(name, window, inputs, expected):
    assert_same(series(name, window, inputs), np.array(expected, dtype=float))


@pytest.mark.parametrize("name,window,inputs,negative", [
    # Equal zeros of opposite sign: the sorted window holds the one that the
    # order of removals (first position not less) and insertions (in front
    # of equal values) leaves there, and the delta's sign follows it.
    ("longitudinal_min_delta", 2, [1.0, 0.0, -0.0], [False, False, False]),
    ("longitudinal_min_delta", 2, [0.0, -0.0, -0.0], [False, False, False]),
    ("longitudinal_min_delta", 2, [-0.0, 0.0, 0.0, -0.0], [False, False, False, False]),
    ("longitudinal_max_delta", 2, [-1.0, 0.0, -0.0], [False, False, True]),
    ("longitudinal_median_delta", 3, [0.0, -0.0, 5.0, -0.0], [False, True, False, True]),
    ("longitudinal_median_delta", 2, [-0.0, 0.0, -0.0], [False, False, False]),
])
def test_signed_zeros_in_the_sorted_windows(name, window, inputs, negative):
    op = make(name, window, 1)
    x = np.array(inputs).reshape(-1, 1)
    got = stream(op, x)
    assert np.signbit(got[:, 0]).tolist() == negative
    # The reference agrees to the bit, the sign of a zero included.
    want = getattr(refs, name + "_batch_reference")(make(name, window, 1), x)
    assert got.view(np.int64).tolist() == want.view(np.int64).tolist()


def test_lookback_nan_reaches_exactly_window_rows_ahead():
    x = np.arange(1.0, 13.0).reshape(6, 2)
    x[1, 0] = nan
    got = stream(dl.LongitudinalDifference(3, 2), x)
    assert np.isnan(got[:3]).all() and np.isnan(got[4, 0]) and got[4, 1] == 6.0 and got[3, 0] == 6.0


def test_running_sum_that_overflowed_is_rebuilt_from_the_ring():
    # Two finite values whose sum overflows would leave the running sum
    # infinite for good (every later output NaN); the instrument's sum is
    # rebuilt from its ring instead, and the outputs come back.
    values = np.array([[1e308, 2.0], [1e308, 4.0], [1.0, 6.0], [3.0, 8.0], [5.0, 10.0], [7.0, 12.0]])
    op = dl.LongitudinalMeanDelta(2, 2)
    got = stream(op, values)
    assert np.isnan(got[1, 0]) and np.isfinite(got[2:, 0]).all()
    assert_same(got, refs.longitudinal_mean_delta_batch_reference(op, values))
    assert got[1:, 1].tolist() == [1.0] * 5                           # the other slot is untouched
    # An infinity handed to the kernel directly (the call contract removes them).
    ring, valid, rsum, nobs, out = (np.zeros((2, 1)), np.zeros((2, 1), np.uint8), np.zeros(1),
                                    np.zeros(1, np.int64), np.empty(1))
    for t, v in enumerate([math.inf, 2.0, 4.0]):
        dl._dispatch_mean_delta(np.array([v]), ring, valid, rsum, nobs, out, 1, 2, t % 2, min(t, 2))
    assert rsum[0] == 6.0 and out[0] == 1.0


# ------------------------------------------------------------ lookback ring

def test_lookback_ring_counters_and_reset():
    op = dl.LongitudinalDifference(3, 2)
    assert op.min_periods == 4 and dl.LongitudinalPctChange(5, 1).min_periods == 6
    assert (op._head, op._count, op._total_steps) == (0, 0, 0) and not op._lookback_ready
    assert op._ring.shape == (3, 2) and op._ring.dtype == np.float64 and not op._ring.any()
    for t in range(6):
        old = op._get_lookback()
        assert old.tolist() == ([0.0, 0.0] if t < 3 else [t - 2.0, -(t - 2.0)])
        op._insert(np.array([t + 1.0, -(t + 1.0)]))
        assert op._lookback_ready is (t >= 3)
    assert (op._head, op._count, op._total_steps) == (6, 3, 6)
    view = op._get_lookback()
    op._ring[:] = 9.0
    assert view.tolist() == [4.0, -4.0]                      # a copy
    ring = op._ring
    op._reset()
    assert op._ring is ring and not ring.any() and (op._head, op._count, op._total_steps) == (0, 0, 0)
    assert np.isnan(stream(op, np.ones((3, 2)))).all()


def test_warm_rows_blank_the_whole_buffer_and_compute_returns_zero():
    op = dl.LongitudinalPctChange(2, 2)
    buf = np.full(5, 7.0)
    masks = [np.zeros(2, np.uint8)]
    assert op.compute([np.ones(2)], masks, np.ones(2, np.uint8), buf, 2) == 0
    assert np.isnan(buf).all() and masks[0].tolist() == [0, 0]


def test_overridden_lookback_hooks_are_honoured():
    class Shifted(dl.LongitudinalDifference):
        def _get_lookback(self):
            return super()._get_lookback() + 100.0

    x = np.arange(8.0).reshape(4, 2)
    got = stream(Shifted(1, 2), x)
    assert np.isnan(got[0]).all() and (got[1:] == 2.0 - 100.0).all()


@pytest.mark.parametrize("name", LOOKBACK)
@pytest.mark.parametrize("hook", ["_get_lookback", "_insert"])
def test_a_lookback_hook_replaced_on_the_instance_is_called(name, hook):
    check_instance_hooks(name, lambda N_alloc, window: make(name, window, N_alloc), [hook], seed=8, n=3, window=2)


# ------------------------------------------------------------ sorted windows

def test_sorted_windows_follow_the_ring():
    op = dl.LongitudinalMedianDelta(3, 2)
    x = np.array([[3.0, 1.0], [1.0, nan], [2.0, 4.0], [2.0, nan], [nan, nan]])
    stream(op, x)
    assert op._sorted_lens.tolist() == op._nobs.tolist() == [2, 1]
    assert op._sorted_data[0, :2].tolist() == [2.0, 2.0]
    assert op._sorted_data.shape == (2, 3) and op._sorted_lens.dtype == np.int64
    kept = op._sorted_data.copy()
    op._sorted_data[:] = -1.0
    op._rebuild_sorted()
    assert op._sorted_data.tolist() == [[2.0, 2.0, 0.0], [4.0, 0.0, 0.0]] and op._sorted_lens.tolist() == [2, 1]
    assert kept[0, :2].tolist() == [2.0, 2.0]
    op._reset()
    assert not (op._sorted_data.any() or op._sorted_lens.any() or op._ring.any() or op._nobs.any())
    assert series("longitudinal_median_delta", 3, [5.0])[0] == 0.0


# ------------------------------------------------------------ construction and registry

def test_registry_classes_and_documentation():
    reg = dl.DELTA_ROTATIONS
    assert list(reg) == NAMES
    assert dl._WINDOW_SCHEMA == {"window": {"type": "int", "min": 1, "max": 10080}}
    assert list(dl._WINDOW_SCHEMA["window"]) == ["type", "min", "max"]
    for name, cls_name in OPS:
        cls = getattr(dl, cls_name)
        assert list(reg[name]) == ["factory", "schema"] and reg[name]["schema"] is dl._WINDOW_SCHEMA
        by_name = reg[name]["factory"](window=4, N_alloc=3, k=2)
        by_pos = reg[name]["factory"](4, 3)
        assert type(by_name) is type(by_pos) is cls and by_name._name == name and by_name.arity == 1
        assert by_name.stateful is True and "batch_reference" in vars(cls)
        same_state(by_name.get_state(), by_pos.get_state())
        with pytest.raises(TypeError):
            reg[name]["factory"](4, 3, 2)
        with pytest.raises(TypeError):
            reg[name]["factory"](4)
        with pytest.raises(TypeError):
            cls(4, 3, k=2)
    assert dl._LookbackBase.__bases__ == (dl.LongitudinalStateMixin, dl.RotationBase)
    assert dl._LookbackBase.__doc__ == ("Base for rotations that only need current value and W-step-ago value.\n\n"
                                        "Self-contained ring buffer -- does NOT inherit from _AccumulatorBase.")
    assert dl._AccumulatorBase is acc._AccumulatorBase
    assert dl.LongitudinalMeanDelta.__bases__ == (acc._AccumulatorBase,)
    assert dl._SortedDeltaBase.__bases__ == (acc._AccumulatorBase,)
    assert dl.LongitudinalMeanDelta.__doc__ == "Rolling mean delta: new - rolling_mean over window W."
    assert dl.LongitudinalMinDelta.__doc__ == "Rolling min delta: new - rolling_min."
    assert (dl._SortedDeltaBase._stat_code, dl.LongitudinalMinDelta._stat_code, dl.LongitudinalMaxDelta._stat_code,
            dl.LongitudinalMedianDelta._stat_code) == (2, 0, 1, 2)
    for cls in (dl.LongitudinalMedianDelta, dl.LongitudinalMinDelta, dl.LongitudinalMaxDelta):
        assert not {"__init__", "_STATE_KEYS", "_ARRAY_KEYS"} & set(vars(cls))
    assert dl._SortedDeltaBase._ARRAY_KEYS == dl._LookbackBase._ARRAY_KEYS == ("ring",)
    assert dl.LongitudinalDifference._STATE_KEYS == ("ring", "head", "count", "total_steps")
    assert dl.LongitudinalMeanDelta._STATE_KEYS == ("ring", "valid_ring", "running_sum", "nobs", "head", "count")
    assert dl._SortedDeltaBase._STATE_KEYS == ("ring", "valid_ring", "nobs", "sorted_data", "sorted_lens",
                                               "head", "count")
    assert dl.math.isnan(dl.math.nan)
    for m in (dl.LongitudinalMeanDelta(3, 2), dl.LongitudinalMaxDelta(3, 2)):
        assert m.min_periods == 1


@pytest.mark.parametrize("name", NAMES)
def test_windows_refused_with_the_constructor_message(name):
    cls = getattr(dl, dict(OPS)[name])
    for window in (0, 10081):
        with pytest.raises(ValueError) as err:
            cls(window, 10 ** 12)
        assert str(err.value) == f"Window {window} out of valid range [1, 10080]"
    assert cls(1, 2).window == 1 and cls(10080, 1)._ring.shape == (10080, 1)
    with pytest.raises(TypeError):
        cls(2.5, 2)
    with pytest.raises(TypeError):
        cls(3, None)


def test_batch_reference_plumbing(monkeypatch):
    op = dl.LongitudinalMedianDelta(3, 2)
    data, result, seen = object(), object(), []
    monkeypatch.setattr(refs, "longitudinal_median_delta_batch_reference",
                        lambda o, d: seen.append((o, d)) or result)
    assert op.batch_reference(data) is result and seen == [(op, data)]
    monkeypatch.delattr(refs, "longitudinal_median_delta_batch_reference")
    with pytest.raises(ImportError, match="longitudinal_median_delta_batch_reference"):
        op.batch_reference(data)
    assert stream(op, np.ones((2, 2))).tolist() == [[0.0, 0.0], [0.0, 0.0]]


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("shape", [(0, 3), (4, 0)])
def test_references_of_an_empty_series_are_empty(name, shape):
    out = make(name, 5, shape[1]).batch_reference(np.ones(shape))
    assert out.shape == shape and out.dtype == np.float64


# ------------------------------------------------------------ state

@pytest.mark.parametrize("name", NAMES)
def test_state_round_trip_continues_exactly(name):
    x, universe = random_panel(7, T=40, N=5)
    a = make(name, 6, 5)
    stream(a, x[:17], universe[:17])
    state = a.get_state()
    assert list(state) == list(type(a)._STATE_KEYS) and state["head"] == 17 and state["count"] == 6
    b = make(name, 6, 5)
    ring = b._ring
    b.set_state({k: (v.tolist() if isinstance(v, np.ndarray) else v) for k, v in state.items()})
    assert b._ring is ring
    same_state(b.get_state(), state)
    assert_same(stream(a, x, universe, start=17), stream(b, x, universe, start=17))


@pytest.mark.parametrize("name", NAMES)
def test_a_row_stepped_in_its_own_output_buffer(name):
    steps_in_own_buffer(make(name, 4, 7), make(name, 4, 7), random_panel(5, T=30, N=7)[0])
    if name != "longitudinal_mean_delta":
        return
    k = dict(ring=np.zeros((2, 3)), valid_ring=np.zeros((2, 3), np.uint8), rsum=np.zeros(3), nobs=np.zeros(3, np.int64))
    buf = np.array([1.0, np.nan, 4.0])
    dl._dispatch_mean_delta(x=buf, out=buf, N=3, W=2, pos=0, count=0, **k)
    np.testing.assert_array_equal(buf, [0.0, np.nan, 0.0])
    buf[:] = [3.0, 2.0, 1.0]
    dl._dispatch_mean_delta(x=buf, out=buf, N=3, W=2, pos=1, count=1, **k)
    np.testing.assert_array_equal(buf, [1.0, 0.0, -1.5])


def test_sorted_state_without_its_sorted_windows_is_rebuilt():
    x, _ = random_panel(9, T=30, N=5)
    a = dl.LongitudinalMedianDelta(5, 5)
    stream(a, x[:12])
    state = a.get_state()
    del state["sorted_data"]
    b = dl.LongitudinalMedianDelta(5, 5)
    b.set_state(state)
    np.testing.assert_array_equal(b._sorted_lens, a._sorted_lens)
    assert_same(stream(a, x, start=12), stream(b, x, start=12))


@pytest.mark.parametrize("dropped,where,calls", [
    ("sorted_data", "class", 1), ("sorted_lens", "class", 1), ("sorted_lens", "instance", 1), (None, "class", 0),
])
def test_a_restore_without_sorted_windows_runs_a_replaced_rebuild(dropped, where, calls):
    x, _ = random_panel(4, T=20, N=3)
    a = dl.LongitudinalMinDelta(4, 3)
    stream(a, x[:9])
    state = a.get_state()
    if dropped:
        del state[dropped]
    seen = []

    class Counted(dl.LongitudinalMinDelta):
        def _rebuild_sorted(self):
            seen.append(self._head)
            super()._rebuild_sorted()

    if where == "class":
        b = Counted(4, 3)
    else:
        b = dl.LongitudinalMinDelta(4, 3)
        b._rebuild_sorted = lambda: (seen.append(b._head), dl.LongitudinalMinDelta._rebuild_sorted(b))
    b.set_state(state)
    # The hook sees the restored ring, and the windows it leaves are the run's.
    assert seen == [9] * calls
    assert_same(stream(a, x, start=9), stream(b, x, start=9))


def lookback_states():
    op = dl.LongitudinalDifference(3, 2)
    stream(op, np.arange(10.0).reshape(5, 2))
    good = op.get_state()
    return good, [
        ("count off head", dict(good, count=2), ValueError, "count"),
        ("steps off head", dict(good, total_steps=4), ValueError, "total_steps"),
        ("ring shape", dict(good, ring=np.zeros((2, 2))), ValueError, "shape"),
    ]


def sorted_states():
    op = dl.LongitudinalMinDelta(3, 2)
    stream(op, np.array([[3.0, 1.0], [1.0, nan], [2.0, 4.0], [5.0, nan]]))
    good = op.get_state()

    def edit(key, index, value):
        s = {k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in good.items()}
        s[key][index] = value
        return s

    missing = dict(good)
    del missing["nobs"]
    return good, [
        ("missing base key", missing, KeyError, "nobs"),
        ("lens off nobs", edit("sorted_lens", 0, 2), ValueError, "sorted"),
        ("sorted values off ring", edit("sorted_data", (0, 0), -4.0), ValueError, "sorted"),
        ("nobs off flags", edit("nobs", 1, 2), ValueError, "nobs"),
        ("NaN marked valid", edit("ring", (1, 0), nan), ValueError, "'ring'"),
        ("count above window", dict(good, count=4), ValueError, "count"),
        ("sorted shape", dict(good, sorted_data=np.zeros((3, 2))), ValueError, "shape"),
    ]


@pytest.mark.parametrize("family,case", [("lookback", i) for i in range(3)] + [("sorted", i) for i in range(7)])
def test_set_state_refuses_inconsistent_states_before_changing_anything(family, case):
    good, cases = (lookback_states if family == "lookback" else sorted_states)()
    label, state, exc, msg = cases[case]
    op = dl.LongitudinalDifference(3, 2) if family == "lookback" else dl.LongitudinalMinDelta(3, 2)
    stream(op, np.full((2, 2), 8.0))
    before = op.get_state()
    with pytest.raises(exc, match=msg):
        op.set_state(state)
    same_state(op.get_state(), before)
    op.set_state(good)
    same_state(op.get_state(), good)


def test_checkpoint_and_recover_through_the_protocol():
    op = dl.LongitudinalMaxDelta(3, 2)
    stream(op, np.array([[1.0, 2.0], [4.0, nan]]))
    store = Store()
    op.checkpoint(store)
    other = dl.LongitudinalMaxDelta(3, 2)
    assert other.recover(store) is True
    same_state(other.get_state(), op.get_state())
    assert op.recover(Store()) is False
    same_state(op.get_state(), dl.LongitudinalMaxDelta(3, 2).get_state())


@pytest.mark.parametrize("name", LOOKBACK)
def test_an_instrument_added_by_growth_has_no_value_to_compare_for_a_window(name):
    # As in a fresh instance's first W rows: NaN, never a change against 0.0.
    op = make(name, 3, 1)
    stream(op, np.array([[2.0], [3.0], [5.0], [7.0]]))
    op.resize(2)
    got = stream(op, np.array([[1.0, 4.0], [1.0, 6.0], [1.0, 8.0], [1.0, 9.0]]))
    assert np.isnan(got[:3, 1]).all() and np.isfinite(got[3, 1])
    assert np.isfinite(got[:, 0]).all()


@pytest.mark.parametrize("name", ["longitudinal_difference", "longitudinal_mean_delta", "longitudinal_median_delta"])
def test_resize_keeps_old_instruments_and_starts_new_ones_fresh(name):
    x, _ = random_panel(8, T=30, N=6)
    big = make(name, 4, 3)
    stream(big, x[:12, :3])
    big.resize(6)
    assert big._n_alloc == 6 and big._output_buf.shape == (6,) and big._ring.shape == (4, 6)
    old = make(name, 4, 3)
    stream(old, x[:12, :3])
    fresh = make(name, 4, 3)
    fresh.set_state(dict(fresh.get_state(), head=big._head, count=big._count,
                         **({"total_steps": big._head, "ring": np.full((4, 3), nan)} if name in LOOKBACK else {})))
    got = stream(big, x, start=12)
    assert_same(got[:, :3], stream(old, x[:, :3], start=12))
    assert_same(got[:, 3:], stream(fresh, x[:, 3:], start=12))
    with pytest.raises(ValueError, match="Cannot shrink N_alloc from 6 to 5"):
        big.resize(5)
    assert big._ring.shape == (4, 6)
    big.resize(6)                              # the same capacity is no shrink
    assert big._ring.shape == (4, 6)
    if name in SORTED:
        assert big._sorted_data.shape == (6, 4)


# ------------------------------------------------------------ kernels

@pytest.mark.parametrize("name", LOOKBACK)
def test_lookback_kernels(name):
    kernel = getattr(dl, "_dispatch_" + name.removeprefix("longitudinal_"))
    x, old, out = np.array([3.0, nan, -2.0]), np.array([1.0, 1.0, 2.0]), np.full(4, 7.0)
    assert kernel(x=x, old=old, out=out, N=3) is None
    assert np.isnan(out[1]) and out[3] == 7.0
    kernel(x, old, out, 0)
    for bad, exc in [(dict(x=x.astype(np.float32)), ValueError), (dict(out=np.full(2, 7.0)), ValueError),
                     (dict(old=[1.0, 1.0, 1.0]), TypeError), (dict(N=1.0), TypeError)]:
        args = dict(x=x, old=old, out=np.full(4, 7.0), N=3)
        args.update(bad)
        with pytest.raises(exc):
            kernel(**args)
        assert (np.asarray(args["out"]) == 7.0).all()
    with pytest.raises(TypeError):
        kernel(x, old, out)


def scan_run(stat, W, values):
    f = getattr(dl, f"_dispatch_{stat}_delta")
    ring, valid, nobs, out = np.zeros((W, 1)), np.zeros((W, 1), np.uint8), np.zeros(1, np.int64), np.empty(1)
    got = []
    for t, v in enumerate(values):
        f(np.array([float(v)]), ring, valid, nobs, out, 1, W, t % W, min(t, W))
        got.append(out[0])
    return got, nobs[0]


def test_direct_scan_kernels():
    assert scan_run("median", 4, [1, 2, 3, 10])[0][-1] == 7.5
    assert scan_run("min", 4, [1, 2, 3, 10])[0][-1] == 9.0
    assert scan_run("max", 4, [1, 2, 3, 10])[0][-1] == 0.0
    assert [scan_run(s, 3, [5, 1, 3])[0][-1] for s in ("median", "min", "max")] == [0.0, 2.0, -2.0]
    assert scan_run("median", 1, [4, nan, 2])[0][0::2] == [0.0, 0.0]
    got, nobs = scan_run("min", 2, [1, 2, nan])
    assert math.isnan(got[-1]) and nobs == 1
    assert scan_run("max", 2, [1, nan, nan, 6])[0][-1] == 0.0
    x, _ = random_panel(5, T=50, N=6)
    x[np.isinf(x)] = nan
    for stat, name in [("median", "longitudinal_median_delta"), ("min", "longitudinal_min_delta"),
                       ("max", "longitudinal_max_delta")]:
        f = getattr(dl, f"_dispatch_{stat}_delta")
        ring, valid, nobs, out = np.zeros((5, 6)), np.zeros((5, 6), np.uint8), np.zeros(6, np.int64), np.empty(6)
        rows = []
        for t in range(50):
            f(x=x[t], ring=ring, valid_ring=valid, nobs=nobs, out=out, N=6, W=5, pos=t % 5, count=min(t, 5))
            rows.append(out.copy())
        assert_same(np.array(rows), getattr(refs, name + "_batch_reference")(make(name, 5, 6), x))


def test_median_scan_scratch_failure_is_a_memory_error_with_the_ring_untouched():
    proc = run_isolated("""
        import resource
        import numpy as np
        from tallowmere.functions.rotations.longitudinal import deltas as dl
        W = 50_000_000                      # a 400 MB scratch buffer
        ring, valid = np.zeros((W, 1)), np.zeros((W, 1), np.uint8)
        nobs, out = np.zeros(1, np.int64), np.full(1, 7.0)
        with open("/proc/self/status") as f:
            vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize"))
        resource.setrlimit(resource.RLIMIT_AS, (vm + (100 << 20), resource.RLIM_INFINITY))
        try:
            dl._dispatch_median_delta(np.ones(1), ring, valid, nobs, out, 1, W, 0, 0)
        except MemoryError:
            assert out[0] == 7.0 and nobs[0] == 0 and ring[0, 0] == 0.0 and valid[0, 0] == 0
            print("refused")
    """)
    assert proc.returncode == 0 and proc.stdout.strip() == "refused", proc.stderr


def test_sorted_kernel_by_keyword():
    W, N = 4, 1
    ring, valid, nobs = np.zeros((W, N)), np.zeros((W, N), np.uint8), np.zeros(N, np.int64)
    srt, lens, out = np.zeros((N, W)), np.zeros(N, np.int64), np.empty(N)
    for t, v in enumerate([1.0, 2.0, 3.0, 4.0]):
        dl._dispatch_sorted_delta(x=np.array([v]), ring=ring, valid_ring=valid, nobs=nobs, sorted_data=srt,
                                  sorted_lens=lens, out=out, N=N, W=W, pos=t, count=t, stat_code=2)
    assert out[0] == 1.5 and srt[0].tolist() == [1.0, 2.0, 3.0, 4.0]
    with pytest.raises(ValueError, match=r"sorted_data must have shape \(1, 4\)"):
        dl._dispatch_sorted_delta(np.array([1.0]), ring, valid, nobs, np.zeros((4, 1)), lens, out, N, W, 0, 4, 0)
    with pytest.raises(OverflowError, match="stat_code"):
        dl._dispatch_sorted_delta(np.array([1.0]), ring, valid, nobs, srt, lens, out, N, W, 0, 4, 2 ** 40)
    assert lens[0] == 4


@pytest.mark.parametrize("kernel,args,exc,msg", [
    ("_dispatch_mean_delta", dict(pos=3), ValueError, r"pos 3 out of range \[0, 3\)"),
    ("_dispatch_mean_delta", dict(count=4), ValueError, "count 4"),
    ("_dispatch_mean_delta", dict(ring=np.zeros((3, 1))), ValueError, r"shape \(3, 2\)"),
    ("_dispatch_mean_delta", dict(rsum=np.zeros(1)), ValueError, "rsum must have at least 2"),
    ("_dispatch_median_delta", dict(valid_ring=np.zeros((3, 2), np.int8)), ValueError, "uint8"),
    ("_dispatch_max_delta", dict(nobs=np.zeros(2, np.int32)), ValueError, "int64"),
    ("_dispatch_min_delta", dict(W=2), ValueError, "shape"),
])
def test_window_kernels_refuse_before_writing(kernel, args, exc, msg):
    a = dict(x=np.array([1.0, 2.0]), ring=np.zeros((3, 2)), valid_ring=np.zeros((3, 2), np.uint8),
             rsum=np.zeros(2), nobs=np.zeros(2, np.int64), out=np.full(2, 7.0), N=2, W=3, pos=0, count=0)
    if kernel != "_dispatch_mean_delta":
        del a["rsum"]
    a.update(args)
    with pytest.raises(exc, match=msg):
        getattr(dl, kernel)(**a)
    assert (a["out"] == 7.0).all() and not np.asarray(a["nobs"]).any()


def test_fast_median_axis0():
    np.testing.assert_array_equal(dl._fast_median_axis0(np.array([[1.0, 5], [3, 2], [2, 9]]), 3), [2.0, 5.0])
    np.testing.assert_array_equal(dl._fast_median_axis0(arr=np.array([[1.0, 4], [3, 2]]), W=2), [2.0, 3.0])
    arr = np.array([[1.0, nan], [3.0, 2.0], [2.0, 1.0]])
    got = dl._fast_median_axis0(arr, 3)
    assert got[0] == 2.0 and got[1] == 2.0 and np.isnan(arr[0, 1])       # NaN sorts last
    for W in (7, 0, -1):
        with pytest.raises(IndexError, match="out of bounds for axis 0 with size 3"):
            dl._fast_median_axis0(arr, W)
    with pytest.raises(TypeError):
        dl._fast_median_axis0(arr, 2.0)
    with pytest.raises(TypeError):
        dl._fast_median_axis0(arr)


# ------------------------------------------------------------ through the evaluator

def test_evaluated_in_batches_with_saved_states():
    kit = evaluator_kit()
    x, universe = random_panel(31, T=45, N=6)
    x = np.abs(x) + 1.0
    ops = {n: getattr(dl, c) for n, c in OPS}
    graph = lambda: kit.rot("longitudinal_median_delta",  # noqa: E731
                            kit.rot("longitudinal_pct_change", kit.feat("close"), kit.lit("int", 3)),
                            kit.lit("int", 5))
    whole, batched, states, expected = evaluate_in_batches(ops, graph, x, universe, [11, 29])
    np.testing.assert_array_equal(batched, expected)
    assert np.isfinite(whole).any() and {s["count"] for s in states.values()} == {3, 5}
