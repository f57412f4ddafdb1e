"""The callbacks.json registry: location, file form, reading, de-duplication, removal."""

from __future__ import annotations

import contextlib
import errno
import json
import logging
import os
import pathlib

import pytest

from tallowmere import callbacks
from tallowmere.callbacks import list_callbacks, register_callback, remove_callback


def registry(d) -> pathlib.Path:
    return pathlib.Path(d) / "callbacks.json"


def stored(d) -> dict:
    return json.loads(registry(d).read_text())


def file_record(path, cid="a" * 32, **extra):
    return {"callback_id": cid, "type": "file", "enabled": True, "created_at": 1.5, "path": path, **extra}


def write_raw(d, text):
    d = pathlib.Path(d)
    d.mkdir(parents=True, exist_ok=True)
    registry(d).write_text(text) if isinstance(text, str) else registry(d).write_bytes(text)


def test_vocabularies():
    assert callbacks.CALLBACK_TYPES == {"file", "shell", "webhook", "scheduled_improvement"}
    assert callbacks.EVENT_TYPES == {"failure", "degraded_submission", "stalled_download",
                                     "broken_algorithm", "improvement_prompt"}


def test_listing_a_new_directory_makes_it_private_and_writes_nothing(tmp_path, mode):
    d = tmp_path / "a" / "state"
    assert list_callbacks(data_dir=str(d)) == []
    assert mode(d) == 0o700 and list(d.iterdir()) == []
    d.chmod(0o755)
    list_callbacks(data_dir=d)  # a path object, and again private at every call
    assert mode(d) == 0o700


def test_state_directory_resolution(tmp_path, monkeypatch):
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    (tmp_path / "real").mkdir()
    (tmp_path / "alias").symlink_to(tmp_path / "real")
    assert callbacks._state_dir(None) == home / ".tallowmere"
    assert callbacks._state_dir("~/data") == home / "data"
    assert callbacks._state_dir("rel/x") == work / "rel" / "x"
    assert callbacks._state_dir("") == work
    assert callbacks._state_dir(str(tmp_path / "alias" / "sub")) == tmp_path / "real" / "sub"
    assert callbacks._config_path("rel/x") == work / "rel" / "x" / "callbacks.json"


def test_state_directory_errors_reach_the_caller(tmp_path, shared_dir, as_nobody):
    blocker = tmp_path / "file"
    blocker.write_text("")
    with pytest.raises(FileExistsError):
        list_callbacks(data_dir=blocker)
    with pytest.raises(PermissionError):
        as_nobody(list_callbacks, data_dir=shared_dir / "sub")
    (tmp_path / "a").symlink_to(tmp_path / "b")
    (tmp_path / "b").symlink_to(tmp_path / "a")
    for looped in (tmp_path / "a", tmp_path / "a" / "sub"):
        with pytest.raises(OSError) as caught:
            list_callbacks(data_dir=looped)
        assert caught.value.errno == errno.ELOOP


@pytest.mark.parametrize("call", [
    lambda d: list_callbacks(d),
    lambda d: list_callbacks(data_dir=d, extra=1),
    lambda d: list_callbacks(),
    lambda d: remove_callback(data_dir=d),
    lambda d: register_callback(d, "file"),
])
def test_keyword_only_signatures_fail_before_touching_the_directory(tmp_path, call):
    d = tmp_path / "never"
    with pytest.raises(TypeError):
        call(str(d))
    assert not d.exists()


def test_file_form_on_disk(tmp_path, mode):
    d = tmp_path / "s"
    register_callback(data_dir=d, callback_type="file", path=str(tmp_path / "\u00e9v\U0001f600.jsonl"))
    remove_callback(data_dir=d, callback_id="nope")
    text = registry(d).read_text(encoding="ascii")  # escapes only: pure ASCII
    assert "\n" not in text and text.startswith('{"audit_log": [{"action": "register_callback", ')
    assert "\\u00e9v\\ud83d\\ude00.jsonl" in text
    data = json.loads(text)
    assert list(data) == ["audit_log", "callbacks"]
    assert list(data["audit_log"][1]) == ["action", "callback_id", "removed", "timestamp"]
    assert isinstance(data["callbacks"][0]["created_at"], float)
    assert mode(registry(d)) == 0o600
    assert text == json.dumps(data, sort_keys=True)


