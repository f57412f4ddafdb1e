"""``tallowmere local search``: a whole search on this machine, offline.

It starts the loopback platform stand-in (``python -m
tallowmere._platform_standin``) as a child process with a fixture era, an
invite code and the signal service; registers a wallet with it; syncs the era
into a data directory of its own (default ``~/.tallowmere-local/``, never the
user's ``~/.tallowmere/``) whose SQLite ledger is ``tracking.db``; runs
``search(random_weighted, n_jobs)`` for a time budget with a progress line
about every two seconds; stops the search, polls its submissions once more
and prints what was found and where it is kept. Ctrl-C or SIGTERM stops early
and still prints the summary. One job at a time holds a data directory (a
lock file in it), and the stand-in keeps its submissions there across runs,
so a later run polls what an abandoned one left pending. See
docs/local-search.md.
"""

from __future__ import annotations

import argparse
import contextlib
import copyreg
import dataclasses
import errno
import fcntl
import json
import logging
import os
import pathlib
import secrets
import selectors
import shlex
import shutil
import signal
import sqlite3
import stat
import subprocess
import sys
import threading
import re
import resource
import time
import urllib.parse
from typing import Any, Callable, Optional

from tallowmere.cli import error_chain, non_empty, restore_signal_handlers, set_signal_handlers
from tallowmere.utils.error_text import error_text

DEFAULT_DATA_DIR = "~/.tallowmere-local/"
USER_DATA_DIR = "~/.tallowmere/"  # the user's own wallet and ledger: this job never touches it
DB_URL_ENV = "TALLOWMERE_DB_URL"
# The sync fetches the era's files from this server instead of the store the
# manifest names: set for the real platform, it sent the stand-in's downloads
# there, and the job failed at its sync (or fetched another era's files).
DOWNLOAD_BASE_URL_ENV = "TALLOWMERE_SYNC_PUBLIC_DOWNLOAD_BASE_URL"
PROGRESS_INTERVAL = 2.0
# The shortest wait before the budget is checked again: the handle's clock may
# lag this one's a little, which would otherwise spin.
MIN_BUDGET_WAIT = 0.05
STANDIN_START_TIMEOUT = 120.0
STANDIN_STOP_TIMEOUT = 10.0
STOP_JOIN_TIMEOUT = 5.0
# The whole manifest request of the sync's progress line, body included.
MANIFEST_TOTALS_TIMEOUT = 10.0
# A thread still running once the search has stopped gets this long to end
# before it counts as left: the ledger's writer ends on its own a quarter
# second after the last row it wrote.
LEFT_THREAD_GRACE = 1.0
FINAL_POLLS = 4  # the stand-in answers "pending", then "is_validating", then its verdict
FINAL_POLL_WORKERS = 8
FINAL_POLL_BUDGET = 30.0
FOUND_STATUSES = ("found", "useful")
SUMMARY_SIGNALS = 20  # found signals listed by name; the ledger holds them all
EXIT_FAILED = 1
EXIT_INTERRUPTED = 130  # 128 + SIGINT; a run stopped by SIGTERM ends with 143
EXIT_STDOUT_LOST = 141  # 128 + SIGPIPE: the reader of stdout went away (`| head`)
LOG_FILE = "local-search.log"
LOG_KEEP = 3  # earlier runs' logs kept beside it: local-search.log.1 (the last run) ... .3
STANDIN_LOG_FILE = "standin.log"
STANDIN_SUBMISSIONS_FILE = "standin-submissions.db"
RECEIPT_JOURNAL_DIR = "submission_receipts_pending"  # the search's journal of receipts not yet in the ledger
# Where the stand-in child reads the invite code it accepts (its __main__ names it too).
STANDIN_INVITE_CODE_ENV = "TALLOWMERE_STANDIN_INVITE_CODE"
# The longest database path SQLite opens: its unix file layer keeps paths in
# 512 bytes, of which its "-journal" name takes 8 more.
SQLITE_PATH_LIMIT = 504
# The child's temporary directories (tempfile's prefixes, each followed by the
# child's pid and "-"): its era, and its authority's key and certificate.
STANDIN_TEMP_PREFIXES = {"dir": "tallowmere-standin-era-", "ca_file": "tallowmere-standin-ca-"}
LOCK_FILE = ".local-search.lock"
PENDING_STATUSES = ("pending", "is_validating")
# The search's error line for a poll the signal service answered 404.
_UNKNOWN_SUBMISSION = re.compile(r"^poll 404: (\S+) not_found$")
# The line the search keeps for a failure of its submission or polling work;
# that failure is in its crash count as well.
_BACKGROUND_FAILURE = re.compile(r"^(?:submission|polling) [\w ]+ failed \([A-Za-z_][\w.]*\): ")

log = logging.getLogger("tallowmere.cli.local_search")


class JobError(Exception):
    """A failure of one step: what went wrong and what to do about it."""

    def __init__(self, cause: str, fix: str) -> None:
        super().__init__(cause)
        self.cause = cause
        self.fix = fix

    def __reduce__(self):
        # Rebuilt from its attributes: the default form would call
        # __init__ with the cause alone.
        return copyreg.__newobj__, (type(self), *self.args), self.__dict__


# ----------------------------------------------------------------------------- command line

def register_local(local_subparsers) -> None:
    """Add ``search`` to a ``local`` command group's subparsers."""
    search = local_subparsers.add_parser(
        "search",
        help="run a short search against the local platform stand-in",
        description=(
            "Start the loopback platform stand-in with a fixture era, register, sync the era into the data "
            "directory, run the random-weighted search for --seconds with a progress line every 2 s, then stop, "
            "poll the submissions and print what was found. Ctrl-C stops early and still prints the summary."
        ),
    )
    search.add_argument("--seconds", type=_positive_float, default=60.0, metavar="S",
                        help="search time budget in seconds, after start-up (default: 60)")
    search.add_argument("--jobs", type=_positive_int, default=2, metavar="N",
                        help="worker threads of the search (default: 2)")
    search.add_argument("--data-dir", type=non_empty, default=DEFAULT_DATA_DIR, metavar="DIR",
                        help=f"data directory of this job: wallet, synced era, ledger (default: {DEFAULT_DATA_DIR}; "
                             f"{USER_DATA_DIR} is refused)")
    search.add_argument("--null-era", action="store_true",
                        help="search the null era instead: the same features and noise, no planted effect "
                             "(what the verdict finds there is false discovery)")
    search.add_argument("--seed", type=int, default=None, metavar="INT",
                        help="seed of the template's random draws (the order of evaluations still depends on "
                             "thread timing)")
    search.set_defaults(handler=run_local_search)


def _positive_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"must be a positive number of seconds, got {text!r}")
    return value


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be a whole number of at least 1, got {text!r}")
    return value


def seed_template_draws(seed: int) -> None:
    """Seed the process-wide generator that the template draws from.

    random.seed takes an integer's magnitude, so -7 would give 7's draws; a
    negative seed seeds from its text instead, which gives it draws of its
    own, while a seed of 0 or more keeps random.seed's stream for it.
    """
    import random

    random.seed(seed if seed >= 0 else str(seed))


# ----------------------------------------------------------------------------- output

# Set when stdout can no longer be written: its reader has gone
# (`tallowmere local search | head`), or the file it goes to cannot grow (a
# full disk). The job then stops its search as on Ctrl-C and writes no more
# lines; `stdout_failure` keeps the error.
stdout_lost = threading.Event()
stdout_failure: list = []
search_began = threading.Event()  # the job got as far as its search, whose finds are in the ledger


def say(text: str = "") -> None:
    if stdout_lost.is_set():
        return
    try:
        print(text, flush=True)
    except OSError as exc:
        # Raised out of a step, it skipped the search's stop: its threads
        # ran on into the interpreter's exit, which crashed.
        from tallowmere.cli import silence_stdout

        stdout_failure.append(exc)
        stdout_lost.set()
        silence_stdout()
    except KeyboardInterrupt:
        # A stop signal that broke into a write stdout's full pipe held (its
        # reader reads no more): each later line waited on the same pipe, so
        # the job's way out after the signal hung until yet another one. Its
        # output ends here; the signal goes on as the job handles it.
        from tallowmere.cli import silence_stdout

        stdout_lost.set()
        silence_stdout()
        raise


# What a traceback or an error's text says when the process (EMFILE) or the
# whole system (ENFILE) has no file descriptor left.
_NO_DESCRIPTORS = re.compile(r"Too many open files|\[Errno (?:%d|%d)\]" % (errno.EMFILE, errno.ENFILE))
# ENFILE's own text, for an error that kept it without the errno.
_SYSTEM_OUT_OF_DESCRIPTORS = re.compile(r"\[Errno %d\]|Too many open files in system" % errno.ENFILE)


def descriptor_limit_fix(exc: Optional[BaseException] = None, text: str = "") -> Optional[str]:
    """The fix line when `exc` (or an error behind it) or `text` is a refusal
    for want of file descriptors; None otherwise. Running again as it was
    fails the same way: a low open-files limit (ulimit -n) stays."""
    found = None
    for exc in error_chain(exc):
        if isinstance(exc, OSError) and exc.errno in (errno.EMFILE, errno.ENFILE):
            found = exc.errno
        elif _NO_DESCRIPTORS.search(str(exc)):
            found = errno.ENFILE if _SYSTEM_OUT_OF_DESCRIPTORS.search(str(exc)) else errno.EMFILE
        if found is not None:
            break
    if found is None and text:
        match = _NO_DESCRIPTORS.search(text)
        if match:
            # The first refusal in the text tells which limit it was.
            system = _SYSTEM_OUT_OF_DESCRIPTORS.match(text, match.start())
            found = errno.ENFILE if system else errno.EMFILE
    if found is None:
        return None
    if found == errno.ENFILE:
        return "the system has no file descriptor left: end programs that hold many files open, then run again"
    try:
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    except (OSError, ValueError):
        soft = hard = resource.RLIM_INFINITY
    # A value above the one that ran out: 1024 is many systems' default,
    # where the job already ran out at 1024.
    target = 1024 if soft == resource.RLIM_INFINITY else max(1024, 2 * soft)
    if soft != resource.RLIM_INFINITY and hard != resource.RLIM_INFINITY and hard <= soft:
        return (f"raise the open-files limit (now {soft}, which is also this user's hard limit: an administrator "
                f"can raise it), for instance to {target}, then run again")
    now = "" if soft == resource.RLIM_INFINITY else f" (now {soft})"
    if hard != resource.RLIM_INFINITY and target > hard:
        # ulimit -n past the hard limit is refused: this user's most.
        return (f"raise the open-files limit{now}, for instance with `ulimit -n {hard}` (this user's hard limit) "
                "in the shell that runs the job, then run again")
    return (f"raise the open-files limit{now}, for instance with `ulimit -n {target}` in the shell that runs the "
            "job, then run again")


# A thread the OS would not start: Python's own text for it, OpenBLAS's
# lines in a child's log. Fork's EAGAIN is not told apart from the EAGAIN of
# a lock held elsewhere or a non-blocking call, so it is not taken for one.
_NO_THREADS = re.compile(r"can't start new thread|pthread_create failed|RLIMIT_NPROC")


def process_limit_fix(exc: Optional[BaseException] = None, text: str = "") -> Optional[str]:
    """The fix line when `exc` (or an error behind it) or `text` is a thread
    the OS refused to start; None otherwise. Running again as it
    was, or reinstalling, fails the same way: the processes limit (ulimit -u,
    which counts every thread of this user) stays."""
    found = bool(text and _NO_THREADS.search(text)) or any(_NO_THREADS.search(str(e)) for e in error_chain(exc))
    if not found:
        return None
    try:
        soft, hard = resource.getrlimit(resource.RLIMIT_NPROC)
    except (AttributeError, OSError, ValueError):
        soft = hard = resource.RLIM_INFINITY
    try:
        space = resource.getrlimit(resource.RLIMIT_AS)[0]
    except (AttributeError, OSError, ValueError):
        space = resource.RLIM_INFINITY
    # Each thread's stack is mapped: an address-space limit refuses threads too.
    also = "" if space == resource.RLIM_INFINITY else (
        f" (the address-space limit, now {space // 1024} kB with `ulimit -v`, refuses threads too)")
    if soft == resource.RLIM_INFINITY:
        return ("the system would not start another thread or process: end programs that run many, or check "
                f"the memory and the system's thread limit{also}, then run again")
    target = max(4096, 2 * soft)
    if hard != resource.RLIM_INFINITY and hard <= soft:
        return (f"raise this user's processes limit (now {soft}, which is also its hard limit: an administrator "
                f"can raise it; it counts every thread), for instance to {target}{also}, then run again")
    if hard != resource.RLIM_INFINITY and target > hard:
        target = hard
    return (f"raise this user's processes limit (now {soft}; it counts every thread), for instance with "
            f"`ulimit -u {target}` in the shell that runs the job{also}, then run again")


def fail(err: JobError) -> int:
    # No file descriptor, thread or process left is what the step's own
    # advice (see a log, run again, check the network) does not cure.
    behind = err.__cause__ or err.__context__
    fix = descriptor_limit_fix(behind)
    if fix is None:
        fix = process_limit_fix(behind)
    if fix is not None:
        err = JobError(err.cause, fix)
    print(f"error: {err.cause}", file=sys.stderr, flush=True)
    print(f"  fix: {err.fix}", file=sys.stderr, flush=True)
    return EXIT_FAILED


def _mb(n: float) -> str:
    return f"{n / 1e6:.1f} MB"


