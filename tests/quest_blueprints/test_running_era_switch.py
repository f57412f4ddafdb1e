"""A live search while the platform publishes the next era: the sync
manager's era monitor finds it, the transition stops and restarts the
search's workers, swaps the era's files in and purges the ledger; the
restarted workers meet a runtime of the era just left, and the search ends
with a fatal error instead of recording a failed row for every graph. A next
era whose file never downloads intact leaves the live era (and the search) in
place until the file is served right. Each test has a stand-in of its own,
since it moves the platform's era on."""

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
from tallowmere.callbacks import register_callback

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from running_fixtures import (  # noqa: E402,F401
    onboarded, payload, record_evaluation, rows, sqlite_backend, state, wait_for)

CHANGED = "features/hltop100/feature_returns_perp_d31a72.arrow"  # the file next_fixture_era renews
RETRY_TEXT = re.compile(r"Download interrupted, retrying in \d+s \(\d+/\d+ files complete\)\Z")
ERA_LEFT = ("The era changed while the search was running; start the search again: "
            "The synced data is era %d, this runtime holds era %d: bootstrap the runtime again")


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
    them: the search's own callback has run by the time one arrives here.
    `probe`, when given, is read as each event arrives (`probed[event]`)."""

    def __init__(self, sync, probe=None):
        self.seen = []
        self.probed = {}
        self._probe = probe
        self._cond = threading.Condition()
        sync.register_era_callback(self)

    def __call__(self, event, era_id):
        value = self._probe() if self._probe is not None else None
        with self._cond:
            self.seen.append((event, era_id))
            self.probed[(event, era_id)] = value
            self._cond.notify_all()

    def wait_for(self, wanted, timeout=60.0):
        with self._cond:
            assert self._cond.wait_for(lambda: wanted in self.seen, timeout), self.seen


def live_search(sync, n_jobs=2, template=qb.random_weighted):
    # The era monitor takes the manager's interval when the search's acquire starts it.
    sync._poll_interval = 0.1
    handle = qb.search(template, n_jobs=n_jobs)
    assert sync._era_thread is not None and sync._era_thread._poll_interval == 0.1
    # The user's callbacks, delivered to a file: the search's fatal event lands there.
    register_callback(data_dir=handle._data_dir, callback_type="file", path=str(events_log(handle)))
    return handle


def events_log(handle):
    return pathlib.Path(handle._data_dir, "events.jsonl")


def evaluation_count(tracker):
    return rows(tracker, "SELECT COUNT(*) FROM signal_evaluations")[0][0]


def sha256(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def assert_settled(sync, era_id):
    """The transition to `era_id` is over and nothing of it is left behind."""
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


def assert_ended_on_era_change(handle, left, synced):
    """The search, whose runtime holds the era `left` while the synced data is
    era `synced`, has ended with one fatal error: its status raises it, and
    the user's callbacks received it once."""
    # The restart's workers (tracked until a later kill) end on the runtime's
    # refusal; the event is sent before the worker that met it first ends.
    wait_for(lambda: not any(t.is_alive() for t in list(handle._worker_threads)), timeout=30)
    message = ERA_LEFT % (synced, left)
    with pytest.raises(qb.SearchError) as info:
        handle.status()
    assert (info.value.error_code, info.value.recovery_advice, info.value.message) == (
        "INFRASTRUCTURE_FAILURE", "register()", message)
    assert info.value.status.running is False
    events = [json.loads(line) for line in events_log(handle).read_text().splitlines()]
    failures = [(e["severity"], e["payload"]) for e in events if e["event_type"] == "failure"]
    assert failures == [("fatal", {"code": "INFRASTRUCTURE_FAILURE", "recovery": "register()", "message": message})]


def era_rows(tracker, eval_ids):
    marks = ",".join("?" * len(eval_ids))
    return dict(rows(tracker, "SELECT eval_id, era_id FROM signal_evaluations WHERE eval_id IN (%s)" % marks,
                     tuple(eval_ids)))


