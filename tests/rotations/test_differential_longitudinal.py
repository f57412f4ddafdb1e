"""Longitudinal rotations against their definitions over seeded panels
(differential_kit): windows of 1, filling and sliding, longer than the rows
seen; row by row, across a state round trip and in both evaluator lanes."""

from __future__ import annotations

import math
import pathlib
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from differential_kit import check, panel, rolling  # noqa: E402
from tallowmere.functions.rotations.event import trade as tr  # noqa: E402
from tallowmere.functions.rotations.longitudinal import accumulators as ac  # noqa: E402
from tallowmere.functions.rotations.longitudinal import change_tallies as ct  # noqa: E402
from tallowmere.functions.rotations.longitudinal import deep_cumulants as dc  # noqa: E402
from tallowmere.functions.rotations.longitudinal import deltas as dl  # noqa: E402
from tallowmere.functions.rotations.longitudinal import deques as dq  # noqa: E402
from tallowmere.functions.rotations.longitudinal import decay_blend as db  # noqa: E402
from tallowmere.functions.rotations.longitudinal import dual_span as ds  # noqa: E402
from tallowmere.functions.rotations.longitudinal import limits as lm  # noqa: E402
from tallowmere.functions.rotations.longitudinal import logarithmic as lg  # noqa: E402
from tallowmere.functions.rotations.longitudinal import regression as rg  # noqa: E402
from tallowmere.functions.rotations.longitudinal import scaled_average as sa  # noqa: E402
from tallowmere.functions.rotations.longitudinal import shifts as sh  # noqa: E402
from tallowmere.functions.rotations.longitudinal import span_kernels as sk  # noqa: E402
from tallowmere.functions.rotations.longitudinal import ticks as tk  # noqa: E402

WINDOWS = [1, 2, 3, 7, 40, 60]   # 40: the panel's rows
SEEDS = [0, 1]


def nz(a, b):
    return a / b if b != 0 else np.nan


def med(v):
    return float(np.median(v))


def mean(v):
    return v.sum() / len(v)


def sample_std(v):
    """From the sums, as the running forms take it: (Σx² − (n·m)·m) / (n − 1), floored at 0."""
    n = len(v)
    if n < 2:
        return np.nan
    m = v.sum() / n
    return math.sqrt(max(((v * v).sum() - (n * m) * m) / (n - 1), 0.0))


def windowed(cls, W, stat, rtol=1e-7, units=False, **extra):
    return cls, {"window": W, **extra}, lambda x: rolling(x, W, stat), rtol, units


def run(case, seed):
    cls, params, definition, rtol, units = case
    x, universe = panel(seed)
    check(lambda n, **p: cls(N_alloc=n, **p), params, definition, [x], universe, rtol, units)


# ------------------------------------------------------------------ accumulators

def _std_family(f):
    def stat(v, c):
        if len(v) < 2:
            return np.nan
        n = len(v)
        m = v.sum() / n
        var = max(((v * v).sum() - (n * m) * m) / (n - 1), 0.0)
        return f(m, var, math.sqrt(var), c)
    return stat


def _pos(a, b):
    return a / b if b > 0 else np.nan


ACCUMULATORS = {
    "LongitudinalSum": (lambda v, c: v.sum(), True, {}),
    "LongitudinalMean": (lambda v, c: mean(v), True, {}),
    "LongitudinalSumDivideScalar": (lambda v, c: v.sum() / -2.5, True, {"scalar": -2.5}),
    "LongitudinalStd": (_std_family(lambda m, var, sd, c: sd if sd > 0 else np.nan), False, {}),
    "LongitudinalZscore": (_std_family(lambda m, var, sd, c: _pos(c - m, sd)), False, {}),
    "LongitudinalTstat": (_std_family(lambda m, var, sd, c: _pos(m, sd)), False, {}),
    "LongitudinalMeanOverVar": (_std_family(lambda m, var, sd, c: _pos(m, var)), False, {}),
    "LongitudinalInverseStd": (_std_family(lambda m, var, sd, c: _pos(1.0, sd)), False, {}),
}


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("W", WINDOWS)
@pytest.mark.parametrize("name", list(ACCUMULATORS))
def test_accumulators_follow_their_definitions(name, W, seed):
    stat, units, extra = ACCUMULATORS[name]
    run(windowed(getattr(ac, name), W, stat, 1e-6, units, **extra), seed)


# ----------------------------------------------------------------------- deltas

def _lookback(W, f):
    def definition(x):
        out = np.full(x.shape, np.nan)
        with np.errstate(all="ignore"):
            out[W:] = np.where(np.isnan(x[W:]) | np.isnan(x[:-W]), np.nan, f(x[W:], x[:-W])) if W < len(x) else np.nan
        return out
    return definition


def _log_return(c, o):
    r = c / o
    return np.where((o == 0) | (c == 0), np.nan, np.where(r > 0, np.log(np.abs(r)), -np.log(np.abs(r))))


def _signed_log1p(c, o):
    d = c - o
    return np.where(d > 0, np.log1p(np.abs(d)), np.where(d < 0, -np.log1p(np.abs(d)), 0.0))


LOOKBACK = {
    "LongitudinalPctChange": lambda c, o: np.where(o != 0, (c - o) / o, np.nan),
    "LongitudinalDifference": lambda c, o: c - o,
    "LongitudinalLogReturn": _log_return,
    "LongitudinalLog1pAbsDiff": lambda c, o: np.log1p(np.abs(c - o)),
    "LongitudinalSignedLog1pDiff": _signed_log1p,
}
WINDOW_DELTAS = {
    "LongitudinalMeanDelta": (lambda v, c: c - mean(v), True),
    "LongitudinalMinDelta": (lambda v, c: c - v.min(), False),
    "LongitudinalMaxDelta": (lambda v, c: c - v.max(), False),
    "LongitudinalMedianDelta": (lambda v, c: c - med(v), False),
}


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("W", WINDOWS)
@pytest.mark.parametrize("name", list(LOOKBACK) + list(WINDOW_DELTAS))
def test_deltas_follow_their_definitions(name, W, seed):
    cls = getattr(dl, name)
    if name in LOOKBACK:
        run((cls, {"window": W}, _lookback(W, LOOKBACK[name]), 1e-12, False), seed)
    else:
        stat, units = WINDOW_DELTAS[name]
        run(windowed(cls, W, stat, 1e-9, units), seed)