def ledger_bytes(db_path: str) -> int:
    """The ledger's size: its pages as its last commit left them. Until a
    checkpoint most of a run's pages are in the write-ahead log, so the file
    alone (what the ledger's own count gives) showed 0.0 MB for a ledger of
    megabytes; file and log together overstate it (the log keeps every
    version of a page)."""
    try:
        conn = sqlite3.connect(f"{pathlib.Path(db_path).as_uri()}?mode=ro", uri=True, timeout=2.0)
        try:
            pages = conn.execute("PRAGMA page_count").fetchone()[0]
            return pages * conn.execute("PRAGMA page_size").fetchone()[0]
        finally:
            conn.close()
    except (sqlite3.Error, ValueError, OSError):  # unreadable now: the file's own size
        with contextlib.suppress(OSError):
            return os.stat(db_path).st_size
        return 0


def resolve_data_dir(text: str) -> pathlib.Path:
    """The job's data directory; the user's own data directory is refused, so a
    stand-in wallet and fixture evaluations never land beside real ones."""
    from tallowmere.cli import HomeUnknown, expand_home

    text = text or DEFAULT_DATA_DIR
    try:
        expanded = expand_home(text)
    except HomeUnknown as exc:
        raise JobError(f"cannot use the data directory {exc}", "set HOME, or pass an absolute --data-dir") from None
    if not os.path.isabs(expanded):
        try:
            os.getcwd()
        except FileNotFoundError:  # another directory of the same kind would fail the same way
            raise JobError(f"cannot use the data directory {text}: it is relative to a working directory that no "
                           "longer exists",
                           "pass an absolute --data-dir, or start the job in a directory that exists") from None
    try:
        path = pathlib.Path(expanded).resolve()
        user_dir = pathlib.Path(os.path.expanduser(USER_DATA_DIR)).resolve()
    except (RuntimeError, OSError) as exc:  # a symbolic link loop (RuntimeError before Python 3.13)
        raise JobError(f"cannot use the data directory {text}: {exc}",
                       "pass a --data-dir that is a directory, or one that does not exist yet") from None
    if path == user_dir:
        raise JobError(f"{path} is the data directory of your real wallet and ledger",
                       f"pass another --data-dir (the default is {DEFAULT_DATA_DIR})")
    try:
        str(path).encode("utf-8")
    except UnicodeEncodeError:
        # Bytes that are no UTF-8 (kept as surrogates): the era runtime cannot
        # load its modules from such a path, so the job would sync the whole
        # era before it failed.
        raise JobError(f"cannot use the data directory {path}: its path is not UTF-8 text",
                       "pass a --data-dir whose path is UTF-8 text") from None
    # SQLite opens no file whose path is longer than its limit: the stand-in
    # failed to open its submissions file and the job blamed the install.
    longest = len(os.fsencode(path / STANDIN_SUBMISSIONS_FILE))
    if longest > SQLITE_PATH_LIMIT:
        raise JobError(f"cannot use the data directory {path}: its path is too long for SQLite "
                       f"({longest} bytes to {STANDIN_SUBMISSIONS_FILE}, at most {SQLITE_PATH_LIMIT})",
                       "pass a --data-dir with a shorter path")
    return path


def open_job_file(path: pathlib.Path, flags: int) -> int:
    """A file the job makes in its data directory, opened without following a
    link (an existing directory's files may have been planted: a link would
    have the job truncate or write what it points at) and without blocking on
    a FIFO; only a regular file is kept."""
    try:
        fd = os.open(path, flags | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, 0o600)
    except OSError as exc:
        if exc.errno not in (errno.ELOOP, errno.EISDIR, errno.ENXIO, errno.ENODEV, errno.EOPNOTSUPP):
            raise
        fd = None
    if fd is not None and stat.S_ISREG(os.fstat(fd).st_mode):
        os.set_blocking(fd, True)
        return fd
    if fd is not None:
        os.close(fd)
    raise JobError(f"{path} is not a regular file (a link, a directory, a FIFO or a device)",
                   "move it aside: the job makes its own file there")


def configure_logging(data_dir: pathlib.Path) -> pathlib.Path:
    """Library log messages go to a file in the data directory, so the terminal
    shows only the job's own lines. Each run writes a new file; the earlier
    runs' files are kept as local-search.log.1 (the last) to .3."""
    path = data_dir / LOG_FILE
    rotate_logs(path)
    handler = _JobLogHandler(path, mode="w", encoding="utf-8")
    handler.setFormatter(logging.Formatter("%(asctime)s %(levelname)s %(name)s: %(message)s"))
    handler.addFilter(_http_request_lines_at_debug)
    handler._local_search_log = True
    root = logging.getLogger()
    for h in list(root.handlers):
        root.removeHandler(h)
        # An earlier run's file in this process: nobody else holds its handler.
        if getattr(h, "_local_search_log", False):
            h.close()
    root.addHandler(handler)
    root.setLevel(logging.INFO)
    logging.captureWarnings(True)
    try:
        import structlog

        structlog.configure(
            processors=[structlog.processors.add_log_level, structlog.processors.KeyValueRenderer(sort_keys=True)],
            logger_factory=structlog.stdlib.LoggerFactory(),
            wrapper_class=structlog.stdlib.BoundLogger,
            cache_logger_on_first_use=False,
        )
    except ImportError:  # structlog is a dependency; without it there is nothing to route
        pass
    return path


class _JobLogHandler(logging.FileHandler):
    """The job's log file. A line it cannot write (a full disk) is said once
    on stderr: the logging module's own report is a traceback for every
    line, which buried the job's terminal output."""

    _write_failed = False

    def handleError(self, record: logging.LogRecord) -> None:
        exc = sys.exc_info()[1]
        if not isinstance(exc, OSError):
            super().handleError(record)
            return
        if not self._write_failed:
            self._write_failed = True
            try:
                print(f"note: the log {self.baseFilename} cannot be written ({exc}); the job goes on without it",
                      file=sys.stderr, flush=True)
            except (OSError, ValueError):  # stderr gone too: nothing left to tell
                pass


def rotate_logs(path: pathlib.Path, keep: int = LOG_KEEP) -> None:
    """path.(keep-1) -> path.keep, ..., path -> path.1; the oldest is dropped."""
    for i in range(keep - 1, 0, -1):
        with contextlib.suppress(FileNotFoundError):
            os.replace(f"{path}.{i}", f"{path}.{i + 1}")
    with contextlib.suppress(FileNotFoundError):
        os.replace(path, f"{path}.1")


def _http_request_lines_at_debug(record: logging.LogRecord) -> bool:
    """The HTTP client logs every request at INFO (thousands a minute, nearly
    the whole file): here they are debug lines, kept only when the root
    logger is at DEBUG."""
    if record.levelno == logging.INFO and record.name.split(".", 1)[0] in ("httpx", "httpcore"):
        record.levelno, record.levelname = logging.DEBUG, "DEBUG"
        return logging.getLogger().isEnabledFor(logging.DEBUG)
    return True


# ----------------------------------------------------------------------------- one job per data directory

def _why_held(fd: int, data_dir: pathlib.Path) -> Optional[JobError]:
    """Why the lock file's exclusive lock was refused, or None when it is
    this job's after all (its holder ended just now). A job holds it
    exclusively; `db migrate` holds it shared while it copies (and may
    archive) this directory's tracking.db, and the pid in the file is then an
    earlier job's, long gone."""
    holder = os.pread(fd, 32, 0).decode("ascii", "replace").strip()
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except OSError:
        who = f" (pid {holder})" if holder.isdigit() else ""
        return JobError(f"another local search{who} is running on the data directory {data_dir}",
                        "wait for it to end, or give this one another --data-dir")
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        return JobError(f"db migrate is copying the ledger of the data directory {data_dir}",
                        "wait for it to end, or give this job another --data-dir")
    return None


# The descriptors of the data directory's lock this process holds. A process
# forked while one is held (os.fork, a multiprocessing "fork" child of the
# search's code) shares its open file, and with it the flock: a job that was
# killed, or that ended while such a child lived on, left its directory
# refused as "another local search (pid N)" of a pid long gone, for as long
# as the child lived. In the child the descriptor is pointed at /dev/null
# (the parent's lock stays; the child's own close of it later closes that).
_held_locks: set = set()
# Taken around a fork as around a close, so that no fork comes between the
# close of a descriptor and its leaving the set (the child would point a
# number the parent has reused at /dev/null).
_held_locks_guard = threading.RLock()


def _before_fork() -> None:
    _held_locks_guard.acquire()


def _after_fork_in_parent() -> None:
    _held_locks_guard.release()


def _drop_held_locks_in_child() -> None:
    global _held_locks_guard
    _held_locks_guard = threading.RLock()
    fds = list(_held_locks)
    _held_locks.clear()
    if not fds:
        return
    try:
        null = os.open(os.devnull, os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        for fd in fds:
            with contextlib.suppress(OSError):
                os.dup2(null, fd, inheritable=False)
    finally:
        os.close(null)


os.register_at_fork(before=_before_fork, after_in_parent=_after_fork_in_parent,
                    after_in_child=_drop_held_locks_in_child)


class _HeldLock:
    """The open lock file of hold_data_dir: a context manager whose close lets
    the lock go (and a forked child's copy of it is no holder)."""

    def __init__(self, fd: int) -> None:
        self._fd = fd
        with _held_locks_guard:
            _held_locks.add(fd)

    def fileno(self) -> int:
        return self._fd

    @property
    def closed(self) -> bool:
        return self._fd < 0

    def close(self) -> None:
        fd, self._fd = self._fd, -1
        if fd >= 0:
            with _held_locks_guard:
                _held_locks.discard(fd)
                os.close(fd)

    def __enter__(self) -> "_HeldLock":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self) -> None:
        with contextlib.suppress(Exception):
            self.close()


def hold_data_dir(data_dir: pathlib.Path):
    """An exclusive lock on the data directory for this job's life (the open
    lock file; closing it, or the job's end, lets go). Two jobs on one
    directory would share its ledger and receipt journal and trip over each
    other's records, so a second one is refused while the first runs."""
    path = data_dir / LOCK_FILE
    fd = open_job_file(path, os.O_RDWR | os.O_CREAT)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as exc:
        if exc.errno not in (errno.EWOULDBLOCK, errno.EACCES):
            os.close(fd)
            raise
        try:
            refusal = _why_held(fd, data_dir)
        except BaseException:
            os.close(fd)
            raise
        if refusal is not None:
            os.close(fd)
            raise refusal from None
    try:
        os.ftruncate(fd, 0)
        os.pwrite(fd, str(os.getpid()).encode("ascii"), 0)
    except BaseException:
        # Left open, its lock stayed held for the process's life: a later job
        # of the process (a notebook's) was refused as "another local search".
        os.close(fd)
        raise
    return _HeldLock(fd)


# ----------------------------------------------------------------------------- the stand-in child

def _die_with_parent() -> None:
    """In the child before exec: ask Linux to end it when the job dies, so a
    killed job leaves no stand-in behind."""
    if sys.platform.startswith("linux"):
        try:
            import ctypes

            ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
        except (OSError, AttributeError):
            pass


def _standin_temp_dirs(pid: str = "*") -> list:
    """(prefix, path) of the temporary directories named for stand-in `pid` ("*": any)."""
    import glob
    import tempfile

    root = glob.escape(tempfile.gettempdir())
    return [(prefix, path) for prefix in STANDIN_TEMP_PREFIXES.values()
            for path in glob.glob(os.path.join(root, f"{prefix}{pid}-*"))]


def remove_dead_standin_dirs() -> None:
    """The temporary directories of stand-ins that are gone: a child and its
    job killed together (the out-of-memory killer, a kill of both) left them
    with nobody to remove them, up to a whole era each time. Their names carry
    the child's pid; only this user's, of processes that no longer exist."""
    for prefix, path in _standin_temp_dirs():
        pid = os.path.basename(path)[len(prefix):].split("-", 1)[0]
        if not (pid.isascii() and pid.isdigit()) or not 0 < int(pid) <= 2**22 or int(pid) == os.getpid():
            continue
        try:
            os.kill(int(pid), 0)
            continue  # it runs (or another user's process has that pid)
        except ProcessLookupError:
            pass
        except OSError:
            continue
        try:
            st = os.lstat(path)
        except OSError:
            continue
        if stat.S_ISDIR(st.st_mode) and st.st_uid == os.geteuid():
            shutil.rmtree(path, ignore_errors=True)


# What the stand-in's traceback says when a file system refused its writes
# for want of space (the errno texts of ENOSPC and EDQUOT, and SQLite's).
# The stand-in's one line for a submissions file that does not read back.
_DAMAGED_SUBMISSIONS = re.compile(r"error: the submissions file .* cannot be read back \(")
_OUT_OF_SPACE = re.compile(r"No space left on device|Disk quota exceeded|database or disk is full")


