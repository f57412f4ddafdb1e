"""Crash safety of the submission road: a child process running a search is
killed with SIGKILL while a submission is on its way, and a new search on the
same data directory finishes the work. The stand-in's key log, the attempt
records and the ledger show every accepted submission recorded once and no
key accepted twice, on SQLite and on PostgreSQL."""

from __future__ import annotations

import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import host_probes
import tallowmere
import tallowmere.bot_enrolment as enrol

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from running_fixtures import (  # noqa: E402,F401
    onboarded, platform, queue_submission, rows, sqlite_backend, state, wait_for)

# A child process onboarded on the data directory and stand-in of its arguments.
ONBOARDED_CHILD = textwrap.dedent("""
    import sys, time
    import tallowmere.bot_enrolment as enrol
    import tallowmere.quest_blueprints as qb

    enrol._config["data_dir"] = sys.argv[1]
    enrol._config["valid_universe_id"] = ""
    enrol.configure(server_url=sys.argv[2])
    enrol.register(sys.argv[3])
    enrol.ensure_runtime_bootstrapped(strict=False)
""")

CHILD = ONBOARDED_CHILD + textwrap.dedent("""
    def idle(ctx):
        while True:
            time.sleep(0.05)
        yield

    handle = qb.search(idle, n_jobs=1)
    print("search-started", flush=True)
    time.sleep(120)
""")


def start_child(data_dir, server):
    from tallowmere._platform_standin import DEFAULT_INVITE_CODE

    env = dict(os.environ)
    root = str(pathlib.Path(tallowmere.__file__).resolve().parent.parent)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (root, env.get("PYTHONPATH")) if p)
    host_probes.child_pythonpath(env)  # the child's search sees the same memory and cores
    return subprocess.Popen([sys.executable, "-c", CHILD, data_dir, server.api_url, DEFAULT_INVITE_CODE],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, cwd=data_dir)


def kill(child):
    child.send_signal(signal.SIGKILL)
    child.wait(10)
    err = child.stderr.read()
    if err:
        print(err[-4000:])


def lease_runs_out(tracker):
    """The dead search's claims become older than the 300 s lease."""
    for table in ("submission_queue", "submission_retry"):
        try:
            rows(tracker, f"UPDATE {table} SET in_flight_at = in_flight_at - 400 WHERE in_flight_at IS NOT NULL")
        except Exception:  # a table the dead search never claimed from has no claim columns yet
            tracker._conn.rollback()


def accepted_once(state, tracker, eid):
    status = rows(tracker, "SELECT submission_id FROM submission_status WHERE eval_id=?", (eid,))
    attempts = rows(tracker, "SELECT idempotency_key FROM submission_attempts WHERE eval_id=?", (eid,))
    assert len(status) == 1 and len(attempts) == 1
    key = attempts[0][0]
    with state.lock:
        made = [s for s in state.submissions.values() if s.key == key]
        keys = [s.key for s in state.submissions.values()]
    assert [s.submission_id for s in made] == [status[0][0]]
    assert len(keys) == len(set(keys))  # the service never accepted one key twice
    return key


@pytest.mark.parametrize("fault", [
    {"body_delay": 60},  # the service accepted it; the answer never reaches the dying search
    {"delay": 60},       # killed while it holds the claim, before the service answered
], ids=["after-accept", "during-claim"])
def test_a_killed_search_loses_and_duplicates_nothing(onboarded, state, platform, ledger_backend, fault):
    tracker = onboarded.search_tracker
    data_dir = enrol._config["data_dir"]
    eid, qid = queue_submission(tracker)
    state.add_fault("*signals/submit", times=1, **fault)
    before = len(state.requests_to("*signals/submit"))
    child = start_child(data_dir, platform)
    try:
        wait_for(lambda: len(state.requests_to("*signals/submit")) > before, timeout=90)
        time.sleep(0.3)
        claimed = rows(tracker, "SELECT in_flight_owner FROM submission_queue WHERE queue_id=?", (qid,))
        assert claimed and claimed[0][0] is not None
    finally:
        kill(child)
    assert rows(tracker, "SELECT COUNT(*) FROM submission_status WHERE eval_id=?", (eid,))[0][0] == 0
    state.clear_faults()
    lease_runs_out(tracker)
    child = start_child(data_dir, platform)
    try:
        wait_for(lambda: rows(tracker, "SELECT COUNT(*) FROM submission_status WHERE eval_id=?", (eid,))[0][0] == 1,
                 timeout=90)
        time.sleep(1.0)  # a second record would show up by now
    finally:
        kill(child)
    key = accepted_once(state, tracker, eid)
    sent = [e for e in state.key_log if e["key"] == key]
    assert len(sent) == 2 and all(e["answered_by"] == "service" for e in sent)
    assert rows(tracker, "SELECT COUNT(*) FROM submission_queue WHERE queue_id=?", (qid,))[0][0] == 0
    journal = [p for p in pathlib.Path(data_dir).rglob("*") if "receipt" in p.name.lower() and p.is_file()]
    assert journal == []


