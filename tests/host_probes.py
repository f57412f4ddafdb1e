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


class BoundedReads:
    """A file whose reads must name a size."""

    def __init__(self, f):
        self._f = f

    def read(self, size=-1):
        if size is None or size < 0:
            raise AssertionError("the seed was read without a bound")
        return self._f.read(size)

    def __getattr__(self, name):
        return getattr(self._f, name)


def unbounded_seed_at(path, kind: str, size: int, monkeypatch) -> None:
    """`path` made a sparse file of `size` bytes, a link to /dev/zero or a FIFO,
    with every open() of the process giving files that refuse a read without
    a bound (the seed was read whole)."""
    import builtins

    if kind == "sparse":
        path.write_bytes(b"")
        os.truncate(path, size)  # no space taken
    elif kind == "device":
        path.symlink_to("/dev/zero")
    else:
        os.mkfifo(path)
    real_open = builtins.open
    monkeypatch.setattr(builtins, "open", lambda *a, **k: BoundedReads(real_open(*a, **k)))
