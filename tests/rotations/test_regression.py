"""Regression rotations: streaming steps against their whole-matrix
references (and against textbook moments), the two-input window
bookkeeping, the forward estimate's lag, the extreme deques and sorted
windows, the state protocol, the kernels, the registry and the evaluator."""

from __future__ import annotations

import math
import pathlib
import sys

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st
from hypothesis.extra import numpy as hnp

import tallowmere.functions.rotations.batch_references.longitudinal.regression as refs
from tallowmere.functions.rotations.longitudinal import regression as rg

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from row_kit import stream  # noqa: E402
from window_kit import Ctx, Store, evaluator_kit, random_panel, same_state  # noqa: E402

nan = math.nan
REG = rg.REGRESSION_ROTATIONS
NAMES = list(REG)
TWO = [n for n in NAMES if REG[n]["arity"] == 2]
CLASSES = {
    "longitudinal_covariance": "LongitudinalCovariance",
    "longitudinal_correlation": "LongitudinalCorrelation",
    "longitudinal_regression_beta": "LongitudinalRegressionBeta",
    "longitudinal_regression_alpha": "LongitudinalRegressionAlpha",
    "longitudinal_regression_y_est": "LongitudinalRegressionYEst",
    "longitudinal_regression_error": "LongitudinalRegressionError",
    "longitudinal_regression_r_squared": "LongitudinalRegressionRSquared",
    "longitudinal_forward_regression_y_est": "LongitudinalForwardRegressionYEst",
    "longitudinal_slope": "LongitudinalSlope",
    "longitudinal_vector_projection": "LongitudinalVectorProjection",
    "longitudinal_vector_neutralization": "LongitudinalVectorNeutralization",
    "longitudinal_composite_mean_ratio": "LongitudinalCompositeMeanRatio",
    "longitudinal_composite_min_ratio": "LongitudinalCompositeMinRatio",
    "longitudinal_composite_max_ratio": "LongitudinalCompositeMaxRatio",
    "longitudinal_amgm_order_delta": "LongitudinalAmgmOrderDelta",
    "longitudinal_coskewness": "LongitudinalCoskewness",
    "longitudinal_cokurtosis": "LongitudinalCokurtosis",
}
BASE_KEYS = ("ring_a", "ring_b", "valid_pair_ring", "ring_a_raw", "ring_b_raw", "valid_a_ring", "valid_b_ring",
             "sum_a", "sum_b", "sum_sq_a", "sum_sq_b", "sum_ab", "sum_ab2", "sum_ab3", "sum_b3", "sum_a_ind",
             "sum_b_ind", "nobs_a", "nobs_b", "nobs_pair", "head", "count")
SORTED_KEYS = ("sorted_a", "sorted_b", "sorted_a_lens", "sorted_b_lens")
DEQUE_KEYS = tuple(f"extreme_{x}_deq_{k}" for x in "ab" for k in ("ts", "front", "back", "size"))
# Each forward variant: (window_fwd, window_forward) through the class.
FORWARD_LAGS = [(1, None), (10, None), (0, None), (3, 2)]


def cls_of(name):
    return getattr(rg, CLASSES[name])


def make(name, window, n, lag=None):
    if name == "longitudinal_forward_regression_y_est" and lag is not None:
        return rg.LongitudinalForwardRegressionYEst(window, n, lag[0], window_forward=lag[1])
    return cls_of(name)(window, n)


def run(op, *mats, universe=None, start=0):
    return stream(op, *mats, universe=universe, start=start)


