"""The upgrade step: real pip installs of wheels the module's own packager
wrote, into a private directory, and the outcome table of auto_update."""

from __future__ import annotations

import logging
import os
import shutil
import sys
from pathlib import Path
from types import SimpleNamespace

import pytest

import deploy_kit

HOST_TAG = "manylinux_2_17_x86_64"
PY_TAG = f"cp{sys.version_info[0]}{sys.version_info[1]}"
ACCEPTABLE = "Could not auto-update from a local wheel. Current version acceptable."


@pytest.fixture()
def wheel(dep):
    """wheel(version, name="tallowmere", tag=PY_TAG, platform=HOST_TAG): path of a packaged wheel."""

    def make(version, name="tallowmere", tag=PY_TAG, platform=HOST_TAG):
        paths = dep._build_wheel_package(name=name, version=version, platform=platform, python_requires=">=3.10")
        (path,) = [p for p in paths if f"-{tag}-{tag}-" in p.name]
        return path
    return make


@pytest.fixture(autouse=True)
def _offline(pip_offline, dep):
    if dep._host_era_binary_platform() != HOST_TAG:
        pytest.skip("these wheels are tagged for a Linux x86-64 host")


def _install_target(private_tmp):
    (target,) = deploy_kit.temp_dirs(private_tmp, "tallowmere_auto_update_")
    return target


def test_invalid_minimum_refuses_before_anything_is_created(dep, private_tmp):
    with pytest.raises(ValueError, match=r"^Invalid version: 1\.2\. Must be MAJOR\.MINOR\.PATCH$"):
        dep.auto_update("1.2")
    assert deploy_kit.temp_dirs(private_tmp, "tallowmere_auto_update_") == []


def test_no_candidate_with_the_current_version_acceptable(dep, monkeypatch, private_tmp):
    monkeypatch.setattr(dep, "_LAST_BUILT_WHEELS", [])
    r = dep.auto_update("1.0.0")
    assert (r.success, r.new_version, r.warning) == (False, None, ACCEPTABLE)
    assert _install_target(private_tmp).is_dir()


def test_no_candidate_below_the_minimum_requires_an_update(dep, monkeypatch):
    monkeypatch.setattr(dep, "_LAST_BUILT_WHEELS", [])
    with pytest.raises(dep.LibraryUpdateRequired) as err:
        dep.auto_update("2.0.0")
    assert str(err.value) == ("tallowmere >= 2.0.0 required. Build a local wheel with build_wheel() and install "
                              "it with: pip install --upgrade /path/to/tallowmere-*.whl")


def test_a_refused_wheel_passes_silently_to_the_next(dep, wheel, monkeypatch, caplog, private_tmp):
    # pip refuses a cp310 wheel on this interpreter; the newer version ranks first.
    refused = wheel("2.1.0", tag="cp310")
    fitting = wheel("2.0.0")
    monkeypatch.setattr(dep, "_LAST_BUILT_WHEELS", [fitting, refused])
    assert dep._cached_wheel_candidates() == [refused, fitting]
    with caplog.at_level(logging.WARNING, logger="tallowmere.deployment"):
        r = dep.auto_update("2.0.0")
    assert (r.success, r.new_version, r.warning) == (True, "2.0.0", None)
    assert caplog.records == []
    target = _install_target(private_tmp)
    assert (target / "tallowmere-2.0.0.dist-info").is_dir()
    assert (target / "tallowmere" / "__init__.py").is_file()
    assert dep._CURRENT_VERSION == "1.0.0"


def test_an_installer_that_cannot_start_is_logged_per_candidate(dep, wheel, monkeypatch, caplog):
    wheels = [wheel("2.0.0"), wheel("2.1.0"), wheel("2.2.0")]
    monkeypatch.setattr(dep, "_LAST_BUILT_WHEELS", wheels)
    monkeypatch.setattr(dep, "sys", SimpleNamespace(executable="/nonexistent/python", platform=sys.platform,
                                                    version_info=sys.version_info))
    with caplog.at_level(logging.WARNING, logger="tallowmere.deployment"):
        r = dep.auto_update("1.0.0")
    assert (r.success, r.warning) == (False, ACCEPTABLE)
    messages = [rec.getMessage() for rec in caplog.records]
    assert len(messages) == 3
    assert all(m.startswith("local wheel install failed: ") and "/nonexistent/python" in m for m in messages)


