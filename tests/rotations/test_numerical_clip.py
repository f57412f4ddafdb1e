"""Clip, null and replace rotations, and the affine map: streaming against
the whole-matrix references, the rules at their bounds, the parameters that
stand for others (`limit`, `threshold`), the keyword-only constructors and
the class surface."""

from __future__ import annotations

import inspect
import math
import pathlib
import sys

import numpy as np
import pytest

import tallowmere.functions.rotations.batch_references.numerical.clip as refs
from tallowmere._operator_roster import OPERATOR_ROSTER
import tallowmere.functions.rotations.batch_references.numerical.utility as utility_refs
from tallowmere.functions.rotations._boilerplate import _native_lane_eligible
from tallowmere.functions.rotations.numerical import clip as cl
from tallowmere.functions.rotations.numerical import utility as ut

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from elementwise_kit import (Rising, assert_bits, assert_close, direct, exact, libm, row, special_panel,  # noqa: E402
                             stream)

nan, inf = math.nan, math.inf
_log1p = libm("log1p")

PARAMS = {
    "clip": [{}, {"lower": -0.3, "upper": 2.0}, {"limit": 0.5}, {"lower": 1.0, "upper": -1.0}],
    "clip_above": [{}, {"upper_bound": -0.5}, {"threshold": 1.5}],
    "clip_below": [{}, {"lower_bound": 0.7}, {"threshold": -1.0}],
    "clip_then_signed_log1p": [{}, {"lower": -3.0, "upper": 0.5}],
    "fill_null": [{}, {"fill_value": -2.5}],
    "null_above": [{}, {"threshold": 1.0}],
    "null_below": [{}, {"threshold": -0.5}],
    "null_inside_range": [{}, {"lower": 0.0, "upper": 2.5}],
    "null_outside_range": [{}, {"lower": -0.5, "upper": 0.0}],
    "null_outside_then_signed_log1p": [{}, {"lower": -2.5, "upper": 0.5}],
    "replace_above": [{}, {"threshold": 0.5, "replacement": -9.0}],
    "replace_below": [{}, {"threshold": 1.5, "replacement": 4.0}],
    "replace_inside_range": [{}, {"lower": -0.5, "upper": 0.5, "replacement": 7.0}],
    "replace_outside_range": [{}, {"lower": -1.0, "upper": 1.5, "replacement": -0.0}],
    "replace_value": [{}, {"target": 1.0, "replacement": nan}, {"target": -0.0, "replacement": 3.0}],
    "replace_with_null": [{}, {"target": -1.0}],
}
LOG1P = {"clip_then_signed_log1p", "null_outside_then_signed_log1p"}
CASES = [(short, k) for short, sets in PARAMS.items() for k in range(len(sets))]


def cls_of(short):
    return getattr(cl, OPERATOR_ROSTER[f"numerical_{short}"]["class_name"])


def make(short, n=None, **params):
    return cls_of(short)(N_alloc=n, **params)


def signed_log1p(v):
    return 0.0 if v == 0 else math.copysign(_log1p(abs(v)), v)


@pytest.mark.parametrize("short,k", CASES)
def test_streaming_equals_reference(short, k):
    data, universe = special_panel(k, scale=1.0)
    op = make(short, data.shape[1], **PARAMS[short][k])
    got = stream(op, data, universe=universe)
    want = getattr(refs, f"numerical_{short}_batch_reference")(op, data, universe)
    if short in LOG1P:  # numpy's log1p is not the maths library's
        assert_close(got, want, 2)
        rule = {"clip_then_signed_log1p":
                    lambda v: signed_log1p(op._lower if v < op._lower else min(v, op._upper)),
                "null_outside_then_signed_log1p":
                    lambda v: nan if (v < op._lower or v > op._upper) else signed_log1p(v)}[short]
        assert_bits(got, exact(rule, universe, data))
    else:
        assert_bits(got, want)


