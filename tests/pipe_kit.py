"""A call that reads a path where a pipe stands: run on a thread, so a call
that opens the pipe and waits for a writer fails the test instead of holding
it (the pipe is then given a writer, so the thread ends). And a child whose
stdout pipe is full, its reader reading no more."""

from __future__ import annotations

import contextlib
import os
import pathlib
import threading
import time


def error_at_a_pipe(fifo, call, timeout=30.0):
    """What `call()` raised (None when it returned); fails the test when it
    was still waiting for a writer after `timeout` seconds."""
    outcome = []

    def run():
        try:
            call()
            outcome.append(None)
        except Exception as exc:  # the caller judges the error
            outcome.append(exc)

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(timeout)
    if worker.is_alive():
        os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        worker.join(timeout)
        raise AssertionError(f"the call waited for a writer of {fifo}")
    return outcome[0]


def fill_stdout_pipe(pid: int) -> int:
    """Fills the pipe that is the stdout of `pid` to its last byte; returns
    the descriptor that wrote (close it once the child has ended)."""
    fd = os.open(f"/proc/{pid}/fd/1", os.O_WRONLY | os.O_NONBLOCK)
    for chunk in (4096, 1):  # the last page's rest takes only what fits in it
        with contextlib.suppress(BlockingIOError):
            while True:
                os.write(fd, b"-" * chunk)
    return fd


def end_child(proc, filler) -> None:
    """Kill and reap `proc`, then close the descriptor that filled its pipe (None: none did)."""
    proc.kill()
    proc.wait()
    if filler is not None:
        os.close(filler)


def blocked_writing(pid: int, timeout: float = 60) -> bool:
    """Whether the main thread of `pid` waits in a write into a full pipe, within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            where = pathlib.Path(f"/proc/{pid}/wchan").read_text()
        except OSError:
            return False
        if where.endswith("pipe_write"):  # anon_pipe_write in newer kernels
            return True
        time.sleep(0.05)
    return False
