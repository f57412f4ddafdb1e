"""The local era data file format and the runtime's feature reconstruction.

A feature (or signal weight) file is an Arrow IPC file (random-access format)
holding one float64 column per instrument slot, named "0", "1", ... in slot
order, and one row per time row. ``reconstruct_feature`` reads it back as a
C-contiguous float64 (T, N_alloc) matrix. The schema metadata "rows" repeats
T, so that a matrix without instrument columns keeps its row count.
"""

from __future__ import annotations

import os
from typing import Optional

import numpy as np
import pyarrow as pa
import pyarrow.ipc as ipc


def write_feature_file(path: str | os.PathLike, matrix: np.ndarray) -> None:
    """Write a (T, N) matrix in the local feature file format (atomically).

    Arrow opens a path given as text by its UTF-8 bytes, not by the file
    system encoding the interpreter names files with: under a Latin-1 locale
    a directory named "é" was another one, and a name holding an undecodable
    byte (a lone surrogate) raised UnicodeEncodeError. Paths go to it as
    their file-system bytes."""
    m = np.asarray(matrix, dtype=np.float64)
    if m.ndim != 2:
        raise ValueError(f"feature matrix must be two-dimensional; got shape {m.shape}")
    table = pa.table({str(j): pa.array(m[:, j]) for j in range(m.shape[1])})
    # The row count travels in the schema too: a table without columns has none.
    table = table.replace_schema_metadata({b"rows": str(m.shape[0]).encode()})
    tmp = f"{os.fspath(path)}.tmp"
    try:
        with pa.OSFile(os.fsencode(tmp), "wb") as sink:
            with ipc.new_file(sink, table.schema) as writer:
                writer.write_table(table)
        os.replace(tmp, path)
    except BaseException:  # a file that never took its place goes
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def read_feature_file(path: str | os.PathLike) -> np.ndarray:
    with pa.memory_map(os.fsencode(path), "r") as source:
        table = ipc.open_file(source).read_all()
    if table.num_columns == 0:
        rows = int((table.schema.metadata or {}).get(b"rows", b"0"))
        return np.empty((rows, 0), dtype=np.float64)
    cols = [table.column(str(j)).to_numpy().astype(np.float64) for j in range(table.num_columns)]
    return np.ascontiguousarray(np.column_stack(cols))


class LocalBacktester:
    """Runtime stand-in that reconstructs features from local data files."""

    def reconstruct_feature(self, file_path: str, valid_universe_id: Optional[str] = None) -> np.ndarray:
        return read_feature_file(file_path)
