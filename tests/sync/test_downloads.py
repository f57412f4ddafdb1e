"""Single-file downloads (resume, ranges, retries, verification), the
"tm-sync" pool, the local hash cache, and the vocabulary and seed downloads,
against the stand-in's object store over HTTPS."""

from __future__ import annotations

import dataclasses
import errno
import hashlib
import json
import logging
import os
import pathlib
import re
import shutil
import signal
import sys
import threading
import time

import pytest

import tallowmere.sync as sync

from .conftest import small_era, tree


def entry(state, fixture, rel, **changes):
    info = dict(fixture.files[rel].entry())
    info["_manifest_base_url"] = state.base_url_for(fixture)
    info.update(changes)
    return info


def feature(fixture, k=0):
    return fixture.feature_path(fixture.feature_names[k])


def store_requests(state, mark):
    return [r for r in state.requests[mark:] if r.server == "store"]


# ------------------------------------------------------------------ one file

def test_whole_file_download_lands_verified(manager, state, era1, data_dir):
    rel = feature(era1)
    result = sync.SyncResult()
    manager._download_file(rel, entry(state, era1, rel), result)
    assert (data_dir / rel).read_bytes() == era1.read(rel) and not (data_dir / (rel + ".tmp")).exists()
    assert (result.bytes_downloaded, result.features_downloaded) == (len(era1.read(rel)), 1)
    assert manager._hash_cache[rel]["sha256"] == era1.files[rel].sha256 and manager._hash_cache_dirty
    # Modules and other target directories are never cached.
    module = "backtester-" + era1.platform + ".so"
    other = data_dir.parent / "staging"
    manager._download_file(module, entry(state, era1, module), result)
    manager._download_file(rel, entry(state, era1, rel), result, target_data_dir=str(other))
    assert (other / rel).read_bytes() == era1.read(rel) and module not in manager._hash_cache
    assert result.features_downloaded == 2



def test_a_staging_file_the_file_system_refuses_is_named_and_the_next_download_lands(manager, state, era1,
                                                                                      data_dir):
    from child_kit import run_in_child
    from disk_kit import limit_file_size

    rel = feature(era1)
    with pytest.raises(OSError) as refused:
        run_in_child(manager._download_file, rel, entry(state, era1, rel), sync.SyncResult(),
                     prepare=lambda: limit_file_size(100), drop=False)
    assert (refused.value.errno, refused.value.filename) == (errno.EFBIG, str(data_dir / (rel + ".tmp")))
    assert not (data_dir / rel).exists() and (data_dir / (rel + ".tmp")).stat().st_size == 100
    manager._download_file(rel, entry(state, era1, rel), sync.SyncResult())
    assert (data_dir / rel).read_bytes() == era1.read(rel) and not (data_dir / (rel + ".tmp")).exists()


def test_ranged_download_resumes_its_staging_file(manager, state, era1, data_dir, monkeypatch):
    monkeypatch.setenv("TALLOWMERE_SYNC_HTTP_CHUNK_BYTES", "1024")
    rel = feature(era1)
    data = era1.read(rel)
    staging = data_dir / (rel + ".tmp")
    staging.parent.mkdir(parents=True)
    staging.write_bytes(data[:1500])
    mark = len(state.requests)
    result = sync.SyncResult()
    manager._download_file(rel, entry(state, era1, rel), result)
    ranges = [r.headers.get("range") for r in store_requests(state, mark)]
    expected = []
    k = 1500
    while k < len(data):
        expected.append(f"bytes={k}-{min(len(data) - 1, k + 1023)}")
        k += 1024
    assert ranges == expected and (data_dir / rel).read_bytes() == data
    assert result.bytes_downloaded == len(data)  # resumed bytes included


def test_ranges_near_the_64_bit_limit_end_at_the_recorded_size(manager, state, era1, data_dir, monkeypatch):
    # A chunk and a recorded size near 2**63: the next range's end is the
    # recorded size's last byte, never a sum past 64 bits (it wrapped to a
    # negative end).
    monkeypatch.setenv("TALLOWMERE_SYNC_HTTP_CHUNK_BYTES", str(2 ** 63 - 10))
    rel = feature(era1)
    data = era1.read(rel)
    staging = data_dir / (rel + ".tmp")
    staging.parent.mkdir(parents=True)
    staging.write_bytes(data[:1500])
    mark = len(state.requests)
    with pytest.raises(sync.IntegrityError):
        manager._download_file(rel, entry(state, era1, rel, size_bytes=2 ** 63 - 1), sync.SyncResult())
    ranges = [r.headers.get("range") for r in store_requests(state, mark)]
    assert ranges and ranges[0] == f"bytes=1500-{2 ** 63 - 2}"
    assert all(re.fullmatch(r"bytes=\d+-9223372036854775806", r) for r in ranges), ranges
    assert not (data_dir / rel).exists()


