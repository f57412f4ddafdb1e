"""Per-era modules loaded by file location from the data directory: real
extension modules (compiled for the test) checked against manifest.json."""

from __future__ import annotations

import hashlib
import json
import logging
import os
import subprocess
import sys

import pytest

from .conftest import install_modules

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from host_probes import child_pythonpath  # noqa: E402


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


@pytest.mark.parametrize("relative", [False, True])
def test_a_second_call_reuses_the_loaded_modules(enrol, tmp_path, per_era_build, probe, tag, caplog, monkeypatch,
                                                 relative):
    install_modules(tmp_path / "d", per_era_build, tag)
    monkeypatch.chdir(tmp_path)
    data_dir = "d" if relative else str(tmp_path / "d")  # a relative one is recorded made absolute
    caplog.set_level(logging.INFO, "tallowmere.bot_enrolment")
    first = enrol._load_per_era_backtester(data_dir)
    path_before = list(sys.path)
    assert enrol._load_per_era_backtester(data_dir) is first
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


class Unprintable(Exception):
    def __str__(self):
        raise ValueError("no text")


@pytest.mark.parametrize("which", ["era_data", "backtester"])
def test_a_module_failing_without_a_text_is_still_a_load_failure(enrol, tmp_path, per_era_build, probe, tag, which):
    # The load failure keeps its class and cause; the module's error gives
    # the placeholder the interpreter prints for it.
    install_modules(tmp_path / "d", per_era_build, tag)
    probe.fail[which] = Unprintable()
    with pytest.raises(RuntimeError) as err:
        enrol._load_per_era_backtester(str(tmp_path / "d"))
    assert str(err.value) == (f"Per-era backtester runtime failed to load at {tmp_path}/d/backtester-{tag}.so: "
                              "<exception str() failed>")
    assert isinstance(err.value.__cause__, Unprintable)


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


# The load runs in a child: before the fix it never came back.
_LOAD_IN_CHILD = """
import json, sys
import tallowmere.bot_enrolment as enrol
try:
    enrol._load_per_era_backtester(sys.argv[1])
except RuntimeError as exc:
    print(json.dumps([type(exc.__cause__).__name__, str(exc.__cause__)]))
"""


@pytest.mark.parametrize("fifo", ["backtester", "manifest.json"])
def test_a_fifo_in_the_data_directory_is_refused_without_waiting(tmp_path, per_era_build, tag, fifo):
    directory = tmp_path / "d"
    install_modules(directory, per_era_build, tag, names=("backtester",))
    module = directory / f"backtester-{tag}.so"
    target = module if fifo == "backtester" else directory / "manifest.json"
    if fifo == "backtester":
        # A FIFO has size 0, so an entry for an empty file would match its size and digest.
        doc = json.loads((directory / "manifest.json").read_text())
        doc["files"][module.name].update(size_bytes=0, sha256=hashlib.sha256(b"").hexdigest())
        (directory / "manifest.json").write_text(json.dumps(doc))
    target.unlink()
    os.mkfifo(target)
    code = _LOAD_IN_CHILD
    if fifo == "manifest.json":  # past the existence test, as if swapped in just after it
        code = ("import os\n_isfile = os.path.isfile\n"
                f"os.path.isfile = lambda p: True if str(p) == {str(target)!r} else _isfile(p)\n" + code)
    child = subprocess.run([sys.executable, "-c", code, str(directory)], capture_output=True, text=True,
                           timeout=60, env=child_pythonpath(dict(os.environ)))
    cause = json.loads(child.stdout)
    if fifo == "backtester":
        assert cause == ["IntegrityError", f"{module.name} is not a regular file"]
    else:
        assert cause[0] == "OSError" and "Not a regular file" in cause[1]
