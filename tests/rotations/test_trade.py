"""Event trade rotations: the trigger, exit-or-hold and profit-and-loss
operators against their whole-matrix references and the worked cases, the
table-driven state protocol (snapshot, all-or-nothing restore with its
logged events, checkpoint and recover, resize), the kernel reachable from
Python, and the operators evaluated through the operator store in batches."""

from __future__ import annotations

import math
import pathlib
import sys

import numpy as np
import pytest
import structlog
from hypothesis import given, settings, strategies as st
from hypothesis.extra import numpy as hnp

import tallowmere.functions.rotations.batch_references.event.trade as refs
from tallowmere.functions.rotations.event import trade as tr

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from window_kit import Ctx, Store, assert_same, random_panel, same_state, veil_of  # noqa: E402

nan = math.nan
TRIGGER = [("event_trade_on_trigger_periods", tr.EventTradeOnTriggerPeriods),
           ("event_trade_on_trigger_hold_periods", tr.EventTradeOnTriggerHoldPeriods)]
EXIT = [("event_trade_exit_zero_or_hold", tr.EventTradeExitZeroOrHold),
        ("event_trade_exit_null_or_hold", tr.EventTradeExitNullOrHold)]
ALL = TRIGGER + EXIT + [("event_pnl", tr.EventPnl)]


def stream_many(op, inputs, universe=None, start=0):
    T, N = inputs[0].shape
    ctx = Ctx(veil_of(universe, (T, N)))
    rows = []
    for t in range(start, T):
        ctx.current_day_index = t
        rows.append(op(*(m[t] for m in inputs), context=ctx))
    return np.array(rows).reshape(T - start, N)


def column(op, *series):
    return stream_many(op, [np.array(s, dtype=float).reshape(-1, 1) for s in series])[:, 0]


def trigger_panel(seed, T=80, N=9):
    """Triggers that change now and then (signed zeros included), with NaN."""
    rng = np.random.default_rng(seed)
    g = np.cumsum(rng.random((T, N)) < 0.25, axis=0).astype(np.float64) % 3
    g[g == 0] = rng.choice([0.0, -0.0], size=int((g == 0).sum()))
    g[rng.random((T, N)) < 0.1] = nan
    g[rng.random((T, N)) < 0.02] = np.inf
    return g


def signal_panel(seed, T=80, N=9):
    rng = np.random.default_rng(seed)
    s = rng.choice([0.0, 1.0, -1.0, 0.5, -0.0], size=(T, N))
    s[rng.random((T, N)) < 0.08] = nan
    return s


@pytest.fixture
def events():
    """Structured events the trade module logs, with the exception that was
    being handled when each was logged."""
    import sys as _sys
    seen = []

    def keep(logger, method, event_dict):
        seen.append(dict(event_dict, handled=_sys.exc_info()[1]))
        raise structlog.DropEvent

    structlog.configure(processors=[keep])
    yield seen
    structlog.reset_defaults()


# ------------------------------------------------------------ streaming equals reference

@pytest.mark.parametrize("name,cls", TRIGGER)
@pytest.mark.parametrize("period", [-1, 0, 1, 3])
@pytest.mark.parametrize("seed", [0, 1])
def test_trigger_streaming_equals_reference(name, cls, period, seed):
    x, universe = random_panel(seed)
    g = trigger_panel(seed)
    op = cls(period, N_alloc=9)
    assert_same(stream_many(op, [x, g], universe),
                getattr(refs, name + "_batch_reference")(op, x, g, universe))


@pytest.mark.parametrize("name,cls", EXIT)
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_exit_or_hold_streaming_equals_reference(name, cls, seed):
    x, universe = random_panel(seed)
    c, e = signal_panel(seed), signal_panel(seed + 7)
    op = cls(N_alloc=9)
    assert_same(stream_many(op, [x, c, e], universe), getattr(refs, name + "_batch_reference")(op, x, c, e, universe))


@pytest.mark.parametrize("lags", [(1, 2), (3, 4), (4, 4), (10, 2), (1, 1)])
@pytest.mark.parametrize("seed", [0, 1])
def test_pnl_streaming_equals_reference(lags, seed):
    (p, universe), (hr, _), (trd, _) = random_panel(seed), random_panel(seed + 1), random_panel(seed + 2)
    op = tr.EventPnl(*lags, N_alloc=9)
    assert_same(stream_many(op, [p, hr, trd], universe), refs.event_pnl_batch_reference(op, p, hr, trd, universe))


