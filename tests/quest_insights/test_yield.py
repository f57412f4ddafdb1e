"""Yield and usefulness: pass rates, the ledger's submission status rows,
tamper candidates, and the status reads on a connection that others share."""

from __future__ import annotations

import threading
import time

import pytest

import tallowmere.quest_insights as qi
from tallowmere.quest_ledger import BacktestStats, EvaluationRecord, SearchTracker

from insights_kit import Handle, pool, record


class Rows:
    def __init__(self, rows):
        self.rows = rows

    def get_evaluation_history(self, **kw):
        return list(self.rows)


def test_usefulness_and_tampering_from_the_ledger(ledger):
    ids = {}
    ids["flag_wins"] = record(ledger)
    ids["status_useful"] = record(ledger)
    ids["paid"] = record(ledger, passed=False)
    ids["newest_row"] = record(ledger)
    ids["mismatch"] = record(ledger, agent_is_pnl_mi=0.5, is_pnl_mi=0.51, failure_reason="Tampering suspected")
    ids["close_mi"] = record(ledger, agent_is_pnl_mi=0.5, is_pnl_mi=0.5000000001)
    ids["status_text"] = record(ledger)
    strategy = ledger.record_strategy_evaluation(
        {"type": "rotation", "node": "ts_mean", "children": [{"type": "feature", "node": "close"}]},
        BacktestStats(), 1, True,
        [ids["flag_wins"]], "u1", {"window": 20}, "sp1", "p1")

    def status(key, sub, st, **kw):
        ledger.record_submission(ids[key], "signal", sub, 1, sim_id=sub)
        if st != "pending" or kw:
            ledger.update_submission_status(sub, st, **kw)

    status("flag_wins", "s1", "useful", useful_flag=0)
    status("status_useful", "s2", "useful")
    status("paid", "s3", "paid")
    status("newest_row", "s4", "useful", useful_flag=1)
    status("newest_row", "s5", "not_useful")
    status("status_text", "s6", "is_rejected", rejection_reason="server: TAMPER flag")

    res = qi.QuestInsights(ledger, [pool()]).get_yield_analysis()
    assert (res.total_evaluations, res.total_passed) == (8, 7)
    assert (res.useful_evaluations, res.not_useful_evaluations, res.usefulness_unknown_evaluations) == (1, 2, 5)
    by_id = {(e["eval_type"], e["eval_id"]): e for e in res.usefulness_rationale}
    assert [(e["eval_type"], e["eval_id"]) for e in res.usefulness_rationale][0] == ("strategy", strategy)
    e = by_id[("signal", ids["flag_wins"])]
    assert list(e) == ["eval_type", "eval_id", "pool_id", "strategy_pool_id", "signal_pool_id", "status",
                       "useful_flag", "rejection_reason", "is_correlation", "is_pnl_mi", "agent_is_pnl_mi",
                       "is_weights_mi", "failure_reason", "failure_detail", "agent_server_is_pnl_mi_delta"]
    assert (e["status"], e["useful_flag"], e["pool_id"]) == ("useful", False, "p1")
    assert by_id[("signal", ids["status_useful"])]["useful_flag"] is True
    assert by_id[("signal", ids["paid"])]["useful_flag"] is None
    newest = by_id[("signal", ids["newest_row"])]
    assert (newest["status"], newest["useful_flag"], newest["signal_pool_id"]) == ("not_useful", False, "p1")
    s = by_id[("strategy", strategy)]
    assert (s["status"], s["useful_flag"], s["signal_pool_id"], s["strategy_pool_id"]) == (None, None, "p1", "sp1")
    assert by_id[("signal", ids["close_mi"])]["agent_server_is_pnl_mi_delta"] == pytest.approx(1e-10, abs=1e-12)

    assert res.tamper_candidate_count == 2 == len(res.tamper_candidates)
    first, second = res.tamper_candidates
    assert (second["eval_id"], second["tamper_reasons"]) == (
        ids["mismatch"], ["agent_server_is_pnl_mi_mismatch", "failure_marked_tampering"])
    assert second["agent_server_is_pnl_mi_delta"] == pytest.approx(0.01)
    assert list(second)[:-1] == list(by_id[("signal", ids["mismatch"])]) and list(second)[-1] == "tamper_reasons"
    assert (first["eval_id"], first["tamper_reasons"], first["rejection_reason"]) == (
        ids["status_text"], ["failure_marked_tampering"], "server: TAMPER flag")


