"""Whole sync runs against the stand-in: a fresh directory, the unchanged
version, same-version repairs, a changed file within one era, refusals, the
disk check, the purge of partial files and the version check."""

from __future__ import annotations

import dataclasses
import hashlib
import json
import logging
import os
import re

import pytest

import tallowmere.sync as sync
from tallowmere._platform_standin import PlatformState, StandinServer, changed_file_version

from .conftest import era_files, kill_after_move, small_era, tree

SKIP = {".sync_flock", ".sync_hash_cache.json", "manifest.json", "shuffle_seed.enc", "shuffle_seed.enc.meta.json"}


def synced_files(directory):
    return {k: v for k, v in tree(directory).items() if k not in SKIP}


def paths_since(state, mark):
    return [(r.server, r.path) for r in state.requests[mark:]]


@pytest.fixture()
def own_era(tmp_path):
    """A fresh era 1 that a test may change (entries, sizes, versions)."""
    return small_era(tmp_path / "own-era")


@pytest.fixture()
def own_standin(own_era, monkeypatch):
    st = PlatformState()
    st.publish_era(own_era)
    with StandinServer(st) as server:
        monkeypatch.setenv("SSL_CERT_FILE", server.ca_file)
        yield server


@pytest.fixture()
def own_manager(own_standin, data_dir):
    from tallowmere import auth

    am = auth.AuthManager("0x" + "7c" * 32, own_standin.api_url, invite_code="STANDIN-INVITE")
    am.authenticate()
    return lambda: sync.SyncManager(str(data_dir), own_standin.api_url, am.get_token)


def test_fresh_directory_syncs_the_era(manager, state, era1, data_dir):
    # One transfer is cut short: its download resumes with a range.
    rel = era1.feature_path(era1.feature_names[0])
    state.add_fault("/tallowmere/releases/*/" + rel, server="store", cut_at=500, times=1)
    result = manager.sync()
    files = synced_files(data_dir)
    assert files == era_files(era1)
    for path, f in era1.files.items():
        assert len(files[path]) == f.size_bytes and hashlib.sha256(files[path]).hexdigest() == f.sha256
    assert [r.headers.get("range") for r in state.requests if r.path.endswith(rel)] == [None, "bytes=500-"]
    assert (data_dir / "shuffle_seed.enc").read_bytes() == era1.seed
    server_manifest = state.manifest_for(era1)
    assert json.loads((data_dir / "manifest.json").read_bytes()) == server_manifest
    data_files = [p for p in era1.files if p != era1.vocabulary_path]
    assert result == sync.SyncResult(
        features_downloaded=3, bytes_downloaded=sum(era1.files[p].size_bytes for p in data_files), era_id=1,
        t_signal_is=20, t_strategy_is=10, n_instruments=6, n_features=3, pnl_column_count=2,
        useful_signals_downloaded=len(era1.useful_signals), n_useful_signals=len(era1.useful_signals),
        vocabulary_downloaded=True, shuffle_seed_downloaded=True)
    assert manager.get_manifest().to_dict() == server_manifest
    assert list(manager._vocabulary) == [era1.universe]
    cache = json.loads((data_dir / ".sync_hash_cache.json").read_text())["files"]
    assert set(cache) == {p for p in era1.files if "_module" not in era1.files[p].kind}


def test_unchanged_version_makes_one_request_and_hashes_nothing(manager, state, era1, data_dir, monkeypatch):
    manager.sync()
    stamp = os.stat(data_dir / "manifest.json").st_mtime_ns
    monkeypatch.setattr(sync, "_sha256_file", lambda *a: pytest.fail("a data file was hashed"))
    again = sync.SyncManager(str(data_dir), manager._server_url, manager._get_token)
    mark = len(state.requests)
    result = again.sync()
    assert paths_since(state, mark) == [("api", "/data/manifest/version")]
    assert result == sync.SyncResult(era_id=1, t_signal_is=20, t_strategy_is=10, n_instruments=6, n_features=3,
                                     pnl_column_count=2)
    assert os.stat(data_dir / "manifest.json").st_mtime_ns == stamp and list(again._vocabulary) == [era1.universe]
    assert again.needs_sync() is False


