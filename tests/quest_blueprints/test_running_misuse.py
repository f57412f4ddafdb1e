"""Live searches whose templates misuse the search the way a new user's
script does: a template that raises an interrupt request, and one that
yields the same passing graph object for ever."""

from __future__ import annotations

import pathlib
import sys
import threading

import pytest

import tallowmere.quest_blueprints as qb

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from running_fixtures import onboarded, platform, rows, search_threads, sqlite_backend, state, wait_for  # noqa: E402,F401

# rank(mean(returns, 5)) passes the fixture era's thresholds.
PASSING = {"type": "rotation", "node": "latitudinal_rank",
           "children": [{"type": "rotation", "node": "longitudinal_mean",
                         "children": [{"type": "feature", "node": "feature_returns_perp_d31a72"},
                                      {"type": "int", "node": 5}]}]}


@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_raised_by_the_template_ends_only_its_worker(onboarded, sqlite_backend, interrupt):
    # The interrupt leaves the worker (it is the host's, not the template's
    # failure), the supervisor starts a replacement, and the search, its
    # stop and its sync registration are as if the worker had ended.
    before = search_threads()
    runs, parked = [], threading.Event()

    def template(ctx):
        runs.append(threading.current_thread().name)
        if len(runs) <= 2:
            raise interrupt()
        parked.set()
        ctx._stop_event.wait(60)
        return iter(())

    manager = onboarded.sync_manager
    handle = qb.search(template, n_jobs=1)
    try:
        assert parked.wait(60)
        status = handle.status()
        assert status.running and status.crash_count == 0
        assert runs[0] == "worker_0" and all(name.startswith("worker_restart_") for name in runs[1:])
        assert manager.consumer_count == 1
    finally:
        handle.stop()
    assert handle._stopped and qb._search_active is False and manager.consumer_count == 0
    wait_for(lambda: search_threads(before) == [], timeout=30)


def test_a_template_yielding_one_passing_graph_for_ever(onboarded, state, sqlite_backend):
    # Equal content may give equal submission keys, and the service then
    # answers a later row with an earlier row's submission id: each id is in
    # the ledger once, the search goes on submitting, and stop is bounded.
    before = search_threads()

    def template(ctx):
        while True:
            yield PASSING

    handle = qb.search(template, n_jobs=2)
    tracker = onboarded.search_tracker
    try:
        wait_for(lambda: rows(tracker, "SELECT COUNT(*) FROM submission_status")[0][0] >= 30, timeout=60)
        assert handle.status().running
    finally:
        handle.stop(join_timeout=2.0)
    assert handle.status().running is False
    recorded = [sid for (sid,) in rows(tracker, "SELECT submission_id FROM submission_status")]
    assert len(recorded) == len(set(recorded))
    with state.lock:
        served = set(state.submissions)
    assert set(recorded) <= served
    assert onboarded.sync_manager.consumer_count == 0
    wait_for(lambda: search_threads(before) == [], timeout=30)
