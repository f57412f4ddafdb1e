"""The handle and its pipeline with collaborators that steer one stage at a
time: statuses, cancel and result, the shared data sync, the bounds, the
correlation and MI checks, the verdict and the deferred record."""

from __future__ import annotations

import copy
import gc
import logging
import math
import os
import pickle
import signal
import sys
import threading
import time

import pytest

from child_kit import eventually, forked
from tallowmere import rehearse_alpha as ra
from tallowmere.errors import SdkRuntimeNotReadyError
from tallowmere.sync import EraError, SyncError

from .sim_kit import POOL, CountingEvent, charter, graph, make_world, stats, strategy_graph
from .sim_kit import SyncManager as StubSync


@pytest.fixture()
def world(tmp_path):
    w = make_world(tmp_path)
    yield w
    ra.init_rehearse_alpha(None, None, None, None, None, None)


def run(**kw):
    kw.setdefault("signal_pool_id", POOL)
    h = ra.rehearse_alpha(kw.pop("graph", graph()), **kw)
    h._thread.join(10)
    return h


def outcome(h):
    try:
        return h.result()
    except Exception as exc:  # the stored error
        return exc


# ------------------------------------------------------------------ success road

def test_a_signal_run_reports_its_phases_and_records_once(world):
    phases = []
    world.inject(set_phase=phases.append)
    h = run()
    res = h.result()
    assert phases == ["syncing", "syncing", "initializing", "evaluating", "backtesting", "computing_mi", "complete"]
    st = h.status()
    assert (st.phase, st.progress, st.message, st.era_id) == ("complete", 1.0,
                                                              "Simulation complete. Results available.", 7)
    assert (res.pool_id, res.pool_kind, res.signal_pool_id, res.strategy_pool_id) == (POOL, "signal", POOL, None)
    assert res.passed and res.failure_reason is None and res.mi_score == 0.5 and res.mi_passed is True
    assert res.is_correlation == 0.1 and res.is_pnl_mi == 0.5 and res.is_weights_mi is None
    assert res.resolved_metaparameters == {"normalization": "rescale"}
    assert world.evaluator.names() == ["initialize_era_vault", "init_reconstruction", "evaluate_expression",
                                       "run_backtest"]
    assert world.evaluator.calls[0][1] == {"shuffle_blob": bytes(range(60)), "wallet_secret": b"s" * 32,
                                           "era_id": 7}
    assert world.pnl_calls == ["a", "b"]
    assert world.corr_calls[0]["pool_name"] == POOL and len(world.corr_calls[0]["pnl_arrays"]) == 2
    assert world.mi_calls == [{"pool_name": POOL, "pnl_column": "gross_returns", "pool_signals": ["a", "b"],
                               "threshold": 0.1}]
    assert h.result() is res
    (payload,) = world.tracker.signal
    assert list(payload) == ["source", "graph", "universe_id", "era_id", "passed_thresholds", "rejection_reason",
                             "expression_elapsed_seconds", "stats", "metaparameters", "per_column_stats", "pool_id"]
    assert payload["source"] == "simulate" and payload["pool_id"] == POOL and payload["passed_thresholds"] is True
    assert payload["metaparameters"] == {"normalization": "rescale"}
    assert payload["metaparameters"] is not res.resolved_metaparameters
    assert payload["stats"].sharpe == 2.0 and payload["stats"].liquidity_metrics == {"adv": 1.0}
    assert world.sync.count == 0  # acquired once, given back once


SYNCING = ("syncing", 0.0, "Syncing data from server...")
INITIALIZING = ("initializing", 0.0, "Initializing vault and loading vocabulary for era 7...")
EVALUATING = ("evaluating", 0.0, "Evaluating expression... batch 0/?")
BACKTESTING = ("backtesting", 0.0, "Backtesting signal against thresholds...")
COMPUTING_MI = ("computing_mi", 0.0, "Computing marginal improvement score...")
COMPLETE = ("complete", 1.0, "Simulation complete. Results available.")


@pytest.mark.parametrize("options, sharpe, statuses", [
    ({}, 2.0, [SYNCING, SYNCING, INITIALIZING, EVALUATING, BACKTESTING, COMPUTING_MI, COMPLETE]),
    ({"include_mi": False}, 2.0, [SYNCING, SYNCING, INITIALIZING, EVALUATING, BACKTESTING, COMPLETE]),
    ({}, 0.0, [SYNCING, SYNCING, INITIALIZING, EVALUATING, BACKTESTING, COMPLETE]),  # failed: no MI
    ({"fail_fast": False}, 0.0, [SYNCING, SYNCING, INITIALIZING, EVALUATING, BACKTESTING, COMPUTING_MI, COMPLETE]),
])
def test_the_statuses_of_a_run(world, monkeypatch, options, sharpe, statuses):
    # The era configuration's era id 7.0 equals the synced 7: the statuses
    # carry it until the sync has ended, the synced era id from then on.
    world.inject(cycle_charter=charter(era_id=7.0))
    world.evaluator.per_column["gross_returns_sharpe"] = sharpe
    seen = []
    update = ra.SimulationHandle._update_status

    def recording(self, phase, progress=0.0, message=""):
        update(self, phase, progress, message)
        st = self.status()
        seen.append(((st.phase, st.progress, st.message), type(st.era_id)))

    monkeypatch.setattr(ra.SimulationHandle, "_update_status", recording)
    run(**options).result()
    assert [s for s, _ in seen] == statuses
    assert [t for _, t in seen] == [float, float] + [int] * (len(statuses) - 2)


@pytest.mark.parametrize("correlation", [0.25, 0.9, None], ids=["passing", "failing", "none"])
def test_the_recorded_statistics_are_the_builders_with_correlation_zero(world, correlation):
    # The run's pool correlation is the result's is_correlation; the ledger's
    # statistics stay as the builder makes them, which the analytics rank
    # and split by pool. A measured 0.25 was recorded in their place.
    world.correlation = correlation
    res = run().result()
    assert res.is_correlation == correlation
    (payload,) = world.tracker.signal
    assert payload["stats"].correlation == 0.0
    assert payload["stats"] == ra._build_tracking_stats(res.stats, res.per_column_stats, world.charter)


@pytest.mark.parametrize("correlation", [10 ** 400, math.inf, math.nan], ids=["beyond a float", "inf", "nan"])
def test_a_correlation_that_is_no_finite_float_is_recorded_as_zero(world, correlation):
    # An int beyond a float's range ended the run with an OverflowError
    # while the record was prepared.
    world.correlation = correlation
    res = run().result()
    assert res.is_correlation is correlation
    assert res.failure_reason == ("correlation" if correlation > 0.5 else None)
    assert world.tracker.signal[0]["stats"].correlation == 0.0


