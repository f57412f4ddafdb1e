"""Window-kernel rotations: streaming steps against their whole-matrix
references, the worked values of each operator, the kernels called
directly, the window statistics' routes, state (round trips, rebuilds and
refusals), growth, the registry, and evaluation through the operator store."""

from __future__ import annotations

import inspect
import math
import pathlib
import sys
import warnings

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import tallowmere.functions.rotations.batch_references.longitudinal.span_kernels as refs
from tallowmere.functions.rotations.longitudinal import span_kernels as sk

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from window_kit import (assert_same as _assert_same, blanked, check_streaming as _check_streaming,  # noqa: E402
                        evaluator_kit, generated_panels, random_panel, check_instance_hooks,
                        same_state, Store, stream)


def assert_same(got, want, ulps=0):
    """To the bit, the sign of a zero included."""
    _assert_same(got, want, ulps, signs=True)


def check_streaming(op, refs, name, seed):
    _check_streaming(op, refs, name, seed, signs=True)

nan = math.nan
NAMES = list(sk.OW_ROTATIONS)
CLASSES = {name: type(row["factory"](2, 1)) for name, row in sk.OW_ROTATIONS.items()}
DEVIATION, RATIOS, RANGES, CHANGES = NAMES[:5], NAMES[5:11], NAMES[11:19], NAMES[19:]
SORTED = ["longitudinal_mean_ad_median", "longitudinal_median_ad_mean", "longitudinal_median_ad_median",
          "longitudinal_min_ratio", "longitudinal_max_ratio", "longitudinal_median_ratio", *RANGES]
# The operator sums |v - median| from a running total and lower-half sum;
# the reference sums it directly.
ROUNDED = {"longitudinal_mean_ad_median"}


def make(name, window, n):
    return CLASSES[name](window, n)


def series(name, window, values):
    return stream(make(name, window, 1), np.array(values, dtype=float).reshape(-1, 1))[:, 0]


def reference(name, op, x, universe=None):
    return getattr(refs, name + "_batch_reference")(op, x, universe)


def assert_matches(name, got, want, x):
    """To the bit, or for ROUNDED within rounding of the column's scale."""
    if name not in ROUNDED:
        assert_same(got, want)
        return
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    finite = np.where(np.isfinite(x), np.abs(x), 0.0)
    scale = np.maximum(finite.max(axis=0), 1e-300)
    ok = ~np.isnan(want)
    tol = (1e-12 * np.broadcast_to(scale, got.shape))[ok]
    assert (np.abs(got - want)[ok] <= tol).all()
    assert (got[ok] >= -tol).all()  # below zero only by the rounding of the running sums


# ------------------------------------------------------------ streaming equals reference

@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("window", [1, 2, 7, 100])
@pytest.mark.parametrize("seed", [0, 1])
def test_streaming_equals_batch_reference(name, window, seed):
    if name in ROUNDED:
        x, universe = random_panel(seed)
        op = make(name, window, x.shape[1])
        want = blanked(op.batch_reference(x), universe) if seed == 0 else reference(name, op, x, universe)
        assert_matches(name, stream(op, x, universe), want, x)
    else:
        check_streaming(make(name, window, 9), refs, name, seed)


@pytest.mark.parametrize("name", SORTED + ["longitudinal_mean_ad_mean", "longitudinal_std_ratio"])
def test_long_windows_with_ties_equal_the_reference(name):
    # Past 64 sorted values the search halves instead of counting.
    x, universe = random_panel(4, T=400, N=5)
    x[:, 3] = np.round(x[:, 3] * 4.0) / 4.0
    op = make(name, 150, 5)
    assert_matches(name, stream(op, x, universe), reference(name, op, x, universe), x)
    assert op._nobs.max() > 64


@pytest.mark.parametrize("name", [n for n in NAMES if n not in ROUNDED])
def test_signed_zeros_equal_the_reference_to_the_sign(name):
    # Which zero a sorted window holds first follows the order of removals
    # and insertions, and a deviation -0.0 - 0.0 stays -0.0: columns of both
    # zeros, one sign only, and a window of one.
    rng = np.random.default_rng(7)
    x = rng.choice([0.0, -0.0, 1.0, -1.0, 2.0, 0.5, nan], size=(60, 4))
    x[:, 1] = np.abs(x[:, 1]) * -1.0  # -0.0 and negatives only
    for window in (1, 2, 3, 4, 7):
        op = make(name, window, 4)
        assert_same(stream(op, x), reference(name, op, x))


@settings(max_examples=120, deadline=None)
@given(data=generated_panels, window=st.integers(1, 6), which=st.sampled_from(NAMES))
def test_streaming_equals_batch_on_generated_series(data, window, which):
    op = make(which, window, data.shape[1])
    assert_matches(which, stream(op, data), reference(which, op, data), data)


# ------------------------------------------------------------ worked values

EXPECTED = [
    ("longitudinal_mean_ad_mean", 3, [1, 2, 6, 3], [0.0, 0.5, 2.0, 14 / 9]),
    ("longitudinal_mean_ad_mean", 3, [1, nan, nan, 2], [0.0, nan, nan, 0.0]),
    ("longitudinal_mean_ad_mean", 1, [4, nan, -3], [0.0, nan, 0.0]),
    ("longitudinal_mean_ad_median", 3, [1, 2, 10, 20, nan, 5], [0.0, 0.5, 3.0, 6.0, nan, 7.5]),
    ("longitudinal_median_ad_mean", 5, [1, 2, 3, 4, 100], [0.0, 0.5, 1.0, 1.0, 20.0]),
    ("longitudinal_median_ad_mean", 4, [1, 2, 3, 10], [0.0, 0.5, 1.0, 2.5]),
    ("longitudinal_median_ad_mean", 3, [1, 2, nan, 4], [0.0, 0.5, nan, 1.0]),
    ("longitudinal_median_ad_median", 5, [1, 2, 3, 5, 1], [0.0, 0.5, 1.0, 1.0, 1.0]),
    ("longitudinal_median_ad_median", 4, [1, 2, 3, 4], [0.0, 0.5, 1.0, 1.0]),
    ("longitudinal_median_ad_median", 4, [7, 7, 7, 7, 7], [0.0] * 5),
    ("longitudinal_median_ad_median", 5, [1, 2, nan, nan, 3], [0.0, 0.5, nan, nan, 1.0]),
    ("longitudinal_median_ad_median", 2, [nan, nan, 6], [nan, nan, 0.0]),
    ("longitudinal_abs_div_mean_ratio", 3, [1, 2, 3, 6, nan, 0, 0],
     [1.0, 1.3333333333333333, 1.5, 1.6363636363636365, nan, 0.0, nan]),
    ("longitudinal_abs_div_mean_ratio", 1, [-5, 0, nan], [1.0, nan, nan]),
    # ratios: the first step, a zero statistic, a negative minimum, a NaN step that still evicts
    ("longitudinal_min_ratio", 3, [2, 1, 4, nan, 8], [1.0, 1.0, 4.0, nan, 2.0]),
    ("longitudinal_max_ratio", 3, [2, 1, 4, nan, 8], [1.0, 0.5, 1.0, nan, 1.0]),
    ("longitudinal_median_ratio", 3, [2, 1, 4, nan, 8], [1.0, 2 / 3, 2.0, nan, 4 / 3]),
    ("longitudinal_mean_ratio", 3, [2, 1, 4, nan, 8], [1.0, 2 / 3, 12 / 7, nan, 4 / 3]),
    ("longitudinal_sum_ratio", 3, [2, 1, 4, nan, 8], [1.0, 1 / 3, 4 / 7, nan, 2 / 3]),
    ("longitudinal_std_ratio", 3, [2, 4], [nan, 4 / math.sqrt(2.0)]),
    ("longitudinal_min_ratio", 2, [-2, 3], [1.0, -1.5]),
    ("longitudinal_mean_ratio", 2, [0.0, 0.0, 5], [nan, nan, 2.0]),
    # a window of one: every non-zero value over itself
    ("longitudinal_min_ratio", 1, [5, -3, 0, 2], [1.0, 1.0, nan, 1.0]),
    ("longitudinal_max_ratio", 1, [5, -3, 0, 2], [1.0, 1.0, nan, 1.0]),
    ("longitudinal_median_ratio", 1, [5, -3, 0, 2], [1.0, 1.0, nan, 1.0]),
    ("longitudinal_mean_ratio", 1, [5, -3, 0, 2], [1.0, 1.0, nan, 1.0]),
    ("longitudinal_sum_ratio", 1, [5, -3, 0, 2], [1.0, 1.0, nan, 1.0]),
    ("longitudinal_std_ratio", 1, [5, -3, 0, 2], [nan] * 4),
    # ranges over 1, 2, 3 and over 1, 2, 3, 10
    ("longitudinal_max_min_range", 3, [1, 2, 3], [0.0, 1.0, 2.0]),
    ("longitudinal_mean_max_range", 3, [1, 2, 3], [0.0, -0.5, -1.0]),
    ("longitudinal_mean_min_range", 3, [1, 2, 3], [0.0, 0.5, 1.0]),
    ("longitudinal_min_median_range", 4, [1, 2, 3, 10], [0.0, -0.5, -1.0, -1.5]),
    ("longitudinal_median_max_range", 3, [1, 2, 3], [0.0, -0.5, -1.0]),
    ("longitudinal_median_mean_range", 4, [1, 2, 3, 10], [0.0, 0.0, 0.0, -1.5]),
    ("longitudinal_mean_delta_max_min_range", 3, [1, 2, 3], [1.0, 1.0, 1.0]),
    ("longitudinal_min_max_sum_delta_input_range", 3, [1, 2, 3], [1.5, 2.0, 2.5]),
    ("longitudinal_max_min_range", 3, [5, nan, nan, 7], [0.0, nan, nan, 0.0]),
    ("longitudinal_max_min_range", 3, [4, 4, 4, 4], [0.0] * 4),
    # change tracking: the worked example, +0.0 / -0.0, a return to an earlier level, W = 1
    ("longitudinal_prev_change_value", 4, [5, 5, nan, 7, 7, nan, 7, 7, 9, 8],
     [nan, nan, nan, 5, 5, nan, 5, nan, 7, 9]),
    ("longitudinal_timesteps_from_prev_change", 4, [5, 5, nan, 7, 7, nan, 7, 7, 9, 8],
     [nan, nan, nan, 0, 1, nan, 2, nan, 0, 0]),
    ("longitudinal_prev_change_delta", 4, [5, 5, nan, 7, 7, nan, 7, 7, 9, 8],
     [nan, nan, nan, 2, 2, nan, 2, nan, 2, -1]),
    ("longitudinal_prev_change_delta", 3, [0.0, -0.0, 0.0], [nan, nan, nan]),
    ("longitudinal_prev_change_value", 5, [5, 7, 5], [nan, 5, 7]),
    ("longitudinal_prev_change_delta", 5, [5, 7, 5], [nan, 2, -2]),
    ("longitudinal_timesteps_from_prev_change", 5, [5, 7, 5], [nan, 0, 0]),
    ("longitudinal_timesteps_from_prev_change", 1, [1, 2, 2, 3], [nan, 0, nan, 0]),
]


