"""SearchContext.evaluate: the fixture era's runtime with a ledger on SQLite and
PostgreSQL, and a scripted runtime for the order of the steps and every
rejection the evaluation makes itself."""

from __future__ import annotations

import json
import logging
import random
import threading
import time
import uuid
from types import SimpleNamespace

import pytest

from tallowmere import quest_blueprints as qb
from tallowmere._runtime import EraChangedError, NotReconstructedError
from tallowmere._runtime.charter import _SearchCycleCharter
from tallowmere.errors import RuntimeEraChangedError
from tallowmere.quest_ledger import SearchTracker

from .context_fixtures import (ERA, ScriptedRuntime, Stats, graph, handle_parts, rows, runtime_context,
                               scripted_context, tracker)  # noqa: F401  (fixture)

LOGGER = "tallowmere.quest_blueprints"
EVAL_COLUMNS = "rejection_reason, passed_thresholds, failure_reason, failure_detail"


@pytest.fixture()
def sqlite_tracker(tmp_path, monkeypatch):
    monkeypatch.delenv("TALLOWMERE_DB_URL", raising=False)
    t = SearchTracker(str(tmp_path))
    yield t
    t.close()


def evaluations(t, columns=EVAL_COLUMNS):
    return rows(t, f"SELECT {columns} FROM signal_evaluations ORDER BY eval_id")


# ------------------------------------------------------------------ the fixture era's runtime

def test_passes_are_recorded_and_queued_rejections_recorded(ready_runtime, tracker):
    parts = handle_parts()
    owner = str(uuid.uuid4())
    ctx = runtime_context(ready_runtime, tracker, submission_owner=owner, **parts)
    gen = qb.random_weighted(ctx)
    random.seed(11)
    passed = []
    for _ in range(80):
        g = next(gen)
        ready_runtime.evaluator.dag_inspector.validate(g, "SIGNAL")
        result = ctx.evaluate(g)
        if result is not None:
            passed.append(result)
        if len(passed) == 2:
            break
    assert len(passed) == 2
    first = passed[0]
    assert first.passed and first.mi_passed and not first.submitted
    assert list(first.stats) == list(qb._REQUIRED_BACKTEST_METRICS) + ["abs_weight_sum_mean"]

    recorded = evaluations(tracker, "eval_id, rejection_reason, passed_thresholds, graph_json, metaparameters")
    passes = [r for r in recorded if r[2]]
    assert len(passes) == 2 and all(r[1] is None for r in passes)
    assert all(r[1] for r in recorded if not r[2])  # every rejection has its reason
    assert json.loads(passes[0][3]) == first.expression
    assert json.loads(passes[0][4]) == {"neutralization": "market_demean", "normalization": "rescale"}
    eval_id = passes[0][0]
    assert rows(tracker, "SELECT COUNT(*) FROM signal_function_usage WHERE eval_id = ?", (eval_id,))[0][0] >= 1
    assert rows(tracker, "SELECT COUNT(*) FROM signal_feature_usage WHERE eval_id = ?", (eval_id,))[0][0] >= 1

    queued = rows(tracker, "SELECT eval_id, eval_type, era_id, pool_id, payload_json FROM submission_queue "
                           "ORDER BY queue_id")
    assert [q[0] for q in queued] == [r[0] for r in passes]
    assert queued[0][1:4] == ("signal", 1, "core")
    text = queued[0][4]
    assert f'"_submission_owner": "{owner}"' in text
    payload = json.loads(text)
    assert list(payload) == sorted(payload)
    assert payload["eval_id"] == eval_id and payload["graph"] == first.expression
    assert payload["is_stats"] == first.stats and payload["search_state"] == {}
    entry = parts["submission_queue"].get_nowait()
    assert entry["graph"] is first.expression and qb._serialize_submission_payload(entry) == text
    assert parts["submission_wakeup"].is_set()