# ----------------------------------------------------------------------- deques

def _extreme_steps(W, f):
    """f(t, step of the latest window minimum, step of the latest window maximum)."""
    def definition(x):
        out = np.full(x.shape, np.nan)
        for t in range(x.shape[0]):
            lo = max(0, t - W + 1)
            for i in range(x.shape[1]):
                if np.isnan(x[t, i]):
                    continue
                seg = x[lo:t + 1, i]
                steps = np.arange(lo, t + 1)[~np.isnan(seg)]
                v = seg[~np.isnan(seg)]
                out[t, i] = f(t, steps[np.flatnonzero(v == v.min())[-1]], steps[np.flatnonzero(v == v.max())[-1]])
        return out
    return definition


def _rescaled(v, c):
    return (c - v.min()) / (v.max() - v.min()) if v.max() != v.min() else np.nan


DEQUES = {
    "LongitudinalMin": lambda W: lambda x: rolling(x, W, lambda v, c: v.min()),
    "LongitudinalMax": lambda W: lambda x: rolling(x, W, lambda v, c: v.max()),
    "LongitudinalDrawdown": lambda W: lambda x: rolling(x, W, lambda v, c: nz(c - v.max(), v.max())),
    "LongitudinalMinmaxResize": lambda W: lambda x: rolling(x, W, _rescaled),
    "LongitudinalSignedMinmaxResize": lambda W: lambda x: rolling(x, W, lambda v, c: 2 * _rescaled(v, c) - 1),
    "LongitudinalArgminDistance": lambda W: _extreme_steps(W, lambda t, a, b: t - a),
    "LongitudinalArgmaxDistance": lambda W: _extreme_steps(W, lambda t, a, b: t - b),
    "LongitudinalMinmaxPositionRatio": lambda W: _extreme_steps(W, lambda t, a, b: (t - a + 1) / (t - b + 1)),
    "LongitudinalMinmaxPositionDelta": lambda W: _extreme_steps(W, lambda t, a, b: float(b - a)),
}


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("W", WINDOWS)
@pytest.mark.parametrize("name", list(DEQUES))
def test_deques_follow_their_definitions(name, W, seed):
    run((getattr(dq, name), {"window": W}, DEQUES[name](W), 0.0, False), seed)


# ---------------------------------------------------------------- deep cumulants

def _skew(v, standardised):
    n = len(v)
    if n < 3:
        return np.nan
    s1, s2, s3 = v.sum(), (v * v).sum(), ((v * v) * v).sum()
    m = s1 / n
    m2 = s2 / n - m * m
    if not m2 > 0:
        return np.nan
    m3 = (s3 / n - ((3.0 * m) * s2) / n) + ((2.0 * m) * m) * m
    s = m3 / (m2 * math.sqrt(m2))
    return s / math.sqrt(6.0 / n) if standardised else s


def _kurt(v, standardised):
    n = len(v)
    if n < 4:
        return np.nan
    s1, s2, s3, s4 = v.sum(), (v * v).sum(), ((v * v) * v).sum(), (v * ((v * v) * v)).sum()
    m = s1 / n
    m2 = s2 / n - m * m
    if not m2 > 0:
        return np.nan
    m4 = max(s4 / n - ((4.0 * m) * s3) / n + (((6.0 * m) * m) * s2) / n - (((3.0 * m) * m) * m) * m, 0.0)
    k = m4 / (m2 * m2) - 3.0
    return k / math.sqrt(24.0 / n) if standardised else k


def _moment(k):
    def stat(v, c):
        n = len(v)
        if n < max(k + 1, 2):
            return np.nan
        m = v.sum() / n
        if k == 2:
            return max((v ** 2.0).sum() / n - m * m, 0.0)
        return np.power(v - m, float(k)).sum() / n
    return stat


CUMULANTS = [
    ("LongitudinalSkewness", {}, lambda v, c: _skew(v, False)),
    ("LongitudinalStdSkewness", {}, lambda v, c: _skew(v, True)),
    ("LongitudinalKurtosis", {}, lambda v, c: _kurt(v, False)),
    ("LongitudinalStdKurtosis", {}, lambda v, c: _kurt(v, True)),
] + [("LongitudinalMoment", {"k": k}, _moment(k)) for k in (1, 2, 3, 4)]


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("W", WINDOWS + [4])
@pytest.mark.parametrize("name, extra, stat", CUMULANTS, ids=[f"{c[0]}{c[1]}" for c in CUMULANTS])
def test_deep_cumulants_follow_their_definitions(name, extra, stat, W, seed):
    # The first moment about the mean is rounding alone, in the input's units.
    run(windowed(getattr(dc, name), W, stat, 1e-6, extra.get("k") == 1, **extra), seed)


# ---------------------------------------------------------------- change tallies

def _changes(x, W):
    p = np.full(x.shape, np.nan)
    if W < len(x):
        with np.errstate(all="ignore"):
            p[W:] = np.where(x[:-W] != 0, (x[W:] - x[:-W]) / x[:-W], np.nan)
    return p


def _change_std(v):
    d = sample_std(v)
    return np.nan if d == 0 else d


CHANGE_TALLIES = {
    "LongitudinalPctChangeMean": mean,
    "LongitudinalPctChangeStd": _change_std,
    "LongitudinalPctChangeMin": lambda v: v.min(),
    "LongitudinalPctChangeMax": lambda v: v.max(),
    "LongitudinalPctChangeMedian": med,
}


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("W", WINDOWS + [19])
@pytest.mark.parametrize("name", list(CHANGE_TALLIES))
def test_change_tallies_follow_their_definitions(name, W, seed):
    f = CHANGE_TALLIES[name]
    run((getattr(ct, name), {"window": W}, lambda x: rolling(_changes(x, W), W, lambda v, c: f(v)), 1e-6, False), seed)


# ------------------------------------------------------------------ span kernels

