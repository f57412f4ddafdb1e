"""Matrix bundles on disk: the reader the scoring kit's universe fallback uses,
and a small writer.

A per-epoch bundle is a directory::

    manifest.json                    {"files": {key: {"shape": [rows, cols], "subdir": ..., "dtype": ...}}}
    axes/instrument_ids.json         JSON list, one identifier per matrix column
    axes/timestamps.json             JSON list, one entry per matrix row (ISO text or integer nanoseconds)
    <subdir>/<key>.npy.zst           the matrix as a zstandard-compressed .npy file

Named universe matrices are ``named_universes/rule_<N>.npy.zst``: a cell equal
to 1.0 marks instrument j as a member at row i. zstandard is imported only
when a matrix is read or written.
"""

from __future__ import annotations

import contextlib
import datetime as _dt
import io
import json
import os
import re
import secrets
from typing import Any, Iterable, Mapping, Sequence

import numpy as np

MANIFEST = "manifest.json"
AXES_DIR = "axes"
NAMED_UNIVERSES = "named_universes"
MATRIX_SUFFIX = ".npy.zst"

_NAME = re.compile(r"^[A-Za-z0-9_][A-Za-z0-9_.-]*$")
# A .npy header is at most a few KiB; dtypes are at most 16 bytes per cell.
_HEADER_ALLOWANCE = 1 << 20
_MAX_ITEMSIZE = 16
_READ_PIECE = 1 << 24


def _plain_name(kind: str, name: str) -> str:
    if not isinstance(name, str) or not _NAME.match(name) or name in (".", ".."):
        raise ValueError(f"invalid {kind} {name!r}: expected a plain file name")
    return name


def _inside(candidate: str | os.PathLike, *parts: str) -> str:
    """The path of ``parts`` under ``candidate``; refuses anything that leaves it."""
    root = os.path.realpath(os.fspath(candidate))
    path = os.path.realpath(os.path.join(root, *parts))
    if os.path.commonpath([root, path]) != root:
        raise ValueError(f"path {os.path.join(*parts)!r} leaves the bundle {root!r}")
    return path


def _subdir_parts(subdir: str) -> list[str]:
    if not isinstance(subdir, str) or not subdir:
        raise ValueError(f"invalid subdir {subdir!r}")
    return [_plain_name("subdir", part) for part in subdir.split("/")]


def read_schema(candidate: str | os.PathLike) -> dict[str, Any]:
    """The bundle's manifest: a mapping whose "files" maps file keys to their metadata."""
    with open(_inside(candidate, MANIFEST), encoding="utf-8") as fh:
        schema = json.load(fh)
    if not isinstance(schema, dict):
        raise ValueError(f"{MANIFEST} of {os.fspath(candidate)!r} is not a JSON object")
    files = schema.get("files", {})
    if not isinstance(files, dict):
        raise ValueError(f"{MANIFEST} of {os.fspath(candidate)!r}: \"files\" is not a JSON object")
    return schema


def read_axis(candidate: str | os.PathLike, name: str) -> list[Any]:
    """An axis ("instrument_ids", "timestamps") as the list stored in the bundle."""
    path = _inside(candidate, AXES_DIR, _plain_name("axis", name) + ".json")
    with open(path, encoding="utf-8") as fh:
        axis = json.load(fh)
    if not isinstance(axis, list):
        raise ValueError(f"axis {name!r} of {os.fspath(candidate)!r} is not a JSON list")
    return axis


def read_matrix(
    candidate: str | os.PathLike,
    logical_name: str,
    shape: Sequence[int],
    subdir: str = NAMED_UNIVERSES,
) -> np.ndarray:
    """The matrix stored under ``subdir/logical_name.npy.zst``, checked to be 2-D of ``shape``."""
    import zstandard

    expected = tuple(int(n) for n in shape)
    if len(expected) != 2 or min(expected) < 0:
        raise ValueError(f"matrix {logical_name!r}: shape {expected} is not a two-dimensional shape")
    path = _inside(candidate, *_subdir_parts(subdir), _plain_name("file key", logical_name) + MATRIX_SUFFIX)
    limit = expected[0] * expected[1] * _MAX_ITEMSIZE + _HEADER_ALLOWANCE
    # Read in pieces: the decompressor allocates the whole size asked of one
    # read up front, so a manifest shape far beyond the file's real content
    # cost (or overflowed) a buffer of that size instead of reaching the checks.
    pieces = []
    have = 0
    with open(path, "rb") as fh, zstandard.ZstdDecompressor().stream_reader(fh) as reader:
        while have <= limit:
            piece = reader.read(min(limit + 1 - have, _READ_PIECE))
            if not piece:
                break
            pieces.append(piece)
            have += len(piece)
    raw = b"".join(pieces)
    if len(raw) > limit:
        raise ValueError(f"matrix {logical_name!r} of {os.fspath(candidate)!r} is larger than its shape {expected} allows")
    matrix = np.load(io.BytesIO(raw), allow_pickle=False)
    if matrix.ndim != 2 or tuple(matrix.shape) != expected:
        raise ValueError(
            f"matrix {logical_name!r} of {os.fspath(candidate)!r} has shape {tuple(matrix.shape)}, "
            f"manifest says {expected}"
        )
    return matrix