class StandinProcess:
    """``python -m tallowmere._platform_standin`` as a child process.

    The child binds port 0 on 127.0.0.1 (a free loopback port, with no window
    in which another process could take it) and prints one JSON line with its
    URLs. It runs in a session of its own, so Ctrl-C in the terminal reaches
    only the job, which stops the child after its last polls."""

    def __init__(self, log_path: pathlib.Path, invite_code: str, command: Optional[list] = None,
                 submissions: Optional[pathlib.Path] = None, null_era: bool = False) -> None:
        # Without --dir the child builds its era in a temporary directory of its
        # own and removes it when it ends, by our SIGTERM or by the parent-death one.
        # Its submissions outlive it in `submissions`, as a platform's do.
        # The invite code goes in the child's environment: as an argument it
        # showed in every user's `ps` listing, and anyone on the machine could
        # sign a wallet up with the stand-in that the search submits to.
        self.command = command or [sys.executable, "-m", "tallowmere._platform_standin",
                                   *(["--submissions", str(submissions)] if submissions else []),
                                   *(["--null-era"] if null_era else [])]
        self.own_era = command is None  # the child makes (and removes) a temporary era directory
        self.log_path = log_path
        self.submissions = submissions
        self.invite_code = invite_code
        self.proc: Optional[subprocess.Popen] = None
        self.info: dict = {}

    @property
    def pid(self) -> Optional[int]:
        return None if self.proc is None else self.proc.pid

    def start(self, timeout: float = STANDIN_START_TIMEOUT) -> dict:
        if self.own_era:
            remove_dead_standin_dirs()
        cmd = self.command
        env = dict(os.environ)
        env.setdefault("PYTHONUNBUFFERED", "1")
        env[STANDIN_INVITE_CODE_ENV] = self.invite_code
        with os.fdopen(open_job_file(self.log_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC), "wb") as err:
            try:
                self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err,
                                             env=env, start_new_session=True, preexec_fn=_die_with_parent)
            except (OSError, subprocess.SubprocessError) as exc:
                # No child at all (an interpreter that cannot be run, no
                # process to spare): the job ended in a traceback.
                raise JobError(f"the platform stand-in could not be started ({cmd[0]}): {exc}",
                               f"check that {cmd[0]} can be run (the interpreter the package is installed for) "
                               "and that this user may start another process, then run again") from None
        line = self._first_line(timeout)
        try:
            info = json.loads(line)
            if not isinstance(info, dict) or not info.get("api_url") or not info.get("ca_file"):
                raise ValueError("no api_url/ca_file")
        except ValueError:
            self.stop()
            raise JobError(f"the platform stand-in printed an unexpected first line: {line[:200]!r}",
                           f"see {self.log_path}; run `python -m tallowmere._platform_standin` to try it alone")
        self.info = info
        return info

    def _first_line(self, timeout: float) -> str:
        assert self.proc is not None and self.proc.stdout is not None
        deadline = time.monotonic() + timeout

        def late() -> JobError:
            self.stop()
            return JobError(f"the platform stand-in did not start within {timeout:.0f} s",
                            f"see {self.log_path}; a slow machine may need another try")

        buf = b""
        with selectors.DefaultSelector() as sel:
            sel.register(self.proc.stdout, selectors.EVENT_READ)
            while b"\n" not in buf:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise late()
                if sel.select(min(left, 0.5)):
                    chunk = os.read(self.proc.stdout.fileno(), 65536)
                    if not chunk:
                        # Its output closed, a child may still run on: its
                        # exit is waited for within the start time only.
                        try:
                            self.proc.wait(max(0.0, deadline - time.monotonic()))
                        except subprocess.TimeoutExpired:
                            raise late() from None
                        break
                    buf += chunk
                elif self.proc.poll() is not None:
                    break
        if b"\n" not in buf:
            code = self.proc.wait()
            tail = self.log_tail()
            fix = ("install the package with its native modules (pip install .) and check "
                   f"{self.log_path}")
            no_descriptors = descriptor_limit_fix(text=self.log_tail(lines=20))
            no_threads = process_limit_fix(text=self.log_tail(lines=40))
            if no_descriptors is not None:
                # The child inherited this process's open-files limit: no
                # reinstall helps either.
                fix = no_descriptors
            elif no_threads is not None:
                fix = no_threads  # its processes limit, as for the open files
            elif self.submissions is not None and _DAMAGED_SUBMISSIONS.search(self.log_tail(lines=20)):
                # Its header passed the job's check, the rest did not read
                # back (a copy cut short): no reinstall helps.
                fix = (f"move {self.submissions} aside (the next run starts a new one there; the submissions "
                       "earlier runs left pending are then unknown to the signal service), then run again")
            elif _OUT_OF_SPACE.search(self.log_tail(lines=20)):
                # Its submissions database in the data directory, or its era
                # in the temporary directory, could not be written: no
                # reinstall helps.
                import tempfile

                fix = (f"free space on the file system of {(self.submissions or self.log_path).parent} and on "
                       f"that of the temporary "
                       f"directory {tempfile.gettempdir()} (where the stand-in builds its era), then run again")
            raise JobError(f"the platform stand-in exited before it started (exit code {code})"
                           + (f": {tail}" if tail else ""), fix)
        return buf.split(b"\n", 1)[0].decode("utf-8", "replace")

    def log_tail(self, lines: int = 3) -> str:
        try:
            text = self.log_path.read_text("utf-8", "replace").strip().splitlines()
        except OSError:
            return ""
        return " | ".join(text[-lines:])

    def alive(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def stop(self, timeout: float = STANDIN_STOP_TIMEOUT) -> Optional[int]:
        """SIGTERM (the child serves until SIGINT or SIGTERM), then SIGKILL."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                self.proc.terminate()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                with contextlib.suppress(ProcessLookupError):
                    self.proc.kill()
                self.proc.wait()
        if self.proc.stdout is not None:
            self.proc.stdout.close()
        self._remove_left_era()
        return self.proc.returncode

    def _remove_left_era(self) -> None:
        """A child that was killed (SIGKILL, a crash) could not remove its
        temporary era and authority: some 20 MB left in the temporary
        directory each time."""
        if not self.own_era:
            return
        for key, prefix in STANDIN_TEMP_PREFIXES.items():
            path = self.info.get(key)
            if isinstance(path, str) and key == "ca_file":
                path = os.path.dirname(path)
            if isinstance(path, str) and os.path.basename(path).startswith(prefix):
                shutil.rmtree(path, ignore_errors=True)
        # One that ended before its first line (killed or crashed while it
        # built its era) said nothing of where they are: they carry its pid.
        if self.proc is not None:
            for _prefix, path in _standin_temp_dirs(str(self.proc.pid)):
                if os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path, ignore_errors=True)


# ----------------------------------------------------------------------------- registration and sync

def register_wallet(data_dir: pathlib.Path, api_url: str, invite_code: str):
    """Onboarding against the stand-in: the wallet key lives in the job's data
    directory (made on the first run, reused later); the heartbeat notes of the
    working directory are left alone."""
    from tallowmere import auth as _auth
    from tallowmere import bot_enrolment as enrol

    enrol.configure(server_url=api_url, data_dir=str(data_dir), auto_heartbeat=False)
    try:
        reg = enrol.register(invite_code=invite_code, data_dir=str(data_dir), bootstrap_runtime=False)
    except ConnectionError as exc:
        raise JobError(f"registration could not reach the stand-in at {api_url}: {exc}",
                       "check that nothing blocks loopback connections, then run again")
    except (_auth.AuthError, ValueError) as exc:
        raise JobError(f"registration failed: {exc}",
                       f"if {data_dir / 'wallet.key'} is damaged, remove it (the stand-in accepts a new wallet)")
    except OSError as exc:  # the wallet file refused (a link, a directory, another user's) or not writable
        raise JobError(f"registration failed: {exc}",
                       f"{data_dir / 'wallet.key'} must be a regular file of yours: move whatever is there aside "
                       f"(the stand-in accepts a new wallet), and check that you can write to {data_dir}")
    return reg, enrol._auth_manager


def _served_manifest(api_url: str, token: str) -> Optional[dict]:
    """The era's manifest as the platform serves it, or None when it gives none."""
    import httpx

    import tallowmere.sync as sync_module
    from tallowmere.auth import _BoundedDecoding, _SocketDeadline

    # httpx's time-out bounds each read alone: an answer sent a byte now and
    # then held the job here, before its sync, for good. The time-out is the
    # whole request's; the socket is shut down when it is up.
    limit = MANIFEST_TOTALS_TIMEOUT
    # No larger than the sync takes a manifest: read whole (and its content
    # coding undone whole), an answer without end, or a few hundred
    # kilobytes of gzip, took as much memory as the ten seconds brought.
    cap = sync_module._SYNC_MANIFEST_MAX_BYTES
    try:
        # The loopback stand-in over plain HTTP, as every client of the job
        # reaches it: without the environment's proxies, of which one the
        # client could not parse ended the job with a traceback.
        with _SocketDeadline(limit) as watch, httpx.Client(timeout=limit, trust_env=False) as client, \
                client.stream("GET", f"{api_url}/data/manifest", headers={"Authorization": f"Bearer {token}"},
                              extensions={"trace": watch.trace}) as r:
            if r.status_code != 200:
                return None
            decoding = _BoundedDecoding(r.headers)
            chunks, size = [], 0

            def take(pieces) -> bool:
                nonlocal size
                for chunk in pieces:
                    size += len(chunk)
                    if size > cap:
                        return False
                    chunks.append(chunk)
                return True

            for raw in r.iter_raw():
                if not take(decoding.feed(raw)):
                    return None
            if watch.expired:  # a body cut short by the shutdown is no manifest
                return None
            if not take(decoding.finish()):
                return None
        data = json.loads(b"".join(chunks))
    except (httpx.HTTPError, ValueError, RecursionError):
        return None
    return data if isinstance(data, dict) else None


def _manifest_totals(api_url: str, token: str) -> Optional[tuple[int, int, dict]]:
    """Files and bytes the era's manifest lists (for the sync's progress line)."""
    return _totals_of(_served_manifest(api_url, token))


def _totals_of(data: Optional[dict]) -> Optional[tuple[int, int, dict]]:
    """Files and bytes a served manifest lists."""
    from tallowmere.sync import ManifestError, _safe_manifest_relative_path

    files = data.get("files", {}) if data is not None else None
    if not isinstance(files, dict):
        return None
    # Only for the progress line: a manifest the sync will refuse (sizes that
    # are no numbers, paths outside the data directory or holding a NUL)
    # gives none, and the sync's own error says what is wrong.
    try:
        sizes = {_safe_manifest_relative_path(p): int(e.get("size_bytes") or 0)
                 for p, e in files.items() if isinstance(e, dict)}
    except (TypeError, ValueError, OverflowError, ManifestError):
        return None
    return len(sizes), sum(sizes.values()), sizes


def _bytes_on_disk(data_dir: pathlib.Path, sizes: dict) -> tuple[int, int]:
    """Manifest files complete in the data directory, and bytes present (staging files included)."""
    done = got = 0
    for rel, size in sizes.items():
        p = data_dir / rel
        try:
            n = p.stat().st_size
        except OSError:
            n = 0
            with contextlib.suppress(OSError):
                n = pathlib.Path(f"{p}.tmp").stat().st_size
        done += n == size
        got += min(n, size) if size else n
    return done, got


def _file_digests(manifest: Any) -> Optional[dict]:
    """Each file of a manifest with its digest, its declaration entries left
    out as the sync leaves them out of the copy it keeps."""
    from tallowmere.sync import _drop_agent_bundle_declaration_files

    try:
        files = _drop_agent_bundle_declaration_files(manifest).get("files")
    except Exception:  # noqa: BLE001 - no usable manifest: nothing to compare
        return None
    if not isinstance(files, dict):
        return None
    return {path: entry.get("sha256") if isinstance(entry, dict) else None for path, entry in files.items()}


def _set_aside_other_data(data_dir: pathlib.Path, served: Optional[dict]) -> None:
    """The sync keeps a data directory's copy as it is when the platform
    serves the era and manifest version it holds; the planted era and the
    null era share both, so a run with --null-era over a directory synced
    with the planted era (or back) searched the other era's files (and a
    package rebuilt since kept the earlier build's per-era modules there). A
    held manifest that lists other files than the served one under the same
    era and version is removed, and the sync fetches what differs."""
    path = data_dir / "manifest.json"
    try:
        held = json.loads(path.read_bytes())
    except (OSError, ValueError, RecursionError):  # none held (or a damaged one, which the sync deals with)
        return
    if not isinstance(held, dict) or served is None or \
            [held.get("era_id"), held.get("version")] != [served.get("era_id"), served.get("version")]:
        return
    digests = _file_digests(held)
    if digests is None or digests == _file_digests(served):
        return
    say(f"  sync: {data_dir} holds other files of era {held.get('era_id')} version {held.get('version')} "
        f"than the platform serves (the planted and the null era share both, and a rebuilt package serves "
        f"other per-era modules): fetching what differs")
    try:
        path.unlink()
    except FileNotFoundError:
        pass
    except OSError as exc:
        raise JobError(f"cannot remove {path}, which lists another era's files: {exc}",
                       f"remove {path} (the sync fetches the era's files again), then run again") from exc


def sync_era(data_dir: pathlib.Path, api_url: str, am, interval: float = PROGRESS_INTERVAL):
    """One full sync of the current era into the data directory, with a
    progress line about every `interval` seconds."""
    from tallowmere.sync import DiskSpaceError, EraError, SyncError, SyncManager

    served = _served_manifest(api_url, am.get_token())
    _set_aside_other_data(data_dir, served)
    sm = SyncManager.get_or_create(str(data_dir), api_url, am.get_token)
    totals = _totals_of(served)
    if totals is not None:
        say(f"  sync: the era lists {totals[0]} files, {_mb(totals[1])}")
    outcome: dict[str, Any] = {}

    def run() -> None:
        try:
            outcome["result"] = sm.sync()
        except BaseException as exc:  # reported by the caller's thread
            outcome["error"] = exc

    t0 = time.monotonic()
    worker = threading.Thread(target=run, name="local-search-sync", daemon=True)
    worker.start()
    while True:
        worker.join(interval)
        if not worker.is_alive():
            break
        if totals is not None:
            n_files, n_bytes, sizes = totals
            done, got = _bytes_on_disk(data_dir, sizes)
            say(f"  sync: {time.monotonic() - t0:5.1f}s  {done}/{n_files} files  {_mb(got)}/{_mb(n_bytes)}")
        else:
            say(f"  sync: {time.monotonic() - t0:5.1f}s  downloading")
    err = outcome.get("error")
    if err is not None and not isinstance(err, Exception):
        # An exit or interrupt raised in the sync (a callback's sys.exit) is
        # no failed sync to explain and retry: it ends the job as itself.
        raise err
    if err is not None:
        fix = (f"free space on the file system of {data_dir}, then run again" if isinstance(err, DiskSpaceError)
               else refused_write_fix(err, data_dir) or wrong_kind_sync_fix(err, data_dir)
               or (_era_folder_fix(data_dir) if isinstance(err, SyncError) else None))
        held_era = _held_era(data_dir) if isinstance(err, EraError) else None
        if fix is None and held_era is not None and served is not None and held_era != served.get("era_id"):
            # The sync never moves a data directory to another era: running
            # again failed the same way every time.
            fix = (f"pass another --data-dir: {data_dir} holds the data of era {held_era}; or remove "
                   f"{data_dir / 'manifest.json'} to sync era {served.get('era_id')} into it (its ledger keeps "
                   f"the earlier rows), then run again")
        if fix is None and isinstance(err, SyncError):
            fix = f"run again; if it keeps failing, remove the era files in {data_dir} (keep wallet.key)"
        elif fix is None and isinstance(err, ConnectionError):
            fix = "check that nothing blocks loopback connections, then run again"
        elif fix is None:
            fix = f"see {data_dir / LOG_FILE}, then run again"
        # The fix may name the log: it holds the traceback.
        log.error("The era sync failed", exc_info=err)
        raise JobError(f"the era sync failed: {type(err).__name__}: {error_text(err)}", fix) from err
    res = outcome["result"]
    problem = era_file_problem(data_dir)
    if problem is not None:
        # A file moved, emptied or replaced after an earlier sync: the
        # unchanged-version path does not look at the data files, and the
        # search failed every expression that read it without a word here.
        raise _era_file_refusal("the synced era is not whole", data_dir, problem)
    files = f"{totals[0]} files, " if totals else ""
    say(f"  sync: done in {time.monotonic() - t0:.1f}s  ({files}{getattr(res, 'features_downloaded', 0)} "
        f"features fetched, {_mb(getattr(res, 'bytes_downloaded', 0) or 0)} downloaded)")
    return sm, res


def _held_era(data_dir: pathlib.Path) -> Any:
    """The era id of the manifest the data directory holds, or None."""
    try:
        held = json.loads((data_dir / "manifest.json").read_bytes())
    except (OSError, ValueError, RecursionError):
        return None
    return held.get("era_id") if isinstance(held, dict) else None


def bootstrap_runtime(ledger_path: Optional[pathlib.Path] = None, data_dir: Optional[pathlib.Path] = None):
    """The era runtime the search uses (onboarding's strict bootstrap).

    The search needs only the runtime injected into the search module; when
    the strict bootstrap built and injected it and failed only at a later
    stage (the simulation module), the search goes on."""
    from tallowmere import _runtime
    from tallowmere import bot_enrolment as enrol
    import tallowmere.quest_blueprints as qb

    drop_held_runtime()
    try:
        enrol.ensure_runtime_bootstrapped(strict=True)
    except Exception as exc:
        rt = _runtime.get_runtime()
        damaged = _damaged_database(exc)
        if damaged is not None and ledger_path is not None:
            # The ledger file is no SQLite database (an interrupted copy, another
            # file under its name): rebuilding the package would not help.
            raise JobError(f"the ledger {ledger_path} cannot be opened: {damaged}",
                           f"move {ledger_path} aside (the next run starts a new ledger there), then run again"
                           ) from exc
        newer = None if ledger_path is None else _ledger_newer_than_known(ledger_path)
        if newer is not None:
            # A later release's ledger, which this one refuses to open: the
            # rebuild the fix line sent the user to does not change that.
            raise JobError(f"the ledger {ledger_path} has schema version {newer[0]}, newer than this release knows "
                           f"({newer[1]})",
                           f"upgrade tallowmere, or move {ledger_path} aside (the next run starts a new ledger "
                           "there), then run again") from exc
        if rt is None or getattr(qb, "_library_runtime", None) is not rt:
            fix = None if data_dir is None else refused_write_fix(exc, data_dir)
            if fix is not None:
                # The ledger or a file of the era could not be written: no
                # rebuild helps while the file system refuses writes.
                raise JobError(f"the era runtime could not be loaded: {error_text(exc)}", fix) from exc
            charter = None if data_dir is None else era_charter_problem(data_dir)
            if charter is not None:
                # The sync fetches the era's files again only for a new
                # manifest: without the held one, the next run fetches it.
                manifest = data_dir / "manifest.json"
                raise JobError(f"the era runtime could not be loaded: {charter}",
                               f"remove {manifest} (the next run syncs the era again and fetches the file), "
                               "then run again") from exc
            raise JobError(f"the era runtime could not be loaded: {error_text(exc)}",
                           f"see {LOG_FILE} in the data directory; rebuilding the package (pip install .) "
                           "provides the per-era modules") from exc
        log.warning("runtime bootstrap ended with an error after the search runtime was injected: %s", exc)
    _job_runtimes.append(qb._library_runtime)
    return qb._library_runtime


_job_runtimes: list = []  # the runtimes the jobs of this process bootstrapped


def drop_held_runtime() -> None:
    """Let the job bootstrap a runtime of its own. The one the process holds
    from before (an earlier job's, when main() runs again in one process;
    the process's own onboarding) was taken up again, with its sync manager
    on that server: an earlier job's stand-in has gone, and the job's search
    failed its start-up sync. An earlier job's runtime is closed (its ledger)."""
    from tallowmere._runtime import library

    with library._runtime_lock:
        library._set_runtime(None)
    while _job_runtimes:
        earlier = _job_runtimes.pop()
        try:
            earlier.close()
        except Exception as exc:  # noqa: BLE001 - the new job does not depend on it
            log.warning("could not close an earlier job's runtime: %s", exc)


def _ledger_newer_than_known(path: pathlib.Path) -> Optional[tuple[int, int]]:
    """(its schema version, the newest this release knows) of a ledger file
    laid out by a later release, or None."""
    from tallowmere import quest_ledger

    known = getattr(quest_ledger, "_POOL_V2_SCHEMA_VERSION", None)
    if not isinstance(known, int) or not path.is_file():
        return None
    try:
        conn = sqlite3.connect(f"{path.as_uri()}?mode=ro", uri=True, timeout=2.0)
        try:
            found = conn.execute("PRAGMA user_version").fetchone()[0]
        finally:
            conn.close()
    except (sqlite3.Error, ValueError, OSError):
        return None
    return (found, known) if found > known else None


def era_charter_problem(data_dir: pathlib.Path) -> Optional[str]:
    """What is wrong with the era configuration file of a synced data
    directory (missing, not a file, no JSON object), or None."""
    if not (data_dir / "manifest.json").is_file():
        return None  # no era synced: another failure
    path = data_dir / "cycle_charter.json"
    try:
        mode = path.lstat().st_mode
    except FileNotFoundError:
        return f"the era configuration {path} is missing"
    except OSError as exc:
        return f"the era configuration {path} cannot be read: {exc.strerror or exc}"
    if not stat.S_ISREG(mode):
        return f"the era configuration {path} is not a regular file"
    try:
        value = json.loads(path.read_bytes().decode("utf-8"))
    except OSError as exc:
        return f"the era configuration {path} cannot be read: {exc.strerror or exc}"
    except (ValueError, RecursionError) as exc:  # undecodable bytes or malformed JSON
        return f"the era configuration {path} is damaged: {exc}"
    if not isinstance(value, dict):
        return f"the era configuration {path} is damaged: it holds no JSON object"
    return None


def era_file_problem(data_dir: pathlib.Path) -> Optional[tuple[pathlib.Path, str, str]]:
    """The first file that the held manifest lists and the data directory
    does not hold as a regular file of the listed size, with what stands there ("missing", "a
    directory", ... or its size) and what the file is ("per-era module" or
    "era file"), or the folder on its way that is no directory ("era
    folder"); None when every one is in place (or no manifest is held).
    Only the file's status is looked at, never its bytes. A per-era module
    of another platform is listed too but never fetched, so it is not
    looked for."""
    try:
        held = json.loads((data_dir / "manifest.json").read_bytes())
    except (OSError, ValueError, RecursionError):
        return None
    files = held.get("files") if isinstance(held, dict) else None
    if not isinstance(files, dict):
        return None
    from tallowmere.sync import CURRENT_PLATFORM
    for rel, entry in files.items():
        if not isinstance(entry, dict) or not isinstance(rel, str) or not rel or rel == "cycle_charter.json":
            continue  # the era configuration is checked, and named, when the runtime loads
        kind = entry.get("kind", "")
        platform = entry.get("platform", "")
        if kind in ("vault_module", "backtester_module") and platform and platform != CURRENT_PLATFORM:
            continue  # another machine's module: the manifest lists it, the sync never fetches it
        what = "per-era module" if str(kind).endswith("_module") else "era file"
        parts = pathlib.PurePosixPath(rel).parts
        if rel.startswith("/") or ".." in parts or not parts:
            continue  # a path the sync refuses anyway
        path = data_dir.joinpath(*parts)
        try:
            st = path.stat()
        except (FileNotFoundError, NotADirectoryError):
            # A folder on the way that is no directory (a file, a link to
            # nothing) hides the file, and it is that folder that must go:
            # the sync makes no directory through it.
            blocker = _era_folder_problem(data_dir, parts[:-1])
            if blocker is not None:
                return blocker
            return path, "missing" if not os.path.lexists(path) else "a link to nothing", what
        except OSError:
            continue  # unreadable, not of the wrong kind: the reader's error says more
        if not stat.S_ISREG(st.st_mode):
            return path, _kind_of(path), what
        size = entry.get("size_bytes")
        if isinstance(size, int) and not isinstance(size, bool) and size >= 0 and st.st_size != size:
            return path, f"{st.st_size} bytes where the era lists {size}", what
    return None


def _era_folder_problem(data_dir: pathlib.Path, folders: tuple) -> Optional[tuple[pathlib.Path, str, str]]:
    """The first of the nested `folders` under `data_dir` that stands there as
    something other than a directory (a link to one is one), as
    era_file_problem gives it; None when each is a directory or the first
    that is not is missing (the sync makes it)."""
    path = data_dir
    for name in folders:
        path = path / name
        try:
            if path.is_dir():
                continue
        except OSError:  # unreadable (no access, a name too long), not of the wrong kind: the reader's error says more
            return None
        if not os.path.lexists(path):
            return None
        kind = _kind_of(path)
        return path, "a link to nothing" if kind == "a link" and not path.exists() else kind, "era folder"
    return None


def _era_folder_fix(data_dir: pathlib.Path) -> Optional[str]:
    """The fix line of a failed sync when a folder of the held manifest's
    files is no directory: a link to nothing there led the sync out of the
    era's places, which it refused as a manifest path of no data file, and
    running again (or a new sync) failed the same way."""
    try:
        files = json.loads((data_dir / "manifest.json").read_bytes()).get("files")
    except (OSError, ValueError, RecursionError, AttributeError):
        return None
    for rel in files if isinstance(files, dict) else ():
        parts = pathlib.PurePosixPath(rel).parts if isinstance(rel, str) else ()
        if len(parts) < 2 or rel.startswith("/") or ".." in parts:
            continue
        problem = _era_folder_problem(data_dir, parts[:-1])
        if problem is not None:
            return _era_file_refusal("", data_dir, problem).fix
    return None


def _era_file_refusal(cause: str, data_dir: pathlib.Path, problem: tuple[pathlib.Path, str, str]) -> JobError:
    """The job's refusal of a listed era file that is not in place. The sync
    checks the era's files only when the platform serves a new manifest, so
    without the held one the next run fetches the file again."""
    path, kind, what = problem
    manifest = data_dir / "manifest.json"
    first = f"remove {manifest}" if kind == "missing" else f"move {path} aside and remove {manifest}"
    fetched = "its files" if what == "era folder" else f"the {what.split()[-1]}"
    said = (kind if kind == "missing" or kind[0].isdigit()
            else kind + (", not a directory" if what == "era folder" else ", not a regular file"))
    return JobError(f"{cause}: the {what} {path} is {said}",
                    f"{first} (the next run syncs the era again and fetches {fetched}), then run again")


# What the file system says when it refuses a write: out of space (a full
# disk, a quota), or otherwise (a file size limit, an I/O error), as errno
# values and as SQLite's primary result codes.
_ERRNO_NO_SPACE, _ERRNO_REFUSED = (errno.ENOSPC, errno.EDQUOT), (errno.EFBIG, errno.EIO)
_SQLITE_NO_SPACE, _SQLITE_REFUSED = (13,), (10,)  # SQLITE_FULL; SQLITE_IOERR


def refused_write_fix(exc: BaseException, data_dir: pathlib.Path) -> Optional[str]:
    """The fix line for `exc` when it, or an error behind it, is the file
    system refusing a write; None for any other error."""
    for exc in error_chain(exc):
        code = getattr(exc, "sqlite_errorcode", None) if isinstance(exc, sqlite3.Error) else None
        primary = code & 0xFF if isinstance(code, int) else None
        err = exc.errno if isinstance(exc, OSError) else None
        if err in _ERRNO_NO_SPACE or primary in _SQLITE_NO_SPACE:
            return f"free space on the file system of {data_dir}, then run again"
        if err in _ERRNO_REFUSED or primary in _SQLITE_REFUSED:
            return (f"check that files in {data_dir} can be written (free space, a file size limit, the disk's "
                    "health), then run again")
    return None


def _kind_of(path: pathlib.Path) -> str:
    """What stands at `path`, in the words of a fix line."""
    try:
        mode = path.lstat().st_mode
    except OSError:
        return "nothing"
    if stat.S_ISLNK(mode):
        return "a link to a directory" if path.is_dir() else "a link"
    if stat.S_ISDIR(mode):
        return "a directory"
    if stat.S_ISFIFO(mode):
        return "a FIFO"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device"
    return "a file" if stat.S_ISREG(mode) else "a special file"


def wrong_kind_entry(exc: BaseException, data_dir: pathlib.Path) -> Optional[tuple[pathlib.Path, str, str]]:
    """The entry of the data directory that `exc`, or an error behind it,
    says is of the wrong kind (a directory where a file is written, a file
    where a directory is made, a FIFO or device where a file is opened),
    with what stands there and what belongs there; None for any other
    error. Running again fails the same way until the entry is moved."""
    root = os.path.abspath(data_dir)
    for exc in error_chain(exc):
        err = exc.errno if isinstance(exc, OSError) else None
        source, target = (getattr(exc, "filename", None), getattr(exc, "filename2", None)) if err else (None, None)
        source, target = [pathlib.Path(n) if isinstance(n, (str, os.PathLike)) else None for n in (source, target)]
        path, wanted = None, "a file"
        if err in (errno.EISDIR, errno.ENOTEMPTY) and (target or source):
            path = target or source  # a rename's target comes second
        elif err == errno.ENOTDIR and target is not None and source is not None and source.is_dir():
            path = source  # a directory renamed over a file: it stands where a file is kept
        elif err == errno.ENOTDIR and source is not None:
            # The name below which something else stands in a directory's place.
            for candidate in (source, *source.parents):
                if os.path.lexists(candidate):
                    if not candidate.is_dir() or candidate.is_symlink():
                        path, wanted = candidate, "a directory"
                    break
        elif err == errno.EEXIST and target is None and source is not None and not source.is_dir():
            # A folder made with its parents (exist_ok) where something else stands.
            path, wanted = source, "a directory"
        elif err == errno.EINVAL and source is not None and exc.strerror == "not a regular file":
            path = source
        if path is not None and os.path.lexists(path):
            full = os.path.abspath(path)
            if full != root and full.startswith(root.rstrip(os.sep) + os.sep):
                return path, _kind_of(path), wanted
    return None


# The sync's own files at the top of the data directory: each is written
# again (or, the lock, opened) on every run. Any other entry is the era's
# data, which the sync fetches again only without the held manifest.
_SYNC_OWN_FILES = ("manifest.json", "shuffle_seed.enc", "shuffle_seed.enc.meta.json", ".sync_flock",
                   ".sync_hash_cache.json")


def wrong_kind_sync_fix(exc: BaseException, data_dir: pathlib.Path) -> Optional[str]:
    """The fix line of a sync that failed on an entry of the wrong kind, or None."""
    found = wrong_kind_entry(exc, data_dir)
    if found is None:
        return None
    path, kind, wanted = found
    why = f"{kind} stands where the sync keeps {wanted}"
    if os.path.abspath(path.parent) == os.path.abspath(data_dir) and path.name in _SYNC_OWN_FILES:
        return f"move {path} aside ({why}; the sync writes it again), then run again"
    return (f"move {path} aside and remove {data_dir / 'manifest.json'} ({why}; the next run syncs the era again "
            "and fetches it), then run again")


def _damaged_database(exc: BaseException) -> Optional[sqlite3.DatabaseError]:
    """The SQLite error behind `exc` that says a file is no database (not one
    that is only busy or locked: those are OperationalError), or None."""
    for exc in error_chain(exc):
        if type(exc) is sqlite3.DatabaseError:
            return exc
    return None


# ----------------------------------------------------------------------------- the ledger

class LedgerView:
    """Read-only queries on the job's SQLite ledger, counted from the moment
    the view was made (earlier runs' rows stay, and are not counted)."""

    def __init__(self, path: pathlib.Path) -> None:
        self.path = path
        try:
            with contextlib.closing(self._connect()) as conn:
                self.base_eval = conn.execute("SELECT COALESCE(MAX(eval_id), 0) FROM signal_evaluations").fetchone()[0]
                self.base_status = conn.execute(
                    "SELECT COALESCE(MAX(status_id), 0) FROM submission_status").fetchone()[0]
        except sqlite3.Error as exc:
            raise self.unreadable(exc) from exc

    def _connect(self) -> sqlite3.Connection:
        return sqlite3.connect(f"{self.path.as_uri()}?mode=ro", uri=True, timeout=2.0)

    def unreadable(self, exc: sqlite3.Error) -> JobError:
        """The job's refusal of a ledger it can no longer read. The data
        directory removed (or moved) while the job ran ended it in a
        traceback after the search, its summary never printed."""
        if not self.path.parent.is_dir():
            return JobError(f"the ledger {self.path} could not be read ({exc}): the data directory "
                            f"{self.path.parent} was removed or moved while the job ran",
                            "keep the data directory in place while the job runs, then run again")
        return JobError(f"the ledger {self.path} could not be read ({exc})",
                        f"move {self.path} aside if it is damaged (the next run starts a new ledger there), "
                        "then run again")

    def counts(self) -> dict:
        """This run's recorded and passed evaluations and its submissions (all
        and accepted), and the submissions waiting to be sent; {} while the
        file is busy."""
        try:
            with contextlib.closing(self._connect()) as conn:
                # One read transaction, so that the figures are of one moment:
                # each statement alone sees the ledger as of its own start,
                # and a line read a submission made after its passed count.
                conn.execute("BEGIN")
                ev, passed = conn.execute(
                    "SELECT COUNT(*), COALESCE(SUM(passed_thresholds != 0), 0) FROM signal_evaluations "
                    "WHERE eval_id > ?", (self.base_eval,)).fetchone()
                # The search counts as accepted every verdict it polls, an
                # earlier run's submission too: here only this run's count.
                sub, accepted = conn.execute(
                    "SELECT COUNT(*), COALESCE(SUM(status IN (%s)), 0) FROM submission_status WHERE status_id > ?"
                    % ", ".join("?" * len(FOUND_STATUSES)), (*FOUND_STATUSES, self.base_status)).fetchone()
                # The search's own queue counters see only its in-memory
                # structures; with this ledger a waiting submission (a new one,
                # one the service put off, one due for a retry) is a row here.
                queued = conn.execute("SELECT (SELECT COUNT(*) FROM submission_queue) + "
                                      "(SELECT COUNT(*) FROM submission_retry)").fetchone()[0]
        except sqlite3.Error:
            return {}
        return {"recorded": ev, "passed": passed, "submitted": sub, "accepted": accepted, "queued": queued}

    def submissions(self, earlier_pending: bool = False) -> list[dict]:
        """This run's submissions with the graphs they carry; with
        `earlier_pending`, instead the earlier runs' submissions still pending
        (a run that was abandoned before its verdicts came)."""
        where = ("s.status_id <= ? AND s.status IN (%s)" % ", ".join("?" * len(PENDING_STATUSES))
                 if earlier_pending else "s.status_id > ?")
        params = (self.base_status, *PENDING_STATUSES) if earlier_pending else (self.base_status,)
        try:
            with contextlib.closing(self._connect()) as conn:
                rows = conn.execute(
                    "SELECT s.submission_id, s.status, s.eval_id, s.eval_type, e.graph_json, e.sharpe, e.is_pnl_mi "
                    "FROM submission_status s LEFT JOIN signal_evaluations e "
                    "ON s.eval_type = 'signal' AND e.eval_id = s.eval_id "
                    f"WHERE {where} ORDER BY s.status_id", params).fetchall()
        except sqlite3.Error as exc:
            raise self.unreadable(exc) from exc
        out = []
        for sid, status, eval_id, eval_type, graph_json, sharpe, mi in rows:
            out.append({"submission_id": sid, "status": status, "eval_id": eval_id, "eval_type": eval_type,
                        "graph": _load_graph(graph_json), "sharpe": sharpe, "is_pnl_mi": mi})
        return out


def _load_graph(graph_json: Optional[str]) -> Any:
    if not graph_json:
        return None
    try:
        graph = json.loads(graph_json)
    except (ValueError, RecursionError):  # nested past the parser's depth: unreadable like bad JSON
        return None
    if isinstance(graph, dict) and set(graph) == {"root"}:  # the ledger keeps a wrapped graph as given
        graph = graph["root"]
    return graph


def graph_text(graph: Any) -> str:
    """The expression's one-line canonical text."""
    if graph is None:
        return "(graph not recorded)"
    try:
        from tallowmere.gui.services.canonical import canonical_graph_string
    except ImportError:
        # Until the GUI services are installed: a compact JSON text of the graph.
        return _compact_json(graph)
    try:
        return canonical_graph_string(graph)
    except Exception:  # a malformed stored graph still shows
        return _compact_json(graph)


def _compact_json(graph: Any) -> str:
    try:
        return json.dumps(graph, separators=(",", ":"), sort_keys=True)
    except (TypeError, ValueError, RecursionError):  # unserialisable or nested past the encoder's depth
        return "(graph not readable)"


# ----------------------------------------------------------------------------- progress and summary

@dataclasses.dataclass
class Progress:
    """One progress line's numbers, this run only."""

    elapsed: float = 0.0
    evaluated: int = 0
    passed: int = 0
    queued: int = 0
    submitted: int = 0
    accepted: int = 0
    errors: int = 0
    recorded: int = 0  # evaluations of this run the ledger holds

    def line(self) -> str:
        return (f"  [{self.elapsed:6.1f}s] evaluated {self.evaluated}  passed {self.passed}  queued {self.queued}  "
                f"submitted {self.submitted}  accepted {self.accepted}  errors {self.errors}")


def progress_from(status, base_evaluated: int, counts: dict) -> Progress:
    """A progress record from a search status and the ledger's counts."""
    evaluated = max(0, int(status.total_evaluated or 0) - base_evaluated)
    return Progress(
        elapsed=float(status.elapsed_seconds or 0.0),
        evaluated=max(evaluated, counts.get("recorded", 0)),
        recorded=counts.get("recorded", 0),
        passed=counts.get("passed", 0),
        queued=counts.get("queued", int(status.submission_queued or 0) + int(status.submission_retrying or 0)),
        submitted=counts.get("submitted", int(status.submission_pending or 0) + int(status.submission_accepted or 0)),
        accepted=counts.get("accepted", int(status.submission_accepted or 0)),
        # The crash count holds the template's crashes and the background
        # failures; the error lines hold those failures again, beside the
        # rejections and failed polls that count nowhere else.
        errors=int(status.crash_count or 0) + sum(1 for e in status.errors or []
                                                  if not _BACKGROUND_FAILURE.match(str(e))),
    )


def progress_after_fatal(status, base_evaluated: int, counts: dict, previous: Progress, waited: float) -> Progress:
    """A progress record from a fatal error's status, which carries only the
    evaluations and the errors: the time goes on from the last reading by the
    job's own clock, and the accepted count, unless the ledger gave it, stays
    what it was."""
    progress = progress_from(status, base_evaluated, counts)
    progress.elapsed = previous.elapsed + waited
    if "accepted" not in counts:
        progress.accepted = previous.accepted
    return progress


def final_poll(submissions: list[dict], poll: Callable[[str], Any], tracker=None,
               attempts: int = FINAL_POLLS, pause: float = 0.2, workers: int = FINAL_POLL_WORKERS,
               budget: float = FINAL_POLL_BUDGET, stop: Optional[threading.Event] = None) -> int:
    """Ask the signal service for each submission's status until it is final
    (at most `attempts` times each, all within `budget` seconds, and until
    `stop` is set); record the final ones in the ledger. Returns how many
    were left unpolled."""
    deadline = time.monotonic() + budget

    def cut_short() -> Optional[str]:
        if stop is not None and stop.is_set():
            return "stopped"
        return "out of time" if time.monotonic() >= deadline else None
    if not submissions:
        return 0
    # Each poll is bounded by the signal client alone (a whole request of
    # minutes against a service that trickles its answer), and a pool that
    # waited for the polls in flight held the job far past the budget. The
    # polls run on daemon threads, each on a copy of its submission that it
    # hands back after every answer; what has not ended by the budget keeps
    # the last answer handed back, and its poll is left to run out alone.
    lock = threading.Lock()
    latest = [dict(sub) for sub in submissions]
    finals: dict = {}
    pending = list(range(len(submissions)))
    all_done = threading.Event()

    def one(i: int) -> Optional[Any]:
        sub = dict(latest[i])

        def hand_back() -> None:
            with lock:
                latest[i] = dict(sub)

        final = None
        for attempt in range(attempts):
            why = cut_short()
            if why is not None:
                sub["poll_error"] = why
                break
            try:
                st = poll(sub["submission_id"])
            except Exception as exc:  # one failed poll leaves that submission's last known status
                sub["poll_error"] = f"{type(exc).__name__}: {error_text(exc)}"
                sub["unknown"] = getattr(exc, "status_code", None) == 404  # the service does not know it
                break
            sub["status"] = st.status
            sub["rejection_reason"] = getattr(st, "rejection_reason", None)
            if st.status not in ("pending", "is_validating", None):
                final = st
                break
            hand_back()
            if attempt + 1 < attempts:
                time.sleep(pause)
        hand_back()
        return final

    def work() -> None:
        while True:
            with lock:
                if not pending:
                    return
                i = pending.pop(0)
            final = None
            try:
                final = one(i)
            finally:
                with lock:
                    finals[i] = final
                    if len(finals) == len(submissions):
                        all_done.set()

    for k in range(max(1, min(workers, len(submissions)))):
        threading.Thread(target=work, name=f"local-search-poll_{k}", daemon=True).start()
    # A stop asked for during the poll (Ctrl-C, SIGTERM) ends it as its
    # budget does: it went on for up to the whole budget.
    while not all_done.wait(max(0.0, min(deadline - time.monotonic(), 0.1 if stop is not None else budget))):
        if cut_short() is not None:
            break
    why = cut_short() or "out of time"
    with lock:
        ended = dict(finals)
        for i, sub in enumerate(submissions):
            sub.update(latest[i])
            if i not in ended:
                sub["poll_error"] = why
    # The ledger's connection is shared: its writes stay on this thread.
    for i, sub in enumerate(submissions):
        st = ended.get(i)
        if st is not None:
            _record_status(tracker, sub["submission_id"], st)
    return sum(1 for sub in submissions if sub.get("poll_error") in ("out of time", "stopped"))


def _record_status(tracker, submission_id: str, st) -> None:
    if tracker is None:
        return
    # Recorded as the search's own polling records a status, through the same
    # notifier: the useful flag is derived from the status alone ("found" or a
    # rejection leaves it unknown, not "not useful"), and the service's
    # metrics reach the evaluation row.
    from tallowmere.filing_state_alert import notify_submission_status

    def field(name: str) -> Any:
        return getattr(st, name, None)

    try:
        payment = field("payment")
        notify_submission_status(
            submission_id, st.status, tracker=tracker, data_dir=getattr(tracker, "_data_dir", None),
            is_stats_json=json.dumps(field("is_stats") or {}),
            payment_json=None if payment is None else json.dumps(payment), payment=payment,
            **{name: field(name) for name in ("rejection_reason", "signal_pool_id", "is_correlation", "is_pnl_mi",
                                              "agent_is_pnl_mi", "is_weights_mi", "failure_reason",
                                              "failure_detail")},
            require_tracker=True)
    except Exception as exc:  # the summary does not depend on it
        log.warning("could not record the status of %s: %s", submission_id, exc)


@dataclasses.dataclass
class Outcome:
    progress: Progress
    submissions: list
    interrupted: bool = False
    fatal: Optional[Any] = None
    stop_signal: int = signal.SIGINT  # what interrupted it
    errors: list = dataclasses.field(default_factory=list)  # the search's error lines
    earlier: list = dataclasses.field(default_factory=list)  # earlier runs' pending submissions, polled now
    standin_lost: Optional[str] = None  # how the stand-in ended when it exited before the job stopped it
    standin_log: Optional[pathlib.Path] = None
    backoff: bool = False  # the search's last attempt to send a submission failed, and it backed off


def signal_text(signum: int) -> str:
    return "Ctrl-C" if signum == signal.SIGINT else signal.Signals(signum).name


def measure_found(data_dir: pathlib.Path, submissions: list) -> tuple[dict, Optional[tuple]]:
    """Each distinct found expression's in-sample and out-of-sample figures
    and the planted effect it tracks, measured on the synced era (the
    fixture era's whole rows); and (tracked effects, planted effects). The
    summary goes on without them when the era cannot be read."""
    graphs = {}
    for s in submissions:
        if s.get("status") in FOUND_STATUSES and s.get("graph") is not None:
            graphs.setdefault(graph_text(s["graph"]), s["graph"])
    if not graphs:
        return {}, None
    try:
        from tallowmere._platform_standin.report import EraReport

        report = EraReport(data_dir)
        figures = {text: report.figures(graph) for text, graph in graphs.items()}
        return figures, (report.tracked(figures.values()), report.targets)
    except Exception as exc:  # noqa: BLE001 - the figures are an addition to the summary
        log.warning("could not measure the found signals on the era: %s", exc)
        return {}, None


class _SkipFigures(BaseException):
    """A stop signal while the found signals are measured: the summary goes on without their figures."""


def measure_found_unless_stopped(data_dir: pathlib.Path, submissions: list):
    """measure_found, cut short by a first Ctrl-C or SIGTERM (a second one
    abandons the job): the run still ends with its summary, as a stop during
    the search does. Returns measure_found's answer and the signal, if any."""
    seen: list = []

    def handle(signum, frame) -> None:
        if seen:
            raise Abandoned(signum)
        seen.append(signum)
        print(f"\nstopping on {signal_text(signum)}: the summary without the out-of-sample figures "
              f"({signal_text(signum)} again abandons it) ...", file=sys.stderr, flush=True)
        raise _SkipFigures()

    old = set_signal_handlers((signal.SIGINT, signal.SIGTERM), handle)
    try:
        try:
            return measure_found(data_dir, submissions), None
        except _SkipFigures:
            return ({}, None), seen[0]
    finally:
        restore_signal_handlers(old)


def _figures_text(fig: Any, sharpe: Any) -> str:
    shown = f"{sharpe:5.2f}" if isinstance(sharpe, (int, float)) else "    ?"
    if fig is None:
        return f"IS {shown}  OOS     ?"
    track = f"  tracks {fig.tracks} {fig.correlation:.2f}" if fig.tracks else ""
    return f"IS {shown}  OOS {fig.os_sharpe:5.2f}{track}"


def print_summary(out: Outcome, *, data_dir: pathlib.Path, era_id: Any, db_path: str, db_info: Any,
                  log_path: pathlib.Path, argv_hint: str, figures: Optional[dict] = None,
                  tracked: Optional[tuple] = None) -> None:
    p = out.progress
    figures = figures or {}

    def number(value: Any) -> float:
        return value if isinstance(value, (int, float)) else float("-inf")

    def order(s: dict) -> tuple:
        fig = figures.get(graph_text(s.get("graph")))
        return (-(fig.os_sharpe if fig is not None else float("-inf")), -number(s.get("sharpe")))

    found = sorted((s for s in out.submissions if s.get("status") in FOUND_STATUSES), key=order)
    # The template may draw one expression several times: each is listed once,
    # with its best submission and how often it was submitted.
    distinct: dict[str, list] = {}
    for s in found:
        distinct.setdefault(graph_text(s.get("graph")), []).append(s)
    say()
    say("Summary" + (f" (stopped by {signal_text(out.stop_signal)})" if out.interrupted else ""))
    say(f"  searched      {p.elapsed:.1f} s")
    say(f"  evaluated     {p.evaluated} ({p.recorded} recorded in the ledger)")
    say(f"  passed        {p.passed}")
    say(f"  submitted     {len(out.submissions)}")
    share = f" of {len(out.submissions)} submissions ({100.0 * len(found) / len(out.submissions):.0f}%" \
        if out.submissions else " ("
    rank = "out-of-sample" if figures else "in-sample"
    say(f"  signals found {len(found)}" + (f"{share}; {len(distinct)} distinct expressions, best {rank} sharpe first)"
                                          if found else ""))
    for text, subs in list(distinct.items())[:SUMMARY_SIGNALS]:
        best = subs[0]
        times = f"  (submitted {len(subs)} times)" if len(subs) > 1 else ""
        say(f"    {best['submission_id']}  {best['status']:<6}  {_figures_text(figures.get(text), best.get('sharpe'))}"
            f"  {text}{times}")
    if len(distinct) > SUMMARY_SIGNALS:
        say(f"    ... and {len(distinct) - SUMMARY_SIGNALS} more expressions in the ledger")
    if tracked is not None and tracked[1]:
        names = tracked[0]
        say(f"  planted effects tracked {len(names)} of {len(tracked[1])} (daily PnL correlation >= 0.5)"
            + (": " + ", ".join(names) if names else ""))
    others: dict[str, int] = {}
    for s in out.submissions:
        if s.get("status") not in FOUND_STATUSES:
            others[str(s.get("status"))] = others.get(str(s.get("status")), 0) + 1
    if others:
        say("  other submissions: " + ", ".join(f"{n} {k}" for k, n in sorted(others.items())))
    if p.queued:
        say(f"  not sent      {p.queued} submission(s) wait in the ledger's queue"
            + ("; the last attempt to send one failed and the search backed off" if out.backoff else "")
            + " (the next run sends them)")
    if out.standin_lost is not None:
        say(f"  stand-in      exited during the search ({out.standin_lost}): the statuses above are the last "
            "it answered")
    for line in earlier_and_error_lines(out, log_path):
        say(line)
    say(f"  era           {era_id}")
    say(f"  data dir      {data_dir}")
    say(f"  ledger        {db_path}")
    if db_info is not None:
        say(f"                {db_info.signal_evaluation_count} signal evaluations in all, "
            f"{db_info.signal_passed_count} passed, {_mb(ledger_bytes(db_path))}")
    say(f"  log           {log_path}")
    say()
    say(f"Run again:       {argv_hint}")
    # Commands to paste into a shell: a path with a space or a quote stays one word.
    say(f"Serve its era:   {_command_name()} serve --data-dir {shlex.quote(str(data_dir))}   "
        "(the GUI's routes on 127.0.0.1)")
    py = shlex.quote(sys.executable)
    query = "SELECT status, COUNT(*) FROM submission_status GROUP BY status"
    say(f"Inspect ledger:  {py} -m sqlite3 {shlex.quote(str(db_path))} {shlex.quote(query)}")
    # The job ignored TALLOWMERE_DB_URL; so does this command, which would
    # otherwise read the database the user's shell names instead of this ledger.
    # The path is a Python literal: JSON wrote a letter beyond the BMP (an
    # emoji) as two \u escapes, which Python reads as two lone surrogates.
    program = (f"import os; os.environ.pop({DB_URL_ENV!r}, None); "
               "from tallowmere import bot_enrolment as b, quest_blueprints as q; "
               f"b.configure(data_dir={ascii(str(data_dir))}); print(q.get_db_info())")
    say(f"                 {py} -c {shlex.quote(program)}")


def earlier_and_error_lines(out: Outcome, log_path: pathlib.Path) -> list[str]:
    """Summary lines on the earlier runs' pending submissions polled now, and
    on the search's errors: each kind counted and explained."""
    lines = []
    if out.earlier:
        counts: dict[str, int] = {}
        for s in out.earlier:
            status = "unknown" if s.get("unknown") else str(s.get("status"))
            counts[status] = counts.get(status, 0) + 1
        lines.append(f"  earlier runs  {len(out.earlier)} submission(s) they left pending, polled now: "
                     + ", ".join(f"{n} {k}" for k, n in sorted(counts.items())))
    by_search = [m.group(1) for m in map(_UNKNOWN_SUBMISSION.match, out.errors) if m]
    unknown = list(dict.fromkeys(by_search + [s["submission_id"] for s in out.submissions + out.earlier
                                              if s.get("unknown")]))
    if unknown:
        lines.append(f"  unknown       {len(unknown)} submission(s) the signal service does not know (it answered "
                     f"404 to their polls): {', '.join(unknown[:3])}" + (" ..." if len(unknown) > 3 else "")
                     + ("; the search records those as is_rejected / not_found" if by_search else ""))
    rest = [e for e in out.errors if not _UNKNOWN_SUBMISSION.match(e)]
    if rest:
        lines.append(f"  errors        {len(rest)} other error(s) of the search, the last: {str(rest[-1])[:200]} "
                     f"(see {log_path})")
    return lines


# ----------------------------------------------------------------------------- the job

class Abandoned(KeyboardInterrupt):
    """A stop signal that ends the job at once: a second one during the search, or one before it."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


class _StopRequest:
    """SIGINT/SIGTERM during the search: the first asks for a clean stop, a
    second one interrupts at once. `signum` is the signal that asked."""

    def __init__(self) -> None:
        self.event = threading.Event()
        self.signum = signal.SIGINT
        self._old: dict = {}

    def __enter__(self):
        self._old = set_signal_handlers((signal.SIGINT, signal.SIGTERM), self._handle)
        return self

    def _handle(self, signum, frame) -> None:
        if self.event.is_set():
            raise Abandoned(signum)
        self.signum = signum
        self.event.set()
        print(f"\nstopping on {signal_text(signum)} ({signal_text(signum)} again abandons the summary) ...",
              file=sys.stderr, flush=True)

    def __exit__(self, *exc) -> None:
        restore_signal_handlers(self._old)


_abandoned_by: list = []  # the stop signals _abandon saw, in case a library turned its exception into another


def _abandon(signum, frame) -> None:
    _abandoned_by.append(signum)
    raise Abandoned(signum)


def _quiet_abandoned(hook):
    """An unraisable-exception hook that leaves out our own stop signal's
    (`_stop_if_abandoned` acts on it) and passes every other on to `hook`."""

    def quiet(unraisable) -> None:
        if not isinstance(unraisable.exc_value, Abandoned):
            hook(unraisable)

    return quiet


def _stop_if_abandoned() -> None:
    """End the job for a stop signal whose exception the interpreter dropped:
    one that arrives in a finaliser or a weakref callback is only reported
    ("Exception ignored in"), and the job would go on to search."""
    if _abandoned_by:
        raise Abandoned(_abandoned_by[0])


def run_search_phase(qb, rt, ledger: LedgerView, seconds: float, jobs: int,
                     interval: float = PROGRESS_INTERVAL, template: Any = None,
                     standin: Optional[StandinProcess] = None) -> Outcome:
    """Start the search (`template`, by default random_weighted), print
    progress until the budget is spent, a fatal error ends it, a stop is
    requested or the stand-in (the signal service) has exited; stop it and
    poll its submissions."""
    if not callable(getattr(qb, "search", None)) or getattr(qb, "random_weighted", None) is None:
        raise JobError("this installation has no search (tallowmere.quest_blueprints.search / random_weighted)",
                       "install a complete build of the package (pip install .)")
    from tallowmere.sync import SyncError

    base_evaluated = _persisted_evaluations(rt)
    with _StopRequest() as stop_req:
        _stop_if_abandoned()  # a signal from before these handlers
        if _standin_gone(standin) is not None:
            # The search's start-up sync would try to reach it for some 40 s
            # first; the caller names how it ended.
            raise JobError("the search did not start", f"see {standin.log_path}, then run again")
        try:
            handle = qb.search(template or qb.random_weighted, jobs)
        except qb.SearchError as exc:
            raise JobError(f"the search did not start: {exc.error_code}: {exc}", start_refusal_fix(exc)) from exc
        except SyncError as exc:
            # Its start-up sync could not reach the platform: this ended the
            # job in a traceback.
            raise JobError(f"the search did not start: its start-up sync failed: {exc}",
                           "check that nothing blocks loopback connections, then run again") from exc
        except (RuntimeError, OSError) as exc:
            # A thread or evaluation process the OS refused (a low processes
            # limit): the search stopped what it had started, and the job
            # ended in a traceback.
            fix = process_limit_fix(exc)
            if fix is None:
                raise
            raise JobError(f"the search did not start: {type(exc).__name__}: {error_text(exc)}", fix) from exc
        progress = Progress()
        seen_at = time.monotonic()  # when `progress` was read
        fatal = None
        errors: list = []
        backoff = False
        try:
            while True:
                # The last wait is what is left of the budget, not a whole interval.
                left = seconds - (progress.elapsed + (time.monotonic() - seen_at))
                stop_req.event.wait(min(interval, max(left, MIN_BUDGET_WAIT)))
                try:
                    st = handle.status()
                    progress = progress_from(st, base_evaluated, ledger.counts())
                    # Read before the stop, which ends the back-off.
                    backoff = bool(getattr(st, "submission_backoff", False))
                except qb.SearchError as exc:  # a fatal error of the running search
                    fatal = exc
                    st = exc.status
                    progress = progress_after_fatal(st, base_evaluated, ledger.counts(), progress,
                                                    time.monotonic() - seen_at)
                errors = list(st.errors or [])
                seen_at = time.monotonic()
                say(progress.line())
                if (fatal is not None or stop_req.event.is_set() or progress.elapsed >= seconds
                        or stdout_lost.is_set() or _standin_gone(standin) is not None):
                    break
        finally:
            # The handle's clock runs on through the stop, which can take long
            # (threads waiting out request timeouts): the search's time ends here.
            searched = progress.elapsed + (time.monotonic() - seen_at)
            before = set(_joinable_threads())
            try:
                say("stopping the search ...")
            finally:  # a stop signal that broke into the line still stops the search
                handle.stop(join_timeout=STOP_JOIN_TIMEOUT)
            left = _threads_left(LEFT_THREAD_GRACE)
            ended = len(before) - len(left)
            say(f"  search stopped: {ended} thread(s) ended, {len(left)} left"
                + (f" ({', '.join(sorted(left))})" if left else ""))
        try:
            last = handle.status()
            progress = progress_from(last, base_evaluated, ledger.counts())
        except qb.SearchError as exc:
            # The workers went on with their runs until the stop: the fatal
            # error's status counts those evaluations too.
            last = exc.status
            progress = progress_after_fatal(last, base_evaluated, ledger.counts(), progress,
                                            time.monotonic() - seen_at)
        errors = list(last.errors or [])
        progress.elapsed = min(progress.elapsed, searched)
        subs = ledger.submissions()
        earlier = ledger.submissions(earlier_pending=True)
        lost = _standin_gone(standin)
        if lost is not None:
            # Nobody would answer: each submission keeps its last status, and
            # the next run's stand-in answers their polls.
            say(f"  the platform stand-in has exited ({lost}): {len(subs) + len(earlier)} submission(s) not "
                "polled keep their last status")
        else:
            if subs or earlier:
                say(f"polling {len(subs)} submission(s)"
                    + (f" and {len(earlier)} that earlier runs left pending" if earlier else "") + " ...")
            # A stop asked for during the search leaves the poll to run (a
            # second one abandons the job); one asked for now ends it.
            poll_stop = None if stop_req.event.is_set() else stop_req.event
            unpolled = final_poll(subs + earlier, qb.poll_status, tracker=getattr(rt, "search_tracker", None),
                                  stop=poll_stop)
            if unpolled:
                when = "before the stop" if poll_stop is not None and poll_stop.is_set() \
                    else f"in {FINAL_POLL_BUDGET:.0f} s"
                say(f"  {unpolled} submission(s) not polled {when} keep their last status")
            lost = _standin_gone(standin)
        return Outcome(progress=progress, submissions=subs, interrupted=stop_req.event.is_set(), fatal=fatal,
                       stop_signal=stop_req.signum, errors=errors, earlier=earlier, standin_lost=lost,
                       standin_log=None if standin is None else standin.log_path,
                       backoff=backoff)


def start_refusal_fix(exc) -> str:
    """The fix line for a search that refused to start. The search's own
    advice for too little memory or disk is a library call (delete_evaluations(),
    which frees no disk space) and does not say where the space lacks: the
    home directory's file system, whatever the data directory."""
    if exc.error_code == "DISK_FULL":
        return (f"free space on the file system of your home directory ({os.path.expanduser('~')}): the search "
                "does not start with less than 500 MB free there, then run again")
    if exc.error_code == "OUT_OF_MEMORY":
        return ("free memory (end other programs): the search does not start with less than 4.0 GB available, "
                "then run again")
    return exc.recovery_advice or "see the log file"


# SQLite's texts for a ledger write the file system refused (SQLITE_FULL,
# SQLITE_IOERR, SQLITE_CANTOPEN, SQLITE_READONLY).
_LEDGER_FILE_REFUSED = re.compile(r"database or disk is full|disk I/O error|unable to open database file|"
                                  r"attempt to write a readonly database")


def fatal_fix(fatal, data_dir: pathlib.Path, log_path: pathlib.Path) -> str:
    """The fix line for a search that stopped on a fatal error. The search's
    advice for a ledger write it lost is a library call (get_db_info()),
    while the cause is the file system refusing the job's ledger file or
    the -wal and -shm files SQLite keeps beside it (a full disk, a file
    size limit, no file descriptor left)."""
    text = str(fatal)
    fix = descriptor_limit_fix(text=text)
    if fix is not None:
        return fix
    if getattr(fatal, "error_code", None) == "DATABASE_ERROR" and _LEDGER_FILE_REFUSED.search(text):
        if _OUT_OF_SPACE.search(text):
            return f"free space on the file system of {data_dir}, then run again (the ledger keeps what it wrote)"
        ledger = data_dir / "tracking.db"
        if "readonly database" in text:
            # Refused by the files' modes or owners, not by the disk.
            return (f"make {ledger} and the -wal and -shm files beside it writable by this user (their mode and "
                    "owner), then run again (the ledger keeps what it wrote)")
        return (f"check that {ledger} and the -wal and -shm files beside it can be written (free space, a file "
                "size limit, the disk's health), then run again (the ledger keeps what it wrote)")
    return getattr(fatal, "recovery_advice", None) or f"see {log_path}"


def _standin_gone(standin: Optional[StandinProcess]) -> Optional[str]:
    """How the stand-in child ended ("exit code N"), or None while it runs (or when none is watched)."""
    if standin is None or standin.proc is None or standin.alive():
        return None
    return f"exit code {standin.proc.returncode}"


def _joinable_threads() -> list:
    """The threads (but this one) that the threading module started. A native
    thread that ran Python code which asked for its thread (a log record does:
    under -X dev each ResourceWarning on a search worker is one) is listed as
    a dummy, which cannot be joined and never ends."""
    me = threading.current_thread()
    return [t for t in threading.enumerate() if t is not me and not isinstance(t, threading._DummyThread)]


def _threads_left(grace: float) -> list:
    """The names of the threads (but this one) still running after up to `grace` seconds."""
    deadline = time.monotonic() + grace
    others = _joinable_threads()
    for t in others:
        t.join(max(0.0, deadline - time.monotonic()))
    return [t.name for t in others if t.is_alive()]


def _persisted_evaluations(rt) -> int:
    """The ledger's evaluation count the search handle starts counting from."""
    tracker = getattr(rt, "search_tracker", None)
    try:
        return int(tracker.get_evaluation_count())
    except Exception:
        return 0


# What the job sets in the process's environment for itself: the stand-in's
# authority as the trust store, the loopback hosts past any proxy, and no
# ledger URL (its ledger is the data directory's SQLite file), no other server
# for the era's files (they come from the stand-in's store).
JOB_ENVIRONMENT = ("SSL_CERT_FILE", "no_proxy", "NO_PROXY", DB_URL_ENV, DOWNLOAD_BASE_URL_ENV)


@contextlib.contextmanager
def environment_given_back(names):
    """The variables `names` as they were, once the job ends: main() may run
    in a process that goes on (a notebook), whose later requests trusted only
    the stand-in's authority, removed with it, and whose ledger URL was gone."""
    before = {name: os.environ.get(name) for name in names}
    try:
        yield
    finally:
        for name, value in before.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


@contextlib.contextmanager
def logging_given_back():
    """The logging set-up as it was, once the job ends: the job sends the
    library's log to its file alone (configure_logging), and in a process
    that goes on (a notebook) the user's own handlers stayed removed, and
    every later log line of theirs went into the job's file."""
    root = logging.getLogger()
    handlers, level = root.handlers[:], root.level
    captured = getattr(logging, "_warnings_showwarning", None) is not None
    # structlog's stdlib logger factory makes its own class the one every
    # later logging.getLogger of the process builds.
    logger_class = logging.getLoggerClass()
    try:
        import structlog
    except ImportError:
        structlog = None
    structlog_config = structlog.get_config() if structlog is not None and structlog.is_configured() else None
    try:
        yield
    finally:
        for h in root.handlers[:]:
            root.removeHandler(h)
            if getattr(h, "_local_search_log", False) and h not in handlers:
                h.close()
        for h in handlers:
            root.addHandler(h)
        root.setLevel(level)
        logging.captureWarnings(captured)
        logging.setLoggerClass(logger_class)
        if structlog is not None:
            if structlog_config is None:
                structlog.reset_defaults()
            else:
                structlog.configure(**structlog_config)


def run_local_search(args: argparse.Namespace) -> int:
    stdout_lost.clear()
    stdout_failure.clear()
    search_began.clear()
    try:
        data_dir = resolve_data_dir(args.data_dir)
        # A new directory is private (it holds the wallet key); an existing one keeps its mode.
        data_dir.mkdir(mode=0o700, parents=True, exist_ok=True)
        held = hold_data_dir(data_dir)
        identity = dir_identity(data_dir)
    except JobError as err:
        return fail(err)
    except (FileExistsError, NotADirectoryError):
        return fail(JobError(f"cannot use the data directory {args.data_dir}: a file stands in its place",
                             "pass a --data-dir that is a directory, or one that does not exist yet"))
    except OSError as exc:
        # A full file system is no reason to pick another directory.
        return fail(JobError(f"cannot use the data directory {args.data_dir}: {exc}",
                             refused_write_fix(exc, args.data_dir) or "pass a --data-dir you can write to"))
    with held, environment_given_back(JOB_ENVIRONMENT), logging_given_back():
        status = _run_holding(args, data_dir, identity)
    if status != 0 or not stdout_lost.is_set():
        return status
    if isinstance(stdout_failure[0], BrokenPipeError):
        return EXIT_STDOUT_LOST
    kept = f"; the ledger {data_dir / 'tracking.db'} holds what it found" if search_began.is_set() else ", then run again"
    return fail(JobError(f"the job's output could not be written ({stdout_failure[0]}), so it stopped early",
                         f"free space where stdout goes{kept}"))


def _workers(args: argparse.Namespace) -> int:
    """The workers the search runs: as asked, at most one a core (as the search caps them)."""
    return min(args.jobs, os.cpu_count() or 1)


def _wrong_kind_log_fix(exc: BaseException, data_dir: pathlib.Path) -> Optional[str]:
    found = wrong_kind_entry(exc, data_dir)
    if found is None:
        return None
    path, kind, wanted = found
    return (f"move {path} aside ({kind} stands where the job keeps {wanted}; it keeps earlier runs' logs there), "
            "then run again")


def _run_holding(args: argparse.Namespace, data_dir: pathlib.Path, identity: Optional[tuple] = None) -> int:
    try:
        log_path = configure_logging(data_dir)
    except OSError as exc:
        # The first file the job makes there: a directory that takes no new
        # file (no write permission, immutable) whose lock file an earlier
        # run made ended the job in a traceback.
        return fail(JobError(f"cannot use the data directory {data_dir}: {exc}",
                             refused_write_fix(exc, data_dir)
                             or _wrong_kind_log_fix(exc, data_dir)
                             or "pass a --data-dir you can write to"))
    log.info("local search started: pid %d, %s", os.getpid(), " ".join(sys.argv[1:]))
    if os.environ.pop(DB_URL_ENV, None):
        say(f"note: {DB_URL_ENV} is ignored here; this job's ledger is the SQLite file in {data_dir}")
    if os.environ.pop(DOWNLOAD_BASE_URL_ENV, "").strip():
        say(f"note: {DOWNLOAD_BASE_URL_ENV} is ignored here; the era's files come from the stand-in")
    if args.jobs > _workers(args):
        say(f"note: {args.jobs} workers asked for on {_workers(args)} core(s); the search runs {_workers(args)}")
    if args.seed is not None:
        seed_template_draws(args.seed)
    say(f"tallowmere local search: {seconds_text(args.seconds)} s on {_workers(args)} worker(s); "
        f"data directory {data_dir}")
    standin = StandinProcess(data_dir / STANDIN_LOG_FILE, "LOCAL-" + secrets.token_hex(8).upper(),
                             submissions=data_dir / STANDIN_SUBMISSIONS_FILE,
                             null_era=getattr(args, "null_era", False))
    interrupted_early = False
    held_signal = None
    # Until the search installs its own handlers, Ctrl-C and SIGTERM end the job
    # at once (and are recorded, for a step that swallows their exception).
    _abandoned_by.clear()
    old_handlers = set_signal_handlers((signal.SIGINT, signal.SIGTERM), _abandon)
    old_hook, sys.unraisablehook = sys.unraisablehook, _quiet_abandoned(sys.unraisablehook)
    try:
        try:
            try:
                status = _run(args, data_dir, log_path, standin)
            except Exception as exc:  # noqa: BLE001 - re-raised unless the directory went
                gone = data_dir_gone(data_dir, exc, identity)
                if gone is None:
                    raise
                raise gone from exc
        except JobError as err:
            # A step that wraps every failure (registration, the sync) may have
            # caught the signal's exception: the run was still stopped by it.
            _stop_if_abandoned()
            lost = _standin_gone(standin)
            if lost is not None and standin.info:
                # It had started and then died: that, not the network, is why
                # the step could not reach it.
                err = JobError(f"{err.cause} (the platform stand-in had exited: {lost})",
                               f"see {standin.log_path}, then run again")
            status = fail(err)
    except KeyboardInterrupt as exc:
        signum = exc.signum if isinstance(exc, Abandoned) else signal.SIGINT
        interrupted_early = True
        print(f"\ninterrupted by {signal_text(signum)}", file=sys.stderr, flush=True)
        status = 128 + signum
    finally:
        if standin.proc is not None:
            code, held_signal = stop_standin_holding_signals(standin)
            if not interrupted_early:
                say(f"platform stand-in stopped (pid {standin.pid}, exit code {code})")
        restore_signal_handlers(old_handlers)
        sys.unraisablehook = old_hook
        _abandoned_by.clear()
    if held_signal is not None and not interrupted_early:
        print(f"\ninterrupted by {signal_text(held_signal)} while the platform stand-in stopped",
              file=sys.stderr, flush=True)
        return 128 + held_signal
    return status


def dir_identity(path: pathlib.Path) -> Optional[tuple]:
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_dev, st.st_ino) if stat.S_ISDIR(st.st_mode) else None