SPAN_KERNELS = {
    "LongitudinalMeanAdMean": (lambda v, c: np.mean(np.abs(v - mean(v))), False),
    "LongitudinalMeanAdMedian": (lambda v, c: np.mean(np.abs(v - med(v))), False),
    "LongitudinalMedianAdMean": (lambda v, c: med(np.abs(v - mean(v))), False),
    "LongitudinalMedianAdMedian": (lambda v, c: med(np.abs(v - med(v))), False),
    "LongitudinalAbsDivMeanRatio": (lambda v, c: abs(c) / np.mean(np.abs(v)), False),
    "LongitudinalMeanRatio": (lambda v, c: c / mean(v), False),
    "LongitudinalMinRatio": (lambda v, c: c / v.min(), False),
    "LongitudinalMaxRatio": (lambda v, c: c / v.max(), False),
    "LongitudinalSumRatio": (lambda v, c: c / v.sum(), False),
    "LongitudinalMedianRatio": (lambda v, c: c / med(v), False),
    "LongitudinalStdRatio": (lambda v, c: c / sample_std(v), False),
    "LongitudinalMaxMinRange": (lambda v, c: v.max() - v.min(), True),
    "LongitudinalMeanMaxRange": (lambda v, c: mean(v) - v.max(), True),
    "LongitudinalMeanMinRange": (lambda v, c: mean(v) - v.min(), True),
    "LongitudinalMinMedianRange": (lambda v, c: v.min() - med(v), True),
    "LongitudinalMedianMaxRange": (lambda v, c: med(v) - v.max(), True),
    "LongitudinalMedianMeanRange": (lambda v, c: med(v) - mean(v), True),
    "LongitudinalMeanDeltaMaxMinRange": (lambda v, c: mean(v) - (v.max() - v.min()) * 0.5, True),
    "LongitudinalMinMaxSumDeltaInputRange": (lambda v, c: (v.min() + v.max()) - 0.5 * c, True),
}


def _change_tracking(W, kind):
    def definition(x):
        out = np.full(x.shape, np.nan)
        for i in range(x.shape[1]):
            prev, before, at, since = np.nan, np.nan, -1, 0
            for t in range(x.shape[0]):
                v = x[t, i]
                if not np.isnan(v):
                    if np.isnan(prev):
                        since += 1
                    elif v != prev:
                        before, at, since = prev, t, 0
                    else:
                        since += 1
                    prev = v
                if np.isnan(v) or at < 0 or t - at >= W:
                    continue
                out[t, i] = {"value": before, "steps": float(since), "delta": v - before}[kind]
        return out
    return definition


CHANGE_TRACKING = {"LongitudinalPrevChangeValue": "value", "LongitudinalTimestepsFromPrevChange": "steps",
                   "LongitudinalPrevChangeDelta": "delta"}


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("W", WINDOWS)
@pytest.mark.parametrize("name", list(SPAN_KERNELS) + list(CHANGE_TRACKING))
def test_span_kernels_follow_their_definitions(name, W, seed):
    cls = getattr(sk, name)
    if name in CHANGE_TRACKING:
        run((cls, {"window": W}, _change_tracking(W, CHANGE_TRACKING[name]), 0.0, False), seed)
    else:
        stat, units = SPAN_KERNELS[name]
        run(windowed(cls, W, stat, 1e-7, units), seed)


# ------------------------------------------------------------------------ ticks

def _recorded(W, change, out_fn):
    """change(previous row's input, input) per row from the second on (None:
    nothing recorded); out_fn(the window's recorded changes)."""
    def definition(x):
        out = np.full(x.shape, np.nan)
        for i in range(x.shape[1]):
            ch = [None] + [change(x[t - 1, i], x[t, i]) for t in range(1, x.shape[0])]
            for t in range(x.shape[0]):
                if not np.isnan(x[t, i]):
                    rec = [c for c in ch[max(0, t - W + 1):t + 1] if c is not None]
                    with np.errstate(all="ignore"):
                        out[t, i] = out_fn(rec)
        return out
    return definition


def _delta(p, x):
    d = x - p
    return None if np.isnan(d) else d


def _counts(f):
    return lambda rec: f(sum(d > 0 for d in rec), sum(d < 0 for d in rec)) if rec else np.nan


def _relative(p, x):
    return None if (np.isnan(x) or np.isnan(p) or p == 0) else (x - p) / p


def _rsi(rec):
    gains, losses = [d for d in rec if d > 0], [-d for d in rec if d < 0]
    if not gains or not losses:
        return np.nan
    ml = sum(losses) / len(losses)
    return 100 - 100 / ((sum(gains) / len(gains)) / ml + 1) if ml > 0 else np.nan


def _turnover_change(p, x):
    c, q = (0.0 if np.isnan(x) else x), (0.0 if np.isnan(p) else p)
    if q == 0:
        return np.nan if c - q == 0 else np.inf
    return abs(c - q) / abs(q)


def _turnover(rec):
    if not rec or any(np.isnan(d) for d in rec):
        return np.nan
    return np.inf if any(np.isinf(d) for d in rec) else sum(rec) / len(rec)


def _shares(W, code):
    """The window's tick counts over its valid values, or its value sums
    chosen by the sign of the current value."""
    def definition(x):
        out = np.full(x.shape, np.nan)
        for i in range(x.shape[1]):
            for t in range(x.shape[0]):
                v = x[t, i]
                if np.isnan(v):
                    continue
                lo = max(0, t - W + 1)
                seg = x[lo:t + 1, i]
                n = int((~np.isnan(seg)).sum())
                ch = [d for d in (x[s, i] - x[s - 1, i] for s in range(max(lo, 1), t + 1)) if not np.isnan(d)]
                up, down = sum(d > 0 for d in ch), sum(d < 0 for d in ch)
                S, A = np.nansum(seg), np.nansum(np.abs(seg))
                su, sd = (S if v > 0 else 0.0), (A if v < 0 else 0.0)
                with np.errstate(all="ignore"):
                    if code <= 2:
                        out[t, i] = [up / n, down / n, (up - down) / n][code] if ch else np.nan
                    else:
                        out[t, i] = [np.float64(su) / A, np.float64(sd) / A, np.float64(su) / sd, su - sd,
                                     np.float64(su - sd) / A][code - 3]
        return out
    return definition


def _nulls(W):
    def definition(x):
        out = np.full(x.shape, np.nan)
        for t in range(x.shape[0]):
            out[t] = np.where(np.isnan(x[t]), np.nan, np.isnan(x[max(0, t - W + 1):t + 1]).sum(axis=0))
        return out
    return definition


