"""Refused arguments of the callbacks module: the error class, its exact
message, and nothing written."""

from __future__ import annotations

import json
import os

import pytest

from tallowmere.callbacks import emit_event, list_callbacks, register_callback, run_due_callbacks

SHELL = dict(callback_type="shell", allow_command_execution=True)
SCHEDULED = dict(callback_type="scheduled_improvement")


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(callback_type="nope"), ValueError, "unsupported callback_type: nope"),
        (dict(callback_type=["file"]), ValueError, "unsupported callback_type: ['file']"),
        (dict(callback_type={"file": 1}), ValueError, "unsupported callback_type: {'file': 1}"),
        (dict(callback_type="file"), ValueError, "file callbacks require path"),
        (dict(callback_type="shell", command=["ls"], allow_command_execution=1), ValueError,
         "shell callbacks require allow_command_execution=True"),
        (dict(SHELL), ValueError, "shell callbacks require command"),
        (dict(SHELL, command="ls -l"), ValueError, "shell callbacks require a non-empty argv list"),
        (dict(SHELL, command=["ls", 3]), ValueError, "shell callback argv entries must be non-empty strings"),
        # What no program or file name can carry would fail every delivery and stop the callbacks after it.
        (dict(SHELL, command=["notify", "a\x00b"]), ValueError,
         "shell callback argv entries must be text the system can pass to a program (no NUL, encodable)"),
        (dict(SHELL, command=["\ud800"]), ValueError,
         "shell callback argv entries must be text the system can pass to a program (no NUL, encodable)"),
        (dict(callback_type="file", path="/tmp/a\x00b"), ValueError,
         "file callback path must be a file name the system can open (no NUL, encodable)"),
        (dict(callback_type="file", path="/tmp/a\ud800b"), ValueError,
         "file callback path must be a file name the system can open (no NUL, encodable)"),
        (dict(callback_type="webhook", url=""), ValueError, "webhook callbacks require url"),
        (dict(callback_type="webhook", url="https://hook\x00.example/"), ValueError,
         "webhook callback url cannot be sent: httpx cannot read it"),
        (dict(callback_type="webhook", url="https://hook.example/\ud800"), ValueError,
         "webhook callback url cannot be sent: httpx cannot read it"),
        (dict(callback_type="webhook", url="https://\u24b6.example/"), ValueError,
         "webhook callback url cannot be sent: httpx cannot read it"),
        (dict(callback_type="webhook", url="https:hook.example"), ValueError,
         "webhook callback url cannot be sent: it names no host"),
        (dict(callback_type="webhook", url="https:///hook"), ValueError,
         "webhook callback url cannot be sent: it names no host"),
        (dict(callback_type="webhook", url="http://example.com/h"), ValueError,
         "bearer tokens require HTTPS except explicit loopback transports; got scheme='http' host='example.com'"),
        (dict(SCHEDULED, interval_seconds=float("nan")), ValueError,
         "scheduled_improvement callbacks require interval_seconds > 0"),
        (dict(SCHEDULED, interval_seconds=5, prompt=""), ValueError,
         "scheduled_improvement callbacks require prompt"),
        # A webhook's UTF-8 body cannot hold it: every run with a webhook failed at this prompt,
        # and sent the prompts ahead of it again.
        (dict(SCHEDULED, interval_seconds=5, prompt="retry \udcff"), ValueError,
         "scheduled_improvement callback prompt must be text a webhook can carry (no lone surrogate)"),
    ],
)
def test_register_refusals(tmp_path, kwargs, error, message):
    with pytest.raises(error) as info:
        register_callback(data_dir=str(tmp_path), **kwargs)
    assert type(info.value) is error and str(info.value) == message
    assert list_callbacks(data_dir=str(tmp_path)) == []