@pytest.mark.parametrize("name", DEVIATION + RATIOS + RANGES)
@pytest.mark.parametrize("big", [1e308, -1e308, 1e200])
def test_a_running_sum_that_overflowed_recovers_once_the_value_has_left(name, big):
    # Two finite values whose sum (1e308) or squares (1e200) overflow, then
    # an empty window: the slot then goes on as a fresh one (these small
    # values sum exactly), instead of carrying inf or NaN for good.
    W = 3
    tail = [2.0, 4.0, 8.0, 4.0, 2.0, 1.0, 3.0, nan, 5.0, 6.0]
    rows = np.array([big, big] + [nan] * W + tail).reshape(-1, 1)
    got = series(name, W, rows[:, 0])
    want = series(name, W, [nan] * (2 + W) + tail)
    assert_same(got[2 + W:], want[2 + W:])
    if name not in ROUNDED:  # the reference replays the rebuild, to the bit
        assert_same(got.reshape(-1, 1), reference(name, make(name, W, 1), rows))


@pytest.mark.parametrize("name,window,inputs,expected", EXPECTED)
def test_worked_values(name, window, inputs, expected):
    # The values as written (14 / 9, 2 / 3): equal up to the last place.
    np.testing.assert_allclose(series(name, window, inputs), np.array(expected, dtype=float), rtol=1e-15, atol=0)


# Each deviation statistic as written, over the valid values of the window
# that ends at the current row (which must itself be valid).
DEFINITIONS = {
    "longitudinal_mean_ad_mean": lambda v, x: np.mean(np.abs(v - v.mean())),
    "longitudinal_mean_ad_median": lambda v, x: np.mean(np.abs(v - np.median(v))),
    "longitudinal_median_ad_mean": lambda v, x: np.median(np.abs(v - v.mean())),
    "longitudinal_median_ad_median": lambda v, x: np.median(np.abs(v - np.median(v))),
    "longitudinal_abs_div_mean_ratio": lambda v, x: abs(x) / np.abs(v).mean() if np.abs(v).sum() else nan,
}


@pytest.mark.parametrize("name", DEVIATION)
@pytest.mark.parametrize("window", [1, 2, 3, 5, 40])
def test_deviation_statistics_equal_their_definitions(name, window):
    # Small integers and halves: ties in every window, odd and even counts,
    # runs of NaN that empty a window, zeros of both signs; a window longer
    # than the rows never fills.
    rng = np.random.default_rng(window)
    x = rng.choice([0.0, -0.0, 1.0, 2.0, -3.0, 0.5, 7.0, nan], size=(30, 4))
    x[8:8 + window, 1] = nan
    got = stream(make(name, window, 4), x)
    want = np.full_like(x, nan)
    for t, i in np.ndindex(*x.shape):
        v = x[max(0, t - window + 1):t + 1, i]
        v = v[~np.isnan(v)]
        if not np.isnan(x[t, i]):
            want[t, i] = DEFINITIONS[name](v, x[t, i])
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)


def test_every_step_covers_every_slot_and_returns_zero():
    for name in NAMES:
        op = make(name, 3, 4)
        buf = np.full(4, 9.0)
        x = np.array([1.0, nan, 3.0, 4.0])
        assert op.compute([x], [np.isnan(x).astype(np.uint8)], np.ones(4, np.uint8), buf, 1) == 0
        assert np.isnan(buf[1]) and (op._head, op._count) == (1, 1)
        if name not in CHANGES and name != "longitudinal_std_ratio":
            assert np.isfinite(buf[[0, 2, 3]]).all(), name


def test_empty_capacity_only_advances_the_counters():
    for name in NAMES:
        op = make(name, 2, 0)
        for _ in range(3):
            assert op.compute([np.empty(0)], [np.empty(0, np.uint8)], np.empty(0, np.uint8), np.empty(0), 0) == 0
        assert (op._head, op._count) == (3, 2)


def test_short_rows_are_refused_before_the_window_changes():
    op = make("longitudinal_median_ad_median", 3, 4)
    with pytest.raises(ValueError, match="x must have at least 4 entries"):
        op.compute([np.ones(3)], [], np.zeros(4, np.uint8), np.empty(4), 4)
    read_only = np.empty(4)
    read_only.flags.writeable = False
    with pytest.raises(ValueError, match="output_buf must be writeable"):
        op.compute([np.ones(4)], [], np.zeros(4, np.uint8), read_only, 4)
    assert (op._head, op._nobs.sum()) == (0, 0)


# ------------------------------------------------------------ kernels

def test_ring_update_evicts_only_a_full_windows_flagged_row():
    ring, valid = np.zeros((2, 2)), np.zeros((2, 2), np.uint8)
    rsum, nobs = np.zeros(2), np.zeros(2, np.int64)
    valid[1] = 1                                   # flagged by hand, but the window is not full
    ring[1] = 5.0
    assert sk._dispatch_ring_update(np.array([1.0, nan]), ring, valid, rsum, nobs, 2, 2, 1, 1) == 0
    assert rsum.tolist() == [1.0, 0.0] and nobs.tolist() == [1, 0] and ring[1].tolist() == [1.0, 0.0]
    sk._dispatch_ring_update(x=np.array([nan, 2.0]), ring=ring, valid_ring=valid, running_sum=rsum, nobs=nobs,
                             N=2, W=2, pos=1, count=2)
    assert rsum.tolist() == [0.0, 2.0] and nobs.tolist() == [0, 1] and valid[1].tolist() == [0, 1]
    before = rsum.copy()
    sk._dispatch_ring_update(np.array([9.0, 9.0]), ring, valid, rsum, nobs, 0, 2, 0, 2)
    assert (rsum == before).all()


def test_sorted_insert_keeps_equal_values_and_evicts_the_first():
    W = 4
    ring, valid = np.zeros((W, 1)), np.zeros((W, 1), np.uint8)
    rsum, rsq, nobs = np.zeros(1), np.zeros(1), np.zeros(1, np.int64)
    srt, lens = np.zeros((1, W)), np.zeros(1, np.int64)
    for t, v in enumerate([1.0, 2.0, 3.0, 2.0, nan]):
        sk._dispatch_rolling_stat_sorted_insert(np.array([v]), ring, valid, rsum, rsq, nobs, srt, lens, 1, W,
                                                t % W, min(t, W))
        if t == 3:
            assert srt[0, :4].tolist() == [1.0, 2.0, 2.0, 3.0]
    # the fifth row (NaN) evicted the 1.0
    assert lens[0] == nobs[0] == 3 and srt[0, :3].tolist() == [2.0, 2.0, 3.0]
    assert rsum[0] == 7.0 and rsq[0] == 17.0
    ring2, valid2, rsum2, nobs2 = np.zeros((W, 1)), np.zeros((W, 1), np.uint8), np.zeros(1), np.zeros(1, np.int64)
    srt2, lens2 = np.zeros((1, W)), np.zeros(1, np.int64)
    for t, v in enumerate([1.0, 2.0, 3.0, 2.0, nan]):
        sk._dispatch_rolling_stat_sorted_insert_sum(np.array([v]), ring2, valid2, rsum2, nobs2, srt2, lens2, 1, W,
                                                    t % W, min(t, W))
    assert srt2[0, :3].tolist() == [2.0, 2.0, 3.0] and rsum2[0] == 7.0 and (ring2 == ring).all()


def median_ad_median_run(kernel, x, W):
    T, N = x.shape
    ring, valid, nobs, out = np.zeros((N, W)), np.zeros((N, W), np.uint8), np.zeros(N, np.int64), np.empty(N)
    extra = ((np.zeros((N, W)), np.zeros(N, np.int64)) if kernel is sk._dispatch_median_ad_median_sorted_full
             else (np.empty(W), np.empty(W)))
    rows = []
    for t in range(T):
        kernel(x[t], ring, valid, nobs, *extra, out, N, W, t % W, min(t, W))
        rows.append(out.copy())
    return np.array(rows), ring, valid, nobs


def test_median_ad_median_full_kernel_equals_the_sorted_one():
    x, _ = random_panel(3, T=60, N=6)
    x[np.isinf(x)] = nan
    for W in (1, 4, 9):
        a = median_ad_median_run(sk._dispatch_median_ad_median_full, x, W)
        b = median_ad_median_run(sk._dispatch_median_ad_median_sorted_full, x, W)
        assert_same(a[0], b[0])
        for u, v in zip(a[1:], b[1:]):
            np.testing.assert_array_equal(u, v)
    with pytest.raises(ValueError, match="scratch1 must have at least 4 entries"):
        sk._dispatch_median_ad_median_full(x[0], np.zeros((6, 4)), np.zeros((6, 4), np.uint8), np.zeros(6, np.int64),
                                           np.empty(3), np.empty(4), np.empty(6), 6, 4, 0, 0)


