"""Simulations on the synced fixture era through the real runtime, sync and
ledger (SQLite and PostgreSQL), injected as onboarding injects them."""

from __future__ import annotations

import math
import threading
import urllib.parse

import pytest

from child_kit import eventually
from tallowmere import rehearse_alpha as ra
from tallowmere._runtime import bootstrap_runtime
from tallowmere.sync import EraError

from .conftest import feat, lit, onboarding_keywords, rot, signal_graph
from .sim_kit import CountingEvent

POOL = "core"


def postgres_url(dsn):
    parts = dict(p.split("=", 1) for p in dsn.split())
    query = urllib.parse.urlencode({k: parts[k] for k in ("host", "port") if k in parts})
    return f"postgresql://{parts.get('user', 'postgres')}@/{parts['dbname']}?{query}"


@pytest.fixture(params=["sqlite", "postgres"])
def backend_runtime(request, wallet, standin, tmp_path, monkeypatch):
    """A runtime whose ledger is SQLite in the data directory, or a fresh PostgreSQL database."""
    if request.param == "postgres":
        monkeypatch.setenv("TALLOWMERE_DB_URL", postgres_url(request.getfixturevalue("pg_database")))
    else:
        monkeypatch.delenv("TALLOWMERE_DB_URL", raising=False)
    rt = bootstrap_runtime(wallet, {"data_dir": str(tmp_path / "data"), "server_url": standin.api_url}, None)
    ra.init_rehearse_alpha(**onboarding_keywords(wallet, rt))
    yield rt
    ra.init_rehearse_alpha(None, None, None, None, None, None)
    rt.close()


class Steered:
    """The runtime's evaluator with one call replaced by the test."""

    def __init__(self, evaluator, **overrides):
        self._evaluator = evaluator
        self.__dict__.update(overrides)

    def __getattr__(self, name):
        return getattr(self._evaluator, name)


def test_a_signal_simulation_completes_and_records_one_row(backend_runtime):
    rt = backend_runtime
    h = ra.rehearse_alpha(signal_graph(), signal_pool_id=POOL, return_series=True)
    res = h.result()
    assert h.status().phase == "complete" and h.status().era_id == rt.era_id == 1
    assert res.passed and res.failure_reason is None
    assert res.stats.sharpe > 1.0 and res.per_column_stats["gross_returns_sharpe"] == res.stats.sharpe
    assert res.is_correlation == pytest.approx(res.stats.correlation)   # the runtime's own figures
    assert res.mi_score == pytest.approx(res.stats.is_pnl_mi) and res.mi_passed is True
    assert res.resolved_metaparameters == {"neutralization": "market_demean", "normalization": "rescale"}
    assert set(res.portfolio_returns) == {"gross_returns", "net_returns"}
    assert h.result() is res
    (row,) = rt.search_tracker.get_evaluation_history(era_id=1)
    assert rt.search_tracker.get_evaluation_count(era_id=1) == 1
    assert (row.source, row.pool_id, row.passed_thresholds, row.rejection_reason) == ("simulate", POOL, True, None)
    assert row.sharpe == pytest.approx(res.stats.sharpe)
    assert row.correlation == 0.0 and row.is_correlation is None   # the run's correlation is the result's alone
    assert row.metaparameters == {"neutralization": "market_demean", "normalization": "rescale"}
    assert rt.sync_manager._consumer_count == 0


def test_a_candidate_identical_to_a_found_signal_fails_on_correlation(runtime):
    graph = signal_graph()
    own = ra.rehearse_alpha(graph, signal_pool_id=POOL, return_series=True, record=False).result().portfolio_returns
    ra.init_rehearse_alpha(**dict(onboarding_keywords(runtime.auth, runtime),
                                  load_found_signal_pnl=lambda sid: {k: v.copy() for k, v in own.items()}))
    res = ra.rehearse_alpha(graph, signal_pool_id=POOL).result()
    assert res.is_correlation == pytest.approx(1.0)
    assert (res.failure_reason, res.failure_detail) == ("correlation", "Selected pool correlation threshold failed")
    assert res.passed is True and res.mi_score is None  # the thresholds passed; fail-fast: no MI after
    (row,) = runtime.search_tracker.get_evaluation_history(era_id=1)
    assert row.passed_thresholds is False and row.rejection_reason == "Selected pool correlation threshold failed"


