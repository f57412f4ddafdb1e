"""Helpers for the element-wise rotation tests (numerical and comparison
modules): panels full of awkward values, bit-exact comparison, direct calls
of a compute hook, and the platform maths library the operators call."""

from __future__ import annotations

import ctypes
import ctypes.util
import importlib
import math
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from row_kit import Ctx, stream  # noqa: E402,F401

nan, inf = math.nan, math.inf

MODULES = {
    "scale": "tallowmere.functions.rotations.numerical.scale",
    "elementary": "tallowmere.functions.rotations.numerical.elementary",
    "transcendental": "tallowmere.functions.rotations.numerical.transcendental",
    "versus_constant": "tallowmere.functions.rotations.comparison.versus_constant",
    "relational": "tallowmere.functions.rotations.comparison.relational",
    "predicate": "tallowmere.functions.rotations.comparison.predicate",
    "boolean": "tallowmere.functions.rotations.comparison.boolean",
}
MASKED = {"scale", "elementary", "transcendental"}  # read nan_masks[0]; the others test values


class Rising:
    """A parameter whose float conversion gives 1.0, 2.0, ... at each read
    (and whose index gives the codes 5, 0, 5, ...)."""

    def __init__(self):
        self.reads = 0

    def __float__(self):
        self.reads += 1
        return float(self.reads)

    def __index__(self):
        return int(self.__float__()) % 2 * 5


def module(short):
    return importlib.import_module(MODULES[short])


def reference_module(short):
    family = "numerical" if short in MASKED else "comparison"
    return importlib.import_module(f"tallowmere.functions.rotations.batch_references.{family}.{short}")


def operator_classes():
    """[(module short name, class)] of every operator of the seven modules."""
    out = []
    for short in MODULES:
        m = module(short)
        out += [(short, c) for c in vars(m).values()
                if isinstance(c, type) and c is not m.RotationBase and issubclass(c, m.RotationBase)]
    return out


def f64(*values):
    return np.array(values, dtype=np.float64)


def from_bits(*patterns):
    return np.array(patterns, dtype=np.uint64).view(np.float64)


QNAN = 0x7FF8000000000000
ODD_NANS = from_bits(0xFFF8000000000000, 0x7FF0000000000001, 0x7FF8DEADBEEF0000, 0xFFF0000000000123)

# Values where rounding, signs of zero, domains and magnitudes decide.
SPECIAL = f64(0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 1.5, -2.5, 2.5, 0.49999999999999994, -0.4, 1e-300, -5e-324,
              5e-324, 1e-309, 4503599627370495.5, -4503599627370495.5, 4503599627370496.0, 2.0 ** 60, 1e308,
              -1e308, 1e-20, -1e-20, 709.0, 710.0, -710.0, 36.0, 37.0, 0.9999999999999999, 1.0000000000000002,
              0.1, 0.7853981633974483, 1.005, 2.675, 0.125, 15.0, -15.0, 64.0, -8.0, 3.0, 7.0, -7.0)


def special_panel(seed, T=60, N=11, scale=3.0):
    """(data, universe): normal values of three magnitudes mixed with SPECIAL
    values, NaN of several bit patterns, infinities, and a universe with gaps
    (0 and NaN entries)."""
    rng = np.random.default_rng(seed)
    x = rng.normal(0.0, scale, size=(T, N)) * rng.choice([1.0, 1e3, 1e-3], size=(1, N))
    pick = rng.random((T, N))
    x = np.where(pick < 0.3, rng.choice(SPECIAL, size=(T, N)), x)
    x = np.where((pick > 0.3) & (pick < 0.38), rng.choice(ODD_NANS, size=(T, N)), x)
    x[(pick > 0.38) & (pick < 0.41)] = inf
    x[(pick > 0.41) & (pick < 0.43)] = -inf
    x[:, 0] = np.nan  # an instrument that never trades
    universe = (rng.random((T, N)) > 0.15).astype(np.float64)
    universe[rng.random((T, N)) < 0.05] = np.nan
    return x, universe


def assert_bits(got, want):
    """Equal to the bit: signs of zero and NaN patterns included."""
    got, want = np.asarray(got), np.asarray(want)
    assert got.dtype == np.float64 and got.shape == want.shape, (got.dtype, got.shape, want.shape)
    g, w = got.view(np.uint64), np.asarray(want, dtype=np.float64).view(np.uint64)
    bad = np.argwhere(g != w)
    assert bad.size == 0, [(tuple(i), got[tuple(i)], want[tuple(i)]) for i in bad[:8]]


def assert_close(got, want, ulps):
    """NaN where NaN, else within `ulps` units in the last place."""
    got, want = np.asarray(got), np.asarray(want)
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    ok = ~np.isnan(want)
    np.testing.assert_array_max_ulp(got[ok], want[ok], maxulp=ulps)


def row(op, *values, veil=None):
    """One row through the call contract."""
    inputs = [np.array(v, dtype=np.float64) for v in values]
    ctx = Ctx(np.ones((1, inputs[0].size), np.uint8) if veil is None else np.array([veil], np.uint8))
    return op(*inputs, context=ctx)


def direct(op, *inputs, masks=None, n=None, out=None):
    """op.compute called directly: (result, output buffer); the masks are
    the inputs' NaN flags unless given."""
    inputs = [np.array(v, dtype=np.float64) for v in inputs]
    if masks is None:
        masks = [np.isnan(v).astype(np.uint8) for v in inputs]
    out = np.full(inputs[0].size, 7.0) if out is None else out
    n = inputs[0].size if n is None else n
    return op.compute(inputs, masks, np.zeros(inputs[0].size, np.uint8), out, n), out


# The platform's double-precision maths library: the operators' own functions,
# called one value at a time, for bit-exact expectations.
_LIBM = ctypes.CDLL(ctypes.util.find_library("m"))


def libm(name):
    f = getattr(_LIBM, name)
    f.restype = ctypes.c_double
    f.argtypes = [ctypes.c_double] * (2 if name in ("pow", "fmod") else 1)
    return f


def exact(f, universe, *inputs):
    """The contract's rows for a scalar function f of the present values
    (called one element at a time): NaN where an input is missing, then
    blanked where not finite or outside the universe."""
    from tallowmere.functions.rotations.batch_references._elementwise import elementwise
    return elementwise(np.vectorize(f, otypes=[np.float64]), universe, *inputs)
