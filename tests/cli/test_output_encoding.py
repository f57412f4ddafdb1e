"""Commands whose stdout cannot encode every character of a line
(PYTHONIOENCODING=ascii, a Latin-1 locale) and which print a name holding one."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

import tallowmere


def run_cli(args, home, encoding):
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(tallowmere.__file__)))
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONUNBUFFERED", "TALLOWMERE_DB_URL")}
    env.update(HOME=str(home), PYTHONIOENCODING=encoding,
               PYTHONPATH=os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p))
    return subprocess.run([sys.executable, "-m", "tallowmere.cli", *args], stdin=subprocess.DEVNULL,
                          capture_output=True, env=env, timeout=120)


def a_search_dir_that_fails_at_once(d: str) -> None:
    # A stand-in submissions file that is no database ends the job right after its first line.
    os.makedirs(d)
    with open(os.path.join(d, "standin-submissions.db"), "wb") as fh:
        fh.write(b"not a database")


@pytest.mark.parametrize("encoding", ["ascii", "latin-1"])
@pytest.mark.parametrize("command, prepare, code, first_line", [
    (["db", "migrate", "--from", "{d}/missing.db", "--to", "dbname=x"], None, 1,
     "Migrating {d}/missing.db -> dbname=x"),
    (["local", "search", "--seconds", "1", "--data-dir", "{d}"], a_search_dir_that_fails_at_once, 1,
     "tallowmere local search: 1 s on 2 worker(s); data directory {d}"),
], ids=["db-migrate", "local-search"])
def test_a_character_stdout_cannot_encode_is_printed_escaped(tmp_path, encoding, command, prepare, code, first_line):
    d = os.path.join(os.fspath(tmp_path), "r\u00e9sum\u00e9-\u20ac")
    if prepare is not None:
        prepare(d)
    done = run_cli([arg.format(d=d) for arg in command], tmp_path, encoding)
    err = done.stderr.decode(encoding, "replace")
    assert b"Traceback" not in done.stderr, err
    assert done.returncode == code, err
    shown = d.encode(encoding, "backslashreplace").decode(encoding)
    assert done.stdout.decode(encoding).splitlines()[0] == first_line.format(d=shown)