def test_a_strategy_run_records_its_pools_and_referenced_signals(world):
    meta = {"u1": {"signal_pool_id": POOL}}
    world.inject(useful_signals=["u1"], useful_signal_metadata=meta)
    h = ra.simulate_strategy(strategy_graph(), strategy_pool_id="strat")
    res = h.result()
    assert (res.pool_id, res.pool_kind, res.signal_pool_id, res.strategy_pool_id) == ("strat", "strategy", POOL,
                                                                                      "strat")
    (payload,) = world.tracker.strategy
    assert "pool_id" not in payload
    assert (payload["strategy_pool_id"], payload["signal_pool_id"], payload["referenced_signal_ids"]) == (
        "strat", POOL, ["u1"])
    assert world.inspector.calls == ["STRATEGY"]


def test_record_false_never_calls_the_ledger(world):
    run(record=False).result()
    assert world.tracker.signal == [] and world.sync.count == 0


# ------------------------------------------------------------------ bounds and verdict

@pytest.mark.parametrize("changes, per_column, passed", [
    ({}, {"gross_returns_sharpe": 1.0}, True),                 # equal to sharpe_min passes
    ({}, {"gross_returns_sharpe": 0.99}, False),
    ({}, {"gross_returns_sharpe": "nan"}, False),              # not a finite number: 0.0
    ({"turnover": 0.5, "delta_exposure": 0.2, "max_weight": 0.3}, {}, True),  # equal to the maxima
    ({"turnover": 0.51}, {}, False),
    ({"delta_exposure": float("nan")}, {}, True),              # a NaN statistic never fails its bound
    ({"turnover": float("nan")}, {}, True),
    ({"max_weight": float("nan")}, {}, True),
    ({"max_weight": float("nan"), "turnover": 0.51}, {}, False),  # the other bounds still apply
])
def test_bounds(world, changes, per_column, passed):
    world.evaluator.stats = stats(**changes)
    world.evaluator.per_column.update(per_column)
    res = run().result()
    assert res.passed is passed
    assert res.failure_reason == (None if passed else "thresholds")


def test_a_nan_bound_never_fails_and_abs_weight_equality_fails(world):
    cc = charter()
    cc["signal_pools"][0]["universes"][4]["signal_is_thresholds"] = {"max_weight_max": float("nan")}
    world.inject(cycle_charter=cc)
    res = run().result()
    assert (res.passed, res.failure_reason) == (True, None)
    cc["signal_pools"][0]["universes"][4]["signal_is_thresholds"] = {"abs_weight_sum_mean_min": 1.0}
    assert run().result().failure_reason == "thresholds"


SPLIT = {"signal_is_thresholds": {"sharpe_min": 1.0}, "strategy_is_thresholds": {"sharpe_min": 9.0}}


@pytest.mark.parametrize("kind, columns, per_column, stat_changes, thresholds, passed", [
    # each kind is judged by its own threshold set of the same universe entry
    ("signal", ["gross_returns"], {}, {}, SPLIT, True),
    ("strategy", ["gross_returns"], {}, {}, SPLIT, False),
    # the Sharpe ratio is read under the era's first evaluation column, gross_returns without one
    ("signal", None, {"net_returns_sharpe": 0.5}, {}, {"signal_is_thresholds": {"sharpe_min": 1.0}}, True),
    ("signal", [], {"net_returns_sharpe": 0.5}, {}, {"signal_is_thresholds": {"sharpe_min": 1.0}}, True),
    ("signal", ["net_returns"], {"net_returns_sharpe": 0.5}, {}, {"signal_is_thresholds": {"sharpe_min": 1.0}}, False),
    # statistics without turnover are compared on avg_turnover, without either on 0.0
    ("signal", ["gross_returns"], {}, {"turnover": None, "avg_turnover": 0.6},
     {"signal_is_thresholds": {"turnover_max": 0.5}}, False),
    ("signal", ["gross_returns"], {}, {"turnover": None, "avg_turnover": 0.5},
     {"signal_is_thresholds": {"turnover_max": 0.5}}, True),
    ("signal", ["gross_returns"], {}, {"turnover": None, "avg_turnover": None},
     {"signal_is_thresholds": {"turnover_max": -0.1}}, False),
])
def test_bounds_by_kind_column_and_turnover(world, kind, columns, per_column, stat_changes, thresholds, passed):
    cc = charter()
    if columns is None:
        del cc["evaluation_pnl_columns"]
    else:
        cc["evaluation_pnl_columns"] = columns
    cc["signal_pools"][0]["universes"] = cc["strategy_pools"][0]["universes"] = {4: thresholds}
    world.inject(cycle_charter=cc)
    for name, value in stat_changes.items():
        if value is None:
            delattr(world.evaluator.stats, name)
        else:
            setattr(world.evaluator.stats, name, value)
    world.evaluator.per_column.update(per_column)
    options = dict(include_mi=False, record=False)
    if kind == "signal":
        h = ra.rehearse_alpha(graph(), signal_pool_id=POOL, **options)
    else:
        h = ra.simulate_strategy(strategy_graph(), strategy_pool_id="strat", **options)
    res = h.result()
    assert (res.passed, res.failure_reason) == (passed, None if passed else "thresholds")


@pytest.mark.parametrize("setup, reason, passed, rejection", [
    # passed is the threshold verdict alone: correlation and MI show in failure_reason
    ({"correlation": 0.9}, "correlation", True, "Selected pool correlation threshold failed"),
    ({"correlation": 0.5}, None, True, None),                  # equal to the limit passes
    ({"mi_result": (0.7, False)}, "pnl_mi", True, "Selected pool PnL MI threshold failed"),
    ({"mi_result": (0.7, None)}, None, True, None),
    ({"mi_result": (0.7, 0)}, None, True, None),               # only the boolean false fails
    ({"structural": True}, "invalid_weights", False, "Selected pool structural backtest check failed"),
    ({"structural": True, "correlation": 0.9}, "correlation", False, "Selected pool correlation threshold failed"),
])
def test_failure_reasons_and_the_passed_verdict(world, setup, reason, passed, rejection):
    world.correlation = setup.get("correlation", 0.1)
    world.mi_result = setup.get("mi_result", (0.5, True))
    world.evaluator.structural_failed = setup.get("structural", False)
    res = run().result()
    assert (res.failure_reason, res.passed, res.rejection_reason) == (reason, passed, None)
    record = world.tracker.signal[0]
    assert record["rejection_reason"] == rejection
    assert record["passed_thresholds"] is (rejection is None)


