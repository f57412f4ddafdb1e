"""Manifest paths and download URLs, universe ids and vocabulary files."""

from __future__ import annotations

import json
import os
import pathlib

import pytest

import tallowmere.sync as sync

SERVER = "http://127.0.0.1:8000"


@pytest.mark.parametrize("path, normal", [
    ("features\\u1\\a.bin", "features/u1/a.bin"),
    ("./features//u1/./a.bin/", "features/u1/a.bin"),
    ("a/.../b", "a/.../b"),
    ("a/ b /c", "a/ b /c"),
    ("  features/a  ", "features/a"),
])
def test_safe_paths_normalise(path, normal):
    assert sync._safe_manifest_relative_path(path) == normal


@pytest.mark.parametrize("path, message", [
    ("   ", "Manifest file path must be a non-empty relative path"),
    (5, "Manifest file path must be a non-empty relative path"),
    (None, "Manifest file path must be a non-empty relative path"),
    ("a\x00b", "Manifest file path contains NUL byte: 'a\\x00b'"),
    ("/etc/passwd", "Manifest file path must be relative: '/etc/passwd'"),
    ("\\etc", "Manifest file path must be relative: '\\\\etc'"),
    ("  /x", "Manifest file path must be relative: '  /x'"),
    (".", "Manifest file path contains unsafe segments: '.'"),
    ("./", "Manifest file path contains unsafe segments: './'"),
    ("a/../b", "Manifest file path contains unsafe segments: 'a/../b'"),
    ("it's/..", "Manifest file path contains unsafe segments: \"it's/..\""),
    # JSON's "\ud800" escapes: a name with no UTF-8 form.
    ("features/u/\udcff.arrow", "Manifest file path is not valid UTF-8 text: 'features/u/\\udcff.arrow'"),
    ("features/\ud800/vocabulary.json", "Manifest file path is not valid UTF-8 text: 'features/\\ud800/vocabulary.json'"),
])
def test_unsafe_paths_are_refused(path, message):
    with pytest.raises(sync.ManifestError) as info:
        sync._safe_manifest_relative_path(path)
    assert str(info.value) == message


def test_local_paths_stay_inside_the_data_directory(tmp_path, monkeypatch):
    data = tmp_path / "data"
    (data / "inner").mkdir(parents=True)
    outside = tmp_path / "outside"
    outside.mkdir()
    (data / "escape").symlink_to(outside)
    (data / "ok").symlink_to(data / "inner")
    assert sync._manifest_local_path(str(data), "features/a.bin") == str(data / "features/a.bin")
    assert sync._manifest_local_path(str(data), "ok/x") == str(data / "inner" / "x")
    # Two spellings of one path are one file.
    assert sync._manifest_local_path(str(data), ".\\features//a.bin") == str(data / "features/a.bin")
    with pytest.raises(sync.ManifestError, match="^Manifest file path escapes data directory: 'escape/x'$"):
        sync._manifest_local_path(str(data), "escape/x")
    # A data directory that is itself a link resolves to its target.
    (tmp_path / "link").symlink_to(data)
    assert sync._manifest_local_path(str(tmp_path / "link"), "a") == str(data / "a")
    monkeypatch.setenv("HOME", str(tmp_path))
    assert sync._manifest_local_path("~/data", "a") == str(data / "a")
    (data / "loop").symlink_to(data / "loop")
    with pytest.raises(sync.ManifestError, match="^Manifest file path meets a symbolic link loop: 'loop/x'$") as info:
        sync._manifest_local_path(str(data), "loop/x")
    assert isinstance(info.value.__cause__, (RuntimeError, OSError))


