"""Fixtures of the local runner tests."""

import pathlib
import sys

import pytest

_HERE = pathlib.Path(__file__).resolve().parent
for _p in (_HERE, _HERE.parent):  # runner_kit here, child_kit beside the areas
    if str(_p) not in sys.path:
        sys.path.insert(0, str(_p))

from runner_kit import Supervised  # noqa: E402


@pytest.fixture()
def supervised(tmp_path, monkeypatch):
    s = Supervised(tmp_path, monkeypatch)
    yield s
    s.cleanup()
