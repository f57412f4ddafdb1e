"""Every catalog rotation's integer fields (counts, positions, time stamps)
hand-edited to an end of the int64 range: the step goes on or refuses with a
clear error, and never overflows a signed integer on the way (the sanitizer
build ends the process on one)."""

from __future__ import annotations

import pathlib
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from catalog_kit import ROTATIONS, arity, step, warmed  # noqa: E402

from tallowmere.functions._pivot_faults import RotationArityError, RotationShapeError  # noqa: E402

CLEAR = (ValueError, TypeError, KeyError, IndexError, OverflowError, RotationShapeError, RotationArityError)
EDGES = [np.iinfo(np.int64).max, np.iinfo(np.int64).min]


def integer_fields():
    for name in ROTATIONS:
        for attr, value in sorted(vars(warmed(name)).items()):
            if (isinstance(value, np.ndarray) and value.dtype == np.int64 and value.size) or type(value) is int:
                yield pytest.param(name, attr, id=f"{name}.{attr}")


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("name, attr", list(integer_fields()))
def test_an_integer_field_at_an_end_of_its_range_steps_on_or_is_refused(name, attr):
    for edge in EDGES:
        op = warmed(name)
        value = getattr(op, attr)
        if isinstance(value, np.ndarray):
            value.flat[0] = edge
        else:
            setattr(op, attr, int(edge))
        rows = np.random.default_rng(7).standard_normal((2, arity(op), 4))
        try:
            for row in rows:
                assert step(op, list(row)).shape == (4,)
        except CLEAR:
            pass
