"""Cross-sectional rotations (groups and whole rows) against their
definitions over seeded panels (differential_kit): ties, signed zeros,
missing values and ids, rows of one instrument and of many; called
directly and in both evaluator lanes."""

from __future__ import annotations

import math
import pathlib
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from differential_kit import by_row, check, group_panel  # noqa: E402
from tallowmere.functions.rotations.collection import fill as fl  # noqa: E402
from tallowmere.functions.rotations.collection import quantile as qu  # noqa: E402
from tallowmere.functions.rotations.collection import rank as rk  # noqa: E402
from tallowmere.functions.rotations.collection import ratio as ra  # noqa: E402
from tallowmere.functions.rotations.collection import spread as sp  # noqa: E402
from tallowmere.functions.rotations.latitudinal import clip as cl  # noqa: E402
from tallowmere.functions.rotations.latitudinal import moments as mo  # noqa: E402
from tallowmere.functions.rotations.latitudinal import normalisation as nm  # noqa: E402

SEEDS = [0, 1]
WIDTHS = [1, 2, 12, 130]


def nz(a, b):
    return np.nan if b == 0 else a / b


def med(v):
    return float(np.median(v))


def total(v):
    """The plain running sum in slot order, as the kernels add."""
    return float(np.cumsum(v)[-1]) if len(v) else 0.0


def mean(v):
    return total(v) / len(v)


def groups(g, negative_ids):
    """Slot lists per group id (0.0 and -0.0 alike); NaN ids, and negative
    ones unless `negative_ids`, belong to no group."""
    found = {}
    for s in range(len(g)):
        if np.isnan(g[s]) or (g[s] < 0 and not negative_ids):
            continue
        found.setdefault(g[s] + 0.0, []).append(s)
    return found.values()


def per_group(f, negative_ids=True, each=False):
    """f(valid values of the member's group, member's value) for each member
    with a value (`each`: for every member, once the group has a value)."""
    def row(x, g):
        out = np.full(len(x), np.nan)
        for members in groups(g, negative_ids):
            v = np.array([x[s] for s in members if not np.isnan(x[s])])
            if not len(v):
                continue
            for s in members:
                if each or not np.isnan(x[s]):
                    out[s] = f(v, x[s])
        return out
    return by_row(row)


def run(case, seed, N):
    cls, params, definition, inputs = case
    x, y, g, universe = group_panel(seed, N=N)
    mats = {"xg": [x, g], "xyg": [x, y, g], "x": [x], "xy": [x, y], "xr": [x, np.round(y / 2)]}[inputs]
    check(lambda n, **p: cls(N_alloc=n, **p), params, definition, mats, universe, 1e-12)


# ------------------------------------------------------------------------ ranks

def _ordinal(values, slots):
    """(p + 1) / m by value, equal values in slot order."""
    order = sorted(range(len(slots)), key=lambda k: (values[k], slots[k]))
    return {slots[k]: (p + 1) / len(slots) for p, k in enumerate(order)}


def _rank(x, g):
    out = np.full(len(x), np.nan)
    for members in groups(g, False):
        m = [s for s in members if not np.isnan(x[s])]
        for s, r in (_ordinal([x[s] for s in m], m) if m else {}).items():
            out[s] = r
    return out


def _posneg_rank(x, g):
    out = np.full(len(x), np.nan)
    for members in groups(g, False):
        pos = [s for s in members if x[s] > 0]
        rest = [s for s in members if not np.isnan(x[s]) and not x[s] > 0]
        for s, r in (_ordinal([x[s] for s in pos], pos) if pos else {}).items():
            out[s] = r
        for s, r in (_ordinal([abs(x[s]) for s in rest], rest) if rest else {}).items():
            out[s] = -r
    return out


def _amgm_rank_delta(x, y, g):
    out = np.full(len(x), np.nan)
    for members in groups(g, False):
        a = [s for s in members if not np.isnan(x[s])]
        b = [s for s in members if not np.isnan(y[s])]
        rx = _ordinal([x[s] for s in a], a) if a else {}
        ry = _ordinal([y[s] for s in b], b) if b else {}
        for s in set(rx) & set(ry):
            out[s] = math.sqrt(rx[s] * ry[s]) - (rx[s] + ry[s]) * 0.5
    return out


