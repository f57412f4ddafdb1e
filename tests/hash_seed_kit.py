"""The same program in child interpreters that hash strings differently
(PYTHONHASHSEED 0, 1 and random): what must not depend on a set's or a
hash's order is compared across them. The children import this checkout's
package and this kit (`dump`)."""

from __future__ import annotations

import dataclasses
import enum
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap

SEEDS = ("0", "1", "random")
TESTS = str(pathlib.Path(__file__).resolve().parent)


def outputs(source: str, seeds=SEEDS, timeout: float = 120) -> list:
    """stdout of `source` run once under each hash seed; a failed child fails the test."""
    import tallowmere

    root = str(pathlib.Path(tallowmere.__file__).resolve().parent.parent)
    found = []
    for seed in seeds:
        env = dict(os.environ, PYTHONHASHSEED=seed)
        env["PYTHONPATH"] = os.pathsep.join(p for p in (root, TESTS, env.get("PYTHONPATH")) if p)
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(source)], capture_output=True, text=True,
                              timeout=timeout, env=env, cwd=tempfile.gettempdir())
        assert done.returncode == 0, f"PYTHONHASHSEED={seed}:\n{done.stderr}"
        found.append(done.stdout)
    return found


def plain(value):
    """JSON-ready: records and mappings as ordered pairs, sets as sorted lists
    (a set's own order is not compared), floats by repr."""
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return [[f.name, plain(getattr(value, f.name))] for f in dataclasses.fields(value)]
    if isinstance(value, enum.Enum):
        return repr(value)
    if isinstance(value, (set, frozenset)):
        return sorted(plain(v) for v in value)
    if isinstance(value, dict):
        return [[plain(k), plain(v)] for k, v in value.items()]
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, float):
        return repr(value)
    return value


def dump(label: str, value) -> None:
    print(label, json.dumps(plain(value)))
