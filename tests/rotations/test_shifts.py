"""Shift rotations: streaming steps against their whole-matrix references,
the lag ring, the forward fill, the mean and median fills, state, the
kernels reachable from Python and the family registry."""

from __future__ import annotations

import math
import pathlib
import sys

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import tallowmere.functions.rotations.batch_references.longitudinal.shifts as refs
from tallowmere.functions.rotations.longitudinal import shifts as sh

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from window_kit import (assert_same, check_streaming, evaluate_in_batches, evaluator_kit,  # noqa: E402
                        generated_panels, random_panel, same_state, Store, stream)

OPS = [
    ("longitudinal_shift", "LongitudinalShift"),
    ("longitudinal_ffill", "LongitudinalFfill"),
    ("longitudinal_fill_mean", "LongitudinalFillMean"),
    ("longitudinal_fill_median", "LongitudinalFillMedian"),
]
NAMES = [n for n, _ in OPS]
RINGED = ["longitudinal_shift", "longitudinal_fill_mean", "longitudinal_fill_median"]
nan = math.nan


def make(name, window, n):
    return getattr(sh, dict(OPS)[name])(window, n)


def series(name, window, values):
    return stream(make(name, window, 1), np.array(values, dtype=float).reshape(-1, 1))[:, 0]


# ------------------------------------------------------------ streaming equals reference

@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("window", [1, 2, 7, 100])
@pytest.mark.parametrize("seed", [0, 1])
def test_streaming_equals_batch_reference(name, window, seed):
    check_streaming(make(name, window, 9), refs, name, seed)


@settings(max_examples=80, deadline=None)
@given(data=generated_panels, window=st.integers(1, 6), which=st.sampled_from(NAMES))
def test_streaming_equals_batch_on_generated_series(data, window, which):
    op = make(which, window, data.shape[1])
    assert_same(stream(op, data), getattr(refs, which + "_batch_reference")(op, data))


# ------------------------------------------------------------ known values

EXPECTED = [
    ("longitudinal_shift", 1, [4, 5, 6], [nan, 4, 5]),
    ("longitudinal_shift", 3, [1, 2, 3, 4, 5], [nan, nan, nan, 1, 2]),
    ("longitudinal_shift", 2, [1, nan, 3, 4, 5], [nan, nan, 1, nan, 3]),
    ("longitudinal_ffill", 1, [1, nan, nan, 2], [1, 1, nan, 2]),
    ("longitudinal_ffill", 3, [5, nan, nan, nan, nan], [5, 5, 5, 5, nan]),
    ("longitudinal_ffill", 2, [nan, nan, 0.0, nan], [nan, nan, 0.0, 0.0]),
    ("longitudinal_ffill", 1, [-3, nan, nan, nan, 4, nan, nan], [-3, -3, nan, nan, 4, 4, nan]),
    # the fills keep their window as state and return the row's own input
    ("longitudinal_fill_mean", 3, [1, nan, 3, 4, nan], [1, nan, 3, 4, nan]),
    ("longitudinal_fill_median", 3, [1, nan, 3, 4, nan], [1, nan, 3, 4, nan]),
    ("longitudinal_fill_median", 4, [9, 1, 5, nan], [9, 1, 5, nan]),
    ("longitudinal_fill_mean", 1, [7, nan, -2.5], [7, nan, -2.5]),
    ("longitudinal_fill_mean", 3, [nan, nan], [nan, nan]),
]


@pytest.mark.parametrize("name,window,inputs,expected", EXPECTED)
def test_known_values(name, window, inputs, expected):
    assert_same(series(name, window, inputs), np.array(expected, dtype=float))


def test_worked_window_state_of_both_fills():
    mean, median = sh.LongitudinalFillMean(3, 1), sh.LongitudinalFillMedian(3, 1)
    for op in (mean, median):
        stream(op, np.array([1.0, nan, 3.0, 4.0, nan]).reshape(-1, 1))
    s = mean.get_state()
    assert s["ring"][:, 0].tolist() == [4.0, 0.0, 3.0] and s["valid_flags"][:, 0].tolist() == [1.0, 0.0, 1.0]
    assert s["running_sum"].tolist() == [7.0] and s["valid_count"].tolist() == [2.0]
    assert (s["head"], s["count"]) == (5, 3)
    ring = median.get_state()["ring"][:, 0]
    assert ring[0] == 4.0 and np.isnan(ring[1]) and ring[2] == 3.0


