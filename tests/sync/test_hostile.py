"""Hostile servers and manifests: entries naming files the era does not own,
answers that trickle or never end, manifests that cannot be read, bodies
longer than declared or cut short, ranges from the wrong place, and a data
directory with a link loop."""

from __future__ import annotations

import fcntl
import gzip
import hashlib
import json
import logging
import os
import re

import pytest

import tallowmere.sync as sync

from .conftest import tree
from .hostile import HostileServer, canned, endless, ftp_greeting, outcome_of, tls_handshake, trickle

HACK = b"the server's bytes"


def hostile_entry():
    return {"kind": "feature", "size_bytes": len(HACK), "sha256": hashlib.sha256(HACK).hexdigest()}


@pytest.fixture()
def hostile():
    with HostileServer() as server:
        yield server


# ------------------------------------------------------------------ the era's own files only

USER_FILES = {"wallet.key": b"secret key", "tracking.db": b"ledger", ".identity.json": b"{}",
              "shuffle_seed.enc": b"s" * 60, ".sync_hash_cache.json": b"{}", "cycle_charter.yaml": b"x: 1",
              "era_3/features/u/a.arrow": b"old era"}


def refused(manager, state, served):
    """The ManifestError text of a sync served `served`, refused after the
    version and manifest requests alone."""
    state.add_fault("/data/manifest", status=200, body=served)
    mark = len(state.requests)
    with pytest.raises(sync.ManifestError) as info:
        manager.sync()
    assert [r.server for r in state.requests[mark:]] == ["api", "api"]
    return str(info.value)


@pytest.mark.parametrize("path", [*USER_FILES, "manifest.json", "backtester-.so", "features", "features/link.key",
                                  "features/u/a.arrow.tmp"])
def test_entries_that_are_not_era_files_are_refused_before_any_download(manager, state, era1, data_dir, path):
    for rel, data in USER_FILES.items():
        (data_dir / rel).parent.mkdir(parents=True, exist_ok=True)
        (data_dir / rel).write_bytes(data)
    (data_dir / "features").mkdir(exist_ok=True)
    (data_dir / "features" / "link.key").symlink_to(data_dir / "wallet.key")  # the wallet, by another name
    before = tree(data_dir)
    served = state.manifest_for(era1)
    served["files"] = {**served["files"], path: hostile_entry()}
    assert refused(manager, state, served) == f"Manifest file path is not one of the era's data files: {path!r}"
    assert {k: v for k, v in tree(data_dir).items() if k != ".sync_flock"} == before


@pytest.mark.parametrize("path", ["features/u/\udcff.arrow", "features/\ud800/vocabulary.json"])
def test_a_path_without_a_utf8_form_is_refused_before_any_download(manager, state, era1, data_dir, path):
    # Taken on, it failed the sync with UnicodeEncodeError only once every
    # other file had been fetched, and every later sync again.
    served = state.manifest_for(era1)
    served["files"] = {**served["files"], path: hostile_entry()}
    state.add_fault("/data/manifest", status=200, raw=json.dumps(served).encode())
    mark = len(state.requests)
    with pytest.raises(sync.ManifestError) as info:
        manager.sync()
    assert str(info.value) == f"Manifest file path is not valid UTF-8 text: {path!r}"
    assert [r.server for r in state.requests[mark:]] == ["api", "api"]
    assert set(tree(data_dir)) <= {".sync_flock"}


LONG = "features/u/" + "/".join(["d" * 200] * 21) + "/x.arrow"  # over 4096 bytes in all