def test_floats_and_non_finite_numbers_round_trip(tmp_path):
    config = {"callbacks": [], "audit_log": [{"action": "x", "n": float("nan"), "i": float("inf"), "s": 60.0,
                                               "tiny": 1e-05, "big": 1e16}]}
    callbacks._write_config(registry(tmp_path), config)
    text = registry(tmp_path).read_text()
    for token in ("NaN", "Infinity", "60.0", "1e-05", "1e+16"):
        assert token in text
    entry = callbacks._read_config(registry(tmp_path))["audit_log"][0]
    assert entry["s"] == 60.0 and entry["i"] == float("inf") and entry["n"] != entry["n"]


def test_unrepresentable_values_fail_before_the_file_is_touched(tmp_path):
    write_raw(tmp_path, '{"callbacks": [], "audit_log": []}')
    with pytest.raises(TypeError):
        callbacks._write_config(registry(tmp_path), {"callbacks": [object()], "audit_log": []})
    assert registry(tmp_path).read_text() == '{"callbacks": [], "audit_log": []}'


def test_empty_config_is_fresh_every_time():
    a, b = callbacks._empty_config(), callbacks._empty_config()
    assert a == {"callbacks": [], "audit_log": []}
    a["callbacks"].append(1)
    assert b["callbacks"] == []


def test_audit_records():
    config = {}
    callbacks._audit(config, "register_callback_existing", callback_id=None, type="file")
    callbacks._audit(config, "emit_event", event_type="failure", callbacks_dispatched=0)
    first, second = config["audit_log"]
    assert list(first) == ["action", "timestamp", "type"] and first["type"] == "file"
    assert list(second) == ["action", "timestamp", "event_type", "callbacks_dispatched"]
    assert isinstance(first["timestamp"], float)


def test_public_record_hides_headers_only():
    record = {"callback_id": "x", "type": "webhook", "url": "https://h/", "headers": {"Authorization": "s"}}
    assert callbacks._public_record(record) == {"callback_id": "x", "type": "webhook", "url": "https://h/"}
    shown = callbacks._public_record(record, pathlib.Path("/s/callbacks.json"))
    assert shown["callback_config_file"] == shown["config_json_file"] == "/s/callbacks.json"
    assert "headers" in record


# ------------------------------------------------------------------ identity and de-duplication

A = file_record("/a", cid="1")
A2 = file_record("/a", cid="2", created_at=9.0)
B = file_record("/b", cid="3")
C = {"type": "shell", "command": ["x"], "allow_command_execution": True}


def test_dedupe_keeps_the_first_mapping_of_each_identity():
    items = [A, B, A2, 5, C, "text"]
    assert callbacks._dedupe_callbacks(items) == [A, B, C]
    assert items == [A, B, A2, 5, C, "text"]


