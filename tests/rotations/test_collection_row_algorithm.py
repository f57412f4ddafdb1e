"""Every group operator against its row algorithm written out slot by slot:
a leader per group met in slot order, scans over all slots, a stable
insertion sort for order statistics, sums in slot order.

The operators group by sorting id bit patterns (counted, compared or radix
sorted) and take order statistics by selection; the whole-matrix references
are vectorised. Both have changed together before, so this oracle follows
neither. Rows mix awkward ids (signed zeros, subnormals of either sign,
+-1e300, whole ids past the counting range, 2**63, fractional and
one-step-apart ids, NaN, infinities) and awkward values (signed zeros,
ties, subnormals, +-1e308, NaN, infinities) at sizes on both sides of the
few-member and radix thresholds."""

from __future__ import annotations

import math
import pathlib
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from collection_kit import NAN, Ctx, assert_bits_equal  # noqa: E402
from tallowmere.functions.rotations.collection import fill, quantile, rank, ratio, spread  # noqa: E402


def groups(g, negative_is_group):
    """Members of each group in slot order, groups in the order of their first slot."""
    seen, out = [False] * len(g), []
    for i, u in enumerate(g):
        if seen[i]:
            continue
        if math.isnan(u) or (not negative_is_group and u < 0):
            continue
        members = [k for k, v in enumerate(g) if not math.isnan(v) and v == u]
        for k in members:
            seen[k] = True
        out.append(members)
    return out


def insertion_sorted(pairs):
    """(value, slot) pairs sorted by value, equal values in slot order."""
    a = list(pairs)
    for i in range(1, len(a)):
        key, j = a[i], i - 1
        while j >= 0 and a[j][0] > key[0]:
            a[j + 1] = a[j]
            j -= 1
        a[j + 1] = key
    return a


def present(x, members):
    return [(x[k], k) for k in members if not math.isnan(x[k])]


def slot_sum(values):
    s = 0.0
    for v in values:
        s += v
    return s


def middle(s):
    """Median of sorted values: the middle one, or the middle two added, times 0.5."""
    c, m = len(s), len(s) // 2
    return s[m] if c % 2 else (s[m - 1] + s[m]) * 0.5


def quotient(a, b):
    return NAN if b == 0 else a / b


def fill_rows(which, size=1.0, size_short=1.0):
    def run(x, g):
        out = [NAN] * len(x)
        for mem in groups(g, which in (0, 4, 5)):
            vals = [v for v, _ in present(x, mem)]
            if not vals:
                continue
            if which == 0:
                mean = slot_sum(vals) / float(len(vals))
                for k in mem:
                    out[k] = mean if math.isnan(x[k]) else x[k]
                continue
            A = slot_sum(abs(v) for v in vals)
            P = slot_sum(v for v in vals if v > 0)
            M = slot_sum(abs(v) for v in vals if v < 0)
            for v, k in present(x, mem):
                if which == 1:
                    o = NAN if A == 0 else v / A * size
                elif which == 2:
                    o = v / P * (size * 0.5) if v > 0 else v / M * (size * 0.5) if v < 0 else NAN
                elif which == 3:
                    o = (v / P * size if v > 0 else -(abs(v) / M) * size_short if v < 0
                         else 0.0 if P != 0 and M != 0 else NAN)
                elif which == 4:
                    o = v / P if v > 0 else 0.0
                else:
                    o = -(abs(v) / M) if v < 0 else 0.0
                out[k] = o
        return out
    return run


def fill_median(x, g):
    out = [NAN] * len(x)
    for mem in groups(g, False):
        s = [v for v, _ in insertion_sorted(present(x, mem))]
        if s:
            for k in mem:
                out[k] = middle(s) if math.isnan(x[k]) else x[k]
    return out


def rank_rows(x, g):
    out = [NAN] * len(x)
    for mem in groups(g, False):
        ranked = insertion_sorted(present(x, mem))
        for p, (_, k) in enumerate(ranked):
            out[k] = (p + 1) / len(ranked)
    return out


def posneg_rows(x, g):
    out = [NAN] * len(x)
    for mem in groups(g, False):
        pos = insertion_sorted((v, k) for v, k in present(x, mem) if v > 0)
        neg = insertion_sorted((abs(v), k) for v, k in present(x, mem) if not v > 0)
        for p, (_, k) in enumerate(pos):
            out[k] = (p + 1) / len(pos)
        for q, (_, k) in enumerate(neg):
            out[k] = -((q + 1) / len(neg))
    return out


def amgm_rows(x, y, g):
    out = [NAN] * len(x)
    for mem in groups(g, False):
        rx = {k: (p + 1) / len(r) for r in [insertion_sorted(present(x, mem))] for p, (_, k) in enumerate(r)}
        ry = {k: (p + 1) / len(r) for r in [insertion_sorted(present(y, mem))] for p, (_, k) in enumerate(r)}
        for k in mem:
            if k in rx and k in ry:
                out[k] = math.sqrt(rx[k] * ry[k]) - (rx[k] + ry[k]) * 0.5
    return out


