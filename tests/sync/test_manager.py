"""The sync manager's life: registry and construction, consumer counting,
its threads, the cross-process lock (with spawned processes), consumer sync
requests, the poll thread, verification and repair, old-era cleanup and era
callbacks."""

from __future__ import annotations

import copy
import json
import logging
import math
import os
import pickle
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from thread_kit import refuse_threads

import tallowmere.sync as sync
from tallowmere.sync import SyncManager

from .conftest import eventually, small_era, tree

URL = "http://127.0.0.1:9"


def token():
    return "t"


@pytest.fixture(autouse=True)
def _empty_registry():
    SyncManager._instances.clear()
    yield
    for m in list(SyncManager._instances.values()):
        m.stop()
    SyncManager._instances.clear()



def spawn(code, *args):
    """A child interpreter running code (with the parent's import path); stdout piped."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


HOLD_LOCK = """
    import sys, time
    from tallowmere.sync import SyncManager
    m = SyncManager(sys.argv[1], "http://127.0.0.1:9", lambda: "t")
    m._acquire_flock()
    print("locked", flush=True)
    time.sleep(float(sys.argv[2]))
    m._release_flock()
    print("released", flush=True)
"""


# ------------------------------------------------------------------ registry and construction

def test_one_manager_per_canonical_directory(data_dir, tmp_path):
    (tmp_path / "link").symlink_to(data_dir)
    first = SyncManager.get_or_create(str(data_dir) + "/", URL, token, poll_interval_s=5.0)
    other_token = lambda: "u"  # noqa: E731
    for spelling in (str(data_dir / "."), str(tmp_path / "link")):
        assert SyncManager.get_or_create(spelling, URL, other_token, poll_interval_s=99.0) is first
    assert first._data_dir == str(data_dir) + "/" and first._poll_interval == 5.0 and first._get_token is other_token
    with pytest.raises(ValueError) as info:
        SyncManager.get_or_create(str(data_dir), "http://localhost:9", token)
    assert str(info.value) == (f"SyncManager for '{data_dir}' already exists with server_url='{URL}', "
                               f"cannot reuse with server_url='http://localhost:9'")
    assert first._get_token is other_token
    # A URL's password is not quoted by the refusal.
    with pytest.raises(ValueError) as info:
        SyncManager.get_or_create(str(data_dir), "http://u:S3cretPw@localhost:9", token)
    assert str(info.value).endswith("cannot reuse with server_url='http://u:***@localhost:9'")
    direct = SyncManager(str(data_dir), URL, token)
    assert SyncManager.get_or_create(str(data_dir), URL, token) is first is not direct
    SyncManager._evict(str(data_dir))
    SyncManager._evict(str(data_dir))
    assert SyncManager.get_or_create(str(data_dir), URL, token) is not first


@pytest.mark.parametrize("args, cls, message", [
    (("{d}", URL, 5), TypeError, "get_token must be callable, got <class 'int'>"),
    (("{d}", "", token), ValueError, "server_url must not be empty"),
    (("{d}", None, token), ValueError, "server_url must not be empty"),
    (("{d}", "http://example.com", token), ValueError, "bearer tokens require HTTPS except explicit loopback"),
    (("{d}/missing", URL, token), FileNotFoundError, "data_dir does not exist: {d}/missing"),
])
def test_constructor_refusals_register_nothing(data_dir, args, cls, message):
    args = tuple(a.format(d=data_dir) if isinstance(a, str) and "{d}" in a else a for a in args)
    with pytest.raises(cls, match="^" + message.format(d=data_dir).replace("(", r"\(")):
        SyncManager.get_or_create(*args)
    assert SyncManager._instances == {}


def test_a_log_handler_that_asks_for_the_manager_during_its_construction_gets_it(data_dir):
    (data_dir / "manifest.json").write_text("{broken")  # the construction logs that it cannot load it
    inner, asked, logger = [], threading.Event(), logging.getLogger("tallowmere.sync")

    class AskForManager(logging.Handler):
        def emit(self, record):
            if not asked.is_set():
                asked.set()
                inner.append(SyncManager.get_or_create(str(data_dir), URL, token))

    outer = []
    handler = AskForManager()
    logger.addHandler(handler)
    try:
        worker = threading.Thread(target=lambda: outer.append(SyncManager.get_or_create(str(data_dir), URL, token)),
                                  daemon=True)
        worker.start()
        worker.join(20)
    finally:
        logger.removeHandler(handler)
    assert not worker.is_alive(), "get_or_create waited on its own thread's hold of the class lock"
    assert outer == inner and outer[0] is inner[0] and list(SyncManager._instances.values()) == inner


def _damaged(good: bytes, seed: int):
    """A fixed list of damages of one file: every cut, single bytes flipped
    (fixed seed), and values of the right syntax but the wrong kind."""
    rng = __import__("random").Random(seed)
    out = [good[:n] for n in range(len(good))]
    for _ in range(40):
        b = bytearray(good)
        b[rng.randrange(len(b))] ^= 1 << rng.randrange(8)
        out.append(bytes(b))
    out += [b"[]", b'"x"', b"null", b"NaN", b"-Infinity", b"1e999", b"-0", b"9" * 5000, b"[" * 100000, b"\xff\xfe"]
    return out


def test_damaged_state_files_give_cold_values_and_stay_as_they_are(data_dir, era1):
    goods = {".consumer_count": b"2",
             "manifest.json": json.dumps({"era_id": 1, "version": 3, "files": {}}).encode(),
             ".sync_hash_cache.json": json.dumps({"files": {"a.bin": {"ctime_ns": 1, "inode": 2, "mtime_ns": 3,
                                                                      "sha256": "0" * 64, "size_bytes": 4}},
                                                  "version": 1}, sort_keys=True).encode()}
    logging.disable(logging.WARNING)
    try:
        for seed, (name, good) in enumerate(sorted(goods.items())):
            for content in _damaged(good, seed):
                (data_dir / name).write_bytes(content)
                m = SyncManager(str(data_dir), URL, token)
                assert type(m.consumer_count) is int
                assert m.get_manifest() is None or isinstance(m.get_manifest(), sync.Manifest)
                assert isinstance(m._hash_cache, dict) and all(isinstance(v, dict) for v in m._hash_cache.values())
                assert (data_dir / name).read_bytes() == content  # a reader never rewrites or removes it
            (data_dir / name).unlink()
    finally:
        logging.disable(logging.NOTSET)


# In a child: before the fix a FIFO at one of these names never let the
# constructor come back, and a link to /dev/zero read without end.
_CONSTRUCT_IN_CHILD = """
import json, logging, sys
from tallowmere.sync import SyncManager
seen = []
logging.getLogger("tallowmere.sync").addHandler(type("H", (logging.Handler,), {"emit": lambda s, r: seen.append(r.getMessage())})())
m = SyncManager(sys.argv[1], "http://127.0.0.1:9", lambda: "t")
print(json.dumps([m.consumer_count, m.get_manifest() is None, m._hash_cache, seen]))
"""

def _bounded_heap():
    import resource
    if not os.environ.get("TALLOWMERE_SANITIZE"):  # AddressSanitizer's shadow memory exceeds any cap
        resource.setrlimit(resource.RLIMIT_DATA, (1 << 30, 1 << 30))  # an endless read fails in the child alone


STATE_FILE_WARNINGS = {".consumer_count": "Failed to read consumer count: ",
                       "manifest.json": "Failed to load manifest from disk: ",
                       ".sync_hash_cache.json": "Ignoring unreadable sync hash cache: "}


@pytest.mark.parametrize("name", sorted(STATE_FILE_WARNINGS))
@pytest.mark.parametrize("kind", ["fifo", "link to /dev/zero"])
def test_a_state_file_that_is_no_regular_file_is_unreadable_not_waited_on(tmp_path, name, kind):
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from host_probes import child_pythonpath

    path = tmp_path / name
    if kind == "fifo":
        os.mkfifo(path)
    else:
        path.symlink_to("/dev/zero")
    child = subprocess.run([sys.executable, "-c", _CONSTRUCT_IN_CHILD, str(tmp_path)], capture_output=True, text=True,
                           timeout=60, env=child_pythonpath(dict(os.environ)), preexec_fn=_bounded_heap)
    count, no_manifest, cache, seen = json.loads(child.stdout)
    assert (count, no_manifest, cache) == (0, True, {})
    assert [m for m in seen if m.startswith(STATE_FILE_WARNINGS[name])] and "not a regular file" in " ".join(seen)
    assert os.path.lexists(path)  # left for whoever put it there


def test_construction_reads_what_the_directory_holds(data_dir, caplog, era1):
    assert SyncManager(str(data_dir), URL, token)._consumer_count == 0
    (data_dir / ".consumer_count").write_text(" 3 \n")
    assert SyncManager(str(data_dir), URL, token).consumer_count == 3
    caplog.set_level(logging.WARNING, "tallowmere.sync")
    (data_dir / ".consumer_count").write_text("three")
    (data_dir / "manifest.json").write_text("{")
    m = SyncManager(str(data_dir), URL, token)
    assert m.consumer_count == 0 and m.get_manifest() is None and m._vocabulary is None
    assert [r.getMessage().split(":")[0] for r in caplog.records] == [
        "Failed to read consumer count", "Failed to load manifest from disk"]
    caplog.clear()
    (data_dir / "manifest.json").write_text(json.dumps({"era_id": 1, "files": {era1.vocabulary_path: {}}}))
    m = SyncManager(str(data_dir), URL, token)
    assert m.get_manifest().era_id == 1 and m._vocabulary is None
    assert caplog.records[-1].getMessage() == "Failed to load vocabulary from disk: vocabulary.json is missing"


def test_a_held_manifest_with_an_unreadable_file_table_is_not_held(make_manager, state, era1, data_dir, caplog):
    # Held, it failed every run (and verify) with AttributeError before any
    # fetch could replace it.
    make_manager(data_dir).sync()
    doc = json.loads((data_dir / "manifest.json").read_bytes())
    doc["files"]["features/x"] = "abc"
    (data_dir / "manifest.json").write_text(json.dumps(doc))
    caplog.set_level(logging.WARNING, "tallowmere.sync")
    m = make_manager(data_dir)
    assert m.get_manifest() is None and caplog.records[-1].getMessage() == (
        "Failed to load manifest from disk: Manifest file entry 'features/x' must be an object, got str")
    assert m.sync().era_id == 1 and m.verify().valid
    assert json.loads((data_dir / "manifest.json").read_bytes()) == state.manifest_for(era1)


# ------------------------------------------------------------------ consumer counting and threads

def test_consumers_start_and_stop_the_threads(data_dir):
    m = SyncManager.get_or_create(str(data_dir), URL, token)
    m.acquire()
    assert (data_dir / ".consumer_count").read_text() == "1" and m._consumer_lifecycle_started
    assert m.is_alive() and m._era_thread is not None and m._era_thread.is_alive()
    era_thread = m._era_thread
    m.acquire()
    assert m.consumer_count == 2 and m._era_thread is era_thread
    m.release()
    assert (data_dir / ".consumer_count").read_text() == "1" and m.is_alive()
    m.release()
    assert (data_dir / ".consumer_count").read_text() == "0" and not m.is_alive()
    assert m._era_thread is None and not m._consumer_lifecycle_started and not era_thread.is_alive()
    fresh = SyncManager.get_or_create(str(data_dir), URL, token)
    assert fresh is not m and fresh.consumer_count == 0
    fresh.release()
    assert fresh.consumer_count == 0 and (data_dir / ".consumer_count").read_text() == "0"


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy, pickle.dumps, lambda m: pickle.dumps(m, 0)],
                         ids=["copy", "deepcopy", "pickle", "pickle-protocol-0"])
def test_a_manager_refuses_every_copy_and_keeps_its_consumer(data_dir, copier):
    m = SyncManager.get_or_create(str(data_dir), URL, token)
    m.acquire()
    # A shallow copy shared the threads and stop event with counts of its own:
    # releasing it stopped the threads under the original and wrote "0".
    with pytest.raises(TypeError, match=r"^cannot pickle 'SyncManager' object$"):
        copier(m)
    assert m.is_alive() and m.consumer_count == 1 and (data_dir / ".consumer_count").read_text() == "1"
    m.release()
    assert not m.is_alive() and (data_dir / ".consumer_count").read_text() == "0"



@pytest.mark.parametrize("anchored", [True, False])
def test_consumers_of_many_threads_are_counted_exactly(data_dir, anchored):
    # Threads that acquire and release at once: every count change is one
    # step of the file, and the last release stops the threads and evicts.
    m = SyncManager.get_or_create(str(data_dir), URL, token)
    if anchored:
        m.acquire()
    start = threading.Barrier(6)
    errors = []

    def consumer():
        try:
            start.wait(30)
            for _ in range(25):
                m.acquire()
                m.release()
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=consumer) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert errors == [] and not any(t.is_alive() for t in threads)
    held = 1 if anchored else 0
    assert m.consumer_count == held and (data_dir / ".consumer_count").read_text() == str(held)
    assert m.is_alive() is anchored and (m._era_thread is not None) is anchored
    if anchored:
        assert SyncManager._instances[os.path.realpath(data_dir)] is m
        m.release()
    assert not m.is_alive() and m._era_thread is None and SyncManager._instances == {}
    assert (data_dir / ".consumer_count").read_text() == "0"


def test_a_relative_directory_is_kept_across_a_chdir(data_dir, tmp_path, monkeypatch):
    """The program changes directory while the manager runs: its files and its
    registry entry stay those of the directory it was given."""
    monkeypatch.chdir(data_dir.parent)
    m = SyncManager.get_or_create(data_dir.name + "/", URL, token)
    namesake = tmp_path / "elsewhere" / data_dir.name
    namesake.mkdir(parents=True)
    monkeypatch.chdir(namesake.parent)
    m.acquire()
    m.release()
    assert (data_dir / ".consumer_count").read_text() == "0" and os.listdir(namesake) == []
    assert SyncManager._instances == {} and m._data_dir == str(data_dir) + "/"


def test_start_alone_runs_no_era_monitor(data_dir):
    m = SyncManager.get_or_create(str(data_dir), URL, token)
    m.start()
    with pytest.raises(sync.StateError, match="^SyncManager already running$"):
        m.start()
    m.acquire()
    assert m._era_thread is None and not m._consumer_lifecycle_started
    m.release()
    assert not m.is_alive()
    # stop() with consumers counted: the next acquire starts both threads again.
    m.acquire()
    m.acquire()
    m.stop()
    assert not m.is_alive() and m.consumer_count == 2
    m.acquire()
    assert m.consumer_count == 3 and m.is_alive() and m._era_thread is not None
    m.stop()


@pytest.mark.parametrize("inherited, left", [("2", "2"), ("-3", "-2")])
def test_an_inherited_count_does_not_keep_the_threads_running(data_dir, inherited, left):
    # Below zero, the count made release return at once: the threads ran on.
    (data_dir / ".consumer_count").write_text(inherited)
    m = SyncManager.get_or_create(str(data_dir), URL, token)
    m.acquire()
    assert m.consumer_count == int(inherited) + 1 and m.is_alive()
    m.release()
    assert str(m.consumer_count) == left and (data_dir / ".consumer_count").read_text() == left
    assert not m.is_alive() and str(data_dir) not in SyncManager._instances


def test_unwritable_count_file_changes_only_memory(data_dir, caplog):
    (data_dir / ".consumer_count").mkdir()
    m = SyncManager(str(data_dir), URL, token)
    caplog.set_level(logging.WARNING, "tallowmere.sync")
    m.acquire()
    assert m.consumer_count == 1 and "Failed to persist consumer count: " in caplog.text
    m.release()


# In a child: before the fix the count's write opened a FIFO at the name and
# waited for a reader for good, holding the consumer lock.
_PERSIST_IN_CHILD = """
import json, logging, sys
from tallowmere.sync import SyncManager
seen = []
logging.getLogger("tallowmere.sync").addHandler(type("H", (logging.Handler,), {"emit": lambda s, r: seen.append(r.getMessage())})())
m = SyncManager(sys.argv[1], "http://127.0.0.1:9", lambda: "t")
m._consumer_count = 1
m._persist_consumer_count()
print(json.dumps(seen))
"""


def test_a_fifo_at_the_count_file_is_not_written_to(tmp_path):
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from host_probes import child_pythonpath

    os.mkfifo(tmp_path / ".consumer_count")
    child = subprocess.run([sys.executable, "-c", _PERSIST_IN_CHILD, str(tmp_path)], capture_output=True, text=True,
                           timeout=60, env=child_pythonpath(dict(os.environ)))
    seen = json.loads(child.stdout)
    assert [m for m in seen if m.startswith("Failed to persist consumer count: ")]
    assert (tmp_path / ".consumer_count").is_fifo()


COUNT_IN_CHILD = """
    import sys
    from tallowmere.sync import SyncManager
    if sys.argv[2] == "write":
        m = SyncManager(sys.argv[1], "http://127.0.0.1:9", lambda: "t")
        m._consumer_count = 32
    print("ready", flush=True)
    sys.stdin.readline()
    if sys.argv[2] == "write":
        m._persist_consumer_count()
    else:
        m = SyncManager(sys.argv[1], "http://127.0.0.1:9", lambda: "t")
    print(m.consumer_count, flush=True)
