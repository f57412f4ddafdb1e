"""Running a test function in a forked child, optionally as the unprivileged
user "nobody": CI runs as root, which ignores permission bits and owners, so
cases about refused modes, unwritable directories and other users' files run
there. The child inherits the loaded interpreter (import what it needs before
forking: it may not be able to read the library), and its result or error
comes back pickled."""

from __future__ import annotations

import contextlib
import os
import pickle
import pwd
import time
import warnings


def nobody_ids():
    entry = pwd.getpwnam("nobody")
    return entry.pw_uid, entry.pw_gid


def run_in_child(fn, *args, prepare=None, drop=True, **kwargs):
    """fn(*args, **kwargs) in a forked child, after prepare() (run there, still privileged) and,
    with drop, after switching to uid/gid nobody. Returns fn's result or re-raises."""
    read_end, write_end = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork beside server threads
        pid = os.fork()
    if pid == 0:  # child: never returns into pytest
        try:
            os.close(read_end)
            try:
                if prepare is not None:
                    prepare()
                if drop:
                    uid, gid = nobody_ids()
                    os.setgroups([])
                    os.setgid(gid)
                    os.setuid(uid)
                outcome = ("ok", fn(*args, **kwargs))
            except BaseException as exc:  # noqa: BLE001 - handed to the parent
                outcome = ("raised", exc)
            try:
                data = pickle.dumps(outcome)
            except Exception as exc:  # noqa: BLE001
                data = pickle.dumps(("raised", RuntimeError(f"unpicklable outcome: {exc!r}")))
            view = memoryview(data)
            while view:
                view = view[os.write(write_end, view):]
        finally:
            os._exit(0)
    os.close(write_end)
    chunks = []
    while chunk := os.read(read_end, 65536):
        chunks.append(chunk)
    os.close(read_end)
    os.waitpid(pid, 0)
    kind, value = pickle.loads(b"".join(chunks))
    if kind == "raised":
        raise value
    return value


def eventually(predicate, timeout=15.0):
    """True once predicate() holds, False when it has not within timeout seconds."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def forked(fn, bound=60.0):
    """("ok", fn()) or ("raised", "Type: text") from a child forked here, as
    user code forks beside the library's threads; None when the child has not
    answered within `bound` seconds (it hangs: it is killed)."""
    import select
    import signal

    read_end, write_end = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork beside the library's threads
        pid = os.fork()
    if pid == 0:  # child: never returns into pytest
        try:
            os.close(read_end)
            try:
                outcome = ("ok", fn())
            except BaseException as exc:  # noqa: BLE001 - handed to the parent
                outcome = ("raised", f"{type(exc).__name__}: {exc}")
            data = memoryview(pickle.dumps(outcome))
            while data:
                data = data[os.write(write_end, data):]
        finally:
            os._exit(0)
    os.close(write_end)
    chunks = []
    try:
        while select.select([read_end], [], [], bound)[0]:
            chunk = os.read(read_end, 65536)
            if not chunk:
                break
            chunks.append(chunk)
        else:
            os.kill(pid, signal.SIGKILL)
            chunks = []
    finally:
        os.close(read_end)
        os.waitpid(pid, 0)
    return pickle.loads(b"".join(chunks)) if chunks else None


@contextlib.contextmanager
def reaped(proc):
    """`proc` (a Popen) for the block; killed and waited for if still running after it."""
    try:
        yield proc
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