@pytest.mark.parametrize("left, right, same", [
    ({"type": "file", "path": "/p"}, {"type": "file", "path": "/p", "enabled": True}, True),
    ({"type": "file", "path": "/p"}, {"type": "file", "path": "/p", "enabled": False}, False),
    ({"type": "file", "path": "/p", "enabled": 1}, {"type": "file", "path": "/p", "enabled": True}, True),
    ({"type": "shell", "command": ["a", "b"]}, {"type": "shell", "command": ("a", "b"),
                                                "allow_command_execution": False}, True),
    ({"type": "shell", "command": None}, {"type": "shell"}, True),
    ({"type": "shell", "command": ["a"], "allow_command_execution": "yes"},
     {"type": "shell", "command": ["a"], "allow_command_execution": True}, True),
    ({"type": "webhook", "url": "u", "headers": {"B": "2", "A": "1"}},
     {"type": "webhook", "url": "u", "headers": {"A": "1", "B": "2"}}, True),
    ({"type": "webhook", "url": "u", "headers": {"A": "1"}}, {"type": "webhook", "url": "u", "headers": {"A": "2"}},
     False),
    ({"type": "webhook", "url": "u", "headers": {}}, {"type": "webhook", "url": "u", "headers": None}, True),
    ({"type": "scheduled_improvement", "interval_seconds": 30, "prompt": "p"},
     {"type": "scheduled_improvement", "interval_seconds": 30.0, "prompt": "p", "last_run_at": 5.0}, True),
    ({"type": "scheduled_improvement", "interval_seconds": 0, "prompt": "p"},
     {"type": "scheduled_improvement", "prompt": "p"}, True),
    ({"type": "scheduled_improvement", "interval_seconds": 30, "prompt": "p"},
     {"type": "scheduled_improvement", "interval_seconds": 30, "prompt": "q"}, False),
    ({"type": "other", "x": 1}, {"type": "other", "x": 2}, True),
    ({"path": "/p"}, {"path": "/q"}, True),
])
def test_identity(left, right, same):
    assert (callbacks._callback_identity(left) == callbacks._callback_identity(right)) is same


def test_listing_drops_later_duplicates_and_the_next_write_stores_one(tmp_path):
    write_raw(tmp_path, json.dumps({"callbacks": [A, A2, B], "audit_log": []}))
    assert [r["callback_id"] for r in list_callbacks(data_dir=tmp_path)] == ["1", "3"]
    remove_callback(data_dir=tmp_path, callback_id="3")
    assert stored(tmp_path)["callbacks"] == [A]


@pytest.mark.parametrize("bad", [
    {"type": "webhook", "url": "u", "headers": {"A": ["list"]}},
    {"type": "webhook", "url": "u", "headers": "no mapping"},
    {"type": "scheduled_improvement", "interval_seconds": [1], "prompt": "p"},
    {"type": "file", "path": ["a", "list"]},
])
def test_entries_whose_identity_fails_stop_every_operation_unwritten(tmp_path, bad):
    text = json.dumps({"callbacks": [bad], "audit_log": []})
    write_raw(tmp_path, text)
    for call in (lambda: list_callbacks(data_dir=tmp_path),
                 lambda: remove_callback(data_dir=tmp_path, callback_id="x"),
                 lambda: callbacks.emit_event(data_dir=tmp_path, event_type="failure", severity="fatal")):
        with pytest.raises((TypeError, AttributeError, ValueError)):
            call()
    assert registry(tmp_path).read_text() == text


# ------------------------------------------------------------------ removal

def test_removal(tmp_path):
    first = register_callback(data_dir=tmp_path, callback_type="file", path="/x")
    cid = first["callback_id"]
    assert remove_callback(data_dir=tmp_path, callback_id=cid) == {"removed": True, "callback_id": cid}
    assert remove_callback(data_dir=tmp_path, callback_id=cid) == {"removed": False, "callback_id": cid}
    log = stored(tmp_path)["audit_log"]
    assert [(e["action"], e.get("removed")) for e in log] == [
        ("register_callback", None), ("remove_callback", True), ("remove_callback", False)]
    assert list_callbacks(data_dir=tmp_path) == []


def test_removing_an_unknown_id_creates_the_file(tmp_path):
    assert remove_callback(data_dir=tmp_path, callback_id=12) == {"removed": False, "callback_id": "12"}
    assert stored(tmp_path)["callbacks"] == []
    assert stored(tmp_path)["audit_log"][0]["callback_id"] == "12"


