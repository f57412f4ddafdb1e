"""A live search while the platform publishes the next era: the sync
manager's era monitor finds it, the transition stops and restarts the
search's workers, swaps the era's files in and purges the ledger; and a next
era whose file never downloads intact leaves the live era in place until the
file is served right. Each test has a stand-in of its own, since it moves the
platform's era on."""

from __future__ import annotations

import hashlib
import json
import pathlib
import re
import sys
import threading
import time
import urllib.request

import pytest

from era_kit import serving

import tallowmere.quest_blueprints as qb

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from running_fixtures import (  # noqa: E402,F401
    onboarded, payload, record_evaluation, rows, sqlite_backend, state, wait_for)

CHANGED = "features/hltop100/feature_returns_perp_d31a72.arrow"  # the file next_fixture_era renews
RETRY_TEXT = re.compile(r"Download interrupted, retrying in \d+s \(\d+/\d+ files complete\)\Z")
SERVICE_THREADS = ("_supervisor_thread", "_era_thread", "_submission_thread", "_polling_thread")


@pytest.fixture()
def standin(fixture_era):
    with serving(fixture_era) as server:
        yield server


@pytest.fixture()
def platform(standin):
    urllib.request._opener = None  # a trust store loaded before this stand-in's authority would refuse its store
    return standin


class EraEvents:
    """The era events of a sync manager, as its last registered callback sees
    them: the search's own callback has run by the time one arrives here."""

    def __init__(self, sync):
        self.seen = []
        self._cond = threading.Condition()
        sync.register_era_callback(self)

    def __call__(self, event, era_id):
        with self._cond:
            self.seen.append((event, era_id))
            self._cond.notify_all()

    def wait_for(self, wanted, timeout=60.0):
        with self._cond:
            assert self._cond.wait_for(lambda: wanted in self.seen, timeout), self.seen


def live_search(sync, n_jobs=2):
    # The era monitor takes the manager's interval when the search's acquire starts it.
    sync._poll_interval = 0.1
    handle = qb.search(qb.random_weighted, n_jobs=n_jobs)
    assert sync._era_thread is not None and sync._era_thread._poll_interval == 0.1
    return handle