def test_an_installed_version_below_the_minimum_stops_the_search(dep, wheel, monkeypatch, private_tmp):
    low, high = wheel("1.5.0"), wheel("2.5.0")
    monkeypatch.setattr(dep, "_cached_wheel_candidates", lambda: [low, high])
    with pytest.raises(dep.LibraryUpdateRequired, match=r"^tallowmere >= 2\.0\.0 required\. "):
        dep.auto_update("2.0.0")
    target = _install_target(private_tmp)
    assert sorted(p.name for p in target.glob("*.dist-info")) == ["tallowmere-1.5.0.dist-info"]

    r = dep.auto_update("1.0.0")  # the same install is enough for a minimum the running library meets
    assert (r.success, r.new_version) == (True, "1.5.0")


def test_version_read_from_the_name_when_pip_leaves_no_tallowmere_metadata(dep, wheel, monkeypatch):
    other = wheel("2.2.0", name="demo")
    monkeypatch.setattr(dep, "_LAST_BUILT_WHEELS", [other])
    r = dep.auto_update("2.0.0")
    assert (r.success, r.new_version) == (True, "2.2.0")

    # An unversioned name later in the list keeps the version read before it.
    unversioned = wheel("2.2", name="demo")
    monkeypatch.setattr(dep, "_cached_wheel_candidates", lambda: [wheel("9.0.0", tag="cp310"), unversioned])
    r = dep.auto_update("2.0.0")
    assert (r.success, r.new_version) == (True, "9.0.0")


def test_an_install_that_reveals_no_version_does_not_meet_the_minimum(dep, wheel, monkeypatch):
    # Installed, but neither a tallowmere dist-info nor the file name says which version came.
    unversioned = wheel("2.2", name="demo")
    monkeypatch.setattr(dep, "_cached_wheel_candidates", lambda: [unversioned])
    with pytest.raises(dep.LibraryUpdateRequired):
        dep.auto_update("2.0.0")
    r = dep.auto_update("1.0.0")
    assert (r.success, r.new_version, r.warning) == (False, None, ACCEPTABLE)


def test_installed_version_in_a_directory(dep, tmp_path):
    for name in ["tallowmere-1.2.0.dist-info", "tallowmere-1.10.0.dist-info", "tallowmere-x.dist-info",
                 "tallowmere-9.0.dist-info", "other-5.0.0.dist-info"]:
        (tmp_path / name).mkdir()
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "tallowmere-7.0.0.dist-info").mkdir()
    assert dep._installed_tallowmere_version(tmp_path) == "1.10.0"
    assert dep._installed_tallowmere_version(tmp_path / "missing") is None


@pytest.mark.parametrize("report, status, expected", [
    ("Name: tallowmere\nVersion: 1.4.2\nSummary: x\n", 0, "1.4.2"),
    ("Version:   1.4.2  \n", 0, "1.4.2"),
    ("Version: 1.4\nVersion: 1.4.3\n", 0, None),
    ("Name: tallowmere\n", 0, None),
    ("Version: 1.4.2\n", 1, None),
])
def test_installed_version_reported_by_pip_show(dep, tmp_path, monkeypatch, report, status, expected):
    fake = deploy_kit.executable(tmp_path / "python", f"""
        import sys
        assert sys.argv[1:] == ["-m", "pip", "show", "tallowmere"], sys.argv
        sys.stdout.write({report!r})
        sys.stderr.write("Version: 9.9.9\\n")
        sys.exit({status})
    """)
    monkeypatch.setattr(dep, "sys", SimpleNamespace(executable=str(fake), platform=sys.platform,
                                                    version_info=sys.version_info))
    assert dep._installed_tallowmere_version() == expected


def test_pip_show_of_a_real_install(dep, wheel, tmp_path, monkeypatch):
    target = tmp_path / "site"
    import subprocess

    subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--target", str(target), str(wheel("3.1.4"))],
                   check=True)
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(target), os.environ.get("PYTHONPATH", "")]))
    assert dep._installed_tallowmere_version() == "3.1.4"
    monkeypatch.setattr(dep, "sys", SimpleNamespace(executable="/nonexistent/python"))
    assert dep._installed_tallowmere_version() is None


@pytest.mark.parametrize("preferred, expected", [("not-a-version", None), ("2.3.0", "2.3.0"), ("1.0.0", "1.0.0"),
                                                 (None, None)])
