"""The search's evaluation of one expression over small fixture eras whose
data are degenerate but legal: a rejection with its reason and a ledger row
of finite figures, nothing queued for submission."""

from __future__ import annotations

import math
import pathlib

import numpy as np
import pytest

from era_kit import FEATURE, rewritten_era_runtime
from tallowmere.quest_ledger import SearchTracker

from .context_fixtures import handle_parts, rows, runtime_context

COLUMNS = ("rejection_reason, failure_reason, failure_detail, sharpe, returns, turnover, drawdown, delta_exposure, "
           "max_weight, quality_score, correlation")


def graph():
    """rank(mean(feature, 5)), a planted effect of the fixture era."""
    return {"type": "rotation", "node": "latitudinal_rank", "children": [
        {"type": "rotation", "node": "longitudinal_mean", "children": [
            {"type": "feature", "node": FEATURE}, {"type": "int", "node": 5}]}]}


def evaluate(tmp_path, monkeypatch, **setting):
    """The ledger row of one search evaluation over the rewritten era."""
    monkeypatch.delenv("TALLOWMERE_DB_URL", raising=False)
    with rewritten_era_runtime(tmp_path, **setting) as (rt, am):
        seed = pathlib.Path(rt.data_dir, "shuffle_seed.enc").read_bytes()
        rt.era_data.initialize(seed, am.wallet_secret, rt.era_id)
        rt.evaluator.init_reconstruction(shuffle_blob=seed, wallet_secret=am.wallet_secret, era_id=rt.era_id)
        (tmp_path / "ledger").mkdir()
        tracker = SearchTracker(str(tmp_path / "ledger"))
        try:
            parts = handle_parts()
            assert runtime_context(rt, tracker, **parts).evaluate(graph()) is None
            assert parts["submission_queue"].empty()
            (row,) = rows(tracker, f"SELECT {COLUMNS} FROM signal_evaluations")
        finally:
            tracker.close()
    assert all(type(x) is float and math.isfinite(x) for x in row[3:])
    return row


@pytest.fixture(scope="module")
def plain(tmp_path_factory):
    with pytest.MonkeyPatch.context() as mp:
        return evaluate(tmp_path_factory.mktemp("plain"), mp)


def _some_days_empty(veil):
    veil = veil.copy()
    veil[::3] = 0
    return veil


NO_POSITION = ("gross_returns_sharpe_below_min", "invalid_weights", "no position was taken")


@pytest.mark.parametrize("setting, outcome", [
    (dict(feature=lambda f: np.full_like(f, np.nan)), NO_POSITION),
    (dict(feature=lambda f: np.full_like(f, np.inf)), NO_POSITION),
    (dict(veil=np.zeros_like), NO_POSITION),
    (dict(N=1), NO_POSITION),
    (dict(T=8), NO_POSITION),
    (dict(veil=_some_days_empty), ("gross_returns_sharpe_below_min", None, None)),
    (dict(returns=np.zeros_like), ("gross_returns_sharpe_below_min", None, None)),
    (dict(returns=lambda r: r * 2.0 ** 900), "plain"),
    (dict(returns=lambda r: r * 2.0 ** -1000), "plain"),
], ids=["nan feature", "infinite feature", "empty universe", "one instrument", "fewer rows than the window",
        "some days without universe", "zero returns", "huge returns", "tiny returns"])
def test_a_degenerate_era_gives_a_rejection_and_a_row_of_finite_figures(tmp_path, monkeypatch, setting, outcome,
                                                                       request):
    row = evaluate(tmp_path, monkeypatch, **setting)
    if outcome == "plain":
        want = request.getfixturevalue("plain")
        assert row[:4] == want[:4] and row[-1] == want[-1] and row[3] != 0.0  # sharpe and correlation
    else:
        assert row[:3] == outcome