@pytest.mark.parametrize("held, ranges", [("whole", []), ("head", ["bytes=1500-2523"] * 3)])
def test_a_ranged_resume_sends_nothing_for_a_whole_staging_file_and_refuses_a_whole_file_answer(
        manager, state, era1, data_dir, monkeypatch, held, ranges):
    # A server that stops honouring ranges answers 200 past the first byte: appended, the file would be corrupt.
    monkeypatch.setenv("TALLOWMERE_SYNC_HTTP_CHUNK_BYTES", "1024")
    rel = feature(era1)
    data = era1.read(rel)
    staging = data_dir / (rel + ".tmp")
    staging.parent.mkdir(parents=True)
    staging.write_bytes(data if held == "whole" else data[:1500])
    state.add_fault("/tallowmere/releases/*", server="store", ignore_range=True)
    mark = len(state.requests)
    if held == "whole":
        manager._download_file(rel, entry(state, era1, rel), sync.SyncResult())
        assert (data_dir / rel).read_bytes() == data
    else:
        with pytest.raises(sync.IntegrityError, match=f"^Download failed for {rel} after 3 attempts: Download failed "
                                                      f"for {rel}: HTTP 200$"):
            manager._download_file(rel, entry(state, era1, rel), sync.SyncResult())
        assert staging.read_bytes() == data[:1500] and not (data_dir / rel).exists()
    assert [r.headers.get("range") for r in store_requests(state, mark)] == ranges


@pytest.mark.parametrize("fault, answer", [({}, "append"), ({"ignore_range": True}, "replace")])
def test_small_file_resume_appends_206_and_replaces_on_200(manager, state, era1, data_dir, fault, answer):
    rel = feature(era1, 1)
    data = era1.read(rel)
    staging = data_dir / (rel + ".tmp")
    staging.parent.mkdir(parents=True)
    staging.write_bytes(data[:100] if answer == "append" else b"x" * 100)
    if fault:
        state.add_fault("/tallowmere/releases/*", server="store", **fault)
    mark = len(state.requests)
    manager._download_file(rel, entry(state, era1, rel), sync.SyncResult())
    assert [r.headers.get("range") for r in store_requests(state, mark)] == ["bytes=100-"]
    assert (data_dir / rel).read_bytes() == data


def test_failures_are_retried_with_growing_waits(manager, state, era1, data_dir):
    rel = feature(era1)
    waits = []
    state.add_fault("/tallowmere/releases/*", server="store", status=404)
    with pytest.raises(sync.IntegrityError) as info:
        manager._download_file(rel, entry(state, era1, rel), sync.SyncResult(), retry_status_callback=waits.append)
    assert str(info.value) == f"Download failed for {rel} after 3 attempts: Download failed for {rel}: HTTP 404"
    assert isinstance(info.value.__cause__, sync.SyncError) and waits == [0.25, 0.5]
    assert not (data_dir / rel).exists() and (data_dir / (rel + ".tmp")).read_bytes() == b""
    waits.clear()
    with pytest.raises(sync.IntegrityError, match="after 1 attempts"):
        manager._download_file(rel, entry(state, era1, rel), sync.SyncResult(), max_retries=0,
                               retry_status_callback=waits.append)
    assert waits == []


@pytest.mark.parametrize("name", ["a b.arrow", "a#b.arrow", "a?b.arrow", "a%41.arrow", "\u00e9.arrow"])
def test_a_file_name_is_requested_as_that_name(manager, state, era1, data_dir, tmp_path, name):
    # A name is no URL text: "#" or "?" cut the path short, "%41" named
    # another object, and a blank or "\u00e9" made the client refuse the request.
    rel0 = feature(era1)
    rel = rel0.rsplit("/", 1)[0] + "/" + name
    root = tmp_path / "era"
    shutil.copytree(era1.root, root)
    shutil.copy(root / rel0, root / rel)
    files = dict(era1.files, **{rel: dataclasses.replace(era1.files[rel0], path=root / rel)})
    era = dataclasses.replace(era1, root=root, files=files, version=era1.version + 1)
    state.publish_version(era)
    manager._download_file(rel, entry(state, era, rel), sync.SyncResult(), max_retries=0)
    assert (data_dir / rel).read_bytes() == era1.read(rel0)


def test_wrong_bytes_are_fetched_again_from_an_empty_staging_file(manager, state, era1, data_dir):
    rel = feature(era1)
    state.add_fault("/tallowmere/releases/*", server="store", wrong_bytes=True, times=1)
    waits = []
    manager._download_file(rel, entry(state, era1, rel), sync.SyncResult(), retry_status_callback=waits.append)
    assert (data_dir / rel).read_bytes() == era1.read(rel) and waits == [0.25]
    state.add_fault("/tallowmere/releases/*", server="store", wrong_bytes=True)
    target = data_dir.parent / "t"
    with pytest.raises(sync.IntegrityError) as info:
        manager._download_file(rel, entry(state, era1, rel), sync.SyncResult(), target_data_dir=str(target))
    bad = hashlib.sha256(bytes(b ^ 0x5A for b in era1.read(rel))).hexdigest()
    assert str(info.value) == (f"Checksum failure for {rel} after 3 attempts: expected {era1.files[rel].sha256}, "
                               f"got {bad}")
    assert len((target / (rel + ".tmp")).read_bytes()) == len(era1.read(rel))  # kept after the last attempt


