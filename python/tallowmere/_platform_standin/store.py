"""The signal service's memory across runs: submissions and the answers kept
per idempotency key, in an SQLite file.

A platform keeps what it accepted; a stand-in that forgot it on exit would
answer 404 to a later run polling a submission an abandoned run left
pending, and that run would record a signal that passed as rejected. With
`PlatformState(store=SubmissionStore(path))`, `state.submissions` and
`state.idempotent_answers` start with what the file holds and write each
entry through to it as it is set. A submission is kept as its dataclass
fields, less the poll count and a test's pinned status: a submission known
from an earlier run answers its status steps again, then its verdict (kept
once the service gave it, and pooled again when it was a found signal).
"""

from __future__ import annotations

import contextlib
import dataclasses
import json
import os
import sqlite3
import stat
import threading
from typing import Any, Callable

_SCHEMA = """
CREATE TABLE IF NOT EXISTS submissions (submission_id TEXT PRIMARY KEY, record TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS idempotent_answers (key TEXT PRIMARY KEY, content TEXT NOT NULL,
                                               status INTEGER NOT NULL, answer TEXT NOT NULL);
"""
# Per-run state of a submission, not what the service accepted (the era
# version it was judged on is the one the service serves when it is asked).
_NOT_KEPT = ("polls", "forced", "era")
_SQLITE_HEADER = b"SQLite format 3\x00"


class SubmissionStoreError(RuntimeError):
    """The submissions file cannot be read back: a cut or damaged database, or
    a record that is no kept submission. The file is left as it is."""


# What a damaged file or record raises while it is read back: SQLite's
# errors of the file's content, and the decoding of a record (torn JSON, no
# object, fields missing). Its operational errors (a full disk, a lock, no
# access) say nothing of the file and pass on as they are.
_DAMAGE = (sqlite3.DatabaseError, ValueError, TypeError, AttributeError)


def _is_damage(exc: BaseException) -> bool:
    return not isinstance(exc, sqlite3.OperationalError)


class _WrittenThrough(dict):
    """A dict that hands every entry set on it to `keep` as well."""

    def __init__(self, initial: dict, keep: Callable[[Any, Any], None]) -> None:
        super().__init__(initial)
        self._keep = keep

    def __setitem__(self, key, value) -> None:
        self._keep(key, value)
        super().__setitem__(key, value)


class SubmissionStore:
    """Submissions and idempotent answers in the SQLite file at `path` (made when missing)."""

    def __init__(self, path: os.PathLike | str) -> None:
        self.path = os.fspath(path)
        self._lock = threading.RLock()  # held across `together`, whose writes take it again
        # SQLite takes a file shorter than its header for a new database and
        # writes one over it. Only a regular file's head is read, without
        # waiting: opened for reading, a FIFO there blocked the start for good
        # (SQLite's own open refuses it with an I/O error).
        try:
            fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        except (FileNotFoundError, IsADirectoryError):
            head = b""
        else:
            try:
                head = os.read(fd, len(_SQLITE_HEADER)) if stat.S_ISREG(os.fstat(fd).st_mode) else b""
            finally:
                os.close(fd)
        if head and head != _SQLITE_HEADER:
            raise self._damaged(sqlite3.DatabaseError("file is not a database"))
        self._conn = sqlite3.connect(self.path, check_same_thread=False, isolation_level=None)
        try:
            self._conn.execute("PRAGMA journal_mode=WAL")
            self._conn.execute("PRAGMA synchronous=NORMAL")
            self._conn.executescript(_SCHEMA)
        except sqlite3.DatabaseError as exc:
            self._conn.close()
            if not _is_damage(exc):
                raise
            raise self._damaged(exc) from exc

    def _damaged(self, exc: BaseException) -> SubmissionStoreError:
        return SubmissionStoreError(f"the submissions file {self.path} cannot be read back "
                                    f"({type(exc).__name__}: {exc})")

    def submissions(self, submission_cls: type) -> dict:
        """The kept submissions as `submission_cls` instances, in a dict that keeps new ones."""
        names = {f.name for f in dataclasses.fields(submission_cls)}
        # A cut file (an interrupted copy) reads as malformed, or its last
        # page as a torn record: the stand-in ended in a traceback from here.
        try:
            with self._lock:
                rows = self._conn.execute("SELECT record FROM submissions ORDER BY rowid").fetchall()
            known = {}
            for (record,) in rows:
                fields = {k: v for k, v in json.loads(record).items() if k in names}
                sub = submission_cls(**fields)
                known[sub.submission_id] = sub
        except _DAMAGE as exc:
            if not _is_damage(exc):
                raise
            raise self._damaged(exc) from exc
        return _WrittenThrough(known, self._keep_submission)

    def idempotent_answers(self) -> dict:
        """{key: (content, status, answer)}, in a dict that keeps new answers."""
        try:
            with self._lock:
                rows = self._conn.execute("SELECT key, content, status, answer FROM idempotent_answers").fetchall()
            known = {key: (content, status, json.loads(answer)) for key, content, status, answer in rows}
        except _DAMAGE as exc:
            if not _is_damage(exc):
                raise
            raise self._damaged(exc) from exc
        return _WrittenThrough(known, self._keep_answer)

    def _keep_submission(self, submission_id: str, sub: Any) -> None:
        record = {f.name: getattr(sub, f.name) for f in dataclasses.fields(sub) if f.name not in _NOT_KEPT}
        self._write("INSERT OR REPLACE INTO submissions VALUES (?, ?)", (submission_id, json.dumps(record)))

    def _keep_answer(self, key: str, entry: tuple) -> None:
        content, status, answer = entry
        self._write("INSERT OR REPLACE INTO idempotent_answers VALUES (?, ?, ?, ?)",
                    (key, content, int(status), json.dumps(answer)))

    def _write(self, sql: str, params: tuple) -> None:
        with self._lock:
            self._conn.execute(sql, params)

    @contextlib.contextmanager
    def together(self):
        """The writes made inside reach the file as one transaction: a
        process killed between them leaves none of them, so a submission is
        never kept without the answer its key will be given again."""
        with self._lock:
            self._conn.execute("BEGIN IMMEDIATE")
            try:
                yield
            except BaseException:
                self._conn.execute("ROLLBACK")
                raise
            self._conn.execute("COMMIT")

    def close(self) -> None:
        with self._lock:
            self._conn.close()
