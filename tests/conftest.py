"""Shared fixtures: a real PostgreSQL server for the tests that need one."""

from __future__ import annotations

import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import uuid

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

# A shell without job control starts a background job with Ctrl-C ignored
# (`.ci/run &` in a script), and the interpreter then leaves it ignored, as
# do the children the tests start: every test of what Ctrl-C does failed.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

sys.path.insert(0, str(ROOT / "tests"))
import host_probes  # noqa: E402


@pytest.fixture(autouse=True)
def _fixed_host_resources(monkeypatch):
    """No test depends on the machine's free memory or cores (host_probes)."""
    host_probes.pin(monkeypatch.setattr)


@pytest.fixture(autouse=True)
def _uvicorn_logging_restored():
    """A server configured in the test process (uvicorn.Config with its default
    logging) gives uvicorn's loggers handlers over the test's captured stderr,
    which is closed after the test: a later test's server thread then logged
    its errors into the closed file. Their handlers and settings are put back."""
    import logging

    saved = [(lg, list(lg.handlers), lg.level, lg.propagate, lg.disabled)
             for lg in map(logging.getLogger, ("uvicorn", "uvicorn.error", "uvicorn.access", "uvicorn.asgi"))]
    yield
    for lg, handlers, level, propagate, disabled in saved:
        lg.handlers[:] = handlers
        lg.setLevel(level)
        lg.propagate, lg.disabled = propagate, disabled


@pytest.fixture(scope="session")
def pg_dsn():
    """DSN of a running PostgreSQL server (libpq keyword form).

    CI starts a private cluster and exports TALLOWMERE_TEST_PG_DSN. Locally the
    fixture starts one itself when PostgreSQL is installed; without a server the
    tests that need one are skipped, except under CI, where that is a failure.
    """
    dsn = os.environ.get("TALLOWMERE_TEST_PG_DSN")
    if dsn:
        yield dsn
        return
    script = ROOT / "tools" / "pg-test-cluster"
    tmp = tempfile.mkdtemp(prefix="tallowmere-pg-")
    try:
        out = subprocess.run([str(script), "start", tmp], check=True, capture_output=True,
                             text=True, timeout=120)
    except (OSError, subprocess.SubprocessError) as exc:
        shutil.rmtree(tmp, ignore_errors=True)
        if os.environ.get("CI"):
            pytest.fail(f"PostgreSQL could not be started: {exc}")
        pytest.skip(f"no PostgreSQL server available: {exc}")
    try:
        yield out.stdout.strip()
    finally:
        subprocess.run([str(script), "stop", tmp], check=False, timeout=60)
        shutil.rmtree(tmp, ignore_errors=True)


@pytest.fixture()
def pg_database(pg_dsn, request):
    """A fresh, empty database on the test server; dropped afterwards. Yields its DSN. Parametrized
    indirectly, the parameter is the rest of its CREATE DATABASE statement (a collation, say); a server
    that cannot make it skips the test."""
    import psycopg2

    options = getattr(request, "param", "")
    name = "t_" + uuid.uuid4().hex[:16]
    admin = psycopg2.connect(pg_dsn)
    admin.autocommit = True
    try:
        with admin.cursor() as cur:
            cur.execute(f'CREATE DATABASE "{name}" {options}')
    except psycopg2.Error as exc:
        admin.close()
        if not options:
            raise
        pytest.skip(f"the test server cannot make a database {options}: {exc}")
    base = " ".join(p for p in pg_dsn.split() if not p.startswith("dbname="))
    try:
        yield f"{base} dbname={name}"
    finally:
        with admin.cursor() as cur:
            cur.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
        admin.close()


@pytest.fixture()
def isolated():
    """Runs Python source in a child interpreter that imports the package under
    test, for cases that may crash the process (stack exhaustion, memory
    errors): the child's death is a failed test, not a dead test run. Returns
    the completed process; stdout and stderr are text."""
    import sys
    import textwrap

    import tallowmere

    package_root = str(pathlib.Path(tallowmere.__file__).resolve().parent.parent)

    def run(source: str, timeout: float = 120):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
        return subprocess.run([sys.executable, "-c", textwrap.dedent(source)], capture_output=True,
                              text=True, timeout=timeout, env=env, cwd=tempfile.gettempdir())

    return run


@pytest.fixture()
def load_outcome(isolated):
    """How importing `module` ends in a child interpreter after `prepare` (source run first, with `Broken(name)`
    at hand: a meta path finder under which importing `name` raises RuntimeError(broken)): "loaded", or the
    error's class name and message."""

    def run(module: str, prepare: str, broken: str = "broken") -> str:
        proc = isolated(f"""
import sys

class Broken:
    def __init__(self, name):
        self.name = name
    def find_spec(self, name, path, target=None):
        if name == self.name:
            raise RuntimeError({broken!r})

{prepare}
try:
    import {module}
    print("loaded")
except Exception as exc:
    print(type(exc).__name__, exc)
""")
        assert proc.returncode == 0, proc.stderr
        return proc.stdout.strip()

    return run


import native_kit  # noqa: E402

# Per test file: tens of thousands of items share a few hundred files.
_native_files: dict = {}


def is_native(item) -> bool:
    key = str(item.fspath)
    found = _native_files.get(key)
    if found is None:
        found = _native_files[key] = native_kit.is_native_file(pathlib.Path(key).resolve())
    return found


def pytest_configure(config):
    config.addinivalue_line("markers", "native: a native operator, kernel, state, evaluator or hardening test; "
                                       "tools/sanitize runs these on its ASan + UBSan build")


def pytest_collection_modifyitems(config, items):
    """Marks the native tests. Under tools/sanitize, tests that cap the
    process's address space are skipped: AddressSanitizer reserves terabytes
    of shadow memory and ends the process on a failed allocation instead of
    raising MemoryError. So are the children ended at exit inside native code."""
    for item in items:
        if is_native(item):
            item.add_marker(pytest.mark.native)
    if not os.environ.get("TALLOWMERE_SANITIZE"):
        return
    import inspect

    # Per function: the rows of one parametrized test share it.
    sources: dict = {}
    for item in items:
        function = getattr(item, "function", None)
        if function is None:
            continue
        try:
            source = sources[function]
        except KeyError:
            try:
                source = inspect.getsource(function)
            except (OSError, TypeError):
                source = ""
            sources[function] = source
        except TypeError:  # an unhashable callable
            try:
                source = inspect.getsource(function)
            except (OSError, TypeError):
                continue
        if "RLIMIT_AS" in source:
            item.add_marker(pytest.mark.skip(reason="caps the address space, which AddressSanitizer cannot run under"))
        elif "exit_outcomes(" in source:
            # The interpreter ends those children's daemon threads by a forced
            # unwind, a stack unwind whose frames AddressSanitizer reports as
            # overflows it cannot follow; the ordinary build runs them.
            item.add_marker(pytest.mark.skip(reason="ends daemon threads by a forced unwind, which AddressSanitizer "
                                                    "does not follow"))
