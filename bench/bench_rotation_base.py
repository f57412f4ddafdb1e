"""Per-call cost of the rotation base's step contract.

Compares a stateless and a simple stateful rotation built on RotationBase
(their `compute` written in Python with numpy) and a native operator
(`latitudinal_mean`, C++ `compute`) with the same contract written in pure
Python and numpy.

    PYTHONPATH=python python bench/bench_rotation_base.py
"""

from __future__ import annotations

import time
import warnings

import numpy as np

from tallowmere.functions.rotations._boilerplate import RotationBase
from tallowmere.functions.rotations.latitudinal.moments import LatitudinalMean


class Ctx:
    def __init__(self, roster_veil):
        self.roster_veil = roster_veil
        self.current_day_index = 0


# --- rotations on the native base -------------------------------------------------

class Negate(RotationBase):
    _name = "bench_negate"
    arity = 1

    def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
        np.negative(args[0], out=output_buf)
        return 0


class RunningSum(RotationBase):
    """Stateful: the running sum of the values seen so far (NaN counts as 0)."""

    _name = "bench_running_sum"
    arity = 1

    def __init__(self, N_alloc=None, **kwargs):
        super().__init__(N_alloc=N_alloc, **kwargs)
        self._acc = np.zeros(N_alloc)

    def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
        np.add(self._acc, np.where(nan_masks[0], 0.0, args[0]), out=self._acc)
        output_buf[:] = self._acc
        return 0


# --- the same contract in pure Python and numpy ------------------------------------

class PyMean:
    """Cross-sectional mean over the instruments present, broadcast to every slot."""

    _name = "py_mean"
    arity = 1

    def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
        present = (nan_masks[0] == 0) & (combined_nan_mask == 0)
        output_buf[:] = args[0][present].mean() if present.any() else np.nan
        return 0


class PyRotationBase:
    _NAN = np.nan

    def __init__(self, N_alloc=None, **kwargs):
        self._n_alloc = N_alloc
        self.warnings = []
        self._output_buf = np.empty(N_alloc) if N_alloc is not None else None
        self._combined_nan_buf = np.zeros(N_alloc, np.uint8) if N_alloc is not None else None

    def __call__(self, *args, context=None):
        name = self._name
        if len(args) != self.arity:
            raise ValueError(f"Rotation '{name}' expects {self.arity} data args, got {len(args)}")
        if self._n_alloc is None:
            first = np.asarray(args[0])
            if first.ndim != 1:
                raise ValueError(f"Rotation '{name}' expects input shape (N,), got {first.shape}")
            self._n_alloc = first.shape[0]
            self._output_buf = np.empty(self._n_alloc)
        N = int(self._n_alloc)
        buf = self._output_buf
        if buf is None or buf.ndim != 1 or buf.shape[0] != N or buf.dtype != np.float64:
            self._output_buf = buf = np.empty(N)
        for a in args:
            if np.ndim(a) != 1 or np.shape(a)[0] != N:
                raise ValueError(f"Rotation '{name}' expects input shape ({N},), got {np.shape(a)}")
        conv = []
        for a in args:
            c = a
            if a.dtype != np.float64 or not a.flags.c_contiguous:
                c = np.ascontiguousarray(a, dtype=np.float64)
            inf = np.isinf(c)
            if inf.any():
                if c is a:
                    c = c.copy()
                c[inf] = np.nan
            conv.append(c)
        if context is None or context.roster_veil is None:
            raise ValueError(f"Rotation '{name}' requires context with roster_veil, got None")
        veil = context.roster_veil
        if veil.ndim != 2 or veil.shape[1] < N:
            raise ValueError("bad veil")
        idx = context.current_day_index
        if idx < 0 or idx >= veil.shape[0]:
            raise IndexError("bad index")
        row = veil[idx]
        ex = self._combined_nan_buf
        if ex is None or ex.ndim != 1 or ex.shape[0] != N or ex.dtype != np.uint8:
            self._combined_nan_buf = ex = np.zeros(N, np.uint8)
        ex[:] = 1 - row[:N]
        masks = [np.isnan(c).astype(np.uint8) for c in conv]
        code = int(self.compute(conv, masks, ex, buf, N))
        if code != 0:
            buf[:] = self._NAN
            warnings.warn(f"Rotation '{name}' internal error, outputting NaN")
        buf[ex != 0] = self._NAN
        buf[~np.isfinite(buf)] = self._NAN
        return buf.copy()


class PyNegate(PyRotationBase):
    _name = "py_negate"
    arity = 1
    compute = Negate.compute


class PyRunningSum(PyRotationBase):
    _name = "py_running_sum"
    arity = 1
    compute = RunningSum.compute

    def __init__(self, N_alloc=None, **kwargs):
        PyRotationBase.__init__(self, N_alloc=N_alloc, **kwargs)
        self._acc = np.zeros(N_alloc)


class PyLatMean(PyRotationBase):
    _name = "py_latitudinal_mean"
    arity = 1
    compute = PyMean.compute


def per_call_us(op, x, ctx, calls):
    op(x, context=ctx)
    t = time.perf_counter()
    for _ in range(calls):
        op(x, context=ctx)
    return (time.perf_counter() - t) / calls * 1e6


def main() -> None:
    rng = np.random.default_rng(1)
    print(f"{'rotation':<14}{'N':>6}{'native us':>12}{'python us':>12}{'ratio':>8}")
    for N in (500, 5000):
        x = rng.normal(size=N)
        x[::50] = np.nan
        veil = np.ones((4, N), np.uint8)
        veil[:, ::7] = 0
        ctx = Ctx(veil)
        calls = 100_000 if N == 500 else 20_000
        cases = [("stateless", Negate, PyNegate), ("stateful", RunningSum, PyRunningSum),
                 ("native mean", LatitudinalMean, PyLatMean)]
        for label, native, pure in cases:
            a = per_call_us(native(N_alloc=N), x, ctx, calls)
            b = per_call_us(pure(N_alloc=N), x, ctx, calls)
            print(f"{label:<14}{N:>6}{a:>12.2f}{b:>12.2f}{b / a:>8.1f}")


if __name__ == "__main__":
    main()