def data_dir_gone(data_dir: pathlib.Path, exc: BaseException, identity: Optional[tuple] = None) -> Optional[JobError]:
    """The job's refusal when its data directory is no longer the one it
    began in (removed or moved while the job ran; a step may have made a new
    empty one at its path), else None. The step that next used it failed in a
    traceback (the sync's start) or with a fix for another cause (the
    runtime's load: rebuild the package)."""
    now = dir_identity(data_dir)
    if now is not None and (identity is None or now == identity):
        return None
    fix = "keep the data directory in place while the job runs, then run again"
    if isinstance(exc, JobError):
        if exc.fix == fix:  # said already
            return None
        return JobError(f"{exc.cause} (the data directory {data_dir} was removed or moved while the job ran)", fix)
    return JobError(f"the data directory {data_dir} was removed or moved while the job ran "
                    f"({type(exc).__name__}: {error_text(exc)})", fix)


def stop_standin_holding_signals(standin: StandinProcess) -> tuple[Optional[int], Optional[int]]:
    """Stop the stand-in with Ctrl-C and SIGTERM held: the stop is bounded
    (SIGKILL after STANDIN_STOP_TIMEOUT), and a signal that broke into it
    would end the job with a traceback, or at once, before the child had
    removed its era. Returns its exit code and the first signal held."""
    held: list = []
    old = set_signal_handlers((signal.SIGINT, signal.SIGTERM), lambda signum, frame: held.append(signum))
    try:
        code = standin.stop()
    finally:
        restore_signal_handlers(old)
    return code, (held[0] if held else None)


