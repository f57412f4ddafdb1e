"""Deque rotations: streaming steps against their whole-matrix references,
the window and deque bookkeeping, the state protocol, the kernels and the
family registry."""

from __future__ import annotations

import math
import pathlib
import sys

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import tallowmere.functions.rotations.batch_references.longitudinal.deques as refs
from tallowmere.functions.rotations.longitudinal import deques as dq

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from window_kit import (assert_same, check_streaming, evaluate_in_batches, evaluator_kit,  # noqa: E402
                        generated_panels, random_panel, check_instance_hooks, run_isolated, same_state, Store,
                        stream)

OPS = [
    ("longitudinal_min", "LongitudinalMin"),
    ("longitudinal_max", "LongitudinalMax"),
    ("longitudinal_drawdown", "LongitudinalDrawdown"),
    ("longitudinal_argmax_distance", "LongitudinalArgmaxDistance"),
    ("longitudinal_argmin_distance", "LongitudinalArgminDistance"),
    ("longitudinal_minmax_resize", "LongitudinalMinmaxResize"),
    ("longitudinal_signed_minmax_resize", "LongitudinalSignedMinmaxResize"),
    ("longitudinal_minmax_position_ratio", "LongitudinalMinmaxPositionRatio"),
    ("longitudinal_minmax_position_delta", "LongitudinalMinmaxPositionDelta"),
]
NAMES = [n for n, _ in OPS]
KEYS = ["ring", "nan_ring", "nan_count", "head", "count", "per_inst_count", "min_deq_ts", "min_deq_front",
        "min_deq_back", "min_deq_size", "max_deq_ts", "max_deq_front", "max_deq_back", "max_deq_size"]
nan = math.nan


def make(name, window, n):
    return getattr(dq, dict(OPS)[name])(window, n)


def series(name, window, values):
    return stream(make(name, window, 1), np.array(values, dtype=float).reshape(-1, 1))[:, 0]


# ------------------------------------------------------------ streaming equals reference

@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("window", [1, 2, 7, 100])
@pytest.mark.parametrize("seed", [0, 1])
def test_streaming_equals_batch_reference_bit_for_bit(name, window, seed):
    check_streaming(make(name, window, 9), refs, name, seed)


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("window", [1, 3])
def test_batch_reference_of_no_rows_is_no_rows(name, window):
    # An evaluation over no time rows: the reference gives what a fresh
    # instance gives for no calls, an empty (0, N) matrix, and a short
    # history still fills its windows as far as it goes.
    op = make(name, window, 4)
    out = getattr(refs, name + "_batch_reference")(op, np.zeros((0, 4)))
    assert out.shape == (0, 4) and out.dtype == np.float64
    one = np.array([[1.0, -2.0, np.nan, 0.5]])
    assert_same(getattr(refs, name + "_batch_reference")(op, one), stream(make(name, window, 4), one))


@settings(max_examples=80, deadline=None)
@given(data=generated_panels, window=st.integers(1, 6), which=st.sampled_from(NAMES))
def test_streaming_equals_batch_on_generated_series(data, window, which):
    op = make(which, window, data.shape[1])
    # signs: of equal extremes 0.0 and -0.0 the most recent is the one reported
    assert_same(stream(op, data), getattr(refs, which + "_batch_reference")(op, data), signs=True)


# ------------------------------------------------------------ known values