def test_a_search_ends_at_an_era_advance_the_sync_follows_two(
        onboarded, state, ledger_backend, fixture_era, tmp_path, monkeypatch):
    from tallowmere._platform_standin.fixture import next_fixture_era

    # No supervisor replacements between "kill" and "restart": those workers
    # evaluate era-1 graphs while the files are swapped, and their rows are
    # the ledger's as any failed evaluation's are. Only the restart's workers run.
    monkeypatch.setattr(qb, "SUPERVISOR_HEALTH_CHECK_INTERVAL", 3600.0)
    sync, tracker = onboarded.sync_manager, onboarded.search_tracker
    handle = live_search(sync)
    # The ledger as "kill" leaves it: the old workers have ended.
    events = EraEvents(sync, probe=lambda: evaluation_count(tracker))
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
        assert_settled(sync, 2)
        assert sha256(pathlib.Path(sync._data_dir, CHANGED)) == era2.files[CHANGED].sha256
        assert rows(tracker, "SELECT COUNT(*) FROM submission_retry WHERE era_id = 1") == [(0,)]
        # The era just left stays in the ledger.
        assert era_rows(tracker, [era1_row]) == {era1_row: 1}
        # The restarted workers' graphs were refused by the era-1 runtime: the
        # search ended on the first, and none of them is in the ledger.
        assert_ended_on_era_change(handle, left=1, synced=2)
        assert evaluation_count(tracker) == events.probed[("kill", 1)]

        # The platform moves on without the search: the sync still follows.
        era2_row = record_evaluation(tracker, era_id=2)
        era3 = next_fixture_era(era2, tmp_path / "era3")
        state.advance(era3)
        events.wait_for(("restart", 3))
        assert events.seen[2:] == [("kill", 2), ("restart", 3)]
        assert_settled(sync, 3)
        # Two eras back is purged, the previous one kept.
        assert era_rows(tracker, [era1_row, era2_row]) == {era2_row: 2}
        # The ended search started no workers for era 3 and was not reported again.
        assert not any(t.is_alive() for t in handle._worker_threads)
        assert_ended_on_era_change(handle, left=1, synced=2)
    finally:
        handle.stop()


def evaluates_itself(ctx):
    """A template that evaluates its graphs itself and yields none: the
    runtime's refusal leaves its run, not the worker's own evaluation."""
    for graph in qb.random_weighted(ctx):
        ctx.evaluate(graph)
    yield from ()


def test_a_template_evaluating_its_graphs_itself_ends_at_the_era_advance(
        onboarded, state, sqlite_backend, fixture_era, tmp_path):
    from tallowmere._platform_standin.fixture import next_fixture_era

    # Such a run never returns to the worker between graphs, so "kill" does
    # not end it: its workers evaluate on, untracked, until the refusal (the
    # graphs they evaluate while the files are swapped are recorded, as any
    # failed evaluation is).
    sync, tracker = onboarded.sync_manager, onboarded.search_tracker
    handle = live_search(sync, template=evaluates_itself)
    events = EraEvents(sync)
    try:
        wait_for(lambda: evaluation_count(tracker) >= 1, timeout=60)
        state.advance(next_fixture_era(fixture_era, tmp_path / "era2"))
        events.wait_for(("restart", 2))
        assert_settled(sync, 2)
        assert_ended_on_era_change(handle, left=1, synced=2)
        assert handle._crash_count == 0  # the refused run is no crash of the template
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
        assert_settled(sync, 2)
        assert sha256(data / CHANGED) == era2.files[CHANGED].sha256
        assert_ended_on_era_change(handle, left=1, synced=2)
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
        # The search keeps its own hold until it is stopped, whether it still
        # runs or has already ended on the era change.
        assert sync.consumer_count == 1
    finally:
        gated.gate.set()
        handle.stop()
    wait_for(lambda: manager_idle(sync), timeout=10)
    assert rows(tracker, "SELECT COUNT(*) FROM signal_evaluations WHERE source='simulate'") == [(0,)]
