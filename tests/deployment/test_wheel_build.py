"""The wheel build end to end on a small checkout: staging, translation, the
real gcc and strip, packaging with a full RECORD, the real pytest smoke test,
and a real pip install of the result."""

from __future__ import annotations

import base64
import csv
import hashlib
import io
import logging
import os
import subprocess
import sys
import sysconfig
import tempfile
import zipfile
from pathlib import Path

import pytest

import deploy_kit
import tallowmere.deployment as deployment
from child_kit import run_in_child

EXT = sysconfig.get_config_var("EXT_SUFFIX")
PY_TAG = f"cp{sys.version_info[0]}{sys.version_info[1]}"
HOST_TAG = "manylinux_2_17_x86_64"


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """One build of version 2.0.0 for the host tag and win_amd64."""
    base = tmp_path_factory.mktemp("build")
    with pytest.MonkeyPatch.context() as mp:
        tmp = base / "tmp"
        tmp.mkdir()
        mp.setattr(tempfile, "tempdir", str(tmp))
        root = deploy_kit.make_checkout(base / "repo")
        mp.chdir(root)
        mp.setattr(deployment, "cythonize", deploy_kit.FakeCythonize())
        mp.setattr(deployment, "_LAST_BUILT_WHEELS", deployment._LAST_BUILT_WHEELS)
        wheels = deployment.build_wheel("2.0.0", [HOST_TAG, "win_amd64"])
        record = deployment._LAST_BUILT_WHEELS
    (staging,) = deploy_kit.temp_dirs(tmp, "tallowmere_staging_")
    return type("Built", (), {"wheels": wheels, "record": record, "staging": staging, "tmp": tmp})


def _entries(wheel: Path) -> dict[str, bytes]:
    with zipfile.ZipFile(wheel) as zf:
        return {info.filename: zf.read(info) for info in zf.infolist()}


def test_one_wheel_per_tag_and_interpreter_recorded_in_order(built):
    names = [p.name for p in built.wheels]
    assert names == [f"tallowmere-2.0.0-{py}-{py}-{tag}.whl"
                     for tag in (HOST_TAG, "win_amd64") for py in ("cp310", "cp311", "cp312", "cp313")]
    assert built.record == built.wheels and built.record is not built.wheels
    assert all(isinstance(p, Path) for p in built.record)
    assert len({p.parent for p in built.wheels}) == 2
    assert all(p.parent.name.startswith("tallowmere_wheel_") for p in built.wheels)
    assert built.staging.is_dir()


def test_wheel_carries_compiled_modules_staged_modules_and_data(built):
    names = list(_entries(built.wheels[0]))
    assert names[0] == "tallowmere/__init__.py"
    assert names[-3:] == ["tallowmere-2.0.0.dist-info/METADATA", "tallowmere-2.0.0.dist-info/WHEEL",
                          "tallowmere-2.0.0.dist-info/RECORD"]
    for expected in [f"tallowmere/sync{EXT}", f"tallowmere/simulator_engine/backtest{EXT}",
                     f"tallowmere/functions/rotations/longitudinal/ring{EXT}",
                     "tallowmere/functions/rotations/__init__.py", "tallowmere/auth.py",
                     "tallowmere/simulator_engine/host_sniffer.py", "tallowmere/skills/searching.md",
                     "tallowmere/data/vocabulary.json", "tallowmere/data/heartbeat_checklist.md"]:
        assert expected in names
    assert not [n for n in names if n.endswith((".pyx", ".pxd", ".pxi", ".c"))]
    # The same content under every tag: nothing is compiled per platform.
    win = _entries(built.wheels[4])
    assert {n: d for n, d in win.items() if "dist-info" not in n} == \
        {n: d for n, d in _entries(built.wheels[0]).items() if "dist-info" not in n}


