"""Batch writer: real threads, in-process and inter-process queues, disk guard and failures."""

from __future__ import annotations

import multiprocessing as mp
import queue
import shutil
import sqlite3
import time
import types

import pytest
from ledger_kit import GRAPH, kill_child_at_marker, produce_items, record_many, record_signal, rows, writer_item as item
from thread_kit import refuse_threads

import tallowmere.quest_ledger as ql
from tallowmere.quest_ledger import BacktestStats, WriterThread


def status():
    return types.SimpleNamespace(error_code="", recovery_advice="", running=True, errors=[])


def writer(tracker, q, st=None):
    stops = []
    w = WriterThread(tracker, q, st or status(), lambda: stops.append(1))
    return w, stops


def test_batch_of_250_in_one_transaction(ledger):
    q = queue.Queue()
    for i in range(250):
        q.put(item(i))
    begins = []
    real = ledger._conn.execute
    ledger._conn.__dict__["execute"] = lambda sql, params=(): (begins.append(sql) if sql.startswith("BEGIN") else None, real(sql, params))[1]
    w, stops = writer(ledger, q)
    w.start()
    deadline = time.time() + 5
    while q.qsize() and time.time() < deadline:
        time.sleep(0.01)
    w.stop()
    ledger._conn.__dict__["execute"] = real
    assert len(begins) == 1 and stops == []
    assert rows(ledger, "SELECT COUNT(*), MIN(era_id), MAX(tree_depth) FROM signal_evaluations") == [(250, 2, 3)]
    assert rows(ledger, "SELECT COUNT(*) FROM signal_function_usage") == [(500,)]


class _Unprintable(Exception):
    def __str__(self):
        raise ValueError("no text")


class _UnreadableStats:
    """Backtest statistics none of whose fields can be read."""

    def __getattr__(self, name):
        raise _Unprintable()


def test_a_write_error_without_a_text_is_still_the_fatal_database_error(ledger, monkeypatch):
    # The writer thread's report took the error's text and raised from it:
    # no error code, no stop, the batch's failure unreported.
    monkeypatch.setattr(time, "sleep", lambda s: None)
    st = status()
    w, stops = writer(ledger, queue.Queue(), st)
    w._flush([item(1), dict(item(2), stats=_UnreadableStats())])
    assert (st.error_code, st.running, st.errors) == (
        "DATABASE_ERROR", False, ["Database write failed: <exception str() failed>"])
    assert stops == [1] and w._stop_event.is_set()
    assert rows(ledger, "SELECT COUNT(*) FROM signal_evaluations") == [(0,)]


def test_item_defaults_and_pool_fallbacks(sqlite_ledger):
    q = queue.Queue()
    sig = record_signal(sqlite_ledger, pool_id="p1")
    q.put({"stats": BacktestStats(), "graph": GRAPH, "signal_pool_id": "p1", "pool_id": ""})
    q.put({"type": "strategy", "stats": BacktestStats(), "graph": GRAPH, "pool_id": "sp", "signal_pool_id": "p1",
           "referenced_signal_ids": [sig]})
    q.put({"type": "Strategy", "stats": BacktestStats(), "pool_id": "p3", "metaparameters": None})
    w, _ = writer(sqlite_ledger, q)
    w.start()
    w.stop()
    assert rows(sqlite_ledger, "SELECT era_id, passed_thresholds, universe_id, metaparameters, pool_id FROM "
                               "signal_evaluations WHERE eval_id > ? ORDER BY eval_id", (sig,)) == [
        (1, 1, "", "{}", "p1"), (1, 1, "", "{}", "p3")]
    assert rows(sqlite_ledger, "SELECT pool_id, strategy_pool_id, signal_pool_id FROM strategy_evaluations") == [
        ("sp", "sp", "p1")]


def test_failing_item_discards_the_batch(ledger, monkeypatch):
    monkeypatch.setattr(time, "sleep", lambda s: None)
    q = queue.Queue()
    q.put(item(1))
    q.put({"stats": BacktestStats(), "graph": GRAPH})
    st = status()
    w, stops = writer(ledger, q, st)
    w._flush(w._drain_queue())
    assert (st.error_code, st.running, st.errors) == (
        "DATABASE_ERROR", False, ["Database write failed: pool_id must be a non-empty string"])
    assert st.recovery_advice == "Check database file permissions and disk space."
    assert stops == [1] and w._stop_event.is_set()
    assert rows(ledger, "SELECT COUNT(*) FROM signal_evaluations") == [(0,)]


