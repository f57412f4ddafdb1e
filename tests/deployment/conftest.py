"""Fixtures for the release tooling.

Every test gets a private temporary-file location (the builds never remove
their directories) and an environment without era tool-chain variables.
`checkout` is a small source checkout as the current directory; `cythonize`
installs the in-process translator of deploy_kit; `tools` writes the fake
cross compiler and strip programs; `pip_offline` keeps the real pip runs
away from any index.
"""

from __future__ import annotations

import os
import pathlib
import sys
import tempfile
from types import SimpleNamespace

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import deploy_kit  # noqa: E402

import tallowmere.deployment as deployment  # noqa: E402

# The system's own temporary-file location, before any test points it elsewhere.
SYSTEM_TMP = tempfile.gettempdir()


@pytest.fixture()
def dep():
    return deployment


@pytest.fixture(autouse=True)
def private_tmp(tmp_path, monkeypatch):
    """The temporary-file location the module's directories go to."""
    base = tmp_path / "tmp"
    base.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(base))
    for name in list(os.environ):
        if name.startswith("TALLOWMERE_ERA_BINARY_"):
            monkeypatch.delenv(name)
    return base


@pytest.fixture()
def checkout(tmp_path, monkeypatch):
    root = deploy_kit.make_checkout(tmp_path / "repo")
    monkeypatch.chdir(root)
    return root


@pytest.fixture()
def cythonize(monkeypatch):
    fake = deploy_kit.FakeCythonize()
    monkeypatch.setattr(deployment, "cythonize", fake)
    return fake


@pytest.fixture()
def pip_offline(monkeypatch):
    monkeypatch.setenv("PIP_NO_INDEX", "1")
    monkeypatch.setenv("PIP_DISABLE_PIP_VERSION_CHECK", "1")
    monkeypatch.setenv("PIP_NO_CACHE_DIR", "1")


@pytest.fixture()
def tools(tmp_path, monkeypatch):
    """Fake tool chains; `configure_cross()` points the four non-host tags at the fake compiler."""
    bindir = tmp_path / "bin"
    log = tmp_path / "tools.log"
    cc = deploy_kit.executable(bindir / "fake cc", deploy_kit.FAKE_CC)
    strip = deploy_kit.executable(bindir / "fakestrip", deploy_kit.FAKE_STRIP)
    monkeypatch.setenv("FAKE_TOOL_LOG", str(log))

    def configure_cross(**overrides):
        for tag, (fmt, machine) in deploy_kit.CROSS_COMPILERS.items():
            value = overrides.get(tag, f"'{cc}' {fmt} {machine}")
            monkeypatch.setenv("TALLOWMERE_ERA_BINARY_CC_" + tag.upper(), value)

    def calls():
        import json

        if not log.exists():
            return []
        return [json.loads(line) for line in log.read_text().splitlines()]

    return SimpleNamespace(cc=cc, strip=strip, log=log, calls=calls, configure_cross=configure_cross)


@pytest.fixture()
def host_is_linux_x86_64(dep):
    if dep._host_era_binary_platform() != "manylinux_2_17_x86_64":
        pytest.skip("the host tool chain tests need a Linux x86-64 host")


@pytest.fixture()
def nobody_tmp():
    """A fresh directory that the user "nobody" may enter and write, for the
    cases a forked child runs as that user (root ignores permission bits)."""
    import shutil

    path = pathlib.Path(tempfile.mkdtemp(prefix="tallowmere-deploy-", dir=SYSTEM_TMP))
    path.chmod(0o777)
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)

