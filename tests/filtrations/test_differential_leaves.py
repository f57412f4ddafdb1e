"""The comparison leaves against their definitions written plainly, over one
pool of awkward field values: near-equal floats around the 1e-12 tolerance,
signed zeros, infinities, NaN, booleans, large integers, strings and lists."""

from __future__ import annotations

import math
import operator

import pytest

from tallowmere.functions.filtrations import comparison as cmp
from tallowmere.functions.filtrations_evaluation import PreparedField

POOL = [1.0, 1.0 + 1e-13, 1.0 + 1e-12, 1.0 - 5e-13, 0.0, -0.0, math.inf, -math.inf, math.nan, 2, 3, True, False,
        2 ** 60 + 1, 1e300, -1e-320, "a", "ab", ["a", "b"], None]
NUMBERS = [v for v in POOL if isinstance(v, (int, float)) and not isinstance(v, str)]


def field(values):
    return PreparedField("f", [(f"s{i}", v) for i, v in enumerate(values)])


def ids(values, passes):
    return {f"s{i}" for i, v in enumerate(values) if passes(v)}


def equality(value, want_equal):
    """Booleans only against booleans, numbers within 1e-12 (NaN never),
    strings by equality, anything else never."""
    def passes(v):
        if isinstance(v, bool):
            return isinstance(value, bool) and (v == value) == want_equal
        if isinstance(v, (int, float)):
            dv = float(v)
            if math.isnan(dv):
                return False
            d = float(value)
            close = dv == d or abs(dv - d) < 1e-12
            return close if want_equal else (dv != d and abs(dv - d) >= 1e-12)
        if isinstance(v, str):
            return (v == value) == want_equal
        return False
    return passes


def membership(params):
    raw = params.get("values", params.get("value"))
    allowed = raw if isinstance(raw, list) else [raw]
    return lambda v: ((isinstance(v, list) and any(a in v for a in allowed))
                      or (isinstance(v, str) and any(v == a for a in allowed)))


CASES = []
for _th in (1.0, 0.0, -0.0, math.inf, math.nan, 2, 2 ** 60, True):
    CASES += [(f"_builtin_{name}", NUMBERS, {"value": _th}, lambda v, op=op, th=_th: op(v, float(th)))
              for name, op in (("gt", operator.gt), ("gte", operator.ge), ("lt", operator.lt), ("lte", operator.le))]
for _lo, _hi in ((0.0, 1.0), (1.0, 1.0), (2.0, 1.0), (-math.inf, math.inf), (math.nan, 1.0), (0, 3)):
    CASES.append(("_builtin_between", NUMBERS, {"low": _lo, "high": _hi},
                  lambda v, lo=_lo, hi=_hi: float(lo) <= v and v <= float(hi)))
for _value in (1.0, 1, 0.0, -0.0, math.inf, True, 2.0 + 1e-13, 3, math.nan):
    CASES += [("_builtin_eq", POOL, {"value": _value}, equality(_value, True)),
              ("_builtin_neq", POOL, {"value": _value}, equality(_value, False))]
_TEXTS = ["a", "ab", "", True, None, ["a"], math.nan]   # a text value refuses a numeric field, so none here
CASES += [("_builtin_eq", _TEXTS, {"value": "a"}, equality("a", True)),
          ("_builtin_neq", _TEXTS, {"value": "a"}, equality("a", False))]
for _params in ({"values": ["a", "b"]}, {"value": "a"}, {"values": "ab"}, {"values": ["x"], "value": "a"},
                {"value": 1.0}):
    CASES.append(("_builtin_in_", POOL + [["a", "c"], ["c"], [], ("a",)], _params, membership(_params)))


@pytest.mark.parametrize("leaf, values, params, passes", CASES, ids=[f"{c[0]}-{c[2]}" for c in CASES])
def test_comparison_leaves_follow_their_definitions(leaf, values, params, passes):
    assert set(getattr(cmp, leaf)(field(values), params)) == ids(values, passes)
