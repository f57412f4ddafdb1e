"""The OS refusing threads: `Thread.start` raising as CPython does when no
thread can be made; a first import held while a second thread runs on."""

from __future__ import annotations

import threading
from typing import Callable, Optional

REFUSAL = "can't start new thread"


def refuse_threads(monkeypatch, refused: Optional[Callable[[str], bool]] = None) -> Callable:
    """Make `Thread.start` raise RuntimeError(REFUSAL) for the threads whose name `refused` accepts (all
    threads without it); the others start as ever. Returns the real `Thread.start`, to set back."""
    real_start = threading.Thread.start

    def start(thread):
        if refused is None or refused(thread.name):
            raise RuntimeError(REFUSAL)
        return real_start(thread)

    monkeypatch.setattr(threading.Thread, "start", start)
    return real_start


# The opening of a child script (fresh interpreter) whose first import of
# `decimal` waits, the interpreter lock given up, until the script sets
# `second_running`: what a second thread finds while a first use imports.
HELD_DECIMAL_IMPORT = r"""
import importlib.abc, sys, threading

assert "decimal" not in sys.modules
entered, second_running = threading.Event(), threading.Event()

class HeldImport(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name == "decimal" and not entered.is_set():
            entered.set()
            second_running.wait(60)  # the first use holds its import here, the lock given up
        return None

sys.meta_path.insert(0, HeldImport())
"""
