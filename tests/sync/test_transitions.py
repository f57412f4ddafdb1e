"""Era transitions against the stand-in: the active-era checks, the version
gate, staging, swap and hand-over of a fixture era, supersession, failures
and their clean-up, a process killed mid-transition, and the era monitor.

The release tooling, the ledger, the identity module and onboarding are
stand-ins from standin_modules placed in sys.modules; the tests at the end
use the real modules and are skipped while those are not in the tree."""

from __future__ import annotations

import dataclasses
import errno
import importlib.util
import json
import logging
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import types

import pytest

import tallowmere.sync as sync
from tallowmere import auth
from tallowmere._platform_standin import DEFAULT_INVITE_CODE, next_fixture_era

from . import standin_modules as sm
from .conftest import KEY, era_files, eventually, kill_after_move, small_era, tree

STATE_FILES = {".sync_flock", ".sync_hash_cache.json", ".consumer_count", "manifest.json", "shuffle_seed.enc",
               "shuffle_seed.enc.meta.json", ".transition_lock", ".era_purge_pending"}


def data_files(directory):
    return {k: v for k, v in tree(directory).items() if k not in STATE_FILES}



@pytest.fixture()
def siblings(monkeypatch):
    mods = types.SimpleNamespace(deployment=sm.make_deployment(), ledger=sm.make_ledger(),
                                 identity=sm.make_identity(), onboarding=sm.make_onboarding())
    for name, mod in zip(sm.NAMES, vars(mods).values()):
        monkeypatch.setitem(sys.modules, name, mod)
    return mods


@pytest.fixture(scope="session")
def era2(era1, tmp_path_factory):
    """Era 2: one feature file changed, the rest of the data identical to era 1."""
    return next_fixture_era(era1, tmp_path_factory.mktemp("era2"), changed_features=1)


@pytest.fixture(scope="session")
def era3(era2, tmp_path_factory):
    return next_fixture_era(era2, tmp_path_factory.mktemp("era3"), changed_features=1)


@pytest.fixture()
def synced(manager, data_dir):
    manager.sync()
    return manager


@pytest.fixture()
def seen(synced):
    events = []
    synced.register_era_callback(lambda event, era: events.append((event, era)))
    return events


def transition(m, era_id):
    m.trigger_era_transition(era_id, kill_searches_fn=m._kill_fn, restart_searches_fn=m._restart_fn)


def store_paths(state, mark, fixture):
    prefix = f"/tallowmere/releases/{fixture.release}/"
    return sorted(r.path[len(prefix):] for r in state.requests[mark:] if r.path.startswith(prefix))


def assert_cleaned_up(m, data_dir):
    assert not m._in_transition and m._status_message is None
    assert not (data_dir / ".transition_lock").exists()
    assert not [p for p in os.listdir(data_dir) if p.startswith(".transition_era")]
    assert m._flock_lock.acquire(blocking=False)
    m._flock_lock.release()


# ------------------------------------------------------------------ active-era checks

@pytest.mark.parametrize("body, allow, expected", [
    ({"era_id": 7, "state": "active"}, False, 7),
    ({"state": "active", "era": {"era_id": 7}}, False, 7),
    ({"era_id": "8", "state": "active"}, False, 8),
    ({"era_id": 8.0, "state": "active"}, False, 8),
    ({"era_id": 7, "state": "closing"}, True, 7),
])
def test_active_era_fetch(manager, state, body, allow, expected):
    state.add_fault("/era/current", status=200, body=body)
    era_id, record = manager._fetch_active_era_for_transition(allow_closing=allow)
    assert era_id == expected and record["state"] in ("active", "closing")


@pytest.mark.parametrize("fault, allow, message", [
    ({"status": 401}, False, "Failed to confirm active era: HTTP 401"),
    ({"status": 200, "body": {"era_id": 7, "state": "closing"}}, False,
     "Active era confirmation for era_id=7 returned state='closing'"),
    ({"status": 200, "body": {"era_id": 7, "state": "between_eras"}}, True,
     "Active era confirmation for era_id=7 returned state='between_eras'"),
    ({"status": 200, "body": {"era_id": 7}}, True, "Active era confirmation for era_id=7 returned state=None"),
    ({"status": 200, "body": {"era": None, "state": "between_eras"}}, False,
     "Failed to parse active era response during transition"),
    ({"status": 200, "body": {"era_id": 7, "era": {"state": "active"}}}, False,
     "Failed to parse active era response during transition"),
    ({"status": 200, "body": [1]}, False, "Failed to parse active era response during transition"),
    ({"status": 200, "raw": b"not json"}, False, "Failed to parse active era response during transition"),
])
def test_active_era_refusals(manager, state, fault, allow, message):
    state.add_fault("/era/current", **fault)
    with pytest.raises(sync.EraError) as info:
        manager._fetch_active_era_for_transition(allow_closing=allow)
    assert str(info.value) == message


def test_confirmation_and_supersession(manager, state):
    state.add_fault("/era/current", status=200, body={"era_id": 8, "state": "active"})
    assert manager._check_transition_superseded(7) == 8 and manager._confirm_active_era(8)["era_id"] == 8
    assert manager._check_transition_superseded("8") is None
    with pytest.raises(sync.EraError, match="^Active era_id=8 does not match requested transition era_id=7$"):
        manager._confirm_active_era(7)
    with pytest.raises(sync.EraError, match="^Active era_id=8 does not match requested transition era_id=9$"):
        manager._check_transition_superseded(9)


# ------------------------------------------------------------------ a whole transition

def test_an_era_advances_end_to_end(synced, seen, siblings, state, era1, era2, data_dir, standin, caplog):
    m = synced
    am = auth.AuthManager(KEY, standin.api_url, invite_code=DEFAULT_INVITE_CODE)
    am.authenticate()
    auth._set_active_auth_manager(am)
    (data_dir / "era_0").mkdir()
    (data_dir / "era_0" / "old.bin").write_bytes(b"o" * 10)
    (data_dir / "features" / "stray.bin").write_bytes(b"not listed")
    (data_dir / "notes.txt").write_text("mine")
    (data_dir / ".hidden").mkdir()
    (data_dir / ".hidden" / "features.bin").write_bytes(b"x")
    state.advance(era2)
    mark = len(state.requests)
    caplog.set_level(logging.INFO, "tallowmere.sync")
    try:
        transition(m, 2)
    finally:
        auth._set_active_auth_manager(None)
    files = data_files(data_dir)
    assert {k: v for k, v in files.items() if k in era2.files} == era_files(era2)
    assert "features/stray.bin" not in files and files["notes.txt"] == b"mine" and ".hidden/features.bin" in files
    assert not [k for k in files if k.startswith("found_signals/") and k not in era2.files]
    # Only what differs from the live files was fetched.
    changed = sorted(p for p in era2.files if p not in era1.files or era1.files[p].sha256 != era2.files[p].sha256)
    assert store_paths(state, mark, era2) == changed and era2.feature_path(era2.feature_names[1]) not in changed
    assert json.loads((data_dir / "manifest.json").read_bytes()) == state.manifest_for(era2)
    assert (data_dir / "shuffle_seed.enc").read_bytes() == era2.seed
    assert m.get_manifest().era_id == 2 and m._vocabulary[era2.universe]["era_id"] == 2
    assert seen == [("kill", 1), ("restart", 2)]
    assert siblings.ledger.events == [("open", str(data_dir), "identity-of-dir"), ("purge", 2, 1), ("close",)]
    assert siblings.deployment.calls == [("check_update", "1.4.0")] and am.era_id == 2
    assert_cleaned_up(m, data_dir)
    assert eventually(lambda: not (data_dir / "era_0").exists())
    assert m.verify().valid and m.needs_sync() is False