EXPECTED = [
    # first step after construction
    ("longitudinal_min", 5, [4.0], [4.0]),
    ("longitudinal_drawdown", 5, [4.0], [0.0]),
    ("longitudinal_drawdown", 5, [0.0], [nan]),
    ("longitudinal_max", 5, [nan], [nan]),
    # window 3, values 4, 2, 3, 5, 1: the 4 leaves at the fifth step
    ("longitudinal_min", 3, [4, 2, 3, 5, 1], [4, 2, 2, 2, 1]),
    ("longitudinal_max", 3, [4, 2, 3, 5, 1], [4, 4, 4, 5, 5]),
    ("longitudinal_drawdown", 3, [4, 2, 3, 5, 1], [0.0, -0.5, -0.25, 0.0, -0.8]),
    ("longitudinal_minmax_resize", 3, [4, 2, 3, 5, 1], [nan, 0.0, 0.5, 1.0, 0.0]),
    ("longitudinal_signed_minmax_resize", 3, [4, 2, 3, 5, 1], [nan, -1.0, 0.0, 1.0, -1.0]),
    # NaN steps are skipped, not propagated
    ("longitudinal_min", 3, [1, nan, 3, 2], [1, nan, 1, 2]),
    ("longitudinal_max", 3, [1, nan, 3, 2], [1, nan, 3, 3]),
    ("longitudinal_drawdown", 3, [1, nan, 3, 2], [0.0, nan, 0.0, -1 / 3]),
    ("longitudinal_min", 2, [7, nan, nan, 4], [7, nan, nan, 4]),
    ("longitudinal_drawdown", 2, [7, nan, nan, 4], [0.0, nan, nan, 0.0]),
    ("longitudinal_minmax_resize", 3, [1, nan, 4], [nan, nan, 1.0]),
    ("longitudinal_signed_minmax_resize", 3, [1, nan, 4], [nan, nan, 1.0]),
    # zero and negative maxima: no clamp
    ("longitudinal_drawdown", 2, [0.0, -1.0], [nan, nan]),
    ("longitudinal_drawdown", 2, [-0.0, -1.0], [nan, nan]),
    ("longitudinal_drawdown", 2, [-2, -4], [0.0, 1.0]),
    ("longitudinal_drawdown", 1, [3.0, -2.0, 0.0, 5.0], [0.0, 0.0, nan, 0.0]),
    ("longitudinal_drawdown", 4, [2.0] * 5, [0.0] * 5),
    # rescaling
    ("longitudinal_minmax_resize", 3, [1, 3, 2, 5, 2], [nan, 1.0, 0.5, 1.0, 0.0]),
    ("longitudinal_signed_minmax_resize", 3, [1, 3, 2, 5, 2], [nan, 1.0, 0.0, 1.0, -1.0]),
    ("longitudinal_minmax_resize", 3, [2, 10, 6], [nan, 1.0, 0.5]),
    ("longitudinal_signed_minmax_resize", 3, [2, 10, 6], [nan, 1.0, 0.0]),
    ("longitudinal_minmax_resize", 1, [1, 2, 3], [nan, nan, nan]),
    ("longitudinal_minmax_resize", 4, [2.0] * 4, [nan] * 4),
    # distances: the most recent of equal extremes counts
    ("longitudinal_argmin_distance", 5, [3, 1, 2, 1, 4], [0, 0, 1, 0, 1]),
    ("longitudinal_argmax_distance", 5, [3, 1, 2, 1, 4], [0, 1, 2, 3, 0]),
    ("longitudinal_minmax_position_ratio", 5, [3, 1, 2, 1, 4], [1.0, 0.5, 2 / 3, 0.25, 2.0]),
    ("longitudinal_minmax_position_delta", 5, [3, 1, 2, 1, 4], [0.0, -1.0, -1.0, -3.0, 1.0]),
    ("longitudinal_argmin_distance", 3, [1, 5, 6, 7], [0, 1, 2, 2]),
    ("longitudinal_minmax_position_ratio", 3, [1, 5, 6, 7], [1.0, 2.0, 3.0, 3.0]),
    ("longitudinal_minmax_position_delta", 3, [1, 5, 6, 7], [0.0, 1.0, 2.0, 2.0]),
    ("longitudinal_argmin_distance", 3, [1, 2, 3, 4, 5], [0, 1, 2, 2, 2]),
    ("longitudinal_minmax_position_ratio", 3, [1, 2, 3, 4, 5], [1.0, 2.0, 3.0, 3.0, 3.0]),
    ("longitudinal_argmax_distance", 3, [5, 4, 3, 2, 1], [0, 1, 2, 2, 2]),
    ("longitudinal_minmax_position_ratio", 3, [5, 4, 3, 2, 1], [1.0, 0.5, 1 / 3, 1 / 3, 1 / 3]),
    ("longitudinal_minmax_position_delta", 3, [5, 4, 3, 2, 1], [0.0, -1.0, -2.0, -2.0, -2.0]),
    ("longitudinal_argmin_distance", 3, [2, nan, 3], [0, nan, 2]),
    ("longitudinal_minmax_position_ratio", 3, [2, nan, 3], [1.0, nan, 3.0]),
    ("longitudinal_argmax_distance", 4, [1, 9, nan, nan, nan, 3], [0, 0, nan, nan, nan, 0]),
    ("longitudinal_minmax_position_delta", 4, [1, 9, nan, nan, nan, 3], [0.0, 1.0, nan, nan, nan, 0.0]),
    ("longitudinal_argmax_distance", 1, [1, nan, 2], [0, nan, 0]),
    ("longitudinal_minmax_position_ratio", 4, [7.0] * 5, [1.0] * 5),
    # the extremes themselves: a zero or NaN first value, a zero maximum, window 1, constants
    ("longitudinal_min", 5, [0.0], [0.0]),
    ("longitudinal_max", 5, [0.0], [0.0]),
    ("longitudinal_min", 5, [nan], [nan]),
    ("longitudinal_drawdown", 5, [nan], [nan]),
    ("longitudinal_min", 2, [0.0, -1.0], [0.0, -1.0]),
    ("longitudinal_max", 2, [0.0, -1.0], [0.0, 0.0]),
    ("longitudinal_max", 2, [7, nan, nan, 4], [7, nan, nan, 4]),
    ("longitudinal_min", 1, [3.0, -2.0, nan, 0.0], [3.0, -2.0, nan, 0.0]),
    ("longitudinal_max", 1, [3.0, -2.0, nan, 0.0], [3.0, -2.0, nan, 0.0]),
    ("longitudinal_min", 4, [2.0] * 5, [2.0] * 5),
    ("longitudinal_max", 4, [2.0] * 5, [2.0] * 5),
    ("longitudinal_drawdown", 3, [0.0] * 4, [nan] * 4),
    ("longitudinal_signed_minmax_resize", 1, [1, 2, 3], [nan, nan, nan]),
    ("longitudinal_signed_minmax_resize", 3, [5.0] * 4, [nan] * 4),
    # the distances on the first step, with window 1, on constants, after expiry and across NaN steps
    ("longitudinal_argmin_distance", 3, [nan], [nan]),
    ("longitudinal_argmax_distance", 3, [nan], [nan]),
    ("longitudinal_minmax_position_ratio", 3, [nan], [nan]),
    ("longitudinal_minmax_position_delta", 3, [nan, 4], [nan, 0.0]),
    ("longitudinal_argmin_distance", 1, [1, nan, 2], [0, nan, 0]),
    ("longitudinal_minmax_position_ratio", 1, [1, nan, 2], [1.0, nan, 1.0]),
    ("longitudinal_minmax_position_delta", 1, [1, nan, 2], [0.0, nan, 0.0]),
    ("longitudinal_argmin_distance", 4, [7.0] * 5, [0.0] * 5),
    ("longitudinal_argmax_distance", 4, [7.0] * 5, [0.0] * 5),
    ("longitudinal_minmax_position_delta", 4, [7.0] * 5, [0.0] * 5),
    ("longitudinal_argmax_distance", 3, [1, 5, 6, 7], [0, 0, 0, 0]),
    ("longitudinal_argmax_distance", 3, [2, nan, 3], [0, nan, 0]),
    ("longitudinal_minmax_position_delta", 3, [2, nan, 3], [0.0, nan, 2.0]),
    ("longitudinal_argmin_distance", 4, [1, 9, nan, nan, nan, 3], [0, 1, nan, nan, nan, 0]),
    ("longitudinal_minmax_position_ratio", 4, [1, 9, nan, nan, nan, 3], [1.0, 2.0, nan, nan, nan, 1.0]),
    # arithmetic that overflows is taken as computed (the base then reports NaN for an infinity): no
    # wider type, no clamp; a range that overflows rescales a midpoint to 0.0, and its maximum to NaN
    ("longitudinal_drawdown", 2, [1e308, -1e308], [0.0, nan]),
    ("longitudinal_drawdown", 2, [5e-324, -1.0], [0.0, nan]),
    ("longitudinal_minmax_resize", 3, [-1e308, 1e308, 0.0, -1e308], [nan, nan, 0.0, 0.0]),
    ("longitudinal_signed_minmax_resize", 3, [-1e308, 1e308, 0.0, -1e308], [nan, nan, -1.0, -1.0]),
]


