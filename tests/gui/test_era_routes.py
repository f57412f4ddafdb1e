"""The GUI era routes over real HTTP."""

from __future__ import annotations

import asyncio
import os
import pathlib
import subprocess
import sys

import pytest

from tallowmere.gui.routers import era


class EraRuntime:
    def __init__(self, charter=None, features=None, functions=None, fail=None):
        self.charter = {"era_id": 3, "nested": {"a": [1, 2.5, None]}} if charter is None else charter
        self.features = ["close", "volume"] if features is None else features
        self.functions = [{"name": "zscore", "arity": 1}] if functions is None else functions
        self.fail = fail
        self.calls = 0

    def _get(self, value):
        self.calls += 1
        if self.fail and self.calls <= self.fail:
            raise RuntimeError("runtime hiccup")
        return value

    def get_cycle_charter(self):
        return self._get(self.charter)

    def get_features(self):
        return self._get(self.features)

    def get_functions(self):
        return self._get(self.functions)


def test_answers(gui_client):
    rt = EraRuntime()
    client = gui_client(rt, era.router)
    assert client.get("/era/current").json() == rt.charter
    assert client.get("/era/features", params={"q": "ignored"}).json() == {"features": ["close", "volume"]}
    assert client.request("GET", "/era/functions", content=b"{}").json() == {"functions": [{"name": "zscore", "arity": 1}]}


def test_empty_lists(gui_client):
    client = gui_client(EraRuntime(features=[], functions=[]), era.router)
    assert client.get("/era/features").json() == {"features": []}
    assert client.get("/era/functions").json() == {"functions": []}


@pytest.mark.parametrize("runtime, path", [
    (None, "/era/current"), (None, "/era/features"), (None, "/era/functions"),
    (EraRuntime(charter=[]), "/era/current"),         # not a mapping: refused by the answer check
    (EraRuntime(features=[1, None]), "/era/features"),
    (EraRuntime(functions=["zscore"]), "/era/functions"),
])
def test_server_errors(gui_client, runtime, path):
    if runtime is not None and path == "/era/current":
        runtime.charter = None
    assert gui_client(runtime, era.router).get(path).status_code == 500


def test_a_server_configured_by_an_earlier_test_leaves_nothing_that_logs_into_a_closed_stream():
    """A server configured in the test process (uvicorn's default logging) gave
    uvicorn's loggers handlers over that test's captured stderr, closed after
    it: the 500s of test_server_errors were then logged into the closed file
    from the server thread ("--- Logging error ---")."""
    tests = pathlib.Path(__file__).resolve().parent.parent
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-s", "-n", "0", "-p", "no:cacheprovider",
         "local_runner/test_cli_local.py::test_serve_names_the_address_it_listens_on_as_a_url",
         "gui/test_era_routes.py::test_server_errors"],
        cwd=tests, capture_output=True, text=True, timeout=120, env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"})
    assert done.returncode == 0, done.stdout + done.stderr
    assert "8 passed" in done.stdout and "Logging error" not in done.stdout + done.stderr


def test_runtime_error_fails_that_request_only(gui_client):
    rt = EraRuntime(fail=1)
    client = gui_client(rt, era.router)
    # uvicorn drops a connection whose request raised: ask on a fresh one after it
    assert client.get("/era/features", headers={"Connection": "close"}).status_code == 500
    assert client.get("/era/features").json() == {"features": ["close", "volume"]}


def test_routes_and_descriptions():
    from fastapi import FastAPI

    app = FastAPI()
    app.include_router(era.router)
    paths = app.openapi()["paths"]
    assert list(paths) == ["/era/current", "/era/features", "/era/functions"]
    assert [list(item) for item in paths.values()] == [["get"]] * 3
    assert [item["get"]["description"] for item in paths.values()] == [
        "Return current era configuration.", "Return available features for the current era.",
        "Return available functions (rotations, filtrations, reductions)."]
    assert all(item["get"]["tags"] == ["era"] for item in paths.values())


def test_only_get(gui_client):
    client = gui_client(EraRuntime(), era.router)
    assert client.post("/era/current").status_code == 405


def test_every_getter_runs_off_the_event_loop(gui_client):
    on_loop = []

    class Watched(EraRuntime):
        def _get(self, value):
            try:
                asyncio.get_running_loop()
                on_loop.append(True)
            except RuntimeError:  # a worker thread: no loop runs here
                on_loop.append(False)
            return super()._get(value)

    client = gui_client(Watched(), era.router)
    for path in ("/era/current", "/era/features", "/era/functions"):
        assert client.get(path).status_code == 200
    assert on_loop == [False, False, False]
