"""The rolling-statistic and merit reductions against their statistics
written plainly, over seeded profit-and-loss rows with huge, tiny, constant
and missing values: the statistic (or, for the merit scaler, the weights)
of every warm row, to the bit, from running sums kept as the reductions
keep them (the new value added, then the value leaving the window taken
off)."""

from __future__ import annotations

import math

import numpy as np
import pytest

from tallowmere.functions.reductions import merit_scaler as ms
from tallowmere.functions.reductions import scaled_by_churn as ch
from tallowmere.functions.reductions import scaled_by_payoff as po
from tallowmere.functions.reductions import scaled_by_swing as sw

A, N, T = 4, 5, 30


def rows(seed):
    """(pnl, weights): per row a P&L per signal (ordinary, huge, tiny and
    constant; one NaN on seed 2) and a weight matrix, with a signal that
    never trades and rows of NaN weights."""
    rng = np.random.default_rng(seed)
    pnl = rng.normal(0.1, 1, (T, A)) * np.array([1, 1e150, 1e-150, 1])
    pnl[:, 3] = 0.25
    if seed == 2:
        pnl[10, 0] = np.nan
    weights = rng.normal(0, 1, (T, A, N))
    weights[:, 1] = 0.0
    weights[3::7, 2] = np.nan
    return pnl, weights


def sample_var(S, Q, filled):
    mean = S / filled
    var = Q / filled - mean * mean
    return mean, (var * filled) / (filled - 1) if filled > 1 else var


def swing(S, Q, filled, turnover):
    if not (math.isfinite(S) and math.isfinite(Q)):
        return np.nan
    _, var = sample_var(S, Q, filled)
    return np.nan if not math.isfinite(var) else (0.0 if var <= 0 else math.sqrt(var))


def payoff(S, Q, filled, turnover):
    if not (math.isfinite(S) and math.isfinite(Q)):
        return 0.0
    mean, var = sample_var(S, Q, filled)
    if not math.isfinite(var):
        return 0.0
    sd = math.sqrt(var) if var > 0 else 0.0
    return mean / sd if sd > 0 else 0.0


def churn(S, Q, filled, turnover):
    return turnover


def merit(S, Q, sf, tf, TS):
    w = np.zeros(A)
    for k in range(A):
        sharpe = 0.0
        if math.isfinite(S[k]) and math.isfinite(Q[k]):
            mean, var = sample_var(S[k], Q[k], sf)
            if math.isfinite(var) and var > 0:
                sd = math.sqrt(var)
                sharpe = mean / sd if sd > 0 else 0.0
        avg = np.float64(TS[k]) / tf
        good = math.isfinite(sharpe) and sharpe > 0
        m = sharpe / avg if (avg > 0 and good) else (sharpe if good else 0.0)
        w[k] = m if (math.isfinite(m) and m > 0) else 0.0
    total = w.sum()
    return np.full(A, 1.0 / A) if (total == 0 or not math.isfinite(total)) else w / total


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("W", [1, 2, 5])
@pytest.mark.parametrize("cls, stat", [(sw.ScaledBySwingReduction, swing), (po.ScaledByPayoffReduction, payoff),
                                       (ch.ScaledByChurnReduction, churn)], ids=["swing", "payoff", "churn"])
def test_rolling_statistic_reductions_follow_their_definitions(cls, stat, W, seed):
    pnl, weights = rows(seed)
    r = cls(window=W, invert=False, A=A, N_alloc=N)
    S, Q = np.zeros(A), np.zeros(A)
    prev = np.full((A, N), np.nan)   # the weights of the previous warm row
    with np.errstate(all="ignore"):
        for t in range(T):
            r(weights[t], np.zeros(N), signal_pnl=pnl[t])
            S, Q = S + pnl[t], Q + pnl[t] * pnl[t]
            if t >= W:
                S, Q = S - pnl[t - W], Q - pnl[t - W] * pnl[t - W]
            if t + 1 < W:
                continue
            turnover = np.abs(weights[t] - prev).sum(axis=1) if t > 0 else np.zeros(A)
            prev = weights[t]
            want = [stat(S[k], Q[k], W, turnover[k]) for k in range(A)]
            np.testing.assert_array_equal(r._stats[:A], want, err_msg=f"row {t}")


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("Ws, Wt", [(1, 1), (2, 5), (5, 2), (4, 4)])
def test_merit_scaler_follows_its_definition(Ws, Wt, seed):
    pnl, weights = rows(seed)
    r = ms.MeritScalerReduction(sharpe_window=Ws, turnover_window=Wt, A=A, N_alloc=N)
    S, Q, TS = np.zeros(A), np.zeros(A), np.zeros(A)
    turnovers = []
    with np.errstate(all="ignore"):
        for t in range(T):
            r(weights[t], np.zeros(N), signal_pnl=pnl[t])
            S, Q = S + pnl[t], Q + pnl[t] * pnl[t]
            if t >= Ws:
                S, Q = S - pnl[t - Ws], Q - pnl[t - Ws] * pnl[t - Ws]
            turnovers.append(np.abs(weights[t] - weights[t - 1]).sum(axis=1) if t else np.zeros(A))
            TS = TS + turnovers[t]
            if t >= Wt:
                TS = TS - turnovers[t - Wt]
            if t + 1 >= max(Wt, Ws - 1) + 1:
                want = merit(S, Q, min(Ws, t + 1), min(Wt, t + 1), TS)
                np.testing.assert_array_equal(r._weights[:A], want, err_msg=f"row {t}")