TICKS = {
    "LongitudinalCountUpticks": (lambda W: _recorded(W, _delta, _counts(lambda u, d: u)), False),
    "LongitudinalCountDownticks": (lambda W: _recorded(W, _delta, _counts(lambda u, d: d)), False),
    "LongitudinalCountNettick": (lambda W: _recorded(W, _delta, _counts(lambda u, d: u - d)), False),
    "LongitudinalCountRatiotick": (lambda W: _recorded(W, _delta, _counts(lambda u, d: u / d if d else np.nan)), False),
    "LongitudinalRsi": (lambda W: _recorded(W, _relative, _rsi), False),
    "LongitudinalTurnoverRate": (lambda W: _recorded(W, _turnover_change, _turnover), False),
    "LongitudinalNullsSum": (_nulls, False),
}
for _code, _name in enumerate(["CountUpticksPct", "CountDownticksPct", "CountNettickPct", "SumUpticksPct",
                               "SumDownticksPct", "SumRatiotick", "SumNettick", "SumNettickPct"]):
    TICKS["Longitudinal" + _name] = (lambda W, code=_code: _shares(W, code), _code >= 6)


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("W", WINDOWS)
@pytest.mark.parametrize("name", list(TICKS))
def test_ticks_follow_their_definitions(name, W, seed):
    definition, units = TICKS[name]
    run((getattr(tk, name), {"window": W}, definition(W), 1e-7, units), seed)


# ------------------------------------------------------ shifts, fills, products

def _shift(W):
    def definition(x):
        out = np.full(x.shape, np.nan)
        out[W:] = x[:-W] if W < len(x) else x[:0]
        return out
    return definition


def _ffill(W):
    def definition(x):
        out = np.full(x.shape, np.nan)
        for i in range(x.shape[1]):
            last, gap = np.nan, 0
            for t in range(x.shape[0]):
                if not np.isnan(x[t, i]):
                    last, gap = x[t, i], 0
                    out[t, i] = last
                elif not np.isnan(last) and gap < W:
                    out[t, i] = last
                    gap += 1
        return out
    return definition


def _product(geometric):
    def stat(v, c):
        if c <= 0:
            return np.nan
        if (v == 0).any():
            return 0.0
        logs = np.log(np.abs(v)).sum()
        sign = -1.0 if int((v < 0).sum()) % 2 else 1.0
        return sign * np.exp(logs / len(v) if geometric else logs)
    return stat


SHIFTS = {
    "LongitudinalShift": (sh, _shift),
    "LongitudinalFfill": (sh, _ffill),
    "LongitudinalFillMean": (sh, lambda W: lambda x: x),
    "LongitudinalFillMedian": (sh, lambda W: lambda x: x),
    "LongitudinalProduct": (lg, lambda W: lambda x: rolling(x, W, _product(False))),
    "LongitudinalGeoMean": (lg, lambda W: lambda x: rolling(x, W, _product(True))),
}


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("W", WINDOWS)
@pytest.mark.parametrize("name", list(SHIFTS))
def test_shifts_and_products_follow_their_definitions(name, W, seed):
    module, definition = SHIFTS[name]
    run((getattr(module, name), {"window": W}, definition(W), 1e-9, False), seed)


# ----------------------------------------------------------------------- limits

def _per_slot(step):
    def definition(x):
        out = np.full(x.shape, np.nan)
        for i in range(x.shape[1]):
            state = {}
            for t in range(x.shape[0]):
                with np.errstate(all="ignore"):
                    out[t, i] = step(state, x[t, i])
        return out
    return definition


def _band(L, target, stepped):
    def step(st, v):
        missing, v = np.isnan(v), (0.0 if np.isnan(v) else v)
        if not st:
            st.update(i=v, o=v)
            return np.nan if missing else v
        r = st["i"] if target else st["o"]
        r = 0.0 if np.isnan(r) else r
        if r != 0:
            rel = (v - r) / r
            inside, outward = (not np.isnan(rel)) and abs(rel) <= L, rel > 0
        else:
            inside, outward = v != 0 and L == math.inf, v > 0
        y = r if inside else (v if not stepped else (r * (1 + L) if outward else r * (1 - L)))
        st.update(i=v, o=y)
        return np.nan if missing else y
    return step


def _rate(bound, change, target):
    def step(st, v):
        missing, v = np.isnan(v), (0.0 if np.isnan(v) else v)
        if not st:
            st.update(i=v, o=v)
            return np.nan if missing else v
        r = st["i"] if target else st["o"]
        r = 0.0 if np.isnan(r) else r
        q = (v - r) / r if r != 0 else (math.copysign(math.inf, v) if v != 0 else np.nan)
        limited = not np.isnan(q) and abs(q) > bound
        y = (r * (1 + change) if q > 0 else r * (1 - change)) if limited else v
        st.update(i=v, o=y)
        return np.nan if missing else y
    return step


def _sign_absolute(L):
    def step(st, v):
        if np.isnan(v):
            return np.nan
        if not st:
            st["o"] = v
            return v
        p = st["o"]
        y = (p if abs(v - p) <= L else v) if not np.isnan(p) else (np.nan if abs(v) <= L else v)
        st["o"] = y
        return y
    return step


def _lag_blend(a):
    def step(st, v):
        if np.isnan(v):
            st["p"] = 0.0
            return np.nan
        y = (1 - a) * st["p"] + a * v if "p" in st else np.nan
        st["p"] = v
        return y
    return step


def _per_slot_of_two(step):
    def definition(a, b):
        out = np.full(a.shape, np.nan)
        for i in range(a.shape[1]):
            state = {}
            for t in range(a.shape[0]):
                with np.errstate(all="ignore"):
                    out[t, i] = step(state, a[t, i], b[t, i])
        return out
    return definition