def test_metadata_and_a_verifiable_record(built):
    wheel = built.wheels[2]
    entries = _entries(wheel)
    assert entries["tallowmere-2.0.0.dist-info/METADATA"] == (
        b"Metadata-Version: 2.1\nName: tallowmere\nVersion: 2.0.0\nRequires-Python: >=3.10\n")
    assert entries["tallowmere-2.0.0.dist-info/WHEEL"] == (
        b"Wheel-Version: 1.0\nGenerator: tallowmere.deployment\nRoot-Is-Purelib: false\n"
        b"Tag: cp312-cp312-manylinux_2_17_x86_64\n")
    rows = list(csv.reader(io.StringIO(entries["tallowmere-2.0.0.dist-info/RECORD"].decode())))
    assert rows[-1] == ["tallowmere-2.0.0.dist-info/RECORD", "", ""]
    assert [r[0] for r in rows[:-1]] == list(entries)[:-1]
    for name, digest, size in rows[:-1]:
        data = entries[name]
        expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        assert (digest, int(size)) == ("sha256=" + expected, len(data)), name
    with zipfile.ZipFile(wheel) as zf:
        assert {i.compress_type for i in zf.infolist()} == {zipfile.ZIP_STORED}


def test_pip_installs_a_working_library_from_the_wheel(built, pip_offline, monkeypatch, private_tmp):
    if deployment._host_era_binary_platform() != HOST_TAG or PY_TAG not in ("cp310", "cp311", "cp312", "cp313"):
        pytest.skip("the wheels are tagged for a Linux x86-64 host")
    monkeypatch.setattr(deployment, "_LAST_BUILT_WHEELS", built.record)
    assert deployment.check_update(deployment._CURRENT_VERSION) == "2.0.0"
    result = deployment.auto_update("2.0.0")
    assert (result.success, result.new_version, result.warning) == (True, "2.0.0", None)
    (target,) = deploy_kit.temp_dirs(private_tmp, "tallowmere_auto_update_")
    code = ("import tallowmere.sync as s, tallowmere.functions.rotations.longitudinal.ring as r, tallowmere.auth as a;"
            "print(s.ORIGIN, r.ORIGIN, a.NAME, s.__file__)")
    out = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, PYTHONPATH=str(target)),
                         capture_output=True, text=True, cwd=target)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split()[:3] == ["sync.pyx", "ring.pyx", "auth"]
    assert out.stdout.split()[3].startswith(str(target))


@pytest.mark.parametrize("version", ["1.2", "1.2.3.4", ""])
def test_invalid_version_refused_before_any_directory(dep, checkout, cythonize, private_tmp, version):
    with pytest.raises(ValueError, match="Invalid version"):
        dep.build_wheel(version, [HOST_TAG])
    with pytest.raises(AttributeError):
        dep.build_wheel(123, [HOST_TAG])
    assert list(private_tmp.iterdir()) == []


def test_empty_allowlist_refused_before_any_directory(dep, checkout, cythonize, private_tmp, monkeypatch):
    monkeypatch.setattr(dep, "WHEEL_ALLOWLIST", [])
    with pytest.raises(dep.BuildError) as err:
        dep.build_wheel("1.0.0", [HOST_TAG])
    assert str(err.value) == "WHEEL_ALLOWLIST is empty \u2014 no modules to build"
    assert list(private_tmp.iterdir()) == []


def test_no_platforms_still_builds_and_tests(dep, checkout, cythonize, private_tmp, monkeypatch):
    deploy_kit.write(checkout / "tests/tallowmere_library/test_auth.py", deploy_kit.SMOKE_TEST.replace(
        "assert True", "open('smoke-ran', 'w').close()"))
    monkeypatch.setattr(dep, "_LAST_BUILT_WHEELS", [Path("earlier.whl")])
    assert dep.build_wheel("1.0.0", []) == []
    assert dep._LAST_BUILT_WHEELS == []
    (staging,) = deploy_kit.temp_dirs(private_tmp, "tallowmere_staging_")
    assert (staging / "tallowmere_library" / f"sync{EXT}").is_file()
    assert (checkout / "smoke-ran").is_file()  # run in the checkout, after the compile


