"""Signed zeros through the shift, logarithmic, conditional and event trade
rotations: the row-by-row path and each whole-matrix reference agree on the
sign of every zero (a plain equality test takes -0.0 for 0.0), and the
worked zeros keep the sign their rules give."""

from __future__ import annotations

import math
import pathlib
import sys

import numpy as np
import pytest

import tallowmere.functions.rotations.batch_references.event.conditional as cond_refs
import tallowmere.functions.rotations.batch_references.event.trade as trade_refs
import tallowmere.functions.rotations.batch_references.longitudinal.logarithmic as log_refs
import tallowmere.functions.rotations.batch_references.longitudinal.shifts as shift_refs
from tallowmere.functions.rotations.event import conditional as cd, trade as tr
from tallowmere.functions.rotations.longitudinal import logarithmic as lg, shifts as sh

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from window_kit import Ctx, veil_of  # noqa: E402

nan = math.nan
# Zeros of both signs among values whose products underflow to a zero of
# either sign, with missing and infinite entries.
VALUES = np.array([0.0, -0.0, 0.0, -0.0, 1.0, -1.0, 2.5, -2.5, 1e-200, -1e-200, 1e-300, nan, math.inf])

# name, factory (N) -> instance, arity, reference, whether values may differ in the last place
OPS = [
    ("longitudinal_shift", lambda n: sh.LongitudinalShift(2, n), 1, shift_refs.longitudinal_shift_batch_reference, 0),
    ("longitudinal_ffill", lambda n: sh.LongitudinalFfill(2, n), 1, shift_refs.longitudinal_ffill_batch_reference, 0),
    ("longitudinal_fill_mean", lambda n: sh.LongitudinalFillMean(3, n), 1,
     shift_refs.longitudinal_fill_mean_batch_reference, 0),
    ("longitudinal_fill_median", lambda n: sh.LongitudinalFillMedian(3, n), 1,
     shift_refs.longitudinal_fill_median_batch_reference, 0),
    ("longitudinal_product", lambda n: lg.LongitudinalProduct(3, n), 1,
     log_refs.longitudinal_product_batch_reference, 4),
    ("longitudinal_geo_mean", lambda n: lg.LongitudinalGeoMean(2, n), 1,
     log_refs.longitudinal_geo_mean_batch_reference, 4),
    ("event_when_then", lambda n: cd.EventWhenThen(N_alloc=n), 3, cond_refs.event_when_then_batch_reference, 0),
    ("event_hold_if_true_else_zero", lambda n: cd.EventHoldIfTrueElseZero(N_alloc=n), 2,
     cond_refs.event_hold_if_true_else_zero_batch_reference, 0),
    ("event_trade_on_trigger_periods", lambda n: tr.EventTradeOnTriggerPeriods(2, n), 2,
     trade_refs.event_trade_on_trigger_periods_batch_reference, 0),
    ("event_trade_on_trigger_hold_periods", lambda n: tr.EventTradeOnTriggerHoldPeriods(1, n), 2,
     trade_refs.event_trade_on_trigger_hold_periods_batch_reference, 0),
    ("event_trade_exit_zero_or_hold", lambda n: tr.EventTradeExitZeroOrHold(N_alloc=n), 3,
     trade_refs.event_trade_exit_zero_or_hold_batch_reference, 0),
    ("event_trade_exit_null_or_hold", lambda n: tr.EventTradeExitNullOrHold(N_alloc=n), 3,
     trade_refs.event_trade_exit_null_or_hold_batch_reference, 0),
    ("event_pnl", lambda n: tr.EventPnl(N_alloc=n), 3, trade_refs.event_pnl_batch_reference, 0),
]


def streamed(op, inputs, universe):
    T, N = inputs[0].shape
    ctx = Ctx(veil_of(universe, (T, N)))
    rows = []
    for t in range(T):
        ctx.current_day_index = t
        rows.append(op(*(m[t] for m in inputs), context=ctx))
    return np.array(rows).reshape(T, N)


def assert_same_signs(got, want, ulps):
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    ok = ~np.isnan(want)
    np.testing.assert_array_equal(np.signbit(got[ok]), np.signbit(want[ok]))
    if ulps:
        np.testing.assert_array_max_ulp(got[ok], want[ok], maxulp=ulps)
    else:
        np.testing.assert_array_equal(got[ok].view(np.uint64), want[ok].view(np.uint64))