def test_a_too_slow_expression_keeps_its_reason_over_correlation(world):
    world.inject(cycle_charter=charter(max_expression_generation_seconds=0.0))
    world.evaluator.eval_seconds = 0.01
    world.correlation = 0.9
    res = run().result()
    assert (res.failure_reason, res.rejection_reason, res.passed) == ("expression_too_slow", "expression_too_slow",
                                                                      False)
    assert world.tracker.signal[0]["rejection_reason"] == "expression_too_slow"


@pytest.mark.parametrize("fail_fast, sharpe, correlation, mi_runs, diagnostic, reason", [
    (True, 0.0, 0.1, False, False, "thresholds"),
    (False, 0.0, 0.1, True, True, "pnl_mi"),
    (False, 2.0, 0.9, True, True, "pnl_mi"),
    (False, 2.0, 0.1, True, False, "pnl_mi"),
    (True, 2.0, 0.9, False, False, "correlation"),
])
def test_fail_fast_gates_the_mi_stage(world, fail_fast, sharpe, correlation, mi_runs, diagnostic, reason):
    world.evaluator.per_column["gross_returns_sharpe"] = sharpe
    world.correlation = correlation
    world.mi_result = (0.0, False)
    res = run(fail_fast=fail_fast).result()
    assert bool(world.mi_calls) is mi_runs
    assert res.was_diagnostic_only is diagnostic and res.failure_reason == reason
    if diagnostic:
        assert repr(res).splitlines()[0].startswith("WARNING: selected pool computed diagnostically")


def test_mi_without_a_callable(world, caplog):
    world.inject(compute_mi_per_pool=None)
    with caplog.at_level(logging.WARNING, logger="tallowmere.rehearse_alpha"):
        res = run().result()
    assert (res.mi_score, res.mi_passed, res.failure_reason) == (0.0, False, "pnl_mi")
    (rec,) = [r for r in caplog.records if r.getMessage() == "mi_computation_unavailable"]
    assert rec.pool == POOL
    cc = charter()
    cc["signal_pools"][0]["found_signal_ids"] = []
    world.inject(compute_mi_per_pool=None, cycle_charter=cc)
    res = run().result()
    assert (res.mi_score, res.mi_passed, res.failure_reason) == (0.0, True, None)


def test_mi_off_and_correlation_off(world):
    world.inject(load_found_signal_pnl=None, correlate_per_pool=None)
    res = run(include_mi=False, include_correlation=False).result()
    assert (res.mi_score, res.mi_passed, res.is_pnl_mi, res.is_correlation) == (None, None, None, None)
    assert res.stats.correlation is None and res.passed


def test_a_pool_without_found_signals_among_several_pools(world):
    cc = charter()
    cc["signal_pools"][0]["found_signal_ids"] = []
    cc["signal_pools"].append({"name": "alt"})
    world.inject(cycle_charter=cc)
    res = run().result()
    assert (res.is_correlation, res.mi_score, res.mi_passed) == (0.0, 0.0, True)
    assert world.corr_calls == [] and world.mi_calls == []
    run(fail_fast=False).result()
    assert world.corr_calls[0]["pnl_arrays"] == [] and world.mi_calls[0]["pool_signals"] == []


@pytest.mark.parametrize("found, loaded, arrays, signals", [
    ([], [], 0, []),                          # one pool of its kind: both callables are asked all the same
    (["a"], ["a"], 1, ["a"]),
    (["a", "b", "a"], ["a", "b"], 3, ["a", "b", "a"]),
])
def test_correlation_and_mi_over_the_pools_found_signals(world, found, loaded, arrays, signals):
    cc = charter()
    cc["signal_pools"][0]["found_signal_ids"] = found
    world.inject(cycle_charter=cc)
    res = run().result()
    assert world.pnl_calls == loaded
    (corr,) = world.corr_calls
    assert (len(corr["pnl_arrays"]), corr["pnl_column"], corr["threshold"]) == (arrays, "gross_returns", 0.5)
    assert [c["pool_signals"] for c in world.mi_calls] == [signals]
    assert (res.is_correlation, res.mi_score, res.mi_passed) == (0.1, 0.5, True)


@pytest.mark.parametrize("pool, threshold", [
    ({"strategy_is_pnl_mi_threshold": 0.7, "is_pnl_mi_threshold": 0.2}, 0.7),
    ({"is_pnl_mi_threshold": 0.2}, 0.2),
    ({}, 0.0),
])
def test_a_strategys_mi_threshold(world, pool, threshold):
    cc = charter()
    cc["strategy_pools"][0].update(pool)
    cc["signal_pools"][0]["strategy_is_pnl_mi_threshold"] = 0.9  # never read for a signal
    world.inject(cycle_charter=cc)
    ra.simulate_strategy(strategy_graph(), strategy_pool_id="strat").result()
    run().result()
    assert [c["threshold"] for c in world.mi_calls] == [threshold, 0.1]


# ------------------------------------------------------------------ errors

@pytest.mark.parametrize("changes, error, message", [
    ({"cycle_charter": charter(universes={})}, SdkRuntimeNotReadyError, None),
    ({"cycle_charter": charter(era_id=8)}, EraError, "Synced era_id=7 does not match cycle_charter era_id=8"),
    ({"era_thread": None}, AttributeError, None),
    ({"vault": None}, RuntimeError, "Vault runtime is required for simulation."),
    ({"vocabulary": None}, RuntimeError, "Vocabulary is required for simulation."),
    ({"dag_inspector": None, "vocabulary_raw": {}}, RuntimeError, "DagInspector runtime is required"),
    ({"correlate_per_pool": None}, ValueError, "Per-pool correlation function required."),
    ({"load_found_signal_pnl": None}, ValueError, "Signal PnL data could not be loaded for found signal IDs: a, b."),
    ({"load_found_signal_pnl": lambda sid: None}, ValueError, "Signal PnL data is missing for found signal IDs: a, b"),
])
def test_errors_end_the_run_with_their_status(world, changes, error, message):
    world.inject(**changes)
    h = run()
    exc = outcome(h)
    assert isinstance(exc, error)
    if message:
        assert str(exc).startswith(message)
    st = h.status()
    assert st.phase == "error" and st.message == "Error: " + str(exc)
    assert world.tracker.signal == [] and world.sync.count == 0


@pytest.mark.parametrize("injected", [[("era_id", 7)], "era 7", 7])
@pytest.mark.parametrize("entry, kind", [("rehearse_alpha", "signal"), ("simulate_strategy", "strategy")])
def test_an_era_configuration_without_a_lookup_is_the_runs_error(world, injected, entry, kind):
    # The entry point returns the handle; the run's first step fails on the
    # lookup and the handle reports it. It used to escape rehearse_alpha().
    world.inject(cycle_charter=injected)
    if kind == "signal":
        h = ra.rehearse_alpha(graph(), signal_pool_id=POOL)
    else:
        h = ra.simulate_strategy(strategy_graph(), strategy_pool_id="strat")
    exc = outcome(h)
    assert isinstance(exc, AttributeError) and "'get'" in str(exc)
    st = h.status()
    assert (st.phase, st.message, st.era_id) == ("error", "Error: " + str(exc), 0)
    assert world.sync.count == 0 and world.sync.sync_calls == 0 and world.tracker.signal == []


