"""Whole-matrix reference of the liquidity-tier rescaling."""

from __future__ import annotations

import numpy as np

from tallowmere.functions.rotations.batch_references.latitudinal import (
    finish,
    prepare,
    quiet,
    sequential_sum,
)

__all__ = ["batch_reference_liquidity_tiers"]

_INT64_MIN = np.iinfo(np.int64).min


def _tier_counts(m, percent):
    c = np.ceil(m.astype(np.float64) * percent)
    bad = ~((c < 2.0**63) & (c >= -(2.0**63)))
    return np.where(bad, _INT64_MIN, np.where(bad, 0.0, c).astype(np.int64))


def batch_reference_liquidity_tiers(op, data_weights, data_ranks, universe=None):
    w = prepare(data_weights)
    r = prepare(data_ranks)
    if w.shape != r.shape:
        raise ValueError(f"weights shape {w.shape} does not match ranks shape {r.shape}")
    T, N = w.shape
    pct = np.asarray(op._tier_percent, dtype=np.float64)
    wgt = np.asarray(op._tier_weight, dtype=np.float64)
    valid = ~np.isnan(w) & ~np.isnan(r)
    m = valid.sum(axis=1).astype(np.int64)

    # Valid slots by ascending rank, ties by slot; invalid slots last.
    slots = np.broadcast_to(np.arange(N), (T, N))
    order = np.lexsort((slots, np.where(valid, r, np.inf), ~valid), axis=-1)
    w_sorted = np.take_along_axis(w, order, axis=1)
    position = np.broadcast_to(np.arange(N), (T, N))

    group = np.full((T, N), -1, dtype=np.int64)
    factors = []
    start = np.zeros(T, dtype=np.int64)
    used = np.zeros(T)
    active = m > 0
    finished = np.zeros(T, dtype=bool)
    for k in range(len(pct)):
        take = np.minimum(_tier_counts(m, pct[k]), m - start)
        apply = active & (take >= 1)
        active &= take >= 1
        in_tier = apply[:, None] & (position >= start[:, None]) & (position < (start + take)[:, None])
        group[in_tier] = k
        factors.append(np.full(T, wgt[k]))
        used = np.where(apply, used + wgt[k], used)
        start = np.where(apply, start + take, start)
        done = apply & (start >= m)
        finished |= done
        active &= ~done
    rest = (m > 0) & ~finished
    in_rest = rest[:, None] & (position >= start[:, None]) & (position < m[:, None])
    group[in_rest] = len(pct)
    factors.append(1.0 - used)

    abs_sorted = np.abs(w_sorted)
    out_sorted = np.full((T, N), np.nan)
    for g, factor in enumerate(factors):
        member = group == g
        gross = sequential_sum(np.where(member, abs_sorted, 0.0))[:, None]
        with np.errstate(invalid="ignore", divide="ignore"):
            scaled = np.where(gross == 0.0, 0.0, w_sorted / gross * factor[:, None])
        out_sorted = np.where(member, scaled, out_sorted)

    out = np.full((T, N), np.nan)
    np.put_along_axis(out, order, out_sorted, axis=1)
    return finish(out, universe)


for _name in __all__:
    globals()[_name] = quiet(globals()[_name])
del _name
