"""A call that reads a path where a pipe stands: run on a thread, so a call
that opens the pipe and waits for a writer fails the test instead of holding
it (the pipe is then given a writer, so the thread ends)."""

from __future__ import annotations

import os
import threading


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