class _Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


def _unprintable():
    raise _Unprintable


def _exit_request():
    raise SystemExit(3)


def _interrupt():
    raise KeyboardInterrupt


@pytest.mark.parametrize("where, raising, message", [
    ("evaluator", _unprintable, "Error: <exception str() failed>"),
    ("evaluator", _exit_request, "Error: 3"),
    ("phase", _exit_request, "Error: 3"),
    ("sync", _interrupt, "Error: "),
])
def test_every_error_that_ends_a_run_shows_in_status_and_result(world, monkeypatch, where, raising, message):
    """An error without a text, an exit request or an interrupt from a
    collaborator ended the thread with no error stored: result() returned
    None as if it had succeeded and the status stayed at its stage."""
    seen = []

    def fail(*args, **kwargs):
        try:
            raising()
        except BaseException as exc:  # noqa: BLE001 - kept to compare with what result() raises
            seen.append(exc)
            raise

    monkeypatch.setattr(threading, "excepthook", lambda args: None)  # the error still ends the thread
    if where == "evaluator":
        monkeypatch.setattr(world.evaluator, "evaluate_expression", fail)
    elif where == "sync":
        monkeypatch.setattr(world.sync, "request_for_sync", fail)
    else:
        world.inject(set_phase=lambda phase: phase == "backtesting" and fail())
    h = run()
    with pytest.raises(BaseException) as err:
        h.result()
    assert err.value is seen[0]
    st = h.status()
    assert (st.phase, st.message) == ("error", message)
    assert world.tracker.signal == [] and world.sync.count == 0


def test_the_era_changing_during_a_run(world):
    world.era_thread.era_id = 13
    world.inject(cycle_charter=charter(era_id=7))
    h = run()
    exc = outcome(h)
    assert isinstance(exc, EraError)
    assert str(exc) == ("Era changed during simulation. Started with era_id=7, current era_id=13. Results are "
                        "invalid. Retry with the new era.")
    assert h.status().message == "Error: " + str(exc)


@pytest.mark.parametrize("bad", [None, [1], "graph"])
def test_a_graph_that_is_no_mapping_is_reported_before_missing_dependencies(world, bad):
    ra.init_rehearse_alpha(None, None, None, None, None, None)
    exc = outcome(run(graph=bad))
    assert isinstance(exc, ValueError) and str(exc) == "graph must be a non-null dict"


def test_a_graph_sharing_its_subgraphs_is_checked_for_its_kind_at_once(world):
    """The kind check walks each shared node once, not once per path (2 ** 60
    here), so the run goes on to its next step."""
    reads = []

    class Kind(str):
        def __eq__(self, other):
            reads.append(1)
            if len(reads) > 1000:
                raise AssertionError("a shared subgraph was walked again at each use")
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    shared = {"type": "feature", "node": "close"}
    for _ in range(60):
        shared = {"type": Kind("rotation"), "node": "neg", "children": [shared, shared]}
    ra.init_rehearse_alpha(None, None, None, None, None, None)
    for h in (run(graph=shared),
              ra.simulate_strategy({"type": "rotation", "node": "neg", "children": [shared, {"type": "filtration",
                                                                                            "node": "f"}]},
                                   strategy_pool_id="strat")):
        exc = outcome(h)
        assert isinstance(exc, RuntimeError) and str(exc).startswith("Pipeline dependencies not initialized")


def test_graph_and_expression_type(world):
    assert "only accepts signal graphs" in str(outcome(run(graph=strategy_graph())))
    h = ra.simulate_strategy({}, strategy_pool_id="strat")
    assert str(outcome(h)).startswith("Strategy graph must contain at least one filtration node.")


def test_universe_refusals(world):
    cc = charter(universe_rules={"b": {"rule_id": 9}, "a": {"rule_id": 1}}, allowed_universes=[4, "7"])
    world.inject(cycle_charter=cc)
    assert str(outcome(run(universe_id="x"))) == ("Unknown universe 'x'. Available universe names: ['a', 'b']. "
                                                  "Allowed universe rule_ids: [4, '7']")
    assert str(outcome(run(universe_id="b"))) == "Universe 'b' (rule_id=9) is not in era's allowed_universes=[4, 7]"
    world.inject(cycle_charter=charter(universe_rules={"b": {"rule_id": 9}, 500: {"rule_id": 5}}))
    assert str(outcome(run(universe_id="x"))).startswith("Unknown universe 'x'. Available universe names: ['b', 500].")


def test_a_failing_phase_callback_is_logged_and_ignored(world, caplog):
    def boom(phase):
        raise RuntimeError("display gone")

    world.inject(set_phase=boom)
    with caplog.at_level(logging.WARNING, logger="tallowmere.rehearse_alpha"):
        res = run().result()
    assert res.passed
    warnings = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Failed to set")]
    assert len(warnings) == 7 and warnings[0] == "Failed to set simulation phase 'syncing': display gone"


@pytest.mark.parametrize("change", [
    lambda g, mp: g.update(node="latitudinal_demean"),
    lambda g, mp: g["children"][0].update(node="open"),
    lambda g, mp: g["children"].append({"type": "feature", "node": "open"}),
    lambda g, mp: mp.update(normalization="latitudinal_rank"),
], ids=["root", "child", "children-list", "metaparameters"])
def test_a_graph_or_metaparameters_changed_after_the_call_leave_the_run_as_called(world, change):
    # One mapping reused for the next simulation: the run, on its own thread,
    # validated, evaluated and recorded the caller's later edits.
    world.sync.sync_gate = threading.Event()
    g, mp = graph(), {"normalization": "rescale"}
    h = ra.rehearse_alpha(g, signal_pool_id=POOL, metaparameters=mp)
    change(g, mp)
    world.sync.sync_gate.set()
    res = h.result()
    assert res.resolved_metaparameters == {"normalization": "rescale"}
    assert world.tracker.signal[0]["graph"] == graph()


# ------------------------------------------------------------------ cancel and result

def test_cancel_during_evaluation_stops_before_the_backtest(world):
    world.evaluator.evaluate_gate = threading.Event()
    h = ra.rehearse_alpha(graph(), signal_pool_id=POOL)
    assert world.evaluator.evaluate_entered.wait(10)
    h.cancel()
    assert h.status().phase == "cancelled"
    world.evaluator.evaluate_gate.set()
    with pytest.raises(ra.CancelledError, match="^Simulation cancelled$"):
        h.result()
    assert "run_backtest" not in world.evaluator.names()
    assert h.status().message == "Simulation cancelled by user."
    assert world.tracker.signal == [] and world.sync.count == 0


