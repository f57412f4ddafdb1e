"""Module set-up, settings, hashing and atomic writes, the manifest record and
manifest.json, seed checks and era directory names."""

from __future__ import annotations

import dataclasses
import errno
import hashlib
import json
import logging
import os

import pytest

import tallowmere.sync as sync


# ------------------------------------------------------------------ set-up, errors, records

@pytest.mark.parametrize("system, machine, tag", [
    ("Linux", "AMD64", "linux_x86_64"), ("Linux", "x86_64", "linux_x86_64"), ("Linux", "aarch64", "linux_aarch64"),
    ("Linux", "arm64", "linux_aarch64"), ("Darwin", "arm64", "macos_arm64"), ("Darwin", "x86_64", "macos_x86_64"),
    ("Windows", "ARM64", "windows_amd64"), ("Windows", "AMD64", "windows_amd64"), ("Linux", "armv7l", "linux_armv7l"),
    ("FreeBSD", "amd64", "freebsd_amd64"), ("Linux", "", "linux_"),
])
def test_platform_tag(monkeypatch, system, machine, tag):
    monkeypatch.setattr("platform.system", lambda: system)
    monkeypatch.setattr("platform.machine", lambda: machine)
    assert sync._detect_platform() == tag


def test_error_family_and_records():
    for cls in (sync.DiskSpaceError, sync.IntegrityError, sync.EraError, sync.ManifestError):
        assert issubclass(cls, sync.SyncError)
        with pytest.raises(sync.SyncError, match="^boom$"):
            raise cls("boom")
    assert not issubclass(sync.StateError, sync.SyncError) and issubclass(sync.StateError, Exception)
    assert sync.SyncError.__doc__ == "Base sync error."
    assert sync.StateError.__doc__ == "Raised when operation is invalid for current state."
    assert sync.AuthError is __import__("tallowmere.auth").auth.AuthError

    r = sync.SyncResult()
    names = [f.name for f in dataclasses.fields(r)]
    assert names[:4] == ["features_downloaded", "useful_signals_downloaded", "bytes_downloaded", "era_id"]
    assert len(names) == 13 and names[-2:] == ["vocabulary_downloaded", "shuffle_seed_downloaded"]
    assert all(getattr(r, n) == 0 for n in names[:11]) and not r.vocabulary_downloaded
    assert sync.SyncResult(era_id=3) == sync.SyncResult(0, 0, 0, 3) != r
    assert repr(r).startswith("SyncResult(features_downloaded=0")
    a, b = sync.VerifyResult(), sync.VerifyResult()
    assert a.valid and a.corrupted_files == [] and a.corrupted_files is not b.corrupted_files
    assert sync.SyncResult.__doc__ == "Result of a sync operation."
    assert sync._http_get.__doc__ == "HTTP GET with auth header. Returns (status, headers_dict, body_bytes)."
    assert sync.CURRENT_PLATFORM == sync._detect_platform()
    assert sync._SYNC_USER_AGENT == "tallowmere-sync/0.0.3"
    assert sync._REQUIRED_VOCABULARY_KEYS == {"era_id", "valid_universe_id", "rotations", "filtrations",
                                              "reductions", "features", "metadata"}


# ------------------------------------------------------------------ settings