def test_repeated_tag_and_leading_zeros(dep, checkout, cythonize, monkeypatch):
    monkeypatch.setattr(dep, "_LAST_BUILT_WHEELS", [])
    wheels = dep.build_wheel("01.2.3", ["odd-tag", "odd-tag"])
    assert len(wheels) == 8 and len(dep._LAST_BUILT_WHEELS) == 8
    assert [w.name for w in wheels[:4]] == [w.name for w in wheels[4:]]
    assert wheels[0].parent != wheels[4].parent
    assert wheels[0].name == "tallowmere-01.2.3-cp310-cp310-odd-tag.whl"


def test_a_checkout_without_data_files_builds_quietly(dep, checkout, cythonize, caplog, private_tmp):
    import shutil

    shutil.rmtree(checkout / "tallowmere_library/src/tallowmere/skills")
    shutil.rmtree(checkout / "tallowmere_library/src/tallowmere/data")
    with caplog.at_level(logging.INFO, logger="tallowmere.deployment"):
        dep.build_wheel("1.0.0", [HOST_TAG])
    assert caplog.records == []
    (staging,) = deploy_kit.temp_dirs(private_tmp, "tallowmere_staging_")
    assert list((staging / "tallowmere_library" / "data").iterdir()) == []


def test_uniterable_platforms_fail_after_compiling(dep, checkout, cythonize, private_tmp):
    with pytest.raises(dep.BuildError) as err:
        dep.build_wheel("1.0.0", None)
    assert str(err.value) == "'NoneType' object is not iterable"
    assert isinstance(err.value.__context__, TypeError) and err.value.__cause__ is None
    (staging,) = deploy_kit.temp_dirs(private_tmp, "tallowmere_staging_")
    assert (staging / "tallowmere_library" / f"sync{EXT}").is_file()


@pytest.mark.parametrize("body, status", [
    ("assert False", "1"),
    ("import os; os.kill(os.getpid(), 9)", "-9"),
])
def test_a_failing_smoke_test_records_nothing(dep, checkout, cythonize, private_tmp, monkeypatch, body, status):
    deploy_kit.write(checkout / "tests/tallowmere_library/test_auth.py",
                     deploy_kit.SMOKE_TEST.replace("assert True", body))
    earlier = [Path("earlier.whl")]
    monkeypatch.setattr(dep, "_LAST_BUILT_WHEELS", earlier)
    with pytest.raises(dep.BuildError) as err:
        dep.build_wheel("1.0.0", [HOST_TAG])
    assert str(err.value) == "Release tests failed with return code " + status
    assert dep._LAST_BUILT_WHEELS is earlier
    (wheel_dir,) = deploy_kit.temp_dirs(private_tmp, "tallowmere_wheel_")
    assert len(list(wheel_dir.glob("*.whl"))) == 4


def test_a_smoke_test_that_collects_nothing_passes_with_a_warning(dep, checkout, cythonize, caplog, monkeypatch):
    deploy_kit.write(checkout / "tests/conftest.py", "def pytest_collection_modifyitems(items):\n    items.clear()\n")
    monkeypatch.setattr(dep, "_LAST_BUILT_WHEELS", [])
    with caplog.at_level(logging.WARNING, logger="tallowmere.deployment"):
        wheels = dep.build_wheel("1.0.0", [HOST_TAG])
    assert len(wheels) == 4
    assert [r.getMessage() for r in caplog.records] == ["Release smoke test collected no tests; continuing"]


