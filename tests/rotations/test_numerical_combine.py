"""Two-input arithmetic rotations: streaming against the whole-matrix
references and the maths library, the per-element zero-divisor and domain
rules, the missing-value rule of either input, and the class surface."""

from __future__ import annotations

import math
import pathlib
import sys

import numpy as np
import pytest

import tallowmere.functions.rotations.batch_references.numerical.combine as refs
from tallowmere._operator_roster import OPERATOR_ROSTER
from tallowmere.functions.rotations._boilerplate import RotationArityError, _native_lane_eligible
from tallowmere.functions.rotations.numerical import combine as cb

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from elementwise_kit import (assert_bits, assert_close, direct, exact, libm, row, special_panel,  # noqa: E402
                             stream)

nan, inf = math.nan, math.inf
OPS = {short: OPERATOR_ROSTER[f"numerical_{short}"]["class_name"]
       for short in ("add", "subtract", "multiply", "divide", "floor_divide", "mod", "power", "maximum", "minimum")}
_pow = libm("pow")


def make(short, n=None):
    return getattr(cb, OPS[short])(N_alloc=n)


def panels(seed):
    """(left, right, universe): the right input shares some values with the
    left (ties), holds zeros of both signs and integral exponents."""
    left, universe = special_panel(seed)
    right, _ = special_panel(seed + 100)
    rng = np.random.default_rng(seed)
    pick = rng.random(left.shape)
    right = np.where(pick < 0.1, left, right)
    right = np.where((pick > 0.1) & (pick < 0.15), rng.choice([0.0, -0.0], size=left.shape), right)
    right = np.where((pick > 0.15) & (pick < 0.25), rng.integers(-3, 4, size=left.shape).astype(float), right)
    return left, right, universe


def power_exact(a, b):
    non_integral = math.isnan(b) or (math.isfinite(b) and b != math.floor(b))
    return nan if (a < 0 and non_integral) else _pow(a, b)


@pytest.mark.parametrize("short", OPS)
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_streaming_equals_reference(short, seed):
    left, right, universe = panels(seed)
    op = make(short, left.shape[1])
    got = stream(op, left, right, universe=universe)
    want = getattr(refs, f"numerical_{short}_batch_reference")(op, left, right, universe)
    if short == "power":  # numpy's power is not the maths library's
        assert_close(got, want, 2)
        assert_bits(got, exact(power_exact, universe, left, right))
    else:
        assert_bits(got, want)


@pytest.mark.parametrize("short,a,b,want", [
    # a zero divisor of either sign is NaN slot by slot; the other slots divide
    ("divide", [1.0, 0.0, 6.0, 0.0], [0.0, -0.0, 3.0, -4.0], [nan, nan, 2.0, -0.0]),
    ("mod", [5.0, -7.0, 7.0, 5.5, -0.0], [0.0, 3.0, -3.0, 2.0, 3.0], [nan, -1.0, 1.0, 1.5, -0.0]),
    ("floor_divide", [7.0, -7.0, 1.0, 2.0, 1e308, -1.0], [2.0, 2.0, 0.1, -0.0, 1e-10, 1e300],
     [3.0, -4.0, 10.0, nan, nan, -1.0]),
    # each exponent decides for itself whether a negative base has a power
    ("power", [-8.0, -2.0, -2.0, 0.0, 4.0, -0.0], [1 / 3, 3.0, 2.0, -1.0, 0.5, 0.5], [nan, -8.0, 4.0, nan, 2.0, 0.0]),
    # ties give the right input, with its own sign of zero
    ("maximum", [0.0, -0.0, 1.0, 2.0], [-0.0, 0.0, 3.0, -3.0], [-0.0, 0.0, 3.0, 2.0]),
    ("minimum", [0.0, -0.0, 1.0, 2.0], [-0.0, 0.0, 3.0, -3.0], [-0.0, 0.0, 1.0, -3.0]),
    ("subtract", [5.0, 1e308], [2.0, -1e308], [3.0, nan]),
    ("multiply", [-3.0, 1e308], [0.0, 10.0], [-0.0, nan]),
    # a missing value on either side is NaN even where the other would settle it
    ("power", [1.0, nan, inf], [nan, 0.0, 0.0], [nan, nan, nan]),
    ("maximum", [nan, 5.0, -inf], [5.0, nan, 1.0], [nan, nan, nan]),
    ("multiply", [0.0, inf], [inf, 0.0], [nan, nan]),
])
def test_rules_at_the_edges(short, a, b, want):
    assert_bits(row(make(short), a, b), np.array(want))


