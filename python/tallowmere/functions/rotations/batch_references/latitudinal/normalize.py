"""Whole-matrix references of the row normalisation rotations: demean (the
weight transform's, numpy's mean of each row's values), z-score against the
mean and sample deviation of the moment statistics (sums in slot order) and
min-max rescaling."""

from __future__ import annotations

import numpy as np

from tallowmere.functions.rotations.batch_references.latitudinal import (
    finish,
    prepare,
    sequential_sum,
    transforms,
)
from tallowmere.functions.rotations.batch_references.latitudinal.moments import _first_equal

__all__ = [
    "latitudinal_demean_batch_reference",
    "latitudinal_minmax_resize_batch_reference",
    "latitudinal_zscore_batch_reference",
]


def latitudinal_demean_batch_reference(op, data, universe=None):
    x = prepare(data)
    return finish(np.array([transforms.demean(row) for row in x]).reshape(x.shape), universe)


def latitudinal_zscore_batch_reference(op, data, universe=None):
    x = prepare(data)
    valid = ~np.isnan(x)
    n = valid.sum(axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = (sequential_sum(np.where(valid, x, 0.0)) / n)[:, None]
        d = np.where(valid, x - mean, 0.0)
        std = np.sqrt(sequential_sum(d * d) / (n - 1))[:, None]
        z = (x - mean) / std
    defined = (n >= 2)[:, None] & (std != 0.0)
    return finish(np.where(valid & defined, z, np.nan), universe)


def latitudinal_minmax_resize_batch_reference(op, data, universe=None):
    x = prepare(data)
    valid = ~np.isnan(x)
    # of 0.0 and -0.0 the extreme met first in slot order, as the row scan keeps it
    lo = _first_equal(x, valid, np.where(valid, x, np.inf).min(axis=1, initial=np.inf))[:, None]
    hi = _first_equal(x, valid, np.where(valid, x, -np.inf).max(axis=1, initial=-np.inf))[:, None]
    with np.errstate(invalid="ignore", divide="ignore"):
        span = hi - lo
        out = (x - lo) / span
    return finish(np.where(valid & (span != 0.0), out, np.nan), universe)
