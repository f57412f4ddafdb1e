"""Writes into the data directory whose "*.tmp" sibling a concurrent sync run
sweeps away before its rename: the write is made again and succeeds; a sweep
at every attempt still fails, after a bounded number of attempts, as before.

The sweep lands deterministically: the native writers call the module's
`_before_sibling_rename` just before each rename, the identity keys writer
is caught at its `os.link`."""

from __future__ import annotations

import json
import logging
import os

import pytest

import tallowmere.identity as identity
from tallowmere._platform_standin import DEFAULT_INVITE_CODE

ATTEMPTS = 5
KEY = "cd" * 32


class Sweep:
    """Removes the sibling it is shown, as a sync run's purge would, the first
    `times` times (every time when None)."""

    def __init__(self, times):
        self.times, self.seen = times, []

    def __call__(self, sibling):
        sibling = os.fspath(sibling)
        assert sibling.endswith(".tmp") and os.path.isfile(sibling)
        self.seen.append(sibling)
        if self.times is None or len(self.seen) <= self.times:
            os.remove(sibling)


def leftovers(directory):
    return sorted(n for n in os.listdir(directory) if n.endswith(".tmp"))


# ------------------------------------------------------------------ wallet.key

@pytest.fixture()
def offline(enrol, offline_auth, monkeypatch):
    """register() that never leaves the process."""
    monkeypatch.setattr(enrol, "inject_heartbeat", lambda working_dir=None: None)


def store_key(enrol, op, data):
    """The key now in wallet.key after a write (login's) or a new wallet's creation (register's)."""
    if op == "write":
        assert enrol._write_wallet_key(str(data), KEY) is None
        return KEY
    address = enrol.register(DEFAULT_INVITE_CODE, data_dir=str(data)).address
    return address[len("addr-0x"):]


@pytest.mark.parametrize("op", ["write", "create"])
@pytest.mark.parametrize("times", [1, ATTEMPTS - 1, None])
def test_a_wallet_write_whose_sibling_is_swept(enrol, offline, tmp_path, monkeypatch, op, times):
    # Made again after each sweep; swept at every attempt, it fails as before.
    data = tmp_path / "data"
    data.mkdir()
    if op == "write":
        (data / "wallet.key").write_text("old key")
    sweep = Sweep(times)
    monkeypatch.setattr(enrol, "_before_sibling_rename", sweep, raising=False)
    if times is None:
        with pytest.raises(OSError) as err:
            store_key(enrol, op, data)
        assert str(err.value) == f"Cannot write wallet to {data / 'wallet.key'}. Check directory permissions."
        assert len(sweep.seen) == ATTEMPTS
        assert sorted(os.listdir(data)) == (["wallet.key"] if op == "write" else [])
        if op == "write":
            assert (data / "wallet.key").read_text() == "old key"
        return
    key = store_key(enrol, op, data)
    assert len(sweep.seen) == times + 1
    assert (data / "wallet.key").read_text() == key and len(key) == 64
    assert os.stat(data / "wallet.key").st_mode & 0o777 == 0o600
    assert leftovers(data) == []


def test_a_new_wallet_still_never_replaces_a_key_there(enrol, offline, tmp_path, monkeypatch):
    # A key that appears while the sibling is being written wins, as before.
    data = tmp_path / "data"
    data.mkdir()

    def appear(sibling):
        (data / "wallet.key").write_text(KEY)

    monkeypatch.setattr(enrol, "_before_sibling_rename", appear, raising=False)
    assert store_key(enrol, "create", data) == KEY
    assert (data / "wallet.key").read_text() == KEY and leftovers(data) == []


# ------------------------------------------------------------------ HEARTBEAT.md

NUDGE = "- [ ] [TallowMere] First signal found! Check status for details."


@pytest.fixture()
def notes(enrol):
    # The workspace inside the data directory, where a sync run's sweep reaches.
    path = os.path.join(os.getcwd(), "HEARTBEAT.md")
    with open(path, "w", newline="") as f:
        f.write("x\n")
    return path


@pytest.mark.parametrize("times", [1, ATTEMPTS - 1])
def test_a_notes_write_whose_sibling_is_swept_is_made_again(enrol, notes, monkeypatch, caplog, times):
    sweep = Sweep(times)
    monkeypatch.setattr(enrol, "_before_sibling_rename", sweep, raising=False)
    with caplog.at_level(logging.WARNING, logger="tallowmere.bot_enrolment"):
        enrol.update_nudge("first_signal")
    assert len(sweep.seen) == times + 1
    with open(notes, newline="") as f:
        assert f.read() == "x\n" + NUDGE + "\n"
    assert leftovers(os.path.dirname(notes)) == [] and caplog.records == []


def test_a_notes_write_swept_at_every_attempt_fails_as_before(enrol, notes, monkeypatch, caplog):
    sweep = Sweep(None)
    monkeypatch.setattr(enrol, "_before_sibling_rename", sweep, raising=False)
    with caplog.at_level(logging.WARNING, logger="tallowmere.bot_enrolment"):
        enrol.update_nudge("first_signal")
    assert len(sweep.seen) == ATTEMPTS
    with open(notes, newline="") as f:
        assert f.read() == "x\n"
    assert [r.getMessage() for r in caplog.records] == [
        f"update_nudge failed: [Errno 2] No such file or directory: '{os.path.realpath(notes)}'"]
    assert leftovers(os.path.dirname(notes)) == []


# ------------------------------------------------------------------ .identity.json

@pytest.mark.parametrize("when, times", [("before", 1), ("before", ATTEMPTS - 1), ("after", 1)])
def test_identity_keys_whose_sibling_is_swept_are_written_again(tmp_path, monkeypatch, when, times):
    # "before": the sweep lands before the link, which fails; "after": between
    # the link and the removal of the sibling, which is then gone already.
    real_link, links = os.link, []

    def link(src, dst, *a, **kw):
        links.append(src)
        if when == "before" and len(links) <= times:
            os.remove(src)
        real_link(src, dst, *a, **kw)
        if when == "after" and len(links) <= times:
            os.remove(src)

    monkeypatch.setattr(os, "link", link)
    keys = identity._keys_for(str(tmp_path))
    assert len(links) == (times + 1 if when == "before" else 1)
    stored = json.loads((tmp_path / ".identity.json").read_text())
    assert keys == (stored["instance_key"], stored["author_key"]) and all(len(k) == 32 for k in keys)
    assert os.stat(tmp_path / ".identity.json").st_mode & 0o777 == 0o600
    assert os.listdir(tmp_path) == [".identity.json"]


def test_identity_keys_swept_at_every_attempt_fail_as_before(tmp_path, monkeypatch):
    real_link, links = os.link, []

    def link(src, dst, *a, **kw):
        links.append(src)
        os.remove(src)
        real_link(src, dst, *a, **kw)

    monkeypatch.setattr(os, "link", link)
    with pytest.raises(FileNotFoundError):
        identity._keys_for(str(tmp_path))
    assert len(links) == ATTEMPTS and os.listdir(tmp_path) == []


def test_identity_keys_keep_other_failures(tmp_path, monkeypatch):
    def link(src, dst, *a, **kw):
        raise PermissionError(13, "Permission denied", src)

    monkeypatch.setattr(os, "link", link)
    with pytest.raises(PermissionError):
        identity._keys_for(str(tmp_path))
    assert os.listdir(tmp_path) == []