def test_an_era_with_declaration_entries_advances_without_them(synced, siblings, state, era1, data_dir, tmp_path):
    # The platform lists the declaration files of the era's modules; the client
    # keeps none of them, and they are none of the era's data files either.
    era2 = next_fixture_era(era1, tmp_path / "era2", changed_features=1)
    source = era2.files[era2.feature_path(era2.feature_names[0])]
    declarations = {"era_data.pxd": "vault_declaration", "decl/backtester.txt": "backtester_declaration"}
    for rel, kind in declarations.items():
        era2.files[rel] = dataclasses.replace(source, kind=kind)
    state.advance(era2)
    transition(synced, 2)
    served = state.manifest_for(era2)
    served["files"] = {k: v for k, v in served["files"].items() if k not in declarations}
    assert json.loads((data_dir / "manifest.json").read_bytes()) == served and synced.get_manifest().era_id == 2
    files = data_files(data_dir)
    assert {k: v for k, v in files.items() if k in era2.files} == {rel: era2.read(rel) for rel in era2.files if rel not in declarations}
    assert not files.keys() & declarations.keys()
    assert_cleaned_up(synced, data_dir)


def test_an_old_entry_spelled_otherwise_keeps_the_new_eras_file(synced, siblings, state, era2, data_dir):
    # The held manifest writes its paths with "./" and doubled separators; the
    # new one names the same files plainly. Those old entries are no files the
    # new era lacks: the swap must not delete the files it just put in place.
    old = synced.get_manifest().to_dict()
    old["files"] = {"./" + k.replace("/", "//"): v for k, v in old["files"].items()}
    synced._manifest = sync.Manifest(old)
    state.advance(era2)
    transition(synced, 2)
    files = data_files(data_dir)
    assert {k: v for k, v in files.items() if k in era2.files} == era_files(era2)
    assert synced.verify().valid


def test_repeating_the_current_era_restarts_without_a_purge(synced, seen, siblings, state, data_dir, era1):
    state.close_era()  # a repeat also accepts a closing era
    mark = len(state.requests)
    transition(synced, 1)
    assert seen == [("kill", 1), ("restart", 1)] and siblings.ledger.events == []
    assert store_paths(state, mark, era1) == [era1.vocabulary_path]  # the staging directory lacks it
    assert_cleaned_up(synced, data_dir)


def test_a_newer_era_supersedes_the_one_being_staged(make_manager, data_dir, siblings, state, era2, tmp_path):
    era3 = next_fixture_era(era2, tmp_path / "era3", changed_features=2)

    class Superseded(sync.SyncManager):
        advanced = False

        def _download_file(self, file_path, *args, **kw):
            if not Superseded.advanced and ".transition_era" in str(kw.get("target_data_dir")):
                Superseded.advanced = True
                state.advance(era3)
                (data_dir / "left.tmp").write_bytes(b"partial")
            return super()._download_file(file_path, *args, **kw)

    m = make_manager(data_dir, cls=Superseded)
    m.sync()
    kills = []
    state.advance(era2)
    m.trigger_era_transition(2, kill_searches_fn=lambda: kills.append(m._manifest.era_id))
    assert kills == [1, 1] and m.get_manifest().era_id == 3
    assert data_files(data_dir).items() >= era_files(era3).items()
    assert not (data_dir / "left.tmp").exists()
    assert siblings.ledger.events[1] == ("purge", 3, 1)
    assert_cleaned_up(m, data_dir)


def test_a_newer_era_supersedes_a_staging_with_nothing_to_fetch(make_manager, data_dir, siblings, state, era2):
    # A repeat of the era in place matches every live file, so nothing is
    # staged; the platform moves on once the manifest has been read. The
    # transition moves on to that era instead of failing at the swap.
    class Advancing(sync.SyncManager):
        armed = False

        def _http_get(self, url, *args, **kw):
            answer = super()._http_get(url, *args, **kw)
            if Advancing.armed and url.endswith("/data/manifest"):
                Advancing.armed = False
                state.advance(era2)
            return answer

    m = make_manager(data_dir, cls=Advancing)
    m.sync()
    kills = []
    Advancing.armed = True
    m.trigger_era_transition(1, kill_searches_fn=lambda: kills.append(m._manifest.era_id))
    assert kills == [1, 1] and m.get_manifest().era_id == 2
    assert data_files(data_dir).items() >= era_files(era2).items()
    assert siblings.ledger.events[1] == ("purge", 2, 1)
    assert_cleaned_up(m, data_dir)



def test_a_supersession_is_shown_in_the_status_until_the_clean_up(make_manager, data_dir, siblings, state, era2):
    # status() is what a host shows while a transition holds the directory:
    # the supersession names both eras, and nothing of it outlives the attempt.
    class Recorded(sync.SyncManager):
        shown: list = []

        @property
        def _status_message(self):
            return self.__dict__.get("_status_text")

        @_status_message.setter
        def _status_message(self, value):
            Recorded.shown.append(value)
            self.__dict__["_status_text"] = value

    class Advancing(Recorded):
        armed = False

        def _http_get(self, url, *args, **kw):
            answer = super()._http_get(url, *args, **kw)
            if Advancing.armed and url.endswith("/data/manifest"):
                Advancing.armed = False
                state.advance(era2)
            return answer

    m = make_manager(data_dir, cls=Advancing)
    m.sync()
    Recorded.shown.clear()
    Advancing.armed = True
    m.trigger_era_transition(1)
    texts = [v for v in Recorded.shown if v is not None]
    assert texts == ["Era 1 superseded by era 2; restarting transition."]
    at = Recorded.shown.index(texts[0])
    assert Recorded.shown[at + 1] is None  # the clean-up of the superseded attempt
    assert m.status() is None and m.get_manifest().era_id == 2
    assert_cleaned_up(m, data_dir)


def test_a_data_directory_that_is_gone_fails_before_the_searches_stop(synced, seen, siblings, state, era2, data_dir,
                                                                       caplog):
    state.advance(era2)
    shutil.rmtree(data_dir)
    caplog.set_level(logging.DEBUG, "tallowmere.sync")
    with pytest.raises(FileNotFoundError):
        transition(synced, 2)
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == [
        f"Failed to write transition lock file: [Errno 2] No such file or directory: "
        f"'{data_dir / '.transition_lock'}'"]
    assert seen == [] and not synced._in_transition and not data_dir.exists()
    assert synced._flock_lock.acquire(blocking=False)
    synced._flock_lock.release()


@pytest.mark.parametrize("where", ["gate", "staging", "foreign entry", "one file twice", "file inside a file",
                                   "entry of no mapping", "size of no number", "kill"])
def test_failures_before_the_swap_leave_the_live_era(synced, seen, siblings, state, era2, data_dir, where):
    before = tree(data_dir)
    state.advance(era2)
    kill = synced._kill_fn
    if where == "gate":
        state.set_min_library_version("2.0.0")
        expected = sm.LibraryUpdateRequired
    elif where == "staging":
        state.add_fault("/data/manifest", status=503)
        expected = sync.SyncError
    elif where == "foreign entry":  # refused before anything is staged
        served = state.manifest_for(era2)
        served["files"]["tracking.db"] = dict(next(iter(served["files"].values())))
        state.add_fault("/data/manifest", status=200, body=served)
        expected = sync.ManifestError
    elif where == "one file twice":  # two staging downloads would share one file
        served = state.manifest_for(era2)
        rel, info = next(iter(served["files"].items()))
        served["files"]["./" + rel] = dict(info)
        state.add_fault("/data/manifest", status=200, body=served)
        expected = sync.ManifestError
    elif where == "file inside a file":  # its directory would stand in the other file's place
        served = state.manifest_for(era2)
        rel = era2.feature_path(era2.feature_names[0])
        served["files"][rel + "/x.arrow"] = dict(served["files"][rel])
        state.add_fault("/data/manifest", status=200, body=served)
        expected = sync.ManifestError
    elif where == "entry of no mapping":
        served = state.manifest_for(era2)
        served["files"][next(iter(served["files"]))] = "abc"
        state.add_fault("/data/manifest", status=200, body=served)
        expected = sync.ManifestError
    elif where == "size of no number":
        served = state.manifest_for(era2)
        served["files"][next(iter(served["files"]))]["size_bytes"] = "18"
        state.add_fault("/data/manifest", status=200, body=served)
        expected = sync.ManifestError
    else:
        def kill():
            raise RuntimeError("searches would not stop")
        expected = RuntimeError
    with pytest.raises(expected):
        synced.trigger_era_transition(2, kill_searches_fn=kill, restart_searches_fn=synced._restart_fn)
    assert tree(data_dir) == before and synced.get_manifest().era_id == 1
    assert ("restart", 1) not in seen  # a real advance that failed leaves the searches stopped
    assert_cleaned_up(synced, data_dir)


