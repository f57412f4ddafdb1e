"""Per-row cost of the reductions and the cost of their checkpoint files.

Each reduction is fed T rows of A=50 signals over N=500 instrument slots
(windows 20), as the evaluator calls it (no output vector). The checkpoint
part writes and reads a merit scaler state of A=500, N=5000 (about 20 MB).

    PYTHONPATH=python python bench/bench_reductions.py
"""

from __future__ import annotations

import os
import tempfile
import time

import numpy as np

from tallowmere.functions.reductions._ringsum import _ringsum
from tallowmere.functions.reductions.flat_scaler import FlatScalerReduction
from tallowmere.functions.reductions.merit_scaler import MeritScalerReduction
from tallowmere.functions.reductions.scaled_by_churn import ScaledByChurnReduction
from tallowmere.functions.reductions.scaled_by_payoff import ScaledByPayoffReduction
from tallowmere.functions.reductions.scaled_by_swing import ScaledBySwingReduction

A, N, T, W = 50, 500, 2000, 20


def per_row(make):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(T, A, N))
    pnl = rng.normal(size=(T, A))
    best = float("inf")
    for _ in range(3):
        r = make()
        t0 = time.perf_counter()
        for t in range(T):
            r(x[t], signal_pnl=pnl[t])
        best = min(best, (time.perf_counter() - t0) / T)
    return best * 1e6


def numpy_row_baseline():
    """The same combination written with plain numpy calls per row."""
    rng = np.random.default_rng(0)
    x = rng.normal(size=(T, A, N))
    w = np.full(A, 1.0 / A)
    t0 = time.perf_counter()
    for t in range(T):
        np.nansum(w[:, None] * x[t], axis=0)
    return (time.perf_counter() - t0) / T * 1e6


def checkpoint_figures():
    a, n = 500, 5000
    r = MeritScalerReduction(60, 60, n, a)
    rng = np.random.default_rng(1)
    for _ in range(3):
        r(rng.normal(size=(a, n)), signal_pnl=rng.normal(size=a))
    size = len(r._serialize_state())
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "merit.ckpt")
        t_write = min(_timed(lambda: r.checkpoint(path)) for _ in range(5))
        r2 = MeritScalerReduction(60, 60, n, a)
        t_read = min(_timed(lambda: r2.recover(path)) for _ in range(5))
        assert r2.recover(path)
    payload = r._serialize_state()
    t_crc = min(_timed(lambda: _ringsum(payload)) for _ in range(5))
    return size, t_write, t_read, t_crc


def _timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def main():
    print(f"per row, A={A}, N={N}, window {W} (best of 3 runs of {T} rows)")
    rows = [
        ("scaled_by_swing", lambda: ScaledBySwingReduction(W, True, N, A)),
        ("scaled_by_payoff", lambda: ScaledByPayoffReduction(W, False, N, A)),
        ("scaled_by_churn", lambda: ScaledByChurnReduction(W, True, N, A)),
        ("merit_scaler", lambda: MeritScalerReduction(W, W, N, A)),
        ("flat_scaler", lambda: FlatScalerReduction(A=A, N_alloc=N)),
    ]
    for name, make in rows:
        print(f"  {name:18s} {per_row(make):8.2f} us/row")
    print(f"  {'numpy nansum only':18s} {numpy_row_baseline():8.2f} us/row (combination alone, for scale)")
    size, t_write, t_read, t_crc = checkpoint_figures()
    mb = size / 1e6
    print(f"checkpoint, merit scaler A=500, N=5000, windows 60: payload {mb:.1f} MB")
    print(f"  write (durable)    {t_write * 1e3:8.2f} ms")
    print(f"  recover            {t_read * 1e3:8.2f} ms")
    print(f"  _ringsum           {t_crc * 1e3:8.2f} ms ({mb / t_crc / 1e3:.2f} GB/s)")


if __name__ == "__main__":
    main()