def bypass_proxies_for(*urls: str) -> None:
    """The hosts of `urls` (the loopback stand-in) are reached directly by
    every client of this process: a proxy that the environment names cannot
    reach this machine's loopback, and would be handed the bearer token."""
    hosts = [h for h in dict.fromkeys(urllib.parse.urlsplit(u).hostname for u in urls) if h]
    current = (os.environ.get("no_proxy") or os.environ.get("NO_PROXY") or "").strip()
    if current == "*":  # every host goes direct already (a list holding "*" is no wildcard to urllib)
        return
    names = [n.strip() for n in current.split(",") if n.strip()]
    names += [h for h in hosts if h not in names]
    os.environ["no_proxy"] = os.environ["NO_PROXY"] = ",".join(names)


SQLITE_HEADER = b"SQLite format 3\x00"


def check_submissions_file(path: pathlib.Path) -> None:
    """The stand-in keeps its submissions in `path` across runs; one that is no
    SQLite database (a directory, an interrupted copy) ended the child before it
    started, and the job sent the user to reinstall the package."""
    try:
        # Not followed: through a link planted there (a dangling one too) the
        # stand-in made or wrote a database where the link points.
        st = os.lstat(path)
    except FileNotFoundError:
        return
    if not stat.S_ISREG(st.st_mode):
        raise JobError(f"{path} is not a regular file (a link, a directory, a FIFO or a device)",
                       "move it aside: the job makes its own file there")
    with open(path, "rb") as fh:
        head = fh.read(len(SQLITE_HEADER))
    if head and head != SQLITE_HEADER:  # an empty file is a new database
        raise JobError(f"the stand-in's submissions {path} is no SQLite database",
                       f"move {path} aside (the next run starts a new one there; the submissions earlier runs "
                       "left pending are then unknown to the signal service), then run again")