@pytest.mark.parametrize(
    "event_type, payload, error, message",
    [
        ("nope", None, ValueError, "unsupported callback event_type: nope"),
        (["failure"], None, ValueError, "unsupported callback event_type: ['failure']"),
        ({"failure": 1}, None, ValueError, "unsupported callback event_type: {'failure': 1}"),
        ("failure", ["x"], TypeError, "payload must be a mapping"),
    ],
)
def test_emit_refusals(tmp_path, event_type, payload, error, message):
    log = tmp_path / "events.jsonl"
    register_callback(data_dir=str(tmp_path), callback_type="file", path=str(log))
    before = (tmp_path / "callbacks.json").read_bytes()
    with pytest.raises(error) as info:
        emit_event(data_dir=str(tmp_path), event_type=event_type, severity="fatal", payload=payload)
    assert type(info.value) is error and str(info.value) == message
    assert not log.exists()
    assert (tmp_path / "callbacks.json").read_bytes() == before


def test_names_the_system_can_take_are_still_accepted_and_delivered(tmp_path):
    # An undecodable file name comes as surrogate escapes; those reach the system as its bytes.
    log = tmp_path / "ev\udcffents.jsonl"
    register_callback(data_dir=str(tmp_path), callback_type="file", path=str(log))
    register_callback(data_dir=str(tmp_path), callback_type="shell", command=["true", "\udcff", "é"],
                      allow_command_execution=True)
    assert emit_event(data_dir=str(tmp_path), event_type="failure", severity="fatal")["callbacks_dispatched"] == 2
    assert (tmp_path / b"ev\xffents.jsonl".decode("utf-8", "surrogateescape")).read_text().count("\n") == 1


# Ways a file callback's path can lead to the registry's own files.
REGISTRY_NAMES = {
    "the registry": lambda d: str(d / "callbacks.json"),
    "its lock file": lambda d: str(d / "callbacks.json.lock"),
    "a link to it": lambda d: (d / "link.jsonl").symlink_to(d / "callbacks.json") or str(d / "link.jsonl"),
    "a detour": lambda d: str(d / "sub" / ".." / "callbacks.json"),
    "a hard link": lambda d: os.link(d / "callbacks.json.lock", d / "alias") or str(d / "alias"),
    "a relative name": lambda d: "callbacks.json",
    "the home form": lambda d: "~/callbacks.json",
}


@pytest.mark.parametrize("how", REGISTRY_NAMES)
def test_a_file_callback_that_leads_to_the_registry_is_refused(tmp_path, monkeypatch, how):
    # Its event line made the registry unreadable JSON: the emission's own write then kept it
    # aside and stored an empty list, every callback gone.
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("HOME", str(tmp_path))
    (tmp_path / "sub").mkdir()
    register_callback(data_dir=tmp_path, callback_type="shell", command=["true"], allow_command_execution=True)
    path = REGISTRY_NAMES[how](tmp_path)
    before = (tmp_path / "callbacks.json").read_bytes()
    with pytest.raises(ValueError) as info:
        register_callback(data_dir=tmp_path, callback_type="file", path=path)
    assert str(info.value).endswith(" leads to the callback registry or its lock file; "
                                    "events appended there would spoil it")
    assert (tmp_path / "callbacks.json").read_bytes() == before


@pytest.mark.parametrize("operation", ["emit", "run due"])
def test_a_stored_file_callback_that_leads_to_the_registry_stops_the_emission_before_any_delivery(
        tmp_path, operation):
    # A record registration never wrote (edited by hand, or older than the rule).
    first = tmp_path / "first.jsonl"
    records = [{"type": "file", "path": str(first)}, {"type": "file", "path": str(tmp_path / "callbacks.json")},
               {"type": "scheduled_improvement", "interval_seconds": 1.0, "prompt": "p", "last_run_at": 1.0}]
    (tmp_path / "callbacks.json").write_text(json.dumps({"audit_log": [], "callbacks": records}))
    before = (tmp_path / "callbacks.json").read_bytes()
    with pytest.raises(ValueError, match="leads to the callback registry"):
        if operation == "emit":
            emit_event(data_dir=tmp_path, event_type="failure", severity="fatal")
        else:
            run_due_callbacks(data_dir=tmp_path)
    assert not first.exists()
    assert (tmp_path / "callbacks.json").read_bytes() == before
    assert [p.name for p in tmp_path.iterdir()] == ["callbacks.json"]  # nothing kept aside