RANKS = [("CollectionRank", by_row(_rank), "xg"), ("CollectionPosnegRank", by_row(_posneg_rank), "xg"),
         ("CollectionAmgmRankDelta", by_row(_amgm_rank_delta), "xyg")]


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("N", WIDTHS)
@pytest.mark.parametrize("name, definition, inputs", RANKS, ids=[c[0] for c in RANKS])
def test_group_ranks_follow_their_definitions(name, definition, inputs, N, seed):
    run((getattr(rk, name), {}, definition, inputs), seed, N)


# ------------------------------------------------- ratios, spreads, quantiles

def _sample_std(v):
    if len(v) == 1:
        return 0.0
    m = mean(v)
    return math.sqrt(total((v - m) ** 2) / (len(v) - 1))


def _by_side_sum(v):
    pos, neg = v[v > 0], v[v < 0]
    return nz(total(pos), abs(total(neg))) if len(neg) else np.nan


def _by_side_mean(v):
    pos, neg = v[v > 0], v[v < 0]
    if not len(neg):
        return np.nan
    return nz(mean(pos) if len(pos) else 0.0, abs(mean(neg)))


def _linear_at(q):
    def f(v, c):
        s, m = np.sort(v), len(v)
        if m == 1:
            return s[0]
        p = (m - 1) * q
        lo = int(math.floor(p))
        frac = p - lo
        return (1 - frac) * s[lo] + frac * s[min(lo + 1, m - 1)]
    return f


def _nearest_at(q):
    def f(v, c):
        s, m = np.sort(v), len(v)
        if m == 1:
            return s[0]
        p = (m - 1) * q
        lo = int(math.floor(p))
        frac = p - lo
        r = lo if frac < 0.5 else (lo + 1 if frac > 0.5 else lo + (lo % 2))
        return s[min(max(r, 0), m - 1)]
    return f


GROUP_STATS = [
    (ra, "CollectionMeanRatio", {}, lambda v, c: nz(c, mean(v))),
    (ra, "CollectionSumRatio", {}, lambda v, c: nz(c, total(v))),
    (ra, "CollectionMinRatio", {}, lambda v, c: nz(c, v.min())),
    (ra, "CollectionMaxRatio", {}, lambda v, c: nz(c, v.max())),
    (ra, "CollectionStdRatio", {}, lambda v, c: nz(c, _sample_std(v))),
    (ra, "CollectionMeanMaxRatio", {}, lambda v, c: nz(mean(v), v.max())),
    (ra, "CollectionMinMaxRatio", {}, lambda v, c: nz(v.min(), v.max())),
    (ra, "CollectionMinMeanRatio", {}, lambda v, c: nz(v.min(), mean(v))),
    (ra, "CollectionSumBySideRatio", {}, lambda v, c: _by_side_sum(v)),
    (ra, "CollectionMeanBySideRatio", {}, lambda v, c: _by_side_mean(v)),
    (ra, "CollectionMedianRatio", {}, lambda v, c: nz(c, med(v))),
    (ra, "CollectionMeanMedianRatio", {}, lambda v, c: nz(mean(v), med(v))),
    (ra, "CollectionMedianMaxRatio", {}, lambda v, c: nz(med(v), v.max())),
    (ra, "CollectionMinMedianRatio", {}, lambda v, c: nz(v.min(), med(v))),
    (sp, "CollectionMedianDelta", {}, lambda v, c: c - med(v)),
    (sp, "CollectionMinDelta", {}, lambda v, c: c - v.min()),
    (sp, "CollectionMaxDelta", {}, lambda v, c: c - v.max()),
    (sp, "CollectionMinMaxRange", {}, lambda v, c: v.max() - v.min()),
    (sp, "CollectionMeanMaxRange", {}, lambda v, c: v.max() - mean(v)),
    (sp, "CollectionMinMeanRange", {}, lambda v, c: mean(v) - v.min()),
    (sp, "CollectionMinMedianRange", {}, lambda v, c: med(v) - v.min()),
    (sp, "CollectionMeanMedianRange", {}, lambda v, c: mean(v) - med(v)),
    (sp, "CollectionMedianMaxRange", {}, lambda v, c: v.max() - med(v)),
    (sp, "CollectionMeanMinMaxDeltaRange", {}, lambda v, c: nz(v.max() - v.min(), mean(v))),
    (sp, "CollectionMinMaxSumRange", {}, lambda v, c: nz(v.max() - v.min(), total(v))),
]
for _q in (0.0, 0.25, 0.5, 0.7, 1.0):
    GROUP_STATS += [(qu, "CollectionMedian", {"q": _q}, lambda v, c: med(v)),
                    (qu, "CollectionPercentileLinear", {"q": _q}, _linear_at(_q)),
                    (qu, "CollectionPercentileNearest", {"q": _q}, _nearest_at(_q))]


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("N", WIDTHS)
@pytest.mark.parametrize("module, name, params, stat", GROUP_STATS, ids=[f"{c[1]}{c[2]}" for c in GROUP_STATS])
def test_group_statistics_follow_their_definitions(module, name, params, stat, N, seed):
    run((getattr(module, name), params, per_group(stat), "xg"), seed, N)