def _dependent(L, stepped, target, rate=None):
    """b's relative move decides: held (calm) or passed/stepped; with `rate`
    (bound, change) a move beyond the bound steps, the rest passes a."""
    def step(st, a, b):
        missing = np.isnan(a) or np.isnan(b)
        a, b = (0.0 if np.isnan(a) else a), (0.0 if np.isnan(b) else b)
        if not st:
            h = a
        else:
            base = st["a"] if target else st["o"]
            base = 0.0 if np.isnan(base) else base
            p = st["b"]
            r = (b - p) / p if p != 0 else (math.copysign(math.inf, b) if b != 0 else np.nan)
            rising = r > 0
            if rate is None:
                calm = (L >= abs(r)) if p != 0 else (b != 0 and L == math.inf)
                h = base if calm else (a if not stepped else base * ((1 + L) if rising else (1 - L)))
            else:
                bound, change = rate
                limited = (abs(r) > bound) if p != 0 else (b != 0 and math.isfinite(bound))
                h = base * ((1 + change) if rising else (1 - change)) if limited else a
        st.update(a=a, b=b, o=h)
        return np.nan if missing else h
    return step


def _bucket_blend(a, m, K, c=None):
    """The weight of the current value runs from a at bucket 0 to m at K - 1,
    on a line or (c) a curve of base c; buckets below 1 pass the value."""
    def step(st, v, k):
        if np.isnan(v):
            st["p"] = 0.0
            return np.nan
        if "p" not in st:
            st["p"] = v
            return np.nan
        p, st["p"] = st["p"], v
        if np.isnan(k):
            return np.nan
        if k < 1:
            return v
        if K < 2 or (c is not None and (c <= 0 or 1 - 1 / c == 0)):
            w = a
        elif c is None:
            w = a + (m - a) * k / (K - 1)
        else:
            w = m + (a - m) * (1 - (1 - math.exp(-(math.log(c) / (K - 1)) * k)) / (1 - 1 / c))
        return (1 - w) * p + w * v
    return step


def _buckets(seed, shape):
    rng = np.random.default_rng(seed)
    b = rng.choice([1.0, 2.0, 3.0, 4.0, 2.5, 0.5, np.nan, 0.0], size=shape, p=[0.2, 0.2, 0.2, 0.15, 0.1, 0.05, 0.05, 0.05])
    b[5], b[6], b[7, 0] = np.nan, 3.0, 11.0
    return b


LIMITS = []
for _L in (0.0, 0.05, 1.0, math.inf):
    LIMITS += [("LongitudinalLimit", {"limit": _L}, _band(_L, False, False), 1),
               ("LongitudinalLimitChange", {"limit": _L}, _band(_L, False, True), 1),
               ("LongitudinalLimitTarget", {"limit": _L}, _band(_L, True, False), 1),
               ("LongitudinalLimitChangeTarget", {"limit": _L, "bound": 0.5}, _band(_L, True, True), 1),
               ("LongitudinalLimitChangeSignAbsolute", {"limit": _L}, _sign_absolute(_L), 1),
               ("LongitudinalLimitDependent", {"limit": _L}, _dependent(_L, False, False), "b"),
               ("LongitudinalLimitDependentChange", {"limit": _L}, _dependent(_L, True, False), "b"),
               ("LongitudinalLimitDependentTarget", {"limit": _L}, _dependent(_L, False, True), "b"),
               ("LongitudinalLimitDependentChangeTarget", {"limit": _L, "bound": 2.0}, _dependent(_L, True, True), "b")]
for _b, _c in ((0.1, 0.5), (0.0, 1.5), (math.inf, 0.3)):
    LIMITS += [("LongitudinalRateLimited", {"bound": _b, "change": _c}, _rate(_b, _c, False), 1),
               ("LongitudinalRateLimitedTarget", {"bound": _b, "change": _c}, _rate(_b, _c, True), 1),
               ("LongitudinalRateLimitedDependent", {"bound": _b, "change": _c},
                _dependent(0, False, False, (_b, _c)), "b"),
               ("LongitudinalRateLimitedDependentTarget", {"bound": _b, "change": _c},
                _dependent(0, False, True, (_b, _c)), "b")]
LIMITS += [("LongitudinalLagBlend", {"factor": _a}, _lag_blend(_a), 1) for _a in (0.0, 0.3, 1.0)]
for _a, _m, _K in ((0.5, 0.1, 10), (0.5, 0.1, 1), (0.9, 0.2, 4)):
    LIMITS += [("LongitudinalBucketLinearLagBlend", {"factor": _a, "factor_min": _m, "bucket_count": _K},
                _bucket_blend(_a, _m, _K), "buckets")]
    LIMITS += [("LongitudinalBucketExpLagBlend", {"factor": _a, "factor_min": _m, "scaling_factor": _c, "bucket_count": _K},
                _bucket_blend(_a, _m, _K, _c), "buckets") for _c in (2.0, 0.5, 1.0, 0.0)]


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("name, extra, step, second", LIMITS, ids=[f"{c[0]}{c[1]}" for c in LIMITS])
def test_limits_follow_their_definitions(name, extra, step, second, seed):
    x, universe = panel(seed)
    if second == 1:
        mats, definition = [x], _per_slot(step)
    else:
        other = panel(seed + 3)[0] if second == "b" else _buckets(seed, x.shape)
        mats, definition = [x, other], _per_slot_of_two(step)
    check(lambda n, **p: getattr(lm, name)(N_alloc=n, **p), {"window": 5, **extra}, definition, mats, universe, 1e-12)


# ------------------------------------------------ weighted and decayed averages

def _linear_weights(W):
    """Weight W − k for the value k rows back, over the valid values."""
    def definition(x):
        out = np.full(x.shape, np.nan)
        for t in range(x.shape[0]):
            for i in range(x.shape[1]):
                if np.isnan(x[t, i]):
                    continue
                num = den = 0.0
                for k in range(min(W, t + 1)):
                    if not np.isnan(x[t - k, i]):
                        num, den = num + (W - k) * x[t - k, i], den + (W - k)
                out[t, i] = num / den
        return out
    return definition


def _half_away(v):
    return math.floor(v + 0.5) if v >= 0 else -math.floor(-v + 0.5)