def test_short_transfers_resume_and_finally_report_incomplete(manager, state, era1, data_dir):
    rel = feature(era1)
    size = len(era1.read(rel))
    state.add_fault("/tallowmere/releases/*", server="store", cut_at=700, times=1)
    mark = len(state.requests)
    manager._download_file(rel, entry(state, era1, rel), sync.SyncResult())
    assert [r.headers.get("range") for r in store_requests(state, mark)] == [None, "bytes=700-"]
    assert (data_dir / rel).read_bytes() == era1.read(rel)
    # Each attempt resumes and gets 700 bytes more; the last one is still short.
    state.add_fault("/tallowmere/releases/*", server="store", cut_at=700)
    target = data_dir.parent / "t"
    with pytest.raises(sync.IntegrityError) as info:
        manager._download_file(rel, entry(state, era1, rel), sync.SyncResult(), target_data_dir=str(target))
    assert str(info.value) == (f"Download failed for {rel} after 3 attempts: Incomplete download for {rel} "
                               f"after 3 attempts: got 2100 bytes, expected {size}")


@pytest.mark.parametrize("attempts, cut_at, got", [(1, 700, 700), (3, 0, 0)])
def test_a_short_transfer_without_a_digest_never_lands(manager, state, era1, data_dir, attempts, cut_at, got):
    # Only the size can tell: the last attempt ends short and nothing else checks it.
    rel = feature(era1)
    size = len(era1.read(rel))
    state.add_fault("/tallowmere/releases/*", server="store", cut_at=cut_at)
    info = entry(state, era1, rel)
    del info["sha256"]
    result = sync.SyncResult()
    with pytest.raises(sync.IntegrityError) as raised:
        manager._download_file(rel, info, result, max_retries=attempts)
    assert str(raised.value) == (f"Download failed for {rel} after {attempts} attempts: Incomplete download for "
                                 f"{rel} after {attempts} attempts: got {got} bytes, expected {size}")
    assert not (data_dir / rel).exists() and result.bytes_downloaded == 0


def test_a_cut_answer_for_an_entry_without_size_or_digest_never_lands(manager, state, era1, data_dir):
    # The answer's declared length is all that can tell: a cut body is resumed, never kept as the file.
    rel = feature(era1)
    size = len(era1.read(rel))
    info = entry(state, era1, rel)
    del info["sha256"], info["size_bytes"]
    state.add_fault("/tallowmere/releases/*", server="store", cut_at=700, times=1)
    mark = len(state.requests)
    manager._download_file(rel, info, sync.SyncResult())
    assert [r.headers.get("range") for r in store_requests(state, mark)] == [None, "bytes=700-"]
    assert (data_dir / rel).read_bytes() == era1.read(rel)
    os.remove(data_dir / rel)
    state.add_fault("/tallowmere/releases/*", server="store", cut_at=700)
    with pytest.raises(sync.IntegrityError) as raised:
        manager._download_file(rel, info, sync.SyncResult(), max_retries=1)
    assert str(raised.value) == (f"Download failed for {rel} after 1 attempts: Download failed for {rel}: "
                                 f"the answer ended after 700 of its {size} bytes")
    assert not (data_dir / rel).exists()


def test_a_server_that_is_gone_is_a_connection_failure(manager, state, era1):
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    rel = feature(era1)
    with pytest.raises(sync.IntegrityError, match=r"after 3 attempts: Connection failed to https://127\.0\.0\.1") as info:
        manager._download_file(rel, entry(state, era1, rel, _manifest_base_url=f"https://127.0.0.1:{port}/r"),
                               sync.SyncResult())
    assert isinstance(info.value.__cause__, ConnectionError)


@pytest.mark.parametrize("changes, message", [
    ({"_manifest_base_url": None}, "Manifest base_url is required for R2 artifact downloads"),
    ({"sha256": ""}, "must give its sha256 as 64 lower-case hexadecimal digits and a positive size_bytes"),
    ({"size_bytes": 0}, "must give its sha256 as 64 lower-case hexadecimal digits and a positive size_bytes"),
    ({"sha256": "A" * 64}, "must give its sha256 as 64 lower-case hexadecimal digits and a positive size_bytes"),
    ({"sha256": "\udcff" * 64}, "must give its sha256 as 64 lower-case hexadecimal digits and a positive size_bytes"),
])
def test_refused_entries_create_nothing(manager, state, era1, data_dir, changes, message):
    module = "era_data-" + era1.platform + ".so"
    mark = len(state.requests)
    with pytest.raises(sync.ManifestError, match=message):
        manager._download_file(module, entry(state, era1, module, **changes), sync.SyncResult())
    assert os.listdir(data_dir) == [] and len(state.requests) == mark


def test_entry_without_digest_or_size_trusts_the_transfer(manager, state, era1, data_dir):
    rel = feature(era1)
    info = entry(state, era1, rel)
    del info["sha256"], info["size_bytes"]
    manager._download_file(rel, info, sync.SyncResult())
    assert (data_dir / rel).read_bytes() == era1.read(rel)


# ------------------------------------------------------------------ the pool

class Recording(sync.SyncManager):
    """Records which thread ran each download and how many ran at once."""

    def __init__(self, *a, **kw):
        super().__init__(*a, **kw)
        self.threads, self.active, self.peak, self.lock = [], 0, 0, threading.Lock()

    def _download_file(self, file_path, file_info, result, *args, **kw):
        with self.lock:
            self.threads.append(threading.current_thread().name)
            self.active += 1
            self.peak = max(self.peak, self.active)
        try:
            time.sleep(0.05)
            return super()._download_file(file_path, file_info, result, *args, **kw)
        finally:
            with self.lock:
                self.active -= 1


