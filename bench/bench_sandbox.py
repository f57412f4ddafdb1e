"""The template sandbox's cost outside the sandbox: once installed, every
`open` (and `sqlite3.connect`) of the process passes through a guard that
tests the calling thread under a lock. Measured as open/close of a small
file and as an in-memory SQLite connect/close, with the built-in entry point
and with the guard bound in its place, interleaved, after a warm-up round
(medians of the rounds).

    PYTHONPATH=python python bench/bench_sandbox.py
"""

from __future__ import annotations

import builtins
import os
import sqlite3
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from _interleave import medians  # noqa: E402

import tallowmere.quest_blueprints as qb  # noqa: E402

CALLS = 20000


def opener(path, bound):
    def run():
        builtins.open = bound
        try:
            for _ in range(CALLS):
                open(path, "rb").close()
        finally:
            builtins.open = qb._sandboxed_open
    return run


def connector(bound):
    def run():
        sqlite3.connect = bound
        try:
            for _ in range(CALLS // 4):
                sqlite3.connect(":memory:").close()
        finally:
            sqlite3.connect = qb._sandboxed_sqlite_connect
    return run


def main():
    with qb._template_sandbox():
        pass  # installs the guards, as a search's first template call does
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "small.txt")
        with open(path, "wb") as fh:
            fh.write(b"x" * 64)
        t = medians({
            "open plain": opener(path, qb._original_open),
            "open guarded": opener(path, qb._sandboxed_open),
            "connect plain": connector(qb._original_sqlite_connect),
            "connect guarded": connector(qb._sandboxed_sqlite_connect),
        }, rounds=9)
    print("| call | plain, us | guarded, us | added |")
    print("|---|---:|---:|---:|")
    for name, n in (("open + close of a 64-byte file", CALLS), ("sqlite3.connect(':memory:') + close", CALLS // 4)):
        key = "open" if name.startswith("open") else "connect"
        plain, guarded = t[key + " plain"] / n * 1e6, t[key + " guarded"] / n * 1e6
        print(f"| {name} | {plain:.2f} | {guarded:.2f} | {100 * (guarded / plain - 1):+.1f} % |")


if __name__ == "__main__":
    main()