def _bucket_average(W, wmin, s=None):
    """Each row's buckets set each value's own window, from W at bucket 0 to
    wmin at the row's largest bucket K, on a line or (s) a curve of base s;
    weights o − k over the last min(history, o) rows. A row whose buckets
    fall outside 1 to N passes its values through."""
    def definition(x, bk):
        T, N = x.shape
        out = np.full(x.shape, np.nan)
        history = np.zeros(N, int)
        for t in range(T):
            present = bk[t][~np.isnan(bk[t])]
            usable = len(present) and present.min() >= 1.0 and present.max() <= N
            K = int(present.max()) if usable else 0
            for i in range(N):
                history[i] = min(history[i] + 1, W)
                if np.isnan(x[t, i]) or np.isnan(bk[t, i]):
                    continue
                if not usable:
                    out[t, i] = x[t, i]
                    continue
                if s is None:
                    o = ((wmin - W) / K) * bk[t, i] + W
                elif s <= 0 or 1 - math.exp(-math.log(s)) == 0:
                    o = W
                else:
                    r = (1 - math.exp(-(math.log(s) / K) * bk[t, i])) / (1 - math.exp(-math.log(s)))
                    o = (1 - r) * (W - wmin) + wmin
                o = min(max(_half_away(o), wmin), W)
                num = den = 0.0
                for k in range(min(history[i], o) - 1, -1, -1):
                    if t - k >= 0 and not (np.isnan(x[t - k, i]) or np.isnan(bk[t - k, i])):
                        num, den = num + (o - k) * x[t - k, i], den + (o - k)
                out[t, i] = num / den
        return out
    return definition


def _decayed(alpha, stat):
    """Decayed sums of alpha-weighted valid values, weights and squares; the
    deviation corrects the variance by 1 − Σ of the squared weights."""
    lam = 1.0 - alpha

    def definition(x):
        out = np.full(x.shape, np.nan)
        for i in range(x.shape[1]):
            S = Q = Z = 0.0
            n = 0
            for t in range(x.shape[0]):
                v = x[t, i]
                S, Q, Z = S * lam, Q * lam, Z * lam
                if np.isnan(v):
                    continue
                S, Q, Z, n = S + alpha * v, (alpha * v) * v + Q, Z + alpha, n + 1
                if Z <= 1e-300:
                    continue
                m = S / Z
                var = max(Q / Z - m * m, 0.0)
                if stat == "DecayBlend":
                    out[t, i] = m
                elif stat == "EwmVar":
                    out[t, i] = var
                elif n > 1:
                    d = 1 - (1 - lam ** (2 * n)) * alpha / (2 - alpha)
                    sd = math.sqrt(max(var / d if d > 0 else var, 0.0))
                    out[t, i] = sd if sd != 0 else np.nan
        return out
    return definition


AVERAGES = []
for _W in WINDOWS:
    AVERAGES += [(sa, f"Longitudinal{k}", {"window": _W}, _linear_weights(_W), False, 1e-7)
                 for k in ("LinearDecay", "LinearScaledAverageRaw")]
for _W, _wmin in ((1, 1), (5, 2), (8, 1), (8, 8), (60, 3)):
    AVERAGES += [(sa, "LongitudinalBucketLinearScaledAverage", {"window": _W, "window_min": _wmin},
                  _bucket_average(_W, _wmin), True, 1e-9)]
    AVERAGES += [(sa, "LongitudinalBucketExpScaledAverage", {"window": _W, "window_min": _wmin, "scaling_factor": _s},
                  _bucket_average(_W, _wmin, _s), True, 1e-9) for _s in (2.0, 0.5, 1.0, 0.0)]
for _W, _a in ((1, 1.0), (3, 0.5), (10, 0.1), (60, 0.9)):
    for _stat in ("DecayBlend", "EwmVar", "EwmStd"):
        AVERAGES += [(db, f"Longitudinal{_stat}Span", {"window": _W}, _decayed(2.0 / (_W + 1), _stat), False, 1e-7),
                     (db, f"Longitudinal{_stat}Halflife", {"window": _W},
                      _decayed(1.0 - math.exp(-0.6931471805599453 / _W), _stat), False, 1e-7),
                     (db, f"Longitudinal{_stat}Alpha", {"window": _W, "alpha": _a}, _decayed(_a, _stat), False, 1e-7)]


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("module, name, params, definition, buckets, rtol", AVERAGES,
                         ids=[f"{c[1]}{c[2]}" for c in AVERAGES])
def test_weighted_and_decayed_averages_follow_their_definitions(module, name, params, definition, buckets, rtol, seed):
    x, universe = panel(seed)
    mats = [x, _buckets(seed, x.shape)] if buckets else [x]
    check(lambda n, **p: getattr(module, name)(N_alloc=n, **p), params, definition, mats, universe, rtol,
          name.startswith("LongitudinalDecayBlend"))


# -------------------------------------------------------------- dual span, MACD

DUAL_STATS = {"Mean": mean, "Median": med, "Min": lambda v: v.min(), "Max": lambda v: v.max(), "Std": sample_std}
DUAL_KINDS = {"Mean": ("Mean", "Mean"), "Median": ("Median", "Median"), "Min": ("Min", "Min"), "Max": ("Max", "Max"),
              "Std": ("Std", "Std"), "MeanMedian": ("Mean", "Median"), "MinMean": ("Min", "Mean"),
              "MaxMean": ("Max", "Mean"), "MinMedian": ("Min", "Median"), "MaxMedian": ("Max", "Median")}


def _dual(kinds, W1, W2):
    def definition(x):
        out = np.full(x.shape, np.nan)
        for t in range(x.shape[0]):
            for i in range(x.shape[1]):
                if np.isnan(x[t, i]):
                    continue
                a, b = x[max(0, t - W1 + 1):t + 1, i], x[max(0, t - W2 + 1):t + 1, i]
                with np.errstate(all="ignore"):
                    out[t, i] = DUAL_STATS[kinds[0]](a[~np.isnan(a)]) - DUAL_STATS[kinds[1]](b[~np.isnan(b)])
        return out
    return definition


def _ew(v, w):
    a = 2.0 / (w + 1.0)
    lam = 1.0 - a
    s = z = 0.0
    out = []
    for x in v:
        s, z = s * lam, z * lam
        if np.isnan(x):
            out.append(np.nan)
            continue
        s, z = a * x + s, z + a
        out.append(s / z if z > 1e-300 else np.nan)
    return np.array(out)