EXIT_CHILD = ONBOARDED_CHILD + textwrap.dedent("""
    def leaves(ctx):  # evaluated and recorded without pause
        while True:
            yield {"type": "feature", "node": "feature_returns_perp_d31a72"}
            time.sleep(0.01)

    handle = qb.search(leaves, n_jobs=2)
    while handle.status().total_evaluated < 20:
        time.sleep(0.05)
    print("search-running", flush=True)
    if sys.argv[4] == "interrupt":
        # Ctrl-C ends it, within one short sleep. On CPython 3.12 a Ctrl-C that
        # lands while other threads hand the interpreter lock around, just
        # before the main thread enters a sleep, is taken up only when that
        # sleep ends: one sleep of 120 s outlasted the test's wait.
        for _ in range(1200):
            time.sleep(0.1)
""")


def onboarded_child(platform, script, *args):
    """`script` in a child onboarded on this test's data directory and stand-in, its output piped."""
    from tallowmere._platform_standin import DEFAULT_INVITE_CODE

    data_dir = enrol._config["data_dir"]
    env = dict(os.environ)
    root = str(pathlib.Path(tallowmere.__file__).resolve().parent.parent)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (root, env.get("PYTHONPATH")) if p)
    host_probes.child_pythonpath(env)
    # -X faulthandler: a child that hangs is sent SIGABRT and shows where each thread stood.
    return subprocess.Popen([sys.executable, "-X", "faulthandler", "-c", script, data_dir, platform.api_url,
                             DEFAULT_INVITE_CODE, *args],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=data_dir)


@pytest.mark.parametrize("end, code", [("interrupt", -signal.SIGINT), ("end", 0)])
def test_a_process_that_exits_with_its_search_running_exits_at_once(onboarded, platform, sqlite_backend, end, code):
    # Ctrl-C, or a script that ends without stop(). The ledger's writer (no
    # daemon) kept the exit waiting while the workers recorded; past it, the
    # interpreter ended the search's threads in the middle of their native
    # code, which crashed the process.
    child = onboarded_child(platform, EXIT_CHILD, end)
    try:
        assert "search-running" in child.stdout.readline()
        if end == "interrupt":
            child.send_signal(signal.SIGINT)
        try:
            _, err = child.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            child.send_signal(signal.SIGABRT)  # the threads' stacks, for the report
            _, err = child.communicate(timeout=30)
            pytest.fail(f"the child did not exit within 30 s of its end; its threads:\n{err[-12000:]}")
    finally:
        if child.poll() is None:
            kill(child)
    assert child.returncode == code, err[-4000:]
    assert "Fatal Python error" not in err


STUCK_CHILD = ONBOARDED_CHILD + textwrap.dedent("""
    import threading
    inside = threading.Event()

    def never_yields(ctx):
        inside.set()
        while True:
            time.sleep(0.01)
        yield

    def never_returns(ctx):
        inside.set()
        while True:
            time.sleep(0.01)

    def evaluates_for_good(ctx):  # evaluates without end, never yielding
        while True:
            ctx.evaluate({"type": "feature", "node": "feature_returns_perp_d31a72"})
            inside.set()
        yield

    def cleans_up_for_good(ctx):  # its close, at the worker's end, never returns
        try:
            while True:
                yield {"type": "feature", "node": "feature_returns_perp_d31a72"}
                inside.set()
        finally:
            while True:
                time.sleep(0.01)

    templates = {"generator": never_yields, "function": never_returns, "evaluating": evaluates_for_good,
                 "cleanup": cleans_up_for_good}
    qb.search(templates[sys.argv[4]], n_jobs=int(sys.argv[5]))
    inside.wait(60)
    print("template-running", flush=True)
""")


@pytest.mark.parametrize("kind, jobs", [("generator", 1), ("function", 1), ("evaluating", 1), ("evaluating", 2),
                                       ("cleanup", 1), ("cleanup", 2)])
def test_a_process_whose_template_never_yields_exits_cleanly(onboarded, platform, sqlite_backend, kind, jobs):
    # The exit-time stop cannot end a worker inside the template's own code;
    # the interpreter then ended that thread through this module's frames,
    # which released objects without the interpreter lock (exit code -11 or
    # -6), or in the middle of an evaluation the template asked for.
    child = onboarded_child(platform, STUCK_CHILD, kind, str(jobs))
    try:
        assert "template-running" in child.stdout.readline()
        _, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            kill(child)
    assert child.returncode == 0, err[-4000:]
    assert "Fatal Python error" not in err


# A template's own thread goes on evaluating with its context after the
# search was stopped; the process exits while one of those evaluations is
# under way (its backtest keeps taking the interpreter lock).
HELPER_CHILD = ONBOARDED_CHILD + textwrap.dedent("""
    import threading
    inside = threading.Event()
    evaluator = qb._library_runtime.evaluator
    plain = evaluator.run_backtest

    def slow_backtest(*args, **kwargs):
        if threading.current_thread().name == "helper":
            inside.set()
            for _ in range(500):
                time.sleep(0.001)
        return plain(*args, **kwargs)

    evaluator.run_backtest = slow_backtest

    def helper(ctx):
        while True:
            ctx.evaluate({"type": "feature", "node": "feature_returns_perp_d31a72"})

    def spawns(ctx):
        threading.Thread(target=helper, args=(ctx,), name="helper", daemon=True).start()
        ctx._stop_event.wait()
        return iter(())

    handle = qb.search(spawns, n_jobs=1)
    inside.wait(60)
    handle.stop()
    inside.clear()
    inside.wait(60)
    print("evaluating", flush=True)
""")


