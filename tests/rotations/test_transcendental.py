"""Transcendental rotations: streaming against the maths library (to the
bit) and the numpy references (to a few units in the last place), the
domains and special values, the class factory and its per-class function
code, the shared kernel, and the signed power."""

from __future__ import annotations

import copy
import inspect
import math
import pathlib
import sys

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st
from hypothesis.extra import numpy as hnp

import tallowmere.functions.rotations.batch_references.numerical.transcendental as refs
from tallowmere.functions.rotations.numerical import transcendental as tr

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from elementwise_kit import assert_bits, assert_close, direct, exact, libm, row, special_panel, stream  # noqa: E402

nan, inf = math.nan, math.inf
F = np.float64
C = {n: libm(n) for n in ("exp", "log", "log1p", "sqrt", "pow", "sin", "cos", "tan", "asin", "acos", "atan", "sinh",
                         "cosh", "tanh", "atanh", "asinh", "acosh")}


def _signed(f):
    return lambda x: 0.0 if x == 0 else math.copysign(f(abs(x)), x)


# name -> (class name, the operator's function of one present value, with the maths library's calls)
CODES = {
    "numerical_exp": ("NumericalExp", C["exp"]),
    "numerical_log": ("NumericalLog", lambda x: nan if x <= 0 else C["log"](x)),
    "numerical_log1p": ("NumericalLog1p", lambda x: nan if x <= -1 else C["log1p"](x)),
    "numerical_signed_log1p": ("NumericalSignedLog1p", _signed(C["log1p"])),
    "numerical_log1p_abs": ("NumericalLog1pAbs", lambda x: C["log1p"](abs(x))),
    "numerical_sqrt": ("NumericalSqrt", lambda x: nan if x < 0 else C["sqrt"](x)),
    "numerical_cbrt": ("NumericalCbrt", _signed(lambda a: C["pow"](a, 0.3333333333333333))),
    "numerical_sin": ("NumericalSin", C["sin"]),
    "numerical_cos": ("NumericalCos", C["cos"]),
    "numerical_tan": ("NumericalTan", C["tan"]),
    "numerical_cot": ("NumericalCot", lambda x: nan if C["tan"](x) == 0 else F(1.0) / F(C["tan"](x))),
    "numerical_arcsin": ("NumericalArcsin", lambda x: nan if abs(x) > 1 else C["asin"](x)),
    "numerical_arccos": ("NumericalArccos", lambda x: nan if abs(x) > 1 else C["acos"](x)),
    "numerical_arctan": ("NumericalArctan", C["atan"]),
    "numerical_sinh": ("NumericalSinh", C["sinh"]),
    "numerical_cosh": ("NumericalCosh", C["cosh"]),
    "numerical_tanh": ("NumericalTanh", C["tanh"]),
    "numerical_arctanh": ("NumericalArctanh", lambda x: nan if abs(x) >= 1 else C["atanh"](x)),
    "numerical_arcsinh": ("NumericalArcsinh", C["asinh"]),
    "numerical_arccosh": ("NumericalArccosh", lambda x: nan if x < 1 else C["acosh"](x)),
    "numerical_sigmoid": ("NumericalSigmoid", lambda x: F(1.0) / (F(1.0) + F(C["exp"](-x)))),
}
NAMES = list(CODES)


def check(op, name, data, universe):
    got = stream(op, data, universe=universe)
    if name == "numerical_signed_power":
        f = _signed(lambda a: C["pow"](a, float(op._power)))
    else:
        f = CODES[name][1]
    assert_bits(got, exact(f, universe, data))
    want = getattr(refs, f"{name}_batch_reference")(op, data, universe)
    assert_close(got, want, 4)
    np.testing.assert_array_equal(np.signbit(got), np.signbit(want))  # a zero's sign is no rounding


@pytest.mark.parametrize("name", NAMES)
def test_streaming_equals_the_maths_library(name):
    data, universe = special_panel(NAMES.index(name))
    check(getattr(tr, CODES[name][0])(N_alloc=data.shape[1]), name, data, universe)


@pytest.mark.parametrize("power", [2.0, 0.5, 1.0, 0.0, -1.0, 3.0, 1 / 3, nan, inf, -inf])
def test_signed_power_equals_the_maths_library(power):
    check(tr.NumericalSignedPower(power), "numerical_signed_power", *special_panel(31))


values = st.one_of(st.floats(allow_nan=True, allow_infinity=True), st.floats(-2.0, 2.0),
                   st.sampled_from([0.0, -0.0, 1.0, -1.0, 709.78, 710.5]))


@settings(max_examples=80, deadline=None)
@given(data=hnp.arrays(np.float64, (3, 4), elements=values), name=st.sampled_from(NAMES + ["numerical_signed_power"]),
       power=values)
def test_streaming_equals_the_maths_library_on_generated_rows(data, name, power):
    op = tr.NumericalSignedPower(power) if name == "numerical_signed_power" else getattr(tr, CODES[name][0])()
    check(op, name, data, None)