def test_same_version_repairs_only_what_failed(manager, state, era1, data_dir, caplog):
    manager.sync()
    (data_dir / "shuffle_seed.enc").unlink()
    caplog.set_level(logging.WARNING, "tallowmere.sync")
    mark = len(state.requests)
    result = manager.sync()
    assert paths_since(state, mark) == [("api", "/data/manifest/version"), ("api", "/data/manifest"),
                                        ("api", "/data/shuffle")]
    assert caplog.records[0].getMessage() == ("Manifest version matched but local metadata needs repair: "
                                              "shuffle_seed.enc is missing")
    assert result == sync.SyncResult(era_id=1, t_signal_is=20, t_strategy_is=10, n_instruments=6,
                                     shuffle_seed_downloaded=True)
    (data_dir / era1.vocabulary_path).write_text("{}")
    result = manager.sync()
    assert result.vocabulary_downloaded and not result.shuffle_seed_downloaded
    assert (data_dir / era1.vocabulary_path).read_bytes() == era1.read(era1.vocabulary_path)


def test_held_declaration_entries_are_healed(manager, state, era1, data_dir):
    manager.sync()
    doc = json.loads((data_dir / "manifest.json").read_bytes())
    doc["files"]["backtester.pxd"] = {"kind": "backtester_declaration", "size_bytes": 1, "sha256": "0" * 64}
    (data_dir / "manifest.json").write_text(json.dumps(doc))
    m = sync.SyncManager(str(data_dir), manager._server_url, manager._get_token)
    mark = len(state.requests)
    m.sync()
    assert ("api", "/data/manifest") in paths_since(state, mark)
    assert "backtester.pxd" not in json.loads((data_dir / "manifest.json").read_bytes())["files"]


def test_changed_file_within_an_era_is_fetched_again(manager, state, era1, data_dir, tmp_path):
    manager.sync()
    v2 = changed_file_version(era1, tmp_path / "v2")
    state.publish_version(v2)
    rel = era1.feature_path(era1.feature_names[0])
    assert manager.needs_sync() is True
    result = manager.sync()
    assert (data_dir / rel).read_bytes() == v2.read(rel) != era1.read(rel)
    assert (result.features_downloaded, result.bytes_downloaded) == (1, v2.files[rel].size_bytes)
    assert json.loads((data_dir / "manifest.json").read_bytes())["version"] == 2
    assert manager.needs_sync() is False


def test_a_lower_server_version_is_planned_like_any_change(manager, state, era1, data_dir):
    manager.sync()
    rel = era1.feature_path(era1.feature_names[1])
    doc = json.loads((data_dir / "manifest.json").read_bytes())
    doc["version"] = 5
    doc["files"][rel]["sha256"] = "f" * 64  # what the newer, withdrawn version said of this file
    (data_dir / "manifest.json").write_text(json.dumps(doc))
    (data_dir / rel).write_bytes(b"withdrawn content")
    m = sync.SyncManager(str(data_dir), manager._server_url, manager._get_token)
    result = m.sync()
    assert (data_dir / rel).read_bytes() == era1.read(rel) and result.features_downloaded == 1
    assert result.n_features == 3 and json.loads((data_dir / "manifest.json").read_bytes())["version"] == 1


@pytest.mark.parametrize("held_version", ['"seven"', "null", "[1]", "Infinity", "-Infinity", "NaN", "1e400"])
def test_a_held_version_that_is_no_integer_costs_only_the_shortcut(manager, state, era1, data_dir, held_version):
    # Adopted from a manifest whose version was 1e400, Infinity stayed in
    # manifest.json, and its conversion (OverflowError) failed every later
    # run, whatever the server then sent.
    manager.sync()
    doc = (data_dir / "manifest.json").read_text()
    (data_dir / "manifest.json").write_text(doc.replace('"version": 1,', f'"version": {held_version},', 1))
    m = sync.SyncManager(str(data_dir), manager._server_url, manager._get_token)
    mark = len(state.requests)
    result = m.sync()
    assert paths_since(state, mark) == [("api", "/data/manifest/version"), ("api", "/data/manifest")]
    assert result.era_id == 1 and synced_files(data_dir) == era_files(era1)
    assert json.loads((data_dir / "manifest.json").read_bytes())["version"] == 1 and m._manifest.version == 1