@pytest.mark.parametrize("path, message", [
    ("features/u/" + "a" * 256 + ".arrow", "has a name longer than 255 bytes"),
    ("features/" + "b" * 256 + "/x.arrow", "has a name longer than 255 bytes"),
    ("features/u/" + "\u00e9" * 128, "has a name longer than 255 bytes"),  # 256 bytes in UTF-8
    ("features/" + "v" * 256 + "/vocabulary.json", "has a name longer than 255 bytes"),
    ("features/u/" + "c" * 252, "is too long for a file in the data directory"),  # its staging name is not
    (LONG, "is too long for a file in the data directory"),
])
def test_a_path_too_long_for_the_file_system_is_refused_before_any_download(manager, state, era1, data_dir, path,
                                                                            message):
    # Taken on, it failed the sync with OSError (ENAMETOOLONG) once every
    # other file had been fetched, and every later sync again.
    served = state.manifest_for(era1)
    served["files"] = {**served["files"], path: hostile_entry()}
    assert refused(manager, state, served) == f"Manifest file path {message}: {path!r}"
    assert set(tree(data_dir)) <= {".sync_flock"}


def test_the_longest_names_a_file_and_its_staging_file_take(tmp_path):
    for name in ("a" * 251, "\u00e9" * 125 + "x"):  # 251 bytes: "<name>.tmp" is 255
        assert sync._manifest_era_local_path(str(tmp_path), "features/" + name) == str(tmp_path / "features" / name)
    assert sync._manifest_local_path(str(tmp_path), "features/" + "a" * 255) == str(tmp_path / "features" / ("a" * 255))
    assert sync._manifest_era_local_path(str(tmp_path), "features/" + "d" * 255 + "/x")
    with pytest.raises(sync.ManifestError, match="too long for a file in the data directory"):
        sync._manifest_era_local_path(str(tmp_path), "features/" + "a" * 252)
    with pytest.raises(sync.ManifestError, match="has a name longer than 255 bytes"):
        sync._manifest_local_path(str(tmp_path), "features/" + "a" * 256)


@pytest.mark.parametrize("path", ["wallet.key", "features/../../outside.arrow"])
def test_a_same_version_manifest_naming_other_files_is_refused_too(manager, state, era1, data_dir, path):
    # Adopted without a plan (only the seed is missing), it would list the
    # wallet to the consumers as a found signal's file.
    manager.sync()
    held = manager._manifest
    (data_dir / "wallet.key").write_bytes(b"secret key")
    os.remove(data_dir / "shuffle_seed.enc")
    before = tree(data_dir)
    served = state.manifest_for(era1)
    served["files"] = {**served["files"], path: {"kind": "found_signal_is_pnl"}}
    assert refused(manager, state, served).endswith(repr(path))
    assert manager._manifest is held and tree(data_dir) == before


@pytest.mark.parametrize("rel, owned", [
    ("features/u/a.arrow", True), ("roster_veils/u/r.arrow", True), ("found_signals/s/is_pnl.arrow", True),
    ("found_strategies/s/x", True), ("useful_signals/s/x", True), ("cycle_charter.json", True),
    ("backtester-linux_x86_64.so", True), ("era_data-macos_arm64.so", True),
    ("features", False), ("wallet.key", False), ("era_data-.so", False), ("backtester-x.so.tmp", False),
    ("cycle_charter.json/x", False), ("era_2/features/a", False), (".sync_flock", False),
    ("features/u/a.arrow.tmp", False), ("features/u.tmp/a.arrow", True),
])
def test_era_places(tmp_path, rel, owned):
    if owned:
        assert sync._manifest_era_local_path(str(tmp_path), rel) == str(tmp_path / rel)
    else:
        with pytest.raises(sync.ManifestError, match="is not one of the era's data files"):
            sync._manifest_era_local_path(str(tmp_path), rel)


