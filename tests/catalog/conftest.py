"""Shared pieces of the catalog tests: the data file and the generator tool."""

from __future__ import annotations

import importlib.machinery
import importlib.util
import json
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
ROSTER_JSON = ROOT / "src" / "tallowmere" / "_operator_roster" / "roster.json"
GENERATOR = ROOT / "tools" / "gen-operator-tables"


@pytest.fixture(scope="session")
def roster_file() -> dict:
    """The catalog's data file, as checked in (key order kept)."""
    with ROSTER_JSON.open(encoding="utf-8") as fh:
        return json.load(fh)


@pytest.fixture(scope="session")
def generator():
    """tools/gen-operator-tables loaded as a module (its file has no .py suffix)."""
    loader = importlib.machinery.SourceFileLoader("gen_operator_tables", str(GENERATOR))
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module
