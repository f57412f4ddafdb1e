"""Fixtures of the running-search tests: the platform stand-in serving a
small fixture era with the built per-era modules, and onboarding's local set-up
against it (a wallet signed up, the era synced into a fresh data directory,
the runtime with its SQLite or PostgreSQL ledger injected into the search
module), plus helpers to queue submissions and wait for the search's threads.
"""

from __future__ import annotations

import json
import pathlib
import sys
import threading
import time
import urllib.request
import uuid

import pytest

import tallowmere.bot_enrolment as enrol_module
import tallowmere.quest_blueprints as qb
from tallowmere import auth
from tallowmere._platform_standin import DEFAULT_INVITE_CODE
from tallowmere.quest_ledger import BacktestStats

GRAPH = {"type": "rotation", "node": "ts_mean", "params": {"window": 5},
         "children": [{"type": "feature", "node": "feature_returns_perp_d31a72"}]}


@pytest.fixture(scope="module")
def platform(standin):
    """The stand-in of the search module's tests (the conftest's, one per test module)."""
    # urllib's default opener keeps the trust store of its first use; one
    # made before the stand-in's authority was set would refuse the store.
    urllib.request._opener = None
    return standin


@pytest.fixture()
def state(platform):
    st = platform.state
    st.clear_faults()
    # These tests follow submissions along the search's road; the service
    # finds each one (its own evaluation is the stand-in's tests' business).
    st.judge_with = lambda submission: {"status": "found"}
    yield st
    st.clear_faults()
    st.judge_with = None


@pytest.fixture()
def sqlite_backend(monkeypatch):
    monkeypatch.delenv("TALLOWMERE_DB_URL", raising=False)
    return "sqlite"


def forget_runtime():
    """No runtime of an earlier test is re-injected: the runtime loader's held one is dropped."""
    import tallowmere._runtime as rt_module

    rt_module._runtime = None
    if hasattr(qb, "_library_runtime"):
        del qb._library_runtime


def stop_all_searches():
    failures = []
    for h in list(qb._active_handles):
        try:
            h.stop(join_timeout=2.0)
        except Exception as exc:  # reported once every handle had its stop
            failures.append(exc)
        qb._active_handles.discard(h)
    assert failures == []


@pytest.fixture()
def onboarded(request, platform, tmp_path, monkeypatch):
    """Onboarding's local set-up: configure the stand-in, register a wallet,
    bootstrap the runtime (the era synced into tmp_path/data); yields the runtime.
    A test's backend fixture (ledger_backend of the conftest, or sqlite_backend) is set up first, so the runtime's ledger uses it."""
    for name in ("ledger_backend", "sqlite_backend"):
        if name in request.fixturenames:
            request.getfixturevalue(name)
    saved_config = dict(enrol_module._config)
    saved_manager = enrol_module._auth_manager
    saved_active = auth._active_auth_manager
    saved_path = list(sys.path)
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    monkeypatch.delenv("TALLOWMERE_INVITE_CODE", raising=False)
    enrol_module._config["data_dir"] = str(tmp_path / "data")
    enrol_module._config["valid_universe_id"] = ""
    enrol_module.configure(server_url=platform.api_url)
    forget_runtime()
    enrol_module.register(DEFAULT_INVITE_CODE)
    enrol_module.ensure_runtime_bootstrapped(strict=False)
    runtime = qb._library_runtime
    try:
        yield runtime
    finally:
        stop_all_searches()
        try:
            runtime.close()
        finally:
            forget_runtime()
            enrol_module._config.clear()
            enrol_module._config.update(saved_config)
            enrol_module._auth_manager = saved_manager
            auth._active_auth_manager = saved_active
            sys.path[:] = saved_path


# ------------------------------------------------------------------ templates

class Idle:
    """A template whose runs yield nothing and last until released or until
    the search stops (so a test's stop does not wait out the busy worker)."""

    def __init__(self):
        self.release = threading.Event()
        self.calls = 0

    def __call__(self, ctx):
        self.calls += 1
        while not self.release.is_set() and not ctx._submission_cancelled():
            time.sleep(0.02)
        return iter(())


# ------------------------------------------------------------------ ledger helpers

def record_evaluation(tracker, era_id=1, pool="core"):
    stats = BacktestStats(sharpe=1.5, returns=0.1, turnover=0.3, drawdown=0.1, correlation=0.1)
    handle = qb._active_search_handle
    lock = handle._tracker_write_lock if handle is not None and handle._tracker is tracker else threading.RLock()
    with lock:
        return tracker.record_signal_evaluation(GRAPH, stats, era_id, True, "hltop100", {"window": 5}, pool)


def payload(eval_id, owner="other-owner", *, sharpe=1.5, mi=0.01, era_id=1, **extra):
    p = {"eval_id": eval_id, "submission_type": "signal", "era_id": era_id, "_submission_owner": owner,
         "graph": GRAPH, "universe_id": "hltop100", "signal_pool_id": "core",
         "is_stats": {"sharpe": sharpe}, "is_pnl_mi": mi, "metaparameters": None,
         "expression_elapsed_seconds": 0.25, "search_state": None}
    p.update(extra)
    return p


def queue_submission(tracker, owner="other-owner", **kw):
    """A passing evaluation and its queued submission row; returns (eval_id, queue_id)."""
    eid = record_evaluation(tracker)
    kw.setdefault("search_state", {"eval": eid, "nonce": uuid.uuid4().hex})  # a key of its own per submission
    text = json.dumps(payload(eid, owner, **kw), sort_keys=True)
    handle = qb._active_search_handle
    lock = handle._tracker_write_lock if handle is not None and handle._tracker is tracker else threading.RLock()
    with lock:
        qid = tracker.enqueue_submission(eid, "signal", text, 1, pool_id="core")
        # No transaction stays open on PostgreSQL: another process's schema
        # change (the claim columns) would wait for it.
        tracker._conn.commit()
    return eid, qid


def rows(tracker, sql, params=()):
    """A read on the ledger's shared connection, serialised with the running
    search's own statements as every user of that connection must be."""
    handle = qb._active_search_handle
    lock = handle._tracker_write_lock if handle is not None and handle._tracker is tracker else threading.RLock()
    with lock:
        cur = tracker._conn.execute(sql, params)
        out = cur.fetchall() if sql.lstrip().upper().startswith(("SELECT", "PRAGMA")) else []
        tracker._conn.commit()
    return out


# Every wait ends as soon as its condition holds, so a long limit costs only a
# failing run; the short limits the tests name were overrun on machines running
# the suite on every core (a 5 s resend cadence plus a loaded scheduler).
_LEAST_PATIENCE = 60.0


def wait_for(predicate, timeout=20.0, interval=0.05):
    deadline = time.monotonic() + max(timeout, _LEAST_PATIENCE)
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError("condition not reached within %.1f s" % max(timeout, _LEAST_PATIENCE))


def search_threads(besides=()):
    """The live threads of searches, but those in `besides` (a snapshot taken
    before a test's own search: a worker an earlier test's stop left busy, by
    design, may still be ending)."""
    names = ("supervisor", "era_thread", "submission_thread", "polling_thread", "ledger_checkpoint", "worker_")
    return [t for t in threading.enumerate() if t.name.startswith(names) and t.is_alive() and t not in besides]