@pytest.mark.parametrize("files, message", [
    ([1, 2], "Manifest files must be an object, got list"),
    (None, "Manifest files must be an object, got NoneType"),
    ({"features/u/a.arrow": "abc"}, "Manifest file entry 'features/u/a.arrow' must be an object, got str"),
    ({"features/u/a.arrow": None}, "Manifest file entry 'features/u/a.arrow' must be an object, got NoneType"),
    # Summed for the disk check and read as the download's bound: these failed
    # as TypeError there, or (NaN) as ValueError once other files had landed.
    ({"features/u/a.arrow": {"kind": "feature", "size_bytes": "18"}},
     "Manifest file entry 'features/u/a.arrow' size_bytes must be a number of bytes, got str"),
    ({"features/u/a.arrow": {"size_bytes": None}},
     "Manifest file entry 'features/u/a.arrow' size_bytes must be a number of bytes, got NoneType"),
    ({"features/u/a.arrow": {"size_bytes": [18]}},
     "Manifest file entry 'features/u/a.arrow' size_bytes must be a number of bytes, got list"),
    ({"features/u/a.arrow": {"size_bytes": float("nan")}},
     "Manifest file entry 'features/u/a.arrow' size_bytes must be a number of bytes, got nan"),
    ({"features/u/a.arrow": {"size_bytes": float("inf")}},
     "Manifest file entry 'features/u/a.arrow' size_bytes must be a number of bytes, got inf"),
    # Cut to whole bytes by the download but compared as given by verify:
    # such a file was corrupt after every repair.
    ({"features/u/a.arrow": {"size_bytes": 18.5}},
     "Manifest file entry 'features/u/a.arrow' size_bytes must be a number of bytes, got 18.5"),
    ({"features/u/a.arrow": {"size_bytes": True}},
     "Manifest file entry 'features/u/a.arrow' size_bytes must be a number of bytes, got True"),
])
def test_a_file_table_of_other_shapes_is_a_manifest_error(manager, state, era1, data_dir, files, message):
    served = state.manifest_for(era1)
    served["files"] = files if not isinstance(files, dict) else {**served["files"], **files}
    assert refused(manager, state, served) == message
    assert set(tree(data_dir)) <= {".sync_flock"}


@pytest.mark.parametrize("alias", ["{head}//{tail}", "./{rel}", "{head}/./{tail}", "{head}\\{tail}", "{rel}/"])
def test_two_entries_for_one_file_are_refused_before_any_download(manager, state, era1, data_dir, alias):
    # Downloaded side by side, the two would share one staging file: one
    # could rename into place what the other truncated under it.
    served = state.manifest_for(era1)
    rel = era1.feature_path(era1.feature_names[0])
    head, tail = rel.split("/", 1)
    other = alias.format(rel=rel, head=head, tail=tail)
    served["files"] = {**served["files"], other: dict(era1.files[era1.feature_path(era1.feature_names[1])].entry())}
    assert refused(manager, state, served) == f"Manifest file paths name the same file: {rel!r} and {other!r}"
    assert set(tree(data_dir)) <= {".sync_flock"}


def feature_path(fixture, k=0):
    return fixture.feature_path(fixture.feature_names[k])


@pytest.mark.parametrize("outer, inside, message", [
    ("feature", "/inner/x.arrow", "a file inside another"),
    ("vocabulary", "/inner/x.arrow", "a file inside another"),
    ("feature", ".tmp/x.arrow", "a file inside another's staging file"),
])
@pytest.mark.parametrize("nested_first", [False, True])
def test_a_file_inside_another_is_refused_before_any_download(manager, state, era1, data_dir, nested_first, outer,
                                                              inside, message):
    # Fetched, the second of the two failed once the others had landed, and
    # the directory left in the file's place (or its staging file's) failed
    # every later sync.
    served = state.manifest_for(era1)
    rel = f"features/{era1.universe}/vocabulary.json" if outer == "vocabulary" else feature_path(era1)
    nested = rel + inside
    extra = {nested: dict(era1.files[feature_path(era1, 1)].entry())}
    served["files"] = {**extra, **served["files"]} if nested_first else {**served["files"], **extra}
    # The outer file first, whichever entry the manifest lists first.
    assert refused(manager, state, served) == f"Manifest file paths name {message}: {rel!r} and {nested!r}"
    assert set(tree(data_dir)) <= {".sync_flock"}
    served["files"].pop(nested)
    manager.sync()  # the same manifest without the nested entry installs
    assert (data_dir / rel).read_bytes() == era1.read(rel)