def test_ffill_state_and_limit():
    op = sh.LongitudinalFfill(3, 2)
    stream(op, np.array([[5.0, nan], [nan, nan], [nan, nan], [nan, nan], [nan, nan]]))
    s = op.get_state()
    assert list(s) == ["last_valid", "has_valid", "gap_count"] and "count" not in s
    assert s["gap_count"].tolist() == [3, 0] and s["has_valid"].tolist() == [1, 0]
    assert s["has_valid"].dtype == np.uint8 and s["gap_count"].dtype == np.int64
    op._reset()
    assert np.isnan(op._last_valid).all() and not op._has_valid.any() and not op._gap_count.any()
    assert np.isnan(stream(op, np.full((2, 2), nan))).all()


def test_fill_mean_running_sum_is_state_only():
    # The running sum is kept by additions and subtractions and never read
    # for the output: once it overflows it stays infinite, and the output is
    # still the input.
    values = np.array([[1e308], [1e308], [nan], [nan], [2.0], [nan]])
    op = sh.LongitudinalFillMean(3, 1)
    got = stream(op, values)
    assert_same(got, values)
    assert not np.isfinite(op._running_sum).any() and op._valid_count.tolist() == [1.0]
    assert_same(stream(sh.LongitudinalFillMean(3, 1), values), refs.longitudinal_fill_mean_batch_reference(op, values))


def test_slots_outside_the_universe_advance_and_are_blanked():
    x = np.array([[1.0, 2.0], [nan, nan], [nan, nan]])
    universe = np.array([[1.0, 0.0], [1.0, 0.0], [1.0, 1.0]])
    got = stream(sh.LongitudinalFfill(5, 2), x, universe)
    assert np.isnan(got[:2, 1]).all() and got[2].tolist() == [1.0, 2.0]


def test_short_rows_use_the_front_of_the_ring():
    # N smaller than the capacity on every call: a lag over N slots, the
    # ring's first W * N elements holding the W slots.
    op = sh.LongitudinalShift(2, 4)
    out = np.empty(4)
    got = []
    for t in range(4):
        op.compute([np.array([t + 1.0, -(t + 1.0)])], [], np.zeros(2, np.uint8), out, 2)
        got.append(out[:2].tolist())
    assert got[2:] == [[1.0, -1.0], [2.0, -2.0]] and math.isnan(got[1][0])
    assert op._ring.ravel()[:4].tolist() == [3.0, -3.0, 4.0, -4.0] and not op._ring.ravel()[4:].any()


def test_zero_rows_still_advance_the_counters():
    for name in RINGED:
        op = make(name, 3, 0)
        assert op.compute([np.empty(0)], [], np.empty(0, np.uint8), np.empty(0), 0) == 0
        assert (op._head, op._count) == (1, 1)


def test_reset_empties_in_place():
    x = np.arange(1.0, 9.0).reshape(4, 2)
    for name in RINGED:
        op = make(name, 3, 2)
        stream(op, x)
        ring = op._ring
        op._reset()
        assert op._ring is ring and (op._head, op._count) == (0, 0)
        fresh = make(name, 3, 2)
        same_state(op.get_state(), fresh.get_state())
    op = sh.LongitudinalShift(3, 2)
    stream(op, x)
    op._reset()
    assert np.isnan(stream(op, x[:3])).all()


# ------------------------------------------------------------ construction and registry