def test_output_kernels_agree_with_the_fused_steps():
    x, _ = random_panel(6, T=40, N=5)
    x[np.isinf(x)] = nan
    W, N = 6, 5
    a = make("longitudinal_mean_ad_median", W, N)
    b = make("longitudinal_median_ad_mean", W, N)
    out = np.empty(N)
    for t in range(40):
        want = np.empty(N)
        a.compute([x[t]], [], None, want, N)
        sk._dispatch_mean_ad_median_sorted_output(x[t], a._ring, a._valid_ring, a._nobs, a._sorted_data,
                                                  a._sorted_lens, out, N, W)
        np.testing.assert_allclose(out, want, rtol=1e-9, atol=1e-6)
        b.compute([x[t]], [], None, want, N)
        sk._dispatch_median_ad_mean_sorted_output(x=x[t], running_sum=b._running_sum, nobs=b._nobs,
                                                  sorted_data=b._sorted_data, sorted_lens=b._sorted_lens, out=out,
                                                  N=N, W=W)
        assert_same(out, want)


@pytest.mark.parametrize("residue, want", [
    (4e-10, 0.0),        # the deviation sum falls into (-1e-9, 0): rounding, taken as 0.0
    (1e-3, -0.001),      # -0.002 is kept and divided by the count
])
def test_mean_absolute_deviation_from_the_median_below_zero(residue, want):
    # A lower-half sum carrying a residue past the total makes the deviation
    # sum S - 2L negative; only what lies within 1e-9 of zero becomes 0.0.
    ring, valid = np.zeros((3, 1)), np.zeros((3, 1), np.uint8)
    rsum, nobs, srt, lens = np.zeros(1), np.zeros(1, np.int64), np.zeros((1, 3)), np.zeros(1, np.int64)
    lower, out = np.zeros(1), np.empty(1)
    args = (ring, valid, rsum, nobs, srt, lens, lower, out, 1, 3)
    sk._dispatch_mean_ad_median_sorted_full(np.array([4.0]), *args, 0, 0)
    lower[0] = residue
    sk._dispatch_mean_ad_median_sorted_full(np.array([4.0]), *args, 1, 1)
    assert lower[0] == 4.0 + residue
    assert out[0] == pytest.approx(want, abs=1e-15) and (out[0] == 0.0) == (want == 0.0)


@pytest.mark.parametrize("inputs, want", [
    ([0.05, 2.3, 0.3], 0.7499999999999999),   # (S - L) - L would give 0.75
    ([7.9, 2.3, 0.05], 2.6166666666666667),   # ... 2.6166666666666663
])
def test_mean_absolute_deviation_from_the_median_subtracts_the_doubled_lower_sum(inputs, want):
    # The deviation sum is S - (L + L) less the median, one rounding for the
    # lower half; the reference sums |v - median| and agrees only up to the
    # last place, so the order is pinned here.
    assert series("longitudinal_mean_ad_median", 3, inputs)[-1] == want


def test_stat_output_codes_and_empty_rows():
    srt = np.array([[1.0, 2.0, 3.0, 4.0], [5.0, 0.0, 0.0, 0.0]])
    lens = np.array([4, 0])
    out = np.full(2, 7.0)
    got = []
    for code in (0, 1, 2, -1, 7):
        sk._dispatch_rolling_stat_sorted_output(srt, lens, out, 2, 4, code)
        got.append(out[0])
        assert np.isnan(out[1])
    assert got == [1.0, 4.0, 2.5, 2.5, 2.5]
    with pytest.raises(OverflowError, match="stat_code"):
        sk._dispatch_rolling_stat_sorted_output(srt, lens, out, 2, 4, 2 ** 40)


def test_range_and_ratio_kernels_by_code():
    def run(kernel, code, values, W=3):
        ring, valid = np.zeros((W, 1)), np.zeros((W, 1), np.uint8)
        rsum, rsq, nobs = np.zeros(1), np.zeros(1), np.zeros(1, np.int64)
        srt, lens, out = np.zeros((1, W)), np.zeros(1, np.int64), np.empty(1)
        for t, v in enumerate(values):
            extra = () if code is None else (code,)
            kernel(np.array([float(v)]), ring, valid, rsum, rsq, nobs, srt, lens, out, 1, W, t % W, min(t, W), *extra)
        return out[0]
    assert [run(sk._dispatch_rolling_range_sorted_full, c, [1, 2, 3]) for c in range(7)] == \
        [2.0, -1.0, 1.0, -1.0, -1.0, 0.0, 2.5]
    assert math.isnan(run(sk._dispatch_rolling_range_sorted_full, 9, [1, 2, 3]))
    assert [run(sk._dispatch_rolling_ratio_sorted_full, c, [2, 4, 8]) for c in (0, 1, 2, 5)] == [4.0, 1.0, 2.0, 2.0]
    assert run(sk._dispatch_rolling_mean_delta_max_min_range, None, [1, 2, 3]) == 1.0


def test_abs_div_mean_ratio_kernel_keeps_both_rings():
    W = 2
    ring, absr, valid = np.zeros((W, 1)), np.zeros((W, 1)), np.zeros((W, 1), np.uint8)
    rsum, rabs, nobs, out = np.zeros(1), np.zeros(1), np.zeros(1, np.int64), np.empty(1)
    for t, v in enumerate([-3.0, 1.0, nan]):
        sk._dispatch_abs_div_mean_ratio(np.array([v]), ring, absr, valid, rsum, rabs, nobs, out, 1, W, t % W,
                                        min(t, W))
    assert ring[:, 0].tolist() == [0.0, 1.0] and absr[:, 0].tolist() == [0.0, 1.0]
    assert rsum[0] == 1.0 and rabs[0] == 1.0 and nobs[0] == 1 and np.isnan(out[0])


def test_change_kernels_freeze_and_age():
    N, W = 1, 2
    seen, prev, lcv = np.zeros(N, np.int64), np.full(N, nan), np.full(N, nan)
    lct, since, out = np.full(N, -1, np.int64), np.zeros(N, np.int64), np.empty(N)
    got = []
    for t, v in enumerate([3.0, 4.0, nan, 4.0]):
        x = np.array([v])
        sk._dispatch_change_tracking_update(x, seen, prev, lcv, lct, since, N, W, t)
        sk._dispatch_prev_change_value_output(x, seen, lcv, lct, out, N, W, t)
        got.append(out[0])
    assert seen[0] == 2 and prev[0] == 4.0 and lct[0] == 1 and since[0] == 1
    assert_same(np.array(got), np.array([nan, 3.0, nan, nan]))
    sk._dispatch_timesteps_from_prev_change_output(np.array([4.0]), seen, lct, since, out, N, W, 2)
    assert out[0] == 1.0
    sk._dispatch_prev_change_delta_output(np.array([6.0]), seen, lcv, lct, out, N, W, 1)
    assert out[0] == 3.0
    # An age that does not fit 64 bits is no visible change.
    lct[0] = 5
    sk._dispatch_prev_change_value_output(np.array([1.0]), seen, lcv, lct, out, N, 2 ** 62, -(2 ** 63))
    assert np.isnan(out[0])


RING_ARGS = dict(x=np.array([1.0, 2.0]), ring=np.zeros((3, 2)), valid_ring=np.zeros((3, 2), np.uint8),
                 running_sum=np.zeros(2), nobs=np.zeros(2, np.int64), N=2, W=3, pos=0, count=0)


@pytest.mark.parametrize("change,exc,msg", [
    (dict(pos=3), ValueError, r"pos 3 out of range \[0, 3\)"),
    (dict(pos=-1), ValueError, "pos -1"),
    (dict(count=4), ValueError, r"count 4 out of range \[0, 3\]"),
    (dict(W=0), ValueError, "W must be at least 1"),
    (dict(ring=np.zeros((3, 1))), ValueError, r"ring must have shape \(3, 2\)"),
    (dict(ring=np.zeros((2, 3)).T), ValueError, "C-contiguous"),
    (dict(valid_ring=np.zeros((3, 2), np.int8)), ValueError, "uint8"),
    (dict(nobs=np.zeros(2, np.int32)), ValueError, "int64"),
    (dict(running_sum=np.zeros(1)), ValueError, "running_sum must have at least 2 entries"),
    (dict(x=[1.0, 2.0]), TypeError, "x must be a numpy array"),
    (dict(N=2.0), TypeError, "N must be an integer"),
    (dict(count=2 ** 64), OverflowError, "count"),
])
def test_kernels_refuse_before_writing(change, exc, msg):
    args = {k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in RING_ARGS.items()}
    args.update(change)
    with pytest.raises(exc, match=msg):
        sk._dispatch_ring_update(**args)
    assert not np.asarray(args["nobs"]).any() and not np.asarray(args["running_sum"]).any()


def test_kernel_argument_binding():
    a = {k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in RING_ARGS.items()}
    with pytest.raises(TypeError, match="missing required argument 'count'"):
        sk._dispatch_ring_update(*list(a.values())[:-1])
    with pytest.raises(TypeError, match="takes exactly 9 arguments"):
        sk._dispatch_ring_update(*a.values(), 0)
    with pytest.raises(TypeError, match="multiple values for argument 'x'"):
        sk._dispatch_ring_update(a["x"], **a)
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        sk._dispatch_ring_update(**a, bogus=1)
    assert list(inspect.signature(sk._dispatch_abs_div_mean_ratio).parameters) == [
        "x", "ring", "abs_ring", "valid_ring", "running_sum", "running_sum_abs", "nobs", "out", "N", "W", "pos",
        "count"]