class SlowEvaluator:
    """The runtime's evaluator with a slow expression evaluation."""

    def __init__(self, inner, delay):
        self.inner, self.delay, self.registry = inner, delay, inner.registry

    def evaluate_expression(self, graph, *, metaparameters=None, transform_pipeline=None, universe_id=None):
        time.sleep(self.delay)
        return self.inner.evaluate_expression(graph, metaparameters=metaparameters,
                                              transform_pipeline=transform_pipeline, universe_id=universe_id)

    def run_backtest(self, graph, *, metaparameters=None, transform_pipeline=None, universe_id=None):
        return self.inner.run_backtest(graph, metaparameters=metaparameters, transform_pipeline=transform_pipeline,
                                       universe_id=universe_id)


def test_a_slow_expression_is_recorded_with_its_backtest(ready_runtime, tracker):
    era = dict(ready_runtime.cycle_charter, max_expression_generation_seconds=0.01)
    ctx = runtime_context(ready_runtime, tracker, bt=SlowEvaluator(ready_runtime.evaluator, 0.05),
                          cycle_charter=_SearchCycleCharter(era))
    g = {"type": "rotation", "node": "longitudinal_mean",
         "children": [{"type": "feature", "node": ctx.vocabulary["features"][0]["name"]}, {"type": "int", "node": 5}]}
    assert ctx.evaluate(g) is None
    (reason, passed, failure_reason, detail, sharpe, elapsed), = evaluations(
        tracker, EVAL_COLUMNS + ", sharpe, expression_elapsed_seconds")
    assert (reason, passed, failure_reason, detail) == (
        "expression_too_slow", False, "expression_too_slow", "Expression evaluation exceeded era limit")
    assert sharpe != 0.0 and elapsed >= 0.05
    assert rows(tracker, "SELECT COUNT(*) FROM submission_queue") == [(0,)]


def test_a_closed_ledger_stops_the_search_and_queues_nothing(tmp_path):
    t = SearchTracker(str(tmp_path))
    t.close()
    fatal = []
    parts = handle_parts()
    ctx = scripted_context(t, ScriptedRuntime(), fatal_callback=lambda *a: fatal.append(a), **parts)
    result = ctx.evaluate(graph())
    # The pass is returned, but without an evaluation row it is not queued.
    assert result is not None and result.passed
    assert fatal == [("DATABASE_ERROR", "Run get_db_info() to check database state. Consider restarting the search.",
                      "Database write failed after retry: SearchTracker is closed")]
    assert parts["submission_queue"].empty() and not parts["submission_wakeup"].is_set()
    assert ctx.evaluate({"root": graph()}) is None and len(fatal) == 2


# ------------------------------------------------------------------ scripted runtime

@pytest.mark.parametrize("bad", [{"root": graph()}, dict(graph(), config={}), {"node": "op"}])
def test_malformed_graphs_are_invalid_input(sqlite_tracker, bad):
    bt = ScriptedRuntime()
    assert scripted_context(sqlite_tracker, bt).evaluate(bad) is None
    assert evaluations(sqlite_tracker) == [("invalid_input", False, None, None)] and bt.calls == []


@pytest.mark.parametrize("bad, error", [({}, ValueError), ([graph()], AttributeError)])
def test_graphs_the_ledger_cannot_store(sqlite_tracker, bad, error):
    # The rejection goes to the ledger like any other; the ledger refuses an
    # empty graph and a graph that is not a mapping, and its error reaches
    # the caller with nothing written.
    bt = ScriptedRuntime()
    with pytest.raises(error):
        scripted_context(sqlite_tracker, bt).evaluate(bad)
    assert evaluations(sqlite_tracker) == [] and bt.calls == []