"""


def _someone_waits_to_lock(path):
    # Matched by inode: the pids of /proc/locks are those of its mount's namespace.
    inode = str(os.stat(path).st_ino)
    with open("/proc/locks") as fh:
        return any(f.split()[1:2] == ["->"] and f.split()[6].rsplit(":", 1)[-1] == inode for f in fh)


@pytest.mark.skipif(not os.path.exists("/proc/locks"), reason="needs the kernel's list of file locks")
@pytest.mark.parametrize("step, ours, seen, left", [("write", b"1", "32", "32"), ("read", b"5", "5", "5")])
def test_a_count_rewritten_by_another_process_is_never_mixed_or_read_half_written(data_dir, step, ours, seen, left):
    # This process plays a manager of another process in the middle of its
    # write: the file is emptied and its text not written yet. The child's
    # write used to mix with it ("1" over "32": 12), its read to see nothing.
    import fcntl

    path = data_dir / ".consumer_count"
    path.write_text("7")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(COUNT_IN_CHILD), str(data_dir), step], env=env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        fd = os.open(path, os.O_RDWR)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            os.ftruncate(fd, 0)
            child.stdin.write("go\n")
            child.stdin.flush()
            assert eventually(lambda: _someone_waits_to_lock(path) or child.poll() is not None, timeout=30)
            os.pwrite(fd, ours, 0)
        finally:
            os.close(fd)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    assert out.split() == [seen] and path.read_text() == left


def test_a_failing_start_keeps_the_count(data_dir, monkeypatch):
    m = SyncManager(str(data_dir), URL, token)
    monkeypatch.setattr(sync.EraThread, "start", lambda self: (_ for _ in ()).throw(RuntimeError("no threads")))
    with pytest.raises(RuntimeError, match="no threads"):
        m.acquire()
    assert m.consumer_count == 1 and (data_dir / ".consumer_count").read_text() == "1"
    assert not m._consumer_lifecycle_started and m._running
    m.stop()


@pytest.mark.parametrize("which", ["manager", "era monitor"])
def test_a_thread_the_os_refused_leaves_a_start_to_try_again_and_a_stop_that_works(data_dir, monkeypatch, which):
    # Marked started before the thread ran: after the refusal every start
    # was "already running" and every stop failed to join a thread never started.
    m = SyncManager(str(data_dir), URL, token, poll_interval_s=60.0)
    runner = m if which == "manager" else sync.EraThread(server_url=URL, get_token=token, sync_manager=m,
                                                          era_poll_interval_s=60.0)

    refuse_threads(monkeypatch)
    with pytest.raises(RuntimeError, match="can't start new thread"):
        runner.start()
    monkeypatch.undo()
    assert not runner.is_alive()
    runner.stop()
    runner.start()
    assert runner.is_alive()
    runner.stop()
    assert not runner.is_alive()


def test_each_start_has_its_own_stop_event(data_dir):
    m = SyncManager(str(data_dir), URL, token, poll_interval_s=60.0)
    m.start()
    first = m._stop_event
    m.stop()
    m.start()
    assert m._stop_event is not first and first.is_set() and not m._stop_event.is_set()
    m.stop()


def test_kill_and_restart_functions_carry_the_current_era(data_dir):
    m = SyncManager(str(data_dir), URL, token)
    seen = []
    m.register_era_callback(lambda event, era: seen.append((event, era)))
    m._kill_fn()
    m._manifest = sync.Manifest({"era_id": 7})
    m._restart_fn()
    assert seen == [("kill", 0), ("restart", 7)]


def test_stop_waits_for_a_running_sync_and_sweeps_partial_files(data_dir):
    m = SyncManager(str(data_dir), URL, token, poll_interval_s=60.0)
    (data_dir / "a.tmp").write_bytes(b"x")
    (data_dir / "sub").mkdir()
    (data_dir / "sub" / ".b.tmp").write_bytes(b"x")
    m.start()
    m._sync_lock.acquire()
    threading.Timer(0.4, m._sync_lock.release).start()
    started = time.monotonic()
    m.stop()
    assert time.monotonic() - started >= 0.35 and not m.is_alive()
    assert not (data_dir / "a.tmp").exists() and not (data_dir / "sub" / ".b.tmp").exists()
    m._stop_internal()  # a manager that never ran: still sweeps, never fails
    assert m._flock_fd is None


@pytest.mark.parametrize("caller", ["log handler", "token getter"])
def test_a_stop_from_inside_the_poll_threads_own_sync_does_not_wait_for_it(data_dir, caller):
    # The poll pass calls the token getter and logs its failure (nothing
    # listens on the port) while it holds the sync lock.
    stopped, logger = threading.Event(), logging.getLogger("tallowmere.sync")

    def stop_once():
        if threading.current_thread() is m._sync_thread and not stopped.is_set():
            m.stop()
            stopped.set()

    class StopOnFailure(logging.Handler):
        def emit(self, record):
            if record.getMessage().startswith("Poll once failed"):
                stop_once()

    def stopping_token():
        stop_once()
        return "t"

    m = SyncManager(str(data_dir), URL, stopping_token if caller == "token getter" else token, poll_interval_s=600.0)
    handler = StopOnFailure()
    logger.addHandler(handler)
    try:
        m.start()
        assert stopped.wait(30), "the stop waited on its own thread's sync pass"
    finally:
        logger.removeHandler(handler)
    assert not m._running and m._sync_thread is None
    assert eventually(lambda: m._sync_lock.acquire(blocking=False))
    m._sync_lock.release()


@pytest.mark.parametrize("method", ["sync", "request_for_sync"])
def test_a_sync_from_inside_the_poll_threads_own_sync_is_an_error_not_a_hang(data_dir, method):
    seen, done = [], threading.Event()

    def syncing_token():
        if threading.current_thread() is m._sync_thread and not done.is_set():
            try:
                getattr(m, method)()
            except Exception as exc:
                seen.append(exc)
            done.set()
        return "t"

    m = SyncManager(str(data_dir), URL, syncing_token, poll_interval_s=600.0)
    m.start()
    finished = done.wait(30)
    assert finished, "the inner sync waited on its own thread's pass"  # (a stop would wait for it too)
    m.stop()
    assert [(type(e), str(e)) for e in seen] == [(RuntimeError, "a sync of this manager is already running on this thread")]
    assert m._sync_lock.acquire(blocking=False) and m._coalescing_event is None
    m._sync_lock.release()


def test_a_request_from_inside_a_requested_sync_is_an_error_not_a_wait_for_itself(data_dir):
    seen, outer = [], []

    def requesting_token():
        if threading.current_thread() is worker and not seen:
            try:
                m.request_for_sync()
            except Exception as exc:
                seen.append(exc)
        return "t"

    def request():
        try:
            m.request_for_sync()
        except Exception as exc:
            outer.append(exc)

    m = SyncManager(str(data_dir), URL, requesting_token, poll_interval_s=600.0)
    m.start()
    worker = threading.Thread(target=request, daemon=True)
    worker.start()
    worker.join(20)  # the inner call waited 30 s for its own caller's pass
    assert not worker.is_alive()
    m.stop()
    assert [(type(e), str(e)) for e in seen] == [(RuntimeError, "a sync of this manager is already running on this thread")]
    assert len(outer) == 1 and m._coalescing_event is None


def test_stop_spares_partial_files_while_the_sync_lock_is_held_elsewhere(data_dir):
    import fcntl

    m = SyncManager(str(data_dir), URL, token)
    (data_dir / "other.tmp").write_bytes(b"someone's download")
    with open(data_dir / ".sync_flock", "a+b") as other:  # another open file: another holder
        fcntl.flock(other.fileno(), fcntl.LOCK_EX)
        m._stop_internal()
        assert (data_dir / "other.tmp").exists()
    (data_dir / "x.tmp").mkdir()
    m._stop_internal()  # a directory ends the sweep; the file before or after it may stay
    assert (data_dir / "x.tmp").is_dir()


class HeldMidBody(SyncManager):
    """Holds the first ranged request of a thread named "search" (a file half
    downloaded, its staging file on disk) until `go` is set; `held` tells
    that it got there."""

    def _http_get_public(self, url, range_start=0, range_end=-1, *, max_bytes=None):
        if range_start > 0 and threading.current_thread().name == "search" and not self.held.is_set():
            self.held.set()
            assert self.go.wait(30)
        return super()._http_get_public(url, range_start, range_end, max_bytes=max_bytes)


HELD_SYNC = """
    import sys
    from tallowmere import auth
    import tallowmere.sync as sync

    class Held(sync.SyncManager):
        held = False

        def _http_get_public(self, url, range_start=0, range_end=-1, *, max_bytes=None):
            if range_start > 0 and not self.held:
                self.held = True
                print("held", flush=True)
                sys.stdin.readline()
            return super()._http_get_public(url, range_start, range_end, max_bytes=max_bytes)

    am = auth.AuthManager(sys.argv[3], sys.argv[2], invite_code="STANDIN-INVITE")
    am.authenticate()
    Held(sys.argv[1], sys.argv[2], am.get_token).sync()
    print("synced", flush=True)