def stop_from_the_callback(w):
    w.stop()  # the search stops everything, this writer included, on the writer's own thread


def fail_in_the_callback(w):
    raise RuntimeError("workers already gone")


@pytest.mark.parametrize("callback", [stop_from_the_callback, fail_in_the_callback])
def test_a_fatal_condition_whose_callback_stops_the_writer_or_fails_still_ends_with_the_final_flush(
        ledger, monkeypatch, caplog, callback):
    monkeypatch.setattr(time, "sleep", lambda s: None)
    q = queue.Queue()
    st = status()
    calls = []

    def stop_workers():
        calls.append(1)
        q.put(item(7))  # put just before the stop: the final drain takes it
        callback(w)

    w = WriterThread(ledger, q, st, stop_workers)
    q.put({"stats": BacktestStats(), "graph": GRAPH})  # no pool id: the batch fails twice
    w.start()
    w._thread.join(10)
    assert not w._thread.is_alive() and w._stop_event.is_set()
    assert calls == [1] and st.error_code == "DATABASE_ERROR"
    assert rows(ledger, "SELECT COUNT(*) FROM signal_evaluations") == [(1,)]
    if callback is fail_in_the_callback:
        assert "Stop-workers callback failed: workers already gone" in caplog.text
    w.stop()


def test_a_failing_callback_in_the_disk_guard_is_a_failed_disk_check(sqlite_ledger, monkeypatch, caplog):
    # The guard is one unit: its failure is logged and the batch written as if the space had sufficed.
    monkeypatch.setattr(shutil, "disk_usage", lambda p: types.SimpleNamespace(free=0))
    st = status()
    w = WriterThread(sqlite_ledger, queue.Queue(), st, lambda: fail_in_the_callback(None))
    w._flush([item()])
    assert "Disk space check failed: workers already gone" in caplog.text
    assert (st.error_code, st.running, w._stop_event.is_set()) == ("DISK_FULL", False, False)
    assert rows(sqlite_ledger, "SELECT COUNT(*) FROM signal_evaluations") == [(1,)]


class Interrupted:
    """An item whose reading is cut short by an interrupt (Ctrl-C)."""

    def get(self, key, default=None):
        raise KeyboardInterrupt


def test_interrupted_batch_leaves_no_rows_for_the_next_write(ledger):
    w, _ = writer(ledger, queue.Queue())
    with pytest.raises(KeyboardInterrupt):
        w._do_write([item(1), Interrupted()])
    record_signal(ledger)  # commits whatever the connection still holds
    assert rows(ledger, "SELECT era_id FROM signal_evaluations") == [(1,)]


class InterruptedAfterBegin:
    """The ledger's connection, raising KeyboardInterrupt as the batch's
    opening statement (BEGIN or SAVEPOINT) returns."""

    def __init__(self, real):
        self._real = real

    def execute(self, sql, *args):
        cursor = self._real.execute(sql, *args)
        if sql.startswith(("BEGIN", "SAVEPOINT")):
            raise KeyboardInterrupt
        return cursor

    def __getattr__(self, name):
        return getattr(self._real, name)


@pytest.mark.parametrize("callers_transaction", [False, True])
def test_interrupt_as_the_batch_opens_leaves_nothing_open(ledger, callers_transaction):
    real = ledger._conn
    if callers_transaction:
        real.execute("INSERT INTO sims (id, universe_id, status, created_at) VALUES ('x', 'u', 's', 1)")
    w, _ = writer(ledger, queue.Queue())
    ledger._conn = InterruptedAfterBegin(real)
    try:
        with pytest.raises(KeyboardInterrupt):
            w._do_write([item(1)])
    finally:
        ledger._conn = real
    # The caller's own transaction stays, with its row; none is left otherwise.
    assert real.in_transaction == callers_transaction
    real.commit()
    assert rows(ledger, "SELECT COUNT(*) FROM sims WHERE id='x'") == [(int(callers_transaction),)]
    w._do_write([item(2)])
    assert rows(ledger, "SELECT COUNT(*) FROM signal_evaluations") == [(1,)]


