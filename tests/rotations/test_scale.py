"""Scalar arithmetic rotations: streaming against the whole-matrix
references and the maths library, the rules at their edges (zero divisors,
signed zeros, infinities, NaN scalars), the mask rule and the constructor."""

from __future__ import annotations

import inspect
import math
import pathlib
import sys

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st
from hypothesis.extra import numpy as hnp

import tallowmere.functions.rotations.batch_references.numerical.scale as refs
from tallowmere.functions.rotations.numerical import scale as sc

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from elementwise_kit import (Rising, assert_bits, assert_close, direct, exact, libm, row,  # noqa: E402
                             special_panel, stream)

nan, inf = math.nan, math.inf
NAMES = ["add", "subtract", "multiply", "divide", "power", "mod", "floor_divide", "max", "min"]
CLASSES = {n: getattr(sc, "Numerical" + "".join(p.title() for p in n.split("_")) + "Scalar") for n in NAMES}
SCALARS = [0.0, -0.0, 2.5, -3.0, 0.1, 1 / 3, 2.0, nan, inf, -inf, 1e300]
_pow = libm("pow")


def power_exact(x, p):
    non_integral = math.isnan(p) or (math.isfinite(p) and p != math.floor(p))
    return nan if (x < 0 and non_integral) else _pow(x, p)


def check(name, scalar, data, universe):
    op = CLASSES[name](scalar, N_alloc=data.shape[1])
    got = stream(op, data, universe=universe)
    want = getattr(refs, f"numerical_{name}_scalar_batch_reference")(op, data, universe)
    if name == "power":  # numpy's power is not the maths library's
        assert_close(got, want, 2)
        np.testing.assert_array_equal(np.signbit(got), np.signbit(want))  # a zero's sign is no rounding
        assert_bits(got, exact(lambda x: power_exact(x, float(scalar)), universe, data))
    else:
        assert_bits(got, want)


@pytest.mark.parametrize("scalar", SCALARS)
@pytest.mark.parametrize("name", NAMES)
def test_streaming_equals_reference(name, scalar):
    check(name, scalar, *special_panel(NAMES.index(name)))


@pytest.mark.parametrize("exponent", [0.5, 2.0, -1.0, 3.0, 1 / 3, 0.0])
def test_power_reference_follows_pow_on_signed_zeros(exponent):
    # numpy answers a scalar exponent of 0.5, 2 or -1 with sqrt, square or
    # reciprocal; pow(-0.0, 0.5) is +0.0 where sqrt(-0.0) is -0.0.
    data = np.array([[-0.0, 0.0, 4.0, -2.0, 1e-200, -1e-200, -0.0]])
    check("power", exponent, data, None)


values = st.one_of(st.floats(allow_nan=True, allow_infinity=True), st.sampled_from([0.0, -0.0, 0.5, -1.5, 2.0]))


@settings(max_examples=60, deadline=None)
@given(data=hnp.arrays(np.float64, (4, 5), elements=values), scalar=values, name=st.sampled_from(NAMES))
def test_streaming_equals_reference_on_generated_rows(data, scalar, name):
    check(name, scalar, data, None)


@pytest.mark.parametrize("name,scalar,x,want", [
    # default scalar 0.0
    ("add", 0.0, [1.5, -2.0, -0.0], [1.5, -2.0, 0.0]),
    ("subtract", 0.0, [1.5, -0.0], [1.5, -0.0]),
    ("multiply", 0.0, [2.0, -2.0], [0.0, -0.0]),
    ("max", 0.0, [-0.0, 3.0, -1.0], [0.0, 3.0, 0.0]),
    ("min", 0.0, [0.0, -0.0, 5.0, -1.0], [0.0, 0.0, 0.0, -1.0]),
    # the scalar wins on equality, with its own sign
    ("max", -0.0, [0.0], [-0.0]), ("max", 0.0, [-0.0], [0.0]),
    ("min", -0.0, [0.0], [-0.0]), ("min", 0.0, [-0.0], [0.0]),
    ("subtract", 2.0, [5.0], [3.0]),
    # NaN and infinite scalars, overflow
    *[(n, nan, [1.0, -0.0], [nan, nan]) for n in ("add", "subtract", "multiply", "max", "min", "divide", "mod",
                                                   "floor_divide")],
    ("add", inf, [1.0], [nan]), ("subtract", inf, [1.0], [nan]), ("multiply", inf, [0.0, 2.0], [nan, nan]),
    ("max", inf, [1.0], [nan]), ("min", inf, [1.0], [1.0]), ("max", -inf, [1.0], [1.0]), ("min", -inf, [1.0], [nan]),
    ("add", 1e308, [1e308], [nan]), ("multiply", 10.0, [1e308], [nan]),
    # division, remainder, floor division
    ("divide", -4.0, [0.0], [-0.0]), ("divide", 1e-10, [1e308], [nan]),
    ("divide", inf, [3.0], [0.0]), ("divide", -inf, [3.0], [-0.0]),
    ("mod", 3.0, [-7.0, 5.5, -0.0], [-1.0, 2.5, -0.0]), ("mod", -3.0, [7.0, -7.0], [1.0, -1.0]),
    ("mod", 2.0, [5.5], [1.5]), ("mod", inf, [4.0], [4.0]),
    ("floor_divide", 2.0, [7.0, -7.0], [3.0, -4.0]), ("floor_divide", 0.1, [1.0], [10.0]),
    ("floor_divide", 5.0, [-0.0], [-0.0]), ("floor_divide", -5.0, [0.0], [-0.0]),
    ("floor_divide", inf, [-1.0], [-0.0]), ("floor_divide", 1e-10, [1e308], [nan]),
    # power: through pow, with NaN for a negative base under a non-integral exponent
    ("power", 0.0, [0.0, 3.0, -2.0], [1.0, 1.0, 1.0]), ("power", 1 / 3, [-8.0], [nan]),
    ("power", 3.0, [-2.0], [-8.0]), ("power", 2.0, [-2.0], [4.0]), ("power", 0.5, [-0.0], [0.0]),
    ("power", -1.0, [0.0], [nan]), ("power", nan, [1.0, 2.0, -2.0], [1.0, nan, nan]),
    ("power", inf, [-1.0, -0.5, -2.0], [1.0, 0.0, nan]),
])
def test_rules_at_the_edges(name, scalar, x, want):
    assert_bits(row(CLASSES[name](scalar), x), np.array(want))