def rows_with(total, passed, recent, recent_passed, now):
    out = [EvaluationRecord(eval_id=i, eval_type="signal", timestamp=now, passed_thresholds=i < recent_passed)
           for i in range(recent)]
    out += [EvaluationRecord(eval_id=i, eval_type="signal", timestamp=now - 360 * 60 - 1,
                             passed_thresholds=i < passed - recent_passed) for i in range(total - recent)]
    return out


@pytest.mark.parametrize("total, passed, recent, recent_passed, trend, diminishing", [
    (100, 20, 12, 4, "improving", False),
    (100, 20, 12, 1, "declining", True),
    (100, 20, 9, 0, "insufficient_data", True),
    (100, 20, 0, 0, "insufficient_data", True),
    (100, 0, 12, 0, "stable", False),
    (10, 5, 10, 5, "stable", False),
])
def test_rates_and_trend(clock, total, passed, recent, recent_passed, trend, diminishing):
    res = qi.QuestInsights(Rows(rows_with(total, passed, recent, recent_passed, clock.now)),
                           [pool()]).get_yield_analysis()
    assert res.lifetime_yield_rate == passed / total
    assert res.recent_yield_rate == (recent_passed / recent if recent else 0.0)
    assert (res.trend, res.diminishing_returns, res.recent_window_minutes) == (trend, diminishing, 360)
    # A ledger without a connection: every evaluation's usefulness is unknown.
    assert res.usefulness_unknown_evaluations == total and res.usefulness_rationale[0]["status"] is None


def test_row_at_the_cut_off_is_recent(clock):
    rows = [EvaluationRecord(eval_id=1, eval_type="signal", timestamp=clock.now - 90 * 60, passed_thresholds=True)]
    assert qi.QuestInsights(Rows(rows), [pool()]).get_yield_analysis(recent_window_minutes=90).recent_yield_rate == 1.0


def test_no_rows_reads_no_status():
    class Conn:
        def execute(self, *a):
            raise AssertionError("no statement expected")

    tracker = Rows([])
    tracker._conn = Conn()
    res = qi.QuestInsights(tracker, [pool()]).get_yield_analysis(eval_type="strategy", recent_window_minutes=5.5)
    assert res == qi.YieldAnalysisResult(trend="insufficient_data", recent_window_minutes=5.5)


@pytest.mark.parametrize("kw, message", [
    ({"recent_window_minutes": 0}, "recent_window_minutes must be positive, got 0."),
    ({"recent_window_minutes": -5}, "recent_window_minutes must be positive, got -5."),
])
def test_window_errors(kw, message):
    with pytest.raises(ValueError) as e:
        qi.QuestInsights(object(), [pool()]).get_yield_analysis(**kw)
    assert str(e.value) == message


def test_table_probe(ledger):
    conn = ledger._conn
    assert qi._tracker_table_exists(conn, "submission_status") is True
    assert qi._tracker_table_exists(conn, "no_such_table") is False
    assert qi._tracker_table_exists(None, "submission_status") is False
    if ledger._db_url is None:  # an index of that name is not a table
        assert qi._tracker_table_exists(conn, "idx_substatus_eval") is False


def test_a_ledger_without_the_status_table(sqlite_ledger):
    eid = record(sqlite_ledger)
    sqlite_ledger._conn.execute("DROP TABLE submission_status")
    sqlite_ledger._conn.commit()
    res = qi.QuestInsights(sqlite_ledger, [pool()]).get_yield_analysis()
    assert res.usefulness_unknown_evaluations == 1 and res.usefulness_rationale[0]["eval_id"] == eid


def test_status_reads_wait_for_the_running_search(sqlite_ledger, search_module):
    """Each status read takes the write lock of the search that records into the ledger."""
    record(sqlite_ledger)
    held = threading.RLock()
    handle = Handle(sqlite_ledger, lock=held)
    stopped = Handle(sqlite_ledger, stopped=True)  # a stopped search's lock is not taken
    stopped._tracker_write_lock.acquire()
    search_module._active_handles.update([handle, stopped])
    engine = qi.QuestInsights(sqlite_ledger, [pool()])
    done = threading.Event()
    out = []
    held.acquire()
    t = threading.Thread(target=lambda: (out.append(engine.get_yield_analysis()), done.set()))
    t.start()
    assert not done.wait(0.3)
    held.release()
    assert done.wait(10)
    t.join()
    assert out[0].total_evaluations == 1


