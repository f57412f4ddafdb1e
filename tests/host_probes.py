"""The host as every test sees it: fixed free memory and a fixed number of
cores, so that no test passes or fails with the machine it runs on (the
search refuses to start below 4 GB free, clamps its threads to the cores, and
the batch plan sizes itself by both).

In the test process the autouse fixture of tests/conftest.py pins the probes;
a child interpreter that runs library code gets the same pins from the
sitecustomize in CHILD_SITE, put on its PYTHONPATH with `child_pythonpath`.
Tests of the probes themselves replace them again, as they always did."""

from __future__ import annotations

import os
import pathlib
import types

MEMORY_TOTAL = 32 << 30
MEMORY_AVAILABLE = 16 << 30
CPU_COUNT = 4
CHILD_SITE = str(pathlib.Path(__file__).resolve().parent / "host_probes_site")


def virtual_memory():
    used = MEMORY_TOTAL - MEMORY_AVAILABLE
    return types.SimpleNamespace(total=MEMORY_TOTAL, available=MEMORY_AVAILABLE, free=MEMORY_AVAILABLE, used=used,
                                 percent=round(100.0 * used / MEMORY_TOTAL, 1))


def pin(setattr) -> None:
    """Pin the probes with `setattr(target, name, value)` (monkeypatch.setattr, or the builtin in a child)."""
    setattr(os, "cpu_count", lambda: CPU_COUNT)
    try:
        import psutil
    except ImportError:  # the memory check then skips itself
        return
    setattr(psutil, "virtual_memory", virtual_memory)


def child_pythonpath(env: dict) -> dict:
    """env with CHILD_SITE first on PYTHONPATH."""
    env["PYTHONPATH"] = os.pathsep.join(p for p in (CHILD_SITE, env.get("PYTHONPATH")) if p)
    return env