@pytest.mark.parametrize("fault, cls, message, manifest_asked", [
    ({"path": "/data/manifest/version", "status": 401}, "AuthError", "Authentication failed: HTTP 401", False),
    ({"path": "/data/manifest", "status": 401}, "AuthError", "Authentication failed: HTTP 401", True),
    ({"path": "/data/manifest", "status": 503}, "SyncError", "Failed to fetch manifest: HTTP 503", True),
    ({"path": "/data/manifest", "status": 200, "raw": b"{"}, "ManifestError", "Invalid manifest JSON: ", True),
    ({"path": "/data/manifest", "status": 200, "raw": b"[1]"}, "TypeError", "manifest JSON must be an object", True),
])
def test_refused_runs_write_nothing(manager, state, data_dir, fault, cls, message, manifest_asked):
    state.add_fault(fault.pop("path"), **fault)
    mark = len(state.requests)
    error = getattr(sync, cls, None) or TypeError
    with pytest.raises(error) as info:
        manager.sync()
    assert str(info.value).startswith(message)
    assert (("api", "/data/manifest") in paths_since(state, mark)) is manifest_asked
    assert synced_files(data_dir) == {} and not (data_dir / "manifest.json").exists()


@pytest.mark.parametrize("fault, logged", [
    ({"status": 404}, None), ({"status": 500}, None), ({"drop": True}, "Manifest version check failed: "),
    ({"status": 200, "raw": b"not json"}, None), ({"status": 200, "raw": b'{"version": "x"}'}, None),
])
def test_an_unusable_version_check_only_costs_the_shortcut(manager, state, era1, data_dir, caplog, fault, logged):
    manager.sync()
    state.add_fault("/data/manifest/version", **fault)
    caplog.set_level(logging.DEBUG, "tallowmere.sync")
    mark = len(state.requests)
    result = manager.sync()
    assert ("api", "/data/manifest") in paths_since(state, mark) and result.era_id == 1
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == (1 if logged else 0) and all(w.startswith(logged) for w in warnings)
    if fault.get("raw"):
        assert any(r.getMessage().startswith("Manifest version response was not parseable: ") for r in caplog.records)


def test_era_mismatch_never_moves_the_directory(manager, state, era1, data_dir, tmp_path):
    manager.sync()
    before = tree(data_dir)
    state.advance(small_era(tmp_path / "era2", era_id=2))  # era 2, also at version 1
    mark = len(state.requests)
    with pytest.raises(sync.EraError, match="^Era mismatch: local era_id=1, server era_id=2$"):
        manager.sync()
    assert paths_since(state, mark) == [("api", "/data/manifest/version")]
    state.publish_version(changed_file_version(state.current_fixture(), tmp_path / "era2v2"))
    with pytest.raises(sync.EraError, match="^Era mismatch: local era_id=1, server era_id=2$"):
        manager.sync()
    assert tree(data_dir) == before


def test_module_entry_without_a_digest_is_refused_before_any_download(own_era, own_manager, data_dir):
    module = next(p for p, f in own_era.files.items() if f.kind == "vault_module")
    own_era.files[module] = dataclasses.replace(own_era.files[module], sha256="")
    with pytest.raises(sync.ManifestError, match=f"^Manifest module entry '{module}' must give its sha256"):
        own_manager().sync()
    assert synced_files(data_dir) == {}


def test_foreign_modules_and_declarations_are_left_out(own_era, own_manager, data_dir):
    for rel, f in list(own_era.files.items()):
        if f.kind.endswith("_module"):
            own_era.files[rel] = dataclasses.replace(f, platform="windows_amd64")
    source = own_era.files[own_era.feature_path(own_era.feature_names[0])]
    own_era.files["era_data.pxd"] = dataclasses.replace(source, kind="feature")
    own_era.files["decl/backtester.txt"] = dataclasses.replace(source, kind="backtester_declaration")
    m = own_manager()
    m.sync()
    files = synced_files(data_dir)
    assert not any("_module" in own_era.files[p].kind for p in files)
    assert "era_data.pxd" not in files and "decl/backtester.txt" not in files
    held = json.loads((data_dir / "manifest.json").read_bytes())["files"]
    assert "era_data.pxd" not in held and "decl/backtester.txt" not in held and len(held) == len(own_era.files) - 2


