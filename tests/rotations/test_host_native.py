"""The native host modules are built as one extension, tallowmere._host_native,
and each dotted name is a Python module that extension fills. What a user
sees is each module on its own: importable first or after the operator
store has resolved it, its classes placed in it (pickling), and the same
objects when it is imported again."""

from __future__ import annotations

import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

import tallowmere
from tallowmere import _host_native

ROOT = pathlib.Path(__file__).resolve().parents[2]
HOSTS = re.findall(r"^host_module\((.+)\)$", (ROOT / "cmake" / "host_modules.cmake").read_text(), re.M)

# Checks of one host module `name`, imported as written in `order`.
CHILD = textwrap.dedent("""
    import importlib, pickle, sys
    order, names = sys.argv[1], sys.argv[2:]
    assert not any(n.startswith("tallowmere.functions") for n in sys.modules)
    if order == "store first":
        from tallowmere._operator_roster import OPERATOR_ROSTER
        from tallowmere.operator_vault import build_default_store
        store = build_default_store("rotation").with_shape(N_alloc=4)
        made = {}
        for e in OPERATOR_ROSTER.values():
            if e["module_path"] in names and e["module_path"] not in made:
                shape = {"window": 2} if ".longitudinal." in e["module_path"] else {}
                try:
                    made_type = type(store.create_instance(e["name"], **shape))
                except Exception:
                    continue  # an operator the stand-ins do not provide
                if made_type.__module__ == e["module_path"]:
                    made[e["module_path"]] = made_type
        # A private module (a leading underscore) offers functions, not operators.
        assert set(made) == {n for n in names if not n.rpartition(".")[2].startswith("_")}, sorted(made)
    for name in names:
        module = importlib.import_module(name)
        assert module.__name__ == name and module.__doc__, name
        classes = {k: v for k, v in vars(module).items() if isinstance(v, type) and v.__module__ == name}
        for cls in classes.values():
            assert cls.__qualname__ == cls.__name__ and getattr(module, cls.__qualname__) is cls
            assert pickle.loads(pickle.dumps(cls)) is cls
        if order == "store first" and name in made:
            assert getattr(module, made[name].__name__) is made[name], name
        if order == "alone":
            assert name.rpartition(".")[2].startswith("_") or classes, name
            for cls in classes.values():
                if cls.__name__.startswith("_"):
                    continue
                try:
                    instance = cls(N_alloc=3)
                except TypeError:
                    instance = cls(window=2, N_alloc=3)
                copy = pickle.loads(pickle.dumps(instance))
                assert type(copy) is cls and copy.__dict__.keys() == instance.__dict__.keys()
            # Imported again: the module installed first, not a second set of classes.
            del sys.modules[name]
            assert importlib.import_module(name) is module and sys.modules[name] is module, name
    print("ok")
""")


def run_child(order, *names):
    env = dict(os.environ)
    package_root = str(pathlib.Path(tallowmere.__file__).resolve().parents[1])
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    done = subprocess.run([sys.executable, "-c", CHILD, order, *names], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr[-3000:]


@pytest.mark.parametrize("name", HOSTS)
def test_a_host_module_imports_alone_and_pickles(name):
    run_child("alone", name)


def test_the_host_modules_after_the_store_resolved_their_operators():
    run_child("store first", *HOSTS)


def test_install_refuses_an_unknown_name_and_a_module_not_being_imported(monkeypatch):
    with pytest.raises(ImportError, match="no native host module is named 'tallowmere.nowhere'"):
        _host_native._install("tallowmere.nowhere")
    monkeypatch.delitem(sys.modules, HOSTS[0], raising=False)
    with pytest.raises(ImportError, match=f"native host module '{HOSTS[0]}' is installed into its module while"):
        _host_native._install(HOSTS[0])
