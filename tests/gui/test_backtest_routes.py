"""The GUI backtest routes over real HTTP: models, time texts, error answers,
and that no runtime call runs on the event loop."""

from __future__ import annotations

import asyncio
import enum
import threading
import time

import pytest

from tallowmere.gui import limits
from tallowmere.gui.routers import backtest

GRAPH = {"root": {"type": "feature", "node": "close"}}


class ScriptedRuntime:
    """Answers with the records a test sets; records every call."""

    def __init__(self, record=None, result=None, cancel=True):
        self.record, self.result, self.cancel = record, result, cancel
        self.calls = []

    def submit_simulation(self, graph, expression_type, universe_id):
        self.calls.append(("submit", graph, expression_type, universe_id))
        return "job-1"

    def get_job_status(self, job_id):
        self.calls.append(("status", job_id))
        return self.record

    def get_job_result(self, job_id):
        self.calls.append(("result", job_id))
        return self.result

    def cancel_job(self, job_id):
        self.calls.append(("cancel", job_id))
        return self.cancel


def job(**over):
    rec = {"id": "job-1", "status": "running", "progress": 0.5, "created_at": 1.5}
    rec.update(over)
    return rec


@pytest.mark.parametrize("ts, text", [
    (None, None), (0, "1970-01-01T00:00:00+00:00"), (1.5, "1970-01-01T00:00:01.500000+00:00"),
    (1700000000.0000004, "2023-11-14T22:13:20+00:00"), (1700000000.123456, "2023-11-14T22:13:20.123456+00:00"),
])
def test_ts_to_iso(ts, text):
    assert backtest._ts_to_iso(ts) == text


def test_submit_defaults_and_job_answer(gui_client):
    rt = ScriptedRuntime(record=job(progress=1, created_at=0.0, started_at=None))
    client = gui_client(rt)
    r = client.post("/backtest/run", json={"graph_dict": GRAPH, "era_id": "7"})
    assert r.status_code == 200
    assert rt.calls == [("submit", GRAPH, "signal", None), ("status", "job-1")]
    body = r.json()
    assert list(body) == ["id", "status", "progress", "error", "created_at", "started_at", "completed_at"]
    assert body == {"id": "job-1", "status": "running", "progress": 1.0, "error": None,
                    "created_at": "1970-01-01T00:00:00+00:00", "started_at": None, "completed_at": None}
    rt.calls.clear()
    client.post("/backtest/run", json={"graph_dict": GRAPH, "era_id": "x", "expression_type": "strategy",
                                       "universe_id": "u1"})
    assert rt.calls[0] == ("submit", GRAPH, "strategy", "u1")


@pytest.mark.parametrize("body", [
    {"graph_dict": GRAPH},
    {"era_id": "1"},
    {"graph_dict": [1], "era_id": "1"},
    {"graph_dict": GRAPH, "era_id": 1},
    {"graph_dict": {"pad": "x" * (limits.MAX_GUI_EXPRESSION_GRAPH_BYTES + 1)}, "era_id": "1"},
    {"graph_dict": GRAPH, "era_id": "1", "expression_type": None},
    {"graph_dict": GRAPH, "era_id": "1", "universe_id": 5},
    {"graph_dict": GRAPH, "era_id": None},
    None, [GRAPH], "graph",
])
def test_invalid_bodies_never_reach_the_runtime(gui_client, body):
    rt = ScriptedRuntime(record=job())
    r = gui_client(rt).post("/backtest/run", json=body)
    assert r.status_code == 422
    assert rt.calls == []


def test_a_body_the_model_takes_reaches_the_runtime_as_sent(gui_client):
    # Members the model does not know are dropped, not refused; a graph nested
    # hundreds of levels deep is measured and handed over whole.
    deep = {"type": "feature", "node": "close"}
    for _ in range(400):
        deep = {"type": "rotation", "node": "abs", "children": [deep]}
    rt = ScriptedRuntime(record=job())
    client = gui_client(rt)
    for body, expected in [
        ({"graph_dict": GRAPH, "era_id": "1", "extra": {"x": 1}, "job_id": "mine"}, ("submit", GRAPH, "signal", None)),
        ({"graph_dict": {"root": deep}, "era_id": "1", "universe_id": ""}, ("submit", {"root": deep}, "signal", "")),
    ]:
        rt.calls.clear()
        assert client.post("/backtest/run", json=body).status_code == 200
        assert rt.calls == [expected, ("status", "job-1")]


