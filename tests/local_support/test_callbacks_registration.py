"""Registering callbacks: argument checks, stored records, and one record per identity."""

from __future__ import annotations

import json
import pathlib
import re

import pytest

from tallowmere.callbacks import list_callbacks, register_callback


def stored(d) -> dict:
    return json.loads((pathlib.Path(d) / "callbacks.json").read_text())


@pytest.mark.parametrize("kind", ["email", "email\ud800"])  # a lone surrogate shown as it is
def test_an_unsupported_type_is_refused_before_any_file_access(tmp_path, kind):
    d = tmp_path / "state"
    with pytest.raises(ValueError) as info:
        register_callback(data_dir=d, callback_type=kind)
    assert str(info.value) == "unsupported callback_type: " + kind
    assert not d.exists()


VALUE_BREAK = "the value holds a line break or NUL, or begins or ends in white space"
NOT_TOKEN = "the name is no HTTP token"


@pytest.mark.parametrize("kwargs, message", [
    ({"callback_type": "file"}, "file callbacks require path"),
    ({"callback_type": "shell"}, "shell callbacks require allow_command_execution=True"),
    ({"callback_type": "shell", "command": ["ls"], "allow_command_execution": 1},
     "shell callbacks require allow_command_execution=True"),
    ({"callback_type": "shell", "command": ["ls"], "allow_command_execution": "yes"},
     "shell callbacks require allow_command_execution=True"),
    ({"callback_type": "shell", "allow_command_execution": True}, "shell callbacks require command"),
    ({"callback_type": "shell", "command": "ls -l", "allow_command_execution": True},
     "shell callbacks require a non-empty argv list"),
    ({"callback_type": "shell", "command": [], "allow_command_execution": True},
     "shell callbacks require a non-empty argv list"),
    ({"callback_type": "shell", "command": ["ls", ""], "allow_command_execution": True},
     "shell callback argv entries must be non-empty strings"),
    ({"callback_type": "shell", "command": ["ls", 3], "allow_command_execution": True},
     "shell callback argv entries must be non-empty strings"),
    ({"callback_type": "webhook"}, "webhook callbacks require url"),
    ({"callback_type": "webhook", "url": ""}, "webhook callbacks require url"),
    ({"callback_type": "webhook", "url": "   "},
     "bearer tokens require HTTPS except explicit loopback transports; got scheme='' host='(none)'"),
    ({"callback_type": "webhook", "url": "http://hooks.example.com/x"},
     "bearer tokens require HTTPS except explicit loopback transports; got scheme='http' host='hooks.example.com'"),
    # A list or object value would make the stored record's identity unhashable
    # and fail every later read; a number key comes back as text, so the
    # record would not be found again.
    *[({"callback_type": "webhook", "url": "https://hooks.example.com/x", "headers": headers},
       "webhook callback headers must map text names to text values")
      for headers in ({"X-Token": ["a"]}, {"X-Token": ("a",)}, {"X-Token": {"a": 1}}, {"X-Token": 5},
                      {"X-Token": None}, {1: "a"})],
    # What no request can carry: refused at registration (naming only the
    # header), not at every event, where it stopped the callbacks after it.
    *[({"callback_type": "webhook", "url": "https://hooks.example.com/x", "headers": headers},
       f"webhook callback header {next(iter(headers))!r} cannot be sent: {why}")
      for headers, why in (({"X-Token": "s3cret\r\nX-Evil: 1"}, VALUE_BREAK), ({"X-Token": "s3cret\n"}, VALUE_BREAK),
                           ({"X-Token": "a\0b"}, VALUE_BREAK), ({"X-Token": " s3cret"}, VALUE_BREAK),
                           ({"X-Token": "s3cr\u00e9t"}, "the value is not ASCII text"),
                           ({"X Token": "a"}, NOT_TOKEN), ({"X-Token:": "a"}, NOT_TOKEN),
                           ({"X-T\u00f6ken": "a"}, NOT_TOKEN), ({"": "a"}, "the name is empty"))],
    ({"callback_type": "scheduled_improvement"}, "scheduled_improvement callbacks require interval_seconds > 0"),
    ({"callback_type": "scheduled_improvement", "interval_seconds": 0},
     "scheduled_improvement callbacks require interval_seconds > 0"),
    ({"callback_type": "scheduled_improvement", "interval_seconds": -1, "prompt": "p"},
     "scheduled_improvement callbacks require interval_seconds > 0"),
    ({"callback_type": "scheduled_improvement", "interval_seconds": float("nan"), "prompt": "p"},
     "scheduled_improvement callbacks require interval_seconds > 0"),
    ({"callback_type": "scheduled_improvement", "interval_seconds": 5}, "scheduled_improvement callbacks require prompt"),
    ({"callback_type": "scheduled_improvement", "interval_seconds": 5, "prompt": ""},
     "scheduled_improvement callbacks require prompt"),
])
def test_refusals_write_nothing(tmp_path, kwargs, message):
    (tmp_path / "callbacks.json").write_text('{"audit_log": [], "callbacks": []}')
    with pytest.raises(ValueError) as info:
        register_callback(data_dir=tmp_path, **kwargs)
    assert str(info.value) == message
    assert (tmp_path / "callbacks.json").read_text() == '{"audit_log": [], "callbacks": []}'


