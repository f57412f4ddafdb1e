"""The same float64 values in the array layouts users hand the library.

Each entry of FLOAT_LAYOUTS maps a C-contiguous float64 array to an array
that holds exactly its values in another memory layout or array type, so a
call fed either must give the same bits. memmap needs a directory, hence the
`tmp` argument every maker takes.
"""

from __future__ import annotations

import itertools

import numpy as np

_names = itertools.count()


def _read_only(x, tmp):
    y = x.copy()
    y.flags.writeable = False
    return y


def _memmap(x, tmp):
    path = tmp / f"layout-{next(_names)}.f8"
    m = np.memmap(path, dtype=np.float64, mode="w+", shape=x.shape)
    m[...] = x
    m.flush()
    del m
    return np.memmap(path, dtype=np.float64, mode="r", shape=x.shape)


def _misaligned(x, tmp):
    """The values one byte into a buffer: float64, C-contiguous, unaligned."""
    raw = np.frombuffer(b"\0" + x.tobytes(), dtype=np.uint8)[1:]
    y = raw.view(np.float64).reshape(x.shape)
    assert not y.flags.aligned
    return y


def _strided(x, tmp):
    """Every second element along the last axis of a larger array."""
    big = np.full(x.shape[:-1] + (2 * x.shape[-1],), -7.0)
    big[..., ::2] = x
    return big[..., ::2]


def _reversed(x, tmp):
    return np.ascontiguousarray(x[::-1])[::-1] if x.ndim == 1 else np.ascontiguousarray(x[::-1, ::-1])[::-1, ::-1]


def _transposed(x, tmp):
    return np.ascontiguousarray(x.T).T


FLOAT_LAYOUTS = {
    "fortran": lambda x, tmp: np.asfortranarray(x),
    "transposed": _transposed,
    "strided": _strided,
    "negative_strides": _reversed,
    "big_endian": lambda x, tmp: x.astype(">f8"),
    "read_only": _read_only,
    "memmap": _memmap,
    "misaligned": _misaligned,
    "masked": lambda x, tmp: np.ma.masked_array(x.copy()),
    "object": lambda x, tmp: x.astype(object),
}


def broadcast_rows(x):
    """x with every row replaced by its first, as a zero-stride view."""
    return np.broadcast_to(x[:1], x.shape)


def same_bits(a, b) -> bool:
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()
