"""Per-era modules loaded by file location from the data directory: real
extension modules (compiled for the test) checked against manifest.json."""

from __future__ import annotations

import logging
import sys

import pytest

from .conftest import install_modules


def names(probe):
    return [name for name, _, _ in probe.executions]


def test_both_modules_load_era_data_first_and_register_before_they_run(enrol, tmp_path, per_era_build, probe, tag,
                                                                      caplog):
    paths = install_modules(tmp_path / "d", per_era_build, tag)
    caplog.set_level(logging.INFO, "tallowmere.bot_enrolment")
    bt = enrol._load_per_era_backtester(str(tmp_path / "d"))
    assert bt is sys.modules["backtester"] and bt.__file__ == paths["backtester"]
    assert sys.modules["era_data"].__file__ == paths["era_data"]
    assert probe.executions == [("era_data", paths["era_data"], True), ("backtester", paths["backtester"], True)]
    assert [r.getMessage() for r in caplog.records] == [f"Loaded per-era backtester from {paths['backtester']}"]
    assert sys.path[-1] == str(tmp_path / "d") and sys.path[0] != str(tmp_path / "d")


def test_a_second_call_reuses_the_loaded_modules(enrol, tmp_path, per_era_build, probe, tag, caplog):
    install_modules(tmp_path / "d", per_era_build, tag)
    caplog.set_level(logging.INFO, "tallowmere.bot_enrolment")
    first = enrol._load_per_era_backtester(str(tmp_path / "d"))
    path_before = list(sys.path)
    assert enrol._load_per_era_backtester(str(tmp_path / "d")) is first
    assert names(probe) == ["era_data", "backtester"] and len(caplog.records) == 2 and sys.path == path_before


def test_only_the_backtester_when_there_is_no_era_data_file(enrol, tmp_path, per_era_build, probe, tag):
    install_modules(tmp_path / "d", per_era_build, tag, names=("backtester",))
    enrol._load_per_era_backtester(str(tmp_path / "d"))
    assert names(probe) == ["backtester"] and "era_data" not in sys.modules


def test_the_backtester_is_required(enrol, tmp_path, per_era_build, probe, tag):
    install_modules(tmp_path / "d", per_era_build, tag, names=("era_data",))
    with pytest.raises(RuntimeError) as err:
        enrol._load_per_era_backtester(str(tmp_path / "d"))
    assert str(err.value) == (f"Per-era backtester runtime is required at {tmp_path}/d/backtester-{tag}.so. "
                              "Run sync/register again.")
    assert err.value.__cause__ is None and probe.executions == []


def test_a_failing_era_data_module_stops_the_load(enrol, tmp_path, per_era_build, probe, tag):
    install_modules(tmp_path / "d", per_era_build, tag)
    probe.fail["era_data"] = ValueError("seed refused")
    with pytest.raises(RuntimeError) as err:
        enrol._load_per_era_backtester(str(tmp_path / "d"))
    assert str(err.value) == f"Per-era backtester runtime failed to load at {tmp_path}/d/backtester-{tag}.so: seed refused"
    assert isinstance(err.value.__cause__, ValueError)
    assert names(probe) == ["era_data"] and "era_data" not in sys.modules and "backtester" not in sys.modules


def test_a_failing_backtester_leaves_era_data_registered(enrol, tmp_path, per_era_build, probe, tag):
    install_modules(tmp_path / "d", per_era_build, tag)
    probe.fail["backtester"] = RuntimeError("bad build")
    with pytest.raises(RuntimeError, match="bad build$"):
        enrol._load_per_era_backtester(str(tmp_path / "d"))
    assert "era_data" in sys.modules and "backtester" not in sys.modules


@pytest.mark.parametrize("which", ["backtester", "era_data"])
def test_a_tampered_module_is_refused_before_it_runs(enrol, tmp_path, per_era_build, probe, tag, which):
    paths = install_modules(tmp_path / "d", per_era_build, tag)
    with open(paths[which], "r+b") as f:  # same size, one byte changed
        f.seek(100)
        byte = f.read(1)
        f.seek(100)
        f.write(bytes([byte[0] ^ 0xFF]))
    with pytest.raises(RuntimeError) as err:
        enrol._load_per_era_backtester(str(tmp_path / "d"))
    assert str(err.value).startswith(f"Per-era backtester runtime failed to load at {paths['backtester']}: ")
    assert str(err.value).endswith(f"{which}-{tag}.so does not match the SHA-256 that manifest.json lists")
    assert type(err.value.__cause__).__name__ == "IntegrityError"
    assert which not in names(probe) and which not in sys.modules


