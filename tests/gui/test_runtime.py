"""The GUI runtime: backtest jobs on its thread pool, the era views from the
synced files, and the local server application over real HTTP."""

from __future__ import annotations

import dataclasses
import json
import math
import sys
import threading
import time
import types

import numpy as np
import pytest
from thread_kit import refuse_threads

from tallowmere.gui.runtime import GuiRuntime, json_safe
from tallowmere.local_server import app as local_app
from tallowmere.local_server import trial_seeder

GRAPH = {"root": {"type": "feature", "node": "close"}}


def wait_status(rt, job_id, statuses=("completed", "failed", "cancelled"), timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        rec = rt.get_job_status(job_id)
        if rec["status"] in statuses:
            return rec
        time.sleep(0.02)
    raise AssertionError(f"job {job_id} still {rt.get_job_status(job_id)}")


class BlockingHandle:
    """A simulation that runs until cancelled (then fails as cancelled)."""

    def __init__(self, started):
        self.cancelled = threading.Event()
        started.set()

    def cancel(self):
        self.cancelled.set()

    def result(self):
        if not self.cancelled.wait(20):
            raise AssertionError("never cancelled")
        raise RuntimeError("Simulation cancelled")


@pytest.fixture()
def fixture_era(tmp_path):
    from tallowmere._platform_standin import build_fixture_era

    return build_fixture_era(tmp_path / "era")


@pytest.fixture()
def fixture_mode(monkeypatch):
    monkeypatch.setenv(local_app.E2E_SIMULATION_ENV, "1")
    monkeypatch.setenv(local_app.SIGNAL_SERVICE_URL_ENV, "http://127.0.0.1:9/api")
    monkeypatch.setenv(local_app.FIXTURE_AUTH_ENV, "1")


def test_local_server_fixture_mode_end_to_end(fixture_mode, fixture_era, gui_client):
    from tallowmere.gui.routers import backtest, era

    app = local_app.create_app(fixture_era.root)
    client = gui_client(app.state.runtime, backtest.router, era.router)
    job = client.post("/backtest/run", json={"graph_dict": GRAPH, "era_id": "1"}).json()
    assert job["status"] in ("queued", "running", "completed")
    deadline = time.monotonic() + 20
    while client.get(f"/backtest/{job['id']}/status").json()["status"] != "completed":
        assert time.monotonic() < deadline
        time.sleep(0.02)
    status = client.get(f"/backtest/{job['id']}/status").json()
    assert status["progress"] == 1.0 and status["completed_at"] and status["started_at"]
    result = client.get(f"/backtest/{job['id']}/result").json()
    assert result["statistics"]["is_sharpe"] == 0.873 and result["correlation_score"] == 0.2
    assert result["per_column_stats"] == {"gross_returns_sharpe": 0.873}
    assert result["threshold_results"]["passed"] is True and result["threshold_results"]["mi_passed"] is True
    assert result["pnl_matrix"] == {"date": ["2026-05-17", "2026-05-18", "2026-05-19"], "is_pnl": [0.001, 0.004, 0.006]}
    assert result["created_at"] == status["completed_at"]
    assert client.delete(f"/backtest/{job['id']}").status_code == 404  # finished: nothing to cancel
    assert client.get("/era/current").json()["era_id"] == fixture_era.era_id
    features = client.get("/era/features").json()["features"]
    assert sorted(features) == sorted(fixture_era.feature_names)
    functions = client.get("/era/functions").json()["functions"]
    assert {"longitudinal_zscore", "gt", "merit_scaler"} <= {f["name"] for f in functions}
    assert {f["function_type"] for f in functions} == {"rotation", "filtration", "reduction"}
    # The fixture result constants are untouched by the answers built from them.
    assert trial_seeder.E2ESimulationResult().stats["is_sharpe"] == 0.873


@pytest.mark.parametrize("env, message", [
    ({local_app.SIGNAL_SERVICE_URL_ENV: "https://api.example.com"}, "loopback http:// URL"),
    ({local_app.SIGNAL_SERVICE_URL_ENV: "http://10.0.0.1"}, "loopback http:// URL"),
    ({local_app.FIXTURE_AUTH_ENV: "0"}, "fixture bearer authentication"),
])
def test_fixture_mode_refused_outside_loopback_fixtures(fixture_mode, monkeypatch, env, message):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    with pytest.raises(RuntimeError, match=message):
        local_app.create_app()


def test_era_views_without_synced_data(tmp_path, monkeypatch):
    from tallowmere import _runtime
    from tallowmere.errors import SdkRuntimeNotReadyError

    # No runtime at all: not one that an earlier test in this process bootstrapped.
    monkeypatch.setattr(_runtime, "_runtime", None)
    rt = GuiRuntime(data_dir=tmp_path, runtime=None)
    for getter in (rt.get_cycle_charter, rt.get_features, rt.get_functions):
        with pytest.raises(SdkRuntimeNotReadyError):
            getter()


def test_era_views_do_not_take_another_data_directorys_runtime(tmp_path, monkeypatch):
    # A process that bootstrapped one data directory and serves the GUI of
    # another showed the first one's era; the process runtime now counts
    # only for its own directory.
    from tallowmere import _runtime
    from tallowmere.errors import SdkRuntimeNotReadyError

    other = types.SimpleNamespace(data_dir=str(tmp_path / "other"), cycle_charter={"era_id": 7}, era_id=7,
                                  load_vocabulary=lambda era: {"features": ["close"], "functions": []})
    monkeypatch.setattr(_runtime, "_runtime", other)
    (tmp_path / "mine").mkdir()
    rt = GuiRuntime(data_dir=tmp_path / "mine")
    for getter in (rt.get_cycle_charter, rt.get_features, rt.get_functions):
        with pytest.raises(SdkRuntimeNotReadyError):
            getter()
    rt.close()
    same = GuiRuntime(data_dir=tmp_path / "other")
    assert same.get_cycle_charter() == {"era_id": 7}
    same.close()


def test_cancel_running_and_queued_jobs():
    started = threading.Event()
    calls = []

    def simulate(graph, universe_id, **options):
        calls.append((graph, universe_id, options))
        return BlockingHandle(started)

    rt = GuiRuntime(simulate=simulate, signal_pool_id="pool", max_workers=1)
    try:
        running = rt.submit_simulation(GRAPH)
        queued = rt.submit_simulation(GRAPH, "signal", "u2")
        assert started.wait(10)
        assert rt.get_job_status(queued)["status"] == "queued"
        assert rt.cancel_job(queued) is True
        assert rt.cancel_job(running) is True
        assert wait_status(rt, running)["status"] == "cancelled"
        time.sleep(0.2)
        assert rt.get_job_status(running)["status"] == "cancelled" and rt.get_job_result(running) is None
        assert rt.get_job_status(queued)["status"] == "cancelled"
        assert len(calls) == 1  # the queued job never ran
        assert calls[0] == (GRAPH, "hltop100", {"signal_pool_id": "pool", "record": False, "return_series": True})
        assert rt.cancel_job(running) is False and rt.cancel_job("nope") is False
    finally:
        rt.close()


def test_failed_job(gui_client):
    def simulate(graph, universe_id, **options):
        raise ValueError("graph must be a non-null dict")

    rt = GuiRuntime(simulate=simulate, signal_pool_id="p")
    client = gui_client(rt)
    job = client.post("/backtest/run", json={"graph_dict": GRAPH, "era_id": "1"}).json()
    rec = wait_status(rt, job["id"])
    assert rec["status"] == "failed" and rec["error"] == "graph must be a non-null dict"
    r = client.get(f"/backtest/{job['id']}/result")
    assert r.status_code == 404 and r.json() == {"detail": "Results not available (status: failed)"}
    rt.close()


def test_simulation_module_by_dotted_name(monkeypatch, fixture_era):
    seen = []
    fake = types.ModuleType("fake_simulation")
    fake.rehearse_alpha = lambda g, u, **kw: seen.append(("signal", u, kw.get("signal_pool_id"))) or \
        trial_seeder.E2ESimulationHandle(trial_seeder.E2ESimulationResult())
    fake.simulate_strategy = lambda g, u, **kw: seen.append(("strategy", u, kw.get("strategy_pool_id"))) or \
        trial_seeder.E2ESimulationHandle(trial_seeder.E2ESimulationResult())
    monkeypatch.setitem(sys.modules, "fake_simulation", fake)
    rt = GuiRuntime(data_dir=fixture_era.root, simulation_module="fake_simulation")
    try:
        a = rt.submit_simulation(GRAPH, "signal", "u1")
        b = rt.submit_simulation(GRAPH, "strategy", None)
        c = rt.submit_simulation(GRAPH, "basket", None)
        assert wait_status(rt, a)["status"] == wait_status(rt, b)["status"] == "completed"
        assert "expression_type must be 'signal' or 'strategy'" in wait_status(rt, c)["error"]
        charter = fixture_era.cycle_charter
        assert sorted(seen) == sorted([("signal", "u1", charter["signal_pools"][0]["name"]),
                                       ("strategy", "hltop100", charter["strategy_pools"][0]["name"])])
    finally:
        rt.close()


def test_concurrent_submissions(fixture_mode):
    rt = local_app.create_app().state.runtime
    ids, errors = [], []

    def submit():
        try:
            for _ in range(5):
                ids.append(rt.submit_simulation(GRAPH))
        except Exception as exc:  # pragma: no cover - shown by the assertion
            errors.append(exc)

    threads = [threading.Thread(target=submit) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and len(set(ids)) == 40
    assert {wait_status(rt, i)["status"] for i in ids} == {"completed"}
    rt.close()


@dataclasses.dataclass
class Stats:
    sharpe: float = 1.25
    turnover: float = math.nan
    correlation: float = 0.1


@dataclasses.dataclass
class Result:
    stats: Stats = dataclasses.field(default_factory=Stats)
    per_column_stats: dict = dataclasses.field(default_factory=lambda: {"gross_returns_sharpe": np.float64(1.25)})
    portfolio_returns: dict = dataclasses.field(default_factory=lambda: {"gross_returns": np.array([0.0, np.inf, 1.0])})
    factor_pnl: object = None
    is_correlation: object = None
    passed: bool = False
    failure_reason: str = "thresholds"


def test_result_record_of_a_simulation_result():
    rec = GuiRuntime._result_record(Result())
    assert rec["statistics"] == {"sharpe": 1.25, "turnover": None, "correlation": 0.1}
    assert rec["per_column_stats"] == {"gross_returns_sharpe": 1.25}
    assert rec["pnl_matrix"] == {"gross_returns": [0.0, None, 1.0]}
    assert rec["threshold_results"]["passed"] is False and rec["threshold_results"]["failure_reason"] == "thresholds"
    only_pnl = GuiRuntime._result_record(Result(portfolio_returns=None, factor_pnl=np.array([1.0, 2.0])))
    assert only_pnl["pnl_matrix"] == {"factor_pnl": [1.0, 2.0]}


def test_pnl_rows_keep_the_values_of_keys_that_are_not_text():
    rows = [{"a": 1.0, 2: 3.0}, {2: np.float64(4.0)}]
    assert GuiRuntime._result_record(Result(portfolio_returns=rows))["pnl_matrix"] == {"a": [1.0, None], "2": [3.0, 4.0]}


def test_json_safe():
    assert json_safe({1: (np.int64(2), float("nan")), "s": {"x"}}) == {"1": [2, None], "s": ["x"]}


@pytest.mark.parametrize("value, plain", [
    (np.float32(np.nan), None),
    (np.array([[1.5, np.inf]], dtype=">f8"), [[1.5, None]]),
    (np.array(2.5, dtype=np.float16), 2.5),
    (np.ma.masked_array([1.0, 2.0], mask=[False, True]), [1.0, None]),
    # long double values stay numpy scalars through tolist(): read as floats
    (np.longdouble(1.25), 1.25),
    (np.array([0.5, np.nan, -np.inf], dtype=np.longdouble), [0.5, None, None]),
    (np.clongdouble(1 + 2j), "(1+2j)"),
])
def test_json_safe_takes_numpy_values_of_every_dtype(value, plain):
    assert json_safe(value) == plain
    json.dumps(json_safe(value), allow_nan=False)


@pytest.mark.parametrize("bad", [0, -1])
def test_pool_size(bad):
    with pytest.raises(ValueError, match="max_workers"):
        GuiRuntime(max_workers=bad)


class _Mute(Exception):
    def __str__(self):
        raise RuntimeError("no text to give")


class _MuteExit(SystemExit):
    def __repr__(self):
        raise RuntimeError("no text to give")


@pytest.mark.parametrize("raised, error", [
    (SystemExit(3), "SystemExit(3)"),
    (KeyboardInterrupt(), "KeyboardInterrupt()"),
    # An error whose text cannot be had: the job failed without a message or
    # an end time, and was never forgotten.
    (_Mute(), "_Mute"),
    (_MuteExit(), "_MuteExit"),
])
def test_a_simulation_that_raises_anything_ends_its_job(raised, error):
    def simulate(graph, universe_id, **options):
        raise raised

    rt = GuiRuntime(simulate=simulate, signal_pool_id="p")
    try:
        rec = wait_status(rt, rt.submit_simulation(GRAPH))
        assert rec["status"] == "failed" and rec["error"] == error and rec["completed_at"] is not None
    finally:
        rt.close()


def _runtime_with_a_blocked_job():
    """A one-worker runtime whose first job runs until `release` is set."""
    started, release = threading.Event(), threading.Event()

    class Handle:
        def result(self):
            release.wait(20)
            return Result()

    def simulate(graph, universe_id, **options):
        started.set()
        return Handle()

    rt = GuiRuntime(simulate=simulate, signal_pool_id="pool", max_workers=1)
    running = rt.submit_simulation(GRAPH)
    assert started.wait(10)
    return rt, running, release


@pytest.mark.parametrize("wait", [True, False])
def test_close_cancels_the_jobs_still_queued(wait):
    """A job the closed pool never runs is cancelled, not left "queued" for
    ever; the running one finishes."""
    rt, running, release = _runtime_with_a_blocked_job()
    queued = [rt.submit_simulation(GRAPH) for _ in range(3)]
    closer = threading.Thread(target=rt.close, kwargs={"wait": wait})
    closer.start()
    closer.join(0.2 if wait else 10)
    try:
        for job_id in queued:
            rec = rt.get_job_status(job_id)
            assert rec["status"] == "cancelled" and rec["completed_at"] is not None and rec["started_at"] is None
    finally:
        release.set()
    closer.join(10)
    assert wait_status(rt, running)["status"] == "completed"


def test_a_job_taken_while_the_runtime_closes_is_not_left_queued():
    """close() runs after the pool took a job but before the runtime kept its
    future: the job the shutdown dropped is cancelled all the same."""
    rt, running, release = _runtime_with_a_blocked_job()
    pool = rt._pool

    class ClosingInTheGap:
        def submit(self, fn, *args):
            future = pool.submit(fn, *args)
            rt._pool = pool
            rt.close(wait=False)
            return future

        def shutdown(self, **kw):
            pool.shutdown(**kw)

    rt._pool = ClosingInTheGap()
    try:
        queued = rt.submit_simulation(GRAPH)
        rec = rt.get_job_status(queued)
        assert rec["status"] == "cancelled" and rec["completed_at"] is not None
    finally:
        release.set()
    assert wait_status(rt, running)["status"] == "completed"
    rt.close()


def test_a_closed_runtime_refuses_jobs_without_keeping_them():
    rt = GuiRuntime(simulate=lambda *a, **k: None, signal_pool_id="p")
    rt.close()
    with pytest.raises(RuntimeError, match="shutdown"):
        rt.submit_simulation(GRAPH)
    assert rt._jobs == {}


def test_a_job_no_thread_could_be_started_for_never_runs(monkeypatch):
    """The pool queues a job before it starts the thread to run it: when the
    OS refuses that thread, the submission fails, yet the job stayed queued
    and the busy worker ran it once free (a backtest nobody can follow,
    written to the ledger when the runtime records)."""
    started, release, calls = threading.Event(), threading.Event(), []

    class Handle:
        def result(self):
            release.wait(20)
            return Result()

    def simulate(graph, universe_id, **options):
        calls.append(graph)
        started.set()
        return Handle()

    rt = GuiRuntime(simulate=simulate, signal_pool_id="pool", max_workers=2)
    try:
        running = rt.submit_simulation(GRAPH)
        assert started.wait(10)
        refuse_threads(monkeypatch, lambda name: name.startswith("gui-backtest"))
        with pytest.raises(RuntimeError, match="can't start new thread"):
            rt.submit_simulation({"root": {"type": "feature", "node": "open"}})
        monkeypatch.undo()
        release.set()
        assert wait_status(rt, running)["status"] == "completed"
        later = rt.submit_simulation(GRAPH)  # the free worker takes the next job in the queue
        assert wait_status(rt, later)["status"] == "completed"
        assert calls == [GRAPH, GRAPH] and list(rt._jobs) == [running, later]
    finally:
        release.set()
        rt.close()


class Raising:
    def __init__(self, **values):
        self.values = values

    def __getattr__(self, name):
        if name in self.values:
            return self.values[name]
        raise RuntimeError(f"{name} unreadable")


@pytest.mark.parametrize("snapshot, expected", [
    (types.SimpleNamespace(phase="evaluating", progress="half"), 2 / 6),
    (types.SimpleNamespace(phase="evaluating", progress=10**400), 2 / 6),
    (types.SimpleNamespace(phase="evaluating", progress=[0.5]), 2 / 6),
    (Raising(phase="evaluating"), 2 / 6),
    (Raising(progress=0.5), 0.0),
    (types.SimpleNamespace(phase="evaluating", progress=0.5), 2.5 / 6),
], ids=["text", "huge", "list", "progress-raises", "phase-raises", "number"])
def test_status_poll_answers_whatever_progress_the_handle_reports(gui_client, snapshot, expected):
    started = threading.Event()

    class Handle(BlockingHandle):
        def status(self):
            return snapshot

    rt = GuiRuntime(simulate=lambda graph, universe_id, **options: Handle(started), signal_pool_id="p")
    client = gui_client(rt)
    try:
        job = client.post("/backtest/run", json={"graph_dict": GRAPH, "era_id": "1"}).json()
        assert started.wait(10)
        deadline = time.monotonic() + 10
        while rt.get_job_status(job["id"])["status"] == "queued" or rt._jobs[job["id"]].handle is None:
            assert time.monotonic() < deadline
            time.sleep(0.01)
        r = client.get(f"/backtest/{job['id']}/status")
        assert r.status_code == 200 and r.json()["status"] == "running"
        assert r.json()["progress"] == pytest.approx(expected)
    finally:
        rt.close(cancel_jobs=True)


@pytest.mark.parametrize("entry, name", [({"name": 7}, "7"), ({"name": None}, "None"), ({"name": True}, "True"),
                                         ({"name": "close"}, "close"), (7, "7")])
def test_feature_names_are_text_whatever_the_vocabulary_holds(gui_client, entry, name):
    era = types.SimpleNamespace(era_id="1", load_vocabulary=lambda era_id: {"features": {"price": [entry]}})
    client = gui_client(GuiRuntime(runtime=era))
    r = client.get("/era/features")
    assert r.status_code == 200 and r.json() == {"features": [name]}


def test_cancelling_a_job_whose_handle_cannot_say_how_still_answers_cancelled(gui_client):
    started, gone = threading.Event(), threading.Event()

    class Handle:
        def __getattr__(self, name):
            raise RuntimeError(f"{name} unreadable")

        def result(self):
            gone.wait(20)
            raise RuntimeError("stopped")

    def simulate(graph, universe_id, **options):
        started.set()
        return Handle()

    rt = GuiRuntime(simulate=simulate, signal_pool_id="p")
    client = gui_client(rt)
    try:
        job = client.post("/backtest/run", json={"graph_dict": GRAPH, "era_id": "1"}).json()
        assert started.wait(10)
        deadline = time.monotonic() + 10
        while rt._jobs[job["id"]].handle is None:
            assert time.monotonic() < deadline
            time.sleep(0.01)
        r = client.delete(f"/backtest/{job['id']}")
        assert r.status_code == 200 and r.json() == {"status": "cancelled", "job_id": job["id"]}
        assert rt.get_job_status(job["id"])["status"] == "cancelled"
    finally:
        gone.set()
        rt.close()


def test_finished_jobs_are_forgotten_oldest_first_whatever_the_wall_clock(monkeypatch):
    from tallowmere.gui import runtime as gui_runtime

    def simulate(graph, universe_id, **options):
        raise ValueError("fails at once")

    now = [1_000_000.0]
    monkeypatch.setattr(time, "time", lambda: now[0])
    monkeypatch.setattr(gui_runtime, "MAX_FINISHED_JOBS", 2)
    rt = GuiRuntime(simulate=simulate, signal_pool_id="p", max_workers=1)
    try:
        oldest = rt.submit_simulation(GRAPH)
        wait_status(rt, oldest)
        now[0] -= 3600.0  # the wall clock is stepped back an hour
        newer = [rt.submit_simulation(GRAPH) for _ in range(2)]
        for job_id in newer:
            wait_status(rt, job_id)
        rt.submit_simulation(GRAPH)  # three finished jobs, one too many
        assert rt.get_job_status(oldest) is None
        assert all(rt.get_job_status(job_id) is not None for job_id in newer)
    finally:
        rt.close()


def test_a_submission_costs_the_same_however_many_jobs_wait(monkeypatch):
    """Forgetting old results looks only at finished jobs: with many jobs
    queued behind a running one, each submission read the status of every
    job kept, so a burst of submissions cost the square of its length."""
    from tallowmere.gui import runtime as gui_runtime

    reads = [0]

    class CountedJob(gui_runtime._Job):
        __slots__ = ("_status",)

        @property
        def status(self):
            reads[0] += 1
            return self._status

        @status.setter
        def status(self, value):
            self._status = value

    monkeypatch.setattr(gui_runtime, "_Job", CountedJob)
    monkeypatch.setattr(gui_runtime, "MAX_FINISHED_JOBS", 3)
    started = threading.Event()
    rt = GuiRuntime(simulate=lambda graph, universe_id, **options: BlockingHandle(started),
                    signal_pool_id="p", max_workers=1)
    try:
        first = rt.submit_simulation(GRAPH)
        assert started.wait(10)

        def burst(n):
            before = reads[0]
            ids = [rt.submit_simulation(GRAPH) for _ in range(n)]
            return ids, reads[0] - before

        waiting, _ = burst(400)
        _, small = burst(50)
        _, large = burst(50)  # 50 more jobs waiting than for the burst before
        assert small == large <= 50 * 3
        # Finished jobs are still forgotten oldest first, queued ones never.
        for job_id in waiting[:5]:
            assert rt.cancel_job(job_id)
        rt.submit_simulation(GRAPH)
        assert [rt.get_job_status(j) is None for j in waiting[:5]] == [True, True, False, False, False]
        assert rt.get_job_status(first)["status"] == "running"
    finally:
        rt.close(cancel_jobs=True)