def panel(seed, T=90, N=10):
    """Two inputs with NaN, infinities and universe gaps, plus a tight linear
    fit, a constant regressor, values whose squares or cubes overflow and
    an instrument that never trades."""
    a, universe = random_panel(seed, T, N)
    b, _ = random_panel(seed + 500, T, N)
    for j, put in enumerate([lambda: b.__setitem__((slice(None), 0), 2.0 * a[:, 0] + 1.0), None, None, None,
                             lambda: b.__setitem__((slice(None), 4), 3.0),
                             lambda: a.__setitem__((T // 2, 5), 1e200),
                             lambda: b.__setitem__((T // 3, 6), 1e120),
                             lambda: a.__setitem__((slice(None), 7), np.nan)][:N]):
        if put:
            put()
    return a, b, universe


def assert_bits(got, want):
    got, want = np.asarray(got), np.asarray(want)
    assert got.shape == want.shape and got.dtype == np.float64
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    np.testing.assert_array_equal(got, want)


def values(name, window, a, b=None, lag=None):
    op = make(name, window, 1, lag)
    cols = [np.array(a, dtype=float).reshape(-1, 1)]
    if b is not None:
        cols.append(np.array(b, dtype=float).reshape(-1, 1))
    return run(op, *cols)[:, 0]


# ------------------------------------------------------------ streaming equals reference

@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("window", [1, 2, 5, 30])
@pytest.mark.parametrize("seed", [0, 1])
def test_streaming_equals_batch_reference_bit_for_bit(name, window, seed):
    a, b, universe = panel(seed)
    N = a.shape[1]
    lags = FORWARD_LAGS if name == "longitudinal_forward_regression_y_est" else [None]
    for lag in lags:
        op = make(name, window, N, lag)
        inputs = (a,) if REG[name]["arity"] == 1 else (a, b)
        got = run(op, *inputs, universe=universe)
        if seed == 0:
            want = make(name, window, N, lag).batch_reference(*inputs)
            want[~(np.isfinite(universe) & (universe != 0))] = np.nan
        else:
            want = getattr(refs, name + "_batch_reference")(make(name, window, N, lag), *inputs, universe)
        assert_bits(got, want)


pairs = st.tuples(st.integers(1, 12), st.integers(1, 5)).flatmap(lambda s: st.tuples(*[hnp.arrays(
    np.float64, s, elements=st.one_of(st.floats(-1e6, 1e6, width=32),
                                      st.sampled_from([nan, np.inf, -np.inf, 0.0, -0.0, 1.0, 1e80, -1e160])))] * 2))


@settings(max_examples=120, deadline=None)
@given(data=pairs, window=st.integers(1, 6), name=st.sampled_from(NAMES))
def test_streaming_equals_batch_on_generated_series(data, window, name):
    a, b = data
    inputs = (a,) if REG[name]["arity"] == 1 else (a, b)
    op = REG[name]["factory"](window, a.shape[1])
    assert_bits(run(op, *inputs), getattr(refs, name + "_batch_reference")(op, *inputs))


def textbook(name, a, b, window):
    """The statistic by its definition over each window's valid pairs."""
    T, N = a.shape
    out = np.full((T, N), nan)
    for t in range(T):
        for j in range(N):
            x, y = a[max(0, t - window + 1):t + 1, j], b[max(0, t - window + 1):t + 1, j]
            ok = ~np.isnan(x) & ~np.isnan(y)
            x, y, n = x[ok], y[ok], ok.sum()
            comoment = name in ("longitudinal_coskewness", "longitudinal_cokurtosis")
            if np.isnan(a[t, j]) or np.isnan(b[t, j]) or n < (3 if comoment else 2):
                continue
            dx, dy = x - x.mean(), y - y.mean()
            cov, vx, vy = (dx * dy).sum() / (n - 1), (dx * dx).sum() / (n - 1), (dy * dy).sum() / (n - 1)
            beta = cov / vy
            out[t, j] = {
                "longitudinal_covariance": cov,
                "longitudinal_correlation": cov / math.sqrt(vx * vy),
                "longitudinal_regression_beta": beta,
                "longitudinal_regression_alpha": x.mean() - beta * y.mean(),
                "longitudinal_regression_error": a[t, j] - (x.mean() - beta * y.mean() + beta * b[t, j]),
                "longitudinal_regression_r_squared": cov * cov / (vx * vy),
                "longitudinal_coskewness": (dx * dy ** 2).mean() / (dx.std() * dy.std() ** 2),
                "longitudinal_cokurtosis": (dx * dy ** 3).mean() / (dx.std() * dy.std() ** 3),
            }[name]
    return out


@pytest.mark.parametrize("name", ["longitudinal_covariance", "longitudinal_correlation",
                                  "longitudinal_regression_beta", "longitudinal_regression_alpha",
                                  "longitudinal_regression_error", "longitudinal_regression_r_squared",
                                  "longitudinal_coskewness", "longitudinal_cokurtosis"])
def test_running_sums_agree_with_centred_moments(name):
    # The running power sums and the centred two-pass form differ in the
    # last bits (more for the co-moments, whose power sums cancel more).
    rng = np.random.default_rng(5)
    a = rng.normal(3.0, 2.0, size=(60, 4))
    b = 0.5 * a + rng.normal(1.0, 1.0, size=(60, 4))
    a[rng.random(a.shape) < 0.15] = nan
    b[rng.random(b.shape) < 0.15] = nan
    got = run(make(name, 9, 4), a, b)
    np.testing.assert_allclose(got, textbook(name, a, b, 9), rtol=1e-9, atol=1e-12)


# ------------------------------------------------------------ known values

C, R, B, A, Y, E, R2, P, NT = (f"longitudinal_{s}" for s in (
    "covariance", "correlation", "regression_beta", "regression_alpha", "regression_y_est",
    "regression_error", "regression_r_squared", "vector_projection", "vector_neutralization"))
STATS = [C, R, B, A, Y, E, R2, P, NT]
LAST = [
    # pairs (1, 1), (2, 2), (3, 3): sample covariance 1 (not 2/3)
    ([1, 2, 3], [1, 2, 3], [1.0, 1.0, 1.0, 0.0, 3.0, 0.0, 1.0, 3.0, 0.0]),
    ([2, 4, 7], [1, 2, 3], [2.5, 2.5 / math.sqrt(19 / 3), 2.5, -2 / 3, 41 / 6, 1 / 6, 6.25 / (19 / 3), 7.5, -0.5]),
    ([1, 3, 2], [2, 5, 3], [1.5, 0.981981, 9 / 14, -1 / 7, 25 / 14, 3 / 14, 27 / 28, 27 / 14, 1 / 14]),
    # B constant: only the covariance is defined
    ([1, 2, 3], [5, 5, 5], [0.0] + [nan] * 8),
    # A constant: no correlation
    ([4, 4, 4], [1, 2, 3], [0.0, nan, 0.0, 4.0, 4.0, 0.0, nan, 0.0, 4.0]),
    # two pairs: the line through both points
    ([1, 3], [2, 5], [3.0, 1.0, 2 / 3, -1 / 3, 3.0, 0.0, 1.0, 10 / 3, -1 / 3]),
]


@pytest.mark.parametrize("a,b,want", LAST)
def test_regression_statistics_at_the_last_pair(a, b, want):
    got = [values(name, 5, a, b)[-1] for name in STATS]
    np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-12)


def test_regression_statistics_need_two_pairs_and_the_current_pair():
    for name in STATS:
        assert np.isnan(values(name, 1, [1, 2, 3], [3, 1, 2])).all()          # window 1: one pair at most
        out = values(name, 4, [1, 2, 3, 4, 5], [2, 4, 1, nan, 3])
        assert np.isnan(out[[0, 3]]).all() and not np.isnan(out[[2, 4]]).any()


@pytest.mark.parametrize("a,b,skew,kurt", [
    ([1, 2, 3], [1, 2, 3], 0.0, 1.5),
    ([3, 2, 1], [1, 2, 3], 0.0, -1.5),
    ([1, 2, 3], [3, 5, 4], -math.sqrt(6) / 4, 0.75),
])
def test_comoments(a, b, skew, kurt):
    got = values("longitudinal_coskewness", 3, a, b), values("longitudinal_cokurtosis", 3, a, b)
    np.testing.assert_allclose([got[0][-1], got[1][-1]], [skew, kurt], atol=1e-12)
    assert np.isnan(got[0][:2]).all() and np.isnan(got[1][:2]).all()
    for name in ("longitudinal_coskewness", "longitudinal_cokurtosis"):
        assert np.isnan(values(name, 2, a, b)).all()                           # never three pairs
        assert np.isnan(values(name, 4, [1, 2, 3, 4], [2, 2, 2, 2])).all()     # no spread
        assert np.isnan(values(name, 4, [1, 2, 3, 4], [2, 5, 1, nan]))[-1]


EXTREMES = [
    ("longitudinal_composite_mean_ratio", 3, [1, nan, 3, 5], [2, 4, nan, 6], [0.5, nan, nan, 0.8]),
    ("longitudinal_composite_mean_ratio", 1, [1, 3, 2, 5], [2, 0, 4, nan], [0.5, nan, 0.5, nan]),
    ("longitudinal_composite_mean_ratio", 3, [1, 1, 1], [-1, 1, 2], [-1.0, nan, 1.5]),
    ("longitudinal_composite_max_ratio", 3, [1, 5, 6, 7], [1, 1, 1, 1], [1, 5, 6, 7]),
    ("longitudinal_composite_min_ratio", 3, [1, 5, 6, 7], [1, 1, 1, 1], [1, 1, 1, 5]),
    ("longitudinal_composite_min_ratio", 3, [1, nan, 1], [4, 2, 8], [0.25, nan, 0.5]),
    ("longitudinal_composite_max_ratio", 3, [1, nan, 1], [4, 2, 8], [0.25, nan, 0.125]),
    ("longitudinal_composite_min_ratio", 1, [-2, 2], [-4, -4], [0.5, -0.5]),
    ("longitudinal_composite_min_ratio", 3, [1, 2, 3], [0, 1, 2], [nan, nan, nan]),
    ("longitudinal_composite_max_ratio", 3, [0, -1, -2], [-1, -2, 1], [0.0, 0.0, 0.0]),
    ("longitudinal_composite_min_ratio", 1, [3, 4], [2, 0], [1.5, nan]),
    ("longitudinal_composite_max_ratio", 2, [2, 2, 2, 1], [1, 1, 1, 1], [2, 2, 2, 2]),
    # ranks: the second row ranks 1 where the input rose, 0 where it did not
    ("longitudinal_amgm_order_delta", 3, [1, 2], [1, 2], [nan, 0.0]),
    ("longitudinal_amgm_order_delta", 3, [1, 2], [2, 1], [nan, -0.5]),
    ("longitudinal_amgm_order_delta", 3, [5, 1, 2, 3], [1, 2, 3, 4], [nan, -0.5, 1.0 / math.sqrt(2) - 0.75, 0.0]),
    ("longitudinal_amgm_order_delta", 4, [5, 1, 2, 3], [1, 2, 3, 4], [nan, -0.5, 1.0 / math.sqrt(2) - 0.75,
                                                                     math.sqrt(2 / 3) - (2 / 3 + 1) / 2]),
    ("longitudinal_amgm_order_delta", 3, [2, 2, 2], [7, 7, 7], [nan, 0.0, 0.0]),
    ("longitudinal_amgm_order_delta", 1, [1, 2, 3], [1, 2, 3], [nan, nan, nan]),
    ("longitudinal_slope", 3, [1, 2, 3, 4, 5], None, [0.0, 1.0, 2.0, 3.0, 3.0]),
    ("longitudinal_slope", 3, [2, nan, 5], None, [0.0, nan, 1.5]),
    ("longitudinal_slope", 1, [1, 4, nan, 2, 7], None, [0.0, 3.0, nan, 0.0, 5.0]),
]


@pytest.mark.parametrize("name,window,a,b,want", EXTREMES)
def test_known_values(name, window, a, b, want):
    np.testing.assert_allclose(values(name, window, a, b), want, rtol=1e-12, atol=1e-15)


def test_extreme_ties_keep_the_newest_and_signed_zeros_divide():
    out = values("longitudinal_composite_min_ratio", 3, [0.0, -0.0, 5.0, 6.0, 7.0], [1, 1, 1, 1, 1])
    assert np.signbit(out[1:4]).all() and out[4] == 5.0
    assert np.isnan(values("longitudinal_composite_max_ratio", 2, [1, 1], [-0.0, -0.0])).all()


# ------------------------------------------------------------ forward estimate

@pytest.mark.parametrize("args,kwargs,lag,window,min_periods", [
    ((20, 3), {}, 10, 10, 12),                                     # registry default lag 10
    ((21, 3), {}, 10, 11, 12),
    ((5, 3), {}, 2, 3, 4),
    ((1, 3), {}, 0, 1, 1),
    ((0, 3), {}, 0, 1, 1),
    ((30, 3, 7), {"window_forward": 3}, 3, 27, 5),
    ((30, 3, 7), {}, 7, 23, 9),
    ((30, 3, -4), {}, 0, 30, 2),
    ((10090, 3), {}, 10, 10080, 12),
    ((10, 3, 10), {}, 5, 5, 7),
    ((10, 3, 3), {}, 3, 7, 5),
    ((10, 3, 3), {"window_forward": 4}, 4, 6, 6),
    ((2, 3, 5), {}, 1, 1, 3),
    ((2, 3, 0), {}, 0, 2, 2),
])
def test_forward_lag_resolution(args, kwargs, lag, window, min_periods):
    op = REG["longitudinal_forward_regression_y_est"]["factory"](*args, **kwargs)
    assert (op._window_fwd, op.window, op.min_periods, op._total_window) == (lag, window, min_periods, args[0])
    assert op._delay_ring.shape == (max(1, lag), 3) and np.isnan(op._delay_ring).all()
    assert op._ring_a.shape == (window, 3) and (op._delay_head, op._delay_count) == (0, 0)


def test_forward_class_defaults_and_conversions():
    op = rg.LongitudinalForwardRegressionYEst(30, 2)
    assert (op._window_fwd, op.window) == (1, 29)                  # the class's default lag is 1
    op = rg.LongitudinalForwardRegressionYEst(20.7, 2, window_fwd=4.9)
    assert (op._total_window, op._window_fwd, op.window) == (20, 4, 16)
    with pytest.raises(ValueError, match=r"^Window 10081 out of valid range \[1, 10080\]$"):
        rg.LongitudinalForwardRegressionYEst(10082, 2)             # quotes the regression window
    with pytest.raises(ValueError):
        rg.LongitudinalForwardRegressionYEst("x", 2)
    with pytest.raises(TypeError):
        rg.LongitudinalForwardRegressionYEst(10, 2, None)


def test_forward_estimate_values():
    y, x = [10, 20, 3, 5, 7], [1, 2, 3, 4, 5]
    np.testing.assert_allclose(values("longitudinal_forward_regression_y_est", 4, y, x, lag=(2, None)),
                               [nan, nan, nan, 9.0, 11.0])
    # no lag: the rolling estimate of the plain regression
    a, b, _ = panel(3, T=40)
    fwd = rg.LongitudinalForwardRegressionYEst(6, 10, -2)
    assert_bits(run(fwd, a, b), run(rg.LongitudinalRegressionYEst(6, 10), a, b))
    # a window of 2 with a lag keeps one pair: never a number
    assert np.isnan(values("longitudinal_forward_regression_y_est", 2, y, x, lag=(1, None))).all()


def test_forward_pass_through_keeps_no_state():
    op = rg.LongitudinalForwardRegressionYEst(1, 2)
    a = np.array([[1.0, nan], [3.0, 4.0], [5.0, 6.0]])
    b = np.array([[2.0, 1.0], [nan, 1.0], [1.0, 1.0]])
    np.testing.assert_array_equal(run(op, a, b), [[1.0, nan], [nan, 4.0], [5.0, 6.0]])
    state = op.get_state()
    assert state["head"] == 0 and not any(np.any(state[k]) for k in BASE_KEYS[:-2])
    assert list(state)[22:] == ["total_window", "window_fwd", "delay_ring", "delay_head", "delay_count"]
    assert len(state) == 27


def test_forward_reset_empties_the_delay():
    op = rg.LongitudinalForwardRegressionYEst(6, 1, 2)
    rows = np.arange(12.0).reshape(-1, 1)
    first = run(op, rows ** 1.5, rows)
    assert op._delay_count == 2 and not np.isnan(op._delay_ring).all()
    op._reset()
    assert np.isnan(op._delay_ring).all() and (op._delay_head, op._delay_count, op._head) == (0, 0, 0)
    assert_bits(run(op, rows ** 1.5, rows), first)


# ------------------------------------------------------------ two-input window

def test_evict_insert_bookkeeping():
    op = rg.LongitudinalCovariance(3, 3)
    steps = [([1.0, nan, nan], [nan, 2.0, nan]), ([2.0, 1.0, nan], [3.0, 1.0, nan]),
             ([4.0, 1.0, nan], [1.0, 1.0, nan]), ([5.0, 1.0, nan], [2.0, 1.0, nan])]
    seen = []
    for a, b in steps:
        op._evict_and_insert(np.array(a), np.array(b))
        seen.append((op._nobs_a.tolist(), op._nobs_b.tolist(), op._nobs_pair.tolist(), op._sum_a_ind[0],
                     op._sum_a[0]))
    assert seen[0] == ([1, 0, 0], [0, 1, 0], [0, 0, 0], 1.0, 0.0)   # a counts alone, no pair
    assert seen[2] == ([3, 2, 0], [2, 3, 0], [2, 2, 0], 7.0, 6.0)
    assert seen[3] == ([3, 3, 0], [3, 3, 0], [3, 3, 0], 11.0, 11.0)  # the first step left the window
    assert (op._head, op._count) == (4, 3)
    assert not op._valid_pair_ring[:, 2].any() and not op._sum_ab[2] and not op._ring_a_raw[:, 2].any()
    # W + 1 valid steps 1..W+1 leave the sum of 2..W+1
    op = rg.LongitudinalRegressionBeta(4, 1)
    for v in range(1, 6):
        op._evict_and_insert(np.array([float(v)]), np.array([float(v)]))
    assert op._sum_a[0] == 14.0 and op._nobs_pair[0] == 4 and op._sum_sq_b[0] == 54.0


def test_window_one_and_all_missing_rows():
    op = rg.LongitudinalCompositeMeanRatio(1, 2)
    out = run(op, np.array([[1.0, nan], [4.0, nan]]), np.array([[2.0, nan], [8.0, 1.0]]))
    np.testing.assert_array_equal(out, [[0.5, nan], [0.5, nan]])
    assert op._nobs_a.tolist() == [1, 0] and op._nobs_b.tolist() == [1, 1] and op._count == 1


@pytest.mark.parametrize("name", ["longitudinal_covariance", "longitudinal_cokurtosis",
                                  "longitudinal_coskewness", "longitudinal_regression_r_squared"])
def test_an_overflowing_sum_alone_is_summed_again(name):
    # 1e200 squared overflows: the sums holding its square turn infinite and,
    # once the value has left, NaN; those are summed again from the ring.
    # The covariance reads no square: its sums stayed finite and keep the
    # running arithmetic (the first input's sum lost the companions' digits
    # to 1e200 and keeps that loss). The other statistics combine the square
    # with the plain sums, which are summed again with it.
    W, T = 5, 30
    rng = np.random.default_rng(3)
    a, b = rng.normal(1.0, 1.0, size=(T, 2)), rng.normal(1.0, 1.0, size=(T, 2))
    a[8, 0] = 1e200
    op = make(name, W, 2)
    got = run(op, a, b)
    assert_bits(got, getattr(refs, name + "_batch_reference")(make(name, W, 2), a, b))
    running = 0.0
    for t in range(T):
        running = (running - (a[t - W, 0] if t >= W else 0.0)) + a[t, 0]
    if name == "longitudinal_covariance":
        assert op._sum_a[0] == running and abs(running - a[T - W:, 0].sum()) > 1.0
    else:
        np.testing.assert_allclose(op._sum_a[0], a[T - W:, 0].sum(), rtol=1e-12)
    np.testing.assert_allclose(op._sum_sq_a[0], (a[T - W:, 0] ** 2).sum(), rtol=1e-12)
    assert np.isfinite(op._sum_sq_a).all() and np.isfinite(op._sum_ab3).all() and np.isfinite(op._sum_a_ind).all()
    assert np.isfinite(got[8 + W:, 0]).any()


@pytest.mark.parametrize("name, want", [
    ("longitudinal_correlation", 1.0), ("longitudinal_regression_beta", 1.0), ("longitudinal_regression_alpha", 7.0),
    ("longitudinal_regression_r_squared", 1.0), ("longitudinal_coskewness", 0.0), ("longitudinal_cokurtosis", 1.5),
    ("longitudinal_covariance", None)])
def test_statistics_recover_exactly_once_an_overflowing_value_has_left(name, want):
    # A 1e200 whose square overflows swallows the other values' digits in the
    # plain sums while it is in the window; once it has left, the square's
    # sum comes back and the sums the statistic combines with it are summed
    # again: a line through (2, 9), (3, 10), (4, 11) is a line again, not a
    # correlation of 1.9 for the rest of the run. The covariance combines no
    # square and keeps the running sums, digits lost included.
    a = np.array([[1e200], [9.0], [10.0], [11.0], [12.0], [13.0]])
    b = np.array([[1.0], [2.0], [3.0], [4.0], [5.0], [6.0]])
    got = run(make(name, 3, 1), a, b)[:, 0]
    assert_bits(got, getattr(refs, name + "_batch_reference")(make(name, 3, 1), a, b)[:, 0])
    if want is None:
        assert got[3:].tolist() == [5.5, 15.0, 24.5]
    else:
        np.testing.assert_allclose(got[3:], want, rtol=1e-12, atol=1e-12)


# ------------------------------------------------------------ construction and classes

@pytest.mark.parametrize("window", [0, -1, 10081, 10 ** 30])
@pytest.mark.parametrize("name", [n for n in NAMES if n != "longitudinal_forward_regression_y_est"])
def test_windows_refused_before_anything_is_built(name, window):
    with pytest.raises(ValueError) as err:
        cls_of(name)(window, 10 ** 12)           # an allocation would fail loudly
    assert str(err.value) == f"Window {window} out of valid range [1, 10080]"
    with pytest.raises(ValueError, match=f"^Window {window} out"):
        REG[name]["factory"](window, 10 ** 12)


def test_window_edges_and_argument_errors():
    assert rg.LongitudinalCorrelation(10080, 1)._ring_a.shape == (10080, 1)
    assert rg.LongitudinalSlope(1, 2)._ring.shape == (1, 2)
    with pytest.raises(ValueError):
        rg._TwoInputBase(0, 2)
    for bad in [lambda: rg.LongitudinalCovariance(3), lambda: rg.LongitudinalCovariance(3, 4, 5),
                lambda: rg.LongitudinalCoskewness(3, 4, scalar=1.0), lambda: rg.LongitudinalSlope(3, 4, k=1),
                lambda: rg.LongitudinalCompositeMinRatio(3, 4, 5), lambda: rg.LongitudinalCovariance(5.0, 2),
                lambda: rg.LongitudinalForwardRegressionYEst(10, 2, 1, 1, 1)]:
        with pytest.raises(TypeError):
            bad()
    base = rg._TwoInputBase(3, 4, anything=1)    # named options reach the rotation base
    assert base._n_alloc == 4 and base.min_periods == 2 and base.stateful


def test_classes_attributes_and_fields():
    two, ext = rg._TwoInputBase, rg._CompositeExtremeRatioBase
    assert two.__bases__ == (rg.RotationBase,) and ext.__bases__ == (two,)
    assert rg.LongitudinalSlope.__bases__ == (rg.RotationBase,) and rg.np is np
    for name, cls_name in CLASSES.items():
        cls = getattr(rg, cls_name)
        assert cls._name == name and cls.arity == REG[name]["arity"] and "batch_reference" in vars(cls)
        if cls not in (rg.LongitudinalSlope, rg.LongitudinalCompositeMinRatio, rg.LongitudinalCompositeMaxRatio):
            assert cls.__bases__ == (two,)
    assert two._STATE_KEYS == BASE_KEYS and two._ARRAY_KEYS == BASE_KEYS[:-2]
    assert ext._STATE_KEYS == BASE_KEYS + SORTED_KEYS + DEQUE_KEYS and ext._ARRAY_KEYS == BASE_KEYS[:-2]
    assert rg.LongitudinalAmgmOrderDelta._STATE_KEYS == BASE_KEYS + SORTED_KEYS
    assert rg.LongitudinalAmgmOrderDelta._ARRAY_KEYS == BASE_KEYS[:-2]
    assert rg.LongitudinalSlope._STATE_KEYS == ("ring", "valid_ring", "head", "count")
    assert rg.LongitudinalSlope._ARRAY_KEYS == ("ring", "valid_ring")
    assert (ext._stat_code, rg.LongitudinalCompositeMinRatio._stat_code, rg.LongitudinalCompositeMaxRatio._stat_code) \
        == (0, 0, 1)
    floors = {"longitudinal_composite_mean_ratio": 1, "longitudinal_composite_min_ratio": 1,
              "longitudinal_composite_max_ratio": 1, "longitudinal_coskewness": 3, "longitudinal_cokurtosis": 3,
              "longitudinal_slope": 1, "longitudinal_forward_regression_y_est": 3}
    for name in NAMES:
        op = make(name, 4, 2)
        assert op.stateful is True and op.min_periods == floors.get(name, 2), name
    docs = {"longitudinal_covariance": "cov(A, B) = E[AB] - E[A]*E[B]",
            "longitudinal_correlation": "cov(A,B) / (std_A * std_B)",
            "longitudinal_regression_beta": "cov(Y,X) / var(X)",
            "longitudinal_regression_alpha": "mean(Y) - beta * mean(X)",
            "longitudinal_regression_y_est": "alpha + beta * X_current",
            "longitudinal_regression_error": "Y - (alpha + beta * X)",
            "longitudinal_regression_r_squared": "correlation^2 for simple OLS",
            "longitudinal_vector_projection": "beta * B_current",
            "longitudinal_vector_neutralization": "A - beta * B_current",
            "longitudinal_forward_regression_y_est": "regresses Y[t] against X[t-window_fwd]",
            "longitudinal_slope": "sum((x[t] - x[t-i]) / i for i in 1..window)",
            "longitudinal_composite_mean_ratio": "mean(A) / mean(B)",
            "longitudinal_composite_min_ratio": "Rolling min(A) / min(B) using sorted independent input caches.",
            "longitudinal_composite_max_ratio": "Rolling max(A) / max(B) using sorted independent input caches.",
            "longitudinal_amgm_order_delta": "GM(ts_rank(a), ts_rank(b)) - AM(ts_rank(a), ts_rank(b))",
            "longitudinal_coskewness": "Rolling coskewness: E[(A-uA)(B-uB)^2] / (sA * sB^2).",
            "longitudinal_cokurtosis": "Rolling cokurtosis: E[(A-uA)(B-uB)^3] / (sA * sB^3)."}
    for name, text in docs.items():
        assert text in cls_of(name).__doc__, name
    op = rg.LongitudinalCompositeMaxRatio(4, 3)
    for key, dtype, shape in [("ring_a", np.float64, (4, 3)), ("valid_pair_ring", np.uint8, (4, 3)),
                              ("nobs_pair", np.int64, (3,)), ("sorted_b", np.float64, (3, 4)),
                              ("sorted_a_lens", np.int64, (3,)), ("extreme_b_deq_ts", np.int64, (4, 3)),
                              ("extreme_a_deq_front", np.int32, (3,))]:
        arr = getattr(op, "_" + key)
        assert arr.dtype == dtype and arr.shape == shape and arr.flags.c_contiguous and not arr.any(), key
    slope = rg.LongitudinalSlope(4, 2)
    np.testing.assert_array_equal(slope._reciprocal_lags, [1.0, 0.5, 1 / 3, 0.25])
    np.testing.assert_array_equal(slope._harmonic_sums, np.cumsum([1.0, 0.5, 1 / 3, 0.25]))
    assert slope._lag_offsets.tolist() == [1, 2, 3, 4] and slope._lag_offsets.dtype == np.int64


def test_compute_contract():
    op = rg.LongitudinalRegressionBeta(3, 2)
    out = np.full(2, 7.0)
    rows = [np.array([1.0, 2.0]), np.array([2.0, 1.0])]
    assert op.compute(rows, None, None, out, 2) == 0 and op._head == 1
    assert op.compute(args=rows, nan_masks=None, combined_nan_mask=None, output_buf=out, N=99) == 0
    with pytest.raises(IndexError):
        op.compute(rows[:1], None, None, out, 2)
    assert op._head == 2
    with pytest.raises(TypeError):
        op.compute(rows, None, None, out)
    with pytest.raises(ValueError, match="output_buf"):
        op.compute(rows, None, None, np.empty(1), 2)
    assert op._head == 2


def test_a_subclass_insert_is_honoured():
    calls = []

    class Logged(rg.LongitudinalCovariance):
        def _evict_and_insert(self, a, b):
            calls.append(a.copy())
            super()._evict_and_insert(a, b)

    a, b, _ = panel(4, T=20)
    assert_bits(run(Logged(4, 10), a, b), run(rg.LongitudinalCovariance(4, 10), a, b))
    assert len(calls) == 20

    class LoggedForward(rg.LongitudinalForwardRegressionYEst):
        def _evict_and_insert(self, a, b):
            calls.append(b.copy())
            super()._evict_and_insert(a, b)

    calls.clear()
    assert_bits(run(LoggedForward(6, 10, 2), a, b), run(rg.LongitudinalForwardRegressionYEst(6, 10, 2), a, b))
    np.testing.assert_array_equal(calls[5], np.where(np.isinf(b[3]), nan, b[3]))   # the X of two steps before
    # The rows and the output buffer are refused before the subclass's
    # insert (and the forward estimate's delay line) change anything.
    for op in (Logged(4, 3), LoggedForward(6, 3, 2)):
        calls.clear()
        before = op.get_state()
        for rows, out, msg in [([np.ones(3), np.ones(3)], np.empty(2), "output_buf"),
                               ([np.ones(3), np.ones(2)], np.empty(3), r"args\[1\]")]:
            with pytest.raises(ValueError, match=msg):
                op.compute(rows, None, None, out, 3)
        assert calls == []
        same_state(op.get_state(), before)


def test_a_subclass_statistic_is_honoured():
    # compute ends in self._compute_regression_stat(a, b, output_buf, code):
    # a subclass's own is called with the class's code, its result is the
    # step's, and the instance keeps off the evaluator's kernel lane.
    from tallowmere.functions.rotations._boilerplate import _kernel_lane_eligible

    calls = []

    def logged(base):
        def stat(self, a, b, out, code):
            calls.append(code)
            return base._compute_regression_stat(self, a, b, out, code)
        return type("Logged" + base.__name__, (base,), {"_compute_regression_stat": stat})

    a, b, _ = panel(5, T=20)
    for name, lag in [("longitudinal_regression_beta", None), ("longitudinal_vector_neutralization", None),
                      ("longitudinal_forward_regression_y_est", (2, None)),
                      ("longitudinal_forward_regression_y_est", (0, None))]:
        cls = cls_of(name)
        calls.clear()
        own = logged(cls)
        op = own(6, 10) if lag is None else own(6, 10, lag[0])
        assert_bits(run(op, a, b), run(make(name, 6, 10, lag), a, b))
        assert calls == [{"longitudinal_regression_beta": 2, "longitudinal_vector_neutralization": 8}.get(name, 4)] * 20
        ctx = Ctx(np.ones((3, 10), np.uint8))
        assert not _kernel_lane_eligible(own(6, 10), ctx, 2, 10)
        assert _kernel_lane_eligible(cls(6, 10), ctx, 2, 10) == (lag is None)   # the forward estimate never binds

    class Refusing(rg.LongitudinalCovariance):
        def _compute_regression_stat(self, a, b, out, code):
            return 3

    op = Refusing(3, 2)
    with pytest.warns(UserWarning, match="internal error, outputting NaN"):
        assert np.isnan(run(op, np.ones((1, 2)), np.ones((1, 2)))).all()
    assert op._head == 1 and op._nobs_pair.tolist() == [1, 1]


@pytest.mark.parametrize("name, hook", [
    ("longitudinal_covariance", "_evict_and_insert"), ("longitudinal_regression_beta", "_evict_and_insert"),
    ("longitudinal_regression_beta", "_compute_regression_stat"),
    ("longitudinal_vector_neutralization", "_compute_regression_stat"),
    ("longitudinal_forward_regression_y_est", "_evict_and_insert"),
    ("longitudinal_forward_regression_y_est", "_compute_regression_stat"),
])
def test_a_hook_replaced_on_the_instance_is_called(name, hook):
    # Attribute lookup finds the instance's own hook before the class's: the
    # row calls it once a step, the values stay the class's, and the
    # instance keeps off the evaluator's kernel lane.
    from tallowmere.functions.rotations._boilerplate import _kernel_lane_eligible

    calls = []

    def build():
        op = make(name, 6, 10, (2, None))
        original = getattr(op, hook)
        setattr(op, hook, lambda *a: calls.append(hook) or original(*a))
        return op

    a, b, _ = panel(5, T=20)
    assert_bits(run(build(), a, b), run(make(name, 6, 10, (2, None)), a, b))
    assert calls == [hook] * 20
    ctx = Ctx(np.ones((3, 10), np.uint8))
    assert not _kernel_lane_eligible(build(), ctx, 2, 10)


# Which rebuild helpers a state operation calls: (class, helper, what the
# operation is handed, expected calls). get_state refreshes the sorted
# windows; set_state rebuilds the derived groups a state lacks, the deques
# one push at a time.
REBUILD_HOOKS = [
    ("longitudinal_composite_min_ratio", "_rebuild_sorted_extrema", "get", 1),
    ("longitudinal_composite_max_ratio", "_rebuild_sorted_extrema", "base", 1),
    ("longitudinal_composite_min_ratio", "_rebuild_extreme_deques", "base", 1),
    ("longitudinal_composite_max_ratio", "_rebuild_extreme_deques", "no deque size", 1),
    ("longitudinal_composite_min_ratio", "_rebuild_extreme_deques", "full", 0),
    ("longitudinal_composite_min_ratio", "_push_extreme_deque", "base", None),
    ("longitudinal_composite_max_ratio", "_push_extreme_deque", "rebuild", None),
    ("longitudinal_amgm_order_delta", "_rebuild_sorted_inputs", "no sorted lengths", 1),
    ("longitudinal_amgm_order_delta", "_rebuild_sorted_inputs", "full", 0),
]


@pytest.mark.parametrize("where", ["subclass", "instance"])
@pytest.mark.parametrize("name, hook, given, want", REBUILD_HOOKS)
def test_the_state_operations_call_the_rebuild_helpers_they_name(name, hook, given, want, where):
    a, b, _ = panel(8, T=40)
    first = make(name, 5, 10)
    run(first, a[:23], b[:23])
    state = first.get_state()
    calls = []

    def build():
        if where == "subclass":
            def logged(self, *args):
                calls.append(args)
                return getattr(cls_of(name), hook)(self, *args)
            op = type("Logged", (cls_of(name),), {hook: logged})(5, 10)
        else:
            op = make(name, 5, 10)
            original = getattr(op, hook)
            setattr(op, hook, lambda *args: calls.append(args) or original(*args))
        return op

    op = build()
    if given == "get":
        run(op, a[:23], b[:23])
        same_state(op.get_state(), state)
        made = list(calls)
    elif given == "rebuild":
        op.set_state(state)
        op._rebuild_extreme_deques()
        made = list(calls)
    else:
        keep = BASE_KEYS if given == "base" else tuple(state)
        drop = {"no deque size": "extreme_b_deq_size", "no sorted lengths": "sorted_b_lens"}.get(given)
        partial = {k: state[k] for k in keep if k != drop}
        op.set_state(partial)
        made = list(calls)
        plain = make(name, 5, 10)
        plain.set_state(partial)
        same_state(op.get_state(), plain.get_state())   # the helper's work is the module's own
    if want is None:
        # One push per valid value of the window, oldest step first.
        steps = [c[5] for c in made]
        assert len(made) == int(state["valid_a_ring"].sum() + state["valid_b_ring"].sum())
        assert steps == sorted(steps) and set(steps) == set(range(state["head"] - state["count"], state["head"]))
    else:
        assert len(made) == want
    if given != "get":
        assert_bits(run(op, a, b, start=23), run(first, a, b, start=23))


# ------------------------------------------------------------ state

@pytest.mark.parametrize("name", NAMES)
def test_state_round_trip_continues_exactly(name):
    a, b, _ = panel(7, T=40)
    inputs = (a,) if REG[name]["arity"] == 1 else (a, b)
    first = make(name, 6, 10, (3, None))
    run(first, *[m[:17] for m in inputs])
    state = first.get_state()
    assert list(state)[:len(type(first)._STATE_KEYS)] == list(type(first)._STATE_KEYS)
    assert type(state["head"]) is int and state["head"] == 17
    arrays = [k for k, v in state.items() if isinstance(v, np.ndarray)]
    state[arrays[0]][...] = 99                               # a copy, not a view
    state = first.get_state()
    second = make(name, 6, 10, (3, None))
    ids = {k: id(getattr(second, "_" + k)) for k in arrays}
    second.set_state({k: (v.tolist() if isinstance(v, np.ndarray) else v) for k, v in state.items()})
    assert ids == {k: id(getattr(second, "_" + k)) for k in arrays}
    same_state(second.get_state(), state)
    assert_bits(run(second, *inputs, start=17), run(first, *inputs, start=17))


def test_a_window_given_as_a_numpy_integer_array_restores_its_own_checkpoint():
    # The constructor and the step take a numpy integer of no dimensions as
    # the window; the restore refused it, so recover reset the instance and
    # returned False on its own checkpoint.
    a, b, _ = panel(3, T=12, N=3)
    for name in NAMES:
        inputs = (a,) if REG[name]["arity"] == 1 else (a, b)
        first, store = cls_of(name)(np.array(4), 3), Store()
        run(first, *[m[:7] for m in inputs])
        first.checkpoint(store)
        second = cls_of(name)(np.array(4), 3)
        assert second.recover(store) is True, name
        assert_bits(run(second, *inputs, start=7), run(first, *inputs, start=7))


@pytest.mark.parametrize("name", ["longitudinal_composite_min_ratio", "longitudinal_composite_max_ratio",
                                  "longitudinal_amgm_order_delta"])
@pytest.mark.parametrize("keep", ["base", "seven deque keys", "no sorted lengths"])
def test_derived_windows_rebuilt_from_the_rings(name, keep):
    a, b, _ = panel(8, T=40)
    first = make(name, 5, 10)
    run(first, a[:23], b[:23])
    state = first.get_state()
    if keep == "base":
        state = {k: state[k] for k in BASE_KEYS}
    elif keep == "seven deque keys":
        state.pop("extreme_b_deq_size", None)
    else:
        state.pop("sorted_b_lens")
    second = make(name, 5, 10)
    second.set_state(state)   # the deques now start at slot 0, the rows end in zeros
    assert_bits(run(second, a, b, start=23), run(first, a, b, start=23))


def test_extreme_state_refreshes_the_sorted_windows():
    op = rg.LongitudinalCompositeMinRatio(3, 2)
    run(op, np.array([[3.0, nan], [1.0, 2.0], [2.0, nan], [5.0, 4.0]]), np.ones((4, 2)))
    assert not op._sorted_a.any()                               # the steps leave them alone
    state = op.get_state()
    np.testing.assert_array_equal(state["sorted_a"], [[1.0, 2.0, 5.0], [2.0, 4.0, 0.0]])
    assert state["sorted_a_lens"].tolist() == [3, 2] and state["sorted_b_lens"].tolist() == [3, 3]
    np.testing.assert_array_equal(op._sorted_a, state["sorted_a"])
    assert not any(state[k].any() for k in BASE_KEYS[:3] + BASE_KEYS[7:15] + ("nobs_pair",))


@pytest.mark.parametrize("code,steps", [(0, [2, 3]), (1, [0, 3])])
def test_rebuilt_deques(code, steps):
    op = (rg.LongitudinalCompositeMinRatio if code == 0 else rg.LongitudinalCompositeMaxRatio)(4, 1)
    run(op, np.array([[3.0], [1.0], [1.0], [2.0]]), np.ones((4, 1)))
    kept = op.get_state()
    op._rebuild_extreme_deques()
    assert op._extreme_a_deq_ts[:2, 0].tolist() == steps and op._extreme_a_deq_size[0] == 2
    assert (op._extreme_a_deq_front[0], op._extreme_a_deq_back[0]) == (0, 2)
    live = [kept["extreme_a_deq_ts"][(kept["extreme_a_deq_front"][0] + k) % 4, 0]
            for k in range(kept["extreme_a_deq_size"][0])]
    assert live == steps
    # a push drops the entries it supersedes, ties included, and leaves the front
    op._push_extreme_deque(op._extreme_a_deq_ts, op._extreme_a_deq_front, op._extreme_a_deq_back,
                           op._extreme_a_deq_size, op._ring_a_raw, 4, 0, op._ring_a_raw[3, 0])
    assert op._extreme_a_deq_size[0] == 2 and op._extreme_a_deq_ts[1, 0] == 4
    with pytest.raises(IndexError):
        op._push_extreme_deque(op._extreme_a_deq_ts, op._extreme_a_deq_front, op._extreme_a_deq_back,
                               op._extreme_a_deq_size, op._ring_a_raw, 4, 1, 1.0)


@pytest.mark.parametrize("t", [-1, -2**63])
def test_a_push_of_a_negative_step_is_refused_before_the_deque_changes(t):
    # Steps count from 0; the lowest int64 step overflowed the window arithmetic.
    op = rg.LongitudinalCompositeMinRatio(4, 1)
    run(op, np.array([[3.0], [1.0], [2.0]]), np.ones((3, 1)))
    kept = op.get_state()
    with pytest.raises(ValueError, match=f"t {t} out of range"):
        op._push_extreme_deque(op._extreme_a_deq_ts, op._extreme_a_deq_front, op._extreme_a_deq_back,
                               op._extreme_a_deq_size, op._ring_a_raw, t, 0, 0.5)
    same_state(op.get_state(), kept)


def crafted(name):
    """(good state, [(label, state, error, message)]) for one operator."""
    op = make(name, 3, 2, (1, None))
    a = np.array([[1.0, 2.0], [3.0, 6.0], [5.0, 4.0], [7.0, nan]])
    b = np.array([[2.0, 1.0], [1.0, 3.0], [nan, 2.0], [4.0, 4.0]])
    run(op, *((a,) if name == "longitudinal_slope" else (a, b)))
    good = op.get_state()

    def edit(**kw):
        return dict(good, **kw)

    def flip(key, index, value, dtype=None):
        arr = np.array(good[key], dtype=dtype)
        arr[index] = value
        return edit(**{key: arr})

    ring = "ring" if name == "longitudinal_slope" else "ring_a_raw"
    flags = "valid_ring" if name == "longitudinal_slope" else "valid_a_ring"
    empty_row = int(np.flatnonzero(good[flags][:, 1] == 0)[0])
    missing = dict(good)
    del missing["head"]
    cases = [
        ("ring shape", edit(**{ring: np.zeros((good[ring].shape[0] + 1, 2))}), ValueError, "shape"),
        ("flags dtype", edit(**{flags: good[flags].astype(float)}), ValueError, "dtype"),
        ("flags of 2", flip(flags, (0, 0), 2), ValueError, "other than 0 and 1"),
        ("value without flag", flip(ring, (empty_row, 1), 1.5), ValueError, "where its flag is 0"),
        ("NaN with flag", flip(ring, (0, 0), nan), ValueError, "NaN where its flag is 1"),
        ("count off head", edit(head=5, count=1), ValueError, "count"),
        ("count above window", edit(head=9, count=4), ValueError, r"\[0, \d\]"),
        ("negative head", edit(head=-1, count=0), ValueError, "head"),
        ("huge head", edit(head=2 ** 70, count=3), ValueError, "head"),
        ("float head", edit(head=4.0), TypeError, "integer"),
        ("missing key", missing, KeyError, "head"),
        ("not a mapping", [("head", 4)], TypeError, "mapping"),
    ]
    if name != "longitudinal_slope":
        cases += [
            ("count off flags", flip("nobs_a", 0, 1), ValueError, "nobs_a"),
            ("pair without inputs", edit(valid_pair_ring=flip("valid_pair_ring", (empty_row, 1), 1)["valid_pair_ring"],
                                         nobs_pair=good["nobs_pair"] + [0, 1]), ValueError, "valid_pair_ring"),
            ("pair off raw", flip("ring_b", (0, 0), 9.0) if good["valid_pair_ring"][0, 0] else
             flip("ring_b", (empty_row, 1), 9.0), ValueError, "ring_b"),
        ]
    if name in ("longitudinal_composite_min_ratio", "longitudinal_amgm_order_delta"):
        cases += [
            ("sorted off ring", flip("sorted_a", (0, 0), -5.0), ValueError, "sorted_a"),
            ("sorted length", flip("sorted_b_lens", 1, good["sorted_b_lens"][1] - 1), ValueError, "sorted_b"),
            ("sorted length range", flip("sorted_a_lens", 0, 2 ** 40), ValueError, "sorted_a"),
        ]
    if name == "longitudinal_composite_min_ratio":
        size = good["extreme_a_deq_size"]
        cases += [
            ("deque front", flip("extreme_a_deq_front", 0, 7), ValueError, "extreme_a_deq"),
            ("deque size", flip("extreme_a_deq_size", 0, size[0] + 1), ValueError, "extreme_a_deq"),
            ("deque step", flip("extreme_b_deq_ts", (int(good["extreme_b_deq_front"][1]), 1), -3), ValueError,
             "extreme_b_deq"),
            ("deque width", flip("extreme_a_deq_back", 0, 2 ** 40, np.int64), ValueError, "range"),
        ]
    if name == "longitudinal_forward_regression_y_est":
        cases += [
            ("delay count", edit(delay_count=0), ValueError, "delay_count"),
            ("delay ring", edit(delay_ring=np.zeros((2, 2))), ValueError, "shape"),
            ("another lag", edit(window_fwd=2), ValueError, "window_fwd"),
            ("another window", edit(total_window=5), ValueError, "total_window"),
            ("missing delay", {k: v for k, v in good.items() if k != "delay_head"}, KeyError, "delay_head"),
        ]
    return good, cases


CRAFTED = [(name, i) for name in ["longitudinal_covariance", "longitudinal_forward_regression_y_est",
                                  "longitudinal_slope", "longitudinal_composite_min_ratio",
                                  "longitudinal_amgm_order_delta"]
           for i in range(len(crafted(name)[1]))]


@pytest.mark.parametrize("name,case", CRAFTED)
def test_set_state_refuses_crafted_states_before_changing_anything(name, case):
    good, cases = crafted(name)
    label, state, exc, msg = cases[case]
    op = make(name, 3, 2, (1, None))
    op.set_state(good)
    with pytest.raises(exc, match=msg):
        op.set_state(state)
    same_state(op.get_state(), good)


def test_checkpoint_and_recover():
    a, b, _ = panel(9, T=20)
    op = rg.LongitudinalCokurtosis(4, 10)
    run(op, a[:9], b[:9])
    store = Store()
    op.checkpoint(store)
    assert store.writes == ["longitudinal_cokurtosis"]
    back = rg.LongitudinalCokurtosis(4, 10)
    assert back.recover(store) is True
    assert_bits(run(back, a, b, start=9), run(op, a, b, start=9))
    for utility in [Store(), Store({"longitudinal_cokurtosis": {"head": 1}}), object()]:
        stale = rg.LongitudinalCokurtosis(4, 10)
        run(stale, a[:5], b[:5])
        assert stale.recover(utility) is False
        assert stale._head == 0 and not stale._nobs_pair.any() and not stale._sum_ab3.any()

    class Broken:
        def write(self, name, state):
            raise OSError("disk full")

        def read(self, name):
            raise KeyboardInterrupt

    with pytest.raises(OSError, match="disk full"):
        op.checkpoint(Broken())
    with pytest.raises(KeyboardInterrupt):
        op.recover(Broken())
    slope = rg.LongitudinalSlope(3, 2)
    run(slope, np.ones((4, 2)))
    assert slope.recover(Store()) is False and slope._head == 0 and not slope._valid_ring.any()
    forward = rg.LongitudinalForwardRegressionYEst(6, 2, 2)
    run(forward, np.ones((4, 2)), np.ones((4, 2)))
    assert forward.recover(Store()) is False and np.isnan(forward._delay_ring).all()


def test_reset_empties_in_place():
    op = rg.LongitudinalCompositeMaxRatio(3, 2)
    a, b, _ = panel(10, T=8, N=2)
    first = run(op, a, b)
    op.get_state()
    ids = [id(getattr(op, "_" + k)) for k in op._STATE_KEYS[:20] + op._STATE_KEYS[22:]]
    op._reset()
    assert ids == [id(getattr(op, "_" + k)) for k in op._STATE_KEYS[:20] + op._STATE_KEYS[22:]]
    assert not any(np.any(v) for v in op.get_state().values())
    assert_bits(run(op, a, b), first)


@pytest.mark.parametrize("name", NAMES)
def test_resize_keeps_old_slots_and_starts_new_ones_fresh(name):
    a, b, _ = panel(11, T=30, N=6)
    inputs = (a,) if REG[name]["arity"] == 1 else (a, b)
    big = make(name, 4, 3, (2, None))
    run(big, *[m[:12, :3] for m in inputs])
    with pytest.raises(ValueError, match=r"^resize\(\) only supports growth. Current N_alloc=3, requested=3\.$"):
        big.resize(3)
    ids = {k: id(getattr(big, "_" + k)) for k in type(big)._ARRAY_KEYS}
    big.resize(6)
    assert big._n_alloc == 6 and big._output_buf.shape == (6,)
    assert not any(ids[k] == id(getattr(big, "_" + k)) for k in ids)
    for key in type(big)._STATE_KEYS:
        value = getattr(big, "_" + key)
        if isinstance(value, np.ndarray):
            assert 6 in value.shape, key
    old = make(name, 4, 3, (2, None))
    run(old, *[m[:12, :3] for m in inputs])
    # new slots behave like an empty instance at the same step
    fresh = make(name, 4, 3, (2, None))
    fresh._head, fresh._count = big._head, big._count
    if name == "longitudinal_forward_regression_y_est":
        assert np.isnan(big._delay_ring[:, 3:]).all()
        fresh._delay_head, fresh._delay_count = big._delay_head, big._delay_count
    got = run(big, *inputs, start=12)
    assert_bits(got[:, :3], run(old, *[m[:, :3] for m in inputs], start=12))
    assert_bits(got[:, 3:], run(fresh, *[m[:, 3:] for m in inputs], start=12))


def test_resize_of_the_derived_arrays():
    op = rg.LongitudinalCompositeMinRatio(3, 2)
    run(op, np.ones((5, 2)), np.ones((5, 2)))
    op.resize(4)
    assert op._sorted_a.shape == (4, 3) and op._extreme_a_deq_ts.shape == (3, 4)
    assert op._extreme_b_deq_size.dtype == np.int32 and op._sorted_b_lens.dtype == np.int64
    assert op._extreme_a_deq_size.tolist()[2:] == [0, 0] and op._extreme_a_deq_size[0] == 1
    with pytest.raises(ValueError, match="Current N_alloc=4, requested=2"):
        op.resize(2)
    forward = rg.LongitudinalForwardRegressionYEst(6, 3, 2)
    run(forward, np.ones((3, 3)), np.ones((3, 3)))
    forward.resize(5)
    assert forward._delay_ring.shape == (2, 5) and np.isnan(forward._delay_ring[:, 3:]).all()
    assert (forward._delay_ring[:, :3] == 1.0).all()


def test_hand_edited_fields_are_refused_by_the_step():
    rows = [np.ones(4), np.ones(4)]
    for name, attr, value, exc, msg in [
            ("longitudinal_covariance", "_ring_a", np.zeros((3, 2)), ValueError, "_ring_a"),
            ("longitudinal_covariance", "_nobs_pair", np.zeros(4, np.int32), ValueError, "_nobs_pair"),
            ("longitudinal_covariance", "_sum_ab", np.zeros(3), ValueError, "_sum_ab"),
            ("longitudinal_covariance", "_head", -3, ValueError, "_head"),
            ("longitudinal_covariance", "_count", 7, ValueError, "_count"),
            ("longitudinal_covariance", "window", 0, ValueError, "window"),
            ("longitudinal_covariance", "_n_alloc", 5, ValueError, "shape"),
            ("longitudinal_composite_min_ratio", "_extreme_a_deq_ts", np.zeros((3, 4)), ValueError, "int64"),
            ("longitudinal_composite_min_ratio", "_stat_code", "min", TypeError, "_stat_code"),
            ("longitudinal_amgm_order_delta", "_sorted_a", np.zeros((3, 4)), ValueError, "_sorted_a"),
            ("longitudinal_forward_regression_y_est", "_delay_ring", np.zeros((3, 4)), ValueError, "_delay_ring"),
            ("longitudinal_forward_regression_y_est", "_delay_count", 5, ValueError, "_delay_count"),
            ("longitudinal_forward_regression_y_est", "_window_fwd", 10 ** 6, ValueError, "_window_fwd"),
            ("longitudinal_slope", "_reciprocal_lags", np.ones(2), ValueError, "_reciprocal_lags")]:
        op = make(name, 3, 4, (2, None))
        setattr(op, attr, value)
        with pytest.raises(exc, match=msg):
            op.compute(rows[:op.arity], None, None, op._output_buf, 4)
        assert op._head == (value if attr == "_head" else 0)


def test_wild_deque_and_sorted_contents_stay_inside_the_arrays():
    a, b, _ = panel(12, T=30, N=4)
    op = rg.LongitudinalCompositeMaxRatio(5, 4)
    amgm = rg.LongitudinalAmgmOrderDelta(5, 4)
    run(op, a[:10], b[:10])
    run(amgm, a[:10], b[:10])
    rng = np.random.default_rng(0)
    for arr in (op._extreme_a_deq_front, op._extreme_b_deq_back, op._extreme_a_deq_size):
        arr[:] = rng.integers(-2 ** 31, 2 ** 31 - 1, size=4)
    op._extreme_b_deq_ts[:] = rng.integers(-2 ** 62, 2 ** 62, size=(5, 4))
    amgm._sorted_a_lens[:] = [-7, 2 ** 40, 3, 9]
    for it in (op, amgm):
        out = run(it, a, b, start=10)
        assert out.shape == (20, 4)


# ------------------------------------------------------------ kernels

def evict_args(N=3, W=2):
    op = rg.LongitudinalCovariance(W, N)
    args = {"a": np.array([1.0, nan, 3.0])[:N], "b": np.array([2.0, 1.0, nan])[:N]}
    args.update({k: getattr(op, "_" + k) for k in op._ARRAY_KEYS})
    args.update(N=N, W=W, pos=0, count=0)
    return args


def test_kernels_by_keyword_and_by_position():
    args = evict_args()
    assert rg._dispatch_two_input_evict_insert(**args) == 0
    assert args["nobs_pair"].tolist() == [1, 0, 0] and args["nobs_a"].tolist() == [1, 0, 1]
    assert args["sum_b_ind"].tolist() == [2.0, 1.0, 0.0] and args["ring_a"][0].tolist() == [1.0, 0.0, 0.0]
    assert rg._dispatch_two_input_evict_insert(*evict_args(N=0).values()) == 0
    out = np.full(4, 7.0)
    stat = dict(a=args["a"], b=args["b"], sum_a=args["sum_a"], sum_b=args["sum_b"], sum_sq_a=args["sum_sq_a"],
                sum_sq_b=args["sum_sq_b"], sum_ab=args["sum_ab"], nobs_pair=args["nobs_pair"], out=out, N=3)
    for code in (0, 4, 9, -1):
        assert rg._dispatch_regression_stat_output(**stat, stat_code=code) == 0
        assert np.isnan(out[:3]).all() and out[3] == 7.0
    x, ring, valid, lags = np.array([2.0, nan]), np.zeros((3, 2)), np.zeros((3, 2), np.uint8), 1.0 / np.arange(1, 4)
    ring[2], valid[2] = [1.0, 5.0], 1
    out = np.empty(2)
    assert rg._dispatch_slope_update(x, ring, valid, lags, out, 2, 3, 0, 1) == 0
    assert out[0] == 1.0 and np.isnan(out[1]) and valid[0].tolist() == [1, 0]


def test_a_slope_row_stepped_in_its_own_output_buffer():
    # The instance's output buffer handed back as its input (the call keeps a
    # clean float64 row where it lies), and the kernel given one buffer as x
    # and out: the lags are taken from the row, and the row enters the ring,
    # as with separate buffers.
    x, _ = random_panel(4, T=25, N=6)
    x[np.isinf(x)] = nan  # an infinity would make the call copy the row
    a, b = rg.LongitudinalSlope(3, 6), rg.LongitudinalSlope(3, 6)
    ctx = Ctx(np.ones(x.shape, np.uint8))
    for t, row in enumerate(x):
        ctx.current_day_index = t
        want = a(row, context=ctx)
        b._output_buf[:] = row
        assert_bits(b(b._output_buf, context=ctx), want)
    same_state(a.get_state(), b.get_state())
    lags = 1.0 / np.arange(1, 3)
    k1 = dict(ring=np.zeros((2, 3)), valid=np.zeros((2, 3), np.uint8))
    k2 = dict(ring=np.zeros((2, 3)), valid=np.zeros((2, 3), np.uint8))
    for t, row in enumerate(np.array([[1.0, 2.0, nan], [3.0, nan, 1.0], [2.0, 5.0, 4.0], [7.0, 1.0, 2.0]])):
        out = np.empty(3)
        rg._dispatch_slope_update(row.copy(), k1["ring"], k1["valid"], lags, out, 3, 2, t % 2, min(t, 2))
        both = row.copy()
        rg._dispatch_slope_update(both, k2["ring"], k2["valid"], lags, both, 3, 2, t % 2, min(t, 2))
        assert_bits(both, out)
        np.testing.assert_array_equal(k2["ring"], k1["ring"])
        np.testing.assert_array_equal(k2["valid"], k1["valid"])


def test_module_kernels_match_the_steps():
    a, b, _ = panel(13, T=25, N=5)
    for cls, kernel in [(rg.LongitudinalCompositeMinRatio, "deque"), (rg.LongitudinalCompositeMaxRatio, "sorted"),
                        (rg.LongitudinalCompositeMinRatio, "sorted"), (rg.LongitudinalAmgmOrderDelta, "amgm")]:
        op, mirror = cls(4, 5), cls(4, 5)
        want = run(op, a, b)
        code = cls._stat_code if kernel != "amgm" else None
        for t in range(25):
            out = np.empty(5)
            pos, count = t % 4, min(t, 4)
            m = {k: getattr(mirror, "_" + k) for k in type(mirror)._STATE_KEYS if k not in ("head", "count")}
            x, y = np.where(np.isinf(a[t]), nan, a[t]), np.where(np.isinf(b[t]), nan, b[t])
            if kernel == "deque":
                rg._dispatch_composite_extreme_ratio_deque_update(
                    x, y, m["ring_a_raw"], m["ring_b_raw"], m["valid_a_ring"], m["valid_b_ring"], m["sum_a_ind"],
                    m["sum_b_ind"], m["nobs_a"], m["nobs_b"], *[m[k] for k in DEQUE_KEYS], out, 5, 4, pos, count,
                    t, code)
            elif kernel == "sorted":
                rg._dispatch_composite_extreme_ratio_sorted_update(
                    x, y, *[m[k] for k in ("ring_a", "ring_b", "valid_pair_ring", "ring_a_raw", "ring_b_raw",
                                           "valid_a_ring", "valid_b_ring", "sum_a", "sum_b", "sum_sq_a",
                                           "sum_sq_b", "sum_ab", "sum_a_ind", "sum_b_ind", "nobs_a", "nobs_b",
                                           "nobs_pair", *SORTED_KEYS)], out, 5, 4, pos, count, code)
            else:
                rg._dispatch_amgm_rank_delta_sorted_update(
                    x, y, *[m[k] for k in ("ring_a_raw", "ring_b_raw", "valid_a_ring", "valid_b_ring", "sum_a_ind",
                                           "sum_b_ind", "nobs_a", "nobs_b", *SORTED_KEYS)], out, 5, 4, pos, count)
            out[~(np.isfinite(out))] = nan
            np.testing.assert_array_equal(out, want[t], err_msg=f"{cls.__name__} {kernel} {t}")


@pytest.mark.parametrize("change,exc,msg", [
    (lambda a: a.pop("count"), TypeError, "missing required argument 'count'"),
    (lambda a: a.update(bogus=1), TypeError, "unexpected keyword argument 'bogus'"),
    (lambda a: a.update(a=[1.0, 2.0, 3.0]), TypeError, "numpy array"),
    (lambda a: a.update(ring_b=np.zeros((2, 3), np.float32)), ValueError, "float64"),
    (lambda a: a.update(nobs_b=np.zeros((1, 3), np.int64)), ValueError, "dimension"),
    (lambda a: a["sum_ab3"].setflags(write=False), ValueError, "writeable"),
    (lambda a: a.update(N="3"), TypeError, "integer"),
    (lambda a: a.update(N=2 ** 70), OverflowError, "N"),
    (lambda a: a.update(b=np.ones(2)), ValueError, "at least 3"),
    (lambda a: a.update(valid_a_ring=np.zeros((3, 3), np.uint8)), ValueError, r"shape \(2, 3\)"),
    (lambda a: a.update(pos=2), ValueError, r"pos 2 out of range \[0, 2\)"),
    (lambda a: a.update(count=3), ValueError, r"count 3 out of range \[0, 2\]"),
    (lambda a: a.update(W=0), ValueError, "W must lie"),
])
def test_kernel_refuses_bad_arguments_before_writing(change, exc, msg):
    args = evict_args()
    change(args)
    with pytest.raises(exc, match=msg):
        rg._dispatch_two_input_evict_insert(**args)
    assert not args["nobs_a"].any() and not args["ring_a_raw"].any()


def test_owscan_modes():
    for mode, want in [("min_ratio", 0.5), ("max_ratio", 0.75)]:
        op = rg.LongitudinalCovariance(3, 2)
        out = np.full(2, 7.0)
        for a, b in [([2.0, 1.0], [4.0, 1.0]), ([6.0, nan], [8.0, 1.0])]:
            assert rg._two_input_compute_owscan(op, [np.array(a), np.array(b)], out, 2, mode) == 0
        assert out[0] == want and np.isnan(out[1])
    a, b, _ = panel(14, T=20, N=4)
    for mode, cls in [("coskewness", rg.LongitudinalCoskewness), ("cokurtosis", rg.LongitudinalCokurtosis)]:
        op, want = rg.LongitudinalCovariance(5, 4), run(cls(5, 4), a, b)
        for t in range(20):
            out = np.empty(4)
            rg._two_input_compute_owscan(op, [np.where(np.isinf(a[t]), nan, a[t]),
                                              np.where(np.isinf(b[t]), nan, b[t])], out, 4, mode)
            out[~np.isfinite(out)] = nan
            np.testing.assert_array_equal(out, want[t])
    op, out = rg.LongitudinalCovariance(3, 2), np.full(2, 7.0)
    assert rg._two_input_compute_owscan(op, [np.ones(2), np.ones(2)], out, 2, "median") == 0
    assert out.tolist() == [7.0, 7.0] and op._head == 1
    with pytest.raises(ValueError, match="N 3 out of range"):
        rg._two_input_compute_owscan(op, [np.ones(2), np.ones(2)], out, 3, "coskewness")


@pytest.mark.parametrize("out, n, row, exc, msg", [
    (np.zeros(2, np.float32), 2, None, ValueError, "output_buf must be a C-contiguous float64"),
    ([0.0, 0.0], 2, None, TypeError, "output_buf must be a numpy array"),
    (np.zeros(1), 2, None, ValueError, "output_buf must have at least 2"),
    (np.zeros(2), 3, None, ValueError, r"N 3 out of range \[0, 2\]"),
    (np.zeros(2), -1, None, ValueError, r"N -1 out of range"),
    (np.zeros(2), 2, np.ones(1), ValueError, r"args\[1\] must have at least 2"),
])
def test_a_refused_owscan_call_inserts_nothing(out, n, row, exc, msg):
    op = rg.LongitudinalCoskewness(3, 2)
    stream(op, np.array([[1.0, 2.0]]), np.array([[3.0, 1.0]]))
    before = op.get_state()
    b = np.ones(2) if row is None else row
    with pytest.raises(exc, match=msg):
        rg._two_input_compute_owscan(op, [np.ones(2), b], out, n, "coskewness")
    same_state(op.get_state(), before)


def test_pair_statistics_and_the_regression_stat_method():
    op = rg.LongitudinalCovariance(4, 3)
    for a, b in [([1.0, 5.0, nan], [2.0, 1.0, 1.0]), ([3.0, nan, nan], [5.0, 2.0, 1.0]),
                 ([2.0, nan, nan], [3.0, 3.0, 1.0])]:
        op._evict_and_insert(np.array(a), np.array(b))
    mean_a, mean_b, var_a, var_b, cov, std_a, std_b = op._compute_stats()
    np.testing.assert_allclose([mean_a[0], mean_b[0], var_a[0], var_b[0], cov[0]], [2.0, 10 / 3, 1.0, 7 / 3, 1.5])
    assert (mean_a[1], mean_b[1]) == (5.0, 1.0) and np.isnan([var_a[1], cov[1], std_b[1]]).all()   # one pair
    assert (mean_a[2], mean_b[2]) == (0.0, 0.0) and np.isnan(cov[2])                              # none
    out = np.empty(3)
    cur = [np.array([2.0, 1.0, 1.0]), np.array([3.0, 1.0, 1.0])]
    got = []
    for code in range(9):
        assert op._compute_regression_stat(*cur, out, code) == 0
        got.append(out[0])
    np.testing.assert_allclose(got, [1.5, 0.981981, 9 / 14, -1 / 7, 25 / 14, 3 / 14, 27 / 28, 27 / 14, 1 / 14],
                               rtol=1e-6)
    op._compute_regression_stat(*cur, out, 9)
    assert np.isnan(out).all()


@pytest.mark.parametrize("code", [9, -1, 2 ** 31, -2 ** 31 - 1, 2 ** 32, 2 ** 63, -2 ** 70, np.int64(2 ** 40)])
def test_a_code_outside_the_nine_statistics_gives_nan_not_an_error(code):
    op = rg.LongitudinalCovariance(4, 2)
    for a, b in [([1.0, 2.0], [2.0, 1.0]), ([3.0, 5.0], [5.0, 2.0]), ([2.0, 4.0], [3.0, 3.0])]:
        op._evict_and_insert(np.array(a), np.array(b))
    cur = [np.array([2.0, 4.0]), np.array([3.0, 3.0])]
    out = np.zeros(2)
    assert op._compute_regression_stat(*cur, out, code) == 0 and np.isnan(out).all()
    out = np.zeros(2)
    assert rg._dispatch_regression_stat_output(*cur, op._sum_a, op._sum_b, op._sum_sq_a, op._sum_sq_b, op._sum_ab,
                                               op._nobs_pair, out, 2, code) == 0
    assert np.isnan(out).all()
    with pytest.raises(TypeError, match="stat_code must be an integer"):
        op._compute_regression_stat(*cur, out, 2.0)


# ------------------------------------------------------------ registry and references

def test_registry_and_schemas():
    assert NAMES == list(CLASSES)
    window = {"window": {"type": "int", "min": 1, "max": 10080}}
    assert rg._WINDOW_SCHEMA == window
    lag = {"type": "int", "min": 1, "max": 10080, "default": 10}
    assert rg._WINDOW_FWD_SCHEMA == {**window, "window_fwd": lag, "window_forward": lag}
    assert list(rg._WINDOW_FWD_SCHEMA) == ["window", "window_fwd", "window_forward"]
    assert list(rg._WINDOW_FWD_SCHEMA["window_fwd"]) == ["type", "min", "max", "default"]
    for name, row in REG.items():
        assert list(row) == ["factory", "schema", "arity"]
        forward = name == "longitudinal_forward_regression_y_est"
        assert row["schema"] is (rg._WINDOW_FWD_SCHEMA if forward else rg._WINDOW_SCHEMA)
        built = row["factory"](20, 8, scalar=1.0)
        assert type(built) is cls_of(name) and built.window == (10 if forward else 20) and built._n_alloc == 8
        assert row["arity"] == built.arity == (1 if name == "longitudinal_slope" else 2)
    cov = REG["longitudinal_covariance"]["factory"]
    for bad in [lambda: cov(20), lambda: cov(20, 8, 3), lambda: cov(20, 8, window=20),
                lambda: REG["longitudinal_forward_regression_y_est"]["factory"](20, 8, 1, 2, 3)]:
        with pytest.raises(TypeError):
            bad()
    fwd = REG["longitudinal_forward_regression_y_est"]["factory"]
    assert fwd(window=30, N_alloc=2, window_forward=3)._window_fwd == 3


def test_batch_reference_hands_data_through_and_loads_late(monkeypatch):
    op = rg.LongitudinalCoskewness(3, 2)
    seen, result = [], object()
    monkeypatch.setattr(refs, "longitudinal_coskewness_batch_reference", lambda *a: seen.append(a) or result)
    assert op.batch_reference(1, 2) is result
    assert seen == [(op, 1, 2)]
    monkeypatch.delattr(refs, "longitudinal_coskewness_batch_reference")
    with pytest.raises(ImportError, match="cannot import name 'longitudinal_coskewness_batch_reference'"):
        op.batch_reference(1, 2)
    monkeypatch.setitem(sys.modules, refs.__name__, None)
    fresh = rg.LongitudinalSlope(3, 2)
    assert run(fresh, np.ones((3, 2))).shape == (3, 2)
    with pytest.raises(ImportError):
        fresh.batch_reference(np.ones((3, 2)))


# ------------------------------------------------------------ through the evaluator and the store

def evaluate(registry, graph, a, b, universe, rows, states=None):
    from tallowmere.simulator_engine import formula_runner as fr
    ctx = fr.EvaluationContext((a[rows], b[rows]), {"close": 0, "open": 1}, universe=universe[rows],
                               registry=registry)
    return fr.evaluate(graph, ctx, states)


@pytest.mark.parametrize("name,params", [
    ("longitudinal_correlation", {"window": 6}),
    ("longitudinal_forward_regression_y_est", {"window": 8, "window_fwd": 3}),
    ("longitudinal_composite_max_ratio", {"window": 5}),
    ("longitudinal_amgm_order_delta", {"window": 4}),
    ("longitudinal_slope", {"window": 5}),
])
def test_evaluated_through_the_store_in_batches(name, params):
    from tallowmere.operator_vault import build_default_store
    kit = evaluator_kit()
    a, b, universe = panel(15, T=50)
    store = build_default_store("rotation").with_shape(N_alloc=a.shape[1])
    data = [kit.feat("close")] + ([kit.feat("open")] if REG[name]["arity"] == 2 else [])
    graph = kit.rot(name, *data, *[kit.lit("int", v) for v in params.values()])
    whole, _ = evaluate(store, graph, a, b, universe, slice(None))
    first, states = evaluate(store, graph, a, b, universe, slice(0, 23))
    second, _ = evaluate(store, graph, a, b, universe, slice(23, None), states)
    assert states["root"]["head"] == 23
    from tallowmere.simulator_engine import formula_runner as fr
    warm = fr._compute_graph_warmup_rows(graph, store)
    # The later batch blanks the warm-up rows its state's "count" does not
    # cover (the forward estimate counts its regression window of 5 < 7).
    assert_bits(np.vstack([first, second]), kit.batched_weights(whole, [0, 23, a.shape[0]], warm, [None, states]))
    inside = np.isfinite(universe) & (universe != 0)
    op = cls_of(name)(N_alloc=a.shape[1], **params)
    inputs = [np.where(inside, m, nan) for m in ((a,) if REG[name]["arity"] == 1 else (a, b))]
    want = getattr(refs, name + "_batch_reference")(op, *inputs, universe)
    np.testing.assert_array_equal(np.where(inside, whole, nan)[warm:], want[warm:])


@pytest.mark.parametrize("name", ["longitudinal_covariance", "longitudinal_composite_min_ratio",
                                  "longitudinal_forward_regression_y_est"])
def test_one_instance_stepped_from_four_threads_loses_no_step(name):
    # Wide rows keep the kernels running with the interpreter lock released.
    import threading
    N = 50_000
    op = make(name, 5, N, (2, None))
    rows = np.random.default_rng(1).standard_normal((4, N))
    ctx = type("Ctx", (), {"roster_veil": np.ones((1, N), np.uint8), "current_day_index": 0})()
    barrier = threading.Barrier(4)

    def work(k):
        barrier.wait()
        for _ in range(10):
            op(rows[k], rows[3 - k], context=ctx)
            op.get_state()
    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    state = op.get_state()
    assert state["head"] == 40 and state["count"] == op.window
    make(name, 5, N, (2, None)).set_state(state)      # flags, counts and deques still agree
