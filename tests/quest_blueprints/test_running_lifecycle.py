"""A quiet handle's end and its era thread: what stop, the replacement abort
and the finaliser give back to a real sync manager of the data directory, and
the era loop's offer of a transition to a sync manager that takes one. The
loops' interruptible waits are counted, not timed."""

from __future__ import annotations

import logging
import pathlib
import sys
import threading

import pytest

import tallowmere.quest_blueprints as qb
from tallowmere.sync import SyncManager

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from handle_fixtures import *  # noqa: E402,F401,F403

UNREACHABLE = "http://127.0.0.1:9"


@pytest.fixture()
def waits(monkeypatch):
    """The interruptible wait returns at once; the fourth one sets the stop event."""
    return instant_waits(monkeypatch, 4)


@pytest.fixture()
def attached(handle, data_dir):
    """The handle registered with a sync manager of its own as start-up does it."""
    SyncManager._instances.clear()
    manager = SyncManager(data_dir, UNREACHABLE, lambda: "t")
    manager.acquire()
    handle._sync_mgr = manager
    handle._sync_registration_held = True
    manager.register_era_callback(handle._on_era_change)
    yield handle, manager
    while manager.consumer_count > 0:
        manager.release()
    SyncManager._instances.clear()


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING and r.name == qb.logger.name]


@pytest.mark.parametrize("end, text", [("stop", "Failed to release sync manager during stop: "),
                                       ("abort", "Failed to release sync manager during replacement abort: ")])
@pytest.mark.parametrize("failing", [None, "unregister_era_callback", "release"])
def test_the_end_gives_the_registration_back_at_most_once(attached, monkeypatch, caplog, end, text, failing):
    handle, manager = attached
    calls = {"unregister_era_callback": 0, "release": 0}
    for name in calls:
        real = getattr(SyncManager, name)

        def counted(self, *args, _name=name, _real=real):
            calls[_name] += 1
            if _name == failing and calls[_name] == 1:
                raise RuntimeError("refused")
            return _real(self, *args)

        monkeypatch.setattr(SyncManager, name, counted)
    caplog.set_level(logging.WARNING)
    (handle.stop if end == "stop" else handle._abort_for_replacement)()
    assert handle._stopped
    assert warnings_of(caplog) == ([text + "refused"] if failing else [])
    # After a refused unregister the registration is still held, and the
    # release is not tried; a release tried once is never tried again (the
    # manager may have counted it before it failed).
    assert calls == {"unregister_era_callback": 1, "release": 0 if failing == "unregister_era_callback" else 1}
    assert (handle._on_era_change in manager._era_callbacks) == (failing == "unregister_era_callback")
    handle.__del__()
    handle.__del__()
    assert handle._on_era_change not in manager._era_callbacks
    assert calls["release"] == 1
    assert manager.consumer_count == (1 if failing == "release" else 0)


def test_a_handle_collected_without_stop_gives_its_registration_back(attached):
    handle, manager = attached
    handle.__del__()
    assert handle._stop_event.is_set() and not handle._running
    assert manager.consumer_count == 0 and handle._on_era_change not in manager._era_callbacks
    handle.stop()
    assert manager.consumer_count == 0


class Transitions:
    """A sync manager offering the optional era transition, failing its first `failures` calls."""

    def __init__(self, failures=0):
        self.calls, self.failures = [], failures

    def run_handle_era_transition(self, era_id, kill, restart):
        self.calls.append((era_id, kill, restart))
        if len(self.calls) <= self.failures:
            raise ValueError("transition refused")


@pytest.mark.parametrize("failures, offers, triggered, logged", [
    (0, 1, True, []),
    (1, 1, False, ["Era transition failed: transition refused"]),
])
def test_the_era_loop_offers_one_transition(handle, waits, caplog, failures, offers, triggered, logged):
    caplog.set_level(logging.WARNING)
    manager = Transitions(failures)
    handle._sync_mgr = manager
    events = []
    handle._on_era_change = lambda event, era_id: events.append((event, era_id))
    era = threading.Thread(target=handle._era_loop)
    era.start()
    era.join(30)
    assert not era.is_alive()
    # Offered at the first cycle only: taken, later cycles just wait; refused,
    # the thread ends for the supervisor's next one to offer it again.
    assert len(manager.calls) == offers and handle._era_transition_triggered is triggered
    assert waits.count == (waits.stop_at if triggered else 1)
    assert warnings_of(caplog) == logged
    era_id, kill, restart = manager.calls[0]
    assert era_id == handle._cycle_charter.era_id
    kill()
    restart()
    assert events == [("kill", era_id), ("restart", era_id)]


def test_a_kill_delivered_on_a_worker_of_its_own_waits_for_the_others(handle):
    # A template or hook that runs the era transition on its worker's thread:
    # the kill joined that thread too, which raised and left the list kept.
    other_may_end, outcome = threading.Event(), []
    other = threading.Thread(target=other_may_end.wait, args=(10,), daemon=True)

    def deliver():
        try:
            other_may_end.set()
            handle._on_era_change("kill", 1)
            outcome.append(None)
        except Exception as exc:  # noqa: BLE001 - the probe reports what escaped
            outcome.append(exc)

    own = threading.Thread(target=deliver, daemon=True)
    handle._worker_threads = [own, other]
    other.start()
    own.start()
    own.join(10)
    assert not own.is_alive() and outcome == [None]
    assert not other.is_alive() and handle._worker_threads == []
    # Still running when released: stop waits for it.
    assert own in handle._released_workers and other not in handle._released_workers
