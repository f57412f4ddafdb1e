"""Identity of a data directory: the client instance and the author that write into its ledger.

Each data directory keeps two random keys in a private file (``.identity.json``,
mode 0600). ``resolve_identity_for_data_dir`` finds the ``instances`` and
``authors`` rows of those keys in the directory's ledger database (SQLite
``tracking.db`` or the PostgreSQL database of ``TALLOWMERE_DB_URL``), inserting
them on first use, and returns their ids.
"""

from __future__ import annotations

import contextlib
import dataclasses
import errno
import json
import os
import platform
import secrets
import socket
import stat
import time

_KEY_FILE = ".identity.json"
_SWEPT_WRITE_ATTEMPTS = 5


@dataclasses.dataclass(frozen=True)
class LibraryIdentity:
    """Ids of a data directory's rows in the identity tables."""

    instance_id: int
    author_id: int


def _read_keys(path: str) -> tuple[str, str]:
    # Opened without waiting and read only as a regular file: a FIFO at the
    # name would block the caller (the sync's era transition, the notifier)
    # for ever, and a device could be read without end.
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError(errno.EINVAL, "Not a regular file", path)
        os.set_blocking(fd, True)
        fh = os.fdopen(fd, encoding="utf-8")
    except BaseException:
        os.close(fd)
        raise
    # The ledger's rows name these keys: a damaged file is refused and left in
    # place, never turned into keys ("None", "7") that other directories share.
    try:
        with fh:
            data = json.load(fh)
    except (ValueError, RecursionError) as exc:  # not UTF-8, not JSON, nested past the parser
        raise ValueError(f"Damaged identity keys file {path}: {exc}") from exc
    keys = tuple(data.get(name) if isinstance(data, dict) else None for name in ("instance_key", "author_key"))
    if not all(isinstance(key, str) and key for key in keys):
        raise ValueError(f"Damaged identity keys file {path}: instance_key and author_key must be non-empty text")
    return keys


def _create_keys_once(path: str) -> None:
    tmp = f"{path}.{os.getpid()}.{secrets.token_hex(4)}.tmp"
    body = json.dumps({"instance_key": secrets.token_hex(16), "author_key": secrets.token_hex(16)})
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as fh:
            fh.write(body)
            fh.flush()
            os.fsync(fh.fileno())
        # A hard link never replaces a file another process created meanwhile.
        try:
            os.link(tmp, path)
        except FileExistsError:
            pass
    finally:
        with contextlib.suppress(FileNotFoundError):  # swept away already
            os.unlink(tmp)


def _keys_for(data_dir: str) -> tuple[str, str]:
    path = os.path.join(data_dir, _KEY_FILE)
    if os.path.exists(path):
        return _read_keys(path)
    # The file lies in the data directory, where a sync run of any process
    # may sweep the "*.tmp" sibling away before it is linked into place: such
    # a write is made again, a few times, before it counts as failed.
    for attempt in range(1, _SWEPT_WRITE_ATTEMPTS + 1):
        try:
            _create_keys_once(path)
            break
        except FileNotFoundError:
            if attempt == _SWEPT_WRITE_ATTEMPTS:
                raise
    return _read_keys(path)


def _find_or_insert(conn, table: str, key_column: str, key: str, extra: dict) -> int:
    select = f"SELECT id FROM {table} WHERE {key_column}=?"
    row = conn.execute(select, (key,)).fetchone()
    if row is not None:
        return int(row[0])
    columns = [key_column, *extra, "created_at"]
    values = [key, *extra.values(), time.time()]
    conn.execute(
        f"INSERT INTO {table} ({', '.join(columns)}) VALUES ({', '.join('?' for _ in columns)}) "
        f"ON CONFLICT({key_column}) DO NOTHING",
        values,
    )
    return int(conn.execute(select, (key,)).fetchone()[0])


def resolve_identity_for_data_dir(data_dir: str) -> LibraryIdentity:
    """The identity of ``data_dir``, creating its keys and rows on first use."""
    if not data_dir or not os.path.isdir(data_dir):
        raise FileNotFoundError(f"Directory does not exist: {data_dir}")
    instance_key, author_key = _keys_for(data_dir)
    from tallowmere.quest_ledger import SearchTracker

    tracker = SearchTracker(data_dir)
    try:
        conn = tracker._conn
        try:
            from importlib.metadata import version

            library_version = version("tallowmere")
        except Exception:
            library_version = None
        instance_id = _find_or_insert(
            conn,
            "instances",
            "instance_key",
            instance_key,
            {
                "hostname": socket.gethostname(),
                "os": platform.system(),
                "os_version": platform.release(),
                "library_version": library_version,
            },
        )
        author_id = _find_or_insert(conn, "authors", "author_key", author_key, {})
        conn.commit()
    finally:
        tracker.close()
    return LibraryIdentity(instance_id, author_id)
