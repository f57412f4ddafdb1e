"""Whole-matrix reference of `plain_duo_combos`: every pair of the row's
valid columns, left minus right."""

from __future__ import annotations

import numpy as np

from tallowmere.functions.rotations.batch_references.virtualization._common import Inputs, assemble

__all__ = ["plain_duo_combos_structures", "plain_duo_combos_batch_reference"]


def plain_duo_combos_structures(op, inputs):
    """Per row, [(key, legs, value)] in the hook's order. A row with more
    pairs than max_structures raises the operator's error."""
    rows = []
    for t in range(inputs.T):
        valid = np.flatnonzero(inputs.valid[t])
        left, right = np.triu_indices(valid.size, k=1)
        left, right = valid[left], valid[right]
        if left.size > op.max_structures:
            raise ValueError(f"plain_duo_combos: active pair count K={left.size} exceeds "
                             f"max_structures={op.max_structures}")
        value = inputs.values[t, left] - inputs.values[t, right]
        rows.append([((int(a), int(b)), ((int(a), 1.0), (int(b), -1.0)), float(v))
                     for a, b, v in zip(left, right, value)])
    return rows


def plain_duo_combos_batch_reference(op, space, values, universe=None, child=None):
    inputs = Inputs(space, values, universe)
    rows = plain_duo_combos_structures(op, inputs)
    return assemble(op, inputs, rows, np.ones(inputs.T, dtype=bool), child)
