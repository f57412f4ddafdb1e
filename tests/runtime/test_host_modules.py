"""The two per-era host modules: built natively, not deliverables, listed by the
fixture manifest with their digests, and refused when a file differs from it."""

from __future__ import annotations

import hashlib
import os
import importlib.machinery
import pathlib
import sys

import pytest

from tallowmere._runtime import per_era, runtime_module_sources
from tallowmere.sync import CURRENT_PLATFORM, IntegrityError

from .conftest import bootstrap

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_built_natively_and_kept_out_of_the_deliverables():
    sources = runtime_module_sources()
    assert set(sources) == {"backtester_module", "vault_module"}
    listed = (ROOT / "cmake" / "deliverables.cmake").read_text()
    for kind, name in (("backtester_module", "backtester"), ("vault_module", "era_data")):
        assert pathlib.Path(sources[kind]).name == f"{name}.so" and name not in listed
        assert f"era_runtime_module({name})" in (ROOT / "cmake" / "era_runtime.cmake").read_text()


def test_fixture_manifest_lists_the_modules(era):
    for kind, prefix in (("backtester_module", "backtester-"), ("vault_module", "era_data-")):
        rel = f"{prefix}{CURRENT_PLATFORM}.so"
        data = (era.root / rel).read_bytes()
        assert data == pathlib.Path(runtime_module_sources()[kind]).read_bytes()
        assert era.manifest()["files"][rel] == {"kind": kind, "size_bytes": len(data),
                                                "sha256": hashlib.sha256(data).hexdigest(),
                                                "platform": CURRENT_PLATFORM}


def test_loaded_by_file_location_as_native_modules(runtime):
    backtester, era_data = sys.modules["backtester"], sys.modules["era_data"]
    assert runtime.raw_backtester is backtester and runtime.era_data is era_data
    for module, name in ((backtester, "backtester"), (era_data, "era_data")):
        assert isinstance(module.__loader__, importlib.machinery.ExtensionFileLoader)
        assert module.__file__ == str(pathlib.Path(runtime.data_dir) / f"{name}-{CURRENT_PLATFORM}.so")
        assert module.RUNTIME_API == 1
    assert callable(era_data.initialize) and callable(backtester.run_backtest_matrix)


def test_modules_of_two_data_directories_are_two_vaults(wallet, standin, tmp_path):
    first = bootstrap(wallet, standin, tmp_path / "one")
    second = bootstrap(wallet, standin, tmp_path / "two")
    try:
        assert first.era_data is not second.era_data
        seed = (tmp_path / "one" / "shuffle_seed.enc").read_bytes()
        first.era_data.initialize(seed, wallet.wallet_secret, 1)
        assert not second.era_data.is_initialized()
    finally:
        first.close()
        second.close()


@pytest.mark.parametrize("kind, change, error, text", [
    ("backtester_module", "tamper", IntegrityError, "does not match the manifest"),
    ("vault_module", "tamper", IntegrityError, "does not match the manifest"),
    ("backtester_module", "missing", RuntimeError, "Per-era backtester runtime is required at"),
])
def test_a_module_that_differs_from_the_manifest_is_refused(wallet, standin, tmp_path, kind, change, error, text):
    """The check runs before anything of the module file is loaded."""
    data = tmp_path / "data"
    bootstrap(wallet, standin, data).close()  # a synced directory
    path = data / per_era.module_file_name(kind)
    if change == "tamper":  # replaced, not rewritten: the loaded library stays mapped
        tampered = path.with_suffix(".tampered")
        original = path.read_bytes()
        tampered.write_bytes(original[:-1] + bytes([original[-1] ^ 0xFF]))
        os.replace(tampered, path)
    else:
        path.unlink()
    for name in ("backtester", "era_data"):
        sys.modules.pop(name, None)
    with pytest.raises(error, match=text):
        bootstrap(wallet, standin, data)
    assert "era_data" not in sys.modules and "backtester" not in sys.modules


def test_a_module_file_the_manifest_does_not_list_is_refused(era, tmp_path):
    rel = per_era.module_file_name("vault_module")
    (tmp_path / rel).write_bytes((era.root / rel).read_bytes())
    files = {k: v for k, v in era.manifest()["files"].items() if k != rel}
    with pytest.raises(IntegrityError, match="is not listed in the manifest"):
        per_era.verify_module_file(str(tmp_path), {"files": files}, "vault_module", required=False)
    (tmp_path / rel).unlink()
    assert per_era.verify_module_file(str(tmp_path), {"files": files}, "vault_module", required=False) is None
    files[rel] = dict(era.manifest()["files"][rel], kind="backtester_module")
    (tmp_path / rel).write_bytes((era.root / rel).read_bytes())
    with pytest.raises(IntegrityError, match="is not listed as a vault_module"):
        per_era.verify_module_file(str(tmp_path), {"files": files}, "vault_module", required=False)


def test_a_pipe_in_place_of_a_module_file_is_refused_unread(era, tmp_path):
    """A module file is hashed only when it is a regular file: a pipe at its
    path held the check until some writer came (and a device gave bytes
    without end)."""
    from pipe_kit import error_at_a_pipe

    rel = per_era.module_file_name("vault_module")
    os.mkfifo(tmp_path / rel)
    error = error_at_a_pipe(tmp_path / rel, lambda: per_era.verify_module_file(
        str(tmp_path), era.manifest(), "vault_module", required=False))
    assert isinstance(error, OSError) and not isinstance(error, IntegrityError)
    assert "not a regular file" in str(error)


def test_a_pipe_in_place_of_the_manifest_file_is_refused_unread(tmp_path):
    """The evaluator reads manifest.json of its data directory (for the tables
    its manifest lacks) only when it is a regular file: a pipe there held the
    construction until some writer came."""
    from pipe_kit import error_at_a_pipe

    from tallowmere._runtime import RuntimeEvaluationAdapter

    os.mkfifo(tmp_path / "manifest.json")
    error = error_at_a_pipe(tmp_path / "manifest.json", lambda: RuntimeEvaluationAdapter(
        data_dir=str(tmp_path), cycle_charter={"era_id": 1}, manifest={}, registry=object()))
    assert isinstance(error, OSError) and "not a regular file" in str(error)


@pytest.mark.parametrize("listed", [True, False])
def test_an_evaluation_process_checks_the_era_data_module_before_it_runs(era, tmp_path, listed):
    """An evaluation process loads the per-era modules of the data directory
    itself: the era data module, which its loader runs when the file is there,
    is held to the manifest as the backtester is."""
    from tallowmere._runtime import workers

    files = {}
    for kind in ("backtester_module", "vault_module"):
        rel = per_era.module_file_name(kind)
        files[rel] = era.manifest()["files"][rel]
        (tmp_path / rel).write_bytes((era.root / rel).read_bytes())
    vault = per_era.module_file_name("vault_module")
    if listed:  # listed, but another file put in its place
        (tmp_path / vault).write_bytes(b"not the published module")
    else:
        del files[vault]
    for name in ("backtester", "era_data"):
        sys.modules.pop(name, None)
    with pytest.raises(IntegrityError, match="does not match the manifest" if listed else "is not listed"):
        workers._build({"data_dir": str(tmp_path), "manifest": {"files": files}, "cycle_charter": {"era_id": 1},
                        "raw_vocabulary": {}, "valid_universe_id": "u", "era_id": 1})
    assert "era_data" not in sys.modules and "backtester" not in sys.modules