@pytest.mark.parametrize("name,window,inputs,expected", EXPECTED)
def test_known_values(name, window, inputs, expected):
    assert_same(series(name, window, inputs), np.array(expected, dtype=float))


def test_signs_of_zero_and_longest_distance():
    assert np.signbit(series("longitudinal_drawdown", 2, [-2.0])[0])          # a negative zero
    assert np.signbit(series("longitudinal_drawdown", 1, [-3.0])[0])
    falling = np.arange(20.0, 0.0, -1.0)
    assert (series("longitudinal_argmax_distance", 6, falling)[5:] == 5.0).all()
    assert (series("longitudinal_minmax_position_ratio", 6, falling)[5:] == 1 / 6).all()


# Signs of zero: an extreme is the ring value of the most recent of equal
# values (0.0 and -0.0 are equal), taken as stored; the drawdown at a
# negative maximum and the rescaled minimum are zeros of the arithmetic.
SIGNED_ZEROS = [
    ("longitudinal_min", 3, [0.0, -0.0, 0.0], [0.0, -0.0, 0.0]),
    ("longitudinal_max", 3, [-0.0, 0.0, -0.0, nan], [-0.0, 0.0, -0.0, nan]),
    ("longitudinal_min", 2, [-0.0, 1.0, 2.0], [-0.0, -0.0, 1.0]),
    ("longitudinal_max", 2, [-0.0, -1.0, -2.0], [-0.0, -0.0, -1.0]),
    ("longitudinal_max", 3, [0.0, nan, -0.0], [0.0, nan, -0.0]),
    ("longitudinal_drawdown", 3, [-2.0, -2.0, -3.0, 1.0], [-0.0, -0.0, 0.5, 0.0]),
    ("longitudinal_drawdown", 2, [-0.0, -1.0], [nan, nan]),
    ("longitudinal_minmax_resize", 3, [1.0, 3.0, 1.0, 2.0], [nan, 1.0, 0.0, 0.5]),
    ("longitudinal_signed_minmax_resize", 3, [0.0, 2.0, 1.0, -0.0], [nan, 1.0, 0.0, -1.0]),
    ("longitudinal_argmin_distance", 3, [0.0, -0.0], [0.0, 0.0]),
    ("longitudinal_minmax_position_delta", 3, [-0.0, 0.0], [0.0, 0.0]),
]


@pytest.mark.parametrize("name,window,inputs,expected", SIGNED_ZEROS)
def test_signs_of_zero_follow_the_most_recent_extreme(name, window, inputs, expected):
    assert_same(series(name, window, inputs), np.array(expected, dtype=float), signs=True)


def discrete_panel(seed, T=40, N=7):
    """Few distinct values: ties, equal signed zeros, zero ranges and zero
    maxima at many rows, with NaN and infinities among them."""
    rng = np.random.default_rng(seed)
    x = rng.choice([0.0, -0.0, 1.0, -1.0, -2.0, 2.0, nan, math.inf, -math.inf], size=(T, N),
                   p=[0.18, 0.18, 0.12, 0.12, 0.1, 0.1, 0.1, 0.05, 0.05])
    x[:, 0] = -0.0                               # a constant (signed) zero
    universe = (rng.random((T, N)) > 0.1).astype(float)
    return x, universe


@pytest.mark.parametrize("name", NAMES)
def test_kernel_lane_and_ordinary_steps_agree_to_the_bit_on_ties_and_zeros(name):
    from tallowmere.functions.rotations._boilerplate import _kernel_lane_eligible
    kit = evaluator_kit()
    from tallowmere.simulator_engine import formula_runner as fr

    x, gappy = discrete_panel(NAMES.index(name))
    T, N = x.shape
    for window in (1, 3, T + 5):                # window > rows: never full
        ctx = fr.EvaluationContext((np.zeros((1, N)),), {"close": 0})
        ctx.roster_veil = np.ones((1, N), np.uint8)
        assert _kernel_lane_eligible(make(name, window, N), ctx, 1, N)
        for universe in (gappy, np.ones_like(x)):
            runs = {}
            for lane in (True, False):
                reg = kit.TestRegistry([kit.Entry(name, "rotation", lambda **p: make(name, p["window"], N),
                                                  [{"name": "window", "type": "int"}], stateful=True)])
                ctx = fr.EvaluationContext((x,), {"close": 0}, universe=universe, registry=reg)
                ctx._native_rotation_lane = lane
                ctx._collect_node_outputs = True
                runs[lane] = fr.evaluate(kit.rot(name, kit.feat("close"), kit.lit("int", window)), ctx)
            (w_lane, s_lane), (w_plain, s_plain) = runs[True], runs[False]
            assert w_lane.tobytes() == w_plain.tobytes(), window
            for key in s_lane:
                same_state(s_lane[key], s_plain[key])
            rows = runs[True].node_outputs["root"]
            assert rows.tobytes() == runs[False].node_outputs["root"].tobytes(), window
        # Over the whole universe the evaluator's rows are the operator's own steps.
        assert rows.tobytes() == stream(make(name, window, N), x).tobytes(), window


# ------------------------------------------------------------ window bookkeeping

