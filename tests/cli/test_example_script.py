"""examples/run_local_search.sh: it installs into the environment tools/install-venv makes and runs the
search where it was started. The install is a stand-in here that makes the environment's console script,
which records how it was run."""

from __future__ import annotations

import json
import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

# install-venv's contract: it runs from the tree's root and makes ${VENV:-.venv} there.
INSTALL_VENV = """#!/usr/bin/env bash
set -euo pipefail
cd "$(dirname "$0")/.."
venv="${VENV:-.venv}"
mkdir -p "$venv/bin"
cat > "$venv/bin/tallowmere" <<'SCRIPT'
#!/usr/bin/env bash
python3 -c 'import json, os, sys; print(json.dumps({"script": sys.argv[1], "cwd": os.getcwd(), "argv": sys.argv[2:]}))' "$0" "$@"
SCRIPT
chmod +x "$venv/bin/tallowmere"
"""


@pytest.fixture
def tree(tmp_path):
    src = tmp_path / "src"
    (src / "examples").mkdir(parents=True)
    (src / "tools").mkdir()
    shutil.copy(ROOT / "examples" / "run_local_search.sh", src / "examples")
    (src / "tools" / "install-venv").write_text(INSTALL_VENV)
    (src / "tools" / "install-venv").chmod(0o755)
    work = tmp_path / "work"
    work.mkdir()
    return src, work


@pytest.mark.parametrize("venv, made", [
    (None, "src/.venv"),
    ("other-env", "src/other-env"),  # relative to the tree, as install-venv takes it
    ("{tmp}/abs-env", "abs-env"),
], ids=["default", "relative VENV", "absolute VENV"])
def test_the_example_runs_the_search_of_the_environment_it_installed_where_it_was_started(tree, tmp_path, venv,
                                                                                         made):
    """A VENV that install-venv installed into was ignored (the script ran .venv's console script, missing or
    stale), and the search ran in the source tree, so a relative --data-dir named a directory there."""
    src, work = tree
    env = {k: v for k, v in os.environ.items() if k != "VENV"}
    if venv is not None:
        env["VENV"] = venv.format(tmp=tmp_path)
    out = subprocess.run(["bash", str(src / "examples" / "run_local_search.sh"), "--data-dir", "mine",
                          "--seconds", "5"], cwd=work, env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    ran = json.loads(out.stdout.splitlines()[-1])
    assert ran == {"script": str(tmp_path / made / "bin" / "tallowmere"), "cwd": str(work),
                   "argv": ["local", "search", "--data-dir", "mine", "--seconds", "5"]}