small = hnp.arrays(np.float64, (7, 2), elements=st.one_of(st.sampled_from([0.0, -0.0, 1.0, 2.0, -1.0, nan, np.inf]),
                                                           st.floats(-100, 100, width=16)))


@settings(max_examples=60, deadline=None)
@given(a=small, b=small, c=small, period=st.integers(-1, 3), lags=st.tuples(st.integers(-1, 6), st.integers(-1, 6)))
def test_streaming_equals_reference_on_generated_rows(a, b, c, period, lags):
    for name, cls in TRIGGER:
        op = cls(period)
        assert_same(stream_many(op, [a, b]), getattr(refs, name + "_batch_reference")(op, a, b))
    for name, cls in EXIT:
        op = cls()
        assert_same(stream_many(op, [a, b, c]), getattr(refs, name + "_batch_reference")(op, a, b, c))
    op = tr.EventPnl(*lags)
    assert_same(stream_many(op, [a, b, c]), refs.event_pnl_batch_reference(op, a, b, c))


# ------------------------------------------------------------ trigger positions

@pytest.mark.parametrize("period,values,trigger,periods_out,hold_out", [
    (1, [10, 11, 12, 13, 14], [1, 1, 2, 2, 2], [0, 0, 12, 13, 0], [0, 0, 12, 12, 0]),
    (1, [5], [7], [0], [0]),                                          # a first value is no change
    (1, [1, 2, 3], [1, nan, 1], [0, nan, 0], [0, nan, 0]),             # NaN skipped, not recorded
    (1, [1, 2, 3], [1, nan, 2], [0, nan, 3], [0, nan, 3]),
    (1, [1, nan, 3, 4], [1, 2, 2, 2], [0, nan, 3, 4], [0, nan, 3, 3]),  # entry on the next valid row
    (3, [1, 2, 3, 4, 5, 6, 7, 8], [0, 1, 1, 2, 2, 2, 2, 2], [0, 2, 3, 4, 5, 6, 7, 0], [0, 2, 2, 4, 4, 4, 4, 0]),
    (1, [1, 2, 3], [0.0, -0.0, -0.0], [0, 0, 0], [0, 0, 0]),
    (0, [1, nan, 3], [1, 2, nan], [1, nan, nan], [1, nan, nan]),
    (-2, [4, 5], [1, 2], [4, 5], [4, 5]),
    (2.9, [1, 2, 3, 4, 5], [0, 1, 1, 1, 1], [0, 2, 3, 4, 0], [0, 2, 2, 2, 0]),   # period truncated to 2
])
def test_trigger_worked_cases(period, values, trigger, periods_out, hold_out):
    assert_same(column(tr.EventTradeOnTriggerPeriods(period), values, trigger), np.array(periods_out, float))
    assert_same(column(tr.EventTradeOnTriggerHoldPeriods(period), values, trigger), np.array(hold_out, float))


def test_trigger_state_and_pass_through():
    op = tr.EventTradeOnTriggerHoldPeriods(0, N_alloc=2)
    column_state = op.get_state()
    stream_many(op, [np.ones((3, 2)), np.arange(6.0).reshape(3, 2)])
    same_state(op.get_state(), column_state)                          # a pass-through touches no state
    op = tr.EventTradeOnTriggerPeriods(N_alloc=2)
    s = op.get_state()
    assert list(s) == ["prev_trigger", "periods_remaining"] and s["periods_remaining"].dtype == np.int64
    assert list(tr.EventTradeOnTriggerHoldPeriods(N_alloc=1).get_state()) == ["prev_trigger", "held_value",
                                                                             "periods_remaining"]
    with pytest.raises(ValueError):
        tr.EventTradeOnTriggerPeriods("x")
    with pytest.raises(OverflowError):
        tr.EventTradeOnTriggerPeriods(2 ** 70)


def test_unsized_instances_create_their_arrays_on_the_first_row():
    for _, cls in TRIGGER + EXIT:
        op = cls()
        assert all(v is None for v in op.get_state().values())
        assert op.stateful is True and op.min_periods == 0
        stream_many(op, [np.ones((1, 3))] * cls.arity)
        assert all(v.shape == (3,) for v in op.get_state().values()) and op._n_alloc == 3
    op = tr.EventTradeOnTriggerPeriods(N_alloc=0)
    assert op.get_state() == {"prev_trigger": None, "periods_remaining": None}