def test_one_removal_takes_every_record_with_the_id(tmp_path):
    no_id = {"type": "file", "path": "/n"}
    write_raw(tmp_path, json.dumps({"callbacks": [file_record("/a", cid="dup"), file_record("/b", cid="dup"),
                                                  no_id], "audit_log": []}))
    assert remove_callback(data_dir=tmp_path, callback_id="dup")["removed"] is True
    assert stored(tmp_path)["callbacks"] == [no_id]
    assert remove_callback(data_dir=tmp_path, callback_id="None")["removed"] is True  # no id reads as "None"
    assert stored(tmp_path)["callbacks"] == []


# ------------------------------------------------------------------ unusable content

@pytest.mark.parametrize("text", ["", "{broken", '{"callbacks": {"a": 1}, "audit_log": 7}',
                                  json.dumps({"callbacks": [A, 5], "audit_log": []}), "[" * 100000])
def test_unusable_content_lists_as_far_as_it_can(tmp_path, text):
    write_raw(tmp_path, text)
    expected = [A] if "created_at" in text else []
    assert list_callbacks(data_dir=tmp_path) == expected
    assert registry(tmp_path).read_text() == text  # a read never changes the file


@pytest.mark.parametrize("text", ["{broken", '{"callbacks": {"a": 1}, "audit_log": []}',
                                  '{"callbacks": [], "audit_log": "log"}',
                                  json.dumps({"callbacks": [A, 5], "audit_log": [{"x": 1}]}),
                                  "[" * 100000, '{"callbacks": [' + '{"a": ' * 50000])  # cut short, past the parser's depth
def test_a_write_after_a_fallback_keeps_the_old_file_aside(tmp_path, caplog, mode, text):
    write_raw(tmp_path, text)
    with caplog.at_level(logging.WARNING, logger="tallowmere.callbacks"):
        register_callback(data_dir=tmp_path, callback_type="file", path="/new")
    kept = sorted(tmp_path.glob("callbacks.json.corrupt-*"))
    assert len(kept) == 1 and kept[0].read_text() == text and mode(kept[0]) == 0o600
    assert kept[0].name.split("-")[-1].isdigit()
    assert any("kept as" in r.getMessage() and str(kept[0]) in r.getMessage() for r in caplog.records)
    assert [c["path"] for c in stored(tmp_path)["callbacks"]][-1] == "/new"
    remove_callback(data_dir=tmp_path, callback_id="x")  # the new file is sound: nothing more kept aside
    assert len(list(tmp_path.glob("callbacks.json.corrupt-*"))) == 1


@pytest.mark.parametrize("write_fails", [False, True])
def test_the_registry_stays_in_place_while_its_rewrite_after_a_fallback_runs(tmp_path, monkeypatch, write_fails):
    # Moved aside first, the registry was gone until the rewrite: an emission read in between reached
    # no callback, and a rewrite that failed left no registry at all (its callbacks only in the copy).
    text = json.dumps({"callbacks": [file_record("/kept"), 5], "audit_log": []})
    write_raw(tmp_path, text)
    real_write, seen = callbacks.write_text_private, []

    def write(path, new_text, **kw):
        seen.append([c["path"] for c in list_callbacks(data_dir=tmp_path)])
        if write_fails:
            raise OSError(errno.ENOSPC, "No space left on device")
        real_write(path, new_text, **kw)

    monkeypatch.setattr(callbacks, "write_text_private", write)
    with pytest.raises(OSError) if write_fails else contextlib.nullcontext():
        register_callback(data_dir=tmp_path, callback_type="file", path="/new")
    monkeypatch.setattr(callbacks, "write_text_private", real_write)
    assert seen == [["/kept"]]
    assert [c["path"] for c in list_callbacks(data_dir=tmp_path)] == (["/kept"] if write_fails else ["/kept", "/new"])
    (kept,) = tmp_path.glob("callbacks.json.corrupt-*")
    assert kept.read_text() == text


