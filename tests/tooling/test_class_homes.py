"""Every class a module offers names a home where pickle finds it again: its
__module__ and __qualname__ lead back to the class. Records made with
make_dataclass at module initialisation took the import machinery's frame
for their module unless told theirs, and no instance could be sent to or
from a worker process."""

from __future__ import annotations

import importlib
import pickle
import pkgutil
import sys

import tallowmere


def _found_at_home(cls) -> bool:
    obj = sys.modules.get(cls.__module__)
    for part in cls.__qualname__.split("."):
        obj = getattr(obj, part, None)
    return obj is cls


def test_every_offered_class_is_found_at_its_home():
    homeless, seen = [], 0
    for info in pkgutil.walk_packages(tallowmere.__path__, "tallowmere."):
        if info.name.endswith(".__main__"):  # runs a command when imported
            continue
        try:
            module = importlib.import_module(info.name)
        except Exception:  # noqa: BLE001 - a module that needs what this host lacks
            continue
        for name, value in vars(module).items():
            if isinstance(value, type) and not name.startswith("__") and value.__module__ != "builtins":
                seen += 1
                if not _found_at_home(value):
                    homeless.append(f"{info.name}.{name} (__module__ {value.__module__!r})")
    assert seen > 100  # the walk did reach the modules
    assert homeless == []


def test_sync_and_fixture_records_pickle():
    from tallowmere import sync
    from tallowmere.local_server import trial_seeder

    for record in (sync.SyncResult(era_id=3, bytes_downloaded=10), sync.VerifyResult(False, ["a"], ["b"])):
        assert pickle.loads(pickle.dumps(record)) == record
    cls = trial_seeder.E2ESimulationResult
    assert pickle.loads(pickle.dumps(cls)) is cls