def test_a_partial_restore_gets_its_companion_arrays():
    op = tr.EventTradeOnTriggerHoldPeriods()
    op.set_state({"prev_trigger": [1.0, 2.0]})
    assert op._held_value is None
    got = stream_many(op, [np.array([[5.0, 6.0]]), np.array([[3.0, 2.0]])])
    assert got.tolist() == [[5.0, 0.0]] and op._held_value.tolist()[0] == 5.0
    bad = tr.EventTradeOnTriggerPeriods(N_alloc=3)
    bad._periods_remaining = np.zeros(2, np.int64)                   # an edit behind the protocol's back
    with pytest.raises(ValueError, match="_periods_remaining must have at least 3"):
        stream_many(bad, [np.ones((1, 3))] * 2)


# ------------------------------------------------------------ exit or hold

@pytest.mark.parametrize("values,change,exit_,zero_out,null_out", [
    ([5, 6, 7], [1, 0, 0], [0, 0, 1], [5, 5, 0], [5, 5, nan]),
    ([5, 6], [1, 1], [0, 1], [5, 0], [5, nan]),                        # exit wins over entry
    ([5, 6, 7], [1, 1, 0], [0, 0, 0], [5, 6, 6], [5, 6, 6]),           # re-entry
    ([5, 6, 7], [0, -1, 0.0], [1, -1, 0], [0, 0, 0], [nan, nan, nan]),
    ([5, 6, 7, 8], [1, nan, 0, 0], [0, 0, nan, 0], [5, nan, nan, 5], [5, nan, nan, 5]),
    ([5, nan, 7], [1, 0, 0], [0, 0, 0], [5, nan, 5], [5, nan, 5]),
])
def test_exit_or_hold_worked_cases(values, change, exit_, zero_out, null_out):
    assert_same(column(tr.EventTradeExitZeroOrHold(), values, change, exit_), np.array(zero_out, float))
    assert_same(column(tr.EventTradeExitNullOrHold(), values, change, exit_), np.array(null_out, float))


def test_held_value_survives_an_exit_and_the_twins_start_apart():
    zero, null = tr.EventTradeExitZeroOrHold(N_alloc=2), tr.EventTradeExitNullOrHold(N_alloc=2)
    assert zero.get_state()["held_value"].tolist() == [0.0, 0.0] and np.isnan(null.get_state()["held_value"]).all()
    for op in (zero, null):
        stream_many(op, [np.array([[4.0, 1.0], [9.0, 1.0]]), np.array([[1.0, 0.0], [0.0, 0.0]]),
                         np.array([[0.0, 0.0], [1.0, 0.0]])])
        s = op.get_state()
        assert s["held_value"][0] == 4.0 and s["in_position"].tolist() == [0, 0] and list(s) == ["held_value",
                                                                                                 "in_position"]


def test_exit_or_hold_kernel():
    held, inside, out = np.zeros(2), np.zeros(2, np.int64), np.full(2, 9.0)
    tr._exit_or_hold_kernel(np.array([3.0, 4.0]), np.array([1.0, 0.0]), np.array([0.0, 0.0]), held, inside, out,
                            -1.0, -2.0, 2)
    assert out.tolist() == [3.0, -2.0] and inside.tolist() == [1, 0]
    tr._exit_or_hold_kernel(input=np.array([3.0, 4.0]), change=np.zeros(2), exit=np.array([1.0, 0.0]),
                            held_value=held, in_position=inside, output=out, exit_output=-1.0, closed_output=-2.0, N=2)
    assert out.tolist() == [-1.0, -2.0] and held[0] == 3.0
    for bad in (dict(in_position=np.zeros(2, np.int32)), dict(held_value=np.zeros(1)), dict(N=3)):
        a = dict(input=np.ones(2), change=np.ones(2), exit=np.zeros(2), held_value=np.zeros(2),
                 in_position=np.zeros(2, np.int64), output=np.full(2, 9.0), exit_output=0.0, closed_output=0.0, N=2)
        a.update(bad)
        with pytest.raises(ValueError):
            tr._exit_or_hold_kernel(**a)
        assert (a["output"] == 9.0).all()


# ------------------------------------------------------------ profit and loss