def batch(state, fixture, rels):
    return {rel: entry(state, fixture, rel) for rel in rels}


@pytest.mark.parametrize("setting, files, workers", [(None, 5, 5), ("2", 5, 2), ("1", 3, 1), (None, 1, 1)])
def test_pool_workers(make_manager, data_dir, state, era1, monkeypatch, setting, files, workers):
    if setting:
        monkeypatch.setenv("TALLOWMERE_SYNC_MAX_CONCURRENCY", setting)
    if workers == 1:
        monkeypatch.setenv("TALLOWMERE_SYNC_PARALLEL_TIMEOUT_SECONDS", "0.001")  # no limit when serial
    m = make_manager(data_dir, cls=Recording)
    rels = [r for r in era1.files if r.endswith(".arrow")][:files]
    result = sync.SyncResult()
    m._download_files_parallel(batch(state, era1, rels), result)
    assert m.peak == workers and all(tree(data_dir)[r] == era1.read(r) for r in rels)
    assert result.bytes_downloaded == sum(len(era1.read(r)) for r in rels)
    if workers == 1:
        assert set(m.threads) == {threading.current_thread().name}
    else:
        assert all(name.startswith("tm-sync") for name in m.threads)


def test_pool_reports_the_first_failure_after_the_others_finished(manager, state, era1, data_dir, monkeypatch):
    rels = [feature(era1, k) for k in range(3)]
    state.add_fault("/tallowmere/releases/*/" + rels[1], server="store", status=404)
    result = sync.SyncResult()
    with pytest.raises(sync.IntegrityError, match="HTTP 404"):
        manager._download_files_parallel(batch(state, era1, rels), result)
    assert (data_dir / rels[0]).exists() and (data_dir / rels[2]).exists() and not (data_dir / rels[1]).exists()
    assert result.features_downloaded == 2
    manager._download_files_parallel({}, result)  # nothing to do, nothing started


def test_a_pool_time_out_beyond_the_longest_wait_waits_the_longest(manager, state, era1, data_dir, monkeypatch):
    monkeypatch.setenv("TALLOWMERE_SYNC_PARALLEL_TIMEOUT_SECONDS", "1e10")  # past threading.TIMEOUT_MAX
    assert manager.sync().features_downloaded == len(era1.feature_names)


def test_pool_time_out_stops_its_downloads_before_it_returns(make_manager, data_dir, state, era1, monkeypatch):
    monkeypatch.setenv("TALLOWMERE_SYNC_PARALLEL_TIMEOUT_SECONDS", "0.3")
    monkeypatch.setenv("TALLOWMERE_SYNC_HTTP_CHUNK_BYTES", "512")
    rels = [r for r in era1.files if r.endswith(".arrow")][:5]
    state.add_fault("/tallowmere/releases/*", server="store", delay=1.0)
    m = make_manager(data_dir, cls=Recording)
    started = time.monotonic()
    with pytest.raises(sync.SyncError) as info:
        m._download_files_parallel(batch(state, era1, rels), sync.SyncResult())
    assert str(info.value) == (f"Timed out after 0.3s in parallel download with 5 file(s) pending: "
                               f"{rels[0]}, {rels[1]}, {rels[2]}, ...")
    assert isinstance(info.value.__cause__, sync.FuturesTimeoutError)
    # The running downloads were told to stop and waited for: none goes on writing.
    assert time.monotonic() - started >= 1.0
    assert not [t for t in threading.enumerate() if t.name.startswith("tm-sync")]
    snapshot = tree(data_dir)
    assert all(rel not in snapshot for rel in rels)
    time.sleep(1.2)
    assert tree(data_dir) == snapshot


def runs_in(thread: threading.Thread, function_name: str) -> bool:
    """Whether `thread` is inside a call of `function_name` now."""
    frame = sys._current_frames().get(thread.ident)
    while frame is not None:
        if frame.f_code.co_name == function_name:
            return True
        frame = frame.f_back
    return False


def waits_for_its_downloads(thread: threading.Thread) -> bool:
    return runs_in(thread, "as_completed")


class Interrupting(Recording):
    """Its first download sends the calling (main) thread SIGINT, as Ctrl-C does, once that thread waits
    for the batch."""

    interrupted = False

    def _download_file(self, file_path, file_info, result, *args, **kw):
        with self.lock:
            first, self.interrupted = not self.interrupted, True
        if first:
            main, deadline = threading.main_thread(), time.monotonic() + 30
            while not waits_for_its_downloads(main) and time.monotonic() < deadline:
                time.sleep(0.01)
            signal.pthread_kill(main.ident, signal.SIGINT)
        return super()._download_file(file_path, file_info, result, *args, **kw)


