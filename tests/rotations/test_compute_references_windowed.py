"""The native `compute` hooks of the windowed and event families hold what
they read (inputs, the instance's arrays, its step lock) only for the call:
no reference is left behind on a step or on a refusal."""

from __future__ import annotations

import importlib
import sys

import numpy as np
import pytest

from tallowmere.functions.rotations._boilerplate import RotationBase

MODULES = [
    "event.conditional",
    "event.trade",
    "longitudinal.accumulators",
    "longitudinal.decay_blend",
    "longitudinal.deep_cumulants",
    "longitudinal.logarithmic",
    "longitudinal.regression",
    "longitudinal.scaled_average",
    "longitudinal.shifts",
    "longitudinal.ticks",
]
N = 4


def operators():
    for suffix in MODULES:
        mod = importlib.import_module("tallowmere.functions.rotations." + suffix)
        for name, cls in sorted(vars(mod).items()):
            if (isinstance(cls, type) and issubclass(cls, RotationBase) and cls.__module__ == mod.__name__
                    and not name.startswith("_")):
                yield pytest.param(cls, id=f"{suffix}.{name}")


def build(cls):
    for make in (lambda: cls(3, N), lambda: cls(N_alloc=N)):
        try:
            return make()
        except TypeError:
            continue
    pytest.skip("built with other parameters")


@pytest.mark.parametrize("cls", list(operators()))
def test_compute_keeps_no_reference(cls):
    op = build(cls)
    arity = int(getattr(op, "arity", 1) or 1)
    rng = np.random.default_rng(1)
    args = [rng.normal(1.0, 0.5, N) for _ in range(arity)]
    masks = [np.zeros(N, np.uint8) for _ in range(arity)]
    out, bad = np.zeros(N), np.zeros(N, np.float32)
    state = [v for v in vars(op).values() if isinstance(v, np.ndarray) or type(v).__name__ == "_StepLock"]
    held = [op, args, masks, out, bad, *args, *masks, *state]
    op.compute(args, masks, None, out, N)  # first call: interned names and caches settle
    before = [sys.getrefcount(o) for o in held]
    for _ in range(30):
        op.compute(args, masks, None, out, N)
        with pytest.raises((TypeError, ValueError)):
            op.compute(args, masks, None, bad, N)
    assert [sys.getrefcount(o) for o in held] == before