@pytest.mark.parametrize("change, cause", [
    ("no manifest", "ManifestError"),
    ("unlisted", "ManifestError"),
    ("other platform", "ManifestError"),
    ("other kind", "ManifestError"),
    ("size", "IntegrityError"),
])
def test_a_module_the_manifest_does_not_vouch_for_is_refused(enrol, tmp_path, per_era_build, probe, tag, change,
                                                             cause):
    import json

    install_modules(tmp_path / "d", per_era_build, tag, names=("backtester",))
    manifest = tmp_path / "d" / "manifest.json"
    doc = json.loads(manifest.read_text())
    entry = doc["files"][f"backtester-{tag}.so"]
    if change == "no manifest":
        manifest.unlink()
    else:
        if change == "unlisted":
            del doc["files"][f"backtester-{tag}.so"]
        elif change == "other platform":
            entry["platform"] = "win_amd64"
        elif change == "other kind":
            entry["kind"] = "vault_module"
        else:
            entry["size_bytes"] += 1
        manifest.write_text(json.dumps(doc))
    with pytest.raises(RuntimeError, match="^Per-era backtester runtime failed to load at ") as err:
        enrol._load_per_era_backtester(str(tmp_path / "d"))
    assert type(err.value.__cause__).__name__ == cause and probe.executions == []


def test_paths_keep_the_given_form_and_the_search_path_entry_is_resolved(enrol, tmp_path, per_era_build, probe, tag,
                                                                        monkeypatch, caplog):
    install_modules(tmp_path / "real", per_era_build, tag)
    (tmp_path / "link").symlink_to(tmp_path / "real")
    monkeypatch.chdir(tmp_path)
    caplog.set_level(logging.INFO, "tallowmere.bot_enrolment")
    enrol._load_per_era_backtester("link")
    assert caplog.records[-1].getMessage() == f"Loaded per-era backtester from link/backtester-{tag}.so"
    assert sys.path[-1] == str(tmp_path / "real")
    sys.path.insert(0, str(tmp_path / "real"))
    before = list(sys.path)
    enrol._load_per_era_backtester(str(tmp_path / "link"))
    assert sys.path == before  # present at any position: neither moved nor added


@pytest.mark.parametrize("given", [None, ""])
def test_the_default_data_directory(enrol, tmp_path, per_era_build, probe, tag, monkeypatch, given):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    install_modules(tmp_path / "home" / ".tallowmere", per_era_build, tag)
    bt = enrol._load_per_era_backtester(given)
    assert bt.__file__ == f"{tmp_path}/home/.tallowmere/backtester-{tag}.so"
    assert sys.path[-1] == f"{tmp_path}/home/.tallowmere"


def test_a_module_registered_from_another_path_is_replaced(enrol, tmp_path, per_era_build, probe, tag):
    first = install_modules(tmp_path / "a", per_era_build, tag, names=("backtester",))
    second = install_modules(tmp_path / "b", per_era_build, tag, names=("backtester",))
    enrol._load_per_era_backtester(str(tmp_path / "a"))
    bt = enrol._load_per_era_backtester(str(tmp_path / "b"))
    assert bt.__file__ == second["backtester"] and sys.modules["backtester"] is bt
    assert [origin for _, origin, _ in probe.executions] == [first["backtester"], second["backtester"]]


def test_load_extension_from_path(enrol, tmp_path, per_era_build, probe, tag):
    path = install_modules(tmp_path, per_era_build, tag, names=("backtester",))["backtester"]
    sys.modules["backtester"] = placeholder = type(sys)("backtester")
    probe.fail["backtester"] = KeyError("x")
    with pytest.raises(KeyError):
        enrol._load_extension_from_path("backtester", path)
    assert "backtester" not in sys.modules and placeholder is not None  # the earlier entry is not put back
    del probe.fail["backtester"]
    mod = enrol._load_extension_from_path(module_name="backtester", path=path)
    assert enrol._load_extension_from_path("backtester", path) is mod and len(probe.executions) == 2
    with pytest.raises(RuntimeError) as err:
        enrol._load_extension_from_path("backtester", str(tmp_path / "plain.txt"))
    assert str(err.value) == f"Could not create import spec for {tmp_path}/plain.txt"


def test_an_execution_that_registers_another_module_keeps_it(enrol, tmp_path, per_era_build, probe, tag):
    path = install_modules(tmp_path, per_era_build, tag, names=("backtester",))["backtester"]
    other = type(sys)("backtester")

    def replace_then_fail(name, module):
        sys.modules[name] = other
        raise ValueError("replaced")

    probe.executed = replace_then_fail
    with pytest.raises(ValueError):
        enrol._load_extension_from_path("backtester", path)
    assert sys.modules["backtester"] is other