def test_an_interval_that_is_no_number_fails_with_the_conversion_error(tmp_path):
    with pytest.raises(ValueError, match="could not convert"):
        register_callback(data_dir=tmp_path, callback_type="scheduled_improvement", interval_seconds="soon",
                          prompt="p")
    assert not (tmp_path / "callbacks.json").exists()


def test_file_callback_record(tmp_path, monkeypatch):
    home = tmp_path / "home"
    monkeypatch.setenv("HOME", str(home))
    result = register_callback(data_dir=tmp_path, callback_type="file", path="~//events/./x/../log.jsonl/",
                               url="https://ignored", enabled=0)
    assert list(result) == ["callback_id", "type", "enabled", "created_at", "path",
                            "callback_config_file", "config_json_file"]
    assert re.fullmatch(r"[0-9a-f]{32}", result["callback_id"])
    assert result["enabled"] is False and isinstance(result["created_at"], float)
    assert result["path"] == f"{home}/events/x/../log.jsonl"
    assert result["callback_config_file"] == result["config_json_file"] == str(tmp_path / "callbacks.json")
    assert "url" not in stored(tmp_path)["callbacks"][0]
    assert stored(tmp_path)["audit_log"][-1] == {
        "action": "register_callback", "callback_id": result["callback_id"], "type": "file",
        "timestamp": stored(tmp_path)["audit_log"][-1]["timestamp"]}


@pytest.mark.parametrize("given, expected", [("events/log", "events/log"), ("", "."), ("//net/x", "//net/x"),
                                             (pathlib.Path("a/b"), "a/b")])
def test_file_paths_are_normalised_lexically(tmp_path, given, expected):
    assert register_callback(data_dir=tmp_path, callback_type="file", path=given)["path"] == expected


def test_an_unknown_users_home_fails_and_writes_nothing(tmp_path):
    with pytest.raises(RuntimeError):
        register_callback(data_dir=tmp_path, callback_type="file", path="~no_such_user_here/x")
    assert not (tmp_path / "callbacks.json").exists()


def test_shell_callback_record(tmp_path):
    result = register_callback(data_dir=tmp_path, callback_type="shell", command=("notify", " "),
                               allow_command_execution=True)
    assert result["command"] == ["notify", " "] and result["allow_command_execution"] is True
    assert stored(tmp_path)["callbacks"][0]["command"] == ["notify", " "]