def group_stats(x, mem):
    """n, sum, min, max (the first of equal values), mean and median of the present values."""
    vals = [v for v, _ in present(x, mem)]
    if not vals:
        return None
    lo = hi = vals[0]
    for v in vals:
        lo, hi = (v if v < lo else lo), (v if v > hi else hi)
    s = slot_sum(vals)
    return dict(vals=vals, n=len(vals), s=s, lo=lo, hi=hi, mean=s / len(vals),
                med=middle([v for v, _ in insertion_sorted((v, 0) for v in vals)]))


def ratio_rows(which):
    def run(x, g):
        out = [NAN] * len(x)
        for mem in groups(g, True):
            st = group_stats(x, mem)
            if st is None:
                continue
            vals, n, mean = st["vals"], st["n"], st["mean"]
            if which <= 5:
                if which == 5:
                    stat = 0.0 if n == 1 else math.sqrt(slot_sum((v - mean) * (v - mean) for v in vals) / (n - 1))
                else:
                    stat = [mean, st["s"], st["lo"], st["hi"], st["med"]][which]
                for v, k in present(x, mem):
                    out[k] = NAN if stat == 0 else v / stat
                continue
            pos, neg = [v for v in vals if v > 0], [v for v in vals if v < 0]
            if which == 12:
                gv = quotient(slot_sum(pos), abs(slot_sum(neg)))
            elif which == 13:
                neg_mean = slot_sum(neg) / len(neg) if neg else 0.0
                gv = NAN if not neg or neg_mean == 0 else (slot_sum(pos) / len(pos) if pos else 0.0) / abs(neg_mean)
            else:
                num, den = {6: ("mean", "hi"), 7: ("lo", "hi"), 8: ("lo", "mean"), 9: ("mean", "med"),
                            10: ("med", "hi"), 11: ("lo", "med")}[which]
                gv = quotient(st[num], st[den])
            for _, k in present(x, mem):
                out[k] = gv
        return out
    return run