def deque_entries(op, which):
    ts, front, size = (getattr(op, f"_{which}_deq_{k}") for k in ("ts", "front", "size"))
    W = op.window
    return [[int(ts[(front[i] + k) % W, i]) for k in range(size[i])] for i in range(op._n_alloc)]


def feed(op, *rows):
    for r in rows:
        assert op._do_update(np.atleast_1d(np.array(r, dtype=float))) == 0


def test_slot_arithmetic_and_equal_values():
    op = dq.LongitudinalMin(2, 1)
    feed(op, 5, 3, 4)
    assert (op._min_deq_front[0], op._min_deq_back[0], op._min_deq_size[0]) == (0, 0, 2)
    assert deque_entries(op, "min") == [[1, 2]]
    assert (op._max_deq_front[0], op._max_deq_back[0], op._max_deq_size[0]) == (1, 0, 1)
    assert deque_entries(op, "max") == [[2]]
    op = dq.LongitudinalMax(3, 1)
    feed(op, 3, 1, 1)
    assert deque_entries(op, "min") == [[2]] and deque_entries(op, "max") == [[0, 2]]


def test_window_one_nan_steps_and_counters():
    op = dq.LongitudinalMin(1, 2)
    feed(op, [1.0, 2.0])
    assert deque_entries(op, "min") == [[0], [0]] == deque_entries(op, "max")
    feed(op, [nan, 3.0])
    assert deque_entries(op, "min") == [[], [1]] and deque_entries(op, "max") == [[], [1]]
    op = dq.LongitudinalMin(3, 1)
    counts = []
    for v in [nan, 1, 2, 3, nan, 5, 6]:
        feed(op, v)
        counts.append((op._nan_count[0], op._count, op._head, op._per_inst_count[0]))
    assert counts == [(1, 1, 1, 1), (1, 2, 2, 2), (1, 3, 3, 3), (0, 3, 4, 3), (1, 3, 5, 3), (1, 3, 6, 3),
                      (1, 3, 7, 3)]
    assert op._nan_ring[:, 0].tolist() == [0, 1, 0]             # steps 6, 4, 5
    op = dq.LongitudinalMax(3, 1)
    feed(op, 1, nan, nan, nan)
    assert deque_entries(op, "min") == [[]] == deque_entries(op, "max")


def test_infinity_through_the_update_is_a_value():
    op = dq.LongitudinalMax(3, 1)
    feed(op, 1.0, math.inf)
    assert op._nan_ring[1, 0] == 0 and op._nan_count[0] == 0
    assert deque_entries(op, "max") == [[1]] and deque_entries(op, "min") == [[0, 1]]


def test_construction_fields_ready_and_reset():
    op = dq.LongitudinalSignedMinmaxResize(4, 3)
    assert (op.window, op._n_alloc, op._head, op._count) == (4, 3, 0, 0)
    for key in KEYS:
        v = getattr(op, "_" + key)
        if key in ("head", "count"):
            continue
        dtype = {"ring": np.float64, "nan_ring": np.uint8, "nan_count": np.float64, "per_inst_count": np.int64,
                 "min_deq_ts": np.int64, "max_deq_ts": np.int64}.get(key, np.int32)
        shape = (4, 3) if key in ("ring", "nan_ring", "min_deq_ts", "max_deq_ts") else (3,)
        assert v.dtype == dtype and v.shape == shape and v.flags.c_contiguous and not v.any(), key
    assert op._inst_ready().tolist() == [False] * 3
    feed(op, [1.0, nan, 2.0])
    assert op._inst_ready().tolist() == [False] * 3            # min_periods 2
    feed(op, [1.0, nan, 2.0])
    assert op._inst_ready().tolist() == [True] * 3
    assert dq.LongitudinalMin(4, 1)._inst_ready().tolist() == [False]
    ids = {k: id(getattr(op, "_" + k)) for k in KEYS if k not in ("head", "count")}
    op._reset()
    assert {k: id(getattr(op, "_" + k)) for k in ids} == ids
    same_state(op.get_state(), dq.LongitudinalSignedMinmaxResize(4, 3).get_state())
    x = np.array([[3.0, 1.0, nan], [4.0, nan, 2.0], [1.0, 5.0, 5.0]])
    np.testing.assert_array_equal(stream(op, x), stream(dq.LongitudinalSignedMinmaxResize(4, 3), x))


@pytest.mark.parametrize("name", NAMES)
def test_windows_refused_before_anything_is_built(name):
    cls = getattr(dq, dict(OPS)[name])
    factory = dq.DEQUE_ROTATIONS[name]["factory"]
    for window in (0, 10081, -3):
        for build in (lambda: cls(window, 10 ** 12), lambda: factory(window=window, N_alloc=10 ** 12, k=3)):
            with pytest.raises(ValueError) as err:
                build()
            assert str(err.value) == f"Window {window} out of valid range [1, 10080]"
    assert cls(1, 2).window == 1 and cls(10080, 2)._ring.shape == (10080, 2)
    with pytest.raises(TypeError):
        cls("3", 2)
    with pytest.raises(TypeError):
        cls(3, 2, k=1)
    with pytest.raises(TypeError):
        cls(3)
    with pytest.raises(TypeError):
        factory(3, 2, 1)
    assert type(factory(3, 2, k=4, signals=7)) is cls


# ------------------------------------------------------------ classes and registry

