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


def test_a_server_that_could_not_start_ends_with_its_error_and_drops_its_frames():
    # What the failed start held (a half-made event loop) went only at
    # interpreter exit, its noise after the start's error; and a cause chain
    # set by hand that loops kept the thread walking it for ever.
    import errno
    import weakref

    import pytest

    server = _ServerThread(_empty_app, "127.0.0.1")
    held = []

    def run(sockets=None):
        loop = type("HalfMadeLoop", (), {})()
        held.append(weakref.ref(loop))
        first, second = OSError(errno.EMFILE, "Too many open files"), RuntimeError("behind it")
        first.__cause__, second.__cause__ = second, first
        raise first

    server.server.run = run
    server.begin()
    try:
        with pytest.raises(RuntimeError, match=r"did not start: OSError: \[Errno 24\] Too many open files$"):
            server.wait_started()
    finally:
        server.join()
    assert not server.thread.is_alive()
    assert held[0]() is None
