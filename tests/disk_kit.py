"""File systems that refuse a write part way, for the tests of what the
library writes: a file size limit (RLIMIT_FSIZE, with SIGXFSZ ignored, so a
write past it fails with EFBIG; works unprivileged, set in a child process)
and a full disk (a small tmpfs, where mounting works; skipped otherwise)."""

from __future__ import annotations

import contextlib
import os
import resource
import signal
import subprocess

import pytest


def limit_file_size(limit: int) -> None:
    """From here on this process cannot write a file past `limit` bytes (EFBIG)."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))


@contextlib.contextmanager
def small_tmpfs(path, size: str = "8m"):
    """A tmpfs of `size` mounted at `path` (made if missing) for the block; the test is skipped where
    this process may not mount one."""
    os.makedirs(path, exist_ok=True)
    try:
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", os.fspath(path)],
                              capture_output=True)
    except OSError:  # no mount program
        done = None
    if done is None or done.returncode != 0:
        pytest.skip("no tmpfs can be mounted here")
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", os.fspath(path)], check=True)


def fill_disk(directory) -> None:
    """Takes the free space of the file system of `directory` (ENOSPC from here on)."""
    fd = os.open(os.path.join(directory, "filler"), os.O_WRONLY | os.O_CREAT)
    try:
        block = b"\0" * 4096
        while True:
            os.write(fd, block)
    except OSError:
        pass
    finally:
        os.close(fd)


@contextlib.contextmanager
def failing_output(kind: str):
    """A descriptor for a child's stdout that refuses every write: "closed pipe"
    (its reader gone: EPIPE) or "/dev/full" (ENOSPC). Closed after the block."""
    if kind == "closed pipe":
        read_end, target = os.pipe()
        os.close(read_end)
    else:
        target = os.open("/dev/full", os.O_WRONLY)
    try:
        yield target
    finally:
        os.close(target)
