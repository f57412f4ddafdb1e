"""The wheel build's steps one by one: module staging, translation (in this
process or through Cython's command-line child), the native step, packaging
and the smoke test's command."""

from __future__ import annotations

import errno
import glob
import logging
import os
import sys
import zipfile
from pathlib import Path
from types import SimpleNamespace

import pytest

import deploy_kit
import disk_kit
from child_kit import run_in_child
from deploy_kit import write


# ---------------------------------------------------------------- staging

@pytest.fixture()
def repo(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def test_first_existing_candidate_wins(dep, repo):
    write(repo / "src/pkg/mod.pyx")
    assert dep._resolve_allowlist_source("pkg.mod") == Path("src/pkg/mod.pyx")
    write(repo / "src/pkg/mod/__init__.py")
    assert dep._resolve_allowlist_source("pkg.mod") == Path("src/pkg/mod")
    write(repo / "pkg/mod/__init__.py")
    assert dep._resolve_allowlist_source("pkg.mod") == Path("pkg/mod")
    assert dep._resolve_allowlist_source("pkg.nothing") is None


def test_only_library_names_look_into_the_library_tree(dep, repo):
    lib = repo / "tallowmere_library/src/tallowmere"
    write(lib / "sync.py")
    write(lib / "tallowmere_library.py")
    write(lib / "b.pyx")
    assert dep._resolve_allowlist_source("sync") is None
    # The bare name is its own module path (the directory), never the library tree's file.
    assert dep._resolve_allowlist_source("tallowmere_library") == Path("tallowmere_library")
    assert dep._resolve_allowlist_source("tallowmere_library.sync") == Path("tallowmere_library/src/tallowmere/sync.py")
    assert dep._resolve_allowlist_source("tallowmere_library.a.b") == Path("tallowmere_library/src/tallowmere/b.pyx")


def test_a_library_module_is_staged_with_declarations_and_includes(dep, repo, tmp_path):
    lib = repo / "tallowmere_library/src/tallowmere"
    write(lib / "sync.pyx", "x")
    write(lib / "sync.pxd", "d")
    write(lib / "one.pxi", "1")
    write(lib / "two.pxi", "2")
    write(lib / "deeper/three.pxi", "3")
    write(lib / "b.py", "b")
    write(lib / "b.pxd", "bd")
    staging = tmp_path / "staging"
    dep._stage_allowlisted_module("tallowmere_library.sync", staging)
    dep._stage_allowlisted_module("tallowmere_library.a.b", staging)
    files = sorted(str(p.relative_to(staging)) for p in staging.rglob("*") if p.is_file())
    assert files == ["tallowmere_library/a/b.pxd", "tallowmere_library/a/b.py", "tallowmere_library/a/one.pxi",
                     "tallowmere_library/a/two.pxi", "tallowmere_library/one.pxi", "tallowmere_library/sync.pxd",
                     "tallowmere_library/sync.pyx", "tallowmere_library/two.pxi"]
    # Staging a single-file module again overwrites it.
    dep._stage_allowlisted_module("tallowmere_library.sync", staging)


@pytest.mark.parametrize("with_era_pxd", [True, False])
def test_backtest_gets_the_era_data_declarations(dep, repo, tmp_path, with_era_pxd):
    write(repo / "src/simulator_engine/backtest.pyx")
    if with_era_pxd:
        write(repo / "src/data_platform/era_data/era_data.pxd", "decl")
    staging = tmp_path / "staging"
    dep._stage_allowlisted_module("simulator_engine.backtest", staging)
    assert (staging / "simulator_engine/era_data.pxd").exists() is with_era_pxd


def test_a_package_directory_is_copied_whole_and_only_once(dep, repo, tmp_path):
    write(repo / "src/simulator_engine/backtest/__init__.py")
    write(repo / "src/simulator_engine/backtest/deep/core.pyx")
    write(repo / "src/data_platform/era_data/era_data.pxd")
    staging = tmp_path / "staging"
    dep._stage_allowlisted_module("simulator_engine.backtest", staging)
    assert (staging / "simulator_engine/backtest/deep/core.pyx").is_file()
    assert not (staging / "simulator_engine/era_data.pxd").exists()
    with pytest.raises(dep.BuildError) as err:
        dep._stage_allowlisted_module("simulator_engine.backtest", staging)
    assert str(err.value).startswith(
        "Failed to stage required module simulator_engine.backtest from src/simulator_engine/backtest: [Errno 17]")
    assert isinstance(err.value.__context__, FileExistsError) and err.value.__cause__ is None


def test_an_unknown_module_touches_nothing(dep, repo, tmp_path):
    staging = tmp_path / "staging"
    with pytest.raises(dep.BuildError, match="^Required allowlisted module source not found: no.such$"):
        dep._stage_allowlisted_module("no.such", staging)
    assert not staging.exists()


def test_staged_pyx_pattern(dep, tmp_path):
    write(tmp_path / "a/b.py")
    write(tmp_path / "a/b.pxd")
    write(tmp_path / "a/c.pxi")
    with pytest.raises(dep.BuildError) as err:
        dep._ensure_staged_pyx(tmp_path)
    assert str(err.value) == f"No Cython .pyx sources were staged under {tmp_path}"
    write(tmp_path / "a/b/c/d.pyx")
    assert dep._ensure_staged_pyx(str(tmp_path)) == f"{tmp_path}/**/*.pyx"


@pytest.mark.parametrize("name", ["tmp [1]", "a*b", "why?"])
def test_staged_pyx_pattern_under_a_directory_named_with_glob_characters(dep, tmp_path, name):
    # A temporary location such as TMPDIR=/tmp/build[1]: the translator
    # expands the pattern, which must find the staged sources there.
    staging = tmp_path / name
    write(staging / "a/b/c/d.pyx")
    write(tmp_path / "tmp 1/x.pyx")  # what "[1]" would match unescaped
    write(tmp_path / "aXb/x.pyx")
    write(tmp_path / "whys/x.pyx")
    pattern = dep._ensure_staged_pyx(staging)
    assert glob.glob(pattern, recursive=True) == [str(staging / "a/b/c/d.pyx")]


# ---------------------------------------------------------------- translation

def test_without_cython_translation_refuses(dep, monkeypatch):
    monkeypatch.setattr(dep, "cythonize", None)
    monkeypatch.setattr(dep, "_CYTHON_IMPORT_ERROR", ImportError("No module named 'Cython'"))
    with pytest.raises(dep.BuildError, match="^Cython is required to build TallowMere wheels: No module named 'Cython'$"):
        dep._cythonize_wheel_sources("x/**/*.pyx", dep.CYTHON_DIRECTIVES)


def test_a_replaced_cythonizer_runs_in_process(dep, cythonize, tmp_path):
    write(tmp_path / "p/m.pyx")
    pattern = f"{tmp_path}/**/*.pyx"
    assert dep._cythonize_wheel_sources(pattern, dep.CYTHON_DIRECTIVES) is None
    assert cythonize.calls == [(pattern, dep.CYTHON_DIRECTIVES)]
    assert (tmp_path / "p/m.c").is_file()


@pytest.fixture()
def cython_cli(dep, tmp_path, monkeypatch):
    """Cython's own entry point as far as the module can tell, with a command-line
    translator that records its arguments and exits with $FAKE_CYTHON_STATUS."""
    pkg = tmp_path / "cli"
    write(pkg / "Cython/__init__.py")
    write(pkg / "Cython/Build/__init__.py")
    write(pkg / "Cython/Build/Cythonize.py",
          "import json, os, sys\n"
          "open(os.environ['FAKE_CYTHON_LOG'], 'w').write(json.dumps(sys.argv[1:]))\n"
          "sys.exit(int(os.environ.get('FAKE_CYTHON_STATUS', '0')))\n")
    log = tmp_path / "cython.json"
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(pkg), os.environ.get("PYTHONPATH", "")]))
    monkeypatch.setenv("FAKE_CYTHON_LOG", str(log))

    def entry(*args, **kwargs):
        raise AssertionError("Cython's own entry point is never called in process")

    entry.__module__ = "Cython.Build.Dependencies"
    monkeypatch.setattr(dep, "cythonize", entry)
    import json

    return lambda: json.loads(log.read_text())