# --------------------------------------------------------- fills and resizing

def _resize(size):
    return lambda v, c: nz(c, total(np.abs(v))) * size


def _resize_by_side(size):
    def f(v, c):
        if c == 0:
            return np.nan
        return nz(c, total(v[v > 0])) * (size * 0.5) if c > 0 else nz(c, total(np.abs(v[v < 0]))) * (size * 0.5)
    return f


def _resize_long_short(long, short):
    def f(v, c):
        pos, neg = total(v[v > 0]), total(np.abs(v[v < 0]))
        if c > 0:
            return nz(c, pos) * long
        if c < 0:
            return -nz(abs(c), neg) * short
        return 0.0 if pos != 0 and neg != 0 else np.nan
    return f


def _fill_input(offset):
    def row(x, b):
        o = (0.0 if np.isnan(x).all() else np.nanmax(x)) if offset is None else offset
        return np.where(np.isnan(x), b + o, x)
    return by_row(row)


FILLS = [
    ("CollectionFillMean", {}, per_group(lambda v, c: mean(v) if np.isnan(c) else c, each=True), "xg"),
    ("CollectionFillMedian", {}, per_group(lambda v, c: med(v) if np.isnan(c) else c, False, each=True), "xg"),
    ("CollectionShiftLongOnly", {}, per_group(lambda v, c: nz(c, total(v[v > 0])) if c > 0 else 0.0), "xg"),
    ("CollectionShiftShortOnly", {},
     per_group(lambda v, c: -nz(abs(c), total(np.abs(v[v < 0]))) if c < 0 else 0.0), "xg"),
    ("CollectionFillInputMatrix", {}, _fill_input(None), "xy"),
    ("CollectionFillInputMatrix", {"max_group": 3.0}, _fill_input(3.0), "xy"),
]
for _z in (1.0, -2.0, 0.0):
    FILLS += [("CollectionResize", {"scaledsize": _z}, per_group(_resize(_z), False), "xg"),
              ("CollectionResizeBySide", {"scaledsize": _z}, per_group(_resize_by_side(_z), False), "xg"),
              ("CollectionResizeLongShort", {"scaledsize_long": _z, "scaledsize_short": 0.5},
               per_group(_resize_long_short(_z, 0.5), False), "xg")]


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("N", WIDTHS)
@pytest.mark.parametrize("name, params, definition, inputs", FILLS, ids=[f"{c[0]}{c[1]}" for c in FILLS])
def test_group_fills_and_sizes_follow_their_definitions(name, params, definition, inputs, N, seed):
    run((getattr(fl, name), params, definition, inputs), seed, N)


# ------------------------------------------------------- latitudinal clipping

def _two_sided_linear(s, q):
    m = len(s)
    pos = (m - 1) * q
    i = int(math.floor(pos))
    if i >= m - 1:
        return s[i]
    frac = pos - i
    return s[i] if frac == 0 else s[i] * (1.0 - frac) + s[i + 1] * frac