def test_registry_classes_and_documentation():
    reg = dq.DEQUE_ROTATIONS
    assert list(reg) == NAMES
    assert dq._WINDOW_SCHEMA == {"window": {"type": "int", "min": 1, "max": 10080}}
    for name, cls_name in OPS:
        cls = getattr(dq, cls_name)
        assert list(reg[name]) == ["factory", "schema"] and reg[name]["schema"] is dq._WINDOW_SCHEMA
        op = reg[name]["factory"](5, N_alloc=4)
        assert type(op) is cls and cls.__bases__ == (dq._DequeBase,)
        assert (op._name, op.arity, op.stateful, op.window, op._n_alloc) == (name, 1, True, 5, 4)
        assert op.min_periods == (2 if "minmax_resize" in name else 1)
        assert cls.__doc__ and "batch_reference" in vars(cls) and "compute" in vars(cls)
    assert dq._DequeBase.__bases__ == (dq.RotationBase,)
    assert dq._DequeBase.__doc__ == "Base for Pattern 5 variant rotations with ring buffer + monotonic deques."
    assert dq.LongitudinalDrawdown.__doc__ == "Drawdown: (x - max_W) / max_W. Always <= 0. NaN if max_W is NaN or zero."
    assert dq._DequeBase._STATE_KEYS == tuple(KEYS)
    assert dq._DequeBase._ARRAY_KEYS == ("ring", "min_deq_ts", "min_deq_front", "min_deq_back", "min_deq_size",
                                         "max_deq_ts", "max_deq_front", "max_deq_back", "max_deq_size")


def test_batch_reference_plumbing(monkeypatch):
    op = dq.LongitudinalMin(3, 2)
    data, result, seen = object(), object(), []
    monkeypatch.setattr(refs, "longitudinal_min_batch_reference", lambda o, d: seen.append((o, d)) or result)
    assert op.batch_reference(data) is result and seen == [(op, data)]
    monkeypatch.delattr(refs, "longitudinal_min_batch_reference")
    with pytest.raises(ImportError, match="longitudinal_min_batch_reference"):
        op.batch_reference(data)
    assert stream(op, np.ones((2, 2))).tolist() == [[1.0, 1.0], [1.0, 1.0]]


def test_compute_contract_and_an_overridden_update():
    op = dq.LongitudinalMax(2, 2)
    masks, combined = [np.array([0, 1], np.uint8)], np.array([1, 0], np.uint8)
    assert op.compute(args=[np.array([1.0, nan])], nan_masks=masks, combined_nan_mask=combined,
                      output_buf=op._output_buf, N=2) == 0
    assert masks[0].tolist() == [0, 1] and combined.tolist() == [1, 0]
    assert op._output_buf[0] == 1.0 and np.isnan(op._output_buf[1])

    class Refusing(dq.LongitudinalMax):
        def _do_update(self, x):
            self.calls = getattr(self, "calls", 0) + 1
            return 7

    class Traced(dq.LongitudinalMax):
        def _do_update(self, x):
            return super()._do_update(x)

    r = Refusing(2, 2)
    before = r._output_buf.copy()
    assert r.compute([np.ones(2)], None, None, r._output_buf, 2) == 1 and r.calls == 1
    np.testing.assert_array_equal(r._output_buf, before)
    with pytest.warns(UserWarning, match="Rotation 'longitudinal_max' internal error, outputting NaN"):
        assert np.isnan(stream(r, np.ones((1, 2)))).all()
    x = np.array([[1.0, 4.0], [3.0, nan], [2.0, 1.0]])
    np.testing.assert_array_equal(stream(Traced(2, 2), x), stream(dq.LongitudinalMax(2, 2), x))
    # The row and the output buffer are refused before an overridden update runs.
    t = Traced(2, 2)
    for row, out, msg in [(np.ones(2), np.empty(1), "out"), (np.ones(1), t._output_buf, "x")]:
        with pytest.raises(ValueError, match=msg):
            t.compute([row], None, None, out, 2)
        assert t._head == 0 and not t._per_inst_count.any()


@pytest.mark.parametrize("name", NAMES)
def test_an_update_replaced_on_the_instance_is_called(name):
    # Attribute lookup finds the instance's own _do_update before the
    # class's: the row, and the evaluator's lane, must go through it.
    check_instance_hooks(name, lambda N_alloc, window: make(name, window, N_alloc), ["_do_update"], seed=4, n=3,
                         window=3)
    x, _ = random_panel(4, T=12, N=3)
    refusing = make(name, 3, 3)
    refusing._do_update = lambda x: 5
    with pytest.warns(UserWarning, match="internal error"):
        assert np.isnan(stream(refusing, x[:1])).all()
    assert refusing._head == 0


def test_hand_edited_fields_are_refused_not_read_out_of_bounds():
    for attr, value, msg in [("_ring", np.zeros((3, 2)), "ring"), ("_min_deq_size", np.zeros(4, np.int64), "min_deq_size"),
                             ("_max_deq_ts", np.zeros((3, 4), np.int64)[:, ::-1], "max_deq_ts"),
                             ("_head", -1, "_head"), ("_count", 9, "_count"), ("window", 0, "window")]:
        op = dq.LongitudinalMin(3, 4)
        setattr(op, attr, value)
        with pytest.raises(ValueError, match=msg):
            op.compute([np.ones(4)], None, None, op._output_buf, 4)
        assert not op._per_inst_count.any()
    op = dq.LongitudinalMin(3, 4)
    with pytest.raises(ValueError, match="out"):
        op.compute([np.ones(4)], None, None, np.empty(2), 4)
    with pytest.raises(ValueError, match="x"):
        op._do_update(np.ones(3))
    assert op._head == 0 and not op._ring.any()


def test_corrupt_deque_contents_cannot_reach_outside_the_arrays():
    # Slots, sizes and stored steps written by hand (bypassing set_state)
    # are reduced into range by the kernels: numbers at worst.
    proc = run_isolated("""
        import numpy as np
        from tallowmere.functions.rotations.longitudinal import deques as dq
        class Ctx:
            roster_veil = np.ones((1, 6), np.uint8); current_day_index = 0
        rng = np.random.default_rng(5)
        for trial in range(300):
            W = int(rng.integers(1, 6))
            op = dq.DEQUE_ROTATIONS[list(dq.DEQUE_ROTATIONS)[trial % 9]]["factory"](W, 6)
            for _ in range(int(rng.integers(0, 8))):
                op(rng.normal(size=6), context=Ctx)
            big = np.iinfo(np.int32)
            for a in (op._min_deq_front, op._max_deq_back, op._min_deq_size, op._max_deq_size):
                a[:] = rng.choice([-7, big.min, big.max, W, 2 * W + 1, 0], size=6)
            for t in (op._min_deq_ts, op._max_deq_ts):
                t[:] = rng.choice([-2 ** 62, 2 ** 62, -1, 10 ** 9, 0], size=t.shape)
            op._per_inst_count[:] = rng.choice([-5, 2 ** 62, 0], size=6)
            for _ in range(5):
                out = op(rng.normal(size=6), context=Ctx)
                assert out.shape == (6,)
        print("ok")
    """)
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", proc.stderr


