"""Whole-matrix reference of `best_n_affine_bundle`: per valid centre, a
basket of its K most correlated valid peers over the last corr_window rows
of the space input."""

from __future__ import annotations

import numpy as np

from tallowmere.functions.rotations.batch_references.virtualization._common import (
    Inputs, assemble, correlation_rows)

__all__ = ["best_n_affine_bundle_structures", "best_n_affine_bundle_batch_reference"]


def best_n_affine_bundle_structures(op, inputs):
    """Per row, [(key, legs, value)] in the hook's order, and whether the row
    runs the child rotations."""
    K = op.K

    def select(t, valid, corr, gaps, held):
        remaining = op.max_structures - len(held)
        row = []
        for a, centre in enumerate(valid):
            peers = np.flatnonzero(np.isfinite(corr[a]))
            if peers.size < K:
                continue
            c = corr[a, peers]
            top = np.lexsort((valid[peers], -np.abs(c)))[:K]
            peer_cols, c = valid[peers[top]], c[top]
            denom = 0.0
            for s in np.abs(c):
                denom += s
            if denom == 0.0:
                continue
            weights = -c / denom
            key = tuple(sorted([int(centre)] + [int(p) for p in peer_cols]))
            if key not in held:
                if remaining <= 0:
                    continue
                remaining -= 1
            value = inputs.values[t, centre]
            for p, w in zip(peer_cols, weights):
                value = value + inputs.values[t, p] * w
            legs = ((int(centre), 1.0),) + tuple((int(p), float(w)) for p, w in zip(peer_cols, weights))
            row.append((key, legs, float(value)))
        return row
    return correlation_rows(op, inputs, select)


def best_n_affine_bundle_batch_reference(op, space, values, universe=None, child=None):
    inputs = Inputs(space, values, universe)
    rows, called = best_n_affine_bundle_structures(op, inputs)
    return assemble(op, inputs, rows, called, child)