@pytest.mark.parametrize("name,make,arity,reference,ulps", OPS, ids=[o[0] for o in OPS])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_streaming_and_reference_agree_on_the_sign_of_every_zero(name, make, arity, reference, ulps, seed):
    rng = np.random.default_rng(seed)
    T, N = 40, 6
    inputs = [rng.choice(VALUES, size=(T, N)) for _ in range(arity)]
    universe = None if seed == 0 else rng.choice([1.0, 1.0, 1.0, 0.0, nan], size=(T, N))
    got = streamed(make(N), inputs, universe)
    want = reference(make(N), *inputs, universe=universe)
    assert_same_signs(got, want, ulps)
    if seed == 0:
        # the panel does produce zeros of both signs for the operators that pass them on
        assert np.signbit(got[got == 0.0]).any() or name in {
            "longitudinal_geo_mean", "event_trade_on_trigger_hold_periods", "event_trade_exit_null_or_hold"}


def column(op, *series):
    ctx = Ctx(np.ones((1, 1), np.uint8))
    return np.array([op(*(np.array([s[t]], float) for s in series), context=ctx)[0] for t in range(len(series[0]))])


# operator, inputs per row, outputs (the sign of each zero included)
WORKED = [
    # a lag, a fill, and the window fills pass a negative zero bit for bit
    (lambda: sh.LongitudinalShift(1, 1), [[-0.0, 0.0, 1.0]], [nan, -0.0, 0.0]),
    (lambda: sh.LongitudinalFfill(2, 1), [[-0.0, nan, nan, nan]], [-0.0, -0.0, -0.0, nan]),
    (lambda: sh.LongitudinalFillMean(2, 1), [[-0.0, nan]], [-0.0, nan]),
    (lambda: sh.LongitudinalFillMedian(2, 1), [[-0.0, 0.0]], [-0.0, 0.0]),
    # a zero in the window gives positive zero whatever the negatives; an odd
    # count of negatives makes a product that underflows a negative zero
    (lambda: lg.LongitudinalProduct(3, 1), [[-2.0, 0.0, 3.0]], [nan, nan, 0.0]),
    (lambda: lg.LongitudinalProduct(3, 1), [[-0.0, -2.0, 3.0]], [nan, nan, 0.0]),
    (lambda: lg.LongitudinalProduct(2, 1), [[-1e-200, 1e-200, 1e-200]], [nan, -0.0, 0.0]),
    (lambda: lg.LongitudinalGeoMean(2, 1), [[-0.0, 1.0]], [nan, 0.0]),
    # a zero condition is falsy of either sign; the falsy output of the
    # hold is positive zero, the else value passes as it is
    (lambda: cd.EventWhenThen(N_alloc=1), [[-0.0, 1.0], [5.0, -0.0], [-0.0, 5.0]], [-0.0, -0.0]),
    (lambda: cd.EventHoldIfTrueElseZero(N_alloc=1), [[-0.0, -0.0], [-0.0, 1.0]], [0.0, -0.0]),
    # closed positions output positive zero; an open one passes its input
    (lambda: tr.EventTradeOnTriggerPeriods(1, 1), [[-0.0, -0.0, -0.0], [1.0, 2.0, 2.0]], [0.0, -0.0, -0.0]),
    (lambda: tr.EventTradeExitZeroOrHold(N_alloc=1), [[-0.0, 7.0, 7.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]],
     [-0.0, -0.0, 0.0]),
    # -0.0 * 1.0 + 1.0 * -0.0 is a negative zero
    (lambda: tr.EventPnl(N_alloc=1), [[-0.0] * 5, [1.0] * 5, [1.0] * 5], [nan] * 4 + [-0.0]),
]


@pytest.mark.parametrize("make,inputs,want", WORKED)
def test_worked_zeros_keep_their_sign(make, inputs, want):
    got = column(make(), *inputs)
    want = np.array(want, float)
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    np.testing.assert_array_equal(np.signbit(got), np.signbit(want))
    np.testing.assert_array_equal(got, want)