def test_ctrl_c_while_the_simulation_starts_cancels_the_run_it_started(world, monkeypatch):
    # A notebook's interrupt (SIGINT in the main thread) as the handle starts
    # its thread: rehearse_alpha() raised and returned no handle, so the run
    # went on unseen to its end, with nobody to cancel it.
    world.evaluator.evaluate_gate = threading.Event()
    real_start = threading.Thread.start
    started = []

    def start(thread):
        real_start(thread)
        if "_run_pipeline" in thread.name:
            started.append(thread)
            signal.raise_signal(signal.SIGINT)

    monkeypatch.setattr(threading.Thread, "start", start)
    with pytest.raises(KeyboardInterrupt):
        ra.rehearse_alpha(graph(), signal_pool_id=POOL)
    monkeypatch.undo()
    world.evaluator.evaluate_gate.set()
    started[0].join(10)
    assert not started[0].is_alive() and "run_backtest" not in world.evaluator.names()
    gc.collect()
    assert world.tracker.signal == [] and world.sync.count == 0
    assert run().result().passed  # the next simulation runs as ever


def interrupt_when_waiting(thread_ident):
    """SIGINT to the thread `thread_ident` (a notebook's Ctrl-C) once it waits inside the threading module: a
    thread's join, or an event. A signal that lands between the wait's first line and its lock's sleep is
    handled only when the sleep ends by itself; one still waiting in the same frame 2 s on is sent another."""
    armed = threading.Event()  # set once the caller is past this thread's own start, itself a wait

    def waiting_frame():
        frame = sys._current_frames().get(thread_ident)
        if frame is not None and frame.f_code.co_filename == threading.__file__ and \
                frame.f_code.co_name in ("_wait_for_tstate_lock", "wait"):
            return frame
        return None

    def send():
        armed.wait()
        sent_to = sent_at = None
        while True:
            frame = waiting_frame()
            if sent_to is not None and frame is not sent_to:
                return  # it left the wait: the interrupt landed
            if frame is not None and (sent_to is None or time.monotonic() - sent_at > 2.0):
                sent_to, sent_at = frame, time.monotonic()
                signal.pthread_kill(thread_ident, signal.SIGINT)
            time.sleep(0.001)

    threading.Thread(target=send, daemon=True).start()
    armed.set()


def test_ctrl_c_while_result_waits_leaves_the_run_to_a_later_result(world):
    # An interrupted Thread.join marks the thread ended while it runs: the
    # next result() returned None at once, gave the sync hold back under the
    # running pipeline, and the run's record was never written.
    world.evaluator.evaluate_gate = threading.Event()
    h = ra.rehearse_alpha(graph(), signal_pool_id=POOL)
    assert world.evaluator.evaluate_entered.wait(10)
    interrupt_when_waiting(threading.get_ident())
    with pytest.raises(KeyboardInterrupt):
        h.result()
    assert h._thread.is_alive() and h.status().phase != "complete" and world.sync.count == 1
    world.evaluator.evaluate_gate.set()
    assert h.result().passed
    assert len(world.tracker.signal) == 1 and world.sync.count == 0


@pytest.mark.parametrize("where", ["phase:evaluating", "phase:complete", "mi"])
def test_result_asked_on_the_runs_own_thread_is_refused_not_waited_for(world, where):
    # A phase callback (or a runtime callable) that asks for the result runs
    # on the pipeline thread: a wait for the thread's end there never ended,
    # and the run hung for good with every later result() behind it.
    handle, refused = [], []

    def ask():
        try:
            handle[0].result()
        except RuntimeError as exc:
            refused.append(str(exc))

    def phase(name):
        if where == "phase:" + name:
            ask()

    def mi(**kw):
        if where == "mi":
            ask()
        return (0.5, True)

    world.inject(set_phase=phase, compute_mi_per_pool=mi)
    gate = world.evaluator.evaluate_gate = threading.Event()
    handle.append(ra.rehearse_alpha(graph(), signal_pool_id=POOL))
    gate.set()
    assert handle[0]._done_event.wait(30)
    assert refused == ["cannot join current thread"]
    assert handle[0].result().passed and len(world.tracker.signal) == 1 and world.sync.count == 0


def test_cancel_during_the_mi_call(world):
    world.mi_gate = threading.Event()
    h = ra.rehearse_alpha(graph(), signal_pool_id=POOL)
    assert world.mi_entered.wait(10)
    h.cancel()
    world.mi_gate.set()
    with pytest.raises(ra.CancelledError):
        h.result()
    assert h.status().phase == "cancelled" and world.tracker.signal == []


def test_a_cancel_after_the_last_check_ends_the_status_cancelled(world, monkeypatch):
    # The cancel lands while the record is prepared, after the run's last
    # cancellation check: its "complete" came after and stayed, saying
    # "Results available." while result() raised CancelledError.
    started, handle = threading.Event(), []
    build = ra._build_tracking_stats

    def cancelling(*args):
        assert started.wait(10)
        handle[0].cancel()
        return build(*args)

    monkeypatch.setattr(ra, "_build_tracking_stats", cancelling)
    handle.append(ra.rehearse_alpha(graph(), signal_pool_id=POOL))
    started.set()
    handle[0]._thread.join(10)
    st = handle[0].status()
    assert (st.phase, st.progress, st.message, st.era_id) == ("cancelled", 0.0, "Simulation cancelled by user.", 7)
    with pytest.raises(ra.CancelledError, match="^Simulation cancelled$"):
        handle[0].result()
    assert world.tracker.signal == [] and world.sync.count == 0


def test_cancel_after_the_run_and_after_result(world):
    h = run()
    h.cancel()
    h.cancel()  # no change the second time
    with pytest.raises(ra.CancelledError):
        h.result()
    assert world.tracker.signal == [] and world.sync.count == 0
    h2 = run()
    res = h2.result()
    h2.cancel()
    assert h2.status().phase == "complete" and h2.result() is res


def test_concurrent_results_record_and_release_once(world):
    world.evaluator.evaluate_gate = threading.Event()
    h = ra.rehearse_alpha(graph(), signal_pool_id=POOL)
    results = []
    callers = [threading.Thread(target=lambda: results.append(h.result())) for _ in range(6)]
    for t in callers:
        t.start()
    world.evaluator.evaluate_gate.set()
    for t in callers:
        t.join(10)
    assert len(results) == 6 and all(r is results[0] for r in results)
    assert len(world.tracker.signal) == 1 and world.sync.count == 0


