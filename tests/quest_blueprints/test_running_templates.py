"""Live searches on the fixture era whose templates misbehave: errors that
cannot be printed, and graphs changed in place after they were yielded."""

from __future__ import annotations

import collections
import json
import logging
import pathlib
import sys
import threading

import pytest

import tallowmere.quest_blueprints as qb

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from running_fixtures import onboarded, platform, rows, sqlite_backend, state, wait_for  # noqa: E402,F401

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


def worker_messages_after_three_failed_runs(caplog, fail):
    """Runs a one-worker search whose template returns `fail()` three times,
    then parks; each failed run must be counted as a crash and the same
    thread must run the template again. The workers' log lines."""
    threads, done = [], threading.Event()

    def template(ctx):
        threads.append(threading.current_thread())
        if len(threads) > 3:
            return parked(ctx, done)
        return fail()

    caplog.set_level(logging.INFO, logger=LOGGER)
    handle = qb.search(template, n_jobs=1)
    try:
        assert done.wait(30)
        assert handle._crash_count == 3 and len(set(threads)) == 1
    finally:
        handle.stop()
    return [r.getMessage() for r in caplog.records if "worker" in r.getMessage()]


def test_an_error_without_a_text_ends_the_run_not_the_worker(onboarded, sqlite_backend, caplog):
    # Its run ends like any failed run: counted, reported, the same thread
    # runs the template again.
    def fail():
        raise Unprintable()

    messages = worker_messages_after_three_failed_runs(caplog, fail)
    assert messages == ["Template sandbox violation in worker 0: <exception str() failed>"] * 3


def failed_text(call):
    try:
        call()
    except Exception as exc:  # the error the template's value raises when iterated
        return str(exc)
    raise AssertionError("no error")


# Values whose iteration fails in C code, so the error carries no traceback.
NO_TRACEBACK = {
    "a number": lambda: 5,
    "a builtin map whose function fails": lambda: map(int, ["x"]),
}


@pytest.mark.parametrize("value", sorted(NO_TRACEBACK))
def test_a_template_value_that_fails_without_a_traceback_ends_the_run_not_the_worker(onboarded, sqlite_backend,
                                                                                     caplog, value):
    # Counted as a crash and run again on the same thread, which leaves its
    # sandbox: the sandbox's exit was called with no traceback and failed,
    # the worker ended as crashed and its thread id stayed sandboxed, so a
    # later thread given the same id had its file access refused.
    make = NO_TRACEBACK[value]
    messages = worker_messages_after_three_failed_runs(caplog, make)
    text = failed_text(lambda: next(iter(make())))
    assert messages == [f"Template sandbox violation in worker 0: {text}"] * 3
    assert not qb._template_sandbox_threads


class Touchy(str):
    """A node name whose comparison fails with an error without a text."""

    def __eq__(self, other):
        raise Unprintable()

    __hash__ = str.__hash__


@pytest.mark.parametrize("jobs", [1, 2])
def test_a_graph_whose_evaluation_fails_without_a_text_is_recorded(onboarded, sqlite_backend, caplog, jobs):
    done = [threading.Event() for _ in range(jobs)]

    def template(ctx):
        yield {"type": "rotation", "node": Touchy("numerical_signed_power"), "children": [dict(FEATURE)]}
        yield from parked(ctx, done[int(threading.current_thread().name[-1])])

    caplog.set_level(logging.INFO, logger=LOGGER)
    handle = qb.search(template, n_jobs=jobs)
    try:
        assert all(d.wait(30) for d in done)
    finally:
        handle.stop()
    got = rows(onboarded.search_tracker, "SELECT rejection_reason, failure_reason, failure_detail FROM signal_evaluations")
    assert got == [("evaluate_exception", "evaluate_exception", "<exception str() failed>")] * jobs
    failed = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Expression evaluation fail")]
    assert failed == ["Expression evaluation failed: <exception str() failed>"] * jobs


def test_a_graph_changed_after_it_was_yielded_is_recorded_as_yielded(onboarded, sqlite_backend):
    # One mapping built up in place and yielded at each step: every row holds
    # the graph as it was when it was evaluated, also the rows a worker
    # writes later, with its next graph.
    windows, done = [3, 4, 5, 6, 7, 8], [threading.Event(), threading.Event()]

    def template(ctx):
        g = {"type": "rotation", "node": "ts_mean", "params": {"window": 0}, "children": [dict(FEATURE)]}
        for w in windows:
            g["params"]["window"] = w
            yield g
        yield from parked(ctx, done[int(threading.current_thread().name[-1])])

    handle = qb.search(template, n_jobs=2)
    try:
        assert all(d.wait(30) for d in done)
    finally:
        handle.stop()
    got = rows(onboarded.search_tracker, "SELECT graph_json FROM signal_evaluations")
    recorded = collections.Counter(json.loads(g)["params"]["window"] for (g,) in got)
    assert recorded == collections.Counter(windows * 2)