def test_disk_guard(sqlite_ledger, monkeypatch):
    free = {"n": ql._DISK_THRESHOLD - 1}
    monkeypatch.setattr(shutil, "disk_usage", lambda p: types.SimpleNamespace(free=free["n"]))
    st = status()
    w, stops = writer(sqlite_ledger, queue.Queue(), st)
    w._flush([item()])
    assert (st.error_code, st.running, stops) == ("DISK_FULL", False, [1])
    assert st.recovery_advice == "Free disk space or run delete_evaluations() to remove old data."
    assert rows(sqlite_ledger, "SELECT COUNT(*) FROM signal_evaluations") == [(0,)]
    free["n"] = 500 * 1048576
    w2, _ = writer(sqlite_ledger, queue.Queue())
    w2._flush([item()])
    assert rows(sqlite_ledger, "SELECT COUNT(*) FROM signal_evaluations") == [(1,)]


def test_batch_inside_an_open_transaction_uses_a_savepoint(sqlite_ledger):
    c = sqlite_ledger._conn
    c.execute("INSERT INTO sims (id, universe_id, status, created_at) VALUES ('x', 'u', 's', 1)")
    assert c.in_transaction
    w, _ = writer(sqlite_ledger, queue.Queue())
    w._do_write([item(1)])
    with pytest.raises(ValueError):
        w._do_write([item(2), {"stats": BacktestStats()}])
    assert rows(sqlite_ledger, "SELECT COUNT(*) FROM signal_evaluations") == [(1,)]
    assert rows(sqlite_ledger, "SELECT id FROM sims") == [("x",)]


def test_a_batch_that_reads_first_waits_for_another_writer_instead_of_failing(sqlite_ledger):
    # A strategy item reads (its reference check) before its insert; another
    # connection committing in between made the insert fail at once with
    # "database is locked", with no busy wait. The batch holds the write lock
    # from its start, so the other writer is the one that waits (timeout 0
    # here: it is refused at once instead).
    import os
    sig = record_signal(sqlite_ledger, pool_id="p1")
    other = sqlite3.connect(os.path.join(os.path.dirname(sqlite_ledger._db_path), "tracking.db"), timeout=0)
    outcomes = []

    class Probe(WriterThread):
        def _write_evaluation(self, conn, it):
            conn.execute("SELECT COUNT(*) FROM signal_evaluations").fetchall()
            try:
                other.execute("INSERT INTO sims (id, universe_id, status, created_at) VALUES ('o', 'u', 's', 1)")
                other.commit()
                outcomes.append("other wrote")
            except sqlite3.OperationalError as e:
                other.rollback()
                outcomes.append(str(e))
            super()._write_evaluation(conn, it)

    w = Probe(sqlite_ledger, queue.Queue(), status(), lambda: None)
    w._do_write([{"type": "strategy", "stats": BacktestStats(), "graph": GRAPH, "pool_id": "sp",
                  "signal_pool_id": "p1", "referenced_signal_ids": [sig]}])
    other.close()
    assert outcomes == ["database is locked"]
    assert rows(sqlite_ledger, "SELECT COUNT(*) FROM strategy_evaluations") == [(1,)]


def test_empty_queue_stop_is_quick_and_writes_nothing(sqlite_ledger):
    w, _ = writer(sqlite_ledger, queue.Queue())
    w.start()
    t0 = time.monotonic()
    w.stop()
    assert time.monotonic() - t0 < 1.0
    assert rows(sqlite_ledger, "SELECT COUNT(*) FROM signal_evaluations") == [(0,)]


def test_a_writer_whose_thread_the_os_refused_still_stops(sqlite_ledger, monkeypatch):
    # Kept as the writer's thread, the one never started made stop() fail
    # ("cannot join thread before it is started").
    q = queue.Queue()
    w, _ = writer(sqlite_ledger, q)

    refuse_threads(monkeypatch)
    with pytest.raises(RuntimeError, match="can't start new thread"):
        w.start()
    monkeypatch.undo()
    w.stop()
    w, _ = writer(sqlite_ledger, q)
    q.put(item(7))
    w.start()
    w.stop()
    assert rows(sqlite_ledger, "SELECT sharpe FROM signal_evaluations") == [(7.0,)]


def test_items_from_another_process(ledger):
    ctx = mp.get_context("spawn")
    q = ctx.Queue()
    w, stops = writer(ledger, q)
    w.start()
    p = ctx.Process(target=produce_items, args=(q, 120))
    p.start()
    p.join(30)
    w.stop()
    assert p.exitcode == 0 and stops == []
    assert rows(ledger, "SELECT COUNT(*) FROM signal_evaluations") == [(120,)]


