"""SearchContext construction, properties, analytics snapshot, cancellation
and the recording of one evaluation."""

from __future__ import annotations

import collections.abc
import contextlib
import os
import threading
import time
from types import SimpleNamespace

import pytest

from tallowmere import quest_blueprints as qb
from tallowmere.quest_insights import SearchStatsResult
from tallowmere.quest_ledger import BacktestStats, SearchTracker

from .context_fixtures import (ERA, THRESHOLDS, ScriptedRuntime, Stats, graph, handle_parts, rows,  # noqa: F401
                               scripted_context, tracker)

LOGGER = "tallowmere.quest_blueprints"


def warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelname == "WARNING"]


def make(tracker=None, metaparams=None, cycle_charter=None, thresholds=THRESHOLDS, **kw):
    return qb.SearchContext({"functions": [{"name": "op"}], "features": []}, "u1",
                            {"s": "x"} if metaparams is None else metaparams, 4,
                            tracker if tracker is not None else object(), None, None, thresholds=thresholds,
                            cycle_charter=cycle_charter, **kw)


class StatsLedger:
    def __init__(self, result):
        self.result, self.calls = result, 0

    def get_search_stats(self):
        self.calls += 1
        if isinstance(self.result, Exception):
            raise self.result
        return self.result


def test_without_analytics_source(caplog):
    ctx = make()
    assert warnings(caplog) == ["Failed to get search stats: tracker exposes no get_search_stats method and "
                                "cycle_charter has no usable signal_pools."]
    assert (ctx.analytics.total_evaluations, ctx.analytics.rows) == (0, [])
    assert ctx._analytics_engine is None
    with pytest.raises(AttributeError, match="Cannot refresh analytics: tracker has no get_search_stats method and "
                                             "cycle_charter has no usable signal_pools."):
        ctx.refresh_analytics()


@pytest.mark.parametrize("result, total, row_list, warned", [
    (RuntimeError("db down"), 0, [], ["Failed to get search stats: db down"]),
    (SimpleNamespace(total_evaluations=12.0, rows=("a", "b")), 0, ["a", "b"], []),
    (SimpleNamespace(total_evaluations=True, rows=(x for x in "ab")), True, [], []),
    (SimpleNamespace(total_evaluations=5), 5, [], []),
    (None, 0, [], []),
])
def test_snapshot_from_the_ledger(caplog, result, total, row_list, warned):
    ctx = make(StatsLedger(result))
    assert (ctx.analytics.total_evaluations, ctx.analytics.rows) == (total, row_list)
    assert warnings(caplog) == warned
    assert ctx.analytics == type(ctx.analytics)(total, row_list)


class _RowList(list):
    pass


@pytest.mark.parametrize("source", [[1, 2], _RowList([1, 2])])
def test_snapshot_rows_are_a_list_of_their_own(source):
    # The ledger's result may change after the snapshot is taken.
    ctx = make(StatsLedger(SimpleNamespace(total_evaluations=2, rows=source)))
    source.append(3)
    assert ctx.analytics.rows == [1, 2] and type(ctx.analytics.rows) is list


def test_the_snapshot_record_belongs_to_the_search_module():
    # It took its module from whichever Python code first built a context
    # (a test module, a template's, __main__).
    snapshot = type(make().analytics)
    assert (snapshot.__module__, snapshot.__qualname__) == ("tallowmere.quest_blueprints", "_AnalyticsSnapshot")
    assert not hasattr(qb, "_AnalyticsSnapshot")


def test_snapshot_field_errors_are_logged(caplog):
    class Odd:
        @property
        def total_evaluations(self):
            raise RuntimeError("no total")

        rows = [1]

    ctx = make(StatsLedger(Odd()))
    assert (ctx.analytics.total_evaluations, ctx.analytics.rows) == (0, [1])
    assert warnings(caplog) == ["Failed to read total_evaluations from stats: no total"]