"""


@pytest.mark.parametrize("syncer", ["another process", "another manager of this process", "the registered manager"])
def test_the_last_release_never_takes_a_running_syncs_partial_download(standin, state, token, data_dir, era1,
                                                                        tmp_path, monkeypatch, caplog, syncer):
    # A new search syncs before it takes its hold, so the sweep of the last
    # consumer's release can meet its download half done.
    from tallowmere._platform_standin import changed_file_version

    from .conftest import KEY

    monkeypatch.setenv("TALLOWMERE_SYNC_HTTP_CHUNK_BYTES", "512")  # every file in several ranges
    monkeypatch.setenv("TALLOWMERE_SYNC_MAX_CONCURRENCY", "1")  # downloads on the syncing thread
    # A stop gives up waiting for this process's cross-process lock after
    # this bound; short, so it is not what keeps the sweep off the download.
    monkeypatch.setattr(sync, "_STOP_FLOCK_WAIT_SECONDS", 0.2)
    caplog.set_level(logging.DEBUG, "tallowmere.sync")
    HeldMidBody.held, HeldMidBody.go = threading.Event(), threading.Event()
    child, outcome, want = None, [], era1

    def search(manager):
        worker = threading.Thread(target=lambda: outcome.append(manager.sync()), name="search", daemon=True)
        worker.start()
        assert HeldMidBody.held.wait(30)
        return worker

    try:
        if syncer == "the registered manager":
            consumer = HeldMidBody.get_or_create(str(data_dir), standin.api_url, token, poll_interval_s=600.0)
            consumer.acquire()
            assert eventually(lambda: consumer.get_manifest() is not None)  # its poll pass synced version 1
            want = changed_file_version(era1, tmp_path / "v2")
            state.publish_version(want)
            searching = search(SyncManager.get_or_create(str(data_dir), standin.api_url, token))
        else:
            # The consumer's poll pass (nothing listens at its URL) is over before the search syncs.
            consumer = SyncManager.get_or_create(str(data_dir), URL, lambda: "t", poll_interval_s=600.0)
            consumer.acquire()
            assert eventually(lambda: any(r.getMessage().startswith("Poll once failed") for r in caplog.records))
            if syncer == "another process":
                child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(HELD_SYNC), str(data_dir),
                                          standin.api_url, KEY], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True,
                                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
                assert child.stdout.readline().strip() == "held", child.stderr.read()
            else:
                searching = search(HeldMidBody(str(data_dir), standin.api_url, token))
        partial = sorted(data_dir.rglob("*.tmp"))
        assert len(partial) == 1

        releasing = threading.Thread(target=consumer.release, daemon=True)
        releasing.start()
        if syncer == "the registered manager":
            # The stop is under way (the era monitor is stopped) and waits for
            # the search's sync; given time, a stop that did not would have swept.
            assert eventually(lambda: consumer._stop_event.is_set() and consumer._era_thread is None)
            releasing.join(1.0)
            assert releasing.is_alive() and partial[0].exists()
        else:
            releasing.join(30)  # the sweep does not wait for another holder of the lock: it skips
            assert not releasing.is_alive()
            assert partial[0].exists()
            assert any(r.getMessage().startswith("Skipped the tmp file clean-up: the sync lock is held")
                       for r in caplog.records)

        if child is not None:
            out, err = child.communicate("go\n", timeout=120)
            assert child.returncode == 0 and out.strip() == "synced", err
        else:
            HeldMidBody.go.set()
            searching.join(60)
            assert len(outcome) == 1  # the search's sync succeeded
        releasing.join(60)
        assert not releasing.is_alive() and not consumer.is_alive()
        expected = {rel: want.read(rel) for rel in want.files}
        assert {k: v for k, v in tree(data_dir).items() if k in expected} == expected
        assert not list(data_dir.rglob("*.tmp"))
    finally:  # a failed check leaves nothing held or running
        HeldMidBody.go.set()
        if child is not None and child.poll() is None:
            child.kill()
            child.wait(30)


# ------------------------------------------------------------------ cross-process lock

def test_flock_is_exclusive_across_processes(data_dir):
    child = spawn(HOLD_LOCK, data_dir, 0.8)
    assert child.stdout.readline().strip() == "locked"
    m = SyncManager(str(data_dir), URL, token)
    started = time.monotonic()
    m._acquire_flock()
    waited = time.monotonic() - started
    m._release_flock()
    child.wait(timeout=30)
    assert waited >= 0.5 and (data_dir / ".sync_flock").read_bytes() == b""


TIMED_SYNCS = """
    import json, sys, time
    from tallowmere import auth
    import tallowmere.sync as sync

    class Timed(sync.SyncManager):
        def _sync_impl(self):
            start = time.time()
            result = super()._sync_impl()
            time.sleep(0.2)
            with open(sys.argv[4], "a") as f:
                f.write(json.dumps([start, time.time()]) + "\\n")
            return result

    am = auth.AuthManager(sys.argv[3], sys.argv[2], invite_code="STANDIN-INVITE")
    am.authenticate()
    m = Timed(sys.argv[1], sys.argv[2], am.get_token)
    for _ in range(3):
        m.sync()