@pytest.mark.parametrize("cls,x,want", [
    ("NumericalLog", [0.0, -0.0, 1.0], [nan, nan, 0.0]),
    ("NumericalLog1p", [-1.0, -2.0, -0.5], [nan, nan, -0.6931471805599453]),
    ("NumericalSignedLog1p", [-0.0, -1.0], [0.0, -0.6931471805599453]),
    ("NumericalLog1pAbs", [-1.0], [0.6931471805599453]),
    ("NumericalSqrt", [-0.0, -5e-324], [-0.0, nan]),
    ("NumericalCbrt", [0.0, -0.0, -8.0, 8.0, 64.0, 1000.0], [0.0, 0.0, -2.0, 2.0, 3.9999999999999996, 9.999999999999998]),
    ("NumericalCot", [0.0, 0.7853981633974483], [nan, 1.0000000000000002]),
    ("NumericalArcsin", [1.0, 1.0000000000000002], [1.5707963267948966, nan]),
    ("NumericalArccos", [-1.0], [3.141592653589793]),
    ("NumericalArctanh", [1.0, -1.0, 0.5], [nan, nan, 0.5493061443340548]),
    ("NumericalArccosh", [1.0, 0.9999999999999999], [0.0, nan]),
    ("NumericalSigmoid", [0.0, -710.0, 36.0, 37.0], [0.5, 0.0, 0.9999999999999998, 1.0]),
    ("NumericalExp", [710.0], [nan]),
])
def test_domains_and_special_values(cls, x, want):
    assert_bits(row(getattr(tr, cls)(), x), np.array(want))


def test_the_kernel_writes_the_infinity_and_the_base_blanks_it():
    _, out = direct(tr.NumericalExp(), [710.0, 0.0])
    assert_bits(out, [inf, 1.0])
    # a masked slot costs no function call and is NaN; an unmasked NaN gives NaN
    _, out = direct(tr.NumericalLog(), [2.0, nan], masks=[np.array([1, 0], np.uint8)])
    assert math.isnan(out[0]) and out.view(np.uint64)[0] == 0x7FF8000000000000 and math.isnan(out[1])


@pytest.mark.parametrize("power,x,want", [
    (2.0, [-3.0, 3.0], [-9.0, 9.0]), (0.5, [-4.0], [-2.0]), (-1.0, [0.0, -2.0], [0.0, -0.5]),
    (0.0, [5.0, -5.0, 0.0, -0.0], [1.0, -1.0, 0.0, 0.0]), (1.0, [-2.5], [-2.5]),
    (nan, [1.0, -1.0, 2.0, 0.0], [1.0, -1.0, nan, 0.0]),
])
def test_signed_power(power, x, want):
    assert_bits(row(tr.NumericalSignedPower(power), x), np.array(want))


def test_signed_power_parameter():
    assert tr.NumericalSignedPower()._power == 2.0
    assert tr.NumericalSignedPower("3")._power == 3.0 and tr.NumericalSignedPower(" 1.5 ", 4)._n_alloc == 4
    obj = tr.NumericalSignedPower.__new__(tr.NumericalSignedPower)
    with pytest.raises(ValueError):
        obj.__init__("abc")
    assert not hasattr(obj, "_n_alloc")                        # refused before the base constructor
    with pytest.raises(TypeError, match="multiple values for argument 'power'"):
        tr.NumericalSignedPower(2.0, power=3.0)
    with pytest.raises(TypeError):
        tr.NumericalSignedPower(1, 2, 3)
    op = tr.NumericalSignedPower()
    op._power = 3.0
    assert row(op, [-2.0]).tolist() == [-8.0]
    op._power = "abc"
    with pytest.raises(TypeError):
        row(op, [-2.0])
    params = list(inspect.signature(tr.NumericalSignedPower.__init__).parameters.values())
    assert [(p.name, p.default) for p in params[1:3]] == [("power", 2.0), ("N_alloc", None)]


def test_the_classes_are_made_by_the_factory_in_code_order():
    for code, (name, (cls_name, _)) in enumerate(CODES.items()):
        cls = getattr(tr, cls_name)
        assert cls.__bases__ == (tr.RotationBase,) and cls.__name__ == cls.__qualname__ == cls_name
        # Less copyreg's cache, put on the class by an earlier test's copy of an instance.
        assert set(vars(cls)) - {"__slotnames__"} == {"__module__", "_name", "arity", "compute", "__doc__"}
        assert cls.__module__ == tr.__name__ and cls._name == name and cls.arity == 1 and cls.__doc__ is None
        assert "_param_schema" not in vars(cls) and "__init__" not in vars(cls)
        sig = inspect.signature(cls.compute)
        assert list(sig.parameters) == ["self", "args", "nan_masks", "combined_nan_mask", "output_buf", "N", "_which"]
        assert sig.parameters["_which"].default == code
        assert cls.compute.__qualname__ == "_make_numerical_unary_rotation.<locals>.compute"
        assert cls.compute.__name__ == "compute" and cls.compute.__module__ == tr.__name__
        assert cls.compute.__defaults__ == (code,) and cls.compute.__kwdefaults__ is None
        assert cls().compute.__func__ is cls.compute
    assert tr.RotationBase is __import__("tallowmere.functions.rotations._boilerplate",
                                         fromlist=["RotationBase"]).RotationBase


