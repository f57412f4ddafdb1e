"""Fixtures for the local support modules and the callbacks registry.

`as_nobody` runs a function in a forked child that has dropped to the
unprivileged uid "nobody": CI runs as root, which ignores permission bits,
so cases that need a refused mode change or an unwritable directory run
there. The child inherits the loaded interpreter, so it never imports from
directories nobody may not read. `shared_dir` is a temporary directory that
nobody may enter. `webhook_server` is a real FastAPI app served by uvicorn on
a free loopback port.
"""

from __future__ import annotations

# Loaded before any fork: the child may not be able to read the library.
import collections.abc  # noqa: F401
import ipaddress  # noqa: F401
import json  # noqa: F401
import logging  # noqa: F401
import os
import pathlib
import shutil
import socket
import sys
import subprocess  # noqa: F401
import tempfile
import threading
import time
import urllib.parse  # noqa: F401
import uuid  # noqa: F401

import pytest
from fastapi import FastAPI, Request, Response

import tallowmere._onsite_mode_guard  # noqa: F401
import tallowmere._wire_shield  # noqa: F401
import tallowmere.callbacks  # noqa: F401


sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from child_kit import nobody_ids as _nobody, run_in_child as _run_in_child  # noqa: E402,F401


@pytest.fixture
def as_nobody():
    """Call `as_nobody(fn, *args, prepare=None, **kwargs)`: fn's result, or its exception re-raised here."""
    if os.geteuid() != 0:
        pytest.skip("dropping to another uid needs root (CI runs as root)")
    return lambda fn, *args, prepare=None, **kw: _run_in_child(fn, *args, prepare=prepare, drop=True, **kw)


@pytest.fixture
def in_child():
    """Call `in_child(fn, *args, prepare=None)` in a forked child of the same user."""
    return lambda fn, *args, prepare=None, **kw: _run_in_child(fn, *args, prepare=prepare, drop=False, **kw)


@pytest.fixture
def umask():
    """Set the process umask for one test: `umask(0o077)`; restored afterwards."""
    old = os.umask(0o022)
    os.umask(old)
    yield lambda value: os.umask(value)
    os.umask(old)


@pytest.fixture
def shared_dir():
    """A fresh directory under the system temp dir that nobody may enter (0755)."""
    path = pathlib.Path(tempfile.mkdtemp(prefix="tallowmere-shared-"))
    path.chmod(0o755)
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def mode():
    return lambda p: os.stat(p, follow_symlinks=False).st_mode & 0o7777


# ------------------------------------------------------------------ webhooks

class WebhookServer:
    def __init__(self):
        self.requests: list[dict] = []
        app = FastAPI()

        @app.post("/hook")
        async def hook(request: Request):
            raw = await request.body()
            self.requests.append({"headers": dict(request.headers), "raw": raw, "path": request.url.path})
            return {"ok": True}

        @app.post("/fail")
        async def fail(request: Request):
            self.requests.append({"headers": dict(request.headers), "raw": await request.body(),
                                  "path": request.url.path})
            return Response(status_code=503)

        @app.post("/second-fails")
        async def second_fails(request: Request):
            self.requests.append({"headers": dict(request.headers), "raw": await request.body(),
                                  "path": request.url.path})
            calls = sum(1 for r in self.requests if r["path"] == "/second-fails")
            return Response(status_code=500 if calls == 2 else 200)

        import uvicorn

        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", 0))
        self.port = self._sock.getsockname()[1]
        self._server = uvicorn.Server(uvicorn.Config(app, log_level="warning", lifespan="off"))
        self._thread = threading.Thread(target=self._server.run, kwargs={"sockets": [self._sock]},
                                        daemon=True)

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def start(self):
        self._thread.start()
        deadline = time.monotonic() + 10
        while not self._server.started:
            if time.monotonic() > deadline:
                raise RuntimeError("webhook server did not start")
            time.sleep(0.01)

    def stop(self):
        self._server.should_exit = True
        self._thread.join(timeout=10)
        self._sock.close()


@pytest.fixture(scope="module")
def webhook_server():
    server = WebhookServer()
    server.start()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture
def webhook(webhook_server):
    webhook_server.requests.clear()
    return webhook_server