@pytest.mark.parametrize("short,params,x,want", [
    ("clip", {}, [-3.0, -1.0, 0.25, 1.0, 7.0, -0.0], [-1.0, -1.0, 0.25, 1.0, 1.0, -0.0]),
    # the lower bound is tested first: with lower > upper a value below lower
    # becomes lower and every other one upper
    ("clip", {"lower": 2.0, "upper": -2.0}, [-5.0, 0.0, 5.0], [2.0, 2.0, -2.0]),
    ("clip", {"lower": -9.0, "upper": 9.0, "limit": 0.5}, [-3.0, 0.4, 3.0], [-0.5, 0.4, 0.5]),
    ("clip", {"lower": 0.0, "upper": 1.0}, [-0.0], [-0.0]),     # a value on a bound keeps its sign
    ("clip_above", {}, [0.9, 0.8, -5.0], [0.8, 0.8, -5.0]),
    ("clip_above", {"upper_bound": 0.8, "threshold": 2.0}, [0.9, 3.0], [0.9, 2.0]),
    ("clip_below", {}, [0.1, 0.2, 5.0], [0.2, 0.2, 5.0]),
    ("clip_below", {"threshold": -1.0}, [0.1, -3.0], [0.1, -1.0]),
    ("clip_then_signed_log1p", {}, [-5.0, -0.0, 0.5], [-0.6931471805599453, 0.0, 0.4054651081081644]),
    ("fill_null", {"fill_value": 3.5}, [nan, inf, -inf, -0.0, 2.0], [3.5, 3.5, 3.5, -0.0, 2.0]),
    ("fill_null", {"fill_value": inf}, [nan, 1.0], [nan, 1.0]),   # an infinite fill ends as NaN at the caller
    ("null_above", {"threshold": 1.0}, [1.0, 1.5, -2.0], [1.0, nan, -2.0]),  # strictly beyond
    ("null_below", {"threshold": 1.0}, [1.0, 0.5, 2.0], [1.0, nan, 2.0]),
    ("null_inside_range", {}, [-1.0, 1.0, 0.0, -1.5, 1.5], [nan, nan, nan, -1.5, 1.5]),  # both bounds inside
    ("null_outside_range", {}, [-1.0, 1.0, 0.0, -1.5, 1.5], [-1.0, 1.0, 0.0, nan, nan]),
    ("null_outside_then_signed_log1p", {}, [-1.0, 2.0, -0.0], [-0.6931471805599453, nan, 0.0]),
    ("replace_above", {"threshold": 0.0, "replacement": 9.0}, [0.0, 1e-300, -1.0], [0.0, 9.0, -1.0]),
    ("replace_below", {"threshold": 0.0, "replacement": 9.0}, [-0.0, -1e-300, 1.0], [-0.0, 9.0, 1.0]),
    ("replace_inside_range", {"replacement": 5.0}, [-1.0, 1.0, 1.5], [5.0, 5.0, 1.5]),
    ("replace_outside_range", {"replacement": 5.0}, [-1.0, 1.0, 1.5, nan], [-1.0, 1.0, 5.0, nan]),
    # IEEE equality: -0.0 matches 0.0, a NaN target matches nothing
    ("replace_value", {"target": 0.0, "replacement": 2.0}, [-0.0, 0.0, 1.0], [2.0, 2.0, 1.0]),
    ("replace_value", {"target": nan, "replacement": 2.0}, [nan, 1.0], [nan, 1.0]),
    ("replace_with_null", {"target": 1.0}, [1.0, 1.0000000000000002], [nan, 1.0000000000000002]),
    ("null_above", {"threshold": nan}, [1.0, -1.0], [1.0, -1.0]),  # a NaN bound tests nothing
    # lower <= x <= upper is false against a NaN bound, as the references compare
    ("null_inside_range", {"lower": nan, "upper": 1.0}, [0.5, -5.0, 2.0], [0.5, -5.0, 2.0]),
    ("replace_inside_range", {"lower": -1.0, "upper": nan, "replacement": 5.0}, [0.5, 9.0], [0.5, 9.0]),
    ("null_outside_range", {"lower": nan, "upper": 1.0}, [0.5, -5.0, 2.0], [0.5, -5.0, nan]),
])
def test_rules_at_the_bounds(short, params, x, want):
    assert_bits(row(make(short, **params), x), np.array(want))


def test_parameters_are_read_at_every_call():
    op = make("clip_above")
    assert row(op, [0.9]).tolist() == [0.8]
    op._threshold = 0.5                       # now stands for the bound
    assert row(op, [0.9]).tolist() == [0.5]
    op._threshold = None
    op._upper_bound = 0.1
    assert row(op, [0.9]).tolist() == [0.1]
    op._upper_bound = "abc"
    with pytest.raises(TypeError):
        row(op, [0.9])
    # the mask alone decides what is missing; fill_null fills what it flags
    _, out = direct(make("fill_null", fill_value=1.0), [5.0, nan], masks=[np.array([1, 0], np.uint8)])
    assert_bits(out, [1.0, nan])