# ------------------------------------------------------------ state

def run_some(op, seed=3, T=13):
    x, _ = random_panel(seed, T=T, N=op._n_alloc)
    stream(op, x)
    return x


def test_get_state_new_instance_and_independent_copies():
    op = dq.LongitudinalMin(4, 3)
    s = op.get_state()
    assert list(s) == KEYS and s["head"] == 0 and s["count"] == 0
    assert all(not s[k].any() for k in KEYS if k not in ("head", "count"))
    run_some(op)
    s = op.get_state()
    s["ring"][:] = 5.0
    s["min_deq_ts"][:] = -1
    assert not (op._ring == 5.0).all() and (op._min_deq_ts >= 0).all()
    op._ring[:] = 7.0
    assert not (s["ring"] == 7.0).any()


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("window", [1, 4])
def test_state_round_trip_continues_exactly(name, window):
    x, universe = random_panel(11, T=40, N=6)
    a = make(name, window, 6)
    stream(a, x[:17], universe[:17])
    state = a.get_state()
    assert type(state["head"]) is int and state["head"] == 17 and state["count"] == window
    b = make(name, window, 6)
    ring = b._ring
    b.set_state({k: (v.tolist() if isinstance(v, np.ndarray) else v) for k, v in state.items()})
    assert b._ring is ring
    same_state(b.get_state(), state)
    np.testing.assert_array_equal(stream(a, x, universe, start=17), stream(b, x, universe, start=17))


def crafted_states():
    op = dq.LongitudinalMin(3, 2)
    feed(op, [1.0, 5.0], [nan, 2.0], [4.0, 3.0], [2.0, nan], [6.0, 1.0])
    good = op.get_state()

    def edit(**kw):
        s = {k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in good.items()}
        for k, v in kw.items():
            if callable(v):
                v(s[k])
            else:
                s[k] = v
        return s

    def at(index, value):
        def put(a):
            a[index] = value
        return put

    missing = dict(good)
    del missing["count"]
    return good, [
        ("missing key", missing, KeyError, "count"),
        ("not a mapping", [1, 2], TypeError, "mapping"),
        ("ring shape", edit(ring=np.zeros((2, 2))), ValueError, "shape"),
        ("ring columns", edit(ring=np.zeros((3, 3))), ValueError, "shape"),
        ("ring text", edit(ring=np.full((3, 2), "a")), ValueError, "dtype"),
        ("front as floats", edit(min_deq_front=np.zeros(2)), ValueError, "dtype"),
        ("front beyond int32", edit(min_deq_front=np.array([2 ** 40, 0])), ValueError, "range"),
        ("float head", edit(head=5.0), TypeError, "integer"),
        ("negative head", edit(head=-1, count=0), ValueError, "head"),
        ("count above window", edit(count=4), ValueError, "count"),
        ("count off head", edit(head=2), ValueError, "count"),
        ("NaN unmarked", edit(nan_ring=at((0, 1), 0)), ValueError, "nan_ring"),
        ("mark on a value", edit(nan_ring=at((1, 0), 1)), ValueError, "nan_ring"),
        ("mark of 2", edit(nan_ring=at((0, 1), 2)), ValueError, "nan_ring"),
        ("NaN count", edit(nan_count=at(0, 3.0)), ValueError, "nan_count"),
        ("steps seen above count", edit(per_inst_count=at(1, 4)), ValueError, "per_inst_count"),
        ("front out of range", edit(min_deq_front=at(0, 3)), ValueError, "min_deq_front"),
        ("negative back", edit(max_deq_back=at(1, -1)), ValueError, "max_deq_back"),
        ("size above window", edit(max_deq_size=at(0, 4)), ValueError, "max_deq_size"),
        ("back off front + size", edit(min_deq_back=at(0, 2)), ValueError, "min_deq_back"),
        ("entry out of window", edit(min_deq_ts=lambda a: a.__setitem__(a == 4, 1)), ValueError, "min_deq_ts"),
        ("entry missing", edit(min_deq_size=at(0, 1), min_deq_front=lambda a: a.__setitem__(0, (a[0] + 1) % 3)),
         ValueError, "min_deq_ts"),
        ("not the extremes", edit(max_deq_ts=lambda a: a.__setitem__(a == 4, 3)), ValueError, "max_deq_ts"),
    ]


@pytest.mark.parametrize("case", range(23))
def test_set_state_refuses_crafted_states_before_changing_anything(case):
    good, cases = crafted_states()
    label, state, exc, msg = cases[case]
    op = dq.LongitudinalMin(3, 2)
    feed(op, [9.0, 9.0])
    before = op.get_state()
    with pytest.raises(exc, match=msg):
        op.set_state(state)
    same_state(op.get_state(), before)
    op.set_state(good)
    same_state(op.get_state(), good)


def window_history(op):
    """The rows of the window a state describes, oldest first: W rows, NaN
    for steps before the first and for NaN cells."""
    W, head = op.window, op._head
    rows = []
    for s in range(head - W, head):
        row = np.full(op._n_alloc, np.nan)
        if s >= 0:
            r = s % W
            row = np.where(op._nan_ring[r] != 0, np.nan, op._ring[r])
        rows.append(row)
    return np.array(rows).reshape(W, op._n_alloc)


@settings(max_examples=200, deadline=None)
@given(seed=st.integers(0, 2 ** 16), steps=st.integers(0, 12), window=st.integers(1, 5),
       key=st.sampled_from([k for k in KEYS if k not in ("head", "count")]),
       value=st.integers(-3, 12), which=st.sampled_from(NAMES))