SETTING_CASES = [
    # (variable, raw value, function, expected, warning or None)
    ("TALLOWMERE_SYNC_HTTP_TIMEOUT_SECONDS", "2.5", "timeout", 2.5, None),
    ("TALLOWMERE_SYNC_HTTP_TIMEOUT_SECONDS", "1e1", "timeout", 10.0, None),
    ("TALLOWMERE_SYNC_HTTP_TIMEOUT_SECONDS", "0", "timeout", 30.0,
     "Non-positive TALLOWMERE_SYNC_HTTP_TIMEOUT_SECONDS='0'; using 30.0s"),
    ("TALLOWMERE_SYNC_HTTP_TIMEOUT_SECONDS", "-1", "timeout", 30.0,
     "Non-positive TALLOWMERE_SYNC_HTTP_TIMEOUT_SECONDS='-1'; using 30.0s"),
    ("TALLOWMERE_SYNC_HTTP_TIMEOUT_SECONDS", " ", "timeout", 30.0,
     "Invalid TALLOWMERE_SYNC_HTTP_TIMEOUT_SECONDS=' '; using 30.0s"),
    # Non-finite numbers are refused like text that does not parse.
    ("TALLOWMERE_SYNC_HTTP_TIMEOUT_SECONDS", "inf", "timeout", 30.0,
     "Invalid TALLOWMERE_SYNC_HTTP_TIMEOUT_SECONDS='inf'; using 30.0s"),
    ("TALLOWMERE_SYNC_HTTP_TIMEOUT", "45", "timeout", 45.0, None),
    ("TALLOWMERE_SYNC_HTTP_TIMEOUT", "abc", "timeout", 30.0,
     "Invalid TALLOWMERE_SYNC_HTTP_TIMEOUT_SECONDS='abc'; using 30.0s"),
    ("TALLOWMERE_SYNC_HTTP_RETRIES", "0", "retries", 0, None),
    ("TALLOWMERE_SYNC_HTTP_RETRIES", "-1", "retries", 0, None),
    ("TALLOWMERE_SYNC_HTTP_RETRIES", " +5 ", "retries", 5, None),
    ("TALLOWMERE_SYNC_HTTP_RETRIES", "1_0", "retries", 10, None),
    # Past 64 bits still a number: bounded as one, held at the largest count.
    ("TALLOWMERE_SYNC_HTTP_RETRIES", "-100000000000000000000", "retries", 0, None),
    ("TALLOWMERE_SYNC_HTTP_RETRIES", "100000000000000000000", "retries", 2 ** 63 - 1, None),
    ("TALLOWMERE_SYNC_MAX_CONCURRENCY", "-100000000000000000000", "workers", 1, None),
    ("TALLOWMERE_SYNC_HTTP_CHUNK_BYTES", "-100000000000000000000", "chunk", 8388608,
     "Non-positive TALLOWMERE_SYNC_HTTP_CHUNK_BYTES='-100000000000000000000'; using 8388608"),
    ("TALLOWMERE_SYNC_HTTP_RETRIES", "2.0", "retries", 2, "Invalid TALLOWMERE_SYNC_HTTP_RETRIES='2.0'; using 2"),
    ("TALLOWMERE_SYNC_HTTP_RETRIES", "two", "retries", 2, "Invalid TALLOWMERE_SYNC_HTTP_RETRIES='two'; using 2"),
    ("TALLOWMERE_SYNC_HTTP_CHUNK_BYTES", "1048576", "chunk", 1048576, None),
    ("TALLOWMERE_SYNC_HTTP_CHUNK_BYTES", "0", "chunk", 8388608,
     "Non-positive TALLOWMERE_SYNC_HTTP_CHUNK_BYTES='0'; using 8388608"),
    ("TALLOWMERE_SYNC_HTTP_CHUNK_BYTES", "0x8", "chunk", 8388608,
     "Invalid TALLOWMERE_SYNC_HTTP_CHUNK_BYTES='0x8'; using 8388608"),
    ("TALLOWMERE_SYNC_MAX_CONCURRENCY", "0", "workers", 1, None),
    ("TALLOWMERE_SYNC_MAX_CONCURRENCY", "-4", "workers", 1, None),
    ("TALLOWMERE_SYNC_MAX_CONCURRENCY", "64", "workers", 64, None),
    ("TALLOWMERE_SYNC_MAX_CONCURRENCY", "8.0", "workers", 8, "Invalid TALLOWMERE_SYNC_MAX_CONCURRENCY='8.0'; using 8"),
    ("TALLOWMERE_SYNC_PARALLEL_TIMEOUT_SECONDS", "600", "batch", 600.0, None),
    ("TALLOWMERE_SYNC_PARALLEL_TIMEOUT_SECONDS", "0", "batch", None,
     "Non-positive TALLOWMERE_SYNC_PARALLEL_TIMEOUT_SECONDS='0'; disabling batch timeout"),
    ("TALLOWMERE_SYNC_PARALLEL_TIMEOUT_SECONDS", "soon", "batch", None,
     "Invalid TALLOWMERE_SYNC_PARALLEL_TIMEOUT_SECONDS='soon'; disabling batch timeout"),
    ("TALLOWMERE_SYNC_PARALLEL_TIMEOUT_SECONDS", "nan", "batch", None,
     "Invalid TALLOWMERE_SYNC_PARALLEL_TIMEOUT_SECONDS='nan'; disabling batch timeout"),
]

