"""Fixtures of the search context's tests: contexts over the fixture era's
runtime with a real ledger, and a scripted runtime for the evaluation's
failure paths."""

from __future__ import annotations

import queue
import threading
from types import SimpleNamespace

import pytest

from tallowmere import quest_blueprints as qb
from tallowmere.quest_ledger import SearchTracker

THRESHOLDS = {"sharpe_min": 1.0, "turnover_max": 0.6, "delta_exposure_max": 0.2, "max_weight_max": 0.25,
              "correlation_max": 0.7, "mi_threshold": 0.0}


@pytest.fixture()
def tracker(ledger_backend, tmp_path):
    data = tmp_path / "ledger"
    data.mkdir()
    t = SearchTracker(str(data))
    yield t
    t.close()


def rows(tracker, sql, params=()):
    return [tuple(r) for r in tracker._conn.execute(sql, params).fetchall()]


def handle_parts():
    """What a search handle hands every context: its queue, lock and events."""
    return dict(submission_queue=queue.Queue(), tracker_write_lock=threading.RLock(),
                submission_wakeup=threading.Event(), stop_event=threading.Event(),
                replacement_abort_event=threading.Event())


def runtime_context(rt, tracker, depth=4, **kw):
    """A context as the handle builds it for the runtime's era."""
    cc = rt.search_cycle_charter
    pool = qb._first_signal_pool_id_from_cycle_charter(cc)
    meta = qb._resolve_search_metaparameters_from_cycle_charter(cc, pool)
    vocab = qb._normalize_template_vocabulary(rt.vocabulary_raw)
    args = dict(vocab=vocab, universe=rt.valid_universe_id, metaparams=meta, depth=depth, tracker=tracker,
                sync_mgr=None, bt=rt.evaluator, cycle_charter=cc)
    args.update(kw)
    return qb.SearchContext(**args)


class Stats(SimpleNamespace):
    """Backtest statistics that pass the fixture thresholds unless told otherwise."""

    def __init__(self, **over):
        base = dict(sharpe=2.0, fitness=1.0, returns=0.5, drawdown=0.1, turnover=0.3, margin=0.01, long_count=10.0,
                    short_count=10.0, delta_exposure=0.05, max_weight=0.1, abs_weight_sum_mean=1.0, correlation=0.1,
                    is_pnl_mi=0.3, passed=True, per_column_stats={"gross_returns_sharpe": 2.0}, factor_pnl=[0.1, 0.2])
        base.update(over)
        super().__init__(**base)


class ScriptedRuntime:
    """A runtime evaluator that answers as told: `evaluate` and `backtest` are
    values or exceptions (or callables returning one)."""

    def __init__(self, evaluate=None, backtest=None):
        self.evaluate, self.backtest = evaluate, backtest if backtest is not None else Stats()
        self.calls = []

    def _answer(self, what):
        value = what() if callable(what) and not isinstance(what, type) else what
        if isinstance(value, BaseException):
            raise value
        return value

    def evaluate_expression(self, graph, metaparameters=None, transform_pipeline=None, universe_id=None):
        self.calls.append("evaluate_expression")
        return self._answer(self.evaluate)

    def run_backtest(self, graph, metaparameters=None, transform_pipeline=None, universe_id=None):
        self.calls.append("run_backtest")
        return self._answer(self.backtest)


ERA = {"era_id": 3, "max_expression_generation_seconds": 10.0,
       "signal_pools": [{"name": "core", "is_correlation_threshold": 0.7, "mi_pnl_column": "gross_returns"}]}


def scripted_context(tracker, bt, cycle_charter=ERA, thresholds=THRESHOLDS, **kw):
    args = dict(vocab={"functions": [{"name": "op"}]}, universe="hltop100", metaparams={"normalization": "rescale"},
                depth=3, tracker=tracker, sync_mgr=None, bt=bt, thresholds=thresholds, cycle_charter=cycle_charter)
    args.update(kw)
    return qb.SearchContext(**args)


def graph(node="op"):
    return {"type": "rotation", "node": node, "children": [{"type": "feature", "node": "close"}]}