@pytest.mark.parametrize("fault, error, message, cause", [
    ({"status": 503}, sync.SyncError, "Failed to fetch era 2 manifest: HTTP 503", None),
    ({"era_id": "abc"}, sync.EraError, "Era transition manifest has invalid era_id='abc'", ValueError),
    ({"era_id": None}, sync.EraError, "Era transition manifest has invalid era_id=None", TypeError),
    ({"era_id": 1}, sync.EraError, "Era transition manifest era_id=1 does not match active era_id=2", None),
])
def test_a_manifest_of_no_or_another_era_is_refused(synced, siblings, state, era2, data_dir, fault, error, message,
                                                   cause):
    before = tree(data_dir)
    state.advance(era2)
    if "status" in fault:
        state.add_fault("/data/manifest", **fault)
    else:
        state.add_fault("/data/manifest", status=200, body=dict(state.manifest_for(era2), **fault))
    with pytest.raises(error) as info:
        synced.trigger_era_transition(2)
    assert str(info.value) == message
    assert (cause is None and info.value.__cause__ is None) or isinstance(info.value.__cause__, cause)
    assert tree(data_dir) == before and synced.get_manifest().era_id == 1
    assert_cleaned_up(synced, data_dir)


def test_a_module_built_for_another_platform_is_left_out(synced, siblings, state, era2, data_dir):
    state.advance(era2)
    served = state.manifest_for(era2)
    module = next(v for v in served["files"].values() if v["kind"] == "vault_module")
    served["files"]["era_data-plan9_mips.so"] = dict(module, platform="plan9_mips", sha256="0" * 64)
    state.add_fault("/data/manifest", status=200, body=served)
    mark = len(state.requests)
    synced.trigger_era_transition(2)
    assert "era_data-plan9_mips.so" not in store_paths(state, mark, era2)
    assert not (data_dir / "era_data-plan9_mips.so").exists() and synced.get_manifest().era_id == 2
    assert_cleaned_up(synced, data_dir)


def test_a_failed_repeat_before_the_swap_lets_the_searches_resume(synced, seen, siblings, state, data_dir):
    state.set_min_library_version("2.0.0")  # the current era now refuses this library
    with pytest.raises(sm.LibraryUpdateRequired) as info:
        transition(synced, 1)
    assert seen == [("kill", 1), ("restart", 1)] and info.value._searches_restarted is True
    assert_cleaned_up(synced, data_dir)


def test_a_failed_hand_over_keeps_the_new_era_and_a_repeat_finishes(synced, seen, monkeypatch, siblings, state, era2,
                                                                   data_dir):
    monkeypatch.setitem(sys.modules, "tallowmere.quest_ledger", sm.make_ledger(fail_purge=ValueError("era_id must be > 0")))
    state.advance(era2)
    with pytest.raises(ValueError, match="era_id must be > 0"):
        transition(synced, 2)
    assert synced.get_manifest().era_id == 2 and seen == [("kill", 1)]
    assert sys.modules["tallowmere.quest_ledger"].events[-1] == ("close",)
    transition(synced, 2)  # no real advance now: no purge, the searches restart
    assert seen == [("kill", 1), ("kill", 2), ("restart", 2)]
    assert_cleaned_up(synced, data_dir)


def test_a_purge_that_failed_is_completed_by_a_later_start_not_by_a_repeat(synced, monkeypatch, siblings, state, era2,
                                                                          data_dir, make_manager, caplog):
    failing = sm.make_ledger(fail_purge=OSError("ledger unreachable"))
    monkeypatch.setitem(sys.modules, "tallowmere.quest_ledger", failing)
    state.advance(era2)
    with pytest.raises(OSError, match="ledger unreachable"):
        transition(synced, 2)
    transition(synced, 2)  # a repeat neither purges nor forgets the purge owed
    assert [e for e in failing.events if e[0] == "purge"] == [("purge", 2, 1)]
    assert json.loads((data_dir / ".era_purge_pending").read_text()) == {"new_era_id": 2, "previous_era_id": 1}
    caplog.set_level(logging.WARNING, "tallowmere.sync")
    synced.sync()  # the ledger still fails: the sync goes on, the record stays
    assert "Failed to complete the ledger purge of the transition to era 2: ledger unreachable" in caplog.text
    assert (data_dir / ".era_purge_pending").exists()
    monkeypatch.setitem(sys.modules, "tallowmere.quest_ledger", siblings.ledger)
    make_manager(data_dir).sync()
    assert siblings.ledger.events == [("open", str(data_dir), "identity-of-dir"), ("purge", 2, 1), ("close",)]
    assert not (data_dir / ".era_purge_pending").exists()
    synced.sync()
    assert len(siblings.ledger.events) == 3