# ------------------------------------------------------------------ whole-request deadline

@pytest.mark.parametrize("head_too, error, message", [
    (True, ConnectionError, r"^Timed out fetching {url} after 1 attempt\(s\): Sync HTTP request for {url} exceeded "
                            r"its deadline of 0\.5 s$"),
    (False, TimeoutError, r"^Sync HTTP request for {url} exceeded its deadline of 0\.5 s$"),
])
def test_a_trickling_answer_ends_at_the_deadline(hostile, monkeypatch, head_too, error, message):
    # Each byte comes well within the per-read time-out (30 s): only the
    # deadline of the whole request can end it.
    monkeypatch.setenv("TALLOWMERE_SYNC_HTTP_DEADLINE_SECONDS", "0.5")
    monkeypatch.setenv("TALLOWMERE_SYNC_HTTP_RETRIES", "0")
    hostile.routes["/slow"] = trickle(head_too=head_too)
    url = hostile.url + "/slow"
    for fetch in (lambda: sync._http_get(url, "token"), lambda: sync._http_get_public(url)):
        err = outcome_of(fetch)
        assert isinstance(err, error) and re.match(message.format(url=re.escape(url)), str(err)), str(err)


@pytest.mark.parametrize("fetch", [lambda url: sync._http_get(url, "token"), sync._http_get_public])
def test_a_trickling_tls_handshake_ends_at_the_deadline(monkeypatch, fetch):
    # The handshake reads the socket itself, under the per-read time-out
    # (30 s) alone: it took all of it, whatever the deadline.
    monkeypatch.setenv("TALLOWMERE_SYNC_HTTP_DEADLINE_SECONDS", "0.5")
    with tls_handshake() as server:
        url = f"https://{server.address}/data/manifest"
        err = outcome_of(lambda: fetch(url), limit=10.0)
    assert isinstance(err, ConnectionError) and str(err) == (
        f"Connection failed to {url}: Sync HTTP request for {url} exceeded its deadline of 0.5 s"), repr(err)


def test_a_sync_held_by_a_trickling_manifest_fails_and_frees_its_lock(hostile, data_dir, monkeypatch):
    monkeypatch.setenv("TALLOWMERE_SYNC_HTTP_DEADLINE_SECONDS", "0.5")
    hostile.routes["/data/manifest"] = trickle()
    manager = sync.SyncManager(str(data_dir), hostile.url, lambda: "token")
    err = outcome_of(manager.sync)
    assert isinstance(err, TimeoutError) and "exceeded its deadline" in str(err)
    assert hostile.paths == ["/data/manifest/version", "/data/manifest"]
    with open(data_dir / ".sync_flock", "rb") as fh:  # another process could take the lock now
        fcntl.flock(fh, fcntl.LOCK_EX | fcntl.LOCK_NB)


def test_a_redirect_to_ftp_comes_back_as_the_answer(hostile, monkeypatch):
    # An ftp:// location would be fetched by the client's FTP handler, outside
    # the deadline: a greeting without end held the request for good.
    monkeypatch.setenv("TALLOWMERE_SYNC_HTTP_DEADLINE_SECONDS", "0.5")
    with ftp_greeting() as ftp:
        location = f"ftp://{ftp.address}/features/u/a.arrow"
        hostile.routes["/moved"] = canned(302, headers=[f"Location: {location}"])
        status, headers, body = outcome_of(lambda: sync._http_get_public(hostile.url + "/moved"), limit=10.0)
        assert (status, sync._header_value(headers, "location"), body) == (302, location, b"")
        assert ftp.accepted == 0


@pytest.mark.parametrize("fetch", [lambda url: sync._http_get(url, "token"), sync._http_get_public])
def test_a_redirect_that_does_not_parse_comes_back_as_the_answer(hostile, fetch):
    location = "http://[::1/data/manifest"  # the host's "[" is never closed
    hostile.routes["/moved"] = canned(301, headers=[f"Location: {location}"])
    status, headers, body = fetch(hostile.url + "/moved")
    assert (status, sync._header_value(headers, "location"), body) == (301, location, b"")
    assert hostile.paths == ["/moved"]