def test_corrupt_sorted_lengths_stay_inside_the_rows():
    # Kernels called directly with sorted lengths past the row never write
    # outside it: the length is taken within [0, W].
    W = 3
    ring, valid = np.zeros((W, 1)), np.zeros((W, 1), np.uint8)
    rsum, rsq, nobs = np.zeros(1), np.zeros(1), np.zeros(1, np.int64)
    block = np.zeros((3, W))                     # rows before and after the slot's row stay untouched
    srt, lens, out = block[1:2], np.array([10 ** 9]), np.empty(1)
    sk._dispatch_rolling_range_sorted_full(np.array([5.0]), ring, valid, rsum, rsq, nobs, srt, lens, out, 1, W, 0,
                                           0, 0)
    assert lens[0] == W and not block[0].any() and not block[2].any()
    lens[0] = -7
    sk._dispatch_rolling_ratio_sorted_full(np.array([5.0]), ring, valid, rsum, rsq, nobs, srt, lens, out, 1, W, 1,
                                           1, 2)
    assert lens[0] == 1 and out[0] == 1.0


# ------------------------------------------------------------ window statistics

def test_compute_stat_routes_agree():
    x, _ = random_panel(11, T=12, N=4)
    x[np.isinf(x)] = nan
    x[:, 1] = np.arange(12.0)                               # a slot always valid
    for cls in (sk.LongitudinalMaxMinRange, sk.LongitudinalMeanRatio):   # sorted windows kept / not kept
        op = cls(5, 4)
        for t in range(12):
            op._insert_current(x[t])
            for name in ("min", "max", "median"):
                got = op._compute_stat(name)
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    want = {"min": np.nanmin, "max": np.nanmax, "median": np.nanmedian}[name](op._masked_window(),
                                                                                              axis=0)
                assert_same(got, want)
            op._finalize()
    dense = sk.LongitudinalMedianRatio(3, 2)
    dense._insert_current(np.array([4.0, -1.0]))
    window, eff = dense._dense_active_window()
    assert eff == 1 and window.base is not None and window.shape == (1, 2)
    assert dense._compute_stat("median").tolist() == [4.0, -1.0] and np.isnan(dense._compute_stat("std")).all()
    assert np.isnan(dense._compute_stat("kurtosis")).all()
    assert dense._compute_stat("sum") is dense._running_sum
    assert dense._compute_sorted_stat("mean").tolist() == [4.0, -1.0]


def test_compute_stat_takes_the_window_routes_through_the_instance():
    calls = []

    class Routed(sk.LongitudinalMeanRatio):
        def _dense_active_window(self):
            calls.append("dense")
            return super()._dense_active_window()

        def _active_window(self, eff_count):
            calls.append(("active", eff_count))
            return super()._active_window(eff_count) * 2.0      # visible in the result

    op = Routed(3, 2)
    op._insert_current(np.array([4.0, -1.0]))
    assert op._compute_stat("max").tolist() == [8.0, -2.0]
    assert calls == ["dense", ("active", 1)]
    calls.clear()
    sparse = Routed(3, 2)                                    # a missing value: no dense window, no active rows
    sparse._insert_current(np.array([4.0, nan]))
    assert_same(sparse._compute_stat("min"), np.array([4.0, nan]))
    assert calls == ["dense"]
    refused = Routed(3, 2)
    refused._dense_active_window = lambda: (None, 1)         # the masked route, on the instance
    refused._insert_current(np.array([4.0, -1.0]))
    refused._masked_window = lambda: np.array([[1.0, 2.0], [nan, nan], [nan, nan]])
    assert refused._compute_stat("median").tolist() == [1.0, 2.0]


def test_masked_route_raises_no_warning_for_empty_slots():
    op = sk.LongitudinalMeanRatio(3, 2)
    op._insert_current(np.array([nan, 1.0]))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = op._compute_stat("median")
    assert np.isnan(got[0]) and got[1] == 1.0
    std = op._compute_stat("std")
    assert np.isnan(std).all()


def test_cancelling_variance_is_clipped_to_zero():
    op = sk.LongitudinalStdRatio(4, 1)
    for v in (0.1, 0.1, 0.1):
        op._insert_current(np.array([v]))
        op._finalize()
    op._running_sum_sq[0] -= 1e-17                          # a sum of squares just below n * mean^2
    assert op._compute_stat("std")[0] == 0.0


def test_general_paths_equal_the_fused_kernels():
    x, universe = random_panel(12, T=50, N=6)

    class MedianRatioWithoutSortedWindows(sk._RollingRatioBase):
        _name = "median_ratio_general"
        arity = 1
        _stat_name = "median"

    class CountingInsert(sk.LongitudinalMeanRatio):
        calls = 0

        def _insert_current(self, x):
            type(self).calls += 1
            return super()._insert_current(x)

    class RangeWithoutSortedWindows(sk._RollingRangeBase):
        _name = "range_general"
        arity = 1

    pairs = [(MedianRatioWithoutSortedWindows, sk.LongitudinalMedianRatio),
             (CountingInsert, sk.LongitudinalMeanRatio),
             (RangeWithoutSortedWindows, sk.LongitudinalMaxMinRange)]
    for kind in ("mean_max", "median_mean", "mean_delta_max_min", "min_max_sum_delta_input"):
        general = type("General", (sk._RollingRangeBase,), {"_name": "g", "arity": 1, "_range_kind": kind})
        fused = next(c for c in CLASSES.values() if getattr(c, "_range_kind", None) == kind)
        pairs.append((general, fused))
    for general, fused in pairs:
        assert_same(stream(general(5, 6), x, universe), stream(fused(5, 6), x, universe))
    assert CountingInsert.calls == 50
    odd = type("Odd", (sk._RollingRangeBase,), {"_name": "odd", "arity": 1, "_range_kind": "sideways"})
    assert np.isnan(stream(odd(3, 2), np.ones((3, 2)))).all()


def test_fast_medians():
    arr = np.array([[1.0, 5.0], [3.0, 2.0], [2.0, 9.0]])
    np.testing.assert_array_equal(sk._fast_median_axis0(arr, 3), [2.0, 5.0])
    np.testing.assert_array_equal(sk._fast_median_axis0(arr=arr[:2], W=2), [2.0, 3.5])
    np.testing.assert_array_equal(sk._fast_median_axis1(arr.T, 3), [2.0, 5.0])
    np.testing.assert_array_equal(sk._fast_median_axis1(arr.T[:, :2], 2), [2.0, 3.5])
    # The lowest W overflowed the floor division (the sanitizer build stops on it).
    for W in (7, -1, -2, -2**63):
        for fast_median in (sk._fast_median_axis0, sk._fast_median_axis1):
            with pytest.raises(IndexError, match="out of bounds"):
                fast_median(arr, W)
    with pytest.raises(TypeError):
        sk._fast_median_axis0(arr)


# ------------------------------------------------------------ construction and registry

STATE_KEYS = {
    "longitudinal_mean_ad_mean": (("ring", "valid_ring", "running_sum", "nobs", "head", "count"),
                                  ("ring", "valid_ring", "running_sum", "nobs")),
    "longitudinal_mean_ad_median": (("ring", "valid_ring", "running_sum", "running_sum_sq", "nobs", "sorted_data",
                                     "sorted_lens", "lower_sum", "head", "count"),
                                    ("ring", "valid_ring", "running_sum", "running_sum_sq", "nobs", "lower_sum")),
    "longitudinal_median_ad_mean": (("ring", "valid_ring", "running_sum", "running_sum_sq", "nobs", "sorted_data",
                                     "sorted_lens", "head", "count"),
                                    ("ring", "valid_ring", "running_sum", "running_sum_sq", "nobs")),
    "longitudinal_median_ad_median": (("ring_t", "valid_ring_t", "nobs", "sorted_data", "sorted_lens", "head",
                                       "count"), ("nobs",)),
    "longitudinal_abs_div_mean_ratio": (("ring", "valid_ring", "running_sum", "running_sum_abs", "nobs", "head",
                                         "count", "abs_ring"),
                                        ("ring", "valid_ring", "running_sum", "running_sum_abs", "nobs")),
}
WINDOW_KEYS = (("ring", "valid_ring", "running_sum", "running_sum_sq", "nobs", "sorted_data", "sorted_lens", "head",
                "count"), ("ring", "valid_ring", "running_sum", "running_sum_sq", "nobs"))
CHANGE_KEYS = (("per_inst_count", "prev_value", "last_change_value", "last_change_timestep", "steps_since_change",
                "head", "count", "current_timestep"),
               ("per_inst_count", "prev_value", "last_change_value", "last_change_timestep", "steps_since_change"))