@pytest.mark.parametrize("directives, argument", [
    (None, "binding=False,emit_code_comments=False,embedsignature=False,boundscheck=False,cdivision=True"),
    ({}, ""),
    ({"language_level": 3, "profile": "yes"}, "language_level=3,profile=yes"),
])
def test_cythons_entry_point_translates_in_a_child(dep, cython_cli, directives, argument):
    directives = dep.CYTHON_DIRECTIVES if directives is None else directives
    dep._cythonize_wheel_sources("/s/**/*.pyx", directives)
    assert cython_cli() == ["-j", "1", "-X", argument, "/s/**/*.pyx"]


def test_a_failing_translator_child_is_a_build_error(dep, cython_cli, monkeypatch):
    monkeypatch.setenv("FAKE_CYTHON_STATUS", "1")
    with pytest.raises(dep.BuildError, match="^Cython wheel source compilation failed with return code 1$"):
        dep._cythonize_wheel_sources("/s/**/*.pyx", dep.CYTHON_DIRECTIVES)


# ---------------------------------------------------------------- native step

def test_compile_turns_translated_sources_into_modules(dep, tmp_path):
    import importlib.util
    import sysconfig

    write(tmp_path / "pkg/fast.pyx")
    write(tmp_path / "pkg/fast.c", deploy_kit.module_c("fast"))
    write(tmp_path / "pkg/helper.c", "this file is not compiled\n")
    dep._compile_c(str(tmp_path))
    built = tmp_path / "pkg" / ("fast" + sysconfig.get_config_var("EXT_SUFFIX"))
    assert sorted(p.name for p in (tmp_path / "pkg").iterdir()) == sorted(["fast.pyx", "fast.c", "helper.c", built.name])
    spec = importlib.util.spec_from_file_location("fast", built)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    assert module.ORIGIN == "fast.pyx"