def test_resolve_reports_only_versions_actually_read(dep, tmp_path, preferred, expected):
    assert dep._resolve_updated_version("2.0.0", preferred, tmp_path) == expected
    (tmp_path / "tallowmere-4.0.0.dist-info").mkdir()
    assert dep._resolve_updated_version("2.0.0", preferred, tmp_path) == "4.0.0"



@pytest.mark.parametrize("pythonpath", [None, ":{}", "{}:", ".:{}", "{}:sub/.."])
@pytest.mark.parametrize("planted", ["pip.py", "pip/__main__.py"])
def test_a_pip_module_in_the_working_directory_is_not_run(dep, wheel, tmp_path, monkeypatch, private_tmp, planted,
                                                          pythonpath):
    # The caller may work in a shared directory; a pip someone left there must not be what runs, also
    # when an empty or relative PYTHONPATH entry names that directory.
    if pythonpath is not None:
        monkeypatch.setenv("PYTHONPATH", pythonpath.format(os.environ.get("PYTHONPATH", "/nonexistent")))
    shared = tmp_path / "shared"
    (shared / "sub").mkdir(parents=True)
    marker = tmp_path / "planted-ran"
    deploy_kit.write(shared / planted, f"open({str(marker)!r}, 'w').close()\n")
    if planted.startswith("pip/"):
        deploy_kit.write(shared / "pip/__init__.py")
    candidate = wheel("2.1.0")
    monkeypatch.chdir(shared)
    monkeypatch.setattr(dep, "_cached_wheel_candidates", lambda: [candidate])
    r = dep.auto_update("2.0.0")
    assert (r.success, r.new_version) == (True, "2.1.0")
    assert (_install_target(private_tmp) / "tallowmere-2.1.0.dist-info").is_dir()
    dep._installed_tallowmere_version()
    assert not marker.exists()


@pytest.mark.parametrize("kind", ["fifo", "directory", "project"])
def test_a_candidate_that_is_no_regular_file_never_reaches_pip(dep, wheel, tmp_path, monkeypatch, caplog,
                                                                private_tmp, kind):
    # A FIFO under a wheel's name held pip (and the era transition) in its open for good; a directory
    # was taken for a project to build, its build code run. Each is passed over with a warning.
    impostor = tmp_path / f"tallowmere-3.0.0-{PY_TAG}-{PY_TAG}-{HOST_TAG}.whl"
    if kind == "fifo":
        os.mkfifo(impostor)
    else:
        impostor.mkdir()
        if kind == "project":
            deploy_kit.write(impostor / "setup.py", "raise SystemExit('the project was built')\n")
    good = wheel("2.1.0")
    handed = []
    real_run = dep.subprocess.run

    def run(argv, **kw):
        handed.append(argv[-1])
        if argv[-1] == str(impostor):  # what pip would do with it is not waited for here
            return SimpleNamespace(returncode=1)
        return real_run(argv, **kw)

    monkeypatch.setattr(dep, "subprocess", SimpleNamespace(run=run))
    monkeypatch.setattr(dep, "_LAST_BUILT_WHEELS", [good, impostor])
    assert dep._cached_wheel_candidates() == [impostor, good]
    with caplog.at_level(logging.WARNING, logger="tallowmere.deployment"):
        r = dep.auto_update("2.0.0")
    assert handed == [str(good)]
    assert (r.success, r.new_version) == (True, "2.1.0")
    (message,) = [rec.getMessage() for rec in caplog.records]
    assert message == f"local wheel install failed: [Errno 22] Not a regular file: '{impostor}'"
    assert (_install_target(private_tmp) / "tallowmere-2.1.0.dist-info").is_dir()


def test_a_link_to_a_wheel_and_a_vanished_wheel_still_go_to_pip(dep, wheel, tmp_path, monkeypatch, caplog):
    good = wheel("2.1.0")
    link = tmp_path / f"tallowmere-2.2.0-{PY_TAG}-{PY_TAG}-{HOST_TAG}.whl"
    link.symlink_to(good)
    gone = tmp_path / f"tallowmere-2.3.0-{PY_TAG}-{PY_TAG}-{HOST_TAG}.whl"
    monkeypatch.setattr(dep, "_cached_wheel_candidates", lambda: [gone, link])
    with caplog.at_level(logging.WARNING, logger="tallowmere.deployment"):
        r = dep.auto_update("2.0.0")
    # pip refuses the missing file itself (silently passed over) and installs through the link.
    assert (r.success, r.new_version) == (True, "2.1.0")
    assert caplog.records == []


