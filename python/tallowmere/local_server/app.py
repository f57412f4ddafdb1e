"""The local server application: what ``tallowmere serve`` runs on 127.0.0.1.

It answers ``GET /healthz`` (the supervisor's readiness probe), mounts the GUI
routers (``/backtest/...`` and ``/era/...``) and keeps a ``GuiRuntime`` over
the data directory as ``app.state.runtime``.

Fixture simulation mode: with ``TALLOWMERE_LOCAL_SERVER_E2E_SIMULATION`` set to
"1", "true", "yes" or "on", every backtest is answered by
``tallowmere.local_server.trial_seeder.rehearse_alpha`` (one fixed, passing
result). The mode is refused unless the signal service is a loopback HTTP URL
(``TALLOWMERE_SIGNAL_SERVICE_URL``) and fixture bearer authentication is on
(``TALLOWMERE_LOCAL_SERVER_FIXTURE_AUTH`` = "1"): a fixture result must never
be mistaken for a real one by a real service.
"""

from __future__ import annotations

import ipaddress
import os
import urllib.parse
from typing import Any, Optional

E2E_SIMULATION_ENV = "TALLOWMERE_LOCAL_SERVER_E2E_SIMULATION"
SIGNAL_SERVICE_URL_ENV = "TALLOWMERE_SIGNAL_SERVICE_URL"
FIXTURE_AUTH_ENV = "TALLOWMERE_LOCAL_SERVER_FIXTURE_AUTH"
# The pool fixture jobs are judged against when the data directory holds no era.
FIXTURE_SIGNAL_POOL_ID = "fixture_signal_pool"
_TRUE = ("1", "true", "yes", "on")


def _enabled(name: str) -> bool:
    return os.environ.get(name, "").strip().lower() in _TRUE


def is_loopback_host(host: str) -> bool:
    """"localhost" or a loopback address (127.0.0.0/8, ::1)."""
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _loopback_http_url(url: str) -> bool:
    parts = urllib.parse.urlsplit(url)
    return parts.scheme == "http" and bool(parts.hostname) and is_loopback_host(parts.hostname)


def fixture_simulation_enabled() -> bool:
    """Whether the fixture mode is asked for; RuntimeError when asked for where it may not run."""
    if not _enabled(E2E_SIMULATION_ENV):
        return False
    url = os.environ.get(SIGNAL_SERVICE_URL_ENV, "")
    if not _loopback_http_url(url):
        raise RuntimeError(f"{E2E_SIMULATION_ENV} needs {SIGNAL_SERVICE_URL_ENV} to be a loopback http:// URL, "
                           f"got {url!r}")
    if not _enabled(FIXTURE_AUTH_ENV):
        raise RuntimeError(f"{E2E_SIMULATION_ENV} needs fixture bearer authentication ({FIXTURE_AUTH_ENV}=1)")
    return True


def create_app(data_dir: Optional[os.PathLike | str] = None, *, runtime: Any = None):
    """The local server application over `data_dir`; `runtime` replaces its GuiRuntime."""
    from fastapi import FastAPI

    from tallowmere.gui.routers import backtest, era
    from tallowmere.gui.runtime import GuiRuntime

    if runtime is None:
        if fixture_simulation_enabled():
            from tallowmere.local_server import trial_seeder
            runtime = GuiRuntime(data_dir=data_dir, simulate=trial_seeder.rehearse_alpha,
                                 signal_pool_id=FIXTURE_SIGNAL_POOL_ID)
        else:
            runtime = GuiRuntime(data_dir=data_dir)
    app = FastAPI(title="tallowmere-local-server")
    app.state.runtime = runtime
    app.state.data_dir = None if data_dir is None else os.fspath(data_dir)

    def healthz() -> dict:
        """Local server health."""
        return {"ok": True}

    app.add_api_route("/healthz", healthz, methods=["GET"])
    app.include_router(backtest.router)
    app.include_router(era.router)
    return app