def quantile_rows(which, q):
    def run(x, g):
        out = [NAN] * len(x)
        for mem in groups(g, True):
            s = [v for v, _ in insertion_sorted(present(x, mem))]
            m = len(s)
            if not m:
                continue
            if m == 1:
                stat = s[0]
            elif which == 0:
                stat = s[(m - 1) // 2] if m % 2 else (s[m // 2] + s[m // 2 - 1]) * 0.5
            else:
                p = (m - 1) * q
                lo = math.floor(p)
                f = p - lo
                if which == 1:
                    stat = (1 - f) * s[lo] + f * s[min(lo + 1, m - 1)]
                else:
                    r = lo if f < 0.5 else lo + 1 if f > 0.5 else lo if lo % 2 == 0 else lo + 1
                    stat = s[max(0, min(r, m - 1))]
            for _, k in present(x, mem):
                out[k] = stat
        return out
    return run


def spread_rows(which):
    def run(x, g):
        out = [NAN] * len(x)
        for mem in groups(g, True):
            st = group_stats(x, mem)
            if st is None:
                continue
            lo, hi, mean, med, s = st["lo"], st["hi"], st["mean"], st["med"], st["s"]
            if which <= 2:
                ref = (med, lo, hi)[which]
                for v, k in present(x, mem):
                    out[k] = v - ref
                continue
            gv = {3: hi - lo, 4: hi - mean, 5: mean - lo, 6: med - lo, 7: mean - med, 8: hi - med,
                  9: quotient(hi - lo, mean), 10: quotient(hi - lo, s)}[which]
            for _, k in present(x, mem):
                out[k] = gv
        return out
    return run


RATIO_CLASSES = ["CollectionMeanRatio", "CollectionSumRatio", "CollectionMinRatio", "CollectionMaxRatio",
                 "CollectionMedianRatio", "CollectionStdRatio", "CollectionMeanMaxRatio", "CollectionMinMaxRatio",
                 "CollectionMinMeanRatio", "CollectionMeanMedianRatio", "CollectionMedianMaxRatio",
                 "CollectionMinMedianRatio", "CollectionSumBySideRatio", "CollectionMeanBySideRatio"]
SPREAD_CLASSES = ["CollectionMedianDelta", "CollectionMinDelta", "CollectionMaxDelta", "CollectionMinMaxRange",
                  "CollectionMeanMaxRange", "CollectionMinMeanRange", "CollectionMinMedianRange",
                  "CollectionMeanMedianRange", "CollectionMedianMaxRange", "CollectionMeanMinMaxDeltaRange",
                  "CollectionMinMaxSumRange"]

CASES = [
    ("mean fill", fill.CollectionFillMean, {}, fill_rows(0)),
    ("resize", fill.CollectionResize, {"scaledsize": 2.0}, fill_rows(1, 2.0)),
    ("resize by side", fill.CollectionResizeBySide, {"scaledsize": -3.0}, fill_rows(2, -3.0)),
    ("resize long short", fill.CollectionResizeLongShort, {"scaledsize_long": 2.0, "scaledsize_short": 0.5},
     fill_rows(3, 2.0, 0.5)),
    ("shift long", fill.CollectionShiftLongOnly, {}, fill_rows(4)),
    ("shift short", fill.CollectionShiftShortOnly, {}, fill_rows(5)),
    ("median fill", fill.CollectionFillMedian, {}, fill_median),
    ("rank", rank.CollectionRank, {}, rank_rows),
    ("posneg rank", rank.CollectionPosnegRank, {}, posneg_rows),
    *[(c, getattr(ratio, c), {}, ratio_rows(w)) for w, c in enumerate(RATIO_CLASSES)],
    *[(c, getattr(spread, c), {}, spread_rows(w)) for w, c in enumerate(SPREAD_CLASSES)],
    ("median", quantile.CollectionMedian, {"q": 0.3}, quantile_rows(0, 0.3)),
    *[(f"linear {q}", quantile.CollectionPercentileLinear, {"q": q}, quantile_rows(1, q)) for q in (0.0, 0.37, 1.0)],
    *[(f"nearest {q}", quantile.CollectionPercentileNearest, {"q": q}, quantile_rows(2, q)) for q in (0.25, 0.5, 0.9)],
]

IDS = [0.0, -0.0, 1.0, 2.0, 2.5, -1.0, -3.0, 7.0, 1e300, -1e300, 5e-324, -5e-324, np.nextafter(1.0, 2.0),
       2.0**53, 2.0**63, NAN, np.inf, -np.inf]
VALUES = [0.0, -0.0, 1.0, -1.0, 2.0, 3.0, -2.0, 0.5, -0.5, 5e-324, 1e308, -1e308, NAN, np.inf]


def rows(seed):
    """(x, y, g) rows of one size: ids drawn from IDS, small whole ids with
    negatives, whole ids running past the counting range (2N + 64), or
    continuous ids with ties; values drawn from VALUES or continuous."""
    rng = np.random.default_rng(seed)
    out = []
    for kind in range(8):
        N = int(rng.choice([1, 2, 5, 40, 64, 65, 90]))
        g = [rng.choice(IDS, N), rng.integers(-2, 4, N).astype(float), rng.integers(0, 2 * N + 70, N).astype(float),
             np.round(rng.normal(size=N), 1)][kind % 4]
        x = rng.choice(VALUES, N) if kind < 4 else np.round(rng.normal(size=N) * 3, 1)
        x[rng.random(N) < 0.15] = NAN
        y = np.round(rng.normal(size=N), 1)
        y[rng.random(N) < 0.2] = NAN
        out.append((x, y, g))
    return out


def as_row(v):
    """What the base hands compute: infinities as NaN."""
    v = np.array(v, dtype=np.float64)
    v[np.isinf(v)] = NAN
    return list(v)


def expected(oracle, *vectors):
    """The oracle over the rows compute sees (float64 arithmetic, overflow
    giving infinities), every non-finite output NaN as the base returns it."""
    with np.errstate(all="ignore"):
        v = np.array(oracle(*[as_row(u) for u in vectors]), dtype=np.float64)
    v[~np.isfinite(v)] = NAN
    return v


def step(op, *vectors):
    return op(*vectors, context=Ctx(np.ones((1, vectors[0].size), np.uint8)))


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("name, cls, kw, oracle", CASES, ids=[c[0] for c in CASES])
def test_group_operators_follow_the_row_algorithm(name, cls, kw, oracle, seed):
    for x, _, g in rows(seed):
        assert_bits_equal(step(cls(**kw), x, g), expected(oracle, x, g))


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_amgm_rank_delta_follows_the_row_algorithm(seed):
    for x, y, g in rows(seed):
        assert_bits_equal(step(rank.CollectionAmgmRankDelta(), x, y, g), expected(amgm_rows, x, y, g))


def test_rows_whose_ids_repeat_follow_the_row_algorithm_in_every_operator_stepped_in_turn():
    # Sector ids seldom change from row to row, and a row whose ids are bit
    # for bit those of the row grouped last (by any operator on the thread,
    # under the same rule for negative ids) reuses that grouping: here every
    # operator steps each row in turn while the values change and the ids
    # repeat, once under other bits for the same groups (-0.0 for 0.0).
    rng = np.random.default_rng(8)
    N = 65
    fractional = rng.choice([0.0, -1.0, 2.5, 7.0, -3.0, 1e300, NAN], N)
    sectors = rng.integers(0, 5, N).astype(float)
    signed = np.where(fractional == 0.0, -0.0, fractional)
    ids = [fractional, fractional, fractional, signed, fractional, sectors, sectors, fractional]
    ops = [(cls(**kw), oracle) for _, cls, kw, oracle in CASES] + [(rank.CollectionAmgmRankDelta(), amgm_rows)]
    for g in ids:
        x = np.round(rng.normal(size=N) * 3, 1)
        x[rng.random(N) < 0.15] = NAN
        y = np.round(rng.normal(size=N), 1)
        for op, oracle in ops:
            inputs = (x, y, g) if op.arity == 3 else (x, g)
            assert_bits_equal(step(op, *inputs), expected(oracle, *inputs))