def test_local_paths_are_where_resolving_the_whole_path_leads(tmp_path):
    import pathlib

    data = tmp_path / "data"
    (data / "features" / "sub").mkdir(parents=True)
    (data / "features" / "sub" / "f.bin").write_bytes(b"x")
    (data / "inner").mkdir()
    (data / "features" / "same").symlink_to(".")
    (data / "features" / "up").symlink_to("..")
    (data / "features" / "to_inner").symlink_to(data / "inner")
    (data / "features" / "chain").symlink_to("to_inner")
    (data / "features" / "dangling").symlink_to("nowhere/deeper")
    (data / "features" / "file_link").symlink_to("sub/f.bin")
    (data / "features" / "sub" / "f.bin.d").mkdir()
    for rel in ["features/a.bin", "features/sub/f.bin", "features/sub/f.bin/x", "features/same/same/sub/f.bin",
                "features/up/features/sub", "features/to_inner/x/y", "features/chain/x", "features/dangling/x",
                "features/file_link", "features/file_link/x", "missing/a/b/c", "features/sub/f.bin.d/z"]:
        want = str(data.resolve().joinpath(rel).resolve())
        assert sync._manifest_local_path(str(data), rel) == want, rel


def test_a_long_manifest_path_is_mapped_in_time_linear_in_its_length(tmp_path, monkeypatch):
    """A path of many segments below a missing one was resolved at once,
    which looked at every segment and copied the rest of the path at each:
    a few megabytes of path held a sync for hours. Segments past the first
    one that does not exist are not looked at."""
    import os

    data = tmp_path / "data"
    (data / "features").mkdir(parents=True)
    calls = []
    real = os.lstat
    monkeypatch.setattr(os, "lstat", lambda p, *a, **k: calls.append(len(os.fspath(p))) or real(p, *a, **k))
    looked = []
    for n in (10, 10000):
        calls.clear()
        rel = "features/" + "d/" * n + "f.bin"
        assert sync._manifest_local_path(str(data), rel) == str(data.resolve() / rel)
        looked.append((len(calls), max(calls)))
    assert looked[0] == looked[1]


@pytest.mark.parametrize("server, base, result", [
    (SERVER, "https://store.example/rel/", "https://store.example/rel/features/a b.bin"),
    (SERVER, "  HTTPS://store.example//  ", "HTTPS://store.example/features/a b.bin"),
    (SERVER, "https://127.0.0.1:8001/r", "https://127.0.0.1:8001/r/features/a b.bin"),     # another port
    ("https://API.example", "https://api.example/r", "https://api.example/r/features/a b.bin"),  # compared as written
    (SERVER, "https://store.example/data/filesx", "https://store.example/data/filesx/features/a b.bin"),
    (SERVER, "https://store.example/x/data/files", "https://store.example/x/data/files/features/a b.bin"),
])
def test_file_urls(server, base, result):
    assert sync._manifest_file_url(server, "features//a b.bin", base) == result


@pytest.mark.parametrize("server, base, message", [
    (SERVER, None, "Manifest base_url is required for R2 artifact downloads"),
    (SERVER, "  ", "Manifest base_url is required for R2 artifact downloads"),
    (SERVER, "http://store.example/r", "Manifest base_url must be an absolute HTTPS R2 URL"),
    (SERVER, "https:///r", "Manifest base_url must be an absolute HTTPS R2 URL"),
    ("https://api.example", "https://api.example/r", "Manifest base_url must not point at the API server"),
    (SERVER, "https://store.example/data/files", "Manifest base_url must not use the API /data/files endpoint"),
    (SERVER, "https://store.example/data/files///", "Manifest base_url must not use the API /data/files endpoint"),
    (SERVER, "https://store.example/data/files/r1;p", "Manifest base_url must not use the API /data/files endpoint"),
])
def test_file_url_refusals(server, base, message):
    with pytest.raises(sync.ManifestError) as info:
        sync._manifest_file_url(server, "a.bin", base)
    assert str(info.value) == message


def test_file_url_checks_the_path_first():
    with pytest.raises(sync.ManifestError, match="unsafe segments"):
        sync._manifest_file_url(SERVER, "../x", None)


# ------------------------------------------------------------------ universe ids

@pytest.mark.parametrize("value, result", [
    (" hltop100 ", "hltop100"), ("a.b", "a.b"), ("A B", "A B"), (". .", ". ."), (5, "5"),
])
def test_universe_ids(value, result):
    assert sync._validate_valid_universe_id(value) == result


