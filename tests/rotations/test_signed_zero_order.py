"""Which of two equal values a sorted statistic returns shows in its bits when
the two are 0.0 and -0.0: the rolling sorted windows put a new value before
the values equal to it and retire the first equal one, and a group's sort
keeps equal values in slot order. Panels of signed zeros, small integers and
missing values against plain definitions of those orders, to the bit."""

from __future__ import annotations

import math
import pathlib
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from collection_kit import row  # noqa: E402
from differential_kit import stream  # noqa: E402
from tallowmere.functions.rotations.collection import quantile as qu  # noqa: E402
from tallowmere.functions.rotations.longitudinal import deltas as dl  # noqa: E402
from tallowmere.functions.rotations.longitudinal import span_kernels as sk  # noqa: E402

VALUES = [0.0, -0.0, 1.0, -1.0, 2.0, math.nan]


def assert_bits(got, want):
    got, want = np.asarray(got, np.float64), np.asarray(want, np.float64)
    assert np.array_equal(np.isnan(got), np.isnan(want)), (got, want)
    assert got[~np.isnan(got)].tobytes() == want[~np.isnan(want)].tobytes(), (got, want)


def first_not_below(s, v):
    lo, hi = 0, len(s)
    while lo < hi:
        mid = (lo + hi) // 2
        if v > s[mid]:
            lo = mid + 1
        else:
            hi = mid
    return lo


def rolling_sorted(col, W, stat):
    """stat(sorted window, running sum, valid count, current value) per row,
    NaN where the current value is missing; the running sum adds on entry and
    subtracts on exit."""
    ring, s, out, total, n = [None] * W, [], [], 0.0, 0
    for t, v in enumerate(col):
        old = ring[t % W] if t >= W else None
        if old is not None:
            s.pop(first_not_below(s, old))
            total, n = total - old, n - 1
        ring[t % W] = None if math.isnan(v) else v
        if math.isnan(v):
            out.append(math.nan)
            continue
        s.insert(first_not_below(s, v), v)
        total, n = total + v, n + 1
        out.append(stat(s, total, n, v))
    return out