def test_an_owed_purge_waits_for_a_free_sync_lock(synced, monkeypatch, siblings, state, era2, data_dir, make_manager):
    monkeypatch.setitem(sys.modules, "tallowmere.quest_ledger", sm.make_ledger(fail_purge=OSError("down")))
    state.advance(era2)
    with pytest.raises(OSError):
        transition(synced, 2)
    monkeypatch.setitem(sys.modules, "tallowmere.quest_ledger", siblings.ledger)
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import sys
        from tallowmere.sync import SyncManager
        m = SyncManager(sys.argv[1], "http://127.0.0.1:9", lambda: "t")
        m._acquire_flock()
        print("locked", flush=True)
        sys.stdin.readline()
        m._release_flock()
    """), str(data_dir)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
    try:
        assert holder.stdout.readline().strip() == "locked"
        after = make_manager(data_dir)
        after._start_internal = lambda: None
        after.acquire()  # does not wait for the holder
        assert siblings.ledger.events == [] and (data_dir / ".era_purge_pending").exists()
    finally:
        holder.communicate("go\n", timeout=30)
    after.acquire()
    assert siblings.ledger.events[1] == ("purge", 2, 1) and not (data_dir / ".era_purge_pending").exists()


def test_a_last_release_during_a_transition_whose_callback_asks_for_a_manager_ends(standin, token, data_dir,
                                                                                   siblings, monkeypatch):
    # The release holds the registry lock for its whole stop, and the stop
    # waited without end for the cross-process lock; the transition holding
    # that lock called an era callback that asked the registry for a manager
    # and waited for the release: neither ever ended.
    import fcntl

    monkeypatch.setattr(sync, "_STOP_FLOCK_WAIT_SECONDS", 0.5)
    m = sync.SyncManager.get_or_create(str(data_dir), standin.api_url, token, poll_interval_s=3600.0)
    m.sync()
    m.acquire()
    seen, asked = [], []

    def last_release():
        m.release()
        seen.append("released")

    def on_era(event, era_id):
        seen.append(event)
        if event != "kill":
            return
        releaser = threading.Thread(target=last_release, daemon=True)
        releaser.start()
        eventually(lambda: sync.SyncManager._class_lock.locked() or not releaser.is_alive(), timeout=10)
        asked.append(sync.SyncManager.get_or_create(str(data_dir), standin.api_url, token))

    m.register_era_callback(on_era)
    mover = threading.Thread(target=transition, args=(m, m._manifest.era_id), daemon=True)
    try:
        mover.start()
        mover.join(60)
        assert not mover.is_alive(), "the transition and the release waited for each other"
        assert eventually(lambda: "released" in seen, timeout=30)
        assert seen[0] == "kill" and "restart" in seen and len(asked) == 1
        assert asked[0] is not m
        assert sync.SyncManager.get_or_create(str(data_dir), standin.api_url, token) is asked[0]
        # The transition gave the lock file up itself, descriptor included.
        assert m._flock_fd is None
        with open(data_dir / ".sync_flock", "a+b") as fh:
            fcntl.flock(fh.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
    finally:
        if not mover.is_alive():  # a hung release would hold the registry lock the eviction takes
            sync.SyncManager._evict(str(data_dir))


def test_hand_over_without_auth_or_identity_modules(synced, monkeypatch, siblings, state, era2, caplog):
    monkeypatch.setitem(sys.modules, "tallowmere.identity", None)
    real_auth = sys.modules["tallowmere.auth"]
    monkeypatch.setitem(sys.modules, "tallowmere.auth", None)
    state.advance(era2)
    caplog.set_level(logging.WARNING, "tallowmere.sync")
    synced.trigger_era_transition(2)
    monkeypatch.setitem(sys.modules, "tallowmere.auth", real_auth)
    assert "Failed to notify auth about era change: " in caplog.text
    assert siblings.ledger.events == [("open", str(synced._data_dir), None), ("purge", 2, 1), ("close",)]


def test_a_checksum_that_keeps_failing_ends_after_eight_cycles(synced, siblings, state, era2, data_dir, monkeypatch):
    waits = []
    monkeypatch.setattr(time, "sleep", lambda s: waits.append((s, synced._status_message)))
    state.advance(era2)
    rel = era2.feature_path(era2.feature_names[0])
    state.add_fault(f"/tallowmere/releases/{era2.release}/{rel}", server="store", wrong_bytes=True)
    with pytest.raises(sync.IntegrityError, match=f"^Checksum failure for {rel} after 3 attempts"):
        synced.trigger_era_transition(2)
    total = len(era2.files)
    cycles = [w for w in waits if w[0] >= 1]
    assert [w[0] for w in cycles] == [1, 2, 4, 8, 16, 32, 60]
    for seconds, text in cycles + [w for w in waits if w[0] == 0.25]:
        assert re.fullmatch(rf"Download interrupted, retrying in {max(1, int(seconds))}s \(\d+/{total} files complete\)",
                            text), text
    assert synced.get_manifest().era_id == 1
    assert_cleaned_up(synced, data_dir)


@pytest.mark.parametrize("failure, error, cycles", [
    (sync.SyncError("disk gone"), sync.SyncError, 1),
    (sync.IntegrityError("still wrong"), sync.IntegrityError, 8),
])
def test_a_file_that_fails_ends_the_staging_before_the_next_file(make_manager, data_dir, siblings, state, era1,
                                                                tmp_path, monkeypatch, failure, error, cycles):
    # The transition ends with the first file's error: the files after it
    # were all fetched first (into a staging directory the clean-up throws
    # away, the cross-process lock held meanwhile), each with its checksum
    # retry cycles, before the error was reported.
    monkeypatch.setenv("TALLOWMERE_SYNC_MAX_CONCURRENCY", "1")
    monkeypatch.setattr(time, "sleep", lambda s: None)
    changed = next_fixture_era(era1, tmp_path / "era2", changed_features=3)
    fetched = []

    class Failing(sync.SyncManager):
        def _download_file(self, file_path, *args, **kw):
            if ".transition_era" in str(kw.get("target_data_dir")):
                fetched.append(file_path)
                if file_path == fetched[0]:
                    raise failure
            return super()._download_file(file_path, *args, **kw)

    m = make_manager(data_dir, cls=Failing)
    m.sync()
    state.advance(changed)
    with pytest.raises(error, match=str(failure)):
        m.trigger_era_transition(2)
    assert fetched == fetched[:1] * cycles
    assert m.get_manifest().era_id == 1
    assert_cleaned_up(m, data_dir)


def test_an_interrupt_while_files_are_staged_fetches_no_further_file(make_manager, data_dir, siblings, state, era1,
                                                                    tmp_path, monkeypatch):
    # An interrupt reaching the transition while its files are staged waited
    # for every file not yet begun to be fetched before it reached the caller.
    assert threading.current_thread() is threading.main_thread()
    monkeypatch.setenv("TALLOWMERE_SYNC_MAX_CONCURRENCY", "1")
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    changed = next_fixture_era(era1, tmp_path / "era2", changed_features=3)
    fetched = []

    class Interrupted(sync.SyncManager):
        def _download_file(self, file_path, *args, **kw):
            if ".transition_era" in str(kw.get("target_data_dir")):
                fetched.append(file_path)
                if len(fetched) == 1:
                    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
            return super()._download_file(file_path, *args, **kw)

    try:
        m = make_manager(data_dir, cls=Interrupted)
        m.sync()
        state.advance(changed)
        with pytest.raises(KeyboardInterrupt):
            m.trigger_era_transition(2)
    finally:
        signal.signal(signal.SIGINT, previous)
    assert len(fetched) == 1 and m.get_manifest().era_id == 1
    assert_cleaned_up(m, data_dir)


def test_the_marker_while_waiting_for_the_lock(synced, siblings, state, era2, data_dir):
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import sys, time
        from tallowmere.sync import SyncManager
        m = SyncManager(sys.argv[1], "http://127.0.0.1:9", lambda: "t")
        m._acquire_flock()
        print("locked", flush=True)
        time.sleep(1.0)
        m._release_flock()
    """), str(data_dir)], stdout=subprocess.PIPE, text=True,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
    assert holder.stdout.readline().strip() == "locked"
    state.advance(era2)
    t = threading.Thread(target=synced.trigger_era_transition, args=(2,))
    t.start()
    marker = data_dir / ".transition_lock"
    assert eventually(lambda: marker.exists() and marker.read_text() != "")
    assert marker.read_text() == str(os.getpid()) and synced._in_transition
    synced._running = True
    try:
        with pytest.raises(sync.StateError, match="transition mode"):
            synced.request_for_sync()
    finally:
        synced._running = False
    t.join(60)
    holder.wait(30)
    assert synced.get_manifest().era_id == 2
    assert_cleaned_up(synced, data_dir)


def test_the_next_holders_staging_is_not_removed_by_the_clean_up(synced, make_manager, siblings, state, era2, data_dir,
                                                                  monkeypatch):
    """A second manager of the directory (as another process's) waits for the
    lock to move to the same era; the first one's clean-up must not remove
    the staging directory the second one is already filling."""
    first, staging = synced, str(data_dir / ".transition_era2.tmp")
    staged, removed = threading.Event(), threading.Event()
    real_rmtree = shutil.rmtree

    def rmtree(path, *args, **kw):
        mine = str(path) == staging and kw.get("ignore_errors") and threading.current_thread() is threading.main_thread()
        if mine and first._flock_fd is None:  # the lock is given up: the next holder may be staging there
            staged.wait(30)
        real_rmtree(path, *args, **kw)
        if mine:
            removed.set()

    monkeypatch.setattr(shutil, "rmtree", rmtree)

    class Next(sync.SyncManager):
        def _download_file(self, file_path, *args, **kw):
            super()._download_file(file_path, *args, **kw)
            if str(kw.get("target_data_dir")) == staging:
                staged.set()
                removed.wait(30)

    second, outcome = make_manager(data_dir, cls=Next), []

    def run_second():
        try:
            second.trigger_era_transition(2)
            outcome.append("done")
        except Exception as exc:  # noqa: BLE001  (the outcome is the test's)
            outcome.append(exc)

    waiting = threading.Thread(target=run_second)
    state.advance(era2)
    first.trigger_era_transition(2, kill_searches_fn=waiting.start)
    waiting.join(60)
    assert outcome == ["done"] and second.get_manifest().era_id == 2
    assert_cleaned_up(second, data_dir)


def test_a_stop_from_inside_a_transition_does_not_wait_for_it(synced, siblings, state, era2, monkeypatch):
    """An era callback that stops the manager: the stop cannot wait for the
    transition it is called from, nor for a sync that waits for that
    transition's lock (it waited 10 s for the flag, then for good)."""
    m, sleeps, stopped = synced, [], []
    m.start()
    real_sleep = time.sleep

    def kill():
        syncer = threading.Thread(target=m.sync, daemon=True)  # takes the sync lock, then waits for ours
        syncer.start()
        assert eventually(m._sync_lock.locked)
        monkeypatch.setattr(time, "sleep", sleeps.append)
        try:
            m.stop()
        finally:
            monkeypatch.setattr(time, "sleep", real_sleep)
        stopped.append(m._running)

    state.advance(era2)
    worker = threading.Thread(target=m.trigger_era_transition, args=(2,), kwargs={"kill_searches_fn": kill},
                              daemon=True)
    worker.start()
    worker.join(60)
    assert not worker.is_alive() and stopped == [False] and sleeps == []
    assert m.get_manifest().era_id == 2 and not m.is_alive()


