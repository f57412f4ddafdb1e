"""Input and output conventions shared by the longitudinal references: the
(T, N) input as a float64 copy with infinities as missing values (the call
contract turns them into NaN), and the result blanked where it is not finite
or outside the universe (a slot is inside where the universe value is finite
and non-zero), as the call contract blanks each row."""

from __future__ import annotations

import numpy as np


def as_series(data, what="data"):
    x = np.array(data, dtype=np.float64, copy=True)
    if x.ndim != 2:
        raise ValueError(f"{what} must be a (T, N) matrix; got shape {x.shape}")
    x[np.isinf(x)] = np.nan
    return x


def finish(out, universe):
    out[~np.isfinite(out)] = np.nan
    if universe is not None:
        u = np.asarray(universe, dtype=np.float64)
        if u.shape != out.shape:
            raise ValueError(f"universe must have shape {out.shape}; got {u.shape}")
        out[~(np.isfinite(u) & (u != 0.0))] = np.nan
    return out