@pytest.mark.parametrize("args, lags, rows", [
    ((), (3, 4), 5),                  # the defaults 1 and 2 are raised to 3 and 4
    ((10, 2), (10, 4), 11),
    ((0, -5), (3, 4), 5),
    ((2.5, 3.9), (3, 4), 5),          # below the least lag, whatever the type
    ((True, 4), (3, 4), 5),
    ((5, 7), (5, 7), 8),
    ((4, 4), (4, 4), 5),
])
def test_pnl_lags_are_at_least_3_and_4(args, lags, rows):
    op = tr.EventPnl(*args, N_alloc=3)
    assert (op._trading_ts, op._holding_ts) == lags and type(op._trading_ts) is int
    assert (op._max_lag, op.min_periods) == (rows - 1, rows)
    assert op._position_buf.shape == (rows, 3) and np.isnan(op._position_buf).all() and (op._head, op._count) == (0, 0)


def test_pnl_values_with_the_default_lags():
    p = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0]
    op = tr.EventPnl()
    got = column(op, p, [2.0] * 7, [10.0] * 7)
    # calls 1 to 4 give NaN; call 5 is p0 * holding + trading * p1, call 6 p1 * holding + trading * p2
    assert_same(got, np.array([nan] * 4 + [1 * 2.0 + 10 * 2.0, 2 * 2.0 + 10 * 3.0, 3 * 2.0 + 10 * 4.0]))
    assert (op._trading_ts, op._holding_ts, op.min_periods) == (3, 4, 5)
    wide = tr.EventPnl(trading_timesteps=10, holding_timesteps=2)
    assert (wide._max_lag, wide.min_periods, wide._position_buf) == (10, 11, None)


@pytest.mark.parametrize("args,exc,msg", [
    ((5.5, 4), TypeError, "trading_timesteps must be an integer; got float"),
    ((3, float("nan")), TypeError, "holding_timesteps must be an integer; got float"),
    (("7", 4), TypeError, "not supported"),
    ((1, 2 ** 70), ValueError, "too large"),
])
def test_pnl_refuses_lags_it_cannot_honour(args, exc, msg):
    with pytest.raises(exc, match=msg):
        tr.EventPnl(*args, N_alloc=2)


def test_pnl_missing_values_and_universe():
    p = np.array([[1.0, 1.0], [nan, 2.0], [3.0, 3.0], [4.0, 4.0], [5.0, 5.0], [6.0, 6.0], [7.0, 7.0]])
    ones = np.ones_like(p)
    got = stream_many(tr.EventPnl(N_alloc=2), [p, ones, ones])
    # the NaN position spoils the rows that lag it by 3 and 4
    assert np.isnan(got[:6, 0]).all() and got[6, 0] == 3.0 + 4.0
    assert got[4:, 1].tolist() == [3.0, 5.0, 7.0]
    universe = np.ones_like(p)
    universe[6, 1] = 0.0
    assert math.isnan(stream_many(tr.EventPnl(N_alloc=2), [p, ones, ones], universe)[6, 1])


def test_pnl_width_and_empty_rows():
    op = tr.EventPnl()
    stream_many(op, [np.ones((1, 4))] * 3)                             # unsized: the first row fixes the width
    assert op._n_alloc == 4 and op._position_buf.shape == (5, 4)
    with pytest.raises(AssertionError, match=r"N \(2\) != N_alloc \(4\)"):
        op.compute([np.ones(2)] * 3, None, None, np.empty(4), 2)
    assert op._count == 1
    direct = tr.EventPnl()
    assert direct.compute([np.ones(2)] * 3, None, None, np.empty(2), 2) == 0 and direct._n_alloc == 2
    empty = tr.EventPnl(N_alloc=0)
    for _ in range(4):
        empty.compute([np.empty(0)] * 3, None, None, np.empty(0), 0)
    assert (empty._count, empty._head) == (4, 4)


def test_an_unsized_first_row_refused_for_its_n_makes_and_fixes_nothing():
    # N past what the row holds (or past memory): the row's own refusal, not a
    # MemoryError from vectors made first, and no vector or capacity is kept
    for name, cls in ALL:
        op = cls()
        before = op.get_state()
        for N, out, what in [(2 ** 40, 2, r"args\[0\]"), (5, 2, r"args\[0\]"), (2, 1, "output")]:
            with pytest.raises(ValueError, match=rf"'{name}': {what}\S* must have at least {N} entries"):
                op.compute([np.ones(2)] * cls.arity, None, None, np.empty(out), N)
            assert op.get_state().keys() == before.keys() and op._n_alloc is None
            assert all(v is None for k, v in op.get_state().items() if k not in ("head", "count"))
        assert op.compute([np.ones(2)] * cls.arity, None, None, np.empty(2), 2) == 0
        assert all(np.shape(v)[-1:] == (2,) for k, v in op.get_state().items() if k not in ("head", "count"))


