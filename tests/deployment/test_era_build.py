"""The era binary build: staging, translation, per-tag tool chains (the real
gcc and strip for the host tag, fake cross compilers for the others),
stripping and target checks."""

from __future__ import annotations

import glob
import importlib.util
import logging
import sys
import sysconfig
import tempfile
from pathlib import Path

import pytest

import deploy_kit

HOST = "manylinux_2_17_x86_64"


@pytest.fixture()
def vault(dep, checkout):
    era = checkout / "vault/era_42"
    deploy_kit.write(era / "era_data.pyx", "def rows():\n    return 0\n")
    deploy_kit.write(era / "era_data.pxd", "cdef class Vault:\n    pass\n")
    return dep.VaultData(era / "era_data.pyx", checkout / "src/simulator_engine/backtest.pyx")


def _build_dir(private_tmp, era="42"):
    (d,) = deploy_kit.temp_dirs(private_tmp, f"tallowmere_era_{era}_")
    return d


def _load(path: Path, name: str):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_all_five_tags_build_and_pass_their_checks(dep, vault, cythonize, tools, private_tmp, monkeypatch, caplog,
                                                   host_is_linux_x86_64):
    tools.configure_cross()
    monkeypatch.setenv("TALLOWMERE_ERA_BINARY_LDFLAGS_WIN_AMD64", "-Wl,--as-needed '-L/opt/win lib'")
    monkeypatch.setenv("TALLOWMERE_ERA_BINARY_STRIP_MACOSX_11_0_ARM64", f"'{tools.strip}' 0")
    with caplog.at_level(logging.INFO, logger="tallowmere.deployment"):
        result = dep.build_era_binaries(42, vault)

    build_dir = _build_dir(private_tmp)
    assert list(result) == ["era_data", "backtester"]
    for kind in result:
        assert result[kind] == [build_dir / f"{kind}-{tag}.so" for tag in dep.PLATFORMS]
        assert all(p.is_file() for p in result[kind])
    assert {p.name for p in build_dir.iterdir()} >= {"era_data.pyx", "backtester.pyx", "era_data.pxd",
                                                     "standalone_support.pxi", "_openssl_hmac.h", "era_data.c",
                                                     "backtester.c"}
    assert cythonize.calls == [([str(build_dir / "era_data.pyx"), str(build_dir / "backtester.pyx")],
                                dep.CYTHON_DIRECTIVES)]
    # The host binaries are real modules of this interpreter, built by gcc.
    assert _load(result["era_data"][0], "era_data").ORIGIN == "era_data.pyx"
    assert _load(result["backtester"][0], "backtester").ORIGIN == "backtester.pyx"
    assert 'include "standalone_support.pxi"' in (build_dir / "backtester.pyx").read_text()

    calls = tools.calls()
    compiles = [c for c in calls if c[0] == "cc"]
    assert [Path(c[c.index("-o") + 1]).name for c in compiles] == [
        f"{kind}-{tag}.so" for kind in ("era_data", "backtester") for tag in dep.PLATFORMS[1:]]
    import numpy

    win = compiles[3]
    assert win[3:] == ["-O3", "-s", "-DNDEBUG", "-fvisibility=hidden", "-fPIC",
                       "-I" + sysconfig.get_path("include"), "-I" + numpy.get_include(), "-shared", "-o",
                       str(build_dir / "era_data-win_amd64.so"), str(build_dir / "era_data.c"),
                       "-Wl,--as-needed", "-L/opt/win lib"]
    assert compiles[0][-1] == str(build_dir / "era_data.c")  # no link flags for an unconfigured tag
    strips = [c for c in calls if c[0] == "strip"]
    assert strips == [["strip", "0", str(build_dir / f"{k}-macosx_11_0_arm64.so")] for k in ("era_data", "backtester")]
    skipped = [r for r in caplog.records if r.levelno == logging.INFO]
    assert len(skipped) == 6
    assert skipped[0].args == ("manylinux_2_17_aarch64", build_dir / "era_data-manylinux_2_17_aarch64.so")


def test_a_host_only_tool_chain_stops_at_the_first_foreign_tag(dep, vault, cythonize, private_tmp,
                                                               host_is_linux_x86_64):
    with pytest.raises(dep.BuildError) as err:
        dep.build_era_binaries(42, vault)
    assert str(err.value) == (
        "No era binary compiler configured for platform 'manylinux_2_17_aarch64'. Set "
        "TALLOWMERE_ERA_BINARY_CC_MANYLINUX_2_17_AARCH64 to a platform-specific compiler command; refusing to "
        "label host compiler output as a different platform.")
    names = {p.name for p in _build_dir(private_tmp).iterdir()}
    assert {"era_data.c", "backtester.c", f"era_data-{HOST}.so"} <= names
    assert not [n for n in names if n.startswith("backtester-")]
    assert len([n for n in names if n.endswith(".so")]) == 1