def test_perturbed_states_are_refused_or_behave_as_the_window_they_describe(seed, steps, window, key, value,
                                                                           which):
    rng = np.random.default_rng(seed)
    x = rng.integers(0, 4, size=(steps + 6, 3)).astype(float)
    x[rng.random(x.shape) < 0.25] = nan
    a = make(which, window, 3)
    stream(a, x[:steps])
    state = a.get_state()
    flat = state[key].reshape(-1)
    if key in ("ring", "nan_count") and value < 0:
        flat[rng.integers(0, flat.size)] = np.nan
    else:
        flat[rng.integers(0, flat.size)] = np.asarray(value).astype(flat.dtype)     # wraps for uint8
    b = make(which, window, 3)
    try:
        b.set_state(state)
    except ValueError:
        return
    history = window_history(b)
    got = stream(b, x, start=steps)
    want = getattr(refs, which + "_batch_reference")(b, np.vstack([history, x[steps:]]))[window:]
    assert_same(got, want)


def test_checkpoint_and_recover():
    op = dq.LongitudinalMinmaxPositionDelta(3, 2)
    run_some(op)
    store = Store()
    op.checkpoint(store)
    assert store.writes == ["longitudinal_minmax_position_delta"]
    other = dq.LongitudinalMinmaxPositionDelta(3, 2)
    assert other.recover(store) is True
    same_state(other.get_state(), op.get_state())
    fresh = dq.LongitudinalMinmaxPositionDelta(3, 2).get_state()
    assert op.recover(Store()) is False
    same_state(op.get_state(), fresh)
    run_some(op)
    partial = dict(store.stored["longitudinal_minmax_position_delta"])
    del partial["max_deq_size"]
    assert op.recover(Store({"longitudinal_minmax_position_delta": partial})) is False
    same_state(op.get_state(), fresh)

    class Interrupted(Store):
        def read(self, name):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        op.recover(Interrupted())


def test_resize_keeps_old_instruments_and_starts_new_ones_fresh():
    x, _ = random_panel(4, T=30, N=5)
    x[10:, 3] = np.linspace(5.0, 1.0, 20)
    for name in NAMES:
        big = make(name, 4, 3)
        stream(big, x[:10, :3])
        big.resize(5)
        assert big._n_alloc == 5 and big._output_buf.shape == (5,) and big._ring.shape == (4, 5)
        assert big._per_inst_count.tolist()[3:] == [0, 0] and big._count == 4 and big._head == 10
        old = make(name, 4, 3)
        stream(old, x[:10, :3])
        got = stream(big, x, start=10)
        np.testing.assert_array_equal(got[:, :3], stream(old, x[:, :3], start=10))
        np.testing.assert_array_equal(got[:, 3:], stream(make(name, 4, 2), x[10:, 3:]))
        copy = make(name, 4, 5)
        copy.set_state(big.get_state())          # a resized window restores too
        same_state(copy.get_state(), big.get_state())
    op = dq.LongitudinalMin(4, 3)
    for new, text in [(3, "Current N_alloc=3, requested=3."), (2, "Current N_alloc=3, requested=2.")]:
        with pytest.raises(ValueError) as err:
            op.resize(new)
        assert str(err.value) == "resize() only supports growth. " + text
    assert op._ring.shape == (4, 3)


# ------------------------------------------------------------ kernels

def kernel_window(N=3, W=2):
    return dict(x=np.array([1.0, nan, 3.0])[:N], ring=np.zeros((W, N)), nan_ring=np.zeros((W, N), np.uint8),
                nan_count=np.zeros(N), per_inst_count=np.zeros(N, np.int64),
                min_deq_ts=np.zeros((W, N), np.int64), min_deq_front=np.zeros(N, np.int32),
                min_deq_back=np.zeros(N, np.int32), min_deq_size=np.zeros(N, np.int32),
                max_deq_ts=np.zeros((W, N), np.int64), max_deq_front=np.zeros(N, np.int32),
                max_deq_back=np.zeros(N, np.int32), max_deq_size=np.zeros(N, np.int32), N=N, W=W, pos=0,
                abs_ts=0, count=0)


def output_args(a, kernel, **extra):
    names = kernel.__text_signature__.strip("()").replace(" ", "").split(",")
    return {k: (a[k] if k in a else extra[k]) for k in names}


def test_kernels_match_the_methods_and_take_keywords():
    a = kernel_window()
    assert dq._dispatch_update(**a) == 0
    assert a["min_deq_size"].tolist() == [1, 0, 1] and a["nan_count"].tolist() == [0.0, 1.0, 0.0]
    a.update(x=np.array([0.5, 2.0, 4.0]), pos=1, abs_ts=1, count=1)
    assert dq._dispatch_update(*a.values()) == 0
    out = np.full(4, 9.0)
    for kernel, want in [(dq._dispatch_min_output, [0.5, 2.0, 3.0]), (dq._dispatch_max_output, [1.0, 2.0, 4.0]),
                         (dq._dispatch_drawdown, [-0.5, 0.0, 0.0]), (dq._dispatch_minmax_resize, [0.0, nan, 1.0]),
                         (dq._dispatch_signed_minmax_resize, [-1.0, nan, 1.0]),
                         (dq._dispatch_argmin_distance, [0.0, 0.0, 1.0]),
                         (dq._dispatch_argmax_distance, [1.0, 0.0, 0.0]),
                         (dq._dispatch_position_ratio, [0.5, 1.0, 2.0]),
                         (dq._dispatch_position_delta, [-1.0, 0.0, 1.0])]:
        assert kernel(**output_args(a, kernel, out=out, current_ts=1)) == 0
        assert_same(out[:3], np.array(want))
        assert out[3] == 9.0