SETTING_FUNCTIONS = {
    "timeout": sync._sync_http_timeout_seconds, "retries": sync._sync_http_retries,
    "chunk": sync._sync_http_chunk_bytes, "workers": sync._sync_max_concurrency,
    "batch": lambda: sync._sync_parallel_timeout_seconds(5, 3),
}


def sync_warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "tallowmere.sync" and r.levelno == logging.WARNING]


@pytest.mark.parametrize("variable, raw, function, expected, warning", SETTING_CASES)
def test_settings_parse_bound_and_warn(monkeypatch, caplog, variable, raw, function, expected, warning):
    monkeypatch.setenv(variable, raw)
    caplog.set_level(logging.WARNING, "tallowmere.sync")
    value = SETTING_FUNCTIONS[function]()
    assert value == expected and type(value) is type(expected)
    assert sync_warnings(caplog) == ([warning] if warning else [])


def test_settings_defaults_and_read_at_each_call(monkeypatch, caplog):
    caplog.set_level(logging.WARNING, "tallowmere.sync")
    assert [f() for f in SETTING_FUNCTIONS.values()] == [30.0, 2, 8388608, 8, None]
    # The first timeout variable, even empty, hides the second one.
    monkeypatch.setenv("TALLOWMERE_SYNC_HTTP_TIMEOUT_SECONDS", "")
    monkeypatch.setenv("TALLOWMERE_SYNC_HTTP_TIMEOUT", "45")
    assert sync._sync_http_timeout_seconds() == 30.0
    monkeypatch.setenv("TALLOWMERE_SYNC_HTTP_TIMEOUT_SECONDS", "7")
    assert sync._sync_http_timeout_seconds() == 7.0
    assert sync_warnings(caplog) == []


# ------------------------------------------------------------------ hashing and atomic writes

EMPTY_SHA = hashlib.sha256(b"").hexdigest()


@pytest.mark.parametrize("size", [0, 1, 8388608, 8388609])
def test_file_digest_matches_bytes_digest(tmp_path, size):
    data = os.urandom(size)
    path = tmp_path / "blob"
    path.write_bytes(data)
    assert sync._sha256_file(str(path)) == sync._sha256(data) == hashlib.sha256(data).hexdigest()
    assert sync._sha256_file(str(path), 1000) == sync._sha256(data)


def test_hashing_errors():
    assert sync._sha256(b"") == EMPTY_SHA
    with pytest.raises(TypeError):
        sync._sha256("text")
    with pytest.raises(FileNotFoundError):
        sync._sha256_file("/nonexistent/file")


@pytest.mark.parametrize("chunk", [0, -1, -5])
def test_a_read_size_below_one_is_refused_not_hashed(tmp_path, chunk):
    """A read size of 0 read nothing and gave the digest of an empty file for
    any file; -1 read the file whole, unbounded."""
    path = tmp_path / "blob"
    path.write_bytes(b"hello world")
    with pytest.raises(ValueError, match=f"^chunk_bytes must be positive, got {chunk}$"):
        sync._sha256_file(str(path), chunk)


# In a child, pinned and with a bounded heap: before the fix a FIFO blocked
# the hash's open for good and a link to /dev/zero was hashed without end
# (a sync plan or verification that reached such a data file never returned).
_HASH_IN_CHILD = """
import json, resource, sys
resource.setrlimit(resource.RLIMIT_CPU, (20, 20))
import tallowmere.sync as sync
try:
    sync._sha256_file(sys.argv[1])
except OSError as exc:
    print(json.dumps([type(exc).__name__, exc.strerror, exc.filename]))
"""