def test_two_processes_write_one_ledger(ledger, data_dir):
    import os
    ctx = mp.get_context("spawn")
    url = os.environ.get("TALLOWMERE_DB_URL")
    procs = [ctx.Process(target=record_many, args=(data_dir, 60, url)) for _ in range(2)]
    for p in procs:
        p.start()
    for p in procs:
        p.join(60)
    assert [p.exitcode for p in procs] == [0, 0]
    assert rows(ledger, "SELECT COUNT(*), COUNT(DISTINCT eval_id) FROM signal_evaluations") == [(120, 120)]
    assert rows(ledger, "SELECT COUNT(*) FROM signal_feature_usage") == [(240,)]


def test_a_batch_with_non_finite_metaparameters_writes_nothing(ledger):
    w, _ = writer(ledger, queue.Queue())
    with pytest.raises(ValueError, match="^metaparameters must not hold NaN or infinite numbers$"):
        w._do_write([item(1), item(2, metaparameters={"w": float("nan")})])
    assert rows(ledger, "SELECT COUNT(*) FROM signal_evaluations") == [(0,)]


def test_a_batch_with_a_graph_past_the_expansion_bound_writes_nothing(ledger, monkeypatch):
    # The recording refuses it; the writer walked and encoded it at every use of its shared subgraphs
    # (2**80 nodes for 80 doublings), holding the connection's lock for as long.
    monkeypatch.setattr(time, "sleep", lambda s: None)
    shared = GRAPH
    for _ in range(17):
        shared = {"type": "rotation", "node": "add", "children": [shared, shared]}
    st = status()
    w, stops = writer(ledger, queue.Queue(), st)
    started = time.monotonic()
    w._flush([item(1), item(2, graph=shared)])
    assert time.monotonic() - started < 5
    assert st.error_code == "DATABASE_ERROR" and stops == [1]
    assert st.errors[0].startswith("Database write failed: Graph has ")
    assert st.errors[0].endswith(" nodes counting shared subgraphs at each use; at most 100000 are allowed")
    assert rows(ledger, "SELECT COUNT(*) FROM signal_evaluations") == [(0,)]


def test_a_batch_with_a_nul_in_its_metaparameters_writes_nothing(ledger):
    w, _ = writer(ledger, queue.Queue())
    with pytest.raises(ValueError, match="^metaparameters must not hold NUL or surrogate characters$"):
        w._do_write([item(1), item(2, metaparameters={"w": "a\x00"})])
    assert rows(ledger, "SELECT COUNT(*) FROM signal_evaluations") == [(0,)]


def test_a_batch_with_a_statistic_that_is_no_number_writes_nothing(ledger):
    w, _ = writer(ledger, queue.Queue())
    with pytest.raises(TypeError, match="^stats.turnover must be a number, not bytes$"):
        w._do_write([item(1), item(2, stats=BacktestStats(turnover=b"\x00\x00\xc0?"))])
    assert rows(ledger, "SELECT COUNT(*) FROM signal_evaluations") == [(0,)]


@pytest.mark.parametrize("over, msg", [
    ({"expression_elapsed_seconds": "n/a"}, "^expression_elapsed_seconds must be a number, got 'n/a'$"),
    ({"universe_id": ["u"]}, r"^universe_id must be text, got \['u'\]$"),
    ({"rejection_reason": ("r",)}, r"^rejection_reason must be text, got \('r',\)$"),
    ({"source": ["search"]}, r"^source must be text, got \['search'\]$"),
    ({"universe_id": b"u"}, r"^universe_id must be text, got b'u'$"),
    ({"era_id": 2.5}, r"^era_id must be an integer, got 2.5$"),  # SQLite kept 2.5, PostgreSQL stored era 3
])
def test_a_batch_with_a_value_its_column_cannot_hold_writes_nothing(ledger, over, msg):
    # SQLite kept the text in the REAL column and refused the list, where
    # PostgreSQL refused the text and stored the list's array literal.
    w, _ = writer(ledger, queue.Queue())
    with pytest.raises(ValueError, match=msg):
        w._do_write([item(1), item(2, **over)])
    assert rows(ledger, "SELECT COUNT(*) FROM signal_evaluations") == [(0,)]
    w._do_write([item(3, expression_elapsed_seconds="1_000")])
    assert rows(ledger, "SELECT expression_elapsed_seconds FROM signal_evaluations") == [(1000.0,)]