def test_registry_classes_and_documentation():
    reg = sh.SHIFT_ROTATIONS
    assert list(reg) == NAMES
    assert sh._WINDOW_SCHEMA == {"window": {"type": "int", "min": 1, "max": 10080}}
    for name, cls_name in OPS:
        cls = getattr(sh, cls_name)
        assert list(reg[name]) == ["factory", "schema"] and reg[name]["schema"] is sh._WINDOW_SCHEMA
        by_name = reg[name]["factory"](window=4, N_alloc=3, extra=2)
        by_pos = reg[name]["factory"](4, 3)
        assert type(by_name) is type(by_pos) is cls and by_name._name == name and by_name.arity == 1
        assert cls.__bases__ == (sh.LongitudinalStateMixin, sh.RotationBase)
        assert by_name.stateful is True and "batch_reference" in vars(cls) and "_reset" in vars(cls)
        assert not {"get_state", "set_state", "resize", "checkpoint", "recover"} & set(vars(cls))
        same_state(by_name.get_state(), by_pos.get_state())
        for bad in ((4, 3, 2), (4,)):
            with pytest.raises(TypeError):
                reg[name]["factory"](*bad)
        with pytest.raises(TypeError):
            cls(4, 3, extra=2)
    assert sh.LongitudinalShift.__doc__ == "Lag by W steps: output = ring[head-W]."
    assert sh.LongitudinalFillMean.__doc__ == "Fill NaN with running mean over window W."
    assert sh.LongitudinalFillMedian.__doc__ == "Fill NaN with running median over window W."
    doc = sh.LongitudinalFfill.__doc__.split("\n")
    assert doc[0] == "Forward fill with limit=window (per S8)." and doc[1] == "" and doc[-1] == "    "
    assert doc[6] == "    State: last_valid (float64) + has_valid (uint8) + gap_count (int64)."
    assert sh.LongitudinalFfill.nan_transparent is True
    assert not any(hasattr(getattr(sh, c), "nan_transparent") for c in ("LongitudinalShift", "LongitudinalFillMean"))
    assert sh.LongitudinalFfill._ARRAY_KEYS is sh.LongitudinalFfill._STATE_KEYS
    assert sh.LongitudinalFillMean._STATE_KEYS == ("ring", "valid_flags", "running_sum", "valid_count", "head",
                                                   "count")
    assert math.isnan(sh.LongitudinalFillMedian._RESIZE_FILL_VALUES["ring"])
    assert math.isnan(sh.LongitudinalFfill._RESIZE_FILL_VALUES["last_valid"])
    assert not any(hasattr(getattr(sh, c), "_RESIZE_FILL_VALUES") for c in ("LongitudinalShift", "LongitudinalFillMean"))
    assert [make(n, 3, 2).min_periods for n in NAMES] == [4, 1, 1, 1]
    assert sh.math.isnan(sh.math.nan) and sh.np is np


class ConvertingWindow:
    """A window in range by comparison whose conversion to an integer raises `exc`."""

    def __init__(self, exc):
        self.exc = exc

    def __lt__(self, other):
        return False

    __gt__ = __lt__

    def __index__(self):
        raise self.exc()


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_an_interrupt_converting_the_window_is_no_refusal(exc):
    # A failing conversion refuses the window of a class with no ring to size
    # as no integer; an interrupt or exit raised by it was turned into that
    # TypeError.
    for name in [n for n in NAMES if n not in RINGED]:
        cls = getattr(sh, dict(OPS)[name])
        with pytest.raises(exc):
            cls(ConvertingWindow(exc), 2)
        with pytest.raises(TypeError, match="^window must be an integer; got ConvertingWindow$"):
            cls(ConvertingWindow(ValueError), 2)


@pytest.mark.parametrize("name", NAMES)
def test_windows_refused_with_the_constructor_message(name):
    cls = getattr(sh, dict(OPS)[name])
    for window in (0, 10081, -5):
        with pytest.raises(ValueError) as err:
            cls(window, 10 ** 12)
        assert str(err.value) == f"Window {window} out of valid range [1, 10080]"
    assert cls(1, 2).window == 1 and cls(10080, 1).window == 10080
    with pytest.raises(TypeError):
        cls(2.5, 2)
    with pytest.raises(TypeError):
        cls("3", 2)
    for bad in (True, np.array(2.0)):  # True compares as 1, yet each step and set_state refuse it
        with pytest.raises(TypeError):
            cls(bad, 2)
    initial = {"longitudinal_shift": 0.0, "longitudinal_fill_mean": 0.0}
    if name in initial:
        assert not cls(3, 2)._ring.any()
    elif name == "longitudinal_fill_median":
        assert np.isnan(cls(3, 2)._ring).all()