@pytest.mark.skipif(not hasattr(signal, "pthread_kill"), reason="needs a signal sent to one thread")
def test_ctrl_c_stops_the_pools_downloads_instead_of_waiting_for_all(make_manager, data_dir, state, era1,
                                                                      monkeypatch):
    """The interrupt went the way of an ordinary failure: the pool waited for every queued download, so
    Ctrl-C during a sync let the whole era download first."""
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("the interrupt reaches the main thread only")
    monkeypatch.setenv("TALLOWMERE_SYNC_MAX_CONCURRENCY", "2")
    monkeypatch.setenv("TALLOWMERE_SYNC_HTTP_CHUNK_BYTES", "512")
    rels = [r for r in era1.files if r.endswith(".arrow")]
    assert len(rels) > 2
    state.add_fault("/tallowmere/releases/*", server="store", delay=1.0)
    m = make_manager(data_dir, cls=Interrupting)
    with pytest.raises(KeyboardInterrupt):
        m._download_files_parallel(batch(state, era1, rels), sync.SyncResult())
    assert len(m.threads) <= 2  # the queued ones never started
    assert not [t for t in threading.enumerate() if t.name.startswith("tm-sync")]
    assert all(rel not in tree(data_dir) for rel in rels[2:])


def in_shutdown(thread: threading.Thread) -> bool:
    return runs_in(thread, "shutdown")


class RaisingInADownload(sync.SyncManager):
    """The second download to start raises `exc` on its pool thread; every
    other one waits until the calling thread shuts the pool down (a batch
    that goes on waiting lets them go after 5 s) and downloads nothing."""

    exc: type = KeyboardInterrupt

    def __init__(self, *a, **kw):
        super().__init__(*a, **kw)
        self.started, self.lock, self.caller = [], threading.Lock(), threading.current_thread()

    def _download_file(self, file_path, file_info, result, *args, **kw):
        with self.lock:
            self.started.append(file_path)
            second = len(self.started) == 2
        if second:
            raise self.exc()
        deadline = time.monotonic() + 5
        while not in_shutdown(self.caller) and time.monotonic() < deadline:
            time.sleep(0.005)


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_an_interrupt_raised_in_a_download_ends_the_batch_without_the_queued_ones(data_dir, monkeypatch, exc):
    """Taken for the batch's first error, it left only once every queued download had run."""
    monkeypatch.setenv("TALLOWMERE_SYNC_MAX_CONCURRENCY", "2")
    m = RaisingInADownload(str(data_dir), "http://127.0.0.1:9", lambda: "token")
    m.exc = exc
    with pytest.raises(exc):
        m._download_files_parallel({f"features/f{i}.arrow": {} for i in range(8)}, sync.SyncResult())
    assert len(m.started) <= 3  # the two first, and the one the raising thread took next
    assert not [t for t in threading.enumerate() if t.name.startswith("tm-sync")]


# ------------------------------------------------------------------ hash cache

def test_hash_cache_lookup_and_recording(manager, data_dir):
    f = data_dir / "features" / "a.bin"
    f.parent.mkdir()
    f.write_bytes(b"abc")
    sha = hashlib.sha256(b"abc").hexdigest()
    assert manager._cached_local_sha("features/a.bin", str(f), sha) is None
    manager._remember_local_sha("features/a.bin", str(f), sha)
    assert manager._cached_local_sha("features/a.bin", str(f), sha) == sha
    assert manager._cached_local_sha("features/a.bin", str(f), "0" * 64) is None
    assert manager._cached_local_sha("features/a.bin", str(f), "") is None
    st = os.stat(f)
    assert manager._cache_stat_key(str(f)) == (3, st.st_mtime_ns, st.st_ctime_ns, st.st_ino)
    os.utime(f, ns=(st.st_atime_ns, st.st_mtime_ns + 1000))
    assert manager._cached_local_sha("features/a.bin", str(f), sha) is None
    manager._remember_local_sha("features/a.bin", str(f), sha)
    entry = manager._hash_cache["features/a.bin"]
    for member, value in (("size_bytes", " 3 "), ("size_bytes", 3.7)):
        manager._hash_cache["features/a.bin"] = dict(entry, **{member: value})
        assert manager._cached_local_sha("features/a.bin", str(f), sha) == sha
    for member, value in (("inode", None), ("inode", [1])):
        manager._hash_cache["features/a.bin"] = dict(entry, **{member: value})
        assert manager._cached_local_sha("features/a.bin", str(f), sha) is None
    f.unlink()
    assert manager._cached_local_sha("features/a.bin", str(f), sha) is None
    manager._remember_local_sha("features/a.bin", str(f), "f" * 64)  # a vanished file records nothing


def _same_size_and_mtime(path, content, in_place, recorded):
    """Give `path` other bytes of its size and put its modification time
    back; in place until its change time moves past the recorded one, or
    as a copy renamed over it (another inode)."""
    st = os.stat(path)
    while True:
        if in_place:
            with open(path, "r+b") as fh:
                fh.write(content)
        else:
            copy = path.with_name(path.name + ".copy")
            copy.write_bytes(content)
            os.utime(copy, ns=(st.st_atime_ns, st.st_mtime_ns))
            os.replace(copy, path)
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
        now = os.stat(path)
        if not in_place or now.st_ctime_ns != recorded["ctime_ns"]:
            return now
        time.sleep(0.01)  # the change time has a coarse step: change it again


