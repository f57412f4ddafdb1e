"""The wallet key file on a real file system: location, modes, links,
owners, and the atomic replacement of the key."""

from __future__ import annotations

import os
import pathlib
import resource
import shutil
import signal
import subprocess
import sys
import warnings

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from host_probes import child_pythonpath  # noqa: E402

KEY = "ab" * 32


@pytest.fixture()
def keydir(tmp_path):
    d = tmp_path / "keys"
    d.mkdir()
    return d


def unsafe(path):
    return (f"Unsafe wallet key at {path}. Refusing to use wallet.key with unsafe ownership, type, or "
            "permissions.")


def write_error(path):
    return f"Cannot write wallet to {path}. Check directory permissions."


@pytest.mark.parametrize("given", [None, ""])
def test_the_default_data_directory(enrol, given):
    assert enrol._canonical_data_dir(given) == os.path.realpath(os.path.expanduser("~")) + "/.tallowmere"


def test_canonical_form_resolves_links_and_drops_separators(enrol, tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    (tmp_path / "link").symlink_to(real)
    for given in (f"{tmp_path}/link/", f"{tmp_path}//link/./sub/..", str(real)):
        assert enrol._canonical_data_dir(given) == str(real)
    assert enrol._canonical_data_dir(f"{tmp_path}/missing/x/") == f"{tmp_path}/missing/x"
    assert enrol._wallet_key_path(f"{tmp_path}/link") == f"{real}/wallet.key"


@pytest.mark.parametrize("content, key", [("0xabc\n", "0xabc"), (" \t\n", ""), ("k\r\n\n", "k")])
def test_read_strips_white_space_and_an_empty_key_is_a_key(enrol, tmp_path, content, key):
    (tmp_path / "wallet.key").write_text(content)
    os.chmod(tmp_path / "wallet.key", 0o600)
    assert enrol._read_wallet_key(str(tmp_path)) == key


@pytest.mark.parametrize("before, after", [(0o644, 0o600), (0o606, 0o600), (0o700, 0o700), (0o400, 0o400)])
def test_read_narrows_group_and_other_bits_only(enrol, tmp_path, mode, before, after):
    (tmp_path / "wallet.key").write_text(KEY)
    os.chmod(tmp_path / "wallet.key", before)
    assert enrol._read_wallet_key(str(tmp_path)) == KEY
    assert mode(tmp_path / "wallet.key") == after


@pytest.mark.parametrize("content", [KEY.encode("utf-16"), KEY.encode() + b"\xff\xfe" + KEY.encode(),
                                     KEY.encode() + b"\xe2\x82"])
def test_a_key_that_does_not_decode_is_the_decoding_error_without_the_key(enrol, tmp_path, content):
    # A key saved as UTF-16 (with its byte-order mark), or with stray bytes.
    (tmp_path / "wallet.key").write_bytes(content)
    os.chmod(tmp_path / "wallet.key", 0o600)
    with pytest.raises(UnicodeDecodeError) as info:
        enrol._read_wallet_key(str(tmp_path))
    error = info.value
    with pytest.raises(UnicodeDecodeError) as direct:
        content.decode(error.encoding)  # the platform's default, as the read decodes
    assert (str(error), error.start, error.end) == (str(direct.value), direct.value.start, direct.value.end)
    # Its object, which its repr shows, keeps only the bytes it could not decode.
    assert len(error.object) == len(content)
    assert error.object.replace(b"\0", b"") == content[error.start:error.end]
    assert error.__context__ is None and error.__cause__ is None


def test_read_without_a_key_file(enrol, tmp_path):
    assert enrol._read_wallet_key(str(tmp_path / "none")) is None
    (tmp_path / "wallet.key").symlink_to(tmp_path / "gone")  # dangling: as absent
    assert enrol._read_wallet_key(str(tmp_path)) is None


@pytest.mark.parametrize("plant", ["link", "dir", "fifo"])
def test_links_and_non_regular_files_are_refused_by_read_and_write(enrol, tmp_path, plant):
    target = tmp_path / "elsewhere"
    target.write_text(KEY)
    path = tmp_path / "wallet.key"
    if plant == "link":
        path.symlink_to(target)
    elif plant == "dir":
        path.mkdir()
    else:
        os.mkfifo(path)
    for call in (lambda: enrol._read_wallet_key(str(tmp_path)), lambda: enrol._write_wallet_key(str(tmp_path), "new")):
        with pytest.raises(OSError) as err:
            call()
        assert str(err.value) == unsafe(path) and err.value.__cause__ is None
    assert target.read_text() == KEY


def test_write_over_a_dangling_link_is_a_write_error(enrol, tmp_path):
    (tmp_path / "wallet.key").symlink_to(tmp_path / "target")
    with pytest.raises(OSError) as err:
        enrol._write_wallet_key(str(tmp_path), KEY)
    assert str(err.value) == write_error(tmp_path / "wallet.key")
    assert not (tmp_path / "target").exists() and os.path.islink(tmp_path / "wallet.key")


def test_write_replaces_the_key_whole_at_0600_and_leaves_nothing_beside_it(enrol, keydir, mode):
    tmp_path = keydir
    path = tmp_path / "wallet.key"
    path.write_text("old key that is longer than the new one")
    os.chmod(path, 0o644)
    old_inode = os.stat(path).st_ino
    enrol._write_wallet_key(str(tmp_path), "0Xnew")
    assert path.read_bytes() == b"0Xnew" and mode(path) == 0o600
    assert os.stat(path).st_ino != old_inode  # a new file renamed over the old one
    assert sorted(os.listdir(tmp_path)) == ["wallet.key"]


def test_write_creates_the_directory_and_its_parents(enrol, tmp_path, mode):
    d = tmp_path / "a" / "b" / "data"
    enrol._write_wallet_key(str(d), KEY)
    assert (d / "wallet.key").read_text() == KEY and mode(d / "wallet.key") == 0o600


def test_a_file_in_place_of_the_directory_gives_the_creations_own_error(enrol, tmp_path):
    (tmp_path / "data").write_text("not a directory")
    with pytest.raises(FileExistsError):
        enrol._write_wallet_key(str(tmp_path / "data"), KEY)


def test_a_stale_temporary_sibling_is_discarded(enrol, tmp_path):
    import threading

    stale = tmp_path / f"wallet.key.{os.getpid()}.{threading.get_ident()}.tmp"
    stale.symlink_to(tmp_path / "victim")
    enrol._write_wallet_key(str(tmp_path), KEY)
    assert (tmp_path / "wallet.key").read_text() == KEY
    assert not (tmp_path / "victim").exists() and not os.path.lexists(stale)


def _write_with_file_size_limit(enrol, directory):
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (8, 8))
    try:
        enrol._write_wallet_key(directory, KEY)
    except OSError as exc:
        return str(exc)
    return "written"