def test_sqlite_cannot_store_nan_so_neither_backend_does(ledger):
    w, _ = writer(ledger, queue.Queue())
    with pytest.raises(ValueError, match="stats.drawdown must not be NaN"):
        w._do_write([item(stats=BacktestStats(drawdown=float("nan")))])
    assert isinstance(sqlite3.Error, type)


EXIT_CHILD = """
import queue, sys, time
import tallowmere.quest_ledger as ql
w = ql.WriterThread(ql.SearchTracker(sys.argv[1]), queue.Queue(), type("S", (), {})(), lambda: None)
w.start()
time.sleep(0.3)  # the writer waits on its stop event, woken every 0.1 s
"""


# The writer is in the middle of a batch when the process exits: its item
# writes without end, so the exit always falls inside the batch's statements.
EXIT_MID_BATCH_CHILD = """
import queue, sys, threading
import tallowmere.quest_ledger as ql
from tallowmere.quest_ledger import BacktestStats
writing = threading.Event()
class Endless(ql.WriterThread):
    def _write_evaluation(self, conn, item):
        while True:
            super()._write_evaluation(conn, item)
            writing.set()
q = queue.Queue()
for _ in range(100):  # a full batch: flushed at once
    q.put({"stats": BacktestStats(), "graph": {"type": "feature", "node": "close"}, "pool_id": "p1"})
w = Endless(ql.SearchTracker(sys.argv[1]), q, type("S", (), {})(), lambda: None)
w.start()
writing.wait()
"""


# The same for a daemon thread of the caller's recording evaluations directly.
EXIT_MID_RECORD_CHILD = """
import sys, threading
import tallowmere.quest_ledger as ql
from tallowmere.quest_ledger import BacktestStats
t = ql.SearchTracker(sys.argv[1])
recording = threading.Event()
def worker():
    while True:
        t.record_signal_evaluation({"type": "feature", "node": "close"}, BacktestStats(), 1, True, "u", {"a": 1}, "p1")
        recording.set()
threading.Thread(target=worker, daemon=True).start()
recording.wait()
"""


@pytest.mark.parametrize("child_source", [EXIT_CHILD, EXIT_MID_BATCH_CHILD, EXIT_MID_RECORD_CHILD],
                         ids=["idle", "mid-batch", "mid-record"])
def test_a_process_that_exits_with_its_writer_running_exits_cleanly(tmp_path, child_source):
    # Exit does not wait for the daemon writer; woken during finalisation, it
    # was ended through native frames that released objects without the
    # interpreter lock (exit code -11, every time).
    import os
    import pathlib
    import subprocess
    import sys

    import host_probes

    env = dict(os.environ)
    env.pop("TALLOWMERE_DB_URL", None)  # a SQLite ledger in the child's directory
    root = str(pathlib.Path(ql.__file__).resolve().parent.parent)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (root, env.get("PYTHONPATH")) if p)
    host_probes.child_pythonpath(env)
    child = subprocess.run([sys.executable, "-c", child_source, str(tmp_path)], env=env, capture_output=True,
                           text=True, timeout=60)
    assert (child.returncode, child.stderr) == (0, "")


def test_flush_interval_survives_a_wall_clock_step_back(tmp_path):
    import subprocess
    import sys

    from clock_kit import SteppedClock

    clock = SteppedClock(tmp_path / "clock")
    (tmp_path / "data").mkdir()
    source = f"""
import queue, sqlite3, sys, time, types
from tallowmere.quest_ledger import BacktestStats, SearchTracker, WriterThread

tracker = SearchTracker({str(tmp_path / "data")!r})
q = queue.Queue()
st = types.SimpleNamespace(error_code="", recovery_advice="", running=True, errors=[])
w = WriterThread(tracker, q, st, lambda: None)
w.start()

def flushed(n, within=10.0):
    end = time.monotonic() + within
    while time.monotonic() < end:
        with sqlite3.connect(tracker._db_path) as c:
            if c.execute("SELECT COUNT(*) FROM signal_evaluations").fetchone()[0] >= n:
                return True
        time.sleep(0.05)
    return False

item = {{"graph": {{"type": "feature", "value": "close"}}, "stats": BacktestStats(), "era_id": 2,
        "universe_id": "u", "pool_id": "p1"}}
q.put(dict(item))
first = flushed(1)
with open({str(clock.step_file)!r}, "w") as f:
    f.write("-3600")
q.put(dict(item))
second = flushed(2)
w.stop()
tracker.close()
print(first, second)
"""
    env = clock.env()
    env.pop("TALLOWMERE_DB_URL", None)
    done = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    # The second item is written within the interval, not an hour later.
    assert done.stdout.split() == ["True", "True"]


