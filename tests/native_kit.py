"""Which tests are the native ones: what tools/sanitize runs again on its
instrumented build. Every test in these areas, every test in a *hardening* or
*fuzz* file, and any test marked `native` (pytestmark = pytest.mark.native)
elsewhere.

Run as a script, it prints the test files and areas that hold native tests,
so the sanitized run collects those alone rather than the whole suite (each
of its workers collects what it is given)."""

from __future__ import annotations

import pathlib
import re
import sys

NATIVE_AREAS = frozenset({"filtrations", "functions", "onsite_reshapers", "reductions", "roster_veil", "rotations",
                          "simulator_engine"})
TESTS = pathlib.Path(__file__).resolve().parent
_MARKED = re.compile(rb"\bmark\.native\b")


def is_native_file(path: pathlib.Path) -> bool:
    try:
        area = path.relative_to(TESTS).parts[0]
    except ValueError:
        return False
    return area in NATIVE_AREAS or "hardening" in path.name or "fuzz" in path.name


def native_paths() -> list:
    """The areas, then every other test file with a native test in it."""
    paths = [TESTS / area for area in sorted(NATIVE_AREAS) if (TESTS / area).is_dir()]
    # Both names pytest collects as test files by default.
    for path in sorted(set(TESTS.rglob("test_*.py")) | set(TESTS.rglob("*_test.py"))):
        if path.relative_to(TESTS).parts[0] in NATIVE_AREAS:
            continue
        if is_native_file(path) or _MARKED.search(path.read_bytes()):
            paths.append(path)
    return paths


if __name__ == "__main__":
    sys.stdout.write("".join(f"{p}\n" for p in native_paths()))