@pytest.mark.parametrize("kind", ["fifo", "link to /dev/zero", "directory"])
def test_hashing_refuses_what_is_no_regular_file_without_waiting(tmp_path, kind):
    import subprocess
    import sys

    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from host_probes import child_pythonpath

    path = tmp_path / "features" / "f.arrow"
    path.parent.mkdir()
    {"fifo": os.mkfifo, "directory": os.mkdir, "link to /dev/zero": lambda p: os.symlink("/dev/zero", p)}[kind](path)
    child = subprocess.run([sys.executable, "-c", _HASH_IN_CHILD, str(path)], capture_output=True, text=True,
                           timeout=60, env=child_pythonpath(dict(os.environ)))
    expected = ["IsADirectoryError", "Is a directory"] if kind == "directory" else ["OSError", "not a regular file"]
    assert json.loads(child.stdout) == expected + [str(path)]


def test_atomic_write(tmp_path, monkeypatch):
    target = tmp_path / "a" / "b" / "c.bin"
    sync._atomic_write(str(target), b"")
    assert target.read_bytes() == b"" and not (tmp_path / "a" / "b" / "c.bin.tmp").exists()
    # A left-over temporary file is overwritten from its start.
    (tmp_path / "a" / "b" / "c.bin.tmp").write_bytes(b"x" * 100)
    sync._atomic_write(str(target), b"new")
    assert target.read_bytes() == b"new"
    # A bare name writes in the working directory.
    monkeypatch.chdir(tmp_path)
    sync._atomic_write("bare", b"1")
    assert (tmp_path / "bare").read_bytes() == b"1"
    # A directory at the target: the rename fails, the complete temporary file stays.
    (tmp_path / "dir").mkdir()
    with pytest.raises(OSError):
        sync._atomic_write(str(tmp_path / "dir"), b"payload")
    assert (tmp_path / "dir.tmp").read_bytes() == b"payload"
    # A file where the directory should be: nothing is created.
    (tmp_path / "file").write_bytes(b"")
    with pytest.raises(OSError):
        sync._atomic_write(str(tmp_path / "file" / "x"), b"1")
    assert not (tmp_path / "file" / "x.tmp").exists()



@pytest.mark.parametrize("size", [3, 200_000], ids=["flushed at close", "refused by the write"])
def test_an_atomic_write_the_file_system_refuses_names_its_file_and_keeps_the_target(tmp_path, size):
    # A buffered write's error names no file: "[Errno 27] File too large" alone
    # did not tell which file system refused manifest.json or the seed.
    from child_kit import run_in_child
    from disk_kit import limit_file_size

    target = tmp_path / "manifest.json"
    sync._atomic_write(str(target), b"old")
    with pytest.raises(OSError) as refused:
        run_in_child(sync._atomic_write, str(target), b"n" * size, prepare=lambda: limit_file_size(0), drop=False)
    assert (refused.value.errno, refused.value.filename) == (errno.EFBIG, str(target) + ".tmp")
    assert target.read_bytes() == b"old"
    sync._atomic_write(str(target), b"new")
    assert target.read_bytes() == b"new" and not (tmp_path / "manifest.json.tmp").exists()


# ------------------------------------------------------------------ manifest

def test_manifest_record_shares_the_mapping():
    empty = sync.Manifest({})
    assert (empty.era_id, empty.version, empty.base_url, empty.files, empty.pnl_column_count) == (0, 0, None, {}, 0)
    assert empty.to_dict() == {} and empty.files is not sync.Manifest({}).files
    nulls = sync.Manifest({"files": None, "era_id": None})
    assert nulls.files is None and nulls.era_id is None
    data = {"era_id": "7", "version": 3, "files": {"a": {"sha256": "x"}}, "extra": [1]}
    m = sync.Manifest(data)
    assert m._data is data and m.files is data["files"] and m.era_id == "7"
    m.files["a"]["size_bytes"] = 5
    m.version = 99
    d = m.to_dict()
    assert d == data and d is not data and d["files"]["a"]["size_bytes"] == 5 and d["version"] == 3
    assert list(d) == ["era_id", "version", "files", "extra"]
    with pytest.raises(AttributeError):
        sync.Manifest([1, 2])


