"""Whole-matrix reference of `duo_gap_affinity`: pairs selected by their
correlation over the last corr_window rows of the space input."""

from __future__ import annotations

import numpy as np

from tallowmere.functions.rotations.batch_references.virtualization._common import (
    Inputs, assemble, correlation_rows)

__all__ = ["duo_gap_affinity_structures", "duo_gap_affinity_batch_reference"]


def duo_gap_affinity_structures(op, inputs):
    """Per row, [(key, legs, value)] in the hook's order, and whether the row
    runs the child rotations."""
    M = op.max_structures

    def select(t, valid, corr, gaps, held):
        a, b = np.triu_indices(valid.size, k=1)
        c = corr[a, b]
        keep = np.isfinite(c) & (np.abs(c) >= op.correlation_threshold)
        a, b, c = a[keep], b[keep], c[keep]
        if c.size > M:
            order = np.lexsort((valid[b], valid[a], -np.abs(c)))
            a, b, c = a[order], b[order], c[order]
        remaining = M - len(held)
        row = []
        for i, j, r in zip(a[:M], b[:M], c[:M]):
            key = (int(valid[i]), int(valid[j]))
            if key not in held:
                if remaining <= 0:
                    continue
                remaining -= 1
            weight = 1.0 if gaps[i] or gaps[j] else (-1.0 if r >= 0.0 else 1.0)
            value = inputs.values[t, key[0]] + weight * inputs.values[t, key[1]]
            row.append((key, ((key[0], 1.0), (key[1], weight)), float(value)))
        return row
    return correlation_rows(op, inputs, select)


def duo_gap_affinity_batch_reference(op, space, values, universe=None, child=None):
    inputs = Inputs(space, values, universe)
    rows, called = duo_gap_affinity_structures(op, inputs)
    return assemble(op, inputs, rows, called, child)