@pytest.mark.parametrize("value, message", [
    (None, "valid_universe_id is required"), ("", "valid_universe_id is required"),
    (" \n\t", "valid_universe_id is required"),
    (".", "valid_universe_id must be a single safe path segment: '.'"),
    (" .. ", "valid_universe_id must be a single safe path segment: ' .. '"),
    ("a/b", "valid_universe_id must be a single safe path segment: 'a/b'"),
    ("a\\b", "valid_universe_id must be a single safe path segment: 'a\\\\b'"),
    ("a\x00", "valid_universe_id must be a single safe path segment: 'a\\x00'"),
])
def test_universe_id_refusals(value, message):
    with pytest.raises(sync.SyncError) as info:
        sync._validate_valid_universe_id(value)
    assert str(info.value) == message


@pytest.mark.parametrize("path, uid", [
    ("features/hltop100/vocabulary.json", "hltop100"), ("features\\hltop100\\vocabulary.json", "hltop100"),
    ("features//hltop100/./vocabulary.json", "hltop100"), ("features/hltop100/Vocabulary.json", None),
    ("Features/hltop100/vocabulary.json", None), ("features/vocabulary.json", None),
    ("features/a/b/vocabulary.json", None), ("features/../vocabulary.json", None), (7, None),
])
def test_vocabulary_paths(path, uid):
    assert sync._vocabulary_valid_universe_id_from_path(path) == uid


def test_vocabulary_path_listing():
    with pytest.raises(sync.SyncError, match="^valid_universe_id is required$"):
        sync._vocabulary_valid_universe_id_from_path("features/ /vocabulary.json")
    m = sync.Manifest({"files": {"features/a/vocabulary.json": {}, "x.bin": {}, "features/a-b/vocabulary.json": {},
                                 "/abs/vocabulary.json": {}}})
    assert sync._vocabulary_manifest_paths(m) == ["features/a-b/vocabulary.json", "features/a/vocabulary.json"]
    assert sync._vocabulary_manifest_paths(sync.Manifest({})) == []


# ------------------------------------------------------------------ vocabulary documents

def vocabulary(era=7, uid="hltop100", **changes):
    doc = {"era_id": era, "valid_universe_id": uid, "rotations": {}, "filtrations": {}, "reductions": {},
           "features": {}, "metadata": {"valid_universe_id": uid, "t_signal_is": 20}}
    doc.update(changes)
    return doc


@pytest.mark.parametrize("doc, uid, cls, message", [
    ([1], "hltop100", "SyncError", "vocabulary.json must contain a JSON object"),
    ({k: v for k, v in vocabulary().items() if k not in ("features", "metadata")}, "hltop100", "SyncError",
     "vocabulary.json missing required keys: ['features', 'metadata']"),
    ({k: v for k, v in vocabulary(era=3).items() if k != "rotations"}, "hltop100", "SyncError",
     "vocabulary.json missing required keys: ['rotations']"),
    (vocabulary(era="7"), "hltop100", "EraError", "vocabulary.json era_id=7 does not match manifest era_id=7"),
    (vocabulary(era=None), "hltop100", "EraError", "vocabulary.json era_id=None does not match manifest era_id=7"),
    (vocabulary(metadata=None), "hltop100", "SyncError", "vocabulary.json metadata must be an object"),
    (vocabulary(uid="other"), "hltop100", "SyncError",
     "vocabulary.json valid_universe_id does not match manifest path 'hltop100'"),
    (vocabulary(metadata={}), "hltop100", "SyncError",
     "vocabulary.json metadata.valid_universe_id does not match manifest path 'hltop100'"),
    (vocabulary(uid=" hltop100"), None, "SyncError",
     "vocabulary.json valid_universe_id does not match manifest path 'hltop100'"),
    (vocabulary(uid=5), None, "SyncError", "vocabulary.json valid_universe_id does not match manifest path '5'"),
    (vocabulary(uid=""), None, "SyncError", "valid_universe_id is required"),
])
def test_vocabulary_document_refusals(doc, uid, cls, message):
    with pytest.raises(getattr(sync, cls)) as info:
        sync._validate_vocabulary_data(doc, 7, uid)
    assert str(info.value) == message