def test_concurrent_analyses_share_one_connection(ledger):
    for i in range(20):
        eid = record(ledger)
        ledger.record_submission(eid, "signal", f"s{i}", 1, sim_id=f"s{i}")
    engine = qi.QuestInsights(ledger, [pool()])
    results, errors = [], []

    def run():
        try:
            for _ in range(5):
                results.append(engine.get_yield_analysis().usefulness_unknown_evaluations)
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and results == [20] * 20


@pytest.mark.parametrize("open_transaction", [True, False])
def test_a_failing_status_read_leaves_the_connection_usable(pg_ledger, data_dir, open_transaction):
    # On PostgreSQL a failing statement aborts the transaction it runs in.
    ledger = pg_ledger
    eid = record(ledger)

    class Odd(qi.QuestInsights):
        def _fetch_evaluations(self, **kw):
            return [EvaluationRecord(eval_id="not-a-number", eval_type="signal", timestamp=0.0)]

    if open_transaction:  # a caller's pending write on the shared connection
        ledger.update_eval_server_metrics(eid, "signal", failure_reason="kept", commit=False)
        assert ledger._conn.in_transaction
    with pytest.raises(Exception) as e:
        Odd(ledger, [pool()]).get_yield_analysis()
    assert type(e.value).__module__.startswith("psycopg2")
    assert ledger.get_available_eras() == [1]
    ledger._conn.commit()
    # A read leaves a transaction open on PostgreSQL, which a second ledger's
    # schema set-up would wait for.
    ledger._conn.commit()
    other = SearchTracker(data_dir)
    try:
        reason = other.get_evaluation_history()[0].failure_reason
    finally:
        other.close()
    assert reason == ("kept" if open_transaction else None)


@pytest.mark.parametrize("open_transaction", [True, False])
def test_a_failing_table_probe_leaves_the_connection_usable(pg_ledger, data_dir, open_transaction):
    # to_regclass refuses a name of invalid syntax with an error, which
    # aborted the shared connection's transaction: every later write failed.
    ledger = pg_ledger
    eid = record(ledger)
    ledger._conn.commit()
    if open_transaction:  # a caller's pending write on the shared connection
        ledger.update_eval_server_metrics(eid, "signal", failure_reason="kept", commit=False)
        assert ledger._conn.in_transaction
    for name in ("a b", ""):
        with pytest.raises(Exception, match="invalid name syntax") as e:
            qi._tracker_table_exists(ledger._conn, name)
        assert type(e.value).__module__.startswith("psycopg2")
    assert qi._tracker_table_exists(ledger._conn, "submission_status") is True
    ledger._conn.commit()
    record(ledger)
    other = SearchTracker(data_dir)
    try:
        rows = other.get_evaluation_history()
    finally:
        other.close()
    assert len(rows) == 2
    assert [r.failure_reason for r in rows if r.eval_id == eid] == ["kept" if open_transaction else None]


@pytest.mark.parametrize("analysis", ["get_search_stats", "get_yield_analysis", "get_available_eras"])
def test_an_analysis_leaves_no_transaction_of_its_own_open(pg_ledger, data_dir, analysis):
    # On PostgreSQL every read opens a transaction; one the analytics leave
    # open on a ledger that never writes (the module-level engine's own) would
    # keep its locks, and every other ledger's schema set-up on the database
    # would wait for it.
    ledger = pg_ledger
    record(ledger)
    ledger._conn.commit()
    getattr(qi.QuestInsights(ledger, [pool()]), analysis)()
    assert not ledger._conn.in_transaction
    opened = []
    other = threading.Thread(target=lambda: opened.append(SearchTracker(data_dir)), daemon=True)
    other.start()
    other.join(30)
    try:
        assert opened, "a second ledger waited for the analytics' transaction"
    finally:
        ledger._conn.rollback()
        other.join(30)
        for tracker in opened:
            tracker.close()


