"""Private directories and files, atomic private writes and touches, on real files."""

from __future__ import annotations

import os
import pathlib
import resource
import threading

import pytest
from refusal_kit import SECRET, assert_quiet_refusal

from tallowmere._onsite_mode_guard import (
    PRIVATE_DIR_MODE,
    PRIVATE_FILE_MODE,
    _private_tmp_path,
    ensure_private_dir,
    ensure_private_file,
    ensure_private_parent,
    touch_private,
    write_text_private,
)


def test_constants():
    assert (PRIVATE_DIR_MODE, PRIVATE_FILE_MODE) == (0o700, 0o600)


# ------------------------------------------------------------------ directories

def test_ensure_private_dir_narrows_existing_and_creates_only_deepest_private(tmp_path, mode, umask):
    existing = tmp_path / "existing"
    existing.mkdir(mode=0o755)
    ensure_private_dir(existing)
    assert mode(existing) == 0o700

    umask(0o027)
    deep = tmp_path / "a" / "b" / "c"
    ensure_private_dir(deep)
    assert deep.is_dir() and mode(deep) == 0o700
    assert mode(tmp_path / "a") == mode(tmp_path / "a" / "b") == 0o750
    ensure_private_dir(deep)  # existing: no error
    ensure_private_parent(tmp_path / "p" / "file.txt")
    assert mode(tmp_path / "p") == 0o700 and not (tmp_path / "p" / "file.txt").exists()


def test_a_shared_sticky_directory_keeps_its_mode(tmp_path, mode):
    # A private file written straight into /tmp made it 0700 (as root: every
    # other user's and service's files in it unreachable).
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    write_text_private(shared / "state.json", "{}")
    ensure_private_dir(shared)
    assert mode(shared) == 0o1777 and mode(shared / "state.json") == 0o600
    ensure_private_dir(shared / "own")
    assert mode(shared / "own") == 0o700


def test_a_new_private_directory_is_never_open_to_others(tmp_path, in_child, mode):
    # Made with the umask's mode and narrowed afterwards, the directory stood
    # 0777 (umask 0) until the chmod: another user could plant a link inside
    # it first. The audit hook sees every mkdir with the mode it asks for.
    def create():
        import sys
        made = []
        sys.addaudithook(lambda event, args: made.append((os.fsdecode(args[0]), args[1]))
                         if event == "os.mkdir" else None)
        os.umask(0)
        ensure_private_dir(tmp_path / "a" / "b" / "state")
        write_text_private(tmp_path / "c" / "callbacks.json", "{}")
        touch_private(tmp_path / "d" / "events.jsonl")
        return sorted(set(made))

    made = in_child(create)
    leaves = {str(tmp_path / n) for n in ("a/b/state", "c", "d")}
    assert {p for p, _ in made} == leaves | {str(tmp_path / "a"), str(tmp_path / "a" / "b")}
    assert {(p, m) for p, m in made if p in leaves} == {(p, 0o700) for p in leaves}
    # Ancestors keep the umask's mode, as before.
    assert mode(tmp_path / "a") == mode(tmp_path / "a" / "b") == 0o777
    assert all(mode(p) == 0o700 for p in leaves)


def test_ensure_private_dir_on_a_file_raises_and_changes_nothing(tmp_path, mode):
    f = tmp_path / "plain"
    f.write_text("x")
    f.chmod(0o644)
    with pytest.raises(FileExistsError):
        ensure_private_dir(f)
    assert mode(f) == 0o644


def test_ensure_private_file(tmp_path, mode):
    ensure_private_file(tmp_path / "missing")
    assert not (tmp_path / "missing").exists()
    f = tmp_path / "f"
    f.write_text("keep")
    f.chmod(0o644)
    ensure_private_file(f)
    assert mode(f) == 0o600 and f.read_text() == "keep"
    d = tmp_path / "d"
    d.mkdir()
    ensure_private_file(d)  # the test does not look at the kind of file
    assert mode(d) == 0o600


def test_mode_changes_refused_for_another_users_paths_are_ignored(shared_dir, as_nobody, mode):
    d = shared_dir / "roots_dir"
    d.mkdir()
    d.chmod(0o755)
    f = shared_dir / "roots_file"
    f.write_text("x")
    f.chmod(0o644)

    def attempt():
        ensure_private_dir(d)
        ensure_private_file(f)
        ensure_private_parent(d / "child")
        return "returned"

    assert as_nobody(attempt) == "returned"
    assert mode(d) == 0o755 and mode(f) == 0o644