@pytest.mark.parametrize("vocab, g, evaluated", [
    ({"functions": [{"name": "op"}]}, graph("other"), False),
    ({"functions": [{"name": "op"}]}, {"type": "rotation"}, False),
    ({"functions": [{"name": ""}]}, {"type": "rotation"}, True),
    ({"functions": [{"name": "a"}, {"name": "".join(("o", "p"))}, {"name": "b"}]}, graph(), True),  # equal, not the same
    ({"functions": [{"name": "a"}, {"name": "b"}]}, graph(), False),
    ({"functions": []}, graph("other"), True),
    ({}, graph("other"), True),
    ({"functions": [{"name": "op"}]}, {"type": "feature", "node": "close"}, True),
    ({"functions": [{"name": "op"}]}, {"type": "rotation", "node": "op", "children": [graph("other")]}, True),
])
def test_only_a_function_root_is_looked_up(sqlite_tracker, vocab, g, evaluated):
    bt = ScriptedRuntime()
    scripted_context(sqlite_tracker, bt, vocab=vocab).evaluate(g)
    assert bool(bt.calls) is evaluated
    if not evaluated:
        assert evaluations(sqlite_tracker) == [("unknown_function", False, None, None)]


def test_an_entry_that_loses_its_name_fails_the_next_lookup(sqlite_tracker):
    vocab = {"functions": [{"name": "op"}, {"name": "other"}]}
    bt = ScriptedRuntime()
    ctx = scripted_context(sqlite_tracker, bt, vocab=vocab)
    ctx.evaluate(graph("op"))
    del vocab["functions"][1]["name"]
    with pytest.raises(KeyError):
        ctx.evaluate(graph("op"))
    assert bt.calls == ["evaluate_expression", "run_backtest"]


@pytest.mark.parametrize("functions, node, error", [
    ([{"name": "op"}, {}], "op", KeyError),  # a match does not end the reading of the entries
    ([{"name": "op"}, {"name": ["x"]}], "op", TypeError),  # nor the hashing of their names
    ([{"name": "op"}, {}], ["op"], KeyError),  # the entries' error before the node's
    ([{"name": "op"}], ["op"], TypeError),
])
def test_the_lookup_fails_as_set_membership_would(sqlite_tracker, functions, node, error):
    bt = ScriptedRuntime()
    with pytest.raises(error):
        scripted_context(sqlite_tracker, bt, vocab={"functions": functions}).evaluate({"type": "rotation", "node": node})
    assert bt.calls == []


@pytest.mark.parametrize("change", ["append", "rename in place", "update in place", "replace the entry",
                                    "replace the list"])
def test_a_function_added_to_the_vocabulary_is_known_at_once(sqlite_tracker, change):
    vocab = {"functions": [{"name": "op"}, {"name": "other"}]}
    bt = ScriptedRuntime()
    ctx = scripted_context(sqlite_tracker, bt, vocab=vocab)
    ctx.evaluate(graph("new"))
    functions = vocab["functions"]
    if change == "append":
        functions.append({"name": "new"})
    elif change == "rename in place":
        functions[0]["name"] = "new"
    elif change == "update in place":
        functions[1].update(name="new")
    elif change == "replace the entry":
        functions[1] = {"name": "new"}
    else:
        vocab["functions"] = [{"name": "new"}]
    ctx.evaluate(graph("new"))
    assert bt.calls == ["evaluate_expression", "run_backtest"]
    assert evaluations(sqlite_tracker)[0] == ("unknown_function", False, None, None)



