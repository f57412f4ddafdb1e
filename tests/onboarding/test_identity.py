"""The identity keys file of a data directory (`.identity.json`)."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from host_probes import child_pythonpath  # noqa: E402

from tallowmere.identity import resolve_identity_for_data_dir  # noqa: E402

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


GOOD_KEYS = {"instance_key": "a" * 32, "author_key": "b" * 32}
DAMAGED_KEYS = [
    b"",
    b'{"instance_key": "' + b"a" * 10,  # cut short
    b"\xff" + json.dumps(GOOD_KEYS).encode(),
    b"[]",
    b'"a"',
    b"null",
    json.dumps({"instance_key": "a" * 32}).encode(),
    json.dumps({"instance_key": None, "author_key": None}).encode(),
    json.dumps({"instance_key": 7, "author_key": 1e999}).encode(),
    json.dumps({"instance_key": ["a"], "author_key": {"b": 1}}).encode(),
    json.dumps({"instance_key": "", "author_key": "b" * 32}).encode(),
    b"[" * 100000,
]


@pytest.mark.parametrize("content", DAMAGED_KEYS, ids=range(len(DAMAGED_KEYS)))
def test_a_damaged_keys_file_is_refused_and_kept(tmp_path, monkeypatch, content):
    monkeypatch.delenv("TALLOWMERE_DB_URL", raising=False)
    path = tmp_path / ".identity.json"
    path.write_bytes(content)
    with pytest.raises(ValueError, match=r"^Damaged identity keys file .*\.identity\.json"):
        resolve_identity_for_data_dir(str(tmp_path))
    assert path.read_bytes() == content  # the keys the ledger's rows name may still be recovered from it
    assert not (tmp_path / "tracking.db").exists()


def test_the_keys_file_written_at_first_use_is_read_back(tmp_path, monkeypatch):
    monkeypatch.delenv("TALLOWMERE_DB_URL", raising=False)
    first = resolve_identity_for_data_dir(str(tmp_path))
    keys = json.loads((tmp_path / ".identity.json").read_text())
    assert set(keys) == {"instance_key", "author_key"} and all(len(v) == 32 for v in keys.values())
    assert resolve_identity_for_data_dir(str(tmp_path)) == first
