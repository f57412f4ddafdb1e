"""Exceptions whose __init__ takes other parameters than the args they keep
pickle and copy whole, as a process pool or an evaluation process sends
them: same class, args, attributes, notes and text. The default form calls
__init__ with the message alone, which such a class refuses or garbles.

Every class a module offers also names a home where pickle finds it again:
records made with make_dataclass at module initialisation took the import
machinery's frame for their module unless told theirs."""

from __future__ import annotations

import copy
import importlib
import inspect
import pickle
import pkgutil
import sys

import pytest

import tallowmere


def _make(module, name, *args, **kwargs):
    return lambda: getattr(importlib.import_module(module), name)(*args, **kwargs)


CASES = {
    ("tallowmere.quest_blueprints", "SearchError"): _make(
        "tallowmere.quest_blueprints", "SearchError", "AUTH_ERROR", "log in again", "no token", "failed"),
    ("tallowmere.quest_blueprints", "VocabSchemaError"): _make(
        "tallowmere.quest_blueprints", "VocabSchemaError", "rotation", missing=("arity",), unexpected=("x",),
        entry={"name": "f"}),
    ("tallowmere.quest_blueprints", "RowSchemaError"): _make(
        "tallowmere.quest_blueprints", "RowSchemaError", "queue", missing=("era_id",), row_id=7),
    ("tallowmere.submit", "SubmissionRejectedError"): _make(
        "tallowmere.submit", "SubmissionRejectedError", 403, "banned", {"until": 5}, {"error": "banned"}),
    ("tallowmere.submit", "SignalClientResponseError"): _make(
        "tallowmere.submit", "SignalClientResponseError", "not JSON", status_code=502, url="https://x/signals/submit",
        raw_body=b"<html>"),
    ("tallowmere.operator_vault", "FrozenPluginViolation"): _make(
        "tallowmere.operator_vault", "FrozenPluginViolation", "my_plugin"),
    ("tallowmere.cycle_charter", "MissingCycleCharterFieldsError"): _make(
        "tallowmere.cycle_charter", "MissingCycleCharterFieldsError", era_id=4, missing=("frequency",),
        source="producer"),
    ("tallowmere.cli.local_search", "JobError"): _make(
        "tallowmere.cli.local_search", "JobError", "the sync failed", "check the network"),
}


def _offered_modules():
    for info in pkgutil.walk_packages(tallowmere.__path__, "tallowmere."):
        if info.name.endswith(".__main__"):  # runs a command when imported
            continue
        try:
            yield importlib.import_module(info.name)
        except Exception:  # noqa: BLE001 - a module that needs what this host lacks
            continue


def _whole(a, b):
    assert type(a) is type(b)
    assert a.args == b.args and str(a) == str(b)
    assert vars(a) == vars(b)


@pytest.mark.parametrize("key", list(CASES), ids=[name for _, name in CASES])
def test_an_exception_pickles_and_copies_whole(key):
    exc = CASES[key]()
    exc.add_note("raised in a worker")
    for protocol in (0, 2, pickle.HIGHEST_PROTOCOL):
        _whole(pickle.loads(pickle.dumps(exc, protocol)), exc)
    _whole(copy.copy(exc), exc)
    _whole(copy.deepcopy(exc), exc)


def test_every_native_exception_with_its_own_init_pickles_whole():
    """The native classes get the whole form where they are made; one added
    later with an __init__ of its own has it too."""
    native = []
    for module in _offered_modules():
        for value in vars(module).values():
            if (isinstance(value, type) and issubclass(value, BaseException)
                    and value.__module__.startswith("tallowmere") and "__init__" in vars(value)
                    and not inspect.isfunction(vars(value)["__init__"])):
                native.append(value)
    assert len(native) >= 7  # the walk did reach the modules
    assert [c.__qualname__ for c in native if "__reduce__" not in vars(c)] == []


def _found_at_home(cls) -> bool:
    obj = sys.modules.get(cls.__module__)
    for part in cls.__qualname__.split("."):
        obj = getattr(obj, part, None)
    return obj is cls


def test_every_offered_class_is_found_at_its_home():
    homeless, seen = [], 0
    for module in _offered_modules():
        for name, value in vars(module).items():
            if isinstance(value, type) and not name.startswith("__") and value.__module__ != "builtins":
                seen += 1
                if not _found_at_home(value):
                    homeless.append(f"{module.__name__}.{name} (__module__ {value.__module__!r})")
    assert seen > 100  # the walk did reach the modules
    assert homeless == []


def test_sync_and_fixture_records_pickle():
    from tallowmere import sync
    from tallowmere.local_server import trial_seeder

    for record in (sync.SyncResult(era_id=3, bytes_downloaded=10), sync.VerifyResult(False, ["a"], ["b"])):
        assert pickle.loads(pickle.dumps(record)) == record
    cls = trial_seeder.E2ESimulationResult
    assert pickle.loads(pickle.dumps(cls)) is cls