def test_a_wheel_gone_before_recording_is_returned_but_not_recorded(dep, checkout, cythonize, monkeypatch):
    run_tests = dep._run_release_tests

    def tests_then_lose_one():
        run_tests()
        next(Path(tempfile.gettempdir()).glob("tallowmere_wheel_*/*cp311*.whl")).unlink()

    monkeypatch.setattr(dep, "_run_release_tests", tests_then_lose_one)
    monkeypatch.setattr(dep, "_LAST_BUILT_WHEELS", [])
    wheels = dep.build_wheel("1.0.0", [HOST_TAG])
    assert len(wheels) == 4
    assert [w.name for w in dep._LAST_BUILT_WHEELS] == [w.name for w in wheels if "cp311" not in w.name]


class _BrokenC(deploy_kit.FakeCythonize):
    def __call__(self, sources, compiler_directives=None):
        super().__call__(sources, compiler_directives)
        for c in Path(tempfile.gettempdir()).glob("tallowmere_staging_*/tallowmere_library/sync.c"):
            c.write_text("this is not C\n")


def test_a_failing_compiler_fails_the_build(dep, checkout, monkeypatch):
    monkeypatch.setattr(dep, "cythonize", _BrokenC())
    monkeypatch.setattr(dep, "_LAST_BUILT_WHEELS", [])
    with pytest.raises(dep.BuildError, match=r"^C compilation returned non-zero: 1$"):
        dep.build_wheel("1.0.0", [HOST_TAG])
    assert dep._LAST_BUILT_WHEELS == []


class _CppOutput(deploy_kit.FakeCythonize):
    """Translates the backtester as C++ (its language directive), writing backtest.cpp."""

    def __call__(self, sources, compiler_directives=None):
        super().__call__(sources, compiler_directives)
        for c in Path(tempfile.gettempdir()).glob("tallowmere_staging_*/simulator_engine/backtest.c"):
            c.rename(c.with_suffix(".cpp"))


def test_a_staged_source_left_uncompiled_fails_the_build(dep, checkout, monkeypatch, private_tmp):
    monkeypatch.setattr(dep, "cythonize", _CppOutput())
    monkeypatch.setattr(dep, "_LAST_BUILT_WHEELS", [])
    with pytest.raises(dep.BuildError, match=r"^No compiled module for staged .*/simulator_engine/backtest\.pyx: "):
        dep.build_wheel("1.0.0", [HOST_TAG])
    assert dep._LAST_BUILT_WHEELS == []
    assert deploy_kit.temp_dirs(private_tmp, "tallowmere_wheel_") == []


def test_a_failing_strip_is_only_a_warning(dep, checkout, cythonize, tmp_path, monkeypatch, caplog):
    bindir = tmp_path / "strip-bin"
    deploy_kit.executable(bindir / "strip", "import sys\nsys.exit(3)\n")
    monkeypatch.setenv("PATH", str(bindir) + os.pathsep + os.environ["PATH"])
    with caplog.at_level(logging.WARNING, logger="tallowmere.deployment"):
        wheels = dep.build_wheel("1.0.0", [HOST_TAG])
    assert len(wheels) == 4
    messages = {r.getMessage() for r in caplog.records}
    assert messages == {"Symbol stripping returned non-zero: 3"}


def test_a_compiler_that_cannot_start_is_a_build_error(dep, checkout, cythonize, tmp_path, monkeypatch):
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))
    with pytest.raises(dep.BuildError) as err:
        dep.build_wheel("1.0.0", [HOST_TAG])
    assert "No such file or directory" in str(err.value) and "'gcc'" in str(err.value)
    assert isinstance(err.value.__context__, FileNotFoundError)


def test_a_missing_module_names_itself(dep, checkout, cythonize):
    (checkout / "src/functions/aggregators.py").unlink()
    with pytest.raises(dep.BuildError) as err:
        dep.build_wheel("1.0.0", [HOST_TAG])
    assert str(err.value) == "Required allowlisted module source not found: functions.aggregators"