def test_batch_reference_plumbing(monkeypatch):
    op = sh.LongitudinalFillMedian(3, 2)
    data, result, seen = object(), object(), []
    monkeypatch.setattr(refs, "longitudinal_fill_median_batch_reference", lambda o, d: seen.append((o, d)) or result)
    assert op.batch_reference(data) is result and seen == [(op, data)]
    monkeypatch.delattr(refs, "longitudinal_fill_median_batch_reference")
    with pytest.raises(ImportError, match="longitudinal_fill_median_batch_reference"):
        op.batch_reference(data)
    assert stream(op, np.ones((2, 2))).tolist() == [[1.0, 1.0], [1.0, 1.0]]


# ------------------------------------------------------------ state

@pytest.mark.parametrize("name", NAMES)
def test_state_round_trip_continues_exactly(name):
    x, universe = random_panel(7, T=40, N=5)
    a = make(name, 6, 5)
    stream(a, x[:17], universe[:17])
    state = a.get_state()
    assert list(state) == list(type(a)._STATE_KEYS)
    if name in RINGED:
        assert (state["head"], state["count"]) == (17, 6)
    b = make(name, 6, 5)
    first = getattr(b, "_" + type(a)._STATE_KEYS[0])
    b.set_state({k: (v.tolist() if isinstance(v, np.ndarray) else v) for k, v in state.items()})
    assert getattr(b, "_" + type(a)._STATE_KEYS[0]) is first          # restored in place
    same_state(b.get_state(), state)
    assert_same(stream(a, x, universe, start=17), stream(b, x, universe, start=17))


def crafted(name):
    op = make(name, 3, 2)
    stream(op, np.array([[3.0, 1.0], [nan, 2.0]]))
    good = op.get_state()

    def edit(key, index, value):
        s = {k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in good.items()}
        s[key][index] = value
        return s

    cases = {
        "longitudinal_shift": lambda: [(dict(good, count=1), "count"), (dict(good, head=7), "count"),
                               (dict(good, ring=np.zeros((2, 2))), "shape")],
        "longitudinal_ffill": lambda: [(edit("has_valid", 0, 2), "has_valid"), (edit("gap_count", 1, 4), "gap_count"),
                               (edit("gap_count", 1, -1), "gap_count"),
                               (dict(good, last_valid=np.zeros(3)), "shape")],
        "longitudinal_fill_mean": lambda: [(edit("valid_count", 0, 2.0), "valid_count"),
                                   (edit("valid_flags", (0, 0), 0.5), "valid_flags"),
                                   (edit("ring", (1, 0), 9.0), "marks empty"),
                                   (edit("ring", (0, 0), nan), "non-finite"),
                                   (edit("valid_flags", (2, 1), 1.0), "not reached"),
                                   (dict(good, count=3), "count")],
        "longitudinal_fill_median": lambda: [(edit("ring", (2, 0), 5.0), "not reached"), (dict(good, head=1), "count"),
                                     (dict(good, ring=np.full((3, 2), "a")), "dtype")],
    }[name]()
    return op, good, cases


@pytest.mark.parametrize("name,case", [(n, i) for n, k in
                                       [("longitudinal_shift", 3), ("longitudinal_ffill", 4),
                                        ("longitudinal_fill_mean", 6), ("longitudinal_fill_median", 2)]
                                       for i in range(k)])
def test_set_state_refuses_crafted_states_before_changing_anything(name, case):
    op, good, cases = crafted(name)
    state, msg = cases[case]
    target = make(name, 3, 2)
    stream(target, np.full((4, 2), 8.0))
    before = target.get_state()
    with pytest.raises(ValueError, match=msg):
        target.set_state(state)
    same_state(target.get_state(), before)
    target.set_state(good)
    same_state(target.get_state(), good)


def test_set_state_needs_every_key():
    op = sh.LongitudinalShift(2, 2)
    with pytest.raises(ValueError, match="missing key 'count'"):
        op.set_state({"ring": np.zeros((2, 2)), "head": 0})
    with pytest.raises(TypeError, match="mapping"):
        op.set_state([1, 2])