# ---------------------------------------------------------------- packaging

def test_packaging_without_a_staged_tree(dep, private_tmp):
    paths = dep._build_wheel_package(name="tallowmere", version="1.2.0", platform="manylinux_2_17_x86_64",
                                     python_requires=">=3.10")
    assert [p.name for p in paths] == [f"tallowmere-1.2.0-{py}-{py}-manylinux_2_17_x86_64.whl"
                                       for py in ("cp310", "cp311", "cp312", "cp313")]
    (wheel_dir,) = deploy_kit.temp_dirs(private_tmp, "tallowmere_wheel_")
    assert {p.parent for p in paths} == {wheel_dir}
    with zipfile.ZipFile(paths[2]) as zf:
        assert zf.namelist() == ["tallowmere/__init__.py", "tallowmere-1.2.0.dist-info/METADATA",
                                 "tallowmere-1.2.0.dist-info/WHEEL", "tallowmere-1.2.0.dist-info/RECORD"]
        assert zf.read("tallowmere/__init__.py") == b""
        assert zf.read("tallowmere-1.2.0.dist-info/WHEEL").endswith(b"Tag: cp312-cp312-manylinux_2_17_x86_64\n")
        rows = [line.split(",") for line in zf.read("tallowmere-1.2.0.dist-info/RECORD").decode().splitlines()]
        assert [r[0] for r in rows] == zf.namelist()
        assert rows[0] == ["tallowmere/__init__.py", "sha256=47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU", "0"]
        assert [int(r[2]) for r in rows[1:3]] == [len(zf.read(r[0])) for r in rows[1:3]]
        assert rows[3] == ["tallowmere-1.2.0.dist-info/RECORD", "", ""]


def test_packaging_names_follow_the_arguments(dep, monkeypatch, private_tmp):
    first = dep._build_wheel_package(name="demo", version="1.2.0", platform="Odd_Tag.x", python_requires=">=3.9")
    second = dep._build_wheel_package(name="demo", version="1.2.0", platform="Odd_Tag.x", python_requires=">=3.9")
    assert [p.name for p in first] == [p.name for p in second] and first[0].parent != second[0].parent
    with zipfile.ZipFile(first[0]) as zf:
        assert zf.read("demo-1.2.0.dist-info/METADATA") == (
            b"Metadata-Version: 2.1\nName: demo\nVersion: 1.2.0\nRequires-Python: >=3.9\n")
        assert b"Generator: tallowmere.deployment\n" in zf.read("demo-1.2.0.dist-info/WHEEL")
        assert zf.namelist()[0] == "demo/__init__.py"
    monkeypatch.setattr(dep, "PYTHON_VERSIONS", [])
    assert dep._build_wheel_package(name="demo", version="1", platform="p", python_requires="") == []
    assert len(deploy_kit.temp_dirs(private_tmp, "tallowmere_wheel_")) == 3