"""


def test_two_processes_never_sync_at_once(standin, data_dir, era1, tmp_path):
    from .conftest import KEY, era_files

    log_file = tmp_path / "intervals.jsonl"
    children = [spawn(TIMED_SYNCS, data_dir, standin.api_url, KEY, log_file) for _ in range(2)]
    for child in children:
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, err
    intervals = sorted(json.loads(line) for line in log_file.read_text().splitlines())
    assert len(intervals) == 6
    assert all(a[1] <= b[0] for a, b in zip(intervals, intervals[1:]))
    assert {k: v for k, v in tree(data_dir).items() if k in era1.files} == era_files(era1)


def test_a_killed_holder_frees_the_lock_at_once(data_dir):
    child = spawn(HOLD_LOCK, data_dir, 60)
    assert child.stdout.readline().strip() == "locked"
    m = SyncManager(str(data_dir), URL, token)
    blocked = threading.Event()
    got = threading.Event()

    def take():
        blocked.set()
        m._acquire_flock()
        got.set()
        m._release_flock()

    t = threading.Thread(target=take)
    t.start()
    blocked.wait()
    time.sleep(0.3)
    assert not got.is_set()
    child.send_signal(signal.SIGKILL)
    child.wait(timeout=30)
    assert got.wait(10)
    t.join()


HOLD_LOCK_AND_FORK = """
    import os, sys, threading, time
    from tallowmere.sync import SyncManager
    m = SyncManager(sys.argv[1], "http://127.0.0.1:9", lambda: "t")
    held = threading.Event()
    threading.Thread(target=lambda: (m._acquire_flock(), held.set(), time.sleep(600)), daemon=True).start()
    held.wait()
    pid = os.fork()
    if pid == 0:
        while not os.path.exists(sys.argv[2]):
            time.sleep(0.02)
        m._acquire_flock()
        print("child locked", flush=True)
        m._release_flock()
        time.sleep(600)
        os._exit(0)
    print(pid, flush=True)
    time.sleep(600)