def test_a_process_whose_template_thread_evaluates_after_stop_exits_cleanly(onboarded, platform, sqlite_backend):
    # The interpreter ended that thread inside the evaluation's native code
    # (exit code -11): the exit now waits for the evaluation under way, and
    # the thread's next one is parked.
    child = onboarded_child(platform, HELPER_CHILD)
    try:
        assert "evaluating" in child.stdout.readline()
        _, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            kill(child)
    assert child.returncode == 0, err[-4000:]
    assert "Fatal Python error" not in err


# A worker that sees its search stopping says so, then stays busy a little,
# so that the exit-time stop is waiting for it when the second Ctrl-C comes.
STOPPING_CHILD = ONBOARDED_CHILD + textwrap.dedent("""
    said = []

    def leaves(ctx):
        while True:
            if ctx._submission_cancelled():
                if not said:
                    said.append(1)
                    print("stopping", flush=True)
                for _ in range(100):
                    time.sleep(0.01)
                return
            yield {"type": "feature", "node": "feature_returns_perp_d31a72"}
            time.sleep(0.01)

    handle = qb.search(leaves, n_jobs=2)
    while handle.status().total_evaluated < 20:
        time.sleep(0.05)
    print("search-running", flush=True)
    for _ in range(1200):
        time.sleep(0.1)
""")


def test_a_second_ctrl_c_does_not_cut_the_exit_time_stop_short(onboarded, platform, sqlite_backend):
    # The second Ctrl-C of an impatient user landed in the exit-time stop's
    # waits: the stop was left halfway ("Exception ignored in atexit
    # callback") and the interpreter then ended the search's threads in the
    # middle of this module's code, which could crash the process.
    child = onboarded_child(platform, STOPPING_CHILD)
    try:
        assert "search-running" in child.stdout.readline()
        child.send_signal(signal.SIGINT)
        assert "stopping" in child.stdout.readline()
        child.send_signal(signal.SIGINT)
        try:
            _, err = child.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            child.send_signal(signal.SIGABRT)
            _, err = child.communicate(timeout=30)
            pytest.fail(f"the child did not exit; its threads:\n{err[-12000:]}")
    finally:
        if child.poll() is None:
            kill(child)
    assert child.returncode == -signal.SIGINT, err[-4000:]
    assert "Exception ignored" not in err and "Fatal Python error" not in err, err[-4000:]


def test_a_search_killed_again_and_again_records_every_acceptance_once(onboarded, state, platform, ledger_backend):
    """Killed at moments the test does not choose (before, during and after the
    service's acceptances, which answer late, and its refusals to the retry
    table), three times over: a last run leaves every queued submission
    recorded once, under the one key the service accepted once."""
    import random

    tracker = onboarded.search_tracker
    data_dir = enrol._config["data_dir"]
    queued = [queue_submission(tracker) for _ in range(8)]
    eids = [eid for eid, _ in queued]

    def recorded():
        return rows(tracker, "SELECT COUNT(DISTINCT eval_id) FROM submission_status")[0][0]

    # Two refused with 401 (to the retry table, resent under their keys); the
    # rest accepted at once and answered late.
    state.script_signal_answers(*[{"status": 401, "body": {"reason": "unauthorized"}}] * 2, route="submit")
    state.add_fault("*signals/submit", body_delay=0.3)
    pick = random.Random(20261230)
    for _ in range(3):
        if recorded() == len(eids):
            break
        mark = len(state.requests_to("*signals/submit"))
        child = start_child(data_dir, platform)
        try:
            wait_for(lambda: len(state.requests_to("*signals/submit")) > mark, timeout=90)  # it submits
            time.sleep(pick.uniform(0.0, 0.6))  # where the kill lands varies; what must hold does not
        finally:
            kill(child)
        lease_runs_out(tracker)
    state.clear_faults()
    child = start_child(data_dir, platform)
    try:
        wait_for(lambda: recorded() == len(eids)
                 and rows(tracker, "SELECT COUNT(*) FROM submission_queue")[0][0] == 0, timeout=90)
        time.sleep(1.0)  # a second record would show up by now
    finally:
        kill(child)
    keys = [accepted_once(state, tracker, eid) for eid in eids]
    assert len(set(keys)) == len(eids)
    assert rows(tracker, "SELECT COUNT(*) FROM submission_status")[0][0] == len(eids)
    assert rows(tracker, "SELECT COUNT(*) FROM submission_retry")[0][0] == 0
    journal = [p for p in pathlib.Path(data_dir).rglob("*") if "receipt" in p.name.lower() and p.is_file()]
    assert journal == []
