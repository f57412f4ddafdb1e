"""The era data vault of the local per-era runtime.

The vault opens an era's data for one wallet: `initialize(seed, secret,
era_id)` takes the era's 60-byte seed (`shuffle_seed.enc`, opaque) and the
wallet's 32-byte secret. Both are held only as a keyed digest, never logged
and never part of an error text. The texts of its errors carry the markers
callers classify by:

- "vault already initialized": the vault already holds this era with these
  credentials (a repeat, not a failure);
- "era mismatch": the era asked for is not the era of the synced data (or
  of the manifest the vault was wrapped with);
- "invalid credentials": a seed or secret of the wrong form, a seed that is
  not the synced era's, or other credentials than the ones the era was
  opened with.

A vault bound to a data directory (the `era_data` module loaded from that
directory) checks the seed and its era marker there; the module-level vault
of this file (used when no per-era module file is present) checks forms
only. Opening a newer era replaces the older one (an era transition).
"""

from __future__ import annotations

import errno
import hashlib
import hmac
import json
import os
import stat
import threading
from typing import Any, Callable, Optional

__all__ = ["VaultError", "VaultCore", "initialize", "init_if_needed", "is_initialized", "current_era_id"]

SEED_BYTES = 60
SECRET_BYTES = 32
SEED_FILE = "shuffle_seed.enc"
SEED_META_FILE = "shuffle_seed.enc.meta.json"


class VaultError(RuntimeError):
    """The vault refused to open an era (see the module's markers)."""


def _era(value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"era_id must be an integer era id, got {type(value).__name__}")
    return int(value)


def _credential(value: Any, size: int, what: str) -> bytes:
    if not isinstance(value, (bytes, bytearray, memoryview)):
        raise VaultError(f"invalid credentials: {what} must be bytes, got {type(value).__name__}")
    data = bytes(value)
    if len(data) != size:
        raise VaultError(f"invalid credentials: {what} must be {size} bytes, got {len(data)}")
    return data


# The sidecar is a few bytes of JSON ({"era_id": N}); this is far above it.
_META_MOST = 1 << 16


def open_regular(path: str) -> Any:
    """The regular file at `path`, opened for reading in byte mode. Opened
    without waiting: a pipe at the path would wait for a writer, and a pipe or
    a device (a link to /dev/zero) has no end, so anything but a regular file
    is an OSError, unread. (The runtime's other file reads use it too.)"""
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0))
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError(errno.EINVAL, "not a regular file", path)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def _read_synced(path: str, most: int) -> bytes:
    """At most `most` bytes of the regular file at `path` (`open_regular`)."""
    with open_regular(path) as fh:
        return fh.read(most)


def _digest(seed: bytes, secret: bytes) -> bytes:
    return hmac.new(secret, b"tallowmere/era-vault/v1\x1f" + seed, hashlib.sha256).digest()


class VaultCore:
    """One vault: the era it holds and a digest of the credentials it was opened with."""

    def __init__(self, data_dir: Optional[Callable[[], Optional[str]]] = None) -> None:
        self._data_dir = data_dir
        self._lock = threading.Lock()
        self._era_id: Optional[int] = None
        self._digest: Optional[bytes] = None

    def data_dir(self) -> Optional[str]:
        return self._data_dir() if self._data_dir is not None else None

    def _check_synced(self, seed: bytes, era_id: int) -> None:
        root = self.data_dir()
        if not root:
            return
        meta_path = os.path.join(root, SEED_META_FILE)
        seed_path = os.path.join(root, SEED_FILE)
        try:
            marker = json.loads(_read_synced(meta_path, _META_MOST).decode("utf-8"))
            # One byte past the seed is enough to tell a longer file from it.
            synced = _read_synced(seed_path, SEED_BYTES + 1)
        except (OSError, ValueError, RecursionError) as exc:  # a marker nested past the parser is no marker
            raise VaultError(f"the data directory holds no readable synced seed ({type(exc).__name__})") from None
        synced_era = marker.get("era_id") if isinstance(marker, dict) else None
        if synced_era != era_id or isinstance(synced_era, bool):
            raise VaultError(f"era mismatch: the synced era data is era {synced_era!r}, not era {era_id}")
        if not hmac.compare_digest(synced, seed):
            raise VaultError(f"invalid credentials: the shuffle seed is not the synced seed of era {era_id}")

    def initialize(self, shuffle_blob: Any, wallet_secret: Any, era_id: Any) -> None:
        """Open era `era_id`; see the module for the refusals."""
        era = _era(era_id)
        seed = _credential(shuffle_blob, SEED_BYTES, "the shuffle seed")
        secret = _credential(wallet_secret, SECRET_BYTES, "the wallet secret")
        self._check_synced(seed, era)
        digest = _digest(seed, secret)
        with self._lock:
            if self._era_id is not None and self._era_id == era:
                if hmac.compare_digest(self._digest or b"", digest):
                    raise VaultError(f"vault already initialized for era {era}")
                raise VaultError(f"invalid credentials: era {era} is open with other credentials")
            if self._era_id is not None and self._era_id > era:
                raise VaultError(f"era mismatch: the vault holds era {self._era_id}, newer than era {era}")
            self._era_id, self._digest = era, digest

    def init_if_needed(self, era_id: Any) -> None:
        """Nothing when the vault holds `era_id`; refused otherwise (it cannot open an era without credentials)."""
        era = _era(era_id)
        with self._lock:
            held = self._era_id
        if held == era:
            return
        if held is None:
            raise VaultError(f"vault not initialized: call initialize(shuffle_blob, wallet_secret, {era}) first")
        raise VaultError(f"era mismatch: the vault holds era {held}, not era {era}")

    def verify(self, shuffle_blob: Any, wallet_secret: Any, era_id: Any) -> bool:
        """Whether the vault holds `era_id` opened with exactly these credentials."""
        era = _era(era_id)
        digest = _digest(_credential(shuffle_blob, SEED_BYTES, "the shuffle seed"),
                         _credential(wallet_secret, SECRET_BYTES, "the wallet secret"))
        with self._lock:
            return self._era_id == era and hmac.compare_digest(self._digest or b"", digest)

    def is_initialized(self, era_id: Any = None) -> bool:
        with self._lock:
            return self._era_id is not None and (era_id is None or self._era_id == era_id)

    def current_era_id(self) -> Optional[int]:
        with self._lock:
            return self._era_id

    def reset(self) -> None:
        """Close the vault (tests, and a runtime that is torn down)."""
        with self._lock:
            self._era_id, self._digest = None, None


def bind(module: Any, core: VaultCore) -> Any:
    """Give `module` the vault operations of `core` (the era data module's surface)."""
    module._vault_core = core
    module.initialize = core.initialize
    module.init_if_needed = core.init_if_needed
    module.verify = core.verify
    module.is_initialized = core.is_initialized
    module.current_era_id = core.current_era_id
    module.reset = core.reset
    return module


# This module is itself a per-era data module without a data directory: the
# runtime falls back to it when the era ships no era data module file.
_default_core = VaultCore()
_vault_core = _default_core
initialize = _default_core.initialize
init_if_needed = _default_core.init_if_needed
verify = _default_core.verify
is_initialized = _default_core.is_initialized
current_era_id = _default_core.current_era_id
reset = _default_core.reset