def test_registry_and_class_tree():
    reg = sk.OW_ROTATIONS
    assert len(reg) == 22 and NAMES[0] == "longitudinal_mean_ad_mean" and NAMES[-1] == "longitudinal_prev_change_delta"
    assert sk._WINDOW_SCHEMA == {"window": {"type": "int", "min": 1, "max": 10080}}
    assert list(sk._WINDOW_SCHEMA["window"]) == ["type", "min", "max"]
    for name in NAMES:
        row = reg[name]
        assert list(row) == ["factory", "schema"] and row["schema"] is sk._WINDOW_SCHEMA
        op = row["factory"](window=5, N_alloc=100, threshold=3)
        assert type(op) is row["factory"](5, 100).__class__ and op._name == name and op.arity == 1
        assert op.window == 5 and op._n_alloc == 100 and op.stateful is True
        assert op.min_periods == (2 if name in ("longitudinal_std_ratio", *CHANGES) else 1)
        for bad in ((5,), (5, 100, 1)):
            with pytest.raises(TypeError):
                row["factory"](*bad)
        with pytest.raises(TypeError):
            row["factory"](5, window=5, N_alloc=1)
        keys = STATE_KEYS.get(name, CHANGE_KEYS if name in CHANGES else WINDOW_KEYS)
        assert (type(op)._STATE_KEYS, type(op)._ARRAY_KEYS) == keys
        assert list(op.get_state()) == list(keys[0])
    assert sk._OwBase.__bases__ == (sk.RotationBase,)
    assert (sk._OwBase._STATE_KEYS, sk._OwBase._ARRAY_KEYS) == ((), ())
    for name in DEVIATION:
        assert CLASSES[name].__bases__ == (sk._OwBase,)
    assert sk._RollingStatWindowBase.__bases__ == (sk._OwBase,)
    assert sk._ChangeTrackingBase.__bases__ == (sk._OwBase,)
    for name in RATIOS:
        assert CLASSES[name].__bases__ == (sk._RollingRatioBase,) and CLASSES[name].__doc__ is None
    for name in RANGES:
        assert CLASSES[name].__bases__ == (sk._RollingRangeBase,) and CLASSES[name]._maintain_sorted_window is True
    assert [CLASSES[n]._maintain_sorted_window for n in RATIOS] == [False, True, True, False, True, False]
    assert [CLASSES[n]._stat_name for n in RATIOS] == ["mean", "min", "max", "sum", "median", "std"]
    assert sk._RollingStatWindowBase._maintain_sorted_window is False and sk._RollingRatioBase._stat_name == "mean"
    assert sk._RollingRangeBase._range_kind == "max_min"
    assert "compute" in vars(sk.LongitudinalMeanDeltaMaxMinRange)
    assert sk._OwBase.__doc__ == "Base for O(W) rotations with ring buffer."
    assert sk.LongitudinalMeanAdMean.__doc__ == "Mean absolute deviation from rolling mean. O(W) scan per step."
    assert sk.LongitudinalMedianAdMean.__doc__ == "Median of absolute deviations from rolling mean. O(W log W) per step."
    assert sk.LongitudinalMeanAdMedian.__doc__.splitlines()[1] == "O(W) deviation scan + numpy vectorized sort for median."
    assert sk.LongitudinalMedianAdMedian.__doc__.startswith(
        "Median of absolute deviations from rolling median (classic MAD).")
    assert sk.LongitudinalAbsDivMeanRatio.__doc__.splitlines() == [
        "sum(|x|) / mean over window W. O(1) via running_sum + running_sum_abs.",
        "Output: abs(current) / mean(abs(x_valid)).", "NaN if mean_abs == 0, nobs < 1, or current x", "is NaN."]
    assert sk._RollingStatWindowBase.__doc__ == "Shared rolling-stat window for research ratio/range helpers."
    assert sk._ChangeTrackingBase.__doc__.startswith(
        "Base for prev_change_* rotations with freeze-on-NaN change detection.")
    assert sk.__doc__.startswith("Longitudinal O(W) operations -- sub-family 6f.")
    assert sk.math.isnan(sk.np.nan)


@pytest.mark.parametrize("name", NAMES)
def test_windows_refused_with_the_constructor_message(name):
    cls = CLASSES[name]
    for window in (0, 10081, -3):
        with pytest.raises(ValueError) as err:
            cls(window, 10 ** 12)                  # refused before anything is allocated
        assert str(err.value) == f"Window {window} out of valid range [1, 10080]"
    assert cls(1, 2).window == 1 and cls(10080, 1).window == 10080
    with pytest.raises(TypeError):
        cls(2.5, 2)
    for bad in (True, np.array(2.0)):  # True compares as 1, yet each step and set_state refuse it
        with pytest.raises(TypeError):
            cls(bad, 2)
    with pytest.raises(TypeError):
        cls(3, None)
    with pytest.raises(TypeError):
        cls(3, 2, 1)


def test_base_constructor_and_hooks():
    base = sk._OwBase(4, N_alloc=3, extra=1)
    assert (base.window, base._head, base._count, base._n_alloc) == (4, 0, 0, 3)
    assert base.get_state() == {} and base.stateful is True and base.min_periods == 1
    base.set_state({"anything": 1})
    base._rebuild_sorted_window()                  # no sorted windows: nothing to do
    base.resize(5)
    assert base._n_alloc == 5 and np.isnan(base._output_buf).all() and base._output_buf.shape == (5,)
    with pytest.raises(ValueError, match=r"^resize\(\) only supports growth. Current N_alloc=5, requested=5\.$"):
        base.resize(5)


@pytest.mark.parametrize("name", ["longitudinal_mean_ad_median", "longitudinal_median_ratio"])
def test_batch_reference_plumbing(name, monkeypatch):
    op = make(name, 3, 2)
    data, result, seen = object(), object(), []
    fname = ("longitudinal_mean_ad_median_batch_reference" if name in DEVIATION
             else "longitudinal_rolling_stat_batch_reference")
    monkeypatch.setattr(refs, fname, lambda *a: seen.append(a) or result)
    assert op.batch_reference(data) is result
    assert seen == [(op, data)] if name in DEVIATION else seen == [(op, data, "ratio", "median")]
    monkeypatch.delattr(refs, fname)
    with pytest.raises(ImportError, match=fname):
        op.batch_reference(data)


def test_range_batch_reference_passes_its_kind(monkeypatch):
    seen = []
    monkeypatch.setattr(refs, "longitudinal_rolling_stat_batch_reference", lambda *a: seen.append(a[2:]))
    sk.LongitudinalMinMaxSumDeltaInputRange(3, 1).batch_reference(None)
    assert seen == [("range", "min_max_sum_delta_input")]


# ------------------------------------------------------------ state

def run_rows(op, x, start, stop, universe=None):
    return stream(op, x[:stop], None if universe is None else universe[:stop], start=start)


@pytest.mark.parametrize("name", NAMES)
def test_state_round_trip_continues_exactly(name):
    x, universe = random_panel(7, T=40, N=5)
    a = make(name, 6, 5)
    run_rows(a, x, 0, 17, universe)
    state = a.get_state()
    assert list(state) == list(type(a)._STATE_KEYS) and state["head"] == 17 and state["count"] == 6
    b = make(name, 6, 5)
    arrays = {k: getattr(b, "_" + k) for k, v in state.items() if isinstance(v, np.ndarray)}
    b.set_state({k: (v.tolist() if isinstance(v, np.ndarray) else v) for k, v in state.items()})
    for k, arr in arrays.items():
        assert getattr(b, "_" + k) is arr                   # restored in place
    same_state(b.get_state(), state)
    state[next(k for k in state if isinstance(state[k], np.ndarray))] += 1      # a copy, not a view
    assert_same(stream(a, x, universe, start=17), stream(b, x, universe, start=17))


@pytest.mark.parametrize("name", SORTED)
@pytest.mark.parametrize("drop", [("sorted_data",), ("sorted_lens",), ("sorted_data", "sorted_lens")])
def test_states_without_sorted_windows_rebuild_them(name, drop):
    x, _ = random_panel(9, T=30, N=5)
    a = make(name, 5, 5)
    run_rows(a, x, 0, 12)
    state = a.get_state()
    if "sorted_lens" in state and "sorted_data" in state and len(drop) == 1:
        state[{"sorted_data": "sorted_lens", "sorted_lens": "sorted_data"}[drop[0]]] *= 0   # the other is overwritten
    for k in drop:
        del state[k]
    b = make(name, 5, 5)
    b.set_state(state)
    np.testing.assert_array_equal(b._sorted_lens, a._sorted_lens)
    n = b._sorted_lens
    for i in range(5):
        np.testing.assert_array_equal(b._sorted_data[i, :n[i]], a._sorted_data[i, :n[i]])
    assert_matches(name, stream(b, x, start=12), stream(a, x, start=12), x)


def test_rebuild_sorted_window_from_rings():
    op = sk.LongitudinalMedianRatio(3, 2)
    op._ring[:, 0] = [2.0, 1.0, 2.0]
    op._valid_ring[:, 0] = 1
    op._sorted_data[:] = 9.0
    op._rebuild_sorted_window()
    assert op._sorted_data.tolist() == [[1.0, 2.0, 2.0], [0.0, 0.0, 0.0]] and op._sorted_lens.tolist() == [3, 0]
    mad = sk.LongitudinalMedianAdMedian(1, 3)
    mad._ring_t[:, 0] = [5.0, 0.0, -1.0]
    mad._valid_ring_t[:, 0] = [1, 0, 1]
    mad._rebuild_sorted_window()
    assert mad._sorted_lens.tolist() == [1, 0, 1] and mad._sorted_data[:, 0].tolist() == [5.0, 0.0, -1.0]


def good_state(name, window=3, n=2, rows=(4.0, nan, 2.0, 6.0)):
    op = make(name, window, n)
    x = np.array([[v, 1.0 + t] for t, v in enumerate(rows)])
    stream(op, x)
    return op.get_state()


def edit(state, key, index, value):
    s = {k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in state.items()}
    s[key][index] = value
    return s


def without(state, key):
    s = dict(state)
    del s[key]
    return s


