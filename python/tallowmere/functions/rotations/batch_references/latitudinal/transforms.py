"""Row references of the weight transforms of ``tallowmere._onsite_reshapers``.

One function per transform step, written with numpy on one weight row the way
the transforms are specified (NaN marks a slot without weight, infinities are
valid weights). They are the tests' oracle and the benchmark's peer; the
transforms match them bit for bit, since both sum with numpy's pairwise
add-reduction over the same entries.
"""

from __future__ import annotations

import numpy as np

__all__ = [
    "bucket_target_gross",
    "clip",
    "demean",
    "liquidity_bucket_weights",
    "push_weights_top_bucket",
    "rank",
    "resize",
]


def _row(weights):
    row = np.asarray(weights, dtype=np.float64).copy()
    return row, ~np.isnan(row)


def rank(weights):
    """Ranks of the valid entries over their count; ties share their mean rank."""
    row, active = _row(weights)
    n = int(active.sum())
    out = np.full_like(row, np.nan)
    if n <= 1:
        if n == 1:
            out[active] = 1.0
        return out
    vals = row[active]
    order = np.argsort(vals, kind="mergesort")
    ordered = vals[order]
    starts = np.flatnonzero(np.r_[True, ordered[1:] != ordered[:-1]])
    ends = np.r_[starts[1:], n]
    raw = np.empty(n)
    raw[order] = np.repeat((starts + 1 + ends) * 0.5, ends - starts)
    out[active] = raw / n
    return out


def clip(weights, max_limit=0.01):
    """Valid entries capped at max_limit times each side's total."""
    row, active = _row(weights)
    if not active.any():
        return row
    vals = row[active]
    short_sum = float(vals[vals < 0.0].sum()) * max_limit
    long_sum = float(vals[vals > 0.0].sum()) * max_limit
    row[active] = np.clip(vals, short_sum, long_sum)
    return row


def demean(weights):
    row, active = _row(weights)
    if not active.any():
        return row
    vals = row[active]
    row[active] = vals - vals.mean()
    return row


def resize(weights):
    """Valid entries over their absolute sum (unit gross exposure)."""
    row, active = _row(weights)
    if not active.any():
        return row
    vals = row[active]
    l1 = np.abs(vals).sum()
    if l1 > 0.0:
        row[active] = vals / l1
    return row


def bucket_target_gross(top_bucket_weight, bucket_count=5, tail_decay=0.5, tail_shape="exponential"):
    top = float(top_bucket_weight)
    n_buckets = int(bucket_count)
    decay = float(tail_decay)
    targets = np.zeros(n_buckets)
    targets[0] = top
    tail_count = n_buckets - 1
    tail_total = 1.0 - top
    if tail_count == 0 or tail_total <= 0:
        return targets
    if tail_shape == "equal" or (tail_shape == "exponential" and decay == 1.0):
        targets[1:] = tail_total / tail_count
    elif tail_shape == "linear":
        if tail_count == 1:
            targets[1] = tail_total
        else:
            first = 2 * tail_total / (tail_count * (1 + decay))
            last = decay * first
            targets[1] = first
            targets[-1] = last
            for i in range(1, tail_count - 1):
                targets[1 + i] = first - (first - last) * i / (tail_count - 1)
    else:
        first = tail_total * (1 - decay) / (1 - decay**tail_count)
        for i in range(tail_count):
            targets[1 + i] = first * decay**i
    return targets


def liquidity_bucket_weights(weights, liquidity, target_bucket_gross, active_mask=None):
    w = np.asarray(weights, dtype=np.float64)
    liq = np.asarray(liquidity, dtype=np.float64)
    target = np.asarray(target_bucket_gross, dtype=np.float64)
    n, n_buckets = len(w), len(target)
    out = np.zeros(n)
    active = np.ones(n, dtype=bool) if active_mask is None else np.asarray(active_mask, dtype=bool)
    idx = np.flatnonzero(active & np.isfinite(liq))
    if idx.size == 0 or n_buckets == 0:
        return out
    ranked = idx[np.lexsort((idx, -liq[idx]))]
    base, rem = divmod(idx.size, n_buckets)
    sizes = np.full(n_buckets, base)
    sizes[:rem] += 1
    bounds = np.r_[0, np.cumsum(sizes)]
    buckets = [ranked[bounds[k]:bounds[k + 1]] for k in range(n_buckets)]
    gross = np.array([np.abs(w[b]).sum() if b.size else 0.0 for b in buckets])
    non_empty = gross > 0
    non_empty_sum = target[non_empty].sum()
    if non_empty_sum == 0:
        return out
    effective = np.where(non_empty, target * (target.sum() / non_empty_sum), 0.0)
    for k, b in enumerate(buckets):
        if b.size and gross[k] != 0:
            out[b] = w[b] / gross[k] * effective[k]
    return out


def push_weights_top_bucket(weights, liquidity, target_bucket_gross):
    row, active = _row(weights)
    liq = np.asarray(liquidity, dtype=np.float64)
    return liquidity_bucket_weights(row, liq, target_bucket_gross, active & ~np.isnan(liq))