def test_a_failing_ledger_keeps_the_hold_until_a_later_result(world):
    world.inject(search_tracker=None)
    h = run()
    with pytest.raises(AttributeError):
        h.result()
    assert world.sync.count == 1
    assert h.result().passed and world.sync.count == 0


def test_a_failing_release_is_raised_once_and_not_retried(world):
    # The hold counts as given back before release() is called: a later
    # result() returns the result without a second release or a second record.
    calls = []

    def failing_release():
        calls.append("release")
        raise OSError("release refused")

    world.sync.release = failing_release
    h = run()
    with pytest.raises(OSError, match="release refused"):
        h.result()
    assert calls == ["release"] and len(world.tracker.signal) == 1
    res = h.result()
    assert res.passed and res is h.result()
    assert calls == ["release"] and len(world.tracker.signal) == 1
    h.cancel()  # retrieved: the cancel changes nothing
    assert h.status().phase == "complete"


def test_a_dropped_handle_gives_its_hold_back_once(world):
    h = run()
    assert world.sync.count == 1
    del h
    gc.collect()
    assert world.sync.count == 0
    h = run()
    h.result()
    del h
    gc.collect()
    assert world.sync.count == 0  # result() released; the collection does not release again
    h = run()
    other = type(world.sync)(world.sync._data_dir)
    world.inject(sync_manager=other)
    del h
    gc.collect()
    assert (world.sync.count, other.count) == (0, 0)  # the manager it acquired, not the one injected later


class CountedByARealManager(StubSync):
    """The stub's sync and manifest with the consumer count of a real sync manager (its locks and threads)."""

    def __init__(self, data_dir):
        from tallowmere.sync import SyncManager

        super().__init__(data_dir)
        self.real = SyncManager.get_or_create(str(data_dir), "http://127.0.0.1:9", lambda: "t")
        self.acquire, self.release = self.real.acquire, self.real.release
        self._finalizer_release = self.real._finalizer_release


@pytest.mark.parametrize("inside", ["acquire", "release"])
def test_a_handle_collected_inside_the_managers_own_count_change_does_not_hang_it(world, tmp_path, monkeypatch,
                                                                                   inside):
    # The cycle collector runs on whichever thread allocates, also one inside
    # the manager's acquire() or release() under its non-re-entrant consumer
    # lock (made certain here: the collection runs as the count is written):
    # the dropped handle's release there waited for that thread's own hold,
    # for good, and every later consumer with it.
    sync = CountedByARealManager(tmp_path)
    world.inject(sync_manager=sync)
    m = sync.real
    m.acquire()  # a consumer that stays: no count change here stops the threads
    # No collection of its own before the one inside the count change: the
    # handle would be freed outside the lock, and the test would pass untested.
    gc.disable()
    try:
        h = run()
        assert m.consumer_count == 2
        h.cycle = h  # freed by the cycle collector only
        del h
        if inside == "release":
            m.acquire()
        persist = m._persist_consumer_count
        monkeypatch.setattr(m, "_persist_consumer_count", lambda: (gc.collect(), persist()), raising=False)
        t = threading.Thread(target=getattr(m, inside), daemon=True)
        t.start()
        t.join(10)
    finally:
        gc.enable()
    assert not t.is_alive(), "the count change waited for its own thread"
    monkeypatch.undo()
    left = {"acquire": 2, "release": 1}[inside]  # the staying consumer, and the thread's own acquire
    assert eventually(lambda: m.consumer_count == left and not [t for t in threading.enumerate()
                                                                if t.name == "sync_finalizer_release"])
    assert m.is_alive() and (tmp_path / ".consumer_count").read_text() == str(left)
    for _ in range(left):
        m.release()
    assert m.consumer_count == 0 and not m.is_alive()


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy, pickle.dumps], ids=["copy", "deepcopy", "pickle"])
def test_a_handle_refuses_to_be_copied(world, copier):
    # A copy would share the run but keep flags of its own: dropping it gave
    # the hold back under the running original, and the result of each wrote
    # the record and gave the hold back again.
    h = run()
    with pytest.raises(TypeError, match="^cannot pickle 'SimulationHandle' object$"):
        copier(h)
    gc.collect()
    assert world.sync.count == 1
    h.result()
    assert world.sync.count == 0 and len(world.tracker.signal) == 1


@pytest.mark.parametrize("later", ["another manager", None])
def test_result_gives_the_hold_back_to_the_manager_it_acquired(world, later):
    h = run()
    other = type(world.sync)(world.sync._data_dir) if later else None
    world.inject(sync_manager=other)
    assert h.result().passed
    assert world.sync.count == 0 and (other is None or other.count == 0)


def test_status_right_after_construction(world):
    world.sync.sync_gate = threading.Event()
    h = ra.rehearse_alpha(graph(), signal_pool_id=POOL)
    st = h.status()
    assert (st.phase, st.progress, st.message, st.era_id) == ("syncing", 0.0, "Syncing data from server...", 7)
    assert 0.0 <= st.elapsed_s < 5.0
    world.sync.sync_gate.set()
    h.result()
    first = h.status().elapsed_s
    time.sleep(0.01)
    assert h.status().elapsed_s > first


def test_the_constructor_refuses_a_missing_pool_id(world):
    with pytest.raises(ValueError, match="^signal_pool_id must be a non-empty string$"):
        ra.SimulationHandle(graph(), "hltop100", "SIGNAL")
    with pytest.raises(ValueError, match="^strategy_pool_id must be a non-empty string$"):
        ra.SimulationHandle(graph(), "hltop100", "STRATEGY", selected_pool_id="")


# ------------------------------------------------------------------ shared data sync

def test_overlapping_runs_share_one_sync(world, monkeypatch):
    event = CountingEvent()
    monkeypatch.setattr(ra, "_sync_event", event)
    world.sync.sync_gate = threading.Event()
    handles = [ra.rehearse_alpha(graph(), signal_pool_id=POOL) for _ in range(3)]
    assert eventually(lambda: world.sync.sync_calls == 1 and event.waiters == 2)  # one syncs, two wait on it
    world.sync.sync_gate.set()
    assert all(h.result().passed for h in handles)
    assert world.sync.sync_calls == 1
    run().result()
    assert world.sync.sync_calls == 2  # a run after the sync ended syncs again