def test_checkpoint_and_recover_through_the_protocol():
    op = sh.LongitudinalFillMean(3, 2)
    stream(op, np.array([[1.0, 2.0], [4.0, nan]]))
    store = Store()
    op.checkpoint(store)
    assert store.writes == ["longitudinal_fill_mean"]
    other = sh.LongitudinalFillMean(3, 2)
    assert other.recover(store) is True
    same_state(other.get_state(), op.get_state())
    # A store that fails keeps the live state and reports the error.
    class Broken(Store):
        def read(self, name):
            raise OSError("store unavailable")
    with pytest.raises(OSError, match="unavailable"):
        op.recover(Broken())
    same_state(op.get_state(), other.get_state())
    with pytest.raises(ValueError):
        op.recover(Store({"longitudinal_fill_mean": dict(op.get_state(), count=1)}))
    same_state(op.get_state(), other.get_state())


@pytest.mark.parametrize("name", NAMES)
def test_resize_keeps_old_instruments_and_starts_new_ones_fresh(name):
    x, _ = random_panel(8, T=30, N=6)
    x[np.isinf(x)] = nan
    big = make(name, 4, 3)
    stream(big, x[:12, :3])
    big.resize(6)
    assert big._n_alloc == 6 and big._output_buf.shape == (6,)
    if name in ("longitudinal_shift", "longitudinal_fill_median"):
        assert np.isnan(big._ring[:, 3:]).all()
    old = make(name, 4, 3)
    stream(old, x[:12, :3])
    fresh = make(name, 4, 3)
    if name in RINGED:
        fresh.set_state(dict(fresh.get_state(), head=big._head, count=big._count))
    got = stream(big, x, start=12)
    assert_same(got[:, :3], stream(old, x[:, :3], start=12))
    if name == "longitudinal_shift":
        # new instruments have no history: NaN until their own rows arrive
        assert np.isnan(got[:4, 3:]).all()
        assert_same(got[4:, 3:], x[12:-4, 3:])
    else:
        assert_same(got[:, 3:], stream(fresh, x[:, 3:], start=12))
    with pytest.raises(ValueError, match="Cannot shrink N_alloc from 6 to 5"):
        big.resize(5)


# ------------------------------------------------------------ kernels

def test_kernels_by_keyword_and_position():
    ring, out = np.zeros((2, 2)), np.empty(2)
    for t in range(3):
        sh._dispatch_shift(x=np.array([t + 1.0, 0.5]), ring=ring, out=out, N=2, W=2, pos=t % 2, count=min(t, 2))
    assert out.tolist() == [1.0, 0.5]
    last, has, gap, out = np.full(1, nan), np.zeros(1, np.uint8), np.zeros(1, np.int64), np.empty(1)
    for v in (2.0, nan, nan):
        sh._dispatch_ffill(np.array([v]), last, has, gap, out, 1, 1)
    assert math.isnan(out[0]) and gap[0] == 1
    ring, flags, rs, vc, out = np.zeros((2, 1)), np.zeros((2, 1)), np.zeros(1), np.zeros(1), np.empty(1)
    for t, v in enumerate([2.0, 4.0, nan]):
        sh._dispatch_fill_mean(np.array([v]), ring, flags, rs, vc, out, 1, 2, t % 2, min(t, 2))
    assert math.isnan(out[0]) and rs[0] == 4.0 and vc[0] == 1.0
    ring, out = np.full((3, 1), nan), np.empty(1)
    for t, v in enumerate([5.0, 1.0, nan]):
        sh._dispatch_fill_median(x=np.array([v]), ring=ring, out=out, N=1, W=3, pos=t, count=t)
    assert math.isnan(out[0]) and ring[:2, 0].tolist() == [5.0, 1.0]
    x = np.array([1.0, nan])                 # x and out may be one vector
    sh._dispatch_ffill(x, np.array([7.0, 8.0]), np.ones(2, np.uint8), np.zeros(2, np.int64), x, 2, 3)
    assert x.tolist() == [1.0, 8.0]