@pytest.mark.parametrize("in_place", [True, False], ids=["rewritten-in-place", "replaced-by-a-copy"])
def test_hash_cache_misses_a_file_of_the_same_size_and_mtime(manager, data_dir, in_place):
    f = data_dir / "features" / "a.bin"
    f.parent.mkdir()
    f.write_bytes(b"abc")
    sha = hashlib.sha256(b"abc").hexdigest()
    manager._remember_local_sha("features/a.bin", str(f), sha)
    recorded = dict(manager._hash_cache["features/a.bin"])
    now = _same_size_and_mtime(f, b"xyz", in_place, recorded)
    assert (now.st_size, now.st_mtime_ns) == (recorded["size_bytes"], recorded["mtime_ns"])
    assert (now.st_ino == recorded["inode"]) is in_place
    assert manager._cached_local_sha("features/a.bin", str(f), sha) is None


def test_a_sync_fetches_again_a_file_changed_behind_the_hash_cache(make_manager, state, era1, data_dir, monkeypatch):
    make_manager(data_dir).sync()
    (data_dir / "manifest.json").unlink()  # no held manifest: the plan asks the cache of every file
    bad, changed = feature(era1, 0), feature(era1, 1)
    cache = json.loads((data_dir / ".sync_hash_cache.json").read_text())["files"]
    _same_size_and_mtime(data_dir / bad, b"\0" * era1.files[bad].size_bytes, True, cache[bad])
    _same_size_and_mtime(data_dir / changed, b"\1" * era1.files[changed].size_bytes, False, cache[changed])
    hashed = []
    real = sync._sha256_file
    monkeypatch.setattr(sync, "_sha256_file",
                        lambda p, *a: hashed.append(os.path.relpath(p, data_dir.resolve())) or real(p, *a))
    mark = len(state.requests)
    result = make_manager(data_dir).sync()
    fetched = sorted(r.path.split("/", 4)[-1] for r in store_requests(state, mark))
    assert fetched == sorted([bad, changed])  # the cache vouches for the others, which are not read
    assert {bad, changed} <= set(hashed)
    assert all(era1.files[p].kind.endswith("_module") for p in set(hashed) - {bad, changed})
    assert (data_dir / bad).read_bytes() == era1.read(bad) and (data_dir / changed).read_bytes() == era1.read(changed)
    assert result.features_downloaded == 2


def test_hash_cache_file_roundtrip_and_failed_persist(make_manager, data_dir, caplog):
    m = make_manager(data_dir)
    (data_dir / "x").write_bytes(b"1")
    m._persist_hash_cache()
    assert not (data_dir / ".sync_hash_cache.json").exists()  # nothing changed, nothing written
    m._remember_local_sha("x", str(data_dir / "x"), "a" * 64)
    (data_dir / ".sync_hash_cache.json.tmp").mkdir()  # the write cannot go through
    caplog.set_level(logging.WARNING, "tallowmere.sync")
    m._persist_hash_cache()
    assert "Failed to persist sync hash cache: " in caplog.text and m._hash_cache_dirty
    (data_dir / ".sync_hash_cache.json.tmp").rmdir()
    m._persist_hash_cache()
    text = (data_dir / ".sync_hash_cache.json").read_text()
    assert "\n" not in text and text.startswith('{"files": {"x": {"ctime_ns": ') and text.endswith('"version": 1}')
    assert make_manager(data_dir)._hash_cache == m._hash_cache and not m._hash_cache_dirty
    m._remember_local_sha("x", str(data_dir / "x"), "a" * 64)  # the same entry again: still clean
    assert not m._hash_cache_dirty


@pytest.mark.parametrize("content, logged", [
    (b"{", True), (b"\xff\xfe", True), (b'{"version": 2, "files": {}}', False), (b'{"files": {}}', False),
    (b'{"version": 1, "files": []}', False), (b"[]", False),
])
def test_unusable_hash_cache_is_a_cold_miss(make_manager, data_dir, caplog, content, logged):
    (data_dir / ".sync_hash_cache.json").write_bytes(content)
    caplog.set_level(logging.WARNING, "tallowmere.sync")
    assert make_manager(data_dir)._hash_cache == {}
    assert ("Ignoring unreadable sync hash cache: " in caplog.text) is logged


def test_hash_cache_drops_entries_that_are_not_objects(make_manager, data_dir):
    (data_dir / ".sync_hash_cache.json").write_text(json.dumps(
        {"version": 1, "files": {"a": "x", "b": [1], "c": {"sha256": "s", "extra": 1}}}))
    assert make_manager(data_dir)._hash_cache == {"c": {"sha256": "s", "extra": 1}}