# ------------------------------------------------------------------ private writes

@pytest.mark.parametrize("mask", [0o077, 0o022, 0o000, 0o777])
def test_write_is_exactly_private_whatever_the_umask(tmp_path, mode, umask, mask):
    umask(mask)
    target = tmp_path / "state" / "deeper" / "callbacks.json"
    write_text_private(target, "{}")
    assert target.read_text() == "{}"
    assert mode(target) == 0o600 and mode(target.parent) == 0o700


def test_write_replaces_a_shared_target_with_private_new_contents(tmp_path, mode):
    target = tmp_path / "t.json"
    target.write_text("old contents that are longer")
    target.chmod(0o644)
    inode = target.stat().st_ino
    write_text_private(target, "new")
    assert target.read_bytes() == b"new" and mode(target) == 0o600
    assert target.stat().st_ino != inode  # replaced by rename, not rewritten in place
    assert sorted(p.name for p in tmp_path.iterdir()) == ["t.json"]


@pytest.mark.parametrize("text, encoding, expected", [
    ("h\u00e9llo \u2603", None, "h\u00e9llo \u2603".encode("utf-8")),
    ("", None, b""),
    ("h\u00e9", "utf-16-le", "h\u00e9".encode("utf-16-le")),
    ("plain", "ascii", b"plain"),
])
def test_write_encodes_the_text(tmp_path, text, encoding, expected):
    target = tmp_path / "out.txt"
    kwargs = {} if encoding is None else {"encoding": encoding}
    write_text_private(target, text, **kwargs)
    assert target.read_bytes() == expected  # no byte-order mark for UTF-8


def test_encoding_is_keyword_only(tmp_path):
    with pytest.raises(TypeError):
        write_text_private(tmp_path / "x", "t", "utf-8")


@pytest.mark.parametrize("text, encoding, error", [
    ("caf\u00e9", "ascii", UnicodeEncodeError),
    ("x", "no-such-codec", LookupError),
])
def test_encoding_failure_leaves_target_and_an_empty_temporary(tmp_path, text, encoding, error):
    target = tmp_path / "keep.json"
    target.write_text("original")
    with pytest.raises(error):
        write_text_private(target, text, encoding=encoding)
    assert target.read_text() == "original"
    tmp = _private_tmp_path(target)
    assert tmp.exists() and tmp.read_bytes() == b""
    write_text_private(target, "next")  # the same thread reuses and replaces it
    assert target.read_text() == "next" and not tmp.exists()


def test_write_onto_a_directory_fails_at_the_rename(tmp_path):
    target = tmp_path / "adir"
    target.mkdir()
    (target / "inside").write_text("x")
    with pytest.raises(OSError):
        write_text_private(target, "text")
    assert (target / "inside").read_text() == "x"
    assert _private_tmp_path(target).read_text() == "text"


def test_write_replaces_a_link_at_the_target_not_the_file_it_points_to(tmp_path, mode):
    victim = tmp_path / "victim"
    victim.write_text("victim")
    victim.chmod(0o644)
    target = tmp_path / "link.json"
    target.symlink_to(victim)
    write_text_private(target, "new")
    assert not target.is_symlink() and target.read_text() == "new" and mode(target) == 0o600
    assert victim.read_text() == "victim" and mode(victim) == 0o644


def _link_in_sticky_dir(base, target, owner):
    """A link to `target` in a 1777 directory under `base`, owned by `owner` (uid, gid)."""
    sticky = base / "sticky"
    sticky.mkdir(exist_ok=True)
    sticky.chmod(0o1777)
    link = sticky / f"link-{target.name}-{owner[0]}"
    link.symlink_to(target)
    os.lchown(link, *owner)
    return link