def test_graph_at_the_limit_is_accepted(gui_client):
    rt = ScriptedRuntime(record=job())
    pad = limits.MAX_GUI_EXPRESSION_GRAPH_BYTES - len('{"pad":""}')
    assert gui_client(rt).post("/backtest/run", json={"graph_dict": {"pad": "x" * pad}, "era_id": "1"}).status_code == 200
    assert backtest.BacktestRunRequest._validate_graph_size({"a": 1}) == {"a": 1}


def test_submit_without_record_is_a_server_error(gui_client):
    r = gui_client(ScriptedRuntime(record=None)).post("/backtest/run", json={"graph_dict": GRAPH, "era_id": "1"})
    assert r.status_code == 500 and r.json() == {"detail": "Failed to create job"}


@pytest.mark.parametrize("record, expected", [
    (job(created_at=None, started_at=None, completed_at=None), {"created_at": "", "started_at": None,
                                                                "completed_at": None, "error": None}),
    (job(error="boom", started_at=2.0, completed_at=3.25), {"error": "boom", "started_at": "1970-01-01T00:00:02+00:00",
                                                           "completed_at": "1970-01-01T00:00:03.250000+00:00"}),
])
def test_status_answer(gui_client, record, expected):
    body = gui_client(ScriptedRuntime(record=record)).get("/backtest/job-1/status").json()
    for key, value in expected.items():
        assert body[key] == value


def test_record_missing_a_required_member_is_a_server_error(gui_client):
    rec = job()
    del rec["created_at"]
    assert gui_client(ScriptedRuntime(record=rec)).get("/backtest/job-1/status").status_code == 500


@pytest.mark.parametrize("path", ["/backtest/j%20x/status", "/backtest/j%20x/result"])
def test_unknown_job(gui_client, path):
    r = gui_client(ScriptedRuntime(record=None)).get(path)
    assert r.status_code == 404 and r.json() == {"detail": "Job j x not found"}


@pytest.mark.parametrize("status", ["running", "Completed", "failed"])
def test_result_of_unfinished_job(gui_client, status):
    rt = ScriptedRuntime(record=job(status=status), result={"statistics": {}})
    r = gui_client(rt).get("/backtest/job-1/result")
    assert r.status_code == 404 and r.json() == {"detail": f"Results not available (status: {status})"}
    assert ("result", "job-1") not in rt.calls


class JobStatus(enum.StrEnum):
    COMPLETED = "completed"
    RUNNING = "running"


@pytest.mark.parametrize("status, code, body", [
    (JobStatus.COMPLETED, 200, {"statistics": {"correlation": 0.5}, "correlation_score": 0.5}),
    (JobStatus.RUNNING, 404, {"detail": "Results not available (status: running)"}),
])
def test_result_of_a_status_word_of_a_str_subclass(gui_client, status, code, body):
    # A runtime may keep its status words as a StrEnum: "completed" of that
    # kind is the word "completed".
    rt = ScriptedRuntime(record=job(status=status), result={"statistics": {"correlation": 0.5}})
    r = gui_client(rt).get("/backtest/job-1/result")
    assert r.status_code == code
    assert {k: r.json()[k] for k in body} == body