def test_engine_result_is_the_snapshot_and_refresh_replaces_it(tracker):
    ctx = make(tracker, cycle_charter=ERA)
    assert isinstance(ctx.analytics, SearchStatsResult) and ctx._analytics_engine is not None
    first = ctx.analytics
    assert ctx.analytics is first
    second = ctx.refresh_analytics()
    assert second is ctx.analytics and second is not first
    ledger = StatsLedger("raw")
    assert make(ledger).refresh_analytics() == "raw" and ledger.calls == 2


def test_engine_that_cannot_be_built():
    assert qb._build_quest_insights_from_cycle_charter(object(), None) is None
    assert qb._build_quest_insights_from_cycle_charter(object(), {"signal_pools": []}) is None
    assert qb._build_quest_insights_from_cycle_charter(None, ERA) is None


def test_stored_attributes_and_ledger_forms():
    lock, q = threading.RLock(), object()
    ctx = make(metaparams={"a": None, "b": 2, "c": "s", "d": True}, cycle_charter=ERA, tracker_write_lock=lock,
               submission_queue=q, submission_owner="owner")
    assert ctx._metaparams_for_db == {"a": "none", "b": "2", "c": "s", "d": "True"}
    assert list(ctx._metaparams_for_db) == ["a", "b", "c", "d"]
    assert ctx._tracker_write_lock is lock and ctx._submission_queue is q and ctx._submission_owner == "owner"
    assert ctx._signal_pool_id == "core" and ctx._era_id == 3
    assert ctx._thresholds == THRESHOLDS and ctx._thresholds is not THRESHOLDS
    with pytest.raises(AttributeError):
        make(metaparams=SimpleNamespace())
    own = [make()._tracker_write_lock for _ in range(2)]
    assert own[0] is not own[1] and own[0].acquire(blocking=False) and own[1].acquire(blocking=False)


class ItemsMapping(collections.abc.Mapping):
    """A mapping whose items() yields what it is given."""

    def __init__(self, items):
        self._items = items

    def __getitem__(self, key):
        raise KeyError(key)

    def __iter__(self):
        return iter(())

    def __len__(self):
        return 0

    def items(self):
        return self._items


@pytest.mark.parametrize("items, expected", [
    ([("a", 1, 2)], (ValueError, "too many values to unpack")),
    ([("a",)], (ValueError, "not enough values to unpack")),
    ([5], (TypeError, "cannot unpack non-iterable int object")),
    ([["a", 1]], {"a": "1"}),
    ([iter(("a", None))], {"a": "none"}),
])
def test_metaparameter_items_are_unpacked_as_pairs(items, expected):
    # As `for key, value in metaparams.items()`: an item of three values is
    # refused, not read as its first two.
    if isinstance(expected, dict):
        assert make(metaparams=ItemsMapping(items))._metaparams_for_db == expected
    else:
        with pytest.raises(expected[0], match=expected[1]):
            make(metaparams=ItemsMapping(items))


@pytest.mark.parametrize("era, expected", [
    (None, 1), ({"era_id": 0}, 1), ({}, 1), ({"era_id": "7"}, 7), ({"era_id": 7.9}, 7),
    (SimpleNamespace(era_id="kept"), "kept"),
])
def test_era_id(era, expected):
    assert make(cycle_charter=era)._era_id == expected


@pytest.mark.parametrize("era, error", [({"era_id": "seven"}, ValueError), (SimpleNamespace(), AttributeError)])
def test_unusable_era_id_fails_construction(era, error):
    with pytest.raises(error):
        make(cycle_charter=era)


def test_thresholds_are_required():
    with pytest.raises(ValueError, match="SearchContext thresholds must be a dict"):
        make(thresholds=[1])
    with pytest.raises(ValueError, match="SearchContext thresholds must be provided"):
        make(thresholds=None)


