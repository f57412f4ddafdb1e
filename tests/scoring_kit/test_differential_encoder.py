"""The NaN-safe encoder against its sanitising rules written plainly, over
awkward values: non-finite reals of every width, signed zeros, denormals,
numpy scalars and arrays, records, mapping-shaped objects, series and text."""

from __future__ import annotations

import dataclasses
import json
import math

import numpy as np
import pandas as pd
import pytest

from tallowmere.functions.scoring_kit import NaNSafeEncoder


def sanitise(o):
    """The first matching rule: reals, anything with a callable items, lists
    and tuples, numpy scalars and arrays, records, else the value itself."""
    if isinstance(o, float):
        return None if not math.isfinite(o) else o
    if callable(getattr(o, "items", None)):
        return {k: sanitise(v) for k, v in o.items()}
    if isinstance(o, (list, tuple)):
        return [sanitise(v) for v in o]
    if isinstance(o, np.integer):
        return int(o)
    if isinstance(o, np.floating):
        return float(o) if math.isfinite(float(o)) else None
    if isinstance(o, np.bool_):
        return bool(o)
    if isinstance(o, np.ndarray):
        return sanitise(o.tolist())
    if hasattr(o, "__dataclass_fields__"):
        return sanitise(dataclasses.asdict(o))
    return o


@dataclasses.dataclass
class Inner:
    a: float
    b: tuple


@dataclasses.dataclass
class Outer:
    x: float
    inner: Inner
    more: list


class ListWithItems(list):
    def items(self):
        return [("k", math.nan)]


VALUES = [math.nan, math.inf, -math.inf, -0.0, 5e-324, 1.5, np.float64(math.nan), np.float64(-0.0), np.float32(math.nan),
          np.float32(1.5), np.float16(math.inf), np.int64(7), np.int8(-3), np.bool_(True),
          np.array([[1.0, math.nan], [math.inf, 2]]), np.array(3.5), np.array(math.nan), (1, math.nan, (math.inf,)),
          {"a": math.nan, 1: [math.inf, {"b": -math.inf}]}, Outer(math.nan, Inner(math.inf, (math.nan, 1)), [np.float32(2)]),
          pd.Series([1.0, math.nan], index=["p", "q"]), "NaN", None, True, 10 ** 30, ListWithItems([1, 2]),
          [np.array([np.nan]), {"z": np.int16(4)}]]


@pytest.mark.parametrize("value", VALUES, ids=[type(v).__name__ + str(i) for i, v in enumerate(VALUES)])
def test_encoder_follows_its_sanitising_rules(value):
    assert NaNSafeEncoder().encode(value) == json.dumps(sanitise(value))