def test_an_entry_whose_key_empties_the_function_list_mid_lookup(isolated):
    # A key whose hash meets "name"'s runs its == inside the entry's lookup;
    # here it empties the list being read, and the names read so far decide.
    # In a child: reading the freed entries crashed or never ended.
    done = isolated("""
        import tallowmere.quest_blueprints as qb

        functions = []

        class Colliding:
            def __hash__(self):
                return hash("name")

            def __eq__(self, other):
                functions.clear()
                return False

        class Ledger:
            def record_signal_evaluation(self, graph, stats, *args, rejection_reason=None, **kw):
                print(rejection_reason)

        class Runtime:
            def evaluate_expression(self, graph):
                print("evaluated")

        functions.extend([{Colliding(): 1, "name": "op"}] + [{"name": f"f{i}"} for i in range(200)])
        ctx = qb.SearchContext(vocab={"functions": functions}, universe="u", metaparams={"n": "r"}, depth=3,
                               tracker=Ledger(), sync_mgr=None, bt=Runtime(), thresholds={}, cycle_charter=None)
        ctx.evaluate({"type": "rotation", "node": "f7"})
        print(functions)
    """, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["unknown_function", "[]"]


def test_a_failed_evaluation_is_recorded_without_backtest(sqlite_tracker, caplog):
    bt = ScriptedRuntime(evaluate=KeyError("no such operator"))
    assert scripted_context(sqlite_tracker, bt).evaluate(expr_graph=graph()) is None
    assert bt.calls == ["evaluate_expression"]
    (reason, elapsed, sharpe), = evaluations(sqlite_tracker, "rejection_reason, expression_elapsed_seconds, sharpe")
    assert reason == "evaluate_expression_failed" and elapsed >= 0.0 and sharpe == 0.0
    record = [r for r in caplog.records if r.getMessage() == "evaluate_expression_failed"][0]
    assert record.levelno == logging.ERROR and record.exc_info[0] is KeyError


LEFT_ERA = "The synced data is era 4, this runtime holds era 3: bootstrap the runtime again"


@pytest.mark.parametrize("evaluate, backtest, calls, recorded", [
    # The runtime refusing because the synced era moved on: nothing of the graph
    # is recorded, the refusal goes to the worker.
    (EraChangedError(LEFT_ERA), None, ["evaluate_expression"], None),
    (None, EraChangedError(LEFT_ERA), ["evaluate_expression", "run_backtest"], None),
    # Told by its class: the same words in another error, and the runtime's
    # other refusal (an era never reconstructed), are failures of the graph.
    (RuntimeError(LEFT_ERA), None, ["evaluate_expression"], ("evaluate_expression_failed", False, None, None)),
    (NotReconstructedError("not reconstructed"), None, ["evaluate_expression"],
     ("evaluate_expression_failed", False, None, None)),
    (None, RuntimeError(LEFT_ERA), ["evaluate_expression", "run_backtest"],
     ("backtest_failed: " + LEFT_ERA, False, "backtest_failed: " + LEFT_ERA, "backtest_failed: " + LEFT_ERA)),
])
def test_a_runtime_whose_era_was_left_records_nothing(sqlite_tracker, evaluate, backtest, calls, recorded):
    bt = ScriptedRuntime(evaluate=evaluate, backtest=backtest)
    ctx = scripted_context(sqlite_tracker, bt)
    if recorded is None:
        with pytest.raises(RuntimeEraChangedError, match=LEFT_ERA):
            ctx.evaluate(graph())
        assert evaluations(sqlite_tracker) == []
    else:
        assert ctx.evaluate(graph()) is None
        assert evaluations(sqlite_tracker) == [recorded]
    assert bt.calls == calls


@pytest.mark.parametrize("era", [None, {"era_id": 2}, {"max_expression_generation_seconds": None}])
def test_a_missing_time_limit_is_an_error(sqlite_tracker, era):
    bt = ScriptedRuntime()
    with pytest.raises(ValueError, match="era config missing required field: max_expression_generation_seconds"):
        scripted_context(sqlite_tracker, bt, cycle_charter=era).evaluate(graph())
    assert bt.calls == ["evaluate_expression"] and evaluations(sqlite_tracker) == []


def slow(seconds):
    def evaluate():
        time.sleep(seconds)
    return evaluate


@pytest.mark.parametrize("backtest, expected", [
    (Stats(), ("expression_too_slow", False, "expression_too_slow", "Expression evaluation exceeded era limit")),
    (Stats(failure_reason="own", failure_detail="own detail"), ("expression_too_slow", False, "own", "own detail")),
    (RuntimeError("boom"), ("backtest_failed: boom", False, "backtest_failed: boom", "backtest_failed: boom")),
    (lambda: None, ("expression_too_slow", False, "expression_too_slow", "expression_too_slow")),
    (Stats(sharpe=float("nan")), ("expression_too_slow", False, "expression_too_slow",
                                  "Expression evaluation exceeded era limit")),
])
def test_timing_breach(sqlite_tracker, backtest, expected, caplog):
    sync = SyncSpy()
    era = dict(ERA, max_expression_generation_seconds=0.001)
    ctx = scripted_context(sqlite_tracker, ScriptedRuntime(evaluate=slow(0.01), backtest=backtest), cycle_charter=era,
                           sync_mgr=sync)
    assert ctx.evaluate(graph()) is None
    assert evaluations(sqlite_tracker) == [expected] and sync.calls == 0
    breach = [r for r in caplog.records if r.getMessage() == "Expression rejected: timing breach"][0]
    assert breach.rejection_reason == "expression_too_slow" and breach.threshold == 0.001 and breach.elapsed > 0.001


def test_elapsed_equal_to_the_limit_is_within_it(sqlite_tracker, monkeypatch):
    clock = iter([10.0, 12.5])
    monkeypatch.setattr(qb, "time", SimpleNamespace(monotonic=lambda: next(clock)))
    era = dict(ERA, max_expression_generation_seconds=2.5)
    assert scripted_context(sqlite_tracker, ScriptedRuntime(), cycle_charter=era).evaluate(graph()) is not None


class SyncSpy:
    def __init__(self, fail=False):
        self.calls, self.fail = 0, fail

    def request_for_sync(self):
        self.calls += 1
        if self.fail:
            raise RuntimeError("Sync thread is not running. Call start() or acquire() first.")
        return []


@pytest.mark.parametrize("backtest, reason, failure", [
    (lambda: None, "backtester_unavailable", (None, None)),
    (Stats(sharpe=float("nan")), "invalid_backtest_metric_sharpe", (None, None)),
    (Stats(sharpe=0.5, turnover=9.0), "gross_returns_sharpe_below_min", (None, None)),
    (Stats(correlation=0.9), "correlation_exceeded", (None, None)),
    (Stats(correlation=True), "correlation_exceeded", (None, None)),
    (Stats(is_pnl_mi=-0.5), "pnl_mi_below_threshold", ("pnl_mi", "is_pnl_mi=-0.5 < threshold=0.0")),
])
def test_rejections_after_the_backtest(sqlite_tracker, backtest, reason, failure):
    thresholds = dict(qb_thresholds(), correlation_max=0.5) if backtest is not None else qb_thresholds()
    ctx = scripted_context(sqlite_tracker, ScriptedRuntime(backtest=backtest), thresholds=thresholds)
    assert ctx.evaluate(graph()) is None
    assert evaluations(sqlite_tracker) == [(reason, False) + failure]
    assert rows(sqlite_tracker, "SELECT COUNT(*) FROM submission_queue") == [(0,)]


def qb_thresholds():
    from .context_fixtures import THRESHOLDS
    return dict(THRESHOLDS)


@pytest.mark.parametrize("correlation", [0.7, None, "0.9"])
def test_correlation_at_the_limit_or_not_a_number_passes(sqlite_tracker, correlation):
    ctx = scripted_context(sqlite_tracker, ScriptedRuntime(backtest=Stats(correlation=correlation)))
    assert ctx.evaluate(graph()) is not None


def test_a_failing_sync_request_is_only_logged(sqlite_tracker, caplog):
    sync = SyncSpy(fail=True)
    assert scripted_context(sqlite_tracker, ScriptedRuntime(), sync_mgr=sync).evaluate(graph()) is not None
    assert sync.calls == 1
    assert "Failed to request sync files: Sync thread is not running. Call start() or acquire() first." in [
        r.getMessage() for r in caplog.records]


def test_mi_that_cannot_be_had(sqlite_tracker, monkeypatch):
    def no_mi(*args):
        raise ValueError("no MI for the pool")

    monkeypatch.setattr(qb, "_submission_pnl_mi_from_backtest_or_compute", no_mi)
    assert scripted_context(sqlite_tracker, ScriptedRuntime()).evaluate(graph()) is None
    assert evaluations(sqlite_tracker, EVAL_COLUMNS + ", is_pnl_mi") == [
        ("missing_is_pnl_mi", False, "missing_is_pnl_mi", "no MI for the pool", 0.3)]
    monkeypatch.setattr(qb, "_submission_pnl_mi_from_backtest_or_compute", lambda *a: (1.0, 2.0, 3.0))
    scripted_context(sqlite_tracker, ScriptedRuntime()).evaluate(graph())
    assert evaluations(sqlite_tracker)[-1][:3] == ("missing_is_pnl_mi", False, "missing_is_pnl_mi")


def test_a_false_verdict_without_an_mi_threshold(sqlite_tracker, monkeypatch):
    monkeypatch.setattr(qb, "_submission_pnl_mi_from_backtest_or_compute", lambda *a: (0.25, False))
    thresholds = {k: v for k, v in qb_thresholds().items() if k != "mi_threshold"}
    assert scripted_context(sqlite_tracker, ScriptedRuntime(), thresholds=thresholds).evaluate(graph()) is None
    assert evaluations(sqlite_tracker, "failure_detail, is_pnl_mi, agent_is_pnl_mi") == [
        ("is_pnl_mi=0.25 < threshold=-inf", 0.25, 0.25)]


def test_a_pass_result_and_payload(sqlite_tracker):
    parts = handle_parts()
    g = graph()
    result = scripted_context(sqlite_tracker, ScriptedRuntime(), **parts).evaluate(g)
    assert result.expression is g and result.per_column_stats == {"gross_returns_sharpe": 2.0}
    assert result.factor_pnl == [0.1, 0.2] and result.mi_score == 0.3 and result.portfolio_returns is None
    entry = parts["submission_queue"].get_nowait()
    assert list(entry) == ["eval_id", "submission_type", "graph", "universe_id", "signal_pool_id", "is_stats",
                           "is_pnl_mi", "metaparameters", "search_state", "era_id", "expression_elapsed_seconds"]
    assert entry["era_id"] == 3 and entry["signal_pool_id"] == "core" and entry["metaparameters"] == {
        "normalization": "rescale"}
    text = rows(sqlite_tracker, "SELECT payload_json FROM submission_queue")[0][0]
    assert text.startswith('{"era_id": 3, "eval_id": 1, ') and '"_submission_owner"' not in text


class Cancel:
    """A _submission_cancelled that turns true at its n-th call."""

    def __init__(self, at):
        self.at, self.calls = at, 0

    def __call__(self):
        self.calls += 1
        return self.calls >= self.at


@pytest.mark.parametrize("at, returned, recorded, queue_rows, queued", [
    (1, False, 0, 0, False),  # before the pass is recorded
    (2, True, 1, 0, False),   # right after the recording
    (3, True, 1, 0, False),   # under the write lock, before the queue row
    (4, True, 1, 1, False),   # under the write lock, after the queue row
    (5, True, 1, 1, True),
])
def test_stops_are_noticed_on_the_road_of_a_pass(sqlite_tracker, at, returned, recorded, queue_rows, queued):
    parts = handle_parts()
    ctx = scripted_context(sqlite_tracker, ScriptedRuntime(), **parts)
    ctx._submission_cancelled = Cancel(at)
    assert (ctx.evaluate(graph()) is not None) is returned
    assert len(evaluations(sqlite_tracker)) == recorded
    assert rows(sqlite_tracker, "SELECT COUNT(*) FROM submission_queue") == [(queue_rows,)]
    assert (not parts["submission_queue"].empty()) is queued
    assert parts["tracker_write_lock"].acquire(blocking=False)


def test_a_stopped_search_still_records_rejections(sqlite_tracker):
    parts = handle_parts()
    parts["stop_event"].set()
    ctx = scripted_context(sqlite_tracker, ScriptedRuntime(backtest=Stats(sharpe=0.1)), **parts)
    assert ctx.evaluate(graph()) is None and len(evaluations(sqlite_tracker)) == 1


def test_the_write_lock_is_released_when_queueing_fails(sqlite_tracker):
    class Ledger:
        _conn = None

        def __init__(self):
            self.inner = sqlite_tracker

        def record_signal_evaluation(self, *a, **kw):
            return self.inner.record_signal_evaluation(*a, **kw)

        def enqueue_submission(self, payload):
            raise RuntimeError("queue full")

    lock = threading.RLock()
    ctx = scripted_context(Ledger(), ScriptedRuntime(), tracker_write_lock=lock)
    with pytest.raises(RuntimeError, match="queue full"):
        ctx.evaluate(graph())
    assert evaluations(sqlite_tracker)[0][:2] == (None, True)
    done = []
    t = threading.Thread(target=lambda: done.append(lock.acquire(timeout=2)))
    t.start()
    t.join()
    assert done == [True]


def test_a_template_evaluating_inside_its_sandbox(sqlite_tracker, tmp_path):
    # The evaluation's own file access (the runtime's reads, the sync
    # request) is the search's, not the template's: it is not refused, and
    # the thread is sandboxed again once evaluate returns or raises.
    era_file = tmp_path / "era.bin"
    era_file.write_bytes(b"era")

    def reads(value):
        return lambda: (open(era_file, "rb").close(), value)[1]

    class Sync:
        def request_for_sync(self):
            open(era_file, "rb").close()

    ctx = scripted_context(sqlite_tracker, ScriptedRuntime(evaluate=reads(None), backtest=reads(Stats())),
                           sync_mgr=Sync())
    failing = scripted_context(sqlite_tracker, ScriptedRuntime(backtest=reads(Stats())),
                               sync_mgr=SimpleNamespace(request_for_sync=lambda: 1 / 0))
    failing._submission_cancelled = lambda: 1 / 0
    with qb._template_sandbox():
        assert ctx.evaluate(graph()) is not None
        with pytest.raises(qb.TemplateSandboxViolation):
            open(era_file, "rb")
        with pytest.raises(ZeroDivisionError):
            failing.evaluate(graph())
        assert qb._template_sandbox_active()
    assert not qb._template_sandbox_active()
    assert ctx.evaluate(graph()) is not None and not qb._template_sandbox_active()
    assert evaluations(sqlite_tracker, "rejection_reason, passed_thresholds")[:1] == [(None, 1)]


def test_evaluate_takes_one_graph(sqlite_tracker):
    ctx = scripted_context(sqlite_tracker, ScriptedRuntime())
    with pytest.raises(TypeError):
        ctx.evaluate()
    with pytest.raises(TypeError):
        ctx.evaluate(graph(), graph())


def test_workers_evaluate_at_once_on_one_ledger(ready_runtime, tracker):
    # Four workers share the handle's ledger, write lock, queue and wake-up,
    # as a search's threads do; each builds a new context (and with it an
    # analytics snapshot read from the same ledger) for every graph, as a
    # restarted template does, while the others write.
    parts = handle_parts()
    results, errors = [], []
    draw = threading.Lock()

    def worker(seed):
        try:
            local = random.Random(seed)
            for _ in range(8):
                ctx = runtime_context(ready_runtime, tracker, **parts)
                with draw:
                    random.seed(local.random())
                    g = next(qb.random_weighted(ctx))
                results.append(ctx.evaluate(g))
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(s,)) for s in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    passes = sum(r is not None for r in results)
    assert rows(tracker, "SELECT COUNT(*) FROM signal_evaluations") == [(32,)]
    assert rows(tracker, "SELECT COUNT(*) FROM submission_queue") == [(passes,)]
    assert parts["submission_queue"].qsize() == passes