# ------------------------------------------------------------ the state protocol

def running(name, cls, rows=6, N=3):
    op = cls(N_alloc=N)
    rng = np.random.default_rng(5)
    data = [np.round(rng.normal(size=(rows, N)), 1) for _ in range(cls.arity)]
    data[-1][rng.random((rows, N)) < 0.3] = nan
    stream_many(op, data)
    return op, data


@pytest.mark.parametrize("name,cls", ALL)
def test_state_round_trip_continues_exactly(name, cls):
    op, _ = running(name, cls)
    state = op.get_state()
    assert list(state) == [r[0] for r in cls._STATE_ITEMS]
    snapshot = {k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in state.items()}
    rng = np.random.default_rng(6)
    more = [np.round(rng.normal(size=(5, 3)), 1) for _ in range(cls.arity)]
    want = stream_many(op, more)
    same_state(state, snapshot)                                   # the snapshot is a copy
    other = cls(N_alloc=3)
    other.set_state({k: (v.tolist() if isinstance(v, np.ndarray) else v) for k, v in state.items()})
    same_state(other.get_state(), state)
    assert_same(stream_many(other, more), want)


def corrupt_states(cls):
    good, _ = running("", cls)
    good = good.get_state()
    first = next(k for k, _, d in cls._STATE_ITEMS if d is not int)
    cases = [
        (dict(good, **{first: "not numbers"}), ValueError, "does not convert"),
        (dict(good, **{first: np.zeros(4)}), ValueError, "shape"),
        (dict(good, **{first: 3.0}), ValueError, "shape"),
    ]
    ints = [k for k, _, d in cls._STATE_ITEMS if d is not int and np.dtype(d).kind == "i"]
    if ints:
        cases.append((dict(good, **{ints[0]: [1.5, nan, 2.0]}), ValueError, "no integer"))
        cases.append((dict(good, **{ints[0]: [2 ** 63, 0, 0]}), ValueError, "range"))
    if cls is tr.EventPnl:
        cases = [(dict(good, position_buf=np.zeros((2, 3))), ValueError, "shape"),
                 (dict(good, position_buf=[[1.0], [2.0, 3.0]]), ValueError, "does not convert"),
                 (dict(good, count="seven"), ValueError, "invalid literal"),
                 (dict(good, count=nan), ValueError, "NaN"),
                 (dict(good, head=None), TypeError, "NoneType"),
                 (dict(good, count=2 ** 63 - 1), ValueError, "counter")]
    return good, cases


def logged_as_refused(events, exc, msg, cls, good):
    assert events[-1]["event"] == "event_trade.set_state_failed" and events[-1]["exc_info"] is True
    assert isinstance(events[-1]["handled"], exc)
    robust = [e for e in events if e["event"] == "event_trade.robust_set_state_failed"]
    if cls is tr.EventPnl:
        assert not robust and len(events) == 1
    elif msg == "does not convert":
        assert robust[0]["key"] in good and robust[0]["exc_info"] is True


@pytest.mark.parametrize("name,cls", ALL)
def test_a_state_that_cannot_be_restored_is_logged_and_changes_nothing(name, cls, events):
    good, cases = corrupt_states(cls)
    for state, exc, msg in cases:
        op, _ = running(name, cls)
        before = op.get_state()
        events.clear()
        assert op.set_state(state) is None  # never raises for it
        same_state(op.get_state(), before)
        logged_as_refused(events, exc, msg, cls, good)
        events.clear()
        with pytest.raises(exc, match=msg):  # the same restore, for callers that must know
            op._restore_or_raise(state)
        same_state(op.get_state(), before)
        logged_as_refused(events, exc, msg, cls, good)


def test_integer_rows_convert_like_int_and_infinity_is_not_caught(events):
    op = tr.EventPnl(N_alloc=2)
    op.set_state({"position_buf": None, "head": 2.9, "count": "7"})
    assert (op._head, op._count) == (2, 7) and op._position_buf.shape == (5, 2)
    with pytest.raises(OverflowError):
        op.set_state({"head": 1, "count": math.inf})
    assert (op._head, op._count) == (2, 7) and events == []


def test_missing_and_none_entries_keep_their_fields(events):
    op, _ = running("", tr.EventTradeOnTriggerHoldPeriods)
    before = op.get_state()
    op.set_state({})
    op.set_state({"held_value": None, "unknown": 1})
    same_state(op.get_state(), before)
    op.set_state({"periods_remaining": [5, 5, 5]})
    assert op._periods_remaining.tolist() == [5, 5, 5] and op._periods_remaining.dtype == np.int64
    np.testing.assert_array_equal(op._prev_trigger, before["prev_trigger"])
    assert events == []


