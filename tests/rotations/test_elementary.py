"""Elementary rotations: streaming against the whole-matrix references and
the C library's roundings, the rules at their edges (signs of zero, halfway
cases, magnitudes from 2^52 on), rows left to the mask, and the rounding
operator's constructor and factor."""

from __future__ import annotations

import inspect
import math
import pathlib
import sys

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st
from hypothesis.extra import numpy as hnp

import tallowmere.functions.rotations.batch_references.numerical.elementary as refs
from tallowmere.functions.rotations.numerical import elementary as el

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from elementwise_kit import assert_bits, direct, exact, libm, row, special_panel, stream  # noqa: E402

nan, inf = math.nan, math.inf
NAMES = ["abs", "neg", "sign", "ceil", "floor", "round", "reciprocal", "frac"]
CLASSES = {n: getattr(el, "Numerical" + n.title()) for n in NAMES}
_round, _floor, _ceil = libm("round"), libm("floor"), libm("ceil")


def make(name, places=0):
    return CLASSES[name](N_alloc=11, decimal_places=places) if name == "round" else CLASSES[name](N_alloc=11)


def check(op, name, data, universe):
    got = stream(op, data, universe=universe)
    assert_bits(got, getattr(refs, f"numerical_{name}_batch_reference")(op, data, universe))
    f = np.float64(getattr(op, "_factor", 1.0))
    c_library = {"floor": _floor, "ceil": _ceil, "frac": lambda x: x - _floor(x),
                 "round": lambda x: np.float64(_round(f * x)) / f}
    if name in c_library:  # the roundings are the C library's to the bit
        assert_bits(got, exact(c_library[name], universe, data))


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("name", NAMES)
def test_streaming_equals_reference(name, seed):
    check(make(name), name, *special_panel(seed))


@pytest.mark.parametrize("places", [-2, -1, 1, 2, 3, 8, 300, 400, -400])
def test_rounding_to_places_equals_reference(places):
    check(make("round", places), "round", *special_panel(places + 1000, scale=50.0))


values = st.one_of(st.floats(allow_nan=True, allow_infinity=True),
                   st.integers(-10 ** 6, 10 ** 6).map(lambda k: k / 2),          # halfway cases
                   st.floats(2.0 ** 51, 2.0 ** 53), st.floats(-1e-300, 1e-300))


@settings(max_examples=80, deadline=None)
@given(data=hnp.arrays(np.float64, (4, 5), elements=values), name=st.sampled_from(NAMES),
       places=st.integers(-5, 12))
def test_streaming_equals_reference_on_generated_rows(data, name, places):
    op = CLASSES[name](decimal_places=places) if name == "round" else CLASSES[name]()
    check(op, name, data, None)


@pytest.mark.parametrize("name,places,x,want", [
    ("round", 0, [0.5, 1.5, 2.5, -0.5, -2.5, -0.4, 0.49999999999999994], [1.0, 2.0, 3.0, -1.0, -3.0, -0.0, 0.0]),
    ("round", 2, [1.005, 2.675, 0.125], [1.0, 2.68, 0.13]),
    ("round", -1, [15.0, 25.0, 14.0, -15.0], [20.0, 30.0, 10.0, -20.0]),
    ("round", 400, [1.0, 0.0], [nan, nan]), ("round", -400, [1.0, 0.0], [nan, nan]),
    ("round", 300, [1e10], [nan]),
    ("neg", 0, [0.0, -0.0, 3.5], [-0.0, 0.0, -3.5]),
    ("abs", 0, [-0.0, -2.5], [0.0, 2.5]),
    ("sign", 0, [0.0, -0.0, 1e-300, -5e-324, -7.0], [0.0, 0.0, 1.0, -1.0, -1.0]),
    ("floor", 0, [-0.5, -0.0, 4503599627370495.5, 2.0 ** 60, -2.5], [-1.0, -0.0, 4503599627370495.0, 2.0 ** 60, -3.0]),
    ("ceil", 0, [-0.5, 0.5, -4503599627370495.5, -0.0], [-0.0, 1.0, -4503599627370495.0, -0.0]),
    ("frac", 0, [2.75, -2.75, -2.0, -0.0, -1e-20, 1e300], [0.75, 0.25, 0.0, 0.0, 1.0, 0.0]),
    ("reciprocal", 0, [0.0, -0.0, 4.0, -0.5, 1e-308, 1e-309], [nan, nan, 0.25, -2.0, 1e308, nan]),
])
def test_rules_at_the_edges(name, places, x, want):
    op = CLASSES[name](decimal_places=places) if name == "round" else CLASSES[name]()
    assert_bits(row(op, x), np.array(want))


def test_unflagged_values_run_through_the_rule():
    """Only the mask says what is missing: a direct call with NaN and
    infinities left unflagged gets each rule's own answer for them."""
    odd = [nan, -nan, inf, -inf]
    want = {"abs": [nan, nan, inf, inf], "neg": [-nan, nan, -inf, inf], "sign": [0.0, 0.0, 1.0, -1.0],
            "floor": [nan, -nan, inf, -inf], "ceil": [nan, -nan, inf, -inf], "frac": [nan] * 4,
            "reciprocal": [nan, nan, 0.0, -0.0], "round": [nan, nan, inf, -inf]}
    for name in NAMES:
        _, out = direct(CLASSES[name](), odd, masks=[np.zeros(4, np.uint8)])
        expected = np.array(want[name])
        if name in ("abs", "neg", "floor", "ceil", "sign"):  # sign bits and payloads as the rule leaves them
            assert_bits(out, expected)
        else:
            np.testing.assert_array_equal(out, expected, err_msg=name)
    # a flagged finite value is NaN whatever the rule
    _, out = direct(el.NumericalAbs(), [-3.0, -3.0], masks=[np.array([1, 0], np.uint8)])
    assert_bits(out, [nan, 3.0])


def test_round_constructor_and_factor():
    op = el.NumericalRound()
    assert (op._decimal_places, op._factor, op._n_alloc) == (0, 1.0, None)
    assert type(op._decimal_places) is int and type(op._factor) is float
    for given_, places, factor in [(2.9, 2, 100.0), ("3", 3, 1000.0), (True, 1, 10.0), (-1.5, -1, 0.1),
                                   (-1, -1, 0.1), (400, 400, inf), (-400, -400, 0.0)]:
        r = el.NumericalRound(decimal_places=given_)
        assert (r._decimal_places, r._factor) == (places, factor), given_
    positional = el.NumericalRound(8, 2)
    assert (positional._n_alloc, positional._decimal_places) == (8, 2)
    for bad, exc in [(None, TypeError), (nan, ValueError), (inf, OverflowError), ("x", ValueError),
                     (10 ** 400, OverflowError)]:
        with pytest.raises(exc):
            el.NumericalRound(decimal_places=bad)
    with pytest.raises(TypeError):
        el.NumericalRound(1, 2, 3)
    assert el.NumericalRound._param_schema == {"decimal_places": {"type": "int", "default": 0}}
    assert list(el.NumericalRound._param_schema["decimal_places"]) == ["type", "default"]
    params = list(inspect.signature(el.NumericalRound.__init__).parameters.values())
    assert [(p.name, p.default) for p in params[1:3]] == [("N_alloc", None), ("decimal_places", 0)]
    # compute reads _factor afresh, never _decimal_places
    op = el.NumericalRound()
    op._decimal_places = 5
    assert row(op, [1.26]).tolist() == [1.0]
    op._factor = 10.0
    assert row(op, [1.26]).tolist() == [1.3]
    del op._factor
    with pytest.raises(AttributeError):
        row(op, [1.26])
