"""Local wheel discovery: version from a wheel's name, ranking of the recorded
wheels, and the update check the era transition makes."""

from __future__ import annotations

import sys
from pathlib import Path
from types import SimpleNamespace

import pytest


@pytest.fixture()
def host(dep, monkeypatch):
    """Describe the host as `host(platform, (major, minor))` for the ranking."""

    def set_host(platform="linux", version=(3, 12)):
        monkeypatch.setattr(dep, "sys", SimpleNamespace(platform=platform, version_info=version + (0,),
                                                        executable=sys.executable))
    return set_host


@pytest.fixture()
def record(dep, monkeypatch, tmp_path):
    """Create wheel files by name and record them (as given, or as the paths listed)."""

    def make(*names, entries=None):
        d = tmp_path / "dist"
        d.mkdir(exist_ok=True)
        paths = []
        for n in names:
            (d / n).write_bytes(b"")
            paths.append(d / n)
        monkeypatch.setattr(dep, "_LAST_BUILT_WHEELS", entries if entries is not None else list(paths))
        return paths
    return make


@pytest.mark.parametrize("name, version", [
    ("tallowmere-1.2.0-cp312-cp312-manylinux_2_17_x86_64.whl", "1.2.0"),
    ("other-2.0.0-py3-none-any.whl", "2.0.0"),
    ("tallowmere-01.2.0-cp312-cp312-win_amd64.whl", "01.2.0"),
    ("-1.0.0-x.whl", "1.0.0"),
    ("tallowmere-1.2.0.whl", None),
    ("tallowmere.whl", None),
    ("tallowmere_1.2.0.whl", None),
    ("tallowmere-1.2.0-cp312-cp312-win_amd64.WHL", None),
    ("tallowmere-1.2-cp312-cp312-win_amd64.whl", None),
    ("tallowmere-1.2.0rc1-cp312-cp312-win_amd64.whl", None),
])
def test_version_from_wheel_name(dep, name, version):
    assert dep._extract_version_from_wheel_path(Path("some/dir") / name) == version


def test_nothing_recorded_means_no_candidates(dep, monkeypatch):
    monkeypatch.setattr(dep, "_LAST_BUILT_WHEELS", [])
    assert dep._cached_wheel_candidates() == []
    assert dep.check_update("0.0.1") is None
    with pytest.raises(ValueError, match="Invalid version: 1.2. Must be MAJOR.MINOR.PATCH"):
        dep.check_update("1.2")


def test_missing_repeated_and_unversioned_entries_are_dropped(dep, record, tmp_path, monkeypatch):
    keep, gone, bad = record("tallowmere-1.0.0-cp312-cp312-win_amd64.whl",
                             "tallowmere-1.1.0-cp312-cp312-win_amd64.whl",
                             "tallowmere-x-cp312-cp312-win_amd64.whl")
    gone.unlink()
    dotted = str(keep.parent) + "/./" + keep.name
    monkeypatch.setattr(dep, "_LAST_BUILT_WHEELS", [keep, str(keep), dotted, gone, bad])
    assert dep._cached_wheel_candidates() == [keep]

    monkeypatch.chdir(tmp_path)
    relative = Path("dist") / keep.name
    monkeypatch.setattr(dep, "_LAST_BUILT_WHEELS", [keep, relative])
    assert sorted(map(str, dep._cached_wheel_candidates())) == sorted([str(keep), str(relative)])


def test_version_ranks_before_fit(dep, record, host):
    host("linux", (3, 12))
    fit, newer = record("tallowmere-1.9.0-cp312-cp312-manylinux_2_17_x86_64.whl",
                        "tallowmere-2.0.0-cp311-cp311-win_amd64.whl")
    assert dep._cached_wheel_candidates() == [newer, fit]


@pytest.mark.parametrize("platform", ["linux", "linux2"])
def test_fit_orders_wheels_of_one_version_on_linux(dep, record, host, platform, monkeypatch):
    host(platform, (3, 12))
    both, interp, plat, neither = record("tallowmere-1.2.0-cp312-cp312-manylinux_2_17_x86_64.whl",
                                         "tallowmere-1.2.0-cp312-cp312-manylinux_2_17_aarch64.whl",
                                         "tallowmere-1.2.0-cp311-cp311-manylinux_2_17_x86_64.whl",
                                         "tallowmere-1.2.0-cp311-cp311-win_amd64.whl")
    for order in ([neither, plat, interp, both], [both, interp, plat, neither]):
        monkeypatch.setattr(dep, "_LAST_BUILT_WHEELS", order)
        assert dep._cached_wheel_candidates() == [both, interp, plat, neither]


