"""The search and simulation import road: without the host's errors module the
primary metaparameter module fails to load and the fallback's names are bound."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

import pytest

import tallowmere

# The guarded imports of the search and of the simulation set-up, as they run
# while their modules load.
ROAD = textwrap.dedent(
    """
    import json, sys
    BLOCK = sys.argv[1] == "block"
    if BLOCK:
        sys.modules["tallowmere.rehearse_atoms.errors"] = None

    try:
        from tallowmere.rehearse_atoms.metaparameters import (
            canonicalize as _canonicalize_metaparameters,
            resolve_metaparameters as _resolve_metaparameters,
            resolve_metaparameters_per_pool as _resolve_metaparameters_per_pool,
        )
        primary_error = None
    except ImportError as exc:
        primary_error = type(exc).__name__
        from tallowmere._rehearse_atoms import (
            canonicalize as _canonicalize_metaparameters,
            resolve_metaparameters as _resolve_metaparameters,
            resolve_metaparameters_per_pool as _resolve_metaparameters_per_pool,
        )
    search = {f.__module__ for f in (_canonicalize_metaparameters, _resolve_metaparameters,
                                     _resolve_metaparameters_per_pool)}

    try:
        from tallowmere.rehearse_atoms.metaparameters import (
            canonicalize as _canonicalize_metaparameters,
            resolve_metaparameters as _resolve_metaparameters,
            resolve_metaparameters_per_pool as _resolve_metaparameters_per_pool,
        )
        from tallowmere.rehearse_atoms.dag_outline import has_filtration_node as _has_filtration_node
    except ImportError:
        from tallowmere._rehearse_atoms import (
            canonicalize as _canonicalize_metaparameters,
            has_filtration_node as _has_filtration_node,
            resolve_metaparameters as _resolve_metaparameters,
            resolve_metaparameters_per_pool as _resolve_metaparameters_per_pool,
        )
    simulation = {f.__module__ for f in (_canonicalize_metaparameters, _resolve_metaparameters,
                                         _resolve_metaparameters_per_pool, _has_filtration_node)}

    pipeline = [{"name": "w", "options": ["a"], "default": "a", "per_pool_default": {"p": None}}]
    resolved = _canonicalize_metaparameters(_resolve_metaparameters_per_pool(None, pipeline, ["p"]))
    try:
        _resolve_metaparameters({"w": "z"}, [{"name": "w", "options": ["a"]}])
    except ValueError as exc:
        refusal = [type(exc).__module__, exc.code]
    print(json.dumps({"primary_error": primary_error, "search": sorted(search),
                      "simulation": sorted(simulation), "resolved": resolved,
                      "filtration": _has_filtration_node({"root": {"type": "filtration"}}),
                      "refusal": refusal}))
    """
)


def run_road(mode):
    package_root = os.path.dirname(os.path.dirname(tallowmere.__file__))
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([package_root, os.environ.get("PYTHONPATH", "")])}
    done = subprocess.run([sys.executable, "-c", ROAD, mode], capture_output=True, text=True, env=env,
                          timeout=60, check=True)
    return json.loads(done.stdout)


def test_missing_errors_module_binds_the_fallback():
    got = run_road("block")
    assert got["primary_error"] == "ModuleNotFoundError"
    assert got["search"] == ["tallowmere._rehearse_atoms"]
    assert got["simulation"] == ["tallowmere._rehearse_atoms"]
    assert got["resolved"] == {"p": {"w": None}} and got["filtration"] is True
    assert got["refusal"] == ["tallowmere._rehearse_atoms", "invalid_option"]


def test_with_the_errors_module_the_primary_modules_are_bound():
    got = run_road("normal")
    assert got["primary_error"] is None
    assert got["search"] == ["tallowmere.rehearse_atoms.metaparameters"]
    assert got["simulation"] == ["tallowmere.rehearse_atoms.dag_outline", "tallowmere.rehearse_atoms.metaparameters"]
    assert got["refusal"] == ["tallowmere.rehearse_atoms.errors", "invalid_option"]


# A primary module that loads but lacks a name fails `from ... import` with
# ImportError, so the simulation set-up binds the fallback's four names. It
# used to read the names as attributes, and the AttributeError failed the
# simulation module's load.
LACKING = textwrap.dedent(
    """
    import json, sys, types
    if sys.argv[1] == "dag_outline":
        sys.modules["tallowmere.rehearse_atoms.dag_outline"] = types.ModuleType(
            "tallowmere.rehearse_atoms.dag_outline")
    else:
        import tallowmere.rehearse_atoms.metaparameters as primary
        del primary.resolve_metaparameters_per_pool
    import tallowmere.rehearse_alpha as sim
    print(json.dumps(sorted({getattr(sim, name).__module__ for name in (
        "_canonicalize_metaparameters", "_resolve_metaparameters", "_resolve_metaparameters_per_pool",
        "_has_filtration_node")})))
    """
)


@pytest.mark.parametrize("lacking", ["dag_outline", "metaparameters"])
def test_a_primary_module_without_a_name_binds_the_fallback_in_the_simulation(lacking):
    package_root = os.path.dirname(os.path.dirname(tallowmere.__file__))
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([package_root, os.environ.get("PYTHONPATH", "")])}
    done = subprocess.run([sys.executable, "-c", LACKING, lacking], capture_output=True, text=True, env=env,
                          timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout) == ["tallowmere._rehearse_atoms"]