@pytest.mark.parametrize("name, value, expected", [
    ("TALLOWMERE_SYNC_HTTP_DEADLINE_SECONDS", None, 300.0),
    ("TALLOWMERE_SYNC_HTTP_DEADLINE_SECONDS", "12.5", 12.5),
    ("TALLOWMERE_SYNC_HTTP_DEADLINE_SECONDS", "soon", 300.0),
    ("TALLOWMERE_SYNC_HTTP_DEADLINE_SECONDS", "0", 300.0),
])
def test_deadline_setting(monkeypatch, caplog, name, value, expected):
    if value is not None:
        monkeypatch.setenv(name, value)
    assert sync._sync_http_deadline_seconds() == expected
    warned = [r.getMessage() for r in caplog.records]
    if value in ("soon", "0"):
        word = "Invalid" if value == "soon" else "Non-positive"
        assert warned == [f"{word} {name}={value!r}; using 300.0s"]


# ------------------------------------------------------------------ manifests too large or unreadable

def test_an_endless_manifest_is_refused_at_the_cap(hostile, data_dir, monkeypatch):
    monkeypatch.setattr(sync, "_SYNC_MANIFEST_MAX_BYTES", 1 << 20)
    hostile.routes["/data/manifest"] = endless(b"[" * 65536, total=64 << 20)
    manager = sync.SyncManager(str(data_dir), hostile.url, lambda: "token")
    err = outcome_of(manager.sync)
    assert isinstance(err, sync.ManifestError) and str(err) == "Manifest response exceeds 1048576 bytes"
    assert hostile.sent[0] < 32 << 20  # the client stopped reading at the cap


@pytest.mark.parametrize("path, call, expected, where", [
    ("/data/manifest/version", lambda m: m.needs_sync(), ValueError("Manifest version response exceeds 1048576 "
                                                                    "bytes"), None),
    ("/data/manifest/version", lambda m: m.sync(), sync.SyncError("Failed to fetch manifest: HTTP 404"),
     "Manifest version response was not parseable: Manifest version response exceeds 1048576 bytes"),
    ("/era/current", lambda m: sync.EraThread(m._server_url, lambda: "token", m)._poll_once(), None,
     "Era poll failed: Era response exceeds 1048576 bytes"),
    ("/era/current", lambda m: m._confirm_active_era(1),
     sync.EraError("Failed to parse active era response during transition"), "Era response exceeds 1048576 bytes"),
])
def test_an_endless_small_document_is_refused_at_its_cap(hostile, data_dir, caplog, path, call, expected, where):
    # The version document and the era record are tiny; no answer to them is read on without end.
    caplog.set_level(logging.DEBUG, "tallowmere.sync")
    (data_dir / "manifest.json").write_text(json.dumps({"era_id": 1, "version": 1, "files": {}}))
    hostile.routes[path] = endless(b" " * 65536, total=64 << 20)
    manager = sync.SyncManager(str(data_dir), hostile.url, lambda: "token")
    outcome = outcome_of(lambda: call(manager))
    assert type(outcome) is type(expected) and str(outcome) == str(expected)
    assert hostile.sent[0] < 32 << 20  # the client stopped reading at the cap
    if where is not None:
        assert where in caplog.text or where == str(outcome.__cause__)


@pytest.mark.parametrize("slack, refused", [(0, False), (-1, True)])
def test_the_manifest_cap_boundary(manager, state, era1, monkeypatch, slack, refused):
    raw = json.dumps(state.manifest_for(era1)).encode()
    state.add_fault("/data/manifest", status=200, raw=raw)
    size = len(raw)
    monkeypatch.setattr(sync, "_SYNC_MANIFEST_MAX_BYTES", size + slack)
    if refused:
        with pytest.raises(sync.ManifestError, match=f"^Manifest response exceeds {size - 1} bytes$"):
            manager.sync()
    else:
        assert manager.sync().era_id == 1