def test_a_translator_error_becomes_a_build_error(dep, checkout, monkeypatch):
    monkeypatch.setattr(dep, "cythonize", deploy_kit.FakeCythonize(fail=RuntimeError("translator broke")))
    with pytest.raises(dep.BuildError, match="^translator broke$") as err:
        dep.build_wheel("1.0.0", [HOST_TAG])
    assert isinstance(err.value.__context__, RuntimeError)

    monkeypatch.setattr(dep, "cythonize", deploy_kit.FakeCythonize(fail=ValueError("bad directive")))
    with pytest.raises(ValueError, match="^bad directive$"):
        dep.build_wheel("1.0.0", [HOST_TAG])


@pytest.mark.parametrize("link", ["data/leak.txt", "skills/leaked", "data/heartbeat_checklist.md"])
def test_a_data_link_out_of_the_checkout_is_refused_not_shipped(dep, checkout, cythonize, tmp_path, private_tmp, link):
    secret = deploy_kit.write(tmp_path / "host/secret.txt", "host secret")
    path = checkout / "tallowmere_library/src/tallowmere" / link
    path.unlink(missing_ok=True)
    path.symlink_to(secret if link.endswith((".txt", ".md")) else secret.parent)
    with pytest.raises(dep.BuildError, match="outside the source checkout$") as err:
        dep.build_wheel("1.0.0", [HOST_TAG])
    assert str(secret) in str(err.value)
    assert deploy_kit.temp_dirs(private_tmp, "tallowmere_wheel_") == []


def test_a_data_link_inside_the_checkout_is_shipped(dep, checkout, cythonize):
    data = checkout / "tallowmere_library/src/tallowmere/data"
    (data / "alias.json").symlink_to(data / "vocabulary.json")
    (wheel, *_) = dep.build_wheel("1.0.0", [HOST_TAG])
    assert _entries(wheel)["tallowmere/data/alias.json"] == b'{"words": []}\n'


@pytest.mark.parametrize("tree, make", [
    ("data", lambda p: p.symlink_to(p.parent / "not-generated-yet.json")),
    ("skills", lambda p: os.mkfifo(p)),
])
def test_a_data_file_that_fails_to_copy_fails_the_build(dep, checkout, cythonize, monkeypatch, private_tmp, tree,
                                                         make):
    make(checkout / "tallowmere_library/src/tallowmere" / tree / "broken")
    earlier = [Path("/earlier.whl")]
    monkeypatch.setattr(dep, "_LAST_BUILT_WHEELS", earlier)
    with pytest.raises(dep.BuildError, match=f"^Failed to stage package data from "
                                             f"tallowmere_library/src/tallowmere/{tree}: .*broken"):
        dep.build_wheel("1.0.0", [HOST_TAG])
    assert dep._LAST_BUILT_WHEELS is earlier
    assert deploy_kit.temp_dirs(private_tmp, "tallowmere_wheel_") == []


def test_a_read_only_checkout_builds_for_its_owner(dep, cythonize, nobody_tmp):
    # Modules of one source directory each bring its shared include along, and
    # the checklist comes twice; every copy keeps its source's read-only mode.
    # Run as "nobody", since root writes read-only files regardless; the
    # interpreter's headers and executable may be out of that user's reach, so
    # the native step and the smoke test stay out of this child.
    def build():
        dep._compile_c = lambda staging_dir: None
        dep._run_release_tests = lambda: None
        root = deploy_kit.read_only_checkout(nobody_tmp / "repo")
        os.chdir(root)
        (nobody_tmp / "tmp").mkdir()
        tempfile.tempdir = str(nobody_tmp / "tmp")
        (wheel,) = [w for w in dep.build_wheel("2.0.0", [HOST_TAG]) if PY_TAG in w.name]
        return wheel.read_bytes()

    with zipfile.ZipFile(io.BytesIO(run_in_child(build))) as zf:
        entries = zf.namelist()
    assert {"tallowmere/data/heartbeat_checklist.md", "tallowmere/data/vocabulary.json", "tallowmere/auth.py",
            "tallowmere/simulator_engine/host_sniffer.py", "tallowmere/skills/searching.md"} <= set(entries)