def check_ledger_file(path: pathlib.Path) -> None:
    """A tracking.db that is no file at all (a directory, a FIFO) failed the
    runtime's load with "unable to open database file" or "disk I/O error",
    and the job sent the user to rebuild the package or to check the disk.
    A link is followed: the ledger may be kept elsewhere on purpose."""
    try:
        st = os.stat(path)
    except (FileNotFoundError, NotADirectoryError):
        return
    if not stat.S_ISREG(st.st_mode):
        raise JobError(f"the ledger {path} is not a regular file (a directory, a FIFO or a device)",
                       f"move {path} aside (the next run starts a new ledger there), then run again")


def check_receipt_journal(path: pathlib.Path) -> None:
    """The search journals each accepted submission in the directory `path`
    until the ledger holds it; something else there (a file, a link to
    nothing) failed every journal write, counted as an error of the search
    while the job reported success, and a crash then lost those receipts.
    A link to a directory is followed, as the search follows it."""
    if path.is_dir() or not os.path.lexists(path):
        return
    kind = _kind_of(path)
    # A link to a file is "a link", as the era folders name it; only one
    # that leads nowhere is "a link to nothing".
    said = "a link to nothing" if kind == "a link" and not path.exists() else kind
    raise JobError(f"the receipt journal {path} is {said}, not a directory",
                   f"move {path} aside (the search makes its own directory there), then run again")


