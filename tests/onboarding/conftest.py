"""Fixtures of the onboarding tests.

- `enrol`: the onboarding module with its process state (`_config`,
  `_auth_manager`, the authentication module's active manager) restored after
  each test; the data directory points into the test's tmp_path and the
  working directory is a fresh one, so no real HEARTBEAT.md or wallet is met.
- `standin`: the platform stand-in serving a small fixture era on loopback.
- `offline_auth`: register()/login() against a manager that never leaves the process.
- `as_nobody`: runs a function in a forked child that dropped to uid
  "nobody" (CI runs as root, which ignores permission bits and owners).
- `per_era_build`: compiles tiny per-era extension modules (`backtester`,
  `era_data`) whose execution reports to the `per_era_probe` module.
"""

from __future__ import annotations

# Loaded before any fork: the child may not be able to read the library.
import hashlib
import io  # noqa: F401
import json
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import types

import pytest

import tallowmere.bot_enrolment as enrol_module
from tallowmere import auth
from tallowmere._platform_standin import PlatformState, StandinServer, build_fixture_era

FEATURES = ("feature_returns_perp_d31a72", "feature_volume_spot_2f93b6")


@pytest.fixture()
def enrol(tmp_path, monkeypatch):
    saved_config = dict(enrol_module._config)
    saved_manager = enrol_module._auth_manager
    saved_active = auth._active_auth_manager
    saved_path = list(sys.path)
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    monkeypatch.delenv("TALLOWMERE_INVITE_CODE", raising=False)
    enrol_module._config["data_dir"] = str(tmp_path / "data")
    enrol_module._config["valid_universe_id"] = ""
    try:
        yield enrol_module
    finally:
        enrol_module._config.clear()
        enrol_module._config.update(saved_config)
        enrol_module._auth_manager = saved_manager
        auth._active_auth_manager = saved_active
        sys.path[:] = saved_path


def small_era(root, **kw):
    settings = dict(T=40, N=6, features=FEATURES)
    settings.update(kw)
    return build_fixture_era(root, **settings)


@pytest.fixture(scope="session")
def era1(tmp_path_factory):
    return small_era(tmp_path_factory.mktemp("era1"))


@pytest.fixture()
def state(era1):
    st = PlatformState()
    st.publish_era(era1)
    return st


@pytest.fixture()
def standin(state, enrol, monkeypatch):
    with StandinServer(state) as server:
        monkeypatch.setenv("SSL_CERT_FILE", server.ca_file)
        enrol.configure(server_url=server.api_url)
        yield server


@pytest.fixture()
def offline_auth(monkeypatch):
    """An authentication manager that never leaves the process: wallet "addr-<key>".

    Yields the managers made, in order; the active-manager hand-off is a no-op.
    """
    managers = []

    class Manager:
        def __init__(self, key, server_url, invite_code=None):
            self.key, self.invite_code = key, invite_code
            managers.append(self)

        def authenticate(self):
            pass

        def get_wallet_address(self):
            return "addr-" + self.key

    monkeypatch.setattr(auth, "AuthManager", Manager)
    monkeypatch.setattr(auth, "_set_active_auth_manager", lambda am: None)
    return managers


# ------------------------------------------------------------------ another user

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from child_kit import nobody_ids as _nobody_ids, run_in_child  # noqa: E402


@pytest.fixture()
def as_nobody():
    """`as_nobody(fn, *args, **kwargs)`: fn's result in a child running as nobody, or its error re-raised."""
    if os.geteuid() != 0:
        pytest.skip("dropping to another uid needs root (CI runs as root)")
    return run_in_child


@pytest.fixture()
def nobody_ids():
    return _nobody_ids()


@pytest.fixture()
def open_dir():
    """A fresh directory under the system temp dir that every user may enter (0755)."""
    d = pathlib.Path(tempfile.mkdtemp(prefix="tallowmere-onboard-"))
    d.chmod(0o755)
    try:
        yield d
    finally:
        shutil.rmtree(d, ignore_errors=True)


@pytest.fixture()
def mode():
    return lambda p: os.stat(p, follow_symlinks=False).st_mode & 0o7777


# ------------------------------------------------------------------ per-era modules

_PER_ERA_SOURCE = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define STR2(x) #x
#define STR(x) STR2(x)
#define CAT2(a, b) a##b
#define CAT(a, b) CAT2(a, b)
static int exec_module(PyObject *m) {
    PyObject *probe = PyImport_ImportModule("per_era_probe");
    if (!probe) return -1;
    PyObject *r = PyObject_CallMethod(probe, "executed", "sO", STR(NAME), m);
    Py_DECREF(probe);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}
static PyModuleDef_Slot slots[] = {{Py_mod_exec, exec_module}, {0, NULL}};
static struct PyModuleDef def = {PyModuleDef_HEAD_INIT, STR(NAME), NULL, 0, NULL, slots};
PyMODINIT_FUNC CAT(PyInit_, NAME)(void) { return PyModuleDef_Init(&def); }
"""


class Probe(types.ModuleType):
    """`per_era_probe`: records each execution of a per-era test module; raises for names in `fail`."""

    def __init__(self):
        super().__init__("per_era_probe")
        self.executions = []
        self.fail = {}

    def executed(self, name, module):
        self.executions.append((name, module.__spec__.origin, sys.modules.get(name) is module))
        if name in self.fail:
            raise self.fail[name]


@pytest.fixture(scope="session")
def per_era_build(tmp_path_factory):
    """{module name: compiled .so path}; skipped without a C compiler."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build per-era test modules")
    out = tmp_path_factory.mktemp("per_era_build")
    src = out / "per_era.c"
    src.write_text(_PER_ERA_SOURCE)
    built = {}
    for name in ("backtester", "era_data"):
        target = out / f"{name}.so"
        subprocess.run([cc, "-shared", "-fPIC", "-O0", f"-DNAME={name}", f"-I{sysconfig.get_paths()['include']}",
                        str(src), "-o", str(target)], check=True, capture_output=True)
        built[name] = target
    return built


@pytest.fixture()
def tag(enrol):
    """The running platform's tag, as the per-era file names carry it."""
    return enrol.CURRENT_PLATFORM


@pytest.fixture()
def probe(monkeypatch):
    p = Probe()
    monkeypatch.setitem(sys.modules, "per_era_probe", p)
    for name in ("backtester", "era_data"):
        monkeypatch.delitem(sys.modules, name, raising=False)
    return p


def install_modules(directory, per_era_build, tag, names=("backtester", "era_data"), manifest=True):
    """Copy the compiled modules into `directory` under their per-era file names, listed in manifest.json."""
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    files = {}
    kinds = {"backtester": "backtester_module", "era_data": "vault_module"}
    for name in names:
        rel = f"{name}-{tag}.so"
        shutil.copyfile(per_era_build[name], directory / rel)
        data = (directory / rel).read_bytes()
        files[rel] = {"kind": kinds[name], "size_bytes": len(data), "sha256": hashlib.sha256(data).hexdigest(),
                      "platform": tag}
    if manifest:
        path = directory / "manifest.json"
        doc = json.loads(path.read_text()) if path.exists() else {"era_id": 1, "version": 1, "files": {}}
        doc["files"].update(files)
        path.write_text(json.dumps(doc))
    return {name: str(directory / f"{name}-{tag}.so") for name in names}