def test_set_state_of_something_that_is_no_mapping_changes_nothing_and_logs_nothing(events):
    for _, cls in ALL:
        op = cls(N_alloc=2)
        before = op.get_state()
        for bad in ([1, 2], None, 3.0):
            assert op.set_state(bad) is None
            with pytest.raises(TypeError, match="State must be a mapping"):
                op._restore_or_raise(bad)
        same_state(op.get_state(), before)
    assert events == []


def test_unsized_restores_take_one_length():
    op = tr.EventTradeOnTriggerPeriods()
    op.set_state({"prev_trigger": [1.0, 2.0], "periods_remaining": [0, 0, 0]})
    assert op._prev_trigger is None
    op.set_state({"prev_trigger": [1.0, 2.0], "periods_remaining": [0, 0]})
    with pytest.raises(ValueError, match="at least 3 entries"):
        stream_many(op, [np.ones((1, 3))] * 2)                      # the state's width, not the row's
    assert op._prev_trigger.tolist() == [1.0, 2.0]


def test_a_field_that_cannot_be_set_puts_back_those_set_before_it(events):
    class Guarded(tr.EventTradeOnTriggerHoldPeriods):
        @property
        def _periods_remaining(self):
            return self.__dict__["_periods_remaining"]

        @_periods_remaining.setter
        def _periods_remaining(self, value):
            if getattr(self, "locked", False):
                raise AttributeError("periods_remaining is locked")
            self.__dict__["_periods_remaining"] = value

    op = Guarded(N_alloc=3)
    stream_many(op, [np.ones((2, 3)), np.arange(6.0).reshape(2, 3)])
    before = op.get_state()
    op.locked = True
    state = {k: v + 1 for k, v in before.items()}
    assert op.set_state(state) is None and op.recover(Store({op._name: state})) is False
    same_state(op.get_state(), before)
    assert [e["event"] for e in events] == ["event_trade.set_state_failed"] * 2


def test_recover_reports_a_set_state_of_a_subclass_that_took_the_state():
    class Own(tr.EventTradeExitZeroOrHold):
        def set_state(self, state):
            self.taken = state

    op = Own(N_alloc=2)
    assert op.recover(Store({op._name: {"held_value": "anything"}})) is True and op.taken == {"held_value": "anything"}
    op._restore_or_raise({"x": 1})
    assert op.taken == {"x": 1}


@pytest.mark.parametrize("name,cls", [ALL[2], ALL[4]])
def test_recover_and_the_raising_restore_call_a_set_state_replaced_on_the_instance(name, cls):
    # Attribute lookup finds the instance's own set_state before the class's.
    op = cls(N_alloc=2)
    before = op.get_state()
    taken = []
    op.set_state = taken.append
    state = {"held_value": [1.0, 2.0], "head": 1}
    assert op.recover(Store({name: state})) is True
    op._restore_or_raise({"x": 1})
    assert taken == [state, {"x": 1}]
    same_state(op.get_state(), before)


class Broken(Store):
    def read(self, name):
        raise OSError("store unavailable")


@pytest.mark.parametrize("name,cls", ALL)
def test_checkpoint_and_recover_keep_the_live_state_on_a_store_error(name, cls, events):
    op, _ = running(name, cls)
    store = Store()
    op.checkpoint(store)
    assert store.writes == [name]
    other = cls(N_alloc=3)
    assert other.recover(store) is True
    same_state(other.get_state(), op.get_state())
    before = op.get_state()
    with pytest.raises(OSError, match="unavailable"):
        op.recover(Broken())
    assert op.recover(Store()) is False and op.recover(Store({name: [1, 2]})) is False
    corrupt = dict(before)
    corrupt[cls._STATE_ITEMS[0][0]] = "garbage"
    events.clear()
    assert op.recover(Store({name: corrupt})) is False  # the restore did not apply
    same_state(op.get_state(), before)
    assert events[-1]["event"] == "event_trade.set_state_failed"