def test_macos_tags_tie_and_order_by_path(dep, record, host):
    host("darwin", (3, 12))
    arm, intel, linux = record("tallowmere-1.2.0-cp312-cp312-macosx_11_0_arm64.whl",
                               "tallowmere-1.2.0-cp312-cp312-macosx_11_0_x86_64.whl",
                               "tallowmere-1.2.0-cp312-cp312-manylinux_2_17_x86_64.whl")
    assert dep._cached_wheel_candidates() == [intel, arm, linux]


def test_windows_host_prefers_win_amd64(dep, record, host):
    host("win32", (3, 11))
    linux, win = record("tallowmere-1.2.0-cp311-cp311-manylinux_2_17_x86_64.whl",
                        "tallowmere-1.2.0-cp311-cp311-win_amd64.whl")
    assert dep._cached_wheel_candidates() == [win, linux]


@pytest.mark.parametrize("current, names, expected", [
    ("1.0.0", ["tallowmere-1.0.0-cp312-cp312-win_amd64.whl"], None),
    ("1.0.0", ["tallowmere-1.0.1-cp312-cp312-win_amd64.whl"], "1.0.1"),
    ("1.0.0", ["tallowmere-1.5.0-cp312-cp312-win_amd64.whl", "tallowmere-2.0.0-cp312-cp312-win_amd64.whl"], "2.0.0"),
    ("1.0.0", ["tallowmere-2.0.0-cp312-cp312-win_amd64.whl", "tallowmere-1.5.0-cp312-cp312-win_amd64.whl"], "2.0.0"),
    ("3.0.0", ["tallowmere-1.5.0-cp312-cp312-win_amd64.whl", "tallowmere-2.0.0-cp312-cp312-win_amd64.whl"], None),
    ("1.0.0", ["tallowmere-01.1.0-cp312-cp312-win_amd64.whl"], "01.1.0"),
    ("1.9.0", ["tallowmere-1.10.0-cp312-cp312-win_amd64.whl"], "1.10.0"),
])
def test_check_update(dep, record, current, names, expected):
    record(*names)
    assert dep.check_update(current) == expected


def test_check_update_sees_a_deleted_wheel_go(dep, record):
    (wheel,) = record("tallowmere-2.0.0-cp312-cp312-win_amd64.whl")
    assert dep.check_update(dep._CURRENT_VERSION) == "2.0.0"
    wheel.unlink()
    assert dep.check_update(dep._CURRENT_VERSION) is None


def test_equal_versions_and_fit_order_by_path_components_not_text(dep, host, tmp_path, monkeypatch):
    # "d" < "d-x" as components, while as text ".../d-x/..." sorts below ".../d/..." ("-" < "/"):
    # the wheel below d-x is the greater path and comes first, so its version text is the one reported.
    host("linux", (3, 12))
    plain = tmp_path / "d" / "tallowmere-1.2.0-cp312-cp312-manylinux_2_17_x86_64.whl"
    padded = tmp_path / "d-x" / "tallowmere-01.2.0-cp312-cp312-manylinux_2_17_x86_64.whl"
    for p in (plain, padded):
        p.parent.mkdir()
        p.write_bytes(b"")
    for order in ([plain, padded], [padded, plain]):
        monkeypatch.setattr(dep, "_LAST_BUILT_WHEELS", order)
        assert dep._cached_wheel_candidates() == [padded, plain]
        assert dep.check_update("1.0.0") == "01.2.0"


def test_links_and_directories_under_wheel_names(dep, host, tmp_path, monkeypatch):
    # The existence test follows links: a dangling link and a link loop are dropped without an error;
    # a link to a wheel counts under its own name (its version is the link's); a directory exists too.
    host("linux", (3, 12))
    d = tmp_path / "dist"
    d.mkdir()
    target = d / "tallowmere-1.0.0-cp312-cp312-manylinux_2_17_x86_64.whl"
    target.write_bytes(b"")
    link = d / "tallowmere-3.0.0-cp311-cp311-win_amd64.whl"
    link.symlink_to(target)
    dangling = d / "tallowmere-9.0.0-cp312-cp312-manylinux_2_17_x86_64.whl"
    dangling.symlink_to(d / "nowhere.whl")
    loop_a, loop_b = d / "tallowmere-8.0.0-a.whl", d / "tallowmere-8.0.0-b.whl"
    loop_a.symlink_to(loop_b)
    loop_b.symlink_to(loop_a)
    folder = d / "tallowmere-2.0.0-cp312-cp312-manylinux_2_17_x86_64.whl"
    folder.mkdir()
    monkeypatch.setattr(dep, "_LAST_BUILT_WHEELS", [target, dangling, loop_a, link, folder, loop_b])
    assert dep._cached_wheel_candidates() == [link, folder, target]
    assert dep.check_update("1.0.0") == "3.0.0"
    assert dep.check_update("3.0.0") is None