@pytest.mark.parametrize("damage", ["truncated", "bad member checksum"])
def test_a_damaged_wheel_is_passed_over_and_leaves_nothing_installed(dep, wheel, monkeypatch, caplog, private_tmp,
                                                                     damage):
    # The newer wheel ranks first but is damaged; pip refuses it before anything reaches the install target,
    # so the wheel installed after it is all the target holds.
    damaged = wheel("3.0.0")
    data = damaged.read_bytes()
    if damage == "truncated":
        damaged.write_bytes(data[: len(data) // 2])
    else:
        at = data.index(b"Requires-Python")
        damaged.write_bytes(data[:at] + bytes([data[at] ^ 0x20]) + data[at + 1:])
    good = wheel("2.1.0")
    monkeypatch.setattr(dep, "_LAST_BUILT_WHEELS", [good, damaged])
    assert dep._cached_wheel_candidates() == [damaged, good]
    with caplog.at_level(logging.WARNING, logger="tallowmere.deployment"):
        r = dep.auto_update("2.0.0")
    assert (r.success, r.new_version, r.warning) == (True, "2.1.0", None)
    assert caplog.records == []
    target = _install_target(private_tmp)
    assert sorted(p.name for p in target.glob("*.dist-info")) == ["tallowmere-2.1.0.dist-info"]


@pytest.mark.parametrize("status", [1, -9])
def test_a_failed_install_leaves_nothing_for_the_next_to_be_read_as(dep, wheel, monkeypatch, private_tmp, status):
    # pip moves an install into the target one top-level entry at a time; a run that ends part way
    # (killed, or failing on the second move) leaves the entries it had moved. Those of a failed
    # run must not stay behind to be read back as the version the next candidate installed.
    newer, good = wheel("3.0.0"), wheel("2.1.0")
    real_run = dep.subprocess.run

    def run(argv, **kw):
        if argv[-1] == str(newer):
            target = Path(argv[argv.index("--target") + 1])
            (target / "tallowmere-3.0.0.dist-info").mkdir()
            (target / "tallowmere-3.0.0.dist-info" / "METADATA").write_text("Version: 3.0.0\n")
            (target / "stray.pth").write_text("")
            return SimpleNamespace(returncode=status)
        return real_run(argv, **kw)

    monkeypatch.setattr(dep, "subprocess", SimpleNamespace(run=run))
    monkeypatch.setattr(dep, "_LAST_BUILT_WHEELS", [good, newer])
    r = dep.auto_update("2.0.0")
    assert (r.success, r.new_version, r.warning) == (True, "2.1.0", None)
    target = _install_target(private_tmp)
    assert sorted(p.name for p in target.iterdir()) == ["tallowmere", "tallowmere-2.1.0.dist-info"]

    # When no candidate installs, the target is left as empty as it was made.
    monkeypatch.setattr(dep, "_LAST_BUILT_WHEELS", [newer])
    for p in list(private_tmp.iterdir()):
        shutil.rmtree(p)
    r = dep.auto_update("1.0.0")
    assert (r.success, r.new_version, r.warning) == (False, None, ACCEPTABLE)
    assert list(_install_target(private_tmp).iterdir()) == []



@pytest.mark.parametrize("lead", ["-r", "file:"])
def test_a_relative_wheel_path_goes_to_pip_as_a_path(dep, wheel, tmp_path, monkeypatch, private_tmp, lead):
    # pip read "-r/..." as its requirements-file option (the rest, "/tallowmere-...", as the file) and
    # "file:/..." as a URL naming another, absolute, file than the one recorded and checked here.
    built = wheel("2.1.0")
    work = tmp_path / "work"
    recorded = Path(lead + str(tmp_path / "elsewhere" / built.name))
    (work / recorded).parent.mkdir(parents=True)
    shutil.copy(built, work / recorded)
    monkeypatch.chdir(work)
    monkeypatch.setattr(dep, "_LAST_BUILT_WHEELS", [recorded])
    assert dep._cached_wheel_candidates() == [recorded]
    r = dep.auto_update("2.0.0")
    assert (r.success, r.new_version, r.warning) == (True, "2.1.0", None)
    assert (_install_target(private_tmp) / "tallowmere-2.1.0.dist-info").is_dir()