def test_a_second_transition_of_the_process_is_marked_while_it_runs(make_manager, data_dir, siblings, state, era2):
    entered = threading.Event()

    class Marked(sync.SyncManager):
        @property
        def _in_transition(self):
            return self.__dict__.get("_flag", False)

        @_in_transition.setter
        def _in_transition(self, value):
            self.__dict__["_flag"] = value
            if value and threading.current_thread() is not threading.main_thread():
                entered.set()

    m = make_manager(data_dir, cls=Marked)
    m.sync()
    seen = []
    second = threading.Thread(target=m.trigger_era_transition, args=(2,),
                              kwargs={"kill_searches_fn": lambda: seen.append(
                                  (m._in_transition, (data_dir / ".transition_lock").read_text()))})

    def first_kill():  # the second call is under way, waiting for the lock
        second.start()
        entered.wait(30)

    state.advance(era2)
    m.trigger_era_transition(2, kill_searches_fn=first_kill)
    second.join(60)
    # The first one's clean-up ran meanwhile; the second one is still marked.
    assert seen == [(True, str(os.getpid()))]
    assert_cleaned_up(m, data_dir)


@pytest.mark.parametrize("content", [b"1", b"\xff\xfe1", b"\x80"], ids=["pid 1", "not utf-8", "one bad byte"])
def test_a_marker_taken_over_by_another_process_stays(synced, siblings, state, era2, data_dir, content):
    def other_process_takes_over():
        (data_dir / ".transition_lock").write_bytes(content)  # pid 1 is alive; or damaged, no pid of ours

    state.advance(era2)
    synced.trigger_era_transition(2, kill_searches_fn=other_process_takes_over)
    assert (data_dir / ".transition_lock").read_bytes() == content
    assert synced.get_manifest().era_id == 2 and not synced._in_transition


def test_a_marker_cut_short_by_a_write_error_does_not_outlive_the_transition(synced, siblings, state, era2, data_dir):
    # The marker's open empties the file; a write that then failed (a full
    # disk) left it empty, naming no process, so the clean-up kept it and
    # consumers were refused for a minute after the transition ended.
    from child_kit import run_in_child
    from disk_kit import limit_file_size

    def transition_on_a_full_disk():
        limit_file_size(0)
        with pytest.raises(OSError):
            transition(synced, 2)
        return sorted(os.listdir(data_dir))

    state.advance(era2)
    left = run_in_child(transition_on_a_full_disk, drop=False)
    assert ".transition_lock" not in left and synced.get_manifest().era_id == 1
    synced._running = True
    try:
        with pytest.raises(sync.EraError):  # the era the platform moved to, not the transition refusal
            synced.request_for_sync()
    finally:
        synced._running = False



@pytest.mark.parametrize("module, name, target", [
    (shutil, "rmtree", ".transition_era"),  # the staging directory's removal
    (os, "remove", ".transition_lock"),  # the marker's removal
])
def test_an_interrupt_in_the_clean_up_gives_the_lock_back(synced, make_manager, siblings, state, era2, data_dir,
                                                           monkeypatch, module, name, target):
    # The clean-up of a transition that has done its work: an interrupt there
    # (the staging directory's removal walks a whole tree) left the
    # directory's lock held, and the next transition or sync waited for good.
    real = getattr(module, name)

    def interrupted(path, *args, **kwargs):
        real(path, *args, **kwargs)
        if target in os.fspath(path):
            raise KeyboardInterrupt

    state.advance(era2)
    with monkeypatch.context() as patch:
        patch.setattr(module, name, interrupted)
        with pytest.raises(KeyboardInterrupt):
            transition(synced, 2)
    # Another manager of the directory, on another thread, is not kept waiting.
    other = make_manager(data_dir)
    done = []
    t = threading.Thread(target=lambda: done.append(transition(other, 2)), daemon=True)
    t.start()
    t.join(30)
    assert done and other.get_manifest().era_id == 2
    assert data_files(data_dir).items() >= era_files(era2).items()
    assert_cleaned_up(other, data_dir)

KILLED_TRANSITION = """
    import os, sys, time
    sys.path.insert(0, sys.argv[4])
    import standin_modules
    standin_modules.install()
    from tallowmere import auth
    import tallowmere.sync as sync

    class Stalled(sync.SyncManager):
        def _download_file(self, *args, **kw):
            if ".transition_era" in str(kw.get("target_data_dir")):
                print("staging", flush=True)
                time.sleep(60)
            return super()._download_file(*args, **kw)

    am = auth.AuthManager(sys.argv[3], sys.argv[2], invite_code="STANDIN-INVITE")
    am.authenticate()
    m = Stalled(sys.argv[1], sys.argv[2], am.get_token)
    m.trigger_era_transition(2)
"""


def test_a_process_killed_mid_transition(synced, siblings, state, era2, data_dir, standin, caplog):
    before = data_files(data_dir)
    state.advance(era2)
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(KILLED_TRANSITION), str(data_dir), standin.api_url, KEY,
         os.path.dirname(sm.__file__)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
    assert "staging" in child.stdout.readline()
    child.send_signal(signal.SIGKILL)
    child.wait(30)
    marker = data_dir / ".transition_lock"
    assert marker.read_text() == str(child.pid) and (data_dir / ".transition_era2.tmp").is_dir()
    assert data_files(data_dir) == before  # the live era is untouched
    # The marker of the dead process no longer blocks; the lock went with the process.
    synced._running = True
    caplog.set_level(logging.WARNING, "tallowmere.sync")
    try:
        with pytest.raises(sync.EraError, match="^Era mismatch"):
            synced.request_for_sync()
    finally:
        synced._running = False
    assert not marker.exists() and "no longer running" in caplog.text
    transition(synced, 2)
    assert synced.get_manifest().era_id == 2 and data_files(data_dir).items() >= era_files(era2).items()
    assert_cleaned_up(synced, data_dir)


# Killed during the swap, once one of its moves is done: before manifest.json
# the live directory mixes both eras under the old manifest, after it the new
# era is in place. A new manager over the directory (the next start) either
# refuses the old era until the transition runs again or finds the new one
# whole; the staging directory the killed process left goes at the latest
# with the next era's transition.
KILLED_SWAP = """
    import os, sys, time
    sys.path.insert(0, sys.argv[4])
    import standin_modules
    standin_modules.install()
    from tallowmere import auth
    import tallowmere.sync as sync
    real, stop = os.replace, sys.argv[5]
    def replace(src, dst, *a, **k):
        real(src, dst, *a, **k)
        if (stop in str(dst)) if stop.endswith("/") else os.path.basename(str(dst)) == stop:
            os.write(1, f"moved {dst}\\n".encode())  # one write: threads that move at once do not interleave
            time.sleep(60)
    os.replace = replace
    am = auth.AuthManager(sys.argv[3], sys.argv[2], invite_code="STANDIN-INVITE")
    am.authenticate()
    sync.SyncManager(sys.argv[1], sys.argv[2], am.get_token).trigger_era_transition(2)
"""


@pytest.mark.parametrize("stop", ["/features/", "shuffle_seed.enc", "shuffle_seed.enc.meta.json", "manifest.json"])
def test_a_process_killed_mid_swap(synced, make_manager, siblings, state, era2, era3, data_dir, standin, stop):
    state.advance(era2)
    kill_after_move(textwrap.dedent(KILLED_SWAP), data_dir, standin.api_url, KEY, os.path.dirname(sm.__file__), stop)
    after = make_manager(data_dir)
    after._running = True
    try:
        if stop != "manifest.json":
            with pytest.raises(sync.EraError, match="^Era mismatch"):
                after.request_for_sync()
            transition(after, 2)
        after.request_for_sync()
    finally:
        after._running = False
    assert after.get_manifest().era_id == 2 and data_files(data_dir).items() >= era_files(era2).items()
    assert after.verify().valid
    state.advance(era3)
    transition(after, 3)
    assert after.get_manifest().era_id == 3 and data_files(data_dir).items() >= era_files(era3).items()
    assert_cleaned_up(after, data_dir)


# ------------------------------------------------------------------ version gate