def test_a_failing_compile_names_kind_tag_and_status(dep, vault, cythonize, tools, private_tmp, monkeypatch,
                                                     host_is_linux_x86_64):
    tools.configure_cross()
    monkeypatch.setenv("FAKE_CC_FAIL", "backtester-macosx_11_0_arm64:2")
    with pytest.raises(dep.BuildError, match="^backtester compilation for macosx_11_0_arm64 failed with exit code 2$"):
        dep.build_era_binaries(42, vault)
    names = {p.name for p in _build_dir(private_tmp).glob("*.so")}
    assert names == {f"era_data-{t}.so" for t in dep.PLATFORMS} | {f"backtester-{t}.so" for t in dep.PLATFORMS[:3]}
    assert not [c for c in tools.calls() if c[0] == "strip"]  # the failed compile is not stripped


def test_a_binary_that_fails_its_check_is_not_recorded(dep, vault, cythonize, tools, private_tmp,
                                                       host_is_linux_x86_64):
    tools.configure_cross(manylinux_2_17_aarch64=f"'{tools.cc}' elf 62")
    with pytest.raises(dep.BuildError) as err:
        dep.build_era_binaries(42, vault)
    out = _build_dir(private_tmp) / "era_data-manylinux_2_17_aarch64.so"
    assert str(err.value) == f"{out} target mismatch for manylinux_2_17_aarch64: expected ELF machine 183, got 62"
    assert out.is_file()


@pytest.mark.parametrize("variable, value, message", [
    ("CC_MACOSX_11_0_X86_64", "/nonexistent/cc", "No such file or directory"),
    ("STRIP_MANYLINUX_2_17_X86_64", "/nonexistent/strip", "No such file or directory"),
    ("CC_WIN_AMD64", "cc 'unclosed", "No closing quotation"),
    ("LDFLAGS_WIN_AMD64", "", "TALLOWMERE_ERA_BINARY_LDFLAGS_WIN_AMD64 is set but empty"),
])
def test_tool_chain_failures_are_build_errors(dep, vault, cythonize, tools, monkeypatch, variable, value, message,
                                              host_is_linux_x86_64):
    tools.configure_cross()
    monkeypatch.setenv("TALLOWMERE_ERA_BINARY_" + variable, value)
    with pytest.raises(dep.BuildError, match=message) as err:
        dep.build_era_binaries(42, vault)
    assert err.value.__cause__ is None


def test_a_failing_strip_stops_the_build(dep, vault, cythonize, tools, monkeypatch, host_is_linux_x86_64):
    monkeypatch.setenv("TALLOWMERE_ERA_BINARY_STRIP_MANYLINUX_2_17_X86_64", f"'{tools.strip}' 1")
    with pytest.raises(dep.BuildError, match="^era_data strip for manylinux_2_17_x86_64 failed with exit code 1$"):
        dep.build_era_binaries(42, vault)


def test_a_staging_refusal_leaves_an_empty_build_directory(dep, checkout, cythonize, private_tmp):
    missing = dep.VaultData(checkout / "nowhere/era_data.pyx", checkout / "src/simulator_engine/backtest.pyx")
    with pytest.raises(dep.BuildError, match="^Required era binary source is missing: "):
        dep.build_era_binaries(7, missing)
    assert list(_build_dir(private_tmp, "7").iterdir()) == []
    assert cythonize.calls == []


def test_without_cython_the_sources_are_staged_first(dep, vault, checkout, monkeypatch, private_tmp):
    monkeypatch.setattr(dep, "cythonize", None)
    monkeypatch.setattr(dep, "_CYTHON_IMPORT_ERROR", ImportError("No module named 'Cython'"))
    with pytest.raises(dep.BuildError, match="^Cython is required to build era binaries: No module named 'Cython'$"):
        dep.build_era_binaries(42, vault)
    assert (_build_dir(private_tmp) / "backtester.pyx").is_file()
    with pytest.raises(dep.BuildError, match="^Required era binary source is missing"):
        dep.build_era_binaries(43, dep.VaultData(checkout / "x.pyx", vault.backtester_source))


def test_without_numpy_only_the_interpreter_is_included(dep, vault, cythonize, tools, monkeypatch,
                                                        host_is_linux_x86_64):
    tools.configure_cross()
    monkeypatch.setitem(sys.modules, "numpy", None)
    dep.build_era_binaries(42, vault)
    first = tools.calls()[0]
    assert first[first.index("-fPIC"):first.index("-shared")] == ["-fPIC", "-I" + sysconfig.get_path("include")]


