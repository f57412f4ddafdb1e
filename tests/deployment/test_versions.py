"""The version rule, the module's values and records, and publish refusal."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import tallowmere
import tallowmere.deployment as deployment


@pytest.mark.parametrize("text, value", [
    ("1.2.3", (1, 2, 3)),
    ("0.0.0", (0, 0, 0)),
    ("007.08.9", (7, 8, 9)),
    ("1" * 30 + ".0.0", (int("1" * 30), 0, 0)),
    ("\uff11.2.3", (1, 2, 3)),  # a full-width digit is a decimal digit
    ("1." + "9" * 5000 + ".0", (1, 10**5000 - 1, 0)),  # past int()'s default digit limit
    ("0" * 4999 + "7.0.0", (7, 0, 0)),
])
def test_valid_versions_give_their_value(text, value):
    assert deployment._validate_semver(text) == value


@pytest.mark.parametrize("text", [
    "", "1.2", "1.2.3.4", "1..3", ".1.2", "1.2.", "1.2.3-rc1", "1.2.3+build", "v1.2.3", "-1.2.3", "+1.2.3",
    "1.2.x", " 1.2.3", "1.2.3 ", "1.2.3\n", "\n1.2.3", None, 0,
])
def test_invalid_versions_share_one_message(text):
    with pytest.raises(ValueError) as err:
        deployment._validate_semver(text)
    assert str(err.value) == f"Invalid version: {text}. Must be MAJOR.MINOR.PATCH"


def test_non_text_and_non_decimal_digits_fail_with_the_interpreters_errors():
    with pytest.raises(AttributeError):
        deployment._validate_semver(5)
    with pytest.raises(ValueError, match="invalid literal for int"):
        deployment._validate_semver("1.\u00b2.3")


@pytest.mark.parametrize("v1, v2, expected", [
    ("1.10.0", "1.9.0", 1),
    ("1.2.3", "1.2.4", -1),
    ("2.0.0", "10.0.0", -1),
    ("1.0.0", "01.00.000", 0),
    ("1" * 30 + ".0.0", "999.0.0", 1),
    ("1.0.0", "0.0.0", 1),
    ("1.0.0", "1.0.1", -1),
    ("1." + "9" * 5000 + ".0", "1." + "9" * 4999 + "8.0", 1),
    ("1." + "0" * 5000 + "9.0", "1.9.0", 0),
    ("1." + "0" * 5000 + "10.0", "1.9.0", 1),
    ("\uff11\uff10.0.0", "9.0.0", 1),  # full-width digits count by their value
    ("\u0661.2.3", "1.2.03", 0),
])
def test_versions_compare_by_value(v1, v2, expected):
    assert deployment._compare_versions(v1, v2) == expected
    assert deployment._compare_versions(v2, v1) == -expected


def test_long_parts_under_the_lowest_digit_limit_keep_their_value():
    digits = "".join(str(k * 7 % 10) for k in range(3001))
    before = sys.get_int_max_str_digits()
    try:
        sys.set_int_max_str_digits(0)
        value = int(digits)
        sys.set_int_max_str_digits(640)
        assert deployment._validate_semver("1." + digits + ".2") == (1, value, 2)
        assert deployment._validate_semver("9" * 700 + ".0.0") == (10**700 - 1, 0, 0)
    finally:
        sys.set_int_max_str_digits(before)


def test_comparing_long_parts_costs_a_pass_over_them():
    # Reading a part of n digits as a number costs far more than a pass over
    # it (seconds for a million digits). The comparison reads digit texts
    # only: beyond the split parts it allocates nothing of the parts' size,
    # where building the two values takes megabytes.
    import tracemalloc

    n = 1_000_000
    v1, v2 = "1." + "9" * n + ".0", "1." + "9" * (n - 1) + "8.0"
    was_tracing = tracemalloc.is_tracing()
    if not was_tracing:
        tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        parts = (v1.split("."), v2.split("."))
        split_peak = tracemalloc.get_traced_memory()[1]
        del parts
        tracemalloc.reset_peak()
        assert deployment._compare_versions(v1, v2) == 1
        compare_peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.reset_peak()
        deployment._validate_semver(v1)
        value_peak = tracemalloc.get_traced_memory()[1]
    finally:
        if not was_tracing:
            tracemalloc.stop()
    assert compare_peak < split_peak + n // 10
    assert value_peak > split_peak // 2 + n // 2  # the probe sees a value being built


def test_a_rebound_rule_decides_the_comparison(monkeypatch):
    monkeypatch.setattr(deployment, "_validate_semver", lambda v: tuple(-int(p) for p in v.split(".")))
    assert deployment._compare_versions("1.0.0", "2.0.0") == 1


def test_compare_names_the_first_invalid_argument():
    with pytest.raises(ValueError, match=r"^Invalid version: x\. "):
        deployment._compare_versions("x", "y")
    with pytest.raises(ValueError, match=r"^Invalid version: y\. "):
        deployment._compare_versions("1.0.0", "y")
    with pytest.raises(ValueError, match=r"^Invalid version: None\. "):
        deployment._compare_versions(deployment._CURRENT_VERSION, None)
    with pytest.raises(ValueError, match="invalid literal for int"):
        deployment._compare_versions("1.\u00b2.3", "y")


def test_running_version_agrees_with_the_package_metadata():
    assert deployment._CURRENT_VERSION == "1.0.0" == tallowmere.__version__
    pyproject = Path(__file__).resolve().parents[2] / "pyproject.toml"
    assert 'version = "1.0.0"' in pyproject.read_text()


def test_module_values():
    assert deployment.PLATFORMS == ["manylinux_2_17_x86_64", "manylinux_2_17_aarch64", "macosx_11_0_x86_64",
                                    "macosx_11_0_arm64", "win_amd64"]
    assert deployment.PYTHON_VERSIONS == ["cp310", "cp311", "cp312", "cp313"]
    assert list(deployment.CYTHON_DIRECTIVES.items()) == [
        ("binding", False), ("emit_code_comments", False), ("embedsignature", False), ("boundscheck", False),
        ("cdivision", True)]
    assert deployment.C_FLAGS_UNIX == ["-O3", "-s", "-DNDEBUG", "-fvisibility=hidden"]
    assert len(deployment.WHEEL_ALLOWLIST) == 22
    assert deployment.WHEEL_ALLOWLIST[0] == "functions.rotations"
    assert deployment.WHEEL_ALLOWLIST[-1] == "tallowmere_library.deployment"
    assert deployment.logger.name == "tallowmere.deployment"
    assert (deployment.ERA_BINARY_CC_ENV_PREFIX, deployment.ERA_BINARY_STRIP_ENV_PREFIX,
            deployment.ERA_BINARY_LDFLAGS_ENV_PREFIX) == (
        "TALLOWMERE_ERA_BINARY_CC_", "TALLOWMERE_ERA_BINARY_STRIP_", "TALLOWMERE_ERA_BINARY_LDFLAGS_")


def test_error_classes():
    for name, base, doc in [
        ("BuildError", Exception, "Raised on compilation failure."),
        ("PublishError", Exception, "Raised when wheel publishing is unavailable or fails."),
        ("LocalWheelOnlyError", deployment.PublishError,
         "Raised when a caller attempts a disabled remote package operation."),
        ("LibraryUpdateRequired", Exception,
         "Raised when current version < min_library_version and auto-update fails."),
    ]:
        cls = getattr(deployment, name)
        assert cls.__bases__ == (base,) and cls.__doc__ == doc
        assert cls.__module__ == "tallowmere.deployment"
        assert str(cls("message")) == "message"


@pytest.mark.parametrize("arg", [[], [Path("x.whl")], "anything", None])
def test_publish_wheel_always_refuses(arg):
    with pytest.raises(deployment.PublishError) as err:
        deployment.publish_wheel(arg)
    assert type(err.value) is deployment.LocalWheelOnlyError
    assert str(err.value) == ("Publishing tallowmere wheels to PyPI is disabled. Use build_wheel() and install "
                              "the locally built .whl file directly.")


def test_update_result_is_a_plain_record():
    r = deployment.UpdateResult(True, "2.0.0", None)
    assert (r.success, r.new_version, r.warning) == (True, "2.0.0", None)
    named = deployment.UpdateResult(success=False, new_version=None, warning="w")
    assert (named.success, named.new_version, named.warning) == (False, None, "w")
    assert deployment.UpdateResult(True, "2.0.0", None) != r
    assert deployment.UpdateResult.__bases__ == (object,)
    assert deployment.UpdateResult.__doc__ == "Result of auto_update attempt."
    assert deployment.UpdateResult.__init__.__doc__ == (
        "UpdateResult.__init__(self, success: bool, new_version: Optional[str], warning: Optional[str])")
    with pytest.raises(TypeError):
        deployment.UpdateResult(True, "2.0.0")


def test_vault_data_stores_paths():
    v = deployment.VaultData("a/era_data.pyx", backtester_source=Path("b/backtest.pyx"))
    assert v.era_data_source == Path("a/era_data.pyx") and isinstance(v.era_data_source, Path)
    assert v.backtester_source == Path("b/backtest.pyx")
    with pytest.raises(TypeError):
        deployment.VaultData(5, "x")
    assert deployment.VaultData.__init__.__doc__ == (
        "VaultData.__init__(self, era_data_source: Path, backtester_source: Path)")


def test_every_function_documents_its_signature_first():
    for name, value in vars(deployment).items():
        if callable(value) and type(value).__name__ == "builtin_function_or_method" and name != "cythonize":
            assert value.__doc__.startswith(name + "("), name


def _child(code: str, pythonpath: list[str]) -> subprocess.CompletedProcess:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(pythonpath))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True)


def _library_path() -> str:
    return str(Path(tallowmere.__file__).resolve().parent.parent)


def test_loads_without_cython_and_the_gate_works():
    out = _child("""
        import sys
        sys.modules["Cython"] = None
        import tallowmere.deployment as d
        assert d.cythonize is None
        assert isinstance(d._CYTHON_IMPORT_ERROR, ImportError)
        assert d._LAST_BUILT_WHEELS == []
        assert d.check_update(d._CURRENT_VERSION) is None
        assert d._compare_versions(d._CURRENT_VERSION, "0.0.0") == 1
        print("ok")
    """, [_library_path()])
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_cythons_entry_point_is_picked_up_when_installed(tmp_path):
    build = tmp_path / "Cython" / "Build"
    build.mkdir(parents=True)
    (tmp_path / "Cython" / "__init__.py").write_text("")
    (build / "__init__.py").write_text("from .Dependencies import cythonize\n")
    (build / "Dependencies.py").write_text("def cythonize(*a, **k):\n    return []\n")
    out = _child("""
        import tallowmere.deployment as d
        print(d.cythonize.__module__, d._CYTHON_IMPORT_ERROR)
    """, [str(tmp_path), _library_path()])
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["Cython.Build.Dependencies", "None"]


def test_a_broken_cython_install_fails_the_load(tmp_path):
    (tmp_path / "Cython").mkdir()
    (tmp_path / "Cython" / "__init__.py").write_text("raise RuntimeError('broken Cython')\n")
    out = _child("import tallowmere.deployment", [str(tmp_path), _library_path()])
    assert out.returncode != 0 and "broken Cython" in out.stderr
    # The importer sees Cython's own error: an ImportError would read as "not installed".
    out = _child("""
        try:
            import tallowmere.deployment
        except Exception as e:
            print(type(e).__name__, e)
    """, [str(tmp_path), _library_path()])
    assert out.stdout.strip() == "RuntimeError broken Cython", out.stderr
