"""The NaN-safe JSON encoder."""

from __future__ import annotations

import dataclasses
import datetime as dt
import json
import math
from collections import OrderedDict, UserDict

import numpy as np
import pandas as pd
import pytest

from tallowmere.functions.scoring_kit import CheckOutcome, NaNSafeEncoder


def dumps(value, **kw):
    return json.dumps(value, cls=NaNSafeEncoder, **kw)


@dataclasses.dataclass
class Inner:
    ratio: float
    tags: tuple


@dataclasses.dataclass
class Outer:
    score: float
    inner: Inner
    counts: dict


@pytest.mark.parametrize("value, text", [
    (math.nan, "null"),
    (math.inf, "null"),
    (-math.inf, "null"),
    ([1.5, math.nan, {"a": math.inf, "b": (-math.inf, 2)}], '[1.5, null, {"a": null, "b": [null, 2]}]'),
    (-0.0, "-0.0"),
    (0.1, "0.1"),
    (np.float64("nan"), "null"),
    (np.float64(2.5), "2.5"),
    (np.float32("nan"), "null"),
    (np.float16(np.inf), "null"),
    (np.float32(0.5), "0.5"),
    (np.int64(7), "7"),
    (np.uint8(255), "255"),
    (np.bool_(True), "true"),
    (np.array([[1.0, np.nan], [2.0, 3.0]]), "[[1.0, null], [2.0, 3.0]]"),
    (np.array(np.inf), "null"),
    (np.array([1, 2], dtype=np.int32), "[1, 2]"),
    ((1, (2, 3)), "[1, [2, 3]]"),
    ({"z": 1, "a": 2}, '{"z": 1, "a": 2}'),
    ("NaN", '"NaN"'),
    ({"nan": "Infinity"}, '{"nan": "Infinity"}'),
    (None, "null"),
    (True, "true"),
])
def test_encode_table(value, text):
    assert dumps(value) == text
    json.loads(dumps(value))  # strict JSON


def test_records_nested_and_numpy_inside_are_sanitised():
    value = Outer(math.nan, Inner(np.float32(1.0), (np.int64(1), math.inf)), {"k": np.array([np.nan])})
    assert json.loads(dumps(value)) == {"score": None, "inner": {"ratio": 1.0, "tags": [1, None]},
                                        "counts": {"k": [None]}}
    outcome = CheckOutcome("PASS", evidence={"sharpe": math.nan, "median_us": np.float64(3.0)})
    assert json.loads(dumps({"checks": [outcome]})) == {
        "checks": [{"status": "PASS", "details": "", "evidence": {"sharpe": None, "median_us": 3.0}}]}


def test_mappings_by_their_items_probe():
    series = pd.Series([1.0, math.nan], index=["x", "y"])
    assert dumps(series) == '{"x": 1.0, "y": null}'
    assert dumps(UserDict({"a": math.nan})) == '{"a": null}'
    assert dumps(OrderedDict([("b", 1), ("a", np.int64(2))])) == '{"b": 1, "a": 2}'

    class PairsList(list):
        """A list that also offers items(): treated as a mapping."""
        def items(self):
            return [("k", math.nan), ("k", 2), ("j", 1)]

    assert dumps(PairsList([1, 2])) == '{"k": 2, "j": 1}'  # a later equal key overwrites


def test_sanitize_returns_unchanged_objects_and_new_containers():
    enc = NaNSafeEncoder()
    x = 1.25
    assert enc._sanitize(x) is x
    f64 = np.float64(3.5)
    assert type(enc._sanitize(f64)) is np.float64
    d = {"a": [1, 2]}
    out = enc._sanitize(d)
    assert out == d and out is not d and out["a"] is not d["a"]
    assert enc._sanitize((1, 2)) == [1, 2]
    stamp = dt.date(2024, 1, 1)
    assert enc._sanitize(stamp) is stamp
    assert type(enc._sanitize(np.int64(3))) is int and type(enc._sanitize(np.bool_(False))) is bool


def test_mapping_keys_are_not_sanitised():
    with pytest.raises(TypeError):
        dumps({np.int64(1): 2})
    assert dumps({(1, 2): 3, "a": 1}, skipkeys=True) == '{"a": 1}'


@pytest.mark.parametrize("value, type_name", [({1, 2}, "set"), (b"x", "bytes"), (dt.date(2024, 1, 1), "date"),
                                              ([object()], "object"), (np.complex128(1j), "complex128")])
def test_unwritable_values_raise_the_standard_type_error(value, type_name):
    with pytest.raises(TypeError, match=f"Object of type {type_name} is not JSON serializable"):
        dumps({"v": value})


def test_default_alone_gives_the_record_mapping_unsanitised():
    rec = Inner(math.nan, (1,))
    out = NaNSafeEncoder().default(rec)
    assert out.keys() == {"ratio", "tags"} and math.isnan(out["ratio"])
    with pytest.raises(TypeError, match="Object of type set is not JSON serializable"):
        NaNSafeEncoder().default({1})
    # The incremental path gets default() but no sanitisation.
    assert "".join(NaNSafeEncoder().iterencode([math.nan, rec])) == '[NaN, {"ratio": NaN, "tags": [1]}]'


def test_the_record_hook_serves_another_encoder_that_names_it():
    class RecordsOnly(json.JSONEncoder):
        default = NaNSafeEncoder.default

    assert json.dumps({"r": Inner(0.5, (1,))}, cls=RecordsOnly) == '{"r": {"ratio": 0.5, "tags": [1]}}'


def test_encoder_settings_are_the_callers():
    assert dumps({"b": math.nan, "a": [1, 2]}, sort_keys=True, separators=(",", ":")) == '{"a":[1,2],"b":null}'
    assert dumps({"a": math.nan}, indent=2) == '{\n  "a": null\n}'
    # allow_nan=False is satisfied: nothing non-finite reaches the writer.
    assert dumps([math.inf], allow_nan=False) == "[null]"
    assert issubclass(NaNSafeEncoder, json.JSONEncoder)

    class Sub(NaNSafeEncoder):
        def default(self, obj):
            if isinstance(obj, set):
                return sorted(obj)
            return super().default(obj)

    assert json.dumps({"s": {3, 1}}, cls=Sub) == '{"s": [1, 3]}'


def test_bad_items_and_errors_propagate():
    class BadItems:
        def items(self):
            return [(1, 2, 3)]

    with pytest.raises(ValueError, match="too many values to unpack"):
        dumps(BadItems())

    class Raising:
        def items(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        dumps([Raising()])


def test_cyclic_and_very_deep_values_end_in_recursion_error():
    cyclic = [1]
    cyclic.append(cyclic)
    with pytest.raises(RecursionError):
        dumps(cyclic)
    loop = {}
    loop["self"] = loop
    with pytest.raises(RecursionError):
        dumps({"x": loop})
    deep = []
    for _ in range(200_000):
        deep = [deep]
    with pytest.raises(RecursionError):
        dumps(deep)
    assert dumps([1.0]) == "[1.0]"  # the encoder still works afterwards