def _one_sided_linear(s, q):
    pos = q * (len(s) - 1)
    lo = int(pos)
    frac = pos - lo
    return s[lo] * (1 - frac) + s[min(lo + 1, len(s) - 1)] * frac


def _nearest(s, q):
    t = q * (len(s) - 1)
    i = int(t)
    frac = t - i
    i = i + 1 if frac > 0.5 else (i if frac < 0.5 else (i + 1) & ~1)
    return s[min(max(i, 0), len(s) - 1)]


def _percentile_clip(mode, method, side, p):
    def row(x):
        s = np.sort(x[~np.isnan(x)])
        out = np.full(len(x), np.nan)
        if not len(s):
            return out
        if side == "BothSides":
            q = _two_sided_linear if method == "Linear" else _nearest
            lo, hi = q(s, p), q(s, 1.0 - p)
        else:
            b = (_one_sided_linear if method == "Linear" else _nearest)(s, p)
            lo, hi = (-np.inf, b) if side == "Greater" else (b, np.inf)
        for j, v in enumerate(x):
            if np.isnan(v):
                continue
            if mode == "Clip":
                out[j] = lo if v < lo else (hi if v > hi else v)
            elif mode == "Remove" or side == "BothSides":
                out[j] = v if lo <= v <= hi else np.nan
            else:  # a one-sided retain keeps the other side of the bound
                out[j] = v if (v >= hi if side == "Greater" else v <= lo) else np.nan
        return out
    return by_row(row)


def _raised_then_lowered(bounds):
    def row(x):
        v = x[~np.isnan(x)]
        if not len(v):
            return np.full(len(x), np.nan)
        lo, hi = bounds(v)
        return np.array([a if np.isnan(a) else min(max(a, lo), hi) for a in x])
    return by_row(row)


def _std_bounds(k):
    def bounds(v):
        if len(v) == 1:
            return -np.inf, np.inf
        m = mean(v)
        d = math.sqrt(total((v - m) ** 2) / (len(v) - 1)) * k
        return m - d, m + d
    return bounds


def _lower_then_upper(bounds):
    def row(x):
        v = x[~np.isnan(x)]
        if not len(v):
            return np.full(len(x), np.nan)
        lo, hi = bounds(v)
        return np.array([a if np.isnan(a) else (lo if a < lo else (hi if a > hi else a)) for a in x])
    return by_row(row)


def _broadcast(stat):
    def row(x):
        v = x[~np.isnan(x)]
        r = stat(v) if len(v) else None
        return np.where(np.isnan(x), np.nan, np.nan if r is None else r)
    return by_row(row)


def _skew(v):
    n = len(v)
    d = v - mean(v)
    M2, M3 = total(d * d), total(d * (d * d))
    if n < 3 or M2 == 0:
        return None
    m2, m3 = M2 / n, M3 / n
    return (m3 / (m2 * math.sqrt(m2))) * (math.sqrt((n - 1) * n) / (n - 2))


def _kurt(v):
    n = len(v)
    d = v - mean(v)
    M2, M4 = total(d * d), total(((d * d) * d) * d)
    if n < 4 or M2 == 0:
        return None
    g2 = (M4 / n) / ((M2 / n) * (M2 / n)) - 3.0
    return (g2 * (n + 1) + 6.0) * ((n - 1) / ((n - 2) * (n - 3)))


def _count_pos_neg(v):
    p, q = int((v > 0).sum()), int((v < 0).sum())
    return (p - q) / (p + q) if p + q else None


LATITUDINAL = []
for _mode in ("Remove", "Clip", "Retain"):
    for _method in ("Linear", "Nearest"):
        for _side in ("BothSides", "Greater", "Lesser"):
            for _p in (0.0, 0.05, 0.25, 0.5, 0.75, 1.0):
                LATITUDINAL.append((cl, f"Latitudinal{_mode}Percentile{_method}{_side}", {"p": _p},
                                    _percentile_clip(_mode, _method, _side, _p)))