def test_a_write_that_fails_midway_keeps_the_old_key(enrol, keydir):
    """A key cut short (here by a file-size limit) never replaces the stored one."""
    tmp_path = keydir
    (tmp_path / "wallet.key").write_text("cd" * 32)
    os.chmod(tmp_path / "wallet.key", 0o600)
    read_end, write_end = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:
        try:
            os.write(write_end, _write_with_file_size_limit(enrol, str(tmp_path)).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    outcome = os.read(read_end, 4096).decode()
    os.close(read_end)
    os.waitpid(pid, 0)
    assert outcome == write_error(tmp_path / "wallet.key")
    assert (tmp_path / "wallet.key").read_text() == "cd" * 32
    assert sorted(os.listdir(tmp_path)) == ["wallet.key"]


KEY_WRITER = r"""
import sys
import tallowmere.bot_enrolment as enrol
directory, keys = sys.argv[1], [sys.argv[2], sys.argv[3]]
for i in range(1000000):
    enrol._write_wallet_key(directory, keys[i % 2])
    if i == 50:
        print("writing", flush=True)
"""


@pytest.mark.parametrize("writes_after", [0, 200])
def test_a_writer_killed_at_any_point_leaves_one_whole_key(enrol, keydir, writes_after):
    """SIGKILL while the key is replaced again and again: the file holds one
    of the two keys whole, at 0600, and a later login's write goes through."""
    keys = ["ab" * 32, "cd" * 32]
    child = subprocess.Popen([sys.executable, "-c", KEY_WRITER, str(keydir), *keys], stdout=subprocess.PIPE,
                             text=True, env=child_pythonpath(dict(os.environ)))
    try:
        assert child.stdout.readline() == "writing\n"
        for _ in range(writes_after):  # each read sees a whole key while the writer goes on
            assert enrol._read_wallet_key(str(keydir)) in keys
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait(30)
    assert enrol._read_wallet_key(str(keydir)) in keys
    assert os.stat(keydir / "wallet.key").st_mode & 0o777 == 0o600
    enrol._write_wallet_key(str(keydir), KEY)
    assert enrol._read_wallet_key(str(keydir)) == KEY


def test_the_key_copy_a_killed_writer_left_goes_with_the_next_write(enrol, keydir):
    """A writer killed between its sibling's create and its rename leaves a
    whole private key beside wallet.key, which nothing else ever removes; the
    next write removes it, and spares the sibling of a process that still
    runs, a link and files of other names."""
    killed = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    killed.send_signal(signal.SIGKILL)
    killed.wait(timeout=30)
    alive = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    try:
        stale = f"wallet.key.{killed.pid}.140212.tmp"
        kept = {f"wallet.key.{alive.pid}.140212.tmp", f"other.key.{killed.pid}.140212.tmp",
                f"wallet.key.{killed.pid}.tmp", f"wallet.key.{killed.pid}.x.tmp"}
        for name in kept | {stale}:
            (keydir / name).write_text("cd" * 32)
        (keydir / "victim").write_text("victim")
        link = f"wallet.key.{killed.pid}.140213.tmp"
        os.symlink(keydir / "victim", keydir / link)
        enrol._write_wallet_key(str(keydir), KEY)
        assert set(os.listdir(keydir)) == {"wallet.key", "victim", link} | kept
        assert (keydir / "wallet.key").read_text() == KEY and (keydir / "victim").read_text() == "victim"
    finally:
        alive.kill()
        alive.wait(timeout=30)


def test_a_key_that_does_not_encode_leaves_no_file(enrol, keydir):
    tmp_path = keydir
    with pytest.raises(UnicodeEncodeError):
        enrol._write_wallet_key(str(tmp_path), "\udcff")
    assert os.listdir(tmp_path) == []


class _TextEncodingToText(str):
    def encode(self, *args, **kwargs):
        return str(self)


def test_a_key_whose_encoding_is_no_bytes_is_refused(enrol, keydir):
    # Its encode() result was once read as bytes, whatever it was.
    with pytest.raises(TypeError, match="wallet key must encode to bytes, got str"):
        enrol._write_wallet_key(str(keydir), _TextEncodingToText("ab" * 32))
    assert os.listdir(keydir) == []


# ---------------------------------------------------------------- other users

def test_a_key_file_of_another_user_is_refused(enrol, open_dir, as_nobody, nobody_ids):
    (open_dir / "wallet.key").write_text(KEY)
    os.chmod(open_dir / "wallet.key", 0o644)
    with pytest.raises(OSError) as err:
        as_nobody(enrol._read_wallet_key, str(open_dir))
    assert str(err.value) == unsafe(open_dir / "wallet.key")
    os.chown(open_dir, *nobody_ids)  # nobody may write the directory, not the file in it
    with pytest.raises(OSError) as err:
        as_nobody(enrol._write_wallet_key, str(open_dir), "theirs")
    assert str(err.value) == unsafe(open_dir / "wallet.key")
    assert (open_dir / "wallet.key").read_text() == KEY


def test_an_own_key_file_of_mode_0000_cannot_be_read(enrol, open_dir, as_nobody, nobody_ids):
    (open_dir / "wallet.key").write_text(KEY)
    os.chown(open_dir / "wallet.key", *nobody_ids)
    os.chmod(open_dir / "wallet.key", 0)
    with pytest.raises(OSError) as err:
        as_nobody(enrol._read_wallet_key, str(open_dir))
    assert str(err.value) == unsafe(open_dir / "wallet.key")


def test_a_directory_the_user_may_not_write_is_a_write_error(enrol, open_dir, as_nobody, nobody_ids):
    d = open_dir / "data"
    d.mkdir()
    (d / "wallet.key").write_text(KEY)
    os.chown(d / "wallet.key", *nobody_ids)
    os.chmod(d, 0o755)  # root's directory: nobody cannot create the sibling
    with pytest.raises(OSError) as err:
        as_nobody(enrol._write_wallet_key, str(d), "new")
    assert str(err.value) == write_error(d / "wallet.key")
    assert (d / "wallet.key").read_text() == KEY


def test_a_directory_the_user_may_write_but_not_list_takes_the_key(enrol, open_dir, as_nobody, nobody_ids, mode):
    d = open_dir / "data"
    d.mkdir()
    os.chown(d, *nobody_ids)
    os.chmod(d, 0o300)
    assert as_nobody(enrol._write_wallet_key, str(d), "new") is None  # written, so not reported as failed
    assert (d / "wallet.key").read_text() == "new" and mode(d / "wallet.key") == 0o600
    assert as_nobody(enrol._read_wallet_key, str(d)) == "new"


def test_an_unsearchable_directory_reads_as_absent_and_fails_the_write(enrol, open_dir, as_nobody, nobody_ids):
    d = open_dir / "locked"
    d.mkdir()
    (d / "wallet.key").write_text(KEY)
    os.chmod(d, 0o700)
    assert as_nobody(enrol._read_wallet_key, str(d)) is None
    with pytest.raises(OSError) as err:
        as_nobody(enrol._write_wallet_key, str(d), "new")
    assert str(err.value) == write_error(d / "wallet.key")


@pytest.mark.parametrize("raw, normal", [("ab", "0xab"), ("0Xab", "0Xab"), ("0xab", "0xab"), ("", "0x"),
                                         (" 0xab", "0x 0xab")])
def test_normalize_key(enrol, raw, normal):
    assert enrol._normalize_key(raw) == normal


def test_the_check_of_an_open_descriptor(enrol, tmp_path, mode):
    path = tmp_path / "wallet.key"
    path.write_text(KEY)
    os.chmod(path, 0o664)
    fd = os.open(path, os.O_RDONLY)
    try:
        assert enrol._check_wallet_fd(str(path), fd) is None
    finally:
        os.close(fd)
    assert mode(path) == 0o600
    fd = os.open(tmp_path, os.O_RDONLY)
    try:
        with pytest.raises(OSError, match="^Unsafe wallet key at "):
            enrol._check_wallet_fd(str(path), fd)
    finally:
        os.close(fd)
    err = enrol._unsafe_wallet_error("/x/wallet.key")
    assert isinstance(err, OSError) and str(err) == unsafe("/x/wallet.key")


def test_the_directory_form_is_the_same_for_read_and_write(enrol, tmp_path):
    (tmp_path / "real").mkdir()
    (tmp_path / "alias").symlink_to(tmp_path / "real")
    enrol._write_wallet_key(f"{tmp_path}/alias/", KEY)
    assert enrol._read_wallet_key(str(tmp_path / "real")) == KEY
    assert pathlib.Path(tmp_path / "real" / "wallet.key").is_file()


# lstat64 of the key file, then the FIFO prepared beside it renamed over it:
# the swap lands between the read's checks of the path and its open.
_SWAP_AFTER_LSTAT = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
int lstat64(const char *path, struct stat64 *st) {
    int (*real)(const char *, struct stat64 *) = (int (*)(const char *, struct stat64 *))dlsym(RTLD_NEXT, "lstat64");
    int r = real(path, st);
    const char *target = getenv("SWAP_TARGET"), *with = getenv("SWAP_WITH");
    if (target && with && strcmp(path, target) == 0) rename(with, target);
    return r;
}
"""

_READ_IN_CHILD = """
import sys
import tallowmere.bot_enrolment as enrol
try:
    enrol._read_wallet_key(sys.argv[1])
except OSError as exc:
    print(exc)
"""


def test_a_fifo_swapped_in_after_the_checks_is_refused_without_waiting(tmp_path):
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler for the lstat shim")
    shim = tmp_path / "swap.so"
    (tmp_path / "swap.c").write_text(_SWAP_AFTER_LSTAT)
    subprocess.run([cc, "-shared", "-fPIC", str(tmp_path / "swap.c"), "-o", str(shim), "-ldl"], check=True,
                   capture_output=True)
    data = tmp_path / "data"
    data.mkdir()
    (data / "wallet.key").write_text(KEY)
    os.mkfifo(data / "fifo")
    env = dict(os.environ, SWAP_TARGET=str(data / "wallet.key"), SWAP_WITH=str(data / "fifo"))
    env["LD_PRELOAD"] = " ".join(p for p in (env.get("LD_PRELOAD"), str(shim)) if p)
    child = subprocess.run([sys.executable, "-c", _READ_IN_CHILD, str(data)], capture_output=True, text=True,
                           timeout=60, env=child_pythonpath(env))
    assert child.stdout.strip() == unsafe(data / "wallet.key")
    assert not (data / "fifo").exists()  # the swap did happen