def test_read_only_properties():
    ctx = make()
    first, second = ctx.vocabulary, ctx.vocabulary
    assert first == second and first is not second
    first["functions"].append("x")
    assert ctx.vocabulary["functions"] == [{"name": "op"}]
    assert ctx.metaparameters is ctx._metaparameters and ctx.universe_id == "u1" and ctx.max_depth == 4
    for name in ("vocabulary", "universe_id", "metaparameters", "max_depth"):
        with pytest.raises(AttributeError, match=f"^{name} is read-only$"):
            setattr(ctx, name, 1)
    with pytest.raises(AttributeError):
        ctx.analytics = None
    assert ctx.max_depth == 4
    assert qb.SearchContext.__doc__ == "Context passed to template functions."


def test_submission_cancelled():
    stop, abort = threading.Event(), threading.Event()
    assert make()._submission_cancelled() is False
    ctx = make(stop_event=stop, replacement_abort_event=abort)
    assert ctx._submission_cancelled() is False
    abort.set()
    assert ctx._submission_cancelled() is True
    abort.clear()
    stop.set()
    assert ctx._submission_cancelled() is True


# ------------------------------------------------------------------ recording

class Recorder:
    def __init__(self, error=None):
        self.error, self.calls = error, []

    def record_signal_evaluation(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error:
            raise self.error
        return 41


def test_safe_record_arguments():
    ledger = Recorder()
    ctx = make(ledger, cycle_charter=ERA)
    assert ctx._safe_record({"type": "feature"}, False, rejection_reason="r",
                            tracking_metric_kwargs={"failure_reason": "x", "other": 1}) == 41
    (args, kwargs), = ledger.calls
    assert args[0] == {"type": "feature"} and args[2:] == (3, False, "u1", {"s": "x"})
    assert isinstance(args[1], BacktestStats) and args[1].sharpe == 0.0 and args[1].custom_stats == {}
    assert list(kwargs) == ["pool_id", "rejection_reason", "per_column_stats", "expression_elapsed_seconds",
                            "is_correlation", "is_pnl_mi", "agent_is_pnl_mi", "is_weights_mi", "failure_reason",
                            "failure_detail"]
    assert kwargs["pool_id"] == "core" and kwargs["failure_reason"] == "x" and kwargs["is_pnl_mi"] is None


def test_safe_record_turns_os_errors_into_the_fatal_error():
    fatal = []
    ctx = make(Recorder(OSError("disk gone")), fatal_callback=lambda *a: fatal.append(a))
    assert ctx._safe_record({"type": "feature"}, False, rejection_reason="r") is None
    assert fatal == [("DATABASE_ERROR", "Run get_db_info() to check database state. Consider restarting the search.",
                      "Database write failed after retry: disk gone")]
    assert make(Recorder(OSError("x")), fatal_callback=0)._safe_record({"a": 1}, False) is None
    with pytest.raises(RuntimeError, match="other"):
        make(Recorder(RuntimeError("other")), fatal_callback=fatal.append)._safe_record({"a": 1}, False)
    assert len(fatal) == 1
    lock = make()._tracker_write_lock
    ctx = make(Recorder(ValueError("era_id must be > 0")), tracker_write_lock=lock)
    with pytest.raises(ValueError):
        ctx._safe_record({"a": 1}, False)
    assert lock.acquire(blocking=False)


def test_safe_record_on_a_real_ledger(tracker):
    ctx = make(tracker, cycle_charter=ERA)
    with ctx._tracker_write_lock:  # the caller's own hold does not block the recording
        eval_id = ctx._safe_record({"type": "feature", "node": "close"}, True,
                                   stats=BacktestStats(sharpe=1.5), expression_elapsed_seconds=0.25)
    assert rows(tracker, "SELECT eval_id, sharpe, pool_id, era_id, expression_elapsed_seconds FROM "
                         "signal_evaluations") == [(eval_id, 1.5, "core", 3, 0.25)]
    with pytest.raises(ValueError, match="rejection_reason must be None when passed_thresholds is True"):
        ctx._safe_record({"type": "feature", "node": "close"}, True, rejection_reason="r")
    with pytest.raises(ValueError, match="pool_id must be a non-empty string"):
        make(tracker)._safe_record({"type": "feature", "node": "close"}, False, rejection_reason="r")


def test_safe_record_on_a_closed_ledger(tmp_path):
    t = SearchTracker(str(tmp_path))
    t.close()
    fatal = []
    ctx = make(t, cycle_charter=ERA, fatal_callback=lambda *a: fatal.append(a))
    assert ctx._safe_record({"type": "feature", "node": "close"}, False, rejection_reason="r") is None
    assert fatal[0][2] == "Database write failed after retry: SearchTracker is closed"


class CountingLock:
    """The search's write lock, counting the recorders waiting for it."""

    def __init__(self):
        self.lock, self.waiting, self.guard = threading.RLock(), 0, threading.Lock()

    def acquire(self, *a, **k):
        with self.guard:
            self.waiting += 1
        ok = self.lock.acquire(*a, **k)
        with self.guard:
            self.waiting -= 1
        return ok

    def release(self):
        self.lock.release()

    __enter__ = acquire

    def __exit__(self, *exc):
        self.release()


def test_recordings_that_wait_for_the_lock_are_written_together(tracker):
    lock, batches = CountingLock(), []
    real = tracker.record_signal_evaluations
    tracker.record_signal_evaluations = lambda items: batches.append(len(items)) or real(items)
    ctx = make(tracker, cycle_charter=ERA, tracker_write_lock=lock)
    stats = [BacktestStats(sharpe=0.5), BacktestStats(sharpe=float("nan")), BacktestStats(sharpe=0.7)]
    out = {}

    def record(k):
        try:
            out[k] = ctx._safe_record({"type": "feature", "node": "close"}, False, rejection_reason="r", stats=stats[k])
        except ValueError as exc:
            out[k] = exc

    lock.acquire()  # another writer holds the ledger: the three queue up behind it
    threads = [threading.Thread(target=record, args=(k,), daemon=True) for k in range(3)]
    for t in threads:
        t.start()
    try:
        deadline = time.monotonic() + 30
        while lock.waiting < 3 and time.monotonic() < deadline:
            time.sleep(0.01)
    finally:
        lock.release()
    for t in threads:
        t.join(30)
    assert batches == [3]  # one transaction for all three
    assert isinstance(out[1], ValueError) and str(out[1]) == "stats.sharpe must not be NaN"
    assert rows(tracker, "SELECT eval_id, sharpe FROM signal_evaluations ORDER BY eval_id") == [
        (out[0], 0.5), (out[2], 0.7)]
    # Alone, a recording is the ledger's own call, as ever.
    assert ctx._safe_record({"type": "feature", "node": "close"}, False, rejection_reason="r") > out[2]
    assert batches == [3]


def _writers():
    return [t for t in threading.enumerate() if t.name == "ledger_writer"]


def test_a_workers_rejections_are_written_by_the_writer_thread(tracker):
    # As a search worker records: a rejection returns at once, a pass waits
    # for its row; every row is on disk, in order, when the worker is done.
    ctx, seen = make(tracker, cycle_charter=ERA), {}

    def work():
        out = [ctx._safe_record({"type": "feature", "node": "close"}, False, rejection_reason="r",
                                stats=BacktestStats(sharpe=0.1 * k)) for k in range(5)]
        seen["writer"] = bool(_writers())
        out.append(ctx._safe_record({"type": "feature", "node": "close"}, True, stats=BacktestStats(sharpe=2.0)))
        out += [ctx._safe_record({"type": "feature", "node": "close"}, False, rejection_reason="r",
                                 stats=BacktestStats(sharpe=3.0))]
        return out

    out = qb._with_deferred_records(work)
    assert out[:5] == [None] * 5 and out[6] is None and isinstance(out[5], int) and seen["writer"]
    assert [s for _, s, _ in rows(tracker, "SELECT eval_id, sharpe, passed_thresholds FROM signal_evaluations "
                                           "ORDER BY eval_id")] == pytest.approx([0.0, 0.1, 0.2, 0.3, 0.4, 2.0, 3.0])
    assert rows(tracker, "SELECT sharpe FROM signal_evaluations WHERE eval_id = ?", (out[5],)) == [(2.0,)]
    deadline = time.monotonic() + 30  # an idle writer ends
    while _writers() and time.monotonic() < deadline:
        time.sleep(0.02)
    assert not _writers()


def test_a_rejection_is_written_at_once_when_no_writer_thread_starts(tracker, monkeypatch):
    # Out of threads: the row is written by its worker, not left queued for a
    # writer that never ran (the recording failed and the row was lost).
    start = threading.Thread.start

    def refuse_writers(thread):
        if thread.name == "ledger_writer":
            raise RuntimeError("can't start new thread")
        return start(thread)

    monkeypatch.setattr(threading.Thread, "start", refuse_writers)
    ctx = make(tracker, cycle_charter=ERA)
    out = qb._with_deferred_records(lambda: [
        ctx._safe_record({"type": "feature", "node": "close"}, False, rejection_reason="r",
                         stats=BacktestStats(sharpe=0.1 * k)) for k in range(3)])
    assert rows(tracker, "SELECT eval_id, sharpe FROM signal_evaluations ORDER BY eval_id") == [
        (out[0], 0.0), (out[1], 0.1), (out[2], pytest.approx(0.2))]


def test_a_deferred_row_is_written_while_the_next_graph_is_backtested(tracker):
    # The worker holds the write lock, so no other thread can write: the row
    # of the first (rejected) graph must be on disk by the second's backtest.
    parts = handle_parts()
    seen = []

    def backtest():
        seen.append(rows(tracker, "SELECT COUNT(*) FROM signal_evaluations")[0][0])
        return Stats(sharpe=0.1)  # below sharpe_min: rejected, deferred

    ctx = scripted_context(tracker, ScriptedRuntime(evaluate=object(), backtest=backtest), **parts)

    def work():
        with parts["tracker_write_lock"]:
            return [ctx.evaluate(graph()) for _ in range(3)]

    assert qb._with_deferred_records(work) == [None] * 3
    assert seen == [0, 1, 2]
    assert rows(tracker, "SELECT rejection_reason FROM signal_evaluations") == [("gross_returns_sharpe_below_min",)] * 3


def test_the_writer_thread_writes_a_row_its_worker_has_not_got_to(tracker):
    ctx = make(tracker, cycle_charter=ERA)

    def work():
        ctx._safe_record({"type": "feature", "node": "close"}, False, rejection_reason="r",
                         stats=BacktestStats(sharpe=0.25))
        deadline = time.monotonic() + 30  # the worker records nothing more: only the writer can write it
        while time.monotonic() < deadline:
            with ctx._tracker_write_lock:
                found = rows(tracker, "SELECT sharpe FROM signal_evaluations")
            if found:
                return found
            time.sleep(0.01)
        return None

    assert qb._with_deferred_records(work) == [(0.25,)]


def test_a_deferred_rows_failure_is_handled_as_the_recording_would(tracker, caplog):
    fatal = []
    ctx = make(tracker, cycle_charter=ERA, fatal_callback=lambda *a: fatal.append(a))

    def record(sharpe):
        return ctx._safe_record({"type": "feature", "node": "close"}, False, rejection_reason="r",
                                stats=BacktestStats(sharpe=sharpe))

    # A row the ledger refuses failed its graph's evaluation, recorded as such
    # before the worker's next row, as a worker recording it itself does.
    assert qb._with_deferred_records(lambda: [record(float("nan")), record(0.5)]) == [None, None]
    assert "Expression evaluation failed: stats.sharpe must not be NaN" in caplog.text and not fatal
    assert rows(tracker, "SELECT rejection_reason, failure_detail, sharpe FROM signal_evaluations ORDER BY eval_id") \
        == [("evaluate_exception", "stats.sharpe must not be NaN", 0.0), ("r", None, 0.5)]
    # A ledger that fails is the search's fatal database error, raised once.
    tracker.close()
    assert qb._with_deferred_records(lambda: record(0.7)) is None
    assert fatal == [("DATABASE_ERROR", "Run get_db_info() to check database state. Consider restarting the search.",
                      "Database write failed after retry: SearchTracker is closed")]


def test_a_worker_holding_the_write_lock_writes_its_own_deferred_rows(tracker):
    # The writer waits for the lock the worker holds: the worker writes the
    # row it would wait for itself, and nothing hangs.
    ctx = make(tracker, cycle_charter=ERA)

    def work():
        with ctx._tracker_write_lock:
            for k in range(3):
                ctx._safe_record({"type": "feature", "node": "close"}, False, rejection_reason="r",
                                 stats=BacktestStats(sharpe=float(k)))

    worker = threading.Thread(target=qb._with_deferred_records, args=(work,), daemon=True)
    worker.start()
    worker.join(30)
    assert not worker.is_alive()
    assert rows(tracker, "SELECT sharpe FROM signal_evaluations ORDER BY eval_id") == [(0.0,), (1.0,), (2.0,)]


@pytest.mark.parametrize("read", ["refresh", "new context"])
def test_a_workers_own_rejection_is_in_the_analytics_it_reads_next(tracker, read):
    # The worker holds the write lock, so the writer thread cannot write its
    # deferred row: the analytics it reads next (a refresh by its template, or
    # the snapshot of its template's next run) must still count that row.
    ctx = make(tracker, cycle_charter=ERA)
    assert ctx.analytics.total_evaluations == 0

    def work():
        with ctx._tracker_write_lock:
            ctx._safe_record({"type": "feature", "node": "close"}, False, rejection_reason="r",
                             stats=BacktestStats(sharpe=0.1))
            if read == "refresh":
                return ctx.refresh_analytics()
            return make(tracker, cycle_charter=ERA, tracker_write_lock=ctx._tracker_write_lock).analytics

    assert qb._with_deferred_records(work).total_evaluations == 1


@pytest.mark.parametrize("refusal, calls", [("dropped", 1), ("dropped", 2), ("read-only", 2)])
def test_safe_record_on_a_postgres_ledger_whose_server_refuses_writes(pg_database, monkeypatch, tmp_path,
                                                                      refusal, calls):
    # The server ends the ledger's session (a restart, an administrator),
    # which the ledger never reopens, or refuses every write while the
    # session lives (a read-only switch, a failover to a standby): no later
    # write can land, so the search stops with its database error instead
    # of evaluating on with nothing recorded. After a drop the first write
    # sees the loss, later ones the closed connection.
    import psycopg2

    from .conftest import postgres_url

    monkeypatch.setenv("TALLOWMERE_DB_URL", postgres_url(pg_database))
    t = SearchTracker(str(tmp_path))
    try:
        fatal = []
        ctx = make(t, cycle_charter=ERA, fatal_callback=lambda *a: fatal.append(a))
        assert ctx._safe_record({"type": "feature", "node": "close"}, False, rejection_reason="r") == 1
        if refusal == "dropped":
            admin = psycopg2.connect(pg_database)
            admin.autocommit = True
            with admin.cursor() as cur:
                cur.execute("SELECT pg_terminate_backend(%s)", (t._conn._real_conn.get_backend_pid(),))
            admin.close()
        else:
            real = t._conn._real_conn
            with real.cursor() as cur:
                cur.execute("SET SESSION default_transaction_read_only = on")
            real.commit()
        for _ in range(calls):
            assert ctx._safe_record({"type": "feature", "node": "close"}, False, rejection_reason="r") is None
        assert [f[:2] for f in fatal] == [("DATABASE_ERROR", "Run get_db_info() to check database state. "
                                                             "Consider restarting the search.")] * calls
        assert all(f[2].startswith("Database write failed after retry: ") for f in fatal)
        if refusal == "read-only":
            assert all("read-only transaction" in f[2] for f in fatal)
    finally:
        t.close()


def _record_until_the_disk_refuses(data_dir, refuse):
    t = SearchTracker(str(data_dir))
    fatal = []
    ctx = make(t, cycle_charter=ERA, fatal_callback=lambda *a: fatal.append(a))
    first = ctx._safe_record({"type": "feature", "node": "close"}, False, rejection_reason="r")
    refuse(data_dir)
    later = [ctx._safe_record({"type": "feature", "node": "close"}, False, rejection_reason="r") for _ in range(2)]
    return first, later, fatal


def _record_on_a_read_only_ledger(data_dir):
    SearchTracker(str(data_dir)).close()
    os.chmod(os.path.join(data_dir, "tracking.db"), 0o444)  # a ledger this user may read, not write
    t = SearchTracker(str(data_dir))
    fatal = []
    ctx = make(t, cycle_charter=ERA, fatal_callback=lambda *a: fatal.append(a))
    later = [ctx._safe_record({"type": "feature", "node": "close"}, False, rejection_reason="r") for _ in range(2)]
    t.close()
    return later, fatal


def test_safe_record_on_a_sqlite_ledger_this_user_may_not_write(monkeypatch):
    # "attempt to write a readonly database" was the driver's error of one row:
    # the search evaluated on with every row refused, and ended as a success.
    import shutil
    import tempfile

    from child_kit import nobody_ids, run_in_child

    monkeypatch.delenv("TALLOWMERE_DB_URL", raising=False)
    root = os.geteuid() == 0  # root writes whatever the mode: the child runs as nobody
    data_dir = tempfile.mkdtemp(prefix="tallowmere-ro-ledger-")  # nobody reaches /tmp, not the test's base
    try:
        if root:
            os.chown(data_dir, *nobody_ids())
        later, fatal = run_in_child(_record_on_a_read_only_ledger, data_dir, drop=root)
    finally:
        shutil.rmtree(data_dir, ignore_errors=True)
    assert later == [None, None]
    assert fatal == [("DATABASE_ERROR", "Run get_db_info() to check database state. Consider restarting the search.",
                      "Database write failed after retry: attempt to write a readonly database")] * 2


@pytest.mark.parametrize("refusal, text", [("size limit", "disk I/O error"), ("full disk", "database or disk is full")])
def test_safe_record_on_a_sqlite_ledger_the_file_system_refuses(monkeypatch, tmp_path, refusal, text):
    # The driver reports a refused write as its own error, not an OSError:
    # the search went on evaluating (each graph's row failing and logged)
    # with nothing recorded. It now stops with its database error.
    from child_kit import run_in_child
    from disk_kit import fill_disk, limit_file_size, small_tmpfs

    monkeypatch.delenv("TALLOWMERE_DB_URL", raising=False)
    with contextlib.ExitStack() as stack:
        if refusal == "size limit":
            data_dir, refuse = tmp_path, lambda _: limit_file_size(1)
        else:
            data_dir, refuse = stack.enter_context(small_tmpfs(tmp_path / "mnt")), fill_disk
        first, later, fatal = run_in_child(_record_until_the_disk_refuses, data_dir, refuse, drop=False)
    assert first == 1 and later == [None, None]
    assert fatal == [("DATABASE_ERROR", "Run get_db_info() to check database state. Consider restarting the search.",
                      f"Database write failed after retry: {text}")] * 2