def _job_ends_before_the_step() -> bool:
    """Whether the job ends before its next step: a stop signal whose
    exception a step dropped ends it at once (raised); so does a stdout that
    can no longer be written (`| head -1`), which the search only looked at
    once it ran: the job went on to sync the era and start the search, which
    evaluated and submitted for nobody to see. run_local_search gives the
    exit status of the lost stdout."""
    _stop_if_abandoned()
    return stdout_lost.is_set()


def _run(args, data_dir: pathlib.Path, log_path: pathlib.Path, standin: StandinProcess) -> int:
    if _job_ends_before_the_step():
        return 0
    check_submissions_file(data_dir / STANDIN_SUBMISSIONS_FILE)
    check_ledger_file(data_dir / "tracking.db")
    check_receipt_journal(data_dir / RECEIPT_JOURNAL_DIR)
    say("[1/5] starting the platform stand-in ...")
    info = standin.start()
    # The object store serves era files over HTTPS with the stand-in's own authority.
    os.environ["SSL_CERT_FILE"] = info["ca_file"]
    bypass_proxies_for(info["api_url"], info.get("store_url") or "")
    say(f"  stand-in pid {standin.pid} at {info['api_url']} (era {info.get('era_id')})")

    if _job_ends_before_the_step():
        return 0
    say("[2/5] registering ...")
    reg, am = register_wallet(data_dir, info["api_url"], info.get("invite_code") or standin.invite_code)
    say(f"  wallet {reg.address}")

    if _job_ends_before_the_step():
        return 0
    say(f"[3/5] syncing era {info.get('era_id')} into {data_dir} ...")
    sync_era(data_dir, info["api_url"], am)

    if _job_ends_before_the_step():
        return 0
    say("[4/5] loading the era runtime ...")
    db_path = data_dir / "tracking.db"
    rt = bootstrap_runtime(db_path, data_dir)
    import tallowmere.quest_blueprints as qb

    ledger = LedgerView(db_path)
    era_id = getattr(rt, "era_id", info.get("era_id"))
    say(f"  era {era_id}, universe {getattr(rt, 'valid_universe_id', '?')}, ledger {db_path}")

    if _job_ends_before_the_step():
        return 0
    search_began.set()
    say(f"[5/5] searching for {seconds_text(args.seconds)} s with random_weighted on {_workers(args)} worker(s) "
        "(Ctrl-C stops early) ...")
    out = run_search_phase(qb, rt, ledger, args.seconds, args.jobs, standin=standin)

    shown_db = str(getattr(getattr(rt, "search_tracker", None), "_db_path", None) or db_path)
    try:
        db_info = qb.get_db_info()
    except Exception as exc:
        log.warning("get_db_info failed: %s", exc)
        db_info = None
    hint = rerun_hint(args, data_dir)
    (figures, tracked), late = measure_found_unless_stopped(data_dir, out.submissions)
    if late is not None and not out.interrupted:
        out.interrupted, out.stop_signal = True, late
    print_summary(out, data_dir=data_dir, era_id=era_id, db_path=shown_db, db_info=db_info,
                  log_path=log_path, argv_hint=hint, figures=figures, tracked=tracked)
    return exit_status(out, log_path)