def model_update(a, v, abs_ts, count):
    """The update of one instrument (column 0) written out plainly, with
    front eviction retiring every expired entry."""
    W = a["W"]
    pos = abs_ts % W
    if count == W and a["nan_ring"][pos, 0]:
        a["nan_count"][0] -= 1.0
    a["ring"][pos, 0] = v
    a["nan_ring"][pos, 0] = math.isnan(v)
    if a["per_inst_count"][0] < W:
        a["per_inst_count"][0] += 1
    if math.isnan(v):
        a["nan_count"][0] += 1.0
    for side, supersedes in (("min", lambda held: held >= v), ("max", lambda held: v >= held)):
        ts, front, back, size = (a[f"{side}_deq_{k}"] for k in ("ts", "front", "back", "size"))
        while size[0] > 0 and ts[front[0], 0] <= abs_ts - W:
            front[0], size[0] = (front[0] + 1) % W, size[0] - 1
        if math.isnan(v):
            continue
        while size[0] > 0 and supersedes(a["ring"][ts[(back[0] - 1) % W, 0] % W, 0]):
            back[0], size[0] = (back[0] - 1) % W, size[0] - 1
        ts[back[0], 0] = abs_ts
        back[0], size[0] = (back[0] + 1) % W, size[0] + 1


@pytest.mark.parametrize("W,steps", [
    # (value, steps ahead of the previous one): a jump of a window or more
    # retires every entry at once, a shorter one those it passes
    (3, [(1.0, 1), (2.0, 1), (3.0, 1), (5.0, 8)]),
    (3, [(3.0, 1), (2.0, 1), (1.0, 1), (nan, 10), (4.0, 1)]),
    (4, [(1.0, 1), (2.0, 1), (3.0, 1), (4.0, 1), (0.5, 3), (2.5, 2)]),
    (2, [(5.0, 1), (nan, 1), (4.0, 5), (4.0, 1), (9.0, 3)]),
])
def test_update_kernel_with_steps_that_jump_ahead(W, steps):
    # A direct caller may hand the kernel steps that are not consecutive; the
    # deques then hold only the window (abs_ts - W, abs_ts] after each.
    a, want = kernel_window(N=1, W=W), kernel_window(N=1, W=W)
    abs_ts, count = -1, 0
    for v, ahead in steps:
        abs_ts += ahead
        a.update(x=np.array([v]), pos=abs_ts % W, abs_ts=abs_ts, count=count)
        assert dq._dispatch_update(**a) == 0
        model_update(want, v, abs_ts, count)
        for key in KEYS:
            if key not in ("head", "count"):
                np.testing.assert_array_equal(a[key], want[key], err_msg=f"{key} at step {abs_ts}")
        count = min(count + 1, W)
        out = np.full(1, 9.0)
        dq._dispatch_argmin_distance(**output_args(a, dq._dispatch_argmin_distance, out=out, current_ts=abs_ts))
        if not math.isnan(v):
            assert 0.0 <= out[0] < W


@pytest.mark.parametrize("change,exc,msg", [
    (lambda a: a.pop("count"), TypeError, "missing required argument 'count'"),
    (lambda a: a.update(bogus=1), TypeError, "unexpected keyword argument 'bogus'"),
    (lambda a: a.update(x=[1.0, 2.0, 3.0]), TypeError, "numpy array"),
    (lambda a: a.update(ring=np.zeros((2, 3), np.float32)), ValueError, "float64"),
    (lambda a: a.update(min_deq_front=np.zeros(3, np.int64)), ValueError, "int32"),
    (lambda a: a["max_deq_size"].setflags(write=False), ValueError, "writeable"),
    (lambda a: a.update(N="3"), TypeError, "integer"),
    (lambda a: a.update(N=4), ValueError, "x must have at least 4 entries"),
    (lambda a: a.update(max_deq_ts=np.zeros((3, 3), np.int64)), ValueError, r"shape \(2, 3\)"),
    (lambda a: a.update(pos=2), ValueError, r"pos 2 out of range \[0, 2\)"),
    (lambda a: a.update(count=3), ValueError, "count 3"),
    (lambda a: a.update(abs_ts=-1), ValueError, "abs_ts"),
    (lambda a: a.update(W=0, ring=np.zeros((0, 3)), nan_ring=np.zeros((0, 3), np.uint8)), ValueError, "W must"),
])
def test_update_kernel_refuses_bad_arguments_before_writing(change, exc, msg):
    a = kernel_window()
    change(a)
    with pytest.raises(exc, match=msg):
        dq._dispatch_update(**a)
    assert not a["nan_count"].any() and not np.asarray(a["ring"]).any() and not a["min_deq_size"].any()


def test_output_kernels_refuse_bad_arguments_before_writing():
    a = kernel_window()
    out = np.full(3, 9.0)
    k = dq._dispatch_minmax_resize
    for change, msg in [(dict(out=np.full(2, 9.0)), "at least 3"), (dict(min_deq_ts=np.zeros((2, 2), np.int64)), "shape"),
                        (dict(max_deq_front=np.zeros(3, np.uint8)), "int32"), (dict(W=3), "shape")]:
        with pytest.raises(ValueError, match=msg):
            k(**{**output_args(a, k, out=out), **change})
    with pytest.raises(TypeError, match="current_ts"):
        dq._dispatch_argmin_distance(**output_args(a, dq._dispatch_argmin_distance, out=out, current_ts=None))
    assert (out == 9.0).all()


# ------------------------------------------------------------ through the evaluator

def test_evaluated_in_batches_with_saved_states():
    kit = evaluator_kit()
    x, universe = random_panel(21, T=45, N=6)
    ops = {n: getattr(dq, c) for n, c in OPS}
    graph = lambda: kit.rot("longitudinal_minmax_resize",  # noqa: E731
                            kit.rot("longitudinal_drawdown", kit.feat("close"), kit.lit("int", 5)),
                            kit.lit("int", 7))
    whole, batched, states, expected = evaluate_in_batches(ops, graph, x, universe, [13, 30])
    np.testing.assert_array_equal(batched, expected)
    assert all(s["count"] in (5, 7) and s["head"] == 45 for s in states.values())
    assert np.isfinite(whole).any()