def test_a_nan_statistic_never_fails_its_bound(runtime):
    def nan_exposure(graph, **kw):
        bt = runtime.evaluator.run_backtest(graph, **kw)
        bt.stats.delta_exposure = math.nan
        return bt

    ra.init_rehearse_alpha(**dict(onboarding_keywords(runtime.auth, runtime),
                                  backtester=Steered(runtime.evaluator, run_backtest=nan_exposure)))
    res = ra.rehearse_alpha(signal_graph(), signal_pool_id=POOL).result()
    assert (res.passed, res.failure_reason) == (True, None)
    (row,) = runtime.search_tracker.get_evaluation_history(era_id=1)
    assert row.passed_thresholds is True and row.delta_exposure == 0.0


def test_cancel_during_the_evaluation(runtime):
    gate, entered = threading.Event(), threading.Event()

    def slow_evaluate(graph, **kw):
        entered.set()
        gate.wait(10)
        return runtime.evaluator.evaluate_expression(graph, **kw)

    steered = Steered(runtime.evaluator, evaluate_expression=slow_evaluate)
    ra.init_rehearse_alpha(**dict(onboarding_keywords(runtime.auth, runtime), backtester=steered))
    h = ra.rehearse_alpha(signal_graph(), signal_pool_id=POOL)
    assert entered.wait(10)
    assert h.status().phase == "evaluating"
    h.cancel()
    gate.set()
    with pytest.raises(ra.CancelledError, match="^Simulation cancelled$"):
        h.result()
    assert h.status().message == "Simulation cancelled by user."
    assert runtime.search_tracker.get_evaluation_count(era_id=1) == 0
    assert runtime.sync_manager._consumer_count == 0


def test_errors_reach_status_and_result(runtime):
    h = ra.rehearse_alpha(rot("no_such_operator", feat("x")), signal_pool_id=POOL)
    with pytest.raises(Exception) as err:
        h.result()
    assert h.status().phase == "error" and h.status().message == "Error: " + str(err.value)

    class Era2:
        def get_current_era_id(self):
            return 2

    ra.init_rehearse_alpha(**dict(onboarding_keywords(runtime.auth, runtime), era_thread=Era2()))
    h = ra.rehearse_alpha(signal_graph(), signal_pool_id=POOL)
    with pytest.raises(EraError, match="^Era changed during simulation. Started with era_id=1, current era_id=2."):
        h.result()
    with pytest.raises(ValueError, match="^Unknown signal_pool_id 'nope'"):
        ra.rehearse_alpha(signal_graph(), signal_pool_id="nope").result()
    assert runtime.search_tracker.get_evaluation_count(era_id=1) == 0


def test_simulations_share_one_data_sync(runtime, monkeypatch):
    calls = []
    real = runtime.sync_manager.request_for_sync
    event = CountingEvent()
    monkeypatch.setattr(ra, "_sync_event", event)

    def counted():
        calls.append(threading.get_ident())
        if not eventually(lambda: event.waiters == 2):  # the other two runs wait for this sync
            raise AssertionError("the other runs never waited for the shared sync")
        return real()

    monkeypatch.setattr(runtime.sync_manager, "request_for_sync", counted)
    graphs = [signal_graph(window=w) for w in (3, 5, 8)]
    handles = [ra.rehearse_alpha(g, signal_pool_id=POOL, record=False) for g in graphs]
    results = [h.result() for h in handles]
    assert len(calls) == 1 and all(r.stats is not None for r in results)
    assert len({r.stats.sharpe for r in results}) == 3
    assert runtime.sync_manager._consumer_count == 0


def test_onboarding_injects_the_runtime(wallet, standin, tmp_path, monkeypatch):
    """The real onboarding road: its keywords are the module's parameter names."""
    from tallowmere import bot_enrolment

    monkeypatch.setitem(bot_enrolment._config, "data_dir", str(tmp_path / "data"))
    monkeypatch.setitem(bot_enrolment._config, "server_url", standin.api_url)
    try:
        bot_enrolment._propagate_auth(wallet, True)
        import tallowmere

        assert tallowmere.rehearse_alpha.rehearse_alpha is ra.rehearse_alpha
        assert ra._auth is wallet and ra._cycle_charter["era_id"] == 1 and ra._lot_conductor is None
        res = ra.rehearse_alpha(signal_graph(), signal_pool_id=POOL, record=False).result()
        assert res.passed
    finally:
        tracker = ra._search_tracker
        ra.init_rehearse_alpha(None, None, None, None, None, None)
        if tracker is not None:
            tracker.close()


def test_a_wrapped_graph_and_a_literal(runtime):
    graph = {"root": rot("latitudinal_rank", rot("longitudinal_mean", feat("feature_volume_spot_2f93b6"),
                                                 lit("int", 4)))}
    res = ra.rehearse_alpha(graph, signal_pool_id=POOL, record=False, include_mi=False).result()
    assert res.stats is not None and res.mi_score is None