def test_the_snapshot_query_holds_the_write_lock(sqlite_tracker):
    lock = threading.RLock()
    held = []

    class Ledger:
        def get_search_stats(self):
            # Another thread cannot take the lock while the query runs.
            probe = []
            t = threading.Thread(target=lambda: probe.append(lock.acquire(blocking=False)))
            t.start()
            t.join()
            held.append(probe == [False])
            return None

    ctx = scripted_context(Ledger(), ScriptedRuntime(), tracker_write_lock=lock)
    ctx.refresh_analytics()
    assert held == [True, True]


def test_a_recorded_row_is_the_ledgers_own_call_with_the_contexts_keywords(sqlite_tracker, tmp_path):
    # The context hands the ledger's own method its arguments in parameter
    # order; the stored row is what the keyword call stores.
    ctx = scripted_context(sqlite_tracker, ScriptedRuntime())
    stats = qb._BacktestStats(sharpe=0.5, returns=0.1, liquidity_metrics={"adv": 3.0})
    metrics = {"is_correlation": 0.25, "is_pnl_mi": 0.5, "agent_is_pnl_mi": 0.75, "is_weights_mi": 0.125,
               "failure_reason": "pnl_mi", "failure_detail": "below"}
    eid = ctx._safe_record(graph(), False, rejection_reason="pnl_mi_below_threshold", stats=stats,
                           per_column_stats={"gross_returns_sharpe": 0.5}, expression_elapsed_seconds=0.5,
                           tracking_metric_kwargs=metrics)
    (tmp_path / "peer").mkdir()
    peer = SearchTracker(str(tmp_path / "peer"))
    try:
        peid = peer.record_signal_evaluation(
            graph=graph(), stats=stats, era_id=ctx._era_id, passed_thresholds=False, universe_id="hltop100",
            metaparameters={"normalization": "rescale"}, pool_id=ctx._signal_pool_id,
            rejection_reason="pnl_mi_below_threshold", per_column_stats={"gross_returns_sharpe": 0.5},
            expression_elapsed_seconds=0.5, **metrics)
        columns = [c[1] for c in rows(peer, "PRAGMA table_info(signal_evaluations)") if c[1] != "timestamp"]
        select = f"SELECT {', '.join(columns)} FROM signal_evaluations WHERE eval_id = ?"
        usage = "SELECT * FROM signal_function_usage WHERE eval_id = ?"
        assert rows(sqlite_tracker, select, (eid,)) == rows(peer, select, (peid,))
        assert rows(sqlite_tracker, usage, (eid,)) == rows(peer, usage, (peid,))
    finally:
        peer.close()


class Unprintable(Exception):
    """A runtime's error whose own str() fails."""

    def __str__(self):
        raise ValueError("no text")


@pytest.mark.parametrize("era", [ERA, dict(ERA, max_expression_generation_seconds=0.001)])
def test_a_backtest_error_without_a_text_is_recorded(sqlite_tracker, monkeypatch, era):
    # The warning's own formatting of the error fails too: logging reports
    # that and goes on (the capture handler would raise it instead).
    monkeypatch.setattr(logging, "raiseExceptions", False)
    ctx = scripted_context(sqlite_tracker, ScriptedRuntime(evaluate=slow(0.01), backtest=Unprintable()),
                           cycle_charter=era)
    assert ctx.evaluate(graph()) is None
    text = "backtest_failed: <exception str() failed>"
    assert evaluations(sqlite_tracker) == [(text, False, text, text)]