def test_era_id_names_the_build_directory(dep, vault, monkeypatch, private_tmp):
    monkeypatch.setattr(dep, "cythonize", deploy_kit.FakeCythonize(fail=RuntimeError("translator says no")))
    for era_id in (42, "42"):
        with pytest.raises(dep.BuildError, match="^translator says no$") as err:
            dep.build_era_binaries(era_id, vault)
        assert isinstance(err.value.__context__, RuntimeError) and err.value.__cause__ is None
    assert len(deploy_kit.temp_dirs(private_tmp, "tallowmere_era_42_")) == 2
    assert not list(private_tmp.glob("tallowmere_era_42_*/*.c"))  # no compiler ran


class GlobbingCythonize:
    """Cython's own entry point as the build sees it: each name is a glob pattern."""

    __module__ = "Cython.Build.Dependencies"

    def __init__(self):
        self.matched = []

    def __call__(self, patterns, compiler_directives=None):
        for pattern in patterns:
            found = sorted(glob.glob(pattern, recursive=True))
            if not found:
                raise ValueError(f"'{pattern}' doesn't match any files")
            self.matched.append(found)
        raise RuntimeError("translated")  # the compilers are not this test's


@pytest.mark.parametrize("name", ["tmp [1]", "build[x]"])
def test_the_sources_are_translated_under_a_temporary_location_named_with_glob_characters(
        dep, vault, monkeypatch, tmp_path, name):
    base = tmp_path / name
    base.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(base))
    fake = GlobbingCythonize()
    monkeypatch.setattr(dep, "cythonize", fake)
    with pytest.raises(dep.BuildError, match="^translated$"):
        dep.build_era_binaries(42, vault)
    (build_dir,) = deploy_kit.temp_dirs(base, "tallowmere_era_42_")
    assert fake.matched == [[str(build_dir / "era_data.pyx")], [str(build_dir / "backtester.pyx")]]


@pytest.mark.parametrize("era_id", ["7/../../escaped", "7/inner", "7\\inner"])
def test_an_era_id_with_a_separator_builds_nowhere(dep, vault, private_tmp, era_id):
    # The directory it would go through, made by anyone who shares the location.
    (private_tmp / "tallowmere_era_7").mkdir()
    with pytest.raises(dep.BuildError, match="^Invalid era_id: .* must not hold a path separator$"):
        dep.build_era_binaries(era_id, vault)
    assert sorted(p.name for p in private_tmp.parent.rglob("*") if "inner" in p.name or "escaped" in p.name) == []
    assert list((private_tmp / "tallowmere_era_7").iterdir()) == []


# ---------------------------------------------------------------- tool chains

TAGS = ["manylinux_2_17_x86_64", "manylinux_2_17_aarch64", "macosx_11_0_x86_64", "macosx_11_0_arm64", "win_amd64"]


@pytest.mark.parametrize("tag, suffix", [(t, t.upper()) for t in TAGS] + [
    ("macosx-11.0-arm64", "MACOSX_11_0_ARM64"), ("a..b", "A__B"), ("", ""), ("x\u00e9\u0663", "X\u00c9\u0663")])
def test_tool_variable_names(dep, tag, suffix):
    assert dep._era_binary_compiler_env_name(tag) == "TALLOWMERE_ERA_BINARY_CC_" + suffix
    assert dep._era_binary_strip_env_name(tag) == "TALLOWMERE_ERA_BINARY_STRIP_" + suffix
    assert dep._era_binary_ldflags_env_name(tag) == "TALLOWMERE_ERA_BINARY_LDFLAGS_" + suffix
    assert dep._era_binary_tool_env_name("P_", tag) == "P_" + suffix


@pytest.mark.parametrize("os_name, machine, tag", [
    ("linux", "x86_64", "manylinux_2_17_x86_64"), ("linux", "AMD64", "manylinux_2_17_x86_64"),
    ("linux", "aarch64", "manylinux_2_17_aarch64"), ("linux", "arm64", "manylinux_2_17_aarch64"),
    ("darwin", "arm64", "macosx_11_0_arm64"), ("darwin", "x86_64", "macosx_11_0_x86_64"),
    ("win32", "AMD64", "win_amd64"), ("win32", "ARM64", None), ("win32", "i686", None),
    ("cygwin", "x86_64", None), ("freebsd14", "amd64", None), ("linux", "riscv64", None), ("Darwin", "arm64", None),
])
def test_host_tag(dep, monkeypatch, os_name, machine, tag):
    from types import SimpleNamespace

    monkeypatch.setattr(dep, "sys", SimpleNamespace(platform=os_name))
    monkeypatch.setattr(dep, "_platform", SimpleNamespace(machine=lambda: machine))
    assert dep._host_era_binary_platform() == tag
    if tag is None:
        with pytest.raises(dep.BuildError, match="^No era binary compiler configured for platform"):
            dep._era_binary_compiler_command("manylinux_2_17_x86_64")
        assert dep._era_binary_strip_command("manylinux_2_17_x86_64") is None