GATE_CASES = [
    # (installed, era minimum, newer wheel, auto_update outcome, error, message, warnings)
    ("1.4.0", "1.5.0", None, None, "refused", "tallowmere >= 1.5.0 required for era 2. Build a local wheel with "
     "build_wheel() and install it with: pip install --upgrade /path/to/tallowmere-*.whl", []),
    ("1.4.0", "1.5.0", "1.6.0", sm.UpdateResult(False, None, "pip failed"), "refused",
     "tallowmere >= 1.5.0 required for era 2; auto-update failed: pip failed. Build", ["Auto-update failed: pip failed"]),
    ("1.4.0", "1.5.0", "1.6.0", OSError("disk full"), "refused",
     "tallowmere >= 1.5.0 required for era 2; auto-update failed: disk full. Build", ["Auto-update failed: disk full"]),
    ("1.4.0", "1.5.0", "1.6.0", sm.LibraryUpdateRequired("from the tooling"), "refused", "from the tooling", []),
    # A wheel installed elsewhere does not change this process: still refused, with where it went.
    ("1.4.0", "1.5.0", "1.6.0", sm.UpdateResult(True, "1.6.0", None), "refused",
     "tallowmere >= 1.5.0 required for era 2; auto-update installed 1.6.0 into ",
     ["Auto-update installed tallowmere 1.6.0 into "]),
    ("1.6.0", "1.5.0", "1.7.0", sm.UpdateResult(False, None, "pip failed"), None, None, ["Auto-update failed: pip failed"]),
    ("1.6.0", "1.5", "1.7.0", sm.UpdateResult(True, "1.7.0", None), None, None,
     ["Invalid min_library_version from era config: "]),
    ("1.4.0", "0.0.0", ConnectionError("cache unreachable"), None, None, None,
     ["Could not check local wheel cache for library update: cache unreachable"]),
]


@pytest.mark.parametrize("installed, minimum, newer, outcome, error, message, warnings", GATE_CASES)
def test_library_version_gate(synced, monkeypatch, siblings, state, era2, caplog, installed, minimum, newer, outcome,
                              error, message, warnings):
    deployment = sm.make_deployment(current=installed, newer=newer, update=outcome)
    monkeypatch.setitem(sys.modules, "tallowmere.deployment", deployment)
    state.advance(era2)
    state.set_min_library_version(minimum)
    caplog.set_level(logging.WARNING, "tallowmere.sync")
    if error:
        with pytest.raises(sm.LibraryUpdateRequired) as info:
            synced.trigger_era_transition(2)
        assert str(info.value).startswith(message) and synced.get_manifest().era_id == 1
        if isinstance(outcome, OSError):
            assert info.value.__cause__ is outcome
    else:
        synced.trigger_era_transition(2)
        assert synced.get_manifest().era_id == 2
    logged = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(logged) == len(warnings) and all(m.startswith(w) for m, w in zip(logged, warnings))
    if minimum == "1.5":
        assert ("auto_update", installed) in deployment.calls


def test_the_version_gate_names_the_install_directory_under_a_temporary_location_named_with_glob_characters(
        synced, monkeypatch, siblings, state, era2, tmp_path):
    # Without the result's own record of it, the newest install directory
    # under the temporary location is named; that location (TMPDIR) taken as
    # a glob pattern matched nothing, or another directory's installs.
    base = tmp_path / "tmp [1]"
    installed = base / "tallowmere_auto_update_abc"
    installed.mkdir(parents=True)
    (tmp_path / "tmp 1" / "tallowmere_auto_update_decoy").mkdir(parents=True)
    monkeypatch.setattr(tempfile, "tempdir", str(base))
    deployment = sm.make_deployment(current="1.4.0", newer="1.6.0", update=sm.UpdateResult(True, "1.6.0", None))
    monkeypatch.setitem(sys.modules, "tallowmere.deployment", deployment)
    state.advance(era2)
    state.set_min_library_version("1.5.0")
    with pytest.raises(sm.LibraryUpdateRequired) as info:
        synced.trigger_era_transition(2)
    assert f"auto-update installed 1.6.0 into {installed}, which this process does not load" in str(info.value)


def test_a_held_era_id_given_as_text_is_the_previous_era(manager, siblings, state, era1, era2):
    # The sync adopts a manifest whose era id the platform sent as text; the
    # transition compared that text with the new era's id, and every later
    # transition ended in TypeError.
    served = state.manifest_for(era1)
    served["era_id"] = "1"
    state.add_fault("/data/manifest", status=200, body=served, times=1)
    manager.sync()
    assert manager.get_manifest().era_id == "1"
    state.advance(era2)
    transition(manager, 2)
    assert manager.get_manifest().era_id == 2
    assert ("purge", 2, 1) in siblings.ledger.events


def test_a_new_era_id_given_as_text_is_the_era_of_that_number(synced, siblings, state, era2):
    # The era monitor hands on the era id of the platform's answer as it
    # came: as text it was compared with the held era's number (TypeError)
    # and reached the ledger's purge as text.
    state.advance(era2)
    transition(synced, "2")
    assert synced.get_manifest().era_id == 2
    assert ("purge", 2, 1) in siblings.ledger.events


@pytest.mark.parametrize("minimum", [1.5, 2, True, ["2.0.0"], {"major": 2}])
def test_a_minimum_that_is_no_version_text_is_an_invalid_minimum(synced, monkeypatch, siblings, state, era2, caplog,
                                                                 minimum):
    # The era record is the platform's JSON: a number there (or any other
    # value) is no version, as "1.5" is; the real release tooling's
    # comparison raised AttributeError for it, which ended the transition.
    monkeypatch.delitem(sys.modules, "tallowmere.deployment")
    deployment = importlib.import_module("tallowmere.deployment")
    assert deployment is not siblings.deployment
    state.advance(era2)
    state.set_min_library_version(minimum)
    caplog.set_level(logging.WARNING, "tallowmere.sync")
    synced.trigger_era_transition(2)
    assert synced.get_manifest().era_id == 2
    logged = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert logged == [f"Invalid min_library_version from era config: Invalid version: {minimum}. "
                      "Must be MAJOR.MINOR.PATCH"]


# ------------------------------------------------------------------ era monitor

class Recorder:
    """The monitor's view of a manager: the held manifest and the transition calls."""

    def __init__(self, era_id=1, fail=None):
        self._manifest = sync.Manifest({"era_id": era_id}) if era_id is not None else None
        self.calls, self.fail = [], fail

    def trigger_era_transition(self, new_era_id, kill_searches_fn=None, restart_searches_fn=None):
        self.calls.append(new_era_id)
        if self.fail:
            exc = self.fail.pop(0) if isinstance(self.fail, list) else self.fail
            if exc is not None:
                raise exc
        self._manifest = sync.Manifest({"era_id": new_era_id})


def monitor(standin, token, recorder, restarts=None):
    t = sync.EraThread(standin.api_url, token, recorder, era_poll_interval_s=600.0,
                       restart_searches_fn=(lambda: restarts.append(1)) if restarts is not None else None)
    t._last_known_era_id = recorder._manifest.era_id if recorder._manifest is not None else None
    return t


def test_monitor_follows_close_call_off_and_new_era(standin, token, state, era2, siblings, caplog):
    rec, restarts = Recorder(), []
    t = monitor(standin, token, rec, restarts)
    caplog.set_level(logging.INFO, "tallowmere.sync")
    state.announce_close("2030-01-01T00:00:00Z")
    t._poll_once()
    t._poll_once()
    assert rec.calls == [] and [r.getMessage() for r in caplog.records] == [
        "Scheduled close announced at 2030-01-01T00:00:00Z. Continue normal operation."] * 2
    state.close_era()
    t._poll_once()
    t._poll_once()
    assert rec.calls == [1] and t._in_closing
    state.call_off_close()
    t._poll_once()
    assert restarts == [1] and not t._in_closing and "Era transition cancelled — resuming normal operation." in caplog.text
    state.advance(era2)
    t._poll_once()
    assert rec.calls == [1, 2] and t._last_known_era_id == 2 and not t._transition_failed
    assert siblings.onboarding.nudges == [("era_change", {"new_era_id": 2, "previous_era_id": 1})]


