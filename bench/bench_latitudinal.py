"""Per-row cost of the latitudinal rotations, streaming through RotationBase.__call__.

Each operator is stepped row by row over random data with NaNs and compared
with its whole-matrix numpy reference amortised per row.

    PYTHONPATH=python python bench/bench_latitudinal.py
"""

from __future__ import annotations

import time

import numpy as np

from tallowmere.functions.rotations.latitudinal import clip, moments, normalisation
from tallowmere.functions.rotations.batch_references.latitudinal import clip as rclip
from tallowmere.functions.rotations.batch_references.latitudinal import moments as rmom
from tallowmere.functions.rotations.batch_references.latitudinal import normalisation as rnorm


class Ctx:
    def __init__(self, veil):
        self.roster_veil = veil
        self.current_day_index = 0


def per_row(fn, rows, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best / rows * 1e6


def main():
    rng = np.random.default_rng(0)
    T = 200
    cases = [
        ("clip_percentile_linear_both_sides", lambda n: clip.LatitudinalClipPercentileLinearBothSides(n),
         rclip.batch_reference_clip_percentile_linear_both_sides),
        ("remove_percentile_nearest_greater", lambda n: clip.LatitudinalRemovePercentileNearestGreater(n),
         rclip.batch_reference_one_side_percentile),
        ("limit_extreme_std", lambda n: clip.LatitudinalLimitExtremeStd(n),
         rclip.batch_reference_limit_extreme_std),
        ("clip_by_side", lambda n: clip.LatitudinalClipBySide(n), rclip.batch_reference_clip_by_side),
        ("kurtosis", lambda n: moments.LatitudinalKurtosis(n), rmom.batch_reference_kurtosis),
        ("mean", lambda n: moments.LatitudinalMean(n), rmom.batch_reference_mean),
    ]
    print(f"{'operator':38s} {'N':>6s} {'call us/row':>12s} {'compute us/row':>15s} {'reference us/row':>17s}")
    for n in (500, 5000):
        data = rng.standard_normal((T, n))
        data[rng.random((T, n)) < 0.1] = np.nan
        ctx = Ctx(np.ones((1, n), np.uint8))
        out = np.empty(n)
        for name, make, ref in cases:
            op = make(n)
            call = per_row(lambda: [op(row, context=ctx) for row in data], T)
            comp = per_row(lambda: [op.compute([row], None, None, out, n) for row in data], T)
            whole = per_row(lambda: ref(op, data), T)
            print(f"{name:38s} {n:6d} {call:12.2f} {comp:15.2f} {whole:17.2f}")
        w = data
        r = np.floor(rng.random((T, n)) * 50)
        op = normalisation.LatitudinalLiquidityTiers(n, [{"percent": 0.2, "weight": 0.5},
                                                         {"percent": 0.3, "weight": 0.3}])
        call = per_row(lambda: [op(w[t], r[t], context=ctx) for t in range(T)], T)
        comp = per_row(lambda: [op.compute([w[t], r[t]], None, None, out, n) for t in range(T)], T)
        whole = per_row(lambda: rnorm.batch_reference_liquidity_tiers(op, w, r), T)
        print(f"{'liquidity_tiers':38s} {n:6d} {call:12.2f} {comp:15.2f} {whole:17.2f}")


if __name__ == "__main__":
    main()
