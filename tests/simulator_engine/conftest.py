"""Test registries and operators for evaluator tests.

`TestRegistry` follows the registry contract the evaluator calls (has,
get_entry, get_function_version, has_state, has_factory, create_instance,
create_instance_from_state) and restores states the way the operator store
does (function_name, function_version, data). Operators are built on
RotationBase; reductions follow the stateful-reduction call contract.
"""

from __future__ import annotations

import pathlib
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from evaluator_kit import TestRegistry, default_entries  # noqa: E402


@pytest.fixture
def registry():
    return TestRegistry(default_entries())


@pytest.fixture
def era():
    """A small synthetic era: two features, T=12 rows, N=5 slots."""
    rng = np.random.default_rng(7)
    T, N = 12, 5
    close = rng.normal(size=(T, N))
    volume = rng.normal(size=(T, N)) + 3.0
    return {"T": T, "N": N, "features": (close, volume), "index": {"close": 0, "volume": 1}}


@pytest.fixture
def make_context(era, registry):
    from tallowmere.simulator_engine.formula_runner import EvaluationContext

    def make(features=None, index=None, registry_=registry, **kw):
        feats = era["features"] if features is None else features
        return EvaluationContext(feats, dict(era["index"] if index is None else index),
                                 registry=registry_, **kw)

    return make
