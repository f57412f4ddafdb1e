"""The receipt journal: names, file format, durable append, reading,
compaction and replay; recording and finalisation of receipts with the flush;
a process killed between the journal and the ledger loses nothing."""

from __future__ import annotations

import json
import logging
import os
import pathlib
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import tallowmere.callbacks as qb_callbacks
import tallowmere.quest_blueprints as qb

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from handle_fixtures import *  # noqa: E402,F401,F403
from handle_fixtures import Receipt, child_env, enqueue, record_eval, reports, rows, run_until_killed  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent


def jdir(h):
    return pathlib.Path(h._receipt_journal_path())


def claimed(h, tracker, **extra):
    """Queue a payload and claim it; the claimed payload."""
    enqueue(tracker, owner=h._submission_owner, **extra)
    p = h._peek_submission_payload()
    assert p and p["_queue_id"]
    return p


# ------------------------------------------------------------------ names and entries


@pytest.mark.parametrize("key, name", [
    (("retry", "", "x"), "retry_____x.json"),
    (("retry", "3", "Köln-Straße.rev"), "retry__3__Köln-Straße.rev.json"),
    (("queue", 42, "abc"), "queue__42__abc.json"),
    (("queue", "7", "x²½Ⅻ٣"), "queue__7__x²½Ⅻ٣.json"),
])
def test_file_names(handle, key, name):
    assert pathlib.Path(handle._receipt_journal_file_path(key)).name == name


def test_sanitised_submission_ids_get_their_digest(handle):
    """Ids that sanitise alike ("sub/7" and "sub_7") keep files of their own."""
    a = pathlib.Path(handle._receipt_journal_file_path(("queue", "42", "sub/7:a b"))).name
    b = pathlib.Path(handle._receipt_journal_file_path(("queue", "42", "sub_7_a_b"))).name
    assert a.startswith("queue__42__sub_7_a_b__") and len(a) == len("queue__42__sub_7_a_b__") + 12 + 5
    assert b == "queue__42__sub_7_a_b.json"
    empty = pathlib.Path(handle._receipt_journal_file_path(("queue", "1", ""))).name
    assert empty.startswith("queue__1_____") and empty != "queue__1___.json"


def test_colliding_ids_both_survive(handle, ledger):
    p = claimed(handle, ledger)
    assert handle._append_receipt_journal(p, Receipt("sub/7"))
    assert handle._append_receipt_journal(p, Receipt("sub_7"))
    ids = sorted(e["submission_id"] for e in handle._read_receipt_journal())
    assert ids == ["sub/7", "sub_7"]


def test_long_submission_ids_are_journalled(handle, ledger):
    # The service chooses the id: a name past the file system's 255 bytes
    # (with the temporary sibling's suffix) could never be written at all.
    p = claimed(handle, ledger)
    ids = ["s" * 300, "s" * 300 + "t", "é" * 200, "sub/" + "日本" * 80]
    keys = [handle._append_receipt_journal(p, Receipt(sid), required=True) for sid in ids]
    names = [pathlib.Path(handle._receipt_journal_file_path(k)).name for k in keys]
    assert len(set(names)) == 4 and all(len(n.encode()) <= 180 and n.startswith("queue__") for n in names)
    assert sorted(e["submission_id"] for e in handle._read_receipt_journal()) == sorted(ids)
    for k in keys:
        handle._rewrite_receipt_journal_without(k)
    assert handle._read_receipt_journal() == []


def test_entry_and_keys(handle):
    p = {"retry_id": 7, "_queue_id": 9, "eval_id": 1}
    e = handle._receipt_journal_entry(p, Receipt("s1"))
    assert list(e) == ["source_kind", "source_id", "submission_id", "payload", "created_at"]
    assert (e["source_kind"], e["source_id"], e["payload"]) == ("retry", 7, p) and e["payload"] is not p
    assert handle._receipt_journal_key(e) == handle._receipt_journal_key_for_payload(p, "s1") == ("retry", "7", "s1")
    q = {"retry_id": None, "_queue_id": 9}
    assert handle._receipt_journal_entry(q, Receipt("s"))["source_kind"] == "queue"
    assert handle._receipt_journal_key_for_payload(q, "s") == ("queue", "9", "s")
    assert handle._receipt_journal_entry({}, Receipt("s")) is None
    assert handle._receipt_journal_key_for_payload({}, "s") is None
    assert handle._receipt_journal_key(None) is None
    assert handle._receipt_journal_key({}) == (None, "None", "None")


def test_file_content_round_trips(handle, ledger):
    p = claimed(handle, ledger, note="é\u2603\U0001F600", weight=1e-07, five=5.0, nested={"b": 1, "a": [1, 2.5]})
    key = handle._append_receipt_journal(p, Receipt("s-1"))
    path = pathlib.Path(handle._receipt_journal_file_path(key))
    raw = path.read_bytes()
    assert raw.endswith(b"\n") and raw.count(b"\n") == 1 and raw.isascii()
    text = raw.decode()
    assert text.index('"created_at"') < text.index('"payload"') < text.index('"source_id"') < \
        text.index('"source_kind"') < text.index('"submission_id"')
    assert '"a": [1, 2.5], "b": 1' in text and '"five": 5.0' in text and "1e-07" in text
    assert "\\ud83d\\ude00" in text
    back = json.loads(text)
    assert back["payload"]["_source_created_at"] == p["_source_created_at"]
    assert back["payload"]["_source_payload_json"] == p["_source_payload_json"]
    assert not [n for n in os.listdir(jdir(handle)) if n.endswith(".tmp")]


def test_relative_data_dir_stays_where_the_search_began(make_handle, ledger, data_dir, tmp_path, monkeypatch):
    """The program changes directory after the search began (a notebook's
    os.chdir): receipts and the fatal event still name the directory of the
    ledger, never one of that name under the new working directory."""
    monkeypatch.chdir(tmp_path)
    h = make_handle(ledger, data_dir="data")
    p = claimed(h, ledger)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    key = h._append_receipt_journal(p, Receipt("s1"), required=True)
    assert pathlib.Path(h._receipt_journal_file_path(key)).parent == pathlib.Path(data_dir, "submission_receipts_pending")
    assert [e["submission_id"] for e in h._read_receipt_journal()] == ["s1"]
    sent = []
    monkeypatch.setattr(qb_callbacks, "emit_event", lambda **kw: sent.append(kw["data_dir"]))
    h._set_fatal_error("X", "y", "z")
    assert sent == [data_dir] and h._data_dir == "data"
    assert os.listdir(elsewhere) == []


class NoStore:
    _conn = None
    _data_dir = None
    _db_path = None