def sha256(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def assert_settled(sync, handle, era_id):
    """The transition to `era_id` is over, nothing of it is left behind, and
    the search runs with every thread and exactly one set of workers."""
    data = pathlib.Path(sync._data_dir)
    # "restart" comes from inside the transition; its clean-up follows, and
    # the monitor books the new era once the transition has returned.
    monitor = sync._era_thread
    wait_for(lambda: monitor._last_known_era_id == era_id and not sync._in_transition, timeout=30)
    assert sync.get_manifest().era_id == era_id
    assert json.loads((data / "manifest.json").read_text())["era_id"] == era_id
    assert sync._in_transition is False and sync.status() is None
    assert not (data / ".transition_lock").exists()
    assert not [p.name for p in data.iterdir() if p.name.startswith(".transition_era")]
    assert monitor.is_alive()
    assert monitor._transition_failed is False and monitor._last_transition_error is None
    assert sync.is_alive()
    assert handle.status().running
    for name in SERVICE_THREADS:
        thread = getattr(handle, name)
        assert thread is not None and thread.is_alive(), name
    workers = list(handle._worker_threads)
    assert [t.name for t in workers] == ["worker_%d" % i for i in range(handle._n_jobs)]
    assert all(t.is_alive() for t in workers)


def era_rows(tracker, eval_ids):
    marks = ",".join("?" * len(eval_ids))
    return dict(rows(tracker, "SELECT eval_id, era_id FROM signal_evaluations WHERE eval_id IN (%s)" % marks,
                     tuple(eval_ids)))


def test_a_search_follows_two_era_advances(onboarded, state, ledger_backend, fixture_era, tmp_path):
    from tallowmere._platform_standin.fixture import next_fixture_era

    sync, tracker = onboarded.sync_manager, onboarded.search_tracker
    handle = live_search(sync)
    events = EraEvents(sync)
    try:
        wait_for(lambda: handle.status().total_evaluated >= 1, timeout=60)
        # An old-era submission that waits for its retry: the purge drops it.
        held = record_evaluation(tracker, era_id=1)
        with handle._tracker_write_lock:
            tracker.enqueue_retry(held, "signal", json.dumps(payload(held, era_id=1)), 1, "banned",
                                  retry_after=time.time() + 3600)
        era1_row = record_evaluation(tracker, era_id=1)

        era2 = next_fixture_era(fixture_era, tmp_path / "era2")
        state.advance(era2)
        events.wait_for(("restart", 2))
        assert events.seen == [("kill", 1), ("restart", 2)]
        assert_settled(sync, handle, 2)
        assert sha256(pathlib.Path(sync._data_dir, CHANGED)) == era2.files[CHANGED].sha256
        assert rows(tracker, "SELECT COUNT(*) FROM submission_retry WHERE era_id = 1") == [(0,)]
        # The era just left stays in the ledger.
        assert era_rows(tracker, [era1_row]) == {era1_row: 1}

        era2_row = record_evaluation(tracker, era_id=2)
        era3 = next_fixture_era(era2, tmp_path / "era3")
        state.advance(era3)
        events.wait_for(("restart", 3))
        assert events.seen[2:] == [("kill", 2), ("restart", 3)]
        assert_settled(sync, handle, 3)
        # Two eras back is purged, the previous one kept.
        assert era_rows(tracker, [era1_row, era2_row]) == {era2_row: 2}
    finally:
        handle.stop()


def test_a_next_era_whose_file_never_arrives_intact_leaves_the_live_era(
        onboarded, state, sqlite_backend, fixture_era, tmp_path):
    from tallowmere._platform_standin.fixture import next_fixture_era

    sync = onboarded.sync_manager
    data = pathlib.Path(sync._data_dir)
    live_sha = sha256(data / CHANGED)
    handle = live_search(sync)
    events = EraEvents(sync)
    try:
        wait_for(lambda: handle.status().total_evaluated >= 1, timeout=60)
        era2 = next_fixture_era(fixture_era, tmp_path / "era2")
        assert era2.files[CHANGED].sha256 != live_sha
        state.add_fault("*/era2-v1/" + CHANGED, server="store", wrong_bytes=True)
        state.advance(era2)
        text = wait_for(lambda: (lambda s: s if s and RETRY_TEXT.match(s) else None)(sync.status()), timeout=60)
        assert text.startswith("Download interrupted, retrying in ")
        # Still the old era, whole: its manifest, its file, the marker of a transition under way.
        assert sync.get_manifest().era_id == 1
        assert json.loads((data / "manifest.json").read_text())["era_id"] == 1
        assert sha256(data / CHANGED) == live_sha
        assert (data / ".transition_lock").exists() and sync._in_transition
        assert events.seen == [("kill", 1)]
        assert handle.status().running and handle.status().era == "1"

        state.clear_faults()
        events.wait_for(("restart", 2))
        assert events.seen == [("kill", 1), ("restart", 2)]
        assert_settled(sync, handle, 2)
        assert sha256(data / CHANGED) == era2.files[CHANGED].sha256
    finally:
        state.clear_faults()
        handle.stop()


def test_simulations_that_straddle_an_era_advance_beside_a_search_record_nothing(
        onboarded, state, sqlite_backend, fixture_era, tmp_path, monkeypatch):
    # Runs begun on era 1 and still evaluating when era 2 is swapped in end
    # with an error, not a result of one era booked under another; their holds
    # on the sync manager and the search's come back as usual.
    from tallowmere import rehearse_alpha as ra
    from tallowmere._platform_standin.fixture import next_fixture_era
    from test_running_together import GatedEvaluator, POOL, graph, manager_idle

    sync, tracker = onboarded.sync_manager, onboarded.search_tracker
    handle = live_search(sync, n_jobs=1)
    events = EraEvents(sync)
    gated = GatedEvaluator(onboarded.evaluator)
    monkeypatch.setattr(ra, "_backtester", gated)
    sims = [ra.rehearse_alpha(graph(w), signal_pool_id=POOL) for w in (3, 5)]
    try:
        wait_for(lambda: gated.entered == 2, timeout=30)
        assert sync.consumer_count == 3
        state.advance(next_fixture_era(fixture_era, tmp_path / "era2"))
        events.wait_for(("restart", 2))
        gated.gate.set()
        for sim in sims:
            with pytest.raises(Exception, match="era 2") as caught:
                sim.result()
            assert sim.status().phase == "error" and not isinstance(caught.value, ra.CancelledError)
        assert sync.consumer_count == 1 and handle.status().running
    finally:
        gated.gate.set()
        handle.stop()
    wait_for(lambda: manager_idle(sync), timeout=10)
    assert rows(tracker, "SELECT COUNT(*) FROM signal_evaluations WHERE source='simulate'") == [(0,)]