def test_the_masks_decide_what_is_missing():
    op = make("add")
    masks = [np.array([1, 0, 0], np.uint8), np.array([0, 1, 0], np.uint8)]
    rc, out = direct(op, [1.0, 2.0, nan], [1.0, 2.0, 3.0], masks=masks)
    assert rc == 0
    assert_bits(out, [nan, nan, nan])                  # an unflagged NaN runs through the rule
    rc, out = direct(make("maximum"), [1.0, 2.0], [0.0, 5.0], n=1)
    assert out.tolist() == [1.0, 7.0]                  # slots from N on keep what they held


def test_direct_calls_refuse_unfit_vectors_before_writing():
    op = make("divide")
    out = np.full(3, 7.0)
    with pytest.raises(ValueError, match="N=4 exceeds the 3 entries of args\\[0\\]"):
        op.compute([np.ones(3), np.ones(4)], [np.zeros(3, np.uint8), np.zeros(4, np.uint8)], None, out, 4)
    with pytest.raises(ValueError, match="nan_masks\\[1\\] must be"):
        op.compute([np.ones(3), np.ones(3)], [np.zeros(3, np.uint8), np.zeros(3)], None, out, 3)
    assert (out == 7.0).all()


@pytest.mark.parametrize("short", OPS)
def test_class_surface(short):
    cls = getattr(cb, OPS[short])
    assert cls.__bases__ == (cb.RotationBase,) and cls.arity == 2 and cls._name == f"numerical_{short}"
    op = cls(N_alloc=4, unused="ignored")
    assert op._n_alloc == 4 and not op.stateful and _native_lane_eligible(op)
    with pytest.raises(RotationArityError):
        op(np.ones(4), context=None)                   # one input for two


def test_the_numerical_host_modules_through_the_store_and_the_evaluator():
    """affine(clip(divide(x, y), limit=0.5)) and fill_null(maximum(x, y)),
    each module once, against the operators stepped by hand."""
    from tallowmere.functions.rotations.numerical import clip as cl, utility as ut
    from tallowmere.operator_vault import build_default_store
    from tallowmere.simulator_engine import formula_runner as fr

    x, y, universe = panels(5)
    x, y = x[:, 1:], y[:, 1:]
    universe = np.where(np.isnan(universe[:, 1:]), 0.0, universe[:, 1:])
    N = x.shape[1]
    store = build_default_store("rotation").with_shape(N_alloc=N)

    def feat(name):
        return {"type": "feature", "node": name}

    def lit(v):
        return {"type": "float", "node": v}

    def rot(name, *children):
        return {"type": "rotation", "node": name, "children": list(children)}

    graphs = [rot("numerical_affine", rot("numerical_clip", rot("numerical_divide", feat("x"), feat("y")),
                                          lit(-9.0), lit(9.0), lit(0.5)), lit(-2.0), lit(0.25)),
              rot("numerical_fill_null", rot("numerical_maximum", feat("x"), feat("y")), lit(-1.0))]
    by_hand = [lambda a, b: stream(ut.NumericalAffine(a=-2.0, b=0.25),
                                   stream(cl.NumericalClip(limit=0.5), stream(cb.NumericalDivide(), a, b))),
               lambda a, b: stream(cl.NumericalFillNull(fill_value=-1.0), stream(cb.NumericalMaximum(), a, b))]
    for graph, hand in zip(graphs, by_hand):
        ctx = fr.EvaluationContext((x, y), {"x": 0, "y": 1}, universe=universe, registry=store)
        got, states = fr.evaluate(graph, ctx)
        out = universe == 0
        blank = lambda m: np.where(out, np.nan, m)  # noqa: E731
        assert_bits(got, blank(hand(blank(x), blank(y))))
        assert states == {} and np.isfinite(got).sum() > got.size // 4