def test_without_a_store_nothing_is_written(make_handle, tmp_path):
    h = make_handle(NoStore(), data_dir=str(tmp_path))
    p = {"_queue_id": 1, "eval_id": 1, "submission_type": "signal", "era_id": 1}
    assert h._append_receipt_journal(p, Receipt("s")) is None
    assert h._append_receipt_journal(p, Receipt("s"), required=True) is None
    assert h._append_receipt_journal_until_durable(p, Receipt("s")) is None
    assert h._replay_receipt_journal() is True
    assert not (tmp_path / "submission_receipts_pending").exists() and h._errors == []


def test_path_unavailable(handle):
    p = {"_queue_id": 1}
    handle._data_dir = ""
    handle._tracker = type("T", (), {"_conn": object(), "_data_dir": "", "_db_path": None})()
    assert handle._append_receipt_journal(p, Receipt("s")) is None and handle._errors == []
    with pytest.raises(RuntimeError, match="^receipt journal path unavailable$"):
        handle._append_receipt_journal(p, Receipt("s"), required=True)


def test_failed_rename_leaves_the_temporary_file(handle, ledger, monkeypatch):
    p = claimed(handle, ledger)

    def refuse(src, dst):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "replace", refuse)
    assert handle._append_receipt_journal(p, Receipt("s")) is None
    names = os.listdir(jdir(handle))
    tid = threading.get_ident()
    assert names == [f"queue__{p['_queue_id']}__s.json.{handle._submission_owner}.{tid}.tmp"]
    assert reports(handle, "receipt_journal_write") and handle._submission_backoff is False


def test_a_journal_directory_the_append_creates_is_synced_into_its_parent(make_handle, ledger, data_dir, monkeypatch):
    """Compaction removes the emptied journal directory, so the next receipt
    creates it again: the receipt is durable only once the new directory's
    name is, that is once its parent (and each parent the append made) is
    synced before the append returns. The parent is synced at every append:
    an earlier attempt may have made the directory and failed its sync."""
    nested = os.path.join(data_dir, "a", "b")
    h = make_handle(ledger, data_dir=nested)
    journal = os.path.join(nested, "submission_receipts_pending")
    real_fsync, synced = os.fsync, []

    def fsync(fd):
        synced.append(os.readlink(f"/proc/self/fd/{fd}"))
        return real_fsync(fd)

    def append(sid):
        synced.clear()
        key = h._append_receipt_journal(claimed(h, ledger), Receipt(sid), required=True)
        return key, [("<entry>" if s.endswith(".tmp") else s) for s in synced]

    monkeypatch.setattr(os, "fsync", fsync)
    k1, seen = append("s1")
    assert seen == [data_dir, os.path.join(data_dir, "a"), nested, "<entry>", journal]
    k2, seen = append("s2")
    assert seen == [nested, "<entry>", journal]
    for key in (k1, k2):
        h._rewrite_receipt_journal_without(key)
    assert not os.path.exists(journal)
    _, seen = append("s3")  # made again after the last compaction removed it
    assert seen == [nested, "<entry>", journal]


def test_a_write_whose_sibling_is_swept_away_is_made_again(handle, ledger, monkeypatch):
    # A sync run removes every "*.tmp" below the data directory, also the
    # journal's sibling between its creation and its rename.
    p = claimed(handle, ledger)
    real_fsync, swept = os.fsync, []

    def fsync(fd):
        real_fsync(fd)
        if not swept:
            for name in os.listdir(jdir(handle)):
                if name.endswith(".tmp"):
                    os.remove(os.path.join(jdir(handle), name))
                    swept.append(name)

    monkeypatch.setattr(os, "fsync", fsync)
    assert handle._append_receipt_journal(p, Receipt("s"), required=True) is not None
    assert swept and os.listdir(jdir(handle)) == [f"queue__{p['_queue_id']}__s.json"]
    assert not reports(handle, "receipt_journal_write")