@pytest.mark.parametrize(
    "call, kind",
    [
        (touch_private, "file"),
        (touch_private, "missing"),
        (ensure_private_dir, "dir"),
        (ensure_private_parent, "dir"),
        (lambda p: write_text_private(p / "state.json", "planted?"), "dir"),
    ],
)
def test_a_link_another_user_planted_in_a_shared_directory_is_not_followed(tmp_path, mode, call, kind):
    # In /tmp another user can plant the name first, pointing at a file or
    # directory of ours; as root, /etc became 0700 or a file appeared wherever
    # the link pointed. It is refused as the kernel does where it guards such
    # links, whatever that setting is.
    if os.geteuid() != 0:
        pytest.skip("a link owned by another user needs root to make (CI runs as root)")
    from child_kit import nobody_ids

    victim = tmp_path / "victim"
    if kind == "file":
        victim.write_text("ours")
        victim.chmod(0o644)
    elif kind == "dir":
        victim.mkdir()
        victim.chmod(0o755)
    link = _link_in_sticky_dir(tmp_path, victim, nobody_ids())
    target = link if call is not ensure_private_parent else link / "state.json"
    with pytest.raises(PermissionError):
        call(target)
    if kind == "missing":
        assert not os.path.lexists(victim)
    else:
        assert mode(victim) == (0o644 if kind == "file" else 0o755)
    if kind == "dir":
        assert list(victim.iterdir()) == []
    if kind == "file":
        assert victim.read_text() == "ours"


def test_links_that_may_be_followed_still_are(tmp_path, mode):
    # Our own link, and one made by the shared directory's owner, are followed
    # as before; so is another user's link outside a shared directory. A mode
    # change through a planted link is left undone, as a refused one is.
    if os.geteuid() != 0:
        pytest.skip("a link owned by another user needs root to make (CI runs as root)")
    from child_kit import nobody_ids

    nobody = nobody_ids()
    own = tmp_path / "own"
    own.mkdir()
    own_file = tmp_path / "own.txt"
    own_file.write_text("x")
    own_file.chmod(0o644)
    touch_private(_link_in_sticky_dir(tmp_path, own_file, (os.geteuid(), os.getegid())))
    assert mode(own_file) == 0o600 and own_file.read_text() == "x"

    plain = tmp_path / "plain"
    plain.mkdir()
    by_other = plain / "d"
    by_other.symlink_to(own)
    os.lchown(by_other, *nobody)
    own.chmod(0o755)
    ensure_private_dir(by_other)
    assert mode(own) == 0o700

    owned_sticky = tmp_path / "owned"
    owned_sticky.mkdir()
    os.chown(owned_sticky, *nobody)
    owned_sticky.chmod(0o1777)
    by_owner = owned_sticky / "d"
    by_owner.symlink_to(own)
    os.lchown(by_owner, *nobody)
    own.chmod(0o755)
    ensure_private_dir(by_owner)
    assert mode(own) == 0o700

    own_file.chmod(0o644)
    planted = _link_in_sticky_dir(tmp_path, own_file, nobody)
    ensure_private_file(planted)
    assert mode(own_file) == 0o644


@pytest.mark.parametrize("plant", ["symlink", "hardlink", "stale file"])
def test_whatever_stands_at_the_temporary_name_is_never_written_through(tmp_path, mode, plant):
    victim = tmp_path / "victim"
    victim.write_text("victim data")
    victim.chmod(0o644)
    target = tmp_path / "state" / "callbacks.json"
    target.parent.mkdir()
    tmp = _private_tmp_path(target)
    if plant == "symlink":
        tmp.symlink_to(victim)
    elif plant == "hardlink":
        os.link(victim, tmp)
    else:
        tmp.write_text("junk from a crashed write")
        tmp.chmod(0o666)
    write_text_private(target, "registry")
    assert target.read_text() == "registry" and mode(target) == 0o600
    assert victim.read_text() == "victim data" and mode(victim) == 0o644
    assert not os.path.lexists(tmp)


def test_a_link_planted_by_another_user_at_the_temporary_name_is_refused(shared_dir, as_nobody):
    sticky = shared_dir / "sticky"
    sticky.mkdir()
    sticky.chmod(0o1777)  # like /tmp: nobody may create, but not remove root's names
    victim = shared_dir / "victim"
    victim.write_text("root's data")
    victim.chmod(0o666)
    target = sticky / "callbacks.json"

    def plant():  # in the child, as root, before the drop: same pid and thread as the writer
        _private_tmp_path(target).symlink_to(victim)

    def write():
        try:
            write_text_private(target, "redirected?")
        except OSError as exc:
            return type(exc).__name__
        return "written"

    assert as_nobody(write, prepare=plant) == "PermissionError"
    assert victim.read_text() == "root's data"
    assert not target.exists()