"""


def test_a_forked_child_neither_keeps_its_parents_lock_nor_waits_for_it(data_dir, tmp_path):
    import select

    go = tmp_path / "go"
    parent = spawn(HOLD_LOCK_AND_FORK, data_dir, go)
    forked = int(parent.stdout.readline())
    try:
        parent.send_signal(signal.SIGKILL)
        parent.wait(timeout=30)
        m = SyncManager(str(data_dir), URL, token)
        got = threading.Event()
        t = threading.Thread(target=lambda: (m._acquire_flock(), got.set(), m._release_flock()), daemon=True)
        t.start()
        assert got.wait(10)  # the holder is gone; its child never held the lock
        t.join()
        go.touch()
        # The child's own manager takes the lock afresh instead of waiting on a thread it does not have.
        assert select.select([parent.stdout], [], [], 10)[0] and parent.stdout.readline().strip() == "child locked"
    finally:
        os.kill(forked, signal.SIGKILL)


@pytest.mark.parametrize("hold", ["the stop's sweep", "an acquire's owed ledger purge", "a request's marker probe"])
def test_a_child_forked_during_a_short_hold_of_the_sync_lock_does_not_keep_it(data_dir, caplog, hold):
    # The stop's *.tmp sweep, an acquire's owed purge and a request's removal
    # of an old transition marker take the cross-process lock on a handle of
    # their own, without waiting. A child forked meanwhile
    # (a multiprocessing "fork" worker) shared that handle and, with it, the
    # lock: every sync of the directory, in any process, waited until the
    # child ended.
    import warnings

    if hold == "the stop's sweep":
        (data_dir / "x.tmp").mkdir()  # ends the sweep with a message while the lock is held
        message = "Failed to clean up tmp files"
    elif hold == "an acquire's owed ledger purge":
        (data_dir / ".era_purge_pending").write_bytes(b"{")  # unreadable: its purge fails with a message
        message = "Failed to complete the ledger purge"
    else:  # a live pid, but no transition has held the lock for a minute: removed under the lock
        marker = data_dir / ".transition_lock"
        marker.write_text(str(os.getpid()))
        os.utime(marker, (time.time() - 120, time.time() - 120))
        (data_dir / ".sync_flock").touch()  # without it nobody holds the lock and none is taken
        message = "Removed the era transition marker"
    caplog.set_level(logging.DEBUG, "tallowmere.sync")
    holding, go = threading.Event(), threading.Event()

    class Gate(logging.Handler):
        def emit(self, record):
            if record.getMessage().startswith(message) and not holding.is_set():
                holding.set()
                go.wait(30)

    logger, gate = logging.getLogger("tallowmere.sync"), Gate()
    m = SyncManager(str(data_dir), URL, token, poll_interval_s=600.0)

    refused = []

    def request():
        try:
            m.request_for_sync()
        except sync.StateError as exc:  # asked of a stopped manager, once the marker is gone
            refused.append(str(exc))

    work = {"the stop's sweep": m._stop_internal, "an acquire's owed ledger purge": m.acquire}.get(hold, request)
    worker = threading.Thread(target=work, daemon=True)
    read_end, write_end = os.pipe()
    pid = 0
    logger.addHandler(gate)
    try:
        worker.start()
        assert holding.wait(30)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # fork beside the library's threads
            pid = os.fork()
        if pid == 0:  # lives until the parent closes the pipe
            try:
                os.close(write_end)
                os.read(read_end, 1)
            finally:
                os._exit(0)
        go.set()
        worker.join(30)
        assert not worker.is_alive()
        if work is request:
            assert refused == ["Sync thread is not running. Call start() or acquire() first."]
            assert not (data_dir / ".transition_lock").exists()
        other, got = SyncManager(str(data_dir), URL, token), threading.Event()
        taking = threading.Thread(target=lambda: (other._acquire_flock(), got.set(), other._release_flock()),
                                  daemon=True)
        taking.start()
        assert got.wait(10), "the forked child kept the lock"
        taking.join(30)
    finally:
        go.set()
        logger.removeHandler(gate)
        os.close(write_end)
        os.close(read_end)
        if pid:
            os.waitpid(pid, 0)
    m.stop()


@pytest.mark.parametrize("held", ["_sync_lock", "_consumer_lock", "_class_lock", "_era_callbacks_lock"])
def test_a_forked_child_uses_the_manager_as_its_own(data_dir, held):
    # A lock that one of the parent's threads held at the fork (a poll
    # thread's sync pass, a consumer's acquire) stayed held in the child for
    # ever: its stop or last release, a sync, a new manager waited without
    # end. And the copied flags said "running" with no thread there.
    import encodings.idna  # noqa: F401 - the child's first lookup imports no module a parent thread held
    from child_kit import forked

    m = SyncManager.get_or_create(str(data_dir), URL, token)
    m.acquire()
    lock = getattr(SyncManager if held == "_class_lock" else m, held)
    taken, done = threading.Event(), threading.Event()
    holder = threading.Thread(target=lambda: (lock.acquire(), taken.set(), done.wait(60), lock.release()))
    holder.start()
    try:
        assert taken.wait(30)

        def child():
            inherited = (m._running, m.is_alive(), m._era_thread, m.consumer_count, m._own_acquisitions)
            m.register_era_callback(print)
            m.unregister_era_callback(print)
            m._stop_internal()  # what a last release runs
            again = SyncManager.get_or_create(str(data_dir), URL, token) is m
            m.acquire()
            running = m.is_alive() and m._era_thread is not None
            m.release()
            return inherited, again, running, m.is_alive(), m.consumer_count, (data_dir / ".consumer_count").read_text()

        assert forked(child, 30) == ("ok", ((False, False, None, 1, 0), True, True, False, 1, "1"))
    finally:
        done.set()
        holder.join(30)
    assert m.is_alive() and m.consumer_count == 1
    m.release()
    assert not m.is_alive()


@pytest.mark.parametrize("make, error", [
    (os.mkfifo, "not a regular file"),
    (lambda p: os.symlink("/dev/null", p), "not a regular file"),
    (os.mkdir, "Is a directory"),
])
def test_a_lock_file_that_is_no_regular_file_is_refused_by_name_and_holds_nothing(data_dir, make, error):
    # A FIFO failed in the append mode's seek with "File or stream is not
    # seekable", naming no file.
    path = data_dir / ".sync_flock"
    make(str(path))
    m = SyncManager(str(data_dir), URL, token)
    with pytest.raises(OSError) as refused:
        m._acquire_flock()
    assert refused.value.strerror == error and refused.value.filename == str(path)
    assert m._flock_fd is None and not m._flock_lock._is_owned()
    path.rename(data_dir / "aside")
    m._acquire_flock()  # the lock works once the entry is moved
    m._release_flock()
    assert path.is_file() and not path.is_symlink()


def test_flock_nesting_and_threads(data_dir):
    m = SyncManager(str(data_dir), URL, token)
    m._release_flock()  # nothing held: nothing happens
    m._acquire_flock()
    m._acquire_flock()
    m._release_flock()
    probe = """
        import fcntl, sys
        with open(sys.argv[1], "a+b") as f:
            try:
                fcntl.flock(f.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
                print("free")
            except BlockingIOError:
                print("held")
    """
    lock_file = data_dir / ".sync_flock"
    # The file lock is kept until the outermost release.
    assert spawn(probe, lock_file).communicate(timeout=30)[0].strip() == "held"
    other = threading.Thread(target=m._acquire_flock)
    other.start()
    time.sleep(0.2)
    assert other.is_alive()  # waits on the in-process lock
    m._release_flock()
    other.join(5)
    assert not other.is_alive() and m._flock_fd is not None
    m._release_flock()  # from a thread that does not hold it: the holder's descriptor stays
    assert m._flock_fd is not None


def test_a_failed_acquisition_leaves_nothing_held(tmp_path):
    d = tmp_path / "gone"
    d.mkdir()
    m = SyncManager(str(d), URL, token)
    d.rmdir()
    with pytest.raises(FileNotFoundError):
        m._acquire_flock()
    assert m._flock_fd is None and m._flock_lock.acquire(blocking=False)
    m._flock_lock.release()


# ------------------------------------------------------------------ consumer sync requests

DEAD_CHILD = "import os; print(os.getpid())"


def test_requests_are_refused_during_a_transition(data_dir, caplog):
    m = SyncManager(str(data_dir), URL, token)
    m._in_transition = True
    with pytest.raises(sync.StateError, match="^Sync is in era transition mode — request_for_sync rejected$"):
        m.request_for_sync()
    m._in_transition = False
    with pytest.raises(sync.StateError, match=r"^Sync thread is not running\. Call start\(\) or acquire\(\) first\.$"):
        m.request_for_sync()
    (data_dir / ".transition_lock").write_text(str(os.getpid()))
    with pytest.raises(sync.StateError, match="transition mode"):
        m.request_for_sync()
    # A marker left by a process that is gone no longer blocks.
    child = spawn(DEAD_CHILD)
    pid = child.communicate(timeout=30)[0].strip()
    (data_dir / ".transition_lock").write_text(pid)
    caplog.set_level(logging.WARNING, "tallowmere.sync")
    with pytest.raises(sync.StateError, match="not running"):
        m.request_for_sync()
    assert not (data_dir / ".transition_lock").exists()
    assert f"process {pid} that wrote it is no longer running" in caplog.text


@pytest.mark.parametrize("pid", ["99999999999", str(2**63 - 1)])
def test_a_marker_naming_no_possible_process_no_longer_blocks(data_dir, pid):
    # No process has a pid beyond the system's range: the liveness probe
    # refused it with OverflowError, and every request failed with it.
    (data_dir / ".transition_lock").write_text(pid)
    m = SyncManager(str(data_dir), URL, token)
    with pytest.raises(sync.StateError, match="not running"):
        m.request_for_sync()
    assert not (data_dir / ".transition_lock").exists()


@pytest.mark.parametrize("content", [b"garbage", b"\xff\xfe12", b"\x80", b""], ids=["text", "not utf-8", "one bad byte",
                                                                          "empty"])
@pytest.mark.parametrize("age, blocks", [(3600.0, False), (0.0, True), (-3600.0, False)],
                         ids=["old", "fresh", "stamped ahead"])
def test_a_marker_holding_no_pid_blocks_only_while_fresh(data_dir, content, age, blocks):
    # A marker without a pid is judged by its age; one whose bytes are no
    # text (damaged) was held to be live for good and blocked every request.
    # One stamped an hour ahead was left before the wall clock was set back:
    # it blocked for that hour.
    marker = data_dir / ".transition_lock"
    marker.write_bytes(content)
    written = time.time() - age
    os.utime(marker, (written, written))
    m = SyncManager(str(data_dir), URL, token)
    with pytest.raises(sync.StateError, match="transition mode" if blocks else "not running"):
        m.request_for_sync()
    assert marker.exists() == blocks


# A process that holds the cross-process lock, or only lives, until its stdin closes.
HOLD_UNTIL_EOF = """
    import sys
    from tallowmere.sync import SyncManager
    m = SyncManager(sys.argv[1], "http://127.0.0.1:9", lambda: "t")
    if sys.argv[2] == "lock":
        m._acquire_flock()
    print("ready", flush=True)
    sys.stdin.read()
"""


@pytest.mark.parametrize("named, age, lock, blocks", [
    ("this process", 3600.0, "free", False),
    ("a live process", 3600.0, "free", False),
    ("a live process", 3600.0, "lock", True),
    ("a live process", 0.0, "free", True),
    ("a live process", -3600.0, "free", False),
    ("a live process", -3600.0, "lock", True),
], ids=["own pid, old", "other pid, old", "other pid, old, lock held", "other pid, fresh",
        "other pid, stamped ahead (clock set back)", "other pid, stamped ahead, lock held"])
def test_a_marker_whose_pid_was_taken_over_blocks_only_while_a_transition_may_run(data_dir, named, age, lock,
                                                                                  blocks):
    # A process killed in a transition leaves its pid in the marker; once
    # another process has that pid (a container restarted gives its processes
    # the same pids) the marker named a live process and refused every request
    # for as long as that one lived. A transition holds the lock from just
    # after writing the marker to its removal.
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(HOLD_UNTIL_EOF), str(data_dir), lock],
                             env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        marker = data_dir / ".transition_lock"
        marker.write_text(str(os.getpid() if named == "this process" else child.pid))
        written = time.time() - age
        os.utime(marker, (written, written))
        m = SyncManager(str(data_dir), URL, token)
        with pytest.raises(sync.StateError, match="transition mode" if blocks else "not running"):
            m.request_for_sync()
        assert marker.exists() == blocks
    finally:
        child.stdin.close()
        child.wait(30)


def test_concurrent_requests_share_one_sync(manager, state, era1):
    manager._running = True  # running, without a poll thread of its own
    try:
        state.add_fault("/data/manifest", delay=0.5)
        mark = len(state.requests)
        results = [None] * 4

        def ask(k):
            results[k] = manager.request_for_sync()

        threads = [threading.Thread(target=ask, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
            time.sleep(0.05)
        for t in threads:
            t.join(30)
        versions = [r for r in state.requests[mark:] if r.path == "/data/manifest/version"]
        found = [str(p) for p in manager._get_found_file_paths()]
        assert len(found) == 1 and all(r == found for r in results)
        assert len([r for r in state.requests[mark:] if r.path == "/data/manifest"]) == 1 and len(versions) == 1
    finally:
        manager._running = False


def test_followers_of_a_failed_sync_see_its_error(manager, state):
    manager._running = True
    try:
        state.add_fault("/data/manifest", delay=0.4, status=503)
        errors = []

        def ask():
            try:
                manager.request_for_sync()
            except sync.SyncError as exc:
                errors.append(exc)

        threads = [threading.Thread(target=ask) for _ in range(3)]
        for t in threads:
            t.start()
            time.sleep(0.05)
        for t in threads:
            t.join(30)
        assert len(errors) == 3 and {str(e) for e in errors} == {"Failed to fetch manifest: HTTP 503"}
        assert manager._coalescing_event is None
    finally:
        manager._running = False


def test_an_interrupt_of_the_leader_stays_with_the_leader(manager, state, monkeypatch):
    """Ctrl-C in the thread that leads a requested sync ends that thread's
    call; its followers (worker threads) get the listing as after any sync
    that did not finish, not the leader's KeyboardInterrupt raised in them."""
    manager._running = True
    leader_in_pass, release = threading.Event(), threading.Event()
    real = manager._sync_impl

    def interrupted():
        leader_in_pass.set()
        release.wait(10)
        raise KeyboardInterrupt

    monkeypatch.setattr(manager, "_sync_impl", interrupted)
    follower_waits = threading.Event()

    class Spied(threading.Event):
        def wait(self, timeout=None):
            # The follower's own wait alone: Thread.start() waits on an Event
            # too, in the starting thread.
            if threading.current_thread().name == "follower":
                follower_waits.set()
            return super().wait(timeout)

    monkeypatch.setattr(threading, "Event", Spied)
    outcome = []

    def follow():
        try:
            outcome.append(manager.request_for_sync())
        except BaseException as exc:  # noqa: B036 - the interrupt is what is looked for
            outcome.append(exc)

    try:
        leader_error = []

        def lead():
            try:
                manager.request_for_sync()
            except BaseException as exc:  # noqa: B036
                leader_error.append(exc)

        leader = threading.Thread(target=lead)
        leader.start()
        assert leader_in_pass.wait(10)
        follower = threading.Thread(target=follow, name="follower")
        follower.start()
        assert follower_waits.wait(10)  # on the leader's event
        release.set()
        leader.join(10)
        follower.join(10)
        assert [type(e) for e in leader_error] == [KeyboardInterrupt]
        assert outcome == [[]]
        assert manager._coalescing_event is None
    finally:
        monkeypatch.setattr(manager, "_sync_impl", real)
        manager._running = False


def test_found_files_newest_first(make_manager, data_dir, tmp_path):
    era = small_era(tmp_path / "found", n_found_signals=3)
    m = make_manager(data_dir)
    files = {}
    for rel in era.files:
        if era.files[rel].kind == "found_signal_is_pnl":
            files[rel] = {"kind": "found_signal_is_pnl"}
    files["found_strategies/s1/is_pnl.arrow"] = {"kind": "found_strategy_is_pnl"}
    files["found_signals/other/is_pnl.arrow"] = {"kind": "Found_Signal_Is_Pnl"}
    files["found_signals/missing/is_pnl.arrow"] = {"kind": "found_signal_is_pnl"}
    m._manifest = sync.Manifest({"files": files})
    paths = [p for p in files if "missing" not in p]
    for k, rel in enumerate(paths):
        (data_dir / rel).parent.mkdir(parents=True, exist_ok=True)
        (data_dir / rel).write_bytes(b"x")
    stamps = [100, 300, 300, 200, 50]  # two equal times keep the manifest's order
    for rel, t in zip(paths, stamps):
        os.utime(data_dir / rel, (t, t))
    got = m._get_found_file_paths()
    expected = [paths[1], paths[2], paths[3], paths[0]]
    assert got == [str(data_dir / p) for p in expected]
    m._manifest = None
    assert m._get_found_file_paths() == []


# ------------------------------------------------------------------ poll thread

class Counting(SyncManager):
    def __init__(self, *a, **kw):
        super().__init__(*a, **kw)
        self.calls = []

    def needs_sync(self):
        self.calls.append("needs_sync")
        return super().needs_sync()

    def _sync_impl(self):
        self.calls.append("sync")
        return super()._sync_impl()

    def repair(self, files):
        self.calls.append(("repair", list(files)))
        return super().repair(files)


def test_poll_thread_checks_at_once_and_syncs_new_versions(make_manager, data_dir, state, era1, tmp_path):
    from tallowmere._platform_standin import changed_file_version

    m = make_manager(data_dir, poll_interval_s=0.2)
    m.sync()
    m.start()
    try:
        v2 = changed_file_version(era1, tmp_path / "v2")
        state.publish_version(v2)
        rel = era1.feature_path(era1.feature_names[0])
        assert eventually(lambda: (data_dir / rel).read_bytes() == v2.read(rel))
        assert eventually(lambda: m.get_manifest().version == 2)
    finally:
        m.stop()


def test_poll_cycle_rules(make_manager, data_dir, state, era1, caplog):
    m = make_manager(data_dir, cls=Counting)
    m.sync()
    m.calls.clear()
    m._poll_once()
    assert m.calls == ["needs_sync"]  # nothing new: no lock, no sync
    m._in_transition = True
    mark = len(state.requests)
    m._repair_queue.append("x")
    m._poll_once()
    assert len(state.requests) == mark and m._repair_queue == ["x"]
    m._in_transition = False
    m._repair_queue.clear()
    # Another thread syncs: the queue is still repaired, no version check is made.
    rel = era1.feature_path(era1.feature_names[0])
    (data_dir / rel).write_bytes(b"damaged")
    m._repair_queue.append(rel)
    m.calls.clear()
    m._sync_lock.acquire()
    try:
        m._poll_once()
    finally:
        m._sync_lock.release()
    assert m.calls == [("repair", [rel])] and (data_dir / rel).read_bytes() == era1.read(rel)
    # A failing sync is logged once and leaves both locks free.
    state.add_fault("/data/manifest/version", times=2, status=500)
    state.add_fault("/data/manifest", times=1, status=503)
    caplog.set_level(logging.WARNING, "tallowmere.sync")
    m._poll_once()
    assert [r.getMessage() for r in caplog.records] == ["Poll once failed: Failed to fetch manifest: HTTP 503"]
    assert m._sync_lock.acquire(blocking=False) and m._flock_lock.acquire(blocking=False)
    m._sync_lock.release()
    m._flock_lock.release()


class CountedStop:
    """A stop event that records each wait's time-out and is set after `waits` of them."""

    def __init__(self, waits):
        self.timeouts, self.waits = [], waits

    def is_set(self):
        return len(self.timeouts) >= self.waits

    def wait(self, timeout=None):
        self.timeouts.append(timeout)
        return self.is_set()


@pytest.mark.parametrize("loop", ["poll thread", "era monitor"])
@pytest.mark.parametrize("interval, wait", [(0, 0.05), (-3.0, 0.05), (0.01, 0.05), (0.2, 0.2), (600, 600.0),
                                            (math.inf, threading.TIMEOUT_MAX), (1e300, threading.TIMEOUT_MAX),
                                            (math.nan, threading.TIMEOUT_MAX), pytest.param(10 ** 400, threading.TIMEOUT_MAX, id="int-past-float"),
                                            pytest.param(-10 ** 400, 0.05, id="int-below-float"), (None, None)])
def test_poll_waits_stay_between_a_floor_and_the_longest_wait(manager, loop, interval, wait):
    # A zero or negative interval would send requests back to back (and NaN,
    # clamped, did); a wait beyond threading.TIMEOUT_MAX raises OverflowError
    # and ends the thread; no interval waits for the stop.
    owner = manager if loop == "poll thread" else sync.EraThread(manager._server_url, lambda: "token", manager)
    owner._poll_interval = interval
    owner._stop_event = stop = CountedStop(3)
    cycles = []
    owner._poll_once = lambda: cycles.append(1)
    (manager._poll_loop if loop == "poll thread" else owner._run)()
    assert stop.timeouts == [wait] * 3 and len(cycles) == 3


class _OverflowingUncomparable:
    def __float__(self):
        raise OverflowError("too large")

    def __gt__(self, other):
        raise LookupError("no order")


@pytest.mark.parametrize("loop", ["poll thread", "era monitor"])
def test_an_interval_past_float_whose_order_fails_passes_that_error_on(manager, loop):
    # The sign of an interval past float range is asked of the value itself;
    # its own error is what the loop ends with, not a SystemError.
    owner = manager if loop == "poll thread" else sync.EraThread(manager._server_url, lambda: "token", manager)
    owner._poll_interval = _OverflowingUncomparable()
    owner._stop_event = CountedStop(3)
    owner._poll_once = lambda: None
    with pytest.raises(LookupError, match="no order"):
        (manager._poll_loop if loop == "poll thread" else owner._run)()


@pytest.mark.parametrize("build, name", [
    (lambda m, interval: SyncManager(m._data_dir, m._server_url, m._get_token, poll_interval_s=interval),
     "poll_interval_s"),
    (lambda m, interval: sync.EraThread(m._server_url, lambda: "token", m, era_poll_interval_s=interval),
     "era_poll_interval_s"),
], ids=["manager", "era monitor"])
def test_an_interval_that_is_no_number_is_refused_when_built(manager, build, name):
    # Taken as it was, it ended the thread at its first wait, after one poll,
    # while the manager still counted as running.
    with pytest.raises(TypeError) as got:
        build(manager, "600")
    assert str(got.value) == f"{name} must be a number of seconds or None, not str"
    for interval in (None, 0, 2.5, 10 ** 400):
        build(manager, interval)


@pytest.mark.parametrize("loop", ["poll thread", "era monitor"])
def test_an_interval_that_is_no_number_is_a_type_error(manager, loop):
    owner = manager if loop == "poll thread" else sync.EraThread(manager._server_url, lambda: "token", manager)
    owner._poll_interval = "600"
    owner._stop_event = CountedStop(3)
    owner._poll_once = lambda: None
    with pytest.raises(TypeError, match="must be real number, not str"):
        (manager._poll_loop if loop == "poll thread" else owner._run)()


def test_a_failed_repair_puts_its_paths_back(make_manager, data_dir, state, era1, caplog):
    m = make_manager(data_dir, poll_interval_s=60.0)
    m.sync()
    rel, later = (era1.feature_path(n) for n in era1.feature_names[:2])
    state.add_fault(f"*/{rel}", server="store", status=404)  # fails for good
    (data_dir / later).write_bytes(b"bad")
    m._repair_queue.extend([rel, later])
    with pytest.raises(sync.IntegrityError, match="HTTP 404"):
        m._poll_once()
    # The path reported after it is repaired all the same; only the failed one goes back.
    assert m._repair_queue == [rel] and (data_dir / later).read_bytes() == era1.read(later)
    caplog.set_level(logging.WARNING, "tallowmere.sync")
    m._stop_event.clear()
    t = threading.Thread(target=m._poll_loop)
    t.start()
    assert eventually(lambda: "Poll loop iteration failed: " in caplog.text)
    m._stop_event.set()
    t.join(5)
    assert not t.is_alive()  # the wait ends at once when the stop event is set


def test_a_repair_that_keeps_failing_does_not_hold_the_manifest_back(make_manager, data_dir, state, era1, tmp_path):
    from tallowmere._platform_standin import changed_file_version

    m = make_manager(data_dir, cls=Counting, poll_interval_s=60.0)
    m.sync()
    gone, changed = (era1.feature_path(n) for n in era1.feature_names[:2])
    state.add_fault(f"*/{gone}", server="store", status=404)  # the store no longer serves it
    v2 = changed_file_version(era1, tmp_path / "v2", changed)
    state.publish_version(v2)
    m._repair_queue.append(gone)
    m.calls.clear()
    for _ in range(2):
        with pytest.raises(sync.IntegrityError, match="HTTP 404"):
            m._poll_once()
        assert m._repair_queue == [gone]
    assert m.calls == [("repair", [gone]), "needs_sync", "sync", ("repair", [gone]), "needs_sync"]
    assert m.get_manifest().version == 2 and (data_dir / changed).read_bytes() == v2.read(changed)


# ------------------------------------------------------------------ verification and repair

def test_verify_reports_missing_and_corrupt_files(manager, era1, data_dir, monkeypatch):
    assert manager.verify() == sync.VerifyResult()
    manager.sync()
    assert manager.verify().valid
    features = [era1.feature_path(n) for n in era1.feature_names]
    (data_dir / features[0]).unlink()
    (data_dir / features[1]).write_bytes(b"short")
    data = bytearray(era1.read(features[2]))
    data[0] ^= 1
    (data_dir / features[2]).write_bytes(bytes(data))
    hashed = []
    real = sync._sha256_file
    monkeypatch.setattr(sync, "_sha256_file", lambda p, *a: (hashed.append(p), real(p))[1])
    result = manager.verify()
    assert not result.valid and result.missing_files == [features[0]]
    assert result.corrupted_files == [features[1], features[2]]
    assert str(data_dir / features[1]) not in hashed and str(data_dir / features[0]) not in hashed
    # Modules of another platform are left out, even when missing; an entry without a size expects 0 bytes.
    files = manager.get_manifest().files
    files["era_data-windows_amd64.so"] = {"kind": "vault_module", "platform": "windows_amd64", "size_bytes": 5}
    del files[features[0]]["size_bytes"]
    (data_dir / features[0]).write_bytes(era1.read(features[0]))
    result = manager.verify()
    assert result.missing_files == [] and result.corrupted_files == features[:3]
    (data_dir / features[0]).write_bytes(b"")
    del files[features[0]]["sha256"]
    assert manager.verify().corrupted_files == [features[1], features[2]]


def test_repair_downloads_what_the_manifest_lists(manager, state, era1, data_dir, monkeypatch):
    assert manager.repair(["x"]) == sync.SyncResult()  # no manifest: the lock is still taken and given up
    manager.sync()
    a, b = era1.feature_path(era1.feature_names[0]), era1.feature_path(era1.feature_names[1])
    for rel in (a, b):
        (data_dir / rel).write_bytes(b"bad")
    result = manager.repair([a, "not/listed", ["not", "listed"], b, b])
    assert (data_dir / a).read_bytes() == era1.read(a) and (data_dir / b).read_bytes() == era1.read(b)
    assert result.era_id == 1 and result.features_downloaded == 3
    (data_dir / a).write_bytes(b"bad")
    (data_dir / b).write_bytes(b"bad")
    state.add_fault("/tallowmere/releases/*/" + a, server="store", status=404)
    persisted = []
    monkeypatch.setattr(SyncManager, "_persist_hash_cache", lambda self: persisted.append(1))
    with pytest.raises(sync.IntegrityError):
        manager.repair([a, b])
    assert (data_dir / b).read_bytes() == b"bad" and persisted == []
    assert manager._flock_lock.acquire(blocking=False)
    manager._flock_lock.release()


def test_a_repair_never_resumes_a_staging_file_left_behind(manager, era1, data_dir):
    # A run that failed (or a process that died) left part of another version
    # of the file; an entry that gives only a size cannot tell the bytes apart.
    manager.sync()
    rel = era1.feature_path(era1.feature_names[0])
    entry = manager._manifest.files[rel]
    manager._manifest.files[rel] = {k: v for k, v in entry.items() if k != "sha256"}
    (data_dir / rel).write_bytes(b"bad")
    (data_dir / f"{rel}.tmp").write_bytes(b"another version's head")
    manager.repair([rel])
    assert (data_dir / rel).read_bytes() == era1.read(rel) and not (data_dir / f"{rel}.tmp").exists()


def test_reported_corruption_is_repaired_in_the_background(manager, era1, data_dir):
    with pytest.raises(sync.StateError, match="not running"):
        manager.report_corruption("x")
    manager.sync()
    manager._running = True  # a running manager without its poll thread
    try:
        for path, shown in [("nowhere", "nowhere"), (["nowhere"], "['nowhere']"), ({"a": 1}, "{'a': 1}")]:
            with pytest.raises(ValueError) as info:
                manager.report_corruption(path)
            assert type(info.value) is ValueError and str(info.value) == f"File not in manifest: {shown}"
        assert manager._repair_queue == []
        rel = era1.feature_path(era1.feature_names[0])
        (data_dir / rel).write_bytes(b"bad")
        manager.report_corruption(rel)
        assert eventually(lambda: (data_dir / rel).read_bytes() == era1.read(rel))
        assert manager._repair_queue == []
    finally:
        manager._running = False



def test_a_data_tree_that_became_a_link_out_is_refused_by_verify_repair_and_sync(manager, state, era1, data_dir,
                                                                                 tmp_path):
    # The directory's own tree was swapped for a link to a copy elsewhere:
    # nothing is hashed as the era's, and nothing is written there.
    import shutil

    manager.sync()
    rel = era1.feature_path(era1.feature_names[0])
    top, below = rel.split("/", 1)
    outside = tmp_path / "outside"
    shutil.copytree(data_dir / top, outside)
    (outside / below).write_bytes(b"bad")
    shutil.rmtree(data_dir / top)
    (data_dir / top).symlink_to(outside)
    before = tree(outside)
    mark = len(state.requests)
    message = f"^Manifest file path escapes data directory: '{rel}'$"
    for call in (manager.verify, lambda: manager.repair([rel]), manager.sync):
        with pytest.raises(sync.ManifestError, match=message):
            call()
    assert tree(outside) == before
    assert [r for r in state.requests[mark:] if r.server == "store"] == []


# ------------------------------------------------------------------ old eras

def populate(root, names):
    for name, files in names.items():
        (root / name).mkdir(parents=True, exist_ok=True)
        for k, size in enumerate(files):
            (root / name / f"f{k}").write_bytes(b"x" * size)


def test_cleanup_removes_other_eras_only(data_dir, tmp_path):
    m = SyncManager(str(data_dir), URL, token)
    m._manifest = sync.Manifest({"era_id": 7})
    populate(data_dir, {"era_5": [10, 20], "era_7": [5], "era6": [3], "era_007.tmp": [1], "era_x": [1],
                        "eraX": [1], "features": [1], "era_007": [2]})
    (data_dir / "era_4").write_bytes(b"file")
    outside = tmp_path / "big"
    outside.write_bytes(b"y" * 1000)
    (data_dir / "era6" / "link").symlink_to(outside)
    assert m.cleanup_old_eras() == 10 + 20 + 3 + 1000
    assert outside.exists()
    assert set(os.listdir(data_dir)) == {"era_007", "era_007.tmp", "era_4", "era_7", "era_x", "eraX", "features"}
    m._manifest = sync.Manifest({"era_id": "seven"})
    assert m.cleanup_old_eras() == 5 + 2
    assert m.cleanup_old_eras() == 0


def test_cleanup_of_everything_spares_other_directories(data_dir):
    m = SyncManager(str(data_dir), URL, token)
    m._manifest = sync.Manifest({"era_id": 7})
    populate(data_dir, {"era_7": [1], "features/u": [4], "found_signals/s": [2], "useful_signals": [],
                        "notes": [3], ".transition_era8.tmp": [1], "my-analysis": [9]})
    for name, size in (("manifest.json", 6), ("shuffle_seed.enc", 60), ("shuffle_seed.enc.meta.json", 14),
                       (".sync_flock", 0), (".consumer_count", 1)):
        (data_dir / name).write_bytes(b"z" * size)
    assert m.cleanup_old_eras(keep_current=False) == 1 + 4 + 2 + 6 + 60
    assert sorted(os.listdir(data_dir)) == [".consumer_count", ".sync_flock", ".transition_era8.tmp",
                                            "my-analysis", "notes", "shuffle_seed.enc.meta.json"]
    assert m.get_manifest() is not None


def test_cleanup_never_deletes_through_a_link(data_dir, tmp_path):
    # Links inside the removed trees go, their targets stay (and are counted);
    # a data tree that is itself a link out ends the cleanup with the
    # removal's error, its target untouched.
    outside = tmp_path / "outside"
    populate(outside, {"sub": [2]})
    (outside / "keep").write_bytes(b"k" * 5)
    m = SyncManager(str(data_dir), URL, token)
    m._manifest = sync.Manifest({"era_id": 7})
    populate(data_dir, {"features/u": [3], "era_3": [4]})
    (data_dir / "features" / "u" / "dir").symlink_to(outside)
    (data_dir / "features" / "file").symlink_to(outside / "keep")
    (data_dir / "era_3" / "dir").symlink_to(outside)
    assert m.cleanup_old_eras(keep_current=False) == 3 + 5 + 4
    assert os.listdir(data_dir) == [] and sorted(os.listdir(outside)) == ["keep", "sub"]
    assert (outside / "keep").read_bytes() == b"k" * 5 and (outside / "sub" / "f0").stat().st_size == 2
    (data_dir / "found_signals").symlink_to(outside)
    with pytest.raises(OSError, match="symbolic link"):
        m.cleanup_old_eras(keep_current=False)
    assert sorted(os.listdir(outside)) == ["keep", "sub"] and (outside / "sub" / "f0").exists()


def test_cleanup_thread(data_dir, caplog, tmp_path):
    m = SyncManager(str(data_dir), URL, token)
    populate(data_dir, {"era_1": [7]})
    caplog.set_level(logging.INFO, "tallowmere.sync")
    m._schedule_cleanup_old_eras(keep_current=True)
    first = m._cleanup_thread
    assert first.name == "tallowmere-sync-cleanup" and first.daemon
    first.join(10)
    assert "Old era cleanup completed: freed 7 bytes" in caplog.text and not (data_dir / "era_1").exists()
    (data_dir / "era_2").symlink_to(tmp_path)  # removal refuses to go through a link
    m._schedule_cleanup_old_eras()
    m._cleanup_thread.join(10)
    record = [r for r in caplog.records if r.getMessage().startswith("Background old-era cleanup failed: ")][0]
    assert record.exc_info is not None
    gate = threading.Event()
    m.cleanup_old_eras = lambda keep_current=True: gate.wait(10) and 0
    m._schedule_cleanup_old_eras()
    running = m._cleanup_thread
    m._schedule_cleanup_old_eras()
    assert m._cleanup_thread is running
    gate.set()
    running.join(10)


# ------------------------------------------------------------------ era callbacks

def test_era_callbacks(data_dir, caplog):
    m = SyncManager(str(data_dir), URL, token)
    seen = []

    class Consumer:
        def __init__(self, name):
            self.name = name

        def on_era(self, event, era):
            seen.append((self.name, event, era))

    a, b = Consumer("a"), Consumer("b")
    m._notify_era_callbacks("kill", 1)
    assert seen == []
    m.register_era_callback(a.on_era)
    m.register_era_callback(a.on_era)

    def failing(event, era):
        raise RuntimeError("callback broke")

    m.register_era_callback(failing)
    m.register_era_callback(b.on_era)
    caplog.set_level(logging.WARNING, "tallowmere.sync")
    m._notify_era_callbacks("restart", 4)
    assert seen == [("a", "restart", 4), ("a", "restart", 4), ("b", "restart", 4)]
    record = caplog.records[0]
    assert record.getMessage().startswith("Era callback failed (") and record.getMessage().endswith(": callback broke")
    assert record.exc_info is not None
    m.unregister_era_callback(Consumer("a").on_era)  # the same method of another object removes nothing
    m.unregister_era_callback(failing)
    m.unregister_era_callback(a.on_era)  # a new binding of the same method removes the first entry
    m.unregister_era_callback(lambda e, i: None)
    seen.clear()
    m._notify_era_callbacks("kill", 5)
    assert seen == [("a", "kill", 5), ("b", "kill", 5)]

    def once(event, era):
        seen.append(("once", event, era))
        m.unregister_era_callback(once)
        m.register_era_callback(late)

    def late(event, era):
        seen.append(("late", event, era))

    m.register_era_callback(once)
    seen.clear()
    m._notify_era_callbacks("kill", 6)
    assert ("late", "kill", 6) not in seen and ("once", "kill", 6) in seen
    seen.clear()
    m._notify_era_callbacks("kill", 7)
    assert ("once", "kill", 7) not in seen and ("late", "kill", 7) in seen


def test_a_callback_whose_comparison_registers_a_callback_is_removed_without_a_hang(data_dir):
    m = SyncManager(str(data_dir), URL, token)
    late = lambda event, era: None  # noqa: E731

    class Consumer:
        def __call__(self, event, era):
            pass

        def __eq__(self, other):
            m.register_era_callback(late)
            return self is other

        __hash__ = object.__hash__

    first, second = Consumer(), Consumer()
    m.register_era_callback(first)
    m.register_era_callback(second)
    worker = threading.Thread(target=m.unregister_era_callback, args=(second,), daemon=True)
    worker.start()
    worker.join(10)
    assert not worker.is_alive(), "the removal waited on its own hold of the callbacks lock"
    assert m._era_callbacks == [first, late]


def test_two_removals_at_once_each_remove_an_entry(data_dir):
    """A consumer registered twice, removed from two threads at once: each
    removal takes one entry, though both compared against the same list."""
    m = SyncManager(str(data_dir), URL, token)
    first_looking, other_done = threading.Event(), threading.Event()

    class Binding:
        # Every binding equals every other, as two bindings of one method do.
        def __call__(self, event, era):
            pass

        def __eq__(self, other):
            if threading.current_thread().name == "slow" and not first_looking.is_set():
                first_looking.set()
                assert other_done.wait(10)
            return isinstance(other, Binding)

        __hash__ = object.__hash__

    m.register_era_callback(Binding())
    m.register_era_callback(Binding())
    slow = threading.Thread(target=m.unregister_era_callback, args=(Binding(),), name="slow", daemon=True)
    slow.start()
    assert first_looking.wait(10)  # it has its copy and compares its first entry
    m.unregister_era_callback(Binding())
    other_done.set()
    slow.join(10)
    assert not slow.is_alive() and m._era_callbacks == []


def test_a_failing_era_callback_whose_text_cannot_be_made_stops_no_other(data_dir, caplog):
    # A bound method's repr is its object's: an object that cannot describe
    # itself (its state torn down) must not keep the later consumers from
    # hearing of the era change.
    m = SyncManager(str(data_dir), URL, token)
    seen = []

    class TornDown:
        def __repr__(self):
            raise RuntimeError("no state to describe")

        def on_era(self, event, era):
            raise RuntimeError("callback broke")

    m.register_era_callback(TornDown().on_era)
    m.register_era_callback(lambda event, era: seen.append((event, era)))
    caplog.set_level(logging.WARNING, "tallowmere.sync")
    m._notify_era_callbacks("kill", 3)
    assert seen == [("kill", 3)]
    (record,) = caplog.records
    assert record.getMessage().startswith("Era callback failed (") and record.getMessage().endswith(": callback broke")


def test_requests_within_the_reuse_window_answer_from_memory(manager, state, era1, monkeypatch):
    manager._running = True
    try:
        versions = lambda: len([r for r in state.requests if r.path == "/data/manifest/version"])  # noqa: E731
        monkeypatch.setattr(sync, "_REQUEST_FOR_SYNC_REUSE_SECONDS", 3600.0)
        listings = []
        listing = type(manager)._get_found_file_paths
        monkeypatch.setattr(type(manager), "_get_found_file_paths", lambda self: listings.append(1) or listing(self))
        first = manager.request_for_sync()
        mark = versions()
        assert manager.request_for_sync() == first and versions() == mark  # nothing asked of the server
        assert len(listings) == 1  # nor the found files resolved and listed again
        manager.request_for_sync().append("not theirs")
        assert manager.request_for_sync() == first
        manager._manifest = copy.copy(manager._manifest)  # a manifest replaced since
        manager.request_for_sync()
        assert versions() == mark + 1
        monkeypatch.setattr(sync, "_REQUEST_FOR_SYNC_REUSE_SECONDS", 0.0)
        manager.request_for_sync()
        manager.request_for_sync()
        assert versions() == mark + 3
    finally:
        manager._running = False


def test_a_listing_that_a_newer_sync_overtook_is_never_answered_from_memory(manager, state, era1, monkeypatch):
    """A leader still listing its found files when a newer requested sync
    begins: its list, of the manifest before, is not what requests within the
    reuse window of the newer sync answer with."""
    gates = {}  # thread name -> (listing reached, may go on)
    manager._running = True
    try:
        monkeypatch.setattr(sync, "_REQUEST_FOR_SYNC_REUSE_SECONDS", 3600.0)
        listing = type(manager)._get_found_file_paths

        def spied(self):
            paths = listing(self) + [threading.current_thread().name]
            gate = gates.get(threading.current_thread().name)
            if gate is not None:
                gate[0].set()
                assert gate[1].wait(10)
            return paths

        monkeypatch.setattr(type(manager), "_get_found_file_paths", spied)
        answers = {}

        def ask():
            answers[threading.current_thread().name] = manager.request_for_sync()

        for name in ("older", "newer"):
            gates[name] = (threading.Event(), threading.Event())
        older = threading.Thread(target=ask, name="older")
        older.start()
        assert gates["older"][0].wait(10)  # its sync done, its list being made
        manager._manifest = copy.copy(manager._manifest)  # a poll's sync replaced the manifest
        newer = threading.Thread(target=ask, name="newer")
        newer.start()
        assert gates["newer"][0].wait(10)  # the newer sync done, its list being made
        gates["older"][1].set()
        older.join(10)
        assert answers["older"][-1] == "older"
        late = manager.request_for_sync()  # within the newer sync's reuse window
        assert late[-1] != "older"
        gates["newer"][1].set()
        newer.join(10)
        assert answers["newer"][-1] == "newer" and manager.request_for_sync()[-1] == "newer"
    finally:
        for _, go_on in gates.values():
            go_on.set()
        manager._running = False
