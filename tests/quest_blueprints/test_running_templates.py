"""Live searches on the fixture era whose templates misbehave."""

from __future__ import annotations

import logging
import pathlib
import sys
import threading

import pytest

import tallowmere.quest_blueprints as qb

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from running_fixtures import onboarded, platform, sqlite_backend, state, wait_for  # noqa: E402,F401

LOGGER = "tallowmere.quest_blueprints"
FEATURE = {"type": "feature", "node": "feature_returns_perp_d31a72"}


class Unprintable(Exception):
    def __str__(self):
        raise ValueError("no text")

    def __repr__(self):
        raise ValueError("no repr")


def parked(ctx, done):
    """The end of a template that has done its part: waits for the search's stop."""
    done.set()
    ctx._stop_event.wait(30)
    return iter(())


def test_an_error_without_a_text_ends_the_run_not_the_worker(onboarded, sqlite_backend, caplog):
    # Its run ends like any failed run: counted, reported, the same thread
    # runs the template again.
    threads, done = [], threading.Event()

    def template(ctx):
        threads.append(threading.current_thread())
        if len(threads) > 3:
            return parked(ctx, done)
        raise Unprintable()

    caplog.set_level(logging.INFO, logger=LOGGER)
    handle = qb.search(template, n_jobs=1)
    try:
        assert done.wait(30)
        assert handle._crash_count == 3 and len(set(threads)) == 1
    finally:
        handle.stop()
    messages = [r.getMessage() for r in caplog.records if "worker" in r.getMessage()]
    assert messages == ["Template sandbox violation in worker 0: <exception str() failed>"] * 3