def test_write_into_a_directory_nobody_may_write_fails_cleanly(shared_dir, as_nobody):
    target = shared_dir / "roots.json"
    target.write_text("kept")
    target.chmod(0o644)
    with pytest.raises(PermissionError):
        as_nobody(write_text_private, target, "x")
    assert target.read_text() == "kept"
    assert sorted(p.name for p in shared_dir.iterdir()) == ["roots.json"]


def test_a_short_write_never_becomes_the_target(tmp_path, in_child):
    target = tmp_path / "big.json"
    target.write_text("previous")

    def limit():  # the file-size limit makes write() store only part of the text
        resource.setrlimit(resource.RLIMIT_FSIZE, (1000, resource.RLIM_INFINITY))

    def write():
        try:
            write_text_private(target, "x" * 5000)
        except OSError as exc:
            return exc.errno
        return None

    import errno
    assert in_child(write, prepare=limit) == errno.EFBIG
    assert target.read_text() == "previous"


def test_temporary_name(tmp_path):
    target = tmp_path / "callbacks.json"
    tmp = _private_tmp_path(target)
    assert tmp.parent == tmp_path
    assert tmp.name.startswith(f"callbacks.json.{os.getpid()}.") and tmp.name.endswith(".tmp")
    assert tmp.name == f"callbacks.json.{os.getpid()}.{threading.get_ident()}.tmp"
    assert _private_tmp_path(target) == tmp and not tmp.exists()
    other = []
    t = threading.Thread(target=lambda: other.append(_private_tmp_path(target)))
    t.start()
    t.join()
    assert other[0] != tmp and other[0].parent == tmp_path


def test_writers_in_several_threads_never_mix(tmp_path):
    target = tmp_path / "shared.json"
    texts = [str(i) * 20000 for i in range(8)]
    barrier = threading.Barrier(len(texts))
    errors = []

    def writer(text):
        barrier.wait()
        try:
            for _ in range(10):
                write_text_private(target, text)
                assert target.read_text() in texts
        except BaseException as exc:  # noqa: BLE001
            errors.append(exc)

    threads = [threading.Thread(target=writer, args=(t,)) for t in texts]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert target.read_text() in texts
    assert sorted(p.name for p in tmp_path.iterdir()) == ["shared.json"]


# ------------------------------------------------------------------ touch

def test_touch_creates_an_empty_private_file_and_directory(tmp_path, mode, umask):
    umask(0o000)
    f = tmp_path / "events" / "log.jsonl"
    touch_private(f)
    assert f.read_bytes() == b"" and mode(f) == 0o600 and mode(f.parent) == 0o700


def test_touch_keeps_contents_and_times(tmp_path, mode):
    f = tmp_path / "log.jsonl"
    f.write_bytes(b"line 1\n\x00binary\n")
    f.chmod(0o664)
    os.utime(f, ns=(1_000_000_000, 2_000_000_000))
    touch_private(f)
    assert f.read_bytes() == b"line 1\n\x00binary\n" and mode(f) == 0o600
    assert f.stat().st_mtime_ns == 2_000_000_000


def test_touch_errors_propagate(tmp_path, shared_dir, as_nobody):
    d = tmp_path / "is_a_dir"
    d.mkdir()
    with pytest.raises(IsADirectoryError):
        touch_private(d)
    f = shared_dir / "roots.log"
    f.write_text("root")
    f.chmod(0o644)
    with pytest.raises(PermissionError):
        as_nobody(touch_private, f)
    assert f.read_text() == "root"


@pytest.mark.parametrize("op, target, error", [
    (touch_private, "sub", IsADirectoryError),
    (lambda p: write_text_private(p, "t"), ".", ValueError),
    (lambda p: write_text_private(p, "t"), "..", ValueError),
    (lambda p: write_text_private(p, "t"), "sub/..", ValueError),
])
def test_a_path_refused_by_kind_leaves_the_directory_above_it_open(tmp_path, monkeypatch, mode, op, target, error):
    # As root, touching a directory (or writing "/") closed the one above it
    # (or / itself) to every other user before failing; writing "sub/.."
    # closed sub and left the text in it, though the target is not in sub.
    work = tmp_path / "work"
    (work / "sub").mkdir(parents=True)
    work.chmod(0o755)
    (work / "sub").chmod(0o755)
    monkeypatch.chdir(work)
    with pytest.raises(error):
        op(pathlib.Path(target))
    assert mode(work) == mode(work / "sub") == 0o755
    assert sorted(os.listdir(work)) == ["sub"] and os.listdir(work / "sub") == []