def _macd(kind, slow, fast, signal, hist):
    def definition(x):
        out = np.full(x.shape, np.nan)
        for i in range(x.shape[1]):
            m = _ew(x[:, i], fast) - _ew(x[:, i], slow)
            s = _ew(m, signal)
            h = m - s
            if kind == "DeltaCount":
                sign = np.sign(np.where(np.isnan(h), 0.0, h))   # a missing row adds nothing
                col = [np.nan if np.isnan(h[t]) else sign[max(0, t - hist + 1):t + 1].sum() for t in range(len(h))]
            else:
                col = {"": m, "SignalLine": s, "SignalLineDelta": h}[kind]
            out[:, i] = col
        return out
    return definition


DUAL_SPAN = [(f"LongitudinalDualSpanDelta{k}", {"window": w1, "window2": w2}, _dual(DUAL_KINDS[k], w1, w2), True)
             for k in DUAL_KINDS for w1, w2 in ((1, 1), (1, 5), (3, 2), (2, 60), (60, 3))]
for _slow, _fast, _signal, _hist in ((26, 12, 9, 5), (3, 1, 2, 1), (5, 8, 3, 60)):
    DUAL_SPAN += [("LongitudinalMacd", {"window": _slow, "fast_window": _fast}, _macd("", _slow, _fast, 0, 0), True)]
    DUAL_SPAN += [(f"LongitudinalMacd{k}", {"window": _slow, "fast_window": _fast, "signal_window": _signal},
                   _macd(k, _slow, _fast, _signal, 0), True) for k in ("SignalLine", "SignalLineDelta")]
    DUAL_SPAN += [("LongitudinalMacdSignalLineDeltaCount",
                   {"window": _slow, "fast_window": _fast, "signal_window": _signal, "window_hist": _hist},
                   _macd("DeltaCount", _slow, _fast, _signal, _hist), False)]


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("name, params, definition, units", DUAL_SPAN, ids=[f"{c[0]}{c[1]}" for c in DUAL_SPAN])
def test_dual_span_and_macd_follow_their_definitions(name, params, definition, units, seed):
    run((getattr(ds, name), params, definition, 1e-7, units), seed)


# ------------------------------------------------------------------- regression

def _pairs(W, f, lag=0):
    """f(the window's valid (a, b) pairs, current a, current b); with `lag`,
    the window pairs a with b of `lag` rows earlier."""
    def definition(a, b):
        lagged = np.full(b.shape, np.nan)
        lagged[lag:] = b[:len(b) - lag]
        out = np.full(a.shape, np.nan)
        for t in range(a.shape[0]):
            for i in range(a.shape[1]):
                if np.isnan(a[t, i]) or np.isnan(b[t, i]):
                    continue
                sa, sb = a[max(0, t - W + 1):t + 1, i], lagged[max(0, t - W + 1):t + 1, i]
                ok = ~np.isnan(sa) & ~np.isnan(sb)
                with np.errstate(all="ignore"):
                    out[t, i] = f(sa[ok], sb[ok], a[t, i], b[t, i])
        return out
    return definition


def _regression(code):
    def f(A, B, at, bt):
        n = float(len(A))
        if n < 2:
            return np.nan
        ma, mb = A.sum() / n, B.sum() / n
        va = max(((A * A).sum() - (ma * n) * ma) / (n - 1), 0.0)
        vb = max(((B * B).sum() - (n * mb) * mb) / (n - 1), 0.0)
        cov = ((A * B).sum() - (ma * n) * mb) / (n - 1)
        d = math.sqrt(va) * math.sqrt(vb)
        beta = cov / vb if vb > 0 else np.nan
        alpha = ma - mb * beta
        corr = cov / d if d > 0 else np.nan
        return [cov, corr, beta, alpha, beta * bt + alpha, at - (beta * bt + alpha), corr * corr, beta * bt,
                at - beta * bt][code]
    return f


def _composite_mean_ratio(W):
    def definition(a, b):
        out = np.full(a.shape, np.nan)
        for t in range(a.shape[0]):
            for i in range(a.shape[1]):
                if np.isnan(a[t, i]) or np.isnan(b[t, i]):
                    continue
                sa, sb = a[max(0, t - W + 1):t + 1, i], b[max(0, t - W + 1):t + 1, i]
                sa, sb = sa[~np.isnan(sa)], sb[~np.isnan(sb)]
                out[t, i] = nz(mean(sa), mean(sb))
        return out
    return definition


def _co_moment(power):
    """Σ(a − mean a)(b − mean b)^power / n over sA·sB^power, population moments, from three pairs."""
    def f(A, B, at, bt):
        n = len(A)
        if n <= 2:
            return np.nan
        da, db = A - A.mean(), B - B.mean()
        va, vb = max((da * da).mean(), 0.0), max((db * db).mean(), 0.0)
        den = vb * math.sqrt(va) if power == 2 else vb * (math.sqrt(vb) * math.sqrt(va))
        return (da * db ** power).sum() / n / den if den > 0 else np.nan
    return f


def _slope(W):
    """Σ over lags i ≤ W of (x_t − x_{t−i}) / i, missing lags adding nothing."""
    def definition(x):
        out = np.full(x.shape, np.nan)
        for t in range(x.shape[0]):
            for j in range(x.shape[1]):
                if not np.isnan(x[t, j]):
                    lags = [(x[t, j] - x[t - i, j]) * (1.0 / i) for i in range(1, min(t, W) + 1)]
                    out[t, j] = sum(d for d in lags if not np.isnan(d))
        return out
    return definition


def _own_windows(W, f):
    """f(a's valid window values, b's, current a, current b)."""
    def definition(a, b):
        out = np.full(a.shape, np.nan)
        for t in range(a.shape[0]):
            for i in range(a.shape[1]):
                if np.isnan(a[t, i]) or np.isnan(b[t, i]):
                    continue
                sa, sb = a[max(0, t - W + 1):t + 1, i], b[max(0, t - W + 1):t + 1, i]
                with np.errstate(all="ignore"):
                    out[t, i] = f(sa[~np.isnan(sa)], sb[~np.isnan(sb)], a[t, i], b[t, i])
        return out
    return definition


def _window_rank(v, c):
    return (v < c).sum() / (len(v) - 1) if len(v) > 1 else np.nan


def _amgm_order(A, B, at, bt):
    ra, rb = _window_rank(A, at), _window_rank(B, bt)
    return math.sqrt(ra * rb) - (ra + rb) * 0.5