def test_a_failed_sync_fails_every_run_waiting_on_it(world, monkeypatch):
    event = CountingEvent()
    monkeypatch.setattr(ra, "_sync_event", event)
    world.sync.sync_gate = threading.Event()
    world.sync.sync_error = SyncError("disk full")
    handles = [ra.rehearse_alpha(graph(), signal_pool_id=POOL) for _ in range(2)]
    assert eventually(lambda: world.sync.sync_calls == 1 and event.waiters == 1)
    world.sync.sync_gate.set()
    errors = [outcome(h) for h in handles]
    assert errors[0] is errors[1] and str(errors[0]) == "disk full" and world.sync.sync_calls == 1
    assert all(h.status().message == "Error: disk full" for h in handles)
    world.sync.sync_error = None
    world.sync.sync_gate = None
    assert run().result().passed


class _NeverSet(threading.Event):
    """A shared-sync event that another run's sync never sets: its wait times out at once."""

    def wait(self, timeout=None):
        self.waited = timeout
        return False


def test_a_run_waiting_for_another_runs_sync_times_out(world, monkeypatch):
    event = _NeverSet()
    monkeypatch.setattr(ra, "_sync_event", event)
    monkeypatch.setattr(ra, "_sync_in_progress", True)  # another run's sync under way
    h = run()
    with pytest.raises(SyncError, match="^Timed out waiting for simulation data sync to complete$") as err:
        h.result()
    assert type(err.value) is SyncError and event.waited == 30
    assert ra._sync_in_progress is True and world.sync.sync_calls == 0  # the shared state is left alone
    assert h.status().message == "Error: " + str(err.value) and world.sync.count == 0


def test_an_interrupted_sync_leaves_the_shared_state_idle(world):
    class Interrupting(type(world.sync)):
        def request_for_sync(self):
            raise KeyboardInterrupt

    sync = Interrupting(world.sync._data_dir)
    world.inject(sync_manager=sync)
    previous = threading.excepthook
    threading.excepthook = lambda args: None  # the interrupt ends the thread, as it would any thread
    try:
        h = ra.rehearse_alpha(graph(), signal_pool_id=POOL)
        h._thread.join(10)
    finally:
        threading.excepthook = previous
    assert ra._sync_in_progress is False and ra._sync_event.is_set()
    assert isinstance(ra._sync_exception_cache, SyncError)
    world.inject()
    assert run().result().passed  # the next run claims a new sync instead of waiting 30 s


def test_a_forked_child_runs_its_own_simulations_and_holds_none_of_the_parents(world):
    """A child forked while a run syncs (os.fork, a multiprocessing "fork"
    child) has a copy of that run without its thread, and of the shared sync
    that run leads: the child's own runs waited 30 s for a sync no one there
    would end, or waited for ever on the sync lock when a thread of the parent
    held it at the fork, and the copy's result() waited for ever. A copy
    gives back no sync hold and writes no record of the parent's."""
    done = run()  # ended before the fork, its record not yet written
    world.sync.sync_gate = threading.Event()
    going = ra.rehearse_alpha(graph(), signal_pool_id=POOL)
    assert eventually(lambda: world.sync.sync_calls == 2)

    def child():
        world.sync.sync_gate = None  # this process's copy of the sync manager syncs at once
        copied = outcome(going)
        phase = going.status().phase
        ended = done.result().passed
        held = world.sync.count, len(world.tracker.signal)
        own = run().result()
        return (type(copied).__name__, str(copied), phase, ended, held, own.passed, world.sync.count,
                len(world.tracker.signal))

    with ra._sync_lock:  # held at the fork, as by another run claiming the sync
        answer = forked(child, 30)
    world.sync.sync_gate.set()
    assert answer == ("ok", ("CancelledError", "Simulation cancelled", "cancelled", True, (2, 0), True, 2, 1))
    assert going.result().passed and done.result().passed
    assert world.sync.count == 0 and len(world.tracker.signal) == 2



def test_a_forked_child_cancels_its_own_simulations_at_exit(world):
    """The exit handler cancelled only the simulations of the process that
    loaded the module: a forked child's own were left running into the
    interpreter's finalisation, which crashed the child's exit."""
    def child():
        world.evaluator.evaluate_gate = gate = threading.Event()
        h = ra.rehearse_alpha(graph(), signal_pool_id=POOL)
        assert world.evaluator.evaluate_entered.wait(10)
        h.cancel = lambda: (ra.SimulationHandle.cancel(h), gate.set())  # the evaluation ends once cancelled
        ra._cancel_simulations_at_exit()
        return h.status().phase, h._thread.is_alive(), type(outcome(h)).__name__

    assert forked(child, 30) == ("ok", ("cancelled", False, "CancelledError"))


@pytest.mark.parametrize("downloaded, total, progress, message", [
    (500, 1000, 0.5, "Syncing data... 500/1000 bytes downloaded"),
    ("500", 1000, 0.0, "Syncing data... 0/1000 bytes downloaded"),
    (500, "1000", 0.0, "Syncing data from server..."),
    (500, 0, 0.0, "Syncing data from server..."),
])
def test_progress_counters(world, downloaded, total, progress, message):
    world.sync.bytes_downloaded = downloaded
    world.sync.total_bytes = total
    world.sync.sync_gate = threading.Event()
    h = ra.rehearse_alpha(graph(), signal_pool_id=POOL)
    assert eventually(lambda: world.sync.sync_calls == 1)  # past the progress status, in the sync
    st = h.status()
    world.sync.sync_gate.set()
    h.result()
    assert (st.phase, st.progress, st.message) == ("syncing", progress, message)


# ------------------------------------------------------------------ vault, vocabulary, validator

class PlainEvaluator:
    """An evaluator without its own era vault initialisation."""

    def __init__(self, inner):
        self._inner = inner

    def __getattr__(self, name):
        if name == "initialize_era_vault":
            raise AttributeError(name)
        return getattr(self._inner, name)


class InitVault:
    def __init__(self, error=None):
        self.calls, self.error = [], error

    def initialize(self, seed, secret, era_id):
        self.calls.append(("initialize", era_id))
        if self.error:
            raise RuntimeError(self.error)

    def init_if_needed(self, era_id):
        self.calls.append(("init_if_needed", era_id))


@pytest.mark.parametrize("error, ok", [
    (None, True),
    ("the vault already initialized for era 7, nothing to do", True),
    ("Vault Already Initialized", False),
])
def test_the_vaults_own_initialisation(world, error, ok):
    vault = InitVault(error)
    world.inject(vault=vault, backtester=PlainEvaluator(world.evaluator))
    exc = outcome(run())
    if ok:
        assert exc.passed and vault.calls == [("initialize", 7), ("init_if_needed", 7)]
    else:
        assert str(exc) == "Vault Already Initialized" and vault.calls == [("initialize", 7)]


class UnprintableInitVault(InitVault):
    def initialize(self, seed, secret, era_id):
        self.calls.append(("initialize", era_id))
        raise _Unprintable()