def test_monitor_records_the_era_a_superseded_transition_reached(make_manager, data_dir, siblings, state, era2,
                                                                  tmp_path, standin, token):
    era3 = next_fixture_era(era2, tmp_path / "era3", changed_features=2)

    class Superseded(sync.SyncManager):
        def _download_file(self, file_path, *args, **kw):
            if ".transition_era2" in str(kw.get("target_data_dir")):
                state.advance(era3)
            return super()._download_file(file_path, *args, **kw)

    m = make_manager(data_dir, cls=Superseded)
    m.sync()
    events = []
    m.register_era_callback(lambda event, era: events.append((event, era)))
    t = sync.EraThread(standin.api_url, token, m, kill_searches_fn=m._kill_fn, restart_searches_fn=m._restart_fn)
    t.start()
    t.stop()
    state.advance(era2)
    t._poll_once()
    assert m.get_manifest().era_id == 3 and t._last_known_era_id == 3
    assert siblings.onboarding.nudges == [("era_change", {"new_era_id": 3, "previous_era_id": 1})]
    t._poll_once()  # era 3 is the era in place: nothing to do
    assert events == [("kill", 1), ("kill", 1), ("restart", 3)] and len(siblings.onboarding.nudges) == 1


def test_monitor_retries_a_failed_new_era_and_records_the_failure(standin, token, state, era2, siblings, caplog):
    rec = Recorder(fail=[sync.SyncError("staging broke"), None])
    t = monitor(standin, token, rec)
    state.advance(era2)
    caplog.set_level(logging.WARNING, "tallowmere.sync")
    t._poll_once()
    assert t._transition_failed and t._last_transition_error == "new era: staging broke"
    assert t._last_known_era_id == 1 and "Trigger era transition (new era) failed: staging broke" in caplog.text
    t._poll_once()
    assert rec.calls == [2, 2] and t._last_known_era_id == 2 and t._last_transition_error is None


def test_a_closing_repeat_that_restarted_the_searches_is_tried_again(standin, token, state, siblings):
    exc = sync.EraError("not yet")
    exc._searches_restarted = True
    rec = Recorder(fail=[exc, RuntimeError("still failing"), None])
    t = monitor(standin, token, rec)
    state.close_era()
    t._poll_once()
    assert not t._in_closing  # the searches were sent back to work: try again next time
    t._poll_once()
    assert t._in_closing and rec.calls == [1, 1]
    t._poll_once()
    assert rec.calls == [1, 1]  # a failure that left the searches stopped is not repeated


@pytest.mark.parametrize("served, held", [("1", 1), (1, "1"), (1.0, "1")])
def test_an_era_id_spelled_otherwise_is_the_same_era_to_the_monitor(standin, token, state, siblings, served, held):
    rec, restarts = Recorder(era_id=held), []
    t = sync.EraThread(standin.api_url, token, rec, restart_searches_fn=lambda: restarts.append(1))
    t.start()
    t.stop()
    for answer in ("active", "closing", "active"):
        state.clear_faults()
        state.add_fault("/era/current", status=200, body={"era_id": served, "state": answer})
        t._poll_once()
    # One transition, for the close; the era in place is no new era, and the
    # close called off lets the searches resume.
    assert rec.calls == [1] and restarts == [1] and not t._in_closing
    assert t._last_known_era_id == 1 and siblings.onboarding.nudges == []


@pytest.mark.parametrize("setup", ["no manifest", "401", "between eras", "broken body"])
def test_monitor_ignores_what_it_cannot_act_on(standin, token, state, era2, siblings, caplog, setup):
    rec = Recorder(era_id=None if setup == "no manifest" else 1)
    t = monitor(standin, token, rec)
    state.advance(era2)
    if setup == "401":
        state.add_fault("/era/current", status=401)
    elif setup == "between eras":
        state.between_eras()
    elif setup == "broken body":
        state.add_fault("/era/current", status=200, raw=b"{")
    caplog.set_level(logging.WARNING, "tallowmere.sync")
    t._poll_once()
    assert rec.calls == []
    assert ("Era poll failed: " in caplog.text) is (setup == "broken body")


def _nudge_raises(trigger, **context):
    raise RuntimeError("onboarding broke")


def _restart_raises():
    raise RuntimeError("restart broke")


# (answers served at the successive polls, restart callback, onboarding,
#  transition calls, restarts, in_closing, last known era, warnings)
MONITOR_CASES = {
    "an answer without state is active": (
        [{"era_id": 1, "state": "closing"}, {"era_id": 1}], "record", "ok", [1], 1, False, 1, []),
    "called off with no restart callback": (
        [{"era_id": 1, "state": "closing"}, {"era_id": 1, "state": "active"}], None, "ok", [1], 0, False, 1, []),
    "a restart callback that fails": (
        [{"era_id": 1, "state": "closing"}, {"era_id": 1, "state": "active"}], "raise", "ok", [1], 0, False, 1,
        ["Restart searches callback failed: restart broke"]),
    "another era active after a close": (
        [{"era_id": 1, "state": "closing"}, {"era_id": 2, "state": "active"}], "record", "ok", [1, 2], 0, False, 2, []),
    "another era closing": (
        [{"era_id": 2, "state": "closing"}, {"era_id": 2, "state": "closing"}], "record", "ok", [2, 2], 0, False, 2,
        []),
    "a nudge that fails": (
        [{"era_id": 2, "state": "active"}], "record", "raise", [2], 0, False, 2,
        ["update_nudge call failed: onboarding broke"]),
    "no onboarding module": (
        [{"era_id": 2, "state": "active"}], "record", "missing", [2], 0, False, 2, ["update_nudge call failed: "]),
}


@pytest.mark.parametrize("case", MONITOR_CASES)
def test_monitor_rules(standin, token, state, siblings, monkeypatch, caplog, case):
    answers, restart, onboarding, calls, restarts, in_closing, known, warnings = MONITOR_CASES[case]
    if onboarding == "raise":
        monkeypatch.setattr(siblings.onboarding, "update_nudge", _nudge_raises)
    elif onboarding == "missing":
        monkeypatch.setitem(sys.modules, "tallowmere.bot_enrolment", None)
    rec, restarted = Recorder(), []
    callback = {"record": lambda: restarted.append(1), "raise": _restart_raises, None: None}[restart]
    t = sync.EraThread(standin.api_url, token, rec, restart_searches_fn=callback)
    t._last_known_era_id = 1
    caplog.set_level(logging.INFO, "tallowmere.sync")
    for answer in answers:
        state.clear_faults()
        state.add_fault("/era/current", status=200, body=answer)
        t._poll_once()
    assert rec.calls == calls and len(restarted) == restarts
    assert t._in_closing is in_closing and t._last_known_era_id == known and not t._transition_failed
    logged = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(logged) == len(warnings) and all(m.startswith(w) for m, w in zip(logged, warnings))
    if known == 2 and onboarding == "ok":
        assert siblings.onboarding.nudges == [("era_change", {"new_era_id": 2, "previous_era_id": 1})]


def test_monitor_thread_start_and_stop(standin, token, state):
    rec = Recorder()
    t = sync.EraThread(standin.api_url, token, rec, era_poll_interval_s=0.1)
    assert not t.is_alive()
    t.stop()
    mark = len(state.requests)
    t.start()
    with pytest.raises(sync.StateError, match="^EraThread already started$"):
        t.start()
    assert eventually(lambda: len([r for r in state.requests[mark:] if r.path == "/era/current"]) >= 3)
    first = t._thread
    t.stop()
    assert not first.is_alive() and not t._started
    t.start()
    assert t._thread is not first and t.is_alive()
    t.stop()
    with pytest.raises(ValueError, match="bearer tokens require HTTPS"):
        sync.EraThread("http://example.com", token, rec)


def test_acquired_manager_follows_an_advance_on_its_own(make_manager, data_dir, siblings, state, era2):
    m = make_manager(data_dir, poll_interval_s=0.2)
    m.sync()
    events = []
    m.register_era_callback(lambda event, era: events.append((event, era)))
    m.acquire()
    try:
        state.advance(era2)
        assert eventually(lambda: events == [("kill", 1), ("restart", 2)])
        assert eventually(lambda: siblings.onboarding.nudges == [("era_change", {"new_era_id": 2,
                                                                                 "previous_era_id": 1})])
        assert m.get_manifest().era_id == 2 and m.verify().valid
    finally:
        m.release()
    assert not m.is_alive()