@pytest.mark.parametrize("name,cls", TRIGGER + EXIT)
def test_resize_grows_and_shrinks_with_the_fill_values(name, cls):
    op, _ = running(name, cls)
    before = op.get_state()
    op.resize(5)
    assert op._n_alloc == 5 and op._output_buf.shape == (5,)
    for (key, attr, dtype), (spec_attr, fill, spec_dtype) in zip(cls._STATE_ITEMS, cls._RESIZE_SPECS):
        assert attr == spec_attr and dtype is spec_dtype
        grown = getattr(op, attr)
        assert grown.dtype == dtype and grown.shape == (5,)
        np.testing.assert_array_equal(grown[:3], before[key])
        np.testing.assert_array_equal(grown[3:], [fill, fill])
    op.resize(2)
    for key, attr, _ in cls._STATE_ITEMS:
        np.testing.assert_array_equal(getattr(op, attr), before[key][:2])
    arrays = [getattr(op, a) for _, a, _ in cls._STATE_ITEMS]
    op.resize(2)
    assert all(getattr(op, a) is not arr for (_, a, _), arr in zip(cls._STATE_ITEMS, arrays))
    got = stream_many(op, [np.ones((1, 2))] * cls.arity)
    assert got.shape == (1, 2)
    for bad, exc in [(-1, ValueError), (2.0, TypeError), (True, TypeError)]:
        with pytest.raises(exc, match="new_N_alloc"):
            op.resize(bad)
    assert op._n_alloc == 2
    unsized = cls()
    unsized.resize(4)
    assert unsized._n_alloc == 4 and all(v is None for v in unsized.get_state().values())


def test_pnl_resize_keeps_positions_and_counters():
    op = tr.EventPnl(N_alloc=3)
    p = np.arange(1.0, 13.0).reshape(4, 3)
    stream_many(op, [p, np.ones_like(p), np.ones_like(p)])
    ring, head, count = op._position_buf.copy(), op._head, op._count
    op.resize(5)
    assert op._position_buf.shape == (5, 5) and np.isnan(op._position_buf[:, 3:]).all()
    np.testing.assert_array_equal(op._position_buf[:, :3], ring)
    assert (op._head, op._count, op._n_alloc) == (head, count, 5)
    op.resize(2)
    np.testing.assert_array_equal(op._position_buf, ring[:, :2])
    got = stream_many(op, [np.array([[20.0, 30.0]]), np.ones((1, 2)), np.ones((1, 2))])
    assert got[0].tolist() == [p[0, 0] + p[1, 0], p[0, 1] + p[1, 1]]
    bare = tr.EventPnl()
    bare.resize(3)
    assert bare._position_buf is None and bare._n_alloc == 3


def sized(cls, n):
    return cls(2, N_alloc=n) if any(cls is c for _, c in TRIGGER) else cls(N_alloc=n)


def panels(cls, seed, T=16, N=5):
    if cls.arity == 2:
        return [signal_panel(seed, T, N), trigger_panel(seed + 1, T, N)]
    return [signal_panel(seed + k, T, N) for k in range(3)]


@pytest.mark.parametrize("name,cls", ALL)
@pytest.mark.parametrize("at", [0, 1, 4, 9])
def test_instruments_that_join_or_leave_in_the_middle_of_a_run(name, cls, at):
    # The instruments that stay go on as if the capacity had never changed;
    # those that join start as on an instance built at that row (unprimed,
    # closed, or with no stored positions).
    data = panels(cls, at)

    def cols(a, b, rows=slice(None)):
        return [d[rows, a:b] for d in data]

    op = sized(cls, 3)
    stream_many(op, cols(0, 3, slice(None, at)))
    op.resize(5)
    got = stream_many(op, cols(0, 5), start=at)
    assert_same(got[:, :3], stream_many(sized(cls, 3), cols(0, 3))[at:])
    assert_same(got[:, 3:], stream_many(sized(cls, 2), cols(3, 5, slice(at, None))))

    op = sized(cls, 5)
    stream_many(op, cols(0, 5, slice(None, at)))
    op.resize(2)
    assert_same(stream_many(op, cols(0, 2), start=at), stream_many(sized(cls, 2), cols(0, 2))[at:])


def test_module_helpers(events):
    assert tr._robust_set_state({"k": [1, 2]}, "k").dtype == np.float64
    assert tr._robust_set_state({"k": [1, 2]}, "k", np.int64).dtype == np.int64
    assert tr._robust_set_state({}, "k") is None and tr._robust_set_state({"k": None}, "k") is None
    source = np.array([1.0, 2.0])
    copy = tr._robust_set_state({"k": source}, "k")
    copy[0] = 9.0
    assert source[0] == 1.0 and events == []
    assert tr._robust_set_state({"k": "text"}, "k") is None
    assert events[0]["event"] == "event_trade.robust_set_state_failed" and events[0]["key"] == "k"
    old = np.array([1, 2, 3], np.int64)
    np.testing.assert_array_equal(tr._resize_state_array(old, 5, 0, np.int64), [1, 2, 3, 0, 0])
    np.testing.assert_array_equal(tr._resize_state_array(old, 2, 0, np.float64), [1.0, 2.0])
    with pytest.raises(ValueError):
        tr._resize_state_array(old, -1, 0, np.int64)
    assert isinstance(tr.log, type(structlog.get_logger()))