def test_two_fallbacks_in_one_second_keep_both_copies(tmp_path, monkeypatch):
    import time
    monkeypatch.setattr(time, "time", lambda: 1_700_000_000.25)
    for text in ("{first", "{second"):
        write_raw(tmp_path, text)
        remove_callback(data_dir=tmp_path, callback_id="x")
    kept = sorted(p.name for p in tmp_path.glob("callbacks.json.corrupt-*"))
    assert kept == ["callbacks.json.corrupt-1700000000", "callbacks.json.corrupt-1700000000.1"]
    assert {(tmp_path / k).read_text() for k in kept} == {"{first", "{second"}


def test_sound_files_and_clean_duplicates_are_not_kept_aside(tmp_path):
    write_raw(tmp_path, json.dumps({"callbacks": [A, A2], "audit_log": [], "other": 1}))
    remove_callback(data_dir=tmp_path, callback_id="x")
    write_raw(tmp_path, "{}")
    remove_callback(data_dir=tmp_path, callback_id="x")
    assert list(tmp_path.glob("*.corrupt-*")) == []


def test_a_directory_in_the_files_place_reads_empty_and_is_kept_aside(tmp_path):
    (tmp_path / "callbacks.json").mkdir()
    (tmp_path / "callbacks.json" / "inside").write_text("x")
    assert list_callbacks(data_dir=tmp_path) == []
    register_callback(data_dir=tmp_path, callback_type="file", path="/p")
    (kept,) = tmp_path.glob("callbacks.json.corrupt-*")
    assert (kept / "inside").read_text() == "x"
    assert registry(tmp_path).is_file()


# In a child with a bounded heap: before the fix a FIFO at the name blocked
# every operation in its read for good (the search's fatal-error path emits
# through here), and a link to /dev/zero was read until memory ran out.
_REGISTRY_IN_CHILD = """
import json, os, resource, sys
if not os.environ.get("TALLOWMERE_SANITIZE"):  # AddressSanitizer's shadow memory exceeds any cap
    resource.setrlimit(resource.RLIMIT_DATA, (1 << 30, 1 << 30))
from tallowmere.callbacks import list_callbacks, register_callback
d = sys.argv[1]
listed = list_callbacks(data_dir=d)
register_callback(data_dir=d, callback_type="file", path="/p")
print(json.dumps([listed, sorted(os.listdir(d))]))
"""


@pytest.mark.parametrize("kind", ["fifo", "link to /dev/zero"])
def test_a_registry_that_is_no_regular_file_reads_empty_without_waiting(tmp_path, kind):
    import subprocess
    import sys

    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from host_probes import child_pythonpath

    if kind == "fifo":
        os.mkfifo(registry(tmp_path))
    else:
        registry(tmp_path).symlink_to("/dev/zero")
    child = subprocess.run([sys.executable, "-c", _REGISTRY_IN_CHILD, str(tmp_path)], capture_output=True, text=True,
                           timeout=60, env=child_pythonpath(dict(os.environ)))
    listed, names = json.loads(child.stdout)
    assert listed == [] and names[0] == "callbacks.json" and names[1].startswith("callbacks.json.corrupt-")
    (kept,) = tmp_path.glob("callbacks.json.corrupt-*")
    assert kept.is_fifo() if kind == "fifo" else os.readlink(kept) == "/dev/zero"  # set aside as it was
    assert [c["path"] for c in stored(tmp_path)["callbacks"]] == ["/p"]


def test_an_unreadable_file_is_kept_aside_before_the_rewrite(shared_dir, as_nobody):
    d = shared_dir / "state"
    d.mkdir()
    os.chown(d, *_nobody_ids())
    registry(d).write_text('{"callbacks": [], "audit_log": [{"important": 1}]}')
    os.chown(registry(d), *_nobody_ids())
    registry(d).chmod(0o000)

    def attempt():
        listed = list_callbacks(data_dir=d)
        register_callback(data_dir=d, callback_type="file", path="/p")
        return listed

    assert as_nobody(attempt) == []
    (kept,) = d.glob("callbacks.json.corrupt-*")
    assert json.loads(kept.read_text())["audit_log"] == [{"important": 1}]
    assert [c["path"] for c in stored(d)["callbacks"]] == ["/p"]


