"""The pair-building virtualization rotations against their definitions:
the structures each refresh builds (keys in order, values to the bit) from
seeded rows with missing values, a constant column, strongly and weakly
correlated columns, and correlation thresholds at their ends."""

from __future__ import annotations

import math

import numpy as np
import pytest

from tallowmere.functions.rotations.virtualization import best_n_affine_bundle as bn
from tallowmere.functions.rotations.virtualization import duo_gap_affinity as dg
from tallowmere.functions.rotations.virtualization import plain_duo_combos as pd

T, N = 20, 7


def rows(seed):
    rng = np.random.default_rng(seed)
    space = rng.normal(0, 1, (T, 1)) * np.array([1, 2, -1, 0.5, 1, 3, -2]) + rng.normal(0, 0.3, (T, N))
    space[:, 4] = 1.0
    space[rng.random((T, N)) < 0.1] = np.nan
    values = rng.normal(0, 1, (T, N))
    values[rng.random((T, N)) < 0.05] = np.nan
    return space, values


def masks_of(space, values, t):
    return [np.isnan(space[t]).astype(np.uint8), np.isnan(values[t]).astype(np.uint8)], np.zeros(N, np.uint8)


def pearson(window, i, j):
    x, y = window[:, i], window[:, j]
    ok = np.isfinite(x) & np.isfinite(y)
    if ok.sum() < 2:
        return math.nan
    xc, yc = x[ok] - x[ok].mean(), y[ok] - y[ok].mean()
    den = math.sqrt((xc * xc).sum() * (yc * yc).sum())
    return math.nan if den == 0 else (xc * yc).sum() / den


def affinity_pairs(window, valid, values, threshold, most):
    """Pairs of this row's valid columns whose |correlation| over the window
    reaches the threshold; the strongest first when there are too many; a
    positive correlation gives left − right, a negative one or a gap in the
    window left + right."""
    found = []
    for a, left in enumerate(valid):
        for right in valid[a + 1:]:
            c = pearson(window, left, right)
            if math.isfinite(c) and abs(c) >= threshold:
                found.append((abs(c), left, right, c))
    found.sort(key=(lambda k: (-k[0], k[1], k[2])) if len(found) > most else (lambda k: (k[1], k[2])))
    out = []
    for _, left, right, c in found[:most]:
        gap = np.isnan(window[:, left]).any() or np.isnan(window[:, right]).any()
        out.append(((left, right), values[left] + (1.0 if gap or c < 0 else -1.0) * values[right]))
    return out


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("window, threshold, most", [(2, 0.0, 3), (5, 0.7, 2), (8, 0.3, 10), (3, 1.0, 4)])
def test_duo_gap_affinity_builds_its_pairs(window, threshold, most, seed):
    space, values = rows(seed)
    op = dg.DuoGapAffinity(max_structures=most, transformation_expression="x", corr_window=window,
                           correlation_threshold=threshold, N_alloc=N)
    history = []
    for t in range(T):
        masks, combined = masks_of(space, values, t)
        got = op._refresh_active_structures(space[t], [values[t]], masks, combined, N)
        history.append(np.where(masks[0] == 1, np.nan, space[t]))
        if len(history) < window:
            assert got == []
            continue
        valid = [c for c in range(N) if not (masks[0][c] or masks[1][c])]
        want = affinity_pairs(np.array(history[-window:]), valid, values[t], threshold, most)
        assert [(s.key, s.value) for s in got] == want, t


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("limit", [None, 3, 0])
def test_plain_duo_combos_builds_every_valid_pair(limit, seed):
    space, values = rows(seed)
    op = pd.PlainDuoCombos(max_structures=21, transformation_expression="x", N_alloc=N)
    if limit is not None:
        op._structure_N_limit = limit
    for t in range(T):
        masks, combined = masks_of(space, values, t)
        valid = [c for c in range(N if limit is None else min(limit, N)) if not (masks[0][c] or masks[1][c])]
        want = [((a, b), values[t][a] - values[t][b]) for i, a in enumerate(valid) for b in valid[i + 1:]]
        got = op._refresh_active_structures(space[t], [values[t]], masks, combined, N)
        assert [s.key for s in got] == [k for k, _ in want]
        assert np.array_equal([s.value for s in got], [v for _, v in want], equal_nan=True)


def baskets(window, valid, values, K, most):
    """For each valid centre, its K peers of largest |correlation| (ties by
    column), weighted −corr / Σ|corr|; a new key takes one of the free slots."""
    out, free = [], most
    for centre in valid:
        peers = [(abs(c), peer, c) for peer in valid if peer != centre
                 for c in [pearson(window, centre, peer)] if math.isfinite(c)]
        peers.sort(key=lambda k: (-k[0], k[1]))
        if len(peers) < K:
            continue
        top = peers[:K]
        denom = 0.0
        for score, _, _ in top:
            denom += score
        if denom == 0.0 or free <= 0:
            continue
        free -= 1
        value = float(values[centre])
        for _, peer, c in top:
            value = value + float(values[peer]) * (-c / denom)
        out.append((tuple(sorted([centre] + [p for _, p, _ in top])), value))
    return out


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("window, K, most", [(2, 1, 7), (5, 2, 7), (8, 3, 9), (4, 6, 7), (5, 1, 8)])
def test_best_n_affine_bundle_builds_its_baskets(window, K, most, seed):
    space, values = rows(seed)
    op = bn.BestNAffineBundle(max_structures=most, transformation_expression="x", K=K, corr_window=window, N_alloc=N)
    history = []
    for t in range(T):
        masks, combined = masks_of(space, values, t)
        got = op._refresh_active_structures(space[t], [values[t]], masks, combined, N)
        history.append(np.where(masks[0] == 1, np.nan, space[t]))
        if len(history) < window:
            assert got == []
            continue
        valid = [c for c in range(N) if not (masks[0][c] or masks[1][c])]
        assert [(s.key, s.value) for s in got] == baskets(np.array(history[-window:]), valid, values[t], K, most), t