@pytest.mark.parametrize("short", list(PARAMS) + ["affine"])
def test_keyword_only_constructor(short):
    cls = ut.NumericalAffine if short == "affine" else cls_of(short)
    sig = inspect.signature(cls.__init__)
    params = list(sig.parameters.values())[1:]
    assert (params[0].name, params[0].default, params[0].kind) == ("N_alloc", None,
                                                                   inspect.Parameter.POSITIONAL_OR_KEYWORD)
    assert [p.kind for p in params[1:-1]] == [inspect.Parameter.KEYWORD_ONLY] * (len(params) - 2)
    assert params[-1].kind == inspect.Parameter.VAR_KEYWORD
    own = params[1:-1]
    names = [p.name for p in own]
    op = cls(N_alloc=3, unused=1)
    assert op._n_alloc == 3 and op.arity == 1 and _native_lane_eligible(op) and cls(5)._n_alloc == 5
    for p in own:
        assert getattr(op, "_" + p.name) == p.default
        assert type(getattr(op, "_" + p.name)) is (type(None) if p.default is None else float)
    with pytest.raises(TypeError, match="takes from 1 to 2 positional arguments but 3 were given"):
        cls(4, 1.0)
    with pytest.raises(TypeError, match="multiple values for argument 'N_alloc'"):
        cls(4, N_alloc=4)
    first = names[0]
    assert getattr(cls(**{first: "2.5"}), "_" + first) == 2.5 and getattr(cls(**{first: 3}), "_" + first) == 3.0
    obj = cls.__new__(cls)
    with pytest.raises(ValueError):
        obj.__init__(N_alloc=2, **{first: "abc"})
    assert not hasattr(obj, "_n_alloc") and not hasattr(obj, "_" + first)   # nothing set on a refusal


def test_optional_parameters_take_none_and_the_others_refuse_it():
    assert make("clip", limit=None)._limit is None and make("clip_below", threshold=None)._threshold is None
    with pytest.raises(TypeError):
        make("clip", lower=None)


@pytest.mark.parametrize("a,b", [(1.0, 0.0), (2.0, -1.0), (-0.5, 3.25), (1e300, 1e300), (0.0, -0.0)])
def test_affine_equals_reference(a, b):
    data, universe = special_panel(int(a * 4) % 7)
    op = ut.NumericalAffine(a=a, b=b, N_alloc=data.shape[1])
    want = utility_refs.numerical_affine_batch_reference(op, data, universe)
    assert_bits(stream(op, data, universe=universe), want)


@pytest.mark.parametrize("params,x,want", [
    ({}, [1.5, -0.0, nan, inf], [1.5, 0.0, nan, nan]),         # -0.0 * 1 + 0.0 is +0.0
    ({"a": 2.0, "b": -1.0}, [1.5, -0.0], [2.0, -1.0]),
    ({"a": 0.0, "b": -0.0}, [-3.0, 3.0], [-0.0, 0.0]),
    ({"a": 1e300, "b": 0.0}, [1e10, -1e10], [nan, nan]),       # overflow reaches the caller as NaN
    # two roundings: a fused multiply-add would keep the 2**-60 of the product
    ({"a": 1 + 2 ** -30, "b": -(1 + 2 ** -29)}, [1 + 2 ** -30], [0.0]),
])
def test_affine_rules(params, x, want):
    assert_bits(row(ut.NumericalAffine(**params), x), np.array(want))


@pytest.mark.parametrize("how", ["property", "float conversion"])
@pytest.mark.parametrize("cls, attr", [(cl.NumericalClipAbove, "_upper_bound"), (cl.NumericalReplaceValue, "_target"),
                                       (ut.NumericalAffine, "_b")])
def test_a_parameter_read_otherwise_at_each_row_gives_the_same_rows_in_either_lane(cls, attr, how):
    # The hook reads its parameters at every row; the kernel lane read them
    # once for the whole evaluation.
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "simulator_engine"))
    from evaluator_kit import Entry, TestRegistry, feat, lane_evaluate, rot

    def varying(**_):
        rising = Rising()
        if how == "property":  # a subclass that works its parameter out at each read
            return type("Rising" + cls.__name__, (cls,), {attr: property(lambda self: float(rising),
                                                                         lambda self, v: None)})(N_alloc=4)
        op = cls(N_alloc=4)
        setattr(op, attr, rising)
        return op

    x = np.linspace(-2.0, 6.0, 24).reshape(6, 4).round()
    rows = [lane_evaluate(rot("op", feat("close")), x, np.ones_like(x), lane,
                          TestRegistry([Entry("op", "rotation", varying)]))[0].node_outputs["root"].tobytes()
            for lane in (True, False)]
    assert rows[0] == rows[1]