def test_touch_of_a_fifo_without_reader_fails_instead_of_hanging(tmp_path):
    fifo = tmp_path / "events.jsonl"
    os.mkfifo(fifo, 0o600)
    outcome = []
    worker = threading.Thread(target=lambda: outcome.append(_outcome(touch_private, fifo)), daemon=True)
    worker.start()
    worker.join(10)
    if worker.is_alive():  # a reader lets the blocked open go, so the thread ends
        os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
        worker.join()
        pytest.fail("touch_private waited for a reader of a FIFO")
    assert isinstance(outcome[0], OSError) and fifo.exists()


def _outcome(fn, *args):
    try:
        return fn(*args)
    except BaseException as e:  # noqa: BLE001 - handed back to the test thread
        return e


@pytest.mark.parametrize("op", [touch_private, lambda p: write_text_private(p, "t")])
def test_a_bare_file_name_makes_the_working_directory_private(tmp_path, monkeypatch, mode, op):
    work = tmp_path / "cwd"
    work.mkdir(mode=0o755)
    monkeypatch.chdir(work)
    op(pathlib.Path("bare.txt"))
    assert (work / "bare.txt").exists() and mode(work) == 0o700


@pytest.mark.parametrize("call", [
    lambda p: ensure_private_dir(p),
    lambda p: ensure_private_parent(p + "/f"),
    lambda p: ensure_private_file(p),
    lambda p: _private_tmp_path(p),
    lambda p: write_text_private(p + "/f", "x"),
    lambda p: touch_private(p + "/f"),
])
def test_a_plain_string_fails_before_anything_is_created(tmp_path, call):
    where = str(tmp_path / "new")
    with pytest.raises(AttributeError):
        call(where)
    assert not os.path.exists(where)


@pytest.mark.parametrize("call", [
    lambda p, text: write_text_private(p, text, "utf-8"),          # encoding is keyword-only
    lambda p, text: write_text_private(p, text, encoding="utf-8", mode=0o600),
])
def test_a_refused_call_never_quotes_the_text(tmp_path, call):
    target = tmp_path / "callbacks.json"
    assert_quiet_refusal(lambda: call(target, f'{{"headers": {{"Authorization": "Bearer {SECRET}"}}}}'),
                         "write_text_private")
    assert not target.exists()


# ------------------------------------------------------------------ swept temporaries

class SweptText(str):
    """Text whose encoding, which the write makes once its temporary exists,
    first removes that temporary `times` times (every time when None), as a
    sync run's sweep of "*.tmp" below the data directory would."""

    def __new__(cls, value, target, times):
        self = super().__new__(cls, value)
        self.target, self.times, self.sweeps = target, times, 0
        return self

    def encode(self, *args, **kwargs):
        tmp = _private_tmp_path(self.target)
        if self.times is None or self.sweeps < self.times:
            os.remove(tmp)
            self.sweeps += 1
        return str(self).encode(*args, **kwargs)


@pytest.mark.parametrize("times", [1, 4])
def test_a_write_whose_temporary_is_swept_is_made_again(tmp_path, mode, times):
    target = tmp_path / "state" / "callbacks.json"
    target.parent.mkdir()
    target.write_text("old")
    text = SweptText('{"callbacks": []}', target, times)
    write_text_private(target, text)
    assert text.sweeps == times
    assert target.read_text() == '{"callbacks": []}' and mode(target) == 0o600
    assert os.listdir(target.parent) == ["callbacks.json"]


def test_a_write_swept_at_every_attempt_still_fails(tmp_path):
    target = tmp_path / "state" / "callbacks.json"
    target.parent.mkdir()
    target.write_text("old")
    text = SweptText("new", target, None)
    with pytest.raises(FileNotFoundError) as err:
        write_text_private(target, text)
    assert text.sweeps == 5
    assert (err.value.filename, err.value.filename2) == (str(_private_tmp_path(target)), str(target))
    assert target.read_text() == "old" and os.listdir(target.parent) == ["callbacks.json"]