@pytest.mark.parametrize("body, cause", [
    (gzip.compress(b'{"era_id": 1}', mtime=0), UnicodeDecodeError),
    (b"[" * 100000 + b"]" * 100000, RecursionError),
    (b"{", json.JSONDecodeError),
])
def test_an_unreadable_manifest_is_a_manifest_error(manager, state, body, cause):
    state.add_fault("/data/manifest", status=200, raw=body)
    with pytest.raises(sync.ManifestError, match="^Invalid manifest JSON: ") as info:
        manager.sync()
    assert isinstance(info.value.__cause__, cause)


def test_a_link_loop_in_the_data_directory_is_a_manifest_error(manager, data_dir):
    (data_dir / "features").symlink_to(data_dir / "features")
    with pytest.raises(sync.ManifestError, match="^Manifest file path meets a symbolic link loop: 'features/") as info:
        manager.sync()
    assert isinstance(info.value.__cause__, (RuntimeError, OSError))


# ------------------------------------------------------------------ bodies longer than declared

@pytest.mark.parametrize("chunk", [None, "1024"])
@pytest.mark.parametrize("right_start", [True, False])
def test_a_download_stops_at_its_declared_size(manager, state, era1, data_dir, monkeypatch, chunk, right_start):
    if chunk:
        monkeypatch.setenv("TALLOWMERE_SYNC_HTTP_CHUNK_BYTES", chunk)
    rel = era1.feature_path(era1.feature_names[0])
    data = era1.read(rel)
    head = data if right_start else b"x" * len(data)
    state.add_fault("/tallowmere/releases/*", server="store", status=200, raw=head + b"y" * (20 * len(data)))
    info = dict(era1.files[rel].entry(), _manifest_base_url=state.base_url_for(era1))
    result = sync.SyncResult()
    staging = data_dir / (rel + ".tmp")
    if right_start:
        manager._download_file(rel, info, result)
        assert (data_dir / rel).read_bytes() == data and result.bytes_downloaded == len(data)
    else:
        with pytest.raises(sync.IntegrityError, match="^Checksum failure"):
            manager._download_file(rel, info, result, max_retries=1)
        assert staging.stat().st_size == len(data)


def chunked(body, cut_first=None):
    """A 200 in chunks of `body`; with `cut_first`, the first `cut_first`
    answers end after 300 bytes without their last chunk."""
    answers = [0]

    def run(conn, stop, sent):
        answers[0] += 1
        cut = cut_first is not None and answers[0] <= cut_first
        part = body[:300] if cut else body
        conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                     + b"%x\r\n" % len(part) + part + b"\r\n" + (b"" if cut else b"0\r\n\r\n"))
    return run


@pytest.mark.parametrize("cut_first, attempts", [(1, 3), (None, 1), (5, 1)])
def test_a_cut_chunked_answer_for_an_entry_without_size_or_digest_never_lands(manager, era1, data_dir, hostile,
                                                                              monkeypatch, cut_first, attempts):
    # A chunked answer declares no length: its missing last chunk alone
    # tells that the connection closed mid-body, and the bytes that came
    # landed as the whole file.
    rel = era1.feature_path(era1.feature_names[0])
    data = era1.read(rel)
    hostile.routes["/data/files/" + rel] = chunked(data, cut_first)
    monkeypatch.setenv("TALLOWMERE_SYNC_PUBLIC_DOWNLOAD_BASE_URL", hostile.url)
    info = {"kind": "feature", "_manifest_base_url": "https://store.invalid/tallowmere/releases/era1-v1"}
    if cut_first == 5:
        with pytest.raises(sync.IntegrityError) as raised:
            manager._download_file(rel, info, sync.SyncResult(), max_retries=attempts)
        assert str(raised.value) == (f"Download failed for {rel} after 1 attempts: Download failed for {rel}: "
                                     f"the answer ended after 300 bytes, before its end")
        assert not (data_dir / rel).exists()
        return
    manager._download_file(rel, info, sync.SyncResult(), max_retries=attempts)
    assert (data_dir / rel).read_bytes() == data
    assert len(hostile.paths) == (2 if cut_first else 1)