def bad_states():
    """(operator, window, state, error, message): states of window 3 but for
    the young one (window 5, two rows in)."""
    ring = good_state("longitudinal_mean_ad_mean")
    srt = good_state("longitudinal_min_ratio")
    mad = good_state("longitudinal_median_ad_median")
    absr = good_state("longitudinal_abs_div_mean_ratio")
    chg = good_state("longitudinal_prev_change_delta", rows=(4.0, 5.0, nan, 5.0))
    young = good_state("longitudinal_mean_ad_mean", window=5, rows=(1.0, 2.0))
    cases = [
        ("longitudinal_mean_ad_mean", without(ring, "nobs"), KeyError, "nobs"),
        ("longitudinal_mean_ad_mean", dict(ring, count=2), ValueError, "'count' is 2; expected 3"),
        ("longitudinal_mean_ad_mean", dict(ring, count=4), ValueError, r"'count' must lie in \[0, 3\]"),
        ("longitudinal_mean_ad_mean", dict(ring, head=-1), ValueError, "'head' must lie in"),
        ("longitudinal_mean_ad_mean", dict(ring, head=2.0), TypeError, "'head' must be an integer"),
        ("longitudinal_mean_ad_mean", edit(ring, "valid_ring", (0, 1), 2), ValueError, "flag other than 0 or 1"),
        ("longitudinal_mean_ad_mean", edit(ring, "ring", (1, 0), 3.0), ValueError, "value where no flag"),
        ("longitudinal_mean_ad_mean", edit(ring, "ring", (0, 0), nan), ValueError, "NaN where a flag"),
        ("longitudinal_mean_ad_mean", edit(ring, "nobs", 1, 1), ValueError, "'nobs' does not count"),
        ("longitudinal_mean_ad_mean", dict(ring, ring=np.zeros((1, 2))), ValueError, "has shape"),
        ("longitudinal_mean_ad_mean", dict(ring, nobs=np.zeros(2)), ValueError, "dtype float64"),
        ("longitudinal_mean_ad_mean", dict(ring, nobs=[1, 2 ** 70]), ValueError, "dtype|outside"),
        # a saved axis of length 1 would stretch across the live one
        ("longitudinal_mean_ad_mean", dict(ring, running_sum=np.zeros((1,))), ValueError, "shape"),
        ("longitudinal_min_ratio", edit(srt, "sorted_lens", 0, 3), ValueError, "sorted"),
        ("longitudinal_min_ratio", edit(srt, "sorted_data", (0, 0), -4.0), ValueError, "sorted"),
        ("longitudinal_min_ratio", edit(srt, "sorted_lens", 0, 10 ** 6), ValueError, "sorted"),
        ("longitudinal_min_ratio", "not a mapping", TypeError, "mapping"),
        ("longitudinal_median_ad_median", edit(mad, "sorted_data", (1, 1), 0.5), ValueError, "'ring_t'"),
        ("longitudinal_median_ad_median", edit(mad, "valid_ring_t", (0, 2), 0), ValueError, "ring_t|nobs"),
        ("longitudinal_median_ad_median", without(mad, "ring_t"), KeyError, "ring_t"),
        ("longitudinal_abs_div_mean_ratio", edit(absr, "abs_ring", (0, 0), 3.0), ValueError, "abs_ring"),
        ("longitudinal_prev_change_delta", edit(chg, "last_change_timestep", 0, 9), ValueError, "current_timestep"),
        ("longitudinal_prev_change_delta", edit(chg, "per_inst_count", 0, 4), ValueError, "per_inst_count"),
        ("longitudinal_prev_change_delta", edit(chg, "prev_value", 0, nan), ValueError, "last_change_value"),
        ("longitudinal_prev_change_delta", edit(chg, "steps_since_change", 1, -1), ValueError, "steps_since"),
        # more valid inputs than steps, and a count the next step would wrap
        ("longitudinal_prev_change_delta", edit(chg, "steps_since_change", 1, 5), ValueError, "steps_since"),
        ("longitudinal_prev_change_delta", edit(chg, "steps_since_change", 0, 2 ** 63 - 1), ValueError, "steps_since"),
        ("longitudinal_prev_change_delta", dict(chg, current_timestep=3), ValueError, "'current_timestep' is 3"),
        ("longitudinal_prev_change_delta", without(chg, "current_timestep"), KeyError, "current_timestep"),
        # states of other operators of the module
        ("longitudinal_median_ad_median", ring, KeyError, "ring_t"),
        ("longitudinal_mean_ad_mean", mad, KeyError, "'ring'"),
        ("longitudinal_prev_change_delta", ring, KeyError, "per_inst_count"),
        ("longitudinal_mean_ad_median", srt, KeyError, "lower_sum"),
    ]
    return [(name, 3, state, exc, msg) for name, state, exc, msg in cases] + [
        ("longitudinal_mean_ad_mean", 5, edit(young, "valid_ring", (4, 1), 1), ValueError, "past the fill level")]


@pytest.mark.parametrize("case", range(len(bad_states())))
def test_set_state_refuses_bad_states_before_changing_anything(case):
    name, window, state, exc, msg = bad_states()[case]
    op = make(name, window, 2)
    stream(op, np.full((2, 2), 8.0))
    before = op.get_state()
    with pytest.raises(exc, match=msg):
        op.set_state(state)
    same_state(op.get_state(), before)


def test_a_slot_that_never_changed_counts_every_step_and_restores():
    state = good_state("longitudinal_timesteps_from_prev_change", rows=(4.0, 4.0, 4.0, 4.0))
    assert state["steps_since_change"].tolist() == [4, 0] and state["current_timestep"] == 4
    op = make("longitudinal_timesteps_from_prev_change", 3, 2)
    op.set_state(state)
    np.testing.assert_array_equal(stream(op, np.array([[4.0, 5.0]])), [[nan, 0.0]])


def test_states_of_classes_without_kept_sorted_windows_carry_them_as_saved():
    state = good_state("longitudinal_mean_ratio")
    assert not state["sorted_lens"].any()                       # not kept in step: no check on them
    op = make("longitudinal_mean_ratio", 3, 2)
    op.set_state(dict(state, sorted_lens=np.array([2, 0])))
    assert op._sorted_lens.tolist() == [2, 0]


def test_extra_keys_are_ignored_and_scalars_replaced():
    state = good_state("longitudinal_max_min_range")
    op = make("longitudinal_max_min_range", 3, 2)
    op.set_state(dict(state, other=np.zeros(7), head=np.int64(4)))
    assert op._head == 4 and type(op._head) is int and not hasattr(op, "_other")


def test_checkpoint_and_recover():
    for name in ("longitudinal_median_ad_median", "longitudinal_prev_change_value", "longitudinal_std_ratio"):
        op = make(name, 3, 2)
        stream(op, np.array([[1.0, 2.0], [4.0, nan], [5.0, 6.0]]))
        store = Store()
        op.checkpoint(store)
        assert store.writes == [name]
        other = make(name, 3, 2)
        assert other.recover(store) is True
        same_state(other.get_state(), op.get_state())
        assert op.recover(Store()) is False
        same_state(op.get_state(), make(name, 3, 2).get_state())
        bad = Store({name: without(store.stored[name], "count")})
        stream(other, np.ones((2, 2)))
        assert other.recover(bad) is False and other._head == 0

        class Failing:
            def read(self, name):
                raise OSError("disk gone")
        assert other.recover(Failing()) is False


def test_recover_lets_interrupts_through():
    class Interrupted:
        def read(self, name):
            raise KeyboardInterrupt
    with pytest.raises(KeyboardInterrupt):
        sk.LongitudinalMeanAdMean(2, 1).recover(Interrupted())


@pytest.mark.parametrize("name", NAMES)
def test_reset_returns_to_the_constructed_state_in_place(name):
    op = make(name, 3, 2)
    arrays = {k: getattr(op, "_" + k) for k in type(op)._STATE_KEYS if isinstance(getattr(op, "_" + k), np.ndarray)}
    fresh = make(name, 3, 2).get_state()
    x, _ = random_panel(2, T=7, N=2)
    first = stream(op, x)
    op._reset()
    same_state(op.get_state(), fresh)
    for k, arr in arrays.items():
        assert getattr(op, "_" + k) is arr
    assert_same(stream(op, x), first)


# ------------------------------------------------------------ growth

@pytest.mark.parametrize("name", NAMES)
def test_resize_keeps_old_slots_and_starts_new_ones_empty(name):
    x, _ = random_panel(8, T=30, N=6)
    x[np.isinf(x)] = nan
    big = make(name, 4, 3)
    run_rows(big, x[:, :3], 0, 12)
    big.resize(6)
    assert big._n_alloc == 6 and big._output_buf.shape == (6,) and np.isnan(big._output_buf).all()
    assert (big._head, big._count) == (12, 4)
    for k in type(big)._ARRAY_KEYS:
        assert getattr(big, "_" + k).shape[-1] == 6
    old = make(name, 4, 3)
    run_rows(old, x[:, :3], 0, 12)
    fresh = make(name, 4, 3)            # empty slots at the same ring position and fill level
    counters = {"head": 12, "count": 4, **({"current_timestep": 12} if name in CHANGES else {})}
    fresh.set_state(dict(fresh.get_state(), **counters))
    got = stream(big, x, start=12)
    assert_same(got[:, :3], stream(old, x[:, :3], start=12))
    assert_same(got[:, 3:], stream(fresh, x[:, 3:], start=12))
    with pytest.raises(ValueError, match=r"resize\(\) only supports growth. Current N_alloc=6, requested=5\."):
        big.resize(5)
    with pytest.raises(ValueError, match="requested=6"):
        big.resize(6)
    assert big._n_alloc == 6 and big.get_state()["head"] == 30
    copy = make(name, 4, 6)
    copy.set_state(big.get_state())


def test_change_trackers_grow_with_their_starting_values():
    op = sk.LongitudinalPrevChangeValue(3, 1)
    stream(op, np.array([[1.0], [2.0]]))
    op.resize(3)
    assert np.isnan(op._prev_value[1:]).all() and np.isnan(op._last_change_value[1:]).all()
    assert op._last_change_timestep.tolist() == [1, -1, -1] and op._steps_since_change.tolist() == [0, 0, 0]
    # a new slot's first valid value seeds its level and is no change
    got = stream(op, np.array([[2.0, 0.0, 5.0], [2.0, 0.0, 6.0]]))
    assert_same(got, np.array([[1.0, nan, nan], [1.0, nan, 5.0]]))


