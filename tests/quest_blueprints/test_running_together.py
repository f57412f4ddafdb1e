"""One process doing what a research agent does at once: a live search on the
fixture era while simulations, ledger queries, analytics reports and status
calls run from other threads, searches stopped or replaced under running
simulations, and simulations cancelled while they wait for the data sync.
Every wait is bounded; the sync manager's consumer count must come back to
zero with its threads stopped, and the ledger must hold each run once."""

from __future__ import annotations

import gc
import pathlib
import sys
import threading
import time
import weakref

import pytest

import tallowmere.quest_blueprints as qb
from tallowmere import rehearse_alpha as ra

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from running_fixtures import onboarded, platform, rows, sqlite_backend, state, wait_for  # noqa: E402,F401
from web_kit import serving  # noqa: E402

FEATURE = "feature_basis_perp_3f08ad"
POOL, STRATEGY_POOL = "core", "core_strategies"


def rot(name, *children):
    return {"type": "rotation", "node": name, "children": list(children)}


def graph(window):
    return rot("latitudinal_rank", rot("longitudinal_mean", {"type": "feature", "node": FEATURE},
                                       {"type": "int", "node": window}))


def strategy_graph(min_sharpe):
    """flat_scaler(filtration(gt("is_is_sharpe", min_sharpe)))."""
    keep = {"type": "filtration", "node": "gt", "children": [{"type": "string", "node": "is_is_sharpe"},
                                                             {"type": "float", "node": min_sharpe}]}
    return {"type": "reduction", "node": "flat_scaler",
            "children": [{"type": "filtration", "node": "filtration", "children": [keep]}]}


def endless(ctx):
    while not ctx._submission_cancelled():
        yield {"type": "feature", "node": "feature_returns_perp_d31a72"}
        time.sleep(0.01)


def fingerprint(res):
    """What a run computes: statistics, verdicts and its series."""
    series = {k: [float(x) for x in v] for k, v in (res.portfolio_returns or {}).items()}
    return (res.stats.sharpe, res.stats.turnover, res.stats.returns, res.passed, res.failure_reason,
            res.mi_score, res.is_correlation, series)


