"""The OS refusing threads: `Thread.start` raising as CPython does when no thread can be made."""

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