def test_result_answers(gui_client):
    rt = ScriptedRuntime(record=job(id="other", status="completed", completed_at=1.5),
                         result={"statistics": {"sharpe": 1.2, "correlation": 0.3}, "per_column_stats": {"a": 1},
                                 "threshold_results": {"passed": True}, "pnl_matrix": {"gross": [0.1]}})
    client = gui_client(rt)
    body = client.get("/backtest/abc/result").json()
    assert list(body) == ["id", "job_id", "statistics", "per_column_stats", "threshold_results", "correlation_score",
                          "pnl_matrix", "created_at"]
    assert body == {"id": "abc", "job_id": "abc", "statistics": {"sharpe": 1.2, "correlation": 0.3},
                    "per_column_stats": {"a": 1}, "threshold_results": {"passed": True}, "correlation_score": 0.3,
                    "pnl_matrix": {"gross": [0.1]}, "created_at": "1970-01-01T00:00:01.500000+00:00"}
    rt.record, rt.result = job(status="completed"), {}
    assert client.get("/backtest/abc/result").json() == {
        "id": "abc", "job_id": "abc", "statistics": {}, "per_column_stats": None, "threshold_results": None,
        "correlation_score": None, "pnl_matrix": None, "created_at": ""}
    rt.result = None
    r = client.get("/backtest/abc/result")
    assert r.status_code == 404 and r.json() == {"detail": "Result not found"}


def test_cancel(gui_client):
    rt = ScriptedRuntime(cancel=True)
    client = gui_client(rt)
    r = client.delete("/backtest/job-9")
    assert r.status_code == 200 and r.json() == {"status": "cancelled", "job_id": "job-9"}
    assert client.delete("/backtest/run").json() == {"status": "cancelled", "job_id": "run"}
    for answer in (False, None, 0, ""):
        rt.cancel = answer
        r = client.delete("/backtest/job-9")
        assert r.status_code == 404 and r.json() == {"detail": "Job job-9 not found"}


def test_published_operations():
    from fastapi import FastAPI

    app = FastAPI()
    app.include_router(backtest.router)
    paths = app.openapi()["paths"]
    ops = {(p, m): op for p, item in paths.items() for m, op in item.items()}
    assert ops[("/backtest/run", "post")]["description"] == "Submit an expression for backtesting."
    assert ops[("/backtest/{job_id}/status", "get")]["description"] == "Return current status of a backtest job."
    assert ops[("/backtest/{job_id}/result", "get")]["description"] == "Return results of a completed backtest."
    assert ops[("/backtest/{job_id}", "delete")]["description"] == "Cancel a running backtest."
    assert all(op["tags"] == ["backtest"] for op in ops.values())
    assert [r.path for r in backtest.router.routes] == ["/backtest/run", "/backtest/{job_id}/status",
                                                       "/backtest/{job_id}/result", "/backtest/{job_id}"]


def test_slow_runtime_never_blocks_the_event_loop(gui_client):
    release = threading.Event()

    class Slow(ScriptedRuntime):
        def get_job_status(self, job_id):
            release.wait(10)
            return job()

    client = gui_client(Slow())
    slow = threading.Thread(target=lambda: client.get("/backtest/job-1/status"))
    slow.start()
    time.sleep(0.2)
    t0 = time.monotonic()
    assert client.get("/healthz").status_code == 200
    assert client.delete("/backtest/job-2").status_code == 200  # another runtime call meanwhile
    assert time.monotonic() - t0 < 2.0 and slow.is_alive()
    release.set()
    slow.join(10)


def on_event_loop() -> bool:
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return False
    return True


def test_every_runtime_call_of_every_route_runs_off_the_event_loop(gui_client):
    # The submit and result routes make two runtime calls each: both are
    # blocking calls, and neither may run on the loop's own thread.
    class Watched(ScriptedRuntime):
        def __init__(self):
            super().__init__(record=job(status="completed", completed_at=2.0), result={"statistics": {}})
            self.on_loop = []

        def __getattribute__(self, name):
            attr = super().__getattribute__(name)
            if name in ("submit_simulation", "get_job_status", "get_job_result", "cancel_job"):
                self.on_loop.append((name, on_event_loop()))
            return attr

    rt = Watched()
    client = gui_client(rt, backtest.router)
    assert client.post("/backtest/run", json={"graph_dict": GRAPH, "era_id": "1"}).status_code == 200
    assert client.get("/backtest/job-1/status").status_code == 200
    assert client.get("/backtest/job-1/result").status_code == 200
    assert client.delete("/backtest/job-1").status_code == 200
    assert rt.on_loop == [("submit_simulation", False), ("get_job_status", False), ("get_job_status", False),
                          ("get_job_status", False), ("get_job_result", False), ("cancel_job", False)]
