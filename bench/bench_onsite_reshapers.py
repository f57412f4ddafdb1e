"""Per-call cost of the weight transforms against numpy implementations of their steps.

Each transform is called on one weight row (10 % NaN) at a time; the peer is
the numpy row reference of the same steps, which the transforms match bit for
bit. Native and numpy batches are interleaved after a warm-up; figures are
medians over the rounds, and the ratio is numpy time over native time.

    PYTHONPATH=python python bench/bench_onsite_reshapers.py
"""

from __future__ import annotations

import statistics
import time

import numpy as np

from tallowmere import _onsite_reshapers as rs
from tallowmere.functions.rotations.batch_references.latitudinal import transforms as ref

ROWS = 32
ROUNDS = 41


def per_call(fn, rows, liq):
    t0 = time.perf_counter()
    if liq is None:
        for r in rows:
            fn(r)
    else:
        for r, l in zip(rows, liq):
            fn(r, l)
    return (time.perf_counter() - t0) / len(rows) * 1e6


def measure(native, peer, rows, liq=None):
    for _ in range(3):  # warm-up
        per_call(native, rows, liq)
        per_call(peer, rows, liq)
    a, b = [], []
    for _ in range(ROUNDS):
        a.append(per_call(native, rows, liq))
        b.append(per_call(peer, rows, liq))
    return statistics.median(a), statistics.median(b)


def main():
    rng = np.random.default_rng(0)
    top = rs.PushWeightsTopBucket()
    target = top.target_bucket_gross
    cases = [
        ("LatitudinalRank", rs.LatitudinalRank(), ref.rank, False),
        ("LatitudinalClipTransform", rs.LatitudinalClipTransform(), ref.clip, False),
        ("LatitudinalDemean", rs.LatitudinalDemean(), ref.demean, False),
        ("LatitudinalResize", rs.LatitudinalResize(), ref.resize, False),
        ("PushWeightsTopBucket", top, lambda w, l: ref.push_weights_top_bucket(w, l, target), True),
    ]
    print(f"{'transform':26s} {'N':>5s} {'native us':>10s} {'numpy us':>9s} {'ratio':>6s}")
    for n in (500, 5000):
        rows = rng.standard_normal((ROWS, n))
        rows[rng.random((ROWS, n)) < 0.1] = np.nan
        liq = rng.lognormal(10, 2, (ROWS, n))
        liq[rng.random((ROWS, n)) < 0.05] = np.nan
        for name, native, peer, two in cases:
            t_native, t_peer = measure(native, peer, list(rows), list(liq) if two else None)
            print(f"{name:26s} {n:5d} {t_native:10.2f} {t_peer:9.2f} {t_peer / t_native:6.1f}")


if __name__ == "__main__":
    with np.errstate(all="ignore"):
        main()