def ranges(server, body, first_of):
    """206 answers to ranged requests: the bytes from `first_of(start)` on,
    as many as asked for, under a Content-Range that says so."""
    def run(conn, stop, sent):
        asked = re.search(rb"(?im)^range: *bytes=(\d+)-(\d*)", server.heads[-1])
        start = int(asked.group(1))
        end = int(asked.group(2)) if asked.group(2) else len(body) - 1
        first = first_of(start)
        part = body[first:first + end - start + 1]
        canned(206, part, [f"Content-Range: bytes {first}-{first + len(part) - 1}/{len(body)}"])(conn, stop, sent)
    return run


@pytest.mark.parametrize("mode", ["ranged", "resumed"])
@pytest.mark.parametrize("honest", [True, False])
def test_a_range_answer_from_another_place_never_lands(manager, era1, data_dir, hostile, monkeypatch, mode, honest):
    # Without a digest in the entry, bytes a cache sent from the wrong place
    # were written at the asked one and landed as the file.
    rel = era1.feature_path(era1.feature_names[0])
    data = era1.read(rel)
    hostile.routes["/data/files/" + rel] = ranges(hostile, data, (lambda start: start) if honest else (lambda start: 0))
    monkeypatch.setenv("TALLOWMERE_SYNC_PUBLIC_DOWNLOAD_BASE_URL", hostile.url)
    if mode == "ranged":
        monkeypatch.setenv("TALLOWMERE_SYNC_HTTP_CHUNK_BYTES", "1024")
        start = 1024  # the first range is answered right either way
    else:
        start = 700
        (data_dir / rel).parent.mkdir(parents=True)
        (data_dir / (rel + ".tmp")).write_bytes(data[:start])
    info = {"kind": "feature", "size_bytes": len(data),
            "_manifest_base_url": "https://store.invalid/tallowmere/releases/era1-v1"}
    if honest:
        manager._download_file(rel, info, sync.SyncResult(), max_retries=1)
        assert (data_dir / rel).read_bytes() == data
        return
    with pytest.raises(sync.IntegrityError) as raised:
        manager._download_file(rel, info, sync.SyncResult(), max_retries=1)
    end = (min(start + 1024, len(data)) if mode == "ranged" else len(data)) - start - 1
    assert str(raised.value) == (f"Download failed for {rel} after 1 attempts: Download failed for {rel}: the "
                                 f"answer's range bytes 0-{end}/{len(data)} does not start at byte {start}")
    assert not (data_dir / rel).exists()


def test_a_staging_file_longer_than_the_file_starts_over(manager, state, era1, data_dir):
    rel = era1.feature_path(era1.feature_names[1])
    staging = data_dir / (rel + ".tmp")
    staging.parent.mkdir(parents=True)
    staging.write_bytes(b"z" * (3 * era1.files[rel].size_bytes))
    mark = len(state.requests)
    manager._download_file(rel, dict(era1.files[rel].entry(), _manifest_base_url=state.base_url_for(era1)),
                           sync.SyncResult())
    assert (data_dir / rel).read_bytes() == era1.read(rel)
    assert [r.headers.get("range") for r in state.requests[mark:]] == [None]


def test_an_endless_seed_answer_is_read_no_further_than_a_seed(manager, state, era1, data_dir):
    manager.sync()
    os.remove(data_dir / "shuffle_seed.enc")
    state.add_fault("/data/shuffle", status=200, raw=b"s" * (8 << 20), headers={"X-Era-Id": "1"})
    with pytest.raises(sync.SyncError, match="^shuffle_seed.enc has invalid size: expected 60 bytes, got 61$"):
        manager._download_shuffle_seed(manager.get_manifest())
