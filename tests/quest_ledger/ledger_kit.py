"""Graphs, recording shorthands and URL helpers for the ledger tests (importable as ledger_kit)."""

from __future__ import annotations

import os
import pathlib
import signal
import sqlite3
import subprocess
import sys
import time
import urllib.parse

import tallowmere.quest_ledger as ql
from tallowmere.quest_ledger import BacktestStats


def postgres_url(dsn: str) -> str:
    """TALLOWMERE_DB_URL for a libpq keyword DSN of the test server."""
    parts = dict(p.split("=", 1) for p in dsn.split())
    query = urllib.parse.urlencode({k: parts[k] for k in ("host", "port") if k in parts})
    user = parts.get("user", "postgres")
    return f"postgresql://{user}@/{parts['dbname']}?{query}"


def until_waiting_on_a_lock(thread, dsn: str) -> None:
    """Return once `thread` has ended or a session of the database waits on a lock."""
    import psycopg2

    watch = psycopg2.connect(dsn)
    watch.autocommit = True
    try:
        while thread.is_alive():
            with watch.cursor() as cur:
                cur.execute("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() "
                            "AND wait_event_type = 'Lock'")
                if cur.fetchone()[0]:
                    return
            thread.join(0.01)
    finally:
        watch.close()


class WrappedConnection:
    """A ledger connection standing in for `real`: everything but what a
    subclass overrides goes to it."""

    def __init__(self, real):
        self._real = real

    def __getattr__(self, name):
        return getattr(self._real, name)

    @property
    def in_transaction(self):
        return self._real.in_transaction


class PauseAfter(WrappedConnection):
    """A ledger connection that stops after the first statement containing
    `marker` until `release` is set; `reached` tells that it got there."""

    def __init__(self, real, marker: str):
        import threading

        super().__init__(real)
        self._marker = marker
        self.reached, self.release = threading.Event(), threading.Event()

    def execute(self, sql, params=None):
        cur = self._real.execute(sql, params)
        if self._marker in sql and not self.reached.is_set():
            self.reached.set()
            assert self.release.wait(60)
        return cur


def leaf(name="close"):
    return {"type": "feature", "node": name}


def rot(name, *children):
    return {"type": "rotation", "node": name, "children": list(children)}


GRAPH = rot("longitudinal_mean", rot("latitudinal_rank", leaf("close")), leaf("volume"))
FAMILIES = {"longitudinal_mean": ("longitudinal", "mean"), "latitudinal_rank": ("latitudinal", "rank")}


def record_signal(tracker, *, graph=None, passed=True, era_id=1, universe_id="u1", meta=None, pool_id="p1",
                  reason=None, stats=None, **kw):
    return tracker.record_signal_evaluation(
        graph or GRAPH, stats or BacktestStats(sharpe=1.5, returns=0.1), era_id, passed, universe_id,
        meta or {"window": 20}, pool_id, rejection_reason=reason, **kw)


def record_strategy(tracker, refs, *, passed=True, era_id=1, universe_id="u1", meta=None, strategy_pool_id="sp1",
                    signal_pool_id="p1", reason=None, **kw):
    return tracker.record_strategy_evaluation(
        GRAPH, BacktestStats(sharpe=0.5), era_id, passed, refs, universe_id, meta or {"window": 20},
        strategy_pool_id, signal_pool_id, rejection_reason=reason, **kw)


def rows(tracker, sql, params=()):
    return [tuple(r) for r in tracker._conn.execute(sql, params).fetchall()]


def writer_item(i=0, **over):
    """One batch-writer item of a signal evaluation."""
    it = {"graph": GRAPH, "stats": BacktestStats(sharpe=float(i)), "era_id": 2, "universe_id": "u",
          "metaparameters": {"w": i}, "pool_id": "p1"}
    it.update(over)
    return it


def produce_items(q, n):
    """Process target: put n writer items on an inter-process queue."""
    for i in range(n):
        q.put(writer_item(i))