@pytest.mark.parametrize("kernel,args,exc,msg", [
    ("_dispatch_shift", dict(pos=2), ValueError, r"pos 2 out of range \[0, 2\)"),
    ("_dispatch_shift", dict(pos=-1), ValueError, "pos -1"),
    ("_dispatch_shift", dict(W=0), ValueError, "W must lie"),
    ("_dispatch_shift", dict(ring=np.zeros((2, 1))), ValueError, "at least W \\* N"),
    ("_dispatch_shift", dict(N=3), ValueError, "at least 3 entries"),
    ("_dispatch_shift", dict(out=np.full(2, 7.0, np.float32)), ValueError, "float64"),
    ("_dispatch_shift", dict(ring=np.zeros((2, 2)).T), ValueError, "C-contiguous"),
    ("_dispatch_shift", dict(x=[1.0, 2.0]), TypeError, "numpy array"),
    ("_dispatch_shift", dict(N=2.0), TypeError, "integer"),
    ("_dispatch_fill_median", dict(W=3), ValueError, "at least W \\* N"),
    ("_dispatch_fill_mean", dict(valid_flags=np.zeros((2, 2), np.uint8)), ValueError, "float64"),
    ("_dispatch_fill_mean", dict(running_sum=np.zeros(1)), ValueError, "running_sum must have at least 2"),
    ("_dispatch_ffill", dict(has_valid=np.zeros(2, np.int8)), ValueError, "uint8"),
    ("_dispatch_ffill", dict(gap_count=np.zeros(1, np.int64)), ValueError, "gap_count"),
])
def test_kernels_refuse_before_writing(kernel, args, exc, msg):
    base = {
        "_dispatch_shift": dict(x=np.array([1.0, 2.0]), ring=np.zeros((2, 2)), out=np.full(2, 7.0), N=2, W=2, pos=0,
                                count=2),
        "_dispatch_fill_median": dict(x=np.array([nan, 2.0]), ring=np.zeros((2, 2)), out=np.full(2, 7.0), N=2, W=2,
                                      pos=0, count=2),
        "_dispatch_fill_mean": dict(x=np.array([1.0, 2.0]), ring=np.zeros((2, 2)), valid_flags=np.zeros((2, 2)),
                                    running_sum=np.zeros(2), valid_count=np.zeros(2), out=np.full(2, 7.0), N=2,
                                    W=2, pos=0, count=2),
        "_dispatch_ffill": dict(x=np.array([1.0, 2.0]), last_valid=np.zeros(2), has_valid=np.zeros(2, np.uint8),
                                gap_count=np.zeros(2, np.int64), out=np.full(2, 7.0), N=2, W=2),
    }[kernel]
    base.update(args)
    with pytest.raises(exc, match=msg):
        getattr(sh, kernel)(**base)
    assert (np.asarray(base["out"]) == 7.0).all()
    with pytest.raises(TypeError):
        getattr(sh, kernel)(*list(base.values())[:-1])


def test_compute_refuses_a_ring_a_state_edit_left_too_small():
    op = sh.LongitudinalShift(3, 4)
    op._ring = np.zeros((3, 2))
    with pytest.raises(ValueError, match="ring must hold at least"):
        stream(op, np.ones((1, 4)))
    assert op._head == 0


# ------------------------------------------------------------ through the evaluator

def test_evaluated_in_batches_with_saved_states():
    kit = evaluator_kit()
    x, universe = random_panel(31, T=45, N=6)
    ops = {n: getattr(sh, c) for n, c in OPS}
    graph = lambda: kit.rot("longitudinal_fill_median",  # noqa: E731
                            kit.rot("longitudinal_shift",
                                    kit.rot("longitudinal_fill_mean",
                                            kit.rot("longitudinal_ffill", kit.feat("close"), kit.lit("int", 2)),
                                            kit.lit("int", 4)),
                                    kit.lit("int", 3)),
                            kit.lit("int", 5))
    whole, batched, states, expected = evaluate_in_batches(ops, graph, x, universe, [11, 29])
    np.testing.assert_array_equal(batched, expected)
    assert np.isfinite(whole).any() and len(states) == 4


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("window", [0.5, -1.5, 10080.5, 2e4, -3])
def test_out_of_range_window_is_a_range_error_whatever_its_type(name, window):
    # The range test comes first and compares the value as passed, so a
    # fractional window outside [1, 10080] gets the range message from every
    # class, the forward fill included.
    with pytest.raises(ValueError) as err:
        make(name, window, 2)
    assert str(err.value) == f"Window {window} out of valid range [1, 10080]"
