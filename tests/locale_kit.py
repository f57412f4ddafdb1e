"""Child interpreters under a locale whose decimal point is a comma (de_DE),
whose case mapping of "i" and "I" is not ASCII's (tr_TR), or under another
time zone. The host may have no such locale installed, so
one is compiled into a private directory that LOCPATH names; the test
process's own locale and zone are never changed."""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

COMMA_LOCALE = "de_DE.UTF-8"
LATIN1_LOCALE = "de_DE.ISO-8859-1"
TURKISH_LOCALE = "tr_TR.UTF-8"


def _locale_dir(base: pathlib.Path, name: str, charmap: str) -> pathlib.Path:
    target = base / "locales"
    if (target / name).is_dir():
        return target
    localedef = shutil.which("localedef")
    if localedef is None:
        pytest.skip(f"localedef is not available to build {name}")
    target.mkdir(parents=True, exist_ok=True)
    done = subprocess.run([localedef, "-i", name.split(".")[0], "-f", charmap, str(target / name)],
                          capture_output=True, text=True, env={**os.environ, "LOCPATH": str(target)})
    if not (target / name).is_dir():
        pytest.skip(f"cannot build {name}: {done.stderr.strip()}")
    return target


def comma_locale_dir(base: pathlib.Path) -> pathlib.Path:
    """A directory holding COMMA_LOCALE, for LOCPATH; skips when none can be made."""
    return _locale_dir(base, COMMA_LOCALE, "UTF-8")


def latin1_locale_dir(base: pathlib.Path) -> pathlib.Path:
    """A directory holding LATIN1_LOCALE (text encoded as ISO-8859-1), for LOCPATH."""
    return _locale_dir(base, LATIN1_LOCALE, "ISO-8859-1")


def turkish_locale_dir(base: pathlib.Path) -> pathlib.Path:
    """A directory holding TURKISH_LOCALE, for LOCPATH: there the C library's
    toupper('i') is 'i' and tolower('I') is 'I'."""
    return _locale_dir(base, TURKISH_LOCALE, "UTF-8")


def run_child(source: str, *, locpath: pathlib.Path | None = None, tz: str | None = None,
              cwd: pathlib.Path | None = None, timeout: float = 120,
              extra_env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    """Runs `source` in a child interpreter that imports this checkout's package.
    The source sets the locale itself (setlocale), as a user program does."""
    import tallowmere

    package_root = str(pathlib.Path(tallowmere.__file__).resolve().parent.parent)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    if locpath is not None:
        env["LOCPATH"] = str(locpath)
    if tz is not None:
        env["TZ"] = tz
    env.update(extra_env or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(source)], capture_output=True, text=True,
                          timeout=timeout, env=env, cwd=str(cwd) if cwd else None)