def middle(s):
    n = len(s)
    return s[n // 2] if n % 2 else (s[n // 2] + s[n // 2 - 1]) * 0.5


def deviation_rank(s, m, r):
    """The r-th smallest deviation from m: m - value below m, value - m from m
    up. Only the second kind can be a zero, and its zeros keep window order."""
    below = first_not_below(s, m)
    return sorted([m - v for v in s[:below]] + [v - m for v in s[below:]])[r]


def median_ad_mean(s, total, n, v):
    m = total / n
    k = len(s) // 2
    return deviation_rank(s, m, k) if len(s) % 2 else (deviation_rank(s, m, k - 1) + deviation_rank(s, m, k)) * 0.5


ROLLING = [
    (dl.LongitudinalMedianDelta, lambda s, total, n, v: v - middle(s)),
    (dl.LongitudinalMinDelta, lambda s, total, n, v: v - s[0]),
    (dl.LongitudinalMaxDelta, lambda s, total, n, v: v - s[-1]),
    (sk.LongitudinalMedianAdMean, median_ad_mean),
]


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("W", [1, 2, 3, 4, 7])
@pytest.mark.parametrize("cls, stat", ROLLING, ids=[c[0].__name__ for c in ROLLING])
def test_rolling_sorted_statistics_pick_zeros_in_window_order(cls, stat, W, seed):
    col = np.random.default_rng(seed).choice(VALUES, size=40)
    got = stream(lambda n, **p: cls(window=W, N_alloc=n), [col.reshape(-1, 1)], np.ones((40, 1))).ravel()
    assert_bits(got, rolling_sorted(col, W, stat))


def group_statistic(x, g, pick):
    """pick(values of the slot's group in slot order, stably sorted) for every
    slot with a value and a group id."""
    out = np.full(len(x), np.nan)
    for i in range(len(x)):
        if math.isnan(x[i]) or math.isnan(g[i]):
            continue
        out[i] = pick(sorted(x[k] for k in range(len(x)) if g[k] == g[i] and not math.isnan(x[k])))
    return out


def linear_at(q):
    def pick(s):
        p = (len(s) - 1) * q
        lo = math.floor(p)
        f = p - lo
        return s[0] if len(s) == 1 else (1 - f) * s[lo] + f * s[min(lo + 1, len(s) - 1)]
    return pick


def nearest_at(q):
    def pick(s):
        p = (len(s) - 1) * q
        lo = math.floor(p)
        f = p - lo
        r = lo if f < 0.5 else lo + 1 if f > 0.5 else lo + (lo % 2)
        return s[min(max(r, 0), len(s) - 1)]
    return pick


GROUPED = [(qu.CollectionMedian, {}, lambda s: s[0] if len(s) == 1 else middle(s))]
for _q in (0.0, 0.25, 0.5, 0.75, 1.0):
    GROUPED += [(qu.CollectionPercentileLinear, {"q": _q}, linear_at(_q)),
                (qu.CollectionPercentileNearest, {"q": _q}, nearest_at(_q))]


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("cls, params, pick", GROUPED, ids=[f"{c[0].__name__}{c[1]}" for c in GROUPED])
def test_group_order_statistics_pick_zeros_in_slot_order(cls, params, pick, seed):
    rng = np.random.default_rng(seed)
    for _ in range(40):
        N = int(rng.integers(1, 10))
        x = rng.choice(VALUES, size=N)
        g = rng.choice([0.0, -0.0, 1.0, -1.0, math.nan], size=N)
        assert_bits(row(cls(N_alloc=N, **params), x, g), group_statistic(x, g, pick))


# ------------------------------------------------------------ whole-matrix references

def zero_panel(seed, T, N):
    """Signed zeros, small integers and missing values, half the slots only
    zeros of both signs and gaps, so the sorted windows hold both zeros."""
    rng = np.random.default_rng(seed)
    x = rng.choice(VALUES, size=(T, N))
    x[:, : N // 2] = rng.choice([0.0, -0.0, -0.0, math.nan], size=(T, N // 2))
    return x


def _ordering_operators():
    from tallowmere.functions.rotations.longitudinal import change_tallies as ct
    from tallowmere.functions.rotations.longitudinal import dual_span as ds
    from tallowmere.functions.rotations.longitudinal import quantile as lq
    from tallowmere.functions.rotations.longitudinal import regression as rg

    cases = []
    for name in ("longitudinal_median", "longitudinal_rank"):
        cases.append((lq.QUANTILE_ROTATIONS, name, {}, 1))
    for name in ("longitudinal_quantile_linear", "longitudinal_quantile_nearest"):
        cases += [(lq.QUANTILE_ROTATIONS, name, {"quantile": q}, 1) for q in (0.0, 0.3, 0.5, 1.0)]
    for name in ("median", "min", "max", "mean_median", "min_mean", "max_mean", "min_median", "max_median"):
        cases += [(ds.DUAL_SPAN_ROTATIONS, f"longitudinal_dual_span_delta_{name}", {"window2": w2}, 1)
                  for w2 in (1, 3)]
    for name in ("median_ad_mean", "median_ad_median", "min_ratio", "max_ratio", "median_ratio",
                 "max_min_range", "min_median_range", "median_max_range", "median_mean_range",
                 "min_max_sum_delta_input_range"):
        cases.append((sk.OW_ROTATIONS, f"longitudinal_{name}", {}, 1))
    for name in ("min", "max", "median"):
        cases.append((ct.CHANGE_TALLIES_ROTATIONS, f"longitudinal_pct_change_{name}", {}, 1))
    for name in ("min", "max"):
        cases.append((rg.REGRESSION_ROTATIONS, f"longitudinal_composite_{name}_ratio", {}, 2))
    return cases


ORDERING = _ordering_operators()


@pytest.mark.parametrize("W, T", [(1, 30), (3, 40), (5, 40), (70, 200)])
@pytest.mark.parametrize("registry, name, params, arity", ORDERING,
                         ids=[f"{c[1]}{c[2] or ''}" for c in ORDERING])
def test_window_references_give_the_operators_signed_zeros(registry, name, params, arity, W, T):
    """The whole-matrix reference against the row loop, zero signs included:
    a sort of each window may order 0.0 and -0.0 either way, the operators'
    windows (and deques) order them by their insertions and removals."""
    mats = [zero_panel(10 * W + k, T, 6) for k in range(arity)]
    make = registry[name]["factory"]
    got = stream(lambda n: make(W, n, **params), mats, np.ones((T, 6)))
    assert_bits(got, make(W, 6, **params).batch_reference(*mats))


@pytest.mark.parametrize("family", ["latitudinal", "collection"])
@pytest.mark.parametrize("seed", range(3))
def test_minmax_resize_reference_takes_the_first_extreme_zero(family, seed):
    """The row's minimum and maximum are the first met in slot order, so a
    -0.0 before a 0.0 is the minimum and the 0.0 rescales to 0.0."""
    import importlib

    mod = importlib.import_module(f"tallowmere.functions.rotations.{family}.normalize")
    cls = getattr(mod, f"{family.capitalize()}MinmaxResize")
    x = zero_panel(seed, 30, 9)
    x[:, -1] = np.where(np.arange(30) % 2, 1.0, -1.0)          # a range to rescale by
    x[0, :3] = [-0.0, 0.0, 2.0]
    mats = [x] + ([np.where(np.arange(9) % 3 == 0, 1.0, 0.0) * np.ones((30, 1))] if family == "collection" else [])
    op = cls(N_alloc=9)
    got = stream(lambda n: cls(N_alloc=n), mats, np.ones((30, 9)))
    assert_bits(got, op.batch_reference(*mats))
