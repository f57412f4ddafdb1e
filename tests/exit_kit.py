"""A program that ends while daemon threads are inside native code that gave up the interpreter lock.

CPython 3.12 ends such a thread with a forced unwind once it takes the lock back during finalization;
from a lock-release scope that cannot unwind this ended the process ("terminate called without an
active exception"). `exit_outcomes` runs a child in which `threads` daemon threads each build their
state with `make()` and call `step(state)` for good, and whose main thread returns once every thread
has made its first step and is in the loop."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

_MAIN = """
import threading

inside = threading.Barrier({threads} + 1)


def work():
    try:
        state = make()
        step(state)
    except BaseException:
        inside.abort()  # the main thread's wait fails rather than waits for good
        raise
    inside.wait()
    while True:
        step(state)


for _ in range({threads}):
    threading.Thread(target=work, daemon=True).start()
inside.wait()
"""


def exit_outcomes(setup: str, runs: int = 3, threads: int = 2) -> list[tuple[int, str]]:
    """(exit status, stderr) of `runs` such children; `setup` defines make() and step(state)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    script = textwrap.dedent(setup) + _MAIN.format(threads=threads)
    return [tuple(getattr(subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                                         env=env, timeout=120), k) for k in ("returncode", "stderr"))
            for _ in range(runs)]