def test_host_defaults_and_configured_commands(dep, monkeypatch, host_is_linux_x86_64):
    assert dep._era_binary_compiler_command(HOST) == ["gcc"]
    assert dep._era_binary_strip_command(HOST) == ["strip"]
    assert dep._era_binary_link_flags(HOST) == []
    assert dep._era_binary_strip_command("manylinux_2_17_aarch64") is None
    assert dep._era_binary_link_flags("manylinux_2_17_aarch64") == []

    monkeypatch.setenv("TALLOWMERE_ERA_BINARY_CC_MANYLINUX_2_17_X86_64", "")
    assert dep._era_binary_compiler_command(HOST) == ["gcc"]  # empty counts as unset
    monkeypatch.setenv("TALLOWMERE_ERA_BINARY_CC_MANYLINUX_2_17_X86_64", "clang --target=x86_64 '-D A=1' \"b c\"")
    assert dep._era_binary_compiler_command(HOST) == ["clang", "--target=x86_64", "-D A=1", "b c"]
    monkeypatch.setenv("TALLOWMERE_ERA_BINARY_STRIP_WIN_AMD64", "llvm-strip -x")
    assert dep._era_binary_strip_command("win_amd64") == ["llvm-strip", "-x"]
    first, second = dep._era_binary_compiler_command(HOST), dep._era_binary_compiler_command(HOST)
    assert first == second and first is not second


@pytest.mark.parametrize("tool, value", [("CC", " \t\n"), ("STRIP", "  "), ("LDFLAGS", ""), ("LDFLAGS", " ")])
def test_blank_tool_variables_are_refused(dep, monkeypatch, tool, value):
    name = f"TALLOWMERE_ERA_BINARY_{tool}_WIN_AMD64"
    monkeypatch.setenv(name, value)
    resolve = {"CC": dep._era_binary_compiler_command, "STRIP": dep._era_binary_strip_command,
               "LDFLAGS": dep._era_binary_link_flags}[tool]
    with pytest.raises(dep.BuildError, match=f"^{name} is set but empty$"):
        resolve("win_amd64")


def test_an_unreadable_tool_variable_fails_with_the_splitters_error(dep, monkeypatch):
    monkeypatch.setenv("TALLOWMERE_ERA_BINARY_CC_WIN_AMD64", "cc trailing\\")
    with pytest.raises(ValueError, match="No escaped character"):
        dep._era_binary_compiler_command("win_amd64")


def test_strip_runs_the_configured_tool_or_skips(dep, tools, monkeypatch, tmp_path, caplog):
    binary = deploy_kit.write(tmp_path / "b.so", b"x")
    with caplog.at_level(logging.INFO, logger="tallowmere.deployment"):
        dep._strip_era_binary("win_amd64", binary, "era_data")
    assert tools.calls() == [] and len(caplog.records) == 1
    assert caplog.records[0].args == ("win_amd64", binary)
    monkeypatch.setenv("TALLOWMERE_ERA_BINARY_STRIP_WIN_AMD64", f"'{tools.strip}' 0")
    dep._strip_era_binary("win_amd64", binary, "era_data")
    assert tools.calls() == [["strip", "0", str(binary)]]
    monkeypatch.setenv("TALLOWMERE_ERA_BINARY_STRIP_WIN_AMD64", f"'{tools.strip}' 7")
    with pytest.raises(dep.BuildError, match="^backtester strip for win_amd64 failed with exit code 7$"):
        dep._strip_era_binary("win_amd64", binary, "backtester")


def test_a_resolved_strip_command_is_not_changed_by_its_runs(dep, tools, monkeypatch, tmp_path):
    # A host's resolver may hand out one list for every tag; each run appends its binary to a copy.
    command = [str(tools.strip), "0"]
    monkeypatch.setattr(dep, "_era_binary_strip_command", lambda platform: command)
    first, second = (deploy_kit.write(tmp_path / f"{n}.so", b"x") for n in ("a", "b"))
    dep._strip_era_binary("win_amd64", first, "era_data")
    dep._strip_era_binary("macosx_11_0_arm64", second, "era_data")
    assert command == [str(tools.strip), "0"]
    assert tools.calls() == [["strip", "0", str(first)], ["strip", "0", str(second)]]