def test_disk_space_is_checked_before_anything_is_fetched(own_era, own_manager, data_dir):
    free = __import__("shutil").disk_usage(data_dir).free
    rel = own_era.feature_path(own_era.feature_names[0])
    own_era.files[rel] = dataclasses.replace(own_era.files[rel], size_bytes=free * 4)
    with pytest.raises(sync.DiskSpaceError, match=r"^Insufficient disk space: need \d+ bytes, have \d+ bytes available$"):
        own_manager().sync()
    assert synced_files(data_dir) == {}


def test_a_negative_size_does_not_cancel_another_files_size_in_the_disk_check(own_era, own_manager, data_dir):
    free = __import__("shutil").disk_usage(data_dir).free
    first, second = own_era.feature_path(own_era.feature_names[0]), own_era.feature_path(own_era.feature_names[1])
    own_era.files[first] = dataclasses.replace(own_era.files[first], size_bytes=free * 4)
    own_era.files[second] = dataclasses.replace(own_era.files[second], size_bytes=-free * 4)
    with pytest.raises(sync.DiskSpaceError, match=r"^Insufficient disk space: need (\d+) bytes") as err:
        own_manager().sync()
    assert int(err.value.args[0].split()[4]) > free * 4
    assert synced_files(data_dir) == {}


def test_a_size_written_as_a_float_is_counted_in_whole_bytes(own_era, own_manager, data_dir):
    free = __import__("shutil").disk_usage(data_dir).free
    rel = own_era.feature_path(own_era.feature_names[0])
    own_era.files[rel] = dataclasses.replace(own_era.files[rel], size_bytes=float(free * 4))
    with pytest.raises(sync.DiskSpaceError) as err:
        own_manager().sync()
    need = re.fullmatch(r"Insufficient disk space: need (\d+) bytes, have \d+ bytes available", str(err.value))
    assert need and int(need.group(1)) > free * 4, str(err.value)


def test_partial_files_are_purged_first(manager, state, data_dir, caplog):
    for rel in ("a.tmp", "features/x/b.bin.tmp", ".hidden.tmp"):
        (data_dir / rel).parent.mkdir(parents=True, exist_ok=True)
        (data_dir / rel).write_bytes(b"partial")
    (data_dir / "keep.tmp").mkdir()
    (data_dir / "keep.tmp" / "inner.tmp").write_bytes(b"x")
    (data_dir / "keep.tmp" / "inner.bin").write_bytes(b"x")
    state.add_fault("/data/manifest/version", status=401)
    caplog.set_level(logging.DEBUG, "tallowmere.sync")
    with pytest.raises(sync.AuthError):
        manager.sync()
    assert sorted(tree(data_dir)) == [".sync_flock", "keep.tmp/inner.bin"]
    assert any(r.getMessage().startswith("best-effort tmp cleanup failed for ") for r in caplog.records)


def test_a_directory_that_vanishes_during_the_purge_is_passed_over(manager, state, data_dir, monkeypatch):
    # Other writers share the data directory and remove their emptied
    # directories; one gone between listing and visiting fails no run.
    (data_dir / "gone").mkdir()
    (data_dir / "stays").mkdir()
    (data_dir / "stays" / "c.tmp").write_bytes(b"partial")
    real_walk = os.walk

    def walk(top, *args, **kwargs):
        for level in real_walk(top, *args, **kwargs):
            if level[0] == str(data_dir) and (data_dir / "gone").exists():
                (data_dir / "gone").rmdir()
            yield level

    monkeypatch.setattr(os, "walk", walk)
    state.add_fault("/data/manifest/version", status=401)
    with pytest.raises(sync.AuthError):  # the run went past the purge
        manager.sync()
    assert not (data_dir / "stays" / "c.tmp").exists()