def _forward(T, fwd):
    """The regression estimate at the current x, fitted to (y_t, x_{t−f})
    pairs over T − f rows; below two rows in all, y passes through."""
    if T < 2:
        return lambda y, x: np.where(np.isnan(x), np.nan, y)
    f = min(max(fwd, 0), T // 2)
    return _pairs(T - f, _regression(4), lag=f)


REGRESSION = [(name, lambda W, code=code: _pairs(W, _regression(code)), code in (0, 3, 4, 5, 7, 8))
              for code, name in enumerate(["LongitudinalCovariance", "LongitudinalCorrelation",
                                           "LongitudinalRegressionBeta", "LongitudinalRegressionAlpha",
                                           "LongitudinalRegressionYEst", "LongitudinalRegressionError",
                                           "LongitudinalRegressionRSquared", "LongitudinalVectorProjection",
                                           "LongitudinalVectorNeutralization"])]
REGRESSION += [
    ("LongitudinalCompositeMeanRatio", _composite_mean_ratio, False),
    ("LongitudinalCoskewness", lambda W: _pairs(W, _co_moment(2)), False),
    ("LongitudinalCokurtosis", lambda W: _pairs(W, _co_moment(3)), False),
    ("LongitudinalCompositeMinRatio", lambda W: _own_windows(W, lambda A, B, at, bt: nz(A.min(), B.min())), False),
    ("LongitudinalCompositeMaxRatio", lambda W: _own_windows(W, lambda A, B, at, bt: nz(A.max(), B.max())), False),
    ("LongitudinalAmgmOrderDelta", lambda W: _own_windows(W, _amgm_order), False),
    ("LongitudinalSlope", _slope, True),
]
REGRESSION = [(name, {"window": W}, definition(W), units) for name, definition, units in REGRESSION for W in WINDOWS]
REGRESSION += [("LongitudinalForwardRegressionYEst", {"window": T, "window_fwd": f}, _forward(T, f), True)
               for T, f in ((1, 0), (2, 1), (4, 2), (10, 3), (10, 10), (7, 0), (60, 5))]


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("name, params, definition, units", REGRESSION, ids=[f"{c[0]}{c[1]}" for c in REGRESSION])
def test_regression_follows_its_definitions(name, params, definition, units, seed):
    a, universe = panel(seed)
    b, _ = panel(seed + 10)
    b[:, 5] = a[:, 5] * 2 + 1
    b[:, 3] = np.round(b[:, 3])
    mats = [a] if name == "LongitudinalSlope" else [a, b]
    check(lambda n, **p: getattr(rg, name)(N_alloc=n, **p), params, definition, mats, universe, 1e-6, units)


# ----------------------------------------------------------------- event trades

def _triggers(seed, shape):
    rng = np.random.default_rng(seed + 100)
    g = np.cumsum(rng.random(shape) < 0.3, axis=0).astype(float) % 3
    g[rng.random(shape) < 0.1] = np.nan
    g[rng.random(shape) < 0.05] = -0.0
    return g


def _on_trigger(period, hold):
    def definition(x, g):
        out = np.full(x.shape, np.nan)
        for i in range(x.shape[1]):
            prev, left, held = np.nan, 0, np.nan
            for t in range(x.shape[0]):
                a, b = x[t, i], g[t, i]
                if period < 1:
                    out[t, i] = np.nan if np.isnan(b) else a
                    continue
                if np.isnan(a) or np.isnan(b):
                    continue
                if not np.isnan(prev) and b != prev:
                    held, left = a, period
                    out[t, i] = held if hold else a
                elif left > 0:
                    out[t, i] = held if hold else a
                    left -= 1
                else:
                    out[t, i] = 0.0
                prev = b
        return out
    return definition


def _exit_or_hold(closed):
    def definition(x, change, exit_):
        out = np.full(x.shape, np.nan)
        for i in range(x.shape[1]):
            held, open_ = closed, False
            for t in range(x.shape[0]):
                a, c, e = x[t, i], change[t, i], exit_[t, i]
                if np.isnan(a) or np.isnan(c) or np.isnan(e):
                    continue
                if e > 0:
                    out[t, i], open_ = closed, False
                elif c > 0:
                    out[t, i], held, open_ = a, a, True
                else:
                    out[t, i] = held if open_ else closed
        return out
    return definition


def _pnl(trading, holding):
    trading, holding = max(trading, 3), max(holding, 4)

    def definition(p, h, r):
        out = np.full(p.shape, np.nan)
        for t in range(max(trading, holding), p.shape[0]):
            out[t] = np.where(np.isnan(p[t]), np.nan, p[t - holding] * h[t] + r[t] * p[t - trading])
        return out
    return definition


TRADES = ([(f"EventTradeOnTrigger{'Hold' if hold else ''}Periods", {"period": p}, _on_trigger(p, hold), "trigger")
           for hold in (False, True) for p in (-1, 0, 1, 3)]
          + [("EventTradeExitZeroOrHold", {}, _exit_or_hold(0.0), "exit"),
             ("EventTradeExitNullOrHold", {}, _exit_or_hold(np.nan), "exit")]
          + [("EventPnl", {"trading_timesteps": tt, "holding_timesteps": ht}, _pnl(tt, ht), "pnl")
             for tt, ht in ((1, 2), (5, 4), (10, 2), (4, 4))])


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("name, params, definition, inputs", TRADES, ids=[f"{c[0]}{c[1]}" for c in TRADES])
def test_event_trades_follow_their_definitions(name, params, definition, inputs, seed):
    x, universe = panel(seed)
    rng = np.random.default_rng(seed)
    if inputs == "trigger":
        mats = [x, _triggers(seed, x.shape)]
    elif inputs == "exit":
        change = np.where(rng.random(x.shape) < 0.2, 1.0, np.where(rng.random(x.shape) < 0.1, np.nan, -1.0))
        exit_ = np.where(rng.random(x.shape) < 0.15, 2.0, np.where(rng.random(x.shape) < 0.05, np.nan, 0.0))
        mats = [x, change, exit_]
    else:
        mats = [x, panel(seed + 1)[0], panel(seed + 2)[0]]
    check(lambda n, **p: getattr(tr, name)(N_alloc=n, **p), params, definition, mats, universe, 1e-12)
