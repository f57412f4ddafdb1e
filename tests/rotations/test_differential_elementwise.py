"""Element-wise rotations (scalar arithmetic, elementary and transcendental
functions, comparisons, predicates and boolean logic) against their
definitions over one row of awkward values, to the bit (signed zeros
included) or within one rounding of the math library, and over seeded
panels through both evaluator lanes."""

from __future__ import annotations

import math
import operator
import pathlib
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from differential_kit import Ctx, check, group_panel  # noqa: E402
from tallowmere.functions.rotations.comparison import boolean as bo  # noqa: E402
from tallowmere.functions.rotations.comparison import predicate as pr  # noqa: E402
from tallowmere.functions.rotations.comparison import relational as rl  # noqa: E402
from tallowmere.functions.rotations.comparison import versus_constant as vc  # noqa: E402
from tallowmere.functions.rotations.event import conditional as cd  # noqa: E402
from tallowmere.functions.rotations.numerical import elementary as el  # noqa: E402
from tallowmere.functions.rotations.numerical import scale as sc  # noqa: E402
from tallowmere.functions.rotations.numerical import transcendental as tr  # noqa: E402

ROW = np.array([0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 5e-324, -5e-324, 1e-300, 1e300, -1e300,
                1.7e308, 0.99999, 1.00001, -0.99999, math.pi, 710.0, -710.0, 1e-17, 3.0, 0.1, 7.0, 12.345678,
                -0.0001, math.nan, math.inf, -math.inf])


def ieee(f):
    """f with the host's overflow and domain errors read as IEEE results."""
    def g(x):
        try:
            return f(x)
        except OverflowError:
            return math.inf
        except (ValueError, ZeroDivisionError):
            return math.nan
    return g


def half_away(d):
    factor = 10.0 ** d

    def r(x):
        y = factor * x
        return math.copysign(math.floor(abs(y) + 0.5), y) / factor
    return r


def floor_divide(s):
    def f(x):
        q = x / s
        return math.nan if math.isinf(q) else float(np.floor(q))   # -0.0 stays -0.0
    return f


def power(p):
    def f(x):
        if x < 0 and (math.isnan(p) or (math.isfinite(p) and p != math.floor(p))):   # infinities are integral
            return math.nan
        return ieee(lambda v: math.pow(v, p))(x)
    return f


def signed(f):
    return lambda x: 0.0 if x == 0 else math.copysign(f(abs(x)), x)


ELEMENTWISE = [
    (el.NumericalAbs, {}, abs), (el.NumericalNeg, {}, operator.neg),
    (el.NumericalSign, {}, lambda x: 1.0 if x > 0 else (-1.0 if x < 0 else 0.0)),
    (el.NumericalCeil, {}, lambda x: float(np.ceil(x))), (el.NumericalFloor, {}, lambda x: float(np.floor(x))),
    (el.NumericalReciprocal, {}, lambda x: math.nan if x == 0 else 1.0 / x),
    (el.NumericalFrac, {}, lambda x: x - float(np.floor(x))),
] + [(el.NumericalRound, {"decimal_places": d}, half_away(d)) for d in (0, 2, -1)] + [
    (tr.NumericalExp, {}, math.exp), (tr.NumericalLog, {}, lambda x: math.nan if x <= 0 else math.log(x)),
    (tr.NumericalLog1p, {}, lambda x: math.nan if x <= -1 else math.log1p(x)),
    (tr.NumericalSignedLog1p, {}, signed(math.log1p)), (tr.NumericalLog1pAbs, {}, lambda x: math.log1p(abs(x))),
    (tr.NumericalSqrt, {}, lambda x: math.nan if x < 0 else math.sqrt(x)),
    (tr.NumericalCbrt, {}, signed(lambda v: v ** (1.0 / 3.0))),
    (tr.NumericalSin, {}, math.sin), (tr.NumericalCos, {}, math.cos), (tr.NumericalTan, {}, math.tan),
    (tr.NumericalCot, {}, lambda x: math.nan if math.tan(x) == 0 else 1 / math.tan(x)),
    (tr.NumericalArcsin, {}, lambda x: math.nan if abs(x) > 1 else math.asin(x)),
    (tr.NumericalArccos, {}, lambda x: math.nan if abs(x) > 1 else math.acos(x)),
    (tr.NumericalArctan, {}, math.atan), (tr.NumericalSinh, {}, math.sinh), (tr.NumericalCosh, {}, math.cosh),
    (tr.NumericalTanh, {}, math.tanh), (tr.NumericalArctanh, {}, lambda x: math.nan if abs(x) >= 1 else math.atanh(x)),
    (tr.NumericalArcsinh, {}, math.asinh), (tr.NumericalArccosh, {}, lambda x: math.nan if x < 1 else math.acosh(x)),
    (tr.NumericalSigmoid, {}, lambda x: 1 / (1 + ieee(math.exp)(-x))),
]
for _s in (0.0, -0.0, 2.0, -0.5, 1e-300, math.nan):
    ELEMENTWISE += [
        (sc.NumericalAddScalar, {"scalar": _s}, lambda x, s=_s: x + s),
        (sc.NumericalSubtractScalar, {"scalar": _s}, lambda x, s=_s: x - s),
        (sc.NumericalMultiplyScalar, {"scalar": _s}, lambda x, s=_s: x * s),
        (sc.NumericalMaxScalar, {"scalar": _s}, lambda x, s=_s: x if x > s else s),
        (sc.NumericalMinScalar, {"scalar": _s}, lambda x, s=_s: x if x < s else s),
        (sc.NumericalDivideScalar, {"scalar": _s}, lambda x, s=_s: math.nan if s == 0 else x / s),
        (sc.NumericalModScalar, {"scalar": _s}, lambda x, s=_s: math.nan if s == 0 else ieee(lambda v: math.fmod(v, s))(x)),
        (sc.NumericalFloorDivideScalar, {"scalar": _s}, lambda x, s=_s: math.nan if s == 0 else floor_divide(s)(x)),
    ]