def record_many(data_dir, n, url):
    """Process target: record n signal evaluations through a ledger of its own."""
    import os

    from tallowmere.quest_ledger import SearchTracker

    if url:
        os.environ["TALLOWMERE_DB_URL"] = url
    t = SearchTracker(data_dir)
    for _ in range(n):
        record_signal(t, era_id=3)
    t.close()


def dequeue_all(data_dir, url, which, out):
    """Process target: take rows of the queue or retry table until none is left; report their ids."""
    import os

    from tallowmere.quest_ledger import SearchTracker

    if url:
        os.environ["TALLOWMERE_DB_URL"] = url
    t = SearchTracker(data_dir)
    taken = []
    while True:
        item = t.dequeue_submission() if which == "queue" else t.dequeue_retryable()
        if item is None:
            break
        taken.append(item.queue_id if which == "queue" else item.retry_id)
    t.close()
    out.put(taken)


def overlapped(paused: PauseAfter, first, second, dsn: str) -> list:
    """Run `first` on a thread until `paused` stops it, then `second` on another
    until it ends or waits on a lock, then let both finish. Returns what each
    returned or raised, in that order."""
    import threading

    out = [None, None]

    def run(i, call):
        try:
            out[i] = call()
        except Exception as e:  # handed back to the caller
            out[i] = e

    a = threading.Thread(target=run, args=(0, first))
    a.start()
    b = None
    try:
        assert paused.reached.wait(60)
        b = threading.Thread(target=run, args=(1, second))
        b.start()
        until_waiting_on_a_lock(b, dsn)
    finally:
        paused.release.set()
        a.join()
        if b is not None:
            b.join()
    return out


def kill_child_at_marker(code: str, marker, *args: str) -> None:
    """Runs `code` in a child over the ledger backend the fixture chose (its
    argv: `*args`) and SIGKILLs it once it has made the file `marker`."""
    import host_probes

    env = dict(os.environ)
    root = str(pathlib.Path(ql.__file__).resolve().parent.parent)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (root, env.get("PYTHONPATH")) if p)
    host_probes.child_pythonpath(env)
    child = subprocess.Popen([sys.executable, "-c", code, *args], env=env, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while not pathlib.Path(marker).exists():
            assert child.poll() is None, child.stderr.read()
            assert time.monotonic() < deadline
            time.sleep(0.02)
        os.kill(child.pid, signal.SIGKILL)
    finally:
        child.kill()
        child.wait()


def older_ledger(path, sharpe: float = 0.0) -> None:
    """A tracking.db of the layout before the evaluation columns were added, holding one evaluation."""
    with sqlite3.connect(path) as c:
        c.execute("CREATE TABLE signal_evaluations (eval_id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp REAL NOT NULL, "
                  "era_id INTEGER NOT NULL, pool_id TEXT NOT NULL, graph_json TEXT NOT NULL, tree_depth INTEGER NOT NULL, "
                  "passed_thresholds INTEGER NOT NULL, sharpe REAL NOT NULL, returns REAL NOT NULL, turnover REAL NOT NULL, "
                  "drawdown REAL NOT NULL, delta_exposure REAL NOT NULL, max_weight REAL NOT NULL, "
                  "quality_score REAL NOT NULL, correlation REAL NOT NULL, universe_id TEXT NOT NULL, "
                  "metaparameters TEXT NOT NULL)")
        c.execute("INSERT INTO signal_evaluations (timestamp, era_id, pool_id, graph_json, tree_depth, passed_thresholds, "
                  "sharpe, returns, turnover, drawdown, delta_exposure, max_weight, quality_score, correlation, "
                  "universe_id, metaparameters) VALUES (1, 1, 'p', '{}', 1, 1, ?, 0, 0, 0, 0, 0, 0, 0, 'u', '{}')",
                  (sharpe,))
    c.close()