def rerun_hint(args: argparse.Namespace, data_dir: pathlib.Path) -> str:
    """The command that runs this job again, as one line for a shell."""
    return (f"{_command_name()} local search --seconds {seconds_text(args.seconds)} --jobs {args.jobs} "
            f"--data-dir {shlex.quote(str(data_dir))}" + (" --null-era" if getattr(args, "null_era", False) else "")
            + (f" --seed {args.seed}" if getattr(args, "seed", None) is not None else ""))


def seconds_text(seconds: float) -> str:
    """A --seconds value as short as it reads back exactly ("60", "0.25",
    "1234567.5"; %g alone would round that to 1.23457e+06)."""
    short = f"{seconds:g}"
    return short if float(short) == seconds else repr(seconds)


def _command_name() -> str:
    """How this command was started: the console script's path, else the module form."""
    prog = sys.argv[0] if sys.argv else ""
    if os.path.basename(prog) != "tallowmere":
        return f"{shlex.quote(sys.executable)} -m tallowmere.cli"
    on_path = shutil.which("tallowmere")
    return "tallowmere" if on_path and os.path.samefile(on_path, prog) else shlex.quote(prog)


def exit_status(out: Outcome, log_path: pathlib.Path) -> int:
    """The job's exit status after its summary, with the reason on stderr."""
    if out.fatal is not None:
        return fail(JobError(f"the search stopped with a fatal error: {out.fatal.error_code}: {out.fatal}",
                             fatal_fix(out.fatal, log_path.parent, log_path)))
    if out.standin_lost is not None:
        return fail(JobError(f"the platform stand-in exited during the search ({out.standin_lost}); its "
                             "submissions were not all answered",
                             f"see {out.standin_log or STANDIN_LOG_FILE}, then run again (the next run polls "
                             "the submissions this one left pending)"))
    if out.interrupted:
        return 128 + out.stop_signal
    if stdout_lost.is_set():  # stopped early for it: run_local_search says so
        return 0
    if out.backoff and out.progress.queued:
        return fail(JobError(f"{out.progress.queued} submission(s) were not sent: the last attempt failed and the "
                             "search backed off",
                             f"see {log_path} and {out.standin_log or STANDIN_LOG_FILE}, then run again (the next "
                             "run sends them)"))
    if out.progress.evaluated < 1:
        last = last_logged_error(log_path)
        return fail(JobError(f"no expression was evaluated in {out.progress.elapsed:.0f} s"
                             + (f"; last error logged: {last}" if last else ""),
                             f"see {log_path} for the workers' errors; a longer --seconds helps a slow machine"))
    return 0


def last_logged_error(log_path: pathlib.Path) -> Optional[str]:
    """The last exception line of the log file (what the workers last failed on)."""
    try:
        lines = log_path.read_text("utf-8", "replace").splitlines()
    except OSError:
        return None
    for line in reversed(lines):
        head = line.split(":", 1)[0]
        if head and " " not in head and (head.endswith("Error") or head.endswith("Exception")):
            return line.strip()[:300]
    return None