@pytest.mark.parametrize("path, info, expected", [
    ("x.pxd", {}, True), ("x.PXD", {"kind": "feature"}, False), ("a/b", {"kind": "vault_declaration"}, True),
    ("a/b", {"kind": "backtester_declaration"}, True), ("x.pxd", "not a mapping", True),
    ("a/b", {"kind": 5}, False), ("a/b", None, False),
])
def test_declaration_entries(path, info, expected):
    assert sync._is_agent_bundle_declaration_file(path, info) is expected


def test_declaration_filter():
    assert not sync._manifest_has_agent_bundle_declarations(None)
    assert not sync._manifest_has_agent_bundle_declarations(sync.Manifest({"files": ["x.pxd"]}))
    assert sync._manifest_has_agent_bundle_declarations(sync.Manifest({"files": {"x.pxd": {}}}))
    plain = {"files": {"a": {}, "b": {}}}
    assert sync._drop_agent_bundle_declaration_files(plain) is plain
    for other in ({}, {"files": [1]}):
        assert sync._drop_agent_bundle_declaration_files(other) is other
    data = {"era_id": 1, "files": {"a": {}, "m.pxd": {}, "b": {"kind": "x"}}, "tail": 2}
    out = sync._drop_agent_bundle_declaration_files(data)
    assert out is not data and list(out["files"]) == ["a", "b"] and list(out) == ["era_id", "files", "tail"]
    assert list(data["files"]) == ["a", "m.pxd", "b"]
    with pytest.raises(AttributeError):
        sync._drop_agent_bundle_declaration_files([1])


def test_manifest_json_form(tmp_path):
    sync._write_manifest_json(str(tmp_path), {"era_id": 7, "files": {}})
    assert (tmp_path / "manifest.json").read_bytes() == b'{"era_id": 7, "files": {}}'
    sync._write_manifest_json(str(tmp_path / "new"), {"files": {"features/é/𝔵.bin": [1, 2]}})
    text = (tmp_path / "new" / "manifest.json").read_bytes()
    assert text == b'{"files": {"features/\\u00e9/\\ud835\\udd35.bin": [1, 2]}}'
    with pytest.raises(TypeError):
        sync._write_manifest_json(str(tmp_path), {"bad": object()})
    assert (tmp_path / "manifest.json").read_bytes() == b'{"era_id": 7, "files": {}}'


# ------------------------------------------------------------------ seed and era markers

def write_seed(directory, data=b"s" * 60, marker=None):
    seed = directory / "shuffle_seed.enc"
    seed.write_bytes(data)
    if marker is not None:
        (directory / "shuffle_seed.enc.meta.json").write_bytes(marker)
    return str(seed)