def test_classes_and_documentation():
    assert tr._EventTradeStateBase.__bases__ == (tr.RotationBase,)
    assert tr._EventTradeStateBase._STATE_ITEMS == () and tr._EventTradeStateBase._RESIZE_SPECS == ()
    assert "_RESIZE_SPECS" not in vars(tr.EventPnl) and tr.EventPnl._STATE_ITEMS[1] == ("head", "_head", int)
    for name, cls in ALL:
        op = cls(N_alloc=2, extra=1)
        assert cls.__bases__ == (tr._EventTradeStateBase,) and op._name == name and op.stateful is True
    assert tr.EventTradeExitZeroOrHold._RESIZE_SPECS[0][1] == 0.0
    assert math.isnan(tr.EventTradeExitNullOrHold._RESIZE_SPECS[0][1])
    assert tr.EventPnl.__doc__ == ("Trade: PnL = position[t-trading_ts] * trading_returns + "
                                   "position[t-holding_ts] * holding_returns.")
    assert tr.EventTradeOnTriggerPeriods.__doc__ == ("Trade: output = input for `period` timesteps after trigger "
                                                     "changes, else 0.0.")
    p = tr.EventTradeOnTriggerPeriods(period=2.7, N_alloc=1)
    assert p._period == 2


# ------------------------------------------------------------ through the store and the evaluator

def test_the_families_evaluate_through_the_store_in_batches():
    from tallowmere.operator_vault import build_default_store
    from tallowmere.simulator_engine import formula_runner as fr

    T, N = 48, 6
    rng = np.random.default_rng(12)
    close = np.abs(100.0 + np.cumsum(rng.normal(size=(T, N)), axis=0))
    close[rng.random((T, N)) < 0.1] = nan
    trigger = trigger_panel(3, T, N)
    change, leave = signal_panel(4, T, N), signal_panel(5, T, N)
    returns = rng.normal(scale=0.01, size=(T, N))
    universe = np.ones((T, N))
    universe[: T // 3, -1] = 0.0
    features = {"close": close, "trigger": trigger, "change": change, "exit": leave, "ret": returns}
    store = build_default_store("rotation").with_shape(N_alloc=N)

    def feat(name):
        return {"type": "feature", "node": name}

    def lit(v):
        return {"type": "int", "node": v}

    def rot(name, *children):
        return {"type": "rotation", "node": name, "children": list(children)}

    position = rot("event_when_then", feat("change"),
                   rot("event_trade_on_trigger_hold_periods", rot("longitudinal_ffill", feat("close"), lit(2)),
                       feat("trigger"), lit(3)),
                   rot("event_trade_exit_zero_or_hold", rot("longitudinal_fill_mean", feat("close"), lit(4)),
                       feat("change"), feat("exit")))
    graph = rot("event_pnl",
                rot("event_hold_if_true_else_zero", rot("longitudinal_shift", position, lit(1)), feat("close")),
                rot("longitudinal_geo_mean", rot("longitudinal_fill_median", feat("ret"), lit(3)), lit(2)),
                rot("longitudinal_product", feat("ret"), lit(2)),
                lit(1), lit(3))
    names = list(features)

    def run(rows, states=None):
        ctx = fr.EvaluationContext(tuple(features[n][rows] for n in names), {n: i for i, n in enumerate(names)},
                                   universe=universe[rows], registry=store)
        return fr.evaluate(graph, ctx, states)

    whole, _ = run(slice(None))
    first, states = run(slice(0, 20))
    second, _ = run(slice(20, None), {k: {kk: (vv.tolist() if isinstance(vv, np.ndarray) else vv)
                                          for kk, vv in v.items()} for k, v in states.items()})
    np.testing.assert_array_equal(np.vstack([first, second]), whole)
    assert np.isfinite(whole).sum() > 20
    # every stateful node's state was carried, the trade operators' included
    assert len(states) == 9 and any("position_buf" in s for s in states.values())