@pytest.mark.parametrize("limit, platform, code", [
    (64 * 1024, "p", errno.EFBIG),  # the archive outgrows a file size limit part way through its data entry
    (None, "x/y", errno.ENOENT),  # complete, but its name lies below a directory that does not exist
])
def test_a_wheel_that_fails_leaves_no_file_behind(dep, tmp_path, private_tmp, limit, platform, code):
    staging = tmp_path / "staging"
    (staging / "tallowmere_library/data").mkdir(parents=True)
    (staging / "tallowmere_library/data/big.bin").write_bytes(os.urandom(256 * 1024))

    def package():
        try:
            dep._build_wheel_package(name="tallowmere", version="1.2.0", platform=platform,
                                     python_requires=">=3.10", staging_dir=staging)
        except OSError as e:
            return e.errno
        return None

    prepare = None if limit is None else (lambda: disk_kit.limit_file_size(limit))
    assert run_in_child(package, prepare=prepare, drop=False) == code
    (wheel_dir,) = deploy_kit.temp_dirs(private_tmp, "tallowmere_wheel_")
    assert list(wheel_dir.iterdir()) == []

    # Without the fault the same content makes complete wheels, and nothing beside them.
    paths = dep._build_wheel_package(name="tallowmere", version="1.2.0", platform="p", python_requires=">=3.10",
                                     staging_dir=staging)
    assert sorted(paths[0].parent.iterdir()) == sorted(paths)
    with zipfile.ZipFile(paths[0]) as zf:
        assert zf.testzip() is None and "tallowmere/data/big.bin" in zf.namelist()


def test_packaging_arguments_are_keyword_only_and_required(dep, private_tmp):
    with pytest.raises(TypeError):
        dep._build_wheel_package("tallowmere", "1.0.0", "p", ">=3.10")
    with pytest.raises(TypeError):
        dep._build_wheel_package(name="tallowmere", version="1.0.0", platform="p")
    assert list(private_tmp.iterdir()) == []


# ---------------------------------------------------------------- smoke test

def test_the_smoke_test_runs_under_this_interpreter(dep, tmp_path, monkeypatch):
    fake = deploy_kit.executable(tmp_path / "python", f"""
        import sys
        open({str(tmp_path / 'argv')!r}, 'w').write(repr(sys.argv[1:]))
        sys.exit(0)
    """)
    monkeypatch.setattr(dep, "sys", SimpleNamespace(executable=str(fake)))
    assert dep._run_release_tests() is None
    assert (tmp_path / "argv").read_text() == repr([
        "-m", "pytest", "-q",
        "tests/tallowmere_library/test_auth.py::TestLA01ConstructionValidKey::test_valid_key_without_prefix",
        "--maxfail=1"])


@pytest.mark.parametrize("status, outcome", [(0, None), (5, "warning"), (1, "1"), (2, "2")])
def test_smoke_test_statuses(dep, tmp_path, monkeypatch, caplog, status, outcome):
    fake = deploy_kit.executable(tmp_path / "python", f"import sys\nsys.exit({status})\n")
    monkeypatch.setattr(dep, "sys", SimpleNamespace(executable=str(fake)))
    with caplog.at_level(logging.WARNING, logger="tallowmere.deployment"):
        if outcome in (None, "warning"):
            assert dep._run_release_tests() is None
        else:
            with pytest.raises(dep.BuildError, match=f"^Release tests failed with return code {outcome}$"):
                dep._run_release_tests()
    expected = ["Release smoke test collected no tests; continuing"] if outcome == "warning" else []
    assert [r.getMessage() for r in caplog.records] == expected


@pytest.mark.parametrize("layout", ["package", "module", "include"])
def test_a_module_link_out_of_the_checkout_is_refused(dep, tmp_path, monkeypatch, layout):
    secret = write(tmp_path / "host/secret.py", "SECRET = 1\n")
    repo = tmp_path / "repo"
    monkeypatch.chdir(write(repo / "src/keep.txt").parent.parent)
    link = {"package": "src/pkg/mod/leak.py", "module": "src/pkg/mod.py", "include": "src/pkg/leak.pxi"}[layout]
    if layout == "package":
        write(repo / "src/pkg/mod/__init__.py")
    elif layout == "include":
        write(repo / "src/pkg/mod.pyx")
    (repo / link).parent.mkdir(parents=True, exist_ok=True)
    (repo / link).symlink_to(secret)
    with pytest.raises(dep.BuildError, match=f"^Refusing to stage {link}: it links to {secret} outside the source "
                                             "checkout$"):
        dep._stage_allowlisted_module("pkg.mod", tmp_path / "staging")