def test_a_failed_resize_changes_nothing():
    op = sk.LongitudinalMedianAdMean(3, 2)
    stream(op, np.ones((2, 2)))
    before = op.get_state()
    with pytest.raises(TypeError):
        op.resize(3.5)
    assert op._n_alloc == 2
    same_state(op.get_state(), before)


# ------------------------------------------------------------ hooks

def test_an_overridden_change_update_is_honoured():
    class Doubled(sk.LongitudinalPrevChangeDelta):
        def _do_update(self, x):
            return super()._do_update(x * 2.0)

    class Refusing(sk.LongitudinalPrevChangeDelta):
        def _do_update(self, x):
            return 3

    x = np.array([[1.0], [2.0], [2.0]])
    op = Doubled(3, 1)
    assert_same(stream(op, x), np.array([[nan], [0.0], [0.0]]))      # x less the doubled level before
    assert op._prev_value[0] == 4.0 and op._last_change_value[0] == 2.0 and op._current_timestep == 3
    refusing = Refusing(3, 1)
    buf = np.zeros(1)
    assert refusing.compute([np.ones(1)], [], None, buf, 1) == 3 and refusing._head == 0


RUNNING_RATIOS = ["longitudinal_mean_ratio", "longitudinal_sum_ratio", "longitudinal_std_ratio"]


@pytest.mark.parametrize("name,hook", [(n, h) for n in RUNNING_RATIOS for h in
                                       ["_insert_current", "_compute_stat", "_finalize"]] +
                         [(n, h) for n in CHANGES for h in ["_do_update", "_finalize"]])
def test_a_hook_replaced_on_the_instance_is_called(name, hook):
    check_instance_hooks(name, make_by_keyword(name), [hook], seed=9, n=5, window=3)


FUSED_SORTED = ["longitudinal_min_ratio", "longitudinal_max_ratio", "longitudinal_median_ratio", *RANGES]


@pytest.mark.parametrize("name", FUSED_SORTED)
def test_a_finalize_replaced_on_the_instance_is_called_by_the_fused_steps(name):
    check_instance_hooks(name, make_by_keyword(name), ["_finalize"], seed=10, n=5, window=3)


@pytest.mark.parametrize("name", FUSED_SORTED)
def test_a_subclass_finalize_is_called_by_the_fused_steps(name):
    from window_kit import evaluated

    x, universe = random_panel(11, T=12, N=5)
    calls = []

    class Counting(CLASSES[name]):
        def _finalize(self):
            calls.append(self._head)
            return super()._finalize()

    class Restarting(CLASSES[name]):
        def _finalize(self):            # every row sees a fresh window: the first step's values
            super()._finalize()
            self._reset()

    def build(cls, window=None):
        return lambda N_alloc, **p: cls(window or p["window"], N_alloc)

    def both(cls, window=None):
        return stream(cls(window or 3, 5), x, universe), evaluated(name, build(cls, window), x, universe, {"window": 3})

    plain = both(CLASSES[name])
    calls.clear()
    counted = both(Counting)
    assert calls == list(range(12)) * 2
    first = both(CLASSES[name], 1)
    restarted = both(Restarting)
    for got, want in [(counted, plain), (restarted, first)]:
        assert_same(got[0], want[0])
        assert_same(got[1], want[1])


def make_by_keyword(name):
    return lambda window, N_alloc: make(name, window, N_alloc)


# The kernels each deviation step calls, in its order, and the arguments it
# passes them (by name: the instance's arrays without the underscore).
STEP_KERNELS = {
    "longitudinal_mean_ad_mean": ["_dispatch_ring_update", "_dispatch_mean_ad_mean_output"],
    "longitudinal_mean_ad_median": ["_dispatch_mean_ad_median_sorted_full"],
    "longitudinal_median_ad_mean": ["_dispatch_rolling_stat_sorted_insert_sum",
                                    "_dispatch_median_ad_mean_sorted_output"],
    "longitudinal_median_ad_median": ["_dispatch_median_ad_median_sorted_full"],
    "longitudinal_abs_div_mean_ratio": ["_dispatch_abs_div_mean_ratio"],
}


@pytest.mark.parametrize("name", DEVIATION)
def test_a_kernel_rebound_in_the_module_is_what_the_step_calls(name, monkeypatch):
    # compute looks its kernels up by name at every call: a rebound one is
    # called with the step's arguments, in the same order, the evaluator
    # leaves the kernel lane for it, and the rows are those of the module's own.
    from tallowmere.functions.rotations._boilerplate import _kernel_lane_eligible

    x, universe = random_panel(12, T=14, N=4)
    plain_rows = stream(make(name, 3, 4), x, universe)
    plain_eval = evaluated_rows(name, x, universe)
    calls = []
    spy_on(monkeypatch, STEP_KERNELS[name], calls)
    op = make(name, 3, 4)
    ctx_row = stream(op, x[:1], universe[:1])
    assert [c[0] for c in calls] == STEP_KERNELS[name]
    # N, W, then (where the kernel takes them) pos and count of the first step
    assert all(c[2] in ([4, 3], [4, 3, 0, 0]) for c in calls)
    assert op._head == 1 and op._count == 1
    assert_same(ctx_row, plain_rows[:1])
    assert not _kernel_lane_eligible(make(name, 3, 4), lane_context(4), 1, 4)
    assert_same(stream(make(name, 3, 4), x, universe), plain_rows)
    assert_same(evaluated_rows(name, x, universe), plain_eval)

    # A kernel that writes nothing: the step still advances, and its row is
    # what the kernel left in the output buffer.
    monkeypatch.setattr(sk, STEP_KERNELS[name][-1], lambda *a: 7)
    op = make(name, 3, 4)
    buf = np.full(4, 2.5)
    assert op.compute([np.ones(4)], [], None, buf, 4) == 0
    assert op._head == 1 and (buf == 2.5).all()
    monkeypatch.delattr(sk, STEP_KERNELS[name][-1])
    with pytest.raises(NameError, match=STEP_KERNELS[name][-1]):
        make(name, 3, 4).compute([np.ones(4)], [], None, buf, 4)


def spy_on(monkeypatch, knames, calls):
    """Rebinds each kernel to a spy that records (name, argument count, the
    integer arguments) and calls the module's own."""
    for kname in knames:
        own = getattr(sk, kname)

        def spy(*args, _own=own, _name=kname):
            calls.append((_name, len(args), [a for a in args if isinstance(a, int)]))
            assert own_args(_own) == len(args)
            return _own(*args)
        monkeypatch.setattr(sk, kname, spy)


def sorted_general(base, **attrs):
    # A class that keeps sorted windows but has no fused kernel for its
    # statistic or kind: its step goes through _insert_current and
    # _compute_stat, which call the insert and output kernels by name.
    return lambda W, N: type("General", (base,), {"_maintain_sorted_window": True, "_name": "general",
                                                  "arity": 1, **attrs})(W, N)


# case: (build(W, N), the kernels one step calls, the integers passed them
# on the first step, whether compute returns a kernel's failing status)
_INSERT, _STAT = "_dispatch_rolling_stat_sorted_insert", "_dispatch_rolling_stat_sorted_output"
WINDOW_LATE = {
    **{name: (make_by_keyword(name), ["_dispatch_rolling_ratio_sorted_full"], [[4, 3, 0, 0, code]], True)
       for code, name in enumerate(["longitudinal_min_ratio", "longitudinal_max_ratio", "longitudinal_median_ratio"])},
    **{name: (make_by_keyword(name), ["_dispatch_rolling_range_sorted_full"], [[4, 3, 0, 0, code]], True)
       for code, name in enumerate(["longitudinal_max_min_range", "longitudinal_mean_max_range",
                                    "longitudinal_mean_min_range", "longitudinal_min_median_range",
                                    "longitudinal_median_max_range", "longitudinal_median_mean_range",
                                    "longitudinal_min_max_sum_delta_input_range"])},
    "longitudinal_mean_delta_max_min_range": (make_by_keyword("longitudinal_mean_delta_max_min_range"),
                                              ["_dispatch_rolling_mean_delta_max_min_range"], [[4, 3, 0, 0]], True),
    "sorted mean ratio": (sorted_general(sk._RollingRatioBase, _stat_name="mean"), [_INSERT], [[4, 3, 0, 0]], False),
    "sorted std ratio": (sorted_general(sk._RollingRatioBase, _stat_name="std"), [_INSERT], [[4, 3, 0, 0]], False),
    "sorted mean-delta range": (sorted_general(sk._RollingRangeBase, _range_kind="mean_delta_max_min"),
                                [_INSERT, _STAT, _STAT], [[4, 3, 0, 0], [4, 3, 1], [4, 3, 0]], False),
}


