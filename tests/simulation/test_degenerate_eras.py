"""Simulations over small fixture eras whose data are degenerate but legal:
each ends in a verdict and records one row of finite figures."""

from __future__ import annotations

import contextlib
import math

import numpy as np
import pytest

from era_kit import rewritten_era_runtime
from tallowmere import rehearse_alpha as ra

from .conftest import onboarding_keywords, signal_graph

POOL = "core"


@contextlib.contextmanager
def degenerate_runtime(tmp_path, **setting):
    """A runtime over a rewritten fixture era, injected as onboarding injects it."""
    with rewritten_era_runtime(tmp_path, **setting) as (rt, am):
        ra.init_rehearse_alpha(**onboarding_keywords(am, rt))
        try:
            yield rt
        finally:
            ra.init_rehearse_alpha(None, None, None, None, None, None)


def simulate(rt):
    res = ra.rehearse_alpha(signal_graph(), signal_pool_id=POOL).result()
    (row,) = rt.search_tracker.get_evaluation_history(era_id=1)
    figures = [row.sharpe, row.returns, row.turnover, row.drawdown, row.delta_exposure, row.max_weight,
               row.quality_score, row.correlation]
    assert all(type(x) is float and math.isfinite(x) for x in figures)
    assert row.passed_thresholds is False and row.rejection_reason is not None
    return res


@pytest.fixture(scope="module")
def plain(tmp_path_factory):
    """The result over the era as built."""
    with degenerate_runtime(tmp_path_factory.mktemp("plain")) as rt:
        return simulate(rt)


NO_POSITION = ("invalid_weights", "no position was taken")


def _some_days_empty(veil):
    veil = veil.copy()
    veil[::3] = 0
    return veil


@pytest.mark.parametrize("setting, outcome", [
    (dict(feature=lambda f: np.full_like(f, np.nan)), NO_POSITION),
    (dict(feature=lambda f: np.full_like(f, np.inf)), NO_POSITION),
    (dict(veil=np.zeros_like), NO_POSITION),  # a universe empty on every day
    (dict(N=1), NO_POSITION),  # one instrument: its rank, demeaned, holds nothing
    (dict(T=8), NO_POSITION),  # four in-sample rows, fewer than the mean's window of five
    (dict(veil=_some_days_empty), "thresholds"),
    (dict(returns=np.zeros_like), "zero"),  # constant prices
    # The Sharpe ratio, correlation and MI do not depend on the returns' scale,
    # also where the squares of the PnL leave the float range.
    (dict(returns=lambda r: r * 2.0 ** 900), "plain"),
    (dict(returns=lambda r: r * 2.0 ** -1000), "plain"),
], ids=["nan feature", "infinite feature", "empty universe", "one instrument", "fewer rows than the window",
        "some days without universe", "zero returns", "huge returns", "tiny returns"])
def test_a_degenerate_era_gives_a_verdict_and_a_row_of_finite_figures(tmp_path, setting, outcome, request):
    with degenerate_runtime(tmp_path, **setting) as rt:
        res = simulate(rt)
    if outcome == "plain":
        want = request.getfixturevalue("plain")
        assert (res.failure_reason, res.stats.sharpe, res.is_correlation) == (
            want.failure_reason, want.stats.sharpe, want.is_correlation)
        assert res.stats.sharpe != 0.0 and res.is_correlation > 0.0
    elif outcome == "zero":
        assert res.failure_reason == "thresholds" and res.structural_failed is False
        assert (res.stats.sharpe, res.is_correlation) == (0.0, 0.0)
    elif outcome == "thresholds":
        assert res.failure_reason == "thresholds" and res.structural_failed is False
    else:
        assert (res.failure_reason, res.stats.failure_detail) == (outcome[0], outcome[1])
        assert res.structural_failed is True and res.failure_detail == "Selected pool structural backtest check failed"
