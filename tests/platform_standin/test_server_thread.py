"""The stand-in's server threads: how a server that ends by an error is reported."""

from __future__ import annotations

import threading

from tallowmere._platform_standin.server import _ServerThread


async def _empty_app(scope, receive, send):
    if scope["type"] == "http":
        await send({"type": "http.response.start", "status": 204, "headers": []})
        await send({"type": "http.response.body", "body": b""})


def test_a_server_that_fails_after_it_started_is_reported_by_threading(monkeypatch):
    # The start's wait had returned: kept for it alone, the error went unseen.
    seen = []
    monkeypatch.setattr(threading, "excepthook", seen.append)
    server = _ServerThread(_empty_app, "127.0.0.1")

    async def failing_shutdown(sockets=None):
        raise RuntimeError("shutdown failed")

    server.server.shutdown = failing_shutdown
    server.begin()
    try:
        server.wait_started()
    finally:
        server.signal_exit()
        server.join()
    assert not server.thread.is_alive()
    assert [(type(a.exc_value), str(a.exc_value), a.thread.name) for a in seen] == [
        (RuntimeError, "shutdown failed", f"standin-{server.port}")]