def test_a_vault_refusal_without_a_text_is_the_runs_error(world):
    # Its text cannot hold the repeat marker: the refusal itself ends the
    # run, not an error raised while its text was read.
    vault = UnprintableInitVault()
    world.inject(vault=vault, backtester=PlainEvaluator(world.evaluator))
    h = run()
    exc = outcome(h)
    assert isinstance(exc, _Unprintable) and vault.calls == [("initialize", 7)]
    assert h.status().message == "Error: <exception str() failed>"


def vocabulary(*sections):
    return {k: {} for k in sections}


SIX = ("era_id", "rotations", "filtrations", "reductions", "features", "metadata")


def test_the_loaded_vocabulary_and_the_registry(world, monkeypatch):
    for bad in (None, [1], {}):
        world.inject(load_vocabulary=lambda era, bad=bad: bad, vocabulary_raw="before")
        assert str(outcome(run())) == "load_vocabulary returned empty or invalid vocabulary"
        assert ra._vocabulary_raw == "before"
    world.inject(load_vocabulary=lambda era: vocabulary("era_id", "rotations", "features"))
    msg = str(outcome(run()))
    assert msg.startswith("Vocabulary missing required keys: {") and "'filtrations'" in msg
    assert msg.endswith("}. Present keys: ['era_id', 'rotations', 'features']")
    full = vocabulary(*SIX)
    world.inject(load_vocabulary=lambda era: full)
    registry = ra._vocabulary
    assert run().result().passed
    assert ra._vocabulary is registry and ra._vocabulary_raw is full  # an OperatorVault is kept
    built = []
    real_build = ra._build_obfuscated_store
    monkeypatch.setattr(ra, "_build_obfuscated_store", lambda raw: built.append(raw) or real_build(raw))
    world.inject(load_vocabulary=lambda era: full, vocabulary=None)
    run().result()
    run().result()
    assert built == [full] and ra._is_operator_vault_registry(ra._vocabulary)  # built once, then kept
    monkeypatch.setattr(ra, "_load_embedded_operator_aliases", lambda: {})
    world.inject(load_vocabulary=lambda era: full, vocabulary=None)
    assert str(outcome(run())).startswith("SDK function mapping is unavailable.")
    assert ra._vocabulary is None and ra._vocabulary_raw is full


def test_a_raw_vocabulary_is_no_registry(world):
    world.inject(vocabulary=vocabulary(*SIX))
    exc = outcome(run())
    assert isinstance(exc, TypeError) and str(exc).startswith("Raw vocabulary dict is not accepted at runtime.")
    world.inject(vocabulary=vocabulary(*SIX[:-1]))
    assert str(outcome(run())).startswith("Vocabulary missing required keys: {'metadata'}.")
    world.inject(vocabulary={})
    assert run().result().passed


def test_the_validator_is_built_once_from_the_era(world, caplog):
    raw = dict(vocabulary(*SIX), features={"close": {}}, aggregations={"mean": {}})
    cc = charter()
    del cc["buffer_duration_minutes"]
    world.inject(dag_inspector=None, vocabulary=ra._build_obfuscated_store(raw), vocabulary_raw=raw,
                 cycle_charter=cc)
    with caplog.at_level(logging.WARNING, logger="tallowmere.rehearse_alpha"):
        exc = outcome(run())
    assert str(exc).startswith("DagInspector runtime is required for simulation.")
    assert isinstance(exc.__cause__, KeyError) and ra._dag_inspector is None
    assert [r.getMessage() for r in caplog.records] == ["Failed to bootstrap _dag_inspector: 'buffer_duration_minutes'"]
    cc["buffer_duration_minutes"] = 1440
    g = {"type": "rotation", "node": "latitudinal_rank", "children": [{"type": "feature", "node": "close"}]}
    assert run(graph=g).result().passed
    from tallowmere.simulator_engine.dag_inspector import DagInspector

    inspector = ra._dag_inspector
    assert isinstance(inspector, DagInspector)
    run(graph=g).result()
    assert ra._dag_inspector is inspector
    bad = {"type": "rotation", "node": "no_such_operator", "children": [{"type": "feature", "node": "close"}]}
    assert "no_such_operator" in str(outcome(run(graph=bad)))


def test_an_injected_validator_needs_nothing_of_the_packages(world, monkeypatch):
    monkeypatch.setitem(sys.modules, "tallowmere.simulator_engine.dag_inspector", None)  # its import fails
    assert run().result().passed and world.inspector.calls == ["SIGNAL"]


def test_evaluation_preconditions(world):
    class OnlyEvaluates:
        def initialize_era_vault(self, **kw):
            pass

        def init_reconstruction(self, **kw):
            pass

        def evaluate_expression(self, graph, **kw):
            raise AssertionError("not evaluated")

    world.inject(backtester=OnlyEvaluates())
    assert str(outcome(run())).startswith("RuntimeEvaluationAdapter is required for simulation.")
    cc = charter()
    del cc["max_expression_generation_seconds"]
    world.inject(cycle_charter=cc)
    assert str(outcome(run())) == "era config missing required field: max_expression_generation_seconds"
    assert world.evaluator.names()[-1] == "evaluate_expression"  # refused after the evaluation


def test_found_signals_are_loaded_once_each(world):
    cc = charter()
    cc["signal_pools"][0]["found_signal_ids"] = ["a", "b", "a"]
    world.inject(cycle_charter=cc)
    run().result()
    assert world.pnl_calls == ["a", "b"] and len(world.corr_calls[0]["pnl_arrays"]) == 3


def test_per_pool_defaults_skip_the_flat_resolution(world):
    cc = charter(transform_pipeline=[{"name": "normalization", "options": ["rescale", "latitudinal_rank"],
                                      "default": "rescale", "per_pool_default": {POOL: "latitudinal_rank"}}])
    world.inject(cycle_charter=cc)
    res = run().result()
    assert res.resolved_metaparameters == {"normalization": "latitudinal_rank"}
    assert world.evaluator.calls[-2][1]["metaparameters"] == {"normalization": "latitudinal_rank"}


@pytest.mark.parametrize("changes, error, message", [
    ({"auth": None}, RuntimeError, "Pipeline dependencies not initialized. Call register() or login() first."),
    ({"backtester": None}, RuntimeError, "Backtester runtime is required for simulation."),
])
def test_missing_runtime_parts(world, changes, error, message):
    world.inject(**changes)
    h = run()
    exc = outcome(h)
    assert isinstance(exc, error) and str(exc).startswith(message)
    assert h._pipeline_acquired is (changes.get("auth", 1) is not None)
    assert world.sync.count == 0


def test_a_manifest_without_an_era_id(world):
    world.sync.era_id = None
    h = run()
    exc = outcome(h)
    assert type(exc) is SdkRuntimeNotReadyError and h.status().message == "Error: " + str(exc)