def run_in_threads(fns, timeout=120.0):
    """Run each callable on its own thread; (results, errors) once all have ended (bounded)."""
    results, errors = [None] * len(fns), []

    def body(i, fn):
        try:
            results[i] = fn()
        except BaseException as exc:  # reported by the caller
            errors.append(exc)

    threads = [threading.Thread(target=body, args=(i, fn), daemon=True) for i, fn in enumerate(fns)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + timeout
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    assert not any(t.is_alive() for t in threads), "a thread did not end in time"
    return results, errors


def no_new_threads(before):
    """No thread is alive that was not before (the search's, the simulations', the sync manager's)."""
    return not [t for t in threading.enumerate() if t not in before and t.is_alive()]


def manager_idle(sm):
    return sm._consumer_count == 0 and sm._sync_thread is None and sm._era_thread is None and not sm._running


# Read-only ledger queries a research agent makes while it searches.
LEDGER_QUERIES = ("get_evaluation_count", "get_signal_stats", "get_strategy_stats", "get_rejection_summary",
                  "get_function_stats", "get_feature_stats", "get_function_cooccurrence", "get_evaluation_velocity",
                  "get_submission_counts", "get_pending_submissions", "get_available_eras")


def test_simulations_queries_and_reports_beside_a_live_search(onboarded, ledger_backend, monkeypatch):
    import tallowmere.quest_insights as qi

    monkeypatch.setattr(qi, "_singleton", None)
    rt = onboarded
    sm, tracker = rt.sync_manager, rt.search_tracker
    before = set(threading.enumerate())
    windows = (3, 5, 8, 13)
    alone = {w: fingerprint(ra.rehearse_alpha(graph(w), signal_pool_id=POOL, return_series=True,
                                                record=False).result()) for w in windows}

    def strategy(record=False):  # a recorded strategy needs ledger signals to name
        return fingerprint(ra.simulate_strategy(strategy_graph(-100.0), strategy_pool_id=STRATEGY_POOL,
                                                return_series=True, record=record).result())

    alone_strategy = strategy()
    assert manager_idle(sm)
    handle = qb.search(endless, n_jobs=2)
    try:
        wait_for(lambda: handle.status().total_evaluated > 0, timeout=30)
        assert sm.consumer_count == 1
        sims = [lambda w=w: fingerprint(ra.rehearse_alpha(graph(w), signal_pool_id=POOL,
                                                          return_series=True).result())
                for w in windows for _ in range(2)] + [strategy, strategy]
        others = [lambda: [qb.status().running for _ in range(20)],
                  lambda: [qi.get_yield_analysis().total_evaluations for _ in range(5)],
                  lambda: [len(tracker.get_evaluation_history(era_id=1)) for _ in range(5)],
                  lambda: [getattr(tracker, name)() for _ in range(3) for name in LEDGER_QUERIES]]
        results, errors = run_in_threads(sims + others)
        assert errors == []
        assert results[:len(sims)] == [alone[w] for w in windows for _ in range(2)] + [alone_strategy] * 2
        assert handle.status().running
    finally:
        handle.stop()
    wait_for(lambda: manager_idle(sm) and no_new_threads(before), timeout=10)
    assert pathlib.Path(rt.data_dir, ".consumer_count").read_text() == "0"
    by_source = dict(rows(tracker, "SELECT source, COUNT(*) FROM signal_evaluations GROUP BY source"))
    assert by_source == {"simulate": len(windows) * 2, "search": handle.status().total_evaluated}
    assert rows(tracker, "SELECT DISTINCT era_id FROM signal_evaluations") == [(1,)]
    assert rows(tracker, "SELECT COUNT(*) FROM strategy_evaluations") == [(0,)]


class GatedEvaluator:
    """The runtime's evaluator whose evaluate_expression waits for `gate`
    (bounded) after telling `entered` how many runs reached it."""

    def __init__(self, evaluator):
        self._evaluator = evaluator
        self.gate = threading.Event()
        self.entered = 0
        self._lock = threading.Lock()

    def evaluate_expression(self, graph, **kw):
        with self._lock:
            self.entered += 1
        assert self.gate.wait(60)
        return self._evaluator.evaluate_expression(graph, **kw)

    def __getattr__(self, name):
        return getattr(self._evaluator, name)


def start_gated_simulations(monkeypatch, rt, windows):
    gated = GatedEvaluator(rt.evaluator)
    monkeypatch.setattr(ra, "_backtester", gated)
    handles = [ra.rehearse_alpha(graph(w), signal_pool_id=POOL, return_series=True) for w in windows]
    wait_for(lambda: gated.entered == len(windows), timeout=30)
    return gated, handles


def test_a_search_stopped_or_replaced_under_running_simulations_leaves_them_whole(onboarded, ledger_backend,
                                                                                   monkeypatch):
    rt = onboarded
    sm, tracker = rt.sync_manager, rt.search_tracker
    before = set(threading.enumerate())
    windows = (3, 5, 8)
    alone = {w: fingerprint(ra.rehearse_alpha(graph(w), signal_pool_id=POOL, return_series=True,
                                                record=False).result()) for w in windows}
    first = qb.search(endless, n_jobs=2)
    gated, handles = start_gated_simulations(monkeypatch, rt, windows)
    assert sm.consumer_count == 1 + len(windows)
    # A new search aborts the first one: its threads and its consumer go, the
    # simulations' consumers and runs stay.
    second = qb.search(endless, n_jobs=1)
    try:
        assert first._stopped and sm.consumer_count == 1 + len(windows)
        wait_for(lambda: second.status().total_evaluated > 0, timeout=30)
        t0 = time.monotonic()
        second.stop()
        assert time.monotonic() - t0 < 15
        assert sm.consumer_count == len(windows) and sm.is_alive()
        # The replaced handle, once its threads have ended and it is dropped,
        # gives back nothing more: its abort already did.
        wait_for(lambda: not any(t.is_alive() for t in first._worker_threads), timeout=10)
        gone = weakref.ref(first)
        del first
        gc.collect()
        assert gone() is None and sm.consumer_count == len(windows)
        assert all(h.status().phase == "evaluating" for h in handles)
    finally:
        second.stop()
        gated.gate.set()
    results, errors = run_in_threads([h.result for h in handles])
    assert errors == [] and [fingerprint(r) for r in results] == [alone[w] for w in windows]
    wait_for(lambda: manager_idle(sm) and no_new_threads(before), timeout=10)
    assert rows(tracker, "SELECT COUNT(*) FROM signal_evaluations WHERE source='simulate'") == [(len(windows),)]
    assert rows(tracker, "SELECT DISTINCT era_id FROM signal_evaluations") == [(1,)]


def beside_a_search_syncing_each_time(onboarded, monkeypatch):
    """(sync manager, ledger, threads before, a lone run's fingerprint, a live search), every sync
    request making its own pass."""
    from tallowmere import sync

    monkeypatch.setattr(sync, "_REQUEST_FOR_SYNC_REUSE_SECONDS", 0.0)
    before = set(threading.enumerate())
    alone = fingerprint(ra.rehearse_alpha(graph(5), signal_pool_id=POOL, return_series=True, record=False).result())
    return onboarded.sync_manager, onboarded.search_tracker, before, alone, qb.search(endless, n_jobs=1)


def test_simulations_cancelled_while_they_wait_for_the_sync(onboarded, state, sqlite_backend, monkeypatch):
    sm, tracker, before, alone, search = beside_a_search_syncing_each_time(onboarded, monkeypatch)
    try:
        # The manifest answers only after a pause: every run is held in the
        # shared sync (one leading it, the others waiting on it) when two of
        # them are cancelled; the third must come through unharmed.
        fault = state.add_fault("*data/manifest*", delay=2.0, times=1)
        handles = [ra.rehearse_alpha(graph(w), signal_pool_id=POOL, return_series=True) for w in (3, 5, 8)]
        wait_for(lambda: fault.hits >= 1, timeout=30)
        assert [h.status().phase for h in handles] == ["syncing"] * 3
        _, errors = run_in_threads([handles[0].cancel, handles[2].cancel, lambda: qb.status().running])
        assert errors == []
        results, errors = run_in_threads([h.result for h in handles])
        assert [type(e) for e in errors] == [ra.CancelledError] * 2
        assert all(str(e) == "Simulation cancelled" for e in errors)
        assert fingerprint(results[1]) == alone
        assert sm.consumer_count == 1 and search.status().running
    finally:
        search.stop()
    wait_for(lambda: manager_idle(sm) and no_new_threads(before), timeout=10)
    assert rows(tracker, "SELECT COUNT(*) FROM signal_evaluations WHERE source='simulate'") == [(1,)]


def test_gui_backtests_and_era_routes_beside_a_live_search(onboarded, sqlite_backend, monkeypatch):
    import httpx

    from tallowmere.gui.runtime import GuiRuntime
    from tallowmere.local_server import app as local_app

    rt = onboarded
    sm, tracker = rt.sync_manager, rt.search_tracker
    before = set(threading.enumerate())
    monkeypatch.setenv(local_app.E2E_SIMULATION_ENV, "1")
    monkeypatch.setenv(local_app.SIGNAL_SERVICE_URL_ENV, "http://127.0.0.1:9/api")
    monkeypatch.setenv(local_app.FIXTURE_AUTH_ENV, "1")
    fixture_app = local_app.create_app(rt.data_dir)
    real = GuiRuntime(data_dir=rt.data_dir, signal_pool_id=POOL)  # the real simulation module's jobs
    real_app = local_app.create_app(rt.data_dir, runtime=real)
    alone = fingerprint(ra.rehearse_alpha(graph(5), signal_pool_id=POOL, return_series=True, record=False).result())
    search = qb.search(endless, n_jobs=2)
    try:
        with serving(fixture_app) as fixture_url, serving(real_app) as real_url:
            def jobs(url, n):
                with httpx.Client(base_url=url, trust_env=False, timeout=30) as c:
                    ids = [c.post("/backtest/run", json={"graph_dict": graph(5), "era_id": "1"}).json()["id"]
                           for _ in range(n)]
                    out = []
                    for job in ids:
                        status = wait_for(lambda: (lambda s: s if s["status"] in ("completed", "failed") else None)(
                            c.get(f"/backtest/{job}/status").json()), timeout=60)
                        assert status["status"] == "completed", status
                        out.append(c.get(f"/backtest/{job}/result").json())
                    assert c.get("/era/current").json()["era_id"] == rt.era_id
                    assert c.get("/era/features").status_code == 200
                    return out

            results, errors = run_in_threads([lambda: jobs(fixture_url, 3), lambda: jobs(real_url, 3),
                                              lambda: [qb.status().running for _ in range(20)]])
        assert errors == []
        assert all(r["statistics"]["is_sharpe"] == 0.873 for r in results[0])
        assert all(r["statistics"]["sharpe"] == alone[0] for r in results[1])
        assert all(r["pnl_matrix"] == {k: v for k, v in alone[-1].items()} for r in results[1])
        assert search.status().running and sm.consumer_count == 1
    finally:
        search.stop()
        real.close()
        fixture_app.state.runtime.close()
    wait_for(lambda: manager_idle(sm) and no_new_threads(before), timeout=10)
    # GUI backtests are previews: nothing of theirs is in the ledger.
    assert rows(tracker, "SELECT COUNT(*) FROM signal_evaluations WHERE source='simulate'") == [(0,)]


def test_searches_replaced_in_turn_while_simulations_and_status_calls_run(onboarded, ledger_backend):
    rt = onboarded
    sm, tracker = rt.sync_manager, rt.search_tracker
    before = set(threading.enumerate())
    alone = fingerprint(ra.rehearse_alpha(graph(5), signal_pool_id=POOL, return_series=True, record=False).result())
    done = threading.Event()
    handles = []

    def replace():
        try:
            for _ in range(6):
                handles.append(qb.search(endless, n_jobs=1))
                time.sleep(0.1)
        finally:
            done.set()

    def statuses():
        seen = 0
        while not done.is_set():
            try:
                seen += qb.status().running
            except qb.SearchError as exc:  # between an abort and the next search
                assert exc.error_code == "NO_ACTIVE_SEARCH"
        return seen

    def simulations():
        return [fingerprint(ra.rehearse_alpha(graph(5), signal_pool_id=POOL, return_series=True).result())
                for _ in range(3)]

    try:
        results, errors = run_in_threads([replace, statuses, simulations, simulations])
        assert errors == []
        assert results[2] == results[3] == [alone] * 3
        assert [h._stopped for h in handles] == [True] * 5 + [False]
        assert sm.consumer_count == 1
    finally:
        for h in handles:
            h.stop()
    wait_for(lambda: manager_idle(sm) and no_new_threads(before), timeout=10)
    assert rows(tracker, "SELECT COUNT(*) FROM signal_evaluations WHERE source='simulate'") == [(6,)]
    assert rows(tracker, "SELECT DISTINCT era_id FROM signal_evaluations") == [(1,)]


@pytest.mark.parametrize("fault, error, text", [
    (dict(status=500), "SyncError", "Failed to fetch manifest: HTTP 500"),
    (dict(drop=True), "RemoteDisconnected", "Remote end closed connection without response"),
    (dict(status=401), "AuthError", "Authentication failed: HTTP 401"),
])
def test_a_failed_shared_sync_fails_its_simulations_only(onboarded, state, sqlite_backend, monkeypatch, fault, error,
                                                         text):
    sm, tracker, before, alone, search = beside_a_search_syncing_each_time(onboarded, monkeypatch)
    try:
        state.add_fault("*data/manifest*", server="api", **fault)
        handles = [ra.rehearse_alpha(graph(5), signal_pool_id=POOL, return_series=True) for _ in range(4)]
        results, errors = run_in_threads([h.result for h in handles])
        # A run that waits on another's sync reads that sync's outcome; one
        # that reads it after the next leader has begun sees none and goes on
        # with the data in place, so not every waiter need fail.
        assert errors and [(type(e).__name__, str(e)) for e in errors] == [(error, text)] * len(errors)
        done = [r for r in results if r is not None]
        assert len(done) + len(errors) == 4 and all(fingerprint(r) == alone for r in done)
        assert sorted(h.status().message for h in handles if h.status().phase == "error") == ["Error: " + text] * len(errors)
        state.clear_faults()
        # The search went on, and the next simulation syncs and completes.
        assert search.status().running and sm.consumer_count == 1
        assert fingerprint(ra.rehearse_alpha(graph(5), signal_pool_id=POOL, return_series=True).result()) == alone
    finally:
        state.clear_faults()
        search.stop()
    wait_for(lambda: manager_idle(sm) and no_new_threads(before), timeout=10)
    assert rows(tracker, "SELECT COUNT(*) FROM signal_evaluations WHERE source='simulate'") == [(1 + len(done),)]
