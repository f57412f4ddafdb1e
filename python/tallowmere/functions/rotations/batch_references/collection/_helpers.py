"""Whole-matrix references of the collection rotations (host module stand-in).

Every collection operator but the input-matrix fill hands its
`batch_reference(*matrices)` to `_batch_ref_2(op, matrices)` (two data
inputs) or `_batch_ref_3(op, matrices)` (three: the AM-GM rank delta, the
group regressions), which run the operator's reference function,
`<operator name>_batch_reference`, from the reference module of the
operator's own module (fill, rank, ratio, quantile, spread; clip, moments,
normalize, regression) under the call contract of the streaming path.
"""

from __future__ import annotations

import importlib

import numpy as np

from tallowmere.functions.rotations.batch_references.latitudinal import finish, prepare

__all__ = ["_batch_ref_2", "_batch_ref_3"]

_PACKAGE = "tallowmere.functions.rotations.batch_references.collection"


def _reference(op, arity, matrices, universe):
    if len(matrices) != arity:
        raise TypeError(f"{op._name} takes {arity} matrices, got {len(matrices)}")
    mats = [prepare(m) for m in matrices]
    if any(m.shape != mats[0].shape for m in mats):
        raise ValueError(f"{op._name}: matrices differ in shape: {[m.shape for m in mats]}")
    family = type(op).__module__.rsplit(".", 1)[-1]
    module = importlib.import_module(f"{_PACKAGE}.{family}")
    name = f"{op._name}_batch_reference"
    fn = getattr(module, name, None)
    if fn is None:
        raise ImportError(f"cannot import name '{name}' from '{module.__name__}'")
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        out = fn(op, *mats)
    return finish(out, universe)


def _batch_ref_2(op, matrices, universe=None):
    """The (T, N) outputs of a two-input collection operator over (values, group ids)."""
    return _reference(op, 2, tuple(matrices), universe)


def _batch_ref_3(op, matrices, universe=None):
    """The (T, N) outputs of a three-input collection operator over (x, y, group ids)."""
    return _reference(op, 3, tuple(matrices), universe)