def test_a_template_refreshing_its_analytics_counts_its_own_rejections(onboarded, sqlite_backend):
    # Two workers, so each worker's rejected rows are written behind it: a
    # refresh by its template, inside its sandbox, still counts them.
    seen, done = {}, [threading.Event(), threading.Event()]

    def template(ctx):
        me = int(threading.current_thread().name[-1])
        for k in range(3):
            yield {"type": "rotation", "node": "no_such_function", "children": [dict(FEATURE)]}
            seen.setdefault(me, []).append(ctx.refresh_analytics().total_evaluations >= k + 1)
        yield from parked(ctx, done[me])

    handle = qb.search(template, n_jobs=2)
    try:
        assert all(d.wait(30) for d in done)
    finally:
        handle.stop()
    assert seen == {0: [True] * 3, 1: [True] * 3}


def consumer_counts(runtime):
    """The sync manager's consumer count, in memory and as persisted."""
    sm = runtime.sync_manager
    return sm._consumer_count, int(pathlib.Path(sm._consumer_count_path).read_text())


@pytest.mark.parametrize("call", ["stop", "search"])
def test_a_template_that_stops_or_starts_a_search_does_so_outside_its_sandbox(onboarded, sqlite_backend, caplog,
                                                                              call):
    # The search's own I/O on the template's behalf (the consumer count the
    # sync manager persists, the new search's per-era set-up) was refused as
    # the template's, and the persisted count stayed behind.
    started, done, handles = threading.Event(), threading.Event(), []

    def inner(ctx):
        return parked(ctx, threading.Event())

    def template(ctx):
        assert started.wait(10)
        if not done.is_set():
            handles.append(handles[0].stop(join_timeout=1.0) if call == "stop" else qb.search(inner, n_jobs=1))
            done.set()
        return parked(ctx, threading.Event())

    caplog.set_level(logging.INFO)
    handles.append(qb.search(template, n_jobs=1))
    started.set()
    try:
        assert done.wait(30)
        assert consumer_counts(onboarded) == ((1, 1) if call == "search" else (0, 0))
    finally:
        for h in handles:
            if h is not None:
                h.stop()
    assert consumer_counts(onboarded) == (0, 0)
    assert [r.getMessage() for r in caplog.records if "search template" in r.getMessage()] == []


def try_open(path, seen):
    try:
        open(path).close()
        seen.append("opened")
    except qb.TemplateSandboxViolation:
        seen.append("refused")


def test_the_iter_of_what_a_template_returns_runs_in_its_sandbox(onboarded, sqlite_backend, tmp_path):
    # A template returning an iterable object: its __iter__ is the template's
    # own code, and opened files unguarded.
    path, seen, done = tmp_path / "f.txt", [], threading.Event()
    path.write_text("x")

    class Graphs:
        def __init__(self, ctx):
            self.ctx = ctx

        def __iter__(self):
            try_open(path, seen)
            done.set()
            return iter(())

    handle = qb.search(Graphs, n_jobs=1)
    try:
        assert done.wait(30)
    finally:
        handle.stop()
    assert seen[0] == "refused"


def test_a_template_generator_closed_by_the_stop_runs_its_finally_in_its_sandbox(onboarded, sqlite_backend,
                                                                                 tmp_path):
    # The worker's release of the unfinished generator closes it on the
    # worker's thread; its finally ran outside the sandbox and opened files.
    path, seen, yielded = tmp_path / "f.txt", [], threading.Event()
    path.write_text("x")

    def template(ctx):
        try:
            yield {"type": "rotation", "node": "no_such_function", "children": [dict(FEATURE)]}
            yielded.set()
            ctx._stop_event.wait(30)
            yield {"type": "rotation", "node": "no_such_function", "children": [dict(FEATURE)]}
        finally:
            try_open(path, seen)

    handle = qb.search(template, n_jobs=1)
    try:
        assert yielded.wait(30)
    finally:
        handle.stop()
    assert wait_for(lambda: seen)
    assert seen == ["refused"]
    assert not qb._template_sandbox_threads  # the worker left its sandbox again