# A process killed inside a transaction: the writer's batch with one item
# written and the next one being read, or a direct recording between its
# evaluation row and its usage rows. The process stalls there, tells the test
# through a marker file, and is killed.
KILLED_CHILD = """
import collections.abc, os, sys, time
sys.path.insert(0, sys.argv[3])
import queue
from ledger_kit import writer_item
from tallowmere.quest_ledger import BacktestStats, SearchTracker, WriterThread

def stall():
    open(sys.argv[2], "w").close()
    time.sleep(120)

class StallingStats:
    sharpe = returns = turnover = drawdown = delta_exposure = max_weight = quality_score = correlation = 0.0
    @property
    def liquidity_metrics(self):
        stall()

class StallingFamilies(collections.abc.Mapping):
    def __getitem__(self, name):
        stall()
    def __iter__(self):
        return iter(["close"])
    def __len__(self):
        return 1

t = SearchTracker(sys.argv[1])
if sys.argv[4] == "writer":
    q = queue.Queue()
    q.put(writer_item(1))
    q.put(writer_item(2, stats=StallingStats()))
    w = WriterThread(t, q, type("S", (), {})(), lambda: None)
    w._flush(w._drain_queue())
else:
    t.record_signal_evaluation(writer_item()["graph"], BacktestStats(), 1, True, "u", {"a": 1}, "p1",
                               feature_families=StallingFamilies())
"""


@pytest.mark.parametrize("road", ["writer", "record"])
def test_a_process_killed_inside_a_transaction_leaves_nothing_of_it(ledger, data_dir, tmp_path, road):
    import pathlib

    marker = tmp_path / "stalled"
    here = str(pathlib.Path(__file__).resolve().parent)
    kill_child_at_marker(KILLED_CHILD, marker, data_dir, str(marker), here, road)
    counts = [(t, rows(ledger, f"SELECT COUNT(*) FROM {t}")[0][0])
              for t in ("signal_evaluations", "signal_function_usage", "signal_feature_usage")]
    assert counts == [("signal_evaluations", 0), ("signal_function_usage", 0), ("signal_feature_usage", 0)]
    # Nothing of the dead writer holds the database: the next batch goes in at once.
    ledger._conn.rollback()
    w, _ = writer(ledger, queue.Queue())
    w._do_write([item(3)])
    assert rows(ledger, "SELECT COUNT(*) FROM signal_evaluations") == [(1,)]


def test_a_postgres_session_the_server_ended_is_the_fatal_database_error(pg_database, data_dir, monkeypatch):
    # A server restart or an administrator's terminate ends the writer's
    # session; the ledger never reopens one. The batches written before stay,
    # the next one is the search's database error, and nothing of it counts
    # as written.
    import psycopg2

    from ledger_kit import postgres_url

    monkeypatch.setenv("TALLOWMERE_DB_URL", postgres_url(pg_database))
    tracker = ql.SearchTracker(data_dir)
    try:
        q = queue.Queue()
        for i in range(100):
            q.put(item(i))
        st = status()
        w, stops = writer(tracker, q, st)
        admin = psycopg2.connect(pg_database)
        admin.autocommit = True

        def committed():
            with admin.cursor() as cur:
                cur.execute("SELECT COUNT(*) FROM signal_evaluations")
                return cur.fetchone()[0]

        w.start()
        deadline = time.monotonic() + 60
        while committed() < 100 and time.monotonic() < deadline:
            time.sleep(0.02)
        assert committed() == 100
        with admin.cursor() as cur:
            cur.execute("SELECT pg_terminate_backend(%s)", (tracker._conn._real_conn.get_backend_pid(),))
        for i in range(100):
            q.put(item(i))
        assert w._stop_event.wait(60)
        w.stop()
        assert (st.error_code, st.recovery_advice, st.running, stops) == (
            "DATABASE_ERROR", "Check database file permissions and disk space.", False, [1])
        assert len(st.errors) == 1 and st.errors[0].startswith("Database write failed: ")
        assert committed() == 100
        admin.close()
    finally:
        tracker.close()
