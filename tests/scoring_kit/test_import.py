"""What importing the scoring kit needs and creates, checked in fresh interpreters."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest

LAZY = ["psycopg2", "pyarrow", "tallowmere.data_platform.matrix_bundle_io", "zstandard"]

PROBE = """
import json, sys
for name in sys.argv[1].split(",") if sys.argv[1] else []:
    sys.modules[name] = None          # importing it now fails
before = set(sys.modules)
import tallowmere.functions.scoring_kit as sk
loaded = set(sys.modules) - before
print(json.dumps({"loaded": sorted(loaded), "log": type(sk.log).__name__,
                  "context": getattr(sk.log, "_initial_values", None)}))
"""


def probe(blocked=()):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", PROBE, ",".join(blocked)], capture_output=True, text=True, env=env,
                         timeout=120)
    return out


def test_import_loads_no_optional_library():
    out = probe(["pyarrow"])  # pandas would import pyarrow itself when it is installed
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout)
    assert not [m for m in report["loaded"] if m.split(".")[0] in ("psycopg2", "pyarrow", "zstandard")]
    assert "tallowmere.data_platform.matrix_bundle_io" not in report["loaded"]
    assert report["context"] == {"component": "scoring_kit"}


def test_import_succeeds_with_every_optional_library_missing():
    out = probe(LAZY + ["psycopg2.extras", "pyarrow.ipc", "tallowmere.data_platform"])
    assert out.returncode == 0, out.stderr


@pytest.mark.parametrize("required", ["structlog", "tallowmere.functions._base_callouts"])
def test_import_fails_without_a_required_module(required):
    out = probe([required])
    assert out.returncode != 0
    assert "ImportError" in out.stderr or "ModuleNotFoundError" in out.stderr