for _p in (0.0, 0.5, 2.0, 3.0, -1.0, -2.5, math.inf, math.nan):
    ELEMENTWISE.append((sc.NumericalPowerScalar, {"scalar": _p}, power(_p)))
# A zero stays +0.0 whatever the exponent (NaN and negative ones included).
for _p in (2.0, 0.5, 1.0, 0.0, -1.0, -2.5, 3.0, math.nan):
    ELEMENTWISE.append((tr.NumericalSignedPower, {"power": _p},
                        lambda x, p=_p: 0.0 if x == 0 else math.copysign(ieee(lambda v: math.pow(v, p))(abs(x)), x)))


def same(got, want):
    """Equal with the sign of zero, NaN as NaN, or one rounding apart (a
    zero is no rounding of anything: its sign must match)."""
    return ((math.isnan(got) and math.isnan(want)) or (got == want and math.copysign(1, got) == math.copysign(1, want))
            or (want != 0 and abs(got - want) <= 2.3e-16 * abs(want)))


@pytest.mark.parametrize("cls, params, f", ELEMENTWISE, ids=[f"{c[0].__name__}{c[1]}" for c in ELEMENTWISE])
def test_numerical_rotations_follow_their_definitions(cls, params, f):
    got = cls(N_alloc=len(ROW), **params)(ROW, context=Ctx(np.ones((1, len(ROW)), np.uint8)))
    with np.errstate(all="ignore"):
        want = [math.nan if not math.isfinite(v) else ieee(f)(v) for v in ROW]
    want = [w if math.isfinite(w) else math.nan for w in want]
    bad = [(v, g, w) for v, g, w in zip(ROW, got, want) if not same(g, w)]
    assert not bad


def _masked(f):
    return lambda *ms: np.where(np.any([np.isnan(m) for m in ms], axis=0), np.nan, f(*ms))


COMPARISONS = []
for _name, _op in {"Eq": operator.eq, "Ne": operator.ne, "Gt": operator.gt, "Lt": operator.lt, "Ge": operator.ge,
                   "Le": operator.le}.items():
    COMPARISONS += [(vc, f"Comparison{_name}Scalar", {"value": c}, _masked(lambda x, op=_op, c=c: op(x, c) * 1.0), 1)
                    for c in (0.0, -0.0, 2.0, 1.5)]
    COMPARISONS.append((rl, f"Comparison{_name}", {}, _masked(lambda a, b, op=_op: op(a, b) * 1.0), 2))
COMPARISONS += [
    (pr, "ComparisonIsNull", {}, _masked(lambda x: 0.0 * x), 1),
    (pr, "ComparisonIsNotNull", {}, _masked(lambda x: 0.0 * x + 1.0), 1),
    (pr, "ComparisonIsFinite", {}, _masked(lambda x: 0.0 * x + 1.0), 1),
    (pr, "ComparisonIsNotFinite", {}, _masked(lambda x: 0.0 * x), 1),
    (pr, "ComparisonPasteurize", {}, _masked(lambda a, b: np.where(b == 0, np.nan, a)), 2),
    (bo, "ComparisonNot", {}, _masked(lambda a: (a == 0) * 1.0), 1),
    (bo, "ComparisonAnd", {}, _masked(lambda a, b: ((a != 0) & (b != 0)) * 1.0), 2),
    (bo, "ComparisonOr", {}, _masked(lambda a, b: ((a != 0) | (b != 0)) * 1.0), 2),
]


@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("N", [1, 12])
@pytest.mark.parametrize("module, name, params, definition, arity", COMPARISONS,
                         ids=[f"{c[1]}{c[2]}" for c in COMPARISONS])
def test_comparisons_follow_their_definitions(module, name, params, definition, arity, N, seed):
    x, y, _, universe = group_panel(seed, N=N)
    y = np.where(np.random.default_rng(seed).random(y.shape) < 0.3, 0.0, y)
    check(lambda n, **p: getattr(module, name)(N_alloc=n, **p), params, definition, [x, y][:arity], universe, 0.0)


def _when_then(c, a, b):
    return np.where(c == 0, b, a)


def _hold(v, c):
    return np.where(c == 0, 0.0, v)


# The condition first for when-then and second for hold; a NaN in any input,
# the one the condition does not pick included, gives NaN.
CONDITIONALS = [("EventWhenThen", _masked(_when_then), 3), ("EventHoldIfTrueElseZero", _masked(_hold), 2)]


@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("N", [1, 12])
@pytest.mark.parametrize("name, definition, arity", CONDITIONALS, ids=[c[0] for c in CONDITIONALS])
def test_conditionals_follow_their_definitions(name, definition, arity, N, seed):
    x, y, _, universe = group_panel(seed, N=N)
    rng = np.random.default_rng(seed)
    c = np.where(rng.random(y.shape) < 0.3, rng.choice([0.0, -0.0], size=y.shape), y)
    c = np.where(rng.random(y.shape) < 0.1, rng.choice([1e-300, -5e-324], size=y.shape), c)
    other = np.round(rng.normal(0.0, 2.0, size=x.shape), 1)
    other[rng.random(x.shape) < 0.1] = np.nan
    inputs = [c, x, other] if arity == 3 else [x, c]
    check(lambda n, **p: getattr(cd, name)(N_alloc=n, **p), {}, definition, inputs, universe, 0.0)