@pytest.mark.parametrize("name", ["divide", "mod", "floor_divide"])
@pytest.mark.parametrize("zero", [0.0, -0.0])
def test_zero_divisor_is_a_row_of_nan_without_looking_at_the_input(name, zero):
    op = CLASSES[name](zero, N_alloc=3)
    assert_bits(row(op, [1.0, 2.0, 3.0]), np.full(3, nan))
    out = np.full(4, 7.0)
    assert op.compute([None], None, None, out, 3) == 0    # input and mask never viewed
    assert_bits(out, [nan, nan, nan, 7.0])
    assert op.compute([None], None, None, out, 0) == 0 and out[3] == 7.0


def test_the_mask_decides_what_is_missing():
    op = sc.NumericalMaxScalar(1.0)
    # a flagged present value is NaN; an unflagged NaN runs through the rule
    _, out = direct(op, [5.0, nan, nan], masks=[np.array([1, 0, 1], np.uint8)])
    assert_bits(out, [nan, 1.0, nan])
    _, out = direct(sc.NumericalPowerScalar(0.0), [nan, 2.0], masks=[np.array([0, 1], np.uint8)])
    assert_bits(out, [1.0, nan])


def test_the_scalar_is_read_at_every_call():
    op = sc.NumericalAddScalar(1.0)
    assert row(op, [1.0]).tolist() == [2.0]
    op._scalar = 4.0
    assert row(op, [1.0]).tolist() == [5.0]
    op._scalar = "abc"
    with pytest.raises(TypeError):
        row(op, [1.0])
    op._scalar = np.float32(0.5)                      # any real number
    assert row(op, [1.0]).tolist() == [1.5]


# Reads of the scalar before a refused N: the divisors read it once for the
# zero guard, then take N before reading it again; the others take N first.
@pytest.mark.parametrize("name, reads", [(n, 1 if n in ("divide", "mod", "floor_divide") else 0) for n in NAMES])
def test_a_refused_n_comes_before_the_scalar_is_read(name, reads):
    op = CLASSES[name](1.0)
    op._scalar = scalar = Rising()
    out = np.full(2, 7.0)
    with pytest.raises(TypeError, match="cannot be interpreted as an integer"):
        op.compute([np.ones(2)], [np.zeros(2, np.uint8)], None, out, 2.0)
    assert scalar.reads == reads and out.tolist() == [7.0, 7.0]
    # a valid call reads it once more than the guard does
    assert op.compute([np.ones(2)], [np.zeros(2, np.uint8)], None, out, 2) == 0
    assert scalar.reads == 2 * reads + 1

def test_constructor():
    cls = sc.NumericalMultiplyScalar
    assert cls(3)._scalar == 3.0 and type(cls(3)._scalar) is float
    assert cls(" 2.5 ")._scalar == 2.5 and math.isnan(cls("nan")._scalar) and cls("-inf")._scalar == -inf
    op = cls(1.5, 500)
    assert op._scalar == 1.5 and op._n_alloc == 500 and op._output_buf.shape == (500,)
    assert cls(scalar=2.0, N_alloc=4, anything="ignored")._scalar == 2.0
    assert cls()._scalar == 0.0 and cls()._n_alloc is None
    for bad, exc in [("abc", ValueError), (None, TypeError), ([1.0], TypeError)]:
        with pytest.raises(exc):
            cls(bad)
    # the conversion comes first: a refused scalar leaves the base constructor unrun
    obj = cls.__new__(cls)
    with pytest.raises(ValueError):
        obj.__init__("abc", 5)
    assert not hasattr(obj, "_n_alloc") and not hasattr(obj, "_scalar")
    with pytest.raises(TypeError, match="positional arguments"):
        cls(1.0, 2, 3)
    with pytest.raises(TypeError, match="multiple values for argument 'scalar'"):
        cls(1.0, scalar=2.0)
    params = inspect.signature(cls.__init__).parameters
    assert [(p.name, p.default) for p in params.values()][1:3] == [("scalar", 0.0), ("N_alloc", None)]