def _nobody_ids():
    import pwd
    entry = pwd.getpwnam("nobody")
    return entry.pw_uid, entry.pw_gid


@pytest.mark.parametrize("text, error", [("[1, 2]", AttributeError), ('"s"', AttributeError),
                                         ("null", AttributeError), (b'{"callbacks": "\xff"}', UnicodeDecodeError)])
def test_unreadable_shapes_fail_every_operation_and_leave_the_file(tmp_path, text, error):
    write_raw(tmp_path, text)
    before = registry(tmp_path).read_bytes()
    for call in (lambda: list_callbacks(data_dir=tmp_path),
                 lambda: register_callback(data_dir=tmp_path, callback_type="file", path="/p"),
                 lambda: remove_callback(data_dir=tmp_path, callback_id="x"),
                 lambda: callbacks.emit_event(data_dir=tmp_path, event_type="failure", severity="s"),
                 lambda: callbacks.run_due_callbacks(data_dir=tmp_path)):
        with pytest.raises(error):
            call()
    assert registry(tmp_path).read_bytes() == before
    assert list(tmp_path.glob("*.corrupt-*")) == []


def test_a_failed_write_leaves_the_registry_as_it_was(shared_dir, as_nobody):
    d = shared_dir / "state"
    d.mkdir()
    register_callback(data_dir=d, callback_type="file", path="/kept")
    os.chown(d, *_nobody_ids())
    os.chown(registry(d), *_nobody_ids())
    before = registry(d).read_text()
    # The lock file stays writable, the directory does not: the temporary file cannot be made.
    (d / "callbacks.json.lock").touch()
    os.chown(d / "callbacks.json.lock", *_nobody_ids())
    os.chown(d, 0, 0)
    d.chmod(0o755)
    with pytest.raises(PermissionError):
        as_nobody(register_callback, data_dir=d, callback_type="file", path="/new")
    assert registry(d).read_text() == before


def _plant_shell_callback(d, marker, owner):
    write_raw(d, json.dumps({"audit_log": [], "callbacks": [
        {"callback_id": "e" * 32, "type": "shell", "enabled": True, "created_at": 1.5,
         "command": ["touch", str(marker)], "allow_command_execution": True}]}))
    os.chown(registry(d), *owner)


@pytest.mark.parametrize("setup, caller", [
    # another user's directory, used by root
    ("theirs", "root"),
    # the caller's own directory was open to everyone when another user planted the file
    ("planted", "root"),
    # a sticky world-writable directory (the chmod is refused): anyone may create the file
    ("sticky", "nobody"),
])
def test_a_registry_that_other_users_can_change_is_never_used(shared_dir, as_nobody, setup, caller):
    d = shared_dir / setup
    d.mkdir()
    marker = shared_dir / "ran"
    shared_dir.chmod(0o1777)  # the command, as either user, could leave its marker
    if setup == "theirs":
        os.chown(d, *_nobody_ids())
        _plant_shell_callback(d, marker, _nobody_ids())
    elif setup == "planted":
        d.chmod(0o777)
        _plant_shell_callback(d, marker, _nobody_ids())
    else:
        d.chmod(0o1777)
        _plant_shell_callback(d, marker, (0, 0))
    before = registry(d).read_bytes()

    emit = lambda: callbacks.emit_event(data_dir=d, event_type="failure", severity="fatal")  # noqa: E731
    with pytest.raises(PermissionError, match="other users"):
        emit() if caller == "root" else as_nobody(emit)
    with pytest.raises(PermissionError, match="other users"):
        list_callbacks(data_dir=d) if caller == "root" else as_nobody(list_callbacks, data_dir=d)
    assert not marker.exists()
    assert registry(d).read_bytes() == before
