"""Fixtures of the search-handle tests: a real handle over a real ledger
(SQLite file or the PostgreSQL test server) built from a fixture era's
configuration and vocabulary, with its threads not started, so each test
drives the handle's operations itself; plus shorthands to queue payloads.

Test modules import it with ``from handle_fixtures import *``.
"""

from __future__ import annotations

import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

import tallowmere.quest_blueprints as qb
from tallowmere._platform_standin import build_fixture_era
from tallowmere._runtime import _SearchCycleCharter, sdk_cycle_charter_from_dict
from tallowmere.obfuscation import ObfuscationManager
from tallowmere.quest_ledger import BacktestStats, SearchTracker

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "quest_ledger"))
from ledger_kit import GRAPH, postgres_url  # noqa: E402,F401

OWNER_KEY = "_submission_owner"


class QuietHandle(qb.SearchHandle):
    """A search handle whose constructor starts no thread."""

    def _start_all_threads(self):
        pass

    # The running area's abort guards, as that area defines them, for a build
    # that does not have it yet.
    if not hasattr(qb.SearchHandle, "_replacement_abort_requested"):
        def _replacement_abort_requested(self):
            return self._replacement_abort_event.is_set()

    if not hasattr(qb.SearchHandle, "_drop_replacement_aborted_payload"):
        def _drop_replacement_aborted_payload(self, payload, journal_key=None):
            if journal_key is not None:
                self._rewrite_receipt_journal_without(journal_key)
            self._delete_claimed_submission_source(payload)
            self._update_submission_counts()


class Auth:
    def __init__(self, secret=b"s" * 32):
        self.wallet_secret = secret


@pytest.fixture(scope="session")
def handle_era(tmp_path_factory):
    return build_fixture_era(tmp_path_factory.mktemp("handle-era"), T=40, N=4)


@pytest.fixture()
def make_handle(handle_era, tmp_path):
    """make_handle(tracker, data_dir=..., cls=QuietHandle, **kw) builds a handle (sync: its sync manager)."""
    charter = _SearchCycleCharter(sdk_cycle_charter_from_dict(handle_era.cycle_charter))

    def build(tracker, data_dir="default", cls=QuietHandle, bt=None, auth=None, era_cfg=None, obf=None, sync=None):
        if data_dir == "default":
            data_dir = getattr(tracker, "_data_dir", None) or str(tmp_path)
        obf = obf or ObfuscationManager(json.dumps(handle_era.vocabulary), handle_era.era_id, handle_era.universe)
        return cls(lambda ctx: iter(()), 1, tracker, sync, bt, obf, era_cfg or charter,
                   auth or Auth(), data_dir)

    return build


@pytest.fixture()
def data_dir(tmp_path):
    d = tmp_path / "data"
    d.mkdir()
    return str(d)


@pytest.fixture()
def ledger(ledger_backend, data_dir):
    t = SearchTracker(data_dir)
    yield t
    t.close()


@pytest.fixture()
def sqlite_ledger(monkeypatch, data_dir):
    monkeypatch.delenv("TALLOWMERE_DB_URL", raising=False)
    t = SearchTracker(data_dir)
    yield t
    t.close()


@pytest.fixture()
def handle(make_handle, ledger):
    return make_handle(ledger)


def record_eval(tracker, pool_id="core"):
    return tracker.record_signal_evaluation(GRAPH, BacktestStats(sharpe=1.5, returns=0.1), 1, True, "hltop100",
                                            {"window": 20}, pool_id)


def payload_for(eval_id, owner="someone", **extra):
    p = {"eval_id": eval_id, "submission_type": "signal", "era_id": 1, "graph": GRAPH, "pool_id": "core",
         OWNER_KEY: owner}
    p.update(extra)
    return p


def enqueue(tracker, eval_id=None, **extra):
    """Record an evaluation and queue its submission; returns (queue_id, payload)."""
    if eval_id is None:
        eval_id = record_eval(tracker)
    payload = payload_for(eval_id, **extra)
    qid = tracker.enqueue_submission(eval_id, "signal", qb._serialize_submission_payload(payload), 1)
    return qid, payload


def rows(tracker, sql, params=()):
    return [tuple(r) for r in tracker._conn.execute(sql, params).fetchall()]


def reports(h, operation):
    """The handle's error messages of one reported operation."""
    return [e for e in h._errors if e.startswith(f"submission {operation} failed")]


class Receipt:
    def __init__(self, submission_id):
        self.submission_id = submission_id


def instant_waits(monkeypatch, stop_at):
    """The handle's interruptible wait returns at once; the `stop_at`-th one
    sets the stop event. The returned state counts the waits."""
    import types

    state = types.SimpleNamespace(count=0, stop_at=stop_at)

    def wait(stop_event, timeout):
        state.count += 1
        if state.count >= state.stop_at:
            stop_event.set()
        return stop_event.is_set()

    monkeypatch.setattr(qb._SearchHandleImpl, "_interruptible_wait", staticmethod(wait))
    return state


def wait_until(pred, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.02)
    return pred()


def child_handle(tracker, era_root):
    """A quiet handle built in another process from a fixture era's files."""
    root = pathlib.Path(era_root)
    raw = json.loads((root / "cycle_charter.json").read_text())
    vocab_path = next(root.glob("features/*/vocabulary.json"))
    obf = ObfuscationManager(vocab_path.read_text(), raw["era_id"], vocab_path.parent.name)
    charter = _SearchCycleCharter(sdk_cycle_charter_from_dict(raw))
    return QuietHandle(lambda ctx: iter(()), 1, tracker, None, None, obf, charter, Auth(), tracker._data_dir)


def child_env():
    """The environment of a child process that imports this checkout's package."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(pathlib.Path(qb.__file__).parent.parent), env.get("PYTHONPATH", "")])
    return env


def run_until_killed(code, env=None):
    """Runs a child that kills itself at its probe; its output."""
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                           env=env or child_env())
    assert child.returncode == -signal.SIGKILL, child.stdout + child.stderr
    return child


def kill_in_live_path(tracker, at):
    """In a child: SIGKILL at one instant of an acceptance's live path. "append":
    the journal entry written to its temporary sibling, not yet renamed;
    "transaction": the recording's COMMIT, before it runs; "committed": after
    it, the entry not yet removed; "compaction": the entry removed, its
    directory not yet synced."""
    state = {"removed": False}

    def die():
        print("killed", flush=True)
        os.kill(os.getpid(), signal.SIGKILL)

    real_replace, real_remove, real_fsync = os.replace, os.remove, os.fsync

    def replace(src, dst, *a, **k):
        if at == "append" and str(src).endswith(".tmp"):
            die()
        return real_replace(src, dst, *a, **k)

    def remove(path, *a, **k):
        if at == "committed" and str(path).endswith(".json"):
            die()
        real_remove(path, *a, **k)
        state["removed"] = True

    def fsync(fd):
        if at == "compaction" and state["removed"]:
            die()
        return real_fsync(fd)

    os.replace, os.remove, os.fsync = replace, remove, fsync
    real = tracker._conn

    class Conn:
        def __getattr__(self, name):
            return getattr(real, name)

        def execute(self, sql, *params):
            if at == "transaction" and sql == "COMMIT":
                die()
            return real.execute(sql, *params)

    tracker._conn = Conn()