@pytest.mark.parametrize("case", WINDOW_LATE)
def test_a_ratio_or_range_kernel_rebound_in_the_module_is_what_the_step_calls(case, monkeypatch):
    # The fused kernels, the sorted insert and the sorted statistic are looked
    # up by name at every call: a rebound one is called with the step's
    # arguments, the evaluator leaves the kernel lane for it, and the rows
    # are those of the module's own.
    from tallowmere.functions.rotations._boilerplate import _kernel_lane_eligible

    build, kernels, ints, status = WINDOW_LATE[case]
    x, universe = random_panel(12, T=14, N=4)
    x[0, 1] = nan  # the first window is not dense: the order statistics come off the sorted rows
    plain_rows = stream(build(3, 4), x, universe)
    registered = case in sk.OW_ROTATIONS
    if registered:
        plain_eval = evaluated_rows(case, x, universe)
        assert _kernel_lane_eligible(build(3, 4), lane_context(4), 1, 4)
    calls = []
    spy_on(monkeypatch, set(kernels), calls)
    op = build(3, 4)
    first = stream(op, x[:1], universe[:1])
    assert sorted(c[0] for c in calls) == sorted(kernels)
    assert sorted(c[2] for c in calls) == sorted(ints)
    assert op._head == 1 and op._count == 1
    assert_same(first, plain_rows[:1])
    assert_same(stream(build(3, 4), x, universe), plain_rows)
    if registered:
        assert not _kernel_lane_eligible(build(3, 4), lane_context(4), 1, 4)
        assert_same(evaluated_rows(case, x, universe), plain_eval)

    # A fused kernel's failing status is the step's, before the window
    # advances; the insert's is not read.
    last = kernels[0]
    monkeypatch.setattr(sk, last, lambda *a: 7)
    op = build(3, 4)
    buf = np.full(4, 2.5)
    got = op.compute([np.ones(4)], [], None, buf, 4)
    if status:
        assert got == 7 and op._head == 0 and op._count == 0 and (buf == 2.5).all()
    else:
        assert got == 0 and op._head == 1
    monkeypatch.delattr(sk, last)
    with pytest.raises(NameError, match=last):
        build(3, 4).compute([np.ones(4)], [], None, buf, 4)


CHANGE_OUTPUT = {"longitudinal_prev_change_value": "_dispatch_prev_change_value_output",
                 "longitudinal_timesteps_from_prev_change": "_dispatch_timesteps_from_prev_change_output",
                 "longitudinal_prev_change_delta": "_dispatch_prev_change_delta_output"}


@pytest.mark.parametrize("name", CHANGES)
@pytest.mark.parametrize("which", ["update", "output"])
def test_a_change_kernel_rebound_in_the_module_is_what_the_step_calls(name, which, monkeypatch):
    # The update and output kernels are looked up by name at every call:
    # N, W and the current step are passed, the lane is left, the rows are
    # the module's own's, and a failing status is the step's at once.
    from tallowmere.functions.rotations._boilerplate import _kernel_lane_eligible

    update, output = "_dispatch_change_tracking_update", CHANGE_OUTPUT[name]
    rebound = update if which == "update" else output
    x, universe = random_panel(12, T=14, N=4)
    x = np.round(x)  # repeated levels, so that changes come and go
    plain_rows = stream(make(name, 3, 4), x, universe)
    plain_eval = evaluated_rows(name, x, universe)
    assert _kernel_lane_eligible(make(name, 3, 4), lane_context(4), 1, 4)
    calls = []
    spy_on(monkeypatch, [rebound], calls)
    op = make(name, 3, 4)
    stream(op, x[:2], universe[:2])
    assert calls == [(rebound, 9 if rebound == update else 8, [4, 3, t]) for t in (0, 1)]
    assert op._head == 2 and op._current_timestep == 2
    assert not _kernel_lane_eligible(make(name, 3, 4), lane_context(4), 1, 4)
    assert_same(stream(make(name, 3, 4), x, universe), plain_rows)
    assert_same(evaluated_rows(name, x, universe), plain_eval)

    monkeypatch.setattr(sk, rebound, lambda *a: 7)
    op = make(name, 3, 4)
    buf = np.full(4, 2.5)
    assert op.compute([np.ones(4)], [], None, buf, 4) == 7
    assert op._head == 0 and op._current_timestep == 0 and (buf == 2.5).all()
    if which == "update":
        assert op._do_update(np.ones(4)) == 7
    monkeypatch.delattr(sk, rebound)
    with pytest.raises(NameError, match=rebound):
        make(name, 3, 4).compute([np.ones(4)], [], None, buf, 4)


def own_args(fn):
    return len(inspect.signature(fn).parameters)


def lane_context(N):
    from tallowmere.simulator_engine import formula_runner as fr
    ctx = fr.EvaluationContext((np.zeros((3, N)),), {"close": 0})
    ctx.roster_veil = np.ones((3, N), np.uint8)
    return ctx


def evaluated_rows(name, x, universe):
    from window_kit import evaluated
    return evaluated(name, lambda N_alloc, window: make(name, window, N_alloc), x, universe, {"window": 3})


@pytest.mark.parametrize("name", [n for n in DEVIATION if n in SORTED])
@pytest.mark.parametrize("where", ["subclass", "instance"])
@pytest.mark.parametrize("drop", [("sorted_data",), ("sorted_lens",), ("sorted_data", "sorted_lens")])
def test_set_state_calls_an_overriding_rebuild_of_the_sorted_windows(name, where, drop):
    # A state without sorted windows is completed by `_rebuild_sorted_window`
    # as the instance resolves it, after every other key is restored; a sorted
    # key the state holds is restored as given first.
    x, _ = random_panel(13, T=7, N=3)
    saved = make(name, 4, 3)
    stream(saved, x)
    state = saved.get_state()
    for k in drop:
        del state[k]
    seen = []

    def rebuild(self):
        seen.append((self._head, self._sorted_lens.copy(), self._sorted_data.copy()))
        type(self).__mro__[1]._rebuild_sorted_window(self) if where == "subclass" else own(self)

    if where == "subclass":
        op = type("Own", (CLASSES[name],), {"_rebuild_sorted_window": rebuild})(4, 3)
    else:
        op = make(name, 4, 3)
        own = type(op)._rebuild_sorted_window
        op._rebuild_sorted_window = lambda: rebuild(op)
    op._sorted_lens[:] = 1
    op._sorted_data[:] = -9.0
    op.set_state(state)
    assert len(seen) == 1
    head, lens, data = seen[0]
    assert head == saved._head  # called after the counters were restored
    np.testing.assert_array_equal(lens, state["sorted_lens"] if "sorted_lens" in state else np.ones(3, np.int64))
    np.testing.assert_array_equal(data, state["sorted_data"] if "sorted_data" in state else np.full((3, 4), -9.0))
    same_state(op.get_state(), saved.get_state())

    # An override that does nothing leaves the sorted windows as they were.
    lazy = type("Lazy", (CLASSES[name],), {"_rebuild_sorted_window": lambda self: None})(4, 3)
    lazy._sorted_lens[:] = 2
    lazy.set_state({k: v for k, v in saved.get_state().items() if k not in ("sorted_data", "sorted_lens")})
    assert (lazy._sorted_lens == 2).all()
    # The module's own rebuild needs no override to complete the state.
    plain = make(name, 4, 3)
    plain.set_state(state)
    same_state(plain.get_state(), saved.get_state())


def test_a_factory_builds_the_class_the_module_binds_at_the_call(monkeypatch):
    row = sk.OW_ROTATIONS["longitudinal_median_ad_median"]
    Mine = type("Mine", (sk.LongitudinalMedianAdMedian,), {})
    monkeypatch.setattr(sk, "LongitudinalMedianAdMedian", Mine)
    op = row["factory"](4, 2, unused=1)
    assert type(op) is Mine and op.window == 4 and op._n_alloc == 2
    monkeypatch.delattr(sk, "LongitudinalMedianAdMedian")
    with pytest.raises(NameError, match="LongitudinalMedianAdMedian"):
        row["factory"](4, 2)


# ------------------------------------------------------------ through the store and the evaluator

def test_evaluated_through_the_store_in_two_batches():
    from tallowmere.operator_vault import build_default_store
    from tallowmere.simulator_engine import formula_runner as fr

    x, universe = random_panel(31, T=45, N=6)
    x = np.where(np.isfinite(x), np.abs(x) + 1.0, x)
    store = build_default_store("rotation").with_shape(N_alloc=6)

    def node(name, child, window):
        return {"type": "rotation", "node": name, "children": [child, {"type": "int", "node": window}]}

    def graph():
        leaf = {"type": "feature", "node": "close"}
        inner = node("longitudinal_median_ad_median", node("longitudinal_prev_change_delta", leaf, 4), 5)
        return node("longitudinal_mean_max_range", node("longitudinal_abs_div_mean_ratio", inner, 3), 6)

    def run(rows, states=None):
        ctx = fr.EvaluationContext((x[rows],), {"close": 0}, universe=universe[rows], registry=store)
        return fr.evaluate(graph(), ctx, states)

    whole, _ = run(slice(None))
    first, states = run(slice(0, 19))
    second, _ = run(slice(19, None), states)
    # warm-up 5 + 2 + 4 + 3 = 14 rows; the largest "count" restored is 6, so
    # the second batch blanks 8 rows again and then continues the whole run
    warm = fr._compute_graph_warmup_rows(graph(), store)
    assert warm == 14 and max(s["count"] for s in states.values()) == 6
    np.testing.assert_array_equal(np.vstack([first, second]),
                                  evaluator_kit().batched_weights(whole, [0, 19, 45], warm, [None, states]))
    assert len(states) == 4 and np.isfinite(whole).any() and np.isnan(second[:8]).all()


# ------------------------------------------------------------ threads

@pytest.mark.parametrize("name", ["longitudinal_median_ad_mean", "longitudinal_max_min_range",
                                  "longitudinal_median_ad_median"])
def test_snapshots_taken_while_another_thread_steps_are_whole(name):
    # The kernels run without the interpreter lock; a snapshot from another
    # thread waits for the step to finish instead of catching it half done.
    import threading
    import time
    N, T, W = 2000, 200, 40
    x, _ = random_panel(5, T=T, N=N)
    op = make(name, W, N)

    class Ctx:
        roster_veil = np.ones((T, N), np.uint8)
        current_day_index = 0

    def stepper():
        for t in range(T):
            Ctx.current_day_index = t
            op(x[t], context=Ctx)
            time.sleep(0.0002)                      # room between steps, as an evaluator leaves

    worker = threading.Thread(target=stepper)
    probe, taken = make(name, W, N), 0
    worker.start()
    while worker.is_alive():
        probe.set_state(op.get_state())              # every snapshot is a whole state
        taken += 1
    worker.join()
    assert taken > 4 and op._head == T
