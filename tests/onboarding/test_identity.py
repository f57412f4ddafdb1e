"""The identity keys file of a data directory (`.identity.json`)."""

from __future__ import annotations

import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from host_probes import child_pythonpath  # noqa: E402

# In a child: before the fix a FIFO at the name never let the call come back.
_RESOLVE_IN_CHILD = """
import json, sys
from tallowmere.identity import resolve_identity_for_data_dir
try:
    resolve_identity_for_data_dir(sys.argv[1])
except OSError as exc:
    print(json.dumps([type(exc).__name__, exc.strerror]))
"""


def test_a_fifo_at_the_keys_file_is_refused_without_waiting(tmp_path):
    os.mkfifo(tmp_path / ".identity.json")
    env = child_pythonpath(dict(os.environ))
    env.pop("TALLOWMERE_DB_URL", None)
    child = subprocess.run([sys.executable, "-c", _RESOLVE_IN_CHILD, str(tmp_path)], capture_output=True, text=True,
                           timeout=60, env=env)
    assert json.loads(child.stdout) == ["OSError", "Not a regular file"]
    assert not (tmp_path / "tracking.db").exists()  # refused before the ledger was opened
