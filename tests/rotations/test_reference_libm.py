"""The whole-matrix references compute their logarithms, exponentials, powers
and trigonometric functions with the C library, as the row kernels do, so
they give the row calls' bits on every host (numpy's own SIMD versions of
these functions can differ in the last bit on some processors)."""

from __future__ import annotations

import math
import warnings

import numpy as np
import pytest

from tallowmere.functions.rotations.batch_references import _libm

UNARY = [("log", math.log, (1e-300, 1e300)), ("log1p", math.log1p, (-0.999, 1e300)), ("exp", math.exp, (-700, 700)),
         ("sin", math.sin, (-1e6, 1e6)), ("cos", math.cos, (-1e6, 1e6)), ("tan", math.tan, (-1e3, 1e3)),
         ("arcsin", math.asin, (-1, 1)), ("arccos", math.acos, (-1, 1)), ("arctan", math.atan, (-1e9, 1e9)),
         ("sinh", math.sinh, (-700, 700)), ("cosh", math.cosh, (-700, 700)), ("tanh", math.tanh, (-30, 30)),
         ("arcsinh", math.asinh, (-1e300, 1e300)), ("arccosh", math.acosh, (1.0, 1e300)),
         ("arctanh", math.atanh, (-0.999999, 0.999999))]


@pytest.mark.parametrize("name, scalar, bounds", UNARY, ids=[u[0] for u in UNARY])
def test_each_function_gives_the_c_librarys_bits(name, scalar, bounds):
    rng = np.random.default_rng(7)
    lo, hi = bounds
    x = np.concatenate([rng.uniform(lo, hi, 400), rng.uniform(max(lo, -2.0), min(hi, 2.0), 400)]).reshape(40, 20)
    got = getattr(_libm, name)(x[:, ::2])  # a strided view: read as the values it shows
    assert got.shape == (40, 10) and got.dtype == np.float64 and got.flags.c_contiguous
    want = np.array([[scalar(v) for v in row] for row in x[:, ::2]])
    assert got.tobytes() == want.tobytes()


def test_edges_are_the_c_librarys_without_warnings():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert _libm.log(np.array([0.0, -1.0, np.inf, np.nan])).tolist()[0] == -math.inf
        assert np.isnan(_libm.log(np.array([-1.0, np.nan]))).all()
        assert _libm.exp(np.array([1000.0, -1000.0, -np.inf])).tolist() == [math.inf, 0.0, 0.0]
        assert _libm.log1p(np.array([-1.0]))[0] == -math.inf
        assert float(_libm.log(2.0)) == math.log(2.0) and _libm.log(2.0).shape == ()


def test_power_broadcasts_and_matches_pow():
    base = np.array([[-8.0, -0.0, 0.0, 2.0, 1e300]])
    exps = np.array([[1.0 / 3.0], [0.5], [2.0], [-1.0]])
    got = _libm.power(base, exps)
    assert got.shape == (4, 5)
    assert np.isnan(got[0, 0]) and got[2, 4] == math.inf and got[3, 3] == 0.5 and got[3, 1] == -math.inf
    assert got[0, 3] == math.pow(2.0, 1.0 / 3.0) and got[1, 3] == math.pow(2.0, 0.5)
    assert math.copysign(1.0, got[1, 1]) == 1.0  # pow(-0.0, 0.5) is +0.0, where sqrt gives -0.0


# Reference -> its value of one present value, with the C library's calls.
REFERENCES = {"numerical_arctanh": lambda v: math.nan if abs(v) >= 1 else math.atanh(v),
              "numerical_arccosh": lambda v: math.nan if v < 1 else math.acosh(v),
              "numerical_arcsinh": math.asinh, "numerical_log1p": lambda v: math.nan if v <= -1 else math.log1p(v)}


@pytest.mark.parametrize("name", sorted(REFERENCES))
def test_the_references_give_the_c_librarys_bits(name):
    from tallowmere.functions.rotations.batch_references.numerical import transcendental

    rng = np.random.default_rng(11)
    x = np.concatenate([rng.uniform(-1.0, 1.0, 300), rng.uniform(1.0, 50.0, 300)]).reshape(30, 20)
    got = getattr(transcendental, f"{name}_batch_reference")(None, x)
    want = np.array([[REFERENCES[name](v) for v in row] for row in x])
    assert got.tobytes() == want.tobytes()
