"""Small stand-ins of the sibling modules an era transition loads by name
(release tooling, ledger, identity, onboarding), for tests that run before
those modules exist. They are placed in sys.modules by the tests only, and
record what the transition asks of them."""

from __future__ import annotations

import sys
import types

NAMES = ("tallowmere.deployment", "tallowmere.quest_ledger", "tallowmere.identity", "tallowmere.bot_enrolment")


class LibraryUpdateRequired(Exception):
    pass


class UpdateResult:
    def __init__(self, success, new_version, warning):
        self.success, self.new_version, self.warning = success, new_version, warning


def _version(text):
    parts = str(text).split(".")
    if len(parts) != 3 or not all(p.isdigit() for p in parts):
        raise ValueError(f"invalid version: {text!r}")
    return tuple(int(p) for p in parts)


def make_deployment(current="1.4.0", newer=None, update=None):
    """`update`: an UpdateResult to return, an exception to raise, or None."""
    mod = types.ModuleType("tallowmere.deployment")
    mod._CURRENT_VERSION = current
    mod.calls = []
    mod.LibraryUpdateRequired = LibraryUpdateRequired
    mod.UpdateResult = UpdateResult

    def check_update(current_version):
        mod.calls.append(("check_update", current_version))
        if isinstance(newer, BaseException):
            raise newer
        return newer

    def _compare_versions(v1, v2):
        a, b = _version(v1), _version(v2)
        return (a > b) - (a < b)

    def auto_update(min_library_version):
        mod.calls.append(("auto_update", min_library_version))
        if isinstance(update, BaseException):
            raise update
        return update if update is not None else UpdateResult(True, newer, None)

    mod.check_update, mod._compare_versions, mod.auto_update = check_update, _compare_versions, auto_update
    return mod


def make_ledger(fail_purge=None):
    mod = types.ModuleType("tallowmere.quest_ledger")
    mod.events = []

    class SearchTracker:
        def __init__(self, data_dir, identity=None):
            mod.events.append(("open", str(data_dir), identity))

        def handle_era_transition(self, new_era_id, previous_era_id=None):
            mod.events.append(("purge", new_era_id, previous_era_id))
            if fail_purge is not None:
                raise fail_purge

        def close(self):
            mod.events.append(("close",))

    mod.SearchTracker = SearchTracker
    return mod


def make_identity(value="identity-of-dir"):
    mod = types.ModuleType("tallowmere.identity")
    mod.resolve_identity_for_data_dir = lambda data_dir: value
    return mod


def make_onboarding():
    mod = types.ModuleType("tallowmere.bot_enrolment")
    mod.nudges = []
    mod.update_nudge = lambda trigger, **context: mod.nudges.append((trigger, context))
    return mod


def install(deployment=None, ledger=None, identity=None, onboarding=None):
    """Put the stand-ins into sys.modules (in a child process that has no
    monkeypatch); returns them by short name."""
    mods = {"deployment": deployment or make_deployment(current="9.9.9"), "ledger": ledger or make_ledger(),
            "identity": identity or make_identity(), "onboarding": onboarding or make_onboarding()}
    for name, mod in zip(NAMES, mods.values()):
        sys.modules[name] = mod
    return mods