# ---------------------------------------------------------------- writing


def _axis_value(value: Any) -> Any:
    if isinstance(value, (_dt.datetime, _dt.date)):
        return value.isoformat()
    if isinstance(value, np.datetime64):
        return str(value)
    if isinstance(value, np.generic):
        return value.item()
    return value


def _encoded_matrix(array: np.ndarray) -> bytes:
    import zstandard

    buf = io.BytesIO()
    np.save(buf, array, allow_pickle=False)
    return zstandard.ZstdCompressor().compress(buf.getvalue())


def _stage(path: str, data: bytes) -> str:
    """`data` in a new file beside `path`; returns the temporary name."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    # Created as open() creates a file (0666 less the umask), under a name no other writer picks.
    tmp = f"{path}.{os.getpid()}.{secrets.token_hex(4)}.tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
    try:
        with os.fdopen(fd, "wb") as fh:
            fh.write(data)
    except BaseException as exc:
        os.unlink(tmp)
        if isinstance(exc, OSError) and exc.filename is None and exc.errno is not None:
            # A buffered write's error names no file ("[Errno 28] No space
            # left on device" alone): said with the file, the caller knows
            # which file system refused it.
            raise OSError(exc.errno, exc.strerror, tmp) from exc
        raise
    return tmp


def _replace_all(files: Sequence[tuple[str, bytes]]) -> None:
    """Every (path, data) staged before any is replaced, in order: a write
    refused or failing part way leaves each file as it was."""
    staged: list[tuple[str, str]] = []
    try:
        for path, data in files:
            staged.append((_stage(path, data), path))
        while staged:
            tmp, path = staged[0]
            os.replace(tmp, path)
            staged.pop(0)
    finally:
        for tmp, _ in staged:
            with contextlib.suppress(OSError):
                os.unlink(tmp)


def write_matrix(
    candidate: str | os.PathLike, logical_name: str, matrix: np.ndarray, subdir: str = NAMED_UNIVERSES
) -> str:
    """Store one matrix as ``subdir/logical_name.npy.zst``; returns its path."""
    array = np.asarray(matrix)
    path = _inside(candidate, *_subdir_parts(subdir), _plain_name("file key", logical_name) + MATRIX_SUFFIX)
    _replace_all([(path, _encoded_matrix(array))])
    return path


def write_bundle(
    candidate: str | os.PathLike,
    instrument_ids: Iterable[Any],
    timestamps: Iterable[Any],
    matrices: Mapping[str, np.ndarray],
    subdir: str = NAMED_UNIVERSES,
) -> str:
    """Write a per-epoch bundle: both axes, each matrix under ``subdir`` and the manifest.

    Everything is encoded before the first file changes, and the manifest is
    replaced last: a refused or failing write leaves a bundle that was there as it was."""
    root = os.fspath(candidate)
    files: list[tuple[str, bytes]] = []
    for name, values in (("instrument_ids", instrument_ids), ("timestamps", timestamps)):
        text = json.dumps([_axis_value(v) for v in values])
        files.append((_inside(root, AXES_DIR, name + ".json"), text.encode("utf-8")))
    entries: dict[str, Any] = {}
    for key, matrix in matrices.items():
        array = np.asarray(matrix)
        if array.ndim != 2:
            raise ValueError(f"matrix {key!r} must be two-dimensional; got shape {array.shape}")
        path = _inside(root, *_subdir_parts(subdir), _plain_name("file key", key) + MATRIX_SUFFIX)
        files.append((path, _encoded_matrix(array)))
        entries[key] = {"shape": list(array.shape), "subdir": subdir, "dtype": array.dtype.str}
    files.append((_inside(root, MANIFEST), json.dumps({"files": entries}, indent=1).encode("utf-8")))
    os.makedirs(os.path.join(root, AXES_DIR), exist_ok=True)
    _replace_all(files)
    return root