def test_compute_takes_six_or_seven_arguments():
    op = tr.NumericalExp()
    x = [np.array([4.0, 9.0])]
    masks = [np.zeros(2, np.uint8)]
    out = np.empty(2)
    assert op.compute(x, masks, None, out, 2, 5) == 0 and out.tolist() == [2.0, 3.0]   # the seventh: sqrt
    assert op.compute(x, masks, None, out, 2, _which=0) == 0 and out[0] == math.exp(4.0)
    assert op.compute(args=x, nan_masks=masks, combined_nan_mask=None, output_buf=out, N=2) == 0
    assert tr.NumericalExp.compute(op, x, masks, None, out, 2, 4) == 0 and out[0] == math.log1p(4.0)
    for bad in [(x, masks, None, out), (x, masks, None, out, 2, 5, 6)]:
        with pytest.raises(TypeError):
            op.compute(*bad)
    with pytest.raises(TypeError, match="unexpected keyword argument 'which'"):
        op.compute(x, masks, None, out, 2, which=3)


def test_the_shared_kernel():
    x, masks = [np.array([0.0, 1.0])], [np.array([0, 1], np.uint8)]
    out = np.full(2, 7.0)
    for code in (21, -1, 2 ** 31 - 1):
        assert tr._compute_inner_1(x, masks, out, code, 2) == 0 and out.tolist() == [7.0, 7.0]
    assert tr._compute_inner_1(x, masks, out, 0, 0) == 0 and out.tolist() == [7.0, 7.0]
    assert tr._compute_inner_1(args=x, nan_masks=masks, output_buf=out, which=7.9, N=2) == 0   # 7: sin
    assert_bits(out, [0.0, nan])
    for bad, exc in [("5", TypeError), (None, TypeError), (2 ** 31, OverflowError), (nan, ValueError)]:
        with pytest.raises(exc):
            tr._compute_inner_1(x, masks, out, bad, 2)
    with pytest.raises(TypeError):
        tr._compute_inner_1(x, masks, out, 0)
    with pytest.raises(ValueError, match="N=3 exceeds the 2 entries of args"):
        tr._compute_inner_1(x, masks, out, 0, 3)


def test_compute_looks_up_the_shared_kernel_at_every_call(monkeypatch):
    seen = []

    def spy(args, nan_masks, output_buf, which, N):
        seen.append((which, N))
        return 0
    monkeypatch.setattr(tr, "_compute_inner_1", spy)
    out = np.full(1, 7.0)
    assert tr.NumericalCos().compute([np.zeros(1)], [np.zeros(1, np.uint8)], None, out, 1) == 0
    assert seen == [(8, 1)] and out[0] == 7.0
    monkeypatch.delattr(tr, "_compute_inner_1")
    with pytest.raises(NameError):
        tr.NumericalCos().compute([np.zeros(1)], [np.zeros(1, np.uint8)], None, out, 1)


def test_the_factory():
    cls = tr._make_numerical_unary_rotation("MySqrt", "my_sqrt", 5)
    assert cls.__name__ == cls.__qualname__ == "MySqrt" and cls._name == "my_sqrt" and cls.__bases__ == (tr.RotationBase,)
    assert not hasattr(tr, "MySqrt")
    assert row(cls(), [16.0]).tolist() == [4.0]
    kept = tr._make_numerical_unary_rotation(class_name="Odd", rotation_name="odd", which=2.9)   # kept as given
    assert inspect.signature(kept.compute).parameters["_which"].default == 2.9
    assert kept.compute.__defaults__ == (2.9,)
    assert row(kept(), [0.0]).tolist() == [0.0]                                          # truncated to 2: log1p
    with pytest.raises(TypeError):
        tr._make_numerical_unary_rotation("A", "a")
    with pytest.raises(TypeError):
        tr._make_numerical_unary_rotation(5, "a", 1)                                     # type() needs a name


def test_the_compute_type_makes_no_instances_of_its_own():
    # One made from the type (or by copying, through the default reduction)
    # would hold no code: reading its defaults or calling it crashed.
    compute = vars(tr.NumericalExp)["compute"]
    kind = type(compute)
    for make in (kind, lambda: object.__new__(kind)):
        with pytest.raises(TypeError):
            make()
    for copied in (copy.copy(compute), copy.deepcopy(compute)):
        assert copied is compute     # as the copy module takes a function


@pytest.mark.parametrize("shift", [0, 1, 2])
def test_the_square_root_fills_its_output_in_ascending_order_over_overlapping_vectors(shift):
    # The paired loop read two slots before writing either: an output one
    # slot ahead of its input got the roots of the old values.
    buf = np.arange(1.0, 19.0) ** 4
    want = buf.copy()
    for i in range(16):
        want[i + shift] = math.sqrt(want[i])
    x, out = buf[:16], buf[shift:shift + 16]
    assert tr.NumericalSqrt().compute([x], [np.zeros(16, np.uint8)], None, out, 16) == 0
    assert_bits(buf, want)