def test_status_reads_wait_for_a_write_in_progress_on_another_thread(pg_ledger):
    """A ledger write holds a transaction on the shared PostgreSQL connection
    under the connection's lock; a status read that did not wait for it put its
    savepoint into that transaction, the write's commit dropped it, and the
    read's release failed and left the connection aborted for every later write."""
    ledger = pg_ledger
    eid = record(ledger)
    ledger.record_submission(eid, "signal", "s1", 1, sim_id="s1")
    ledger.update_submission_status("s1", "useful", useful_flag=True)
    rows = ledger.get_evaluation_history()
    conn = ledger._conn
    contended, savepoint_taken, writer_done = threading.Event(), threading.Event(), threading.Event()

    class ProbeLock:
        """The connection's lock, reporting a second thread that has to wait."""

        def __init__(self, lock):
            self.lock = lock

        def acquire(self, *a, **kw):
            if not self.lock.acquire(blocking=False):
                contended.set()
                self.lock.acquire()
            return True

        def release(self):
            self.lock.release()

    conn._txn_lock = ProbeLock(conn._txn_lock)

    class Conn:
        """The ledger's connection; after a read's savepoint the writer commits."""

        def __getattr__(self, name):
            return getattr(conn, name)

        def execute(self, sql, params=None):
            cur = conn.execute(sql, params)
            if sql.startswith("SAVEPOINT tm_insights"):
                savepoint_taken.set()
                writer_done.wait(30)
            return cur

    class Ledger:
        _conn = Conn()

        def get_evaluation_history(self, **kw):
            return list(rows)

    def write():
        conn._txn_lock.acquire()
        try:
            conn.execute("UPDATE signal_evaluations SET failure_detail = 'w' WHERE eval_id = ?", (eid,))
            deadline = time.monotonic() + 30
            while not (contended.is_set() or savepoint_taken.is_set()) and time.monotonic() < deadline:
                contended.wait(0.01)
            conn.commit()
        finally:
            conn._txn_lock.release()
            writer_done.set()

    writer = threading.Thread(target=write)
    writer.start()
    try:
        while not conn.in_transaction and writer.is_alive():
            time.sleep(0.001)
        res = qi.QuestInsights(Ledger(), [pool()]).get_yield_analysis()
    finally:
        writer_done.wait(30)
        writer.join(30)
    assert contended.is_set() and not savepoint_taken.is_set()
    assert res.useful_evaluations == 1
    assert record(ledger) > eid and ledger.get_evaluation_history()[-1].failure_detail == "w"


def test_a_read_beside_a_search_reading_under_its_write_lock_does_not_deadlock(ledger, search_module):
    """A search reads its statistics while it holds its write lock, the
    connection's own lock. A read of another thread that did not count the
    search as running (it had just been stopped) took the analytics lock first
    and then waited for the connection's lock, while the search, holding that
    lock, waited for the analytics lock: both waited for good."""
    record(ledger)
    conn = ledger._conn
    waiting = threading.Event()

    class ProbeLock:
        """The connection's lock, reporting a second thread that has to wait."""

        def __init__(self, lock):
            self.lock = lock

        def acquire(self, blocking=True, timeout=-1):
            if self.lock.acquire(blocking=False):
                return True
            if not blocking:
                return False
            waiting.set()
            return self.lock.acquire(True, timeout)

        def release(self):
            self.lock.release()

        __enter__ = acquire

        def __exit__(self, *exc):
            self.release()

    conn._txn_lock = ProbeLock(conn._txn_lock)
    handle = Handle(ledger, lock=conn._txn_lock)
    search_module._active_handles.add(handle)
    engine = qi.QuestInsights(ledger, [pool()])
    results = {}

    def analyse(name):
        results[name] = engine.get_search_stats(min_sample_size=0).total_evaluations

    holds, go = threading.Event(), threading.Event()

    def search():
        with conn._txn_lock:  # the search reads under its write lock
            holds.set()
            go.wait(30)
            analyse("search")

    searching = threading.Thread(target=search, daemon=True)
    searching.start()
    assert holds.wait(30)
    handle._stopped = True  # another thread no longer counts the search as running
    other = threading.Thread(target=analyse, args=("other",), daemon=True)
    other.start()
    assert waiting.wait(30)
    handle._stopped = False
    go.set()
    searching.join(30)
    other.join(30)
    assert not searching.is_alive() and not other.is_alive()
    assert results == {"search": 1, "other": 1}
