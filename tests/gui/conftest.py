"""Fixtures of the GUI tests: the routers served over real loopback HTTP."""

import pathlib
import sys

import httpx
import pytest
from fastapi import FastAPI

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from web_kit import serving  # noqa: E402


@pytest.fixture()
def gui_client():
    """gui_client(runtime, *routers) -> an httpx client of an app that mounts
    the routers and keeps `runtime` as app.state.runtime (none: no runtime)."""
    from tallowmere.gui.routers import backtest, era

    stack = []

    def make(runtime, *routers):
        app = FastAPI()
        if runtime is not None:
            app.state.runtime = runtime
        for r in routers or (backtest.router, era.router):
            app.include_router(r)

        def healthz():
            return {"ok": True}

        app.add_api_route("/healthz", healthz, methods=["GET"])
        ctx = serving(app)
        url = ctx.__enter__()
        client = httpx.Client(base_url=url, trust_env=False, timeout=30)
        stack.append((ctx, client))
        client.app = app
        return client

    yield make
    for ctx, client in reversed(stack):
        client.close()
        ctx.__exit__(None, None, None)