def test_vocabulary_documents_come_back_unchanged(tmp_path):
    for era in (7, 7.0):
        doc = vocabulary(era=era)
        assert sync._validate_vocabulary_data(doc, 7, "hltop100") is doc
    assert sync._validate_vocabulary_data(vocabulary(era=True), 1) == vocabulary(era=True)
    data = json.dumps(vocabulary()).encode()
    assert sync._validate_vocabulary_bytes(data, 7, "hltop100") == vocabulary()
    for bad in (b"", b"\xff\xfe", b'\xef\xbb\xbf{"a": 1}', b"{", "text"):
        with pytest.raises(sync.SyncError, match="^vocabulary.json is not valid JSON: ") as info:
            sync._validate_vocabulary_bytes(bad, 7)
        assert info.value.__cause__ is not None
    with pytest.raises(sync.SyncError, match="^vocabulary.json is missing$"):
        sync._validate_vocabulary_file(str(tmp_path / "none.json"), 7)
    (tmp_path / "dangling").symlink_to(tmp_path / "nowhere")
    with pytest.raises(sync.SyncError, match="^vocabulary.json is missing$"):
        sync._validate_vocabulary_file(str(tmp_path / "dangling"), 7)
    (tmp_path / "dir").mkdir()
    with pytest.raises(sync.SyncError, match="^vocabulary.json is not readable: "):
        sync._validate_vocabulary_file(str(tmp_path / "dir"), 7)


def test_manifest_vocabulary_set(tmp_path):
    for uid in ("u1", "u2"):
        (tmp_path / "features" / uid).mkdir(parents=True)
        (tmp_path / "features" / uid / "vocabulary.json").write_text(json.dumps(vocabulary(uid=uid)))
    files = {"features/u2/vocabulary.json": {}, "x": {}, "features/u1/vocabulary.json": {}}
    got = sync._validate_manifest_vocabulary_files(str(tmp_path), sync.Manifest({"era_id": "7", "files": files}))
    assert list(got) == ["u1", "u2"] and got["u2"]["metadata"]["valid_universe_id"] == "u2"
    with pytest.raises(sync.SyncError, match="^manifest is missing per-universe vocabulary.json entries$"):
        sync._validate_manifest_vocabulary_files(str(tmp_path), sync.Manifest({"files": {"x": {}}}))
    with pytest.raises(sync.EraError):
        sync._validate_manifest_vocabulary_files(str(tmp_path), sync.Manifest({"era_id": 8, "files": files}))
    with pytest.raises(TypeError):
        sync._validate_manifest_vocabulary_files(str(tmp_path), sync.Manifest({"era_id": None, "files": files}))
    (tmp_path / "features" / "u3").symlink_to(tmp_path.parent)
    with pytest.raises(sync.ManifestError, match="escapes data directory"):
        sync._validate_manifest_vocabulary_files(
            str(tmp_path), sync.Manifest({"era_id": 7, "files": {"features/u3/vocabulary.json": {}}}))


def test_first_vocabulary_metadata():
    assert sync._first_vocabulary_metadata(None) == {} and sync._first_vocabulary_metadata({}) == {}
    first = {"metadata": {"t": 1}}
    assert sync._first_vocabulary_metadata({"a": first, "b": {"metadata": {"t": 2}}}) is first["metadata"]
    assert sync._first_vocabulary_metadata({"a": {}, "b": {"metadata": {"t": 2}}}) == {}
    assert sync._first_vocabulary_metadata({"a": {"metadata": []}, "b": {"metadata": {"t": 2}}}) == {"t": 2}
    assert sync._first_vocabulary_metadata({"a": 5, "b": {"metadata": {"t": 3}}}) == {"t": 3}