def test_webhook_callback_record_keeps_headers_but_never_shows_them(tmp_path):
    result = register_callback(data_dir=tmp_path, callback_type="webhook", url="http://127.0.0.1:9/h",
                               headers={"Authorization": "Bearer s3cret"})
    assert result["url"] == "http://127.0.0.1:9/h" and "headers" not in result
    assert "headers" not in list_callbacks(data_dir=tmp_path)[0]
    assert stored(tmp_path)["callbacks"][0]["headers"] == {"Authorization": "Bearer s3cret"}
    plain = register_callback(data_dir=tmp_path, callback_type="webhook", url="http://localhost/h")
    assert stored(tmp_path)["callbacks"][1]["headers"] == {} and "headers" not in plain


def test_scheduled_callback_record(tmp_path):
    result = register_callback(data_dir=tmp_path, callback_type="scheduled_improvement", interval_seconds=30,
                               prompt=12)
    assert result["interval_seconds"] == 30.0 and type(result["interval_seconds"]) is float
    assert result["prompt"] == "12" and result["last_run_at"] == result["created_at"]


def test_registering_the_same_callback_again_answers_with_the_stored_one(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    first = register_callback(data_dir=tmp_path, callback_type="file", path="~/log.jsonl")
    again = register_callback(data_dir=tmp_path, callback_type="file", path=str(tmp_path / "home" / "log.jsonl"))
    assert again == first
    data = stored(tmp_path)
    assert len(data["callbacks"]) == 1
    assert [(e["action"], e["callback_id"]) for e in data["audit_log"]] == [
        ("register_callback", first["callback_id"]), ("register_callback_existing", first["callback_id"])]


def test_scheduled_duplicates_keep_their_schedule(tmp_path):
    first = register_callback(data_dir=tmp_path, callback_type="scheduled_improvement", interval_seconds=30,
                              prompt="improve")
    again = register_callback(data_dir=tmp_path, callback_type="scheduled_improvement", interval_seconds=30.0,
                              prompt="improve")
    assert again["last_run_at"] == first["last_run_at"] and again["callback_id"] == first["callback_id"]
    other = register_callback(data_dir=tmp_path, callback_type="scheduled_improvement", interval_seconds=30,
                              prompt="other")
    assert other["callback_id"] != first["callback_id"]


@pytest.mark.parametrize("first, second, same", [
    ({"headers": {"A": "1", "B": "2"}}, {"headers": {"B": "2", "A": "1"}}, True),
    ({"headers": {"A": "1"}}, {"headers": {"A": "2"}}, False),
    ({}, {"headers": {}}, True),
    ({}, {"enabled": False}, False),
])
def test_webhook_identity(tmp_path, first, second, same):
    url = "https://hooks.example.com/x"
    a = register_callback(data_dir=tmp_path, callback_type="webhook", url=url, **first)
    b = register_callback(data_dir=tmp_path, callback_type="webhook", url=url, **second)
    assert (a["callback_id"] == b["callback_id"]) is same
    assert len(stored(tmp_path)["callbacks"]) == (1 if same else 2)


def test_a_stored_record_without_an_id_is_answered_without_one(tmp_path):
    (tmp_path / "callbacks.json").write_text(json.dumps(
        {"callbacks": [{"type": "file", "path": "/p", "enabled": True}], "audit_log": []}))
    result = register_callback(data_dir=tmp_path, callback_type="file", path="/p")
    assert "callback_id" not in result
    assert list(stored(tmp_path)["audit_log"][-1]) == ["action", "timestamp", "type"]


def test_a_registration_removes_duplicates_stored_by_hand(tmp_path):
    rec = {"callback_id": "1", "type": "file", "path": "/p", "enabled": True, "created_at": 1.0}
    (tmp_path / "callbacks.json").write_text(json.dumps(
        {"callbacks": [rec, dict(rec, callback_id="2")], "audit_log": []}))
    register_callback(data_dir=tmp_path, callback_type="file", path="/q")
    assert [c["callback_id"] for c in stored(tmp_path)["callbacks"]][:1] == ["1"]
    assert len(stored(tmp_path)["callbacks"]) == 2