LATITUDINAL += [(cl, "LatitudinalLimitExtremeStd", {"k": k}, _lower_then_upper(_std_bounds(k))) for k in (0.5, 6.0)]
LATITUDINAL += [(cl, "LatitudinalClip", {"max_limit": L},
                 _lower_then_upper(lambda v, L=L: (total(v[v < 0]) * L, total(v[v > 0]) * L))) for L in (0.01, 1.5)]
LATITUDINAL += [(cl, "LatitudinalClipBySide", {"max_limit_long": a, "max_limit_short": b},
                 _raised_then_lowered(lambda v, a=a, b=b: (total(v[v < 0]) * b, total(v[v > 0]) * a)))
                for a, b in ((0.01, 0.01), (0.3, 0.7))]
LATITUDINAL += [(mo, name, {}, _broadcast(stat)) for name, stat in {
    "LatitudinalMean": mean, "LatitudinalSum": total,
    "LatitudinalStd": lambda v: math.sqrt(total((v - mean(v)) ** 2) / (len(v) - 1)) if len(v) > 1 else None,
    "LatitudinalSkewness": _skew, "LatitudinalKurtosis": _kurt,
    "LatitudinalMax": lambda v: v.max(), "LatitudinalMin": lambda v: v.min(),
    "LatitudinalCountNonNulls": lambda v: float(len(v)),
    "LatitudinalCountNonZerosNonNulls": lambda v: float((v != 0).sum()),
    "LatitudinalCountPosNeg": _count_pos_neg,
    "LatitudinalNormL1": lambda v: total(np.abs(v)), "LatitudinalModulusSum": lambda v: total(np.abs(v)),
    "LatitudinalNormL2": lambda v: math.sqrt(total(v * v)), "LatitudinalSquaredSum": lambda v: total(v * v),
}.items()]


def _liquidity_tiers(tiers):
    """Valid slots in rank order (ties by slot); each tier takes ceil(n × its
    share) of them and scales their absolute weights to its weight, the rest
    to 1 − the weights used."""
    def row(w, rank):
        out = np.full(len(w), np.nan)
        order = sorted((i for i in range(len(w)) if not (np.isnan(w[i]) or np.isnan(rank[i]))),
                       key=lambda i: (rank[i], i))
        n = len(order)

        def scale(slots, factor):
            gross = 0.0
            for s in slots:
                gross += abs(w[s])
            for s in slots:
                out[s] = 0.0 if gross == 0 else w[s] / gross * factor

        pos, used = 0, 0.0
        for tier in tiers:
            share = n * float(tier["percent"])
            take = min(math.ceil(share) if math.isfinite(share) else -1, n - pos)
            if take < 1:
                break
            scale(order[pos:pos + take], float(tier["weight"]))
            used, pos = used + float(tier["weight"]), pos + take
            if pos >= n:
                return out
        scale(order[pos:], 1.0 - used)
        return out
    return by_row(row)


TIERS = [[], [{"percent": 0.2, "weight": 0.5}, {"percent": 0.3, "weight": 0.3}],
         [{"percent": 0.0, "weight": 0.5}, {"percent": 0.5, "weight": 0.75}],
         [{"percent": 0.2, "weight": 0.7}, {"percent": 0.2, "weight": 0.5}], [{"percent": 1.0, "weight": 1.0}],
         [{"percent": 0.5, "weight": 0.75}, {"percent": 0.6, "weight": 0.25}], [{"percent": math.nan, "weight": 0.3}]]
LATITUDINAL += [(nm, "LatitudinalLiquidityTiers", {"tiers": t}, _liquidity_tiers(t)) for t in TIERS]


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("N", WIDTHS + [5])
@pytest.mark.parametrize("module, name, params, definition", LATITUDINAL, ids=[f"{c[1]}{c[2]}" for c in LATITUDINAL])
def test_latitudinal_rotations_follow_their_definitions(module, name, params, definition, N, seed):
    if name == "LatitudinalLiquidityTiers":   # a parameter the evaluator's literals cannot carry
        tiers = params["tiers"]
        run((lambda N_alloc: module.LatitudinalLiquidityTiers(N_alloc=N_alloc, tiers=tiers), {}, definition, "xr"),
            seed, N)
    else:
        run((getattr(module, name), params, definition, "x"), seed, N)
