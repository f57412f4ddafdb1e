"""Where the local runner listens and keeps its files.

The supervisor listens on ``SUPERVISOR_HOST``:``SUPERVISOR_PORT`` and starts the
local simulation server on 127.0.0.1:``SIMULATION_PORT``. Both ports may be moved
with ``TALLOWMERE_LOCAL_RUNNER_SUPERVISOR_PORT`` and
``TALLOWMERE_LOCAL_RUNNER_SIMULATION_PORT`` (read once, when this module loads,
since the supervisor copies them at its own load).

The simulation child's pid and log files live in ``local_runner/`` of the data
directory (mode 0700): ``serve.pid`` and ``serve.log``.
"""

from __future__ import annotations

import os
import pathlib

SUPERVISOR_HOST = "127.0.0.1"


def _port(env: str, default: int) -> int:
    raw = os.environ.get(env, "").strip()
    if not raw:
        return default
    try:
        port = int(raw)
    except ValueError:
        raise ValueError(f"{env} must be a TCP port number, got {raw!r}") from None
    if not 0 < port < 65536:
        raise ValueError(f"{env} must be a TCP port number, got {raw!r}")
    return port


SUPERVISOR_PORT_ENV = "TALLOWMERE_LOCAL_RUNNER_SUPERVISOR_PORT"
SIMULATION_PORT_ENV = "TALLOWMERE_LOCAL_RUNNER_SIMULATION_PORT"
DEFAULT_SUPERVISOR_PORT = 17319
DEFAULT_SIMULATION_PORT = 17320
SUPERVISOR_PORT = _port(SUPERVISOR_PORT_ENV, DEFAULT_SUPERVISOR_PORT)
SIMULATION_PORT = _port(SIMULATION_PORT_ENV, DEFAULT_SIMULATION_PORT)

LOCAL_RUNNER_DIRNAME = "local_runner"
SERVE_PID_FILENAME = "serve.pid"
SERVE_LOG_FILENAME = "serve.log"


def default_data_dir() -> pathlib.Path:
    """The default data directory, ``~/.tallowmere``."""
    return pathlib.Path.home() / ".tallowmere"


def local_runner_dir(data_dir: os.PathLike | str) -> pathlib.Path:
    return pathlib.Path(data_dir) / LOCAL_RUNNER_DIRNAME


def ensure_local_runner_dir(data_dir: os.PathLike | str) -> pathlib.Path:
    """Create the local runner's directory (0700) when missing and return it.

    An existing directory keeps its mode: it may have been shared on purpose.
    """
    path = local_runner_dir(data_dir)
    path.mkdir(mode=0o700, parents=True, exist_ok=True)
    return path


def serve_pid_path(data_dir: os.PathLike | str) -> pathlib.Path:
    return local_runner_dir(data_dir) / SERVE_PID_FILENAME


def serve_log_path(data_dir: os.PathLike | str) -> pathlib.Path:
    return local_runner_dir(data_dir) / SERVE_LOG_FILENAME
