"""A process forked while a search runs (os.fork, a multiprocessing "fork"
child): the parent's search is not the child's. The child gets answers at
once, whatever locks the search's threads held at the fork, and nothing it
does reaches the parent's search."""

from __future__ import annotations

import contextlib
import os
import pathlib
import sys
import threading

import pytest

import tallowmere.quest_blueprints as qb
from tallowmere._runtime import workers as workers_module

from child_kit import forked

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from running_fixtures import Idle, onboarded, platform, sqlite_backend, state  # noqa: E402,F401

CHILD_BOUND = 60.0  # a child still running by then is hung, not slow


@contextlib.contextmanager
def held_by_another_thread(*locks):
    """The locks held by a thread of this process until the block ends, as the
    search's own threads hold them at any moment."""
    taken, done = threading.Event(), threading.Event()

    def hold():
        with contextlib.ExitStack() as stack:
            for lock in locks:
                stack.enter_context(lock)
            taken.set()
            done.wait(CHILD_BOUND)

    t = threading.Thread(target=hold, daemon=True)
    t.start()
    assert taken.wait(CHILD_BOUND)
    try:
        yield
    finally:
        done.set()
        t.join(CHILD_BOUND)


def answers(process):
    """A process's reply to a request for a result it does not hold ("error"),
    or how the exchange failed: a stop sent to it earlier ended it first."""
    process.ready.wait(CHILD_BOUND)
    try:
        return process.exchange((workers_module._FETCH, (0,), {}, None, False, None))[0]
    except (EOFError, OSError) as exc:
        return type(exc).__name__


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded, use of fork:DeprecationWarning")
def test_a_forked_child_answers_at_once_and_leaves_the_parents_search_running(onboarded, sqlite_backend):
    idle = Idle()
    handle = qb.search(idle, n_jobs=2)
    try:
        evaluator = handle._backtester
        workers = evaluator._workers  # the search's evaluation processes
        pids = workers.pids
        assert pids

        def child():
            try:
                qb.status()
                module_status = "running"
            except qb.SearchError as exc:
                module_status = exc.error_code
            handle_running = handle.status().running
            # The child's own era transition tells the callbacks the parent
            # registered, this copy's among them.
            onboarded.sync_manager._kill_fn()
            handle.stop()
            evaluator.stop_worker_processes()
            return module_status, handle_running

        locks = (handle._lock, handle._tracker_write_lock, qb._search_active_lock, qb._search_start_lock,
                 handle._era_change_lock, onboarded.sync_manager._era_callbacks_lock)
        with held_by_another_thread(*locks):
            got = forked(child, CHILD_BOUND)
        assert got == ("ok", ("NO_ACTIVE_SEARCH", False))
        # The child's stop and its runtime's were its own: the parent's search
        # and its evaluation processes go on.
        assert handle.status().running and not handle._stop_event.is_set()
        assert all(t.is_alive() for t in handle._worker_threads)
        assert evaluator._workers is workers and [answers(p) for p in workers._processes] == ["error", "error"]
        assert workers.pids == pids
    finally:
        idle.release.set()
        handle.stop()