def test_files_come_from_data_files_with_the_public_base_override(manager, state, era1, data_dir, monkeypatch,
                                                                  standin):
    monkeypatch.setenv("TALLOWMERE_SYNC_PUBLIC_DOWNLOAD_BASE_URL", standin.api_url)
    mark = len(state.requests)
    manager.sync()
    assert synced_files(data_dir) == era_files(era1)
    assert not [r for r in state.requests[mark:] if r.server == "store"]
    assert {r.path for r in state.requests[mark:] if r.path.startswith("/data/files/")} == {
        f"/data/files/{p}" for p in era1.files}


def test_needs_sync(manager, state, era1, data_dir, make_manager):
    mark = len(state.requests)
    assert manager.needs_sync() is True and len(state.requests) == mark + 1  # no manifest: asked anyway
    manager.sync()
    assert manager.needs_sync() is False
    for fault in ({"status": 401}, {"status": 206}, {"drop": True}):
        state.add_fault("/data/manifest/version", times=1, **fault)
        assert manager.needs_sync() is True
    state.add_fault("/data/manifest/version", times=1, status=200, raw=b'{"version": "1"}')
    assert manager.needs_sync() is True  # the text 1 is not the number 1
    state.add_fault("/data/manifest/version", times=1, status=200, raw=b"[1]")
    with pytest.raises(AttributeError):
        manager.needs_sync()
    state.add_fault("/data/manifest/version", times=1, status=200, raw=b"no json")
    with pytest.raises(ValueError):
        manager.needs_sync()

    def broken_token():
        raise RuntimeError("not logged in")

    failing = sync.SyncManager(str(data_dir), manager._server_url, broken_token)
    mark = len(state.requests)
    assert failing.needs_sync() is True and len(state.requests) == mark
    with pytest.raises(RuntimeError, match="not logged in"):
        failing._http_get(manager._server_url + "/data/manifest")


# A sync run killed once its n-th file has been moved into place (data files,
# the vocabulary, the seed, its marker, manifest.json, the hash cache): the
# next run in a new process completes the era with nothing torn, and a
# verification finds every file whole.
KILLED_RUN = """
import os, sys, time
from tallowmere import auth
import tallowmere.sync as sync
real, moved, stop = os.replace, [0], int(sys.argv[4])
def replace(src, dst, *a, **k):
    real(src, dst, *a, **k)
    moved[0] += 1
    if moved[0] == stop:
        print("moved", dst, flush=True)
        time.sleep(60)
os.replace = replace
am = auth.AuthManager(sys.argv[3], sys.argv[2], invite_code="STANDIN-INVITE")
am.authenticate()
sync.SyncManager(sys.argv[1], sys.argv[2], am.get_token).sync()
print("finished", moved[0], flush=True)
"""


@pytest.mark.parametrize("update, stop", [(False, 1), (False, 8), (False, 10), (False, 11), (False, 12),
                                          (False, 13), (False, 14), (True, 1), (True, 2), (True, 3)])
def test_a_run_killed_after_any_move_is_completed_by_the_next(make_manager, state, era1, data_dir, standin,
                                                                tmp_path, update, stop):
    want = era1
    if update:
        make_manager(data_dir).sync()
        want = changed_file_version(era1, tmp_path / "v2")
        state.publish_version(want)
    kill_after_move(KILLED_RUN, data_dir, standin.api_url, "0x" + "6b" * 32, stop)
    m = make_manager(data_dir)
    m.sync()
    assert synced_files(data_dir).items() >= era_files(want).items()
    assert m.get_manifest().version == want.version and m.verify().valid
    assert not [p for p in tree(data_dir) if p.endswith(".tmp")]


# A sync run that stalls on the second range of one file (its first range in
# the staging file) until it is killed.
STALLED_RUN = """
import sys
from tallowmere import auth
import tallowmere.sync as sync
am = auth.AuthManager(sys.argv[3], sys.argv[2], invite_code="STANDIN-INVITE")
am.authenticate()
sync.SyncManager(sys.argv[1], sys.argv[2], am.get_token).sync()
"""


