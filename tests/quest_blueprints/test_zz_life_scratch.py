import pathlib, sys, threading, time
import pytest
import tallowmere.quest_blueprints as qb
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from running_fixtures import (  # noqa
    Idle, onboarded, platform, sqlite_backend, state, wait_for, search_threads)

def test_lead(onboarded, sqlite_backend):
    idle = Idle()
    tracker = onboarded.search_tracker
    first = qb.search(idle, n_jobs=1)
    def boom():
        raise RuntimeError("counts unavailable")
    first._update_submission_counts = boom
    second = qb.search(idle, n_jobs=1)
    print("first stopped", first._stopped, "active", qb._search_active, tracker._search_active, qb._active_search_handle is second)
    del first._update_submission_counts
    first.stop()
    print("after first.stop: module", qb._search_active, "tracker", tracker._search_active, "second running", second._running)
    idle.release.set()
    second.stop()