def test_concurrent_recordings_all_persist(manager, data_dir):
    for k in range(40):
        (data_dir / f"f{k}").write_bytes(str(k).encode())
    workers = [threading.Thread(target=lambda k=k: manager._remember_local_sha(f"f{k}", str(data_dir / f"f{k}"),
                                                                             f"{k:064x}")) for k in range(40)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    manager._persist_hash_cache()
    assert len(json.loads((data_dir / ".sync_hash_cache.json").read_text())["files"]) == 40


# ------------------------------------------------------------------ vocabularies

def server_manifest(state, fixture, **entry_changes):
    data = state.manifest_for(fixture)
    for key, value in entry_changes.items():
        if value is None:
            data["files"][fixture.vocabulary_path].pop(key, None)
        else:
            data["files"][fixture.vocabulary_path][key] = value
    return sync.Manifest(data)


def place_vocabulary(directory, fixture, content=None):
    path = pathlib.Path(directory) / fixture.vocabulary_path
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(fixture.read(fixture.vocabulary_path) if content is None else content)
    return path


def test_valid_local_vocabulary_is_kept(manager, state, era1, data_dir, caplog):
    place_vocabulary(data_dir, era1)
    mark = len(state.requests)
    caplog.set_level(logging.WARNING, "tallowmere.sync")
    assert manager._download_vocabulary(server_manifest(state, era1)) is False
    assert len(state.requests) == mark and caplog.records == []
    assert manager._vocabulary == {era1.universe: era1.vocabulary}
    # An entry without a digest is completed from the validated content.
    m = server_manifest(state, era1, sha256=None)
    assert manager._download_vocabulary(m) is False
    assert m.files[era1.vocabulary_path]["sha256"] == era1.files[era1.vocabulary_path].sha256
    assert "validated vocabulary bytes" in caplog.text and "_manifest_base_url" not in m.files[era1.vocabulary_path]


@pytest.mark.parametrize("local, logged", [
    (b"not json", "vocabulary.json is not valid JSON"),
    (None, "Refusing to repair vocabulary manifest hash"),           # right content, another recorded digest
    ("other era", "does not match manifest era_id=1"),
])
def test_unsound_local_vocabulary_is_downloaded(manager, state, era1, data_dir, caplog, local, logged):
    m = server_manifest(state, era1)
    if local is None:
        place_vocabulary(data_dir, era1, era1.read(era1.vocabulary_path) + b" ")
    elif local == "other era":
        place_vocabulary(data_dir, era1, json.dumps(dict(era1.vocabulary, era_id=9)).encode())
    else:
        place_vocabulary(data_dir, era1, local)
    caplog.set_level(logging.WARNING, "tallowmere.sync")
    assert manager._download_vocabulary(m) is True
    assert (data_dir / era1.vocabulary_path).read_bytes() == era1.read(era1.vocabulary_path)
    assert f"Local vocabulary {era1.vocabulary_path} failed validation; re-downloading: " in caplog.text
    assert logged in caplog.text


def test_download_rejected_only_for_its_size_is_repaired(manager, state, era1, data_dir, caplog):
    size = len(era1.read(era1.vocabulary_path))
    m = server_manifest(state, era1, size_bytes=size + 100)  # every transfer looks short
    caplog.set_level(logging.WARNING, "tallowmere.sync")
    assert manager._download_vocabulary(m) is True
    assert m.files[era1.vocabulary_path]["size_bytes"] == len(era1.read(era1.vocabulary_path))
    assert "Manifest vocabulary metadata repaired for " in caplog.text and "; Download failed for" in caplog.text
    assert not (data_dir / (era1.vocabulary_path + ".tmp")).exists()


@pytest.mark.parametrize("sha256, small_chunks", [("recorded", False), (None, False), ("recorded", True)])
def test_a_vocabulary_recorded_smaller_than_it_is_is_downloaded_whole_and_repaired(manager, state, era1, data_dir,
                                                                                     monkeypatch, sha256, small_chunks):
    """A recorded size below the real one is mended like one above it: the
    download reads the whole document instead of stopping at the recorded size
    (cut there, it failed validation and the sync with it), also when that
    size is above the chunk size, where data files are fetched in ranges."""
    body = era1.read(era1.vocabulary_path)
    if small_chunks:
        monkeypatch.setenv("TALLOWMERE_SYNC_HTTP_CHUNK_BYTES", str(len(body) // 3))
    m = server_manifest(state, era1, size_bytes=len(body) - 10, **({} if sha256 else {"sha256": None}))
    assert manager._download_vocabulary(m) is True
    assert (data_dir / era1.vocabulary_path).read_bytes() == body
    assert m.files[era1.vocabulary_path]["size_bytes"] == len(body)
    assert m.files[era1.vocabulary_path]["sha256"] == hashlib.sha256(body).hexdigest()


@pytest.mark.parametrize("size", [2 ** 63, 2 ** 64 + 7, 10 ** 30, 1e30])
def test_a_vocabulary_recorded_larger_than_64_bits_is_repaired(manager, state, era1, data_dir, size):
    """Such a size (no file has it) is mended like any size recorded too
    large; converted to a 64-bit count it failed every sync with OverflowError."""
    body = era1.read(era1.vocabulary_path)
    m = server_manifest(state, era1, size_bytes=size)
    assert manager._download_vocabulary(m) is True
    assert (data_dir / era1.vocabulary_path).read_bytes() == body
    assert m.files[era1.vocabulary_path]["size_bytes"] == len(body)
    assert not (data_dir / (era1.vocabulary_path + ".tmp")).exists()


def test_a_sync_served_a_vocabulary_size_past_64_bits_completes(manager, state, era1, data_dir):
    served = state.manifest_for(era1)
    served["files"][era1.vocabulary_path]["size_bytes"] = 2 ** 64
    state.add_fault("/data/manifest", status=200, body=served)
    result = manager.sync()
    assert result.vocabulary_downloaded is True
    body = era1.read(era1.vocabulary_path)
    assert (data_dir / era1.vocabulary_path).read_bytes() == body
    kept = json.loads((data_dir / "manifest.json").read_text())
    assert kept["files"][era1.vocabulary_path]["size_bytes"] == len(body)


@pytest.mark.parametrize("setup, cls, message", [
    ("checksum", sync.IntegrityError, "Refusing to repair vocabulary manifest hash for "),
    ("404", sync.SyncError, "vocabulary.json is not valid JSON: "),
    ("other universe", sync.SyncError, "vocabulary.json valid_universe_id does not match manifest path"),
])
def test_bad_vocabulary_downloads_leave_nothing(manager, state, era1, data_dir, setup, cls, message):
    m = server_manifest(state, era1)
    before = manager._vocabulary
    if setup == "checksum":
        m.files[era1.vocabulary_path]["sha256"] = "0" * 64
    elif setup == "404":
        state.add_fault("/tallowmere/releases/*", server="store", status=404)
    else:
        # The platform serves a document for another universe under this path.
        body = json.dumps(dict(era1.vocabulary, valid_universe_id="other")).encode()
        state.add_fault("/tallowmere/releases/*", server="store", status=200, raw=body)
        m.files[era1.vocabulary_path].update(sha256=hashlib.sha256(body).hexdigest(), size_bytes=len(body))
    with pytest.raises(cls, match=message):
        manager._download_vocabulary(m)
    assert not (data_dir / era1.vocabulary_path).exists()
    assert not (data_dir / (era1.vocabulary_path + ".tmp")).exists() and manager._vocabulary is before


def test_vocabulary_download_into_a_target_leaves_the_manager(manager, state, era1, data_dir):
    target = data_dir / ".staging"
    assert manager._download_vocabulary(server_manifest(state, era1), str(target)) is True
    assert (target / era1.vocabulary_path).exists() and manager._vocabulary is None
    with pytest.raises(sync.SyncError, match="^manifest is missing per-universe vocabulary.json entries$"):
        manager._download_vocabulary(sync.Manifest({"files": {}}))


# ------------------------------------------------------------------ seed

def test_seed_download_and_the_kept_copy(manager, state, era1, data_dir, caplog):
    m = server_manifest(state, era1)
    caplog.set_level(logging.WARNING, "tallowmere.sync")
    assert manager._download_shuffle_seed(m) is True
    assert (data_dir / "shuffle_seed.enc").read_bytes() == era1.seed
    assert json.loads((data_dir / "shuffle_seed.enc.meta.json").read_bytes()) == {"era_id": 1}
    assert manager._download_shuffle_seed(m) is True  # valid, but the manager holds no manifest yet
    manager._manifest = m
    mark = len(state.requests)
    assert manager._download_shuffle_seed(m) is False and len(state.requests) == mark
    assert caplog.records == []
    (data_dir / "shuffle_seed.enc").write_bytes(b"1" * 59)
    assert manager._download_shuffle_seed(m) is True
    assert caplog.records[0].getMessage() == ("Local shuffle seed failed validation; re-downloading: "
                                              "shuffle_seed.enc has invalid size: expected 60 bytes, got 59")


@pytest.mark.parametrize("fault, cls, message", [
    ({"status": 401}, "AuthError", "Authentication failed while downloading shuffle seed: HTTP 401"),
    ({"status": 503}, "SyncError", "Failed to download shuffle seed: HTTP 503"),
    ({"status": 206, "raw": b"s" * 60}, "SyncError", "Failed to download shuffle seed: HTTP 206"),
    ({"status": 200, "raw": b"s" * 60}, "SyncError", "shuffle_seed.enc response is missing X-Era-Id"),
    ({"status": 200, "raw": b"s" * 60, "headers": {"x-era-id": "4"}}, "EraError",
     "shuffle_seed.enc response era_id=4 does not match manifest era_id=1"),
    ({"status": 200, "raw": b"s" * 61, "headers": {"X-Era-Id": "1"}}, "SyncError",
     "shuffle_seed.enc has invalid size: expected 60 bytes, got 61"),
])
def test_refused_seed_answers_write_nothing(manager, state, era1, data_dir, fault, cls, message):
    state.add_fault("/data/shuffle", **fault)
    with pytest.raises(getattr(sync, cls)) as info:
        manager._download_shuffle_seed(server_manifest(state, era1))
    assert str(info.value) == message and os.listdir(data_dir) == []


def test_seed_into_a_new_target_directory(manager, state, era1, data_dir):
    target = data_dir / "a" / "b"
    assert manager._download_shuffle_seed(server_manifest(state, era1), str(target)) is True
    assert (target / "shuffle_seed.enc").read_bytes() == era1.seed and not (data_dir / "shuffle_seed.enc").exists()
    assert manager._download_shuffle_seed(server_manifest(state, era1), "") is True
    assert (data_dir / "shuffle_seed.enc").exists()


def test_seed_of_a_changed_era_is_fetched_again(make_manager, state, tmp_path, data_dir):
    era2 = small_era(tmp_path / "era2", era_id=2)
    state.advance(era2)
    m = make_manager(data_dir)
    (data_dir / "shuffle_seed.enc").write_bytes(b"o" * 60)
    (data_dir / "shuffle_seed.enc.meta.json").write_text('{"era_id": 1}')
    assert m._download_shuffle_seed(server_manifest(state, era2)) is True
    assert (data_dir / "shuffle_seed.enc").read_bytes() == era2.seed