@pytest.mark.parametrize("data, marker, expected, cls, message", [
    (b"s" * 60, b'{"era_id": 7}', 7, None, None),
    (b"s" * 60, b'{"era_id": "7"}', 7, None, None),
    (b"s" * 60, b'{"era_id": 7.9}', 7, None, None),
    (b"s" * 60, None, None, None, None),            # no era expected: the marker is not looked at
    (b"s" * 60, b"garbage", None, None, None),
    (b"s" * 59, b'{"era_id": 7}', 7, "SyncError", "shuffle_seed.enc has invalid size: expected 60 bytes, got 59"),
    (b"", b'{"era_id": 7}', 7, "SyncError", "shuffle_seed.enc has invalid size: expected 60 bytes, got 0"),
    (b"s" * 60, None, 0, "SyncError", "shuffle_seed.enc era metadata is missing"),
    (b"s" * 60, b"", 7, "SyncError", "shuffle_seed.enc era metadata is invalid"),
    (b"s" * 60, b'\xef\xbb\xbf{"era_id": 7}', 7, "SyncError", "shuffle_seed.enc era metadata is invalid"),
    # A marker that is no object cannot name an era: unusable, so the seed is fetched again.
    (b"s" * 60, b"[7]", 7, "SyncError", "shuffle_seed.enc era metadata is invalid"),
    (b"s" * 60, b"{}", 7, "EraError", "shuffle_seed.enc era metadata has invalid era_id=None"),
    (b"s" * 60, b'{"era_id": "twelve"}', 7, "EraError", "shuffle_seed.enc era metadata has invalid era_id='twelve'"),
    (b"s" * 60, b'{"era_id": [1, 2]}', 7, "EraError", "shuffle_seed.enc era metadata has invalid era_id=[1, 2]"),
    (b"s" * 60, b'{"era_id": {"era": 1}}', 7, "EraError",
     "shuffle_seed.enc era metadata has invalid era_id={'era': 1}"),
    (b"s" * 60, b'{"era_id": 11}', 12, "EraError", "shuffle_seed.enc era_id=11 does not match manifest era_id=12"),
])
def test_seed_file_checks(tmp_path, data, marker, expected, cls, message):
    seed = write_seed(tmp_path, data, marker)
    if cls is None:
        assert sync._validate_shuffle_seed_file(seed, expected) is None
        return
    with pytest.raises(getattr(sync, cls)) as info:
        sync._validate_shuffle_seed_file(seed, expected)
    assert str(info.value) == message
    if message.endswith("is invalid") and marker != b"[7]":
        assert info.value.__cause__ is not None


def test_seed_metadata_roundtrip(tmp_path):
    with pytest.raises(sync.SyncError, match="^shuffle_seed.enc is missing$"):
        sync._validate_shuffle_seed_file(str(tmp_path / "shuffle_seed.enc"), 1)
    seed = write_seed(tmp_path)
    sync._write_shuffle_seed_metadata(seed, 12)
    assert (tmp_path / "shuffle_seed.enc.meta.json").read_bytes() == b'{"era_id": 12}'
    sync._validate_shuffle_seed_file(seed, "12")
    assert sync._shuffle_seed_meta_path("/x/y") == "/x/y.meta.json"
    with pytest.raises(sync.SyncError, match="got 61$"):
        sync._validate_shuffle_seed_bytes(b"1" * 61)
    (tmp_path / "dir").mkdir()
    with pytest.raises(IsADirectoryError):
        sync._validate_shuffle_seed_file(str(tmp_path / "dir"))



@pytest.mark.parametrize("kind, got", [("sparse", 1 << 40), ("device", 61), ("pipe", 0)])
def test_a_seed_of_any_size_is_checked_with_a_bounded_read(tmp_path, monkeypatch, kind, got):
    # Read whole: a sparse terabyte went into memory, /dev/zero never ended
    # and a pipe without a writer held the sync in its open.
    import sys
    import threading

    path = tmp_path / "shuffle_seed.enc"
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from host_probes import unbounded_seed_at

    unbounded_seed_at(path, kind, got, monkeypatch)
    outcome = []

    def check():
        try:
            sync._validate_shuffle_seed_file(str(path))
        except BaseException as e:  # noqa: BLE001 - reported below
            outcome.append(e)

    t = threading.Thread(target=check, daemon=True)
    t.start()
    t.join(60)
    if t.is_alive():  # waiting for a writer: be that writer so the thread ends
        os.close(os.open(path, os.O_WRONLY))
        t.join()
        pytest.fail("the seed check waited for a pipe's writer")
    assert [type(e) for e in outcome] == [sync.SyncError]
    assert str(outcome[0]) == f"shuffle_seed.enc has invalid size: expected 60 bytes, got {got}"


@pytest.mark.parametrize("name, era", [
    ("era_12", 12), ("era12", 12), ("era_012", 12), ("era_", None), ("era", None), ("era_1a", None),
    ("era__3", None), ("era-3", None), ("Era_3", None), ("eras", None), ("era_+3", None),
    (".transition_era12.tmp", None), ("era_١٢", 12),
])
def test_era_directory_names(name, era):
    assert sync._parse_era_directory_id(name) == era