# ------------------------------------------------------------------ the real sibling modules

def _absent(name):
    try:
        return importlib.util.find_spec(name) is None
    except (ImportError, ValueError):
        return True


@pytest.mark.skipif(_absent("tallowmere.quest_ledger"), reason="tallowmere.quest_ledger is not in the tree yet")
def test_real_ledger_is_opened_and_purged_on_an_advance(synced, monkeypatch, state, era2, data_dir):
    monkeypatch.setitem(sys.modules, "tallowmere.deployment", sm.make_deployment())
    monkeypatch.delitem(sys.modules, "tallowmere.quest_ledger", raising=False)
    import tallowmere.quest_ledger as quest_ledger

    state.advance(era2)
    synced.trigger_era_transition(2)
    assert synced.get_manifest().era_id == 2 and (data_dir / "tracking.db").exists()
    tracker = quest_ledger.SearchTracker(str(data_dir))
    tracker.handle_era_transition(new_era_id=2, previous_era_id=1)
    tracker.close()


@pytest.mark.skipif(_absent("tallowmere.deployment"), reason="tallowmere.deployment is not in the tree yet")
def test_real_version_gate_refuses_an_era_that_needs_a_newer_library(synced, monkeypatch, state, era2):
    monkeypatch.setitem(sys.modules, "tallowmere.quest_ledger", sm.make_ledger())
    monkeypatch.delitem(sys.modules, "tallowmere.deployment", raising=False)
    import tallowmere.deployment as deployment

    major = int(deployment._CURRENT_VERSION.split(".")[0])
    state.advance(era2)
    state.set_min_library_version(f"{major + 1}.0.0")
    if deployment.check_update(deployment._CURRENT_VERSION) is not None:
        pytest.skip("a locally built newer wheel exists in this process")
    with pytest.raises(deployment.LibraryUpdateRequired, match=rf"^tallowmere >= {major + 1}\.0\.0 required for era 2\."):
        synced.trigger_era_transition(2)
    state.set_min_library_version("0.0.0")
    synced.trigger_era_transition(2)
    assert synced.get_manifest().era_id == 2


@pytest.mark.skipif(_absent("tallowmere.bot_enrolment"), reason="tallowmere.bot_enrolment is not in the tree yet")
def test_real_onboarding_takes_the_era_change_nudge(standin, token, state, era2, monkeypatch, caplog):
    monkeypatch.delitem(sys.modules, "tallowmere.bot_enrolment", raising=False)
    rec = Recorder()
    t = monitor(standin, token, rec)
    state.advance(era2)
    caplog.set_level(logging.WARNING, "tallowmere.sync")
    t._poll_once()
    assert rec.calls == [2] and "update_nudge call failed" not in caplog.text


# Killed once the swap has put "manifest.json" of era 2 in place, before the
# hand-over purged the real ledger: the next start finds the new era whole,
# runs no transition, and must not leave era 1's queued and retry submissions
# for the new era's search to claim. Killed before the commit, the old era is
# still the live one and its rows stay until the transition runs again.
KILLED_BEFORE_PURGE = KILLED_SWAP.replace("standin_modules.install()", """
    import tallowmere.quest_ledger as quest_ledger
    standin_modules.install(ledger=quest_ledger)
""")


def queued_eras(data_dir):
    import tallowmere.quest_ledger as quest_ledger

    t = quest_ledger.SearchTracker(str(data_dir))
    try:
        return [sorted(r[0] for r in t._conn.execute(f"SELECT era_id FROM {table}", ()).fetchall())
                for table in ("submission_queue", "submission_retry")]
    finally:
        t.close()


@pytest.mark.parametrize("stop, start", [("manifest.json", "acquire"), ("manifest.json", "sync"),
                                         (".era_purge_pending", "sync")])
@pytest.mark.skipif(_absent("tallowmere.quest_ledger"), reason="tallowmere.quest_ledger is not in the tree yet")
def test_a_process_killed_before_the_ledger_purge(synced, make_manager, monkeypatch, siblings, state, era2, data_dir,
                                                  standin, stop, start):
    monkeypatch.delitem(sys.modules, "tallowmere.quest_ledger", raising=False)
    import tallowmere.quest_ledger as quest_ledger

    t = quest_ledger.SearchTracker(str(data_dir))
    for era in (1, 2):
        t.enqueue_submission(era, "signal", "{}", era, pool_id="p1")
        t.enqueue_retry(era, "signal", "{}", era, "r", pool_id="p1")
    t.close()
    state.advance(era2)
    kill_after_move(textwrap.dedent(KILLED_BEFORE_PURGE), data_dir, standin.api_url, KEY, os.path.dirname(sm.__file__), stop)
    after = make_manager(data_dir)
    committed = stop == "manifest.json"
    assert (after.get_manifest().era_id == 2) is committed and (data_dir / ".era_purge_pending").exists()
    if start == "acquire":  # as a search does before its submission thread starts
        after.acquire()
        after.release()
    elif committed:
        after.sync()
    else:
        with pytest.raises(sync.EraError, match="^Era mismatch"):
            after.sync()
    assert queued_eras(data_dir) == ([[2], [2]] if committed else [[1, 2], [1, 2]])
    if not committed:
        transition(after, 2)
        assert queued_eras(data_dir) == [[2], [2]]
    assert after.get_manifest().era_id == 2 and after.verify().valid
    assert not [p for p in os.listdir(data_dir) if p.startswith(".era_purge_pending")]


@pytest.mark.parametrize("refused", [None, errno.EINVAL], ids=["synced", "no sync offered"])
def test_the_purge_record_is_synced_before_the_era_is_committed(synced, monkeypatch, siblings, state, era2, data_dir,
                                                                refused):
    # "manifest.json" commits the era; a power loss may keep that rename and
    # lose the record of the purge it owes (or leave it empty, unreadable for
    # good) unless the record and its name were synced before it. A file
    # system that offers no sync does not stop the advance.
    events = []
    real_fsync, real_replace = os.fsync, os.replace

    def fsync(fd):
        events.append(("fsync", os.readlink(f"/proc/self/fd/{fd}")))
        if refused:
            raise OSError(refused, os.strerror(refused))
        return real_fsync(fd)

    def replace(src, dst, *a, **k):
        events.append(("replace", os.path.basename(str(dst))))
        return real_replace(src, dst, *a, **k)

    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(os, "replace", replace)
    state.advance(era2)
    transition(synced, 2)
    record, committed = events.index(("replace", ".era_purge_pending")), events.index(("replace", "manifest.json"))
    assert events[record - 1] == ("fsync", str(data_dir / ".era_purge_pending.tmp"))
    assert events[record + 1] == ("fsync", str(data_dir)) and record + 1 < committed
    assert synced.get_manifest().era_id == 2
    assert ("purge", 2, 1) in siblings.ledger.events and not (data_dir / ".era_purge_pending").exists()


class Unprintable(Exception):
    """A transition error (from a search callback, say) whose own str() fails."""

    def __str__(self):
        raise ValueError("no text")


@pytest.mark.parametrize("step, restarted, closing_after", [
    ("new era", False, False),
    ("closing", False, True),
    ("closing", True, False),  # the searches were sent back to work: tried again next poll
])
def test_a_transition_error_without_a_text_is_recorded(standin, token, state, era2, siblings, caplog, monkeypatch,
                                                       step, restarted, closing_after):
    # The warning's own formatting of the error fails too: logging reports
    # that and goes on (the capture handler would raise it instead).
    monkeypatch.setattr(logging, "raiseExceptions", False)
    exc = Unprintable()
    if restarted:
        exc._searches_restarted = True
    rec = Recorder(fail=[exc])
    t = monitor(standin, token, rec)
    state.advance(era2) if step == "new era" else state.close_era()
    caplog.set_level(logging.WARNING, "tallowmere.sync")
    t._poll_once()
    assert t._transition_failed and t._last_transition_error == f"{step}: <exception str() failed>"
    assert t._in_closing is closing_after and t._last_known_era_id == 1
    assert [r.msg for r in caplog.records] == ["Trigger era transition (%s) failed: %s"]
