"""What the installed package imports is what pip installs with it.

An import of a third-party module that only the test or dev extras bring in
works in the development tree and fails in a user's environment (the scoring
kit's universe-bundle fallback needed zstandard, which was test-only). Every
top-level module that the Python sources or the native modules import, at load
or inside a function, is the standard library's, the package's own, a runtime
dependency of pyproject.toml, or one of the optional imports listed here.
"""

from __future__ import annotations

import ast
import pathlib
import re
import sys
import tomllib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PYPROJECT = ROOT / "pyproject.toml"

pytestmark = pytest.mark.skipif(not PYPROJECT.is_file(), reason="needs the source tree")

# Import names whose distribution is named otherwise.
DISTRIBUTION_OF = {"yaml": "pyyaml", "psycopg2": "psycopg2-binary"}

# Imported but deliberately not installed with the package, and why.
OPTIONAL = {
    "httpcore": "httpx's own transport, installed with it",
    "Cython": "the release tooling's wheel compiler; its absence is kept as _CYTHON_IMPORT_ERROR",
}

NATIVE_IMPORT = re.compile(r'import\("([A-Za-z_][A-Za-z0-9_]*)[A-Za-z0-9_.]*"\)')


def _normalized(name: str) -> str:
    return re.sub(r"[-_.]+", "-", name).lower()


def declared_distributions() -> set[str]:
    deps = tomllib.loads(PYPROJECT.read_text())["project"]["dependencies"]
    return {_normalized(re.match(r"[A-Za-z0-9_.-]+", dep).group(0)) for dep in deps}


def python_imports() -> dict[str, str]:
    found = {}
    for path in sorted((ROOT / "python").rglob("*.py")):
        for node in ast.walk(ast.parse(path.read_text(), str(path))):
            if isinstance(node, ast.Import):
                names = [alias.name for alias in node.names]
            elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
                names = [node.module]
            else:
                continue
            for name in names:
                found.setdefault(name.split(".")[0], str(path.relative_to(ROOT)))
    return found


def native_imports() -> dict[str, str]:
    found = {}
    for path in sorted((ROOT / "src").rglob("*")):
        if path.suffix in (".cpp", ".hpp"):
            for top in NATIVE_IMPORT.findall(path.read_text(errors="replace")):
                found.setdefault(top, str(path.relative_to(ROOT)))
    return found


@pytest.mark.parametrize("source", [python_imports, native_imports], ids=["python", "native"])
def test_every_third_party_import_is_a_runtime_dependency(source):
    imports = source()
    assert "numpy" in imports  # the scan sees the imports at all
    declared = declared_distributions()
    missing = {
        top: where
        for top, where in imports.items()
        if top not in sys.stdlib_module_names
        and top != "tallowmere"
        and top not in OPTIONAL
        and _normalized(DISTRIBUTION_OF.get(top, top)) not in declared
    }
    assert not missing, f"imported but not a runtime dependency of pyproject.toml: {missing}"