def test_a_run_killed_inside_a_ranged_download_leaves_no_file_under_its_name_and_the_next_completes(
        make_manager, state, era1, data_dir, standin, monkeypatch):
    import subprocess
    import sys
    import time

    rel = era1.feature_path(era1.feature_names[0])
    assert len(era1.read(rel)) > 1024
    monkeypatch.setenv("TALLOWMERE_SYNC_HTTP_CHUNK_BYTES", "512")
    state.add_fault(f"*{rel}", server="store", times=1)  # the first range, answered as it is
    state.add_fault(f"*{rel}", server="store", times=1, delay=120)  # the second, never in time
    child = subprocess.Popen([sys.executable, "-c", STALLED_RUN, str(data_dir), standin.api_url, "0x" + "6b" * 32],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
    try:
        deadline = time.monotonic() + 60
        while len([r for r in state.requests if r.server == "store" and r.path.endswith(rel)]) < 2:
            assert child.poll() is None and time.monotonic() < deadline, child.stderr.read()
            time.sleep(0.02)
    finally:
        child.kill()
        child.wait(30)
        child.stderr.close()
    assert (data_dir / (rel + ".tmp")).exists() and not (data_dir / rel).exists()  # never renamed into place
    state.clear_faults()
    m = make_manager(data_dir)
    m.sync()
    assert synced_files(data_dir).items() >= era_files(era1).items()
    assert m.verify().valid
    assert not [p for p in tree(data_dir) if p.endswith(".tmp")]


# A sync run killed just before its n-th move into place (the staging file
# whole, the rename not made) or just after it: until manifest.json itself is
# moved, the previous manifest.json stays byte for byte and the held manifest
# keeps its version; every file under its final name is whole (the previous
# version's bytes or the new one's), and the next run completes the era.
KILLED_AROUND_MOVE = """
import json, os, sys, threading, time
from tallowmere import auth
import tallowmere.sync as sync
real, moved, stop, when = os.replace, [], int(sys.argv[4]), sys.argv[5]
counted, lock = [0], threading.Lock()  # the pool's workers move files at once
def replace(src, dst, *a, **k):
    with lock:
        counted[0] += 1
        n = counted[0]
    if when == "before" and n == stop:
        with lock:
            print("moved " + json.dumps(moved), flush=True)
        time.sleep(60)
    real(src, dst, *a, **k)
    with lock:
        moved.append(os.path.relpath(os.fspath(dst), sys.argv[1]))
        if when == "after" and n == stop:
            print("moved " + json.dumps(moved), flush=True)
    if when == "after" and n == stop:
        time.sleep(60)
os.replace = replace
am = auth.AuthManager(sys.argv[3], sys.argv[2], invite_code="STANDIN-INVITE")
am.authenticate()
sync.SyncManager(sys.argv[1], sys.argv[2], am.get_token).sync()
print("finished " + json.dumps(moved), flush=True)
"""


def run_around_move(data_dir, standin, stop, when):
    """(stopped, the moves the child had completed): stopped is false when it
    finished first (it made fewer moves)."""
    import subprocess
    import sys

    child = subprocess.Popen(
        [sys.executable, "-c", KILLED_AROUND_MOVE, str(data_dir), standin.api_url, "0x" + "6b" * 32, str(stop), when],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
    try:
        line = child.stdout.readline()
    finally:
        child.kill()
        child.wait(30)
        err = child.stderr.read()
        child.stdout.close()
        child.stderr.close()
    word, _, moves = line.partition(" ")
    assert word in ("moved", "finished"), line + err
    return word == "moved", json.loads(moves)


@pytest.mark.parametrize("update", [False, True])
@pytest.mark.parametrize("when", ["before", "after"])
def test_a_run_killed_around_any_move_keeps_the_previous_manifest_until_its_own(make_manager, state, era1, data_dir,
                                                                               standin, tmp_path, update, when):
    import shutil

    versions = [era1]
    if update:
        make_manager(data_dir).sync()
        versions.append(changed_file_version(era1, tmp_path / "v2"))
        state.publish_version(versions[-1])
    want = versions[-1]
    start = tmp_path / "start"
    shutil.copytree(data_dir, start)
    old_manifest = tree(start).get("manifest.json")
    stops = 0
    for stop in range(1, 40):
        shutil.rmtree(data_dir)
        shutil.copytree(start, data_dir)
        stopped, moves = run_around_move(data_dir, standin, stop, when)
        if not stopped:
            assert len(moves) == stop - 1 and moves[-1] == ".sync_hash_cache.json", moves
            break
        stops += 1
        held = tree(data_dir)
        if "manifest.json" in moves:
            assert json.loads(held["manifest.json"])["version"] == want.version
        else:
            assert held.get("manifest.json") == old_manifest, (stop, moves)
            expected_version = versions[0].version if update else None
            got = make_manager(data_dir).get_manifest()
            assert (got.version if got is not None else None) == expected_version
        for rel, body in held.items():
            if rel in want.files:
                assert body in {v.read(rel) for v in versions if rel in v.files}, (stop, rel)
        m = make_manager(data_dir)
        m.sync()
        assert synced_files(data_dir).items() >= era_files(want).items()
        assert m.get_manifest().version == want.version and m.verify().valid
        assert not [p for p in tree(data_dir) if p.endswith(".tmp")]
    assert stops >= (3 if update else 12)  # data files, vocabulary, seed, manifest.json, hash cache


# A run killed just after its n-th move: every manifest file it had moved into
# place (a data file, a vocabulary) is current, and the next run proves it by
# its digest (the killed run's hash cache never reached the disk) instead of
# fetching it from the object store a second time.
@pytest.mark.parametrize("update", [False, True])
def test_files_a_killed_run_moved_into_place_are_not_fetched_again(make_manager, state, era1, data_dir, standin,
                                                                  tmp_path, update):
    import shutil

    want = era1
    if update:
        make_manager(data_dir).sync()
        want = changed_file_version(era1, tmp_path / "v2")
        state.publish_version(want)
    start = tmp_path / "start"
    shutil.copytree(data_dir, start)
    checked = 0
    for stop in range(1, 40):
        shutil.rmtree(data_dir)
        shutil.copytree(start, data_dir)
        stopped, moves = run_around_move(data_dir, standin, stop, "after")
        if not stopped:
            break
        if "manifest.json" in moves:
            break  # committed: the next run has nothing to plan
        moved = [rel for rel in moves if rel in want.files]
        if not moved:
            continue
        mark = len(state.requests)
        m = make_manager(data_dir)
        m.sync()
        fetched = {rel for rel in moved
                   for r in state.requests[mark:] if r.server == "store" and r.path.endswith("/" + rel)}
        assert not fetched, (stop, moves)
        assert m.get_manifest().version == want.version and m.verify().valid
        checked += 1
    assert checked >= (1 if update else 10)


# The same-version branch repairs in place (a damaged vocabulary, a lost
# seed) and then rewrites manifest.json: killed just before or just after any
# of its moves, every file under its name is whole (the damaged bytes or the
# era's), and the next run in a new process finishes the repair.
@pytest.mark.parametrize("when", ["before", "after"])
def test_a_same_version_repair_killed_around_any_move_is_finished_by_the_next(make_manager, state, era1, data_dir,
                                                                             standin, tmp_path, when):
    import shutil

    make_manager(data_dir).sync()
    vocabulary = data_dir / era1.vocabulary_path
    vocabulary.write_text("{}")
    (data_dir / "shuffle_seed.enc").unlink()
    start = tmp_path / "start"
    shutil.copytree(data_dir, start)
    stops = 0
    for stop in range(1, 20):
        shutil.rmtree(data_dir)
        shutil.copytree(start, data_dir)
        stopped, moves = run_around_move(data_dir, standin, stop, when)
        if not stopped:
            break
        stops += 1
        assert vocabulary.read_bytes() in (b"{}", era1.read(era1.vocabulary_path)), (stop, moves)
        seed = data_dir / "shuffle_seed.enc"
        assert not seed.exists() or seed.read_bytes() == era1.seed, (stop, moves)
        m = make_manager(data_dir)
        m.sync()
        assert vocabulary.read_bytes() == era1.read(era1.vocabulary_path) and seed.read_bytes() == era1.seed
        assert json.loads((data_dir / "manifest.json").read_bytes()) == state.manifest_for(era1)
        assert list(m._vocabulary) == [era1.universe] and m.verify().valid
        assert not [p for p in tree(data_dir) if p.endswith(".tmp")]
    assert stops >= 4  # the vocabulary, the seed, its marker, manifest.json