def test_threads_writing_one_entry_at_once_all_succeed(handle, ledger):
    p = claimed(handle, ledger)
    barrier = threading.Barrier(8)
    keys, failures = [], []

    def write():
        barrier.wait()
        for _ in range(20):
            try:
                keys.append(handle._append_receipt_journal(p, Receipt("s"), required=True))
            except Exception as exc:  # noqa: BLE001 - collected for the assertion
                failures.append(exc)

    threads = [threading.Thread(target=write) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == [] and len(set(keys)) == 1
    names = os.listdir(jdir(handle))
    assert names == [f"queue__{p['_queue_id']}__s.json"]
    with open(os.path.join(jdir(handle), names[0]), encoding="utf-8") as fh:
        assert json.load(fh)["submission_id"] == "s"


APPENDER = textwrap.dedent("""
    import os, sys
    sys.path.insert(0, {here!r})
    from handle_fixtures import child_handle, Receipt, payload_for
    from tallowmere.quest_ledger import SearchTracker
    tracker = SearchTracker({data!r})
    h = child_handle(tracker, {era!r})
    for i in range({n}):
        key = h._append_receipt_journal(payload_for(1, _queue_id={base} + i), Receipt("r%d" % i))
        assert key is not None and os.path.isfile(h._receipt_journal_file_path(key)), h._errors
        h._rewrite_receipt_journal_without(key)
    print("errors", h._errors, flush=True)
""")


def _two_handles_replay(tracker, make_handle):
    """Two fresh handles over the ledger, each replaying what is journalled."""
    first, second = make_handle(tracker), make_handle(tracker)
    for h in (first, second):
        assert h._flush_pending_receipt_finalizations() is True
        assert h._errors == []
    return first, second


def test_appends_beside_another_process_emptying_the_journal_all_land(sqlite_ledger, data_dir, handle_era):
    """Two processes append into one journal directory and compact each entry
    at once, so the directory is emptied, removed and made again under each
    other's appends: every append lands its file and none reports a failure."""
    env = child_env()
    children = [subprocess.Popen([sys.executable, "-c", APPENDER.format(here=str(HERE), data=data_dir,
                                                                        era=str(handle_era.root), n=800, base=base)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
                for base in (0, 100000)]
    for child in children:
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, err
        assert "errors []" in out, out + err
    jd = pathlib.Path(data_dir, "submission_receipts_pending")
    assert not jd.exists() or [n for n in os.listdir(jd) if n.endswith(".json")] == []


@pytest.fixture()
def failing_fsync(monkeypatch):
    """os.fsync failing the first `n[0]` times (forever with None)."""
    real = os.fsync
    left = [None]

    def fsync(fd):
        if left[0] is None or left[0] > 0:
            if left[0] is not None:
                left[0] -= 1
            raise OSError(5, "Input/output error")
        return real(fd)

    monkeypatch.setattr(os, "fsync", fsync)
    return left


def test_durable_append_retries_until_fsync_works(handle, ledger, failing_fsync):
    p = claimed(handle, ledger)
    failing_fsync[0] = 3
    with pytest.raises(OSError):
        handle._append_receipt_journal(p, Receipt("s"), required=True)
    failing_fsync[0] = 3
    import time

    t0 = time.monotonic()
    key = handle._append_receipt_journal_until_durable(p, Receipt("s"))
    assert key == ("queue", str(p["_queue_id"]), "s")
    assert time.monotonic() - t0 >= 1.4  # three reports, each followed by a 0.5 s sleep
    assert len(reports(handle, "receipt_journal_write")) == 3 and handle._submission_backoff
    assert [e["submission_id"] for e in handle._read_receipt_journal()] == ["s"]


@pytest.mark.parametrize("why", ["stop", "degraded", "time"])
def test_durable_append_gives_up(handle, ledger, failing_fsync, monkeypatch, why, caplog):
    p = claimed(handle, ledger)
    if why == "stop":
        handle._stop_event.set()
    elif why == "degraded":
        handle._submission_failures = 9
    else:
        now = [0.0]

        def tick():
            now[0] += 11.0
            return now[0]

        monkeypatch.setattr(qb, "_monotonic_clock", tick)
    with caplog.at_level(logging.ERROR, "tallowmere.quest_blueprints"):
        assert handle._append_receipt_journal_until_durable(p, Receipt("s")) is None
    assert len(reports(handle, "receipt_journal_write")) == {"stop": 1, "degraded": 1, "time": 2}[why]
    assert [r for r in caplog.records if r.getMessage().startswith("Receipt journal append abandoned")]


# ------------------------------------------------------------------ reading and compaction


def write_entry(h, name, doc):
    d = jdir(h)
    d.mkdir(exist_ok=True)
    (d / name).write_text(doc if isinstance(doc, str) else json.dumps(doc), encoding="utf-8")


def test_reading_skips_and_sets_aside(handle):
    assert handle._read_receipt_journal() == []
    write_entry(handle, "b.json", {"submission_id": "b"})
    write_entry(handle, "a.json", {"submission_id": "a"})
    write_entry(handle, "c.json", "[1, 2]")
    write_entry(handle, "d.json", "{not json")
    write_entry(handle, "x.json.owner.tmp", {"submission_id": "t"})
    (jdir(handle) / "e.json").write_bytes(b'{"submission_id": "\xff"}')
    assert [e["submission_id"] for e in handle._read_receipt_journal()] == ["a", "b"]
    assert len(reports(handle, "receipt_journal_decode")) == 2 and not handle._submission_backoff
    left = sorted(os.listdir(jdir(handle)))
    assert left == ["a.json", "b.json", "c.json", "d.json.corrupt", "e.json.corrupt", "x.json.owner.tmp"]
    handle._read_receipt_journal()
    assert len(reports(handle, "receipt_journal_decode")) == 2  # reported once


def test_an_entry_name_that_is_no_regular_file_never_blocks_the_flush(handle, ledger):
    """Opening a FIFO blocks until a writer comes: the flush, and the ledger
    write lock it holds, would wait for good."""
    p = claimed(handle, ledger)
    handle._append_receipt_journal(p, Receipt("live"))
    fifo = jdir(handle) / "queue__0__fifo.json"
    os.mkfifo(fifo)
    done = []
    t = threading.Thread(target=lambda: done.append(handle._flush_pending_receipt_finalizations()), daemon=True)
    t.start()
    t.join(10)
    blocked = t.is_alive()
    if blocked:  # let the blocked open go, so the thread ends
        os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        t.join(10)
    assert not blocked and done == [True]
    assert rows(ledger, "SELECT submission_id FROM submission_status") == [("live",)]
    assert os.listdir(jdir(handle)) == ["queue__0__fifo.json.corrupt"]
    assert len(reports(handle, "receipt_journal_decode")) == 1


def test_a_symlink_loop_under_an_entry_name_never_degrades_the_submissions(handle, ledger):
    """A loop fails every reading; kept in place, its failures (one a flush)
    degraded the search's submissions after ten flushes."""
    p = claimed(handle, ledger)
    handle._append_receipt_journal(p, Receipt("live"))
    os.symlink("loop.json", jdir(handle) / "loop.json")
    assert [handle._flush_pending_receipt_finalizations() for _ in range(12)] == [True] * 12
    assert not handle._submission_degraded
    assert rows(ledger, "SELECT submission_id FROM submission_status") == [("live",)]
    assert os.listdir(jdir(handle)) == ["loop.json.corrupt"]
    assert os.path.islink(jdir(handle) / "loop.json.corrupt")
    assert len(reports(handle, "receipt_journal_decode")) == 1


def test_an_entry_nested_past_the_json_parser_depth_never_degrades_the_submissions(handle, ledger):
    """Nesting the parser cannot follow is damaged content (a RecursionError,
    no ValueError): kept in place, its failures degraded the submissions."""
    p = claimed(handle, ledger)
    handle._append_receipt_journal(p, Receipt("live"))
    write_entry(handle, "deep.json", "[" * 200_000 + "]" * 200_000)
    assert [handle._flush_pending_receipt_finalizations() for _ in range(12)] == [True] * 12
    assert not handle._submission_degraded
    assert rows(ledger, "SELECT submission_id FROM submission_status") == [("live",)]
    assert os.listdir(jdir(handle)) == ["deep.json.corrupt"]
    assert len(reports(handle, "receipt_journal_decode")) == 1


def test_an_oversized_entry_file_is_set_aside_unread(handle, ledger, monkeypatch):
    """A file far past any entry's size (sparse here, so no disk is used)
    would be read whole into memory at every flush."""
    p = claimed(handle, ledger)
    handle._append_receipt_journal(p, Receipt("live"))
    huge = jdir(handle) / "queue__0__huge.json"
    with open(huge, "wb") as f:
        f.truncate(64 * 1024 * 1024 + 1)
    opened, real_open = [], open

    def opening(path, *a, **kw):
        opened.append(os.path.basename(str(path)))
        return real_open(path, *a, **kw)

    monkeypatch.setattr("builtins.open", opening)
    assert handle._flush_pending_receipt_finalizations() is True
    monkeypatch.undo()
    assert "queue__0__huge.json" not in opened
    assert rows(ledger, "SELECT submission_id FROM submission_status") == [("live",)]
    assert os.listdir(jdir(handle)) == ["queue__0__huge.json.corrupt"]
    assert len(reports(handle, "receipt_journal_decode")) == 1


def test_an_entry_is_read_by_its_size_not_by_the_bound(handle, monkeypatch):
    """A read of n bytes allocates n at once: asking each entry for the bound
    cost 64 MiB an entry at every flush."""
    write_entry(handle, "a.json", {"submission_id": "a"})
    size = (jdir(handle) / "a.json").stat().st_size
    asked, real_open = [], open

    class Counting:
        def __init__(self, f):
            self._f = f

        def read(self, n=-1):
            asked.append(n)
            return self._f.read(n)

        def __getattr__(self, name):
            return getattr(self._f, name)

    monkeypatch.setattr("builtins.open", lambda *a, **kw: Counting(real_open(*a, **kw)))
    assert [e["submission_id"] for e in handle._read_receipt_journal()] == ["a"]
    monkeypatch.undo()
    assert asked and all(0 <= n <= size + 1 for n in asked)


def test_a_fifo_put_under_a_checked_name_never_blocks_the_reading(handle, monkeypatch):
    """The name is checked before it is opened: a FIFO that takes the name in
    between must not block the opening either."""
    write_entry(handle, "a.json", {"submission_id": "a"})
    fifo = jdir(handle) / "b.json"
    os.mkfifo(fifo)
    real_stat = os.stat

    def stat(path, *a, **kw):  # the FIFO arrives just after the check
        return real_stat(jdir(handle) / "a.json") if str(path) == str(fifo) else real_stat(path, *a, **kw)

    monkeypatch.setattr(os, "stat", stat)
    got = []
    t = threading.Thread(target=lambda: got.append(handle._read_receipt_journal()), daemon=True)
    t.start()
    t.join(10)
    blocked = t.is_alive()
    if blocked:
        os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        t.join(10)
    monkeypatch.undo()
    assert not blocked and [e["submission_id"] for e in got[0]] == ["a"]
    assert sorted(os.listdir(jdir(handle))) == ["a.json", "b.json.corrupt"]


@pytest.mark.parametrize("gone", ["directory", "file"])
def test_reading_while_a_compaction_removes_entries(handle, monkeypatch, gone):
    """The recording thread compacts outside the write lock: an entry (or the
    emptied directory) that goes between the listing and the read is done,
    neither an error nor damage."""
    write_entry(handle, "a.json", {"submission_id": "a"})
    write_entry(handle, "b.json", {"submission_id": "b"})
    listdir, real_open = os.listdir, open

    def listing(path):
        names = listdir(path)
        if gone == "directory":
            for n in names:
                os.remove(os.path.join(path, n))
            os.rmdir(path)
            raise FileNotFoundError(2, "No such file or directory", path)
        return names

    def opening(path, *a, **kw):
        if str(path).endswith("a.json"):
            os.remove(path)
        return real_open(path, *a, **kw)

    monkeypatch.setattr(os, "listdir", listing)
    monkeypatch.setattr("builtins.open", opening)
    got = [e["submission_id"] for e in handle._read_receipt_journal()]
    monkeypatch.undo()
    assert got == ([] if gone == "directory" else ["b"]) and handle._errors == []
    assert gone == "directory" or sorted(os.listdir(jdir(handle))) == ["b.json"]


@pytest.mark.parametrize("error", [OSError(24, "Too many open files"), OSError(5, "Input/output error")])
def test_a_file_that_fails_to_open_keeps_its_receipt(handle, ledger, monkeypatch, error):
    """Only content that does not decode is damage: a receipt whose file could
    not be opened for a moment is recorded by the next replay."""
    p = claimed(handle, ledger)
    handle._append_receipt_journal(p, Receipt("kept"))
    real_open = open

    def opening(path, *a, **kw):
        if str(path).endswith(".json"):
            raise error
        return real_open(path, *a, **kw)

    monkeypatch.setattr("builtins.open", opening)
    assert handle._read_receipt_journal() == []
    monkeypatch.undo()
    assert len(reports(handle, "receipt_journal_decode")) == 1
    assert os.listdir(jdir(handle)) == [f"queue__{p['_queue_id']}__kept.json"]
    assert handle._flush_pending_receipt_finalizations() is True
    assert rows(ledger, "SELECT submission_id FROM submission_status") == [("kept",)]
    assert not jdir(handle).exists()


def test_compaction(handle, ledger):
    p = claimed(handle, ledger)
    k1 = handle._append_receipt_journal(p, Receipt("one"))
    k2 = handle._append_receipt_journal(p, Receipt("two"))
    handle._rewrite_receipt_journal_without(k1)
    assert os.listdir(jdir(handle)) == [pathlib.Path(handle._receipt_journal_file_path(k2)).name]
    handle._rewrite_receipt_journal_without(k1)  # already gone: nothing reported
    handle._rewrite_receipt_journal_without(None)
    handle._rewrite_receipt_journal_without(k2)
    assert not jdir(handle).exists() and handle._errors == []
    assert handle._append_receipt_journal(p, Receipt("three"))  # the directory comes back


# ------------------------------------------------------------------ recording and finalisation


def test_recording_in_one_transaction(handle, ledger):
    p = claimed(handle, ledger)
    handle._record_submission_and_delete_queue(p, Receipt("acc-1"))
    assert rows(ledger, "SELECT submission_id, status, pool_id, signal_pool_id, sim_id FROM submission_status") == [
        ("acc-1", "pending", "core", None, f"search-signal-{p['eval_id']}")]
    assert rows(ledger, "SELECT submitted FROM signal_evaluations WHERE eval_id=?", (p["eval_id"],)) == [(1,)]
    assert rows(ledger, "SELECT COUNT(*) FROM submission_queue") == [(0,)]


def test_recording_refused_rolls_back(handle, ledger, make_handle):
    p = claimed(handle, ledger)
    other = make_handle(ledger)
    ledger._conn.execute("UPDATE submission_queue SET in_flight_owner=?", (other._submission_owner,))
    ledger._conn.commit()
    with pytest.raises(RuntimeError, match="^claimed submission row was not deleted$"):
        handle._record_submission_and_delete_queue(p, Receipt("acc-1"))
    missing = dict(p, eval_id=999999)
    with pytest.raises(ValueError, match="^eval_id=999999 not found in signal_evaluations$"):
        other._record_submission_and_delete_queue(missing, Receipt("acc-2"))
    assert rows(ledger, "SELECT COUNT(*) FROM submission_status") == [(0,)]
    assert rows(ledger, "SELECT submitted FROM signal_evaluations") == [(0,)]
    assert rows(ledger, "SELECT COUNT(*) FROM submission_queue") == [(1,)]


@pytest.mark.parametrize("source", ["queue", "retry"])
def test_an_acceptance_whose_row_the_era_advance_purged_is_recorded(handle, ledger, source):
    if source == "queue":
        p = claimed(handle, ledger)
    else:
        eval_id = record_eval(ledger)
        ledger.enqueue_retry(eval_id, "signal", qb._serialize_submission_payload(
            {"eval_id": eval_id, "submission_type": "signal", "era_id": 1, "pool_id": "core"}), 1, "http_401")
        p = handle._peek_retry_payload()
    ledger.handle_era_transition(2, 1)  # while the request is out
    handle._handle_submission_success(p, Receipt("acc-1"))
    assert rows(ledger, "SELECT submission_id, status, era_id FROM submission_status") == [("acc-1", "pending", 1)]
    assert rows(ledger, "SELECT submitted FROM signal_evaluations WHERE eval_id=?", (p["eval_id"],)) == [(1,)]
    assert list(handle._pending_submissions) == ["acc-1"] and not handle._pending_receipts_by_queue_id
    # The new era's submissions are still handed out.
    later, _ = enqueue(ledger, era_id=2)
    ledger._conn.execute("UPDATE submission_queue SET era_id=2")
    ledger._conn.commit()
    assert handle._dequeue_submission_payload()["_queue_id"] == later
    assert reports(handle, "record_submission") == []


def test_a_recording_commits_synced_on_the_sqlite_ledger(make_handle, sqlite_ledger):
    """The ledger commits with synchronous=NORMAL, which a power loss may take
    back; the journal entry goes, durably, right after the recording's commit.
    So that commit, live or replayed, is made at FULL, and the connection's own
    level is set back afterwards, also after a recording that was refused."""
    h = make_handle(sqlite_ledger)
    real = sqlite_ledger._conn

    def level():
        return real.execute("PRAGMA synchronous").fetchone()[0]

    at_commit, recording = [], []  # the level at each COMMIT of a recording

    class Conn:
        def __getattr__(self, name):
            return getattr(real, name)

        def execute(self, sql, *params):
            if sql.startswith("INSERT INTO submission_status"):
                recording.append(True)
            elif sql == "COMMIT" and recording:
                at_commit.append(level())
                recording.clear()
            return real.execute(sql, *params)

    sqlite_ledger._conn = Conn()
    assert level() == 1
    h._handle_submission_success(claimed(h, sqlite_ledger), Receipt("live"))
    h._append_receipt_journal(claimed(h, sqlite_ledger), Receipt("replayed"))
    assert h._flush_pending_receipt_finalizations() is True
    refused = claimed(h, sqlite_ledger)
    real.execute("UPDATE submission_queue SET in_flight_owner='other'")
    real.commit()
    with pytest.raises(RuntimeError, match="^claimed submission row was not deleted$"):
        h._record_submission_and_delete_queue(refused, Receipt("refused"))
    assert at_commit == [2, 2] and level() == 1
    assert rows(sqlite_ledger, "SELECT submission_id FROM submission_status ORDER BY status_id") == [
        ("live",), ("replayed",)]


def test_recording_without_a_claimed_row(handle, ledger):
    eval_id = record_eval(ledger)
    handle._record_submission_and_delete_queue({"eval_id": eval_id, "submission_type": "signal", "era_id": 1,
                                                "pool_id": "core", "sim_id": ""}, Receipt("plain"))
    assert rows(ledger, "SELECT pool_id, signal_pool_id, sim_id FROM submission_status") == [
        ("core", "core", f"search-signal-{eval_id}")]
    assert rows(ledger, "SELECT submitted FROM signal_evaluations") == [(0,)]


def test_sqlite_rollback_failure_is_logged(make_handle, sqlite_ledger, caplog):
    handle = make_handle(sqlite_ledger)
    p = claimed(handle, sqlite_ledger)
    real = sqlite_ledger._conn

    class Conn:
        def __getattr__(self, name):
            return getattr(real, name)

        def execute(self, sql, params=()):
            if sql == "ROLLBACK":
                real.execute("ROLLBACK")
                return real.execute("ROLLBACK")  # no transaction left: fails
            return real.execute(sql, params)

    handle._tracker._conn = Conn()
    try:
        with caplog.at_level(logging.WARNING, "tallowmere.quest_blueprints"):
            with pytest.raises(ValueError, match="not found in signal_evaluations"):
                handle._record_submission_and_delete_queue(dict(p, eval_id=424242), Receipt("x"))
    finally:
        handle._tracker._conn = real
    assert [r for r in caplog.records if r.getMessage().startswith("ROLLBACK failed during submission commit: ")]


def test_finalisation_milestones(handle, monkeypatch):
    fired = []
    monkeypatch.setattr(qb, "_safe_update_nudge", lambda trigger, **kw: fired.append((trigger, kw)))
    handle._submission_backoff = True
    handle._submission_backoff_seconds = 80.0
    handle._submission_failures = 4
    p = {"eval_id": 5, "submission_type": "signal", "era_id": 1}
    for i in range(101):
        handle._finalize_persisted_receipt(p, f"s{i % 2}")
    assert [t for t, _ in fired] == ["first_signal", "10_signals", "strategy_unlock"] and fired[0][1] == {}
    assert handle._total_found == 101 and len(handle._pending_submissions) == 2
    assert handle._pending_submissions["s0"] == {"submission_id": "s0", "submission_type": "signal", "eval_id": 5,
                                                 "era_id": 1, "sim_id": "search-signal-5"}
    assert (handle._submission_backoff, handle._submission_backoff_seconds, handle._submission_failures) == (
        False, 5.0, 0)


def test_the_found_count_goes_past_the_largest_c_count(handle, monkeypatch):
    # One more than 2**63 - 1 is 2**63, as a Python count has it: not a
    # wrapped negative count, and no milestone fires again on the way.
    fired = []
    monkeypatch.setattr(qb, "_safe_update_nudge", lambda trigger, **kw: fired.append(trigger))
    handle._total_found = 2**63 - 1
    handle._finalize_persisted_receipt({"eval_id": 5, "submission_type": "signal", "era_id": 1}, "s0")
    assert handle._total_found == 2**63 and fired == []


def claim_rows(h, tracker, n):
    """n queued rows, all claimed by the handle; their claimed payloads (as the claim gives them)."""
    for _ in range(n):
        enqueue(tracker, owner=h._submission_owner)
    assert h._ensure_submission_claim_columns()
    tracker._conn.execute("UPDATE submission_queue SET in_flight_owner=?, in_flight_at=?",
                          (h._submission_owner, qb._wall_clock()))
    tracker._conn.commit()
    out = []
    for qid, text, created in rows(tracker, "SELECT queue_id, payload_json, created_at FROM submission_queue "
                                            "ORDER BY queue_id"):
        out.append(dict(json.loads(text), _queue_id=qid, _source_created_at=created, _source_payload_json=text))
    return out


def test_flush_records_pending_receipts_in_order(handle, ledger):
    p1, p2, p3 = claim_rows(handle, ledger, 3)
    # Another handle holds p2's row now: its recording fails. (A missing
    # evaluation no longer does: such an acceptance is recorded without it.)
    ledger._conn.execute("UPDATE submission_queue SET in_flight_owner='other' WHERE queue_id=?", (p2["_queue_id"],))
    ledger._conn.commit()
    for payload, sid in ((p1, "a"), (p2, "b"), (p3, "c")):
        handle._append_receipt_journal(payload, Receipt(sid))
        handle._pending_receipts_by_queue_id[("queue", payload["_queue_id"])] = (payload, Receipt(sid))
    assert handle._flush_pending_receipt_finalizations() is False
    assert list(handle._pending_receipts_by_queue_id) == [("queue", p2["_queue_id"]), ("queue", p3["_queue_id"])]
    assert rows(ledger, "SELECT submission_id FROM submission_status") == [("a",)]
    assert len(reports(handle, "record_submission")) == 1 and handle._submission_backoff
    assert sorted(e["submission_id"] for e in handle._read_receipt_journal()) == ["b", "c"]
    assert "a" in handle._pending_submissions and "c" not in handle._pending_submissions


def recorded_meanwhile(make_handle, ledger, how):
    """Handle a, and its claimed payload whose submission id "S" reaches the
    ledger before a records it: another handle took the row over after its
    lease, sent the same payload (same key, same id) and recorded it first;
    or another search on the data directory replayed the journal entry
    between its writing and its recording; or another row of this handle was
    sent under the same key (two rows of one content: a template's graph
    evaluated again in the same time)."""
    a, b = make_handle(ledger), make_handle(ledger)
    if how == "replayed elsewhere":
        enqueue(ledger, owner=a._submission_owner)
        p = a._peek_submission_payload()
        append = a._append_receipt_journal

        def append_then_replay(payload, receipt, required=False):
            key = append(payload, receipt, required=required)
            assert b._flush_pending_receipt_finalizations() is True
            return key

        a._append_receipt_journal = append_then_replay
    elif how == "row taken over":
        enqueue(ledger, owner=a._submission_owner)
        p = a._peek_submission_payload()
        ledger._conn.execute("UPDATE submission_queue SET in_flight_at=in_flight_at-?",
                             (qb.SUBMISSION_QUEUE_LEASE_SECONDS + 1,))
        ledger._conn.commit()
        taken = b._peek_submission_payload()
        assert taken["_queue_id"] == p["_queue_id"]
        b._handle_submission_success(taken, Receipt("S"))
    else:
        enqueue(ledger, owner=a._submission_owner)
        enqueue(ledger, owner=a._submission_owner)
        a._handle_submission_success(a._peek_submission_payload(), Receipt("S"))
        p = a._peek_submission_payload()
    return a, p


HOWS = ["row taken over", "replayed elsewhere", "same key"]


@pytest.mark.parametrize("how", HOWS)
def test_a_receipt_recorded_meanwhile_is_done_without_an_error(make_handle, ledger, how):
    """Recording it again can never succeed; its outcome is in the ledger.
    Reported, it counted as a crash and opened a back-off that held up every
    later submission of the search (a search of a finite template, whose
    graphs come again, had it whenever two evaluations took the same time)."""
    a, p = recorded_meanwhile(make_handle, ledger, how)
    found, crashes = a._total_found, a._crash_count
    a._handle_submission_success(p, Receipt("S"))
    vars(a).pop("_append_receipt_journal", None)
    assert reports(a, "record_submission") == [] and a._crash_count == crashes
    assert a._pending_receipts_by_queue_id == {} and not a._submission_backoff
    assert not jdir(a).exists() and a._total_found == found
    assert rows(ledger, "SELECT submission_id FROM submission_status") == [("S",)]
    assert rows(ledger, "SELECT COUNT(*) FROM submission_queue WHERE queue_id=?", (p["_queue_id"],)) == [(0,)]
    next_qid, _ = enqueue(ledger, owner=a._submission_owner)  # the search's next submission
    assert a._dequeue_submission_payload()["_queue_id"] == next_qid


@pytest.mark.parametrize("how", HOWS)
def test_a_pending_receipt_recorded_meanwhile_leaves_the_flush(make_handle, ledger, how):
    """The ledger could not be asked when the recording failed, so the
    receipt stays pending: the flush finds it recorded, and it must hold up
    neither every later flush nor the queue behind it."""
    a, p = recorded_meanwhile(make_handle, ledger, how)
    found = a._total_found
    lookups = []

    def unanswered_once(submission_id):
        lookups.append(submission_id)
        if len(lookups) == 1:
            raise sqlite3.OperationalError("disk I/O error")
        return type(a)._submission_status_exists(a, submission_id)

    a._submission_status_exists = unanswered_once
    a._handle_submission_success(p, Receipt("S"))
    vars(a).pop("_append_receipt_journal", None)
    assert list(a._pending_receipts_by_queue_id) == [("queue", p["_queue_id"])]
    assert len(reports(a, "record_submission")) == 1
    next_qid, _ = enqueue(ledger, owner=a._submission_owner)  # the search's next submission
    assert a._flush_pending_receipt_finalizations() is True
    assert a._pending_receipts_by_queue_id == {} and not jdir(a).exists()
    assert len(reports(a, "record_submission")) == 1 and a._total_found == found
    assert rows(ledger, "SELECT submission_id FROM submission_status") == [("S",)]
    assert a._dequeue_submission_payload()["_queue_id"] == next_qid
    assert lookups[:2] == ["S", "S"]


def test_flush_with_nothing_pending_runs_the_replay(handle, ledger):
    p = claimed(handle, ledger)
    handle._append_receipt_journal(p, Receipt("only-journal"))
    assert handle._flush_pending_receipt_finalizations() is True
    assert rows(ledger, "SELECT submission_id FROM submission_status") == [("only-journal",)]


def test_flush_during_a_replacement_abort(handle, ledger):
    p = claimed(handle, ledger)
    handle._append_receipt_journal(p, Receipt("z"))
    handle._pending_receipts_by_queue_id[("queue", p["_queue_id"])] = (p, Receipt("z"))
    handle._replacement_abort_event.set()
    assert handle._flush_pending_receipt_finalizations() is True
    assert handle._pending_receipts_by_queue_id == {}
    assert [e["submission_id"] for e in handle._read_receipt_journal()] == ["z"]
    assert rows(ledger, "SELECT COUNT(*) FROM submission_status") == [(0,)]


def test_a_flush_while_the_receipt_is_journalled_leaves_it_to_its_thread(handle, ledger, monkeypatch):
    """The submission thread journals an accepted receipt before it takes the
    write lock; a flush of another thread in that window (the polling
    thread's) must not record it too, or the thread's own recording fails on
    the submission id, and with it every later flush."""
    p = claimed(handle, ledger)
    append = handle._append_receipt_journal
    flushed = []

    def append_then_flush(payload, receipt, required=False):
        key = append(payload, receipt, required=required)
        t = threading.Thread(target=lambda: flushed.append(handle._flush_pending_receipt_finalizations()))
        t.start()
        t.join()
        return key

    monkeypatch.setattr(handle, "_append_receipt_journal", append_then_flush)
    handle._handle_submission_success(p, Receipt("acc-1"))
    assert flushed == [True] and handle._errors == []
    assert rows(ledger, "SELECT submission_id FROM submission_status") == [("acc-1",)]
    assert handle._total_found == 1 and handle._pending_receipts_by_queue_id == {}
    assert handle._receipts_in_flight == set() and not jdir(handle).exists()
    assert handle._flush_pending_receipt_finalizations() is True and handle._errors == []


# ------------------------------------------------------------------ replay


def test_replay_deals_with_every_kind_of_entry(handle, ledger):
    live = claimed(handle, ledger)
    assert handle._append_receipt_journal(live, Receipt("live"))
    handle._append_receipt_journal(dict(live), Receipt("again"))
    stale = dict(live, _queue_id=987654)
    handle._append_receipt_journal(stale, Receipt("stale"))
    write_entry(handle, "queue__1__nosub.json", {"source_kind": "queue", "source_id": 1, "payload": {}})
    write_entry(handle, "weird__1__k.json", {"source_kind": "elsewhere", "source_id": 1, "submission_id": "k",
                                             "payload": {}})
    assert handle._flush_pending_receipt_finalizations() is True
    statuses = rows(ledger, "SELECT submission_id FROM submission_status")
    assert len(statuses) == 1 and statuses[0][0] in ("again", "live")  # recorded once
    assert handle._errors.count(
        "submission receipt journal source row missing or mismatched; dropping stale entry") == 2
    assert not jdir(handle).exists()
    assert handle._total_found == 1


@pytest.mark.parametrize("fields", [
    {"submission_id": ["sub", 7]},
    {"submission_id": {"id": "sub"}},
    {"source_id": [1]},
    {"source_id": 2**64},  # no row has it, and SQLite cannot even bind it
    {"submission_id": 2**64},
    {"submission_id": "sub\ud800"},  # a lone surrogate no database binds
    {"source_id": "1\udc80"},
    {"payload": {"eval_id": 1, "era_id": 1}},  # no submission_type for the source check
])
def test_an_entry_no_receipt_can_hold_is_set_aside_and_submissions_go_on(handle, ledger, fields):
    live = claimed(handle, ledger)
    entry = {"created_at": 0, "payload": dict(live), "source_id": 1, "source_kind": "queue", "submission_id": "bad"}
    write_entry(handle, "queue__0__bad.json", {**entry, **fields})  # replayed before the live entry
    assert handle._append_receipt_journal(live, Receipt("live"))
    for _ in range(2):
        assert handle._flush_pending_receipt_finalizations() is True
        assert rows(ledger, "SELECT submission_id FROM submission_status") == [("live",)]
        assert os.listdir(jdir(handle)) == ["queue__0__bad.json.corrupt"]
        assert len(reports(handle, "receipt_journal_decode")) == 1  # reported once
    assert handle._total_found == 1


def test_replay_of_a_misnamed_file_compacts_it(handle, ledger):
    p = claimed(handle, ledger)
    key = handle._append_receipt_journal(p, Receipt("m"))
    src = pathlib.Path(handle._receipt_journal_file_path(key))
    src.rename(src.with_name("renamed-by-hand.json"))
    assert handle._replay_receipt_journal() is True
    assert rows(ledger, "SELECT submission_id FROM submission_status") == [("m",)]
    assert not jdir(handle).exists()


def test_a_numeric_submission_id_is_replayed_once_on_either_database(handle, ledger):
    # A service answering {"submission_id": 777} gives an int receipt id; the
    # ledger keeps its text. PostgreSQL refused "text = integer" in the status
    # lookup, so the entry failed every flush and held up every submission.
    p = claimed(handle, ledger)
    assert handle._append_receipt_journal(p, Receipt(777))
    assert handle._flush_pending_receipt_finalizations() is True
    assert handle._submission_status_exists(777) is True
    assert rows(ledger, "SELECT submission_id FROM submission_status") == [("777",)]
    assert handle._errors == [] and not jdir(handle).exists()
    assert handle._append_receipt_journal(dict(p), Receipt(777))  # the same acceptance, journalled again
    assert handle._flush_pending_receipt_finalizations() is True
    assert rows(ledger, "SELECT COUNT(*) FROM submission_status") == [(1,)]
    assert handle._total_found == 1 and handle._errors == []


def test_an_acceptance_whose_evaluation_was_deleted_is_recorded_and_submissions_go_on(make_handle, ledger,
                                                                                     monkeypatch):
    # The evaluation row went while the request was out (another process's
    # evaluation delete): the transaction's mark is refused for good, which
    # failed every flush and, through the journal, every replay of every later
    # search, and none of them ever handed out a submission again.
    live, crashed = make_handle(ledger), make_handle(ledger)
    p = claimed(live, ledger)
    q = claimed(crashed, ledger)
    later_qid, later = enqueue(ledger)
    assert crashed._append_receipt_journal(q, Receipt("journalled-only"))  # its process died here
    assert ledger.delete_evaluations(keep_last=1).signal_rows_deleted == 2  # those of p and q
    monkeypatch.setattr(live, "_replay_receipt_journal", lambda: True)  # the live receipt first
    live._handle_submission_success(p, Receipt("live"))
    assert reports(live, "record_submission")  # the live recording is refused, as before
    monkeypatch.undo()
    assert live._flush_pending_receipt_finalizations() is True
    assert rows(ledger, "SELECT submission_id, status, eval_id FROM submission_status ORDER BY submission_id") == [
        ("journalled-only", "pending", q["eval_id"]), ("live", "pending", p["eval_id"])]
    assert live._pending_receipts_by_queue_id == {} and not jdir(live).exists()
    assert live._total_found == 2 and set(live._pending_submissions) == {"live", "journalled-only"}
    # The live claim's row went with it; the dead handle's row goes when its lease is up.
    assert rows(ledger, "SELECT queue_id FROM submission_queue ORDER BY queue_id") == [(q["_queue_id"],),
                                                                                      (later_qid,)]
    assert live._dequeue_submission_payload()["_queue_id"] == later_qid
    now = time.time() + 301.0
    monkeypatch.setattr(qb, "_wall_clock", lambda: now)
    assert live._peek_submission_payload() == {}  # the dead handle's orphan, dropped
    assert rows(ledger, "SELECT queue_id FROM submission_queue") == [(later_qid,)]
    assert rows(ledger, "SELECT COUNT(*) FROM submission_status") == [(2,)]


def test_replay_source_check(handle, ledger):
    p = claimed(handle, ledger)
    assert handle._journal_source_still_matches(dict(p, era_id="1")) is True
    assert handle._journal_source_still_matches(dict(p, _source_payload_json=p["_source_payload_json"] + " ")) is False
    assert handle._journal_source_still_matches(dict(p, _source_created_at=p["_source_created_at"] + 1)) is False
    bare = {k: v for k, v in p.items() if k not in ("_source_payload_json", "_source_created_at")}
    assert handle._journal_source_still_matches(bare) is True
    assert handle._journal_source_still_matches(dict(p, retry_id=1)) is False  # the retry row decides
    assert handle._journal_source_still_matches({"eval_id": 1}) is False
    with pytest.raises(KeyError):
        handle._journal_source_still_matches({"_queue_id": p["_queue_id"]})


def test_replay_stops_at_a_failing_entry(handle, ledger, monkeypatch):
    p = claimed(handle, ledger)
    handle._append_receipt_journal(p, Receipt("first"))
    handle._append_receipt_journal(dict(p), Receipt("second"))
    # Passed as matching, the second finds its row deleted by the first's recording.
    monkeypatch.setattr(handle, "_journal_source_still_matches", lambda payload: True)
    assert handle._replay_receipt_journal() is False
    assert rows(ledger, "SELECT submission_id FROM submission_status") == [("first",)]
    assert [e["submission_id"] for e in handle._read_receipt_journal()] == ["second"]
    assert len(reports(handle, "receipt_journal_replay")) == 1


# ------------------------------------------------------------------ crash between journal and ledger

CHILD = textwrap.dedent("""
    import os, signal, sys
    sys.path.insert(0, {here!r})
    from handle_fixtures import child_handle, Receipt, enqueue
    from tallowmere.quest_ledger import SearchTracker
    tracker = SearchTracker({data!r})
    h = child_handle(tracker, {era!r})
    enqueue(tracker, owner=h._submission_owner)
    p = h._peek_submission_payload()
    h._append_receipt_journal_until_durable(p, Receipt("accepted-1"))
    print("journalled", flush=True)
    os.kill(os.getpid(), signal.SIGKILL)
""")


def test_killed_after_the_journal_records_once(ledger_backend, data_dir, make_handle, handle_era):
    from tallowmere.quest_ledger import SearchTracker

    env = child_env()
    child = run_until_killed(CHILD.format(here=str(HERE), data=data_dir, era=str(handle_era.root)), env)
    assert "journalled" in child.stdout
    tracker = SearchTracker(data_dir)
    try:
        assert rows(tracker, "SELECT COUNT(*) FROM submission_status") == [(0,)]
        first = make_handle(tracker)
        assert first._flush_pending_receipt_finalizations() is True
        second = make_handle(tracker)
        assert second._flush_pending_receipt_finalizations() is True
        assert rows(tracker, "SELECT submission_id, status FROM submission_status") == [("accepted-1", "pending")]
        assert rows(tracker, "SELECT COUNT(*) FROM submission_queue") == [(0,)]
        assert rows(tracker, "SELECT submitted FROM signal_evaluations") == [(1,)]
        assert not pathlib.Path(data_dir, "submission_receipts_pending").exists()
        assert first._total_found == 1 and second._total_found == 0
    finally:
        tracker.close()


# A child killed at one instant of the live path: in the append (the entry
# written to its temporary sibling, not yet renamed), inside the recording
# transaction (before its COMMIT), after the COMMIT (the entry not yet
# removed), and in the compaction (the file removed, the directory not yet
# synced). What the journal promises: a receipt that was journalled reaches
# the ledger exactly once, and no leftover of the child holds up a later search.
KILLED_AT = textwrap.dedent("""
    import sys
    sys.path.insert(0, {here!r})
    from handle_fixtures import child_handle, kill_in_live_path, Receipt, enqueue
    from tallowmere.quest_ledger import SearchTracker
    tracker = SearchTracker({data!r})
    h = child_handle(tracker, {era!r})
    enqueue(tracker, owner=h._submission_owner)
    p = h._peek_submission_payload()
    kill_in_live_path(tracker, {at!r})
    h._handle_submission_success(p, Receipt("accepted-1"))
    print("survived", flush=True)
""")


@pytest.mark.parametrize("at", ["append", "transaction", "committed", "compaction"])
def test_killed_inside_the_live_path_leaves_one_record_or_a_claimable_row(ledger_backend, data_dir, make_handle,
                                                                          handle_era, at):
    from tallowmere.quest_ledger import SearchTracker

    env = child_env()
    child = run_until_killed(KILLED_AT.format(here=str(HERE), data=data_dir, era=str(handle_era.root), at=at), env)
    assert "killed" in child.stdout and "survived" not in child.stdout
    tracker = SearchTracker(data_dir)
    try:
        first, second = _two_handles_replay(tracker, make_handle)
        recorded = rows(tracker, "SELECT submission_id, status FROM submission_status")
        if at == "append":
            # Not yet durable: nothing to replay, and the row stays for a later
            # claim once the dead owner's lease has run out.
            assert recorded == []
            assert rows(tracker, "SELECT COUNT(*) FROM submission_queue") == [(1,)]
            assert rows(tracker, "SELECT submitted FROM signal_evaluations") == [(0,)]
        else:
            assert recorded == [("accepted-1", "pending")]
            assert rows(tracker, "SELECT COUNT(*) FROM submission_queue") == [(0,)]
            assert rows(tracker, "SELECT submitted FROM signal_evaluations") == [(1,)]
        jd = pathlib.Path(data_dir, "submission_receipts_pending")
        assert not jd.exists() or not [n for n in os.listdir(jd) if n.endswith(".json")]
        # Only the replay of an entry it recorded itself counts as found.
        assert first._total_found == (1 if at == "transaction" else 0) and second._total_found == 0
        first._ensure_submission_claim_columns()
        assert first._peek_submission_payload() is None  # a claim of the dead child is not taken over early
    finally:
        tracker.close()


# The replay is a writer too: a second process that replays a receipt the
# first left in the journal is killed at one instant of it (at the COMMIT of
# its recording, after the COMMIT with the entry not yet removed, in the
# compaction with the file removed and the directory not yet synced). The
# receipt still reaches the ledger exactly once, and nothing is left that
# holds up a later search.
KILLED_IN_REPLAY = textwrap.dedent("""
    import sys
    sys.path.insert(0, {here!r})
    from handle_fixtures import child_handle, kill_in_live_path
    from tallowmere.quest_ledger import SearchTracker
    tracker = SearchTracker({data!r})
    h = child_handle(tracker, {era!r})
    kill_in_live_path(tracker, {at!r})
    h._flush_pending_receipt_finalizations()
    print("survived", flush=True)
""")


@pytest.mark.parametrize("at", ["transaction", "committed", "compaction"])
def test_a_replay_killed_at_any_instant_records_the_receipt_once(ledger_backend, data_dir, make_handle, handle_era,
                                                                 at):
    from tallowmere.quest_ledger import SearchTracker

    env = child_env()
    journalled = run_until_killed(CHILD.format(here=str(HERE), data=data_dir, era=str(handle_era.root)), env)
    assert "journalled" in journalled.stdout, journalled.stderr
    child = run_until_killed(
        KILLED_IN_REPLAY.format(here=str(HERE), data=data_dir, era=str(handle_era.root), at=at), env)
    assert "killed" in child.stdout and "survived" not in child.stdout
    tracker = SearchTracker(data_dir)
    try:
        first, second = _two_handles_replay(tracker, make_handle)
        assert rows(tracker, "SELECT submission_id, status FROM submission_status") == [("accepted-1", "pending")]
        assert rows(tracker, "SELECT COUNT(*) FROM submission_queue") == [(0,)]
        assert rows(tracker, "SELECT submitted FROM signal_evaluations") == [(1,)]
        jd = pathlib.Path(data_dir, "submission_receipts_pending")
        assert not jd.exists() or not [n for n in os.listdir(jd) if n.endswith(".json")]
        # Only a replay that records the receipt itself counts it as found.
        assert first._total_found == (1 if at == "transaction" else 0) and second._total_found == 0
    finally:
        tracker.close()
