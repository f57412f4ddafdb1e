"""Conventions shared by the element-wise references: the (T, N) inputs as
float64 copies with infinities as missing values (the call contract turns
them into NaN), NaN wherever an input is missing, and the result blanked
where it is not finite or outside the universe (a slot is inside where the
universe value is finite and non-zero)."""

from __future__ import annotations

import numpy as np

from .longitudinal._series import as_series, finish


def elementwise(rule, universe, *inputs):
    """rule(*inputs) on the converted (T, N) inputs, NaN where any is missing."""
    xs = [as_series(m, what) for m, what in zip(inputs, ("data", "right"))]
    if any(x.shape != xs[0].shape for x in xs):
        raise ValueError(f"inputs must share one shape; got {[x.shape for x in xs]}")
    with np.errstate(all="ignore"):
        out = np.asarray(rule(*xs), dtype=np.float64)
    missing = np.zeros(xs[0].shape, dtype=bool)
    for x in xs:
        missing |= np.isnan(x)
    out = np.where(missing, np.nan, np.broadcast_to(out, xs[0].shape))
    return finish(out, universe)


def truth(cond):
    return np.where(cond, 1.0, 0.0)
