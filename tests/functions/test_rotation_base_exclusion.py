"""The exclusion row of the rotation base for every mask element type: the
rule is numpy's `1 - row` in the row's own type, cast unsafely to uint8, and
the base computes it itself; numpy keeps the rows whose cast would raise its
floating-point error flags, so its warnings and errors stay as they were."""

from __future__ import annotations

import warnings

import numpy as np
import pytest

from tallowmere.functions.rotations._boilerplate import RotationBase


class Ctx:
    def __init__(self, roster_veil, current_day_index=0):
        self.roster_veil = roster_veil
        self.current_day_index = current_day_index


class Seen(RotationBase):
    _name = "seen"
    arity = 1

    def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
        self.mask = combined_nan_mask.copy()
        output_buf[:] = 1.0
        return 0


QUIET = [0, 1, 0.5, -0.5, 0.999, 1.5, 2, -1, -2.5, 255, 256, 257, 300.7, -300.7, 65504, -65504,
         1e9, -1e9, 2147483000.0]
LOUD = [np.nan, np.inf, -np.inf, 2.0**31 + 5, -2.0**31 - 5, 2.0**40, 1e300, -1e300]
INTEGERS = [0, 1, 2, -1, -128, 127, 255, 256, 257, 65535, -65536, 2**31 - 1, -2**31, 2**40 + 3]


def expected(row):
    out = np.zeros(row.shape[0], np.uint8)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        np.subtract(1, row, out=out, casting="unsafe")
    return out, [(w.category, str(w.message)) for w in seen]


def step(veil):
    op = Seen(N_alloc=veil.shape[1])
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        op(np.zeros(veil.shape[1]), context=Ctx(veil))
    return op.mask, [(w.category, str(w.message)) for w in seen]


def fitting(values, dtype):
    info = np.iinfo(dtype)
    return [v for v in values if info.min <= v <= info.max]


INT_TYPES = [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64]


@pytest.mark.parametrize("dtype", INT_TYPES + [np.bool_])
def test_integer_and_bool_masks(dtype):
    values = [0, 1] if dtype is np.bool_ else fitting(INTEGERS, dtype)
    row = np.array([values], dtype=dtype)
    got, got_warnings = step(row)
    want, want_warnings = expected(row[0])
    np.testing.assert_array_equal(got, want)
    assert got_warnings == want_warnings == []


@pytest.mark.parametrize("layout", [lambda a: a, lambda a: np.repeat(a, 2, axis=1)[:, ::2]],
                         ids=["contiguous", "strided"])
def test_bool_masks_read_any_non_zero_byte_as_true(layout):
    # a bool view of other bytes: numpy takes 2 or 255 as True, so 1 - row is 0 there
    row = layout(np.array([[0, 1, 2, 255, 0, 128]], np.uint8).view(np.bool_))
    got, _ = step(row)
    want, _ = expected(row[0])
    np.testing.assert_array_equal(want, [1, 0, 0, 0, 1, 0])
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64])
@pytest.mark.parametrize("values", [QUIET, QUIET + LOUD], ids=["quiet", "with NaN and overflow"])
def test_float_masks(dtype, values):
    with np.errstate(all="ignore"):
        row = np.array([values], dtype=dtype)
    got, got_warnings = step(row)
    want, want_warnings = expected(row[0])
    np.testing.assert_array_equal(got, want)
    assert got_warnings == want_warnings


@pytest.mark.parametrize("make", [
    lambda a: a.astype(">f8"),                              # byte-swapped: numpy's own arithmetic
    lambda a: np.asfortranarray(a),                         # column-major
    lambda a: np.repeat(a, 2, axis=1)[:, ::2],              # strided columns
    lambda a: a.astype(np.longdouble),
    lambda a: a.astype(np.int16)[:, ::-1][:, ::-1],         # negative strides
], ids=["swapped", "fortran", "strided", "longdouble", "reversed"])
def test_layouts_and_other_types(make):
    base = np.array([[1.0, 0.0, 0.5, -3.0, 1.0, 7.0], [0.0, 1.0, 1.0, 1.0, 0.0, 2.0]])
    veil = make(base)
    op = Seen(N_alloc=6)
    for t in range(2):
        op(np.zeros(6), context=Ctx(veil, t))
        np.testing.assert_array_equal(op.mask, expected(np.asarray(veil[t]))[0])


def test_an_error_setting_of_numpy_still_raises_for_loud_rows():
    veil = np.array([[1.0, np.nan, 0.0]])
    op = Seen(N_alloc=3)
    with np.errstate(invalid="raise"), pytest.raises(FloatingPointError):
        op(np.zeros(3), context=Ctx(veil))
    with np.errstate(invalid="raise"):
        op(np.zeros(3), context=Ctx(np.array([[1.0, 0.25, 0.0]])))  # a quiet row raises nothing
    np.testing.assert_array_equal(op.mask, [0, 0, 1])
